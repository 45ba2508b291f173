#pragma once
// FIT record operations and the lossless source archive of a FIT import: typed values, numeric
// leaves, record rows and their float32 columns, and the pieces of the archive in their stored
// form (canonical portable binary), written through a sink that either counts their bytes or
// writes them at a cursor, so that one code path sizes the archive and writes it.

#include "imports/fit/fit_decoder.hpp"
#include "imports/fit/fit_profile.hpp"
#include "json/binary_writer.hpp"
#include "json/value.hpp"
#include "sw2/parsed_columnar.hpp"
#include "text/text_buffer.hpp"

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tillerwise::core::imports::fit {

// One retained record message.
struct FitActivityRow {
    double time = 0;  // ms since the Unix epoch
    double latitude = 0;
    double longitude = 0;
    std::unordered_map<std::string, float> values;
    std::optional<double> source_cog;
    uint32_t message_index = 0;
    uint32_t segment = 0;
};

// [type name, value]; floats as bit patterns, 64-bit integers and date-times as decimal text.
json::Value fit_value_to_json(const FitValue& value);
std::string fit_int64_text(int64_t value);

// Appends (path, number) for every numeric leaf with a finite value; array elements under
// "<path>_<index>".
void collect_fit_numeric_leaves(const FitValue& value, const std::string& path,
                                std::vector<std::pair<std::string, double>>& out);

// For each field with a numeric, finite value that stays finite as f32: prefix + name.
std::vector<std::string> fit_numeric_field_keys(const std::vector<FitDecodedField>& fields, const std::string& prefix);

// One float32 column per key: each row's value or a quiet NaN.
std::vector<sw2::Sw2ValueColumnBytes> pack_fit_float32_columns(const std::vector<std::string>& keys,
                                                               const std::vector<FitActivityRow>& rows);

// Indexes in [first, end) of rows whose latitude and longitude are both finite.
std::vector<size_t> fit_rows_with_position(const std::vector<FitActivityRow>& rows, size_t first, size_t end);

// Positive time differences of neighbouring rows of one segment.
std::vector<double> fit_positive_time_steps(const std::vector<FitActivityRow>& rows);

// The values of a key-ordered map, in key order.
json::Value json_map_values(const std::map<std::string, json::Value>& map);

// The canonical field order of a message's decoded fields.
void sort_fit_fields_canonical(std::vector<const FitDecodedField*>& fields);

// Two lower-case hexadecimal digits per byte of the text.
std::string fit_units_hex(std::string_view units);

// ---- the stored form ----------------------------------------------------------------------

// Sinks of the stored form: a counter of bytes, and a writer at a cursor into room reserved
// for exactly what is written.
struct FitByteCounter {
    uint64_t size = 0;
    void byte(uint8_t) { ++size; }
    void bytes(const void*, std::size_t n) { size += n; }
    // Room for `n` bytes that the caller fills later: none here.
    uint8_t* skip(uint64_t n) {
        size += n;
        return nullptr;
    }
    static constexpr bool kWrites = false;
};

struct FitByteWriter {
    uint8_t* at = nullptr;
    void byte(uint8_t b) { *at++ = b; }
    void bytes(const void* p, std::size_t n) {
        if (n != 0) std::memcpy(at, p, n);
        at += n;
    }
    uint8_t* skip(uint64_t n) {
        uint8_t* room = at;
        at += n;
        return room;
    }
    static constexpr bool kWrites = true;
};

namespace stored {

using json::portable_binary::Tag;

template <typename Sink>
void u32(Sink& sink, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    sink.bytes(b, 4);
}

template <typename Sink>
void tagged_u64(Sink& sink, Tag tag, uint64_t v) {
    uint8_t b[9] = {static_cast<uint8_t>(tag)};
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(v >> (8 * i));
    sink.bytes(b, 9);
}

template <typename Sink>
void unsigned_number(Sink& sink, uint64_t v) {
    tagged_u64(sink, Tag::u64, v);
}

// A signed number as the value model keeps it: non-negative values are unsigned.
template <typename Sink>
void signed_number(Sink& sink, int64_t v) {
    tagged_u64(sink, v < 0 ? Tag::i64 : Tag::u64, static_cast<uint64_t>(v));
}

template <typename Sink>
void f64(Sink& sink, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    tagged_u64(sink, Tag::f64, bits);
}

template <typename Sink>
void null(Sink& sink) {
    sink.byte(static_cast<uint8_t>(Tag::null));
}

template <typename Sink>
void string(Sink& sink, std::string_view s) {
    sink.byte(static_cast<uint8_t>(Tag::string));
    u32(sink, static_cast<uint32_t>(s.size()));
    sink.bytes(s.data(), s.size());
}

// An object member's key.
template <typename Sink>
void key(Sink& sink, std::string_view k) {
    u32(sink, static_cast<uint32_t>(k.size()));
    sink.bytes(k.data(), k.size());
}

template <typename Sink>
void array(Sink& sink, uint64_t count) {
    sink.byte(static_cast<uint8_t>(Tag::array));
    u32(sink, static_cast<uint32_t>(count));
}

template <typename Sink>
void object(Sink& sink, uint64_t count) {
    sink.byte(static_cast<uint8_t>(Tag::object));
    u32(sink, static_cast<uint32_t>(count));
}

// A string of two lower-case hexadecimal digits per byte.
template <typename Sink>
void hex_string(Sink& sink, std::span<const uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    sink.byte(static_cast<uint8_t>(Tag::string));
    u32(sink, static_cast<uint32_t>(bytes.size() * 2));
    if constexpr (Sink::kWrites) {
        uint8_t* p = sink.skip(bytes.size() * 2);
        for (const uint8_t b : bytes) {
            *p++ = static_cast<uint8_t>(kHex[b >> 4]);
            *p++ = static_cast<uint8_t>(kHex[b & 0xF]);
        }
    } else {
        sink.skip(bytes.size() * 2);
    }
}

// A string of the `digits` low hexadecimal digits of `bits`.
template <typename Sink>
void bits_string(Sink& sink, uint64_t bits, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    char text[16];
    for (int k = digits - 1; k >= 0; --k) {
        text[k] = kHex[bits & 0xF];
        bits >>= 4;
    }
    string(sink, std::string_view(text, static_cast<std::size_t>(digits)));
}

template <typename Sink>
void decimal_string(Sink& sink, uint64_t magnitude, bool negative) {
    char text[24];
    char* p = text;
    if (negative) *p++ = '-';
    p = text::write_u64(magnitude, p);
    string(sink, std::string_view(text, static_cast<std::size_t>(p - text)));
}

// [type name, value] of a decoded value (fit_value_to_json in its stored form).
template <typename Sink>
void typed(Sink& sink, const FitValue& value) {
    array(sink, 2);
    const auto pair = [&](std::string_view type) { string(sink, type); };
    switch (value.kind) {
        case FitValueKind::invalid: pair("invalid"); return null(sink);
        case FitValueKind::date_time:
            pair("timestamp_ms");
            return decimal_string(sink, value.i < 0 ? 0 - static_cast<uint64_t>(value.i) : static_cast<uint64_t>(value.i),
                                  value.i < 0);
        case FitValueKind::byte: pair("byte"); return unsigned_number(sink, value.u);
        case FitValueKind::enum_: pair("enum"); return unsigned_number(sink, value.u);
        case FitValueKind::sint8: pair("sint8"); return signed_number(sink, value.i);
        case FitValueKind::uint8: pair("uint8"); return unsigned_number(sink, value.u);
        case FitValueKind::sint16: pair("sint16"); return signed_number(sink, value.i);
        case FitValueKind::uint16: pair("uint16"); return unsigned_number(sink, value.u);
        case FitValueKind::sint32: pair("sint32"); return signed_number(sink, value.i);
        case FitValueKind::uint32: pair("uint32"); return unsigned_number(sink, value.u);
        case FitValueKind::uint8z: pair("uint8z"); return unsigned_number(sink, value.u);
        case FitValueKind::uint16z: pair("uint16z"); return unsigned_number(sink, value.u);
        case FitValueKind::uint32z: pair("uint32z"); return unsigned_number(sink, value.u);
        case FitValueKind::string: pair("string"); return string(sink, value.text);
        case FitValueKind::float32: {
            pair("float32_bits");
            const float f = static_cast<float>(value.f);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            return bits_string(sink, bits, 8);
        }
        case FitValueKind::float64: {
            pair("float64_bits");
            uint64_t bits;
            std::memcpy(&bits, &value.f, 8);
            return bits_string(sink, bits, 16);
        }
        case FitValueKind::sint64:
            pair("sint64");
            return decimal_string(sink, value.i < 0 ? 0 - static_cast<uint64_t>(value.i) : static_cast<uint64_t>(value.i),
                                  value.i < 0);
        case FitValueKind::uint64: pair("uint64"); return decimal_string(sink, value.u, false);
        case FitValueKind::uint64z: pair("uint64z"); return decimal_string(sink, value.u, false);
        case FitValueKind::array:
            pair("array");
            array(sink, value.items.size());
            for (const FitValue& item : value.items) typed(sink, item);
            return;
    }
    pair("invalid");
    null(sink);
}

// One sample of an archive entry: [message index, typed value].
template <typename Sink>
void sample(Sink& sink, uint32_t message_index, const FitValue& value) {
    array(sink, 2);
    unsigned_number(sink, message_index);
    typed(sink, value);
}

}  // namespace stored

}  // namespace tillerwise::core::imports::fit
