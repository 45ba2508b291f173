/*
 * Lets a second launch pass its arguments to the instance already running. The new process calls
 * hand_over_to_running_instance first, which sends one length-prefixed JSON message and waits for
 * an acknowledgement; if no name can be connected to, the process can become the instance itself
 * with InstanceListener::start. The listener's thread, in serve, reads such messages and passes
 * them to the callback. Both sides must use the same socket names. The hand-over must come before
 * the start, because it removes a socket file on which nobody listens any more and over which bind
 * would fail.
 */
#include "platform/app/single_instance.hpp"

#include "codec/hex.hpp"
#include "codec/sha256.hpp"
#include "json/record.hpp"
#include "platform/files/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::platform::InstanceMessage> {
    using M = tillerwise::shell::platform::InstanceMessage;
    static constexpr std::string_view name = "InstanceMessage";
    static constexpr auto fields = std::make_tuple(json::field("args", &M::args), json::field("cwd", &M::cwd));
    static constexpr unsigned options = json::kNoArrayForm;
};

namespace tillerwise::shell::platform {

namespace {

constexpr uint32_t kMaxMessageBytes = 4u << 20;
constexpr char kAck = 'K';

// A leading '@' selects Linux's abstract namespace, which has no file. There the length is part of
// the name: "@abc" gives a zero byte, "abc" and a length of the offset plus 4, as trailing zeros
// would make a different name. A path needs room for its final zero instead.
bool fill_address(const std::string& name, sockaddr_un& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (!name.empty() && name[0] == '@') {
        if (name.size() > sizeof address.sun_path) return false;
        address.sun_path[0] = '\0';
        std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        return true;
    }
    if (name.size() + 1 > sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    length = static_cast<socklen_t>(sizeof address);
    return true;
}

bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0 && (p.revents & events) != 0;
    }
}

bool send_all(int fd, std::string_view data, int timeout_ms) {
    while (!data.empty()) {
        if (!wait_for(fd, POLLOUT, timeout_ms)) return false;
        // MSG_NOSIGNAL turns a peer that has gone away into an error return instead of a SIGPIPE,
        // which would by default end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool receive_exact(int fd, char* out, std::size_t size, int timeout_ms) {
    while (size > 0) {
        if (!wait_for(fd, POLLIN, timeout_ms)) return false;
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The file comes first but is left out when its path does not fit in sun_path. The abstract name
// always fits: 21 characters plus 32 hex digits of the hash make 53, however long the folder.
std::vector<std::string> instance_socket_names(const std::string& cache_folder) {
    std::vector<std::string> names;
    const std::string file = cache_folder + "/instance.sock";
    if (file.size() + 1 <= sizeof(sockaddr_un::sun_path)) names.push_back(file);
    const auto digest = core::codec::sha256(cache_folder.data(), cache_folder.size());
    names.push_back("@tillerwise-instance-" + core::codec::to_hex(std::span<const uint8_t>(digest.data(), 16)));
    return names;
}

std::string encode_instance_message(const InstanceMessage& message) {
    const std::string json = core::json::encode_text(message);
    std::string out(4, '\0');
    const uint32_t size = static_cast<uint32_t>(json.size());
    // The length goes out lowest byte first: 300 is 0x12C and becomes 2C 01 00 00. serve puts it
    // together in the same order.
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i) & 0xFF);
    return out + json;
}

core::Result<InstanceMessage> decode_instance_message(std::string_view json) {
    auto decoded = core::json::decode_bytes<InstanceMessage>(json);
    if (!decoded) return core::err("invalid hand-over message: " + decoded.error().message);
    return std::move(decoded).value();
}

core::Result<HandOver> hand_over_to_running_instance(const std::vector<std::string>& socket_names,
                                                     const InstanceMessage& message, int timeout_ms) {
    for (const std::string& socket_name : socket_names) {
        sockaddr_un address{};
        socklen_t length = 0;
        if (!fill_address(socket_name, address, length)) continue;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return core::err(std::string("cannot create a socket: ") + std::strerror(errno));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            const int e = errno;
            ::close(fd);
            if (e == ECONNREFUSED && socket_name[0] != '@') ::unlink(socket_name.c_str());  // left by a crashed instance
            continue;
        }
        char ack = 0;
        const bool ok = send_all(fd, encode_instance_message(message), timeout_ms) &&
                        receive_exact(fd, &ack, 1, timeout_ms) && ack == kAck;
        ::close(fd);
        // Once a connection is made, a failure is an error and not no_instance, so the caller does
        // not take the running instance for absent.
        if (!ok) return core::err("Tillerwise is already running but did not take the files of this launch");
        return HandOver::delivered;
    }
    return HandOver::no_instance;
}

InstanceListener::~InstanceListener() { stop(); }

// Binds the first name that works and reports the collected reasons only if none does. The pipe
// and the callback are set up before the thread starts, because serve uses both without a lock.
core::Status<std::string> InstanceListener::start(const std::vector<std::string>& socket_names,
                                                  std::function<void(InstanceMessage)> deliver) {
    std::string failures;
    bool bound = false;
    for (const std::string& name : socket_names) {
        auto result = bind_name(name);
        if (result) {
            bound = true;
            break;
        }
        failures += (failures.empty() ? "" : "; ") + result.error();
    }
    if (!bound) return core::err(failures.empty() ? std::string("no socket name to listen on") : failures);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        stop();
        return core::err(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    deliver_ = std::move(deliver);
    thread_ = std::thread([this] { serve(); });
    return core::unit;
}

core::Status<std::string> InstanceListener::bind_name(const std::string& socket_name) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (!fill_address(socket_name, address, length)) return core::err("socket name too long: " + socket_name);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return core::err(std::string("cannot create a socket: ") + std::strerror(errno));
    const bool file = socket_name[0] != '@';
    // The mask gives the socket file to its owner alone. It applies to the whole process, so it is
    // put back right after bind.
    const mode_t old_mask = file ? ::umask(0077) : 0;
    const int rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length);
    const int bind_error = errno;
    if (file) ::umask(old_mask);
    if (rc != 0 || ::listen(listen_fd_, 8) != 0) {
        const int e = rc != 0 ? bind_error : errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        return core::err(system_error_text("cannot listen on", socket_name, e));
    }
    if (file) socket_file_ = socket_name;
    return core::unit;
}

