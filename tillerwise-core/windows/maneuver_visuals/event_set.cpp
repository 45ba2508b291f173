/*
 * Gathers the maneuver events of one type from the session's logs into a set that visual payloads
 * share, and keeps the latest set in the session's analysis caches. A request is first reduced to
 * a key; if the cached key is equal, the cached set is returned as it is. Otherwise the logs are
 * walked in handle order, and their events pass the boat filter, the SailGP filter, the row
 * selection and the draw mode in turn. The payload header is then filled from the resulting read
 * and the session's current revisions.
 */
#include "windows/maneuver_visuals/event_set.hpp"

#include "base/saturating.hpp"
#include "model/metric_keys.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "windows/maneuver_visuals/resampling.hpp"
#include "windows/maneuvers_window/maneuver_events.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::windows {

using namespace model;

namespace {

// Requests that list the same ids in another order, or with repeats, get the same key this way.
std::set<std::string> maneuver_key_text_set(const std::vector<std::string>& values) {
    return std::set<std::string>(values.begin(), values.end());
}

// The first of "eventTs" and "htwTs" that is a finite number.
std::optional<double> maneuver_reference_time(const json::Value& event) {
    // The first key that holds a number decides. If that number is not finite the result is empty,
    // and the other key is not tried.
    for (std::string_view key : {"eventTs", "htwTs"}) {
        const json::Value* v = event.find(key);
        if (v != nullptr && v->is_number()) {
            const double t = v->to_double();
            return std::isfinite(t) ? std::optional<double>(t) : std::nullopt;
        }
    }
    return std::nullopt;
}

// Ties away from zero.
double snap_maneuver_grid_time(double v) {
    // Without this, a tiny negative value such as -1e-11 would round to -0.0.
    if (std::fabs(v) < 1e-10) return 0.0;
    return std::round(v * 1e9) / 1e9;
}

}  // namespace

// Returns sorted times holding the multiples of the grid step inside the window plus both ends,
// which may come in either order. With a quarter-second step, -1.1 to 0.6 gives k from -4 to 2, so
// -1.0 to 0.5, and with the two ends nine points. A non-finite end gives an empty grid.
std::vector<double> maneuver_visual_time_grid(double start, double end) {
    std::vector<double> grid;
    if (!std::isfinite(start) || !std::isfinite(end)) return grid;
    const double lo = std::min(start, end);
    const double hi = std::max(start, end);
    const double first = std::ceil((lo - 1e-9) * 4);
    const double last = std::floor((hi + 1e-9) * 4);
    // A stored window longer than an hour is no maneuver window: no grid rather than a huge one.
    if (last - first > 4.0 * kManeuverMaximumWindowSeconds) return grid;
    for (double k = first; k <= last; k += 1) grid.push_back(k * kManeuverGridStepSeconds);
    grid.push_back(lo);
    grid.push_back(hi);
    if (lo <= 0 && 0 <= hi) grid.push_back(0.0);
    // The loop below compares a value with the last one kept, so near-duplicates must be
    // neighbours.
    std::sort(grid.begin(), grid.end());
    std::vector<double> out;
    out.reserve(grid.size());
    for (double v : grid) {
        const double s = snap_maneuver_grid_time(v);
        if (out.empty() || std::fabs(s - out.back()) > 1e-8) out.push_back(s);
    }
    return out;
}

int maneuver_fleet_role_rank(FleetRole role) {
    switch (role) {
        case FleetRole::hidden: return 0;
        case FleetRole::normal: return 1;
        case FleetRole::watch: return 2;
        case FleetRole::focus: return 3;
    }
    // Reached when the value matches no enumerator; it then ranks as normal.
    return 1;
}

uint64_t largest_painter_order(const FleetRoleScope& scope, const std::vector<std::string>& log_ids) {
    uint64_t order = 0;
    for (const std::string& id : log_ids) order = std::max(order, scope.painter_order_for(id));
    return order;
}

// The read must hold a set, as it is dereferenced unchecked. The revisions come from the session
// and the scope, not from the set, so call this before the session changes and with the scope of
// the same request.
void fill_maneuver_visual_payload_header(ManeuverVisualPayloadHeader& p, const CoreSession& session,
                                         const FleetRoleScope& scope, const ManeuverVisualEventSetRead& read) {
    const ManeuverVisualEventSet& set = *read.set;
    const auto& r = session.revisions();
    p.model_revision = r.model_revision;
    p.selection_revision = r.selection_revision;
    p.wind_revision = maneuver_visual_wind_revision(session);
    p.maneuver_revision = r.maneuver_revision;
    p.fleet_role_revision = scope.revision;
    p.active_type = set.active_type;
    p.active_type_presentation = set.presentation;
    p.sail_gp_filter_mode = set.sail_gp_filter_mode;
    p.filter_label = set.filter_label;
    p.relative_start_seconds = set.presentation.defaultWindowSec.start;
    p.relative_end_seconds = set.presentation.defaultWindowSec.end;
    p.focus_start_seconds = set.presentation.defaultWindowSec.focusStart;
    p.focus_end_seconds = set.presentation.defaultWindowSec.focusEnd;
    p.selected_count = 0;
    for (const ManeuverVisualEvent& e : set.events) p.selected_count += e.selected ? 1 : 0;
    p.diagnostics.cache_hit = read.cache_hit;
    p.diagnostics.source_event_count = set.source_event_count;
}

