#pragma once
// Generic track CSV: any comma-separated log whose header names a time, a latitude and a
// longitude column; every other column is a value column. "#" comment lines before the header
// may carry a title, a team, a boat number, a source name and a true wind direction.

#include "base/result.hpp"
#include "imports/road/csv_import_result.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// Provider "generic-track-csv". Fails with "Generic Track CSV import bytes are empty.",
// "Generic Track CSV header row not found.", "CSV is not Generic Track CSV: missing
// timestamp/lat/lon columns." or a message of the result assembly.
Result<NativeImportParseResult> parse_generic_track_csv_import(const std::vector<uint8_t>& bytes,
                                                               std::string_view file_name,
                                                               std::optional<json::Value> caller_metadata_patch);
// The same, giving the bytes up: the text is released as its rows are read.
Result<NativeImportParseResult> parse_generic_track_csv_import(std::vector<uint8_t>&& bytes,
                                                               std::string_view file_name,
                                                               std::optional<json::Value> caller_metadata_patch);

}  // namespace tillerwise::core::imports
