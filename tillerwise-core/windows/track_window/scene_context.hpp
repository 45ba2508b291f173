#pragma once
// The track window scene context: what the analysis session knows about one track window
// request beyond the prepared geometry (the logs' rows in play, display series, podium
// evidence, markers, line overlays, the map projection and the metric descriptors); its
// building from the session for one request, and the pieces of it that other windows reuse
// (metric descriptors, display series, the purpose gates of the developer overlay, the podium
// evidence of a log).

#include "diagnostics/diagnostics.hpp"
#include "model/core_session.hpp"
#include "sailing_class/sailing_class.hpp"
#include "windows/track_window/coloring_stats.hpp"
#include "windows/track_window/request.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::track::window {

// One f32 per row of a log (NaN where the row has no display value); shared and read-only.
using TrackWindowDisplaySeries = std::shared_ptr<const std::vector<float>>;

struct TrackWindowMetricFormatting {
    std::string key;
    std::string label;
    std::string abbreviation;
    std::string units;
    uint8_t digits = 0;
    bool absolute = false;
    std::string compareMode;
    std::vector<std::string> paletteColors;
    std::vector<double> paletteEdges;
    std::vector<double> paletteTicks;
};

struct TrackWindowMapProjection {
    double referenceLat = 0.0;
    double referenceLon = 0.0;
    double metersPerLat = 0.0;
    double metersPerLon = 0.0;
    double rotationDeg = 0.0;
};

struct TrackWindowWindPresentation {
    std::string reference;
    double trueAnchorDeg = 0.0;
    std::optional<double> displayAnchorDeg;
};

struct TrackWindowClassGeometry {
    std::optional<sailing_class::SailingClassPoint> gpsDevicePoint;
    std::string canonicalClassId = "unknown";
    double lengthM = 10.0;
    double beamM = 3.0;
    std::vector<sailing_class::SailingClassPolygon> hullPolygonsMeters;
    std::vector<sailing_class::SailingClassPolygon> appendagePolygonsMeters;
};

struct TrackWindowLogIdentity {
    std::string logId;
    std::string title;
    std::string teamName;
    std::string teamNameAbbreviation;
    std::optional<int32_t> boatNumber;
    std::string sailingClass;
    TrackWindowClassGeometry classGeometry;
    uint32_t colorSlot = 0;
};

struct TrackPhaseSpan {
    std::string raceId;
    std::optional<std::string> legId;
    std::string legKind;
    std::optional<double> direction;
    int32_t sourceStart = 0;
    int32_t sourceEnd = 0;
    std::optional<double> startTsMs;
    std::optional<double> endTsMs;
    std::optional<double> raceStartTimeMs;
};

struct TrackGateTransition {
    std::string eventId;
    std::optional<std::string> raceId;
    std::optional<std::string> legId;
    std::string rung;
    bool incoming = false;
    std::optional<int32_t> sourceIndex;
    std::optional<double> y;
    std::optional<double> timestampMs;
    std::optional<bool> favored;
};

struct TrackLegPhases {
    std::vector<TrackPhaseSpan> phaseSpans;
    std::vector<TrackGateTransition> gateTransitions;
};

struct TrackLegPodiumScope {
    std::string selectionKind = "partial";
    std::optional<std::string> raceId;
    std::optional<std::string> legId;
    uint64_t phaseCount = 0;
    std::optional<double> elapsedMs;
    std::optional<double> averageVmg;
    std::optional<std::string> unavailableReason;
};

struct TrackManeuverMarker {
    double timestampMs = 0.0;
    std::string maneuverType;
    std::optional<int64_t> updistLabel;
    std::optional<int64_t> lossLabel;
};

struct TrackWindowBoardMovement {
    double timestampMs = 0.0;
    std::string side;
    bool isDown = false;
};

struct TrackWindowSceneLog {
    std::optional<double> startDistanceCutoffMs;
    TrackWindowLogIdentity identity;
    uint64_t rowCount = 0;
    std::vector<uint32_t> filterRanges;
    std::vector<uint32_t> selectedRanges;
    TrackWindowDisplaySeries valuesAlongTrackMetric;  // empty when values along the track are off
    TrackWindowDisplaySeries valueMetric;
    // Empty where the build left it to `colorMetricLater`.
    TrackWindowDisplaySeries colorMetric;
    // Builds the colour series from the session, which must be unchanged since the context was built.
    std::function<TrackWindowDisplaySeries()> colorMetricLater;
    // What the log's smoothed colour values are made of; empty when not known (no reuse then).
    TrackSeriesInputs colorInputs;
    TrackLegPodiumScope podiumEvidence;
    std::vector<TrackManeuverMarker> maneuvers;
    std::vector<TrackWindowBoardMovement> boardMovements;
    TrackLegPhases segmentWinnerContext;
};

