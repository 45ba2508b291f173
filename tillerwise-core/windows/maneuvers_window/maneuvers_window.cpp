// The maneuvers window payload: request checks, the survey of the stored datasets, the type
// options and active type, the gathered events of that type inside the selection, the columns,
// the sorted detail and overall rows and the counts.

#include "windows/maneuvers_window/maneuvers_window.hpp"

#include "base/saturating.hpp"
#include "json/record.hpp"
#include "model/metric_keys.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "windows/maneuvers_window/maneuver_events.hpp"

#include <cmath>
#include <map>
#include <set>
#include <utility>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace maneuvers_window {
std::string default_active_type() { return "tack"; }
// The defaults for view mode, aggregate mode, sort direction and speed unit are the same values
// the payload builder falls back to when it does not recognise what was sent.
std::string default_view_mode() { return "detail"; }
std::string default_aggregate_mode() { return "median"; }
std::string default_sort_key() { return "time"; }
std::string default_sort_direction() { return "asc"; }
std::string default_speed_unit() { return "kn"; }
std::string default_selected_draw_mode() { return "emphasize"; }
}  // namespace maneuvers_window

namespace {

// Only the case changes. Blanks around a key are kept, unlike with trimmed_lower_ascii.
std::string maneuver_list_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = text::to_lower_ascii(c);
    return out;
}

// Entries that are blank after trimming are dropped. This matters for the type prefixes, where an
// empty one would admit every type id.
std::set<std::string, std::less<>> maneuver_lookup_set(const std::vector<std::string>& entries) {
    std::set<std::string, std::less<>> out;
    for (const std::string& e : entries) {
        std::string key = text::trimmed_lower_ascii(e);
        if (!key.empty()) out.insert(std::move(key));
    }
    return out;
}

// What the open logs' datasets hold: type ids (lower-cased) with their event counts and the
// first presentation that reads for each.
struct DatasetSurvey {
    // Holds ids from both "eventsByType" and "typeSpecs". An id known only from a stored
    // presentation has no entry in `counts`, which the type options show as 0.
    std::set<std::string> found;
    std::map<std::string, uint64_t, std::less<>> counts;
    std::map<std::string, maneuver::ManeuverTypePresentation, std::less<>> presentations;
};

DatasetSurvey survey_datasets(const CoreSession& session) {
    DatasetSurvey s;
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr || !log->maneuver_data || !log->maneuver_data->is_object()) continue;
        if (const json::Value* by_type = log->maneuver_data->find("eventsByType"); by_type != nullptr) {
            for (const json::Member& m : by_type->members()) {
                std::string id = maneuver_list_lower_ascii(m.first);
                uint64_t& count = s.counts[id];
                // Ids that differ only in case share one count across all logs: "Tack" with 3
                // events and "tack" with 2 give 5. An entry that is not an array adds nothing, but
                // its id is still recorded as found.
                count = saturating_add<uint64_t>(count, m.second.is_array() ? m.second.as_array().size() : 0);
                s.found.insert(std::move(id));
            }
        }
        if (const json::Value* specs = log->maneuver_data->find("typeSpecs"); specs != nullptr) {
            for (const json::Member& m : specs->members()) {
                std::string id = maneuver_list_lower_ascii(m.first);
                s.found.insert(id);
                // The first log in session order with a readable presentation wins. A failed
                // decode stores nothing, so a later log can still supply one.
                if (s.presentations.count(id) != 0) continue;
                if (auto decoded = maneuver::deserialize_maneuver_type_presentation_value(m.second)) {
                    s.presentations.emplace(std::move(id), std::move(*decoded));
                }
            }
        }
    }
    return s;
}

// Both lists are filled through maneuver_lookup_set and so are trimmed and lower-cased. The
// comparison itself is exact, so an id with upper-case letters does not match.
struct AllowedTypes {
    std::set<std::string, std::less<>> ids;
    std::vector<std::string> prefixes;
    bool admits(std::string_view id) const {
        if (ids.count(id) != 0) return true;
        for (const std::string& p : prefixes) {
            // substr stops at the end of the id, so an id shorter than the prefix compares as
            // different.
            if (id.substr(0, p.size()) == p) return true;
        }
        return false;
    }
};

