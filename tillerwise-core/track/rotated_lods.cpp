#include "track/rotated_lods.hpp"

#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "geo/distance.hpp"
#include "geo/rotation.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::track {

namespace {

constexpr double kRotatedLodsNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int32_t kRotatedLodsI32Max = std::numeric_limits<int32_t>::max();

double rotated_lods_elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The squared distance of points to the segment a-b, with the segment's terms worked out once;
// each point takes the same operations in the same order as a one-off computation would.
struct Segment {
    double ax, ay, dx, dy, l;

    Segment(double ax_, double ay_, double bx, double by) : ax(ax_), ay(ay_), dx(bx - ax_), dy(by - ay_) {
        l = dx * dx + dy * dy;
    }

    double distance_sq(double px, double py) const {
        if (l <= 1e-12) {
            const double ex = px - ax;
            const double ey = py - ay;
            return ex * ex + ey * ey;
        }
        const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / l, 0.0, 1.0);
        const double ex = px - (ax + t * dx);
        const double ey = py - (ay + t * dy);
        return ex * ex + ey * ey;
    }

    // l times the squared distance, from the offsets across and along the segment, without a
    // division: for l above 1e-12, within far less than the selector's slack of l * distance_sq
    // (Lagrange's identity: the offset across squared plus the overshoot past an end squared).
    double scaled_distance_sq(double px, double py) const {
        const double ex = px - ax;
        const double ey = py - ay;
        const double across = ex * dy - ey * dx;
        const double along = ex * dx + ey * dy;
        const double beyond = std::max({0.0, -along, along - l});
        return across * across + beyond * beyond;
    }

    // The same bound over a box: the largest offset across its corners squared plus the largest
    // overshoot squared (each offset is linear in the point, so at most its largest at a corner).
    double scaled_box_distance_sq(double min_x, double max_x, double min_y, double max_y) const {
        const double x0 = (min_x - ax) * dy, x1 = (max_x - ax) * dy;
        const double y0 = (min_y - ay) * dx, y1 = (max_y - ay) * dx;
        const double across = std::max(std::max(x0, x1) - std::min(y0, y1), std::max(y0, y1) - std::min(x0, x1));
        const double u0 = (min_x - ax) * dx, u1 = (max_x - ax) * dx;
        const double v0 = (min_y - ay) * dy, v1 = (max_y - ay) * dy;
        const double beyond = std::max({0.0, -(std::min(u0, u1) + std::min(v0, v1)), std::max(u0, u1) + std::max(v0, v1) - l});
        return across * across + beyond * beyond;
    }
};

constexpr std::size_t kFarthestBlock = 16;
constexpr double kLargestTreeCoordinate = 1e100;
// Below it the scaled distances (fourth powers of coordinates) cannot overflow.
constexpr double kLargestScreenCoordinate = 1e70;
// Points screened a run at a time.
constexpr std::size_t kScreenRun = 64;

// Values `from` .. `from + count` of a column widened to f64 into `out`, NaN beyond the column's
// length.
void widen_column(const TrackColumnView& column, uint32_t from, uint32_t count, double* out) {
    const uint32_t have = static_cast<uint32_t>(std::min<uint64_t>(column.length > from ? column.length - from : 0, count));
    const uint8_t* data = column.data;
    switch (column.type) {
        case PackedElementType::f64:
            for (uint32_t i = 0; i < have; ++i) out[i] = load_f64_le(data + 8 * (static_cast<std::size_t>(from) + i));
            break;
        case PackedElementType::f32:
            for (uint32_t i = 0; i < have; ++i) {
                out[i] = static_cast<double>(load_f32_le(data + 4 * (static_cast<std::size_t>(from) + i)));
            }
            break;
        case PackedElementType::i32:
            for (uint32_t i = 0; i < have; ++i) {
                out[i] = static_cast<double>(load_i32_le(data + 4 * (static_cast<std::size_t>(from) + i)));
            }
            break;
    }
    std::fill(out + have, out + count, kRotatedLodsNaN);
}

}  // namespace

int32_t rounded_track_seq(double value, uint32_t row) {
    if (!std::isfinite(value)) return static_cast<int32_t>(std::min<uint32_t>(row, kRotatedLodsI32Max));
    const double r = std::round(value);
    if (r >= 2147483647.0) return kRotatedLodsI32Max;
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
    TrackLevelRowSelector selector;
    selector.start(views, row_count, gap_threshold_ms);
    return selector.rows(level);
}

void TrackLevelRowSelector::start(const TrackLogColumnViews& views, uint64_t row_count, double gap_threshold_ms) {
    views_ = &views;
    n_ = saturating_cast<uint32_t>(row_count);
    gap_ms_ = gap_threshold_ms;
    gathered_ = false;
}

