#include "platform/serve/http_front.hpp"

#include "base/large_buffer.hpp"

#include "platform/web/url.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tillerwise::shell::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (core::text::equals_ascii_ignoring_case(trim_spaces(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 206: return "Partial Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

}  // namespace

int parse_http_head(std::string_view head, HttpRequest& request) {
    auto next_line = [&head]() {
        const std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    std::string_view line = next_line();
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string_view version = line.substr(sp2 + 1);
    if (request.method.empty() || request.target.empty() || request.target.front() != '/') return 400;
    for (char c : request.method) {
        if (c < 'A' || c > 'Z') return 400;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return version.starts_with("HTTP/") ? 505 : 400;
    bool has_length = false;
    while (!head.empty()) {
        line = next_line();
        if (line.empty()) continue;
        if (line.front() == ' ' || line.front() == '\t') return 400;  // folded lines are obsolete
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return 400;
        const std::string_view name = line.substr(0, colon);
        for (char c : name) {
            if (c <= ' ' || c == 0x7f) return 400;
        }
        const std::string_view value = trim_spaces(line.substr(colon + 1));
        if (core::text::equals_ascii_ignoring_case(name, "Content-Length")) {
            if (value.empty() || value.size() > 18) return 400;
            uint64_t n = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return 400;
                n = n * 10 + static_cast<uint64_t>(c - '0');
            }
            if (has_length && n != request.content_length) return 400;
            has_length = true;
            request.content_length = n;
        } else if (core::text::equals_ascii_ignoring_case(name, "Transfer-Encoding")) {
            return 411;  // bodies come with their length
        }
        request.headers.push_back({std::string(name), std::string(value)});
    }
    const std::string* connection = request.header("Connection");
    request.keep_alive = version == "HTTP/1.1" ? !(connection && has_token(*connection, "close"))
                                               : (connection && has_token(*connection, "keep-alive"));
    request.path = percent_decode(std::string_view(request.target).substr(0, request.target.find('?')));
    return 0;
}

// Waits for the descriptor to be ready for `events`; false after `idle` without, or on an error.
bool wait_for(int fd, short events, milliseconds idle) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, static_cast<int>(idle.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        return (p.revents & events) != 0 || (p.revents & (POLLHUP | POLLERR)) == 0;
    }
}

bool send_all(int fd, std::string_view data, milliseconds idle) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT, idle)) return false;
        } else {
            return false;
        }
    }
    return true;
}

std::string head_text(int status, const std::vector<HttpHeader>& headers) {
    std::string out = http_status_line(status);
    for (const HttpHeader& h : headers) out += h.name + ": " + h.value + "\r\n";
    out += "\r\n";
    return out;
}

