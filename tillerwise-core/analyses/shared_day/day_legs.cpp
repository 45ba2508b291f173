/*
 * Splits each boat's track into upwind and downwind legs, links legs of different boats that agree
 * in time, place and direction, and groups them into numbered episodes. A pass prunes the
 * detection cache, detects or reuses the legs of each log, builds the episodes and finally the
 * chooser; each step reads what the one before it wrote. Row ranges are half-open throughout,
 * while end times belong to the last row inside the range. Cached detections are matched by a
 * fingerprint built from buffer addresses and settings, and the same fingerprint lets a caller
 * learn that a new pass would repeat the last one.
 */
#include "analyses/shared_day/day_legs.hpp"

#include "analyses/shared_day/chooser.hpp"
#include "base/bit_cast.hpp"
#include "base/total_order.hpp"
#include "codec/hex.hpp"
#include "model/core_session.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <optional>
#include <set>

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace model;

namespace {

// Inclusive, and used both for recording intervals and for breaking a leg: samples 10000 ms apart
// still belong together, 10001 ms apart they do not.
constexpr double kContinuityGapMs = 10000.0;
constexpr double kStationaryStepM = 0.25;
constexpr double kReversalMs = 12000.0;
constexpr double kMatchWindowMs = 120000.0;
constexpr double kMatchRadiusM = 500.0;
constexpr double kMinOverlapMs = 12000.0;
constexpr double kMinOverlapShare = 0.35;
constexpr double kMinCosine = 0.7;
constexpr double kLongerLegFactor = 1.5;
constexpr double kAlignedRatio = 0.66;
constexpr double kAdjacentGapMs = 10000.0;


// The rows of one log as the detection reads them.
struct DayColumns {
    std::vector<double> ts, lat, lon, x, y;
    double lat0 = 0, lon0 = 0, m_lat = 0, m_lon = 0, sin_w = 0, cos_w = 0;

