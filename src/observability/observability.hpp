#pragma once
// Diagnostics as far as start-up needs them: the consent flag (off until the user turns it
// on), whether crash reporting is configured in this build, and a hook that records a fatal
// failure on standard error before the previous handler runs.

#include <atomic>

namespace tillerwise::shell {

namespace platform {
class App;
}

namespace observability {

struct State {
    std::atomic<bool> consent{false};
    std::atomic<bool> reporting_configured{false};
};

State& state();

// Never fails; the setup step calls it first.
void init(platform::App& app);

}  // namespace observability
}  // namespace tillerwise::shell
