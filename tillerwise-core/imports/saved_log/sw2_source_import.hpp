#pragma once
// The import of a source that is already an SW2 file: a version 4 file is verified, a version
// 1-3 file transcoded into version 4; the boat number is repaired, the integrity analysed, and
// a user metadata patch or the automatic wind written into the file.

#include "base/result.hpp"
#include "imports/road/native_import.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tillerwise::core::imports {

inline constexpr std::string_view kNativeSw2ImportSchema = "TillerwiseNativeSw2Import/v1";

// Provider "sw2", no split outputs; the diagnostics object is "TillerwiseNativeSw2Import/v1".
// `now_ms` stands in for the present of the integrity analysis of a version 1-3 source.
Result<NativeImportSourceResult> import_sw2_source(std::vector<uint8_t> bytes,
                                                   std::optional<json::Value> metadata_patch, double now_ms);

}  // namespace tillerwise::core::imports
