#pragma once
// The reader of canonical CSV text: the comma-separated table that readers of other layouts
// (other delimiters, split date and time columns, rewritten fields) write first and hand over
// with their metadata and diagnostics.

#include "base/result.hpp"
#include "imports/road/csv_import_result.hpp"
#include "json/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

struct CanonicalCsvDocument {
    std::string csv_text;    // one header row, then data rows; blank or "#" lines may precede it
    json::Value metadata;    // object laid over the reader metadata (its entries win), or null
    json::Value diagnostics;  // object laid over the extra diagnostics (its entries win), or null
};

// Fails with "Canonical CSV header row not found.", "<label> canonicalization did not produce
// timestamp/lat/lon columns." or a message of the result assembly.
Result<NativeImportParseResult> parse_canonical_csv(const CsvReaderProfile& profile,
                                                    const std::vector<TimestampKind>& preferred_kinds,
                                                    CsvRowFlags flags, CanonicalCsvDocument document,
                                                    std::string_view file_name,
                                                    std::optional<json::Value> caller_metadata_patch);

}  // namespace tillerwise::core::imports
