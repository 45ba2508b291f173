/*
 * Answers WebSocket upgrades on descriptors handed to it and carries calls and their answers over
 * them in binary messages. `IpcSockets::add` gives each connection a thread, which sends the
 * handshake and a greeting and then loops: `WebSocketReader` turns received bytes into events,
 * `read_ipc_socket_call` splits a message into a call, and the serve function gets it with a
 * callback for the answer. Answers may come from other threads, through that callback or by socket
 * name through `answer`, so a mutex for each connection keeps frames whole. The state's mutex
 * guards the list of connections and their `ended` flags. Threads are joined by a later `add` or
 * by `stop`, outside that mutex.
 */
#include "platform/serve/ipc_socket.hpp"

#include "json/record.hpp"
#include "json/value.hpp"
#include "platform/serve/request_credentials.hpp"
#include "platform/web/base64.hpp"
#include "platform/web/random.hpp"
#include "text/ascii.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace tillerwise::shell::platform {

namespace {

constexpr uint8_t kContinuation = 0x0;
constexpr uint8_t kText = 0x1;
constexpr uint8_t kBinary = 0x2;
constexpr uint8_t kClose = 0x8;
constexpr uint8_t kPing = 0x9;
constexpr uint8_t kPong = 0xA;

// Little-endian, unlike the frame lengths of WebSocket: the bytes 01 02 00 00 give 0x0201, or 513.
// The caller makes sure that four bytes are there from `at`.
uint32_t read_u32(std::string_view bytes, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// Lowest byte first, cutting off what does not fit: 200 in two bytes is C8 00.
void put_le(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The comma-separated items of a header value, trimmed.
std::vector<std::string_view> header_items(std::string_view value) {
    // The items are views into `value`, so they may not outlive it. Empty items are dropped:
    // "keep-alive, , Upgrade" gives two.
    std::vector<std::string_view> items;
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) items.push_back(item);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return items;
}

}  // namespace

std::string websocket_accept_key(std::string_view key) {
    // The constant is the one RFC 6455 fixes for the handshake; the client computes the same
    // digest and drops the connection if the answer differs. An empty string comes back when the
    // digest cannot be made.
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) return std::string();
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

bool is_websocket_upgrade(const HttpRequest& request) {
    const std::string* upgrade = request.header("Upgrade");
    const std::string* connection = request.header("Connection");
    const std::string* version = request.header("Sec-WebSocket-Version");
    const std::string* key = request.header("Sec-WebSocket-Key");
    if (!upgrade || !connection || !version || !key) return false;
    if (!core::text::equals_ascii_ignoring_case(*upgrade, "websocket") || *version != "13") return false;
    // Connection may list several options, as in "keep-alive, Upgrade", so the whole value is not
    // compared.
    const auto items = header_items(*connection);
    if (std::none_of(items.begin(), items.end(), [](std::string_view i) { return core::text::equals_ascii_ignoring_case(i, "upgrade"); })) {
        return false;
    }
    // The standard asks for a key of 16 bytes in base64; other sizes are no valid handshake.
    const auto decoded = base64_decode(*key);
    return decoded && decoded->size() == 16;
}

// The client offers two subprotocols: the channel's own name and "token." followed by the token. A
// browser page can choose subprotocols but not other headers for a WebSocket. Both must be
// present, in whichever order; `add` names just the channel in its answer, so the token is not
// sent back.
bool offers_ipc_socket_token(std::string_view protocols, std::string_view token) {
    constexpr std::string_view prefix = "token.";
    bool channel = false;
    bool holder = false;
    for (std::string_view item : header_items(protocols)) {
        if (item == kIpcSocketProtocol) channel = true;
        if (item.substr(0, prefix.size()) == prefix && same_secret(item.substr(prefix.size()), token)) holder = true;
    }
    // Without the check for an empty token, a bare "token." item could match a token that was
    // never set.
    return channel && holder && !token.empty();
}

// Parses from the first byte of a frame and keeps nothing between calls: while the head is
// incomplete it returns early, and the caller tries again with a longer buffer. For example 82 FE
// 01 00 and four mask bytes is a final binary frame: FE is the mask bit and 126, so the length is
// the next two bytes, 256, and `size` is 8. The payload need not have arrived.
WebSocketHead read_websocket_head(std::string_view buffer, uint64_t max_payload) {
    WebSocketHead head;
    if (buffer.size() < 2) return head;
    const auto b0 = static_cast<uint8_t>(buffer[0]);
    const auto b1 = static_cast<uint8_t>(buffer[1]);
    const auto refuse = [&](uint16_t code) {
        head.kind = WebSocketFrame::Kind::bad;
        head.close_code = code;
        return head;
    };
    head.fin = (b0 & 0x80) != 0;
    head.opcode = b0 & 0x0F;
    if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) return refuse(1002);  // reserved bits; a client masks
    const bool control = (head.opcode & 0x8) != 0;
    // This leaves out the reserved opcodes 3 to 7 and B to F.
    if (head.opcode != kContinuation && head.opcode != kText && head.opcode != kBinary && head.opcode != kClose &&
        head.opcode != kPing && head.opcode != kPong) {
        return refuse(1002);
    }
    uint64_t length = b1 & 0x7F;
    std::size_t at = 2;
    // 126 and 127 are markers for a big-endian length in the next 2 or 8 bytes; smaller values are
    // the length itself.
    if (length == 126 || length == 127) {
        const std::size_t extra = length == 126 ? 2 : 8;
        if (buffer.size() < at + extra) return head;
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<uint8_t>(buffer[at + i]);
        at += extra;
        // The standard requires the top bit of an 8-byte length to be zero.
        if (length >> 63) return refuse(1002);
    }
    // Control frames are never fragmented and carry at most 125 bytes, which lets the reader
    // buffer them whole.
    if (control && (length > 125 || !head.fin)) return refuse(1002);
    // Checked on the announced length, so an oversized frame is refused before its payload is
    // read.
    if (length > max_payload) return refuse(1009);
    if (buffer.size() < at + 4) return head;
    std::memcpy(head.mask, buffer.data() + at, 4);
    head.length = length;
    head.size = at + 4;
    head.kind = WebSocketFrame::Kind::frame;
    return head;
}

