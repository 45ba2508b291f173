/*
 * Routes one mutation request to the handler of its command and then discards cached session state
 * that the change made stale. The public overloads differ only in whether a maneuver document may
 * be moved out of the request. Both go through dispatch, which checks the prepared input,
 * validates the request, runs the handler and invalidates last. The handler chain also reports,
 * through a flag, whether the shared invalidation applies to its command.
 */
#include "edits/mutation_dispatch.hpp"

#include "edits/mutation_handlers.hpp"
#include "model/core_session.hpp"
#include "model/metric_keys.hpp"
#include "model/selection.hpp"

#include <algorithm>
#include <initializer_list>

namespace tillerwise::core::edits {

using namespace diagnostics;
using namespace model;

namespace {

// Exact, case-sensitive comparison; metric keys have to be normalized before they are tested with
// it.
bool one_of(std::string_view text, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), text) != names.end();
}

// Commands that change whole logs, their times or their positions.
bool whole_log_command(std::string_view c) {
    return one_of(c, {"upsertLog", "removeLog", "clearLogs", "closeLog", "updateMeta", "shiftLogTime",
                      "reconcileProjection"});
}

// Keys whose change makes the wind estimate stale.
bool wind_input_key(std::string_view key) {
    return one_of(key, {"ts", "sog", "cog", "hdg", "heel", "heading", "hdgtrue", "heel_deg", "gps_cog_deg",
                        "heading_deg"});
}

// Called after a change was applied. The selection is cleared whatever the command was, while the
// analysis caches are dropped only as far as the command and its key require.
void invalidate_after(CoreSession& session, const CoreSessionMutationRequest& request) {
    clear_selection_state(session);
    const std::string_view c = request.command;
    SessionAnalysisCaches& caches = session.analysis_caches_mut();
    // A whole-log change can affect any column, so both caches go without a look at the key.
    if (whole_log_command(c)) {
        caches.drop_wind_estimate();
        caches.crosslog_derived_series.reset();
        return;
    }
    const bool column = one_of(c, {"setValueColumn", "deleteValueColumn", "setDerivedColumn", "deleteDerivedColumn"});
    const bool subset = one_of(c, {"setSubsetSeries", "deleteSubsetSeries"});
    // The remaining commands, such as setMultiscaleLevel or setManeuverData, have cleared the
    // selection and leave both caches alone.
    if (!column && !subset) return;
    const std::string key = normalize_metric_key(request.key);
    if (wind_input_key(key)) caches.drop_wind_estimate();
    // Here the kind of series matters: a "ts" column drops both caches, a "ts" subset only the
    // wind estimate, and a "sog" column also only the wind estimate.
    if (column && key == "ts") caches.crosslog_derived_series.reset();
}

// Sets `common` before any handler runs, so the flag is valid on each return. The chain relies on
// a validated command, because its last line takes whatever matched nothing before.
Result<MutationResult, SessionDiagnostics> run_handler(CoreSession& session, const CoreSessionMutationRequest& r,
                                                       PreparedDerivedInput* prepared, json::Value* document,
                                                       bool& common) {
    const std::string_view c = r.command;
    common = true;
    if (c == "upsertLog") return upsert_log(session, r);
    // Two commands share this handler, so the command is passed on for the result to name the one
    // that was asked for.
    if (c == "removeLog" || c == "closeLog") return remove_log(session, r, c);
    if (c == "clearLogs") return clear_logs(session);
    if (c == "updateMeta") return update_meta(session, r);
    if (c == "shiftLogTime") return shift_log_time(session, r);
    if (c == "setValueColumn") return set_value_column(session, r);
    if (c == "deleteValueColumn") return delete_value_column(session, r);
    if (c == "setDerivedColumn") {
        return prepared ? set_derived_column(session, r, std::move(*prepared)) : set_derived_column_from_request(session, r);
    }
    if (c == "deleteDerivedColumn") return delete_metric_column(session, r, SourceKind::derived, c);
    if (c == "setSubsetSeries") return set_subset_series(session, r);
    if (c == "deleteSubsetSeries") return delete_metric_column(session, r, SourceKind::subset, c);
    if (c == "setMultiscaleLevel") return set_multiscale_level(session, r);
    if (c == "deleteMultiscaleLevel") return delete_multiscale_level(session, r);
    if (c == "setManeuverData") return set_maneuver_data(session, r, document);
    if (c == "setWindAnnotations") return set_wind_annotations(session, r);
    if (c == "recomputeCommonOrigin") return recompute_common_origin(session, r);
    if (c == "reprojectLogs") return reproject_logs(session, r);
    if (c == "reconcileProjection") return reconcile_projection(session, r);
    if (c == "finalizeOpenProjection") return finalize_open_projection(session, r);
    // From here on dispatch does not call invalidate_after, even when the handler changed
    // something.
    common = false;
    if (c == "transformValue") return transform_value(session, r);
    if (c == "editValueDefinition") return edit_value_definition(session, r);
    // The fallback of the chain: a new command needs its own line above, or it would run as a
    // location cleanup.
    return apply_location_cleanup(session, r);
}

}  // namespace

namespace {

Result<MutationResult, SessionDiagnostics> dispatch(CoreSession& session, const CoreSessionMutationRequest& request,
                                                    PreparedDerivedInput* prepared, json::Value* document) {
    // Checked before anything is moved, so a refusal leaves the prepared column with its caller.
    // The envelope must have `values` present but empty; otherwise there would be two competing
    // sets of rows.
    if (prepared && (request.command != "setDerivedColumn" || !request.values || !request.values->empty())) {
        SessionDiagnostics out;
        out.push_back(SessionDiagnostic::error("mutation_prepared_derived_input",
                                               "Prepared derived input requires an empty dense request envelope"));
        return Err<SessionDiagnostics>{std::move(out)};
    }
    SessionDiagnostics findings = validate_mutation_request(request);
    if (!findings.empty()) return Err<SessionDiagnostics>{std::move(findings)};
    bool common = false;
    auto outcome = run_handler(session, request, prepared, document, common);
    // A failed, unchanged or non-common outcome keeps the caches, which still match the session in
    // the first two cases.
    if (outcome && common && outcome->changed) invalidate_after(session, request);
    return outcome;
}

}  // namespace

Result<MutationResult, SessionDiagnostics> dispatch_mutation(CoreSession& session,
                                                             const CoreSessionMutationRequest& request,
                                                             PreparedDerivedInput* prepared) {
    return dispatch(session, request, prepared, nullptr);
}

Result<MutationResult, SessionDiagnostics> dispatch_mutation(CoreSession& session, CoreSessionMutationRequest&& request,
                                                             PreparedDerivedInput* prepared) {
    // The pointer aliases the document inside the const request, so the handler has to finish
    // reading the request's document before it moves from this one.
    return dispatch(session, request, prepared, request.maneuver_data ? &*request.maneuver_data : nullptr);
}

Result<MutationResult, SessionDiagnostics> apply_mutation(CoreSession& session, const CoreSessionMutationRequest& request) {
    // `request` is a const lvalue here, so this picks the overload that copies a maneuver
    // document.
    return dispatch_mutation(session, request, nullptr);
}

}  // namespace tillerwise::core::edits
