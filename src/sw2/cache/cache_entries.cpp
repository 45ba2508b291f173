/*
 * Checks names in the log cache folder and reads, writes and removes the files behind them. A name
 * is trimmed and validated before it is joined to the folder path. New content goes to a staged
 * file in the same folder, is renamed over its destination, and the folder is then synced. Entry
 * writes and removals finish by updating the manifest under its lock. Metadata reads of stored
 * entries undo an optional gzip wrapping and then pick a parser by file version.
 */
#include "sw2/cache/cache_store.hpp"

#include "codec/inflate.hpp"
#include "json/record.hpp"
#include "platform/files/files.hpp"
#include "sw2/cache/cache_internal.hpp"
#include "sw2/file_version.hpp"
#include "sw2_v4/analyses.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/reader.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace cache = tillerwise::shell::sw2::cache;

// Ties the JSON keys to the members for entry_stat_json; changing a string here changes the output
// that its readers see.
template <>
struct tillerwise::core::json::RecordContract<cache::Sw2CacheEntryStat> {
    using T = cache::Sw2CacheEntryStat;
    static constexpr std::string_view name = "Sw2CacheEntryStat";
    static constexpr auto fields =
        std::make_tuple(field("name", &T::name), field("size", &T::size), field("last_modified", &T::last_modified));
};

