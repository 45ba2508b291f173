#pragma once
// One source file in, one finished import out: the road is chosen by the provider id.

#include "base/result.hpp"
#include "imports/road/native_import.hpp"

namespace tillerwise::core::imports {

// The request is consumed; `now_ms` is the current time (ms since the Unix epoch) for the
// integrity analysis. Parser and SW2 messages pass unchanged; an id outside the table fails
// with "Native import parser is not available for provider: <id>".
Result<NativeImportSourceResult> parse_native_import_source(NativeImportSourceRequest request, double now_ms);

// Parses every source of the merge and finalises the merged log under "native-import-merge".
Result<NativeImportSourceResult> merge_native_import_sources(NativeImportMergeRequest request, double now_ms);

}  // namespace tillerwise::core::imports
