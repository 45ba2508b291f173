#pragma once
// Semantic versions (semver 2.0.0): parsing and precedence.

#include "platform/config/config.hpp"

#include <optional>
#include <string_view>

namespace tillerwise::shell::platform {

// "1.0.39", "2.0.0-beta.1+build.5"; a leading "v" is accepted. Nothing for other texts.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// <0, 0, >0 by semver precedence (build metadata ignored).
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace tillerwise::shell::platform
