/*
 * Changes metadata inside stored logs: one pass corrects the boat number over a whole folder, and
 * a separate call patches the metadata of a single entry. Both hold entry_rewrite_lock() from
 * reading a log until its new bytes are stored, so neither undoes the other's work. The pass lists
 * the folder, rewrites log by log, removes the manifest, whose entries may no longer fit the
 * files, and last writes a marker that makes later calls return at once. An error while storing a
 * log keeps the marker from being written.
 */
#include "sw2/cache/cache_store.hpp"

#include "json/record.hpp"
#include "log_metadata/log_metadata.hpp"
#include "platform/files/files.hpp"
#include "platform/ipc/guarded.hpp"
#include "sw2/cache/cache_internal.hpp"
#include "sw2/file_version.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/legacy_rewrite.hpp"
#include "sw2_v4/metadata_rewrite.hpp"
#include "sw2_v4/reader.hpp"
#include "text/utf8.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace cache = tillerwise::shell::sw2::cache;

// Has to precede the encode_text call in dir_state_json, which needs the contract for this type.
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
using core::sw2::Sw2MetaOnly;
using namespace detail;

namespace {

platform::Guarded<bool>& repair_lock() {
    static platform::Guarded<bool> lock;
    return lock;
}

// Only `rewritten` is counted. Neither of the others is an error, so a skipped log does not hold
// back the marker and is not tried again once that is in place.
enum class ItemOutcome { left_alone, rewritten, skipped };

// One log of the repair. Reading and rewriting failures skip the log; failures to store the
// repaired file are errors.
Result<ItemOutcome> repair_one(const std::string& dir, const std::string& name) {
    const std::string path = join_path(dir, name);
    std::lock_guard<std::mutex> entry_lock(entry_rewrite_lock());
    struct stat st {};
    // lstat does not follow links, so a symbolic link is skipped and not replaced by a regular
    // file in the rename below.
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
        // `bytes` is passed on without a move, since the rewrite further down reads it again.
        auto opened = core::sw2_v4::Sw2V4File::open_owned(*bytes, 0);
        if (!opened) return ItemOutcome::skipped;
        file = *opened;
        auto value = file->metadata_value();
        if (!value || !value->is_object()) return ItemOutcome::skipped;
        metadata = std::move(*value);
    } else {
        auto meta = core::sw2_v4::parse_sw2_meta_bytes(*bytes);
        if (!meta) return ItemOutcome::skipped;
        metadata = json::Value::object();
        // For older logs the object holds just this number, null when there is none, so the
        // comparison below serves both kinds.
        metadata.set("boatNumber", meta->boat_number ? json::Value::signed_integer(*meta->boat_number) : json::Value());
    }
    const json::Value* stored = metadata.find("boatNumber");
    // The boat number is normalised alone, so no other metadata affects the result. When no number
    // comes out, `wanted` is null.
    json::Value probe = json::Value::object();
    probe.set("boatNumber", stored != nullptr ? *stored : json::Value());
    const auto normalised = core::log_metadata::normalize_log_metadata(probe).boat_number;
    const json::Value wanted = normalised ? json::Value::signed_integer(*normalised) : json::Value();
    // Compares by value across the two integer kinds: signed 7 equals unsigned 7. Text and
    // floating values count as no integer and match nothing, so such a log is rewritten even when
    // its number would come out the same. Unsigned values above INT64_MAX match nothing either, as
    // the signed type cannot hold them.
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
    // A version 4 log that lacks the member is rewritten even when `wanted` is null.
    if (stored != nullptr && same_integer(*stored, wanted)) return ItemOutcome::left_alone;
    metadata.set("boatNumber", wanted);
    Bytes rewritten;
    if (*version == 4) {
        auto out = core::sw2_v4::rewrite_sw2_v4_metadata_bytes(*bytes, metadata,
                                                               core::sw2_v4::Sw2V4WritePolicy::raw_all());
        if (!out) return ItemOutcome::skipped;
        rewritten = std::move(out->bytes);
    } else {
        auto out = core::sw2_v4::rewrite_sw2_boat_number_bytes(*bytes, 1);
        if (!out) return ItemOutcome::skipped;
        rewritten = std::move(*out);
    }
    // Lies in the log's own folder, because rename does not work across file systems and within
    // one replaces the log in a single step. A leftover of the same name is removed first.
    const std::string temp = join_path(dir, "twwrite-" + std::to_string(unix_time_ms()) + "-boat-repair.tmp");
    ::unlink(temp.c_str());
    auto written = write_staged_sw2_file(temp, rewritten);
    if (!written) return err(written.error());
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Kept before unlink, which can set errno itself.
        const int e = errno;
        ::unlink(temp.c_str());
        return err("Failed to save repaired log: " + errno_text(e));
    }
    // Syncing the folder makes the rename itself last through a crash.
    auto synced = sync_cache_dir(dir);
    if (!synced) return err(synced.error());
    return ItemOutcome::rewritten;
}

}  // namespace

