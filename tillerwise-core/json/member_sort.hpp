#pragma once
// Ordering of object members by key: ascending unsigned bytes, the last of equal keys kept.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tillerwise::core::json::detail {

// The first 8 bytes of a key as a big-endian number (zero-padded): keys whose prefixes
// differ compare as their prefixes do.
inline uint64_t key_prefix(std::string_view key) {
    const std::size_t n = key.size();
    if (n < 8) {
        uint64_t v = 0;
        for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | (i < n ? static_cast<unsigned char>(key[i]) : 0u);
        return v;
    }
    uint64_t v;
    std::memcpy(&v, key.data(), 8);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Calls emit(i) for the members 0..count-1 in ascending order of key_at(i) (a string view),
// once per key: of equal keys, the one that comes last in document order.
template <typename KeyAt, typename Emit>
void emit_sorted_unique(std::size_t count, KeyAt key_at, Emit emit) {
    struct SortEntry {
        uint64_t prefix;
        std::size_t index;
    };
    SortEntry small[32];
    std::vector<SortEntry> large;
    SortEntry* entries = small;
    if (count > 32) {
        large.resize(count);
        entries = large.data();
    }
    for (std::size_t i = 0; i < count; ++i) entries[i] = SortEntry{key_prefix(key_at(i)), i};
    auto less = [&](const SortEntry& a, const SortEntry& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return key_at(a.index) < key_at(b.index);
    };
    if (count <= 32) {
        for (std::size_t i = 1; i < count; ++i) {  // stable insertion sort of small objects
            const SortEntry moving = entries[i];
            std::size_t k = i;
            while (k > 0 && less(moving, entries[k - 1])) {
                entries[k] = entries[k - 1];
                --k;
            }
            entries[k] = moving;
        }
    } else {
        std::stable_sort(entries, entries + count, less);
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Of equal keys (adjacent now, in document order) the last one stays.
        if (i + 1 < count && entries[i].prefix == entries[i + 1].prefix &&
            key_at(entries[i].index) == key_at(entries[i + 1].index)) {
            continue;
        }
        emit(entries[i].index);
    }
}

}  // namespace tillerwise::core::json::detail
