/*
 * Holds one constant row per assigned id, joining the id stored in files to its summary field,
 * accepted spellings and value kind. The rows stand in write order, so a row's position says
 * nothing about its id: 68 comes first and 1 second. Lookup by id therefore goes through
 * legacy_metadata_key, which indexes these same rows and returns a pointer into them. The rows use
 * each id from 1 to 69 exactly once, and a new row has to keep that, since a repeated id would
 * take over the earlier row's slot in the index.
 */
#pragma once
// The key ids of the SW2 version 1-3 metadata dictionary: the metadata-summary field each
// one fills, the spellings the encoder accepts and how its value converts. Ids 0 and 70 and
// above are not assigned.

#include <array>
#include <cstdint>
#include <string_view>

namespace tillerwise::core::sw2 {

// Separates keys that share an entry type, which alone can't tell plain text from JSON text or
// joined labels, nor a number from a flag. The enumerators' own values are not entry types: text
// is 0 here but is stored as entry type 1.
enum class LegacyValueKind : uint8_t {
    text,         // entry type 1
    // Fractions are lost: under the shared rounding of round_to_i64, 2.5 becomes 3 and -2.5
    // becomes -3.
    integer,      // entry type 2, rounded
    float_,       // entry type 3, finite
    // Only the row's kind says that the stored string is JSON, as for raceLines with id 66.
    json,         // entry type 1, compact JSON text
    // Used only by isVtkRtkMarkProjection. False has no stored form, so a missing entry stands for
    // it.
    flag,         // entry type 2, written only as 1
    // Used only by sailGpTwsKmhBuckets: labels a and b become the single string a|b, while
    // Sw2MetaOnly holds them as a list of two.
    buckets,      // entry type 1, labels joined by "|"
    // Only id 15 has this kind; it differs from integer in where the number comes from, not in how
    // it is stored.
    boat_number,  // entry type 2, from the normalised metadata
};

// The views point at string literals, so rows can be copied freely; a name built at run time would
// need storage that outlives every use of the row.
struct LegacyMetadataKey {
    // Doubles as the index in the lookup array, so it must stay below kLegacyFirstUnassignedId.
    // Files store this number, so renumbering a row changes what existing files mean.
    uint16_t id;
    std::string_view key;          // camelCase field of the metadata summary
    // Empty for season and boatNumber. Empty means there is no such spelling, so code trying the
    // spellings in turn has to skip it.
    std::string_view snake_key;    // second spelling accepted by the encoder (may be empty)
    // Filled for id 42, where venueName, venue_name and venue all name one field.
    std::string_view third_key;    // third spelling (only the venue has one)
    LegacyValueKind kind;
};

// Has to equal the id in the boatNumber row; nothing here checks that the two agree.
inline constexpr uint16_t kLegacyBoatNumberId = 15;
// One past the highest id and also the size of the lookup array: 69 is found, 70 gives nullptr. A
// new row with id 70 needs this raised to 71 and the array's row count to 70, or filling the
// lookup array would write past its end.
inline constexpr uint16_t kLegacyFirstUnassignedId = 70;

// In the encoder's write order.
inline constexpr std::array<LegacyMetadataKey, 69> kLegacyMetadataKeys = {{
    {68, "logKind", "log_kind", "", LegacyValueKind::text},
    {1, "teamName", "team_name", "", LegacyValueKind::text},
    {2, "fileSource", "file_source", "", LegacyValueKind::text},
    {65, "csvProviderId", "csv_provider_id", "", LegacyValueKind::text},
    {3, "eventName", "event_name", "", LegacyValueKind::text},
    {53, "season", "", "", LegacyValueKind::text},
    {4, "headerTitle", "header_title", "", LegacyValueKind::text},
    {5, "headerComments", "header_comments", "", LegacyValueKind::text},
    {42, "venueName", "venue_name", "venue", LegacyValueKind::text},
    {43, "raceNumber", "race_number", "", LegacyValueKind::integer},
    {6, "sailingClass", "sailing_class", "", LegacyValueKind::text},
    {7, "timeZone", "time_zone", "", LegacyValueKind::text},
    {8, "raceType", "race_type", "", LegacyValueKind::text},
    {9, "raceStartTime", "race_start_time", "", LegacyValueKind::integer},
    {10, "portStartLat", "port_start_lat", "", LegacyValueKind::float_},
    {11, "portStartLon", "port_start_lon", "", LegacyValueKind::float_},
    {12, "stbdStartLat", "stbd_start_lat", "", LegacyValueKind::float_},
    {13, "stbdStartLon", "stbd_start_lon", "", LegacyValueKind::float_},
    {69, "courseCorrections", "course_corrections", "", LegacyValueKind::json},
    {66, "raceLines", "race_lines", "", LegacyValueKind::json},
    {67, "vakarosRaceIdentity", "vakaros_race_identity", "", LegacyValueKind::json},
    {62, "importedStartEvents", "imported_start_events", "", LegacyValueKind::json},
    {63, "bearingSourceMetadata", "bearing_source_metadata", "", LegacyValueKind::json},
    {44, "vkxStartEvents", "vkx_start_events", "", LegacyValueKind::json},
    {14, "headerTwd", "header_twd", "", LegacyValueKind::float_},
    {64, "boatNo", "boat_no", "", LegacyValueKind::text},
    {15, "boatNumber", "", "", LegacyValueKind::boat_number},
    {16, "firstTs", "first_ts", "", LegacyValueKind::integer},
    {17, "lastTs", "last_ts", "", LegacyValueKind::integer},
    {18, "firstLat", "first_lat", "", LegacyValueKind::float_},
    {19, "firstLon", "first_lon", "", LegacyValueKind::float_},
    {31, "metadataSchemaVersion", "metadata_schema_version", "", LegacyValueKind::integer},
    {32, "thumbnailSchemaVersion", "thumbnail_schema_version", "", LegacyValueKind::integer},
    {33, "thumbnailAlgorithm", "thumbnail_algorithm", "", LegacyValueKind::text},
    {34, "thumbnailMaxPoints", "thumbnail_max_points", "", LegacyValueKind::integer},
    {35, "thumbnailPointCount", "thumbnail_point_count", "", LegacyValueKind::integer},
    {36, "thumbnailLatLon", "thumbnail_lat_lon", "", LegacyValueKind::text},
    {37, "thumbnailPoints", "thumbnail_points", "", LegacyValueKind::text},
    {38, "thumbnailMinLat", "thumbnail_min_lat", "", LegacyValueKind::float_},
    {39, "thumbnailMaxLat", "thumbnail_max_lat", "", LegacyValueKind::float_},
    {40, "thumbnailMinLon", "thumbnail_min_lon", "", LegacyValueKind::float_},
    {41, "thumbnailMaxLon", "thumbnail_max_lon", "", LegacyValueKind::float_},
    {30, "originalFileName", "original_file_name", "", LegacyValueKind::text},
    {20, "sailGpSessionId", "sail_gp_session_id", "", LegacyValueKind::text},
    {21, "sailGpConfigId", "sail_gp_config_id", "", LegacyValueKind::text},
    {22, "sailGpVenue", "sail_gp_venue", "", LegacyValueKind::text},
    {23, "sailGpSessionType", "sail_gp_session_type", "", LegacyValueKind::text},
    {24, "sailGpPerformancePolarId", "sail_gp_performance_polar_id", "", LegacyValueKind::text},
    {25, "sailGpPolarNumber", "sail_gp_polar_number", "", LegacyValueKind::text},
    {26, "sailGpWingType", "sail_gp_wing_type", "", LegacyValueKind::text},
    {27, "sailGpBoardType", "sail_gp_board_type", "", LegacyValueKind::text},
    {28, "sailGpRudderType", "sail_gp_rudder_type", "", LegacyValueKind::text},
    {45, "sailGpWingConfigNumber", "sail_gp_wing_config_number", "", LegacyValueKind::integer},
    {46, "sailGpBoardSelectionNumber", "sail_gp_board_selection_number", "", LegacyValueKind::integer},
    {47, "sailGpRudderSelectionNumber", "sail_gp_rudder_selection_number", "", LegacyValueKind::integer},
    {48, "sailGpTwsKmhMedian", "sail_gp_tws_kmh_median", "", LegacyValueKind::float_},
    {49, "sailGpTwsKmhP125", "sail_gp_tws_kmh_p125", "", LegacyValueKind::float_},
    {50, "sailGpTwsKmhP875", "sail_gp_tws_kmh_p875", "", LegacyValueKind::float_},
    {51, "sailGpTwsKmhBuckets", "sail_gp_tws_kmh_buckets", "", LegacyValueKind::buckets},
    {52, "sailGpTwsKmhBucketSummary", "sail_gp_tws_kmh_bucket_summary", "", LegacyValueKind::text},
    {29, "sailGpFrequency", "sail_gp_frequency", "", LegacyValueKind::text},
    {54, "vtkImportSchemaVersion", "vtk_import_schema_version", "", LegacyValueKind::integer},
    {55, "vtkTimeOriginSeconds", "vtk_time_origin_seconds", "", LegacyValueKind::integer},
    {56, "vtkCoordinateOriginLatE7", "vtk_coordinate_origin_lat_e7", "", LegacyValueKind::integer},
    {57, "vtkCoordinateOriginLonE7", "vtk_coordinate_origin_lon_e7", "", LegacyValueKind::integer},
    {58, "vtkIntegerCodebooks", "vtk_integer_codebooks", "", LegacyValueKind::json},
    {59, "vtkFieldCatalog", "vtk_field_catalog", "", LegacyValueKind::json},
    {60, "isVtkRtkMarkProjection", "is_vtk_rtk_mark_projection", "", LegacyValueKind::flag},
    {61, "gpsDeviceOffsetFromBowM", "gps_device_offset_from_bow_m", "", LegacyValueKind::float_},
}};

// The table entry of an assigned id, or nullptr.
const LegacyMetadataKey* legacy_metadata_key(uint16_t id);

}  // namespace tillerwise::core::sw2
