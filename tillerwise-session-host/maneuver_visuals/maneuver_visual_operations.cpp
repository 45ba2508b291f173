// The maneuver visual window operations of the resident session: "prepareManeuverGraphWindowPayload"
// and "prepareManeuverTrackWindowPayload" (metadata JSON and packed points for the "TWMGW001"
// and "TWMTW001" envelopes).

#include "resident_session.hpp"

#include "windows/maneuver_visuals/graph_window.hpp"
#include "windows/maneuver_visuals/track_window.hpp"

#include <utility>

namespace tillerwise::host {
namespace {

// These names go into the errors of both the decoding and the preparation.
constexpr std::string_view kPrepareManeuverGraphWindowPayload = "prepareManeuverGraphWindowPayload";
constexpr std::string_view kPrepareManeuverTrackWindowPayload = "prepareManeuverTrackWindowPayload";

// Decode, prepare, then the payload as metadata and packed points.
template <typename Request, typename Prepare>
HostResult<PreparedWindowPayload> prepare_maneuver_visual(std::string_view operation, std::string_view request_json,
                                                          Prepare&& prepare) {
    // A request that does not decode returns its own error, and `prepare` does not run.
    auto request = decode_json_request<Request>(operation, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = prepare(*request);
    // Only failures of the preparation itself are reported as a core rejection, under the
    // operation's name.
    if (!result) return core::Err<HostSessionError>{HostSessionError::core_rejected(operation, std::move(result).error())};
    PreparedWindowPayload prepared;
    prepared.metadata_json = write_json_result(result->payload);
    // Moved rather than copied, as the points can be many; the metadata has been written from the
    // other member by then.
    prepared.packed_bytes = std::move(result->packed);
    return prepared;
}

}  // namespace

HostResult<PreparedWindowPayload> ResidentSession::prepare_maneuver_graph_window_payload(std::string_view request_json) {
    // The request type is named because nothing in the arguments would let it be deduced from the
    // JSON text. The lambda reaches `core_` through the captured `this`; it runs before this call
    // returns, so capturing by reference leaves nothing dangling.
    return prepare_maneuver_visual<core::windows::ManeuverGraphWindowRequest>(
        kPrepareManeuverGraphWindowPayload, request_json, [&](const core::windows::ManeuverGraphWindowRequest& r) {
            return core::windows::prepare_maneuver_graph_window_payload(core_, r);
        });
}

HostResult<PreparedWindowPayload> ResidentSession::prepare_maneuver_track_window_payload(std::string_view request_json) {
    // Differs from the graph operation only in request type, name and core call; decoding and
    // error handling stay shared.
    return prepare_maneuver_visual<core::windows::ManeuverTrackWindowRequest>(
        kPrepareManeuverTrackWindowPayload, request_json, [&](const core::windows::ManeuverTrackWindowRequest& r) {
            return core::windows::prepare_maneuver_track_window_payload(core_, r);
        });
}

}  // namespace tillerwise::host
