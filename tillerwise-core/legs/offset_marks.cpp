/*
 * Estimates the windward and offset mark positions from boat tracks and finds when each boat
 * passed them. detect_in_place sorts the tracks and turns them into a wind frame where y grows
 * upwind, then find_pivots and fit_rays produce candidate mark pairs around each upwind peak.
 * Pivots of different boats are clustered, a consensus pair is chosen, and its ends are snapped,
 * settled against earlier laps, overrides and the port-side envelope, and used to time the
 * crossings. Work stays in the wind frame until the marks are turned back for the episode; the
 * JSON writers at the end only read finished episodes.
 */
#include "legs/offset_marks.hpp"

#include "base/total_order.hpp"
#include "legs/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

namespace tillerwise::core::legs::offset_marks {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 operator*(Vec2 a, double k) { return {a.x * k, a.y * k}; }
double dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
// For a unit `u` this is the signed distance of `p` from the line along `u`, positive on its left.
// Several fits below rely on that.
double cross(Vec2 u, Vec2 p) { return u.x * p.y - u.y * p.x; }
// Metre-scale vectors: a plain square root is exact enough and much cheaper than hypot.
[[gnu::always_inline]] inline double length(Vec2 a) { return std::sqrt(a.x * a.x + a.y * a.y); }
// The floor on the length keeps a zero vector at zero instead of producing NaN, as happens when
// two samples share a position.
[[gnu::always_inline]] inline Vec2 unit(Vec2 a) { return a * (1.0 / std::max(length(a), 1e-9)); }
// Rounding can push the dot product of two unit vectors past 1, which would make 1 - cos slightly
// negative.
double clamp_cos(double c) { return std::clamp(c, -1.0, 1.0); }
// Total order of doubles, as in sorting.
bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

Vec2 point(const OffsetTrackInput& t, std::size_t row) { return {t.x[row], t.y[row]}; }

// First row (below the usable length) whose time is at least `t`, or greater than `t`.
std::size_t first_at_least(const OffsetTrackInput& track, double t) {
    // The binary search needs ascending times. When no row qualifies the result is usable(), one
    // past the last row, so callers bound it before indexing.
    const std::size_t n = track.usable();
    return static_cast<std::size_t>(std::lower_bound(track.ts.begin(), track.ts.begin() + static_cast<std::ptrdiff_t>(n), t) -
                                    track.ts.begin());
}
std::size_t first_after(const OffsetTrackInput& track, double t) {
    const std::size_t n = track.usable();
    return static_cast<std::size_t>(std::upper_bound(track.ts.begin(), track.ts.begin() + static_cast<std::ptrdiff_t>(n), t) -
                                    track.ts.begin());
}

// Longest time step that still counts as continuous recording: five times the median positive
// step, held between 3000 and 30000 ms. Steps of 1000 ms give 5000; steps of 200 ms give 1000,
// raised to 3000. With no positive step the median is 0 and the limit is 3000.
double gap_limit(const OffsetTrackInput& track, std::size_t from, std::size_t to) {
    std::vector<double> steps;
    for (std::size_t i = from + 1; i <= to; ++i) {
        const double dt = track.ts[i] - track.ts[i - 1];
        if (dt > 0) steps.push_back(dt);
    }
    return std::min(std::max(5.0 * median_finite(std::move(steps)), 3000.0), 30000.0);
}

// Lower is better. Each end adds a quarter of its distance, capped at 100 m: ends 10 m and 20 m
// away add 7.5, and distant ones add 50 at most. The bounds in detect_in_place depend on these
// exact constants, so both must change together.
[[gnu::always_inline]] inline double fit(const RayPassage& r, const RayPassage& c) {
    return r.score + 0.25 * (std::min(length(r.a - c.a), 100.0) + std::min(length(r.b - c.b), 100.0));
}

// Needs at least one ray; detect_in_place drops pivots without them. On a tie the earlier ray
// stays, which is the one with the lower or equal score because fit_rays sorts them.
const RayPassage& best_fit(const PivotPassages& member, const RayPassage& c) {
    const RayPassage* best = &member.rays.front();
    double best_fit_value = fit(*best, c);
    for (const auto& r : member.rays) {
        const double f = fit(r, c);
        if (f < best_fit_value) {
            best = &r;
            best_fit_value = f;
        }
    }
    return *best;
}

double point_segment_distance(Vec2 p, const Segment& s) {
    const Vec2 d = s.s1 - s.s0;
    // Clamping to 0..1 measures to the nearer end point when the projection falls outside the
    // segment; the floor avoids a division by zero for a zero-length one.
    const double t = std::clamp(dot(p - s.s0, d) / std::max(dot(d, d), 1e-12), 0.0, 1.0);
    return length(p - (s.s0 + d * t));
}

// Gives null only for an empty list, and callers that dereference the result check for that first.
// The pointer refers into `segments`.
const Segment* nearest_segment(const std::vector<Segment>& segments, Vec2 p) {
    const Segment* best = nullptr;
    double best_d = 0;
    for (const auto& s : segments) {
        const double d = point_segment_distance(p, s);
        if (!best || d < best_d) {
            best = &s;
            best_d = d;
        }
    }
    return best;
}

// Positive when `p` lies to port of the boat's travel along the segment. `s.u` must be a unit
// vector for the value to be in metres.
double side(const Segment& s, Vec2 p) { return cross(s.u, p - s.s0); }

// Cuts a convex polygon down to the part at least 2 m to port of the segment's line. For an edge
// whose ends have sides 5 and -1, da is 3 and db is -3, so f is 0.5 and the new vertex sits
// exactly at side 2. An empty polygon stays empty.
std::vector<Vec2> clip(const std::vector<Vec2>& polygon, const Segment& s) {
    std::vector<Vec2> out;
    const std::size_t n = polygon.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Vec2 a = polygon[i], b = polygon[(i + 1) % n];
        const double da = side(s, a) - 2.0, db = side(s, b) - 2.0;
        // The small tolerance keeps vertices that an earlier cut placed on this same line and that
        // rounding moved just outside.
        if (da >= -1e-8) out.push_back(a);
        if ((da < 0) != (db < 0)) {
            const double f = da / (da - db);
            out.push_back(a + (b - a) * f);
        }
    }
    return out;
}

std::string fixed(double v, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
    return buffer;
}

// Rotates so that y runs along the direction (sin, cos) of the wind angle: at 90 degrees the point
// (10, 0) becomes (0, 10). from_frame is the exact inverse and must be given the same cosine and
// sine.
Vec2 to_frame(Vec2 p, double c, double s) { return {p.x * c - p.y * s, p.x * s + p.y * c}; }
Vec2 from_frame(Vec2 p, double c, double s) { return {p.x * c + p.y * s, -p.x * s + p.y * c}; }

