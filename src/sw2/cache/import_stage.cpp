/*
 * Brings an import into the cache folder in two phases. Staging prepares the bytes as a version 4
 * file, writes it beside the entries under a temporary name and records its path under an id in
 * the shared stage state. A commit or an abort later takes that record out by its id, and the
 * commit renames the file to its entry name or recognises an identical entry that is already
 * there. The record in the map is what marks a stage file as owned, so commit failures that leave
 * a usable stage put the record back for another try. Before the first staging, files that look
 * like stages but have no record are deleted.
 */
#include "sw2/cache/import_stage.hpp"

#include "base/large_buffer.hpp"
#include "codec/hex.hpp"
#include "codec/sha256.hpp"
#include "imports/source_import.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "log_integrity/log_integrity.hpp"
#include "platform/files/files.hpp"
#include "sw2/cache/cache_internal.hpp"
#include "sw2_v4/metadata_rewrite.hpp"
#include "sw2_v4/prepared_import.hpp"
#include "text/text_buffer.hpp"
#include "text/utf8.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

// Maps the commit's answer to its JSON names, which mix two spellings and must stay as they are
// for the reader of the reply. The optional metadata is not listed here; `commit_result_json` adds
// it.
template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::sw2::cache::Sw2ImportCommitResult> {
    using T = tillerwise::shell::sw2::cache::Sw2ImportCommitResult;
    static constexpr std::string_view name = "Sw2ImportCommitResult";
    static constexpr auto fields = std::make_tuple(field("name", &T::name), field("size", &T::size),
                                                   field("last_modified", &T::last_modified),
                                                   field("reusedExisting", &T::reused_existing));
};

