/*
 * Builds the command table's base layer: handlers that read a call's arguments, run a core
 * function and answer once with a value or a message. Import commands read their record through
 * take_import_request, which also accepts a byte envelope and uses up the call's body; packed
 * calculations read a plain "request" record. Diagnostics commands work on the observability
 * folder or on JSON text given in the call. The store names get bodies that only refuse, so
 * register_ipc_commands has to run before the stores register theirs. Thread placement and
 * ordering are decided by the dispatcher, not here, except where a handler starts its own task.
 */
#include "lib/ipc_commands.hpp"

#include "base/large_buffer.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "command_support/ipc_arguments.hpp"
#include "command_support/ipc_byte_envelope.hpp"
#include "command_support/ipc_replies.hpp"
#include "core_session/core_session_commands.hpp"
#include "crosslog/kernel.hpp"
#include "diagnostics_consent/diagnostics_consent.hpp"
#include "imports/source_import.hpp"
#include "imports/universal_csv_inspection.hpp"
#include "json/writer.hpp"
#include "json/writer.hpp"
#include "lib/calculation_requests.hpp"
#include "log_integrity/log_integrity.hpp"
#include "maneuver/rounding.hpp"
#include "maneuver/sailgp_invert_timing.hpp"
#include "maneuver/sailgp_transitions.hpp"
#include "maneuver/side_change.hpp"
#include "observability/observability.hpp"
#include "observability/payloads.hpp"
#include "observability/system_info.hpp"
#include "sw2_v4/integrity_bytes.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace tillerwise::shell {

