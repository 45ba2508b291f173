/*
 * Turns a validated intent into model changes and a result, in one fixed order: projection, wind,
 * legs, cross-log values, maneuvers, derived values, then in full mode time view, selection and
 * wind direction work. The steps share one resolved wind, one list of log handles, one list of
 * timing stages and a PipelineSteps record that collects their results. Each step may fail and
 * ends the run with its diagnostics. The two public entries that change the model therefore run on
 * a copy of the session and move it back after success, while the wind read works on the session
 * it was given.
 */
#include "analyses/analysis_control/pipeline.hpp"

#include "analyses/analysis_control/step_seams.hpp"
#include "analyses/analysis_control/swd_recommendation.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "edits/mutation_projection.hpp"
#include "model/core_session.hpp"
#include "model/reads/table_metric_aggregate.hpp"
#include "selection/entry.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace edits;
using namespace model;

namespace {

using calculation_timing::OperationStopwatch;
using calculation_timing::OperationTimingStage;
using Stages = std::vector<OperationTimingStage>;

// A step that did not run still gets its entry, marked "skipped" with 0 ms, whatever time the
// caller measured. The stage list thus keeps the same sequence of pipeline steps from run to run.
void pipeline_stage(Stages& stages, std::string_view name, bool ran, std::string_view accounting, double ms) {
    stages.push_back(calculation_timing::operation_timing_stage(name, {}, std::nullopt, ran ? accounting : "skipped",
                                                                0, ran ? ms : 0.0));
}

// The step results both modes carry.
struct PipelineSteps {
    // Holds the trimmed reason. Steps append their own suffix, so "edit" reaches the leg step as
    // "edit:legs" and the maneuver step as "edit:maneuvers".
    std::string reason;
    double wind_deg = 0;
    std::vector<std::string> operations;
    // An empty optional here and below means that the step did not run or, for the projection,
    // that it returned no mutation.
    std::optional<MutationResult> projection_result;
    std::optional<WindRecomputeResult> wind_result;
    std::optional<json::Value> leg_calculation_result;
    std::optional<CrossLogRecomputeResult> cross_log_result;
    std::optional<json::Value> maneuver_detection_result;
    std::optional<AutoDerivedResult> auto_derived_result;
};

// The logged wind columns read by a stored-wind resolution, made resident first.
Status<std::string> hydrate_logged_wind(CoreSession& session, const AnalysisControlIntent& intent) {
    // Without stored wind the intent's own angle is used, so no columns need to be loaded.
    if (!intent.use_stored_wind) return unit;
    return session.ensure_metric_keys_hydrated(std::vector<std::string>(kLoggedWindKeys.begin(), kLoggedWindKeys.end()));
}

SessionDiagnostics swd_source_read_error(std::string message) {
    return {SessionDiagnostic::error_owned("swd_source_read", std::move(message))};
}

// A settlement must commit an explicit wind over whole logs and carry no selection or wind
// direction request. Legs, cross-log values, maneuvers, derived values and resident wind options
// remain allowed. A new selection field in the intent belongs in this test, since settlement mode
// returns before the selection and would ignore the field silently.
bool has_settlement_scope(const AnalysisControlIntent& i) {
    return i.commit_wind && !i.recommend_swd && !i.use_stored_wind && !i.detached && !i.from_ts_ms && !i.to_ts_ms &&
           !i.fill_swd_settings && !i.focus_log_id && !i.filters && !i.selection_options && !i.previous_selected_leg &&
           i.leg_type_labels.empty();
}

// Projection, wind commit, legs, cross-log, maneuvers and derived values.
Status<SessionDiagnostics> run_model_steps(CoreSession& session, const AnalysisControlIntent& intent, Stages& stages,
                                           PipelineSteps& steps) {
    // Taken once, before the first change, so the wind, leg, maneuver and derived steps all work
    // on the same logs in the same order.
    const std::vector<uint64_t> handles = session.handle_order();

    {  // Projection.
        const OperationStopwatch watch;
        if (intent.commit_wind) {
            // The outcome is a variant. Diagnostics end the run, and a MutationResult is kept and
            // named in the operations. With any other alternative the run goes on with no
            // operation recorded, though the stage still counts as run.
            auto outcome = ensure_open_projection(session);
            if (auto* failed = std::get_if<SessionDiagnostics>(&outcome)) return Err<SessionDiagnostics>{std::move(*failed)};
            if (auto* changed = std::get_if<MutationResult>(&outcome)) {
                steps.projection_result = std::move(*changed);
                steps.operations.push_back("projection:ensure");
            }
        }
        pipeline_stage(stages, "projection", intent.commit_wind, "step", watch.elapsed_ms());
    }

    // Must come before the wind is resolved: log_own_wind passes over deferred columns, so a log
    // whose wind is not yet loaded would be treated as having none.
    if (auto hydrated = hydrate_logged_wind(session, intent); !hydrated) {
        return Err<SessionDiagnostics>{SessionDiagnostics{
            SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error())}};
    }
    // Resolved once and then passed to the wind, leg, maneuver, selection and wind direction
    // steps, so they can't work from different angles.
    steps.wind_deg = resolve_analysis_wind(session, intent).wind_deg;

