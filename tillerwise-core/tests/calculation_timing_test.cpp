// Operation timing profiles, their stage records, progress sinks and durations.

#include "calculation_timing/calculation_timing.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace tillerwise::core::calculation_timing {
namespace {

// Fixes name, values, log and rows, leaving the two inputs that decide the totals.
OperationTimingStage stage(std::string_view accounting, double ms) {
    return operation_timing_stage("scan", {}, std::nullopt, accounting, 0, ms);
}

// Exclusive, step and shared stages count towards the accounted time; cached ones do not, so 5 + 3
// + 2 gives 7. The names are matched exactly: "Step" and an empty name add nothing. What remains
// of the total is unattributed and never negative: a total of 6 with 7 accounted gives 0.
TEST(CalculationTimingTest, AccountedAndUnattributedTotals) {
    struct Case {
        std::vector<OperationTimingStage> stages;
        double total;
        double accounted;
        double unattributed;
    };
    const Case cases[] = {
        {{}, 4.5, 0, 4.5},
        {{stage("exclusive", 5), stage("cached", 3), stage("step", 2)}, 12, 7, 5},
        {{stage("exclusive", 5), stage("cached", 3), stage("step", 2)}, 6, 7, 0},
        {{stage("shared", 1.5), stage("Step", 9), stage("", 9)}, 2, 1.5, 0.5},
    };
    for (const Case& c : cases) {
        // Copied because the builder takes the list by move and the table is const.
        std::vector<OperationTimingStage> stages = c.stages;
        const OperationTimingProfile p = build_operation_timing_profile("op", std::move(stages), c.total);
        EXPECT_EQ(p.accounted_ms, c.accounted);
        EXPECT_EQ(p.unattributed_ms, c.unattributed);
        // Stages that do not count are still listed in the profile.
        EXPECT_EQ(p.stages.size(), c.stages.size());
    }
}

TEST(CalculationTimingTest, ProfileDiagnosticText) {
    OperationTimingStage scan = operation_timing_stage("source_fingerprint_scan", {"sog", "cog"}, std::string("log-1"),
                                                       "exclusive", 1200, 2.5);
    // Details are optional and start out absent, so the object has to be created before a key can
    // be set.
    scan.details = json::Value::object();
    scan.details->set("bytes", json::Value::unsigned_integer(64));
    // A cached stage without a usable duration: its NaN must not spread into the sums, which stay
    // at 2.5 accounted and 3.0 - 2.5 = 0.5 unattributed.
    OperationTimingStage cached = operation_timing_stage("receipt", {}, std::nullopt, "cached", 0,
                                                         std::numeric_limits<double>::quiet_NaN());
    std::vector<OperationTimingStage> stages{scan, cached};
    const diagnostics::SessionDiagnostic d = operation_timing_profile("readIncrementalProjection", std::move(stages), 3.0);
    EXPECT_EQ(d.level, diagnostics::DiagnosticLevel::debug);
    EXPECT_EQ(d.code, "wind_calculation_profile");
    EXPECT_FALSE(d.query_id);
    // Keys in ascending byte order at every level; a NaN duration is null; no details, no key.
    EXPECT_EQ(d.message,
              R"({"accountedMs":2.5,"contractName":"TillerwiseWindOperationTiming","contractVersion":1,)"
              R"("operation":"readIncrementalProjection","stages":[)"
              R"({"accounting":"exclusive","details":{"bytes":64},"durationMs":2.5,"logId":"log-1","rows":1200,)"
              R"("stage":"source_fingerprint_scan","values":["sog","cog"]},)"
              R"({"accounting":"cached","durationMs":null,"logId":null,"rows":0,"stage":"receipt","values":[]}],)"
              R"("totalMs":3.0,"unattributedMs":0.5})");
    // The diagnostic itself writes its query id as null.
    EXPECT_NE(json::encode_text(d).find(R"("queryId":null)"), std::string::npos);
}

// Six reports are made and three arrive: those before, after and on the other thread find no sink.
TEST(CalculationTimingTest, ProgressGoesToTheThreadsOwnSink) {
    report_operation_progress("reading-log");  // no sink: nothing happens

    std::vector<std::string> seen;
    {
        ScopedProgressSink sink([&](const OperationProgress& p) { seen.push_back(json::encode_text(p)); });
        report_operation_progress("checking-file-seal", "log-7", 3, 10);
        std::thread other([] { report_operation_progress("elsewhere"); });  // another thread has none
        // Joined inside the scope, so the other thread reports while this thread's sink is
        // installed and would be caught if sinks were shared.
        other.join();
        {
            // The inner sink replaces the outer one instead of adding to it. When it goes out of
            // scope the outer one is back, as the next report shows.
            ScopedProgressSink inner([&](const OperationProgress&) { seen.push_back("inner"); });
            report_operation_progress("reading-log");
        }
        report_operation_progress("reading-log");
    }
    report_operation_progress("after");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], R"({"contractName":"TillerwiseCoreOperationProgress","contractVersion":1,)"
                       R"("stage":"checking-file-seal","logId":"log-7","completed":3,"total":10})");
    EXPECT_EQ(seen[1], "inner");
    // Arguments left out of the report are written as null, not dropped.
    EXPECT_EQ(seen[2], R"({"contractName":"TillerwiseCoreOperationProgress","contractVersion":1,)"
                       R"("stage":"reading-log","logId":null,"completed":null,"total":null})");
}

// The clock is handed over as the address of a plain function, which cannot capture anything, so
// the time lives outside it where the test can move it.
std::chrono::nanoseconds fake_now_value{0};
std::chrono::nanoseconds fake_now() { return fake_now_value; }

TEST(CalculationTimingTest, DurationsComeFromTheThreadsClock) {
    // Nanoseconds are divided by a million and keep the fraction: 2,000,500,000 ns is 2000.5 ms.
    EXPECT_EQ(duration_ms(std::chrono::nanoseconds{2'000'500'000}), 2000.5);
    EXPECT_EQ(duration_ms(std::chrono::nanoseconds{1'250'000}), 1.25);

    // With no clock installed a stopwatch reads zero instead of failing.
    OperationStopwatch without_clock;
    EXPECT_EQ(without_clock.elapsed_ms(), 0.0);

    ScopedMonotonicClock clock(&fake_now);
    // Set before the stopwatch is made, which takes its starting time on construction; 1,500,000
    // ns later it must read 1.5.
    fake_now_value = std::chrono::nanoseconds{5'000'000'000};
    OperationStopwatch watch;
    fake_now_value += std::chrono::nanoseconds{1'500'000};
    EXPECT_EQ(watch.elapsed_ms(), 1.5);
}

}  // namespace
}  // namespace tillerwise::core::calculation_timing
