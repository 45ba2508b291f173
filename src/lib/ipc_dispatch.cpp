#include "lib/ipc_dispatch.hpp"

namespace tillerwise::shell {

platform::IpcCommandTable& ipc_commands() {
    static platform::IpcCommandTable table;
    return table;
}

bool dispatch_ipc_command(platform::App& app, platform::IpcCall& call, platform::IpcResponder& responder) {
    return ipc_commands().dispatch(app, call, responder);
}

}  // namespace tillerwise::shell
