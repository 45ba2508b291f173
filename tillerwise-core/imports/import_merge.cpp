/*
 * Turns several parsed sources into one log by sorting lightweight row references and copying cell
 * data once the final order is known. The union of normalised schema keys decides the output
 * columns, and a plan per source maps its columns and series onto those keys. Rows are then
 * ordered by time, exact duplicates are dropped, and the surviving references drive the core
 * columns, dense values and rebuilt change series. Metadata and diagnostics are written last
 * because they report the counts gathered on the way. The request entry point parses the sources
 * in order, emptying the request as it goes, and hands the results to the merge.
 */
#include "imports/import_merge.hpp"

#include "base/bit_cast.hpp"
#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "imports/parser_dispatch.hpp"
#include "imports/road/change_series.hpp"
#include "imports/road/field_key.hpp"
#include "imports/road/import_helpers.hpp"
#include "imports/road/start_events.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace tillerwise::core::imports {

namespace {

// Stands for "no such column" or "no such merge key". Zero cannot do that job, since it is a valid
// index.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Sources are not reordered or changed while references are in use, so the pair stays a valid
// address for a row through sorting and filtering.
struct RowRef {
    uint32_t source = 0;
    uint32_t row = 0;
};

// A row's identity for exact-duplicate detection: the bits of time, position, speed and course
// over ground, with a flag per part that is missing or not finite.
struct DuplicateKey {
    // A missing part leaves its bits at zero, so the flags are what separate it from a real zero:
    // speed 0.0 gives sog 0 with missing 0, an absent speed gives sog 0 with missing 8.
    uint64_t ts = 0, lat = 0, lon = 0;
    uint32_t sog = 0, cog = 0;
    uint8_t missing = 0;
    friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
};

// Every field that equality compares also feeds the hash. Two different keys with the same hash
// cost an extra comparison and are still told apart.
struct DuplicateKeyHash {
    std::size_t operator()(const DuplicateKey& k) const {
        uint64_t h = k.ts * 0x9E3779B97F4A7C15ull;
        // The two 32-bit parts are packed into one word, speed in the upper half, so neither
        // overlaps the other.
        for (uint64_t part : {k.lat, k.lon, (uint64_t{k.sog} << 32) | k.cog, uint64_t{k.missing}}) {
            h ^= part + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        }
        return static_cast<std::size_t>(h);
    }
};

// Returns false and leaves the bits untouched for a missing, NaN or infinite value, so these cases
// all look alike to the key. Finite values are compared by exact bits without tolerance: 10.0 and
// 10.5 differ, and so do two neighbouring doubles.
template <typename T, typename Bits>
bool key_part(std::optional<T> value, Bits& bits) {
    if (!value || !std::isfinite(*value)) return false;
    const T v = *value == T(0) ? T(0) : *value;  // negative zero as positive zero
    bits = bit_cast<Bits>(v);
    return true;
}

// Folds "no value at this row" and "value is not finite" into one empty result, so callers have a
// single case to handle.
std::optional<double> finite_f64(const std::vector<uint8_t>& bytes, uint64_t row) {
    const auto v = read_le<double>(bytes, row);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// NaN is how a merged core column marks a missing cell. An infinity in a source therefore also
// ends up as NaN.
double f64_or_nan(const std::vector<uint8_t>& bytes, uint64_t row) {
    return finite_f64(bytes, row).value_or(std::numeric_limits<double>::quiet_NaN());
}

// Per source: where each of its columns and series lands among the merge keys.
struct SourcePlan {
    std::vector<std::size_t> column_key;                  // per value column: merge key index or kNone
    // These pointers lead into the expansions map of the same plan, or are null where the source
    // has no series for the key. Copying a plan would leave the copy pointing into the original's
    // map.
    std::vector<const std::vector<OptionalRowValue>*> expansion;  // per merge key: its change expansion
    // Used for the duplicate key alone; the first dense column with a matching normalised key is
    // taken.
    std::size_t sog_column = kNone;
    std::size_t cog_column = kNone;
    std::unordered_map<std::string, std::vector<OptionalRowValue>> expansions;
};

// Per normalised change-series key: the held value at every source row.
std::unordered_map<std::string, std::vector<OptionalRowValue>> expand_change_series(const NativeParsedImport& parsed) {
    std::unordered_map<std::string, std::vector<OptionalRowValue>> out;
    for (const sw2::Sw2ChangeSeriesBytes& series : parsed.change_series) {
        std::string key = normalize_field_key(series.key);
        if (key.empty()) continue;
        // The shortest of the three lengths wins: 5 indices, a declared length of 4 and 3 values
        // give n = 3. Both reads in the loop are dereferenced without a check and depend on this
        // bound.
        const uint64_t n = std::min<uint64_t>({le_count<int32_t>(series.idx_bytes), series.length,
                                               le_count<float>(series.val_bytes)});
        std::vector<std::pair<int32_t, float>> changes;
        changes.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
            const int32_t index = *read_le<int32_t>(series.idx_bytes, i);
            const float value = *read_le<float>(series.val_bytes, i);
            // Dropping negative indices keeps the later cast to uint32_t from turning them into
            // huge row numbers. Dropping a non-finite value means the value before it goes on
            // being held.
            if (index < 0 || !std::isfinite(value)) continue;
            changes.emplace_back(index, value);
        }
        // The sort must be stable: among several changes at one row the last one read is the one
        // held, so their input order has to survive.
        std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<OptionalRowValue> held(parsed.row_count, OptionalRowValue{false, 0.0f});
        std::size_t next = 0;
        OptionalRowValue current{false, 0.0f};
        for (uint32_t r = 0; r < parsed.row_count; ++r) {
            // All changes up to this row are used up before the row is written. With changes (2,
            // 5.0) and (4, 7.0) over 6 rows, rows 0 and 1 hold nothing, rows 2 and 3 hold 5.0,
            // rows 4 and 5 hold 7.0. A change at or past row_count is not reached.
            while (next < changes.size() && static_cast<uint32_t>(changes[next].first) <= r) {
                current = {true, changes[next].second};
                ++next;
            }
            held[r] = current;
        }
        // When two series of one source normalise to the same key, the later one replaces the
        // earlier one entirely; they are not combined.
        out.insert_or_assign(std::move(key), std::move(held));
    }
    return out;
}

json::Value rounded_time_or_null(double ts) {
    if (!std::isfinite(ts)) return json::Value();
    const double r = std::round(ts);
    // Converting an out-of-range double to int64_t is undefined, hence the check first. The lower
    // bound is inclusive because -2^63 fits, the upper one strict because 2^63 does not. Larger
    // values stay floating.
    if (r >= -9.2233720368547758e18 && r < 9.2233720368547758e18) {
        return json::Value::signed_integer(static_cast<int64_t>(r));
    }
    return json::Value::floating(r);
}

json::Value string_list(const std::vector<std::string>& items) {
    json::Array out;
    out.reserve(items.size());
    for (const std::string& s : items) out.push_back(json::Value::string(s));
    return json::Value::array(std::move(out));
}

}  // namespace

