/*
 * Holds log metadata as a plain struct and describes its JSON shape apart from it, in a constexpr
 * table that pairs each key with a pointer to a member. JSON enters through
 * normalize_log_metadata, which yields a LogMetadata; a patch turns the current record back into
 * JSON, lays the new keys over it and ends in the same normalisation. The nested race identity has
 * a table of its own. A new field therefore takes two edits, the member and its table row, since
 * neither is derived from the other.
 */
#pragma once
// The metadata record of one log, its JSON contract, and the one normaliser that every
// metadata writer goes through.

#include "bearing_reference/source_metadata.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "lines/race_lines.hpp"
#include "log_metadata/course.hpp"
#include "log_metadata/finish_gap.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::log_metadata {

// A default-built LogMetadata does not carry these two constants: its contract_name is empty and
// its version is 0, so code that builds a record by hand has to fill in both.
inline constexpr std::string_view kLogMetadataContractName = "TillerwiseLogMetadata";
inline constexpr uint32_t kLogMetadataContractVersion = 1;

// The two numbers are plain integers, so 0 covers both an unset number and a real 0. Whether an
// identity exists at all is told by the optional around the whole record in LogMetadata.
struct VakarosRaceIdentity {
    std::string event_id;
    std::string event_date;
    std::string division;
    int32_t race_number = 0;
    int32_t start_number = 0;
    friend bool operator==(const VakarosRaceIdentity&, const VakarosRaceIdentity&) = default;
};

// Text members use the empty string for unset, while optionals keep unset apart from a real zero:
// a header_twd of 0.0 is a value, nullopt is none.
struct LogMetadata {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::string log_id;
    std::string log_name;
    std::string event_name;
    std::string season;
    std::string venue_name;
    std::optional<int32_t> race_number;
    std::string team_name;
    std::optional<int32_t> boat_number;
    std::string file_source;
    std::optional<double> header_twd;
    // Held as raw JSON, like imported_start_events below, so this type sets no rule for the
    // content and code that reads it must check the shape itself.
    std::optional<json::Value> wind_provenance;
    std::optional<log_metadata::Course> course_corrections;
    std::string race_type;
    std::optional<double> race_start_time;
    // Each of the four coordinates is optional on its own. One being set does not imply the
    // others, so test every one that a calculation uses.
    std::optional<double> port_start_lat;
    std::optional<double> port_start_lon;
    std::optional<double> stbd_start_lat;
    std::optional<double> stbd_start_lon;
    std::optional<lines::RaceLines> race_lines;
    std::optional<log_metadata::RaceCutFinishGap> race_cut_finish_boundary;
    std::optional<json::Value> imported_start_events;
    std::optional<bearing_reference::BearingSourceMetadata> bearing_source_metadata;
    std::string time_zone;
    std::string source_type;
    std::string original_file_name;
    std::optional<uint32_t> metadata_schema_version;
    std::string sw2_metadata_signature;
    std::string sailing_class;
    std::optional<double> gps_device_offset_from_bow_m;
    std::string comments;
    std::optional<VakarosRaceIdentity> vakaros_race_identity;
    // A plain flag with no unset state. Nothing in the type ties it to the sail_gp_ members, which
    // can hold values while it is false.
    bool is_sail_gp_csv = false;
    std::string sail_gp_session_id;
    std::string sail_gp_config_id;
    std::string sail_gp_venue;
    std::string sail_gp_session_type;
    std::string sail_gp_performance_polar_id;
    std::string sail_gp_frequency;
    // Text despite its name, unlike the wing, board and rudder numbers further down, which are
    // optional 64-bit integers.
    std::string sail_gp_polar_number;
    std::string sail_gp_wing_type;
    std::string sail_gp_board_type;
    std::string sail_gp_rudder_type;
    std::optional<int64_t> sail_gp_wing_config_number;
    std::optional<int64_t> sail_gp_board_selection_number;
    std::optional<int64_t> sail_gp_rudder_selection_number;
    std::optional<double> sail_gp_tws_kmh_median;
    std::optional<double> sail_gp_tws_kmh_p125;
    std::optional<double> sail_gp_tws_kmh_p875;
    std::vector<std::string> sail_gp_tws_kmh_buckets;
    std::string sail_gp_tws_kmh_bucket_summary;
    std::string load_mode;
    std::optional<double> created_at;
    std::optional<double> start_ts;
    std::optional<double> end_ts;
    bool is_open = false;
    // Compares every member, so a new member joins the comparison by itself, but its type needs an
    // operator== or this one becomes deleted. A double holding NaN makes a record unequal even to
    // its own copy.
    friend bool operator==(const LogMetadata&, const LogMetadata&) = default;
};

// The canonical record of a JSON metadata object, read leniently: texts and numbers convert
// both ways, every field has a fixed default, sub-records are kept only when they read
// cleanly, unknown keys are dropped. A value that is not an object reads as {}. Never fails.
LogMetadata normalize_log_metadata(const json::Value& input);

// `current` written as JSON, each top-level key of `patch` (an object; anything else changes
// nothing) set over it, and the result normalised.
LogMetadata normalize_log_metadata_patch(const LogMetadata& current, const json::Value& patch);

// Where the boat number of a metadata object comes from: "identity", "manual" or "fallback"
// ("fallback" for a value that is not an object).
std::string_view boat_number_source(const json::Value& input);

}  // namespace tillerwise::core::log_metadata