// Picks the rows around which a rounding is searched. Pivots supplied with the track take
// precedence; the peak search runs only when there are none and at least five coarse samples
// exist.
std::vector<std::size_t> find_pivots(const OffsetTrackInput& t, double window_ms) {
    const std::size_t n = t.usable();
    std::vector<std::size_t> coarse;
    for (std::size_t r = 0; r < n; ++r)
        if (t.valid(r) && (coarse.empty() || t.ts[r] >= t.ts[coarse.back()] + 3000.0)) coarse.push_back(r);
    std::vector<std::size_t> pivots(t.pivots.begin(), t.pivots.end());
    if (pivots.empty() && coarse.size() >= 5) {
        // Times before the track give the first row and times after it the last, so peaks near
        // either end are compared with the track's edge.
        auto y_at = [&](double time) { return t.y[std::min(first_at_least(t, time), n - 1)]; };
        for (std::size_t k = 2; k + 3 <= coarse.size(); ++k) {
            const std::size_t s = coarse[k];
            const double y = t.y[s];
            // The >= on one side and > on the other make a flat top count once, at its last
            // sample. The peak must also stand more than 50 m above the track a minute earlier and
            // a minute later.
            if (y >= t.y[coarse[k - 1]] && y > t.y[coarse[k + 1]] && y - y_at(t.ts[s] - 60000.0) > 50.0 &&
                y - y_at(t.ts[s] + 60000.0) > 50.0)
                pivots.push_back(s);
        }
    }
    // Supplied pivots pass through this filter too. The range test has to come first, since the
    // other tests read the row.
    std::erase_if(pivots, [&](std::size_t r) {
        return r >= n || !t.valid(r) || (t.not_before && t.ts[r] < *t.not_before);
    });
    std::sort(pivots.begin(), pivots.end());
    pivots.erase(std::unique(pivots.begin(), pivots.end()), pivots.end());
    // Thins pivots in time order, comparing each with the last one kept. With a 60000 ms window
    // the limit is 36000: of pivots at 0, 30000 and 40000 the second is dropped and the third
    // kept.
    std::vector<std::size_t> kept;
    for (std::size_t r : pivots)
        if (kept.empty() || std::fabs(t.ts[r] - t.ts[kept.back()]) > 0.6 * window_ms) kept.push_back(r);
    return kept;
}

// Fits a three-section path (in to A, across to B, out from B) to every admissible pair of corner
// candidates and keeps the 24 lowest scores, best first. Without a usable pair it falls back to
// one rough ray, and it gives an empty list only when that fails as well.
std::vector<RayPassage> fit_rays(const OffsetTrackInput& t, std::size_t start, std::size_t end, std::size_t pivot,
                                 double min_distance_m) {
    const std::vector<std::size_t> w = window_samples(t, start, end);
    std::vector<RayPassage> rays;
    const std::size_t m = w.size();
    if (m >= 7) {
        std::vector<std::size_t> candidates;
        // An even grid of roughly a dozen corners: 52 samples give a stride of 4 and the corners
        // 2, 6, ... 46. This bounds the number of pairs tried below.
        const std::size_t d = std::max<std::size_t>(1, (m - 4) / 12);
        for (std::size_t k = 2; k < m - 2; k += d) candidates.push_back(k);
        std::vector<std::pair<double, std::size_t>> sharp;
        // Bend at each sample, measured over two samples on either side. The twelve sharpest join
        // the grid so that a turn between grid points is not missed.
        for (std::size_t k = 2; k + 3 <= m; ++k) {
            const Vec2 a = unit(point(t, w[k]) - point(t, w[k - 2]));
            const Vec2 b = unit(point(t, w[k + 2]) - point(t, w[k]));
            sharp.push_back({1.0 - clamp_cos(dot(a, b)), k});
        }
        std::stable_sort(sharp.begin(), sharp.end(), [](const auto& l, const auto& r) {
            if (l.first != r.first) return total_less(r.first, l.first);
            return l.second < r.second;
        });
        for (std::size_t i = 0; i < std::min<std::size_t>(12, sharp.size()); ++i) candidates.push_back(sharp[i].second);
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

        for (std::size_t ia = 0; ia < candidates.size(); ++ia) {
            for (std::size_t ib = ia + 1; ib < candidates.size(); ++ib) {
                const std::size_t a = candidates[ia], b = candidates[ib];
                // At least one sample must lie strictly between the two corners.
                if (b <= a + 1) continue;
                const Vec2 A = point(t, w[a]), B = point(t, w[b]);
                // The approach and exit directions reach up to five samples outward, shortened at
                // the ends of the window.
                const Vec2 A5 = point(t, w[a >= 5 ? a - 5 : 0]), B5 = point(t, w[std::min(b + 5, m - 1)]);
                const double ab = length(B - A);
                // The boat must climb at least 2 m into A, move left by more than 1 m and at least
                // 2 m in all to B, and then rise by no more than 2 m. The whole test is negated so
                // that NaN rejects the pair.
                if (!(B.x - A.x < -1.0 && ab >= 2.0 && A.y - A5.y >= 2.0 && B5.y - B.y <= 2.0)) continue;
                const Vec2 in_dir = unit(A - A5), u = unit(B - A), out_dir = unit(B5 - B);
                double deviation = 0;
                for (std::size_t p = 0; p < m; ++p) {
                    const Vec2 P = point(t, w[p]);
                    double dist;
                    if (p < a)
                        dist = std::fabs(cross(in_dir, P - A5));
                    else if (p <= b)
                        dist = std::fabs(cross(u, P - A));
                    else
                        dist = std::fabs(cross(out_dir, P - B));
                    // The cap of 30 m per sample stops one position jump from dominating the fit.
                    deviation += std::min(dist, 30.0);
                }
                RayPassage r;
                // 1 - cos is 0 for straight on, 1 for a right angle and 2 for a reversal.
                r.turn_in = 1.0 - clamp_cos(dot(in_dir, u));
                r.turn_out = 1.0 - clamp_cos(dot(u, out_dir));
                // Mean deviation, plus a charge for a leg shorter than the minimum, minus a reward
                // for sharp corners. With a minimum of 50 m, a 30 m leg, mean deviation 3 and
                // turns 0.5 and 0.7, the score is 0.30 + 3 - 2.4 = 0.90.
                r.score = 0.015 * std::max(min_distance_m - ab, 0.0) + deviation / static_cast<double>(m) -
                          2.0 * (r.turn_in + r.turn_out);
                // The normal points to the left of A to B. As the leg runs leftward in the wind
                // frame, the marks land 2 m to port of the track, on its downwind side.
                const Vec2 normal = Vec2{-(B.y - A.y), B.x - A.x} * (1.0 / ab);
                r.a = A + normal * 2.0;
                r.b = B + normal * 2.0;
                rays.push_back(r);
            }
        }
        // The coordinates break ties so the order is repeatable. member_fit stops at the first
        // score that cannot improve, so this ascending order must be kept.
        std::stable_sort(rays.begin(), rays.end(), [](const RayPassage& l, const RayPassage& r) {
            if (l.score != r.score) return total_less(l.score, r.score);
            if (l.a.x != r.a.x) return total_less(l.a.x, r.a.x);
            return total_less(l.b.x, r.b.x);
        });
        if (rays.size() > 24) rays.resize(24);
    }
    if (!rays.empty()) return rays;

    // Rough fallback: the pivot serves as one end, and the other is the later row more than 2 m to
    // its left whose distance comes closest to the minimum leg length, taken as at least 10 m. Its
    // fixed score of 30 equals the per-sample deviation cap, so it competes poorly with a good
    // fit.
    const Vec2 pivot_point = point(t, pivot);
    const double target = std::max(min_distance_m, 10.0);
    std::optional<std::size_t> chosen;
    double chosen_gap = 0;
    for (std::size_t j = pivot + 1; j <= end; ++j) {
        if (!t.valid(j) || !(t.x[j] < pivot_point.x - 2.0)) continue;
        const double gap = std::fabs(length(point(t, j) - pivot_point) - target);
        if (!chosen || gap < chosen_gap) {
            chosen = j;
            chosen_gap = gap;
        }
    }
    if (!chosen) return {};
    RayPassage r;
    r.a = {pivot_point.x, pivot_point.y - 2.0};
    r.b = {t.x[*chosen], t.y[*chosen] - 2.0};
    r.score = 30.0;
    return {r};
}