Result<NativeParsedImport> merge_native_import_core(std::vector<ParsedImportSource> sources,
                                                    std::optional<json::Value> output_metadata_patch) {
    if (sources.empty()) return err("Native import merge requires at least one parsed source.");

    // Merge keys and change-only keys.
    std::set<std::string> key_set;
    // Collected across all sources, because the choice between dense and change storage is made
    // once per key for the whole merge.
    std::set<std::string> dense_keys;
    std::set<std::string> series_keys;
    for (const ParsedImportSource& source : sources) {
        for (const std::string& column : source.parsed.schema_columns) {
            std::string key = normalize_field_key(column);
            // Merge keys come from the schema lists alone, so a column or series whose key no
            // source lists there is not written out. Core keys are left out because time and
            // position have columns of their own.
            if (!key.empty() && !is_core_field_key(key)) key_set.insert(std::move(key));
        }
        for (const auto& column : source.parsed.value_columns) dense_keys.insert(normalize_field_key(column.key));
        for (const auto& series : source.parsed.change_series) series_keys.insert(normalize_field_key(series.key));
    }
    // The set yields sorted, unique keys, so the output column order does not depend on the order
    // of the sources. From here on a key is known by its index in this vector.
    const std::vector<std::string> keys(key_set.begin(), key_set.end());
    std::unordered_map<std::string, std::size_t> key_index;
    std::vector<bool> change_only(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        key_index.emplace(keys[k], k);
        // One dense column in any source makes the key dense everywhere. If source A has a series
        // and source B a column for the same key, the result is a dense column with A's held
        // values filled in. A schema key with neither also becomes a dense column, holding NaN.
        change_only[k] = !dense_keys.count(keys[k]) && series_keys.count(keys[k]);
    }

    std::vector<SourcePlan> plans(sources.size());
    uint32_t skipped = 0;
    uint64_t source_rows = 0;
    std::vector<RowRef> order;
    for (std::size_t s = 0; s < sources.size(); ++s) {
        const NativeParsedImport& parsed = sources[s].parsed;
        SourcePlan& plan = plans[s];
        plan.expansions = expand_change_series(parsed);
        plan.expansion.assign(keys.size(), nullptr);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const auto it = plan.expansions.find(keys[k]);
            // The address stays valid because the map is not changed after this point and the
            // plans vector was given its full size up front.
            if (it != plan.expansions.end()) plan.expansion[k] = &it->second;
        }
        for (std::size_t c = 0; c < parsed.value_columns.size(); ++c) {
            const std::string key = normalize_field_key(parsed.value_columns[c].key);
            const auto it = key_index.find(key);
            plan.column_key.push_back(it != key_index.end() && !change_only[it->second] ? it->second : kNone);
            // Recorded whether or not the column maps to a merge key, since duplicate detection
            // reads the source column directly.
            if (key == "sog" && plan.sog_column == kNone) plan.sog_column = c;
            if (key == "cog" && plan.cog_column == kNone) plan.cog_column = c;
        }
        skipped = saturating_add(skipped, max_skipped_invalid_core_rows(parsed.diagnostics));
        source_rows = saturating_add<uint64_t>(source_rows, parsed.row_count);
        // Rows are listed source by source, and this order later settles ties between equal times.
        for (uint32_t r = 0; r < parsed.row_count; ++r) order.push_back(RowRef{static_cast<uint32_t>(s), r});
    }

    const auto row_time = [&](const RowRef& ref) {
        return read_le<double>(sources[ref.source].parsed.core_columns.ts, ref.row);
    };
    // Times are decoded once here so that the comparator does not read bytes on each comparison.
    // Infinities become NaN and sort with the missing times.
    std::vector<double> sort_times(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto t = row_time(order[i]);
        sort_times[i] = t && std::isfinite(*t) ? *t : std::numeric_limits<double>::quiet_NaN();
    }
    std::vector<std::size_t> positions(order.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    // Rows without a time go last and count as equal to each other; a bare "less than" on NaN
    // would break the ordering the sort requires. Times 5, NaN, 3, 5 give positions 2, 0, 3, 1,
    // with the two fives in source order.
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
        const double ta = sort_times[a];
        const double tb = sort_times[b];
        if (std::isnan(tb)) return !std::isnan(ta);
        return !std::isnan(ta) && ta < tb;
    });

    // Exact duplicates.
    std::unordered_set<DuplicateKey, DuplicateKeyHash> seen;
    seen.reserve(order.size());
    std::vector<RowRef> merged;
    merged.reserve(order.size());
    uint64_t dropped = 0;
    for (const std::size_t p : positions) {
        const RowRef ref = order[p];
        const NativeParsedImport& parsed = sources[ref.source].parsed;
        const SourcePlan& plan = plans[ref.source];
        DuplicateKey key;
        // A source without the column gives the same result as an empty cell. A speed or course
        // held only in a change series is not consulted here and counts as missing.
        const auto value_at = [&](std::size_t column) -> std::optional<float> {
            if (column == kNone) return std::nullopt;
            return read_le<float>(parsed.value_columns[column].bytes, ref.row);
        };
        // Each part has its own bit, so a row lacking both latitude and longitude gets missing = 6
        // and can match only rows lacking exactly the same parts.
        if (!key_part(read_le<double>(parsed.core_columns.ts, ref.row), key.ts)) key.missing |= 1;
        if (!key_part(read_le<double>(parsed.core_columns.lat, ref.row), key.lat)) key.missing |= 2;
        if (!key_part(read_le<double>(parsed.core_columns.lon, ref.row), key.lon)) key.missing |= 4;
        if (!key_part(value_at(plan.sog_column), key.sog)) key.missing |= 8;
        if (!key_part(value_at(plan.cog_column), key.cog)) key.missing |= 16;
        // The first row in merged order stays, so at equal times the earlier source wins. Columns
        // outside the key play no part: a later row that differs only in another column is dropped
        // with that value.
        if (!seen.insert(key).second) {
            dropped = saturating_add<uint64_t>(dropped, 1);
            continue;
        }
        merged.push_back(ref);
    }
    // The first row examined is always kept, so this happens only when the sources have no rows at
    // all.
    if (merged.empty()) return err("Native import merge produced no rows.");
    const std::size_t m_count = merged.size();

    NativeParsedImport out;
    out.row_count = static_cast<uint32_t>(std::min<std::size_t>(m_count, std::numeric_limits<uint32_t>::max()));
    std::vector<double> merged_times(m_count);
    for (std::size_t m = 0; m < m_count; ++m) {
        const RowRef ref = merged[m];
        const auto& core = sources[ref.source].parsed.core_columns;
        // Kept as doubles beside the encoded column, because the series rebuild and the first and
        // last times need them again.
        merged_times[m] = f64_or_nan(core.ts, ref.row);
        append_le(out.core_columns.ts, merged_times[m]);
        append_le(out.core_columns.lat, f64_or_nan(core.lat, ref.row));
        append_le(out.core_columns.lon, f64_or_nan(core.lon, ref.row));
    }

    // Built from fixed bits so that each empty dense cell is written with the same bytes.
    const float nan = bit_cast<float>(uint32_t{0x7FC00000});
    std::vector<std::vector<float>> values(keys.size());
    std::vector<std::vector<OptionalRowValue>> pairs(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        // Each key fills exactly one of the two tables; the other stays empty and must not be
        // indexed for that key.
        if (change_only[k]) {
            pairs[k].assign(m_count, OptionalRowValue{false, 0.0f});
        } else {
            values[k].assign(m_count, nan);
        }
    }
    for (std::size_t m = 0; m < m_count; ++m) {
        const RowRef ref = merged[m];
        const NativeParsedImport& parsed = sources[ref.source].parsed;
        const SourcePlan& plan = plans[ref.source];
        for (std::size_t c = 0; c < parsed.value_columns.size(); ++c) {
            const std::size_t k = plan.column_key[c];
            if (k == kNone) continue;
            const auto v = read_le<float>(parsed.value_columns[c].bytes, ref.row);
            // Non-finite cells leave the NaN in place, which lets a held series value fill it
            // below. If two columns of a source share a key, the last finite one wins.
            if (v && std::isfinite(*v)) values[k][m] = *v;
        }
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::vector<OptionalRowValue>* expansion = plan.expansion[k];
            if (expansion == nullptr || ref.row >= expansion->size()) continue;
            // Looked up by the row's number in its own source, not by its merged position, so a
            // held value follows its row and does not spill onto rows interleaved from other
            // sources.
            const OptionalRowValue held = (*expansion)[ref.row];
            if (change_only[k]) {
                pairs[k][m] = held;
            } else if (held.first && std::isnan(values[k][m])) {
                // Reached only where the dense cell is still NaN, so a measured value takes
                // precedence over a held one. This is why the columns are copied before the series
                // are looked at.
                values[k][m] = held.second;
            }
        }
    }

    out.schema_columns = keys;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (!change_only[k]) continue;
        // The rebuild may add nothing for a key, and comparing sizes detects that, so the storage
        // mode is set only for keys that did get a series.
        const std::size_t before = out.change_series.size();
        change_series_from_optional_i32(keys[k], pairs[k], merged_times, out.change_series);
        if (out.change_series.size() > before) out.storage_mode_by_key[keys[k]] = "change";
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (change_only[k]) continue;
        out.value_columns.push_back(sw2::Sw2ValueColumnBytes{keys[k], "float32", to_le_bytes(values[k]), out.row_count});
    }

    std::vector<std::string> providers;
    providers.reserve(sources.size());
    // One entry per source in input order, repeats included; the unique count is worked out
    // separately.
    for (const ParsedImportSource& source : sources) providers.push_back(source.provider_id);
    const std::size_t unique_providers = std::set<std::string>(providers.begin(), providers.end()).size();

    // The first source's metadata is the base. The other sources contribute to it through the
    // start-event merges below.
    json::Value meta = sources.front().parsed.meta;
    const bool any_vkx = std::any_of(sources.begin(), sources.end(), [](const ParsedImportSource& s) {
        return s.parsed.meta.is_object() && s.parsed.meta.find("vkxStartEvents") != nullptr;
    });
    if (any_vkx) merge_vkx_start_events(meta, sources);
    merge_imported_start_events(meta, sources);

    // Shared by the metadata, its nested diagnostics and the result's diagnostics, so the three
    // report the same figures. With 10 source rows and 2 dropped, the merged row count is 8.
    const auto merge_facts = [&](json::Value& object) {
        object.set("mergedInputCount", json::Value::unsigned_integer(sources.size()));
        object.set("mergedSourceRowCount", json::Value::unsigned_integer(source_rows));
        object.set("mergedDroppedExactDuplicates", json::Value::unsigned_integer(dropped));
        object.set("mergedColumnar", json::Value::unsigned_integer(1));
        object.set("sourceProviders", string_list(providers));
    };
    if (meta.is_object()) {
        if (meta.kind() == json::Value::Kind::ordered_object) meta = std::move(meta).to_sorted_object();
        meta.set("nativeImportMerged", json::Value::boolean(true));
        merge_facts(meta);
        meta.set("firstTs", rounded_time_or_null(merged_times.front()));
        meta.set("lastTs", rounded_time_or_null(merged_times.back()));
        // Both stay null unless a row with a usable position is found.
        json::Value first_lat;
        json::Value first_lon;
        for (std::size_t m = 0; m < m_count; ++m) {
            const double lat = read_le<double>(out.core_columns.lat, m).value_or(0.0);
            const double lon = read_le<double>(out.core_columns.lon, m).value_or(0.0);
            if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90.0 || std::fabs(lon) > 180.0) continue;
            // Exactly (0, 0) is treated as no fix, while latitude 0 with longitude 10 is accepted.
            if (lat == 0.0 && lon == 0.0) continue;
            first_lat = json::Value::floating(lat);
            first_lon = json::Value::floating(lon);
            break;
        }
        meta.set("firstLat", std::move(first_lat));
        meta.set("firstLon", std::move(first_lon));
        json::Value parse_diagnostics = json::Value::object();
        parse_diagnostics.set("sourceFormat", json::Value::string("native_import_merge"));
        merge_facts(parse_diagnostics);
        meta.set("parseDiagnostics", std::move(parse_diagnostics));
    }
    // The caller's patch comes last, after the merge facts are in place. It is applied even when
    // the metadata is not an object and the block above was skipped.
    out.meta = apply_import_metadata_patch(std::move(meta), std::move(output_metadata_patch).value_or(json::Value()));

    json::Value diagnostics = json::Value::object();
    diagnostics.set("sourceFormat", json::Value::string("native_import_merge"));
    merge_facts(diagnostics);
    diagnostics.set("skippedInvalidCoreRows", json::Value::unsigned_integer(skipped));
    diagnostics.set("mergedRowCount", json::Value::unsigned_integer(m_count));
    diagnostics.set("uniqueProviderCount", json::Value::unsigned_integer(unique_providers));
    diagnostics.set("valueColumns", json::Value::unsigned_integer(out.value_columns.size()));
    diagnostics.set("changeSeries", json::Value::unsigned_integer(out.change_series.size()));
    out.diagnostics = std::move(diagnostics);
    return out;
}

