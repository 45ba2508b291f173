// The second half of the leg calculation: fleet-aligned numbers, saved courses, the output plan
// of columns and annotations, the leeward gates, the atomic commit, the shared-day install and
// the result.

#include "analyses/leg_calculation/calculation_work.hpp"
#include "analyses/leg_calculation/day_stage.hpp"
#include "analyses/shared_day/contracts.hpp"
#include "base/saturating.hpp"
#include "course/editor.hpp"
#include "course/leg_numbers.hpp"
#include "edits/mutation_batch.hpp"
#include "json/record.hpp"
#include "legs/course_labels.hpp"
#include "legs/gate_detection.hpp"
#include "legs/leg_rows.hpp"
#include "legs/mutation_requests.hpp"
#include "legs/offset_legs.hpp"
#include "legs/windward_arrangement.hpp"
#include "log_metadata/log_metadata.hpp"
#include "model/core_session.hpp"
#include "model/mutations/mutation_result.hpp"
#include "model/selection.hpp"

#include <algorithm>
#include <set>

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace edits;
using namespace model;

namespace {

namespace ct = calculation_timing;

// Several of these keys are different spellings of the same fact, such as the race or the boat's
// length. build_resident_gate_track copies each one that the metadata has, so no spelling is
// preferred over another at this point.
constexpr const char* kLegGateMetadataKeys[] = {"raceId",           "race",        "raceNumber", "raceName", "boatLengthM",
                                                "boatLengthMeters", "boatLength",  "loaM",       "loaMeters", "loa",
                                                "lengthOverallM",   "lengthOverallMeters", "lengthOverall"};

// One value per row, in row order.
std::vector<json::Value> leg_rows_json(const std::vector<legs::LegSummary>& rows) {
    std::vector<json::Value> out;
    out.reserve(rows.size());
    for (const legs::LegSummary& row : rows) out.push_back(legs::serialize_leg_row_value(row));
    return out;
}

// "{kind} · {laps} lap(s) · {finish} finish" of a saved course.
std::string leg_saved_course_label(const log_metadata::Course& c) {
    // A family other than "outer" or "inner", the empty one included, reads as "WW/LW". Two laps
    // of an "outer" course start the label with "Outer loop · 2 lap(s)".
    const std::string kind = c.family == "outer" ? "Outer loop" : c.family == "inner" ? "Inner loop" : "WW/LW";
    return kind + " \u00b7 " + std::to_string(c.laps) + " lap(s) \u00b7 " + c.finish + " finish";
}

// True when at least one assignment of the event carries this log id. An event without an
// assignments array belongs to no log, and an assignment whose logId is absent or not a string is
// passed over.
bool leg_event_has_log(const json::Value& event, std::string_view log_id) {
    const json::Value* assignments = event.find("assignments");
    if (assignments == nullptr || !assignments->is_array()) return false;
    for (const json::Value& a : assignments->as_array()) {
        const json::Value* id = a.find("logId");
        if (id != nullptr && id->is_string() && id->as_string() == log_id) return true;
    }
    return false;
}

// Keeps the order of the events and copies them, so an event assigned to two logs appears in the
// lists of both.
std::vector<json::Value> gate_events_for_log(const std::vector<json::Value>& events, std::string_view log_id) {
    std::vector<json::Value> out;
    for (const json::Value& e : events) {
        if (leg_event_has_log(e, log_id)) out.push_back(e);
    }
    return out;
}

// Takes the rows by value so that the caller can move them in. The track's columns are pointers to
// the log's own columns, not copies, so a track may be used only while the log stays in place and
// unmodified; finish_leg_calculation is done with its tracks before it commits.
legs::ResidentGateTrack build_resident_gate_track(const ResidentLeanLog& log, std::vector<json::Value> row_values) {
    legs::ResidentGateTrack track;
    track.legs = std::move(row_values);
    // The metadata is encoded first so that the keys can be looked up by their JSON names.
    const json::Value portable = json::encode_value(log.metadata);
    for (const char* key : kLegGateMetadataKeys) {
        if (const json::Value* v = portable.find(key)) track.metadata.set(key, *v);
    }
    track.log_id = log.log_id;
    track.row_count = log.length;
    // A column the log lacks gets no entry in the track, rather than a null one.
    for (const char* key : {"ts", "x", "y", "lat", "lon"}) {
        if (const ResidentMetricColumn* c = log.metric_by_key(key)) track.columns[key] = c;
    }
    return track;
}

// Wraps a single key and value in a "setWindAnnotations" mutation; the other optional arguments
// stay empty.
model::CoreSessionMutationRequest leg_annotation_request(uint64_t handle, std::string key, json::Value value) {
    std::vector<portable_state::PortableAnnotation> annotations;
    annotations.push_back({std::move(key), std::move(value)});
    return legs::legs_mutation_request(handle, "setWindAnnotations", "", std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, std::move(annotations));
}

// Null selects run_atomic_mutation_batch. The pointer is per thread, so a runner set on one thread
// does not affect calculations on another, and it points into the scope object that set it.
thread_local const LegBatchRunner* t_leg_batch_runner = nullptr;

// Saturates, so a counter at its maximum stays there instead of wrapping to 0 and looking like an
// early revision.
void leg_bump(uint64_t& counter) { counter = saturating_add<uint64_t>(counter, 1); }

// Replaces the session's shared-day state; the log ids whose day legs changed (ascending), or
// nothing when the state did not change.
std::vector<std::string> install_shared_day_legs_state(CoreSession& session, SharedDayLegState next) {
    // This is a reference into the session, so the comparison and the gathering of ids must both
    // come before the assignment below, after which it would read the new state.
    const SharedDayLegState& old = session.shared_day_legs();
    const bool changed = shared_day_states_differ(old, next);
    std::set<std::string> ids;
    // Takes the union of the ids in both states, so a log that has lost its day legs is reported
    // too. With A and B in the old state and B and C in the new one, the result is A, B, C; logs
    // are not compared one by one. The set removes duplicates and gives the ascending order.
    if (changed) {
        for (const SharedDayLegState* s : std::initializer_list<const SharedDayLegState*>{&old, &next}) {
            for (const auto& [id, legs] : s->legs_by_log) ids.insert(id);
            if (s->last_result) {
                for (const auto& [id, detection] : s->last_result->detections) ids.insert(id);
            }
        }
    }
    // The new state is stored even when the two compare equal. Only the revision bumps and the
    // clearing of the selection depend on a difference.
    session.shared_day_legs_mut() = std::move(next);
    if (!changed) return {};
    leg_bump(session.revisions_mut().model_revision);
    leg_bump(session.revisions_mut().derived_revision);
    for (const std::string& id : ids) {
        // An id that has no log in the session has no revision to bump, yet it stays in the
        // returned list.
        if (auto handle = session.handle_for_log_id(id)) {
            if (ResidentLeanLog* log = session.log_mut(*handle)) leg_bump(log->revisions.derived_revision);
        }
    }
    clear_selection_state(session);
    return {ids.begin(), ids.end()};
}

// The shared-day stage's outcome into the session: its state, or, when it repeats the session's
// last result, only that result's counters.
std::vector<std::string> install_shared_day_stage(CoreSession& session, SharedDayStageOutput& stage) {
    // This path moves the state out of the stage, so the stage's state must not be read
    // afterwards.
    if (!stage.repeats_current) return install_shared_day_legs_state(session, std::move(stage.state));
    // Relies on repeats_current being set only when the session holds a last result. The stored
    // detections stay as they are, so no revision moves and no log id is reported.
    SharedDayLegs& last = *session.shared_day_legs_mut().last_result;
    last.cache_hits = stage.cache_hits;
    last.samples_inspected = 0;
    return {};
}

}  // namespace

