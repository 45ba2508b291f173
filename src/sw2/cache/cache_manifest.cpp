/*
 * Keeps the record of a cache folder's entries as a JSON manifest plus a journal of the changes
 * made since it was written. A stamp ties the two: the journal's header names the `updatedAt` at
 * the head of the manifest it continues, and a journal with another stamp is ignored. Readers load
 * the manifest and replay the matching journal without a lock. Writers hold manifest_lock() and
 * append one line or, with no matching journal, write the manifest whole and start an empty
 * journal. The rest lists the folder, compares it with the manifest and opens it on the desktop.
 */
#include "sw2/cache/cache_store.hpp"

#include "base/large_buffer.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/files/files.hpp"
#include "sw2/cache/cache_internal.hpp"
#include "sw2/cache/manifest_journal.hpp"
#include "sw2/cache/manifest_records.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <functional>
#include <optional>
#include <unistd.h>
#include <unordered_map>

// POSIX leaves this declaration to the program; open_sw2_cache_dir passes it on so that the child
// runs with this process's environment.
extern char** environ;

namespace cache = tillerwise::shell::sw2::cache;

// The specialization has to stand before the first use that would instantiate the contract for
// this type, here the encode_text call in manifest_stats_json.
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

// Serializes the manifest's writers within this process; read_cache_manifest does not take it. It
// is recursive, so a thread that already holds it can call write_cache_manifest or a commit
// function, which lock it again.
std::recursive_mutex& manifest_lock() {
    static std::recursive_mutex lock;
    return lock;
}

