#pragma once
// Race-cut positions and the recording gap in which the end of a cut falls.

#include "json/contract.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::race_cut {

// One end of a line, degrees.
struct RaceCutLinePoint {
    double lat = 0;
    double lon = 0;
    friend bool operator==(const RaceCutLinePoint&, const RaceCutLinePoint&) = default;
};

// One timed position of a route (ms since the epoch, degrees).
struct RaceCutRoutePoint {
    double ts = 0;
    double lat = 0;
    double lon = 0;
    friend bool operator==(const RaceCutRoutePoint&, const RaceCutRoutePoint&) = default;
};

struct RaceCutFinishGap {
    std::string key;
    double before_ts = 0;
    double after_ts = 0;
    double estimated_ts = 0;
    RaceCutLinePoint before_point;
    RaceCutLinePoint after_point;
    RaceCutLinePoint estimated_point;
    std::vector<RaceCutRoutePoint> route;
    std::optional<std::string> recommendation;
    std::optional<std::string> choice;
    bool requires_decision = false;
    friend bool operator==(const RaceCutFinishGap&, const RaceCutFinishGap&) = default;
};

}  // namespace tillerwise::core::race_cut

namespace tillerwise::core::json {

// Doubles read null as NaN: the records travel inside log metadata, whose writers put null
// where a value is not finite.
template <>
struct RecordContract<race_cut::RaceCutLinePoint> {
    using T = race_cut::RaceCutLinePoint;
    static constexpr std::string_view name = "RaceCutLinePoint";
    static constexpr auto fields =
        std::make_tuple(field("lat", &T::lat).null_as_nan(), field("lon", &T::lon).null_as_nan());
};

template <>
struct RecordContract<race_cut::RaceCutRoutePoint> {
    using T = race_cut::RaceCutRoutePoint;
    static constexpr std::string_view name = "RaceCutRoutePoint";
    static constexpr auto fields = std::make_tuple(field("ts", &T::ts).null_as_nan(), field("lat", &T::lat).null_as_nan(),
                                                   field("lon", &T::lon).null_as_nan());
};

template <>
struct RecordContract<race_cut::RaceCutFinishGap> {
    using T = race_cut::RaceCutFinishGap;
    static constexpr std::string_view name = "RaceCutFinishGap";
    static constexpr auto fields = std::make_tuple(
        field("key", &T::key), field("beforeTs", &T::before_ts).null_as_nan(),
        field("afterTs", &T::after_ts).null_as_nan(), field("estimatedTs", &T::estimated_ts).null_as_nan(),
        field("beforePoint", &T::before_point), field("afterPoint", &T::after_point),
        field("estimatedPoint", &T::estimated_point), field("route", &T::route),
        field("recommendation", &T::recommendation), field("choice", &T::choice),
        field("requiresDecision", &T::requires_decision));
};

}  // namespace tillerwise::core::json
