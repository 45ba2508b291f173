/*
 * Decodes deflate data, bare or wrapped as zlib or gzip, into one byte vector kept within the
 * caller's limit. Each entry point checks its wrapper's header, runs an Inflater over the stream
 * and reads the trailer from where the input position was left. Inflater handles blocks in turn:
 * stored ones are copied, the others get two Huffman tables from build_table and go through
 * decode_codes, which has a fast loop for the bulk and a checked path near the ends of the
 * buffers. These steps share one bit buffer, input position and output position, and failures
 * travel back as error results.
 */
#include "codec/inflate.hpp"

#include <cstring>
#include <memory>
#include <string>

#include "codec/adler32.hpp"
#include "codec/crc32.hpp"

namespace tillerwise::core::codec {
namespace {

// Huffman decoding tables. A symbol is looked up by the next root bits of the stream (codes are
// stored bit-reversed, so the low bits of the bit buffer index the table); codes longer than the
// root point to a second-level table indexed by the bits after the root.
constexpr unsigned kLitRootBits = 10;
constexpr unsigned kDistRootBits = 8;
constexpr unsigned kCodeLengthRootBits = 7;  // code length codes are at most 7 bits: one level
constexpr unsigned kMaxRootBits = 10;
// Second-level room: a second-level table of 2^s entries holds at least s + 1 codes of a complete
// code, so 286 literal/length codes need at most 286 * 32 / 6 entries and 30 distance codes at most
// 30 * 128 / 8.
constexpr std::size_t kLitTableSize = (std::size_t(1) << kLitRootBits) + 1536;
// With codes of at most 15 bits, the second level takes up to 5 index bits for literals and 7 for
// distances; the bounds above come to 1525 and 480 entries, which 1536 and 512 cover.
constexpr std::size_t kDistTableSize = (std::size_t(1) << kDistRootBits) + 512;
constexpr std::size_t kCodeLengthTableSize = std::size_t(1) << kCodeLengthRootBits;

// Table entry: bits 0-7 code length, bits 8-11 extra bits (of a link: index bits of the
// second-level table), bits 12-15 kind, bits 16-31 value (literal byte, base length or distance,
// second-level table offset). Kind 0 is an invalid code.
constexpr uint32_t kLiteral = 0x1000;
// Marks lengths in the literal table and usable distances in the distance table, so a distance
// entry without it is an invalid code.
constexpr uint32_t kBase = 0x2000;
constexpr uint32_t kEndOfBlock = 0x4000;
constexpr uint32_t kLink = 0x8000;

// Indexed by symbol - 257. Symbol 266 is index 9: base 13 with one extra bit, so length 13 or 14.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Symbol 4 has base 5 and one extra bit, so distance 5 or 6; symbol 29 reaches 24577 + 8191 =
// 32768.
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which a dynamic block header lists the code length code lengths.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A dynamic header can declare up to 288 and 32 codes, so dynamic_tables() checks against these
// two limits before it fills arrays sized by them.
constexpr std::size_t kMaxLitCodes = 286;
constexpr std::size_t kMaxDistCodes = 30;
constexpr std::size_t kMaxMatch = 258;
// Output room the fast loop keeps: one match plus the overrun of its 16-byte chunk copies.
constexpr std::ptrdiff_t kFastOutputRoom = 320;
static_assert(kFastOutputRoom >= std::ptrdiff_t(kMaxMatch + 16 + 2), "room for a match or two literals");
// Caps only the first allocation, at 64 MiB; a larger output is reached by growing.
constexpr std::size_t kMaxInitialOutput = std::size_t(64) << 20;
// Input the fast loop keeps: one 8-byte refill.
constexpr std::ptrdiff_t kFastInputRoom = 8;

enum class Alphabet { code_length, literal_length, distance };

const char* alphabet_name(Alphabet a) {
    switch (a) {
        case Alphabet::code_length: return "code length";
        case Alphabet::literal_length: return "literal/length";
        case Alphabet::distance: return "distance";
    }
    return "";
}

// Packs a symbol into the entry layout above. Length symbol 266 with an 8-bit code gives 8 | 1 <<
// 8 | 0x2000 | 13 << 16 = 0xD2108. Symbols without a meaning get a length but no kind, so the
// decoder reports them as invalid codes.
uint32_t symbol_entry(Alphabet a, unsigned symbol, unsigned length) {
    switch (a) {
        case Alphabet::code_length:
            return length | kLiteral | symbol << 16;
        case Alphabet::literal_length:
            if (symbol < 256) return length | kLiteral | symbol << 16;
            if (symbol == 256) return length | kEndOfBlock;
            if (symbol < 286) {
                return length | uint32_t(kLengthExtra[symbol - 257]) << 8 | kBase |
                       uint32_t(kLengthBase[symbol - 257]) << 16;
            }
            return length;  // 286 and 287 take part in the fixed code but never occur
        case Alphabet::distance:
            if (symbol < 30) return length | uint32_t(kDistExtra[symbol]) << 8 | kBase | uint32_t(kDistBase[symbol]) << 16;
            return length;  // 30 and 31 likewise
    }
    return 0;
}

// Builds the decoding table of a canonical code from its code lengths (0..15 each). Answers an
// error text, or an empty string. Incomplete codes are refused except a literal/length or distance
// code of a single one-bit code, or a distance code with no codes at all.
std::string build_table(const uint8_t* lengths, unsigned count, Alphabet alphabet, unsigned root_bits,
                        uint32_t* table, std::size_t capacity) {
    unsigned counts[16] = {};
    for (unsigned i = 0; i < count; ++i) ++counts[lengths[i]];
    const unsigned used = count - counts[0];
    // Symbols of length 0 have no code; left in, their count would shift the first code of every
    // length below.
    counts[0] = 0;
    // Counts the codes still free at each length. Lengths 1, 2, 2 give 2 - 1 = 1, then 2 - 2 = 0,
    // a complete code; a third code of length 2 would give -1.
    int left = 1;
    for (unsigned len = 1; len <= 15; ++len) {
        left = left * 2 - int(counts[len]);
        if (left < 0) return std::string("Deflate ") + alphabet_name(alphabet) + " code is oversubscribed.";
    }
    if (left > 0) {
        // In these accepted cases the unassigned entries stay zero, so a stream that uses one
        // still fails in decode_codes.
        const bool allowed = alphabet != Alphabet::code_length &&
                             (used == 0 ? alphabet == Alphabet::distance : used == 1 && counts[1] == 1);
        if (!allowed) return std::string("Deflate ") + alphabet_name(alphabet) + " code is incomplete.";
    }

    unsigned next_code[16] = {};
    unsigned code = 0;
    // Finds the first canonical code of each length; symbols of equal length then count up from
    // it. Lengths 1, 2, 2 give the codes 0, 10 and 11 in binary.
    for (unsigned len = 1; len <= 15; ++len) {
        code = (code + counts[len - 1]) << 1;
        next_code[len] = code;
    }

    const unsigned root_size = 1u << root_bits;
    const unsigned root_mask = root_size - 1;
    uint16_t reversed[320];
    uint8_t sub_bits[1u << kMaxRootBits] = {};
    for (unsigned symbol = 0; symbol < count; ++symbol) {
        const unsigned len = lengths[symbol];
        if (len == 0) continue;
        const unsigned c = next_code[len]++;
        unsigned r = 0;
        // Mirrors the code, since the stream delivers its first bit lowest: 110 is stored as 011.
        for (unsigned i = 0; i < len; ++i) r |= ((c >> i) & 1u) << (len - 1 - i);
        reversed[symbol] = uint16_t(r);
        if (len > root_bits) {
            // Keeps the longest remainder among the codes that share these root bits. A 13-bit
            // literal code leaves 3 bits beyond the 10 root bits, so its second-level table needs
            // 8 entries.
            uint8_t& bits = sub_bits[r & root_mask];
            if (len - root_bits > bits) bits = uint8_t(len - root_bits);
        }
    }

    // Second-level tables can be placed only now, when the longest code under each root prefix is
    // known. An offset is set, and later read, only for prefixes that have long codes.
    uint32_t sub_offset[1u << kMaxRootBits];
    std::size_t total = root_size;
    for (unsigned p = 0; p < root_size; ++p) {
        if (sub_bits[p] == 0) continue;
        sub_offset[p] = uint32_t(total);
        total += std::size_t(1) << sub_bits[p];
    }
    // Must come before the first write to the table, whose room is fixed by the caller.
    if (total > capacity) return std::string("Deflate ") + alphabet_name(alphabet) + " code is too large to decode.";
    // Zero is the invalid-code entry, so slots that no symbol claims below are refused when
    // decoding.
    std::memset(table, 0, total * sizeof(uint32_t));
    for (unsigned p = 0; p < root_size; ++p) {
        if (sub_bits[p] != 0) table[p] = root_bits | uint32_t(sub_bits[p]) << 8 | kLink | sub_offset[p] << 16;
    }
    for (unsigned symbol = 0; symbol < count; ++symbol) {
        const unsigned len = lengths[symbol];
        if (len == 0) continue;
        const uint32_t entry = symbol_entry(alphabet, symbol, len);
        const unsigned r = reversed[symbol];
        if (len <= root_bits) {
            // A short code owns every index whose low len bits match it, whatever bits follow: an
            // 8-bit code in a 10-bit root fills four entries, 256 apart.
            for (unsigned i = r; i < root_size; i += 1u << len) table[i] = entry;
        } else {
            const unsigned p = r & root_mask;
            uint32_t* const sub = table + sub_offset[p];
            const unsigned sub_size = 1u << sub_bits[p];
            // The same replication inside the second level. The entry keeps the full code length,
            // root bits included, so the caller drops the whole code in one shift.
            for (unsigned i = r >> root_bits; i < sub_size; i += 1u << (len - root_bits)) sub[i] = entry;
        }
    }
    return std::string();
}

inline uint32_t lookup(const uint32_t* table, unsigned root_bits, uint64_t bits) {
    uint32_t e = table[bits & ((uint64_t(1) << root_bits) - 1)];
    // For a link, bits 8-11 tell how many bits after the root select the entry, counted from the
    // offset in the upper half. Two look-ups are the maximum, as second-level entries are never
    // links.
    if (e & kLink) e = table[(e >> 16) + ((bits >> root_bits) & ((uint64_t(1) << ((e >> 8) & 15u)) - 1))];
    return e;
}

inline uint64_t load64_le(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // The first input byte must land in the lowest bits, the order in which refill() fills the
    // buffer byte by byte.
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Needs n below 64, as a shift by the full width is undefined; n = 0 gives 0.
inline uint64_t low_bits(uint64_t v, unsigned n) { return v & ((uint64_t(1) << n) - 1); }

// About 13 KiB per pair, held on the heap and reused from block to block.
struct HuffmanTables {
    uint32_t lit[kLitTableSize];
    uint32_t dist[kDistTableSize];
};

Err<std::string> truncated() { return err("Deflate stream is truncated."); }

// Decodes deflate streams into one growing buffer. The bit buffer holds bit_count valid bits; the
// bits above them are zero or equal to the input bytes that follow, so refills may OR bytes in again.
class Inflater {
public:
    Inflater(const uint8_t* src, std::size_t size, std::size_t max_output)
        : in_(src), in_end_(src + size), max_output_(max_output) {
        // A first guess of four times the input, grown by doubling from there.
        std::size_t initial = size > kMaxInitialOutput / 4 ? kMaxInitialOutput : size * 4;
        // An input of 1000 bytes starts with 4096 bytes rather than 4000. The limit is applied
        // last, so it wins over this minimum and the buffer may even start empty.
        if (initial < 4096) initial = 4096;
        if (initial > max_output_) initial = max_output_;
        out_.resize(initial);
    }

    // Decodes one deflate stream from the current input position; afterwards the input position is
    // the byte after its final block.
    Result<Unit> inflate_stream();

    // Public so that the wrapper functions can step over headers and trailers between streams. It
    // may run ahead of the decoded bits while a stream is being read, and is exact again after
    // align_to_byte().
    const uint8_t* in_;
    const uint8_t* const in_end_;
    // Counts the bytes really produced. The size of out_ is only the room available, so checksums
    // and results must go by this value.
    std::size_t out_pos_ = 0;
    std::size_t member_start_ = 0;  // distances may not reach before it
    std::vector<uint8_t> out_;

private:
    void refill() {
        // Stops at 56 to 63 bits, where another byte would no longer fit. At the end of the input
        // fewer bits may remain, which callers have to check.
        while (bit_count_ < 56 && in_ < in_end_) {
            bit_buf_ |= uint64_t(*in_++) << bit_count_;
            bit_count_ += 8;
        }
    }
    bool need(unsigned n) {
        refill();
        return bit_count_ >= n;
    }
    // The caller must have made sure of n bits, or the unsigned count wraps.
    uint32_t take(unsigned n) {
        const uint32_t v = uint32_t(low_bits(bit_buf_, n));
        bit_buf_ >>= n;
        bit_count_ -= n;
        return v;
    }
    // Hands whole unread bytes of the bit buffer back to the input and empties it.
    void align_to_byte() {
        // With 21 bits left, two whole bytes go back and the 5 bits of the partly read byte are
        // dropped. The buffer has to be cleared too, because bits above the count may be copies of
        // bytes that will be read again.
        in_ -= bit_count_ >> 3;
        bit_buf_ = 0;
        bit_count_ = 0;
    }
    // Makes room for n more output bytes within the cap.
    Result<Unit> reserve(std::size_t n) {
        // The produced count never exceeds the buffer size, nor the buffer size the limit, so
        // neither subtraction here can wrap.
        if (out_.size() - out_pos_ >= n) return unit;
        if (n > max_output_ - out_pos_) {
            return err("Inflated data exceeds the limit of " + std::to_string(max_output_) + " bytes.");
        }
        grow(n);
        return unit;
    }
    // May give less than n when the limit is near. reserve() rules that out beforehand, and
    // decode_codes falls back to its checked path. Resizing can move the buffer, so pointers into
    // it must be taken anew.
    void grow(std::size_t n) {
        const std::size_t size = out_.size();
        std::size_t target = size > SIZE_MAX / 2 ? SIZE_MAX : size * 2;
        if (target < out_pos_ + n) target = out_pos_ + n;
        if (target < 65536) target = 65536;
        if (target > max_output_) target = max_output_;
        out_.resize(target);
    }

    Result<Unit> stored_block();
    Result<Unit> dynamic_tables();
    Result<Unit> decode_codes(const uint32_t* lit, const uint32_t* dist);

    std::size_t max_output_;
    uint64_t bit_buf_ = 0;
    unsigned bit_count_ = 0;
    // Refilled for each dynamic block, while the fixed pair is built on first use and then kept
    // for later blocks and gzip members.
    std::unique_ptr<HuffmanTables> dynamic_;
    std::unique_ptr<HuffmanTables> fixed_;
};

Result<Unit> Inflater::inflate_stream() {
    // Output of earlier gzip members stays in the same buffer, but back references of this stream
    // must not reach into it.
    member_start_ = out_pos_;
    bit_buf_ = 0;
    bit_count_ = 0;
    for (;;) {
        // A block header is one final flag and two type bits, lowest first: a first byte of 0x03
        // means a final block of type 1.
        if (!need(3)) return truncated();
        const bool final = take(1) != 0;
        const unsigned type = take(2);
        Result<Unit> r = unit;
        if (type == 0) {
            r = stored_block();
        } else if (type == 1) {
            if (!fixed_) {
                fixed_ = std::make_unique<HuffmanTables>();
                uint8_t lengths[288 + 32];
                // Literal/length symbols get 8, 9, 7 and 8 bits from 0, 144, 256 and 280 on. That
                // is 152/256 + 112/512 + 24/128 = 1, a complete code; the 32 distance codes of 5
                // bits are complete as well.
                std::memset(lengths, 8, 144);
                std::memset(lengths + 144, 9, 112);
                std::memset(lengths + 256, 7, 24);
                std::memset(lengths + 280, 8, 8);
                std::memset(lengths + 288, 5, 32);
                // Both codes are complete; building them cannot fail.
                (void)build_table(lengths, 288, Alphabet::literal_length, kLitRootBits, fixed_->lit, kLitTableSize);
                (void)build_table(lengths + 288, 32, Alphabet::distance, kDistRootBits, fixed_->dist, kDistTableSize);
            }
            r = decode_codes(fixed_->lit, fixed_->dist);
        } else if (type == 2) {
            r = dynamic_tables();
            // The tables may be half built or absent after a failure, so decoding depends on
            // success here.
            if (r) r = decode_codes(dynamic_->lit, dynamic_->dist);
        } else {
            r = err("Deflate stream has a block of the reserved type 3.");
        }
        if (!r) return r;
        if (final) break;
    }
    // The refills may have read past the final block; handing those bytes back lets the wrapper
    // find its trailer at the input position.
    align_to_byte();
    return unit;
}

Result<Unit> Inflater::stored_block() {
    // The rest of the byte holding the block header is padding, and the length field starts at the
    // next whole byte. With the bit buffer emptied, the data can be copied straight from the
    // input.
    align_to_byte();
    if (in_end_ - in_ < 4) return truncated();
    const std::size_t len = std::size_t(in_[0]) | std::size_t(in_[1]) << 8;
    const std::size_t nlen = std::size_t(in_[2]) | std::size_t(in_[3]) << 8;
    // A block of 5 bytes starts with 05 00 FA FF.
    if (len != (~nlen & 0xFFFFu)) return err("Deflate stored block length does not match its complement.");
    in_ += 4;
    // Tested before room is made, so a block that the input cannot fill does not enlarge the
    // output.
    if (std::size_t(in_end_ - in_) < len) return truncated();
    Result<Unit> room = reserve(len);
    if (!room) return room;
    // An empty buffer may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (len > 0) std::memcpy(out_.data() + out_pos_, in_, len);
    in_ += len;
    out_pos_ += len;
    return unit;
}

Result<Unit> Inflater::dynamic_tables() {
    // Three counts of 5, 5 and 4 bits, read together.
    if (!need(14)) return truncated();
    const unsigned lit_count = take(5) + 257;
    const unsigned dist_count = take(5) + 1;
    const unsigned code_length_count = take(4) + 4;
    if (lit_count > kMaxLitCodes || dist_count > kMaxDistCodes) {
        return err("Deflate block header declares too many literal/length or distance codes.");
    }

    uint8_t cl_lengths[19] = {};
    for (unsigned i = 0; i < code_length_count; ++i) {
        if (!need(3)) return truncated();
        // Lengths not sent stay zero, meaning the symbol is unused. The count is at most 15 + 4 =
        // 19, so the order table is never overrun.
        cl_lengths[kCodeLengthOrder[i]] = uint8_t(take(3));
    }
    uint32_t cl_table[kCodeLengthTableSize];
    std::string problem =
        build_table(cl_lengths, 19, Alphabet::code_length, kCodeLengthRootBits, cl_table, kCodeLengthTableSize);
    if (!problem.empty()) return err(std::move(problem));

    uint8_t lengths[kMaxLitCodes + kMaxDistCodes];
    const unsigned total = lit_count + dist_count;
    unsigned n = 0;
    // Literal/length and distance lengths form one sequence, so a repeat may run from the first
    // group into the second.
    while (n < total) {
        refill();
        const uint32_t e = cl_table[low_bits(bit_buf_, kCodeLengthRootBits)];
        const unsigned len = e & 0xFFu;
        // Past the end of the input the buffer reads as zeros and may match a code by chance;
        // comparing with the real bit count catches that. This code has to be complete, so each
        // entry has at least one bit and the loop moves on.
        if (len > bit_count_) return truncated();
        take(len);
        const unsigned symbol = e >> 16;
        if (symbol < 16) {
            lengths[n++] = uint8_t(symbol);
            continue;
        }
        unsigned repeat = 0;
        uint8_t value = 0;
        if (symbol == 16) {
            // Symbol 16 repeats the previous length 3 to 6 times and so needs one before it; 17
            // and 18 write 3 to 10 and 11 to 138 zeros.
            if (n == 0) return err("Deflate block header repeats a code length before any was given.");
            if (!need(2)) return truncated();
            repeat = 3 + take(2);
            value = lengths[n - 1];
        } else if (symbol == 17) {
            if (!need(3)) return truncated();
            repeat = 3 + take(3);
        } else {
            if (!need(7)) return truncated();
            repeat = 11 + take(7);
        }
        // Keeps the fill inside the array and makes the sequence end exactly at the declared
        // total.
        if (repeat > total - n) return err("Deflate block header repeats code lengths past the last code.");
        std::memset(lengths + n, value, repeat);
        n += repeat;
    }
    // Without this symbol the block could not end. At least 257 lengths are declared, so the
    // element has been set.
    if (lengths[256] == 0) return err("Deflate block has no end-of-block code.");

    if (!dynamic_) dynamic_ = std::make_unique<HuffmanTables>();
    problem = build_table(lengths, lit_count, Alphabet::literal_length, kLitRootBits, dynamic_->lit, kLitTableSize);
    if (!problem.empty()) return err(std::move(problem));
    problem = build_table(lengths + lit_count, dist_count, Alphabet::distance, kDistRootBits, dynamic_->dist,
                          kDistTableSize);
    if (!problem.empty()) return err(std::move(problem));
    return unit;
}

Err<std::string> invalid_lit_code() { return err("Deflate stream has an invalid literal/length code."); }
Err<std::string> invalid_dist_code() { return err("Deflate stream has an invalid distance code."); }
Err<std::string> distance_too_far(std::size_t dist, std::size_t available) {
    return err("Deflate stream refers " + std::to_string(dist) + " bytes back with only " + std::to_string(available) +
               " bytes of output before it.");
}

// The hot loop works on local copies of the bit buffer and the pointers: stores through the output
// pointer could otherwise alias the members and force reloads.
Result<Unit> Inflater::decode_codes(const uint32_t* lit, const uint32_t* dist) {
    uint64_t bb = bit_buf_;
    unsigned bc = bit_count_;
    const uint8_t* ip = in_;
    const uint8_t* const iend = in_end_;
    uint8_t* base = out_.data();
    uint8_t* op = base + out_pos_;
    uint8_t* oend = base + out_.size();
    const uint8_t* window = base + member_start_;

    // Has to run before every return and before reserve() or grow(), which work on the members;
    // load() follows them because the buffer may have moved. The input side needs no reload, as
    // growing changes only the output.
    auto save = [&] {
        bit_buf_ = bb;
        bit_count_ = bc;
        in_ = ip;
        out_pos_ = std::size_t(op - base);
    };
    auto load = [&] {
        base = out_.data();
        op = base + out_pos_;
        oend = base + out_.size();
        window = base + member_start_;
    };
    auto refill_slow = [&] {
        while (bc < 56 && ip < iend) {
            bb |= uint64_t(*ip++) << bc;
            bc += 8;
        }
    };

    for (;;) {
        // Both margins are tested once per round, which lets the round read 8 input bytes, write a
        // whole match and overrun it a little without further bound checks.
        while (iend - ip >= kFastInputRoom && oend - op >= kFastOutputRoom) {
            // Refill to at least 56 bits: enough for a length code with extra bits and a distance
            // code with extra bits (15 + 5 + 15 + 13).
            bb |= load64_le(ip) << bc;
            // Counts only the whole bytes that fitted. With 20 bits held, (63 - 20) >> 3 = 5 bytes
            // are taken and 20 | 56 = 60 = 20 + 40. The 4 surplus bits above belong to the next
            // byte, and the next refill ORs the same values over them.
            ip += (63 - bc) >> 3;
            bc |= 56;

            uint32_t e = lookup(lit, kLitRootBits, bb);
            unsigned n = e & 0xFFu;
            bb >>= n;
            bc -= n;
            if (e & kLiteral) {
                *op++ = uint8_t(e >> 16);
                // At least 41 bits remain: room for one more literal without a refill.
                e = lookup(lit, kLitRootBits, bb);
                // A second code that is not a literal is left unread and looked up again after the
                // next refill, because a full match can need 48 bits.
                if (e & kLiteral) {
                    n = e & 0xFFu;
                    bb >>= n;
                    bc -= n;
                    *op++ = uint8_t(e >> 16);
                }
                continue;
            }
            if (!(e & kBase)) {
                save();
                // The end-of-block bits are already consumed, so the saved position is that of the
                // next block header.
                if (e & kEndOfBlock) return unit;
                return invalid_lit_code();
            }
            unsigned extra = (e >> 8) & 15u;
            // For symbol 266 with its extra bit set this is 13 + 1 = 14.
            const std::size_t length = (e >> 16) + std::size_t(low_bits(bb, extra));
            bb >>= extra;
            bc -= extra;

            e = lookup(dist, kDistRootBits, bb);
            n = e & 0xFFu;
            bb >>= n;
            bc -= n;
            // Catches both unassigned codes and the symbols 30 and 31 of the fixed code.
            if (!(e & kBase)) {
                save();
                return invalid_dist_code();
            }
            extra = (e >> 8) & 15u;
            const std::size_t distance = (e >> 16) + std::size_t(low_bits(bb, extra));
            bb >>= extra;
            bc -= extra;

            // Only bytes of the current member count as history, and reaching back exactly to its
            // start is allowed.
            if (distance > std::size_t(op - window)) {
                save();
                return distance_too_far(distance, std::size_t(op - window));
            }
            const uint8_t* from = op - distance;
            uint8_t* const end = op + length;
            // At this distance source and target of one 16-byte step cannot overlap. The last step
            // may write up to 15 bytes past the match, which the reserved output room absorbs.
            if (distance >= 16) {
                do {
                    std::memcpy(op, from, 16);
                    op += 16;
                    from += 16;
                } while (op < end);
            } else if (distance >= 8) {
                do {
                    std::memcpy(op, from, 8);
                    op += 8;
                    from += 8;
                } while (op < end);
            } else if (distance == 1) {
                std::memset(op, *from, length);
            } else {
                // Distances 2 to 7 overlap within a chunk, so bytes go one at a time, in rising
                // order: distance 3 after "abc" with length 8 yields "abcabcab".
                for (std::size_t i = 0; i < length; ++i) op[i] = from[i];
            }
            // Drops the overrun; later output overwrites those bytes or take_output() cuts them
            // off.
            op = end;
        }

        // The fast loop ran short of room and the limit still allows more. grow() enlarges the
        // buffer whenever it is below the limit, so this branch cannot repeat forever. Once the
        // limit is reached, decoding goes on below, symbol by symbol.
        if (oend - op < kFastOutputRoom && out_.size() < max_output_) {
            save();
            grow(std::size_t(kFastOutputRoom));
            load();
            continue;
        }

        // One symbol with every bound checked: near the end of the input or of the output cap.
        refill_slow();
        uint32_t e = lookup(lit, kLitRootBits, bb);
        unsigned n = e & 0xFFu;
        // Zeros beyond the input can look like a code; one longer than the bits really held means
        // that the stream stopped early.
        if (n > bc) {
            save();
            return truncated();
        }
        bb >>= n;
        bc -= n;
        if (e & kLiteral) {
            // A full buffer has reached the limit by now, as the step above would have grown it
            // otherwise, so reserve() supplies the error.
            if (op == oend) {
                save();
                Result<Unit> room = reserve(1);
                if (!room) return room;
                load();
            }
            *op++ = uint8_t(e >> 16);
            continue;
        }
        if (!(e & kBase)) {
            save();
            if (e & kEndOfBlock) return unit;
            return invalid_lit_code();
        }
        unsigned extra = (e >> 8) & 15u;
        refill_slow();
        // Also keeps the unsigned bit count from wrapping in the subtraction below.
        if (extra > bc) {
            save();
            return truncated();
        }
        const std::size_t length = (e >> 16) + std::size_t(low_bits(bb, extra));
        bb >>= extra;
        bc -= extra;

        refill_slow();
        e = lookup(dist, kDistRootBits, bb);
        n = e & 0xFFu;
        if (n > bc) {
            save();
            return truncated();
        }
        bb >>= n;
        bc -= n;
        if (!(e & kBase)) {
            save();
            return invalid_dist_code();
        }
        extra = (e >> 8) & 15u;
        refill_slow();
        if (extra > bc) {
            save();
            return truncated();
        }
        const std::size_t distance = (e >> 16) + std::size_t(low_bits(bb, extra));
        bb >>= extra;
        bc -= extra;
        if (distance > std::size_t(op - window)) {
            save();
            return distance_too_far(distance, std::size_t(op - window));
        }
        // A match is written whole or not at all: one that would cross the limit fails before its
        // first byte.
        if (std::size_t(oend - op) < length) {
            save();
            Result<Unit> room = reserve(length);
            if (!room) return room;
            load();
        }
        const uint8_t* from = op - distance;
        // No chunk copies here, since the buffer may end right after the match. Rising order lets
        // an overlapping match read the bytes it has just written.
        for (std::size_t i = 0; i < length; ++i) op[i] = from[i];
        op += length;
    }
}

// Trims the unused room and moves the buffer out, so it must be the last use of the inflater.
Result<std::vector<uint8_t>> take_output(Inflater& inflater) {
    inflater.out_.resize(inflater.out_pos_);
    return std::move(inflater.out_);
}

// Zlib stores its checksum with the highest byte first, while the gzip trailer fields are lowest
// byte first.
inline uint32_t load32_be(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint32_t load32_le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool is_zlib_header(uint8_t cmf, uint8_t flg) {
    // Tests the deflate method, a window of at most 32 KiB and the check bits: 78 9C is 30876 = 31
    // * 996 and passes.
    return (cmf & 0x0Fu) == 8 && (cmf >> 4) <= 7 && (unsigned(cmf) << 8 | flg) % 31 == 0;
}

// Parses a gzip member header at p; answers its length.
Result<std::size_t> gzip_header_length(const uint8_t* p, std::size_t size) {
    // The fixed part is ten bytes; the six after the flags are skipped without a check.
    if (size < 10) return err("Gzip header is truncated.");
    if (p[0] != 0x1F || p[1] != 0x8B) return err("Gzip data does not start with the gzip magic bytes 1f 8b.");
    if (p[2] != 8) {
        return err("Gzip member uses compression method " + std::to_string(p[2]) + "; only deflate (8) is supported.");
    }
    const uint8_t flags = p[3];
    // A reserved flag could stand for a field of unknown length, and the start of the deflate data
    // would then be misplaced.
    if (flags & 0xE0u) return err("Gzip header has reserved flag bits set.");
    std::size_t pos = 10;
    // The optional fields follow in a set order, extra data, name, comment, header CRC, so these
    // steps must keep it. The position never passes size, which keeps the subtractions from
    // wrapping.
    if (flags & 0x04u) {  // FEXTRA
        if (size - pos < 2) return err("Gzip header is truncated.");
        const std::size_t xlen = std::size_t(p[pos]) | std::size_t(p[pos + 1]) << 8;
        pos += 2;
        if (size - pos < xlen) return err("Gzip header is truncated.");
        pos += xlen;
    }
    for (uint8_t field : {uint8_t(0x08u), uint8_t(0x10u)}) {  // FNAME, FCOMMENT: zero-terminated
        if (!(flags & field)) continue;
        const void* zero = std::memchr(p + pos, 0, size - pos);
        if (zero == nullptr) return err("Gzip header is truncated.");
        pos = std::size_t(static_cast<const uint8_t*>(zero) - p) + 1;
    }
    if (flags & 0x02u) {  // FHCRC: low 16 bits of the CRC-32 of the header before it
        if (size - pos < 2) return err("Gzip header is truncated.");
        const uint32_t stored = uint32_t(p[pos]) | uint32_t(p[pos + 1]) << 8;
        // Taken before the position advances, so the CRC covers the optional fields but not
        // itself.
        if ((crc32(p, pos) & 0xFFFFu) != stored) return err("Gzip header CRC does not match the header.");
        pos += 2;
    }
    return pos;
}

}  // namespace

Result<std::vector<uint8_t>> inflate_raw(const uint8_t* src, std::size_t size, std::size_t max_output) {
    Inflater inflater(src, size, max_output);
    Result<Unit> r = inflater.inflate_stream();
    if (!r) return Err<std::string>{std::move(r).error()};
    // Bare deflate has no trailer, so the final block has to end the input.
    if (inflater.in_ != inflater.in_end_) {
        return err("Deflate data has " + std::to_string(inflater.in_end_ - inflater.in_) +
                   " trailing bytes after the final block.");
    }
    return take_output(inflater);
}

Result<std::vector<uint8_t>> inflate_zlib(const uint8_t* src, std::size_t size, std::size_t max_output) {
    if (size < 2) return err("Zlib header is truncated.");
    const uint8_t cmf = src[0];
    const uint8_t flg = src[1];
    if ((cmf & 0x0Fu) != 8) {
        return err("Zlib stream uses compression method " + std::to_string(cmf & 0x0Fu) +
                   "; only deflate (8) is supported.");
    }
    if ((cmf >> 4) > 7) return err("Zlib header declares a window larger than 32 KiB.");
    // The two header bytes, read as one number with the first byte high, must be a multiple of 31.
    if ((unsigned(cmf) << 8 | flg) % 31 != 0) return err("Zlib header check bits do not match.");
    if (flg & 0x20u) return err("Zlib stream needs a preset dictionary, which is not supported.");

    Inflater inflater(src + 2, size - 2, max_output);
    Result<Unit> r = inflater.inflate_stream();
    if (!r) return Err<std::string>{std::move(r).error()};
    const std::size_t remaining = std::size_t(inflater.in_end_ - inflater.in_);
    if (remaining < 4) return err("Zlib stream is truncated before its Adler-32 checksum.");
    // Covers only the produced bytes, not the spare room behind them.
    if (adler32(inflater.out_.data(), inflater.out_pos_) != load32_be(inflater.in_)) {
        return err("Zlib Adler-32 checksum does not match the inflated data.");
    }
    if (remaining > 4) {
        return err("Zlib stream has " + std::to_string(remaining - 4) + " trailing bytes after its checksum.");
    }
    return take_output(inflater);
}

Result<std::vector<uint8_t>> inflate_gzip(const uint8_t* src, std::size_t size, std::size_t max_output) {
    Inflater inflater(src, size, max_output);
    // Each round decodes one member and appends to the same output, so the limit applies to all
    // members together. An empty input fails at its first header.
    for (;;) {
        const std::size_t remaining = std::size_t(inflater.in_end_ - inflater.in_);
        Result<std::size_t> header = gzip_header_length(inflater.in_, remaining);
        if (!header) return Err<std::string>{std::move(header).error()};
        inflater.in_ += *header;

        Result<Unit> r = inflater.inflate_stream();
        if (!r) return Err<std::string>{std::move(r).error()};
        if (inflater.in_end_ - inflater.in_ < 8) return err("Gzip member is truncated before its trailer.");
        // The trailer describes its own member alone, so output of earlier members is left out of
        // both checks.
        const std::size_t start = inflater.member_start_;
        const std::size_t length = inflater.out_pos_ - start;
        if (crc32(inflater.out_.data() + start, length) != load32_le(inflater.in_)) {
            return err("Gzip CRC-32 does not match the inflated data.");
        }
        // The field holds the length modulo 2^32: a member of 4 GiB and 5 bytes stores 5.
        if (uint32_t(length) != load32_le(inflater.in_ + 4)) {
            return err("Gzip size field does not match the inflated length.");
        }
        inflater.in_ += 8;

        const std::size_t rest = std::size_t(inflater.in_end_ - inflater.in_);
        if (rest == 0) break;
        // Whatever follows a member must start another one; even zero padding is refused.
        if (rest < 2 || inflater.in_[0] != 0x1F || inflater.in_[1] != 0x8B) {
            return err("Gzip data has " + std::to_string(rest) + " trailing bytes after the last member.");
        }
    }
    return take_output(inflater);
}

DeflateWrapper detect_deflate_wrapper(const uint8_t* src, std::size_t size) {
    // As bare deflate, a first byte of 1F would open a block of the reserved type 3, so no valid
    // raw stream is taken for gzip.
    if (size >= 2 && src[0] == 0x1F && src[1] == 0x8B) return DeflateWrapper::gzip;
    if (size >= 2 && is_zlib_header(src[0], src[1])) return DeflateWrapper::zlib;
    // The fallback, also for inputs under two bytes; inflate_raw then judges whether the data is
    // deflate at all.
    return DeflateWrapper::raw;
}

Result<std::vector<uint8_t>> inflate_auto(const uint8_t* src, std::size_t size, std::size_t max_output) {
    // The choice is final: if the chosen decoder fails, its error is returned and no other format
    // is tried.
    switch (detect_deflate_wrapper(src, size)) {
        case DeflateWrapper::gzip: return inflate_gzip(src, size, max_output);
        case DeflateWrapper::zlib: return inflate_zlib(src, size, max_output);
        case DeflateWrapper::raw: break;
    }
    return inflate_raw(src, size, max_output);
}

}  // namespace tillerwise::core::codec
