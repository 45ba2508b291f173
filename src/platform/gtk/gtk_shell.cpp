/*
 * Runs the application's windows on GTK and WebKitGTK and answers what their pages request through
 * a custom URI scheme. prepare builds the shared web context, start script and accelerators; run
 * then creates the configured windows, calls the setup step and enters the main loop, so prepare
 * has to come first. on_scheme_request sends a request to the command path, the media path or the
 * packaged assets. Work finished on other threads returns as heap-held functions queued on the
 * main loop. A closed window keeps its handle, with null widget pointers, until the shell is
 * destroyed.
 */
#include "platform/gtk/gtk_shell.hpp"

#include "platform/app/app.hpp"
#include "platform/assets/asset_protocol.hpp"
#include "platform/assets/media_route.hpp"
#include "platform/web/url.hpp"
#include "platform/app/window_fit.hpp"
#include "text/ascii.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <thread>

namespace tillerwise::shell {
std::string_view transport_shim_source();
}

namespace tillerwise::shell::platform {

namespace {

constexpr gsize kMaxRequestBody = kMaxIpcBodyBytes;

// A heap-held task for the main loop.
gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Removing the source after one run makes GLib call free_task, so a task runs at most once,
    // and is freed even when its source is destroyed before it ran.
    return G_SOURCE_REMOVE;
}
void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = core::text::to_lower_ascii(c);
    return out;
}

// Answers a request with a body held in memory. WebKit may go on reading the stream after this
// function has returned, so the body moves to the heap and lives as long as the stream. The
// request must still be alive here; callers that answer later hold a reference for that.
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
            const std::vector<HttpHeader>& headers) {
    auto* bytes = new std::string(std::move(body));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
    // The stream does not copy the bytes, and its own free function above does nothing: this
    // destroy function is the one place that deletes the string.
    g_object_set_data_full(G_OBJECT(stream), "tw-body", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // A Content-Type among `headers`, in any letter case, wins over the `content_type` argument;
    // the argument is added only when there is none, so the header never appears twice because of
    // it.
    bool has_type = false;
    for (const HttpHeader& h : headers) {
        soup_message_headers_append(soup, h.name.c_str(), h.value.c_str());
        has_type = has_type || core::text::equals_ascii_ignoring_case(h.name, "Content-Type");
    }
    // Headers given here replace the response's own, the content type included.
    if (!has_type) soup_message_headers_append(soup, "Content-Type", content_type.c_str());
    // The response takes ownership of the headers, which is why they are not released below, while
    // the stream and the response are.
    webkit_uri_scheme_response_set_http_headers(response, soup);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string text) {
    finish(request, status, "text/plain; charset=utf-8", std::move(text), {});
}

// Declared ahead of GtkWindowHandle because Impl holds one by value and needs the complete type.
// The bodies follow after GtkWindowHandle, which they need for finding the parent window.
class GtkDialogs : public DialogProvider {
public:
    void open(WindowHandle* parent, const OpenDialogOptions& options,
              std::function<void(std::vector<std::string>)> done) override;
    void save(WindowHandle* parent, const SaveDialogOptions& options,
              std::function<void(std::optional<std::string>)> done) override;
};

}  // namespace

class GtkWindowHandle;

// State shared by the windows, the menu actions and the request handlers. Entries of `windows` are
// added by create_window and dropped only in ~GtkShell, so the raw handle pointers given to
// signals, menu actions and queued loads stay valid after a window has closed.
struct GtkShell::Impl {
    Options options;
    App* app = nullptr;
    std::string origin;
    WebKitWebContext* context = nullptr;
    WebKitWebsiteDataManager* data_manager = nullptr;
    WebKitUserContentManager* user_content = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    std::vector<std::unique_ptr<GtkWindowHandle>> windows;
    // Compared with the current thread by emit and handle_ipc, which act at once on this thread
    // and queue a task on any other.
    std::thread::id main_thread;
    GtkDialogs dialogs;
    int exit_status = 0;
    // True only around gtk_main. gtk_main_quit must not be called without a running loop, as would
    // happen when ~GtkShell destroys the main window.
    bool loop_running = false;

    GtkWindowHandle* find(WebKitWebView* view);
    void create_window(const WindowConfig& config);
    GtkWidget* build_menu_bar(GtkWindowHandle& window, const MenuBar& bar);
    void on_scheme_request(WebKitURISchemeRequest* request);
    void handle_ipc(WebKitURISchemeRequest* request, GtkWindowHandle* window, const std::string& path);
    void handle_media(WebKitURISchemeRequest* request, const std::string& path);
};

