/*
 * Declares the maneuver requests as plain structs and, in the json namespace, the tables that map
 * their JSON keys to members. A request carries its row count, its settings, one byte vector and a
 * columns record whose references point into that vector by offset. Parsing only fills the
 * structs; whether a reference fits the bytes and the row count is a separate check that has to
 * come before a kernel relies on it. Each table's row order is also the array layout, so rows
 * cannot be reordered freely.
 */
#pragma once
// The request records of the packed maneuver kernels (side changes, SailGP transitions and
// invert timing, mark roundings): each carries its input columns as slices of one byte buffer.
// Read from a JSON object or from an array of the fields in declared order, at every level.

#include "json/contract.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::maneuver {


// A slice of the request's `packedBytes`; one type per record family, for the messages.
template <int Family>
struct ByteRangeOf {
    // Both members count bytes, and the offset starts at the beginning of the byte vector, not at
    // the previous column.
    uint64_t offset = 0;
    uint64_t byte_length = 0;
};
using ByteRange = ByteRangeOf<0>;
using ManeuverRoundingByteRange = ByteRangeOf<1>;

// `length` counts elements and bytes.byte_length counts bytes, so 100 rows of f32 have length 100
// and byte_length 400. The two arrive independently and may disagree; resolve_column takes the
// smaller extent, while validate_column_ref rejects a column too short for the rows asked for.
struct ManeuverInputColumnRef {
    // Filled in by start_f64_column, but not consulted when a column is resolved or checked; error
    // messages use the slot name passed by the caller.
    std::optional<std::string> key;
    // Kept as the text received, so an unknown type still parses and is only rejected by
    // validate_column_ref.
    std::string type;
    ByteRange bytes;
    uint64_t length = 0;
};

// Each threshold is optional, so a missing setting stays distinct from an explicit 0. The struct
// holds no default numbers, which leaves the choice to the code that uses it.
struct ManeuverTypeConfig {
    std::optional<double> min_angle_deg;
    std::optional<double> min_lateral_dist_bl;
    std::optional<double> pre_sec;
    std::optional<double> post_sec;
    std::optional<double> sail_before_sec;
    std::optional<double> sail_after_sec;
};

// None of these six is optional, so a request has to describe all of them.
struct ManeuverColumnsRequest {
    ManeuverInputColumnRef ts, x, y, rotated_x, atw, starboard;
};

struct ManeuverPackedRequest {
    uint64_t row_count = 0;
    // The initialiser serves requests built in code. The table gives windDeg no default, so it
    // does not stand in for a missing key.
    double wind_deg = 0.0;
    std::optional<double> boat_length_m;
    std::optional<double> min_time_between_tacks_sec;
    std::optional<double> min_time_between_gybes_sec;
    // Has three states: unset, on and off. Testing only whether it holds a value would take an
    // explicit false for on.
    std::optional<bool> gybe_enabled;
    // Tacks and gybes share one config type but are set separately, and either may be absent.
    std::optional<ManeuverTypeConfig> tack;
    std::optional<ManeuverTypeConfig> gybe;
    std::vector<uint8_t> packed_bytes;
    ManeuverColumnsRequest columns;
};

struct SailGpTransitionColumnsRequest {
    ManeuverInputColumnRef ts;
    ManeuverInputColumnRef sailgpmode;
    ManeuverInputColumnRef heel_windward;
    // The only optional column of this record; test it before passing it on to a reader.
    std::optional<ManeuverInputColumnRef> heel_deg_windward;
    ManeuverInputColumnRef length_rh_lw_mm;
};

struct SailGpTransitionPackedRequest {
    uint64_t row_count = 0;
    std::optional<double> pre_sec;
    std::optional<double> post_sec;
    std::optional<double> pre_stable_sec;
    std::optional<double> pre_hiccup_max_sec;
    std::vector<uint8_t> packed_bytes;
    SailGpTransitionColumnsRequest columns;
};

