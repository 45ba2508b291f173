// The text reader's cursor, containers, literals, skipping, record forms and field values;
// numbers, strings, errors and value trees have files of their own.

#include "json/text_reader.hpp"
#include "json/text_reader_internal.hpp"

#include <cstdint>
#include <vector>

namespace tillerwise::core::json {

using namespace detail;

TextReader::TextReader(std::string_view input, InputKind kind) : input_(input), kind_(kind) {}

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

std::optional<Value> read_object_with(
    TextReader& reader, const std::function<std::optional<Value>(const std::string& name, TextReader& reader)>& read_member) {
    if (reader.peek_after_whitespace() != '{' || !reader.begin_map()) return std::nullopt;
    Members members;
    for (bool first = true;; first = false) {
        auto key = reader.next_key(first);
        if (!key) return std::nullopt;
        if (!*key) break;
        std::string name(**key);
        if (!reader.expect_colon()) return std::nullopt;
        std::optional<Value> value = read_member(name, reader);
        if (!value) return std::nullopt;
        members.emplace_back(std::move(name), std::move(*value));
    }
    reader.end_object();
    const std::size_t count = members.size();
    Value object = Value::ordered_object(std::move(members)).to_sorted_object();
    if (object.members().size() != count) return std::nullopt;
    return object;
}

}  // namespace tillerwise::core::json
