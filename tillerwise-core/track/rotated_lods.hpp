#pragma once
// Five levels of detail per log: every row, then rows thinned by a distance filter and a
// Douglas–Peucker pass with growing tolerances; each level turned into the wind frame.

#include "track/packed_levels.hpp"
#include "track/prepared_source.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::track {

inline constexpr int kTrackLevelCount = 5;

// 0, 0.8, 2, 5 m for levels 0 to 3; 12 m for level 4 and above (and for a negative level).
double level_tolerance_m(int32_t level);

// Median of one row's time step over about 600 strided pairs; 1000 ms without a sample.
double typical_sample_interval_ms(const TrackColumnView& ts, uint64_t row_count);
// max(6 × interval, 2000) ms.
double gap_threshold_ms(double interval_ms);

// A sequence value rounded half away from zero and saturated to i32; `row` (clamped) when the
// value is not finite.
int32_t rounded_track_seq(double value, uint32_t row);

// Rows a level keeps, ascending.
std::vector<uint32_t> select_level_rows(const TrackLogColumnViews& views, uint64_t row_count, int32_t level,
                                        double gap_threshold_ms);

// The same for several levels of one log: the rows with a finite position and time are gathered
// once into contiguous arrays, and the working arrays are kept from one level (and log) to the
// next. The views must outlive the calls of `rows` after `start`.
class TrackLevelRowSelector {
public:
    void start(const TrackLogColumnViews& views, uint64_t row_count, double gap_threshold_ms);
    std::vector<uint32_t> rows(int32_t level);

private:
    // Bounds of a node's points: their box, and how far they lie at most from the chord of the
    // node's first point to its last.
    struct Box {
        double min_x, max_x, min_y, max_y, reach;
    };
    struct Node {
        double bound;  // no point under the node is farther (squared, widened)
        uint32_t level;
        std::size_t index;
        bool operator<(const Node& other) const { return bound < other.bound; }
    };
    void gather();
    void build_tree(std::size_t m);
    std::optional<std::size_t> farthest(std::size_t first, std::size_t last, double tol_sq);

    const TrackLogColumnViews* views_ = nullptr;
    uint32_t n_ = 0;
    double gap_ms_ = 0.0;
    bool gathered_ = false;
    // The rows with finite x, y and ts: the first `finite_count_` of `finite_room_` entries.
    std::unique_ptr<uint32_t[]> finite_row_;
    std::unique_ptr<double[]> finite_x_, finite_y_, finite_ts_;
    std::size_t finite_count_ = 0;
    std::size_t finite_room_ = 0;
    // The distance filter's kept points of the current level, at the front.
    std::vector<uint32_t> kept_row_;
    std::vector<double> kept_x_, kept_y_;
    std::vector<uint8_t> marked_;
    std::vector<std::pair<std::size_t, std::size_t>> stack_;
    // Bounding boxes of blocks of kept points: level l of the tree at tree_[tree_start_[l]], its
    // entry k the blocks k·2^l .. (k+1)·2^l − 1.
    std::vector<Box> tree_;
    std::vector<std::size_t> tree_start_;
    double slack_ = 0.0;
    // Whether the kept points are small enough to be screened by their scaled distances.
    bool screen_ = false;
    std::vector<Node> heap_;
};

// The selected rows of a log, per level, in ascending level order.
using TrackLevelRows = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;

RotatedTrackLod build_rotated_lod(std::span<const uint8_t> buffer, const TrackPreparedLogSource& log,
                                  std::span<const uint32_t> rows, uint32_t level, double angle_deg);
RotatedTrackLod build_rotated_lod(const TrackLogBuffers& buffers, const TrackPreparedLogSource& log,
                                  std::span<const uint32_t> rows, uint32_t level, double angle_deg);

struct PreparedTrackLogResult {
    uint32_t log_index = 0;
    std::string logId;
    std::vector<TrackPreparedLevel> lods;
    double rotation_deg = 0.0;
    uint64_t wind_revision = 0;
    uint64_t projection_revision = 0;
    std::vector<uint8_t> packed_bytes;
    double lod_ms = 0.0;
    double window_ms = 0.0;
    double copy_ms = 0.0;
    uint32_t row_count = 0;
    uint32_t point_count = 0;
};

// None for a blank log id, no rows or no level. The levels are written into the result's own
// buffer.
std::optional<PreparedTrackLogResult> compute_track_log_rotated_lods(std::span<const uint8_t> buffer,
                                                                     const TrackPreparedLogSource& log,
                                                                     const TrackLevelRows& level_rows,
                                                                     double angle_deg, uint64_t wind_revision,
                                                                     uint64_t projection_revision);

// The same written straight into `out` from `end` on, as if the log's own buffer were appended
// there without padding: arrays aligned relative to `end`, offsets absolute in `out`. `end`
// moves past the written bytes; `out` may hold more bytes after it (the caller trims). The
// result's own buffer stays empty. With `angle_only`, `out` already holds at the same places
// what an earlier call wrote for this log and these rows at another angle: only x, y and the
// bounds index, which depend on the angle, are written again. With `in_place` (the columns of
// `buffers` read in place, by their owners), a level of consecutive rows reads its time,
// sequence, source rows, course and heading from those columns where they are the same values
// (see TrackPreparedLevel::in_place) rather than writing them.
std::optional<PreparedTrackLogResult> append_track_log_rotated_lods(std::vector<uint8_t>& out, std::size_t& end,
                                                                    std::span<const uint8_t> buffer,
                                                                    const TrackPreparedLogSource& log,
                                                                    const TrackLevelRows& level_rows, double angle_deg,
                                                                    uint64_t wind_revision,
                                                                    uint64_t projection_revision,
                                                                    bool angle_only = false);
std::optional<PreparedTrackLogResult> append_track_log_rotated_lods(std::vector<uint8_t>& out, std::size_t& end,
                                                                    const TrackLogBuffers& buffers,
                                                                    const TrackPreparedLogSource& log,
                                                                    const TrackLevelRows& level_rows, double angle_deg,
                                                                    uint64_t wind_revision,
                                                                    uint64_t projection_revision,
                                                                    bool angle_only = false,
                                                                    const TrackInPlaceLogColumns* in_place = nullptr);

}  // namespace tillerwise::core::track
