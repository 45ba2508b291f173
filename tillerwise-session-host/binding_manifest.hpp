#pragma once
// The host's functions that need no resident session: the binding manifest (the host's
// description of itself, with the identity and operations of the core operation registry) and
// the pass-through of the core's sailing-class registry and batch resolver.

#include "base/result.hpp"
#include "host_base/host_session_error.hpp"

#include <string>
#include <string_view>

namespace tillerwise::host {

inline constexpr std::string_view kBindingManifestOperation = "bindingManifest";
inline constexpr std::string_view kSailingClassRegistryOperation = "sailingClassRegistry";
inline constexpr std::string_view kResolveSailingClassesOperation = "resolveSailingClasses";

// Compact JSON text of "TillerwiseCoreHostSessionBinding" version 43; the registry is loaded
// and validated on every call. A registry that does not load is "session_unavailable".
core::Result<std::string, HostSessionError> host_session_binding_manifest_json();

// The core's sailing-class registry as JSON text; any failure is "session_unavailable".
core::Result<std::string, HostSessionError> host_sailing_class_registry_json();

// A sailing-class resolve batch request's JSON text resolved; any failure is "invalid_json".
core::Result<std::string, HostSessionError> host_resolve_sailing_classes_json(std::string_view request);

}  // namespace tillerwise::host
