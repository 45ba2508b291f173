/*
 * Finds the rows where the starboard column switches side, sorts each switch into a tack or a gybe
 * by the wind angles around it, and tests the candidates for lateral distance, turn angle and
 * spacing in time. The packed, column-reader and span entry points all end in
 * evaluate_side_changes, which expects a checked row count. Candidates of both types are merged by
 * crossing time first, because the row mask and the last kept time carry over from one candidate
 * to the next. Rejections and kept maneuvers both land in the diagnostics, while the kept list
 * holds only those that passed.
 */
#include "maneuver/side_change.hpp"

#include "calculation_timing/calculation_timing.hpp"
#include "maneuver/packed_columns.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tillerwise::core::maneuver {

namespace {

constexpr double kSideNan = std::numeric_limits<double>::quiet_NaN();

struct SideTypeSettings {
    double minAngleDeg, minLateralDistBL, preMs, postMs, sailBeforeMs, sailAfterMs, gapMs;
};

// A missing value takes the fallback, but a NaN or negative one becomes 0. NaN needs its own test
// because std::max(NaN, 0.0) returns its first argument, NaN.
double side_non_negative(std::optional<double> v, double fallback) {
    if (!v) return fallback;
    if (std::isnan(*v)) return 0.0;
    return std::max(*v, 0.0);
}

// Turns the optional settings of one maneuver type into plain numbers, with seconds converted to
// milliseconds. A missing minimum angle takes the default of its type, 120 is clamped to 90, and a
// non-finite one drops to the lower bound of 5.
SideTypeSettings side_type_settings(const std::optional<ManeuverTypeConfig>& config, double default_angle,
                                    std::optional<double> gap_sec) {
    const ManeuverTypeConfig c = config.value_or(ManeuverTypeConfig{});
    SideTypeSettings s{};
    s.minAngleDeg = !c.min_angle_deg ? default_angle
                    : std::isfinite(*c.min_angle_deg) ? std::clamp(*c.min_angle_deg, 5.0, 90.0)
                                                      : 5.0;
    s.minLateralDistBL = !c.min_lateral_dist_bl ? 1.0
                         : std::isfinite(*c.min_lateral_dist_bl) ? std::clamp(*c.min_lateral_dist_bl, 0.0, 20.0)
                                                                 : 0.0;
    s.preMs = side_non_negative(c.pre_sec, 5.0) * 1000.0;
    s.postMs = side_non_negative(c.post_sec, 15.0) * 1000.0;
    s.sailBeforeMs = side_non_negative(c.sail_before_sec, 20.0) * 1000.0;
    s.sailAfterMs = side_non_negative(c.sail_after_sec, 20.0) * 1000.0;
    // A missing gap means 5 s, while a given one is at least 1 s: 0.2 becomes 1000 ms, and so does
    // NaN.
    if (!gap_sec) {
        s.gapMs = 5000.0;
    } else if (std::isnan(*gap_sec)) {
        s.gapMs = 1000.0;
    } else {
        s.gapMs = std::max(*gap_sec, 1.0) * 1000.0;
    }
    return s;
}

// Side sign of a starboard value: -1 starboard (above 0.5), +1 port, 0 none.
int side_of(double starboard) {
    // Without this test NaN would fail the comparison below and be taken for port.
    if (!std::isfinite(starboard)) return 0;
    return starboard > 0.5 ? -1 : 1;
}

// One side switch found by the scan. The source is the first row on the new side, the crossing is
// its estimated time, and before and after are the wrapped wind angles on either side. Type 1 is a
// tack and type 2 a gybe.
struct RawCandidate {
    uint64_t source = 0;
    double crossing = 0;
    double before = 0;
    double after = 0;
    uint8_t type = 0;
    int8_t from = 0;
    int8_t to = 0;
};

// Measured fields start as NaN, so a value that was not computed cannot be mistaken for a real
// zero.
SideChangeRecord blank_record() {
    SideChangeRecord r;
    r.eventTs = r.htwTs = r.maneuverStartTs = r.maneuverEndTs = r.windowStartTs = r.windowEndTs = kSideNan;
    r.crossingAngleBeforeDeg = r.crossingAngleAfterDeg = kSideNan;
    r.lateralBeforeM = r.lateralAfterM = r.lateralTargetM = kSideNan;
    r.lateralBeforePointTs = r.lateralBeforePointX = r.lateralBeforePointY = kSideNan;
    r.lateralAfterPointTs = r.lateralAfterPointX = r.lateralAfterPointY = kSideNan;
    r.lateralCrossX = r.lateralCrossY = r.lateralCrossWindDeg = kSideNan;
    r.lateralBeforeRotX = r.lateralAfterRotX = r.lateralCrossRotX = kSideNan;
    r.angleSourceCode = 1;
    return r;
}

SideChangeRecord crossing_record(uint64_t source, double c, double a, double b, int8_t from, int8_t to) {
    SideChangeRecord r = blank_record();
    // Accepted row counts go up to 2^32 - 1, beyond the int32 range, so the index passes through
    // cap_index_i32 instead of a plain cast.
    r.sourceIndex = cap_index_i32(source);
    r.eventTs = r.htwTs = c;
    r.crossingAngleBeforeDeg = a;
    r.crossingAngleAfterDeg = b;
    r.fromSideSign = from;
    r.toSideSign = to;
    return r;
}

// NaN after every number; stable among equals.
bool side_time_before(double a, double b) {
    // Two NaNs compare as equal, which keeps this a strict weak ordering as std::stable_sort
    // requires. A bare a < b would break that rule once NaN is present.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Measures the angle from 180 instead of from 0 and keeps the sign: 170 gives 10 and -150 gives
// -30. Exactly 0 stays 0 instead of becoming 180, and NaN passes through.
double gybe_angle_value(double a) {
    if (a == 0.0) return 0.0;
    const double m = std::max(180.0 - std::min(std::fabs(a), 180.0), 0.0);
    return a < 0 ? -m : m;
}

}  // namespace

// Wraps into the range above -180 up to and including 180: 190 becomes -170, and -180 becomes 180.
// Non-finite input gives NaN, which the callers here treat as no angle.
double wrap180(double a) {
    if (!std::isfinite(a)) return kSideNan;
    double r = a - 360.0 * std::trunc(a / 360.0);
    if (r <= -180.0) r += 360.0;
    if (r > 180.0) r -= 360.0;
    return r;
}

namespace {

// The crossing scan and the evaluation of every candidate over resolved columns of `n` rows.
// `request` gives the settings; its columns and bytes are not read here.
ManeuverCandidateResult evaluate_side_changes(const ManeuverPackedRequest& request, const SideChangeColumnReaders& in,
                                              uint64_t n, uint64_t input_bytes,
                                              const calculation_timing::OperationStopwatch& started) {
    const PackedColumn& ts = in.ts;
    const PackedColumn& xs = in.x;
    const PackedColumn& ys = in.y;
    const PackedColumn& rot = in.rotated_x;
    const PackedColumn& atw = in.atw;
    const PackedColumn& stbd = in.starboard;

    // A missing, non-finite or non-positive length falls back to 5, so the lateral target computed
    // from it cannot be negative or NaN.
    const double boat_length =
        request.boat_length_m && std::isfinite(*request.boat_length_m) && *request.boat_length_m > 0
            ? *request.boat_length_m
            : 5.0;
    const SideTypeSettings tack = side_type_settings(request.tack, 45.0, request.min_time_between_tacks_sec);
    const SideTypeSettings gybe = side_type_settings(request.gybe, 20.0, request.min_time_between_gybes_sec);
    const bool gybe_enabled = request.gybe_enabled.value_or(true);

    ManeuverCandidateResult result;
    // The cast loses nothing because the entry points reject counts of 2^32 and above.
    result.rowCount = static_cast<uint32_t>(n);

    // Crossing scan.
    std::vector<RawCandidate> tacks;
    std::vector<RawCandidate> gybes;
    int side = 0;
    // The latest row that had a known side, which is not always row i - 1.
    uint64_t last = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const int s = side_of(stbd.read(i));
        // Rows without a side leave the state untouched, so a switch can span a gap. With
        // starboard at row 3, NaN at row 4 and port at row 5, rows 3 and 5 are compared.
        if (s == 0) continue;
        if (side == 0 || s == side) {
            side = s;
            last = i;
            continue;
        }
        const double te = ts.read(last);
        const double ti = ts.read(i);
        // The crossing is put halfway between the two rows, so times 1000 and 3000 give 2000. If a
        // time is not finite or does not increase, the crossing is NaN: the candidate is still
        // listed in windCrosses, but it sorts last and cannot pass the lateral test.
        const double c = (!std::isfinite(te) || !std::isfinite(ti) || ti <= te) ? kSideNan : te + (ti - te) * 0.5;
        const double a = wrap180(atw.read(last));
        const double b = wrap180(atw.read(i));
        uint8_t axis;
        // Axis 3 means the switch passed through 0 and makes a tack, 4 means it passed through 180
        // and makes a gybe, and 0 means an angle is missing. With opposite signs, 40 and -45
        // differ by 85 and give 3, while 150 and -160 differ by 310 and give 4. With equal signs
        // the mean size decides, so 120 and 100 give 4.
        if (std::isnan(a) || std::isnan(b)) {
            axis = 0;
        } else if (a == 0.0 || b == 0.0) {
            axis = 3;
        } else if ((a < 0) != (b < 0)) {
            axis = std::fabs(a - b) <= 180.0 ? 3 : 4;
        } else {
            axis = (std::fabs(a) + std::fabs(b)) / 2.0 >= 90.0 ? 4 : 3;
        }
        const auto from = static_cast<int8_t>(side);
        const auto to = static_cast<int8_t>(s);
        // These records are pushed during the scan, so they precede the records of the evaluation
        // and the diagnostics as a whole are not in time order.
        auto diagnostic = [&](uint8_t type, uint8_t reason) {
            SideChangeRecord r = crossing_record(i, c, a, b, from, to);
            r.typeCode = type;
            r.statusCode = 0;
            r.reasonCode = reason;
            r.axisCode = axis;
            result.diagnostics.push_back(r);
        };
        if (axis == 3) {
            tacks.push_back({i, c, a, b, 1, from, to});
            // Reason 6 notes, under the gybe type, that this switch went to the tacks. Reason 7
            // below is its mirror image, and reason 8 marks a switch with no usable angle.
            if (gybe_enabled) diagnostic(2, 6);
        } else if (axis == 0) {
            diagnostic(1, 8);
            if (gybe_enabled) diagnostic(2, 8);
        } else {
            if (gybe_enabled) {
                gybes.push_back({i, c, a, b, 2, from, to});
            } else {
                // Reason 5 records a gybe that is not evaluated because gybes are switched off.
                diagnostic(2, 5);
            }
            diagnostic(1, 7);
        }
        // The new side becomes the reference, so the next switch is measured from here.
        side = s;
        last = i;
    }
    std::vector<RawCandidate> candidates;
    candidates.reserve(tacks.size() + gybes.size());
    candidates.insert(candidates.end(), tacks.begin(), tacks.end());
    candidates.insert(candidates.end(), gybes.begin(), gybes.end());
    // Stability matters for equal times: tacks were inserted first and so stay ahead of gybes.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const RawCandidate& p, const RawCandidate& q) { return side_time_before(p.crossing, q.crossing); });
    result.windCrosses.reserve(candidates.size());
    // Each candidate is recorded here before the tests, so windCrosses also holds the ones dropped
    // later. Its axis codes are 1 for a tack and 2 for a gybe, not the 3 and 4 of the scan
    // diagnostics.
    for (const RawCandidate& k : candidates) {
        SideChangeRecord r = crossing_record(k.source, k.crossing, k.before, k.after, k.from, k.to);
        r.typeCode = k.type;
        r.statusCode = 1;
        r.reasonCode = 0;
        r.axisCode = k.type == 1 ? 1 : 2;
        result.windCrosses.push_back(r);
    }
    const double crossing_end_ms = started.elapsed_ms();