void TrackLevelRowSelector::gather() {
    gathered_ = true;
    // Sized for the longest log so far: each row is stored at the end and the end moves past it
    // only when its x, y and ts are finite.
    if (finite_room_ < n_) {
        // Left unfilled: every entry is written before it is read.
        finite_row_.reset(new uint32_t[n_]);
        finite_x_.reset(new double[n_]);
        finite_y_.reset(new double[n_]);
        finite_ts_.reset(new double[n_]);
        finite_room_ = n_;
    }
    uint32_t* rows = finite_row_.get();
    double* fx = finite_x_.get();
    double* fy = finite_y_.get();
    double* fts = finite_ts_.get();
    std::size_t k = 0;
    // Each column widened a block at a time, then the block's finite rows appended.
    constexpr uint32_t kBlock = 1024;
    double x[kBlock], y[kBlock], ts[kBlock];
    for (uint64_t start = 0; start < n_; start += kBlock) {
        const uint32_t from = static_cast<uint32_t>(start);
        const uint32_t count = std::min(kBlock, n_ - from);
        widen_column(views_->x, from, count, x);
        widen_column(views_->y, from, count, y);
        widen_column(views_->ts, from, count, ts);
        for (uint32_t i = 0; i < count; ++i) {
            rows[k] = from + i;
            fx[k] = x[i];
            fy[k] = y[i];
            fts[k] = ts[i];
            // Bitwise, without a branch: the row is kept when all three are finite.
            k += static_cast<std::size_t>(static_cast<unsigned>(std::isfinite(x[i])) & static_cast<unsigned>(std::isfinite(y[i])) &
                                          static_cast<unsigned>(std::isfinite(ts[i])));
        }
    }
    finite_count_ = k;
}

std::vector<uint32_t> TrackLevelRowSelector::rows(int32_t level) {
    const uint32_t n = n_;
    std::vector<uint32_t> rows;
    if (level == 0 || n <= 2 || views_ == nullptr) {
        rows.resize(n);
        for (uint32_t r = 0; r < n; ++r) rows[r] = r;
        return rows;
    }
    if (!gathered_) gather();
    const double tol = level_tolerance_m(level);
    const double tol_sq = tol * tol;

    // Distance filter: a finite row is kept when it lies at least the tolerance from the last
    // kept one or a gap's time after it. Written without branches on the outcome: each row is
    // stored at the end and the end moves past it only when it is kept.
    const std::size_t finite = finite_count_;
    if (kept_row_.size() < finite + 1) {
        kept_row_.resize(finite + 1);
        kept_x_.resize(finite + 1);
        kept_y_.resize(finite + 1);
    }
    std::size_t m = 0;
    if (finite > 0) {
        double last_x = finite_x_[0], last_y = finite_y_[0], last_ts = finite_ts_[0];
        kept_row_[0] = finite_row_[0];
        kept_x_[0] = last_x;
        kept_y_[0] = last_y;
        m = 1;
        const double gap = gap_ms_;
        for (std::size_t i = 1; i < finite; ++i) {
            const double x = finite_x_[i], y = finite_y_[i], ts = finite_ts_[i];
            const double dx = x - last_x;
            const double dy = y - last_y;
            const bool near = (dx * dx + dy * dy < tol_sq) & (std::fabs(ts - last_ts) < gap);
            kept_row_[m] = finite_row_[i];
            kept_x_[m] = x;
            kept_y_[m] = y;
            last_x = near ? last_x : x;
            last_y = near ? last_y : y;
            last_ts = near ? last_ts : ts;
            m += static_cast<std::size_t>(!near);
        }
    }
    // The last row always ends the level, finite or not: the only kept point that may not be.
    if (m == 0 || kept_row_[m - 1] != n - 1) {
        kept_row_[m] = n - 1;
        kept_x_[m] = views_->x.at(n - 1);
        kept_y_[m] = views_->y.at(n - 1);
        ++m;
    }
    if (m <= 2) return {kept_row_.begin(), kept_row_.begin() + static_cast<std::ptrdiff_t>(m)};

    // Douglas–Peucker over the kept points with an explicit stack.
    marked_.assign(m, 0);
    marked_[0] = 1;
    marked_[m - 1] = 1;
    stack_.clear();
    stack_.emplace_back(0, m - 1);
    const bool last_finite = std::isfinite(kept_x_[m - 1]) && std::isfinite(kept_y_[m - 1]);
    build_tree(m);
    while (!stack_.empty()) {
        const auto [first, last] = stack_.back();
        if (last == m - 1 && !last_finite) {
            stack_.pop_back();
            continue;
        }
        if (const std::optional<std::size_t> chosen = farthest(first, last, tol_sq)) {
            marked_[*chosen] = 1;
            stack_.back() = {first, *chosen};
            stack_.emplace_back(*chosen, last);
        } else {
            stack_.pop_back();
        }
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < m; ++i) count += marked_[i];
    rows.reserve(count);
    for (std::size_t i = 0; i < m; ++i) {
        if (marked_[i]) rows.push_back(kept_row_[i]);
    }
    return rows;
}

