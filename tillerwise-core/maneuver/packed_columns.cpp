/*
 * Turns untrusted column references into bounded views of a byte buffer, reads and searches
 * through those views, and writes f64 columns in the same layout. validate_column_ref reports why
 * a reference does not fit, while resolve_column never fails and just shrinks the readable count,
 * so that reads past it give NaN. The time functions build on that NaN: a search treats such a row
 * as not less, and interpolation falls back to a neighbouring value. On the writing side, space is
 * reserved first and filled afterwards through the returned offset.
 */
#include "maneuver/packed_columns.hpp"

#include "base/library_math.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tillerwise::core::maneuver {

namespace {

// Maps only A to Z, independent of the locale; other bytes, including those of multi-byte
// characters, pass through unchanged.
std::string packed_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// The whole text must match after lowering: "Float64" gives f64, but " f64" with a leading space
// is unsupported.
PackedScalarType packed_scalar_type(std::string_view type) {
    const std::string lower = packed_lower_ascii(type);
    if (lower == "f64" || lower == "float64") return PackedScalarType::f64;
    if (lower == "f32" || lower == "float32") return PackedScalarType::f32;
    if (lower == "i32" || lower == "int32") return PackedScalarType::i32;
    return PackedScalarType::unsupported;
}

// Returns 0 for an unsupported type, so a caller must rule that out before dividing by the size.
std::size_t packed_scalar_size(PackedScalarType type) {
    switch (type) {
        case PackedScalarType::f64: return 8;
        case PackedScalarType::f32:
        case PackedScalarType::i32: return 4;
        case PackedScalarType::unsupported: break;
    }
    return 0;
}

PackedColumn resolve_column(std::span<const uint8_t> buffer, PackedScalarType type, uint64_t offset,
                            uint64_t byte_length, uint64_t length) {
    PackedColumn column;
    column.type = type;
    const std::size_t size = packed_scalar_size(type);
    // The offset test must come before the subtraction below, which would wrap for an offset past
    // the end. An early return leaves readable at 0, so each read gives NaN and base is never
    // dereferenced.
    if (size == 0 || offset > buffer.size()) return column;
    column.base = buffer.data() + offset;
    // The tightest of three limits wins. For f64 with a 100-byte buffer, offset 40, byte_length 64
    // and length 10, they are 10, 64 / 8 = 8 and 60 / 8 = 7, so 7 elements are readable.
    column.readable = std::min({length, byte_length / size, (buffer.size() - offset) / size});
    return column;
}

PackedColumn resolve_column(std::span<const uint8_t> buffer, std::string_view type, uint64_t offset,
                            uint64_t byte_length, uint64_t length) {
    return resolve_column(buffer, packed_scalar_type(type), offset, byte_length, length);
}

PackedColumn resolve_column(std::span<const uint8_t> buffer, const ManeuverInputColumnRef& ref) {
    return resolve_column(buffer, ref.type, ref.bytes.offset, ref.bytes.byte_length, ref.length);
}

Result<Unit> validate_column_ref(std::size_t buffer_length, const ManeuverInputColumnRef& ref, uint64_t required,
                                 std::string_view slot) {
    const uint64_t offset = ref.bytes.offset;
    const uint64_t byte_length = ref.bytes.byte_length;
    // Tested by subtraction because offset + byte_length could wrap to a small number and then
    // pass the range check that follows.
    if (byte_length > UINT64_MAX - offset) return err("Maneuver packed byte range overflows.");
    const uint64_t end = offset + byte_length;
    if (end > buffer_length) {
        return err("Maneuver packed byte range " + std::to_string(offset) + ".." + std::to_string(end) +
                   " exceeds payload length " + std::to_string(buffer_length) + ".");
    }
    if (ref.length < required) {
        return err("Maneuver column " + std::string(slot) + " length " + std::to_string(ref.length) +
                   " is shorter than row count " + std::to_string(required) + ".");
    }
    const PackedScalarType type = packed_scalar_type(ref.type);
    if (type == PackedScalarType::unsupported) {
        return err("Maneuver column " + std::string(slot) + " has unsupported type '" + ref.type + "'.");
    }
    // Cannot be 0 here, as unsupported types have already returned, so the division below is
    // defined.
    const uint64_t size = packed_scalar_size(type);
    // required stays below 2^32 in every kernel, so the product cannot overflow.
    if (required > UINT64_MAX / size || byte_length < required * size) {
        return err("Maneuver column " + std::string(slot) + " byte length " + std::to_string(byte_length) +
                   " is shorter than " + std::to_string(required) + " rows of " + std::to_string(size) + " bytes.");
    }
    return unit;
}

// Resolves the reference, type text included, on each call. A loop over many rows should resolve
// once and call PackedColumn::read.
double read_column_value(std::span<const uint8_t> buffer, const ManeuverInputColumnRef& ref, uint64_t index) {
    return resolve_column(buffer, ref).read(index);
}

int64_t round_half_away_saturated(double value, int64_t lowest, int64_t highest, int64_t nan_value) {
    if (std::isnan(value)) return nan_value;
    const double r = round_half_away(value);
    if (r <= static_cast<double>(lowest)) return lowest;
    // For a 64-bit range the bound INT64_MAX becomes 2^63 as a double, which the cast could not
    // hold. Using >= returns `highest` before the cast is reached; infinities end in these two
    // bounds as well.
    if (r >= static_cast<double>(highest)) return highest;
    return static_cast<int64_t>(r);
}

int32_t read_column_value_as_i32(const PackedColumn& column, uint64_t index) {
    // Whole numbers mostly (modes, leg numbers): no library call for them.
    const double r = round_half_away(column.read(index));
    // Infinities give the marker here, unlike in round_half_away_saturated, where they saturate.
    if (!std::isfinite(r)) return kNoI32Value;
    if (r <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    if (r >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    return static_cast<int32_t>(r);
}

// Needs times in ascending order. With times 10, 20, 30, 40 and t = 25, the probes are row 2 (30,
// so hi = 2) and row 1 (20, so lo = 2), giving 2. A NaN row sends the search left, so the result
// can be that row itself.
uint64_t lower_bound_time(const PackedColumn& ts, uint64_t count, double t) {
    uint64_t lo = 0;
    uint64_t hi = count;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        const double v = ts.read(mid);
        if (std::isfinite(v) && v < t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

double value_at_time(const PackedColumn& ts, const PackedColumn& values, uint64_t count, double t) {
    if (!std::isfinite(t) || count == 0) return std::numeric_limits<double>::quiet_NaN();
    return value_at_bound(ts, values, count, t, lower_bound_time(ts, count, t));
}

double value_at_bound(const PackedColumn& ts, const PackedColumn& values, uint64_t count, double t, uint64_t b) {
    // Outside the table the edge value is held, not extrapolated.
    if (b == 0) return values.read(0);
    if (b >= count) return values.read(count - 1);
    const double ta = ts.read(b - 1);
    const double tb = ts.read(b);
    const double va = values.read(b - 1);
    const double vb = values.read(b);
    if (std::isfinite(ta) && std::isfinite(tb) && std::isfinite(va) && std::isfinite(vb) && ta < tb) {
        // With times 10 and 20, values 4 and 8 and t = 15, f is 0.5 and the result is 6. The ta <
        // tb test above keeps the divisor from being zero.
        const double f = std::clamp((t - ta) / (tb - ta), 0.0, 1.0);
        return va + f * (vb - va);
    }
    // Reached when a time or value is not finite or the times do not increase. The earlier row
    // wins if its value is finite; if neither is, the later one is returned as it stands.
    return std::isfinite(va) ? va : vb;
}

ManeuverInputColumnRef start_f64_column(std::vector<uint8_t>& buffer, std::string_view key, std::size_t rows) {
    ManeuverInputColumnRef ref;
    ref.key = std::string(key);
    ref.type = "f64";
    // Taken before the resize, so it marks where the new bytes begin. An offset stays valid when
    // the vector reallocates, which a pointer would not. No padding is added, so the column may
    // start unaligned.
    ref.bytes.offset = buffer.size();
    ref.bytes.byte_length = static_cast<uint64_t>(rows) * 8;
    ref.length = rows;
    buffer.resize(buffer.size() + rows * 8);
    return ref;
}

void write_f64_le(uint8_t* out, std::span<const double> values) {
    if constexpr (std::endian::native == std::endian::little) {
        // The emptiness test avoids handing memcpy a null source, which is undefined even for zero
        // bytes.
        if (!values.empty()) std::memcpy(out, values.data(), values.size() * 8);
        return;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        uint64_t bits;
        std::memcpy(&bits, &values[i], 8);
        // Lowest byte first: 1.0 has the bits 0x3FF0000000000000, so it is stored as six zero
        // bytes, then F0, then 3F.
        for (int k = 0; k < 8; ++k) out[i * 8 + k] = static_cast<uint8_t>(bits >> (8 * k));
    }
}

// `values` must not view `buffer` itself, since the resize may move the storage before the values
// are copied.
ManeuverInputColumnRef append_f64_column(std::vector<uint8_t>& buffer, std::string_view key,
                                         std::span<const double> values) {
    ManeuverInputColumnRef ref = start_f64_column(buffer, key, values.size());
    write_f64_le(buffer.data() + ref.bytes.offset, values);
    return ref;
}

}  // namespace tillerwise::core::maneuver
