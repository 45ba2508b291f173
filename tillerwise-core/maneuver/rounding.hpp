#pragma once
// Mark roundings: one event per leg change from upwind to downwind (bear-away), downwind to
// upwind (round-up) or reach/offset to downwind, with its window, the upwind distance made
// before and after, and speed and VMG at the rounding. One algorithm, two entries: the packed
// IPC request (columns read in place) and the resident log's own columns.

#include "json/record.hpp"
#include "base/result.hpp"
#include "json/value.hpp"
#include "maneuver/packed_requests.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::maneuver {

struct ManeuverRoundingValues {
    std::string legFrom;
    std::string legTo;
    double sog = 0, vmg = 0, updistabs = 0, preupdistm = 0, postupdistm = 0, updistm = 0;  // NaN: none
};

struct ManeuverRoundingEvent {
    std::string type;
    std::string family = "rounding";
    double eventTs = 0;
    uint64_t sourceIndex = 0;
    std::string prevLegKind;
    std::string nextLegKind;
    std::optional<int32_t> prevLegNo;
    std::optional<int32_t> nextLegNo;
    std::string transitionLabel;
    std::string roundingClass;
    double windowStartTs = 0;
    double windowEndTs = 0;
    ManeuverRoundingValues values;
};

struct ManeuverRoundingProfile {
    bool native = true;
    uint32_t rowCount = 0, legCount = 0, count = 0;
    uint64_t inputBytes = 0;
};

struct ManeuverRoundingPackedResponse {
    std::string transportMode = "packed_maneuver_roundings";
    std::string parseMode = "packed_columns";
    uint32_t rowCount = 0;
    std::vector<ManeuverRoundingEvent> events;
    ManeuverRoundingProfile profile;
};

// Reads the columns in place; the caller keeps (and releases) the request and its buffer.
Result<ManeuverRoundingPackedResponse> compute_maneuver_roundings_packed(const ManeuverRoundingPackedRequest& request);

// A resident log's columns; the row count is the length of `ts`.
struct ManeuverRoundingSeries {
    std::span<const double> ts;
    std::optional<std::span<const double>> lat, lon, twd, twd_sgp_deg, sog, vmg, updistabs;
};

Result<std::vector<ManeuverRoundingEvent>> compute_maneuver_roundings(const ManeuverRoundingSeries& columns,
                                                                      const std::vector<ManeuverRoundingLeg>& legs,
                                                                      double pre_sec, double post_sec);

// The leg kind trimmed, lower-cased and reduced to "upwind", "downwind", "offset" or "reach"
// when it contains one of them.
std::string normalize_rounding_leg_kind(std::string_view kind);

// Part of the value-tree decoders: one leg from a parsed JSON value.
Result<ManeuverRoundingLeg> deserialize_maneuver_rounding_leg_value(json::Value value);

}  // namespace tillerwise::core::maneuver

namespace tillerwise::core::json {

template <>
struct RecordContract<maneuver::ManeuverRoundingValues> {
    using T = maneuver::ManeuverRoundingValues;
    static constexpr std::string_view name = "ManeuverRoundingValues";
    static constexpr auto fields = std::make_tuple(
        field("legFrom", &T::legFrom), field("legTo", &T::legTo), field("sog", &T::sog), field("vmg", &T::vmg),
        field("updistabs", &T::updistabs), field("preupdistm", &T::preupdistm),
        field("postupdistm", &T::postupdistm), field("updistm", &T::updistm));
};

template <>
struct RecordContract<maneuver::ManeuverRoundingEvent> {
    using T = maneuver::ManeuverRoundingEvent;
    static constexpr std::string_view name = "ManeuverRoundingEvent";
    static constexpr auto fields = std::make_tuple(
        field("type", &T::type), field("family", &T::family), field("eventTs", &T::eventTs),
        field("sourceIndex", &T::sourceIndex), field("prevLegKind", &T::prevLegKind),
        field("nextLegKind", &T::nextLegKind), field("prevLegNo", &T::prevLegNo), field("nextLegNo", &T::nextLegNo),
        field("transitionLabel", &T::transitionLabel), field("roundingClass", &T::roundingClass),
        field("windowStartTs", &T::windowStartTs), field("windowEndTs", &T::windowEndTs),
        field("values", &T::values));
};
TW_JSON_CODECS_EXTERN(maneuver::ManeuverRoundingEvent, to_value);

template <>
struct RecordContract<maneuver::ManeuverRoundingProfile> {
    using T = maneuver::ManeuverRoundingProfile;
    static constexpr std::string_view name = "ManeuverRoundingProfile";
    static constexpr auto fields =
        std::make_tuple(field("native", &T::native), field("rowCount", &T::rowCount), field("legCount", &T::legCount),
                        field("count", &T::count), field("inputBytes", &T::inputBytes));
};

template <>
struct RecordContract<maneuver::ManeuverRoundingPackedResponse> {
    using T = maneuver::ManeuverRoundingPackedResponse;
    static constexpr std::string_view name = "ManeuverRoundingPackedResponse";
    static constexpr auto fields = std::make_tuple(
        field("transportMode", &T::transportMode), field("parseMode", &T::parseMode), field("rowCount", &T::rowCount),
        field("events", &T::events), field("profile", &T::profile));
};
TW_JSON_CODECS_EXTERN(maneuver::ManeuverRoundingPackedResponse, write_text);

}  // namespace tillerwise::core::json
