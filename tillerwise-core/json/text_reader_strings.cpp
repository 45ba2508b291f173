// The text reader's strings: escapes, surrogate pairs and the UTF-8 check of byte input.

#include "json/byte_scan.hpp"
#include "json/text_reader.hpp"
#include "json/text_reader_internal.hpp"

#include "text/utf8.hpp"

#include <cstring>
#include <string>

namespace tillerwise::core::json {

using namespace detail;

namespace {

// Steps over leading ASCII eight bytes at a time, then singly, and leaves the full check to what
// follows. With 11 ASCII bytes, one word covers eight and the second loop the last three. When a
// word has a high bit set, that loop finds the exact byte, so the substring starts on a character
// boundary.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i + 8 <= s.size()) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if ((w & 0x8080808080808080ull) != 0) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) return true;
    return text::is_valid_utf8(s.substr(i));
}

// Setting bit 0x20 folds upper case onto lower: 'C' (0x43) becomes 'c' (0x63) and yields 12.
// Digits are tested first, on the unchanged character.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = static_cast<char>(c | 0x20);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

void append_code_point(std::string& out, uint32_t c) {
    // Callers pass scalar values only (surrogates are paired or refused before).
    char buffer[text::kMaxUtf8Length];
    out.append(buffer, text::encode_utf8(static_cast<char32_t>(c), buffer));
}

}  // namespace

bool TextReader::read_hex4(uint32_t& out) {
    // The subtraction is unsigned, so index_ must not exceed the input size on entry. With fewer
    // than four characters left, the cursor goes to the end before the failure is recorded.
    if (input_.size() - index_ < 4) {
        index_ = input_.size();
        return fail_cursor(kEofString);
    }
    const char* p = input_.data() + index_;
    index_ += 4;
    const int a = hex_value(p[0]), b = hex_value(p[1]), c = hex_value(p[2]), e = hex_value(p[3]);
    // A bad digit gives -1, whose sign bit survives the OR, so one test covers all four. The
    // cursor is already past the four characters here.
    if ((a | b | c | e) < 0) return fail_cursor(kInvalidEscape);
    out = static_cast<uint32_t>((a << 12) | (b << 8) | (c << 4) | e);
    return true;
}

// After the backslash: decodes one escape into scratch_.
bool TextReader::scan_escape() {
    const std::size_t n = input_.size();
    if (index_ >= n) return fail_cursor(kEofString);
    const char c = input_[index_++];
    switch (c) {
        case '"': scratch_ += '"'; return true;
        case '\\': scratch_ += '\\'; return true;
        case '/': scratch_ += '/'; return true;
        case 'b': scratch_ += '\b'; return true;
        case 'f': scratch_ += '\f'; return true;
        case 'n': scratch_ += '\n'; return true;
        case 'r': scratch_ += '\r'; return true;
        case 't': scratch_ += '\t'; return true;
        case 'u': break;
        default: return fail_cursor(kInvalidEscape);
    }
    uint32_t unit;
    if (!read_hex4(unit)) return false;
    // A trailing surrogate with no leading one before it is no scalar value and could not be
    // encoded as UTF-8.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_cursor(kLoneSurrogate);
    if (unit < 0xD800 || unit > 0xDBFF) {
        append_code_point(scratch_, unit);
        return true;
    }
    // A leading surrogate: a \u escape of a trailing one must follow.
    if (index_ >= n) return fail_cursor(kEofString);
    if (input_[index_++] != '\\') return fail_cursor(kEndOfHexEscape);
    if (index_ >= n) return fail_cursor(kEofString);
    if (input_[index_++] != 'u') return fail_cursor(kEndOfHexEscape);
    uint32_t low;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_cursor(kLoneSurrogate);
    append_code_point(scratch_, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    return true;
}

// After the opening quote.
bool TextReader::scan_string(std::string_view& out) {
    const char* d = input_.data();
    const std::size_t n = input_.size();
    std::size_t start = index_;
    bool copied = false;
    for (;;) {
        index_ = detail::find_string_special(d, index_, n);
        if (index_ >= n) return fail_cursor(kEofString);
        const char c = d[index_];
        if (c == '"') {
            if (!copied) {
                // Without escapes the result is a view into the input and scratch_ stays
                // untouched; build_value_on compares data pointers to tell the two cases apart.
                out = std::string_view(d + start, index_ - start);
            } else {
                scratch_.append(d + start, index_ - start);
                // This view aliases scratch_, which the next string with an escape clears, so a
                // caller must copy the text before scanning on.
                out = scratch_;
            }
            ++index_;
            if (kind_ == InputKind::bytes && !valid_utf8(out)) return fail_cursor(kInvalidUnicode);
            return true;
        }
        if (c == '\\') {
            if (!copied) {
                scratch_.clear();
                copied = true;
            }
            // Copies the plain run before the backslash, which may be empty; scan_escape then
            // appends the decoded character, and the next run starts after the escape. For a\nb
            // the appends are "a", a newline and, at the closing quote, "b".
            scratch_.append(d + start, index_ - start);
            ++index_;
            if (!scan_escape()) return false;
            start = index_;
            continue;
        }
        ++index_;
        return fail_cursor(kControlCharacter);
    }
}

// After the opening quote: checks escapes and control characters only.
bool TextReader::skip_string() {
    const char* d = input_.data();
    const std::size_t n = input_.size();
    for (;;) {
        index_ = detail::find_string_special(d, index_, n);
        if (index_ >= n) return fail_cursor(kEofString);
        const char c = d[index_];
        if (c == '"') {
            ++index_;
            return true;
        }
        if (c != '\\') return fail_cursor(kControlCharacter);
        ++index_;
        if (index_ >= n) return fail_cursor(kEofString);
        switch (input_[index_++]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u': {
                uint32_t ignored;
                if (!read_hex4(ignored)) return false;
                break;
            }
            default: return fail_cursor(kInvalidEscape);
        }
    }
}

Result<std::string_view, Error> TextReader::read_string() {
    if (peek() != '"') {
        if (!fail_next(kExpectedValue)) return Err{take_error()};
    }
    ++index_;
    std::string_view s;
    if (!scan_string(s)) return Err{take_error()};
    return s;
}

}  // namespace tillerwise::core::json
