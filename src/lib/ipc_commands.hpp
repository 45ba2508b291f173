#pragma once
// The program's command set: every name the page may call, with its wrapper. Commands of
// subsystems that this build does not carry are present by name and answer that they are not
// available; the local stores register their own bodies over them afterwards
// (IpcCommandTable::add replaces an entry of the same name).

#include "platform/ipc/ipc.hpp"

#include <span>
#include <string_view>

namespace tillerwise::shell {

// The 107 command names of the command set.
std::span<const std::string_view> ipc_command_names();

// Registers the whole command set on `table`.
void register_ipc_commands(platform::IpcCommandTable& table);

}  // namespace tillerwise::shell
