#pragma once
// CSV exports of particular recorders and programs: Sailteck, Vakaros, SailGP telemetry,
// RaceBox, B&G, WakeLogger and the strict WakeLogger2. Each reader checks its own column
// signature, maps its column names to value keys and hands the table to the CSV result assembly
// (WakeLogger2 reads its rows itself). Readers keep no state; every failure is one sentence.

#include "base/result.hpp"
#include "imports/road/csv_import_result.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// ---- Sailteck and Vakaros -----------------------------------------------------------------

// Signatures over normalised header keys (before the renames).
bool has_sailteck_columns(const std::vector<std::string>& keys);
bool has_vakaros_csv_columns(const std::vector<std::string>& keys);

Result<NativeImportParseResult> parse_sailteck_csv_import(const std::vector<uint8_t>& bytes,
                                                          std::string_view file_name,
                                                          std::optional<json::Value> caller_metadata_patch);
Result<NativeImportParseResult> parse_vakaros_csv_import(const std::vector<uint8_t>& bytes,
                                                         std::string_view file_name,
                                                         std::optional<json::Value> caller_metadata_patch);

// ---- SailGP ------------------------------------------------------------------------------

// Any of the ten SailGP telemetry keys.
bool has_sailgp_columns(const std::vector<std::string>& keys);
// "lat", "lon", "lng", "latitude", "longitude" or "timestamp" (exact).
bool is_core_position_column(std::string_view key);
// The request's gains kept for import: normalised non-empty keys that are no core position
// column, finite gains further than 0.000001 from 1. Of two keys with one normalised form the
// one first in byte order wins.
GainByKey filter_sailgp_gains(const GainByKey& gains);
// The gain of the key's normalised form in a filtered map; 1 when it holds none.
float sailgp_column_gain(const GainByKey& gains, std::string_view key);
// "25HZ" from "race_3_25Hz.csv", "1HZ" from a "1s" piece; nothing when no piece names a rate.
std::optional<std::string> sailgp_frequency_from_file_name(std::string_view file_name);
// The recording's team, session, configuration, selections, venue and type: the first
// non-empty value of each column, and the rate the file name states.
json::Value sailgp_source_metadata(const TextLines& lines, std::size_t header_line_index,
                                   const std::vector<std::string>& keys, std::string_view file_name);

Result<NativeImportParseResult> parse_sailgp_csv_import(const std::vector<uint8_t>& bytes,
                                                        std::string_view file_name,
                                                        std::optional<json::Value> caller_metadata_patch,
                                                        const GainByKey& add_gain_by_key);
// The same, giving the bytes up: the text is released as its rows are read.
Result<NativeImportParseResult> parse_sailgp_csv_import(std::vector<uint8_t>&& bytes,
                                                        std::string_view file_name,
                                                        std::optional<json::Value> caller_metadata_patch,
                                                        const GainByKey& add_gain_by_key);
// The same over bytes mapped from a file that the caller keeps mapped: their pages are given
// back behind each scan of the text and as its rows are read.
Result<NativeImportParseResult> parse_mapped_sailgp_csv_import(std::span<const uint8_t> bytes,
                                                               std::string_view file_name,
                                                               std::optional<json::Value> caller_metadata_patch,
                                                               const GainByKey& add_gain_by_key);

// ---- RaceBox -----------------------------------------------------------------------------

std::string racebox_column_key(std::string_view field);
std::vector<std::string> racebox_column_keys(const std::vector<std::string>& fields);
// km/h to knots for a column headed exactly "speed", 1 elsewhere.
std::vector<float> racebox_speed_scales(const std::vector<std::string>& keys, const std::vector<std::string>& fields);

Result<NativeImportParseResult> parse_racebox_csv_import(const std::vector<uint8_t>& bytes,
                                                         std::string_view file_name,
                                                         std::optional<json::Value> caller_metadata_patch);

// ---- B&G ---------------------------------------------------------------------------------

std::string bandg_header_key(std::string_view field);
std::vector<std::string> bandg_header_keys(const std::vector<std::string>& fields);
bool has_bandg_columns(const std::vector<std::string>& keys);
// "Current Drift" of "Current Drift (m/s)", "[m/s]" or " m/s" (letters compared ignoring case).
std::optional<std::string> strip_meters_per_second_suffix(std::string_view field);
std::vector<float> bandg_scale_factors(const std::vector<std::string>& keys, const std::vector<std::string>& fields);

Result<NativeImportParseResult> parse_b_and_g_csv_import(const std::vector<uint8_t>& bytes,
                                                         std::string_view file_name,
                                                         std::optional<json::Value> caller_metadata_patch);

// ---- WakeLogger and WakeLogger2 ----------------------------------------------------------

// The twelve "#Key: value" entries of a WakeLogger preamble; the first non-empty value of a
// key counts.
struct WakeLoggerPreamble {
    std::optional<std::string> source, type, format_version, session_id, team, boat_no, sailing_class, start_time,
        logging_hz, interpolation, platform, app_version;
};

WakeLoggerPreamble parse_wakelogger_preamble(const TextLines& lines, std::size_t header_line_index);
bool has_wakelogger_columns(const std::vector<std::string>& keys, std::string_view source);

Result<NativeImportParseResult> parse_wakelogger_csv_import(const std::vector<uint8_t>& bytes,
                                                            std::string_view file_name,
                                                            std::optional<json::Value> caller_metadata_patch);

struct WakeLogger2Header {
    std::string_view text;  // the source bytes as text (valid UTF-8)
    TextLines lines;
    std::size_t header_line_index = 0;
    WakeLoggerPreamble preamble;
    int64_t start_time_ms = 0;
    uint32_t logging_hz = 1;
    std::size_t column_count = 10;  // 11 with the trailing gps_accuracy column
};

// The preamble and header checks; the lines view the bytes, which must outlive the result.
Result<WakeLogger2Header> read_wakelogger2_header(const std::vector<uint8_t>& bytes);
// Strict UTC time "YYYY-MM-DDTHH:MM:SS.mmmZ"; the messages name `field_name`.
Result<int64_t> parse_wakelogger2_utc_timestamp(std::string_view text, std::string_view field_name);

Result<NativeImportParseResult> parse_wakelogger2_csv_import(const std::vector<uint8_t>& bytes,
                                                             std::string_view file_name,
                                                             std::optional<json::Value> caller_metadata_patch);

}  // namespace tillerwise::core::imports