// The contract's types come first in its own order, followed by types found only in the datasets,
// sorted by id. A declared type is offered even when it has no events, provided the request admits
// it.
std::vector<ManeuverTypeOption> maneuver_type_options(const DatasetSurvey& survey, const AllowedTypes& allowed) {
    std::vector<std::string> candidates;
    std::set<std::string, std::less<>> declared;
    for (const maneuver::ManeuverTypePresentation& t : maneuver::maneuvers_presentation_contract().types) {
        candidates.push_back(t.type);
        declared.insert(t.type);
    }
    for (const std::string& id : survey.found) {
        // Skips ids the contract already listed, so that a type appears once in the options.
        if (declared.count(id) == 0) candidates.push_back(id);
    }
    std::vector<ManeuverTypeOption> out;
    for (const std::string& id : candidates) {
        if (!allowed.admits(id)) continue;
        const auto kept = survey.presentations.find(id);
        // A presentation stored in a log takes precedence over the one looked up by id.
        const maneuver::ManeuverTypePresentation p =
            kept != survey.presentations.end() ? kept->second : maneuver::maneuver_type_presentation(id);
        const auto count = survey.counts.find(id);
        out.push_back({id, p.family, p.label, p.shortLabel, p.crossLabel,
                       count != survey.counts.end() ? count->second : 0});
    }
    return out;
}

// Tries the requested type, then the contract's default, then the first option. An empty option
// list can still yield a type, so the payload has an active type even when nothing is open.
std::string resolve_maneuvers_active_type(std::string_view requested, const AllowedTypes& allowed,
                                          const std::vector<ManeuverTypeOption>& options) {
    auto offered = [&](std::string_view id) {
        for (const ManeuverTypeOption& o : options) {
            if (o.type == id) return true;
        }
        return false;
    };
    const std::string r = text::trimmed_lower_ascii(requested);
    if (allowed.admits(r) && offered(r)) return r;
    const std::string& fallback = maneuver::maneuvers_presentation_contract().defaults.activeType;
    // The default must be named in the allowed ids; a matching prefix is not enough. With options
    // present it must also be one of them.
    if (allowed.ids.count(fallback) != 0 && (options.empty() || offered(fallback))) return fallback;
    return options.empty() ? std::string("tack") : options.front().type;
}

}  // namespace

// A decoding failure comes back as plain text. The contract, role scope and allowed types are
// checked separately by validate_maneuvers_window_request.
Result<ManeuversWindowRequest, std::string> deserialize_maneuvers_window_request_value(json::Value value) {
    auto decoded = json::decode_value<ManeuversWindowRequest>(std::move(value));
    if (!decoded) return err(decoded.error().text());
    return std::move(*decoded);
}

// Collects each problem instead of stopping at the first. The payload builder takes an empty list
// as acceptance.
SessionDiagnostics validate_maneuvers_window_request(const ManeuversWindowRequest& request) {
    SessionDiagnostics d;
    check_request_contract(d, "maneuvers_window_request_contract_name", "maneuvers_window_request_contract_version",
                           kManeuversWindowRequestContract, "Maneuvers request", request.contract_name,
                           request.contract_version);
    if (auto scope = request.fleet_role_scope.validate(); !scope) {
        d.push_back(SessionDiagnostic::error_owned("maneuvers_window_fleet_role_scope", std::move(scope).error()));
    }
    // Prefixes alone do not satisfy this check; at least one allowed type id has to be sent.
    if (request.allowed_type_ids.empty()) {
        d.push_back(SessionDiagnostic::error("maneuvers_window_allowed_types",
                                             "Maneuvers request requires an explicit non-empty allowedTypeIds"));
    }
    return d;
}

