/*
 * Turns the data lines of an indexed CSV text into column bytes, log metadata and diagnostics. One
 * pass over the lines after the header interprets the time, checks the position and appends the
 * row to parallel arrays, in which an index means the same kept row throughout. An optional stable
 * sort then yields a permutation that is applied while the arrays are copied out, so the rows
 * themselves are not moved while reading. The core columns are looked up first, because the value
 * columns, the field limit and the row checks depend on their indices.
 */
#include "imports/road/csv_import_result.hpp"

#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/import_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace tillerwise::core::imports {

namespace {

constexpr std::size_t kNoColumn = std::numeric_limits<std::size_t>::max();
constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();

// `bytes` stays empty until `started`; from then on it holds 4 bytes per kept row, missing cells
// included, so its rows line up with the times and positions.
struct ValueColumn {
    std::string key;
    std::size_t source = 0;
    float scale = 1.0f;
    bool started = false;       // a finite value has been seen
    std::vector<uint8_t> bytes;  // once started: one f32 per kept row
};

// The leftmost matching header column wins, whatever the order of `names`: with keys lng, lon and
// names lon, lng the result is 0.
std::size_t first_key_index(const std::vector<std::string>& keys, std::initializer_list<std::string_view> names) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (const std::string_view name : names) {
            if (keys[i] == name) return i;
        }
    }
    return kNoColumn;
}

std::string count_text(uint32_t n) { return std::to_string(n); }

// `count` elements of `width` bytes, in `order` when one is given.
std::vector<uint8_t> gathered_bytes(const void* data, std::size_t count, std::size_t width,
                                    const std::vector<uint32_t>* order) {
    const auto* from = static_cast<const uint8_t*>(data);
    // With width 8 and order {2, 0, 1}, source bytes 16-23 come first, then 0-7, then 8-15.
    // `order` must hold `count` entries, each below the number of source elements.
    std::vector<uint8_t> out(count * width);
    if (order == nullptr) {
        // An empty vector may hand out a null pointer, which memcpy must not get even for zero
        // bytes.
        if (count != 0) std::memcpy(out.data(), from, out.size());
        return out;
    }
    uint8_t* at = out.data();
    for (const uint32_t i : *order) {
        std::memcpy(at, from + std::size_t{i} * width, width);
        at += width;
    }
    return out;
}

// Reserves a column for `rows` values while the reservations stay within `budget` bytes; the
// pages are only taken as the rows are written, and a column that grows by doubling would
// leave freed copies of itself behind.
template <typename V>
void reserve_rows(V& column, std::size_t rows, std::size_t width, uint64_t& budget) {
    const uint64_t want = uint64_t{rows} * width;
    if (want > budget) return;
    // `want` counts bytes, while reserve counts elements: 100 rows of width 8 are 100 entries of
    // an int64_t vector, but 100 rows of width 4 are 400 entries of a byte vector.
    column.reserve(static_cast<std::size_t>(want / sizeof(typename V::value_type)));
    budget -= want;
}

// Text is handed back to the caller once this much more of it has been read.
constexpr std::size_t kReleaseStep = std::size_t{4} << 20;

// JSON has no NaN or infinity, so a missing first position is written as null.
json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value::floating(v) : json::Value(); }

}  // namespace

