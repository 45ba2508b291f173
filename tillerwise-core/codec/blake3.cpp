/*
 * Computes BLAKE3 hashes of input that arrives in pieces, with optional keyed and key-derivation
 * modes and output of any length. Input is cut into chunks whose chaining values are merged
 * pairwise into a binary tree; a stack holds the finished subtrees still waiting for a right-hand
 * sibling. The newest chunk stays in a buffer until more input follows, because only finalising
 * may treat a node as the root. Batches of chunks or parents go through hash_many, which uses the
 * widest instruction set the CPU offers or the one selected for the whole process. Large inputs
 * can also be split into aligned subtrees that several threads hash before their results are
 * pushed in input order.
 */
#include "codec/blake3.hpp"

#include <bit>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#if !defined(__EMSCRIPTEN__) || defined(__EMSCRIPTEN_PTHREADS__)
// Emscripten builds have std::thread support only when pthreads are enabled, so other Emscripten
// builds hash on the calling thread.
#define TW_BLAKE3_THREADS 1
#include <thread>
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TW_BLAKE3_X86 1
#include <immintrin.h>
#elif defined(__GNUC__) && defined(__wasm_simd128__)
#define TW_BLAKE3_SIMD128 1
#endif

namespace tillerwise::core::codec {
namespace {

// These bits go into the last state word and keep the roles of a compression apart: the same 64
// bytes give different results as a chunk block, a parent or a root. The last three name the mode
// and stay in flags_ for the life of a hasher.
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
    // Round 0 reads the words in order, and a later round applies the permutation to the previous
    // round's order. For example s[1][0] = s[0][2] = 2, then s[2][0] = s[1][2] = 3.
    constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    Schedule s{};
    for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
    for (std::size_t r = 1; r < 7; ++r) {
        for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
    }
    return s;
}

constexpr Schedule kSchedule = make_schedule();

// Assembling the word byte by byte makes the result independent of host byte order and of the
// pointer's alignment.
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

// The quarter round: it mixes two message words into four state words. Each statement uses the
// result of the one before, so the order is fixed, and the additions rely on unsigned wrap-around.
inline void g(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = std::rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = std::rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 7);
}

