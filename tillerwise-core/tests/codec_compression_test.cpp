// LZ4 block and inflate: known vectors, cross-checks against zlib and liblz4, malformed input, caps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/adler32.hpp"
#include "codec/crc32.hpp"
#include "codec/inflate.hpp"
#include "codec/lz4_block.hpp"

namespace tillerwise::core::codec {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;

// The string_view made from a literal ends at its first NUL, so the result holds no terminator,
// and text with an embedded NUL would be cut there.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Test data

enum class Kind { random, log_text, period7, zeros, block_repeat_32k, mixed };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::random: return "random";
        case Kind::log_text: return "log_text";
        case Kind::period7: return "period7";
        case Kind::zeros: return "zeros";
        case Kind::block_repeat_32k: return "block_repeat_32k";
        case Kind::mixed: return "mixed";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point out a Kind added without a name.
    return "";
}

// A boat log of CSV-like lines: compresses about 4:1 with deflate.
Bytes log_text(std::size_t size, std::mt19937& rng) {
    static const char* const kSails[] = {"main", "jib", "genoa", "spinnaker", "reefed"};
    Bytes out;
    // The loop stops after the line that reaches size, so the buffer can run past it by part of a
    // line. The slack keeps that last insert from reallocating.
    out.reserve(size + 128);
    unsigned t = 0;
    double lat = 54.32, lon = 10.15;
    while (out.size() < size) {
        // The cast to int comes before the subtraction because the generator returns an unsigned
        // value, and 3 - 10 would wrap. The step is -10 to 10 units of the fifth decimal, which is
        // the precision printed, so neighbouring lines share most of their digits.
        lat += double(int(rng() % 21) - 10) * 1e-5;
        lon += double(int(rng() % 21) - 10) * 1e-5;
        char line[160];
        // snprintf returns the length without the terminator. The longest line these fields give
        // is well under 160 characters, so n is also the number of characters stored and can be
        // used as the end of the range.
        const int n = std::snprintf(line, sizeof line, "%06u,%.5f,%.5f,sog=%u.%u,cog=%03u,awa=%d,sail=%s\n", t++, lat,
                                    lon, unsigned(rng() % 9), unsigned(rng() % 10), unsigned(rng() % 360),
                                    int(rng() % 181) - 90, kSails[rng() % 5]);
        out.insert(out.end(), line, line + n);
    }
    // Cuts the last line wherever size falls, so callers get exactly the number of bytes they
    // asked for.
    out.resize(size);
    return out;
}

