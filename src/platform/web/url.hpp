#pragma once
// URLs as the shell meets them: page addresses of the web view, file URLs of launches and open
// requests, and the endpoints of the update feed. Parsing follows the URL standard for the
// parts the shell reads (scheme, authority, path with dot segments resolved, query, fragment);
// it never percent-encodes or decodes anything itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tillerwise::shell::platform {

struct Url {
    std::string scheme;  // lower case, without ':'
    bool has_authority = false;
    std::string userinfo;
    std::string host;  // lower case for the special schemes
    std::optional<uint16_t> port;
    std::string path;  // "/..." for hierarchical URLs; the opaque rest otherwise (about:blank)
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // scheme "://" host [":" port]; empty for URLs without an authority.
    std::string origin() const;
    std::string text() const;
};

bool is_special_scheme(std::string_view scheme);

std::optional<Url> parse_url(std::string_view text);

// Percent-decoding to bytes: "%" followed by two hex digits is one byte; any other "%" stays.
std::string percent_decode(std::string_view text);

// The local path of a file URL (any scheme): a path is needed, the host must be empty or
// "localhost", percent-escapes are decoded; a NUL byte in the result gives no path.
std::optional<std::string> local_path_from_url(const Url& url);

}  // namespace tillerwise::shell::platform
