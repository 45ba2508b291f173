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
#include <functional>
#include <optional>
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

namespace {

// The journal beside the manifest: a header line that names the `updatedAt` of the manifest it
// continues, then one line per change, each written by one append. Each line is a JSON object,
// so a line cut short by a killed write never reads (its closing brace is missing) and is passed
// over; every line begins with a line break, so the next change starts a line of its own.
constexpr std::string_view kJournalContract = "TillerwiseSw2CacheManifestJournal";

// The journal is folded into the manifest once it is as large as the manifest (and 256 KiB):
// a fold costs what the manifest costs to write, once per that many bytes of changes.
constexpr uint64_t kJournalFoldFloorBytes = uint64_t{256} << 10;

std::string journal_path(const std::string& dir) { return join_path(dir, kManifestJournalName); }

// The `updatedAt` of the manifest as written here (pretty, version 2 first), read from its first
// bytes alone; none for a missing manifest or one of another form or version.
std::optional<uint64_t> manifest_stamp(std::string_view text) {
    constexpr std::string_view prefix = "{\n  \"version\": 2,\n  \"updatedAt\": ";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    uint64_t value = 0;
    std::size_t i = prefix.size();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i - prefix.size() < 19; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (i == prefix.size() || i >= text.size() || text[i] != ',') return std::nullopt;
    return value;
}

std::string read_prefix(const std::string& path, std::size_t bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    std::string out(bytes, '\0');
    const ssize_t n = ::pread(fd, out.data(), bytes, 0);
    ::close(fd);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::optional<uint64_t> stored_manifest_stamp(const std::string& dir) {
    return manifest_stamp(read_prefix(join_path(dir, kManifestName), 128));
}

std::optional<uint64_t> journal_stamp(std::string_view header) {
    auto parsed = json::parse(header);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value* name = parsed->find("contractName");
    const json::Value* base = parsed->find("baseUpdatedAt");
    if (!name || !name->is_string() || name->as_string() != kJournalContract || !base ||
        base->kind() != json::Value::Kind::unsigned_integer) {
        return std::nullopt;
    }
    return base->as_unsigned();
}

std::optional<uint64_t> stored_journal_stamp(const std::string& dir) {
    const std::string head = read_prefix(journal_path(dir), 256);
    return journal_stamp(std::string_view(head).substr(0, head.find('\n')));
}

std::string journal_header(uint64_t base) {
    return "{\"contractName\":\"" + std::string(kJournalContract) + "\",\"contractVersion\":1,\"baseUpdatedAt\":" +
           std::to_string(base) + "}";
}

// Applies the journal's changes to the manifest they continue, an entry found by name.
void apply_journal(std::string_view journal, Sw2CacheManifest& manifest) {
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) at.emplace(manifest.entries[i].entry_name, i);
    bool dropped = false;  // positions are renumbered before the next lookup
    const auto renumber = [&] {
        if (!dropped) return;
        std::erase_if(manifest.entries, [](const Sw2CacheManifestEntry& e) { return e.entry_name.empty(); });
        at.clear();
        for (std::size_t i = 0; i < manifest.entries.size(); ++i) at.emplace(manifest.entries[i].entry_name, i);
        dropped = false;
    };
    std::size_t start = journal.find('\n');
    while (start != std::string_view::npos) {
        const std::size_t end = journal.find('\n', start + 1);
        const std::string_view line = journal.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
        start = end;
        auto record = json::parse(line);
        if (!record || !record->is_object()) continue;  // cut short by a killed write
        const json::Value* op = record->find("op");
        const json::Value* when = record->find("at");
        if (!op || !op->is_string() || !when || when->kind() != json::Value::Kind::unsigned_integer) continue;
        if (op->as_string() == "upsert") {
            const json::Value* value = record->find("entry");
            if (!value) continue;
            auto entry = json::decode_value<Sw2CacheManifestEntry>(*value);
            if (!entry || entry->entry_name.empty()) continue;
            renumber();
            auto found = at.find(entry->entry_name);
            if (found != at.end()) {
                manifest.entries[found->second] = std::move(*entry);
            } else {
                at.emplace(entry->entry_name, manifest.entries.size());
                manifest.entries.push_back(std::move(*entry));
            }
        } else if (op->as_string() == "remove") {
            const json::Value* name = record->find("entryName");
            if (!name || !name->is_string()) continue;
            renumber();
            auto found = at.find(name->as_string());
            if (found == at.end()) continue;
            manifest.entries[found->second].entry_name.clear();  // dropped at the next renumbering
            at.erase(found);
            dropped = true;
        } else {
            continue;
        }
        manifest.updated_at = std::max(manifest.updated_at, when->as_unsigned());
    }
    renumber();
}

// A fresh journal that continues the manifest of `base`: its header alone, synced.
Status<std::string> start_journal(const std::string& dir, uint64_t base) {
    const std::string path = journal_path(dir);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return err("Failed to write SW2 cache manifest: " + errno_text(errno));
    const std::string header = journal_header(base);
    std::string failure;
    if (!platform::write_all(fd, as_bytes(header)) || ::fdatasync(fd) != 0) failure = errno_text(errno);
    ::close(fd);
    if (!failure.empty()) return err("Failed to write SW2 cache manifest: " + failure);
    return sync_cache_dir(dir);
}

// Writes the manifest whole and starts its journal afresh. Its `updatedAt` is new (later than
// the one the old journal continues), so that journal, should the restart not happen, is left
// behind as belonging to an older manifest.
Status<std::string> write_folded(const std::string& dir, Sw2CacheManifest& manifest) {
    manifest.version = 2;
    uint64_t stamp = unix_time_ms();
    for (const std::optional<uint64_t>& earlier : {stored_manifest_stamp(dir), stored_journal_stamp(dir)}) {
        if (earlier && *earlier >= stamp) stamp = *earlier + 1;
    }
    manifest.updated_at = stamp;
    const std::string text = manifest_text(manifest);
    if (text.empty()) return err("Failed to serialize SW2 cache manifest: the manifest has no JSON form");
    auto replaced = replace_through(dir, join_path(dir, kManifestTempName), join_path(dir, kManifestName), as_bytes(text), 0666);
    if (!replaced) return err("Failed to write SW2 cache manifest: " + replaced.error());
    return start_journal(dir, stamp);
}

std::string entry_record(const Sw2CacheManifestEntry& entry) {
    return "{\"op\":\"upsert\",\"at\":" + std::to_string(entry.indexed_at) + ",\"entry\":" + json::encode_text(entry) + "}";
}

std::string removal_record(std::string_view name) {
    return "{\"op\":\"remove\",\"at\":" + std::to_string(unix_time_ms()) +
           ",\"entryName\":" + json::to_text(json::Value::string(std::string(name))) + "}";
}

// One change: appended to the journal that continues the stored manifest (folded in once the
// journal has grown as large as the manifest), or, when there is no such journal, applied to the
// manifest as read and written with a new journal.
Status<std::string> commit_change(const std::string& dir, const std::string& record,
                                  const std::function<bool(Sw2CacheManifest&)>& apply) {
    const std::optional<uint64_t> base = stored_manifest_stamp(dir);
    const std::string path = journal_path(dir);
    const int fd = base ? ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW) : -1;
    if (fd >= 0) {
        std::string head(256, '\0');
        const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
        head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (journal_stamp(std::string_view(head).substr(0, head.find('\n'))) == base) {
            const std::string line = "\n" + record;
            const ssize_t written = ::write(fd, line.data(), line.size());  // one append: never interleaved
            const int e = errno;
            struct stat journal {}, manifest {};
            const bool synced = written == static_cast<ssize_t>(line.size()) && ::fdatasync(fd) == 0;
            const bool stats = synced && ::fstat(fd, &journal) == 0 &&
                               ::stat(join_path(dir, kManifestName).c_str(), &manifest) == 0;
            ::close(fd);
            if (!synced) return err("Failed to write SW2 cache manifest: " + errno_text(written < 0 ? e : errno));
            if (stats && static_cast<uint64_t>(journal.st_size) >
                             std::max<uint64_t>(kJournalFoldFloorBytes, static_cast<uint64_t>(manifest.st_size))) {
                Sw2CacheManifest folded = read_cache_manifest(dir);
                (void)write_folded(dir, folded);  // the change is stored already; a failed fold is retried later
            }
            return unit;
        }
        ::close(fd);
    }
    Sw2CacheManifest manifest = read_cache_manifest(dir);
    if (!apply(manifest)) return unit;  // nothing to change
    return write_folded(dir, manifest);
}

}  // namespace

