/*
 * Declares the records and functions that describe a decoded log at open and import time, and maps
 * each record to JSON. Summaries use optionals for values the log cannot supply, so a zero does
 * not stand in for a missing time or position. The packed result keeps its column bytes in
 * packed_bytes alone; its range records are offsets into that buffer and mean nothing without it.
 * After the plain structs, one RecordContract per struct lists its JSON keys in output order, so a
 * struct and its contract have to be changed together.
 */
#pragma once
// What the decoded columnar form of a saved log gives before it is opened: the open summary,
// the keys that can be loaded, the memory its columns take, the open preparation, the import
// summary, and the packed open payload (every column in one byte buffer) with the JSON forms
// of those records.

#include "json/record.hpp"
#include "json/value.hpp"
#include "sw2/parsed_columnar.hpp"
#include "sw2/thumbnail.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::sw2 {

inline constexpr std::string_view kSw2TransportPackedColumnar = "packed_columnar_bytes";
inline constexpr std::string_view kSw2OpenShapeColumnarReady = "columnar_open_ready";
inline constexpr std::string_view kSw2ParseModeColumnar = "columnar";
inline constexpr std::string_view kSw2OpenPrepStage = "native_open_prep";
// Point limit handed to the thumbnail builders for both open and import, so the two ask for the
// same detail.
inline constexpr uint64_t kSw2OpenThumbnailMaxPoints = 200;

// Defaults to 0, 0, which is_valid_sw2_position rejects; a missing point is expressed by the
// optional around it.
struct LatLonPoint {
    double lat = 0;
    double lon = 0;
    friend bool operator==(const LatLonPoint&, const LatLonPoint&) = default;
};

struct Sw2OpenStageTiming {
    std::string stage;
    double duration_ms = 0;
    friend bool operator==(const Sw2OpenStageTiming&, const Sw2OpenStageTiming&) = default;
};

// The times and position filled in by summarize_sw2_open_from_core are finite, which matters for
// the defaulted equality: a NaN would make a summary unequal to itself.
struct Sw2OpenSummary {
    // Set to the row count, so rows without a valid position are counted too.
    uint32_t open_point_count = 0;
    uint32_t row_count = 0;
    std::optional<double> start_ts;  // the first row's time, when finite
    // Absent too when the time column is shorter than the row count.
    std::optional<double> end_ts;    // the last row's time, when finite
    // Set together with first_lon, from the same row.
    std::optional<double> first_lat;  // the first valid position, in row order
    std::optional<double> first_lon;
    // Does not depend on end_ts, so a log with a short time column can still be usable.
    bool has_usable_core = false;  // a start time and a valid position
    friend bool operator==(const Sw2OpenSummary&, const Sw2OpenSummary&) = default;
};

// Byte sizes of the decoded columns, summed with saturation so that an overflow stops at the
// maximum instead of wrapping to a small number.
struct Sw2ColumnarMemory {
    uint32_t row_count = 0;
    uint64_t value_columns = 0;
    uint64_t change_series = 0;
    // Actual buffer sizes: 1000 full rows of three f64 columns give 24000.
    uint64_t core_bytes = 0;
    uint64_t dense_value_bytes = 0;
    // Covers indexes and times as well as values: 4 + 8 + 4 = 16 bytes per change, so 5 changes
    // take 80.
    uint64_t dense_change_value_bytes = 0;
    uint64_t subset_bytes = 0;
    // Core plus dense value plus change bytes; subset_bytes is not part of this sum.
    uint64_t total_tracked_bytes = 0;
    friend bool operator==(const Sw2ColumnarMemory&, const Sw2ColumnarMemory&) = default;
};

struct Sw2OpenPreparation {
    std::string open_shape;
    std::string parse_mode;
    std::vector<std::string> runtime_available_keys;
    Sw2OpenSummary open_summary;
    Sw2ColumnarMemory columnar_memory;
    std::optional<LibraryThumbnailPayload> thumbnail;
    std::optional<LatLonPoint> timezone_anchor;
    std::optional<LatLonPoint> projection_ref;
    std::vector<Sw2OpenStageTiming> timings;
    friend bool operator==(const Sw2OpenPreparation&, const Sw2OpenPreparation&) = default;
};