Result<uint64_t> repair_legacy_cache_boat_numbers(const std::string& dir) {
    // Held until the function returns, so a second caller in this process waits and then usually
    // finds the marker.
    auto lock = repair_lock().lock();
    if (!lock) return err("Log number repair lock was poisoned.");
    const std::string marker = join_path(dir, kRepairMarkerName);
    // The content has to match in full; a marker with other text, or one that cannot be read, lets
    // the repair run again.
    if (auto content = read_whole(marker);
        content && std::string_view(reinterpret_cast<const char*>(content->data()), content->size()) ==
                       kRepairMarkerContent) {
        return uint64_t{0};
    }
    // Names are gathered before the work starts, because the repair creates and renames files in
    // this folder, and a listing still under way might show them. The raw bytes are kept, as the
    // lossy form, used for the name test and for messages, might not open the file.
    std::vector<std::string> names;
    auto listed = platform::visit_folder(dir, [&](int, const char* entry) {
        const std::string name = entry;
        if (is_sw2_entry_name(core::text::to_utf8_lossy(name))) names.push_back(name);
        return true;
    });
    if (!listed) {
        return err(std::string(listed.error().opening ? "Failed to scan saved logs: " : "Failed to inspect saved log: ") +
                   errno_text(listed.error().error));
    }
    uint64_t count = 0;
    std::optional<std::string> first_error;
    for (const std::string& name : names) {
        auto outcome = repair_one(dir, name);
        if (!outcome) {
            // The remaining logs are still tried; the first message is the one returned.
            if (!first_error) first_error = core::text::to_utf8_lossy(name) + ": " + outcome.error();
            continue;
        }
        if (*outcome == ItemOutcome::rewritten) ++count;
    }
    {
        // Done even after an error, because logs already rewritten may no longer have the size and
        // time their entries record. With one log rewritten, one that failed to be stored and one
        // left alone, the manifest is removed, the error is returned and the next call runs the
        // repair again.
        std::lock_guard<std::recursive_mutex> manifest(manifest_lock());
        const std::string manifest_path = join_path(dir, kManifestName);
        // The manifest goes first: without it read_cache_manifest does not look at journals,
        // whereas a manifest that had lost its journal would be read without the journal's
        // changes.
        if (::unlink(manifest_path.c_str()) != 0 && errno != ENOENT) {
            return err("Failed to refresh saved-log metadata: " + errno_text(errno));
        }
        // Its journals continue no manifest now; removed with it.
        (void)::unlink(join_path(dir, kManifestJournalName).c_str());
        (void)::unlink(join_path(dir, kManifestNextJournalName).c_str());
    }
    if (first_error) return err(*first_error);
    const std::string temp = join_path(dir, "twwrite-" + std::to_string(unix_time_ms()) + "-boat-marker.tmp");
    ::unlink(temp.c_str());
    // Staged and renamed like a log, so that the marker does not appear under its final name half
    // written.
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
    // Held from the read to the store; otherwise two patches could start from the same bytes and
    // the later one would undo the earlier. The mutex is not recursive, so nothing called below
    // may take it again.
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
        // Laid over the stored metadata: the members the page never saw (a FIT source archive,
        // members the metadata summary leaves out) stay.
        auto out = core::sw2_v4::rewrite_sw2_v4_metadata_over_stored(*bytes, patched_meta, speed_first());
        if (!out) return err(out.error());
        rewritten = std::move(out->bytes);
    } else {
        auto out = core::sw2_v4::rewrite_sw2_metadata_bytes(*bytes, patched_meta);
        if (!out) return err(out.error());
        rewritten = std::move(*out);
    }
    auto stored = write_cache_entry_bytes(dir, name, rewritten);
    if (!stored) return err(stored.error());
    // Read back from the stored file, so the caller gets what the log now holds and not the patch
    // it sent.
    return read_sw2_entry_meta(*path);
}

std::string dir_state_json(const Sw2CacheDirState& state) { return json::encode_text(state); }

}  // namespace tillerwise::shell::sw2::cache
