#pragma once
// The HTTP/1.1 server of serve mode on one loopback socket. One thread reads the heads of the
// requests of every connection with poll, each within a time bound, and keeps at most a fixed
// number of connections that have not yet made an authorised request (a new one pushes out the
// oldest). A head is screened before any byte of its body is read: a refusal is answered at
// once and its body discarded, never stored. Requests that pass go to a few worker threads (the
// requests with the token to workers of their own), which read the body, serve it and hand a
// kept-alive connection back; event streams are taken
// over by a thread of their own (`EventStreams`), so that no stream holds a worker.

#include "base/result.hpp"
#include "platform/assets/asset_protocol.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell::platform {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent
    std::string path;    // the target before "?", percent-decoded
    std::vector<HttpHeader> headers;
    uint64_t content_length = 0;
    bool keep_alive = true;
    std::string body;

    // The first header of that name (compared without regard to ASCII case), or nullptr.
    const std::string* header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<HttpHeader> headers;
    std::string body;
    // A body of `file_length` bytes of this file from `file_offset`, read as it is sent.
    std::string file_path;
    uint64_t file_offset = 0;
    uint64_t file_length = 0;
};

// What happens to a request once its head has arrived.
struct Screening {
    enum class Action { refuse, serve, stream };
    Action action = Action::refuse;
    int status = 403;            // of a refusal
    bool authorised = false;     // the request proved it holds the token
};

struct HttpLimits {
    std::size_t head_bytes = 32 * 1024;
    std::chrono::milliseconds head_time{10000};       // from the connection or the head's first byte
    std::chrono::milliseconds idle_time{30000};       // of a kept-alive connection between requests
    std::chrono::milliseconds io_idle_time{30000};    // of a worker waiting to read or write
    std::chrono::milliseconds refusal_drain{2000};    // a refused body is read and dropped this long
    std::size_t unauthorised_connections = 64;
    std::size_t idle_authorised_connections = 64;
    std::size_t workers = 8;                          // for requests with the token, and as many for the others
    std::size_t streams = 8;                          // a newer stream closes the oldest
    std::chrono::milliseconds stream_keep_alive{15000};
    std::size_t stream_backlog_bytes = 8u << 20;      // unsent bytes of a stream that stopped reading
};

// The event streams: chunked responses of newline-terminated lines, each begun with a lone
// newline. A stream ends when its client closes, sends anything, or stops reading for too long.
class EventStreams {
public:
    explicit EventStreams(const HttpLimits& limits);
    ~EventStreams();
    void start();
    // Takes the connection over and answers it as a stream (with these extra headers); closes
    // the oldest stream beyond the cap.
    void add(int fd, std::vector<HttpHeader> headers);
    void publish(const std::string& line);
    // Ends every stream and the thread.
    void stop();
    std::size_t open_count() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

class HttpFront {
public:
    struct Handlers {
        std::function<Screening(const HttpRequest&)> screen;  // on the front thread: the head only
        std::function<HttpResponse(HttpRequest&)> serve;      // on a worker, with the body read
        std::function<void(int fd, const HttpRequest&)> stream;  // takes the connection over
    };

    explicit HttpFront(HttpLimits limits = {});
    ~HttpFront();
    // Listens on 127.0.0.1:`port` (0: any free port).
    core::Status<std::string> bind(uint16_t port);
    uint16_t port() const;
    void start(Handlers handlers);
    // Closes every connection and ends the threads; a worker finishes its request first.
    void stop();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Reads a request head (its lines without the blank line that ends it) into `request`: 0, or
// the status of the refusal (400, 411 for a body without a length, 505).
int parse_http_head(std::string_view head, HttpRequest& request);

// "HTTP/1.1 <status> <reason>\r\n"
std::string http_status_line(int status);

}  // namespace tillerwise::shell::platform
