#pragma once
// The one error record of the host session interface: every session operation, envelope
// writer and binding function answers its result or one HostSessionError.

#include "diagnostics/diagnostics.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tillerwise::host {

inline constexpr std::string_view kHostSessionErrorContract = "TillerwiseCoreSessionHostError";
inline constexpr uint32_t kHostSessionErrorContractVersion = 1;

// The seven codes of the record.
namespace error_code {
inline constexpr std::string_view invalid_json = "invalid_json";
inline constexpr std::string_view invalid_binary = "invalid_binary";
inline constexpr std::string_view serialization_failed = "serialization_failed";
inline constexpr std::string_view core_rejected = "core_rejected";
inline constexpr std::string_view session_not_loaded = "session_not_loaded";
inline constexpr std::string_view session_already_loaded = "session_already_loaded";
inline constexpr std::string_view session_unavailable = "session_unavailable";
}  // namespace error_code

inline constexpr std::string_view kSessionNotLoadedDetail = "Load a resident session before calling this operation";
inline constexpr std::string_view kSessionAlreadyLoadedDetail =
    "Release the active resident session before loading another snapshot";
inline constexpr std::string_view kCoreRejectedDefaultDetail = "Tillerwise Core rejected the operation";

struct HostSessionError {
    std::string contract_name{kHostSessionErrorContract};
    uint32_t contract_version = kHostSessionErrorContractVersion;
    std::string operation;  // camelCase operation name, ".state" / ".action" for a failed argument
    std::string code;       // one of error_code
    std::string detail;
    core::diagnostics::SessionDiagnostics diagnostics;  // the core's, only for "core_rejected"

    static HostSessionError new_error(std::string_view operation, std::string_view code, std::string_view detail,
                                      core::diagnostics::SessionDiagnostics diagnostics = {});
    // The detail is an already formatted message that the record takes over.
    static HostSessionError with_message(std::string_view operation, std::string_view code, std::string&& detail,
                                         core::diagnostics::SessionDiagnostics diagnostics = {});
    // Detail: the first diagnostic's message, or the fixed text for an empty list.
    static HostSessionError core_rejected(std::string_view operation, core::diagnostics::SessionDiagnostics diagnostics);

    // The slot's two fixed refusals.
    static HostSessionError session_not_loaded(std::string_view operation);
    static HostSessionError session_already_loaded(std::string_view operation);

    friend bool operator==(const HostSessionError&, const HostSessionError&) = default;
};

// A refusal that the host turns into "core_rejected" itself: one error diagnostic with the
// given code, the explanation as message and no query id.
HostSessionError host_made_rejection(std::string_view operation, std::string_view diagnostic_code,
                                     std::string&& explanation);

// The JSON form that leaves the native side: a value tree (keys sorted: "code" first,
// "operation" last; "queryId" null when a diagnostic has none) and its compact text.
core::json::Value host_session_error_value(const HostSessionError& error);
std::string host_session_error_json(const HostSessionError& error);

}  // namespace tillerwise::host

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::HostSessionError> {
    using T = tillerwise::host::HostSessionError;
    static constexpr std::string_view name = "HostSessionError";
    static constexpr auto fields =
        std::make_tuple(field("contractName", &T::contract_name), field("contractVersion", &T::contract_version),
                        field("operation", &T::operation), field("code", &T::code), field("detail", &T::detail),
                        field("diagnostics", &T::diagnostics));
};
TW_JSON_CODECS_EXTERN(tillerwise::host::HostSessionError, read_text);
