#pragma once
// The track window payload ("TillerwiseTrackWindowPayload" 4): the metadata record that the
// track map reads and the packed level columns it describes, and the operation that cuts it
// from the prepared geometry and the scene context.

#include "base/pieced_bytes.hpp"
#include "boat_geometry/boat_geometry.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/contract.hpp"
#include "json/value.hpp"
#include "track/packed_columns.hpp"
#include "track/prepared_store.hpp"
#include "windows/track_window/path_anchors.hpp"
#include "windows/track_window/request.hpp"
#include "windows/track_window/scene_context.hpp"
#include "windows/track_window/segment_winners.hpp"
#include "windows/track_window/window_store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tillerwise::core::track::window {

inline constexpr std::string_view kTrackWindowPayloadContractName = "TillerwiseTrackWindowPayload";
inline constexpr uint32_t kTrackWindowPayloadContractVersion = 4;
inline constexpr std::string_view kTrackSceneSourceContractTag = "TillerwiseTrackSceneSource/v4";
inline constexpr double kTrackPixelErrorTarget = 1.25;

struct TrackPayloadViewport {
    double widthPx = 0.0, heightPx = 0.0, scaleFactor = 0.0;
};
struct TrackPayloadTimeWindow {
    std::optional<double> fromTsMs, toTsMs;
};

struct TrackPayloadRange {
    int32_t start = 0;
    int32_t end = 0;
};

struct TrackPayloadRun {
    uint64_t pointOffset = 0;
    uint64_t pointCount = 0;
    int32_t sourceStartIndex = 0;
    int32_t sourceEndIndex = 0;
};

// A level's point columns, those the page draws from: the sequence numbers and the smoothed
// colour values stay in the core, the runs and the colour ranks carry what the page needs of them.
struct TrackPayloadLevelColumns {
    TrackPackedColumn x, y, ts, sourceIndex, cog, heading, value, colorRank;
};

struct TrackPayloadBounds {
    uint32_t leafSize = 16;
    uint32_t leafBase = 1;
    uint32_t nodeCount = 2;
    uint32_t invalidCoordinateCount = 0;
    std::optional<int32_t> firstInvalidSrcIdx;
    TrackPackedColumn minX, maxX, minY, maxY, finiteCount;
};

struct TrackPayloadLevel {
    uint32_t lod = 0;
    double epsilonMeters = 0.0;
    uint32_t pointCount = 0;
    TrackPayloadLevelColumns columns;
    TrackPayloadBounds bounds;
    std::vector<TrackPayloadRun> runs;
    std::vector<TrackPayloadRun> selectedRuns;
    std::vector<uint64_t> pathBreaks;
    // Set when the points are the log's rows from this one on, one after another, at the log's own
    // times: the ts column is then empty and the page reads those times from its copy of the log.
    std::optional<int32_t> logTimeFromRow;
    // Set when the points are the log's rows from this one on, one after another: the sourceIndex
    // column is then empty and the page counts the rows on from this one.
    std::optional<int32_t> sourceIndexFromRow;
};

struct TrackPayloadSelectedPath {
    int32_t sourceStartIndex = 0;
    int32_t sourceEndIndex = 0;
    TrackAnchor start;
    TrackAnchor end;
};

struct TrackPayloadValueAlongTrack {
    double x = 0.0, y = 0.0, timestampMs = 0.0;
    int32_t sourceIndex = 0;
    uint64_t run = 0;
    double distanceM = 0.0;
    std::string text;
};

struct TrackPayloadLog {
    TrackWindowLogIdentity identity;
    std::string fleetRole;
    uint64_t fleetRoleOrder = 0;
    uint64_t sourcePointCount = 0;
    std::vector<TrackPayloadRange> filterSourceRanges;
    std::vector<TrackPayloadRange> selectedSourceRanges;
    uint64_t selectedSourcePointCount = 0;
    std::vector<TrackPayloadSelectedPath> selectedPaths;
    std::vector<TrackPayloadLevel> lods;
    std::optional<TrackAnchor> boatAnchor;
    std::optional<boat_geometry::BoatSceneGeometry> boatGeometry;
    std::vector<TrackPayloadValueAlongTrack> valuesAlongTrack;
};

struct TrackPayloadBox {
    double minX = 0.0, maxX = 0.0, minY = 0.0, maxY = 0.0;
};

struct TrackPayloadCamera {
    std::string mode = "auto";
    double zoom = 1.0;
    double centerXM = 0.0, centerYM = 0.0;
    double pixelsPerMeter = 1.0, fitPixelsPerMeter = 1.0, minimumViewSpanM = 1.0;
    TrackPayloadBox contentBounds, visibleBounds;
};