// The tree over the `m` kept points. The last is never between two others: it stays out of the
// boxes.
void TrackLevelRowSelector::build_tree(std::size_t m) {
    tree_.clear();
    tree_start_.clear();
    const std::size_t blocks = m == 0 ? 0 : (m - 1) / kFarthestBlock;
    const double* xs = kept_x_.data();
    const double* ys = kept_y_.data();
    double scale = 0.0;
    tree_.reserve(2 * blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t from = b * kFarthestBlock;
        Box box{xs[from], xs[from], ys[from], ys[from], 0.0};
        for (std::size_t i = from; i < from + kFarthestBlock; ++i) {
            box = {std::min(box.min_x, xs[i]), std::max(box.max_x, xs[i]), std::min(box.min_y, ys[i]),
                   std::max(box.max_y, ys[i]), 0.0};
        }
        scale = std::max({scale, std::fabs(box.min_x), std::fabs(box.max_x), std::fabs(box.min_y),
                          std::fabs(box.max_y)});
        tree_.push_back(box);
    }
    // The points after the last block, the last only when finite (it ends no search otherwise).
    for (std::size_t i = blocks * kFarthestBlock; i < m; ++i) {
        if (i + 1 < m || (std::isfinite(xs[i]) && std::isfinite(ys[i]))) {
            scale = std::max({scale, std::fabs(xs[i]), std::fabs(ys[i])});
        }
    }
    // The slack covers the rounding of every distance between finite kept points.
    screen_ = scale <= kLargestScreenCoordinate;
    slack_ = 1e-12 * (1.0 + scale) * (1.0 + scale);
    // The tree serves only where squares cannot overflow (every point in it is finite).
    if (!(scale <= kLargestTreeCoordinate)) {
        tree_.clear();
        return;
    }
    // A distance, from its computed square, at least the exact one.
    const double slack = slack_;
    auto reach_of = [slack](double distance_sq) { return std::sqrt(distance_sq + slack) * (1.0 + 1e-9); };
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t from = b * kFarthestBlock;
        const std::size_t to = from + kFarthestBlock - 1;
        const Segment chord(xs[from], ys[from], xs[to], ys[to]);
        double far = 0.0;
        for (std::size_t i = from + 1; i < to; ++i) far = std::max(far, chord.distance_sq(xs[i], ys[i]));
        tree_[b].reach = reach_of(far);
    }
    tree_start_.push_back(0);
    std::size_t size = blocks;
    std::size_t span = kFarthestBlock;  // points under a node of the level below
    while (size >= 2) {
        const std::size_t below = tree_start_.back();
        tree_start_.push_back(tree_.size());
        for (std::size_t k = 0; k < size / 2; ++k) {
            const Box l = tree_[below + 2 * k];
            const Box r = tree_[below + 2 * k + 1];
            const std::size_t from = 2 * k * span;
            const std::size_t to = from + 2 * span - 1;
            // Each child's points lie within its reach of its chord, whose ends are no farther
            // from this chord than the farther of them.
            const Segment chord(xs[from], ys[from], xs[to], ys[to]);
            double reach = 0.0;
            for (const std::size_t child : {from, from + span}) {
                const double ends = std::max(chord.distance_sq(xs[child], ys[child]),
                                             chord.distance_sq(xs[child + span - 1], ys[child + span - 1]));
                reach = std::max(reach, reach_of(ends) + (child == from ? l.reach : r.reach));
            }
            tree_.push_back({std::min(l.min_x, r.min_x), std::max(l.max_x, r.max_x), std::min(l.min_y, r.min_y),
                             std::max(l.max_y, r.max_y), reach * (1.0 + 1e-9)});
        }
        size /= 2;
        span *= 2;
    }
}

