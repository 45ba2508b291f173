/*
 * Forwards each media workspace call unchanged to the core's rules, so the host's default,
 * canonical form and commit checks stay those of the core.
 */
#include "feature_settings/media_workspace.hpp"

#include "windows/video/media_workspace.hpp"

namespace tillerwise::host::media_workspace {

namespace rules = core::windows::media_workspace;

core::json::Value defaults() { return rules::defaults(); }

core::json::Value normalize(const core::json::Value& value) { return rules::normalize(value); }

std::optional<std::string> validate(const core::json::Value& value) { return rules::validate(value); }

}  // namespace tillerwise::host::media_workspace
