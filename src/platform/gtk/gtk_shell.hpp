#pragma once
// The desktop shell: GTK 3 windows with a WebKitGTK web view each, the packaged front end on a
// custom URI scheme registered secure and CORS-enabled at the application's origin, IPC as
// POST requests to that scheme, events through the page's shell interface, a website data
// manager on folders under $HOME, the GTK menu bar, file dialogs and drops with real paths.

#include "platform/app/shell.hpp"

#include <memory>
#include <string>

namespace tillerwise::shell::platform {

class GtkShell : public ShellBackend {
public:
    struct Options {
        std::string scheme = "tillerwise";
        std::string host = "localhost";
        // Console messages of the pages to standard output (for tests).
        bool console_to_stdout = false;
        // Folders of the website data manager; empty: <data folder>/webkit and
        // <cache folder>/webkit of the application's paths.
        std::string data_folder;
        std::string cache_folder;
    };

    explicit GtkShell(Options options);
    ~GtkShell() override;

    bool hands_over_instances() const override { return true; }
    Status<std::string> prepare(App& app) override;
    int run(App& app) override;
    WindowHandle* window(std::string_view label) override;
    std::vector<WindowHandle*> windows() override;
    void post_to_main(std::function<void()> task) override;
    DialogProvider* dialogs() override;
    std::string version() const override;
    void exit(int status) override;

    // "<scheme>://<host>"
    std::string origin() const;
    // The WebKitWebView of a window, for tests (nullptr when there is none).
    void* native_web_view(std::string_view label);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The script every page of a window runs first: the shell's configuration for the page, the
// transport shim and, when `freeze_prototype`, the freezing of Object.prototype.
std::string desktop_user_script(const std::string& origin, bool freeze_prototype);

// GTK accelerator text ("<Control><Shift>w") of an accelerator ("CmdOrCtrl+Shift+W").
std::string gtk_accelerator(std::string_view accelerator);

}  // namespace tillerwise::shell::platform
