#include "json/text_reader.hpp"
#include "json/byte_scan.hpp"
#include "json/member_sort.hpp"

#include "text/number_text.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <tuple>
#include <utility>

namespace tillerwise::core::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }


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

// Eight ASCII digits in the 8 bytes loaded from memory (first byte lowest)?
inline bool all_digits8(uint64_t v) {
    return ((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
           0x3333333333333333ull;
}

// Their value, the first byte the most significant digit.
inline uint64_t eight_digit_value(uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    v -= 0x3030303030303030ull;
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;
    return (v * 10000 + (v >> 32)) & 0xFFFFFFFFull;
}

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

constexpr double kExactPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

Number unsigned_number(uint64_t v) {
    Number n;
    n.kind = Number::Kind::unsigned_integer;
    n.u64 = v;
    return n;
}

Number signed_number(int64_t v) {
    Number n;
    n.kind = Number::Kind::signed_integer;
    n.i64 = v;
    return n;
}

Number float_number(double v) {
    Number n;
    n.kind = Number::Kind::floating;
    n.f64 = v;
    return n;
}

double number_to_double(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_integer: return static_cast<double>(n.u64);
        case Number::Kind::signed_integer: return static_cast<double>(n.i64);
        case Number::Kind::floating: return n.f64;
    }
    return 0.0;
}

// Nearest single-precision value; magnitudes from the midpoint between the largest float and
// 2^128 upwards become infinite.
float double_to_float(double v) {
    constexpr double kInfinityThreshold = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    if (v >= kInfinityThreshold) return std::numeric_limits<float>::infinity();
    if (v <= -kInfinityThreshold) return -std::numeric_limits<float>::infinity();
    if (v > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::max();
    if (v < -static_cast<double>(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::max();
    return static_cast<float>(v);
}

}  // namespace

Unexpected Number::unexpected() const {
    switch (kind) {
        case Kind::unsigned_integer: return Unexpected::of_unsigned(u64);
        case Kind::signed_integer: return Unexpected::of_signed(i64);
        case Kind::floating: return Unexpected::of_float(f64);
    }
    return Unexpected::null();
}

TextReader::TextReader(std::string_view input, InputKind kind) : input_(input), kind_(kind) {}

// --- errors ------------------------------------------------------------------------------

namespace {

// line = 1 + line feeds before the position, column = bytes since the start of its line.
Error error_at(std::string_view input, std::size_t index, std::string message) {
    if (index > input.size()) index = input.size();
    uint64_t line = 1;
    std::size_t line_start = 0;
    const char* data = input.data();
    const char* p = data;
    const char* end = data + index;
    while (p < end) {
        const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (found == nullptr) break;
        p = static_cast<const char*>(found) + 1;
        ++line;
        line_start = static_cast<std::size_t>(p - data);
    }
    return Error{std::move(message), line, static_cast<uint64_t>(index - line_start)};
}

}  // namespace

bool TextReader::fail_at(std::size_t index, std::string_view message) {
    error_ = error_at(input_, index, std::string(message));
    return false;
}

bool TextReader::fail_next(std::string_view message) {
    return fail_at(index_ < input_.size() ? index_ + 1 : input_.size(), message);
}

Error TextReader::error_at_cursor(std::string message) const { return error_at(input_, index_, std::move(message)); }

Error TextReader::error_at_next(std::string message) const {
    return error_at(input_, index_ < input_.size() ? index_ + 1 : input_.size(), std::move(message));
}

Error TextReader::positioned(Error error) const {
    if (error.has_position()) return error;
    return error_at_cursor(std::move(error.message));
}

// --- low-level scanning ------------------------------------------------------------------

void TextReader::skip_whitespace() { skip_whitespace_inline(); }

int TextReader::peek_after_whitespace() {
    skip_whitespace_inline();
    return peek();
}

bool TextReader::eof_value_check() {
    if (index_ < input_.size()) return true;
    return fail_next(kEofValue);
}

Status<Error> TextReader::enter_container() {
    if (!open_container()) return Err{take_error()};
    return unit;
}

bool TextReader::open_container() {
    if (depth_ <= 1) return fail_next(kRecursionLimit);
    --depth_;
    return true;
}

void TextReader::leave_container() {
    if (depth_ < kDepthBudget) ++depth_;
}

// The first letter is consumed; `rest` must follow.
bool TextReader::parse_ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
        if (index_ >= input_.size()) return fail_cursor(kEofValue);
        if (input_[index_++] != *rest) return fail_cursor(kExpectedIdent);
    }
    return true;
}

bool TextReader::scan_number(Number& out) {
    // The position is kept in a local and stored back before every return.
    const char* d = input_.data();
    const std::size_t n = input_.size();
    std::size_t i = index_;
    auto fail = [&](std::size_t at, std::string_view message) {
        index_ = i;
        return fail_at(at, message);
    };
    bool negative = false;
    if (i < n && d[i] == '-') {
        negative = true;
        ++i;
    }
    if (i >= n) return fail(i, kEofValue);
    const std::size_t int_start = i;
    const char first = d[i++];
    uint64_t w = 0;
    bool overflowed = false;  // integer digits beyond 64 bits
    if (first == '0') {
        if (i < n && is_digit(d[i])) return fail(i + 1, kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
        w = static_cast<uint64_t>(first - '0');
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        while (i < n && is_digit(d[i])) {
            const uint64_t digit = static_cast<uint64_t>(d[i] - '0');
            if (w >= kMax / 10 && (w > kMax / 10 || digit > kMax % 10)) {
                overflowed = true;
                while (i < n && is_digit(d[i])) ++i;
                break;
            }
            w = w * 10 + digit;
            ++i;
        }
    } else {
        return fail(i, kInvalidNumber);
    }
    const std::size_t int_end = i;
    const bool has_fraction = i < n && d[i] == '.';
    const bool has_exponent_mark = i < n && (d[i] == 'e' || d[i] == 'E');
    if (!has_fraction && !has_exponent_mark && !overflowed) {
        index_ = i;
        if (!negative) {
            out = unsigned_number(w);
        } else if (w == 0) {
            out = float_number(-0.0);
        } else if (w <= (uint64_t{1} << 63)) {
            out = signed_number(static_cast<int64_t>(0 - w));
        } else {
            out = float_number(-static_cast<double>(w));
        }
        return true;
    }

    // A double. w keeps up to 19 significant digits; `truncated` when more were given.
    int significant = first == '0' || overflowed ? 0 : static_cast<int>(int_end - int_start);
    bool truncated = overflowed;
    std::size_t frac_start = i;
    std::size_t frac_end = i;
    if (has_fraction) {
        ++i;
        frac_start = i;
        for (;;) {
            if (w != 0 && significant <= 11 && i + 8 <= n) {
                uint64_t chunk;
                std::memcpy(&chunk, d + i, 8);
                if (all_digits8(chunk)) {
                    w = w * 100000000u + eight_digit_value(chunk);
                    significant += 8;
                    i += 8;
                    continue;
                }
            }
            if (i >= n || !is_digit(d[i])) break;
            const uint64_t digit = static_cast<uint64_t>(d[i] - '0');
            if (significant < 19) {
                w = w * 10 + digit;
                if (w != 0) ++significant;
            } else {
                truncated = true;
            }
            ++i;
        }
        frac_end = i;
        if (frac_end == frac_start) return fail(i < n ? i + 1 : n, i < n ? kInvalidNumber : kEofValue);
    }
    int64_t exponent = 0;
    if (i < n && (d[i] == 'e' || d[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < n && (d[i] == '+' || d[i] == '-')) {
            exponent_negative = d[i] == '-';
            ++i;
        }
        if (i >= n) return fail(i, kEofValue);
        const char e0 = d[i++];
        if (!is_digit(e0)) return fail(i, kInvalidNumber);
        int32_t e = e0 - '0';
        constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
        while (i < n && is_digit(d[i])) {
            const int32_t digit = d[i++] - '0';
            if (e >= kMax / 10 && (e > kMax / 10 || digit > kMax % 10)) {
                // An exponent beyond 32 bits: out of range unless the value is zero or tiny.
                if ((w != 0 || truncated) && !exponent_negative) return fail(i, kOutOfRange);
                while (i < n && is_digit(d[i])) ++i;
                index_ = i;
                out = float_number(negative ? -0.0 : 0.0);
                return true;
            }
            e = e * 10 + digit;
        }
        exponent = exponent_negative ? -static_cast<int64_t>(e) : e;
    }
    index_ = i;
    const int64_t exp10 = exponent - static_cast<int64_t>(frac_end - frac_start);
    if (!truncated) {
        if (w == 0) {
            out = float_number(negative ? -0.0 : 0.0);
            return true;
        }
        // Exact operands: one correctly rounded operation.
        if (w <= (uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
            double value = static_cast<double>(w);
            value = exp10 >= 0 ? value * kExactPow10[exp10] : value / kExactPow10[-exp10];
            out = float_number(negative ? -value : value);
            return true;
        }
    }
    double value;
    if (frac_end == frac_start) {
        value = text::decimal_digits_to_double(negative, input_.substr(int_start, int_end - int_start), exp10);
    } else {
        // The significand's digits without the point.
        const std::size_t int_length = int_end - int_start;
        const std::size_t frac_length = frac_end - frac_start;
        char buffer[96];
        char* digits = buffer;
        if (int_length + frac_length > sizeof(buffer)) {
            digits_.resize(int_length + frac_length);
            digits = digits_.data();
        }
        for (std::size_t k = 0; k < int_length; ++k) digits[k] = d[int_start + k];
        for (std::size_t k = 0; k < frac_length; ++k) digits[int_length + k] = d[frac_start + k];
        value = text::decimal_digits_to_double(negative, std::string_view(digits, int_length + frac_length), exp10);
    }
    if (std::isinf(value)) return fail_cursor(kOutOfRange);
    out = float_number(value);
    return true;
}

bool TextReader::read_hex4(uint32_t& out) {
    if (input_.size() - index_ < 4) {
        index_ = input_.size();
        return fail_cursor(kEofString);
    }
    const char* p = input_.data() + index_;
    index_ += 4;
    const int a = hex_value(p[0]), b = hex_value(p[1]), c = hex_value(p[2]), e = hex_value(p[3]);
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
                out = std::string_view(d + start, index_ - start);
            } else {
                scratch_.append(d + start, index_ - start);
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

// After an optional '-': checks the number's syntax only (no range).
bool TextReader::skip_number() {
    const char* d = input_.data();
    const std::size_t n = input_.size();
    const char first = index_ < n ? d[index_++] : '\0';
    if (first == '0') {
        if (index_ < n && is_digit(d[index_])) return fail_next(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
        while (index_ < n && is_digit(d[index_])) ++index_;
    } else {
        return fail_cursor(kInvalidNumber);
    }
    if (index_ < n && d[index_] == '.') {
        ++index_;
        if (index_ >= n || !is_digit(d[index_])) return fail_next(kInvalidNumber);
        while (index_ < n && is_digit(d[index_])) ++index_;
    }
    if (index_ < n && (d[index_] == 'e' || d[index_] == 'E')) {
        ++index_;
        if (index_ < n && (d[index_] == '+' || d[index_] == '-')) ++index_;
        const char e0 = index_ < n ? d[index_++] : '\0';
        if (!is_digit(e0)) return fail_cursor(kInvalidNumber);
        while (index_ < n && is_digit(d[index_])) ++index_;
    }
    return true;
}

// Reads the value at the cursor just far enough to name it.
bool TextReader::scan_unexpected(Unexpected& out) {
    const int c = peek();
    switch (c) {
        case 'n':
            ++index_;
            if (!parse_ident("ull")) return false;
            out = Unexpected::null();
            return true;
        case 't':
            ++index_;
            if (!parse_ident("rue")) return false;
            out = Unexpected::of_bool(true);
            return true;
        case 'f':
            ++index_;
            if (!parse_ident("alse")) return false;
            out = Unexpected::of_bool(false);
            return true;
        case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
            Number number;
            if (!scan_number(number)) return false;
            out = number.unexpected();
            return true;
        }
        case '"': {
            ++index_;
            std::string_view s;
            if (!scan_string(s)) return false;
            out = Unexpected::of_string(s);
            return true;
        }
        case '[': out = Unexpected::sequence(); return true;
        case '{': out = Unexpected::map(); return true;
        default: return fail_next(kExpectedValue);
    }
}

// "invalid type: <found>, expected <expected>" at the cursor after the value that was named,
// or the syntax error met while naming it.
bool TextReader::fail_invalid_type(std::string_view expected) {
    Unexpected found;
    if (!scan_unexpected(found)) return false;
    return fail_cursor(messages::invalid_type(found, expected));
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

Result<Number, Error> TextReader::read_number() {
    Number number;
    if (!scan_number(number)) return Err{take_error()};
    return number;
}

Result<Value, Error> TextReader::read_literal() {
    const int c = peek();
    bool ok = false;
    Value v;
    if (c == 'n') {
        ++index_;
        ok = parse_ident("ull");
    } else if (c == 't') {
        ++index_;
        ok = parse_ident("rue");
        v = Value::boolean(true);
    } else if (c == 'f') {
        ++index_;
        ok = parse_ident("alse");
        v = Value::boolean(false);
    } else {
        ok = fail_next(kExpectedValue);
    }
    if (!ok) return Err{take_error()};
    return v;
}

Result<Unexpected, Error> TextReader::peek_unexpected() {
    Unexpected found;
    if (!scan_unexpected(found)) return Err{take_error()};
    return found;
}

// --- skipping ----------------------------------------------------------------------------

Status<Error> TextReader::skip_value() {
    // Open containers as a bit stack (1 = object): 256 levels in place, deeper ones in a
    // vector; no depth limit, no recursion.
    uint64_t near_bits[4] = {};
    std::vector<uint64_t> far_bits;
    std::size_t depth = 0;
    const char* d = input_.data();
    const std::size_t n = input_.size();
    auto word = [&](std::size_t level) -> uint64_t& {
        return level < 256 ? near_bits[level / 64] : far_bits[(level - 256) / 64];
    };
    auto top_is_object = [&]() { return ((word(depth - 1) >> ((depth - 1) % 64)) & 1) != 0; };
    auto push = [&](bool object) {
        if (depth >= 256 && (depth - 256) / 64 >= far_bits.size()) far_bits.push_back(0);
        const uint64_t bit = uint64_t{1} << (depth % 64);
        if (object) {
            word(depth) |= bit;
        } else {
            word(depth) &= ~bit;
        }
        ++depth;
    };
    // A key's string and colon; the cursor is at the quote.
    auto key_and_colon = [&]() -> bool {
        ++index_;
        if (!skip_string()) return false;
        skip_whitespace_inline();
        if (index_ >= n) return fail_next(kEofObject);
        if (d[index_] != ':') return fail_next(kExpectedColon);
        ++index_;
        return true;
    };
    for (;;) {
        // A value starts here.
        skip_whitespace_inline();
        if (index_ >= n) {
            fail_next(kEofValue);
            return Err{take_error()};
        }
        bool ok = true;
        bool opened = false;
        switch (d[index_]) {
            case 'n': ++index_; ok = parse_ident("ull"); break;
            case 't': ++index_; ok = parse_ident("rue"); break;
            case 'f': ++index_; ok = parse_ident("alse"); break;
            case '-': ++index_; ok = skip_number(); break;
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
                ok = skip_number();
                break;
            case '"': ++index_; ok = skip_string(); break;
            case '[':
            case '{': {
                const bool object = d[index_] == '{';
                ++index_;
                push(object);
                skip_whitespace_inline();
                if (index_ >= n) {
                    ok = fail_next(object ? kEofObject : kEofList);
                } else if (d[index_] == (object ? '}' : ']')) {
                    ++index_;
                    --depth;
                } else if (object) {
                    ok = d[index_] == '"' ? key_and_colon() : fail_next(kKeyMustBeString);
                    opened = true;
                } else {
                    opened = true;
                }
                break;
            }
            default: ok = fail_next(kExpectedValue); break;
        }
        if (!ok) return Err{take_error()};
        if (opened) continue;
        // After a complete value: close containers until one wants another element.
        for (;;) {
            if (depth == 0) return unit;
            const bool object = top_is_object();
            skip_whitespace_inline();
            if (index_ >= n) {
                fail_next(object ? kEofObject : kEofList);
                return Err{take_error()};
            }
            const char c = d[index_];
            if (c == ',') {
                ++index_;
                if (object) {
                    skip_whitespace_inline();
                    if (index_ >= n) ok = fail_next(kEofObject);
                    else if (d[index_] != '"') ok = fail_next(kKeyMustBeString);
                    else ok = key_and_colon();
                    if (!ok) return Err{take_error()};
                }
                break;
            }
            if (c == (object ? '}' : ']')) {
                ++index_;
                --depth;
                continue;
            }
            fail_next(object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
            return Err{take_error()};
        }
    }
}

// --- value trees -------------------------------------------------------------------------

namespace {

// A member of an object being built: its key (in the input, or in the key bytes when it had
// escapes) and its value.
struct PendingMember {
    const char* key;  // null: at `offset` in the key bytes
    std::size_t offset;
    std::size_t length;
    Value value;
};

}  // namespace

// Work stacks of value-tree building, kept per thread between documents so that every
// document does not grow them again; given back when a document needed very large ones.
struct TextReader::BuildStacks {
    struct Frame {
        std::size_t base;  // first element or member of the container on its stack
        bool object;
        bool sorted;  // keys so far strictly ascending
    };
    std::vector<Value> elements;
    std::vector<PendingMember> members;
    std::vector<Frame> frames;
    std::string key_bytes;

    std::string_view key(const PendingMember& m) const {
        return std::string_view(m.key != nullptr ? m.key : key_bytes.data() + m.offset, m.length);
    }

    void reset() {
        elements.clear();
        members.clear();
        frames.clear();
        key_bytes.clear();
        constexpr std::size_t kKeptBytes = std::size_t{16} << 20;
        if (elements.capacity() * sizeof(Value) > kKeptBytes) std::vector<Value>().swap(elements);
        if (members.capacity() * sizeof(PendingMember) > kKeptBytes) std::vector<PendingMember>().swap(members);
        if (frames.capacity() * sizeof(Frame) > kKeptBytes) std::vector<Frame>().swap(frames);
        if (key_bytes.capacity() > kKeptBytes) std::string().swap(key_bytes);
    }
};

namespace {

thread_local TextReader::BuildStacks build_stacks;

}  // namespace

bool TextReader::build_value(Value& result, bool ordered) {
    BuildStacks& stacks = build_stacks;
    const bool ok = build_value_on(result, ordered, stacks);
    stacks.reset();
    return ok;
}

bool TextReader::build_value_on(Value& result, bool ordered, BuildStacks& stacks) {
    // Open containers are frames over the element or member stack. Every value is built in
    // its slot: the result, the last element of the element stack (array parent) or the last
    // member (object parent). A closing container moves its elements into one exactly sized
    // vector and leaves its parent's slot last on the parent's stack.
    using Frame = BuildStacks::Frame;
    std::vector<Value>& elements = stacks.elements;
    std::vector<PendingMember>& members = stacks.members;
    std::vector<Frame>& frames = stacks.frames;
    const char* d = input_.data();
    const std::size_t n = input_.size();
    const std::size_t frames_base = frames.size();
    const Value::Kind object_kind = ordered ? Value::Kind::ordered_object : Value::Kind::object;
    std::string_view text;
    auto slot = [&]() -> Value& {
        if (frames.size() == frames_base) return result;
        if (!frames.back().object) return elements.emplace_back();
        return members.back().value;
    };
    // The key at the quote, its colon, and its member with a null value.
    auto push_member = [&](Frame& frame) -> bool {
        ++index_;
        if (!scan_string(text)) return false;
        PendingMember& member = members.emplace_back();
        member.length = text.size();
        if (text.data() != scratch_.data()) {
            member.key = text.data();  // in the input
        } else {
            member.key = nullptr;
            member.offset = stacks.key_bytes.size();
            stacks.key_bytes.append(text.data(), text.size());
        }
        if (frame.sorted && members.size() - frame.base > 1 &&
            !(stacks.key(members[members.size() - 2]) < stacks.key(member))) {
            frame.sorted = false;
        }
        skip_whitespace_inline();
        if (index_ >= n) return fail_next(kEofObject);
        if (d[index_] != ':') return fail_next(kExpectedColon);
        ++index_;
        return true;
    };
    for (;;) {
        // A value starts here.
        skip_whitespace_inline();
        if (index_ >= n) return fail_next(kEofValue);
        const char c = d[index_];
        if (c == '[' || c == '{') {
            if (!open_container()) return false;
            ++index_;
            skip_whitespace_inline();
            if (c == '[') {
                if (index_ >= n) return fail_next(kEofList);
                if (d[index_] == ']') {
                    ++index_;
                    leave_container();
                    Value& v = slot();
                    new (&v.items_) Array();
                    v.kind_ = Value::Kind::array;
                } else {
                    slot();  // the container's own slot, filled when it closes
                    frames.push_back(Frame{elements.size(), false, true});
                    continue;
                }
            } else {
                if (index_ >= n) return fail_next(kEofObject);
                if (d[index_] == '}') {
                    ++index_;
                    leave_container();
                    Value& v = slot();
                    new (&v.members_) Members();
                    v.kind_ = object_kind;
                } else {
                    if (d[index_] != '"') return fail_next(kKeyMustBeString);
                    slot();
                    frames.push_back(Frame{members.size(), true, true});
                    if (!push_member(frames.back())) return false;
                    continue;
                }
            }
        } else {
            Value& v = slot();
            switch (c) {
                case '"':
                    ++index_;
                    if (!scan_string(text)) return false;
                    new (&v.str_) std::string(text.data(), text.size());
                    v.kind_ = Value::Kind::string;
                    break;
                case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
                    Number number;
                    if (!scan_number(number)) return false;
                    switch (number.kind) {
                        case Number::Kind::unsigned_integer: v.u64_ = number.u64; v.kind_ = Value::Kind::unsigned_integer; break;
                        case Number::Kind::signed_integer: v.i64_ = number.i64; v.kind_ = Value::Kind::signed_integer; break;
                        case Number::Kind::floating: v.f64_ = number.f64; v.kind_ = Value::Kind::floating; break;
                    }
                    break;
                }
                case 'n':
                    ++index_;
                    if (!parse_ident("ull")) return false;
                    break;
                case 't':
                case 'f':
                    ++index_;
                    if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
                    v.bool_ = c == 't';
                    v.kind_ = Value::Kind::boolean;
                    break;
                default: return fail_next(kExpectedValue);
            }
        }
        // A value is complete: go on in its container, closing the containers that end.
        for (;;) {
            if (frames.size() == frames_base) return true;
            Frame& frame = frames.back();
            skip_whitespace_inline();
            if (index_ >= n) return fail_next(frame.object ? kEofObject : kEofList);
            const char next = d[index_];
            if (next == ',') {
                ++index_;
                skip_whitespace_inline();
                if (index_ >= n) return fail_next(kEofValue);
                if (!frame.object) {
                    if (d[index_] == ']') return fail_next(kTrailingComma);
                    break;
                }
                if (d[index_] == '}') return fail_next(kTrailingComma);
                if (d[index_] != '"') return fail_next(kKeyMustBeString);
                if (!push_member(frame)) return false;
                break;
            }
            if (next != (frame.object ? '}' : ']')) {
                return fail_next(frame.object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
            }
            ++index_;
            leave_container();
            const std::size_t base = frame.base;
            Value built;
            if (!frame.object) {
                new (&built.items_) Array();
                built.kind_ = Value::Kind::array;
                Array& items = built.items_;
                items.reserve(elements.size() - base);
                for (std::size_t i = base; i < elements.size(); ++i) items.emplace_back().relocate_from(elements[i]);
                elements.resize(base);
            } else {
                new (&built.members_) Members();
                built.kind_ = object_kind;
                close_object(stacks, base, ordered || frame.sorted, built.members_);
                members.resize(base);
            }
            frames.pop_back();
            Value& parent_slot = frames.size() == frames_base ? result
                                 : frames.back().object     ? members.back().value
                                                            : elements.back();
            parent_slot.relocate_from(built);
        }
    }
}

// The members from `base` on, in their order (in document order, or sorted by key keeping the
// last of equal keys when `in_order` is false).
void TextReader::close_object(BuildStacks& stacks, std::size_t base, bool in_order, Members& out) {
    std::vector<PendingMember>& members = stacks.members;
    const std::size_t count = members.size() - base;
    auto emit = [&](PendingMember& m) {
        Member& member = out.emplace_back(std::piecewise_construct, std::forward_as_tuple(stacks.key(m).data(), m.length),
                                          std::forward_as_tuple());
        member.second.relocate_from(m.value);
    };
    out.reserve(count);
    if (in_order) {
        for (std::size_t i = base; i < members.size(); ++i) emit(members[i]);
        return;
    }
    detail::emit_sorted_unique(
        count, [&](std::size_t i) { return stacks.key(members[base + i]); },
        [&](std::size_t i) { emit(members[base + i]); });
}

Result<Value, Error> TextReader::read_value() {
    Value v;
    if (!build_value(v, false)) return Err{take_error()};
    return v;
}

Result<Value, Error> TextReader::read_ordered_value() {
    Value v;
    if (!build_value(v, true)) return Err{take_error()};
    return v;
}

// --- record forms ------------------------------------------------------------------------

Result<TextReader::Form, Error> TextReader::begin_record(std::string_view expected, bool allow_array) {
    skip_whitespace_inline();
    if (!eof_value_check()) return Err{take_error()};
    const char c = input_[index_];
    if (c == '{' || (c == '[' && allow_array)) {
        if (!open_container()) return Err{take_error()};
        ++index_;
        return c == '{' ? Form::object : Form::array;
    }
    fail_invalid_type(expected);
    return Err{take_error()};
}

Result<std::optional<std::string_view>, Error> TextReader::next_key(bool first) {
    skip_whitespace_inline();
    const std::size_t n = input_.size();
    bool ok;
    if (index_ >= n) {
        ok = fail_next(kEofObject);
    } else if (input_[index_] == '}') {
        return std::optional<std::string_view>();
    } else if (first) {
        ok = input_[index_] == '"' ? true : fail_next(kKeyMustBeString);
    } else if (input_[index_] == ',') {
        ++index_;
        skip_whitespace_inline();
        if (index_ >= n) {
            ok = fail_next(kEofValue);
        } else if (input_[index_] == '"') {
            ok = true;
        } else if (input_[index_] == '}') {
            ok = fail_next(kTrailingComma);
        } else {
            ok = fail_next(kKeyMustBeString);
        }
    } else {
        ok = fail_next(kExpectedObjectCommaOrEnd);
    }
    if (!ok) return Err{take_error()};
    ++index_;
    std::string_view key;
    if (!scan_string(key)) return Err{take_error()};
    return std::optional<std::string_view>(key);
}

Status<Error> TextReader::expect_colon() {
    skip_whitespace_inline();
    if (index_ >= input_.size()) {
        fail_next(kEofObject);
        return Err{take_error()};
    }
    if (input_[index_] != ':') {
        fail_next(kExpectedColon);
        return Err{take_error()};
    }
    ++index_;
    return unit;
}

void TextReader::end_object() {
    skip_whitespace_inline();
    if (peek() == '}') ++index_;
    leave_container();
}

Status<Error> TextReader::end_record_object() {
    skip_whitespace_inline();
    if (index_ >= input_.size()) {
        fail_next(kEofObject);
        return Err{take_error()};
    }
    const char c = input_[index_];
    if (c == '}') {
        ++index_;
        leave_container();
        return unit;
    }
    fail_next(c == ',' ? kTrailingComma : kTrailingCharacters);
    return Err{take_error()};
}

Result<bool, Error> TextReader::next_element(bool first) {
    skip_whitespace_inline();
    const std::size_t n = input_.size();
    if (index_ >= n) {
        fail_next(kEofList);
        return Err{take_error()};
    }
    const char c = input_[index_];
    if (c == ']') return false;
    if (first) return true;
    if (c != ',') {
        fail_next(kExpectedListCommaOrEnd);
        return Err{take_error()};
    }
    ++index_;
    skip_whitespace_inline();
    if (index_ >= n) {
        fail_next(kEofValue);
        return Err{take_error()};
    }
    if (input_[index_] == ']') {
        fail_next(kTrailingComma);
        return Err{take_error()};
    }
    return true;
}

Status<Error> TextReader::end_record_array() {
    skip_whitespace_inline();
    const std::size_t n = input_.size();
    if (index_ >= n) {
        fail_next(kEofList);
        return Err{take_error()};
    }
    const char c = input_[index_];
    if (c == ']') {
        ++index_;
        leave_container();
        return unit;
    }
    if (c == ',') {
        ++index_;
        skip_whitespace_inline();
        fail_next(peek() == ']' ? kTrailingComma : kTrailingCharacters);
        return Err{take_error()};
    }
    fail_next(kTrailingCharacters);
    return Err{take_error()};
}

void TextReader::end_array() {
    skip_whitespace_inline();
    if (peek() == ']') ++index_;
    leave_container();
}

Status<Error> TextReader::expect_end() {
    skip_whitespace_inline();
    if (index_ < input_.size()) {
        fail_next(kTrailingCharacters);
        return Err{take_error()};
    }
    return unit;
}

// --- field values ------------------------------------------------------------------------

Result<bool, Error> TextReader::read_bool() {
    skip_whitespace_inline();
    if (!eof_value_check()) return Err{take_error()};
    const char c = input_[index_];
    if (c == 't' || c == 'f') {
        ++index_;
        if (!parse_ident(c == 't' ? "rue" : "alse")) return Err{take_error()};
        return c == 't';
    }
    fail_invalid_type("a boolean");
    return Err{take_error()};
}

Result<uint64_t, Error> TextReader::read_unsigned(uint64_t max, std::string_view expected) {
    skip_whitespace_inline();
    if (!eof_value_check()) return Err{take_error()};
    const char c = input_[index_];
    if (c != '-' && !is_digit(c)) {
        fail_invalid_type(expected);
        return Err{take_error()};
    }
    Number number;
    if (!scan_number(number)) return Err{take_error()};
    switch (number.kind) {
        case Number::Kind::unsigned_integer:
            if (number.u64 <= max) return number.u64;
            fail_cursor(messages::invalid_value(number.unexpected(), expected));
            break;
        case Number::Kind::signed_integer:
            fail_cursor(messages::invalid_value(number.unexpected(), expected));
            break;
        case Number::Kind::floating:
            fail_cursor(messages::invalid_type(number.unexpected(), expected));
            break;
    }
    return Err{take_error()};
}

Result<int64_t, Error> TextReader::read_signed(int64_t min, int64_t max, std::string_view expected) {
    skip_whitespace_inline();
    if (!eof_value_check()) return Err{take_error()};
    const char c = input_[index_];
    if (c != '-' && !is_digit(c)) {
        fail_invalid_type(expected);
        return Err{take_error()};
    }
    Number number;
    if (!scan_number(number)) return Err{take_error()};
    switch (number.kind) {
        case Number::Kind::unsigned_integer:
            if (max >= 0 && number.u64 <= static_cast<uint64_t>(max)) return static_cast<int64_t>(number.u64);
            fail_cursor(messages::invalid_value(number.unexpected(), expected));
            break;
        case Number::Kind::signed_integer:
            if (number.i64 >= min && number.i64 <= max) return number.i64;
            fail_cursor(messages::invalid_value(number.unexpected(), expected));
            break;
        case Number::Kind::floating:
            fail_cursor(messages::invalid_type(number.unexpected(), expected));
            break;
    }
    return Err{take_error()};
}

Result<double, Error> TextReader::read_f64() {
    skip_whitespace_inline();
    if (!eof_value_check()) return Err{take_error()};
    const char c = input_[index_];
    if (c != '-' && !is_digit(c)) {
        fail_invalid_type("f64");
        return Err{take_error()};
    }
    Number number;
    if (!scan_number(number)) return Err{take_error()};
    return number_to_double(number);
}

Result<float, Error> TextReader::read_f32() {
    skip_whitespace_inline();
    if (!eof_value_check()) return Err{take_error()};
    const char c = input_[index_];
    if (c != '-' && !is_digit(c)) {
        fail_invalid_type("f32");
        return Err{take_error()};
    }
    Number number;
    if (!scan_number(number)) return Err{take_error()};
    return double_to_float(number_to_double(number));
}

Result<std::string, Error> TextReader::read_string_value() {
    skip_whitespace_inline();
    if (!eof_value_check()) return Err{take_error()};
    if (input_[index_] != '"') {
        fail_invalid_type("a string");
        return Err{take_error()};
    }
    ++index_;
    std::string_view s;
    if (!scan_string(s)) return Err{take_error()};
    return std::string(s);
}

Result<bool, Error> TextReader::consume_null() {
    skip_whitespace_inline();
    if (peek() != 'n') return false;
    ++index_;
    if (!parse_ident("ull")) return Err{take_error()};
    return true;
}

Result<std::size_t, Error> TextReader::read_enum(const std::vector<std::string_view>& names) {
    auto match = [&](std::string_view spelling, std::size_t& index) -> bool {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == spelling) {
                index = i;
                return true;
            }
        }
        return fail_cursor(messages::unknown_variant(spelling, names));
    };
    skip_whitespace_inline();
    if (!eof_value_check()) return Err{take_error()};
    const std::size_t n = input_.size();
    std::size_t index = 0;
    const char c = input_[index_];
    if (c == '"') {
        ++index_;
        std::string_view spelling;
        if (!scan_string(spelling) || !match(spelling, index)) return Err{take_error()};
        return index;
    }
    if (c != '{') {
        fail_next(kExpectedValue);
        return Err{take_error()};
    }
    // Object form: {"<variant>": null}.
    if (!open_container()) return Err{take_error()};
    ++index_;
    skip_whitespace_inline();
    bool ok;
    if (index_ >= n) {
        ok = fail_next(kEofObject);
    } else if (input_[index_] == '}') {
        ok = fail_next(kExpectedValue);
    } else if (input_[index_] != '"') {
        ok = fail_next(kKeyMustBeString);
    } else {
        std::string_view spelling;
        ++index_;
        ok = scan_string(spelling) && match(spelling, index);
    }
    if (!ok) return Err{take_error()};
    auto colon = expect_colon();
    if (!colon) return Err{std::move(colon).error()};
    skip_whitespace_inline();
    if (!eof_value_check()) return Err{take_error()};
    if (input_[index_] == 'n') {
        ++index_;
        if (!parse_ident("ull")) return Err{take_error()};
    } else {
        fail_invalid_type("unit");
        return Err{take_error()};
    }
    leave_container();
    skip_whitespace_inline();
    if (index_ >= n) {
        fail_cursor(kEofObject);
        return Err{take_error()};
    }
    if (input_[index_] != '}') {
        fail_cursor(kExpectedValue);
        return Err{take_error()};
    }
    ++index_;
    return index;
}

Status<Error> TextReader::begin_container(char open, std::string_view expected) {
    skip_whitespace_inline();
    if (!eof_value_check()) return Err{take_error()};
    if (input_[index_] != open) {
        fail_invalid_type(expected);
        return Err{take_error()};
    }
    if (!open_container()) return Err{take_error()};
    ++index_;
    return unit;
}

Status<Error> TextReader::begin_sequence() { return begin_container('[', "a sequence"); }

Status<Error> TextReader::begin_map() { return begin_container('{', "a map"); }

// --- documents ---------------------------------------------------------------------------

namespace {

Result<Value, Error> parse_document(std::string_view text, InputKind kind, bool ordered) {
    TextReader reader(text, kind);
    auto value = ordered ? reader.read_ordered_value() : reader.read_value();
    if (!value) return value;
    auto end = reader.expect_end();
    if (!end) return Err{std::move(end).error()};
    return value;
}

}  // namespace

Result<Value, Error> parse(std::string_view text) { return parse_document(text, InputKind::text, false); }

Result<Value, Error> parse_bytes(std::string_view bytes) { return parse_document(bytes, InputKind::bytes, false); }

Result<Value, Error> parse_ordered(std::string_view text) { return parse_document(text, InputKind::text, true); }

}  // namespace tillerwise::core::json
