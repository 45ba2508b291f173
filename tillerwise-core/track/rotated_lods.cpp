#include "track/rotated_lods.hpp"

#include "base/saturating.hpp"
#include "geo/distance.hpp"
#include "geo/rotation.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace tillerwise::core::track {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

struct KeptPoint {
    uint32_t row;
    double x;
    double y;
};

double segment_distance_sq(const KeptPoint& p, const KeptPoint& a, const KeptPoint& b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double l = dx * dx + dy * dy;
    if (l <= 1e-12) {
        const double ex = p.x - a.x;
        const double ey = p.y - a.y;
        return ex * ex + ey * ey;
    }
    const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / l, 0.0, 1.0);
    const double ex = p.x - (a.x + t * dx);
    const double ey = p.y - (a.y + t * dy);
    return ex * ex + ey * ey;
}

}  // namespace

int32_t rounded_track_seq(double value, uint32_t row) {
    if (!std::isfinite(value)) return static_cast<int32_t>(std::min<uint32_t>(row, kI32Max));
    const double r = std::round(value);
    if (r >= 2147483647.0) return kI32Max;
    if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

double level_tolerance_m(int32_t level) {
    switch (level) {
        case 0: return 0.0;
        case 1: return 0.8;
        case 2: return 2.0;
        case 3: return 5.0;
        default: return 12.0;
    }
}

double typical_sample_interval_ms(const TrackColumnView& ts, uint64_t row_count) {
    if (row_count < 3) return 1000.0;
    const uint64_t stride = row_count / 600 >= 2 ? row_count / 600 : 1;
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(std::min<uint64_t>((row_count - 1) / stride, 1200)));
    for (uint64_t k = 0; (k + 1) * stride <= row_count - 1; ++k) {
        const double a = ts.at(k * stride);
        const double b = ts.at((k + 1) * stride);
        // One row's interval: the step over `stride` rows divided by the stride.
        if (std::isfinite(a) && std::isfinite(b) && b != a) samples.push_back(std::fabs(b - a) / static_cast<double>(stride));
    }
    if (samples.empty()) return 1000.0;
    const std::size_t mid = samples.size() / 2;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(mid), samples.end());
    return samples[mid];
}

double gap_threshold_ms(double interval_ms) { return std::max(6.0 * interval_ms, 2000.0); }

std::vector<uint32_t> select_level_rows(const TrackLogColumnViews& views, uint64_t row_count, int32_t level,
                                        double gap_threshold_ms) {
    const uint32_t n = saturating_cast<uint32_t>(row_count);
    std::vector<uint32_t> rows;
    if (level == 0 || n <= 2) {
        rows.resize(n);
        for (uint32_t r = 0; r < n; ++r) rows[r] = r;
        return rows;
    }
    const double tol = level_tolerance_m(level);
    const double tol_sq = tol * tol;

    // Distance filter.
    std::vector<KeptPoint> kept;
    double last_x = 0.0, last_y = 0.0, last_ts = 0.0;
    bool have_last = false;
    for (uint32_t r = 0; r < n; ++r) {
        const double x = views.x.at(r);
        const double y = views.y.at(r);
        const double ts = views.ts.at(r);
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(ts)) continue;
        if (have_last) {
            const double dx = x - last_x;
            const double dy = y - last_y;
            if (dx * dx + dy * dy < tol_sq && std::fabs(ts - last_ts) < gap_threshold_ms) continue;
        }
        kept.push_back({r, x, y});
        last_x = x;
        last_y = y;
        last_ts = ts;
        have_last = true;
    }
    if (kept.empty() || kept.back().row != n - 1) kept.push_back({n - 1, views.x.at(n - 1), views.y.at(n - 1)});
    if (kept.size() <= 2) {
        for (const KeptPoint& p : kept) rows.push_back(p.row);
        return rows;
    }

    // Douglas–Peucker over the kept list with an explicit stack.
    const std::size_t m = kept.size();
    std::vector<uint8_t> marked(m, 0);
    marked[0] = 1;
    marked[m - 1] = 1;
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    stack.emplace_back(0, m - 1);
    auto finite_xy = [](const KeptPoint& p) { return std::isfinite(p.x) && std::isfinite(p.y); };
    while (!stack.empty()) {
        const auto [first, last] = stack.back();
        const KeptPoint& a = kept[first];
        const KeptPoint& b = kept[last];
        if (!finite_xy(a) || !finite_xy(b)) {
            stack.pop_back();
            continue;
        }
        double best = -1.0;
        std::size_t chosen = 0;
        bool found = false;
        for (std::size_t i = first + 1; i < last; ++i) {
            if (!finite_xy(kept[i])) continue;
            const double d = segment_distance_sq(kept[i], a, b);
            if (!found || d > best) {
                best = d;
                chosen = i;
                found = true;
            }
        }
        if (found && best > tol_sq) {
            marked[chosen] = 1;
            stack.back() = {first, chosen};
            stack.emplace_back(chosen, last);
        } else {
            stack.pop_back();
        }
    }
    for (std::size_t i = 0; i < m; ++i) {
        if (marked[i]) rows.push_back(kept[i].row);
    }
    if (rows.back() != kept.back().row) rows.push_back(kept.back().row);
    return rows;
}

