/*
 * Runs a selection request in two stages: a filter stage whose rows are kept between calls, and a
 * selection stage that picks the final rows from them. A request is validated and compared with
 * the last evaluated one, and only on a difference are columns loaded and the selection evaluated
 * again. The session's SelectionState holds the rows of both stages and the keys that tell whether
 * they are current. Results are built from that state, so a detached caller's result must be
 * complete before the earlier state goes back.
 */
#include "selection/entry.hpp"

#include "calculation_timing/calculation_timing.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "selection/evaluation.hpp"
#include "selection/filter_key.hpp"
#include "selection/filter_state.hpp"
#include "selection/predicates.hpp"
#include "selection/selection_stage.hpp"
#include "text/text_buffer.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <limits>

namespace tillerwise::core::selection {

using namespace model;

namespace {

// Requested for each log whatever the filters are. Filter code looks columns up by key in the
// resident log, so a key it needs belongs here or among those added in hydration_refs.
constexpr const char* kLoadedKeys[] = {
    "ts",          "seq",         "x",           "y",
    "leg",         "trk_leg_num", "trk_leg_num_unk", "sailgp_leg",
    "sailgp_leg_kind", "race",    "sailgp_race", "trk_race_num_unk",
    "trk_boat_race_status_unk", "awa_sgp_deg", "twa_sgp_deg", "twd_sgp_deg",
    "sailgpmode",  "cog",         "atw",         "sog",
    "starboard",   "updistabs",   "maneuver",    "wind_cross",
    "tack_change"};

// Bytes compare as unsigned, so the order does not depend on the signedness of char: 0xC3 (195), a
// UTF-8 lead byte, sorts after "z" (122), where a signed char would make it -61.
bool text_before(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// Entries borrow the request's log records, the resident logs and the shared legs by pointer, so
// the request and the session's data must outlive them.
SelectionLogEntries build_entries(const model::CoreSession& session, const model::SelectionRequest& request) {
    SelectionLogEntries entries;
    entries.reserve(request.logs.size());
    for (const model::SelectionRequestLog& rlog : request.logs) {
        const auto handle = session.handle_for_log_id(rlog.log_id);
        const model::ResidentLeanLog* log = handle ? session.log(*handle) : nullptr;
        // Validation found every log: a miss cannot happen while the session's maps agree.
        if (log == nullptr) continue;
        entries.push_back({&rlog, log, &session.shared_day_legs(), *handle});
    }
    return entries;
}

// Lists what to load per log: the fixed keys, the request's own leg, angle and maneuver keys when
// not blank, and the column each value filter resolves to in that log. Duplicates are not removed,
// so "leg" appears twice when it is also the active leg key.
std::vector<model::MetricHydrationRef> hydration_refs(const model::CoreSession& session,
                                                        const model::SelectionRequest& request,
                                                        const SelectionFilterState& state) {
    std::vector<model::MetricHydrationRef> refs;
    auto add = [&](uint64_t handle, std::string key) { refs.push_back({handle, std::move(key), std::nullopt}); };
    for (const model::SelectionRequestLog& rlog : request.logs) {
        const auto handle = session.handle_for_log_id(rlog.log_id);
        if (!handle) continue;
        const model::ResidentLeanLog* log = session.log(*handle);
        for (const char* key : kLoadedKeys) add(*handle, key);
        for (const std::string* key : {&rlog.active_leg_key, &rlog.active_leg_kind_key,
                                       &request.filters.polar.angle_source, &request.filters.maneuver.dataset_key}) {
            if (!text::trim_unicode_whitespace(*key).empty()) add(*handle, *key);
        }
        if (log == nullptr) continue;
        for (const SelectionValueFilter& f : state.value_filters) {
            if (auto key = resolve_point_mode_column(*log, f.key, value_filter_point_mode(session, f.key))) {
                add(*handle, std::move(*key));
            }
        }
    }
    return refs;
}

// What the filter stage read of its logs beside its key.
std::string filter_logs_digest(const model::CoreSession& session, const model::SelectionRequest& request) {
    text::TextBuffer out(256);
    for (const model::SelectionRequestLog& rlog : request.logs) {
        // Texts are written with their length in front, so a colon inside an id or key does not
        // end the field early: "a:b" becomes "3:a:b".
        auto field = [&](std::string_view text) {
            out.append_u64(text.size());
            out.push_back(':');
            out.append(text);
        };
        field(rlog.log_id);
        out.append_u64(rlog.length);
        out.push_back(',');
        out.append_u64(rlog.derived_revision);
        field(rlog.active_leg_key);
        field(rlog.active_leg_kind_key);
        // The handle text comes from the session, not from the request, so the digest can change
        // when a log id leads to another resident log. An unresolved log writes an empty field.
        const auto handle = session.handle_for_log_id(rlog.log_id);
        const model::ResidentLeanLog* log = handle ? session.log(*handle) : nullptr;
        field(log != nullptr ? std::string_view(log->handle_text) : std::string_view());
        text::TextBuffer windows(64);
        json::encode_text(windows, rlog.maneuver_windows);
        field(windows.view());
    }
    return out.take();
}

void raise_selection_revision(model::CoreSession& session) {
    uint64_t& r = session.revisions_mut().selection_revision;
    if (r != std::numeric_limits<uint64_t>::max()) ++r;
}

}  // namespace

// Rows come from the stored state, while reason, wind angle, time range and revisions are copied
// from the request. A repeated request thus reports its own reason over the stored rows, and
// carries no effects because `changed` is false.
SelectionResult build_selection_result(const model::CoreSession& session, const model::SelectionRequest& request,
                                       std::string selected_key, std::string filter_key, bool changed) {
    const model::SelectionState& state = session.selection();
    SelectionResult out;
    for (const auto& [handle, runs] : state.intervals_by_log) {
        const model::ResidentLeanLog* log = session.log(handle);
        if (log == nullptr) continue;
        out.intervals_by_log.push_back({log->log_id, runs});
    }
    std::stable_sort(out.intervals_by_log.begin(), out.intervals_by_log.end(),
                     [](const SelectionLogIntervals& a, const SelectionLogIntervals& b) {
                         return text_before(a.log_id, b.log_id);
                     });
    for (const auto& entry : out.intervals_by_log) {
        for (const auto& run : entry.intervals) out.selected_count += run.count;
    }
    out.log_count = out.intervals_by_log.size();
    out.overall_rounding_cut_positions = state.rounding_cut_positions;
    if (changed) {
        // unique drops only neighbouring duplicates, so the ids are sorted first: b, a, b becomes
        // a, b.
        std::vector<std::string> ids = request.open_log_ids;
        std::stable_sort(ids.begin(), ids.end(), text_before);
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        out.effects.push_back(
            {"needsFilteredAverageRefresh", std::move(ids), request.reason.empty() ? "selection_changed" : request.reason});
    }
    out.changed = changed;
    out.request_reason = request.reason;
    out.wind_angle_deg = request.wind_angle_deg;
    out.time_range = request.time_range;
    out.revisions = request.revisions;
    out.selected_key = std::move(selected_key);
    out.filter_key = std::move(filter_key);
    return out;
}

Result<SelectionResult, diagnostics::SessionDiagnostics> get_selection_result(model::CoreSession& session,
                                                                          const model::SelectionRequest& request) {
    calculation_timing::report_operation_progress("preparing-selection");
    if (auto diagnostics = validate_selection_request(session, request); !diagnostics.empty()) {
        return Err{std::move(diagnostics)};
    }
    const SelectionFilterState filter_state = parse_selection_filter_state(request.filters.advanced);
    // f0 decides whether the filter stage must run again; f1 goes into the keys that are returned
    // and stored for the selection.
    std::string f1 = selection_filter_key(request, filter_state, true);
    const std::string f0 = selection_filter_key(request, filter_state, false);
    std::string selected_key = request.time_range.key + "|" + f1;
    std::string selection_key = selected_key + "|intervals_only";
    // The reason and the time range's key are blanked, so requests that differ only there share
    // one evaluation. The rest of the request is left in for the comparison.
    model::SelectionRequest comparison = request;
    comparison.reason.clear();
    comparison.time_range.key.clear();

    model::SelectionState& state = session.selection_mut();
    if (state.evaluated && state.last_request && *state.last_request == comparison &&
        state.revisions_at_evaluation == session.revisions()) {
        // A hit raises no revision, but this request may carry another time range key, so the
        // selection key is stored anew.
        state.selection_key = std::move(selection_key);
        return build_selection_result(session, request, std::move(selected_key), std::move(f1), false);
    }

    // Loading comes before the selection state is written, so a failure leaves the earlier
    // evaluation and its keys in place.
    if (auto loaded = session.ensure_logs_hydrated(hydration_refs(session, request, filter_state)); !loaded) {
        return Err{diagnostics::SessionDiagnostics{
            diagnostics::SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(loaded).error())}};
    }

