// The real desktop window under a virtual display: the packaged page comes from the
// application's scheme with its modules, module worker and WebAssembly, keeps its web storage
// across starts, calls commands with raw bytes, hears events and menu commands, and stays
// inside its build folder. Two starts share one home folder (TW_WINDOW_TEST_HOME).

#include "imports/source_import.hpp"
#include "incoming_files/incoming_files.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "lib/app_context.hpp"
#include "lib/ipc_dispatch.hpp"
#include "lib/run.hpp"
#include "platform/app/single_instance.hpp"
#include "platform/files/files.hpp"
#include "platform/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

// Handed to posix_spawn, so that the share program inherits the HOME that WindowRun has set.
extern char** environ;

namespace tillerwise::shell {
// The small test page's assets; the tests of the release page pass packaged_asset_table instead.
const platform::PackedAssetTable& test_asset_table();

namespace {

namespace json = core::json;
using platform::IpcBody;

// What the pages told the test. The test commands fill it, and the step functions and final checks
// read it.
struct Probe {
    std::vector<json::Value> reports;
    // What each page found stored at its load, handed over before it writes: a page replaced by
    // the first start's refresh may never send its report.
    std::vector<std::string> stored_at_load;
    // The payloads are kept as raw text, because the test compares the exact JSON.
    std::vector<std::string> menu_payloads;
};

// One instance for the whole process, and nothing clears it. A test that takes the first report as
// its own page's needs a process in which no earlier test has left one.
Probe& probe() {
    static Probe p;
    return p;
}

// The marker is not valid JSON, so a missing field cannot equal an expected value and shows up by
// name in the failure.
std::string text_of(const json::Value* v) { return v == nullptr ? "<missing>" : json::to_text(*v); }

// Adds the commands that the test page calls. Each WindowRun calls this, but the command table is
// shared by the process, so the flag lets the first call alone do the work.
void register_test_commands() {
    static bool done = false;
    if (done) return;
    done = true;
    auto& table = ipc_commands();
    // Sends the body back reversed with the header's text behind it, which shows that raw bytes
    // and headers both arrive. The bytes 0, 1, 2, 255, 128 with the note "hello" give the
    // 128,255,2,1,0,104,101,108,108,111 that expect_page_works wants.
    table.add("test_echo", [](platform::App&, platform::IpcCall& call, platform::IpcResponder r) {
        const std::string* note = call.header("x-test-note");
        if (call.body.kind != IpcBody::Kind::raw || note == nullptr) return r.reject_message("raw body and note expected");
        r.resolve_bytes(std::string(call.body.data.rbegin(), call.body.data.rend()) + *note);
    });
    table.add("test_json", [](platform::App&, platform::IpcCall& call, platform::IpcResponder r) {
        auto parsed = json::parse(call.body.data);
        if (!parsed) return r.reject_message("not JSON");
        // From another thread, as heavy commands answer.
        auto shared = std::make_shared<platform::IpcResponder>(std::move(r));
        // The text is made before the thread starts and moves with it, so the thread needs nothing
        // from the call, which may be gone by then. Nobody joins the thread; the shared responder
        // lives until it ends.
        std::thread([shared, text = json::to_text(*parsed)] { shared->resolve_json(text); }).detach();
    });
    table.add("test_emit", [](platform::App& app, platform::IpcCall&, platform::IpcResponder r) {
        // The event goes out before the command's own reply, so the page must be listening before
        // it calls.
        app.emit_all("test:ping", "{\"n\":1}");
        r.resolve_json("null");
    });
    table.add("test_report", [](platform::App&, platform::IpcCall& call, platform::IpcResponder r) {
        auto parsed = json::parse(call.body.data);
        // A report that is not JSON is dropped, though the page still gets its reply. The test
        // then sees a missing report and runs to its deadline.
        if (parsed) probe().reports.push_back(std::move(parsed).value());
        r.resolve_json("null");
    });
    table.add("test_stored_at_load", [](platform::App&, platform::IpcCall& call, platform::IpcResponder r) {
        auto parsed = json::parse(call.body.data);
        // Keeps "null" when the page found nothing stored and a marker when the message itself was
        // wrong, so the two cannot be mixed up.
        probe().stored_at_load.push_back(parsed ? text_of(parsed->find("value")) : "<not JSON>");
        r.resolve_json("null");
    });
    // The file has ten bytes, each digit at its own offset. A request for bytes 2 to 5 must
    // therefore return "2345" and the range "bytes 2-5/10".
    table.add("test_media_path", [](platform::App& app, platform::IpcCall&, platform::IpcResponder r) {
        // A file the user picked: the media route serves it.
        const std::string path = std::string(std::getenv("HOME")) + "/picked clip.mp4";
        (void)platform::write_file_atomic(path, "0123456789");
        // Puts the path into the scope of files the user has chosen, as a file dialog would.
        app.access_scope().allow(path);
        r.resolve_json(json::to_text(json::Value::string(path)));
    });
    table.add("test_menu", [](platform::App&, platform::IpcCall& call, platform::IpcResponder r) {
        probe().menu_payloads.push_back(call.body.data);
        r.resolve_json("null");
    });
}

// Runs the application; `step` is asked every 50 ms whether the test is done.
struct WindowRun {
    // Builds the whole application around a GTK shell, without running it. HOME is set first, so
    // that what is built afterwards finds its folders in the test's home. If the build fails, app
    // stays null, which run and the tests check.
    explicit WindowRun(const std::string& home, const platform::PackedAssetTable& table = test_asset_table()) : store(table) {
        ::setenv("HOME", home.c_str(), 1);
        register_test_commands();
        platform::AppBuilder builder;
        register_application(builder, true, std::string(kAppOrigin), store.entry_prefix());
        platform::GtkShell::Options options;
        // Brings the page's console messages into the test output, where a script error can be
        // read.
        options.console_to_stdout = true;
        auto shell = std::make_unique<platform::GtkShell>(options);
        // The shell moves into the application below; this plain pointer keeps access to its web
        // view.
        gtk = shell.get();
        auto built = builder.build(build_application_context(&store), std::move(shell), {{"tillerwise-beta"}, home});
        if (!built) {
            ADD_FAILURE() << built.error();
            return;
        }
        app = std::move(built).value();
        // The test reads this file to learn whether the first start's cache refresh is over.
        stamp_file = home + "/.cache/com.tillerwise.beta/packaged-asset-version.txt";
    }