namespace detail {

namespace {

// Written by journal_header and required by journal_stamp: with another value here, journals
// already on disk would no longer be recognised and their changes would not be replayed.
constexpr std::string_view kJournalContract = "TillerwiseSw2CacheManifestJournal";

// A file that cannot be opened or read gives the same empty string as an empty one. With
// O_NOFOLLOW, a symbolic link at the end of the path counts as a file that cannot be opened.
std::string read_prefix(const std::string& path, std::size_t bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    std::string out(bytes, '\0');
    const ssize_t n = ::pread(fd, out.data(), bytes, 0);
    ::close(fd);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::optional<uint64_t> header_stamp_of(const std::string& head) {
    return journal_stamp(std::string_view(head).substr(0, head.find('\n')));
}

// 256 bytes hold any header journal_header makes: 88 fixed bytes, at most 20 digits and the
// closing brace come to 109. Whatever follows the first newline is cut off before parsing.
std::optional<uint64_t> stored_journal_stamp(const std::string& path) { return header_stamp_of(read_prefix(path, 256)); }

}  // namespace

std::string journal_path(const std::string& dir) { return join_path(dir, kManifestJournalName); }
std::string next_journal_path(const std::string& dir) { return join_path(dir, kManifestNextJournalName); }

// Finds the stamp by comparing the first bytes, without parsing the JSON, so a 128-byte prefix is
// enough. The text has to match what ManifestTextBuilder writes for version 2 byte for byte; if
// the two drift apart no stamp is found, and journals are neither replayed nor appended to.
std::optional<uint64_t> manifest_stamp(std::string_view text) {
    constexpr std::string_view prefix = "{\n  \"version\": 2,\n  \"updatedAt\": ";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    uint64_t value = 0;
    std::size_t i = prefix.size();
    // At most 19 digits are taken, since 9999999999999999999 still fits in 64 bits. With 20 digits
    // the loop stops on a digit instead of the comma, and the check below refuses the stamp rather
    // than letting it wrap.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i - prefix.size() < 19; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (i == prefix.size() || i >= text.size() || text[i] != ',') return std::nullopt;
    return value;
}

std::optional<uint64_t> stored_manifest_stamp(const std::string& dir) {
    return manifest_stamp(read_prefix(join_path(dir, kManifestName), 128));
}

// Takes the header line alone. A header that does not parse, names another contract or has a base
// that is not an unsigned integer gives no stamp, and its journal then continues no manifest.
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

// The header has no newline of its own: commit_change puts one before each record, and
// for_each_journal_change starts at the first one it finds.
std::string journal_header(uint64_t base) {
    return "{\"contractName\":\"" + std::string(kJournalContract) + "\",\"contractVersion\":1,\"baseUpdatedAt\":" +
           std::to_string(base) + "}";
}

// A stamp greater than those of the stored manifest and both journals, even if the clock went back
// or two writes fall in one millisecond. With the clock at 1000, the manifest at 1005 and the next
// journal at 1010, the value goes 1000, 1006, 1011. Were a stamp used twice, an old journal could
// match the new manifest and be replayed onto it.
uint64_t new_manifest_stamp(const std::string& dir) {
    uint64_t stamp = unix_time_ms();
    for (const std::optional<uint64_t>& earlier :
         {stored_manifest_stamp(dir), stored_journal_stamp(journal_path(dir)), stored_journal_stamp(next_journal_path(dir))}) {
        if (earlier && *earlier >= stamp) stamp = *earlier + 1;
    }
    return stamp;
}

// Gives a descriptor the caller has to close, or -1 when no journal has this stamp. `flags` must
// allow reading, because the header is checked through the same descriptor that is returned.
int open_continuing_journal(const std::string& dir, uint64_t stamp, int flags) {
    const std::string path = journal_path(dir);
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        std::string head(256, '\0');
        const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
        head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (header_stamp_of(head) == stamp) return fd;
        ::close(fd);
    }
    // A fold stopped after its manifest replaced the old one: its journal is put in place.
    const std::string next = next_journal_path(dir);
    // The folder is synced before the journal is used, so that a record appended next does not end
    // up in a file whose new name is lost in a crash. If any step fails, -1 sends commit_change to
    // the whole write.
    if (stored_journal_stamp(next) != stamp || ::rename(next.c_str(), path.c_str()) != 0 || !sync_cache_dir(dir)) return -1;
    return ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
}

// Calls `change` for the readable records in file order, beginning after the first newline and
// thus past the header. A damaged or unknown line is skipped by itself and the lines after it
// still count. The callback may move the entry out of the change, as apply_journal does.
void for_each_journal_change(std::string_view journal, const std::function<void(JournalChange&)>& change) {
    std::size_t start = journal.find('\n');
    while (start != std::string_view::npos) {
        const std::size_t end = journal.find('\n', start + 1);
        // The last line needs no newline after it: with `end` at npos the substring runs to the
        // end of the text, and the loop then stops.
        const std::string_view line = journal.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
        start = end;
        // A line cut short by a killed write does not read, nor one that is not UTF-8 (which the
        // manifest it went into would not be).
        if (!core::text::is_valid_utf8(line)) continue;
        auto record = json::parse(line);
        if (!record || !record->is_object()) continue;
        const json::Value* op = record->find("op");
        const json::Value* when = record->find("at");
        if (!op || !op->is_string() || !when || when->kind() != json::Value::Kind::unsigned_integer) continue;
        JournalChange c;
        c.at = when->as_unsigned();
        if (op->as_string() == "upsert") {
            json::Value* value = record->find("entry");
            if (!value) continue;
            auto entry = json::decode_value<Sw2CacheManifestEntry>(std::move(*value));
            if (!entry || entry->entry_name.empty()) continue;
            c.upsert = true;
            c.entry = std::move(*entry);
            // As written here the entry is the line's last member.
            constexpr std::string_view member = ",\"entry\":";
            // Cuts out the entry's JSON without the record's own closing brace. In
            // {"op":"upsert","at":5,"entry":{"a":1}}, 38 characters long, the member is found at
            // 21 and takes 9, so 38 - 1 - 21 - 9 = 7 characters remain: {"a":1}.
            if (const std::size_t at = line.find(member); at != std::string_view::npos && line.back() == '}') {
                c.entry_text = line.substr(at + member.size(), line.size() - 1 - at - member.size());
            }
        } else if (op->as_string() == "remove") {
            const json::Value* name = record->find("entryName");
            if (!name || !name->is_string()) continue;
            c.removed = name->as_string();
        } else {
            continue;
        }
        change(c);
    }
}

namespace {

// A text sink that only counts what would be written.
struct CountedText {
    // The operations below match those write_pretty_json uses on a std::string, so both passes run
    // the same template and the count equals the bytes written.
    std::size_t size = 0;
    CountedText& operator+=(char) {
        ++size;
        return *this;
    }
    CountedText& operator+=(std::string_view t) {
        size += t.size();
        return *this;
    }
    void append(std::string_view t) { size += t.size(); }
    void append(std::size_t n, char) { size += n; }
};

// Re-indents JSON by two spaces a level without parsing it. The input has to be compact, since a
// space outside a string would be copied like part of a value. At depth 2, {"a":1} gets its member
// on a line indented by 6 and its closing brace on one indented by 4.
template <typename Out>
void write_pretty_json(Out& out, std::string_view t, std::size_t depth) {
    const auto line = [&](std::size_t d) {
        out += '\n';
        out.append(d * 2, ' ');
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        switch (c) {
            case '"': {
                std::size_t j = i + 1;
                while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
                out.append(t.substr(i, j + 1 - i));
                i = j;
                break;
            }
            case '{':
            case '[':
                out += c;
                // An empty object or array stays together as {} or [], and the depth does not
                // change.
                if (i + 1 < t.size() && t[i + 1] == (c == '{' ? '}' : ']')) {
                    out += t[++i];
                } else {
                    line(++depth);
                }
                break;
            case '}':
            case ']':
                line(depth > 0 ? --depth : 0);
                out += c;
                break;
            case ',':
                out += ',';
                line(depth);
                break;
            case ':':
                out += ": ";
                break;
            default: {
                std::size_t j = i + 1;
                while (j < t.size() && t[j] != ',' && t[j] != '}' && t[j] != ']' && t[j] != ':' && t[j] != '"') ++j;
                out.append(t.substr(i, j - i));
                // Left on the value's last character; the loop's own step then reaches the
                // delimiter, which has its own case.
                i = j - 1;
            }
        }
    }
}

}  // namespace

void append_pretty_json(std::string& out, std::string_view t, std::size_t depth) {
    // Sized first, with room for a manifest's closing, so that a long entry is written into a
    // buffer that is never moved while it grows.
    CountedText counted;
    write_pretty_json(counted, t, depth);
    const std::size_t needed = out.size() + counted.size + 16;
    // Growth at least doubles, so adding many entries does not copy the text once per entry. With
    // 100 bytes written, 50 to come and a capacity of 120, 166 are needed and 240 are asked for.
    // The buffer may move here, so `t` must not lie within `out`.
    if (needed > out.capacity()) out.reserve(std::max(needed, out.capacity() * 2));
    write_pretty_json(out, t, depth);
}

ManifestTextBuilder::ManifestTextBuilder(std::string& out, uint32_t version, uint64_t updated_at) : out_(out) {
    // manifest_stamp compares against these bytes: `updatedAt` has to stay right after the version
    // and be followed by a comma.
    out_ += "{\n  \"version\": " + std::to_string(version) + ",\n  \"updatedAt\": " + std::to_string(updated_at) +
            ",\n  \"entries\": ";
}

void ManifestTextBuilder::separate() {
    // The array is opened by the first entry and not by the constructor, so that finish can write
    // [] for a manifest without entries.
    out_ += any_ ? ",\n    " : "[\n    ";
    any_ = true;
}

// Takes an entry already indented for depth 2, as append_pretty_json would leave it, and copies it
// unchanged.
void ManifestTextBuilder::add_pretty(std::string_view entry) {
    separate();
    out_.append(entry);
}

void ManifestTextBuilder::add_compact(std::string_view entry) {
    separate();
    append_pretty_json(out_, entry, 2);
}

void ManifestTextBuilder::finish() { out_ += any_ ? "\n  ]\n}" : "[]\n}"; }

}  // namespace detail

