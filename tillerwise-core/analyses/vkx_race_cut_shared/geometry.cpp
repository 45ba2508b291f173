/*
 * Finds where a boat's track crosses a line whose two ends are themselves recorded tracks. Logs
 * become MarkTrack values, the marks are interpolated at the boat's sample times, and the signed
 * distance to the line is compared between consecutive samples. The geometry is done in metres on
 * a flat frame centred on the line. boat_finish_crossings keeps the latest accepted crossing in
 * each direction, and choose_finish_direction then settles on one direction for all the records it
 * is given.
 */
#include "analyses/vkx_race_cut_shared/geometry.hpp"

#include "geo/distance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::analyses::vkx_race_cut {

using namespace model;

namespace {

constexpr double kMarkSampleWindowMs = 2000.0;
// Applies to the nearer of the two bracketing samples, so a gap of up to 10000 ms is bridged
// completely. In a 12000 ms gap, times more than 5000 ms from both ends get no position.
constexpr double kMarkPositionWindowMs = 5000.0;
// Crossings before start plus this delay are ignored, so passing the line at the start itself is
// not taken for a finish.
constexpr double kFinishSearchDelayMs = 30000.0;
// Allowed overshoot beyond each end of the line, in metres along it.
constexpr double kLineExtensionM = 20.0;

// Index of the first time not below t.
std::size_t first_time_not_below(std::span<const double> ts, double t) {
    // Needs the times to be partitioned around t, as ascending times are. Gives the size of the
    // span when every time is below t.
    return static_cast<std::size_t>(std::partition_point(ts.begin(), ts.end(), [t](double v) { return v < t; }) -
                                    ts.begin());
}

// Metres from the frame's origin, x along longitude and y along latitude.
struct LineFramePoint {
    double x = 0;
    double y = 0;
};

LineFramePoint to_line_frame(const LineFrame& f, const LinePosition& p) {
    return {f.kx * (p.lon - f.lon0), f.ky * (p.lat - f.lat0)};
}

// Total order of doubles (IEEE totalOrder): -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
bool geometry_total_less(double a, double b) {
    int64_t ia = 0;
    int64_t ib = 0;
    std::memcpy(&ia, &a, 8);
    std::memcpy(&ib, &b, 8);
    // For a negative value the shifts build a mask of 63 ones, which flips everything but the sign
    // bit, so a larger magnitude sorts lower (-2 before -1). For a positive value the mask is zero
    // and the bits stay as they are.
    ia ^= static_cast<int64_t>(static_cast<uint64_t>(ia >> 63) >> 1);
    ib ^= static_cast<int64_t>(static_cast<uint64_t>(ib >> 63) >> 1);
    return ia < ib;
}

// The valid-position test, inlined for the per-sample loops.
inline bool track_position_valid(double lat, double lon) {
    // Only the exact pair (0, 0) is refused; latitude 0 with longitude 5 is valid.
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0 &&
           !(lat == 0.0 && lon == 0.0);
}

// The interpolated mark position at t, with e the first sample whose time is not below t.
std::optional<LinePosition> mark_position_between(const MarkTrack& track, double t, std::size_t e) {
    const std::size_t n = track.n;
    // With n = 5, e = 3 brackets samples 2 and 3. Before the first sample or after the last both
    // indices meet at that end, so its position is held for as long as the window below allows.
    const std::size_t i0 = e == 0 ? 0 : (e < n ? e - 1 : n - 1);
    const std::size_t i1 = e == 0 ? 0 : (e < n ? e : n - 1);
    const double t0 = track.ts[i0];
    const double t1 = track.ts[i1];
    const double near = std::min(std::fabs(t0 - t), std::fabs(t1 - t));
    if (!std::isfinite(near) || near > kMarkPositionWindowMs) return std::nullopt;
    if (!track_position_valid(track.lat[i0], track.lon[i0]) || !track_position_valid(track.lat[i1], track.lon[i1])) {
        return std::nullopt;
    }
    double f = 0;
    // Equal times leave f at 0, which avoids a division by zero. For t0 = 1000, t1 = 2000 and t =
    // 1250, f is 0.25.
    if (t0 < t1) f = std::clamp((t - t0) / (t1 - t0), 0.0, 1.0);
    return LinePosition{track.lat[i0] + (track.lat[i1] - track.lat[i0]) * f,
                        track.lon[i0] + (track.lon[i1] - track.lon[i0]) * f};
}

// Mark positions at rising times: the search index moves forward instead of starting over, and
// the brackets of the last index are kept. On ascending times, a run of samples at one valid
// position with no gap above twice the position window is a steady span: every time inside it
// gives that position (the interpolation between equal ends adds zero), so it is answered at once.
class MarkCursor {
public:
    explicit MarkCursor(const MarkTrack& track) : track_(track) {}
    std::optional<LinePosition> at(double t) {
        // The initial bounds are reversed infinities, so this cannot match before a span has been
        // found, and a NaN time never matches.
        if (steady_lo_ < t && t <= steady_hi_) return steady_;
        if (!std::isfinite(t) || track_.n == 0) return std::nullopt;
        const double* ts = track_.ts.data();
        const std::size_t n = track_.n;
        // On ascending times the binary search lands where the forward walk would.
        if ((e_ > 0 && !(ts[e_ - 1] < t)) || (e_ == 0 && track_.ascending) ||
            (track_.ascending && e_ + kWalkLimit < n && ts[e_ + kWalkLimit] < t)) {
            // Taken when t lies at or before the sample behind the index, on a first call with
            // ascending times, or when the target is more than kWalkLimit samples ahead. Shorter
            // moves are left to the walk below.
            e_ = first_time_not_below(std::span<const double>(ts, n), t);
        }
        while (e_ < n && ts[e_] < t) ++e_;
        // Whether the bracket's positions are valid depends only on the index, so it is tested
        // once per bracket. Nearness depends on t and is tested on every call that gets this far.
        if (e_ != bracket_e_) {
            bracket_e_ = e_;
            i0_ = e_ == 0 ? 0 : (e_ < n ? e_ - 1 : n - 1);
            i1_ = e_ == 0 ? 0 : (e_ < n ? e_ : n - 1);
            usable_ = track_position_valid(track_.lat[i0_], track_.lon[i0_]) &&
                      track_position_valid(track_.lat[i1_], track_.lon[i1_]);
        }
        const double t0 = ts[i0_];
        const double t1 = ts[i1_];
        const double near = std::min(std::fabs(t0 - t), std::fabs(t1 - t));
        if (!std::isfinite(near) || near > kMarkPositionWindowMs || !usable_) return std::nullopt;
        double f = 0;
        if (t0 < t1) f = std::clamp((t - t0) / (t1 - t0), 0.0, 1.0);
        const LinePosition p{track_.lat[i0_] + (track_.lat[i1_] - track_.lat[i0_]) * f,
                             track_.lon[i0_] + (track_.lon[i1_] - track_.lon[i0_]) * f};
        // Runs only after a position was found. A call that returns nothing leaves the earlier
        // span in place, which still holds for its own times.
        find_steady_span(p);
        return p;
    }
    // The span of times (lo, hi] answered with one position; empty when there is none.
    double steady_lo() const { return steady_lo_; }
    double steady_hi() const { return steady_hi_; }

private:
    static constexpr std::size_t kWalkLimit = 64;

