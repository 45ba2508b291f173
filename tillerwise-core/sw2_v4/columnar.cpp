/*
 * Copies an opened file's columns out into a columnar structure that owns its bytes. Timestamps
 * are read first because change-stored sources hold row indexes, which are turned into timestamps
 * here. The remaining sources then become value columns or change series in file order, and
 * metadata and byte totals are filled in last. The first error ends the conversion and no partial
 * result is returned.
 */
#include "sw2_v4/columnar.hpp"

#include "base/saturating.hpp"

#include <cstring>
#include <set>

namespace tillerwise::core::sw2_v4 {

namespace {

std::vector<uint8_t> copy_bytes(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

// The lease lives only within this call, so the bytes are copied out before it ends. For a
// change-stored source these are just the values at its changes, not one per row.
Result<std::vector<uint8_t>> read_sw2_v4_values(const Sw2V4File& file, std::string_view key) {
    auto read = file.read_source(key);
    if (!read) return Err{std::move(read).error()};
    return copy_bytes(read->values.as_bytes());
}

Result<sw2::Sw2ParsedColumnar> sw2_v4_to_columnar(const Sw2V4File& file, std::span<const std::string> keep_keys,
                                                  bool include_positions, ColumnarMetadata metadata,
                                                  ColumnarDenseValues dense) {
    // An empty list keeps every source. A key that matches no source is ignored without an error.
    const std::set<std::string, std::less<>> keep(keep_keys.begin(), keep_keys.end());
    sw2::Sw2ParsedColumnar out;
    out.label = std::string(sw2::kSw2LabelV4Columnar);
    out.row_count = static_cast<uint32_t>(file.row_count());
    auto ts = read_sw2_v4_values(file, "timestamp");
    if (!ts) return Err{std::move(ts).error()};
    out.core_columns.ts = std::move(ts).value();
    if (include_positions) {
        auto lat = read_sw2_v4_values(file, "latitude");
        if (!lat) return Err{std::move(lat).error()};
        out.core_columns.lat = std::move(lat).value();
        auto lon = read_sw2_v4_values(file, "longitude");
        if (!lon) return Err{std::move(lon).error()};
        out.core_columns.lon = std::move(lon).value();
    }
    const auto& timestamps = out.core_columns.ts;
    const auto& sources = file.sources();
    // The first three sources are the core ones, handled above by name, so the key filter never
    // applies to them.
    for (std::size_t i = 3; i < sources.size(); ++i) {
        const std::string& key = sources[i].key;
        if (!keep.empty() && keep.count(key) == 0) continue;
        out.schema_columns.push_back(key);
        const bool change = sources[i].storage_mode == Sw2V4StorageMode::change;
        out.storage_mode_by_key[key] = std::string(change ? sw2::kSw2StorageChange : sw2::kSw2StorageDense);
        if (change) out.change_based_keys.push_back(key);
        // In this mode a dense column carries its key, type and length but no bytes, and its
        // source is not read. Change-stored sources are still read in full.
        if (!change && dense == ColumnarDenseValues::named) {
            sw2::Sw2ValueColumnBytes column;
            column.key = key;
            column.type = std::string(sw2::kSw2ScalarFloat32);
            column.length = out.row_count;
            out.value_columns.push_back(std::move(column));
            continue;
        }
        auto read = file.read_source(key);
        if (!read) return Err{std::move(read).error()};
        if (!change) {
            sw2::Sw2ValueColumnBytes column;
            column.key = key;
            column.type = std::string(sw2::kSw2ScalarFloat32);
            column.bytes = copy_bytes(read->values.as_bytes());
            column.length = out.row_count;
            out.value_columns.push_back(std::move(column));
            continue;
        }
        const auto indexes = read->indexes->as_bytes();
        sw2::Sw2ChangeSeriesBytes series;
        series.key = key;
        // Each 4-byte index becomes an 8-byte timestamp, so 12 index bytes yield 24.
        series.ts_bytes.reserve(indexes.size() * 2);
        for (std::size_t k = 0; k + 4 <= indexes.size(); k += 4) {
            int32_t index;
            std::memcpy(&index, indexes.data() + k, 4);
            // Tested before the cast below, which would turn a negative index into a huge one and
            // report it as out of range instead.
            if (index < 0) return err("SW2 v4 change timestamp index is negative.");
            if (static_cast<uint64_t>(index) >= file.row_count()) return err("SW2 v4 change timestamp index is out of range.");
            // Index 5 takes bytes 40 to 47 of the timestamps, so the column must hold 8 bytes for
            // each row.
            const uint8_t* t = timestamps.data() + static_cast<std::size_t>(index) * 8;
            series.ts_bytes.insert(series.ts_bytes.end(), t, t + 8);
        }
        series.idx_bytes = copy_bytes(indexes);
        series.val_bytes = copy_bytes(read->values.as_bytes());
        // The length is the file's row count, not the number of changes.
        series.length = out.row_count;
        out.change_series.push_back(std::move(series));
    }
    out.candidate_keys = out.change_based_keys;
    if (metadata != ColumnarMetadata::none) {
        auto meta = metadata == ColumnarMetadata::encoded ? file.metadata_encoded() : file.metadata_value();
        if (!meta) return Err{std::move(meta).error()};
        out.meta = std::move(meta).value();
    }
    out.file_bytes = file.file_length();
    // Computed from the structure itself, so it has to follow the filling of all columns.
    out.payload_bytes = sw2::sw2_columnar_data_bytes(out);
    out.tracked_bytes = out.payload_bytes;
    return out;
}

}  // namespace tillerwise::core::sw2_v4
