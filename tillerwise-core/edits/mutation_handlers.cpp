/*
 * Holds the handlers that change the resident logs of a session. Most follow one path: snapshot
 * the revisions, find the log by handle, check the request, write, raise the revisions, and report
 * both snapshots with the changed keys. Refusals come back as results that were not applied, and
 * the checks precede the writes, so a refused request leaves the log as it was. Optional request
 * fields are often dereferenced without a test, so a handler must run after the request was
 * validated. A log has revision counters of its own, which are raised separately from those of the
 * session.
 */
#include "edits/mutation_handlers.hpp"

#include "base/saturating.hpp"
#include "model/core_session.hpp"
#include "model/metric_keys.hpp"
#include "model/mutations/log_columns.hpp"
#include "model/mutations/session_editor.hpp"
#include "model/mutations/wind_annotations.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::edits {

using namespace model;

namespace {

using portable_state::RevisionSnapshot;

// The last counter value. Handles, identities and the maneuver and annotation revisions refuse to
// go past it, because adding one would wrap to 0.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Raised when a whole log appears, is replaced or goes away, since any of its data may differ
// afterwards. The projection revision is not among them; clear_logs adds it itself.
const std::vector<std::string_view> kWholeLogRevisions = {
    "modelRevision",      "metadataRevision",   "valueRevision",   "derivedRevision",
    "subsetRevision",     "multiscaleRevision", "maneuverRevision",
};

// Returns the revisions after the bump by value. Callers must have taken their own `before`
// snapshot earlier, as the old numbers are gone after this.
RevisionSnapshot bump(CoreSession& session, const std::vector<std::string_view>& names) {
    bump_revisions(session.revisions_mut(), names);
    return session.revisions();
}

// The result can still name the log if the handle belonged to one that was closed; for a handle
// that was never known the id is empty.
MutationResult log_not_found(const CoreSession& session, const CoreSessionMutationRequest& request,
                             std::string_view command, std::string key) {
    return MutationResult::not_applied(std::string(command), session.revisions(),
                                       tombstone_log_id(session, request.log_handle), std::move(key), "log_not_found");
}

MutationResult refused(const CoreSession& session, std::string_view command, const ResidentLeanLog& log,
                       std::string key, std::string code = "mutation_not_applied") {
    return MutationResult::not_applied(std::string(command), session.revisions(), log.log_id, std::move(key),
                                       std::move(code));
}

// Returns a copy for the column to own, because the request is const and keeps its rows.
std::vector<float> to_f32_values(const std::vector<float>& values) { return values; }

// Compares bytes, not numbers: two NaN with the same bits are equal, while 0.0 and -0.0 differ.
// The type is checked before the buffer is read as T, and the size before memcmp relies on it.
// Empty input skips memcmp, whose pointers might be null then.
template <typename T>
bool same_bits(const portable_state::SharedTypedBuffer& buffer, const std::vector<T>& values) {
    if (!buffer || buffer->type() != portable_state::scalar_type_of<T>() || buffer->size() != values.size()) {
        return false;
    }
    return values.empty() || std::memcmp(buffer->values<T>().data(), values.data(), values.size() * sizeof(T)) == 0;
}

bool same_bits(const portable_state::SharedTypedBuffer& buffer, const portable_state::FloatColumn& values) {
    if (!buffer || buffer->type() != portable_state::ScalarType::f32 || buffer->size() != values.size()) return false;
    return values.empty() || std::memcmp(buffer->values<float>().data(), values.data(), values.size() * sizeof(float)) == 0;
}

// Removes every column of (kind, key); true when one was there.
bool remove_columns(ResidentLeanLog& log, SourceKind kind, std::string_view key) {
    const auto before = log.columns.size();
    std::erase_if(log.columns,
                  [&](const ResidentMetricColumn& c) { return c.source_kind == kind && c.key == key; });
    if (log.columns.size() == before) return false;
    // Erasing shifts the columns behind the removed one, so the index is rebuilt before the next
    // lookup. When nothing was erased the index is still right and is left alone.
    log.rebuild_metric_index();
    return true;
}

// Raises the log's own counter; the session's derivedRevision is a separate number that moves only
// when a handler passes its name to bump.
void raise_log_derived(ResidentLeanLog& log) { saturating_increment(log.revisions.derived_revision); }

// A missing level id and a blank one both become the empty string.
std::string trimmed_level_id(const CoreSessionMutationRequest& request) {
    return request.level_id ? std::string(text::trim_unicode_whitespace(*request.level_id)) : std::string();
}

}  // namespace

