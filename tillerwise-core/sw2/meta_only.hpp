/*
 * Defines the summary record and, for each record, a contract that ties JSON keys to members. The
 * codecs work from those contracts, so a member is read or written only if its contract lists it.
 * Preserved dictionary entries are nested in the summary as a list and have a contract of their
 * own. Adding a summary field touches the struct, the contract, the field count and, if version
 * 1-3 files are to store it, the key table in legacy_keys.hpp.
 */
#pragma once
// The metadata summary of an SW2 file of any version (`Sw2MetaOnly`, 85 fields), the
// preserved dictionary entries of version 1-3 files (`UnknownMetadataEntry`), and their JSON
// forms: value trees (keys sorted), compact text in declaration order, and decoders of both.

#include "base/result.hpp"
#include "json/record.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::sw2 {

// One entry of a version 1-3 metadata dictionary whose id no key of the summary names, as
// read: text, integer, float, or null for a float that is not finite.
struct UnknownMetadataEntry {
    // Together with type, keeps what is needed to identify the entry, since no key name exists for
    // it.
    uint16_t id = 0;
    // Entry type as in the file: 1 for text, 2 for integer, 3 for float. It still shows that an
    // entry was a float when value is null.
    uint8_t type = 0;
    json::Value value;
    friend bool operator==(const UnknownMetadataEntry&, const UnknownMetadataEntry&) = default;
};

// Compared with the contract's field count in meta_only.cpp at compile time.
inline constexpr std::size_t kSw2MetaOnlyFieldCount = 85;

