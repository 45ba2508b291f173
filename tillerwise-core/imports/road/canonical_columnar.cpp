/*
 * Builds a columnar log of little-endian times, positions and float32 value columns from telemetry
 * given either as rows or as columns. Both builders drop the rows that cannot be placed, sort the
 * rest unless the input says they are ordered, and give each normalised key one slot of n floats.
 * They then share one finishing step, which reads times and positions through accessors and so
 * does not depend on the input form. That step needs at least one row, so both builders return an
 * error before it when none is left. A separate function moves a finished import into the
 * encoder's request.
 */
#include "imports/road/canonical_columnar.hpp"

#include "base/le_bytes.hpp"
#include "imports/road/field_key.hpp"
#include "imports/road/import_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

namespace tillerwise::core::imports {

namespace {

bool placeable(double time_ms, double lat, double lon, bool keep_null_island) {
    // Non-finite values must go first: NaN would pass the range tests below, since every
    // comparison with it is false. The range limits themselves are accepted, so latitude 90 and
    // longitude -180 stay. Only a row with both coordinates zero is dropped as a null position; 0,
    // 5 is kept.
    if (!std::isfinite(time_ms) || !std::isfinite(lat) || !std::isfinite(lon)) return false;
    if (std::fabs(lat) > 90.0 || std::fabs(lon) > 180.0) return false;
    return keep_null_island || lat != 0.0 || lon != 0.0;
}

bool placeable(const ParsedTelemetryRow& row, bool keep_null_island) {
    return placeable(row.time_ms, row.lat, row.lon, keep_null_island);
}

// IEEE total order over finite times: -0 before +0.
bool earlier(double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); }

json::Value default_metadata(const CanonicalColumnarInput& input, double first_ts, double last_ts, double first_lat,
                             double first_lon) {
    json::Value meta = json::Value::object();
    meta.set("headerTitle", json::Value::string("No Title"));
    meta.set("logName", json::Value::string("No Title"));
    meta.set("headerComments", json::Value::string(""));
    meta.set("fileSource", json::Value::string(input.file_source_label));
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(input.file_name));
    meta.set("firstTs", json::Value::floating(first_ts));
    meta.set("lastTs", json::Value::floating(last_ts));
    meta.set("firstLat", json::Value::floating(first_lat));
    meta.set("firstLon", json::Value::floating(first_lon));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("importProviderId", json::Value::string(input.provider_id));
    return meta;
}

// The value columns in key order (those with a finite value), the core columns, the metadata
// and the counts, for n rows whose times and positions the three accessors give.
template <typename Ts, typename Lat, typename Lon>
Result<NativeParsedImport> finish_canonical_columnar(CanonicalColumnarInput input, std::size_t n,
                                                     const std::map<std::string, std::size_t>& slot_of_key,
                                                     const std::vector<std::vector<float>>& slots, Ts ts_at, Lat lat_at,
                                                     Lon lon_at) {
    NativeParsedImport out;
    // The stored count stops at the 32-bit maximum instead of wrapping round.
    out.row_count = static_cast<uint32_t>(std::min<std::size_t>(n, std::numeric_limits<uint32_t>::max()));
    // The map iterates in byte order of its keys, which fixes the column order whatever order the
    // input used. Both lists are appended together, so entry i of one belongs to entry i of the
    // other.
    for (const auto& [key, slot] : slot_of_key) {
        const std::vector<float>& values = slots[slot];
        // One finite value is enough to keep a column, together with its NaN or infinite entries.
        // A column holding nothing but those is left out.
        if (std::none_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) continue;
        out.schema_columns.push_back(key);
        out.value_columns.push_back(sw2::Sw2ValueColumnBytes{key, "float32", to_le_bytes(values), out.row_count});
    }
    // Each value is a double of 8 bytes.
    out.core_columns.ts.reserve(n * 8);
    out.core_columns.lat.reserve(n * 8);
    out.core_columns.lon.reserve(n * 8);
    for (std::size_t r = 0; r < n; ++r) {
        append_le(out.core_columns.ts, ts_at(r));
        append_le(out.core_columns.lat, lat_at(r));
        append_le(out.core_columns.lon, lon_at(r));
    }

    // Needs n of at least 1, as n - 1 would wrap round at zero. First and last refer to the row
    // order, which is time order after the sort or by the caller's promise. The caller's patch is
    // applied last, on top of the defaults already merged with the parser's metadata.
    json::Value meta = merge_json_objects(default_metadata(input, ts_at(0), ts_at(n - 1), lat_at(0), lon_at(0)),
                                          std::move(input.parser_meta));
    out.meta = apply_import_metadata_patch(std::move(meta), std::move(input.metadata_patch).value_or(json::Value()));

    json::Value counts = json::Value::object();
    // Counts the rows that were kept, not those given; the next count likewise leaves out columns
    // dropped for having no finite value.
    counts.set("parsedRows", json::Value::unsigned_integer(n));
    counts.set("valueColumns", json::Value::unsigned_integer(out.value_columns.size()));
    out.diagnostics = merge_json_objects(std::move(input.parser_diagnostics), std::move(counts));
    return out;
}

}  // namespace

