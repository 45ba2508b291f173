/*
 * Measures how a boat lies against the start line and when it crosses it, in a flat frame of
 * metres east and north. StartProjection turns latitudes and longitudes into local points,
 * StartLineLocal turns those into signed distances, and the hull variant takes the foremost vertex
 * of the turned outline. interpolate_start_sample gives the state at a moment such as the gun,
 * start_crossing_span bounds the times that belong to it, and find_start_line_crossing searches
 * sample pairs within them. Samples must be sorted by time because both lookups are binary
 * searches. Nothing here keeps state between calls; unusable input mostly ends as NaN or an empty
 * optional.
 */
#include "windows/start_line_geometry.hpp"

#include "geo/distance.hpp"
#include "model/core_session.hpp"
#include "windows/reach_start.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::windows::start_window {

using namespace model;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN and infinity count as missing, so a present but non-finite reading never enters an
// interpolation.
bool has(const std::optional<double>& v) { return v && std::isfinite(*v); }

// With only one finite end, that end is returned whatever `f` is, so a gap on one side does not
// lose the reading.
std::optional<double> lerp_optional(const std::optional<double>& a, const std::optional<double>& b, double f) {
    if (has(a)) return has(b) ? *a + f * (*b - *a) : *a;
    if (has(b)) return *b;
    return std::nullopt;
}

// Turns the shorter way round: from 350 to 10 at f = 0.5 the difference wraps to +20, and 350 + 10
// reduces to 0. A plain lerp would give 180, the opposite direction.
std::optional<double> lerp_angle(const std::optional<double>& a, const std::optional<double>& b, double f) {
    if (has(a)) return reduce_degrees(has(b) ? *a + f * wrap_degrees(*b - *a) : *a);
    if (has(b)) return reduce_degrees(*b);
    return std::nullopt;
}

// Searches outwards from `i`, up to 20 samples each way, and takes the first finite reading. At
// equal distance the earlier sample wins because side 0 is tried first.
template <typename Field>
std::optional<double> nearest(const std::vector<StartSample>& samples, std::size_t i, Field field, bool angle) {
    for (std::size_t k = 0; k <= 20; ++k) {
        for (int side = 0; side < 2; ++side) {
            // The indices are unsigned, so i - k would wrap to a huge number before the first
            // sample.
            if (side == 0 && i < k) continue;
            const std::size_t j = side == 0 ? i - k : i + k;
            // Skips rather than stops, since the other side may still hold samples.
            if (j >= samples.size()) continue;
            const std::optional<double>& v = samples[j].*field;
            if (has(v)) return angle ? reduce_degrees(*v) : *v;
        }
    }
    return std::nullopt;
}

}  // namespace

// fmod keeps the sign of its input, so -30 stays -30 and needs the added turn to become 330.
double reduce_degrees(double angle) {
    double r = std::fmod(angle, 360.0);
    if (r < 0) r += 360.0;
    return r;
}

// 270 becomes -90, while exactly 180 stays positive.
double wrap_degrees(double angle) {
    const double r = reduce_degrees(angle);
    return r > 180.0 ? r - 360.0 : r;
}

// The normal is the starboard-to-port direction turned a quarter anticlockwise. With port at (-50,
// 0) and starboard at (50, 0) it is (0, -1), so a boat at (0, -10) measures +10, behind the line.
// Swapping the ends flips every sign. Coincident ends give a NaN normal, whose distances the hull
// and crossing functions discard.
StartLineLocal StartLineLocal::between(LocalPoint port, LocalPoint starboard) {
    StartLineLocal line;
    line.port = port;
    line.starboard = starboard;
    const double length = std::hypot(port.x - starboard.x, port.y - starboard.y);
    line.nx = -(port.y - starboard.y) / length;
    line.ny = (port.x - starboard.x) / length;
    return line;
}

std::pair<double, double> metres_per_degree_at(double lat_deg) {
    // The NaN pair carries on into the length in start_line_bias, whose finite check then rejects
    // the line.
    if (!std::isfinite(lat_deg)) return {kNaN, kNaN};
    const double p = lat_deg;
    const double lat = 110579.25662316 - 1.4558127346 * p + 0.4601181791 * p * p - 0.0033668574 * p * p * p -
                       4.87305676e-7 * p * p * p * p;
    const double lon = 111301.967182595 + 5.5485277537 * p - 17.2385140059 * p * p + 0.0101182384 * p * p * p +
                       0.0003121092 * p * p * p * p;
    return {lat, lon};
}