    // Blocks in the application's main loop until step returns true or the limit passes. The
    // result is true only for a finished step and exit status 0. The step runs on the main loop
    // between the page's own events, so it must return quickly and wait by returning false.
    bool run(const std::function<bool()>& step, std::chrono::seconds limit = std::chrono::seconds(240)) {
        if (!app) return false;
        deadline = std::chrono::steady_clock::now() + limit;
        this->step = step;
        // Before the first load of the window can commit: counts the main frame's commits.
        g_idle_add_full(G_PRIORITY_HIGH, [](gpointer data) -> gboolean {
            auto* self = static_cast<WindowRun*>(data);
            // GTK calls plain functions, so the lambda captures nothing and gets this object as
            // its data pointer. The object must outlive the signals of the view.
            g_signal_connect(self->view(), "load-changed", G_CALLBACK((+[](WebKitWebView*, WebKitLoadEvent event, gpointer run) {
                                 // A load sends several events; the commit is the moment when the
                                 // new page replaces the old one.
                                 if (event != WEBKIT_LOAD_COMMITTED) return;
                                 auto* r = static_cast<WindowRun*>(run);
                                 ++r->commits;
                                 // Reports beyond this count can be credited to the page that has
                                 // just committed.
                                 r->reports_at_commit = probe().reports.size();
                                 // Tells a page loaded before the cache refresh from one loaded
                                 // after it.
                                 r->stamp_at_commit = std::filesystem::exists(r->stamp_file);
                             })),
                             self);
            // Connects once; staying in the idle queue would add a handler on each pass and count
            // commits several times.
            return G_SOURCE_REMOVE;
        }, this, nullptr);
        g_timeout_add(50, [](gpointer data) -> gboolean {
            auto* self = static_cast<WindowRun*>(data);
            // The deadline is looked at before the step, so a step that is never satisfied cannot
            // keep the loop alive.
            if (std::chrono::steady_clock::now() > self->deadline) {
                self->timed_out = true;
                self->app->backend().exit(2);
                return G_SOURCE_REMOVE;
            }
            if (!self->step()) return G_SOURCE_CONTINUE;
            // Ends app->run below, which hands the status back.
            self->app->backend().exit(0);
            return G_SOURCE_REMOVE;
        }, this);
        const int status = app->run();
        // Both are tested: a timeout leaves with status 2 and sets the flag as well.
        return status == 0 && !timed_out;
    }

    // Asks the shell each time instead of storing the widget. The window labelled "main" must
    // exist, which holds once the main loop runs.
    WebKitWebView* view() { return WEBKIT_WEB_VIEW(gtk->native_web_view("main")); }

    // A failed start counts once the page that failed was loaded after the first start's cache
    // refresh: that refresh empties the web view's caches while the first page may still be
    // loading (a load it breaks), then stores its stamp and reloads the page. A slow first page
    // can commit after the stamp, just before the reload replaces it, so only a later commit counts
    // (a failure of a lone page is still found, at the deadline).
    bool after_refresh() const { return stamp_at_commit && commits >= 2; }
    // Searches the text that JSON.stringify produced, which has no spaces after its colons; the
    // pattern depends on that. An empty state, before the first answer, counts as not failed.
    bool start_failed(const std::string& state) const {
        return after_refresh() && state.find("\"startup\":\"failed\"") != std::string::npos;
    }

    // The page of the newest commit has loaded and sent its report.
    bool newest_page_reported() {
        // If one report was in when the newest page committed, a second must arrive before this is
        // true. The loading test also holds back a page that reported while parts of it were still
        // coming in.
        return commits > 0 && probe().reports.size() > reports_at_commit && !webkit_web_view_is_loading(view());
    }

    // Activates the menu item with this label in the main window's menu bar.
    bool activate_menu_item(const char* label) {
        // The menu bar and the web view share a parent box, with the bar as first child. The
        // search goes up from the view and down again.
        GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(view()));
        GList* children = gtk_container_get_children(GTK_CONTAINER(box));
        GtkWidget* bar = children ? GTK_WIDGET(children->data) : nullptr;
        // Frees the list alone; the widgets belong to their container, so the bar remains valid.
        g_list_free(children);
        // A window without a menu bar gives false, which a caller can treat as "try again later".
        if (bar == nullptr || !GTK_IS_MENU_BAR(bar)) return false;
        GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
        bool found = false;
        for (GList* t = tops; t && !found; t = t->next) {
            // Looks one level deep: each top entry must have a submenu, and menus nested inside
            // those are not searched.
            GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
            GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
            for (GList* i = items; i && !found; i = i->next) {
                const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
                // The whole label must match, so "Import Logs" without its ellipsis character
                // would not be found.
                if (text != nullptr && std::string(text) == label) {
                    gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
                    found = true;
                }
            }
            g_list_free(items);
        }
        g_list_free(tops);
        return found;
    }

