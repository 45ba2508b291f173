/*
 * Checks the application menu from its layout to the command a click sends. A custom item carries
 * an id, `menu_command_for` turns the id into a command word, and `on_app_menu_event` sends that
 * word to the main window as a JSON event. The accelerator test covers the step that rewrites the
 * menu's key notation for GTK.
 */
#include "lib/app_menu.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "test_app.hpp"

#include <gtest/gtest.h>

namespace tillerwise::shell {
namespace {

using platform::MenuItem;
using platform::StandardMenuItem;

TEST(AppMenuTest, HasSixSubmenusInOrder) {
    const platform::MenuBar bar = app_menu_for("Tillerwise");
    std::vector<std::string> titles;
    for (const auto& s : bar.submenus) titles.push_back(s.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Tillerwise", "File", "Edit", "View", "Window", "Help"}));
    EXPECT_EQ(bar.submenus[4].role, platform::Submenu::Role::window);
    EXPECT_EQ(bar.submenus[5].role, platform::Submenu::Role::help);

    const auto& application = bar.submenus[0].items;
    ASSERT_EQ(application.size(), 10u);
    EXPECT_EQ(application[0].id, "tw.about");
    EXPECT_EQ(application[0].label, "About Tillerwise");
    EXPECT_EQ(application[2].label, "Settings\u2026");
    EXPECT_EQ(application[2].accelerator, "CmdOrCtrl+,");
    EXPECT_EQ(application[9].standard, StandardMenuItem::quit);
    EXPECT_EQ(bar.submenus[1].items[0].accelerator, "CmdOrCtrl+O");
    EXPECT_EQ(bar.submenus[4].items[0].accelerator, "CmdOrCtrl+Shift+W");
    // A custom item whose id has no command would be a dead entry: a click on an unknown id sends
    // nothing. Items of other kinds are left out, as they do not go through this mapping.
    for (const auto& sub : bar.submenus) {
        for (const MenuItem& item : sub.items) {
            if (item.kind == MenuItem::Kind::custom) {
                EXPECT_TRUE(menu_command_for(item.id)) << item.id;
            }
        }
    }
}

TEST(AppMenuTest, ItemIdsMapToCommandWords) {
    struct Case {
        const char* id;
        std::optional<std::string_view> command;
    };
    const Case cases[] = {
        {"tw.about", "open_about"},
        {"tw.open_settings", "open_settings"},
        {"tw.import_logs", "import_logs"},
        {"tw.open_windows_list", "open_windows_list"},
        {"tw.help.getting_started", "open_getting_started"},
        {"tw.help.check_for_updates", "check_for_updates"},
        {"tw.help.report_problem", "open_report_problem"},
        {"tw.help.privacy", "open_privacy"},
        {"tw.help.release_notes", "open_release_notes"},
        {"tw.import_logsx", std::nullopt},
        {"tw.about ", std::nullopt},
        {"TW.ABOUT", std::nullopt},
        {"quit", std::nullopt},
        {"", std::nullopt},
    };
    // Ids are matched whole and by exact case, so a longer id, a trailing space or capitals give
    // no command.
    for (const Case& c : cases) EXPECT_EQ(menu_command_for(c.id), c.command) << c.id;
}

TEST(AppMenuTest, ClicksSendTheCommandToTheMainWindowOnly) {
    testing::TestApp t;
    on_app_menu_event(*t.app, "tw.import_logs");
    // Starts with a valid id but is not one, so it must add no event.
    on_app_menu_event(*t.app, "tw.import_logs.more");
    on_app_menu_event(*t.app, "");
    // A reference to the backend's own list, so the last check also sees anything sent after the
    // window is closed.
    auto& events = t.backend->main().events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "tw:app-menu-command");
    EXPECT_EQ(events[0].second, "{\"command\":\"import_logs\"}");
    // The backend built the menu while the application was built.
    EXPECT_EQ(t.backend->menu.submenus.size(), 6u);

    t.backend->closed = true;
    on_app_menu_event(*t.app, "tw.about");  // no main window: no effect, no failure
    EXPECT_EQ(events.size(), 1u);
}

TEST(AppMenuTest, AcceleratorsUseControl) {
    EXPECT_EQ(platform::gtk_accelerator("CmdOrCtrl+,"), "<Control>comma");
    EXPECT_EQ(platform::gtk_accelerator("CmdOrCtrl+O"), "<Control>o");
    EXPECT_EQ(platform::gtk_accelerator("CmdOrCtrl+Shift+W"), "<Control><Shift>w");
    EXPECT_EQ(platform::gtk_accelerator("Alt+F4"), "<Alt>F4");
    // The first plus separates and the last one is the key itself, so splitting at each plus would
    // lose it.
    EXPECT_EQ(platform::gtk_accelerator("CmdOrCtrl++"), "<Control>plus");
    EXPECT_EQ(platform::gtk_accelerator(""), "");
}

}  // namespace
}  // namespace tillerwise::shell