struct SailGpInvertTimingColumnsRequest {
    ManeuverInputColumnRef ts, angle_ca1_deg, event_type_code, event_source_index, event_ts, maneuver_start_ts,
        maneuver_end_ts;
};

// Has two counts, so its columns need not all be equally long. validate_column_ref takes the
// required length per call, and each column must be checked against the count it is indexed by.
struct SailGpInvertTimingPackedRequest {
    uint64_t row_count = 0;
    uint64_t event_count = 0;
    std::optional<std::string> invert_twa_source;
    std::optional<std::string> ca1_source;
    std::vector<uint8_t> packed_bytes;
    SailGpInvertTimingColumnsRequest columns;
};

// Has no key and uses the other byte range family, so it does not convert to
// ManeuverInputColumnRef. To resolve it, pass type, offset, byte_length and length to the overload
// of resolve_column that takes them separately.
struct ManeuverRoundingColumnRef {
    std::string type;
    ManeuverRoundingByteRange bytes;
    uint64_t length = 0;
};

struct ManeuverRoundingColumnsRequest {
    ManeuverRoundingColumnRef ts;
    // The optional applies to each name in this declaration, so only ts is certain to be there.
    std::optional<ManeuverRoundingColumnRef> lat, lon, twd, twd_sgp_deg, sog, vmg, updistabs;
};

struct ManeuverRoundingLeg {
    std::optional<int32_t> leg_no;
    std::string kind;
    // Unsigned and not compared with row_count while parsing, so it needs a bounds check before it
    // indexes a column.
    uint64_t start_index = 0;
    std::optional<double> start_ts_ms;
};

struct ManeuverRoundingPackedRequest {
    uint64_t row_count = 0;
    // The 10.0 here and in the table's defaulted(10.0) are separate copies. Change both together,
    // or requests built in code and requests parsed from JSON will use different windows.
    double rounding_pre_sec = 10.0;
    double rounding_post_sec = 10.0;
    std::vector<ManeuverRoundingLeg> legs;
    std::vector<uint8_t> packed_bytes;
    ManeuverRoundingColumnsRequest columns;
};

}  // namespace tillerwise::core::maneuver

