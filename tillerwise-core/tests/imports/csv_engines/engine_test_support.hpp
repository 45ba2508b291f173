#pragma once
// Reading parser results in the CSV engine tests: cells of the core and value columns and
// entries of the metadata and diagnostics as JSON text.

#include "base/le_bytes.hpp"
#include "imports/road/csv_import_result.hpp"
#include "json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports::engine_test {

inline std::vector<uint8_t> bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

inline std::string entry(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v == nullptr ? "<absent>" : json::to_text(*v);
}

inline double ts_at(const NativeImportParseResult& r, std::size_t row) { return *read_le<double>(r.core_columns.ts, row); }
inline double lat_at(const NativeImportParseResult& r, std::size_t row) { return *read_le<double>(r.core_columns.lat, row); }
inline double lon_at(const NativeImportParseResult& r, std::size_t row) { return *read_le<double>(r.core_columns.lon, row); }

// The value of column `key` at `row`; NaN when there is no such column.
inline float value_at(const NativeImportParseResult& r, std::string_view key, std::size_t row) {
    for (const auto& column : r.value_columns) {
        if (column.key == key) return *read_le<float>(column.bytes, row);
    }
    return std::nanf("");
}

inline bool has_column(const NativeImportParseResult& r, std::string_view key) {
    for (const auto& column : r.value_columns) {
        if (column.key == key) return true;
    }
    return false;
}

}  // namespace tillerwise::core::imports::engine_test