// The farthest kept point from the segment kept[first]-kept[last] among those strictly between
// (endpoints finite): the first of largest distance, when that distance is above the tolerance.
// Long spans are searched over a tree of bounding boxes of blocks of consecutive points, the
// most distant box first: the distance to a segment is convex, so no point of a box is farther
// than the box's farthest corner, nor than the farther end of the node's chord plus its reach
// (the distance grows no faster than a step away), and the search stops once no box left can
// hold a point farther than the best one found (or than the tolerance), the bound widened far
// past any rounding of the distances. A split then reads about the points near its farthest ones
// instead of all of them.
std::optional<std::size_t> TrackLevelRowSelector::farthest(std::size_t first, std::size_t last, double tol_sq) {
    const double* xs = kept_x_.data();
    const double* ys = kept_y_.data();
    const Segment segment(xs[first], ys[first], xs[last], ys[last]);
    double best = -1.0;
    std::size_t chosen = 0;
    // With a segment of some length, the points are screened by their scaled distances (no
    // division) and only those that may be the farthest, as far as the best found so far and
    // above the tolerance, are measured: the bounds are widened far past any rounding, so no
    // point skipped could have been chosen.
    const bool screen = screen_ && segment.l > 1e-12;
    const double inv_l = screen ? 1.0 / segment.l : 0.0;
    const double slack = slack_;
    auto upper = [&](double scaled) { return scaled * inv_l * (1.0 + 1e-6) + slack; };
    // Every point strictly between two kept points is finite.
    auto consider = [&](std::size_t from, std::size_t to) {
        if (!screen) {
            for (std::size_t i = from; i < to; ++i) {
                const double d = segment.distance_sq(xs[i], ys[i]);
                if (d > best || (d == best && i < chosen)) {
                    best = d;
                    chosen = i;
                }
            }
            return;
        }
        double scaled[kScreenRun];
        for (std::size_t start = from; start < to; start += kScreenRun) {
            const std::size_t count = std::min(kScreenRun, to - start);
            double top = 0.0;
            for (std::size_t k = 0; k < count; ++k) {
                scaled[k] = segment.scaled_distance_sq(xs[start + k], ys[start + k]);
                top = std::max(top, scaled[k]);
            }
            // The farthest of the run is at least this far.
            const double floor = std::max(best, top * inv_l * (1.0 - 1e-6) - slack);
            if (upper(top) <= tol_sq || upper(top) < floor) continue;
            for (std::size_t k = 0; k < count; ++k) {
                const double bound = upper(scaled[k]);
                if (bound <= tol_sq || bound < floor) continue;
                const std::size_t i = start + k;
                const double d = segment.distance_sq(xs[i], ys[i]);
                if (d > best || (d == best && i < chosen)) {
                    best = d;
                    chosen = i;
                }
            }
        }
    };
    const std::size_t lo = first + 1;
    const std::size_t hi = last;  // exclusive
    if (tree_start_.empty() || hi < lo + 4 * kFarthestBlock) {
        consider(lo, hi);
    } else {
        std::size_t b0 = (lo + kFarthestBlock - 1) / kFarthestBlock;
        std::size_t b1 = hi / kFarthestBlock;  // exclusive
        consider(lo, b0 * kFarthestBlock);
        consider(b1 * kFarthestBlock, hi);
        // The tree's nodes that make up the blocks b0 .. b1, then the search.
        heap_.clear();
        auto push = [&](uint32_t level, std::size_t index) {
            const Box& box = tree_[tree_start_[level] + index];
            const std::size_t from = (index << level) * kFarthestBlock;
            const std::size_t to = from + (kFarthestBlock << level) - 1;
            double corner, ends;
            if (screen) {
                corner = segment.scaled_box_distance_sq(box.min_x, box.max_x, box.min_y, box.max_y) * inv_l;
                ends = std::max(segment.scaled_distance_sq(xs[from], ys[from]),
                                segment.scaled_distance_sq(xs[to], ys[to])) * inv_l;
            } else {
                corner = std::max({segment.distance_sq(box.min_x, box.min_y), segment.distance_sq(box.min_x, box.max_y),
                                   segment.distance_sq(box.max_x, box.min_y), segment.distance_sq(box.max_x, box.max_y)});
                ends = std::max(segment.distance_sq(xs[from], ys[from]), segment.distance_sq(xs[to], ys[to]));
            }
            // No farther than the node's chord ends are, plus its reach.
            const double along = std::sqrt(ends + slack_) + box.reach;
            heap_.push_back({std::min(corner, along * along) * (1.0 + 1e-6) + slack_, level, index});
            std::push_heap(heap_.begin(), heap_.end());
        };
        for (uint32_t level = 0; b0 < b1; ++level, b0 /= 2, b1 /= 2) {
            if (b0 % 2 == 1) push(level, b0++);
            if (b1 % 2 == 1) push(level, --b1);
        }
        while (!heap_.empty()) {
            const Node node = heap_.front();
            if (node.bound <= tol_sq || node.bound < best) break;
            std::pop_heap(heap_.begin(), heap_.end());
            heap_.pop_back();
            if (node.level == 0) {
                consider(node.index * kFarthestBlock, (node.index + 1) * kFarthestBlock);
            } else {
                push(node.level - 1, 2 * node.index);
                push(node.level - 1, 2 * node.index + 1);
            }
        }
    }
    if (!(best > tol_sq)) return std::nullopt;
    return chosen;
}

RotatedTrackLod build_rotated_lod(std::span<const uint8_t> buffer, const TrackPreparedLogSource& log,
                                  std::span<const uint32_t> rows, uint32_t level, double angle_deg) {
    return build_rotated_lod(TrackLogBuffers::of(buffer), log, rows, level, angle_deg);
}