struct TrackPayloadGrid {
    std::vector<double> ladderMeters;
    std::vector<std::string> ladderLabels;
    double targetSpacingPx = 70.0;
    double minimumZoom = 0.2;
    double maximumZoom = 64.0;
    double stepMeters = 0.0;
    std::string stepLabel;
    double firstXM = 0.0, lastXM = 0.0, firstYM = 0.0, lastYM = 0.0;
};

struct TrackPayloadLodPolicy {
    double pixelErrorTarget = kTrackPixelErrorTarget;
    uint64_t pointBudget = 0;
    uint32_t recommendedLod = 0;
    double epsilonMeters = 0.0;
};

struct TrackPayloadMapPoint {
    double x = 0.0, y = 0.0;
};
struct TrackPayloadTilePatch {
    uint32_t sourceYPx = 0, sourceHeightPx = 32;
    TrackPayloadMapPoint topLeft, topRight, bottomLeft;
};
struct TrackPayloadTile {
    std::string cacheKey;
    std::string url;
    uint32_t zoom = 0;
    int64_t x = 0, y = 0;
    std::vector<TrackPayloadTilePatch> patches;
};
struct TrackPayloadMapSource {
    std::string label, urlTemplate, attribution;
    uint32_t maximumZoom = 20;
    uint32_t tileSizePx = 256;
    double opacity = 1.0;
};
struct TrackPayloadMapUnderlay {
    bool enabled = false;
    std::string provider, style;
    std::string projection = "local_equirectangular_v1";
    std::optional<TrackWindowMapProjection> localProjection;
    TrackPayloadMapSource source;
    uint32_t zoom = 0;
    std::vector<TrackPayloadTile> tiles;
    bool attributionRequired = true;
    std::string fallback = "sea_background";
};

struct TrackPayloadLine {
    std::string kind, label;
    std::optional<uint64_t> logIndex;
    double aX = 0.0, aY = 0.0, bX = 0.0, bY = 0.0;
    std::optional<double> timestampMs, visibleFromTsMs, visibleToTsMs, biasAngleDeg, biasMeters;
    double lengthMeters = 0.0;
    std::optional<std::string> color;
    bool isLeader = false;
};

struct TrackPayloadPoint {
    std::string kind, label;
    std::optional<uint64_t> logIndex;
    std::optional<double> timestampMs;
    double x = 0.0, y = 0.0;
    std::optional<std::string> updistLabel, lossLabel, color;
};

struct TrackPayloadSegmentHighlight {
    uint64_t logIndex = 0;
    double startTs = 0.0, endTs = 0.0;
    std::vector<std::vector<TrackPayloadMapPoint>> paths;
};

struct TrackPayloadCountdown {
    double fromTsMs = 0.0, toTsMs = 0.0;
    std::string label;
};

struct TrackPayloadProgressGap {
    uint64_t firstLogIndex = 0, secondLogIndex = 0;
    double meters = 0.0;
    std::string label;
};

struct TrackPayloadPodiumBadge {
    uint8_t rank = 0;
    uint64_t logIndex = 0;
    std::string logId;
    double timestampMs = 0.0, x = 0.0, y = 0.0;
    std::string accessibilityLabel;
};

struct TrackPayloadOverlays {
    bool fitSegmentHighlights = false;
    std::vector<TrackPayloadSegmentHighlight> segmentHighlights;
    std::vector<TrackPayloadCountdown> startCountdown;
    std::vector<TrackPayloadLine> startFinishLines;
    std::vector<TrackWindowReachStart> reachStarts;
    std::vector<TrackPayloadLine> gateLines;
    std::vector<std::vector<TrackPayloadPoint>> xmlBoundaries;
    std::vector<TrackPayloadPoint> xmlMarks;
    std::vector<TrackWindowRoundingCutMarker> roundingCuts;
    std::vector<TrackPayloadPoint> maneuvers;
    std::vector<TrackPayloadLine> distanceLines;
    std::vector<TrackPayloadProgressGap> progressGaps;
    std::vector<TrackSegmentWinner> segmentWinners;
    std::string podiumBasis = "average_vmg";
    std::optional<std::string> podiumUnavailableReason;
    std::vector<TrackPayloadPodiumBadge> podium;
    std::vector<TrackPayloadPoint> labels;
};

struct TrackPayloadBoardMark {
    uint64_t logIndex = 0;
    double timestampMs = 0.0, x = 0.0, y = 0.0;
    std::string side;
    std::vector<std::string> directions;
};

struct TrackPayloadDeveloperOverlay {
    std::string contractName = "TillerwiseDeveloperOverlayLayer";
    uint32_t contractVersion = 1;
    std::string surfaceId = "track";
    bool enabled = false;
    std::vector<TrackPayloadLine> lines;
    std::vector<TrackPayloadBoardMark> boardMovements;
};

struct TrackPayloadFramePlan {
    std::string contractName = "TillerwiseTrackFramePlan";
    uint32_t contractVersion = 1;
    std::vector<std::string> layers = {"map-underlay",      "grid",         "course-background",
                                       "fleet-tracks",      "fleet-overlays", "course-foreground",
                                       "developer-overlay", "hud",          "map-attribution"};
};

