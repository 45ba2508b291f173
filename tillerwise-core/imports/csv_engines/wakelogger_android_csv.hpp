#pragma once
// The WakeLogger Android raw CSV: a "#Key: value" preamble with the exact source marker
// "WakeLoggerRaw", a header with the time, GPS and motion columns, and rows that hold a fix,
// motion values or both. The rows go through the motion alignment onto one timeline.

#include "base/result.hpp"
#include "imports/road/csv_import_result.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// The index of the first column whose canonical key is `key`, or "WakeLogger Android missing
// <key> column.".
Result<std::size_t> require_wakelogger_android_column(const std::vector<std::string>& keys, std::string_view key);

Result<NativeImportParseResult> parse_wakelogger_android_csv_import(const std::vector<uint8_t>& bytes,
                                                                    std::string_view file_name,
                                                                    std::optional<json::Value> caller_metadata_patch);

}  // namespace tillerwise::core::imports
