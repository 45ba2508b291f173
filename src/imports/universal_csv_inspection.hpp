#pragma once
// The body of "inspect_universal_csv_native": the request's time, mapping and saved mappings
// become the options of the universal CSV inspection, which inspects the source bytes.

#include "base/result.hpp"
#include "imports/road/native_import.hpp"
#include "json/value.hpp"

#include <string>

namespace tillerwise::shell::imports {

// The inspection document of the request's bytes (always one: a refused file is the
// "unsupported" document).
core::Result<core::json::Value, std::string> inspect_universal_csv_native(core::imports::InspectUniversalCsvRequest request);

}  // namespace tillerwise::shell::imports
