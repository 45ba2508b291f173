#pragma once
// The video feature's media workspace as the feature settings need it: its default, its
// canonical form and the checks a commit must pass (the core's media workspace rules).

#include "json/value.hpp"

#include <optional>
#include <string>

namespace tillerwise::host::media_workspace {

core::json::Value defaults();
core::json::Value normalize(const core::json::Value& value);
// Nothing when the value is acceptable, else the message to refuse it with.
std::optional<std::string> validate(const core::json::Value& value);

}  // namespace tillerwise::host::media_workspace
