#pragma once
// Inflate: decoding of raw deflate data (RFC 1951), zlib streams (RFC 1950) and gzip members
// (RFC 1952). Output is capped by the caller; malformed input gives an error value.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result.hpp"

namespace tillerwise::core::codec {

// Raw deflate data: a sequence of blocks up to the final one, which must end the input.
Result<std::vector<uint8_t>> inflate_raw(const uint8_t* src, std::size_t size, std::size_t max_output);

// A zlib stream: header (no preset dictionary), deflate data, Adler-32. Nothing may follow it.
Result<std::vector<uint8_t>> inflate_zlib(const uint8_t* src, std::size_t size, std::size_t max_output);

// One or more gzip members in sequence, their outputs concatenated; each CRC-32 and size is checked.
// Nothing but further members may follow the first.
Result<std::vector<uint8_t>> inflate_gzip(const uint8_t* src, std::size_t size, std::size_t max_output);

enum class DeflateWrapper { raw, zlib, gzip };

// gzip if the data starts with 1f 8b, zlib if the first two bytes form a valid zlib header, else raw.
DeflateWrapper detect_deflate_wrapper(const uint8_t* src, std::size_t size);

// Decodes with the wrapper detect_deflate_wrapper finds.
Result<std::vector<uint8_t>> inflate_auto(const uint8_t* src, std::size_t size, std::size_t max_output);

}  // namespace tillerwise::core::codec
