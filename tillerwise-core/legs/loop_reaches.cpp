/*
 * Finds reaching stretches that the leg kinds still count as upwind (1) or downwind (-1) and
 * recodes their rows to 2. Records are grouped by fleet, and a group goes through a pass over its
 * upwind-to-downwind turns, then a pass over the end of each log. In both, each track proposes a
 * corner from its shape in a wind-aligned frame, and rows change only when more than half of the
 * eligible logs yield proposals lying near the median mark. Both passes work on the shared records
 * in place, so the second reads kinds the first may have changed.
 */
#include "legs/loop_reaches.hpp"

#include "legs/course_labels.hpp"
#include "legs/leg_rows.hpp"
#include "legs/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <string>

namespace tillerwise::core::legs {

namespace {

// Direction at a corner is judged over up to 15 s on either side. The minimum gap of 12 s is
// shorter, so a corner may lie closer to the end of its stretch than a full window; look_around
// then shortens that window.
constexpr double kLookAroundMs = 15000.0;
constexpr double kMinCornerGapMs = 12000.0;
constexpr double kMinTravelM = 25.0;
constexpr double kMidEndRadiusM = 200.0;
constexpr double kMidSearchRadiusM = 250.0;
constexpr double kFinalRadiusM = 150.0;
// 0.7 - 0.05 and 0.7 + 0.1 as doubles: one unit in the last place below 0.65 and 0.8.
const double kTightShape = 0.7 - 0.05;
const double kLooseShape = 0.7 + 0.1;
constexpr double kReachKind = 2.0;

struct WindPoint {
    double u = 0;
    double v = 0;
};

WindPoint operator-(WindPoint a, WindPoint b) { return {a.u - b.u, a.v - b.v}; }
double norm(WindPoint p) { return std::hypot(p.u, p.v); }

// The record's rows in the wind frame (u across, v towards the wind).
class LoopTrack {
public:
    // Precomputes the rotation once per track. With wind_deg 90 the point x = 100, y = 0 becomes u
    // = 0, v = 100, so sailing towards the wind raises v and running before it lowers v.
    LoopTrack(const LegSourceRecord& record, double wind_deg)
        : r_(record), c_(std::cos(wind_deg * std::numbers::pi / 180.0)), s_(std::sin(wind_deg * std::numbers::pi / 180.0)) {}