// Publishes a pointer to the member, not to the argument, so the runner lives as long as this
// object. The earlier pointer is kept so that scopes can nest.
ScopedLegBatchRunnerForTesting::ScopedLegBatchRunnerForTesting(LegBatchRunner runner)
    : runner_(std::move(runner)), previous_(t_leg_batch_runner) {
    t_leg_batch_runner = &runner_;
}

// Puts back the enclosing scope's runner, or null. Scopes must therefore end in reverse order and
// on the thread that opened them.
ScopedLegBatchRunnerForTesting::~ScopedLegBatchRunnerForTesting() { t_leg_batch_runner = previous_; }

// Names the command and code of the failure if the batch recorded one. Command
// "setWindAnnotations" with code "stale" gives "Leg calculation rolled back at setWindAnnotations
// (stale)".
std::string leg_calculation_rollback_message(const AtomicMutationBatchResult& batch) {
    if (!batch.failure) return "Leg calculation rolled back";
    return "Leg calculation rolled back at " + batch.failure->command + " (" + batch.failure->code + ")";
}

// Changes to logs are only queued as mutations until step 15, where one batch applies them
// together; the shared-day state is installed after that. The work is used up on the way: its
// records are rewritten and its stages, offset decisions and shared-day state are moved out, so it
// can be finished only once.
Result<LegCalculationResult, SessionDiagnostics> finish_leg_calculation(CoreSession& session, LegCalculationWork& work) {
    const LegCalculationRequest& request = *work.request;
    const ct::OperationStopwatch plan_watch;
    LegCalculationResult result;
    result.reason = work.reason;

    // 10. Fleet-aligned legs.
    legs::align_fleet_leg_numbers(work.records);

    // 11. Saved courses.
    for (legs::LegSourceRecord& r : work.records) {
        // The handle is dereferenced without a check, here and in the later steps, so each
        // record's log must still be in the session.
        const ResidentLeanLog& log = *session.log(r.log_handle);
        // A log without a saved course keeps the fleet-aligned numbers. Alignment has to run
        // first, since the saved course overwrites its result below.
        if (!log.metadata.course_corrections) continue;
        // The labels must be taken before leg_kind is replaced further down.
        const std::vector<json::Value> labels = legs::leg_kind_labels(r);
        auto numbers = course::course_leg_numbers(log, *log.metadata.course_corrections, labels, request.wind_deg);
        // A saved course that cannot be applied to one log ends the whole calculation. Nothing has
        // been queued or committed at this point.
        if (!numbers) {
            std::string message = std::move(numbers).error();
            return Err{SessionDiagnostics{SessionDiagnostic::error_owned("course_corrections_invalid", std::move(message))}};
        }
        r.leg = std::move(numbers->leg_numbers);
        r.leg_kind = std::move(numbers->kind_codes);
        r.upwindleg = std::move(numbers->upwind_leg_codes);
        // Step 13 tests this exact string to choose how the change series are built.
        r.source_mode = "reviewed-course";
    }

    // 12. Shared-day outputs.
    const SharedDayLegs* day_result = work.shared_day_ran ? shared_day_stage_result(session, work.shared_day) : nullptr;
    // The result is null when the stage did not run or gave none. It has to be read here because
    // step 16 moves the stage's state into the session.
    if (day_result != nullptr) {
        for (const auto& [log_id, detection] : day_result->detections) {
            const std::vector<legs::LegSummary> rows = day_leg_rows(detection);
            LegCalculationLogOutput out;
            // A detection whose log is not in the session is still listed, with handle 0.
            out.log_handle = session.handle_for_log_id(log_id).value_or(0);
            out.log_id = log_id;
            out.source_mode = "shared_day";
            // Each day row counts as a leg here, whereas the per-log outputs below count only rows
            // numbered 1 or higher.
            out.leg_count = rows.size();
            out.change_count = rows.size();
            out.legs = leg_rows_json(rows);
            result.outputs.push_back(std::move(out));
        }
    }

    // 13. Per-log output plan.
    std::vector<CoreSessionMutationRequest> mutations;
    std::vector<std::vector<legs::LegSummary>> record_rows;
    std::vector<std::vector<json::Value>> record_row_values;  // the rows' JSON, built once per log
    std::vector<json::Value> decision_values;                  // the windward decisions', once each
    decision_values.reserve(work.windward.size());
    for (const legs::WindwardArrangementDecision& d : work.windward) {
        decision_values.push_back(legs::serialize_windward_arrangement_decision(d));
    }
    for (const legs::LegSourceRecord& r : work.records) {
        const ResidentLeanLog& log = *session.log(r.log_handle);
        const bool reviewed = r.source_mode == "reviewed-course";
        // The leg and kind series must both come from the same builder: the one for reviewed
        // courses if step 11 replaced the numbers, the general one otherwise.
        const legs::ChangeSeries leg_changes = reviewed ? course::reviewed_course_change_series(r.leg, r.ts)
                                                        : legs::leg_change_series(r.leg, r.ts);
        const legs::ChangeSeries kind_changes = reviewed ? course::reviewed_course_change_series(r.leg_kind, r.ts)
                                                         : legs::leg_change_series(r.leg_kind, r.ts);
        // The batch has not run yet, so the log still holds its old leg columns; the new series
        // are therefore passed in.
        std::vector<legs::LegSummary> rows = legs::build_leg_rows(log, leg_changes, kind_changes);

        json::Array visits;
        std::vector<std::string> arrangements;
        // Gathers the windward decisions that name this log, with visits and arrangements in the
        // same order. One decision can name several logs, so its JSON is copied here and the
        // original stays available for the next log and for the result.
        for (std::size_t k = 0; k < work.windward.size(); ++k) {
            const legs::WindwardArrangementDecision& d = work.windward[k];
            if (std::find(d.log_ids.begin(), d.log_ids.end(), r.log_id) == d.log_ids.end()) continue;
            visits.push_back(decision_values[k]);
            arrangements.push_back(d.arrangement);
        }
        std::vector<json::Value> row_values = leg_rows_json(rows);
        const std::string label = log.metadata.course_corrections
                                      ? leg_saved_course_label(*log.metadata.course_corrections)
                                      : legs::course_display_label(r.race_type, arrangements);

        // Seven requests are queued for each record here and step 14 adds an eighth. They share
        // one batch so that a log's columns and annotations change together or not at all.
        mutations.push_back(legs::legs_set_derived_column_request(r.log_handle, "upwindleg", r.upwindleg));
        mutations.push_back(legs::legs_set_subset_series_request(r.log_handle, "leg", leg_changes));
        mutations.push_back(legs::legs_set_subset_series_request(r.log_handle, "leg_kind", kind_changes));
        mutations.push_back(legs::legs_wind_annotations_values_request(r.log_handle, row_values));
        mutations.push_back(legs::reach_start_annotation_request(r.log_handle, r.reach_start));
        // Queued even when no decision names the log, in which case visits is an empty array.
        mutations.push_back(leg_annotation_request(
            r.log_handle, "windwardArrangement",
            json::Value::ordered_object({{"alignmentUnresolved", json::Value::boolean(false)},
                                         {"courseLabel", json::Value::string(label)},
                                         {"revision", json::Value::unsigned_integer(1)},
                                         {"visits", json::Value::array(std::move(visits))}})));
        mutations.push_back(legs::offset_leg_overlay_request(
            r.log_handle, r.log_id, legs::offset_searches_for_log(work.offset_decisions, r.log_id)));

        LegCalculationLogOutput out;
        out.log_handle = r.log_handle;
        out.log_id = r.log_id;
        out.source_mode = r.source_mode;
        out.course_label = label;
        out.race_number = log.metadata.race_number;
        // Rows numbered below 1 stay in the list but are not counted as legs: rows numbered 0, 1
        // and 2 give a leg_count of 2. The change_count is independent of this and takes every
        // entry of the leg series.
        out.leg_count = static_cast<uint64_t>(
            std::count_if(rows.begin(), rows.end(), [](const legs::LegSummary& s) { return s.leg_no >= 1; }));
        out.change_count = leg_changes.indexes.size();
        // Copied, because the same values are moved into record_row_values below for the gate
        // track.
        out.legs = row_values;
        result.outputs.push_back(std::move(out));
        record_rows.push_back(std::move(rows));
        record_row_values.push_back(std::move(row_values));
    }

    // 14. Leeward gates.
    std::vector<legs::ResidentGateTrack> tracks;
    // Keeps tracks[i] in step with work.records[i], which the saved-course loop below relies on.
    for (std::size_t i = 0; i < work.records.size(); ++i) {
        tracks.push_back(build_resident_gate_track(*session.log(work.records[i].log_handle),
                                                   std::move(record_row_values[i])));
    }
    // All tracks go into one call, since a single gate event can carry assignments for several
    // logs.
    legs::GateDetectionResult gates = legs::detect_leeward_gates(tracks, request.gate_detection, request.wind_deg);
    std::optional<course::Origin> origin;
    if (session.common_origin()) origin = course::Origin{session.common_origin()->lat, session.common_origin()->lon};
    for (std::size_t i = 0; i < work.records.size(); ++i) {
        const ResidentLeanLog& log = *session.log(work.records[i].log_handle);
        if (!log.metadata.course_corrections) continue;
        const log_metadata::Course& saved = *log.metadata.course_corrections;
        // The course is worked out a second time, now against the finished rows, to obtain the
        // passages for the gate assignments.
        auto numbers = course::course_leg_numbers(log, saved, tracks[i].legs, request.wind_deg);
        // Unlike in step 11, a failure here is not an error: the log just keeps the gates that
        // were detected.
        if (!numbers) continue;
        // Both calls work on the event list shared by all logs, so the next log's pass starts from
        // what this one leaves.
        course::course_visit_entries(gates.gates, log.log_id, saved);
        course::merge_gate_assignments(gates.gates, log.log_id,
                                       course::course_gate_assignments(log, saved, numbers->passages, origin,
                                                                       request.wind_deg));
    }
    // Anything that is not an object is replaced by an empty one so that a key can be set. The
    // count is taken after the merges and so describes the final list.
    if (!gates.diagnostics.is_object()) gates.diagnostics = json::Value::object();
    gates.diagnostics.set("eventCount", json::Value::unsigned_integer(gates.gates.size()));
    // This needs a loop of its own: a later log's merge can still touch the shared list, so no
    // log's events are picked out until all merges are done.
    for (const legs::LegSourceRecord& r : work.records) {
        std::vector<json::Value> events = gate_events_for_log(gates.gates, r.log_id);
        // Read before the events are moved into the annotation. This count is the log's own, while
        // the profile's eventCount covers all logs: with five events, two of them for this log,
        // the annotation says 2 and its profile 5.
        const uint64_t count = events.size();
        mutations.push_back(leg_annotation_request(
            r.log_handle, "gateDetection",
            json::Value::ordered_object({{"eventCount", json::Value::unsigned_integer(count)},
                                         {"events", json::Value::array(std::move(events))},
                                         {"profile", gates.diagnostics}})));
    }
    // Ends the planning time before the commit's stopwatch starts, so the two exclusive stages do
    // not overlap.
    work.stages.push_back(ct::operation_timing_stage("leg_gate_output_plan", {}, std::nullopt, "exclusive", 0,
                                                     plan_watch.elapsed_ms()));

    // 15. Commit.
    if (!mutations.empty()) {
        const ct::OperationStopwatch commit_watch;
        AtomicMutationBatchRequest batch;
        // At model revision 12 with the reason token "manual" the id is "legs:12:manual".
        batch.transaction_id = "legs:" + std::to_string(session.revisions().model_revision) + ":" +
                               legs::reason_token(request.reason);
        // Ties the batch to the revision that the plan was computed from.
        batch.expected_model_revision = session.revisions().model_revision;
        batch.mutations = std::move(mutations);
        auto committed = t_leg_batch_runner != nullptr ? (*t_leg_batch_runner)(session, std::move(batch))
                                                       : run_atomic_mutation_batch(session, std::move(batch));
        // There are two ways to fail: the runner returns an error, which is passed on, or the
        // batch runs without committing, which becomes leg_calculation_atomic_rollback. Both
        // return before the install, so the session keeps its previous shared-day state.
        if (!committed) return Err{std::move(committed).error()};
        if (!committed->committed) {
            return Err{SessionDiagnostics{SessionDiagnostic::error_owned("leg_calculation_atomic_rollback",
                                                                         leg_calculation_rollback_message(*committed))}};
        }
        // The install below must follow the commit. It can raise model_revision, which would no
        // longer match the batch's expected revision, and after a rollback it would leave new day
        // legs beside old columns.
        result.mutation_batch = std::move(*committed);
        // 16. Install, then the commit's own stage.
        result.column_sources_unchanged_log_ids =
            install_shared_day_stage(session, work.shared_day);
        // The stopwatch is read after the install, so this stage covers both the commit and the
        // install.
        work.stages.push_back(ct::operation_timing_stage("leg_atomic_commit", {}, std::nullopt, "exclusive", 0,
                                                         commit_watch.elapsed_ms()));
    } else {
        result.column_sources_unchanged_log_ids =
            install_shared_day_stage(session, work.shared_day);
    }

    // Read from the session after the install, so a repeated result shows the counters that were
    // just updated.
    if (work.shared_day_ran && session.shared_day_legs().last_result) {
        result.shared_day_legs = serialize_shared_day_legs_value(*session.shared_day_legs().last_result);
    }
    result.offset_decisions = std::move(work.offset_decisions);
    // This is the last use of the values; the annotations got their own copies in step 13.
    result.windward_arrangements = std::move(decision_values);
    result.gate_detection.events = std::move(gates.gates);
    result.gate_detection.profile = std::move(gates.diagnostics);
    result.revisions.before = work.revisions_before;
    // Taken after both the batch and the install, so the changed names reflect the bumps of
    // either.
    result.revisions.after = session.revisions();
    result.revisions.changed = changed_revision_names(work.revisions_before, result.revisions.after);
    result.diagnostics.push_back(
        ct::operation_timing_profile("calculateLegs", std::move(work.stages), work.operation_watch.elapsed_ms()));
    return result;
}

}  // namespace tillerwise::core::analyses
