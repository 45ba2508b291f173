/*
 * Cuts a rotated level down to the asked source rows and keeps the line exact at every cut. The
 * ranges and the optional time window name boundary rows, and these are merged in row order with
 * the level's own rows; boundary_point looks up or computes those the level does not hold. Output
 * is five parallel arrays with NaN points between ranges, so they must grow and shrink together.
 * Two checks spot a single range that needs no merge, answered by the level itself or a view into
 * it. The binary searches need sourceIndex in ascending order.
 */
#include "track/level_filter.hpp"

#include "geo/rotation.hpp"
#include "track/rotated_lods.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tillerwise::core::track {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

// Position of `row` in the ascending source indexes, or none.
std::optional<std::size_t> find_row(std::span<const int32_t> source_index, int64_t row) {
    // Tested before the cast below: a larger row would narrow to another int32 value and could
    // match the wrong entry.
    if (row > kI32Max) return std::nullopt;
    const auto it = std::lower_bound(source_index.begin(), source_index.end(), static_cast<int32_t>(row));
    if (it == source_index.end() || *it != row) return std::nullopt;
    return static_cast<std::size_t>(it - source_index.begin());
}

// A column shorter than the index does not fail: a missing position or time becomes NaN, and a
// missing seq becomes the row number.
TrackBoundaryPoint level_entry(const RotatedTrackLod& level, std::size_t at, int64_t row) {
    TrackBoundaryPoint p;
    p.present = true;
    p.x = at < level.x.size() ? level.x[at] : kNaNf;
    p.y = at < level.y.size() ? level.y[at] : kNaNf;
    p.ts = at < level.ts.size() ? level.ts[at] : kNaN;
    p.seq = at < level.seq.size() ? level.seq[at] : static_cast<int32_t>(row);
    p.sourceIndex = static_cast<int32_t>(row);
    return p;
}

void append_point(RotatedTrackLod& out, float x, float y, double ts, int32_t seq, int32_t source_index) {
    out.x.push_back(x);
    out.y.push_back(y);
    out.ts.push_back(ts);
    out.seq.push_back(seq);
    out.sourceIndex.push_back(source_index);
}

void pop_point(RotatedTrackLod& out) {
    out.x.pop_back();
    out.y.pop_back();
    out.ts.pop_back();
    out.seq.pop_back();
    out.sourceIndex.pop_back();
}

