/*
 * Builds the two folder paths by plain string joining and tests a batch's marker, without creating
 * anything on disk.
 */
#include "share_inbox/share_inbox.hpp"

#include <sys/stat.h>

namespace tillerwise::share_inbox {

std::string share_data_root(const std::string& home, std::string_view identifier) {
    std::string base = home;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // A home of "/" becomes empty, so the result starts with "/.local" and not "//.local".
    if (base == "/") base.clear();
    return base + "/.local/share/" + std::string(identifier) + ".share";
}

std::string share_inbox_root(const std::string& home, std::string_view identifier) {
    return share_data_root(home, identifier) + "/" + std::string(kInboxFolderName);
}

bool batch_is_ready(const std::string& batch_folder) {
    struct stat st {};
    const std::string marker = batch_folder + "/" + std::string(kReadyMarkerName);
    // Any failed lstat, such as one on a missing batch folder, counts as not ready.
    return ::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tillerwise::share_inbox
