/*
 * Turns one metric of one log into curves in memory and then into packed points. Samples are
 * collected first in display units and the target bearing reference; from them a thin curve is cut
 * and smoothed directly, while curves resampled on a shared grid are merged by median and smoothed
 * by local fits. A value that is not finite marks a gap in grid curves: the fits stop at it, the
 * typical curve is trimmed at it, and packing starts a new range after it. Bearings need the
 * circular or unwrapping variant at each step, since a plain mean of 350 and 10 would be 180.
 */
#include "windows/maneuver_visuals/graph_curves.hpp"

#include "bearing_reference/bearing_conversion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace tillerwise::core::windows {
namespace {

// The circular mean of the points' finite values, in [0, 360); none when they cancel out or
// there are none.
std::optional<double> circular_mean_of_points(std::span<const ManeuverCurvePoint> points) {
    BearingVectorSum sum;
    for (const ManeuverCurvePoint& p : points) {
        if (std::isfinite(p.y)) sum.add(p.y);
    }
    return sum.mean_direction();
}

// The window must hold at least one point, because the plain mean divides by its size; both
// callers keep the point itself in it. Opposite bearings such as 0 and 180 have no mean direction,
// so the point then keeps its own value.
double smoothed_thin_value(std::span<const ManeuverCurvePoint> window, bool circular, double fallback) {
    if (circular) return circular_mean_of_points(window).value_or(fallback);
    double sum = 0;
    for (const ManeuverCurvePoint& p : window) sum += p.y;
    return sum / static_cast<double>(window.size());
}

// Solves the 3x3 system by elimination with partial pivoting; none for a pivot below 1e-12.
std::optional<std::array<double, 3>> solve_3x3(std::array<std::array<double, 4>, 3> m) {
    for (std::size_t col = 0; col < 3; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < 3; ++r) {
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
        }
        // Written as a negated comparison so that a NaN pivot is refused as well as one that is
        // too small.
        if (!(std::fabs(m[pivot][col]) >= 1e-12)) return std::nullopt;
        std::swap(m[col], m[pivot]);
        for (std::size_t r = col + 1; r < 3; ++r) {
            const double f = m[r][col] / m[col][col];
            for (std::size_t k = col; k < 4; ++k) m[r][k] -= f * m[col][k];
        }
    }
    std::array<double, 3> x{};
    // Back substitution from the last row up: row i needs the unknowns after it, which are already
    // in x.
    for (std::size_t i = 3; i-- > 0;) {
        double v = m[i][3];
        for (std::size_t k = i + 1; k < 3; ++k) v -= m[i][k] * x[k];
        x[i] = v / m[i][i];
    }
    return x;
}

}  // namespace

std::vector<ManeuverVisualSample> collect_metric_samples(const ManeuverMetricRead& read,
                                                         std::span<const ManeuverSampleRow> rows) {
    std::vector<ManeuverVisualSample> out;
    if (read.column == nullptr) return out;
    bearing_reference::BearingConversionRequest conversion;
    conversion.source_reference = read.source_reference;
    conversion.target_reference = read.target_reference;
    // What the references alone decide holds for every row: no conversion needed (the bearing
    // reduced into [0, 360)), or none possible.
    bool unchanged_bearings = false;
    if (read.is_bearing) {
        // The value 0 is a dummy: the probe asks only what the two references decide. Any other
        // failure, such as a missing declination, may differ from row to row, so the loop still
        // tries each row.
        conversion.value_deg = 0.0;
        const auto probe = bearing_reference::convert_bearing(conversion);
        if (!probe.available &&
            (probe.reason == "source_reference_unknown" || probe.reason == "target_reference_invalid")) {
            return out;
        }
        unchanged_bearings = probe.available && probe.declination_source == "not_required";
    }
    out.reserve(rows.size());
    const std::vector<double> raw = column_values_at_rows(*read.column, rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ManeuverSampleRow& r = rows[i];
        if (!std::isfinite(raw[i])) continue;
        double value = raw[i] * read.speed_factor;
        if (!std::isfinite(value)) continue;
        if (unchanged_bearings) {
            value = reduce_degrees_360(value);
        } else if (read.is_bearing) {
            conversion.value_deg = value;
            conversion.timestamp_ms = r.time_ms;
            // All the fields that vary by row are set again for each one, so a row without a
            // declination or position passes none and cannot inherit the values of the row before.
            conversion.declination_deg = read.declination ? read.declination->has_finite_value_at(r.row) : std::nullopt;
            conversion.latitude_deg = read.lat ? read.lat->has_finite_value_at(r.row) : std::nullopt;
            conversion.longitude_deg = read.lon ? read.lon->has_finite_value_at(r.row) : std::nullopt;
            const auto converted = bearing_reference::convert_bearing(conversion);
            if (!converted.available || !converted.value_deg || !std::isfinite(*converted.value_deg)) continue;
            value = *converted.value_deg;
        } else if (read.absolute) {
            value = std::fabs(value);
        }
        ManeuverVisualSample s;
        s.time_ms = r.time_ms;
        s.values[0] = value;
        out.push_back(s);
    }
    return out;
}

