/*
 * Describes the track window structs to the JSON layer at compile time, by specialising
 * RecordContract with a wire name and an ordered tuple of field descriptors for each one. Two
 * local macros write the specialisations and are undefined at the end, so they do not reach files
 * that include this one. Small records come first and TrackWindowPayload, the root, comes last. No
 * code runs here: the contracts are constants for the JSON templates to read. Code that uses a
 * record's contract must see its specialisation first, since C++ does not allow specialising a
 * template after it has been implicitly instantiated for that type.
 */
#pragma once
// JSON writers of the track window payload and of the scene context's records, keys in the
// order the page reads them.

#include "json/contract.hpp"
#include "model/fleet_roles.hpp"
#include "windows/track_window/payload.hpp"

// Use it at global scope: the specialisation is opened with a qualified name, which C++ accepts
// only from an enclosing namespace. Type is written relative to tillerwise::core, as in
// track::TrackPackedColumn. Name is passed separately because the two can differ: TrackPayloadRun
// goes out as TrackPointRun, and TrackPayloadLine as TrackWindowLineOverlay, so renaming a struct
// leaves its wire name alone. The alias T exists for TWF, which refers to it. The field list is
// variadic because its commas would otherwise split it into separate macro arguments, and
// make_tuple keeps the order in which it is written.
#define TW_TRACK_RECORD(Type, Name, ...)                                       \
    template <>                                                               \
    struct tillerwise::core::json::RecordContract<tillerwise::core::Type> {   \
        using T = tillerwise::core::Type;                                     \
        static constexpr std::string_view name = Name;                        \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);          \
    };

// One token supplies both the key text and the member pointer: TWF(logId) becomes field("logId",
// &T::logId). The JSON key therefore equals the member name, and renaming a member changes what is
// written. A name the struct lacks fails to compile, but a member left out of the list is not
// reported. It works only inside TW_TRACK_RECORD, where T is defined; coming after that macro is
// fine, since macros expand where they are used. The result is a descriptor that can be refined,
// as the records do with omit_when_absent().
#define TWF(key) tillerwise::core::json::field(#key, &T::key)

// To add a field, add the member to its struct and a TWF entry here; its place in the list is its
// place in the tuple. Nested records need contracts of their own: the underlay built by
// frame_map_underlay holds tiles, tiles hold patches, and patches hold map points, so four records
// describe that one branch. Only logTimeFromRow, sourceIndexFromRow and windPresentation are
// marked omit_when_absent(). Being optional does not set the mark: localProjection is filled from
// an optional and is listed without it.
TW_TRACK_RECORD(track::window::TrackSegmentWinnerCompetitor, "TrackSegmentWinnerCompetitor", TWF(logId),
                TWF(entryTsMs), TWF(exitTsMs), TWF(elapsedMs), TWF(projectedLowerY), TWF(projectedUpperY),
                TWF(coverageRatio))
TW_TRACK_RECORD(track::window::TrackSegmentWinner, "TrackSegmentWinner", TWF(segmentIndex), TWF(label), TWF(logIndex),
                TWF(logId), TWF(lowerY), TWF(upperY), TWF(edge), TWF(phase), TWF(direction), TWF(elapsedMs),
                TWF(elapsedLabel), TWF(entryTsMs), TWF(exitTsMs), TWF(eligibleCount), TWF(candidateCount),
                TWF(distanceM), TWF(nominalLowerY), TWF(nominalUpperY), TWF(trimmed), TWF(competitors))
TW_TRACK_RECORD(track::TrackPackedByteRange, "TrackPackedByteRange", TWF(offset), TWF(byteLength))
TW_TRACK_RECORD(track::TrackPackedColumn, "TrackPackedColumn", TWF(type), TWF(bytes), TWF(length))
TW_TRACK_RECORD(track::window::TrackWindowMetricFormatting, "TrackWindowMetricFormatting", TWF(key), TWF(label),
                TWF(abbreviation), TWF(units), TWF(digits), TWF(absolute), TWF(compareMode), TWF(paletteColors),
                TWF(paletteEdges), TWF(paletteTicks))
TW_TRACK_RECORD(track::window::TrackWindowMapProjection, "TrackWindowMapProjection", TWF(referenceLat),
                TWF(referenceLon), TWF(metersPerLat), TWF(metersPerLon), TWF(rotationDeg))
TW_TRACK_RECORD(track::window::TrackWindowWindPresentation, "TrackWindowWindPresentation", TWF(reference),
                TWF(trueAnchorDeg), TWF(displayAnchorDeg))
TW_TRACK_RECORD(track::window::TrackWindowClassGeometry, "TrackWindowClassGeometry", TWF(gpsDevicePoint),
                TWF(canonicalClassId), TWF(lengthM), TWF(beamM), TWF(hullPolygonsMeters),
                TWF(appendagePolygonsMeters))
