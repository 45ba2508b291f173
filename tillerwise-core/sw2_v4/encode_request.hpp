#pragma once
// The canonical columnar log as importers and the page hand it over for encoding
// (`Sw2EncodeColumnarRequest`), and its preparation into the parsed columnar form that the
// SW2 v4 writer takes.

#include "base/result.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "log_integrity/log_integrity.hpp"
#include "sw2/parsed_columnar.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::sw2_v4 {

struct Sw2EncodeColumnarRequest {
    uint32_t row_count = 0;
    std::vector<std::string> schema_columns;
    // Key -> "dense" or "change" (any ASCII case asks for a change series).
    std::map<std::string, std::string> storage_mode_by_key;
    json::Value meta;
    sw2::Sw2CoreColumnBytes core_columns;
    std::vector<sw2::Sw2ValueColumnBytes> value_columns;
    std::vector<sw2::Sw2ChangeSeriesBytes> change_series;
    std::optional<std::string> payload_mode;
    std::optional<log_integrity::LogIntegrityContext> integrity_context;
};

// One value column the preparation produced, in production order.
struct Sw2NativeColumnarSource {
    std::string key;
    std::string storage_mode;  // "dense" or "change"
    bool candidate = false;
};

struct Sw2NativeColumnar {
    sw2::Sw2ParsedColumnar columnar;
    log_integrity::LogIntegrityResult integrity;
    std::vector<Sw2NativeColumnarSource> sources;
    // Milliseconds the preparation took; the core reads no clock, so a caller that times the
    // call fills it in.
    double preparation_ms = 0.0;
};

// Keys canonicalised, each schema key produced as a change series (when asked and present)
// or a dense f32 column, short columns padded with NaN, the integrity analysis run over the
// core columns (and "sog" / "cog"), and the automatic-wind stage applied. `now_ms` is the
// current time, used when the request's integrity context gives none.
Result<Sw2NativeColumnar> encode_native_columnar(const Sw2EncodeColumnarRequest& request, double now_ms);
// The same, taking the request's metadata, and the columns that need no change, over instead
// of copying them.
Result<Sw2NativeColumnar> encode_native_columnar(Sw2EncodeColumnarRequest&& request, double now_ms);

}  // namespace tillerwise::core::sw2_v4

template <>
struct tillerwise::core::json::RecordContract<tillerwise::core::sw2_v4::Sw2EncodeColumnarRequest> {
    using T = tillerwise::core::sw2_v4::Sw2EncodeColumnarRequest;
    static constexpr std::string_view name = "Sw2EncodeColumnarRequest";
    static constexpr auto fields = std::make_tuple(
        field("rowCount", &T::row_count), field("schemaColumns", &T::schema_columns),
        field("storageModeByKey", &T::storage_mode_by_key), field("meta", &T::meta),
        field("coreColumns", &T::core_columns), field("valueColumns", &T::value_columns),
        field("changeSeries", &T::change_series), field("payloadMode", &T::payload_mode),
        field("integrityContext", &T::integrity_context).defaulted());
};
TW_JSON_CODECS_EXTERN(tillerwise::core::sw2_v4::Sw2EncodeColumnarRequest, read_text, read_value);
