/*
 * Holds what the start window hands out: a payload that goes out as JSON and, beside it, a byte
 * buffer of points. Rows carry the numbers of a boat, series carry its drawing, and both name the
 * boat by log_id. A series keeps no coordinates for its path or hulls, only ranges of points in
 * the buffer, so payload and buffer have to be filled together and travel as a pair. The second
 * half ties JSON keys to the members behind them, and the codecs declared at the end are for
 * writing only.
 */
#pragma once
// The start window payload ("TillerwiseStartWindowPayload" 1): each boat at the gun against the
// start line, its drawing series and the packed local points those series name.

#include "boat_geometry/boat_geometry.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "model/fleet_roles.hpp"
#include "windows/start_line_geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::windows {

// Fills contract_name of a default payload. The record contract further down uses the shorter name
// "StartWindowPayload", so the two strings are not interchangeable.
inline constexpr std::string_view kStartWindowPayloadContractName = "TillerwiseStartWindowPayload";
// Names the layout of one packed point. It belongs with the default stride of 8 bytes, two 4-byte
// floats, so a new layout needs a new kind and a new stride together.
inline constexpr std::string_view kStartPackedKind = "start-local-xy-f32";

// Equality goes member by member, so two formattings that differ only in their label are unequal.
struct StartMetricFormatting {
    std::string key;
    std::string label;
    std::string abbreviation;
    std::string units;
    uint8_t digits = 0;
    friend bool operator==(const StartMetricFormatting&, const StartMetricFormatting&) = default;
};

// Equality on the doubles is exact: there is no tolerance, and a point holding NaN is not even
// equal to itself.
struct StartGeoPoint {
    double lat = 0.0;
    double lon = 0.0;
    friend bool operator==(const StartGeoPoint&, const StartGeoPoint&) = default;
};

// Holds port and starboard in two forms, as lat/lon and as local points. Nothing in the record
// derives one from the other, so code that moves an end of the line must set both.
struct StartReference {
    std::string source;
    // Whole milliseconds stay exact in a double up to 2^53.
    double start_time_ms = 0.0;
    StartGeoPoint origin;
    StartGeoPoint port;
    StartGeoPoint starboard;
    start_window::LocalPoint port_local;
    start_window::LocalPoint starboard_local;
    std::vector<std::string> contributing_log_ids;
    std::vector<std::string> available_log_ids;
};

// The line bias with its triangle, as the payload carries it.
struct StartWindowBias {
    double line_length_m = 0.0;
    double line_bearing_deg = 0.0;
    double bias_angle_deg = 0.0;
    double line_bias_distance_m = 0.0;
    // Can be absent while the four numbers above are set; those have no absent state and read 0.0
    // until filled.
    std::optional<start_window::StartBiasTriangle> triangle_local;
};

// Counts points, not bytes, and ends before point_offset + point_count. Offset 100 with count 50
// covers points 100 to 149, which at the stride of 8 are bytes 800 to 1199. A default range is
// empty.
struct StartPackedRange {
    uint64_t point_offset = 0;
    uint64_t point_count = 0;
    friend bool operator==(const StartPackedRange&, const StartPackedRange&) = default;
};

