/*
 * Keeps a JSON registry file that maps persistent ids to media file paths, and lists media files
 * and reads byte ranges from them. The calls that take an id check it first, then hold the state's
 * lock while they read the registry from disk, so the file itself is the store and no copy is kept
 * between calls. A stored path is checked again at each use, because the file behind it can move
 * or change after it was remembered. Whether a path may be used is decided by callbacks that the
 * caller passes in. A range read takes two calls: resolve_media_read turns the id into a path
 * under the lock, and read_media_range then reads without it.
 */
#include "video_media/video_media.hpp"

#include "json/record.hpp"
#include "platform/app/app.hpp"
#include "platform/files/files.hpp"
#include "text/utf8.hpp"
#include "video_media/video_media_registry_state.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

// The strings are the keys in the saved registry file, which write_registry encodes and
// read_registry decodes through this list.
template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::video_media::VideoMediaRegistry> {
    using T = tillerwise::shell::video_media::VideoMediaRegistry;
    static constexpr std::string_view name = "VideoMediaRegistry";
    static constexpr auto fields =
        std::make_tuple(field("contractVersion", &T::contract_version), field("entries", &T::entries));
};

// The form in which a file's details leave through video_media_file_json; the registry file itself
// holds only ids and paths.
template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::video_media::VideoMediaFile> {
    using T = tillerwise::shell::video_media::VideoMediaFile;
    static constexpr std::string_view name = "VideoMediaFile";
    static constexpr auto fields =
        std::make_tuple(field("persistentId", &T::persistent_id), field("path", &T::path), field("name", &T::name),
                        field("size", &T::size), field("lastModifiedMs", &T::last_modified_ms));
};

namespace tillerwise::shell::video_media {

using core::err;
using core::unit;

namespace {

// The result is a view into the caller's bytes, so it is valid only as long as they are.
std::string_view trim_ascii_and_unicode_space(std::string_view t) {
    // Gives the byte length of the space character at the front, or 0 when there is none. It reads
    // s[0], so s must not be empty.
    const auto space_at_front = [](std::string_view s) -> std::size_t {
        const auto c = static_cast<unsigned char>(s[0]);
        if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
        // U+0085, U+00A0; U+1680; U+2000-200A, 2028, 2029, 202F, 205F; U+3000
        if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) return 2;
        if (s.size() >= 3) {
            const auto b1 = static_cast<unsigned char>(s[1]);
            const auto b2 = static_cast<unsigned char>(s[2]);
            if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;
            if (c == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
            if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;
            if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;
        }
        return 0;
    };
    while (!t.empty()) {
        const std::size_t n = space_at_front(t);
        if (n == 0) break;
        t.remove_prefix(n);
    }
    while (!t.empty()) {
        std::size_t n = 0;
        // UTF-8 is awkward to read backwards, so suffixes of 1 to 3 bytes are tried until one
        // space character fills the suffix exactly. For "a" followed by E2 80 89, the suffixes 89
        // and 80 89 give 0 and the third gives 3, so three bytes go.
        for (std::size_t k = 1; k <= 3 && k <= t.size() && n == 0; ++k) {
            if (space_at_front(t.substr(t.size() - k)) == k) n = k;
        }
        if (n == 0) break;
        t.remove_suffix(n);
    }
    return t;
}

// Whole milliseconds since 1970: 12 s and 345678901 ns give 12345. Times before 1970 become 0,
// since the result is unsigned.
uint64_t mtime_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    const uint64_t s = static_cast<uint64_t>(st.st_mtim.tv_sec);
    const uint64_t sub = static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Tested by division before multiplying, so that s * 1000 + sub cannot wrap; a time too large
    // is held at the maximum.
    if (s > (max - sub) / 1000u) return max;
    return s * 1000u + sub;
}

// Replaces what follows the last dot, or appends when the file name has no dot: "/d/x.json" with
// "json.tmp" gives "/d/x.json.tmp". A dot before the last slash belongs to a folder, so "/a.b/x"
// becomes "/a.b/x.json.tmp".
std::string with_extension(const std::string& path, std::string_view extension) {
    const std::size_t dot = path.find_last_of('.');
    const std::size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + "." + std::string(extension);
    return path.substr(0, dot + 1) + std::string(extension);
}

// The caller keeps the result until it returns, so that reading, changing and writing the registry
// form one step. The mutex is not recursive: a function that holds it must not call another that
// takes it.
std::optional<std::unique_lock<std::mutex>> lock_state(VideoMediaRegistryState& state) {
    return std::unique_lock<std::mutex>(state.lock);
}

}  // namespace