// The widget pointers are null until create_window sets them and again once the "destroy" handler
// has run. On the main thread the actions test alive() first and answer gone() for a closed window
// instead of touching a freed widget.
class GtkWindowHandle : public WindowHandle {
public:
    GtkWindowHandle(GtkShell::Impl* shell, std::string label) : shell_(shell), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }

    Status<std::string> unminimize() override {
        if (!alive()) return gone();
        gtk_window_deiconify(GTK_WINDOW(window_));
        return core::unit;
    }
    Status<std::string> show() override {
        if (!alive()) return gone();
        gtk_widget_show(window_);
        return core::unit;
    }
    Status<std::string> set_focus() override {
        if (!alive()) return gone();
        gtk_window_present(GTK_WINDOW(window_));
        return core::unit;
    }
    Status<std::string> navigate(const std::string& url) override {
        if (!alive()) return gone();
        if (deciding_) {
            // Holds one address, so a second call during the same hook replaces the first. Success
            // here means that the address was noted, not that its load has begun.
            pending_navigation_ = url;  // loaded once the hook that asked for it has returned
            return core::unit;
        }
        webkit_web_view_load_uri(view_, url.c_str());
        return core::unit;
    }
    Status<std::string> reload() override {
        if (!alive()) return gone();
        webkit_web_view_reload(view_);
        return core::unit;
    }
    std::string url() const override {
        if (view_ == nullptr) return {};
        const char* uri = webkit_web_view_get_uri(view_);
        return uri ? uri : "";
    }
    // Runs a call of the page's receive function in the web view. The event name goes through
    // json_string, but `payload_json` is inserted as it stands and must already be one complete
    // JSON value: a payload of [1,2] becomes the second argument [1,2]. A page without the shell
    // object or without a receive function ignores the event.
    Status<std::string> emit(const std::string& event, const std::string& payload_json) override {
        std::string script = "(function(s){if(s&&typeof s.receive==='function')s.receive(" + json_string(event) + "," +
                             payload_json + ");})(globalThis.__TILLERWISE_SHELL__);";
        // Widgets belong to the main thread, so the script is queued from any other. The task
        // looks the window up again by its label, because it may close before the task runs.
        // Success then says only that the script was queued.
        if (std::this_thread::get_id() != shell_->main_thread) {
            GtkShell::Impl* shell = shell_;
            const std::string label = label_;
            auto* task = new std::function<void()>([shell, label, script]() {
                for (auto& w : shell->windows) {
                    if (w->label() == label && w->alive()) w->evaluate(script);
                }
            });
            g_idle_add_full(G_PRIORITY_DEFAULT, run_task, task, free_task);
            return core::unit;
        }
        if (!alive()) return gone();
        evaluate(script);
        return core::unit;
    }
    Status<std::string> clear_browsing_caches(std::function<void(Status<std::string>)> done) override {
        if (!alive()) return gone();
        // The C callback carries a single pointer, so `done` moves to the heap and the unique_ptr
        // in the callback frees it on success and on failure alike. A time span of 0 covers data
        // of any age. The data manager is shared, so the caches of all windows are cleared. For a
        // closed window `done` is not called; the returned status is the answer.
        auto* callback = new std::function<void(Status<std::string>)>(std::move(done));
        webkit_website_data_manager_clear(
            shell_->data_manager,
            static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE), 0,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(Status<std::string>)>> cb(
                    static_cast<std::function<void(Status<std::string>)>*>(data));
                GError* error = nullptr;
                if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
                    std::string message = error ? error->message : "unknown failure";
                    g_clear_error(&error);
                    (*cb)(core::err("cannot clear the web view's caches: " + message));
                    return;
                }
                (*cb)(core::unit);
            },
            callback);
        return core::unit;
    }
    bool owns_browsing_caches() const override { return true; }

    bool alive() const { return window_ != nullptr && view_ != nullptr; }
    // Needs a live view. Without a callback the script's result and its errors are dropped.
    void evaluate(const std::string& script) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    GtkShell::Impl* shell_;
    std::string label_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool fullscreen_ = false;
    // True while the page-load hook runs for a started or redirected load; navigate then stores
    // its address instead of loading it.
    bool deciding_ = false;
    std::optional<std::string> pending_navigation_;
    // Tells the first motion of a drag, reported as enter, from the later ones, reported as over.
    bool dragging_ = false;

private:
    static core::Err<std::string> gone() { return core::err("the window is closed"); }
};

// Leads from a request's web view back to its window. Null means that no handle holds that view,
// which handle_ipc answers with 403.
GtkWindowHandle* GtkShell::Impl::find(WebKitWebView* view) {
    for (auto& w : windows) {
        if (w->view_ == view) return w.get();
    }
    return nullptr;
}

namespace {

WindowHandle* handle_or_null(WindowHandle* w) { return w; }

// The dynamic_cast turns both a null parent and a handle of another class into null, and a closed
// window has a null window_. In these cases the dialog opens without a parent.
GtkWindow* parent_window(WindowHandle* parent) {
    auto* w = dynamic_cast<GtkWindowHandle*>(handle_or_null(parent));
    return w && w->window_ ? GTK_WINDOW(w->window_) : nullptr;
}

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
    for (const DialogFilter& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& extension : f.extensions) {
            // Handled apart because the general form would give "*.*", which misses names without
            // a dot.
            if (extension == "*") {
                gtk_file_filter_add_pattern(filter, "*");
                continue;
            }
            // Extensions match in any case: each letter as a [xX] class.
            std::string pattern = "*.";
            // "mp3" becomes "*.[mM][pP]3": letters turn into a class and other characters are
            // copied. The extension is expected without its dot, which the pattern already has.
            for (char c : extension) {
                if (core::text::is_ascii_lower(c) || core::text::is_ascii_upper(c)) {
                    pattern += '[';
                    pattern += core::text::to_lower_ascii(c);
                    pattern += core::text::to_upper_ascii(c);
                    pattern += ']';
                } else {
                    pattern += c;
                }
            }
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// The list and the names in it both belong to the caller, so each name is copied and freed in the
// loop and the list cells follow after it.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> out;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = files; it != nullptr; it = it->next) {
        out.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
    }
    g_slist_free(files);
    return out;
}

