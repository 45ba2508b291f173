#include "codec/blake3.hpp"

#include <cstring>

namespace tillerwise::core::codec {
namespace {

constexpr uint32_t kChunkStart = 1u << 0;
constexpr uint32_t kChunkEnd = 1u << 1;
constexpr uint32_t kParent = 1u << 2;
constexpr uint32_t kRoot = 1u << 3;
constexpr uint32_t kKeyedHash = 1u << 4;
constexpr uint32_t kDeriveKeyContext = 1u << 5;
constexpr uint32_t kDeriveKeyMaterial = 1u << 6;

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                         0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

using Schedule = std::array<std::array<uint8_t, 16>, 7>;

// Message word order of each round: the permutation applied once more per round.
constexpr Schedule make_schedule() {
    constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    Schedule s{};
    for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
    for (std::size_t r = 1; r < 7; ++r) {
        for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
    }
    return s;
}

constexpr Schedule kSchedule = make_schedule();

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void load_block(const uint8_t* p, uint32_t m[16]) {
    for (int i = 0; i < 16; ++i) m[i] = load_le32(p + 4 * i);
}

inline void g(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 7);
}

template <int R>
inline void mix_round(uint32_t* v, const uint32_t* m) {
    constexpr const std::array<uint8_t, 16>& s = kSchedule[R];
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// The seven rounds; v[0..7] ^ v[8..15] is the new chaining value, v[8..15] ^ cv the second half
// of the extended output.
inline void permute_state(uint32_t v[16], const uint32_t cv[8], const uint32_t m[16], uint64_t counter,
                          uint32_t block_len, uint32_t flags) {
    for (int i = 0; i < 8; ++i) v[i] = cv[i];
    v[8] = kIv[0];
    v[9] = kIv[1];
    v[10] = kIv[2];
    v[11] = kIv[3];
    v[12] = static_cast<uint32_t>(counter);
    v[13] = static_cast<uint32_t>(counter >> 32);
    v[14] = block_len;
    v[15] = flags;
    mix_round<0>(v, m);
    mix_round<1>(v, m);
    mix_round<2>(v, m);
    mix_round<3>(v, m);
    mix_round<4>(v, m);
    mix_round<5>(v, m);
    mix_round<6>(v, m);
}

inline void compress_cv(uint32_t cv[8], const uint32_t m[16], uint64_t counter, uint32_t block_len,
                        uint32_t flags) {
    uint32_t v[16];
    permute_state(v, cv, m, counter, block_len, flags);
    for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void compress_xof(uint32_t out[16], const uint32_t cv[8], const uint32_t m[16], uint64_t counter,
                  uint32_t block_len, uint32_t flags) {
    uint32_t v[16];
    permute_state(v, cv, m, counter, block_len, flags);
    for (int i = 0; i < 8; ++i) {
        out[i] = v[i] ^ v[i + 8];
        out[i + 8] = v[i + 8] ^ cv[i];
    }
}

}  // namespace

// The inputs of one compression, kept back so it can run either as an inner node (chaining
// value) or as the root (any number of output blocks).
struct Blake3::Output {
    Words input_cv;
    uint32_t block[16];
    uint64_t counter;
    uint32_t block_len;
    uint32_t flags;

    Words chaining_value() const {
        Words cv = input_cv;
        compress_cv(cv.data(), block, counter, block_len, flags);
        return cv;
    }
};

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const Words& key, uint32_t flags) : key_(key), flags_(flags), chunk_cv_(key) {}

Blake3 Blake3::keyed(const std::array<uint8_t, kBlake3KeyLen>& key) {
    Words words;
    for (int i = 0; i < 8; ++i) words[i] = load_le32(key.data() + 4 * i);
    return Blake3(words, kKeyedHash);
}

Blake3 Blake3::derive_key(std::string_view context) {
    Blake3 context_hasher(kIv, kDeriveKeyContext);
    context_hasher.update(context.data(), context.size());
    const Blake3Digest context_key = context_hasher.finalize();
    Words words;
    for (int i = 0; i < 8; ++i) words[i] = load_le32(context_key.data() + 4 * i);
    return Blake3(words, kDeriveKeyMaterial);
}

void Blake3::chunk_update(const uint8_t* data, std::size_t size) {
    // A block is compressed only once more input follows it: the chunk's last block needs the
    // end flag, and possibly the root flag.
    while (size > 0) {
        if (block_len_ == kBlake3BlockLen) {
            uint32_t m[16];
            load_block(block_.data(), m);
            compress_cv(chunk_cv_.data(), m, chunk_counter_, kBlake3BlockLen,
                        flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
            ++blocks_compressed_;
            block_len_ = 0;
        }
        if (block_len_ == 0 && size > kBlake3BlockLen) {
            uint32_t m[16];
            load_block(data, m);
            compress_cv(chunk_cv_.data(), m, chunk_counter_, kBlake3BlockLen,
                        flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
            ++blocks_compressed_;
            data += kBlake3BlockLen;
            size -= kBlake3BlockLen;
            continue;
        }
        const std::size_t room = kBlake3BlockLen - block_len_;
        const std::size_t take = size < room ? size : room;
        std::memcpy(block_.data() + block_len_, data, take);
        block_len_ = static_cast<uint8_t>(block_len_ + take);
        data += take;
        size -= take;
    }
}

Blake3::Output Blake3::chunk_output() const {
    Output out;
    out.input_cv = chunk_cv_;
    uint8_t padded[kBlake3BlockLen] = {};
    std::memcpy(padded, block_.data(), block_len_);
    load_block(padded, out.block);
    out.counter = chunk_counter_;
    out.block_len = block_len_;
    out.flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
    return out;
}

Blake3::Output Blake3::parent_output(const Words& left, const Words& right) const {
    Output out;
    out.input_cv = key_;
    for (int i = 0; i < 8; ++i) {
        out.block[i] = left[i];
        out.block[i + 8] = right[i];
    }
    out.counter = 0;
    out.block_len = kBlake3BlockLen;
    out.flags = flags_ | kParent;
    return out;
}

void Blake3::push_chunk_cv(Words cv, uint64_t total_chunks) {
    // Each trailing zero bit of the chunk count closes one complete subtree: merge it with the
    // chaining value below it on the stack.
    while ((total_chunks & 1) == 0) {
        --stack_len_;
        cv = parent_output(stack_[stack_len_], cv).chaining_value();
        total_chunks >>= 1;
    }
    stack_[stack_len_] = cv;
    ++stack_len_;
}

void Blake3::update(const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        if (chunk_len() == kBlake3ChunkLen) {
            // Finish the full chunk only now that more input follows it.
            const Words cv = chunk_output().chaining_value();
            const uint64_t total_chunks = chunk_counter_ + 1;
            push_chunk_cv(cv, total_chunks);
            chunk_cv_ = key_;
            chunk_counter_ = total_chunks;
            block_len_ = 0;
            blocks_compressed_ = 0;
        }
        const std::size_t room = kBlake3ChunkLen - chunk_len();
        const std::size_t take = size < room ? size : room;
        chunk_update(p, take);
        p += take;
        size -= take;
    }
}

void Blake3::finalize_xof(uint8_t* out, std::size_t size, uint64_t seek) const {
    Output node = chunk_output();
    for (std::size_t i = stack_len_; i > 0; --i) {
        node = parent_output(stack_[i - 1], node.chaining_value());
    }
    uint64_t counter = seek / kBlake3BlockLen;
    std::size_t skip = static_cast<std::size_t>(seek % kBlake3BlockLen);
    while (size > 0) {
        uint32_t words[16];
        compress_xof(words, node.input_cv.data(), node.block, counter, node.block_len, node.flags | kRoot);
        uint8_t block[kBlake3BlockLen];
        for (int i = 0; i < 16; ++i) store_le32(block + 4 * i, words[i]);
        const std::size_t avail = kBlake3BlockLen - skip;
        const std::size_t take = size < avail ? size : avail;
        std::memcpy(out, block + skip, take);
        out += take;
        size -= take;
        skip = 0;
        ++counter;
    }
}

Blake3Digest Blake3::finalize() const {
    Blake3Digest out;
    finalize_xof(out.data(), out.size());
    return out;
}

Blake3Digest blake3(const void* data, std::size_t size) {
    Blake3 hasher;
    hasher.update(data, size);
    return hasher.finalize();
}

}  // namespace tillerwise::core::codec
