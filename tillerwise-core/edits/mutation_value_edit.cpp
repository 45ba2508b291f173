// The value editor's two commands: Zero and Gain of a recorded value in every open log (one
// atomic batch of column writes), and the optimistic edit of a value definition.

#include "base/saturating.hpp"
#include "edits/mutation_batch.hpp"
#include "edits/mutation_handlers.hpp"
#include "edits/value_edit.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "model/metric_keys.hpp"
#include "model/mutations/session_editor.hpp"
#include "model/reads/table_metric_aggregate.hpp"
#include "model/selection.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::edits {

using namespace diagnostics;
using namespace model;

namespace {

// Wraps one message as the single diagnostic of a failed transform_value. Both atomic batch
// failures and bad options go through here, so a caller sees one code for either kind.
Err<SessionDiagnostics> transform_error(std::string message) {
    SessionDiagnostics out;
    out.push_back(SessionDiagnostic::error_owned("value_transform_invalid", std::move(message)));
    return Err<SessionDiagnostics>{std::move(out)};
}

// The counterpart of transform_error for edit_value_definition, under its own code.
Err<SessionDiagnostics> edit_error(std::string message) {
    SessionDiagnostics out;
    out.push_back(SessionDiagnostic::error_owned("value_edit_invalid", std::move(message)));
    return Err<SessionDiagnostics>{std::move(out)};
}

// The mean of the column over the selected runs of the log.
std::optional<double> selection_mean(const CoreSession& session, const ResidentLeanLog& log,
                                     const ResidentMetricColumn& column, bool circular) {
    // A log without selected runs gives no mean, and transform_value then leaves that log as it is
    // instead of subtracting a zero. Runs are half-open: start 10 and exclusive end 20 cover rows
    // 10 to 19.
    const auto& by_log = session.selection().intervals_by_log;
    auto runs = by_log.find(log.log_handle);
    if (runs == by_log.end() || runs->second.empty()) return std::nullopt;
    std::vector<RowRange> spans;
    for (const SelectionIntervalRun& run : runs->second) spans.push_back({run.start_index, run.end_index_exclusive});
    // The time column goes in with the values, and the circular flag affects only how this mean is
    // taken, not the later subtraction.
    const auto source = model::AggregateValueSource::of_column(column, log.core_metric("ts"));
    return model::aggregate_metric_values(source, std::move(spans), log.length,
                                                           MetricAggregateMode::avg, std::nullopt, false, circular)
        .value;
}

}  // namespace