    // Tests the timestamp as well as the position, because a row without a time can neither
    // continue nor end a leg.
    bool valid(std::size_t r) const {
        return std::isfinite(ts[r]) && std::isfinite(lat[r]) && std::isfinite(lon[r]) && std::fabs(lat[r]) <= 90.0 &&
               std::fabs(lon[r]) <= 180.0;
    }
    double east(std::size_t r) const { return m_lon * (lon[r] - lon0); }
    double north(std::size_t r) const { return m_lat * (lat[r] - lat0); }
    // Projects the position on the wind axis, with the angle measured clockwise from north. For a
    // wind_deg of 0 progress is metres north of the origin, for 90 it is metres east; growing
    // progress means upwind.
    double progress(std::size_t r) const { return sin_w * east(r) + cos_w * north(r); }
};

// A missing column becomes a full column of NaN, so row indexes stay in bounds and the validity
// tests reject the rows.
std::vector<double> column_values(const ResidentMetricColumn* column, uint64_t rows) {
    return column == nullptr ? std::vector<double>(rows, std::nan("")) : column->dense_f64_values(rows);
}

// State of the leg being built. While d is 0 the direction is unknown and min_p, max_p and p0 are
// in use; once d is 1 or -1, extreme and the pending fields watch for a turn instead.
struct OpenSegment {
    uint64_t first_row = 0;
    uint64_t start = 0;
    int d = 0;
    bool partial_start = true;
    bool moved = false;
    uint64_t stationary_end = 0;
    double min_p = 0, max_p = 0, p0 = 0, extreme = 0;
    uint64_t extreme_row = 0;
    bool pending = false;
    double pending_start = 0;
};

// Turns rows [s, e) into a physical leg, or into an unclassified range if they made too little
// headway.
void finish_physical_leg(const DayColumns& c, std::string_view log_id, uint64_t s, uint64_t e, int d,
                         bool partial_start, bool partial_end, std::string_view reason, double min_leg_dist_m,
                         DayLegDetection& out) {
    // The empty range is ruled out first, so that e - 1 cannot wrap when e is 0.
    if (s >= e || !c.valid(s) || !c.valid(e - 1)) return;
    const uint64_t last = e - 1;
    const double net = c.sin_w * (c.east(last) - c.east(s)) + c.cos_w * (c.north(last) - c.north(s));
    // Net progress is measured between first and last row, so a segment whose direction was
    // confirmed can still fall short after drifting back. The negated comparison also turns away a
    // NaN.
    if (d == 0 || !(std::fabs(net) >= min_leg_dist_m)) {
        out.unclassified.push_back({s, e, "insufficient_progress"});
        return;
    }
    PhysicalLeg leg;
    leg.log_id = std::string(log_id);
    leg.kind = d > 0 ? "Upwind" : "Downwind";
    leg.boundary_reason = std::string(reason);
    leg.start_index = s;
    leg.end_index = e;
    leg.start_ts_ms = c.ts[s];
    leg.end_ts_ms = c.ts[last];
    // The log's own x and y are preferred; a non-finite value is replaced, each coordinate by
    // itself, with the one projected from latitude and longitude.
    auto or_else = [](double v, double fallback) { return std::isfinite(v) ? v : fallback; };
    leg.start_x = or_else(c.x[s], c.east(s));
    leg.start_y = or_else(c.y[s], c.north(s));
    leg.end_x = or_else(c.x[last], c.east(last));
    leg.end_y = or_else(c.y[last], c.north(last));
    leg.partial_start = partial_start;
    leg.partial_end = partial_end;
    // Must come after the fields it is made from have been set.
    leg.id = physical_leg_id(leg.log_id, leg.start_ts_ms, leg.kind, leg.end_ts_ms);
    out.physical_legs.push_back(std::move(leg));
}

// ---- pooled legs, links and episodes --------------------------------------------------------

double duration(const PhysicalLeg& l) { return l.end_ts_ms - l.start_ts_ms; }
double dx(const PhysicalLeg& l) { return l.end_x - l.start_x; }
double dy(const PhysicalLeg& l) { return l.end_y - l.start_y; }
double planar_length(double x, double y) { return std::sqrt(x * x + y * y); }
double displacement(const PhysicalLeg& l) { return planar_length(dx(l), dy(l)); }
double start_distance(const PhysicalLeg& a, const PhysicalLeg& b) {
    return planar_length(a.start_x - b.start_x, a.start_y - b.start_y);
}
double end_distance(const PhysicalLeg& a, const PhysicalLeg& b) {
    return planar_length(a.end_x - b.end_x, a.end_y - b.end_y);
}
// Divides by both displacements, so callers deal with legs that end where they started before
// asking for the cosine.
double cosine(const PhysicalLeg& a, const PhysicalLeg& b) {
    return (dx(a) * dx(b) + dy(a) * dy(b)) / (displacement(a) * displacement(b));
}

// A leg in the common pool of all logs. The leg pointer refers into the detections, which must not
// change while the pool is in use. previous, next and links are positions in the sorted pool and
// would be wrong after another sort.
struct PooledLeg {
    const PhysicalLeg* leg = nullptr;
    std::optional<std::size_t> previous, next;
    std::vector<std::size_t> links;
    std::size_t aligned_partners = 0;
    std::size_t log_ordinal = 0;  // the log's position among the detections
    const ResidentMetricColumn* ts = nullptr;
};

bool neighbours_agree(const PhysicalLeg& a, const PhysicalLeg& b) {
    if (a.kind != b.kind || !(start_distance(a, b) <= kMatchRadiusM) || !(end_distance(a, b) <= kMatchRadiusM)) {
        return false;
    }
    // Direction is compared only if both legs moved. A leg with no displacement has no direction
    // and is judged by kind and end points alone.
    if (displacement(a) != 0 && displacement(b) != 0 && !(cosine(a, b) > kMinCosine)) return false;
    return true;
}

// Decides whether two neighbouring legs count as evidence: each must follow or precede its own leg
// within ten seconds, neither may be cut off, and both their starts and their ends must lie within
// two minutes of each other.
bool examined_pair(const PhysicalLeg& a, const PhysicalLeg& b, double gap_a, double gap_b) {
    if (!(std::fabs(gap_a) <= kAdjacentGapMs) || !(std::fabs(gap_b) <= kAdjacentGapMs)) return false;
    if (a.partial_start || a.partial_end || b.partial_start || b.partial_end) return false;
    return std::fabs(a.start_ts_ms - b.start_ts_ms) <= kMatchWindowMs &&
           std::fabs(a.end_ts_ms - b.end_ts_ms) <= kMatchWindowMs;
}

// The legs before and after a pair can only veto a match. If a neighbour is missing, or the two
// are not comparable, nothing is held against the pair and the result is true.
bool neighbour_legs_agree(std::size_t i, std::size_t j, const std::vector<PooledLeg>& pooled) {
    const PooledLeg& a = pooled[i];
    const PooledLeg& b = pooled[j];
    if (a.previous && b.previous) {
        const PhysicalLeg& pa = *pooled[*a.previous].leg;
        const PhysicalLeg& pb = *pooled[*b.previous].leg;
        if (examined_pair(pa, pb, a.leg->start_ts_ms - pa.end_ts_ms, b.leg->start_ts_ms - pb.end_ts_ms) &&
            !neighbours_agree(pa, pb)) {
            return false;
        }
    }
    if (a.next && b.next) {
        const PhysicalLeg& na = *pooled[*a.next].leg;
        const PhysicalLeg& nb = *pooled[*b.next].leg;
        if (examined_pair(na, nb, na.start_ts_ms - a.leg->end_ts_ms, nb.start_ts_ms - b.leg->end_ts_ms) &&
            !neighbours_agree(na, nb)) {
            return false;
        }
    }
    return true;
}

std::size_t count_aligned_partner_logs(const PooledLeg& p, const std::vector<PooledLeg>& pooled) {
    std::vector<std::size_t> logs;
    const PhysicalLeg& a = *p.leg;
    for (std::size_t j : p.links) {
        const PhysicalLeg& b = *pooled[j].leg;
        const double da = duration(a), db = duration(b);
        const double ratio = std::min(da, db) / std::max(da, db);
        // Legs of 300 s and 200 s have a ratio of about 0.667 and pass; 300 s and 190 s give about
        // 0.633 and do not.
        if (ratio >= kAlignedRatio && std::fabs(a.start_ts_ms - b.start_ts_ms) <= kMatchWindowMs &&
            std::fabs(a.end_ts_ms - b.end_ts_ms) <= kMatchWindowMs) {
            logs.push_back(pooled[j].log_ordinal);
        }
    }
    std::sort(logs.begin(), logs.end());
    // Counts logs, not links, so a boat with two matching legs counts once. std::unique needs the
    // sort above it.
    return static_cast<std::size_t>(std::unique(logs.begin(), logs.end()) - logs.begin());
}

struct RowSpan {
    uint64_t start = 0;
    uint64_t end = 0;
};

// The row ranges that shared episodes took, per pooled leg.
using ClaimedRanges = std::vector<std::vector<RowSpan>>;

double ts_at(const ResidentMetricColumn* ts, uint64_t row) {
    const auto v = ts != nullptr ? ts->has_finite_value_at(row) : std::nullopt;
    return v ? *v : std::nan("");
}

EpisodeMembership build_episode_membership(const PhysicalLeg& leg, uint64_t s, uint64_t e, const ResidentMetricColumn* ts) {
    EpisodeMembership m;
    m.log_id = leg.log_id;
    m.physical_leg_id = leg.id;
    m.start_index = s;
    m.end_index = e;
    m.start_ts_ms = ts_at(ts, s);
    // The end index is exclusive, so the end time is read one row earlier, with 0 guarded against
    // wrapping.
    m.end_ts_ms = ts_at(ts, e == 0 ? 0 : e - 1);
    m.partial = !(s == leg.start_index && e == leg.end_index && !leg.partial_start && !leg.partial_end);
    return m;
}

// The first row of [lo, hi) whose time is at least `t`, rows without a finite time counting as
// later than every time.
uint64_t first_row_at_least(const ResidentMetricColumn* ts, uint64_t lo, uint64_t hi, double t) {
    // The binary search relies on times rising from row to row. Legs from detection satisfy this,
    // because a repeated or backward timestamp closes the segment.
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        const double v = ts_at(ts, mid);
        if (std::isfinite(v) && v < t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

bool overlaps_claimed(const std::vector<RowSpan>& claimed, uint64_t s, uint64_t e) {
    for (const RowSpan& r : claimed) {
        // Ranges that merely touch do not overlap: [0,10) and [10,20) can both be claimed.
        if (r.start < e && s < r.end) return true;
    }
    return false;
}

bool claimed_whole(const std::vector<RowSpan>& claimed, const PhysicalLeg& leg) {
    for (const RowSpan& r : claimed) {
        // One claimed range has to cover the leg by itself; two adjoining ranges that cover it
        // together are not recognised here.
        if (r.start <= leg.start_index && leg.end_index <= r.end) return true;
    }
    return false;
}

}  // namespace

// Feeds one timestamp into the list. A repeated time changes nothing, a step of up to ten seconds
// extends the last interval, and a longer gap or a backward step opens a new one of zero length.
// The list may therefore be out of order.
void extend_recording_intervals(std::vector<TimeInterval>& intervals, double ts) {
    if (!std::isfinite(ts)) return;
    if (!intervals.empty()) {
        TimeInterval& last = intervals.back();
        if (last.end_ts_ms < ts && ts <= last.end_ts_ms + kContinuityGapMs) {
            last.end_ts_ms = ts;
            return;
        }
        if (ts == last.end_ts_ms) return;
    }
    intervals.push_back({ts, ts});
}

// The same inputs give the same id on every run. The length before the log id keeps the fields
// apart if the id contains a colon, and the times enter by their bits, so tiny differences
// survive.
std::string physical_leg_id(std::string_view log_id, double start_ts_ms, std::string_view kind, double end_ts_ms) {
    std::string id = "day:";
    id += std::to_string(log_id.size());
    id += ':';
    id += log_id;
    id += ':';
    id += codec::double_bits_hex(start_ts_ms);
    id += ':';
    id += kind;
    id += ':';
    id += codec::double_bits_hex(end_ts_ms);
    return id;
}

// Reads the rows once, in order, keeping a single open segment. Breaks in time or position close
// it as partial, and a confirmed turn closes it and opens the opposite leg at once.
DayLegDetection detect_physical_legs(const ResidentLeanLog& log, double wind_deg, double min_leg_dist_m) {
    DayLegDetection out;
    const uint64_t n = log.length;
    const ResidentMetricColumn* ts_col = log.metric_by_key("ts");
    const ResidentMetricColumn* lat_col = log.metric_by_key("lat");
    const ResidentMetricColumn* lon_col = log.metric_by_key("lon");
    const ResidentMetricColumn* x_col = log.metric_by_key("x");
    const ResidentMetricColumn* y_col = log.metric_by_key("y");
    DayColumns c;
    c.ts = column_values(ts_col, n);
    c.lat = column_values(lat_col, n);
    c.lon = column_values(lon_col, n);

    // The origin is the first row with a usable position, even if that row has no valid time,
    // since only its coordinates are needed.
    std::optional<uint64_t> origin;
    for (uint64_t r = 0; r < n && lat_col != nullptr && lon_col != nullptr; ++r) {
        if (std::isfinite(c.lat[r]) && std::isfinite(c.lon[r]) && std::fabs(c.lat[r]) <= 90.0 &&
            std::fabs(c.lon[r]) <= 180.0) {
            origin = r;
            break;
        }
    }
    bool scales_ok = false;
    if (origin) {
        c.lat0 = c.lat[*origin];
        c.lon0 = c.lon[*origin];
        // Metres per degree as a polynomial in the origin's latitude, kept fixed for the whole
        // log. At latitude 0 they are about 111302 east and 110579 north.
        const double L = c.lat0, L2 = L * L, L3 = L2 * L, L4 = L3 * L;
        c.m_lon = 0.0003121092 * L4 + 0.0101182384 * L3 - 17.2385140059 * L2 + 5.5485277537 * L + 111301.967182595;
        c.m_lat = -4.87305676e-7 * L4 - 0.0033668574 * L3 + 0.4601181791 * L2 - 1.4558127346 * L + 110579.25662316;
        // Both scales must be positive; a zero would flatten an axis and a negative one would
        // mirror it, turning the directions of legs around.
        scales_ok = std::isfinite(c.m_lon) && std::isfinite(c.m_lat) && c.m_lon > 1e-12 && c.m_lat > 1e-12;
    }
    const bool columns_ok = ts_col != nullptr && lat_col != nullptr && lon_col != nullptr && x_col != nullptr &&
                            y_col != nullptr;
    if (!columns_ok || n == 0 || !origin || !scales_ok) {
        // Recording time is still collected, so a log without usable positions keeps its recorded
        // span although it has no legs.
        for (uint64_t r = 0; r < n; ++r) extend_recording_intervals(out.recording, c.ts[r]);
        out.samples_inspected = n;
        out.unclassified.push_back({0, n, "no_valid_positions"});
        return out;
    }
    c.x = column_values(x_col, n);
    c.y = column_values(y_col, n);
    const double w = wind_deg * std::numbers::pi / 180.0;
    c.sin_w = std::sin(w);
    c.cos_w = std::cos(w);
    const double D = min_leg_dist_m;

    OpenSegment seg;
    bool open = false;
    bool last_valid = false;
    double prev_ts = 0, prev_p = 0;
    // The end row is exclusive. Only the open flag is cleared, because the next valid row resets
    // the whole segment when it opens one.
    auto close = [&](uint64_t end, bool partial_end, std::string_view reason) {
        finish_physical_leg(c, log.log_id, seg.start, end, seg.d, seg.partial_start, partial_end, reason, D, out);
        open = false;
    };
    for (uint64_t r = 0; r < n; ++r) {
        ++out.samples_inspected;
        const double t = c.ts[r];
        extend_recording_intervals(out.recording, t);
        if (!c.valid(r)) {
            if (open) close(r, true, "continuity_break");
            // Each bad row becomes its own one-row range, even when several follow each other;
            // joining them is left to code that merges intervals.
            out.unclassified.push_back({r, r + 1, "invalid_position_or_timestamp"});
            last_valid = false;
            continue;
        }
        last_valid = true;
        const double p = c.progress(r);
        // Closing does not consume the row: the block below opens a new segment at the same row r.
        // A timestamp that repeats or goes back also counts as a break.
        if (open && !(prev_ts < t && t <= prev_ts + kContinuityGapMs)) close(r, true, "continuity_break");
        double step = 0;
        if (!open) {
            open = true;
            seg = OpenSegment{};
            seg.first_row = seg.start = r;
            seg.min_p = seg.max_p = seg.p0 = seg.extreme = p;
            seg.extreme_row = r;
        } else {
            step = p - prev_p;
        }
        if (seg.d == 0) {
            // Remembers the row before the first step of more than 0.25 m, so that time spent
            // lying still can be taken off the front once a direction is known.
            if (std::fabs(step) > kStationaryStepM && !seg.moved) {
                seg.moved = true;
                seg.stationary_end = r == 0 ? 0 : r - 1;
            }
            seg.min_p = std::min(seg.min_p, p);
            seg.max_p = std::max(seg.max_p, p);
            // Direction is settled by the distance from the lowest or highest progress so far, not
            // from the first row. With D at 50 and a lowest progress of -10, reaching 40 makes the
            // segment upwind.
            if (p - seg.min_p >= D) {
                seg.d = 1;
            } else if (seg.max_p - p >= D) {
                seg.d = -1;
            }
            if (seg.d != 0) {
                // The still rows go to unclassified and the leg starts at stationary_end, which is
                // outside that range, so no row falls into both.
                if (seg.moved && seg.stationary_end > seg.start) {
                    out.unclassified.push_back({seg.start, seg.stationary_end, "stationary_prefix"});
                    seg.start = seg.stationary_end;
                }
                if ((p - seg.p0) * seg.d < 0) seg.start = seg.first_row;
                seg.extreme = p;
                seg.extreme_row = r;
            }
        } else {
            const double d = seg.d;
            // New ground in the leg's direction, or a clear step forward, cancels a suspected
            // turn. Otherwise the clock starts at the first doubtful row and is not restarted by
            // the rows after it.
            if ((p - seg.extreme) * d >= 0) {
                seg.extreme = p;
                seg.extreme_row = r;
                seg.pending = false;
            } else if (step * d > kStationaryStepM) {
                seg.pending = false;
            } else if (!seg.pending) {
                seg.pending = true;
                seg.pending_start = t;
            }
            // Both time and distance are required, so neither a short dip nor a slow drift splits
            // a leg. With D at 50, an upwind extreme of 400 and the clock started at 100000, the
            // turn is confirmed at 112000 if progress has fallen to 350 or less.
            if (seg.pending && t - seg.pending_start >= kReversalMs && (seg.extreme - p) * d >= D) {
                // The cut is made at the extreme, not at the row that confirmed the turn. If the
                // extreme was at row 120, the old leg ends before row 121 and the new one begins
                // there.
                const uint64_t next_start = seg.extreme_row + 1;
                finish_physical_leg(c, log.log_id, seg.start, next_start, seg.d, seg.partial_start, false,
                                    "confirmed_reversal", D, out);
                const int next_d = -seg.d;
                // The new leg already knows its direction, so the search with min_p and max_p is
                // skipped and their zero values are not read. Its start is a real turn, hence not
                // partial.
                seg = OpenSegment{};
                seg.first_row = seg.start = next_start;
                seg.d = next_d;
                seg.partial_start = false;
                seg.extreme = p;
                seg.extreme_row = r;
            }
        }
        // Rows with an invalid position skip these lines, but they have also closed the segment,
        // so no step is measured across them.
        prev_ts = t;
        prev_p = p;
    }
    // The end of the data cut this leg, not a turn, so its end is marked partial.
    if (open && last_valid) close(n, true, "recording_end");
    return out;
}

// The arguments are not interchangeable: the last test asks whether a is a shorter leg sailed
// alongside a much longer b. Callers that want either case have to try both orders.
bool legs_match(const PhysicalLeg& a, const PhysicalLeg& b) {
    if (a.log_id == b.log_id || a.kind != b.kind) return false;
    const double overlap = std::min(a.end_ts_ms, b.end_ts_ms) - std::max(a.start_ts_ms, b.start_ts_ms);
    // The share is taken of the shorter leg. For legs of 600 s and 100 s the overlap has to reach
    // 35 s; for very short legs the 12 s floor decides.
    if (!(overlap >= kMinOverlapMs) || !(overlap >= kMinOverlapShare * std::min(duration(a), duration(b)))) {
        return false;
    }
    // The displacement tests come first because cosine divides by both.
    if (!(displacement(a) > 0) || !(displacement(b) > 0) || !(cosine(a, b) > kMinCosine)) return false;
    const bool aligned = std::fabs(a.start_ts_ms - b.start_ts_ms) <= kMatchWindowMs &&
                         std::fabs(a.end_ts_ms - b.end_ts_ms) <= kMatchWindowMs &&
                         start_distance(a, b) <= kMatchRadiusM && end_distance(a, b) <= kMatchRadiusM;
    if (aligned) return true;
    const double mid = std::hypot((a.start_x + a.end_x) / 2 - (b.start_x + b.end_x) / 2,
                                  (a.start_y + a.end_y) / 2 - (b.start_y + b.end_y) / 2);
    // If b is 2000 m long, the midpoints may lie 1500 m apart. b must also cover a's time to
    // within two minutes at each end and last more than 1.5 times as long.
    return mid <= displacement(b) / 2 + kMatchRadiusM && b.start_ts_ms <= a.start_ts_ms + kMatchWindowMs &&
           b.end_ts_ms >= a.end_ts_ms - kMatchWindowMs && duration(b) > kLongerLegFactor * duration(a);
}

bool takes_part_in_shared_day(const ResidentLeanLog& log) {
    if (log.metadata.is_sail_gp_csv) return false;
    const std::string type = text::trimmed_lower_ascii(log.metadata.race_type);
    // A race type that is blank after trimming counts as none, and letter case is ignored.
    return type.empty() || type == "none";
}

// Identifies the inputs without reading any samples: buffer addresses stand for the contents, and
// the two settings enter by their bits. A column whose buffers are replaced therefore gives a new
// fingerprint even if the values are equal.
std::string day_leg_detection_fingerprint(const ResidentLeanLog& log, double wind_deg, double min_leg_dist_m,
                                          std::vector<portable_state::SharedTypedBuffer>* retained) {
    std::string out = log.handle_text;
    out += ':';
    out += std::to_string(log.length);
    out += ':';
    out += std::to_string(bit_cast<uint64_t>(wind_deg));
    out += ':';
    out += std::to_string(bit_cast<uint64_t>(min_leg_dist_m));
    auto token = [](const void* address) {
        return address == nullptr ? std::string("absent") : std::to_string(reinterpret_cast<uintptr_t>(address));
    };
    for (const char* key : {"ts", "lat", "lon", "x", "y"}) {
        const ResidentMetricColumn* column = log.metric_by_key(key);
        out += '|';
        if (column == nullptr) {
            out += "missing";
        } else if (column->values) {
            out += token(column->values.get());
            out += ':';
            out += token(column->indexes.get());
            out += ':';
            out += token(column->timestamps.get());
            // Holding on to the buffers keeps their addresses from being reused for other data
            // while the fingerprint is stored. A caller that only compares can leave this out.
            if (retained != nullptr) {
                for (const auto* b : {&column->values, &column->indexes, &column->timestamps}) {
                    if (*b) retained->push_back(*b);
                }
            }
        } else {
            // No buffer of its own yet: the stored source it will be decoded from.
            out += "deferred@";
            out += token(column->deferred.get());
        }
    }
    return out;
}

void prune_shared_day_detection_cache(DayLegDetectionCache& cache, const std::vector<std::string>& log_ids) {
    const std::set<std::string_view> keep(log_ids.begin(), log_ids.end());
    for (auto it = cache.begin(); it != cache.end();) {
        // erase returns the following iterator, so the loop must not advance again after removing
        // an entry.
        it = keep.count(it->first) == 0 ? cache.erase(it) : std::next(it);
    }
}

void build_shared_day_episodes(const CoreSession& session, SharedDayLegs& legs) {
    // Pooled legs by start time, then id; each with the legs of its log before and after it.
    std::vector<PooledLeg> pooled;
    // Only logs with legs get a number. It stands for the log in later comparisons, which avoids
    // comparing id strings in the pair loop.
    std::size_t ordinal = 0;
    for (const auto& [log_id, detection] : legs.detections) {
        if (detection.physical_legs.empty()) continue;
        const auto handle = session.handle_for_log_id(log_id);
        const ResidentLeanLog* log = handle ? session.log(*handle) : nullptr;
        const ResidentMetricColumn* ts = log != nullptr ? log->metric_by_key("ts") : nullptr;
        for (const PhysicalLeg& leg : detection.physical_legs) pooled.push_back({&leg, {}, {}, {}, 0, ordinal, ts});
        ++ordinal;
    }
    std::sort(pooled.begin(), pooled.end(), [](const PooledLeg& a, const PooledLeg& b) {
        const int c = total_order_compare(a.leg->start_ts_ms, b.leg->start_ts_ms);
        return c != 0 ? c < 0 : a.leg->id < b.leg->id;
    });
    {
        std::map<std::string_view, std::size_t> last_of_log;
        for (std::size_t i = 0; i < pooled.size(); ++i) {
            // The pool is sorted by start, so the last position stored for a log is the leg just
            // before this one. Setting both directions here links each log's legs into a chain.
            auto [it, fresh] = last_of_log.try_emplace(pooled[i].leg->log_id, i);
            if (!fresh) {
                pooled[i].previous = it->second;
                pooled[it->second].next = i;
                it->second = i;
            }
        }
    }

    // Links among legs whose time spans meet.
    std::vector<std::size_t> active;
    for (std::size_t i = 0; i < pooled.size(); ++i) {
        const double start = pooled[i].leg->start_ts_ms;
        // Removes legs that ended before this one starts; later legs start no earlier, so none of
        // them could overlap the removed ones.
        std::erase_if(active, [&](std::size_t j) { return pooled[j].leg->end_ts_ms < start; });
        for (std::size_t j : active) {
            if (pooled[j].log_ordinal == pooled[i].log_ordinal) continue;  // legs of one log never match
            const PhysicalLeg& a = *pooled[i].leg;
            const PhysicalLeg& b = *pooled[j].leg;
            // Tries both orders because either leg may be the longer one. The link is then stored
            // on both sides, so each leg can serve as a seed.
            if ((legs_match(a, b) || legs_match(b, a)) && neighbour_legs_agree(i, j, pooled)) {
                pooled[i].links.push_back(j);
                pooled[j].links.push_back(i);
            }
        }
        active.push_back(i);
    }
    // Has to wait until all pairs were visited, since later legs still add links to earlier ones.
    for (PooledLeg& p : pooled) p.aligned_partners = count_aligned_partner_logs(p, pooled);

    std::vector<std::size_t> order(pooled.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const PooledLeg& a = pooled[x];
        const PooledLeg& b = pooled[y];
        // Seeds with the most aligned boats go first, then those with the most links. Among equals
        // the shorter leg wins, so longer legs are trimmed to it and their remaining rows stay
        // free for other episodes. The id makes the order total.
        if (a.aligned_partners != b.aligned_partners) return a.aligned_partners > b.aligned_partners;
        if (a.links.size() != b.links.size()) return a.links.size() > b.links.size();
        const int c = total_order_compare(duration(*a.leg), duration(*b.leg));
        if (c != 0) return c < 0;
        return a.leg->id < b.leg->id;
    });

    // Shared episodes, seeds in priority order.
    ClaimedRanges claimed(pooled.size());
    std::vector<DayEpisode> episodes;
    for (std::size_t seed_index : order) {
        const PooledLeg& seed = pooled[seed_index];
        if (seed.links.empty() || claimed_whole(claimed[seed_index], *seed.leg)) continue;
        const double seed_duration = duration(*seed.leg);
        std::vector<std::size_t> candidates{seed_index};
        candidates.insert(candidates.end(), seed.links.begin(), seed.links.end());
        std::vector<std::pair<std::size_t, EpisodeMembership>> members;
        std::vector<std::size_t> participants;
        for (std::size_t c : candidates) {
            const PhysicalLeg* leg = pooled[c].leg;
            const ResidentMetricColumn* ts = pooled[c].ts;
            uint64_t s = leg->start_index, e = leg->end_index;
            // A leg more than 1.5 times as long as the seed contributes only its rows within the
            // seed's time: with a seed of 200 s, legs over 300 s are trimmed. Shorter ones join
            // whole.
            if (duration(*leg) > kLongerLegFactor * seed_duration) {
                s = first_row_at_least(ts, leg->start_index, leg->end_index, seed.leg->start_ts_ms);
                // The search returns the first row at or after the given time, which becomes an
                // exclusive end. The extra 0.001 ms keeps a row that falls exactly on the seed's
                // end inside.
                e = first_row_at_least(ts, leg->start_index, leg->end_index, seed.leg->end_ts_ms + 0.001);
                if (s >= e) continue;
            }
            if (overlaps_claimed(claimed[c], s, e)) continue;
            members.emplace_back(c, build_episode_membership(*leg, s, e, ts));
            participants.push_back(pooled[c].log_ordinal);
        }
        std::sort(participants.begin(), participants.end());
        participants.erase(std::unique(participants.begin(), participants.end()), participants.end());
        // Two memberships of one log are not enough. Claims are made only below this line, so an
        // abandoned seed takes no rows from later ones.
        if (participants.size() < 2) continue;
        DayEpisode episode;
        episode.id = seed.leg->id;
        episode.kind = seed.leg->kind;
        episode.start_ts_ms = seed.leg->start_ts_ms;
        episode.end_ts_ms = seed.leg->end_ts_ms;
        episode.participant_count = participants.size();
        bool first = true;
        for (auto& [c, m] : members) {
            // Records the rows before the membership is moved away, so that later seeds and the
            // single-boat pass leave them alone.
            claimed[c].push_back({m.start_index, m.end_index});
            // The first member sets both bounds whatever they held before; the following ones can
            // only widen them.
            if (first || total_order_compare(m.start_ts_ms, episode.coverage_start_ts_ms) < 0) {
                episode.coverage_start_ts_ms = m.start_ts_ms;
            }
            if (first || total_order_compare(m.end_ts_ms, episode.coverage_end_ts_ms) > 0) {
                episode.coverage_end_ts_ms = m.end_ts_ms;
            }
            first = false;
            episode.memberships.push_back(std::move(m));
        }
        episodes.push_back(std::move(episode));
    }

    // Single-boat episodes over every stretch no shared episode took.
    for (std::size_t i = 0; i < pooled.size(); ++i) {
        const PhysicalLeg& leg = *pooled[i].leg;
        const ResidentMetricColumn* ts = pooled[i].ts;
        std::vector<RowSpan> taken = claimed[i];
        std::sort(taken.begin(), taken.end(), [](const RowSpan& a, const RowSpan& b) { return a.start < b.start; });
        // Walks the gaps between claimed ranges. For a leg over rows [100,500) with [200,300)
        // claimed, it yields single episodes over [100,200) and [300,500); an unclaimed leg yields
        // one over its full length.
        uint64_t cursor = leg.start_index;
        auto single = [&](uint64_t s, uint64_t e) {
            EpisodeMembership m = build_episode_membership(leg, s, e, ts);
            DayEpisode episode;
            // Uses the format of physical leg ids with the times of the stretch, so a leg nobody
            // else shared gets an episode id equal to its own.
            episode.id = physical_leg_id(leg.log_id, m.start_ts_ms, leg.kind, m.end_ts_ms);
            episode.kind = leg.kind;
            episode.start_ts_ms = episode.coverage_start_ts_ms = m.start_ts_ms;
            episode.end_ts_ms = episode.coverage_end_ts_ms = m.end_ts_ms;
            episode.participant_count = 1;
            episode.memberships.push_back(std::move(m));
            episodes.push_back(std::move(episode));
        };
        for (const RowSpan& r : taken) {
            if (r.start > cursor) single(cursor, std::min(r.start, leg.end_index));
            cursor = std::max(cursor, r.end);
        }
        if (cursor < leg.end_index) single(cursor, leg.end_index);
    }

    std::sort(episodes.begin(), episodes.end(), [](const DayEpisode& a, const DayEpisode& b) {
        const int c = total_order_compare(a.start_ts_ms, b.start_ts_ms);
        return c != 0 ? c < 0 : a.id < b.id;
    });
    for (std::size_t i = 0; i < episodes.size(); ++i) {
        // Numbers start at 1 and follow start time across shared and single-boat episodes alike,
        // so they change when an earlier episode appears or goes.
        episodes[i].leg_no = i + 1;
        std::stable_sort(episodes[i].memberships.begin(), episodes[i].memberships.end(),
                         [](const EpisodeMembership& a, const EpisodeMembership& b) { return a.log_id < b.log_id; });
    }
    legs.episodes = std::move(episodes);
}

Result<SharedDayPass, SessionDiagnostic> run_shared_day_pass(const CoreSession& session,
                                                            const std::vector<uint64_t>& handles, double wind_deg,
                                                            double min_leg_dist_m, DayLegDetectionCache cache) {
    // The cache is this function's own copy and is handed back in the pass. Pruning first drops
    // entries for logs not among the handles, which bounds its size.
    prune_shared_day_detection_cache(cache, session.log_ids_for_handles(handles));
    SharedDayPass pass;
    for (uint64_t handle : handles) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr || !takes_part_in_shared_day(*log)) continue;
        for (const char* key : {"ts", "x", "y", "lat", "lon"}) {
            if (log->metric_by_key(key) == nullptr) {
                // One participating log without a needed column fails the whole pass, and no
                // partial result is returned. Logs that are gone or take no part were skipped
                // before this test.
                return Err{SessionDiagnostic::error_owned("day_leg_detection_failed",
                                                          log->log_id + ": missing canonical " + key)};
            }
        }
        std::vector<portable_state::SharedTypedBuffer> retained;
        std::string fingerprint = day_leg_detection_fingerprint(*log, wind_deg, min_leg_dist_m, &retained);
        auto cached = cache.find(log->log_id);
        if (cached != cache.end() && cached->second.fingerprint == fingerprint) {
            pass.legs.detections.insert_or_assign(log->log_id, cached->second.detection);
            ++pass.legs.cache_hits;
            continue;
        }
        DayLegDetection detection = detect_physical_legs(*log, wind_deg, min_leg_dist_m);
        pass.legs.samples_inspected += detection.samples_inspected;
        // Copies the detection into the result first, because the next statement moves it into the
        // cache.
        pass.legs.detections.insert_or_assign(log->log_id, detection);
        cache.insert_or_assign(log->log_id,
                               DayLegCacheEntry{std::move(fingerprint), std::move(detection), std::move(retained)});
    }
    build_shared_day_episodes(session, pass.legs);
    // Needs the finished episodes, so it has to follow build_shared_day_episodes.
    pass.legs.chooser = build_day_chooser(session, pass.legs);
    pass.cache = std::move(cache);
    return pass;
}