// Applies the 4-byte mask in place, eight bytes at a time with the mask doubled. `bytes` must be
// the start of a frame's payload, because the mask begins anew there. The copies through `memcpy`
// allow any alignment, and as mask and data are loaded alike, the byte order of the machine does
// not matter.
void unmask_websocket_payload(char* bytes, std::size_t n, const char mask[4]) {
    uint32_t m = 0;
    std::memcpy(&m, mask, 4);
    const uint64_t m8 = (static_cast<uint64_t>(m) << 32) | m;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w = 0;
        std::memcpy(&w, bytes + i, 8);
        w ^= m8;
        std::memcpy(bytes + i, &w, 8);
    }
    // `i` is a multiple of 8 here, so `i & 3` continues the mask in step: with 11 bytes, bytes 8
    // to 10 take mask bytes 0 to 2.
    for (; i < n; ++i) bytes[i] = static_cast<char>(bytes[i] ^ mask[i & 3]);
}

WebSocketFrame read_websocket_frame(std::string_view buffer, uint64_t max_payload) {
    const WebSocketHead head = read_websocket_head(buffer, max_payload);
    WebSocketFrame frame;
    frame.kind = head.kind;
    frame.fin = head.fin;
    frame.opcode = head.opcode;
    frame.close_code = head.close_code;
    if (head.kind != WebSocketFrame::Kind::frame) return frame;
    // The subtraction cannot wrap, since a parsed head lies wholly within the buffer; adding the
    // two sizes instead would need an overflow check.
    if (buffer.size() - head.size < head.length) {
        frame.kind = WebSocketFrame::Kind::more;
        return frame;
    }
    frame.payload.assign(buffer.data() + head.size, static_cast<std::size_t>(head.length));
    unmask_websocket_payload(frame.payload.data(), frame.payload.size(), head.mask);
    // Bytes after this count belong to the next frame and are left to the caller.
    frame.consumed = head.size + static_cast<std::size_t>(head.length);
    return frame;
}

