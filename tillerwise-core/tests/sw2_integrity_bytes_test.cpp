// The integrity analysis of SW2 files given as bytes.

#include "sw2_v4/integrity_bytes.hpp"

#include "sw2_legacy_fixture.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::sw2 {
namespace {

using testing::Bytes;

// 40 rows at a one-second cadence with an hour's gap after row 19, and a recorded speed whose
// row 5 is impossible.
Bytes gap_log(bool mark_log) {
    // The analysis reads a gzip version 3 file, so the payload has to be inflated before there is
    // anything to check.
    testing::LegacyFileSpec spec;
    spec.version = 3;
    spec.gzip = true;
    spec.rows = 40;
    std::vector<int64_t> ts;
    std::vector<double> lat;
    std::vector<double> lon;
    std::vector<float> sog;
    for (int i = 0; i < 40; ++i) {
        // Row 19 lies at +19,000 ms and row 20 at +3,620,000 ms, a step of 3,601,000 ms where the
        // others are 1,000.
        ts.push_back(1700000000000 + 1000 * i + (i >= 20 ? 3600000 : 0));
        // Each step is about 1.1 m of latitude per second, so the positions themselves suggest no
        // impossible speed.
        lat.push_back(45.0 + 0.00001 * i);
        lon.push_back(7.0);
        sog.push_back(i == 5 ? 500.0f : 2.0f);
    }
    spec.columns = {{"timestamp", 1, 1, testing::i64s(ts), {}},
                    {"latitude", 1, 2, testing::f64s(lat), {}},
                    {"longitude", 1, 2, testing::f64s(lon), {}},
                    {"SOG", 1, 3, testing::f32s(sog), {}},
                    {"TWS", 1, 3, testing::f32s(std::vector<float>(40, 9.0f)), {}}};
    // Entry 60 with the integer 1 turns on the mark projection flag; the columns stay identical,
    // so a changed result comes from the flag alone.
    if (mark_log) spec.dictionary = {testing::int_entry(60, 1)};
    return testing::write_legacy_sw2(spec);
}

TEST(Sw2IntegrityBytesTest, AnalysesTheDecodedCoreAndSpeed) {
    const struct {
        bool mark_log;
        std::optional<double> context_now;
        double now_ms;
        bool gap;
        bool future_clock;
    } cases[] = {
        {false, std::nullopt, 1800000000000.0, true, false},
        {true, std::nullopt, 1800000000000.0, false, false},  // mark logs expect gaps
        {false, std::nullopt, 1.0, true, true},                // the caller's time stands in
        {false, 1800000000000.0, 1.0, true, false},            // the context's time wins
    };
    for (const auto& c : cases) {
        // An empty context time lets the now_ms argument stand in. With now at 1.0 every row lies
        // in the future, hence the clock issue; a context time of 1800000000000 overrides that 1.0
        // and the issue goes away.
        log_integrity::LogIntegrityContext context;
        context.now_ms = c.context_now;
        // The file is a temporary that lives until the end of this full expression, long enough
        // for the call that reads the span.
        auto result = sw2_v4::analyze_sw2_log_integrity_bytes(ByteSpan(gap_log(c.mark_log)), context, c.now_ms);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_FALSE(result->check_failed);
        EXPECT_EQ(result->checked_points, 40u);
        // count() tells whether the issue kind has an entry, not how many times the issue
        // occurred.
        EXPECT_EQ(result->issue_counts.count("large_time_gap"), c.gap ? 1u : 0u);
        EXPECT_EQ(result->issue_counts.count("implausible_clock"), c.future_clock ? 1u : 0u);
        EXPECT_EQ(result->issue_counts.count("impossible_recorded_sog"), 1u);
    }
    // Twenty zero bytes lack the file identity, so the call returns an error instead of a result
    // with check_failed set.
    auto refused = sw2_v4::analyze_sw2_log_integrity_bytes(ByteSpan(Bytes(20, 0)), {}, 0.0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Unsupported SW2 columnar format.");
}

}  // namespace
}  // namespace tillerwise::core::sw2