struct Sw2ImportSummary {
    uint32_t rows = 0;
    std::optional<double> first_ts;
    std::optional<double> last_ts;
    std::optional<double> first_lat;
    std::optional<double> first_lon;
    // Text form of the thumbnail points; the thumbnail payload below is derived from it.
    std::string thumb_points;
    std::string thumb_lat_lon;
    LibraryThumbnailPayload thumbnail;
    uint64_t imported_value_names = 0;  // the number of imported value keys
    // Canonical and sorted, without duplicates or core keys.
    std::vector<std::string> imported_value_keys;
    friend bool operator==(const Sw2ImportSummary&, const Sw2ImportSummary&) = default;
};

// A range inside the packed bytes.
struct Sw2CacheByteRange {
    // Counted from the first byte of packed_bytes, after any alignment gap.
    uint64_t offset = 0;
    // Excludes padding, so the next range may start later than offset + byte_length.
    uint64_t byte_length = 0;
    friend bool operator==(const Sw2CacheByteRange&, const Sw2CacheByteRange&) = default;
};

// Each range starts at a multiple of 8, so the f64 values can be viewed in place when the buffer
// itself is aligned.
struct Sw2CacheCoreColumnRanges {
    Sw2CacheByteRange ts;
    Sw2CacheByteRange lat;
    Sw2CacheByteRange lon;
    friend bool operator==(const Sw2CacheCoreColumnRanges&, const Sw2CacheCoreColumnRanges&) = default;
};

struct Sw2CacheValueColumnRange {
    std::string key;
    std::string type;
    Sw2CacheByteRange bytes;
    // In values, not bytes: 3 float32 values take a 12-byte range.
    uint32_t length = 0;
    friend bool operator==(const Sw2CacheValueColumnRange&, const Sw2CacheValueColumnRange&) = default;
};

// One series split into three parallel arrays, where entry i of each describes the same change.
// Three changes give ranges of 12, 24 and 12 bytes.
struct Sw2CacheChangeSeriesRanges {
    std::string key;
    Sw2CacheByteRange idx_bytes;
    Sw2CacheByteRange ts_bytes;
    Sw2CacheByteRange val_bytes;
    // Usually the log's row count, not the number of changes; that is idx_bytes.byte_length / 4.
    uint32_t length = 0;
    friend bool operator==(const Sw2CacheChangeSeriesRanges&, const Sw2CacheChangeSeriesRanges&) = default;
};

// Milliseconds. The zero defaults remain until a caller measures, since packing sets none of them.
struct Sw2CacheReadTimings {
    double read_ms = 0;
    double parse_ms = 0;
    double decode_ms = 0;
    double total_ms = 0;
    friend bool operator==(const Sw2CacheReadTimings&, const Sw2CacheReadTimings&) = default;
};

struct Sw2CacheByteCounts {
    uint64_t file_bytes = 0;
    uint64_t payload_bytes = 0;
    // Includes the zero gaps, so it can exceed sw2_columnar_data_bytes for the same log.
    uint64_t returned_bytes = 0;
    friend bool operator==(const Sw2CacheByteCounts&, const Sw2CacheByteCounts&) = default;
};

// The packed open payload: the columnar form's lists and metadata, every column as a range of
// `packed_bytes`; the caller fills `timings`.
struct Sw2CacheOpenColumnarResult {
    std::string transport_mode;
    // Taken from the preparation when one is given, otherwise kSw2ParseModeColumnar.
    std::string parse_mode;
    uint32_t row_count = 0;
    std::vector<std::string> schema_columns;
    // An ordered map, so its keys iterate in sorted order whatever order they were inserted in.
    std::map<std::string, std::string> storage_mode_by_key;
    std::vector<std::string> candidate_keys;
    std::vector<std::string> change_based_keys;
    json::Value meta;
    Sw2CacheCoreColumnRanges core_columns;
    // In the order of the source columns, which is also their order in packed_bytes; the same
    // holds for change_series.
    std::vector<Sw2CacheValueColumnRange> value_columns;
    std::vector<Sw2CacheChangeSeriesRanges> change_series;
    // The ranges above refer to this buffer; inserting or removing bytes would invalidate the
    // offsets after that point.
    std::vector<uint8_t> packed_bytes;
    Sw2CacheReadTimings timings;
    std::optional<Sw2CacheByteCounts> bytes;
    std::optional<Sw2OpenPreparation> open_prep;
};

// Valid position: both finite, |lat| <= 90, |lon| <= 180, not both exactly 0.
bool is_valid_sw2_position(double lat, double lon);

