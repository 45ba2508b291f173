#pragma once
// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320), as used by gzip and zip; slicing-by-8.

#include <cstddef>
#include <cstdint>

namespace tillerwise::core::codec {

// Continues a CRC over more bytes: crc32_update(crc32(a), b) == crc32(a + b).
uint32_t crc32_update(uint32_t crc, const void* data, std::size_t size);

inline uint32_t crc32(const void* data, std::size_t size) { return crc32_update(0, data, size); }

}  // namespace tillerwise::core::codec
