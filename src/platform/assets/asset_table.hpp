#pragma once
// The layout of a packaged asset table, shared by the build-time packer and the shell.
//
// Keys are placed by hash and displace: one 64-bit hash of a key picks its bucket (high half)
// and, with the bucket's displacement, its slot (low half), so a lookup is one hash and one
// key comparison. Values are Brotli streams inside one blob.

#include <cstdint>
#include <string_view>

namespace tillerwise::shell::platform {

struct PackedAsset {
    const char* key;  // nullptr for an empty slot
    uint32_t key_size;
    uint64_t offset;       // of the compressed stream in the blob
    uint64_t stored_size;  // compressed length
    uint64_t size;         // decompressed length
};

struct PackedPageHashes {
    const char* page;  // "/index.html" for the root page, else the path in the versioned folder
    const char* const* sources;
    uint32_t count;
};

struct PackedAssetTable {
    const char* stamp;
    uint64_t seed;
    const PackedAsset* slots;
    uint32_t slot_count;
    const uint32_t* displacements;
    uint32_t bucket_count;
    uint32_t asset_count;
    const unsigned char* blob;
    uint64_t blob_size;
    const char* const* script_hashes;
    uint32_t script_hash_count;
    const PackedPageHashes* pages;
    uint32_t page_count;
};

inline uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

inline uint64_t asset_key_hash(std::string_view key, uint64_t seed) {
    uint64_t h = 0xcbf29ce484222325ULL ^ mix64(seed);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return mix64(h ^ key.size());
}

inline uint32_t asset_bucket(uint64_t hash, uint32_t bucket_count) {
    return static_cast<uint32_t>((hash >> 32) % bucket_count);
}

inline uint32_t asset_slot(uint64_t hash, uint32_t displacement, uint32_t slot_count) {
    const uint32_t low = static_cast<uint32_t>(hash);
    return static_cast<uint32_t>((low ^ static_cast<uint32_t>(mix64(displacement))) % slot_count);
}

}  // namespace tillerwise::shell::platform