    {  // Wind commit.
        const OperationStopwatch watch;
        if (intent.commit_wind) {
            WindRecomputeRequest request = recompute_analysis_wind(session, handles, steps.wind_deg);
            // Depends on the configuration being present, not on its content. If the source key is
            // missing or isn't a string, "twa_sgp_deg" is used; a given value such as "
            // TWA_SGP_DEG " is trimmed and lower-cased to the same key. Without a configuration
            // the request keeps what recompute_analysis_wind put in it.
            if (intent.maneuver_detection) {
                std::string source = "twa_sgp_deg";
                if (const json::Value* v = intent.maneuver_detection->find("sailGpPortStarboardSource");
                    v != nullptr && v->is_string()) {
                    source = v->as_string();
                }
                request.sail_gp_port_starboard_source = text::trimmed_lower_ascii(source);
            }
            // Leg options give the wind recompute its thresholds: with the default options a
            // minimum peak of 200, a minimum time of 0 and a frequency of 1.
            if (intent.leg_calculation) {
                request.updistabs_changes_min_peak = intent.leg_calculation->min_leg_dist_m;
                request.updistabs_changes_min_time_ms = 0.0;
                request.updistabs_changes_frequency = 1.0;
            }
            // Comes after the leg options because it must win over them, absent values included.
            // If the leg options set a peak of 200 and this calculation has no peak, the request
            // ends up with none.
            if (intent.resident_wind && intent.resident_wind->calculation) {
                const AnalysisWindCalculationOptions& c = *intent.resident_wind->calculation;
                request.up_ref_y = c.up_ref_y;
                request.point_mode_windward_keys = c.point_mode_windward_keys;
                request.point_mode_legwise_keys = c.point_mode_legwise_keys;
                request.portstarboard_pairs = c.portstarboard_pairs;
                request.updistabs_changes_min_peak = c.updistabs_changes_min_peak;
                request.updistabs_changes_min_time_ms = c.updistabs_changes_min_time_ms;
                request.updistabs_changes_frequency = c.updistabs_changes_frequency;
            }
            auto wind = run_wind_recompute(session, request, true);
            if (!wind) return Err<SessionDiagnostics>{std::move(wind).error()};
            steps.wind_result = std::move(*wind);
            steps.operations.push_back("wind:commit");
        }
        pipeline_stage(stages, "wind_base", intent.commit_wind, "step", watch.elapsed_ms());
    }

    {  // Legs, through their seam.
        const OperationStopwatch watch;
        bool ran = false;
        if (intent.leg_calculation) {
            AnalysisLegsStepRequest request;
            request.reason = steps.reason + ":legs";
            request.log_handles = handles;
            request.wind_deg = steps.wind_deg;
            // Presence is tested before the value, so an explicit false overrides a session in
            // which shared day legs are enabled.
            request.shared_day_legs = intent.resident_wind && intent.resident_wind->shared_day_legs
                                          ? *intent.resident_wind->shared_day_legs
                                          : session.shared_day_legs().enabled;
            request.options = *intent.leg_calculation;
            // The outcome has two layers. An empty one means that the seam did no work, so the
            // stage is filed as skipped and no operation is added; a filled one holds either the
            // result or the diagnostics that end the run.
            if (AnalysisStepOutcome outcome = calculate_analysis_legs(session, request)) {
                if (!*outcome) return Err<SessionDiagnostics>{std::move(*outcome).error()};
                steps.leg_calculation_result = std::move(**outcome);
                steps.operations.push_back("legs:calculate");
                ran = true;
            }
        }
        pipeline_stage(stages, "legs", ran, "step", watch.elapsed_ms());
    }
    // The row buffers the leg calculation kept: the next batch's session copy leaves them behind,
    // so they are freed before the later steps allocate rather than held through them.
    session.row_buffers().clear();

