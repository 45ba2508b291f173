#pragma once
// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), slicing-by-8.

#include <cstddef>
#include <cstdint>

namespace tillerwise::core::codec {

// Continues a CRC over more bytes: crc32c_update(crc32c(a), b) == crc32c(a + b).
uint32_t crc32c_update(uint32_t crc, const void* data, std::size_t size);

inline uint32_t crc32c(const void* data, std::size_t size) { return crc32c_update(0, data, size); }

}  // namespace tillerwise::core::codec
