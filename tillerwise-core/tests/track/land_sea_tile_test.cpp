// Land and sea raster tiles: water polygons (with holes) of a hand-encoded vector tile become
// transparent, the rest land, the shore coast-coloured; other layers, gzip, bad tiles.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "track/land_sea_tile.hpp"

namespace tillerwise::core::track {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes seven bits at a time, lowest first, with the top bit set on each byte but the last: 300
// becomes 0xAC 0x02. Zero skips the loop and still gives one byte.
void put_varint(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}
// Wire type 2 puts the length before the body, so messages are built from the inside out:
// geometry, feature, layer, tile.
void put_bytes(Bytes& out, uint32_t field, const Bytes& body) {
    put_varint(out, uint64_t{field} << 3 | 2);
    put_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}
// Zigzag keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3. The right shift
// yields all ones for a negative value, which flips the doubled bits.
uint32_t zig(int32_t v) { return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31); }

using Ring = std::vector<std::pair<int32_t, int32_t>>;

// Geometry commands of polygon rings (absolute tile coordinates in, deltas out).
Bytes polygon_geometry(const std::vector<Ring>& rings) {
    Bytes g;
    // The cursor lives outside the loop because the format carries it from ring to ring, and
    // ClosePath does not move it. After a ring ending at (-128, 4224), a start at (512, 512) is
    // written as 640, -3712.
    int32_t x = 0, y = 0;
    for (const Ring& r : rings) {
        // A command holds its id in the low three bits and its repeat count above them, so one
        // MoveTo is 9. Each ring needs at least one point, as r[0] is read unchecked.
        put_varint(g, 1 | 1 << 3);  // MoveTo 1
        put_varint(g, zig(r[0].first - x));
        put_varint(g, zig(r[0].second - y));
        x = r[0].first, y = r[0].second;
        // The first point went out with MoveTo, so a ring of four points writes three LineTo
        // steps: 2 | 3 << 3 is 26.
        put_varint(g, 2 | static_cast<uint32_t>(r.size() - 1) << 3);  // LineTo n
        for (std::size_t i = 1; i < r.size(); ++i) {
            put_varint(g, zig(r[i].first - x));
            put_varint(g, zig(r[i].second - y));
            x = r[i].first, y = r[i].second;
        }
        put_varint(g, 7 | 1 << 3);  // ClosePath
    }
    return g;
}

// Writes version 2, the name, one feature per geometry and the extent. Type 3 is a polygon and 2 a
// line. The extent is written even when it has the usual value, which lets a test send 0. With
// 4096 units on 256 pixels, one pixel is 16 units.
Bytes layer(const std::string& name, const std::vector<Bytes>& geometries, uint32_t type = 3, uint32_t extent = 4096) {
    Bytes l;
    put_varint(l, 15 << 3);
    put_varint(l, 2);
    put_bytes(l, 1, Bytes(name.begin(), name.end()));
    for (const Bytes& geometry : geometries) {
        Bytes f;
        put_varint(f, 3 << 3);
        put_varint(f, type);
        put_bytes(f, 4, geometry);
        put_bytes(l, 2, f);
    }
    put_varint(l, 5 << 3);
    put_varint(l, extent);
    return l;
}

Bytes tile(const std::vector<Bytes>& layers) {
    Bytes t;
    for (const Bytes& l : layers) put_bytes(t, 3, l);
    return t;
}

LandSeaTileStyle plain_style() {
    LandSeaTileStyle s;
    s.coastWidthPx = 0.0f;  // fill only, so coverage can be read exactly
    return s;
}

// Takes raster coordinates, which include the gutter: tile pixel (48, 48) is raster pixel (52,
// 52). The pointer is valid only while the raster lives.
const uint8_t* pixel(const LandSeaRaster& r, uint32_t x, uint32_t y) { return &r.rgba[(y * r.width + x) * 4]; }