// Null stands for both a request without a handle and a handle with no resident log, so callers
// need a single test.
ResidentLeanLog* resident_log_of(CoreSession& session, std::optional<uint64_t> handle) {
    return handle ? session.log_mut(*handle) : nullptr;
}

std::string tombstone_log_id(const CoreSession& session, std::optional<uint64_t> handle) {
    if (!handle) return {};
    auto it = session.closed_handles().find(*handle);
    return it == session.closed_handles().end() ? std::string() : it->second;
}

// ---- log lifecycle ---------------------------------------------------------------------------

MutationResult upsert_log(CoreSession& session, const CoreSessionMutationRequest& request) {
    constexpr std::string_view command = "upsertLog";
    const RevisionSnapshot before = session.revisions();
    // A copy, because the request is const and building the log consumes the snapshot.
    portable_state::LeanLogSnapshot snapshot = *request.log_snapshot;
    // Copied before the snapshot is moved away, as each result below names the log.
    const std::string log_id = snapshot.log_id;

    // A log id that is already resident keeps its handle, so handles held elsewhere stay valid.
    // With the cursor at 5, a new id gets handle 5 and passes 6 as the next cursor, while a
    // replacement passes no new cursor.
    const std::optional<uint64_t> existing = session.handle_for_log_id(log_id);
    uint64_t handle = 0;
    std::optional<uint64_t> advanced;
    if (existing) {
        handle = *existing;
    } else {
        handle = session.handle_cursor();
        // Handle 0 is never given out, and the last value is refused because the cursor after it
        // would wrap to 0.
        if (handle == 0 || handle == kMax) {
            return MutationResult::not_applied(std::string(command), before, log_id, "", "session_handle_overflow");
        }
        advanced = handle + 1;
    }
    // Checked for replacements too, because the handle text of each built log is made from the
    // identity cursor.
    if (session.identity_cursor() == kMax) {
        return MutationResult::not_applied(std::string(command), before, log_id, "", "resident_identity_overflow");
    }
    // The log is built completely outside the session, so a snapshot that does not decode changes
    // nothing.
    auto built = ResidentLeanLog::from_snapshot(std::move(snapshot), handle,
                                                CoreSession::resident_handle_text(session.instance_number(),
                                                                                  session.identity_cursor()));
    if (!built) return MutationResult::not_applied(std::string(command), before, log_id, "", "session_decode_failed");
    // Gathered now, because the built log is moved into the session next.
    ChangedKeys keys = changed_keys_for_log(*built);
    if (!session.insert_resident_log(std::move(*built), advanced)) {
        return MutationResult::not_applied(std::string(command), before, log_id, "", "session_decode_failed");
    }
    const RevisionSnapshot after = bump(session, kWholeLogRevisions);
    return MutationResult::applied_to_log(std::string(command), before, after, log_id, std::move(keys));
}