namespace {

std::string chunk(std::string_view data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

void wake(int event_fd) {
    const uint64_t one = 1;
    (void)!::write(event_fd, &one, sizeof one);
}

void drain_wake(int event_fd) {
    uint64_t count = 0;
    (void)!::read(event_fd, &count, sizeof count);
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
    for (const HttpHeader& h : headers) {
        if (core::text::equals_ascii_ignoring_case(h.name, name)) return &h.value;
    }
    return nullptr;
}

std::string http_status_line(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
}

// ---- event streams ------------------------------------------------------------------------

struct EventStreams::State {
    struct Stream {
        int fd;
        std::string outbox;
    };

    HttpLimits limits;
    int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::thread thread;
    mutable std::mutex mutex;
    std::list<Stream> streams;  // oldest first; changed on the thread only
    std::vector<std::pair<int, std::vector<HttpHeader>>> incoming;
    bool stopping = false;

    // Sends what the socket takes now; false when the stream is to be closed.
    static bool flush(Stream& s, std::size_t backlog_limit) {
        while (!s.outbox.empty()) {
            const ssize_t n = ::send(s.fd, s.outbox.data(), s.outbox.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                s.outbox.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && s.outbox.size() <= backlog_limit;
            }
        }
        return true;
    }
    static void finish(Stream& s) {
        s.outbox += "0\r\n\r\n";
        (void)flush(s, SIZE_MAX);
        ::shutdown(s.fd, SHUT_RDWR);
        ::close(s.fd);
    }

    void loop() {
        auto next_keep_alive = Clock::now() + limits.stream_keep_alive;
        std::vector<pollfd> polls;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (stopping) {
                for (Stream& s : streams) finish(s);
                streams.clear();
                for (auto& [fd, headers] : incoming) ::close(fd);
                incoming.clear();
                return;
            }
            for (auto& [fd, headers] : incoming) {
                headers.push_back({"Content-Type", "application/x-ndjson"});
                headers.push_back({"Cache-Control", "no-store"});
                headers.push_back({"Transfer-Encoding", "chunked"});
                streams.push_back({fd, head_text(200, headers) + chunk("\n")});
                while (streams.size() > limits.streams) {
                    finish(streams.front());
                    streams.pop_front();
                }
            }
            incoming.clear();
            if (Clock::now() >= next_keep_alive) {
                for (Stream& s : streams) s.outbox += chunk("\n");
                next_keep_alive = Clock::now() + limits.stream_keep_alive;
            }
            for (auto it = streams.begin(); it != streams.end();) {
                if (flush(*it, limits.stream_backlog_bytes)) {
                    ++it;
                } else {
                    ::close(it->fd);
                    it = streams.erase(it);
                }
            }
            polls.assign(1, pollfd{wake_fd, POLLIN, 0});
            for (const Stream& s : streams) {
                polls.push_back({s.fd, static_cast<short>(POLLIN | POLLRDHUP | (s.outbox.empty() ? 0 : POLLOUT)), 0});
            }
            const auto wait = std::chrono::duration_cast<milliseconds>(next_keep_alive - Clock::now());
            lock.unlock();
            const int rc = ::poll(polls.data(), polls.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)) + 1);
            lock.lock();
            if (rc <= 0) continue;
            if (polls[0].revents != 0) drain_wake(wake_fd);
            // A client that closes its side, or sends anything at all, is gone.
            std::size_t i = 1;
            for (auto it = streams.begin(); it != streams.end(); ++i) {
                if (i < polls.size() && (polls[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                    ::close(it->fd);
                    it = streams.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
};

EventStreams::EventStreams(const HttpLimits& limits) : state_(std::make_unique<State>()) { state_->limits = limits; }

EventStreams::~EventStreams() { stop(); }

void EventStreams::start() {
    State* s = state_.get();
    s->thread = std::thread([s] { s->loop(); });
}

void EventStreams::add(int fd, std::vector<HttpHeader> headers) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping) {
            ::close(fd);
            return;
        }
        state_->incoming.emplace_back(fd, std::move(headers));
    }
    wake(state_->wake_fd);
}

void EventStreams::publish(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (State::Stream& s : state_->streams) s.outbox += chunk(line);
    }
    wake(state_->wake_fd);
}

void EventStreams::stop() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    wake(state_->wake_fd);
    if (state_->thread.joinable()) state_->thread.join();
    if (state_->wake_fd >= 0) {
        ::close(state_->wake_fd);
        state_->wake_fd = -1;
    }
}

std::size_t EventStreams::open_count() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->streams.size();
}

// ---- one connection's bytes ----------------------------------------------------------------

void HttpIntake::receive(std::string_view bytes) {
    if (!refused_) buffer_.append(bytes);
}

