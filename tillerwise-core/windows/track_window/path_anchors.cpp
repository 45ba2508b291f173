/*
 * Turns times or track fractions into positions on a prepared level and reads such a level back
 * from packed bytes. Runs count rows of the level's own arrays; sourceIndex leads from there to
 * the log's course, heading and value columns. The boat position and the run ends share one
 * interpolation, which stays within a single run, and the run ends then feed the selected path.
 * The searches are bisections, so times within a run and sourceIndex across the level must ascend.
 */
#include "windows/track_window/path_anchors.hpp"

#include "base/le_bytes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>

namespace tillerwise::core::track::window {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN past the last timestamp makes the range comparisons in boat_anchor_at false and fails the
// finite check in run_end_anchors.
double time_at(const RotatedTrackLod& level, std::size_t i) { return i < level.ts.size() ? level.ts[i] : kNaN; }

double angle_at(const TrackColumnView& column, int32_t row) {
    return column.at(static_cast<uint64_t>(std::max(row, 0)));
}

// Turns the short way round: for 350 and 10 with f 0.5 the shifted difference is 200, less 180 is
// a turn of 20, and 350 + 10 wraps to 0. The added 360 lifts a remainder that fmod left negative.
// If one angle is missing the other is used unblended.
std::optional<double> blend_angle(double a, double b, double f) {
    std::optional<double> out;
    if (std::isfinite(a) && std::isfinite(b)) {
        out = a + f * (std::fmod(std::fmod(b - a + 540.0, 360.0) + 360.0, 360.0) - 180.0);
    } else if (std::isfinite(a)) {
        out = a;
    } else if (std::isfinite(b)) {
        out = b;
    }
    if (out) {
        double r = std::fmod(*out, 360.0);
        if (r < 0) r += 360.0;
        out = r;
    }
    return out;
}

double value_at(std::span<const float> values, int32_t row) {
    if (row < 0 || static_cast<std::size_t>(row) >= values.size()) return kNaN;
    return values[static_cast<std::size_t>(row)];
}

}  // namespace

// Blends the two points around t. With times 0, 10, 20, 30 and t 25, insertion and upper are 3,
// lower is 2 and f is 0.5. A t outside the run lands on its first or last point, so the returned
// timestamp can differ from t.
std::optional<TrackAnchor> interpolate_anchor(const TrackRowRange& run, const RotatedTrackLod& level,
                                              const TrackSourceAngles& source, std::span<const float> values,
                                              double t, uint32_t log_index) {
    if (!source) return std::nullopt;
    const std::size_t n = std::min({level.x.size(), level.y.size(), level.ts.size(), level.sourceIndex.size()});
    if (run.start < 0 || run.end <= run.start || static_cast<std::size_t>(run.end) > n) return std::nullopt;
    const std::size_t start = static_cast<std::size_t>(run.start), end = static_cast<std::size_t>(run.end);
    const auto first_not_below = std::lower_bound(level.ts.begin() + static_cast<std::ptrdiff_t>(start),
                                                  level.ts.begin() + static_cast<std::ptrdiff_t>(end), t);
    const std::size_t insertion = static_cast<std::size_t>(first_not_below - level.ts.begin());
    // Past the run's last time insertion equals end, so upper is pulled back. At the run's start
    // lower equals upper, which keeps the previous run's last point out of the blend.
    const std::size_t upper = std::min(end - 1, insertion);
    const std::size_t lower = std::max(start, upper == 0 ? 0 : upper - 1);
    const double tl = level.ts[lower], tu = level.ts[upper];
    double f = 0.0;
    // Equal times would divide by zero; f then stays 0 and the lower point is taken.
    if (lower < upper && tl != tu && !(tl > tu)) f = std::clamp((t - tl) / (tu - tl), 0.0, 1.0);
    TrackAnchor a;
    a.logIndex = log_index;
    a.timestampMs = tl + (tu - tl) * f;
    a.x = level.x[lower] + (static_cast<double>(level.x[upper]) - level.x[lower]) * f;
    a.y = level.y[lower] + (static_cast<double>(level.y[upper]) - level.y[lower]) * f;
    a.leftSourceIndex = level.sourceIndex[lower];
    a.rightSourceIndex = level.sourceIndex[upper];
    a.interpolation = f;
    a.cogDeg = blend_angle(angle_at(source->cog, a.leftSourceIndex), angle_at(source->cog, a.rightSourceIndex), f);
    a.headingDeg =
        blend_angle(angle_at(source->heading, a.leftSourceIndex), angle_at(source->heading, a.rightSourceIndex), f);
    const double va = value_at(values, a.leftSourceIndex), vb = value_at(values, a.rightSourceIndex);
    // One finite neighbour is enough and is taken unblended; with none the value stays unset
    // instead of becoming NaN.
    if (std::isfinite(va) && std::isfinite(vb)) {
        a.value = va + f * (vb - va);
    } else if (std::isfinite(va)) {
        a.value = va;
    } else if (std::isfinite(vb)) {
        a.value = vb;
    }
    return a;
}