std::optional<StartBias> start_line_bias(double port_lat, double port_lon, double starboard_lat, double starboard_lon,
                                         double wind_deg) {
    // Takes the short way across the 180th meridian: port at 179.999 and starboard at -179.999
    // differ by 359.998, which comes out as -0.002 degrees.
    const double d_lon = std::isfinite(port_lon) && std::isfinite(starboard_lon)
                             ? reduce_degrees(port_lon - starboard_lon + 180.0) - 180.0
                             : kNaN;
    const double mean_lat = (port_lat + starboard_lat) / 2.0;
    const double d_lat = port_lat - starboard_lat;
    const auto [lat_scale, lon_scale] = metres_per_degree_at(mean_lat);
    const double east = d_lon * lon_scale;
    const double north = d_lat * lat_scale;
    StartBias bias;
    bias.lineLengthM = std::hypot(east, north);
    // East comes first in atan2, so the bearing runs clockwise from north, and it points from
    // starboard to port. Coincident ends are excluded by hand because atan2(0, 0) would return a
    // plausible 0.
    bias.lineBearingDeg = (!std::isfinite(east) || !std::isfinite(north) || (east == 0 && north == 0))
                              ? kNaN
                              : reduce_degrees(std::atan2(east, north) * geo::kDegreesPerRadian);
    if (!(std::isfinite(bias.lineLengthM) && bias.lineLengthM > 0 && std::isfinite(bias.lineBearingDeg))) {
        return std::nullopt;
    }
    // A square line has its port end 90 degrees left of the wind, so adding 90 gives zero bias.
    // With the wind at 0 and a line bearing of 280, the wrap gives -80 and `o` is 10, so the bias
    // angle is -10; on a 100 m line the distance is about -17.4 m. Negative thus means the port
    // end lies further upwind, positive the starboard end.
    const double o = wrap_degrees(bias.lineBearingDeg - wind_deg) + 90.0;
    bias.biasAngleDeg = -o;
    bias.lineBiasDistanceM = bias.lineLengthM * std::sin(bias.biasAngleDeg * geo::kRadiansPerDegree);
    return bias;
}

// Builds the right triangle whose hypotenuse is the line and whose legs run along and across the
// wind. `up` and `cross` are a point's coordinates on those two axes. With wind 0, port (-50, 10)
// and starboard (50, 0), port is the upper end, the corner is (-50, 0) and the height is 10 m.
// Ends at equal height make starboard the upper one, with height 0.
StartBiasTriangle start_bias_triangle(LocalPoint port, LocalPoint starboard, double wind_deg) {
    const double s = std::sin(wind_deg * geo::kRadiansPerDegree);
    const double c = std::cos(wind_deg * geo::kRadiansPerDegree);
    auto up = [&](LocalPoint p) { return p.x * s + p.y * c; };
    auto cross = [&](LocalPoint p) { return p.x * c - p.y * s; };
    StartBiasTriangle t;
    if (up(port) > up(starboard)) {
        t.upper = port;
        t.lower = starboard;
    } else {
        t.upper = starboard;
        t.lower = port;
    }
    const double u = up(t.lower);
    const double cc = cross(t.upper);
    // The corner has the lower end's upwind coordinate and the upper end's crosswind one; this
    // turns the pair back into east and north.
    t.corner = {u * s + cc * c, u * c - cc * s};
    t.heightM = up(t.upper) - up(t.lower);
    return t;
}

HullPolygons local_hull_polygons(const std::vector<sailing_class::SailingClassPolygon>& polygons) {
    HullPolygons out;
    for (const sailing_class::SailingClassPolygon& polygon : polygons) {
        if (polygon.size() < 3) continue;
        std::vector<LocalPoint> hull;
        hull.reserve(polygon.size());
        for (const sailing_class::SailingClassPoint& p : polygon) hull.push_back({p.x, p.y});
        out.push_back(std::move(hull));
    }
    return out;
}

