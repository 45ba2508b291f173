/*
 * Turns log rows into paths that can be laid over each other and drawn. Rows become x/y samples,
 * the samples are resampled onto the time grid the caller passes, and the result is shifted and
 * rotated into one wind-up frame; such tracks can then be smoothed, merged into a typical one and
 * packed. Index i means the same grid time in every array, and NaN marks a time without a point,
 * so each step tests for finite values instead of shortening the arrays. The functions keep no
 * state between calls: the packing appends to a buffer and a point list that the caller owns.
 */
#include "windows/maneuver_visuals/track_geometry.hpp"

#include "windows/maneuver_visuals/graph_curves.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tillerwise::core::windows {

using namespace model;

namespace {

// sqrt of the sum of squares: the same bits natively and in the WebAssembly module, where
// the C libraries' hypot differ in the last place.
double track_distance(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

// Null, a non-string and a longer text such as "port" all give false. The upper case form is
// computed by ASCII offset, so `lower` has to be a lower case letter: 'p' - 'a' + 'A' is 'P'.
bool is_one_tack_letter(const json::Value* v, char lower) {
    if (v == nullptr || !v->is_string()) return false;
    const std::string& t = v->as_string();
    return t.size() == 1 && (t[0] == lower || t[0] == static_cast<char>(lower - 'a' + 'A'));
}

// Starts with every point missing, so a grid time that a caller skips reads as a gap and not as a
// point at the origin.
ManeuverAlignedTrack empty_aligned_track(std::size_t n) {
    ManeuverAlignedTrack t;
    t.x.assign(n, std::numeric_limits<double>::quiet_NaN());
    t.y.assign(n, std::numeric_limits<double>::quiet_NaN());
    t.support.assign(n, 0);
    return t;
}

}  // namespace

std::vector<ManeuverVisualSample> collect_track_samples(std::span<const ManeuverSampleRow> rows,
                                                        const ResidentMetricColumn& x, const ResidentMetricColumn& y) {
    std::vector<ManeuverVisualSample> out;
    out.reserve(rows.size());
    const std::vector<double> xs = column_values_at_rows(x, rows);
    const std::vector<double> ys = column_values_at_rows(y, rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A row with only one usable coordinate is dropped whole, because a half point would put
        // the path in a wrong place. The result can therefore be shorter than `rows`, or empty.
        if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
        ManeuverVisualSample s;
        s.time_ms = rows[i].time_ms;
        s.values = {xs[i], ys[i]};
        s.channels = 2;
        out.push_back(s);
    }
    return out;
}

std::optional<double> median_sample_cadence(std::span<const ManeuverVisualSample> samples) {
    return median_of_finite_values(sample_cadences(samples));
}

std::optional<double> sail_gp_wind_direction(const ResidentLeanLog& log, std::span<const ManeuverSampleRow> rows,
                                             std::span<const double> grid, double reference_ms,
                                             double maximum_gap_seconds, double focus_start, double focus_end) {
    const ResidentMetricColumn* column = log.metric_by_key("twd_sgp_deg");
    if (column == nullptr) return std::nullopt;
    std::vector<ManeuverVisualSample> samples;
    const std::vector<double> values = column_values_at_rows(*column, rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!std::isfinite(values[i])) continue;
        ManeuverVisualSample s;
        s.time_ms = rows[i].time_ms;
        s.values[0] = values[i];
        samples.push_back(s);
    }
    // Bearings jump at north: between 359 and 1 the plain average is 180, the opposite direction.
    // The samples are unwrapped before they are resampled so that values on either side of north
    // stay neighbours.
    unwrap_angle_samples(samples);
    // The one channel is copied out of the temporary result, so it stays valid after this
    // statement.
    const std::vector<double> resampled =
        resample_samples_to_grid(samples, 1, grid, reference_ms, maximum_gap_seconds)[0];
    BearingVectorSum sum;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        // The small tolerance keeps a grid time that rounding has put just outside a focus limit.
        if (grid[i] >= focus_start - 1e-8 && grid[i] <= focus_end + 1e-8 && std::isfinite(resampled[i])) {
            sum.add(resampled[i]);
        }
    }
    // The mean is taken over direction vectors, so unwrapped values above 360 or below 0 need no
    // folding back first.
    return sum.mean_direction();
}

bool maneuver_goes_port_to_starboard(const json::Value& event) {
    return is_one_tack_letter(event.find("fromTack"), 'p') && is_one_tack_letter(event.find("toTack"), 's');
}