TEST(LandSeaTile, WaterIsClearLandIsOpaqueAndHolesAreLand) {
    // Water over the left half of the tile, clockwise, and an island (counter-clockwise hole)
    // at tile pixels 32..64 in both directions.
    const Ring water = {{-128, -128}, {2048, -128}, {2048, 4224}, {-128, 4224}};
    const Ring island = {{512, 512}, {512, 1024}, {1024, 1024}, {1024, 512}};
    const Bytes t = tile({layer("landcover", {polygon_geometry({{{0, 0}, {4096, 0}, {4096, 4096}, {0, 4096}}})}),
                          layer("water", {polygon_geometry({water, island})})});
    auto r = render_land_sea_tile(t.data(), t.size(), plain_style());
    ASSERT_TRUE(r) << r.error();
    // 256 tile pixels plus a gutter of 4 on each side.
    EXPECT_EQ(r->width, 264u);
    EXPECT_EQ(r->height, 264u);
    // The island is a second ring of the same feature and does not count as a polygon; the
    // landcover square does not count either.
    EXPECT_EQ(r->waterPolygons, 1u);
    const LandSeaTileStyle s = plain_style();
    EXPECT_EQ(pixel(*r, 10, 200)[3], 0);    // water, also in the left gutter
    EXPECT_EQ(pixel(*r, 1, 1)[3], 0);
    EXPECT_EQ(pixel(*r, 200, 100)[3], 255);  // land
    EXPECT_EQ(pixel(*r, 200, 100)[0], s.land[0]);
    EXPECT_EQ(pixel(*r, 200, 100)[2], s.land[2]);
    EXPECT_EQ(pixel(*r, 4 + 48, 4 + 48)[3], 255);  // the island
    EXPECT_EQ(pixel(*r, 4 + 70, 4 + 48)[3], 0);
    // The shore at x = 4 + 128 lies on a pixel edge: full water left of it, full land right.
    EXPECT_EQ(pixel(*r, 131, 150)[3], 0);
    EXPECT_EQ(pixel(*r, 132, 150)[3], 255);
}

TEST(LandSeaTile, PartialPixelsAreAntiAliasedAndTheCoastIsDrawn) {
    // A water edge through the middle of pixel column 4 + 100 (tile x = 100.5 px = 1608 units).
    const Bytes t = tile({layer("water", {polygon_geometry({{{-64, -64}, {1608, -64}, {1608, 4160}, {-64, 4160}}})})});
    auto fill = render_land_sea_tile(t.data(), t.size(), plain_style());
    ASSERT_TRUE(fill) << fill.error();
    // The edge covers half of this pixel with water, so the land alpha is 255 × 0.5 = 127.5, which
    // may round either way.
    EXPECT_NEAR(pixel(*fill, 104, 50)[3], 128, 1);
    auto stroked = render_land_sea_tile(t.data(), t.size(), land_sea_tile_style());
    ASSERT_TRUE(stroked);
    const uint8_t* shore = pixel(*stroked, 104, 50);
    const LandSeaTileStyle& s = land_sea_tile_style();
    EXPECT_GT(shore[3], 200);
    // Asks only that red is nearer to the coast colour than to land, because the stroke blends
    // with the fill below it.
    EXPECT_LT(std::abs(shore[0] - s.coast[0]), std::abs(shore[0] - s.land[0]));
    // Cut edges along the buffer are not coast: the top-left corner stays clear water.
    EXPECT_EQ(pixel(*stroked, 2, 2)[3], 0);
}