// Since distances are positive behind the line, the smallest one belongs to the vertex furthest
// towards or over it. One vertex over the line therefore makes the whole hull negative.
std::optional<double> hull_line_distance_extreme(const HullPolygons& polygons, const StartLineLocal& line, double x,
                                                 double y, double heading_deg) {
    if (!std::isfinite(heading_deg) || polygons.empty()) return std::nullopt;
    // Headings run clockwise but the rotation below is anticlockwise, hence the minus. At heading
    // 90 a vertex at (0, 10) lands 10 m east of (x, y), so outlines must have the bow along +y.
    const double a = -reduce_degrees(heading_deg) * geo::kRadiansPerDegree;
    const double ca = std::cos(a), sa = std::sin(a);
    std::optional<double> best;
    for (const auto& polygon : polygons) {
        for (const LocalPoint& v : polygon) {
            const LocalPoint p{x + ca * v.x - sa * v.y, y + sa * v.x + ca * v.y};
            const double d = line.signed_distance(p);
            if (!std::isfinite(d)) continue;
            if (!best || d < *best) best = d;
        }
    }
    return best;
}

std::optional<std::pair<StartSample, std::size_t>> interpolate_start_sample(const std::vector<StartSample>& samples,
                                                                            double time_ms) {
    // The comparisons are written negated so that a NaN time fails them and is rejected too.
    if (samples.size() < 2 || !(time_ms >= samples.front().time_ms) || !(time_ms <= samples.back().time_ms)) {
        return std::nullopt;
    }
    std::size_t u = static_cast<std::size_t>(
        std::lower_bound(samples.begin(), samples.end(), time_ms,
                         [](const StartSample& s, double t) { return s.time_ms < t; }) -
        samples.begin());
    u = std::min(u, samples.size() - 1);
    const std::size_t lower = u == 0 ? 0 : u - 1;
    // An exact hit returns the stored sample untouched, including its missing fields, which
    // interpolation could have filled from a neighbour. The index paired with it is the one before
    // the hit, or 0 for the first sample.
    if (samples[u].time_ms == time_ms) return std::make_pair(samples[u], lower);
    // `u` is at least 1 here: it is 0 only when the time equals the first sample's, and that case
    // has returned above.
    const StartSample& l = samples[u - 1];
    const StartSample& h = samples[u];
    const double span = h.time_ms - l.time_ms;
    // Two samples at practically the same time give no usable fraction, and dividing by their span
    // would blow up.
    if (!std::isfinite(span) || span < 1e-9) return std::nullopt;
    const double f = std::clamp((time_ms - l.time_ms) / span, 0.0, 1.0);
    StartSample out;
    out.sog = lerp_optional(l.sog, h.sog, f);
    out.distance_to_leader = lerp_optional(l.distance_to_leader, h.distance_to_leader, f);
    out.value = lerp_optional(l.value, h.value, f);
    out.cog = lerp_angle(l.cog, h.cog, f);
    out.heading = lerp_angle(l.heading, h.heading, f);
    out.time_ms = time_ms;
    out.lat = l.lat + f * (h.lat - l.lat);
    out.lon = l.lon + f * (h.lon - l.lon);
    return std::make_pair(out, u - 1);
}

// Heading and course come back reduced to [0, 360); speed and value come back as stored.
std::optional<double> nearest_finite_heading(const std::vector<StartSample>& samples, std::size_t index) {
    return nearest(samples, index, &StartSample::heading, true);
}
std::optional<double> nearest_finite_cog(const std::vector<StartSample>& samples, std::size_t index) {
    return nearest(samples, index, &StartSample::cog, true);
}
std::optional<double> nearest_finite_speed(const std::vector<StartSample>& samples, std::size_t index) {
    return nearest(samples, index, &StartSample::sog, false);
}
std::optional<double> nearest_finite_value(const std::vector<StartSample>& samples, std::size_t index) {
    return nearest(samples, index, &StartSample::value, false);
}