// Computes every new column first and only then runs one batch, so an error return inside the loop
// leaves all logs untouched. Both actions share one formula, old * factor - offset: Zero keeps the
// factor at 1 and Gain keeps the offset at 0.
MutationOutcome transform_value(CoreSession& session, const CoreSessionMutationRequest& request) {
    constexpr std::string_view command = "transformValue";
    const std::string key = normalize_metric_key(request.key);
    if (!value_edit::is_editable_base(key)) return transform_error("Zero and Gain apply only to recorded base values.");
    if (!request.metadata_patch) return transform_error("Missing transform options");
    const json::Value& options = *request.metadata_patch;
    const json::Value* action = options.is_object() ? options.find("action") : nullptr;
    if (!action || !action->is_string() || (action->as_string() != "zero" && action->as_string() != "gain")) {
        return transform_error("Choose Zero or Gain");
    }
    const bool zero = action->as_string() == "zero";
    double factor = 1;
    if (!zero) {
        const json::Value* given = options.find("factor");
        if (!given || !value_edit::is_finite_number_value(*given)) return transform_error("Enter a finite gain.");
        factor = *value_edit::number_value(*given);
    }
    // Zero needs a settled selection to average over; Gain does not look at the selection.
    if (zero && session.selection().selection_key.empty()) {
        return transform_error("Settle the selected time and filters before Zero.");
    }
    // A gain of 1 cannot alter a value, so it answers before any log is looked up or hydrated.
    if (!zero && factor == 1) return MutationResult::unchanged(std::string(command), session.revisions());

    // Without explicit handles the command covers the session's logs in handle order. An explicit
    // empty list touches no log and ends as unchanged.
    const std::vector<uint64_t> handles = request.log_handles ? *request.log_handles : session.handle_order();
    // All handles are checked before work starts, since the main loop dereferences session.log(h)
    // without a test of its own.
    for (uint64_t h : handles) {
        if (!session.log(h)) return transform_error("Open logs changed. Reopen the editor.");
    }
    // The columns must be resident before the loop reads them, and a single failed hydration stops
    // the whole command.
    std::vector<MetricHydrationRef> refs;
    for (uint64_t h : handles) refs.push_back({h, key, std::nullopt});
    if (auto hydrated = session.ensure_logs_hydrated(refs); !hydrated) return transform_error(hydrated.error());

    const portable_state::ValueDefinition* definition = session.value_definition(key);
    const bool circular = definition && definition->is_360_degrees;
    AtomicMutationBatchRequest batch;
    batch.transaction_id = std::string("value-") + (zero ? "zero" : "gain");
    // The revision is taken after hydration and before the values are read, so it names the model
    // state the new values are computed from.
    batch.expected_model_revision = session.revisions().model_revision;
    for (uint64_t h : handles) {
        const ResidentLeanLog& log = *session.log(h);
        const ResidentMetricColumn* column = log.metric_by_key(key);
        // A log that lacks the value, holds it under another source kind or has no samples is
        // skipped, not reported as an error; the other logs still change.
        if (!column || (column->source_kind != SourceKind::value && column->source_kind != SourceKind::subset) ||
            !column->values || column->values->empty()) {
            continue;
        }
        double offset = 0;
        if (zero) {
            const auto mean = selection_mean(session, log, *column, circular);
            if (!mean) continue;
            offset = *mean;
        }
        const TypedBuffer& old_values = *column->values;
        std::vector<float> values(old_values.size());
        bool changed = false;
        for (std::size_t i = 0; i < old_values.size(); ++i) {
            const double old = old_values.at(i);
            // Gaps stay gaps: a non-finite sample is written as NaN and does not count as a
            // change.
            if (!std::isfinite(old)) {
                values[i] = std::nanf("");
                continue;
            }
            // The product is formed in double and narrowed once at the end. With Zero and a mean
            // of 12, a sample of 15 becomes 15 * 1 - 12 = 3; with a gain of 1.5, a sample of 10
            // becomes 15.
            const double product = old * factor;
            const float next = static_cast<float>(product - offset);
            // Both tests are needed: 1e30 with a gain of 1e10 is finite as a double, but 1e40 does
            // not fit in a float.
            if (!std::isfinite(product) || !std::isfinite(next)) {
                return transform_error("The result is outside the supported numeric range. No values were changed.");
            }
            values[i] = next;
            // Compares numerically, so a column of zeros counts as unchanged under any finite
            // gain, even a negative one that yields -0.
            if (static_cast<double>(next) != old) changed = true;
        }
        // Unchanged columns stay out of the batch, so their logs get no write from this command.
        if (!changed) continue;
        CoreSessionMutationRequest mutation;
        mutation.log_handle = h;
        mutation.key = column->key;
        mutation.values = std::move(values);
        // A subset series is replaced as a whole, so its row indexes and timestamps are copied out
        // and sent back with the new values. A missing buffer becomes an empty vector.
        if (column->source_kind == SourceKind::subset) {
            mutation.command = "setSubsetSeries";
            const auto indexes = column->indexes ? column->indexes->values<int32_t>() : std::span<const int32_t>{};
            const auto times = column->timestamps ? column->timestamps->values<double>() : std::span<const double>{};
            mutation.indexes = std::vector<int32_t>(indexes.begin(), indexes.end());
            mutation.timestamps = std::vector<double>(times.begin(), times.end());
            // The series keeps its metadata.
            mutation.subset_metadata = column->metadata;
        } else {
            mutation.command = "setValueColumn";
        }
        batch.mutations.push_back(std::move(mutation));
    }
    // Reached when each log was skipped or kept its values; no batch is run then.
    if (batch.mutations.empty()) return MutationResult::unchanged(std::string(command), session.revisions());

    auto ran = run_atomic_mutation_batch(session, batch);
    if (!ran) return transform_error(atomic_batch_failure_message(ran.error()));
    // A batch can also return normally without having committed, which is a failure here as well.
    if (!ran->committed) return transform_error("The data operation could not be applied.");
    MutationResult out;
    // The result is rebuilt so that it carries the name of this command, while the changes,
    // revisions and effects come from the batch.
    out.command = std::string(command);
    out.changed = ran->changed;
    out.changed_log_ids = std::move(ran->changed_log_ids);
    out.changed_keys = std::move(ran->changed_keys);
    out.revisions = std::move(ran->revisions);
    out.diagnostics = std::move(ran->diagnostics);
    out.effects = std::move(ran->effects);
    return out;
}

