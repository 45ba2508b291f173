#include "sw2/cache/cache_store.hpp"

#include "codec/inflate.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/app.hpp"
#include "platform/files.hpp"
#include "platform/guarded.hpp"
#include "session/log_metadata.hpp"
#include "sw2/file_version.hpp"
#include "sw2/legacy_rewrite.hpp"
#include "sw2/reader.hpp"
#include "sw2_v4/analyses.hpp"
#include "sw2_v4/columnar.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/metadata_rewrite.hpp"
#include "sw2_v4/policy.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

extern char** environ;

namespace cache = tillerwise::shell::sw2::cache;

template <>
struct tillerwise::core::json::RecordContract<cache::Sw2CacheManifestEntry> {
    using T = cache::Sw2CacheManifestEntry;
    static constexpr std::string_view name = "Sw2CacheManifestEntry";
    static constexpr auto fields =
        std::make_tuple(field("entryName", &T::entry_name), field("size", &T::size),
                        field("lastModified", &T::last_modified), field("indexedAt", &T::indexed_at),
                        field("nativeDecodeReady", &T::native_decode_ready), field("meta", &T::meta));
};

template <>
struct tillerwise::core::json::RecordContract<cache::Sw2CacheManifest> {
    using T = cache::Sw2CacheManifest;
    static constexpr std::string_view name = "Sw2CacheManifest";
    static constexpr auto fields = std::make_tuple(field("version", &T::version), field("updatedAt", &T::updated_at),
                                                   field("entries", &T::entries));
};

template <>
struct tillerwise::core::json::RecordContract<cache::Sw2CacheEntryStat> {
    using T = cache::Sw2CacheEntryStat;
    static constexpr std::string_view name = "Sw2CacheEntryStat";
    static constexpr auto fields =
        std::make_tuple(field("name", &T::name), field("size", &T::size), field("last_modified", &T::last_modified));
};

template <>
struct tillerwise::core::json::RecordContract<cache::Sw2CacheManifestStats> {
    using T = cache::Sw2CacheManifestStats;
    static constexpr std::string_view name = "Sw2CacheManifestStats";
    static constexpr auto fields = std::make_tuple(
        field("native", &T::native), field("version", &T::version), field("updatedAt", &T::updated_at),
        field("sw2EntryCount", &T::sw2_entry_count), field("manifestEntryCount", &T::manifest_entry_count),
        field("validEntryCount", &T::valid_entry_count), field("staleEntryCount", &T::stale_entry_count),
        field("missingEntryCount", &T::missing_entry_count), field("needsRepair", &T::needs_repair));
};

template <>
struct tillerwise::core::json::RecordContract<cache::Sw2CacheListingFileMeta> {
    using T = cache::Sw2CacheListingFileMeta;
    static constexpr std::string_view name = "Sw2CacheListingFileMeta";
    static constexpr auto fields =
        std::make_tuple(field("name", &T::name), field("file_name", &T::file_name),
                        field("cache_entry_name", &T::cache_entry_name), field("size", &T::size),
                        field("last_modified", &T::last_modified));
};

template <>
struct tillerwise::core::json::RecordContract<cache::Sw2CacheListingEntry> {
    using T = cache::Sw2CacheListingEntry;
    static constexpr std::string_view name = "Sw2CacheListingEntry";
    static constexpr auto fields = std::make_tuple(field("entry_name", &T::entry_name),
                                                   field("handle_name", &T::handle_name),
                                                   field("file_meta", &T::file_meta), field("meta", &T::meta));
};

template <>
struct tillerwise::core::json::RecordContract<cache::Sw2CacheListing> {
    using T = cache::Sw2CacheListing;
    static constexpr std::string_view name = "Sw2CacheListing";
    static constexpr auto fields =
        std::make_tuple(field("entries", &T::entries), field("scanned", &T::scanned), field("parsed", &T::parsed),
                        field("skipped", &T::skipped), field("truncated", &T::truncated), field("native", &T::native));
};

template <>
struct tillerwise::core::json::RecordContract<cache::Sw2CacheDirState> {
    using T = cache::Sw2CacheDirState;
    static constexpr std::string_view name = "Sw2CacheDirState";
    static constexpr auto fields =
        std::make_tuple(field("name", &T::name), field("boatNumberRepairError", &T::boat_number_repair_error));
};

