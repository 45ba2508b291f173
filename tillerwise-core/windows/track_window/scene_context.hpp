#pragma once
// The track window scene context of the session for one request, and the pieces of it that
// other windows reuse (metric descriptors, display series, the purpose gates of the developer
// overlay, the podium evidence of a log).

#include "diagnostics/diagnostics.hpp"
#include "model/core_session.hpp"
#include "track/window/request.hpp"
#include "track/window/scene_context.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

// The board-movement gate: `boardMovementsEnabled` under the purposes "settled" and
// "interactive-time".
bool settled_feature_toggle_a(const track::window::TrackWindowRequest& request);
// The same on the developer overlay's `enabled` flag.
bool settled_feature_toggle_b(const track::window::TrackWindowRequest& request);

// The key trimmed, equal to "vmg" ignoring ASCII case.
bool is_vmg_key(std::string_view key);

track::window::TrackWindowMetricFormatting track_speed_display(const CoreSession& session, std::string_view metric_key,
                                                               std::string_view speed_unit);

// One display value per row of the log (NaN without one); VMG keys take the sign of the leg.
track::window::TrackWindowDisplaySeries build_display_value_series(
    const ResidentLeanLog& log, std::string_view key, const portable_state::ValueDefinition& definition,
    std::string_view speed_unit, std::string_view bearing_reference, SessionDiagnostics& diagnostics,
    const ResidentMetricColumn* leg_kind, const ResidentMetricColumn* upwind_leg);

// What the log's selection covers and its measures over it.
track::window::TrackLegPodiumScope track_leg_podium(const ResidentLeanLog& log,
                                                   const track::window::TrackWindowRequest& request,
                                                   std::span<const uint32_t> row_ranges,
                                                   std::span<const track::window::TrackPhaseSpan> phase_spans,
                                                   std::span<const float> vmg_values);

// Everything the track map needs of the session for one request beyond the geometry; it
// hydrates the columns it reads and otherwise only reads the session.
Result<track::window::TrackWindowSceneContext, SessionDiagnostics> build_track_window_scene_context(
    CoreSession& session, const track::window::TrackWindowRequest& request);

// Metres per degree of latitude and longitude at a latitude; none when unusable.
std::optional<std::pair<double, double>> local_metric_scales(double latitude_deg);

}  // namespace tillerwise::core::windows
