#pragma once
// The web-view application shell as the program sees it: windows with a web view, a native
// menu, dialogs, page loads, drops and run events. `ShellBackend` is implemented by the
// desktop shell (GTK + WebKitGTK), by the serve mode (HTTP on loopback) and by test fakes.

#include "base/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell::platform {

using core::Result;
using core::Status;

class App;

// One window and its web view. Every request may fail (the window is gone); callers that
// only tell the user interface something ignore the failure.
class WindowHandle {
public:
    virtual ~WindowHandle() = default;
    virtual const std::string& label() const = 0;
    virtual Status<std::string> unminimize() = 0;
    virtual Status<std::string> show() = 0;
    virtual Status<std::string> set_focus() = 0;
    virtual Status<std::string> navigate(const std::string& url) = 0;
    virtual Status<std::string> reload() = 0;
    virtual std::string url() const = 0;
    // Sends an event to the page: `payload_json` is the JSON text of the payload.
    virtual Status<std::string> emit(const std::string& event, const std::string& payload_json) = 0;
    // Starts removing the web view's disk and memory caches; `done` runs on the main thread
    // when the removal has finished (with its failure, if any). An error when the task
    // cannot be handed to the web view. `removes` is false for a shell whose page caches are
    // not its own (serve mode): then nothing is started and `done` is not called.
    virtual Status<std::string> clear_browsing_caches(std::function<void(Status<std::string>)> done) = 0;
    virtual bool owns_browsing_caches() const = 0;
};

enum class StandardMenuItem {
    services, hide, hide_others, quit, close_window, undo, redo, cut, copy, paste, select_all, fullscreen,
    minimize, maximize,
};

struct MenuItem {
    enum class Kind { custom, standard, separator };
    Kind kind = Kind::separator;
    std::string id;
    std::string label;
    bool enabled = true;
    std::string accelerator;  // "CmdOrCtrl+Shift+W"; empty for none
    StandardMenuItem standard = StandardMenuItem::quit;

    static MenuItem custom(std::string id, std::string label, std::string accelerator = {});
    static MenuItem of(StandardMenuItem item);
    static MenuItem separator();
};

struct Submenu {
    enum class Role { none, window, help };
    std::string title;
    Role role = Role::none;
    bool enabled = true;
    std::vector<MenuItem> items;
};

struct MenuBar {
    std::vector<Submenu> submenus;
};

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    bool multiple = false;
    bool directory = false;
    bool recursive = false;
    std::string title;
    std::string default_path;
    std::vector<DialogFilter> filters;
};

struct SaveDialogOptions {
    std::string title;
    std::string default_path;
    std::vector<DialogFilter> filters;
};

// Dialogs run modally for the window; the callbacks run on the main thread with the chosen
// paths (none when cancelled).
class DialogProvider {
public:
    virtual ~DialogProvider() = default;
    virtual void open(WindowHandle* parent, const OpenDialogOptions& options,
                      std::function<void(std::vector<std::string>)> done) = 0;
    virtual void save(WindowHandle* parent, const SaveDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) = 0;
};

struct PageLoad {
    enum class Phase { started, finished };
    Phase phase = Phase::started;
    std::string url;
};

struct DropEvent {
    enum class Kind { enter, over, drop, leave };
    Kind kind = Kind::drop;
    std::vector<std::string> paths;  // absolute local paths (enter and drop)
    double x = 0, y = 0;
};

struct RunEvent {
    enum class Kind { ready, opened_urls, exit_requested, window_event };
    Kind kind = Kind::ready;
    std::vector<std::string> urls;
};

class ShellBackend {
public:
    virtual ~ShellBackend() = default;
    // Whether a second launch is handed to this instance (not in serve mode).
    virtual bool hands_over_instances() const = 0;
    // Builds what the shell needs before the loop runs (the native menu among it).
    virtual Status<std::string> prepare(App& app) = 0;
    // Creates the windows of the configuration, runs the setup step (App::run_setup) and the
    // event loop. Returns the process's exit status when the loop ends.
    virtual int run(App& app) = 0;
    virtual WindowHandle* window(std::string_view label) = 0;
    virtual std::vector<WindowHandle*> windows() = 0;
    // Runs `task` on the main thread; callable from any thread.
    virtual void post_to_main(std::function<void()> task) = 0;
    virtual DialogProvider* dialogs() = 0;  // nullptr when the shell has no dialogs
    // Whether the page is shown on this machine's screen, where programs the shell starts
    // (a file browser) appear beside it; not in serve mode, whose page may be elsewhere.
    virtual bool shows_page_on_this_screen() const { return true; }
    virtual std::string version() const = 0;
    virtual void exit(int status) = 0;
};

}  // namespace tillerwise::shell::platform
