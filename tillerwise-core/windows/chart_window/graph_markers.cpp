/*
 * Turns a log's leg list, maneuver events and metric columns, and the session's line observations,
 * into timed markers limited to a time window. Small JSON readers at the top cope with fields that
 * may be numbers, texts or missing, and the log collectors build on them. The analysis function
 * works in fixed stages: it checks the request against the session, hydrates columns, then walks
 * the visible logs, gathers leg changes and maneuvers, and sorts them by time. The checks must
 * stay first, because the later stages look the logs up again without testing the result.
 */
#include "windows/chart_window/graph_markers.hpp"

#include "lines/observation.hpp"
#include "model/metric_keys.hpp"
#include "text/ascii.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"
#include "windows/maneuver_sailgp_filter.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

// Changes ASCII letters only; the analysis path lowers maneuver types with the Unicode version
// instead.
std::string graph_marker_lower_ascii(std::string text) {
    for (char& c : text) c = text::to_lower_ascii(c);
    return text;
}

// Gives a value only for a finite number or a text holding one, so callers can compare the result
// with window bounds without meeting NaN or infinity. Booleans, null, arrays and objects give
// nothing.
std::optional<double> graph_marker_number(const json::Value& v, bool trim) {
    if (v.is_number()) {
        const double d = v.to_double();
        if (std::isfinite(d)) return d;
        return std::nullopt;
    }
    if (v.is_string()) {
        const std::string_view t = trim ? text::trim_unicode_whitespace(v.as_string()) : std::string_view(v.as_string());
        if (auto d = text::parse_double(t); d && std::isfinite(*d)) return d;
    }
    return std::nullopt;
}

// A key that is present but unusable does not end the search. With keys eventTs and htwTs, an
// event holding eventTs null and htwTs 5000 gives 5000.
std::optional<double> graph_marker_first_number(const json::Value& value, std::initializer_list<std::string_view> keys,
                                                bool trim) {
    if (!value.is_object()) return std::nullopt;
    for (std::string_view key : keys) {
        if (const json::Value* v = value.find(key)) {
            if (auto d = graph_marker_number(*v, trim)) return d;
        }
    }
    return std::nullopt;
}

