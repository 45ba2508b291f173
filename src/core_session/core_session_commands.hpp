#pragma once
// The commands of the session bridge: the JSON-text and packed session commands, the window
// envelopes, the asynchronous session commands with their blocking jobs, the host application
// commands and the session host's free functions.

#include "command_support/ipc_replies.hpp"
#include "platform/ipc/ipc.hpp"

#include <string_view>

namespace tillerwise::shell {

void register_core_session_commands(platform::IpcCommandTable& table);

// The join-failure fields of one asynchronous session command.
struct AsyncSessionCommand {
    std::string_view command;
    std::string_view operation;
    std::string_view failure_prefix;
};
// The asynchronous session commands, in the order the module declares them.
const AsyncSessionCommand* find_async_session_command(std::string_view command);
// The answer to a job of `command` that ended without a result: "session_unavailable" under
// its operation, the message its prefix followed by the pool's text.
JoinFailure session_join_failure(const AsyncSessionCommand& command);

}  // namespace tillerwise::shell
