#pragma once
// The `dataHex` member of a packed buffer. Lower-case hexadecimal text is decoded into aligned
// bytes as the member is read, straight from the reader's view of the input, and only the
// bytes are kept; any other text (odd length, other characters, upper case) is kept as given,
// so that validation can report it and the writers give it back unchanged.

#include "json/codec.hpp"
#include "portable_state/typed_buffer.hpp"
#include "text/text_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tillerwise::core::portable_state {

class HexData {
public:
    HexData() = default;  // empty text
    static HexData from_text(std::string_view text);
    static HexData from_bytes(std::span<const uint8_t> bytes);
    static HexData from_shared(SharedBytes bytes);

    // The text has an even length and only the digits 0-9 and a-f.
    bool is_lowercase_hex() const { return valid_; }
    // Characters of the text.
    std::size_t text_size() const { return valid_ ? byte_size() * 2 : invalid_text_.size(); }
    // Decoded bytes (empty, never null, when the text is empty); null when the text is invalid.
    SharedBytes bytes() const;
    std::size_t byte_size() const { return bytes_ ? bytes_->size() : 0; }
    std::string text() const;
    void write_quoted(text::TextBuffer& out) const;

    friend bool operator==(const HexData& a, const HexData& b);

private:
    SharedBytes bytes_;
    std::string invalid_text_;
    bool valid_ = true;
};

// Decodes lower-case hexadecimal digits into `out` (size / 2 bytes); false when `size` is odd
// or a character is not one of 0-9, a-f (the contents of `out` are then unspecified).
bool decode_lowercase_hex(const char* text, std::size_t size, uint8_t* out);

}  // namespace tillerwise::core::portable_state

namespace tillerwise::core::json {

template <>
struct Codec<portable_state::HexData> {
    using Hex = portable_state::HexData;
    template <unsigned F>
    static constexpr std::string_view expectation() { return "a string"; }
    template <unsigned F>
    static Status<Error> read_text(TextReader& reader, Hex& out) {
        if (reader.peek_after_whitespace() != '"') {
            // Not a string: the string reader names what stands there.
            auto refused = reader.read_string_value();
            if (!refused) return detail::fail(refused);
            out = Hex::from_text(*refused);
            return unit;
        }
        auto text = reader.read_string();
        if (!text) return detail::fail(text);
        out = Hex::from_text(*text);
        return unit;
    }
    template <unsigned F>
    static Status<Error> read_value(Value&& value, Hex& out, ValueMode) {
        if (!value.is_string()) return detail::invalid_type(value, "a string");
        out = Hex::from_text(value.as_string());
        return unit;
    }
    template <unsigned F>
    static void write_text(text::TextBuffer& out, const Hex& v) { v.write_quoted(out); }
    template <unsigned F>
    static Value to_value(const Hex& v) { return Value::string(v.text()); }
    static bool is_empty(const Hex& v) { return v.text_size() == 0; }
};

}  // namespace tillerwise::core::json