namespace tillerwise::shell::sw2::cache {

namespace json = core::json;
using core::err;
using core::unit;
using core::sw2::Sw2MetaOnly;

std::string join_path(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

namespace {

std::string errno_text(int e) { return std::strerror(e); }

std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t mtime_ms(const struct stat& st) { return unix_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

Result<Bytes> read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return err(errno_text(errno));
    Bytes out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return err(errno_text(e));
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
}

// One code point at the front / back of valid UTF-8 text: its value and byte length.
std::pair<char32_t, std::size_t> first_code_point(std::string_view t) {
    const auto b = static_cast<unsigned char>(t[0]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (n > t.size()) return {0xFFFD, 1};
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(t[i]) & 0x3F);
    return {cp, n};
}

std::pair<char32_t, std::size_t> last_code_point(std::string_view t) {
    std::size_t start = t.size() - 1;
    while (start > 0 && t.size() - start < 4 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    auto [cp, n] = first_code_point(t.substr(start));
    if (start + n != t.size()) return {0xFFFD, 1};
    return {cp, n};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void pretty(const json::Value& v, int depth, std::string& out) {
    const auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
    if (v.is_object()) {
        if (v.members().empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (const auto& [key, value] : v.members()) {
            if (!first) out += ",\n";
            first = false;
            indent(depth + 1);
            out += json::to_text(json::Value::string(key));
            out += ": ";
            pretty(value, depth + 1, out);
        }
        out += '\n';
        indent(depth);
        out += '}';
    } else if (v.is_array()) {
        if (v.as_array().empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool first = true;
        for (const json::Value& item : v.as_array()) {
            if (!first) out += ",\n";
            first = false;
            indent(depth + 1);
            pretty(item, depth + 1, out);
        }
        out += '\n';
        indent(depth);
        out += ']';
    } else {
        out += json::to_text(v);
    }
}

// Writes `content` to the new file `temp` (a left-over one is removed first), syncs it,
// renames it over `target` and syncs the folder. The target is never written in place.
Status<std::string> replace_through(const std::string& dir, const std::string& temp, const std::string& target,
                                    std::span<const uint8_t> content, unsigned mode) {
    ::unlink(temp.c_str());
    const platform::ReplaceOutcome outcome = platform::replace_file_through(temp, target, content, mode);
    if (outcome.error != 0) return err(errno_text(outcome.error));
    return outcome.folder_synced ? Status<std::string>(unit) : sync_cache_dir(dir);
}

core::sw2_v4::Sw2V4WritePolicy speed_first() {
    return core::sw2_v4::Sw2V4WritePolicy::speed_first(core::sw2_v4::Sw2V4Codec::lz4);
}

// Serialises a metadata rewrite with the repair of the same entries.
std::mutex& entry_rewrite_lock() {
    static std::mutex lock;
    return lock;
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    if (b < a) return 0.0;
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

uint64_t unix_ms(int64_t seconds, int64_t nanoseconds) {
    if (seconds < 0) return 0;
    const uint64_t s = static_cast<uint64_t>(seconds);
    const uint64_t sub = static_cast<uint64_t>(nanoseconds < 0 ? 0 : nanoseconds) / 1000000u;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    if (s > (max - sub) / 1000u) return max;
    return s * 1000u + sub;
}

uint64_t unix_time_ms() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return unix_ms(t.tv_sec, t.tv_nsec);
}

Result<std::string> sw2_cache_dir_in(const std::string& data_folder) {
    const std::string dir = join_path(data_folder, kCacheFolderName);
    auto made = platform::create_folders(dir);
    if (!made) return err("Failed to create SW2 cache directory: " + made.error());
    // Temporary files of writes killed in an earlier run (staged imports have their own sweep).
    platform::remove_abandoned_temp_files_once(kCacheFolderName, dir, [](std::string_view name) {
        return name == kManifestTempName ||
               (name.starts_with("twwrite-") && name.ends_with(".tmp") && !name.ends_with("-import.tmp"));
    });
    return dir;
}

Result<std::string> sw2_cache_dir(const platform::App& app) {
    auto paths = app.paths();
    if (!paths) return err("Failed to resolve app data directory: " + paths.error());
    return sw2_cache_dir_in(paths->data);
}

// ---- names --------------------------------------------------------------------------

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto [cp, n] = first_code_point(text);
        if (!is_white_space(cp)) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        auto [cp, n] = last_code_point(text);
        if (!is_white_space(cp)) break;
        text.remove_suffix(n);
    }
    return text;
}

Result<std::string> check_entry_name_chars(std::string_view name) {
    const std::string_view t = trim_white_space(name);
    if (t == "." || t == "..") return err("Cache entry name is invalid.");
    if (t.empty()) return err("Cache entry name is empty.");
    if (t.size() > 255) return err("Cache entry name is too long.");
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        const bool control = c < 0x20 || c == 0x7F ||
                             (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
                              static_cast<unsigned char>(t[i + 1]) <= 0x9F);
        if (c == '/' || c == '\\' || control) {
            return err("Cache entry name must not contain path separators or control characters.");
        }
    }
    return std::string(t);
}

bool is_sw2_entry_name(std::string_view name) {
    const std::string_view t = trim_white_space(name);
    if (t.size() <= 3) return false;
    std::string tail(t.substr(t.size() - 4));
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return tail == ".sw2";
}

bool is_internal_cache_file(std::string_view name) {
    const std::string_view t = trim_white_space(name);
    if (t == kManifestName || t == kRepairMarkerName) return true;
    if (t.size() >= 8 && starts_with(t, "twwrite-") && ends_with(t, ".tmp")) return true;
    if (t.size() >= 21 && ends_with(t, ".sw2v4-migration.json")) return true;
    if (t.find(".sw2v4-candidate-") != std::string_view::npos) return true;
    if (t.find(".sw2v4-restore-") != std::string_view::npos) return true;
    if (t.size() >= 7 && t.find(".v3-") != std::string_view::npos && ends_with(t, ".backup")) return true;
    return false;
}

Result<std::string> validate_cache_entry_name(std::string_view name) {
    auto checked = check_entry_name_chars(name);
    if (!checked) return checked;
    if (!is_sw2_entry_name(*checked) || is_internal_cache_file(*checked)) {
        return err("Cache entry name must identify an .sw2 file.");
    }
    return checked;
}

Result<std::string> validate_write_id(std::string_view id) {
    auto checked = check_entry_name_chars(id);
    if (!checked) return checked;
    if (checked->size() < 8 || !starts_with(*checked, "twwrite-") || !ends_with(*checked, ".tmp")) {
        return err("Cache write id is invalid.");
    }
    return checked;
}

Result<std::string> cache_entry_path(const std::string& dir, std::string_view name) {
    auto checked = validate_cache_entry_name(name);
    if (!checked) return checked;
    return join_path(dir, *checked);
}

Result<std::string> stage_file_path(const std::string& dir, std::string_view write_id) {
    auto checked = validate_write_id(write_id);
    if (!checked) return checked;
    return join_path(dir, *checked);
}

std::string make_write_id(std::string_view suffix) {
    static std::atomic<uint64_t> bump{0};
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    // Two ids of one nanosecond would clash at their exclusive create; a process-wide bump
    // keeps ids of this process apart.
    const uint64_t extra = bump.fetch_add(1) % 1000u;
    uint64_t nanos = static_cast<uint64_t>(t.tv_nsec);
    if (nanos + extra < 1000000000u) nanos += extra;
    return "twwrite-" + std::to_string(t.tv_sec) + "-" + std::to_string(nanos) + std::string(suffix);
}

// ---- entries ------------------------------------------------------------------------

Result<Sw2CacheEntryStat> open_cache_entry_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return err("SW2 cache entry is unavailable.");
    if (!S_ISREG(st.st_mode)) return err("SW2 cache entry is not a regular file.");
    const std::string name = file_name_of(path);
    return Sw2CacheEntryStat{core::text::is_valid_utf8(name) ? name : std::string(), static_cast<uint64_t>(st.st_size),
                             mtime_ms(st)};
}

Result<Sw2CacheEntryStat> stat_cache_file(const std::string& path) { return open_cache_entry_file(path); }

Result<Bytes> gunzip_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() > 5 && bytes.size() >= kPayloadMagic.size() &&
        std::memcmp(bytes.data(), kPayloadMagic.data(), kPayloadMagic.size()) == 0) {
        auto out = core::codec::inflate_gzip(bytes.data() + kPayloadMagic.size(), bytes.size() - kPayloadMagic.size(),
                                             std::numeric_limits<std::size_t>::max());
        if (!out) return err("Failed to gunzip cached SW2 metadata: " + out.error());
        return std::move(*out);
    }
    return Bytes(bytes.begin(), bytes.end());
}

Result<Bytes> unwrap_disk_cache_payload_owned(Bytes bytes) {
    if (bytes.size() > 5 && std::memcmp(bytes.data(), kPayloadMagic.data(), kPayloadMagic.size()) == 0) {
        return gunzip_bytes(bytes);
    }
    return bytes;
}

Result<Sw2MetaOnly> read_sw2_entry_meta(const std::string& path) {
    auto checked = open_cache_entry_file(path);
    if (!checked) return err(checked.error());
    auto raw = read_whole(path);
    if (!raw) return err("Failed to read SW2 metadata.");
    auto bytes = unwrap_disk_cache_payload_owned(std::move(*raw));
    if (!bytes) return err(bytes.error());
    auto version = core::sw2::sw2_file_version(*bytes);
    if (!version) return err(version.error());
    if (*version == 4) {
        auto file = core::sw2_v4::Sw2V4File::open_owned(std::move(*bytes), 0);
        if (!file) return err(file.error());
        auto meta = core::sw2_v4::meta_only(**file);
        if (!meta) return err(meta.error());
        return std::move(*meta);
    }
    auto meta = core::sw2::parse_sw2_meta_bytes(*bytes);
    if (!meta) return err(meta.error());
    return std::move(*meta);
}

Result<Bytes> read_sw2_cache_entry_bytes(const std::string& dir, std::string_view name) {
    auto path = cache_entry_path(dir, name);
    if (!path) return err(path.error());
    auto checked = open_cache_entry_file(*path);
    if (!checked) return err(checked.error());
    auto bytes = read_whole(*path);
    if (!bytes) return err("Failed to read SW2 cache entry bytes.");
    return std::move(*bytes);
}

Status<std::string> write_staged_sw2_file(const std::string& path, std::span<const uint8_t> bytes) {
    const int fd = platform::create_owned_temp_file(path, 0666);
    if (fd < 0) return err("Failed to create staged SW2 file: " + errno_text(errno));
    std::string failure;
    if (!platform::write_all(fd, bytes)) {
        failure = "Failed to write staged SW2 file: " + errno_text(errno);
    } else if (::fsync(fd) != 0) {
        failure = "Failed to sync staged SW2 file: " + errno_text(errno);
    }
    if (::close(fd) != 0 && failure.empty()) failure = "Failed to write staged SW2 file: " + errno_text(errno);
    if (!failure.empty()) {
        ::unlink(path.c_str());
        return err(failure);
    }
    return unit;
}

Status<std::string> sync_cache_dir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err("Failed to open SW2 cache directory for sync: " + errno_text(errno));
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        return err("Failed to sync SW2 cache directory: " + errno_text(e));
    }
    ::close(fd);
    return unit;
}

