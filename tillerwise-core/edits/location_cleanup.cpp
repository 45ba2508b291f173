/*
 * Removes chosen rows from one log and renumbers what remains, so that its columns stay aligned.
 * The session-level function works on a copy of the session: it hydrates deferred sources, lets
 * the log-level function validate and rewrite the log, then bumps revisions and drops dependent
 * caches. The copy replaces the session as the last step, so an early return leaves the session as
 * it was. The log-level function likewise finishes its checks and builds the new columns aside
 * before it writes to the log. Dense columns lose the removed elements, change-only series are
 * re-expressed on the new rows, and derived columns are dropped.
 */
#include "edits/location_cleanup.hpp"

#include "base/bit_cast.hpp"
#include "base/saturating.hpp"
#include "edits/mutation_handlers.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "model/mutations/log_columns.hpp"
#include "model/selection.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::edits {

using namespace diagnostics;
using namespace model;

namespace {

// Ceiling of the revision counters; one more increment would wrap to 0.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr const char* kInvalid = "invalid_location_cleanup_replacement";

// The kept elements of a dense buffer, of its own type.
portable_state::SharedTypedBuffer kept_elements(const TypedBuffer& buffer, const std::vector<bool>& keep, std::size_t kept) {
    // Copies by element width, so one loop serves all scalar types and keeps the bits unchanged.
    // The buffer must hold at least `keep.size()` elements and `kept` must equal the number of
    // true flags, or the copy leaves its bounds. With width 4 and flags {true, false, true}, bytes
    // 0 to 3 and 8 to 11 land in an 8-byte buffer.
    const std::size_t width = portable_state::scalar_width(buffer.type());
    auto bytes = portable_state::AlignedBytes::allocate(kept * width);
    const uint8_t* from = buffer.storage()->data();
    uint8_t* to = bytes->data();
    for (std::size_t row = 0; row < keep.size(); ++row) {
        if (!keep[row]) continue;
        std::memcpy(to, from + row * width, width);
        to += width;
    }
    return std::make_shared<const TypedBuffer>(buffer.type(), std::move(bytes), kept);
}

// Decides whether a value counts as a change. Any two NaNs are equal here, which `==` would deny,
// while +0.0 and -0.0 differ, which `==` would also deny.
bool same_f32_pattern(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return bit_cast<uint32_t>(a) == bit_cast<uint32_t>(b);
}

// The changes of a subset series moved onto the kept rows; none when nothing is emitted or
// the series has another form.
std::optional<ResidentMetricColumn> remapped_subset(const ResidentMetricColumn& column, uint64_t n,
                                                    const std::vector<int64_t>& new_row,
                                                    const std::vector<double>& new_times, uint64_t m) {
    if (column.is_deferred() || column.storage_mode != StorageMode::piecewise_constant || column.row_count != n ||
        !column.values || !column.indexes || !column.timestamps || column.values->type() != portable_state::ScalarType::f32 ||
        column.indexes->type() != portable_state::ScalarType::i32 || column.timestamps->type() != portable_state::ScalarType::f64) {
        return std::nullopt;
    }
    const auto values = column.values->values<float>();
    const auto indexes = column.indexes->values<int32_t>();
    const auto times = column.timestamps->values<double>();
    // The shortest of the three buffers limits the walk, so unequal lengths never cause a read
    // past an end.
    const std::size_t changes = std::min({values.size(), indexes.size(), times.size()});
    std::vector<int32_t> out_indexes;
    std::vector<double> out_times;
    std::vector<float> out_values;
    std::size_t pointer = 0;
    // The value that holds at the current old row; empty until the first change with a
    // non-negative index.
    std::optional<float> in_force;
    double last_time = std::nan("");
    for (uint64_t k = 0; k < n; ++k) {
        // Consumes all changes up to row k, and the last one wins. This runs for removed rows too,
        // so a change on a removed row still takes effect at the next kept row: with 5 rows, row 2
        // removed and a change to 2.0 at row 2, old row 3 emits 2.0 at new row 2. The indexes are
        // expected in ascending order.
        while (pointer < changes && indexes[pointer] <= static_cast<int64_t>(k)) {
            if (indexes[pointer] >= 0) in_force = values[pointer];
            last_time = times[pointer];
            ++pointer;
        }
        if (new_row[k] < 0 || !in_force) continue;
        // Removing rows can bring equal values together. With 1.0 at row 0, 2.0 at row 2 and 1.0
        // at row 3, dropping row 2 leaves a single change, as 2.0 never held on a kept row.
        if (!out_values.empty() && same_f32_pattern(*in_force, out_values.back())) continue;
        const double t = new_times[static_cast<std::size_t>(new_row[k])];
        out_indexes.push_back(static_cast<int32_t>(new_row[k]));
        // A change carries the time of the kept row where it now starts. If that time is not
        // finite, the time of the last consumed change stands in.
        out_times.push_back(std::isfinite(t) ? t : last_time);
        out_values.push_back(*in_force);
    }
    if (out_values.empty()) return std::nullopt;
    ResidentMetricColumn out = column;
    out.row_count = m;
    // Counts the changes, whereas `row_count` is the number of rows they cover.
    out.sample_count = out_values.size();
    out.install_buffers(std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(out_values)),
                        std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(out_indexes)),
                        std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(out_times)));
    return out;
}

}  // namespace