Result<NativeImportParseResult> build_csv_import_result(const TextLines& lines,
                                                        std::string_view file_name, CsvImportSpec spec) {
    // These references point into `spec`, so the members they name must stay in place to the end;
    // the parts moved out below are the metadata patch, the reader entries and the extra
    // diagnostics.
    const std::string& label = spec.profile.label;
    const std::vector<std::string>& keys = spec.header_keys;

    // 1. Core columns.
    const std::size_t time_col = first_key_index(keys, {"timestamp"});
    const std::size_t lat_col = first_key_index(keys, {"lat", "latitude"});
    const std::size_t lon_col = first_key_index(keys, {"lon", "lng", "longitude"});
    if (time_col == kNoColumn) return err(label + " missing timestamp column.");
    if (lat_col == kNoColumn) return err(label + " missing latitude column.");
    if (lon_col == kNoColumn) return err(label + " missing longitude column.");
    const auto is_core_col = [&](std::size_t i) { return i == time_col || i == lat_col || i == lon_col; };

    // 2-4. Value columns: header columns, then the extra columns, sharing one key set.
    std::set<std::string> excluded;
    for (const std::string& key : spec.excluded_keys) excluded.insert(normalize_field_key(key));
    UniqueFieldKeys unique;
    std::vector<ValueColumn> columns;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        if (is_core_col(i) || key.empty() || is_core_field_key(key) || excluded.count(key) != 0) continue;
        ValueColumn column;
        // Repeated keys are kept apart by a suffix: two columns whose normalized key is k come out
        // as k and k_2, in header order.
        column.key = unique.take(key);
        column.source = i;
        column.scale = i < spec.scales.size() ? spec.scales[i] : 1.0f;
        columns.push_back(std::move(column));
    }
    for (const DerivedColumn& extra : spec.extra_columns) {
        if (extra.name.empty() || is_core_col(extra.column_index)) continue;
        const std::string n = normalize_field_key(extra.name);
        if (n.empty() || excluded.count(n) != 0) continue;
        ValueColumn column;
        column.key = unique.take(extra.name);
        column.source = extra.column_index;
        column.scale = extra.scale;
        columns.push_back(std::move(column));
    }
    // Splitting stops after the last field in use: with core columns at 0, 1 and 2 and a value
    // column at 5 the limit is 6, and later fields of the line are not split.
    std::size_t fields_needed = std::max({time_col, lat_col, lon_col}) + 1;
    for (const ValueColumn& column : columns) {
        // Adding 1 to kNoColumn would wrap to 0. Left as it is, it lifts the limit so that lines
        // are split whole, and such a column finds no cell and is not started.
        fields_needed = std::max(fields_needed, column.source == kNoColumn ? column.source : column.source + 1);
    }

    // 5-6. Rows.
    TimestampInterpreter interpreter = make_timestamp_interpreter(spec.preferred_kinds);
    // A non-blank line has exactly one outcome: kept, invalid, out of bounds or dropped as a
    // duplicate. The kept rows and the three other counters therefore add up to `source_rows`, as
    // long as none has saturated.
    uint32_t source_rows = 0;
    uint32_t skipped_invalid = 0;
    uint32_t skipped_bounds = 0;
    uint32_t dropped_duplicates = 0;
    std::vector<int64_t> times;
    std::vector<double> lats;
    std::vector<double> lons;
    // Every line after the header is at most one row.
    const std::size_t row_bound = lines.size() > spec.header_line_index ? lines.size() - spec.header_line_index - 1 : 0;
    uint64_t reserve_budget = spec.max_column_bytes;
    reserve_rows(times, row_bound, 8, reserve_budget);
    reserve_rows(lats, row_bound, 8, reserve_budget);
    reserve_rows(lons, row_bound, 8, reserve_budget);
    const char* released_to = nullptr;
    uint64_t stored_bytes = 0;
    uint64_t started_columns = 0;
    CsvFields fields;
    const bool allow_missing = spec.flags.allow_missing_position;
    // Whether the last non-empty line was kept as the last row, that line and the one before it.
    bool last_line_kept = false;
    std::string_view last_line;
    std::string_view previous_line;
    for (std::size_t line_index = spec.header_line_index + 1; line_index < lines.size(); ++line_index) {
        const std::string_view line = lines[line_index];
        if (spec.release_text) {
            // The last row read stays: it is the row before the last one in the cut-off check.
            const char* keep = last_line.data() != nullptr ? last_line.data() : line.data();
            if (released_to == nullptr) released_to = keep;
            if (static_cast<std::size_t>(keep - released_to) >= kReleaseStep) {
                spec.release_text(keep);
                released_to = keep;
            }
        }
        // Blank lines are passed over before the counters and the last-line window are touched, so
        // trailing empty lines do not hide a cut-off last row.
        if (trim_text(line).empty()) continue;
        saturating_increment(source_rows);
        // The window moves and the flag is cleared before any check can skip the row, so a
        // rejected last row is not reported as truncated.
        previous_line = last_line;
        last_line = line;
        last_line_kept = false;
        fields.split(line, ',', fields_needed);

        std::optional<int64_t> time;
        // The interpreter carries state from row to row and sees the time before the position is
        // checked, so its counters include rows that are rejected below.
        if (time_col < fields.size()) time = interpret_timestamp(interpreter, fields[time_col]);
        // A position that is missing or not a finite number is NaN.
        constexpr double kNoPosition = std::numeric_limits<double>::quiet_NaN();
        const double row_lat =
            lat_col < fields.size() ? finite_number_cell(fields[lat_col]).value_or(kNoPosition) : kNoPosition;
        const double row_lon =
            lon_col < fields.size() ? finite_number_cell(fields[lon_col]).value_or(kNoPosition) : kNoPosition;
        if (!time) {
            saturating_increment(skipped_invalid);
            continue;
        }
        if (!allow_missing) {
            if (std::isnan(row_lat) || std::isnan(row_lon)) {
                saturating_increment(skipped_invalid);
                continue;
            }
            // Exactly 0, 0 is treated as out of bounds, while 0, 10 passes. With `allow_missing`
            // this whole block is skipped, so the range is not checked either.
            if (std::fabs(row_lon) > 180.0 || std::fabs(row_lat) > 90.0 || (row_lat == 0.0 && row_lon == 0.0)) {
                saturating_increment(skipped_bounds);
                continue;
            }
        }
        // The comparison is with the last kept row, not the previous line, and ignores time and
        // values. NaN equals nothing, itself included, so rows without a position are not dropped
        // here.
        if (spec.flags.drop_consecutive_duplicate_locations && !times.empty() && lats.back() == row_lat &&
            lons.back() == row_lon) {
            saturating_increment(dropped_duplicates);
            continue;
        }

        // Keep the row. A column holds values only from its first finite one on; the rows
        // before it are filled in as missing then, so empty columns cost nothing.
        const std::size_t ordinal = times.size();
        for (ValueColumn& column : columns) {
            float value = kMissing;
            if (column.source < fields.size()) {
                if (const auto number = finite_number_cell(fields[column.source])) {
                    // Scaling happens in 32 bits; a product beyond the float range, such as 3e38
                    // times 10, becomes infinite and is stored as missing.
                    value = static_cast<float>(*number) * column.scale;
                    if (!std::isfinite(value)) value = kMissing;
                }
            }
            if (!column.started) {
                if (std::isnan(value)) continue;
                column.started = true;
                reserve_rows(column.bytes, row_bound, 4, reserve_budget);
                // A column first seen at ordinal 3 gets three NaN values here and its own value
                // below, 16 bytes for 4 rows.
                for (std::size_t r = 0; r < ordinal; ++r) append_le(column.bytes, kMissing);
                stored_bytes += uint64_t{4} * ordinal;
                ++started_columns;
            }
            append_le(column.bytes, value);
        }
        times.push_back(*time);
        lats.push_back(row_lat);
        lons.push_back(row_lon);
        last_line_kept = true;
        // The time and the two coordinates make 24 bytes; with 2 started columns a row adds 32. A
        // column started in this row is already in the count, so the back-fill above adds just the
        // earlier rows.
        stored_bytes += 24 + 4 * started_columns;
        // Row numbers are stored as uint32_t in `order` and `row_count`, so the row count is held
        // below that type's maximum; reaching it gives the same error as the byte budget.
        if (stored_bytes > spec.max_column_bytes || times.size() >= std::numeric_limits<uint32_t>::max()) {
            return err(label + " is too large to import: its columns would take more than " +
                       std::to_string(spec.max_column_bytes >> 20) + " MiB.");
        }
    }

    // 7. Chronological order.
    std::vector<uint32_t> order;
    uint32_t reordered = 0;
    if (spec.flags.sort_chronologically) {
        order.resize(times.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return times[a] < times[b]; });
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Counts the places that now hold a different row: times 10, 30, 20 give order 0, 2, 1
            // and a count of 2. Rows with equal times keep their file order and add nothing by
            // themselves.
            if (order[i] != i) saturating_increment(reordered);
        }
    }
    const std::vector<uint32_t>* permutation = spec.flags.sort_chronologically ? &order : nullptr;

    // 8. Nothing kept.
    if (times.empty()) {
        return err(label + " has no valid rows: invalid time/lat/lon rows=" + count_text(skipped_invalid) +
                   ", out-of-range lat/lon rows=" + count_text(skipped_bounds) + ".");
    }

    // 9-10. Columns, each source array released once its bytes are built.
    NativeImportParseResult result;
    result.row_count = static_cast<uint32_t>(times.size());
    // Read before the arrays are released below. With sorting these are the earliest and latest
    // times; without it, those of the first and last kept rows in file order.
    const int64_t first_time = times[permutation ? order.front() : 0];
    const int64_t last_time = times[permutation ? order.back() : times.size() - 1];
    {
        std::vector<uint8_t>& ts = result.core_columns.ts;
        ts.resize(times.size() * 8);
        for (std::size_t k = 0; k < times.size(); ++k) {
            const double t = static_cast<double>(times[permutation ? order[k] : k]);
            std::memcpy(ts.data() + k * 8, &t, 8);
        }
        // Swapping with an empty vector gives the memory back here, which clear() would not, so a
        // source array and its copy overlap for one column at a time.
        std::vector<int64_t>().swap(times);
    }
    const double first_lat = lats[permutation ? order.front() : 0];
    const double first_lon = lons[permutation ? order.front() : 0];
    result.core_columns.lat = gathered_bytes(lats.data(), lats.size(), 8, permutation);
    std::vector<double>().swap(lats);
    result.core_columns.lon = gathered_bytes(lons.data(), lons.size(), 8, permutation);
    std::vector<double>().swap(lons);
    for (ValueColumn& column : columns) {
        // A column without a single finite value is left out of both the schema and the value
        // columns.
        if (!column.started) continue;
        sw2::Sw2ValueColumnBytes bytes;
        bytes.key = column.key;
        bytes.type = std::string(sw2::kSw2ScalarFloat32);
        if (permutation != nullptr) {
            bytes.bytes = gathered_bytes(column.bytes.data(), column.bytes.size() / 4, 4, permutation);
            std::vector<uint8_t>().swap(column.bytes);
        } else {
            bytes.bytes = std::move(column.bytes);
        }
        bytes.length = result.row_count;
        result.schema_columns.push_back(std::move(column.key));
        result.value_columns.push_back(std::move(bytes));
    }

    // A file cut off while it was written: its last row holds fewer fields than the row before it
    // (than the header, for a single row).
    const std::size_t full_fields = previous_line.data() != nullptr ? count_delimited_fields(previous_line, ',') : keys.size();
    const bool truncated = last_line_kept && count_delimited_fields(last_line, ',') < full_fields;

    // 11. Log metadata.
    json::Value meta = json::Value::object();
    meta.set("fileSource", json::Value::string(label));
    meta.set("headerTitle", json::Value::string(std::string(default_log_title())));
    meta.set("logName", json::Value::string(std::string(default_log_title())));
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(std::string(file_name)));
    meta.set("firstTs", json::Value::signed_integer(first_time));
    meta.set("lastTs", json::Value::signed_integer(last_time));
    meta.set("firstLat", finite_or_null(first_lat));
    meta.set("firstLon", finite_or_null(first_lon));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set(spec.profile.flag_key, json::Value::boolean(true));
    // Kept in the log, so that every later integrity check of it notes the cut row.
    if (truncated) meta.set("sourceLastRowTruncated", json::Value::boolean(true));
    meta.set("csvProviderId", json::Value::string(spec.profile.provider_id));
    meta.set("csvFormatId", json::Value::string(spec.profile.format_id));
    if (spec.reader_metadata.is_object()) {
        for (json::Member& entry : spec.reader_metadata.members()) {
            if (!entry.second.is_null()) meta.set(std::move(entry.first), std::move(entry.second));
        }
    }
    // The caller's patch is applied last, over the complete object; without one a null value is
    // passed.
    result.meta = apply_import_metadata_patch(std::move(meta),
                                              std::move(spec.caller_metadata_patch).value_or(json::Value()));

    // 12. Parser diagnostics.
    json::Value diagnostics = json::Value::object();
    const auto count = [&diagnostics](const char* key, uint64_t n) {
        diagnostics.set(key, json::Value::unsigned_integer(n));
    };
    count("sourceDataRows", source_rows);
    count("parsedRows", result.row_count);
    count("skippedInvalidCoreRows", skipped_invalid);
    count("skippedOutOfBoundsRows", skipped_bounds);
    count("headerLineIndex", spec.header_line_index);
    count("valueColumns", result.value_columns.size());
    diagnostics.set("timestampFormat", interpreter.locked_kind
                                           ? json::Value::string(std::string(timestamp_kind_name(*interpreter.locked_kind)))
                                           : json::Value());
    count("timestampParsed", interpreter.parsed);
    count("timestampRejected", interpreter.rejected);
    count("timestampFallbacks", interpreter.fallbacks);
    count("timestampRegressions", interpreter.regressions);
    count("timestampComparisons", interpreter.comparisons);
    count("droppedConsecutiveDuplicateLocations", dropped_duplicates);
    count("chronologicallyReorderedRows", reordered);
    diagnostics.set("truncatedLastRow", json::Value::boolean(truncated));
    result.diagnostics = spec.extra_diagnostics.is_object()
                             ? merge_json_objects(std::move(diagnostics), std::move(spec.extra_diagnostics))
                             : std::move(diagnostics);
    return result;
}

// The three vectors describe the same entries, so they must have equal sizes; the length is taken
// from `row_indices` alone.
sw2::Sw2ChangeSeriesBytes pack_native_import_column(std::string key, const std::vector<uint32_t>& row_indices,
                                                    const std::vector<double>& times,
                                                    const std::vector<float>& values) {
    sw2::Sw2ChangeSeriesBytes series;
    series.key = std::move(key);
    series.idx_bytes = to_le_bytes(row_indices);
    series.ts_bytes = f64_le_bytes(times);
    series.val_bytes = f32_le_bytes(values);
    series.length = saturating_cast<uint32_t>(row_indices.size());
    return series;
}

}  // namespace tillerwise::core::imports
