#pragma once
// FNV-1a, 64-bit (offset basis 0xcbf29ce484222325, prime 0x100000001b3).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tillerwise::core::codec {

inline constexpr uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ull;

// Continues a hash from `state` (the offset basis for a fresh one) over `bytes`.
constexpr uint64_t fnv1a64(std::string_view bytes, uint64_t state = kFnv1a64OffsetBasis) {
    for (const char c : bytes) {
        state ^= static_cast<uint8_t>(c);
        state *= kFnv1a64Prime;
    }
    return state;
}

}  // namespace tillerwise::core::codec
