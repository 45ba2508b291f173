/*
 * Packs typed arrays one after another into a byte buffer and reads single values back as doubles.
 * Each append pads the buffer to the element size, adds the bytes and returns a column record with
 * type word, byte range and element count; that record is what later finds the data. The buffer is
 * a plain vector or a PiecedBytes, served by one template through two append_bytes overloads.
 * check_column tests a record against a payload and reports errors as text, while
 * read_packed_value repeats its own bounds tests and answers NaN.
 */
#include "track/packed_columns.hpp"

#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "text/ascii.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <limits>

namespace tillerwise::core::track {

namespace {

constexpr double kColumnsNaN = std::numeric_limits<double>::quiet_NaN();

void append_bytes(std::vector<uint8_t>& buffer, std::size_t padded, const uint8_t* first, std::size_t bytes) {
    // The padded size is never below the current size, so this only adds zero bytes and cuts
    // nothing off.
    buffer.resize(padded, 0);
    if (bytes != 0) buffer.insert(buffer.end(), first, first + bytes);
}
void append_bytes(PiecedBytes& buffer, std::size_t padded, const uint8_t* first, std::size_t bytes) {
    buffer.append_zeros(padded - buffer.size());
    buffer.append({first, bytes});
}

template <typename T, typename Buffer>
TrackPackedColumn append_array(Buffer& buffer, std::span<const T> values, const char* word) {
    constexpr std::size_t size = sizeof(T);
    // Rounds the offset up to a multiple of the element size, counted from the buffer's start: 13
    // bytes before an 8-byte type give 20 / 8 * 8 = 16.
    const std::size_t padded = (buffer.size() + size - 1) / size * size;
    const std::size_t bytes = values.size() * size;
    append_bytes(buffer, padded, reinterpret_cast<const uint8_t*>(values.data()), bytes);
    TrackPackedColumn column;
    column.type = word;
    column.bytes = {padded, bytes};
    // The count stops at the uint32 limit while the byte range stays complete; rows past the count
    // read as NaN.
    column.length = std::min<uint64_t>(values.size(), std::numeric_limits<uint32_t>::max());
    return column;
}

double load_element(const uint8_t* p, PackedElementType type) {
    switch (type) {
        case PackedElementType::f64: return load_f64_le(p);
        case PackedElementType::f32: return static_cast<double>(load_f32_le(p));
        case PackedElementType::i32: return static_cast<double>(load_i32_le(p));
    }
    return kColumnsNaN;
}

}  // namespace

std::optional<PackedElementType> parse_packed_element_type(std::string_view word) {
    const std::string lower = text::trimmed_lower_ascii(word);
    // Other words give none, uint32 among them, so check_column refuses such a column and
    // read_packed_value answers NaN.
    if (lower == "f64" || lower == "float64") return PackedElementType::f64;
    if (lower == "f32" || lower == "float32") return PackedElementType::f32;
    if (lower == "i32" || lower == "int32") return PackedElementType::i32;
    return std::nullopt;
}

// Anything but f64 counts as 4 bytes, so a new element type of another width needs its own case
// here.
uint64_t packed_element_size(PackedElementType type) { return type == PackedElementType::f64 ? 8 : 4; }

TrackPackedColumn append_f32_array(std::vector<uint8_t>& buffer, std::span<const float> values) {
    return append_array(buffer, values, "float32");
}
TrackPackedColumn append_f64_array(std::vector<uint8_t>& buffer, std::span<const double> values) {
    return append_array(buffer, values, "float64");
}
TrackPackedColumn append_i32_array(std::vector<uint8_t>& buffer, std::span<const int32_t> values) {
    return append_array(buffer, values, "int32");
}
TrackPackedColumn append_u32_array(std::vector<uint8_t>& buffer, std::span<const uint32_t> values) {
    return append_array(buffer, values, "uint32");
}
TrackPackedColumn append_f32_array(PiecedBytes& buffer, std::span<const float> values) {
    return append_array(buffer, values, "float32");
}
TrackPackedColumn append_f64_array(PiecedBytes& buffer, std::span<const double> values) {
    return append_array(buffer, values, "float64");
}
TrackPackedColumn append_i32_array(PiecedBytes& buffer, std::span<const int32_t> values) {
    return append_array(buffer, values, "int32");
}
TrackPackedColumn append_u32_array(PiecedBytes& buffer, std::span<const uint32_t> values) {
    return append_array(buffer, values, "uint32");
}

TrackPackedColumn append_viewed_array(PiecedBytes& buffer, std::span<const uint8_t> bytes, uint64_t element_size,
                                      std::string_view word, std::shared_ptr<const void> owner) {
    buffer.pad_to(static_cast<std::size_t>(element_size));
    TrackPackedColumn column;
    column.type = std::string(word);
    // The offset must be taken after the padding and before the view is appended. element_size
    // must not be zero, and a partial last element is left out of the length: 10 bytes of 4-byte
    // elements count as 2.
    column.bytes = {buffer.size(), bytes.size()};
    column.length = std::min<uint64_t>(bytes.size() / element_size, std::numeric_limits<uint32_t>::max());
    buffer.append_view(bytes, std::move(owner));
    return column;
}

Status<std::string> check_column(std::string_view name, const TrackPackedColumn& column, uint64_t buffer_length,
                                 uint64_t row_count) {
    const uint64_t offset = column.bytes.offset;
    const uint64_t byte_length = column.bytes.byteLength;
    uint64_t end = 0;
    // The sum is checked for overflow first, since a wrapped end could look small enough to pass
    // the payload test.
    if (__builtin_add_overflow(offset, byte_length, &end)) {
        return err("Track packed byte range overflows for " + std::string(name) + ".");
    }
    if (end > buffer_length) {
        return err("Track packed byte range " + std::to_string(offset) + ".." + std::to_string(end) + " for " +
                   std::string(name) + " exceeds payload length " + std::to_string(buffer_length) + ".");
    }
    if (column.length < row_count) {
        return err("Track column " + std::string(name) + " length " + std::to_string(column.length) +
                   " is shorter than row count " + std::to_string(row_count) + ".");
    }
    const auto type = parse_packed_element_type(column.type);
    if (!type) return err("Track column " + std::string(name) + " has unsupported type '" + column.type + "'.");
    const uint64_t size = packed_element_size(*type);
    uint64_t needed = 0;
    if (__builtin_mul_overflow(row_count, size, &needed)) {
        return err("Track column " + std::string(name) + " byte length overflows.");
    }
    // The declared length alone is not enough: 3 rows of float64 need 24 bytes. Longer columns
    // pass, as only the first row_count rows must be there.
    if (byte_length < needed) {
        return err("Track column " + std::string(name) + " byte length " + std::to_string(byte_length) +
                   " is shorter than " + std::to_string(row_count) + " rows of " + std::to_string(size) + " bytes.");
    }
    return unit;
}

double read_packed_value(std::span<const uint8_t> buffer, const TrackPackedColumn& column, uint64_t row) {
    // Every failure gives NaN, so a caller cannot tell a bad column from a stored NaN;
    // check_column gives the reason.
    if (row >= column.length) return kColumnsNaN;
    const auto type = parse_packed_element_type(column.type);
    if (!type) return kColumnsNaN;
    const uint64_t size = packed_element_size(*type);
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t column_end = 0;
    if (__builtin_mul_overflow(row, size, &start) || __builtin_add_overflow(start, column.bytes.offset, &start)) {
        return kColumnsNaN;
    }
    if (__builtin_add_overflow(start, size, &end) || end > buffer.size()) return kColumnsNaN;
    // The value must also end inside the column's own range, or a short column would read its
    // neighbour's bytes. With offset 16, byte length 20 and float64, row 2 spans 32 to 40, past
    // 36, and gives NaN.
    if (__builtin_add_overflow(column.bytes.offset, column.bytes.byteLength, &column_end) || end > column_end) {
        return kColumnsNaN;
    }
    return load_element(buffer.data() + start, *type);
}

}  // namespace tillerwise::core::track