RotatedTrackLod build_rotated_lod(const TrackLogBuffers& buffers, const TrackPreparedLogSource& log,
                                  std::span<const uint32_t> rows, uint32_t level, double angle_deg) {
    const std::optional<TrackLogColumnViews> views = column_views(buffers, log);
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
        double x = kRotatedLodsNaN, y = kRotatedLodsNaN, ts = kRotatedLodsNaN, seq = kRotatedLodsNaN;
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
        lod.sourceIndex[i] = static_cast<int32_t>(std::min<uint32_t>(r, kRotatedLodsI32Max));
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

// The six source columns in the prepared source's types (f64 x, y, ts; i32 seq; f32 cog,
// heading), or with x and y as f32 (the session's own, read in place), widened as they are read.
struct FastSourceColumns {
    const uint8_t* x;
    const uint8_t* y;
    const uint8_t* ts;
    const uint8_t* seq;
    const uint8_t* cog;
    const uint8_t* heading;
    bool xy_f32;

    double x_at(std::size_t r) const { return xy_f32 ? static_cast<double>(load<float>(x, r)) : load<double>(x, r); }
    double y_at(std::size_t r) const { return xy_f32 ? static_cast<double>(load<float>(y, r)) : load<double>(y, r); }
};

// Where a level's seven arrays go in the output buffer (any byte alignment). Time, sequence,
// source rows, course and heading are null when read in place: then the source rows are read
// from `keptSourceIndex`.
struct LevelArrays {
    uint8_t* x;
    uint8_t* y;
    uint8_t* ts;
    uint8_t* seq;
    uint8_t* sourceIndex;
    uint8_t* cog;
    uint8_t* heading;
    const uint8_t* keptSourceIndex = nullptr;
};

constexpr std::size_t kLevelBlock = 256;  // a multiple of the bounds leaf size
static_assert(kLevelBlock % kBoundsLeafSize == 0);

// The bit pattern of 1e8 less one: a double's magnitude bits are at most this exactly when its
// magnitude is below 1e8 (infinities and NaN have larger patterns).
constexpr uint64_t kBelowLimitBits = 0x4197D78400000000ull - 1;

inline uint64_t magnitude_bits(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return bits & 0x7FFFFFFFFFFFFFFFull;
}

// Points of two f64 arrays (any byte alignment) turned into two f32 arrays; the NaN pair where
// a coordinate, before or after turning, is not below 1e8 in magnitude. The common case, a block
// without such a point, is one branch-free loop (the sign bit of a difference collects every
// failed test); returns whether the block had such a point.
bool rotate_block(const uint8_t* __restrict sx, const uint8_t* __restrict sy, std::size_t m, double sin_a,
                  double cos_a, uint8_t* __restrict ox, uint8_t* __restrict oy) {
    uint64_t failed = 0;
    for (std::size_t k = 0; k < m; ++k) {
        const double x = load<double>(sx, k);
        const double y = load<double>(sy, k);
        const double rx = x * cos_a - y * sin_a;
        const double ry = y * cos_a + x * sin_a;
        failed |= (kBelowLimitBits - magnitude_bits(x)) | (kBelowLimitBits - magnitude_bits(y)) |
                  (kBelowLimitBits - magnitude_bits(rx)) | (kBelowLimitBits - magnitude_bits(ry));
        store(ox, k, static_cast<float>(rx));
        store(oy, k, static_cast<float>(ry));
    }
    if ((failed >> 63) == 0) return false;
    for (std::size_t k = 0; k < m; ++k) {
        const auto [rx, ry] = geo::rotate_point_f32_sc(load<double>(sx, k), load<double>(sy, k), sin_a, cos_a);
        store(ox, k, rx);
        store(oy, k, ry);
    }
    return true;
}

using LeafLanes = float __attribute__((vector_size(16)));

// Bounds of a full leaf of 16 valid points, four lanes at a time.
void full_leaf_bounds(const uint8_t* bx, const uint8_t* by, float& min_x, float& max_x, float& min_y, float& max_y) {
    LeafLanes lx, ly;
    std::memcpy(&lx, bx, 16);
    std::memcpy(&ly, by, 16);
    LeafLanes lo_x = lx, hi_x = lx, lo_y = ly, hi_y = ly;
    for (std::size_t g = 4; g < kBoundsLeafSize; g += 4) {
        std::memcpy(&lx, bx + 4 * g, 16);
        std::memcpy(&ly, by + 4 * g, 16);
        lo_x = lx < lo_x ? lx : lo_x;
        hi_x = lx > hi_x ? lx : hi_x;
        lo_y = ly < lo_y ? ly : lo_y;
        hi_y = ly > hi_y ? ly : hi_y;
    }
    min_x = std::min(std::min(lo_x[0], lo_x[1]), std::min(lo_x[2], lo_x[3]));
    max_x = std::max(std::max(hi_x[0], hi_x[1]), std::max(hi_x[2], hi_x[3]));
    min_y = std::min(std::min(lo_y[0], lo_y[1]), std::min(lo_y[2], lo_y[3]));
    max_y = std::max(std::max(hi_y[0], hi_y[1]), std::max(hi_y[2], hi_y[3]));
}

// The bounds of the leaves of one block whose first point is `base` (a multiple of 16). Without
// an invalid point in the block (`checked` false) every point counts.
void block_bounds(TrackBoundsBuilder& bounds, std::size_t base, std::size_t m, const uint8_t* bx, const uint8_t* by,
                  const uint8_t* source_rows, bool checked) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (std::size_t j0 = 0; j0 < m; j0 += kBoundsLeafSize) {
        const std::size_t len = std::min<std::size_t>(kBoundsLeafSize, m - j0);
        float min_x = kInf, max_x = -kInf, min_y = kInf, max_y = -kInf;
        uint32_t valid = 0;
        if (!checked && len == kBoundsLeafSize) {
            full_leaf_bounds(bx + 4 * j0, by + 4 * j0, min_x, max_x, min_y, max_y);
            valid = kBoundsLeafSize;
        } else {
            for (std::size_t j = j0; j < j0 + len; ++j) {
                const float x = load<float>(bx, j);
                const float y = load<float>(by, j);
                const bool v = std::fabs(x) < 1e8f && std::fabs(y) < 1e8f;
                min_x = std::min(min_x, v ? x : kInf);
                max_x = std::max(max_x, v ? x : -kInf);
                min_y = std::min(min_y, v ? y : kInf);
                max_y = std::max(max_y, v ? y : -kInf);
                valid += v ? 1u : 0u;
            }
        }
        bounds.set_leaf((base + j0) / kBoundsLeafSize, min_x, max_x, min_y, max_y, valid);
        if (valid != len) {
            std::size_t j = j0;
            while (std::fabs(load<float>(bx, j)) < 1e8f && std::fabs(load<float>(by, j)) < 1e8f) ++j;
            bounds.add_invalid(static_cast<uint32_t>(len - valid), load<int32_t>(source_rows, j));
        }
    }
}

