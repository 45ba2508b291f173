/*
 * Builds track source requests and turns the byte descriptors of a log's columns into checked,
 * typed views. log_buffers first picks the bytes that each of the six columns addresses, either
 * the shared buffer or the column's own in-place bytes. column_views then resolves the descriptors
 * against those bytes. Buffers and views are plain pointers into memory owned elsewhere, so the
 * request and the in-place owners must outlive them.
 */
#include "track/prepared_source.hpp"

namespace tillerwise::core::track {

TrackPreparedSourceRequest TrackPreparedSourceRequest::make(uint64_t source_revision, uint64_t projection_revision,
                                                            std::vector<uint8_t> packed_bytes,
                                                            std::vector<TrackPreparedLogSource> logs) {
    TrackPreparedSourceRequest request;
    request.contractName = std::string(kTrackPreparedSourceContractName);
    request.contractVersion = kTrackPreparedSourceContractVersion;
    request.sourceRevision = source_revision;
    request.projectionRevision = projection_revision;
    request.packedBytes = std::move(packed_bytes);
    request.logs = std::move(logs);
    return request;
}

namespace {

// The needed size comes from the element count, not from the declared byte length, which only has
// to be large enough. Ten 8-byte elements at offset 40 need 80 declared bytes and a buffer of at
// least 120.
std::optional<TrackColumnView> view_of(std::span<const uint8_t> buffer, const TrackPackedColumn& column) {
    const auto type = parse_packed_element_type(column.type);
    if (!type) return std::nullopt;
    uint64_t bytes = 0;
    uint64_t end = 0;
    if (__builtin_mul_overflow(column.length, packed_element_size(*type), &bytes)) return std::nullopt;
    if (column.bytes.byteLength < bytes) return std::nullopt;
    // The overflow test runs first, so a wrapped end is never compared with the buffer size.
    if (__builtin_add_overflow(column.bytes.offset, bytes, &end) || end > buffer.size()) return std::nullopt;
    return TrackColumnView{buffer.data() + column.bytes.offset, column.length, *type};
}

}  // namespace

std::optional<TrackLogColumnViews> column_views(std::span<const uint8_t> buffer, const TrackPreparedLogSource& log) {
    return column_views(TrackLogBuffers::of(buffer), log);
}

TrackLogBuffers log_buffers(std::span<const uint8_t> buffer, const TrackInPlaceLogColumns* in_place) {
    TrackLogBuffers buffers = TrackLogBuffers::of(buffer);
    if (in_place == nullptr) return buffers;
    for (std::size_t k = 0; k < kTrackSourceColumnCount; ++k) {
        // The descriptor's offset now counts from the start of the in-place bytes.
        if ((*in_place)[k]) buffers.columns[k] = (*in_place)[k]->bytes;
    }
    return buffers;
}

TrackLogBuffers TrackPreparedSourceRequest::buffers(std::size_t index) const {
    return log_buffers(packedBytes, index < inPlace.size() ? &inPlace[index] : nullptr);
}

std::optional<TrackLogColumnViews> column_views(const TrackLogBuffers& buffers, const TrackPreparedLogSource& log) {
    const auto& b = buffers.columns;
    const auto x = view_of(b[0], log.columns.x);
    const auto y = view_of(b[1], log.columns.y);
    const auto ts = view_of(b[2], log.columns.ts);
    const auto seq = view_of(b[3], log.columns.seq);
    const auto cog = view_of(b[4], log.columns.cog);
    const auto heading = view_of(b[5], log.columns.heading);
    // One unresolved column rejects the whole log. Column lengths are not compared with rowCount
    // here.
    if (!x || !y || !ts || !seq || !cog || !heading) return std::nullopt;
    return TrackLogColumnViews{*x, *y, *ts, *seq, *cog, *heading};
}

}  // namespace tillerwise::core::track
