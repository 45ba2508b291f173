#pragma once
// The wind base kernel without a session, as the page's WebAssembly wrapper calls it.

#include <cstddef>
#include <cstdint>

// Response block: five little-endian u32 (row count, byte lengths of the columns directory,
// debug and profile JSON texts, and of the packed float32 columns), then those four parts.
inline constexpr std::size_t kWindDirectHeaderBytes = 20;

extern "C" {

// The request JSON (without packedBytes) and the input payload. Answers a malloc'd block of
// `*out_size` bytes that the caller frees: with `*status` 0 the response block, with 1 the
// kernel's (or the decoder's) message as UTF-8 text. Null when memory ran out.
uint8_t* tw_compute_wind_base_columns_packed_direct(const char* request, size_t request_size, const uint8_t* payload,
                                                    size_t payload_size, size_t* out_size, int32_t* status);
}