MutationResult remove_log(CoreSession& session, const CoreSessionMutationRequest& request, std::string_view command) {
    const RevisionSnapshot before = session.revisions();
    // The 0 merely keeps the lookup simple; a request without a handle is turned away by the test
    // below whatever the lookup finds.
    const uint64_t handle = request.log_handle.value_or(0);
    auto& index = SessionEditor::handle_index(session);
    auto position = index.find(handle);
    auto& logs = SessionEditor::logs(session);
    // The position is also checked against the vector's size, so an index entry that points past
    // the end reads as a missing log.
    if (!request.log_handle || position == index.end() || position->second >= logs.size()) {
        return log_not_found(session, request, command, "");
    }
    // Copied out of the iterator, which no longer may be used once the handle is erased from the
    // index.
    const std::size_t at = position->second;
    ChangedKeys keys = changed_keys_for_log(logs[at]);
    // Taken after the keys were gathered from the whole log and before the erase destroys it.
    std::string log_id = std::move(logs[at].log_id);
    logs.erase(logs.begin() + static_cast<std::ptrdiff_t>(at));
    std::erase(SessionEditor::handle_order(session), handle);
    index.erase(handle);
    auto& by_id = SessionEditor::log_id_index(session);
    // The id is released only if it still points to this handle, so an entry that belongs to
    // another handle survives.
    if (auto it = by_id.find(log_id); it != by_id.end() && it->second == handle) by_id.erase(it);
    // Remembers which log the closed handle stood for; tombstone_log_id reads this when a later
    // request uses the handle.
    SessionEditor::closed_handles(session).insert_or_assign(handle, log_id);
    // The logs behind the removed one moved down a place: with logs at 0, 1 and 2, removing 1 puts
    // the last at 1 while the index still says 2.
    SessionEditor::rebuild_handle_index(session);
    session.lines_context_mut().invalidate_for_resident_logs();
    const RevisionSnapshot after = bump(session, kWholeLogRevisions);
    return MutationResult::applied_to_log(std::string(command), before, after, std::move(log_id), std::move(keys));
}

MutationResult clear_logs(CoreSession& session) {
    const RevisionSnapshot before = session.revisions();
    auto& logs = SessionEditor::logs(session);
    std::vector<std::string> ids;
    // These pointers reach into `logs` and serve only the key collection below, which has to
    // happen before the clear.
    std::vector<const ResidentLeanLog*> pointers;
    for (const ResidentLeanLog& log : logs) {
        ids.push_back(log.log_id);
        pointers.push_back(&log);
    }
    ChangedKeys keys = changed_keys_for_logs(pointers);
    // Each handle leaves its log id behind, as in remove_log, and this has to happen while the
    // logs still exist.
    for (const ResidentLeanLog& log : logs) SessionEditor::closed_handles(session).insert_or_assign(log.log_handle, log.log_id);
    // The log vector and its three lookup structures are emptied together, since an entry left in
    // one would refer to a log that is gone. With no logs resident the same steps run, and the
    // revisions rise all the same.
    logs.clear();
    SessionEditor::handle_order(session).clear();
    SessionEditor::handle_index(session).clear();
    SessionEditor::log_id_index(session).clear();
    // With no logs left there is nothing for the common origin to describe, which is why the
    // projection revision rises too.
    SessionEditor::common_origin(session).reset();
    session.lines_context_mut().invalidate_for_resident_logs();
    std::vector<std::string_view> names = kWholeLogRevisions;
    names.push_back("projectionRevision");
    const RevisionSnapshot after = bump(session, names);
    return MutationResult::applied("clearLogs", before, after, std::move(ids), std::move(keys));
}

// ---- metadata and time -----------------------------------------------------------------------

MutationResult update_meta(CoreSession& session, const CoreSessionMutationRequest& request) {
    constexpr std::string_view command = "updateMeta";
    const RevisionSnapshot before = session.revisions();
    ResidentLeanLog* log = resident_log_of(session, request.log_handle);
    if (!log) return log_not_found(session, request, command, "");
    // The patch is applied on top of the existing metadata; the result replaces it as a whole.
    log->metadata = normalize_log_metadata_patch(log->metadata, *request.metadata_patch);
    const RevisionSnapshot after = bump(session, {"modelRevision", "metadataRevision"});
    ChangedKeys keys;
    // Lists each member named in the patch, whether or not its value differs from the old one.
    for (const auto& [key, value] : request.metadata_patch->members()) keys.metadata.push_back(key);
    return MutationResult::applied_to_log(std::string(command), before, after, log->log_id, std::move(keys));
}

