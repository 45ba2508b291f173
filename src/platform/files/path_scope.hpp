#pragma once
// Sets of file-system paths that the user handed to this process (picked in a dialog or
// dropped on a window), kept for the life of the process. Paths are compared in their
// canonical form, so a link or a "." segment cannot widen the set.

#include <mutex>
#include <string>
#include <vector>

namespace tillerwise::shell::platform {

class PathScope {
public:
    // Adds a path; `recursive` also admits everything below a folder.
    void allow(const std::string& path, bool recursive = false);
    // True when the canonical form of `path` is an admitted path or lies below an admitted
    // recursive folder. A path that does not exist yet is judged by its folder's canonical
    // form and its name.
    bool allows(const std::string& path) const;

private:
    struct Entry {
        std::string path;
        bool recursive;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The canonical absolute form of a path (links resolved); for a missing file, the canonical
// form of its folder joined with its name; nothing when neither exists or the path is
// relative.
std::string canonical_path(const std::string& path);

}  // namespace tillerwise::shell::platform