    // Declared before the application, which works with its address, so that it is destroyed after
    // it.
    platform::AssetStore store;
    platform::GtkShell* gtk = nullptr;
    std::unique_ptr<platform::App> app;
    std::string stamp_file;
    std::function<bool()> step;
    std::chrono::steady_clock::time_point deadline;
    bool timed_out = false;
    int commits = 0;
    std::size_t reports_at_commit = 0;
    // Belongs to the newest commit, like reports_at_commit; both are overwritten when the next
    // page commits.
    bool stamp_at_commit = false;
};

// Compares one report of the test page with everything a working page must have seen. Callers give
// the entry page, because its path holds the prefix of the asset store.
void expect_page_works(const json::Value& report, const std::string& entry_page) {
    EXPECT_EQ(report.find("location")->as_string(), entry_page);
    // Values are compared as JSON text, so a string has its quotes inside: the number is 42, while
    // the stored text is "persisted" with quotes.
    const std::pair<const char*, const char*> expected[] = {
        {"secure", "true"},
        {"module", "42"},
        {"bootMark", "true"},
        {"nonceStyle", "\"rgb(11, 16, 20)\""},
        {"prototypeFrozen", "true"},
        {"worker", "42"},
        {"wasm", "5"},
        {"localStorage", "\"persisted\""},
        {"indexedDb", "{\"saved\":true}"},
        {"rawEcho", "\"128,255,2,1,0,104,101,108,108,111\""},
        {"importEnvelope", "\"TWIPC001,1,true,generic-track-csv\""},
        {"jsonEcho", "{\"n\":3,\"text\":\"h\xC3\xA9llo\"}"},
        {"unknownCommand", "\"Command no_such_command not found\""},
        {"media", "{\"body\":\"2345\",\"range\":\"bytes 2-5/10\",\"refused\":403,\"status\":206}"},
        {"event", "{\"n\":1}"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(text_of(report.find(key)), value) << key;
    // Wants the refusal to be mentioned, without fixing the rest of the message.
    EXPECT_NE(text_of(report.find("refusedService")).find("not allowed"), std::string::npos);
    // Holds for any WebKitGTK 2 release, so a system update does not break the test.
    EXPECT_EQ(text_of(report.find("shellVersion")).rfind("\"WebKitGTK 2.", 0), 0u);
}

// The first two tests share this folder as it is. The others add a suffix such as "-small", so
// that each begins with a home of its own.
std::string test_home() {
    const char* home = std::getenv("TW_WINDOW_TEST_HOME");
    return home ? home : "";
}

// Walks through the first start in phases: the refresh, a menu command, a navigation away, and the
// return. The step function moves on when the condition of the current phase holds, and a timeout
// names the phase it stopped in.
TEST(WindowTest, FirstStartLoadsThePackagedPageRefreshesAndStaysInItsFolder) {
    const std::string home = test_home();
    ASSERT_FALSE(home.empty()) << "TW_WINDOW_TEST_HOME is not set";
    ASSERT_TRUE(platform::create_folders(home));
    WindowRun run(home);
    ASSERT_TRUE(run.app);
    const std::string entry_page = run.store.entry_prefix() + "index.html";
    Probe& p = probe();
    enum { refreshing, menu, navigating, finished } phase = refreshing;
    // Kept outside the step, which is called anew every 50 ms and has no memory of its own.
    int commits_before_navigation = 0;
    const bool completed = run.run([&] {
        switch (phase) {
            case refreshing:
                // The first start empties the caches, stores the stamp and reloads the page: the
                // page committed after the stamp answers the menu.
                if (!run.stamp_at_commit || !run.newest_page_reported()) return false;
                // The menu may not be there yet; the phase then stays and the next tick tries
                // again.
                if (!run.activate_menu_item("Import Logs\u2026")) return false;
                phase = menu;
                return false;
            case menu:
                // The click is answered later: the page must first hear the command and report it
                // through test_menu.
                if (p.menu_payloads.empty()) return false;
                // A navigation to another origin comes back to the entry page.
                commits_before_navigation = run.commits;
                // The commit count was taken just before, so the next phase can tell the page that
                // comes back from the one already shown.
                webkit_web_view_load_uri(run.view(), "http://127.0.0.1:9/elsewhere.html");
                phase = navigating;
                return false;
            case navigating:
                // Asks for a newer commit and a new report, so the old page cannot pass for the
                // returned one.
                if (run.commits <= commits_before_navigation || !run.newest_page_reported()) return false;
                if (std::string(webkit_web_view_get_uri(run.view())) != std::string(kAppOrigin) + entry_page) return false;
                phase = finished;
                return true;
            case finished: return true;
        }
        return true;
    });
    ASSERT_TRUE(completed) << "timed out in phase " << phase << " with " << p.reports.size() << " reports and "
                           << run.commits << " commits";
    // Every report is checked, also those from before the refresh and after the navigation, so
    // each page that reported must have worked fully.
    for (const json::Value& report : p.reports) expect_page_works(report, entry_page);
    // The page before the refresh found nothing stored.
    ASSERT_FALSE(p.stored_at_load.empty());
    EXPECT_EQ(p.stored_at_load.front(), "null");
    EXPECT_EQ(p.menu_payloads.front(), "{\"command\":\"import_logs\"}");
    // The stamp file ends in a newline. Being equal to the store's stamp means that the next start
    // has no reason to refresh again.
    EXPECT_EQ(platform::read_file(run.stamp_file, 100).value_or(""), std::string(run.store.stamp()) + "\n");
    EXPECT_EQ(std::string(webkit_web_view_get_uri(run.view())), std::string(kAppOrigin) + entry_page);
}

// Needs the home folder left by the first start, with its storage and stamp. It then plays a
// second launch that hands a file to this running instance.
TEST(WindowTest, SecondStartKeepsTheStorageAndTakesASecondLaunch) {
    const std::string home = test_home();
    ASSERT_FALSE(home.empty()) << "TW_WINDOW_TEST_HOME is not set";
    WindowRun run(home);
    ASSERT_TRUE(run.app);
    const std::string entry_page = run.store.entry_prefix() + "index.html";
    const std::string log = home + "/handed-over.sw2";
    ASSERT_TRUE(platform::write_file_atomic(log, "log"));
    Probe& p = probe();
    bool handed = false;
    std::thread second_launch;
    const bool completed = run.run([&] {
        // The hand-over waits for the page's first report, so the storage checks below have a
        // report to read.
        if (p.reports.empty()) return false;
        if (!handed) {
            // Set before the thread starts, so later ticks do not launch again.
            handed = true;
            // The hand-over talks to the instance running in this very process. On its own thread
            // it leaves the main loop free to answer; on this one the two could wait for each
            // other.
            second_launch = std::thread([home] {
                (void)platform::hand_over_to_running_instance(
                    platform::instance_socket_names(home + "/.cache/com.tillerwise.beta"),
                    {{"/usr/bin/tillerwise-beta", "handed-over.sw2"}, home});
            });
            return false;
        }
        // The launch is received elsewhere in the application, so the queue is read under its
        // lock, which this local releases at the end of each tick.
        auto queue = run.app->state<IncomingFiles>()->queue.lock();
        return queue && !(*queue)->empty();
    });
    // Joined before the assertion, which leaves the function on failure; destroying a thread that
    // can still be joined would end the process.
    if (second_launch.joinable()) second_launch.join();
    ASSERT_TRUE(completed) << "timed out with " << p.reports.size() << " reports";
    expect_page_works(p.reports.front(), entry_page);
    // These two values were read by the page before it wrote anything, so they must come from the
    // first start.
    EXPECT_EQ(text_of(p.reports.front().find("storedBefore")), "\"persisted\"");
    EXPECT_EQ(text_of(p.reports.front().find("indexedDbBefore")), "{\"saved\":true}");
    auto queue = run.app->state<IncomingFiles>()->queue.lock();
    ASSERT_EQ((*queue)->size(), 1u);
    // The launch gave a relative name along with the home folder, and it must arrive as this one
    // file.
    EXPECT_EQ((**queue)[0].files[0].name, "handed-over.sw2");
}

// Run on a 1280x800 screen: the main window (1440x920, at least 900x640) opens shrunk to the
// screen and wholly on it.
TEST(WindowTest, SmallScreenOpensTheMainWindowInsideTheWorkArea) {
    const std::string home = test_home() + "-small";
    ASSERT_TRUE(platform::create_folders(home));
    WindowRun run(home);
    ASSERT_TRUE(run.app);
    GdkRectangle screen{};
    // Starts at -1, so a position that was never read cannot pass for the expected 0.
    gint x = -1, y = -1, width = 0, height = 0;
    const bool completed = run.run([&] {
        GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(run.view()));
        // Before the window is mapped its size and place are not final.
        if (!gtk_widget_get_mapped(window)) return false;
        gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
        gtk_window_get_position(GTK_WINDOW(window), &x, &y);
        gtk_window_get_size(GTK_WINDOW(window), &width, &height);
        return true;
    }, std::chrono::seconds(60));
    ASSERT_TRUE(completed);
    // A condition on the test's surroundings, checked first: on another screen the sizes below
    // would mean nothing.
    ASSERT_EQ(screen.width, 1280);
    ASSERT_EQ(screen.height, 800);
    // The wanted 1440x920 is cut to the screen in both directions, which leaves no room for an
    // offset.
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 800);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
}

// Asks the page for a JSON text; the answer lands in `out` (empty until it arrives).
void evaluate_json(WebKitWebView* view, const char* script, std::string* out, bool* asked) {
    // Returns at once; the answer comes later through the main loop. The length -1 says that the
    // script ends at its null character.
    webkit_web_view_evaluate_javascript(
        view, script, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Both pointers in the pair must stay valid until the answer arrives, which can be
            // after the step has finished. Callers therefore declare their targets before the
            // WindowRun.
            auto* target = static_cast<std::pair<std::string*, bool*>*>(data);
            // If the script throws, there is no value: the old text stays, and clearing the flag
            // below lets the step ask again.
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
                char* text = jsc_value_to_string(value);
                *target->first = text ? text : "";
                // The text and the value are both handed to the caller, so each is released here.
                g_free(text);
                g_object_unref(value);
            }
            *target->second = false;  // ask again until the answer is final
            // Made for this one request and freed in its one answer.
            delete target;
        },
        new std::pair<std::string*, bool*>(out, asked));
}

