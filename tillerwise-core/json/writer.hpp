#pragma once
// Compact JSON text: strings, numbers, objects written member by member, and value trees.

#include "base/result.hpp"
#include "json/value.hpp"
#include "text/text_buffer.hpp"

#include <cstdint>
#include <string_view>

namespace tillerwise::core::json {

// Quoted and escaped: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00XX (lower-case
// hex); every other byte, '/' and non-ASCII included, unchanged.
void write_string(text::TextBuffer& out, std::string_view text);
// Finite doubles in the contract number form; NaN and infinities as null.
void write_f64(text::TextBuffer& out, double value);
// Single-precision values: the shortest decimal that reads back to the same 32-bit value
// (0.1f as 0.1), in the same notation rules; non-finite values as null.
void write_f32(text::TextBuffer& out, float value);
void write_u64(text::TextBuffer& out, uint64_t value);
void write_i64(text::TextBuffer& out, int64_t value);
void write_bool(text::TextBuffer& out, bool value);
void write_null(text::TextBuffer& out);

// Writes a value tree: objects with their keys in sorted byte order (ordered objects in
// document order), numbers and strings as above, no whitespace.
void write_value(text::TextBuffer& out, const Value& value);
std::string to_text(const Value& value);

// An object being written member by member: "{" on construction, "," before every member
// but the first, "}" on close().
class ObjectWriter {
public:
    explicit ObjectWriter(text::TextBuffer& out);
    // Writes the comma rule and `"key":`; the caller then writes the value.
    text::TextBuffer& key(std::string_view key);
    bool has_members() const { return has_members_; }
    void close();

private:
    text::TextBuffer& out_;
    bool has_members_ = false;
};

}  // namespace tillerwise::core::json
