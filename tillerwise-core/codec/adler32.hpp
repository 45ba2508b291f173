#pragma once
// Adler-32 checksum of zlib streams.

#include <cstddef>
#include <cstdint>

namespace tillerwise::core::codec {

// Continues a checksum over more bytes; a fresh checksum starts at 1.
uint32_t adler32_update(uint32_t adler, const void* data, std::size_t size);

inline uint32_t adler32(const void* data, std::size_t size) { return adler32_update(1, data, size); }

}  // namespace tillerwise::core::codec
