/*
 * Builds the whole race window answer from one request: it checks the request, loads the columns
 * it needs, cuts the logs into spans, and builds a race section followed by one section per leg.
 * Request errors are gathered and returned together before any column is loaded. The sections work
 * on pointers into one list of log entries, which must stay unchanged once they are taken. Fleet
 * roles are applied near the end, so hidden logs still shape the legs, the targets and the
 * progress, and the summary is written from what remains.
 */
#include "windows/race_window/race_payload.hpp"

#include "json/record.hpp"
#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "text/unicode.hpp"
#include "windows/race_window/race_inputs.hpp"
#include "windows/race_window/race_progress.hpp"
#include "windows/race_window/race_sections.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

// The decoding error is reduced to its text, so callers of these two functions need not know the
// error type of the JSON layer.
Result<RaceWindowRequest, std::string> deserialize_race_window_request_value(json::Value value) {
    auto decoded = json::decode_value<RaceWindowRequest>(std::move(value));
    if (!decoded) return err(decoded.error().text());
    return std::move(*decoded);
}

Result<RaceWindowLogRequest, std::string> deserialize_race_window_log_request_value(json::Value value) {
    auto decoded = json::decode_value<RaceWindowLogRequest>(std::move(value));
    if (!decoded) return err(decoded.error().text());
    return std::move(*decoded);
}

json::Value race_window_payload_value(const RaceWindowPayload& payload) { return json::encode_value(payload); }

namespace {

// The boat's place in a leg section: nearest to the mark first on an offset or reach first leg
// with a target, most to windward first on any other first leg, else the earliest start.
std::optional<double> leg_order_key(const RaceLogInput& input, const RaceLegSpan& span, int32_t leg,
                                    std::string_view leg_name, const std::optional<RaceMarkPoint>& target) {
    if (leg == 1 && is_offset_or_reach(leg_name) && target) {
        return distance_to_point_at_span_start(*input.log, span, *target);
    }
    if (leg == 1) {
        const ResidentMetricColumn* updist = input.log->metric_by_key("updistabs");
        const std::optional<double> u = updist != nullptr ? updist->has_finite_value_at(span.start_row) : std::nullopt;
        // A boat without a windward distance gets no key, and sort_leg_boats places it after the
        // boats that have one.
        if (!u) return std::nullopt;
        const ResidentMetricColumn* upwind = input.log->metric_by_key("upwindleg");
        const std::optional<double> s = upwind != nullptr ? upwind->has_finite_value_at(span.start_row) : std::nullopt;
        // The sort is ascending, so the sign is turned round to put the largest distance first:
        // 120 and 80 become -120 and -80. When upwindleg is below 0 the distance is negated first,
        // so the keys are 120 and 80 and the boat at 80 leads. A missing upwindleg counts as
        // positive.
        return -(*u * (s && *s < 0 ? -1.0 : 1.0));  // descending
    }
    return span.start_ts;
}

// Reorders the boats in place. Each must have a span for this leg, since at() throws otherwise.
// The keys are worked out once before sorting, so the comparisons do not read the columns again.
void sort_leg_boats(std::vector<const RaceLogInput*>& boats, int32_t leg, std::string_view leg_name,
                    const std::optional<RaceMarkPoint>& target) {
    std::vector<std::pair<const RaceLogInput*, std::optional<double>>> keyed;
    keyed.reserve(boats.size());
    for (const RaceLogInput* boat : boats) {
        keyed.emplace_back(boat, leg_order_key(*boat, boat->leg_spans.at(leg), leg, leg_name, target));
    }
    // Keys of -80, none and -120 come out as -120, -80, none. Two boats without a key compare as
    // equal, and the stable sort leaves equal boats in the order of the log list.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second && b.second) return *a.second < *b.second;
        return a.second.has_value() && !b.second.has_value();
    });
    for (std::size_t i = 0; i < boats.size(); ++i) boats[i] = keyed[i].first;
}

