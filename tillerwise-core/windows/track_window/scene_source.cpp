/*
 * Packs a prepared track source and its scene context into one object backed by a single byte
 * buffer, and rebuilds the context from it. Packing keeps the geometry bytes in front and appends
 * the metric series behind them, leaving offset and length references in the context. Unpacking
 * checks those references and copies the floats out again. Sharing survives both ways, found by
 * pointer when packing and by offset and length when unpacking. The two directions copy field by
 * field, so a field added to one must be added to the other or it is lost on the way.
 */
#include "windows/track_window/scene_source.hpp"

#include <bit>
#include <cstring>
#include <map>

namespace tillerwise::core::track::window {

namespace {

// The series are copied with memcpy, so the host's byte order is the stored one; a big-endian
// build stops here instead of writing swapped floats.
static_assert(std::endian::native == std::endian::little, "scene source series are copied as little-endian bytes");

// Appends the series as f32 little-endian; the buffer grows geometrically over many series.
TrackPackedSeriesRef scene_source_append(std::vector<uint8_t>& packed, const std::vector<float>& values) {
    while (packed.size() % 4 != 0) packed.push_back(0);
    // The padding above brings the offset to a multiple of four: a buffer of 10 bytes grows to 12,
    // and three values then fill bytes 12 to 23.
    TrackPackedSeriesRef ref;
    ref.bytes.offset = packed.size();
    ref.bytes.byteLength = 4 * static_cast<uint64_t>(values.size());
    ref.length = values.size();
    // Taken before the resize, because afterwards size() points past the new values.
    const std::size_t at = packed.size();
    packed.resize(at + values.size() * 4);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(packed.data() + at, values.data(), values.size() * 4);
    return ref;
}

}  // namespace

TrackWindowSceneSource TrackWindowSceneSource::pack(std::string identity, TrackPreparedSourceRequest geometry,
                                                    TrackWindowSceneContext context) {
    TrackWindowSceneSource source;
    // The geometry bytes go in first, so an offset counted from the start of that buffer still
    // holds. Anything placed ahead of them would shift it.
    source.packed = std::move(geometry.packedBytes);
    // A moved-from vector has an unspecified content; clearing it makes the geometry's own buffer
    // reliably empty.
    geometry.packedBytes.clear();
    // Keyed by the address of the series. That works because the metric pointers are not moved out
    // of the context, so an address cannot be reused while packing runs.
    std::map<const void*, TrackPackedSeriesRef> packed_series;
    auto reference = [&](const TrackWindowDisplaySeries& series) {
        static const std::vector<float> kEmpty;
        const std::vector<float>& values = series ? *series : kEmpty;
        const void* key = series.get();
        if (key != nullptr) {
            if (auto it = packed_series.find(key); it != packed_series.end()) return it->second;
        }
        // A null series gets a zero-length reference and is not remembered, as it has no address
        // to share.
        TrackPackedSeriesRef ref = scene_source_append(source.packed, values);
        if (key != nullptr) packed_series.emplace(key, ref);
        return ref;
    };
    TrackSceneSourceContext& out = source.context;
    out.sessionRevision = context.sessionRevision;
    out.selectionRevision = context.selectionRevision;
    out.valuesAlongTrackFormatting = std::move(context.valuesAlongTrackFormatting);
    out.valueFormatting = std::move(context.valueFormatting);
    out.colorFormatting = std::move(context.colorFormatting);
    out.windLabel = std::move(context.windLabel);
    out.windPresentation = std::move(context.windPresentation);
    for (TrackWindowSceneLog& log : context.logs) {
        TrackSceneSourceLog entry;
        entry.startDistanceCutoffMs = log.startDistanceCutoffMs;
        entry.identity = std::move(log.identity);
        entry.rowCount = log.rowCount;
        entry.filterRanges = std::move(log.filterRanges);
        entry.selectedRanges = std::move(log.selectedRanges);
        // A null and an empty series both leave the optional unset, whereas the value and colour
        // metrics below get a reference in either case.
        if (log.valuesAlongTrackMetric && !log.valuesAlongTrackMetric->empty()) {
            entry.valuesAlongTrackMetric = reference(log.valuesAlongTrackMetric);
        }
        entry.valueMetric = reference(log.valueMetric);
        entry.colorMetric = reference(log.colorMetric);
        entry.podiumEvidence = std::move(log.podiumEvidence);
        entry.maneuvers = std::move(log.maneuvers);
        entry.boardMovements = std::move(log.boardMovements);
        entry.segmentWinnerContext = std::move(log.segmentWinnerContext);
        out.logs.push_back(std::move(entry));
    }
    out.lines = std::move(context.lines);
    out.developerLines = std::move(context.developerLines);
    out.reachStarts = std::move(context.reachStarts);
    out.roundingCuts = std::move(context.roundingCuts);
    out.xmlBoundaries = std::move(context.xmlBoundaries);
    out.xmlMarks = std::move(context.xmlMarks);
    out.startTimeMs = context.startTimeMs;
    out.mapProjection = context.mapProjection;
    // The first assignment must copy and the second may move; in the opposite order the first
    // field would receive a moved-from string.
    source.identity = identity;
    source.geometryIdentity = std::move(identity);
    source.geometryReused = false;
    source.geometry = std::move(geometry);
    // Read after the last series is appended, so it counts geometry, padding and series together.
    source.packedByteLength = source.packed.size();
    return source;
}

// Replaces the geometry identity and reuse flag that pack filled with its defaults. The source's
// own identity, its context and its bytes pass through unchanged.
TrackWindowSceneSource TrackWindowSceneSource::qualify_geometry(TrackWindowSceneSource source,
                                                                std::string geometry_identity, bool reused) {
    source.geometryIdentity = std::move(geometry_identity);
    source.geometryReused = reused;
    return source;
}

Result<TrackWindowSceneContext, std::string> unpack_scene_context(const TrackSceneSourceContext& context,
                                                                  std::span<const uint8_t> packed) {
    // Restores sharing between series that pack stored once, so two logs pointing at one offset
    // get the same vector again.
    std::map<uint64_t, TrackWindowDisplaySeries> by_offset;
    auto series = [&](const TrackPackedSeriesRef& ref) -> Result<TrackWindowDisplaySeries, std::string> {
        uint64_t end = 0;
        // The checked addition stops a huge offset from wrapping round to a small end. With 100
        // packed bytes, offset 90 and byte length 20 give end 110, which is refused.
        if (ref.type != "f32" || ref.bytes.byteLength != ref.length * 4 ||
            __builtin_add_overflow(ref.bytes.offset, ref.bytes.byteLength, &end) || end > packed.size()) {
            return Err{std::string("Track scene source series exceeds packed data")};
        }
        // The offset alone is not enough: an empty series takes no bytes, so it can share its
        // offset with the series packed after it. Comparing the length keeps the two apart.
        if (auto it = by_offset.find(ref.bytes.offset); it != by_offset.end() && it->second->size() == ref.length) {
            return it->second;
        }
        // Copies the floats instead of pointing into `packed`, so the result does not depend on
        // the buffer's lifetime or on the alignment of the offset.
        auto values = std::make_shared<std::vector<float>>(static_cast<std::size_t>(ref.length));
        if (!values->empty()) std::memcpy(values->data(), packed.data() + ref.bytes.offset, values->size() * 4);
        TrackWindowDisplaySeries shared = values;
        by_offset[ref.bytes.offset] = shared;
        return shared;
    };
    TrackWindowSceneContext out;
    out.sessionRevision = context.sessionRevision;
    out.selectionRevision = context.selectionRevision;
    out.valuesAlongTrackFormatting = context.valuesAlongTrackFormatting;
    out.valueFormatting = context.valueFormatting;
    out.colorFormatting = context.colorFormatting;
    out.windLabel = context.windLabel;
    out.windPresentation = context.windPresentation;
    for (const TrackSceneSourceLog& log : context.logs) {
        TrackWindowSceneLog entry;
        entry.startDistanceCutoffMs = log.startDistanceCutoffMs;
        entry.identity = log.identity;
        entry.rowCount = log.rowCount;
        entry.filterRanges = log.filterRanges;
        entry.selectedRanges = log.selectedRanges;
        if (log.valuesAlongTrackMetric) {
            auto along = series(*log.valuesAlongTrackMetric);
            // The first bad series ends the whole call; a partly filled context is not returned.
            if (!along) return Err{std::move(along).error()};
            entry.valuesAlongTrackMetric = *along;
        } else {
            // An unset reference becomes an empty, non-null series, so the field holds a pointer
            // on both branches.
            entry.valuesAlongTrackMetric = std::make_shared<const std::vector<float>>();
        }
        auto value = series(log.valueMetric);
        if (!value) return Err{std::move(value).error()};
        entry.valueMetric = *value;
        auto color = series(log.colorMetric);
        if (!color) return Err{std::move(color).error()};
        entry.colorMetric = *color;
        entry.podiumEvidence = log.podiumEvidence;
        entry.maneuvers = log.maneuvers;
        entry.boardMovements = log.boardMovements;
        entry.segmentWinnerContext = log.segmentWinnerContext;
        out.logs.push_back(std::move(entry));
    }
    out.lines = context.lines;
    out.developerLines = context.developerLines;
    out.reachStarts = context.reachStarts;
    out.roundingCuts = context.roundingCuts;
    out.xmlBoundaries = context.xmlBoundaries;
    out.xmlMarks = context.xmlMarks;
    out.startTimeMs = context.startTimeMs;
    out.mapProjection = context.mapProjection;
    return out;
}

}  // namespace tillerwise::core::track::window
