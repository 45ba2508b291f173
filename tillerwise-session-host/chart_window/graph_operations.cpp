// The graph window operations of the resident session: "prepareGraphWindowPayload" (metadata
// JSON and packed points for the "TWGRW001" envelope) and "inspectGraphTimes" (JSON).

#include "resident_session.hpp"

#include "windows/chart_window/graph_inspection.hpp"
#include "windows/chart_window/graph_payload.hpp"

#include <utility>

namespace tillerwise::host {
namespace {
constexpr std::string_view kPrepareGraphWindowPayload = "prepareGraphWindowPayload";
constexpr std::string_view kInspectGraphTimes = "inspectGraphTimes";
}  // namespace

// Metadata and points leave in separate fields, as the points are packed bytes and not JSON. A
// request that does not decode returns the decoder's error unchanged; a failure in the core is
// wrapped as core_rejected under this operation's name, so the two can be told apart.
HostResult<PreparedWindowPayload> ResidentSession::prepare_graph_window_payload(std::string_view request_json) {
    auto request = decode_json_request<core::windows::GraphWindowRequest>(kPrepareGraphWindowPayload, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::windows::prepare_graph_window_payload(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kPrepareGraphWindowPayload, std::move(result).error())};
    }
    PreparedWindowPayload prepared;
    prepared.metadata_json = write_json_result(result->payload);
    // Moved out last: the metadata has been written by now, and nothing may read result->packed
    // afterwards.
    prepared.packed_bytes = std::move(result->packed);
    return prepared;
}

// Decodes, then asks the core, with the same split of errors as the payload operation, but the
// whole result is JSON text.
HostResult<std::string> ResidentSession::inspect_graph_times_json(std::string_view request_json) {
    auto request = decode_json_request<core::windows::GraphInspectionRequest>(kInspectGraphTimes, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::windows::inspect_graph_times(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(kInspectGraphTimes, std::move(result).error())};
    }
    return write_json_result(*result);
}

}  // namespace tillerwise::host
