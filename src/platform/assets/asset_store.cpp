/*
 * Answers from a read-only packed table and keeps no state besides the pointer to it. A key is
 * hashed once; the hash picks a bucket and, with that bucket's displacement, a slot, whose stored
 * key decides whether it is a hit. The string views handed out point into the table's own strings,
 * so they stay valid as long as the table does.
 */
#include "platform/assets/asset_store.hpp"

#include "base/large_buffer.hpp"

#include <brotli/decode.h>

#include <cstring>

namespace tillerwise::shell::platform {

std::string AssetStore::entry_prefix() const { return "/build/" + std::string(stamp()) + "/"; }

const PackedAsset* AssetStore::find(std::string_view key) const {
    const PackedAssetTable& t = *table_;
    // Both counts are divisors in the slot arithmetic below, so an empty table has to leave here.
    if (t.slot_count == 0 || t.bucket_count == 0) return nullptr;
    const uint64_t hash = asset_key_hash(key, t.seed);
    const uint32_t displacement = t.displacements[asset_bucket(hash, t.bucket_count)];
    const PackedAsset& slot = t.slots[asset_slot(hash, displacement, t.slot_count)];
    // An absent key still hashes to some slot, empty or taken by another key. Comparing the sizes
    // first keeps memcmp within both strings.
    if (slot.key == nullptr || slot.key_size != key.size()) return nullptr;
    if (std::memcmp(slot.key, key.data(), key.size()) != 0) return nullptr;
    return &slot;
}

std::optional<std::string> AssetStore::lookup(std::string_view key) const {
    const PackedAsset* asset = find(key);
    if (asset == nullptr) return std::nullopt;
    const PackedAssetTable& t = *table_;
    // Subtracting instead of adding keeps a huge offset plus length from wrapping round. With a
    // blob of 100 bytes and an offset of 90, a stream of 10 bytes passes and one of 11 does not.
    if (asset->offset > t.blob_size || asset->stored_size > t.blob_size - asset->offset) return std::nullopt;
    std::string out(static_cast<std::size_t>(asset->size), '\0');
    if (asset->size != out.size()) return std::nullopt;  // larger than this build can address
    // Goes in as the room in `out` and comes back as the bytes written; a stream shorter than the
    // declared size is refused below.
    std::size_t decoded = out.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(static_cast<std::size_t>(asset->stored_size), t.blob + asset->offset, &decoded,
                                reinterpret_cast<uint8_t*>(out.data()));
    // The stream's pages of the program file are read again from the file should it be asked
    // for again: a page's assets are asked for once, and the compressed ones would stay resident.
    core::release_file_pages(t.blob + asset->offset, static_cast<std::size_t>(asset->stored_size));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != out.size()) return std::nullopt;
    return out;
}

std::vector<std::string_view> AssetStore::hash_sources(std::string_view page) const {
    const PackedAssetTable& t = *table_;
    std::vector<std::string_view> out;
    out.reserve(t.script_hash_count + 4);
    for (uint32_t i = 0; i < t.script_hash_count; ++i) out.emplace_back(t.script_hashes[i]);
    for (uint32_t i = 0; i < t.page_count; ++i) {
        // Compares the text, not the pointers. A page without an entry gets just the build-wide
        // script hashes.
        if (page != t.pages[i].page) continue;
        for (uint32_t k = 0; k < t.pages[i].count; ++k) out.emplace_back(t.pages[i].sources[k]);
    }
    return out;
}

std::vector<std::string_view> AssetStore::keys() const {
    std::vector<std::string_view> out;
    for (uint32_t i = 0; i < table_->slot_count; ++i) {
        const PackedAsset& slot = table_->slots[i];
        if (slot.key != nullptr) out.emplace_back(slot.key, slot.key_size);
    }
    return out;
}

}  // namespace tillerwise::shell::platform