// Halves away from zero.
int64_t graph_marker_round(double v) {
    // Rounds -2.5 to -3, where graph_marker_floor_half gives -2, so the two are not
    // interchangeable for negative halves. The input must not be NaN, which would pass both clamps
    // and reach the cast.
    const double r = std::round(v);
    // The constant is 2^63, one above INT64_MAX, which a double cannot hold exactly. Testing with
    // >= catches the first value whose cast would be undefined.
    if (r >= 9.2233720368547758e18) return INT64_MAX;
    if (r <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(r);
}

// floor(v + 0.5), clamped to the i64 range.
int64_t graph_marker_floor_half(double v) {
    // 2.5 gives floor(3.0) = 3 and -2.5 gives floor(-2.0) = -2, so halves move upward on both
    // sides of zero. Marker ids and analysis labels rely on this form.
    const double f = std::floor(v + 0.5);
    if (f >= 9.2233720368547758e18) return INT64_MAX;
    if (f <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(f);
}

// Reads a label from the event's "values" object. Unlike json_rounded_integer, used for analysis
// labels, this treats null as no label instead of 0 and rounds halves away from zero.
std::optional<int64_t> graph_marker_label(const json::Value& event, std::string_view key) {
    const json::Value* values = event.find("values");
    if (values == nullptr || !values->is_object()) return std::nullopt;
    auto v = graph_marker_first_number(*values, {key}, false);
    if (!v) return std::nullopt;
    return graph_marker_round(*v);
}

// The result points into the log's own maneuver data, so it must not outlive that data. Null means
// there is no usable event array, while an existing empty array comes back as a valid pointer.
const json::Array* maneuver_events(const ResidentLeanLog& log) {
    if (!log.maneuver_data || !log.maneuver_data->is_object()) return nullptr;
    const json::Value* events = log.maneuver_data->find("events");
    if (events == nullptr || !events->is_array()) return nullptr;
    return &events->as_array();
}

bool graph_marker_less_total(double a, double b) {
    // Total order of doubles: -NaN < -inf < ... < inf < NaN (finite here).
    return a < b;
}

// Here k is the log's position among the visible logs, not its position in the request.
GraphWindowLogDescriptor analysis_log_descriptor(const GraphMarkerSelectionLog& entry, const ResidentLeanLog& log,
                                                 const FleetRoleScope& scope, std::size_t k) {
    GraphWindowLogDescriptor d;
    d.log_id = entry.log_id;
    d.log_handle = entry.log_handle;
    d.title = log.metadata.log_name;
    d.team_name = display_name_or_unnamed(log.metadata.team_name);
    // A negative boat number is left absent, since casting it to unsigned would turn -1 into
    // 4294967295.
    if (log.metadata.boat_number && *log.metadata.boat_number >= 0)
        d.boat_number = static_cast<uint32_t>(*log.metadata.boat_number);
    // Slots run from 0 to 19 and then repeat, so the log at position 20 shares slot 0 with the
    // first.
    d.color_slot = static_cast<uint32_t>(k % 20);
    d.fleet_role = scope.role_for(entry.log_id);
    d.fleet_role_order = scope.painter_order_for(entry.log_id);
    return d;
}

SessionDiagnostics single_error_diagnostic(std::string_view code, std::string message) {
    return {SessionDiagnostic::error_owned(code, std::move(message))};
}

}  // namespace

// Returns an owned copy, so the text stays valid apart from the JSON value. A missing key, a wrong
// type and a blank text all look the same to the caller.
std::string json_text_field(const json::Value& value, std::string_view key) {
    if (!value.is_object()) return {};
    const json::Value* v = value.find(key);
    if (v == nullptr || !v->is_string()) return {};
    return std::string(text::trim_unicode_whitespace(v->as_string()));
}

std::optional<double> json_first_finite_number(const json::Value& value, std::initializer_list<std::string_view> keys) {
    return graph_marker_first_number(value, keys, false);
}

std::optional<double> json_first_finite_number_trimmed(const json::Value& value,
                                                       std::initializer_list<std::string_view> keys) {
    return graph_marker_first_number(value, keys, true);
}

std::optional<int64_t> json_rounded_integer(const json::Value& value) {
    double x = 0;
    switch (value.kind()) {
        case json::Value::Kind::null: return 0;
        case json::Value::Kind::boolean: return value.as_bool() ? 1 : 0;
        case json::Value::Kind::unsigned_integer:
        case json::Value::Kind::signed_integer:
        case json::Value::Kind::floating: x = value.to_double(); break;
        case json::Value::Kind::string: {
            const std::string_view t = text::trim_unicode_whitespace(value.as_string());
            // A blank text counts as 0, like null, while a text that does not parse gives nothing.
            if (t.empty()) return 0;
            auto d = text::parse_double(t);
            if (!d) return std::nullopt;
            x = *d;
            break;
        }
        default: return std::nullopt;
    }
    if (!std::isfinite(x)) return std::nullopt;
    // A text such as " 12.5 " is trimmed, parsed as 12.5 and returned as 13.
    return graph_marker_floor_half(x);
}

// Prefers the leg list and turns to the column only when the list yields no marker inside the
// window, which also covers a list whose entries all fall outside it.
std::vector<GraphLegChangeMarker> detect_leg_change_markers(const ResidentLeanLog& log, uint64_t log_index,
                                                            double from, double to) {
    std::vector<GraphLegChangeMarker> out;
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    auto leg_list = log.annotations.find("legList");
    if (leg_list != log.annotations.end() && leg_list->second.is_array()) {
        const json::Array& entries = leg_list->second.as_array();
        std::set<int64_t> kept;
        // Starts at the second entry, because a change needs a leg before it; the first entry
        // never yields a marker.
        for (std::size_t p = 1; p < entries.size(); ++p) {
            const std::string prev = graph_marker_lower_ascii(json_text_field(entries[p - 1], "kind"));
            const std::string kind = graph_marker_lower_ascii(json_text_field(entries[p], "kind"));
            // Passing from prestart to start is not reported as a leg change. A list of prestart,
            // start and one further leg therefore yields at most one marker.
            if (prev == "prestart" && kind == "start") continue;
            std::optional<double> time;
            if (ts != nullptr) {
                // A row index is tried before the time fields: 41.6 rounds to row 42, and the "ts"
                // column supplies the time. A negative index, or a row without a finite time,
                // leaves the time fields to decide.
                if (auto row = json_first_finite_number(entries[p], {"startIndex", "startIdx"}); row && *row >= 0) {
                    const double r = std::round(*row);
                    // The limit is 2^64; a larger double cannot be cast to uint64_t with a defined
                    // result.
                    if (r < 1.8446744073709552e19) time = ts->has_finite_value_at(static_cast<uint64_t>(r));
                }
            }
            if (!time) time = json_first_finite_number(entries[p], {"startTsMs", "startTs", "ts", "start_ts"});
            if (!time || !std::isfinite(*time) || *time < from || *time > to) continue;
            // Entries at 1000.2 and 1000.4 both round to 1000, so just the first is kept, with its
            // unrounded time.
            if (!kept.insert(graph_marker_round(*time)).second) continue;
            out.push_back({log_index, *time});
        }
        if (!out.empty()) return out;
    }
    if (ts == nullptr) return out;
    const ResidentMetricColumn* leg = log.metric_by_key("leg");
    if (leg == nullptr) return out;
    std::optional<int64_t> previous;
    // Minus infinity makes the first detected change pass the spacing test whatever its time.
    double last = -INFINITY;
    for (uint64_t r = 0; r < log.length; ++r) {
        const auto t = ts->has_finite_value_at(r);
        // Rows outside the window are skipped before the leg is read, so the first usable row
        // inside it only sets the baseline. A leg that changed exactly there gives no marker.
        if (!t || *t < from || *t > to) continue;
        const auto v = leg->has_finite_value_at(r);
        if (!v) continue;
        const int64_t l = graph_marker_round(*v);
        // Spacing is measured from the last emitted marker, not the last change. After a marker at
        // 1000, a change at 1100 is dropped and one at 1150 is accepted.
        if (previous && l != *previous && std::fabs(*t - last) >= 150) {
            out.push_back({log_index, *t});
            last = *t;
        }
        // Updated even when the change was too close to report; otherwise the same change would be
        // reported later, once 150 ms had passed.
        previous = l;
    }
    return out;
}

std::vector<GraphManeuverMarker> collect_maneuver_markers(const ResidentLeanLog& log, uint64_t log_index, double from,
                                                          double to) {
    std::vector<GraphManeuverMarker> out;
    const json::Array* events = maneuver_events(log);
    if (events == nullptr) return out;
    std::set<std::pair<std::string, int64_t>> seen;
    for (const json::Value& e : *events) {
        const std::string type = graph_marker_lower_ascii(json_text_field(e, "type"));
        if (type != "tack" && type != "gybe") continue;
        // The time in "eventTs" wins, and "htwTs" is used only when the first holds no finite
        // number.
        const auto time = json_first_finite_number(e, {"eventTs", "htwTs"});
        if (!time || *time < from || *time > to) continue;
        // The type is part of the key, so a tack and a gybe at the same millisecond both stay,
        // while a second tack there is dropped.
        if (!seen.insert({type, graph_marker_round(*time)}).second) continue;
        out.push_back({log_index, *time, type, graph_marker_label(e, "updistm"), graph_marker_label(e, "lossm")});
    }
    return out;
}

std::vector<ResidentLineEvent> resident_line_events(const CoreSession& session) {
    // Collects the observation ids that the effective selection refers to, so each observation
    // below needs one lookup to learn whether it is active.
    std::set<std::string, std::less<>> used;
    const lines::LineSelection& selection = session.lines_context().projection.effective_selection;
    for (const auto* slot : {&selection.start_port, &selection.start_starboard, &selection.start_time,
                             &selection.finish_port, &selection.finish_starboard}) {
        // Both the slot and its observation id can be empty, so each is tested before it is read.
        if (*slot && (*slot)->observation_id) used.insert(*(*slot)->observation_id);
    }
    std::vector<ResidentLineEvent> out;
    for (const lines::LineObservation& o : session.lines_context().observations) {
        // Tombstoned observations are left out even if a slot still names their id.
        if (o.tombstone) continue;
        out.push_back({o.id, o.kind, o.side, o.ts_ms, used.count(o.id) != 0});
    }
    return out;
}

std::vector<GraphStartEventMarker> collect_start_event_markers(const CoreSession& session, double from, double to) {
    std::vector<GraphStartEventMarker> out;
    for (const ResidentLineEvent& e : resident_line_events(session)) {
        if (!std::isfinite(e.timestamp_ms) || e.timestamp_ms < from || e.timestamp_ms > to) continue;
        std::string type = lines::legacy_event_type_for(e.kind, e.side);
        // An empty legacy type means this kind and side have no event to show, so the observation
        // is skipped.
        if (type.empty()) continue;
        out.push_back({e.id, std::move(type), e.timestamp_ms, e.active});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        // Type and id break ties, so events sharing a timestamp come out in an order that does not
        // depend on how the session stores them.
        if (a.timestamp_ms != b.timestamp_ms) return graph_marker_less_total(a.timestamp_ms, b.timestamp_ms);
        if (a.event_type != b.event_type) return a.event_type < b.event_type;
        return a.event_id < b.event_id;
    });
    return out;
}