// An invalid row or a step above 30 seconds inside the member's window counts as a break, and one
// broken member keeps both marks of the episode from being "Detected".
bool interrupted(const PivotPassages& m, const OffsetTrackInput& t) {
    for (std::size_t r = m.start; r <= m.end; ++r) {
        if (!t.valid(r)) return true;
        if (r > m.start && t.ts[r] - t.ts[r - 1] > 30000.0) return true;
    }
    return false;
}

// Times one boat's passage of the settled marks. The stored passage has both crossings or neither,
// so a start without an end is not kept.
Passage member_passage(const PivotPassages& member, const OffsetTrackInput& track, const RayPassage& consensus,
                       Vec2 ww, Vec2 off) {
    Passage p;
    p.log_id = track.log_id;
    p.pivot_index = member.pivot;
    const RayPassage& r = best_fit(member, consensus);
    // The rows nearest to the boat's own ray ends only supply reference times; the crossings
    // themselves are searched against the fleet's marks.
    const std::size_t ia = nearest_row(member, track, r.a), ib = nearest_row(member, track, r.b);
    std::optional<Crossing> start = crossing(track, member.start, std::max(ia, ib), ww, track.ts[ia], -kInf);
    std::optional<Crossing> end;
    // The search for the end begins at the start's row and accepts only later times, which is what
    // puts the two crossings in order.
    if (start)
        end = crossing(track, std::min<std::size_t>(member.end, start->index), member.end, off, track.ts[ib], start->ts);
    if (off.x < ww.x && start && end && start->ts < end->ts) {
        p.start = start;
        p.end = end;
    } else {
        p.reason = "No valid ordered ray passages";
    }
    return p;
}

std::string envelope_sentence(std::string_view label, const EnvelopeOutcome& e) {
    return std::string(label) + " port-side envelope: " + std::to_string(e.boats_checked) +
           " boats checked; wrong-side boats " + std::to_string(e.wrong_before) + " -> " +
           std::to_string(e.wrong_after) + "; moved " + fixed(e.moved, 1) + " m; remaining violation " +
           fixed(e.remaining_violation, 2) + " m; search bounded: " + (e.bounded ? "true" : "false");
}

json::Value number(double v) { return std::isfinite(v) ? json::Value::floating(v) : json::Value(); }

}  // namespace


// Takes a copy because it filters and sorts. For an even count the two middle values are averaged:
// 1, 3, 5, 9 gives 4. With no finite value the result is 0, not NaN.
double median_finite(std::vector<double> values) {
    std::erase_if(values, [](double v) { return !std::isfinite(v); });
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return (values[(n - 1) / 2] + values[n / 2]) / 2.0;
}

// Thins a row range to valid samples at least 3 seconds apart, or a 160th of the span when that is
// longer: 960 seconds gives steps of 6 seconds. The last row is added when valid even if it breaks
// the spacing, so the fits reach the window's end.
std::vector<std::size_t> window_samples(const OffsetTrackInput& t, std::size_t first, std::size_t last) {
    std::vector<std::size_t> out;
    if (first <= last) {
        const double step = std::max((t.ts[last] - t.ts[first]) / 160.0, 3000.0);
        for (std::size_t r = first; r <= last; ++r)
            if (t.valid(r) && (out.empty() || t.ts[r] >= t.ts[out.back()] + step)) out.push_back(r);
    }
    if (t.valid(last) && (out.empty() || out.back() != last)) out.push_back(last);
    return out;
}

