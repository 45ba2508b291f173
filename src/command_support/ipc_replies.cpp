/*
 * Turns the outcomes of commands into answers on the call's responder. Host results resolve with
 * their value or reject with the error's JSON, and a failed window check rejects the call itself.
 * For asynchronous commands the call and its responder move into a task shared by the job and its
 * failure handler, so both stay alive after the starting function has returned.
 */
#include "command_support/ipc_replies.hpp"

#include <utility>

namespace tillerwise::shell {

void reject_host_error(platform::IpcResponder& responder, const host::HostSessionError& error) {
    responder.reject_json(host::host_session_error_json(error));
}

void reply_host_text(platform::IpcResponder& responder, host::HostResult<std::string>&& result) {
    if (!result) return reject_host_error(responder, result.error());
    responder.resolve_json(platform::json_string(*result));
}

void reply_host_bytes(platform::IpcResponder& responder, host::HostResult<host::PackedBytes>&& result) {
    if (!result) return reject_host_error(responder, result.error());
    const host::PackedBytes& bytes = *result;
    responder.resolve_bytes(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string not_available_message(std::string_view command) {
    return std::string(command) + " is not available in this build";
}

host::HostSessionError not_available_error(std::string_view command, std::string_view operation) {
    return host::HostSessionError::with_message(operation, host::error_code::session_unavailable,
                                                not_available_message(command));
}

// An empty result means the call has already been rejected, so the caller should return without
// answering again.
std::optional<std::string> calling_window(platform::App& app, const platform::IpcCall& call,
                                          platform::IpcResponder& responder) {
    if (call.window.empty() || app.window(call.window) == nullptr) {
        responder.reject_message("the calling webview is not a window");
        return std::nullopt;
    }
    return call.window;
}

// The call is moved from, so the caller must not read it after this returns.
void spawn_command_task(platform::App& app, platform::IpcCall& call, platform::IpcResponder responder, AsyncBody body,
                        JoinFailure joined, std::vector<std::string> keys) {
    struct Task {
        platform::IpcCall call;
        platform::IpcResponder responder;
    };
    // Shared because both callbacks need the same responder: an answer given by the body must be
    // visible to the failure handler.
    auto task = std::make_shared<Task>(Task{std::move(call), std::move(responder)});
    // The job keeps only a pointer, so the application must outlive the jobs posted here.
    platform::App* owner = &app;
    app.workers().post_ordered(std::move(keys),
                               [owner, task, body = std::move(body)] { body(*owner, task->call, task->responder); },
                               [task, joined = std::move(joined)](std::string text) {
                                   // A body can fail after it has answered; the test keeps the
                                   // failure text from becoming a second answer.
                                   if (!task->responder.answered()) joined(task->responder, std::move(text));
                               });
}

}  // namespace tillerwise::shell
