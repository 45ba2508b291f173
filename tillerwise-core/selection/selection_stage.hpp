#pragma once
// The selection stage: the filter stage's rows cut to the request's time range and into runs
// of consecutive samples, then, when enabled, narrowed by the common polar filter.

#include "selection/filter_state.hpp"
#include "selection/log_entry.hpp"
#include "selection/predicates.hpp"

#include <map>
#include <vector>

namespace tillerwise::core::selection {

using model::SelectionIntervalRun;
using SelectionRuns = std::vector<SelectionIntervalRun>;

SelectionRuns selection_interval_runs(const ResidentLeanLog& log, const Intervals& intervals);

std::map<uint64_t, SelectionRuns> select_rows(const model::SelectionRequest& request, const SelectionFilterState& state,
                                              const SelectionLogEntries& entries,
                                              const std::map<uint64_t, Intervals>& filter_intervals);

}  // namespace tillerwise::core::selection
