/*
 * Places hull polygons around a device point and measures how close they come to a line segment.
 * scene_geometry places the same hulls twice, by course and by heading, and passes each result to
 * shortest_distance. That function returns zero on contact and otherwise the closest pair of
 * points found among vertices and segment ends. Nothing is kept between calls.
 */
#include "boat_geometry/boat_geometry.hpp"

#include "geo/distance.hpp"
#include "sailing_class/sailing_class.hpp"

#include <cmath>
#include <limits>

namespace tillerwise::core::boat_geometry {

namespace {

// The point of segment a-b nearest to p (a itself for a segment of zero length).
BoatPoint project(BoatPoint p, BoatPoint a, BoatPoint b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double length_sq = dx * dx + dy * dy;
    if (length_sq == 0.0) return a;
    double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / length_sq;
    // Clamping keeps the result on the segment: for a = (0,0), b = (4,0) and p = (6,3), t is 1.5
    // before and 1 after, which gives b.
    t = std::fmax(0.0, std::fmin(1.0, t));
    return {a.x + t * dx, a.y + t * dy};
}

double distance(BoatPoint a, BoatPoint b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Even-odd test: a ray towards greater x flips the result at each edge it crosses. In a square
// from 0 to 2, the point (1,1) crosses only the edge at x = 2 and is inside. The first half of the
// condition skips horizontal edges, so the division never has a zero divisor.
bool inside(BoatPoint p, const BoatPolygon& polygon) {
    bool in = false;
    for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
        const BoatPoint& vi = polygon[j];
        const BoatPoint& vj = polygon[i];
        if ((p.y < vi.y) != (p.y < vj.y) && p.x < vi.x + (p.y - vi.y) * (vj.x - vi.x) / (vj.y - vi.y)) in = !in;
    }
    return in;
}

}  // namespace

std::vector<BoatPolygon> place_hulls(const std::vector<BoatPolygon>& hulls, BoatPoint device,
                                     std::optional<double> angle_deg) {
    std::vector<BoatPolygon> out;
    if (!angle_deg || !std::isfinite(*angle_deg)) return out;
    const double a = *angle_deg * geo::kRadiansPerDegree;
    const double c = std::cos(a);
    const double s = std::sin(a);
    out.reserve(hulls.size());
    for (const BoatPolygon& polygon : hulls) {
        BoatPolygon placed;
        placed.reserve(polygon.size());
        // A positive angle turns clockwise, as on a compass. At 90 degrees a point 5 m ahead,
        // (0,5), lands at device.x + 5, device.y.
        for (const BoatPoint& p : polygon) placed.push_back({device.x + p.x * c + p.y * s, device.y - p.x * s + p.y * c});
        out.push_back(std::move(placed));
    }
    return out;
}

BoatDistance shortest_distance(BoatPoint device, const BoatLineSegment& line, const std::vector<BoatPolygon>& polygons) {
    const BoatPoint a{line.x1, line.y1};
    const BoatPoint b{line.x2, line.y2};
    BoatDistance best;
    best.boat = device;
    best.line = project(device, a, b);
    best.meters = distance(device, best.line);
    bool any_hull = false;
    for (const BoatPolygon& polygon : polygons) any_hull = any_hull || polygon.size() >= 3;
    // The device point is only the fallback. With a real hull its distance is dropped to infinity,
    // otherwise a device closer than the hull outline would win.
    if (any_hull) best.meters = std::numeric_limits<double>::infinity();
    auto offer = [&](BoatPoint boat, BoatPoint on_line) {
        const double d = distance(boat, on_line);
        // The strict comparison keeps the earlier pair on a tie.
        if (d < best.meters) best = {boat, on_line, d};
    };
    for (const BoatPolygon& polygon : polygons) {
        if (polygon.size() < 3) continue;
        // A line lying wholly inside the hull crosses no edge, so its ends are tested before the
        // edges.
        if (inside(a, polygon)) return {a, a, 0.0};
        if (inside(b, polygon)) return {b, b, 0.0};
        for (std::size_t i = 0; i < polygon.size(); ++i) {
            const BoatPoint& vi = polygon[i];
            // The remainder joins the last vertex to the first, so polygons need not repeat their
            // starting point.
            const BoatPoint& vj = polygon[(i + 1) % polygon.size()];
            const double ex = vj.x - vi.x, ey = vj.y - vi.y;
            const double lx = b.x - a.x, ly = b.y - a.y;
            const double cross = ex * ly - ey * lx;
            // Nearly parallel pairs skip the intersection, whose divisor would be close to zero,
            // and are handled by the projections below.
            if (std::fabs(cross) > 1e-12) {
                const double wx = a.x - vi.x, wy = a.y - vi.y;
                // Solves vi + t * e = a + u * l. Edge (0,0)-(2,0) and line (1,-1)-(1,1) give cross
                // 4, t = 0.5, u = 0.5 and the hit (1,0).
                const double t = (wx * ly - wy * lx) / cross;  // along the edge
                const double u = (wx * ey - wy * ex) / cross;  // along the line
                if (t >= 0.0 && t <= 1.0 && u >= 0.0 && u <= 1.0) {
                    const BoatPoint hit{vi.x + t * ex, vi.y + t * ey};
                    return {hit, hit, 0.0};
                }
            }
            // Two segments that do not cross are closest at an end of one of them, so these four
            // candidates are enough.
            offer(vi, project(vi, a, b));
            offer(vj, project(vj, a, b));
            offer(project(a, vi, vj), a);
            offer(project(b, vi, vj), b);
        }
    }
    return best;
}

std::vector<BoatPolygon> class_hull_polygons(std::string_view class_text, std::optional<double> gps_offset_from_bow_m) {
    std::vector<BoatPolygon> out;
    const auto resolved = sailing_class::resolve_sailing_class(class_text, gps_offset_from_bow_m, false);
    if (!resolved) return out;
    for (const sailing_class::SailingClassPolygon& polygon : resolved->hull_polygons_meters) {
        BoatPolygon converted;
        converted.reserve(polygon.size());
        for (const sailing_class::SailingClassPoint& p : polygon) converted.push_back({p.x, p.y});
        out.push_back(std::move(converted));
    }
    return out;
}

BoatSceneGeometry scene_geometry(const std::vector<BoatPolygon>& hulls, BoatPoint device,
                                 std::optional<double> cog_deg, std::optional<double> heading_deg,
                                 bool report_device_point, const std::optional<BoatLineSegment>& line) {
    BoatSceneGeometry out;
    out.cogHulls = place_hulls(hulls, device, cog_deg);
    out.headingHulls = place_hulls(hulls, device, heading_deg);
    if (line) {
        // A missing angle leaves the hull list empty, yet the distance is still set, measured from
        // the device point. Both distances stay unset only when there is no line.
        out.cogDistance = shortest_distance(device, *line, out.cogHulls);
        out.headingDistance = shortest_distance(device, *line, out.headingHulls);
    }
    if (report_device_point) out.gpsDevicePoint = device;
    return out;
}

}  // namespace tillerwise::core::boat_geometry

// The compiled codecs of the records of boat_geometry.hpp.
TW_JSON_CODECS(tillerwise::core::boat_geometry::BoatSceneGeometry, write_text);