    std::size_t ts_size() const { return r_.ts.size(); }
    double ts(std::size_t i) const { return at_or_nan(r_.ts, i); }
    // The three columns may differ in length, so each is checked. at() tests neither bounds nor
    // finiteness, which is why callers ask this first.
    bool usable(std::size_t i) const {
        return i < r_.ts.size() && i < r_.x.size() && i < r_.y.size() && std::isfinite(r_.ts[i]) &&
               std::isfinite(r_.x[i]) && std::isfinite(r_.y[i]);
    }
    WindPoint at(std::size_t i) const {
        const double x = r_.x[i], y = r_.y[i];
        return {x * c_ - y * s_, x * s_ + y * c_};
    }
    // The last row of [lo, hi) whose time is at most `t` (times ascending), or `lo` when none.
    std::size_t last_at_most(std::size_t lo, std::size_t hi, double t) const {
        const std::size_t end = std::min(hi, r_.ts.size());
        // An empty range must return before the iterators are formed, since lo may lie beyond the
        // end of ts.
        if (lo >= end) return lo;
        auto first = r_.ts.begin() + static_cast<std::ptrdiff_t>(lo);
        auto it = std::partition_point(first, r_.ts.begin() + static_cast<std::ptrdiff_t>(end),
                                       [t](double v) { return v <= t; });
        return it == first ? lo : static_cast<std::size_t>(it - r_.ts.begin()) - 1;
    }
    // The first row of [lo, hi) whose time is at least `t`, or `hi` when none.
    std::size_t first_at_least(std::size_t lo, std::size_t hi, double t) const {
        const std::size_t end = std::min(hi, r_.ts.size());
        if (lo >= end) return hi;
        auto it = std::partition_point(r_.ts.begin() + static_cast<std::ptrdiff_t>(lo),
                                       r_.ts.begin() + static_cast<std::ptrdiff_t>(end),
                                       [t](double v) { return !(v >= t); });
        const auto row = static_cast<std::size_t>(it - r_.ts.begin());
        // The search stops at the shorter of hi and the column's length, yet "none" is reported as
        // hi, the value callers clamp.
        return row >= end ? hi : row;
    }

private:
    // Held by reference, so the record must outlive the track. Recoding a record while a track on
    // it exists is fine: mark_reach writes leg_kind and upwindleg, and the track reads ts, x and
    // y.
    const LegSourceRecord& r_;
    double c_;
    double s_;
};

bool rounds_to(double v, double code) { return std::isfinite(v) && round_half_away(v) == code; }

// The strict comparison lets the earlier row win a tie, as the callers scan rows upwards.
void keep_best(std::optional<ReachCandidate>& best, ReachCandidate candidate) {
    if (!best || candidate.score < best->score) best = candidate;
}

// The look-around rows b (before) and c (after) of corner i within [lo, hi].
bool look_around(const LoopTrack& track, std::size_t i, std::size_t lo, std::size_t hi, std::size_t& b,
                 std::size_t& c) {
    const double t = track.ts(i);
    // With rows 1 s apart, lo 30 and hi 200, corner 60 gets b = 45 and c = 75, while corner 40
    // gets b = 30 because the window is cut at lo. The searches take exclusive ends, hence i + 1
    // and hi + 1; a miss after the corner returns hi + 1 and is clamped to hi.
    b = std::max(lo, track.last_at_most(lo, i + 1, t - kLookAroundMs));
    c = std::min(hi, track.first_at_least(i, hi + 1, t + kLookAroundMs));
    return b < i && i < c && track.usable(i) && track.usable(b) && track.usable(c);
}

// Handles a reach that starts at the turn t: the boat crosses the wind to a corner i and bears
// away there. Every row after the turn is tried as the corner and the lowest score wins. The
// result covers [t, i), with the mark at i.
std::optional<ReachCandidate> forward_reach(const LoopTrack& track, std::size_t t, std::size_t d, double L) {
    if (track.ts_size() == 0 || d == 0) return std::nullopt;
    const std::size_t e = std::min(track.ts_size() - 1, d - 1);
    if (!(t + 2 < e) || !track.usable(t)) return std::nullopt;
    // Corners with less than 15 s left before the last downwind row are not tried, so the
    // departure is measured over a full window.
    const double stop_after = track.ts(e) - kLookAroundMs;
    const WindPoint pt = track.at(t);
    std::optional<ReachCandidate> best;
    for (std::size_t i = t + 1; i < e && !(track.ts(i) > stop_after); ++i) {
        // The tests are written as a negated "holds", so a NaN time or coordinate fails them and
        // the row is skipped.
        if (!(track.ts(i) - track.ts(t) >= kMinCornerGapMs)) continue;
        std::size_t b = 0, c = 0;
        if (!look_around(track, i, t, e, b, c)) continue;
        const WindPoint pi = track.at(i);
        const WindPoint a = pi - pt;
        // The whole reach must be long and mostly across the wind. With L = 100, a = (90, 50)
        // passes: length 103, 90 >= 70 and 90 >= 1.4 * 50. But (80, 70) fails, as 80 < 98.
        if (!(norm(a) >= L && std::fabs(a.u) >= 0.7 * L && std::fabs(a.u) >= 1.4 * std::fabs(a.v))) continue;
        const WindPoint bb = pi - track.at(b);
        if (!(std::fabs(bb.u) >= 1.4 * std::fabs(bb.v))) continue;
        const WindPoint cc = track.at(c) - pi;
        if (!(cc.v < -kMinTravelM && std::fabs(cc.u) <= kTightShape * (-cc.v))) continue;
        // Sums the slopes that would be zero for a perfect corner, the departure weighing most.
        // For cc = (10, -50), bb = (60, 12) and a = (200, -40) it is 0.2 + 0.05 + 0.03 = 0.28.
        const double score = std::fabs(cc.u / cc.v) + 0.25 * std::fabs(bb.v / bb.u) + 0.15 * std::fabs(a.v / a.u);
        keep_best(best, ReachCandidate{0, pi.u, pi.v, t, i, score});
    }
    return best;
}

// Handles a reach that ends at the turn t, so its rows are still coded upwind: the boat beats up
// to corner i, then crosses the wind to t. The result covers [i, t), with the mark at t.
std::optional<ReachCandidate> backward_reach(const LoopTrack& track, std::size_t s0, std::size_t t, std::size_t d,
                                             double L) {
    if (!(d > t + 2) || !(t > s0 + 2) || !track.usable(t)) return std::nullopt;
    // The run after the turn does not depend on i, so it is tested once before the scan. If no row
    // is 15 s later, the search returns d and the clamp picks the last downwind row.
    const std::size_t c0 = std::min(d - 1, track.first_at_least(t, d, track.ts(t) + kLookAroundMs));
    if (!track.usable(c0)) return std::nullopt;
    const WindPoint pt = track.at(t);
    const WindPoint run = track.at(c0) - pt;
    if (!(run.v < -kMinTravelM && std::fabs(run.u) <= kTightShape * (-run.v))) return std::nullopt;
    std::optional<ReachCandidate> best;
    for (std::size_t i = s0; i < t; ++i) {
        if (!(track.ts(t) - track.ts(i) >= kMinCornerGapMs)) continue;
        std::size_t b = 0, c = 0;
        if (!look_around(track, i, s0, t, b, c)) continue;
        const WindPoint pi = track.at(i);
        const WindPoint a = pt - pi;
        if (!(norm(a) >= L && std::fabs(a.u) >= 0.7 * L && std::fabs(a.u) >= 1.4 * std::fabs(a.v))) continue;
        const WindPoint bb = pi - track.at(b);
        if (!(bb.v >= kMinTravelM && std::fabs(bb.u) <= kTightShape * bb.v)) continue;
        const WindPoint cc = track.at(c) - pi;
        if (!(std::fabs(cc.u) >= 1.4 * std::fabs(cc.v))) continue;
        const double score = std::fabs(bb.u / bb.v) + 0.25 * std::fabs(cc.v / cc.u) + 0.15 * std::fabs(a.v / a.u);
        keep_best(best, ReachCandidate{0, pt.u, pt.v, i, t, score});
    }
    return best;
}

// The row `to` keeps its kind. Each series has its own bound check because their lengths may
// differ.
void mark_reach(LegSourceRecord& record, std::size_t from, std::size_t to) {
    for (std::size_t r = from; r < to; ++r) {
        if (r < record.leg_kind.size()) record.leg_kind[r] = kReachKind;
        if (r < record.upwindleg.size()) record.upwindleg[r] = kReachKind;
    }
}

double distance_to(WindPoint p, double u, double v) { return std::hypot(p.u - u, p.v - v); }

// Compares the logs turn by turn: the k-th turn of one log is set against the k-th of the others.
// Logs without that many turns do not count in m.
void mid_race_pass(std::vector<LegSourceRecord>& records, const std::vector<std::size_t>& group, double wind_deg,
                   double L) {
    std::vector<std::vector<TurnSpan>> turns;
    std::size_t k_max = 0;
    for (std::size_t idx : group) {
        // Pushed for every log, even with no turns, so turns[g] always belongs to group[g].
        turns.push_back(upwind_to_downwind_turns(records[idx].leg_kind));
        k_max = std::max(k_max, turns.back().size());
    }
    for (std::size_t k = 0; k < k_max; ++k) {
        std::vector<std::size_t> candidates;  // positions in `group`
        std::vector<std::optional<ReachCandidate>> reach_of(group.size());
        std::vector<ReachCandidate> reaches;
        for (std::size_t g = 0; g < group.size(); ++g) {
            if (turns[g].size() <= k) continue;
            candidates.push_back(g);
            auto reach = loop_reach_candidate(records[group[g]], turns[g][k], wind_deg, L);
            if (reach) {
                // In this pass log is a position in group, matching kept and reach_of; final_pass
                // stores the index into records instead.
                reach->log = g;
                reach_of[g] = reach;
                reaches.push_back(*reach);
            }
        }
        const std::size_t m = candidates.size();
        // A strict majority is needed: of 5 logs with this turn at least 3 must show a reach, and
        // of 4 also 3.
        if (!(m > 0 && m < 2 * reaches.size())) continue;
        std::vector<double> us, vs;
        for (const ReachCandidate& r : reaches) {
            us.push_back(r.mark_u);
            vs.push_back(r.mark_v);
        }
        const double end_u = median_of(us), end_v = median_of(vs);
        std::vector<bool> kept(group.size(), false);
        std::size_t kept_count = 0;
        for (const ReachCandidate& r : reaches) {
            if (std::hypot(r.mark_u - end_u, r.mark_v - end_v) <= kMidEndRadiusM) {
                kept[r.log] = true;
                ++kept_count;
            }
        }
        // The majority is asked again after dropping marks over 200 m from the median, still
        // against all m logs and not just those with a reach.
        if (!(m < 2 * kept_count)) continue;

        std::vector<double> start_us, start_vs;
        for (std::size_t g = 0; g < group.size(); ++g) {
            if (!kept[g]) continue;
            const LoopTrack track(records[group[g]], wind_deg);
            if (!track.usable(reach_of[g]->start_row)) continue;
            const WindPoint p = track.at(reach_of[g]->start_row);
            start_us.push_back(p.u);
            start_vs.push_back(p.v);
        }
        // The lists cannot be empty, as median_of requires: kept_count is at least 1 here, and
        // both searches return only usable start rows.
        const double start_u = median_of(start_us), start_v = median_of(start_vs);

        for (std::size_t g : candidates) {
            LegSourceRecord& record = records[group[g]];
            const LoopTrack track(record, wind_deg);
            std::size_t d = 0, h = 0;
            if (kept[g]) {
                d = reach_of[g]->start_row;
                h = reach_of[g]->end_row;
            } else {
                const TurnSpan& span = turns[g][k];
                std::optional<std::size_t> near_start, near_end;
                double best_start = 0, best_end = 0;
                // A log without an agreeing reach of its own borrows the group's: its rows nearest
                // the median start and end are taken. The scan begins in the upwind part because a
                // reach ending at the turn starts there.
                for (std::size_t r = span.upwind_start; r < span.downwind_end; ++r) {
                    if (!track.usable(r)) continue;
                    const WindPoint p = track.at(r);
                    const double ds = distance_to(p, start_u, start_v), de = distance_to(p, end_u, end_v);
                    if (!near_start || ds < best_start) near_start = r, best_start = ds;
                    if (!near_end || de < best_end) near_end = r, best_end = de;
                }
                if (!near_start || !near_end || !(best_start <= kMidSearchRadiusM) ||
                    !(best_end <= kMidSearchRadiusM) || !(*near_start < *near_end)) {
                    continue;
                }
                d = *near_start;
                h = *near_end;
            }
            if (!track.usable(d) || !track.usable(h)) continue;
            if (!(norm(track.at(h) - track.at(d)) >= L)) continue;
            mark_reach(record, d, h);
        }
        // Only the first turn number that wins both majorities is marked; later ones are not
        // examined.
        return;
    }
}

void final_pass(std::vector<LegSourceRecord>& records, const std::vector<std::size_t>& group, double wind_deg,
                double L) {
    std::size_t m = 0;
    std::vector<ReachCandidate> reaches;
    for (std::size_t g = 0; g < group.size(); ++g) {
        const LegSourceRecord& record = records[group[g]];
        const std::vector<double>& kinds = record.leg_kind;
        // Trailing rows without a finite kind are cut first. The last downwind run is then sought
        // backwards, so rows of another kind may lie between that run and `last`.
        std::size_t n = kinds.size();
        while (n > 0 && !std::isfinite(kinds[n - 1])) --n;
        if (n == 0) continue;
        const std::size_t last = n - 1;
        std::size_t row = last + 1;
        while (row > 0 && !rounds_to(kinds[row - 1], -1.0)) --row;
        if (row == 0) continue;
        std::size_t run_start = row - 1;
        while (run_start > 0 && rounds_to(kinds[run_start - 1], -1.0)) --run_start;
        const LoopTrack track(record, wind_deg);
        if (!track.usable(run_start) || !track.usable(last)) continue;
        if (!(norm(track.at(last) - track.at(run_start)) >= L)) continue;
        // Counts a log as eligible even if no reach is found in it, so such logs weigh against the
        // majority.
        ++m;
        auto reach = final_reach_candidate(record, run_start, last, wind_deg, L);
        if (reach) {
            reach->log = group[g];
            reaches.push_back(*reach);
        }
    }
    if (!(m > 0 && m < 2 * reaches.size())) return;
    std::vector<double> us, vs;
    for (const ReachCandidate& r : reaches) {
        us.push_back(r.mark_u);
        vs.push_back(r.mark_v);
    }
    const double cu = median_of(us), cv = median_of(vs);
    std::vector<const ReachCandidate*> kept;
    for (const ReachCandidate& r : reaches) {
        if (std::hypot(r.mark_u - cu, r.mark_v - cv) <= kFinalRadiusM) kept.push_back(&r);
    }
    if (!(m < 2 * kept.size())) return;
    // Unlike the turn pass, logs outside the radius are left as they are and get no borrowed rows.
    for (const ReachCandidate* r : kept) mark_reach(records[r->log], r->start_row, r->end_row);
}

}  // namespace

// Needs the two kinds in adjacent rows; a NaN or other kind between them gives no turn. Kinds 1,
// 1, -1, -1, 0 yield {0, 2, 4}.
std::vector<TurnSpan> upwind_to_downwind_turns(const std::vector<double>& leg_kind) {
    std::vector<TurnSpan> out;
    const std::size_t n = leg_kind.size();
    for (std::size_t i = 1; i < n; ++i) {
        if (!rounds_to(leg_kind[i - 1], 1.0) || !rounds_to(leg_kind[i], -1.0)) continue;
        std::size_t start = i - 1;
        while (start > 0 && rounds_to(leg_kind[start - 1], 1.0)) --start;
        std::size_t end = i;
        while (end < n && rounds_to(leg_kind[end], -1.0)) ++end;
        out.push_back({start, i, end});
    }
    return out;
}

// The backward search is a fallback: a forward result is returned whatever its score.
std::optional<ReachCandidate> loop_reach_candidate(const LegSourceRecord& record, const TurnSpan& span,
                                                   double wind_deg, double min_length_m) {
    const LoopTrack track(record, wind_deg);
    auto forward = forward_reach(track, span.turn, span.downwind_end, min_length_m);
    if (forward) return forward;
    return backward_reach(track, span.upwind_start, span.turn, span.downwind_end, min_length_m);
}

std::optional<ReachCandidate> final_reach_candidate(const LegSourceRecord& record, std::size_t run_start,
                                                    std::size_t last_row, double wind_deg, double min_length_m) {
    const LoopTrack track(record, wind_deg);
    const std::size_t r = run_start, e = last_row;
    const double L = min_length_m;
    if (!(r + 2 < e) || !track.usable(r) || !track.usable(e)) return std::nullopt;
    const WindPoint pr = track.at(r), pe = track.at(e);
    std::optional<ReachCandidate> best;
    // Looks for a corner where a run downwind turns into a reach held to the last row. The gap is
    // checked only towards the end; on the other side the run must already have dropped more than
    // L.
    for (std::size_t i = r + 1; i < e; ++i) {
        if (!(track.ts(e) - track.ts(i) >= kMinCornerGapMs)) continue;
        std::size_t b = 0, c = 0;
        if (!look_around(track, i, r, e, b, c)) continue;
        const WindPoint pi = track.at(i);
        const WindPoint run = pi - pr;
        if (!(run.v < -L && std::fabs(run.u) <= 0.7 * (-run.v))) continue;
        const WindPoint f = pe - pi;
        // The angle limit is looser than at a turn. With L = 100, f = (100, 110) passes here since
        // 100 >= 88, but would fail the factor 1.4, which asks for 154.
        if (!(norm(f) >= L && std::fabs(f.u) >= 0.7 * L && std::fabs(f.u) >= kLooseShape * std::fabs(f.v))) continue;
        const WindPoint bb = pi - track.at(b);
        if (!(bb.v < -kMinTravelM && std::fabs(bb.u) <= 0.7 * (-bb.v))) continue;
        const WindPoint cc = track.at(c) - pi;
        if (!(std::fabs(cc.u) >= kLooseShape * std::fabs(cc.v))) continue;
        const double score = std::fabs(bb.u / bb.v) + 0.25 * std::fabs(cc.v / cc.u) + 0.15 * std::fabs(f.v / f.u);
        // The mark is the corner where this reach starts, and e + 1 makes the half-open range
        // include the last row.
        keep_best(best, ReachCandidate{0, pi.u, pi.v, i, e + 1, score});
    }
    return best;
}

void detect_loop_reaches(std::vector<LegSourceRecord>& records, double wind_deg, double min_loop_reach_length_m) {
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const LegSourceRecord& r = records[i];
        if (r.sail_gp || !is_outer_inner_loop_course(r.race_type)) continue;
        groups[r.fleet_key].push_back(i);
    }
    // The turn pass must come first: once it recodes rows 100 to 139 of a downwind run 100 to 299,
    // the final pass sees that run start at 140.
    for (const auto& [key, group] : groups) {
        mid_race_pass(records, group, wind_deg, min_loop_reach_length_m);
        final_pass(records, group, wind_deg, min_loop_reach_length_m);
    }
}

}  // namespace tillerwise::core::legs
