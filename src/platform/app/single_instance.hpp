#pragma once
// The single-instance hand-over: a Unix socket in the application's cache folder (or, when
// that path is too long for a socket address or the folder cannot be made, an abstract socket
// named from a hash of the folder). A second launch sends its arguments and working directory
// and exits once the running instance has taken them; only processes of the same user are
// heard.

#include "base/result.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tillerwise::shell::platform {

struct InstanceMessage {
    std::vector<std::string> args;  // the second process's arguments, its program path first
    std::string cwd;
};

// The names a running instance may listen on, in the order they are tried:
// "<cache folder>/instance.sock" (left out when too long for a socket address), then the
// abstract "@tillerwise-instance-<hash of the folder>".
std::vector<std::string> instance_socket_names(const std::string& cache_folder);

// The wire form: a 4-byte little-endian length and the message as JSON {"args": [...], "cwd": "..."}.
std::string encode_instance_message(const InstanceMessage& message);
core::Result<InstanceMessage> decode_instance_message(std::string_view json);

enum class HandOver { delivered, no_instance };

// Hands the message to a running instance listening on one of the names. `no_instance` when
// none listens (a stale socket file is removed); an error when an instance exists but did not
// take the message in time.
core::Result<HandOver> hand_over_to_running_instance(const std::vector<std::string>& socket_names,
                                                     const InstanceMessage& message, int timeout_ms = 10000);

// Listens for second launches on a thread of its own and passes each message to `deliver`
// (which must be quick; it normally posts to the main loop).
class InstanceListener {
public:
    InstanceListener() = default;
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    // Listens on the first of the names that can be bound.
    core::Status<std::string> start(const std::vector<std::string>& socket_names,
                                    std::function<void(InstanceMessage)> deliver);
    void stop();

private:
    core::Status<std::string> bind_name(const std::string& socket_name);
    void serve();

    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::string socket_file_;  // removed on stop; empty for an abstract socket
    std::function<void(InstanceMessage)> deliver_;
    std::thread thread_;
};

}  // namespace tillerwise::shell::platform
