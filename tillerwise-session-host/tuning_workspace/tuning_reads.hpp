#pragma once
// The tuning window's application reads: which logs it offers, the workspace actions, and the
// source resolution of saved reviews against the logs open now.

#include "base/result.hpp"
#include "json/value.hpp"

namespace tillerwise::host::tuning_workspace {

inline constexpr std::size_t kMaxReviewNotesChars = 4000;

// "tuning-log-eligibility": `metadata` -> {eligible}; mark, committee and support recordings are not offered.
core::Result<core::json::Value> log_eligibility(const core::json::Value& request);
// "tuning-workspace": `workspace` and `action` {type "normalize" | "capture" | "review" | "add", ...} -> the
// next workspace, normalised.
core::Result<core::json::Value> workspace_action(const core::json::Value& request);
// "tuning-source-resolution": `workspace`, `sources`, `requestedFocusLogId`, `restorePreviousFocus` ->
// {workspace, focusLogId, focusUnavailable}.
core::Result<core::json::Value> source_resolution(const core::json::Value& request);

}  // namespace tillerwise::host::tuning_workspace
