// Fuzz target: LZ4 block decoding of arbitrary bytes, and compress/decompress round trips.
// Input: two bytes of expected output size (little-endian), then the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/lz4_block.hpp"

using namespace tillerwise::core::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::size_t expected = std::size_t(data[0]) | std::size_t(data[1]) << 8;
    const uint8_t* block = data + 2;
    const std::size_t block_size = size - 2;

    auto decoded = lz4_decompress_block(block, block_size, expected);
    if (decoded.ok() && decoded->size() != expected) std::abort();

    // The span form must agree with the vector form.
    std::vector<uint8_t> out(expected);
    auto into = lz4_decompress_block_into(block, block_size, out);
    if (into.ok() != decoded.ok()) std::abort();
    if (into.ok() && out != *decoded) std::abort();

    // Whatever the bytes are, compressing them must round-trip.
    const std::vector<uint8_t> packed = lz4_compress_block(data, size);
    if (packed.size() > lz4_compress_bound(size)) std::abort();
    auto back = lz4_decompress_block(packed.data(), packed.size(), size);
    if (!back.ok() || back->size() != size || (size > 0 && std::memcmp(back->data(), data, size) != 0)) std::abort();
    return 0;
}