// Shows the chooser and returns at once; `done` is called later from the main loop, with an empty
// vector when the user cancels. Choosing a folder changes the action and the standard title and
// leaves the filters out.
void GtkDialogs::open(WindowHandle* parent, const OpenDialogOptions& options,
                      std::function<void(std::vector<std::string>)> done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title.empty() ? (options.directory ? "Choose a Folder" : "Open") : options.title.c_str(),
        parent_window(parent), options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!options.default_path.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options.default_path.c_str());
    if (!options.directory) add_filters(GTK_FILE_CHOOSER(chooser), options.filters);
    auto* callback = new std::function<void(std::vector<std::string>)>(std::move(done));
    // The handler takes over the heap-held callback, reads the paths while the dialog still
    // exists, then drops the reference that keeps the dialog alive. `done` runs last, when the
    // dialog is no longer needed.
    g_signal_connect(chooser, "response", G_CALLBACK((+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<std::function<void(std::vector<std::string>)>> cb(
                             static_cast<std::function<void(std::vector<std::string>)>*>(data));
                         std::vector<std::string> paths;
                         if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
                         g_object_unref(dialog);
                         (*cb)(std::move(paths));
                     })),
                     callback);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Works like open, but answers with one path, or with nothing on cancel. GTK asks before an
// existing file is chosen, so `done` receives a path the user has confirmed.
void GtkDialogs::save(WindowHandle* parent, const SaveDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title.empty() ? "Save" : options.title.c_str(),
                                                                parent_window(parent), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                                nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!options.default_path.empty()) {
        const std::string& d = options.default_path;
        // Splits the suggestion at its last slash: "report.txt" sets only the name,
        // "/home/u/report.txt" sets folder and name, "/report.txt" gives the folder "/", and
        // "/home/u/" sets only the folder.
        const std::size_t slash = d.find_last_of('/');
        if (slash == std::string::npos) {
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), d.c_str());
        } else {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), slash == 0 ? "/" : d.substr(0, slash).c_str());
            if (slash + 1 < d.size()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), d.c_str() + slash + 1);
        }
    }
    add_filters(GTK_FILE_CHOOSER(chooser), options.filters);
    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK((+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<std::function<void(std::optional<std::string>)>> cb(
                             static_cast<std::function<void(std::optional<std::string>)>*>(data));
                         std::optional<std::string> path;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                                 path = name;
                                 g_free(name);
                             }
                         }
                         g_object_unref(dialog);
                         (*cb)(std::move(path));
                     })),
                     callback);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The data of one item's "activate" signal. It holds its own copy of the item, because the MenuBar
// it was built from is gone once create_window has packed the bar.
struct MenuAction {
    GtkShell::Impl* shell;
    GtkWindowHandle* window;
    MenuItem item;
};

// Custom items go to the application by their id, whatever the state of the window. Standard items
// act on the window whose bar they sit in, so they first need it alive.
void on_menu_activate(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<MenuAction*>(data);
    GtkWindowHandle* w = action->window;
    switch (action->item.kind) {
        case MenuItem::Kind::custom: action->shell->app->handle_menu_event(action->item.id); return;
        case MenuItem::Kind::separator: return;
        case MenuItem::Kind::standard: break;
    }
    if (!w->alive()) return;
    switch (action->item.standard) {
        case StandardMenuItem::quit: action->shell->app->backend().exit(0); return;
        // Asks for closing as the window's own close button does, so the "destroy" handler still
        // clears the handle and, for "main", ends the loop.
        case StandardMenuItem::close_window: gtk_window_close(GTK_WINDOW(w->window_)); return;
        case StandardMenuItem::undo: webkit_web_view_execute_editing_command(w->view_, WEBKIT_EDITING_COMMAND_UNDO); return;
        case StandardMenuItem::redo: webkit_web_view_execute_editing_command(w->view_, WEBKIT_EDITING_COMMAND_REDO); return;
        case StandardMenuItem::cut: webkit_web_view_execute_editing_command(w->view_, WEBKIT_EDITING_COMMAND_CUT); return;
        case StandardMenuItem::copy: webkit_web_view_execute_editing_command(w->view_, WEBKIT_EDITING_COMMAND_COPY); return;
        case StandardMenuItem::paste: webkit_web_view_execute_editing_command(w->view_, WEBKIT_EDITING_COMMAND_PASTE); return;
        case StandardMenuItem::select_all:
            webkit_web_view_execute_editing_command(w->view_, WEBKIT_EDITING_COMMAND_SELECT_ALL);
            return;
        case StandardMenuItem::fullscreen:
            // fullscreen_ follows the window-state events, so the toggle also goes the right way
            // after the window manager has changed the state.
            if (w->fullscreen_) {
                gtk_window_unfullscreen(GTK_WINDOW(w->window_));
            } else {
                gtk_window_fullscreen(GTK_WINDOW(w->window_));
            }
            return;
        case StandardMenuItem::minimize: gtk_window_iconify(GTK_WINDOW(w->window_)); return;
        case StandardMenuItem::maximize:
            if (gtk_window_is_maximized(GTK_WINDOW(w->window_))) {
                gtk_window_unmaximize(GTK_WINDOW(w->window_));
            } else {
                gtk_window_maximize(GTK_WINDOW(w->window_));
            }
            return;
        // standard_label gives these no label, so build_menu_bar makes no widget for them and the
        // cases only complete the switch.
        case StandardMenuItem::services:
        case StandardMenuItem::hide:
        case StandardMenuItem::hide_others: return;
    }
}

struct StandardLabel {
    const char* label;      // nullptr: the item has no meaning on this system and is left out
    const char* shortcut;   // shown and bound
    bool bind;              // false: shown only; the web view handles the keys itself
};

