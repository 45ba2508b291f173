/*
 * Stands in for the desktop shell, so that tests can drive the app without a screen or an event
 * loop. A FakeBackend owns one FakeWindow labelled "main" and hands it out through the platform
 * interfaces. Requests to the window are recorded, while cache removals and posted tasks wait
 * until the test calls finish_clear or run_tasks. Dialogs answer at once from paths set
 * beforehand. The public flags must be set before the call that they are meant to influence.
 */
#pragma once
// A shell backend for tests: windows that record what was asked of them, tasks run when the
// test says so, dialogs that answer with prepared paths.

#include "platform/app/app.hpp"
#include "temp_folder.hpp"
#include "platform/app/shell.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::shell::testing {

struct FakeWindow : platform::WindowHandle {
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    core::Status<std::string> unminimize() override { return note("unminimize"); }
    core::Status<std::string> show() override { return note("show"); }
    core::Status<std::string> set_focus() override { return note("focus"); }
    core::Status<std::string> navigate(const std::string& url) override {
        navigations.push_back(url);
        return note("navigate");
    }
    core::Status<std::string> reload() override { return note("reload"); }
    std::string url() const override { return {}; }
    core::Status<std::string> emit(const std::string& event, const std::string& payload) override {
        // Kept apart from requests, so a test that compares the whole request list is not
        // disturbed by events.
        events.emplace_back(event, payload);
        return core::unit;
    }
    core::Status<std::string> clear_browsing_caches(std::function<void(core::Status<std::string>)> done) override {
        (void)note("clear-caches");
        // The request has been noted by now, so a refused removal still counts in requests. Its
        // callback is dropped without being called.
        if (refuse_cache_task) return core::err("the web view is busy");
        // One slot: a second request before finish_clear replaces the first callback.
        pending_clear = std::move(done);
        return core::unit;
    }
    bool owns_browsing_caches() const override { return true; }

    // Completes a requested cache removal.
    void finish_clear(core::Status<std::string> result = core::unit) {
        // Emptied before the call, so a callback that asks for another removal keeps its new
        // entry. A second finish_clear with nothing pending does nothing.
        auto done = std::move(pending_clear);
        pending_clear = nullptr;
        if (done) done(std::move(result));
    }
    int count(const std::string& request) const {
        int n = 0;
        for (const std::string& r : requests) n += r == request;
        return n;
    }

    std::string label_;
    std::vector<std::string> requests;
    std::vector<std::string> navigations;
    std::vector<std::pair<std::string, std::string>> events;
    std::function<void(core::Status<std::string>)> pending_clear;
    bool refuse_cache_task = false;

private:
    core::Status<std::string> note(const std::string& request) {
        requests.push_back(request);
        return core::unit;
    }
};

struct FakeDialogs : platform::DialogProvider {
    void open(platform::WindowHandle*, const platform::OpenDialogOptions& options,
              std::function<void(std::vector<std::string>)> done) override {
        last_open = options;
        // Called before open() returns, so the caller must be ready for its answer within the
        // call.
        done(open_answer);
    }
    void save(platform::WindowHandle*, const platform::SaveDialogOptions& options,
              std::function<void(std::optional<std::string>)> done) override {
        last_save = options;
        done(save_answer);
    }
    std::vector<std::string> open_answer;
    std::optional<std::string> save_answer;
    platform::OpenDialogOptions last_open;
    platform::SaveDialogOptions last_save;
};

struct FakeBackend : platform::ShellBackend {
    FakeBackend() { windows_.push_back(std::make_unique<FakeWindow>("main")); }
    bool hands_over_instances() const override { return hand_over; }
    core::Status<std::string> prepare(platform::App& app) override {
        if (app.has_menu()) {
            auto menu = app.build_menu();
            if (!menu) return core::err(menu.error());
            // The local variable hides the member of the same name, hence this->.
            this->menu = *menu;
        }
        return core::unit;
    }
    // Runs the setup and returns, 0 on success and 1 on failure; tasks posted meanwhile stay
    // queued until run_tasks.
    int run(platform::App& app) override {
        auto setup = app.run_setup();
        return setup ? 0 : 1;
    }
    platform::WindowHandle* window(std::string_view label) override {
        for (auto& w : windows_) {
            // The closed flag hides the windows from lookup but does not destroy them, so pointers
            // obtained earlier stay valid.
            if (w->label() == label && !closed) return w.get();
        }
        return nullptr;
    }
    std::vector<platform::WindowHandle*> windows() override {
        std::vector<platform::WindowHandle*> out;
        if (!closed) {
            for (auto& w : windows_) out.push_back(w.get());
        }
        return out;
    }
    void post_to_main(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    platform::DialogProvider* dialogs() override { return &fake_dialogs; }
    bool shows_page_on_this_screen() const override { return page_on_this_screen; }
    std::string version() const override { return "fake shell 1"; }
    void exit(int status) override { exit_status = status; }

    // Runs the posted tasks, also those that they post.
    void run_tasks() {
        while (!tasks.empty()) {
            // Taken off the queue before it runs, so a task may post more work or even call
            // run_tasks without being run twice.
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
    FakeWindow& main() { return *windows_.front(); }

    bool hand_over = false;
    bool page_on_this_screen = true;
    bool closed = false;  // the main window was closed
    std::deque<std::function<void()>> tasks;
    FakeDialogs fake_dialogs;
    platform::MenuBar menu;
    // Empty until exit() is called. That call only records the status, and the test process goes
    // on.
    std::optional<int> exit_status;
    std::vector<std::unique_ptr<FakeWindow>> windows_;
};

}  // namespace tillerwise::shell::testing