Result<NativeParsedImport> build_canonical_columnar(CanonicalColumnarInput input,
                                                    std::vector<ParsedTelemetryRow> rows) {
    // The ordered flag also decides whether rows at 0, 0 survive. This filter has to run before
    // the sort, because a NaN time would break the strict ordering that the comparison must
    // provide.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const ParsedTelemetryRow& r) { return !placeable(r, input.rows_ordered); }),
               rows.end());
    if (!input.rows_ordered) {
        // A stable sort keeps rows of equal time in their input order.
        std::stable_sort(rows.begin(), rows.end(), [](const ParsedTelemetryRow& a, const ParsedTelemetryRow& b) {
            return earlier(a.time_ms, b.time_ms);
        });
    }
    if (rows.empty()) return err(input.file_source_label + " contains no valid telemetry rows.");
    const std::size_t n = rows.size();

    // One column slot per value key; each raw key is normalised once and then found by hash.
    std::unordered_map<std::string, std::size_t> slot_of_raw;
    std::map<std::string, std::size_t> slot_of_key;  // byte order of the keys
    std::vector<std::vector<float>> slots;
    // Marks a raw key that has no column, because it normalises to nothing or names a core field.
    // The mark is stored like a slot, so such a key is also normalised only once.
    constexpr std::size_t kSkipped = std::numeric_limits<std::size_t>::max();
    // Rows mostly list their keys in the same order: the slot of the key last seen at each
    // position is tried before the hash lookup.
    std::vector<std::pair<std::string, std::size_t>> slot_at_position;
    for (std::size_t r = 0; r < n; ++r) {
        const auto& values = rows[r].values;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto& [raw, value] = values[i];
            std::size_t slot = kSkipped;
            // The text is compared too, so a row that omits a key cannot write into the wrong
            // slot. With rows a,b,c and then a,c, position 1 misses, "c" is found by hash, and
            // position 1 now remembers "c".
            if (i < slot_at_position.size() && slot_at_position[i].first == raw) {
                slot = slot_at_position[i].second;
            } else {
                auto found = slot_of_raw.find(raw);
                if (found == slot_of_raw.end()) {
                    std::string key = normalize_field_key(raw);
                    std::size_t new_slot = kSkipped;
                    if (!key.empty() && !is_core_field_key(key)) {
                        // Raw keys that normalise alike share one slot. The slot number is taken
                        // before the vector grows, so it is the index of the element added next.
                        const auto [it, inserted] = slot_of_key.try_emplace(std::move(key), slots.size());
                        // Starting with NaN in all n rows means that rows before and after this
                        // one read as having no value until they set one.
                        if (inserted) slots.emplace_back(n, std::numeric_limits<float>::quiet_NaN());
                        new_slot = it->second;
                    }
                    found = slot_of_raw.emplace(raw, new_slot).first;
                }
                slot = found->second;
                if (i >= slot_at_position.size()) slot_at_position.resize(i + 1, {std::string(), kSkipped});
                slot_at_position[i] = {raw, slot};
            }
            // When a row holds two raw keys for one slot, the later value stays.
            if (slot != kSkipped) slots[slot][r] = value;
        }
    }

    return finish_canonical_columnar(
        std::move(input), n, slot_of_key, slots, [&](std::size_t r) { return rows[r].time_ms; },
        [&](std::size_t r) { return rows[r].lat; }, [&](std::size_t r) { return rows[r].lon; });
}

