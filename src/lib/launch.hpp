#pragma once
// Start-up setup and the launch hand-over: launch arguments, second launches and open
// requests become one batch of received files, and the main window comes forward.

#include "base/result.hpp"
#include "main_window/main_window.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell {

namespace platform {
class App;
}

// One launch argument to at most one path: options ("-x") give none; "file:" URLs (lower
// case) their local path; other URLs ("://") none; absolute paths themselves; anything else
// the working directory joined with it (no normalisation).
std::optional<std::string> path_from_launch_argument(std::string_view working_directory, std::string_view argument);

// The arguments of a launch, the program path first (skipped), to paths in order.
std::vector<std::string> paths_from_launch_arguments(const std::vector<std::string>& arguments,
                                                     std::string_view working_directory);

// The URLs of an open request to the local paths of those with an empty or "localhost" host.
std::vector<std::string> paths_from_opened_urls(const std::vector<std::string>& urls);

// The single-instance callback: queues the second launch's files and brings the main window
// forward, also when no file was named.
void on_second_instance(platform::App& app, std::vector<std::string> arguments, std::string working_directory);

// The working directory as text (invalid UTF-8 replaced), or the system's error text.
core::Result<std::string> current_working_directory();

// The setup step: diagnostics, the launch files, the main window, the packaged asset refresh.
core::Status<std::string> setup_application(platform::App& app);
// The same with the launch's arguments (program path first) and working directory given.
core::Status<std::string> setup_application_with(platform::App& app, const std::vector<std::string>& arguments,
                                                 const core::Result<std::string>& working_directory);

}  // namespace tillerwise::shell
