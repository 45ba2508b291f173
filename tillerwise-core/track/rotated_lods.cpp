#include "track/rotated_lods.hpp"

#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "geo/distance.hpp"
#include "geo/rotation.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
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

namespace {

// Arrays laid out in `out` from `base` on, each aligned to its element size relative to `base`.
// The caller has sized `out` for everything; padding is zeroed, bytes are written in place.
struct LevelWriter {
    std::vector<uint8_t>& out;
    std::size_t base;
    std::size_t pos;

    uint8_t* reserve(TrackPackedColumn& column, const char* word, std::size_t size, std::size_t count) {
        const std::size_t padded = base + (pos - base + size - 1) / size * size;
        std::memset(out.data() + pos, 0, padded - pos);
        const std::size_t bytes = count * size;
        column.type = word;
        column.bytes = {padded, bytes};
        column.length = std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max());
        pos = padded + bytes;
        return out.data() + padded;
    }
};

template <typename T>
void store(uint8_t* at, std::size_t i, T value) {
    std::memcpy(at + i * sizeof(T), &value, sizeof(T));
}

// One little-endian element in place (the native order), as a single load.
template <typename T>
T load(const uint8_t* at, std::size_t i) {
    T value;
    std::memcpy(&value, at + i * sizeof(T), sizeof(T));
    return value;
}

// Course or heading of a source row as f32 (NaN where the log has none).
float gathered(const std::optional<TrackLogColumnViews>& views, const TrackColumnView TrackLogColumnViews::*member,
               uint32_t row) {
    if (!views) return std::numeric_limits<float>::quiet_NaN();
    const TrackColumnView& column = (*views).*member;
    if (row >= column.length) return std::numeric_limits<float>::quiet_NaN();
    if (column.type == PackedElementType::f32) return load_f32_le(column.data + 4 * static_cast<std::size_t>(row));
    return static_cast<float>(column.at(row));
}

}  // namespace

