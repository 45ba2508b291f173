// The CSV readers over arbitrary bytes. Nothing may crash or hang; a reader returns a log or an
// error message; every log's core columns and value columns hold exactly its row
// count of values, and its time column is finite. The same bytes also go through the canonical
// CSV reader and the row splitter.

#include "base/le_bytes.hpp"
#include "imports/csv/canonical_csv.hpp"
#include "imports/csv/custom_csv.hpp"
#include "imports/csv/generic_track_csv.hpp"
#include "imports/road/csv_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace imports = tillerwise::core::imports;
using tillerwise::core::Result;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_result(const Result<imports::NativeImportParseResult>& r) {
    if (!r) {
        // Sentences end in "."; the metadata line's message ends in the JSON reader's position.
        const std::string& e = r.error();
        check(!e.empty() && (e.back() == '.' || e.rfind("Invalid Tillerwise CSV metadata: ", 0) == 0));
        return;
    }
    const uint64_t rows = r->row_count;
    check(rows > 0);
    check(r->core_columns.ts.size() == rows * 8 && r->core_columns.lat.size() == rows * 8 &&
          r->core_columns.lon.size() == rows * 8);
    for (uint64_t i = 0; i < rows; ++i) check(std::isfinite(*tillerwise::core::read_le<double>(r->core_columns.ts, i)));
    check(r->schema_columns.size() == r->value_columns.size());
    for (const auto& column : r->value_columns) check(column.length == rows && column.bytes.size() == rows * 4);
    check(r->meta.is_object() && r->diagnostics.is_object());
}

// The fields of a line read one character at a time into a buffer, as the format defines them.
std::vector<std::string> reference_fields(std::string_view line, char delimiter) {
    std::vector<std::string> fields;
    std::string buffer;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"' && !quoted) {
            quoted = true;
        } else if (c == '"') {
            if (i + 1 < line.size() && line[i + 1] == '"') {
                buffer.push_back('"');
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == delimiter && !quoted) {
            fields.emplace_back(imports::trim_text(buffer));
            buffer.clear();
        } else {
            buffer.push_back(c);
        }
    }
    fields.emplace_back(imports::trim_text(buffer));
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    check_result(imports::parse_generic_track_csv_import(bytes, "fuzz.csv", std::nullopt));
    check_result(imports::parse_custom_csv_import(bytes, "fuzz.csv", std::nullopt));

    imports::CanonicalCsvDocument document;
    document.csv_text = imports::decode_source_text(bytes);
    const imports::CsvReaderProfile profile{"faro-csv", "faro", "Faro CSV", "isFaroCsv"};
    imports::CsvRowFlags flags;
    flags.allow_missing_position = size % 2 == 1;
    flags.drop_consecutive_duplicate_locations = size % 3 == 1;
    flags.sort_chronologically = size % 5 < 2;
    check_result(imports::parse_canonical_csv(profile, {imports::TimestampKind::day_first_slash}, flags,
                                              std::move(document), "fuzz.csv", std::nullopt));

    // A written row reads back as its fields (trimmed) when no field holds a line break.
    const std::string text = imports::decode_source_text(bytes);
    imports::CsvFields views;
    for (const std::string_view line : imports::text_lines(text)) {
        // The views, one record split again and again and cut short, read as the reference does.
        for (const char delimiter : {',', ';'}) {
            const std::vector<std::string> expected = reference_fields(line, delimiter);
            views.split(line, delimiter);
            check(views.strings() == expected);
            const std::size_t limit = size % 4;
            views.split(line, delimiter, limit);
            check(views.size() == std::min(limit, expected.size()));
            for (std::size_t f = 0; f < views.size(); ++f) check(views[f] == expected[f]);
        }
        const std::vector<std::string> fields = imports::split_csv_line(line);
        check(!fields.empty() && fields.size() == imports::count_delimited_fields(line, ','));
        std::string row;
        imports::append_csv_row(row, fields);
        check(!row.empty() && row.back() == '\n');
        if (row.find_first_of("\r") == std::string::npos && row.find('\n') == row.size() - 1) {
            row.pop_back();
            check(imports::split_csv_line(row) == fields);
        }
    }
    return 0;
}
