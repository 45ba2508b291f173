#pragma once
// Little-endian scalars read from and written to byte buffers of any alignment. Callers
// check lengths; these only move bytes.

#include <cstdint>
#include <cstring>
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

}  // namespace tillerwise::core
