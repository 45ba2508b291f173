#pragma once
// Word-at-a-time scan for the bytes that end a plain run of JSON string content.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tillerwise::core::json::detail {

// The 8-byte scan reads the first byte as the lowest one (little-endian hosts).
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline constexpr bool kWordScan = false;
#else
inline constexpr bool kWordScan = true;
#endif

// Index of the first '"', '\\' or byte below 0x20 at or after `i`, or `n`.
inline std::size_t find_string_special(const char* p, std::size_t i, std::size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    while (kWordScan && i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        const uint64_t quote = w ^ (kOnes * '"');
        const uint64_t backslash = w ^ (kOnes * '\\');
        // Each term flags a byte that is zero (or below 0x20); borrows can only flag bytes
        // above a true hit, and the lowest flagged byte is the one returned.
        const uint64_t hits = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                               ((w - kOnes * 0x20) & ~w)) &
                              kHigh;
        if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctzll(hits) >> 3);
        i += 8;
    }
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
        ++i;
    }
    return n;
}

}  // namespace tillerwise::core::json::detail