// Looks first for a real leftward crossing of the mark's x, level with the mark or above it, and
// takes the one nearest in time to `reference_ts`. If there is none, the closest row is given with
// `guessed` set. The result is empty when the range is reversed or has no valid row after
// `after_ts`.
std::optional<Crossing> crossing(const OffsetTrackInput& t, std::size_t from, std::size_t to, Vec2 mark,
                                 double reference_ts, double after_ts) {
    if (from > to) return std::nullopt;
    const double gap = gap_limit(t, from, to);
    std::optional<Crossing> best;
    for (std::size_t i = from + 1; i <= to; ++i) {
        const std::size_t p = i - 1;
        if (!t.valid(i) || !t.valid(p)) continue;
        const double dt = t.ts[i] - t.ts[p];
        // The minimum leftward step protects the division that follows, and the gap limit refuses
        // to interpolate across a hole in the recording.
        if (!(dt > 0 && dt <= gap && t.x[i] - t.x[p] < -1e-9 && t.x[p] >= mark.x && mark.x >= t.x[i])) continue;
        // Linear interpolation: with x going from 4 to -6 and the mark at 0, f is 0.4, so between
        // times 1000 and 2000 the crossing is at 1400. The stored index is the later of the two
        // rows.
        const double f = (mark.x - t.x[p]) / (t.x[i] - t.x[p]);
        const double yc = t.y[p] + f * (t.y[i] - t.y[p]);
        const double tc = t.ts[p] + f * dt;
        if (!(yc >= mark.y && tc > after_ts)) continue;
        if (!best || std::fabs(tc - reference_ts) < std::fabs(best->ts - reference_ts))
            best = Crossing{tc, i, false, yc - mark.y};
    }
    if (best) return best;
    double best_cost = 0;
    for (std::size_t j = from; j <= to; ++j) {
        if (!t.valid(j) || !(t.ts[j] > after_ts)) continue;
        // Height above the mark costs nothing; only falling short below it does. In the cost, one
        // second away from the reference time weighs as much as one metre.
        const double approach = std::hypot(t.x[j] - mark.x, std::max(mark.y - t.y[j], 0.0));
        const double cost = approach + 0.001 * std::fabs(t.ts[j] - reference_ts);
        if (!best || cost < best_cost) {
            best = Crossing{t.ts[j], j, true, approach};
            best_cost = cost;
        }
    }
    return best;
}

// Falls back to the pivot when the window has no valid row, so the result can be used as an index
// without a check.
std::size_t nearest_row(const PivotPassages& m, const OffsetTrackInput& t, Vec2 p) {
    std::optional<std::size_t> best;
    double best_d = 0;
    for (std::size_t r = m.start; r <= m.end; ++r) {
        if (!t.valid(r)) continue;
        const double d = length(point(t, r) - p);
        if (!best || d < best_d) {
            best = r;
            best_d = d;
        }
    }
    return best ? *best : m.pivot;
}

// Moves a fitted end onto the boat's sharpest turn within 3 seconds of the nearest row, since the
// fit saw only thinned samples. Turns of 0.02 or less, about 11 degrees, are ignored, and then the
// nearest row itself is used.
Vec2 snap_to_turn(const PivotPassages& m, const OffsetTrackInput& t, Vec2 p) {
    const std::size_t n = nearest_row(m, t, p);
    const std::size_t lo = std::max(first_at_least(t, t.ts[n] - 3000.0), m.start);
    const std::size_t hi = std::min(first_after(t, t.ts[n] + 3000.0), m.end + 1);
    std::optional<std::size_t> best;
    double best_turn = 0.02;
    for (std::size_t k = lo; k < hi; ++k) {
        const std::size_t prev = std::max(m.start, first_at_least(t, t.ts[k] - 2000.0));
        const std::size_t next = std::min(m.end, first_at_least(t, t.ts[k] + 2000.0));
        // Both neighbours must be distinct from the row, or the direction on that side would be
        // undefined.
        if (!(prev < k && k < next) || !t.valid(prev) || !t.valid(k) || !t.valid(next)) continue;
        const Vec2 a = unit(point(t, k) - point(t, prev)), b = unit(point(t, next) - point(t, k));
        const double turn = 1.0 - clamp_cos(dot(a, b));
        if (turn > best_turn) {
            best = k;
            best_turn = turn;
        }
    }
    return point(t, best ? *best : n);
}

// The rival explanation with one mark: the best path of two straight lines from the first sample
// through a corner to the last, as a capped mean deviation in metres. Fewer than five samples give
// infinity, which median_finite later ignores.
double single_mark_residual(const PivotPassages& m, const OffsetTrackInput& t) {
    const std::vector<std::size_t> w = window_samples(t, m.start, m.end);
    if (w.size() < 5) return kInf;
    const Vec2 F = point(t, w.front()), L = point(t, w.back());
    double best = kInf;
    // The corner leaves at least two samples on each side; with five samples only index 2 is
    // tried.
    for (std::size_t s = 2; s + 3 <= w.size(); ++s) {
        const Vec2 M = point(t, w[s]);
        const Vec2 u1 = unit(M - F), u2 = unit(L - M);
        double residual = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            const Vec2 P = point(t, w[i]);
            residual += std::min(std::fabs(i < s ? cross(u1, P - F) : cross(u2, P - M)), 30.0);
        }
        best = std::min(best, residual);
    }
    return best / static_cast<double>(w.size());
}

// Keeps the steps that show which side of the boat a mark must lie on. Gaps, steps under 5 cm and
// steps whose leftward part is at most 5% of their length are dropped, as their direction says
// little. The stored direction has unit length, as side() needs.
std::vector<Segment> leftward_segments(const PivotPassages& m, const OffsetTrackInput& t) {
    std::vector<Segment> out;
    if (m.start >= m.end) return out;
    const double gap = gap_limit(t, m.start, m.end);
    for (std::size_t i = m.start + 1; i <= m.end; ++i) {
        if (!t.valid(i) || !t.valid(i - 1)) continue;
        const double dt = t.ts[i] - t.ts[i - 1];
        if (!(dt > 0 && dt <= gap)) continue;
        const Vec2 s0 = point(t, i - 1), s1 = point(t, i);
        const double len = length(s1 - s0);
        if (len >= 0.05 && s1.x - s0.x < -0.05 * len) out.push_back({s0, s1, (s1 - s0) * (1.0 / len)});
    }
    return out;
}

