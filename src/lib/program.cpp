#include "base/large_buffer.hpp"
#include "lib/app_context.hpp"
#include "lib/ipc_commands.hpp"
#include "lib/launch.hpp"
#include "lib/run.hpp"
#include "platform/files/app_paths.hpp"
#include "platform/files/files.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/serve/serve_shell.hpp"
#include "text/utf8.hpp"
#include "windows/track_window/payload.hpp"

#include <algorithm>
#include <cstdio>

namespace tillerwise::shell {

namespace {

// The core's tile directories name the same tile hosts as the page.
void use_map_tile_hosts_in_core(const MapTileHosts& hosts) {
    core::track::window::TrackMapTileHosts core_hosts;
    for (const auto& [service, origin] : hosts) {
        if (service == "openStreetMap") core_hosts.openStreetMap = origin;
        if (service == "carto") core_hosts.carto = origin;
        if (service == "esri") core_hosts.esri = origin;
        if (service == "landSea") core_hosts.landSea = origin;
    }
    core::track::window::set_track_map_tile_hosts(std::move(core_hosts));
}

// The uploads serve mode holds at once: about one dropped log (48 MiB) a core the program may run
// on, two to four of them. An upload is held from its first byte to its command's answer, and
// parses beyond the cores only wait beside each other, so more would hold bytes no sooner used;
// each parse also holds its log's columns beside the body, so four at once trade a little of a
// large drop's time for a lower peak.
std::size_t admitted_upload_bytes() {
    const auto cores = static_cast<std::size_t>(core::process_cores(4));
    return std::clamp<std::size_t>(cores, 2, 4) * (std::size_t{48} << 20);
}

// The application's cache folder, where the imports' files are written too (a disk, where /tmp
// may be memory); /tmp when it cannot be had.
std::string spool_folder(std::string_view identifier) {
    auto paths = platform::app_paths(identifier);
    if (paths && platform::create_folders(paths->cache)) return paths->cache;
    return "/tmp";
}

void log_to_stderr(platform::LogLevel level, const std::string& message) {
    if (level == platform::LogLevel::debug) return;
    static const char* kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    std::fprintf(stderr, "[%s] tillerwise: %s\n", kNames[static_cast<int>(level)], message.c_str());
}

}  // namespace

int run() {
    core::configure_process_heap();
    static const platform::AssetStore assets(packaged_asset_table());
    const std::vector<std::string> arguments = platform::process_arguments();
    auto mode = launch_mode(arguments);
    if (!mode) {
        std::fprintf(stderr, "tillerwise-beta: %s\n", mode.error().c_str());
        return 2;
    }

    platform::AppBuilder builder;
    builder.log_sink(log_to_stderr);
    register_application(builder, !mode->serve, std::string(kAppOrigin), assets.entry_prefix());

    auto context = build_context_on_large_stack(&assets);
    if (!context) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return 101;
    }
    if (!mode->map_tile_origin.empty()) {
        if (auto placed = serve_map_tiles_from(*context, mode->map_tile_origin); !placed) {
            std::fprintf(stderr, "tillerwise-beta: %s\n", placed.error().c_str());
            return 2;
        }
    }
    for (const auto& [name, origin] : mode->service_origins) {
        if (auto placed = serve_service_from(*context, name, origin); !placed) {
            std::fprintf(stderr, "tillerwise-beta: %s\n", placed.error().c_str());
            return 2;
        }
    }
    use_map_tile_hosts_in_core(context->configuration.map_tile_hosts);

    std::unique_ptr<platform::ShellBackend> backend;
    if (mode->serve) {
        platform::ServeShell::Options options;
        options.port = mode->port;
        options.limits.admitted_body_bytes = admitted_upload_bytes();
        // A dropped log waits for its parse in a file, not in memory.
        options.limits.spool_body_min_bytes = std::size_t{8} << 20;
        options.limits.spool_folder = spool_folder(context->configuration.identifier);
        for (std::string_view name : raw_body_in_place_commands()) options.spooled_commands.emplace_back(name);
        backend = std::make_unique<platform::ServeShell>(options);
    } else {
        platform::GtkShell::Options options;
        options.scheme = std::string(kAppScheme);
        backend = std::make_unique<platform::GtkShell>(options);
    }

    platform::InstanceMessage launch;
    for (const std::string& a : arguments) launch.args.push_back(core::text::to_utf8_lossy(a));
    launch.cwd = current_working_directory().value_or("");
    auto app = builder.build(std::move(*context), std::move(backend), std::move(launch));
    if (!app) {
        std::fprintf(stderr, "error while building Tillerwise beta: %s\n", app.error().c_str());
        return 101;
    }
    return (*app)->run(on_run_event);
}

}  // namespace tillerwise::shell
