#pragma once
// The main window: its label and bringing it forward.

#include <string_view>

namespace tillerwise::shell {

namespace platform {
class App;
}

inline constexpr std::string_view kMainWindowLabel = "main";

// Leaves the minimised state, shows and focuses the main window; each request on its own,
// failures ignored; nothing without a main window.
void reveal_main_window(platform::App& app);

}  // namespace tillerwise::shell
