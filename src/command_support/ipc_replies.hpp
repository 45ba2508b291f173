#pragma once
// Reply helpers shared by the command wrappers: session results and errors in their IPC forms,
// the answer of a command whose subsystem this build does not carry, and the detached task of
// an asynchronous command.

#include "host_base/host_session_error.hpp"
#include "host_base/session_operation.hpp"
#include "json/record.hpp"
#include "platform/app/app.hpp"
#include "platform/ipc/ipc.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell {

// A HostSessionError as the call's error value (its JSON object).
void reject_host_error(platform::IpcResponder& responder, const host::HostSessionError& error);
// Success: the text as one JSON string; failure: the error object.
void reply_host_text(platform::IpcResponder& responder, host::HostResult<std::string>&& result);
// Success: the bytes as the raw reply body; failure: the error object.
void reply_host_bytes(platform::IpcResponder& responder, host::HostResult<host::PackedBytes>&& result);

// A record or JSON value as the reply value.
template <typename T>
void resolve_record(platform::IpcResponder& responder, const T& value) {
    responder.resolve_json(core::json::encode_text(value));
}

// "<command> is not available in this build" (a message), for a command whose subsystem is
// not built yet.
std::string not_available_message(std::string_view command);
// The same as a HostSessionError ("session_unavailable") under the operation's name.
host::HostSessionError not_available_error(std::string_view command, std::string_view operation);

// The managed state of type T, or the shell's message for a state that was never managed.
template <typename T>
std::shared_ptr<T> managed_state(platform::App& app, const platform::IpcCall& call, platform::IpcResponder& responder) {
    auto state = app.state<T>();
    if (!state) {
        responder.reject_message("state not managed for field `state` on command `" + call.command +
                                 "`. You must call `.manage()` before using this command");
    }
    return state;
}

// The calling window's label, or the shell's message that the caller is not a window.
std::optional<std::string> calling_window(platform::App& app, const platform::IpcCall& call,
                                          platform::IpcResponder& responder);

// The pool's key of the jobs that work on the resident session: they run one after another, in
// the order they came, so that those waiting for the session hold no thread.
inline constexpr std::string_view kSessionLane = "session";

// Starts the detached task of an asynchronous command on the application's worker pool (after
// the earlier jobs of the same `keys`): the task owns the call and the reply channel and runs
// `body`; when the job ends by a failure, `joined` answers with the pool's text instead.
using AsyncBody = std::function<void(platform::App& app, platform::IpcCall& call, platform::IpcResponder& responder)>;
using JoinFailure = std::function<void(platform::IpcResponder& responder, std::string pool_text)>;
void spawn_command_task(platform::App& app, platform::IpcCall& call, platform::IpcResponder responder, AsyncBody body,
                        JoinFailure joined, std::vector<std::string> keys = {});

}  // namespace tillerwise::shell
