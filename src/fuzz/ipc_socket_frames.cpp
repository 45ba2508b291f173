// Fuzz target: a command socket's bytes as its reader takes them, from arbitrary bytes: byte 0
// sets the size of the pieces they arrive in, byte 1 the largest message, the rest is what the
// client sends (masked frames or not, fragments, control frames, garbage). What is read (the
// messages, pings and closes, and how the reading ends: refused with its code, or at the end of
// the bytes) does not depend on how the bytes were cut into pieces; no message is larger than
// the largest, no control payload than 125 bytes; a message's call, when it reads, has the id
// and the body its message's layout gives.

#include "platform/serve/ipc_socket.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace platform = tillerwise::shell::platform;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

uint32_t u32_at(std::string_view bytes, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

void check_call(const std::string& message) {
    auto call = platform::read_ipc_socket_call(message);
    if (!call) return;
    check(message.size() >= 8);
    const uint32_t head = u32_at(message, 4);
    check(call->id == u32_at(message, 0) && head <= message.size() - 8);
    check(!call->command.empty() && call->body == message.substr(8 + head));
}

// What the reader gives for the bytes arriving in pieces of at most `piece`.
std::vector<std::string> read_all(std::string_view stream, std::size_t piece, uint64_t largest) {
    platform::WebSocketReader reader(largest);
    const auto receive = [&](char* into, std::size_t room) {
        const std::size_t n = std::min({room, piece, stream.size()});
        std::copy_n(stream.data(), n, into);
        stream.remove_prefix(n);
        return n;
    };
    std::vector<std::string> out;
    for (;;) {
        platform::WebSocketReader::Event event = reader.next(receive);
        using Kind = platform::WebSocketReader::Event::Kind;
        switch (event.kind) {
            case Kind::message:
                check(event.payload.size() <= largest);
                check_call(event.payload);
                break;
            case Kind::ping:
            case Kind::close: check(event.payload.size() <= 125); break;
            case Kind::refused: check(event.close_code == 1002 || event.close_code == 1009); break;
            case Kind::ended: check(stream.empty()); break;
        }
        out.push_back(std::to_string(static_cast<int>(event.kind)) + ":" + std::to_string(event.close_code) + ":" +
                      event.payload);
        if (event.kind != Kind::message && event.kind != Kind::ping) return out;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = 1 + data[0] % 97;
    const uint64_t largest = 1 + uint64_t{data[1]} * 97;
    const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
    check(read_all(stream, piece, largest) == read_all(stream, stream.size() + 1, largest));
    return 0;
}