    // Evaluation.
    std::vector<uint8_t> mask(n, 0);
    // Minus infinity lets the first candidate pass the spacing test whatever the gap.
    double last_kept = -std::numeric_limits<double>::infinity();
    for (const RawCandidate& k : candidates) {
        const SideTypeSettings& st = k.type == 1 ? tack : gybe;
        const uint64_t j = k.source;
        const double c = k.crossing;
        SideChangeRecord r = crossing_record(j, c, k.before, k.after, k.from, k.to);
        r.typeCode = k.type;
        r.axisCode = k.type == 1 ? 1 : 2;
        // With the default times and a crossing at 100000, the maneuver runs from 95000 to 115000
        // and the wider window from 75000 to 135000.
        r.maneuverStartTs = c - st.preMs;
        r.maneuverEndTs = c + st.postMs;
        r.windowStartTs = r.maneuverStartTs - st.sailBeforeMs;
        r.windowEndTs = r.maneuverEndTs + st.sailAfterMs;
        // Stores r as it stands at the moment of the call, so its fields must be in their final
        // form before a drop.
        auto drop = [&](uint8_t reason) {
            r.statusCode = 0;
            r.reasonCode = reason;
            result.diagnostics.push_back(r);
        };
        if (mask[j] != 0) {
            drop(4);
            continue;
        }
        // Lateral test.
        const double r0 = value_at_time(ts, rot, n, c);
        double before_max = kSideNan;
        uint64_t before_row = 0;
        bool before_found = false;
        uint64_t k_low = j;
        {
            // The search back covers the pre time plus the sailing time before it, while the
            // search forward below covers the post time alone: 25 s against 15 s by default.
            const double span = st.preMs + st.sailBeforeMs;
            uint64_t kk = std::min(n - 1, j);
            bool reached_start = true;
            for (;; --kk) {
                const double t = ts.read(kk);
                if (std::isfinite(t)) {
                    // Written as a negated <= so that a NaN crossing also stops the walk at the
                    // first row with a finite time, leaving no point found.
                    if (!(c - t <= span)) {
                        reached_start = false;
                        break;
                    }
                    k_low = kk;
                    const double d = std::fabs(rot.read(kk) - r0);
                    // The strict comparison keeps the row nearest the crossing when two distances
                    // are equal.
                    if (std::isfinite(d) && (!before_found || d > before_max)) {
                        before_max = d;
                        before_row = kk;
                        before_found = true;
                    }
                }
                // The index is unsigned, so the loop has to leave at row 0 before the decrement
                // wraps around.
                if (kk == 0) break;
            }
            // When the walk ran out of rows instead of time, the range extends to row 0, taking in
            // leading rows whose time is not finite.
            if (reached_start) k_low = 0;
        }
        double after_max = kSideNan;
        uint64_t after_row = 0;
        bool after_found = false;
        uint64_t k_high = j;
        {
            bool reached_end = true;
            // Starts after row j, so a switch on the very last row finds no point here and fails
            // the lateral test.
            for (uint64_t kk = j + 1; kk < n; ++kk) {
                const double t = ts.read(kk);
                if (!std::isfinite(t)) continue;
                if (!(t - c <= st.postMs)) {
                    reached_end = false;
                    break;
                }
                k_high = kk;
                const double d = std::fabs(rot.read(kk) - r0);
                if (std::isfinite(d) && (!after_found || d > after_max)) {
                    after_max = d;
                    after_row = kk;
                    after_found = true;
                }
            }
            if (reached_end) k_high = n - 1;
        }
        // A length of 5 and a minimum of 1 boat length give a target of 5. Both sides must exceed
        // it, so a distance of exactly 5 fails.
        const double target = boat_length * st.minLateralDistBL;
        r.lateralBeforeM = before_max;
        r.lateralAfterM = after_max;
        r.lateralTargetM = target;
        if (before_found) {
            r.lateralBeforePointTs = ts.read(before_row);
            r.lateralBeforePointX = xs.read(before_row);
            r.lateralBeforePointY = ys.read(before_row);
            r.lateralBeforeRotX = rot.read(before_row);
        }
        if (after_found) {
            r.lateralAfterPointTs = ts.read(after_row);
            r.lateralAfterPointX = xs.read(after_row);
            r.lateralAfterPointY = ys.read(after_row);
            r.lateralAfterRotX = rot.read(after_row);
        }
        r.lateralCrossX = value_at_time(ts, xs, n, c);
        r.lateralCrossY = value_at_time(ts, ys, n, c);
        r.lateralCrossWindDeg = request.wind_deg;
        r.lateralCrossRotX = r0;
        if (!(before_found && after_found && before_max > target && after_max > target)) {
            drop(1);
            continue;
        }
        // Masks the rows strictly between the two ends: a range of 10 to 20 marks 11 to 19. This
        // happens before the angle and spacing tests, so a candidate dropped by those still blocks
        // later ones inside its range with reason 4.
        for (uint64_t m = k_low + 1; m < k_high; ++m) mask[m] = 1;
        // The angle, spacing and keep records carry no lateral fields but the kept one.
        SideChangeRecord lateral = r;
        const SideChangeRecord plain = [&] {
            SideChangeRecord p = crossing_record(j, c, k.before, k.after, k.from, k.to);
            p.typeCode = r.typeCode;
            p.axisCode = r.axisCode;
            p.maneuverStartTs = r.maneuverStartTs;
            p.maneuverEndTs = r.maneuverEndTs;
            p.windowStartTs = r.windowStartTs;
            p.windowEndTs = r.windowEndTs;
            return p;
        }();
        // Angle test.
        auto angle_value = [&](uint64_t row) {
            const double a = wrap180(atw.read(row));
            return k.type == 1 ? a : gybe_angle_value(a);
        };
        double turn_before = 0.0;
        // Walks back from row j - 1; the test before the decrement ends the loop at row 0 without
        // wrapping. Unlike the lateral search, which skips a row whose time is not finite, this
        // loop and the next one stop there.
        for (uint64_t kk = j; kk-- > 0;) {
            if (!(c - ts.read(kk) <= st.preMs)) break;
            const double v = angle_value(kk);
            if (std::isfinite(v)) turn_before = std::max(turn_before, std::fabs(v));
        }
        double turn_after = 0.0;
        for (uint64_t kk = j; kk < n; ++kk) {
            if (!(ts.read(kk) - c <= st.postMs)) break;
            const double v = angle_value(kk);
            if (std::isfinite(v)) turn_after = std::max(turn_after, std::fabs(v));
        }
        // Adds the largest angle on each side. A gybe from 165 to -170 gives 15 + 10 = 25 and
        // passes the default of 20, while a sum equal to the minimum is dropped.
        if (turn_before + turn_after <= st.minAngleDeg) {
            r = plain;
            drop(2);
            continue;
        }
        // The last kept time is shared by both types, but the gap is that of the current type.
        // After a maneuver kept at 100000, a 5 s gap drops a crossing at 104000 and lets one at
        // 105000 through.
        if (c - last_kept < st.gapMs) {
            r = plain;
            drop(3);
            continue;
        }
        lateral.statusCode = 1;
        lateral.reasonCode = 0;
        result.kept.push_back(lateral);
        // Kept maneuvers are copied into the diagnostics too, so the diagnostic count includes
        // them.
        result.diagnostics.push_back(lateral);
        last_kept = c;
    }