// Returns the number of cache hits a new pass would score if it would give the same result as
// last, and nothing as soon as one check fails. It reads no samples and changes neither cache nor
// result.
std::optional<uint64_t> shared_day_pass_repeats(const CoreSession& session, const std::vector<uint64_t>& handles,
                                                double wind_deg, double min_leg_dist_m,
                                                const DayLegDetectionCache& cache, const SharedDayLegs& last) {
    if (!last.chooser) return std::nullopt;
    uint64_t hits = 0;
    for (uint64_t handle : handles) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr || !takes_part_in_shared_day(*log)) continue;
        for (const char* key : {"ts", "x", "y", "lat", "lon"}) {
            if (log->metric_by_key(key) == nullptr) return std::nullopt;
        }
        const auto cached = cache.find(log->log_id);
        if (cached == cache.end() ||
            cached->second.fingerprint != day_leg_detection_fingerprint(*log, wind_deg, min_leg_dist_m)) {
            return std::nullopt;
        }
        const auto held = last.detections.find(log->log_id);
        // A matching cache entry is not enough: last may come from other settings than the cache,
        // so its own detection is compared as well.
        if (held == last.detections.end() || !(held->second == cached->second.detection)) return std::nullopt;
        ++hits;
    }
    // Equal counts: the cache holds exactly these logs (nothing to prune) and so does `last`.
    if (hits != cache.size() || hits != last.detections.size() || last.chooser->boats.size() != hits) {
        return std::nullopt;
    }
    // Boat names are not part of the fingerprint, so a renamed team or changed boat number has to
    // be noticed here, or the old lane name would remain.
    for (const DayChooserBoat& boat : last.chooser->boats) {
        const auto handle = session.handle_for_log_id(boat.log_id);
        const ResidentLeanLog* log = handle ? session.log(*handle) : nullptr;
        if (log == nullptr || day_boat_name(*log) != boat.name) return std::nullopt;
    }
    return hits;
}

