#pragma once
// The native side's report of its own health: the consent switch (which creates the reporting
// client), the crash hook that turns a native failure into a redacted crash report while the
// user consents, and the local debug log and heartbeat (observability/debug_log.hpp).
//
// A native failure is an uncaught exception (the terminate handler), a failed `fatal_check`,
// or a fatal signal (SEGV, BUS, FPE, ILL, ABRT). The signal handler only records the stack's
// addresses and wakes the watcher thread that `init` started, which runs the crash hook; it
// waits for it with a bound, restores the previous disposition and raises the signal again, so
// the process ends as it would have.

#include "base/result.hpp"
#include "observability/debug_log.hpp"
#include "observability/event.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace tillerwise::shell {

namespace platform {
class App;
}

namespace observability {

class Client;

struct State {
    std::atomic<bool> reporting_consent{false};
    // Read by the crash hook on any thread without a lock, hence atomics.
    std::atomic<bool> reporting_configured{false};
    std::atomic<bool> reporting_active{false};
    std::atomic<uint64_t> consent_generation{0};
    std::mutex guard;                // serialises the creation of the client
    std::shared_ptr<Client> client;  // under `guard`; lives until the process ends
    std::string endpoint;            // the reporting endpoint, fixed by `init`
    std::function<Folder()> folder;  // the observability folder, fixed by `init`
};

State& state();

// Never fails; the setup step calls it first.
void init(platform::App& app);
// The same over a folder source and an endpoint of the caller's (the tests' way in).
void init_with(std::function<Folder()> folder, std::string endpoint);

struct ReportingStatus {
    bool enabled = false;
    bool sentry_configured = false;
    bool sentry_active = false;
};
core::Result<ReportingStatus, std::string> enable_reporting(const Folder& folder, bool enabled);
// {"enabled":…,"sentryActive":…,"sentryConfigured":…}
std::string reporting_status_json(const ReportingStatus& status);
// The reply of `observability_get_diagnostics_state`.
core::Result<std::string, std::string> diagnostics_state_json(const Folder& folder);

// Stops the program through the crash hook when `condition` is false.
void fatal_check(bool condition, std::string_view message, const char* file = __builtin_FILE(),
                 int line = __builtin_LINE());

// What the crash hook gets of one failure.
struct PanicInfo {
    std::string location;                // "" when unknown
    std::string message;                 // the display text
    std::optional<std::string> payload;  // the payload when it is text
};
// Steps of the crash hook but the previous one: log line, stack, exception, capture, flush.
void report_panic(const PanicInfo& info, std::vector<Frame> frames);

}  // namespace observability
}  // namespace tillerwise::shell
