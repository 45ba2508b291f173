#include "sw2/cache/cache_store.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/files/files.hpp"
#include "sw2/cache/cache_internal.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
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
struct tillerwise::core::json::RecordContract<cache::Sw2CacheManifestStats> {
    using T = cache::Sw2CacheManifestStats;
    static constexpr std::string_view name = "Sw2CacheManifestStats";
    static constexpr auto fields = std::make_tuple(
        field("native", &T::native), field("version", &T::version), field("updatedAt", &T::updated_at),
        field("sw2EntryCount", &T::sw2_entry_count), field("manifestEntryCount", &T::manifest_entry_count),
        field("validEntryCount", &T::valid_entry_count), field("staleEntryCount", &T::stale_entry_count),
        field("missingEntryCount", &T::missing_entry_count), field("needsRepair", &T::needs_repair));
};

namespace tillerwise::shell::sw2::cache {

namespace json = core::json;
using core::err;
using core::unit;
using core::sw2::Sw2MetaOnly;
using namespace detail;

namespace {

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

}  // namespace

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
    std::vector<Sw2CacheFileInfo> out;
    bool metadata_failed = false;
    auto listed = platform::visit_folder(dir, [&](int folder_fd, const char* entry) {
        struct stat st {};
        if (::fstatat(folder_fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return true;  // removed while the folder was listed
            metadata_failed = true;
            return false;
        }
        if (!S_ISREG(st.st_mode)) return true;
        const std::string name = entry;
        const std::string text = core::text::is_valid_utf8(name) ? name : std::string();
        if (is_internal_cache_file(text)) return true;
        out.push_back({text, static_cast<uint64_t>(st.st_size), mtime_ms(st)});
        return true;
    });
    if (!listed) {
        return err(std::string(listed.error().opening ? "Failed to list SW2 cache directory: "
                                                      : "Failed to read SW2 cache entry: ") +
                   errno_text(listed.error().error));
    }
    if (metadata_failed) return err("Failed to read SW2 cache entry metadata.");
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

std::string manifest_stats_json(const Sw2CacheManifestStats& stats) { return json::encode_text(stats); }

}  // namespace tillerwise::shell::sw2::cache
