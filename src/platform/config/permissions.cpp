/*
 * Decides whether a command may be called from a window, using manifests and resolved grants
 * handed over at construction. allows() goes through any_matches to the grants stored under the
 * command, and grant_matches tests each one's context and its window patterns with glob_match.
 * knows() is separate: it searches the manifests and says nothing about permission.
 */
#include "platform/config/permissions.hpp"

namespace tillerwise::shell::platform {

PermissionAuthority::PermissionAuthority(std::vector<PermissionManifest> manifests, ResolvedPermissions resolved)
    : manifests_(std::move(manifests)), resolved_(std::move(resolved)) {}

bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            // Remembers where the run of the last "*" ends. On a later mismatch that run takes one
            // more byte and matching resumes after the star, so no recursion is needed.
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool PermissionAuthority::knows(std::string_view command) const {
    for (const PermissionManifest& m : manifests_) {
        for (const std::string& op : m.operations) {
            if (op == command) return true;
        }
    }
    return false;
}

namespace {

bool grant_matches(const PermissionGrant& grant, std::string_view window, bool local) {
    // A local grant serves local calls alone, and a remote grant serves the others.
    if ((grant.context == ExecutionContext::local) != local) return false;
    for (const std::string& pattern : grant.windows) {
        if (glob_match(pattern, window)) return true;
    }
    return false;
}

bool any_matches(const std::vector<std::pair<std::string, std::vector<PermissionGrant>>>& table,
                 std::string_view command, std::string_view window, bool local) {
    for (const auto& [name, grants] : table) {
        if (name != command) continue;
        for (const PermissionGrant& g : grants) {
            if (grant_matches(g, window, local)) return true;
        }
    }
    return false;
}

}  // namespace

bool PermissionAuthority::allows(std::string_view command, std::string_view window, bool local) const {
    // Denials are looked up first, so a matching one wins over any allowance.
    if (any_matches(resolved_.denied, command, window, local)) return false;
    return any_matches(resolved_.allowed, command, window, local);
}

}  // namespace tillerwise::shell::platform
