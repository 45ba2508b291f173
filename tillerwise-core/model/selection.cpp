/*
 * Empties in place, member by member, the SelectionState that selection_mut returns, so a field
 * added to that struct needs its own line here.
 */
#include "model/selection.hpp"

#include "model/core_session.hpp"

namespace tillerwise::core::model {

void clear_selection_state(CoreSession& session) {
    SelectionState& s = session.selection_mut();
    s.selection_key.clear();
    s.last_request.reset();
    s.evaluated = false;
    s.filter_key.clear();
    // The swap leaves the old nodes and their vectors in a temporary that dies with the statement.
    std::map<uint64_t, std::vector<SelectionRowInterval>>().swap(s.filter_intervals_by_log);
    std::map<uint64_t, std::vector<SelectionIntervalRun>>().swap(s.intervals_by_log);
    s.common_polar_enabled = false;
    s.active_legs_by_log.clear();
    s.rounding_cut_positions.clear();
    s.filter_logs_digest.clear();
    s.filter_leg_type_labels.clear();
}

}  // namespace tillerwise::core::model