namespace tillerwise::core::json {

namespace detail {
// Declared without a body on purpose of the lookup: a ByteRangeOf family with no specialisation
// below fails to compile when its contract is used, instead of reporting a wrong name.
template <int Family>
struct ByteRangeName;
template <>
struct ByteRangeName<0> {
    static constexpr std::string_view value = "ManeuverByteRange";
};
template <>
struct ByteRangeName<1> {
    static constexpr std::string_view value = "ManeuverRoundingByteRange";
};
template <>
struct ByteRangeName<2> {
    static constexpr std::string_view value = "CrossLogByteRange";
};
}  // namespace detail

// One table serves every family; only the name differs. In array form a range is [offset,
// byteLength], so [800, 400] covers bytes 800 up to but not including 1200.
template <int Family>
struct RecordContract<maneuver::ByteRangeOf<Family>> {
    using T = maneuver::ByteRangeOf<Family>;
    static constexpr std::string_view name = detail::ByteRangeName<Family>::value;
    static constexpr auto fields = std::make_tuple(field("offset", &T::offset), field("byteLength", &T::byte_length));
};

template <>
struct RecordContract<maneuver::ManeuverInputColumnRef> {
    using T = maneuver::ManeuverInputColumnRef;
    static constexpr std::string_view name = "ManeuverInputColumnRef";
    // As an array, a column of 100 f64 rows at the start of the buffer reads ["ts", "f64", [0,
    // 800], 100]. The key is a plain optional, so an unnamed column still needs null in first
    // place.
    static constexpr auto fields = std::make_tuple(field("key", &T::key), field("type", &T::type),
                                                   field("bytes", &T::bytes), field("length", &T::length));
};

template <>
struct RecordContract<maneuver::ManeuverTypeConfig> {
    using T = maneuver::ManeuverTypeConfig;
    static constexpr std::string_view name = "ManeuverTypeConfig";
    // The alias accepts a second spelling of the key, with a capital L at the end; both fill the
    // same member.
    static constexpr auto fields =
        std::make_tuple(field("minAngleDeg", &T::min_angle_deg), field("minLateralDistBl", &T::min_lateral_dist_bl).alias("minLateralDistBL"),
                        field("preSec", &T::pre_sec), field("postSec", &T::post_sec),
                        field("sailBeforeSec", &T::sail_before_sec), field("sailAfterSec", &T::sail_after_sec));
};
TW_JSON_CODECS_EXTERN(maneuver::ManeuverTypeConfig, read_text);

template <>
struct RecordContract<maneuver::ManeuverColumnsRequest> {
    using T = maneuver::ManeuverColumnsRequest;
    static constexpr std::string_view name = "ManeuverColumnsRequest";
    static constexpr auto fields =
        std::make_tuple(field("ts", &T::ts), field("x", &T::x), field("y", &T::y), field("rotatedX", &T::rotated_x),
                        field("atw", &T::atw), field("starboard", &T::starboard));
};

template <>
struct RecordContract<maneuver::ManeuverPackedRequest> {
    using T = maneuver::ManeuverPackedRequest;
    static constexpr std::string_view name = "ManeuverPackedRequest";
    // packedBytes may be missing from an object, but columns follows it and is required, so an
    // array must still keep a place for it. With no bytes, any column of non-zero byte length
    // fails validation.
    static constexpr auto fields = std::make_tuple(
        field("rowCount", &T::row_count), field("windDeg", &T::wind_deg), field("boatLengthM", &T::boat_length_m),
        field("minTimeBetweenTacksSec", &T::min_time_between_tacks_sec),
        field("minTimeBetweenGybesSec", &T::min_time_between_gybes_sec), field("gybeEnabled", &T::gybe_enabled),
        field("tack", &T::tack), field("gybe", &T::gybe), field("packedBytes", &T::packed_bytes).defaulted(),
        field("columns", &T::columns));
};
TW_JSON_CODECS_EXTERN(maneuver::ManeuverPackedRequest, read_text, read_value);

template <>
struct RecordContract<maneuver::SailGpTransitionColumnsRequest> {
    using T = maneuver::SailGpTransitionColumnsRequest;
    static constexpr std::string_view name = "SailGpTransitionColumnsRequest";
    static constexpr auto fields =
        std::make_tuple(field("ts", &T::ts), field("sailgpmode", &T::sailgpmode),
                        field("heelWindward", &T::heel_windward), field("heelDegWindward", &T::heel_deg_windward),
                        field("lengthRhLwMm", &T::length_rh_lw_mm));
};

template <>
struct RecordContract<maneuver::SailGpTransitionPackedRequest> {
    using T = maneuver::SailGpTransitionPackedRequest;
    static constexpr std::string_view name = "SailGpTransitionPackedRequest";
    // The keys carry a sailGpTransition prefix that the members drop, so search for both forms
    // when tracing a setting.
    static constexpr auto fields = std::make_tuple(
        field("rowCount", &T::row_count), field("sailGpTransitionPreSec", &T::pre_sec),
        field("sailGpTransitionPostSec", &T::post_sec), field("sailGpTransitionPreStableSec", &T::pre_stable_sec),
        field("sailGpTransitionPreHiccupMaxSec", &T::pre_hiccup_max_sec),
        field("packedBytes", &T::packed_bytes).defaulted(), field("columns", &T::columns));
};
TW_JSON_CODECS_EXTERN(maneuver::SailGpTransitionPackedRequest, read_text, read_value);

template <>
struct RecordContract<maneuver::SailGpInvertTimingColumnsRequest> {
    using T = maneuver::SailGpInvertTimingColumnsRequest;
    static constexpr std::string_view name = "SailGpInvertTimingColumnsRequest";
    // Seven columns in fixed places. They share one type, so a swap in the array form still parses
    // and merely feeds the wrong data to the kernel.
    static constexpr auto fields = std::make_tuple(
        field("ts", &T::ts), field("angleCa1Deg", &T::angle_ca1_deg), field("eventTypeCode", &T::event_type_code),
        field("eventSourceIndex", &T::event_source_index), field("eventTs", &T::event_ts),
        field("maneuverStartTs", &T::maneuver_start_ts), field("maneuverEndTs", &T::maneuver_end_ts));
};

template <>
struct RecordContract<maneuver::SailGpInvertTimingPackedRequest> {
    using T = maneuver::SailGpInvertTimingPackedRequest;
    static constexpr std::string_view name = "SailGpInvertTimingPackedRequest";
    static constexpr auto fields = std::make_tuple(
        field("rowCount", &T::row_count), field("eventCount", &T::event_count),
        field("invertTwaSource", &T::invert_twa_source), field("ca1Source", &T::ca1_source),
        field("packedBytes", &T::packed_bytes).defaulted(), field("columns", &T::columns));
};
TW_JSON_CODECS_EXTERN(maneuver::SailGpInvertTimingPackedRequest, read_text, read_value);

template <>
struct RecordContract<maneuver::ManeuverRoundingColumnRef> {
    using T = maneuver::ManeuverRoundingColumnRef;
    static constexpr std::string_view name = "ManeuverRoundingColumnRef";
    // Three places, not four: ["f64", [0, 800], 100]. An array written for ManeuverInputColumnRef,
    // with its leading key, does not fit.
    static constexpr auto fields =
        std::make_tuple(field("type", &T::type), field("bytes", &T::bytes), field("length", &T::length));
};

template <>
struct RecordContract<maneuver::ManeuverRoundingColumnsRequest> {
    using T = maneuver::ManeuverRoundingColumnsRequest;
    static constexpr std::string_view name = "ManeuverRoundingColumnsRequest";
    // An object may leave out every column but ts. The optionals are not defaulted, so an array
    // has to give null for each absent one.
    static constexpr auto fields =
        std::make_tuple(field("ts", &T::ts), field("lat", &T::lat), field("lon", &T::lon), field("twd", &T::twd),
                        field("twdSgpDeg", &T::twd_sgp_deg), field("sog", &T::sog), field("vmg", &T::vmg),
                        field("updistabs", &T::updistabs));
};

template <>
struct RecordContract<maneuver::ManeuverRoundingLeg> {
    using T = maneuver::ManeuverRoundingLeg;
    static constexpr std::string_view name = "ManeuverRoundingLeg";
    // startIdx and startTs are accepted as other spellings of startIndex and startTsMs. The alias
    // only renames: a startTs value lands in start_ts_ms without any change of unit.
    static constexpr auto fields =
        std::make_tuple(field("legNo", &T::leg_no), field("kind", &T::kind),
                        field("startIndex", &T::start_index).alias("startIdx"),
                        field("startTsMs", &T::start_ts_ms).alias("startTs"));
};

template <>
struct RecordContract<maneuver::ManeuverRoundingPackedRequest> {
    using T = maneuver::ManeuverRoundingPackedRequest;
    static constexpr std::string_view name = "ManeuverRoundingPackedRequest";
    static constexpr auto fields = std::make_tuple(
        field("rowCount", &T::row_count), field("roundingPreSec", &T::rounding_pre_sec).defaulted(10.0),
        field("roundingPostSec", &T::rounding_post_sec).defaulted(10.0), field("legs", &T::legs).defaulted(),
        field("packedBytes", &T::packed_bytes).defaulted(), field("columns", &T::columns));
};
TW_JSON_CODECS_EXTERN(maneuver::ManeuverRoundingPackedRequest, read_text, read_value);

}  // namespace tillerwise::core::json