    // Starts by emptying the span, so each early return leaves none. The run indices are stored in
    // 32 bits, hence the limit on n, and a bracket held at one end of the track has no width to
    // offer.
    void find_steady_span(const LinePosition& p) {
        steady_lo_ = std::numeric_limits<double>::infinity();
        steady_hi_ = -std::numeric_limits<double>::infinity();
        if (!track_.ascending || track_.n > UINT32_MAX || !(track_.ts[i0_] < track_.ts[i1_])) return;
        // Computed on first need and kept in the track, so later cursors over the same track reuse
        // it. This writes to the track although the cursor holds it as const.
        if (!track_.steady_last) track_.steady_last = steady_runs(track_);
        const std::size_t b = (*track_.steady_last)[i0_];
        // The run starting at i0_ stops before i1_, so the mark moves or the data breaks inside
        // this bracket.
        if (b < i1_) return;
        steady_lo_ = track_.ts[i0_];
        steady_hi_ = track_.ts[b];
        steady_ = p;
    }

    // Backwards in one pass: a sample continues the run of the next one when both are valid at
    // the same position and no more than twice the position window apart.
    static std::shared_ptr<const std::vector<uint32_t>> steady_runs(const MarkTrack& track) {
        const std::size_t n = track.n;
        auto last = std::make_shared<std::vector<uint32_t>>(n);
        const double* ts = track.ts.data();
        const double* lat = track.lat.data();
        const double* lon = track.lon.data();
        // Each entry ends up as the index of the last sample in its run. If samples 1 to 3 of five
        // share a position and the others differ, the result is 0, 3, 3, 3, 4. The gap limit
        // guarantees that a time between two joined samples is within the position window of one
        // of them, so the shortcut answers just where interpolation would.
        for (std::size_t i = n; i-- > 0;) {
            const bool joins = i + 1 < n && track_position_valid(lat[i], lon[i]) && lat[i + 1] == lat[i] &&
                               lon[i + 1] == lon[i] && ts[i + 1] - ts[i] <= 2 * kMarkPositionWindowMs;
            (*last)[i] = joins ? (*last)[i + 1] : static_cast<uint32_t>(i);
        }
        return last;
    }

