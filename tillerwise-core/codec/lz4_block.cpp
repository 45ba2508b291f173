#include "codec/lz4_block.hpp"

#include <cstring>
#include <string>

namespace tillerwise::core::codec {
namespace {

constexpr std::size_t kMinMatch = 4;
constexpr std::size_t kLastLiterals = 5;       // the last five bytes of a block are literals
constexpr std::size_t kMatchStartMargin = 12;  // no match starts within the last twelve bytes
constexpr std::size_t kMaxOffset = 65535;
constexpr unsigned kHashLog = 13;
// After 2^kSkipTrigger misses in a row the search starts skipping ahead, ever faster.
constexpr unsigned kSkipTrigger = 6;

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint32_t hash4(uint32_t v) { return (v * 2654435761u) >> (32 - kHashLog); }

// Number of leading equal bytes of a and b, with a stopping at limit.
inline std::size_t common_length(const uint8_t* a, const uint8_t* b, const uint8_t* limit) {
    const uint8_t* const start = a;
    while (limit - a >= 8) {
        const uint64_t diff = load64(a) ^ load64(b);
        if (diff != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            return std::size_t(a - start) + std::size_t(__builtin_clzll(diff) >> 3);
#else
            return std::size_t(a - start) + std::size_t(__builtin_ctzll(diff) >> 3);
#endif
        }
        a += 8;
        b += 8;
    }
    while (a < limit && *a == *b) {
        ++a;
        ++b;
    }
    return std::size_t(a - start);
}

inline uint8_t* write_extra_length(uint8_t* op, std::size_t extra) {
    while (extra >= 255) {
        *op++ = 255;
        extra -= 255;
    }
    *op++ = uint8_t(extra);
    return op;
}

inline uint8_t* write_literals(uint8_t* op, uint8_t* token, const uint8_t* lit, std::size_t count) {
    if (count >= 15) {
        *token = 15 << 4;
        op = write_extra_length(op, count - 15);
    } else {
        *token = uint8_t(count << 4);
    }
    if (count > 0) std::memcpy(op, lit, count);
    return op + count;
}

inline uint8_t* write_sequence(uint8_t* op, const uint8_t* lit, std::size_t lit_count, std::size_t offset,
                               std::size_t match_length) {
    uint8_t* const token = op++;
    op = write_literals(op, token, lit, lit_count);
    *op++ = uint8_t(offset & 0xFF);
    *op++ = uint8_t(offset >> 8);
    const std::size_t extra = match_length - kMinMatch;
    if (extra >= 15) {
        *token |= 15;
        op = write_extra_length(op, extra - 15);
    } else {
        *token |= uint8_t(extra);
    }
    return op;
}

std::size_t compress(const uint8_t* src, std::size_t size, uint8_t* dst) {
    uint8_t* op = dst;
    const uint8_t* anchor = src;
    if (size > kMatchStartMargin) {
        // Positions are stored as 32-bit offsets from src; every candidate is verified, so a
        // truncated position in an input beyond 4 GiB only costs a missed match.
        std::vector<uint32_t> table(std::size_t(1) << kHashLog, 0);
        const uint8_t* const iend = src + size;
        const uint8_t* const last_match_start = iend - kMatchStartMargin;
        const uint8_t* const match_end_limit = iend - kLastLiterals;
        const uint8_t* ip = src + 1;
        table[hash4(load32(src))] = 0;
        for (;;) {
            const uint8_t* ref = nullptr;
            unsigned attempts = 1u << kSkipTrigger;
            for (;;) {
                const uint32_t h = hash4(load32(ip));
                ref = src + table[h];
                table[h] = uint32_t(ip - src);
                const std::size_t distance = std::size_t(ip - ref);
                if (distance - 1 < kMaxOffset && load32(ref) == load32(ip)) break;
                const std::size_t step = attempts++ >> kSkipTrigger;
                if (step > std::size_t(last_match_start - ip)) goto last_literals;
                ip += step;
            }
            while (ip > anchor && ref > src && ip[-1] == ref[-1]) {
                --ip;
                --ref;
            }
            const std::size_t length = kMinMatch + common_length(ip + kMinMatch, ref + kMinMatch, match_end_limit);
            op = write_sequence(op, anchor, std::size_t(ip - anchor), std::size_t(ip - ref), length);
            ip += length;
            anchor = ip;
            if (ip > last_match_start) break;
            // Keeps the table fresh at the end of long matches.
            table[hash4(load32(ip - 2))] = uint32_t(ip - 2 - src);
        }
    }
last_literals:
    uint8_t* const token = op++;
    op = write_literals(op, token, anchor, std::size_t(src + size - anchor));
    return std::size_t(op - dst);
}

enum class LengthRead { ok, truncated, too_long };

// Adds the extra length bytes that follow a nibble of 15; stops once the length passes limit.
inline LengthRead read_extra_length(const uint8_t*& ip, const uint8_t* iend, std::size_t& length,
                                    std::size_t limit) {
    for (;;) {
        if (ip == iend) return LengthRead::truncated;
        const uint8_t b = *ip++;
        length += b;
        if (length > limit) return LengthRead::too_long;
        if (b != 255) return LengthRead::ok;
    }
}

Err<std::string> overflow_error(std::size_t expected) {
    return err("LZ4 block decodes to more than the expected " + std::to_string(expected) + " bytes.");
}

Result<Unit> decompress(const uint8_t* src, std::size_t size, uint8_t* dst, std::size_t dst_size) {
    if (size == 0) return err("LZ4 block is empty.");
    const uint8_t* ip = src;
    const uint8_t* const iend = src + size;
    uint8_t* op = dst;
    uint8_t* const oend = dst + dst_size;
    for (;;) {
        if (ip == iend) return err("LZ4 block is truncated: it ends after a match instead of a literal run.");
        const unsigned token = *ip++;

        std::size_t literals = token >> 4;
        if (literals == 15) {
            const LengthRead r = read_extra_length(ip, iend, literals, std::size_t(oend - op));
            if (r == LengthRead::truncated) return err("LZ4 block is truncated inside a literal length.");
            if (r == LengthRead::too_long) return overflow_error(dst_size);
        }
        if (literals > std::size_t(iend - ip)) return err("LZ4 block is truncated inside a literal run.");
        if (literals > std::size_t(oend - op)) return overflow_error(dst_size);
        if (literals <= 16 && iend - ip >= 16 && oend - op >= 16) {
            std::memcpy(op, ip, 16);
        } else if (literals > 0) {
            std::memcpy(op, ip, literals);
        }
        ip += literals;
        op += literals;

        if (ip == iend) {
            if (op != oend) {
                return err("LZ4 block decodes to " + std::to_string(op - dst) + " bytes, fewer than the expected " +
                           std::to_string(dst_size) + ".");
            }
            return unit;
        }
        if (op == oend) {
            return err("LZ4 block has " + std::to_string(iend - ip) + " trailing bytes after the expected " +
                       std::to_string(dst_size) + " bytes of output.");
        }

        if (iend - ip < 2) return err("LZ4 block is truncated inside a match offset.");
        const std::size_t offset = std::size_t(ip[0]) | std::size_t(ip[1]) << 8;
        ip += 2;
        if (offset == 0) return err("LZ4 block has a match offset of zero.");
        if (offset > std::size_t(op - dst)) {
            return err("LZ4 block has a match offset of " + std::to_string(offset) + " at output position " +
                       std::to_string(op - dst) + ", before the start of the output.");
        }

        std::size_t length = token & 15u;
        if (length == 15) {
            const LengthRead r = read_extra_length(ip, iend, length, std::size_t(oend - op));
            if (r == LengthRead::truncated) return err("LZ4 block is truncated inside a match length.");
            if (r == LengthRead::too_long) return overflow_error(dst_size);
        }
        length += kMinMatch;
        if (length > std::size_t(oend - op)) return overflow_error(dst_size);

        const uint8_t* from = op - offset;
        uint8_t* const end = op + length;
        if (offset >= 8 && std::size_t(oend - op) >= length + 16) {
            // Chunks of eight or sixteen may run past the match end, never past the output end; with an offset
            // at least the chunk size every chunk reads bytes written before.
            if (offset >= 16) {
                do {
                    std::memcpy(op, from, 16);
                    op += 16;
                    from += 16;
                } while (op < end);
            } else {
                do {
                    std::memcpy(op, from, 8);
                    op += 8;
                    from += 8;
                } while (op < end);
            }
        } else if (offset == 1) {
            std::memset(op, op[-1], length);
        } else if (offset >= length) {
            std::memcpy(op, from, length);
        } else {
            for (std::size_t i = 0; i < length; ++i) op[i] = from[i];
        }
        op = end;
    }
}

}  // namespace

std::vector<uint8_t> lz4_compress_block(const uint8_t* src, std::size_t size) {
    std::vector<uint8_t> out(lz4_compress_bound(size));
    out.resize(compress(src, size, out.data()));
    return out;
}

Result<std::size_t> lz4_compress_block_into(const uint8_t* src, std::size_t size, std::span<uint8_t> dst) {
    if (dst.size() < lz4_compress_bound(size)) {
        return err("LZ4 output buffer of " + std::to_string(dst.size()) + " bytes is smaller than the " +
                   std::to_string(lz4_compress_bound(size)) + " bytes a block of " + std::to_string(size) +
                   " bytes may need.");
    }
    return compress(src, size, dst.data());
}

Result<std::vector<uint8_t>> lz4_decompress_block(const uint8_t* src, std::size_t size, std::size_t expected_size) {
    // Every input byte yields at most 255 output bytes; refuse impossible sizes before allocating.
    if (expected_size / 255 > size) {
        return err("LZ4 block of " + std::to_string(size) + " bytes cannot decode to " +
                   std::to_string(expected_size) + " bytes.");
    }
    std::vector<uint8_t> out(expected_size);
    Result<Unit> status = decompress(src, size, out.data(), out.size());
    if (!status) return Err<std::string>{std::move(status).error()};
    return out;
}

Result<Unit> lz4_decompress_block_into(const uint8_t* src, std::size_t size, std::span<uint8_t> dst) {
    return decompress(src, size, dst.data(), dst.size());
}

}  // namespace tillerwise::core::codec