    {  // Cross-log values.
        const OperationStopwatch watch;
        if (intent.recompute_cross_log) {
            auto crosslog = recompute_cross_log_with_profiling(session, steps.reason + ":cross-log", false);
            if (!crosslog) return Err<SessionDiagnostics>{std::move(crosslog).error()};
            // The mode is read before the result is moved away on the next line; swapping the two
            // would read from a moved-from object.
            steps.operations.push_back("cross-log:" + crosslog->mode);
            steps.cross_log_result = std::move(*crosslog);
        }
        pipeline_stage(stages, "cross_log", intent.recompute_cross_log, "step", watch.elapsed_ms());
    }

    {  // Maneuvers, through their seam.
        const OperationStopwatch watch;
        bool ran = false;
        // New wind or new legs start detection even when it was not requested by name. Recomputing
        // cross-log values alone does not.
        if (intent.leg_calculation || intent.commit_wind || intent.recompute_maneuvers) {
            AnalysisManeuversStepRequest request;
            request.reason = steps.reason + ":maneuvers";
            request.log_handles = handles;
            request.wind_deg = steps.wind_deg;
            request.configuration = intent.maneuver_detection;
            if (intent.resident_wind) request.dataset = intent.resident_wind->maneuver_dataset;
            // Read at this point, after the wind, leg and cross-log steps, so that it names the
            // model as they left it. A revision taken at the start of the run could already be out
            // of date.
            request.expected_model_revision = session.revisions().model_revision;
            if (AnalysisStepOutcome outcome = detect_analysis_maneuvers(session, request)) {
                if (!*outcome) return Err<SessionDiagnostics>{std::move(*outcome).error()};
                steps.maneuver_detection_result = std::move(**outcome);
                steps.operations.push_back("maneuvers:detect");
                ran = true;
            }
        }
        pipeline_stage(stages, "maneuvers", ran, "step", watch.elapsed_ms());
    }

    {  // Automatically derived values.
        const OperationStopwatch watch;
        // Runs last of the model steps, after wind, legs and maneuvers have been brought up to
        // date. The scope is passed on as given, and the operation text tells `all` from the
        // narrower scope.
        if (intent.auto_derived_scope) {
            AutoDerivedRequest request;
            request.contract_name = std::string(kAutoDerivedRequestContract);
            request.contract_version = 1;
            request.log_handles = handles;
            request.scope = *intent.auto_derived_scope;
            request.reason = steps.reason + ":auto-derived";
            auto derived = compute_auto_derived(session, request);
            if (!derived) return Err<SessionDiagnostics>{std::move(derived).error()};
            steps.auto_derived_result = std::move(*derived);
            steps.operations.push_back(*intent.auto_derived_scope == AutoDerivedScope::all ? "auto-derived:all"
                                                                                            : "auto-derived:wind-dependent");
        }
        pipeline_stage(stages, "auto_derived", intent.auto_derived_scope.has_value(), "step", watch.elapsed_ms());
    }
    return unit;
}

}  // namespace

// Gives a fixed sort position by exact, case-sensitive name: "legList" is 0, "gateDetection" is 6,
// and an unknown kind gets 7 and so sorts after the known ones. The loop bound and the final
// return are both tied to the length of the list, so adding a kind means changing all three.
int wind_annotation_kind_rank(std::string_view kind) {
    static constexpr std::string_view kKinds[] = {"legList",         "offsetLegOverlay",   "windwardArrangement",
                                                  "reachStartM1",    "reachStartDebug",    "reachStartFirstLeg",
                                                  "gateDetection"};
    for (int i = 0; i < 7; ++i) {
        if (kind == kKinds[i]) return i;
    }
    return 7;
}

