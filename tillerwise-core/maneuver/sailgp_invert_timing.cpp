/*
 * Turns each requested event into one output row by a single pass over the events, with a search
 * of the time series inside the event's window. The entry function checks the counts and validates
 * each column reference before it resolves the columns, then tests the event's type, window and
 * flip time, and only then calls inv_zero_crossing. An event that fails a test still yields a row,
 * with a reason code and NaN for the crossing and the difference, so row positions keep matching
 * event positions. Times are in milliseconds; only the final difference is turned into seconds.
 */
#include "maneuver/sailgp_invert_timing.hpp"

#include "calculation_timing/calculation_timing.hpp"
#include "maneuver/packed_columns.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace tillerwise::core::maneuver {

namespace {

constexpr double kInvNan = std::numeric_limits<double>::quiet_NaN();

// Stops at the largest uint32_t instead of wrapping to zero.
void inv_bump(uint32_t& counter) {
    if (counter < std::numeric_limits<uint32_t>::max()) ++counter;
}

// The zero crossing of ca1 in [q, r] nearest to p (the earlier of two equally near).
std::optional<double> inv_zero_crossing(const PackedColumn& ts, const PackedColumn& ca1, uint64_t n, double p,
                                        double q, double r) {
    // lo and hi are the first rows not below q and r. The loop starts one row before lo, because
    // the pair that straddles q can cross zero after q, and it may run one row past hi; in_window
    // then drops the times outside [q, r]. The minimum with n - 1 keeps row j + 1 inside the log,
    // and n must be at least 1 here.
    const uint64_t lo = lower_bound_time(ts, n, q);
    const uint64_t hi = lower_bound_time(ts, n, r);
    const uint64_t last = std::min(n - 1, hi + 1);
    std::optional<double> best;
    double best_distance = 0;
    // Distances within 1e-6 ms count as equal, so rounding noise can't decide between two
    // crossings: with p = 1000, crossings at 990 and 1010 give 990 in whichever order they are
    // offered.
    auto offer = [&](double t) {
        const double d = std::fabs(t - p);
        if (!best || d < best_distance - 1e-6 || (std::fabs(d - best_distance) <= 1e-6 && t < *best)) {
            best = t;
            best_distance = d;
        }
    };
    auto in_window = [&](double t) { return q <= t && t <= r; };
    for (uint64_t j = lo > 0 ? lo - 1 : 0; j + 1 <= last; ++j) {
        const double ta = ts.read(j);
        const double tb = ts.read(j + 1);
        if (!std::isfinite(ta) || !std::isfinite(tb) || !(ta < tb)) continue;
        const double a = ca1.read(j);
        const double b = ca1.read(j + 1);
        if (!std::isfinite(a) || !std::isfinite(b)) continue;
        // A row that sits on zero is offered at its own time, since the strict sign test below
        // does not see it. An inner row of this kind belongs to two pairs and may be offered
        // twice, which leaves the best time unchanged.
        if (std::fabs(a) <= 1e-9 && in_window(ta)) offer(ta);
        if (std::fabs(b) <= 1e-9 && in_window(tb)) offer(tb);
        if (((a < 0 && b > 0) || (a > 0 && b < 0)) && std::fabs(a - b) > 0x1p-52) {
            // Linear interpolation between the two rows: a = -2 at 1000 ms and b = 6 at 1200 ms
            // give k = 2 / 8 = 0.25 and a crossing at 1050 ms.
            const double k = -a / (b - a);
            if (std::isfinite(k) && k >= 0.0 && k <= 1.0) {
                const double tc = ta + (tb - ta) * k;
                if (std::isfinite(tc) && in_window(tc)) offer(tc);
            }
        }
    }
    return best;
}

}  // namespace