// Whatever the build reads from the request has to be in this key, or a stale set would be served
// after that input changes. The revisions do the same for data held by the session.
ManeuverVisualEventSetKey maneuver_visual_event_set_key(const CoreSession& session,
                                                        const ManeuverVisualCommonRequest& request) {
    ManeuverVisualEventSetKey key;
    key.active_type = text::trimmed_lower_ascii(request.active_type);
    key.allowed_type_ids = maneuver_key_text_set(request.allowed_type_ids);
    key.allowed_type_prefixes = maneuver_key_text_set(request.allowed_type_prefixes);
    key.selected_event_ids = maneuver_key_text_set(request.selected_event_ids);
    key.alternate_color_event_ids = maneuver_key_text_set(request.alternate_color_event_ids);
    key.boat_filter_log_id = std::string(text::trim_unicode_whitespace(request.boat_filter_log_id));
    key.selected_draw_mode = std::string(text::trim_unicode_whitespace(request.selected_draw_mode));
    key.sail_gp_filter = request.sail_gp_filter;
    key.wind_angle_deg = request.wind_angle_deg;
    key.use_sail_gp_twa_crossing = request.use_sail_gp_twa_crossing;
    key.fleet_role_revision = request.fleet_role_scope.revision;
    const auto& r = session.revisions();
    key.model_revision = r.model_revision;
    key.selection_revision = r.selection_revision;
    key.wind_revision = maneuver_visual_wind_revision(session);
    key.maneuver_revision = r.maneuver_revision;
    return key;
}

ManeuverVisualEventSetRead build_maneuver_visual_event_set(CoreSession& session,
                                                           const ManeuverVisualCommonRequest& request) {
    ManeuverVisualEventSetKey key = maneuver_visual_event_set_key(session, request);
    // The cast is unchecked, so this cache slot must hold nothing but a
    // ManeuverVisualEventSetCache. An empty slot gives a null pointer and leads to a build.
    if (auto cached =
            std::static_pointer_cast<const ManeuverVisualEventSetCache>(session.analysis_caches().maneuver_visual_event_set);
        cached && cached->key == key) {
        return {cached->set, true};
    }

    auto set = std::make_shared<ManeuverVisualEventSet>();
    set->active_type = key.active_type;
    if (auto stored = active_type_presentation_from_logs(session, set->active_type)) {
        set->presentation = std::move(*stored);
    } else {
        set->presentation = maneuver::maneuver_type_presentation(set->active_type);
    }
    set->grid =
        maneuver_visual_time_grid(set->presentation.defaultWindowSec.start, set->presentation.defaultWindowSec.end);

    const std::string& boat_filter = key.boat_filter_log_id;
    const bool every_log = boat_filter.empty() || boat_filter == "__all";
    const bool selected_only = key.selected_draw_mode == "selected_only";
    bool sail_gp_log = false;
    const std::vector<uint64_t>& order = session.handle_order();
    for (std::size_t position = 0; position < order.size(); ++position) {
        const uint64_t handle = order[position];
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr) continue;
        if (!every_log && boat_filter != log->log_id) continue;
        // Noted before the events are looked at, so a SailGP log whose events are all filtered out
        // still brings the filter label.
        sail_gp_log = sail_gp_log || is_sail_gp_maneuver_log(*log);
        const std::vector<json::Value> events = filter_maneuvers_by_sailgp_mode(
            *log, maneuver_events_of_type(*log, set->active_type), request.sail_gp_filter);
        // Counted after the SailGP filter but before the row selection and the draw mode, so it
        // can exceed the number of events in the set.
        set->source_event_count = saturating_add<uint64_t>(set->source_event_count, events.size());
        if (events.empty()) continue;
        const std::vector<RowRange> ranges = session.selected_row_ranges(handle, log->length);
        const auto boat = log->metadata.boat_number;
        // Boat 1 gets slot 0, boat 20 slot 19 and boat 21 slot 0 again. The test for a positive
        // number keeps the unsigned cast from wrapping. Other logs use their place in the full
        // handle order, which the boat filter does not shift.
        const uint64_t color_slot = boat && *boat > 0 ? static_cast<uint64_t>(*boat - 1) % 20 : position % 20;
        const FleetRole role = request.fleet_role_scope.role_for(log->log_id);
        const std::string boat_key = maneuver_boat_identity_key(*log);
        const std::string team = display_name_or_unnamed(log->metadata.team_name);
        for (const json::Value& event : events) {
            if (!maneuver_event_in_selection(*log, event, ranges)) continue;
            const auto reference = maneuver_reference_time(event);
            if (!reference) continue;
            // The id depends on the log id and the reference time alone, so an event without a
            // reference cannot be selected or drawn.
            std::string id = maneuver_event_id(log->log_id, *reference);
            const bool selected = key.selected_event_ids.count(id) != 0;
            if (selected_only && !selected) continue;
            ManeuverVisualEvent e;
            // Both id lookups must come before the id is moved into the event below.
            e.alternate_color = key.alternate_color_event_ids.count(id) != 0;
            e.event_id = std::move(id);
            e.direction = maneuver_direction_text(event);
            e.log_id = log->log_id;
            e.log_ids = {log->log_id};
            e.boat_identity_key = boat_key;
            e.team_name = team;
            e.fields = event;
            e.reference_ms = *reference;
            e.log_slot = handle;
            e.color_slot = color_slot;
            e.selected = selected;
            e.fleet_role = role;
            set->events.push_back(std::move(e));
        }
    }
    set->sail_gp_filter_mode = effective_sail_gp_filter_mode(set->active_type, request.sail_gp_filter);
    if (sail_gp_log) set->filter_label = sail_gp_filter_label(set->active_type, request.sail_gp_filter);

    // `boat_filter` refers into `key`, so it must not be read once the key is moved. From here the
    // cache and the caller share one set; finish any change to it before this point.
    auto cache = std::make_shared<ManeuverVisualEventSetCache>();
    cache->key = std::move(key);
    cache->set = set;
    session.analysis_caches_mut().maneuver_visual_event_set = std::move(cache);
    return {std::move(set), false};
}

}  // namespace tillerwise::core::windows