// An underscore marks the letter that works as the mnemonic. The return after the switch covers a
// value outside the enumeration, which is then left out like the items without a label.
StandardLabel standard_label(StandardMenuItem item) {
    switch (item) {
        case StandardMenuItem::services:
        case StandardMenuItem::hide:
        case StandardMenuItem::hide_others: return {nullptr, nullptr, false};
        case StandardMenuItem::quit: return {"_Quit", "<Control>q", true};
        case StandardMenuItem::close_window: return {"_Close Window", "<Control>w", true};
        case StandardMenuItem::undo: return {"_Undo", "<Control>z", false};
        case StandardMenuItem::redo: return {"_Redo", "<Control><Shift>z", false};
        case StandardMenuItem::cut: return {"Cu_t", "<Control>x", false};
        case StandardMenuItem::copy: return {"_Copy", "<Control>c", false};
        case StandardMenuItem::paste: return {"_Paste", "<Control>v", false};
        case StandardMenuItem::select_all: return {"Select _All", "<Control>a", false};
        case StandardMenuItem::fullscreen: return {"Toggle _Full Screen", "F11", true};
        case StandardMenuItem::minimize: return {"_Minimize", nullptr, false};
        case StandardMenuItem::maximize: return {"Ma_ximize", nullptr, false};
    }
    return {nullptr, nullptr, false};
}

// An accelerator that GTK cannot parse yields key 0, and the item simply stays without a shortcut.
// With `bind`, the keys activate the item through the group; otherwise they are only drawn beside
// the label and the key press goes on to the web view.
void set_shortcut(GtkWidget* item, GtkAccelGroup* group, const char* accelerator, bool bind) {
    guint key = 0;
    GdkModifierType mods = static_cast<GdkModifierType>(0);
    gtk_accelerator_parse(accelerator, &key, &mods);
    if (key == 0) return;
    if (bind) {
        gtk_widget_add_accelerator(item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
    } else if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); label && GTK_IS_ACCEL_LABEL(label)) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }
}

}  // namespace

// Turns "CmdOrCtrl+Shift+S" into "<Control><Shift>s", the form that gtk_accelerator_parse reads.
// Every part but the last is a modifier, and one with an unknown name adds nothing; the last part
// is the key. An empty text, or one without a key such as "Ctrl+", gives an empty string, which
// build_menu_bar takes as no shortcut.
std::string gtk_accelerator(std::string_view accelerator) {
    std::string out;
    std::string key;
    std::size_t start = 0;
    while (start <= accelerator.size()) {
        // In "CmdOrCtrl++" the first pass finds the separator at 9 and moves start to 10. The next
        // "+" is at 10, equal to start, so the search goes on from 11 and finds nothing; the part
        // is then "+", the last one, and the key becomes "plus".
        std::size_t plus = accelerator.find('+', start);
        // A "+" right after another separator is the key itself ("CmdOrCtrl++").
        if (plus == start && plus != std::string_view::npos) plus = accelerator.find('+', start + 1);
        const std::string_view part = accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        const bool last = plus == std::string_view::npos;
        const std::string lowered = lower_ascii(part);
        if (!last) {
            if (lowered == "cmdorctrl" || lowered == "commandorcontrol" || lowered == "ctrl" || lowered == "control" ||
                lowered == "cmd" || lowered == "command" || lowered == "super") {
                out += "<Control>";
            } else if (lowered == "shift") {
                out += "<Shift>";
            } else if (lowered == "alt" || lowered == "option") {
                out += "<Alt>";
            }
        } else if (lowered == ",") {
            key = "comma";
        } else if (lowered == ".") {
            key = "period";
        } else if (lowered == "+") {
            key = "plus";
        } else {
            // Longer names such as "F5" or "Return" keep their case, because GDK looks key names
            // up by their exact spelling.
            key = lowered.size() == 1 ? lowered : std::string(part);
        }
        if (last) break;
        start = plus + 1;
    }
    return key.empty() ? std::string() : out + key;
}

// Builds the widgets of one bar for `window`. The caller packs the result into the window, whose
// destruction then frees the widgets and, with their signals, the MenuAction copies.
GtkWidget* GtkShell::Impl::build_menu_bar(GtkWindowHandle& window, const MenuBar& bar) {
    GtkWidget* menubar = gtk_menu_bar_new();
    for (const Submenu& sub : bar.submenus) {
        GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
        // A dropped item leaves this flag unchanged, so separators around it collapse: services,
        // separator, copy shows only copy.
        bool last_was_separator = true;  // no separator at the top
        for (const MenuItem& item : sub.items) {
            GtkWidget* widget = nullptr;
            if (item.kind == MenuItem::Kind::separator) {
                if (last_was_separator) continue;
                widget = gtk_separator_menu_item_new();
                last_was_separator = true;
            } else if (item.kind == MenuItem::Kind::custom) {
                widget = gtk_menu_item_new_with_label(item.label.c_str());
                gtk_widget_set_sensitive(widget, item.enabled);
                const std::string accel = gtk_accelerator(item.accelerator);
                // Custom shortcuts are always bound, since no other part of the window would act
                // on their keys.
                if (!accel.empty()) set_shortcut(widget, accelerators, accel.c_str(), true);
                last_was_separator = false;
            } else {
                const StandardLabel label = standard_label(item.standard);
                if (label.label == nullptr) continue;
                widget = gtk_menu_item_new_with_mnemonic(label.label);
                if (label.shortcut != nullptr) set_shortcut(widget, accelerators, label.shortcut, label.bind);
                last_was_separator = false;
            }
            if (item.kind != MenuItem::Kind::separator) {
                // The signal owns the action: its destroy function deletes it when the handler is
                // disconnected, at the latest with the widget.
                auto* action = new MenuAction{this, &window, item};
                g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_activate), action,
                                      [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); },
                                      static_cast<GConnectFlags>(0));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        // A trailing separator left by dropped items goes too.
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
        // One look at the end is enough, because the loop never adds two separators in a row.
        // g_list_free below releases the list cells and not the widgets.
        GList* last = g_list_last(children);
        if (last != nullptr && GTK_IS_SEPARATOR_MENU_ITEM(last->data)) gtk_widget_destroy(GTK_WIDGET(last->data));
        g_list_free(children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_widget_set_sensitive(top, sub.enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(menubar), top);
    }
    return menubar;
}