std::vector<std::string> maneuver_detail_column_keys(const maneuver::ManeuverTypePresentation& presentation,
                                                     const std::vector<GatheredManeuverEvent>& events) {
    // Hidden keys are lower-cased here and each candidate key is lower-cased before the lookup, so
    // they match in any case.
    const std::set<std::string, std::less<>> hidden = [] {
        std::set<std::string, std::less<>> out;
        for (const std::string& k : maneuver::maneuvers_presentation_contract().hiddenEventValueKeys) {
            out.insert(maneuver_list_lower_ascii(k));
        }
        return out;
    }();
    // The list column "invertTimeSec" is kept only when at least one gathered event has a finite
    // number for it, which spares the window an empty column.
    bool invert_time = false;
    for (const GatheredManeuverEvent& g : events) {
        invert_time = invert_time || maneuver_event_numeric_value(*g.event, "invertTimeSec").has_value();
    }
    std::vector<std::string> keys;
    std::set<std::string, std::less<>> kept;
    for (const std::string& key : presentation.listColumnOrder) {
        // Time and boat are put in front by the payload builder, so taking them from the list
        // order as well would show them twice.
        if (key == "time" || key == "boat" || (key == "invertTimeSec" && !invert_time)) continue;
        if (hidden.count(maneuver_list_lower_ascii(key)) != 0) continue;
        keys.push_back(key);
        kept.insert(key);
    }
    // Keys found in the events but absent from the list order follow the listed ones. The set
    // removes repeats and sorts them, so the column order does not depend on the order of the
    // events.
    std::set<std::string> extra;
    for (const GatheredManeuverEvent& g : events) {
        const json::Value* values = g.event->find("values");
        if (values == nullptr || !values->is_object()) continue;
        for (const json::Member& m : values->members()) {
            if (kept.count(m.first) == 0 && hidden.count(maneuver_list_lower_ascii(m.first)) == 0) extra.insert(m.first);
        }
    }
    keys.insert(keys.end(), extra.begin(), extra.end());
    return keys;
}

ManeuversWindowDetailRow build_maneuvers_detail_row(const GatheredManeuverEvent& gathered,
                                                    const maneuver::ManeuverTypePresentation& presentation,
                                                    const std::vector<ManeuversWindowColumn>& columns,
                                                    std::string_view speed_unit) {
    // The gathered event only points at its log and JSON value, so both must still be alive and
    // unchanged when the row is built.
    const ResidentLeanLog& log = *gathered.log;
    const json::Value& event = *gathered.event;
    ManeuversWindowDetailRow row;
    row.event_id = gathered.event_id;
    row.maneuver_type = presentation.type;
    row.family = presentation.family;
    row.log_id = log.log_id;
    row.log_handle = log.log_handle;
    row.log_name = display_name_or_unnamed(log.metadata.log_name);
    row.boat_identity_key = maneuver_boat_identity_key(log);
    row.team_name = display_name_or_unnamed(log.metadata.team_name);
    row.boat_number = log.metadata.boat_number;
    row.time_zone = log.metadata.time_zone;
    row.event_ts = gathered.event_ts;
    // Filled only from a stored index. A row that was worked out from the event's time for the
    // selection test is not reported here.
    if (const json::Value* index = event.find("sourceIndex");
        index != nullptr && index->kind() == json::Value::Kind::unsigned_integer) {
        row.source_index = index->as_unsigned();
    }
    row.selected = gathered.selected;
    row.alternate_color = gathered.alternate_color;
    row.fleet_role = gathered.fleet_role;
    row.cells.reserve(columns.size());
    // One cell per given column, in the same order. The payload builder passes only the data
    // columns, as time and boat are read from the row itself.
    for (const ManeuversWindowColumn& column : columns) {
        row.cells.push_back(build_maneuvers_detail_cell(event, column, speed_unit));
    }
    return row;
}

