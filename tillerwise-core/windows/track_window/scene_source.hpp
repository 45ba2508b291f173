/*
 * Defines the records that carry a scene as JSON plus a separate byte buffer, and lists how they
 * map to JSON. The structs follow the scene context, with the per-row series swapped for
 * references into the buffer. The buffer itself is left out of the field lists, so it has to
 * travel beside the JSON and be handed to unpack_scene_context with the decoded context. The
 * record macros stand at global scope because they specialise a template by its qualified name.
 */
#pragma once
// The track scene source ("TillerwiseTrackSceneSource" 4): the prepared track source and the
// scene context of one request, packed so that the page's in-page core can cut the same payload
// without a round trip; and the way back from it to a source and a context.

#include "json/contract.hpp"
#include "track/prepared_source.hpp"
#include "windows/track_window/payload_json.hpp"
#include "windows/track_window/scene_context.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::track::window {

// These two constants are the member defaults of TrackWindowSceneSource, so a new source carries
// them without pack setting them.
inline constexpr std::string_view kTrackSceneSourceContractName = "TillerwiseTrackSceneSource";
inline constexpr uint32_t kTrackSceneSourceContractVersion = 4;

// A per-row series in the packed payload: "f32", byte offset and length, value count.
struct TrackPackedSeriesRef {
    // Checked when unpacking; a reference of another type is refused, not converted.
    std::string type = "f32";
    // Counted from the start of the whole packed buffer, geometry bytes included.
    TrackPackedByteRange bytes;
    // Counts values, not bytes: 250 rows have length 250 and byte length 1000. Unpacking refuses a
    // reference where the two disagree.
    uint64_t length = 0;
};

// One log of the packed context. A new member has to be copied in both pack and
// unpack_scene_context and added to the record list below, or it drops out silently.
struct TrackSceneSourceLog {
    std::optional<double> startDistanceCutoffMs;
    TrackWindowLogIdentity identity;
    // Carried over as given; neither direction compares it with the length of the series.
    uint64_t rowCount = 0;
    std::vector<uint32_t> filterRanges;
    std::vector<uint32_t> selectedRanges;
    // Unset when the log had no such series or an empty one; unpacking turns that into an empty
    // series.
    std::optional<TrackPackedSeriesRef> valuesAlongTrackMetric;
    // Present for each log; a log without this metric gets a reference of length 0.
    TrackPackedSeriesRef valueMetric;
    TrackPackedSeriesRef colorMetric;
    TrackLegPodiumScope podiumEvidence;
    std::vector<TrackManeuverMarker> maneuvers;
    std::vector<TrackWindowBoardMovement> boardMovements;
    TrackLegPhases segmentWinnerContext;
};

// Everything of the scene apart from the raw series bytes. The offsets inside its logs mean
// nothing without the buffer they were packed with.
struct TrackSceneSourceContext {
    uint64_t sessionRevision = 0;
    uint64_t selectionRevision = 0;
    std::optional<TrackWindowMetricFormatting> valuesAlongTrackFormatting;
    TrackWindowMetricFormatting valueFormatting;
    TrackWindowMetricFormatting colorFormatting;
    std::string windLabel;
    std::optional<TrackWindowWindPresentation> windPresentation;
    // Keeps the order of the scene's logs, since both directions append one by one.
    std::vector<TrackSceneSourceLog> logs;
    std::vector<TrackWindowLineOverlay> lines;
    std::vector<TrackWindowLineOverlay> developerLines;
    std::vector<TrackWindowReachStart> reachStarts;
    std::vector<TrackWindowRoundingCutMarker> roundingCuts;
    std::vector<TrackWindowBoundaryOverlay> xmlBoundaries;
    std::vector<TrackWindowPointOverlay> xmlMarks;
    std::optional<double> startTimeMs;
    std::optional<TrackWindowMapProjection> mapProjection;
};

// The complete unit that pack returns. Context, geometry and `packed` belong together and must not
// be mixed with those of another source.
struct TrackWindowSceneSource {
    std::string contractName = std::string(kTrackSceneSourceContractName);
    uint32_t contractVersion = kTrackSceneSourceContractVersion;
    std::string identity;
    // Equal to `identity` after pack; qualify_geometry can give the geometry a different one while
    // the source keeps its own.
    std::string geometryIdentity;
    bool geometryReused = false;
    TrackPreparedSourceRequest geometry;  // its packedBytes stay empty: they lead `packed`
    TrackSceneSourceContext context;
    // Size of `packed` as it stood at the end of pack. It is written to JSON, so a reader can tell
    // how many bytes belong to the record.
    uint64_t packedByteLength = 0;
    std::vector<uint8_t> packed;  // not written as JSON

    // Consumes the geometry and the context; series shared between logs are packed once.
    static TrackWindowSceneSource pack(std::string identity, TrackPreparedSourceRequest geometry,
                                       TrackWindowSceneContext context);
    // Takes the source by value and hands it back, so a caller should move it in to avoid copying
    // the packed bytes.
    static TrackWindowSceneSource qualify_geometry(TrackWindowSceneSource source, std::string geometry_identity,
                                                   bool reused);
};

// The scene context of a decoded source, its series read from `packed` (a reference outside the
// bytes is an error).
Result<TrackWindowSceneContext, std::string> unpack_scene_context(const TrackSceneSourceContext& context,
                                                                  std::span<const uint8_t> packed);

}  // namespace tillerwise::core::track::window

