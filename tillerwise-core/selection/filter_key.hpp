#pragma once
// The selection filter key: every request member and filter-state value that can change the
// filter or selection stage, written into one text in a fixed order.

#include "model/selection_request.hpp"
#include "selection/filter_state.hpp"

#include <string>

namespace tillerwise::core::selection {

std::string selection_filter_key(const model::SelectionRequest& request, const SelectionFilterState& state,
                                 bool include_common_polar);

}  // namespace tillerwise::core::selection
