// Fuzz target: arbitrary bytes as the heartbeat file that the next start reads to tell whether
// the previous run stalled. A state that reads is written and reads back equal; the start's read
// answers a stall, nothing or the parse failure, and a stall it answers is marked reported in
// the file, so that the next read answers nothing.

#include "observability/debug_log.hpp"
#include "scratch_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace obs = tillerwise::shell::observability;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool same(const obs::HeartbeatState& a, const obs::HeartbeatState& b) {
    return a.running == b.running && a.timestamp_ms == b.timestamp_ms && a.operation == b.operation &&
           a.release == b.release && a.route == b.route && a.reason == b.reason && a.reported_at_ms == b.reported_at_ms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto state = obs::parse_heartbeat_state(text);
    if (state) {
        auto again = obs::parse_heartbeat_state(obs::heartbeat_state_json(*state));
        check(again && same(*state, *again));
    }
    tillerwise::fuzz::write_scratch_file(std::string(obs::kHeartbeatName), data, size);
    const obs::Folder folder(tillerwise::fuzz::scratch_folder());
    auto stall = obs::read_pending_stall(folder);
    if (!stall) {
        check(!state && stall.error().rfind("failed to parse heartbeat state: ", 0) == 0);
        return 0;
    }
    check(static_cast<bool>(state));
    if (!*stall) return 0;
    check(state->running && !state->reported_at_ms && (*stall)->timestamp_ms == state->timestamp_ms);
    auto later = obs::read_pending_stall(folder);
    check(later && !*later);
    return 0;
}
