#pragma once
// The managed state behind every command that reaches the analysis session: the one resident
// session slot and the optional host application, each behind a lock of its own that a fault
// inside a holder poisons for good. Every operation takes one of the two locks (or none) and
// calls one slot or host operation; each failure it makes itself carries the operation's name.
// The state is two shared handles, so a copy given to a worker job guards the same objects.

#include "host_application/host_application.hpp"
#include "host_application/host_application_operations.hpp"
#include "platform/ipc/guarded.hpp"
#include "resident_session_slot.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell {

namespace platform {
class App;
}

using host::HostResult;
using host::HostSessionError;
using host::PackedBytes;

// The one host application, held from its first successful load on.
using HostApplicationCell = host::host_application::HostApplication;

inline constexpr std::string_view kSessionLockPoisoned =
    "The resident session lock was poisoned by a failure in an earlier operation";
inline constexpr std::string_view kHostApplicationLockPoisoned =
    "The host application lock was poisoned by a failure in an earlier operation";
inline constexpr std::string_view kHostApplicationNotLoaded = host::host_application::kHostApplicationNotLoaded;

struct CoreSessionHostState {
    static constexpr std::string_view kStateName = "CoreSessionHostState";

    std::shared_ptr<platform::Guarded<host::ResidentSessionSlot>> session =
        std::make_shared<platform::Guarded<host::ResidentSessionSlot>>();
    std::shared_ptr<platform::Guarded<std::optional<HostApplicationCell>>> host_application =
        std::make_shared<platform::Guarded<std::optional<HostApplicationCell>>>();

    // Runs `call` on the slot under the slot lock; a poisoned lock answers "session_unavailable"
    // under `operation` without calling it.
    template <typename F>
    auto with_session(std::string_view operation, F&& call) -> decltype(call(std::declval<host::ResidentSessionSlot&>())) {
        auto lock = session->lock();
        if (!lock) {
            return core::Err<HostSessionError>{HostSessionError::new_error(
                operation, host::error_code::session_unavailable, kSessionLockPoisoned)};
        }
        return call(**lock);
    }

    // ---- the methods of the asynchronous commands (run by worker jobs) ------------------
    HostResult<std::string> course_editor(std::string_view request_json);
    HostResult<std::string> detect_tuning_runs(std::string_view request_json);
    HostResult<std::string> preview_tuning_run(std::string_view request_json);
    HostResult<std::string> prepare_compass_window(std::string_view request_json);
    HostResult<std::string> build_boat_window_payload(std::string_view request_json);
    HostResult<std::string> build_race_window_payload(std::string_view request_json);
    HostResult<std::string> build_boxplot_window_payload(std::string_view request_json);
    HostResult<std::string> build_segments_window_payload(std::string_view request_json);
    HostResult<std::string> build_distribution_window_payload(std::string_view request_json);
    // Window envelopes with the window's magic and alignment 1, written under the lock.
    HostResult<PackedBytes> prepare_xy_window_payload(std::string_view request_json);
    HostResult<PackedBytes> prepare_graph_window_payload(std::string_view request_json);
    HostResult<PackedBytes> prepare_polar_window_payload(std::string_view request_json);
    HostResult<PackedBytes> prepare_start_window_payload(std::string_view request_json);
    HostResult<PackedBytes> prepare_maneuver_graph_window_payload(std::string_view request_json);
    HostResult<PackedBytes> prepare_maneuver_track_window_payload(std::string_view request_json);
    // Envelopes written by the slot.
    HostResult<PackedBytes> prepare_track_window_payload_packed(std::string_view request_json);
    HostResult<PackedBytes> prepare_track_window_scene_source_packed(std::string_view request_json);
    HostResult<PackedBytes> read_projection_sources_packed(std::vector<uint8_t> request);
    // Reads and unwraps the cache entry before the slot lock is taken.
    HostResult<PackedBytes> attach_sw2_v4_cache_entry_packed(platform::App& app, std::string entry_name,
                                                             std::optional<std::string> log_id,
                                                             std::optional<uint64_t> decoded_cache_budget_bytes,
                                                             std::optional<std::vector<std::string>> keep_keys);
    // The request decoded first, then the cache entry read and cut; takes no lock.
    HostResult<PackedBytes> cut_sw2_v4_cache_entry_packed(platform::App& app, std::string_view entry_name,
                                                          std::string_view request_json);

    // ---- host application (the host application lock) ----------------------------------
    HostResult<std::string> host_application_load(std::string_view registry_json,
                                                  std::optional<std::string_view> snapshot_json);
    HostResult<std::string> host_application_dispatch(std::string_view command_json);
    HostResult<std::string> host_application_snapshot();
    HostResult<std::string> host_application_runtime_state();

private:
    // Runs `call` on the held host application under its lock: a poisoned lock or no held
    // host application answers "session_unavailable" under `operation` without calling it.
    template <typename F>
    HostResult<std::string> with_host_application(std::string_view operation, F&& call);
};

// The bytes of a log cache entry, already unwrapped from the cache's payload wrapper, or the
// cache's message. The log cache installs it; until then an attach answers that the cache is
// not available.
using CacheEntryBytesReader =
    std::function<core::Result<std::vector<uint8_t>, std::string>(platform::App& app, std::string_view entry_name)>;
void set_cache_entry_bytes_reader(CacheEntryBytesReader reader);

}  // namespace tillerwise::shell
