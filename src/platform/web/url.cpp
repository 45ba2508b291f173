/*
 * Splits a URL into its parts, puts them back together, and maps local ones to file paths.
 * parse_url trims the text, reads the scheme, cuts off fragment and query, and then treats the
 * rest as a file URL, as a URL with an authority, or as an opaque path. Special schemes also take
 * a backslash for a slash and get a lower-case host. Percent escapes stay as written in Url;
 * local_path_from_url is where they are decoded.
 */
#include "platform/web/url.hpp"

#include "text/ascii.hpp"

#include <vector>

namespace tillerwise::shell::platform {

namespace text = core::text;

namespace {

bool is_scheme_char(char c) { return text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = text::to_lower_ascii(c);
    return out;
}

// Resolves "." and ".." segments (also written %2e) of an absolute path.
std::string remove_dot_segments(std::string_view path, bool backslashes) {
    // Works as a stack: a normal segment is pushed, and .. pops one or does nothing at the root.
    // For /a/b/../c/. it holds a, b, then a, then a, c, and the result is /a/c/.
    std::vector<std::string_view> segments;
    std::size_t start = 1;  // path[0] is the leading separator
    auto is_sep = [&](char c) { return c == '/' || (backslashes && c == '\\'); };
    auto is_single_dot = [](std::string_view s) { return s == "." || text::equals_ascii_ignoring_case(s, "%2e"); };
    auto is_double_dot = [](std::string_view s) {
        return s == ".." || text::equals_ascii_ignoring_case(s, ".%2e") || text::equals_ascii_ignoring_case(s, "%2e.") ||
               text::equals_ascii_ignoring_case(s, "%2e%2e");
    };
    bool trailing_empty = false;
    // The bound includes path.size() so that a final separator yields one last empty segment,
    // which keeps the closing slash of /a/.
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_sep(path[end])) ++end;
        const std::string_view segment = path.substr(start, end - start);
        const bool last = end >= path.size();
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            // A closing . or .. names a folder, so the result must end in a slash.
            trailing_empty = last;
        } else if (is_single_dot(segment)) {
            trailing_empty = last;
        } else {
            segments.push_back(segment);
            trailing_empty = false;
        }
        start = end + 1;
    }
    std::string out;
    for (std::string_view s : segments) {
        out += '/';
        out += s;
    }
    if (trailing_empty || out.empty()) out += '/';
    return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::string Url::origin() const {
    if (!has_authority) return {};
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::string Url::text() const {
    std::string out = scheme + ":";
    if (has_authority) {
        out += "//";
        if (!userinfo.empty()) out += userinfo + "@";
        out += host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    // A present but empty query still writes its question mark, so a URL ending in ? stays
    // distinct from one without.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<Url> parse_url(std::string_view input) {
    // Leading and trailing C0 controls and spaces are not part of a URL; tabs and line breaks
    // inside are removed.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    }
    std::string_view s = cleaned;

    std::size_t colon = 0;
    if (s.empty() || (!text::is_ascii_upper(s[0]) && !text::is_ascii_lower(s[0]))) return std::nullopt;
    while (colon < s.size() && is_scheme_char(s[colon])) ++colon;
    if (colon >= s.size() || s[colon] != ':') return std::nullopt;

    Url url;
    url.scheme = lower(s.substr(0, colon));
    std::string_view rest = s.substr(colon + 1);
    const bool special = is_special_scheme(url.scheme);

    // The fragment goes first because it may contain a question mark: in a#b?c the whole b?c is
    // fragment and there is no query.
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
    const bool has_slashes = rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1]);
    if (url.scheme == "file") {
        url.has_authority = true;
        if (has_slashes) {
            rest.remove_prefix(2);
            std::size_t end = 0;
            while (end < rest.size() && !is_sep(rest[end])) ++end;
            url.host = lower(rest.substr(0, end));
            // An empty host and localhost both mean this machine, so one form is kept.
            if (url.host == "localhost") url.host.clear();
            rest.remove_prefix(end);
        }
        // remove_dot_segments skips the first character unread, so a leading separator has to be
        // there: file:a becomes /a.
        std::string path = rest.empty() || !is_sep(rest[0]) ? "/" + std::string(rest) : std::string(rest);
        url.path = remove_dot_segments(path, true);
        return url;
    }
    if (has_slashes || (special && !rest.empty() && is_sep(rest[0]))) {
        // Special schemes take any number of slashes before the authority.
        std::size_t skip = 0;
        while (skip < rest.size() && is_sep(rest[skip])) ++skip;
        if (!special) skip = 2;
        rest.remove_prefix(skip);
        std::size_t end = 0;
        while (end < rest.size() && !is_sep(rest[end])) ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        // The last @ is the divider, so a@b@host has the user info a@b.
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            url.userinfo = std::string(authority.substr(0, at));
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        const std::size_t port_colon = authority.rfind(':');
        const std::size_t bracket = authority.rfind(']');
        // A colon inside brackets belongs to an IPv6 address: [::1] has no port, while [::1]:8080
        // has 8080.
        if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
            host = authority.substr(0, port_colon);
            const std::string_view digits = authority.substr(port_colon + 1);
            // A colon with nothing after it is accepted as no port.
            if (!digits.empty()) {
                uint32_t port = 0;
                for (char c : digits) {
                    if (!text::is_ascii_digit(c)) return std::nullopt;
                    port = port * 10 + static_cast<uint32_t>(c - '0');
                    // Testing after each digit keeps the number far from overflow, however long
                    // the text is.
                    if (port > 65535) return std::nullopt;
                }
                url.port = static_cast<uint16_t>(port);
            }
        }
        if (special && host.empty()) return std::nullopt;
        url.has_authority = true;
        url.host = special ? lower(host) : std::string(host);
        // Default ports are dropped so that http with port 80 and http without a port give the
        // same origin.
        if (url.port && ((url.scheme == "http" && *url.port == 80) || (url.scheme == "https" && *url.port == 443))) {
            url.port.reset();
        }
        url.path = rest.empty() ? "/" : remove_dot_segments(rest, special);
        // Without a path, other schemes keep it empty, where special ones get a slash.
        if (!special && rest.empty()) url.path.clear();
        return url;
    }
    if (special) {
        if (rest.empty() || !is_sep(rest[0])) return std::nullopt;  // http:foo needs a base URL
    }
    // An opaque path, as in tel:123, is kept as written, dot segments included.
    url.path = std::string(rest);
    return url;
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be hexadecimal; otherwise the % is copied as it stands, so
        // 50% and %zz pass unchanged. %41 gives 4 << 4 | 1 = 65, the letter A.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) << 4 | hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::string> local_path_from_url(const Url& url) {
    if (!url.has_authority || url.path.empty() || url.path[0] != '/') return std::nullopt;
    if (!url.host.empty() && url.host != "localhost") return std::nullopt;
    std::string path = percent_decode(url.path);
    // Looked for after decoding because %00 becomes a zero byte there, which would end the path
    // early in a C call.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

}  // namespace tillerwise::shell::platform