namespace {

// The work area of the monitor a new window opens on: the one under the pointer, else the
// primary one, else the first; none without a display.
std::optional<WindowRect> opening_work_area() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    // A seat may lack a pointer device, so each step is tested and a null monitor falls through to
    // the next choice.
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            gint x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
    }
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return WindowRect{area.x, area.y, area.width, area.height};
}

}  // namespace

// The handle is stored first, because the signals below carry its address. The signals are
// connected before the first load at the end; connected later, they could miss its start and the
// page-load hook would not see it.
void GtkShell::Impl::create_window(const WindowConfig& config) {
    auto handle = std::make_unique<GtkWindowHandle>(this, config.label);
    GtkWindowHandle* w = handle.get();
    windows.push_back(std::move(handle));

    w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(w->window_);
    gtk_window_set_title(gw, config.title.c_str());
    // The configured size, fitted into the work area of the monitor the window opens on.
    const WindowSize configured{static_cast<int>(config.width), static_cast<int>(config.height)};
    std::optional<WindowSize> minimum;
    // A minimum counts only when both of its sides are configured, here as well as for the size
    // hints below.
    if (config.min_width && config.min_height) {
        minimum = WindowSize{static_cast<int>(*config.min_width), static_cast<int>(*config.min_height)};
    }
    std::optional<WindowRect> placed;
    if (auto area = opening_work_area()) placed = fit_window_to_work_area(configured, minimum, *area);
    gtk_window_set_default_size(gw, placed ? placed->width : configured.width,
                                placed ? placed->height : configured.height);
    gtk_window_set_resizable(gw, config.resizable);
    gtk_window_set_decorated(gw, config.decorations);
    gtk_window_set_accept_focus(gw, config.focusable);
    gtk_window_set_focus_on_map(gw, config.focus);
    gtk_window_set_keep_above(gw, config.always_on_top);
    gtk_window_set_keep_below(gw, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar);
    gtk_window_set_deletable(gw, config.closable);
    // A computed position wins over centering. Without a known work area `placed` stays empty, the
    // configured size is used, and the window manager centers the window if that is asked for.
    if (placed) {
        gtk_window_move(gw, placed->x, placed->y);
    } else if (config.center) {
        gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    }
    // GTK reads only the fields whose bit is set in `hints`, so the zeros left in the others do no
    // harm. With neither limit the call is skipped.
    GdkGeometry geometry{};
    int hints = 0;
    if (config.min_width && config.min_height) {
        geometry.min_width = static_cast<gint>(*config.min_width);
        geometry.min_height = static_cast<gint>(*config.min_height);
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width && config.max_height) {
        geometry.max_width = static_cast<gint>(*config.max_width);
        geometry.max_height = static_cast<gint>(*config.max_height);
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0) gtk_window_set_geometry_hints(gw, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    const WindowIcon& icon = app->context().default_window_icon;
    // The icon needs exactly four bytes per pixel: 32 by 32 takes 4096. A different size means no
    // icon, since the pixbuf is told a row length of width * 4 and would otherwise read past the
    // data. g_bytes_new copies the pixels, so both references can go once the window holds the
    // pixbuf.
    if (icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4 && !icon.rgba.empty()) {
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                      static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        gtk_window_set_icon(gw, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
    gtk_window_add_accel_group(gw, accelerators);

    // The context and the content manager can be given only at construction. Passing the shared
    // ones here gives each window the scheme handler and the start script that prepare set up.
    w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            user_content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view_);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.console_to_stdout);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Only the window labelled "main" carries the menu bar. If the menu cannot be built at this
    // point, the window opens without one.
    if (config.label == "main" && app->has_menu()) {
        auto bar = app->build_menu();
        if (bar) gtk_box_pack_start(GTK_BOX(box), build_menu_bar(*w, *bar), FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w->window_), box);

    // With both pointers cleared, alive() is false for every later call and queued task. Closing
    // "main" ends the loop, and with it run, even while other windows are open.
    g_signal_connect(w->window_, "destroy", G_CALLBACK((+[](GtkWidget*, gpointer data) {
                         auto* handle = static_cast<GtkWindowHandle*>(data);
                         handle->window_ = nullptr;
                         handle->view_ = nullptr;
                         if (handle->label() == "main" && handle->shell_->loop_running) gtk_main_quit();
                     })),
                     w);
    g_signal_connect(w->window_, "window-state-event", G_CALLBACK((+[](GtkWidget*, GdkEventWindowState* e, gpointer data) {
                         static_cast<GtkWindowHandle*>(data)->fullscreen_ =
                             (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                         return FALSE;
                     })),
                     w);
    // Pages open no windows of their own.
    g_signal_connect(w->view_, "decide-policy",
                     G_CALLBACK((+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         // FALSE leaves every other decision to WebKit's default handling; TRUE
                         // below tells it that this one has been settled.
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                     })),
                     w);
    // The page-load hook: every load of the main frame, at its start (and after a redirect, with
    // the new address) and at its end. A navigation the hook asks for replaces the load.
    g_signal_connect(w->view_, "load-changed", G_CALLBACK((+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                         auto* handle = static_cast<GtkWindowHandle*>(data);
                         const char* uri = webkit_web_view_get_uri(view);
                         // deciding_ is false in this phase, so a navigate called from the hook
                         // starts its load directly.
                         if (event == WEBKIT_LOAD_FINISHED) {
                             handle->shell_->app->handle_page_load(*handle, {PageLoad::Phase::finished, uri ? uri : ""});
                             return;
                         }
                         if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return;
                         // From here until the hook returns, navigate only notes its address, so
                         // the replacing load does not begin inside the signal of the load it
                         // replaces. An address left from before is cleared first.
                         handle->deciding_ = true;
                         handle->pending_navigation_.reset();
                         handle->shell_->app->handle_page_load(*handle, {PageLoad::Phase::started, uri ? uri : ""});
                         handle->deciding_ = false;
                         if (!handle->pending_navigation_) return;
                         // The task takes its own copy of the address, because the optional is
                         // reset before the task runs. It tests alive() at that moment, since the
                         // window may close in between.
                         auto* task = new std::function<void()>([handle, url = *handle->pending_navigation_]() {
                             if (handle->alive()) webkit_web_view_load_uri(handle->view_, url.c_str());
                         });
                         handle->pending_navigation_.reset();
                         g_idle_add_full(G_PRIORITY_DEFAULT, run_task, task, free_task);
                     })),
                     w);
    if (config.drag_drop) {
        g_signal_connect(w->view_, "drag-motion",
                         G_CALLBACK((+[](GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) -> gboolean {
                             auto* handle = static_cast<GtkWindowHandle*>(data);
                             // The path list stays empty while the drag moves; paths are filled in
                             // only by the drop.
                             DropEvent e{handle->dragging_ ? DropEvent::Kind::over : DropEvent::Kind::enter, {},
                                         static_cast<double>(x), static_cast<double>(y)};
                             handle->dragging_ = true;
                             handle->shell_->app->handle_drop(*handle, e);
                             return FALSE;  // the web view answers the drag itself
                         })),
                         w);
        g_signal_connect(w->view_, "drag-leave", G_CALLBACK((+[](GtkWidget*, GdkDragContext*, guint, gpointer data) {
                             auto* handle = static_cast<GtkWindowHandle*>(data);
                             handle->dragging_ = false;
                             handle->shell_->app->handle_drop(*handle, {DropEvent::Kind::leave, {}, 0, 0});
                         })),
                         w);
        g_signal_connect(w->view_, "drag-data-received",
                         G_CALLBACK((+[](GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* selection, guint,
                                        guint, gpointer data) {
                             auto* handle = static_cast<GtkWindowHandle*>(data);
                             gchar** uris = gtk_selection_data_get_uris(selection);
                             // Dragged data that is no list of URIs, such as plain text, gives
                             // null and is not reported.
                             if (uris == nullptr) return;
                             DropEvent e{DropEvent::Kind::drop, {}, static_cast<double>(x), static_cast<double>(y)};
                             for (gchar** u = uris; *u != nullptr; ++u) {
                                 // A URI that names no file, such as that of a web page, gives
                                 // null and is passed over. If none is left, no drop event is
                                 // sent.
                                 if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                                     e.paths.emplace_back(path);
                                     g_free(path);
                                 }
                             }
                             g_strfreev(uris);
                             handle->dragging_ = false;
                             if (!e.paths.empty()) handle->shell_->app->handle_drop(*handle, e);
                         })),
                         w);
    }

    // Called for a hidden window too, so that the box, the bar and the view are marked visible. A
    // later show() shows only the window itself and would otherwise reveal it empty.
    gtk_widget_show_all(w->window_);
    if (!config.visible) gtk_widget_hide(w->window_);
    if (config.maximized) gtk_window_maximize(gw);
    if (config.fullscreen) gtk_window_fullscreen(gw);
    // In development the first page comes from the configured server, whose origin handle_ipc then
    // accepts in place of the shell's own.
    const std::string start = app->context().development ? app->context().configuration.dev_url.text()
                                                          : origin + "/" + config.page;
    webkit_web_view_load_uri(w->view_, start.c_str());
    if (config.focus) gtk_window_present(gw);
}