// One pixel of an ARGB32 image surface as 0xRRGGBB.
uint32_t pixel_at(cairo_surface_t* surface, int x, int y) {
    // Reads the surface's memory directly, with no check of the coordinates. The caller flushes
    // the surface first and keeps x and y inside it.
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // A row may be longer than its pixels, so rows are counted in strides. With a stride of 5120,
    // the pixel (3, 2) starts at byte 2 * 5120 + 3 * 4 = 10252.
    const int stride = cairo_image_surface_get_stride(surface);
    uint32_t argb = 0;
    // Cairo stores the pixel as one 32-bit number in the machine's byte order; copying all four
    // bytes gives that number on any machine and needs no alignment.
    std::memcpy(&argb, data + static_cast<std::ptrdiff_t>(y) * stride + x * 4, 4);
    // Drops the alpha byte: 0xff0f1720 becomes 0x0f1720.
    return argb & 0xffffffu;
}

// Starts the release page, waits until it says it is ready, takes a picture of the view, and then
// checks both the page's own account and the pixels.
TEST(WindowTest, ReleasePageBootsInTheWindow) {
    const std::string home = test_home() + "-release";
    ASSERT_TRUE(platform::create_folders(home));
    std::string state;  // outlives the window, whose late answer may still arrive
    bool asked = false;
    // Filled by a later callback; null means that no picture has arrived.
    cairo_surface_t* snapshot = nullptr;
    bool snapshot_asked = false;
    WindowRun run(home, packaged_asset_table());
    ASSERT_TRUE(run.app);
    const bool completed = run.run([&] {
        const bool ready = state.find("\"startup\":\"ready\"") != std::string::npos;
        // A failed start ends the wait early as if done. The expectations below then fail with the
        // page's state in their message, which says more than a timeout.
        if (run.start_failed(state) || (run.after_refresh() && state.find("\"status\":\"failed\"") != std::string::npos)) return true;
        if (ready) {
            // Once ready, no further question is sent, so the state checked below is the one that
            // said "ready".
            if (snapshot != nullptr) return true;
            if (!snapshot_asked) {
                // The step comes back every 50 ms while the picture is on its way; the flag keeps
                // it to one request.
                snapshot_asked = true;
                webkit_web_view_get_snapshot(
                    run.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                    [](GObject* source, GAsyncResult* result, gpointer data) {
                        *static_cast<cairo_surface_t**>(data) =
                            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                    },
                    &snapshot);
            }
            return false;
        }
        // One question at a time; the answer's callback clears the flag.
        if (asked) return false;
        asked = true;
        // The page may be half loaded, so missing globals count as null, false or 0. If one of the
        // three window elements does not exist yet, the script throws, no text arrives, and it is
        // asked again.
        evaluate_json(run.view(),
                      "JSON.stringify({state: globalThis.__TW_WEB_BOOTSTRAP_STATE__ || null, path: location.pathname,"
                      " startup: (globalThis.__TW_STARTUP_STATE__ || {}).status || null,"
                      " bridge: Boolean(globalThis.TillerwiseDesktopBridge && TillerwiseDesktopBridge.runtime.isAvailable()),"
                      " passes: (globalThis.__TW_APP__ && __TW_APP__.drawPipeline) ? __TW_APP__.drawPipeline.getSnapshot().passes : 0,"
                      " boxes: ['polarWindow', 'graphWindow', 'tableWindow'].map((id) => {"
                      "   const r = document.getElementById(id).getBoundingClientRect();"
                      "   return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; })})",
                      &state, &asked);
        return false;
    });
    ASSERT_TRUE(completed) << state;
    EXPECT_NE(state.find("\"status\":\"ready\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"loadedNodeCount\":6"), std::string::npos) << state;
    EXPECT_NE(state.find("\"startup\":\"ready\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"bridge\":true"), std::string::npos) << state;
    // The draw pipeline (its refresh policy read from the module) gave the restored page its first pass.
    EXPECT_NE(state.find("\"passes\":1"), std::string::npos) << state;
    EXPECT_NE(state.find("\"path\":\"" + run.store.entry_prefix() + "index.html\""), std::string::npos) << state;
    ASSERT_NE(snapshot, nullptr);
    // The pixel reads below need an image in memory, not another kind of surface.
    ASSERT_EQ(cairo_surface_get_type(snapshot), CAIRO_SURFACE_TYPE_IMAGE);
    cairo_surface_flush(snapshot);
    // The picture stays in the home folder, where a person can look at it after a failure.
    const std::string png = home + "/main-window.png";
    EXPECT_EQ(cairo_surface_write_to_png(snapshot, png.c_str()), CAIRO_STATUS_SUCCESS) << png;
    const int width = cairo_image_surface_get_width(snapshot);
    const int height = cairo_image_surface_get_height(snapshot);
    ASSERT_GT(width, 400);
    ASSERT_GT(height, 300);
    std::set<uint32_t> colours;
    // Every third pixel in each direction, about a ninth of them, is enough to tell a drawn page
    // from a blank one.
    for (int y = 0; y < height; y += 3) {
        for (int x = 0; x < width; x += 3) colours.insert(pixel_at(snapshot, x, y));
    }
    EXPECT_GT(colours.size(), 100u) << "the snapshot is nearly blank";
    // Each of the three windows: its box is inside the view; the Graph's body shows its canvas
    // surface and the Table's the panel colour, the Polar draws its empty rings.
    const uint32_t body_colours[] = {0u, 0x0f1720u, 0x121a21u};
    auto parsed = json::parse(state);
    ASSERT_TRUE(parsed) << state;
    const json::Value* boxes = parsed->find("boxes");
    ASSERT_TRUE(boxes != nullptr && boxes->as_array().size() == 3) << state;
    for (std::size_t i = 0; i < boxes->as_array().size(); ++i) {
        const auto& box = boxes->as_array()[i].as_array();
        ASSERT_EQ(box.size(), 4u) << state;
        // The page's coordinates serve directly as pixels of the picture, so the view must be
        // shown at a scale of 1.
        const int left = static_cast<int>(box[0].to_double());
        const int top = static_cast<int>(box[1].to_double());
        const int w = static_cast<int>(box[2].to_double());
        const int h = static_cast<int>(box[3].to_double());
        // Also protects pixel_at: a box inside the picture keeps every read below within its
        // memory.
        ASSERT_TRUE(left >= 0 && top >= 0 && w > 100 && h > 80 && left + w <= width && top + h <= height) << state;
        if (i == 0) {
            std::set<uint32_t> drawn;
            // Skips 40 rows at the top and 8 pixels at the other edges, so the colours counted
            // come from the window's body and not its frame.
            for (int y = top + 40; y < top + h - 8; y += 2) {
                for (int x = left + 8; x < left + w - 8; x += 2) drawn.insert(pixel_at(snapshot, x, y));
            }
            EXPECT_GT(drawn.size(), 8u) << "the Polar window draws its rings";
            continue;
        }
        // Samples the middle near the bottom edge. A box at (100, 50) of 400 by 300 is read at
        // (300, 326).
        const uint32_t body = pixel_at(snapshot, left + w / 2, top + h - 24);
        EXPECT_EQ(body, body_colours[i]) << "window " << i << " body colour at " << left + w / 2 << "," << top + h - 24;
    }
    cairo_surface_destroy(snapshot);
}