HttpIntake::Next HttpIntake::next(const HttpLimits& limits, const Screen& screen) {
    Next out;
    if (refused_) {
        buffer_.clear();
        return out;
    }
    const auto refuse = [&](int status) {
        refused_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
        out.kind = Next::Kind::refused;
        out.status = status;
        return std::move(out);
    };
    // A head ends at its first blank line; one that has not ended within the limit is refused.
    const std::size_t end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 > limits.head_bytes) {
        if (buffer_.size() > limits.head_bytes || end != std::string::npos) return refuse(431);
        return out;
    }
    if (const int status = parse_http_head(std::string_view(buffer_).substr(0, end + 2), out.request); status != 0) {
        return refuse(status);
    }
    out.screening = screen(out.request);
    if (out.screening.action == Screening::Action::refuse) return refuse(out.screening.status);
    out.kind = Next::Kind::request;
    out.rest = buffer_.substr(end + 4);
    buffer_.clear();
    return out;
}

bool read_http_body(std::string& rest, uint64_t length, std::string& body,
                    const std::function<std::size_t(char* into, std::size_t room)>& read) {
    body.clear();
    if (rest.size() >= length) {
        body = rest.substr(0, static_cast<std::size_t>(length));
        rest.erase(0, static_cast<std::size_t>(length));
        return true;
    }
    body = std::move(rest);
    rest.clear();
    constexpr std::size_t kStep = std::size_t{64} << 10;
    // The whole body's capacity, and 64 KiB more for a head put before it, is reserved at once as
    // address space only: no page of it is written until the room below grows over it, and the
    // room never has to move (a room grown by doubling would copy the body's bytes and fault in
    // about twice its size). Where it cannot be had the room moves as it grows.
    try {
        body.reserve(static_cast<std::size_t>(length) + kStep);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // `at` bytes have come; the room after them is the body's own size, each byte of which is
    // cleared once, as the room grows.
    std::size_t at = body.size();
    while (at < length) {
        if (at == body.size()) {
            // Room for what has come so far again (at least 64 KiB), never past the length.
            const uint64_t grown = at + std::max<uint64_t>(at, kStep);
            body.resize(static_cast<std::size_t>(std::min<uint64_t>(grown, length)));
        }
        const std::size_t room = body.size() - at;
        const std::size_t got = read(body.data() + at, room);
        if (got == 0) {
            body.resize(at);
            return false;
        }
        at += std::min(got, room);
    }
    return true;
}

void release_heap_after_answer(std::size_t size) {
    constexpr std::size_t kLargeAnswerBytes = std::size_t{1} << 20;
    if (size >= kLargeAnswerBytes) core::release_free_heap();
}

int spool_http_body(std::string& rest, uint64_t length, int fd, std::string_view prefix, bool& whole,
                    const std::function<std::size_t(char* into, std::size_t room)>& read) {
    whole = false;
    const auto put = [fd](const char* data, std::size_t size) {
        return write_all(fd, {reinterpret_cast<const uint8_t*>(data), size}) ? 0 : (errno != 0 ? errno : EIO);
    };
    if (const int e = put(prefix.data(), prefix.size())) return e;
    const auto first = static_cast<std::size_t>(std::min<uint64_t>(rest.size(), length));
    if (const int e = put(rest.data(), first)) return e;
    rest.erase(0, first);
    uint64_t at = first;
    if (at < length) {
        std::string piece(static_cast<std::size_t>(std::min<uint64_t>(length - at, std::size_t{256} << 10)), '\0');
        while (at < length) {
            const std::size_t room = static_cast<std::size_t>(std::min<uint64_t>(piece.size(), length - at));
            const std::size_t got = std::min(read(piece.data(), room), room);
            if (got == 0) return 0;
            if (const int e = put(piece.data(), got)) return e;
            at += got;
        }
    }
    whole = true;
    return 0;
}

struct BodyAdmission::State {
    std::size_t bound;
    std::size_t min_bytes;
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t held = 0;
    uint64_t next_ticket = 0;  // the turn of the next request to ask
    uint64_t serving = 0;      // the turn that may be admitted now
    bool stopped = false;
};

BodyAdmission::BodyAdmission(std::size_t bound_bytes, std::size_t min_bytes) : state_(std::make_shared<State>()) {
    state_->bound = bound_bytes;
    state_->min_bytes = min_bytes;
}

BodyAdmission::~BodyAdmission() { stop(); }

bool BodyAdmission::admit(uint64_t bytes, std::shared_ptr<const void>& hold) {
    hold.reset();
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.stopped) return false;
    if (s.bound == 0 || bytes < s.min_bytes) return true;
    const uint64_t ticket = s.next_ticket++;
    s.changed.wait(lock, [&] {
        return s.stopped || (ticket == s.serving && (s.held == 0 || s.held + bytes <= s.bound));
    });
    if (s.stopped) return false;
    ++s.serving;
    s.held += bytes;
    lock.unlock();
    s.changed.notify_all();  // the next turn may fit too
    std::shared_ptr<State> owner = state_;
    hold = std::shared_ptr<const void>(owner.get(), [owner, bytes](const void*) {
        {
            std::lock_guard<std::mutex> released(owner->mutex);
            owner->held -= bytes;
        }
        owner->changed.notify_all();
    });
    return true;
}

