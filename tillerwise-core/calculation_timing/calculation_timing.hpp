#pragma once
// Where a long operation's time goes (timing stages, collected into one debug diagnostic whose
// message is the JSON timing profile) and how it reports progress to a sink that the calling
// thread may have installed.
//
// The core reads no clock itself: durations come from the calling thread's monotonic clock,
// which the host installs around an operation (`ScopedMonotonicClock`); without one every
// measured duration is 0.

#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::calculation_timing {

inline constexpr std::string_view kTimingProfileContractName = "TillerwiseWindOperationTiming";
inline constexpr uint32_t kTimingProfileContractVersion = 1;
inline constexpr std::string_view kTimingProfileCode = "wind_calculation_profile";
inline constexpr std::string_view kProgressContractName = "TillerwiseCoreOperationProgress";
inline constexpr uint32_t kProgressContractVersion = 1;

// One measured step of an operation.
struct OperationTimingStage {
    std::string stage;
    std::vector<std::string> values;  // metric keys and the like the step worked on
    std::optional<std::string> log_id;
    uint64_t rows = 0;
    double duration_ms = 0;
    // "step", "shared" and "exclusive" count towards the accounted total; anything else
    // ("cached" ...) does not.
    std::string accounting;
    std::optional<json::Value> details;  // step-specific figures; no key when absent
};

// The JSON object carried in the profile diagnostic's message.
struct OperationTimingProfile {
    std::string contract_name{kTimingProfileContractName};
    uint32_t contract_version = kTimingProfileContractVersion;
    std::string operation;
    double total_ms = 0;
    double accounted_ms = 0;
    double unattributed_ms = 0;
    std::vector<OperationTimingStage> stages;
};

struct OperationProgress {
    std::string contract_name{kProgressContractName};
    uint32_t contract_version = kProgressContractVersion;
    std::string stage;  // "checking-file-seal"
    std::optional<std::string> log_id;
    std::optional<uint64_t> completed;
    std::optional<uint64_t> total;
};

// A stage without details (callers set `details` afterwards).
OperationTimingStage operation_timing_stage(std::string_view stage, std::vector<std::string> values,
                                            std::optional<std::string> log_id, std::string_view accounting,
                                            uint64_t rows, double duration_ms);

bool stage_counts_towards_total(std::string_view accounting);

// The profile of an operation that took `total_ms`, over its stages in collection order.
OperationTimingProfile build_operation_timing_profile(std::string_view operation,
                                                      std::vector<OperationTimingStage>&& stages, double total_ms);
// The same as a debug diagnostic: code "wind_calculation_profile", the profile as compact JSON
// text with every object's keys in ascending byte order, no query id.
diagnostics::SessionDiagnostic operation_timing_profile(std::string_view operation,
                                                    std::vector<OperationTimingStage>&& stages, double total_ms);

// ---- progress -------------------------------------------------------------------------------

using ProgressSink = std::function<void(const OperationProgress&)>;

// Installs a sink on the calling thread for the life of the object (the previous one comes
// back afterwards). Progress reports of this thread call it synchronously.
class ScopedProgressSink {
public:
    explicit ScopedProgressSink(ProgressSink sink);
    ~ScopedProgressSink();
    ScopedProgressSink(const ScopedProgressSink&) = delete;
    ScopedProgressSink& operator=(const ScopedProgressSink&) = delete;

private:
    ProgressSink sink_;
    const ProgressSink* previous_;
};

// Calls the calling thread's sink, if any, with the progress record; builds nothing when the
// thread has none.
void report_operation_progress(std::string_view stage, std::optional<std::string_view> log_id = std::nullopt,
                               std::optional<uint64_t> completed = std::nullopt,
                               std::optional<uint64_t> total = std::nullopt);

// ---- durations ------------------------------------------------------------------------------

// Time since an arbitrary fixed point, never decreasing.
using MonotonicClock = std::chrono::nanoseconds (*)();

// Installs a monotonic clock on the calling thread for the life of the object.
class ScopedMonotonicClock {
public:
    explicit ScopedMonotonicClock(MonotonicClock clock);
    ~ScopedMonotonicClock();
    ScopedMonotonicClock(const ScopedMonotonicClock&) = delete;
    ScopedMonotonicClock& operator=(const ScopedMonotonicClock&) = delete;

private:
    MonotonicClock previous_;
};

// Whole seconds × 1000 plus the remaining nanoseconds / 1,000,000.
double duration_ms(std::chrono::nanoseconds elapsed);

// Measures from its construction with the calling thread's clock (0 without one).
class OperationStopwatch {
public:
    OperationStopwatch();
    double elapsed_ms() const;

private:
    std::chrono::nanoseconds start_;
};

}  // namespace tillerwise::core::calculation_timing

namespace tillerwise::core::json {

template <>
struct RecordContract<calculation_timing::OperationTimingStage> {
    using T = calculation_timing::OperationTimingStage;
    static constexpr std::string_view name = "OperationTimingStage";
    static constexpr auto fields = std::make_tuple(
        field("stage", &T::stage), field("values", &T::values), field("logId", &T::log_id), field("rows", &T::rows),
        field("durationMs", &T::duration_ms), field("accounting", &T::accounting),
        field("details", &T::details).omit_when_absent());
};
TW_JSON_CODECS_EXTERN(calculation_timing::OperationTimingStage, write_text);

template <>
struct RecordContract<calculation_timing::OperationTimingProfile> {
    using T = calculation_timing::OperationTimingProfile;
    static constexpr std::string_view name = "OperationTimingProfile";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("operation", &T::operation), field("totalMs", &T::total_ms), field("accountedMs", &T::accounted_ms),
        field("unattributedMs", &T::unattributed_ms), field("stages", &T::stages));
};

template <>
struct RecordContract<calculation_timing::OperationProgress> {
    using T = calculation_timing::OperationProgress;
    static constexpr std::string_view name = "OperationProgress";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("stage", &T::stage), field("logId", &T::log_id), field("completed", &T::completed),
        field("total", &T::total));
};
TW_JSON_CODECS_EXTERN(calculation_timing::OperationProgress, write_text);

}  // namespace tillerwise::core::json
