#pragma once
// The shell's own services for the page, called as IPC commands named "shell:<service>.<op>":
// the shell's version, open and save dialogs, file writes to dialog-picked paths, handles,
// process restart and the updater. Every call is checked against the permission table of the
// configuration before it runs.

#include "platform/ipc/ipc.hpp"

#include <string_view>

namespace tillerwise::shell::platform {

class App;

inline constexpr std::string_view kShellServicePrefix = "shell:";

// Header of "shell:fs.write_file" (percent-encoded UTF-8 path) and of "shell:fs.write".
inline constexpr std::string_view kPathHeader = "x-tillerwise-path";
inline constexpr std::string_view kHandleHeader = "x-tillerwise-rid";

// Event name of the progress channel `id` of a long call (the updater's download).
std::string channel_event_name(std::string_view id);

void dispatch_shell_service(App& app, IpcCall& call, IpcResponder responder, bool local);

}  // namespace tillerwise::shell::platform