// Whether the rows are first, first + 1, ...; `highest` is the largest row either way.
bool consecutive_rows(const std::vector<uint32_t>& rows, uint32_t& highest) {
    const uint32_t first = rows[0];
    uint32_t mismatch = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) mismatch |= rows[i] ^ (first + static_cast<uint32_t>(i));
    if (mismatch == 0) {
        highest = first + static_cast<uint32_t>(rows.size() - 1);
        return true;
    }
    highest = *std::max_element(rows.begin(), rows.end());
    return false;
}

// A level whose rows all lie inside every source column, written block by block straight into
// the output. A run of consecutive rows (the full-resolution level) is turned in place and its
// time, sequence, course and heading are copied across in one piece each (unless read in place).
void write_level_in_blocks(const FastSourceColumns& source, const std::vector<uint32_t>& rows, bool consecutive,
                           bool angle_only, double sin_a, double cos_a, const LevelArrays& out,
                           TrackBoundsBuilder* bounds) {
    const std::size_t n = rows.size();
    const std::size_t first = rows[0];
    uint8_t* __restrict ts = out.ts;
    uint8_t* __restrict seq = out.seq;
    uint8_t* __restrict cog = out.cog;
    uint8_t* __restrict heading = out.heading;
    uint8_t* __restrict src = out.sourceIndex;
    if (consecutive && !angle_only) {
        if (ts != nullptr) std::memcpy(ts, source.ts + 8 * first, 8 * n);
        if (seq != nullptr) std::memcpy(seq, source.seq + 4 * first, 4 * n);
        if (cog != nullptr) std::memcpy(cog, source.cog + 4 * first, 4 * n);
        if (heading != nullptr) std::memcpy(heading, source.heading + 4 * first, 4 * n);
    }
    double dx[kLevelBlock], dy[kLevelBlock];
    for (std::size_t base = 0; base < n; base += kLevelBlock) {
        const std::size_t m = std::min(kLevelBlock, n - base);
        const uint32_t* block_rows = rows.data() + base;
        uint8_t* block_x = out.x + 4 * base;
        uint8_t* block_y = out.y + 4 * base;
        uint8_t* block_src = src != nullptr ? src + 4 * base : nullptr;
        const uint8_t* block_src_read = block_src != nullptr ? block_src : out.keptSourceIndex + 4 * base;
        bool checked = false;
        if (consecutive && !source.xy_f32) {
            checked = rotate_block(source.x + 8 * (first + base), source.y + 8 * (first + base), m, sin_a, cos_a,
                                   block_x, block_y);
        } else if (consecutive) {
            for (std::size_t k = 0; k < m; ++k) {
                dx[k] = source.x_at(first + base + k);
                dy[k] = source.y_at(first + base + k);
            }
            checked = rotate_block(reinterpret_cast<const uint8_t*>(dx), reinterpret_cast<const uint8_t*>(dy), m,
                                   sin_a, cos_a, block_x, block_y);
        } else {
            for (std::size_t k = 0; k < m; ++k) {
                const std::size_t r = block_rows[k];
                dx[k] = source.x_at(r);
                dy[k] = source.y_at(r);
            }
            for (std::size_t k = 0; k < m && !angle_only; ++k) {
                const std::size_t r = block_rows[k];
                const std::size_t i = base + k;
                store(ts, i, load<double>(source.ts, r));
                store(seq, i, load<int32_t>(source.seq, r));
                store(cog, i, load<float>(source.cog, r));
                store(heading, i, load<float>(source.heading, r));
            }
            checked = rotate_block(reinterpret_cast<const uint8_t*>(dx), reinterpret_cast<const uint8_t*>(dy), m,
                                   sin_a, cos_a, block_x, block_y);
        }
        for (std::size_t k = 0; k < m && !angle_only && block_src != nullptr; ++k) {
            store(block_src, k, static_cast<int32_t>(std::min<uint32_t>(block_rows[k], static_cast<uint32_t>(kRotatedLodsI32Max))));
        }
        if (bounds != nullptr) block_bounds(*bounds, base, m, block_x, block_y, block_src_read, checked);
    }
}