// The caller sends the definition it started from as expectedDefinition together with a patch. The
// edit goes ahead only if the first still equals the current definition, so a stale editor cannot
// overwrite a newer change.
MutationOutcome edit_value_definition(CoreSession& session, const CoreSessionMutationRequest& request) {
    constexpr std::string_view command = "editValueDefinition";
    const std::string key = normalize_metric_key(request.key);
    if (key.empty()) return edit_error("Choose a value.");
    portable_state::ValueDefinition current;
    // A value without a registry row starts from the registry's default, with its key also used as
    // show name. The expected definition is compared with this filled-in form, so the caller must
    // send the same one.
    if (const portable_state::ValueDefinition* found = session.value_definition(key)) {
        current = *found;
    } else {
        current = session.value_registry().default_definition;
        current.key = key;
        current.show_name = key;
    }
    if (!request.metadata_patch) return edit_error("Missing definition");
    const json::Value* expected_value =
        request.metadata_patch->is_object() ? request.metadata_patch->find("expectedDefinition") : nullptr;
    auto expected = json::decode_value<portable_state::ValueDefinition>(expected_value ? *expected_value : json::Value());
    if (!expected) return edit_error(expected.error().text());
    if (!value_edit::value_definition_equals(*expected, current)) {
        return edit_error("The value definition changed. Reopen the editor.");
    }
    const json::Value* patch = request.metadata_patch->is_object() ? request.metadata_patch->find("patch") : nullptr;
    auto edited = value_edit::edited_value_definition(current, patch ? *patch : json::Value());
    if (!edited) return edit_error(std::move(edited).error());
    // Copied before the registry and revisions are touched, because the applied result needs the
    // revisions from both before and after.
    const portable_state::RevisionSnapshot before = session.revisions();
    // A patch that leads back to the current definition adds no registry row and bumps no
    // revision.
    if (value_edit::value_definition_equals(*edited, current)) {
        return MutationResult::unchanged(std::string(command), before);
    }

    portable_state::ValueRegistrySnapshot& registry = SessionEditor::value_registry(session);
    auto& index = SessionEditor::registry_key_index(session);
    // An existing row is replaced in place. The patch cannot change the key, so the sort order and
    // the index stay valid.
    if (auto at = index.find(key); at != index.end() && at->second < registry.rows.size()) {
        registry.rows[at->second] = std::move(*edited);
    } else {
        registry.rows.push_back(std::move(*edited));
        // Rows are kept in ascending key order, and an insertion shifts those behind it: adding
        // "b" to "a", "c" moves "c" from position 1 to 2. The index is therefore rebuilt in full
        // after the sort.
        std::stable_sort(registry.rows.begin(), registry.rows.end(),
                         [](const portable_state::ValueDefinition& a, const portable_state::ValueDefinition& b) {
                             return a.key < b.key;
                         });
        index.clear();
        for (std::size_t i = 0; i < registry.rows.size(); ++i) index.insert_or_assign(registry.rows[i].key, i);
    }
    bump_revisions(session.revisions_mut(),
                   {"modelRevision", "metadataRevision", "valueRevision", "derivedRevision", "selectionRevision"});
    std::vector<std::string> ids;
    // Every log gets a new derived revision and is reported as changed, whether or not it holds
    // this value, because the registry is shared by the session.
    for (ResidentLeanLog& log : SessionEditor::logs(session)) {
        saturating_increment(log.revisions.derived_revision);
        ids.push_back(log.log_id);
    }
    // Goes with the selectionRevision bump above: the selection state is dropped along with the
    // wind estimate, so neither outlives the old definition.
    clear_selection_state(session);
    session.analysis_caches_mut().drop_wind_estimate();
    ChangedKeys keys;
    keys.values.push_back(key);
    return MutationResult::applied(std::string(command), before, session.revisions(), std::move(ids), std::move(keys));
}

}  // namespace tillerwise::core::edits