std::optional<ManeuverAlignedTrack> align_maneuver_track(std::vector<ManeuverVisualSample> samples,
                                                         std::span<const double> grid, double reference_ms,
                                                         double maximum_gap_seconds, double wind_deg, bool mirrored) {
    const auto anchor = grid_anchor_index(grid);
    if (!anchor) return std::nullopt;
    const std::vector<std::vector<double>> xy =
        resample_samples_to_grid(samples, 2, grid, reference_ms, maximum_gap_seconds);
    const double x0 = xy[0][*anchor];
    const double y0 = xy[1][*anchor];
    // The whole path is measured from the anchor point, so without a finite one there is no origin
    // to move to and the maneuver gives no track.
    if (!std::isfinite(x0) || !std::isfinite(y0)) return std::nullopt;
    double s = 0, c = 0;
    portable_sin_cos_degrees(wind_deg, s, c);
    ManeuverAlignedTrack track = empty_aligned_track(grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (!std::isfinite(xy[0][i]) || !std::isfinite(xy[1][i])) continue;
        const double dx = xy[0][i] - x0;
        const double dy = xy[1][i] - y0;
        // Rotates the offset so that the wind's compass direction becomes +Y. With a wind of 90
        // degrees s is 1 and c is 0, so an offset of (1, 0), due east, becomes (0, 1). Mirroring
        // comes after the turn and so flips the path across the wind axis.
        const double x = c * dx - s * dy;
        track.x[i] = mirrored ? -x : x;
        track.y[i] = s * dx + c * dy;
        track.support[i] = 1;
    }
    // The offset here is zero already, but the products and the negation can leave it as -0; the
    // assignment makes it a plain 0.
    track.x[*anchor] = 0;
    track.y[*anchor] = 0;
    return track;
}

bool focus_fully_covered(std::span<const std::vector<double>* const> channels, std::span<const double> grid,
                         double focus_start, double focus_end) {
    const std::vector<std::size_t> focus = focus_grid_indices(grid, focus_start, focus_end);
    if (focus.empty()) return false;
    for (const std::vector<double>* channel : channels) {
        // Walks every index between the first and the last focus index, so a single gap inside
        // fails the test. A channel that ends before the last index counts as a gap too.
        for (std::size_t i = focus.front(); i <= focus.back(); ++i) {
            if (i >= channel->size() || !std::isfinite((*channel)[i])) return false;
        }
    }
    return true;
}

ManeuverAlignedTrack smooth_aligned_track(const ManeuverAlignedTrack& track, std::span<const double> grid,
                                          double seconds) {
    ManeuverAlignedTrack out;
    out.x = smooth_grid_values(track.x, grid, seconds);
    out.y = smooth_grid_values(track.y, grid, seconds);
    out.support = track.support;
    const auto anchor = grid_anchor_index(grid);
    if (!anchor || *anchor >= out.x.size() || *anchor >= out.y.size()) return out;
    // Copies, not references: the loops below also shift the anchor itself, and reading it from
    // the array would give 0 for all points after it. With a smoothed anchor of 0.3, a neighbour
    // at 1.0 moves to 0.7.
    const double ax = out.x[*anchor];
    const double ay = out.y[*anchor];
    for (double& v : out.x) {
        if (std::isfinite(v) && std::isfinite(ax)) v -= ax;
    }
    for (double& v : out.y) {
        if (std::isfinite(v) && std::isfinite(ay)) v -= ay;
    }
    out.x[*anchor] = 0;
    out.y[*anchor] = 0;
    return out;
}

std::pair<double, double> geometric_median(std::span<const std::pair<double, double>> points) {
    std::vector<double> xs, ys;
    xs.reserve(points.size());
    ys.reserve(points.size());
    for (const auto& p : points) {
        xs.push_back(p.first);
        ys.push_back(p.second);
    }
    // The median of each coordinate is a starting point that a few far outliers can't drag away.
    // Without points both fall back to 0.
    double ex = median_of_finite_values(std::move(xs)).value_or(0);
    double ey = median_of_finite_values(std::move(ys)).value_or(0);
    for (int round = 0; round < 80; ++round) {
        double w_sum = 0, sx = 0, sy = 0;
        const std::pair<double, double>* coinciding = nullptr;
        for (const auto& p : points) {
            const double d = track_distance(p.first - ex, p.second - ey);
            // A point on the estimate would get an almost infinite weight, so it is left out of
            // the sums and handled below.
            if (d < 1e-10) {
                if (coinciding == nullptr) coinciding = &p;
                continue;
            }
            const double w = 1.0 / d;
            w_sum += w;
            sx += w * p.first;
            sy += w * p.second;
        }
        // A data point is itself the median when the unit vectors from it to the others add up to
        // a length of at most 1. For (0, 0), (3, 0) and (0, 4) the start is (0, 0) and the pull is
        // (1, 1), length 1.41, so the search goes on: the weights 1/3 and 1/4 move the estimate to
        // about (1.71, 1.71).
        if (coinciding != nullptr) {
            double ux = 0, uy = 0;
            for (const auto& p : points) {
                const double d = track_distance(p.first - coinciding->first, p.second - coinciding->second);
                if (d <= 1e-10) continue;
                ux += (p.first - coinciding->first) / d;
                uy += (p.second - coinciding->second) / d;
            }
            if (track_distance(ux, uy) <= 1.0000000001) return *coinciding;
        }
        // An empty input gathers no weight, and this return avoids dividing by zero.
        if (w_sum <= 0) return {ex, ey};
        const double nx = sx / w_sum;
        const double ny = sy / w_sum;
        const bool settled = track_distance(nx - ex, ny - ey) < 1e-8;
        ex = nx;
        ey = ny;
        if (settled) break;
    }
    return {ex, ey};
}

