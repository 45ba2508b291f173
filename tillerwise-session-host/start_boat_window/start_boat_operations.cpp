// The start and boat window operations of the resident session: "prepareStartWindowPayload"
// (metadata JSON and packed points for the "TWSTA001" envelope) and "buildBoatWindowPayload".

#include "resident_session.hpp"

#include "windows/boat_window/boat_window.hpp"
#include "windows/start_window/start_window.hpp"

#include <utility>

namespace tillerwise::host {
namespace {
constexpr std::string_view kPrepareStartWindowPayload = "prepareStartWindowPayload";
constexpr std::string_view kBuildBoatWindowPayload = "buildBoatWindowPayload";
}  // namespace

// The answer has two parts, a JSON text and a block of packed bytes, and this method does not join
// them: framing is left to the caller. A failed decode or a core rejection returns before either
// part is built.
HostResult<PreparedWindowPayload> ResidentSession::prepare_start_window_payload(std::string_view request_json) {
    auto request = decode_json_request<core::windows::StartWindowRequest>(kPrepareStartWindowPayload, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::windows::prepare_start_window_payload(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kPrepareStartWindowPayload, std::move(result).error())};
    }
    PreparedWindowPayload prepared;
    prepared.metadata_json = write_json_result(result->payload);
    // Moved rather than copied, so the point data is not duplicated; result->packed must not be
    // read after this line. The metadata above comes from the separate `payload` member.
    prepared.packed_bytes = std::move(result->packed);
    return prepared;
}

// Unlike the start window, the boat window has no packed part: the whole result becomes one JSON
// text.
HostResult<std::string> ResidentSession::build_boat_window_payload_json(std::string_view request_json) {
    auto request = decode_json_request<core::windows::BoatWindowRequest>(kBuildBoatWindowPayload, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::windows::prepare_boat_window_payload(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kBuildBoatWindowPayload, std::move(result).error())};
    }
    return write_json_result(*result);
}

}  // namespace tillerwise::host