// Chooses by path before method: the command route accepts nothing but POST, and the routes after
// it nothing but GET and HEAD. A missing path counts as "/" and a missing method as GET. Commands
// may be answered after this handler has returned, assets are answered within it.
void GtkShell::Impl::on_scheme_request(WebKitURISchemeRequest* request) {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string path = raw_path ? raw_path : "/";
    const char* method_text = webkit_uri_scheme_request_get_http_method(request);
    const std::string method = method_text ? method_text : "GET";
    GtkWindowHandle* window = find(webkit_uri_scheme_request_get_web_view(request));
    if (path.rfind("/ipc/", 0) == 0) {
        if (method != "POST") return finish_text(request, 405, "IPC calls are POST requests");
        return handle_ipc(request, window, path);
    }
    if (method != "GET" && method != "HEAD") return finish_text(request, 405, "method not allowed");
    if (path.rfind(kMediaRoutePrefix, 0) == 0) return handle_media(request, path.substr(kMediaRoutePrefix.size()));
    auto asset = serve_packaged_asset(*app->context().assets, app->context().policy(), path,
                                      [this](LogLevel level, const std::string& message) { app->log(level, message); },
                                      app->context().configuration.map_tile_hosts,
                                      app->context().configuration.service_hosts);
    if (!asset) return finish_text(request, 404, "asset not found");
    finish(request, 200, asset->mime, std::move(asset->body), asset->headers);
}

