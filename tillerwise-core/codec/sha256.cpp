/*
 * Computes SHA-256 over data that arrives in pieces of any size, and lets a half-done hash be
 * saved and resumed. Input goes through update, which hands whole blocks to compress_blocks and
 * keeps the rest in the buffer; finish pads a copy and reads the hash words from it. The number of
 * buffered bytes is not stored but follows from the total length modulo the block size, so length,
 * buffer and hash words must change together. Blocks run through the x86 SHA instructions where
 * the processor has them and through portable code otherwise, with the same result.
 */
#include "codec/sha256.hpp"

#include <bit>
#include <cstring>
#include <string>

#if defined(__x86_64__) && !defined(__EMSCRIPTEN__)
#include <cpuid.h>
#include <immintrin.h>
#define TW_SHA256_X86_SHA 1
#endif

namespace tillerwise::core::codec {
namespace {

constexpr std::array<uint32_t, 8> kInitial = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                              0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

constexpr uint32_t kRound[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// One round: d and h are the two working variables that change; the caller rotates the names.
inline void round_step(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f, uint32_t g,
                       uint32_t& h, uint32_t k_plus_w) {
    // g ^ (e & (f ^ g)) picks the bit of f where e is 1 and the bit of g where it is 0. In t2, (a
    // & b) | (c & (a | b)) is the majority of the three bits.
    const uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + (g ^ (e & (f ^ g))) + k_plus_w;
    const uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) | (c & (a | b)));
    d += t1;
    h = t1 + t2;
}

inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void store_be64(uint8_t* p, uint64_t v) {
    store_be32(p, static_cast<uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<uint32_t>(v));
}

#if defined(TW_SHA256_X86_SHA)
// The blocks with the x86 SHA extensions: state kept as ABEF and CDGH, four rounds per group of
// message words, the schedule of group g + 4 made while group g is used.
__attribute__((target("sha,sse4.1"))) void compress_blocks_x86_sha(std::array<uint32_t, 8>& h, const uint8_t* blocks,
                                                                    std::size_t count) {
    // Reverses the bytes inside each 32-bit lane, since the message words are big-endian and the
    // loads are little-endian.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));
    // The letters in these notes run from the highest lane to the lowest. The round instruction
    // wants A, B, E, F in one register and C, D, G, H in the other, so the two halves of h are
    // regrouped once before the loop and put back once after it.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);            // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);      // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
    for (; count > 0; --count, blocks += kSha256BlockSize) {
        const __m128i abef = state0;
        const __m128i cdgh = state1;
        __m128i m[4];
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
        }
        for (int g = 0; g < 16; ++g) {
            // Must be formed before the schedule step below, which overwrites m[g & 3] with the
            // words of group g + 4.
            __m128i wk = _mm_add_epi32(m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
            // Does two rounds with the low two words of wk and yields the new ABEF. The old ABEF
            // then serves as CDGH, so the registers swap roles here and swap back in the second
            // call.
            state1 = _mm_sha256rnds2_epu32(state1, state0, wk);
            // Groups 4 to 15 are made while groups 0 to 11 are used; the last four groups have no
            // successor to prepare.
            if (g < 12) {
                __m128i next = _mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]);
                // Adds the words seven places back. For g = 0 the new words are 16 to 19, and the
                // shift by one word across the two registers picks words 9 to 12.
                next = _mm_add_epi32(next, _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
                m[g & 3] = _mm_sha256msg2_epu32(next, m[(g + 3) & 3]);
            }
            // Moves the upper two words down, where the next two rounds read them.
            wk = _mm_shuffle_epi32(wk, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, wk);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    // Restores plain a to h order, which the portable code and the saved state also use.
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), state1);
}

// CPUID leaf 7 EBX bit 29 (SHA) and leaf 1 ECX bit 19 (SSE4.1), read directly: not every
// compiler's __builtin_cpu_supports knows "sha".
bool has_x86_sha() {
    // Worked out on the first call and kept. The answer must be true before
    // compress_blocks_x86_sha is entered, because that function is compiled for instructions the
    // processor may lack.
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d) || (c & (1u << 19)) == 0) return false;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        return (b & (1u << 29)) != 0;
    }();
    return has;
}
#endif

}  // namespace