// First row of [lo, hi) for which `pred` holds, assuming it holds from some row onwards.
template <typename Pred>
uint64_t partition_row(uint64_t lo, uint64_t hi, Pred pred) {
    // With no matching row the answer is the original hi, which must not be read as a match. For
    // [0, 8) and a predicate true from 5, mid is 4 (false), 6 (true), 5 (true), and the answer is
    // 5.
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (pred(mid)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

}  // namespace

TrackBoundaryPoint boundary_point(const TrackLogBuffers& buffers, const TrackPreparedLogSource& log,
                                  const RotatedTrackLod& level, const RotatedTrackLod& full_resolution, int64_t row,
                                  double angle_deg) {
    if (row < 0) return {};
    // The level's entry is taken as it stands, even with a NaN position. Only the full-resolution
    // entry must be finite; otherwise the source columns decide.
    if (const auto at = find_row(level.sourceIndex, row)) return level_entry(level, *at, row);
    if (const auto at = find_row(full_resolution.sourceIndex, row)) {
        const TrackBoundaryPoint p = level_entry(full_resolution, *at, row);
        if (std::isfinite(p.x) && std::isfinite(p.y)) return p;
    }
    if (static_cast<uint64_t>(row) >= log.rowCount) return {};
    const uint64_t r = static_cast<uint64_t>(row);
    const auto& b = buffers.columns;
    const double x = read_packed_value(b[0], log.columns.x, r);
    const double y = read_packed_value(b[1], log.columns.y, r);
    TrackBoundaryPoint p;
    p.present = true;
    p.ts = read_packed_value(b[2], log.columns.ts, r);
    p.seq = rounded_track_seq(read_packed_value(b[3], log.columns.seq, r), static_cast<uint32_t>(std::min<int64_t>(row, kI32Max)));
    p.sourceIndex = static_cast<int32_t>(std::min<int64_t>(row, kI32Max));
    // The angle matters only on this path, since points from the levels are already rotated. It
    // must be the angle the levels were built with, or computed points would lie off the line.
    const auto [rx, ry] = geo::rotate_point_f32(x, y, angle_deg);
    p.x = rx;
    p.y = ry;
    return p;
}

RotatedTrackLod filter_lod_to_source_ranges(std::span<const uint8_t> buffer, const TrackPreparedLogSource& log,
                                            const RotatedTrackLod& level, const RotatedTrackLod& full_resolution,
                                            std::span<const int32_t> ranges,
                                            const std::optional<TrackTimeWindow>& time_window, double angle_deg) {
    return filter_lod_to_source_ranges(TrackLogBuffers::of(buffer), log, level, full_resolution, ranges, time_window,
                                       angle_deg);
}

RotatedTrackLod filter_lod_to_source_ranges(const TrackLogBuffers& buffers, const TrackPreparedLogSource& log,
                                            const RotatedTrackLod& level, const RotatedTrackLod& full_resolution,
                                            std::span<const int32_t> ranges,
                                            const std::optional<TrackTimeWindow>& time_window, double angle_deg) {
    // No ranges means no cut: the level comes back whole and the time window is ignored. A lone
    // value forms no pair and gives a level without points.
    if (ranges.empty()) return level;
    RotatedTrackLod out;
    out.level = level.level;
    if (ranges.size() == 1) return out;

    std::optional<std::pair<double, double>> window;
    // Both ends must be finite for the window to count, and minmax orders them, so 500 to 200 acts
    // as 200 to 500. The window only adds boundary rows; it drops none that the ranges keep.
    if (time_window && time_window->enabled && std::isfinite(time_window->from_ts_ms) &&
        std::isfinite(time_window->to_ts_ms)) {
        window = std::minmax(time_window->from_ts_ms, time_window->to_ts_ms);
    }
    auto ts_at = [&](uint64_t r) { return read_packed_value(buffers.columns[2], log.columns.ts, r); };

    int64_t last_row = -1;
    bool ends_with_gap = false;
    const auto& index = level.sourceIndex;
    // Room for every point the ranges can keep: the level's rows inside each, up to four boundary
    // rows and a gap marker.
    std::size_t room = 0;
    for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) {
        const int64_t s = std::max<int64_t>(ranges[i], 0);
        const int64_t e = std::max<int64_t>(ranges[i + 1], s);
        if (s == e) continue;
        room += static_cast<std::size_t>(std::lower_bound(index.begin(), index.end(), e) -
                                         std::lower_bound(index.begin(), index.end(), s)) + 5;
    }
    out.x.reserve(room);
    out.y.reserve(room);
    out.ts.reserve(room);
    out.seq.reserve(room);
    out.sourceIndex.reserve(room);
    std::vector<int64_t> boundary;
    for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) {
        const int64_t s = std::max<int64_t>(ranges[i], 0);
        const int64_t e = std::max<int64_t>(ranges[i + 1], s);
        if (s == e) continue;
        // [lo, hi) are the level's positions whose rows lie in [s, e). With rows 10, 14, 18 and
        // the range [12, 20), lo is 1 and hi is 3.
        const std::size_t lo = static_cast<std::size_t>(std::lower_bound(index.begin(), index.end(), s) - index.begin());
        const std::size_t hi = static_cast<std::size_t>(std::lower_bound(index.begin(), index.end(), e) - index.begin());

        // The range's end rows are wanted even if the level lacks them. The end is exclusive,
        // hence e - 1; a one-row range lists its row twice until the unique step below.
        boundary.assign({s, e - 1});
        if (window) {
            const uint64_t a = std::min<uint64_t>(static_cast<uint64_t>(s), log.rowCount);
            const uint64_t b = std::min<uint64_t>(static_cast<uint64_t>(e), log.rowCount);
            uint64_t first = partition_row(a, b, [&](uint64_t r) {
                const double t = ts_at(r);
                return std::isfinite(t) && t >= window->first;
            });
            while (first < b && !std::isfinite(ts_at(first))) ++first;
            if (first < b) boundary.push_back(std::min<int64_t>(static_cast<int64_t>(first), kI32Max));
            // This search gives the first row past the window's end, or b if there is none. The
            // walk back from it skips rows without a finite time, so the boundary is a row with a
            // real timestamp.
            const uint64_t after = partition_row(a, b, [&](uint64_t r) {
                const double t = ts_at(r);
                return std::isfinite(t) && t > window->second;
            });
            for (uint64_t r = after; r > static_cast<uint64_t>(s);) {
                --r;
                if (std::isfinite(ts_at(r))) {
                    boundary.push_back(std::min<int64_t>(static_cast<int64_t>(r), kI32Max));
                    break;
                }
            }
        }
        std::sort(boundary.begin(), boundary.end());
        boundary.erase(std::unique(boundary.begin(), boundary.end()), boundary.end());
        std::erase_if(boundary, [&](int64_t r) { return r < s || r >= e; });

        std::size_t p = lo;
        std::size_t bi = 0;
        while (p < hi || bi < boundary.size()) {
            // A boundary row goes in when it precedes the next level row or the level's rows have
            // run out. On a tie the level's point is used and the boundary entry is skipped. Level
            // rows 14, 18 with boundaries 12, 19 give 12, 14, 18, 19.
            if (bi < boundary.size() && (p >= hi || boundary[bi] < index[p])) {
                const TrackBoundaryPoint point = boundary_point(buffers, log, level, full_resolution, boundary[bi], angle_deg);
                if (point.present && point.sourceIndex >= 0 && point.sourceIndex != last_row) {
                    append_point(out, point.x, point.y, point.ts, point.seq, point.sourceIndex);
                    last_row = point.sourceIndex;
                    ends_with_gap = false;
                }
                ++bi;
                continue;
            }
            const int32_t row = index[p];
            if (row >= 0 && row != last_row) {
                const TrackBoundaryPoint point = level_entry(level, p, row);
                append_point(out, point.x, point.y, point.ts, point.seq, row);
                last_row = row;
                ends_with_gap = false;
            }
            while (bi < boundary.size() && boundary[bi] == row) ++bi;
            ++p;
        }
        // A range that added no points leaves the earlier marker at the end, so two markers never
        // stand together. Resetting last_row lets the next range begin with the row that ended
        // this one.
        if (!out.x.empty() && !ends_with_gap) {
            append_point(out, kNaNf, kNaNf, kNaN, -1, -1);
            last_row = -1;
            ends_with_gap = true;
        }
    }
    // Markers only separate ranges, so the final one goes, then any trailing points without a
    // finite position. The output ends in a finite point or is empty.
    if (ends_with_gap) {
        pop_point(out);
        while (!out.x.empty() && (!std::isfinite(out.x.back()) || !std::isfinite(out.y.back()))) pop_point(out);
    }
    return out;
}