TEST(LandSeaTile, OtherLayersLinesAndEmptyTilesAreLand) {
    const Ring square = {{0, 0}, {4096, 0}, {4096, 4096}, {0, 4096}};
    // Three inputs without a water polygon: no bytes at all, a layer whose name merely begins with
    // "water", and a line feature inside the water layer.
    for (const Bytes& t : {Bytes{}, tile({layer("waterway", {polygon_geometry({square})})}),
                           tile({layer("water", {polygon_geometry({square})}, 2)})}) {
        auto r = render_land_sea_tile(t.data(), t.size(), plain_style());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->waterPolygons, 0u);
        EXPECT_EQ(pixel(*r, 132, 132)[3], 255);
    }
    // Extent 256: one unit per pixel.
    const Bytes small = tile({layer("water", {polygon_geometry({{{0, 0}, {256, 0}, {256, 256}, {0, 256}}})}, 3, 256)});
    auto r = render_land_sea_tile(small.data(), small.size(), plain_style());
    ASSERT_TRUE(r);
    EXPECT_EQ(pixel(*r, 132, 132)[3], 0);
    EXPECT_EQ(pixel(*r, 1, 132)[3], 255);  // the gutter beyond the tile's own square
}

TEST(LandSeaTile, GzipTilesAndThePngOperation) {
    const Bytes t = tile({layer("water", {polygon_geometry({{{0, 0}, {4096, 0}, {4096, 2048}, {0, 2048}}})})});
    // The spare 64 bytes let deflate finish in a single call, which the Z_STREAM_END check
    // requires.
    Bytes gz(t.size() + 64);
    z_stream z{};
    // Window bits 31 mean 15 plus 16, which makes zlib write a gzip header and trailer instead of
    // its own.
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = const_cast<Bytef*>(t.data());
    z.avail_in = static_cast<uInt>(t.size());
    z.next_out = gz.data();
    z.avail_out = static_cast<uInt>(gz.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    gz.resize(z.total_out);
    deflateEnd(&z);
    auto a = render_land_sea_tile(t.data(), t.size(), land_sea_tile_style());
    auto b = render_land_sea_tile(gz.data(), gz.size(), land_sea_tile_style());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->rgba, b->rgba);
    auto png = render_land_sea_tile_png(gz.data(), gz.size());
    ASSERT_TRUE(png) << png.error();
    // A PNG file begins with 0x89 and then the letters PNG, so the first letter is at index 1.
    EXPECT_EQ((*png)[1], 'P');
}

TEST(LandSeaTile, DamagedTilesGiveMessages) {
    Bytes truncated = tile({layer("water", {polygon_geometry({{{0, 0}, {4096, 0}, {4096, 2048}}})})});
    // The outer layer field now announces one byte more than is left. Its key and length take a
    // byte each, hence byte 2 in the message.
    truncated.pop_back();
    Bytes unknown_command = tile({layer("water", {Bytes{0x0d, 0x02, 0x02}})});  // command 5
    // 0x0A is 1 << 3 | 2, a LineTo with nothing before it.
    Bytes line_first = tile({layer("water", {Bytes{0x0a, 0x02, 0x02}})});
    // Has no features, so the extent must be checked on the layer itself.
    const Bytes zero_extent = tile({layer("water", {}, 3, 0)});
    const Bytes bad_gzip = {0x1f, 0x8b, 0x08, 0x00};
    const std::pair<Bytes, std::string> cases[] = {
        {truncated, "Truncated vector tile protobuf length-delimited field at byte 2, length"},
        {unknown_command, "Vector tile geometry command 5 is unknown."},
        {line_first, "Vector tile polygon has a LineTo before its MoveTo."},
        {zero_extent, "Vector tile layer \"water\" has extent 0."},
        {bad_gzip, "Vector tile gzip data: "},
        {Bytes{0x1b}, "Unsupported vector tile protobuf wire type 3; groups are not supported."},
    };
    for (const auto& [bytes, message] : cases) {
        auto r = render_land_sea_tile_png(bytes.data(), bytes.size());
        ASSERT_FALSE(r);
        // Only the start is compared, which leaves the sizes and details after it free.
        EXPECT_EQ(r.error().substr(0, message.size()), message);
    }
}

}  // namespace
}  // namespace tillerwise::core::track
