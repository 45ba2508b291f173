/*
 * Adds up the bytes a decoded log holds, with one shared value and change-series sum behind two
 * totals that differ only in how they count the core columns, and finds columns by key.
 */
#include "sw2/parsed_columnar.hpp"

#include "base/saturating.hpp"

namespace tillerwise::core::sw2 {
namespace {

uint64_t value_and_change_bytes(const Sw2ParsedColumnar& columnar) {
    uint64_t total = 0;
    for (const Sw2ValueColumnBytes& column : columnar.value_columns) saturating_increment<uint64_t>(total, column.bytes.size());
    for (const Sw2ChangeSeriesBytes& series : columnar.change_series) {
        saturating_increment<uint64_t>(total, series.idx_bytes.size());
        saturating_increment<uint64_t>(total, series.ts_bytes.size());
        saturating_increment<uint64_t>(total, series.val_bytes.size());
    }
    return total;
}

}  // namespace

uint64_t sw2_columnar_data_bytes(const Sw2ParsedColumnar& columnar) {
    uint64_t total = value_and_change_bytes(columnar);
    saturating_increment<uint64_t>(total, columnar.core_columns.ts.size());
    saturating_increment<uint64_t>(total, columnar.core_columns.lat.size());
    saturating_increment<uint64_t>(total, columnar.core_columns.lon.size());
    return total;
}

// Charges the core columns by row count, 3 f64 values x 8 = 24 bytes per row, whatever their
// buffers hold: 1000 rows add 24000. Widening to 64 bits first keeps the product from wrapping.
uint64_t sw2_legacy_tracked_bytes(const Sw2ParsedColumnar& columnar) {
    return saturating_add<uint64_t>(uint64_t{columnar.row_count} * 24u, value_and_change_bytes(columnar));
}

const Sw2ValueColumnBytes* find_sw2_value_column(const Sw2ParsedColumnar& columnar, std::string_view key) {
    for (const Sw2ValueColumnBytes& column : columnar.value_columns) {
        // Points into the log's own vector, so it is valid only while that vector is neither
        // changed nor destroyed. With a repeated key the first match wins.
        if (column.key == key) return &column;
    }
    return nullptr;
}

const Sw2ChangeSeriesBytes* find_sw2_change_series(const Sw2ParsedColumnar& columnar, std::string_view key) {
    for (const Sw2ChangeSeriesBytes& series : columnar.change_series) {
        if (series.key == key) return &series;
    }
    return nullptr;
}

}  // namespace tillerwise::core::sw2

// The compiled codecs of the records of parsed_columnar.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(sw2::Sw2CoreColumnBytes, read_value);
TW_JSON_CODECS(sw2::Sw2ValueColumnBytes, read_value);
TW_JSON_CODECS(sw2::Sw2ChangeSeriesBytes, read_value);
}  // namespace tillerwise::core::json