// Takes the first run whose time span contains the cursor, else the nearest in time. With runs
// over 0 to 10 and 20 to 30 and a cursor at 14, the distances are 4 and 6, so the first run is
// chosen and interpolate_anchor holds the boat at 10.
std::optional<TrackAnchor> boat_anchor_at(std::span<const TrackRowRange> runs, const RotatedTrackLod& level,
                                          const TrackSourceAngles& source, std::span<const float> values,
                                          std::optional<double> cursor_ms, uint32_t log_index) {
    if (runs.empty()) return std::nullopt;
    double t = 0.0;
    if (cursor_ms && std::isfinite(*cursor_ms)) {
        t = *cursor_ms;
    } else {
        // Without a finite cursor the boat stands at the last row of the last run; end is
        // exclusive, hence the minus one.
        const int32_t last = runs.back().end - 1;
        t = last >= 0 && static_cast<std::size_t>(last) < level.ts.size() ? level.ts[static_cast<std::size_t>(last)] : 0.0;
    }
    auto span_of = [&](const TrackRowRange& r) {
        return std::make_pair(time_at(level, static_cast<std::size_t>(std::max(r.start, 0))),
                              time_at(level, static_cast<std::size_t>(std::max(r.end - 1, 0))));
    };
    auto contains = [&](const TrackRowRange& r) {
        const auto [a, b] = span_of(r);
        return t >= a && t <= b;
    };
    std::size_t chosen = 0;
    if (runs.size() > 1 && !contains(runs[0])) {
        std::optional<std::size_t> later;
        for (std::size_t i = 1; i < runs.size() && !later; ++i) {
            if (contains(runs[i])) later = i;
        }
        if (later) {
            chosen = *later;
        } else {
            double best = std::numeric_limits<double>::infinity();
            for (std::size_t i = 0; i < runs.size(); ++i) {
                const auto [a, b] = span_of(runs[i]);
                const double d = t < a ? a - t : (t > b ? t - b : 0.0);
                // The strict comparison gives a tie to the run that comes first in the list.
                if (d < best) {
                    best = d;
                    chosen = i;
                }
            }
        }
    }
    return interpolate_anchor(runs[chosen], level, source, values, t, log_index);
}

// Returns one entry per run, in order. A run without anchors leaves an empty entry, so entries
// still match runs by position.
std::vector<std::optional<TrackRunEnds>> run_end_anchors(std::span<const TrackRowRange> runs, const RotatedTrackLod& level,
                                                         const TrackSourceAngles& source, std::span<const float> values,
                                                         std::optional<double> from_ts_ms, std::optional<double> to_ts_ms) {
    const bool windowed = from_ts_ms && to_ts_ms && std::isfinite(*from_ts_ms) && std::isfinite(*to_ts_ms);
    std::vector<std::optional<TrackRunEnds>> out;
    for (const TrackRowRange& run : runs) {
        if (run.start < 0 || run.end <= run.start || static_cast<std::size_t>(run.end) > level.sourceIndex.size()) {
            out.emplace_back();
            continue;
        }
        double start = time_at(level, static_cast<std::size_t>(run.start));
        double end = time_at(level, static_cast<std::size_t>(run.end - 1));
        if (windowed) {
            // The bounds may come in either order: a run from 100 to 200 with bounds 150 and 120
            // is cut to 120 to 150.
            start = std::max(start, std::min(*from_ts_ms, *to_ts_ms));
            end = std::min(end, std::max(*from_ts_ms, *to_ts_ms));
        }
        // A run wholly outside the window now has start after end. Equal times pass and give two
        // anchors at one place.
        if (!(std::isfinite(start) && std::isfinite(end) && start <= end)) {
            out.emplace_back();
            continue;
        }
        const auto a = interpolate_anchor(run, level, source, values, start, 0);
        const auto b = interpolate_anchor(run, level, source, values, end, 0);
        if (!a || !b) {
            out.emplace_back();
            continue;
        }
        // These source indices span the whole run even when the window moved the anchors, so
        // selected_path_points filters by time as well.
        out.push_back(TrackRunEnds{*a, *b, level.sourceIndex[static_cast<std::size_t>(run.start)],
                                   level.sourceIndex[static_cast<std::size_t>(run.end - 1)]});
    }
    return out;
}

