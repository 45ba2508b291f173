/*
 * Finds upward mode changes in a log and returns them as classified, time-stamped rows, together
 * with a capped list of diagnostics that also covers rejected candidates. A first pass reads the
 * modes and ends early if they never step up. The main loop then slides a five-second forward
 * window over the rows, classifies each candidate, refines its time at a threshold crossing and
 * rejects it if the mode before it was unsteady. A last pass adds a direct 1 to 3 transition where
 * a 1 to 2 and a 2 to 3 follow each other closely. SgpColumns carries the resolved columns and the
 * scratch lists shared by the helpers.
 */
#include "maneuver/sailgp_transitions.hpp"

#include "base/row_order.hpp"
#include "base/total_order.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "maneuver/packed_columns.hpp"
#include "wind/sailgp_mode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace tillerwise::core::maneuver {

namespace {

constexpr double kSgpNan = std::numeric_limits<double>::quiet_NaN();
// Used for four limits: the length of the forward window, the spacing of duplicates, the largest
// gap of a pair to be combined, and the spacing of synthesized rows.
constexpr double kChangeDurationMs = 5000.0;

// The crossing lies between `row` and `row` + 1, at the interpolated time t; code names the
// threshold that was crossed.
struct SgpCrossing {
    uint64_t row;
    double t;
    uint8_t code;
};

// column.read(i), without the type dispatch for f64 columns (as the packing writes them).
inline double sgp_read(const PackedColumn& column, uint64_t i) {
    // The range test keeps the direct load inside the readable rows; other types and rows go
    // through read().
    return column.type == PackedScalarType::f64 && i < column.readable ? load_f64_le(column.base + 8 * i)
                                                                       : column.read(i);
}

// The const helpers write to the mutable scratch lists, so one instance must not be used by two
// threads at once.
struct SgpColumns {
    PackedColumn ts, mode, heel, heel_alt, ride;
    bool has_heel_alt = false;
    uint64_t n = 0;
    // Scratch lists of the boundary and stability searches, reused from candidate to candidate.
    mutable std::vector<SgpCrossing> crossings, window_crossings;
    mutable std::vector<double> points, kept_points;

    double time(uint64_t i) const { return sgp_read(ts, i); }
    // Every time finite and none below the one before: then any search finds the one first row
    // not below a time, so bound_near may search outward from a nearby row.
    bool ts_sorted = false;

    // lower_bound_time(ts, n, t) for a finite t, from `hint` outward when the times are sorted.
    uint64_t bound_near(double t, uint64_t hint) const {
        // Without a known order the outward search could stop at a different row than
        // lower_bound_time, so the hint is used only for sorted times.
        if (!ts_sorted) return lower_bound_time(ts, n, t);
        std::size_t h = static_cast<std::size_t>(hint);
        return first_row_where_not(static_cast<std::size_t>(n), h, [&](std::size_t r) { return time(r) < t; });
    }