// An empty log gives zero counts, absent times and position, and has_usable_core false.
Sw2OpenSummary summarize_sw2_open_from_core(const Sw2ParsedColumnar& columnar);

// "ts", "lat", "lon", "sog", "cog" and the schema's canonical value keys, once each, sorted.
std::vector<std::string> sw2_runtime_available_keys(const Sw2ParsedColumnar& columnar);

Sw2ColumnarMemory sw2_columnar_memory(const Sw2ParsedColumnar& columnar);

// `elapsed_ms`: the decode time, reported as the one stage timing (NaN or negative as 0).
Sw2OpenPreparation prepare_sw2_open_from_columnar(const Sw2ParsedColumnar& columnar, double elapsed_ms);

// Scans the log and builds the thumbnail itself, so no open preparation is needed first.
Sw2ImportSummary build_sw2_import_summary_from_columnar(const Sw2ParsedColumnar& columnar);

// Columns packed in order: ts, lat, lon (f64, each at a multiple of 8), the value columns (f32,
// multiples of 4), then per change series its indexes (4), times (8) and values (4); gaps are
// zero. `bytes` counts the file, the payload and the packed bytes.
Sw2CacheOpenColumnarResult pack_sw2_columnar_open(const Sw2ParsedColumnar& columnar,
                                                  std::optional<Sw2OpenPreparation> open_prep = std::nullopt);

json::Value serialize_sw2_import_summary_value(const Sw2ImportSummary& summary);
// Compact text in field order, the preparation left out when there is none.
std::string sw2_cache_open_columnar_result_to_json_text(const Sw2CacheOpenColumnarResult& result);

}  // namespace tillerwise::core::sw2

