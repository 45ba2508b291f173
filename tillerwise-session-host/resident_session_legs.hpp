#pragma once
// The leg calculation of the resident session ("calculateLegs"): the request text decoded
// ("invalid_json"), the core's refusal ("core_rejected"), the result as JSON text.

#include "host_base/session_operation.hpp"
#include "model/core_session.hpp"

#include <string>
#include <string_view>

namespace tillerwise::host {

HostResult<std::string> calculate_legs_host_json(core::model::CoreSession& core, std::string_view request_json);

}  // namespace tillerwise::host
