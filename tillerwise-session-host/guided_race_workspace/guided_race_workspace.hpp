#pragma once
// The guided race-cut workspace (feature "guided_races"): the last search and the unsaved
// race drafts, carried as opaque objects, and the pane's workspace actions over them.

#include "base/result.hpp"
#include "json/value.hpp"

namespace tillerwise::host::guided_race_workspace {

core::json::Value default_workspace();
// The canonical workspace from any JSON value; a newer contract version gives the default.
core::json::Value normalize(const core::json::Value& value);

// "guided-race-workspace": `workspace` and `action` {type, ...} -> the next workspace, normalised.
// Types: "normalize"; "capture" {evidence}; "resolve" {sources}; "add" {draft}; "edit" {draftId,
// patch, sources?}; "review" {draftId, evidence}; "saved" {draftId, receipts, failureCount}.
core::Result<core::json::Value> workspace_action(const core::json::Value& request);

}  // namespace tillerwise::host::guided_race_workspace
