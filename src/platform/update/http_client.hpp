#pragma once
// HTTP GET over libcurl for the update feed: HTTPS, or plain HTTP to the loopback address
// (for tests); redirects only to the same kinds of address; a time limit and a size limit.

#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::shell::platform {

struct HttpGetOptions {
    long timeout_ms = 30000;  // whole transfer; 0 for none
    uint64_t max_bytes = 1u << 20;
    // Called once before the first chunk (or at the end of an empty body) with the announced
    // length; then once per chunk. A chunk handler returning false aborts the transfer.
    std::function<void(std::optional<uint64_t> content_length)> on_start;
    std::function<bool(std::string_view chunk)> on_chunk;  // when unset, the body is collected
};

struct HttpGetResponse {
    long status = 0;
    std::string body;  // only when no chunk handler was given
};

// https: any host; http: only 127.0.0.1, localhost and [::1].
bool is_allowed_fetch_url(std::string_view url);

core::Result<HttpGetResponse> http_get(const std::string& url, const HttpGetOptions& options);

}  // namespace tillerwise::shell::platform
