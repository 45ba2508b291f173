#pragma once
// A small PNG writer: 8-bit RGBA, no filtering, the image data in a zlib stream of stored
// (uncompressed) deflate blocks, chunk CRC-32 and stream Adler-32 from the core's codecs.

#include <cstdint>
#include <vector>

#include "base/result.hpp"

namespace tillerwise::core::codec {

// `rgba` holds width * height * 4 bytes, rows top to bottom, not premultiplied.
Result<std::vector<uint8_t>> encode_png_rgba(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

}  // namespace tillerwise::core::codec