// `n` bytes at `at` as a part of an in-place column, or none when they lie outside it.
std::optional<TrackInPlaceColumn> part_of(const std::optional<TrackInPlaceColumn>& column, const uint8_t* at,
                                          std::size_t n) {
    if (!column) return std::nullopt;
    const auto begin = reinterpret_cast<uintptr_t>(column->bytes.data()), here = reinterpret_cast<uintptr_t>(at);
    if (here < begin || here - begin > column->bytes.size() || column->bytes.size() - (here - begin) < n) return std::nullopt;
    return TrackInPlaceColumn{column->owner, std::span<const uint8_t>(at, n)};
}

// Whether the i32 sequence holds first, first + 1, ... for `n` rows from row `first`: then it
// is the level's source rows too.
bool sequence_counts_rows(const uint8_t* seq, std::size_t first, std::size_t n) {
    if (first + n - 1 > static_cast<std::size_t>(kRotatedLodsI32Max)) return false;
    uint32_t mismatch = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mismatch |= static_cast<uint32_t>(load<int32_t>(seq, first + i)) ^ static_cast<uint32_t>(first + i);
    }
    return mismatch == 0;
}

using LevelRowsEntry = std::pair<uint32_t, std::vector<uint32_t>>;

// Levels by number (stable), the first of equal numbers kept.
std::vector<const LevelRowsEntry*> distinct_levels(const TrackLevelRows& level_rows) {
    std::vector<const LevelRowsEntry*> levels;
    for (const auto& entry : level_rows) levels.push_back(&entry);
    std::stable_sort(levels.begin(), levels.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    levels.erase(std::unique(levels.begin(), levels.end(), [](const auto* a, const auto* b) { return a->first == b->first; }),
                 levels.end());
    return levels;
}

// Room for every array of every level, its padding and the finest level's index.
std::size_t room_for_levels(const std::vector<const LevelRowsEntry*>& levels) {
    if (levels.empty()) return 0;
    std::size_t needed = 0;
    for (const auto* level : levels) needed += 32 * level->second.size() + 7 * 7;
    const std::size_t finest_points = levels.front()->second.size();
    std::size_t leaves = 1;
    if (finest_points >= 17) {
        while (leaves < (finest_points + kBoundsLeafSize - 1) / kBoundsLeafSize) leaves <<= 1;
    }
    return needed + 5 * 4 * 2 * leaves + 5 * 7;
}

}  // namespace

std::optional<PreparedTrackLogResult> append_track_log_rotated_lods(std::vector<uint8_t>& out, std::size_t& end,
                                                                    std::span<const uint8_t> buffer,
                                                                    const TrackPreparedLogSource& log,
                                                                    const TrackLevelRows& level_rows, double angle_deg,
                                                                    uint64_t wind_revision,
                                                                    uint64_t projection_revision, bool angle_only) {
    return append_track_log_rotated_lods(out, end, TrackLogBuffers::of(buffer), log, level_rows, angle_deg,
                                         wind_revision, projection_revision, angle_only, nullptr);
}

