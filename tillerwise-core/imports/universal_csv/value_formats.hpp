#pragma once
// The value formats of the universal CSV reader: one row's cells under one field binding
// ({columns, format, ...}) become a time in milliseconds since the Unix epoch or a coordinate
// or angle in degrees. A value that cannot be read is absent; nothing here fails.

#include "imports/universal_csv/csv_table.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports::universal_csv {

enum class ValueFormat : uint8_t {
    unknown,
    // time formats
    unix_s, unix_ms, unix_us, unix_ns, iso, day_first, month_first, compact, excel_1900, excel_1904, time_only,
    hhmmss, elapsed_s, elapsed_ms, fit_s, julian, mjd, custom, components, gps_week_seconds,
    // position formats
    degrees, dms, nmea, radians, e7, e6, semicircles, pair_lat, pair_lon, wkt_lat, wkt_lon, degrees_hemisphere,
};

ValueFormat value_format_from_name(std::string_view name);

// A binding read once: its column list, format and time parameters.
struct CompiledBinding {
    std::vector<std::size_t> columns;
    ValueFormat format = ValueFormat::unknown;
    bool format_is_string = false;
    std::optional<int64_t> anchor_ms;            // `anchorMs` as a JSON integer
    std::optional<double> gps_utc_offset_seconds;
    std::optional<double> unit_millis;
    std::optional<double> epoch_ms;
};

CompiledBinding compile_binding(const json::Value& binding);

// Non-negative JSON integers of `columns`, in order; empty when missing or not an array.
std::vector<std::size_t> binding_column_list(const json::Value& binding);

// The bound cells joined by one space (a view into the row or into `scratch`); absent when a
// bound index is beyond the row.
std::optional<std::string_view> binding_text(const CompiledBinding& binding, const CsvRow& row, std::string& scratch);
std::optional<std::string> binding_text(const json::Value& binding, const CsvRow& row);

bool binding_has_missing_value(const CompiledBinding& binding, const CsvRow& row);
bool binding_has_missing_value(const json::Value& binding, const CsvRow& row);

std::optional<double> parse_decimal_cell(std::string_view text);

std::optional<int64_t> parse_time_binding(const CompiledBinding& binding, const CsvRow& row,
                                          std::optional<int64_t> default_anchor, std::string& scratch);
std::optional<int64_t> parse_time_binding(const json::Value& binding, const CsvRow& row,
                                          std::optional<int64_t> default_anchor);

std::optional<double> parse_position_binding(const CompiledBinding& binding, const CsvRow& row, std::string& scratch);
std::optional<double> parse_position_binding(const json::Value& binding, const CsvRow& row);

// One text read under one position format.
std::optional<double> parse_position_text(ValueFormat format, std::string_view text);
// One text read under one time format with the given anchor.
std::optional<int64_t> parse_time_text(const CompiledBinding& binding, std::string_view text,
                                       std::optional<int64_t> anchor);

// Completes `mapping.timestamp.anchorMs` from the default anchor for the relative formats.
void apply_time_anchors(json::Value& mapping, std::optional<int64_t> default_anchor);

std::optional<double> initial_bearing_degrees(double lat1, double lon1, double lat2, double lon2);

// floor(anchor / day) * day.
int64_t day_start_ms(int64_t anchor_ms);

// A JSON integer that fits a signed 64-bit value.
std::optional<int64_t> json_int64(const json::Value* value);

}  // namespace tillerwise::core::imports::universal_csv