// A finite header wind wins over the columns. Otherwise the keys are tried in their listed order,
// and the first resident column with at least one finite value decides; later columns are not
// blended in. Logs with neither give no value.
std::optional<double> log_own_wind(const ResidentLeanLog& log) {
    if (log.metadata.header_twd && std::isfinite(*log.metadata.header_twd)) return log.metadata.header_twd;
    for (const std::string_view key : kLoggedWindKeys) {
        const ResidentMetricColumn* column = log.metric_by_key(key);
        // A deferred column is skipped, not loaded, since the log is const here. Callers that want
        // these values must hydrate them first.
        if (column == nullptr || column->is_deferred()) continue;
        const std::vector<double> values = column->dense_f64_values(log.length);
        if (std::none_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) continue;
        // Directions need a circular mean: a plain average of 350 and 10 would be 180, the
        // opposite of the north they lie around.
        return model::circular_mean_deg(values);
    }
    return std::nullopt;
}

// Returns the intent's wind unless stored wind is asked for and the logs agree on one. Agreement
// is measured against the last log that has a wind, and that log's value is returned, not an
// average. With 20, 340 and 0 in handle order, both gaps to 0 are 20, so the result is 0 marked as
// taken from the logs.
ResolvedAnalysisWind resolve_analysis_wind(const CoreSession& session, const AnalysisControlIntent& intent) {
    constexpr double kAgreeingDeg = 30.0;
    // `fmod` keeps the sign of its first argument, so a negative remainder needs a turn added: -90
    // stays -90 and becomes 270, while 725 becomes 5.
    const auto reduce = [](double w) {
        w = std::fmod(w, 360.0);
        return w < 0 ? w + 360.0 : w;
    };
    ResolvedAnalysisWind out{reduce(intent.wind_deg), false};
    if (!intent.use_stored_wind) return out;
    std::vector<double> own;
    for (const uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr) continue;
        if (const std::optional<double> w = log_own_wind(*log)) own.push_back(reduce(*w));
    }
    // Logs without a wind are ignored and don't count as disagreement; if none has one, the
    // intent's angle stands.
    if (own.empty()) return out;
    const double last = own.back();
    for (const double w : own) {
        // The shortest way round the circle. Adding 540 keeps the argument of `fmod` positive for
        // two reduced angles. For 350 against 10: 340 + 540 = 880, the remainder is 160, less 180
        // is -20, so the gap is 20 and not 340.
        const double gap = std::fabs(std::fmod(w - last + 540.0, 360.0) - 180.0);
        // A gap of exactly 30 still agrees. One log further off is enough to drop the stored wind
        // for the whole run.
        if (gap > kAgreeingDeg) return out;
    }
    return {last, true};
}

