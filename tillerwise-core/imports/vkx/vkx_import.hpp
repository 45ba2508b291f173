#pragma once
// The VKX import: the boat's log of a decoded VKX file, the RaceSense mark logs and the two
// entries of the import framework (direct, with split outputs, and the dispatcher's boat log).

#include "base/result.hpp"
#include "imports/road/csv_import_result.hpp"
#include "imports/road/native_import.hpp"
#include "imports/vkx/vkx_records.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// (team name, boat number) from a file name such as "Team Blue-12.vkx".
std::pair<std::string, std::optional<int64_t>> vkx_team_and_boat(std::string_view file_name);

// The boat log as a reader result: every value as a float32 column, the "inrace" change series
// and the boat's metadata with the patch laid over it.
Result<NativeImportParseResult> build_vkx_boat_log(const VkxDecodedLog& log, std::string_view file_name,
                                                   std::optional<json::Value> metadata_patch);

// One mark log as a reader result; `boat_meta` is the boat log's finalised metadata.
Result<NativeImportParseResult> build_racesense_mark_logs(const VkxMarkLog& mark, std::string_view group_title,
                                                          std::string_view file_name, const json::Value& boat_meta);

// The title of the mark logs of a boat whose finalised title is `boat_title`.
std::string vkx_mark_group_title(const json::Value& boat_meta);

// The dispatcher route: the boat log alone.
Result<NativeImportParseResult> parse_vkx_boat_log(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                   std::optional<json::Value> metadata_patch);

// The direct route: one finished output, or with a RaceSense feed a combined output whose split
// outputs are the boat log ("vakaros_vkx_boat_split") and the PIN and RC mark logs
// ("vakaros_vkx_racesense_mark_split").
Result<NativeImportSourceResult> parse_vkx_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                  std::optional<json::Value> metadata_patch,
                                                  std::optional<std::string> payload_mode, double now_ms);

}  // namespace tillerwise::core::imports