// The request is used up: bytes, names and patches are moved out source by source, so after a
// failure part way through it cannot be submitted again.
Result<NativeParsedImport> parse_and_merge_import_sources(NativeImportMergeRequest& request) {
    if (request.sources.empty()) return err("Native import merge requires at least one source.");
    std::vector<ParsedImportSource> parsed;
    parsed.reserve(request.sources.size());
    for (NativeImportMergeSource& source : request.sources) {
        NativeParserInput input;
        input.provider_id = normalize_native_provider_id(source.provider_id);
        input.bytes = std::move(source.bytes);
        input.file_name = std::move(source.file_name);
        input.source_modified_at_ms = source.source_modified_at_ms;
        input.metadata_patch = std::move(source.metadata_patch);
        input.add_gain_by_key = std::move(source.add_gain_by_key).value_or(GainByKey{});
        // Copied before the input is moved into the parser, because the merge needs the provider
        // id afterwards.
        std::string provider = input.provider_id;
        auto result = dispatch_native_parser(std::move(input));
        if (!result) return err(std::move(result).error());
        parsed.push_back(ParsedImportSource{std::move(provider), std::move(result).value()});
    }
    // The entries have been moved from by now; clearing them leaves none behind for a caller to
    // read by mistake.
    request.sources.clear();
    return merge_native_import_core(std::move(parsed), std::move(request.output_metadata_patch));
}

}  // namespace tillerwise::core::imports
