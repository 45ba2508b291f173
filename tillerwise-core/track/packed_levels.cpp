#include "track/packed_levels.hpp"

#include "base/saturating.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::track {

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> gather(const TrackColumnView* column, std::span<const int32_t> rows) {
    std::vector<float> out(rows.size(), kNaNf);
    if (column == nullptr) return out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int32_t r = rows[i];
        if (r >= 0 && static_cast<uint64_t>(r) < column->length) out[i] = static_cast<float>(column->at(r));
    }
    return out;
}

void shift(TrackPackedColumn& column, uint64_t by) { column.bytes.offset = saturating_add(column.bytes.offset, by); }

}  // namespace

TrackPackedLevelColumns pack_level(std::vector<uint8_t>& out, const std::optional<TrackLogColumnViews>& views,
                                   const RotatedTrackLod& level) {
    TrackPackedLevelColumns columns;
    columns.x = append_f32_array(out, level.x);
    columns.y = append_f32_array(out, level.y);
    columns.ts = append_f64_array(out, level.ts);
    columns.seq = append_i32_array(out, level.seq);
    columns.sourceIndex = append_i32_array(out, level.sourceIndex);
    const std::vector<float> cog = gather(views ? &views->cog : nullptr, level.sourceIndex);
    columns.cog = append_f32_array(out, cog);
    const std::vector<float> heading = gather(views ? &views->heading : nullptr, level.sourceIndex);
    columns.heading = append_f32_array(out, heading);
    return columns;
}

TrackPackedLevelColumns pack_level(std::vector<uint8_t>& out, std::span<const uint8_t> source_buffer,
                                   const TrackPreparedLogSource& log, const RotatedTrackLod& level) {
    return pack_level(out, column_views(source_buffer, log), level);
}

TrackWindowSpatialIndex build_bounds_index(std::vector<uint8_t>& out, const RotatedTrackLod& level) {
    const std::size_t n = std::min(level.x.size(), level.y.size());
    uint64_t leaf_base = 1;
    if (n >= 17) {
        const uint64_t leaves = (static_cast<uint64_t>(n) + kBoundsLeafSize - 1) / kBoundsLeafSize;
        while (leaf_base < leaves) leaf_base <<= 1;
    }
    const std::size_t nodes = static_cast<std::size_t>(leaf_base * 2);
    std::vector<float> min_x(nodes, kInf), max_x(nodes, -kInf), min_y(nodes, kInf), max_y(nodes, -kInf);
    std::vector<uint32_t> finite(nodes, 0);

    TrackWindowSpatialIndex index;
    index.leafBase = saturating_cast<uint32_t>(leaf_base);
    index.nodeCount = saturating_cast<uint32_t>(leaf_base * 2);
    for (std::size_t j = 0; j < n; ++j) {
        const float x = level.x[j];
        const float y = level.y[j];
        const bool valid = std::isfinite(x) && std::isfinite(y) && std::fabs(x) < 1e8f && std::fabs(y) < 1e8f;
        if (!valid) {
            saturating_increment(index.invalidCoordinateCount);
            if (!index.firstInvalidSrcIdx && j < level.sourceIndex.size()) index.firstInvalidSrcIdx = level.sourceIndex[j];
            continue;
        }
        const std::size_t leaf = static_cast<std::size_t>(leaf_base) + j / kBoundsLeafSize;
        min_x[leaf] = std::min(min_x[leaf], x);
        max_x[leaf] = std::max(max_x[leaf], x);
        min_y[leaf] = std::min(min_y[leaf], y);
        max_y[leaf] = std::max(max_y[leaf], y);
        saturating_increment(finite[leaf]);
    }
    if (n >= 17) {
        for (std::size_t i = static_cast<std::size_t>(leaf_base) - 1; i >= 1; --i) {
            const std::size_t a = 2 * i;
            const std::size_t b = 2 * i + 1;
            min_x[i] = std::min(min_x[a], min_x[b]);
            max_x[i] = std::max(max_x[a], max_x[b]);
            min_y[i] = std::min(min_y[a], min_y[b]);
            max_y[i] = std::max(max_y[a], max_y[b]);
            finite[i] = saturating_add(finite[a], finite[b]);
        }
    }
    index.minX = append_f32_array(out, min_x);
    index.maxX = append_f32_array(out, max_x);
    index.minY = append_f32_array(out, min_y);
    index.maxY = append_f32_array(out, max_y);
    index.finiteCount = append_u32_array(out, finite);
    return index;
}

void shift_level_offsets(TrackPreparedLevel& level, uint64_t by) {
    TrackPackedLevelColumns& c = level.columns;
    for (TrackPackedColumn* column : {&c.x, &c.y, &c.ts, &c.seq, &c.sourceIndex, &c.cog, &c.heading}) shift(*column, by);
    if (level.bounds) {
        TrackWindowSpatialIndex& b = *level.bounds;
        for (TrackPackedColumn* column : {&b.minX, &b.maxX, &b.minY, &b.maxY, &b.finiteCount}) shift(*column, by);
    }
}

}  // namespace tillerwise::core::track