    ManeuverCandidateProfile& p = result.profile;
    p.rawCount = saturate_u32(tacks.size() + gybes.size());
    p.tackRawCount = saturate_u32(tacks.size());
    p.gybeRawCount = saturate_u32(gybes.size());
    p.candidateCount = saturate_u32(result.kept.size());
    p.diagnosticCount = saturate_u32(result.diagnostics.size());
    p.rowCount = saturate_u32(n);
    p.inputBytes = input_bytes;
    p.nativeMs = started.elapsed_ms();
    p.crossingMs = crossing_end_ms;
    // The stopwatch began in the entry point, so the crossing time includes the checks there as
    // well as the sort and the windCrosses list; the remainder is the evaluation.
    p.candidateLoopMs = p.nativeMs - crossing_end_ms;
    return result;
}

// The upper limit lets row counts fit in 32 bits, and a side switch needs at least two rows.
Result<Unit> check_side_change_rows(uint64_t n) {
    if (n >= (uint64_t{1} << 32)) return err("Maneuver row count exceeds supported packed response length.");
    if (n < 2) return err("Maneuver row count must be at least two.");
    return Unit{};
}

// A column of host doubles read where it lies (the packed form is little-endian f64).
PackedColumn host_f64_column(std::span<const double> values) {
    PackedColumn column;
    column.type = PackedScalarType::f64;
    // Points into the memory of the caller, which has to outlive the column. The readable count is
    // in doubles, not bytes.
    column.base = reinterpret_cast<const uint8_t*>(values.data());
    column.readable = values.size();
    return column;
}

}  // namespace

