#pragma once
// The cross-log kernel without a session, as the page's WebAssembly wrapper calls it.

#include <cstddef>
#include <cstdint>

// Response block: two little-endian u32 (byte lengths of the response JSON text and of the
// packed output bytes), then those two parts.
inline constexpr std::size_t kCrosslogDirectHeaderBytes = 8;

extern "C" {

// The request JSON (without packedBytes) and the packed input bytes. Answers a malloc'd block
// of `*out_size` bytes that the caller frees: with `*status` 0 the response block, with 1 the
// kernel's (or the decoder's) message as UTF-8 text. Null when memory ran out.
uint8_t* tw_compute_crosslog_derived_packed_direct(const char* request, size_t request_size, const uint8_t* packed,
                                                   size_t packed_size, size_t* out_size, int32_t* status);
}
