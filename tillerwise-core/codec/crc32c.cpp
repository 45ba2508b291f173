#include "codec/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#include <nmmintrin.h>
#define TW_CRC32C_X86 1
#endif

namespace tillerwise::core::codec {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;  // reflected Castagnoli polynomial

using Crc32cTables = std::array<std::array<uint32_t, 256>, 8>;

// tables[0] is the classic byte table; tables[k][b] is the CRC of byte b followed by k zero bytes,
// so eight bytes can be folded with eight independent look-ups.
constexpr Crc32cTables make_crc32c_tables() {
    Crc32cTables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t crc = b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kPolynomial & (0u - (crc & 1u)));
        t[0][b] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
    }
    return t;
}

constexpr Crc32cTables kCrc32cTables = make_crc32c_tables();

static_assert(kCrc32cTables[0][1] == 0xF26B8303u, "CRC-32C byte table");

// Little-endian load from any alignment, independent of the host byte order.
inline uint32_t crc32c_load_le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Eight bytes folded into the bit-reflected CRC register (not inverted).
inline uint32_t slice8(uint32_t c, const uint8_t* p) {
    const uint32_t lo = crc32c_load_le32(p) ^ c;
    const uint32_t hi = crc32c_load_le32(p + 4);
    return kCrc32cTables[7][lo & 0xFFu] ^ kCrc32cTables[6][(lo >> 8) & 0xFFu] ^ kCrc32cTables[5][(lo >> 16) & 0xFFu] ^
           kCrc32cTables[4][lo >> 24] ^ kCrc32cTables[3][hi & 0xFFu] ^ kCrc32cTables[2][(hi >> 8) & 0xFFu] ^
           kCrc32cTables[1][(hi >> 16) & 0xFFu] ^ kCrc32cTables[0][hi >> 24];
}

// The register after `bytes` zero bytes is linear in the register before: four byte tables give it.
using ShiftTable = std::array<std::array<uint32_t, 256>, 4>;

template <std::size_t kBytes>
constexpr ShiftTable make_shift_table() {
    uint32_t column[32] = {};
    for (int bit = 0; bit < 32; ++bit) {
        uint32_t c = uint32_t{1} << bit;
        for (std::size_t i = 0; i < kBytes; ++i) c = (c >> 8) ^ kCrc32cTables[0][c & 0xFFu];
        column[bit] = c;
    }
    ShiftTable t{};
    for (int k = 0; k < 4; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t v = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if (b & (1u << bit)) v ^= column[8 * k + bit];
            }
            t[k][b] = v;
        }
    }
    return t;
}

inline uint32_t shift(const ShiftTable& t, uint32_t c) {
    return t[0][c & 0xFFu] ^ t[1][(c >> 8) & 0xFFu] ^ t[2][(c >> 16) & 0xFFu] ^ t[3][c >> 24];
}

constexpr std::size_t kLongStretch = 2048;
constexpr std::size_t kShortStretch = 128;
constexpr ShiftTable kLongShift = make_shift_table<kLongStretch>();
constexpr ShiftTable kShortShift = make_shift_table<kShortStretch>();

// Each eight bytes' look-ups wait for the register that the eight before gave: three registers
// over adjacent stretches overlap their waits, then join as the instruction code does.
template <std::size_t kStretch>
inline uint32_t three_way_table(uint32_t c, const uint8_t*& p, std::size_t& size, const ShiftTable& t) {
    while (size >= 3 * kStretch) {
        uint32_t b = 0, d = 0;
        for (std::size_t i = 0; i < kStretch; i += 8) {
            c = slice8(c, p + i);
            b = slice8(b, p + kStretch + i);
            d = slice8(d, p + 2 * kStretch + i);
        }
        c = shift(t, shift(t, c) ^ b) ^ d;
        p += 3 * kStretch;
        size -= 3 * kStretch;
    }
    return c;
}

// Continues the bit-reflected CRC register (not inverted) over the bytes.
uint32_t table_update(uint32_t c, const uint8_t* p, std::size_t size) {
    c = three_way_table<kLongStretch>(c, p, size, kLongShift);
    c = three_way_table<kShortStretch>(c, p, size, kShortShift);
    for (; size >= 8; size -= 8, p += 8) c = slice8(c, p);
    while (size > 0) {
        c = (c >> 8) ^ kCrc32cTables[0][(c ^ *p) & 0xFFu];
        ++p;
        --size;
    }
    return c;
}

#if defined(TW_CRC32C_X86)

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// One instruction takes three cycles to give its result but a new one can start every cycle:
// three independent runs over adjacent stretches keep it busy, then join.
template <std::size_t kStretch>
__attribute__((target("sse4.2"))) inline uint64_t three_way(uint64_t c, const uint8_t*& p, std::size_t& size,
                                                             const ShiftTable& t) {
    while (size >= 3 * kStretch) {
        uint64_t b = 0, d = 0;
        for (std::size_t i = 0; i < kStretch; i += 8) {
            c = _mm_crc32_u64(c, load64(p + i));
            b = _mm_crc32_u64(b, load64(p + kStretch + i));
            d = _mm_crc32_u64(d, load64(p + 2 * kStretch + i));
        }
        c = shift(t, shift(t, uint32_t(c)) ^ uint32_t(b)) ^ uint32_t(d);
        p += 3 * kStretch;
        size -= 3 * kStretch;
    }
    return c;
}

__attribute__((target("sse4.2"))) uint32_t instruction_update(uint32_t crc, const uint8_t* p, std::size_t size) {
    uint64_t c = crc;
    c = three_way<kLongStretch>(c, p, size, kLongShift);
    c = three_way<kShortStretch>(c, p, size, kShortShift);
    for (; size >= 8; size -= 8, p += 8) c = _mm_crc32_u64(c, load64(p));
    uint32_t c32 = uint32_t(c);
    for (; size > 0; --size, ++p) c32 = _mm_crc32_u8(c32, *p);
    return c32;
}

bool has_instruction() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}

#else

bool has_instruction() { return false; }
uint32_t instruction_update(uint32_t c, const uint8_t* p, std::size_t size) { return table_update(c, p, size); }

#endif

}  // namespace

bool crc32c_uses_instruction() {
    static const bool yes = has_instruction();
    return yes;
}

uint32_t crc32c_update(uint32_t crc, const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    return ~(crc32c_uses_instruction() ? instruction_update(~crc, p, size) : table_update(~crc, p, size));
}

uint32_t crc32c_update_portable(uint32_t crc, const void* data, std::size_t size) {
    return ~table_update(~crc, static_cast<const uint8_t*>(data), size);
}

}  // namespace tillerwise::core::codec
