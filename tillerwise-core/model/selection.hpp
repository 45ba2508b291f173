#pragma once
// The selection the session keeps from its last evaluation.

#include "model/selection_request.hpp"
#include "portable_state/snapshot.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::core::model {

class CoreSession;

// Rows [start_index, end_index_exclusive) whose samples follow one another.
struct SelectionIntervalRun {
    uint64_t start_index = 0;
    uint64_t end_index_exclusive = 0;
    uint64_t count = 0;
    friend bool operator==(const SelectionIntervalRun&, const SelectionIntervalRun&) = default;
};

// Rows [start, end) that a filter stage keeps.
struct SelectionRowInterval {
    uint64_t start = 0;
    uint64_t end = 0;
    friend bool operator==(const SelectionRowInterval&, const SelectionRowInterval&) = default;
};

struct SelectionActiveLeg {
    std::string active_leg_key;
    std::string active_leg_kind_key;
    friend bool operator==(const SelectionActiveLeg&, const SelectionActiveLeg&) = default;
};

struct SelectionState {
    bool evaluated = false;  // a selection is held (and active)
    portable_state::RevisionSnapshot revisions_at_evaluation;
    // The last evaluated request with `reason` and `timeRange.key` emptied.
    std::optional<model::SelectionRequest> last_request;
    std::string selection_key;
    std::string filter_key;
    std::vector<model::SelectionRoundingCutPosition> rounding_cut_positions;
    // What else the last filter-stage rebuild depended on: its logs (id, length, revision, the
    // active leg keys, maneuver windows and resident identity) and the leg-type labels.
    std::string filter_logs_digest;
    std::vector<model::SelectionLegTypeLabel> filter_leg_type_labels;
    std::map<uint64_t, std::vector<SelectionRowInterval>> filter_intervals_by_log;
    std::map<uint64_t, std::vector<SelectionIntervalRun>> intervals_by_log;
    std::map<uint64_t, SelectionActiveLeg> active_legs_by_log;
    bool common_polar_enabled = false;
    friend bool operator==(const SelectionState&, const SelectionState&) = default;
};

// Empties the session's selection state as a new session has it (the revisions at the last
// evaluation stay; they mean nothing while nothing is evaluated).
void clear_selection_state(CoreSession& session);

}  // namespace tillerwise::core::model
