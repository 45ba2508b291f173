// tillerwise-share FILE...: receives shared log files into the incoming inbox and opens them
// with the application. With a display, a progress window shows while the files are copied and
// a failure is also shown in a dialog.

#include "receive/share_view_controller.hpp"

#include <gtk/gtk.h>

#include <csignal>
#include <memory>
#include <optional>
#include <thread>

namespace {

using tillerwise::share::ShareViewController;

class GtkAlertView final : public tillerwise::share::ShareAlertView {
public:
    void show_alert(const std::string& title, const std::string& message) override {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                                   "%s", title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(tillerwise::share::kAlertButton).c_str(), GTK_RESPONSE_OK);
        gtk_window_set_title(GTK_WINDOW(dialog), "Tillerwise");
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }
};

// The progress view: the label "Receiving logs…" and a spinner on a 420 x 180 window.
GtkWidget* make_progress_window() {
    using namespace tillerwise::share;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tillerwise");
    gtk_window_set_default_size(GTK_WINDOW(window), kProgressWidth, kProgressHeight);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, kProgressWidth, kProgressHeight);
    GtkWidget* label = gtk_label_new(std::string(kProgressText).c_str());
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_widget_set_size_request(label, 380, 25);
    // Frames of a bottom-left origin: label at y 45, spinner at y 90, within a 180-high view.
    gtk_fixed_put(GTK_FIXED(fixed), label, 20, kProgressHeight - 45 - 25);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_size_request(spinner, 32, 32);
    gtk_fixed_put(GTK_FIXED(fixed), spinner, 194, kProgressHeight - 90 - 32);
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_container_add(GTK_CONTAINER(window), fixed);
    // Closing the window does not stop a share half-way; it ends when the copy ends.
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);
    gtk_widget_show_all(window);
    return window;
}

struct GtkRun {
    ShareViewController* controller = nullptr;
    GtkWidget* progress = nullptr;
    std::optional<tillerwise::share::Status> outcome;
    int status = 0;
};

int run_with_display(ShareViewController& controller) {
    GtkRun run;
    run.controller = &controller;
    run.progress = make_progress_window();
    std::thread worker([&run] {
        auto received = run.controller->receive();
        auto* done = new tillerwise::share::Status(std::move(received));
        g_idle_add([](gpointer data) -> gboolean {
            auto* pair = static_cast<std::pair<GtkRun*, tillerwise::share::Status*>*>(data);
            GtkRun& r = *pair->first;
            std::unique_ptr<tillerwise::share::Status> result(pair->second);
            delete pair;
            gtk_widget_destroy(r.progress);
            if (*result) {
                r.status = ShareViewController::finish(false);
            } else {
                GtkAlertView view;
                r.status = r.controller->show_result(&view, std::string(tillerwise::share::kAlertTitle),
                                                     ShareViewController::alert_message(result->error()), true);
            }
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, new std::pair<GtkRun*, tillerwise::share::Status*>(&run, done));
    });
    gtk_main();
    worker.join();
    return run.status;
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit or a closed pipe gives an error to report, not a killed share.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    ShareViewController controller(std::move(arguments));
    // GTK takes no arguments of ours: it is given none.
    int gtk_argc = 0;
    char** gtk_argv = nullptr;
    if (gtk_init_check(&gtk_argc, &gtk_argv)) return run_with_display(controller);
    auto received = controller.receive();
    if (received) return ShareViewController::finish(false);
    return controller.show_result(nullptr, std::string(tillerwise::share::kAlertTitle),
                                  ShareViewController::alert_message(received.error()), true);
}
