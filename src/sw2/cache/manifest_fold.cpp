// The fold of the manifest's journal into a new manifest: streamed from the two files (mapped,
// not read into memory) into the new manifest one entry at a time, so that its memory does not
// grow with the manifest, and run on a thread of its own, so that no commit waits for it.

#include "sw2/cache/cache_store.hpp"

#include "json/record.hpp"
#include "platform/files/files.hpp"
#include "sw2/cache/cache_internal.hpp"
#include "sw2/cache/manifest_journal.hpp"
#include "sw2/cache/manifest_records.hpp"
#include "text/utf8.hpp"

#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace tillerwise::shell::sw2::cache::detail {
namespace {

// The entries of a manifest text as its reader decodes them, each kept as its name and the span
// of text it was read from (whether that span is already its written form), not as a value.
struct ScannedEntry {
    std::string name;
    std::string_view text;  // the written form, in the manifest when `owned` is empty
    std::string owned;
};

struct EntryScan {
    std::string_view input;
    std::vector<ScannedEntry> found;
};

// The manifest's record with its entries scanned: read by the same rules as the manifest itself.
struct ManifestScan {
    uint32_t version = 0;
    uint64_t updated_at = 0;
    EntryScan entries;
};

}  // namespace
}  // namespace tillerwise::shell::sw2::cache::detail

namespace tillerwise::core::json {

template <>
struct Codec<tillerwise::shell::sw2::cache::detail::EntryScan> {
    using Entry = tillerwise::shell::sw2::cache::Sw2CacheManifestEntry;
    using Scan = tillerwise::shell::sw2::cache::detail::EntryScan;

    template <unsigned F>
    static constexpr std::string_view expectation() { return "a sequence"; }
    // As a list of entries is read, each element decoded by itself and then let go.
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, Scan& out) {
        auto open = reader.begin_sequence();
        if (!open) return open;
        out.found.clear();
        std::string written;
        for (bool first = true;; first = false) {
            auto more = reader.next_element(first);
            if (!more) return detail::fail(more);
            if (!*more) break;
            reader.skip_whitespace();
            const std::size_t start = reader.index();
            Entry entry{};
            auto s = Codec<Entry>::template read_text<F>(reader, entry);
            if (!s) return Err<Error>{detail::finish_array_error(reader, std::move(s).error())};
            const std::string_view text = out.input.substr(start, reader.index() - start);
            written.clear();
            tillerwise::shell::sw2::cache::detail::append_pretty_json(written, encode_text(entry), 2);
            auto& scanned = out.found.emplace_back();
            scanned.name = std::move(entry.entry_name);
            if (written == text) {
                scanned.text = text;
            } else {
                scanned.owned = written;  // not as written here: written anew
            }
        }
        reader.end_array();
        return unit;
    }
};

template <>
struct RecordContract<tillerwise::shell::sw2::cache::detail::ManifestScan> {
    using T = tillerwise::shell::sw2::cache::detail::ManifestScan;
    static constexpr std::string_view name = "Sw2CacheManifest";
    static constexpr auto fields = std::make_tuple(field("version", &T::version), field("updatedAt", &T::updated_at),
                                                   field("entries", &T::entries));
};

}  // namespace tillerwise::core::json

