// The video window operation of the resident session: "buildVideoWindowPayload".

#include "resident_session.hpp"

#include "windows/video/video_window.hpp"

#include <utility>

namespace tillerwise::host {
namespace {
// Names the operation in decoding and in core rejections alike, so both report under the same
// name.
constexpr std::string_view kBuildVideoWindowPayload = "buildVideoWindowPayload";
}  // namespace

// Decodes the request, builds the payload from the session's core and writes it as JSON. A
// decoding error is already a HostSessionError and passes through.
HostResult<std::string> ResidentSession::build_video_window_payload_json(std::string_view request_json) {
    auto request = decode_json_request<core::windows::VideoWindowRequest>(kBuildVideoWindowPayload, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::windows::build_video_window_payload(core_, *request);
    if (!result) {
        // The core's own error type is wrapped here.
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kBuildVideoWindowPayload, std::move(result).error())};
    }
    return write_json_result(*result);
}

}  // namespace tillerwise::host