namespace {

// Applies the journal's changes to the manifest they continue, an entry found by name.
void apply_journal(std::string_view journal, Sw2CacheManifest& manifest) {
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) at.emplace(manifest.entries[i].entry_name, i);
    bool dropped = false;  // positions are renumbered before the next lookup
    // A removal leaves an entry with an empty name in its place, so the positions in `at` stay
    // right until this sweep. With A and B stored, removing A empties slot 0; the next change
    // sweeps first, B moves to 0 and an added C goes to 1. An upsert cannot bring in an empty
    // name, as for_each_journal_change drops such records.
    const auto renumber = [&] {
        if (!dropped) return;
        std::erase_if(manifest.entries, [](const Sw2CacheManifestEntry& e) { return e.entry_name.empty(); });
        at.clear();
        for (std::size_t i = 0; i < manifest.entries.size(); ++i) at.emplace(manifest.entries[i].entry_name, i);
        dropped = false;
    };
    for_each_journal_change(journal, [&](JournalChange& change) {
        renumber();
        if (change.upsert) {
            auto found = at.find(change.entry.entry_name);
            if (found != at.end()) {
                manifest.entries[found->second] = std::move(change.entry);
            } else {
                // The name and the size are read before the entry is moved into the vector, which
                // changes both.
                at.emplace(change.entry.entry_name, manifest.entries.size());
                manifest.entries.push_back(std::move(change.entry));
            }
        } else {
            auto found = at.find(std::string(change.removed));
            // An unknown name is no error, as commit_change appends a removal without looking
            // whether the entry exists. `updated_at` then stays as it is.
            if (found == at.end()) return;
            manifest.entries[found->second].entry_name.clear();  // dropped at the next renumbering
            at.erase(found);
            dropped = true;
        }
        // The result can be later than the stamp in the manifest file, which is why
        // read_cache_manifest matches journals by the stamp in the text and not by this member.
        manifest.updated_at = std::max(manifest.updated_at, change.at);
    });
    renumber();
}

