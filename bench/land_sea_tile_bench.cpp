// The land and sea map tile of the in-page core: a vector tile whose water layer holds a coast of
// 4,000 vertices and 40 lakes, decoded, filled, stroked and written as a PNG.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "track/land_sea_tile.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a synthetic vector tile in protobuf wire format and times its rendering to a PNG. The
// byte writers nest from the inside out: ring geometry goes into a feature, features into the
// water layer, and the layer into the tile. A length comes before its body, so each inner buffer
// must be complete before it is wrapped.
void bench_varint(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}
void bench_field(Bytes& out, uint32_t field, const Bytes& body) {
    bench_varint(out, uint64_t{field} << 3 | 2);
    bench_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}
// Zigzag keeps small negative deltas short as varints: -3 becomes 5 and 3 becomes 6.
uint32_t bench_zig(int32_t v) { return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31); }

// Rings of (x, y) in tile units as polygon geometry commands.
Bytes bench_geometry(const std::vector<std::vector<std::pair<int32_t, int32_t>>>& rings) {
    Bytes g;
    // The cursor carries over from ring to ring, since closing a path does not move it; resetting
    // it would misplace later rings.
    int32_t x = 0, y = 0;
    for (const auto& ring : rings) {
        bench_varint(g, 1 | 1 << 3);
        bench_varint(g, bench_zig(ring[0].first - x));
        bench_varint(g, bench_zig(ring[0].second - y));
        x = ring[0].first, y = ring[0].second;
        // The command id sits in the low three bits and the repeat count above them: an octagon's
        // 7 remaining points give 7 << 3 | 2 = 58. Rings must not be empty.
        bench_varint(g, 2 | static_cast<uint32_t>(ring.size() - 1) << 3);
        for (std::size_t i = 1; i < ring.size(); ++i) {
            bench_varint(g, bench_zig(ring[i].first - x));
            bench_varint(g, bench_zig(ring[i].second - y));
            x = ring[i].first, y = ring[i].second;
        }
        bench_varint(g, 7 | 1 << 3);
    }
    return g;
}

Bytes coastal_tile() {
    std::vector<std::vector<std::pair<int32_t, int32_t>>> rings;
    // The sea: everything below a wavy coast across the tile (clockwise in tile coordinates).
    std::vector<std::pair<int32_t, int32_t>> sea;
    for (int i = 0; i <= 4000; ++i) {
        const double x = -128.0 + 4352.0 * i / 4000.0;
        const double y = 2048.0 + 600.0 * std::sin(x / 300.0) + 150.0 * std::sin(x / 37.0);
        sea.emplace_back(static_cast<int32_t>(x), static_cast<int32_t>(y));
    }
    // These two corners close the sea along the bottom, 128 units outside the 4096 extent.
    sea.emplace_back(4224, 4224);
    sea.emplace_back(-128, 4224);
    rings.push_back(sea);
    Bytes water;
    bench_varint(water, 15 << 3);
    bench_varint(water, 2);
    bench_field(water, 1, Bytes{'w', 'a', 't', 'e', 'r'});
    Bytes feature;
    bench_varint(feature, 3 << 3);
    bench_varint(feature, 3);
    bench_field(feature, 4, bench_geometry(rings));
    bench_field(water, 2, feature);
    // Lakes on the land: 40 octagons.
    for (int k = 0; k < 40; ++k) {
        // The lowest lake reaches y = 1150 + 90 = 1240, above the coast's least possible y of 2048
        // - 750 = 1298, so lakes never touch the sea.
        const double cx = 200.0 + (k % 10) * 380.0, cy = 250.0 + (k / 10) * 300.0, r = 90.0;
        std::vector<std::pair<int32_t, int32_t>> lake;
        for (int i = 0; i < 8; ++i) {
            const double a = i * 3.14159265358979 / 4.0;
            lake.emplace_back(static_cast<int32_t>(cx + r * std::cos(a)), static_cast<int32_t>(cy + r * std::sin(a)));
        }
        Bytes f;
        bench_varint(f, 3 << 3);
        bench_varint(f, 3);
        bench_field(f, 4, bench_geometry({lake}));
        bench_field(water, 2, f);
    }
    bench_varint(water, 5 << 3);
    bench_varint(water, 4096);
    Bytes tile;
    bench_field(tile, 3, water);
    return tile;
}

void BM_LandSeaTilePng(benchmark::State& state) {
    // Built before the loop, so encoding the tile is not timed.
    const Bytes tile = coastal_tile();
    std::size_t png_size = 0;
    for (auto _ : state) {
        auto png = tillerwise::core::track::render_land_sea_tile_png(tile.data(), tile.size());
        if (!png) {
            state.SkipWithError(png.error().c_str());
            return;
        }
        png_size = png->size();
        benchmark::DoNotOptimize(png->data());
    }
    state.counters["tile_bytes"] = static_cast<double>(tile.size());
    state.counters["png_bytes"] = static_cast<double>(png_size);
}
BENCHMARK(BM_LandSeaTilePng)->Unit(benchmark::kMillisecond);

}  // namespace
