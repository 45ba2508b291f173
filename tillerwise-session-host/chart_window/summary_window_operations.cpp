// The values, boxplot, compass and segments window operations of the resident session, each a
// JSON request and a JSON payload. The compass refuses with one text, which becomes the one
// "compass_request_rejected" diagnostic of a "core_rejected" error.

#include "resident_session.hpp"

#include "windows/boxplot_window/boxplot_window.hpp"
#include "windows/compass_window/compass_window.hpp"
#include "windows/segments_window/segments_window.hpp"
#include "windows/values_window/values_window.hpp"

#include <utility>

namespace tillerwise::host {
namespace {

constexpr std::string_view kBuildValuesWindowPayload = "buildValuesWindowPayload";
constexpr std::string_view kBuildBoxplotWindowPayload = "buildBoxplotWindowPayload";
constexpr std::string_view kPrepareCompassWindow = "prepareCompassWindow";
constexpr std::string_view kBuildSegmentsWindowPayload = "buildSegmentsWindowPayload";

// Decodes the request, makes the core call and writes its payload; a refusal (a list of
// diagnostics) becomes "core_rejected".
template <typename Request, typename Call>
HostResult<std::string> summary_window_json(std::string_view operation, std::string_view request_json, Call&& call) {
    auto request = decode_json_request<Request>(operation, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = call(*request);
    if (!result) return core::Err<HostSessionError>{HostSessionError::core_rejected(operation, std::move(result).error())};
    return write_json_result(*result);
}

}  // namespace

HostResult<std::string> ResidentSession::build_values_window_payload_json(std::string_view request_json) {
    return summary_window_json<core::windows::ValuesWindowRequest>(
        kBuildValuesWindowPayload, request_json,
        [&](const auto& request) { return core::windows::prepare_values_window_payload(core_, request); });
}

HostResult<std::string> ResidentSession::build_boxplot_window_payload_json(std::string_view request_json) {
    return summary_window_json<core::windows::BoxplotWindowRequest>(
        kBuildBoxplotWindowPayload, request_json,
        [&](const auto& request) { return core::windows::prepare_boxplot_window_payload(core_, request); });
}

HostResult<std::string> ResidentSession::build_segments_window_payload_json(std::string_view request_json) {
    return summary_window_json<core::windows::SegmentsWindowRequest>(
        kBuildSegmentsWindowPayload, request_json,
        [&](const auto& request) { return core::windows::prepare_segments_window_payload(core_, request); });
}

HostResult<std::string> ResidentSession::prepare_compass_window_json(std::string_view request_json) {
    auto request = decode_json_request<core::windows::CompassWindowRequest>(kPrepareCompassWindow, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::windows::prepare_compass_window(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{
            host_made_rejection(kPrepareCompassWindow, "compass_request_rejected", std::move(result).error())};
    }
    return write_json_result(*result);
}

}  // namespace tillerwise::host
