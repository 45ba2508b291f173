/*
 * Sends POST requests over one blocking TCP socket and returns the status and body of each answer.
 * A post opens the socket on first use or after a failure, writes the request, then reads until
 * the header and its announced body length are in the buffer. Bytes past that answer stay buffered
 * for the next one. A failure closes the socket and empties the buffer, so the next post starts on
 * a new connection. Descriptor and buffer are shared without a lock, so calls on one object must
 * not overlap.
 */
#pragma once
// A minimal HTTP/1.1 client on loopback for the serve-mode benchmarks: one kept-alive
// connection, a request written whole, the answer read by its Content-Length.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::bench {

class LoopbackClient {
public:
    explicit LoopbackClient(uint16_t port) : port_(port) {}
    ~LoopbackClient() { close(); }
    // The object owns its descriptor, and a copy would close it a second time.
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // POST `path` with the bearer token; the status and body of the answer, or none when the
    // connection failed.
    std::optional<std::pair<int, std::string>> post(std::string_view path, std::string_view token,
                                                    std::string_view content_type, std::string_view body) {
        if (fd_ < 0 && !open()) return std::nullopt;
        std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nAuthorization: Bearer " + std::string(token) + "\r\nContent-Type: " +
                              std::string(content_type) + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n";
        request.append(body);
        if (!send_all(request)) return fail();
        return read_answer();
    }

private:
    bool open() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close();
            return false;
        }
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // The -1 makes a repeated close harmless and tells post to reconnect. Clearing the buffer
        // keeps leftover bytes from being read as the start of the next answer.
        fd_ = -1;
        buffer_.clear();
    }
    std::nullopt_t fail() {
        close();
        return std::nullopt;
    }
    bool send_all(std::string_view data) {
        while (!data.empty()) {
            // One send may take only part of the data, so the loop drops what was sent and goes
            // on. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool fill() {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero means the peer closed the connection, a negative value an error.
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    std::optional<std::pair<int, std::string>> read_answer() {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return fail();
        }
        const std::string head = buffer_.substr(0, end);
        // In "HTTP/1.1 200 OK" the code starts at index 9 and atoi stops at the space.
        const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
        std::size_t length = 0;
        if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos) {
            length = static_cast<std::size_t>(std::strtoull(head.c_str() + at + 16, nullptr, 10));
        }
        // With the header ending at 100 and a length of 50, the answer is complete at 154 bytes,
        // the 4 being the blank line's separator.
        while (buffer_.size() < end + 4 + length) {
            if (!fill()) return fail();
        }
        std::string body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return std::make_pair(status, std::move(body));
    }

    uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace tillerwise::bench