MutationResult shift_log_time(CoreSession& session, const CoreSessionMutationRequest& request) {
    constexpr std::string_view command = "shiftLogTime";
    const RevisionSnapshot before = session.revisions();
    ResidentLeanLog* log = resident_log_of(session, request.log_handle);
    if (!log) return log_not_found(session, request, command, "");
    // Rounds to whole milliseconds with halves going up: 2.5 becomes 3, -2.5 becomes -2, and 0.4
    // becomes 0, which the next line refuses.
    const double offset = std::floor(*request.offset_ms + 0.5);
    if (offset == 0) return refused(session, command, *log, "", "invalid_time_offset");
    // The caller states how many rows it saw, so a shift planned on an earlier shape of the log is
    // refused.
    if (*request.expected_length != log->length) return refused(session, command, *log, "ts", "stale_log_length");
    auto position = core_column_position(*log, "ts");
    if (!position) return refused(session, command, *log, "ts", "missing_ts_column");
    ResidentMetricColumn& ts = log->columns[*position];
    // The buffer is read as doubles below, so any other storage or type is treated as if there
    // were no time column.
    if (ts.storage_mode != StorageMode::dense || !ts.values || ts.values->type() != ScalarType::f64) {
        return refused(session, command, *log, "ts", "missing_ts_column");
    }
    if (ts.values->size() != log->length) return refused(session, command, *log, "ts", "unaligned_ts_column");

    const std::span<const double> old_values = ts.values->values<double>();
    // The new times are built beside the column, and the metadata in a copy below; the log is
    // written only once both are complete.
    std::vector<double> shifted(old_values.begin(), old_values.end());
    for (double& t : shifted) {
        // Entries that are not finite mark no usable time and are kept as they are.
        if (std::isfinite(t)) t += offset;
    }
    log_metadata::LogMetadata metadata = log->metadata;
    ChangedKeys keys;
    keys.columns.emplace_back("ts");
    const ShiftLogTimeMetadataSnapshot& times = *request.metadata_snapshot;
    // The new value comes from the time the request's snapshot gives, not from the log's current
    // field: a seen start of 1000 with offset 250 stores 1250. A time the snapshot lacks leaves
    // the log's field alone and is not reported as changed.
    const auto shift_field = [&](const std::optional<double>& seen, std::optional<double>& field, const char* name) {
        if (!seen) return;
        field = std::floor(*seen + offset + 0.5);
        keys.metadata.emplace_back(name);
    };
    shift_field(times.race_start_time, metadata.race_start_time, "raceStartTime");
    shift_field(times.start_ts, metadata.start_ts, "startTs");
    shift_field(times.end_ts, metadata.end_ts, "endTs");

    // Installs a new buffer instead of writing into the old one, because copies of the session
    // share column buffers and an edit in place would show up in the rollback point too.
    ts.install_buffers(std::make_shared<const TypedBuffer>(TypedBuffer::of(shifted)), ts.indexes, ts.timestamps);
    log->metadata = std::move(metadata);
    saturating_increment(log->revisions.projection_revision);
    std::vector<std::string_view> names = {"modelRevision"};
    // A shift that touched just the column does not raise the metadata revision.
    if (!keys.metadata.empty()) names.push_back("metadataRevision");
    names.push_back("projectionRevision");
    const RevisionSnapshot after = bump(session, names);
    return MutationResult::applied_to_log(std::string(command), before, after, log->log_id, std::move(keys));
}

// ---- columns ---------------------------------------------------------------------------------

