#pragma once
// Several parsed sources of one outing merged into one log: rows interleaved by time, exact
// duplicates dropped, value columns unioned, change series rebuilt over the merged rows.

#include "base/result.hpp"
#include "imports/road/native_import.hpp"

#include <optional>
#include <vector>

namespace tillerwise::core::imports {

// Consumes the sources. Fails with "Native import merge requires at least one parsed source."
// or "Native import merge produced no rows.".
Result<NativeParsedImport> merge_native_import_core(std::vector<ParsedImportSource> sources,
                                                    std::optional<json::Value> output_metadata_patch);

// Parses every source with its provider's parser (the first failure ends the merge with that
// parser's message) and merges them.
Result<NativeParsedImport> parse_and_merge_import_sources(NativeImportMergeRequest& request);

}  // namespace tillerwise::core::imports
