// The race window operation of the resident session: "buildRaceWindowPayload", a JSON request
// and a JSON result.

#include "resident_session.hpp"

#include "windows/race_window/race_payload.hpp"

#include <utility>

namespace tillerwise::host {
namespace {
constexpr std::string_view kBuildRaceWindowPayload = "buildRaceWindowPayload";
}  // namespace

HostResult<std::string> ResidentSession::build_race_window_payload_json(std::string_view request_json) {
    auto request = decode_json_request<core::windows::RaceWindowRequest>(kBuildRaceWindowPayload, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::windows::prepare_race_window_payload(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kBuildRaceWindowPayload, std::move(result).error())};
    }
    return write_json_result(*result);
}

}  // namespace tillerwise::host