// Blocks in `receive` until one event is complete. `pending_` holds bytes not yet taken apart,
// `message_` the unmasked fragments so far and `in_message_` whether more are due; all three last
// between calls, so a ping between two fragments is returned at once and the next call resumes the
// message. When `receive` answers 0, the event goes back unfilled.
WebSocketReader::Event WebSocketReader::next(const Receive& receive) {
    Event event;
    const auto refused = [&](uint16_t code) {
        event.kind = Event::Kind::refused;
        event.close_code = code;
        return std::move(event);
    };
    char scratch[16384];
    const auto more = [&] {
        const std::size_t n = receive(scratch, sizeof scratch);
        // The count is capped at the room given, so that a larger answer from `receive` cannot
        // read past the array.
        pending_.append(scratch, std::min(n, sizeof scratch));
        return n > 0;
    };
    for (;;) {
        const WebSocketHead head = read_websocket_head(pending_, max_message_);
        if (head.kind == WebSocketFrame::Kind::more) {
            if (!more()) return event;
            continue;
        }
        if (head.kind == WebSocketFrame::Kind::bad) return refused(head.close_code);
        // Control frames may come between the fragments of a message, so this branch leaves
        // `message_` alone. At most 125 payload bytes are awaited here.
        if ((head.opcode & 0x8) != 0) {
            WebSocketFrame frame = read_websocket_frame(pending_, max_message_);
            if (frame.kind == WebSocketFrame::Kind::more) {
                if (!more()) return event;
                continue;
            }
            pending_.erase(0, frame.consumed);
            if (frame.opcode == kPong) continue;
            event.kind = frame.opcode == kPing ? Event::Kind::ping : Event::Kind::close;
            event.payload = std::move(frame.payload);
            return event;
        }
        // Data: a binary message, perhaps in fragments; text is not a call.
        if (head.opcode == kText || (head.opcode == kContinuation) != in_message_) return refused(1002);
        // The bound is on the whole message, not on one frame: with a bound of 100 and 60 bytes
        // held, a fragment of 50 is refused although it would fit alone.
        if (message_.size() + head.length > max_message_) return refused(1009);
        const std::size_t start = message_.size();
        const std::size_t end = start + static_cast<std::size_t>(head.length);
        // Payload that came along with the head is moved over first. What is left in `pending_` is
        // the start of the next frame, or nothing if this one is still incomplete.
        const std::size_t have = std::min<std::size_t>(end - start, pending_.size() - head.size);
        message_.append(pending_, head.size, have);
        pending_.erase(0, head.size + have);
        // The remainder is received straight into the message. `filled` counts real bytes, while
        // the string's size is the room made for them and grows only once it is used up. A 1 MiB
        // frame with 10 KiB at hand gets room for 74 KiB, then 148 KiB, so an announced length
        // alone takes little memory. No byte past `end` is asked for, so the next frame stays in
        // the socket.
        for (std::size_t filled = message_.size(); filled < end;) {
            if (filled == message_.size()) {
                // Room for what has come so far again (at least 64 KiB), never past the frame.
                const std::size_t grown = filled + std::max<std::size_t>(filled - start, std::size_t{64} << 10);
                message_.resize(std::min(grown, end));
            }
            const std::size_t got = receive(message_.data() + filled, message_.size() - filled);
            if (got == 0) return event;
            filled += std::min(got, message_.size() - filled);
        }
        // Each fragment has its own mask, counted from its own first byte, hence `start`.
        unmask_websocket_payload(message_.data() + start, end - start, head.mask);
        in_message_ = !head.fin;
        if (in_message_) continue;
        event.kind = Event::Kind::message;
        event.payload = std::move(message_);
        // A moved-from string has no guaranteed content, and the next message must begin at size
        // 0.
        message_ = std::string();
        return event;
    }
}

