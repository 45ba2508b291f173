#pragma once
// The short team labels of the session's logs, keyed by display name.

#include "model/core_session.hpp"

#include <cstddef>
#include <map>
#include <string>

namespace tillerwise::core::windows {

// Display name (trimmed team name, "Unnamed" when empty) -> its short team label of `length`
// characters, over every log in session order.
std::map<std::string, std::string> team_labels(const model::CoreSession& session, std::size_t length);

}  // namespace tillerwise::core::windows
