#pragma once
// The decoded columnar form of an SW2 log (`Sw2ParsedColumnar`), shared by every reader and
// by the version 4 encoder, and the byte-column records of the canonical columnar log.
// All multi-byte elements are little-endian.

#include "json/record.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::sw2 {

inline constexpr std::string_view kSw2StorageDense = "dense";
inline constexpr std::string_view kSw2StorageChange = "change";
inline constexpr std::string_view kSw2ScalarFloat32 = "float32";

inline constexpr std::string_view kSw2LabelLegacyColumnar = "columnar";
inline constexpr std::string_view kSw2LabelV4Columnar = "sw2-v4-columnar";
inline constexpr std::string_view kSw2LabelEncodeRequest = "canonical-encode-request";

// Time (ms since the epoch), latitude and longitude, one f64 per row each.
struct Sw2CoreColumnBytes {
    std::vector<uint8_t> ts;
    std::vector<uint8_t> lat;
    std::vector<uint8_t> lon;
    friend bool operator==(const Sw2CoreColumnBytes&, const Sw2CoreColumnBytes&) = default;
};

// A dense value column: `length` values of element type `type` ("float32").
struct Sw2ValueColumnBytes {
    std::string key;
    std::string type;
    std::vector<uint8_t> bytes;
    uint32_t length = 0;
    friend bool operator==(const Sw2ValueColumnBytes&, const Sw2ValueColumnBytes&) = default;
};

// A change-only series: per change an i32 row index, an f64 timestamp and an f32 value;
// `length` is the log's row count unless the source states another.
struct Sw2ChangeSeriesBytes {
    std::string key;
    std::vector<uint8_t> idx_bytes;
    std::vector<uint8_t> ts_bytes;
    std::vector<uint8_t> val_bytes;
    uint32_t length = 0;
    friend bool operator==(const Sw2ChangeSeriesBytes&, const Sw2ChangeSeriesBytes&) = default;
};

// In memory only. The nine fields from `row_count` to `change_series` are those of the
// canonical columnar encode request, so a parsed file can be handed to the encoder.
struct Sw2ParsedColumnar {
    std::string label;  // kSw2Label...
    uint32_t row_count = 0;
    // Canonical value keys, no core keys, no duplicates, in column order.
    std::vector<std::string> schema_columns;
    std::vector<std::string> candidate_keys;
    std::vector<std::string> change_based_keys;
    // Key -> "dense" or "change".
    std::map<std::string, std::string> storage_mode_by_key;
    // The file's Sw2MetaOnly (or an encode request's metadata) as a JSON object.
    json::Value meta;
    Sw2CoreColumnBytes core_columns;
    std::vector<Sw2ValueColumnBytes> value_columns;
    std::vector<Sw2ChangeSeriesBytes> change_series;
    uint64_t file_bytes = 0;
    uint64_t payload_bytes = 0;
    uint64_t tracked_bytes = 0;
};

// Saturating sum of the byte lengths of the three core columns, every value column and every
// change series' three arrays.
uint64_t sw2_columnar_data_bytes(const Sw2ParsedColumnar& columnar);
// row_count x 24 plus the value columns' and change series' byte lengths, saturating: the
// tracked size of a version 1-3 read.
uint64_t sw2_legacy_tracked_bytes(const Sw2ParsedColumnar& columnar);

// The value column or change series under a canonical key, or null.
const Sw2ValueColumnBytes* find_sw2_value_column(const Sw2ParsedColumnar& columnar, std::string_view key);
const Sw2ChangeSeriesBytes* find_sw2_change_series(const Sw2ParsedColumnar& columnar, std::string_view key);

}  // namespace tillerwise::core::sw2

namespace tillerwise::core::json {

template <>
struct RecordContract<sw2::Sw2CoreColumnBytes> {
    using T = sw2::Sw2CoreColumnBytes;
    static constexpr std::string_view name = "Sw2CoreColumnBytes";
    static constexpr auto fields = std::make_tuple(field("ts", &T::ts), field("lat", &T::lat), field("lon", &T::lon));
};
TW_JSON_CODECS_EXTERN(sw2::Sw2CoreColumnBytes, read_value);

template <>
struct RecordContract<sw2::Sw2ValueColumnBytes> {
    using T = sw2::Sw2ValueColumnBytes;
    static constexpr std::string_view name = "Sw2ValueColumnBytes";
    static constexpr auto fields = std::make_tuple(field("key", &T::key), field("type", &T::type),
                                                   field("bytes", &T::bytes), field("length", &T::length));
};
TW_JSON_CODECS_EXTERN(sw2::Sw2ValueColumnBytes, read_value);

template <>
struct RecordContract<sw2::Sw2ChangeSeriesBytes> {
    using T = sw2::Sw2ChangeSeriesBytes;
    static constexpr std::string_view name = "Sw2ChangeSeriesBytes";
    static constexpr auto fields =
        std::make_tuple(field("key", &T::key), field("idxBytes", &T::idx_bytes), field("tsBytes", &T::ts_bytes),
                        field("valBytes", &T::val_bytes), field("length", &T::length));
};
TW_JSON_CODECS_EXTERN(sw2::Sw2ChangeSeriesBytes, read_value);

}  // namespace tillerwise::core::json