void BodyAdmission::stop() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopped = true;
    }
    state_->changed.notify_all();
}

uint64_t BodyAdmission::held_bytes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->held;
}

// ---- the front and its workers ------------------------------------------------------------

struct HttpFront::State : std::enable_shared_from_this<HttpFront::State> {
    struct Connection {
        int fd;
        HttpIntake intake;
        Clock::time_point opened;    // since when it is held (again, after a request)
        Clock::time_point deadline;  // of its head, of its idling, or of the drain after a refusal
        bool authorised;             // made an authorised request before
        bool sending = false;        // bytes of a head have arrived
        std::list<Connection>::iterator self{};  // its place in the list, for its readiness events
    };
    struct Job {
        int fd;
        HttpRequest request;
        std::string rest;  // bytes after the head, then after the body
        bool authorised;
        int pool;
        std::optional<HttpResponse> response;  // set: the answer to write
    };

    HttpLimits limits;
    std::unique_ptr<BodyAdmission> admission;
    Handlers handlers;
    int listen_fd = -1;
    int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    uint16_t port = 0;
    std::thread front;
    std::vector<std::thread> workers;

    // Requests that carry the token have workers of their own: a client that is slow to take
    // pages or media (a paused video) never delays a command.
    std::mutex mutex;
    std::condition_variable work_wake[2];
    std::deque<Job> jobs[2];  // [0] requests with the token, [1] the others
    std::vector<Connection> returned;
    std::set<int> busy;                             // descriptors that workers hold
    std::map<uint64_t, int> awaiting;               // requests being answered: their descriptors
    uint64_t next_request = 0;
    bool stopping = false;

    std::list<Connection> connections;  // the front thread's, oldest first
    // Readiness of the listening socket, the wake and the held connections, whose cost does not
    // grow with the number held (each one's event names it).
    int epoll_fd = -1;
    char listen_tag = 0, wake_tag = 0;
    bool listening = false;