// Collects every problem it finds and does not stop at the first, so the caller can show them
// together. An empty result means the request passed these checks; log ids and metric keys are
// checked later by the caller.
SessionDiagnostics validate_race_request(const RaceWindowRequest& request) {
    SessionDiagnostics out;
    if (request.contract_name != kRaceWindowRequestContract) {
        out.push_back(SessionDiagnostic::error_owned(
            "race_window_contract_name",
            "Expected " + std::string(kRaceWindowRequestContract) + ", got " + request.contract_name));
    }
    if (request.contract_version != kRaceWindowRequestVersion) {
        out.push_back(SessionDiagnostic::error_owned(
            "race_window_contract_version", "Expected Race window version " + std::to_string(kRaceWindowRequestVersion) +
                                                ", got " + std::to_string(request.contract_version)));
    }
    if (auto scope = request.fleet_role_scope.validate(); !scope) {
        out.push_back(SessionDiagnostic::error_owned("race_window_fleet_role_scope", std::move(scope).error()));
    }
    // Leaving the wind out is allowed; only a value that is given must be finite.
    if (request.wind_degrees && !std::isfinite(*request.wind_degrees)) {
        out.push_back(SessionDiagnostic::error("race_window_wind_degrees", "Race wind degrees must be finite when provided"));
    }
    // The unit is parsed again and read without a check when the section settings are filled, so
    // this refusal must stay ahead of that.
    if (!parse_speed_unit_alias(request.speed_unit)) {
        out.push_back(SessionDiagnostic::error("race_window_speed_unit", "Speed unit must be kn, kmh, or ms"));
    }
    // Spaces around the word are accepted but capitals are not: " true " passes and "True" is
    // refused. The settings later store the word trimmed in the same way.
    const std::string_view bearing = text::trim_unicode_whitespace(request.bearing_reference);
    if (bearing != "true" && bearing != "magnetic") {
        out.push_back(SessionDiagnostic::error("race_window_bearing_reference",
                                               "Race bearing reference must be true or magnetic"));
    }
    return out;
}