void refresh_manifest_entry(const std::string& dir, const Sw2CacheEntryStat& stat, const std::string& path) {
    if (!is_sw2_entry_name(stat.name)) return;
    auto meta = read_sw2_entry_meta(path);
    if (!meta) return;
    std::lock_guard<std::mutex> lock(manifest_lock());
    Sw2CacheManifest manifest = read_cache_manifest(dir);
    upsert_manifest_entry(manifest, stat.name, stat.size, stat.last_modified, *meta);
    (void)write_cache_manifest(dir, manifest);
}

Result<Sw2CacheEntryStat> write_cache_entry_bytes(const std::string& dir, std::string_view name,
                                                  std::span<const uint8_t> bytes) {
    if (bytes.empty()) return err("SW2 cache write bytes are empty.");
    auto staged = stage_file_path(dir, make_write_id("-direct.tmp"));
    if (!staged) return err(staged.error());
    auto destination = cache_entry_path(dir, name);
    if (!destination) return err(destination.error());
    struct stat st {};
    if (::lstat(destination->c_str(), &st) != 0) {
        if (errno != ENOENT) return err("SW2 cache destination is unavailable.");
    } else if (!S_ISREG(st.st_mode)) {
        return err("SW2 cache destination is not a regular file.");
    }
    auto written = write_staged_sw2_file(*staged, bytes);
    if (!written) return err(written.error());
    if (::rename(staged->c_str(), destination->c_str()) != 0) {
        const int e = errno;
        ::unlink(staged->c_str());
        return err("Failed to finish SW2 cache byte write: " + errno_text(e));
    }
    auto synced = sync_cache_dir(dir);
    if (!synced) return err(synced.error());
    auto stat = stat_cache_file(*destination);
    if (!stat) return err(stat.error());
    refresh_manifest_entry(dir, *stat, *destination);
    return stat;
}

