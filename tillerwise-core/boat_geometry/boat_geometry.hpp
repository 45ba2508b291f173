#pragma once
// A boat's hull placed at its GPS position in the local metric frame, turned by its course and
// by its heading, and the shortest distance from that hull to a line.

#include "json/record.hpp"

#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace tillerwise::core::boat_geometry {

struct BoatPoint {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const BoatPoint&, const BoatPoint&) = default;
};

using BoatPolygon = std::vector<BoatPoint>;

struct BoatDistance {
    BoatPoint boat;
    BoatPoint line;
    double meters = 0.0;
    friend bool operator==(const BoatDistance&, const BoatDistance&) = default;
};

struct BoatLineSegment {
    double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
};

struct BoatSceneGeometry {
    std::string contractName = "TillerwiseBoatSceneGeometry";
    uint32_t contractVersion = 1;
    std::vector<BoatPolygon> cogHulls;
    std::vector<BoatPolygon> headingHulls;
    std::optional<BoatPoint> gpsDevicePoint;
    std::optional<BoatDistance> cogDistance;
    std::optional<BoatDistance> headingDistance;
};

// Polygons in boat coordinates (x to starboard, y forward, GPS device at the origin) turned by
// the compass angle and moved to the device point; empty for an absent or non-finite angle.
std::vector<BoatPolygon> place_hulls(const std::vector<BoatPolygon>& hulls, BoatPoint device,
                                     std::optional<double> angle_deg);

// Hull-to-line distance; from the device point itself when no polygon has three points.
BoatDistance shortest_distance(BoatPoint device, const BoatLineSegment& line, const std::vector<BoatPolygon>& polygons);

// The hull polygons of the sailing class a text names (the unknown class's when nothing
// matches), with the GPS device at the class's effective position as the origin; empty when the
// class registry does not load.
std::vector<BoatPolygon> class_hull_polygons(std::string_view class_text, std::optional<double> gps_offset_from_bow_m);

BoatSceneGeometry scene_geometry(const std::vector<BoatPolygon>& hulls, BoatPoint device,
                                 std::optional<double> cog_deg, std::optional<double> heading_deg,
                                 bool report_device_point, const std::optional<BoatLineSegment>& line);

}  // namespace tillerwise::core::boat_geometry

template <>
struct tillerwise::core::json::RecordContract<tillerwise::core::boat_geometry::BoatPoint> {
    using T = tillerwise::core::boat_geometry::BoatPoint;
    static constexpr std::string_view name = "BoatPoint";
    static constexpr auto fields = std::make_tuple(json::field("x", &T::x), json::field("y", &T::y));
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::core::boat_geometry::BoatDistance> {
    using T = tillerwise::core::boat_geometry::BoatDistance;
    static constexpr std::string_view name = "BoatDistance";
    static constexpr auto fields = std::make_tuple(json::field("boat", &T::boat), json::field("line", &T::line),
                                                   json::field("meters", &T::meters));
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::core::boat_geometry::BoatSceneGeometry> {
    using T = tillerwise::core::boat_geometry::BoatSceneGeometry;
    static constexpr std::string_view name = "BoatSceneGeometry";
    static constexpr auto fields = std::make_tuple(
        json::field("contractName", &T::contractName), json::field("contractVersion", &T::contractVersion),
        json::field("cogHulls", &T::cogHulls), json::field("headingHulls", &T::headingHulls),
        json::field("gpsDevicePoint", &T::gpsDevicePoint), json::field("cogDistance", &T::cogDistance),
        json::field("headingDistance", &T::headingDistance));
};
TW_JSON_CODECS_EXTERN(tillerwise::core::boat_geometry::BoatSceneGeometry, write_text);