    bool counted(const Connection& c, bool authorised) const {
        return c.authorised == authorised && !(authorised && c.intake.refused());
    }
    std::size_t count(bool authorised) const {
        std::size_t n = 0;
        for (const Connection& c : connections) n += counted(c, authorised);
        return n;
    }
    // The connection a new one of its class pushes out: of the unauthorised ones past the grace
    // time the oldest refused one, else the oldest that has sent nothing, else the oldest still
    // sending its head; of the authorised idle ones the oldest.
    std::list<Connection>::iterator victim(bool authorised, Clock::time_point now) {
        auto found = connections.end();
        int rank = 3;
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (!counted(*it, authorised)) continue;
            if (authorised) return it;
            if (now - it->opened < limits.unauthorised_grace) continue;
            const int r = it->intake.refused() ? 0 : it->sending ? 2 : 1;
            if (r < rank) {
                rank = r;
                found = it;
            }
        }
        return found;
    }
    bool full(bool authorised) const {
        const std::size_t cap = authorised ? limits.idle_authorised_connections : limits.unauthorised_connections;
        return cap > 0 && count(authorised) >= cap;
    }
    // A new unauthorised connection may be taken now: below the cap, one can be pushed out, or
    // (all being young) it is held beyond the cap within the overflow.
    bool room_for_new(Clock::time_point now) {
        return !full(false) || victim(false, now) != connections.end() ||
               count(false) < limits.unauthorised_connections + limits.unauthorised_overflow;
    }
    void make_room(bool authorised, Clock::time_point now) {
        while (full(authorised)) {
            auto it = victim(authorised, now);
            if (it == connections.end()) return;  // all young: held beyond the cap for now
            drop(it);
        }
    }
    // Holds the connection, watched for its bytes.
    std::list<Connection>::iterator admit(Connection c, Clock::time_point now) {
        make_room(c.authorised, now);
        const auto it = connections.insert(connections.end(), std::move(c));
        it->self = it;
        epoll_event event{EPOLLIN, {}};
        event.data.ptr = &*it;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, it->fd, &event);
        return it;
    }
    void unwatch(int fd) { ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr); }
    void drop(std::list<Connection>::iterator it) {
        unwatch(it->fd);
        ::close(it->fd);
        connections.erase(it);
    }
    // Reads what has arrived on a held connection: closed at the end of its stream, let go when it
    // was taken over.
    void read_held(std::list<Connection>::iterator it) {
        bool taken = false;
        if (!on_readable(*it, taken)) return drop(it);
        if (taken) connections.erase(it);
    }

    // A refusal's whole answer: `body` of `type`, the connection then closed.
    std::string refusal_text(int status, std::string_view type, const std::string& body) const {
        std::vector<HttpHeader> headers = {
            {"Content-Type", std::string(type)}, {"Content-Length", std::to_string(body.size())}, {"Connection", "close"}};
        headers.insert(headers.end(), handlers.refusal_headers.begin(), handlers.refusal_headers.end());
        return head_text(status, headers) + body;
    }

    void refuse(Connection& c, int status) {
        const std::string response = refusal_text(status, "text/plain", status == 403 ? "forbidden" : reason_phrase(status));
        (void)::send(c.fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(c.fd, SHUT_WR);
        c.deadline = Clock::now() + limits.refusal_drain;
    }

    // Screens the head in the intake once it is whole; `taken` when the connection left the list
    // for a worker or a stream.
    void process(Connection& c, bool& taken) {
        HttpIntake::Next next = c.intake.next(limits, handlers.screen);
        if (next.kind == HttpIntake::Next::Kind::more) return;
        if (next.kind == HttpIntake::Next::Kind::refused) return refuse(c, next.status);
        taken = true;
        unwatch(c.fd);
        if (next.screening.action == Screening::Action::stream) {
            handlers.stream(c.fd, next.request);
            return;
        }
        const int pool = next.screening.authorised ? 0 : 1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            busy.insert(c.fd);
            jobs[pool].push_back({c.fd, std::move(next.request), std::move(next.rest),
                                  c.authorised || next.screening.authorised, pool, std::nullopt});
        }
        work_wake[pool].notify_one();
    }

    // Reads what has arrived, a bounded amount per round so that one fast sender cannot keep
    // the front from the others (what a refused connection sends is dropped).
    bool on_readable(Connection& c, bool& taken) {
        char scratch[16384];
        for (int round = 0; round < 8; ++round) {
            const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;
            if (c.intake.refused()) continue;
            if (c.intake.buffered() == 0) c.deadline = std::min(c.deadline, Clock::now() + limits.head_time);
            c.sending = true;
            c.intake.receive(std::string_view(scratch, static_cast<std::size_t>(n)));
            process(c, taken);
            if (taken) return true;
        }
        return true;
    }

    void set_listening(bool on) {
        if (on == listening) return;
        epoll_event event{on ? static_cast<uint32_t>(EPOLLIN) : 0u, {}};
        event.data.ptr = &listen_tag;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &event);
        listening = on;
    }

    void front_loop() {
        epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{EPOLLIN, {}};
        event.data.ptr = &listen_tag;
        if (epoll_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &event) != 0) {
            if (epoll_fd >= 0) ::close(epoll_fd);
            epoll_fd = -1;
            return;
        }
        listening = true;
        event.data.ptr = &wake_tag;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event);
        std::vector<epoll_event> events(256);
        std::vector<Connection> back;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) break;
                back.swap(returned);
            }
            // A connection back from a worker may already hold its next head, or be closed by its
            // client (then it takes no room from the kept-alive ones).
            for (Connection& c : back) {
                char byte;
                if (::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                    ::close(c.fd);
                    continue;
                }
                const auto now = Clock::now();
                c.opened = now;
                c.sending = c.intake.buffered() > 0;
                c.deadline = now + (c.sending ? limits.head_time : limits.idle_time);
                const auto it = admit(std::move(c), now);
                bool taken = false;
                process(*it, taken);
                if (taken) connections.erase(it);
            }
            back.clear();
            auto now = Clock::now();
            const bool accepting = room_for_new(now);
            set_listening(accepting);
            auto soonest = Clock::time_point::max();
            for (const Connection& c : connections) {
                soonest = std::min(soonest, c.deadline);
                // While full of young connections, the next one to come of age makes room.
                if (!accepting && !c.authorised) soonest = std::min(soonest, c.opened + limits.unauthorised_grace);
            }
            int timeout = -1;
            if (soonest != Clock::time_point::max()) {
                timeout = static_cast<int>(
                    std::max<int64_t>(std::chrono::duration_cast<milliseconds>(soonest - now).count() + 1, 0));
            }
            const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
            if (n < 0 && errno != EINTR) break;
            // Heads that arrived first: a client that presents one is not pushed out below.
            bool incoming = false;
            for (int i = 0; i < n; ++i) {
                void* tag = events[static_cast<std::size_t>(i)].data.ptr;
                if (tag == &wake_tag) {
                    drain_wake(wake_fd);
                } else if (tag == &listen_tag) {
                    incoming = true;
                } else {
                    read_held(static_cast<Connection*>(tag)->self);
                }
            }
            now = Clock::now();
            // A bounded number a round, so that the connections back from the workers and the
            // others' bytes are seen to between them.
            for (int taken_in = 0; incoming && taken_in < 64 && room_for_new(now); ++taken_in) {
                const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                // A head that is there already is read at once, before newer ones push it out.
                read_held(admit({fd, {}, now, now + limits.head_time, false}, now));
            }
            for (auto it = connections.begin(); it != connections.end();) {
                const auto next = std::next(it);
                if (it->deadline <= now) drop(it);
                it = next;
            }
        }
        for (Connection& c : connections) ::close(c.fd);
        connections.clear();
        ::close(epoll_fd);
        epoll_fd = -1;
    }

    void worker_loop(int pool) {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                work_wake[pool].wait(lock, [this, pool] { return stopping || !jobs[pool].empty(); });
                if (stopping) return;
                job = std::move(jobs[pool].front());
                jobs[pool].pop_front();
            }
            if (!job.response) {
                start(std::move(job));
                continue;
            }
            const bool keep = answer(job);
            std::lock_guard<std::mutex> lock(mutex);
            busy.erase(job.fd);
            if (keep && !stopping) {
                Connection c{job.fd, {}, {}, {}, job.authorised};
                c.intake.receive(job.rest);
                returned.push_back(std::move(c));
                wake(wake_fd);
            } else {
                ::close(job.fd);
            }
        }
    }

    void finish_without_answer(const Job& job) {
        std::lock_guard<std::mutex> lock(mutex);
        busy.erase(job.fd);
        ::close(job.fd);
    }

    // Reads the body and hands the request to the program; its answer comes back as a job.
    void start(Job job) {
        HttpRequest& request = job.request;
        const uint64_t length = request.content_length;
        if (length > 0) {
            std::optional<std::string> prefix;
            if (limits.spool_body_min_bytes > 0 && length >= limits.spool_body_min_bytes && handlers.spool) {
                prefix = handlers.spool(request);
            }
            // A large body waits for room before its first byte is read (or its client told to go
            // on). A spooled one too: the bound keeps its parses to a few at a time.
            if (!admission->admit(length, request.body_admission)) return finish_without_answer(job);
            const std::string* expect = request.header("Expect");
            if (expect && core::text::equals_ascii_ignoring_case(*expect, "100-continue") && job.rest.size() < length &&
                !send_all(job.fd, http_status_line(100) + "\r\n", limits.io_idle_time)) {
                return finish_without_answer(job);
            }
            const int fd = job.fd;
            const milliseconds idle = limits.io_idle_time;
            const auto read = [fd, idle](char* into, std::size_t room) {
                for (;;) {
                    const ssize_t got = ::recv(fd, into, room, MSG_DONTWAIT);
                    if (got > 0) return static_cast<std::size_t>(got);
                    if (got < 0 && errno == EINTR) continue;
                    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLIN, idle)) continue;
                    return std::size_t{0};
                }
            };
            if (prefix) {
                if (!spool(job, *prefix, read)) return;
            } else if (!read_http_body(job.rest, length, request.body, read)) {
                return finish_without_answer(job);
            }
        }
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                busy.erase(job.fd);
                ::close(job.fd);
                return;
            }
            id = next_request++;
            awaiting[id] = job.fd;
        }
        auto held = std::make_shared<Job>(std::move(job));
        std::weak_ptr<State> self = weak_from_this();
        handlers.serve(held->request, [self, id, held](HttpResponse response) {
            auto state = self.lock();
            if (!state) return;
            const int pool = held->pool;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                // Answered once; at the stop its connection is closed there, unanswered.
                if (state->stopping || state->awaiting.erase(id) == 0) return;
                held->response = std::move(response);
                state->jobs[pool].push_back(std::move(*held));
            }
            state->work_wake[pool].notify_one();
        });
    }

    // Writes the request's body to an unnamed file in the spool folder and maps it as the request's
    // `body_file`; false when the request is done with: its client went (closed unanswered) or
    // the file could not be made or written (answered 500 with the reason, the rest of the body
    // read and dropped for a while so that the client sees the answer, then closed).
    bool spool(Job& job, const std::string& prefix, const std::function<std::size_t(char*, std::size_t)>& read) {
        HttpRequest& request = job.request;
        int error = 0;
        bool whole = false;
        const int file = create_unnamed_file(limits.spool_folder);
        if (file < 0) {
            error = errno;
        } else {
            error = spool_http_body(job.rest, request.content_length, file, prefix, whole, read);
            if (error == 0 && whole) {
                auto mapped = MappedFile::map(file, "the upload's spool");
                if (mapped) {
                    request.body_file = std::make_shared<const MappedFile>(std::move(*mapped));
                } else {
                    error = EIO;
                }
            }
            ::close(file);
        }
        if (error == 0 && whole) return true;
        if (error == 0) {
            finish_without_answer(job);
            return false;
        }
        const std::string body = "\"Failed to hold the upload: " + std::string(std::strerror(error)) + ".\"";
        if (send_all(job.fd, refusal_text(500, "application/json", body), limits.io_idle_time)) {
            ::shutdown(job.fd, SHUT_WR);
            char scratch[16384];
            const auto until = Clock::now() + limits.refusal_drain;
            for (auto now = Clock::now(); now < until; now = Clock::now()) {
                const auto left = std::chrono::duration_cast<milliseconds>(until - now) + milliseconds(1);
                if (!wait_for(job.fd, POLLIN, left) || ::recv(job.fd, scratch, sizeof scratch, MSG_DONTWAIT) == 0) break;
            }
        }
        finish_without_answer(job);
        return false;
    }

    // Writes the answer; true to keep the connection.
    bool answer(Job& job) {
        HttpResponse& response = *job.response;
        const HttpRequest& request = job.request;
        const bool from_file = !response.file_path.empty();
        const uint64_t body_length = from_file ? response.file_length : response.body.size();
        response.headers.push_back({"Content-Length", std::to_string(body_length)});
        if (!request.keep_alive) response.headers.push_back({"Connection", "close"});
        const bool head_only = request.method == "HEAD";
        bool sent = false;
        {
            std::string out = head_text(response.status, response.headers);
            if (!from_file && !head_only) out += response.body;
            sent = send_all(job.fd, out, limits.io_idle_time);
        }
        if (sent && from_file && !head_only) sent = send_file(job.fd, response);
        if (!from_file) {
            job.response.reset();
            release_heap_after_answer(body_length);
        }
        return sent && request.keep_alive;
    }

    bool send_file(int fd, const HttpResponse& response) {
        const int file = ::open(response.file_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) return false;
        std::string buffer(std::size_t{1} << 18, '\0');
        uint64_t offset = response.file_offset;
        uint64_t left = response.file_length;
        bool ok = true;
        while (ok && left > 0) {
            const ssize_t n = ::pread(file, buffer.data(), std::min<uint64_t>(left, buffer.size()), static_cast<off_t>(offset));
            if (n <= 0) {
                ok = false;  // the file shrank: the answer cannot be whole
                break;
            }
            ok = send_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)), limits.io_idle_time);
            offset += static_cast<uint64_t>(n);
            left -= static_cast<uint64_t>(n);
        }
        ::close(file);
        return ok;
    }
};

