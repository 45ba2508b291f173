/*
 * Builds timing profiles from measured stages and delivers progress reports to a sink chosen by
 * the caller. The sink and the clock are thread-local: a scoped object installs one and its
 * destructor restores the previous one, so scopes must end in reverse order on the thread that
 * opened them. Without a sink reports are dropped, and without a clock stopwatches read zero.
 */
#include "calculation_timing/calculation_timing.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

namespace tillerwise::core::calculation_timing {
namespace {

// Points into the innermost live ScopedProgressSink and owns nothing. A new thread starts with
// null and does not inherit its creator's sink.
thread_local const ProgressSink* thread_progress_sink = nullptr;
thread_local MonotonicClock thread_clock = nullptr;

std::chrono::nanoseconds clock_now() { return thread_clock ? thread_clock() : std::chrono::nanoseconds{0}; }

}  // namespace

OperationTimingStage operation_timing_stage(std::string_view stage, std::vector<std::string> values,
                                            std::optional<std::string> log_id, std::string_view accounting,
                                            uint64_t rows, double duration_ms) {
    OperationTimingStage s;
    s.stage = std::string(stage);
    s.values = std::move(values);
    s.log_id = std::move(log_id);
    s.rows = rows;
    s.duration_ms = duration_ms;
    s.accounting = std::string(accounting);
    return s;
}

// Stages with any other accounting text stay listed in the profile but are not added to its
// accounted time.
bool stage_counts_towards_total(std::string_view accounting) {
    return accounting == "step" || accounting == "shared" || accounting == "exclusive";
}

OperationTimingProfile build_operation_timing_profile(std::string_view operation,
                                                      std::vector<OperationTimingStage>&& stages, double total_ms) {
    OperationTimingProfile profile;
    profile.operation = std::string(operation);
    profile.total_ms = total_ms;
    for (const OperationTimingStage& stage : stages) {
        if (stage_counts_towards_total(stage.accounting)) profile.accounted_ms += stage.duration_ms;
    }
    const double unattributed = total_ms - profile.accounted_ms;
    // Counted stages can add up to more than the total. With 12 ms of stages in a 10 ms total,
    // accounted_ms stays 12 and the remainder is held at 0 instead of -2.
    profile.unattributed_ms = unattributed < 0 ? 0.0 : unattributed;
    // The move comes last because the loop above still reads the stages.
    profile.stages = std::move(stages);
    return profile;
}

diagnostics::SessionDiagnostic operation_timing_profile(std::string_view operation,
                                                    std::vector<OperationTimingStage>&& stages, double total_ms) {
    // The value tree keeps every object's keys sorted, so its text is in ascending key order.
    const OperationTimingProfile profile = build_operation_timing_profile(operation, std::move(stages), total_ms);
    diagnostics::SessionDiagnostic diagnostic;
    diagnostic.level = diagnostics::DiagnosticLevel::debug;
    diagnostic.code = std::string(kTimingProfileCode);
    diagnostic.message = json::to_text(json::encode_value(profile));
    return diagnostic;
}

// The thread keeps the address of sink_, so this object must stay in place until its destructor
// runs.
ScopedProgressSink::ScopedProgressSink(ProgressSink sink) : sink_(std::move(sink)), previous_(thread_progress_sink) {
    thread_progress_sink = &sink_;
}

ScopedProgressSink::~ScopedProgressSink() { thread_progress_sink = previous_; }

void report_operation_progress(std::string_view stage, std::optional<std::string_view> log_id,
                               std::optional<uint64_t> completed, std::optional<uint64_t> total) {
    const ProgressSink* sink = thread_progress_sink;
    // An installed but empty sink silences reports for its scope; they do not pass to the outer
    // sink. Returning here also avoids building the strings.
    if (sink == nullptr || !*sink) return;
    OperationProgress progress;
    progress.stage = std::string(stage);
    if (log_id) progress.log_id = std::string(*log_id);
    progress.completed = completed;
    progress.total = total;
    (*sink)(progress);
}

ScopedMonotonicClock::ScopedMonotonicClock(MonotonicClock clock) : previous_(thread_clock) { thread_clock = clock; }

ScopedMonotonicClock::~ScopedMonotonicClock() { thread_clock = previous_; }

double duration_ms(std::chrono::nanoseconds elapsed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = elapsed - seconds;
    return static_cast<double>(seconds.count()) * 1000.0 + static_cast<double>(nanos.count()) / 1000000.0;
}

OperationStopwatch::OperationStopwatch() : start_(clock_now()) {}

// The clock is looked up again on each reading, so it should be the one active at construction. A
// stopwatch started without a clock holds 0 and would later return a new clock's full reading.
double OperationStopwatch::elapsed_ms() const { return duration_ms(clock_now() - start_); }

}  // namespace tillerwise::core::calculation_timing

// The compiled codecs of the records of calculation_timing.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(calculation_timing::OperationTimingStage, write_text);
TW_JSON_CODECS(calculation_timing::OperationProgress, write_text);
}  // namespace tillerwise::core::json