// Validates, builds the new columns, then commits. Every error return comes before the first write
// to the log, so a refused cleanup leaves the log unchanged. On success it returns the keys that
// changed.
Result<ChangedKeys> apply_location_cleanup_to_log(ResidentLeanLog& log, uint64_t expected_length,
                                                  const std::vector<int32_t>& removed) {
    const uint64_t n = log.length;
    if (expected_length != n) return err("stale_log_length");
    // Rows must fit the int32 indexes of the change-only series. At least one row must go and at
    // least one must stay, which also refuses an empty log.
    if (n >= (uint64_t{1} << 31) || removed.empty() || removed.size() >= n) return err(kInvalid);
    int64_t previous = -1;
    for (int32_t index : removed) {
        // Demands strictly ascending indexes within the log, so duplicates are refused too. That
        // makes `removed.size()` the true number of removed rows.
        if (index < 0 || static_cast<uint64_t>(index) >= n || index <= previous) return err(kInvalid);
        previous = index;
    }
    auto ts_position = core_column_position(log, "ts");
    if (!ts_position) return err(kInvalid);
    const ResidentMetricColumn& ts = log.columns[*ts_position];
    // The times are read below as n doubles, so any other type, form or length has to be refused
    // here.
    if (ts.is_deferred() || ts.storage_mode != StorageMode::dense || !ts.values ||
        ts.values->type() != ScalarType::f64 || ts.values->size() != n) {
        return err(kInvalid);
    }

    std::vector<bool> keep(n, true);
    for (int32_t index : removed) keep[static_cast<std::size_t>(index)] = false;
    // Maps old rows to new ones, with -1 for a removed row. For n = 5 and removed {1, 3} it
    // becomes {0, -1, 1, -1, 2} and m ends at 3.
    std::vector<int64_t> new_row(n, -1);
    uint64_t m = 0;
    for (uint64_t k = 0; k < n; ++k) {
        if (keep[k]) new_row[k] = static_cast<int64_t>(m++);
    }
    std::vector<double> new_times;
    new_times.reserve(m);
    const auto old_times = ts.values->values<double>();
    for (uint64_t k = 0; k < n; ++k) {
        if (keep[k]) new_times.push_back(old_times[k]);
    }

    std::vector<ResidentMetricColumn> columns;
    for (const ResidentMetricColumn& column : log.columns) {
        switch (column.source_kind) {
            case SourceKind::core:
            case SourceKind::value: {
                // These columns cannot be skipped: one that is deferred, not dense or of another
                // length fails the whole cleanup, since it could not be cut to the new rows.
                if (column.is_deferred() || column.storage_mode != StorageMode::dense || !column.values ||
                    column.values->size() != n) {
                    return err(kInvalid);
                }
                ResidentMetricColumn next = column;
                next.row_count = m;
                next.sample_count = m;
                next.install_buffers(kept_elements(*column.values, keep, m), nullptr, nullptr);
                columns.push_back(std::move(next));
                break;
            }
            // Derived columns are left out of the new list.
            case SourceKind::derived: break;
            case SourceKind::subset:
                // A subset series that cannot be moved is dropped without an error.
                if (auto next = remapped_subset(column, n, new_row, new_times, m)) columns.push_back(std::move(*next));
                break;
        }
    }
    // Checked ahead of the writes because the plain increments near the end would otherwise wrap.
    if (log.maneuver_revision == kMax) return err("auxiliary_maneuver_revision_overflow");
    if (log.annotation_revision == kMax) return err("auxiliary_annotation_revision_overflow");
    // Taken while the log still has its old columns, so columns about to disappear can be reported
    // as well.
    ChangedKeys keys = changed_keys_for_log(log);

    // Metadata keys are reported only if the time bounds are rewritten below. Without a finite
    // time the old bounds stay.
    keys.metadata.clear();
    const auto first = std::find_if(new_times.begin(), new_times.end(), [](double t) { return std::isfinite(t); });
    if (first != new_times.end()) {
        const auto last = std::find_if(new_times.rbegin(), new_times.rend(), [](double t) { return std::isfinite(t); });
        // Rounds to a whole number with halves going up, so 1000.5 gives 1001. The bounds are the
        // first and last finite times by row, not the smallest and largest.
        log.metadata.start_ts = std::floor(*first + 0.5);
        log.metadata.end_ts = std::floor(*last + 0.5);
        keys.metadata = {"startTs", "endTs"};
    }
    log.length = m;
    log.columns = std::move(columns);
    // The stored change-only series stay among the log's value keys, as the attach listed them.
    const std::vector<std::string> stored_keys = std::move(log.value_keys);
    // The list was moved from above, so it is cleared to start from a known state.
    log.value_keys.clear();
    for (const ResidentMetricColumn& column : log.columns) {
        // A subset series returns to the value keys only if it was listed there before; others
        // stay among the columns without being listed.
        const bool stored_subset = column.source_kind == SourceKind::subset &&
                                   std::find(stored_keys.begin(), stored_keys.end(), column.key) != stored_keys.end();
        if (column.source_kind == SourceKind::value || stored_subset) log.value_keys.push_back(column.key);
    }
    // Sorting comes first because `unique` removes only adjacent duplicates.
    std::sort(log.value_keys.begin(), log.value_keys.end());
    log.value_keys.erase(std::unique(log.value_keys.begin(), log.value_keys.end()), log.value_keys.end());
    // Must follow the replacement of the columns, whose positions have changed.
    log.rebuild_metric_index();
    // From here on, results tied to the old rows are discarded, and the annotations restart from a
    // fixed set of empty entries.
    log.derived_groups.clear();
    log.multiscale.clear();
    log.maneuver_data.reset();
    log.annotations.clear();
    log.annotations.emplace("legList", json::Value::array());
    json::Value overlay = json::Value::object();
    overlay.set("searches", json::Value::array());
    log.annotations.emplace("offsetLegOverlay", std::move(overlay));
    for (const char* key : {"windwardArrangement", "reachStartM1", "reachStartFirstLeg", "gateDetection"}) {
        log.annotations.emplace(key, json::Value());
    }
    log.annotations.emplace("reachStartDebug", json::Value::array());
    ++log.maneuver_revision;
    ++log.annotation_revision;
    // Saturates at its limit, so unlike the two counters above it needs no check beforehand.
    saturating_increment(log.revisions.derived_revision);
    log.revisions.projection_revision = 0;
    return keys;
}

