#pragma once
// The universal CSV reader: the inspection that proposes a column mapping, the rebind of a
// saved mapping to a source, the validated preview under a mapping, and the import. Mapping and
// inspection documents are generic JSON values (a key of the wrong type counts as absent).

#include "base/result.hpp"
#include "imports/road/native_import.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tillerwise::core::imports::universal_csv {

inline constexpr std::string_view kProviderId = "universal-csv";
inline constexpr std::string_view kProviderLabel = "Universal CSV";

// The "TillerwiseCsvInspection" document; a refused file gives the "unsupported" document.
json::Value inspect_universal_csv(std::span<const uint8_t> bytes, std::optional<int64_t> source_modified_at_ms);
Result<json::Value> inspect_csv_interpretations(std::span<const uint8_t> bytes,
                                                std::optional<int64_t> source_modified_at_ms);

// The mapping re-stamped with the source fingerprint of `bytes`, or the refusal.
Result<json::Value> rebind_universal_csv_mapping(std::span<const uint8_t> bytes, json::Value mapping);

// The inspection document of a whole-file read under `mapping`.
json::Value inspect_universal_csv_with_mapping(std::span<const uint8_t> bytes,
                                               std::optional<int64_t> source_modified_at_ms, json::Value mapping);

// The canonical columnar log of the whole file under the mapping (the inspection's proposal
// when none is given), or the first problem's message.
Result<NativeParsedImport> parse_universal_csv_import(std::span<const uint8_t> bytes, const std::string& file_name,
                                                      std::optional<int64_t> default_anchor,
                                                      std::optional<json::Value> mapping,
                                                      std::optional<json::Value> metadata_patch);

}  // namespace tillerwise::core::imports::universal_csv