// Both ends are included, and a NaN time fails both comparisons and is dropped. With the anchor at
// 10000 ms, a sample at 8500 ms gets x = -1.5.
std::vector<ManeuverCurvePoint> thin_curve_points(std::span<const ManeuverVisualSample> samples, double start_ms,
                                                  double end_ms, double anchor_ms) {
    std::vector<ManeuverCurvePoint> out;
    for (const ManeuverVisualSample& s : samples) {
        if (s.time_ms >= start_ms && s.time_ms <= end_ms) out.push_back({(s.time_ms - anchor_ms) / 1000.0, s.values[0]});
    }
    return out;
}

std::vector<ManeuverCurvePoint> smooth_thin_points(std::vector<ManeuverCurvePoint> points, bool circular,
                                                   double seconds) {
    if (!(seconds > 0) || points.size() < 2) return points;
    const double half = seconds / 2;
    std::vector<ManeuverCurvePoint> out = points;
    const bool ascending =
        std::is_sorted(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
    // Without x order the window is not one contiguous run, so each point scans all the others.
    // Means are taken from the unsmoothed points and written to the copy, so no smoothed value
    // feeds another.
    if (!ascending) {
        std::vector<ManeuverCurvePoint> window;
        for (std::size_t i = 0; i < points.size(); ++i) {
            window.clear();
            for (const ManeuverCurvePoint& p : points) {
                if (p.x >= points[i].x - half && p.x <= points[i].x + half) window.push_back(p);
            }
            out[i].y = smoothed_thin_value(window, circular, points[i].y);
        }
        return out;
    }
    // Points in x order: the window is a run that slides forward.
    std::size_t lo = 0, hi = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        while (points[lo].x < points[i].x - half) ++lo;
        // Keeps the point itself inside the window, so the run is never empty. Both bounds only
        // move forward, which is why this branch depends on the sorted order.
        if (hi < i + 1) hi = i + 1;
        while (hi < points.size() && points[hi].x <= points[i].x + half) ++hi;
        out[i].y = smoothed_thin_value(std::span<const ManeuverCurvePoint>(points).subspan(lo, hi - lo), circular,
                                       points[i].y);
    }
    return out;
}

std::optional<ManeuverTypicalCurve> typical_curve(std::span<const std::vector<double>> curves,
                                                  std::span<const double> grid, double focus_start,
                                                  double focus_end, bool circular) {
    if (curves.empty()) return std::nullopt;
    ManeuverTypicalCurve out;
    // Half the curves rounded up: 5 curves need 3 values at an index, 4 need 2, and a single curve
    // needs 1.
    out.minimum_support = std::max<uint64_t>(1, (curves.size() + 1) / 2);
    const std::size_t n = grid.size();
    out.values.assign(n, std::numeric_limits<double>::quiet_NaN());
    out.support.assign(n, 0);
    std::vector<double> column;
    column.reserve(curves.size());
    for (std::size_t g = 0; g < n; ++g) {
        column.clear();
        for (const std::vector<double>& curve : curves) {
            if (g < curve.size() && std::isfinite(curve[g])) column.push_back(curve[g]);
        }
        // The support is recorded even where it is too low for a median, so it can be above zero
        // beside a NaN value.
        out.support[g] = column.size();
        if (column.size() < out.minimum_support) continue;
        const auto median = circular ? circular_median_of_finite_values(column) : median_of_finite_values(column);
        if (median) out.values[g] = *median;
    }
    const std::vector<std::size_t> focus = focus_grid_indices(grid, focus_start, focus_end);
    if (focus.empty()) return std::nullopt;
    // Walks outward from the focus window to the first gap on the left and blanks everything from
    // there to the start; the loop below does the same to the right. With the focus at indices 4
    // to 6 and a gap at 2, indices 0 to 2 become NaN and 3 stays. Gaps inside the focus window are
    // left as they are.
    for (std::size_t i = focus.front(); i-- > 0;) {
        if (std::isnan(out.values[i])) {
            std::fill(out.values.begin(), out.values.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      std::numeric_limits<double>::quiet_NaN());
            break;
        }
    }
    for (std::size_t i = focus.back() + 1; i < n; ++i) {
        if (std::isnan(out.values[i])) {
            std::fill(out.values.begin() + static_cast<std::ptrdiff_t>(i), out.values.end(),
                      std::numeric_limits<double>::quiet_NaN());
            break;
        }
    }
    return out;
}

