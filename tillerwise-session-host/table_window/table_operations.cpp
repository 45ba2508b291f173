// The table window operations of the resident session: "aggregateMetrics",
// "buildTableWindowPayload" and "buildTableExportDocument", each a JSON request and a JSON
// result.

#include "resident_session.hpp"

#include "model/reads/metric_aggregate.hpp"
#include "windows/table_window/table_payload.hpp"

#include <utility>

namespace tillerwise::host {
namespace {
// These constants label both the decoding and the core's rejection of their operation; the methods
// below differ in request type and core function.
constexpr std::string_view kAggregateMetrics = "aggregateMetrics";
constexpr std::string_view kBuildTableWindowPayload = "buildTableWindowPayload";
constexpr std::string_view kBuildTableExportDocument = "buildTableExportDocument";
}  // namespace

// The batch goes to the core in a single call and has a single outcome. If the core rejects it,
// the caller gets the error instead of a result, never a partly filled answer.
HostResult<std::string> ResidentSession::aggregate_metrics_json(std::string_view request_json) {
    auto request = decode_json_request<core::model::MetricAggregateBatchRequest>(kAggregateMetrics, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::model::aggregate_metrics(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{HostSessionError::core_rejected(kAggregateMetrics, std::move(result).error())};
    }
    return write_json_result(*result);
}

// The table payload is returned entirely as JSON text, so this method yields a string and not the
// metadata and packed bytes pair that the start window produces.
HostResult<std::string> ResidentSession::build_table_window_payload_json(std::string_view request_json) {
    auto request = decode_json_request<core::windows::TableWindowRequest>(kBuildTableWindowPayload, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::windows::build_table_window_payload(core_, *request);
    if (!result) {
        // The core's error type is not the host's, so it is wrapped with the operation name before
        // it leaves. The error is moved out, and `result` is finished with afterwards.
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kBuildTableWindowPayload, std::move(result).error())};
    }
    return write_json_result(*result);
}

// The export has its own request type and calls the core directly. It does not go through
// build_table_window_payload_json, so a change made in that method does not carry over to the
// export.
HostResult<std::string> ResidentSession::build_table_export_document_json(std::string_view request_json) {
    auto request =
        decode_json_request<core::windows::TableExportDocumentRequest>(kBuildTableExportDocument, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::windows::build_table_export_document(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kBuildTableExportDocument, std::move(result).error())};
    }
    return write_json_result(*result);
}

}  // namespace tillerwise::host
