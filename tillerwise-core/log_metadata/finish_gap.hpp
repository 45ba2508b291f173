#pragma once
// Race-cut positions and the recording gap in which the end of a cut falls.

#include "json/record.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::log_metadata {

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

// The port and starboard ends of a start or finish line.
struct RaceCutLine {
    RaceCutLinePoint port;
    RaceCutLinePoint stbd;
    friend bool operator==(const RaceCutLine&, const RaceCutLine&) = default;
};

// The user's choice for the gap whose key it names.
struct RaceCutGapDecision {
    std::string key;
    std::string choice;
    friend bool operator==(const RaceCutGapDecision&, const RaceCutGapDecision&) = default;
};

inline constexpr double kFinishGapMinimumMs = 10000.0;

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

// "interpolated", "last_point" or "next_point".
bool is_finish_gap_choice(std::string_view choice);

// The log id text and the seven numbers' IEEE-754 bit patterns in lower-case hex, joined by ":".
std::string finish_gap_key(std::string_view log_id, double before_ts, double after_ts, double estimated_ts,
                           RaceCutLinePoint before, RaceCutLinePoint after);

// The gap between rows i - 1 and i of the run in which the finish time `x` falls, when it is
// longer than 10 s and both rows have positions; its choice from the first usable decision
// with its key.
std::optional<RaceCutFinishGap> estimate_finish_gap(std::string_view log_id, std::span<const double> ts,
                                                    std::span<const double> lat, std::span<const double> lon,
                                                    double x, std::size_t i,
                                                    std::span<const RaceCutGapDecision> decisions);

// `before_ts` for "last_point", `after_ts` for "next_point", else `estimated_ts`.
double finish_boundary_ts(const RaceCutFinishGap& gap);
// Decided, and its boundary time is exactly `t`.
bool finish_boundary_matches(const RaceCutFinishGap& gap, double t);

}  // namespace tillerwise::core::log_metadata

namespace tillerwise::core::json {

template <>
struct RecordContract<log_metadata::RaceCutLine> {
    using T = log_metadata::RaceCutLine;
    static constexpr std::string_view name = "RaceCutLine";
    static constexpr auto fields = std::make_tuple(field("port", &T::port), field("stbd", &T::stbd));
};
TW_JSON_CODECS_EXTERN(log_metadata::RaceCutLine, to_value);

template <>
struct RecordContract<log_metadata::RaceCutGapDecision> {
    using T = log_metadata::RaceCutGapDecision;
    static constexpr std::string_view name = "RaceCutGapDecision";
    static constexpr auto fields = std::make_tuple(field("key", &T::key), field("choice", &T::choice));
};

// Doubles read null as NaN: the records travel inside log metadata, whose writers put null
// where a value is not finite.
template <>
struct RecordContract<log_metadata::RaceCutLinePoint> {
    using T = log_metadata::RaceCutLinePoint;
    static constexpr std::string_view name = "RaceCutLinePoint";
    static constexpr auto fields =
        std::make_tuple(field("lat", &T::lat).null_as_nan(), field("lon", &T::lon).null_as_nan());
};
TW_JSON_CODECS_EXTERN(log_metadata::RaceCutLinePoint, read_value);

template <>
struct RecordContract<log_metadata::RaceCutRoutePoint> {
    using T = log_metadata::RaceCutRoutePoint;
    static constexpr std::string_view name = "RaceCutRoutePoint";
    static constexpr auto fields = std::make_tuple(field("ts", &T::ts).null_as_nan(), field("lat", &T::lat).null_as_nan(),
                                                   field("lon", &T::lon).null_as_nan());
};
TW_JSON_CODECS_EXTERN(log_metadata::RaceCutRoutePoint, read_value);

template <>
struct RecordContract<log_metadata::RaceCutFinishGap> {
    using T = log_metadata::RaceCutFinishGap;
    static constexpr std::string_view name = "RaceCutFinishGap";
    static constexpr auto fields = std::make_tuple(
        field("key", &T::key), field("beforeTs", &T::before_ts).null_as_nan(),
        field("afterTs", &T::after_ts).null_as_nan(), field("estimatedTs", &T::estimated_ts).null_as_nan(),
        field("beforePoint", &T::before_point), field("afterPoint", &T::after_point),
        field("estimatedPoint", &T::estimated_point), field("route", &T::route),
        field("recommendation", &T::recommendation), field("choice", &T::choice),
        field("requiresDecision", &T::requires_decision));
};
TW_JSON_CODECS_EXTERN(log_metadata::RaceCutFinishGap, read_text, read_value, to_value);

}  // namespace tillerwise::core::json
