/*
 * Turns an RGBA pixel buffer into a complete PNG held in memory, without compressing it. The data
 * is built up in three stages: rows with a filter byte in front, a zlib stream of stored blocks
 * around those rows, then the chunks behind the file signature. The size checks come first; the
 * later stages rely on them and return no errors of their own.
 */
#include "codec/png_writer.hpp"

#include "codec/adler32.hpp"
#include "codec/crc32.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tillerwise::core::codec {
namespace {

// At the largest size the rows take (65536 + 1) * 16384 = 1073758208 bytes, which with the block
// headers still fits the 32-bit chunk length.
constexpr uint32_t kPngMaxSide = 16384;
constexpr std::size_t kStoredBlockMax = 65535;

void png_put_u32_be(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void png_chunk(std::vector<uint8_t>& out, std::string_view type, const uint8_t* data, std::size_t size) {
    png_put_u32_be(out, static_cast<uint32_t>(size));
    // An index, not a pointer, since the inserts may reallocate. The CRC covers type and data but
    // not the length, and counting 4 + size relies on a four-letter type.
    const std::size_t type_at = out.size();
    out.insert(out.end(), type.begin(), type.end());
    if (size > 0) out.insert(out.end(), data, data + size);
    png_put_u32_be(out, crc32(out.data() + type_at, 4 + size));
}

}  // namespace

Result<std::vector<uint8_t>> encode_png_rgba(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
    if (width == 0 || height == 0 || width > kPngMaxSide || height > kPngMaxSide) {
        return err("PNG image size " + std::to_string(width) + "x" + std::to_string(height) + " is out of range.");
    }
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    if (rgba.size() != row * height) return err("PNG pixel data does not match the image size.");

    // The filtered image: each row starts with filter type 0 (none).
    std::vector<uint8_t> raw;
    raw.reserve((row + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), rgba.begin() + static_cast<std::ptrdiff_t>(y * row),
                   rgba.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
    }

    std::vector<uint8_t> zlib;
    // Rounds up: a 200x100 image gives 801 * 100 = 80100 bytes, so two blocks of 65535 and 14565.
    const std::size_t blocks = std::max<std::size_t>(1, (raw.size() + kStoredBlockMax - 1) / kStoredBlockMax);
    // Five header bytes per block, two for the zlib header and four for the checksum.
    zlib.reserve(raw.size() + blocks * 5 + 6);
    zlib.push_back(0x78);  // deflate, 32K window
    zlib.push_back(0x01);  // fastest; (0x78 << 8 | 0x01) % 31 == 0
    for (std::size_t at = 0, i = 0; i < blocks; ++i) {
        const std::size_t n = std::min(kStoredBlockMax, raw.size() - at);
        zlib.push_back(i + 1 == blocks ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
        // The length goes out low byte first, then again as its ones' complement: n = 5 is written
        // 05 00 FA FF.
        zlib.push_back(static_cast<uint8_t>(n));
        zlib.push_back(static_cast<uint8_t>(n >> 8));
        zlib.push_back(static_cast<uint8_t>(~n));
        zlib.push_back(static_cast<uint8_t>(~n >> 8));
        zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                    raw.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    png_put_u32_be(zlib, adler32(raw.data(), raw.size()));

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.reserve(out.size() + zlib.size() + 64);
    std::vector<uint8_t> header;
    png_put_u32_be(header, width);
    png_put_u32_be(header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // bit depth 8, RGBA, deflate, adaptive filters, no interlace
    png_chunk(out, "IHDR", header.data(), header.size());
    png_chunk(out, "IDAT", zlib.data(), zlib.size());
    png_chunk(out, "IEND", nullptr, 0);
    return out;
}

}  // namespace tillerwise::core::codec
