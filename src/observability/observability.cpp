/*
 * Reports native failures and runs the consent switch that decides whether such a report leaves
 * the machine. `init` stores the folder source and endpoint in the shared `State` and installs the
 * crash hooks once; `enable_reporting` later creates the client on first consent and reuses it
 * after that. The terminate handler, `fatal_check` and the signal path all end in `report_panic`,
 * which writes a local log line first and then captures and flushes if consent, the active flag
 * and a client are there. The `panicking` flag lets the first failure through and sends later ones
 * straight to the process's end.
 */
#include "observability/observability.hpp"

#include "json/writer.hpp"
#include "observability/redaction.hpp"
#include "observability/registry.hpp"
#include "observability/seams.hpp"
#include "observability/sentry.hpp"
#include "observability/settings.hpp"
#include "observability/stack.hpp"
#include "platform/app/app.hpp"
#include "text/unicode.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

namespace tillerwise::shell::observability {

namespace {

// Has to fit well inside `kSignalWaitMs`, or the signal handler would give up and end the process
// while the watcher is still flushing.
constexpr std::chrono::milliseconds kFlushTimeout{2000};
// How long a signal handler waits for the crash hook: a send, a flush and the rest.
constexpr int kSignalWaitMs = 8000;
// A signal added here also needs a case in `signal_name`, or its report just says "signal".
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// `exchange` returns the old value, so the caller that gets false makes the report. It is not
// cleared again: when `fatal_check` aborts, the SIGABRT handler finds true and goes straight to
// the previous action instead of reporting twice.
std::atomic<bool> panicking{false};
std::terminate_handler previous_terminate = nullptr;
// Indexed by signal number, hence the size NSIG.
struct sigaction previous_actions[NSIG];

// What a signal handler hands to the watcher thread.
int wake_pipe[2] = {-1, -1};
int done_pipe[2] = {-1, -1};
volatile sig_atomic_t signal_number = 0;
// Filled before the wake byte is written and read after it arrives, so the pipe orders the two
// threads. It has a fixed size because a signal handler must not allocate.
uintptr_t signal_addresses[kMaxCapturedFrames];
std::atomic<std::size_t> signal_address_count{0};

// Asks the folder source anew on each call. Before `init_with` has stored one, the result is an
// error, which `report_panic` passes on to the log append.
Folder current_folder() {
    const State& s = state();
    if (!s.folder) return core::err("the observability folder is not known before start-up");
    return s.folder();
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

// Used on the crash path, where the failing thread may itself hold `guard`; a plain lock could
// then hang for good. It tries up to 50 times with 10 ms pauses, about half a second, then returns
// null and the report stays local.
std::shared_ptr<Client> current_client() {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.guard, std::try_to_lock);
    if (!lock.owns_lock()) {
        // Another thread is creating the client; wait for it only briefly.
        for (int i = 0; i < 50 && !lock.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!lock.owns_lock()) return nullptr;
    }
    return s.client;
}

// Expects an exception that is already redacted, as `report_panic` passes it; nothing is redacted
// here.
Event crash_event(Exception exception) {
    Event event;
    event.event_id = new_event_id();
    event.level = "fatal";
    event.timestamp = now_seconds();
    event.message = "app_crashed";
    event.platform = "native";
    event.exceptions.push_back(std::move(exception));
    event.fingerprint = {"app_crashed", "NATIVE_PANIC"};
    const std::string arch(build_architecture());
    event.tags = {
        {"tw_contract", std::string(kEventContractTag)},
        {"tw_redaction_version", "1"},
        {"tw_event", "app_crashed"},
        {"tw_platform", "linux"},
        {"tw_os", "linux"},
        {"tw_arch", arch},
        {"tw_operation", "startup"},
        {"tw_stage", "runtime"},
        {"tw_outcome", "crashed"},
        {"tw_error_code", "NATIVE_PANIC"},
        {"tw_crash_kind", std::string(kNativePanicCrashKind)},
        {"tw_duration_bucket", "not_measured"},
        {"tw_count_bucket", "one"},
    };
    return event;
}

[[noreturn]] void on_terminate() {
    if (!panicking.exchange(true)) {
        PanicInfo info;
        info.location = "uncaught exception";
        info.message = "panic";
        // Null when terminate was called without an active exception. Then, as with a thrown type
        // not derived from `std::exception`, the message stays "panic" and the payload stays
        // unset.
        if (std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                info.message = e.what();
                info.payload = e.what();
            } catch (...) {
            }
        }
        // An exception must not leave a terminate handler, and the previous handler still has to
        // run after a failed report.
        try {
            report_panic(info, capture_stacktrace());
        } catch (...) {
        }
    }
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

// The signal is blocked while its own handler runs, so the raised one stays pending and is
// delivered under the restored action once the handler returns. That is why the callers can still
// put `errno` back afterwards.
void restore_and_raise(int sig) {
    sigaction(sig, &previous_actions[sig], nullptr);
    raise(sig);
}

// Interrupts code that may hold the heap's or another lock, so it does no formatting, allocation
// or sending itself and leaves those to the watcher thread.
void on_fatal_signal(int sig, siginfo_t*, void*) {
    const int saved_errno = errno;
    if (panicking.exchange(true) || wake_pipe[1] < 0) {
        restore_and_raise(sig);
        errno = saved_errno;
        return;
    }
    signal_address_count.store(capture_addresses(signal_addresses, kMaxCapturedFrames, 1));
    signal_number = sig;
    const char byte = 1;
    // Waits for the reply only if the wake byte went out; otherwise nobody would answer.
    if (write(wake_pipe[1], &byte, 1) == 1) {
        struct pollfd done = {done_pipe[0], POLLIN, 0};
        while (poll(&done, 1, kSignalWaitMs) < 0 && errno == EINTR) {
        }
    }
    restore_and_raise(sig);
    errno = saved_errno;
}

void watch_signals() {
    char byte = 0;
    for (;;) {
        const ssize_t n = read(wake_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        try {
            PanicInfo info;
            info.location = "signal handler";
            info.message = std::string("fatal signal ") + signal_name(signal_number);
            info.payload = info.message;
            report_panic(info, symbolize(signal_addresses, signal_address_count.load()));
        } catch (...) {
        }
        // Sent after a failed report too, so that the handler does not sit out its full 8,000 ms.
        const char done = 1;
        (void)!write(done_pipe[1], &done, 1);
    }
}

void install_crash_hooks() {
    previous_terminate = std::set_terminate(on_terminate);
    // Without the pipes or the watcher thread the signals keep their previous actions, while the
    // terminate handler set above stays in place.
    if (pipe2(wake_pipe, O_CLOEXEC) != 0 || pipe2(done_pipe, O_CLOEXEC) != 0) {
        wake_pipe[1] = -1;
        return;
    }
    try {
        std::thread(watch_signals).detach();
    } catch (...) {
        wake_pipe[1] = -1;
        return;
    }
    // A stack of its own, so that a stack overflow on this thread still reaches the handler.
    static char alternate_stack[1 << 16];
    stack_t ss{};
    ss.ss_sp = alternate_stack;
    ss.ss_size = sizeof alternate_stack;
    sigaltstack(&ss, nullptr);
    for (int sig : kFatalSignals) {
        struct sigaction action{};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        // The other fatal signals stay unblocked: a second, different fault inside the handler
        // finds `panicking` set and ends the process at once.
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, &previous_actions[sig]);
    }
}

}  // namespace

// Built on first use, so it is ready whichever caller comes first.
State& state() {
    static State s;
    return s;
}

// The lambda keeps a pointer to `app` and uses it at each folder lookup, so `app` must outlive all
// of them.
void init(platform::App& app) {
    platform::App* handle = &app;
    init_with([handle] { return observability_dir(*handle); },
              seams().reporting_endpoint ? *seams().reporting_endpoint : build_reporting_endpoint());
}

void init_with(std::function<Folder()> folder, std::string endpoint) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.guard);
        s.folder = std::move(folder);
        s.endpoint = std::string(core::text::trim_unicode_whitespace(endpoint));
    }
    // Consent starts as off on each call and has to be given through `enable_reporting`.
    s.reporting_consent.store(false);
    s.reporting_configured.store(!s.endpoint.empty());
    static std::once_flag installed;
    // A second installation would record `on_terminate` as its own predecessor, and it would then
    // call itself without end. A repeated `init_with` therefore replaces the folder and endpoint
    // but leaves the hooks alone.
    std::call_once(installed, install_crash_hooks);
}

