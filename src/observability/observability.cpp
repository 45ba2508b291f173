#include "observability/observability.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <string_view>

namespace tillerwise::shell::observability {

namespace {

// The crash-reporting endpoint of this build; empty: reports are not configured.
constexpr std::string_view kCrashReportingEndpoint = "";

std::terminate_handler previous_handler = nullptr;

[[noreturn]] void on_terminate() {
    std::fputs("[ERROR] tillerwise: panic: the program stopped on an unhandled failure\n", stderr);
    if (previous_handler != nullptr) previous_handler();
    std::abort();
}

}  // namespace

State& state() {
    static State s;
    return s;
}

void init(platform::App&) {
    state().consent = false;
    state().reporting_configured = !kCrashReportingEndpoint.empty();
    static std::once_flag installed;
    std::call_once(installed, [] { previous_handler = std::set_terminate(on_terminate); });
}

}  // namespace tillerwise::shell::observability