// The Library in the real window: a log saved in the cache is listed, opens into the page's
// session on a click and shows its statistics.
TEST(WindowTest, LibraryOpensASavedLogInTheWindow) {
    // A home of its own keeps the Library down to the one log saved below, which the wait for
    // "rows":1 needs.
    const std::string home = test_home() + "-library";
    const char* real_logs = std::getenv("TW_REAL_LOGS");
    ASSERT_NE(real_logs, nullptr) << "TW_REAL_LOGS is not set";
    const std::string cache = home + "/.local/share/com.tillerwise.beta/sw2-cache";
    ASSERT_TRUE(platform::create_folders(cache));
    auto source = platform::read_file(std::string(real_logs) + "/gpx/24173415.gpx", 1u << 24);
    ASSERT_TRUE(source) << source.error();
    // The cache holds logs in the application's own form, so the GPX file goes through the real
    // importer first.
    core::imports::NativeImportSourceRequest request;
    request.provider_id = "gpx";
    request.file_name = "24173415.gpx";
    request.bytes.assign(source->begin(), source->end());
    auto imported = core::imports::parse_native_import_source(std::move(request), 1718100000000.0);
    ASSERT_TRUE(imported) << imported.error();
    // Written before the window is built, so the page finds the log when it first lists the cache.
    ASSERT_TRUE(platform::write_file_atomic(cache + "/import-window-gpx.sw2",
                                            std::string(imported->bytes.begin(), imported->bytes.end())));
    std::string state;
    bool asked = false;
    bool clicked = false;
    WindowRun run(home, packaged_asset_table());
    ASSERT_TRUE(run.app);
    const bool completed = run.run([&] {
        if (run.start_failed(state)) return true;
        // Both must hold: the row can be marked open before the statistics have replaced their
        // empty text.
        if (clicked && state.find("\"state\":\"open\"") != std::string::npos && state.find("\"stats\":\"No log loaded\"") == std::string::npos) {
            return true;
        }
        if (asked) return false;
        // Clicks once, and not before the page is ready and lists the row; an earlier click might
        // find nothing to open.
        if (!clicked && state.find("\"rows\":1") != std::string::npos && state.find("\"startup\":\"ready\"") != std::string::npos) {
            clicked = true;
            // Removes the answer from before the click, so that what ends the test was read after
            // it.
            state.clear();
            // Holds back the normal question until the click has run. Its answer, the word
            // "clicked", matches none of the patterns, so the next tick asks again.
            asked = true;
            evaluate_json(run.view(), "document.querySelector('#logSidebarList .library-row').click(); 'clicked'", &state, &asked);
            return false;
        }
        asked = true;
        evaluate_json(run.view(),
                      "JSON.stringify({startup: (globalThis.__TW_STARTUP_STATE__ || {}).status || null,"
                      " rows: document.querySelectorAll('#logSidebarList .library-row').length,"
                      " state: (document.querySelector('#logSidebarList .library-row') || {dataset: {}}).dataset.state || null,"
                      " stats: document.getElementById('stats').textContent,"
                      " ids: globalThis.__TW_APP__ && __TW_APP__.session ? __TW_APP__.session.getOpenLogIds() : []})",
                      &state, &asked);
        return false;
    });
    ASSERT_TRUE(completed) << state;
    EXPECT_NE(state.find("\"state\":\"open\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"ids\":[\"log-1\"]"), std::string::npos) << state;
    EXPECT_NE(state.find("689 points"), std::string::npos) << state;
}


