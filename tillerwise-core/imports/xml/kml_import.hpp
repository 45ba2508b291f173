#pragma once
// The TracTrac KML reader (provider "kml"): one folder per competitor, one placemark per
// recorded position. A document of several folders gives one log per folder as split outputs.

#include "base/result.hpp"
#include "imports/road/csv_import_result.hpp"
#include "imports/road/native_import.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::core::imports {

// (event part, race part) of a document name "Event: <event>, Race: <race>".
std::pair<std::string, std::string> kml_event_race_names(std::string_view document_name);

// The direct route: one finished output, or with several folders a combined output whose split
// outputs ("tractrac_kml_folder_split") carry one log per folder.
Result<NativeImportSourceResult> parse_kml_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                  std::optional<json::Value> metadata_patch,
                                                  std::optional<std::string> payload_mode, double now_ms);

// The dispatcher route: exactly one folder, else "TracTrac KML contains <n> folder outputs;
// native split outputs are required.".
Result<NativeImportParseResult> parse_kml_single_log(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                     std::optional<json::Value> metadata_patch);

}  // namespace tillerwise::core::imports