std::optional<ManeuverTypicalTrack> typical_track(std::span<const ManeuverAlignedTrack* const> tracks,
                                                  std::span<const double> grid, double focus_start,
                                                  double focus_end) {
    if (tracks.empty()) return std::nullopt;
    ManeuverTypicalTrack out;
    // Half of the tracks, rounded up: 5 tracks need 3 points at a grid time, 4 need 2 and one
    // needs 1.
    out.minimum_support = std::max<uint64_t>(1, (tracks.size() + 1) / 2);
    const std::size_t n = grid.size();
    out.track = empty_aligned_track(n);
    std::vector<std::pair<double, double>> points;
    points.reserve(tracks.size());
    for (std::size_t i = 0; i < n; ++i) {
        points.clear();
        for (const ManeuverAlignedTrack* t : tracks) {
            if (i < t->x.size() && i < t->y.size() && std::isfinite(t->x[i]) && std::isfinite(t->y[i])) {
                points.emplace_back(t->x[i], t->y[i]);
            }
        }
        // The count is stored even where it is too small for a point, so support above 0 doesn't
        // mean that x and y are finite.
        out.track.support[i] = points.size();
        if (points.empty() || points.size() < out.minimum_support) continue;
        std::pair<double, double> p;
        if (points.size() == 1) {
            p = points[0];
        } else if (points.size() == 2) {
            // With two points every place on the line between them has the same summed distance,
            // so the middle is chosen.
            p = {(points[0].first + points[1].first) / 2, (points[0].second + points[1].second) / 2};
        } else {
            p = geometric_median(points);
        }
        out.track.x[i] = p.first;
        out.track.y[i] = p.second;
    }
    const std::vector<std::size_t> focus = focus_grid_indices(grid, focus_start, focus_end);
    if (focus.empty()) return std::nullopt;
    auto finite_at = [&](std::size_t i) { return std::isfinite(out.track.x[i]) && std::isfinite(out.track.y[i]); };
    // Grows outwards from the focus window until the first gap on each side. With a focus of 4 to
    // 6 and points at 0, 1 and 3 to 8, the run is 3 to 8 and the points at 0 and 1 are cleared.
    // Gaps inside the focus window don't stop it.
    std::size_t first = focus.front();
    while (first > 0 && finite_at(first - 1)) --first;
    std::size_t last = focus.back();
    while (last + 1 < n && finite_at(last + 1)) ++last;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= first && i <= last) continue;
        out.track.x[i] = nan;
        out.track.y[i] = nan;
    }
    return out;
}

std::vector<ManeuverPackedRange> pack_track_points(std::vector<uint8_t>& buffer, std::span<const double> grid,
                                                   const ManeuverAlignedTrack& track,
                                                   std::vector<std::pair<double, double>>& collected) {
    std::vector<ManeuverPackedRange> ranges;
    bool open = false;
    const std::size_t n = std::min({grid.size(), track.x.size(), track.y.size()});
    for (std::size_t i = 0; i < n; ++i) {
        const double x = track.x[i];
        const double y = track.y[i];
        if (!std::isfinite(x) || !std::isfinite(y)) {
            open = false;
            continue;
        }
        if (!open) {
            // The start counts points from the beginning of the whole buffer, so many tracks can
            // share it as long as only full points are written. In a buffer of 160 bytes, a track
            // with points at 0 to 2 and 4 to 5 gives the ranges (10, 3) and (13, 2).
            ranges.push_back({buffer.size() / kManeuverTrackPointStrideBytes, 0});
            open = true;
        }
        append_packed_point<4>(
            buffer, {grid[i], x, y, static_cast<double>(i < track.support.size() ? track.support[i] : 0)});
        ++ranges.back().point_count;
        collected.emplace_back(x, y);
    }
    return ranges;
}

}  // namespace tillerwise::core::windows