std::optional<PreparedTrackLogResult> append_track_log_rotated_lods(std::vector<uint8_t>& out, std::size_t& end,
                                                                    std::span<const uint8_t> buffer,
                                                                    const TrackPreparedLogSource& log,
                                                                    const TrackLevelRows& level_rows, double angle_deg,
                                                                    uint64_t wind_revision,
                                                                    uint64_t projection_revision) {
    if (text::trim_unicode_whitespace(log.logId).empty() || log.rowCount == 0) return std::nullopt;
    auto started = std::chrono::steady_clock::now();

    // Levels by number (stable), the first of equal numbers kept.
    std::vector<const std::pair<uint32_t, std::vector<uint32_t>>*> levels;
    for (const auto& entry : level_rows) levels.push_back(&entry);
    std::stable_sort(levels.begin(), levels.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    levels.erase(std::unique(levels.begin(), levels.end(), [](const auto* a, const auto* b) { return a->first == b->first; }),
                 levels.end());
    if (levels.empty()) return std::nullopt;

    PreparedTrackLogResult result;
    const std::optional<TrackLogColumnViews> views = column_views(buffer, log);
    const double radians = geo::normalize_rotation_deg(angle_deg) * geo::kRadiansPerDegree;
    const double sin_a = std::sin(radians);
    const double cos_a = std::cos(radians);
    const uint32_t finest = levels.front()->first;

    // Room for every array of every level, its padding and the finest level's index.
    std::size_t needed = 0;
    for (const auto* level : levels) needed += 32 * level->second.size() + 7 * 7;
    const std::size_t finest_points = levels.front()->second.size();
    std::size_t leaves = 1;
    if (finest_points >= 17) {
        while (leaves < (finest_points + kBoundsLeafSize - 1) / kBoundsLeafSize) leaves <<= 1;
    }
    needed += 5 * 4 * 2 * leaves + 5 * 7;
    if (out.size() < end + needed) out.resize(end + needed);

    const bool fast = views && views->x.type == PackedElementType::f64 && views->y.type == PackedElementType::f64 &&
                      views->ts.type == PackedElementType::f64 && views->seq.type == PackedElementType::i32 &&
                      views->cog.type == PackedElementType::f32 && views->heading.type == PackedElementType::f32;
    uint64_t shortest = 0;
    const uint8_t *vx = nullptr, *vy = nullptr, *vt = nullptr, *vs = nullptr, *vc = nullptr, *vh = nullptr;
    if (fast) {
        shortest = std::min({views->x.length, views->y.length, views->ts.length, views->seq.length, views->cog.length,
                             views->heading.length});
        vx = views->x.data;
        vy = views->y.data;
        vt = views->ts.data;
        vs = views->seq.data;
        vc = views->cog.data;
        vh = views->heading.data;
    }

    LevelWriter writer{out, end, end};
    for (const auto* entry : levels) {
        const std::vector<uint32_t>& rows = entry->second;
        const std::size_t n = rows.size();
        TrackPreparedLevel packed;
        packed.lod = entry->first;
        packed.epsilonMeters = level_tolerance_m(static_cast<int32_t>(std::min<uint32_t>(entry->first, 4)));
        packed.pointCount = saturating_cast<uint32_t>(static_cast<uint64_t>(n));
        TrackPackedLevelColumns& c = packed.columns;
        uint8_t* xs = writer.reserve(c.x, "float32", 4, n);
        uint8_t* ys = writer.reserve(c.y, "float32", 4, n);
        uint8_t* ts = writer.reserve(c.ts, "float64", 8, n);
        uint8_t* seq = writer.reserve(c.seq, "int32", 4, n);
        uint8_t* src = writer.reserve(c.sourceIndex, "int32", 4, n);
        uint8_t* cog = writer.reserve(c.cog, "float32", 4, n);
        uint8_t* heading = writer.reserve(c.heading, "float32", 4, n);
        auto write_generic = [&](std::size_t i, uint32_t r) {
            double x = kNaN, y = kNaN, t = kNaN, s = kNaN;
            if (views) {
                x = views->x.at(r);
                y = views->y.at(r);
                t = views->ts.at(r);
                s = views->seq.at(r);
            }
            const auto [rx, ry] = geo::rotate_point_f32_sc(x, y, sin_a, cos_a);
            store(xs, i, rx);
            store(ys, i, ry);
            store(ts, i, t);
            store(seq, i, rounded_track_seq(s, r));
            store(src, i, static_cast<int32_t>(std::min<uint32_t>(r, kI32Max)));
            store(cog, i, gathered(views, &TrackLogColumnViews::cog, r));
            store(heading, i, gathered(views, &TrackLogColumnViews::heading, r));
        };
        const bool index_level = entry->first == finest;
        TrackBoundsBuilder bounds;
        if (index_level) bounds.begin(n);
        if (fast && index_level) {
            for (std::size_t i = 0; i < n; ++i) {
                const uint32_t r = rows[i];
                if (r >= shortest) {
                    write_generic(i, r);
                } else {
                    const std::size_t at = r;
                    const auto [rx, ry] = geo::rotate_point_f32_sc(load<double>(vx, at), load<double>(vy, at), sin_a, cos_a);
                    store(xs, i, rx);
                    store(ys, i, ry);
                    std::memcpy(ts + 8 * i, vt + 8 * at, 8);
                    std::memcpy(seq + 4 * i, vs + 4 * at, 4);
                    store(src, i, static_cast<int32_t>(std::min<uint32_t>(r, kI32Max)));
                    std::memcpy(cog + 4 * i, vc + 4 * at, 4);
                    std::memcpy(heading + 4 * i, vh + 4 * at, 4);
                }
                const int32_t source_row = static_cast<int32_t>(std::min<uint32_t>(r, kI32Max));
                bounds.add(i, load<float>(xs, i), load<float>(ys, i), &source_row);
            }
        } else if (fast) {
            // The session's own column types: read in place, no conversion on the way.
            for (std::size_t i = 0; i < n; ++i) {
                const uint32_t r = rows[i];
                if (r >= shortest) {
                    write_generic(i, r);
                    continue;
                }
                const std::size_t at = r;
                const auto [rx, ry] = geo::rotate_point_f32_sc(load<double>(vx, at), load<double>(vy, at), sin_a, cos_a);
                store(xs, i, rx);
                store(ys, i, ry);
                std::memcpy(ts + 8 * i, vt + 8 * at, 8);
                std::memcpy(seq + 4 * i, vs + 4 * at, 4);
                store(src, i, static_cast<int32_t>(std::min<uint32_t>(r, kI32Max)));
                std::memcpy(cog + 4 * i, vc + 4 * at, 4);
                std::memcpy(heading + 4 * i, vh + 4 * at, 4);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                write_generic(i, rows[i]);
                if (index_level) {
                    const int32_t source_row = static_cast<int32_t>(std::min<uint32_t>(rows[i], kI32Max));
                    bounds.add(i, load_f32_le(xs + 4 * i), load_f32_le(ys + 4 * i), &source_row);
                }
            }
        }
        if (index_level) {
            TrackBoundsNodes nodes = bounds.finish();
            TrackWindowSpatialIndex index = nodes.index;
            auto put = [&](TrackPackedColumn& column, const char* word, const auto& values) {
                uint8_t* at = writer.reserve(column, word, 4, values.size());
                if (!values.empty()) std::memcpy(at, values.data(), values.size() * 4);
            };
            put(index.minX, "float32", nodes.min_x);
            put(index.maxX, "float32", nodes.max_x);
            put(index.minY, "float32", nodes.min_y);
            put(index.maxY, "float32", nodes.max_y);
            put(index.finiteCount, "uint32", nodes.finite);
            packed.bounds = std::move(index);
        }
        result.point_count = saturating_add(result.point_count, packed.pointCount);
        result.lods.push_back(std::move(packed));
    }
    end = writer.pos;
    // Rows are turned and written in one pass; the time-window and copy stages of a payload
    // build have nothing to do here and are timed as such.
    result.lod_ms = elapsed_ms(started);
    started = std::chrono::steady_clock::now();
    result.window_ms = elapsed_ms(started);
    result.copy_ms = elapsed_ms(started);

    result.logId = log.logId;
    result.rotation_deg = geo::normalize_rotation_deg(angle_deg);
    result.wind_revision = wind_revision;
    result.projection_revision = log.projectionRevision.value_or(projection_revision);
    result.row_count = saturating_cast<uint32_t>(log.rowCount);
    return result;
}

std::optional<PreparedTrackLogResult> compute_track_log_rotated_lods(std::span<const uint8_t> buffer,
                                                                     const TrackPreparedLogSource& log,
                                                                     const TrackLevelRows& level_rows,
                                                                     double angle_deg, uint64_t wind_revision,
                                                                     uint64_t projection_revision) {
    std::vector<uint8_t> out;
    std::size_t end = 0;
    std::optional<PreparedTrackLogResult> result =
        append_track_log_rotated_lods(out, end, buffer, log, level_rows, angle_deg, wind_revision, projection_revision);
    if (!result) return std::nullopt;
    out.resize(end);
    result->packed_bytes = std::move(out);
    return result;
}

}  // namespace tillerwise::core::track
