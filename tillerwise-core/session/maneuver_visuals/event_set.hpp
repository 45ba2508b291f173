#pragma once
// The maneuvers that the maneuver graph and track windows draw for one request: every stored
// event of the active type in the open logs that passes the boat, SailGP, selection and
// selected-only filters, with its id, boat, colour slot, fleet role and flags; the active
// type's presentation and the relative time grid. The session keeps the last set in one slot,
// keyed by the request's common part and the session's revisions.

#include "json/value.hpp"
#include "maneuver/presentation.hpp"
#include "session/core_session.hpp"
#include "session/fleet_roles.hpp"
#include "session/maneuver_visuals/visual_request.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tillerwise::core::session {

struct ManeuverVisualEvent {
    std::string event_id;
    std::string direction;
    std::string log_id;
    std::vector<std::string> log_ids;
    std::string boat_identity_key;
    std::string team_name;
    json::Value fields;  // the stored event record
    double reference_ms = 0;
    uint64_t log_slot = 0;  // the log's handle
    uint64_t color_slot = 0;
    bool selected = false;
    bool alternate_color = false;
    FleetRole fleet_role = FleetRole::normal;
};

struct ManeuverVisualEventSet {
    std::string active_type;
    maneuver::ManeuverTypePresentation presentation;
    std::vector<double> grid;
    std::vector<ManeuverVisualEvent> events;
    std::string sail_gp_filter_mode;
    std::string filter_label;
    uint64_t source_event_count = 0;
};

// The set a window draws from; `set` is shared with the session's cache and never changed.
struct ManeuverVisualEventSetRead {
    std::shared_ptr<const ManeuverVisualEventSet> set;
    bool cache_hit = false;
};

// What the cached set depends on.
struct ManeuverVisualEventSetKey {
    std::string active_type;
    std::set<std::string> allowed_type_ids;
    std::set<std::string> allowed_type_prefixes;
    std::set<std::string> selected_event_ids;
    std::set<std::string> alternate_color_event_ids;
    std::string boat_filter_log_id;
    std::string selected_draw_mode;
    ManeuverSailGpFilterConfig sail_gp_filter;
    double wind_angle_deg = 0;
    bool use_sail_gp_twa_crossing = false;
    uint64_t fleet_role_revision = 0;
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t wind_revision = 0;
    uint64_t maneuver_revision = 0;
    friend bool operator==(const ManeuverVisualEventSetKey&, const ManeuverVisualEventSetKey&) = default;
};

// The cached pair that the session keeps in its analysis caches.
struct ManeuverVisualEventSetCache {
    ManeuverVisualEventSetKey key;
    std::shared_ptr<const ManeuverVisualEventSet> set;
};

ManeuverVisualEventSetKey maneuver_visual_event_set_key(const CoreSession& session,
                                                        const ManeuverVisualCommonRequest& request);

// From the cache when the key matches; else built and cached. Reads "ts" and "sailgpmode" as
// they are (the windows hydrate first). Never fails.
ManeuverVisualEventSetRead build_maneuver_visual_event_set(CoreSession& session,
                                                           const ManeuverVisualCommonRequest& request);

// Ranks hidden 0, normal 1, watch 2, focus 3: a group takes the highest role of its members.
int maneuver_fleet_role_rank(FleetRole role);
// The largest painter order of the scope over the log ids.
uint64_t largest_painter_order(const FleetRoleScope& scope, const std::vector<std::string>& log_ids);

// The fields that both visual payloads take from the session, the request's fleet role scope
// and the event set.
template <typename Payload>
void fill_maneuver_visual_payload_header(Payload& p, const CoreSession& session, const FleetRoleScope& scope,
                                         const ManeuverVisualEventSetRead& read) {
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

// Every quarter second from start to end (either order) with both ends and 0 when it lies
// between; empty when an end is not finite.
std::vector<double> maneuver_visual_time_grid(double start, double end);

}  // namespace tillerwise::core::session
