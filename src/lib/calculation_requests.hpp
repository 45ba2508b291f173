#pragma once
// The request records of the native calculation commands that the page runs on packed
// columns (maneuver side changes, SailGP transitions and invert timing, mark roundings, the
// cross-log comparison): each carries its input columns as slices of one byte buffer. Read
// from a JSON object or from an array of the fields in declared order, at every level.

#include "json/contract.hpp"
#include "json/record.hpp"
#include "maneuver/packed_requests.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::shell::calculation {

// The maneuver requests are the core kernels' own records.
using core::maneuver::ByteRange;
using core::maneuver::ByteRangeOf;
using core::maneuver::ManeuverColumnsRequest;
using core::maneuver::ManeuverInputColumnRef;
using core::maneuver::ManeuverPackedRequest;
using core::maneuver::ManeuverRoundingByteRange;
using core::maneuver::ManeuverRoundingColumnRef;
using core::maneuver::ManeuverRoundingColumnsRequest;
using core::maneuver::ManeuverRoundingLeg;
using core::maneuver::ManeuverRoundingPackedRequest;
using core::maneuver::ManeuverTypeConfig;
using core::maneuver::SailGpInvertTimingColumnsRequest;
using core::maneuver::SailGpInvertTimingPackedRequest;
using core::maneuver::SailGpTransitionColumnsRequest;
using core::maneuver::SailGpTransitionPackedRequest;
using CrossLogByteRange = ByteRangeOf<2>;

struct CrossLogInputColumnRef {
    std::optional<std::string> key;
    std::string type;
    CrossLogByteRange bytes;
    uint64_t length = 0;
};

struct CrossLogSeriesRef {
    CrossLogInputColumnRef idx;
    CrossLogInputColumnRef val;
};

struct CurrentLegEntryRequest {
    std::string log_id;
    uint64_t length = 0;
    CrossLogInputColumnRef ts, x, y, updistabs;
    std::optional<CrossLogSeriesRef> leg_series;
    std::optional<CrossLogSeriesRef> leg_kind_series;
    bool is_race_log = false;
    std::optional<double> race_start_time;
};

struct CrossLogDerivedPackedRequest {
    std::vector<uint8_t> packed_bytes;
    std::vector<CurrentLegEntryRequest> entries;
    std::vector<std::string> open_log_ids;
    std::optional<std::vector<std::string>> cross_log_open_log_ids;
    std::optional<double> max_gap_ms;
    bool detailed_profiling = false;
};

}  // namespace tillerwise::shell::calculation

namespace tillerwise::core::json {

template <>
struct RecordContract<shell::calculation::CrossLogInputColumnRef> {
    using T = shell::calculation::CrossLogInputColumnRef;
    static constexpr std::string_view name = "CrossLogInputColumnRef";
    static constexpr auto fields = std::make_tuple(field("key", &T::key), field("type", &T::type),
                                                   field("bytes", &T::bytes), field("length", &T::length));
};

template <>
struct RecordContract<shell::calculation::CrossLogSeriesRef> {
    using T = shell::calculation::CrossLogSeriesRef;
    static constexpr std::string_view name = "CrossLogSeriesRef";
    static constexpr auto fields = std::make_tuple(field("idx", &T::idx), field("val", &T::val));
};

template <>
struct RecordContract<shell::calculation::CurrentLegEntryRequest> {
    using T = shell::calculation::CurrentLegEntryRequest;
    static constexpr std::string_view name = "CurrentLegEntryRequest";
    static constexpr auto fields = std::make_tuple(
        field("logId", &T::log_id), field("length", &T::length), field("ts", &T::ts), field("x", &T::x),
        field("y", &T::y), field("updistabs", &T::updistabs), field("legSeries", &T::leg_series),
        field("legKindSeries", &T::leg_kind_series), field("isRaceLog", &T::is_race_log).defaulted(),
        field("raceStartTime", &T::race_start_time));
};

template <>
struct RecordContract<shell::calculation::CrossLogDerivedPackedRequest> {
    using T = shell::calculation::CrossLogDerivedPackedRequest;
    static constexpr std::string_view name = "CrossLogDerivedPackedRequest";
    static constexpr auto fields = std::make_tuple(
        field("packedBytes", &T::packed_bytes).defaulted(), field("entries", &T::entries),
        field("openLogIds", &T::open_log_ids), field("crossLogOpenLogIds", &T::cross_log_open_log_ids),
        field("maxGapMs", &T::max_gap_ms), field("detailedProfiling", &T::detailed_profiling).defaulted());
};

}  // namespace tillerwise::core::json
