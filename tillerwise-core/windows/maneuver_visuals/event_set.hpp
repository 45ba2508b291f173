#pragma once
// The maneuvers that the maneuver graph and track windows draw for one request: every stored
// event of the active type in the open logs that passes the boat, SailGP, selection and
// selected-only filters, with its id, boat, colour slot, fleet role and flags; the active
// type's presentation and the relative time grid. The session keeps the last set in one slot,
// keyed by the request's common part and the session's revisions.

#include "diagnostics/diagnostics.hpp"
#include "json/value.hpp"
#include "maneuver/presentation.hpp"
#include "model/core_session.hpp"
#include "model/fleet_roles.hpp"
#include "windows/maneuver_visuals/resampling.hpp"
#include "windows/maneuver_visuals/visual_request.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tillerwise::core::windows {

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
    model::FleetRole fleet_role = model::FleetRole::normal;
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

ManeuverVisualEventSetKey maneuver_visual_event_set_key(const model::CoreSession& session,
                                                        const ManeuverVisualCommonRequest& request);

// From the cache when the key matches; else built and cached. Reads "ts" and "sailgpmode" as
// they are (the windows hydrate first). Never fails.
ManeuverVisualEventSetRead build_maneuver_visual_event_set(model::CoreSession& session,
                                                           const ManeuverVisualCommonRequest& request);

// Ranks hidden 0, normal 1, watch 2, focus 3: a group takes the highest role of its members.
int maneuver_fleet_role_rank(model::FleetRole role);
// The largest painter order of the scope over the log ids.
uint64_t largest_painter_order(const model::FleetRoleScope& scope, const std::vector<std::string>& log_ids);

// What both visual payloads hold besides their contract name and version, their own fields and
// their series.
struct ManeuverVisualPayloadHeader {
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t wind_revision = 0;
    uint64_t maneuver_revision = 0;
    uint64_t fleet_role_revision = 0;
    ManeuverVisualState state;
    std::string active_type;
    maneuver::ManeuverTypePresentation active_type_presentation;
    std::string sail_gp_filter_mode;
    std::string filter_label;
    double relative_start_seconds = 0;
    double relative_end_seconds = 0;
    double focus_start_seconds = 0;
    double focus_end_seconds = 0;
    double grid_step_seconds = kManeuverGridStepSeconds;
    uint64_t selected_count = 0;
    uint64_t maneuver_count = 0;
    uint64_t boat_count = 0;
    uint64_t packed_point_stride_bytes = 0;
    uint64_t packed_byte_length = 0;
    ManeuverVisualDiagnostics diagnostics;
    diagnostics::SessionDiagnostics messages;
};

// The header fields that come from the session, the request's fleet role scope and the event set.
void fill_maneuver_visual_payload_header(ManeuverVisualPayloadHeader& p, const model::CoreSession& session,
                                         const model::FleetRoleScope& scope, const ManeuverVisualEventSetRead& read);

// The fields of a maneuver's own path or curve: kind "thin", the event's id, log, boat and flags.
template <typename Series>
void fill_maneuver_thin_series(Series& s, const ManeuverVisualEvent& e, const model::FleetRoleScope& scope) {
    s.series_kind = "thin";
    s.key = e.event_id;
    s.event_id = e.event_id;
    s.log_id = e.log_id;
    s.log_ids = e.log_ids;
    s.boat_identity_key = e.boat_identity_key;
    s.team_name = e.team_name;
    s.color_slot = e.color_slot;
    s.fleet_role = e.fleet_role;
    s.fleet_role_order = scope.painter_order_for(e.log_id);
    s.is_selected = e.selected;
    s.alternate_color = e.alternate_color;
}

// Every quarter second from start to end (either order) with both ends and 0 when it lies
// between; empty when an end is not finite.
std::vector<double> maneuver_visual_time_grid(double start, double end);

}  // namespace tillerwise::core::windows