    const SelectionLogEntries entries = build_entries(session, request);
    std::string digest = filter_logs_digest(session, request);
    const bool filter_inputs_changed = f0 != state.filter_key || digest != state.filter_logs_digest ||
                                       request.leg_type_labels != state.filter_leg_type_labels;
    // When a rebuild is not allowed or is skipped, the selection stage works on the stored filter
    // rows. The stored key, digest and labels then stay as they were, so a later request that may
    // rebuild still sees the difference.
    if (request.options.allow_filter_rebuild && !request.options.skip_filter_refresh && filter_inputs_changed) {
        SelectionIntervalEvaluation evaluation = evaluate_selection_intervals(session, request, filter_state, entries);
        state.filter_key = f0;
        state.filter_intervals_by_log = std::move(evaluation.intervals_by_log_handle);
        state.rounding_cut_positions = std::move(evaluation.overall_rounding_cut_positions);
        state.filter_logs_digest = std::move(digest);
        state.filter_leg_type_labels = request.leg_type_labels;
    }
    state.intervals_by_log = select_rows(request, filter_state, entries, state.filter_intervals_by_log);

    state.selection_key = std::move(selection_key);
    state.common_polar_enabled = filter_state.common_polar.enabled;
    // Cleared first, so that logs of an earlier request leave no active leg behind.
    state.active_legs_by_log.clear();
    for (const model::SelectionRequestLog& rlog : request.logs) {
        if (const auto handle = session.handle_for_log_id(rlog.log_id)) {
            state.active_legs_by_log[*handle] = {rlog.active_leg_key, rlog.active_leg_kind_key};
        }
    }
    // The revision is raised before the session's revisions are recorded below. The other way
    // round, the record would be one behind and an identical next request would be evaluated
    // again.
    raise_selection_revision(session);
    state.last_request = std::move(comparison);
    state.evaluated = true;
    state.revisions_at_evaluation = session.revisions();
    session.analysis_caches_mut().crosslog_derived_series.reset();
    return build_selection_result(session, request, std::move(selected_key), std::move(f1), true);
}

Result<SelectionResult, diagnostics::SessionDiagnostics> evaluate_selection_detached(model::CoreSession& session,
                                                                                 const model::SelectionRequest& request) {
    // The evaluation overwrites rows and keys of both stages, so the whole state is copied
    // beforehand and put back on success and on failure alike. The revision goes back with it,
    // because the restored state recorded the old number and could not answer a repeated request
    // under a new one.
    model::SelectionState saved = session.selection();
    const uint64_t revision = session.revisions().selection_revision;
    auto result = get_selection_result(session, request);
    session.selection_mut() = std::move(saved);
    session.revisions_mut().selection_revision = revision;
    return result;
}

Result<SelectionProjectionResult, diagnostics::SessionDiagnostics> prepare_selection_projection(
    model::CoreSession& session, const model::SelectionRequest& request, bool detached) {
    std::optional<model::SelectionState> saved;
    const uint64_t revision = session.revisions().selection_revision;
    if (detached) saved = session.selection();
    // Does nothing unless detached. It moves the saved state out, so each path calls it once,
    // after its last read of the session's state.
    auto restore = [&] {
        if (!saved) return;
        session.selection_mut() = std::move(*saved);
        session.revisions_mut().selection_revision = revision;
    };
    auto result = get_selection_result(session, request);
    if (!result) {
        restore();
        return Err{std::move(result).error()};
    }
    SelectionProjectionResult out;
    const model::SelectionState& state = session.selection();
    // With the common polar on, the selected rows also serve as the filter rows; otherwise the
    // filter stage's intervals are converted to runs per log.
    if (state.common_polar_enabled) {
        out.filter_intervals_by_log = result->intervals_by_log;
    } else {
        for (const auto& [handle, intervals] : state.filter_intervals_by_log) {
            const model::ResidentLeanLog* log = session.log(handle);
            if (log == nullptr) continue;
            out.filter_intervals_by_log.push_back({log->log_id, selection_interval_runs(*log, intervals)});
        }
    }
    // The result is moved only after its intervals were copied above. Restoring comes last because
    // `state` refers to the session's live selection, which the restore overwrites.
    out.selection = std::move(*result);
    restore();
    return out;
}

}  // namespace tillerwise::core::selection