StartCrossingSpan start_crossing_span(const ResidentLeanLog& log, const ResidentMetricColumn& ts, double gun_time_ms) {
    constexpr double kStartHalfSpanMs = 5.0 * 60'000.0;
    const StartCrossingSpan near_gun{gun_time_ms - kStartHalfSpanMs, gun_time_ms + kStartHalfSpanMs};
    const ResidentMetricColumn* race = nullptr;
    // The keys are in order of preference: the first column the log has is used, even if its cells
    // turn out empty around the gun.
    for (const char* key : {"sailgp_race", "race", "trk_race_num_unk", "trk_race_num"}) {
        if ((race = log.metric_by_key(key)) != nullptr) break;
    }
    // With no race column, a race number in the metadata leaves the span unbounded on both sides.
    if (race == nullptr) return log.metadata.race_number ? StartCrossingSpan{} : near_gun;
    // The row nearest the gun, and the run of rows around it that carry its race number.
    std::optional<uint64_t> gun_row;
    double gap = 0.0;
    for (uint64_t r = 0; r < log.length; ++r) {
        const std::optional<double> t = ts.has_finite_value_at(r);
        // The strict comparison keeps the earlier row when two are equally near. Every row is
        // scanned, so the times need not be sorted.
        if (t && (!gun_row || std::fabs(*t - gun_time_ms) < gap)) {
            gun_row = r;
            gap = std::fabs(*t - gun_time_ms);
        }
    }
    // Rounding makes 2.9999 and 3 the same race, so small noise in the column does not cut the run
    // short.
    const auto race_at = [&](uint64_t r) -> std::optional<double> {
        const std::optional<double> v = race->has_finite_value_at(r);
        return v ? std::optional<double>(std::round(*v)) : std::nullopt;
    };
    const std::optional<double> number = gun_row ? race_at(*gun_row) : std::nullopt;
    if (!number) return near_gun;
    // A row without a race number differs from `number` and ends the run, so a later stretch with
    // the same number is not joined on.
    uint64_t first = *gun_row, last = *gun_row;
    while (first > 0 && race_at(first - 1) == number) --first;
    while (last + 1 < log.length && race_at(last + 1) == number) ++last;
    // The ends start infinite, and the first finite time replaces both. The gun row lies in the
    // run and has a finite time, so the result is bounded.
    StartCrossingSpan out;
    for (uint64_t r = first; r <= last; ++r) {
        if (const std::optional<double> t = ts.has_finite_value_at(r)) {
            out.from_ms = std::isfinite(out.from_ms) ? std::min(out.from_ms, *t) : *t;
            out.to_ms = std::isfinite(out.to_ms) ? std::max(out.to_ms, *t) : *t;
        }
    }
    return out;
}