MutationResult set_value_column(CoreSession& session, const CoreSessionMutationRequest& request) {
    constexpr std::string_view command = "setValueColumn";
    const RevisionSnapshot before = session.revisions();
    const std::string key = normalize_metric_key(request.key);
    ResidentLeanLog* log = resident_log_of(session, request.log_handle);
    if (!log) return log_not_found(session, request, command, key);
    // A column must have exactly one value per row of the log.
    if (request.values->size() != log->length) return refused(session, command, *log, key);
    // Multiscale levels under this key were made from the old values, so they are dropped with
    // them. The flag makes the result report that loss further down.
    const bool dropped = log->multiscale.erase(key) > 0;
    put_dense_column(*log, key, SourceKind::value, to_f32_values(*request.values));
    raise_log_derived(*log);
    // value_keys is kept sorted and free of duplicates; the binary search depends on that order,
    // and inserting at the lower bound preserves it.
    if (!std::binary_search(log->value_keys.begin(), log->value_keys.end(), key)) {
        log->value_keys.insert(std::lower_bound(log->value_keys.begin(), log->value_keys.end(), key), key);
    }
    std::vector<std::string_view> names = {"modelRevision", "valueRevision"};
    ChangedKeys keys;
    keys.values.push_back(key);
    // The multiscale revision rises only if levels were really dropped, so readers of other
    // multiscale data are not disturbed.
    if (dropped) {
        names.push_back("multiscaleRevision");
        keys.multiscale.push_back(key);
    }
    const RevisionSnapshot after = bump(session, names);
    return MutationResult::applied_to_log(std::string(command), before, after, log->log_id, std::move(keys));
}

MutationResult delete_value_column(CoreSession& session, const CoreSessionMutationRequest& request) {
    constexpr std::string_view command = "deleteValueColumn";
    const RevisionSnapshot before = session.revisions();
    const std::string key = normalize_metric_key(request.key);
    ResidentLeanLog* log = resident_log_of(session, request.log_handle);
    if (!log) return log_not_found(session, request, command, key);
    // The test is also the first write: when no column matched, nothing was removed, and the
    // refusal leaves the log untouched.
    if (!remove_columns(*log, SourceKind::value, key)) return refused(session, command, *log, key);
    std::erase(log->value_keys, key);
    // Levels do not outlive the value column they belong to, the same rule as in set_value_column.
    const bool dropped = log->multiscale.erase(key) > 0;
    raise_log_derived(*log);
    std::vector<std::string_view> names = {"modelRevision", "valueRevision"};
    ChangedKeys keys;
    keys.values.push_back(key);
    if (dropped) {
        names.push_back("multiscaleRevision");
        keys.multiscale.push_back(key);
    }
    const RevisionSnapshot after = bump(session, names);
    return MutationResult::applied_to_log(std::string(command), before, after, log->log_id, std::move(keys));
}

MutationResult delete_metric_column(CoreSession& session, const CoreSessionMutationRequest& request, SourceKind kind,
                                    std::string_view command) {
    const RevisionSnapshot before = session.revisions();
    const std::string key = normalize_metric_key(request.key);
    ResidentLeanLog* log = resident_log_of(session, request.log_handle);
    if (!log) return log_not_found(session, request, command, key);
    // Matches on kind as well as key, so a value column of the same name stays. Multiscale levels
    // under the key stay too.
    if (!remove_columns(*log, kind, key)) return refused(session, command, *log, key);
    raise_log_derived(*log);
    ChangedKeys keys;
    RevisionSnapshot after;
    // Any kind other than derived is reported as a subset, so a further kind would need its own
    // branch here.
    if (kind == SourceKind::derived) {
        keys.derived.push_back(key);
        after = bump(session, {"modelRevision", "derivedRevision"});
    } else {
        keys.subsets.push_back(key);
        after = bump(session, {"modelRevision", "subsetRevision"});
    }
    return MutationResult::applied_to_log(std::string(command), before, after, log->log_id, std::move(keys));
}