// Each failure returns at once with a single error diagnostic, so the caller gets either a full
// result or the first problem found.
Result<GraphWindowResult, SessionDiagnostics> prepare_graph_analysis_markers(CoreSession& session,
                                                                            const GraphWindowRequest& request) {
    // The request must carry marker options; they are dereferenced here without a test.
    const GraphAnalysisMarkerOptions& o = *request.analysis_marker_options;
    if (!(o.revisions == session.revisions()))
        return Err<SessionDiagnostics>{single_error_diagnostic("analysis_marker_stale", "Marker revisions are stale")};
    // The bounds must differ: a window from 1000 to 1000 is rejected.
    if (!std::isfinite(o.from_ts_ms) || !std::isfinite(o.to_ts_ms) || !(o.from_ts_ms < o.to_ts_ms))
        return Err<SessionDiagnostics>{
            single_error_diagnostic("analysis_marker_range", "Marker bounds must be finite and increasing")};
    std::set<std::string, std::less<>> ids;
    for (const GraphMarkerSelectionLog& entry : o.logs) {
        const ResidentLeanLog* log = session.log(entry.log_handle);
        if (log == nullptr)
            return Err<SessionDiagnostics>{single_error_diagnostic("analysis_marker_log", "Marker log is unavailable")};
        // Inserting the id also catches a log listed twice. The other comparisons make sure that
        // the handle still names the same log at the same derived revision and length the request
        // was built from.
        if (!ids.insert(entry.log_id).second || log->log_id != entry.log_id ||
            log->handle_text != entry.resident_identity || log->revisions.derived_revision != entry.derived_revision ||
            log->length != entry.length)
            return Err<SessionDiagnostics>{single_error_diagnostic("analysis_marker_log_stale",
                                                                   "Marker log identity or revision is stale")};
    }
    // Ranges may only name logs listed in the request. A range with equal start and end is
    // accepted, and so is an empty list.
    for (const auto& [log_id, ranges] : o.selected_ts_ranges_by_log_id) {
        bool ok = ids.count(log_id) != 0;
        for (const GraphTimeDomain& r : ranges) {
            if (!std::isfinite(r.start_ms) || !std::isfinite(r.end_ms) || r.start_ms > r.end_ms) ok = false;
        }
        if (!ok)
            return Err<SessionDiagnostics>{
                single_error_diagnostic("analysis_marker_selection_range", "Marker Selection ranges are invalid")};
    }
    // Runs after the checks, so a rejected request leaves the columns as they were, and before the
    // loop, because leg detection reads the "leg" column.
    if (auto hydrated = session.ensure_metric_keys_hydrated({"leg", "sailgpmode"}); !hydrated)
        return Err<SessionDiagnostics>{single_error_diagnostic("analysis_marker_hydration", hydrated.error())};

    std::vector<std::string> wanted;
    const std::string t = text::to_lower_unicode(text::trim_unicode_whitespace(o.maneuver_type));
    if (t.empty()) {
        wanted = {"tack"};
    } else if (t == "all" || t == "both" || t == "side_change" || t == "all_side_change") {
        // With gybes disabled, the combined choices shrink to tacks alone.
        wanted = o.gybe_enabled ? std::vector<std::string>{"tack", "gybe"} : std::vector<std::string>{"tack"};
    } else if (!(t == "gybe" && !o.gybe_enabled)) {
        wanted = {t};
    }
    const std::string label_key =
        text::equals_ascii_ignoring_case(text::trim_unicode_whitespace(o.label_metric_mode), "loss") ? "lossm"
                                                                                                      : "updistm";

    GraphWindowResult result;
    GraphWindowPayload& p = result.payload;
    std::vector<GraphAnalysisMarker> markers;
    for (const GraphMarkerSelectionLog& entry : o.logs) {
        // Hidden logs were still validated above; they get neither a descriptor nor markers.
        if (request.fleet_role_scope.is_hidden(entry.log_id)) continue;
        const ResidentLeanLog& log = *session.log(entry.log_handle);
        // Taken before the push, so it equals the index of the new descriptor. If the second of
        // three logs is hidden, the third gets index 1.
        const std::size_t k = p.logs.size();
        p.logs.push_back(analysis_log_descriptor(entry, log, request.fleet_role_scope, k));
        if (o.include_leg_changes) {
            for (const auto& m : detect_leg_change_markers(log, k, o.from_ts_ms, o.to_ts_ms)) {
                GraphAnalysisMarker a;
                // The id joins log, kind and whole millisecond: log "a" at 1499.6 gives
                // "a|rounding|1500".
                a.id = entry.log_id + "|rounding|" + std::to_string(graph_marker_floor_half(m.timestamp_ms));
                a.log_id = entry.log_id;
                a.timestamp_ms = m.timestamp_ms;
                a.kind = "rounding";
                markers.push_back(std::move(a));
            }
        }
        if (!o.include_maneuvers) continue;
        std::vector<json::Value> events;
        if (const json::Array* all = maneuver_events(log)) events = *all;
        events = filter_maneuvers_by_sailgp_mode(log, events, o.sail_gp_filter);
        const auto ranges_it = o.selected_ts_ranges_by_log_id.find(entry.log_id);
        // Null means no restriction. A log without ranges, or with an empty list, is limited by
        // the window alone.
        const std::vector<GraphTimeDomain>* ranges =
            ranges_it != o.selected_ts_ranges_by_log_id.end() && !ranges_it->second.empty() ? &ranges_it->second
                                                                                           : nullptr;
        std::set<std::string> seen;
        for (const std::string& w : wanted) {
            for (const json::Value& e : events) {
                const json::Value* type_value = e.is_object() ? e.find("type") : nullptr;
                const std::string type = type_value != nullptr && type_value->is_string()
                                             ? text::to_lower_unicode(text::trim_unicode_whitespace(type_value->as_string()))
                                             : std::string();
                if (type != w) continue;
                const auto ts = json_first_finite_number_trimmed(e, {"eventTs", "htwTs"});
                if (!ts) continue;
                std::string id =
                    entry.log_id + "|" + type + "|" + std::to_string(graph_marker_floor_half(*ts));
                // Ids are claimed before the window and range checks, so among events with the
                // same id only the first is examined.
                if (!seen.insert(id).second) continue;
                if (*ts < o.from_ts_ms || *ts > o.to_ts_ms) continue;
                double end = *ts;
                const json::Value* special = e.find("specialMomentKind");
                // A travel moment covers a span instead of an instant. It needs a completion time
                // later than its start, or it is dropped.
                if (special != nullptr && special->is_string() && special->as_string().size() == 6 &&
                    text::equals_ascii_ignoring_case(special->as_string(), "travel")) {
                    const auto completion = json_first_finite_number_trimmed(e, {"specialMomentCompletionTs"});
                    if (!completion || !(*completion > *ts)) continue;
                    end = *completion;
                }
                if (ranges != nullptr) {
                    bool inside = false;
                    // One range has to hold the whole span; neighbouring ranges are not joined.
                    // With a range from 1000 to 5000, a tack at 4000 passes, but a travel from
                    // 4000 to 6000 does not.
                    for (const GraphTimeDomain& r : *ranges) inside = inside || (r.start_ms <= *ts && end <= r.end_ms);
                    if (!inside) continue;
                }
                GraphAnalysisMarker a;
                a.id = std::move(id);
                a.log_id = entry.log_id;
                a.timestamp_ms = *ts;
                a.kind = "maneuver";
                const json::Value* values = e.find("values");
                auto label_of = [&](std::string_view key) -> std::optional<int64_t> {
                    if (values == nullptr || !values->is_object()) return std::nullopt;
                    const json::Value* v = values->find(key);
                    if (v == nullptr) return std::nullopt;
                    return json_rounded_integer(*v);
                };
                // Repeats whichever of the two labels below the request's label mode selected.
                a.label = label_of(label_key);
                a.maneuver_type = type;
                a.updist_label = label_of("updistm");
                a.loss_label = label_of("lossm");
                markers.push_back(std::move(a));
            }
        }
    }
    // Stability matters for equal times: markers keep the order of the logs, and within a log leg
    // changes stay ahead of maneuvers.
    std::stable_sort(markers.begin(), markers.end(),
                     [](const auto& a, const auto& b) { return graph_marker_less_total(a.timestamp_ms, b.timestamp_ms); });
    p.session_revision = session.revisions().model_revision;
    p.selection_revision = session.revisions().selection_revision;
    p.fleet_role_revision = request.fleet_role_scope.revision;
    p.epoch_origin_ms = o.from_ts_ms;
    p.selected_time_domain = GraphTimeDomain{o.from_ts_ms, o.to_ts_ms};
    p.speed_unit = "kn";
    p.max_points = 0;
    // Setting the optional even for an empty list keeps "analysisMarkers" in the JSON, which tells
    // this mode apart from a payload where it is unset.
    p.analysis_markers = std::move(markers);
    return result;
}

}  // namespace tillerwise::core::windows