// The optional numbers keep "no value" apart from a real 0, so test them before reading. Units and
// bases are not part of the types, and a changed meaning would not show up as a compile error.
struct StartWindowRow {
    uint64_t rank = 0;
    std::string log_id;
    std::string team_name;
    std::string short_label;
    // Optional because 0 would otherwise be the only way to say that a boat has no number.
    std::optional<int32_t> boat_number;
    uint64_t color_slot = 0;
    model::FleetRole fleet_role = model::FleetRole::normal;
    std::string distance_basis;
    std::string distance_basis_label;
    // Has no absent state, unlike the two variants that follow, so a 0.0 left by default reads as
    // a boat exactly on the line.
    double line_dist_at_gun = 0.0;
    std::optional<double> line_dist_at_gun_cog;
    std::optional<double> line_dist_at_gun_hdg;
    std::optional<double> line_time_sec;
    // From here the distances and their times are separate optionals. A distance may be set
    // without its time, so one being present proves nothing about the other.
    std::optional<double> dtl_at0;
    std::optional<double> dtl_at0_time_sec;
    std::optional<double> dtl_at30s;
    std::optional<double> dtl_at30s_time_sec;
    std::optional<double> dtl_at60s;
    std::optional<double> dtl_at60s_time_sec;
    std::optional<double> bias_used_m;
    std::optional<double> sog_at_gun;
    std::optional<double> cog_at_gun;
    std::optional<double> heading_at_gun;
    std::optional<double> vmg_at_gun;
    std::optional<double> vmc_at_gun;
    std::optional<double> value_at_gun;
    boat_geometry::BoatSceneGeometry boat_geometry;
    start_window::LocalPoint gun_point_local;
    // A plain flag of the row. The payload uses the same JSON key "reachStart" for an optional
    // record, so a reader must look at the level it is on.
    bool reach_start = false;
};

// The ranges point into PreparedStartWindowPayload::packed and mean nothing without it. Team, boat
// number, color slot and fleet role are also held by StartWindowRow, so a change to one copy must
// reach the other.
struct StartWindowSeries {
    std::string log_id;
    uint64_t log_handle = 0;
    std::string title;
    std::string team_name;
    std::optional<int32_t> boat_number;
    std::string sailing_class;
    std::string canonical_class_id;
    uint64_t color_slot = 0;
    model::FleetRole fleet_role = model::FleetRole::normal;
    uint64_t fleet_role_order = 0;
    StartPackedRange path;
    // One range for a polygon, so hulls of several parts need no separator points in the buffer;
    // an empty list stands for no hull.
    std::vector<StartPackedRange> hull_polygons;
    // Kept apart from path.point_count, so a path drawn with fewer points can still tell how many
    // its source had.
    uint64_t source_path_point_count = 0;
};

// A default payload already names its contract, version and packed layout, but its status is empty
// and its revisions are 0; the code that builds it has to set those.
struct StartWindowPayload {
    // Braces are needed here: the std::string constructor from a string_view is explicit, so the
    // form with "=" would not compile.
    std::string contract_name{kStartWindowPayloadContractName};
    uint32_t contract_version = 1;
    uint64_t model_revision = 0;
    uint64_t selection_revision = 0;
    uint64_t fleet_role_revision = 0;
    std::string status;
    std::string empty_message;
    double wind_angle_deg = 0.0;
    std::string wind_label;
    StartMetricFormatting value_formatting;
    // This and the next two are absent by default, which lets a reader tell a window without a
    // reference from one whose coordinates and lengths are really 0.
    std::optional<StartReference> reference;
    std::optional<start_window::StartReachReference> reach_start;
    std::optional<StartWindowBias> bias;
    std::vector<StartWindowRow> rows;
    std::vector<StartWindowSeries> series;
    std::string packed_kind{kStartPackedKind};
    std::string packed_offset_unit = "points";
    uint64_t packed_point_stride_bytes = 8;
    // Has to be set to the size of the packed buffer, since nothing here computes it. For example,
    // 250 points at 8 bytes make 2000. The default 0 fits only an empty buffer.
    uint64_t packed_byte_length = 0;
    // Both ends of the path start at 0.0 here, while the request defaults to -10.0 and 0.0, so the
    // values in use must be copied over.
    double path_from_gun_seconds = 0.0;
    double path_to_gun_seconds = 0.0;
    uint64_t render_sample_step = 1;
    diagnostics::SessionDiagnostics diagnostics;
};

// The payload and its packed points (little-endian f32 x, y per point).
struct PreparedStartWindowPayload {
    StartWindowPayload payload;
    // Stays out of the JSON, as the record contract covers the payload member and lists no field
    // for these bytes.
    std::vector<uint8_t> packed;
};

}  // namespace tillerwise::core::windows