core::Result<ReportingStatus, std::string> enable_reporting(const Folder& folder, bool enabled) {
    State& s = state();
    s.consent_generation.fetch_add(1);
    // Stored before `guard` is taken, so a withdrawal reaches the crash hook even while another
    // thread is creating the client.
    s.reporting_consent.store(enabled);
    if (!enabled) {
        s.reporting_active.store(false);
    } else {
        std::unique_lock<std::mutex> lock(s.guard);
        s.reporting_configured.store(!core::text::trim_unicode_whitespace(s.endpoint).empty());
        // Consent is read again because another call may have withdrawn it while this one waited
        // for the lock.
        if (!s.reporting_configured.load() || !s.reporting_consent.load()) {
            s.reporting_active.store(false);
        } else if (s.client) {
            s.reporting_active.store(true);
        } else {
            ClientOptions options;
            options.dsn = std::string(core::text::trim_unicode_whitespace(s.endpoint));
            options.release = build_release();
            options.environment = build_environment();
            options.client_identity = std::string(kClientIdentity);
            options.before_send = filter_outgoing_event;
            auto client = Client::create(std::move(options));
            // A client that can't be created is not an error for the caller: the status then says
            // enabled and configured, but not active.
            if (!client) {
                s.reporting_active.store(false);
            } else {
                s.client = std::move(client).value();
                s.reporting_active.store(true);
                // Released before the file write, so that a crash on another thread does not use
                // up its half second in `current_client` waiting for the disk.
                lock.unlock();
                if (auto logged = append_debug_log(folder, "DEBUG", "sentry_init ok=1"); !logged) {
                    return core::err(logged.error());
                }
            }
        }
    }
    // The switch has already taken effect here; a failed append returns an error but does not undo
    // it.
    if (auto logged = append_debug_log(folder, "DEBUG",
                                       std::string("enabled=") + (enabled ? "1" : "0") + " source=frontend_toggle");
        !logged) {
        return core::err(logged.error());
    }
    // Filled by position with three bools, so reordering the struct's fields would still compile
    // and swap their meanings.
    return ReportingStatus{enabled, s.reporting_configured.load(), s.reporting_active.load()};
}

