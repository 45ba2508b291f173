#pragma once
// The IPC commands of the local stores: the SW2 log cache and its import stages, the incoming
// files, the video media registry and their range reads. Heavy bodies (the listing, the
// folder state with its repair, the saved-log preparation, range reads) run on the worker pool
// and answer from there.

#include "platform/ipc/ipc.hpp"

namespace tillerwise::shell {

void register_store_commands(platform::IpcCommandTable& table);

}  // namespace tillerwise::shell