// Builds an IpcCall from the command in the path, the caller's window label, the headers and the
// body, then hands it to the application with a responder. Refusals by window, header or origin
// come before the body is read.
void GtkShell::Impl::handle_ipc(WebKitURISchemeRequest* request, GtkWindowHandle* window, const std::string& path) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    IpcCall call;
    // The prefix "/ipc/" is 5 bytes long, so "/ipc/shell:dialog.open" leaves "shell:dialog.open".
    call.command = percent_decode(path.substr(5));
    call.window = window ? window->label() : std::string();
    std::string content_type;
    std::optional<std::string> origin_header;
    if (headers != nullptr) {
        SoupMessageHeadersIter it;
        const char* name = nullptr;
        const char* value = nullptr;
        soup_message_headers_iter_init(&it, headers);
        while (soup_message_headers_iter_next(&it, &name, &value)) {
            std::string lowered = lower_ascii(name);
            if (lowered == "content-type") content_type = lower_ascii(value);
            if (lowered == "origin") origin_header = value;
            // Names are stored in lower case, the spelling used for the lookup of
            // "x-tillerwise-ipc" below. The move comes last because the two comparisons above
            // still read the name.
            call.headers.push_back({std::move(lowered), value});
        }
    }
    // Only the application's own pages call commands: a cross-origin request carries its
    // Origin, and a request that cannot carry one (no-cors) cannot carry the IPC header.
    const std::string allowed_origin = app->context().development ? app->context().configuration.dev_url.origin() : origin;
    if (window == nullptr || call.header("x-tillerwise-ipc") == nullptr ||
        (origin_header && *origin_header != allowed_origin)) {
        return finish_text(request, 403, "forbidden");
    }
    std::vector<HttpHeader> cors;
    // The origin has passed the comparison above, so the echo can name only the allowed one. A
    // page from the development server needs this header to read the reply, since the scheme is
    // another origin to it.
    if (origin_header) cors.push_back({"Access-Control-Allow-Origin", *origin_header});

    std::string body;
    if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
        char buffer[65536];
        for (;;) {
            const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
            if (n <= 0) break;
            // Tested before the bytes are added, so the body never grows past the limit; a body of
            // exactly the limit is accepted.
            if (body.size() + static_cast<gsize>(n) > kMaxRequestBody) {
                g_object_unref(stream);
                return finish_text(request, 413, "request body too large");
            }
            body.append(buffer, static_cast<std::size_t>(n));
        }
        g_object_unref(stream);
    }
    // A prefix test, so parameters after the type do no harm. Any other type, or none, is taken as
    // JSON, and an empty body becomes "{}" so that there is still an object to parse.
    if (content_type.rfind("application/octet-stream", 0) == 0) {
        call.body = {IpcBody::Kind::raw, std::move(body)};
    } else {
        call.body = {IpcBody::Kind::json, body.empty() ? std::string("{}") : std::move(body)};
    }

    // The reply may come long after this handler has returned, so the request is kept alive until
    // the reply task has finished it and drops this reference.
    g_object_ref(request);
    Impl* self = this;
    // May be called on any thread. A successful reply goes out with status 200, as raw bytes or
    // JSON; a failed one is JSON with status 400. The origin header goes with both, so that a page
    // on another origin can read the error as well.
    IpcResponder responder(call.command, [self, request, cors](IpcReply reply) {
        auto* task = new std::function<void()>([request, cors, reply = std::move(reply)]() mutable {
            const bool bytes = reply.ok && reply.kind == IpcReply::Kind::bytes;
            finish(request, reply.ok ? 200 : 400, bytes ? "application/octet-stream" : "application/json",
                   std::move(reply.data), cors);
            g_object_unref(request);
        });
        if (std::this_thread::get_id() == self->main_thread) {
            (*task)();
            // Deleted by hand because no main-loop source owns the task here; the queued branch
            // leaves that to free_task.
            delete task;
        } else {
            g_idle_add_full(G_PRIORITY_DEFAULT, run_task, task, free_task);
        }
    });
    app->handle_ipc(std::move(call), std::move(responder), true);
}

// Answers in one of three ways: an error plan with an empty body, a whole file above
// kMaxRangeBytes streamed from disk, and anything else read on a worker and finished on the main
// thread.
void GtkShell::Impl::handle_media(WebKitURISchemeRequest* request, const std::string& path) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    std::optional<std::string> range;
    if (headers != nullptr) {
        if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
    }
    MediaPlan plan = plan_media_response(app->access_scope(), path, range ? &*range : nullptr);
    if (plan.status >= 400) return finish(request, plan.status, "text/plain", "", plan.headers);
    // Limited to status 200 because the stream starts at the beginning of the file. The other
    // plans take the worker path, where read_media_bytes is given the plan.
    if (plan.status == 200 && plan.length > kMaxRangeBytes) {
        // A whole large file: streamed by the web view from the file itself.
        GFile* file = g_file_new_for_path(plan.path.c_str());
        GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
        g_object_unref(file);
        // The file can disappear between planning and opening, so this is tested although the plan
        // was good.
        if (stream == nullptr) return finish_text(request, 404, "media file unavailable");
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(plan.length));
        webkit_uri_scheme_response_set_content_type(response, plan.mime.c_str());
        SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const HttpHeader& h : plan.headers) soup_message_headers_append(soup, h.name.c_str(), h.value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, soup);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        return;
    }
    // Keeps the request valid for the worker, which only carries the pointer; the task on the main
    // thread finishes the request and then drops this reference.
    g_object_ref(request);
    // Reading on a worker keeps the windows responsive. Nothing of WebKit is used there: the
    // bytes, or the error, travel back in a task for the main loop.
    app->workers().post([request, plan = std::move(plan)]() {
        auto bytes = read_media_bytes(plan);
        auto* task = new std::function<void()>([request, plan, bytes = std::move(bytes)]() mutable {
            if (!bytes) {
                finish_text(request, 500, bytes.error());
            } else {
                finish(request, plan.status, plan.mime, std::move(bytes).value(), plan.headers);
            }
            g_object_unref(request);
        });
        g_idle_add_full(G_PRIORITY_DEFAULT, run_task, task, free_task);
    });
}