namespace tillerwise::shell::sw2::cache {

namespace json = core::json;
using core::err;
using core::unit;

namespace {

using clock = std::chrono::steady_clock;

double ms_since(clock::time_point t) { return std::chrono::duration<double, std::milli>(clock::now() - t).count(); }

std::string import_stage_errno_text(int e) { return std::strerror(e); }

bool is_import_stage_name(std::string_view name) {
    // The length test comes first because the suffix has 11 characters and size() - 11 would wrap
    // for a shorter name. "twwrite-5-7-import.tmp" matches, "twwrite-5-7.tmp" does not.
    return name.size() >= 11 && name.substr(0, 8) == "twwrite-" && name.substr(name.size() - 11) == "-import.tmp";
}

// Removes the regular stage files that no live stage owns. Items of other kinds that are
// named like a stage are left alone: they are not ours and must not block every import.
Status<std::string> remove_orphaned_stages(const std::string& dir, Sw2ImportStageState& state) {
    // The paths are copied under the lock, so the folder walk and its deletions run without
    // holding it.
    std::set<std::string> live;
    {
        auto stages = state.stages.lock();
        if (!stages) return err("SW2 import stage state lock was poisoned.");
        for (const auto& [id, record] : **stages) live.insert(record.path);
    }
    int unlink_error = 0;
    auto listed = platform::visit_folder(dir, [&](int folder_fd, const char* entry) {
        const std::string name = core::text::to_utf8_lossy(entry);
        if (!is_import_stage_name(name)) return true;
        // Built from the raw directory entry, not from the lossy text: a name that is not valid
        // UTF-8 would otherwise give a path to a different or nonexistent file.
        const std::string path = join_path(dir, entry);
        if (live.count(path) != 0) return true;
        struct stat st {};
        // The link itself is examined, not its target, so a symbolic link named like a stage is
        // not regular and stays. An item that has vanished since it was listed is passed over too.
        if (::fstatat(folder_fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return true;
        // A file that is already gone counts as removed. Any other failure is kept in
        // `unlink_error`, because the visitor's own answer carries no reason.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            unlink_error = errno;
            return false;
        }
        return true;
    });
    if (!listed) {
        return err(std::string(listed.error().opening ? "Failed to scan SW2 import stages: "
                                                      : "Failed to inspect SW2 import stage: ") +
                   import_stage_errno_text(listed.error().error));
    }
    if (unlink_error != 0) return err("Failed to remove orphaned SW2 import stage: " + import_stage_errno_text(unlink_error));
    return unit;
}

// Puts a record taken by a commit back under its id, so that the stage can be committed or aborted
// again. It takes the lock itself, so the caller must not hold it.
Status<std::string> restore(Sw2ImportStageState& state, const std::string& id, StagedImport record) {
    auto stages = state.stages.lock();
    if (!stages) return err("SW2 import stage state lock was poisoned.");
    (*stages)->emplace(id, std::move(record));
    return unit;
}

// The record goes back into the map; the message is the given failure unless the lock is
// poisoned.
std::string restored_failure(Sw2ImportStageState& state, const std::string& id, StagedImport record,
                             std::string message) {
    auto restored = restore(state, id, std::move(record));
    if (!restored) return restored.error();
    return message;
}

Status<std::string> update_manifest(const std::string& dir, const Sw2CacheEntryStat& stat,
                                    core::sw2::Sw2MetaOnly& meta) {
    // `commit_manifest_entry` expects this lock to be held. It moves `meta` into the entry and
    // hands it back afterwards, so the caller can still use `meta` for its answer.
    std::lock_guard<std::recursive_mutex> lock(manifest_lock());
    return commit_manifest_entry(dir, stat.name, stat.size, stat.last_modified, meta);
}

}  // namespace

namespace {

// The first staging of a process removes the stages an earlier run left.
Status<std::string> scan_orphans_once(const std::string& dir, Sw2ImportStageState& state) {
    // The lock is held through the whole scan, so concurrent first stagings wait for it and none
    // can create a stage while files are being removed. The flag is set only after success: a
    // failed scan fails this staging, and the next one scans again.
    auto scanned = state.orphan_scan_done.lock();
    if (!scanned) return err("SW2 import recovery state lock was poisoned.");
    if (!**scanned) {
        auto removed = remove_orphaned_stages(dir, state);
        if (!removed) return err(removed.error());
        **scanned = true;
    }
    return unit;
}

// Prepares plain SW2 bytes, which it takes, and writes them to a new stage; `source_bytes` is
// the size of the body they came in.
Result<Sw2ImportStaged> stage_plain_sw2(const std::string& dir, Sw2ImportStageState& state, std::vector<uint8_t> bytes,
                                        std::size_t source_bytes, clock::time_point start) {
    const auto prepare_start = clock::now();
    core::log_integrity::LogIntegrityContext context;
    // The preparation takes the buffer over, so `bytes` must not be used after this call; the
    // caller passes `source_bytes` separately for that reason.
    auto prepared = core::sw2_v4::prepare_imported_sw2_v4(
        std::move(bytes), core::sw2_v4::Sw2V4WritePolicy::speed_first(core::sw2_v4::Sw2V4Codec::lz4), context,
        static_cast<double>(unix_time_ms()));
    if (!prepared) return err(prepared.error());
    const double prepare_ms = ms_since(prepare_start);

    // The id is also what the file name is derived from, and its suffix is the one that
    // `is_import_stage_name` looks for. Changing one without the other would hide leftovers from
    // the scan.
    const std::string id = make_write_id("-import.tmp");
    auto path = stage_file_path(dir, id);
    if (!path) return err(path.error());
    const auto write_start = clock::now();
    // Unsynced: the commit syncs the file it promotes (a rewrite of its metadata replaces it).
    auto written = write_staged_sw2_file(*path, prepared->bytes, false);
    if (!written) {
        ::unlink(path->c_str());
        return err(written.error());
    }
    const double write_ms = ms_since(write_start);
    // Read before the swap below, which empties the buffer and releases its memory before the
    // reply text is built.
    const std::size_t staged_bytes = prepared->bytes.size();
    std::vector<uint8_t>().swap(prepared->bytes);
    {
        // The record is added only after the file has been written whole, so an id found in the
        // map stands for a finished stage.
        auto stages = state.stages.lock();
        if (!stages) return err("SW2 import stage state lock was poisoned.");
        if (!(*stages)->emplace(id, StagedImport{*path}).second) {
            ::unlink(path->c_str());
            return err("SW2 import stage id collision.");
        }
    }
    // Written as text piece by piece, at its size: the metadata summary can hold large members
    // (a log's start events), which are written from their stored bytes.
    const std::string pieces[] = {
        "{\"stageId\":" + json::to_text(json::Value::string(id)),
        ",\"sourceFormatVersion\":" + std::to_string(prepared->source_version),
        ",\"formatVersion\":4,\"sourceBytes\":" + std::to_string(source_bytes),
        ",\"stagedBytes\":" + std::to_string(staged_bytes),
        ",\"prepareMs\":" + json::to_text(json::Value::floating(prepare_ms)),
        ",\"writeMs\":" + json::to_text(json::Value::floating(write_ms)),
        ",\"totalMs\":" + json::to_text(json::Value::floating(ms_since(start))),
        ",\"diagnostics\":" + json::to_text(prepared->report),
        ",\"meta\":",
        json::encode_text(prepared->meta_only),
        ",\"summary\":" + json::encode_text(prepared->summary),
        ",\"logIntegrity\":" + core::log_integrity::log_integrity_result_to_json_text(prepared->log_integrity) + "}",
    };
    std::size_t size = 0;
    for (const std::string& piece : pieces) size += piece.size();
    std::string out;
    out.reserve(size);
    for (const std::string& piece : pieces) out += piece;
    return Sw2ImportStaged{id, std::move(out)};
}

// Leaves out of a metadata value the documents that exist only as the stored file's bytes
// (deferred values, such as a FIT source archive or a VTK log's start data): the page reads
// none of them from an import's answer, and the file keeps them.
void withhold_stored_documents(json::Value& meta) {
    // A deferred value is left as it is here, since it is the object holding it that drops it.
    // Arrays are not descended into.
    if (!meta.is_object() || meta.deferred_content() != nullptr) return;
    json::Members& members = meta.members();
    // The erase comes before the descent, so the recursion meets no deferred member. With D for a
    // deferred value, {"a":1,"b":D,"c":{"d":D}} becomes {"a":1,"c":{}}.
    std::erase_if(members, [](const json::Member& m) { return m.second.deferred_content() != nullptr; });
    for (json::Member& m : members) withhold_stored_documents(m.second);
}

}  // namespace

Result<std::string> stage_sw2_v4_import(const std::string& dir, Sw2ImportStageState& state,
                                        const std::string* raw_body) {
    const auto start = clock::now();
    // Runs before the body is looked at, so even a refused request can clear the leftovers.
    if (auto scanned = scan_orphans_once(dir, state); !scanned) return err(scanned.error());
    // Null means that the request carried no raw body; an empty body is a separate error.
    if (raw_body == nullptr) return err("SW2 import requires a raw binary IPC body; JSON byte arrays are forbidden.");
    if (raw_body->empty()) return err("SW2 import bytes are empty.");
    const std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(raw_body->data()), raw_body->size());
    auto bytes = gunzip_bytes(body);
    if (!bytes) return err(bytes.error());
    // The size passed on is that of the body as received. A 400-byte gzip body that unzips to 1000
    // bytes is reported with sourceBytes 400.
    auto staged = stage_plain_sw2(dir, state, std::move(*bytes), raw_body->size(), start);
    if (!staged) return err(staged.error());
    return std::move(staged->json);
}

// The entry for bytes already in memory as plain SW2. Nothing is unzipped here, so sourceBytes is
// the size of the buffer itself, and the caller gets the stage id beside the reply text so that it
// can abort the stage.
Result<Sw2ImportStaged> stage_sw2_v4_import_bytes(const std::string& dir, Sw2ImportStageState& state,
                                                  std::vector<uint8_t> bytes) {
    const auto start = clock::now();
    if (auto scanned = scan_orphans_once(dir, state); !scanned) return err(scanned.error());
    if (bytes.empty()) return err("SW2 import bytes are empty.");
    const std::size_t size = bytes.size();
    return stage_plain_sw2(dir, state, std::move(bytes), size, start);
}

namespace {

inline constexpr std::string_view kStagedRewriteFailed = "Failed to rewrite staged SW2 metadata: ";

// The staged file rewritten with `patched` laid over its metadata (the members the page never
// saw, such as a FIT source archive, stay) through a file of its own that then replaces it;
// the metadata written. On failure the staged file is as it was.
Result<core::sw2::Sw2MetaOnly> rewrite_staged_metadata(const std::string& dir, const std::string& staged_path,
                                                       const json::Value& patched) {
    // Mapped, so that the staged file's pages are given back as the rewrite reads them: it is
    // not resident beside the new file.
    auto staged = platform::MappedFile::open(staged_path);
    if (!staged) return err(std::string(kStagedRewriteFailed) + staged.error());
    // The result is a buffer of its own, so the mapping of the old file can be dropped before the
    // new file is written.
    auto out = core::sw2_v4::rewrite_sw2_v4_metadata_over_stored(staged->bytes(), patched, detail::speed_first(), true);
    if (!out) return err(std::string(kStagedRewriteFailed) + out.error());
    *staged = {};
    // The temporary file carries the stage suffix but has no record, so if the process dies before
    // the rename, the first staging of a later run removes it.
    auto temp = stage_file_path(dir, make_write_id("-import.tmp"));
    if (!temp) return err(std::string(kStagedRewriteFailed) + temp.error());
    // Written with the default sync, unlike a first stage. The commit relies on this and does not
    // sync a rewritten file again.
    auto written = write_staged_sw2_file(*temp, out->bytes);
    std::vector<uint8_t>().swap(out->bytes);
    // What the rewrite freed goes back to the system before the manifest is written.
    core::release_free_heap();
    // The metadata is read back from the new file before the rename, so a file whose summary
    // cannot be read never replaces the stage.
    if (written) {
        auto meta = read_staged_sw2_meta(*temp);
        if (!meta) {
            ::unlink(temp->c_str());
            return err(std::string(kStagedRewriteFailed) + meta.error());
        }
        // Both names are in the same folder, so the rename swaps the file in one step and the path
        // in the stage record stays valid.
        if (::rename(temp->c_str(), staged_path.c_str()) == 0) return meta;
        // A failed rename is turned into a failed write, so both share the removal of the
        // temporary file and the message below.
        written = err(import_stage_errno_text(errno));
    }
    ::unlink(temp->c_str());
    return err(std::string(kStagedRewriteFailed) + written.error());
}

}  // namespace

// Parses a source file, stages each SW2 log it yields and answers with one JSON text. A parse
// failure is an error of the call, but a staging failure still returns the parse result, with an
// empty "stages" list and the message in "stageError", so callers must look at that member.
Result<std::string> stage_import_source(const std::string& dir, Sw2ImportStageState& state,
                                        core::imports::NativeImportSourceRequest request) {
    // The source's digest, which the page's import identity names, taken from the bytes parsed
    // (mapped ones a step at a time, each step's pages given back behind it).
    core::codec::Sha256 hasher;
    // The digest has to be finished before the parse, which takes the request and its bytes over.
    if (!request.mapped_bytes.empty()) {
        core::visit_giving_pages_back(request.mapped_bytes,
                               [&hasher](std::span<const uint8_t> step) { hasher.update(step); });
    } else {
        hasher.update(request.bytes.data(), request.bytes.size());
    }
    const std::string source_sha256 = core::codec::to_hex(hasher.finish());
    const auto parse_start = std::chrono::steady_clock::now();
    auto parsed = core::imports::parse_native_import_source(std::move(request), static_cast<double>(unix_time_ms()));
    if (!parsed) return err(parsed.error());
    const double parse_ms = ms_since(parse_start);
    core::imports::NativeImportSourceResult& result = *parsed;
    // These point into `result`, so its `split_outputs` must not be resized while they are in use.
    std::vector<std::vector<uint8_t>*> files;
    if (result.split_outputs.empty()) {
        if (result.bytes.empty()) return err(std::string("Native import returned empty SW2 bytes."));
        files.push_back(&result.bytes);
    } else {
        // Every output is checked before the first is staged, so an empty one leaves no stage to
        // undo. The message counts from 1.
        for (std::size_t i = 0; i < result.split_outputs.size(); ++i) {
            if (result.split_outputs[i].bytes.empty()) {
                return err("Native import split output " + std::to_string(i + 1) + " returned empty SW2 bytes.");
            }
            files.push_back(&result.split_outputs[i].bytes);
        }
        // With split outputs only those are staged, so the buffer of the undivided log is released
        // early.
        std::vector<uint8_t>().swap(result.bytes);
    }
    const auto stage_start = std::chrono::steady_clock::now();
    // Has to happen before `result` is encoded for the reply below.
    withhold_stored_documents(result.meta);
    for (auto& output : result.split_outputs) withhold_stored_documents(output.meta);
    // What the parse freed goes back to the system before the files are prepared beside it.
    core::release_free_heap();
    std::vector<Sw2ImportStaged> stages;
    std::optional<std::string> failure;
    for (std::vector<uint8_t>* file : files) {
        // The exchange hands the buffer over and leaves an empty one, so each log's memory can go
        // once it is staged instead of all of them lasting until the reply.
        auto staged = stage_sw2_v4_import_bytes(dir, state, std::exchange(*file, {}));
        if (!staged) {
            failure = staged.error();
            break;
        }
        stages.push_back(std::move(*staged));
    }
    // Staging is all or nothing. If the second of three logs fails, the first stage is aborted,
    // the third is never staged and "stages" is empty. The results of the aborts are ignored so
    // that the first failure is the one reported.
    if (failure) {
        for (const auto& staged : stages) (void)abort_sw2_v4_import_stage(dir, state, staged.stage_id);
        stages.clear();
        for (std::vector<uint8_t>* file : files) std::vector<uint8_t>().swap(*file);
    }
    const double stage_ms = ms_since(stage_start);
    // The reply is written once at its size, each stage's text given back as it goes in.
    const std::string result_text = json::encode_text(result);
    // The 256 bytes are room for the fixed keys, the times and the 64 digits of the digest, and
    // each stage adds one for its comma. A long failure message only makes the string grow.
    std::size_t size = result_text.size() + 256;
    for (const Sw2ImportStaged& staged : stages) size += staged.json.size() + 1;
    std::string out;
    out.reserve(size);
    out += "{\"result\":";
    out += result_text;
    out += ",\"stages\":[";
    for (std::size_t i = 0; i < stages.size(); ++i) {
        if (i) out += ',';
        out += stages[i].json;
        std::string().swap(stages[i].json);
    }
    out += "],\"stageError\":";
    out += failure ? json::to_text(json::Value::string(*failure)) : std::string("null");
    out += ",\"parseMs\":" + json::to_text(json::Value::floating(parse_ms));
    out += ",\"stageMs\":" + json::to_text(json::Value::floating(stage_ms));
    // Hexadecimal digits need no escaping, so the digest is quoted directly, whereas the failure
    // text above goes through the JSON writer.
    out += ",\"sourceSha256\":\"" + source_sha256 + "\"}";
    return out;
}

namespace {

// A stage's recorded path is the one its id names in `dir`, and the file is there.
Result<bool> check_stage_path(const std::string& dir, const std::string& id, const std::string& path) {
    auto expected = stage_file_path(dir, id);
    // Working the path out again from `dir` and the id refuses a call made with a different cache
    // folder than the one the stage was written in.
    if (!expected || *expected != path || !open_cache_entry_file(path)) {
        return err("SW2 import stage path is invalid or missing.");
    }
    return true;
}

}  // namespace

// Changes the metadata of a stage that stays open. The record remains in the map, and since the
// rewritten file takes over the same path, the stage can be rewritten again, committed or aborted
// afterwards.
Result<core::sw2::Sw2MetaOnly> rewrite_sw2_v4_import_stage_metadata(const std::string& dir, Sw2ImportStageState& state,
                                                                   std::string_view stage_id,
                                                                   const core::json::Value& patched_meta) {
    auto id = validate_write_id(stage_id);
    if (!id) return err(id.error());
    std::string path;
    {
        auto stages = state.stages.lock();
        if (!stages) return err("SW2 import stage state lock was poisoned.");
        auto it = (*stages)->find(*id);
        if (it == (*stages)->end()) return err("SW2 import stage is missing or already finalized.");
        // Copied so that the lock is not held during the slow rewrite.
        path = it->second.path;
    }
    if (auto sound = check_stage_path(dir, *id, path); !sound) return err(sound.error());
    return rewrite_staged_metadata(dir, path, patched_meta);
}

// Ends a stage in one of two ways: the file becomes the entry, or an entry with the same bytes
// already exists and the stage file is deleted. An existing entry with other bytes is never
// overwritten. A given `patched_meta` is applied first, so the comparison is made with the
// rewritten bytes.
Result<Sw2ImportCommitResult> commit_sw2_v4_import_stage(const std::string& dir, Sw2ImportStageState& state,
                                                         std::string_view stage_id, std::string_view entry_name,
                                                         const core::json::Value* patched_meta) {
    auto id = validate_write_id(stage_id);
    if (!id) return err(id.error());
    auto name = validate_cache_entry_name(entry_name);
    if (!name) return err(name.error());
    StagedImport record;
    {
        auto stages = state.stages.lock();
        if (!stages) return err("SW2 import stage state lock was poisoned.");
        auto it = (*stages)->find(*id);
        if (it == (*stages)->end()) return err("SW2 import stage is missing or already finalized.");
        // Finding and erasing under one lock gives the stage to a single caller: a second commit
        // of the same id meanwhile gets "already finalized", and an abort answers false.
        record = std::move(it->second);
        (*stages)->erase(it);
    }
    if (auto sound = check_stage_path(dir, *id, record.path); !sound) return err(sound.error());
    auto destination = cache_entry_path(dir, *name);
    if (!destination) return err(destination.error());
    // For the manifest, and the answer's when the commit rewrote it.
    core::sw2::Sw2MetaOnly meta;
    const bool rewritten = patched_meta != nullptr;
    // Moves `meta` out, so it may run only once, after the manifest update. A commit without a
    // patch returns no metadata.
    const auto written_meta = [&]() -> std::optional<core::sw2::Sw2MetaOnly> {
        if (!rewritten) return std::nullopt;
        return std::move(meta);
    };
    if (rewritten) {
        auto written = rewrite_staged_metadata(dir, record.path, *patched_meta);
        // The failed rewrite has left the staged file as it was, so the restored record still
        // names a usable stage.
        if (!written) return err(restored_failure(state, *id, std::move(record), written.error()));
        meta = std::move(*written);
    } else {
        auto staged = read_staged_sw2_meta(record.path);
        if (!staged) {
            return err(restored_failure(state, *id, std::move(record),
                                        "Failed to read staged SW2 metadata: " + staged.error()));
        }
        meta = std::move(*staged);
    }
    struct stat st {};
    // lstat sees a link itself, so even a dangling link counts as an existing destination and goes
    // to the checks below instead of being replaced by the rename.
    if (::lstat(destination->c_str(), &st) != 0) {
        if (errno != ENOENT) return err("SW2 cache destination is unavailable.");
        // The stage was written unsynced; a rewritten one is synced already.
        if (!rewritten) {
            // The content must be on storage before the entry name points to it; otherwise a power
            // loss after the rename could leave an entry with missing data.
            if (auto synced = sync_cache_file(record.path); !synced) {
                return err(restored_failure(state, *id, std::move(record), synced.error()));
            }
        }
        if (::rename(record.path.c_str(), destination->c_str()) != 0) {
            // The message is built before the record is restored, as later calls may change errno.
            const std::string message = "Failed to promote staged SW2 import: " + import_stage_errno_text(errno);
            return err(restored_failure(state, *id, std::move(record), message));
        }
        // Gathers the steps after the rename so that a failure in any of them leads to the one
        // rollback below. The file is examined under its final name, and the manifest gets that
        // size and time.
        auto finish = [&]() -> Result<Sw2CacheEntryStat> {
            auto synced = sync_cache_dir(dir);
            if (!synced) return err(synced.error());
            auto stat = stat_cache_file(*destination);
            if (!stat) return err(stat.error());
            auto updated = update_manifest(dir, *stat, meta);
            if (!updated) return err(updated.error());
            return stat;
        };
        auto stat = finish();
        if (!stat) {
            const std::string message = "Failed to finalize staged SW2 import: " + stat.error();
            // The rename back makes the record's path valid again. Only then is the record
            // restored; if the rename fails, no file is left at that path and the message reports
            // both failures.
            if (::rename(destination->c_str(), record.path.c_str()) != 0) {
                return err(message + "; rollback also failed: " + import_stage_errno_text(errno));
            }
            return err(restored_failure(state, *id, std::move(record), message));
        }
        return Sw2ImportCommitResult{stat->name, stat->size, stat->last_modified, false, written_meta()};
    }
    // Refuses a destination that is not a regular file before anything is compared.
    auto regular = open_cache_entry_file(*destination);
    if (!regular) return err(regular.error());
    auto same = files_have_same_bytes(record.path, *destination);
    if (!same) return err(same.error());
    if (!*same) {
        return err(restored_failure(state, *id, std::move(record),
                                    "SW2 cache entry already exists with different bytes: " + *name));
    }
    // The bytes are equal, so the stage's metadata also describes the entry. Refreshing the
    // manifest gives the entry its record even if it had none.
    auto stat = stat_cache_file(*destination);
    if (!stat) return err(stat.error());
    auto updated = update_manifest(dir, *stat, meta);
    if (!updated) {
        return err(restored_failure(state, *id, std::move(record),
                                    "Failed to refresh existing SW2 cache manifest: " + updated.error()));
    }
    // The stage is deleted last, so a failure in the manifest update above still leaves it whole
    // for another try.
    if (::unlink(record.path.c_str()) != 0) {
        const std::string message = "Failed to release duplicate SW2 import stage: " + import_stage_errno_text(errno);
        return err(restored_failure(state, *id, std::move(record), message));
    }
    return Sw2ImportCommitResult{stat->name, stat->size, stat->last_modified, true, written_meta()};
}

// Discards a stage. An id without a record answers false, not an error, so aborting twice or after
// a commit is harmless.
Result<bool> abort_sw2_v4_import_stage(const std::string& dir, Sw2ImportStageState& state,
                                       std::string_view stage_id) {
    (void)dir;
    auto id = validate_write_id(stage_id);
    if (!id) return err(id.error());
    StagedImport record;
    {
        auto stages = state.stages.lock();
        if (!stages) return err("SW2 import stage state lock was poisoned.");
        auto it = (*stages)->find(*id);
        if (it == (*stages)->end()) return false;
        record = std::move(it->second);
        (*stages)->erase(it);
    }
    struct stat st {};
    // A file that is already missing counts as removed; only a failed deletion of an existing one
    // is an error.
    if (::stat(record.path.c_str(), &st) == 0 && ::unlink(record.path.c_str()) != 0) {
        return err("Failed to remove staged SW2 import: " + import_stage_errno_text(errno));
    }
    return true;
}

Result<bool> files_have_same_bytes(const std::string& staged, const std::string& entry) {
    auto a = open_cache_entry_file(staged);
    if (!a) return err(a.error());
    auto b = open_cache_entry_file(entry);
    if (!b) return err(b.error());
    // Different sizes settle the answer without reading either file.
    if (a->size != b->size) return false;
    const int fa = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    if (fa < 0) return err("Failed to open staged SW2 import for comparison: " + import_stage_errno_text(errno));
    const int fb = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
    if (fb < 0) {
        const int e = errno;
        ::close(fa);
        return err("Failed to open existing SW2 cache entry for comparison: " + import_stage_errno_text(e));
    }
    constexpr std::size_t kBlock = 1 << 20;
    std::vector<char> ba(kBlock);
    std::vector<char> bb(kBlock);
    // Reads until the buffer is full or the file ends. A single read may return less than asked,
    // and comparing such pieces would set the two files out of step. A return below the buffer
    // size means end of file, and -1 leaves the cause in errno.
    const auto fill = [](int fd, std::vector<char>& buffer) -> ssize_t {
        std::size_t got = 0;
        while (got < buffer.size()) {
            const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(got);
    };
    Result<bool> result = true;
    // Two equal files of 2.5 MiB compare as blocks of 1, 1 and 0.5 MiB, then a round of 0 bytes
    // from both ends the loop with true.
    for (;;) {
        const ssize_t na = fill(fa, ba);
        if (na < 0) {
            result = err("Failed to compare staged SW2 import: " + import_stage_errno_text(errno));
            break;
        }
        const ssize_t nb = fill(fb, bb);
        if (nb < 0) {
            result = err("Failed to compare existing SW2 cache entry: " + import_stage_errno_text(errno));
            break;
        }
        // The lengths are compared first, so memcmp only covers bytes read in this round. They can
        // differ despite the equal sizes above if a file changes in between.
        if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
            result = false;
            break;
        }
        if (na == 0) break;
    }
    ::close(fa);
    ::close(fb);
    return result;
}

std::string commit_result_json(const Sw2ImportCommitResult& result) {
    core::text::TextBuffer out;
    json::encode_text(out, result);
    if (result.meta) {
        // Removes the closing brace so that the metadata can be added as one more member:
        // {"name":"a"} becomes {"name":"a","meta":{}} with an empty object as metadata. This
        // relies on the encoded record being an object with at least one member, or the comma
        // would be wrong.
        out.truncate(out.size() - 1);
        out.append(",\"meta\":");
        json::encode_text(out, *result.meta);
        out.push_back('}');
    }
    return out.take();
}

}  // namespace tillerwise::shell::sw2::cache
