/*
 * Derives the per-application folders from the home folder; app_paths supplies HOME from the
 * environment, and app_paths_from_home does the checking and joining.
 */
#include "platform/files/app_paths.hpp"

#include <cstdlib>

namespace tillerwise::shell::platform {

core::Result<AppPaths> app_paths_from_home(const char* home, std::string_view identifier) {
    if (home == nullptr || *home == '\0') return core::err("the home folder is unknown: HOME is not set");
    std::string base(home);
    if (base[0] != '/') return core::err("the home folder is unknown: HOME is not an absolute path");
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The root becomes an empty prefix so that joining gives "/.cache/" and not "//.cache/"; the
    // home field turns it back into "/".
    if (base == "/") base.clear();
    const std::string id(identifier);
    return AppPaths{base.empty() ? "/" : base, base + "/.local/share/" + id, base + "/.cache/" + id,
                    base + "/.config/" + id};
}

core::Result<AppPaths> app_paths(std::string_view identifier) {
    return app_paths_from_home(std::getenv("HOME"), identifier);
}

}  // namespace tillerwise::shell::platform