// Shifts an estimate as little as it can so that every boat passes with the mark at least 2 m to
// port of its nearest leftward segment. Manual positions are not moved, but they are still
// measured against the boats below.
EnvelopeOutcome port_side_envelope(const std::vector<std::vector<Segment>>& members, bool manual, Vec2 e0) {
    EnvelopeOutcome out;
    Vec2 p = e0;
    if (!manual) {
        // The search starts from a 400 m square around the estimate, so the answer cannot drift
        // further than that.
        std::vector<Vec2> region = {{e0.x - 200, e0.y - 200}, {e0.x + 200, e0.y - 200}, {e0.x + 200, e0.y + 200},
                                    {e0.x - 200, e0.y + 200}};
        // Moving the point changes which segments are nearest, so the violated ones are gathered
        // again each round; the cap guarantees an end.
        for (int round = 0; round < 64; ++round) {
            std::vector<const Segment*> binding;
            for (const auto& segments : members) {
                const Segment* best = nullptr;
                double best_d = 0;
                for (const auto& s : segments) {
                    // Slightly below the 2 m used by clip, so that a point placed on the cut line
                    // does not count as violated again through rounding.
                    if (!(side(s, p) < 1.99)) continue;
                    const double d = point_segment_distance(p, s);
                    if (!best || d < best_d) {
                        best = &s;
                        best_d = d;
                    }
                }
                if (best) binding.push_back(best);
            }
            if (binding.empty()) break;
            for (const Segment* s : binding) region = clip(region, *s);
            // The boats' demands contradict each other or lie outside the square. The point keeps
            // its last position and the caller downgrades the mark.
            if (region.empty()) {
                out.bounded = true;
                break;
            }
            // The first round cuts the estimate itself out of the region, so the closest remaining
            // point lies on an edge and checking the edges is enough.
            Vec2 nearest{};
            double nearest_d = 0;
            for (std::size_t i = 0; i < region.size(); ++i) {
                const Vec2 a = region[i], b = region[(i + 1) % region.size()];
                const double f = std::clamp(dot(e0 - a, b - a) / std::max(dot(b - a, b - a), 1e-12), 0.0, 1.0);
                const Vec2 q = a + (b - a) * f;
                const double d = length(q - e0);
                if (i == 0 || d < nearest_d) {
                    nearest = q;
                    nearest_d = d;
                }
            }
            if (length(nearest - p) < 1e-6) break;
            p = nearest;
        }
    }
    out.position = p;
    out.moved = length(p - e0);
    // Counts wrong-side boats at the old and the new position, with 5 cm of tolerance. Boats
    // without leftward segments are not counted, which the caller notices as boats_checked being
    // below the member count.
    for (const auto& segments : members) {
        if (segments.empty()) continue;
        ++out.boats_checked;
        if (side(*nearest_segment(segments, e0), e0) < -0.05) ++out.wrong_before;
        const Segment& at_p = *nearest_segment(segments, p);
        if (side(at_p, p) < -0.05) ++out.wrong_after;
        out.remaining_violation = std::max(out.remaining_violation, std::max(0.0, -side(at_p, p)));
    }
    return out;
}

// Works on its own copy of the tracks, whereas detect_in_place leaves the caller's tracks sorted
// and rotated.
std::vector<Episode> detect(std::vector<OffsetTrackInput> tracks, bool applied, const std::vector<Override>& overrides,
                            double wind_deg, double window_ms, double min_distance_m) {
    return detect_in_place(tracks, applied, overrides, wind_deg, window_ms, min_distance_m);
}

