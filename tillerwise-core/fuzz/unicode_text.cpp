// Arbitrary bytes through the UTF-8 decoders, trimming and lower-casing; traps when an
// invariant between them breaks.
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace tillerwise::core::text;

namespace {

// Checks the text functions against each other instead of against stored answers. One forward
// decode records where every step starts and the first invalid byte, and the backward decode and
// the invalid-byte search must reproduce these. Trimming and lower-casing are then tested for
// agreement and for being stable when repeated.
void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Reading backwards splits the bytes exactly as reading forwards does.
    std::vector<std::size_t> starts;
    // The text's size stands for "none found"; a real position is always smaller.
    std::size_t first_invalid = text.size();
    for (std::size_t pos = 0; pos < text.size();) {
        starts.push_back(pos);
        const std::size_t start = pos;
        const char32_t c = decode_utf8(text, pos);
        require(pos > start && pos <= text.size());
        if (c == kInvalidCodePoint) {
            // An invalid step consumes one byte, so decoding resumes at the very next one.
            require(pos == start + 1);
            if (first_invalid == text.size()) first_invalid = start;
        } else {
            require(is_scalar_value(c));
            char buffer[kMaxUtf8Length];
            // Encoding must restore the same bytes, which rules out accepting overlong forms such
            // as C0 80 for zero.
            require(text.substr(start, pos - start) == std::string_view(buffer, encode_utf8(c, buffer)));
        }
    }
    require(find_invalid_utf8(text) == first_invalid);
    for (std::size_t pos = text.size(), i = starts.size(); pos > 0;) {
        decode_utf8_before(text, pos);
        require(i > 0 && starts[--i] == pos);
    }

    const std::string_view front = trim_start_unicode_whitespace(text);
    const std::string_view back = trim_end_unicode_whitespace(text);
    const std::string_view both = trim_unicode_whitespace(text);
    // Trimming the start must leave a view into the input with the same end.
    require(front.data() + front.size() == text.data() + text.size());
    require(back.data() == text.data() && back.size() <= text.size());
    require(both == trim_end_unicode_whitespace(front));
    require(trim_unicode_whitespace(both) == both);

    const std::string lower = to_lower_unicode(text);
    require(is_valid_utf8(lower) == is_valid_utf8(text));
    require(to_lower_unicode(lower) == lower);
    return 0;
}
