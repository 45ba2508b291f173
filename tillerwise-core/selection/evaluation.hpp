#pragma once
// The filter stage: every log starts with all its rows and each active filter narrows them,
// in a fixed order, into a sorted list of row intervals.

#include "selection/filter_state.hpp"
#include "selection/log_entry.hpp"
#include "selection/predicates.hpp"

#include <map>
#include <vector>

namespace tillerwise::core::model {
class CoreSession;
}

namespace tillerwise::core::selection {

struct SelectionIntervalEvaluation {
    std::vector<model::SelectionRoundingCutPosition> overall_rounding_cut_positions;
    std::map<uint64_t, Intervals> intervals_by_log_handle;  // non-empty lists only
};

SelectionIntervalEvaluation evaluate_selection_intervals(const model::CoreSession& session,
                                                         const model::SelectionRequest& request,
                                                         const SelectionFilterState& state,
                                                         const SelectionLogEntries& entries);

// The filter chain of one log from `base`, with the log's rounding windows.
Intervals evaluate_log_selection(const model::CoreSession& session, const model::SelectionRequest& request,
                                 const SelectionFilterState& state, const SelectionLogEntry& entry, Intervals base,
                                 const Intervals& rounding_windows);

}  // namespace tillerwise::core::selection