namespace {

// A server frame's head for a payload of `length` bytes, with room reserved for it.
std::string frame_head(uint8_t opcode, std::size_t length) {
    std::string out;
    // Ten bytes is the longest head: two and an 8-byte length. The payload can then be appended
    // without another allocation.
    out.reserve(length + 10);
    // The high bit marks a final frame, so answers are never fragmented. The mask bit stays clear
    // in the lengths below, as a server must not mask. A length of 300 is written as 126, 01, 2C.
    out.push_back(static_cast<char>(0x80 | opcode));
    if (length < 126) {
        out.push_back(static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(length & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<uint64_t>(length) >> (8 * i)) & 0xFF));
    }
    return out;
}

// Seven bytes come before the data: the id in four, the status in two and a flag for bytes in one.
// A status outside two bytes is clamped, not wrapped: 70000 becomes 65535 and -1 becomes 0.
void append_answer(std::string& out, uint32_t id, const IpcSocketAnswer& answer) {
    put_le(out, id, 4);
    put_le(out, static_cast<uint64_t>(std::clamp(answer.status, 0, 0xFFFF)), 2);
    out.push_back(answer.bytes ? 1 : 0);
    out.append(answer.data);
}

// An answer as the frame that carries it, its data copied once.
std::string answer_frame(uint32_t id, const IpcSocketAnswer& answer) {
    // The 7 must match what `append_answer` writes before the data; otherwise the announced length
    // is wrong and the client loses its place in the stream.
    std::string out = frame_head(kBinary, answer.data.size() + 7);
    append_answer(out, id, answer);
    return out;
}

}  // namespace

std::string websocket_frame(uint8_t opcode, std::string_view payload) {
    std::string out = frame_head(opcode, payload.size());
    out.append(payload);
    return out;
}

// A message is the id and the length of a JSON head, four bytes each, then the head and the body.
// The command must be a non-empty string; a type that is not a string is ignored, but malformed
// headers reject the call. `read_loop` closes the connection when nothing is returned.
std::optional<IpcSocketCall> read_ipc_socket_call(std::string message) {
    if (message.size() < 8) return std::nullopt;
    IpcSocketCall call;
    call.id = read_u32(message, 0);
    const uint32_t head_length = read_u32(message, 4);
    // The 8 is taken from the size, known to be at least 8, instead of added to the 32-bit length,
    // where it could wrap. A message of 30 bytes may announce a head of at most 22.
    if (head_length > message.size() - 8) return std::nullopt;
    auto head = core::json::decode_text<core::json::Value>(std::string_view(message).substr(8, head_length));
    if (!head || !head->is_object()) return std::nullopt;
    const auto* command = head->find("command");
    const auto* type = head->find("type");
    const auto* headers = head->find("headers");
    if (!command || !command->is_string() || command->as_string().empty()) return std::nullopt;
    call.command = command->as_string();
    if (type && type->is_string()) call.type = type->as_string();
    if (headers) {
        if (!headers->is_array()) return std::nullopt;
        for (const core::json::Value& pair : headers->as_array()) {
            if (!pair.is_array() || pair.as_array().size() != 2) return std::nullopt;
            const core::json::Value& name = pair.as_array()[0];
            const core::json::Value& value = pair.as_array()[1];
            if (!name.is_string() || !value.is_string()) return std::nullopt;
            call.headers.push_back(HttpHeader{name.as_string(), value.as_string()});
        }
    }
    // The body reuses the message's own storage: the front is erased in place and the rest moved,
    // so a large body is not held twice.
    message.erase(0, 8 + static_cast<std::size_t>(head_length));
    call.body = std::move(message);
    return call;
}

std::string ipc_socket_answer(uint32_t id, const IpcSocketAnswer& answer) {
    std::string out;
    out.reserve(answer.data.size() + 7);
    append_answer(out, id, answer);
    return out;
}

struct IpcSockets::State : std::enable_shared_from_this<IpcSockets::State> {
    struct Connection {
        // Closed only by the destructor; elsewhere the socket is just shut down. The number
        // therefore cannot be reused for another file while a thread still holds the connection.
        int fd = -1;
        std::string name;        // random: how a request names the socket its answer goes to
        std::mutex write_mutex;  // one frame at a time
        // Set as the last step of the connection's thread. The entry stays listed until a later
        // `add` or `stop` joins it, so lookups have to skip ended ones.
        bool ended = false;      // under the state's mutex
        std::thread thread;
        ~Connection() {
            if (fd >= 0) ::close(fd);
        }
    };

