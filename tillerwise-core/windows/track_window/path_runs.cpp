/*
 * Works out row ranges of a track: stretches of valid points, stretches without a time or sequence
 * gap, and their cuts with other ranges or a time window. The end of a TrackRowRange is exclusive.
 * continuous_runs takes its gap limit from path_gap_threshold_ms, so what counts as a gap depends
 * on the level's own spacing. The test for a valid point is written out in three functions, which
 * must stay alike.
 */
#include "windows/track_window/path_runs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::track::window {

namespace {

constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

// Rows outside the int32 range stop at 0 or the maximum, where a plain cast would wrap.
int32_t to_i32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, kI32Max)); }

}  // namespace

bool is_valid_track_point(const RotatedTrackLod& level, std::size_t i) {
    if (i >= level.x.size() || i >= level.y.size() || i >= level.ts.size() || i >= level.sourceIndex.size()) return false;
    return level.sourceIndex[i] >= 0 && std::isfinite(level.x[i]) && std::isfinite(level.y[i]) &&
           std::isfinite(level.ts[i]);
}

// Points valid at 0, 1 and 3 give the runs {0, 2} and {3, 1} as start and count, and 3 as the
// single break, since the first run adds none.
FinitePointRuns finite_point_runs(const RotatedTrackLod& level) {
    FinitePointRuns out;
    // Past the shortest column no point is valid.
    const std::size_t n = std::min({level.x.size(), level.y.size(), level.ts.size(), level.sourceIndex.size()});
    const float* x = level.x.data();
    const float* y = level.y.data();
    const double* ts = level.ts.data();
    const int32_t* source = level.sourceIndex.data();
    auto valid = [&](std::size_t i) {
        return source[i] >= 0 && std::isfinite(x[i]) && std::isfinite(y[i]) && std::isfinite(ts[i]);
    };
    std::size_t i = 0;
    while (i < n) {
        while (i < n && !valid(i)) ++i;
        if (i == n) break;
        const std::size_t start = i;
        while (i < n && valid(i)) ++i;
        if (!out.runs.empty()) out.breaks.push_back(start);
        out.runs.push_back({start, i - start, source[start], source[i - 1]});
    }
    return out;
}

// Six times the median spacing, but at least 2000: points 1000 ms apart give 6000, points 100 ms
// apart give 2000. The median keeps a few long pauses from raising the limit. Long tracks are
// sampled, 6000 points with step 10, and dividing by step brings a difference back to one point.
double path_gap_threshold_ms(std::span<const double> ts) {
    const std::size_t count = ts.size();
    if (count < 2) return 6000.0;
    const std::size_t step = std::max<std::size_t>(count / 600, 1);
    std::vector<double> kept;
    for (std::size_t i = 0; i + step < count; i += step) {
        if (!std::isfinite(ts[i]) || !std::isfinite(ts[i + step])) continue;
        const double d = std::fabs(ts[i + step] - ts[i]) / static_cast<double>(step);
        // Repeated times tell nothing of the spacing and would pull the median towards 0.
        if (d > 0) kept.push_back(d);
    }
    if (kept.empty()) return 6000.0;
    const std::size_t mid = kept.size() / 2;
    std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(mid), kept.end());
    return std::max(6.0 * kept[mid], 2000.0);
}

std::vector<TrackRowRange> continuous_runs(const RotatedTrackLod& level, std::span<const TrackRowRange> ranges,
                                           int64_t row_limit) {
    const double threshold = path_gap_threshold_ms(level.ts);
    std::vector<TrackRowRange> out;
    // Points past the shortest column are never valid; a seq past its column breaks the run.
    const int64_t valid_limit = static_cast<int64_t>(
        std::min({level.x.size(), level.y.size(), level.ts.size(), level.sourceIndex.size()}));
    const int64_t seq_size = static_cast<int64_t>(level.seq.size());
    const float* x = level.x.data();
    const float* y = level.y.data();
    const double* ts = level.ts.data();
    const int32_t* seq = level.seq.data();
    const int32_t* source = level.sourceIndex.data();
    for (const TrackRowRange& range : ranges) {
        const int64_t start = std::max<int64_t>(range.start, 0);
        const int64_t end = std::max<int64_t>(std::min<int64_t>(range.end, row_limit), start);
        // Reading stops at the shortest column, yet the last run is closed at `end` below, so it
        // can reach past the last valid point.
        const int64_t scan_end = std::min(end, std::max(valid_limit, start));
        int64_t run_start = -1;
        int64_t previous = -1;
        for (int64_t i = start; i < scan_end; ++i) {
            // An invalid point does not close the run itself. The next valid one does, if its seq
            // or time no longer follows the last valid point.
            if (!(source[i] >= 0 && std::isfinite(x[i]) && std::isfinite(y[i]) && std::isfinite(ts[i]))) continue;
            if (run_start < 0) {
                run_start = i;
                previous = i;
                continue;
            }
            const double dt = ts[i] - ts[previous];
            bool same = dt > 0 && dt <= threshold;
            if (same) {
                if (i >= seq_size || previous >= seq_size) {
                    same = false;
                } else {
                    // At the int32 maximum adding 1 would overflow, so the expected seq stays
                    // there.
                    const int32_t expected =
                        seq[previous] == std::numeric_limits<int32_t>::max() ? seq[previous] : seq[previous] + 1;
                    same = seq[i] == expected;
                }
            }
            if (!same) {
                if (i > run_start) out.push_back({to_i32(run_start), to_i32(i)});
                run_start = i;
            }
            previous = i;
        }
        if (run_start >= 0 && end > run_start) out.push_back({to_i32(run_start), to_i32(end)});
    }
    return out;
}

