// Fuzz target: the request parts serve mode reads itself, from arbitrary bytes: bytes 0-7 a
// file size, then one text used as a Range header, a media path (percent-decoded, refused
// outside the empty access scope), a URL, an Authorization value and a Cookie header.
// A byte range lies inside the file (or is the empty unsatisfiable one at its end); only the
// exact bearer token and cookie pair are accepted. The same text is also read as a request head.

#include "platform/assets/media_route.hpp"
#include "platform/files/path_scope.hpp"
#include "platform/serve/http_front.hpp"
#include "platform/serve/request_credentials.hpp"
#include "platform/web/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace platform = tillerwise::shell::platform;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint64_t file_size = 0;
    std::memcpy(&file_size, data, 8);
    const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);

    if (auto range = platform::parse_byte_range(text, file_size)) {
        if (range->length == 0) {
            check(range->start == file_size);
        } else {
            check(range->start < file_size && range->length <= file_size - range->start);
        }
    }

    const std::string decoded = platform::percent_decode(text);
    check(decoded.size() <= text.size());
    const platform::PathScope nothing_allowed;
    const std::string header(text);
    check(platform::plan_media_response(nothing_allowed, text, &header).status == 403);

    if (auto url = platform::parse_url(text)) {
        (void)url->origin();
        (void)url->text();
        if (auto path = platform::local_path_from_url(*url)) check(path->find('\0') == std::string::npos);
    }

    const bool bearer = platform::bearer_token_matches(text, kToken);
    check(bearer == (text == "Bearer " + std::string(kToken)));
    if (platform::cookie_matches(text, "tw_session", kToken)) {
        check(text.find("tw_session=" + std::string(kToken)) != std::string_view::npos);
    }

    platform::HttpRequest request;
    const int refusal = platform::parse_http_head(text, request);
    check(refusal == 0 || refusal == 400 || refusal == 411 || refusal == 505);
    if (refusal == 0) {
        check(request.target.size() <= text.size() && request.path.size() <= request.target.size());
        for (const auto& h : request.headers) check(request.header(h.name) != nullptr);
    }
    return 0;
}