// A fresh journal that continues the manifest of `base`: its header alone, synced.
Status<std::string> start_journal(const std::string& dir, uint64_t base) {
    const std::string path = journal_path(dir);
    // Truncating discards the old journal's changes, so the manifest that replaces them has to be
    // stored first, as write_folded does.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return err("Failed to write SW2 cache manifest: " + errno_text(errno));
    const std::string header = journal_header(base);
    std::string failure;
    // The error is turned into text before close, which can set errno itself.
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
    manifest.updated_at = new_manifest_stamp(dir);
    std::string text = manifest_text(manifest);
    if (text.empty()) return err("Failed to serialize SW2 cache manifest: the manifest has no JSON form");
    // From here until start_journal is done, the old journal carries an earlier stamp: readers
    // pass over it, and commit_change finds nothing to continue and writes the manifest whole.
    auto replaced = replace_through(dir, join_path(dir, kManifestTempName), join_path(dir, kManifestName), as_bytes(text), 0666);
    std::string().swap(text);
    core::release_free_heap();  // the text, which can be long, once written
    if (!replaced) return err("Failed to write SW2 cache manifest: " + replaced.error());
    (void)::unlink(next_journal_path(dir).c_str());  // of an older manifest, if a fold left one
    return start_journal(dir, manifest.updated_at);
}

// `entry` has to remain the last member, because for_each_journal_change cuts the entry's text up
// to the line's final brace.
std::string entry_record(const Sw2CacheManifestEntry& entry) {
    return "{\"op\":\"upsert\",\"at\":" + std::to_string(entry.indexed_at) + ",\"entry\":" + json::encode_text(entry) + "}";
}

// The name goes through the JSON writer for its escaping; a raw newline in it would split the
// record in two.
std::string removal_record(std::string_view name) {
    return "{\"op\":\"remove\",\"at\":" + std::to_string(unix_time_ms()) +
           ",\"entryName\":" + json::to_text(json::Value::string(std::string(name))) + "}";
}

