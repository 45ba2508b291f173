#pragma once
// The updater service: reads the signed release feed, offers a newer release, downloads its
// archive, checks the minisign signature before anything is written, and replaces the
// program beside itself (written, flushed, renamed over the old file). The feed endpoint and
// the public key come from the build; no other option exists.

#include "base/result.hpp"
#include "platform/config/config.hpp"
#include "platform/update/minisign.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::shell::platform {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    MinisignPublicKey key;
    SemanticVersion current;
    std::string current_text;
    std::string target;        // the feed's platform key, "linux-x86_64"
    std::string install_path;  // the program file that an update replaces
};

struct UpdateOffer {
    std::string current_version;
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    std::string url;
    std::string signature;
};

struct DownloadEvent {
    enum class Kind { started, progress, finished };
    Kind kind = Kind::started;
    std::optional<uint64_t> content_length;  // started
    uint64_t chunk_length = 0;               // progress
};

// "linux-x86_64", "linux-aarch64", ... for this build.
std::string updater_target();

// The offer of a feed document for these settings; nothing when it offers no newer version.
core::Result<std::optional<UpdateOffer>> read_update_feed(std::string_view body, const UpdaterSettings& settings);

// Extracts the regular file named `name` (at any depth, at most `max_bytes`) from the update
// archive at `archive_path` into the new file `out_path`, mode 0755, flushed to storage; nothing
// else of the archive is written. A failure may leave `out_path` written in part.
core::Status<std::string> extract_update_program(const std::string& archive_path, const std::string& name,
                                                 const std::string& out_path, uint64_t max_bytes);

class Updater {
public:
    explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

    // From the configuration's "updater" entry {"endpoints": [url], "pubkey": base64 key file}.
    static core::Result<std::unique_ptr<Updater>> from_settings(const ApplicationContext& context,
                                                                const std::string& install_path);

    const UpdaterSettings& settings() const { return settings_; }

    // Blocking. Nothing when the feed answers 204 or offers no newer version.
    core::Result<std::optional<UpdateOffer>> check(long timeout_ms) const;
    // Blocking. Events in order: started, progress per chunk, finished; then the signature is
    // checked and the program replaced.
    core::Status<std::string> download_and_install(const UpdateOffer& offer,
                                                   const std::function<void(const DownloadEvent&)>& on_event) const;

private:
    UpdaterSettings settings_;
};

}  // namespace tillerwise::shell::platform
