// The wind recompute, the automatically derived values and the maneuver detection of the
// resident session.

#include "resident_session.hpp"

#include "analyses/auto_derived.hpp"
#include "analyses/maneuver_detection/detection.hpp"
#include "analyses/wind_recompute.hpp"

namespace tillerwise::host {

namespace {
// Each name is passed both to the decoder and to the rejection, so the two failure paths of one
// operation are given the same name.
constexpr std::string_view kRecomputeWind = "recomputeWind";
constexpr std::string_view kComputeAutoDerived = "computeAutoDerived";
constexpr std::string_view kRecomputeManeuversV1 = "recomputeManeuversV1";
}  // namespace

HostResult<std::string> ResidentSession::recompute_wind_json(std::string_view request_json) {
    auto request = decode_json_request<core::analyses::WindRecomputeRequest>(kRecomputeWind, request_json);
    // The decoder's result holds a request while this method returns text, so the error is taken
    // out and wrapped again. Returning here also means that a request that cannot be decoded never
    // reaches the core session.
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::analyses::recompute_wind(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(kRecomputeWind, std::move(result).error())};
    }
    return write_json_result(*result);
}

// Same sequence as the wind recompute, with its own request type: decode, run on core_, then
// serialize. Each step runs only if the one before it succeeded.
HostResult<std::string> ResidentSession::compute_auto_derived_json(std::string_view request_json) {
    auto request = decode_json_request<core::analyses::AutoDerivedRequest>(kComputeAutoDerived, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::analyses::compute_auto_derived(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kComputeAutoDerived, std::move(result).error())};
    }
    return write_json_result(*result);
}

HostResult<std::string> ResidentSession::recompute_maneuvers_v1_json(std::string_view request_json) {
    auto request = decode_json_request<core::analyses::ManeuverRecomputeRequest>(kRecomputeManeuversV1, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto receipt = core::analyses::recompute_maneuvers_v1(core_, *request);
    // The receipt may be dereferenced only after this check. On failure its error is moved into
    // the host error, so the receipt must not be read again.
    if (!receipt) {
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kRecomputeManeuversV1, std::move(receipt).error())};
    }
    return write_json_result(*receipt);
}

}  // namespace tillerwise::host