// Changes the session as it goes and does not undo earlier steps when a later one fails, so
// callers must pass a copy they can discard. `full_mode` also decides which alternative the
// returned variant holds, and the two callers rely on that when they unpack it.
Result<AnalysisPipelineResult, SessionDiagnostics> run_analysis_pipeline(CoreSession& session,
                                                                         const AnalysisControlIntent& intent,
                                                                         bool full_mode) {
    // Validation precedes any change, and all its findings are returned together.
    SessionDiagnostics invalid = validate_analysis_control_intent(session, intent);
    if (!invalid.empty()) return Err<SessionDiagnostics>{std::move(invalid)};

    const OperationStopwatch total;
    Stages stages;
    PipelineSteps steps;
    steps.reason = std::string(text::trim_unicode_whitespace(intent.reason));
    if (auto ran = run_model_steps(session, intent, stages, steps); !ran) {
        return Err<SessionDiagnostics>{std::move(ran).error()};
    }

    // Settlement mode ends here, with no time view, selection or wind direction work. It reports
    // the wind as committed without looking, which is valid because settle_analysis_wind has
    // already required `commit_wind`.
    if (!full_mode) {
        AnalysisWindSettlementResult out;
        out.reason = steps.reason;
        out.wind_deg = steps.wind_deg;
        out.wind_committed = true;
        // The count must be taken before the wind result is moved into the output a few lines
        // below.
        out.wind_applied_log_count = steps.wind_result ? steps.wind_result->logs.size() : 0;
        out.revisions = session.revisions();
        out.operations = std::move(steps.operations);
        out.projection_result = std::move(steps.projection_result);
        // The settlement scope commits the wind; the validated request always has its result.
        if (steps.wind_result) out.wind_result = std::move(*steps.wind_result);
        out.auto_derived_result = std::move(steps.auto_derived_result);
        out.leg_calculation_result = std::move(steps.leg_calculation_result);
        out.maneuver_detection_result = std::move(steps.maneuver_detection_result);
        out.cross_log_result = std::move(steps.cross_log_result);
        out.diagnostics.push_back(
            calculation_timing::operation_timing_profile("settleAnalysisWind", std::move(stages), total.elapsed_ms()));
        return AnalysisPipelineResult(std::move(out));
    }

    AnalysisControlResult out;
    out.reason = steps.reason;
    out.wind_deg = steps.wind_deg;
    // Here the flag follows the actual result, since a full run may leave the wind uncommitted.
    // This and the count below are read while `steps` still owns the wind result.
    out.wind_committed = steps.wind_result.has_value();
    out.wind_applied_log_count = steps.wind_result ? steps.wind_result->logs.size() : 0;
    out.operations = std::move(steps.operations);
    out.operations.push_back("session:project");
    // Built after the model steps and with the resolved wind, so the selection is evaluated on the
    // recalculated model and not on the state the caller started from.
    model::SelectionRequest request = build_analysis_selection_request(session, intent, steps.wind_deg);

    if (intent.previous_selected_leg) {
        auto view = analysis_time_view(session, request);
        if (!view) return Err<SessionDiagnostics>{std::move(view).error()};
        // An empty view is no error: the run goes on without a directive and without an operation
        // for it. The action is read before the view is moved out.
        if (*view) {
            out.operations.push_back("time-view:" + (*view)->action);
            out.time_view_directive = std::move(**view);
        }
    }

    {  // Selection.
        const OperationStopwatch watch;
        // A detached run evaluates the selection through its own entry, and the operation is
        // recorded as "selection:evaluate" instead of "selection:commit". Both branches yield the
        // same result type, so the code below needs no distinction.
        auto selected = intent.detached ? selection::evaluate_selection_detached(session, request)
                                        : selection::get_selection_result(session, request);
        if (!selected) return Err<SessionDiagnostics>{std::move(selected).error()};
        out.selection = std::move(*selected);
        out.operations.push_back(intent.detached ? "selection:evaluate" : "selection:commit");
        pipeline_stage(stages, "selection", true, "step", watch.elapsed_ms());
    }

    // Applies to the recommendation and the series alike. A request for either beside stored wind
    // or a previous leg is not refused; it is left out, and its stage shows as skipped.
    const bool swd_allowed = !intent.use_stored_wind && !intent.previous_selected_leg;
    {  // Wind direction recommendation.
        const bool run = intent.recommend_swd && swd_allowed;
        const OperationStopwatch watch;
        if (run) {
            out.operations.push_back("swd:recommend");
            // Works on the selection just computed, so it has to follow that step. It also
            // receives the stage list, so anything it adds there stands before this block's own
            // entry, which is filed as "inclusive" and not "step".
            auto recommendation = recommend_interval_swd(session, out.selection, stages, steps.wind_deg);
            if (!recommendation) return Err<SessionDiagnostics>{swd_source_read_error(std::move(recommendation).error())};
            out.swd_recommendation = std::move(*recommendation);
        }
        pipeline_stage(stages, "swd_recommendation", run, "inclusive", watch.elapsed_ms());
    }

    {  // Wind direction series.
        const OperationStopwatch watch;
        bool filled = false;
        // Independent of the recommendation: either can run without the other. The samples come
        // from the same selection, and the resolved wind is passed along with them.
        if (intent.fill_swd_settings && swd_allowed) {
            auto samples = read_interval_swd_samples(session, out.selection);
            if (!samples) return Err<SessionDiagnostics>{swd_source_read_error(std::move(samples).error())};
            wind::SwdSeriesResult series =
                wind::compute_swd_v2_series_result(samples->track, *intent.fill_swd_settings, steps.wind_deg);
            out.swd_series = std::move(series.points);
            out.swd_series_stats = series.stats;
            out.swd_series_diagnostics = std::move(series.diagnostics);
            filled = true;
        }
        pipeline_stage(stages, "swd_fill", filled, "inclusive", watch.elapsed_ms());
    }

    // The stage list is moved away here, so a new stage must be recorded above this point to
    // appear in the profile.
    SessionDiagnostic profile =
        calculation_timing::operation_timing_profile("applyAnalysisControlIntent", std::move(stages), total.elapsed_ms());
    // Has to follow the assignment of `out.selection`, which would otherwise replace the list and
    // lose this entry. The level is "debug", so the timing travels with the result without
    // counting as an error.
    out.selection.diagnostics.push_back(
        selection::SelectionDiagnostic{"debug", profile.code, std::move(profile.message), ""});
    // Read after the last step, so the caller gets the revisions that belong to the returned
    // selection and model.
    out.revisions = session.revisions();
    out.projection_result = std::move(steps.projection_result);
    out.wind_result = std::move(steps.wind_result);
    out.auto_derived_result = std::move(steps.auto_derived_result);
    out.leg_calculation_result = std::move(steps.leg_calculation_result);
    out.maneuver_detection_result = std::move(steps.maneuver_detection_result);
    out.cross_log_result = std::move(steps.cross_log_result);
    return AnalysisPipelineResult(std::move(out));
}

