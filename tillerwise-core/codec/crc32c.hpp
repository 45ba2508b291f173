#pragma once
// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78): the processor's crc32 instruction where
// it has one (SSE4.2), slicing-by-8 tables otherwise (three registers at a time over long inputs).

#include <cstddef>
#include <cstdint>

namespace tillerwise::core::codec {

// Continues a CRC over more bytes: crc32c_update(crc32c(a), b) == crc32c(a + b).
uint32_t crc32c_update(uint32_t crc, const void* data, std::size_t size);

inline uint32_t crc32c(const void* data, std::size_t size) { return crc32c_update(0, data, size); }

// The table code, which every processor runs; the same results as crc32c_update.
uint32_t crc32c_update_portable(uint32_t crc, const void* data, std::size_t size);

// Whether crc32c_update uses the crc32 instruction on this processor.
bool crc32c_uses_instruction();

}  // namespace tillerwise::core::codec