// Callers must use the returned id as the key, not their argument: " clip:1 " and "clip:1" are the
// same entry. The limit of 192 counts bytes after trimming.
Result<std::string> check_persistent_id(std::string_view id) {
    const std::string_view t = trim_ascii_and_unicode_space(id);
    if (t.empty() || t.size() > 192) return err("invalid media reference");
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == ':';
        if (!ok) return err("invalid media reference");
    }
    return std::string(t);
}

// Makes the folder but not the registry file; read_registry accepts that the file is not there
// yet.
Result<std::string> registry_path_in(const std::string& data_folder) {
    if (!platform::create_folders(data_folder)) return err("video media registry is unavailable");
    // A temporary copy left by a save killed in an earlier run.
    platform::remove_abandoned_temp_files_once(
        kRegistryName, data_folder, [](std::string_view name) { return name == std::string(kRegistryName) + ".tmp"; });
    return data_folder + "/" + std::string(kRegistryName);
}

Result<std::string> registry_path(const platform::App& app) {
    auto paths = app.paths();
    if (!paths) return err("video media registry is unavailable");
    return registry_path_in(paths->data);
}

Result<VideoMediaRegistry> read_registry(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path fails the regular file test
    // below.
    if (::lstat(path.c_str(), &st) != 0) {
        // No file yet means an empty registry, not an error. The default contract_version has to
        // be 1, since this value may be saved and must then pass the version test on the next
        // read.
        if (errno == ENOENT) return VideoMediaRegistry{};
        return err("video media registry is unavailable");
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxRegistryBytes) {
        return err("video media registry is invalid");
    }
    auto text = platform::read_file(path, kMaxRegistryBytes);
    // The file can grow after lstat, so the size limit can still be hit here. The case is told
    // apart by the words "too large" in read_file's error and depends on that wording.
    if (!text) return err(text.error().find("too large") != std::string::npos ? "video media registry is invalid"
                                                                             : "video media registry is unavailable");
    auto registry = core::json::decode_bytes<VideoMediaRegistry>(*text);
    // The functions that save return on this error before they write, so a registry that cannot be
    // understood is not overwritten with an empty one.
    if (!registry || registry->contract_version != 1 || registry->entries.size() > kMaxEntries) {
        return err("video media registry is invalid");
    }
    return std::move(*registry);
}

// Call with the state's lock held: the temporary file has a fixed name, and two saves at once
// would share it.
Status<std::string> write_registry(const std::string& path, const VideoMediaRegistry& registry) {
    const std::string text = core::json::encode_text(registry);
    // Tested before anything on disk is touched, so a refused save leaves the old file as it was.
    // The limit is the one read_registry applies.
    if (text.size() > kMaxRegistryBytes) return err("video media registry is full");
    // For a registry name ending in ".json" this is the name plus ".tmp", which is what
    // registry_path_in looks for when it clears leftovers. Change both together.
    const std::string temp = with_extension(path, "json.tmp");
    const std::string backup = with_extension(path, "json.bak");
    ::unlink(temp.c_str());
    ::unlink(backup.c_str());
    // The new file replaces the old one by one rename: a crash leaves the one or the other.
    const platform::ReplaceOutcome outcome = platform::replace_file_through(
        temp, path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0600, true);
    if (outcome.error != 0 || !outcome.folder_synced) return err("video media registry could not be saved");
    return unit;
}

