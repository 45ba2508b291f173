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

std::optional<TrackColumnView> view_of(std::span<const uint8_t> buffer, const TrackPackedColumn& column) {
    const auto type = parse_packed_element_type(column.type);
    if (!type) return std::nullopt;
    uint64_t bytes = 0;
    uint64_t end = 0;
    if (__builtin_mul_overflow(column.length, packed_element_size(*type), &bytes)) return std::nullopt;
    if (column.bytes.byteLength < bytes) return std::nullopt;
    if (__builtin_add_overflow(column.bytes.offset, bytes, &end) || end > buffer.size()) return std::nullopt;
    return TrackColumnView{buffer.data() + column.bytes.offset, column.length, *type};
}

}  // namespace

std::optional<TrackLogColumnViews> column_views(std::span<const uint8_t> buffer, const TrackPreparedLogSource& log) {
    const auto x = view_of(buffer, log.columns.x);
    const auto y = view_of(buffer, log.columns.y);
    const auto ts = view_of(buffer, log.columns.ts);
    const auto seq = view_of(buffer, log.columns.seq);
    const auto cog = view_of(buffer, log.columns.cog);
    const auto heading = view_of(buffer, log.columns.heading);
    if (!x || !y || !ts || !seq || !cog || !heading) return std::nullopt;
    return TrackLogColumnViews{*x, *y, *ts, *seq, *cog, *heading};
}

}  // namespace tillerwise::core::track
