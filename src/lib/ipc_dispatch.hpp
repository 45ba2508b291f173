#pragma once
// The program's IPC command handler, installed by `run`: the commands of the command layer
// are registered in `ipc_commands()`; a name that none of them takes is refused by the shell
// with "Command <name> not found".
//
// Commands that block (session operations, imports, the log cache's files) run on the worker
// pool, so that the loop that receives calls (the desktop window's, serve mode's) answers the
// others meanwhile; commands that touch one log or one cache entry keep their order there.

#include "platform/ipc/ipc.hpp"

#include <string>
#include <vector>

namespace tillerwise::shell {

// The table of the program's commands (filled before the application is built).
platform::IpcCommandTable& ipc_commands();

// Where a call runs: on the thread that received it, on the pool, or on the pool's share for
// bulk imports; after the earlier calls that name one of the same keys.
struct CommandPlacement {
    enum class Where { here, pool, bulk };
    Where where = Where::here;
    std::vector<std::string> keys;
};
CommandPlacement command_placement(const platform::IpcCall& call);

bool dispatch_ipc_command(platform::App& app, platform::IpcCall& call, platform::IpcResponder& responder);

}  // namespace tillerwise::shell
