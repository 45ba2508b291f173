/*
 * Turns parsed telemetry rows into the columns, metadata and diagnostics of an import.
 * build_canonical_columnar filters and, where needed, sorts the rows, then spreads their key and
 * value pairs over one float column per normalised key, with time and position kept apart as
 * doubles. Every column is indexed by the row's place after filtering and sorting, so both must be
 * finished before the first slot is filled. to_encode_request then moves the result into the
 * request for the encoder.
 */
#include "imports/canonical_columnar.hpp"

#include "base/le_bytes.hpp"
#include "imports/field_key.hpp"
#include "imports/import_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

namespace tillerwise::core::imports {

namespace {

// A row at exactly (0, 0) passes only with `keep_null_island`, which the caller sets from
// `rows_ordered`. The finite check comes first because NaN would slip through the range
// comparisons below it.
bool placeable(const ParsedTelemetryRow& row, bool keep_null_island) {
    if (!std::isfinite(row.time_ms) || !std::isfinite(row.lat) || !std::isfinite(row.lon)) return false;
    if (std::fabs(row.lat) > 90.0 || std::fabs(row.lon) > 180.0) return false;
    return keep_null_island || row.lat != 0.0 || row.lon != 0.0;
}

// IEEE total order over finite times: -0 before +0.
bool earlier(double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); }

// Needs at least one row, since it reads the front and the back. The first and last times are
// those of the row order, which for input marked as ordered is the order as given.
json::Value default_metadata(const CanonicalColumnarInput& input, const std::vector<ParsedTelemetryRow>& rows) {
    json::Value meta = json::Value::object();
    meta.set("headerTitle", json::Value::string("No Title"));
    meta.set("logName", json::Value::string("No Title"));
    meta.set("headerComments", json::Value::string(""));
    meta.set("fileSource", json::Value::string(input.file_source_label));
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(input.file_name));
    meta.set("firstTs", json::Value::floating(rows.front().time_ms));
    meta.set("lastTs", json::Value::floating(rows.back().time_ms));
    meta.set("firstLat", json::Value::floating(rows.front().lat));
    meta.set("firstLon", json::Value::floating(rows.front().lon));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("importProviderId", json::Value::string(input.provider_id));
    return meta;
}

}  // namespace