std::optional<StartLineCrossing> find_start_line_crossing(const std::vector<StartSample>& samples, const StartSample& gun,
                                                          const StartProjection& projection, const StartLineLocal& line,
                                                          const HullPolygons& polygons, std::string_view basis,
                                                          double gun_time_ms, StartCrossingSpan span) {
    const bool hull = basis == "hull";
    auto distance_of = [&](const StartSample& s) -> std::optional<double> {
        const LocalPoint p = projection.local(s.lat, s.lon);
        if (!hull) return line.signed_distance(p);
        std::optional<double> angle;
        // Heading turns the hull when present, course stands in for it, and with neither the
        // sample has no hull distance.
        if (has(s.heading)) {
            angle = s.heading;
        } else if (has(s.cog)) {
            angle = s.cog;
        }
        if (!angle) return std::nullopt;
        return hull_line_distance_extreme(polygons, line, p.x, p.y, *angle);
    };
    const std::optional<double> g = distance_of(gun);
    if (!g || !std::isfinite(*g)) return std::nullopt;
    // A boat on the line at the gun is its own crossing, returned before the span or any sample
    // pair is looked at.
    if (std::fabs(*g) < 1e-6) return StartLineCrossing{gun_time_ms, gun.lat, gun.lon};

    // A hull lies within `reach` of its device point, so a sample whose device lies further
    // from the line has a hull distance of the same sign: pairs of such samples on one side
    // need no hull distance.
    double reach = 0.0;
    for (const auto& polygon : polygons) {
        for (const LocalPoint& v : polygon) {
            const double r = std::hypot(v.x, v.y);
            if (std::isfinite(r)) reach = std::max(reach, r);
        }
    }
    // The extra millimetre keeps points near the edge of the band on the exact path instead of the
    // shortcut.
    reach += 1e-3;
    std::vector<double> device;
    if (hull) {
        device.reserve(samples.size());
        for (const StartSample& s : samples) device.push_back(line.signed_distance(projection.local(s.lat, s.lon)));
    }
    // Gives 1 for clearly behind, -1 for clearly over and 0 for undecided. A non-finite distance
    // is undecided, so that pair gets the full test.
    auto clear_side = [&](std::size_t i) {
        const double d = device[i];
        return std::isfinite(d) ? (d > reach ? 1 : (d < -reach ? -1 : 0)) : 0;
    };

    std::vector<StartLineCrossing> candidates;
    std::optional<double> next_distance;
    bool next_known = false;
    // Pairs that end before the span or begin after it cannot cross within it.
    std::size_t i = static_cast<std::size_t>(
        std::lower_bound(samples.begin(), samples.end(), span.from_ms,
                         [](const StartSample& s, double t) { return s.time_ms < t; }) -
        samples.begin());
    // Steps back one sample so that the pair straddling the start of the span is tested as well.
    i = i > 0 ? i - 1 : 0;
    for (; i + 1 < samples.size() && samples[i].time_ms <= span.to_ms; ++i) {
        const StartSample& a = samples[i];
        const StartSample& b = samples[i + 1];
        if (hull) {
            const int side = clear_side(i);
            if (side != 0 && side == clear_side(i + 1)) {
                // The distance of `b` was not computed for a skipped pair, so the cached one
                // belongs to an older sample and must not serve the next pair.
                next_known = false;
                continue;
            }
        }
        const std::optional<double> da = next_known ? next_distance : distance_of(a);
        const std::optional<double> db = distance_of(b);
        next_distance = db;
        next_known = true;
        if (!da || !db || !std::isfinite(*da) || !std::isfinite(*db)) continue;
        double u = 0.0;
        // A sample within a micrometre of the line is itself the crossing. It can turn up in both
        // pairs it belongs to, which does no harm since both give the same time.
        if (std::fabs(*da) < 1e-6 || std::fabs(*db) < 1e-6) {
            if (std::fabs(b.time_ms - a.time_ms) < 1e-9) continue;
            u = std::fabs(*da) < 1e-6 ? 0.0 : 1.0;
        } else {
            if ((*da > 0) == (*db > 0)) continue;
            // From +4 m to -1 m, u is 4 / 5 = 0.8; between samples at 1000 and 2000 ms the
            // crossing falls at 1800 ms.
            u = std::clamp(*da / (*da - *db), 0.0, 1.0);
        }
        const double t = a.time_ms + u * (b.time_ms - a.time_ms);
        // Pairs at the edges of the span reach beyond it, so the crossing time itself has to be
        // checked.
        if (t < span.from_ms || t > span.to_ms) continue;
        candidates.push_back({t, a.lat + u * (b.lat - a.lat), a.lon + u * (b.lon - a.lon)});
    }
    auto closest = [&](bool (*keep)(double, double)) -> std::optional<StartLineCrossing> {
        std::optional<StartLineCrossing> best;
        for (const StartLineCrossing& c : candidates) {
            if (!keep(c.time_ms, gun_time_ms)) continue;
            if (!best || std::fabs(c.time_ms - gun_time_ms) < std::fabs(best->time_ms - gun_time_ms)) best = c;
        }
        return best;
    };
    // A boat behind the line at the gun has its start still to come, so the first crossing from
    // the gun on is taken; a boat already over takes the last one up to the gun. If that side has
    // none, the nearest crossing within the span stands in.
    std::optional<StartLineCrossing> chosen =
        *g > 0 ? closest([](double t, double gun_t) { return t >= gun_t; })
               : closest([](double t, double gun_t) { return t <= gun_t; });
    if (!chosen) chosen = closest([](double, double) { return true; });
    return chosen;
}

// `t` runs from 0 at port to 1 at starboard. The mark is projected onto the line and clamped to
// its ends: on a 100 m line with the mark at 0.25, t = 0.75 gives +50 m, towards starboard.
std::optional<double> reach_offset_along_line(const std::optional<StartReachReference>& reach, LocalPoint port,
                                              LocalPoint starboard, const std::optional<StartBias>& bias, double t) {
    if (!reach || !bias) return std::nullopt;
    const double dx = starboard.x - port.x;
    const double dy = starboard.y - port.y;
    const double length_sq = dx * dx + dy * dy;
    if (length_sq <= 1e-6) return std::nullopt;
    const double t_m1 =
        std::clamp(((reach->m1Local.x - port.x) * dx + (reach->m1Local.y - port.y) * dy) / length_sq, 0.0, 1.0);
    return (t - t_m1) * bias->lineLengthM;
}

std::optional<StartReachReference> resolve_reach_start_reference(const CoreSession& session) {
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr || !has_reaching_start_course(*log)) continue;
        const std::optional<ReachStartMark> mark = read_reach_start_m1(*log);
        if (!mark) return std::nullopt;
        // The mark's coordinates are taken over without projection, so they only fit a line
        // expressed in the same local frame.
        return StartReachReference{true, {mark->x, mark->y}, mark->source, mark->manual};
    }
    return std::nullopt;
}

}  // namespace tillerwise::core::windows::start_window
