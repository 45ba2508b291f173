#pragma once
// Pull reader over JSON text for the decoders that read records straight from text.
// Every failure it returns carries the position of the decoders' rules: the cursor position
// (bytes consumed so far) or the next-character position (one more, at most the length).

#include "base/result.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::json {

// A JSON number as the reader classifies it.
struct Number {
    enum class Kind : uint8_t { unsigned_integer, signed_integer, floating };
    Kind kind = Kind::unsigned_integer;
    uint64_t u64 = 0;
    int64_t i64 = 0;
    double f64 = 0.0;
    Unexpected unexpected() const;
};

enum class InputKind : uint8_t {
    text,   // the input is known to be valid UTF-8
    bytes,  // decoded strings must be valid UTF-8 ("invalid unicode code point")
};

class TextReader {
public:
    static constexpr uint8_t kDepthBudget = 128;

    explicit TextReader(std::string_view input, InputKind kind = InputKind::text);

    std::string_view input() const { return input_; }
    std::size_t index() const { return index_; }
    bool at_end() const { return index_ >= input_.size(); }

    // Errors positioned at the cursor / at the next character.
    Error error_at_cursor(std::string message) const;
    Error error_at_next(std::string message) const;
    // Gives a position-less error the cursor position; positioned errors pass unchanged.
    Error positioned(Error error) const;

    void skip_whitespace();
    // Skips whitespace and returns the next byte without consuming it; -1 at the end.
    int peek_after_whitespace();
    void advance(std::size_t n = 1) { index_ = n < input_.size() - index_ ? index_ + n : input_.size(); }

    // Depth budget: take one level before consuming "{" or "[" ("recursion limit exceeded"
    // at the bracket), give it back when the container is complete.
    Status<Error> enter_container();
    void leave_container();

    // Reads a string whose opening quote is the next byte. The view points into the input
    // when there were no escapes, else into the reader's scratch buffer (valid until the
    // next read). In bytes mode an invalid UTF-8 result fails after the closing quote.
    Result<std::string_view, Error> read_string();
    // Reads a number starting at the next byte ('-' or a digit).
    Result<Number, Error> read_number();
    // Reads one of the literals true/false/null starting at the next byte.
    Result<Value, Error> read_literal();

    // Skips one well-formed value of any depth without using the depth budget and without
    // recursion. Its strings are checked for escapes and control characters only (no
    // surrogate pairing, no UTF-8 check), its numbers for syntax only (no range).
    Status<Error> skip_value();
    // Reads one value into a tree (sorted objects; ordered objects for the second) within the
    // depth budget, without recursion. The work stacks of the building are kept per thread
    // between calls (each given back when it grew beyond 16 MB).
    Result<Value, Error> read_value();
    Result<Value, Error> read_ordered_value();

    // For invalid-type errors: reads the value at the cursor just far enough to name it
    // ("null", "boolean `true`", "integer `7`", "string \"x\"", "sequence", "map"), or fails
    // with the syntax error the text holds there ("expected value", EOF ...).
    Result<Unexpected, Error> peek_unexpected();

    // --- record forms -------------------------------------------------------------------
    enum class Form : uint8_t { object, array };
    // Skips whitespace and opens a record: "{" or "[" (taking a depth level), or fails with
    // "EOF while parsing a value", "invalid type: <found>, expected <expected>" or
    // "expected value". With `allow_array` false, "[" is an invalid type ("sequence").
    Result<Form, Error> begin_record(std::string_view expected, bool allow_array = true);

    // Object form: returns the next key (escapes undone), or nullopt at "}". `first` is
    // true before the first member. Handles ",", "trailing comma", "key must be a string",
    // "expected `,` or `}`", "EOF while parsing an object"/"a value".
    Result<std::optional<std::string_view>, Error> next_key(bool first);
    // After a key: skips whitespace and consumes ":" ("expected `:`", EOF).
    Status<Error> expect_colon();
    // Consumes the "}" the loop stopped at and gives the depth level back.
    void end_object();
    // Closing check of an object form, also after the form failed (so that a position-less
    // error gets the position after it): whitespace, then "}" is consumed (depth level given
    // back); "," fails with "trailing comma", another character with "trailing characters",
    // the end of input with "EOF while parsing an object".
    Status<Error> end_record_object();