// The share program while the application runs, as a new user would try it: a GPX log shared
// from the Downloads folder reaches the running window through the program's own launch
// hand-over as exactly one batch, announced once, whose bytes read back equal the shared file;
// the page imports it (its dialogs answered with the suggested choices), the log appears in the
// Library and the page's acknowledgement removes the batch folder.
TEST(WindowTest, ShareWhileRunningQueuesOneBatchThatReadsBackAndIsAcknowledged) {
    const std::string home = test_home() + "-share";
    const char* real_logs = std::getenv("TW_REAL_LOGS");
    const char* share_program = std::getenv("TW_SHARE_PROGRAM");
    const char* app_program = std::getenv("TW_APP_PROGRAM");
    ASSERT_TRUE(real_logs && share_program && app_program) << "TW_REAL_LOGS, TW_SHARE_PROGRAM or TW_APP_PROGRAM is not set";
    ASSERT_TRUE(platform::create_folders(home + "/Downloads"));
    ASSERT_TRUE(platform::create_folders(home + "/.local/share/applications"));
    // The launcher entry of the new home points at the program under test, quoted in case its path
    // has spaces. %F marks where the shared files go.
    ASSERT_TRUE(platform::write_file_atomic(home + "/.local/share/applications/com.tillerwise.beta.desktop",
                                            "[Desktop Entry]\nType=Application\nName=Tillerwise\nExec=\"" +
                                                std::string(app_program) + "\" %F\n"));
    auto source = platform::read_file(std::string(real_logs) + "/gpx/24173415.gpx", 1u << 24);
    ASSERT_TRUE(source) << source.error();
    const std::string shared = home + "/Downloads/24173415.gpx";
    ASSERT_TRUE(platform::write_file_atomic(shared, *source));
    const std::string inbox = share_inbox_root(home, "com.tillerwise.beta");

    std::string state;
    bool asked = false;
    // Also tells the stage: -1 before the start, the process number while it runs, and 0 once its
    // end has been collected.
    pid_t share_pid = -1;
    int share_status = -1;
    // Empty until the file has been read once, which also keeps later ticks from reading it again.
    std::optional<std::string> read_back;
    std::string batch_folder;
    cairo_surface_t* snapshot = nullptr;
    bool snapshot_asked = false;
    WindowRun run(home, packaged_asset_table());
    ASSERT_TRUE(run.app);
    const auto files = run.app->state<IncomingFiles>();
    std::string last_state;
    const bool completed = run.run([&] {
        // Prints the page's state when it changes, so a long run can be followed without a line
        // for every tick.
        if (state != last_state && !state.empty()) {
            last_state = state;
            std::fprintf(stderr, "page: %s\n", state.c_str());
        }
        if (run.start_failed(state)) return true;
        if (share_pid > 0) {
            int status = 0;
            // Looks without waiting. The share program needs this process to answer its hand-over,
            // so a blocking wait here could hold up both.
            if (::waitpid(share_pid, &status, WNOHANG) == share_pid) {
                share_pid = 0;
                // A signal is reported the way shells do it: signal 15 gives 128 + 15 = 143.
                share_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // Ends the run at once, since no batch can be expected from a failed share; the
                // status check below then reports it.
                if (share_status != 0) return true;
            }
        }
        if (share_pid >= 0 && !read_back) {
            // The received file, read back through its token while the page imports it.
            std::optional<IncomingLogFile> received;
            {
                // The lock lasts for this inner block. The entry is copied out, because the read
                // below works on the same IncomingFiles and the page may remove the batch at any
                // time.
                auto queue = files->queue.lock();
                if (queue && !(*queue)->empty()) {
                    const IncomingBatchEntry& entry = (**queue)[0];
                    // The file lies two levels below the batch folder, so the parent is taken
                    // twice.
                    batch_folder = std::filesystem::path(entry.paths[0]).parent_path().parent_path().string();
                    received = entry.files[0];
                }
            }
            if (received) {
                auto path = resolve_incoming_read(*files, received->token, 0, received->size);
                // A failed read leaves a marker instead of nothing: the test goes on and fails at
                // the comparison, not at the deadline.
                read_back = path ? read_incoming_range(*path, 0, received->size).value_or("<unreadable>") : "<no path>";
            }
        }
        const bool imported = state.find("\"rows\":1") != std::string::npos && state.find("\"dialog\":false") != std::string::npos &&
                              state.find("\"status\":\"Imported 1 new log.") != std::string::npos;
        // All ends of the journey must be reached together: one event, the share program finished,
        // the bytes read, the log imported, and the batch folder gone.
        const bool received = state.find("\"events\":1") != std::string::npos && share_pid == 0 && read_back && imported &&
                              !batch_folder.empty() && !std::filesystem::exists(batch_folder);
        if (received) {
            if (snapshot != nullptr) return true;
            if (!snapshot_asked) {
                snapshot_asked = true;
                webkit_web_view_get_snapshot(
                    run.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                    [](GObject* src, GAsyncResult* result, gpointer data) {
                        *static_cast<cairo_surface_t**>(data) = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), result, nullptr);
                    },
                    &snapshot);
            }
            return false;
        }
        // The event count is null until the probe's listener is in place, so "events":0 proves
        // that the page will hear the announcement. Sharing earlier could lose it.
        if (share_pid < 0 && state.find("\"startup\":\"ready\"") != std::string::npos &&
            state.find("\"events\":0") != std::string::npos) {
            // posix_spawn wants changeable strings and a null at the end. The pointers lead into
            // args, which must not change between here and the call.
            std::vector<std::string> args = {share_program, shared};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            if (::posix_spawn(&share_pid, share_program, nullptr, nullptr, argv.data(), environ) != 0) return true;
            std::fprintf(stderr, "share started\n");
        }
        if (asked) return false;
        // The script sets up its counter on the first call that finds the bridge and keeps it on
        // the page. It notes a dialog's title when it differs from the last one, then clicks the
        // first button found from the list. "dialog" tells what was there before the click, so
        // false needs one more look.
        asked = true;
        // The probe also answers an import dialog the way a new user does: the suggested choices.
        evaluate_json(run.view(),
                      "(() => { const bridge = globalThis.TillerwiseDesktopBridge;"
                      " if (!globalThis.__twShareProbe && bridge) { globalThis.__twShareProbe = {events: 0};"
                      "   bridge.incomingLogs.onFilesReceived(() => { globalThis.__twShareProbe.events += 1; });"
                      "   globalThis.__twShareProbe.dialogs = []; }"
                      " const dialog = document.querySelector('.modal.visible, .tw-integrity-backdrop');"
                      " if (dialog && globalThis.__twShareProbe) {"
                      "   const seen = globalThis.__twShareProbe.dialogs, title = (dialog.querySelector('h2') || {}).textContent || '?';"
                      "   if (seen[seen.length - 1] !== title) seen.push(title); }"
                      " if (dialog) { for (const s of ['.import-apply', '.import-skip', 'button.primary:not([disabled])', '.tw-integrity-done']) {"
                      "   const b = dialog.querySelector(s); if (b) { b.click(); break; } } }"
                      " return JSON.stringify({startup: (globalThis.__TW_STARTUP_STATE__ || {}).status || null,"
                      " events: globalThis.__twShareProbe ? globalThis.__twShareProbe.events : null,"
                      " rows: document.querySelectorAll('#logSidebarList .library-row').length,"
                      " dialog: Boolean(dialog),"
                      " dialogs: globalThis.__twShareProbe ? globalThis.__twShareProbe.dialogs : [],"
                      " title: ((document.querySelector('#logSidebarList .library-row') || {}).textContent || '').trim().slice(0, 80),"
                      " status: (document.getElementById('statusBottom') || {}).textContent || '',"
                      " log: globalThis.__TW_APP__ ? __TW_APP__.debugLines.slice(-4) : []}); })()",
                      &state, &asked);
        return false;
    }, std::chrono::seconds(200));
    // If the run ended while the share program was still going, its end is collected here, so no
    // child is left behind.
    if (share_pid > 0) ::waitpid(share_pid, nullptr, 0);
    ASSERT_TRUE(completed) << state << " share status " << share_status;
    EXPECT_EQ(share_status, 0);
    ASSERT_TRUE(read_back.has_value());
    // Compared as a plain condition, so a failure prints one sentence and not two whole files.
    EXPECT_TRUE(*read_back == *source) << "the received bytes differ from the shared file";
    EXPECT_EQ(batch_folder.rfind(inbox + "/", 0), 0u) << batch_folder;
    // The launch hand-over and the page's inbox listing made one batch, announced once.
    EXPECT_EQ(files->batch_counter.load(), 1u);
    EXPECT_NE(state.find("\"events\":1"), std::string::npos) << state;
    EXPECT_NE(state.find("\"rows\":1"), std::string::npos) << state;
    // The user was asked for the import details, then to review the log before it was saved.
    EXPECT_NE(state.find("\"dialogs\":[\"Import file\",\"Review log details\"]"), std::string::npos) << state;
    EXPECT_NE(state.find("\"title\":\"Columbus tracklog 24173415"), std::string::npos) << state;
    EXPECT_TRUE(std::filesystem::is_empty(inbox)) << "the page's acknowledgement removes the batch folder";
    {
        // Inside its own block, so the lock is released before the remaining checks.
        auto queue = files->queue.lock();
        ASSERT_TRUE(queue);
        EXPECT_TRUE((*queue)->empty()) << "the acknowledged batch leaves the queue";
    }
    ASSERT_NE(snapshot, nullptr);
    cairo_surface_flush(snapshot);
    const std::string png = home + "/shared-log-window.png";
    EXPECT_EQ(cairo_surface_write_to_png(snapshot, png.c_str()), CAIRO_STATUS_SUCCESS) << png;
    std::set<uint32_t> colours;
    for (int y = 0; y < cairo_image_surface_get_height(snapshot); y += 3) {
        for (int x = 0; x < cairo_image_surface_get_width(snapshot); x += 3) colours.insert(pixel_at(snapshot, x, y));
    }
    EXPECT_GT(colours.size(), 100u) << "the snapshot is nearly blank";
    cairo_surface_destroy(snapshot);
}

}  // namespace
}  // namespace tillerwise::shell