Sha256::Sha256() : h_(kInitial) {}

void Sha256::compress_blocks(const uint8_t* blocks, std::size_t count) {
#if defined(TW_SHA256_X86_SHA)
    if (has_x86_sha()) {
        compress_blocks_x86_sha(h_, blocks, count);
        return;
    }
#endif
    uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4], h5 = h_[5], h6 = h_[6], h7 = h_[7];
    // The eight words stay in locals across all blocks and are written back to h_ once, after the
    // last.
    for (; count > 0; --count, blocks += kSha256BlockSize) {
        // The message schedule is kept as a ring of its last 16 words.
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
        uint32_t a = h0, b = h1, c = h2, d = h3, e = h4, f = h5, g = h6, h = h7;
        for (int i = 0; i < 64; i += 8) {
            if (i >= 16) {
                // Slot j & 15 still holds word j - 16, so += supplies that term. For j = 16, slot
                // 0 takes in words 1, 9 and 14. The order must be ascending, as word j needs word
                // j - 2, which may be new in this same pass.
                for (int j = i; j < i + 8; ++j) {
                    const uint32_t x = w[(j - 15) & 15];
                    const uint32_t y = w[(j - 2) & 15];
                    w[j & 15] += (std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3)) + w[(j - 7) & 15] +
                                 (std::rotr(y, 17) ^ std::rotr(y, 19) ^ (y >> 10));
                }
            }
            // Eight rounds with the working variables renamed instead of shifted.
            round_step(a, b, c, d, e, f, g, h, kRound[i + 0] + w[(i + 0) & 15]);
            // Each call shifts the argument names by one place. After eight calls every name is
            // back in its own role, which is why the loop advances by eight.
            round_step(h, a, b, c, d, e, f, g, kRound[i + 1] + w[(i + 1) & 15]);
            round_step(g, h, a, b, c, d, e, f, kRound[i + 2] + w[(i + 2) & 15]);
            round_step(f, g, h, a, b, c, d, e, kRound[i + 3] + w[(i + 3) & 15]);
            round_step(e, f, g, h, a, b, c, d, kRound[i + 4] + w[(i + 4) & 15]);
            round_step(d, e, f, g, h, a, b, c, kRound[i + 5] + w[(i + 5) & 15]);
            round_step(c, d, e, f, g, h, a, b, kRound[i + 6] + w[(i + 6) & 15]);
            round_step(b, c, d, e, f, g, h, a, kRound[i + 7] + w[(i + 7) & 15]);
        }
        h0 += a, h1 += b, h2 += c, h3 += d, h4 += e, h5 += f, h6 += g, h7 += h;
    }
    h_ = {h0, h1, h2, h3, h4, h5, h6, h7};
}

