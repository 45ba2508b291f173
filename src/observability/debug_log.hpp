#pragma once
// The two local diagnostics files in the observability folder: the debug log (levelled lines,
// cut back to the whole lines of its last 600,000 bytes when an append finds it above
// 1,000,000) and the heartbeat file (one JSON state, rewritten whole through a temporary file),
// from which the next start tells that the previous run stalled. The first write of a run
// removes the temporary files that killed writes left.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::shell {
namespace platform {
class App;
}

namespace observability {

inline constexpr std::string_view kDebugLogName = "observability-debug.log";
inline constexpr std::string_view kHeartbeatName = "observability-heartbeat.json";
inline constexpr uint64_t kDebugLogLimitBytes = 1000000;
inline constexpr uint64_t kDebugLogKeptBytes = 600000;

using Folder = core::Result<std::string>;  // the observability folder, or why there is none
using Status = core::Status<std::string>;

// "<data folder>/observability".
Folder observability_dir(const platform::App& app);

// Milliseconds since the Unix epoch by the system clock (or the clock a test put in its place).
int64_t now_ms();

// "DEBUG", "WARN", "ERROR" or "INFO".
std::string normalize_level(std::string_view level);

Status append_debug_log(const Folder& folder, std::string_view level, std::string_view message);
// The crash path's append: waits only briefly for the log lock (and never when the calling
// thread holds it) and reports false when it skipped the line.
bool append_debug_log_on_crash(const Folder& folder, std::string_view level, std::string_view message);

struct HeartbeatState {
    bool running = false;
    int64_t timestamp_ms = 0;
    std::string operation;
    std::string release;
    std::string route;
    std::string reason;
    std::optional<int64_t> reported_at_ms;
};

struct HeartbeatPayload {
    std::optional<int64_t> timestamp_ms;
    std::optional<std::string> operation;
    std::optional<std::string> release;
    std::optional<std::string> route;
};

struct StallMarkerPayload {
    std::optional<int64_t> timestamp_ms;
    std::optional<std::string> reason;
    std::optional<std::string> operation;
    std::optional<std::string> state;
};

struct PendingStall {
    int64_t age_ms = 0;
    std::string operation;
    std::string reason;
    std::string release;
    std::string route;
    int64_t timestamp_ms = 0;
};

// Pretty-printed with two-space indentation, keys in their fixed order, no final line feed.
std::string heartbeat_state_json(const HeartbeatState& state);
core::Result<HeartbeatState, std::string> parse_heartbeat_state(std::string_view text);
std::string pending_stall_json(const PendingStall& stall);

Status write_heartbeat_state(const Folder& folder, const HeartbeatState& state);
Status record_heartbeat(const Folder& folder, const HeartbeatPayload& payload);
Status record_stall_marker(const Folder& folder, const StallMarkerPayload& payload);
core::Result<std::optional<PendingStall>, std::string> read_pending_stall(const Folder& folder);

}  // namespace observability
}  // namespace tillerwise::shell