Status<std::string> remove_sw2_cache_entry(const std::string& dir, std::string_view name) {
    auto path = cache_entry_path(dir, name);
    if (!path) return err(path.error());
    const std::string checked = file_name_of(*path);
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
        if (errno != ENOENT) return err("SW2 cache entry is unavailable.");
    } else {
        if (!S_ISREG(st.st_mode)) return err("SW2 cache entry is not a regular file.");
        if (::unlink(path->c_str()) != 0) return err("Failed to remove SW2 cache entry.");
    }
    std::lock_guard<std::mutex> lock(manifest_lock());
    Sw2CacheManifest manifest = read_cache_manifest(dir);
    const std::size_t before = manifest.entries.size();
    std::erase_if(manifest.entries, [&](const Sw2CacheManifestEntry& e) { return e.entry_name == checked; });
    if (manifest.entries.size() != before) (void)write_cache_manifest(dir, manifest);
    return unit;
}

// ---- manifest -----------------------------------------------------------------------

std::mutex& manifest_lock() {
    static std::mutex lock;
    return lock;
}

Sw2CacheManifest read_cache_manifest(const std::string& dir) {
    Sw2CacheManifest empty;
    auto raw = read_whole(join_path(dir, kManifestName));
    if (!raw) return empty;
    const std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
    if (!core::text::is_valid_utf8(text)) return empty;
    empty.version = 2;
    auto parsed = json::decode_text<Sw2CacheManifest>(text);
    if (!parsed || parsed->version != 2) return empty;
    return std::move(*parsed);
}

std::string manifest_text(const Sw2CacheManifest& manifest) {
    auto tree = json::parse_ordered(json::encode_text(manifest));
    std::string out;
    if (tree) pretty(*tree, 0, out);
    return out;
}

Status<std::string> write_cache_manifest(const std::string& dir, Sw2CacheManifest& manifest) {
    manifest.version = 2;
    manifest.updated_at = unix_time_ms();
    const std::string text = manifest_text(manifest);
    if (text.empty()) return err("Failed to serialize SW2 cache manifest: the manifest has no JSON form");
    auto replaced = replace_through(dir, join_path(dir, kManifestTempName), join_path(dir, kManifestName), as_bytes(text), 0666);
    if (!replaced) return err("Failed to write SW2 cache manifest: " + replaced.error());
    return unit;
}

