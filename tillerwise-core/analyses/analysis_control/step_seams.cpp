/*
 * Turns a pipeline step request into the request type of the session's leg calculation or maneuver
 * detection, runs it, and hands the result back as a JSON value. Both entry points first decode
 * the raw JSON parts of their input, so a malformed option ends the step with diagnostics before
 * the session is used. Both then finish in one shared helper, which passes the diagnostics of a
 * failed run on unchanged. Neither returns an empty outcome: the caller gets a value or an error.
 */
#include "analyses/analysis_control/step_seams.hpp"

#include "analyses/leg_calculation/leg_calculation.hpp"
#include "analyses/maneuver_detection/detection.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace model;

namespace {

// A step's result as the ordered value the pipeline keeps, or its diagnostics.
template <typename R>
AnalysisStepOutcome analysis_step_outcome(Result<R, SessionDiagnostics> result, std::string_view unwritable_code,
                                 std::string_view unwritable_message) {
    // A failed step keeps its own diagnostics; the unwritable code and message apply to a step
    // that succeeded but whose text did not parse back.
    if (!result) return Err{std::move(result).error()};
    auto ordered = json::parse_ordered(json::encode_text(*result));
    if (!ordered) return Err{SessionDiagnostics{SessionDiagnostic::error(unwritable_code, unwritable_message)}};
    return Result<json::Value, SessionDiagnostics>(std::move(*ordered));
}

}  // namespace

// Reason, wind, log handles and the shared-day flag come from the step request itself, the other
// settings from its options. The copy is field by field, so a new option has no effect on the
// calculation until it is copied here too.
AnalysisStepOutcome calculate_analysis_legs(CoreSession& session, const AnalysisLegsStepRequest& request) {
    const AnalysisLegCalculationOptions& o = request.options;
    LegCalculationRequest legs;
    legs.contract_name = std::string(kLegCalculationRequestContract);
    legs.contract_version = 1;
    legs.log_handles = request.log_handles;
    legs.use_sail_gp_source_legs = o.use_sail_gp_source_legs;
    legs.shared_day_legs = request.shared_day_legs;
    legs.min_leg_dist_m = o.min_leg_dist_m;
    legs.min_leg_change_ms = o.min_leg_change_ms;
    legs.wind_deg = request.wind_deg;
    legs.calculate_offset_legs = o.calculate_offset_legs;
    legs.offset_leg_mode = o.offset_leg_mode;
    legs.ww_mark_search_angle_deg = o.ww_mark_search_angle_deg;
    legs.offset_mark_search_angle_deg = o.offset_mark_search_angle_deg;
    legs.mark_search_window_ms = o.mark_search_window_ms;
    legs.min_offset_distance_m = o.min_offset_distance_m;
    legs.min_offset_length_bl = o.min_offset_length_bl;
    legs.min_loop_reach_length_m = o.min_loop_reach_length_m;
    legs.offset_mark_overrides = o.offset_mark_overrides;
    // Overrides arrive as raw JSON and are decoded in order. The first bad entry ends the step:
    // with three entries and a bad second one, the third is not looked at and calculate_legs does
    // not run.
    for (const json::Value& entry : o.manual_reach_start_m1_overrides) {
        auto decoded = json::decode_value<legs::ManualReachStartM1Override>(entry);
        if (!decoded) {
            return Err{SessionDiagnostics{SessionDiagnostic::error_owned(
                "analysis_leg_options_invalid", "Invalid manualReachStartM1Overrides entry: " + decoded.error().message)}};
        }
        legs.manual_reach_start_m1_overrides.push_back(std::move(*decoded));
    }
    legs.gate_detection = o.gate_detection;
    legs.reason = request.reason;
    return analysis_step_outcome(calculate_legs(session, legs), "analysis_leg_result_unwritable",
                        "Leg calculation result could not be written");
}

AnalysisStepOutcome detect_analysis_maneuvers(CoreSession& session, const AnalysisManeuversStepRequest& request) {
    ManeuverDetectionConfig config;
    // Without a configuration, the default-constructed config goes to the detection as it is.
    if (request.configuration) {
        auto decoded = json::decode_value<ManeuverDetectionConfig>(*request.configuration);
        if (!decoded) {
            return Err{SessionDiagnostics{SessionDiagnostic::error_owned(
                "analysis_maneuver_config_invalid", "Invalid maneuverDetection: " + decoded.error().message)}};
        }
        config = std::move(*decoded);
    }
    // Gives both kinds of run one result type for the conversion below. It moves config out, so it
    // must be called just once.
    auto run = [&]() -> Result<ManeuverDetectionResult, SessionDiagnostics> {
        // No dataset stamp to check, so the expected model revision is not passed on in this
        // branch.
        if (!request.dataset) {
            ManeuverDetectionRequest detection;
            detection.reason = request.reason;
            detection.wind_deg = request.wind_deg;
            detection.log_handles = request.log_handles;
            detection.config = std::move(config);
            return recompute_maneuvers(session, detection);
        }
        // The stamp fields are copied from the dataset together with the revision the caller
        // expects, so the recompute can compare them with the session.
        ManeuverRecomputeRequest recompute;
        recompute.contract_name = std::string(kManeuverRecomputeRequestContract);
        recompute.contract_version = 1;
        recompute.reason = request.reason;
        recompute.log_handles = request.log_handles;
        recompute.wind_deg = request.wind_deg;
        recompute.dataset_key = request.dataset->dataset_key;
        recompute.wind_key = request.dataset->wind_key;
        recompute.generation = request.dataset->generation;
        recompute.updated_at_ms = request.dataset->updated_at_ms;
        recompute.expected_model_revision = request.expected_model_revision;
        recompute.config = std::move(config);
        return run_maneuver_recompute(session, recompute);
    };
    return analysis_step_outcome(run(), "analysis_maneuver_result_unwritable", "Maneuver detection result could not be written");
}

}  // namespace tillerwise::core::analyses
