/*
 * Builds HostSessionError records and turns them into JSON. The factories all end in with_message,
 * the one place that fills the members, and contract name and version keep their defaults.
 * host_made_rejection wraps the host's own refusal in one diagnostic and goes through
 * core_rejected, so it has the same shape as a refusal by the core. The text form is written from
 * the value form, which keeps the two alike.
 */
#include "host_base/host_session_error.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

#include <utility>

namespace tillerwise::host {

// Copies detail; a caller that already owns a finished string can hand it to with_message instead.
HostSessionError HostSessionError::new_error(std::string_view operation, std::string_view code,
                                             std::string_view detail, core::diagnostics::SessionDiagnostics diagnostics) {
    return with_message(operation, code, std::string(detail), std::move(diagnostics));
}

HostSessionError HostSessionError::with_message(std::string_view operation, std::string_view code,
                                                std::string&& detail, core::diagnostics::SessionDiagnostics diagnostics) {
    HostSessionError out;
    out.operation = std::string(operation);
    out.code = std::string(code);
    out.detail = std::move(detail);
    out.diagnostics = std::move(diagnostics);
    return out;
}

HostSessionError HostSessionError::core_rejected(std::string_view operation,
                                                 core::diagnostics::SessionDiagnostics diagnostics) {
    // The message is copied out before diagnostics is moved in the next line; the other order
    // would read a moved-from list.
    std::string detail = diagnostics.empty() ? std::string(kCoreRejectedDefaultDetail) : diagnostics.front().message;
    return with_message(operation, error_code::core_rejected, std::move(detail), std::move(diagnostics));
}

HostSessionError HostSessionError::session_not_loaded(std::string_view operation) {
    return new_error(operation, error_code::session_not_loaded, kSessionNotLoadedDetail);
}

HostSessionError HostSessionError::session_already_loaded(std::string_view operation) {
    return new_error(operation, error_code::session_already_loaded, kSessionAlreadyLoadedDetail);
}

// The explanation ends up twice in the record: as the diagnostic's message and, copied by
// core_rejected, as detail.
HostSessionError host_made_rejection(std::string_view operation, std::string_view diagnostic_code,
                                     std::string&& explanation) {
    core::diagnostics::SessionDiagnostics diagnostics;
    diagnostics.push_back(core::diagnostics::SessionDiagnostic::error_owned(diagnostic_code, std::move(explanation)));
    return HostSessionError::core_rejected(operation, std::move(diagnostics));
}

core::json::Value host_session_error_value(const HostSessionError& error) {
    return core::json::encode_value(error);
}

std::string host_session_error_json(const HostSessionError& error) {
    return core::json::to_text(host_session_error_value(error));
}

}  // namespace tillerwise::host

// The compiled codecs of the records of host_session_error.hpp.
TW_JSON_CODECS(tillerwise::host::HostSessionError, read_text);
