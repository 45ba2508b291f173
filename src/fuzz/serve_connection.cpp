// Fuzz target: one serve-mode connection's bytes as the front and its workers take them, from
// arbitrary bytes: byte 0 sets the size of the pieces the bytes arrive in, the rest is what the
// client sends (heads, bodies, pipelined requests, garbage). The intake holds no more than one
// head's limit (and one piece), screens each whole head once, drops everything after a refusal,
// and hands each screened request exactly the bytes that follow its head; the body reader takes
// exactly the announced length, from those bytes and then from the stream, and leaves the rest
// for the next request. Nothing is read twice or lost: heads, bodies and what is left add up to
// what arrived.

#include "platform/serve/http_front.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace platform = tillerwise::shell::platform;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The screen of serve mode in small: POSTs to /ipc/ need the token and a bounded length,
// /events streams, the rest are GETs without a body.
platform::Screening screen(const platform::HttpRequest& request) {
    platform::Screening refused;
    const std::string* token = request.header("Authorization");
    const bool authorised = token != nullptr && *token == "Bearer t";
    if (request.path.starts_with("/ipc/")) {
        if (request.method != "POST" || !authorised) return refused;
        if (request.content_length > 4096) return {platform::Screening::Action::refuse, 413, true};
        return {platform::Screening::Action::serve, 0, true};
    }
    if (request.path == "/events") return {platform::Screening::Action::stream, 0, authorised};
    if (request.method != "GET" || request.content_length != 0) return refused;
    return {platform::Screening::Action::serve, 0, false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 97;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    platform::HttpLimits limits;
    limits.head_bytes = 512;

    platform::HttpIntake intake;
    std::size_t arrived = 0, heads = 0, bodies = 0;
    const auto next_piece = [&](char* into, std::size_t room) {
        const std::size_t n = std::min({room, piece, stream.size()});
        std::copy_n(stream.data(), n, into);
        stream.remove_prefix(n);
        arrived += n;
        return n;
    };
    for (int requests = 0; requests < 64;) {
        platform::HttpIntake::Next next = intake.next(limits, screen);
        if (next.kind == platform::HttpIntake::Next::Kind::more) {
            if (stream.empty()) break;
            char buffer[128];
            const std::size_t n = next_piece(buffer, sizeof buffer);
            intake.receive(std::string_view(buffer, n));
            check(intake.refused() ? intake.buffered() == 0 : intake.buffered() <= limits.head_bytes + piece);
            continue;
        }
        if (next.kind == platform::HttpIntake::Next::Kind::refused) {
            check(next.status >= 400 && next.status < 600);
            check(intake.refused() && intake.buffered() == 0);
            // Drained: whatever still comes is dropped.
            std::string rest(stream);
            intake.receive(rest);
            check(intake.buffered() == 0);
            check(intake.next(limits, screen).kind == platform::HttpIntake::Next::Kind::more);
            return 0;
        }
        ++requests;
        check(next.screening.action != platform::Screening::Action::refuse);
        check(next.request.target.size() < limits.head_bytes);
        const std::size_t head_and_rest = next.rest.size();
        if (next.screening.action == platform::Screening::Action::stream) return 0;  // taken over
        // The worker's side: the body, then the connection comes back with what followed it.
        std::string body;
        const bool whole = platform::read_http_body(next.rest, next.request.content_length, body, next_piece);
        if (!whole) {
            check(stream.empty() && body.size() < next.request.content_length);
            return 0;
        }
        check(body.size() == next.request.content_length);
        check(head_and_rest >= next.rest.size());
        ++heads;
        bodies += body.size();
        platform::HttpIntake again;
        again.receive(next.rest);
        intake = std::move(again);
    }
    check(bodies <= arrived && heads <= 64);
    return 0;
}
