#pragma once
// Small helpers of the import framework that the parsers share: provider ids, the metadata
// patch rule, object overlays, skipped-row counts, bearing-source metadata, split outputs.

#include "imports/road/native_import.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// Trimmed (Unicode white space), ASCII capitals lower-cased, every "_" turned into "-".
std::string normalize_native_provider_id(std::string_view provider_id);

// Metadata that is not an object gives the patch itself. Otherwise each patch entry that is
// neither null nor a blank text replaces the entry of its key (whole values, no deep merge);
// a patch that is not an object changes nothing.
json::Value apply_import_metadata_patch(json::Value metadata, json::Value patch);

// A new object: the entries of `first`, then those of `second` (which win); a value that is
// not an object contributes nothing.
json::Value merge_json_objects(json::Value first, json::Value second);

// The largest non-negative integer under a key "skippedInvalidCoreRows" or
// "skippedInvalidCorePoints" (ASCII case ignored) anywhere in the value, clamped to u32; 0
// when there is none.
uint32_t max_skipped_invalid_core_rows(const json::Value& diagnostics);

struct BearingSourceEntry {
    std::string key;
    std::string reference;
    std::optional<std::string> declination_key;
};

// {"contractName": "TillerwiseBearingSourceMetadata", "contractVersion": 1, "values": [...]}.
json::Value bearing_source_metadata_value(const std::vector<BearingSourceEntry>& entries);

// A finished import as one split output; its own split outputs are dropped.
NativeImportSplitOutput import_header_metadata(NativeImportSourceResult result, std::string_view split_kind);

std::string import_summary_serialization_error(std::string_view message);

// True when the first value column whose normalised key equals `key` holds a finite f32 at
// `row`.
bool value_column_finite_at(const std::vector<sw2::Sw2ValueColumnBytes>& columns, std::string_view key,
                            uint64_t row);

// When at least one value is finite, appends the key to `keys` and the values as a float32
// column to `columns`; otherwise changes nothing.
void push_f32_value_column_if_any_finite(std::string key, const std::vector<float>& values,
                                         std::vector<std::string>& keys,
                                         std::vector<sw2::Sw2ValueColumnBytes>& columns);

}  // namespace tillerwise::core::imports