// Members in declaration order; the comment before a group gives the JSON keys' position.
struct Sw2MetaOnly {
    // 0-13: the file's header and payload.
    std::optional<std::string> log_kind;
    // For version 1-3 files this is the header's version number.
    uint32_t tiw_version = 0;
    uint32_t rows_count = 0;
    uint32_t header_size = 0;
    // Columns beyond the first three, taken from the header's column count. It can differ from the
    // size of schema_columns, which comes from the name table.
    uint32_t value_count = 0;
    // No version 1-3 dictionary key names this field, and legacy_meta_summary_object doesn't set
    // it.
    std::optional<uint32_t> candidate_count;
    // Set to an empty list for version 1-3 files.
    std::vector<std::string> candidate_keys;
    // Names from the fourth onwards for version 1-3 files; the first three are left out.
    std::vector<std::string> schema_columns;
    // The first name of the table in version 1-3 files, or "timestamp" when the table is empty.
    std::string timestamp_column;
    // Set to 0 for version 1-3 files, in line with timestamp_column being the first name.
    uint32_t timestamp_idx = 0;
    // Like candidate_count, has no version 1-3 dictionary key.
    std::optional<uint32_t> change_based_count;
    // For version 1-3 files "raw", "gzip", or "mode_" followed by the number of another mode.
    std::string payload_mode;
    // Bytes as they lie in the file; equal to payload_raw_length in versions 1 and 2, which have
    // one length for both.
    uint32_t payload_stored_length = 0;
    uint32_t payload_raw_length = 0;
    // 14-41: descriptive metadata.
    std::optional<std::string> team_name;
    std::optional<std::string> file_source;
    std::optional<std::string> csv_provider_id;
    std::optional<std::string> event_name;
    std::optional<std::string> season;
    std::optional<std::string> header_title;
    std::optional<std::string> header_comments;
    std::optional<std::string> venue_name;
    std::optional<int64_t> race_number;
    std::optional<std::string> sailing_class;
    std::optional<double> gps_device_offset_from_bow_m;
    // Not optional, unlike its neighbours: a record without a zone holds an empty string, not
    // null.
    std::string time_zone;
    std::optional<std::string> race_type;
    std::optional<int64_t> race_start_time;
    std::optional<double> port_start_lat;
    std::optional<double> port_start_lon;
    std::optional<double> stbd_start_lat;
    std::optional<double> stbd_start_lon;
    // This and the other tree-valued fields are stored as JSON text in version 1-3 dictionaries
    // but held as trees here. A present tree that is itself null is written just like an absent
    // field, so the two can't be told apart in the JSON.
    std::optional<json::Value> race_lines;
    std::optional<json::Value> course_corrections;
    std::optional<json::Value> vakaros_race_identity;
    // The one tree in this group without a version 1-3 dictionary key.
    std::optional<json::Value> online_event_source;
    std::optional<json::Value> imported_start_events;
    std::optional<json::Value> bearing_source_metadata;
    std::optional<json::Value> vkx_start_events;
    std::optional<double> header_twd;
    // Text with its own dictionary key, 64, so it can hold what boat_number, an integer under key
    // 15, can't.
    std::optional<std::string> boat_no;
    std::optional<int64_t> boat_number;
    // 42-56: track extent and the stored thumbnail.
    std::optional<int64_t> first_ts;
    // In a raw version 1-3 file with a single row, the column gives first_ts but not this.
    std::optional<int64_t> last_ts;
    // For version 1-3 files this and first_lon stand or fall together: if either is absent, or the
    // pair is not a valid position, both are null.
    std::optional<double> first_lat;
    std::optional<double> first_lon;
    std::optional<int64_t> metadata_schema_version;
    std::optional<int64_t> thumbnail_schema_version;
    std::optional<std::string> thumbnail_algorithm;
    std::optional<int64_t> thumbnail_max_points;
    std::optional<int64_t> thumbnail_point_count;
    std::optional<std::string> thumbnail_lat_lon;
    std::optional<std::string> thumbnail_points;
    std::optional<double> thumbnail_min_lat;
    std::optional<double> thumbnail_max_lat;
    std::optional<double> thumbnail_min_lon;
    std::optional<double> thumbnail_max_lon;
    // 57-75: source file name and SailGP CSV imports.
    std::optional<std::string> original_file_name;
    std::optional<std::string> sail_gp_session_id;
    std::optional<std::string> sail_gp_config_id;
    std::optional<std::string> sail_gp_venue;
    std::optional<std::string> sail_gp_session_type;
    std::optional<std::string> sail_gp_performance_polar_id;
    std::optional<std::string> sail_gp_polar_number;
    std::optional<std::string> sail_gp_wing_type;
    std::optional<std::string> sail_gp_board_type;
    std::optional<std::string> sail_gp_rudder_type;
    std::optional<int64_t> sail_gp_wing_config_number;
    std::optional<int64_t> sail_gp_board_selection_number;
    std::optional<int64_t> sail_gp_rudder_selection_number;
    std::optional<double> sail_gp_tws_kmh_median;
    std::optional<double> sail_gp_tws_kmh_p125;
    std::optional<double> sail_gp_tws_kmh_p875;
    // A list, not an optional, so no labels means an empty list. Version 1-3 dictionaries store it
    // as one string joined by "|".
    std::vector<std::string> sail_gp_tws_kmh_buckets;
    std::optional<std::string> sail_gp_tws_kmh_bucket_summary;
    std::optional<std::string> sail_gp_frequency;
    // 76-84: Velocitek VTK imports, preserved entries, SailGP flag.
    std::optional<int64_t> vtk_import_schema_version;
    std::optional<int64_t> vtk_time_origin_seconds;
    std::optional<int64_t> vtk_coordinate_origin_lat_e7;
    std::optional<int64_t> vtk_coordinate_origin_lon_e7;
    std::optional<json::Value> vtk_integer_codebooks;
    std::optional<json::Value> vtk_field_catalog;
    // A plain bool because the dictionary stores only true; false also covers a file without the
    // entry.
    bool is_vtk_rtk_mark_projection = false;
    // Keeps entries the key table has no row for, such as one with id 70.
    std::vector<UnknownMetadataEntry> unknown_metadata_entries;
    // For version 1-3 files worked out from the schema column names, not read from the dictionary.
    bool is_sail_gp_csv = false;

    // Compares member by member, floats included, so a record holding NaN is unequal to its own
    // copy. Such a record also changes on a trip through JSON, where a float that is not finite is
    // written as null.
    friend bool operator==(const Sw2MetaOnly&, const Sw2MetaOnly&) = default;
};