void upsert_manifest_entry(Sw2CacheManifest& manifest, std::string_view name, uint64_t size, uint64_t last_modified,
                           const Sw2MetaOnly& meta) {
    Sw2CacheManifestEntry entry{std::string(name), size, last_modified, unix_time_ms(), true, meta};
    for (Sw2CacheManifestEntry& e : manifest.entries) {
        if (e.entry_name == name) {
            e = std::move(entry);
            return;
        }
    }
    manifest.entries.push_back(std::move(entry));
}

Result<std::vector<Sw2CacheFileInfo>> scan_cache_entries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return err("Failed to list SW2 cache directory: " + errno_text(errno));
    std::vector<Sw2CacheFileInfo> out;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(d);
        if (item == nullptr) {
            const int e = errno;
            ::closedir(d);
            if (e != 0) return err("Failed to read SW2 cache entry: " + errno_text(e));
            break;
        }
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // removed while the folder was listed
            ::closedir(d);
            return err("Failed to read SW2 cache entry metadata.");
        }
        if (!S_ISREG(st.st_mode)) continue;
        const std::string text = core::text::is_valid_utf8(name) ? name : std::string();
        if (is_internal_cache_file(text)) continue;
        out.push_back({text, static_cast<uint64_t>(st.st_size), mtime_ms(st)});
    }
    std::sort(out.begin(), out.end(), [](const Sw2CacheFileInfo& a, const Sw2CacheFileInfo& b) {
        if (a.last_modified != b.last_modified) return a.last_modified > b.last_modified;
        return a.name > b.name;
    });
    return out;
}

Result<Sw2CacheManifestStats> get_sw2_cache_manifest_stats(const std::string& dir) {
    auto scanned = scan_cache_entries(dir);
    if (!scanned) return err(scanned.error());
    std::unordered_map<std::string, const Sw2CacheFileInfo*> files;
    Sw2CacheManifestStats stats;
    for (const Sw2CacheFileInfo& f : *scanned) {
        if (!is_sw2_entry_name(f.name)) continue;
        ++stats.sw2_entry_count;
        files[f.name] = &f;
    }
    const Sw2CacheManifest manifest = read_cache_manifest(dir);
    stats.manifest_entry_count = manifest.entries.size();
    stats.updated_at = manifest.updated_at;
    for (const Sw2CacheManifestEntry& e : manifest.entries) {
        auto it = files.find(e.entry_name);
        const bool valid = it != files.end() && it->second->size == e.size && it->second->last_modified == e.last_modified;
        ++(valid ? stats.valid_entry_count : stats.stale_entry_count);
    }
    for (const auto& [name, f] : files) {
        bool matched = false;
        for (const Sw2CacheManifestEntry& e : manifest.entries) {
            matched = matched || (e.entry_name == name && e.size == f->size && e.last_modified == f->last_modified);
        }
        if (!matched) ++stats.missing_entry_count;
    }
    stats.needs_repair = stats.stale_entry_count != 0 || stats.missing_entry_count != 0;
    return stats;
}

