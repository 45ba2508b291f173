#pragma once
// LZ4 block format (no frame): a greedy hash-table compressor and a bounds-checked decompressor.
//
// A block is a run of sequences: a token (literal count in the high nibble, match length - 4 in
// the low nibble, 15 meaning "more length bytes follow"), the literals, a 16-bit little-endian
// match offset and the extra match length bytes. The last sequence holds literals only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace tillerwise::core::codec {

// Largest block the compressor produces for `size` input bytes.
constexpr std::size_t lz4_compress_bound(std::size_t size) { return size + size / 255 + 16; }

// Compresses `size` bytes into one block that any LZ4 block decoder accepts (the last five bytes
// are literals and no match starts within the last twelve bytes).
std::vector<uint8_t> lz4_compress_block(const uint8_t* src, std::size_t size);

// Same, into `dst`, which must hold at least lz4_compress_bound(size) bytes. Answers the block length.
Result<std::size_t> lz4_compress_block_into(const uint8_t* src, std::size_t size, std::span<uint8_t> dst);

// Decompresses one block that must decode to exactly `expected_size` bytes and end exactly at the
// end of the input. Malformed input gives an error value.
Result<std::vector<uint8_t>> lz4_decompress_block(const uint8_t* src, std::size_t size, std::size_t expected_size);

// Same, into `dst`, whose size is the expected decompressed size. On error `dst` may hold partial
// output.
Result<Unit> lz4_decompress_block_into(const uint8_t* src, std::size_t size, std::span<uint8_t> dst);

// Same, calling `progress(n)` as decoding goes: the first n bytes of `dst` are final, and n grows
// by at least `step` from one call to the next. The end of the output is never reported.
Result<Unit> lz4_decompress_block_into(const uint8_t* src, std::size_t size, std::span<uint8_t> dst, std::size_t step,
                                       const std::function<void(std::size_t)>& progress);

}  // namespace tillerwise::core::codec