MutationResult set_subset_series(CoreSession& session, const CoreSessionMutationRequest& request) {
    constexpr std::string_view command = "setSubsetSeries";
    const RevisionSnapshot before = session.revisions();
    const std::string key = normalize_metric_key(request.key);
    ResidentLeanLog* log = resident_log_of(session, request.log_handle);
    if (!log) return log_not_found(session, request, command, key);
    const std::vector<float>& values = *request.values;
    const std::vector<int32_t>& indexes = *request.indexes;
    const std::vector<double>& timestamps = *request.timestamps;
    // The three arrays are parallel: entry i of each describes the same sample.
    if (values.size() != indexes.size() || values.size() != timestamps.size()) {
        return refused(session, command, *log, key);
    }
    // Starts at -1 so that row 0 is accepted. Rows must rise strictly and stay inside the log:
    // with length 10, the rows 0, 4, 9 pass, while 0, 4, 4 and 0, 10 are refused.
    int64_t previous = -1;
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        if (indexes[i] < 0 || static_cast<uint64_t>(indexes[i]) >= log->length || indexes[i] <= previous ||
            !std::isfinite(timestamps[i])) {
            return refused(session, command, *log, key);
        }
        previous = indexes[i];
    }
    // A series already stored with the same rows, times, values and metadata is not written again.
    // No revision rises then, so state that depends on the series remains valid. The shape is
    // tested first, which keeps the byte comparisons for a column that can match.
    if (const ResidentMetricColumn* old = log->metric_entry(SourceKind::subset, key);
        old && !old->is_deferred() && old->storage_mode == StorageMode::piecewise_constant &&
        old->row_count == log->length && old->metadata == request.subset_metadata && same_bits(old->values, values) &&
        same_bits(old->indexes, indexes) && same_bits(old->timestamps, timestamps)) {
        return MutationResult::unchanged(std::string(command), before);
    }
    put_subset_series(*log, key, indexes, timestamps, values, request.subset_metadata);
    raise_log_derived(*log);
    const RevisionSnapshot after = bump(session, {"modelRevision", "subsetRevision"});
    ChangedKeys keys;
    keys.subsets.push_back(key);
    return MutationResult::applied_to_log(std::string(command), before, after, log->log_id, std::move(keys));
}

namespace {

// Shared body of the two derived-column handlers. `compare` decides whether a column equal to the
// stored one is detected and left alone, or is written again with its revisions raised.
MutationResult write_derived(CoreSession& session, const CoreSessionMutationRequest& request,
                             portable_state::FloatColumn&& values, bool compare) {
    constexpr std::string_view command = "setDerivedColumn";
    const RevisionSnapshot before = session.revisions();
    const std::string key = normalize_metric_key(request.key);
    ResidentLeanLog* log = resident_log_of(session, request.log_handle);
    if (!log) return log_not_found(session, request, command, key);
    // The size is checked before the comparison and before the values are moved away.
    if (values.size() != log->length) return refused(session, command, *log, key);
    if (compare) {
        const ResidentMetricColumn* old = log->metric_entry(SourceKind::derived, key);
        // A stored column with metadata never counts as equal, since the write carries none.
        // Otherwise it matches either as a plain dense column with the same bytes or through
        // same_as_changes, which covers a column not stored in that form.
        if (old && !old->is_deferred() && !old->metadata &&
            ((old->storage_mode == StorageMode::dense && !old->indexes && !old->timestamps &&
              same_bits(old->values, values)) ||
             same_as_changes(*old, values))) {
            return MutationResult::unchanged(std::string(command), before);
        }
    }
    // `values` is given up here; the comparison above had to come first.
    put_dense_column(*log, key, SourceKind::derived, std::move(values));
    raise_log_derived(*log);
    const RevisionSnapshot after = bump(session, {"modelRevision", "derivedRevision"});
    ChangedKeys keys;
    keys.derived.push_back(key);
    return MutationResult::applied_to_log(std::string(command), before, after, log->log_id, std::move(keys));
}

}  // namespace