Status<std::string> open_sw2_cache_dir(const std::string& dir) {
    pid_t pid = 0;
    std::string program = "xdg-open";
    std::string argument = dir;
    char* argv[] = {program.data(), argument.data(), nullptr};
    const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return err("Failed to open SW2 cache directory: " + errno_text(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return err("Failed to open SW2 cache directory: " + errno_text(errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return unit;
    const std::string described = WIFEXITED(status) ? "exit status: " + std::to_string(WEXITSTATUS(status))
                                                    : "signal: " + std::to_string(WTERMSIG(status));
    return err("Failed to open SW2 cache directory: status " + described);
}

// ---- listing ------------------------------------------------------------------------

Result<Sw2CacheListing> list_sw2_cache_entry_meta_internal(const std::string& dir, std::optional<uint32_t> limit,
                                                           std::optional<uint32_t> deadline_ms) {
    const uint64_t started = unix_time_ms();
    const uint64_t budget = deadline_ms.value_or(0);
    auto scanned = scan_cache_entries(dir);
    if (!scanned) return err(scanned.error());
    std::vector<const Sw2CacheFileInfo*> kept;
    std::unordered_map<std::string, const Sw2CacheFileInfo*> by_name;
    for (const Sw2CacheFileInfo& f : *scanned) {
        if (!is_sw2_entry_name(f.name)) continue;
        kept.push_back(&f);
        by_name[f.name] = &f;
    }
    const auto matches_file = [&](const Sw2CacheManifestEntry& e) {
        auto it = by_name.find(e.entry_name);
        return it != by_name.end() && it->second->size == e.size && it->second->last_modified == e.last_modified;
    };
    Sw2CacheManifest manifest = read_cache_manifest(dir);
    bool changed = std::erase_if(manifest.entries, [&](const Sw2CacheManifestEntry& e) { return !matches_file(e); }) > 0;
    std::unordered_map<std::string, const Sw2CacheManifestEntry*> indexed;
    for (const Sw2CacheManifestEntry& e : manifest.entries) indexed.emplace(e.entry_name, &e);

    Sw2CacheListing listing;
    listing.scanned = kept.size();
    const std::size_t g = (limit.value_or(0) == 0) ? kept.size() : std::min<std::size_t>(*limit, kept.size());
    listing.truncated = g < kept.size();
    std::vector<std::pair<const Sw2CacheFileInfo*, Sw2MetaOnly>> read_now;
    const auto entry_for = [](const std::string& name, uint64_t size, uint64_t mtime, const Sw2MetaOnly& meta) {
        return Sw2CacheListingEntry{name, name, {name, name, name, size, mtime}, meta};
    };
    for (std::size_t i = 0; i < g; ++i) {
        if (budget != 0) {
            const uint64_t now = unix_time_ms();
            if (now >= started && now - started >= budget) {
                listing.truncated = true;
                break;
            }
        }
        const Sw2CacheFileInfo& f = *kept[i];
        if (auto it = indexed.find(f.name); it != indexed.end()) {
            listing.entries.push_back(entry_for(f.name, it->second->size, it->second->last_modified, it->second->meta));
            ++listing.parsed;
            continue;
        }
        // A name that breaks a name rule is one file that cannot be listed, not a failed listing.
        auto path = cache_entry_path(dir, f.name);
        auto meta = path ? read_sw2_entry_meta(*path) : Result<Sw2MetaOnly>(err(path.error()));
        if (!meta) {
            ++listing.skipped;
            continue;
        }
        listing.entries.push_back(entry_for(f.name, f.size, f.last_modified, *meta));
        read_now.emplace_back(&f, std::move(*meta));
        ++listing.parsed;
        changed = true;
    }
    if (changed) {
        // The changes are applied to the manifest as it is now, so entries that other
        // commands wrote meanwhile are kept.
        std::lock_guard<std::mutex> lock(manifest_lock());
        Sw2CacheManifest current = read_cache_manifest(dir);
        std::erase_if(current.entries, [&](const Sw2CacheManifestEntry& e) {
            auto it = by_name.find(e.entry_name);
            if (it == by_name.end()) {
                struct stat st {};
                return ::lstat(join_path(dir, e.entry_name).c_str(), &st) != 0;  // written after the scan: keep
            }
            return !matches_file(e) && e.indexed_at <= started;
        });
        for (const auto& [f, meta] : read_now) upsert_manifest_entry(current, f->name, f->size, f->last_modified, meta);
        (void)write_cache_manifest(dir, current);
    }
    return listing;
}

// ---- repair -------------------------------------------------------------------------

namespace {

platform::Guarded<bool>& repair_lock() {
    static platform::Guarded<bool> lock;
    return lock;
}

enum class ItemOutcome { left_alone, rewritten, skipped };

// One log of the repair. Reading and rewriting failures skip the log; failures to store the
// repaired file are errors.
Result<ItemOutcome> repair_one(const std::string& dir, const std::string& name) {
    const std::string path = join_path(dir, name);
    std::lock_guard<std::mutex> entry_lock(entry_rewrite_lock());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ItemOutcome::skipped;
    auto raw = read_whole(path);
    if (!raw) return ItemOutcome::skipped;
    auto bytes = unwrap_disk_cache_payload_owned(std::move(*raw));
    if (!bytes) return ItemOutcome::skipped;
    auto version = core::sw2::sw2_file_version(*bytes);
    if (!version) return ItemOutcome::skipped;
    json::Value metadata;
    std::shared_ptr<core::sw2_v4::Sw2V4File> file;
    if (*version == 4) {
        auto opened = core::sw2_v4::Sw2V4File::open_owned(*bytes, 0);
        if (!opened) return ItemOutcome::skipped;
        file = *opened;
        auto value = file->metadata_value();
        if (!value || !value->is_object()) return ItemOutcome::skipped;
        metadata = std::move(*value);
    } else {
        auto meta = core::sw2::parse_sw2_meta_bytes(*bytes);
        if (!meta) return ItemOutcome::skipped;
        metadata = json::Value::object();
        metadata.set("boatNumber", meta->boat_number ? json::Value::signed_integer(*meta->boat_number) : json::Value());
    }
    const json::Value* stored = metadata.find("boatNumber");
    json::Value probe = json::Value::object();
    probe.set("boatNumber", stored != nullptr ? *stored : json::Value());
    const auto normalised = core::session::normalize_log_metadata(probe).boat_number;
    const json::Value wanted = normalised ? json::Value::signed_integer(*normalised) : json::Value();
    const auto same_integer = [](const json::Value& a, const json::Value& b) {
        const auto integer = [](const json::Value& v) -> std::optional<int64_t> {
            if (v.kind() == json::Value::Kind::signed_integer) return v.as_signed();
            if (v.kind() == json::Value::Kind::unsigned_integer && v.as_unsigned() <= uint64_t(INT64_MAX)) {
                return static_cast<int64_t>(v.as_unsigned());
            }
            return std::nullopt;
        };
        if (a.is_null() && b.is_null()) return true;
        auto x = integer(a);
        auto y = integer(b);
        return x && y && *x == *y;
    };
    if (stored != nullptr && same_integer(*stored, wanted)) return ItemOutcome::left_alone;
    metadata.set("boatNumber", wanted);
    Bytes rewritten;
    if (*version == 4) {
        auto out = core::sw2_v4::rewrite_sw2_v4_metadata_bytes(*bytes, metadata,
                                                               core::sw2_v4::Sw2V4WritePolicy::raw_all());
        if (!out) return ItemOutcome::skipped;
        rewritten = std::move(out->bytes);
    } else {
        auto out = core::sw2::rewrite_sw2_boat_number_bytes(*bytes, 1);
        if (!out) return ItemOutcome::skipped;
        rewritten = std::move(*out);
    }
    const std::string temp = join_path(dir, "twwrite-" + std::to_string(unix_time_ms()) + "-boat-repair.tmp");
    ::unlink(temp.c_str());
    auto written = write_staged_sw2_file(temp, rewritten);
    if (!written) return err(written.error());
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return err("Failed to save repaired log: " + errno_text(e));
    }
    auto synced = sync_cache_dir(dir);
    if (!synced) return err(synced.error());
    return ItemOutcome::rewritten;
}

}  // namespace

Result<uint64_t> repair_legacy_cache_boat_numbers(const std::string& dir) {
    auto lock = repair_lock().lock();
    if (!lock) return err("Log number repair lock was poisoned.");
    const std::string marker = join_path(dir, kRepairMarkerName);
    if (auto content = read_whole(marker);
        content && std::string_view(reinterpret_cast<const char*>(content->data()), content->size()) ==
                       kRepairMarkerContent) {
        return uint64_t{0};
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return err("Failed to scan saved logs: " + errno_text(errno));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(d);
        if (item == nullptr) {
            const int e = errno;
            ::closedir(d);
            if (e != 0) return err("Failed to inspect saved log: " + errno_text(e));
            break;
        }
        const std::string name = item->d_name;
        if (is_sw2_entry_name(core::text::to_utf8_lossy(name))) names.push_back(name);
    }
    uint64_t count = 0;
    std::optional<std::string> first_error;
    for (const std::string& name : names) {
        auto outcome = repair_one(dir, name);
        if (!outcome) {
            if (!first_error) first_error = core::text::to_utf8_lossy(name) + ": " + outcome.error();
            continue;
        }
        if (*outcome == ItemOutcome::rewritten) ++count;
    }
    {
        std::lock_guard<std::mutex> manifest(manifest_lock());
        const std::string manifest_path = join_path(dir, kManifestName);
        if (::unlink(manifest_path.c_str()) != 0 && errno != ENOENT) {
            return err("Failed to refresh saved-log metadata: " + errno_text(errno));
        }
    }
    if (first_error) return err(*first_error);
    const std::string temp = join_path(dir, "twwrite-" + std::to_string(unix_time_ms()) + "-boat-marker.tmp");
    ::unlink(temp.c_str());
    auto written = write_staged_sw2_file(temp, as_bytes(kRepairMarkerContent));
    if (!written) return err(written.error());
    if (::rename(temp.c_str(), marker.c_str()) != 0) {
        return err("Failed to finish log number repair: " + errno_text(errno));
    }
    auto synced = sync_cache_dir(dir);
    if (!synced) return err(synced.error());
    return count;
}

Result<Sw2MetaOnly> rewrite_sw2_cache_entry_metadata(const std::string& dir, std::string_view name,
                                                     const json::Value& patched_meta) {
    auto path = cache_entry_path(dir, name);
    if (!path) return err(path.error());
    std::lock_guard<std::mutex> entry_lock(entry_rewrite_lock());
    auto checked = open_cache_entry_file(*path);
    if (!checked) return err(checked.error());
    auto raw = read_whole(*path);
    if (!raw) return err("Failed to read SW2 cache entry.");
    auto bytes = gunzip_bytes(*raw);
    if (!bytes) return err(bytes.error());
    auto version = core::sw2::sw2_file_version(*bytes);
    if (!version) return err(version.error());
    Bytes rewritten;
    if (*version == 4) {
        auto out = core::sw2_v4::rewrite_sw2_v4_metadata_bytes(*bytes, patched_meta, speed_first());
        if (!out) return err(out.error());
        rewritten = std::move(out->bytes);
    } else {
        auto out = core::sw2::rewrite_sw2_metadata_bytes(*bytes, patched_meta);
        if (!out) return err(out.error());
        rewritten = std::move(*out);
    }
    auto stored = write_cache_entry_bytes(dir, name, rewritten);
    if (!stored) return err(stored.error());
    return read_sw2_entry_meta(*path);
}

// ---- open preparation -----------------------------------------------------------------

Result<core::sw2::Sw2CacheOpenColumnarResult> prepare_sw2_cache_entry_open_columnar_packed(
    const std::string& dir, std::string_view name, const std::optional<std::vector<std::string>>& keep_keys) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto path = cache_entry_path(dir, name);
    if (!path) return err(path.error());
    auto checked = open_cache_entry_file(*path);
    if (!checked) return err(checked.error());
    auto raw = read_whole(*path);
    if (!raw) return err("Failed to read SW2 cache entry.");
    const uint64_t file_bytes = raw->size();
    const auto read_done = clock::now();
    auto bytes = gunzip_bytes(*raw);
    if (!bytes) return err(bytes.error());
    const auto unwrap_done = clock::now();
    auto version = core::sw2::sw2_file_version(*bytes);
    if (!version) return err(version.error());
    Result<core::sw2::Sw2ParsedColumnar> columnar = err(std::string());
    if (*version == 4) {
        auto file = core::sw2_v4::Sw2V4File::open_owned(std::move(*bytes), 134217728);
        if (!file) return err(file.error());
        const std::vector<std::string> keys = keep_keys.value_or(std::vector<std::string>{});
        columnar = core::sw2_v4::to_columnar(**file, keys);
    } else {
        columnar = core::sw2::parse_sw2_columnar_bytes(*bytes, keep_keys);
    }
    if (!columnar) return err(columnar.error());
    const auto decode_done = clock::now();
    const auto prepare_start = clock::now();
    core::sw2::Sw2OpenPreparation prep = core::sw2::prepare_sw2_open_from_columnar(*columnar, 0.0);
    if (!prep.timings.empty()) prep.timings.front().duration_ms = ms_between(prepare_start, clock::now());
    core::sw2::Sw2CacheOpenColumnarResult result = core::sw2::pack_sw2_columnar_open(*columnar, std::move(prep));
    result.timings.read_ms = ms_between(start, read_done);
    result.timings.parse_ms = ms_between(read_done, unwrap_done);
    result.timings.decode_ms = ms_between(unwrap_done, decode_done);
    result.timings.total_ms = ms_between(start, decode_done);
    if (result.bytes) result.bytes->file_bytes = file_bytes;
    return result;
}

namespace {

Result<SavedLogOpenPrepared> preparation_unavailable(Bytes) {
    return err("Saved-log open preparation is unavailable in this build.");
}

std::atomic<SavedLogOpenPreparer>& saved_log_preparer() {
    static std::atomic<SavedLogOpenPreparer> preparer{&preparation_unavailable};
    return preparer;
}

}  // namespace

void set_saved_log_open_preparer(SavedLogOpenPreparer preparer) {
    saved_log_preparer().store(preparer != nullptr ? preparer : &preparation_unavailable);
}

Result<std::string> prepare_saved_log_cache_entry_packed(const std::string& dir, std::string_view name,
                                                         std::chrono::steady_clock::time_point submitted) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const double queue_ms = ms_between(submitted, start);
    auto raw = read_sw2_cache_entry_bytes(dir, name);
    if (!raw) return err(raw.error());
    auto bytes = unwrap_disk_cache_payload_owned(std::move(*raw));
    if (!bytes) return err(bytes.error());
    const double acquisition_ms = ms_between(start, clock::now());
    auto prepared = saved_log_preparer().load()(std::move(*bytes));
    if (!prepared) return err(prepared.error());
    json::Value diagnostics = prepared->diagnostics.is_object() ? std::move(prepared->diagnostics).to_sorted_object()
                                                               : json::Value::object();
    diagnostics.set("queueMs", json::Value::floating(queue_ms));
    diagnostics.set("acquisitionMs", json::Value::floating(acquisition_ms));
    diagnostics.set("cacheEntryName", json::Value::string(std::string(name)));
    json::Value header = json::Value::object();
    header.set("contractName", json::Value::string("TillerwiseSavedLogOpenPreparation"));
    header.set("contractVersion", json::Value::unsigned_integer(1));
    header.set("diagnostics", std::move(diagnostics));
    header.set("meta", std::move(prepared->meta));
    header.set("summary", std::move(prepared->summary));
    const std::string text = json::to_text(header);
    if (text.size() >= (uint64_t{1} << 32)) return err("Saved-log metadata is too large.");
    std::string out;
    out.reserve(4 + text.size() + prepared->payload.size());
    const auto n = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += text;
    out.append(reinterpret_cast<const char*>(prepared->payload.data()), prepared->payload.size());
    return out;
}

std::string listing_json(const Sw2CacheListing& listing) { return json::encode_text(listing); }
std::string dir_state_json(const Sw2CacheDirState& state) { return json::encode_text(state); }
std::string entry_stat_json(const Sw2CacheEntryStat& stat) { return json::encode_text(stat); }
std::string manifest_stats_json(const Sw2CacheManifestStats& stats) { return json::encode_text(stats); }

}  // namespace tillerwise::shell::sw2::cache
