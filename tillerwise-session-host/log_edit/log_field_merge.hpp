#pragma once
// The page's "log-field-merge" read: copies into one saved log (SW2 version 4, base64) the value
// columns of another that it lacks, resampled onto its own times; one way (into the first log)
// or both ways. A preview lists the columns and whether resampling is needed; on request the
// merged copies.

#include "base/result.hpp"
#include "json/value.hpp"

#include <cstdint>

namespace tillerwise::host::log_edit {

inline constexpr uint64_t kMergeSourceBytesLimit = 33554432;
inline constexpr uint64_t kMergeBase64Limit = (kMergeSourceBytesLimit + 2) / 3 * 4 + 32;
// The farthest a source sample may lie from a target time for the nearest-sample columns.
inline constexpr double kMergeNearestWindowMs = 2000.0;

// Request members: `sources` [two base64 texts], `options` {twoWay, angleKeys [key],
// acknowledgeResampling, create, expectedSourceSha256, outputIds [text]}.
core::Result<core::json::Value> log_field_merge(const core::json::Value& request);

}  // namespace tillerwise::host::log_edit