namespace tillerwise::core::json {

template <>
struct RecordContract<sw2::LatLonPoint> {
    using T = sw2::LatLonPoint;
    static constexpr std::string_view name = "LatLonPoint";
    static constexpr auto fields = std::make_tuple(field("lat", &T::lat), field("lon", &T::lon));
};

template <>
struct RecordContract<sw2::Sw2OpenStageTiming> {
    using T = sw2::Sw2OpenStageTiming;
    static constexpr std::string_view name = "Sw2OpenStageTiming";
    // JSON keys are camelCase while members are snake_case, so the key is spelled out for each
    // field.
    static constexpr auto fields = std::make_tuple(field("stage", &T::stage), field("durationMs", &T::duration_ms));
};

template <>
struct RecordContract<sw2::Sw2OpenSummary> {
    using T = sw2::Sw2OpenSummary;
    static constexpr std::string_view name = "Sw2OpenSummary";
    static constexpr auto fields = std::make_tuple(
        field("openPointCount", &T::open_point_count), field("rowCount", &T::row_count), field("startTs", &T::start_ts),
        field("endTs", &T::end_ts), field("firstLat", &T::first_lat), field("firstLon", &T::first_lon),
        field("hasUsableCore", &T::has_usable_core));
};

template <>
struct RecordContract<sw2::Sw2ColumnarMemory> {
    using T = sw2::Sw2ColumnarMemory;
    static constexpr std::string_view name = "Sw2ColumnarMemory";
    static constexpr auto fields = std::make_tuple(
        field("rowCount", &T::row_count), field("valueColumns", &T::value_columns),
        field("changeSeries", &T::change_series), field("coreBytes", &T::core_bytes),
        field("denseValueBytes", &T::dense_value_bytes), field("denseChangeValueBytes", &T::dense_change_value_bytes),
        field("subsetBytes", &T::subset_bytes), field("totalTrackedBytes", &T::total_tracked_bytes));
};

template <>
struct RecordContract<sw2::Sw2OpenPreparation> {
    using T = sw2::Sw2OpenPreparation;
    static constexpr std::string_view name = "Sw2OpenPreparation";
    static constexpr auto fields = std::make_tuple(
        field("openShape", &T::open_shape), field("parseMode", &T::parse_mode),
        field("runtimeAvailableKeys", &T::runtime_available_keys), field("openSummary", &T::open_summary),
        field("columnarMemory", &T::columnar_memory), field("thumbnail", &T::thumbnail),
        field("timezoneAnchor", &T::timezone_anchor), field("projectionRef", &T::projection_ref),
        field("timings", &T::timings));
};

template <>
struct RecordContract<sw2::Sw2ImportSummary> {
    using T = sw2::Sw2ImportSummary;
    static constexpr std::string_view name = "Sw2ImportSummary";
    static constexpr auto fields = std::make_tuple(
        field("rows", &T::rows), field("firstTs", &T::first_ts), field("lastTs", &T::last_ts),
        field("firstLat", &T::first_lat), field("firstLon", &T::first_lon), field("thumbPoints", &T::thumb_points),
        field("thumbLatLon", &T::thumb_lat_lon), field("thumbnail", &T::thumbnail),
        field("importedValueNames", &T::imported_value_names), field("importedValueKeys", &T::imported_value_keys));
};
// Counterpart of the TW_JSON_CODECS line in open_summary.cpp; the record and the codec named in
// both have to agree.
TW_JSON_CODECS_EXTERN(sw2::Sw2ImportSummary, write_text);

template <>
struct RecordContract<sw2::Sw2CacheByteRange> {
    using T = sw2::Sw2CacheByteRange;
    static constexpr std::string_view name = "Sw2CacheByteRange";
    static constexpr auto fields = std::make_tuple(field("offset", &T::offset), field("byteLength", &T::byte_length));
};

template <>
struct RecordContract<sw2::Sw2CacheCoreColumnRanges> {
    using T = sw2::Sw2CacheCoreColumnRanges;
    static constexpr std::string_view name = "Sw2CacheCoreColumnRanges";
    static constexpr auto fields = std::make_tuple(field("ts", &T::ts), field("lat", &T::lat), field("lon", &T::lon));
};

template <>
struct RecordContract<sw2::Sw2CacheValueColumnRange> {
    using T = sw2::Sw2CacheValueColumnRange;
    static constexpr std::string_view name = "Sw2CacheValueColumnRange";
    // The key "bytes" holds a range here, whereas Sw2ValueColumnBytes uses the same key for the
    // data itself.
    static constexpr auto fields = std::make_tuple(field("key", &T::key), field("type", &T::type),
                                                   field("bytes", &T::bytes), field("length", &T::length));
};

template <>
struct RecordContract<sw2::Sw2CacheChangeSeriesRanges> {
    using T = sw2::Sw2CacheChangeSeriesRanges;
    static constexpr std::string_view name = "Sw2CacheChangeSeriesRanges";
    static constexpr auto fields =
        std::make_tuple(field("key", &T::key), field("idxBytes", &T::idx_bytes), field("tsBytes", &T::ts_bytes),
                        field("valBytes", &T::val_bytes), field("length", &T::length));
};

template <>
struct RecordContract<sw2::Sw2CacheReadTimings> {
    using T = sw2::Sw2CacheReadTimings;
    static constexpr std::string_view name = "Sw2CacheReadTimings";
    static constexpr auto fields = std::make_tuple(field("readMs", &T::read_ms), field("parseMs", &T::parse_ms),
                                                   field("decodeMs", &T::decode_ms), field("totalMs", &T::total_ms));
};

template <>
struct RecordContract<sw2::Sw2CacheByteCounts> {
    using T = sw2::Sw2CacheByteCounts;
    static constexpr std::string_view name = "Sw2CacheByteCounts";
    static constexpr auto fields = std::make_tuple(field("fileBytes", &T::file_bytes),
                                                   field("payloadBytes", &T::payload_bytes),
                                                   field("returnedBytes", &T::returned_bytes));
};

template <>
struct RecordContract<sw2::Sw2CacheOpenColumnarResult> {
    using T = sw2::Sw2CacheOpenColumnarResult;
    static constexpr std::string_view name = "Sw2CacheOpenColumnarResult";
    // packedBytes is a field like the others, so the JSON text carries the column data too. Only
    // openPrep is marked to be left out when absent; bytes is also optional but has no such mark.
    static constexpr auto fields = std::make_tuple(
        field("transportMode", &T::transport_mode), field("parseMode", &T::parse_mode),
        field("rowCount", &T::row_count), field("schemaColumns", &T::schema_columns),
        field("storageModeByKey", &T::storage_mode_by_key), field("candidateKeys", &T::candidate_keys),
        field("changeBasedKeys", &T::change_based_keys), field("meta", &T::meta),
        field("coreColumns", &T::core_columns), field("valueColumns", &T::value_columns),
        field("changeSeries", &T::change_series), field("packedBytes", &T::packed_bytes),
        field("timings", &T::timings), field("bytes", &T::bytes),
        field("openPrep", &T::open_prep).omit_when_absent());
};

}  // namespace tillerwise::core::json
