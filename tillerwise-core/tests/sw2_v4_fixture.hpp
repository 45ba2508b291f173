#pragma once
// A small SW2 v4 file writer for tests, written apart from the encoder: it lays files out from
// a plain description, so tests can build files the encoder never writes and corrupt any
// field, then re-seal the checksums so that a later check is the one that fails.

#include "codec/blake3.hpp"
#include "codec/crc32c.hpp"
#include "codec/lz4_block.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tillerwise::core::sw2_v4::testing {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& b, uint64_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void put64(Bytes& b, uint64_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
inline uint32_t get32(const Bytes& b, uint64_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline uint64_t get64(const Bytes& b, uint64_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

template <typename T>
Bytes le_bytes(const std::vector<T>& values) {
    Bytes out(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Portable binary values written by hand: an object of string members.
inline Bytes portable_object(const std::vector<std::pair<std::string, std::string>>& members) {
    Bytes out{8};
    const auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u32(static_cast<uint32_t>(members.size()));
    for (const auto& [k, v] : members) {
        u32(static_cast<uint32_t>(k.size()));
        out.insert(out.end(), k.begin(), k.end());
        out.push_back(6);
        u32(static_cast<uint32_t>(v.size()));
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

struct TestSource {
    std::string key;
    uint8_t role = 2;     // 1 core, 2 value
    uint8_t storage = 1;  // 1 dense, 2 change
    uint8_t scalar = 2;   // 1 f64, 2 f32, 3 i32
    Bytes values;
    Bytes indexes;  // change sources
    uint64_t value_count = 0;
    bool lz4 = false;  // values block LZ4-compressed
};

struct TestLog {
    uint64_t rows = 0;
    std::vector<TestSource> sources;
    Bytes metadata = portable_object({});
    Bytes provenance = portable_object({{"schema", "TillerwiseSw2V4Provenance/v1"}});
    uint64_t extra_feature_flags = 0;
    bool unknown_section = false;  // an eighth, not required section of kind 9
    bool unowned_block = false;    // a block no source owns
};

// Where things went, for tests that edit them.
struct TestFile {
    Bytes bytes;
    uint64_t source_dir = 0, block_dir = 0, keys = 0, metadata = 0, provenance = 0, data = 0, footer = 0;
    std::vector<uint64_t> block_entries;  // offset of each block directory entry
    std::vector<uint64_t> block_data;     // stored offset of each block
    uint64_t section_entry(uint32_t index) const { return 256 + 96 * uint64_t{index}; }
    uint64_t source_entry(uint32_t index) const { return source_dir + 96 * uint64_t{index}; }
};

inline uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

inline uint32_t crc(const Bytes& b, uint64_t offset, uint64_t length) {
    return codec::crc32c(b.data() + offset, static_cast<std::size_t>(length));
}

// Recomputes, from the file's own header and directory: section checksums, the directory
// checksum, the header checksum, the footer's copies and checksum, and (when `seal`) the file
// seal. Entries or offsets out of range are left alone.
inline void reseal(Bytes& b, bool sections = true, bool seal = true) {
    if (b.size() < 384) return;
    const uint32_t count = get32(b, 56);
    const uint64_t dir_end = 256 + 96 * uint64_t{count};
    if (dir_end <= b.size()) {
        if (sections) {
            for (uint32_t i = 0; i < count; ++i) {
                const uint64_t e = 256 + 96 * uint64_t{i};
                const uint64_t off = get64(b, e + 24), len = get64(b, e + 32);
                if (get32(b, e + 16) == 1 && off <= b.size() && len <= b.size() - off) put32(b, e + 64, crc(b, off, len));
            }
        }
        put32(b, 84, crc(b, 256, 96 * uint64_t{count}));
    }
    put32(b, 80, 0);
    put32(b, 80, crc(b, 0, 256));
    const uint64_t footer = get64(b, 64);
    if (footer <= b.size() && b.size() - footer >= 128) {
        put32(b, footer + 16, get32(b, 84));
        put32(b, footer + 20, get32(b, 80));
        if (seal) {
            const auto digest = codec::blake3(b.data(), static_cast<std::size_t>(footer));
            std::memcpy(b.data() + footer + 56, digest.data(), 32);
        }
        put32(b, footer + 120, 0);
        put32(b, footer + 120, crc(b, footer, 128));
    }
}

inline TestFile build_test_file(const TestLog& log) {
    struct Block {
        uint32_t owner;
        uint8_t role, scalar, storage, codec;
        uint64_t count;
        Bytes logical, stored;
    };
    std::vector<Block> blocks;
    std::vector<std::pair<uint32_t, uint32_t>> ids;
    std::string keys;
    for (uint32_t i = 0; i < log.sources.size(); ++i) {
        const auto& s = log.sources[i];
        keys += s.key;
        Block v{i, 1, s.scalar, s.storage, 0, s.value_count, s.values, s.values};
        if (s.lz4) {
            v.codec = 1;
            v.stored = codec::lz4_compress_block(s.values.data(), s.values.size());
        }
        ids.emplace_back(static_cast<uint32_t>(blocks.size()), 0xFFFFFFFFu);
        blocks.push_back(v);
        if (s.storage == 2) {
            ids.back().second = static_cast<uint32_t>(blocks.size());
            blocks.push_back(Block{i, 2, 3, 2, 0, s.value_count, s.indexes, s.indexes});
        }
    }
    if (log.unowned_block) blocks.push_back(Block{0, 1, 1, 1, 0, 0, {}, {}});
    const uint32_t section_count = log.unknown_section ? 8 : 7;
    TestFile t;
    t.source_dir = 256 + 96 * uint64_t{section_count};
    t.block_dir = t.source_dir + 96 * log.sources.size();
    t.keys = t.block_dir + 96 * blocks.size();
    t.metadata = t.keys + keys.size();
    t.provenance = t.metadata + log.metadata.size();
    const uint64_t unknown = t.provenance + log.provenance.size();
    const uint64_t prefix_end = unknown + (log.unknown_section ? 16 : 0);
    t.data = round_up(prefix_end, 4096);
    uint64_t cursor = t.data;
    for (auto& b : blocks) {
        cursor = round_up(cursor, 64);
        t.block_data.push_back(cursor);
        if (b.codec == 0) b.stored.resize(round_up(b.logical.size(), 64), 0);
        cursor += b.stored.size();
    }
    t.footer = round_up(cursor, 64);
    Bytes& f = t.bytes;
    f.assign(t.footer + 128, 0);
    std::memcpy(f.data(), "TWLV2LE!", 8);
    put32(f, 8, 4);
    put32(f, 12, 4);
    put32(f, 16, 0x01020304);
    put32(f, 20, 256);
    bool any_lz4 = false;
    for (const auto& b : blocks) any_lz4 = any_lz4 || b.codec == 1;
    put64(f, 24, 5 | (any_lz4 ? 2 : 0) | log.extra_feature_flags);
    put64(f, 32, f.size());
    put64(f, 40, log.rows);
    put64(f, 48, 256);
    put32(f, 56, section_count);
    put32(f, 60, 96);
    put64(f, 64, t.footer);
    for (uint64_t at : {72, 76, 88, 92}) put32(f, at, 1);
    std::memcpy(f.data() + t.keys, keys.data(), keys.size());
    std::memcpy(f.data() + t.metadata, log.metadata.data(), log.metadata.size());
    std::memcpy(f.data() + t.provenance, log.provenance.data(), log.provenance.size());
    uint32_t key_offset = 0;
    for (uint32_t i = 0; i < log.sources.size(); ++i) {
        const auto& s = log.sources[i];
        const uint64_t e = t.source_entry(i);
        put32(f, e, i);
        put32(f, e + 4, key_offset);
        put32(f, e + 8, static_cast<uint32_t>(s.key.size()));
        key_offset += static_cast<uint32_t>(s.key.size());
        f[e + 12] = s.role;
        f[e + 13] = s.storage;
        f[e + 14] = s.scalar;
        put64(f, e + 24, log.rows);
        put64(f, e + 32, s.value_count);
        put32(f, e + 40, ids[i].first);
        put32(f, e + 44, ids[i].second);
        for (uint64_t at : {48, 52, 56}) put32(f, e + at, 0xFFFFFFFFu);
    }
    for (uint32_t i = 0; i < blocks.size(); ++i) {
        const auto& b = blocks[i];
        const uint64_t e = t.block_dir + 96 * uint64_t{i};
        t.block_entries.push_back(e);
        put32(f, e, i);
        put32(f, e + 4, b.owner);
        f[e + 8] = b.role;
        f[e + 9] = b.scalar;
        f[e + 10] = b.codec;
        f[e + 11] = b.storage;
        put32(f, e + 12, 1);
        put32(f, e + 20, 64);
        put64(f, e + 24, b.count);
        put64(f, e + 32, t.block_data[i]);
        put64(f, e + 40, b.stored.size());
        put64(f, e + 48, b.logical.size());
        put32(f, e + 56, 1);
        put32(f, e + 60, 4);
        if (!b.stored.empty()) std::memcpy(f.data() + t.block_data[i], b.stored.data(), b.stored.size());
        put32(f, e + 64, crc(f, t.block_data[i], b.stored.size()));
    }
    struct Sec {
        uint32_t kind, version, algorithm, alignment;
        uint64_t offset, length, items;
        uint32_t item_size;
    };
    std::vector<Sec> secs = {
        {1, 1, 1, 8, t.source_dir, 96 * log.sources.size(), log.sources.size(), 96},
        {2, 1, 1, 8, t.block_dir, 96 * blocks.size(), blocks.size(), 96},
        {3, 1, 1, 1, t.keys, keys.size(), log.sources.size(), 0},
        {4, 2, 1, 1, t.metadata, log.metadata.size(), 1, 0},
        {5, 2, 1, 1, t.provenance, log.provenance.size(), 1, 0},
        {6, 1, 0, 4096, t.data, t.footer - t.data, blocks.size(), 0},
        {7, 1, 0, 64, t.footer, 128, 1, 128},
    };
    if (log.unknown_section) secs.push_back({9, 1, 1, 1, unknown, 16, 1, 0});
    for (uint32_t i = 0; i < secs.size(); ++i) {
        const auto& s = secs[i];
        const uint64_t e = t.section_entry(i);
        put32(f, e, s.kind);
        put32(f, e + 4, s.version);
        put32(f, e + 8, s.kind == 9 ? 2 : 3);
        put32(f, e + 16, s.algorithm);
        put32(f, e + 20, s.alignment);
        put64(f, e + 24, s.offset);
        put64(f, e + 32, s.length);
        put64(f, e + 40, s.length);
        put64(f, e + 48, s.items);
        put32(f, e + 56, s.item_size);
        put32(f, e + 60, s.algorithm == 1 ? 4 : 0);
    }
    // Logical content identity, from the description.
    codec::Blake3 h;
    const auto u64 = [&](uint64_t v) { h.update(&v, 8); };
    u64(log.metadata.size());
    h.update(log.metadata.data(), log.metadata.size());
    for (uint32_t i = 0; i < log.sources.size(); ++i) {
        const auto& s = log.sources[i];
        u64(s.key.size());
        h.update(s.key.data(), s.key.size());
        const uint8_t codes[2] = {s.storage, s.scalar};
        h.update(codes, 2);
        u64(log.rows);
        u64(s.value_count);
        const uint8_t vcodes[2] = {1, s.scalar};
        h.update(vcodes, 2);
        u64(s.value_count);
        u64(s.values.size());
        h.update(s.values.data(), s.values.size());
        if (s.storage == 2) {
            const uint8_t icodes[2] = {2, 3};
            h.update(icodes, 2);
            u64(s.value_count);
            u64(s.indexes.size());
            h.update(s.indexes.data(), s.indexes.size());
        }
    }
    const auto identity = h.finalize();
    std::memcpy(f.data() + t.footer, "TW4SEAL!", 8);
    put64(f, t.footer + 8, f.size());
    std::memcpy(f.data() + t.footer + 24, identity.data(), 32);
    reseal(f);
    return t;
}

// A small log: 5 rows, a dense value "awa", a change value "heel" with changes at rows 0 and
// 3, and (when `lz4_value`) "awa" stored LZ4-compressed.
inline TestLog small_log(bool lz4_value = false) {
    TestLog log;
    log.rows = 5;
    const auto core = [&](std::string key, std::vector<double> v) {
        TestSource s;
        s.key = std::move(key);
        s.role = 1;
        s.scalar = 1;
        s.value_count = v.size();
        s.values = le_bytes(v);
        return s;
    };
    log.sources.push_back(core("timestamp", {1000.0, 2000.0, 3000.0, 4000.0, 5000.0}));
    log.sources.push_back(core("latitude", {50.1, 50.2, 50.3, 50.4, 50.5}));
    log.sources.push_back(core("longitude", {-1.1, -1.2, -1.3, -1.4, -1.5}));
    TestSource awa;
    awa.key = "awa";
    awa.value_count = 5;
    awa.values = le_bytes(std::vector<float>{30.f, 30.f, 30.f, 30.f, 31.f});
    awa.lz4 = lz4_value;
    log.sources.push_back(awa);
    TestSource heel;
    heel.key = "heel";
    heel.storage = 2;
    heel.value_count = 2;
    heel.values = le_bytes(std::vector<float>{5.f, -7.f});
    heel.indexes = le_bytes(std::vector<int32_t>{0, 3});
    log.sources.push_back(heel);
    return log;
}

}  // namespace tillerwise::core::sw2_v4::testing
