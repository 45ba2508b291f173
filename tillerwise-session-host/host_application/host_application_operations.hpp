#pragma once
// The host application's four operations as the page calls them (desktop IPC commands and the
// WebAssembly module alike): JSON text answers, and one HostSessionError record per failure
// under the operation names "loadHostApplication", "dispatchHostApplication",
// "hostApplicationSnapshot" and "hostApplicationRuntimeState".

#include "host_application/host_application.hpp"
#include "host_base/host_session_error.hpp"
#include "host_base/session_operation.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tillerwise::host::host_application {

inline constexpr std::string_view kLoadHostApplicationOperation = "loadHostApplication";
inline constexpr std::string_view kDispatchHostApplicationOperation = "dispatchHostApplication";
inline constexpr std::string_view kHostApplicationSnapshotOperation = "hostApplicationSnapshot";
inline constexpr std::string_view kHostApplicationRuntimeStateOperation = "hostApplicationRuntimeState";
inline constexpr std::string_view kHostApplicationNotLoaded = "The host application is not loaded";

struct LoadedHostApplication {
    HostApplication application;
    std::string snapshot_json;  // the answer of the load
};

// Builds the application from the registry and the stored snapshot (absent or blank: the default).
HostResult<LoadedHostApplication> load_host_application(std::string_view registry_json,
                                                        std::optional<std::string_view> snapshot_json);

// The three operations on a loaded application; null answers "session_unavailable".
HostResult<std::string> dispatch_host_application(HostApplication* application, std::string_view command_json);
HostResult<std::string> host_application_snapshot(const HostApplication* application);
HostResult<std::string> host_application_runtime_state(const HostApplication* application);

}  // namespace tillerwise::host::host_application
