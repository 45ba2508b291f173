// Fuzz target: arbitrary bytes as the share program's command line, cut into arguments at NUL
// bytes. The arguments give items or the share error of code 256; each item's location gives a
// local path or that error: a path the argument names as it stands, or one that a "file:" URI
// names, absolute and without NUL bytes. Every message shows names as valid UTF-8 without
// control characters.

#include "receive/share_arguments.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace share = tillerwise::share;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Valid UTF-8 (shortest forms, no surrogates) without C0 controls or DEL.
bool printable_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<uint8_t>(s[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) return false;
            ++i;
            continue;
        }
        const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        if (n == 0 || b > 0xF4 || i + n > s.size()) return false;
        uint32_t c = b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto t = static_cast<uint8_t>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            c = (c << 6) | (t & 0x3F);
        }
        if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) return false;
        i += n;
    }
    return true;
}

void check_error(const share::ShareError& e) {
    check(e.domain == share::ErrorDomain::cocoa && e.code == share::kFileReadUnknownError);
    check(!e.description.empty() && printable_utf8(e.description));
}

bool is_file_uri(std::string_view s) {
    if (s.size() < 5) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        if ((s[i] | 0x20) != "file"[i]) return false;
    }
    return s[4] == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && arguments.size() < 64) {
        const std::size_t cut = rest.find('\0');
        arguments.emplace_back(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    auto items = share::gather_shared_items(arguments);
    if (!items) {
        check_error(items.error());
        return 0;
    }
    check(!items->empty() && items->size() <= arguments.size());
    for (const share::SharedItem& item : *items) {
        check(item.representation == item.suggested_name.has_value());
        auto path = share::local_path_of(item.location);
        if (!path) {
            check_error(path.error());
            continue;
        }
        if (is_file_uri(item.location)) {
            check(!path->empty() && (*path)[0] == '/' && path->find('\0') == std::string::npos);
        } else {
            check(*path == item.location);
        }
    }
    return 0;
}