namespace tillerwise::shell::sw2::cache {

namespace json = core::json;
using core::err;
using core::unit;
using core::sw2::Sw2MetaOnly;
using namespace detail;

// ---- names --------------------------------------------------------------------------

Result<std::string> check_entry_name_chars(std::string_view name) {
    // The checks and the returned copy both use the trimmed view: " a.sw2 " comes back as "a.sw2".
    // Callers must go on with the returned name, not with their argument.
    const std::string_view t = core::text::trim_unicode_whitespace(name);
    // Joined to the folder, these two would name the folder itself or its parent.
    if (t == "." || t == "..") return err("Cache entry name is invalid.");
    if (t.empty()) return err("Cache entry name is empty.");
    // The limit counts bytes, as Linux file systems usually do for a file name: 128 two-byte
    // letters make 256 bytes and are refused.
    if (t.size() > 255) return err("Cache entry name is too long.");
    // decode_utf8 moves i past the character it decodes, so the loop has no step of its own.
    for (std::size_t i = 0; i < t.size();) {
        const char32_t c = core::text::decode_utf8(t, i);
        // The test needs whole characters. The controls 0x80 to 0x9F take two bytes in UTF-8, and
        // a bytewise test would also hit ordinary letters, such as "À", whose second byte is 0x80.
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (c == '/' || c == '\\' || control) {
            return err("Cache entry name must not contain path separators or control characters.");
        }
    }
    return std::string(t);
}

bool is_sw2_entry_name(std::string_view name) {
    // The comparison uses a lower-cased copy, so "Run.SW2" is an entry name too and keeps its own
    // spelling.
    const std::string t = core::text::trimmed_lower_ascii(name);
    return t.size() > 3 && t.ends_with(".sw2");
}

// Recognises the store's own files by fixed names and by name patterns, with case taken into
// account. Some patterns match anywhere in the name, so "run.sw2v4-candidate-1.sw2" is internal
// although it ends in ".sw2".
bool is_internal_cache_file(std::string_view name) {
    const std::string_view t = core::text::trim_unicode_whitespace(name);
    if (t == kManifestName || t == kManifestJournalName || t == kManifestNextJournalName || t == kRepairMarkerName) {
        return true;
    }
    if (t.size() >= 8 && t.starts_with("twwrite-") && t.ends_with(".tmp")) return true;
    if (t.size() >= 21 && t.ends_with(".sw2v4-migration.json")) return true;
    if (t.find(".sw2v4-candidate-") != std::string_view::npos) return true;
    if (t.find(".sw2v4-restore-") != std::string_view::npos) return true;
    if (t.size() >= 7 && t.find(".v3-") != std::string_view::npos && t.ends_with(".backup")) return true;
    return false;
}

Result<std::string> validate_cache_entry_name(std::string_view name) {
    auto checked = check_entry_name_chars(name);
    if (!checked) return checked;
    // Both tests are needed, because an internal file can carry the .sw2 ending and must not be
    // read, replaced or removed as an entry.
    if (!is_sw2_entry_name(*checked) || is_internal_cache_file(*checked)) {
        return err("Cache entry name must identify an .sw2 file.");
    }
    return checked;
}

Result<std::string> validate_write_id(std::string_view id) {
    auto checked = check_entry_name_chars(id);
    if (!checked) return checked;
    // The prefix and suffix are the ones is_internal_cache_file looks for, so a staged file counts
    // as internal while it lies in the folder.
    if (checked->size() < 8 || !checked->starts_with("twwrite-") || !checked->ends_with(".tmp")) {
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

// The suffix must end in ".tmp", or stage_file_path refuses the id. With 5 s and 120 ns on the
// clock, a bump of 3 and "-side.tmp", the id is "twwrite-5-123-side.tmp".
std::string make_write_id(std::string_view suffix) {
    static std::atomic<uint64_t> bump{0};
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    // Two ids of one nanosecond would clash at their exclusive create; a process-wide bump
    // keeps ids of this process apart.
    const uint64_t extra = bump.fetch_add(1) % 1000u;
    uint64_t nanos = static_cast<uint64_t>(t.tv_nsec);
    // The bump is added only while the sum stays below one second, so the printed number remains a
    // possible nanosecond count.
    if (nanos + extra < 1000000000u) nanos += extra;
    return "twwrite-" + std::to_string(t.tv_sec) + "-" + std::to_string(nanos) + std::string(suffix);
}

// ---- entries ------------------------------------------------------------------------

Result<Sw2CacheEntryStat> open_cache_entry_file(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link fails the next check even when it points
    // to a regular file.
    if (::lstat(path.c_str(), &st) != 0) return err("SW2 cache entry is unavailable.");
    if (!S_ISREG(st.st_mode)) return err("SW2 cache entry is not a regular file.");
    const std::string name = file_name_of(path);
    // A name that is not valid UTF-8 is reported as empty, since this record is also encoded as
    // JSON text; size and time are still filled in.
    return Sw2CacheEntryStat{core::text::is_valid_utf8(name) ? name : std::string(), static_cast<uint64_t>(st.st_size),
                             mtime_ms(st)};
}

Result<Sw2CacheEntryStat> stat_cache_file(const std::string& path) { return open_cache_entry_file(path); }

namespace detail {

bool is_wrapped(std::span<const uint8_t> bytes) {
    // The length is tested first, so that memcmp never reads past the end of a short buffer.
    return bytes.size() > 5 && bytes.size() >= kPayloadMagic.size() &&
           std::memcmp(bytes.data(), kPayloadMagic.data(), kPayloadMagic.size()) == 0;
}

}  // namespace detail

Result<Bytes> gunzip_bytes(std::span<const uint8_t> bytes) {
    if (is_wrapped(bytes)) {
        // The gzip stream begins right after the magic, so both the pointer and the length move by
        // the magic's size.
        auto out = core::codec::inflate_gzip(bytes.data() + kPayloadMagic.size(), bytes.size() - kPayloadMagic.size(),
                                             std::numeric_limits<std::size_t>::max());
        if (!out) return err("Failed to gunzip cached SW2 metadata: " + out.error());
        return std::move(*out);
    }
    return Bytes(bytes.begin(), bytes.end());
}

// Takes the buffer by value so that a payload without wrapping can be moved straight back out;
// gunzip_bytes would copy it.
Result<Bytes> unwrap_disk_cache_payload_owned(Bytes bytes) {
    if (is_wrapped(bytes)) return gunzip_bytes(bytes);
    return bytes;
}

namespace detail {

Result<Sw2MetaOnly> sw2_meta_of_bytes(std::span<const uint8_t> bytes) {
    auto version = core::sw2::sw2_file_version(bytes);
    if (!version) return err(version.error());
    // Version 4 has its own container, which must be opened before the summary can be taken; the
    // other versions go to one parser that works on the bytes directly.
    if (*version == 4) {
        // Read where the bytes lie: the summary keeps copies of what it holds.
        auto file = core::sw2_v4::Sw2V4File::open_buffer(core::sw2_v4::AlignedBuffer::borrow(bytes), 0);
        if (!file) return err(file.error());
        auto meta = core::sw2_v4::meta_only(**file);
        if (!meta) return err(meta.error());
        return std::move(*meta);
    }
    auto meta = core::sw2_v4::parse_sw2_meta_bytes(bytes);
    if (!meta) return err(meta.error());
    return std::move(*meta);
}

}  // namespace detail

namespace {

// Each data block of a version 4 file read once, with the checksum and decoding checks of the
// readers; the whole telemetry of a version 1-3 file decoded.
Status<std::string> check_every_block(std::span<const uint8_t> bytes) {
    auto version = core::sw2::sw2_file_version(bytes);
    if (!version) return err(version.error());
    if (*version != 4) {
        auto decoded = core::sw2_v4::parse_sw2_columnar_bytes(bytes, std::nullopt);
        if (!decoded) return err(decoded.error());
        return unit;
    }
    auto file = core::sw2_v4::open_sw2_v4_bytes(bytes, 0);
    if (!file) return err(file.error());
    core::sw2_v4::Sw2V4DecodeScratch scratch;
    // The block's position in the list is its id. The first block that fails ends the check with
    // that block's error.
    for (std::size_t id = 0; id < (*file)->blocks().size(); ++id) {
        // The callback drops the decoded bytes, because only the success of the read matters here;
        // one scratch object serves all blocks.
        auto read = core::sw2_v4::stream_sw2_v4_block(**file, static_cast<uint32_t>(id), scratch,
                                                      [](std::span<const uint8_t>) {});
        if (!read) return err(read.error());
    }
    return unit;
}

}  // namespace

Result<Sw2MetaOnly> readable_log_meta(std::span<const uint8_t> stored) {
    // Declared outside the branch because `bytes` may point into it until the last check is done;
    // inside, the span would dangle.
    Bytes unwrapped;
    std::span<const uint8_t> bytes = stored;
    if (is_wrapped(stored)) {
        auto inflated = gunzip_bytes(stored);
        if (!inflated) return err(inflated.error());
        unwrapped = std::move(*inflated);
        bytes = unwrapped;
    }
    auto meta = sw2_meta_of_bytes(bytes);
    if (!meta) return err(meta.error());
    // Metadata can be readable while a data block is damaged, so both checks must pass before the
    // record is returned.
    if (auto checked = check_every_block(bytes); !checked) return err(checked.error());
    return meta;
}

// Runs no check_every_block, so success means that the metadata could be read, not that each data
// block decodes.
Result<Sw2MetaOnly> read_sw2_entry_meta(const std::string& path) {
    auto checked = open_cache_entry_file(path);
    if (!checked) return err(checked.error());
    auto raw = read_whole(path);
    if (!raw) return err("Failed to read SW2 metadata.");
    auto bytes = unwrap_disk_cache_payload_owned(std::move(*raw));
    if (!bytes) return err(bytes.error());
    return sw2_meta_of_bytes(*bytes);
}

Result<Sw2MetaOnly> read_staged_sw2_meta(const std::string& path) {
    auto checked = open_cache_entry_file(path);
    if (!checked) return err(checked.error());
    // The file is mapped and parsed where it lies. The gzip wrapping is not undone here, unlike in
    // read_sw2_entry_meta.
    auto mapped = platform::MappedFile::open(path);
    if (!mapped) return err("Failed to read SW2 metadata.");
    return sw2_meta_of_bytes(mapped->bytes());
}

// Returns the bytes as stored: a wrapped entry comes back still wrapped, and the caller has to
// unwrap it.
Result<Bytes> read_sw2_cache_entry_bytes(const std::string& dir, std::string_view name) {
    auto path = cache_entry_path(dir, name);
    if (!path) return err(path.error());
    auto checked = open_cache_entry_file(*path);
    if (!checked) return err(checked.error());
    auto bytes = read_whole(*path);
    if (!bytes) return err("Failed to read SW2 cache entry bytes.");
    return std::move(*bytes);
}

Status<std::string> write_staged_sw2_file(const std::string& path, std::span<const uint8_t> bytes, bool sync) {
    const int fd = platform::create_owned_temp_file(path, 0666);
    if (fd < 0) return err("Failed to create staged SW2 file: " + errno_text(errno));
    // Holds the first failure. It is kept as text because the later close and unlink may change
    // errno.
    std::string failure;
    if (!platform::write_all(fd, bytes)) {
        failure = "Failed to write staged SW2 file: " + errno_text(errno);
    } else if (sync && ::fsync(fd) != 0) {
        failure = "Failed to sync staged SW2 file: " + errno_text(errno);
    }
    // close can report a write error that was held back until then, so its result counts too, but
    // it does not replace an earlier failure.
    if (::close(fd) != 0 && failure.empty()) failure = "Failed to write staged SW2 file: " + errno_text(errno);
    // A staged file that was not completely written is removed, so a failure leaves no partial
    // file to be renamed later.
    if (!failure.empty()) {
        ::unlink(path.c_str());
        return err(failure);
    }
    return unit;
}

namespace {

// Opens `path` with `flags` and syncs it; `what` names it in the failure.
Status<std::string> sync_opened(const std::string& path, int flags, std::string_view what) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return err("Failed to open " + std::string(what) + " for sync: " + errno_text(errno));
    if (::fsync(fd) != 0) {
        // Saved before close, which may overwrite errno.
        const int e = errno;
        ::close(fd);
        return err("Failed to sync " + std::string(what) + ": " + errno_text(e));
    }
    ::close(fd);
    return unit;
}

}  // namespace

Status<std::string> sync_cache_file(const std::string& path) {
    return sync_opened(path, O_RDONLY, "staged SW2 file");
}

Status<std::string> sync_cache_dir(const std::string& dir) {
    // A rename changes the folder, not the file, so the folder needs its own sync for the new name
    // to survive a power loss.
    return sync_opened(dir, O_RDONLY | O_DIRECTORY, "SW2 cache directory");
}

bool is_cache_side_file(std::string_view name) {
    // The comparison is exact, including case; the caller passes the name already trimmed.
    for (std::string_view known : kCacheSideFiles) {
        if (name == known) return true;
    }
    return false;
}

Result<Sw2CacheEntryStat> write_cache_side_file(const std::string& dir, std::string_view name,
                                                std::span<const uint8_t> bytes) {
    auto checked = check_entry_name_chars(name);
    if (!checked) return err(checked.error());
    // Only names on the fixed list are accepted, so this path cannot replace a log entry or the
    // manifest unless the list names it.
    if (!is_cache_side_file(*checked)) return err("Cache side file name is not one the page keeps.");
    if (bytes.empty()) return err("Cache side file bytes are empty.");
    if (bytes.size() > kCacheSideFileMaxBytes) return err("Cache side file is larger than 16 MiB.");
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The parsed document is thrown away; the bytes are stored exactly as given, with their
    // spacing and key order.
    if (!core::text::is_valid_utf8(text) || !core::json::parse(text)) {
        return err("Cache side file bytes are not a JSON document.");
    }
    const std::string destination = join_path(dir, *checked);
    struct stat st {};
    if (::lstat(destination.c_str(), &st) != 0) {
        // A missing destination is the normal first write; any other lstat error stops before a
        // file is staged.
        if (errno != ENOENT) return err("Cache side file destination is unavailable.");
    } else if (!S_ISREG(st.st_mode)) {
        return err("Cache side file destination is not a regular file.");
    }
    auto staged = stage_file_path(dir, make_write_id("-side.tmp"));
    if (!staged) return err(staged.error());
    auto written = write_staged_sw2_file(*staged, bytes);
    if (!written) return err(written.error());
    // Both names lie in one folder, so the rename replaces the destination in one step: a reader
    // sees the old file or the new one, never a mixture.
    if (::rename(staged->c_str(), destination.c_str()) != 0) {
        const int e = errno;
        ::unlink(staged->c_str());
        return err("Failed to finish the cache side file write: " + errno_text(e));
    }
    auto synced = sync_cache_dir(dir);
    // When this sync fails the caller gets an error, although the new file already stands under
    // its final name.
    if (!synced) return err(synced.error());
    return stat_cache_file(destination);
}

Result<Sw2CacheEntryStat> write_cache_entry_bytes(const std::string& dir, std::string_view name,
                                                  std::span<const uint8_t> bytes) {
    if (bytes.empty()) return err("SW2 cache write bytes are empty.");
    // Both paths are settled before the costly check of the log, so a bad entry name fails early.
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
    // Only a log the readers can open is stored: its metadata read and every data block checked
    // as the readers will check it come before any write.
    auto meta = readable_log_meta(bytes);
    // The check looks through a gzip wrapping, but the bytes are then written as they were given,
    // wrapped or not.
    if (!meta) return err("SW2 cache write bytes are not a readable SW2 log: " + meta.error());
    auto written = write_staged_sw2_file(*staged, bytes);
    if (!written) return err(written.error());
    if (::rename(staged->c_str(), destination->c_str()) != 0) {
        const int e = errno;
        ::unlink(staged->c_str());
        return err("Failed to finish SW2 cache byte write: " + errno_text(e));
    }
    auto synced = sync_cache_dir(dir);
    if (!synced) return err(synced.error());
    // Taken after the rename, because the manifest entry must carry the size and time of the file
    // in place; the listing reuses an entry only when both match.
    auto stat = stat_cache_file(*destination);
    if (!stat) return err(stat.error());
    // The manifest takes the record read above from the same bytes; its update is best-effort.
    {
        // Taken only for the manifest update, so the slow checks and file writes above do not hold
        // up other users of the manifest.
        std::lock_guard<std::recursive_mutex> lock(manifest_lock());
        (void)commit_manifest_entry(dir, stat->name, stat->size, stat->last_modified, *meta);
    }
    return stat;
}

Status<std::string> remove_sw2_cache_entry(const std::string& dir, std::string_view name) {
    auto path = cache_entry_path(dir, name);
    if (!path) return err(path.error());
    // The manifest is keyed by the trimmed name, so the name is taken from the checked path and
    // not from the argument.
    const std::string checked = file_name_of(*path);
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
        // A file that is already gone counts as removed, and the code goes on to clear its
        // manifest entry; repeating a removal therefore succeeds.
        if (errno != ENOENT) return err("SW2 cache entry is unavailable.");
    } else {
        if (!S_ISREG(st.st_mode)) return err("SW2 cache entry is not a regular file.");
        if (::unlink(path->c_str()) != 0) return err("Failed to remove SW2 cache entry.");
    }
    std::lock_guard<std::recursive_mutex> lock(manifest_lock());
    (void)commit_manifest_removal(dir, checked);
    return unit;
}

std::string entry_stat_json(const Sw2CacheEntryStat& stat) { return json::encode_text(stat); }

}  // namespace tillerwise::shell::sw2::cache
