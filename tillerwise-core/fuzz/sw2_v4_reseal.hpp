#pragma once
// Fuzz support for the SW2 v4 targets: after a mutation, the file gets back the checksums,
// copies and digests the reader checks before it reads blocks, columns and metadata, so that a
// mutated file is judged on what was mutated. Works on arbitrary bytes: a field whose range
// lies outside the bytes is left as it is.

#include "base/le_bytes.hpp"
#include "codec/blake3.hpp"
#include "codec/crc32c.hpp"
#include "sw2_v4/block_cache.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/format.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace tillerwise::fuzz {

namespace sw2_v4_reseal_detail {

namespace v4 = core::sw2_v4;

inline void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

inline bool fits(uint64_t size, uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; }

// CRC-32C of `n` bytes at `p` with the four bytes at `field` taken as zero.
inline uint32_t crc_without_field(const uint8_t* p, std::size_t n, std::size_t field) {
    static constexpr uint8_t zeros[4] = {};
    uint32_t crc = core::codec::crc32c_update(0, p, field);
    crc = core::codec::crc32c_update(crc, zeros, 4);
    return core::codec::crc32c_update(crc, p + field + 4, n - field - 4);
}

// Decoding more than this for the identity would slow every mutation down.
inline constexpr uint64_t kIdentityDecodeLimit = 1 << 20;

// The logical content identity of a file that opens, from its decoded blocks.
inline bool logical_identity(std::span<const uint8_t> bytes, core::codec::Blake3Digest& out) {
    auto opened = v4::open_sw2_v4_bytes(bytes, 0);
    if (!opened) return false;
    const v4::Sw2V4File& file = **opened;
    uint64_t decoded = 0;
    for (const auto& b : file.blocks()) {
        decoded += b.logical_length;
        if (decoded > kIdentityDecodeLimit) return false;
    }
    core::codec::Blake3 hasher;
    v4::hash_sw2_v4_metadata(hasher, file.metadata_bytes());
    for (const auto& s : file.sources()) {
        v4::hash_sw2_v4_source_fields(hasher, s.key, s.storage_mode, s.scalar_type, s.row_count, s.value_count);
        const std::optional<uint32_t> ids[2] = {s.values_block_id, s.indexes_block_id};
        for (const auto& id : ids) {
            if (!id) continue;
            auto lease = v4::decode_sw2_v4_block(file, *id);
            if (!lease) return false;
            const auto& b = file.blocks()[*id];
            v4::hash_sw2_v4_item(hasher, b.role, b.scalar_type, b.value_count, lease->as_bytes());
        }
    }
    out = hasher.finalize();
    return true;
}

}  // namespace sw2_v4_reseal_detail

// Rewrites, in the order a writer computes them: the header's length fields and the data and
// footer sections' placement after a change of size, the zero padding and checksum of each raw
// and LZ4 block, the checksums of the sections that carry one, the directory and header
// checksums, the footer's magic, copies and file seal, the logical content identity (when the
// file then opens and its blocks decode to at most 1 MiB) and the footer checksum.
inline void reseal_sw2_v4(std::span<uint8_t> bytes) {
    namespace d = sw2_v4_reseal_detail;
    namespace v4 = core::sw2_v4;
    using core::load_u32_le;
    using core::load_u64_le;
    const uint64_t size = bytes.size();
    if (size < v4::kMinFileLength) return;
    uint8_t* h = bytes.data();
    const uint64_t footer = size - v4::kFooterLength;
    d::put_u64(h + 32, size);
    d::put_u64(h + 64, footer);

    const uint64_t fitting = (size - v4::kSectionDirectoryOffset) / v4::kEntryLength;
    const uint64_t count = std::min<uint64_t>(load_u32_le(h + 56), std::min<uint64_t>(fitting, v4::kMaxSectionCount));
    uint8_t* directory = h + v4::kSectionDirectoryOffset;
    // Placement of the data section and the footer.
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* e = directory + i * v4::kEntryLength;
        const uint32_t kind = load_u32_le(e);
        if (kind == static_cast<uint32_t>(v4::SectionKind::footer)) {
            d::put_u64(e + 24, footer);
            d::put_u64(e + 32, v4::kFooterLength);
            d::put_u64(e + 40, v4::kFooterLength);
        } else if (kind == static_cast<uint32_t>(v4::SectionKind::data) && load_u64_le(e + 24) <= footer) {
            d::put_u64(e + 32, footer - load_u64_le(e + 24));
            d::put_u64(e + 40, footer - load_u64_le(e + 24));
        }
    }
    // Blocks: raw padding back to zero, then each stored range's checksum.
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = directory + i * v4::kEntryLength;
        if (load_u32_le(e) != static_cast<uint32_t>(v4::SectionKind::block_directory)) continue;
        const uint64_t at = load_u64_le(e + 24);
        const uint64_t blocks = load_u64_le(e + 48);
        for (uint64_t b = 0; b < blocks && d::fits(size, at, (b + 1) * v4::kEntryLength); ++b) {
            uint8_t* p = h + at + b * v4::kEntryLength;
            const uint64_t offset = load_u64_le(p + 32);
            const uint64_t stored = load_u64_le(p + 40);
            const uint64_t logical = load_u64_le(p + 48);
            if (!d::fits(size, offset, stored)) continue;
            if (p[10] == v4::codec_code(v4::Sw2V4Codec::raw) && logical < stored) {
                std::memset(h + offset + logical, 0, static_cast<std::size_t>(stored - logical));
            }
            d::put_u32(p + 64, core::codec::crc32c(h + offset, static_cast<std::size_t>(stored)));
        }
    }
    // Sections with a CRC-32C, then the directory and the header.
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* e = directory + i * v4::kEntryLength;
        const uint64_t offset = load_u64_le(e + 24);
        const uint64_t length = load_u64_le(e + 32);
        if (load_u32_le(e + 16) != 1 || !d::fits(size, offset, length)) continue;
        d::put_u32(e + 64, core::codec::crc32c(h + offset, static_cast<std::size_t>(length)));
    }
    const uint32_t directory_crc = core::codec::crc32c(directory, static_cast<std::size_t>(count * v4::kEntryLength));
    d::put_u32(h + 84, directory_crc);
    const uint32_t header_crc = d::crc_without_field(h, v4::kHeaderLength, 80);
    d::put_u32(h + 80, header_crc);

    // Footer: copies, seal, identity, checksum.
    uint8_t* f = h + footer;
    std::memcpy(f, v4::kFooterMagic.data(), 8);
    d::put_u64(f + 8, size);
    d::put_u32(f + 16, directory_crc);
    d::put_u32(f + 20, header_crc);
    const core::codec::Blake3Digest seal = core::codec::blake3(h, static_cast<std::size_t>(footer));
    std::memcpy(f + 56, seal.data(), 32);
    d::put_u32(f + 120, d::crc_without_field(f, v4::kFooterLength, 120));
    core::codec::Blake3Digest identity;
    if (d::logical_identity(bytes, identity)) {
        std::memcpy(f + 24, identity.data(), 32);
        d::put_u32(f + 120, d::crc_without_field(f, v4::kFooterLength, 120));
    }
}

}  // namespace tillerwise::fuzz
