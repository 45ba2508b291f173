#pragma once
// The permission table of the shell's own services: the shell's vocabulary (one manifest per
// service, with an allow and a deny permission per operation and a default set) and the
// grants of the application. A page's call of a service operation runs only when a grant
// allows it for the calling window and the page's origin; nothing is allowed by default.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell::platform {

struct PermissionManifest {
    std::string service;                  // "dialog"
    std::vector<std::string> operations;  // command names, "shell:dialog.open"
    std::vector<std::string> permissions;  // "dialog:allow-open", "dialog:deny-open", ...
    std::vector<std::string> default_set;  // the permissions of "<service>:default"
};

enum class ExecutionContext { local, remote };

struct PermissionGrant {
    ExecutionContext context = ExecutionContext::local;
    std::string remote_pattern;  // for remote grants: a URL pattern
    std::vector<std::string> windows;   // glob patterns of window labels
    std::vector<std::string> webviews;  // glob patterns of web-view labels
    std::optional<std::string> scope;
};

struct PermissionScopes {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct ResolvedPermissions {
    std::vector<std::pair<std::string, std::vector<PermissionGrant>>> allowed;
    std::vector<std::pair<std::string, std::vector<PermissionGrant>>> denied;
    std::vector<std::pair<std::string, PermissionScopes>> command_scopes;
    std::vector<std::pair<std::string, PermissionScopes>> global_scopes;
};

class PermissionAuthority {
public:
    PermissionAuthority() = default;
    PermissionAuthority(std::vector<PermissionManifest> manifests, ResolvedPermissions resolved);

    const std::vector<PermissionManifest>& manifests() const { return manifests_; }
    const ResolvedPermissions& resolved() const { return resolved_; }

    // True when `command` names an operation of one of the manifests.
    bool knows(std::string_view command) const;
    // A call of `command` from the window `window`, made by a page of the application's own
    // packaged content (`local`) or of another origin.
    bool allows(std::string_view command, std::string_view window, bool local) const;

private:
    std::vector<PermissionManifest> manifests_;
    ResolvedPermissions resolved_;
};

// Glob match with "*" (any run) and "?" (one byte).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tillerwise::shell::platform
