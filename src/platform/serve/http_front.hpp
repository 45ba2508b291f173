#pragma once
// The HTTP/1.1 server of serve mode on one loopback socket. One thread reads the heads of the
// requests of every connection with poll, each within a time bound. Connections that have not
// yet made an authorised request are held up to a count: a new one pushes out the oldest that
// has sent nothing (else the oldest still sending its head), but never one younger than a grace
// time, in which a client presents its head; while every held one is that young, new ones are
// held beyond the count, up to an overflow, and only beyond that wait in the listen queue. A new
// connection's head is read as soon as it is taken in. So a client that presents its head does
// not wait behind silent ones until they outnumber the count and the overflow together, the
// connections the front takes without the token are bounded per time, and a flood of them cannot
// push out a client that is about to present the token.
// A head is screened before any byte of its body is read: a refusal is answered at once and its
// body discarded, never stored. Requests that pass go to a few worker threads (the requests with
// the token to workers of their own), which read the body as it arrives and hand the request on;
// its answer, given later from any thread, is written by a worker, which hands a kept-alive
// connection back. Event streams are taken over by a thread of their own (`EventStreams`), so
// that no stream holds a worker.

#include "base/result.hpp"
#include "platform/assets/asset_protocol.hpp"
#include "platform/files/files.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
    // A body the front spooled instead (`body` then empty): the bytes of an unnamed file, the
    // spool's prefix and then the body, mapped read-only; the file goes with the last copy.
    std::shared_ptr<const MappedFile> body_file;
    // The front's admission of a large body: its bytes count against the bound on the bodies held
    // until the last copy of this is let go.
    std::shared_ptr<const void> body_admission;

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
    std::size_t unauthorised_connections = 128;
    std::chrono::milliseconds unauthorised_grace{250};  // a connection this young is never pushed out
    std::size_t unauthorised_overflow = 256;          // held beyond the count while all held ones are young
    std::size_t idle_authorised_connections = 64;
    std::size_t workers = 8;                          // for requests with the token, and as many for the others
    std::size_t streams = 8;                          // a newer stream closes the oldest
    std::chrono::milliseconds stream_keep_alive{15000};
    std::size_t stream_backlog_bytes = 8u << 20;      // unsent bytes of a stream that stopped reading
    // Bodies of `admitted_body_min_bytes` or more held at once, in bytes (0: no bound); see BodyAdmission.
    std::size_t admitted_body_bytes = 0;
    std::size_t admitted_body_min_bytes = std::size_t{1} << 20;
    // Bodies of this size or more that the handlers' `spool` takes are written to an unnamed file
    // in `spool_folder` as they arrive, not held in memory (0: none is).
    std::size_t spool_body_min_bytes = 0;
    std::string spool_folder = "/tmp";
};

// The bound on the large request bodies held at once. A body of the minimum size or more is read
// only once it fits beside those admitted before it, or alone when none is held, however large it
// is; the requests wait their turn in the order they asked, their bytes held back by the
// connection meanwhile. An admission lasts as long as any copy of its hold.
class BodyAdmission {
public:
    BodyAdmission(std::size_t bound_bytes, std::size_t min_bytes);
    ~BodyAdmission();
    BodyAdmission(const BodyAdmission&) = delete;
    BodyAdmission& operator=(const BodyAdmission&) = delete;
    // Waits for room for `bytes` and answers the hold (null for a body below the minimum or
    // without a bound); false once stopped, when nothing is admitted.
    bool admit(uint64_t bytes, std::shared_ptr<const void>& hold);
    // Ends every wait, now and later, with false.
    void stop();
    uint64_t held_bytes() const;

    struct State;

private:
    std::shared_ptr<State> state_;  // holds given out may outlive the admission
};

// After an answer of `size` bytes has been written and freed: a large one's blocks (and its
// frame's) would stay resident between live blocks until the allocator is trimmed.
void release_heap_after_answer(std::size_t size);

// Reads `length` body bytes as read_http_body does, but writes `prefix` and then each piece as it
// comes to the file open on `fd` instead of holding them. The errno of a failed write, else 0;
// `whole` is false when the stream or a write ended first.
int spool_http_body(std::string& rest, uint64_t length, int fd, std::string_view prefix, bool& whole,
                    const std::function<std::size_t(char* into, std::size_t room)>& read);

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

// The bytes of one connection that the front holds between requests: the next head as it
// arrives, screened once it is whole. After a refusal nothing more is kept: what the client
// still sends (the refused request's body, later requests) is dropped.
class HttpIntake {
public:
    struct Next {
        enum class Kind { more, refused, request };
        Kind kind = Kind::more;
        int status = 0;  // of a refusal
        HttpRequest request;
        Screening screening;
        std::string rest;  // of a request: the bytes after its head (its body, later requests)
    };
    using Screen = std::function<Screening(const HttpRequest&)>;

    // Bytes that arrived (dropped once refused).
    void receive(std::string_view bytes);
    // What the buffered bytes make: more needed, a refusal (a head over `head_bytes` with 431, a
    // malformed one with its parse status, or the screen's), or a screened request, which takes
    // every buffered byte with it.
    Next next(const HttpLimits& limits, const Screen& screen);
    bool refused() const { return refused_; }
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::string buffer_;
    bool refused_ = false;
};

// Reads `length` body bytes of a request: first from `rest` (the bytes after the head), the
// remainder with `read` (which fills at most the room it is given and answers the count, 0 at the
// end of the stream or a failure). The body's capacity for the announced length (and 64 KiB) is
// reserved as address space; its room is written as bytes arrive, never ahead of them by more
// than it already holds (and 64 KiB), so an announced length takes no memory before its bytes
// come. Bytes after the body stay in `rest`, for the next request. False when the stream ends
// first.
bool read_http_body(std::string& rest, uint64_t length, std::string& body,
                    const std::function<std::size_t(char* into, std::size_t room)>& read);

// Waits for the descriptor to be ready for `events`; false after `idle` without, or on an error.
bool wait_for(int fd, short events, std::chrono::milliseconds idle);
// Sends all of `data` on a non-blocking socket, waiting at most `idle` each time it is full.
bool send_all(int fd, std::string_view data, std::chrono::milliseconds idle);
// A response head: the status line, the headers and the blank line.
std::string head_text(int status, const std::vector<HttpHeader>& headers);

// The answer of one request; called once, now or later, from any thread.
using HttpRespond = std::function<void(HttpResponse)>;

class HttpFront {
public:
    struct Handlers {
        std::function<Screening(const HttpRequest&)> screen;  // on the front thread: the head only
        std::function<void(HttpRequest&, HttpRespond)> serve;  // on a worker, with the body read
        std::function<void(int fd, const HttpRequest&)> stream;  // takes the connection over
        // On a worker, for a body of `spool_body_min_bytes` or more: what to write before it in
        // its spool, or nothing to hold it in memory.
        std::function<std::optional<std::string>(const HttpRequest&)> spool;
        std::vector<HttpHeader> refusal_headers;                  // carried by every refusal too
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
    std::shared_ptr<State> state_;  // answers given after the front has gone find it gone
};

// Reads a request head (its lines without the blank line that ends it) into `request`: 0, or
// the status of the refusal (400, 411 for a body without a length, 505).
int parse_http_head(std::string_view head, HttpRequest& request);

// "HTTP/1.1 <status> <reason>\r\n"
std::string http_status_line(int status);

}  // namespace tillerwise::shell::platform
