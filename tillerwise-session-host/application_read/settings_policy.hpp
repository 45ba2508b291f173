#pragma once
// The settings panels' reads: which feature families an edit of the settings panels owns
// ("settings-edit-policy") and a family's default value ("settings-policy" with action "restore").

#include "base/result.hpp"
#include "json/value.hpp"

namespace tillerwise::host::application_read {

core::Result<core::json::Value> settings_edit_policy(const core::json::Value& request);
core::Result<core::json::Value> settings_policy(const core::json::Value& request);

}  // namespace tillerwise::host::application_read
