#include "codec/lz4_block.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

namespace tillerwise::core::codec {
namespace {

constexpr std::size_t kMinMatch = 4;
constexpr std::size_t kLastLiterals = 5;       // the last five bytes of a block are literals
constexpr std::size_t kMatchStartMargin = 12;  // no match starts within the last twelve bytes
constexpr std::size_t kMaxOffset = 65535;
// After 2^kSkipTrigger misses in a row the search starts skipping ahead, ever faster.
constexpr unsigned kSkipTrigger = 6;

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline uint64_t lz4_load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Match candidates: the last position seen for each hash of the bytes there, 16 KiB either way.
// Small inputs hash four bytes into 8192 16-bit positions, larger ones five bytes into 4096 32-bit
// positions (more selective, so fewer candidates to verify).
struct SmallTable {
    static constexpr std::size_t kLimit = 65536 + kMatchStartMargin;  // positions fit 16 bits below it
    uint16_t slot[1u << 13];
    static uint32_t hash(const uint8_t* p) { return (load32(p) * 2654435761u) >> (32 - 13); }
};

struct LargeTable {
    uint32_t slot[1u << 12];
    static uint32_t hash(const uint8_t* p) {
        return static_cast<uint32_t>(((lz4_load64(p) << 24) * 889523592379ull) >> (64 - 12));
    }
};

inline std::size_t first_difference(uint64_t diff) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return std::size_t(__builtin_clzll(diff) >> 3);
#else
    return std::size_t(__builtin_ctzll(diff) >> 3);
#endif
}

// Number of leading equal bytes of a and b, with a stopping at limit.
inline std::size_t common_length(const uint8_t* a, const uint8_t* b, const uint8_t* limit) {
    const uint8_t* const start = a;
    // Most matches end within the first eight bytes; long ones run sixteen bytes a step.
    if (limit - a >= 8) {
        const uint64_t diff = lz4_load64(a) ^ lz4_load64(b);
        if (diff != 0) return first_difference(diff);
        a += 8;
        b += 8;
    }
    while (limit - a >= 16) {
        const uint64_t d0 = lz4_load64(a) ^ lz4_load64(b);
        const uint64_t d1 = lz4_load64(a + 8) ^ lz4_load64(b + 8);
        if ((d0 | d1) != 0) {
            return std::size_t(a - start) + (d0 != 0 ? first_difference(d0) : 8 + first_difference(d1));
        }
        a += 16;
        b += 16;
    }
    if (limit - a >= 8) {
        const uint64_t diff = lz4_load64(a) ^ lz4_load64(b);
        if (diff != 0) return std::size_t(a - start) + first_difference(diff);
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
    if (extra >= 255) {
        const std::size_t full = extra / 255;
        std::memset(op, 255, full);
        op += full;
        extra -= full * 255;
    }
    *op++ = uint8_t(extra);
    return op;
}

// Copies `count` literals in eight-byte pieces that may run up to seven bytes past them. That is
// safe wherever more output follows: a sequence's offset and the block's last token and five
// literals come after every literal run of a sequence.
inline uint8_t* copy_literals_wild(uint8_t* op, const uint8_t* lit, std::size_t count) {
    uint8_t* const end = op + count;
    if (count > 512) {
        std::memcpy(op, lit, count);
        return end;
    }
    for (; end - op >= 16; op += 16, lit += 16) std::memcpy(op, lit, 16);
    for (; op < end; op += 8, lit += 8) std::memcpy(op, lit, 8);
    return end;
}

inline uint8_t* write_literal_length(uint8_t* op, uint8_t* token, std::size_t count) {
    if (count >= 15) {
        *token = 15 << 4;
        return write_extra_length(op, count - 15);
    }
    *token = uint8_t(count << 4);
    return op;
}

inline uint8_t* write_sequence(uint8_t* op, const uint8_t* lit, std::size_t lit_count, std::size_t offset,
                               std::size_t match_length) {
    uint8_t* const token = op++;
    op = write_literal_length(op, token, lit_count);
    op = copy_literals_wild(op, lit, lit_count);
    op[0] = uint8_t(offset & 0xFF);
    op[1] = uint8_t(offset >> 8);
    op += 2;
    const std::size_t extra = match_length - kMinMatch;
    if (extra >= 15) {
        *token |= 15;
        op = write_extra_length(op, extra - 15);
    } else {
        *token |= uint8_t(extra);
    }
    return op;
}

template <typename Table>
std::size_t compress_with(const uint8_t* src, std::size_t size, uint8_t* dst) {
    uint8_t* op = dst;
    const uint8_t* anchor = src;
    if (size > kMatchStartMargin) {
        // Positions are stored as offsets from src; every candidate is verified, so a truncated
        // position in an input beyond 4 GiB only costs a missed match.
        Table table;
        std::memset(table.slot, 0, sizeof table.slot);
        using Position = std::remove_reference_t<decltype(table.slot[0])>;
        const uint8_t* const iend = src + size;
        const uint8_t* const last_match_start = iend - kMatchStartMargin;
        const uint8_t* const match_end_limit = iend - kLastLiterals;
        const uint8_t* ip = src + 1;
        for (;;) {
            // Looks for a match at ip, then further on by steps that grow after 2^kSkipTrigger misses.
            // The next position's hash is taken while the current candidate is checked.
            const uint8_t* ref;
            unsigned attempts = 1u << kSkipTrigger;
            uint32_t h = Table::hash(ip);
            for (;;) {
                const uint8_t* const next = ip + (attempts++ >> kSkipTrigger);
                if (__builtin_expect(next > last_match_start, 0)) {
                    // The last position to try.
                    ref = src + table.slot[h];
                    table.slot[h] = Position(ip - src);
                    if (std::size_t(ip - ref) - 1 < kMaxOffset && load32(ref) == load32(ip)) break;
                    goto last_literals;
                }
                const uint32_t next_h = Table::hash(next);
                ref = src + table.slot[h];
                table.slot[h] = Position(ip - src);
                if (std::size_t(ip - ref) - 1 < kMaxOffset && load32(ref) == load32(ip)) break;
                ip = next;
                h = next_h;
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
            table.slot[Table::hash(ip - 2)] = Position(ip - 2 - src);
        }
    }
last_literals:
    uint8_t* const token = op++;
    const std::size_t count = std::size_t(src + size - anchor);
    op = write_literal_length(op, token, count);
    if (count > 0) std::memcpy(op, anchor, count);
    return std::size_t(op + count - dst);
}

std::size_t compress(const uint8_t* src, std::size_t size, uint8_t* dst) {
    return size < SmallTable::kLimit ? compress_with<SmallTable>(src, size, dst)
                                     : compress_with<LargeTable>(src, size, dst);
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

// Copies a match of `length` bytes at `offset` behind `op`; `oend` bounds the wide copies.
inline void copy_match(uint8_t* op, std::size_t offset, std::size_t length, uint8_t* const oend) {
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
}

struct NoProgress {
    static constexpr bool kEnabled = false;
    void operator()(std::size_t) const {}
};

struct StepProgress {
    static constexpr bool kEnabled = true;
    std::size_t step;
    const std::function<void(std::size_t)>* progress;
    void operator()(std::size_t done) const { (*progress)(done); }
};

// Bytes before `op` are final: later sequences only write at and after it.
template <typename Progress>
Result<Unit> decompress(const uint8_t* src, std::size_t size, uint8_t* dst, std::size_t dst_size, Progress progress) {
    if (size == 0) return err("LZ4 block is empty.");
    const uint8_t* ip = src;
    const uint8_t* const iend = src + size;
    uint8_t* op = dst;
    uint8_t* const oend = dst + dst_size;
    [[maybe_unused]] uint8_t* reported = dst;
    for (;;) {
        if constexpr (Progress::kEnabled) {
            if (std::size_t(op - reported) >= progress.step) {
                progress(std::size_t(op - dst));
                reported = op;
            }
        }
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
        } else if constexpr (Progress::kEnabled) {
            // A long run is copied and reported in steps, so each step is read while in cache.
            for (std::size_t done = 0; done < literals;) {
                const std::size_t n = std::min(literals - done, progress.step);
                std::memcpy(op + done, ip + done, n);
                done += n;
                if (done < literals && std::size_t(op + done - reported) >= progress.step) {
                    reported = op + done;
                    progress(std::size_t(reported - dst));
                }
            }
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

        if constexpr (Progress::kEnabled) {
            // A long match is copied in steps, each one as the whole match would be: the copy
            // reads only bytes before the byte it writes, so the steps give the same bytes.
            while (length > progress.step) {
                copy_match(op, offset, progress.step, oend);
                op += progress.step;
                length -= progress.step;
                if (std::size_t(op - reported) >= progress.step) {
                    reported = op;
                    progress(std::size_t(reported - dst));
                }
            }
        }
        copy_match(op, offset, length, oend);
        op += length;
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
    Result<Unit> status = decompress(src, size, out.data(), out.size(), NoProgress{});
    if (!status) return Err<std::string>{std::move(status).error()};
    return out;
}

Result<Unit> lz4_decompress_block_into(const uint8_t* src, std::size_t size, std::span<uint8_t> dst) {
    return decompress(src, size, dst.data(), dst.size(), NoProgress{});
}

Result<Unit> lz4_decompress_block_into(const uint8_t* src, std::size_t size, std::span<uint8_t> dst, std::size_t step,
                                       const std::function<void(std::size_t)>& progress) {
    return decompress(src, size, dst.data(), dst.size(), StepProgress{std::max<std::size_t>(step, 1), &progress});
}

}  // namespace tillerwise::core::codec