// Checks each of the six column references against the buffer and row count before resolving them,
// and the first bad one fails the call. The readers then point into the request's bytes, which
// must stay unchanged until the evaluation returns.
Result<ManeuverCandidateResult> compute_maneuver_side_change_candidates_packed(const ManeuverPackedRequest& request) {
    const calculation_timing::OperationStopwatch started;
    const uint64_t n = request.row_count;
    if (auto rows = check_side_change_rows(n); !rows) return err(std::move(rows).error());
    const std::span<const uint8_t> buffer(request.packed_bytes);
    const ManeuverColumnsRequest& cols = request.columns;
    const std::pair<const ManeuverInputColumnRef*, std::string_view> slots[] = {
        {&cols.ts, "ts"}, {&cols.x, "x"}, {&cols.y, "y"}, {&cols.rotated_x, "rotated_x"},
        {&cols.atw, "atw"}, {&cols.starboard, "starboard"}};
    for (const auto& [ref, slot] : slots) {
        auto valid = validate_column_ref(buffer.size(), *ref, n, slot);
        if (!valid) return err(std::move(valid).error());
    }
    const SideChangeColumnReaders in{resolve_column(buffer, cols.ts),        resolve_column(buffer, cols.x),
                               resolve_column(buffer, cols.y),         resolve_column(buffer, cols.rotated_x),
                               resolve_column(buffer, cols.atw),       resolve_column(buffer, cols.starboard)};
    return evaluate_side_changes(request, in, n, request.packed_bytes.size(), started);
}