bool source_ranges_keep_whole_level(const RotatedTrackLod& level, std::span<const int32_t> ranges) {
    if (ranges.size() < 2 || ranges.size() > 3) return false;  // an odd last value is ignored
    const int64_t s = std::max<int64_t>(ranges[0], 0);
    const int64_t e = std::max<int64_t>(ranges[1], s);
    const auto& index = level.sourceIndex;
    const std::size_t n = index.size();
    // Column lengths must agree because the filter would fill short columns through level_entry,
    // and its result would then differ from the level.
    if (s == e || n == 0 || level.x.size() != n || level.y.size() != n || level.ts.size() != n || level.seq.size() != n) {
        return false;
    }
    if (index.front() != s || index.back() != e - 1) return false;
    if (!std::isfinite(level.x.back()) || !std::isfinite(level.y.back())) return false;
    // The filter drops a repeated row, so a level with equal neighbours is not what it would
    // return.
    for (std::size_t i = 1; i < n; ++i) {
        if (index[i] <= index[i - 1]) return false;
    }
    return true;
}

std::optional<TrackLevelRun> source_range_level_run(const RotatedTrackLod& level, std::span<const int32_t> ranges) {
    if (ranges.size() < 2 || ranges.size() > 3) return std::nullopt;  // an odd last value is ignored
    const int64_t s = std::max<int64_t>(ranges[0], 0);
    const int64_t e = std::max<int64_t>(ranges[1], s);
    const auto& index = level.sourceIndex;
    const std::size_t n = index.size();
    if (s == e || n == 0 || level.x.size() != n || level.y.size() != n || level.ts.size() != n || level.seq.size() != n) {
        return std::nullopt;
    }
    const std::size_t lo = static_cast<std::size_t>(std::lower_bound(index.begin(), index.end(), s) - index.begin());
    const std::size_t hi = static_cast<std::size_t>(std::lower_bound(index.begin(), index.end(), e) - index.begin());
    // The lo >= hi test comes first to keep index[hi - 1] in bounds. For rows 0, 10, 20, 30 and
    // the range {10, 21}, lo is 1 and hi is 3: rows 10 and 20 are the exact ends, so the run is
    // [1, 3).
    if (lo >= hi || index[lo] != s || index[hi - 1] != e - 1) return std::nullopt;
    if (!std::isfinite(level.x[hi - 1]) || !std::isfinite(level.y[hi - 1])) return std::nullopt;
    for (std::size_t i = lo + 1; i < hi; ++i) {
        if (index[i] <= index[i - 1]) return std::nullopt;
    }
    return TrackLevelRun{lo, hi};
}

RotatedTrackLod view_level_run(const RotatedTrackLod& level, TrackLevelRun run) {
    // Needs first <= last <= the length of every column, as the subtraction is unsigned and
    // subspan does not check. A run from source_range_level_run on the same level meets this.
    const std::size_t count = run.last - run.first;
    RotatedTrackLod out;
    out.x = TrackLodArray<float>::view(std::span<const float>(level.x).subspan(run.first, count));
    out.y = TrackLodArray<float>::view(std::span<const float>(level.y).subspan(run.first, count));
    out.ts = TrackLodArray<double>::view(std::span<const double>(level.ts).subspan(run.first, count));
    out.seq = TrackLodArray<int32_t>::view(std::span<const int32_t>(level.seq).subspan(run.first, count));
    out.sourceIndex = TrackLodArray<int32_t>::view(std::span<const int32_t>(level.sourceIndex).subspan(run.first, count));
    out.level = level.level;
    return out;
}

}  // namespace tillerwise::core::track