std::vector<double> smooth_grid_values(std::vector<double> values, std::span<const double> grid, double seconds) {
    const double window = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, 30.0);
    const std::size_t n = std::min(values.size(), grid.size());
    if (n <= 2 || !(window > 0)) return values;
    // The half width is at least one quarter-second grid step. At that minimum the two neighbours
    // get only the floor weight, the system has no usable pivot, and the weighted mean returns
    // practically the value itself.
    const double h = std::max(window / 2, 0.25);
    std::vector<double> out = values;
    std::size_t run_start = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (!std::isfinite(values[j])) {
            // The next run can start only after this gap, so the backward search below never
            // reaches across it.
            run_start = j + 1;
            continue;
        }
        std::size_t a0 = j;
        while (a0 > run_start && std::fabs(grid[a0 - 1] - grid[j]) <= h + 1e-9) --a0;
        std::size_t a1 = j + 1;
        while (a1 < n && std::isfinite(values[a1]) && std::fabs(grid[a1] - grid[j]) <= h + 1e-9) ++a1;
        // A quadratic has three coefficients, so fewer than three points leave the value
        // unsmoothed.
        if (a1 - a0 < 3) continue;
        double sw = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, sy = 0, s1y = 0, s2y = 0;
        for (std::size_t a = a0; a < a1; ++a) {
            const double dt = grid[a] - grid[j];
            const double u = std::min(std::fabs(dt) / h, 1.0);
            const double base = 1 - u * u * u;
            // Tricube weight: with h = 1 and dt = 0.5, base is 0.875 and the weight about 0.67.
            // The floor keeps points at the very edge from dropping to zero.
            const double w = std::max(base * base * base, 1e-12);
            const double y = values[a];
            sw += w;
            s1 += w * dt;
            s2 += w * dt * dt;
            s3 += w * dt * dt * dt;
            s4 += w * dt * dt * dt * dt;
            sy += w * y;
            s1y += w * dt * y;
            s2y += w * dt * dt * y;
        }
        const auto fit = solve_3x3({{{sw, s1, s2, sy}, {s1, s2, s3, s1y}, {s2, s3, s4, s2y}}});
        // Offsets are measured from grid[j], so the fitted value there is just the constant term.
        // Without a solution the weighted mean stands in, which always exists because the weights
        // are positive.
        out[j] = fit && std::isfinite((*fit)[0]) ? (*fit)[0] : sy / sw;
    }
    return out;
}

std::vector<double> smooth_grid_angles(std::vector<double> values, std::span<const double> grid, double seconds) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) continue;
        const double d = reduce_degrees_360(values[i]);
        // The first value of each run starts a fresh unwrapping; there is no neighbour to continue
        // from.
        if (i == 0 || !std::isfinite(values[i - 1])) {
            values[i] = d;
            continue;
        }
        const double previous = values[i - 1];
        // Adds the shortest turn, in [-180, 180), to the unwrapped previous value. From 350 to 10:
        // 10 - 350 + 540 = 200, less 180 is 20, so the value becomes 370 and the fit sees no jump.
        values[i] = previous + (reduce_degrees_360(d - reduce_degrees_360(previous) + 540.0) - 180.0);
    }
    values = smooth_grid_values(std::move(values), grid, seconds);
    for (double& v : values) {
        if (std::isfinite(v)) v = reduce_degrees_360(v);
    }
    return values;
}

std::vector<ManeuverPackedRange> pack_curve_points(std::vector<uint8_t>& buffer,
                                                   std::span<const ManeuverCurvePoint> points,
                                                   const std::vector<uint64_t>* support) {
    std::vector<ManeuverPackedRange> ranges;
    bool open = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const ManeuverCurvePoint& p = points[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            open = false;
            continue;
        }
        if (!open) {
            // The start is counted in points from the beginning of the shared buffer, so the
            // buffer must hold whole 12-byte points only. Finite, finite, NaN, finite into an
            // empty buffer gives the ranges {0, 2} and {2, 1}.
            ranges.push_back({buffer.size() / kManeuverGraphPointStrideBytes, 0});
            open = true;
        }
        // The support is looked up by the index in points, not by the packed position, so skipped
        // points do not shift it.
        const double s = support != nullptr && i < support->size() ? static_cast<double>((*support)[i]) : 1.0;
        append_packed_point<3>(buffer, {p.x, p.y, s});
        ++ranges.back().point_count;
    }
    return ranges;
}

}  // namespace tillerwise::core::windows
