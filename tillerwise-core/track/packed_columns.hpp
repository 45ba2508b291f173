#pragma once
// Little-endian typed arrays inside one byte buffer, addressed by column descriptors; the
// prepared track source, the prepared geometry and the window payload all use them. Buffers
// are read with memcpy only: an array may start at any byte of a concatenated buffer.

#include "base/le_bytes.hpp"
#include "base/pieced_bytes.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::track {

struct TrackPackedByteRange {
    uint64_t offset = 0;
    uint64_t byteLength = 0;
    friend bool operator==(const TrackPackedByteRange&, const TrackPackedByteRange&) = default;
};

// `length` is a 64-bit count in a prepared source; the arrays the store writes clamp it to u32.
struct TrackPackedColumn {
    std::string type;
    TrackPackedByteRange bytes;
    uint64_t length = 0;
    friend bool operator==(const TrackPackedColumn&, const TrackPackedColumn&) = default;
};

enum class PackedElementType : uint8_t { f64, f32, i32 };

// "f64"/"float64", "f32"/"float32", "i32"/"int32" after trimming, ASCII case-insensitive.
std::optional<PackedElementType> parse_packed_element_type(std::string_view word);
uint64_t packed_element_size(PackedElementType type);

// Each pads the buffer end with zero bytes to the element size, appends the values in one copy
// and describes them with the long type word ("float32", "float64", "int32", "uint32").
TrackPackedColumn append_f32_array(std::vector<uint8_t>& buffer, std::span<const float> values);
TrackPackedColumn append_f64_array(std::vector<uint8_t>& buffer, std::span<const double> values);
TrackPackedColumn append_i32_array(std::vector<uint8_t>& buffer, std::span<const int32_t> values);
TrackPackedColumn append_u32_array(std::vector<uint8_t>& buffer, std::span<const uint32_t> values);
// The same appended to pieced bytes.
TrackPackedColumn append_f32_array(PiecedBytes& buffer, std::span<const float> values);
TrackPackedColumn append_f64_array(PiecedBytes& buffer, std::span<const double> values);
TrackPackedColumn append_i32_array(PiecedBytes& buffer, std::span<const int32_t> values);
TrackPackedColumn append_u32_array(PiecedBytes& buffer, std::span<const uint32_t> values);
// An array of `element_size`-byte elements padded to as the others are, then read where it lies
// in a buffer that `owner` keeps unchanged; described with `word`.
TrackPackedColumn append_viewed_array(PiecedBytes& buffer, std::span<const uint8_t> bytes, uint64_t element_size,
                                      std::string_view word, std::shared_ptr<const void> owner);

// The column check of an install; the first failing step's message.
Status<std::string> check_column(std::string_view name, const TrackPackedColumn& column, uint64_t buffer_length,
                                 uint64_t row_count);

// One value as f64; NaN when the descriptor does not hold row `row` inside the buffer.
double read_packed_value(std::span<const uint8_t> buffer, const TrackPackedColumn& column, uint64_t row);

// A resolved column: exactly `length` elements starting at `data`.
struct TrackColumnView {
    const uint8_t* data = nullptr;
    uint64_t length = 0;
    PackedElementType type = PackedElementType::f64;

    // Element `row` widened to f64; NaN beyond the length.
    double at(uint64_t row) const {
        if (row >= length) return std::numeric_limits<double>::quiet_NaN();
        switch (type) {
            case PackedElementType::f64: return load_f64_le(data + row * 8);
            case PackedElementType::f32: return static_cast<double>(load_f32_le(data + row * 4));
            case PackedElementType::i32: return static_cast<double>(load_i32_le(data + row * 4));
        }
        return std::numeric_limits<double>::quiet_NaN();
    }
};

}  // namespace tillerwise::core::track