void Sha256::update(const void* data, std::size_t size) {
    // An empty update may come with a null pointer; leaving here keeps it away from memcpy.
    if (size == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    // Has to be read before length_ grows, as it is the fill level left by earlier calls.
    std::size_t used = static_cast<std::size_t>(length_ % kSha256BlockSize);
    length_ += size;
    if (used != 0) {
        // Tops up the partial block first. With 60 bytes buffered and 100 arriving, 4 complete the
        // block, 64 are compressed directly and 32 stay behind, matching 160 % 64.
        const std::size_t take = size < kSha256BlockSize - used ? size : kSha256BlockSize - used;
        std::memcpy(buffer_.data() + used, p, take);
        used += take;
        p += take;
        size -= take;
        if (used < kSha256BlockSize) return;
        compress_blocks(buffer_.data(), 1);
    }
    // Whole blocks are compressed straight from the caller's memory, with no copy through the
    // buffer.
    const std::size_t whole = size / kSha256BlockSize;
    if (whole > 0) compress_blocks(p, whole);
    p += whole * kSha256BlockSize;
    size -= whole * kSha256BlockSize;
    // The buffer is empty at this point, so the rest, shorter than a block, goes to its start.
    if (size > 0) std::memcpy(buffer_.data(), p, size);
}

Sha256Digest Sha256::finish() const {
    // Padding goes into a copy, so the hasher itself is unchanged and can take more data after a
    // digest was read.
    Sha256 tail = *this;
    const std::size_t used = static_cast<std::size_t>(length_ % kSha256BlockSize);
    // Padding: 0x80, zeros up to 56 mod 64, then the message length in bits.
    uint8_t pad[2 * kSha256BlockSize] = {};
    pad[0] = 0x80;
    // Leaves room for the 8 length bytes at the end of a block. 3 used bytes give 53, and 3 + 53 +
    // 8 = 64; 56 used bytes leave too little room and give 64, so 56 + 64 + 8 = 128 spills into a
    // second block.
    const std::size_t pad_len = (used < 56 ? 56 - used : 120 - used);
    store_be64(pad + pad_len, length_ * 8);
    // Ends exactly on a block boundary, so everything has been compressed and tail.h_ is final.
    tail.update(pad, pad_len + 8);

    Sha256Digest out;
    for (int i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, tail.h_[i]);
    return out;
}

Sha256State Sha256::state() const {
    Sha256State s;
    s.h = h_;
    s.length_bytes = length_;
    // Only this many bytes belong to the message; what follows them in the buffer may be left over
    // from earlier blocks.
    const std::size_t used = static_cast<std::size_t>(length_ % kSha256BlockSize);
    s.buffered.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
    return s;
}

Result<Sha256> Sha256::from_state(const Sha256State& state) {
    if (state.length_bytes > kSha256MaxLengthBytes) {
        return err("SHA-256 state length " + std::to_string(state.length_bytes) + " exceeds the largest message");
    }
    // The match also bounds the copy below: a remainder is smaller than a block, so the bytes fit
    // the buffer. The hash words are taken as they are.
    const uint64_t expected = state.length_bytes % kSha256BlockSize;
    if (state.buffered.size() != expected) {
        return err("SHA-256 state holds " + std::to_string(state.buffered.size()) + " buffered bytes, length " +
                   std::to_string(state.length_bytes) + " needs " + std::to_string(expected));
    }
    Sha256 hasher;
    hasher.h_ = state.h;
    hasher.length_ = state.length_bytes;
    if (!state.buffered.empty()) {
        std::memcpy(hasher.buffer_.data(), state.buffered.data(), state.buffered.size());
    }
    return hasher;
}

Sha256Digest sha256(const void* data, std::size_t size) {
    Sha256 hasher;
    hasher.update(data, size);
    return hasher.finish();
}

std::vector<uint8_t> encode_sha256_state(const Sha256State& state) {
    // Layout: 32 bytes of hash words, 8 of length, both big-endian, then the buffered bytes. A
    // length of 130 leaves 2 buffered, so 42 bytes in all. Nothing is checked here;
    // decode_sha256_state and from_state do that.
    std::vector<uint8_t> out(40 + state.buffered.size());
    for (int i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, state.h[i]);
    store_be64(out.data() + 32, state.length_bytes);
    if (!state.buffered.empty()) std::memcpy(out.data() + 40, state.buffered.data(), state.buffered.size());
    return out;
}

Result<Sha256State> decode_sha256_state(std::span<const uint8_t> bytes) {
    // Comes first so that the fixed part can be read and bytes.size() - 40 below cannot wrap.
    if (bytes.size() < 40) {
        return err("SHA-256 state needs at least 40 bytes, got " + std::to_string(bytes.size()));
    }
    Sha256State s;
    for (int i = 0; i < 8; ++i) s.h[i] = load_be32(bytes.data() + 4 * i);
    s.length_bytes = (uint64_t{load_be32(bytes.data() + 32)} << 32) | load_be32(bytes.data() + 36);
    if (s.length_bytes > kSha256MaxLengthBytes) {
        return err("SHA-256 state length " + std::to_string(s.length_bytes) + " exceeds the largest message");
    }
    // The length alone decides how many bytes must follow, so both a cut-off state and one with
    // extra bytes at the end are refused.
    const std::size_t tail = static_cast<std::size_t>(s.length_bytes % kSha256BlockSize);
    if (bytes.size() - 40 != tail) {
        return err("SHA-256 state has " + std::to_string(bytes.size() - 40) + " buffered bytes, length " +
                   std::to_string(s.length_bytes) + " needs " + std::to_string(tail));
    }
    s.buffered.assign(bytes.begin() + 40, bytes.end());
    return s;
}

}  // namespace tillerwise::core::codec