    // Held by reference, so the track must outlive the cursor.
    const MarkTrack& track_;
    std::size_t e_ = 0;
    std::size_t bracket_e_ = static_cast<std::size_t>(-1);
    std::size_t i0_ = 0;
    std::size_t i1_ = 0;
    bool usable_ = false;
    double steady_lo_ = std::numeric_limits<double>::infinity();
    double steady_hi_ = -std::numeric_limits<double>::infinity();
    LinePosition steady_;
};

}  // namespace

bool vkx_position_valid(double lat, double lon) { return geo::is_valid_position(lat, lon); }

double round_half_away(double value) { return std::round(value); }

// Takes the first and last finite entries in stored order, not the smallest and largest, so it is
// a true range only for ascending times. NaN, 5, 9, NaN gives (5, 9); no finite entry gives none.
std::optional<std::pair<double, double>> time_span_of(std::span<const double> ts) {
    const auto first = std::find_if(ts.begin(), ts.end(), [](double t) { return std::isfinite(t); });
    if (first == ts.end()) return std::nullopt;
    const auto last = std::find_if(ts.rbegin(), ts.rend(), [](double t) { return std::isfinite(t); });
    return std::make_pair(*first, *last);
}

std::optional<std::pair<double, double>> log_time_span(const ResidentLeanLog& log) {
    const auto ts = track_column(log, "ts");
    if (!ts) return std::nullopt;
    return time_span_of(ts->values());
}

// Non-finite values are dropped first. An even count averages the middle two before rounding: 1000
// and 1003 give 1001.5, hence 1002.
std::optional<double> median_rounded(std::span<const double> values) {
    std::vector<double> v;
    v.reserve(values.size());
    for (double x : values) {
        if (std::isfinite(x)) v.push_back(x);
    }
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end(), geometry_total_less);
    const std::size_t n = v.size();
    const double m = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
    return round_half_away(m);
}

// Builds the whole track for one lookup; use the overload below when several times are asked of
// one log.
std::optional<MarkSample> mark_sample_near(const ResidentLeanLog& log, double t) {
    const auto track = mark_track(log);
    if (!track) return std::nullopt;
    return mark_sample_near(*track, t);
}