// All or nothing for the caller's session: the work is done on a copy, and a failure at any step
// drops that copy with whatever earlier steps had changed. The price is a session copy for each
// call, detached ones included.
Result<AnalysisControlResult, SessionDiagnostics> apply_analysis_control_intent(CoreSession& session,
                                                                                const AnalysisControlIntent& intent) {
    CoreSession copy = session;
    auto outcome = run_analysis_pipeline(copy, intent, true);
    if (!outcome) return Err<SessionDiagnostics>{std::move(outcome).error()};
    session = std::move(copy);
    // Full mode yields this alternative; `std::get` would throw if the pipeline returned the other
    // one.
    return std::get<AnalysisControlResult>(std::move(*outcome));
}

// Refuses on the wrapper's contract and on scope before copying the session, and reports both when
// both fail. The intent's own rules are checked afterwards by the pipeline, so those findings do
// not appear in the same answer as a refusal. As in apply_analysis_control_intent, the caller's
// session is replaced just on success.
Result<AnalysisWindSettlementResult, SessionDiagnostics> settle_analysis_wind(
    CoreSession& session, const AnalysisWindSettlementRequest& request) {
    SessionDiagnostics refused;
    if (request.contract_name != kAnalysisWindSettlementRequestContract || request.contract_version != 1) {
        refused.push_back(
            SessionDiagnostic::error("analysis_wind_settlement_contract", "Unsupported wind settlement request"));
    }
    if (!has_settlement_scope(request.intent)) {
        refused.push_back(SessionDiagnostic::error(
            "analysis_wind_settlement_scope",
            "Wind settlement requires explicit whole-log calculations without Selection or SWD actions"));
    }
    if (!refused.empty()) return Err<SessionDiagnostics>{std::move(refused)};
    CoreSession copy = session;
    auto outcome = run_analysis_pipeline(copy, request.intent, false);
    if (!outcome) return Err<SessionDiagnostics>{std::move(outcome).error()};
    session = std::move(copy);
    return std::get<AnalysisWindSettlementResult>(std::move(*outcome));
}

// Answers which wind a run would use, through the same hydration and resolution as the pipeline
// but without running its steps. It takes the session itself, not a copy, so columns loaded for
// stored wind stay resident for later calls. The full validation applies, so an intent refused by
// the pipeline is refused here too.
Result<AnalysisWindResult, SessionDiagnostics> read_analysis_wind(CoreSession& session,
                                                                  const AnalysisControlIntent& intent) {
    SessionDiagnostics invalid = validate_analysis_control_intent(session, intent);
    if (!invalid.empty()) return Err<SessionDiagnostics>{std::move(invalid)};
    if (auto hydrated = hydrate_logged_wind(session, intent); !hydrated) {
        return Err<SessionDiagnostics>{SessionDiagnostics{
            SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error())}};
    }
    AnalysisWindResult out;
    const ResolvedAnalysisWind resolved = resolve_analysis_wind(session, intent);
    out.wind_deg = resolved.wind_deg;
    // Tells a stored wind from the fallback; the angle alone can't, since both may have the same
    // value.
    out.stored_wind_applied = resolved.from_logs;
    out.revisions = session.revisions();
    return out;
}

}  // namespace tillerwise::core::analyses

// The compiled codecs of the records of pipeline.hpp.
namespace tillerwise::core::json {
// Results are written with `write_text`, whereas the request records in the intent source have
// `read_text` codecs.
TW_JSON_CODECS(analyses::AnalysisControlResult, write_text);
TW_JSON_CODECS(analyses::AnalysisWindSettlementResult, write_text);
TW_JSON_CODECS(analyses::AnalysisWindResult, write_text);
}  // namespace tillerwise::core::json
