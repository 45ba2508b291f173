/*
 * Builds the error values that callers return through Result, and turns names into text that can
 * be shown. A Cocoa-domain error falls back to a fixed sentence for its code when no description
 * is given, while a system error appends the C library's text to the caller's words. The name
 * cleaner stands apart from both and keeps no state.
 */
#include "store/share_error.hpp"

#include <cstdint>
#include <cstring>

namespace tillerwise::share {

ShareError cocoa_error(int code, std::string description) {
    if (description.empty()) {
        switch (code) {
            case kFileNoSuchFileError: description = "The file doesn\u2019t exist."; break;
            case kFileReadCorruptFileError:
                description = "The file couldn\u2019t be opened because it isn\u2019t in the correct format.";
                break;
            case kFileReadUnsupportedSchemeError:
                description = "The file couldn\u2019t be opened because the specified URL type isn\u2019t supported.";
                break;
            default: description = "The file couldn\u2019t be opened."; break;
        }
    }
    return ShareError{ErrorDomain::cocoa, code, std::move(description)};
}

ShareError posix_error(int number, std::string_view what) {
    char buffer[256];
    // The returned pointer is used, not the buffer, because GNU strerror_r may return a fixed
    // string and leave the buffer unwritten.
    const char* text = ::strerror_r(number, buffer, sizeof buffer);
    return ShareError{ErrorDomain::posix, number, std::string(what) + ": " + text + "."};
}

std::string display_name(std::string_view name) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t length = 0;
        uint32_t min = 0;
        if ((c & 0xe0) == 0xc0) length = 2, min = 0x80;
        else if ((c & 0xf0) == 0xe0) length = 3, min = 0x800;
        else if ((c & 0xf8) == 0xf0) length = 4, min = 0x10000;
        // A sequence cut off by the end of the name fails here, before the loop could read past
        // it.
        bool valid = length != 0 && i + length <= name.size();
        uint32_t cp = valid ? (c & (0xff >> (length + 1))) : 0;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(name[i + k]);
            valid = (next & 0xc0) == 0x80;
            cp = (cp << 6) | (next & 0x3f);
        }
        // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80, so each of its two
        // bytes becomes its own U+FFFD.
        valid = valid && cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        if (valid) {
            out.append(name.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace tillerwise::share