namespace {

using platform::App;
using platform::IpcCall;
using platform::IpcResponder;

// Listing a name here registers nothing: the handlers are added by the register functions, so a
// new command needs both. The size is written by hand. One name too many does not compile, while
// one too few leaves an empty name at the end of the span handed out by ipc_command_names. The
// names are kept in alphabetical order.
constexpr std::array<std::string_view, 111> kCommandNames = {
    "abort_sw2_v4_import_stage",
    "acknowledge_incoming_logs",
    "analyze_sw2_log_integrity_native",
    "commit_sw2_v4_import_stage",
    "compute_crosslog_derived_packed",
    "compute_maneuver_roundings_packed",
    "compute_maneuver_sailgp_invert_timing_packed",
    "compute_maneuver_sailgp_transitions_packed",
    "compute_maneuver_side_change_candidates_packed",
    "core_session_aggregate_metrics",
    "core_session_analyze_log_integrity",
    "core_session_apply_analysis_control_intent",
    "core_session_apply_atomic_mutation_batch",
    "core_session_apply_atomic_mutation_batch_packed",
    "core_session_apply_lines_request",
    "core_session_apply_mutation",
    "core_session_attach_sw2_v4_cache_entry_packed",
    "core_session_build_boat_window_payload",
    "core_session_build_boxplot_window_payload",
    "core_session_build_distribution_window_payload",
    "core_session_build_export_document",
    "core_session_build_maneuvers_window_payload",
    "core_session_build_race_window_payload",
    "core_session_build_segments_window_payload",
    "core_session_build_table_export_document",
    "core_session_build_table_window_payload",
    "core_session_build_values_window_payload",
    "core_session_build_video_window_payload",
    "core_session_calculate_legs",
    "core_session_compute_auto_derived",
    "core_session_compute_crosslog_detached_packed",
    "core_session_course_editor",
    "core_session_cut_sw2_v4_cache_entry_packed",
    "core_session_detect_offset_marks",
    "core_session_detect_tuning_runs",
    "core_session_get_selection_result",
    "core_session_host_manifest_json",
    "core_session_info",
    "core_session_inspect_graph_times",
    "core_session_load_snapshot",
    "core_session_log_handle_for_id",
    "core_session_plan_location_cleanup",
    "core_session_plan_race_cut",
    "core_session_plan_vkx_race_cut",
    "core_session_prepare_compass_window",
    "core_session_prepare_graph_window_payload_packed",
    "core_session_prepare_maneuver_graph_window_payload_packed",
    "core_session_prepare_maneuver_track_window_payload_packed",
    "core_session_prepare_polar_window_payload_packed",
    "core_session_prepare_selection_projection",
    "core_session_prepare_start_window_payload_packed",
    "core_session_prepare_track_window_payload_packed",
    "core_session_prepare_track_window_scene_source_packed",
    "core_session_prepare_xy_window_payload_packed",
    "core_session_preview_tuning_run",
    "core_session_read_analysis_wind",
    "core_session_read_incremental_projection_packed",
    "core_session_read_maneuver_detail_v1_packed",
    "core_session_read_metrics",
    "core_session_read_projection_packed",
    "core_session_read_projection_sources_packed",
    "core_session_read_value_registry",
    "core_session_recompute_maneuvers_v1_json",
    "core_session_recompute_wind",
    "core_session_reduce_maneuver_selection",
    "core_session_reduce_polar_filter_state",
    "core_session_release",
    "core_session_resolve_sailing_classes",
    "core_session_sailing_class_registry",
    "core_session_settle_analysis_wind",
    "diagnostics_consent_command",
    "encode_sw2_columnar_bytes",
    "encode_sw2_v4_columnar_bytes",
    "forget_video_media_file",
    "get_sw2_cache_dir_state",
    "get_sw2_cache_manifest_stats",
    "host_application_dispatch",
    "host_application_load",
    "host_application_runtime_state",
    "host_application_snapshot",
    "incoming_log_batches",
    "inspect_saved_log_cache_entry",
    "inspect_universal_csv_native",
    "list_sw2_cache_entry_meta",
    "list_video_media_files",
    "merge_import_sources_native",
    "observability_get_diagnostics_state",
    "observability_get_system_info",
    "observability_heartbeat",
    "observability_record_stall_marker",
    "observability_set_enabled",
    "open_live_window",
    "open_sw2_cache_dir",
    "parse_import_source_native",
    "prepare_saved_log_cache_entry_packed",
    "prepare_sw2_cache_entry_open_columnar_packed",
    "read_incoming_log",
    "read_sw2_cache_entry_binary",
    "read_video_media_file_range",
    "remember_video_media_file",
    "remove_sw2_cache_entry",
    "reopen_video_media_file",
    "rewrite_sw2_cache_entry_metadata",
    "rewrite_sw2_v4_import_stage_metadata",
    "scan_sw2_cache_entry_meta",
    "stage_dropped_logs",
    "stage_import_source_native",
    "stage_sw2_v4_import",
    "stat_sw2_cache_entry",
    "write_cache_side_file",
    "write_sw2_cache_entry_binary",
};

// The commands of the local stores (log cache, import stages, received files, video media):
// their bodies are registered by the stores over these entries.
constexpr std::string_view kStoreCommands[] = {
    "abort_sw2_v4_import_stage",   "acknowledge_incoming_logs",
    "commit_sw2_v4_import_stage",  "encode_sw2_columnar_bytes",
    "encode_sw2_v4_columnar_bytes", "forget_video_media_file",
    "get_sw2_cache_manifest_stats", "incoming_log_batches",
    "inspect_saved_log_cache_entry",
    "list_video_media_files",      "open_sw2_cache_dir",
    "prepare_sw2_cache_entry_open_columnar_packed", "read_sw2_cache_entry_binary",
    "remember_video_media_file",   "remove_sw2_cache_entry",
    "reopen_video_media_file",     "rewrite_sw2_cache_entry_metadata",
    "rewrite_sw2_v4_import_stage_metadata",
    "scan_sw2_cache_entry_meta",   "stage_dropped_logs",
    "stage_import_source_native",
    "stage_sw2_v4_import",         "stat_sw2_cache_entry",
    "write_cache_side_file",
    "write_sw2_cache_entry_binary",
};
// The asynchronous ones among them.
constexpr std::string_view kAsyncStoreCommands[] = {
    "get_sw2_cache_dir_state", "list_sw2_cache_entry_meta", "prepare_saved_log_cache_entry_packed",
    "read_incoming_log",       "read_video_media_file_range",
};

// Wall-clock time since the Unix epoch in whole milliseconds, the rest cut off: 1.2345 s after the
// epoch gives 1234. A double holds such whole numbers exactly up to 2^53. The system clock can be
// set back, so durations are measured with kernel_clock instead.
double now_ms() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Passed as the last argument of spawn_command_task, so that a task's failure text reaches the
// page as an ordinary rejection, in the same form as a handler's own errors.
void reject_join_failure(IpcResponder& r, std::string text) { r.reject_message(text); }

// A command whose whole input is the record under `key`: the record is read, then `body` runs.
template <typename Record, typename Body>
void add_record_command(platform::IpcCommandTable& table, std::string_view command, std::string_view key, Body body) {
    // The command name is copied into a string, but `key` is captured as a view and read on each
    // later call. It therefore has to point at text that lives as long as the table, such as a
    // literal.
    table.add(std::string(command), [key, body](App&, IpcCall& call, IpcResponder r) {
        IpcArguments args(call);
        auto record = args.required<Record>(key);
        // A record that cannot be read answers here, so `body` only ever sees a complete one.
        if (!record) return r.reject_message(record.error());
        // The body gets the record by move and the handler's own responder by reference. That
        // reference ends with the handler, so a body that wants to answer later must move the
        // responder out.
        body(call, std::move(*record), r);
    });
}

// The byte fields of the import records, in the order the blocks of a byte envelope fill them.
std::vector<std::vector<uint8_t>*> byte_fields(core::imports::NativeImportSourceRequest& r) { return {&r.bytes}; }
std::vector<std::vector<uint8_t>*> byte_fields(core::imports::InspectUniversalCsvRequest& r) { return {&r.bytes}; }
std::vector<std::vector<uint8_t>*> byte_fields(core::sw2_v4::AnalyzeSw2IntegrityRequest& r) { return {&r.bytes}; }
// One field for each source in list order, so block i fills source i. The pointers lead into the
// request's own vector: `sources` must not grow or shrink, nor the record be moved, while they are
// in use. No sources means no fields, and then an envelope must carry no blocks.
std::vector<std::vector<uint8_t>*> byte_fields(core::imports::NativeImportMergeRequest& r) {
    std::vector<std::vector<uint8_t>*> fields;
    for (auto& source : r.sources) fields.push_back(&source.bytes);
    return fields;
}

// `block`, a part of the call's body, appended to `into` a step at a time, the body's whole pages
// under each step given back once copied: a large file is not resident twice while it is copied.
void take_body_block(std::string_view block, std::vector<uint8_t>& into) {
    // Room for the whole block is taken up front. Growing step by step would reallocate and
    // briefly hold two copies of what has been appended, which is the doubling this function is
    // there to avoid.
    into.reserve(into.size() + block.size());
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    // Pages are given back behind the copy, so the block counts as used up afterwards: nothing may
    // read it a second time.
    core::visit_giving_pages_back(bytes, [&into](std::span<const uint8_t> step) {
        into.insert(into.end(), step.begin(), step.end());
    });
}

// The "request" record of an import command, from a JSON body or from a byte envelope whose
// JSON holds the record with empty byte fields and whose blocks hold those fields' bytes. The
// call's body is used up: given back as its blocks are copied, and freed. With `keep`, a source
// request of a body held in a mapping (a spooled upload) reads its bytes there, `keep` given the
// mapping to hold while they are read.
template <typename Record>
core::Result<Record, std::string> take_import_request(const IpcArguments& args, platform::IpcCall& call,
                                                      std::shared_ptr<const void>* keep = nullptr) {
    // A JSON body needs no more than this, as its byte fields are read with the record. The steps
    // below are for envelopes.
    auto record = args.required<Record>("request");
    if (record && args.enveloped()) {
        // These pointers lead into the record held by `record`. They are used only before it is
        // replaced by an error or returned.
        const std::vector<std::vector<uint8_t>*> fields = byte_fields(*record);
        const std::vector<std::string_view>& blocks = args.byte_blocks();
        std::optional<std::string> invalid;
        // Both checks come before any copying, so a refused call has moved no bytes. Three merge
        // sources with two blocks give "byte envelope carries 2 blocks for 3 byte fields". The
        // equal count also makes the indexing of `blocks` below valid.
        if (blocks.size() != fields.size()) {
            invalid = "byte envelope carries " + std::to_string(blocks.size()) + " blocks for " +
                      std::to_string(fields.size()) + " byte fields";
        }
        for (std::size_t i = 0; !invalid && i < fields.size(); ++i) {
            // Appending a block to bytes already read from the JSON would join two inputs into one
            // file, so a field may come from one place only. The loop ends at the first such
            // field.
            if (!fields[i]->empty()) invalid = "byte field given both in the JSON and as an envelope block";
        }
        if (invalid) {
            // The error takes the record's place in the same result, so refusals also pass through
            // the release of the body below.
            record = core::err(core::json::messages::invalid_args("request", args.command(), *invalid));
        } else {
            // Set when the bytes stay in the mapping. The copy loop is then skipped and the
            // record's `bytes` stays empty, so the reader has to look at `mapped_bytes`.
            bool in_place = false;
            // Decided at compile time, so the other request types need no `mapped_bytes` member.
            if constexpr (std::is_same_v<Record, core::imports::NativeImportSourceRequest>) {
                // Both conditions are needed: a caller that can hold the mapping, and a body that
                // has one. Calls through add_import_command pass no `keep` and so are copied.
                // blocks[0] exists because this record has exactly one byte field and the counts
                // were found equal.
                if (keep != nullptr && call.body.holder) {
                    record->mapped_bytes = {reinterpret_cast<const uint8_t*>(blocks[0].data()), blocks[0].size()};
                    *keep = call.body.holder;
                    // By now `keep` shares ownership of the mapping. Without that, releasing the
                    // body below could unmap the bytes that `mapped_bytes` points at.
                    in_place = true;
                }
            }
            for (std::size_t i = 0; !in_place && i < fields.size(); ++i) take_body_block(blocks[i], *fields[i]);
        }
    }
    // Runs on every path, refusals included, so a large upload is not held while the command
    // works. The block views in `args` point into this body and must not be used from here on.
    call.body.release();
    return record;
}

// A command of the imports group: its request is read (either form), then `body` runs.
template <typename Record, typename Body>
void add_import_command(platform::IpcCommandTable& table, std::string_view command, Body body) {
    // Accepting the envelope is asked for explicitly here; add_record_command builds its arguments
    // without it.
    table.add(std::string(command), [body](App&, IpcCall& call, IpcResponder r) {
        const IpcArguments args(call, IpcArguments::ByteEnvelope::accepted);
        // Noted while the body is still held, since take_import_request releases it. The flag lets
        // the reply take the same form as the request.
        const bool enveloped = args.enveloped();
        auto record = take_import_request<Record>(args, call);
        if (!record) return r.reject_message(record.error());
        body(std::move(*record), enveloped, r);
    });
}

// A finished import as the reply: its JSON value, or, for an enveloped call, a byte envelope
// whose blocks are the SW2 file and then each split output's file.
void resolve_import_result(IpcResponder& r, core::imports::NativeImportSourceResult result, bool enveloped) {
    // A plain JSON call gets its file bytes inside the JSON value, so nothing is taken out of the
    // result.
    if (!enveloped) return resolve_record(r, result);
    std::vector<std::vector<uint8_t>> files;
    files.reserve(1 + result.split_outputs.size());
    // Exchanging leaves each byte field empty, so the JSON part written below does not carry the
    // files a second time. The order is the contract with the reader: a result with two split
    // outputs gives three blocks, the main file at 0 and the splits at 1 and 2.
    files.push_back(std::exchange(result.bytes, {}));
    for (auto& output : result.split_outputs) files.push_back(std::exchange(output.bytes, {}));
    // Only views: `files` owns the bytes and must stay unchanged until the envelope is written.
    const std::vector<std::span<const uint8_t>> blocks(files.begin(), files.end());
    auto body = write_ipc_byte_envelope(core::json::encode_text(result), blocks);
    // Nothing has been answered yet at this point, so a failure to write the envelope can still be
    // reported as a rejection.
    if (!body) return r.reject_message(body.error());
    r.resolve_bytes(std::move(*body));
}

void register_import_commands(platform::IpcCommandTable& table) {
    add_import_command<core::imports::NativeImportSourceRequest>(
        table, "parse_import_source_native",
        [](core::imports::NativeImportSourceRequest request, bool enveloped, IpcResponder& r) {
            // The request is moved in, so the file's bytes are not copied again. The time is
            // passed in as an argument, here and for the merge.
            auto result = core::imports::parse_native_import_source(std::move(request), now_ms());
            if (!result) return r.reject_message(result.error());
            resolve_import_result(r, std::move(*result), enveloped);
        });
    add_import_command<core::imports::NativeImportMergeRequest>(
        table, "merge_import_sources_native",
        [](core::imports::NativeImportMergeRequest request, bool enveloped, IpcResponder& r) {
            // A merge answers like a parse, so an enveloped call gets the merged file as the first
            // block.
            auto result = core::imports::merge_native_import_sources(std::move(request), now_ms());
            if (!result) return r.reject_message(result.error());
            resolve_import_result(r, std::move(*result), enveloped);
        });
    add_import_command<core::imports::InspectUniversalCsvRequest>(
        table, "inspect_universal_csv_native",
        [](core::imports::InspectUniversalCsvRequest request, bool, IpcResponder& r) {
            // The enveloped flag is ignored: the inspection answers with JSON text even when its
            // request came in an envelope.
            auto result = imports::inspect_universal_csv_native(std::move(request));
            if (!result) return r.reject_message(result.error());
            r.resolve_json(core::json::to_text(*result));
        });
    add_import_command<core::sw2_v4::AnalyzeSw2IntegrityRequest>(
        table, "analyze_sw2_log_integrity_native",
        [](core::sw2_v4::AnalyzeSw2IntegrityRequest request, bool, IpcResponder& r) {
            core::log_integrity::LogIntegrityContext context;
            // Two times go into the analysis: the one the request carries, through the context,
            // and this process's own clock as the last argument. They can differ, so neither
            // stands in for the other.
            context.now_ms = request.now_ms;
            std::vector<uint8_t> bytes = std::move(request.bytes);
            auto report = core::sw2_v4::analyze_sw2_log_integrity_bytes(bytes, context, now_ms());
            if (!report) return r.reject_message(report.error());
            resolve_record(r, *report);
        });
}

// Steady time never runs backwards, so differences between two readings are never negative. Its
// zero point is arbitrary, which makes a single reading meaningless as a date.
std::chrono::nanoseconds kernel_clock() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// A packed maneuver kernel: the request is read, the kernel runs on it in place under the
// monotonic clock of its profile, and its reply record (or its message) answers; the request
// and its buffer are released when the command ends.
template <typename Record, typename Kernel>
void add_maneuver_kernel_command(platform::IpcCommandTable& table, std::string_view command, Kernel kernel) {
    // The record is taken by value and handed to the kernel as an lvalue, so the columns stay in
    // this one buffer for the whole run and the kernel's views into it remain valid until the
    // reply is made.
    add_record_command<Record>(table, command, "request", [kernel](IpcCall&, Record request, IpcResponder& r) {
        // Declared before the kernel call and alive to the end of the handler, so the whole run
        // falls within its scope. A temporary without a name would be gone before the kernel
        // started.
        const core::calculation_timing::ScopedMonotonicClock clock(&kernel_clock);
        auto result = kernel(request);
        if (!result) return r.reject_message(result.error());
        resolve_record(r, *result);
    });
}

void register_calculation_commands(platform::IpcCommandTable& table) {
    // The cross-log kernel without the session (no timeline cache).
    add_record_command<calculation::CrossLogDerivedPackedRequest>(
        table, "compute_crosslog_derived_packed", "request",
        [](IpcCall&, calculation::CrossLogDerivedPackedRequest request, IpcResponder& r) {
            // Has to stay a named local ahead of the call: it is then in place while the kernel
            // runs and is destroyed only after the reply is made.
            const host::HostOperationClock clock;
            auto response = core::crosslog::compute_crosslog_derived_packed(std::move(request));
            if (!response) return r.reject_message(response.error());
            resolve_record(r, *response);
        });
    // The kernels are passed as plain function pointers; the record type given here must match the
    // kernel's parameter.
    add_maneuver_kernel_command<calculation::ManeuverRoundingPackedRequest>(
        table, "compute_maneuver_roundings_packed", &core::maneuver::compute_maneuver_roundings_packed);
    add_maneuver_kernel_command<calculation::SailGpInvertTimingPackedRequest>(
        table, "compute_maneuver_sailgp_invert_timing_packed",
        &core::maneuver::compute_maneuver_sailgp_invert_timing_packed);
    add_maneuver_kernel_command<calculation::SailGpTransitionPackedRequest>(
        table, "compute_maneuver_sailgp_transitions_packed",
        &core::maneuver::compute_maneuver_sailgp_transitions_packed);
    add_maneuver_kernel_command<calculation::ManeuverPackedRequest>(
        table, "compute_maneuver_side_change_candidates_packed",
        &core::maneuver::compute_maneuver_side_change_candidates_packed);
}

// Diagnostics: the consent command, the reporting switch, heartbeat and stall markers, the
// diagnostics state and the description of the machine.
void register_diagnostics_commands(platform::IpcCommandTable& table) {
    // Works only on the two texts in the call and does not use the application, so the caller
    // supplies the current state each time. The state is checked first: when both arguments are
    // bad, the message is about stateJson.
    table.add("diagnostics_consent_command", [](App&, IpcCall& call, IpcResponder r) {
        IpcArguments args(call);
        auto state = args.optional<std::string>("stateJson");
        if (!state) return r.reject_message(state.error());
        auto command = args.required<std::string>("commandJson");
        if (!command) return r.reject_message(command.error());
        // A view into the string held by `state`, which therefore has to outlive the call below.
        // An absent state is passed on as nothing, not as an empty text.
        const std::optional<std::string_view> state_json =
            *state ? std::optional<std::string_view>(**state) : std::nullopt;
        auto transition = host::diagnostics_consent::diagnostics_consent_command_json(state_json, *command);
        if (!transition) return r.reject_message(transition.error());
        r.resolve_json(*transition);
    });
    // This handler and the three below that use the observability folder take no lock of their
    // own. Their order comes from the dispatcher, which gives all four the same "observability"
    // key; a new command on these files needs that key too.
    table.add("observability_get_diagnostics_state", [](App& app, IpcCall&, IpcResponder r) {
        auto status = observability::diagnostics_state_json(observability::observability_dir(app));
        if (!status) return r.reject_message(status.error());
        r.resolve_json(*status);
    });
    table.add("observability_set_enabled", [](App& app, IpcCall& call, IpcResponder r) {
        IpcArguments args(call);
        auto enabled = args.required<bool>("enabled");
        if (!enabled) return r.reject_message(enabled.error());
        // The reply is built from the status this call returns, not from the requested flag.
        auto status = observability::enable_reporting(observability::observability_dir(app), *enabled);
        if (!status) return r.reject_message(status.error());
        r.resolve_json(observability::reporting_status_json(*status));
    });
    table.add("observability_heartbeat", [](App& app, IpcCall& call, IpcResponder r) {
        IpcArguments args(call);
        auto payload = args.required<observability::HeartbeatPayload>("payload");
        if (!payload) return r.reject_message(payload.error());
        // The ok reply is sent only after the recording has succeeded, so the page can take it as
        // confirmation. The stall marker below works the same way.
        auto done = observability::record_heartbeat(observability::observability_dir(app), *payload);
        if (!done) return r.reject_message(done.error());
        r.resolve_json(R"({"ok":true})");
    });
    table.add("observability_record_stall_marker", [](App& app, IpcCall& call, IpcResponder r) {
        IpcArguments args(call);
        auto payload = args.required<observability::StallMarkerPayload>("payload");
        if (!payload) return r.reject_message(payload.error());
        auto done = observability::record_stall_marker(observability::observability_dir(app), *payload);
        if (!done) return r.reject_message(done.error());
        r.resolve_json(R"({"ok":true})");
    });
    // The dispatcher has no rule for this name and runs the handler in place, so the handler
    // starts its own task to gather the description. The responder moves into that task and is not
    // to be used here afterwards; the inner `r` is the task's.
    table.add("observability_get_system_info", [](App& app, IpcCall& call, IpcResponder r) {
        spawn_command_task(
            app, call, std::move(r),
            [](App&, IpcCall&, IpcResponder& r) {
                r.resolve_json(observability::system_info_json(observability::local_system_info()));
            },
            reject_join_failure);
    });
    // A name the page may call that always answers with a rejection, given from a task as for the
    // system description.
    table.add("open_live_window", [](App& app, IpcCall& call, IpcResponder r) {
        spawn_command_task(
            app, call, std::move(r),
            [](App&, IpcCall&, IpcResponder& r) { r.reject_message("Live is disabled in the desktop app."); },
            reject_join_failure);
    });
}

// Gives each store name a body, so that a call finds an entry and is told the command is not
// available. Adding replaces an entry of the same name: run after the stores' registration, this
// would put the refusals over the working bodies.
void register_store_placeholders(platform::IpcCommandTable& table) {
    for (std::string_view name : kStoreCommands) {
        // One body serves all the names. It takes the name from the call when it runs, so nothing
        // from the loop is captured.
        table.add(std::string(name),
                  [](App&, IpcCall& call, IpcResponder r) { r.reject_message(not_available_message(call.command)); });
    }
    for (std::string_view name : kAsyncStoreCommands) {
        // These answer from a task of their own, because the dispatcher has no rule for them and
        // calls them in place.
        table.add(std::string(name), [](App& app, IpcCall& call, IpcResponder r) {
            spawn_command_task(
                app, call, std::move(r),
                [](App&, IpcCall& call, IpcResponder& r) { r.reject_message(not_available_message(call.command)); },
                reject_join_failure);
        });
    }
}

}  // namespace