    std::size_t cap;
    uint64_t max_message;
    std::chrono::milliseconds io_idle_time;
    mutable std::mutex mutex;
    std::list<std::shared_ptr<Connection>> connections;  // oldest first
    bool stopping = false;

    // Writes one frame; a connection that cannot take it within the idle time is shut.
    bool write(Connection& c, const std::string& frame) {
        // Held for the whole frame, because parts of two frames mixed on the wire would break the
        // stream. Other writers to this connection wait meanwhile. A failed write shuts the
        // socket, which also wakes the reading thread.
        std::lock_guard<std::mutex> lock(c.write_mutex);
        if (send_all(c.fd, frame, io_idle_time)) return true;
        ::shutdown(c.fd, SHUT_RDWR);
        return false;
    }

    // Receives into `into` (its room); 0 at the end of the stream or a failure.
    static std::size_t receive(int fd, char* into, std::size_t room) {
        for (;;) {
            const ssize_t n = ::recv(fd, into, room, 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The wait has no time limit, as a quiet connection is allowed. A shutdown from
                // `add`, `stop` or a failed `write` ends it: `poll` returns and `recv` then
                // answers 0.
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) return 0;
                continue;
            }
            return 0;
        }
    }

    void close_with(Connection& c, uint16_t code) {
        // The close code goes in network byte order: 1009 is sent as 03 F1.
        const char bytes[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        (void)write(c, websocket_frame(kClose, std::string_view(bytes, 2)));
    }

    // Reads the connection's messages and hands its calls on until it ends.
    void read_loop(const std::shared_ptr<Connection>& c, const IpcSocketServe& serve) {
        // The answer callback gets weak pointers, so a handler that keeps it for long holds
        // neither the state nor the descriptor. An answer that comes after both have gone is
        // dropped.
        std::weak_ptr<State> self = weak_from_this();
        std::weak_ptr<Connection> weak = c;
        WebSocketReader reader(max_message);
        const int fd = c->fd;
        const auto from_socket = [fd](char* into, std::size_t room) { return receive(fd, into, room); };
        for (;;) {
            WebSocketReader::Event event = reader.next(from_socket);
            switch (event.kind) {
                case WebSocketReader::Event::Kind::ended: return;
                case WebSocketReader::Event::Kind::refused: return close_with(*c, event.close_code);
                case WebSocketReader::Event::Kind::ping:
                    if (!write(*c, websocket_frame(kPong, event.payload))) return;
                    continue;
                case WebSocketReader::Event::Kind::close:
                    (void)write(*c, websocket_frame(kClose, event.payload.substr(0, std::min<std::size_t>(2, event.payload.size()))));
                    return;
                case WebSocketReader::Event::Kind::message: break;
            }
            auto call = read_ipc_socket_call(std::move(event.payload));
            if (!call) return close_with(*c, 1007);
            const uint32_t id = call->id;
            // Runs on this connection's thread, so the next message is read only once `serve`
            // returns. The answer may be given later, and answers may overtake each other; the id
            // tells the client which call each belongs to.
            serve(std::move(*call), [self, weak, id](IpcSocketAnswer answer) {
                auto state = self.lock();
                auto connection = weak.lock();
                if (!state || !connection) return;
                (void)state->write(*connection, answer_frame(id, answer));
            });
        }
    }
};

IpcSockets::IpcSockets(std::size_t cap, uint64_t max_message, std::chrono::milliseconds io_idle_time)
    : state_(std::make_shared<State>()) {
    // At least 1: with a cap of 0 the loop in `add` that makes room would go on with an empty
    // list.
    state_->cap = std::max<std::size_t>(1, cap);
    state_->max_message = max_message;
    state_->io_idle_time = io_idle_time;
}

IpcSockets::~IpcSockets() { stop(); }