namespace {

// Builds a request that carries settings but no columns or bytes. Thresholds are passed on as
// given, since the defaults and clamps are applied later in side_type_settings, the same for every
// entry point.
ManeuverPackedRequest side_change_settings_request(uint64_t rows, const SideChangeSettings& settings) {
    ManeuverPackedRequest request;
    request.row_count = rows;
    request.wind_deg = settings.windDeg;
    request.boat_length_m = settings.boatLengthM;
    request.min_time_between_tacks_sec = settings.minTimeBetweenTacksSec;
    request.min_time_between_gybes_sec = settings.minTimeBetweenGybesSec;
    request.gybe_enabled = settings.gybeEnabled;
    auto config = [](const SideChangeThresholds& t) {
        ManeuverTypeConfig c;
        c.min_angle_deg = t.minAngleDeg;
        c.min_lateral_dist_bl = t.minLateralDistBL;
        c.pre_sec = t.preSec;
        c.post_sec = t.postSec;
        c.sail_before_sec = t.sailBeforeSec;
        c.sail_after_sec = t.sailAfterSec;
        return c;
    };
    request.tack = config(settings.tack);
    request.gybe = config(settings.gybe);
    return request;
}

// Moves the three lists out and leaves the profile behind.
SideChangeCandidates side_change_candidates_of(ManeuverCandidateResult&& result) {
    SideChangeCandidates out;
    out.rowCount = result.rowCount;
    out.windCrosses = std::move(result.windCrosses);
    out.kept = std::move(result.kept);
    out.diagnostics = std::move(result.diagnostics);
    return out;
}

}  // namespace