// Puts the frozen configuration object ahead of the shim in one script, so it is in place when the
// shim runs. Both addresses are built from the origin and written as string literals through
// json_string.
std::string desktop_user_script(const std::string& origin, bool freeze_prototype) {
    std::string script = "globalThis.__TILLERWISE_SHELL_CONFIG__ = Object.freeze({transport: 'desktop', ipc: " +
                         json_string(origin + "/ipc/") + ", asset: " + json_string(origin + std::string(kMediaRoutePrefix)) +
                         ", freezePrototype: " + (freeze_prototype ? "true" : "false") + "});\n";
    script += transport_shim_source();
    return script;
}

GtkShell::GtkShell(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->origin = impl_->options.scheme + "://" + impl_->options.host;
    impl_->main_thread = std::this_thread::get_id();
}

// Destroying a window runs its "destroy" handler, which writes to the handle and reads the shell,
// so the widgets go while both still exist. The shared web objects are released after the views
// that use them. The null tests cover a shell that was never prepared.
GtkShell::~GtkShell() {
    for (auto& w : impl_->windows) {
        if (w->window_ != nullptr) gtk_widget_destroy(w->window_);
    }
    impl_->windows.clear();
    if (impl_->user_content) g_object_unref(impl_->user_content);
    if (impl_->context) g_object_unref(impl_->context);
    if (impl_->data_manager) g_object_unref(impl_->data_manager);
    if (impl_->accelerators) g_object_unref(impl_->accelerators);
}

std::string GtkShell::origin() const { return impl_->origin; }

// Has to succeed before run, since the windows use the context, the content manager and the
// accelerator group made here. Errors come back as text and nothing is shown yet.
Status<std::string> GtkShell::prepare(App& app) {
    impl_->app = &app;
    impl_->main_thread = std::this_thread::get_id();
    // gtk_init_check reports a missing display, where gtk_init would end the process.
    if (!gtk_init_check(nullptr, nullptr)) return core::err("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
    std::string data_folder = impl_->options.data_folder;
    std::string cache_folder = impl_->options.cache_folder;
    // The application's paths are asked for only when a folder is not given, so with both options
    // set an unknown home folder does not matter. Each option replaces its own default alone.
    if (data_folder.empty() || cache_folder.empty()) {
        auto paths = app.paths();
        if (!paths) return core::err(paths.error());
        if (data_folder.empty()) data_folder = paths->data + "/webkit";
        if (cache_folder.empty()) cache_folder = paths->cache + "/webkit";
    }
    impl_->data_manager = webkit_website_data_manager_new("base-data-directory", data_folder.c_str(),
                                                          "base-cache-directory", cache_folder.c_str(), nullptr);
    impl_->context = webkit_web_context_new_with_website_data_manager(impl_->data_manager);
    webkit_web_context_register_uri_scheme(
        impl_->context, impl_->options.scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->on_scheme_request(request); },
        impl_.get(), nullptr);
    // Marked as secure, the scheme is treated like https, so its pages are not held to be insecure
    // content. Marked for CORS, it can also be requested by pages of another origin, as in
    // development.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, impl_->options.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl_->options.scheme.c_str());

    impl_->user_content = webkit_user_content_manager_new();
    const std::string script = desktop_user_script(impl_->origin, app.context().configuration.freeze_prototype);
    // Injected at the start of the document, so the configuration and the shim exist before the
    // page's own scripts run. Frames inside the page do not receive it.
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl_->user_content, user_script);
    webkit_user_script_unref(user_script);
    impl_->accelerators = gtk_accel_group_new();

    // A menu that cannot be built fails the build of the application.
    if (app.has_menu()) {
        // Built only to bring out an error; the result is dropped, and create_window builds the
        // menu again for "main".
        auto menu = app.build_menu();
        if (!menu) return core::err(menu.error());
    }
    return core::unit;
}

// The windows come before the setup step, so setup can already find them through window(). When
// setup fails, the loop is never entered and the result is 1; otherwise it is the status that exit
// stored, or 0 when "main" was simply closed.
int GtkShell::run(App& app) {
    impl_->app = &app;
    for (const WindowConfig& config : app.context().configuration.windows) {
        if (config.create) impl_->create_window(config);
    }
    auto setup = app.run_setup();
    if (!setup) {
        std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
        return 1;
    }
    impl_->loop_running = true;
    gtk_main();
    impl_->loop_running = false;
    return impl_->exit_status;
}

// Closed windows stay in the list, so alive() is tested along with the label. The handle belongs
// to the shell and must not be deleted by the caller.
WindowHandle* GtkShell::window(std::string_view label) {
    for (auto& w : impl_->windows) {
        if (w->label() == label && w->alive()) return w.get();
    }
    return nullptr;
}

std::vector<WindowHandle*> GtkShell::windows() {
    std::vector<WindowHandle*> out;
    for (auto& w : impl_->windows) {
        if (w->alive()) out.push_back(w.get());
    }
    return out;
}

// Queues the task even when called on the main thread, so it runs after the current handler has
// returned. It may be called from any thread.
void GtkShell::post_to_main(std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), free_task);
}

DialogProvider* GtkShell::dialogs() { return &impl_->dialogs; }

// Asks the library loaded at run time, which may be newer than the headers used for the build.
std::string GtkShell::version() const {
    return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
           "." + std::to_string(webkit_get_micro_version());
}

// Returns to its caller: the status is stored and the loop is asked to end, and run hands the
// status back once gtk_main has returned.
void GtkShell::exit(int status) {
    impl_->exit_status = status;
    if (impl_->loop_running) gtk_main_quit();
}

// The view is lent and lasts only until its window closes; an unknown label or a closed window
// gives null.
void* GtkShell::native_web_view(std::string_view label) {
    for (auto& w : impl_->windows) {
        if (w->label() == label && w->alive()) return w->view_;
    }
    return nullptr;
}

}  // namespace tillerwise::shell::platform