// A line in the session's local metres (not yet turned into the window frame).
struct TrackWindowLineOverlay {
    std::string kind;
    std::string label;
    double aX = 0.0;
    double aY = 0.0;
    double bX = 0.0;
    double bY = 0.0;
    std::optional<double> timestampMs;
    std::optional<double> biasMeters;
};

struct TrackWindowPointOverlay {
    std::string kind;
    std::string label;
    std::string color;
    double x = 0.0;
    double y = 0.0;
};

struct TrackWindowBoundaryOverlay {
    std::string label;
    std::string color;
    std::vector<TrackWindowPointOverlay> points;
};

struct TrackWindowReachStart {
    std::string source;
    bool manual = false;
    double m1X = 0.0;
    double m1Y = 0.0;
    double greenX = 0.0;
    double greenY = 0.0;
};

struct TrackWindowRoundingCutMarker {
    double y = 0.0;
    std::string kind;
    std::string label;
};

struct TrackWindowSceneContext {
    uint64_t sessionRevision = 0;
    uint64_t selectionRevision = 0;
    std::optional<TrackWindowMetricFormatting> valuesAlongTrackFormatting;
    TrackWindowMetricFormatting valueFormatting;
    TrackWindowMetricFormatting colorFormatting;
    std::string windLabel = "-";
    std::optional<TrackWindowWindPresentation> windPresentation;
    std::vector<TrackWindowSceneLog> logs;
    std::vector<TrackWindowLineOverlay> lines;
    std::vector<TrackWindowLineOverlay> developerLines;
    std::vector<TrackWindowReachStart> reachStarts;
    std::vector<TrackWindowRoundingCutMarker> roundingCuts;
    std::vector<TrackWindowBoundaryOverlay> xmlBoundaries;
    std::vector<TrackWindowPointOverlay> xmlMarks;
    std::optional<double> startTimeMs;
    std::optional<TrackWindowMapProjection> mapProjection;
    diagnostics::SessionDiagnostics diagnostics;  // not part of the scene source
};

}  // namespace tillerwise::core::track::window

namespace tillerwise::core::windows {

// The board-movement gate: `boardMovementsEnabled` under the purposes "settled" and
// "interactive-time".
bool settled_feature_toggle_a(const track::window::TrackWindowRequest& request);
// The same on the developer overlay's `enabled` flag.
bool settled_feature_toggle_b(const track::window::TrackWindowRequest& request);

// The key trimmed, equal to "vmg" ignoring ASCII case.
bool is_vmg_key(std::string_view key);

track::window::TrackWindowMetricFormatting track_speed_display(const model::CoreSession& session,
                                                               std::string_view metric_key,
                                                               std::string_view speed_unit);

// One display value per row of the log (NaN without one); VMG keys take the sign of the leg.
track::window::TrackWindowDisplaySeries build_display_value_series(
    const model::ResidentLeanLog& log, std::string_view key, const portable_state::ValueDefinition& definition,
    std::string_view speed_unit, std::string_view bearing_reference, diagnostics::SessionDiagnostics& diagnostics,
    const model::ResidentMetricColumn* leg_kind, const model::ResidentMetricColumn* upwind_leg);

// What the log's selection covers and its measures over it.
track::window::TrackLegPodiumScope track_leg_podium(const model::ResidentLeanLog& log,
                                                    const track::window::TrackWindowRequest& request,
                                                    std::span<const uint32_t> row_ranges,
                                                    std::span<const track::window::TrackPhaseSpan> phase_spans,
                                                    std::span<const float> vmg_values);

// Whether a log's colour series is built with the context, or left to its `colorMetricLater` (where
// its inputs are named: the payload builds it only when its rank cache lacks what it gives).
enum class TrackSceneColors { built, later };

// Everything the track map needs of the session for one request beyond the geometry; it
// hydrates the columns it reads and otherwise only reads the session.
Result<track::window::TrackWindowSceneContext, diagnostics::SessionDiagnostics> build_track_window_scene_context(
    model::CoreSession& session, const track::window::TrackWindowRequest& request,
    TrackSceneColors colors = TrackSceneColors::built);

// Metres per degree of latitude and longitude at a latitude; none when unusable.
std::optional<std::pair<double, double>> local_metric_scales(double latitude_deg);

}  // namespace tillerwise::core::windows
