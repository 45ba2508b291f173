#include "lib/ipc_dispatch.hpp"

#include "base/large_buffer.hpp"
#include "command_support/ipc_arguments.hpp"
#include "command_support/ipc_replies.hpp"
#include "core_session/core_session_commands.hpp"
#include "lib/ipc_commands.hpp"
#include "lib/store_commands.hpp"
#include "lib/track_benchmark_commands.hpp"
#include "platform/app/app.hpp"
#include "sw2/cache/cache_store.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <unordered_map>

namespace tillerwise::shell {

platform::IpcCommandTable& ipc_commands() {
    static platform::IpcCommandTable table = [] {
        platform::IpcCommandTable commands;
        register_ipc_commands(commands);
        register_store_commands(commands);
#ifdef TW_TRACK_BENCHMARK_COMMANDS
        // Test builds only: the developer track benchmark's configuration and results.
        register_track_benchmark_commands(commands);
#else
        register_track_benchmark_off(commands);
#endif
        return commands;
    }();
    return table;
}

namespace {

// What orders a pooled command with others.
enum class Lane {
    none,
    session,        // the resident session and the host application
    cache_entry,    // the entry named by `entryName`
    entry_header,   // the entry named by the "x-tillerwise-cache-entry" header
    stage,          // the import stage named by `stageId`
    stage_rewrite,  // that stage, and the rewrites held to a few at once (kStageRewritesKey)
    stage_and_entry,
    observability,  // the debug log and the heartbeat file
    video_media,    // the media registry
};

// The key of the staged files' metadata rewrites, which run a few at once: each holds a whole
// log decoded (about half what the parse of its upload held) and a page sends as many as it runs
// parses, up to eight; five hold about what three uploads do. Three at least, one a core the
// process may run on.
constexpr std::string_view kStageRewritesKey = "stage-rewrites";

unsigned stage_rewrites_at_once() {
    return static_cast<unsigned>(std::clamp(core::process_cores(4), 3, 5));
}

struct Rule {
    CommandPlacement::Where where;
    Lane lane = Lane::none;
};

using Where = CommandPlacement::Where;

const std::unordered_map<std::string_view, Rule>& command_rules() {
    static const std::unordered_map<std::string_view, Rule> rules = {
        // The imports that a page sends many at once.
        {"parse_import_source_native", {Where::bulk}},
        {"merge_import_sources_native", {Where::bulk}},
        {"inspect_universal_csv_native", {Where::bulk}},
        {"analyze_sw2_log_integrity_native", {Where::bulk}},
        {"stage_sw2_v4_import", {Where::bulk}},
        {"stage_import_source_native", {Where::bulk}},
        {"encode_sw2_columnar_bytes", {Where::bulk}},
        {"encode_sw2_v4_columnar_bytes", {Where::bulk}},
        // Calculations without the session.
        {"compute_crosslog_derived_packed", {Where::pool}},
        {"compute_maneuver_roundings_packed", {Where::pool}},
        {"compute_maneuver_sailgp_invert_timing_packed", {Where::pool}},
        {"compute_maneuver_sailgp_transitions_packed", {Where::pool}},
        {"compute_maneuver_side_change_candidates_packed", {Where::pool}},
        {"core_session_host_manifest_json", {Where::pool}},
        {"core_session_sailing_class_registry", {Where::pool}},
        {"core_session_resolve_sailing_classes", {Where::pool}},
        {"diagnostics_consent_command", {Where::pool}},
        // The log cache: one entry, one stage, or the whole folder.
        {"stat_sw2_cache_entry", {Where::pool, Lane::cache_entry}},
        {"read_sw2_cache_entry_binary", {Where::pool, Lane::cache_entry}},
        {"inspect_saved_log_cache_entry", {Where::pool, Lane::cache_entry}},
        {"scan_sw2_cache_entry_meta", {Where::pool, Lane::cache_entry}},
        {"remove_sw2_cache_entry", {Where::pool, Lane::cache_entry}},
        {"rewrite_sw2_cache_entry_metadata", {Where::pool, Lane::cache_entry}},
        {"prepare_sw2_cache_entry_open_columnar_packed", {Where::pool, Lane::cache_entry}},
        {"core_session_cut_sw2_v4_cache_entry_packed", {Where::pool, Lane::cache_entry}},
        {"write_sw2_cache_entry_binary", {Where::pool, Lane::entry_header}},
        {"write_cache_side_file", {Where::pool, Lane::entry_header}},
        {"commit_sw2_v4_import_stage", {Where::pool, Lane::stage_and_entry}},
        // The rewrites that an import sends ahead of its commits, several at once.
        {"rewrite_sw2_v4_import_stage_metadata", {Where::bulk, Lane::stage_rewrite}},
        {"abort_sw2_v4_import_stage", {Where::pool, Lane::stage}},
        {"get_sw2_cache_manifest_stats", {Where::pool}},
        {"open_sw2_cache_dir", {Where::pool}},
        // Diagnostics files and the media registry, each in its order.
        {"observability_heartbeat", {Where::pool, Lane::observability}},
        {"observability_record_stall_marker", {Where::pool, Lane::observability}},
        {"observability_get_diagnostics_state", {Where::pool, Lane::observability}},
        {"observability_set_enabled", {Where::pool, Lane::observability}},
        {"list_video_media_files", {Where::pool, Lane::video_media}},
        {"remember_video_media_file", {Where::pool, Lane::video_media}},
        {"reopen_video_media_file", {Where::pool, Lane::video_media}},
        {"forget_video_media_file", {Where::pool, Lane::video_media}},
        {"get_track_benchmark_config", {Where::pool}},
        {"write_track_benchmark_result", {Where::pool}},
    };
    return rules;
}

// The checked form of an entry name (its trimmed text), so that " a.sw2" and "a.sw2" share a
// lane; a name the check refuses keeps its text (its command refuses it anyway).
std::string entry_key(std::string_view name) {
    auto checked = sw2::cache::check_entry_name_chars(name);
    return "cache-entry:" + (checked ? *checked : std::string(name));
}

std::optional<std::string> text_argument(const platform::IpcCall& call, std::string_view key) {
    auto value = IpcArguments(call).optional<std::string>(key);
    if (!value || !*value) return std::nullopt;
    return std::move(**value);
}

std::vector<std::string> lane_keys(Lane lane, const platform::IpcCall& call) {
    std::vector<std::string> keys;
    const auto add_entry = [&] {
        if (auto name = text_argument(call, "entryName")) keys.push_back(entry_key(*name));
    };
    const auto add_stage = [&] {
        if (auto id = text_argument(call, "stageId")) keys.push_back("cache-stage:" + *id);
    };
    switch (lane) {
        case Lane::none: break;
        case Lane::session: keys.emplace_back(kSessionLane); break;
        case Lane::cache_entry: add_entry(); break;
        case Lane::entry_header:
            if (const std::string* name = call.header("x-tillerwise-cache-entry")) keys.push_back(entry_key(*name));
            break;
        case Lane::stage: add_stage(); break;
        case Lane::stage_rewrite:
            add_stage();
            keys.emplace_back(kStageRewritesKey);
            break;
        case Lane::stage_and_entry:
            add_stage();
            add_entry();
            break;
        case Lane::observability: keys.emplace_back("observability"); break;
        case Lane::video_media: keys.emplace_back("video-media"); break;
    }
    return keys;
}

bool run_command(platform::App& app, platform::IpcCall& call, platform::IpcResponder& responder) {
    // A command that fails by an exception has given up its reply channel, which then answers
    // that the command ended without a reply.
    try {
        return ipc_commands().dispatch(app, call, responder);
    } catch (const std::exception& e) {
        app.log(platform::LogLevel::error, "command " + call.command + " failed: " + e.what());
    } catch (...) {
        app.log(platform::LogLevel::error, "command " + call.command + " failed");
    }
    return true;
}

}  // namespace

CommandPlacement command_placement(const platform::IpcCall& call) {
    const std::string_view command = call.command;
    const auto& rules = command_rules();
    if (auto rule = rules.find(command); rule != rules.end()) {
        return {rule->second.where, lane_keys(rule->second.lane, call)};
    }
    // The asynchronous session commands start their own jobs; the other session and host
    // application commands take the slot's locks, in the order they came.
    const bool session = command.starts_with("core_session_") || command.starts_with("host_application_");
    if (session && find_async_session_command(command) == nullptr) return {Where::pool, lane_keys(Lane::session, call)};
    // The rest answer at once or start their own jobs: the received files (which bring the main
    // window forward and read no file contents), the store commands that read on the pool, and
    // names that no command takes.
    return {Where::here, {}};
}

bool dispatch_ipc_command(platform::App& app, platform::IpcCall& call, platform::IpcResponder& responder) {
    CommandPlacement placement = command_placement(call);
    if (placement.where == Where::here || !ipc_commands().contains(call.command)) {
        return run_command(app, call, responder);
    }
    struct Task {
        platform::IpcCall call;
        platform::IpcResponder responder;
    };
    if (std::find(placement.keys.begin(), placement.keys.end(), kStageRewritesKey) != placement.keys.end()) {
        static const unsigned rewrites = stage_rewrites_at_once();
        app.workers().set_key_width(std::string(kStageRewritesKey), rewrites);
    }
    auto task = std::make_shared<Task>(Task{std::move(call), std::move(responder)});
    platform::App* owner = &app;
    app.workers().post_ordered(
        std::move(placement.keys), [owner, task] { (void)run_command(*owner, task->call, task->responder); },
        [task](std::string text) {
            if (!task->responder.answered()) task->responder.reject_message(text);
        },
        placement.where == Where::bulk ? platform::WorkerPool::Kind::bulk : platform::WorkerPool::Kind::normal);
    return true;
}

}  // namespace tillerwise::shell