std::vector<Episode> detect_in_place(std::vector<OffsetTrackInput>& tracks, bool applied,
                                     const std::vector<Override>& overrides, double wind_deg, double window_ms,
                                     double min_distance_m) {
    // Makes the outcome independent of the input order. It must come before the pivots are
    // gathered, because they refer to tracks by index.
    std::stable_sort(tracks.begin(), tracks.end(), [](const OffsetTrackInput& a, const OffsetTrackInput& b) {
        if (a.race_key != b.race_key) return a.race_key < b.race_key;
        return a.log_id < b.log_id;
    });
    const double w = wind_deg * std::numbers::pi / 180.0;
    const double cw = std::cos(w), sw = std::sin(w);
    for (auto& t : tracks)
        for (std::size_t r = 0; r < t.usable(); ++r) {
            const Vec2 v = to_frame({t.x[r], t.y[r]}, cw, sw);
            t.x[r] = v.x;
            t.y[r] = v.y;
        }

    std::vector<PivotPassages> all;
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
        const OffsetTrackInput& t = tracks[ti];
        if (t.usable() < 7) continue;
        const std::size_t last = t.usable() - 1;
        const std::vector<std::size_t> pivots = find_pivots(t, window_ms);
        for (std::size_t k = 0; k < pivots.size(); ++k) {
            const std::size_t r = pivots[k];
            const double time = t.ts[r];
            // Windows stop halfway to the neighbouring pivots, so two roundings of one boat do not
            // claim the same stretch.
            const double prev_mid = k > 0 ? (t.ts[pivots[k - 1]] + time) / 2.0 : -kInf;
            const double next_mid = k + 1 < pivots.size() ? (t.ts[pivots[k + 1]] + time) / 2.0 : kInf;
            double lo = std::max(time - window_ms, prev_mid), hi = std::min(time + window_ms, next_mid);
            const std::size_t q = first_at_least(t, lo), o = first_after(t, hi);
            // If the pivot stands less than 20 m above the window's edge, that side grows to twice
            // the window, still limited by the halfway point.
            if (t.y[r] - t.y[std::min(q, last)] < 20.0) lo = std::max(time - 2 * window_ms, prev_mid);
            if (t.y[r] - t.y[std::min(o > 0 ? o - 1 : 0, last)] < 20.0) hi = std::min(time + 2 * window_ms, next_mid);
            const std::size_t start = std::min(first_at_least(t, lo), last);
            const std::size_t o2 = first_after(t, hi);
            // first_after is exclusive, so one is subtracted; the test for 0 prevents the unsigned
            // value from wrapping.
            const std::size_t end = std::min(o2 > 0 ? o2 - 1 : 0, last);
            if (start >= end) continue;
            auto rays = fit_rays(t, start, end, r, min_distance_m);
            if (rays.empty()) continue;
            all.push_back({std::move(rays), ti, start, end, r});
        }
    }

    auto pivot_ts = [&](const PivotPassages& p) { return tracks[p.track].ts[p.pivot]; };
    // Sorting by race and time makes the first member of a cluster its earliest, and lets episodes
    // of a race be built roughly in lap order, which the earlier-lap search needs.
    std::stable_sort(all.begin(), all.end(), [&](const PivotPassages& a, const PivotPassages& b) {
        const auto& ka = tracks[a.track].race_key;
        const auto& kb = tracks[b.track].race_key;
        if (ka != kb) return ka < kb;
        return total_less(pivot_ts(a), pivot_ts(b));
    });
    // Greedy grouping: a pivot joins the first cluster of its race that fits, otherwise it opens a
    // new one.
    std::vector<std::vector<std::size_t>> clusters;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const PivotPassages& p = all[i];
        bool joined = false;
        for (auto& cluster : clusters) {
            const PivotPassages& first = all[cluster.front()];
            if (tracks[first.track].race_key != tracks[p.track].race_key) continue;
            // One pivot per track, so the cluster size is also the number of boats.
            if (std::any_of(cluster.begin(), cluster.end(), [&](std::size_t m) { return all[m].track == p.track; }))
                continue;
            std::vector<double> times;
            for (std::size_t m : cluster) times.push_back(pivot_ts(all[m]));
            // The time must be within three windows of the cluster's median, and then one pair of
            // rays shared with the first member must have end distances adding up to less than 300
            // m.
            if (!(std::fabs(median_finite(times) - pivot_ts(p)) <= 3.0 * window_ms)) continue;
            bool near = false;
            for (const auto& r1 : first.rays) {
                for (const auto& r2 : p.rays)
                    if (length(r1.b - r2.b) + length(r1.a - r2.a) < 300.0) {
                        near = true;
                        break;
                    }
                if (near) break;
            }
            if (!near) continue;
            cluster.push_back(i);
            joined = true;
            break;
        }
        if (!joined) clusters.push_back({i});
    }

    std::vector<Episode> episodes;
    // Marks of earlier episodes in the wind frame, for the earlier-lap fallback.
    std::vector<std::pair<Mark, Mark>> frame_marks;
    for (const auto& cluster : clusters) {
        const std::size_t members = cluster.size();
        const std::string& race_key = tracks[all[cluster.front()].track].race_key;
        std::vector<double> times;
        for (std::size_t m : cluster) times.push_back(pivot_ts(all[m]));
        const double center = median_finite(times);

        std::vector<const RayPassage*> candidates;
        for (std::size_t m : cluster)
            for (const auto& r : all[m].rays) candidates.push_back(&r);
        // A member's best fit to a candidate, over a compact copy of the members' rays. The rays
        // are sorted by score and the distance terms are not negative; the largest coordinate
        // difference bounds each distance from below without a root.
        struct FitRay {
            double score, ax, ay, bx, by;
        };
        std::vector<FitRay> fit_rays_of;
        std::vector<std::size_t> fit_from(members + 1, 0);
        for (std::size_t k = 0; k < members; ++k) {
            for (const auto& r : all[cluster[k]].rays) fit_rays_of.push_back({r.score, r.a.x, r.a.y, r.b.x, r.b.y});
            fit_from[k + 1] = fit_rays_of.size();
        }
        auto member_fit = [&](std::size_t k, const RayPassage& cand) {
            double lowest = kInf;
            const FitRay* end = fit_rays_of.data() + fit_from[k + 1];
            for (const FitRay* r = fit_rays_of.data() + fit_from[k]; r != end; ++r) {
                if (r->score >= lowest) break;
                const double dax = r->ax - cand.a.x, day = r->ay - cand.a.y;
                const double dbx = r->bx - cand.b.x, dby = r->by - cand.b.y;
                const double near_a = std::max(std::fabs(dax), std::fabs(day));
                const double near_b = std::max(std::fabs(dbx), std::fabs(dby));
                if (r->score + 0.25 * (std::min(near_a, 100.0) + std::min(near_b, 100.0)) >= lowest) continue;
                const double f = r->score + 0.25 * (std::min(std::sqrt(dax * dax + day * day), 100.0) +
                                                    std::min(std::sqrt(dbx * dbx + dby * dby), 100.0));
                lowest = std::min(lowest, f);
            }
            return lowest;
        };
        // Lower bound of the members still to add: their best ray scores.
        std::vector<double> member_floor;
        for (std::size_t m : cluster) {
            double floor = kInf;
            for (const auto& r : all[m].rays) floor = std::min(floor, r.score);
            member_floor.push_back(floor);
        }
        std::vector<double> floor_after(members + 1, 0.0);
        // Sums from the back: floors 1, 2 and 3 give 6, 5, 3 and 0. Entry k is the least that
        // members k onward can still add.
        for (std::size_t k = members; k-- > 0;) floor_after[k] = floor_after[k + 1] + member_floor[k];
        const double count = static_cast<double>(members);
        std::vector<double> costs(candidates.size(), kInf);
        // Per candidate, the members summed (none, or all once it is costed) and their sum.
        std::vector<std::size_t> summed(candidates.size(), 0);
        std::vector<double> partial(candidates.size(), 0.0);
        // Whether the candidate's cost is within `limit` (a margin well above rounding keeps every
        // candidate at the limit, ties included): false as soon as a bound passes it.
        // Anchors: candidates costed in full. Each member's best fit moves by at most a quarter of
        // the distance the candidate's ends move (the distance terms are 1-Lipschitz), so a
        // candidate near a costly anchor is ruled out by cost(anchor) - 0.25 (|dA'| + |dB'|)
        // alone. A candidate no anchor rules out is costed in full and becomes one.
        std::vector<std::size_t> anchors;
        auto anchored_out = [&](std::size_t c, double cut_at) {
            const RayPassage& cand = *candidates[c];
            for (const std::size_t a : anchors) {
                const double over = partial[a] - cut_at;
                if (!(over > 0)) continue;
                const RayPassage& anchor = *candidates[a];
                const double shift = std::fabs(anchor.a.x - cand.a.x) + std::fabs(anchor.a.y - cand.a.y) +
                                     std::fabs(anchor.b.x - cand.b.x) + std::fabs(anchor.b.y - cand.b.y);
                // Each length is at least 0.7071 of its two axes' sum.
                if (0.25 * 0.7071 * shift * count >= over) continue;
                if (partial[a] - 0.25 * (length(anchor.a - cand.a) + length(anchor.b - cand.b)) * count > cut_at)
                    return true;
            }
            return false;
        };
        auto cost_within = [&](std::size_t c, double limit) {
            const double cut_at = limit + 1e-7 * (1.0 + std::fabs(limit));
            if (summed[c] == members) return partial[c] <= cut_at;
            double sum = partial[c];
            std::size_t k = summed[c];
            if (sum + floor_after[k] > cut_at) return false;
            if (anchored_out(c, cut_at)) return false;
            while (k < members) {
                sum += member_fit(k, *candidates[c]);
                ++k;
            }
            partial[c] = sum;
            summed[c] = k;
            // `costs` holds the mean per member while `partial` and the limits are sums, which is
            // why callers multiply their limit by the count.
            costs[c] = sum / count;
            anchors.push_back(c);
            return sum <= cut_at;
        };
        // The consensus: candidates in order of their own score, which finds a low bound early;
        // only those that can still beat or tie the best so far are costed in full.
        std::vector<std::size_t> order(candidates.size());
        for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) {
            return total_less(candidates[l]->score, candidates[r]->score);
        });
        std::size_t best = order.front();
        // An infinite limit rules nothing out, so the first candidate is costed in full and
        // becomes the first anchor.
        double best_so_far = kInf;
        for (std::size_t c : order) {
            if (!cost_within(c, best_so_far * count)) continue;
            // Equal costs go to the lower candidate index, so visiting by score saves work without
            // changing the winner.
            if (total_less(costs[c], best_so_far) || (costs[c] == best_so_far && c < best)) {
                best = c;
                best_so_far = costs[c];
            }
        }
        const RayPassage consensus = *candidates[best];
        const double best_cost = costs[best];

        // Refines each boat's own best ray by snapping its ends to real turns. The snapped pair is
        // used only if it still runs left by more than 1 m; score and turn values stay those of
        // the fitted ray.
        std::vector<RayPassage> passages;
        for (std::size_t m : cluster) {
            const PivotPassages& member = all[m];
            const OffsetTrackInput& t = tracks[member.track];
            const RayPassage& r = best_fit(member, consensus);
            const Vec2 sa = snap_to_turn(member, t, r.a), sb = snap_to_turn(member, t, r.b);
            if (sb.x - sa.x < -1.0) {
                const double len = length(sb - sa);
                const Vec2 normal = Vec2{-(sb.y - sa.y), sb.x - sa.x} * (1.0 / std::max(len, 1e-9));
                RayPassage snapped = r;
                snapped.a = sa + normal * 2.0;
                snapped.b = sb + normal * 2.0;
                passages.push_back(snapped);
            } else {
                passages.push_back(r);
            }
        }
        auto median_of = [&](auto get) {
            std::vector<double> v;
            for (const auto& p : passages) v.push_back(get(p));
            return median_finite(std::move(v));
        };
        // Medians per coordinate keep one boat that rounds wide from dragging the mark outward.
        Vec2 ww{median_of([](const RayPassage& p) { return p.a.x; }), median_of([](const RayPassage& p) { return p.a.y; })};
        Vec2 off{median_of([](const RayPassage& p) { return p.b.x; }), median_of([](const RayPassage& p) { return p.b.y; })};
        const double med_in = median_of([](const RayPassage& p) { return p.turn_in; });
        const double med_out = median_of([](const RayPassage& p) { return p.turn_out; });
        // Spread over the near-optimal candidates (cost within 2 of the best). A candidate that
        // cannot widen either radius needs no cost; nor does one whose ends lie within 8 m in all
        // of the consensus ray's, as each member's fit grows by at most a quarter of that.
        double unc_ww = 2, unc_off = 2;
        const double sure_shift = 2.0 - 1e-7 * (1.0 + std::fabs(best_cost));
        for (std::size_t c : order) {
            const RayPassage& cand = *candidates[c];
            const double da = length(cand.a - ww), db = length(cand.b - off);
            if (da <= unc_ww && db <= unc_off) continue;
            // Ends 3 m and 4 m from the consensus change the cost by at most 0.25 * 7 = 1.75,
            // under 2, so such a candidate counts without being costed.
            const bool sure = 0.25 * (length(cand.a - consensus.a) + length(cand.b - consensus.b)) < sure_shift;
            if (!sure && !(cost_within(c, (best_cost + 2.0) * count) && costs[c] <= best_cost + 2.0)) continue;
            unc_ww = std::max(unc_ww, da);
            unc_off = std::max(unc_off, db);
        }
        const bool broken = std::any_of(cluster.begin(), cluster.end(),
                                        [&](std::size_t m) { return interrupted(all[m], tracks[all[m].track]); });

        std::vector<std::vector<Segment>> segments;
        for (std::size_t m : cluster) segments.push_back(leftward_segments(all[m], tracks[all[m].track]));
        std::vector<std::string> earlier_labels;
        // Fixes one mark in a set order: rating, earlier lap, override, envelope, then a possible
        // downgrade. It changes `position` and `unc` by reference, and member_passage later relies
        // on the settled positions.
        auto settle = [&](Vec2& position, double& unc, double bend, bool windward) {
            Mark mark;
            // "Detected" needs unbroken recordings, a spread below 20 m and a bend above 0.08,
            // about 23 degrees.
            mark.status = !broken && unc < 20.0 && bend > 0.08 ? "Detected" : "Guessed";
            if (mark.status == "Guessed") {
                // Searches from the newest earlier episode back. Only a "Detected" or "Manual"
                // mark of the same race, more than two windows older and within the smaller of the
                // spread and 40 m, is reused; the status stays "Guessed" all the same.
                for (std::size_t e = episodes.size(); e-- > 0;) {
                    const Episode& earlier = episodes[e];
                    const Mark& previous = windward ? frame_marks[e].first : frame_marks[e].second;
                    if (earlier.race_key != race_key || !(earlier.center_ts < center - 2 * window_ms)) continue;
                    if (previous.status != "Detected" && previous.status != "Manual") continue;
                    if (!(length(Vec2{previous.x, previous.y} - position) <= std::min(unc, 40.0))) continue;
                    position = {previous.x, previous.y};
                    earlier_labels.push_back(windward ? "WW" : "OFFSET");
                    break;
                }
            }
            const Override* chosen = nullptr;
            double chosen_key = 0;
            // The override nearest in time wins. One without a target time has key 0, as if it
            // matched exactly, and a tie keeps the earlier entry.
            for (const auto& o : overrides) {
                if (o.race_key != race_key || o.mark_type != (windward ? "W" : "O") || !std::isfinite(o.x) ||
                    !std::isfinite(o.y))
                    continue;
                if (o.target_ts && !(std::fabs(*o.target_ts - center) <= 2 * window_ms)) continue;
                const double key = o.target_ts ? std::fabs(*o.target_ts - center) : 0.0;
                if (!chosen || key < chosen_key) {
                    chosen = &o;
                    chosen_key = key;
                }
            }
            if (chosen) {
                // Overrides are given in unrotated coordinates, unlike everything else at this
                // point.
                position = to_frame({chosen->x, chosen->y}, cw, sw);
                mark.status = "Manual";
            }
            const bool manual = mark.status == "Manual";
            EnvelopeOutcome env = port_side_envelope(segments, manual, position);
            position = env.position;
            // The uncertainty must at least cover the distance the envelope moved the mark.
            unc = std::max(unc, env.moved);
            // A large shift, a boat still on the wrong side, an empty region or an unchecked boat
            // undoes "Detected"; manual marks are exempt.
            if (!manual && (env.moved > 5.0 || env.wrong_after > 0 || env.bounded || env.boats_checked < members))
                mark.status = "Guessed";
            mark.x = position.x;
            mark.y = position.y;
            mark.uncertainty_m = unc;
            return std::pair{mark, env};
        };
        auto [ww_mark, ww_env] = settle(ww, unc_ww, med_in, true);
        auto [off_mark, off_env] = settle(off, unc_off, med_out, false);

        std::vector<double> no_off, with_off;
        for (std::size_t m : cluster) no_off.push_back(single_mark_residual(all[m], tracks[all[m].track]));
        // Adds back the corner reward taken off in fit_rays, leaving the deviation and the
        // short-leg charge, which can be set against the single-mark residual.
        for (const auto& p : passages) with_off.push_back(p.score + 2.0 * (p.turn_in + p.turn_out));
        const double no_offset = median_finite(no_off), with_offset = median_finite(with_off);
        const double diff = no_offset - with_offset;
        std::string presence;
        // The pair has to beat the single mark by more than 2 m, since it has one corner more to
        // fit with. With both bends clear, residuals of 6.0 against 3.0 give "Offset likely" and
        // 3.2 against 3.0 give "No offset evidence"; a difference from 0.5 to 2 is "Uncertain".
        if (diff > 2.0)
            presence = med_in > 0.08 && med_out > 0.08 ? "Offset likely" : "Uncertain";
        else
            presence = med_in > 0.08 && med_out > 0.08 && diff < 0.5 ? "No offset evidence" : "Uncertain";

        Episode e;
        e.race_key = race_key;
        e.center_ts = center;
        char id[64];
        // The centre time is rounded to a whole number: race "r1" at 1234.6 gives "r1:1235".
        std::snprintf(id, sizeof id, "%.0f", center);
        e.id = race_key + ":" + id;
        e.wind_deg = wind_deg;
        e.presence = presence;
        e.applied = applied;
        e.boat_count = members;
        e.candidate_count = candidates.size();
        e.start_ts = kInf;
        e.end_ts = -kInf;
        std::size_t member_index = 0;
        for (std::size_t m : cluster) {
            const PivotPassages& member = all[m];
            const OffsetTrackInput& t = tracks[member.track];
            e.start_ts = std::min(e.start_ts, t.ts[member.start]);
            e.end_ts = std::max(e.end_ts, t.ts[member.end]);
            e.passages.push_back(member_passage(member, t, consensus, ww, off));
            ++member_index;
        }
        std::string earlier_text;
        for (const auto& label : earlier_labels) earlier_text += (earlier_text.empty() ? "" : ", ") + label;
        e.evidence = {
            std::to_string(members) + " independent boat passages; bounded three-section corridor fit; score " +
                fixed(best_cost, 2) + "; single-mark residual " + fixed(no_offset, 2) + " m versus pair " +
                fixed(with_offset, 2) + " m (2 m complexity allowance)",
            "WW bend evidence " + fixed(med_in, 3) + "; offset bend evidence " + fixed(med_out, 3) +
                "; candidate spread " + fixed(ww_mark.uncertainty_m, 1) + "/" + fixed(off_mark.uncertainty_m, 1) + " m",
            "Fleet port-side envelope uses a 2 m clearance prior; wide turns do not outvote tighter passages; exact "
            "buoy clearance is not observed by GPS",
            envelope_sentence("WW", ww_env),
            envelope_sentence("OFFSET", off_env),
            std::string("Recording interrupted in this episode: ") + (broken ? "true" : "false") +
                "; final endpoint refinement uses original sampling",
            "Earlier supported lap used inside current uncertainty region: " + earlier_text,
            "Weak endpoint evidence is labelled Guessed; wind-aligned rays use full-resolution samples",
        };
        // Kept unrotated back, in step with `episodes` by index, because later laps compare their
        // positions in the wind frame.
        frame_marks.push_back({ww_mark, off_mark});
        // Callers get the marks in the original coordinates, using the same angle as the first
        // rotation.
        const Vec2 ww_world = from_frame({ww_mark.x, ww_mark.y}, cw, sw);
        const Vec2 off_world = from_frame({off_mark.x, off_mark.y}, cw, sw);
        e.ww_mark = ww_mark;
        e.ww_mark.x = ww_world.x;
        e.ww_mark.y = ww_world.y;
        e.offset_mark = off_mark;
        e.offset_mark.x = off_world.x;
        e.offset_mark.y = off_world.y;
        episodes.push_back(std::move(e));
    }
    return episodes;
}

