/*
 * Carries a leg calculation from JSON text to a request, through validation and the run, and back
 * out as a result. The request record is only read from text and the log output and result records
 * are only written, so the field tables at the end define the wire form of both directions. A
 * request's defaults stand both in the struct and in its table, which lets callers in C++ and in
 * JSON start from the same values as long as the two agree.
 */
#pragma once
// The leg calculation of the resident session: the request, its validation and the result.
// `calculate_legs` cuts the target logs into legs (kernel, SailGP source, saved
// course or the legs shared across a day), finds offset legs, loop reaches and reaching starts,
// the windward arrangement and the leeward gates, and writes the leg columns and annotations in
// one atomic mutation batch.

#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "edits/mutation_batch.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "legs/gate_detection.hpp"
#include "legs/offset_legs.hpp"
#include "legs/offset_marks.hpp"
#include "legs/reaching_start.hpp"
#include "model/mutations/mutation_result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::model {
// Declaring the class is enough here, since the functions take the session by reference and never
// need its size.
class CoreSession;
}  // namespace tillerwise::core::model

namespace tillerwise::core::analyses {

// Validation compares the request's contract name with this text, so a caller in C++ has to fill
// it in too: the struct leaves it empty.
inline constexpr std::string_view kLegCalculationRequestContract = "TillerwiseLegCalculationRequest";
inline constexpr std::string_view kLegCalculationResultContract = "TillerwiseLegCalculationResult";

// "auto".
std::string leg_calculation_default_offset_leg_mode();

// Validation reports distances, times and angles that are not finite or lie outside their range;
// nothing is clamped. The limits are stated at the fields below where they are not simply zero and
// up.
struct LegCalculationRequest {
    std::string contract_name;
    uint32_t contract_version = 0;
    // Empty selects every log of the session. Given handles are sorted and reduced to distinct
    // ones, so 7, 3, 7 runs as 3, 7; one unknown handle fails the whole request.
    std::vector<uint64_t> log_handles;
    // Matters only for logs marked as SailGP CSV. When set, such a log must have at least one
    // finite source leg value if it goes through the per-log kernels, or the calculation ends with
    // an error.
    bool use_sail_gp_source_legs = true;
    bool shared_day_legs = false;
    // Zero is accepted here and for the next field; negative, infinite and NaN values are not.
    double min_leg_dist_m = 200.0;
    double min_leg_change_ms = 12000.0;
    double wind_deg = 0.0;
    bool calculate_offset_legs = false;
    // Compared after trimming and lowercasing, so case and outer blanks do not matter.
    std::string offset_leg_mode = leg_calculation_default_offset_leg_mode();
    // Both search angles may run from -180 to 180, ends included.
    double ww_mark_search_angle_deg = 10.0;
    double offset_mark_search_angle_deg = -40.0;
    // Must lie between 15000 and 3600000, which is 15 seconds to one hour.
    double mark_search_window_ms = 120000.0;
    // Must lie between 0 and 10000, ends included.
    double min_offset_distance_m = 30.0;
    double min_offset_length_bl = 3.0;
    double min_loop_reach_length_m = 100.0;
    // An override may name its race by the race key or by the fleet key of a record; one that
    // matches no record is dropped without a diagnostic.
    std::vector<legs::offset_marks::Override> offset_mark_overrides;
    std::vector<legs::ManualReachStartM1Override> manual_reach_start_m1_overrides;
    legs::GateOptions gate_detection;
    std::string reason;
};

struct LegCalculationLogOutput {
    uint64_t log_handle = 0;
    std::string log_id;
    std::string source_mode;
    std::string course_label;
    std::optional<int32_t> race_number;
    uint64_t leg_count = 0;
    uint64_t change_count = 0;
    std::vector<json::Value> legs;  // the leg rows, keys in row order
};

// No codec is declared for this record by itself; its field table serves the result that contains
// it.
struct LegGateDetection {
    std::vector<json::Value> events;
    json::Value profile;
};

// The two optional members and two of the lists disappear from the JSON when they hold nothing, so
// a reader must not count on those keys.
struct LegCalculationResult {
    std::string contract_name{kLegCalculationResultContract};
    uint32_t contract_version = 1;
    std::string reason;
    std::vector<LegCalculationLogOutput> outputs;
    std::optional<json::Value> shared_day_legs;
    std::vector<std::string> column_sources_unchanged_log_ids;
    std::vector<legs::OffsetDecision> offset_decisions;
    std::vector<json::Value> windward_arrangements;
    LegGateDetection gate_detection;
    std::optional<edits::AtomicMutationBatchResult> mutation_batch;
    model::RevisionChanges revisions;
    diagnostics::SessionDiagnostics diagnostics;
};

// The leg calculation of the session's logs ("calculateLegs"): the result, or the diagnostics
// of its failure with the session and its shared-day legs state unchanged.
Result<LegCalculationResult, diagnostics::SessionDiagnostics> calculate_legs(model::CoreSession& session,
                                                                             const LegCalculationRequest& request);

// Every failing check of the request, in table order.
diagnostics::SessionDiagnostics validate_leg_calculation_request(const model::CoreSession& session,
                                                                 const LegCalculationRequest& request);

// "Leg calculation rolled back at {command} ({code})", or without a failure "Leg calculation rolled back".
std::string leg_calculation_rollback_message(const edits::AtomicMutationBatchResult& batch);

// Tests only: while an object lives, the leg calculations of this thread hand their batch to
// `runner` in place of run_atomic_mutation_batch.
using LegBatchRunner = std::function<Result<edits::AtomicMutationBatchResult, diagnostics::SessionDiagnostics>(
    model::CoreSession&, edits::AtomicMutationBatchRequest)>;
// Meant as a local object: locals end in reverse order, so nested scopes unwind from the innermost
// outwards. With copying deleted, each replacement is closed by exactly one object.
class ScopedLegBatchRunnerForTesting {
public:
    explicit ScopedLegBatchRunnerForTesting(LegBatchRunner runner);
    ~ScopedLegBatchRunnerForTesting();
    ScopedLegBatchRunnerForTesting(const ScopedLegBatchRunnerForTesting&) = delete;
    ScopedLegBatchRunnerForTesting& operator=(const ScopedLegBatchRunnerForTesting&) = delete;

private:
    LegBatchRunner runner_;
    const LegBatchRunner* previous_;
};

}  // namespace tillerwise::core::analyses