// Considers just the two samples around t. If a neighbour has an invalid position, the sample
// beyond it is not tried in its place.
std::optional<MarkSample> mark_sample_near(const MarkTrack& track, double t) {
    const std::size_t n = track.n;
    if (n == 0) return std::nullopt;
    const std::size_t e = first_time_not_below(std::span<const double>(track.ts.data(), n), t);
    auto qualify = [&](std::size_t i) -> std::optional<MarkSample> {
        if (!track_position_valid(track.lat[i], track.lon[i])) return std::nullopt;
        const double rounded = round_half_away(track.ts[i]);
        if (!std::isfinite(rounded)) return std::nullopt;
        // The gap is rounded before it is compared, so 2000.4 ms still qualifies while 2000.5 ms
        // becomes 2001 and does not. The negated test also refuses a NaN gap.
        const double gap = round_half_away(std::fabs(track.ts[i] - t));
        if (!(gap <= kMarkSampleWindowMs)) return std::nullopt;
        return MarkSample{rounded, track.lat[i], track.lon[i], static_cast<int64_t>(gap)};
    };
    std::optional<MarkSample> before = e > 0 ? qualify(e - 1) : std::nullopt;
    std::optional<MarkSample> after = e < n ? qualify(e) : std::nullopt;
    if (before && after) {
        if (after->gap_ms < before->gap_ms) return after;
        if (before->gap_ms < after->gap_ms) return before;
        // On equal gaps the sample with the earlier rounded time wins, and the one before t if
        // those are equal too.
        return geometry_total_less(after->ts, before->ts) ? after : before;
    }
    return before ? before : after;
}

std::optional<std::pair<double, double>> track_time_span(const MarkTrack& track) {
    return time_span_of(track.ts.values());
}

std::optional<MarkTrack> mark_track(const ResidentLeanLog& log) {
    auto ts = track_column(log, "ts");
    if (!ts) return std::nullopt;
    return mark_track(log, std::move(*ts));
}

// Takes the time column by value, so a caller that already has it can hand it over instead of
// having it read again.
std::optional<MarkTrack> mark_track(const ResidentLeanLog& log, TrackColumn ts) {
    // Positions are read only after the finite, in-range test.
    auto lat = track_column(log, "lat", TrackColumnUse::finite_values);
    auto lon = track_column(log, "lon", TrackColumnUse::finite_values);
    if (!lat || !lon) return std::nullopt;
    MarkTrack track;
    // Indices stay below the shortest of the three columns, which keeps every later read in
    // bounds.
    track.n = std::min({ts.size(), lat->size(), lon->size()});
    track.ts = std::move(ts);
    track.lat = std::move(*lat);
    track.lon = std::move(*lon);
    const double* t = track.ts.data();
    // Non-decreasing and no NaN (a NaN fails every comparison); one pass without early exit.
    bool ascending = track.n == 0 || t[0] == t[0];
    // Equal neighbours are allowed: 1, 2, 2, 5 counts as ascending. MarkCursor relies on this flag
    // for its binary search shortcut and its steady spans.
    for (std::size_t i = 1; i < track.n; ++i) ascending &= t[i - 1] <= t[i];
    track.ascending = ascending;
    return track;
}

// Gives the same answer as MarkCursor on ascending times but keeps no state. It suits crossing
// times, which can lie before a sample the cursors have already reached.
std::optional<LinePosition> mark_position_at(const MarkTrack& track, double t) {
    if (!std::isfinite(t) || track.n == 0) return std::nullopt;
    return mark_position_between(track, t, first_time_not_below(std::span<const double>(track.ts.data(), track.n), t));
}

std::optional<LineFrame> local_line_frame(const LinePosition& pin, const LinePosition& rc) {
    const double lat0 = (pin.lat + rc.lat) / 2.0;
    const double lon0 = (pin.lon + rc.lon) / 2.0;
    if (!std::isfinite(lat0)) return std::nullopt;
    const double kx = geo::metres_per_degree_longitude(lat0);
    const double ky = geo::metres_per_degree_latitude(lat0);
    // Near a pole a degree of longitude shrinks towards zero metres and the frame would collapse,
    // so no frame is given.
    if (!std::isfinite(kx) || !std::isfinite(ky) || !(std::fabs(kx) > 1e-12) || !(std::fabs(ky) > 1e-12)) {
        return std::nullopt;
    }
    return LineFrame{lat0, lon0, kx, ky};
}

