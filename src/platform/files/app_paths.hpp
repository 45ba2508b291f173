#pragma once
// The application's folders, derived from $HOME alone (the only environment variable the
// program reads): data in ~/.local/share/<identifier>, caches in ~/.cache/<identifier>,
// configuration in ~/.config/<identifier>.

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace tillerwise::shell::platform {

struct AppPaths {
    std::string home;
    std::string data;    // the application's data folder
    std::string cache;   // the application's cache folder
    std::string config;  // the application's configuration folder
};

// Fails when HOME is missing, empty or not an absolute path.
core::Result<AppPaths> app_paths_from_home(const char* home, std::string_view identifier);
core::Result<AppPaths> app_paths(std::string_view identifier);

}  // namespace tillerwise::shell::platform
