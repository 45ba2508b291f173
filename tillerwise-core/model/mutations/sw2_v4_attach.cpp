/*
 * Builds a resident log from an opened file: the time and position columns come first, then the
 * metadata and the log id, then one column for each value source, either decoded or deferred. Two
 * file handles may be in play: `file` has every source, while `retained` is what deferred columns
 * and in-place core columns keep alive, and it may lack the kept sources. The log is put together
 * in a local ResidentLeanLog and goes to the session only after every column is ready. Revisions
 * are bumped after that insert, between the two snapshots that the result reports.
 */
#include "model/mutations/sw2_v4_attach.hpp"

#include "base/saturating.hpp"
#include "json/record.hpp"
#include "log_metadata/log_identity.hpp"
#include "log_metadata/log_metadata.hpp"
#include "model/column_helpers.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "sw2_v4/analyses.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace tillerwise::core::model {

using namespace diagnostics;
namespace {

using portable_state::AlignedBytes;
using sw2_v4::Sw2V4File;
using sw2_v4::Sw2V4StorageMode;

// As a handle cursor this value has no successor, so it cannot be given out.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kCoreBytesPerRow = 36;  // ts, lat, lon 8 each; x, y, seq 4 each
// The largest i32. It limits the last index, not the row count, which may be one higher.
constexpr uint64_t kMaxSequenceIndex = 2147483647;
// 262144 bytes. A smaller saving does not justify copying blocks out of the file.
constexpr uint64_t kMinRetainedSavingBytes = 256 << 10;

SharedTypedBuffer share(TypedBuffer buffer) { return std::make_shared<const TypedBuffer>(std::move(buffer)); }

// A core f64 source of exactly `expected_bytes`. With `in_place` (the session keeps the file for
// its deferred sources anyway) a raw block is used where it lies in the file's buffer, not copied;
// any other block is decoded straight into the column's storage.
Result<SharedTypedBuffer> attach_f64_core_column(const Sw2V4File& file, std::string_view key, uint64_t expected_bytes,
                                                 bool in_place) {
    const sw2_v4::Sw2V4SourceEntry* source = file.find_source(key);
    // The block id is checked before it is used as an index. A missing source or an id out of
    // range counts as not raw, so it takes the read_source_into path and any error is reported
    // from there.
    const bool raw = source != nullptr && source->values_block_id < file.blocks().size() &&
                     file.blocks()[source->values_block_id].codec == sw2_v4::Sw2V4Codec::raw;
    if (!in_place || !raw) {
        Sw2V4SourceStorage storage;
        auto read = file.read_source_into(key, storage.allocator());
        if (!read) return Err{std::move(read).error()};
        // The element count passed below is derived from expected_bytes, so the decoded length
        // must match it exactly before the buffer is typed.
        if (read->values_length != expected_bytes) {
            return err(sw2_v4_key_message("SW2 v4 f64 Core attach length mismatch for ", key));
        }
        return share(TypedBuffer(ScalarType::f64, std::move(storage.values), static_cast<std::size_t>(expected_bytes / 8)));
    }
    auto read = file.read_source(key);
    if (!read) return Err{std::move(read).error()};
    const std::span<const uint8_t> bytes = read->values.as_bytes();
    if (bytes.size() != expected_bytes) {
        return err(sw2_v4_key_message("SW2 v4 f64 Core attach length mismatch for ", key));
    }
    const std::span<const uint8_t> whole = file.bytes();
    // The view is tied to file.buffer() as its owner, so the bytes must really lie inside that
    // buffer. Borrowed bytes from elsewhere would otherwise be viewed while the wrong memory is
    // kept alive. When no view can be made, the values are copied at the end.
    if (read->values.borrowed() && !bytes.empty() && bytes.data() >= whole.data() &&
        bytes.data() + bytes.size() <= whole.data() + whole.size()) {
        if (auto view = AlignedBytes::view_of(file.buffer(), bytes)) {
            return share(TypedBuffer(ScalarType::f64, std::move(view), bytes.size() / 8));
        }
    }
    return copy_shared_elements(ScalarType::f64, bytes, bytes.size() / 8);
}

// Row numbers 0 .. rows - 1 as i32.
Result<SharedTypedBuffer> sw2_v4_sequence_indexes(uint64_t rows) {
    // 2147483648 rows still pass, because their last index is 2147483647. The check comes before
    // the allocation and the narrowing cast.
    if (rows > kMaxSequenceIndex + 1) return err("SW2 v4 sequence index exceeds i32.");
    auto storage = AlignedBytes::allocate(static_cast<std::size_t>(rows) * 4);
    auto* out = reinterpret_cast<int32_t*>(storage->data());
    for (uint64_t r = 0; r < rows; ++r) out[r] = static_cast<int32_t>(r);
    return share(TypedBuffer(ScalarType::i32, std::move(storage), static_cast<std::size_t>(rows)));
}

// Used for x and y, which are not read from the file here. NaN marks each row as having no
// position yet, where a zero would look like a real coordinate, and the attach result leaves
// needs_projection at true.
SharedTypedBuffer nan_f32_column(uint64_t rows) {
    auto storage = AlignedBytes::allocate(static_cast<std::size_t>(rows) * 4);
    auto* out = reinterpret_cast<float*>(storage->data());
    for (uint64_t r = 0; r < rows; ++r) out[r] = std::numeric_limits<float>::quiet_NaN();
    return share(TypedBuffer(ScalarType::f32, std::move(storage), static_cast<std::size_t>(rows)));
}

// A dense column has one sample per row, so both counts are `rows`. The length of `values` is not
// checked here; the caller must pass a buffer of exactly that many elements.
ResidentMetricColumn core_column(std::string key, uint64_t rows, SharedTypedBuffer values) {
    ResidentMetricColumn column;
    column.key = std::move(key);
    column.source_kind = SourceKind::core;
    column.storage_mode = StorageMode::dense;
    column.row_count = rows;
    column.sample_count = rows;
    column.values = std::move(values);
    return column;
}

// A missing member, a value that is not a string and a string of white space alone all count as
// blank.
bool blank_text(const json::Value* value) {
    return value == nullptr || !value->is_string() || text::trim_unicode_whitespace(value->as_string()).empty();
}

// Requested id, else the metadata's text "logId", else "sw2v4-" and 16 digits of the
// logical content identity.
std::string resolve_attach_log_id(const std::optional<std::string>& requested, const json::Value& metadata,
                                  const Sw2V4File& file) {
    if (requested) {
        // A requested id of white space alone counts as not given, and " abc " becomes "abc".
        const std::string_view trimmed = text::trim_unicode_whitespace(*requested);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (const json::Value* stored = metadata.find("logId"); stored != nullptr && stored->is_string()) {
        const std::string_view trimmed = text::trim_unicode_whitespace(stored->as_string());
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // The id depends on the content alone, so attaching equal content twice without an id resolves
    // to the same log id and reuses its handle.
    return "sw2v4-" + sw2_v4::logical_content_blake3(file).substr(0, 16);
}

// logId, loadMode and isOpen are overwritten whatever the file says, while logName, startTs and
// endTs only fill gaps. The ts column must already be read, since the time range comes from its
// first and last rows.
void fill_attach_metadata_defaults(json::Value& metadata, const std::string& log_id, const TypedBuffer& ts) {
    if (blank_text(metadata.find("logName"))) {
        if (const json::Value* title = metadata.find("headerTitle")) {
            // `title` points into `metadata` itself, so the value is copied before set changes
            // that object.
            json::Value copy = *title;
            metadata.set("logName", std::move(copy));
        }
    }
    metadata.set("logId", json::Value::string(log_id));
    metadata.set("loadMode", json::Value::string("sw2-v4-core"));
    metadata.set("isOpen", json::Value::boolean(true));
    const std::span<const double> times = ts.values<double>();
    if (!times.empty()) {
        // Only an absent member is filled; a stored one stays, whatever its type. A NaN or
        // infinite time is skipped, since JSON has no number for it.
        if (metadata.find("startTs") == nullptr && std::isfinite(times.front())) {
            metadata.set("startTs", json::Value::floating(times.front()));
        }
        if (metadata.find("endTs") == nullptr && std::isfinite(times.back())) {
            metadata.set("endTs", json::Value::floating(times.back()));
        }
    }
}

// Counts sources of the file, not entries of the list: with keep {sog, foo} and value sources sog
// and cog the result is 1. A null `keep` gives 0 even though every source is then decoded.
uint64_t count_matched_keep_keys(const Sw2V4File& file, const std::set<std::string>* keep) {
    if (keep == nullptr) return 0;
    uint64_t matched = 0;
    const auto& sources = file.sources();
    // Sources 0 to 2 are the time and position sources, so value sources start at index 3. The
    // same offset is used wherever this file walks the sources.
    for (std::size_t i = 3; i < sources.size(); ++i) {
        if (keep->count(sources[i].key) != 0) saturating_increment(matched);
    }
    return matched;
}

// What the session keeps of the file for its deferred sources and the time and position blocks
// it uses in place: the whole file, or when that saves at least kMinRetainedSavingBytes, a copy
// of those sources' blocks alone (the whole file too when the copy cannot be had).
std::shared_ptr<const Sw2V4File> retained_file(const std::shared_ptr<const Sw2V4File>& file,
                                               const std::set<std::string>& keep) {
    std::vector<std::string> keys;
    const auto& sources = file->sources();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // The first three are listed even if `keep` names them, because the core columns may view
        // their blocks in place. Kept value sources are left out, as they are decoded from the
        // full file.
        if (i < 3 || keep.count(sources[i].key) == 0) keys.push_back(sources[i].key);
    }
    const uint64_t length = file->sources_only_length(keys);
    // The first test stops the unsigned subtraction from wrapping. For a file of 1000000 bytes, a
    // copy of 800000 saves only 200000 and the whole file is kept, while a copy of 700000 saves
    // 300000 and is made.
    if (length > file->file_length() || file->file_length() - length < kMinRetainedSavingBytes) return file;
    auto kept = file->with_sources_only(keys);
    if (!kept) return file;
    return std::move(kept).value();
}

// Must run between the `before` and `after` snapshots, or the result would report no changed
// revisions.
void bump_attach_revisions(portable_state::RevisionSnapshot& revisions) {
    bump_revisions(revisions, {"modelRevision", "metadataRevision", "valueRevision", "derivedRevision",
                               "subsetRevision", "multiscaleRevision", "maneuverRevision"});
}

}  // namespace

SessionDiagnostics sw2_v4_attach_failure(std::string message) {
    SessionDiagnostics out;
    out.push_back(SessionDiagnostic::error_owned(kSw2V4AttachFailedCode, std::move(message)));
    return out;
}

json::Value serialize_sw2_v4_attach_result_value(const CoreSessionSw2V4AttachResult& result) {
    return json::encode_value(result);
}

namespace {

// A null `keep` decodes every value source; otherwise only those it names are decoded and the rest
// are deferred. `keep` is used only during the call.
Result<CoreSessionSw2V4AttachResult, SessionDiagnostics> attach_sw2_v4_log(
    CoreSession& session, std::shared_ptr<const sw2_v4::Sw2V4File> caller_file,
    std::optional<std::string> requested_log_id, const std::set<std::string>* keep) {
    const auto fail = [](std::string message) { return Err{sw2_v4_attach_failure(std::move(message))}; };
    if (!caller_file) return fail("SW2 v4 file is missing for Core attach.");

    // Works on a second handle with its own empty cache, so the release at the end concerns the
    // blocks decoded by this attach and leaves the caller's handle alone.
    auto shared = caller_file->share_with_empty_cache();
    if (!shared) return fail(std::move(shared).error());
    const std::shared_ptr<const Sw2V4File> file = std::move(shared).value();
    const uint64_t rows = file->row_count();
    // Saturating, because a huge row count could wrap to a small byte count that a short block
    // would match: 2^61 rows times 8 would wrap to 0.
    const uint64_t core_bytes = saturating_mul<uint64_t>(rows, 8);
    // Some value source stays deferred (so the session keeps the file) when not every one is kept.
    const uint64_t matched_keep_keys = count_matched_keep_keys(*file, keep);
    // The size test keeps the unsigned subtraction from wrapping when the file has fewer than
    // three sources.
    const std::size_t value_sources = file->sources().size() > 3 ? file->sources().size() - 3 : 0;
    // With five value sources of which two are kept, 2 < 5, so three are deferred and the file is
    // retained. When all five match, nothing is deferred and `retained` stays null.
    const bool in_place = keep != nullptr && matched_keep_keys < value_sources;
    const std::shared_ptr<const Sw2V4File> retained = in_place ? retained_file(file, *keep) : nullptr;

    // In-place columns hold on to the buffer they view, so they must be read from the retained
    // file. Reading them from `file` would keep the whole buffer alive beside the smaller copy.
    const Sw2V4File& core_file = retained ? *retained : *file;
    auto ts = attach_f64_core_column(core_file, "timestamp", core_bytes, in_place);
    if (!ts) return fail(std::move(ts).error());
    auto lat = attach_f64_core_column(core_file, "latitude", core_bytes, in_place);
    if (!lat) return fail(std::move(lat).error());
    auto lon = attach_f64_core_column(core_file, "longitude", core_bytes, in_place);
    if (!lon) return fail(std::move(lon).error());

    auto stored = file->metadata_value();
    if (!stored) return fail(std::move(stored).error());
    json::Value metadata = log_metadata::normalize_log_identity(std::move(stored).value());
    if (!metadata.is_object()) return fail("SW2 v4 metadata must be an object for Core attach.");
    // Resolved after the identity has been normalised, so the lookup of "logId" sees the
    // normalised metadata.
    const std::string log_id = resolve_attach_log_id(requested_log_id, metadata, *file);
    fill_attach_metadata_defaults(metadata, log_id, **ts);

    ResidentLeanLog log;
    log.metadata = log_metadata::normalize_log_metadata(metadata);

    std::optional<uint64_t> advanced_cursor;
    uint64_t handle = 0;
    // A known id keeps its handle and leaves advanced_cursor empty, so the new log takes the place
    // of the old one. A new id takes the cursor value; 0 and the largest value are refused, the
    // latter because the cursor could not move past it.
    if (auto existing = session.handle_for_log_id(log_id)) {
        handle = *existing;
    } else {
        handle = session.handle_cursor();
        if (handle == 0 || handle == kMaxU64) return fail("CoreSession SW2 v4 log handle overflow.");
        advanced_cursor = handle + 1;
    }
    const portable_state::RevisionSnapshot before = session.revisions();

    uint64_t copied = saturating_mul(rows, kCoreBytesPerRow);
    uint64_t deferred = 0;
    // This span points into the buffer held by `ts`, which is moved into its column only after the
    // loop that uses the span.
    const std::span<const double> times = (*ts)->values<double>();
    const auto& sources = file->sources();
    for (std::size_t i = 3; i < sources.size(); ++i) {
        const sw2_v4::Sw2V4SourceEntry& source = sources[i];
        ResidentMetricColumn column;
        column.key = source.key;
        const bool change = source.storage_mode == Sw2V4StorageMode::change;
        column.source_kind = change ? SourceKind::subset : SourceKind::value;
        column.storage_mode = change ? StorageMode::piecewise_constant : StorageMode::dense;
        column.row_count = rows;
        column.sample_count = source.value_count;
        if (keep == nullptr || keep->count(source.key) != 0) {
            // Decoded from `file`, not from `retained`, whose reduced copy leaves the kept sources
            // out.
            auto decoded = hydrate_sw2_v4_source_column(*file, source.key, rows, times);
            if (!decoded) return fail(std::move(decoded).error());
            // The decoded column decides its own storage mode and sample count, replacing the
            // values taken from the source entry above.
            column.storage_mode = decoded->storage_mode;
            column.sample_count = decoded->sample_count;
            column.install_buffers(std::move(decoded->values), std::move(decoded->indexes),
                                   std::move(decoded->timestamps));
            copied = saturating_add(copied, decoded->decoded_bytes);
        } else {
            // `retained` cannot be null here: a source left out of `keep` makes the matched count
            // smaller than the number of value sources, which is what sets in_place.
            column.deferred = std::make_shared<const Sw2V4DeferredSource>(retained, source.key);
            saturating_increment(deferred);
        }
        // Deferred sources are listed too, so the log's value keys do not depend on what was
        // decoded.
        log.value_keys.push_back(source.key);
        log.columns.push_back(std::move(column));
    }

    auto seq = sw2_v4_sequence_indexes(rows);
    if (!seq) return fail(std::move(seq).error());
    log.columns.push_back(core_column("ts", rows, std::move(*ts)));
    log.columns.push_back(core_column("lat", rows, std::move(*lat)));
    log.columns.push_back(core_column("lon", rows, std::move(*lon)));
    log.columns.push_back(core_column("x", rows, nan_f32_column(rows)));
    log.columns.push_back(core_column("y", rows, nan_f32_column(rows)));
    log.columns.push_back(core_column("seq", rows, std::move(*seq)));
    std::sort(log.value_keys.begin(), log.value_keys.end());
    // Runs once the column list is complete, so that the index covers the value columns and the
    // six core columns.
    log.rebuild_metric_index();

    CoreSessionSw2V4AttachResult out;
    out.row_count = rows;
    out.source_count = log.columns.size();
    out.deferred_source_count = deferred;
    // With five value sources and two kept, source_count is 11, three are deferred and 8 are
    // resident.
    out.initial_resident_source_count = saturating_sub(out.source_count, deferred);
    out.matched_keep_key_count = matched_keep_keys;
    out.retained_backing_bytes = deferred > 0 ? retained->file_length() : 0;
    out.copied_telemetry_bytes = copied;

    // The text itself is not used; only a failure matters, and asking before the insert stops the
    // attach while the log is still outside the session.
    if (auto text = session.next_resident_handle_text(); !text) return fail(std::move(text).error());
    log.log_id = log_id;
    log.log_handle = handle;
    log.length = rows;
    // Taken before the log is moved into the session, since the result needs these keys
    // afterwards.
    const ChangedKeys changed = changed_keys_for_log(log);
    if (auto inserted = session.insert_resident_log(std::move(log), advanced_cursor); !inserted) {
        return fail(std::move(inserted).error());
    }
    bump_attach_revisions(session.revisions_mut());
    const portable_state::RevisionSnapshot after = session.revisions();
    out.released_decoded_bytes = file->release_cache().released_bytes;

    out.log_handle = handle;
    out.log_id = log_id;
    out.revisions = {before, after, changed_revision_names(before, after)};
    out.mutation = MutationResult::applied_to_log("upsertLog", before, after, log_id, changed);
    // The descriptor is read back from the session after the insert, so it describes the log as
    // the session now holds it. It is matched by handle and moved out of the local projection.
    SessionReadProjection projection = read_projection(session);
    for (LogReadDescriptor& descriptor : projection.logs) {
        if (descriptor.log_handle == handle) {
            out.log = std::move(descriptor);
            return out;
        }
    }
    return fail("CoreSession SW2 v4 attach descriptor is missing.");
}

}  // namespace

Result<CoreSessionSw2V4AttachResult, SessionDiagnostics> attach_sw2_v4(
    CoreSession& session, std::shared_ptr<const sw2_v4::Sw2V4File> file, std::optional<std::string> requested_log_id) {
    return attach_sw2_v4_log(session, std::move(file), std::move(requested_log_id), nullptr);
}

Result<CoreSessionSw2V4AttachResult, SessionDiagnostics> attach_sw2_v4_with_keep_keys(
    CoreSession& session, std::shared_ptr<const sw2_v4::Sw2V4File> file, std::optional<std::string> requested_log_id,
    const std::vector<std::string>& keep_keys) {
    // The set lives in this frame until the call returns, so passing its address is enough.
    const std::set<std::string> keep = canonical_value_key_set(keep_keys);
    return attach_sw2_v4_log(session, std::move(file), std::move(requested_log_id), keep.empty() ? nullptr : &keep);
}

}  // namespace tillerwise::core::model