Result<NativeParsedImport> build_canonical_columnar(CanonicalColumnarInput input, ParsedTelemetryColumns columns) {
    // Rows exist only as far as the shortest of the three columns: lengths 5, 5 and 4 give four
    // rows.
    const std::size_t total = std::min({columns.ts.size(), columns.lat.size(), columns.lon.size()});
    // The rows kept, in time order (stable), as indexes into the columns.
    std::vector<std::size_t> order;
    // Stays true while kept row i is input row i, which later allows whole columns to be moved
    // rather than copied. Any dropped row or any change made by the sort clears it.
    bool identity = true;
    for (std::size_t r = 0; r < total; ++r) {
        if (placeable(columns.ts[r], columns.lat[r], columns.lon[r], input.rows_ordered)) {
            order.push_back(r);
        } else {
            identity = false;
        }
    }
    if (!input.rows_ordered) {
        // Only the indexes are sorted; the columns stay in place and are read through them.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return earlier(columns.ts[a], columns.ts[b]); });
        for (std::size_t i = 0; i < order.size() && identity; ++i) identity = order[i] == i;
    }
    if (order.empty()) return err(input.file_source_label + " contains no valid telemetry rows.");
    const std::size_t n = order.size();
    identity = identity && n == total;

    // One slot per normalised key; a later column's value replaces an earlier one's in a row,
    // as a later value of a row does.
    std::map<std::string, std::size_t> slot_of_key;
    std::vector<std::vector<float>> slots;
    for (auto& [raw, values] : columns.values) {
        std::string key = normalize_field_key(raw);
        if (key.empty() || is_core_field_key(key)) continue;
        const auto [it, inserted] = slot_of_key.try_emplace(std::move(key), slots.size());
        std::vector<float> taken;
        if (identity) {
            // A value column may be shorter or longer than the row count, so it is padded with NaN
            // or cut to n before it is moved.
            values.resize(n, std::numeric_limits<float>::quiet_NaN());
            taken = std::move(values);
        } else {
            taken.assign(n, std::numeric_limits<float>::quiet_NaN());
            for (std::size_t i = 0; i < n; ++i) {
                // A row beyond the end of a short column keeps its NaN. With order 2, 0 and values
                // 10, 20 the result is NaN, 10.
                if (order[i] < values.size()) taken[i] = values[order[i]];
            }
        }
        if (inserted) {
            slots.push_back(std::move(taken));
            continue;
        }
        std::vector<float>& slot = slots[it->second];
        for (std::size_t i = 0; i < n; ++i) {
            // NaN means no value here, so it does not erase an earlier column's entry: 1, NaN, 3
            // merged with NaN, 5, 6 gives 1, 5, 6.
            if (!std::isnan(taken[i])) slot[i] = taken[i];
        }
    }
    const auto at = [&](const std::vector<double>& v) {
        // The accessor refers to the column and the order without copying them, so both must
        // outlive the finishing call.
        return [&v, &order](std::size_t i) { return v[order[i]]; };
    };
    return finish_canonical_columnar(std::move(input), n, slot_of_key, slots, at(columns.ts), at(columns.lat),
                                     at(columns.lon));
}

// The import's diagnostics are not carried into the request. Storage modes and change series are
// passed on as they stand; the builders above do not fill them.
sw2_v4::Sw2EncodeColumnarRequest to_encode_request(NativeParsedImport parsed, std::optional<std::string> payload_mode) {
    sw2_v4::Sw2EncodeColumnarRequest request;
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
