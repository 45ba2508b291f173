// The XY and distribution window operations of the resident session: "prepareXyWindowPayload"
// (metadata JSON and packed floats for the "TWXYW002" envelope) and
// "buildDistributionWindowPayload" (JSON).

#include "resident_session.hpp"

#include "windows/chart_window/distribution_window.hpp"
#include "windows/chart_window/xy_payload.hpp"

#include <utility>

namespace tillerwise::host {
namespace {
constexpr std::string_view kPrepareXyWindowPayload = "prepareXyWindowPayload";
constexpr std::string_view kBuildDistributionWindowPayload = "buildDistributionWindowPayload";
}  // namespace

// Fails in two distinct ways: a decoding error is passed on as it came, while a refusal by the
// core is wrapped as a core rejection under this operation's name.
HostResult<PreparedWindowPayload> ResidentSession::prepare_xy_window_payload(std::string_view request_json) {
    auto request = decode_json_request<core::windows::XyWindowRequest>(kPrepareXyWindowPayload, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::windows::prepare_xy_window_payload(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kPrepareXyWindowPayload, std::move(result).error())};
    }
    // Only the payload member becomes JSON; the packed data travels beside it and never passes
    // through the JSON writer.
    PreparedWindowPayload prepared;
    prepared.metadata_json = write_json_result(result->payload);
    prepared.packed_bytes = std::move(result->packed);
    return prepared;
}

// Unlike the XY operation there is no packed part, so the whole result becomes one JSON text and
// the caller has nothing else to combine with it.
HostResult<std::string> ResidentSession::build_distribution_window_payload_json(std::string_view request_json) {
    auto request = decode_json_request<core::windows::DistributionWindowRequest>(kBuildDistributionWindowPayload,
                                                                                request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    // The core is reached only with a decoded request, which makes the dereference valid.
    auto result = core::windows::prepare_distribution_window_payload(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kBuildDistributionWindowPayload, std::move(result).error())};
    }
    // Reached only after the refusal check above, as the result holds no payload to write when the
    // core has refused.
    return write_json_result(*result);
}

}  // namespace tillerwise::host