// The kind, size and seed fix the data, so a failing case can be repeated from the values in its
// message. The result has exactly size bytes, and size may be 0 for every kind.
Bytes make_data(Kind kind, std::size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    // The vector starts zero-filled. Kind::zeros relies on this and adds nothing of its own.
    Bytes out(size);
    switch (kind) {
        case Kind::random:
            for (auto& b : out) b = uint8_t(rng());
            break;
        case Kind::log_text:
            return log_text(size, rng);
        case Kind::period7:
            // The word has seven letters, so the index modulo 7 does not reach the literal's
            // terminator. Each byte from the eighth on equals the one seven before it.
            for (std::size_t i = 0; i < size; ++i) out[i] = uint8_t("sailing"[i % 7]);
            break;
        case Kind::zeros:
            break;
        case Kind::block_repeat_32k: {
            // Matches exactly at the largest deflate distance.
            Bytes block(32768);
            for (auto& b : block) b = uint8_t(rng());
            // Byte i equals byte i - 32768, so repetition starts only after the first 32768 bytes.
            // Smaller sizes are plain random data.
            for (std::size_t i = 0; i < size; ++i) out[i] = block[i % block.size()];
            break;
        }
        case Kind::mixed: {
            // Stretches of random bytes, text, runs and copies of earlier data.
            std::size_t i = 0;
            while (i < size) {
                // A stretch is 1 to 3000 bytes, clipped to what is left. It is at least one byte,
                // so the loop moves on, and the last stretch ends exactly at size.
                const std::size_t len = std::min<std::size_t>(size - i, 1 + rng() % 3000);
                const unsigned mode = rng() % 4;
                for (std::size_t j = 0; j < len; ++j) {
                    uint8_t b = 0;
                    // Mode 0 is noise, mode 1 draws from the letters a to f, and mode 2 repeats
                    // one byte, the low eight bits of len. Mode 3 picks a distance of 998, 999 or
                    // 1000 anew for every byte, which gives near copies with short matches. Before
                    // position 1000 there is nothing to copy, so it counts up with j instead.
                    if (mode == 0) b = uint8_t(rng());
                    else if (mode == 1) b = uint8_t('a' + rng() % 6);
                    else if (mode == 2) b = uint8_t(len);
                    else b = i + j >= 1000 ? out[i + j - 1000 + (rng() % 3)] : uint8_t(j);
                    out[i + j] = b;
                }
                i += len;
            }
            break;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// zlib helpers

Bytes zlib_deflate(const Bytes& data, int level, int window_bits, int strategy = Z_DEFAULT_STRATEGY,
                   gz_header* header = nullptr, std::size_t flush_every = 0) {
    // Zeroing the struct leaves the allocator pointers null, which tells zlib to use its default
    // allocator.
    z_stream s{};
    // The window_bits argument also chooses the wrapper: negative means raw deflate, 8 to 15 a
    // zlib stream, and 16 more than that a gzip member. The 8 after it is zlib's default memory
    // level.
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
    if (header != nullptr) {
        // The header has to be set between deflateInit2 and the first deflate call, and zlib
        // accepts it only for a gzip stream. zlib keeps the pointer, so the caller's struct and
        // its strings must live until the header has been written.
        EXPECT_EQ(deflateSetHeader(&s, header), Z_OK);
    }
    // deflateBound covers one pass ending in Z_FINISH. Flushes between chunks add bytes it does
    // not count, hence the extra room here and the growth in the inner loop.
    Bytes out(deflateBound(&s, data.size()) + 1024);
    s.next_out = out.data();
    s.avail_out = unsigned(out.size());
    std::size_t pos = 0;
    int flush_kind = 0;
    for (;;) {
        // With flush_every 0 all the data forms one chunk. With 200000 bytes and flush_every 777
        // there are 257 full chunks and a last one of 311 bytes.
        const std::size_t chunk = flush_every == 0 ? data.size() - pos : std::min(flush_every, data.size() - pos);
        s.next_in = const_cast<Bytef*>(data.data() + pos);
        s.avail_in = unsigned(chunk);
        pos += chunk;
        // Tested after pos has moved, so the chunk that uses up the data gets Z_FINISH itself.
        // Empty data makes one empty chunk that is also the last, which still produces a complete
        // stream.
        const bool last = pos == data.size();
        // The flushes alternate, starting with a sync flush. A full flush also resets the
        // compressor's history, so matches do not reach back across it.
        const int flush = last ? Z_FINISH : (flush_kind++ % 2 == 0 ? Z_SYNC_FLUSH : Z_FULL_FLUSH);
        for (;;) {
            if (s.avail_out == 0) {
                const std::size_t used = out.size();
                out.resize(out.size() * 2);
                // resize may move the storage, so next_out is worked out again from the old size
                // instead of being kept. The stream's own total_out is not affected.
                s.next_out = out.data() + used;
                s.avail_out = unsigned(out.size() - used);
            }
            const int r = deflate(&s, flush);
            // Z_BUF_ERROR is no failure here. It means a call could make no progress, for example
            // when the call before had already finished the flush just as the output filled up.
            EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR) << r;
            // Before the last chunk, consumed input is not enough to leave: a full output buffer
            // may mean that flushed bytes are still pending, so deflate is called again until it
            // leaves room. The last chunk ends only with Z_STREAM_END.
            if (r == Z_STREAM_END || (s.avail_in == 0 && s.avail_out != 0 && !last)) break;
        }
        if (last) break;
    }
    // total_out counts the bytes of all deflate calls together, so it is the stream length however
    // often the buffer grew.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// zlib's own inflate, to check the hand-built streams below are what they claim.
Bytes zlib_inflate_raw(const Bytes& data) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
    // The output buffer is fixed at 64 KiB and is not grown, so a stream checked here must decode
    // to no more than that. The hand-built block behind a 32 KiB distance needs 32768 + 1 + 258 =
    // 33027 bytes.
    Bytes out(1 << 16);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = unsigned(data.size());
    s.next_out = out.data();
    s.avail_out = unsigned(out.size());
    // All input and output space is given at once, so one Z_FINISH call has to reach the end of
    // the stream. Any other result means the hand-built stream is wrong, not the codec under test.
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

// These are zlib window_bits values for the full 32 KiB window, where gzip is 16 + 15. The same
// number goes to zlib_deflate to make a stream and to our_inflate to read it, which keeps the two
// sides in step.
constexpr int kRaw = -15, kZlib = 15, kGzip = 31;

// Picks the decoder by the same ranges zlib uses, so smaller windows work too: -9 goes to the raw
// decoder and 10 to the zlib one. The window size itself is not passed on. The default cap sets no
// practical limit.
Result<Bytes> our_inflate(int window_bits, const Bytes& data, std::size_t cap = SIZE_MAX) {
    if (window_bits < 0) return inflate_raw(data.data(), data.size(), cap);
    if (window_bits > 15) return inflate_gzip(data.data(), data.size(), cap);
    return inflate_zlib(data.data(), data.size(), cap);
}

// ---------------------------------------------------------------------------------------------
// Hand-built deflate streams

class BitWriter {
public:
    // Plain numbers go least significant bit first, as deflate wants for header fields and extra
    // bits. For example bits(1, 1) followed by bits(2, 2) stores the bits 1, 0, 1 and leaves the
    // byte 0x05, the start of a final dynamic block.
    void bits(uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; ++i) put((value >> i) & 1u);
    }
    // Huffman codes go most significant bit first.
    void code(uint32_t value, unsigned n) {
        // The decrement inside the condition lets the unsigned counter run from n - 1 down to 0
        // without wrapping. With n = 0 nothing is written.
        for (unsigned i = n; i-- > 0;) put((value >> i) & 1u);
    }
    // Pads with zero bits up to the next byte boundary and does nothing if already there. Stored
    // blocks need this between their three header bits and the length field.
    void align() {
        while (used_ != 0) put(0);
    }
    // Aligning first means a whole byte can be appended directly. used_ is still 0 afterwards, so
    // the next bit starts a new byte.
    void byte(uint8_t b) {
        align();
        out_.push_back(b);
    }
    Bytes finish() {
        align();
        return out_;
    }

private:
    // Bits fill a byte from bit 0 upwards. A new zero byte is added just before its first bit, so
    // out_ has no unused byte at its end.
    void put(uint32_t bit) {
        if (used_ == 0) out_.push_back(0);
        out_.back() |= uint8_t(bit << used_);
        used_ = (used_ + 1) % 8;
    }
    Bytes out_;
    // Number of bits taken in the last byte of out_. Zero means that byte is full or that nothing
    // has been written yet.
    unsigned used_ = 0;
};

// Canonical codes from code lengths.
std::vector<uint32_t> canonical(const std::vector<uint8_t>& lengths) {
    // Indexed by code length, so a length above 15 would write outside the array. Deflate allows
    // no longer codes.
    unsigned count[16] = {};
    for (uint8_t l : lengths) ++count[l];
    // Unused symbols have length 0 and must not take up code space. Left in the count, they would
    // shift the first code of every length.
    count[0] = 0;
    unsigned next[16] = {};
    unsigned c = 0;
    for (unsigned len = 1; len < 16; ++len) {
        // The first code of a length follows the last one of the length before, with a zero bit
        // appended. For lengths 1, 2, 2 this gives 0 for length 1 and (0 + 1) << 1 = 2 for length
        // 2, so the codes are 0, 10 and 11 in binary.
        c = (c + count[len - 1]) << 1;
        next[len] = c;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        // Symbols of equal length get consecutive codes in symbol order, which is how a decoder
        // rebuilds the same codes from the lengths alone. Unused symbols keep code 0.
        if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
    }
    return codes;
}

// Holds a Huffman code as lengths and matching code values, both indexed by symbol. It does not
// check that the code is complete, so the tests can also build broken ones.
struct Code {
    std::vector<uint8_t> lengths;
    std::vector<uint32_t> codes;
    // Members are initialised in the order they are declared. lengths has to stay before codes,
    // because canonical reads the member after the argument has been moved into it.
    explicit Code(std::vector<uint8_t> l) : lengths(std::move(l)), codes(canonical(lengths)) {}
    // A symbol beyond the table throws from at(). A symbol with length 0 writes no bits at all, so
    // a stream that uses one by mistake silently lacks it.
    void put(BitWriter& w, unsigned symbol) const { w.code(codes.at(symbol), lengths.at(symbol)); }
};

// Deflate's fixed code has 8 bits for 0 to 143, 9 for 144 to 255, 7 for 256 to 279 and 8 for 280
// to 287. Symbols 286 and 287 have codes but are not valid in data, and the error tests use 286
// for that reason.
Code fixed_lit_code() {
    std::vector<uint8_t> l(288, 8);
    for (int i = 144; i < 256; ++i) l[i] = 9;
    for (int i = 256; i < 280; ++i) l[i] = 7;
    return Code(l);
}
// All 32 five-bit codes exist, although 30 and 31 stand for no distance. That lets a test write
// distance code 30 and expect it to be refused.
Code fixed_dist_code() { return Code(std::vector<uint8_t>(32, 5)); }

// Code length code used by the hand-built headers: complete, all 19 symbols present.
std::vector<uint8_t> default_cl_lengths() {
    // Thirteen 4-bit codes and six 5-bit codes fill the code space exactly: 13/16 + 6/32 = 1.
    // Changing one length alone makes the code incomplete or oversubscribed, which the malformed
    // block tests use.
    std::vector<uint8_t> l(19, 4);
    for (int s = 13; s < 19; ++s) l[s] = 5;
    return l;
}

// One entry of the code length sequence in a dynamic header. Symbols 0 to 15 are lengths
// themselves and ignore extra; for the repeat symbols 16, 17 and 18 extra is the raw field, which
// is the repeat count minus 3, 3 and 11.
struct ClItem {
    unsigned symbol;
    unsigned extra = 0;
};

// Spells out one item per length without repeat codes, so a header built from it depends on no
// run-length logic.
std::vector<ClItem> plain_items(const std::vector<uint8_t>& lengths) {
    std::vector<ClItem> items;
    for (uint8_t l : lengths) items.push_back({l});
    return items;
}

// Deflate sends the lengths of the code length code in this order, not by symbol number. Writer
// and decoder must agree on it, or lengths end up on the wrong symbols.
constexpr uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Writes just the block header; the caller adds the symbols and the end-of-block code. Nothing
// checks that the items add up to hlit + hdist lengths or form a usable code, so the error tests
// can pass headers that break these rules.
void dynamic_header(BitWriter& w, bool final, unsigned hlit, unsigned hdist, const std::vector<ClItem>& items,
                    const std::vector<uint8_t>& cl_lengths = default_cl_lengths()) {
    w.bits(final ? 1 : 0, 1);
    w.bits(2, 2);
    // The counts are stored less their minimum, in five bits each. The fields can therefore hold
    // the forbidden values 287 (as 30) and 31 (as 30) that the error tests need.
    w.bits(hlit - 257, 5);
    w.bits(hdist - 1, 5);
    w.bits(19 - 4, 4);
    for (uint8_t s : kClOrder) w.bits(cl_lengths[s], 3);
    const Code cl(cl_lengths);
    for (const ClItem& item : items) {
        cl.put(w, item.symbol);
        // The three repeat codes carry 2, 3 and 7 extra bits right after the symbol. They give 3
        // to 6 copies of the previous length, 3 to 10 zeros and 11 to 138 zeros.
        if (item.symbol == 16) w.bits(item.extra, 2);
        if (item.symbol == 17) w.bits(item.extra, 3);
        if (item.symbol == 18) w.bits(item.extra, 7);
    }
}

// Puts a minimal ten-byte header without optional fields before the deflate data and a trailer
// after it. The trailer is computed from content, which is not compared with what deflated really
// decodes to, so the caller decides whether the two agree.
Bytes gzip_wrap(const Bytes& deflated, const Bytes& content) {
    Bytes out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    out.insert(out.end(), deflated.begin(), deflated.end());
    const uint32_t crc = crc32(content.data(), content.size());
    const uint32_t size = uint32_t(content.size());
    // Both trailer fields are little-endian, lowest byte first. The size field holds the length
    // modulo 2^32.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(crc >> (8 * i)));
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(size >> (8 * i)));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Checksums

TEST(Checksums, KnownValues) {
    EXPECT_EQ(crc32("", 0), 0u);
    EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
    // Adler-32 of nothing is 1 and not 0, because its lower sum starts at 1. A running checksum
    // has to start from that value.
    EXPECT_EQ(adler32("", 0), 1u);
    EXPECT_EQ(adler32("Wikipedia", 9), 0x11E60398u);
}

TEST(Checksums, MatchZlibAcrossSplits) {
    // 5552 is the longest run for which Adler-32's 32-bit sums cannot overflow before they are
    // reduced, so the sizes around it catch a reduction that comes one byte late. 7, 8 and 9 do
    // the same for code that works on eight bytes at a time.
    for (std::size_t size : {1u, 7u, 8u, 9u, 5551u, 5552u, 5553u, 100000u}) {
        for (Kind kind : {Kind::random, Kind::log_text}) {
            const Bytes data = make_data(kind, size, uint32_t(size));
            // The leading :: selects zlib's function. Without it the name finds the codec's own
            // crc32 in the enclosing namespace. zlib takes the previous checksum first: 0 for
            // CRC-32 and 1 for Adler-32.
            const uint32_t zcrc = uint32_t(::crc32(0, data.data(), unsigned(size)));
            const uint32_t zadler = uint32_t(::adler32(1, data.data(), unsigned(size)));
            EXPECT_EQ(crc32(data.data(), size), zcrc) << size;
            EXPECT_EQ(adler32(data.data(), size), zadler) << size;
            // For size 1 the cut is 0, so the update call continues from the checksum of an empty
            // prefix. That covers the starting values as well as a split in the middle.
            const std::size_t cut = size / 3;
            EXPECT_EQ(crc32_update(crc32(data.data(), cut), data.data() + cut, size - cut), zcrc);
            EXPECT_EQ(adler32_update(adler32(data.data(), cut), data.data() + cut, size - cut), zadler);
        }
    }
    // All-ones data drives both Adler sums to their largest values between reductions.
    const Bytes ones(200000, 0xFF);
    EXPECT_EQ(adler32(ones.data(), ones.size()), uint32_t(::adler32(1, ones.data(), unsigned(ones.size()))));
}

// ---------------------------------------------------------------------------------------------
// Inflate: known streams

TEST(InflateVectors, SmallKnownStreams) {
    const Bytes hello = bytes("hello");
    // zlib's compress2("hello"): a fixed Huffman block inside a zlib stream.
    const Bytes zlib_hello = {0x78, 0x9C, 0xCB, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00, 0x06, 0x2C, 0x02, 0x15};
    EXPECT_EQ(*inflate_zlib(zlib_hello.data(), zlib_hello.size(), 100), hello);
    // Dropping the two header bytes and the four-byte Adler-32 leaves the bare deflate data, so
    // the same block also goes through the raw decoder.
    const Bytes fixed_hello(zlib_hello.begin() + 2, zlib_hello.end() - 4);
    EXPECT_EQ(*inflate_raw(fixed_hello.data(), fixed_hello.size(), 100), hello);
    // One final stored block.
    const Bytes stored = {0x01, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o'};
    // In the stored block 0x01 means final with type 0, and the rest of that byte is padding. The
    // length 5 and its complement 0xFFFA follow, both little-endian.
    EXPECT_EQ(*inflate_raw(stored.data(), stored.size(), 100), hello);
    // Empty fixed block (final, end-of-block only) and empty stored block.
    const Bytes empty_fixed = {0x03, 0x00};
    // A cap of 0 must not refuse a stream that produces nothing. The limit applies to bytes
    // written, not to the fact that a block was decoded.
    EXPECT_TRUE(inflate_raw(empty_fixed.data(), empty_fixed.size(), 0)->empty());
    const Bytes empty_stored = {0x01, 0x00, 0x00, 0xFF, 0xFF};
    EXPECT_TRUE(inflate_raw(empty_stored.data(), empty_stored.size(), 0)->empty());
    // gzip of an empty file.
    const Bytes gzip_empty = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    // The eight zero bytes at the end are a valid trailer, since both the CRC-32 and the size of
    // empty data are 0.
    EXPECT_TRUE(inflate_gzip(gzip_empty.data(), gzip_empty.size(), 0)->empty());
}

// A dynamic block using every code length repeat code, a matching distance code of two one-bit
// codes and overlapping copies.
Bytes hand_made_dynamic_block() {
    // The items must expand to 260 literal/length entries plus 2 distance entries: 97 + 1 + 1 +
    // 138 + 10 + 9 + 1 + 3 + 1 + 1 = 262. A different total would shift the distance lengths or
    // leave the header unfinished.
    std::vector<ClItem> items = {
        {18, 97 - 11},  // symbols 0..96 unused
        {2},            // 'a'
        {2},            // 'b'
        {18, 138 - 11}, // 99..236 unused
        {17, 10 - 3},   // 237..246
        {17, 9 - 3},    // 247..255
        {3},            // end of block
        {16, 0},        // lengths 3, 4 and 5 (symbols 257..259) like the one before
        {1},            // distance 1
        {1},            // distance 2
    };
    // This table has to say the same as the items above: the header is written from them, the
    // symbols below from this. Two 2-bit and four 3-bit codes give 2/4 + 4/8 = 1, a complete code.
    std::vector<uint8_t> lit(260, 0);
    lit['a'] = 2;
    lit['b'] = 2;
    for (int s = 256; s < 260; ++s) lit[s] = 3;
    const Code lc(lit);
    const Code dc({1, 1});
    BitWriter w;
    dynamic_header(w, true, 260, 2, items);
    // The output grows as ab, then aba from distance 2, aaaa from distance 1, b, and ababa from
    // distance 2, 15 bytes together. All three matches are longer than their distance, so they
    // read bytes they have just written themselves.
    lc.put(w, 'a');
    lc.put(w, 'b');
    lc.put(w, 257);  // length 3
    dc.put(w, 1);    // distance 2
    lc.put(w, 258);  // length 4
    dc.put(w, 0);    // distance 1
    lc.put(w, 'b');
    lc.put(w, 259);  // length 5
    dc.put(w, 1);    // distance 2
    lc.put(w, 256);
    return w.finish();
}

TEST(InflateVectors, HandMadeBlocks) {
    const Bytes dynamic = hand_made_dynamic_block();
    const Bytes expected = bytes("ababaaaaabababa");
    // zlib judges the stream first. If this fails, the hand-built bits are at fault and a
    // comparison with the codec would say nothing.
    ASSERT_EQ(zlib_inflate_raw(dynamic), expected);
    EXPECT_EQ(*inflate_raw(dynamic.data(), dynamic.size(), 100), expected);

    // Fixed block with a literal above 143 (9-bit code), the 258 length code and a 32 KiB distance
    // reached through a stored block in between.
    Bytes filler(32768);
    // i * 7 alone repeats every 256 bytes in a uint8_t. Adding i / 256 makes each of the 128 rows
    // different, so a copy from a wrong distance shows up as wrong bytes.
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = uint8_t(i * 7 + i / 256);
    BitWriter w;
    // Three zero bits announce a stored block that is not final; the data begins at the next byte
    // boundary.
    w.bits(0, 1);
    w.bits(0, 2);
    w.align();
    for (int half = 0; half < 2; ++half) {
        w.byte(0x00);
        w.byte(0x40);  // length 16384
        w.byte(0xFF);
        w.byte(0xBF);
        for (std::size_t i = 0; i < 16384; ++i) w.byte(filler[half * 16384 + i]);
        // The header of the first half was written before the loop, so only the second needs one
        // here. The block after the second half is the final fixed one below.
        if (half == 0) {
            w.bits(0, 1);
            w.bits(0, 2);
            w.align();
        }
    }
    const Code lc = fixed_lit_code();
    const Code dc = fixed_dist_code();
    w.bits(1, 1);
    w.bits(1, 2);
    // In the fixed code literal 200 takes nine bits. It brings the output to 32769 bytes, so the
    // match that follows starts copying at position 1.
    lc.put(w, 200);
    lc.put(w, 285);  // length 258
    dc.put(w, 29);   // distance 24577 + 13 extra bits
    // 32768 - 24577 = 8191 sets all 13 extra bits, the largest distance deflate can express.
    // Length symbol 285 has no extra bits, so the distance symbol follows it directly.
    w.bits(32768 - 24577, 13);
    lc.put(w, 256);
    const Bytes stream = w.finish();
    Bytes want = filler;
    want.push_back(200);
    // Builds the expected copy byte by byte as a decoder would. The first step reads index 32769 -
    // 32768 = 1.
    for (int i = 0; i < 258; ++i) want.push_back(want[want.size() - 32768]);
    ASSERT_EQ(zlib_inflate_raw(stream), want);
    EXPECT_EQ(*inflate_raw(stream.data(), stream.size(), SIZE_MAX), want);
}

// ---------------------------------------------------------------------------------------------
// Inflate: cross-checks against zlib's deflate

TEST(InflateCrossCheck, AllLevelsAndWrappers) {
    // 0 tests an empty stream in each wrapper. 70000 and 300000 are larger than the 65535 bytes
    // one stored block can hold and than the 32 KiB window.
    const std::size_t sizes[] = {0, 1, 2, 100, 5000, 70000, 300000};
    for (Kind kind : {Kind::random, Kind::log_text, Kind::period7, Kind::zeros, Kind::block_repeat_32k, Kind::mixed}) {
        for (std::size_t size : sizes) {
            // The seed mixes size and kind, so the combinations do not share one random sequence,
            // while every run sees the same data.
            const Bytes data = make_data(kind, size, uint32_t(size) * 31 + unsigned(kind));
            for (int wb : {kRaw, kZlib, kGzip}) {
                for (int level = 0; level <= 9; ++level) {
                    if (size >= 70000 && level % 3 != 0) continue;  // keeps the run short; 0, 3, 6, 9
                    const Bytes packed = zlib_deflate(data, level, wb);
                    const Result<Bytes> got = our_inflate(wb, packed);
                    ASSERT_TRUE(got.ok()) << kind_name(kind) << " " << size << " wb " << wb << " level " << level
                                          << ": " << got.error();
                    ASSERT_EQ(*got, data) << kind_name(kind) << " " << size << " wb " << wb << " level " << level;
                }
            }
        }
    }
}

TEST(InflateCrossCheck, StrategiesFlushesAndLargeInputs) {
    struct Case {
        Kind kind;
        std::size_t size;
        int level;
        int window_bits;
        int strategy;
        std::size_t flush_every;
    };
    // The rows vary the block types, match patterns and block boundaries beyond what the level
    // sweep reaches. The last two shrink the window to 512 bytes and 1 KiB, so in the first of
    // them the 32 KiB repeats are out of the compressor's reach.
    const Case cases[] = {
        {Kind::log_text, 3 << 20, 6, kGzip, Z_DEFAULT_STRATEGY, 0},
        {Kind::mixed, 2 << 20, 9, kZlib, Z_DEFAULT_STRATEGY, 0},
        {Kind::random, 1 << 20, 1, kRaw, Z_DEFAULT_STRATEGY, 0},
        {Kind::zeros, 4 << 20, 9, kZlib, Z_DEFAULT_STRATEGY, 0},
        {Kind::log_text, 200000, 6, kRaw, Z_FIXED, 0},
        {Kind::mixed, 200000, 6, kZlib, Z_HUFFMAN_ONLY, 0},
        {Kind::period7, 200000, 6, kGzip, Z_RLE, 0},
        {Kind::zeros, 200000, 6, kRaw, Z_RLE, 0},
        {Kind::mixed, 200000, 6, kRaw, Z_FILTERED, 0},
        // Sync and full flushes put empty stored blocks between the chunks.
        {Kind::log_text, 200000, 6, kZlib, Z_DEFAULT_STRATEGY, 777},
        {Kind::mixed, 100000, 1, kGzip, Z_FIXED, 10},
        {Kind::random, 100000, 0, kRaw, Z_DEFAULT_STRATEGY, 1000},
        // Smaller windows.
        {Kind::block_repeat_32k, 200000, 9, -9, Z_DEFAULT_STRATEGY, 0},
        {Kind::mixed, 200000, 9, 10, Z_DEFAULT_STRATEGY, 0},
    };
    for (const Case& c : cases) {
        const Bytes data = make_data(c.kind, c.size, 7);
        const Bytes packed = zlib_deflate(data, c.level, c.window_bits, c.strategy, nullptr, c.flush_every);
        const Result<Bytes> got = our_inflate(c.window_bits, packed);
        ASSERT_TRUE(got.ok()) << kind_name(c.kind) << " " << c.size << ": " << got.error();
        EXPECT_EQ(*got, data) << kind_name(c.kind) << " " << c.size << " strategy " << c.strategy;
        // Runs the same stream through detection, which has to pick the right decoder for raw data
        // and for zlib headers that announce a smaller window as well.
        EXPECT_EQ(*inflate_auto(packed.data(), packed.size(), SIZE_MAX), data);
    }
}

TEST(InflateCrossCheck, AutoDetection) {
    const Bytes data = make_data(Kind::log_text, 1000, 1);
    // Empty input has no header to recognise and counts as raw. The null pointer goes with a
    // length of 0.
    EXPECT_EQ(detect_deflate_wrapper(nullptr, 0), DeflateWrapper::raw);
    for (int level : {0, 1, 6, 9}) {
        const Bytes raw = zlib_deflate(data, level, kRaw);
        const Bytes zl = zlib_deflate(data, level, kZlib);
        const Bytes gz = zlib_deflate(data, level, kGzip);
        EXPECT_EQ(detect_deflate_wrapper(raw.data(), raw.size()), DeflateWrapper::raw) << level;
        EXPECT_EQ(detect_deflate_wrapper(zl.data(), zl.size()), DeflateWrapper::zlib);
        EXPECT_EQ(detect_deflate_wrapper(gz.data(), gz.size()), DeflateWrapper::gzip);
        // Pointers are listed because an initializer list of Bytes would copy all three vectors.
        // The cap equals the data size exactly, so it must be enough in each wrapper.
        for (const Bytes* p : {&raw, &zl, &gz}) EXPECT_EQ(*inflate_auto(p->data(), p->size(), 1000), data);
    }
}

// ---------------------------------------------------------------------------------------------
// Gzip and zlib wrappers

TEST(Gzip, HeaderFieldsAndConcatenatedMembers) {
    const Bytes a = make_data(Kind::log_text, 5000, 1);
    const Bytes b = make_data(Kind::random, 3000, 2);
    // zlib reads name and comment up to a NUL, which std::string's data() provides. They are not
    // const because the gz_header fields are pointers to mutable bytes.
    std::string name = "log.csv", comment = "leg 3";
    // A gzip extra field is made of subfields: a two-byte id, a little-endian length, here 2, and
    // that many data bytes.
    Bytes extra = {'T', 'W', 2, 0, 1, 2};
    gz_header header{};
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.comment = reinterpret_cast<Bytef*>(comment.data());
    header.extra = extra.data();
    header.extra_len = unsigned(extra.size());
    header.hcrc = 1;
    const Bytes with_fields = zlib_deflate(a, 6, kGzip, Z_DEFAULT_STRATEGY, &header);
    // Byte 3 holds the flags. The check makes sure all four optional parts (2 + 4 + 8 + 16 = 0x1E)
    // are really in the stream; otherwise the decode below would pass without skipping any of
    // them.
    ASSERT_EQ(with_fields[3], 0x1E);  // FHCRC | FEXTRA | FNAME | FCOMMENT
    EXPECT_EQ(*inflate_gzip(with_fields.data(), with_fields.size(), SIZE_MAX), a);

    const Bytes plain_b = zlib_deflate(b, 9, kGzip);
    // The empty member goes between two full ones. It adds no output and must not be taken for the
    // end of the input.
    const Bytes empty = zlib_deflate({}, 6, kGzip);
    const Bytes joined = concat({with_fields, empty, plain_b, plain_b});
    EXPECT_EQ(*inflate_gzip(joined.data(), joined.size(), SIZE_MAX), concat({a, b, b}));
    // The cap counts the whole output.
    EXPECT_TRUE(inflate_gzip(joined.data(), joined.size(), a.size() + 2 * b.size()).ok());
    // All members together give 5000 + 2 * 3000 = 11000 bytes, so 10999 must be refused. A decoder
    // that applied the cap to each member would let this through, as none is larger than 5000.
    EXPECT_THAT(inflate_gzip(joined.data(), joined.size(), a.size() + 2 * b.size() - 1).error(),
                HasSubstr("exceeds the limit"));

    // A second member may not refer back into the first one's output.
    const Bytes abc = bytes("abc");
    BitWriter w;
    const Code lc = fixed_lit_code();
    w.bits(1, 1);
    w.bits(1, 2);
    lc.put(w, 257);  // length 3
    fixed_dist_code().put(w, 2);  // distance 3
    // The literals after the match leave plenty of input, so the bad distance is met away from the
    // end of the data.
    for (int i = 0; i < 40; ++i) lc.put(w, 'z');
    lc.put(w, 256);
    // The trailer describes abc and not this body, which does not matter, because the bad distance
    // has to be reported before the trailer is reached. The expected message tells that error
    // apart from a checksum mismatch.
    const Bytes second = gzip_wrap(w.finish(), abc);
    const Bytes two = concat({zlib_deflate(abc, 6, kGzip), second});
    EXPECT_THAT(inflate_gzip(two.data(), two.size(), 1000).error(), HasSubstr("3 bytes back"));
}

TEST(Gzip, MalformedMembers) {
    const Bytes content = make_data(Kind::log_text, 2000, 3);
    const Bytes good = zlib_deflate(content, 6, kGzip);
    std::string name = "n";
    gz_header header{};
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.hcrc = 1;
    const Bytes with_hcrc = zlib_deflate(content, 6, kGzip, Z_DEFAULT_STRATEGY, &header);
    const std::size_t n = good.size();
    // The vector is taken by value, so each case changes its own copy and good stays intact for
    // the others.
    auto patched = [](Bytes b, std::size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    struct Case {
        const char* what;
        Bytes input;
        const char* message;
    };
    // Each row breaks one thing. In the header CRC row byte 10 is the one-letter name, so the
    // header still parses and only its CRC can notice. Byte n - 8 starts the CRC-32, and byte n -
    // 1 is the top byte of the size, which is 0 for 2000 bytes. A lone 0x1F after the member is
    // trailing data, while 0x1F 0x8B opens a second member and fails as a truncated header.
    const Case cases[] = {
        {"empty", {}, "Gzip header is truncated."},
        {"bad magic", patched(good, 1, 0x8C), "magic bytes"},
        {"method 7", patched(good, 2, 7), "compression method 7"},
        {"reserved flag", patched(good, 3, 0x20), "reserved flag"},
        {"FEXTRA past the end", {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 3, 10, 0, 1, 2}, "Gzip header is truncated."},
        {"unterminated name", {0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 0, 3, 'a', 'b'}, "Gzip header is truncated."},
        {"unterminated comment", {0x1F, 0x8B, 8, 16, 0, 0, 0, 0, 0, 3, 'a'}, "Gzip header is truncated."},
        {"header CRC", patched(with_hcrc, 10, 'm'), "header CRC"},
        {"data CRC", patched(good, n - 8, uint8_t(good[n - 8] ^ 1)), "CRC-32 does not match"},
        {"size field", patched(good, n - 1, 1), "size field"},
        {"trailer cut", Bytes(good.begin(), good.end() - 3), "truncated before its trailer"},
        {"trailing byte", concat({good, {0}}), "1 trailing bytes"},
        {"trailing magic byte", concat({good, {0x1F}}), "trailing bytes"},
        {"truncated second member", concat({good, {0x1F, 0x8B, 8}}), "Gzip header is truncated."},
    };
    for (const Case& c : cases) {
        const Result<Bytes> r = inflate_gzip(c.input.data(), c.input.size(), SIZE_MAX);
        // The rest of the test stops here if the input was accepted, because reading error() makes
        // sense only for a failed result.
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_THAT(r.error(), HasSubstr(c.message)) << c.what;
    }
}

TEST(Zlib, MalformedStreams) {
    const Bytes content = make_data(Kind::log_text, 2000, 4);
    const Bytes good = zlib_deflate(content, 6, kZlib);
    const std::size_t n = good.size();
    // A real stream with a preset dictionary.
    Bytes with_dict;
    {
        z_stream s{};
        ASSERT_EQ(deflateInit(&s, 6), Z_OK);
        const Bytes dict = bytes("sog=cog=awa=");
        // For a zlib stream the dictionary must be set before the first deflate call. zlib then
        // marks it in the header and stores its checksum there.
        ASSERT_EQ(deflateSetDictionary(&s, dict.data(), unsigned(dict.size())), Z_OK);
        with_dict.resize(deflateBound(&s, content.size()));
        s.next_in = const_cast<Bytef*>(content.data());
        s.avail_in = unsigned(content.size());
        s.next_out = with_dict.data();
        s.avail_out = unsigned(with_dict.size());
        // The buffer was sized with deflateBound, so one Z_FINISH call must complete the stream.
        // No loop is needed, unlike in zlib_deflate.
        ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
        with_dict.resize(s.total_out);
        deflateEnd(&s);
    }
    auto patched = [](Bytes b, std::size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    struct Case {
        const char* what;
        Bytes input;
        const char* message;
    };
    // The first two bytes read as a big-endian number must be a multiple of 31. 0x881C = 31 * 1124
    // passes, so only its window is wrong. 0x7701 leaves a remainder of 23, so the method has to
    // be checked before the check bits for the expected message to appear. Adding 1 to a valid
    // second byte breaks just the check. The Adler-32 is the last field, so byte n - 1 belongs to
    // it.
    const Case cases[] = {
        {"empty", {}, "Zlib header is truncated."},
        {"one byte", {0x78}, "Zlib header is truncated."},
        {"method 7", {0x77, 0x01}, "compression method 7"},
        {"window 64 KiB", {0x88, 0x1C}, "window larger than 32 KiB"},
        {"check bits", patched(good, 1, uint8_t(good[1] + 1)), "check bits"},
        {"preset dictionary", with_dict, "preset dictionary"},
        {"checksum", patched(good, n - 1, uint8_t(good[n - 1] ^ 0x80)), "Adler-32 checksum does not match"},
        {"checksum cut", Bytes(good.begin(), good.end() - 2), "truncated before its Adler-32"},
        {"trailing garbage", concat({good, {0, 0}}), "2 trailing bytes after its checksum"},
    };
    for (const Case& c : cases) {
        const Result<Bytes> r = inflate_zlib(c.input.data(), c.input.size(), SIZE_MAX);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_THAT(r.error(), HasSubstr(c.message)) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Inflate: malformed deflate data

TEST(InflateErrors, MalformedBlocks) {
    const Code flc = fixed_lit_code();
    const Code fdc = fixed_dist_code();
    // A fixed block: literals, one match, then `tail` more literals. With a long tail the match is
    // decoded by the fast loop, with none by the careful one near the end of the input.
    auto fixed = [&](std::initializer_list<unsigned> lits, unsigned dist_symbol, unsigned length_symbol,
                     unsigned tail = 0) {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        for (unsigned s : lits) flc.put(w, s);
        // The length symbol comes before the distance symbol. Symbols 257 and 286 and the distance
        // symbols used here need no extra bits, so none are written.
        flc.put(w, length_symbol);
        fdc.put(w, dist_symbol);
        for (unsigned i = 0; i < tail; ++i) flc.put(w, 'z');
        flc.put(w, 256);
        return w.finish();
    };
    // The sound base for the broken codes: a and end-of-block with one bit each form a complete
    // code. The variants below change a copy of it, so each has a single defect.
    std::vector<uint8_t> lit(257, 0);
    lit['a'] = 1;
    lit[256] = 1;
    auto dynamic = [](unsigned hlit, unsigned hdist, const std::vector<ClItem>& items,
                      const std::vector<uint8_t>& cl = default_cl_lengths()) {
        BitWriter w;
        dynamic_header(w, true, hlit, hdist, items, cl);
        w.bits(0, 16);  // some payload bits so that errors are not mere truncation
        return w.finish();
    };
    // A dynamic header carries literal/length and distance lengths as one sequence, literals
    // first. Their sizes must equal the hlit and hdist given to dynamic, or another error than the
    // intended one would be reported.
    auto items_of = [](const std::vector<uint8_t>& lit_lengths, const std::vector<uint8_t>& dist_lengths) {
        std::vector<ClItem> items = plain_items(lit_lengths);
        for (uint8_t d : dist_lengths) items.push_back({d});
        return items;
    };
    // The code for b takes over the space of the end-of-block symbol. The code stays complete, so
    // the missing symbol is the only thing to complain about.
    std::vector<uint8_t> no_eob = lit;
    no_eob[256] = 0;
    no_eob['b'] = 1;
    // Three one-bit codes need 3/2 of the code space. The incomplete variant below has two 2-bit
    // codes that fill half of it, and the one with a single 2-bit code fills a quarter.
    std::vector<uint8_t> over = lit;
    over['b'] = 1;
    std::vector<uint8_t> incomplete = lit;
    incomplete['a'] = 2;
    incomplete[256] = 2;
    std::vector<uint8_t> single_two_bit(257, 0);
    single_two_bit[256] = 2;
    // Removing one 5-bit code leaves 31/32 of the space used, and shortening one to 4 bits makes
    // it 33/32. These are the smallest deviations from the default code.
    std::vector<uint8_t> cl_incomplete = default_cl_lengths();
    cl_incomplete[18] = 0;
    std::vector<uint8_t> cl_over = default_cl_lengths();
    cl_over[18] = 4;

    struct Case {
        const char* what;
        Bytes input;
        const char* message;
    };
    // hlit 257 and hdist 1 call for 258 lengths. Two 138-zero repeats give 276 and run past that.
    // In the next row 138 + 118 zeros and a 1 make 257, and a repeat of 6 then overshoots.
    // Distance symbol 2 means distance 3, one more than the two literals before it. The rows named
    // fast repeat a case with 40 literals behind the match, so both decoding loops must give the
    // same message. Byte 0x07 is a final block of type 3.
    const Case cases[] = {
        {"empty", {}, "truncated"},
        {"reserved block type", {0x07, 0x00}, "reserved type 3"},
        {"stored length complement", {0x01, 0x05, 0x00, 0xFA, 0xFE, 'h', 'e', 'l', 'l', 'o'}, "complement"},
        {"stored data cut", {0x01, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e'}, "truncated"},
        {"stored header cut", {0x01, 0x05, 0x00, 0xFA}, "truncated"},
        {"not final and nothing follows", {0x00, 0x00, 0x00, 0xFF, 0xFF}, "truncated"},
        {"distance before output", fixed({'a', 'b'}, 2, 257), "3 bytes back with only 2"},
        {"distance with no output", fixed({}, 0, 257), "1 bytes back with only 0"},
        {"distance before output, fast", fixed({'a', 'b'}, 2, 257, 40), "3 bytes back with only 2"},
        {"distance code 30", fixed({'a'}, 30, 257), "invalid distance code"},
        {"distance code 30, fast", fixed({'a'}, 30, 257, 40), "invalid distance code"},
        {"length code 286", fixed({'a'}, 0, 286), "invalid literal/length code"},
        {"length code 286, fast", fixed({'a'}, 0, 286, 40), "invalid literal/length code"},
        {"hlit 287", dynamic(287, 1, {}), "too many"},
        {"hdist 31", dynamic(257, 31, {}), "too many"},
        {"repeat first", dynamic(257, 1, {{16, 0}}), "before any was given"},
        {"repeat zeros past the end", dynamic(257, 1, {{18, 127}, {18, 127}}), "past the last code"},
        {"repeat length past the end", dynamic(257, 1, {{18, 127}, {18, 107}, {1}, {16, 3}}), "past the last code"},
        {"no end of block", dynamic(257, 1, items_of(no_eob, {1})), "no end-of-block"},
        {"oversubscribed literal code", dynamic(257, 1, items_of(over, {1})), "literal/length code is oversubscribed"},
        {"incomplete literal code", dynamic(257, 1, items_of(incomplete, {1})), "literal/length code is incomplete"},
        {"single two-bit literal code", dynamic(257, 1, items_of(single_two_bit, {1})),
         "literal/length code is incomplete"},
        {"incomplete distance code", dynamic(257, 3, items_of(lit, {1, 2, 0})), "distance code is incomplete"},
        {"oversubscribed distance code", dynamic(257, 3, items_of(lit, {1, 1, 1})), "distance code is oversubscribed"},
        {"incomplete code length code", dynamic(257, 1, {}, cl_incomplete), "code length code is incomplete"},
        {"oversubscribed code length code", dynamic(257, 1, {}, cl_over), "code length code is oversubscribed"},
        {"trailing byte", {0x03, 0x00, 0x00}, "1 trailing bytes after the final block"},
    };
    for (const Case& c : cases) {
        const Result<Bytes> r = inflate_raw(c.input.data(), c.input.size(), SIZE_MAX);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_THAT(r.error(), HasSubstr(c.message)) << c.what;
    }
}

TEST(InflateErrors, AcceptedDegenerateCodes) {
    // No distance codes at all, and a single one-bit distance code.
    std::vector<uint8_t> lit(258, 0);
    // Lengths 1, 2 and 2 form a complete literal/length code, so the distance code is the only
    // unusual part of the block.
    lit['x'] = 1;
    lit[256] = 2;
    lit[257] = 2;
    const Code lc(lit);
    for (unsigned dist_length : {0u, 1u}) {
        BitWriter w;
        std::vector<ClItem> items = plain_items(lit);
        // hdist cannot be less than 1, so a block without distances sends a single length of 0.
        // This is accepted as long as no match follows. A single one-bit code is incomplete but
        // also allowed.
        items.push_back({dist_length});
        dynamic_header(w, true, 258, 1, items);
        lc.put(w, 'x');
        lc.put(w, 'x');
        if (dist_length == 1) {
            lc.put(w, 257);  // length 3, distance 1
            // A lone one-bit code has the value 0, so the distance is one zero bit. It stands for
            // distance 1 and repeats the last x three times, which makes 5 bytes in all.
            w.code(0, 1);
        }
        lc.put(w, 256);
        const Bytes stream = w.finish();
        const Bytes want(dist_length == 1 ? 5 : 2, 'x');
        ASSERT_EQ(zlib_inflate_raw(stream), want);
        EXPECT_EQ(*inflate_raw(stream.data(), stream.size(), 10), want) << dist_length;
    }
}

TEST(InflateErrors, EveryTruncationFails) {
    const Bytes text = make_data(Kind::log_text, 3000, 5);
    std::vector<std::pair<int, Bytes>> streams;
    for (int wb : {kRaw, kZlib, kGzip}) {
        // Level 0 gives stored blocks, so together with the two raw streams added below the cuts
        // fall into stored, fixed and dynamic blocks and into every wrapper's header and trailer.
        for (int level : {0, 1, 9}) streams.emplace_back(wb, zlib_deflate(text, level, wb));
    }
    streams.emplace_back(kRaw, zlib_deflate(text, 6, kRaw, Z_FIXED));
    streams.emplace_back(kRaw, hand_made_dynamic_block());
    for (const auto& [wb, stream] : streams) {
        // The whole stream must decode first. Otherwise the failing prefixes would prove nothing
        // about the cut.
        ASSERT_TRUE(our_inflate(wb, stream).ok());
        for (std::size_t len = 0; len < stream.size(); ++len) {
            // The prefix gets a vector of its own instead of a shorter length over the full
            // stream. The missing bytes are then not sitting right behind it, where a read past
            // the end would find valid data.
            const Bytes prefix(stream.begin(), stream.begin() + std::ptrdiff_t(len));
            EXPECT_FALSE(our_inflate(wb, prefix).ok()) << "wb " << wb << " prefix " << len << " of " << stream.size();
        }
    }
}

TEST(InflateLimits, ExactCapAndOneOver) {
    for (Kind kind : {Kind::log_text, Kind::random, Kind::zeros}) {
        for (std::size_t size : {0u, 1u, 300u, 100000u}) {
            const Bytes data = make_data(kind, size, 9);
            for (int wb : {kRaw, kZlib, kGzip}) {
                for (int level : {0, 1, 9}) {
                    const Bytes packed = zlib_deflate(data, level, wb);
                    const Result<Bytes> exact = our_inflate(wb, packed, size);
                    ASSERT_TRUE(exact.ok()) << exact.error();
                    EXPECT_EQ(*exact, data);
                    // There is no cap below 0, and size - 1 would wrap around to the largest value
                    // and remove the limit.
                    if (size == 0) continue;
                    const Result<Bytes> under = our_inflate(wb, packed, size - 1);
                    ASSERT_FALSE(under.ok()) << kind_name(kind) << " " << size << " level " << level;
                    // Compares the full message, so the number reported must be the caller's cap
                    // and not the size reached. For 300 bytes that is 299.
                    EXPECT_EQ(under.error(),
                              "Inflated data exceeds the limit of " + std::to_string(size - 1) + " bytes.");
                }
            }
        }
    }
    // A 64 MiB bomb of zeros refused at a small cap.
    const Bytes bomb = zlib_deflate(Bytes(64 << 20, 0), 9, kZlib);
    // Deflate shrinks zeros by roughly a thousand to one, so 64 MiB fits in under 100000 bytes.
    // This confirms that the input really is tiny compared with its output.
    EXPECT_LT(bomb.size(), 100000u);
    EXPECT_THAT(inflate_zlib(bomb.data(), bomb.size(), 1 << 20).error(), HasSubstr("exceeds the limit"));
}

// ---------------------------------------------------------------------------------------------
// LZ4

Bytes liblz4_decompress(const Bytes& block, std::size_t size) {
    Bytes out(size);
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                      int(block.size()), int(size));
    // The return value is the number of bytes decoded, or negative for a malformed block.
    // Comparing it with size catches both broken and short blocks.
    EXPECT_EQ(n, int(size));
    return out;
}

Bytes liblz4_compress(const Bytes& data, int hc_level) {
    Bytes out(std::size_t(LZ4_compressBound(int(data.size()))));
    static const char kNothing = 0;  // liblz4's HC compressor reads through a null source even for no bytes
    const char* src = data.empty() ? &kNothing : reinterpret_cast<const char*>(data.data());
    char* dst = reinterpret_cast<char*>(out.data());
    // Level 0 selects liblz4's fast compressor; any other level goes to the high-compression one,
    // which finds different matches for the same data.
    const int n = hc_level == 0 ? LZ4_compress_default(src, dst, int(data.size()), int(out.size()))
                                : LZ4_compress_HC(src, dst, int(data.size()), int(out.size()), hc_level);
    // Zero means failure. Empty input passes as well, because its block still has one token byte.
    EXPECT_GT(n, 0);
    out.resize(std::size_t(n));
    return out;
}

TEST(Lz4, RoundTripsThroughLiblz4) {
    std::vector<std::size_t> sizes;
    // LZ4 keeps the last bytes of a block as literals and starts no match close to the end, so
    // these sizes cover inputs too short for any match and those just long enough for one.
    for (std::size_t s = 0; s <= 40; ++s) sizes.push_back(s);  // the end-of-block margins
    // 65547 is the first size whose positions need more than 16 bits.
    for (std::size_t s : {255u, 256u, 65535u, 65536u, 65537u, 65546u, 65547u, 65548u, 300000u, 4u << 20}) {
        sizes.push_back(s);
    }
    for (Kind kind : {Kind::random, Kind::log_text, Kind::period7, Kind::zeros, Kind::block_repeat_32k, Kind::mixed}) {
        for (std::size_t size : sizes) {
            // The 4 MiB size runs for three kinds only; the others stop at 300000 bytes.
            if (size == (4u << 20) && kind != Kind::log_text && kind != Kind::mixed && kind != Kind::zeros) continue;
            const Bytes data = make_data(kind, size, uint32_t(size) + 77 * unsigned(kind));
            // Nothing is written past the block, whatever the buffer holds beyond it.
            Bytes ours(lz4_compress_bound(size), 0xA5);
            const Result<std::size_t> packed = lz4_compress_block_into(data.data(), data.size(), ours);
            ASSERT_TRUE(packed.ok()) << packed.error();
            // All bytes behind the packed length must still hold the fill value. Counting them and
            // comparing with the size of the tail shows a stray write anywhere in it.
            ASSERT_EQ(std::count(ours.begin() + std::ptrdiff_t(*packed), ours.end(), 0xA5),
                      std::ptrdiff_t(ours.size() - *packed))
                << kind_name(kind) << " " << size;
            ours.resize(*packed);
            // Both entry points must give the same bytes, which also requires the output not to
            // depend on what the buffer held before.
            ASSERT_EQ(ours, lz4_compress_block(data.data(), data.size()));
            // liblz4 decodes the block before the codec's own decoder does, so a mistake shared by
            // both halves of the codec cannot hide.
            ASSERT_EQ(liblz4_decompress(ours, size), data) << kind_name(kind) << " " << size;
            const Result<Bytes> back = lz4_decompress_block(ours.data(), ours.size(), size);
            ASSERT_TRUE(back.ok()) << back.error();
            ASSERT_EQ(*back, data);
            for (int hc : {0, 9, 12}) {
                // At 4 MiB only the fast compressor is used, since the high-compression levels
                // take much longer.
                if (size > 300000 && hc != 0) continue;
                const Bytes theirs = liblz4_compress(data, hc);
                const Result<Bytes> got = lz4_decompress_block(theirs.data(), theirs.size(), size);
                ASSERT_TRUE(got.ok()) << kind_name(kind) << " " << size << " hc " << hc << ": " << got.error();
                ASSERT_EQ(*got, data) << kind_name(kind) << " " << size << " hc " << hc;
            }
        }
    }
}

TEST(Lz4, CompressesAboutAsWellAsLiblz4) {
    for (Kind kind : {Kind::log_text, Kind::mixed, Kind::period7, Kind::block_repeat_32k}) {
        const Bytes data = make_data(kind, 1 << 20, 3);
        const std::size_t ours = lz4_compress_block(data.data(), data.size()).size();
        const std::size_t theirs = liblz4_compress(data, 0).size();
        // Allows blocks up to 10 percent larger than liblz4's fast mode. The two need not find the
        // same matches, but a clear loss of compression fails here.
        EXPECT_LE(ours, theirs + theirs / 10) << kind_name(kind);
    }
    const Bytes random = make_data(Kind::random, 1 << 20, 3);
    // Random data has next to nothing to match and may grow, so it is held to the worst-case bound
    // and not to liblz4's result.
    EXPECT_LE(lz4_compress_block(random.data(), random.size()).size(), lz4_compress_bound(random.size()));
}

TEST(Lz4, CallerBuffers) {
    const Bytes data = make_data(Kind::mixed, 10000, 4);
    Bytes dst(lz4_compress_bound(data.size()));
    const Result<std::size_t> n = lz4_compress_block_into(data.data(), data.size(), dst);
    ASSERT_TRUE(n.ok());
    // Cuts the buffer to the bytes in use. The decoder calls below pass dst.size() as the block
    // length, and leftover bytes would count as part of the block.
    dst.resize(*n);
    EXPECT_EQ(dst, lz4_compress_block(data.data(), data.size()));
    // One byte under the bound is expected to be refused. Callers have to size the buffer with
    // lz4_compress_bound and not by the packed size they hope for.
    Bytes small(lz4_compress_bound(data.size()) - 1);
    EXPECT_THAT(lz4_compress_block_into(data.data(), data.size(), small).error(), HasSubstr("smaller than"));

    Bytes out(data.size());
    ASSERT_TRUE(lz4_decompress_block_into(dst.data(), dst.size(), out).ok());
    EXPECT_EQ(out, data);
    // One byte more or less than the block holds.
    Bytes longer(data.size() + 1), shorter(data.size() - 1);
    // The size of the output buffer is the exact size expected, not an upper limit, so a buffer
    // that is too large is an error as well.
    EXPECT_THAT(lz4_decompress_block_into(dst.data(), dst.size(), longer).error(), HasSubstr("fewer than the expected"));
    EXPECT_THAT(lz4_decompress_block_into(dst.data(), dst.size(), shorter).error(), HasSubstr("more than the expected"));
    EXPECT_THAT(lz4_decompress_block(dst.data(), dst.size(), data.size() + 1).error(), HasSubstr("fewer than"));
    EXPECT_THAT(lz4_decompress_block(dst.data(), dst.size(), data.size() - 1).error(), HasSubstr("more than"));
}

TEST(Lz4, ProgressReportsOnlyFinalBytes) {
    for (Kind kind : {Kind::log_text, Kind::period7, Kind::random}) {
        const Bytes data = make_data(kind, 1 << 18, 5);
        const Bytes block = lz4_compress_block(data.data(), data.size());
        // The output starts as noise, so a report of bytes not yet final would show.
        Bytes out(data.size(), 0xA5);
        std::vector<std::size_t> reports;
        const std::function<void(std::size_t)> progress = [&](std::size_t done) {
            // The assertion returns only from this callback, which is why the callback returns
            // void. The decoder keeps running, and the test is still marked as failed.
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(done), data.begin()))
                << kind_name(kind) << " at " << done;
            reports.push_back(done);
        };
        ASSERT_TRUE(lz4_decompress_block_into(block.data(), block.size(), out, 4096, progress).ok());
        EXPECT_EQ(out, data);
        // A repeating input can pack into one long match, so more than ten reports show that
        // progress is reported inside a sequence and not just between sequences. With 262144 bytes
        // and steps of at least 4096 there can be at most 63.
        EXPECT_GT(reports.size(), 10u) << kind_name(kind);
        for (std::size_t i = 0; i < reports.size(); ++i) {
            // The first report is measured from 0, so it too must wait for a full interval of 4096
            // bytes.
            EXPECT_GE(reports[i] - (i == 0 ? 0 : reports[i - 1]), 4096u);
            // The end of the output is not reported through the callback. A caller learns that the
            // block is complete from the returned result.
            EXPECT_LT(reports[i], data.size());
        }
    }
    // A malformed block still fails with the decoder's message.
    const Bytes data = make_data(Kind::mixed, 10000, 6);
    const Bytes block = lz4_compress_block(data.data(), data.size());
    Bytes shorter(data.size() - 1);
    // Runs the size error through the overload with a callback, so both ways of calling must give
    // the same text.
    EXPECT_THAT(lz4_decompress_block_into(block.data(), block.size(), shorter, 64, [](std::size_t) {}).error(),
                HasSubstr("more than the expected"));
}

TEST(Lz4, MalformedBlocks) {
    struct Case {
        const char* what;
        Bytes block;
        std::size_t expected;
        const char* message;
    };
    // A token holds the literal count in its high half and the match length less 4 in its low
    // half; 15 means that more length bytes follow. 0x1F with extra byte 0x10 is 1 literal and a
    // match of 19 + 16 = 35, far over 10. The long literals row claims 15 + 5 = 20 bytes but
    // supplies one, so the output limit must be checked before the input. The row ending with a
    // match fills its 5 bytes exactly and still fails, because a block has to close with a literal
    // token.
    const Case cases[] = {
        {"empty", {}, 0, "LZ4 block is empty."},
        {"literal run cut", {0x30, 'a', 'b'}, 3, "truncated inside a literal run"},
        {"literal length cut", {0xF0}, 20, "truncated inside a literal length"},
        {"literal length cut after 255", {0xF0, 0xFF}, 300, "truncated inside a literal length"},
        {"offset cut", {0x14, 'a', 0x01}, 9, "truncated inside a match offset"},
        {"offset zero", {0x10, 'a', 0x00, 0x00, 0x00}, 5, "offset of zero"},
        {"offset before start", {0x10, 'a', 0x02, 0x00, 0x00}, 5, "before the start of the output"},
        {"match length cut", {0x1F, 'a', 0x01, 0x00}, 30, "truncated inside a match length"},
        {"match length cut after 255", {0x1F, 'a', 0x01, 0x00, 0xFF}, 300, "truncated inside a match length"},
        {"ends with a match", {0x10, 'a', 0x01, 0x00}, 5, "ends after a match"},
        {"literals overflow", {0x50, 'a', 'b', 'c', 'd', 'e'}, 4, "more than the expected 4 bytes"},
        {"long literals overflow", {0xF0, 0x05, 'a'}, 10, "more than the expected 10 bytes"},
        {"match overflow", {0x1F, 'a', 0x01, 0x00, 0x10, 0x00}, 10, "more than the expected 10 bytes"},
        {"output short", {0x30, 'a', 'b', 'c'}, 5, "decodes to 3 bytes, fewer than the expected 5"},
        {"trailing bytes", {0x30, 'a', 'b', 'c', 0x00}, 3, "1 trailing bytes"},
        {"impossible size", {0x00}, 1 << 30, "cannot decode to"},
    };
    for (const Case& c : cases) {
        const Result<Bytes> r = lz4_decompress_block(c.block.data(), c.block.size(), c.expected);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_THAT(r.error(), HasSubstr(c.message)) << c.what;
    }
    // Minimal valid blocks: empty output, and a run through an overlapping offset-1 match.
    const Bytes empty = {0x00};
    // Even an empty output takes one token, with no literals and no match. A block of no bytes at
    // all is the error in the first row above.
    EXPECT_TRUE(lz4_decompress_block(empty.data(), 1, 0)->empty());
    const Bytes run = {0x1F, 'z', 0x01, 0x00, 0x05, 0x00};
    // The block is one literal z and a match of 15 + 4 + 5 = 24 at offset 1, which makes 25 bytes,
    // followed by an empty closing token. Every copied byte but the first reads one written by the
    // same match.
    EXPECT_EQ(*lz4_decompress_block(run.data(), run.size(), 25), Bytes(25, 'z'));
}

TEST(Lz4, EveryTruncationFails) {
    for (Kind kind : {Kind::log_text, Kind::mixed, Kind::zeros}) {
        const Bytes data = make_data(kind, 3000, 6);
        for (const Bytes& block : {lz4_compress_block(data.data(), data.size()), liblz4_compress(data, 12)}) {
            for (std::size_t len = 0; len < block.size(); ++len) {
                // A cut inside a sequence leaves the input incomplete. A cut between sequences
                // leaves too few output bytes or no closing token, and passing the full expected
                // size lets the decoder notice.
                EXPECT_FALSE(lz4_decompress_block(block.data(), len, data.size()).ok()) << kind_name(kind) << " " << len;
            }
        }
    }
}

}  // namespace
}  // namespace tillerwise::core::codec