std::vector<std::vector<std::pair<double, double>>> selected_path_points(std::span<const TrackRunEnds> ends,
                                                                         const RotatedTrackLod& level) {
    std::vector<std::vector<std::pair<double, double>>> out;
    const std::size_t n = std::min({level.x.size(), level.y.size(), level.ts.size(), level.sourceIndex.size()});
    const auto index_end = level.sourceIndex.begin() + static_cast<std::ptrdiff_t>(n);
    for (const TrackRunEnds& e : ends) {
        std::vector<std::pair<double, double>> line;
        line.emplace_back(e.start.x, e.start.y);
        // The search goes by source row, not level row; index_end keeps k inside the shortest
        // column.
        auto i = std::lower_bound(level.sourceIndex.begin(), index_end, e.firstSourceIndex);
        for (; i != index_end && *i <= e.lastSourceIndex; ++i) {
            const std::size_t k = static_cast<std::size_t>(i - level.sourceIndex.begin());
            // Strict bounds leave out points at the anchors' own times, which would double the
            // first or last vertex.
            if (level.ts[k] > e.start.timestampMs && level.ts[k] < e.end.timestampMs) line.emplace_back(level.x[k], level.y[k]);
        }
        if (e.start.timestampMs < e.end.timestampMs) line.emplace_back(e.end.x, e.end.y);
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<TrackFractionPoint> points_at_track_fractions(const RotatedTrackLod& level, std::span<const double> fractions) {
    return points_at_track_fractions(level, finite_point_runs(level), fractions);
}

// Gaps between runs add no length. Pieces of 3 and 5 total 8; fraction 0.5 aims at 4, which is 1
// into the second piece, so r is 0.2. `runs` must belong to this level, as its rows index the
// level's arrays.
std::vector<TrackFractionPoint> points_at_track_fractions(const RotatedTrackLod& level, const FinitePointRuns& runs,
                                                          std::span<const double> fractions) {
    // Each piece's length, in walk order, measured once for the total and the walk.
    std::vector<double> lengths;
    double total = 0.0;
    for (const TrackPointRun& run : runs.runs) {
        for (uint64_t k = run.start + 1; k < run.start + run.count; ++k) {
            lengths.push_back(std::hypot(static_cast<double>(level.x[k]) - level.x[k - 1],
                                         static_cast<double>(level.y[k]) - level.y[k - 1]));
            total += lengths.back();
        }
    }
    // An empty level, or runs whose points do not move, gives an empty result and not one point
    // per fraction.
    if (!(total > 0)) return {};
    std::vector<std::pair<double, std::size_t>> targets;
    for (std::size_t i = 0; i < fractions.size(); ++i) {
        // NaN counts as 0, because clamp would pass it through and the sort needs comparable
        // numbers.
        const double f = std::clamp(std::isnan(fractions[i]) ? 0.0 : fractions[i], 0.0, 1.0);
        targets.emplace_back(total * f, i);
    }
    // Sorted targets let one walk along the track serve all fractions; the index stored with each
    // puts its point back in the caller's order.
    std::stable_sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::optional<TrackFractionPoint>> found(fractions.size());
    std::size_t next = 0, piece = 0;
    double walked = 0.0;
    for (const TrackPointRun& run : runs.runs) {
        const std::size_t first_piece = piece;
        // Skips all pieces of this run up front, n points having n - 1 of them, so the next run
        // finds its own lengths.
        piece += run.count > 0 ? static_cast<std::size_t>(run.count - 1) : 0;
        for (uint64_t k = run.start + 1; k < run.start + run.count && next < targets.size(); ++k) {
            const double dx = static_cast<double>(level.x[k]) - level.x[k - 1];
            const double dy = static_cast<double>(level.y[k]) - level.y[k - 1];
            const double length = lengths[first_piece + static_cast<std::size_t>(k - run.start - 1)];
            if (length == 0) continue;
            while (next < targets.size() && targets[next].first <= walked + length) {
                const double r = std::clamp((targets[next].first - walked) / length, 0.0, 1.0);
                found[targets[next].second] =
                    TrackFractionPoint{level.x[k - 1] + r * dx, level.y[k - 1] + r * dy,
                                       level.ts[k - 1] + r * (level.ts[k] - level.ts[k - 1])};
                ++next;
            }
            // Adds the same lengths in the same order as total did, so the walk reaches total and
            // fraction 1 is met on the last piece.
            walked += length;
        }
    }
    std::vector<TrackFractionPoint> out;
    for (const auto& p : found) {
        if (p) out.push_back(*p);
    }
    return out;
}

namespace {

// x, y, ts, seq and sourceIndex, each in the bytes given for it.
std::optional<RotatedTrackLod> decode_level_arrays(const TrackPackedLevelColumns& columns,
                                                   const std::array<std::span<const uint8_t>, 5>& bytes,
                                                   uint32_t level) {
    // Both the block's end and the bytes needed are overflow-checked, since a wrapped number could
    // pass the comparison. Ten doubles need a block of at least 80 bytes ending within `in`.
    auto fits = [&](const TrackPackedColumn& c, std::span<const uint8_t> in, uint64_t size) {
        uint64_t end = 0, needed = 0;
        return !__builtin_add_overflow(c.bytes.offset, c.bytes.byteLength, &end) && end <= in.size() &&
               !__builtin_mul_overflow(c.length, size, &needed) && c.bytes.byteLength >= needed;
    };
    // One column that does not fit rejects the whole level. The sizes must match the element types
    // of the arrays filled below.
    if (!fits(columns.x, bytes[0], 4) || !fits(columns.y, bytes[1], 4) || !fits(columns.ts, bytes[2], 8) ||
        !fits(columns.seq, bytes[3], 4) || !fits(columns.sourceIndex, bytes[4], 4)) {
        return std::nullopt;
    }
    RotatedTrackLod out;
    out.level = level;
    // The packed bytes are little-endian, as this host is: each column is viewed where it lies
    // or copied in one block.
    static_assert(std::endian::native == std::endian::little);
    auto read = [&](auto& target, const TrackPackedColumn& c, std::span<const uint8_t> in) {
        using T = typename std::remove_reference_t<decltype(target)>::value_type;
        const std::size_t n = static_cast<std::size_t>(c.length);
        const uint8_t* at = in.data() + c.bytes.offset;
        if (n == 0) return;
        // Reading a T through an unaligned pointer is undefined behaviour, so such a column goes
        // through memcpy.
        if (reinterpret_cast<uintptr_t>(at) % alignof(T) == 0) {
            target = TrackLodArray<T>::view(std::span<const T>(reinterpret_cast<const T*>(at), n));
            return;
        }
        target.resize(n);
        std::memcpy(target.data(), at, n * sizeof(T));
    };
    read(out.x, columns.x, bytes[0]);
    read(out.y, columns.y, bytes[1]);
    read(out.ts, columns.ts, bytes[2]);
    read(out.seq, columns.seq, bytes[3]);
    read(out.sourceIndex, columns.sourceIndex, bytes[4]);
    return out;
}

}  // namespace

std::optional<RotatedTrackLod> decode_packed_log_columns(const TrackPreparedLevel& prepared,
                                                         std::span<const uint8_t> log_bytes) {
    std::array<std::span<const uint8_t>, 5> bytes;
    // The index k has to follow the order in which decode_level_arrays reads the spans, with seq
    // at 3 and sourceIndex at 4.
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = prepared.column_bytes(k, log_bytes);
    return decode_level_arrays(prepared.columns, bytes, prepared.lod);
}

// `runs` must come from this level. finite_point_runs makes no run without points, so the minus
// one cannot wrap.
std::optional<double> last_point_y(const RotatedTrackLod& level, const FinitePointRuns& runs) {
    if (runs.runs.empty()) return std::nullopt;
    const uint64_t last = runs.runs.back().start + runs.runs.back().count - 1;
    if (last >= level.y.size() || !std::isfinite(level.y[last])) return std::nullopt;
    return level.y[last];
}

}  // namespace tillerwise::core::track::window
