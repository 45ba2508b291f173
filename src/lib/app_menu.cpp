/*
 * Builds the native menu bar and turns a chosen item into a command word for the page.
 * app_menu_for gives the application's own items string ids; when one is chosen, on_app_menu_event
 * looks its id up with menu_command_for and emits the payload to the main window. The ids
 * therefore appear twice, in the menu and in kCommandWords, and have to stay identical in both.
 */
#include "lib/app_menu.hpp"

#include "lib/launch.hpp"
#include "platform/app/app.hpp"

namespace tillerwise::shell {

namespace {

struct CommandWord {
    std::string_view id;
    std::string_view command;
};

// Each custom id used in app_menu_for has one row here. An item added to the menu without a row
// would still be shown, but choosing it would send nothing.
constexpr CommandWord kCommandWords[] = {
    {"tw.about", "open_about"},
    {"tw.open_settings", "open_settings"},
    {"tw.import_logs", "import_logs"},
    {"tw.open_windows_list", "open_windows_list"},
    {"tw.help.getting_started", "open_getting_started"},
    {"tw.help.check_for_updates", "check_for_updates"},
    {"tw.help.report_problem", "open_report_problem"},
    {"tw.help.privacy", "open_privacy"},
    {"tw.help.release_notes", "open_release_notes"},
};

}  // namespace

platform::MenuBar app_menu_for(std::string_view product_name) {
    using platform::MenuItem;
    using platform::StandardMenuItem;
    using platform::Submenu;
    const std::string about = "About " + std::string(product_name);

    Submenu window{"Window", Submenu::Role::window, true,
                   {MenuItem::custom("tw.open_windows_list", "Analysis Windows\u2026", "CmdOrCtrl+Shift+W"),
                    MenuItem::separator(), MenuItem::of(StandardMenuItem::minimize),
                    MenuItem::of(StandardMenuItem::maximize)}};
    Submenu help{"Help", Submenu::Role::help, true,
                 {MenuItem::custom("tw.help.getting_started", "Getting Started"),
                  MenuItem::custom("tw.help.check_for_updates", "Check for Updates\u2026"), MenuItem::separator(),
                  MenuItem::custom("tw.help.report_problem", "Report a Problem\u2026"),
                  MenuItem::custom("tw.help.privacy", "Privacy"),
                  MenuItem::custom("tw.help.release_notes", "Release Notes")}};
    Submenu application{std::string(product_name), Submenu::Role::none, true,
                        {MenuItem::custom("tw.about", about), MenuItem::separator(),
                         MenuItem::custom("tw.open_settings", "Settings\u2026", "CmdOrCtrl+,"), MenuItem::separator(),
                         MenuItem::of(StandardMenuItem::services), MenuItem::separator(),
                         MenuItem::of(StandardMenuItem::hide), MenuItem::of(StandardMenuItem::hide_others),
                         MenuItem::separator(), MenuItem::of(StandardMenuItem::quit)}};
    Submenu file{"File", Submenu::Role::none, true,
                 {MenuItem::custom("tw.import_logs", "Import Logs\u2026", "CmdOrCtrl+O"), MenuItem::separator(),
                  MenuItem::of(StandardMenuItem::close_window)}};
    Submenu edit{"Edit", Submenu::Role::none, true,
                 {MenuItem::of(StandardMenuItem::undo), MenuItem::of(StandardMenuItem::redo), MenuItem::separator(),
                  MenuItem::of(StandardMenuItem::cut), MenuItem::of(StandardMenuItem::copy),
                  MenuItem::of(StandardMenuItem::paste), MenuItem::of(StandardMenuItem::select_all)}};
    Submenu view{"View", Submenu::Role::none, true, {MenuItem::of(StandardMenuItem::fullscreen)}};

    platform::MenuBar bar;
    // This list sets the order on screen, which differs from the order in which the submenus are
    // built above: application, File, Edit, View, Window, Help.
    bar.submenus = {std::move(application), std::move(file), std::move(edit), std::move(view), std::move(window),
                    std::move(help)};
    return bar;
}

// Has no failing path of its own; the Result always holds a menu bar.
core::Result<platform::MenuBar> build_app_menu(platform::App& app) {
    return app_menu_for(app.context().package.name);
}

// The returned view points at a string literal in the table, so it stays valid after the call.
// "tw.help.privacy" gives "open_privacy", while a mere prefix such as "tw.help" gives nothing.
std::optional<std::string_view> menu_command_for(std::string_view item_id) {
    for (const CommandWord& w : kCommandWords) {
        if (w.id == item_id) return w.command;
    }
    return std::nullopt;
}

std::string menu_command_payload(std::string_view command) {
    // json_string supplies the quotes and the escaping, so "import_logs" becomes
    // {"command":"import_logs"}.
    return "{\"command\":" + platform::json_string(command) + "}";
}

void on_app_menu_event(platform::App& app, const std::string& item_id) {
    const auto command = menu_command_for(item_id);
    // Ids outside the table are ignored without an error. The result of the emit below is dropped
    // as well, so a failed delivery is not reported.
    if (!command) return;
    (void)app.emit_to(kMainWindowLabel, std::string(kAppMenuCommandEvent), menu_command_payload(*command));
}

}  // namespace tillerwise::shell
