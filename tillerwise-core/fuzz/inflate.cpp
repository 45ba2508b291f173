// Fuzz target: inflate of arbitrary bytes as raw deflate, zlib and gzip.
// Input: one byte selecting the output cap (a power of two up to 1 MiB, or a small odd cap), then the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec/inflate.hpp"

using namespace tillerwise::core::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    const std::size_t cap = (selector & 0x80u) ? std::size_t(selector & 0x7Fu) : std::size_t(1) << (selector % 21);
    const uint8_t* stream = data + 1;
    const std::size_t stream_size = size - 1;

    auto raw = inflate_raw(stream, stream_size, cap);
    auto zlib = inflate_zlib(stream, stream_size, cap);
    auto gzip = inflate_gzip(stream, stream_size, cap);
    auto any = inflate_auto(stream, stream_size, cap);
    for (const auto* r : {&raw, &zlib, &gzip, &any}) {
        if (r->ok() && (*r)->size() > cap) std::abort();
    }
    // A stream that fits a cap fits every larger one with the same output.
    if (raw.ok()) {
        auto again = inflate_raw(stream, stream_size, cap * 2 + 1);
        if (!again.ok() || *again != *raw) std::abort();
    }
    return 0;
}
