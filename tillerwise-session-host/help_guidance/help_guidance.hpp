#pragma once
// The progress of the first-run help and of the guided walkthrough (feature "help").

#include "json/value.hpp"

namespace tillerwise::host::help_guidance {

// The canonical help document from any JSON value; of null, the defaults.
core::json::Value normalize(const core::json::Value& value);

}  // namespace tillerwise::host::help_guidance
