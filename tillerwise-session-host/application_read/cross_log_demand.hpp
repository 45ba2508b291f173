#pragma once
// The page's "cross-log-demand" read: whether the open logs form a comparing fleet, which of the
// asked metric keys are cross-log values, and whether the comparison should run now.

#include "base/result.hpp"
#include "json/value.hpp"

namespace tillerwise::host::application_read {

inline constexpr std::string_view kCrossLogDemandResultContract = "TillerwiseCrossLogDemandResult";

// Request members: `logs` [{logId, raceType, isSailGpCsv}], `state` {windows: [{id, visible,
// metricKeys}]}, `metricKeys` [text].
core::Result<core::json::Value> cross_log_demand(const core::json::Value& request);

}  // namespace tillerwise::host::application_read
