#pragma once
// The SW2 log cache folder: entry names and the cache's own internal names, the manifest
// "sw2-cache-manifest-v1.json" (read whole with the journal of changes beside it; a change is one
// append to the journal under one process-wide lock, and once the journal has grown as large as
// the manifest it is folded into a manifest replaced atomically, in the background), the folder
// scan, reads and atomic writes of one entry, the payload wrapper "TWCZ1", the listing, the
// boat-number repair and the metadata rewrite.
//
// Every operation takes the cache folder's path (`sw2_cache_dir` resolves and creates it);
// failures are English message texts.

#include "base/result.hpp"
#include "json/value.hpp"
#include "sw2/meta_only.hpp"
#include "sw2/open_summary.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell::platform {
class App;
}

namespace tillerwise::shell::sw2::cache {

using core::Result;
using core::Status;
using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kCacheFolderName = "sw2-cache";
inline constexpr std::string_view kManifestName = "sw2-cache-manifest-v1.json";
inline constexpr std::string_view kManifestTempName = "sw2-cache-manifest-v1.json.tmp";
inline constexpr std::string_view kManifestJournalName = "sw2-cache-manifest-v1.journal";
inline constexpr std::string_view kManifestNextJournalName = "sw2-cache-manifest-v1.journal.next";
inline constexpr std::string_view kRepairMarkerName = "boat-number-repair-v1.complete";
inline constexpr std::string_view kRepairMarkerContent = "TillerwiseBoatNumberRepair/v1\n";
inline constexpr std::string_view kCacheDirStateName = "Tillerwise app cache";
inline constexpr std::string_view kPayloadMagic = "TWCZ1\n";

// Milliseconds since the Unix epoch (0 before it, saturating).
uint64_t unix_ms(int64_t seconds, int64_t nanoseconds);
uint64_t unix_time_ms();

// The data folder joined with "sw2-cache", created with its parents on every call.
Result<std::string> sw2_cache_dir_in(const std::string& data_folder);
Result<std::string> sw2_cache_dir(const platform::App& app);

// ---- names --------------------------------------------------------------------------
Result<std::string> check_entry_name_chars(std::string_view name);
Result<std::string> validate_cache_entry_name(std::string_view name);
Result<std::string> validate_write_id(std::string_view id);
bool is_sw2_entry_name(std::string_view name);
bool is_internal_cache_file(std::string_view name);
Result<std::string> cache_entry_path(const std::string& dir, std::string_view name);
Result<std::string> stage_file_path(const std::string& dir, std::string_view write_id);
// "twwrite-<seconds>-<nanoseconds><suffix>" from the current time.
std::string make_write_id(std::string_view suffix);

// `name` inside the folder `dir`.
std::string join_path(const std::string& dir, std::string_view name);

// ---- entries ------------------------------------------------------------------------
struct Sw2CacheEntryStat {
    std::string name;
    uint64_t size = 0;
    uint64_t last_modified = 0;
};

// A regular file (links not followed): its size and modification time.
Result<Sw2CacheEntryStat> open_cache_entry_file(const std::string& path);
Result<Sw2CacheEntryStat> stat_cache_file(const std::string& path);

// The SW2 bytes of a stored payload: wrapped payloads unzipped, plain ones as they are.
Result<Bytes> gunzip_bytes(std::span<const uint8_t> bytes);
Result<Bytes> unwrap_disk_cache_payload_owned(Bytes bytes);

Result<core::sw2::Sw2MetaOnly> read_sw2_entry_meta(const std::string& path);
// The same for a plain SW2 file that this process has written and keeps (an import's stage),
// read through a mapping: only the parts that the summary reads are read.
Result<core::sw2::Sw2MetaOnly> read_staged_sw2_meta(const std::string& path);
Result<Bytes> read_sw2_cache_entry_bytes(const std::string& dir, std::string_view name);

// Creates `path` new (0666 before the umask), writes it and, with `sync`, syncs it; removed on
// failure. An import stage is written unsynced: its commit syncs what it promotes.
Status<std::string> write_staged_sw2_file(const std::string& path, std::span<const uint8_t> bytes, bool sync = true);
// Syncs the file at `path` to storage.
Status<std::string> sync_cache_file(const std::string& path);
Status<std::string> sync_cache_dir(const std::string& dir);

// The metadata record of stored bytes (plain or wrapped) that every reader can read whole: the
// validating open, then every data block as the readers check it (version 4: each block's
// checksum and decoding; versions 1-3: the whole decode).
Result<core::sw2::Sw2MetaOnly> readable_log_meta(std::span<const uint8_t> stored);

// Atomic replacement of one entry (new staged file, sync, rename, folder sync) and a
// best-effort refresh of its manifest entry. Bytes (plain or wrapped) that are not an SW2 log
// the readers can read whole (`readable_log_meta`) are refused before anything is written.
Result<Sw2CacheEntryStat> write_cache_entry_bytes(const std::string& dir, std::string_view name,
                                                  std::span<const uint8_t> bytes);
Status<std::string> remove_sw2_cache_entry(const std::string& dir, std::string_view name);

// The JSON side files that the page keeps beside the logs (the SailGP session catalogue), by
// name; no other name is written. The bytes must be one JSON document of at most 16 MiB; they
// replace the file whole (staged, renamed over it, the folder synced).
inline constexpr std::string_view kCacheSideFiles[] = {"sailgp-session-race-catalog.json"};
inline constexpr std::size_t kCacheSideFileMaxBytes = 16u * 1024u * 1024u;
bool is_cache_side_file(std::string_view name);
Result<Sw2CacheEntryStat> write_cache_side_file(const std::string& dir, std::string_view name,
                                                std::span<const uint8_t> bytes);

// ---- manifest -----------------------------------------------------------------------
struct Sw2CacheManifestEntry {
    std::string entry_name;
    uint64_t size = 0;
    uint64_t last_modified = 0;
    uint64_t indexed_at = 0;
    bool native_decode_ready = true;
    core::sw2::Sw2MetaOnly meta;
};

struct Sw2CacheManifest {
    uint32_t version = 0;
    uint64_t updated_at = 0;
    std::vector<Sw2CacheManifestEntry> entries;
};

// The lock around every read-change-write of the manifest, which its writes take themselves
// (a caller may hold it around a read and a write of its own).
std::recursive_mutex& manifest_lock();

// The manifest with the changes of its journal applied.
Sw2CacheManifest read_cache_manifest(const std::string& dir);
// Version 2, a new `updatedAt` (the current time, later than the one replaced), pretty text;
// new temporary copy, sync, rename, folder sync; then an empty journal. Under `manifest_lock`.
Status<std::string> write_cache_manifest(const std::string& dir, Sw2CacheManifest& manifest);
// One entry's record set (as `upsert_manifest_entry` sets it) or dropped, as one synced append to
// the journal: the cost does not grow with the manifest, and a journal grown as large as the
// manifest is folded in the background. Under `manifest_lock`. The entry is made of `meta`
// itself, which is moved into it for the change and handed back afterwards.
Status<std::string> commit_manifest_entry(const std::string& dir, std::string_view name, uint64_t size,
                                          uint64_t last_modified, core::sw2::Sw2MetaOnly& meta);
Status<std::string> commit_manifest_removal(const std::string& dir, std::string_view name);
// Folds the journal into a new manifest now, as the background fold does: the manifest as
// `read_cache_manifest` reads it, streamed from the files (entries already in their written form
// copied as they stand) into a new manifest, which replaces the old one and its journal only if
// no other write replaced them meanwhile (the changes committed meanwhile go into its journal).
// Takes `manifest_lock` for its first and last steps only. False when nothing was replaced.
bool fold_manifest_journal(const std::string& dir);
// Waits until no background fold waits or runs (not under `manifest_lock`, which a fold takes).
void finish_manifest_folds();
void upsert_manifest_entry(Sw2CacheManifest& manifest, std::string_view name, uint64_t size, uint64_t last_modified,
                           const core::sw2::Sw2MetaOnly& meta);
std::string manifest_text(const Sw2CacheManifest& manifest);

struct Sw2CacheFileInfo {
    std::string name;
    uint64_t size = 0;
    uint64_t last_modified = 0;
};

// Regular, non-internal files, newest first (equal times: name descending).
Result<std::vector<Sw2CacheFileInfo>> scan_cache_entries(const std::string& dir);

struct Sw2CacheManifestStats {
    bool native = true;
    uint32_t version = 2;
    uint64_t updated_at = 0;
    uint64_t sw2_entry_count = 0;
    uint64_t manifest_entry_count = 0;
    uint64_t valid_entry_count = 0;
    uint64_t stale_entry_count = 0;
    uint64_t missing_entry_count = 0;
    bool needs_repair = false;
};
Result<Sw2CacheManifestStats> get_sw2_cache_manifest_stats(const std::string& dir);

// Runs the system's file browser on the folder ("xdg-open" here) and waits for it.
Status<std::string> open_sw2_cache_dir(const std::string& dir);

// ---- listing ------------------------------------------------------------------------
struct Sw2CacheListingFileMeta {
    std::string name;
    std::string file_name;
    std::string cache_entry_name;
    uint64_t size = 0;
    uint64_t last_modified = 0;
};
struct Sw2CacheListingEntry {
    std::string entry_name;
    std::string handle_name;
    Sw2CacheListingFileMeta file_meta;
    core::sw2::Sw2MetaOnly meta;
};
struct Sw2CacheListing {
    std::vector<Sw2CacheListingEntry> entries;
    uint64_t scanned = 0;
    uint64_t parsed = 0;
    uint64_t skipped = 0;
    bool truncated = false;
    bool native = true;
};
Result<Sw2CacheListing> list_sw2_cache_entry_meta_internal(const std::string& dir, std::optional<uint32_t> limit,
                                                           std::optional<uint32_t> deadline_ms);

// ---- repair and rewrite ---------------------------------------------------------------
struct Sw2CacheDirState {
    std::string name;
    std::optional<std::string> boat_number_repair_error;
};
// The count of rewritten logs. Logs that cannot be read or rewritten are skipped.
Result<uint64_t> repair_legacy_cache_boat_numbers(const std::string& dir);
// `patched_meta` is the whole metadata as the entry's summary gives it with the page's changes;
// a version 4 entry keeps the stored members it does not name.
Result<core::sw2::Sw2MetaOnly> rewrite_sw2_cache_entry_metadata(const std::string& dir, std::string_view name,
                                                                const core::json::Value& patched_meta);

// ---- open preparation -----------------------------------------------------------------
Result<core::sw2::Sw2CacheOpenColumnarResult> prepare_sw2_cache_entry_open_columnar_packed(
    const std::string& dir, std::string_view name, const std::optional<std::vector<std::string>>& keep_keys);

// What the import framework's saved-log preparation answers.
struct SavedLogOpenPrepared {
    core::json::Value diagnostics;  // an object
    core::json::Value meta;
    core::json::Value summary;
    Bytes payload;
    // The bytes given are the prepared copy as they are; `payload` is left empty.
    bool input_unchanged = false;
};
// Prepares the saved log `bytes` (they outlive the call).
using SavedLogOpenPreparer = Result<SavedLogOpenPrepared> (*)(std::span<const uint8_t> bytes);
// The preparation the packed command calls; the store commands install the import
// framework's. Returns the one it replaces; null restores "unavailable".
SavedLogOpenPreparer set_saved_log_open_preparer(SavedLogOpenPreparer preparer);

// The packed reply: header length (u32 LE), the compact header, the payload.
Result<std::string> prepare_saved_log_cache_entry_packed(const std::string& dir, std::string_view name,
                                                         std::chrono::steady_clock::time_point submitted);

std::string listing_json(const Sw2CacheListing& listing);
std::string dir_state_json(const Sw2CacheDirState& state);
std::string entry_stat_json(const Sw2CacheEntryStat& stat);
std::string manifest_stats_json(const Sw2CacheManifestStats& stats);

}  // namespace tillerwise::shell::sw2::cache
