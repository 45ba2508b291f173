// The polar window operations of the resident session: "preparePolarWindowPayload" (metadata
// JSON and packed points or grids for the "TWPOL001" envelope) and "reducePolarFilterState"
// (state and action texts, JSON result).

#include "resident_session.hpp"

#include "windows/polar_filter_state.hpp"
#include "windows/polar_window/polar_payload.hpp"

#include <utility>

namespace tillerwise::host {
namespace {
// Passed both to the decoder and to the core rejection, so either failure carries the same
// operation name.
constexpr std::string_view kPreparePolarWindowPayload = "preparePolarWindowPayload";
// The suffix tells a bad state text from a bad action text, since both are decoded in one call.
constexpr std::string_view kReducePolarFilterStateOfState = "reducePolarFilterState.state";
constexpr std::string_view kReducePolarFilterStateOfAction = "reducePolarFilterState.action";
}  // namespace

HostResult<PreparedWindowPayload> ResidentSession::prepare_polar_window_payload(std::string_view request_json) {
    auto request = decode_json_request<core::windows::PolarWindowRequest>(kPreparePolarWindowPayload, request_json);
    // A request that does not decode returns here, before the core is called.
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::windows::prepare_polar_window_payload(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kPreparePolarWindowPayload, std::move(result).error())};
    }
    // Both halves come from one result, so the metadata and the packed data belong to the same
    // request. The packed part is moved because the local result is not read again.
    PreparedWindowPayload prepared;
    prepared.metadata_json = write_json_result(result->payload);
    prepared.packed_bytes = std::move(result->packed);
    return prepared;
}

// Works from its two texts alone and does not touch core_. The new state exists only in the
// returned text, so a caller has to keep it for the next action.
HostResult<std::string> ResidentSession::reduce_polar_filter_state_json(std::string_view state_json,
                                                                         std::string_view action_json) {
    auto state = decode_json_request<core::windows::PolarFilterState>(kReducePolarFilterStateOfState, state_json);
    // The state is checked first: if both texts are bad, only the state error is reported.
    if (!state) return core::Err<HostSessionError>{std::move(state).error()};
    auto action = decode_json_request<core::windows::PolarFilterAction>(kReducePolarFilterStateOfAction, action_json);
    if (!action) return core::Err<HostSessionError>{std::move(action).error()};
    // The reducer's result has no refusal branch, so decoding is the only step here that reports
    // an error.
    return write_json_result(core::windows::reduce_polar_filter_state(*state, *action));
}

}  // namespace tillerwise::host
