#pragma once
// Land and sea raster tiles from vector tiles (Mapbox Vector Tile 2.1): the polygons of the
// "water" layer are filled (non-zero winding, anti-aliased), land takes the land colour, water
// stays transparent so that the map's sea colour shows through, and the shore is stroked in the
// coast colour. The image spans the tile and a gutter on each side, drawn from the tile's buffer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result.hpp"

namespace tillerwise::core::track {

struct LandSeaTileStyle {
    uint8_t land[3] = {0xad, 0xb9, 0xbf};
    uint8_t coast[3] = {0x52, 0x6b, 0x78};
    float coastWidthPx = 0.8f;
    uint32_t tileSizePx = 256;
    uint32_t tileGutterPx = 4;
};

// The style of the embedded track presentation contract.
const LandSeaTileStyle& land_sea_tile_style();

struct LandSeaRaster {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // not premultiplied
    uint64_t waterPolygons = 0;
};

// The vector tile bytes (a gzip member is inflated first) to pixels.
Result<LandSeaRaster> render_land_sea_tile(const uint8_t* bytes, std::size_t size, const LandSeaTileStyle& style);

// The same as a PNG image, with the contract's style.
Result<std::vector<uint8_t>> render_land_sea_tile_png(const uint8_t* bytes, std::size_t size);

}  // namespace tillerwise::core::track
