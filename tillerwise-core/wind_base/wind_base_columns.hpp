/*
 * Declares the request, result and JSON contracts around one call, compute_wind_base_columns. A
 * caller describes each input column with a WindInputColumnRef, groups the refs in a
 * WindBasePackedRequest and passes it with or without a resident table; that second argument alone
 * selects how the refs are resolved. The call gives back output columns together with timings and
 * pair statistics, or an error message. The RecordContract specialisations at the end map the
 * request, the profile and the debug record to JSON, while the payload bytes and the output
 * columns stay outside those contracts.
 */
#pragma once
// Wind base columns: one log's track and instrument columns, for one wind direction, turned
// into the wind-dependent float32 columns (wind-aligned positions, upwind distance and its
// turning points, angle to the wind, tack, leg, VMG, heel and metrics re-signed by tack or leg,
// port/starboard pairs as windward and leeward, SailGP platform mode). The inputs come either
// from one byte payload (packed mode) or from a table of resident columns.

#include "base/result.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "json/record.hpp"
#include "portable_state/float_column.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::model {
// A forward declaration is enough because the signature below only handles pointers to this type.
// Code that reads the columns needs the full definition.
struct ResidentMetricColumn;
}

namespace tillerwise::core::wind_base {

// Locates one column. In packed mode this is a slice of the payload, so 1000 f64 values span 8000
// bytes and 1000 f32 values span 4000. The same offset field holds a table index in resident mode,
// so a request built for one mode cannot be reused for the other.
struct WindByteRange {
    uint64_t offset = 0;  // resident mode: the column's index in the resident table
    uint64_t byte_length = 0;
};

struct WindInputColumnRef {
    // Core and optional refs are identified by the member that holds them, so they can do without
    // a key. Entries of the windward and legwise lists have no such member, and this is the only
    // name they can carry.
    std::optional<std::string> key;
    std::string type;  // "f64"/"float64", "f32"/"float32", "i32"/"int32", any ASCII case
    WindByteRange bytes;
    uint64_t length = 0;
};

// None of the three is optional, unlike the other column groups: positions and times are the base
// that the wind-aligned values are built on.
struct WindCoreColumnsRequest {
    WindInputColumnRef ts;
    WindInputColumnRef x;
    WindInputColumnRef y;
};

// Absence can be expressed at two levels: the whole group may be missing from the request, or the
// group may be present with, for example, only heel set. Code that reads a column has to check
// both.
struct WindOptionalColumnsRequest {
    std::optional<WindInputColumnRef> sog;
    std::optional<WindInputColumnRef> cog;
    std::optional<WindInputColumnRef> sail_gp_side;
    std::optional<WindInputColumnRef> heel;
    std::optional<WindInputColumnRef> heel_deg;
};

// On port tack the wind comes over the port side, so the port reading is the windward one; on
// starboard tack the roles swap. The pair therefore needs four names, two for the sources and two
// for the outputs. Each source ref is optional on its own, so one side can be present without the
// other.
struct WindPortStarboardPairRequest {
    std::string port_key;
    std::string stbd_key;
    std::string ww_key;
    std::string lw_key;
    std::optional<WindInputColumnRef> port;
    std::optional<WindInputColumnRef> stbd;
};

struct WindBasePackedRequest {
    // The result and the profile report counts in 32 bits, so 4294967295 is the largest row count
    // they can express.
    uint64_t row_count = 0;
    WindCoreColumnsRequest core_columns;
    double wind_deg = 0;
    // Unset is distinct from 0, which is a valid reference position. Test for presence, not for a
    // nonzero value.
    std::optional<double> up_ref_y;
    bool is_sail_gp_identity = false;
    // For this and the next two settings, no value means the caller chose nothing, whereas 0 is an
    // explicit choice.
    std::optional<double> updistabs_changes_min_peak;
    std::optional<double> updistabs_changes_min_time_ms;
    std::optional<double> updistabs_changes_frequency;
    // Packed mode: the payload, which the caller keeps alive for the call; empty in resident mode.
    std::span<const uint8_t> packed_bytes;
    // The groups from here down are extras. For the lists, the type also tells an absent list from
    // an empty one.
    std::optional<WindOptionalColumnsRequest> optional_columns;
    std::optional<std::vector<WindInputColumnRef>> windward_columns;
    std::optional<std::vector<WindInputColumnRef>> legwise_columns;
    std::optional<std::vector<WindPortStarboardPairRequest>> portstarboard_pairs;
};

struct WindBaseOutputColumn {
    std::string key;
    portable_state::FloatColumn values;  // handed to the session's storage without a copy
};

// Members ending in _ms are durations in milliseconds. They start at zero, so a zero can also mean
// that the stage was never timed.
struct WindBaseProfile {
    std::vector<calculation_timing::OperationTimingStage> calculation_steps;
    bool native = true;
    double core_ms = 0;
    double row_rotate_and_base_ms = 0;
    double row_windward_ms = 0;
    double row_pair_mapping_ms = 0;
    double row_up_leg_vmg_ms = 0;
    double column_setup_ms = 0;
    double array_alloc_fill_ms = 0;
    double pair_compile_ms = 0;
    double row_loop_wall_ms = 0;
    double row_loop_unattributed_ms = 0;
    double post_legwise_pass_ms = 0;
    double final_map_build_ms = 0;
    double total_ms = 0;
    uint32_t point_count = 0;
    uint32_t pair_count = 0;
    uint32_t legwise_key_count = 0;
    uint32_t windward_key_count = 0;
    uint64_t input_bytes = 0;
    uint64_t returned_bytes = 0;
};

// Repeats the four keys of the pair so that the counts can be read without the request at hand.
// Source counts describe the inputs and ww/lw counts the mapped outputs, which helps to tell
// missing input from values lost in mapping.
struct WindPairStats {
    std::string port_key;
    std::string stbd_key;
    std::string ww_key;
    std::string lw_key;
    uint32_t source_port_finite = 0;
    uint32_t source_stbd_finite = 0;
    uint32_t ww_finite = 0;
    uint32_t lw_finite = 0;
    uint32_t ww_finite_stored = 0;
    uint32_t lw_finite_stored = 0;
};

struct WindBaseDebug {
    uint32_t tack_port_count = 0;
    uint32_t tack_starboard_count = 0;
    std::vector<WindPairStats> pair_stats;
};

struct WindBaseColumnsResult {
    // A plain vector: the type itself neither sorts the keys nor keeps them unique.
    std::vector<WindBaseOutputColumn> columns;
    WindBaseProfile profile;
    WindBaseDebug debug;
    uint32_t row_count = 0;
};

// Packed mode without a table, resident mode with one (descriptor offsets index it). Fails
// with one English message and no columns.
Result<WindBaseColumnsResult> compute_wind_base_columns(
    WindBasePackedRequest request,
    std::optional<std::span<const model::ResidentMetricColumn* const>> resident = std::nullopt);

}  // namespace tillerwise::core::wind_base

