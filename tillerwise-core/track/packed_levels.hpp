#pragma once
// A rotated level of detail, its seven packed arrays and the bounds index of 16-point leaves.

#include "track/packed_columns.hpp"
#include "track/prepared_source.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tillerwise::core::track {

// Arrays of equal length in selection order; x and y are a NaN pair where a point cannot be
// turned.
struct RotatedTrackLod {
    std::vector<float> x;
    std::vector<float> y;
    std::vector<double> ts;
    std::vector<int32_t> seq;
    std::vector<int32_t> sourceIndex;
    uint32_t level = 0;
};

struct TrackPackedLevelColumns {
    TrackPackedColumn x;
    TrackPackedColumn y;
    TrackPackedColumn ts;
    TrackPackedColumn seq;
    TrackPackedColumn sourceIndex;
    TrackPackedColumn cog;
    TrackPackedColumn heading;
};

inline constexpr uint32_t kBoundsLeafSize = 16;

// A complete binary tree in arrays: node 1 is the root, leaves are leafBase..nodeCount−1.
struct TrackWindowSpatialIndex {
    uint32_t leafSize = kBoundsLeafSize;
    uint32_t leafBase = 1;
    uint32_t nodeCount = 2;
    uint32_t invalidCoordinateCount = 0;
    std::optional<int32_t> firstInvalidSrcIdx;
    TrackPackedColumn minX;
    TrackPackedColumn maxX;
    TrackPackedColumn minY;
    TrackPackedColumn maxY;
    TrackPackedColumn finiteCount;
};

struct TrackPreparedLevel {
    uint32_t lod = 0;
    double epsilonMeters = 0.0;
    uint32_t pointCount = 0;
    TrackPackedLevelColumns columns;
    std::optional<TrackWindowSpatialIndex> bounds;
};

// Appends x, y (f32), ts (f64), seq, sourceIndex (i32), then cog and heading gathered from the
// source rows (NaN where the source has none).
TrackPackedLevelColumns pack_level(std::vector<uint8_t>& out, std::span<const uint8_t> source_buffer,
                                   const TrackPreparedLogSource& log, const RotatedTrackLod& level);
// Same, with the log's views resolved already (none: the log has no views).
TrackPackedLevelColumns pack_level(std::vector<uint8_t>& out, const std::optional<TrackLogColumnViews>& views,
                                   const RotatedTrackLod& level);

TrackWindowSpatialIndex build_bounds_index(std::vector<uint8_t>& out, const RotatedTrackLod& level);

// Adds `by` (saturating) to every byte offset of the level's arrays and of its bounds index.
void shift_level_offsets(TrackPreparedLevel& level, uint64_t by);

}  // namespace tillerwise::core::track