// Only the row count is checked here, so the caller must supply readers that cover that many rows.
// The 48 bytes per row are six columns of 8-byte doubles.
Result<SideChangeCandidates> compute_maneuver_side_change_candidates(const SideChangeColumnReaders& columns,
                                                                     uint64_t rows, const SideChangeSettings& settings) {
    const calculation_timing::OperationStopwatch started;
    if (auto checked = check_side_change_rows(rows); !checked) return err(std::move(checked).error());
    const ManeuverPackedRequest request = side_change_settings_request(rows, settings);
    return side_change_candidates_of(evaluate_side_changes(request, columns, rows, rows * 48, started));
}

Result<SideChangeCandidates> compute_maneuver_side_change_candidates(
    std::span<const double> ts, std::span<const double> x, std::span<const double> y,
    std::span<const double> rotated_x, std::span<const double> atw, std::span<const double> starboard,
    const SideChangeSettings& settings) {
    const std::size_t n = ts.size();
    // One index is used across all six columns, so a shorter one would be read past its end.
    if (x.size() != n || y.size() != n || rotated_x.size() != n || atw.size() != n || starboard.size() != n) {
        return err("Resident maneuver columns must have one aligned length.");
    }
    if constexpr (std::endian::native == std::endian::little) {
        // The doubles already have the packed layout: read them in place instead of copying.
        return compute_maneuver_side_change_candidates({host_f64_column(ts), host_f64_column(x), host_f64_column(y),
                                                        host_f64_column(rotated_x), host_f64_column(atw),
                                                        host_f64_column(starboard)},
                                                       n, settings);
    } else {
        ManeuverPackedRequest request = side_change_settings_request(n, settings);
        // Reserves room for the six columns up front, so appending them need not regrow the
        // buffer.
        request.packed_bytes.reserve(n * 48);
        ManeuverColumnsRequest& c = request.columns;
        c.ts = append_f64_column(request.packed_bytes, "ts", ts);
        c.x = append_f64_column(request.packed_bytes, "x", x);
        c.y = append_f64_column(request.packed_bytes, "y", y);
        c.rotated_x = append_f64_column(request.packed_bytes, "rotated_x", rotated_x);
        c.atw = append_f64_column(request.packed_bytes, "atw", atw);
        c.starboard = append_f64_column(request.packed_bytes, "starboard", starboard);
        auto result = compute_maneuver_side_change_candidates_packed(request);
        if (!result) return err(std::move(result).error());
        return side_change_candidates_of(std::move(*result));
    }
}

}  // namespace tillerwise::core::maneuver

// The compiled codecs of the records of side_change.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(maneuver::ManeuverCandidateResult, write_text);
}  // namespace tillerwise::core::json
