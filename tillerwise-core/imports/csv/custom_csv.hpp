#pragma once
// Custom CSV: any CSV with an "ISODateTimeUTC" column, and the system's own CSV export, which
// adds a preamble ("#Type:Tillerwise", "#FormatVersion:1", "#Metadata:{...}") whose metadata is
// restored and whose rows may lack a position.

#include "base/result.hpp"
#include "imports/road/csv_import_result.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// The field key of a header field, "isodatetimeutc" (and, in an own export, "timestamp_utc")
// read as "timestamp".
std::string custom_csv_column_key(std::string_view header, bool own_export);

// Provider "custom-csv". Fails with "Custom CSV import bytes are empty.", "Custom CSV header row
// not found.", "CSV is not CustomCSV: missing ISODateTimeUTC column.", "CSV is TF35, not
// CustomCSV.", the preamble's messages ("Unsupported Tillerwise CSV format version.",
// "Tillerwise CSV metadata is missing.", "Invalid Tillerwise CSV metadata: ...", "Tillerwise CSV
// metadata must be an object.") or a message of the result assembly.
Result<NativeImportParseResult> parse_custom_csv_import(const std::vector<uint8_t>& bytes,
                                                        std::string_view file_name,
                                                        std::optional<json::Value> caller_metadata_patch);
// The same, giving the bytes up: the text is released as its rows are read.
Result<NativeImportParseResult> parse_custom_csv_import(std::vector<uint8_t>&& bytes,
                                                        std::string_view file_name,
                                                        std::optional<json::Value> caller_metadata_patch);

}  // namespace tillerwise::core::imports