// Only the last dot counts and case does not matter: "a.b.MP4" passes as "mp4". A name whose only
// dot comes first, such as ".mp4", has no extension.
bool has_media_extension(std::string_view name) {
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext(name.substr(dot + 1));
    if (!core::text::is_valid_utf8(ext)) return false;
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    static constexpr std::string_view kExtensions[] = {"mov", "mp4", "m4v",  "webm", "jpg", "jpeg", "png",
                                                       "heic", "heif", "mp3", "m4a", "aac",  "wav", "ogg"};
    return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

// Links are resolved first, so the type and extension tests apply to the real file: a link "a.mp4"
// that leads to "notes.txt" is refused.
Result<std::string> validate_media_path(const std::string& path) {
    char* resolved = path.empty() ? nullptr : ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        struct stat st {};
        // "Missing" is reported only when the containing folder can still be reached; if that is
        // gone too, as with an unmounted drive, the file is "unavailable". errno is tested first
        // because the stat call may change it.
        const bool missing = errno == ENOENT && ::stat(platform::parent_folder(path).c_str(), &st) == 0;
        return err(missing ? "media file is missing" : "media file is unavailable");
    }
    std::string canonical(resolved);
    // realpath allocates the buffer when given a null one, so it is freed here, after the copy.
    std::free(resolved);
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0) return err("media file is unavailable");
    if (!S_ISREG(st.st_mode)) return err("media reference is not a regular file");
    // realpath gives an absolute path, so a slash is always found.
    const std::size_t slash = canonical.find_last_of('/');
    if (!has_media_extension(std::string_view(canonical).substr(slash + 1))) return err("unsupported media file type");
    return canonical;
}

Result<VideoMediaFile> media_entry(const std::string& persistent_id, const std::string& canonical_path) {
    struct stat st {};
    if (::stat(canonical_path.c_str(), &st) != 0) return err("media file is unavailable");
    VideoMediaFile file;
    file.persistent_id = persistent_id;
    file.path = core::text::to_utf8_lossy(canonical_path);
    const std::size_t slash = canonical_path.find_last_of('/');
    const std::string name = slash == std::string::npos ? canonical_path : canonical_path.substr(slash + 1);
    // A name that is not valid UTF-8 is replaced as a whole by "Media", while the path above is
    // converted.
    file.name = name.empty() || !core::text::is_valid_utf8(name) ? "Media" : name;
    file.size = static_cast<uint64_t>(st.st_size);
    file.last_modified_ms = mtime_ms(st);
    return file;
}

namespace {

// Walks depth first and appends to out. The callback is asked about each path, nested ones
// included, before the disk is touched for it, and the first error ends the whole walk.
Status<std::string> collect_media_files(const std::string& path, std::vector<std::string>& out,
                                        const std::function<bool(const std::string&)>& allowed) {
    if (!allowed(path)) return err("Folder was not selected by the user");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return err("Folder is unavailable");
    // Links are passed over without an error, so the walk cannot loop through a link back to a
    // parent folder.
    if (S_ISLNK(st.st_mode)) return unit;
    // Tested before the kind of entry is looked at: once the list is full, the next entry that is
    // not a link ends the walk, even a folder or a file of another type.
    if (out.size() >= kMaxListedFiles) return err("Select at most 10,000 media files");
    if (S_ISDIR(st.st_mode)) {
        DIR* d = ::opendir(path.c_str());
        if (d == nullptr) return err("Folder cannot be read");
        // The names are collected and the folder closed before going deeper, so nested folders do
        // not each hold a descriptor open.
        std::vector<std::filesystem::path> items;
        while (const dirent* item = ::readdir(d)) {
            const std::string name = item->d_name;
            if (name != "." && name != "..") items.emplace_back(path + (path.back() == '/' ? "" : "/") + name);
        }
        ::closedir(d);
        // readdir promises no order; sorting makes the list the same from run to run.
        std::sort(items.begin(), items.end());
        for (const auto& item : items) {
            auto walked = collect_media_files(item.string(), out, allowed);
            if (!walked) return walked;
        }
        return unit;
    }
    // Files that fail the check are left out silently. The path is listed as it was walked, not in
    // its resolved form.
    if (validate_media_path(path)) out.push_back(core::text::to_utf8_lossy(path));
    return unit;
}

}  // namespace

// Paths that overlap are not merged: a file given twice, or given along with its folder, is listed
// twice. On an error the files found so far are dropped.
Result<std::vector<std::string>> list_video_media_files(const std::vector<std::string>& paths,
                                                        const std::function<bool(const std::string&)>& allowed) {
    std::vector<std::string> out;
    for (const std::string& p : paths) {
        auto walked = collect_media_files(p, out, allowed);
        if (!walked) return err(walked.error());
    }
    return out;
}