Result<SailGpInvertTimingResult> compute_maneuver_sailgp_invert_timing_packed(
    const SailGpInvertTimingPackedRequest& request) {
    const calculation_timing::OperationStopwatch started;
    const uint64_t n = request.row_count;
    const uint64_t m = request.event_count;
    // Both counts are narrowed to uint32_t in the result, so they must stay below 2^32. An event
    // count of zero is accepted and gives no rows.
    if (n >= (uint64_t{1} << 32) || m >= (uint64_t{1} << 32)) {
        return err("SailGP invert timing counts exceed supported packed response length.");
    }
    if (n < 2) return err("SailGP invert timing row count must be at least two.");
    const std::span<const uint8_t> buffer(request.packed_bytes);
    const SailGpInvertTimingColumnsRequest& cols = request.columns;
    const struct {
        const ManeuverInputColumnRef* ref;
        std::string_view slot;
        uint64_t count;
    } slots[] = {{&cols.ts, "ts", n},
                 {&cols.angle_ca1_deg, "angle_ca1_deg", n},
                 {&cols.event_type_code, "event_type_code", m},
                 {&cols.event_source_index, "event_source_index", m},
                 {&cols.event_ts, "event_ts", m},
                 {&cols.maneuver_start_ts, "maneuver_start_ts", m},
                 {&cols.maneuver_end_ts, "maneuver_end_ts", m}};
    // All references are checked against the buffer size and their own row count, n for the series
    // and m for the events, before any column is resolved; the first bad one ends the call with
    // its error.
    for (const auto& s : slots) {
        auto valid = validate_column_ref(buffer.size(), *s.ref, s.count, s.slot);
        if (!valid) return err(std::move(valid).error());
    }
    const PackedColumn ts = resolve_column(buffer, cols.ts);
    const PackedColumn ca1 = resolve_column(buffer, cols.angle_ca1_deg);
    const PackedColumn types = resolve_column(buffer, cols.event_type_code);
    const PackedColumn sources = resolve_column(buffer, cols.event_source_index);
    const PackedColumn flips = resolve_column(buffer, cols.event_ts);
    const PackedColumn starts = resolve_column(buffer, cols.maneuver_start_ts);
    const PackedColumn ends = resolve_column(buffer, cols.maneuver_end_ts);

    SailGpInvertTimingResult result;
    result.rowCount = static_cast<uint32_t>(n);
    result.eventCount = static_cast<uint32_t>(m);
    result.invertTwaSource = request.invert_twa_source.value_or("twa_sgp_deg");
    result.ca1Source = request.ca1_source.value_or("unknown");
    result.rows.reserve(m);
    SailGpInvertTimingStats& stats = result.profile.stats;
    stats.inputCount = static_cast<uint32_t>(m);
    for (uint64_t i = 0; i < m; ++i) {
        SailGpInvertTimingRecord r;
        r.eventIndex = cap_index_i32(i);
        const double raw_type = types.read(i);
        r.typeCode = static_cast<uint8_t>(round_half_away_saturated(raw_type, 0, 255, 0));
        const double raw_source = sources.read(i);
        r.sourceIndex = std::isfinite(raw_source)
                            ? static_cast<int32_t>(round_half_away_saturated(raw_source, INT32_MIN, INT32_MAX, -1))
                            : -1;
        const double p = flips.read(i);
        const double q = starts.read(i);
        const double rr = ends.read(i);
        // The input times are copied before the tests, so a rejected row still shows what it was
        // given.
        r.twaFlipTs = p;
        r.maneuverStartTs = q;
        r.maneuverEndTs = rr;
        r.ca1FlipTs = kInvNan;
        r.invertTimeSec = kInvNan;
        // The order of the tests decides the reason: an unsupported type with a broken window is
        // reported as 5, not 1. Exactly one counter is bumped per event. The flip must be finite
        // and inside the window before the search, which measures distances from it.
        if (r.typeCode != 1 && r.typeCode != 2) {
            r.reasonCode = 5;
            inv_bump(stats.unsupportedType);
        } else if (!std::isfinite(q) || !std::isfinite(rr) || q >= rr) {
            r.reasonCode = 1;
            inv_bump(stats.invalidWindow);
        } else if (!std::isfinite(p)) {
            r.reasonCode = 2;
            inv_bump(stats.missingCrossing);
        } else if (p < q || p > rr) {
            r.reasonCode = 1;
            inv_bump(stats.invalidWindow);
        } else if (const auto crossing = inv_zero_crossing(ts, ca1, n, p, q, rr); !crossing) {
            r.reasonCode = 3;
            inv_bump(stats.missingCa1);
        } else {
            r.ca1FlipTs = *crossing;
            // Positive when the angle crosses zero after the flip: a flip at 10000 ms and a
            // crossing at 10450 ms give 0.45 s.
            r.invertTimeSec = (*crossing - p) / 1000.0;
            if (std::isfinite(r.invertTimeSec)) {
                r.statusCode = 1;
                r.reasonCode = 0;
                inv_bump(stats.computed);
            } else {
                r.reasonCode = 4;
                inv_bump(stats.invalidResult);
            }
        }
        result.rows.push_back(r);
    }
    const double scan_ms = started.elapsed_ms();
    SailGpInvertTimingProfile& prof = result.profile;
    prof.count = stats.computed;
    prof.rowCount = static_cast<uint32_t>(n);
    prof.eventCount = static_cast<uint32_t>(m);
    prof.inputBytes = request.packed_bytes.size();
    prof.scanMs = scan_ms;
    prof.nativeMs = started.elapsed_ms();
    return result;
}

}  // namespace tillerwise::core::maneuver

// The compiled codecs of the records of sailgp_invert_timing.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(maneuver::SailGpInvertTimingResult, write_text);
}  // namespace tillerwise::core::json