// Positive to the left of the direction from rc to pin. With rc at (0, 0), pin at (100, 0) and the
// point at (50, 10), the result is 100 * 10 / 100 = 10 m. NaN when the marks coincide.
double signed_line_distance(const LinePosition& pin, const LinePosition& rc, const LineFrame& frame,
                            const LinePosition& point) {
    const LineFramePoint p = to_line_frame(frame, pin);
    const LineFramePoint r = to_line_frame(frame, rc);
    const LineFramePoint x = to_line_frame(frame, point);
    const double dx = p.x - r.x;
    const double dy = p.y - r.y;
    const double l = std::hypot(dx, dy);
    if (!(l > 1e-6)) return NAN;
    return (dx * (x.y - r.y) - dy * (x.x - r.x)) / l;
}

// Projects the point onto the line: 0 at rc, 1 at pin, outside that range beyond the ends. With rc
// at (0, 0) and pin at (100, 0), the point (25, 10) gives 2500 / 10000 = 0.25.
double line_fraction(const LinePosition& pin, const LinePosition& rc, const LineFrame& frame, const LinePosition& point) {
    const LineFramePoint p = to_line_frame(frame, pin);
    const LineFramePoint r = to_line_frame(frame, rc);
    const LineFramePoint x = to_line_frame(frame, point);
    const double dx = p.x - r.x;
    const double dy = p.y - r.y;
    const double dd = dx * dx + dy * dy;
    if (!(dd > 1e-9)) return NAN;
    return ((x.x - r.x) * dx + (x.y - r.y) * dy) / dd;
}

double line_length_m(const LinePosition& pin, const LinePosition& rc, const LineFrame& frame) {
    const LineFramePoint p = to_line_frame(frame, pin);
    const LineFramePoint r = to_line_frame(frame, rc);
    return std::hypot(p.x - r.x, p.y - r.y);
}

BoatFinishRecord boat_finish_crossings(const ResidentLeanLog& boat, const InRaceInterval& interval,
                                       const std::optional<MarkTrack>& pin, const std::optional<MarkTrack>& rc,
                                       double start) {
    return boat_finish_crossings(mark_track(boat), interval, pin, rc, start);
}

