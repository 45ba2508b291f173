#pragma once
// Where an SW2 version 4 file came from (`Sw2V4Provenance`), with its JSON forms.

#include "base/result.hpp"
#include "json/record.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::sw2 {

inline constexpr std::string_view kSw2V4ProvenanceSchema = "TillerwiseSw2V4Provenance/v1";
inline constexpr std::string_view kSw2V4ImporterCoreContract = "tillerwise-core/sw2-v4/1";
inline constexpr std::string_view kSw2V4NormalizationContract = "TillerwiseCoreColumnar/v1";
inline constexpr std::string_view kSw2SourceFormatCanonicalColumnar = "canonical-columnar";
inline constexpr std::string_view kSw2LegacyColumnarDecodeTransformation = "legacy-sw2-columnar-decode";

struct Sw2V4Provenance {
    std::string schema;
    // "canonical-columnar", or "sw2-v" and the version of a converted SW2 file.
    std::string source_format;
    // BLAKE3 digests as 64 lowercase hexadecimal digits.
    std::optional<std::string> source_content_blake3;
    std::optional<uint32_t> parent_sw2_version;
    std::optional<std::string> parent_sw2_blake3;
    std::string importer_core_contract;
    std::string normalization_contract;
    // Oldest first.
    std::vector<std::string> transformations;

    // The record of a file encoded from the canonical columnar form: no digests, no parent,
    // no transformations.
    static Sw2V4Provenance canonical_columnar();

    friend bool operator==(const Sw2V4Provenance&, const Sw2V4Provenance&) = default;
};

// From a parsed value: object or array form; checks the JSON form only (any `schema` text
// decodes), anything else expects "struct Sw2V4Provenance".
Result<Sw2V4Provenance, json::Error> deserialize_sw2_v4_provenance_value(json::Value value);
// All eight keys, absent values as null.
json::Value serialize_sw2_v4_provenance_value(const Sw2V4Provenance& provenance);

}  // namespace tillerwise::core::sw2

namespace tillerwise::core::json {

template <>
struct RecordContract<sw2::Sw2V4Provenance> {
    using T = sw2::Sw2V4Provenance;
    static constexpr std::string_view name = "Sw2V4Provenance";
    static constexpr auto fields = std::make_tuple(
        field("schema", &T::schema), field("sourceFormat", &T::source_format),
        field("sourceContentBlake3", &T::source_content_blake3), field("parentSw2Version", &T::parent_sw2_version),
        field("parentSw2Blake3", &T::parent_sw2_blake3), field("importerCoreContract", &T::importer_core_contract),
        field("normalizationContract", &T::normalization_contract), field("transformations", &T::transformations));
};
TW_JSON_CODECS_EXTERN(sw2::Sw2V4Provenance, read_value, to_value);

}  // namespace tillerwise::core::json
