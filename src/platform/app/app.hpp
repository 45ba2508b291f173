#pragma once
// The application object of the shell and its builder: plugins, typed managed states, the
// page-load hook, the native menu and its handler, the shell services for the page, the setup
// step and the IPC command handler, registered in a fixed order and then built into an `App`
// over one `ShellBackend`.

#include "platform/files/app_paths.hpp"
#include "platform/assets/asset_protocol.hpp"
#include "platform/config/config.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/files/path_scope.hpp"
#include "platform/app/shell.hpp"
#include "platform/app/single_instance.hpp"
#include "platform/ipc/worker_pool.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace tillerwise::shell::platform {

class Updater;
class ResourceTable;

// The shell's services that the page may use (within the permission table).
enum class Service { dialog, fs, updater, process };

using PageLoadHook = std::function<void(WindowHandle& window, const PageLoad& load)>;
using MenuBuilder = std::function<Result<MenuBar>(App& app)>;
using MenuHandler = std::function<void(App& app, const std::string& item_id)>;
using SetupStep = std::function<Status<std::string>(App& app)>;
using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;
using SecondInstanceHandler = std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

class App {
public:
    const ApplicationContext& context() const { return context_; }
    ShellBackend& backend() { return *backend_; }
    const std::string& program_path() const { return program_path_; }

    template <typename T>
    std::shared_ptr<T> state() const {
        for (const auto& [type, value] : states_) {
            if (type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(value);
        }
        return nullptr;
    }

    WindowHandle* window(std::string_view label) { return backend_->window(label); }
    // Sends an event to one window's page; fails when there is no such window.
    Status<std::string> emit_to(std::string_view label, const std::string& event, const std::string& payload_json);
    // Sends an event to every window's page; failures are ignored.
    void emit_all(const std::string& event, const std::string& payload_json);
    void post_to_main(std::function<void()> task) { backend_->post_to_main(std::move(task)); }

    // The application's folders (from $HOME); an error when the home folder is unknown.
    Result<AppPaths> paths() const;
    // Paths picked in dialogs: what the page may write through the file-system service.
    PathScope& write_scope() { return write_scope_; }
    // Paths picked in dialogs or dropped on a window: what drops may stage and the media route
    // may serve.
    PathScope& access_scope() { return access_scope_; }
    WorkerPool& workers() { return *workers_; }
    ResourceTable& resources() { return *resources_; }
    Updater* updater() { return updater_.get(); }
    bool has_service(Service service) const;
    void log(LogLevel level, const std::string& message) const;

    // --- called by the backends ---------------------------------------------------------
    // One IPC call of a page: the shell's services (after the permission check), else the
    // program's command handler, else "Command <name> not found". `local`: the page belongs
    // to the application's own content.
    void handle_ipc(IpcCall call, IpcResponder responder, bool local);
    void handle_page_load(WindowHandle& window, const PageLoad& load);
    void handle_menu_event(const std::string& item_id);
    void handle_run_event(const RunEvent& event);
    // Drops with real paths: the paths join the access scope, the page gets the event.
    void handle_drop(WindowHandle& window, const DropEvent& drop);
    Result<MenuBar> build_menu();
    bool has_menu() const { return static_cast<bool>(menu_builder_); }
    // Runs the setup step (once).
    Status<std::string> run_setup();
    // Enters the event loop of the backend (the setup step runs inside it). Returns the exit
    // status; returns 0 at once for a second launch that handed its arguments over.
    int run(RunEventHandler on_run_event = {});
    bool handed_over() const { return handed_over_; }

    ~App();

private:
    friend class AppBuilder;
    App(ApplicationContext context, std::unique_ptr<ShellBackend> backend);

    ApplicationContext context_;
    std::unique_ptr<ShellBackend> backend_;
    std::string program_path_;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
    std::vector<Service> services_;
    PageLoadHook page_load_hook_;
    MenuBuilder menu_builder_;
    MenuHandler menu_handler_;
    SetupStep setup_;
    IpcCommandHandler invoke_handler_;
    RunEventHandler run_event_handler_;
    SecondInstanceHandler second_instance_;
    PathScope write_scope_;
    PathScope access_scope_;
    std::unique_ptr<WorkerPool> workers_;
    std::unique_ptr<ResourceTable> resources_;
    std::unique_ptr<Updater> updater_;
    std::unique_ptr<InstanceListener> instance_listener_;
    LogSink log_;
    bool handed_over_ = false;
    bool setup_done_ = false;
};

class AppBuilder {
public:
    AppBuilder() = default;

    // The single-instance hand-over (ignored by shells that take no part in it).
    AppBuilder& single_instance(SecondInstanceHandler on_second_instance);
    // A process-wide state of type T, looked up by type; T::kStateName names it. A type
    // registered twice makes build() fail.
    template <typename T>
    AppBuilder& manage(std::shared_ptr<T> state) {
        record(std::string("state:") + std::string(T::kStateName));
        for (const auto& [type, value] : states_) {
            if (type == std::type_index(typeid(T))) duplicate_state_ = std::string(T::kStateName);
        }
        states_.emplace_back(std::type_index(typeid(T)), std::move(state));
        return *this;
    }
    AppBuilder& on_page_load(PageLoadHook hook);
    AppBuilder& menu(MenuBuilder builder);
    AppBuilder& on_menu_event(MenuHandler handler);
    AppBuilder& service(Service service);
    AppBuilder& setup(SetupStep step);
    AppBuilder& invoke_handler(IpcCommandHandler handler);
    AppBuilder& log_sink(LogSink sink);

    // What was registered, in order ("plugin:single-instance", "state:IncomingFiles", ...).
    const std::vector<std::string>& registrations() const { return registrations_; }

    // Builds the application: initialises the plugins in registration order (a second launch
    // hands its arguments over here and the App reports handed_over()), then lets the backend
    // prepare itself (the native menu is built there).
    Result<std::unique_ptr<App>> build(ApplicationContext context, std::unique_ptr<ShellBackend> backend,
                                       InstanceMessage launch = {});

private:
    void record(std::string name) { registrations_.push_back(std::move(name)); }

    std::vector<std::string> registrations_;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
    std::string duplicate_state_;
    std::vector<Service> services_;
    SecondInstanceHandler second_instance_;
    PageLoadHook page_load_hook_;
    MenuBuilder menu_builder_;
    MenuHandler menu_handler_;
    SetupStep setup_;
    IpcCommandHandler invoke_handler_;
    LogSink log_;
};

// Restarts the process with the same program and arguments (exec); returns only on failure.
Status<std::string> restart_process(const std::string& program_path, const std::vector<std::string>& args);
// The arguments of this process (from /proc/self/cmdline), the program path first.
std::vector<std::string> process_arguments();

}  // namespace tillerwise::shell::platform