    // The second heel column steps in row by row, only where the first has no finite value.
    double heel_of_row(uint64_t i) const {
        const double h = heel.read(i);
        if (std::isfinite(h)) return h;
        if (has_heel_alt) {
            const double a = heel_alt.read(i);
            if (std::isfinite(a)) return a;
        }
        return kSgpNan;
    }
    // The mode from heel (or its stand-in) and ride height at time t, one search for all three
    // (from the row `hint`, near where t lies).
    double mode_at(double t, uint64_t hint) const {
        // A time that isn't finite can't be searched for; the mode is then the one that NaN inputs
        // give.
        if (!std::isfinite(t) || n == 0) return wind::sail_gp_platform_mode_value(kSgpNan, kSgpNan);
        const uint64_t b = bound_near(t, hint);
        double h = value_at_bound(ts, heel, n, t, b);
        if (!std::isfinite(h)) {
            h = kSgpNan;
            if (has_heel_alt) {
                const double a = value_at_bound(ts, heel_alt, n, t, b);
                if (std::isfinite(a)) h = a;
            }
        }
        return wind::sail_gp_platform_mode_value(h, value_at_bound(ts, ride, n, t, b));
    }
};

// Whether the first n times are finite and none is below the one before (false may also
// mean that they could not be read in place).
bool sgp_times_sorted(const PackedColumn& ts, uint64_t n) {
    // The rows are viewed as an array of double below, which needs f64 data, correct alignment and
    // a little-endian machine. Returning false only means that the searches don't use the hint.
    if (ts.type != PackedScalarType::f64 || ts.readable < n || n == 0 ||
        reinterpret_cast<std::uintptr_t>(ts.base) % alignof(double) != 0 || std::endian::native != std::endian::little) {
        return false;
    }
    return finite_and_non_decreasing({reinterpret_cast<const double*>(ts.base), static_cast<std::size_t>(n)});
}

// Threshold crossings between rows i and i + 1 (ride height, then heel).
void sgp_collect_crossings(const SgpColumns& c, uint64_t i, double ta, double tb, std::vector<SgpCrossing>& out) {
    struct Threshold {
        double value;
        uint8_t code;
    };
    // Each list must keep exactly three entries, as the scan loop runs to 3.
    static constexpr Threshold kRide[] = {{400, 1}, {700, 7}, {900, 3}};
    static constexpr Threshold kHeel[] = {{4, 4}, {9, 8}, {15, 6}};
    auto scan = [&](double v0, double v1, const Threshold* list) {
        // Equal values are skipped, since the interpolation divides by their difference.
        if (!std::isfinite(v0) || !std::isfinite(v1) || !(std::fabs(v0 - v1) > 0x1p-52)) return;
        const double lo = std::min(v0, v1);
        const double hi = std::max(v0, v1);
        for (int k = 0; k < 3; ++k) {
            const double thr = list[k].value;
            // The bounds are inclusive, so a row lying exactly on a threshold is reported by the
            // pair before it and by the pair after it, at the same time.
            if (thr < lo || thr > hi) continue;
            // Ride heights of 300 at 1000 ms and 800 at 1200 ms cross 400 at f = 0.2, or 1040 ms
            // with code 1, and 700 at f = 0.8, or 1160 ms with code 7; 900 is out of reach.
            const double f = (thr - v0) / (v1 - v0);
            if (!(f >= 0.0 && f <= 1.0)) continue;
            const double t = ta + (tb - ta) * f;
            if (std::isfinite(t)) out.push_back({i, t, list[k].code});
        }
    };
    scan(c.ride.read(i), c.ride.read(i + 1), kRide);
    scan(c.heel_of_row(i), c.heel_of_row(i + 1), kHeel);
}

struct SgpBoundary {
    bool found = false;
    double t = kSgpNan;
    uint8_t code = 0;
};

// Looks for the exact time at which mode b is left upward. The crossings from row a up to the
// first later row with a mode above b are sorted by time, and the first one with mode b just
// before it and a higher mode just after it wins. Not found means that the caller keeps the time
// of row a.
SgpBoundary find_mode_boundary_crossing(const SgpColumns& c, const std::vector<int32_t>& modes, uint64_t a,
                                        int32_t b) {
    if (!std::isfinite(c.ts.read(a))) return {};
    uint64_t s = a + 1;
    while (s < c.n && !(modes[s] != kNoI32Value && modes[s] > b)) ++s;
    if (s >= c.n) return {};
    std::vector<SgpCrossing>& crossings = c.crossings;
    crossings.clear();
    for (uint64_t i = a; i < s; ++i) {
        const double ta = c.ts.read(i);
        const double tb = c.ts.read(i + 1);
        if (!std::isfinite(ta) || !std::isfinite(tb) || !(ta < tb)) continue;
        sgp_collect_crossings(c, i, ta, tb, crossings);
    }
    // The sort is stable, so of two crossings at the same time in the same row pair the ride
    // height comes before the heel, as they were collected.
    std::stable_sort(crossings.begin(), crossings.end(), [](const SgpCrossing& p, const SgpCrossing& q) {
        const int o = total_order_compare(p.t, q.t);
        if (o != 0) return o < 0;
        return p.row < q.row;
    });
    for (const SgpCrossing& x : crossings) {
        if (x.row + 1 >= c.n) continue;
        const double t0 = c.ts.read(x.row);
        const double t1 = c.ts.read(x.row + 1);
        if (!std::isfinite(t0) || !std::isfinite(t1) || !(t0 < t1)) continue;
        // The mode is probed 1 % of the row step to either side, at least 0.001 ms and at most 10
        // ms: rows 200 ms apart are probed 2 ms away. The limits t0 and t1 keep the probes within
        // the row pair.
        const double delta = std::clamp((t1 - t0) * 0.01, 0.001, 10.0);
        const double before = std::max(t0, x.t - delta);
        const double after = std::min(t1, x.t + delta);
        const double mode_before = c.mode_at(before, x.row + 1);
        const double mode_after = c.mode_at(after, x.row + 1);
        if (mode_before == static_cast<double>(b) && std::isfinite(mode_after) && mode_after > b) {
            return {true, x.t, x.code};
        }
    }
    return {};
}

struct SgpInstability {
    double unstable = 0;
    double first = kSgpNan;
};

// Adds up how long the mode differed from b in the span before t. The span is cut at each row time
// and threshold crossing inside it, and the mode at the middle of a piece stands for the whole
// piece. With t = 10000 and a span of 5000, another mode between crossings at 7000 and 7400 gives
// unstable = 400 and first = 7000. A span of zero gives no instability.
SgpInstability measure_pre_instability(const SgpColumns& c, int32_t b, double t, double span) {
    if (!std::isfinite(t) || !(span > 0)) return {};
    std::vector<double>& points = c.points;
    points.assign({t - span, t});
    const uint64_t lo = lower_bound_time(c.ts, c.n, t - span);
    const uint64_t hi = lower_bound_time(c.ts, c.n, t);
    // One row past hi at most, and never beyond the log; the loop also starts one row early to
    // catch the pair that straddles the start of the span.
    const uint64_t last = std::min(c.n - 1, hi + 1);
    std::vector<SgpCrossing>& crossings = c.window_crossings;
    auto inside = [&](double p) { return p > t - span && p < t; };
    for (uint64_t i = lo > 0 ? lo - 1 : 0; i + 1 <= last; ++i) {
        const double ta = c.ts.read(i);
        const double tb = c.ts.read(i + 1);
        if (!std::isfinite(ta) || !std::isfinite(tb) || !(ta < tb)) continue;
        if (inside(ta)) points.push_back(ta);
        if (inside(tb)) points.push_back(tb);
        crossings.clear();
        sgp_collect_crossings(c, i, ta, tb, crossings);
        for (const SgpCrossing& x : crossings) {
            if (inside(x.t)) points.push_back(x.t);
        }
    }
    std::size_t finite = 0;
    for (double p : points) {
        // Compacts in place: finite never passes the element being read, so no unread point is
        // overwritten. Rounding to three decimals makes nearly equal times equal, so that the pass
        // below can drop them.
        if (std::isfinite(p)) points[finite++] = std::round(p * 1000.0) / 1000.0;
    }
    points.resize(finite);
    std::sort(points.begin(), points.end());
    std::vector<double>& kept = c.kept_points;
    kept.clear();
    for (double p : points) {
        if (!kept.empty() && std::fabs(p - kept.back()) <= 1e-9) continue;
        kept.push_back(p);
    }
    SgpInstability out;
    if (kept.size() < 2) return out;
    for (std::size_t k = 0; k + 1 < kept.size(); ++k) {
        const double p0 = kept[k];
        const double p1 = kept[k + 1];
        const double mode = c.mode_at(p0 + (p1 - p0) * 0.5, lo);
        // A mode that isn't finite counts as unstable too.
        if (!std::isfinite(mode) || mode != static_cast<double>(b)) {
            out.unstable += p1 - p0;
            if (std::isnan(out.first)) out.first = p0;
        }
    }
    return out;
}

// Seconds to milliseconds, limited to 0 to 60 s: 2.5 gives 2500, 90 gives 60000 and -1 gives 0.
// The fallback replaces only a missing value; one that isn't finite becomes 0.
double sgp_seconds_ms(std::optional<double> v, double fallback_sec) {
    const double s = v.value_or(fallback_sec);
    if (!std::isfinite(s)) return 0.0;
    return std::clamp(s, 0.0, 60.0) * 1000.0;
}

void sgp_bump(uint32_t& counter) {
    if (counter < std::numeric_limits<uint32_t>::max()) ++counter;
}

// Counts every record offered but stores only up to the cap; the difference is reported as
// diagnosticsTruncated. It refers to the result's own vector, which must therefore outlive it.
struct SgpDiagnostics {
    std::vector<SailGpTransitionRecord>& out;
    uint64_t offered = 0;
    void push(const SailGpTransitionRecord& r) {
        ++offered;
        if (out.size() < kSailGpDiagnosticCap) out.push_back(r);
    }
    // A row dropped before it has a target mode: its record is made only while there is room.
    void push_dropped(uint64_t a, double j, int32_t b, uint8_t reason);
};

SailGpTransitionRecord sgp_blank(uint64_t a, double j, int32_t b) {
    SailGpTransitionRecord r;
    r.sourceIndex = cap_index_i32(a);
    // The event time starts as the row's time and stays so unless a boundary crossing is found.
    r.eventTs = r.candidateTs = j;
    r.modeFrom = b;
    r.modeTo = kNoI32Value;
    r.windowStartTs = r.windowEndTs = kSgpNan;
    r.preUnstableMs = r.firstViolationTs = kSgpNan;
    return r;
}

void SgpDiagnostics::push_dropped(uint64_t a, double j, int32_t b, uint8_t reason) {
    ++offered;
    if (out.size() >= kSailGpDiagnosticCap) return;
    SailGpTransitionRecord r = sgp_blank(a, j, b);
    r.reasonCode = reason;
    out.push_back(r);
}

// Orders by the candidate row's time, not by eventTs, which the boundary search may have moved.
bool sgp_candidate_before(const SailGpTransitionRecord& p, const SailGpTransitionRecord& q) {
    return total_order_compare(p.candidateTs, q.candidateTs) < 0;
}

}  // namespace