std::vector<std::string> track_layer_order();

struct TrackWindowPayload {
    std::string contractName = std::string(kTrackWindowPayloadContractName);
    uint32_t contractVersion = kTrackWindowPayloadContractVersion;
    std::string sceneSourceContract = std::string(kTrackSceneSourceContractTag);
    uint64_t generation = 0;
    std::string purpose;
    uint64_t sessionRevision = 0, selectionRevision = 0, fleetRoleRevision = 0, windRevision = 0;
    std::optional<uint64_t> settingsRevision;
    std::string geometryRevision;
    std::string frame;
    double windAngleDeg = 0.0;
    std::string windLabel;
    std::optional<TrackWindowWindPresentation> windPresentation;
    TrackPayloadViewport viewport;
    TrackPayloadTimeWindow timeWindow;
    std::string segmentWinnerMode;
    TrackWindowFeatureSettings settings;
    std::optional<TrackWindowMetricFormatting> valuesAlongTrackFormatting;
    TrackWindowMetricFormatting valueFormatting;
    TrackWindowMetricFormatting colorFormatting;
    std::vector<TrackPayloadLog> logs;
    TrackPayloadCamera camera;
    TrackPayloadGrid grid;
    TrackPayloadLodPolicy lod;
    TrackPayloadMapUnderlay mapUnderlay;
    TrackPayloadOverlays overlays;
    TrackPayloadDeveloperOverlay developerOverlay;
    TrackPayloadFramePlan framePlan;
    std::vector<std::string> layerOrder = track_layer_order();
    uint64_t packedByteLength = 0;
    json::Value legPreview;  // null unless a leg preview was resolved
    diagnostics::SessionDiagnostics diagnostics;
};

// `packed` may read parts of the store's geometry where they lie; it keeps them alive.
struct TrackWindowPayloadResult {
    TrackWindowPayload payload;
    PiecedBytes packed;
};

struct TrackWindowSuperseded {
    uint64_t generation = 0;
    uint64_t cancelBefore = 0;
};

// Exactly one of: the payload, superseded, refused with its diagnostics.
struct TrackWindowPayloadOutcome {
    std::variant<TrackWindowPayloadResult, TrackWindowSuperseded, diagnostics::SessionDiagnostics> value;

    template <typename T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, TrackWindowPayloadOutcome>)
    TrackWindowPayloadOutcome(T&& alternative) : value(std::forward<T>(alternative)) {}
};

// The eight request checks, all of them, in order.
diagnostics::SessionDiagnostics check_track_window_request(const TrackWindowRequest& request,
                                                       const TrackWindowSceneContext& context);

// `rank_memo` (may be null) keeps the colour ranks for a repeat with the same inputs.
TrackWindowPayloadOutcome prepare_track_window_payload(TrackPreparedStore& store, const TrackWindowRequest& request,
                                                       const TrackWindowSceneContext& context,
                                                       TrackColorRankCache* rank_memo = nullptr);
// The same with a context given up: each log's colour series is let go once smoothed.
TrackWindowPayloadOutcome prepare_track_window_payload(TrackPreparedStore& store, const TrackWindowRequest& request,
                                                       TrackWindowSceneContext&& context,
                                                       TrackColorRankCache* rank_memo = nullptr);

// ---- framing (payload_frame.cpp) ----------------------------------------------------------

// Where the map tiles come from: one base address per service, without a trailing "/".
struct TrackMapTileHosts {
    std::string openStreetMap = "https://tile.openstreetmap.org";
    std::string carto = "https://basemaps.cartocdn.com";
    std::string esri = "https://server.arcgisonline.com";
    std::string landSea;  // the land and sea vector service; empty: none (raster tiles instead)
};
const TrackMapTileHosts& track_map_tile_hosts();
void set_track_map_tile_hosts(TrackMapTileHosts hosts);

// The grid step text: kilometres, metres, centimetres or millimetres.
std::string grid_step_label(double meters);

TrackPayloadCamera frame_camera(const TrackWindowRequest& request, const TrackPayloadBox& content,
                                double minimum_view_span_m, bool fit_highlights);
TrackPayloadGrid frame_grid(const TrackPayloadCamera& camera);
TrackPayloadMapUnderlay frame_map_underlay(const TrackWindowFeatureSettings& settings,
                                           const std::optional<TrackWindowMapProjection>& projection,
                                           const TrackPayloadCamera& camera, const TrackWindowViewport& viewport);
// Level per the pixel error target and the point budget; `points[l]` is level l's drawn count.
uint32_t recommended_level(double pixels_per_meter, uint64_t point_budget, const std::vector<uint64_t>& points,
                           bool has_drawn_logs);

}  // namespace tillerwise::core::track::window
