#pragma once
// The declarative CSV engine: instrument and logger CSV profiles that differ only in data (a
// header signature, column aliases, preferred time forms, one row option) read through the
// shared CSV result assembly.

#include "base/result.hpp"
#include "imports/road/csv_import_result.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// Reads the bytes under the profile of `provider_id` ("njord-csv", "airmar-csv", "sailmon-csv",
// "easywind-csv", "gbr-wind-csv", "velocitek-csv", "yacht-devices-csv"). Fails with "<id> import
// bytes are empty." (tested first), "Declarative CSV parser is not available for provider:
// <id>", "CSV header row not found.", "<label> header row is empty.", "CSV does not match the
// <label> signature.", "<label> is missing timestamp/lat/lon columns." or a message of the
// result assembly.
Result<NativeImportParseResult> parse_declarative_csv_import(std::string_view provider_id,
                                                             const std::vector<uint8_t>& bytes,
                                                             std::string_view file_name,
                                                             std::optional<json::Value> caller_metadata_patch);
// The same, giving the bytes up: the text is released as its rows are read.
Result<NativeImportParseResult> parse_declarative_csv_import(std::string_view provider_id, std::vector<uint8_t>&& bytes,
                                                             std::string_view file_name,
                                                             std::optional<json::Value> caller_metadata_patch);

}  // namespace tillerwise::core::imports