HttpFront::HttpFront(HttpLimits limits) : state_(std::make_shared<State>()) {
    state_->limits = limits;
    state_->admission = std::make_unique<BodyAdmission>(limits.admitted_body_bytes, limits.admitted_body_min_bytes);
}

HttpFront::~HttpFront() {
    stop();
    if (state_->listen_fd >= 0) ::close(state_->listen_fd);
    if (state_->wake_fd >= 0) ::close(state_->wake_fd);
}

core::Status<std::string> HttpFront::bind(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return core::err(std::string("cannot open a socket: ") + std::strerror(errno));
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A long listen queue: connections wait there, not refused, while the front is full.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1024) != 0) {
        const int e = errno;
        ::close(fd);
        return core::err(std::string(std::strerror(e)));
    }
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    state_->listen_fd = fd;
    state_->port = ntohs(address.sin_port);
    return core::unit;
}

uint16_t HttpFront::port() const { return state_->port; }

void HttpFront::start(Handlers handlers) {
    State* s = state_.get();
    s->handlers = std::move(handlers);
    s->front = std::thread([s] { s->front_loop(); });
    for (int pool = 0; pool < 2; ++pool) {
        for (std::size_t i = 0; i < s->limits.workers; ++i) s->workers.emplace_back([s, pool] { s->worker_loop(pool); });
    }
}

void HttpFront::stop() {
    State* s = state_.get();
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->stopping = true;
        // A worker waiting on a slow client, or for room for a body, gives up at once.
        for (int fd : s->busy) ::shutdown(fd, SHUT_RDWR);
    }
    s->admission->stop();
    for (auto& w : s->work_wake) w.notify_all();
    wake(s->wake_fd);
    if (s->front.joinable()) s->front.join();
    for (std::thread& t : s->workers) {
        if (t.joinable()) t.join();
    }
    s->workers.clear();
    std::lock_guard<std::mutex> lock(s->mutex);
    for (auto& queue : s->jobs) {
        for (const State::Job& job : queue) ::close(job.fd);
        queue.clear();
    }
    // Requests still being answered: their answers, should they come, are dropped.
    for (const auto& [id, fd] : s->awaiting) ::close(fd);
    s->awaiting.clear();
    for (const State::Connection& c : s->returned) ::close(c.fd);
    s->returned.clear();
    s->busy.clear();
}

}  // namespace tillerwise::shell::platform
