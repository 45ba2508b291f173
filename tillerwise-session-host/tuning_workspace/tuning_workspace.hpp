#pragma once
// The tuning workspace (feature "tuning"): the last tuning search and the kept reviews.

#include "json/value.hpp"

namespace tillerwise::host::tuning_workspace {

core::json::Value default_workspace();
// The canonical workspace from any JSON value; a newer contract version gives the default.
core::json::Value normalize(const core::json::Value& value);

}  // namespace tillerwise::host::tuning_workspace
