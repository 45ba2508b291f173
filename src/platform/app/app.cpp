/*
 * Assembles the application from what the builder collected and routes the backend's calls to the
 * registered handlers. The builder's setters store a handler and mostly record a name; build()
 * moves everything into the App, starts the plugins by walking those names, and lets the backend
 * prepare last. From then on the backend drives: it calls the handle_ functions, and a handler
 * that was never set is passed over. The end holds the Linux helpers that read the process's
 * arguments and replace the running program.
 */
#include "platform/app/app.hpp"

#include "json/record.hpp"
#include "platform/ipc/resources.hpp"
#include "platform/app/shell_services.hpp"
#include "platform/files/files.hpp"
#include "platform/update/updater.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace tillerwise::shell::platform {
namespace {
struct DropPosition {
    double x = 0;
    double y = 0;
};
// What the page receives with a drag event: enter and drop carry paths and position, over carries
// the position alone, and leave sends a bare null instead of this record.
struct DropPayload {
    std::optional<std::vector<std::string>> paths;
    std::optional<DropPosition> position;
};
}  // namespace
}  // namespace tillerwise::shell::platform

// A specialization has to stand in a namespace that encloses the template, so the shell's
// namespace is closed around these two. Both must come before handle_drop, which encodes the
// payload.
template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::platform::DropPosition> {
    using P = tillerwise::shell::platform::DropPosition;
    static constexpr std::string_view name = "DropPosition";
    static constexpr auto fields = std::make_tuple(json::field("x", &P::x), json::field("y", &P::y));
};
template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::platform::DropPayload> {
    using P = tillerwise::shell::platform::DropPayload;
    static constexpr std::string_view name = "DropPayload";
    static constexpr auto fields = std::make_tuple(json::field("paths", &P::paths).omit_when_absent(),
                                                   json::field("position", &P::position).omit_when_absent());
};