// One change: appended to the journal that continues the stored manifest (a fold asked for once
// the journal has grown as large as the manifest), or, when there is no such journal, applied to
// the manifest as read and written with a new journal. `record` gives the change's journal line,
// made only when it is appended; `done`, when given, is called before the manifest read for the
// change is dropped (once it is written, or on the way out of a failure).
Status<std::string> commit_change(const std::string& dir, const std::function<std::string()>& record,
                                  const std::function<bool(Sw2CacheManifest&)>& apply,
                                  const std::function<void()>& done = {}) {
    std::lock_guard<std::recursive_mutex> lock(manifest_lock());
    const std::optional<uint64_t> base = stored_manifest_stamp(dir);
    const int fd = base ? open_continuing_journal(dir, *base, O_RDWR | O_APPEND) : -1;
    if (fd >= 0) {
        const std::string line = record();
        // The newline comes first: if an earlier write was cut short, it ends the damaged line,
        // and only that record is lost. writev just reads from the buffers, hence the const_cast.
        iovec parts[2] = {{const_cast<char*>("\n"), 1}, {const_cast<char*>(line.data()), line.size()}};
        const ssize_t written = ::writev(fd, parts, 2);  // one append: never interleaved
        const int e = errno;
        struct stat journal {}, manifest {};
        // A short write counts as a failure, and the change is reported as stored only after its
        // data is synced.
        const bool synced = written == static_cast<ssize_t>(line.size() + 1) && ::fdatasync(fd) == 0;
        // The sizes serve only the question of folding; if either cannot be had, the change still
        // succeeds.
        const bool stats = synced && ::fstat(fd, &journal) == 0 &&
                           ::stat(join_path(dir, kManifestName).c_str(), &manifest) == 0;
        ::close(fd);
        if (!synced) return err("Failed to write SW2 cache manifest: " + errno_text(written < 0 ? e : errno));
        if (stats && journal_wants_fold(static_cast<uint64_t>(journal.st_size), static_cast<uint64_t>(manifest.st_size))) {
            request_manifest_fold(dir);  // the change is stored already
        }
        return unit;
    }
    Sw2CacheManifest manifest = read_cache_manifest(dir);
    // Declared after `manifest` and so destroyed before it: `done` can still reach the entries on
    // each return below, also when the write fails.
    struct Done {
        const std::function<void()>& f;
        ~Done() {
            if (f) f();
        }
    } on_done{done};
    if (!apply(manifest)) return unit;  // nothing to change
    return write_folded(dir, manifest);
}

// `entry` set in the manifest in place of the entry of its name, or added; where it now lies.
Sw2CacheManifestEntry& place_manifest_entry(Sw2CacheManifest& manifest, Sw2CacheManifestEntry entry) {
    for (Sw2CacheManifestEntry& e : manifest.entries) {
        if (e.entry_name == entry.entry_name) {
            e = std::move(entry);
            return e;
        }
    }
    return manifest.entries.emplace_back(std::move(entry));
}

}  // namespace

