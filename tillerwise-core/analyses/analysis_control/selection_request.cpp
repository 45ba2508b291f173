/*
 * Turns an analysis intent and the session's logs into a selection request, and works out which
 * stretch of time a selected leg covers. The request builder gathers the per-log entries, orders
 * the time bounds and falls back to default filters where the intent brings none. The time view
 * step then takes that request, evaluates a widened copy of it to locate the leg, and on success
 * writes the leg's range back into the request. It therefore has to run before the request is
 * evaluated for the narrower range to count.
 */
#include "analyses/analysis_control/selection_request.hpp"

#include "model/core_session.hpp"
#include "selection/entry.hpp"
#include "text/ascii.hpp"
#include "text/fixed_decimal.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace model;

namespace {

// Tack and gybe events with finite start and end times, unchanged, in stored order.
std::vector<json::Value> analysis_maneuver_windows(const ResidentLeanLog& log) {
    std::vector<json::Value> out;
    // Absent or malformed maneuver data gives an empty list, not an error; below, a malformed
    // event is dropped on its own and the rest are kept.
    if (!log.maneuver_data || !log.maneuver_data->is_object()) return out;
    const json::Value* events = log.maneuver_data->find("events");
    if (events == nullptr || !events->is_array()) return out;
    for (const json::Value& event : events->as_array()) {
        if (!event.is_object()) continue;
        const json::Value* type = event.find("type");
        if (type == nullptr || !type->is_string()) continue;
        if (type->as_string() != "tack" && type->as_string() != "gybe") continue;
        const json::Value* start = event.find("maneuverStartTs");
        const json::Value* end = event.find("maneuverEndTs");
        if (start == nullptr || end == nullptr || !start->is_number() || !end->is_number()) continue;
        if (!std::isfinite(start->to_double()) || !std::isfinite(end->to_double())) continue;
        out.push_back(event);
    }
    return out;
}

}  // namespace

// Entries follow the session's handle order, and a handle that resolves to no log is left out.
std::vector<model::SelectionRequestLog> build_selection_request_logs(const CoreSession& session) {
    std::vector<model::SelectionRequestLog> out;
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr) continue;
        model::SelectionRequestLog entry;
        entry.log_id = log->log_id;
        entry.active_leg_key = "leg";
        entry.active_leg_kind_key = "leg_kind";
        // A team name of nothing but whitespace counts as missing, so the log id stands in;
        // otherwise the name is used untrimmed.
        entry.boat_key =
            text::trim_unicode_whitespace(log->metadata.team_name).empty() ? log->log_id : log->metadata.team_name;
        entry.length = log->length;
        entry.derived_revision = log->revisions.derived_revision;
        entry.maneuver_windows = analysis_maneuver_windows(*log);
        out.push_back(std::move(entry));
    }
    return out;
}

// Blank text and any casing of "all" become "all", so " ALL " gives "all"; any other key is only
// trimmed and keeps its case, so " Leg 2 " gives "Leg 2".
std::string normalize_selected_leg_key(std::string_view text) {
    const std::string_view trimmed = text::trim_unicode_whitespace(text);
    if (trimmed.empty() || text::equals_ascii_ignoring_case(trimmed, "all")) return "all";
    return std::string(trimmed);
}

model::SelectionFilters default_selection_filters(std::string_view focus_log_id) {
    model::SelectionFilters f;
    f.selected_race = "all";
    f.selected_leg = "all";
    f.race_legs_only = false;
    f.focus_log_id = std::string(focus_log_id);
    f.advanced = json::Value::object();
    f.polar.state_key = "off";
    f.polar.angle_source = "atw";
    f.polar.speed_filter = json::Value::object();
    f.maneuver.dataset_key.clear();
    f.maneuver.tack = {0, 0, 5};
    f.maneuver.gybe = {0, 0, 5};
    return f;
}

// Three fixed decimals make the key depend on the bounds alone: 1000 and 2500.5 give
// "1000.000:2500.500".
std::string analysis_time_range_key(double from_ts_ms, double to_ts_ms) {
    return text::format_fixed(from_ts_ms, 3) + ":" + text::format_fixed(to_ts_ms, 3);
}

model::SelectionRequest build_analysis_selection_request(const CoreSession& session,
                                                             const AnalysisControlIntent& intent, double wind_deg) {
    model::SelectionRequest r;
    r.reason = std::string(text::trim_unicode_whitespace(intent.reason));
    r.logs = build_selection_request_logs(session);
    // Taken from the entries just built, so both lists hold the same logs in the same order.
    for (const model::SelectionRequestLog& l : r.logs) r.open_log_ids.push_back(l.log_id);
    r.wind_angle_deg = wind_deg;
    // A range needs both bounds; with only one the request covers all time. Bounds given in
    // reverse are swapped, so 500 and 200 become 200 to 500.
    if (intent.from_ts_ms && intent.to_ts_ms) {
        const double lo = std::min(*intent.from_ts_ms, *intent.to_ts_ms);
        const double hi = std::max(*intent.from_ts_ms, *intent.to_ts_ms);
        r.time_range = {lo, hi, analysis_time_range_key(lo, hi)};
    } else {
        r.time_range = {std::nullopt, std::nullopt, "all"};
    }
    const std::string focus = intent.focus_log_id.value_or("");
    r.filters = intent.filters ? *intent.filters : default_selection_filters(focus);
    // A focus log named in the filters wins; the intent's focus only fills a blank one, and may
    // itself be empty.
    if (text::trim_unicode_whitespace(r.filters.focus_log_id).empty()) r.filters.focus_log_id = focus;
    r.leg_type_labels = intent.leg_type_labels;
    if (intent.selection_options) {
        r.options = *intent.selection_options;
    } else {
        r.options = model::SelectionOptions{false, true, true, std::nullopt};
    }
    r.revisions.points_revision = session.revisions().model_revision;
    return r;
}