RotatedTrackLod build_rotated_lod(std::span<const uint8_t> buffer, const TrackPreparedLogSource& log,
                                  std::span<const uint32_t> rows, uint32_t level, double angle_deg) {
    const std::optional<TrackLogColumnViews> views = column_views(buffer, log);
    const double radians = geo::normalize_rotation_deg(angle_deg) * geo::kRadiansPerDegree;
    const double s = std::sin(radians);
    const double c = std::cos(radians);
    RotatedTrackLod lod;
    lod.level = level;
    const std::size_t count = rows.size();
    lod.x.resize(count);
    lod.y.resize(count);
    lod.ts.resize(count);
    lod.seq.resize(count);
    lod.sourceIndex.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t r = rows[i];
        double x = kNaN, y = kNaN, ts = kNaN, seq = kNaN;
        if (views) {
            x = views->x.at(r);
            y = views->y.at(r);
            ts = views->ts.at(r);
            seq = views->seq.at(r);
        }
        const auto [rx, ry] = geo::rotate_point_f32_sc(x, y, s, c);
        lod.x[i] = rx;
        lod.y[i] = ry;
        lod.ts[i] = ts;
        lod.seq[i] = rounded_track_seq(seq, r);
        lod.sourceIndex[i] = static_cast<int32_t>(std::min<uint32_t>(r, kI32Max));
    }
    return lod;
}

std::optional<PreparedTrackLogResult> compute_track_log_rotated_lods(std::span<const uint8_t> buffer,
                                                                     const TrackPreparedLogSource& log,
                                                                     const TrackLevelRows& level_rows,
                                                                     double angle_deg, uint64_t wind_revision,
                                                                     uint64_t projection_revision) {
    if (text::trim_unicode_whitespace(log.logId).empty() || log.rowCount == 0) return std::nullopt;
    auto started = std::chrono::steady_clock::now();

    std::vector<RotatedTrackLod> levels;
    levels.reserve(level_rows.size());
    for (const auto& [level, rows] : level_rows) levels.push_back(build_rotated_lod(buffer, log, rows, level, angle_deg));
    std::stable_sort(levels.begin(), levels.end(),
                     [](const RotatedTrackLod& a, const RotatedTrackLod& b) { return a.level < b.level; });
    levels.erase(std::unique(levels.begin(), levels.end(),
                             [](const RotatedTrackLod& a, const RotatedTrackLod& b) { return a.level == b.level; }),
                 levels.end());
    if (levels.empty()) return std::nullopt;

    PreparedTrackLogResult result;
    result.lod_ms = elapsed_ms(started);
    // No time window is applied to stored geometry; the stage is still timed.
    started = std::chrono::steady_clock::now();
    result.window_ms = elapsed_ms(started);
    started = std::chrono::steady_clock::now();
    const std::vector<RotatedTrackLod> packing = std::move(levels);
    result.copy_ms = elapsed_ms(started);

    const std::optional<TrackLogColumnViews> views = column_views(buffer, log);
    const uint32_t finest = packing.front().level;
    for (const RotatedTrackLod& level : packing) {
        TrackPreparedLevel packed;
        packed.lod = level.level;
        packed.epsilonMeters = level_tolerance_m(static_cast<int32_t>(std::min<uint32_t>(level.level, 4)));
        packed.pointCount = saturating_cast<uint32_t>(level.x.size());
        packed.columns = pack_level(result.packed_bytes, views, level);
        if (level.level == finest) packed.bounds = build_bounds_index(result.packed_bytes, level);
        result.point_count = saturating_add(result.point_count, packed.pointCount);
        result.lods.push_back(std::move(packed));
    }
    result.logId = log.logId;
    result.rotation_deg = geo::normalize_rotation_deg(angle_deg);
    result.wind_revision = wind_revision;
    result.projection_revision = log.projectionRevision.value_or(projection_revision);
    result.row_count = saturating_cast<uint32_t>(log.rowCount);
    return result;
}

}  // namespace tillerwise::core::track
