/*
 * Turns launch arguments, a second launch's arguments and opened URLs into local paths, in the
 * order given, and drops what names no local file. First-launch setup and the second-instance
 * callback end in the same two steps: the paths are queued as incoming files, then the main window
 * is revealed. Opened URLs are only converted here; their caller does the queueing.
 */
#include "lib/launch.hpp"

#include "incoming_files/incoming_files.hpp"
#include "lib/asset_refresh.hpp"
#include "observability/observability.hpp"
#include "platform/app/app.hpp"
#include "platform/web/url.hpp"
#include "text/utf8.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace tillerwise::shell {

std::optional<std::string> path_from_launch_argument(std::string_view working_directory, std::string_view argument) {
    if (!argument.empty() && argument[0] == '-') return std::nullopt;
    if (argument.size() >= 5 && argument.substr(0, 5) == "file:") {
        const auto url = platform::parse_url(argument);
        if (!url) return std::nullopt;
        return platform::local_path_from_url(*url);
    }
    if (argument.find("://") != std::string_view::npos) return std::nullopt;
    if (!argument.empty() && argument[0] == '/') return std::string(argument);
    // "/home/u" and "a.log" give "/home/u/a.log"; "../a.log" keeps its dots, and an empty argument
    // gives "/home/u/".
    std::string path(working_directory);
    path += '/';
    path += argument;
    return path;
}

std::vector<std::string> paths_from_launch_arguments(const std::vector<std::string>& arguments,
                                                     std::string_view working_directory) {
    std::vector<std::string> paths;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (auto path = path_from_launch_argument(working_directory, arguments[i])) paths.push_back(std::move(*path));
    }
    return paths;
}

std::vector<std::string> paths_from_opened_urls(const std::vector<std::string>& urls) {
    std::vector<std::string> paths;
    for (const std::string& text : urls) {
        const auto url = platform::parse_url(text);
        if (!url) continue;
        if (auto path = platform::local_path_from_url(*url)) paths.push_back(std::move(*path));
    }
    return paths;
}

void on_second_instance(platform::App& app, std::vector<std::string> arguments, std::string working_directory) {
    std::vector<std::string> paths;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        // A launch whose working directory could not be read names only absolute paths.
        if (working_directory.empty() && (arguments[i].empty() || arguments[i][0] != '/') &&
            arguments[i].rfind("file:", 0) != 0) {
            continue;
        }
        if (auto path = path_from_launch_argument(working_directory, arguments[i])) paths.push_back(std::move(*path));
    }
    queue_incoming_paths(app, paths);
    reveal_main_window(app);
}

core::Result<std::string> current_working_directory() {
    std::string buffer(4096, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            // The buffer is longer than the path, so it is cut at the terminator; otherwise the
            // padding zeros would become part of the text.
            buffer.resize(std::strlen(buffer.c_str()));
            return core::text::to_utf8_lossy(buffer);
        }
        // Only ERANGE, a buffer too small for the path, is worth another try. The size doubles
        // from 4096, and 2 MiB is the last size tried.
        if (errno != ERANGE || buffer.size() > (1u << 20)) {
            return core::err(std::string("cannot read the working directory: ") + std::strerror(errno));
        }
        buffer.resize(buffer.size() * 2);
    }
}

core::Status<std::string> setup_application(platform::App& app) {
    return setup_application_with(app, platform::process_arguments(), current_working_directory());
}

core::Status<std::string> setup_application_with(platform::App& app, const std::vector<std::string>& arguments,
                                                 const core::Result<std::string>& working_directory) {
    observability::init(app);
    // Diagnostics are already set up at this point. An unreadable working directory ends the setup
    // even if the arguments are absolute, while a second launch goes on without one.
    if (!working_directory) return core::err(working_directory.error());
    queue_incoming_paths(app, paths_from_launch_arguments(arguments, *working_directory));
    reveal_main_window(app);
    return refresh_packaged_assets(app);
}

}  // namespace tillerwise::shell
