/*
 * Decodes SW2 files, with the two public functions at the end as the way in. Each reads the
 * version first, sends version 4 to the block-based opener, and takes any other version down the
 * legacy path once the file is long enough for a legacy header. The legacy columnar decode goes in
 * a fixed order: metadata, payload, row-count bound, plan of value columns, memory budget, core
 * columns, planned columns. The row-sized column buffers are allocated after both size checks, and
 * change series need the timestamps that the core pass has decoded. Failures come back as error
 * results.
 */
#include "sw2_v4/reader.hpp"

#include "base/saturating.hpp"
#include "sw2/keys.hpp"
#include "sw2/legacy_summary.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <span>

#include "sw2_v4/analyses.hpp"
#include "sw2_v4/columnar.hpp"
#include "sw2_v4/file.hpp"

namespace tillerwise::core::sw2_v4 {

namespace {

// NaN marks a row without a value, so a real 0 in a column is never confused with an absent one.
constexpr double kQuietNan = std::numeric_limits<double>::quiet_NaN();

Result<sw2::Sw2MetaOnly> open_v4_meta(sw2::ByteSpan file) {
    auto opened = sw2_v4::open_sw2_v4_bytes(file, kMetaParseV4BlockBudget);
    if (!opened) return err(std::move(opened).error());
    return sw2_v4::meta_only(**opened);
}

// Unlike the legacy path, the keys are handed on as the caller spelled them, without passing
// through `keep_set_of`.
Result<sw2::Sw2ParsedColumnar> open_v4_columnar(sw2::ByteSpan file, const std::optional<std::vector<std::string>>& keep_keys) {
    auto opened = sw2_v4::open_sw2_v4_bytes(file, kColumnarParseV4BlockBudget);
    if (!opened) return err(std::move(opened).error());
    // An absent list and an empty one both become an empty span. The span only views the caller's
    // vector, so nothing is copied here.
    const std::span<const std::string> keep = keep_keys ? std::span<const std::string>(*keep_keys)
                                                        : std::span<const std::string>();
    return sw2_v4::to_columnar(**opened, keep);
}

// `tables` must have been read from this same `file`. The summary goes through its generic value
// form, so a legacy file meets the same deserialiser checks as any other summary value, and a
// failure there is reported as malformed metadata.
Result<sw2::Sw2MetaOnly> legacy_meta(sw2::ByteSpan file, const sw2::LegacyTables& tables) {
    auto meta = sw2::deserialize_sw2_meta_only_value(sw2::legacy_meta_summary_object(file, tables));
    if (!meta) return err("SW2 metadata summary is malformed: " + meta.error().text());
    return std::move(meta).value();
}

// Callers overwrite a prefix of the result. Rows past the end of a short column therefore keep NaN
// without a second pass.
std::vector<uint8_t> nan_f64_bytes(uint32_t rows) {
    std::vector<uint8_t> out(std::size_t{rows} * 8);
    for (std::size_t i = 0; i < rows; ++i) std::memcpy(out.data() + 8 * i, &kQuietNan, 8);
    return out;
}

std::vector<uint8_t> nan_f32_bytes(uint32_t rows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<uint8_t> out(std::size_t{rows} * 4);
    for (std::size_t i = 0; i < rows; ++i) std::memcpy(out.data() + 4 * i, &nan, 4);
    return out;
}

void store_f64(std::vector<uint8_t>& bytes, std::size_t row, double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    sw2::write_u64_le(bytes.data() + 8 * row, bits);
}

void store_f32(std::vector<uint8_t>& bytes, std::size_t row, float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    sw2::write_u32_le(bytes.data() + 4 * row, bits);
}

// The descriptor holds raw bytes from the file, so the enumerators are cast down to bytes for the
// comparison. A byte that names no enumerator simply matches nothing.
bool is_kind(const sw2::LegacyColumnDescriptor& d, sw2::LegacyStorage storage, sw2::LegacyScalar scalar) {
    return d.storage == static_cast<uint8_t>(storage) && d.scalar == static_cast<uint8_t>(scalar);
}

// A value column to decode: its descriptor and canonical key.
struct PlannedColumn {
    // Points into the descriptors of the legacy tables, which must outlive the plan and stay
    // unresized.
    const sw2::LegacyColumnDescriptor* descriptor;
    std::string key;
};

// An empty result means no filter, not "keep nothing": the caller applies the set only when it has
// entries. A list made up of blank or core keys thus decodes every value column.
std::set<std::string> keep_set_of(const std::optional<std::vector<std::string>>& keep_keys) {
    std::set<std::string> keep;
    if (!keep_keys) return keep;
    for (const std::string& k : *keep_keys) {
        std::string key = sw2::canonical_sw2_value_key(k);
        if (!key.empty() && !sw2::is_sw2_core_key(key)) keep.insert(std::move(key));
    }
    return keep;
}

Result<sw2::Sw2ParsedColumnar> parse_legacy_columnar(sw2::ByteSpan file, const std::optional<std::vector<std::string>>& keep_keys) {
    const sw2::LegacyTables tables = sw2::read_legacy_tables(file);
    const sw2::LegacyHeader& h = tables.header;
    // Metadata comes before the payload is decoded, so a malformed summary is refused before any
    // column work.
    auto meta = legacy_meta(file, tables);
    if (!meta) return err(std::move(meta).error());
    const std::set<std::string> keep = keep_set_of(keep_keys);

    // Declared outside the branch because `region` may view bytes decoded into this buffer, and it
    // is read until the last column is done.
    std::vector<uint8_t> inflated;
    sw2::LegacyColumnRegion region;
    uint64_t payload_bytes = 0;
    if (h.has_v3_payload()) {
        auto payload = sw2::decode_legacy_payload(file, h, inflated);
        if (!payload) return err(std::move(payload).error());
        region = sw2::LegacyColumnRegion{*payload, 0, 0};
        payload_bytes = payload->size();
    } else {
        region = sw2::legacy_v12_region(file, h);
        payload_bytes = h.v12_payload_length();
    }

    // Every dense column has one value per row: the timestamps alone take 8 bytes a row, so a
    // row count beyond that is no count this payload can describe.
    const uint32_t rows = h.rows_count;
    // Widening to 64 bits matters: in 32 bits, 536870912 rows times 8 would wrap to 0 and pass. A
    // region of 8000 bytes admits at most 1000 rows.
    if (uint64_t{rows} * 8 > region.bytes.size()) {
        return err("SW2 row count " + std::to_string(rows) + " exceeds what the payload of " +
                   std::to_string(region.bytes.size()) + " bytes can hold.");
    }

    sw2::Sw2ParsedColumnar out;
    std::vector<PlannedColumn> planned;
    std::set<std::string> seen_schema;
    std::set<std::string> seen_change;
    // Running size of the decoded output, starting with timestamp, latitude and longitude at 8
    // bytes a row each.
    uint64_t needed = uint64_t{rows} * 24;
    for (const sw2::LegacyColumnDescriptor& d : tables.descriptors) {
        const std::string* name = legacy_column_name(tables, d);
        if (name == nullptr) continue;
        std::string key = sw2::canonical_sw2_value_key(*name);
        if (key.empty() || sw2::is_sw2_core_key(key)) continue;
        if (!keep.empty() && keep.count(key) == 0) continue;
        // A key is listed once however many descriptors name it. It is listed before the storage
        // check below, so the schema can name a column whose encoding is not decoded.
        if (seen_schema.insert(key).second) {
            out.schema_columns.push_back(key);
            if (sw2::is_sw2_candidate_key(key)) out.candidate_keys.push_back(key);
        }
        // Both float widths cost 4 bytes a row, since float64 values are narrowed to float32 when
        // decoded.
        if (d.storage == static_cast<uint8_t>(sw2::LegacyStorage::dense) &&
            (d.scalar == static_cast<uint8_t>(sw2::LegacyScalar::float64) || d.scalar == static_cast<uint8_t>(sw2::LegacyScalar::float32))) {
            needed += uint64_t{rows} * 4;
        } else if (is_kind(d, sw2::LegacyStorage::change, sw2::LegacyScalar::float32)) {
            // One change entry takes 16 bytes: a 4-byte row index, a 4-byte value and an 8-byte
            // timestamp looked up later. With 400 bytes of values and 480 of indexes, 100 entries
            // count for 1600 bytes.
            needed += uint64_t{std::min(region.values(d).size(), region.indexes(d).size()) / 4} * 16;
        } else {
            continue;
        }
        planned.push_back({&d, std::move(key)});
    }
    // Padding lets a tiny descriptor demand a full column, so the total is bounded by the payload
    // size. A payload of 1000000 bytes gives 71108864; at 100000 rows the core takes 2400000 and
    // each dense column 400000, so 171 dense columns fit and 172 are refused.
    const uint64_t budget = uint64_t{region.bytes.size()} * 4 + kColumnarDecodeSlack;
    if (needed > budget) {
        return err("SW2 columns would take " + std::to_string(needed) + " bytes, more than the payload of " +
                   std::to_string(region.bytes.size()) + " bytes can describe.");
    }

    // Core columns: NaN where a column is missing or short.
    sw2::Sw2CoreColumnBytes& core = out.core_columns;
    core.ts = nan_f64_bytes(rows);
    core.lat = nan_f64_bytes(rows);
    core.lon = nan_f64_bytes(rows);
    // Timestamps are also kept as plain doubles, because the change series below look them up by
    // row. The core pass must therefore finish before the planned columns are decoded.
    std::vector<double> times(rows, kQuietNan);
    for (const sw2::LegacyColumnDescriptor& d : tables.descriptors) {
        const std::string* name = legacy_column_name(tables, d);
        if (name == nullptr) continue;
        const std::string key = sw2::canonical_sw2_value_key(*name);
        if (key == sw2::kSw2TimestampKey && is_kind(d, sw2::LegacyStorage::dense, sw2::LegacyScalar::int64)) {
            const sw2::ByteSpan values = region.values(d);
            const std::size_t n = std::min<std::size_t>(values.size() / 8, rows);
            for (std::size_t i = 0; i < n; ++i) {
                times[i] = static_cast<double>(static_cast<int64_t>(load_u64_le(values.data() + 8 * i)));
                store_f64(core.ts, i, times[i]);
            }
        } else if ((key == sw2::kSw2LatitudeKey || key == sw2::kSw2LongitudeKey) &&
                   is_kind(d, sw2::LegacyStorage::dense, sw2::LegacyScalar::float64)) {
            const sw2::ByteSpan values = region.values(d);
            const std::size_t n = std::min<std::size_t>(values.size() / 8, rows);
            // The count check keeps `memcpy` away from the null pointers that an empty span or
            // vector may give.
            if (n > 0) std::memcpy((key == sw2::kSw2LatitudeKey ? core.lat : core.lon).data(), values.data(), 8 * n);
        }
    }

    for (PlannedColumn& p : planned) {
        const sw2::LegacyColumnDescriptor& d = *p.descriptor;
        const sw2::ByteSpan values = region.values(d);
        if (d.storage == static_cast<uint8_t>(sw2::LegacyStorage::dense)) {
            std::vector<uint8_t> bytes = nan_f32_bytes(rows);
            if (d.scalar == static_cast<uint8_t>(sw2::LegacyScalar::float32)) {
                const std::size_t n = std::min<std::size_t>(values.size() / 4, rows);
                if (n > 0) std::memcpy(bytes.data(), values.data(), 4 * n);
            } else {
                const std::size_t n = std::min<std::size_t>(values.size() / 8, rows);
                for (std::size_t i = 0; i < n; ++i) {
                    const double v = load_f64_le(values.data() + 8 * i);
                    // Infinity in a float64 column becomes NaN here, whereas float32 columns are
                    // copied bit for bit.
                    store_f32(bytes, i, std::isfinite(v) ? static_cast<float>(v) : std::numeric_limits<float>::quiet_NaN());
                }
            }
            out.storage_mode_by_key[p.key] = std::string(sw2::kSw2StorageDense);
            out.value_columns.push_back({p.key, std::string(sw2::kSw2ScalarFloat32), std::move(bytes), rows});
            continue;
        }
        const sw2::ByteSpan indexes = region.indexes(d);
        // Only whole entries present in both arrays count: 10 bytes of values and 12 of indexes
        // give min(2, 3) = 2 entries, and the rest is dropped.
        const std::size_t n = std::min(values.size() / 4, indexes.size() / 4);
        sw2::Sw2ChangeSeriesBytes series;
        series.key = p.key;
        series.idx_bytes.assign(indexes.begin(), indexes.begin() + 4 * n);
        series.val_bytes.assign(values.begin(), values.begin() + 4 * n);
        series.ts_bytes.resize(8 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const int32_t row = load_i32_le(indexes.data() + 4 * i);
            // An index outside the rows gets a NaN timestamp but its entry stays, so indexes,
            // values and timestamps remain parallel. The sign is tested before the cast, which
            // would turn -1 into a huge row.
            store_f64(series.ts_bytes, i, row >= 0 && uint32_t(row) < rows ? times[row] : kQuietNan);
        }
        // The length is that of the log in rows, not the number of changes stored.
        series.length = rows;
        out.storage_mode_by_key[p.key] = std::string(sw2::kSw2StorageChange);
        if (seen_change.insert(p.key).second) out.change_based_keys.push_back(p.key);
        out.change_series.push_back(std::move(series));
    }

    out.label = std::string(sw2::kSw2LabelLegacyColumnar);
    out.row_count = rows;
    out.meta = sw2::serialize_sw2_meta_only_value(*meta);
    out.file_bytes = file.size();
    out.payload_bytes = payload_bytes;
    // Computed last because it takes the filled result as its input.
    out.tracked_bytes = sw2::sw2_legacy_tracked_bytes(out);
    return out;
}

}  // namespace

Result<sw2::Sw2MetaOnly> parse_sw2_meta_bytes(sw2::ByteSpan file) {
    const std::optional<uint32_t> version = sw2::read_sw2_version(file);
    if (!version) return err("Unsupported SW2 metadata format.");
    if (*version == sw2::kSw2V4Version) return open_v4_meta(file);
    // The version can be read from fewer bytes than a legacy header takes, so the size is checked
    // before the tables are read.
    if (file.size() < sw2::kLegacyHeaderMinSize) return err("Unsupported SW2 metadata format.");
    return legacy_meta(file, sw2::read_legacy_tables(file));
}

Result<sw2::Sw2ParsedColumnar> parse_sw2_columnar_bytes(sw2::ByteSpan file,
                                                   const std::optional<std::vector<std::string>>& keep_keys) {
    const std::optional<uint32_t> version = sw2::read_sw2_version(file);
    if (!version) return err("Unsupported SW2 columnar format.");
    if (*version == sw2::kSw2V4Version) return open_v4_columnar(file, keep_keys);
    if (file.size() < sw2::kLegacyHeaderMinSize) return err("Unsupported SW2 columnar format.");
    return parse_legacy_columnar(file, keep_keys);
}

}  // namespace tillerwise::core::sw2_v4