Sw2CacheManifest read_cache_manifest(const std::string& dir) {
    Sw2CacheManifest empty;
    auto raw = read_whole(join_path(dir, kManifestName));
    if (!raw) return empty;
    const std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
    if (!core::text::is_valid_utf8(text)) return empty;
    empty.version = 2;
    auto parsed = json::decode_text<Sw2CacheManifest>(text);
    Sw2CacheManifest manifest = parsed && parsed->version == 2 ? std::move(*parsed) : std::move(empty);
    // The journal that continues this manifest (named by the stamp at its head, also when the
    // rest of the manifest no longer reads).
    const std::optional<uint64_t> stamp = manifest_stamp(text);
    if (!stamp) return manifest;
    auto journal = read_whole(journal_path(dir));
    if (!journal) return manifest;
    const std::string_view lines(reinterpret_cast<const char*>(journal->data()), journal->size());
    if (journal_stamp(lines.substr(0, lines.find('\n'))) != stamp) return manifest;
    apply_journal(lines, manifest);
    return manifest;
}

std::string manifest_text(const Sw2CacheManifest& manifest) {
    auto tree = json::parse_ordered(json::encode_text(manifest));
    std::string out;
    if (tree) pretty(*tree, 0, out);
    return out;
}

Status<std::string> write_cache_manifest(const std::string& dir, Sw2CacheManifest& manifest) {
    return write_folded(dir, manifest);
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

Status<std::string> commit_manifest_entry(const std::string& dir, std::string_view name, uint64_t size,
                                          uint64_t last_modified, const Sw2MetaOnly& meta) {
    const Sw2CacheManifestEntry entry{std::string(name), size, last_modified, unix_time_ms(), true, meta};
    return commit_change(dir, entry_record(entry), [&](Sw2CacheManifest& manifest) {
        upsert_manifest_entry(manifest, name, size, last_modified, meta);
        return true;
    });
}

Status<std::string> commit_manifest_removal(const std::string& dir, std::string_view name) {
    return commit_change(dir, removal_record(name), [&](Sw2CacheManifest& manifest) {
        return std::erase_if(manifest.entries, [&](const Sw2CacheManifestEntry& e) { return e.entry_name == name; }) > 0;
    });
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