TW_TRACK_RECORD(track::window::TrackWindowLogIdentity, "TrackWindowLogIdentity", TWF(logId), TWF(title),
                TWF(teamName), TWF(teamNameAbbreviation), TWF(boatNumber), TWF(sailingClass), TWF(classGeometry),
                TWF(colorSlot))
TW_TRACK_RECORD(track::window::TrackWindowReachStart, "TrackWindowReachStart", TWF(source), TWF(manual), TWF(m1X),
                TWF(m1Y), TWF(greenX), TWF(greenY))
TW_TRACK_RECORD(track::window::TrackWindowRoundingCutMarker, "TrackWindowRoundingCutMarker", TWF(y), TWF(kind),
                TWF(label))
TW_TRACK_RECORD(track::window::TrackAnchor, "TrackAnchor", TWF(logIndex), TWF(timestampMs), TWF(leftSourceIndex),
                TWF(rightSourceIndex), TWF(interpolation), TWF(x), TWF(y), TWF(cogDeg), TWF(headingDeg), TWF(value))
TW_TRACK_RECORD(track::window::TrackPayloadViewport, "TrackPayloadViewport", TWF(widthPx), TWF(heightPx),
                TWF(scaleFactor))
TW_TRACK_RECORD(track::window::TrackPayloadTimeWindow, "TrackPayloadTimeWindow", TWF(fromTsMs), TWF(toTsMs))
TW_TRACK_RECORD(track::window::TrackPayloadRange, "TrackPayloadRange", TWF(start), TWF(end))
TW_TRACK_RECORD(track::window::TrackPayloadRun, "TrackPointRun", TWF(pointOffset), TWF(pointCount),
                TWF(sourceStartIndex), TWF(sourceEndIndex))
TW_TRACK_RECORD(track::window::TrackPayloadLevelColumns, "TrackPayloadLevelColumns", TWF(x), TWF(y), TWF(ts),
                TWF(sourceIndex), TWF(cog), TWF(heading), TWF(value), TWF(colorRank))
TW_TRACK_RECORD(track::window::TrackPayloadBounds, "TrackPayloadBounds", TWF(leafSize), TWF(leafBase),
                TWF(nodeCount), TWF(invalidCoordinateCount), TWF(firstInvalidSrcIdx), TWF(minX), TWF(maxX), TWF(minY),
                TWF(maxY), TWF(finiteCount))
TW_TRACK_RECORD(track::window::TrackPayloadLevel, "TrackPayloadLevel", TWF(lod), TWF(epsilonMeters), TWF(pointCount),
                TWF(columns), TWF(bounds), TWF(runs), TWF(selectedRuns), TWF(pathBreaks),
                TWF(logTimeFromRow).omit_when_absent(), TWF(sourceIndexFromRow).omit_when_absent())
TW_TRACK_RECORD(track::window::TrackPayloadSelectedPath, "TrackPayloadSelectedPath", TWF(sourceStartIndex),
                TWF(sourceEndIndex), TWF(start), TWF(end))
TW_TRACK_RECORD(track::window::TrackPayloadValueAlongTrack, "TrackPayloadValueAlongTrack", TWF(x), TWF(y),
                TWF(timestampMs), TWF(sourceIndex), TWF(run), TWF(distanceM), TWF(text))
TW_TRACK_RECORD(track::window::TrackPayloadLog, "TrackPayloadLog", TWF(identity), TWF(fleetRole),
                TWF(fleetRoleOrder), TWF(sourcePointCount), TWF(filterSourceRanges), TWF(selectedSourceRanges),
                TWF(selectedSourcePointCount), TWF(selectedPaths), TWF(lods), TWF(boatAnchor), TWF(boatGeometry),
                TWF(valuesAlongTrack))
TW_TRACK_RECORD(track::window::TrackPayloadBox, "TrackPayloadBox", TWF(minX), TWF(maxX), TWF(minY), TWF(maxY))
TW_TRACK_RECORD(track::window::TrackPayloadCamera, "TrackPayloadCamera", TWF(mode), TWF(zoom), TWF(centerXM),
                TWF(centerYM), TWF(pixelsPerMeter), TWF(fitPixelsPerMeter), TWF(minimumViewSpanM), TWF(contentBounds),
                TWF(visibleBounds))
TW_TRACK_RECORD(track::window::TrackPayloadGrid, "TrackPayloadGrid", TWF(ladderMeters), TWF(ladderLabels),
                TWF(targetSpacingPx), TWF(minimumZoom), TWF(maximumZoom), TWF(stepMeters), TWF(stepLabel),
                TWF(firstXM), TWF(lastXM), TWF(firstYM), TWF(lastYM))
TW_TRACK_RECORD(track::window::TrackPayloadLodPolicy, "TrackPayloadLodPolicy", TWF(pixelErrorTarget),
                TWF(pointBudget), TWF(recommendedLod), TWF(epsilonMeters))
