/*
 * Fills the IPC command table with the handlers that let the front end drive the resident session
 * and the host application. Constant tables describe the commands that differ only by name,
 * argument key and method; an add function turns a row into a handler, and the irregular commands
 * are written out by hand. A handler gets the managed host state, decodes its arguments, runs one
 * operation and hands the result to a text or bytes reply. Synchronous commands do this inside the
 * handler, asynchronous ones inside a spawned task whose failure to finish is answered from
 * kAsyncCommands.
 */
#include "core_session/core_session_commands.hpp"

#include "binding_manifest.hpp"
#include "core_session/core_session_host_state.hpp"
#include "command_support/ipc_arguments.hpp"
#include "command_support/ipc_replies.hpp"

#include <array>
#include <utility>

namespace tillerwise::shell {

namespace {

using platform::App;
using platform::IpcCall;
using platform::IpcResponder;
using Slot = host::ResidentSessionSlot;

// Both refusals go out under the same operation and the same invalid_binary code, so these texts
// are all that tells a JSON body from an empty one.
constexpr std::string_view kJsonForbidden = "Packed requests require a raw binary IPC body; JSON is forbidden";
constexpr std::string_view kEmptyPacked = "Packed request bytes are empty";

// The raw-body rule: a JSON body or an empty raw body is answered here, before any lock.
bool refuse_packed_body(const IpcCall& call, std::string_view operation, IpcResponder& r) {
    // The kind is tested before the size, so an empty JSON body is reported as JSON and not as
    // empty. A true result means r has already been answered and the caller must return at once;
    // false leaves r unused.
    if (call.body.kind != platform::IpcBody::Kind::raw) {
        reject_host_error(r, HostSessionError::new_error(operation, host::error_code::invalid_binary, kJsonForbidden));
        return true;
    }
    if (call.body.data.empty()) {
        reject_host_error(r, HostSessionError::new_error(operation, host::error_code::invalid_binary, kEmptyPacked));
        return true;
    }
    return false;
}

// A view into the call's own buffer, not a copy: it is valid only while the call lives and its
// body is unchanged. The synchronous packed commands use it up before their handler returns; a job
// that needs to own its bytes makes a vector instead.
std::span<const uint8_t> body_bytes(const IpcCall& call) {
    return {reinterpret_cast<const uint8_t*>(call.body.data.data()), call.body.data.size()};
}

// ---- sync JSON-text session commands -------------------------------------------------------

using TextOperation = HostResult<std::string> (Slot::*)(std::string_view);
using ReducerOperation = HostResult<std::string> (Slot::*)(std::string_view, std::string_view);
using PackedOperation = HostResult<PackedBytes> (Slot::*)(std::span<const uint8_t>);

// One row for a command that takes a single JSON text. The views point at string literals, so a
// handler can keep a copy of the row for as long as the program runs.
struct TextCommand {
    std::string_view command;
    // The member of the call's arguments that holds the text: load_snapshot reads `snapshotJson`,
    // the other rows `requestJson`.
    std::string_view key;
    // The name passed to with_session for this call. It is spelled separately from the command and
    // is not derived from it.
    std::string_view operation;
    // Tied to no slot: it is applied as (slot.*call)(text) to whichever slot with_session
    // supplies. A method must take one string_view and return HostResult<std::string> to be listed
    // here.
    TextOperation call;
};

// A new single-text command needs only a row here, since register_core_session_commands walks the
// whole table. The row's key must match the argument name the caller sends, or the call is
// rejected before the session is reached.
const TextCommand kTextCommands[] = {
    {"core_session_load_snapshot", "snapshotJson", "loadSnapshot", &Slot::load_snapshot_json},
    {"core_session_read_metrics", "requestJson", "readMetrics", &Slot::read_metrics_json},
    {"core_session_plan_race_cut", "requestJson", "planRaceCut", &Slot::plan_race_cut_json},
    {"core_session_apply_mutation", "requestJson", "applyMutation", &Slot::apply_mutation_json},
    {"core_session_calculate_legs", "requestJson", "calculateLegs", &Slot::calculate_legs_json},
    {"core_session_recompute_wind", "requestJson", "recomputeWind", &Slot::recompute_wind_json},
    {"core_session_aggregate_metrics", "requestJson", "aggregateMetrics", &Slot::aggregate_metrics_json},
    {"core_session_plan_vkx_race_cut", "requestJson", "planVkxRaceCut", &Slot::plan_vkx_race_cut_json},
    {"core_session_read_analysis_wind", "requestJson", "readAnalysisWind", &Slot::read_analysis_wind_json},
    {"core_session_apply_lines_request", "requestJson", "applyLinesRequest", &Slot::apply_lines_request_json},
    {"core_session_detect_offset_marks", "requestJson", "detectOffsetMarks", &Slot::detect_offset_marks_json},
    {"core_session_inspect_graph_times", "requestJson", "inspectGraphTimes", &Slot::inspect_graph_times_json},
    {"core_session_read_value_registry", "requestJson", "readValueRegistry", &Slot::read_value_registry_json},
    {"core_session_compute_auto_derived", "requestJson", "computeAutoDerived", &Slot::compute_auto_derived_json},
    {"core_session_get_selection_result", "requestJson", "getSelectionResult", &Slot::get_selection_result_json},
    {"core_session_settle_analysis_wind", "requestJson", "settleAnalysisWind", &Slot::settle_analysis_wind_json},
    {"core_session_analyze_log_integrity", "requestJson", "analyzeLogIntegrity", &Slot::analyze_log_integrity_json},
    {"core_session_build_export_document", "requestJson", "buildExportDocument", &Slot::build_export_document_json},
    {"core_session_plan_location_cleanup", "requestJson", "planLocationCleanup", &Slot::plan_location_cleanup_json},
    {"core_session_build_table_window_payload", "requestJson", "buildTableWindowPayload",
     &Slot::build_table_window_payload_json},
    {"core_session_build_video_window_payload", "requestJson", "buildVideoWindowPayload",
     &Slot::build_video_window_payload_json},
    {"core_session_apply_atomic_mutation_batch", "requestJson", "applyAtomicMutationBatch",
     &Slot::apply_atomic_mutation_batch_json},
    {"core_session_build_table_export_document", "requestJson", "buildTableExportDocument",
     &Slot::build_table_export_document_json},
    {"core_session_build_values_window_payload", "requestJson", "buildValuesWindowPayload",
     &Slot::build_values_window_payload_json},
    {"core_session_recompute_maneuvers_v1_json", "requestJson", "recomputeManeuversV1",
     &Slot::recompute_maneuvers_v1_json},
    {"core_session_prepare_selection_projection", "requestJson", "prepareSelectionProjection",
     &Slot::prepare_selection_projection_json},
    {"core_session_apply_analysis_control_intent", "requestJson", "applyAnalysisControlIntent",
     &Slot::apply_analysis_control_intent_json},
    {"core_session_build_maneuvers_window_payload", "requestJson", "buildManeuversWindowPayload",
     &Slot::build_maneuvers_window_payload_json},
};

// There is no key field because add_reducer_command reads the same two members, `stateJson` and
// `actionJson`, for each row.
struct ReducerCommand {
    std::string_view command;
    std::string_view operation;
    ReducerOperation call;
};

// These methods take the state text first and the action text second. Both are plain string_views,
// so the compiler would not notice if the two were swapped.
const ReducerCommand kReducerCommands[] = {
    {"core_session_reduce_maneuver_selection", "reduceManeuverSelection", &Slot::reduce_maneuver_selection_json},
    {"core_session_reduce_polar_filter_state", "reducePolarFilterState", &Slot::reduce_polar_filter_state_json},
};

// There is no key field here either: the whole raw body is the request, and the reply is bytes
// rather than text.
struct PackedCommand {
    std::string_view command;
    std::string_view operation;
    PackedOperation call;
};

// Rows whose request is complete in the body and whose work runs inside the handler.
// core_session_read_projection_sources_packed also takes a raw body but runs as a task, so it is
// registered in add_async_commands.
const PackedCommand kPackedCommands[] = {
    {"core_session_read_maneuver_detail_v1_packed", "readManeuverDetailV1Packed", &Slot::read_maneuver_detail_v1_packed},
    {"core_session_compute_crosslog_detached_packed", "computeCrosslogDetachedPacked",
     &Slot::compute_crosslog_detached_packed},
    {"core_session_apply_atomic_mutation_batch_packed", "applyAtomicMutationBatchPacked",
     &Slot::apply_atomic_mutation_batch_packed},
    {"core_session_read_incremental_projection_packed", "readIncrementalProjectionPacked",
     &Slot::read_incremental_projection_packed},
};

// Registers one single-text command. For example, core_session_load_snapshot called with
// {"snapshotJson":"{}"} picks out the text {} by the row's key, then runs slot.load_snapshot_json
// on it under the operation name loadSnapshot.
void add_text_command(platform::IpcCommandTable& table, const TextCommand& c) {
    // The row is captured by value, so the handler does not depend on the reference passed in
    // here.
    table.add(std::string(c.command), [c](App& app, IpcCall& call, IpcResponder r) {
        auto state = managed_state<CoreSessionHostState>(app, call, r);
        // managed_state was given the responder, so nothing more is sent from here when there is
        // no state. The handlers below follow the same pattern.
        if (!state) return;
        // Arguments are decoded before with_session is entered, so a call with a missing or
        // mistyped member is rejected without touching the session.
        IpcArguments args(call);
        auto text = args.required<std::string>(c.key);
        if (!text) return r.reject_message(text.error());
        // The lambda may refer to the local text because with_session hands back the finished
        // result before this statement ends. Keeping the lambda for later would leave it with a
        // dangling reference.
        reply_host_text(r, state->with_session(c.operation, [&](Slot& slot) { return (slot.*c.call)(*text); }));
    });
}

void add_reducer_command(platform::IpcCommandTable& table, const ReducerCommand& c) {
    table.add(std::string(c.command), [c](App& app, IpcCall& call, IpcResponder r) {
        auto state = managed_state<CoreSessionHostState>(app, call, r);
        if (!state) return;
        IpcArguments args(call);
        // Read first, so a call that lacks both members is told about `stateJson`; `actionJson` is
        // looked at only once the state has decoded.
        auto state_json = args.required<std::string>("stateJson");
        if (!state_json) return r.reject_message(state_json.error());
        auto action_json = args.required<std::string>("actionJson");
        if (!action_json) return r.reject_message(action_json.error());
        reply_host_text(r, state->with_session(c.operation, [&](Slot& slot) {
            return (slot.*c.call)(*state_json, *action_json);
        }));
    });
}

void add_packed_command(platform::IpcCommandTable& table, const PackedCommand& c) {
    table.add(std::string(c.command), [c](App& app, IpcCall& call, IpcResponder r) {
        auto state = managed_state<CoreSessionHostState>(app, call, r);
        if (!state) return;
        // Comes after the state lookup and before with_session: a call with no state gets that
        // answer whatever its body is, and a refused body never reaches the slot.
        if (refuse_packed_body(call, c.operation, r)) return;
        reply_host_bytes(r, state->with_session(c.operation, [&](Slot& slot) { return (slot.*c.call)(body_bytes(call)); }));
    });
}

// ---- asynchronous session commands -----------------------------------------------------------

using TextMethod = HostResult<std::string> (CoreSessionHostState::*)(std::string_view);
using BytesMethod = HostResult<PackedBytes> (CoreSessionHostState::*)(std::string_view);

// One row for each command that runs as a spawned task. The first two columns are the command and
// the operation named in the error; the third is put straight in front of the pool's text, which
// is why it ends in a colon and a space. The size is spelled out: a 20th row does not compile
// until 19 is raised, while a size too large would leave rows with an empty command name.
constexpr std::array<AsyncSessionCommand, 19> kAsyncCommands = {{
    {"core_session_read_projection_sources_packed", "readProjectionSourcesPacked", "Projection source task failed: "},
    {"core_session_prepare_track_window_payload_packed", "prepareTrackWindowPayload", "Track window task failed: "},
    {"core_session_prepare_track_window_scene_source_packed", "prepareTrackWindowSceneSource",
     "Track window scene-source task failed: "},
    {"core_session_prepare_compass_window", "prepareCompassWindow", "Compass window task failed: "},
    {"core_session_preview_tuning_run", "previewTuningRun", "Tuning task failed: "},
    {"core_session_course_editor", "courseEditor", "Course task failed: "},
    {"core_session_detect_tuning_runs", "detectTuningRuns", "Tuning task failed: "},
    {"core_session_prepare_xy_window_payload_packed", "prepareXyWindowPayload", "XY window payload task failed: "},
    {"core_session_prepare_polar_window_payload_packed", "preparePolarWindowPayload",
     "Polar window payload task failed: "},
    {"core_session_prepare_start_window_payload_packed", "prepareStartWindowPayload",
     "Start window payload task failed: "},
    {"core_session_prepare_graph_window_payload_packed", "prepareGraphWindowPayload",
     "Graph window payload task failed: "},
    {"core_session_prepare_maneuver_track_window_payload_packed", "prepareManeuverTrackWindowPayload",
     "Maneuver Track payload task failed: "},
    {"core_session_prepare_maneuver_graph_window_payload_packed", "prepareManeuverGraphWindowPayload",
     "Maneuver Graph payload task failed: "},
    {"core_session_build_boat_window_payload", "buildBoatWindowPayload", "Boat window payload task failed: "},
    {"core_session_build_boxplot_window_payload", "buildBoxplotWindowPayload", "Boxplot window payload task failed: "},
    {"core_session_build_distribution_window_payload", "buildDistributionWindowPayload",
     "Distribution window payload task failed: "},
    {"core_session_build_segments_window_payload", "buildSegmentsWindowPayload",
     "Segments window payload task failed: "},
    {"core_session_build_race_window_payload", "buildRaceWindowPayload", "Race window payload task failed: "},
    {"core_session_attach_sw2_v4_cache_entry_packed", "attachSw2V4Packed", "SW2 v4 attach task failed: "},
}};

// A member whose job is one method call with the `requestJson` text.
template <typename Method>
void add_async_request_command(platform::IpcCommandTable& table, std::string_view command, Method method) {
    // The lookup result is dereferenced unchecked while commands are being registered, so the
    // command must have a row in kAsyncCommands under exactly this spelling. A new asynchronous
    // command therefore needs its row before its call in add_async_commands.
    const AsyncSessionCommand& c = *find_async_session_command(command);
    // Captures a copy of the row and the method pointer, because the handler outlives this
    // function and its parameters.
    table.add(std::string(command), [c, method](App& app, IpcCall& call, IpcResponder r) {
        // The responder moves into the task, so the outer handler must not use r after this call.
        // The inner lambda answers when the job runs; the join failure answers when the job ends
        // without a result.
        spawn_command_task(
            app, call, std::move(r),
            [method](App& app, IpcCall& call, IpcResponder& r) {
                // Looked up inside the task, so a missing state is found out when the job runs and
                // not when the call arrives. The same holds for argument errors.
                auto state = managed_state<CoreSessionHostState>(app, call, r);
                if (!state) return;
                IpcArguments args(call);
                auto text = args.required<std::string>("requestJson");
                if (!text) return r.reject_message(text.error());
                // The method runs on a copy held on the task's stack, which lives until the result
                // has been produced.
                CoreSessionHostState clone = *state;
                auto result = (clone.*method)(*text);
                // The reply kind follows from the method's return type, so one template serves
                // both the text and the packed methods. The test must stay `if constexpr`: with a
                // plain `if` both replies would have to compile for each result type.
                if constexpr (std::is_same_v<decltype(result), HostResult<std::string>>) {
                    reply_host_text(r, std::move(result));
                } else {
                    reply_host_bytes(r, std::move(result));
                }
            },
            session_join_failure(c), {std::string(kSessionLane)});
    });
}

// Registers each row of kAsyncCommands: 17 through the shared template and the last two by hand,
// because their arguments are not a single `requestJson` text. Nothing checks that the table and
// this function agree, so a row added without a call here leaves its command unregistered.
void add_async_commands(platform::IpcCommandTable& table) {
    add_async_request_command(table, "core_session_prepare_track_window_payload_packed",
                              &CoreSessionHostState::prepare_track_window_payload_packed);
    add_async_request_command(table, "core_session_prepare_track_window_scene_source_packed",
                              &CoreSessionHostState::prepare_track_window_scene_source_packed);
    add_async_request_command(table, "core_session_prepare_compass_window", &CoreSessionHostState::prepare_compass_window);
    add_async_request_command(table, "core_session_preview_tuning_run", &CoreSessionHostState::preview_tuning_run);
    add_async_request_command(table, "core_session_course_editor", &CoreSessionHostState::course_editor);
    add_async_request_command(table, "core_session_detect_tuning_runs", &CoreSessionHostState::detect_tuning_runs);
    add_async_request_command(table, "core_session_prepare_xy_window_payload_packed",
                              &CoreSessionHostState::prepare_xy_window_payload);
    add_async_request_command(table, "core_session_prepare_polar_window_payload_packed",
                              &CoreSessionHostState::prepare_polar_window_payload);
    add_async_request_command(table, "core_session_prepare_start_window_payload_packed",
                              &CoreSessionHostState::prepare_start_window_payload);
    add_async_request_command(table, "core_session_prepare_graph_window_payload_packed",
                              &CoreSessionHostState::prepare_graph_window_payload);
    add_async_request_command(table, "core_session_prepare_maneuver_track_window_payload_packed",
                              &CoreSessionHostState::prepare_maneuver_track_window_payload);
    add_async_request_command(table, "core_session_prepare_maneuver_graph_window_payload_packed",
                              &CoreSessionHostState::prepare_maneuver_graph_window_payload);
    add_async_request_command(table, "core_session_build_boat_window_payload",
                              &CoreSessionHostState::build_boat_window_payload);
    add_async_request_command(table, "core_session_build_boxplot_window_payload",
                              &CoreSessionHostState::build_boxplot_window_payload);
    add_async_request_command(table, "core_session_build_distribution_window_payload",
                              &CoreSessionHostState::build_distribution_window_payload);
    add_async_request_command(table, "core_session_build_segments_window_payload",
                              &CoreSessionHostState::build_segments_window_payload);
    add_async_request_command(table, "core_session_build_race_window_payload",
                              &CoreSessionHostState::build_race_window_payload);

    // Registered by hand because its request is the raw body and not a JSON member.
    const AsyncSessionCommand& sources = *find_async_session_command("core_session_read_projection_sources_packed");
    table.add(std::string(sources.command), [sources](App& app, IpcCall& call, IpcResponder r) {
        spawn_command_task(
            app, call, std::move(r),
            [sources](App& app, IpcCall& call, IpcResponder& r) {
                auto state = managed_state<CoreSessionHostState>(app, call, r);
                if (!state) return;
                // Uses the operation from the row, so a refused body and a failed join name the
                // same operation.
                if (refuse_packed_body(call, sources.operation, r)) return;
                // The method takes its request as an owned vector, so the body is copied out of
                // the call here and then moved along.
                std::vector<uint8_t> bytes(call.body.data.begin(), call.body.data.end());
                CoreSessionHostState clone = *state;
                reply_host_bytes(r, clone.read_projection_sources_packed(std::move(bytes)));
            },
            session_join_failure(sources), {std::string(kSessionLane)});
    });

    // Registered by hand because it takes four named arguments and needs the App to reach the log
    // cache. It is also the one asynchronous command that passes no kSessionLane to
    // spawn_command_task.
    const AsyncSessionCommand& attach = *find_async_session_command("core_session_attach_sw2_v4_cache_entry_packed");
    table.add(std::string(attach.command), [attach](App& app, IpcCall& call, IpcResponder r) {
        spawn_command_task(
            app, call, std::move(r),
            [](App& app, IpcCall& call, IpcResponder& r) {
                auto state = managed_state<CoreSessionHostState>(app, call, r);
                if (!state) return;
                IpcArguments args(call);
                auto entry = args.required<std::string>("entryName");
                if (!entry) return r.reject_message(entry.error());
                auto log_id = args.optional<std::string>("logId");
                // Tests whether decoding failed, not whether the argument was given: an absent
                // `logId` decodes well and holds an empty optional, which goes on to the method as
                // it is. The budget and `keepKeys` work the same way.
                if (!log_id) return r.reject_message(log_id.error());
                auto budget = args.optional<uint64_t>("decodedCacheBudgetBytes");
                if (!budget) return r.reject_message(budget.error());
                auto keep = args.optional<std::vector<std::string>>("keepKeys");
                if (!keep) return r.reject_message(keep.error());
                CoreSessionHostState clone = *state;
                // The budget is passed as an optional; attach_sw2_v4_cache_entry_packed turns it
                // into a definite number. The other arguments are moved, so they are empty after
                // this call.
                reply_host_bytes(r, clone.attach_sw2_v4_cache_entry_packed(app, std::move(*entry), std::move(*log_id),
                                                                           *budget, std::move(*keep)));
            },
            session_join_failure(attach));
    });
}

// ---- the remaining session, host application and free-function commands --------------------

void add_other_commands(platform::IpcCommandTable& table) {
    table.add("core_session_info", [](App& app, IpcCall& call, IpcResponder r) {
        auto state = managed_state<CoreSessionHostState>(app, call, r);
        if (!state) return;
        reply_host_text(r, state->with_session("sessionInfo", [](Slot& slot) { return slot.session_info_json(); }));
    });
    // The slot's release is an ordinary session operation with a text result, so it goes through
    // with_session and the text reply like the others.
    table.add("core_session_release", [](App& app, IpcCall& call, IpcResponder r) {
        auto state = managed_state<CoreSessionHostState>(app, call, r);
        if (!state) return;
        reply_host_text(r, state->with_session("release", [](Slot& slot) { return slot.release(); }));
    });
    table.add("core_session_log_handle_for_id", [](App& app, IpcCall& call, IpcResponder r) {
        auto state = managed_state<CoreSessionHostState>(app, call, r);
        if (!state) return;
        IpcArguments args(call);
        auto log_id = args.required<std::string>("logId");
        if (!log_id) return r.reject_message(log_id.error());
        // The result has two layers: the outer one is the failure of the operation, the inner one
        // tells whether the log has a handle.
        auto handle = state->with_session("logHandleForId", [&](Slot& slot) { return slot.log_handle_for_id(*log_id); });
        if (!handle) return reject_host_error(r, handle.error());
        // An id without a handle is a successful reply of null, not an error. The test is for
        // presence and not for the number, so handle 0 is sent as 0, handle 7 as 7 and no handle
        // as null.
        r.resolve_json(*handle ? std::to_string(**handle) : std::string("null"));
    });
    // Takes no request, so the body is not looked at and the raw-body rule is not applied.
    table.add("core_session_read_projection_packed", [](App& app, IpcCall& call, IpcResponder r) {
        auto state = managed_state<CoreSessionHostState>(app, call, r);
        if (!state) return;
        reply_host_bytes(r, state->with_session("readSessionProjectionPacked",
                                                [](Slot& slot) { return slot.read_session_projection_packed(); }));
    });
    // Runs in the handler itself and not in a task, although it reads a cache entry. The method
    // works on the entry's bytes alone and does not enter the session.
    table.add("core_session_cut_sw2_v4_cache_entry_packed", [](App& app, IpcCall& call, IpcResponder r) {
        auto state = managed_state<CoreSessionHostState>(app, call, r);
        if (!state) return;
        IpcArguments args(call);
        auto entry = args.required<std::string>("entryName");
        if (!entry) return r.reject_message(entry.error());
        auto request = args.required<std::string>("requestJson");
        if (!request) return r.reject_message(request.error());
        reply_host_bytes(r, state->cut_sw2_v4_cache_entry_packed(app, *entry, *request));
    });

    table.add("host_application_load", [](App& app, IpcCall& call, IpcResponder r) {
        auto state = managed_state<CoreSessionHostState>(app, call, r);
        if (!state) return;
        IpcArguments args(call);
        auto registry = args.required<std::string>("registryJson");
        if (!registry) return r.reject_message(registry.error());
        auto snapshot = args.optional<std::string>("snapshotJson");
        if (!snapshot) return r.reject_message(snapshot.error());
        // Changes the optional string into an optional view for the method. The view points into
        // `snapshot`, which lives until the handler ends. An empty text that was given stays a
        // given snapshot and does not turn into none.
        std::optional<std::string_view> stored;
        if (*snapshot) stored = **snapshot;
        reply_host_text(r, state->host_application_load(*registry, stored));
    });
    // The dispatch, snapshot and runtime state commands go through the host application's own lock
    // and not through with_session, so they do not need a loaded session.
    table.add("host_application_dispatch", [](App& app, IpcCall& call, IpcResponder r) {
        auto state = managed_state<CoreSessionHostState>(app, call, r);
        if (!state) return;
        IpcArguments args(call);
        auto command = args.required<std::string>("commandJson");
        if (!command) return r.reject_message(command.error());
        reply_host_text(r, state->host_application_dispatch(*command));
    });
    table.add("host_application_snapshot", [](App& app, IpcCall& call, IpcResponder r) {
        auto state = managed_state<CoreSessionHostState>(app, call, r);
        if (!state) return;
        reply_host_text(r, state->host_application_snapshot());
    });
    table.add("host_application_runtime_state", [](App& app, IpcCall& call, IpcResponder r) {
        auto state = managed_state<CoreSessionHostState>(app, call, r);
        if (!state) return;
        reply_host_text(r, state->host_application_runtime_state());
    });

    // This command and the two after it call free functions that depend on no managed state, so
    // they can answer even when the host state is not there.
    table.add("core_session_host_manifest_json", [](App&, IpcCall&, IpcResponder r) {
        reply_host_text(r, host::host_session_binding_manifest_json());
    });
    table.add("core_session_sailing_class_registry", [](App&, IpcCall&, IpcResponder r) {
        reply_host_text(r, host::host_sailing_class_registry_json());
    });
    table.add("core_session_resolve_sailing_classes", [](App&, IpcCall& call, IpcResponder r) {
        IpcArguments args(call);
        auto request = args.required<std::string>("requestJson");
        if (!request) return r.reject_message(request.error());
        reply_host_text(r, host::host_resolve_sailing_classes_json(*request));
    });
}

}  // namespace

// The returned callback holds its own copy of the row, so it can be called long after
// registration.
JoinFailure session_join_failure(const AsyncSessionCommand& c) {
    return [c](IpcResponder& r, std::string pool_text) {
        // The prefix brings its own separator, so the texts are simply joined: for
        // core_session_course_editor, a pool text of "cancelled" gives "Course task failed:
        // cancelled".
        std::string detail(c.failure_prefix);
        detail += pool_text;
        reject_host_error(r, HostSessionError::with_message(c.operation, host::error_code::session_unavailable,
                                                            std::move(detail)));
    };
}

// A linear search by exact name. The pointer leads into the constant table, so it stays valid for
// the whole run and must not be freed; an unknown name gives null, which callers have to check
// unless they know that the row exists.
const AsyncSessionCommand* find_async_session_command(std::string_view command) {
    for (const AsyncSessionCommand& c : kAsyncCommands) {
        if (c.command == command) return &c;
    }
    return nullptr;
}

// Run while the command table is being set up. The handlers copy what they need from the rows, and
// the table passed in is the only thing changed here.
void register_core_session_commands(platform::IpcCommandTable& table) {
    for (const TextCommand& c : kTextCommands) add_text_command(table, c);
    for (const ReducerCommand& c : kReducerCommands) add_reducer_command(table, c);
    for (const PackedCommand& c : kPackedCommands) add_packed_command(table, c);
    add_async_commands(table);
    add_other_commands(table);
}

}  // namespace tillerwise::shell