// Reports in two ways: failed hydration returns an error with diagnostics, while a missing log or
// a refused cleanup returns a not-applied result with a reason. The request's expected length and
// removed indexes must be present, as they are dereferenced without a test.
MutationOutcome apply_location_cleanup(CoreSession& session, const CoreSessionMutationRequest& request) {
    constexpr std::string_view command = "applyLocationCleanup";
    CoreSession copy = session;
    auto hydrated = copy.hydrate_all_deferred_sw2_v4_sources(copy.handle_order());
    if (!hydrated) {
        SessionDiagnostics out;
        out.push_back(SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error()));
        return Err<SessionDiagnostics>{std::move(out)};
    }
    // Taken after hydration and before the edit, so the result compares the revisions on either
    // side of the cleanup itself.
    const portable_state::RevisionSnapshot before = copy.revisions();
    ResidentLeanLog* log = resident_log_of(copy, request.log_handle);
    if (!log) {
        return MutationResult::not_applied(std::string(command), before, tombstone_log_id(copy, request.log_handle), "",
                                           "log_not_found");
    }
    auto keys = apply_location_cleanup_to_log(*log, *request.expected_length, *request.removed_indexes);
    if (!keys) return MutationResult::not_applied(std::string(command), before, log->log_id, "", keys.error());
    const std::string log_id = log->log_id;
    // Has to precede the result below, which records the new revisions next to `before`.
    bump_revisions(copy.revisions_mut(), {"modelRevision", "metadataRevision", "valueRevision", "derivedRevision",
                                          "subsetRevision", "multiscaleRevision", "maneuverRevision",
                                          "projectionRevision"});
    MutationResult result =
        MutationResult::applied_to_log(std::string(command), before, copy.revisions(), log_id, std::move(*keys));
    clear_selection_state(copy);
    // What was computed from the removed rows does not survive them.
    copy.analysis_caches_mut().drop_wind_estimate();
    copy.analysis_caches_mut().crosslog_derived_series.reset();
    copy.lines_context_mut().invalidate_for_resident_logs();
    // The commit point: nothing before this line assigns to the caller's session.
    session = std::move(copy);
    return result;
}

}  // namespace tillerwise::core::edits