BoatFinishRecord boat_finish_crossings(const std::optional<MarkTrack>& boat, const InRaceInterval& interval,
                                       const std::optional<MarkTrack>& pin, const std::optional<MarkTrack>& rc,
                                       double start) {
    // Without all three tracks the record still names the interval and its log, with both
    // crossings empty.
    BoatFinishRecord record{interval, interval.log_handle, std::nullopt, std::nullopt};
    if (!boat || !pin || !rc) return record;
    const double* ts = boat->ts.data();
    const double* lat = boat->lat.data();
    const double* lon = boat->lon.data();
    const std::size_t n = boat->n;
    const double q = start + kFinishSearchDelayMs;
    // The loop looks at pairs (v - 1, v), so it must start at 1 or later. The first pair may begin
    // before q, which is why the crossing time is checked again below.
    const std::size_t t = std::max<std::size_t>(1, first_time_not_below(std::span<const double>(ts, n), q));
    MarkCursor pin_at(*pin);
    MarkCursor rc_at(*rc);
    // The boat's signed distance at sample k from the line at its time, when every part exists;
    // the frame of the last line is kept while the marks stay where they were.
    struct LineAt {
        LinePosition p;
        LinePosition r;
        std::optional<LineFrame> frame;
        LineFramePoint rf;
        double dx = 0;
        double dy = 0;
        double length = 0;
    };
    std::optional<LineAt> line;
    auto update_line = [&](const LinePosition& p, const LinePosition& r) {
        // Exact comparison is enough, since it only decides whether the earlier frame and length
        // can be reused.
        if (line && line->p.lat == p.lat && line->p.lon == p.lon && line->r.lat == r.lat && line->r.lon == r.lon) return;
        LineAt next{p, r, local_line_frame(p, r), {}, 0, 0, 0};
        if (next.frame) {
            const LineFramePoint pf = to_line_frame(*next.frame, p);
            next.rf = to_line_frame(*next.frame, r);
            next.dx = pf.x - next.rf.x;
            next.dy = pf.y - next.rf.y;
            next.length = std::hypot(next.dx, next.dy);
        }
        line = next;
    };
    // Times (lo, hi] inside both marks' steady spans keep the last line as it is.
    double line_lo = std::numeric_limits<double>::infinity();
    double line_hi = -std::numeric_limits<double>::infinity();
    auto side_at = [&](std::size_t k) -> std::optional<double> {
        if (!track_position_valid(lat[k], lon[k])) return std::nullopt;
        const double tk = ts[k];
        if (!(line_lo < tk && tk <= line_hi)) {
            const auto p = pin_at.at(tk);
            const auto r = rc_at.at(tk);
            // Leaves both the line and its span untouched, so the two still belong together.
            if (!p || !r) return std::nullopt;
            update_line(*p, *r);
            // The overlap of both spans: (1000, 9000] and (4000, 12000] give (4000, 9000]. If
            // either mark has none, its infinities make the overlap empty and the marks are asked
            // again for the next sample.
            line_lo = std::max(pin_at.steady_lo(), rc_at.steady_lo());
            line_hi = std::min(pin_at.steady_hi(), rc_at.steady_hi());
        }
        // The line is set by now, because its span becomes non-empty only after update_line has
        // run.
        if (!line->frame || !(line->length > 1e-6)) return std::nullopt;
        const LineFramePoint x = to_line_frame(*line->frame, LinePosition{lat[k], lon[k]});
        // Same formula as signed_line_distance, with the line's part computed beforehand. The loop
        // in fill_ahead repeats it and must change with it, or a sample's side would depend on
        // which path answered.
        const double d = (line->dx * (x.y - line->rf.y) - line->dy * (x.x - line->rf.x)) / line->length;
        if (!std::isfinite(d)) return std::nullopt;
        return d;
    };
    // Sides of the samples that follow one inside the line's steady span, computed ahead in one
    // tight loop (NaN where there is none); marks are not consulted inside the span.
    constexpr std::size_t kAhead = 256;
    double ahead[kAhead];
    std::size_t ahead_from = 0;
    std::size_t ahead_to = 0;
    auto fill_ahead = [&](std::size_t from) {
        ahead_from = from;
        ahead_to = from;
        // Without a steady span the ahead range stays empty, and side_of falls back to side_at for
        // each sample.
        if (!line || !(line_lo < line_hi)) return;
        const bool usable = line->frame && line->length > 1e-6;
        const LineFrame frame = line->frame.value_or(LineFrame{});
        const double rx = line->rf.x, ry = line->rf.y, dx = line->dx, dy = line->dy, length = line->length;
        const std::size_t stop = std::min(n, from + kAhead);
        std::size_t k = from;
        for (; k < stop; ++k) {
            const double tk = ts[k];
            // Stops at the first time outside the span; a NaN time also ends the run.
            if (!(line_lo < tk && tk <= line_hi)) break;
            double d = std::numeric_limits<double>::quiet_NaN();
            if (usable && track_position_valid(lat[k], lon[k])) {
                const LineFramePoint x = to_line_frame(frame, LinePosition{lat[k], lon[k]});
                const double v = (dx * (x.y - ry) - dy * (x.x - rx)) / length;
                if (std::isfinite(v)) d = v;
            }
            ahead[k - from] = d;
        }
        ahead_to = k;
    };
    // Answers from the buffer when k is in it; otherwise computes k and refills from k + 1. After
    // a miss at 10 inside a long steady span, samples 11 to 266 are ready.
    auto side_of = [&](std::size_t k) -> std::optional<double> {
        if (ahead_from <= k && k < ahead_to) {
            const double d = ahead[k - ahead_from];
            if (std::isnan(d)) return std::nullopt;
            return d;
        }
        const std::optional<double> d = side_at(k);
        fill_ahead(k + 1);
        return d;
    };
    // The end of one pair is the start of the next, so its side is carried over. After a skipped
    // pair the index no longer matches and the side is worked out anew.
    std::optional<std::size_t> cached_index;
    std::optional<double> cached_side;
    for (std::size_t v = t; v < n; ++v) {
        const std::size_t e = v - 1;
        const double w = ts[e];
        const double g = ts[v];
        if (!std::isfinite(w) || !std::isfinite(g) || !(w < g) || !(g >= q)) continue;
        // Later pairs are not examined, which counts on the times not going back.
        if (w > interval.end_ts) break;
        const std::optional<double> sw = cached_index == e ? cached_side : side_of(e);
        const std::optional<double> sg = side_of(v);
        cached_index = v;
        cached_side = sg;
        if (!sw || !sg) continue;
        // A boat lying on the line at both samples has not crossed it. Past this test and the
        // next, the two sides must differ, so the division below cannot be by zero.
        if (std::fabs(*sw) <= 1e-7 && std::fabs(*sg) <= 1e-7) continue;
        if (*sw * *sg > 0) continue;
        // For sides -3 and 1, f is -3 / -4 = 0.75; between times 1000 and 2000 the crossing falls
        // at 1750. A side of exactly 0 puts it on that sample.
        const double f = std::clamp(*sw / (*sw - *sg), 0.0, 1.0);
        const double cross_ts = w + (g - w) * f;
        if (!(q <= cross_ts && cross_ts <= interval.end_ts)) continue;
        // The marks may move between the two samples, so the line is taken afresh at the crossing
        // time before judging where along it the boat passed.
        const auto pin_t = mark_position_at(*pin, cross_ts);
        const auto rc_t = mark_position_at(*rc, cross_ts);
        if (!pin_t || !rc_t) continue;
        const auto frame_t = local_line_frame(*pin_t, *rc_t);
        if (!frame_t) continue;
        const LinePosition be{lat[e], lon[e]};
        const LinePosition bv{lat[v], lon[v]};
        const LinePosition at{be.lat + (bv.lat - be.lat) * f, be.lon + (bv.lon - be.lon) * f};
        const double fraction = line_fraction(*pin_t, *rc_t, *frame_t, at);
        const double length = line_length_m(*pin_t, *rc_t, *frame_t);
        if (!std::isfinite(fraction) || !(length > 1e-6)) continue;
        if (!(-1e-6 - kLineExtensionM / length <= fraction && fraction <= 1 + kLineExtensionM / length + 1e-6)) continue;
        const double delta = *sg - *sw;
        const int8_t direction = delta > 0 ? 1 : (delta < 0 ? -1 : 0);
        if (direction == 0) continue;
        std::optional<FinishCrossing>& slot = direction > 0 ? record.positive : record.negative;
        // Each direction has its own slot, and a later crossing replaces an earlier one.
        if (!slot || cross_ts >= slot->ts) slot = FinishCrossing{cross_ts, fraction, direction};
    }
    return record;
}

// The direction with more crossings wins, one per record at most; on equal counts the later median
// time decides. Three positive against two negative gives 1, while equal counts with equal medians
// give -1.
int8_t choose_finish_direction(const std::vector<BoatFinishRecord>& records) {
    std::vector<double> pos;
    std::vector<double> neg;
    for (const BoatFinishRecord& r : records) {
        if (r.positive) pos.push_back(r.positive->ts);
        if (r.negative) neg.push_back(r.negative->ts);
    }
    // Holds negative infinity despite its name. With no crossings at all both medians fall back to
    // it, neither is greater, and the result is 0.
    const double inf = -std::numeric_limits<double>::infinity();
    const double mp = median_rounded(pos).value_or(inf);
    const double mn = median_rounded(neg).value_or(inf);
    if (pos.size() > neg.size() || (pos.size() == neg.size() && mp > mn)) return 1;
    if (!neg.empty()) return -1;
    return 0;
}

}  // namespace tillerwise::core::analyses::vkx_race_cut
