/*
 * Looks the window up by its label on each call, then sends three requests in order, discarding
 * their results.
 */
#include "main_window/main_window.hpp"

#include "platform/app/app.hpp"

namespace tillerwise::shell {

void reveal_main_window(platform::App& app) {
    platform::WindowHandle* window = app.window(kMainWindowLabel);
    if (window == nullptr) return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

}  // namespace tillerwise::shell