// Only 1 takes the singular, so 0 gives "0 boats".
std::string race_counted(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

Result<RaceWindowPayload, SessionDiagnostics> prepare_race_window_payload(CoreSession& session,
                                                                          const RaceWindowRequest& request) {
    // 1-3. Checks, the log list and the metric keys.
    SessionDiagnostics refused = validate_race_request(request);
    std::vector<RaceWindowLogRequest> requested = request.logs;
    // An empty list stands for the logs in the session's own handle order, each with the default
    // leg keys.
    if (requested.empty()) {
        for (std::string& id : session.log_ids_for_handles(session.handle_order())) {
            requested.push_back({std::move(id), race_window::default_leg_key(), race_window::default_leg_kind_key()});
        }
    }
    // Ids that name no open log add their errors to refused, next to those of the request checks.
    const std::vector<RaceWindowLogRequest> log_requests =
        normalize_race_log_requests(session, std::move(requested), refused);
    const std::vector<std::string> keys = unique_normalized_keys(request.metric_keys, &normalize_metric_key);
    if (keys.empty()) {
        refused.push_back(
            SessionDiagnostic::error("race_window_metric_keys", "Race window requires at least one metric key"));
    }
    // The single way out for a bad request. Past this point each kept id has a handle, there is at
    // least one metric key and the speed unit parses; the code below relies on all three.
    if (!refused.empty()) return Err{std::move(refused)};

    // 4. The columns the window reads; with them the Vakaros finish flags of the race progress and,
    // for a race filter, the SailGP race numbers, which would otherwise read as empty while deferred.
    const std::string race_filter = normalize_race_filter(request.race_filter);
    std::vector<std::string> hydrate = {"maneuver", "updistabs", "upwindleg", "ts", "seq", "x", "y"};
    hydrate.insert(hydrate.end(), keys.begin(), keys.end());
    for (const RaceWindowLogRequest& r : log_requests) {
        hydrate.push_back(r.leg_key);
        hydrate.push_back(r.leg_kind_key);
    }
    hydrate.emplace_back("vakaros_race_completed");
    if (race_filter != "all") {
        for (const char* key : {"sailgp_race", "race", "trk_race_num_unk", "trk_race_num"}) hydrate.emplace_back(key);
    }
    // This has to come before the entries are built, because the spans are cut from these columns.
    // A failure ends the whole request with one error and no partial payload.
    if (auto hydrated = session.ensure_metric_keys_hydrated(hydrate); !hydrated) {
        SessionDiagnostics out;
        out.push_back(SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error()));
        return Err{std::move(out)};
    }

    // 5. Race log entries.
    std::vector<RaceLogInput> entries;
    entries.reserve(log_requests.size());
    for (std::size_t position = 0; position < log_requests.size(); ++position) {
        const RaceWindowLogRequest& r = log_requests[position];
        const uint64_t handle = *session.handle_for_log_id(r.log_id);  // checked in step 2
        const ResidentLeanLog* log = session.log(handle);
        // A log without rows or a time column is skipped without an error. position keeps the
        // index in the request list, so if the second of three logs is skipped, the entries have
        // positions 0 and 2.
        if (log == nullptr || log->length == 0 || log->metric_by_key("ts") == nullptr) continue;
        RaceLogInput entry;
        entry.leg_key = race_leg_key(r.leg_key);
        entry.leg_kind_key = race_leg_kind_key(r.leg_kind_key);
        entry.log = log;
        entry.position = position;
        entry.resident_id = handle;
        // The leg spans must be ready first, since the race span takes its start, and with a
        // filter its end, from them.
        entry.leg_spans = collect_race_leg_spans(*log, entry.leg_key, entry.leg_kind_key, race_filter);
        entry.race_span = race_span_for_log(*log, entry.leg_spans, race_filter);
        entries.push_back(std::move(entry));
    }

    // 6-8. Legs, progress and next-mark targets.
    const RaceFleetLegs legs = collect_fleet_legs(entries);
    RaceWindowPayload payload;
    payload.race_progress = compute_race_progress(entries, request.progress_race_start_ts);
    const NextMarkTargets targets = collect_next_mark_targets(entries);

    // 9-11. Sections.
    RaceSectionSettings settings;
    settings.metric_keys = keys;
    settings.speed_unit = *parse_speed_unit_alias(request.speed_unit);
    settings.bearing_reference = std::string(text::trim_unicode_whitespace(request.bearing_reference));
    // A wind direction that was left out is handed to the sections as 0 degrees.
    settings.wind_degrees = request.wind_degrees.value_or(0.0);
    std::vector<RaceWindowSection> sections;
    // These pointers, like the boats of each leg below, refer to elements of entries; adding to or
    // sorting that vector from here on would leave them wrong.
    std::vector<const RaceLogInput*> all;
    bool any_race_span = false;
    for (const RaceLogInput& entry : entries) {
        all.push_back(&entry);
        any_race_span = any_race_span || entry.race_span.has_value();
    }
    // The race section comes ahead of the legs. One log with a race span is enough for it to be
    // built, and it is then given all the entries, including those without one.
    if (any_race_span) sections.push_back(build_race_section(session, all, settings, payload.diagnostics));
    // The leg numbers are in ascending order, so the sections are too, with a leg 0 ahead of leg
    // 1. Only boats with a span for the leg take part, which is what sort_leg_boats requires.
    for (const int32_t leg : legs.leg_numbers) {
        std::vector<const RaceLogInput*> boats;
        for (const RaceLogInput& entry : entries) {
            if (entry.leg_spans.contains(leg)) boats.push_back(&entry);
        }
        if (boats.empty()) continue;
        const auto named = legs.leg_kinds.find(leg);
        // A leg without a majority kind keeps an empty name: leg 3 is titled "Leg 3", or "Leg 3
        // Upwind" when the kind is known.
        const std::string name = named != legs.leg_kinds.end() ? named->second : std::string();
        std::optional<RaceMarkPoint> target;
        if (auto found = targets.find(leg); found != targets.end()) target = found->second;
        sort_leg_boats(boats, leg, name, target);
        RaceSectionHeader header{"leg:" + std::to_string(leg), "leg",
                                 "Leg " + std::to_string(leg) + (name.empty() ? "" : " " + name), leg, name};
        sections.push_back(build_leg_section(session, std::move(header), boats, leg, target, settings, payload.diagnostics));
    }

    // 12. Fleet roles: hidden logs leave the payload after their cells were computed.
    std::set<std::string> visible;
    for (const RaceLogInput& entry : entries) {
        const FleetRole role = request.fleet_role_scope.role_for(entry.log->log_id);
        if (role == FleetRole::hidden) continue;
        payload.logs.push_back(race_window_log_entry(*entry.log, entry.resident_id, role));
        visible.insert(entry.log->log_id);
    }
    // The ids of a section and the cells of its rows are filtered by the same set, so that no cell
    // is left for a log the section no longer lists.
    for (RaceWindowSection& section : sections) {
        std::erase_if(section.log_ids, [&](const std::string& id) { return !visible.contains(id); });
        for (RaceWindowRow& row : section.rows) {
            std::erase_if(row.cells, [&](const RaceWindowCell& c) { return !visible.contains(c.log_id); });
        }
    }
    // This needs the filtered ids: a leg that only hidden logs sailed has none left and its
    // section goes.
    std::erase_if(sections, [](const RaceWindowSection& s) { return s.log_ids.empty(); });

    // 13. Summary and counts.
    payload.model_revision = session.revisions().model_revision;
    payload.selection_revision = session.revisions().selection_revision;
    payload.fleet_role_revision = request.fleet_role_scope.revision;
    payload.race_filter = race_filter;
    // The start comes from the first entry, even when its role is hidden. Its recorded start time
    // is preferred, then the time at row 0. The ts column cannot be null here, because logs
    // without one never became entries.
    if (!entries.empty()) {
        const ResidentLeanLog& first = *entries.front().log;
        if (first.metadata.race_start_time) {
            payload.race_start_ts = first.metadata.race_start_time;
        } else {
            payload.race_start_ts = first.metric_by_key("ts")->has_finite_value_at(0);
        }
    }
    payload.sections = std::move(sections);
    payload.selected_metric_keys = keys;
    // Counts what is left after the roles were applied, for example "2 boats | 5 sections".
    payload.summary_text =
        race_counted(payload.logs.size(), "boat", "boats") + " | " + race_counted(payload.sections.size(), "section", "sections");
    if (payload.logs.empty()) {
        payload.empty_reason = "No open race logs.";
    } else if (payload.sections.empty()) {
        payload.empty_reason = "No race or leg data found for the open logs.";
    }
    RaceWindowDiagnostics& counts = payload.race_diagnostics;
    // These counts mix two stages. log_count and leg_count include hidden logs, while
    // section_count is taken after the filtering: with three entries and one hidden, log_count is
    // 3 though the payload lists two logs.
    counts.log_count = entries.size();
    counts.section_count = payload.sections.size();
    counts.leg_count = legs.leg_numbers.size();
    counts.has_prestart = legs.has_prestart;
    counts.next_mark_target_count = targets.size();
    // Legs without a kind are not counted, and neither are prestart legs, which give no target.
    uint64_t named_legs = 0;
    for (const auto& entry : legs.leg_kinds) {
        if (entry.second != "Prestart") ++named_legs;
    }
    // Legs 1 to 5 sailed in order have four steps between them, so 5 named legs and 4 targets give
    // 1 missing: the last leg leads into no other. The comparison keeps the unsigned subtraction
    // from wrapping when there are more targets than named legs.
    counts.missing_next_mark_target_count = named_legs > targets.size() ? named_legs - targets.size() : 0;
    return payload;
}

}  // namespace tillerwise::core::windows