Result<ManeuversWindowPayload, SessionDiagnostics> prepare_maneuvers_window_payload(
    const CoreSession& session, const ManeuversWindowRequest& request) {
    // A rejected request returns here, before any session data is read.
    if (SessionDiagnostics d = validate_maneuvers_window_request(request); !d.empty()) return Err{std::move(d)};
    const maneuver::ManeuversPresentationContract& contract = maneuver::maneuvers_presentation_contract();

    AllowedTypes allowed;
    allowed.ids = maneuver_lookup_set(request.allowed_type_ids);
    for (const std::string& p : maneuver_lookup_set(request.allowed_type_prefixes)) allowed.prefixes.push_back(p);
    // These sets hold views into the request's strings, which stay alive for the whole call.
    const std::set<std::string_view> checked(request.selected_event_ids.begin(), request.selected_event_ids.end());
    const std::set<std::string_view> alternate(request.alternate_color_event_ids.begin(),
                                               request.alternate_color_event_ids.end());

    ManeuversWindowPayload p;
    const portable_state::RevisionSnapshot& revisions = session.revisions();
    p.model_revision = revisions.model_revision;
    p.selection_revision = revisions.selection_revision;
    p.wind_revision = revisions.derived_revision;
    p.maneuver_revision = revisions.maneuver_revision;
    p.fleet_role_revision = request.fleet_role_scope.revision;
    const std::string view = text::trimmed_lower_ascii(request.view_mode);
    // Anything but "overall" becomes "detail"; the aggregate mode and sort direction below settle
    // on "median" and "asc" in the same way.
    p.view_mode = view == "overall" ? "overall" : "detail";
    const bool average = text::trimmed_lower_ascii(request.aggregate_mode) == "average";
    p.aggregate_mode = average ? "average" : "median";
    p.sort_key = std::string(text::trim_unicode_whitespace(request.sort_key));
    const bool descending = text::trimmed_lower_ascii(request.sort_direction) == "desc";
    p.sort_direction = descending ? "desc" : "asc";
    p.speed_unit = normalize_maneuvers_speed_unit(request.speed_unit);

    const DatasetSurvey survey = survey_datasets(session);
    p.type_options = maneuver_type_options(survey, allowed);
    // The options have to be complete first, since the active type is chosen from them.
    // Presentation, events and columns below all follow from this one id.
    p.active_type = resolve_maneuvers_active_type(request.active_type, allowed, p.type_options);
    if (auto stored = active_type_presentation_from_logs(session, p.active_type)) {
        p.active_type_presentation = std::move(*stored);
    } else {
        p.active_type_presentation = maneuver::maneuver_type_presentation(p.active_type);
    }

    std::vector<GatheredManeuverEvent> gathered;
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr) continue;
        const std::span<const json::Value> events = maneuver_events_of_type(*log, p.active_type);
        // Counts all stored events of the active type, before the selection, the time check and
        // the hidden roles take any away.
        p.total_count = saturating_add<uint64_t>(p.total_count, events.size());
        if (events.empty()) continue;
        const std::vector<RowRange> ranges = session.selected_row_ranges(handle, log->length);
        const FleetRole role = request.fleet_role_scope.role_for(log->log_id);
        for (const json::Value& event : events) {
            if (!maneuver_event_in_selection(*log, event, ranges)) continue;
            const std::optional<double> t = maneuver_event_time(event);
            // An event can pass the selection test through its stored index and still lack a
            // usable time. It is left out here but remains in total_count.
            if (!t || !std::isfinite(*t)) continue;
            GatheredManeuverEvent g;
            g.event_id = maneuver_event_id(log->log_id, *t);
            g.event = &event;
            g.log = log;
            g.event_ts = *t;
            // The id is rebuilt from log id and rounded time, so a checked id matches only when it
            // has exactly that form.
            g.selected = checked.count(g.event_id) != 0;
            g.alternate_color = alternate.count(g.event_id) != 0;
            g.fleet_role = role;
            gathered.push_back(std::move(g));
        }
    }

    std::vector<ManeuversWindowColumn> data_columns;
    // Runs after the gathering because the events decide on the extra columns and on
    // "invertTimeSec".
    for (const std::string& key : maneuver_detail_column_keys(p.active_type_presentation, gathered)) {
        const maneuver::ManeuverColumnPresentation c = maneuver::maneuver_column_presentation(key);
        data_columns.push_back({c.key, c.label, c.kind, c.metricKey, c.units, c.alignment, c.sortable});
    }
    // Cells are built for data_columns alone, so with these two in front, cell 0 of a row belongs
    // to column 2. The overall columns are shifted in the same way by count and boat.
    for (const char* lead : {"time", "boat"}) {
        const maneuver::ManeuverColumnPresentation c = maneuver::maneuver_column_presentation(lead);
        p.detail_columns.push_back({c.key, c.label, c.kind, c.metricKey, c.units, c.alignment, c.sortable});
    }
    for (const char* lead : {"count", "boat"}) {
        const maneuver::ManeuverColumnPresentation c = maneuver::maneuver_column_presentation(lead);
        p.overall_columns.push_back({c.key, c.label, c.kind, c.metricKey, c.units, c.alignment, c.sortable});
    }
    p.detail_columns.insert(p.detail_columns.end(), data_columns.begin(), data_columns.end());
    p.overall_columns.insert(p.overall_columns.end(), data_columns.begin(), data_columns.end());

    p.detail_rows.reserve(gathered.size());
    for (const GatheredManeuverEvent& g : gathered) {
        p.detail_rows.push_back(build_maneuvers_detail_row(g, p.active_type_presentation, data_columns, p.speed_unit));
    }
    // Sorting comes before the grouping below, which keeps pointers to the rows; moving rows
    // afterwards would leave those pointers on the wrong ones.
    sort_maneuvers_detail_rows(p.detail_rows, request.sort_key, descending);

    // Both the keys and the pointers refer into p.detail_rows, so the groups may be used only
    // until rows are erased from it further down.
    std::map<std::string_view, std::vector<const ManeuversWindowDetailRow*>> groups;
    for (const ManeuversWindowDetailRow& row : p.detail_rows) {
        // Only checked rows enter the aggregates. A log without one gets no overall row.
        if (row.selected) groups[row.log_id].push_back(&row);
    }
    for (const auto& [log_id, rows] : groups) {
        // A group is created together with its first row, so front() exists. The boat fields and
        // the role come from the log, so each row of the group carries the same ones.
        const ManeuversWindowDetailRow& first = *rows.front();
        ManeuversWindowOverallRow o;
        o.boat_identity_key = first.boat_identity_key;
        o.log_id = first.log_id;
        o.team_name = first.team_name;
        o.boat_number = first.boat_number;
        o.fleet_role = first.fleet_role;
        o.count = rows.size();
        for (const ManeuversWindowColumn& column : data_columns) {
            o.cells.push_back(build_maneuvers_overall_cell(rows, column, average, p.speed_unit));
        }
        p.overall_rows.push_back(std::move(o));
    }
    // The rows arrive in log id order from the map, and the stable sort keeps that order for rows
    // that tie on the sort key and the team name.
    sort_maneuvers_overall_rows(p.overall_rows, request.sort_key, descending);

    // Hidden rows go only now, because erasing shifts the rows that the groups point to. The
    // counts below are taken afterwards and so leave hidden boats out.
    std::erase_if(p.detail_rows, [](const ManeuversWindowDetailRow& r) { return r.fleet_role == FleetRole::hidden; });
    std::erase_if(p.overall_rows, [](const ManeuversWindowOverallRow& r) { return r.fleet_role == FleetRole::hidden; });
    std::set<std::string_view> boats;
    for (const ManeuversWindowDetailRow& row : p.detail_rows) {
        p.selected_count += row.selected ? 1 : 0;
        p.alternate_color_count += row.alternate_color ? 1 : 0;
        // Counts boats, not logs: two logs with the same identity key add one. The views are taken
        // after the erase, so they stay valid.
        boats.insert(row.boat_identity_key);
    }
    p.visible_count = p.detail_rows.size();
    p.boat_count = boats.size();
    p.filter_context_label = session.selection().evaluated ? "Current selection" : "";
    // No visible rows gives the first message. Visible rows with none checked give the second, and
    // one checked visible row is enough to leave the reason empty.
    p.empty_reason = p.detail_rows.empty()    ? contract.copy.noManeuvers
                     : p.selected_count == 0 ? contract.copy.noCheckedManeuvers
                                              : std::string();
    return p;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of maneuvers_window.hpp.
namespace tillerwise::core::json {
// The request gets only reading codecs, while the rows and the payload below get only writing
// ones, in line with the direction each travels.
TW_JSON_CODECS(windows::ManeuversWindowRequest, read_text, read_value);
TW_JSON_CODECS(windows::ManeuversWindowDetailRow, write_text);
TW_JSON_CODECS(windows::ManeuversWindowOverallRow, write_text);
TW_JSON_CODECS(windows::ManeuversWindowPayload, write_text, to_value);
}  // namespace tillerwise::core::json