namespace tillerwise::core::json {

template <>
struct RecordContract<analyses::LegCalculationRequest> {
    using T = analyses::LegCalculationRequest;
    static constexpr std::string_view name = "LegCalculationRequest";
    // The contract name, the version and the reason carry no default here; all other fields do. A
    // literal default repeats the struct's initialiser, so change both together. The offset leg
    // mode has one function behind both places instead.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("logHandles", &T::log_handles).defaulted(),
        field("useSailGpSourceLegs", &T::use_sail_gp_source_legs).defaulted(true),
        field("sharedDayLegs", &T::shared_day_legs).defaulted(false),
        field("minLegDistM", &T::min_leg_dist_m).defaulted(200.0),
        field("minLegChangeMs", &T::min_leg_change_ms).defaulted(12000.0),
        field("windDeg", &T::wind_deg).defaulted(0.0),
        field("calculateOffsetLegs", &T::calculate_offset_legs).defaulted(false),
        field("offsetLegMode", &T::offset_leg_mode).defaulted_by(&analyses::leg_calculation_default_offset_leg_mode),
        field("wwMarkSearchAngleDeg", &T::ww_mark_search_angle_deg).defaulted(10.0),
        field("offsetMarkSearchAngleDeg", &T::offset_mark_search_angle_deg).defaulted(-40.0),
        field("markSearchWindowMs", &T::mark_search_window_ms).defaulted(120000.0),
        field("minOffsetDistanceM", &T::min_offset_distance_m).defaulted(30.0),
        field("minOffsetLengthBL", &T::min_offset_length_bl).defaulted(3.0),
        field("minLoopReachLengthM", &T::min_loop_reach_length_m).defaulted(100.0),
        field("offsetMarkOverrides", &T::offset_mark_overrides).defaulted(),
        field("manualReachStartM1Overrides", &T::manual_reach_start_m1_overrides).defaulted(),
        field("gateDetection", &T::gate_detection).defaulted(), field("reason", &T::reason));
};
// The matching definition is in leg_calculation_codecs.cpp and has to name the same record and the
// same direction.
TW_JSON_CODECS_EXTERN(analyses::LegCalculationRequest, read_text);

template <>
struct RecordContract<analyses::LegCalculationLogOutput> {
    using T = analyses::LegCalculationLogOutput;
    static constexpr std::string_view name = "LegCalculationLogOutput";
    // The race number is optional in the struct but has no omit marker, unlike the optional fields
    // of the result below.
    static constexpr auto fields = std::make_tuple(
        field("logHandle", &T::log_handle), field("logId", &T::log_id), field("sourceMode", &T::source_mode),
        field("courseLabel", &T::course_label), field("raceNumber", &T::race_number),
        field("legCount", &T::leg_count), field("changeCount", &T::change_count), field("legs", &T::legs));
};
TW_JSON_CODECS_EXTERN(analyses::LegCalculationLogOutput, write_text);

template <>
struct RecordContract<analyses::LegGateDetection> {
    using T = analyses::LegGateDetection;
    static constexpr std::string_view name = "LegGateDetection";
    static constexpr auto fields = std::make_tuple(field("events", &T::events), field("profile", &T::profile));
};

template <>
struct RecordContract<analyses::LegCalculationResult> {
    using T = analyses::LegCalculationResult;
    static constexpr std::string_view name = "LegCalculationResult";
    // Outputs and offset decisions have no omit marker and so keep their keys when empty, while
    // the unchanged log ids and the windward arrangements drop theirs.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("reason", &T::reason), field("outputs", &T::outputs),
        field("sharedDayLegs", &T::shared_day_legs).omit_when_absent(),
        field("columnSourcesUnchangedLogIds", &T::column_sources_unchanged_log_ids).omit_if_empty(),
        field("offsetDecisions", &T::offset_decisions),
        field("windwardArrangements", &T::windward_arrangements).omit_if_empty(),
        field("gateDetection", &T::gate_detection), field("mutationBatch", &T::mutation_batch).omit_when_absent(),
        field("revisions", &T::revisions), field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(analyses::LegCalculationResult, write_text);

}  // namespace tillerwise::core::json