namespace tillerwise::core::json {

// The quoted names are the wire format and the member pointers bind them to C++, so a member can
// be renamed freely but a changed string breaks existing JSON. Contracts for nested records come
// before those that use them, because a specialisation must be declared before anything
// instantiates it.
template <>
struct RecordContract<wind_base::WindByteRange> {
    using T = wind_base::WindByteRange;
    static constexpr std::string_view name = "WindByteRange";
    static constexpr auto fields = std::make_tuple(field("offset", &T::offset), field("byteLength", &T::byte_length));
};

template <>
struct RecordContract<wind_base::WindInputColumnRef> {
    using T = wind_base::WindInputColumnRef;
    static constexpr std::string_view name = "WindInputColumnRef";
    // Only key is marked defaulted; type, bytes and length belong to every ref. An optional column
    // is thus left out as a whole, not in part.
    static constexpr auto fields = std::make_tuple(field("key", &T::key).defaulted(), field("type", &T::type),
                                                   field("bytes", &T::bytes), field("length", &T::length));
};

template <>
struct RecordContract<wind_base::WindCoreColumnsRequest> {
    using T = wind_base::WindCoreColumnsRequest;
    static constexpr std::string_view name = "WindCoreColumnsRequest";
    static constexpr auto fields = std::make_tuple(field("ts", &T::ts), field("x", &T::x), field("y", &T::y));
};

template <>
struct RecordContract<wind_base::WindOptionalColumnsRequest> {
    using T = wind_base::WindOptionalColumnsRequest;
    static constexpr std::string_view name = "WindOptionalColumnsRequest";
    static constexpr auto fields =
        std::make_tuple(field("sog", &T::sog).defaulted(), field("cog", &T::cog).defaulted(),
                        field("sailGpSide", &T::sail_gp_side).defaulted(), field("heel", &T::heel).defaulted(),
                        field("heelDeg", &T::heel_deg).defaulted());
};

template <>
struct RecordContract<wind_base::WindPortStarboardPairRequest> {
    using T = wind_base::WindPortStarboardPairRequest;
    static constexpr std::string_view name = "WindPortStarboardPairRequest";
    static constexpr auto fields = std::make_tuple(
        field("portKey", &T::port_key).defaulted(), field("stbdKey", &T::stbd_key).defaulted(),
        field("wwKey", &T::ww_key).defaulted(), field("lwKey", &T::lw_key).defaulted(),
        field("port", &T::port).defaulted(), field("stbd", &T::stbd).defaulted());
};

// The JSON form of the packed request; the payload travels beside it.
template <>
struct RecordContract<wind_base::WindBasePackedRequest> {
    using T = wind_base::WindBasePackedRequest;
    static constexpr std::string_view name = "WindBasePackedRequest";
    // packed_bytes has no entry, so whoever decodes a request must attach the payload span
    // separately. windDeg is not defaulted, even though the C++ member starts at 0.
    static constexpr auto fields = std::make_tuple(
        field("rowCount", &T::row_count), field("windDeg", &T::wind_deg), field("upRefY", &T::up_ref_y).defaulted(),
        field("isSailGpIdentity", &T::is_sail_gp_identity).defaulted(),
        field("updistabsChangesMinPeak", &T::updistabs_changes_min_peak).defaulted(),
        field("updistabsChangesMinTimeMs", &T::updistabs_changes_min_time_ms).defaulted(),
        field("updistabsChangesFrequency", &T::updistabs_changes_frequency).defaulted(),
        field("coreColumns", &T::core_columns), field("optionalColumns", &T::optional_columns).defaulted(),
        field("windwardColumns", &T::windward_columns).defaulted(),
        field("legwiseColumns", &T::legwise_columns).defaulted(),
        field("portstarboardPairs", &T::portstarboard_pairs).defaulted());
};
// Names just the root request, since the nested records are reached through its contract. It
// follows the contracts because it depends on them.
TW_JSON_CODECS_EXTERN(wind_base::WindBasePackedRequest, write_text);

template <>
struct RecordContract<wind_base::WindBaseProfile> {
    using T = wind_base::WindBaseProfile;
    static constexpr std::string_view name = "WindBaseProfile";
    // A new profile member stays out of the JSON until it is listed here as well.
    static constexpr auto fields = std::make_tuple(
        field("calculationSteps", &T::calculation_steps), field("native", &T::native), field("coreMs", &T::core_ms),
        field("rowRotateAndBaseMs", &T::row_rotate_and_base_ms), field("rowWindwardMs", &T::row_windward_ms),
        field("rowPairMappingMs", &T::row_pair_mapping_ms), field("rowUpLegVmgMs", &T::row_up_leg_vmg_ms),
        field("columnSetupMs", &T::column_setup_ms), field("arrayAllocFillMs", &T::array_alloc_fill_ms),
        field("pairCompileMs", &T::pair_compile_ms), field("rowLoopWallMs", &T::row_loop_wall_ms),
        field("rowLoopUnattributedMs", &T::row_loop_unattributed_ms),
        field("postLegwisePassMs", &T::post_legwise_pass_ms), field("finalMapBuildMs", &T::final_map_build_ms),
        field("totalMs", &T::total_ms), field("pointCount", &T::point_count), field("pairCount", &T::pair_count),
        field("legwiseKeyCount", &T::legwise_key_count), field("windwardKeyCount", &T::windward_key_count),
        field("inputBytes", &T::input_bytes), field("returnedBytes", &T::returned_bytes));
};

template <>
struct RecordContract<wind_base::WindPairStats> {
    using T = wind_base::WindPairStats;
    static constexpr std::string_view name = "WindPairStats";
    static constexpr auto fields = std::make_tuple(
        field("portKey", &T::port_key), field("stbdKey", &T::stbd_key), field("wwKey", &T::ww_key),
        field("lwKey", &T::lw_key), field("sourcePortFinite", &T::source_port_finite),
        field("sourceStbdFinite", &T::source_stbd_finite), field("wwFinite", &T::ww_finite),
        field("lwFinite", &T::lw_finite), field("wwFiniteStored", &T::ww_finite_stored),
        field("lwFiniteStored", &T::lw_finite_stored));
};

template <>
struct RecordContract<wind_base::WindBaseDebug> {
    using T = wind_base::WindBaseDebug;
    static constexpr std::string_view name = "WindBaseDebug";
    static constexpr auto fields =
        std::make_tuple(field("tackPortCount", &T::tack_port_count),
                        field("tackStarboardCount", &T::tack_starboard_count), field("pairStats", &T::pair_stats));
};

}  // namespace tillerwise::core::json
