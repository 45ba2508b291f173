#pragma once
// The saved race course of a log: family, laps, visit kinds, surveyed mark geometry,
// left-out offset visits and per-boat passages and evidence windows.

#include "json/codec.hpp"
#include "json/record.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace tillerwise::core::log_metadata {

// One geographic position, degrees.
struct Point {
    double lat = 0;
    double lon = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// The geometry of a gate or mark: one or two points, a status, a radius and evidence text.
struct Geometry {
    Point a;
    std::optional<Point> b;
    std::string status;
    double radius_m = 0;
    std::string evidence;
    friend bool operator==(const Geometry&, const Geometry&) = default;
};

// Visit id ("kind:lap") to a time, per boat.
using PassageTimes = std::map<std::string, std::map<std::string, double>>;
// Visit id to a window [from, to], per boat.
using EvidenceWindows = std::map<std::string, std::map<std::string, std::array<double, 2>>>;

struct Course {
    uint32_t version = 0;
    std::string family;
    bool family_confirmed = true;
    uint32_t laps = 0;
    std::string finish;
    std::string top;
    std::string bottom;
    std::map<std::string, Geometry> positions;
    std::set<uint32_t> removed_offsets;
    PassageTimes passages;
    EvidenceWindows evidence_windows;
    PassageTimes automatic_passages;
    friend bool operator==(const Course&, const Course&) = default;
};

}  // namespace tillerwise::core::log_metadata

namespace tillerwise::core::json {

// Doubles read null as NaN: these records travel inside log metadata, whose writers put
// null where a value is not finite.
template <>
struct RecordContract<log_metadata::Point> {
    using T = log_metadata::Point;
    static constexpr std::string_view name = "Point";
    static constexpr auto fields =
        std::make_tuple(field("lat", &T::lat).null_as_nan(), field("lon", &T::lon).null_as_nan());
};
TW_JSON_CODECS_EXTERN(log_metadata::Point, read_text, read_value, to_value);

template <>
struct RecordContract<log_metadata::Geometry> {
    using T = log_metadata::Geometry;
    static constexpr std::string_view name = "Geometry";
    static constexpr auto fields = std::make_tuple(
        field("a", &T::a), field("b", &T::b).defaulted(), field("status", &T::status),
        field("radiusM", &T::radius_m).null_as_nan(), field("evidence", &T::evidence).defaulted());
};
TW_JSON_CODECS_EXTERN(log_metadata::Geometry, read_value);

template <>
struct RecordContract<log_metadata::Course> {
    using T = log_metadata::Course;
    static constexpr std::string_view name = "Course";
    static constexpr auto fields = std::make_tuple(
        field("version", &T::version), field("family", &T::family),
        field("familyConfirmed", &T::family_confirmed).defaulted(true), field("laps", &T::laps),
        field("finish", &T::finish), field("top", &T::top), field("bottom", &T::bottom),
        field("positions", &T::positions).defaulted(), field("removedOffsets", &T::removed_offsets).defaulted(),
        field("passages", &T::passages).null_as_nan().defaulted(),
        field("evidenceWindows", &T::evidence_windows).null_as_nan().defaulted(),
        field("automaticPassages", &T::automatic_passages).null_as_nan().defaulted());
};
TW_JSON_CODECS_EXTERN(log_metadata::Course, read_text, read_value, to_value);

}  // namespace tillerwise::core::json