// Specialises the JSON contract for one type. The alias T is what lets the field macros name
// members without repeating the type, so they work inside this macro's argument list and not
// elsewhere. Type is written relative to tillerwise::core.
#define TW_SCENE_RECORD(Type, Name, ...)                                     \
    template <>                                                             \
    struct tillerwise::core::json::RecordContract<tillerwise::core::Type> { \
        using T = tillerwise::core::Type;                                   \
        static constexpr std::string_view name = Name;                      \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);        \
    };
// The member name is also the JSON key: TWS(rowCount) becomes field("rowCount", &T::rowCount).
// Renaming a member therefore changes the format.
#define TWS(key) tillerwise::core::json::field(#key, &T::key)
// For plain numbers that may be NaN, which JSON cannot express; null stands in for it. Optional
// members use TWS, where being absent has a meaning of its own.
#define TWN(key) tillerwise::core::json::field(#key, &T::key).null_as_nan()


// The JSON record name can differ from the C++ type: TrackSceneSourceLog is listed as
// "TrackWindowSceneLog" and TrackSceneSourceContext as "TrackWindowSceneContext". A member missing
// from its list is not part of the contract, which is how `packed` stays out.
TW_SCENE_RECORD(track::TrackPreparedSourceColumns, "TrackPreparedSourceColumns", TWS(x), TWS(y), TWS(ts), TWS(seq),
                TWS(cog), TWS(heading))
TW_SCENE_RECORD(track::TrackPreparedLogSource, "TrackPreparedLogSource", TWS(logId), TWS(rowCount),
                TWS(projectionRevision), TWS(columns))
TW_SCENE_RECORD(track::TrackPreparedSourceRequest, "TrackPreparedSourceRequest", TWS(contractName),
                TWS(contractVersion), TWS(sourceRevision), TWS(projectionRevision), TWS(packedBytes), TWS(logs))
TW_SCENE_RECORD(track::window::TrackPackedSeriesRef, "TrackPackedSeriesRef", TWS(type), TWS(bytes), TWS(length))
TW_SCENE_RECORD(track::window::TrackLegPodiumScope, "TrackLegPodiumScope", TWS(selectionKind), TWS(raceId),
                TWS(legId), TWS(phaseCount), TWS(elapsedMs), TWS(averageVmg), TWS(unavailableReason))
TW_SCENE_RECORD(track::window::TrackManeuverMarker, "TrackManeuverMarker", TWN(timestampMs), TWS(maneuverType),
                TWS(updistLabel), TWS(lossLabel))
TW_SCENE_RECORD(track::window::TrackWindowBoardMovement, "TrackWindowBoardMovement", TWN(timestampMs), TWS(side),
                TWS(isDown))
TW_SCENE_RECORD(track::window::TrackPhaseSpan, "TrackPhaseSpan", TWS(raceId), TWS(legId), TWS(legKind),
                TWS(direction), TWS(sourceStart), TWS(sourceEnd), TWS(startTsMs), TWS(endTsMs), TWS(raceStartTimeMs))
TW_SCENE_RECORD(track::window::TrackGateTransition, "TrackGateTransition", TWS(eventId), TWS(raceId), TWS(legId),
                TWS(rung), TWS(incoming), TWS(sourceIndex), TWS(y), TWS(timestampMs), TWS(favored))
TW_SCENE_RECORD(track::window::TrackLegPhases, "TrackLegPhases", TWS(phaseSpans), TWS(gateTransitions))
TW_SCENE_RECORD(track::window::TrackWindowLineOverlay, "TrackWindowSceneLine", TWS(kind), TWS(label), TWN(aX), TWN(aY),
                TWN(bX), TWN(bY), TWS(timestampMs), TWS(biasMeters))
TW_SCENE_RECORD(track::window::TrackWindowPointOverlay, "TrackWindowScenePoint", TWS(kind), TWS(label), TWS(color),
                TWN(x), TWN(y))
TW_SCENE_RECORD(track::window::TrackWindowBoundaryOverlay, "TrackWindowBoundaryOverlay", TWS(label), TWS(color),
                TWS(points))
TW_SCENE_RECORD(track::window::TrackSceneSourceLog, "TrackWindowSceneLog", TWS(startDistanceCutoffMs), TWS(identity),
                TWS(rowCount), TWS(filterRanges), TWS(selectedRanges), TWS(valuesAlongTrackMetric), TWS(valueMetric),
                TWS(colorMetric), TWS(podiumEvidence), TWS(maneuvers), TWS(boardMovements), TWS(segmentWinnerContext))
TW_SCENE_RECORD(track::window::TrackSceneSourceContext, "TrackWindowSceneContext", TWS(sessionRevision),
                TWS(selectionRevision), TWS(valuesAlongTrackFormatting), TWS(valueFormatting), TWS(colorFormatting),
                TWS(windLabel), TWS(windPresentation), TWS(logs), TWS(lines), TWS(developerLines), TWS(reachStarts),
                TWS(roundingCuts), TWS(xmlBoundaries), TWS(xmlMarks), TWS(startTimeMs), TWS(mapProjection))
TW_SCENE_RECORD(track::window::TrackWindowSceneSource, "TrackWindowSceneSource", TWS(contractName),
                TWS(contractVersion), TWS(identity), TWS(geometryIdentity), TWS(geometryReused), TWS(geometry),
                TWS(context), TWS(packedByteLength))

#undef TWN
#undef TWS
#undef TW_SCENE_RECORD
