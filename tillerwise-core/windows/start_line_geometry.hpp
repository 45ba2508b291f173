#pragma once
// Start line geometry in a flat local frame (metres east and north of an origin): metre scales,
// line bias against the wind and its triangle, hull distance to the line, the state of a boat
// at the gun, and where it crossed the line.

#include "sailing_class/sailing_class.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
struct ResidentLeanLog;
struct ResidentMetricColumn;
}

namespace tillerwise::core::windows::start_window {

struct LocalPoint {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const LocalPoint&, const LocalPoint&) = default;
};

struct StartProjection {
    double origin_lat = 0.0;
    double origin_lon = 0.0;
    double lon_scale = 0.0;
    double lat_scale = 0.0;

    LocalPoint local(double lat, double lon) const { return {(lon - origin_lon) * lon_scale, (lat - origin_lat) * lat_scale}; }
};

// Port end P, starboard end S and the unit normal, positive behind the line.
struct StartLineLocal {
    LocalPoint port;
    LocalPoint starboard;
    double nx = 0.0;
    double ny = 0.0;

    static StartLineLocal between(LocalPoint port, LocalPoint starboard);
    double signed_distance(LocalPoint q) const { return (q.x - starboard.x) * nx + (q.y - starboard.y) * ny; }
};

struct StartBias {
    double lineLengthM = 0.0;
    double lineBearingDeg = 0.0;
    double biasAngleDeg = 0.0;
    double lineBiasDistanceM = 0.0;
};

struct StartBiasTriangle {
    LocalPoint lower;
    LocalPoint upper;
    LocalPoint corner;
    double heightM = 0.0;
};

struct StartSample {
    std::optional<double> sog;
    std::optional<double> cog;
    std::optional<double> heading;
    std::optional<double> distance_to_leader;
    std::optional<double> value;
    double time_ms = 0.0;
    double lat = 0.0;
    double lon = 0.0;
    friend bool operator==(const StartSample&, const StartSample&) = default;
};

struct StartLineCrossing {
    double time_ms = 0.0;
    double lat = 0.0;
    double lon = 0.0;
};

struct StartReachReference {
    bool enabled = true;
    LocalPoint m1Local;
    std::string source;
    bool manual = false;
};

using HullPolygons = std::vector<std::vector<LocalPoint>>;

// A class's hull outlines in the boat frame as local points; outlines of fewer than three points
// are dropped.
HullPolygons local_hull_polygons(const std::vector<sailing_class::SailingClassPolygon>& polygons);

// [0, 360) and (−180, 180].
double reduce_degrees(double angle);
double wrap_degrees(double angle);

// (latitude scale, longitude scale) in metres per degree; NaN for a non-finite latitude.
std::pair<double, double> metres_per_degree_at(double lat_deg);

std::optional<StartBias> start_line_bias(double port_lat, double port_lon, double starboard_lat, double starboard_lon,
                                         double wind_deg);
StartBiasTriangle start_bias_triangle(LocalPoint port, LocalPoint starboard, double wind_deg);

// The smallest signed distance of the hull, turned to `heading_deg` and placed at (x, y).
std::optional<double> hull_line_distance_extreme(const HullPolygons& polygons, const StartLineLocal& line, double x,
                                                 double y, double heading_deg);

// The sample at `time_ms` and the index of the sample at or before it.
std::optional<std::pair<StartSample, std::size_t>> interpolate_start_sample(const std::vector<StartSample>& samples,
                                                                            double time_ms);

std::optional<double> nearest_finite_heading(const std::vector<StartSample>& samples, std::size_t index);
std::optional<double> nearest_finite_cog(const std::vector<StartSample>& samples, std::size_t index);
std::optional<double> nearest_finite_speed(const std::vector<StartSample>& samples, std::size_t index);
std::optional<double> nearest_finite_value(const std::vector<StartSample>& samples, std::size_t index);

// The times in which a crossing belongs to the start of a gun, both ends included.
struct StartCrossingSpan {
    double from_ms = -std::numeric_limits<double>::infinity();
    double to_ms = std::numeric_limits<double>::infinity();
};

// The span of the start a gun fires: where the log numbers its races, the rows of the race that
// holds the gun; a log cut to one race (its metadata names the race), the whole log; otherwise
// five minutes either side of the gun.
StartCrossingSpan start_crossing_span(const model::ResidentLeanLog& log, const model::ResidentMetricColumn& ts,
                                      double gun_time_ms);

// `basis` "hull" measures the turned hull, anything else the device position. Only crossings
// within `span` count.
std::optional<StartLineCrossing> find_start_line_crossing(const std::vector<StartSample>& samples, const StartSample& gun,
                                                          const StartProjection& projection, const StartLineLocal& line,
                                                          const HullPolygons& polygons, std::string_view basis,
                                                          double gun_time_ms, StartCrossingSpan span = {});

std::optional<double> reach_offset_along_line(const std::optional<StartReachReference>& reach, LocalPoint port,
                                              LocalPoint starboard, const std::optional<StartBias>& bias, double t);

// The saved first reach mark of the first open log whose course is a reaching start; none when
// that log has no valid mark (later logs are not asked) or no log has such a course.
std::optional<StartReachReference> resolve_reach_start_reference(const model::CoreSession& session);

}  // namespace tillerwise::core::windows::start_window