// Takes ownership of `fd`. The handshake is written on the new thread, so a slow client does not
// hold up the caller there; the caller may still wait at the end for threads taken off the list.
void IpcSockets::add(int fd, const HttpRequest& request, std::vector<HttpHeader> headers, IpcSocketServe serve) {
    const std::string* key = request.header("Sec-WebSocket-Key");
    headers.push_back({"Upgrade", "websocket"});
    headers.push_back({"Connection", "Upgrade"});
    headers.push_back({"Sec-WebSocket-Accept", websocket_accept_key(key ? *key : std::string())});
    headers.push_back({"Sec-WebSocket-Protocol", std::string(kIpcSocketProtocol)});
    // Answers are written as they come, often several small ones in a row: none waits for the
    // acknowledgement of the one before.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_shared<State::Connection>();
    c->fd = fd;
    c->name = random_hex(16);
    // Collected under the mutex but joined after it is released: a connection's thread takes the
    // same mutex to set `ended`, so joining inside would deadlock.
    std::vector<std::shared_ptr<State::Connection>> ended;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping) return;  // the connection closes with `c`
        // Finished connections are taken out first, so that they do not count towards the cap and
        // push out a live one.
        for (auto it = state_->connections.begin(); it != state_->connections.end();) {
            if ((*it)->ended) {
                ended.push_back(*it);
                it = state_->connections.erase(it);
            } else {
                ++it;
            }
        }
        // The oldest make room: with a cap of 2 and two live connections, the first is shut and
        // the new one takes its place.
        while (state_->connections.size() >= state_->cap) {
            ::shutdown(state_->connections.front()->fd, SHUT_RDWR);
            ended.push_back(state_->connections.front());
            state_->connections.pop_front();
        }
        state_->connections.push_back(c);
        // Started while the connection is listed, so that whoever takes it out finds its thread.
        std::shared_ptr<State> state = state_;
        // The thread holds its own references to the state and the connection, so both outlast its
        // last use of them.
        c->thread = std::thread([state, c, serve = std::move(serve), head = head_text(101, headers)] {
            // The greeting uses id 0 and tells the client its socket's random name, which `answer`
            // and `is_open` look up. It follows the handshake head, before any call is read.
            const std::string greeting = answer_frame(0, IpcSocketAnswer{200, false, "{\"socket\":\"" + c->name + "\"}"});
            if (state->write(*c, head) && state->write(*c, greeting)) state->read_loop(c, serve);
            ::shutdown(c->fd, SHUT_RDWR);
            std::lock_guard<std::mutex> done(state->mutex);
            c->ended = true;
        });
    }
    // An evicted connection's thread may still be inside `serve`, and the join waits for that to
    // return.
    for (auto& e : ended) {
        if (e->thread.joinable()) e->thread.join();
    }
}

// Must not be called from `serve` on a connection's thread, which would then join itself. The list
// is emptied under the mutex and joined outside it, so the ending threads can take the mutex. A
// second call, such as the destructor's, finds nothing left to join.
void IpcSockets::stop() {
    std::list<std::shared_ptr<State::Connection>> all;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        for (auto& c : state_->connections) ::shutdown(c->fd, SHUT_RDWR);
        all.swap(state_->connections);
    }
    for (auto& c : all) {
        if (c->thread.joinable()) c->thread.join();
    }
}

// The connection is found under the state's mutex but written to after its release, so a slow
// client does not block the others; the shared pointer keeps the descriptor open meanwhile. False
// means the socket is unknown, ended or stopping, or that the write failed.
bool IpcSockets::answer(std::string_view socket, uint32_t id, const IpcSocketAnswer& answer) {
    std::shared_ptr<State::Connection> found;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (const auto& c : state_->connections) {
            if (!c->ended && !state_->stopping && c->name == socket) found = c;
        }
    }
    return found && state_->write(*found, answer_frame(id, answer));
}

bool IpcSockets::is_open(std::string_view socket) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->stopping && std::any_of(state_->connections.begin(), state_->connections.end(),
                                            [socket](const auto& c) { return !c->ended && c->name == socket; });
}

std::size_t IpcSockets::open_count() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->connections.begin(), state_->connections.end(),
                                                  [](const auto& c) { return !c->ended; }));
}

}  // namespace tillerwise::shell::platform
