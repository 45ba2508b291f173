#pragma once
// Points where the tests of the diagnostics take over: a clock, a step inside a debug-log
// append (with the log lock held), a step of the sending thread just before its consent check,
// and the reporting endpoint that `init` would otherwise read from the build. Set them before
// the code under test runs; the program leaves them empty.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tillerwise::shell::observability {

struct Seams {
    std::function<int64_t()> clock_ms;
    std::function<void()> inside_append;
    std::function<void()> before_consent_check;
    std::optional<std::string> reporting_endpoint;
};

Seams& seams();

}  // namespace tillerwise::shell::observability