std::optional<PreparedTrackLogResult> append_track_log_rotated_lods(std::vector<uint8_t>& out, std::size_t& end,
                                                                    const TrackLogBuffers& buffers,
                                                                    const TrackPreparedLogSource& log,
                                                                    const TrackLevelRows& level_rows, double angle_deg,
                                                                    uint64_t wind_revision,
                                                                    uint64_t projection_revision, bool angle_only,
                                                                    const TrackInPlaceLogColumns* in_place) {
    if (text::trim_unicode_whitespace(log.logId).empty() || log.rowCount == 0) return std::nullopt;
    auto started = std::chrono::steady_clock::now();

    const std::vector<const LevelRowsEntry*> levels = distinct_levels(level_rows);
    if (levels.empty()) return std::nullopt;

    PreparedTrackLogResult result;
    const std::optional<TrackLogColumnViews> views = column_views(buffers, log);
    const double radians = geo::normalize_rotation_deg(angle_deg) * geo::kRadiansPerDegree;
    const double sin_a = std::sin(radians);
    const double cos_a = std::cos(radians);
    const uint32_t finest = levels.front()->first;

    const bool xy_f32 =
        views && views->x.type == PackedElementType::f32 && views->y.type == PackedElementType::f32;
    const bool xy_f64 =
        views && views->x.type == PackedElementType::f64 && views->y.type == PackedElementType::f64;
    const bool fast = views && (xy_f64 || xy_f32) &&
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

    // Each level's path, and the arrays it reads in place: consecutive rows of columns read in
    // place have their time, sequence, course and heading as those columns' runs where they lie,
    // and their source rows too where the sequence counts them. The rest is written.
    struct LevelPlan {
        bool fast = false;
        bool consecutive = false;
        std::array<std::optional<TrackInPlaceColumn>, kTrackLevelColumnCount> kept;
    };
    std::vector<LevelPlan> plans(levels.size());
    std::size_t needed = room_for_levels(levels);
    for (std::size_t l = 0; l < levels.size(); ++l) {
        const std::vector<uint32_t>& rows = levels[l]->second;
        const std::size_t n = rows.size();
        LevelPlan& plan = plans[l];
        if (fast && n != 0) {
            uint32_t highest = 0;
            plan.consecutive = consecutive_rows(rows, highest);
            plan.fast = highest < shortest;
        }
        if (!plan.fast || !plan.consecutive || in_place == nullptr) continue;
        const std::size_t first = rows[0];
        auto& kept = plan.kept;
        kept[2] = part_of((*in_place)[2], vt + 8 * first, 8 * n);
        kept[3] = part_of((*in_place)[3], vs + 4 * first, 4 * n);
        kept[5] = part_of((*in_place)[4], vc + 4 * first, 4 * n);
        kept[6] = part_of((*in_place)[5], vh + 4 * first, 4 * n);
        if (kept[3] && sequence_counts_rows(vs, first, n)) kept[4] = kept[3];
        for (const auto& column : kept) needed -= column ? column->bytes.size() : 0;
    }
    if (out.size() < end + needed) out.resize(end + needed);

    LevelWriter writer{out, end, end};
    for (std::size_t l = 0; l < levels.size(); ++l) {
        const LevelRowsEntry* entry = levels[l];
        const std::vector<uint32_t>& rows = entry->second;
        const std::size_t n = rows.size();
        TrackPreparedLevel packed;
        packed.lod = entry->first;
        packed.epsilonMeters = level_tolerance_m(static_cast<int32_t>(std::min<uint32_t>(entry->first, 4)));
        packed.pointCount = saturating_cast<uint32_t>(static_cast<uint64_t>(n));
        const bool fast_level = plans[l].fast;
        const bool consecutive = plans[l].consecutive;
        auto& kept = packed.in_place;
        kept = std::move(plans[l].kept);
        TrackPackedLevelColumns& c = packed.columns;
        // An array read in place is described from the start of its own bytes.
        auto place = [&](std::size_t k, TrackPackedColumn& column, const char* word, std::size_t size) -> uint8_t* {
            if (!kept[k]) return writer.reserve(column, word, size, n);
            column.type = word;
            column.bytes = {0, size * n};
            column.length = std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max());
            return nullptr;
        };
        uint8_t* xs = writer.reserve(c.x, "float32", 4, n);
        uint8_t* ys = writer.reserve(c.y, "float32", 4, n);
        uint8_t* ts = place(2, c.ts, "float64", 8);
        uint8_t* seq = place(3, c.seq, "int32", 4);
        uint8_t* src = place(4, c.sourceIndex, "int32", 4);
        uint8_t* cog = place(5, c.cog, "float32", 4);
        uint8_t* heading = place(6, c.heading, "float32", 4);
        auto write_generic = [&](std::size_t i, uint32_t r) {
            double x = kRotatedLodsNaN, y = kRotatedLodsNaN, t = kRotatedLodsNaN, s = kRotatedLodsNaN;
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
            store(src, i, static_cast<int32_t>(std::min<uint32_t>(r, kRotatedLodsI32Max)));
            store(cog, i, gathered(views, &TrackLogColumnViews::cog, r));
            store(heading, i, gathered(views, &TrackLogColumnViews::heading, r));
        };
        const bool index_level = entry->first == finest;
        TrackBoundsBuilder bounds;
        if (index_level) bounds.begin(n);
        if (fast_level) {
            const FastSourceColumns source{vx, vy, vt, vs, vc, vh, xy_f32};
            const LevelArrays arrays{xs, ys, ts, seq, src, cog, heading, kept[4] ? kept[4]->bytes.data() : nullptr};
            write_level_in_blocks(source, rows, consecutive, angle_only, sin_a, cos_a, arrays,
                                  index_level ? &bounds : nullptr);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                write_generic(i, rows[i]);
                if (index_level) {
                    const int32_t source_row = static_cast<int32_t>(std::min<uint32_t>(rows[i], kRotatedLodsI32Max));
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
    result.lod_ms = rotated_lods_elapsed_ms(started);
    started = std::chrono::steady_clock::now();
    result.window_ms = rotated_lods_elapsed_ms(started);
    result.copy_ms = rotated_lods_elapsed_ms(started);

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