// The byte in the pipe wakes serve from its endless poll, and the join comes before the
// descriptors are closed because the thread uses them. Values of -1 and the cleared path make a
// second call do nothing. It must not be called from the deliver callback, which runs on the
// thread being joined.
void InstanceListener::stop() {
    if (thread_.joinable()) {
        const char byte = 1;
        (void)!::write(stop_pipe_[1], &byte, 1);
        thread_.join();
    }
    for (int& fd : stop_pipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    if (!socket_file_.empty()) ::unlink(socket_file_.c_str());
    socket_file_.clear();
}

void InstanceListener::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        const int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ucred peer{};
        socklen_t peer_size = sizeof peer;
        // Abstract names have no file permissions, so the peer's user is checked for each
        // connection.
        const bool same_user = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 &&
                               peer.uid == ::geteuid();
        char header[4];
        if (same_user && receive_exact(client, header, 4, 5000)) {
            uint32_t size = 0;
            for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(static_cast<uint8_t>(header[i])) << (8 * i);
            std::string json(size <= kMaxMessageBytes ? size : 0, '\0');
            if (size <= kMaxMessageBytes && receive_exact(client, json.data(), json.size(), 5000)) {
                auto message = decode_instance_message(json);
                if (message) {
                    // The acknowledgement follows only after the callback has returned; in the
                    // other cases the socket is closed without a byte and the sender's
                    // receive_exact fails. The callback runs on this thread, and the next client
                    // waits for it.
                    deliver_(std::move(message).value());
                    send_all(client, std::string_view(&kAck, 1), 5000);
                }
            }
        }
        ::close(client);
    }
}

}  // namespace tillerwise::shell::platform
