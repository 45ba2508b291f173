#pragma once
// The finding record that every session operation returns.

#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::diagnostics {

// "debug" carries only operation timing profiles.
enum class DiagnosticLevel : uint8_t { error, warning, debug };

struct SessionDiagnostic {
    DiagnosticLevel level = DiagnosticLevel::error;
    std::string code;                     // snake_case, stable
    std::string message;                  // English, for people
    std::optional<std::string> query_id;  // the batch query concerned; none for the whole request

    static SessionDiagnostic error(std::string_view code, std::string_view message,
                                   std::optional<std::string_view> query_id = std::nullopt);
    static SessionDiagnostic error_owned(std::string_view code, std::string&& message,
                                         std::optional<std::string> query_id = std::nullopt);
    static SessionDiagnostic warning(std::string_view code, std::string_view message,
                                     std::optional<std::string_view> query_id = std::nullopt);
    static SessionDiagnostic warning_owned(std::string_view code, std::string&& message,
                                           std::optional<std::string> query_id = std::nullopt);

    friend bool operator==(const SessionDiagnostic&, const SessionDiagnostic&) = default;
};

using SessionDiagnostics = std::vector<SessionDiagnostic>;

// The contract check of a batch request, both findings without a query id: a name other than
// `expected_name` gives "Expected <expected_name>, got <name>" under `name_code`; a version
// other than `expected_version` gives "Expected <subject> version <expected_version>, got
// <version>" under `version_code`.
void check_request_contract(SessionDiagnostics& out, std::string_view name_code, std::string_view version_code,
                            std::string_view expected_name, std::string_view subject, std::string_view name,
                            uint32_t version, uint32_t expected_version = 1);

}  // namespace tillerwise::core::diagnostics

namespace tillerwise::core::json {

template <>
struct EnumContract<diagnostics::DiagnosticLevel> {
    static constexpr std::string_view name = "DiagnosticLevel";
    static constexpr std::string_view names[] = {"error", "warning", "debug"};
};

// Written with `queryId` null when absent.
template <>
struct RecordContract<diagnostics::SessionDiagnostic> {
    using T = diagnostics::SessionDiagnostic;
    static constexpr std::string_view name = "SessionDiagnostic";
    static constexpr auto fields = std::make_tuple(field("level", &T::level), field("code", &T::code),
                                                   field("message", &T::message), field("queryId", &T::query_id));
};
TW_JSON_CODECS_EXTERN(diagnostics::SessionDiagnostic, write_text, to_value);

}  // namespace tillerwise::core::json