namespace tillerwise::core::json {

// Like the contracts below, pairs each JSON key with a member pointer. A member added to the
// struct but not to this list still compiles and is simply not named in the contract. The keys are
// what readers depend on, so renaming a C++ member is harmless while changing a key is not.
template <>
struct RecordContract<windows::StartMetricFormatting> {
    using T = windows::StartMetricFormatting;
    static constexpr std::string_view name = "StartMetricFormatting";
    static constexpr auto fields = std::make_tuple(field("key", &T::key), field("label", &T::label),
                                                   field("abbreviation", &T::abbreviation), field("units", &T::units),
                                                   field("digits", &T::digits));
};

template <>
struct RecordContract<windows::StartGeoPoint> {
    using T = windows::StartGeoPoint;
    static constexpr std::string_view name = "StartGeoPoint";
    static constexpr auto fields = std::make_tuple(field("lat", &T::lat), field("lon", &T::lon));
};

// The type comes from the line geometry header, and its contract is given here under the name
// "StartLocalPoint". A second specialization for it visible in the same translation unit would be
// a redefinition.
template <>
struct RecordContract<windows::start_window::LocalPoint> {
    using T = windows::start_window::LocalPoint;
    static constexpr std::string_view name = "StartLocalPoint";
    static constexpr auto fields = std::make_tuple(field("x", &T::x), field("y", &T::y));
};

template <>
struct RecordContract<windows::start_window::StartBiasTriangle> {
    using T = windows::start_window::StartBiasTriangle;
    static constexpr std::string_view name = "StartBiasTriangle";
    static constexpr auto fields = std::make_tuple(field("lower", &T::lower), field("upper", &T::upper),
                                                   field("corner", &T::corner), field("heightM", &T::heightM));
};

template <>
struct RecordContract<windows::start_window::StartReachReference> {
    using T = windows::start_window::StartReachReference;
    static constexpr std::string_view name = "StartReachReference";
    static constexpr auto fields = std::make_tuple(field("enabled", &T::enabled), field("m1Local", &T::m1Local),
                                                   field("source", &T::source), field("manual", &T::manual));
};

// The keys are camelCase and the members snake_case, with no automatic conversion between them, so
// each pair has to be spelled out.
template <>
struct RecordContract<windows::StartReference> {
    using T = windows::StartReference;
    static constexpr std::string_view name = "StartReference";
    static constexpr auto fields = std::make_tuple(
        field("source", &T::source), field("startTimeMs", &T::start_time_ms), field("origin", &T::origin),
        field("port", &T::port), field("starboard", &T::starboard), field("portLocal", &T::port_local),
        field("starboardLocal", &T::starboard_local), field("contributingLogIds", &T::contributing_log_ids),
        field("availableLogIds", &T::available_log_ids));
};

// The record name is "StartBias", without the "Window" of the C++ type.
template <>
struct RecordContract<windows::StartWindowBias> {
    using T = windows::StartWindowBias;
    static constexpr std::string_view name = "StartBias";
    static constexpr auto fields = std::make_tuple(
        field("lineLengthM", &T::line_length_m), field("lineBearingDeg", &T::line_bearing_deg),
        field("biasAngleDeg", &T::bias_angle_deg), field("lineBiasDistanceM", &T::line_bias_distance_m),
        field("triangleLocal", &T::triangle_local));
};

template <>
struct RecordContract<windows::StartPackedRange> {
    using T = windows::StartPackedRange;
    static constexpr std::string_view name = "StartPackedRange";
    static constexpr auto fields =
        std::make_tuple(field("pointOffset", &T::point_offset), field("pointCount", &T::point_count));
};

// The key list repeats the struct by hand. Members of the same type, such as dtl_at30s and
// dtl_at60s, could be swapped here without a compile error.
template <>
struct RecordContract<windows::StartWindowRow> {
    using T = windows::StartWindowRow;
    static constexpr std::string_view name = "StartWindowRow";
    static constexpr auto fields = std::make_tuple(
        field("rank", &T::rank), field("logId", &T::log_id), field("teamName", &T::team_name),
        field("shortLabel", &T::short_label), field("boatNumber", &T::boat_number), field("colorSlot", &T::color_slot),
        field("fleetRole", &T::fleet_role), field("distanceBasis", &T::distance_basis),
        field("distanceBasisLabel", &T::distance_basis_label), field("lineDistAtGun", &T::line_dist_at_gun),
        field("lineDistAtGunCog", &T::line_dist_at_gun_cog), field("lineDistAtGunHdg", &T::line_dist_at_gun_hdg),
        field("lineTimeSec", &T::line_time_sec), field("dtlAt0", &T::dtl_at0),
        field("dtlAt0TimeSec", &T::dtl_at0_time_sec), field("dtlAt30s", &T::dtl_at30s),
        field("dtlAt30sTimeSec", &T::dtl_at30s_time_sec), field("dtlAt60s", &T::dtl_at60s),
        field("dtlAt60sTimeSec", &T::dtl_at60s_time_sec), field("biasUsedM", &T::bias_used_m),
        field("sogAtGun", &T::sog_at_gun), field("cogAtGun", &T::cog_at_gun),
        field("headingAtGun", &T::heading_at_gun), field("vmgAtGun", &T::vmg_at_gun),
        field("vmcAtGun", &T::vmc_at_gun), field("valueAtGun", &T::value_at_gun),
        field("boatGeometry", &T::boat_geometry), field("gunPointLocal", &T::gun_point_local),
        field("reachStart", &T::reach_start));
};

template <>
struct RecordContract<windows::StartWindowSeries> {
    using T = windows::StartWindowSeries;
    static constexpr std::string_view name = "StartWindowSeries";
    static constexpr auto fields = std::make_tuple(
        field("logId", &T::log_id), field("logHandle", &T::log_handle), field("title", &T::title),
        field("teamName", &T::team_name), field("boatNumber", &T::boat_number), field("sailingClass", &T::sailing_class),
        field("canonicalClassId", &T::canonical_class_id), field("colorSlot", &T::color_slot),
        field("fleetRole", &T::fleet_role), field("fleetRoleOrder", &T::fleet_role_order), field("path", &T::path),
        field("hullPolygons", &T::hull_polygons), field("sourcePathPointCount", &T::source_path_point_count));
};

template <>
struct RecordContract<windows::StartWindowPayload> {
    using T = windows::StartWindowPayload;
    static constexpr std::string_view name = "StartWindowPayload";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
        field("modelRevision", &T::model_revision), field("selectionRevision", &T::selection_revision),
        field("fleetRoleRevision", &T::fleet_role_revision), field("status", &T::status),
        field("emptyMessage", &T::empty_message), field("windAngleDeg", &T::wind_angle_deg),
        field("windLabel", &T::wind_label), field("valueFormatting", &T::value_formatting),
        field("reference", &T::reference), field("reachStart", &T::reach_start), field("bias", &T::bias),
        field("rows", &T::rows), field("series", &T::series), field("packedKind", &T::packed_kind),
        field("packedOffsetUnit", &T::packed_offset_unit),
        field("packedPointStrideBytes", &T::packed_point_stride_bytes),
        field("packedByteLength", &T::packed_byte_length), field("pathFromGunSeconds", &T::path_from_gun_seconds),
        field("pathToGunSeconds", &T::path_to_gun_seconds), field("renderSampleStep", &T::render_sample_step),
        field("diagnostics", &T::diagnostics));
};
// Comes after the contracts because a specialization must be declared before anything uses it. The
// operations named here must match the list in start_window_payload_codecs.cpp, where the codecs
// are compiled once.
TW_JSON_CODECS_EXTERN(windows::StartWindowPayload, write_text, to_value);

}  // namespace tillerwise::core::json
