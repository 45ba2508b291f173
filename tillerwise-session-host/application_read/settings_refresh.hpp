#pragma once
// Which windows must fetch a new payload after a feature settings change.

#include "json/value.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host::application_read {

// Every surface a settings change can name, in this order.
std::span<const std::string_view> refresh_surface_ids();

// `previous` is null for a first commit or a restore.
std::vector<std::string> settings_refresh_ids(std::string_view feature_id, const core::json::Value* previous,
                                              const core::json::Value& next);

}  // namespace tillerwise::host::application_read