namespace {

// Two calls that differ show that the file was replaced in between; 0 stands for a manifest that
// cannot be found.
ino_t manifest_file(const std::string& dir) {
    struct stat st {};
    return ::stat(join_path(dir, kManifestName).c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

Sw2CacheManifest read_cache_manifest(const std::string& dir) {
    // Read without the lock: a manifest replaced between its read and its journal's (by a fold or
    // a whole write, which replace the manifest first) is read again.
    for (int attempt = 0;; ++attempt) {
        Sw2CacheManifest empty;
        const ino_t before = manifest_file(dir);
        auto raw = read_whole(join_path(dir, kManifestName));
        // A missing or non-UTF-8 manifest comes back without entries and without a replay. Text
        // that is UTF-8 but does not decode as version 2 also starts empty, yet goes on to the
        // journal if its head has a stamp.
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
        // The next journal matches while a fold has replaced the manifest but not yet renamed its
        // journal.
        for (const std::string& path : {journal_path(dir), next_journal_path(dir)}) {
            auto journal = read_whole(path);
            if (!journal) continue;
            const std::string_view lines(reinterpret_cast<const char*>(journal->data()), journal->size());
            if (journal_stamp(lines.substr(0, lines.find('\n'))) != stamp) continue;
            apply_journal(lines, manifest);
            return manifest;
        }
        // No journal matched. If the manifest is still the same file it simply has none; otherwise
        // it is read again, four times at most, and the last reading is returned.
        if (attempt == 3 || manifest_file(dir) == before) return manifest;
    }
}

std::string manifest_text(const Sw2CacheManifest& manifest) {
    std::string out;
    ManifestTextBuilder text(out, manifest.version, manifest.updated_at);
    for (const Sw2CacheManifestEntry& entry : manifest.entries) text.add_compact(json::encode_text(entry));
    text.finish();
    return out;
}

// Stores the caller's list as the whole manifest and sets its `version` and `updated_at` to what
// is written. Journal changes the caller has not read into `manifest` are dropped, so reading,
// editing and writing belong under one hold of manifest_lock().
Status<std::string> write_cache_manifest(const std::string& dir, Sw2CacheManifest& manifest) {
    std::lock_guard<std::recursive_mutex> lock(manifest_lock());
    return write_folded(dir, manifest);
}

// Changes the manifest in memory only; write_cache_manifest has to store it.
void upsert_manifest_entry(Sw2CacheManifest& manifest, std::string_view name, uint64_t size, uint64_t last_modified,
                           const Sw2MetaOnly& meta) {
    place_manifest_entry(manifest, {std::string(name), size, last_modified, unix_time_ms(), true, meta});
}

Status<std::string> commit_manifest_entry(const std::string& dir, std::string_view name, uint64_t size,
                                          uint64_t last_modified, Sw2MetaOnly& meta) {
    // The entry holds `meta` for the change, wherever the change puts it, and hands it back.
    Sw2CacheManifestEntry entry{std::string(name), size, last_modified, unix_time_ms(), true, std::move(meta)};
    // Follows the entry to wherever it lies. When the change is journalled nothing moves, `done`
    // is not called and HandBack returns `meta`. When the manifest is written whole, `done`
    // returns it before that manifest is destroyed and clears `held`, so that HandBack does not
    // follow a dangling pointer.
    Sw2CacheManifestEntry* held = &entry;
    struct HandBack {
        Sw2MetaOnly& to;
        Sw2CacheManifestEntry*& from;
        ~HandBack() {
            if (from != nullptr) to = std::move(from->meta);
        }
    } hand_back{meta, held};
    return commit_change(
        dir, [&] { return entry_record(entry); },
        [&](Sw2CacheManifest& manifest) {
            held = &place_manifest_entry(manifest, std::move(entry));
            return true;
        },
        [&] {
            meta = std::move(held->meta);
            held = nullptr;
        });
}

// With a journal to continue, the removal is appended whether or not the entry exists; without
// one, the lambda's false spares the write when nothing was erased.
Status<std::string> commit_manifest_removal(const std::string& dir, std::string_view name) {
    return commit_change(dir, [&] { return removal_record(name); }, [&](Sw2CacheManifest& manifest) {
        return std::erase_if(manifest.entries, [&](const Sw2CacheManifestEntry& e) { return e.entry_name == name; }) > 0;
    });
}

Result<std::vector<Sw2CacheFileInfo>> scan_cache_entries(const std::string& dir) {
    std::vector<Sw2CacheFileInfo> out;
    bool metadata_failed = false;
    auto listed = platform::visit_folder(dir, [&](int folder_fd, const char* entry) {
        struct stat st {};
        // Links are not followed, so a symbolic link is no regular file here and is left out of
        // the list.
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
    // Newest first; files of the same time go by name in descending order, so b comes before a
    // whatever the folder's own order.
    std::sort(out.begin(), out.end(), [](const Sw2CacheFileInfo& a, const Sw2CacheFileInfo& b) {
        if (a.last_modified != b.last_modified) return a.last_modified > b.last_modified;
        return a.name > b.name;
    });
    return out;
}

Result<Sw2CacheManifestStats> get_sw2_cache_manifest_stats(const std::string& dir) {
    auto scanned = scan_cache_entries(dir);
    if (!scanned) return err(scanned.error());
    // Points into `scanned`, which has to stay unchanged while the map is in use.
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
        // Size and time both have to agree. A file now of 120 bytes whose entry says 100 counts
        // twice: the entry as stale here, the file as missing below.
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
    // The argument array takes writable strings, hence the local copies. No shell is involved, so
    // the folder goes over as one argument whatever characters it holds.
    std::string program = "xdg-open";
    std::string argument = dir;
    char* argv[] = {program.data(), argument.data(), nullptr};
    // posix_spawnp returns its error number, so errno is not consulted here.
    const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return err("Failed to open SW2 cache directory: " + errno_text(rc));
    int status = 0;
    // Blocks until xdg-open ends and reaps it; a wait interrupted by a signal is taken up again.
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