std::vector<uint64_t> logs_outside_shared_day(const CoreSession& session, const std::vector<uint64_t>& handles,
                                              const SharedDayLegs& legs) {
    std::vector<uint64_t> out;
    for (uint64_t handle : handles) {
        const ResidentLeanLog* log = session.log(handle);
        // Collects handles whose log is gone as well as those without a detection, in the order
        // given.
        if (log == nullptr || legs.detections.count(log->log_id) == 0) out.push_back(handle);
    }
    return out;
}

SharedDayLegState shared_day_state_from_pass(SharedDayPass pass) {
    SharedDayLegState state;
    state.enabled = true;
    for (const DayEpisode& episode : pass.legs.episodes) {
        SharedDayLegEpisode view{episode.id, {}};
        for (const EpisodeMembership& m : episode.memberships) {
            view.entries.push_back({m.log_id, m.start_index, m.end_index});
        }
        state.episodes.push_back(std::move(view));
    }
    for (const auto& [log_id, detection] : pass.legs.detections) {
        // Looking up the log creates its entry even when it has no legs, so a log that was
        // examined can be told from one that was not.
        auto& legs = state.legs_by_log[log_id];
        for (const PhysicalLeg& leg : detection.physical_legs) {
            legs.push_back({leg.kind, leg.start_index, leg.end_index});
        }
    }
    // The views above copy what they need out of the pass, which is why the moves come last.
    state.last_result = std::move(pass.legs);
    state.detection_cache = std::move(pass.cache);
    return state;
}

SharedDayLegState shared_day_state_disabled(const SharedDayLegState& current) {
    SharedDayLegState state;
    // Only the cache is carried over, so switching the feature on again can reuse the detections;
    // episodes and the last result are dropped.
    state.detection_cache = current.detection_cache;
    return state;
}

bool shared_day_detections_equal(const std::map<std::string, DayLegDetection, std::less<>>& a,
                                 const std::map<std::string, DayLegDetection, std::less<>>& b) {
    return a == b;
}

}  // namespace tillerwise::core::analyses
