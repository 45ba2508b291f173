// The text reader's errors: positions as line and column, and the invalid-type messages that
// name the value found.

#include "json/text_reader.hpp"
#include "json/text_reader_internal.hpp"

#include <cstring>
#include <utility>

namespace tillerwise::core::json {

using namespace detail;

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

Result<Unexpected, Error> TextReader::peek_unexpected() {
    Unexpected found;
    if (!scan_unexpected(found)) return Err{take_error()};
    return found;
}

}  // namespace tillerwise::core::json
