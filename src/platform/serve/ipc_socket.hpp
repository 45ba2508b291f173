#pragma once
// The page's command channel in serve mode: a WebSocket connection (RFC 6455) that carries the
// calls of /ipc/ and their answers as binary messages, which a browser sends and answers with far
// less work per call than an HTTP request. Its handshake is screened as the other token routes
// are (Host, Origin, the token offered as the subprotocol "token.<token>").
//
// A call:   [id u32][head length u32][head: {"command", "type", "headers": [[name, value]...]}][body]
// An answer: [id u32][status u16][kind u8: 1 bytes, 0 JSON][data]
// (integers little-endian). Calls are handed on as they are read; answers go back in the order
// they are given, from any thread. The socket's first message is the answer of id 0
// {"socket": name}: a request that names it (a call whose body is too large for the channel)
// may have its answer sent there as the answer of the call id it gives.

#include "platform/serve/http_front.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::shell::platform {

inline constexpr std::string_view kIpcSocketPath = "/ipc-socket";
inline constexpr std::string_view kIpcSocketProtocol = "tillerwise-ipc";

struct IpcSocketCall {
    uint32_t id = 0;
    std::string command;
    std::string type;  // the body's content type
    std::vector<HttpHeader> headers;
    std::string body;
};

struct IpcSocketAnswer {
    int status = 200;
    bool bytes = false;
    std::string data;
};

using IpcSocketReply = std::function<void(IpcSocketAnswer answer)>;
using IpcSocketServe = std::function<void(IpcSocketCall call, IpcSocketReply reply)>;

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: Base64 of the SHA-1 of the key and the protocol's GUID.
std::string websocket_accept_key(std::string_view key);

// Whether a handshake's headers ask for a version 13 WebSocket with a key of 16 bytes.
bool is_websocket_upgrade(const HttpRequest& request);

// Whether a Sec-WebSocket-Protocol list offers the channel's protocol and "token.<token>".
bool offers_ipc_socket_token(std::string_view protocols, std::string_view token);

// One client frame at the front of `buffer`: `more` while it has not all come, `bad` for a frame
// the protocol refuses (unmasked, a reserved bit, an unknown or oversized control frame, a
// payload above `max_payload`); `close_code` says why.
struct WebSocketFrame {
    enum class Kind { more, frame, bad };
    Kind kind = Kind::more;
    bool fin = false;
    uint8_t opcode = 0;
    std::string payload;  // unmasked
    std::size_t consumed = 0;
    uint16_t close_code = 1002;
};
WebSocketFrame read_websocket_frame(std::string_view buffer, uint64_t max_payload);

// The head of the frame at the front of `buffer` (its payload not needed yet): `more`, `bad` as
// above, or `frame` with the payload's length and mask and the head's size.
struct WebSocketHead {
    WebSocketFrame::Kind kind = WebSocketFrame::Kind::more;
    bool fin = false;
    uint8_t opcode = 0;
    uint64_t length = 0;
    char mask[4] = {};
    std::size_t size = 0;
    uint16_t close_code = 1002;
};
WebSocketHead read_websocket_head(std::string_view buffer, uint64_t max_payload);
// Undoes a client's masking of `n` payload bytes that begin at the payload's start.
void unmask_websocket_payload(char* bytes, std::size_t n, const char mask[4]);

// A server frame: unmasked, one fragment.
std::string websocket_frame(uint8_t opcode, std::string_view payload);

// The messages of a client's frames as they arrive: a data message gathered from its fragments,
// its payload received straight into it (growing as its bytes come, never ahead of them by more
// than it holds and 64 KiB); pings and a close as they come, pongs passed over. A text message is
// refused (1002): calls are binary.
class WebSocketReader {
public:
    // Fills at most `room` bytes at `into`; 0 at the end of the stream or a failure.
    using Receive = std::function<std::size_t(char* into, std::size_t room)>;
    struct Event {
        enum class Kind { message, ping, close, refused, ended };
        Kind kind = Kind::ended;
        std::string payload;      // of a message, a ping or a close
        uint16_t close_code = 0;  // of a refusal
    };

    explicit WebSocketReader(uint64_t max_message) : max_message_(max_message) {}
    Event next(const Receive& receive);

private:
    uint64_t max_message_;
    std::string pending_;  // received bytes not yet taken: heads and control frames
    std::string message_;
    bool in_message_ = false;
};

// The call in a message; nothing when it is malformed.
std::optional<IpcSocketCall> read_ipc_socket_call(std::string message);
std::string ipc_socket_answer(uint32_t id, const IpcSocketAnswer& answer);

// The channel's connections, each read on a thread of its own; a newer one beyond the cap closes
// the oldest.
class IpcSockets {
public:
    IpcSockets(std::size_t cap, uint64_t max_message, std::chrono::milliseconds io_idle_time);
    ~IpcSockets();
    IpcSockets(const IpcSockets&) = delete;
    IpcSockets& operator=(const IpcSockets&) = delete;

    // Takes the upgraded connection over: answers the handshake (101, with these extra headers)
    // and hands each call it reads to `serve`.
    void add(int fd, const HttpRequest& request, std::vector<HttpHeader> headers, IpcSocketServe serve);
    // Ends every connection and joins their threads; answers given later are dropped.
    void stop();
    std::size_t open_count() const;
    // Sends the answer of call `id` on the open socket of that name; false when there is none.
    bool answer(std::string_view socket, uint32_t id, const IpcSocketAnswer& answer);
    bool is_open(std::string_view socket) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tillerwise::shell::platform