template <int R>
inline void mix_round(uint32_t* v, const uint32_t* m) {
    // The first four calls mix the columns of the 4x4 state and the last four its diagonals. Calls
    // within a group touch disjoint words, but the diagonals need the finished columns.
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
    // The 64-bit counter occupies two state words, low half first; the vector versions must split
    // it the same way.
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

// Replaces cv in place. That works because permute_state copies cv into v before anything is
// written back.
inline void compress_cv(uint32_t cv[8], const uint32_t m[16], uint64_t counter, uint32_t block_len,
                        uint32_t flags) {
    uint32_t v[16];
    permute_state(v, cv, m, counter, block_len, flags);
    for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// The first eight output words equal what compress_cv would produce, so a short digest is a prefix
// of a longer output. The buffers out and cv must not overlap, since cv is still read after out
// has been partly written.
void compress_xof(uint32_t out[16], const uint32_t cv[8], const uint32_t m[16], uint64_t counter,
                  uint32_t block_len, uint32_t flags) {
    uint32_t v[16];
    permute_state(v, cv, m, counter, block_len, flags);
    for (int i = 0; i < 8; ++i) {
        out[i] = v[i] ^ v[i + 8];
        out[i + 8] = v[i + 8] ^ cv[i];
    }
}


inline void store_words(uint8_t* p, const uint32_t* w, int count) {
    for (int i = 0; i < count; ++i) store_le32(p + 4 * i, w[i]);
}

// One batch of independent chains: every input has `blocks` blocks and starts from `key`.
struct HashJob {
    const uint32_t* key;
    std::size_t blocks;
    // True for chunks, whose position in the input is part of the hash, and false for parents,
    // which are compressed with counter 0.
    bool increment_counter;  // input i uses counter + i, else all use counter
    uint32_t flags;
    uint32_t flags_start;  // added on the first block
    uint32_t flags_end;    // added on the last block
};

// Runs one chain without vector instructions and defines the result the vector versions must
// match. It takes whole blocks only, so a partly filled chunk has to go through chunk_output
// instead.
void hash_one_portable(const HashJob& job, const uint8_t* input, uint64_t counter, uint8_t* out) {
    uint32_t cv[8];
    for (int i = 0; i < 8; ++i) cv[i] = job.key[i];
    for (std::size_t b = 0; b < job.blocks; ++b) {
        uint32_t m[16];
        load_block(input + b * kBlake3BlockLen, m);
        // In a 16-block chunk, block 0 gets the start flag and block 15 the end flag. A
        // single-block job meets both conditions at once; for parents both extra flags are 0.
        const uint32_t flags =
            job.flags | (b == 0 ? job.flags_start : 0) | (b + 1 == job.blocks ? job.flags_end : 0);
        compress_cv(cv, m, counter, kBlake3BlockLen, flags);
    }
    store_words(out, cv, 8);
}

// How far ahead of each lane's reads its next input bytes are asked for (inputs from memory
// would otherwise stall every lane at once).
[[maybe_unused]] constexpr std::size_t kPrefetchAhead = 2 * kBlake3BlockLen;

#if defined(TW_BLAKE3_X86) || defined(TW_BLAKE3_SIMD128)

// Inlining is forced because the instruction set is a property of the enclosing function; a
// separately emitted template would be compiled for the baseline target.
#define TW_ALWAYS_INLINE inline __attribute__((always_inline))

// Word i of N inputs side by side: one vector lane per input. The same code becomes SSE, AVX2 or
// SIMD128 instructions depending on the function it is inlined into.
template <int N>
struct Lanes;
template <>
struct Lanes<4> {
    typedef uint32_t V __attribute__((vector_size(16)));
    typedef uint8_t B __attribute__((vector_size(16)));
};
template <>
struct Lanes<8> {
    typedef uint32_t V __attribute__((vector_size(32)));
    typedef uint8_t B __attribute__((vector_size(32)));
};

template <int N, typename V = typename Lanes<N>::V>
TW_ALWAYS_INLINE void rotr16(V& x) {
    using B = typename Lanes<N>::B;
    // Rotating by 16 bits only moves whole bytes, so one byte shuffle replaces two shifts and an
    // or. In little-endian order bytes 0 1 2 3 become 2 3 0 1: 0x11223344 turns into 0x33441122.
    const B b = reinterpret_cast<B>(x);
    if constexpr (N == 4) {
        x = reinterpret_cast<V>(__builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    } else {
        x = reinterpret_cast<V>(__builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                                           18, 19, 16, 17, 22, 23, 20, 21, 26, 27, 24, 25, 30, 31,
                                                           28, 29));
    }
}

template <int N, typename V = typename Lanes<N>::V>
TW_ALWAYS_INLINE void rotr8(V& x) {
    using B = typename Lanes<N>::B;
    // The same byte trick for 8 bits: bytes 0 1 2 3 become 1 2 3 0, so 0x11223344 turns into
    // 0x44112233.
    const B b = reinterpret_cast<B>(x);
    if constexpr (N == 4) {
        x = reinterpret_cast<V>(__builtin_shufflevector(b, b, 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
    } else {
        x = reinterpret_cast<V>(__builtin_shufflevector(b, b, 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                                           17, 18, 19, 16, 21, 22, 23, 20, 25, 26, 27, 24, 29, 30,
                                                           31, 28));
    }
}

template <int N, typename V = typename Lanes<N>::V>
TW_ALWAYS_INLINE void g_lanes(V* v, int a, int b, int c, int d, const V& x, const V& y) {
    v[a] = v[a] + v[b] + x;
    v[d] ^= v[a];
    rotr16<N>(v[d]);
    v[c] = v[c] + v[d];
    // Rotations by 12 and 7 do not fall on byte boundaries, so they are built from a shift pair
    // whose amounts add up to 32.
    v[b] = (v[b] ^ v[c]) >> 12 | (v[b] ^ v[c]) << 20;
    v[a] = v[a] + v[b] + y;
    v[d] ^= v[a];
    rotr8<N>(v[d]);
    v[c] = v[c] + v[d];
    v[b] = (v[b] ^ v[c]) >> 7 | (v[b] ^ v[c]) << 25;
}

template <int N, int R, typename V = typename Lanes<N>::V>
TW_ALWAYS_INLINE void round_lanes(V* v, const V* m) {
    constexpr const std::array<uint8_t, 16>& s = kSchedule[R];
    g_lanes<N>(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g_lanes<N>(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g_lanes<N>(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g_lanes<N>(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g_lanes<N>(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g_lanes<N>(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g_lanes<N>(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g_lanes<N>(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Transposes N vectors of N words in place: afterwards r[i] holds word i of every former r[j].
template <int N, typename V = typename Lanes<N>::V>
TW_ALWAYS_INLINE void transpose(V* r) {
    if constexpr (N == 4) {
        // Shuffle indices from 4 up select from the second operand. t0 becomes r0[0] r1[0] r0[1]
        // r1[1] and t2 the same for rows 2 and 3, so joining their low halves gives word 0 of all
        // four rows.
        const V t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
        const V t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
        const V t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
        const V t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
        r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    } else {
        // Three steps: interleave words of neighbouring rows, then join pairs, both within 128-bit
        // halves, then combine halves. After the second step u[0] holds word 0 of rows 0 to 3 in
        // its low half and word 4 in its high half, which is why the last step fills r[i] and r[i
        // + 4] together.
        V t[8], u[8];
        for (int i = 0; i < 8; i += 2) {
            t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
            t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
        }
        for (int i = 0; i < 8; i += 4) {
            u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
            u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
            u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
        }
        for (int i = 0; i < 4; ++i) {
            r[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
            r[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
        }
    }
}

// Compresses N inputs side by side; the chaining value of input j goes to out + 32 j.
template <int N>
TW_ALWAYS_INLINE void hash_lanes(const HashJob& job, const uint8_t* const* inputs, uint64_t counter, uint8_t* out) {
    using V = typename Lanes<N>::V;
    V h[8];
    // Adding a scalar to a zero vector copies it into all lanes. From here h[i] holds chaining
    // word i of all N inputs.
    for (int i = 0; i < 8; ++i) h[i] = V{} + job.key[i];
    uint32_t lo[N], hi[N];
    for (int j = 0; j < N; ++j) {
        // The addition is done in 64 bits before splitting, so a carry reaches the high word:
        // counter 0xFFFFFFFF with j = 1 gives lo 0 and hi 1.
        const uint64_t c = counter + (job.increment_counter ? uint64_t(j) : 0);
        lo[j] = static_cast<uint32_t>(c);
        hi[j] = static_cast<uint32_t>(c >> 32);
    }
    V counter_lo, counter_hi;
    std::memcpy(&counter_lo, lo, sizeof counter_lo);
    std::memcpy(&counter_hi, hi, sizeof counter_hi);
    for (std::size_t b = 0; b < job.blocks; ++b) {
        const std::size_t at = b * kBlake3BlockLen;
        V m[16];
#if defined(TW_BLAKE3_X86)
        // The address may lie beyond the end of an input; a prefetch is only a hint and does not
        // fault there.
        for (int j = 0; j < N; ++j) _mm_prefetch(reinterpret_cast<const char*>(inputs[j] + at + kPrefetchAhead), _MM_HINT_T0);
#endif
        // A block is read in 16 / N slices of N words per input. With N = 4 that is four slices of
        // 16 bytes, with N = 8 two slices of 32, and transposing a slice leaves message word i of
        // all inputs in m[i]. Copying with memcpy allows unaligned inputs, and reading words
        // directly relies on a little-endian target.
        for (int part = 0; part < 16 / N; ++part) {
            for (int j = 0; j < N; ++j) std::memcpy(&m[part * N + j], inputs[j] + at + part * 4 * N, sizeof(V));
            transpose<N>(m + part * N);
        }
        const uint32_t flags =
            job.flags | (b == 0 ? job.flags_start : 0) | (b + 1 == job.blocks ? job.flags_end : 0);
        // The same state layout as in permute_state, one lane per input. Only the counter words
        // can differ between lanes apart from the chaining values and the message.
        V v[16] = {h[0],          h[1],          h[2],          h[3],       h[4],       h[5],
                   h[6],          h[7],          V{} + kIv[0], V{} + kIv[1], V{} + kIv[2], V{} + kIv[3],
                   counter_lo,    counter_hi,    V{} + uint32_t(kBlake3BlockLen), V{} + flags};
        round_lanes<N, 0>(v, m);
        round_lanes<N, 1>(v, m);
        round_lanes<N, 2>(v, m);
        round_lanes<N, 3>(v, m);
        round_lanes<N, 4>(v, m);
        round_lanes<N, 5>(v, m);
        round_lanes<N, 6>(v, m);
        for (int i = 0; i < 8; ++i) h[i] = v[i] ^ v[i + 8];
    }
    // Transposing back turns lanes into rows. With N = 8 a row is a whole 32-byte chaining value;
    // with N = 4 it is half of one, so a second part writes the 16 bytes behind it.
    for (int part = 0; part < 8 / N; ++part) {
        transpose<N>(h + part * N);
        for (int j = 0; j < N; ++j) std::memcpy(out + 32 * j + part * 4 * N, &h[part * N + j], sizeof(V));
    }
}

#endif

#if defined(TW_BLAKE3_X86)

// GCC 12 reports the AVX-512 intrinsic header's own undefined source vector as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Sixteen inputs side by side in the 512-bit registers, which rotate words in one instruction.
#define TW_AVX512 __attribute__((target("avx512f"), always_inline)) inline

// The quarter round g for sixteen lanes. It has to keep the same order of steps and rotation
// counts.
TW_AVX512 void g16(__m512i* v, int a, int b, int c, int d, __m512i x, __m512i y) {
    v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), x);
    v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 16);
    v[c] = _mm512_add_epi32(v[c], v[d]);
    v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 12);
    v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), y);
    v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 8);
    v[c] = _mm512_add_epi32(v[c], v[d]);
    v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 7);
}

template <int R>
TW_AVX512 void round16(__m512i* v, const __m512i* m) {
    constexpr const std::array<uint8_t, 16>& s = kSchedule[R];
    g16(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g16(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g16(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g16(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g16(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g16(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g16(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g16(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Transposes 16 vectors of 16 words in place: afterwards r[i] holds word i of every former r[j].
TW_AVX512 void transpose16(__m512i* r) {
    // The unpack instructions work inside 128-bit lanes, so the first two passes transpose 4x4
    // groups and the last pass moves whole lanes between registers.
    __m512i t[16], u[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    // u[4 g + w], 128-bit lane L: word 4 L + w of rows 4 g to 4 g + 3.
    for (int g = 0; g < 16; g += 4) {
        u[g] = _mm512_unpacklo_epi64(t[g], t[g + 2]);
        u[g + 1] = _mm512_unpackhi_epi64(t[g], t[g + 2]);
        u[g + 2] = _mm512_unpacklo_epi64(t[g + 1], t[g + 3]);
        u[g + 3] = _mm512_unpackhi_epi64(t[g + 1], t[g + 3]);
    }
    for (int w = 0; w < 4; ++w) {
        // Selectors 0x44 and 0xEE take lanes 0, 1 and lanes 2, 3 of both operands; 0x88 and 0xDD
        // take lanes 0, 2 and lanes 1, 3. For r[w] this collects lane 0 of u[w], u[4 + w], u[8 +
        // w] and u[12 + w], which is word w of all sixteen rows.
        const __m512i x0 = _mm512_shuffle_i32x4(u[w], u[4 + w], 0x44);
        const __m512i y0 = _mm512_shuffle_i32x4(u[w], u[4 + w], 0xEE);
        const __m512i x1 = _mm512_shuffle_i32x4(u[8 + w], u[12 + w], 0x44);
        const __m512i y1 = _mm512_shuffle_i32x4(u[8 + w], u[12 + w], 0xEE);
        r[w] = _mm512_shuffle_i32x4(x0, x1, 0x88);
        r[4 + w] = _mm512_shuffle_i32x4(x0, x1, 0xDD);
        r[8 + w] = _mm512_shuffle_i32x4(y0, y1, 0x88);
        r[12 + w] = _mm512_shuffle_i32x4(y0, y1, 0xDD);
    }
}

// Works like hash_lanes, except that a register holds a full 64-byte block, so one load per input
// and one transpose prepare the whole message. It always reads sixteen inputs and writes sixteen
// chaining values; hash_many pads smaller groups.
__attribute__((target("avx512f"))) void hash16_avx512(const HashJob& job, const uint8_t* const* inputs,
                                                      uint64_t counter, uint8_t* out) {
    __m512i h[16];
    for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(job.key[i]));
    uint32_t lo[16], hi[16];
    for (int j = 0; j < 16; ++j) {
        const uint64_t c = counter + (job.increment_counter ? uint64_t(j) : 0);
        lo[j] = static_cast<uint32_t>(c);
        hi[j] = static_cast<uint32_t>(c >> 32);
    }
    const __m512i counter_lo = _mm512_loadu_si512(lo);
    const __m512i counter_hi = _mm512_loadu_si512(hi);
    for (std::size_t b = 0; b < job.blocks; ++b) {
        const std::size_t at = b * kBlake3BlockLen;
        __m512i m[16];
        for (int j = 0; j < 16; ++j) {
            _mm_prefetch(reinterpret_cast<const char*>(inputs[j] + at + kPrefetchAhead), _MM_HINT_T0);
            m[j] = _mm512_loadu_si512(inputs[j] + at);
        }
        transpose16(m);
        const uint32_t flags =
            job.flags | (b == 0 ? job.flags_start : 0) | (b + 1 == job.blocks ? job.flags_end : 0);
        __m512i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                         _mm512_set1_epi32(static_cast<int>(kIv[0])), _mm512_set1_epi32(static_cast<int>(kIv[1])),
                         _mm512_set1_epi32(static_cast<int>(kIv[2])), _mm512_set1_epi32(static_cast<int>(kIv[3])),
                         counter_lo, counter_hi, _mm512_set1_epi32(static_cast<int>(kBlake3BlockLen)),
                         _mm512_set1_epi32(static_cast<int>(flags))};
        round16<0>(v, m);
        round16<1>(v, m);
        round16<2>(v, m);
        round16<3>(v, m);
        round16<4>(v, m);
        round16<5>(v, m);
        round16<6>(v, m);
        for (int i = 0; i < 8; ++i) h[i] = _mm512_xor_si512(v[i], v[i + 8]);
    }
    // The chaining values lie in the first eight words of each row once transposed.
    for (int i = 8; i < 16; ++i) h[i] = _mm512_setzero_si512();
    transpose16(h);
    for (int j = 0; j < 16; ++j) {
        // The row goes through a local array because a 64-byte store at out + 32 * j would spill
        // into the next value and, for the last input, 32 bytes past the output.
        uint32_t words[16];
        _mm512_storeu_si512(words, h[j]);
        std::memcpy(out + 32 * j, words, 32);
    }
}

// The target attribute lets the inlined lanes use AVX2 while the rest of the program stays at the
// baseline, so it may be called only after runs_here has confirmed the CPU.
__attribute__((target("avx2"))) void hash8_avx2(const HashJob& job, const uint8_t* const* inputs, uint64_t counter,
                                                uint8_t* out) {
    hash_lanes<8>(job, inputs, counter, out);
}

__attribute__((target("sse4.1"))) void hash4_sse41(const HashJob& job, const uint8_t* const* inputs,
                                                   uint64_t counter, uint8_t* out) {
    hash_lanes<4>(job, inputs, counter, out);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#elif defined(TW_BLAKE3_SIMD128)
void hash4_simd128(const HashJob& job, const uint8_t* const* inputs, uint64_t counter, uint8_t* out) {
    hash_lanes<4>(job, inputs, counter, out);
}
#endif

using LanesFn = void (*)(const HashJob&, const uint8_t* const*, uint64_t, uint8_t*);

// Describes one way of compressing many inputs. A width of 1 goes with null function pointers, and
// hash_many tests the width before it calls either of them.
struct BackendInfo {
    Blake3Backend backend;
    std::size_t width;
    LanesFn fn;
    LanesFn narrow;  // four lanes, for the last few inputs of a wider backend
};

// Portable first, the fastest last.
constexpr BackendInfo kBackends[] = {
    {Blake3Backend::portable, 1, nullptr, nullptr},
#if defined(TW_BLAKE3_X86)
    {Blake3Backend::sse41, 4, hash4_sse41, hash4_sse41},
    {Blake3Backend::avx2, 8, hash8_avx2, hash4_sse41},
    {Blake3Backend::avx512, 16, hash16_avx512, hash4_sse41},
#elif defined(TW_BLAKE3_SIMD128)
    {Blake3Backend::simd128, 4, hash4_simd128, hash4_simd128},
#endif
};

// Tells whether a backend is both built in and supported by this CPU. The x86 instruction sets are
// asked of the processor; other values count as usable when they are in the table, which includes
// the portable one.
bool runs_here(Blake3Backend backend) {
#if defined(TW_BLAKE3_X86)
    // The CPU query needs this initialisation if it runs before the program's constructors have,
    // for example from a static initialiser elsewhere.
    __builtin_cpu_init();
    if (backend == Blake3Backend::avx512) return __builtin_cpu_supports("avx512f");
    if (backend == Blake3Backend::avx2) return __builtin_cpu_supports("avx2");
    if (backend == Blake3Backend::sse41) return __builtin_cpu_supports("sse4.1");
#endif
    for (const BackendInfo& b : kBackends) {
        if (b.backend == backend) return true;
    }
    return false;
}

// The list has room for the whole table, so filling it cannot overflow.
struct Available {
    Blake3Backend list[std::size(kBackends)];
    std::size_t count = 0;
};

const Available& available() {
    // The CPU is probed once, on first use; initialisation of a function-local static is
    // thread-safe.
    static const Available a = [] {
        Available out;
        for (const BackendInfo& b : kBackends) {
            if (runs_here(b.backend)) out.list[out.count++] = b.backend;
        }
        return out;
    }();
    return a;
}

// Holds the process-wide choice, which starts as the last usable entry and so the fastest. The
// portable entry is always usable, so a.count is at least 1 and the index does not wrap.
std::atomic<const BackendInfo*>& active_backend() {
    static std::atomic<const BackendInfo*> active = [] {
        const Available& a = available();
        for (const BackendInfo& b : kBackends) {
            if (b.backend == a.list[a.count - 1]) return &b;
        }
        return &kBackends[0];
    }();
    return active;
}

// Compresses `count` inputs as independent chains into 32-byte chaining values at `out`.
void hash_many(const HashJob& job, const uint8_t* const* inputs, std::size_t count, uint64_t counter, uint8_t* out) {
    // Relaxed order is enough because the pointer refers to a constant table and publishes no
    // other data. It is read once, so one call keeps one backend even if another thread switches
    // meanwhile; the chaining values do not depend on the choice.
    const BackendInfo& b = *active_backend().load(std::memory_order_relaxed);
    if (b.width > 1) {
        // With width 16 and 21 inputs, one full call handles 16 and leaves 5, which go to the wide
        // function with padding. If 3 were left, the four-lane function would take them, and a
        // single one falls through to the portable loop.
        for (; count >= b.width; count -= b.width) {
            b.fn(job, inputs, counter, out);
            inputs += b.width;
            out += 32 * b.width;
            if (job.increment_counter) counter += b.width;
        }
        if (count >= 2) {
            // A partial group still beats one input at a time: repeat the last input in the spare lanes.
            const bool narrow = count <= 4;
            const std::size_t width = narrow ? 4 : b.width;
            const uint8_t* padded[16];
            // Lanes past count need readable memory, so they point at the last input again. Their
            // results are meaningless and get dropped.
            for (std::size_t j = 0; j < width; ++j) padded[j] = inputs[j < count ? j : count - 1];
            uint8_t cvs[16 * 32];
            (narrow ? b.narrow : b.fn)(job, padded, counter, cvs);
            // The function writes a full width of values, but out has room for only count of them,
            // hence the detour through cvs.
            std::memcpy(out, cvs, 32 * count);
            return;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        hash_one_portable(job, inputs[i], counter, out + 32 * i);
        if (job.increment_counter) ++counter;
    }
}

// Chunks gathered before their chaining values are merged into the tree.
constexpr std::size_t kBatchChunks = 64;

// Below this an input is hashed on the calling thread alone.
constexpr std::size_t kParallelMinBytes = std::size_t{8} << 20;
[[maybe_unused]] constexpr unsigned kMaxHashThreads = 4;  // used where threads are built in

// Rounds down to a power of two, so 100 gives 64. Zero is handled apart because counting the
// leading zeros of 0 is undefined.
uint64_t floor_pow2(uint64_t n) { return n == 0 ? 0 : uint64_t{1} << (63 - __builtin_clzll(n)); }

}  // namespace

// The span refers to a static list, so it stays valid while the program runs. Entries go from
// slowest to fastest.
std::span<const Blake3Backend> blake3_available_backends() {
    const Available& a = available();
    return {a.list, a.count};
}

Blake3Backend blake3_backend() { return active_backend().load()->backend; }

// Returns false and leaves the choice alone when the backend cannot run here. On success the
// change applies to hashers on all threads, from their next hash_many call.
bool set_blake3_backend(Blake3Backend backend) {
    if (!runs_here(backend)) return false;
    for (const BackendInfo& b : kBackends) {
        if (b.backend == backend) active_backend().store(&b);
    }
    return true;
}

// The inputs of one compression, kept back so it can run either as an inner node (chaining
// value) or as the root (any number of output blocks).
struct Blake3::Output {
    // The chaining value that goes into this compression, not its result. For a chunk it already
    // covers the blocks before the last one; for a parent it is the key.
    Words input_cv;
    uint32_t block[16];
    uint64_t counter;
    uint32_t block_len;
    uint32_t flags;

    // Works on a copy of input_cv, so the node is left unchanged and could still be expanded as
    // the root.
    Words chaining_value() const {
        Words cv = input_cv;
        compress_cv(cv.data(), block, counter, block_len, flags);
        return cv;
    }
};

// Plain hashing uses the standard initial value in place of a key and sets no mode bits.
Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const Words& key, uint32_t flags) : key_(key), flags_(flags) {}

// The key's 32 bytes become eight little-endian words that replace the initial value in the chunks
// and parents of this hasher.
Blake3 Blake3::keyed(const std::array<uint8_t, kBlake3KeyLen>& key) {
    Words words;
    for (int i = 0; i < 8; ++i) words[i] = load_le32(key.data() + 4 * i);
    return Blake3(words, kKeyedHash);
}

// Works in two stages: the context string is hashed in its own mode, and that digest becomes the
// key of the returned hasher. The caller then feeds the key material to it through update.
Blake3 Blake3::derive_key(std::string_view context) {
    Blake3 context_hasher(kIv, kDeriveKeyContext);
    context_hasher.update(context.data(), context.size());
    const Blake3Digest context_key = context_hasher.finalize();
    Words words;
    for (int i = 0; i < 8; ++i) words[i] = load_le32(context_key.data() + 4 * i);
    return Blake3(words, kDeriveKeyMaterial);
}

// Prepares the held chunk as a node without changing the hasher, so finalising can be repeated or
// followed by more input. With chunk_len_ 65, one block is compressed and a tail of 1 byte
// remains; with 1024, fifteen blocks are compressed and the tail is a full 64 bytes.
Blake3::Output Blake3::chunk_output() const {
    // All blocks but the last are compressed here; the last one waits for its flags.
    const std::size_t last = chunk_len_ == 0 ? 0 : (chunk_len_ - 1) / kBlake3BlockLen;
    Output out;
    out.input_cv = key_;
    for (std::size_t b = 0; b < last; ++b) {
        uint32_t m[16];
        load_block(chunk_.data() + b * kBlake3BlockLen, m);
        compress_cv(out.input_cv.data(), m, chunk_counter_, kBlake3BlockLen, flags_ | (b == 0 ? kChunkStart : 0));
    }
    const std::size_t tail = chunk_len_ - last * kBlake3BlockLen;
    // The tail is padded with zeros, and block_len records its true size so that padding differs
    // from real zero bytes. Empty input yields one zero block of length 0.
    uint8_t padded[kBlake3BlockLen] = {};
    std::memcpy(padded, chunk_.data() + last * kBlake3BlockLen, tail);
    load_block(padded, out.block);
    out.counter = chunk_counter_;
    out.block_len = static_cast<uint32_t>(tail);
    // If the chunk fits in one block, that block is first and last at once and carries both flags.
    out.flags = flags_ | kChunkEnd | (last == 0 ? kChunkStart : 0);
    return out;
}

// Left must be the subtree that comes earlier in the input, since swapping the two changes the
// hash. Parents use counter 0 whatever their position.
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

// Hashes up to kBatchChunks consecutive chunks and merges them into the tree. Before and after the
// call, stack_ holds one entry per set bit of chunk_counter_, the largest and earliest subtree at
// the bottom: after 5 chunks there is a node for chunks 0 to 3 and one for chunk 4.
void Blake3::add_chunks(const uint8_t* const* chunks, std::size_t count) {
    // Chaining values at one tree level, 32 bytes each, with a free slot in front for the stack's
    // top when the run starts at an odd position; two buffers taken in turn.
    uint8_t buffers[2][(kBatchChunks + 2) * 32];
    uint8_t* cur = buffers[0] + 32;
    const HashJob chunk_job{key_.data(), kBlake3ChunkLen / kBlake3BlockLen, true, flags_, kChunkStart, kChunkEnd};
    hash_many(chunk_job, chunks, count, chunk_counter_, cur);

    // Merges level by level as the chunk count grows, parents of one level side by side. Every
    // chunk here is followed by more input, so none of these nodes is the root.
    const HashJob parent_job{key_.data(), 1, false, flags_ | kParent, 0, 0};
    // Index of the first node in cur, counted in nodes of the current level.
    uint64_t position = chunk_counter_;
    std::size_t n = count;
    Words leftovers[16];
    std::size_t leftover_count = 0;
    int turn = 0;
    while (n > 0) {
        // An odd position means the first node is a right child whose left sibling is on top of
        // the stack. It is popped into the free slot in front. With 3 chunks done and 2 arriving,
        // chunk 2 is popped and the level becomes chunks 2, 3 and 4.
        if (position & 1) {
            cur -= 32;
            store_words(cur, stack_[--stack_len_].data(), 8);
            ++n;
            --position;
        }
        // The position is even by now, so nodes pair up from the front and an odd count leaves the
        // last one alone. In the same example chunk 4 is set aside while 2 and 3 are merged.
        if (n & 1) {
            // An unpaired last node is a complete subtree: it goes on the stack.
            const uint8_t* p = cur + 32 * (n - 1);
            for (int i = 0; i < 8; ++i) leftovers[leftover_count][i] = load_le32(p + 4 * i);
            ++leftover_count;
            --n;
        }
        const std::size_t pairs = n / 2;
        if (pairs == 0) break;
        const uint8_t* parents[kBatchChunks / 2 + 1];
        for (std::size_t i = 0; i < pairs; ++i) parents[i] = cur + 64 * i;
        // Parents are written to the other buffer, so the children being read are not overwritten.
        turn ^= 1;
        uint8_t* next = buffers[turn] + 32;
        hash_many(parent_job, parents, pairs, 0, next);
        cur = next;
        n = pairs;
        // Position was made even above, so halving gives the exact index of the first parent.
        position >>= 1;
    }
    // Leftovers were gathered from the lowest level up, that is from the right end of the input
    // leftwards. Pushing them in reverse puts the larger, earlier subtree deeper in the stack.
    for (std::size_t i = leftover_count; i > 0; --i) stack_[stack_len_++] = leftovers[i - 1];
    chunk_counter_ += count;
}

// Reads only the key and the flags of the hasher, not its stack or counter, so several threads can
// run it at once. The counter must be a multiple of count for the result to be a real node of the
// tree, and more input must follow, as no root flag is set.
Blake3::Words Blake3::subtree_cv(const uint8_t* input, std::size_t count, uint64_t counter) const {
    // `count` is a power of two: groups of up to kBatchChunks chunks are each reduced to one
    // chaining value, and equal subtrees merged on a stack as they complete, so that no buffer
    // beyond the stack's is needed.
    const HashJob chunk_job{key_.data(), kBlake3ChunkLen / kBlake3BlockLen, true, flags_, kChunkStart, kChunkEnd};
    const HashJob parent_job{key_.data(), 1, false, flags_ | kParent, 0, 0};
    // A subtree smaller than a batch is handled as one group. As both sizes are powers of two, the
    // groups fill the subtree exactly.
    const std::size_t group = std::min(count, kBatchChunks);
    uint8_t buffers[2][kBatchChunks * 32];
    Words stack[64];
    std::size_t depth = 0;
    for (std::size_t at = 0, groups = 1; at < count; at += group, ++groups) {
        const uint8_t* inputs[kBatchChunks];
        for (std::size_t i = 0; i < group; ++i) inputs[i] = input + (at + i) * kBlake3ChunkLen;
        uint8_t* cur = buffers[0];
        hash_many(chunk_job, inputs, group, counter + at, cur);
        // Each pass halves the nodes, so 64 chunks take six passes. The buffers alternate to keep
        // reads and writes apart.
        for (std::size_t n = group, turn = 0; n > 1; n /= 2) {
            const std::size_t pairs = n / 2;
            for (std::size_t i = 0; i < pairs; ++i) inputs[i] = cur + i * 64;
            turn ^= 1;
            hash_many(parent_job, inputs, pairs, 0, buffers[turn]);
            cur = buffers[turn];
        }
        Words cv;
        for (int i = 0; i < 8; ++i) cv[i] = load_le32(cur + 4 * i);
        // The trailing zero bits of the group number tell how many equal subtrees have just been
        // completed. With 256 chunks there are four groups: group 2 merges once, group 4 twice,
        // which leaves a single entry at the end.
        for (std::size_t g = groups; (g & 1) == 0; g >>= 1) cv = parent_output(stack[--depth], cv).chaining_value();
        stack[depth++] = cv;
    }
    return stack[0];
}

// Adds a finished subtree of count chunks, where count is a power of two that divides
// chunk_counter_; otherwise the stack entries would not line up with the tree.
void Blake3::push_subtree(const Words& cv, uint64_t count) {
    // One stack entry per set bit of the chunk count: each carry merges the top of the stack.
    Words node = cv;
    // With 192 chunks done and 64 arriving, units is 4 and its two trailing zeros cause two
    // merges: first with the 64-chunk node, then with the 128-chunk node. One node for 256 chunks
    // remains.
    for (uint64_t units = chunk_counter_ / count + 1; (units & 1) == 0; units >>= 1) {
        node = parent_output(stack_[--stack_len_], node).chaining_value();
    }
    stack_[stack_len_++] = node;
    chunk_counter_ += count;
}

// Leaves the hasher in the state update would reach for the same bytes, so the two can be mixed
// freely on one hasher. It returns only after its helper threads have ended, and the input must
// stay unchanged until then.
void Blake3::update_parallel(const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    unsigned threads = 1;
#ifdef TW_BLAKE3_THREADS
    // hardware_concurrency may return 0 when the number is unknown; that is raised to 1 and leads
    // to the serial path.
    threads = std::min(std::max(std::thread::hardware_concurrency(), 1u), kMaxHashThreads);
#endif
    // Past this check the input is at least 8 MiB, so filling the held chunk below cannot use it
    // up and at least one whole chunk remains to be cut.
    if (threads < 2 || size < kParallelMinBytes) {
        update(p, size);
        return;
    }
    // The held chunk is completed and compressed (more input follows it), so that the rest of
    // the input starts on a chunk boundary.
    if (chunk_len_ > 0) {
        // This is 0 if the held chunk is already full; it is then only compressed.
        const std::size_t take = kBlake3ChunkLen - chunk_len_;
        std::memcpy(chunk_.data() + chunk_len_, p, take);
        p += take;
        size -= take;
        const uint8_t* held = chunk_.data();
        add_chunks(&held, 1);
        chunk_len_ = 0;
    }
    // Every whole chunk but the last byte's is cut into aligned power-of-two subtrees, a few per
    // thread; the last chunk is held back as update() does.
    struct Piece {
        const uint8_t* input;
        uint64_t count;
        uint64_t counter;
    };
    // Subtracting 1 keeps back a final chunk of 1 to 1024 bytes even if the size is an exact
    // multiple of the chunk length.
    const uint64_t whole = (size - 1) / kBlake3ChunkLen;
    // About eight pieces per thread even out the load, and a minimum of 64 chunks fills a batch.
    // For 8 MiB on a chunk boundary with 4 threads, whole is 8191, divided by 32 gives 255, and
    // pieces hold at most 128 chunks.
    const uint64_t largest = floor_pow2(std::max<uint64_t>(whole / (threads * 8), 64));
    std::vector<Piece> pieces;
    uint64_t position = chunk_counter_;
    for (uint64_t left = whole; left > 0;) {
        uint64_t count = std::min(largest, floor_pow2(left));
        // The expression isolates the lowest set bit, the largest subtree that may start at this
        // position: at 96 it is 32 chunks, after which position 128 allows up to 128. Position 0
        // is left out because the expression would give 0 there and the loop would not advance.
        if (position != 0) count = std::min(count, position & (~position + 1));
        pieces.push_back({p, count, position});
        p += count * kBlake3ChunkLen;
        position += count;
        left -= count;
    }
    size -= static_cast<std::size_t>(whole * kBlake3ChunkLen);
    // One slot per piece, allocated before any thread starts, lets the threads store results
    // without a lock.
    std::vector<Words> cvs(pieces.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // The atomic increment gives an index to one thread only. Relaxed order suffices because
        // the results are read after join, which makes them visible.
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < pieces.size();) {
            cvs[i] = subtree_cv(pieces[i].input, static_cast<std::size_t>(pieces[i].count), pieces[i].counter);
        }
    };
#ifdef TW_BLAKE3_THREADS
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
        // An exception must not leave this loop: unwinding would destroy helpers that are still
        // joinable, and that ends the program.
        try {
            helpers.emplace_back(work);
        } catch (...) {
            break;  // fewer threads: the calling thread does the rest
        }
    }
    work();
    for (auto& h : helpers) h.join();
#else
    work();
#endif
    // The pieces finished in arbitrary order but must be pushed in input order, since push_subtree
    // derives its merges from the chunks already counted.
    for (std::size_t i = 0; i < pieces.size(); ++i) push_subtree(cvs[i], pieces[i].count);
    // Only the last 1 to 1024 bytes are left, and they end up in the empty chunk buffer.
    update(p, size);
}

// Fills the held chunk first and compresses it only once a further byte arrives. After exactly
// 1024 bytes the chunk is therefore still held, as it may turn out to be the root.
void Blake3::update(const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (chunk_len_ < kBlake3ChunkLen) {
        const std::size_t take = size < kBlake3ChunkLen - chunk_len_ ? size : kBlake3ChunkLen - chunk_len_;
        // Skipping the empty copy lets data be null when size is 0, which memcpy would not allow.
        if (take > 0) std::memcpy(chunk_.data() + chunk_len_, p, take);
        chunk_len_ = static_cast<uint16_t>(chunk_len_ + take);
        p += take;
        size -= take;
    }
    if (size == 0) return;
    // The held chunk is full and more input follows: it and every whole chunk of the input that
    // more input follows are compressed in batches; the last chunk is held back.
    while (chunk_len_ == kBlake3ChunkLen || size > kBlake3ChunkLen) {
        const uint8_t* chunks[kBatchChunks];
        std::size_t count = 0;
        // The held chunk precedes the rest of the input, so it goes first in the batch. For 3000
        // bytes into an empty hasher, 1024 fill the buffer, the batch takes it and one chunk
        // straight from the input, and 952 bytes are held.
        if (chunk_len_ == kBlake3ChunkLen) chunks[count++] = chunk_.data();
        while (count < kBatchChunks && size > kBlake3ChunkLen) {
            chunks[count++] = p;
            p += kBlake3ChunkLen;
            size -= kBlake3ChunkLen;
        }
        // The batch may point into chunk_, so the buffer is marked empty and refilled only after
        // this call.
        add_chunks(chunks, count);
        chunk_len_ = 0;
    }
    // The strict comparisons above leave between 1 and 1024 bytes here, so they fit and the buffer
    // is not empty.
    std::memcpy(chunk_.data(), p, size);
    chunk_len_ = static_cast<uint16_t>(size);
}

// Writes size bytes of output starting at byte seek of the output stream. It changes nothing in
// the hasher, so more input can be added afterwards.
void Blake3::finalize_xof(uint8_t* out, std::size_t size, uint64_t seek) const {
    Output node = chunk_output();
    // Folds the right edge of the tree: the held chunk is the rightmost node, and the stack
    // supplies left siblings from the smallest subtree to the largest. If the stack is empty, the
    // chunk itself becomes the root.
    for (std::size_t i = stack_len_; i > 0; --i) {
        node = parent_output(stack_[i - 1], node.chaining_value());
    }
    // For the root, the counter numbers the output blocks instead of input chunks. A seek of 100
    // starts in block 1 and skips its first 36 bytes.
    uint64_t counter = seek / kBlake3BlockLen;
    std::size_t skip = static_cast<std::size_t>(seek % kBlake3BlockLen);
    while (size > 0) {
        uint32_t words[16];
        // The only place that sets the root flag. The same root node is compressed again for each
        // block, with just the counter changed.
        compress_xof(words, node.input_cv.data(), node.block, counter, node.block_len, node.flags | kRoot);
        uint8_t block[kBlake3BlockLen];
        store_words(block, words, 16);
        const std::size_t avail = kBlake3BlockLen - skip;
        const std::size_t take = size < avail ? size : avail;
        std::memcpy(out, block + skip, take);
        out += take;
        size -= take;
        // Only the first block can start in the middle; later ones are used from their beginning.
        skip = 0;
        ++counter;
    }
}

Blake3Digest Blake3::finalize() const {
    Blake3Digest out;
    finalize_xof(out.data(), out.size());
    return out;
}

// Hashes a complete buffer on the calling thread, however large; the threaded path is reached only
// through update_parallel.
Blake3Digest blake3(const void* data, std::size_t size) {
    Blake3 hasher;
    hasher.update(data, size);
    return hasher.finalize();
}

}  // namespace tillerwise::core::codec
