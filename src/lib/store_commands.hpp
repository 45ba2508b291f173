#pragma once
// The IPC commands of the local stores: the SW2 log cache and its import stages, the incoming
// files, the video media registry and their range reads. Heavy bodies (the listing, the
// folder state with its repair, the saved-log preparation, range reads) run on the worker pool
// and answer from there.

#include "platform/ipc/ipc.hpp"

namespace tillerwise::shell {

void register_store_commands(platform::IpcCommandTable& table);

// Installs the import framework's saved-log preparation as the log cache's packed command calls
// it (register_store_commands does this too); for tools that call the cache without the table.
void install_saved_log_open_preparer();

}  // namespace tillerwise::shell
