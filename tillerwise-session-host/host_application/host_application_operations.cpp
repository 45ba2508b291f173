/*
 * Turns calls on a HostApplication into JSON text or a HostSessionError, so callers meet one error
 * type. load_host_application builds the application that the other three operations take as a
 * pointer, and those check it for null before using it. A failure carries the name of its own
 * operation, and the code tells the cause apart: session_unavailable for a missing application, a
 * failed build or a refused command, serialization_failed when state could not be written as JSON.
 */
#include "host_application/host_application_operations.hpp"

namespace tillerwise::host::host_application {
namespace {

// Shared by the three null checks, so a missing application gives the same code and text in each
// and differs only in the operation name.
HostSessionError host_application_not_loaded(std::string_view operation) {
    return HostSessionError::new_error(operation, error_code::session_unavailable, kHostApplicationNotLoaded);
}

}  // namespace

HostResult<LoadedHostApplication> load_host_application(std::string_view registry_json,
                                                        std::optional<std::string_view> snapshot_json) {
    auto built = HostApplication::from_json(registry_json, snapshot_json);
    if (!built) {
        return core::Err<HostSessionError>{HostSessionError::with_message(
            kLoadHostApplicationOperation, error_code::session_unavailable, std::move(built).error())};
    }
    // The snapshot is taken while built still owns the application. The return below moves the
    // application out, so reading it after that would use a moved-from object. A failure here also
    // drops the freshly built application.
    auto snapshot = built->snapshot_json();
    if (!snapshot) {
        return core::Err<HostSessionError>{HostSessionError::with_message(
            kLoadHostApplicationOperation, error_code::serialization_failed, std::move(snapshot).error())};
    }
    return LoadedHostApplication{std::move(*built), std::move(*snapshot)};
}

HostResult<std::string> dispatch_host_application(HostApplication* application, std::string_view command_json) {
    if (application == nullptr) {
        return core::Err<HostSessionError>{host_application_not_loaded(kDispatchHostApplicationOperation)};
    }
    auto transition = application->dispatch_json(command_json);
    if (!transition) {
        return core::Err<HostSessionError>{HostSessionError::with_message(
            kDispatchHostApplicationOperation, error_code::session_unavailable, std::move(transition).error())};
    }
    return std::move(*transition);
}

HostResult<std::string> host_application_snapshot(const HostApplication* application) {
    if (application == nullptr) {
        return core::Err<HostSessionError>{host_application_not_loaded(kHostApplicationSnapshotOperation)};
    }
    auto text = application->snapshot_json();
    if (!text) {
        return core::Err<HostSessionError>{HostSessionError::with_message(
            kHostApplicationSnapshotOperation, error_code::serialization_failed, std::move(text).error())};
    }
    return std::move(*text);
}

HostResult<std::string> host_application_runtime_state(const HostApplication* application) {
    if (application == nullptr) {
        return core::Err<HostSessionError>{host_application_not_loaded(kHostApplicationRuntimeStateOperation)};
    }
    auto text = application->runtime_state_json();
    if (!text) {
        return core::Err<HostSessionError>{HostSessionError::with_message(
            kHostApplicationRuntimeStateOperation, error_code::serialization_failed, std::move(text).error())};
    }
    return std::move(*text);
}

}  // namespace tillerwise::host::host_application
