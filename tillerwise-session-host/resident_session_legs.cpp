/*
 * Runs the leg calculation as a free function on a core session passed by reference, turning
 * request text into result text and stopping at the first failure.
 */
#include "resident_session_legs.hpp"

#include "analyses/leg_calculation/leg_calculation.hpp"

namespace tillerwise::host {

namespace {
constexpr std::string_view kCalculateLegs = "calculateLegs";
}  // namespace

HostResult<std::string> calculate_legs_host_json(core::model::CoreSession& core, std::string_view request_json) {
    auto request = decode_json_request<core::analyses::LegCalculationRequest>(kCalculateLegs, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    // Reached only with a decoded request; the core is passed as mutable.
    auto result = core::analyses::calculate_legs(core, *request);
    if (!result) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(kCalculateLegs, std::move(result).error())};
    }
    return write_json_result(*result);
}

}  // namespace tillerwise::host
