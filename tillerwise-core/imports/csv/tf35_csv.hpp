#pragma once
// TF35 catamaran CSV logs in both layouts: the current comma-separated table with the
// thirteen-column signature, whose start-line columns give start sets, and the historical
// Android layout ("es_in_" columns, split date and hour), rewritten to canonical CSV first.

#include "base/result.hpp"
#include "imports/road/csv_import_result.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// Field keys of a current-layout header with its aliases ("lat" -> "latitude", "lon" ->
// "longitude", "bsp" -> "sog", "roll" -> "heel", "heading" -> "cog", "isodatetimeutc" ->
// "timestamp"), one per field.
std::vector<std::string> tf35_header_keys(const std::vector<std::string>& fields);

// All thirteen signature keys present: time, position, sog, tws, twd, cog, the hull heights and
// both start-line ends.
bool has_tf35_columns(const std::vector<std::string>& keys);

// Keys of a historical header: "date" -> "timestamp", the named "es_in_" instrument columns to
// their keys, any other "es_in_" key without the prefix.
std::vector<std::string> historical_tf35_header_keys(const std::vector<std::string>& fields);

// {"sailingClass": "TF35", "valueRegistryPatches": the four hull-height patches}.
json::Value tf35_value_registry_patches();
json::Value tf35_default_metadata_patch();
// The default patch with the start sets of the start-line and time-to-gun columns under
// "vkxStartEvents" and the first set's start time and line ends; the default patch alone when a
// column is missing.
json::Value tf35_metadata_patch(const TextLines& lines, std::size_t header_line_index,
                                const std::vector<std::string>& keys);

// Provider "tf35-csv". Fails with "TF35 CSV import bytes are empty.", "TF35 CSV header row not
// found.", "CSV is not TF35 CSV: missing TF35 column signature.", a "Historical TF35 CSV ..."
// message or a message of the result assembly.
Result<NativeImportParseResult> parse_tf35_csv_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                      std::optional<json::Value> caller_metadata_patch);

}  // namespace tillerwise::core::imports