namespace tillerwise::shell::sw2::cache {

namespace json = core::json;
using namespace detail;

namespace {

// A file's first `size` bytes mapped for reading.
class MappedFile {
public:
    MappedFile(int fd, std::size_t size) : size_(size) {
        if (size == 0) return;
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at != MAP_FAILED) data_ = static_cast<const char*>(at);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<char*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    bool ok() const { return size_ == 0 || data_ != nullptr; }
    std::string_view text() const { return data_ ? std::string_view(data_, size_) : std::string_view(); }

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

// One entry of the folded manifest: its written form (pretty) or its compact text.
struct Slot {
    std::string_view text;
    std::string owned;
    bool pretty = true;
    bool live = true;
    std::string_view view() const { return owned.empty() ? text : std::string_view(owned); }
};

// The folded manifest stamped `stamp`: the manifest text read as `read_cache_manifest` reads it
// (the journal applied, an entry found by name), handed to `sink` in pieces of about 256 KiB.
bool write_folded_text(std::string_view manifest, std::string_view journal, uint64_t stamp,
                       const std::function<bool(std::string_view)>& sink) {
    std::vector<Slot> slots;
    // The live entries of each name, first first (a manifest written elsewhere may repeat one).
    std::unordered_map<std::string, std::deque<std::size_t>> at;
    std::vector<ScannedEntry> scanned;
    if (core::text::is_valid_utf8(manifest)) {
        json::TextReader reader(manifest);
        ManifestScan scan;
        scan.entries.input = manifest;
        if (json::decode_in_place(reader, scan) && reader.expect_end() && scan.version == 2) {
            scanned = std::move(scan.entries.found);
        }
        slots.reserve(scanned.size());
        for (ScannedEntry& e : scanned) {
            at[e.name].push_back(slots.size());
            slots.push_back({e.text, std::move(e.owned), true, true});
        }
        for_each_journal_change(journal, [&](JournalChange& change) {
            if (change.upsert) {
                Slot slot{{}, {}, false, true};
                std::string encoded = json::encode_text(change.entry);
                if (encoded == change.entry_text) {
                    slot.text = change.entry_text;
                } else {
                    slot.owned = std::move(encoded);
                }
                std::deque<std::size_t>& live = at[change.entry.entry_name];
                if (live.empty()) {
                    live.push_back(slots.size());
                    slots.push_back(std::move(slot));
                } else {
                    slots[live.front()] = std::move(slot);
                }
            } else if (auto found = at.find(std::string(change.removed)); found != at.end() && !found->second.empty()) {
                slots[found->second.front()].live = false;
                found->second.pop_front();
            }
        });
    }
    constexpr std::size_t kPiece = std::size_t{256} << 10;
    std::string out;
    out.reserve(kPiece + (kPiece >> 2));
    ManifestTextBuilder text(out, 2, stamp);
    for (const Slot& slot : slots) {
        if (!slot.live) continue;
        slot.pretty ? text.add_pretty(slot.view()) : text.add_compact(slot.view());
        if (out.size() >= kPiece) {
            if (!sink(out)) return false;
            out.clear();
        }
    }
    text.finish();
    return sink(out);
}

constexpr std::string_view kFoldTempName = "twwrite-manifest-fold.tmp";

struct Snapshot {
    uint64_t stamp = 0;  // of the manifest folded
    uint64_t folded = 0;  // of the new one
    int manifest = -1;
    int journal = -1;
    std::size_t manifest_size = 0;
    std::size_t journal_size = 0;  // the changes folded: the journal's bytes up to here
    ino_t journal_file = 0;
    ~Snapshot() {
        if (manifest >= 0) ::close(manifest);
        if (journal >= 0) ::close(journal);
    }
};

// The manifest and the journal that continues it as they are now; false when there is none.
bool take_snapshot(const std::string& dir, Snapshot& s) {
    const std::optional<uint64_t> stamp = stored_manifest_stamp(dir);
    if (!stamp) return false;
    s.stamp = *stamp;
    s.manifest = ::open(join_path(dir, kManifestName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    s.journal = open_continuing_journal(dir, s.stamp, O_RDONLY);
    struct stat m {}, j {};
    if (s.manifest < 0 || s.journal < 0 || ::fstat(s.manifest, &m) != 0 || ::fstat(s.journal, &j) != 0) return false;
    s.manifest_size = static_cast<std::size_t>(m.st_size);
    s.journal_size = static_cast<std::size_t>(j.st_size);
    s.journal_file = j.st_ino;
    s.folded = new_manifest_stamp(dir);
    // The one opened is the one stamped.
    std::string head(128, '\0');
    const ssize_t n = ::pread(s.manifest, head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return manifest_stamp(head) == s.stamp;
}

// Writes all of `data` to `fd`.
bool write_text(int fd, std::string_view data) {
    return platform::write_all(fd, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
}

// Writes `data` at the end of `fd` (`at` bytes so far) and waits for it to reach the disk, so that
// a large file is written out a piece at a time and never holds up another file's sync (which
// takes the file system's pending writes with it) by more than a piece.
bool write_out(int fd, std::string_view data, uint64_t& at) {
    if (!write_text(fd, data)) return false;
    (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(data.size()),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    at += data.size();
    return true;
}

// Appends the journal's bytes from `from` to its end (now) to `out`; the end, or none.
std::optional<std::size_t> copy_journal_tail(int journal, std::size_t from, int out) {
    struct stat st {};
    if (::fstat(journal, &st) != 0 || static_cast<std::size_t>(st.st_size) < from) return std::nullopt;
    std::string tail(static_cast<std::size_t>(st.st_size) - from, '\0');
    if (::pread(journal, tail.data(), tail.size(), static_cast<off_t>(from)) != static_cast<ssize_t>(tail.size()) ||
        !write_text(out, tail)) {
        return std::nullopt;
    }
    return from + tail.size();
}

}  // namespace

bool fold_manifest_journal(const std::string& dir) {
    Snapshot snapshot;
    {
        std::lock_guard<std::recursive_mutex> lock(manifest_lock());
        if (!take_snapshot(dir, snapshot)) return false;
    }
    // The new manifest is written beside the old one while changes go on being committed, and
    // then its journal (under the next journal's name): the header and the changes committed
    // meanwhile, the journal's bytes past the snapshot.
    // The new file is locked while it is written: one fold at a time, of this process or another
    // (a file that a stopped fold left is not).
    const std::string temp = join_path(dir, kFoldTempName);
    const std::string next = next_journal_path(dir);
    (void)platform::remove_abandoned_temp_files(dir, [](std::string_view name) { return name == kFoldTempName; });
    const int out = platform::create_owned_temp_file(temp, 0666);
    if (out < 0) return false;
    const int next_fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
    const auto give_up = [&] {
        ::close(out);
        ::unlink(temp.c_str());
        if (next_fd >= 0) {
            ::close(next_fd);
            ::unlink(next.c_str());
        }
        return false;
    };
    bool written = next_fd >= 0;
    if (written) {
        const MappedFile manifest(snapshot.manifest, snapshot.manifest_size);
        const MappedFile journal(snapshot.journal, snapshot.journal_size);
        uint64_t at = 0;
        written = manifest.ok() && journal.ok() &&
                  write_folded_text(manifest.text(), journal.text(), snapshot.folded,
                                    [&](std::string_view piece) { return write_out(out, piece, at); }) &&
                  ::fdatasync(out) == 0;
    }
    std::optional<std::size_t> copied;
    if (written && write_text(next_fd, journal_header(snapshot.folded))) {
        copied = copy_journal_tail(snapshot.journal, snapshot.journal_size, next_fd);
    }
    if (!copied || ::fdatasync(next_fd) != 0) return give_up();

    // Put in place if the manifest and its journal are still the ones folded, with what was
    // committed since the copy. A stop at any point leaves a manifest and the journal that
    // continues it: the new manifest's journal is whole before the manifest is renamed, and is
    // found under the next journal's name until it has been renamed too.
    std::lock_guard<std::recursive_mutex> lock(manifest_lock());
    if (stored_manifest_stamp(dir) != snapshot.stamp) return give_up();
    const int journal = open_continuing_journal(dir, snapshot.stamp, O_RDONLY);
    struct stat now {};
    const bool same = journal >= 0 && ::fstat(journal, &now) == 0 && now.st_ino == snapshot.journal_file;
    if (same && static_cast<std::size_t>(now.st_size) > *copied) {
        copied = copy_journal_tail(journal, *copied, next_fd);
        if (copied && ::fdatasync(next_fd) != 0) copied.reset();
    }
    if (journal >= 0) ::close(journal);
    if (!same || !copied || ::rename(temp.c_str(), join_path(dir, kManifestName).c_str()) != 0) return give_up();
    ::close(out);
    ::close(next_fd);
    // The manifest's new name is stored before any change goes to its journal; the journal's own
    // rename need not be (until then it is read as the next journal).
    (void)sync_cache_dir(dir);
    (void)::rename(next.c_str(), journal_path(dir).c_str());
    return true;
}

namespace detail {
namespace {

// Whether the journal has grown as large as its manifest (asked again once the fold's turn comes:
// a fold that ran meanwhile may have answered it).
bool wants_fold(const std::string& dir) {
    struct stat journal {}, manifest {};
    return ::stat(journal_path(dir).c_str(), &journal) == 0 && ::stat(join_path(dir, kManifestName).c_str(), &manifest) == 0 &&
           journal_wants_fold(static_cast<uint64_t>(journal.st_size), static_cast<uint64_t>(manifest.st_size));
}

// The folds asked for, run one after another on a thread of their own, which the end of the
// process waits for.
class FoldQueue {
public:
    ~FoldQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    void request(const std::string& dir) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ || !waiting_.insert(dir).second) return;
            queue_.push_back(dir);
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake_.notify_all();
    }
    void finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return queue_.empty() && !running_; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;  // what is left stays in the journal
            const std::string dir = std::move(queue_.front());
            queue_.pop_front();
            waiting_.erase(dir);
            running_ = true;
            lock.unlock();
            // A fold that could not be put in place is asked for again by the next change.
            if (wants_fold(dir)) (void)fold_manifest_journal(dir);
            lock.lock();
            running_ = false;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::set<std::string> waiting_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

FoldQueue& fold_queue() {
    static FoldQueue queue;
    return queue;
}

}  // namespace

void request_manifest_fold(const std::string& dir) { fold_queue().request(dir); }

}  // namespace detail

void finish_manifest_folds() { fold_queue().finish(); }

}  // namespace tillerwise::shell::sw2::cache
