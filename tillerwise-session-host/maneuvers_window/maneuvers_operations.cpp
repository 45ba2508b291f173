// The maneuvers list operations of the resident session: "buildManeuversWindowPayload",
// "reduceManeuverSelection" (state text, then action text) and the packed detail read
// "readManeuverDetailV1Packed".

#include "resident_session.hpp"

#include "windows/maneuvers_window/detail_read.hpp"
#include "windows/maneuvers_window/maneuvers_window.hpp"
#include "windows/maneuvers_window/selection_reducer.hpp"

#include <utility>

namespace tillerwise::host {
namespace {
constexpr std::string_view kBuildManeuversWindowPayload = "buildManeuversWindowPayload";
// One operation has two names here, so that a decoding error tells whether the state text or the
// action text was bad.
constexpr std::string_view kReduceManeuverSelectionState = "reduceManeuverSelection.state";
constexpr std::string_view kReduceManeuverSelectionAction = "reduceManeuverSelection.action";
// The packed name goes with decoding and encoding, the plain one below with a rejection by the
// core read.
constexpr std::string_view kReadManeuverDetailPacked = "readManeuverDetailV1Packed";
constexpr std::string_view kReadManeuverDetail = "readManeuverDetailV1";
}  // namespace

HostResult<std::string> ResidentSession::build_maneuvers_window_payload_json(std::string_view request_json) {
    auto request =
        decode_json_request<core::windows::ManeuversWindowRequest>(kBuildManeuversWindowPayload, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    // Reads the session through `core_`; a rejection is returned under the operation's name, and
    // JSON is written only for a finished payload.
    auto payload = core::windows::prepare_maneuvers_window_payload(core_, *request);
    if (!payload) {
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kBuildManeuversWindowPayload, std::move(payload).error())};
    }
    return write_json_result(*payload);
}

HostResult<std::string> ResidentSession::reduce_maneuver_selection_json(std::string_view state_json,
                                                                        std::string_view action_json) {
    // The state is decoded first, so when both texts are bad the caller sees the state's error.
    auto state = decode_json_request<core::windows::ManeuverSelectionState>(kReduceManeuverSelectionState, state_json);
    if (!state) return core::Err<HostSessionError>{std::move(state).error()};
    auto action =
        decode_json_request<core::windows::ManeuverSelectionAction>(kReduceManeuverSelectionAction, action_json);
    if (!action) return core::Err<HostSessionError>{std::move(action).error()};
    // The reducer is given the decoded state and action and not `core_`, and its result is written
    // without a rejection path. The selection thus has to come in with each call.
    return write_json_result(core::windows::reduce_maneuver_selection(*state, *action));
}

HostResult<PackedBytes> ResidentSession::read_maneuver_detail_v1_packed(std::span<const uint8_t> request_bytes) {
    auto request = decode_packed_request<core::windows::ManeuverDetailReadRequest>(kReadManeuverDetailPacked,
                                                                                    request_bytes);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::windows::read_maneuver_detail_v1(core_, *request);
    if (!result) {
        // This read's error is wrapped in SessionDiagnostics before it is passed on, whereas the
        // window payload above hands its error over as it is.
        return core::Err<HostSessionError>{HostSessionError::core_rejected(
            kReadManeuverDetail, core::diagnostics::SessionDiagnostics{std::move(result).error()})};
    }
    // Encoding reports under the packed name again, and its result, good or bad, is returned
    // directly.
    return encode_packed_result(kReadManeuverDetailPacked, *result);
}

}  // namespace tillerwise::host
