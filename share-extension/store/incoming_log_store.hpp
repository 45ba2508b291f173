#pragma once
// IncomingLogStore: the stateless operations on the incoming inbox that the share program
// writes and the application reads (batch folders of per-file folders, ".ready" written last).

#include "store/share_error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::share {

// The application whose inbox the share program writes, and the program's own identifier.
inline constexpr std::string_view kApplicationIdentifier = "com.tillerwise.beta";
inline constexpr std::string_view kShareIdentifier = "com.tillerwise.beta.share";

struct IsolationIdentity {
    std::string app_group;
    bool operator==(const IsolationIdentity&) const = default;
};

// A fresh random UUID from the kernel's random source, upper-case 8-4-4-4-12.
std::string fresh_uuid_text();

class IncomingLogStore {
public:
    IncomingLogStore() = delete;

    static constexpr std::string_view kAppGroup = "group.com.tillerwise.mobile.logs";
    static constexpr std::string_view kBaseBundleId = "com.tillerwise.mobile";
    static constexpr std::string_view kExtensionEnding = ".share";

    // "$HOME/.local/share/com.tillerwise.beta.share/IncomingLogs"; the data folder above it is
    // created when missing, the inbox itself is not.
    static Result<std::string> local_root();
    // Linux has no application-group container: always code 4.
    static Result<std::string> shared_root();
    static IsolationIdentity identity();
    static Result<IsolationIdentity> resolve_identity(const std::optional<std::string>& bundle_id,
                                                      const std::optional<std::string>& group,
                                                      const std::optional<std::string>& suffix, bool allow_isolation);
    // A new, empty batch folder (the inbox root is created with the first one).
    static Result<std::string> begin(const std::string& inbox_root);
    // Copies one regular file (a symbolic link is followed) into a new per-file folder of the
    // batch, under `name`'s last component or the source's own; never over an existing file.
    static Status copy(const std::string& source, const std::string& batch_folder,
                       const std::optional<std::string>& name);
    static std::string representation_name(const std::string& representation,
                                            const std::optional<std::string>& suggested_name);
    // Syncs every received file and folder of the batch, then writes the empty ".ready" marker
    // atomically. A batch whose top level holds anything but folders fails.
    static Status finish(const std::string& batch_folder);
    // The received files, grouped by per-file folder in the order of the per-file folder names.
    static Result<std::vector<std::string>> files(const std::string& batch_folder);
    // The complete batch folders, oldest first (unknown creation time first), then by name.
    static Result<std::vector<std::string>> pending(const std::string& inbox_root);
    static Status remove(const std::string& location);
};

// The last path component by the platform's path rules: trailing slashes dropped ("/" stays).
std::string last_path_component(std::string_view path);

}  // namespace tillerwise::share