// Value trees: every one of the 85 keys present, absent optional fields as null, non-finite
// floats as null.
json::Value serialize_sw2_meta_only_value(const Sw2MetaOnly& meta);
// Gives an object with the keys id, type and value.
json::Value serialize_unknown_metadata_entry_value(const UnknownMetadataEntry& entry);

// From a parsed value: an object (unknown keys skipped) or an array of the fields in
// declaration order; anything else expects "struct Sw2MetaOnly".
Result<Sw2MetaOnly, json::Error> deserialize_sw2_meta_only_value(json::Value value);
// Takes the tree by value and consumes it; a caller that needs the tree afterwards passes a copy.
Result<UnknownMetadataEntry, json::Error> deserialize_unknown_metadata_entry_value(json::Value value);

// Compact JSON text with the 85 keys in declaration order, and its reader (errors carry
// their line and column).
std::string sw2_meta_only_to_json_text(const Sw2MetaOnly& meta);
Result<Sw2MetaOnly, json::Error> sw2_meta_only_from_json_text(std::string_view text);

}  // namespace tillerwise::core::sw2

namespace tillerwise::core::json {

// A specialisation has to be declared before anything uses the codecs of its type. This one stands
// ahead of the summary's, whose unknownMetadataEntries field nests these records.
template <>
struct RecordContract<sw2::UnknownMetadataEntry> {
    using T = sw2::UnknownMetadataEntry;
    // Independent of the C++ type name: it is the name decoding errors give for the expected
    // struct.
    static constexpr std::string_view name = "UnknownMetadataEntry";
    static constexpr auto fields = std::make_tuple(field("id", &T::id), field("type", &T::type), field("value", &T::value));
};
// Declares that the listed codecs are compiled in meta_only.cpp, so files including this header
// needn't build them again.
TW_JSON_CODECS_EXTERN(sw2::UnknownMetadataEntry, read_value);

template <>
struct RecordContract<sw2::Sw2MetaOnly> {
    using T = sw2::Sw2MetaOnly;
    static constexpr std::string_view name = "Sw2MetaOnly";
    // Order matters twice: it fixes the key order of the compact text and the meaning of each
    // place in the array form, where place 3 fills header_size. Swapping two fields of the same
    // type still compiles but makes arrays written in the old order load into the wrong members.
    // The places must also agree with the group comments in the struct, for instance teamName at
    // 14 and isSailGpCsv at 84.
    static constexpr auto fields = std::make_tuple(
        field("logKind", &T::log_kind),
        field("tiwVersion", &T::tiw_version),
        field("rowsCount", &T::rows_count),
        field("headerSize", &T::header_size),
        field("valueCount", &T::value_count),
        field("candidateCount", &T::candidate_count),
        field("candidateKeys", &T::candidate_keys),
        field("schemaColumns", &T::schema_columns),
        field("timestampColumn", &T::timestamp_column),
        field("timestampIdx", &T::timestamp_idx),
        field("changeBasedCount", &T::change_based_count),
        field("payloadMode", &T::payload_mode),
        field("payloadStoredLength", &T::payload_stored_length),
        field("payloadRawLength", &T::payload_raw_length),
        field("teamName", &T::team_name),
        field("fileSource", &T::file_source),
        field("csvProviderId", &T::csv_provider_id),
        field("eventName", &T::event_name),
        field("season", &T::season),
        field("headerTitle", &T::header_title),
        field("headerComments", &T::header_comments),
        field("venueName", &T::venue_name),
        field("raceNumber", &T::race_number),
        field("sailingClass", &T::sailing_class),
        field("gpsDeviceOffsetFromBowM", &T::gps_device_offset_from_bow_m),
        field("timeZone", &T::time_zone),
        field("raceType", &T::race_type),
        field("raceStartTime", &T::race_start_time),
        field("portStartLat", &T::port_start_lat),
        field("portStartLon", &T::port_start_lon),
        field("stbdStartLat", &T::stbd_start_lat),
        field("stbdStartLon", &T::stbd_start_lon),
        field("raceLines", &T::race_lines),
        // The one defaulted field: the array form may end before it.
        field("courseCorrections", &T::course_corrections).defaulted(),
        field("vakarosRaceIdentity", &T::vakaros_race_identity),
        field("onlineEventSource", &T::online_event_source),
        field("importedStartEvents", &T::imported_start_events),
        field("bearingSourceMetadata", &T::bearing_source_metadata),
        field("vkxStartEvents", &T::vkx_start_events),
        field("headerTwd", &T::header_twd),
        field("boatNo", &T::boat_no),
        field("boatNumber", &T::boat_number),
        field("firstTs", &T::first_ts),
        field("lastTs", &T::last_ts),
        field("firstLat", &T::first_lat),
        field("firstLon", &T::first_lon),
        field("metadataSchemaVersion", &T::metadata_schema_version),
        field("thumbnailSchemaVersion", &T::thumbnail_schema_version),
        field("thumbnailAlgorithm", &T::thumbnail_algorithm),
        field("thumbnailMaxPoints", &T::thumbnail_max_points),
        field("thumbnailPointCount", &T::thumbnail_point_count),
        field("thumbnailLatLon", &T::thumbnail_lat_lon),
        field("thumbnailPoints", &T::thumbnail_points),
        field("thumbnailMinLat", &T::thumbnail_min_lat),
        field("thumbnailMaxLat", &T::thumbnail_max_lat),
        field("thumbnailMinLon", &T::thumbnail_min_lon),
        field("thumbnailMaxLon", &T::thumbnail_max_lon),
        field("originalFileName", &T::original_file_name),
        field("sailGpSessionId", &T::sail_gp_session_id),
        field("sailGpConfigId", &T::sail_gp_config_id),
        field("sailGpVenue", &T::sail_gp_venue),
        field("sailGpSessionType", &T::sail_gp_session_type),
        field("sailGpPerformancePolarId", &T::sail_gp_performance_polar_id),
        field("sailGpPolarNumber", &T::sail_gp_polar_number),
        field("sailGpWingType", &T::sail_gp_wing_type),
        field("sailGpBoardType", &T::sail_gp_board_type),
        field("sailGpRudderType", &T::sail_gp_rudder_type),
        field("sailGpWingConfigNumber", &T::sail_gp_wing_config_number),
        field("sailGpBoardSelectionNumber", &T::sail_gp_board_selection_number),
        field("sailGpRudderSelectionNumber", &T::sail_gp_rudder_selection_number),
        field("sailGpTwsKmhMedian", &T::sail_gp_tws_kmh_median),
        field("sailGpTwsKmhP125", &T::sail_gp_tws_kmh_p125),
        field("sailGpTwsKmhP875", &T::sail_gp_tws_kmh_p875),
        field("sailGpTwsKmhBuckets", &T::sail_gp_tws_kmh_buckets),
        field("sailGpTwsKmhBucketSummary", &T::sail_gp_tws_kmh_bucket_summary),
        field("sailGpFrequency", &T::sail_gp_frequency),
        field("vtkImportSchemaVersion", &T::vtk_import_schema_version),
        field("vtkTimeOriginSeconds", &T::vtk_time_origin_seconds),
        field("vtkCoordinateOriginLatE7", &T::vtk_coordinate_origin_lat_e7),
        field("vtkCoordinateOriginLonE7", &T::vtk_coordinate_origin_lon_e7),
        field("vtkIntegerCodebooks", &T::vtk_integer_codebooks),
        field("vtkFieldCatalog", &T::vtk_field_catalog),
        field("isVtkRtkMarkProjection", &T::is_vtk_rtk_mark_projection),
        field("unknownMetadataEntries", &T::unknown_metadata_entries),
        field("isSailGpCsv", &T::is_sail_gp_csv));
};
// Has to follow the contract above, which the codecs need complete, and lists the same operations
// as its counterpart in meta_only.cpp.
TW_JSON_CODECS_EXTERN(sw2::Sw2MetaOnly, read_text, read_value, write_text);

}  // namespace tillerwise::core::json
