#pragma once
// Little-endian scalars read from and written to byte buffers of any alignment. The loaders
// and appenders only move bytes (callers check lengths); read_le checks the length itself.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace tillerwise::core {

inline uint32_t load_u32_le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t load_u64_le(const uint8_t* p) {
    return static_cast<uint64_t>(load_u32_le(p)) | static_cast<uint64_t>(load_u32_le(p + 4)) << 32;
}
inline int32_t load_i32_le(const uint8_t* p) {
    const uint32_t bits = load_u32_le(p);
    int32_t v;
    std::memcpy(&v, &bits, 4);
    return v;
}
inline float load_f32_le(const uint8_t* p) {
    const uint32_t bits = load_u32_le(p);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}
inline double load_f64_le(const uint8_t* p) {
    const uint64_t bits = load_u64_le(p);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

inline void append_u32_le(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void append_u64_le(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void append_i32_le(std::vector<uint8_t>& out, int32_t v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    append_u32_le(out, bits);
}
inline void append_f32_le(std::vector<uint8_t>& out, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    append_u32_le(out, bits);
}
inline void append_f64_le(std::vector<uint8_t>& out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    append_u64_le(out, bits);
}

// Typed element access over column bytes (the native byte order is little-endian).
static_assert(std::endian::native == std::endian::little, "column bytes are read in place");

// Element `index` of an array of T in `bytes`; none when the bytes do not hold it.
template <typename T>
std::optional<T> read_le(const std::vector<uint8_t>& bytes, uint64_t index) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (index >= bytes.size() / sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data() + index * sizeof(T), sizeof(T));
    return value;
}

// The number of whole T elements in `bytes`.
template <typename T>
uint64_t le_count(const std::vector<uint8_t>& bytes) {
    return bytes.size() / sizeof(T);
}

template <typename T>
void append_le(std::vector<uint8_t>& out, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

template <typename T>
std::vector<uint8_t> to_le_bytes(const std::vector<T>& values) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::vector<uint8_t> out(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

}  // namespace tillerwise::core
