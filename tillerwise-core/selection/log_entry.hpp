#pragma once
// One log of a selection evaluation: the request's view of it, the resident log, the
// session's shared-day legs and the log handle.

#include "model/resident_log.hpp"
#include "model/selection_request.hpp"
#include "model/shared_day_legs.hpp"

#include <cstdint>
#include <vector>

namespace tillerwise::core::selection {

struct SelectionLogEntry {
    const model::SelectionRequestLog* request_log = nullptr;
    const model::ResidentLeanLog* log = nullptr;
    const model::SharedDayLegState* shared_day_legs = nullptr;
    uint64_t log_handle = 0;
};

using SelectionLogEntries = std::vector<SelectionLogEntry>;

}  // namespace tillerwise::core::selection