Result<NativeParsedImport> build_canonical_columnar(CanonicalColumnarInput input,
                                                    std::vector<ParsedTelemetryRow> rows) {
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const ParsedTelemetryRow& r) { return !placeable(r, input.rows_ordered); }),
               rows.end());
    if (!input.rows_ordered) {
        // The sort is stable, so rows with the same time keep the order in which they were parsed.
        std::stable_sort(rows.begin(), rows.end(), [](const ParsedTelemetryRow& a, const ParsedTelemetryRow& b) {
            return earlier(a.time_ms, b.time_ms);
        });
    }
    // Tested after the filter, so input whose rows were all dropped fails here too, before
    // anything reads the first row.
    if (rows.empty()) return err(input.file_source_label + " contains no valid telemetry rows.");
    const std::size_t n = rows.size();

    // One column slot per value key; each raw key is normalised once and then found by hash.
    std::unordered_map<std::string, std::size_t> slot_of_raw;
    // Iterating this map later gives the columns an order that depends on their names alone, not
    // on which row mentioned a key first.
    std::map<std::string, std::size_t> slot_of_key;  // byte order of the keys
    std::vector<std::vector<float>> slots;
    // Marks a raw key that normalises to nothing or to a core field. It is remembered like any
    // slot, so such a key is normalised only once.
    constexpr std::size_t kSkipped = std::numeric_limits<std::size_t>::max();
    // Rows mostly list their keys in the same order: the slot of the key last seen at each
    // position is tried before the hash lookup.
    std::vector<std::pair<std::string, std::size_t>> slot_at_position;
    for (std::size_t r = 0; r < n; ++r) {
        const auto& values = rows[r].values;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto& [raw, value] = values[i];
            std::size_t slot = kSkipped;
            if (i < slot_at_position.size() && slot_at_position[i].first == raw) {
                slot = slot_at_position[i].second;
            } else {
                auto found = slot_of_raw.find(raw);
                if (found == slot_of_raw.end()) {
                    std::string key = normalize_field_key(raw);
                    std::size_t new_slot = kSkipped;
                    if (!key.empty() && !is_core_field_key(key)) {
                        // The next free slot number is the current count of slots. If another raw
                        // spelling already led to the same normalised key, nothing is inserted and
                        // both spellings share its slot.
                        const auto [it, inserted] = slot_of_key.try_emplace(std::move(key), slots.size());
                        // Columns start out full of NaN, so a row that lacks the key reads as NaN
                        // there, including the rows before the key first appeared.
                        if (inserted) slots.emplace_back(n, std::numeric_limits<float>::quiet_NaN());
                        new_slot = it->second;
                    }
                    found = slot_of_raw.emplace(raw, new_slot).first;
                }
                slot = found->second;
                if (i >= slot_at_position.size()) slot_at_position.resize(i + 1, {std::string(), kSkipped});
                // The newest key takes over the position, so after a change of layout the
                // following rows hit the shortcut again.
                slot_at_position[i] = {raw, slot};
            }
            // When a row holds two spellings of one key, the later value replaces the earlier.
            if (slot != kSkipped) slots[slot][r] = value;
        }
    }

    NativeParsedImport out;
    out.row_count = static_cast<uint32_t>(std::min<std::size_t>(n, std::numeric_limits<uint32_t>::max()));
    for (const auto& [key, slot] : slot_of_key) {
        const std::vector<float>& values = slots[slot];
        // A column without a single finite value is left out of both the schema and the value
        // columns, which keeps the two lists parallel.
        if (std::none_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) continue;
        out.schema_columns.push_back(key);
        out.value_columns.push_back(sw2::Sw2ValueColumnBytes{key, "float32", to_le_bytes(values), out.row_count});
    }
    out.core_columns.ts.reserve(n * 8);
    out.core_columns.lat.reserve(n * 8);
    out.core_columns.lon.reserve(n * 8);
    for (const ParsedTelemetryRow& row : rows) {
        append_le(out.core_columns.ts, row.time_ms);
        append_le(out.core_columns.lat, row.lat);
        append_le(out.core_columns.lon, row.lon);
    }

    // The parser's entries go over the defaults and the caller's patch is applied last.
    // default_metadata does not read `parser_meta`, so the order in which the two arguments are
    // evaluated does not matter.
    json::Value meta = merge_json_objects(default_metadata(input, rows), std::move(input.parser_meta));
    out.meta = apply_import_metadata_patch(std::move(meta), std::move(input.metadata_patch).value_or(json::Value()));

    json::Value counts = json::Value::object();
    counts.set("parsedRows", json::Value::unsigned_integer(n));
    // Counts the columns that were kept, not the slots that were allocated.
    counts.set("valueColumns", json::Value::unsigned_integer(out.value_columns.size()));
    out.diagnostics = merge_json_objects(std::move(input.parser_diagnostics), std::move(counts));
    return out;
}

// Takes the import by value and empties it into the request. The diagnostics are not part of the
// request and end with `parsed`, so a caller that wants them must take them out first.
sw2::Sw2EncodeColumnarRequest to_encode_request(NativeParsedImport parsed, std::optional<std::string> payload_mode) {
    sw2::Sw2EncodeColumnarRequest request;
    request.row_count = parsed.row_count;
    request.schema_columns = std::move(parsed.schema_columns);
    request.storage_mode_by_key = std::move(parsed.storage_mode_by_key);
    request.meta = std::move(parsed.meta);
    request.core_columns = std::move(parsed.core_columns);
    request.value_columns = std::move(parsed.value_columns);
    request.change_series = std::move(parsed.change_series);
    request.payload_mode = std::move(payload_mode);
    return request;
}

}  // namespace tillerwise::core::imports
