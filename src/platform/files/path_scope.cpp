/*
 * Keeps the paths a user has admitted and answers whether another path falls under them. Both
 * allow and allows pass their argument through canonical_path before they compare, and a mutex
 * guards the list between threads.
 */
#include "platform/files/path_scope.hpp"

#include <climits>
#include <cstdlib>

namespace tillerwise::shell::platform {

std::string canonical_path(const std::string& path) {
    if (path.empty() || path[0] != '/') return {};
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        std::string out(resolved);
        std::free(resolved);
        return out;
    }
    const std::size_t slash = path.find_last_of('/');
    const std::string name = path.substr(slash + 1);
    // A last part that is empty, "." or ".." names no new file, so there is nothing to join to the
    // folder.
    if (name.empty() || name == "." || name == "..") return {};
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string out(resolved);
    std::free(resolved);
    return (out == "/" ? "" : out) + "/" + name;
}

void PathScope::allow(const std::string& path, bool recursive) {
    std::string canonical = canonical_path(path);
    if (canonical.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({std::move(canonical), recursive});
}

bool PathScope::allows(const std::string& path) const {
    const std::string canonical = canonical_path(path);
    // canonical_path runs before the lock is taken, so slow disk access does not hold up other
    // threads.
    if (canonical.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
        if (canonical == e.path) return true;
        // The byte after the prefix must be a slash: a recursive "/docs" admits "/docs/a" but not
        // "/docs2". The root already ends in one, so it is tested apart.
        if (e.recursive && canonical.size() > e.path.size() && canonical.compare(0, e.path.size(), e.path) == 0 &&
            (e.path == "/" || canonical[e.path.size()] == '/')) {
            return true;
        }
    }
    return false;
}

}  // namespace tillerwise::shell::platform
