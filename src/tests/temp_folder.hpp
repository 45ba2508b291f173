#pragma once
// Temporary folders and HOME for tests.

#include <optional>
#include <string>

namespace tillerwise::shell::testing {

// A temporary folder that is removed with everything in it.
struct TempFolder {
    TempFolder();
    ~TempFolder();
    std::string path;
    std::string file(const std::string& name, const std::string& content = "") const;
};

// Sets HOME for the life of the object.
struct ScopedHome {
    explicit ScopedHome(const std::string& home);
    ~ScopedHome();
    std::optional<std::string> previous;
};

}  // namespace tillerwise::shell::testing
