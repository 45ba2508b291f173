/*
 * Holds binary data that travels as lower-case hex text, decoding it once into a shared byte
 * block. Text that does not decode is kept verbatim and marked invalid, so text() and
 * write_quoted() give it back instead of losing it. A null block in a valid object counts as empty
 * data, which is why the readers test bytes_ before using it.
 */
#include "portable_state/hex_data.hpp"

#include "json/writer.hpp"

#include <array>
#include <cstring>

namespace tillerwise::core::portable_state {
namespace {

// Digit values of 0-9 and a-f; 0xF0 marks every other byte, so that OR-ing the values of a
// run of characters shows an invalid one in the high nibble.
constexpr std::array<uint8_t, 256> kDigitValues = [] {
    std::array<uint8_t, 256> table{};
    for (auto& v : table) v = 0xF0;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
    return table;
}();

// The cast matters where char is signed: a byte from 0x80 up would otherwise become a negative
// index.
inline uint8_t digit(const char* p) { return kDigitValues[static_cast<unsigned char>(*p)]; }

}  // namespace

// Eight characters at a time: every byte must lie in '0'-'9' or 'a'-'f' (checked per byte
// with carry-free additions, the high bit first), then each character becomes its nibble and
// the nibble pairs are packed into four bytes.
bool decode_lowercase_hex(const char* text, std::size_t size, uint8_t* out) {
    if (size % 2 != 0) return false;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = kOnes * 0x80;
    const std::size_t bytes = size / 2;
    uint64_t bad = 0;
    std::size_t i = 0;
    for (; i + 4 <= bytes; i += 4) {
        uint64_t w;
        std::memcpy(&w, text + 2 * i, 8);
        // With the high bits cleared, no sum below exceeds 0xCF (0x7F + 0x50), so nothing carries
        // into the neighbouring byte.
        const uint64_t low7 = w & ~kHigh;
        // For '5' (0x35) the first sum is 0x85, high bit set, and the second 0x7B, high bit clear:
        // at least '0' and not above '9'.
        const uint64_t digit = (low7 + kOnes * (0x80 - '0')) & ~(low7 + kOnes * (0x80 - '9' - 1));
        const uint64_t letter = (low7 + kOnes * (0x80 - 'a')) & ~(low7 + kOnes * (0x80 - 'f' - 1));
        // OR-ing w itself rejects bytes from 0x80 up, whose low seven bits could pass as a digit.
        // Errors are only collected, so `out` is written even when the result is false.
        bad |= (w | ~(digit | letter)) & kHigh;
        // '0'-'9' -> 0-9, 'a'-'f' -> 10-15.
        const uint64_t nibbles = (w & kOnes * 0x0F) + ((w >> 6) & kOnes) * 9;
        // With the first character in the low byte, as on little-endian machines, "4a" has nibbles
        // 0x0A04 and this step leaves 0x4A. The next two steps close the gaps between the four
        // bytes.
        uint64_t pairs = ((nibbles << 4) | (nibbles >> 8)) & 0x00FF00FF00FF00FFull;
        pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFFull;
        pairs = pairs | (pairs >> 16);
        const uint32_t packed = static_cast<uint32_t>(pairs);
        std::memcpy(out + i, &packed, 4);
    }
    unsigned tail_bad = 0;
    // Handles the last one to three bytes, which do not fill a whole word.
    for (; i < bytes; ++i) {
        const uint8_t hi = digit(text + 2 * i);
        const uint8_t lo = digit(text + 2 * i + 1);
        tail_bad |= hi | lo;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return bad == 0 && (tail_bad & 0xF0u) == 0;
}

HexData HexData::from_text(std::string_view text) {
    HexData out;
    // Empty text is valid and gives an empty block; an odd length goes straight to the invalid
    // form.
    if (text.size() % 2 == 0) {
        auto block = AlignedBytes::allocate(text.size() / 2);
        if (decode_lowercase_hex(text.data(), text.size(), block->data())) {
            out.bytes_ = std::move(block);
            return out;
        }
    }
    out.valid_ = false;
    out.invalid_text_ = std::string(text);
    return out;
}

HexData HexData::from_bytes(std::span<const uint8_t> bytes) {
    HexData out;
    out.bytes_ = AlignedBytes::copy_of(bytes.data(), bytes.size());
    return out;
}

HexData HexData::from_shared(SharedBytes bytes) {
    HexData out;
    out.bytes_ = bytes ? std::move(bytes) : AlignedBytes::allocate(0);
    return out;
}

SharedBytes HexData::bytes() const {
    // Null means invalid, while empty data still returns a block.
    if (!valid_) return nullptr;
    if (!bytes_) return AlignedBytes::allocate(0);
    return bytes_;
}

std::string HexData::text() const {
    if (!valid_) return invalid_text_;
    text::TextBuffer out(byte_size() * 2);
    if (bytes_) out.append_hex(bytes_->data(), bytes_->size());
    return out.take();
}

void HexData::write_quoted(text::TextBuffer& out) const {
    if (!valid_) {
        // Invalid text may contain quotes or control characters and needs JSON escaping; hex
        // digits do not.
        json::write_string(out, invalid_text_);
        return;
    }
    out.push_back('"');
    if (bytes_) out.append_hex(bytes_->data(), bytes_->size());
    out.push_back('"');
}

bool operator==(const HexData& a, const HexData& b) {
    if (a.valid_ != b.valid_) return false;
    if (!a.valid_) return a.invalid_text_ == b.invalid_text_;
    const std::size_t n = a.byte_size();
    if (n != b.byte_size()) return false;
    // The zero test comes first because bytes_ may be null when there is no data.
    return n == 0 || std::memcmp(a.bytes_->data(), b.bytes_->data(), n) == 0;
}

}  // namespace tillerwise::core::portable_state
