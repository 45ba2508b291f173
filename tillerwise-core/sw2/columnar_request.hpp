#pragma once
// The canonical columnar form of one log as the SW2 encoder takes it: row count, value keys,
// storage modes, metadata and the core, value and change-series columns as little-endian
// bytes. Importers build it in memory; the shell reads it from its encode commands' JSON.

#include "json/contract.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::sw2 {

// Time (ms since the Unix epoch), latitude and longitude: one f64 per row each.
struct Sw2CoreColumnBytes {
    std::vector<uint8_t> ts;
    std::vector<uint8_t> lat;
    std::vector<uint8_t> lon;
    friend bool operator==(const Sw2CoreColumnBytes&, const Sw2CoreColumnBytes&) = default;
};

// One dense value column: `type` names the element type of `bytes` ("float32" from every
// importer); `length` the number of values.
struct Sw2ValueColumnBytes {
    std::string key;
    std::string type;
    std::vector<uint8_t> bytes;
    uint32_t length = 0;
    friend bool operator==(const Sw2ValueColumnBytes&, const Sw2ValueColumnBytes&) = default;
};

// A piecewise-constant value stored as its changes: per change an i32 row index, the f64
// time of that row and the f32 value that holds from there on.
struct Sw2ChangeSeriesBytes {
    std::string key;
    std::vector<uint8_t> idx_bytes;
    std::vector<uint8_t> ts_bytes;
    std::vector<uint8_t> val_bytes;
    uint32_t length = 0;
    friend bool operator==(const Sw2ChangeSeriesBytes&, const Sw2ChangeSeriesBytes&) = default;
};

// What the importer knew about the source, for the integrity analysis the encoder runs.
struct LogIntegrityContext {
    std::optional<double> now_ms;
    bool ignore_large_time_gaps = false;
    uint32_t invalid_coordinate_count = 0;
    uint32_t source_row_count = 0;
    friend bool operator==(const LogIntegrityContext&, const LogIntegrityContext&) = default;
};

struct Sw2EncodeColumnarRequest {
    uint32_t row_count = 0;
    std::vector<std::string> schema_columns;
    std::map<std::string, std::string> storage_mode_by_key;  // "dense" or "change"
    json::Value meta;
    Sw2CoreColumnBytes core_columns;
    std::vector<Sw2ValueColumnBytes> value_columns;
    std::vector<Sw2ChangeSeriesBytes> change_series;
    std::optional<std::string> payload_mode;
    std::optional<LogIntegrityContext> integrity_context;
    friend bool operator==(const Sw2EncodeColumnarRequest&, const Sw2EncodeColumnarRequest&) = default;
};

}  // namespace tillerwise::core::sw2

namespace tillerwise::core::json {

template <>
struct RecordContract<sw2::Sw2CoreColumnBytes> {
    using T = sw2::Sw2CoreColumnBytes;
    static constexpr std::string_view name = "Sw2CoreColumnBytes";
    static constexpr auto fields =
        std::make_tuple(field("ts", &T::ts), field("lat", &T::lat), field("lon", &T::lon));
};

template <>
struct RecordContract<sw2::Sw2ValueColumnBytes> {
    using T = sw2::Sw2ValueColumnBytes;
    static constexpr std::string_view name = "Sw2ValueColumnBytes";
    static constexpr auto fields = std::make_tuple(field("key", &T::key), field("type", &T::type),
                                                   field("bytes", &T::bytes), field("length", &T::length));
};

template <>
struct RecordContract<sw2::Sw2ChangeSeriesBytes> {
    using T = sw2::Sw2ChangeSeriesBytes;
    static constexpr std::string_view name = "Sw2ChangeSeriesBytes";
    static constexpr auto fields =
        std::make_tuple(field("key", &T::key), field("idxBytes", &T::idx_bytes), field("tsBytes", &T::ts_bytes),
                        field("valBytes", &T::val_bytes), field("length", &T::length));
};

template <>
struct RecordContract<sw2::LogIntegrityContext> {
    using T = sw2::LogIntegrityContext;
    static constexpr std::string_view name = "LogIntegrityContext";
    static constexpr auto fields = std::make_tuple(
        field("nowMs", &T::now_ms), field("ignoreLargeTimeGaps", &T::ignore_large_time_gaps).defaulted(),
        field("invalidCoordinateCount", &T::invalid_coordinate_count).defaulted(),
        field("sourceRowCount", &T::source_row_count).defaulted());
};

template <>
struct RecordContract<sw2::Sw2EncodeColumnarRequest> {
    using T = sw2::Sw2EncodeColumnarRequest;
    static constexpr std::string_view name = "Sw2EncodeColumnarRequest";
    static constexpr auto fields = std::make_tuple(
        field("rowCount", &T::row_count), field("schemaColumns", &T::schema_columns),
        field("storageModeByKey", &T::storage_mode_by_key), field("meta", &T::meta),
        field("coreColumns", &T::core_columns), field("valueColumns", &T::value_columns),
        field("changeSeries", &T::change_series), field("payloadMode", &T::payload_mode),
        field("integrityContext", &T::integrity_context).defaulted());
};

}  // namespace tillerwise::core::json
