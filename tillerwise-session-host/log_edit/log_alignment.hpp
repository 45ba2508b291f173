#pragma once
// The page's "log-alignment" read: two to eight saved logs (SW2 version 4, base64) lined up in
// time on the first one by recording start, a matching event or a known clock correction; a
// preview lane per log and, on request, the aligned copies of the other logs.

#include "base/result.hpp"
#include "json/value.hpp"

#include <cstdint>

namespace tillerwise::host::log_edit {

// The sum of the sources' base64 texts may not exceed the base64 size of 64 MiB (and a margin).
inline constexpr uint64_t kAlignmentSourceBytesLimit = 67108864;
inline constexpr uint64_t kAlignmentBase64Limit = (kAlignmentSourceBytesLimit + 2) / 3 * 4 + 32;

// Request members: `sources` [base64 text] (reference first), `options` {mode ("compare" or
// "synchronize"), method ("start", "events" or "offset"), overlayPositions, anchors [ms or null],
// offsetsMs [ms], metrics [key], create, expectedSourceSha256, outputIds [text]}.
core::Result<core::json::Value> log_alignment(const core::json::Value& request);

}  // namespace tillerwise::host::log_edit
