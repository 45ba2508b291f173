#pragma once
// The video media registry "video-media-references-v1.json" in the application's data folder:
// media reference ids (`persistentId`) to the canonical paths of the files the user picked,
// written compact and atomically with permissions 0600. Around it: the walk of picked
// folders into media files, remember, reopen (granting access again), forget and range reads.

#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell::platform {
class App;
class PathScope;
}  // namespace tillerwise::shell::platform

namespace tillerwise::shell {
struct VideoMediaRegistryState;
}

namespace tillerwise::shell::video_media {

using core::Result;
using core::Status;

inline constexpr std::string_view kRegistryName = "video-media-references-v1.json";
inline constexpr std::size_t kMaxEntries = 10000;
inline constexpr uint64_t kMaxRegistryBytes = 4194304;
inline constexpr std::size_t kMaxListedFiles = 10000;
inline constexpr uint64_t kMaxMediaRange = 67108864;

struct VideoMediaRegistry {
    uint32_t contract_version = 1;
    std::map<std::string, std::string> entries;
};

struct VideoMediaFile {
    std::string persistent_id;
    std::string path;
    std::string name;
    uint64_t size = 0;
    uint64_t last_modified_ms = 0;
};

// The trimmed id: 1 to 192 bytes of ASCII letters, digits, "-", ".", "_", ":".
Result<std::string> check_persistent_id(std::string_view id);

// The registry file's path in `data_folder` (created with its parents).
Result<std::string> registry_path_in(const std::string& data_folder);
Result<std::string> registry_path(const platform::App& app);
Result<VideoMediaRegistry> read_registry(const std::string& path);
Status<std::string> write_registry(const std::string& path, const VideoMediaRegistry& registry);

bool has_media_extension(std::string_view file_name);
// The canonical path of an existing regular media file.
Result<std::string> validate_media_path(const std::string& path);
Result<VideoMediaFile> media_entry(const std::string& persistent_id, const std::string& canonical_path);

// The media files under the given paths (folders walked in path order, links skipped), each
// path admitted by `allowed`; at most 10,000.
Result<std::vector<std::string>> list_video_media_files(const std::vector<std::string>& paths,
                                                        const std::function<bool(const std::string&)>& allowed);

// `allowed`: the path was picked or dropped by the user in this process.
Result<VideoMediaFile> remember_video_media_file(const std::string& registry_file, VideoMediaRegistryState& state,
                                                 std::string_view persistent_id, const std::string& path,
                                                 const std::function<bool(const std::string&)>& allowed);
// `grant`: admits the canonical path for playback and reads; false when it could not.
Result<VideoMediaFile> reopen_video_media_file(const std::string& registry_file, VideoMediaRegistryState& state,
                                               std::string_view persistent_id,
                                               const std::function<bool(const std::string&)>& grant);
Result<bool> forget_video_media_file(const std::string& registry_file, VideoMediaRegistryState& state,
                                     std::string_view persistent_id);

// The checked canonical path of a range read; the read is `read_media_range`.
Result<std::string> resolve_media_read(const std::string& registry_file, VideoMediaRegistryState& state,
                                       std::string_view persistent_id, uint64_t start, uint64_t end);
// The bytes of [start, end) clamped to the file.
Result<std::string> read_media_range(const std::string& path, uint64_t start, uint64_t end);

std::string video_media_file_json(const VideoMediaFile& file);
std::string path_list_json(const std::vector<std::string>& paths);

}  // namespace tillerwise::shell::video_media
