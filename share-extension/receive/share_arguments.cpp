/*
 * Reads the command line into items and turns the location of each into a local path.
 * gather_shared_items checks only the shape of the arguments, and local_path_of later judges each
 * location by itself, so an empty argument passes the first step and fails in the second. No file
 * is touched here.
 */
#include "receive/share_arguments.hpp"

#include <cctype>

namespace tillerwise::share {

namespace {

ShareError not_a_local_file(const std::string& location) {
    return cocoa_error(kFileReadUnknownError, "\u201c" + display_name(location) + "\u201d is not a local file.");
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The scheme of a URI ("file" of "file:///x"), or nothing when the text is no URI.
std::optional<std::string> uri_scheme(const std::string& text) {
    // A path such as "/tmp/a:b" fails on its first character and is therefore treated as a plain
    // path. The casts matter because the character functions are undefined for negative values.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            std::string scheme = text.substr(0, i);
            for (char& s : scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
            return scheme;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

Result<std::vector<SharedItem>> gather_shared_items(const std::vector<std::string>& arguments) {
    std::vector<SharedItem> items;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--name") {
            if (i + 2 >= arguments.size()) {
                return cocoa_error(kFileReadUnknownError, "\u201c--name\u201d needs a file name and a file.");
            }
            // The arguments come as name then file, while the item stores the file first. For
            // "--name a.log /tmp/x" the location is /tmp/x; the values are not tested for a
            // leading dash.
            items.push_back({arguments[i + 2], arguments[i + 1], true});
            i += 2;
            continue;
        }
        // A file whose name starts with a dash has to be given as "./-x".
        if (!a.empty() && a[0] == '-') {
            return cocoa_error(kFileReadUnknownError, "\u201c" + display_name(a) + "\u201d is not a shared file.");
        }
        items.push_back({a, std::nullopt, false});
    }
    if (items.empty()) return cocoa_error(kFileReadUnknownError, "No files were shared.");
    return items;
}

Result<std::string> local_path_of(const std::string& location) {
    if (location.empty()) return not_a_local_file(location);
    const auto scheme = uri_scheme(location);
    // A relative path such as "a:b" has no "//" and is no URI of a known scheme.
    if (!scheme) return location;
    if (*scheme != "file") {
        if (location.find("://") == std::string::npos) return location;
        return not_a_local_file(location);
    }
    std::string rest = location.substr(5);
    // The query and fragment are cut before decoding, so an encoded %3F or %23 remains part of the
    // file name.
    const std::size_t stop = rest.find_first_of("?#");
    if (stop != std::string::npos) rest.resize(stop);
    if (rest.rfind("//", 0) == 0) {
        const std::size_t slash = rest.find('/', 2);
        if (slash == std::string::npos) return not_a_local_file(location);
        std::string host = rest.substr(2, slash - 2);
        for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!host.empty() && host != "localhost") return not_a_local_file(location);
        rest = rest.substr(slash);
    }
    if (rest.empty() || rest[0] != '/') return not_a_local_file(location);
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        const int hi = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
        const int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
        // Refuses cut-off or non-hex escapes such as "%4" and "%zz". "%00" is refused because a
        // zero byte would end the path early in system calls.
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return not_a_local_file(location);
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return path;
}

}  // namespace tillerwise::share
