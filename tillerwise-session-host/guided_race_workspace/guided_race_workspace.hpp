#pragma once
// The guided race-cut workspace (feature "guided_races"): the last search and the unsaved
// race drafts, carried as opaque objects.

#include "json/value.hpp"

namespace tillerwise::host::guided_race_workspace {

core::json::Value default_workspace();
// The canonical workspace from any JSON value; a newer contract version gives the default.
core::json::Value normalize(const core::json::Value& value);

}  // namespace tillerwise::host::guided_race_workspace
