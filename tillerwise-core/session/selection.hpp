#pragma once
// The selection the session keeps from its last evaluation.

#include <cstdint>
#include <map>
#include <vector>

namespace tillerwise::core::session {

// Rows [start_index, end_index_exclusive) whose samples follow one another.
struct SelectionIntervalRun {
    uint64_t start_index = 0;
    uint64_t end_index_exclusive = 0;
    uint64_t count = 0;
    friend bool operator==(const SelectionIntervalRun&, const SelectionIntervalRun&) = default;
};

struct SelectionState {
    bool evaluated = false;  // a selection is held (and active)
    std::map<uint64_t, std::vector<SelectionIntervalRun>> intervals_by_log;
};

}  // namespace tillerwise::core::session