Result<VideoMediaFile> remember_video_media_file(const std::string& registry_file, VideoMediaRegistryState& state,
                                                 std::string_view persistent_id, const std::string& path,
                                                 const std::function<bool(const std::string&)>& allowed) {
    auto id = check_persistent_id(persistent_id);
    if (!id) return err(id.error());
    auto canonical = validate_media_path(path);
    if (!canonical) return err(canonical.error());
    // The callback sees the resolved path, so for a link it is the target that must be allowed.
    if (!allowed(*canonical)) return err("media file was not selected by the user");
    auto lock = lock_state(state);
    auto registry = read_registry(registry_file);
    if (!registry) return err(registry.error());
    // A full registry refuses only new ids; an id already present can still be given another path.
    if (registry->entries.count(*id) == 0 && registry->entries.size() >= kMaxEntries) {
        return err("video media registry is full");
    }
    registry->entries[*id] = core::text::to_utf8_lossy(*canonical);
    auto saved = write_registry(registry_file, *registry);
    if (!saved) return err(saved.error());
    return media_entry(*id, *canonical);
}

// Writes nothing: when the file is missing or the grant fails, the entry stays and a later call
// can succeed.
Result<VideoMediaFile> reopen_video_media_file(const std::string& registry_file, VideoMediaRegistryState& state,
                                               std::string_view persistent_id,
                                               const std::function<bool(const std::string&)>& grant) {
    auto id = check_persistent_id(persistent_id);
    if (!id) return err(id.error());
    auto lock = lock_state(state);
    auto registry = read_registry(registry_file);
    if (!registry) return err(registry.error());
    auto it = registry->entries.find(*id);
    if (it == registry->entries.end()) return err("media reference was not found");
    auto canonical = validate_media_path(it->second);
    if (!canonical) return err(canonical.error());
    // The lock is still held here, so the callback must not call back into a function that locks
    // the same state.
    if (!grant(*canonical)) return err("media file access could not be restored");
    return media_entry(*id, *canonical);
}

Result<bool> forget_video_media_file(const std::string& registry_file, VideoMediaRegistryState& state,
                                     std::string_view persistent_id) {
    auto id = check_persistent_id(persistent_id);
    if (!id) return err(id.error());
    auto lock = lock_state(state);
    auto registry = read_registry(registry_file);
    if (!registry) return err(registry.error());
    // An unknown id gives false without a write. Only the entry goes; the media file is not
    // touched.
    if (registry->entries.erase(*id) == 0) return false;
    auto saved = write_registry(registry_file, *registry);
    if (!saved) return err(saved.error());
    return true;
}

Result<std::string> resolve_media_read(const std::string& registry_file, VideoMediaRegistryState& state,
                                       std::string_view persistent_id, uint64_t start, uint64_t end) {
    auto id = check_persistent_id(persistent_id);
    if (!id) return err(id.error());
    // end is exclusive, and start equal to end is accepted as an empty range. With the order
    // tested first, the unsigned subtraction cannot wrap.
    if (end < start || end - start > kMaxMediaRange) return err("media range is invalid");
    auto lock = lock_state(state);
    auto registry = read_registry(registry_file);
    if (!registry) return err(registry.error());
    auto it = registry->entries.find(*id);
    if (it == registry->entries.end()) return err("media reference was not found");
    // Only the path is returned, so the caller must pass the same start and end on to
    // read_media_range, which does not apply kMaxMediaRange itself.
    return validate_media_path(it->second);
}

Result<std::string> read_media_range(const std::string& path, uint64_t start, uint64_t end) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err("media file is unavailable");
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return err("media file is unavailable");
    }
    // The range is cut to the file's size: with 1000 bytes, 900 to 1200 yields the last 100. A
    // start of 1500 makes first and last both 1000, which gives an empty result, not an error.
    const uint64_t last = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), end);
    const uint64_t first = std::min(last, start);
    std::string out(static_cast<std::size_t>(last - first), '\0');
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so it is repeated from where it stopped.
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(first + got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file became shorter after fstat; that is an error, so a successful result
        // has the full length worked out above.
        if (n <= 0) {
            ::close(fd);
            return err("media range could not be read");
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return out;
}

std::string video_media_file_json(const VideoMediaFile& file) { return core::json::encode_text(file); }

std::string path_list_json(const std::vector<std::string>& paths) { return core::json::encode_text(paths); }

}  // namespace tillerwise::shell::video_media