MutationResult set_derived_column_from_request(CoreSession& session, const CoreSessionMutationRequest& request) {
    // Copies the rows out of the const request and skips the comparison, so this path reports a
    // change even when the values are the same.
    return write_derived(session, request, portable_state::FloatColumn(*request.values), false);
}

MutationResult set_derived_column(CoreSession& session, const CoreSessionMutationRequest& request,
                                  PreparedDerivedInput&& prepared) {
    // The prepared column moves straight into storage unless it equals the stored one, in which
    // case the session stays unchanged.
    return write_derived(session, request, std::move(prepared), true);
}

// ---- multiscale levels, maneuvers, wind annotations -------------------------------------------

MutationResult set_multiscale_level(CoreSession& session, const CoreSessionMutationRequest& request) {
    constexpr std::string_view command = "setMultiscaleLevel";
    const RevisionSnapshot before = session.revisions();
    const std::string key = normalize_metric_key(request.key);
    ResidentLeanLog* log = resident_log_of(session, request.log_handle);
    if (!log) return log_not_found(session, request, command, key);
    // Trimmed here as in delete_multiscale_level, so an id sent with stray spaces still finds its
    // level later.
    const std::string level_id = trimmed_level_id(request);
    // Each row has to lie inside the log. The order of the rows is not checked, and one bad row
    // refuses the whole level before anything is stored.
    for (int32_t row : request.multiscale_level->row_indexes) {
        if (row < 0 || static_cast<uint64_t>(row) >= log->length) return refused(session, command, *log, key);
    }
    put_multiscale_level(*log, key, level_id, *request.multiscale_level, request.updated_at_ms);
    const RevisionSnapshot after = bump(session, {"modelRevision", "multiscaleRevision"});
    ChangedKeys keys;
    keys.multiscale.push_back(key);
    return MutationResult::applied_to_log(std::string(command), before, after, log->log_id, std::move(keys));
}

MutationResult delete_multiscale_level(CoreSession& session, const CoreSessionMutationRequest& request) {
    constexpr std::string_view command = "deleteMultiscaleLevel";
    const RevisionSnapshot before = session.revisions();
    const std::string key = normalize_metric_key(request.key);
    ResidentLeanLog* log = resident_log_of(session, request.log_handle);
    if (!log) return log_not_found(session, request, command, key);
    const std::string level_id = trimmed_level_id(request);
    auto entry = log->multiscale.find(key);
    // A key without levels and a level id that is not found under its key are refused alike.
    if (entry == log->multiscale.end()) return refused(session, command, *log, key);
    std::vector<ResidentMultiscaleLevel>& levels = entry->second.levels;
    if (std::erase_if(levels, [&](const ResidentMultiscaleLevel& l) { return l.level_id == level_id; }) == 0) {
        return refused(session, command, *log, key);
    }
    // Written before the entry may be erased on the next line, after which `entry` must not be
    // used.
    entry->second.updated_at_ms = request.updated_at_ms;
    // An entry without levels is not kept, so the presence of a key means that it has at least one
    // level.
    if (levels.empty()) log->multiscale.erase(entry);
    const RevisionSnapshot after = bump(session, {"modelRevision", "multiscaleRevision"});
    ChangedKeys keys;
    keys.multiscale.push_back(key);
    return MutationResult::applied_to_log(std::string(command), before, after, log->log_id, std::move(keys));
}

