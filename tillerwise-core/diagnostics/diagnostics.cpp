/*
 * Builds the finding records and checks the name and version of a batch request. The four public
 * factories differ in level and in how they receive their text, and they all end in `make`, which
 * fills the record. The resulting record owns its strings, so it may outlive the views passed in.
 * The contract check reports through the same factories and appends to the caller's list.
 */
#include "diagnostics/diagnostics.hpp"

namespace tillerwise::core::diagnostics {
namespace {

// Takes over the message and the query id by move, but copies the code, which arrives as a view in
// every factory.
SessionDiagnostic make(DiagnosticLevel level, std::string_view code, std::string&& message,
                       std::optional<std::string>&& query_id) {
    SessionDiagnostic d;
    d.level = level;
    d.code = std::string(code);
    d.message = std::move(message);
    d.query_id = std::move(query_id);
    return d;
}

// Keeps a missing id apart from an empty one: no view gives nullopt, while an empty view gives an
// empty string.
std::optional<std::string> owned(std::optional<std::string_view> id) {
    if (!id) return std::nullopt;
    return std::string(*id);
}

}  // namespace

SessionDiagnostic SessionDiagnostic::error(std::string_view code, std::string_view message,
                                           std::optional<std::string_view> query_id) {
    return make(DiagnosticLevel::error, code, std::string(message), owned(query_id));
}

// For messages assembled at run time: the string is moved into the record, where `error` would
// copy it.
SessionDiagnostic SessionDiagnostic::error_owned(std::string_view code, std::string&& message,
                                                 std::optional<std::string> query_id) {
    return make(DiagnosticLevel::error, code, std::move(message), std::move(query_id));
}

SessionDiagnostic SessionDiagnostic::warning(std::string_view code, std::string_view message,
                                             std::optional<std::string_view> query_id) {
    return make(DiagnosticLevel::warning, code, std::string(message), owned(query_id));
}

SessionDiagnostic SessionDiagnostic::warning_owned(std::string_view code, std::string&& message,
                                                   std::optional<std::string> query_id) {
    return make(DiagnosticLevel::warning, code, std::move(message), std::move(query_id));
}

// The two checks are independent, so a request wrong in both respects adds two findings, the name
// first. Nothing is cleared from `out`, and a request that matches adds nothing.
void check_request_contract(SessionDiagnostics& out, std::string_view name_code, std::string_view version_code,
                            std::string_view expected_name, std::string_view subject, std::string_view name,
                            uint32_t version, uint32_t expected_version) {
    if (name != expected_name) {
        out.push_back(SessionDiagnostic::error_owned(
            name_code, "Expected " + std::string(expected_name) + ", got " + std::string(name)));
    }
    if (version != expected_version) {
        // With subject "batch", expected version 1 and version 2 the message is "Expected batch
        // version 1, got 2".
        out.push_back(SessionDiagnostic::error_owned(version_code, "Expected " + std::string(subject) + " version " +
                                                                       std::to_string(expected_version) + ", got " +
                                                                       std::to_string(version)));
    }
}

}  // namespace tillerwise::core::diagnostics

// The compiled codecs of the records of diagnostics.hpp.
namespace tillerwise::core::json {
// Findings are only written, never read back, through these codecs; the list matches the one in
// diagnostics.hpp.
TW_JSON_CODECS(diagnostics::SessionDiagnostic, write_text, to_value);
}  // namespace tillerwise::core::json
