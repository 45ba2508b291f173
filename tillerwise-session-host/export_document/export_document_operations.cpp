// The export document operation of the resident session: "buildExportDocument", a JSON request
// and a JSON result.

#include "resident_session.hpp"

#include "windows/export_document/export_document.hpp"

#include <utility>

namespace tillerwise::host {
namespace {
constexpr std::string_view kBuildExportDocument = "buildExportDocument";
}  // namespace

HostResult<std::string> ResidentSession::build_export_document_json(std::string_view request_json) {
    auto request = decode_json_request<core::windows::ExportDocumentRequest>(kBuildExportDocument, request_json);
    if (!request) return core::Err<HostSessionError>{std::move(request).error()};
    auto result = core::windows::build_export_document(core_, *request);
    if (!result) {
        return core::Err<HostSessionError>{
            HostSessionError::core_rejected(kBuildExportDocument, std::move(result).error())};
    }
    return write_json_result(*result);
}

}  // namespace tillerwise::host
