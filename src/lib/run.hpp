#pragma once
// The start of the program: registrations on the application builder, the application context
// built on a thread of its own with an 8 MiB stack, the shell built and its loop entered.
//
//   tillerwise-beta [FILE...]               the desktop application
//   tillerwise-beta --serve [--port=N]      the same commands behind HTTP on 127.0.0.1
//       [--map-tile-origin=http://127.0.0.1:P]  every map tile service on that loopback origin
//       [--service-origin=NAME=http://127.0.0.1:P]...  the outside service NAME on that origin

#include "platform/app/app.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::shell {

inline constexpr uint16_t kDefaultServePort = 47811;

struct LaunchMode {
    bool serve = false;
    uint16_t port = kDefaultServePort;  // 0: any free port
    std::string map_tile_origin;        // serve mode only; empty: the build's tile hosts
    // Serve mode only: (service name, origin) in the order given.
    std::vector<std::pair<std::string, std::string>> service_origins;
};

// The mode named by the arguments (the program path first); an error for a malformed
// --port, a --service-origin without "NAME=", or a --map-tile-origin or --service-origin
// without --serve. Other arguments are left to the setup step.
core::Result<LaunchMode> launch_mode(const std::vector<std::string>& arguments);

// The registrations of `run`, in order: the single-instance hand-over (unless serving), the
// state IncomingFiles, the page-load guard, the states CoreSessionHostState,
// Sw2ImportStageState and VideoMediaRegistryState, the native menu and its handler, the
// dialog, file-system, updater and process services, the setup step, the IPC handler.
void register_application(platform::AppBuilder& builder, bool hand_over_instances, const std::string& app_origin,
                          const std::string& entry_prefix);

// Runs `build` on a new thread with an 8 MiB stack and waits for it; nothing when the thread
// cannot be created.
std::optional<platform::ApplicationContext> build_context_on_large_stack(const platform::AssetStore* assets);

// The program's start-up; returns the exit status (the desktop loop returns when the main
// window is closed).
int run();

// The run-event handler: files the system asks the running application to open.
void on_run_event(platform::App& app, const platform::RunEvent& event);

}  // namespace tillerwise::shell