    // Array form: true when an element follows (after a "," when not `first`), false at "]".
    // Handles "trailing comma", "expected `,` or `]`", "EOF while parsing a list".
    Result<bool, Error> next_element(bool first);
    // Closing check of a record's array form after its last field (and of any array after a
    // failure): "]" is consumed (depth level given back); "," then "]" fails with "trailing
    // comma", anything else with "trailing characters"; the end with "EOF while parsing a list".
    Status<Error> end_record_array();
    // Consumes the "]" that next_element stopped at and gives the depth level back.
    void end_array();

    // Document end: only whitespace may follow ("trailing characters").
    Status<Error> expect_end();

    // --- field values ----------------------------------------------------------------------
    // Each skips leading whitespace and applies the kind's rules and messages.
    Result<bool, Error> read_bool();
    Result<uint64_t, Error> read_unsigned(uint64_t max, std::string_view expected);  // "u8", "u32", "u64", "usize"
    Result<int64_t, Error> read_signed(int64_t min, int64_t max, std::string_view expected);  // "i32", "i64"
    Result<double, Error> read_f64();
    Result<float, Error> read_f32();
    Result<std::string, Error> read_string_value();  // "a string"
    // Optional values: true (and consumed) when the next value is null; "expected ident" for
    // a word starting with 'n' that is not null.
    Result<bool, Error> consume_null();
    // Unit enums: the index in `names` of a string, or of the key of a single-key object
    // whose value is null (its "{" takes a depth level). An unknown name fails with "unknown
    // variant" after its string; another member value with "invalid type: <found>, expected
    // unit"; "{}", a second member, null, numbers and arrays with "expected value".
    Result<std::size_t, Error> read_enum(const std::vector<std::string_view>& names);
    // Lists and maps: open "[" / "{" with the depth budget, or fail with
    // "invalid type: <found>, expected a sequence" / "a map".
    Status<Error> begin_sequence();
    Status<Error> begin_map();

private:
    // The internal steps return false after recording the failure in error_; positions are
    // computed only then.
    bool fail_at(std::size_t index, std::string_view message);
    bool fail_cursor(std::string_view message) { return fail_at(index_, message); }
    bool fail_next(std::string_view message);
    Error take_error() { return std::move(error_); }

    void skip_whitespace_inline() {
        const char* d = input_.data();
        const std::size_t n = input_.size();
        while (index_ < n && (d[index_] == ' ' || d[index_] == '\n' || d[index_] == '\t' || d[index_] == '\r')) ++index_;
    }
    int peek() const { return index_ < input_.size() ? static_cast<unsigned char>(input_[index_]) : -1; }
    bool eof_value_check();  // false with "EOF while parsing a value" at the end of input
    bool parse_ident(const char* rest);
    bool scan_number(Number& out);
    bool scan_string(std::string_view& out);
    bool scan_escape();
    bool read_hex4(uint32_t& out);
    bool skip_string();
    bool skip_number();
    bool scan_unexpected(Unexpected& out);
    bool fail_invalid_type(std::string_view expected);
    // Opens "[" or "{" (`open`) within the depth budget, else the invalid-type error naming `expected`.
    Status<Error> begin_container(char open, std::string_view expected);
    bool open_container();
    bool build_value(Value& out, bool ordered);

    std::string_view input_;
    InputKind kind_;
    std::size_t index_ = 0;
    uint8_t depth_ = kDepthBudget;
    std::string scratch_;
    std::string digits_;  // significand digits of a long number with a fraction
    Error error_;

public:
    struct BuildStacks;  // the work stacks of value-tree building (internal)

private:
    bool build_value_on(Value& out, bool ordered, BuildStacks& stacks);
    static void close_object(BuildStacks& stacks, std::size_t base, bool in_order, Members& out);
};

// The object the reader is at, each member's value read by `read_member` (name, reader), in
// order of its keys; none when it is no object, a member does not read, or a key repeats.
std::optional<Value> read_object_with(
    TextReader& reader, const std::function<std::optional<Value>(const std::string& name, TextReader& reader)>& read_member);

}  // namespace tillerwise::core::json