TW_TRACK_RECORD(track::window::TrackPayloadMapPoint, "TrackPayloadMapPoint", TWF(x), TWF(y))
TW_TRACK_RECORD(track::window::TrackPayloadTilePatch, "TrackPayloadTilePatch", TWF(sourceYPx), TWF(sourceHeightPx),
                TWF(topLeft), TWF(topRight), TWF(bottomLeft))
TW_TRACK_RECORD(track::window::TrackPayloadTile, "TrackPayloadTile", TWF(cacheKey), TWF(url), TWF(zoom), TWF(x),
                TWF(y), TWF(patches))
TW_TRACK_RECORD(track::window::TrackPayloadMapSource, "TrackPayloadMapSource", TWF(label), TWF(urlTemplate),
                TWF(attribution), TWF(maximumZoom), TWF(tileSizePx), TWF(opacity))
TW_TRACK_RECORD(track::window::TrackPayloadMapUnderlay, "TrackPayloadMapUnderlay", TWF(enabled), TWF(provider),
                TWF(style), TWF(projection), TWF(localProjection), TWF(source), TWF(zoom), TWF(tiles),
                TWF(attributionRequired), TWF(fallback))
TW_TRACK_RECORD(track::window::TrackPayloadLine, "TrackWindowLineOverlay", TWF(kind), TWF(label), TWF(logIndex),
                TWF(aX), TWF(aY), TWF(bX), TWF(bY), TWF(timestampMs), TWF(visibleFromTsMs), TWF(visibleToTsMs),
                TWF(biasAngleDeg), TWF(biasMeters), TWF(lengthMeters), TWF(color), TWF(isLeader))
TW_TRACK_RECORD(track::window::TrackPayloadPoint, "TrackWindowPointOverlay", TWF(kind), TWF(label), TWF(logIndex),
                TWF(timestampMs), TWF(x), TWF(y), TWF(updistLabel), TWF(lossLabel), TWF(color))
TW_TRACK_RECORD(track::window::TrackPayloadSegmentHighlight, "TrackPayloadSegmentHighlight", TWF(logIndex),
                TWF(startTs), TWF(endTs), TWF(paths))
TW_TRACK_RECORD(track::window::TrackPayloadCountdown, "TrackPayloadCountdown", TWF(fromTsMs), TWF(toTsMs),
                TWF(label))
TW_TRACK_RECORD(track::window::TrackPayloadProgressGap, "TrackPayloadProgressGap", TWF(firstLogIndex),
                TWF(secondLogIndex), TWF(meters), TWF(label))
TW_TRACK_RECORD(track::window::TrackPayloadPodiumBadge, "TrackPayloadPodiumBadge", TWF(rank), TWF(logIndex),
                TWF(logId), TWF(timestampMs), TWF(x), TWF(y), TWF(accessibilityLabel))
TW_TRACK_RECORD(track::window::TrackPayloadOverlays, "TrackPayloadOverlays", TWF(fitSegmentHighlights),
                TWF(segmentHighlights), TWF(startCountdown), TWF(startFinishLines), TWF(reachStarts), TWF(gateLines),
                TWF(xmlBoundaries), TWF(xmlMarks), TWF(roundingCuts), TWF(maneuvers), TWF(distanceLines),
                TWF(progressGaps), TWF(segmentWinners), TWF(podiumBasis), TWF(podiumUnavailableReason), TWF(podium),
                TWF(labels))
TW_TRACK_RECORD(track::window::TrackPayloadBoardMark, "TrackPayloadBoardMark", TWF(logIndex), TWF(timestampMs),
                TWF(x), TWF(y), TWF(side), TWF(directions))
TW_TRACK_RECORD(track::window::TrackPayloadDeveloperOverlay, "TrackPayloadDeveloperOverlay", TWF(contractName),
                TWF(contractVersion), TWF(surfaceId), TWF(enabled), TWF(lines), TWF(boardMovements))
TW_TRACK_RECORD(track::window::TrackPayloadFramePlan, "TrackPayloadFramePlan", TWF(contractName),
                TWF(contractVersion), TWF(layers))
TW_TRACK_RECORD(track::window::TrackWindowPayload, "TrackWindowPayload", TWF(contractName), TWF(contractVersion),
                TWF(sceneSourceContract), TWF(generation), TWF(purpose), TWF(sessionRevision), TWF(selectionRevision),
                TWF(fleetRoleRevision), TWF(windRevision), TWF(settingsRevision), TWF(geometryRevision), TWF(frame),
                TWF(windAngleDeg), TWF(windLabel), TWF(windPresentation).omit_when_absent(), TWF(viewport),
                TWF(timeWindow), TWF(segmentWinnerMode), TWF(settings), TWF(valuesAlongTrackFormatting),
                TWF(valueFormatting), TWF(colorFormatting), TWF(logs), TWF(camera), TWF(grid), TWF(lod),
                TWF(mapUnderlay), TWF(overlays), TWF(developerOverlay), TWF(framePlan), TWF(layerOrder),
                TWF(packedByteLength), TWF(legPreview), TWF(diagnostics))

#undef TWF
#undef TW_TRACK_RECORD
