#pragma once
// The records of the import road: what a parser returns (`NativeParsedImport`), the requests
// of the import and merge commands, and the finished import with its split outputs, with the
// JSON contracts the shell reads and writes them by.

#include "json/record.hpp"
#include "json/value.hpp"
#include "sw2/parsed_columnar.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tillerwise::core::imports {

// The canonical columnar log every parser produces. Core columns hold `row_count` f64 values
// each; value columns `row_count` f32 values (NaN for a missing value); change series rising
// row indexes below `row_count`. A key with a change series has storage mode "change" and no
// dense column; a key without an entry in `storage_mode_by_key` is dense.
struct NativeParsedImport {
    std::vector<std::string> schema_columns;
    sw2::Sw2CoreColumnBytes core_columns;
    std::vector<sw2::Sw2ValueColumnBytes> value_columns;
    std::vector<sw2::Sw2ChangeSeriesBytes> change_series;
    json::Value meta;
    json::Value diagnostics;
    std::map<std::string, std::string> storage_mode_by_key;
    uint32_t row_count = 0;
};

// A parsed source of a merge: its normalised provider id and what its parser returned.
struct ParsedImportSource {
    std::string provider_id;
    NativeParsedImport parsed;
};

using GainByKey = std::map<std::string, float>;

struct NativeImportSourceRequest {
    std::optional<json::Value> csv_mapping;
    std::string provider_id;
    std::string file_name;
    std::vector<uint8_t> bytes;
    std::optional<int64_t> source_modified_at_ms;
    std::optional<json::Value> metadata_patch;
    std::optional<std::string> payload_mode;
    std::optional<GainByKey> add_gain_by_key;
    // The source's bytes where they lie instead of `bytes` (a mapping of a file that the caller
    // keeps), their pages given back as they are read; not a field of the record.
    std::span<const uint8_t> mapped_bytes;
};

struct NativeImportMergeSource {
    std::string provider_id;
    std::string file_name;
    std::vector<uint8_t> bytes;
    std::optional<int64_t> source_modified_at_ms;
    std::optional<json::Value> metadata_patch;
    std::optional<GainByKey> add_gain_by_key;
};

struct NativeImportMergeRequest {
    std::vector<NativeImportMergeSource> sources;
    std::optional<json::Value> output_metadata_patch;
    std::optional<std::string> payload_mode;
};

struct InspectUniversalCsvRequest {
    std::vector<uint8_t> bytes;
    std::optional<int64_t> source_modified_at_ms;
    std::optional<json::Value> csv_mapping;
    std::optional<json::Value> saved_mappings;
};

// One further log cut from the same source.
struct NativeImportSplitOutput {
    std::string provider_id;
    std::vector<uint8_t> bytes;
    json::Value meta;
    json::Value summary;
    json::Value diagnostics;
    std::string log_name;
    std::string comments;
    std::optional<std::string> team_name;
    std::string split_kind;
};

// A finished import: the SW2 v4 file (empty only when split outputs carry the logs), its
// metadata, import summary and diagnostics.
struct NativeImportSourceResult {
    std::string provider_id;
    std::vector<uint8_t> bytes;
    std::vector<NativeImportSplitOutput> split_outputs;
    json::Value meta;
    json::Value summary;
    json::Value diagnostics;
    bool native = true;
};

// The options object the universal CSV inspection takes: exactly `sourceModifiedAtMs`,
// `csvMapping` and `savedMappings`, each null when the request has none.
json::Value universal_csv_inspect_options(const InspectUniversalCsvRequest& request);

}  // namespace tillerwise::core::imports

namespace tillerwise::core::json {

template <>
struct RecordContract<imports::NativeImportSourceRequest> {
    using T = imports::NativeImportSourceRequest;
    static constexpr std::string_view name = "NativeImportSourceRequest";
    static constexpr auto fields = std::make_tuple(
        field("csvMapping", &T::csv_mapping), field("providerId", &T::provider_id),
        field("fileName", &T::file_name), field("bytes", &T::bytes),
        field("sourceModifiedAtMs", &T::source_modified_at_ms), field("metadataPatch", &T::metadata_patch),
        field("payloadMode", &T::payload_mode), field("addGainByKey", &T::add_gain_by_key));
};
TW_JSON_CODECS_EXTERN(imports::NativeImportSourceRequest, read_text, read_value);

template <>
struct RecordContract<imports::NativeImportMergeSource> {
    using T = imports::NativeImportMergeSource;
    static constexpr std::string_view name = "NativeImportMergeSource";
    static constexpr auto fields = std::make_tuple(
        field("providerId", &T::provider_id), field("fileName", &T::file_name), field("bytes", &T::bytes),
        field("sourceModifiedAtMs", &T::source_modified_at_ms), field("metadataPatch", &T::metadata_patch),
        field("addGainByKey", &T::add_gain_by_key));
};

template <>
struct RecordContract<imports::NativeImportMergeRequest> {
    using T = imports::NativeImportMergeRequest;
    static constexpr std::string_view name = "NativeImportMergeRequest";
    static constexpr auto fields =
        std::make_tuple(field("sources", &T::sources), field("outputMetadataPatch", &T::output_metadata_patch),
                        field("payloadMode", &T::payload_mode));
};
TW_JSON_CODECS_EXTERN(imports::NativeImportMergeRequest, read_text, read_value);

template <>
struct RecordContract<imports::InspectUniversalCsvRequest> {
    using T = imports::InspectUniversalCsvRequest;
    static constexpr std::string_view name = "InspectUniversalCsvRequest";
    static constexpr auto fields = std::make_tuple(
        field("bytes", &T::bytes), field("sourceModifiedAtMs", &T::source_modified_at_ms),
        field("csvMapping", &T::csv_mapping), field("savedMappings", &T::saved_mappings));
};
TW_JSON_CODECS_EXTERN(imports::InspectUniversalCsvRequest, read_text, read_value);

template <>
struct RecordContract<imports::NativeImportSplitOutput> {
    using T = imports::NativeImportSplitOutput;
    static constexpr std::string_view name = "NativeImportSplitOutput";
    static constexpr auto fields = std::make_tuple(
        field("providerId", &T::provider_id), field("bytes", &T::bytes), field("meta", &T::meta),
        field("summary", &T::summary), field("diagnostics", &T::diagnostics), field("logName", &T::log_name),
        field("comments", &T::comments), field("teamName", &T::team_name), field("splitKind", &T::split_kind));
};
TW_JSON_CODECS_EXTERN(imports::NativeImportSplitOutput, write_text);

// Written as the reply of the import and merge commands, in this member order.
template <>
struct RecordContract<imports::NativeImportSourceResult> {
    using T = imports::NativeImportSourceResult;
    static constexpr std::string_view name = "NativeImportResponse";
    static constexpr auto fields = std::make_tuple(
        field("native", &T::native), field("providerId", &T::provider_id), field("bytes", &T::bytes),
        field("meta", &T::meta), field("summary", &T::summary), field("diagnostics", &T::diagnostics),
        field("splitOutputs", &T::split_outputs));
};
TW_JSON_CODECS_EXTERN(imports::NativeImportSourceResult, read_value, write_text);

}  // namespace tillerwise::core::json
