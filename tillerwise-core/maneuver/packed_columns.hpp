#pragma once
// Columns of the packed maneuver requests: checking a column reference against the buffer,
// reading one element in place (f64, f32 or i32, little-endian), time searches over a packed
// time column, and the packing of resident columns into the same form.

#include "base/le_bytes.hpp"
#include "base/result.hpp"
#include "maneuver/packed_requests.hpp"

#include <algorithm>
#include <cmath>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::maneuver {

// The "no value" marker of integer reads (an absent SailGP mode).
inline constexpr int32_t kNoI32Value = std::numeric_limits<int32_t>::min();

enum class PackedScalarType : uint8_t { unsupported, f64, f32, i32 };

// The type text compared without regard to ASCII case: f64/float64, f32/float32, i32/int32.
PackedScalarType packed_scalar_type(std::string_view type);

// A column reference resolved once against its buffer: element i is readable exactly when
// i < `readable` (inside the column's length, its byte range and the buffer).
struct PackedColumn {
    const uint8_t* base = nullptr;
    PackedScalarType type = PackedScalarType::unsupported;
    uint64_t readable = 0;

    double read(uint64_t index) const {
        if (index >= readable) return std::numeric_limits<double>::quiet_NaN();
        switch (type) {
            case PackedScalarType::f64: return load_f64_le(base + index * 8);
            case PackedScalarType::f32: return static_cast<double>(load_f32_le(base + index * 4));
            case PackedScalarType::i32: return static_cast<double>(load_i32_le(base + index * 4));
            case PackedScalarType::unsupported: break;
        }
        return std::numeric_limits<double>::quiet_NaN();
    }
};

std::size_t packed_scalar_size(PackedScalarType type);
PackedColumn resolve_column(std::span<const uint8_t> buffer, std::string_view type, uint64_t offset,
                            uint64_t byte_length, uint64_t length);
PackedColumn resolve_column(std::span<const uint8_t> buffer, const ManeuverInputColumnRef& ref);

// Success, or the first failing check's message (range overflow, range past the buffer,
// length, type, byte length) naming `slot`.
Result<Unit> validate_column_ref(std::size_t buffer_length, const ManeuverInputColumnRef& ref, uint64_t required,
                                 std::string_view slot);

// Element `index` as f64; NaN when past the column's length or its bytes, or of no known type.
double read_column_value(std::span<const uint8_t> buffer, const ManeuverInputColumnRef& ref, uint64_t index);
// The value rounded half away from zero and saturated; kNoI32Value when not finite.
int32_t read_column_value_as_i32(const PackedColumn& column, uint64_t index);

// First row in [0, count) whose time is not less than t (unreadable or non-finite times count
// as not less); count when none.
uint64_t lower_bound_time(const PackedColumn& ts, uint64_t count, double t);

// The column linearly interpolated at time t, clamped to the first and last rows.
double value_at_time(const PackedColumn& ts, const PackedColumn& values, uint64_t count, double t);
// The same with b = lower_bound_time(ts, count, t) already found (t finite, count > 0), so that
// columns of one time table read at one time share the search.
double value_at_bound(const PackedColumn& ts, const PackedColumn& values, uint64_t count, double t, uint64_t b);

// The reference of a column of `rows` f64 appended to `buffer`, its bytes made room for.
ManeuverInputColumnRef start_f64_column(std::vector<uint8_t>& buffer, std::string_view key, std::size_t rows);
// Writes `values` at `out` as little-endian f64.
void write_f64_le(uint8_t* out, std::span<const double> values);

// Appends `values` as little-endian f64 and returns their reference.
ManeuverInputColumnRef append_f64_column(std::vector<uint8_t>& buffer, std::string_view key,
                                         std::span<const double> values);

// Appends `rows` values as append_f64_column does, `fill(start, out)` giving them a chunk of
// rows at a time (so no whole copy of the column is made first).
template <typename Fill>
ManeuverInputColumnRef append_f64_column_filled(std::vector<uint8_t>& buffer, std::string_view key, std::size_t rows,
                                                Fill&& fill) {
    ManeuverInputColumnRef ref = start_f64_column(buffer, key, rows);
    constexpr std::size_t kChunk = 1024;
    double chunk[kChunk];
    for (std::size_t start = 0; start < rows; start += kChunk) {
        const std::size_t m = std::min(kChunk, rows - start);
        fill(start, std::span<double>(chunk, m));
        write_f64_le(buffer.data() + ref.bytes.offset + start * 8, std::span<const double>(chunk, m));
    }
    return ref;
}

// Rounding half away from zero, then saturation into the integer type (NaN gives `nan_value`).
int64_t round_half_away_saturated(double value, int64_t lowest, int64_t highest, int64_t nan_value);

// Counters of the replies saturate at 2^32 - 1.
inline uint32_t saturate_u32(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
}
inline int32_t cap_index_i32(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                           : static_cast<int32_t>(v);
}

}  // namespace tillerwise::core::maneuver