// Walks both lists once, so each must ascend without overlaps. {0, 10} and {20, 30} against {5,
// 25} give {5, 10} and {20, 25}.
std::vector<TrackRowRange> intersect_row_ranges(std::span<const TrackRowRange> a, std::span<const TrackRowRange> b,
                                                int64_t row_limit) {
    const int64_t limit = std::clamp<int64_t>(row_limit, 0, kI32Max);
    auto clamp = [&](int64_t v) { return std::clamp<int64_t>(v, 0, limit); };
    std::vector<TrackRowRange> out;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const int64_t as = clamp(a[i].start), ae = std::max(clamp(a[i].end), as);
        const int64_t bs = clamp(b[j].start), be = std::max(clamp(b[j].end), bs);
        const int64_t lower = std::max(as, bs);
        const int64_t upper = std::min(ae, be);
        if (lower < upper) out.push_back({static_cast<int32_t>(lower), static_cast<int32_t>(upper)});
        // The range that ends first cannot meet a later range of the other list, so it is the one
        // to leave.
        if (ae <= be) {
            ++i;
        } else {
            ++j;
        }
    }
    return out;
}

// Returns ascending positions in item_times, each once thanks to the break. A run covers the times
// from its first to its last row, both inclusive.
std::vector<std::size_t> items_within_runs(std::span<const double> item_times, std::span<const TrackRowRange> runs,
                                           std::span<const double> level_ts) {
    std::vector<std::size_t> kept;
    for (std::size_t k = 0; k < item_times.size(); ++k) {
        const double t = item_times[k];
        if (!std::isfinite(t)) continue;
        for (const TrackRowRange& run : runs) {
            if (run.start < 0 || run.end <= run.start || static_cast<std::size_t>(run.end) > level_ts.size()) continue;
            if (t >= level_ts[static_cast<std::size_t>(run.start)] && t <= level_ts[static_cast<std::size_t>(run.end) - 1]) {
                kept.push_back(k);
                break;
            }
        }
    }
    return kept;
}

// Levels 1 to 4 give 0.8, 2, 5 and 12, and higher levels share the 12. The list is empty when
// first is above last.
std::vector<double> lod_epsilon_ladder(int32_t first, int32_t last) {
    std::vector<double> out;
    for (int64_t level = first; level <= last; ++level) {
        out.push_back(level <= 0 ? 0.0 : level == 1 ? 0.8 : level == 2 ? 2.0 : level == 3 ? 5.0 : 12.0);
    }
    return out;
}

// With times 0, 10, 20, 30 and a window from 5 to 20, the range {0, 4} becomes {1, 3}; both bounds
// are inclusive. Without two finite bounds the ranges pass unchanged.
std::vector<TrackRowRange> ranges_within_time_window(std::span<const TrackRowRange> ranges, std::span<const double> ts,
                                                     std::optional<double> from_ts_ms, std::optional<double> to_ts_ms) {
    if (!from_ts_ms || !to_ts_ms || !std::isfinite(*from_ts_ms) || !std::isfinite(*to_ts_ms)) {
        return std::vector<TrackRowRange>(ranges.begin(), ranges.end());
    }
    const double lo = std::min(*from_ts_ms, *to_ts_ms);
    const double hi = std::max(*from_ts_ms, *to_ts_ms);
    const int64_t n = static_cast<int64_t>(ts.size());
    std::vector<TrackRowRange> out;
    for (const TrackRowRange& range : ranges) {
        const int64_t s = std::clamp<int64_t>(range.start, 0, n);
        const int64_t e = std::clamp<int64_t>(range.end, s, n);
        const auto begin = ts.begin();
        // Bisection needs ascending times within the range. A time that is not finite counts as
        // before the window here and as after it in the next search.
        const auto first = std::partition_point(begin + s, begin + e, [&](double t) { return !(std::isfinite(t) && t >= lo); });
        const auto last = std::partition_point(first, begin + e, [&](double t) { return std::isfinite(t) && t <= hi; });
        const int64_t a = first - begin, b = last - begin;
        if (a < b) out.push_back({to_i32(a), to_i32(b)});
    }
    return out;
}

// Filter ranges are handed on as given, without regard to row_count. The full log is one range
// capped at the int32 maximum, or none without rows.
std::vector<TrackRowRange> source_ranges_for_scope(uint64_t row_count, std::span<const TrackRowRange> filter_ranges,
                                                   bool full_log) {
    if (!full_log) return std::vector<TrackRowRange>(filter_ranges.begin(), filter_ranges.end());
    if (row_count == 0) return {};
    return {{0, static_cast<int32_t>(std::min<uint64_t>(row_count, std::numeric_limits<int32_t>::max()))}};
}

}  // namespace tillerwise::core::track::window
