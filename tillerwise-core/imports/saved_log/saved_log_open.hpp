#pragma once
// A saved SW2 log checked and read once into everything its opening needs: the SW2 v4 bytes,
// the metadata with its identity fields filled, the open summary with the log's time coverage
// and a preparation record. Sealed v4 files are remembered in the process-wide preparation
// cache, so that opening one again costs only its seal check.

#include "base/result.hpp"
#include "imports/road/native_import.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "sw2_v4/file.hpp"

#include <cstdint>
#include <span>
#include <string>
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
// The same without a copy of a version 4 file: its result's bytes are left empty, the input
// unchanged being the prepared copy (a version 1-3 file's are the transcoded bytes).
Result<NativeImportSourceResult> prepare_saved_log_open_in_place(std::span<const uint8_t> bytes);

// {"startTs", "endTs"}: the smallest and largest finite value of the file's "timestamp"
// source, or null when it holds none.
Result<json::Value> sw2_v4_timestamp_coverage(const sw2_v4::Sw2V4File& file);

// The light check of a saved log for planning a batch open: the version 4 container's header and
// section table, and the time coverage of its "timestamp" source; nothing is verified. A file of
// version 1-3, or one whose coverage is unknown, needs the full preparation even for planning.
struct SavedLogOpenPreflight {
    std::string contract_name{"TillerwiseSavedLogOpenPreflight"};
    uint32_t contract_version = 1;
    bool verified = false;
    bool requires_full_preparation_for_planning = true;
    uint32_t source_version = 0;
    json::Value coverage;  // {"startTs", "endTs"} or null
};

Result<SavedLogOpenPreflight> inspect_saved_log_open(std::span<const uint8_t> bytes);

}  // namespace tillerwise::core::imports

template <>
struct tillerwise::core::json::RecordContract<tillerwise::core::imports::SavedLogOpenPreflight> {
    using R = tillerwise::core::imports::SavedLogOpenPreflight;
    static constexpr std::string_view name = "SavedLogOpenPreflight";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &R::contract_name), field("contractVersion", &R::contract_version),
        field("coverage", &R::coverage), field("requiresFullPreparationForPlanning", &R::requires_full_preparation_for_planning),
        field("sourceVersion", &R::source_version), field("verified", &R::verified));
};
TW_JSON_CODECS_EXTERN(tillerwise::core::imports::SavedLogOpenPreflight, write_text);