json::Value mark_value(const Mark& m) {
    return json::Value::ordered_object({{"x", number(m.x)},
                                        {"y", number(m.y)},
                                        {"status", json::Value::string(m.status)},
                                        {"uncertaintyM", number(m.uncertainty_m)}});
}

json::Value crossing_value(const Crossing& c) {
    return json::Value::ordered_object({{"ts", number(c.ts)},
                                        {"index", json::Value::unsigned_integer(c.index)},
                                        {"guessed", json::Value::boolean(c.guessed)},
                                        {"distanceM", number(c.distance_m)}});
}

// Both crossing keys are written even when absent, holding a default-constructed value, so the
// object's shape stays constant.
json::Value passage_value(const Passage& p) {
    return json::Value::ordered_object({{"logId", json::Value::string(p.log_id)},
                                        {"pivotIndex", json::Value::unsigned_integer(p.pivot_index)},
                                        {"start", p.start ? crossing_value(*p.start) : json::Value()},
                                        {"end", p.end ? crossing_value(*p.end) : json::Value()},
                                        {"reason", json::Value::string(p.reason)}});
}

// offset_search_json builds on this object and overwrites or extends its keys, so renaming one
// here also changes the overlay.
json::Value episode_value(const Episode& e) {
    json::Array evidence;
    for (const auto& s : e.evidence) evidence.push_back(json::Value::string(s));
    json::Array passages;
    for (const auto& p : e.passages) passages.push_back(passage_value(p));
    return json::Value::ordered_object({{"id", json::Value::string(e.id)},
                                        {"raceKey", json::Value::string(e.race_key)},
                                        {"centerTs", number(e.center_ts)},
                                        {"startTs", number(e.start_ts)},
                                        {"endTs", number(e.end_ts)},
                                        {"windDeg", number(e.wind_deg)},
                                        {"wwMark", mark_value(e.ww_mark)},
                                        {"offsetMark", mark_value(e.offset_mark)},
                                        {"presence", json::Value::string(e.presence)},
                                        {"applied", json::Value::boolean(e.applied)},
                                        {"boatCount", json::Value::unsigned_integer(e.boat_count)},
                                        {"candidateCount", json::Value::unsigned_integer(e.candidate_count)},
                                        {"evidence", json::Value::array(std::move(evidence))},
                                        {"passages", json::Value::array(std::move(passages))}});
}

}  // namespace tillerwise::core::legs::offset_marks

// The compiled codecs of the records of offset_marks.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(legs::offset_marks::Mark, read_value);
TW_JSON_CODECS(legs::offset_marks::Crossing, read_value);
TW_JSON_CODECS(legs::offset_marks::Passage, read_value);
TW_JSON_CODECS(legs::offset_marks::Episode, read_value);
}  // namespace tillerwise::core::json
