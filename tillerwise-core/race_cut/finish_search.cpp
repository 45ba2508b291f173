/*
 * Finds the times at which a sampled track crosses a line or a sampled series crosses a threshold,
 * and picks one of them relative to a given time. Both finders walk neighbouring sample pairs,
 * skip pairs that are unordered or not finite, and interpolate linearly inside the rest. Their
 * candidates can be narrowed by retain_crossings_in_scope and then go to pick_crossing, directly
 * or through pick_directed_crossing. The chosen time and its row, the later sample of the pair,
 * are what finish_gap_for_crossing needs to test for a recording gap. No state is kept between
 * calls.
 */
#include "race_cut/finish_search.hpp"

#include "geo/distance.hpp"
#include "model/column_helpers.hpp"
#include "model/resident_log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::race_cut {

namespace {

// Distance in metres within which a sample counts as lying on the line, so that the crossing takes
// that sample's own time instead of an interpolated one.
constexpr double kOnLineM = 1e-7;
constexpr double kThresholdEpsilon = 1e-9;

struct FramePoint {
    double x = 0;
    double y = 0;
};

FramePoint to_frame(const RaceCutLineFrame& f, double lat, double lon) {
    return {(lon - f.lon0) * f.m_lon, (lat - f.lat0) * f.m_lat};
}

// A line end at exactly (0, 0) is refused, which also catches an end left at its default values.
// Track positions go through position_in_range, which does accept (0, 0).
bool end_in_range(const log_metadata::RaceCutLinePoint& p) {
    return std::isfinite(p.lat) && std::isfinite(p.lon) && std::fabs(p.lat) <= 90.0 && std::fabs(p.lon) <= 180.0 &&
           !(p.lat == 0.0 && p.lon == 0.0);
}

bool position_in_range(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0;
}

// The caller must pass j >= 1 and j below the size of ts. Equal timestamps fail, so interpolation
// over an accepted pair has a positive time step.
bool pair_ordered(std::span<const double> ts, std::size_t j) {
    return std::isfinite(ts[j - 1]) && std::isfinite(ts[j]) && ts[j - 1] < ts[j];
}

int8_t sign_of(double v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

}  // namespace

RaceCutLineFrame race_cut_line_frame(const log_metadata::RaceCutLine& line) {
    RaceCutLineFrame f;
    f.lat0 = (line.port.lat + line.stbd.lat) / 2.0;
    f.lon0 = (line.port.lon + line.stbd.lon) / 2.0;
    f.m_lon = geo::metres_per_degree_longitude(f.lat0);
    f.m_lat = geo::metres_per_degree_latitude(f.lat0);
    return f;
}

bool race_cut_line_is_usable(const log_metadata::RaceCutLine& line) {
    if (!end_in_range(line.port) || !end_in_range(line.stbd)) return false;
    const RaceCutLineFrame f = race_cut_line_frame(line);
    const double dx = geo::wrap_longitude_delta(line.stbd.lon - line.port.lon) * f.m_lon;
    const double dy = (line.stbd.lat - line.port.lat) * f.m_lat;
    const double d = std::hypot(dx, dy);
    return std::isfinite(d) && d > 1e-6;
}

// Projects the position onto the vector from the starboard end to the port end. With starboard at
// (0, 0), port at (10, 0) and the position at (4, 3) in frame metres, the result is 40 / 100 =
// 0.4. The result is not clamped: values below 0 or above 1 lie beyond an end, which segment_only
// mode relies on.
double segment_parameter(const log_metadata::RaceCutLine& line, const RaceCutLineFrame& frame, double lat, double lon) {
    const FramePoint p = to_frame(frame, line.port.lat, line.port.lon);
    const FramePoint s = to_frame(frame, line.stbd.lat, line.stbd.lon);
    const FramePoint q = to_frame(frame, lat, lon);
    const double px = p.x - s.x, py = p.y - s.y;
    const double len2 = px * px + py * py;
    // The negated comparison also catches a NaN length, which a plain <= test would let through.
    if (!(len2 > 1e-9)) return std::numeric_limits<double>::quiet_NaN();
    return ((q.x - s.x) * px + (q.y - s.y) * py) / len2;
}

std::vector<RaceCutCrossing> find_race_cut_line_crossings(std::span<const double> ts, std::span<const double> lat,
                                                          std::span<const double> lon, const log_metadata::RaceCutLine& line,
                                                          std::string_view geometry_mode) {
    std::vector<RaceCutCrossing> out;
    if (!race_cut_line_is_usable(line)) return out;
    const RaceCutLineFrame f = race_cut_line_frame(line);
    if (!std::isfinite(f.m_lon) || !std::isfinite(f.m_lat) || std::fabs(f.m_lon) <= 1e-12 ||
        std::fabs(f.m_lat) <= 1e-12) {
        return out;
    }
    const std::size_t n = std::min({ts.size(), lat.size(), lon.size()});
    if (n < 2) return out;
    const FramePoint p = to_frame(f, line.port.lat, line.port.lon);
    const FramePoint s = to_frame(f, line.stbd.lat, line.stbd.lon);
    const double ux = p.x - s.x, uy = p.y - s.y;
    const double len = std::hypot(ux, uy);
    if (!(len > 1e-6)) return out;
    const bool segment_only = geometry_mode == "segment_only";
    // Signed perpendicular distance to the endless line, in metres. The two sides have opposite
    // signs, so a sign change between two samples means the line was crossed.
    auto distance = [&](double la, double lo) {
        const FramePoint q = to_frame(f, la, lo);
        return (ux * (q.y - s.y) - uy * (q.x - s.x)) / len;
    };
    for (std::size_t j = 1; j < n; ++j) {
        if (!pair_ordered(ts, j)) continue;
        if (!position_in_range(lat[j - 1], lon[j - 1]) || !position_in_range(lat[j], lon[j])) continue;
        const double a = distance(lat[j - 1], lon[j - 1]);
        const double b = distance(lat[j], lon[j]);
        if (!std::isfinite(a) || !std::isfinite(b)) continue;
        double fraction = 0;
        // A pair running along the line has no single crossing time and gives nothing. This test
        // must come before the next two, which assume that just one of the samples is on the line.
        if (std::fabs(a) <= kOnLineM && std::fabs(b) <= kOnLineM) continue;
        // A sample on the line belongs to two pairs. With distances -5, 0, 5 the middle sample is
        // reported twice at the same time, first with its own row and then with the following row.
        if (std::fabs(a) <= kOnLineM) {
            fraction = 0;
        } else if (std::fabs(b) <= kOnLineM) {
            fraction = 1;
        } else if (a * b > 0) {
            continue;
        } else {
            // The signs differ here and neither distance is near zero, so a - b cannot be zero.
            // For a = -3 and b = 1 the fraction is -3 / -4 = 0.75, three quarters of the way to
            // the later sample.
            fraction = std::clamp(a / (a - b), 0.0, 1.0);
        }
        const double time = ts[j - 1] + (ts[j] - ts[j - 1]) * fraction;
        // In the other modes a crossing of the line's extension counts as well. Here the
        // interpolated position must fall between the ends, with a tolerance of one millionth of
        // the line length at each end.
        if (segment_only) {
            const double cl = lat[j - 1] + (lat[j] - lat[j - 1]) * fraction;
            const double co = lon[j - 1] + (lon[j] - lon[j - 1]) * fraction;
            const double t = segment_parameter(line, f, cl, co);
            if (!std::isfinite(t) || t < -1e-6 || t > 1.000001) continue;
        }
        out.push_back({time, j, sign_of(b - a)});
    }
    return out;
}

// Uses the same case order as the line search, on plain values. For threshold 100 and values 98
// and 106, b is -2 and c is 6, so the crossing lies at fraction 0.25 with direction +1. A value
// resting on the threshold gives a crossing when it arrives and another when it leaves, but none
// in between.
std::vector<RaceCutCrossing> find_threshold_crossings(std::span<const double> ts, std::span<const double> values,
                                                      double threshold) {
    std::vector<RaceCutCrossing> out;
    const std::size_t n = std::min(ts.size(), values.size());
    for (std::size_t j = 1; j < n; ++j) {
        if (!pair_ordered(ts, j) || !std::isfinite(values[j - 1]) || !std::isfinite(values[j])) continue;
        const double b = values[j - 1] - threshold;
        const double c = values[j] - threshold;
        if (std::fabs(b) <= kThresholdEpsilon && std::fabs(c) <= kThresholdEpsilon) continue;
        if (std::fabs(b) <= kThresholdEpsilon) {
            out.push_back({ts[j - 1], j, sign_of(c)});
        } else if (std::fabs(c) <= kThresholdEpsilon) {
            out.push_back({ts[j], j, sign_of(c - b)});
        } else if (b * c > 0) {
            continue;
        } else {
            const double f = std::clamp(b / (b - c), 0.0, 1.0);
            out.push_back({ts[j - 1] + (ts[j] - ts[j - 1]) * f, j, sign_of(c - b)});
        }
    }
    return out;
}

// "next" takes the earliest candidate at or after x, "previous" the latest at or before x, and any
// other mode the nearest one. When two are equally near, the earlier wins: for x = 100 with
// candidates at 90 and 110 the result is 90. A direction filter other than "starting" or
// "opposite" keeps all candidates.
std::optional<RaceCutCrossing> pick_crossing(double x, std::span<const RaceCutCrossing> candidates,
                                             std::string_view line_mode, std::string_view direction_filter) {
    auto kept = [&](const RaceCutCrossing& c) {
        if (direction_filter == "starting") return c.direction > 0;
        if (direction_filter == "opposite") return c.direction < 0;
        return true;
    };
    const RaceCutCrossing* best = nullptr;
    for (const RaceCutCrossing& c : candidates) {
        if (!kept(c)) continue;
        if (line_mode == "next") {
            if (c.time < x) continue;
            if (best == nullptr || c.time < best->time) best = &c;
        } else if (line_mode == "previous") {
            if (c.time > x) continue;
            // Of candidates with equal times the last in the list wins here, while "next" keeps
            // the first.
            if (best == nullptr || c.time >= best->time) best = &c;
        } else {
            if (best == nullptr) {
                best = &c;
                continue;
            }
            const double d = std::fabs(c.time - x);
            const double bd = std::fabs(best->time - x);
            if (d < bd || (d == bd && c.time < best->time)) best = &c;
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

// Turns a direction relative to the reference into an absolute one. With reference direction -1,
// "same_reference" becomes "opposite" and "opposite_reference" becomes "starting". With reference
// direction 0 the word passes through unchanged, and pick_crossing then applies no direction
// filter for it.
std::optional<RaceCutCrossing> pick_directed_crossing(double x, std::span<const RaceCutCrossing> candidates,
                                                      std::string_view line_mode, std::string_view line_direction,
                                                      int reference_direction) {
    std::string_view filter = line_direction;
    if (reference_direction != 0 && (line_direction == "same_reference" || line_direction == "opposite_reference")) {
        const bool rising = (reference_direction > 0) == (line_direction == "same_reference");
        filter = rising ? "starting" : "opposite";
    }
    return pick_crossing(x, candidates, line_mode, filter);
}

std::vector<RaceCutCrossing> retain_crossings_in_scope(std::span<const RaceCutCrossing> candidates, double start,
                                                       double scope_end) {
    std::vector<RaceCutCrossing> out;
    for (const RaceCutCrossing& c : candidates) {
        if (start < c.time && c.time <= scope_end) out.push_back(c);
    }
    return out;
}

// Needs ts in ascending order for the binary search. An x past the last sample starts from the
// last row. Non-finite rows inside the window are passed over, and of two equally near rows the
// earlier one wins.
std::optional<double> value_nearest_in_time(std::span<const double> ts, std::span<const double> values,
                                            std::size_t window, double x) {
    const std::size_t n = std::min(ts.size(), values.size());
    if (n == 0) return std::nullopt;
    const auto head = ts.first(n);
    const std::size_t p = static_cast<std::size_t>(
        std::partition_point(head.begin(), head.end(), [&](double t) { return !(t >= x); }) - head.begin());
    const std::size_t i = std::min(p, n - 1);
    const std::size_t from = i > window ? i - window : 0;
    const std::size_t to = std::min(n - 1, i + window);
    std::optional<double> best;
    double best_distance = 0;
    for (std::size_t r = from; r <= to; ++r) {
        if (!std::isfinite(ts[r]) || !std::isfinite(values[r])) continue;
        const double d = std::fabs(ts[r] - x);
        if (!best || d < best_distance) {
            best = values[r];
            best_distance = d;
        }
    }
    return best;
}

std::optional<int> direction_between(std::span<const double> ts, std::span<const double> values, std::size_t k) {
    if (k == 0 || k >= std::min(ts.size(), values.size())) return std::nullopt;
    if (!pair_ordered(ts, k) || !std::isfinite(values[k - 1]) || !std::isfinite(values[k])) return std::nullopt;
    const double d = values[k] - values[k - 1];
    if (std::fabs(d) <= kThresholdEpsilon) return std::nullopt;
    return d > 0 ? 1 : -1;
}

// If x is a sample's own time, the pair after it is asked first and the pair before it only if
// that gives no direction, for example because it is flat. Otherwise the pair enclosing x decides.
// An x outside the samples gives none.
std::optional<int> reference_direction_at(std::span<const double> ts, std::span<const double> values, double x) {
    const std::size_t n = std::min(ts.size(), values.size());
    for (std::size_t j = 0; j < n; ++j) {
        if (ts[j] != x) continue;
        if (j + 1 < n) {
            if (auto d = direction_between(ts, values, j + 1)) return d;
        }
        if (j > 0) return direction_between(ts, values, j);
        return std::nullopt;
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (ts[i] < x && x < ts[i + 1]) return direction_between(ts, values, i + 1);
    }
    return std::nullopt;
}

// Row k of ts must be the same row in the log's lat and lon columns, because one window indexes
// them all. The finish must lie strictly inside the pair: a time equal to a sample is a recorded
// moment, not a gap.
std::optional<log_metadata::RaceCutFinishGap> finish_gap_for_crossing(std::span<const double> ts, const model::ResidentLeanLog& log,
                                                        std::span<const log_metadata::RaceCutGapDecision> decisions, std::size_t k,
                                                        double x) {
    const std::size_t n = ts.size();
    if (k == 0 || k >= n) return std::nullopt;
    if (!(ts[k] - ts[k - 1] > log_metadata::kFinishGapMinimumMs) || !(ts[k - 1] < x && x < ts[k])) return std::nullopt;
    const model::ResidentMetricColumn* lat = log.metric_by_key("lat");
    const model::ResidentMetricColumn* lon = log.metric_by_key("lon");
    if (lat == nullptr || lon == nullptr) return std::nullopt;
    // Up to three rows on each side of the gap are used. For k = 10 and enough rows the window is
    // rows 7 to 12, and k - w0 = 3 gives the later sample's place within it. Near either end of
    // the log the window is shorter.
    const std::size_t w0 = k >= 3 ? k - 3 : 0;
    const std::size_t w1 = std::min(n, k + 3);
    const std::vector<double> lats = model::collect_column_values_or_nan(*lat, w0, w1);
    const std::vector<double> lons = model::collect_column_values_or_nan(*lon, w0, w1);
    return log_metadata::estimate_finish_gap(log.log_id, ts.subspan(w0, w1 - w0), lats, lons, x, k - w0, decisions);
}

}  // namespace tillerwise::core::race_cut
