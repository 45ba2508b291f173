#pragma once
// The program's IPC command handler, installed by `run`: the commands of the command layer
// are registered in `ipc_commands()`; a name that none of them takes is refused by the shell
// with "Command <name> not found".

#include "platform/ipc/ipc.hpp"

namespace tillerwise::shell {

// The table of the program's commands (filled before the application is built).
platform::IpcCommandTable& ipc_commands();

bool dispatch_ipc_command(platform::App& app, platform::IpcCall& call, platform::IpcResponder& responder);

}  // namespace tillerwise::shell
