#include "lib/ipc_dispatch.hpp"

#include "lib/ipc_commands.hpp"
#include "lib/store_commands.hpp"
#include "lib/track_benchmark_commands.hpp"
#include "platform/app.hpp"

#include <exception>

namespace tillerwise::shell {

platform::IpcCommandTable& ipc_commands() {
    static platform::IpcCommandTable table = [] {
        platform::IpcCommandTable commands;
        register_ipc_commands(commands);
        register_store_commands(commands);
#ifdef TW_TRACK_BENCHMARK_COMMANDS
        // Test builds only: the developer track benchmark's configuration and results.
        register_track_benchmark_commands(commands);
#else
        register_track_benchmark_off(commands);
#endif
        return commands;
    }();
    return table;
}

bool dispatch_ipc_command(platform::App& app, platform::IpcCall& call, platform::IpcResponder& responder) {
    // A command that fails by an exception has given up its reply channel, which then answers
    // that the command ended without a reply.
    try {
        return ipc_commands().dispatch(app, call, responder);
    } catch (const std::exception& e) {
        app.log(platform::LogLevel::error, "command " + call.command + " failed: " + e.what());
    } catch (...) {
        app.log(platform::LogLevel::error, "command " + call.command + " failed");
    }
    return true;
}

}  // namespace tillerwise::shell