// A view of constant static data, valid for the whole run of the program.
std::span<const std::string_view> ipc_command_names() { return kCommandNames; }

// Kept by hand: a command added through add_import_command belongs in this list as well.
// stage_import_source_native has only a refusing body here, and its request type is the one
// take_native_import_source_request reads. The array is static so that the returned span stays
// valid.
std::span<const std::string_view> raw_body_in_place_commands() {
    // Those whose request take_import_request reads.
    static constexpr std::string_view kNames[] = {
        "stage_import_source_native",       "parse_import_source_native",     "merge_import_sources_native",
        "inspect_universal_csv_native",     "analyze_sw2_log_integrity_native",
    };
    return kNames;
}

// When the bytes are read in place, the record's `mapped_bytes` is valid only as long as the
// caller holds `*keep`. For a JSON body, a refused request or a body without a mapping, `*keep` is
// left as it was, so pass it in empty to be able to tell the cases apart.
core::Result<core::imports::NativeImportSourceRequest, std::string> take_native_import_source_request(
    platform::IpcCall& call, std::shared_ptr<const void>* keep) {
    const IpcArguments args(call, IpcArguments::ByteEnvelope::accepted);
    return take_import_request<core::imports::NativeImportSourceRequest>(args, call, keep);
}

// The caller that builds the table runs this first and the store registration second, and that
// order must stay. Called again on a finished table, it would put the refusing bodies back over
// the stores' own.
void register_ipc_commands(platform::IpcCommandTable& table) {
    register_core_session_commands(table);
    register_import_commands(table);
    register_calculation_commands(table);
    register_diagnostics_commands(table);
    register_store_placeholders(table);
}

}  // namespace tillerwise::shell