// Has three successful outcomes: "all" asks for the full view, a located leg gives "fit_leg", and
// a leg without a usable time span gives no directive. The request is changed only for "fit_leg";
// an evaluation error is passed on with the request untouched.
Result<std::optional<TimeViewDirective>, SessionDiagnostics> analysis_time_view(CoreSession& session,
                                                                                model::SelectionRequest& request) {
    using Out = std::optional<TimeViewDirective>;
    const std::string current = normalize_selected_leg_key(request.filters.selected_leg);
    if (current == "all") return Out(TimeViewDirective{"restore_full_preserving_selection", {}, {}});

    // The probe keeps the leg and focus log but drops the other filters and the current time
    // range, which could otherwise cut the leg short or hide it.
    model::SelectionRequest probe = request;
    probe.reason += ":leg-time-view";
    probe.filters = default_selection_filters(request.filters.focus_log_id);
    probe.filters.selected_leg = request.filters.selected_leg;

    constexpr double kInf = std::numeric_limits<double>::infinity();
    double span_start = kInf;
    double span_end = -kInf;
    // Only the first and last finite timestamps of each log are read, which relies on time rising
    // with the row.
    for (const ResidentLeanLog& log : session.logs()) {
        const ResidentMetricColumn* ts = log.metric_by_key("ts");
        if (ts == nullptr) continue;
        const uint64_t n = std::min(log.length, ts->row_count);
        for (uint64_t row = 0; row < n; ++row) {
            if (auto v = ts->has_finite_value_at(row)) {
                span_start = std::min(span_start, *v);
                break;
            }
        }
        // Counting down from n and reading row - 1 keeps the unsigned index from wrapping below
        // zero.
        for (uint64_t row = n; row > 0; --row) {
            if (auto v = ts->has_finite_value_at(row - 1)) {
                span_end = std::max(span_end, *v);
                break;
            }
        }
    }
    if (!std::isfinite(span_start) || !std::isfinite(span_end)) return Out();
    probe.time_range = {span_start, span_end, "all"};

    // Evaluated without storing: the stored selection and its revision stay as they are.
    auto evaluated = selection::evaluate_selection_detached(session, probe);
    if (!evaluated) return Err<SessionDiagnostics>{std::move(evaluated).error()};

    double leg_start = kInf;
    double leg_end = -kInf;
    for (const selection::SelectionLogIntervals& entry : evaluated->intervals_by_log) {
        auto handle = session.handle_for_log_id(entry.log_id);
        const ResidentLeanLog* log = handle ? session.log(*handle) : nullptr;
        if (log == nullptr) continue;
        const ResidentMetricColumn* ts = log->metric_by_key("ts");
        if (ts == nullptr) continue;
        bool kept = false;
        double best_t0 = 0;
        double best_t1 = 0;
        for (const SelectionIntervalRun& run : entry.intervals) {
            // The end is exclusive and clamped to the log: a run from 10 to 20 in a log of 15 rows
            // is timed from row 10 to row 14. The check below also ensures end is at least 1
            // before 1 is subtracted.
            const uint64_t end = std::min(run.end_index_exclusive, log->length);
            if (run.start_index >= end || run.start_index >= ts->row_count) continue;
            auto t0 = ts->has_finite_value_at(run.start_index);
            auto t1 = ts->has_finite_value_at(end - 1);
            if (!t0 || !t1 || *t0 > *t1) continue;
            const double len = *t1 - *t0;
            // Each log contributes its longest run, the earlier one on a tie: of 0 to 60, 100 to
            // 160 and 200 to 230, the first is kept.
            if (!kept || len > best_t1 - best_t0 || (len == best_t1 - best_t0 && *t0 < best_t0)) {
                kept = true;
                best_t0 = *t0;
                best_t1 = *t1;
            }
        }
        if (!kept) continue;
        // The view spans the chosen runs of all logs: 100 to 160 in one and 120 to 200 in another
        // give 100 to 200.
        leg_start = std::min(leg_start, best_t0);
        leg_end = std::max(leg_end, best_t1);
    }
    // Bounds still infinite mean no log had a usable run; a span of zero length is turned down
    // too.
    if (!std::isfinite(leg_start) || !std::isfinite(leg_end) || !(leg_end > leg_start)) return Out();
    request.time_range = {leg_start, leg_end, analysis_time_range_key(leg_start, leg_end)};
    return Out(TimeViewDirective{"fit_leg", leg_start, leg_end});
}

}  // namespace tillerwise::core::analyses