Result<SailGpTransitionResult> compute_maneuver_sailgp_transitions_packed(const SailGpTransitionPackedRequest& request) {
    const calculation_timing::OperationStopwatch started;
    const uint64_t n = request.row_count;
    if (n >= (uint64_t{1} << 32)) return err("SailGP transition row count exceeds supported packed response length.");
    if (n < 2) return err("SailGP transition row count must be at least two.");
    const std::span<const uint8_t> buffer(request.packed_bytes);
    const SailGpTransitionColumnsRequest& cols = request.columns;
    // The order here decides which bad column is reported first.
    std::vector<std::pair<const ManeuverInputColumnRef*, std::string_view>> slots = {
        {&cols.ts, "ts"}, {&cols.sailgpmode, "sailgpmode"}, {&cols.heel_windward, "heel_windward"}};
    if (cols.heel_deg_windward) slots.push_back({&*cols.heel_deg_windward, "heel_deg_windward"});
    slots.push_back({&cols.length_rh_lw_mm, "length_rh_lw_mm"});
    for (const auto& [ref, slot] : slots) {
        auto valid = validate_column_ref(buffer.size(), *ref, n, slot);
        if (!valid) return err(std::move(valid).error());
    }
    SgpColumns c;
    c.n = n;
    c.ts = resolve_column(buffer, cols.ts);
    c.mode = resolve_column(buffer, cols.sailgpmode);
    c.heel = resolve_column(buffer, cols.heel_windward);
    if (cols.heel_deg_windward) {
        c.heel_alt = resolve_column(buffer, *cols.heel_deg_windward);
        c.has_heel_alt = true;
    }
    c.ride = resolve_column(buffer, cols.length_rh_lw_mm);
    c.ts_sorted = sgp_times_sorted(c.ts, n);

    const double pre = sgp_seconds_ms(request.pre_sec, 5.0);
    const double post = sgp_seconds_ms(request.post_sec, 5.0);
    const double pre_stable = sgp_seconds_ms(request.pre_stable_sec, 5.0);
    const double hiccup_sec = request.pre_hiccup_max_sec.value_or(3.0);
    // The tolerated instability can't exceed the period examined, so pre_stable has to be known
    // first: with the default of 3 s and a pre_stable_sec of 2, it is 2000 ms.
    const double hiccup = std::isfinite(hiccup_sec) ? std::clamp(hiccup_sec * 1000.0, 0.0, pre_stable) : 0.0;

    SailGpTransitionResult result;
    result.rowCount = static_cast<uint32_t>(n);
    result.diagnostics.reserve(kSailGpDiagnosticCap);
    SgpDiagnostics diagnostics{result.diagnostics};
    SailGpTransitionStats& stats = result.profile.stats;
    // The last row has no row after it and is never a candidate.
    stats.totalRows = static_cast<uint32_t>(n - 1);

    // Modes per row; the forward window's counts (present modes, their sum, modes <= 1, <= 2,
    // <= 3) slide with it, as both of its ends only move forward.
    std::vector<int32_t> modes(n);
    bool upward = false;
    uint32_t present_total = 0;
    std::optional<int32_t> previous;
    for (uint64_t i = 0; i < n; ++i) {
        const int32_t m = read_column_value_as_i32(c.mode, i);
        modes[i] = m;
        if (m == kNoI32Value) continue;
        ++present_total;
        // Compares with the last present mode, so rows without a mode don't hide a step up.
        if (previous && m > *previous) upward = true;
        previous = m;
    }
    struct {
        uint64_t lo = 0, hi = 0;
        uint32_t present = 0, le1 = 0, le2 = 0, le3 = 0;
        int64_t sum = 0;
        // Adds a row with sign 1 and removes it with -1. The unsigned counts rely on wraparound
        // for the subtraction, so a row must be removed only after it was added.
        void step(int32_t m, int sign) {
            if (m == kNoI32Value) return;
            present += sign;
            sum += sign * static_cast<int64_t>(m);
            le1 += m <= 1 ? sign : 0;
            le2 += m <= 2 ? sign : 0;
            le3 += m <= 3 ? sign : 0;
        }
    } window;

    // A candidate needs a higher mode as the next present one, so without any upward step the main
    // loop could keep nothing. One record with reason 7 says so.
    if (!upward) {
        SailGpTransitionRecord r = sgp_blank(0, kSgpNan, kNoI32Value);
        r.reasonCode = 7;
        diagnostics.push(r);
        stats.finiteRows = present_total;
        stats.earlyNoUpwardModeStep = true;
    } else {
        uint64_t f = 0;
        uint8_t last_type = 0;
        double last_time = -std::numeric_limits<double>::infinity();
        auto time_at = [&c](uint64_t i) { return c.time(i); };
        for (uint64_t a = 0; a + 1 < n; ++a) {
            const int32_t b = modes[a];
            const double j = time_at(a);
            if (b == kNoI32Value || !std::isfinite(j)) continue;
            sgp_bump(stats.finiteRows);
            // f never moves back. The window stops before the first row that is 5000 ms or more
            // after row a, or whose time isn't finite.
            f = std::max(f, a + 1);
            while (f < n) {
                const double tf = time_at(f);
                if (!(std::isfinite(tf) && tf < j + kChangeDurationMs)) break;
                ++f;
            }
            const uint64_t w0 = a + 1;
            const uint64_t w1 = f;  // rows w0 .. w1 - 1
            // New rows are added before old ones are dropped. Rows skipped by the checks above
            // leave lo behind, so it may have to move by several rows here.
            for (; window.hi < w1; ++window.hi) window.step(modes[window.hi], 1);
            for (; window.lo < w0; ++window.lo) {
                if (window.lo < window.hi) window.step(modes[window.lo], -1);
            }
            if (window.hi < window.lo) window.hi = window.lo;
            // Empty window: the next row is too far away or has no finite time.
            if (w1 <= w0) {
                sgp_bump(stats.shortForwardWindow);
                diagnostics.push_dropped(a, j, b, 1);
                continue;
            }
            const uint32_t count = window.present;
            if (count == 0) {
                sgp_bump(stats.noFutureModes);
                diagnostics.push_dropped(a, j, b, 2);
                continue;
            }
            // One present mode in the window that isn't higher than b rejects the row. The sliding
            // counts answer this for b up to 3 without rereading the window; higher modes are
            // counted directly.
            uint64_t not_higher = 0;
            if (b < 2) {
                not_higher = window.le1;
            } else if (b == 2) {
                not_higher = window.le2;
            } else if (b == 3) {
                not_higher = window.le3;
            } else {
                for (uint64_t k = w0; k < w1; ++k) {
                    if (modes[k] != kNoI32Value && modes[k] <= b) ++not_higher;
                }
            }
            if (not_higher > 0) {
                sgp_bump(stats.futureNotHigher);
                diagnostics.push_dropped(a, j, b, 3);
                continue;
            }
            sgp_bump(stats.candidateForwardHigher);
            SailGpTransitionRecord r = sgp_blank(a, j, b);
            // The target is the rounded mean of the window: from b = 1, modes 2, 2, 3 give 2.33
            // and so 2 (type 1), while 2, 3, 3 give 2.67 and so 3 (type 3).
            const double mean = static_cast<double>(window.sum) / static_cast<double>(count);
            const auto mode_to = static_cast<int32_t>(round_half_away_saturated(mean, INT32_MIN, INT32_MAX, 0));
            r.modeTo = mode_to;
            uint8_t type = 0;
            if (b == 1 && mode_to == 2) type = 1;
            else if (b == 1 && mode_to == 3) type = 3;
            else if (b == 2 && mode_to == 3) type = 2;
            if (type == 0) {
                r.reasonCode = 4;
                sgp_bump(stats.unclassified);
                diagnostics.push(r);
                continue;
            }
            r.typeCode = type;
            // Only the latest kept transition is remembered. A rejected candidate doesn't block
            // the next one, and a kept one of another type in between ends the comparison.
            if (j - last_time <= kChangeDurationMs && type == last_type) {
                r.reasonCode = 5;
                sgp_bump(stats.duplicate);
                diagnostics.push(r);
                continue;
            }
            const SgpBoundary boundary = find_mode_boundary_crossing(c, modes, a, b);
            if (boundary.found && std::isfinite(boundary.t)) {
                r.eventTs = boundary.t;
                r.boundaryCode = boundary.code;
            }
            // Measured back from the refined event time, so this must follow the boundary search.
            // The values are stored before the test so that a rejected record shows them.
            const SgpInstability inst = measure_pre_instability(c, b, r.eventTs, pre_stable);
            r.preUnstableMs = inst.unstable;
            r.firstViolationTs = inst.first;
            // Instability equal to the limit still passes.
            if (pre_stable > 0 && inst.unstable > hiccup) {
                r.reasonCode = 6;
                sgp_bump(stats.preInstability);
                diagnostics.push(r);
                continue;
            }
            r.statusCode = 1;
            r.reasonCode = 0;
            r.windowStartTs = r.eventTs - pre;
            r.windowEndTs = r.eventTs + post;
            result.rows.push_back(r);
            diagnostics.push(r);
            sgp_bump(stats.kept);
            sgp_bump(type == 1 ? stats.keptH2h1 : type == 2 ? stats.keptH1f : stats.keptH2f);
            last_type = type;
            last_time = j;
        }
    }
    const double scan_ms = started.elapsed_ms();

    // H2->F synthesis.
    std::vector<SailGpTransitionRecord> all = result.rows;
    std::stable_sort(all.begin(), all.end(), sgp_candidate_before);
    std::vector<double> h2f;
    for (const SailGpTransitionRecord& r : all) {
        if (r.typeCode == 3) h2f.push_back(r.candidateTs);
    }
    double last_synth = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k + 1 < all.size(); ++k) {
        const SailGpTransitionRecord& p = all[k];
        const SailGpTransitionRecord& q = all[k + 1];
        if (p.typeCode != 1 || q.typeCode != 2) continue;
        const double gap = q.candidateTs - p.candidateTs;
        // Only neighbours in time order are paired, type 1 then type 2: candidates at 10000 and
        // 13000 have a gap of 3000 and qualify for a type 3 row at 10000.
        if (!(std::isnan(gap) || gap <= kChangeDurationMs)) continue;
        bool near_h2f = false;
        for (double t : h2f) {
            if (std::fabs(t - p.candidateTs) <= kChangeDurationMs) near_h2f = true;
        }
        // No row is added when a type 3, measured or synthesized, lies within 5000 ms of the first
        // candidate.
        if (near_h2f || !(p.candidateTs - last_synth > kChangeDurationMs)) continue;
        // Starts from the first of the pair, so the new row shares its event and candidate times.
        // The boundary code and the stability values are cleared, as they belong to that first
        // transition and nothing was measured for the combined one.
        SailGpTransitionRecord s = p;
        s.typeCode = 3;
        s.statusCode = 1;
        s.reasonCode = 0;
        s.boundaryCode = 0;
        s.synthesized = true;
        s.windowStartTs = p.eventTs - pre;
        s.windowEndTs = p.eventTs + post;
        s.preUnstableMs = s.firstViolationTs = kSgpNan;
        s.sourceIndex = std::max(p.sourceIndex, 0);
        s.modeFrom = 1;
        s.modeTo = 3;
        result.rows.push_back(s);
        diagnostics.push(s);
        h2f.push_back(p.candidateTs);
        last_synth = p.candidateTs;
        sgp_bump(stats.synthesizedH2f);
        sgp_bump(stats.kept);
        sgp_bump(stats.keptH2f);
    }
    // Stability puts a synthesized row after the type 1 row with the same candidate time. The
    // diagnostics are not sorted: they keep the order in which they were offered.
    std::stable_sort(result.rows.begin(), result.rows.end(), sgp_candidate_before);
    const double end_ms = started.elapsed_ms();

    SailGpTransitionProfile& p = result.profile;
    p.count = saturate_u32(result.rows.size());
    p.rowCount = static_cast<uint32_t>(n);
    p.inputBytes = request.packed_bytes.size();
    p.diagnosticsReturned = saturate_u32(result.diagnostics.size());
    p.diagnosticsTruncated = saturate_u32(diagnostics.offered - result.diagnostics.size());
    p.nativeMs = end_ms;
    // Runs from the start of the call, so it includes the column checks and the setup as well as
    // the main loop; synthesizeMs is what remains.
    p.scanMs = scan_ms;
    p.synthesizeMs = end_ms - scan_ms;
    return result;
}

}  // namespace tillerwise::core::maneuver

// The compiled codecs of the records of sailgp_transitions.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(maneuver::SailGpTransitionResult, write_text);
}  // namespace tillerwise::core::json
