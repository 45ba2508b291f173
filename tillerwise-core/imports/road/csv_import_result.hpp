#pragma once
// The one assembly of a table-shaped CSV log into the parser result the import dispatcher
// takes: data rows read, times interpreted, positions checked, core columns and 32-bit value
// columns built, the standard log metadata and parser diagnostics written.

#include "base/result.hpp"
#include "imports/road/csv_columns.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/native_import.hpp"
#include "imports/road/timestamp_text.hpp"
#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// What every reader returns to the dispatcher.
using NativeImportParseResult = NativeParsedImport;

// Who reads the file: names the log's source and starts every error message (`label`).
struct CsvReaderProfile {
    std::string provider_id;  // "generic-track-csv"
    std::string format_id;    // "generic"
    std::string label;        // "Generic Track CSV"
    std::string flag_key;     // "isGenericTrackCsv", set true in the log metadata
};

inline constexpr uint64_t kMaxCsvColumnDataBytes = uint64_t{1} << 30;  // 1 GiB

struct CsvRowFlags {
    bool allow_missing_position = false;                // keep rows without a finite position (NaN)
    bool drop_consecutive_duplicate_locations = false;  // drop a row at the previous kept position
    bool sort_chronologically = false;                  // stable sort of the kept rows by time
};

struct CsvImportSpec {
    std::vector<std::string> header_keys;  // canonical key per header column
    std::vector<float> scales;             // per column; 1.0 beyond the list
    std::vector<std::string> excluded_keys;
    std::vector<DerivedColumn> extra_columns;
    json::Value reader_metadata;    // object; its non-null entries go into the log metadata
    json::Value extra_diagnostics;  // object or null; laid over the parser diagnostics
    std::optional<json::Value> caller_metadata_patch;
    CsvReaderProfile profile;
    std::vector<TimestampKind> preferred_kinds;
    std::size_t header_line_index = 0;
    CsvRowFlags flags;
    // Guard against input whose columns would outgrow memory (a wide row followed by many
    // short ones): the bytes the core and value columns may take.
    uint64_t max_column_bytes = kMaxCsvColumnDataBytes;
    // When set, called now and then with the start of the line being read: the text before it
    // is read for the last time (see release_read_text).
    std::function<void(const char*)> release_text;
};

// Reads the data rows after `spec.header_line_index` (blank lines skipped). Fails with
// "<label> missing timestamp column." (latitude, longitude likewise), "<label> has no valid
// rows: ..." or, past the column budget, "<label> is too large to import: its columns would
// take more than <n> MiB.".
Result<NativeImportParseResult> build_csv_import_result(const TextLines& lines,
                                                        std::string_view file_name, CsvImportSpec spec);

// One change series: row indices, times and values as little-endian bytes; its length is the
// number of entries.
sw2::Sw2ChangeSeriesBytes pack_native_import_column(std::string key, const std::vector<uint32_t>& row_indices,
                                                    const std::vector<double>& times,
                                                    const std::vector<float>& values);

}  // namespace tillerwise::core::imports
