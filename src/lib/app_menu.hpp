#pragma once
// The native menu bar: standard items of the system and the application's own items, each of
// which sends a command word to the page as "tw:app-menu-command".

#include "base/result.hpp"
#include "platform/app/shell.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::shell {

namespace platform {
class App;
}

inline constexpr std::string_view kAppMenuCommandEvent = "tw:app-menu-command";

// The menu bar for a product name.
platform::MenuBar app_menu_for(std::string_view product_name);

core::Result<platform::MenuBar> build_app_menu(platform::App& app);

// The command word of a custom item id (whole, byte for byte), or nothing.
std::optional<std::string_view> menu_command_for(std::string_view item_id);

// {"command": word}
std::string menu_command_payload(std::string_view command);

void on_app_menu_event(platform::App& app, const std::string& item_id);

}  // namespace tillerwise::shell
