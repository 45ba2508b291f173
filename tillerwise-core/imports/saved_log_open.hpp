#pragma once
// A saved SW2 log checked and read once into everything its opening needs: the SW2 v4 bytes,
// the metadata with its identity fields filled, the open summary with the log's time coverage
// and a preparation record. Sealed v4 files are remembered in the process-wide preparation
// cache, so that opening one again costs only its seal check.

#include "base/result.hpp"
#include "imports/native_import.hpp"
#include "json/value.hpp"
#include "sw2_v4/file.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace tillerwise::core::imports {

inline constexpr std::string_view kSavedLogOpenPreparationSchema = "TillerwiseSavedLogOpenPreparation/v1";

// Reports "identifying-saved-log", "verifying-saved-log", "checking-log-integrity" and
// "reading-log-coverage" to the calling thread's progress sink (a cache hit only the first, a
// version 1-3 file skips the middle two). Any thread may call; the calls share only the cache.
Result<NativeImportSourceResult> prepare_saved_log_open(std::span<const uint8_t> bytes);
// The same over bytes the caller hands over: for a version 4 file they become the result's
// bytes in place of a copy.
Result<NativeImportSourceResult> prepare_saved_log_open_owned(std::vector<uint8_t> bytes);

// {"startTs", "endTs"}: the smallest and largest finite value of the file's "timestamp"
// source, or null when it holds none.
Result<json::Value> sw2_v4_timestamp_coverage(const sw2_v4::Sw2V4File& file);

}  // namespace tillerwise::core::imports