namespace tillerwise::core::json {

// The specialisation must be visible before anything instantiates RecordContract for this type, so
// it has to stay in the header that declares the struct.
template <>
struct RecordContract<log_metadata::VakarosRaceIdentity> {
    using T = log_metadata::VakarosRaceIdentity;
    static constexpr std::string_view name = "VakarosRaceIdentity";
    // Row order is the layout of the array form: [eventId, eventDate, division, raceNumber,
    // startNumber]. Moving a row changes what existing arrays mean, though not objects, whose
    // values are found by key.
    static constexpr auto fields =
        std::make_tuple(field("eventId", &T::event_id), field("eventDate", &T::event_date),
                        field("division", &T::division), field("raceNumber", &T::race_number),
                        field("startNumber", &T::start_number));
};
TW_JSON_CODECS_EXTERN(log_metadata::VakarosRaceIdentity, read_value);

// Plain optionals: absent or null in the object form, but present (null allowed) in the array
// form. `.defaulted()` optionals may also be left off the end of an array.
template <>
struct RecordContract<log_metadata::LogMetadata> {
    using T = log_metadata::LogMetadata;
    static constexpr std::string_view name = "LogMetadata";
    // A defaulted row in the middle still needs its place in an array, because the last row,
    // isOpen, is not defaulted: leaving out venueName would shift each later value by one. Many
    // neighbouring rows share a type, so a key paired with the wrong member can still compile;
    // check both halves of a row when editing it.
    static constexpr auto fields = std::make_tuple(
        field("contractName", &T::contract_name),
        field("contractVersion", &T::contract_version),
        field("logId", &T::log_id),
        field("logName", &T::log_name),
        field("eventName", &T::event_name),
        field("season", &T::season),
        field("venueName", &T::venue_name).defaulted(),
        field("raceNumber", &T::race_number).defaulted(),
        field("teamName", &T::team_name),
        field("boatNumber", &T::boat_number),
        field("fileSource", &T::file_source).defaulted(),
        field("headerTwd", &T::header_twd).defaulted(),
        field("windProvenance", &T::wind_provenance).defaulted().omit_when_absent(),
        field("courseCorrections", &T::course_corrections).defaulted().omit_when_absent(),
        field("raceType", &T::race_type),
        field("raceStartTime", &T::race_start_time),
        field("portStartLat", &T::port_start_lat),
        field("portStartLon", &T::port_start_lon),
        field("stbdStartLat", &T::stbd_start_lat),
        field("stbdStartLon", &T::stbd_start_lon),
        field("raceLines", &T::race_lines).defaulted(),
        field("raceCutFinishBoundary", &T::race_cut_finish_boundary).defaulted().omit_when_absent(),
        field("importedStartEvents", &T::imported_start_events).defaulted(),
        field("bearingSourceMetadata", &T::bearing_source_metadata).defaulted(),
        field("timeZone", &T::time_zone),
        field("sourceType", &T::source_type),
        field("originalFileName", &T::original_file_name),
        field("metadataSchemaVersion", &T::metadata_schema_version),
        field("sw2MetadataSignature", &T::sw2_metadata_signature),
        field("sailingClass", &T::sailing_class),
        field("gpsDeviceOffsetFromBowM", &T::gps_device_offset_from_bow_m).defaulted(),
        field("comments", &T::comments),
        field("vakarosRaceIdentity", &T::vakaros_race_identity).defaulted(),
        field("isSailGpCsv", &T::is_sail_gp_csv),
        field("sailGpSessionId", &T::sail_gp_session_id),
        field("sailGpConfigId", &T::sail_gp_config_id),
        field("sailGpVenue", &T::sail_gp_venue),
        field("sailGpSessionType", &T::sail_gp_session_type),
        field("sailGpPerformancePolarId", &T::sail_gp_performance_polar_id),
        field("sailGpFrequency", &T::sail_gp_frequency),
        field("sailGpPolarNumber", &T::sail_gp_polar_number),
        field("sailGpWingType", &T::sail_gp_wing_type),
        field("sailGpBoardType", &T::sail_gp_board_type),
        field("sailGpRudderType", &T::sail_gp_rudder_type),
        field("sailGpWingConfigNumber", &T::sail_gp_wing_config_number).defaulted(),
        field("sailGpBoardSelectionNumber", &T::sail_gp_board_selection_number).defaulted(),
        field("sailGpRudderSelectionNumber", &T::sail_gp_rudder_selection_number).defaulted(),
        field("sailGpTwsKmhMedian", &T::sail_gp_tws_kmh_median),
        field("sailGpTwsKmhP125", &T::sail_gp_tws_kmh_p125),
        field("sailGpTwsKmhP875", &T::sail_gp_tws_kmh_p875),
        field("sailGpTwsKmhBuckets", &T::sail_gp_tws_kmh_buckets),
        field("sailGpTwsKmhBucketSummary", &T::sail_gp_tws_kmh_bucket_summary),
        field("loadMode", &T::load_mode),
        field("createdAt", &T::created_at),
        field("startTs", &T::start_ts),
        field("endTs", &T::end_ts),
        field("isOpen", &T::is_open));
};
// The writing codecs matter to patching as well as to saving, since the current record has to
// become JSON before the patch keys are laid over it.
TW_JSON_CODECS_EXTERN(log_metadata::LogMetadata, read_text, read_value, write_text, to_value);

}  // namespace tillerwise::core::json