namespace tillerwise::shell::platform {

App::App(ApplicationContext context, std::unique_ptr<ShellBackend> backend)
    : context_(std::move(context)), backend_(std::move(backend)) {
    // One thread a core (4 to 16); bulk imports leave two of them to the other work.
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency() may answer 0 when the count is unknown; the clamp turns that into 4
    // threads, and 32 cores into 16.
    workers_ = std::make_unique<WorkerPool>(std::clamp(cores, 4u, 16u));
    resources_ = std::make_unique<ResourceTable>();
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink writes no terminating zero, so the length comes from its result. On failure the
    // path stays empty, which restart_process refuses.
    if (n > 0) program_path_.assign(buffer, static_cast<std::size_t>(n));
}

App::~App() {
    // The listener's callback holds a bare pointer to this App, so the listener goes first.
    instance_listener_.reset();
    workers_.reset();  // joins the workers before the states they may use go away
}

Status<std::string> App::emit_to(std::string_view label, const std::string& event, const std::string& payload_json) {
    WindowHandle* w = window(label);
    if (w == nullptr) return core::err("no window labelled " + std::string(label));
    return w->emit(event, payload_json);
}

void App::emit_all(const std::string& event, const std::string& payload_json) {
    for (WindowHandle* w : backend_->windows()) (void)w->emit(event, payload_json);
}

Result<AppPaths> App::paths() const { return app_paths(context_.configuration.identifier); }

bool App::has_service(Service service) const {
    for (Service s : services_) {
        if (s == service) return true;
    }
    return false;
}

void App::log(LogLevel level, const std::string& message) const {
    if (log_) log_(level, message);
}

void App::handle_ipc(IpcCall call, IpcResponder responder, bool local) {
    if (call.command.rfind(kShellServicePrefix, 0) == 0) {
        dispatch_shell_service(*this, call, std::move(responder), local);
        return;
    }
    // The responder is passed without a move because it is still needed below when the handler
    // declines the call by returning false.
    if (invoke_handler_ && invoke_handler_(*this, call, responder)) return;
    responder.reject_message("Command " + call.command + " not found");
}

void App::handle_page_load(WindowHandle& window, const PageLoad& load) {
    if (page_load_hook_) page_load_hook_(window, load);
}

void App::handle_menu_event(const std::string& item_id) {
    if (menu_handler_) menu_handler_(*this, item_id);
}

void App::handle_run_event(const RunEvent& event) {
    if (run_event_handler_) run_event_handler_(*this, event);
}

void App::handle_drop(WindowHandle& window, const DropEvent& drop) {
    // The scope is extended before the event goes out, so a page that reacts at once finds the
    // paths allowed.
    for (const std::string& path : drop.paths) access_scope_.allow(path, true);
    DropPayload payload;
    payload.position = DropPosition{drop.x, drop.y};
    const char* name = "shell:drag-drop";
    switch (drop.kind) {
        case DropEvent::Kind::enter: name = "shell:drag-enter"; break;
        case DropEvent::Kind::over: name = "shell:drag-over"; break;
        case DropEvent::Kind::drop: break;
        case DropEvent::Kind::leave: (void)window.emit("shell:drag-leave", "null"); return;
    }
    if (drop.kind != DropEvent::Kind::over) {
        payload.paths.emplace();
        // JSON needs valid UTF-8, so the page gets converted text, while the scope above was given
        // the path's original bytes.
        for (const std::string& p : drop.paths) payload.paths->push_back(core::text::to_utf8_lossy(p));
    }
    (void)window.emit(name, core::json::encode_text(payload));
}

Result<MenuBar> App::build_menu() {
    if (!menu_builder_) return MenuBar{};
    return menu_builder_(*this);
}

Status<std::string> App::run_setup() {
    if (setup_done_) return core::unit;
    // Set before the step runs, so a call from inside the step, or one after a failure, returns
    // success without running it again.
    setup_done_ = true;
    if (!setup_) return core::unit;
    return setup_(*this);
}

int App::run(RunEventHandler on_run_event) {
    if (handed_over_) return 0;
    // Stored before the loop starts, since handle_run_event reads it while the loop runs.
    run_event_handler_ = std::move(on_run_event);
    return backend_->run(*this);
}

AppBuilder& AppBuilder::single_instance(SecondInstanceHandler on_second_instance) {
    record("plugin:single-instance");
    second_instance_ = std::move(on_second_instance);
    return *this;
}

AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) {
    record("page-load-hook");
    page_load_hook_ = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::menu(MenuBuilder builder) {
    record("menu");
    menu_builder_ = std::move(builder);
    return *this;
}

AppBuilder& AppBuilder::on_menu_event(MenuHandler handler) {
    record("menu-event-handler");
    menu_handler_ = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::service(Service service) {
    // Indexed by the value of Service, so the order must follow the enum. build() looks for
    // "plugin:updater" by this exact text.
    static constexpr const char* kNames[] = {"plugin:dialog", "plugin:fs", "plugin:updater", "plugin:process"};
    record(kNames[static_cast<int>(service)]);
    services_.push_back(service);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
    record("setup");
    setup_ = std::move(step);
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(IpcCommandHandler handler) {
    record("invoke-handler");
    invoke_handler_ = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::log_sink(LogSink sink) {
    // Records no name, so a log sink does not show up in registrations().
    log_ = std::move(sink);
    return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(ApplicationContext context, std::unique_ptr<ShellBackend> backend,
                                               InstanceMessage launch) {
    if (!duplicate_state_.empty()) return core::err("state " + duplicate_state_ + " is managed twice");
    // The constructor is private and open to this class as a friend, which std::make_unique is
    // not.
    std::unique_ptr<App> app(new App(std::move(context), std::move(backend)));
    // The members are moved out, so a builder serves for one successful build.
    app->states_ = std::move(states_);
    app->services_ = std::move(services_);
    app->page_load_hook_ = std::move(page_load_hook_);
    app->menu_builder_ = std::move(menu_builder_);
    app->menu_handler_ = std::move(menu_handler_);
    app->setup_ = std::move(setup_);
    app->invoke_handler_ = std::move(invoke_handler_);
    app->second_instance_ = std::move(second_instance_);
    app->log_ = std::move(log_);

    // Plugins, in registration order: the single-instance hand-over first.
    for (const std::string& name : registrations_) {
        if (name == "plugin:single-instance" && app->second_instance_ && app->backend().hands_over_instances()) {
            auto paths = app->paths();
            if (!paths) return core::err(paths.error());
            (void)create_folders(paths->cache);
            const std::vector<std::string> sockets = instance_socket_names(paths->cache);
            auto handed = hand_over_to_running_instance(sockets, launch);
            if (!handed) return core::err(handed.error());
            // A running instance took the arguments: this launch returns before later plugins
            // start and before the backend prepares, and run() then answers 0.
            if (*handed == HandOver::delivered) {
                app->handed_over_ = true;
                return app;
            }
            app->instance_listener_ = std::make_unique<InstanceListener>();
            App* self = app.get();
            // The handler is not called from the listener directly but posted to the main thread.
            // The bare pointer stays valid when the caller moves the unique_ptr, as the App itself
            // does not move.
            auto listening = app->instance_listener_->start(sockets, [self](InstanceMessage message) {
                self->post_to_main([self, message = std::move(message)]() mutable {
                    self->second_instance_(*self, std::move(message.args), std::move(message.cwd));
                });
            });
            // Failing to listen costs only later hand-overs, so it is logged and the build goes
            // on, unlike the errors above.
            if (!listening) app->log(LogLevel::warn, "single-instance hand-over unavailable: " + listening.error());
        } else if (name == "plugin:updater") {
            auto updater = Updater::from_settings(app->context(), app->program_path());
            if (!updater) return core::err(updater.error());
            app->updater_ = std::move(updater).value();
        }
    }
    // Comes last because the backend may call back into the App, for instance for the menu, and
    // needs the handlers and states in place.
    auto prepared = app->backend().prepare(*app);
    if (!prepared) return core::err(prepared.error());
    return app;
}

std::vector<std::string> process_arguments() {
    std::vector<std::string> args;
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    std::string raw;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) raw.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t start = 0;
    while (start < raw.size()) {
        // Each argument ends with a zero byte: "app\0--x\0" gives "app" and "--x". Empty arguments
        // in between are kept, and the final zero adds none.
        const std::size_t end = raw.find('\0', start);
        args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

Status<std::string> restart_process(const std::string& program_path, const std::vector<std::string>& args) {
    if (program_path.empty()) return core::err("the program's path is unknown");
    // The new program starts without this one's sockets and files (a listening port among them).
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(fds);
        while (const dirent* entry = ::readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            // The descriptors are marked, not closed, so they remain usable here if execv fails.
            // Standard input, output and error pass on to the new program; "." and ".." read as 0
            // and are left out by the same test.
            if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        ::closedir(fds);
    }
    std::vector<char*> argv;
    // These pointers borrow the strings of `args`, which must stay unchanged until execv has
    // copied them.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program_path.c_str()));
    argv.push_back(nullptr);
    ::execv(program_path.c_str(), argv.data());
    // Reached only when execv fails, as success replaces the program.
    return core::err(std::string("cannot restart ") + program_path + ": " + std::strerror(errno));
}

}  // namespace tillerwise::shell::platform