std::string reporting_status_json(const ReportingStatus& status) {
    core::text::TextBuffer out;
    core::json::ObjectWriter o(out);
    core::json::write_bool(o.key("enabled"), status.enabled);
    core::json::write_bool(o.key("sentryActive"), status.sentry_active);
    core::json::write_bool(o.key("sentryConfigured"), status.sentry_configured);
    o.close();
    return std::string(out.view());
}

core::Result<std::string, std::string> diagnostics_state_json(const Folder& folder) {
    // Read before any output, so a failure returns an error and no partial JSON.
    auto stall = read_pending_stall(folder);
    if (!stall) return core::err(stall.error());
    const State& s = state();
    core::text::TextBuffer out;
    core::json::ObjectWriter o(out);
    core::json::write_bool(o.key("enabled"), s.reporting_consent.load());
    core::json::write_bool(o.key("sentryConfigured"), s.reporting_configured.load());
    core::json::write_bool(o.key("sentryActive"), s.reporting_active.load());
    core::json::write_string(o.key("environment"), build_environment());
    core::json::write_string(o.key("release"), build_release());
    if (*stall) {
        // Already JSON text, so it is appended raw; `write_string` would turn the object into a
        // quoted string.
        o.key("pendingStall").append(pending_stall_json(**stall));
    } else {
        core::json::write_null(o.key("pendingStall"));
    }
    o.close();
    return std::string(out.view());
}

void report_panic(const PanicInfo& info, std::vector<Frame> frames) {
    State& s = state();
    // With location "a.cpp:42" and message "bad state" the text is "a.cpp:42: bad state"; with no
    // location it is the message alone.
    const std::string text = info.location.empty() ? info.message : info.location + ": " + info.message;
    // Written before consent is looked at: the local line does not depend on it.
    append_debug_log_on_crash(current_folder(), "ERROR",
                              std::string(kNativePanicCrashKind) + " " + sanitize_log_text(text));
    Exception exception;
    exception.type = std::string(kNativePanicExceptionType);
    exception.value = info.payload ? *info.payload : "panic";
    exception.stacktrace = Stacktrace{std::move(frames), {}};
    exception = redact_exception(exception);
    const bool consent = s.reporting_consent.load();
    std::shared_ptr<Client> client = consent ? current_client() : nullptr;
    if (consent && s.reporting_active.load() && client && is_reliability_event_allowed("app_crashed", "NATIVE_PANIC")) {
        client->capture(crash_event(std::move(exception)));
    }
    // Consent is read afresh, so a withdrawal during the capture skips the flush.
    if (s.reporting_consent.load() && client) client->flush(kFlushTimeout);
}

void fatal_check(bool condition, std::string_view message, const char* file, int line) {
    if (condition) return;
    if (!panicking.exchange(true)) {
        PanicInfo info;
        info.location = std::string(file) + ":" + std::to_string(line);
        info.message = std::string(message);
        info.payload = std::string(message);
        try {
            report_panic(info, capture_stacktrace());
        } catch (...) {
        }
    }
    // Printed even when another failure is already being reported. The explicit length is needed
    // because a `string_view` need not end in a null byte.
    std::fprintf(stderr, "tillerwise: fatal check failed: %.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

}  // namespace tillerwise::shell::observability