MutationResult set_maneuver_data(CoreSession& session, const CoreSessionMutationRequest& request,
                                 json::Value* document) {
    constexpr std::string_view command = "setManeuverData";
    const RevisionSnapshot before = session.revisions();
    ResidentLeanLog* log = resident_log_of(session, request.log_handle);
    if (!log) return log_not_found(session, request, command, "");
    // This counter is raised by a plain increment below, so the last value is refused here, before
    // the dataset is touched.
    if (log->maneuver_revision == kMax) {
        return refused(session, command, *log, "", "auxiliary_maneuver_revision_overflow");
    }
    // When `document` is given it points to the same value as this, so the tests below read the
    // content before the move empties it.
    const json::Value* data = request.maneuver_data ? &*request.maneuver_data : nullptr;
    // Only an object without the "$tillerwiseType" member is stored. A missing document, an array
    // or an object with that member clears the dataset instead, and this still counts as an
    // applied change.
    if (data && data->is_object() && data->find("$tillerwiseType") == nullptr) {
        // Held shared: a copy of the session does not copy the dataset.
        log->maneuver_data = json::Value::share(document ? std::move(*document) : *data);
    } else {
        log->maneuver_data.reset();
    }
    ++log->maneuver_revision;
    raise_log_derived(*log);
    const RevisionSnapshot after = bump(session, {"modelRevision", "maneuverRevision"});
    ChangedKeys keys;
    keys.maneuvers.emplace_back("maneuverData");
    return MutationResult::applied_to_log(std::string(command), before, after, log->log_id, std::move(keys));
}

MutationResult set_wind_annotations(CoreSession& session, const CoreSessionMutationRequest& request) {
    constexpr std::string_view command = "setWindAnnotations";
    const RevisionSnapshot before = session.revisions();
    ResidentLeanLog* log = resident_log_of(session, request.log_handle);
    if (!log) return log_not_found(session, request, command, "");
    std::vector<std::string> changed;
    // An empty list is treated like a missing one: it writes nothing and does not raise the
    // annotation revision.
    const bool annotations = request.wind_annotations && !request.wind_annotations->empty();
    if (annotations && log->annotation_revision == kMax) {
        return refused(session, command, *log, "", "auxiliary_annotation_revision_overflow");
    }
    // Holds a value only if the wind group will really change. It is worked out before any write,
    // while the stored group can still be compared.
    std::optional<std::vector<std::string>> union_keys;
    if (request.wind_derived_keys) {
        const std::vector<std::string> keys = normalize_wind_derived_keys(*request.wind_derived_keys);
        if (!keys.empty()) {
            auto group = log->derived_groups.find("wind");
            std::vector<std::string> merged = group == log->derived_groups.end() ? std::vector<std::string>{}
                                                                                 : group->second;
            merged.insert(merged.end(), keys.begin(), keys.end());
            std::sort(merged.begin(), merged.end());
            merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
            // Keys are merged in and never removed: a stored a, c with incoming b, c gives a, b,
            // c, whereas incoming c alone gives the stored list again and no write.
            if (group == log->derived_groups.end() || merged != group->second) union_keys = std::move(merged);
        }
    }
    // Every refusal is behind; write.
    if (annotations) {
        // Each annotation is written without comparing it to the stored one. If a key occurs twice
        // in the request, the later value wins and the key is reported twice.
        for (const portable_state::PortableAnnotation& a : *request.wind_annotations) {
            // Held shared, as the maneuver dataset is.
            log->annotations.insert_or_assign(a.key, json::Value::share(compact_wind_annotation(a.key, a.value)));
            changed.push_back(a.key);
        }
        // Rises once per request, however many annotations it carried.
        ++log->annotation_revision;
    }
    if (union_keys) {
        log->derived_groups.insert_or_assign("wind", std::move(*union_keys));
        // A marker in the list of changed keys that stands for the group as a whole, next to the
        // plain annotation keys.
        changed.emplace_back("derivedGroups.wind");
    }
    // Reached with an empty list when there were no annotations and the group gained no key; no
    // revision rises then.
    if (changed.empty()) return MutationResult::unchanged(std::string(command), before);
    raise_log_derived(*log);
    const RevisionSnapshot after = bump(session, {"modelRevision", "derivedRevision"});
    ChangedKeys keys;
    keys.derived = std::move(changed);
    return MutationResult::applied_to_log(std::string(command), before, after, log->log_id, std::move(keys));
}

}  // namespace tillerwise::core::edits
