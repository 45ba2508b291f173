/*
 * Draws a vector tile as an RGBA picture in which land and a coast line are painted and water
 * stays transparent. The bytes are unpacked if they are gzip, then read through nested cursors
 * from tile to layer to feature to geometry, which collects the water rings in one WaterShape,
 * already in image pixels. The rings are used twice: CoverageAccumulator finds the water share of
 * each pixel and stroke_coast the strength of the shore line. The renderer then lays coast over
 * land, and read errors pass up unchanged to the caller.
 */
#include "track/land_sea_tile.hpp"

#include "codec/inflate.hpp"
#include "codec/png_writer.hpp"
#include "codec/protobuf_wire.hpp"
#include "track/presentation/presentation_contract.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

namespace tillerwise::core::track {
namespace land_sea_detail {

using codec::ProtobufCursor;
using codec::ProtobufView;

constexpr std::string_view kWaterLayer = "water";
constexpr std::size_t kMaxTileBytes = std::size_t{32} << 20;
// Counted over the whole tile, not per feature or layer, so it bounds the memory that the rings
// can take.
constexpr uint64_t kMaxPoints = 4'000'000;
constexpr uint32_t kPolygon = 3;
constexpr uint32_t kMoveTo = 1, kLineTo = 2, kClosePath = 7;

struct Point {
    double x = 0.0, y = 0.0;
};

// The water rings of a tile in pixel coordinates of the image.
struct WaterShape {
    // A ring does not repeat its first point; users of the list join the last point to the first.
    std::vector<std::vector<Point>> rings;
    uint64_t points = 0;
    uint64_t polygons = 0;
    double extent = 4096.0;
};

// Accepts exactly "#rrggbb" in either letter case: "#1a2B3c" gives 26, 43, 60. On false some
// entries of `out` may already be written, so callers should pass a temporary.
bool parse_hex_rgb(std::string_view text, uint8_t out[3]) {
    if (text.size() != 7 || text[0] != '#') return false;
    for (int i = 0; i < 3; ++i) {
        int v = 0;
        for (char ch : text.substr(1 + 2 * i, 2)) {
            const int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                        : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

Status<std::string> read_geometry(ProtobufCursor& c, const LandSeaTileStyle& style, double extent, WaterShape& shape) {
    // Maps tile units to pixels. With extent 4096, a 256 px tile and a gutter of 2, the scale is
    // 0.0625 and x = 2048 lands on pixel coordinate 130.
    const double scale = static_cast<double>(style.tileSizePx) / extent;
    const double offset = static_cast<double>(style.tileGutterPx);
    // Coordinates are stored as steps from the previous point. The position carries on from ring
    // to ring, so neither ClosePath nor MoveTo may reset it.
    int64_t x = 0, y = 0;
    // Null or the last element of shape.rings. It is cleared before a ring is added, as growth may
    // move the elements.
    std::vector<Point>* ring = nullptr;
    auto finish_ring = [&]() {
        // Fewer than three points enclose no area. The open ring is the last one, so pop_back
        // removes the right one.
        if (ring != nullptr && ring->size() < 3) shape.rings.pop_back();
        ring = nullptr;
    };
    while (!c.at_end()) {
        auto command = codec::read_protobuf_varint(c);
        if (!command) return err(std::move(command).error());
        // The low three bits are the command and the rest is its repeat count: 9 is one MoveTo, 26
        // is three LineTo, 15 is one ClosePath.
        const uint32_t id = static_cast<uint32_t>(*command & 7u);
        const uint64_t count = *command >> 3;
        // ClosePath has no coordinates to read. It leaves no open ring, so a LineTo straight after
        // it is an error.
        if (id == kClosePath) {
            finish_ring();
            continue;
        }
        if (id != kMoveTo && id != kLineTo) {
            return err("Vector tile geometry command " + std::to_string(id) + " is unknown.");
        }
        for (uint64_t i = 0; i < count; ++i) {
            auto dx = codec::read_protobuf_varint(c);
            if (!dx) return err(std::move(dx).error());
            auto dy = codec::read_protobuf_varint(c);
            if (!dy) return err(std::move(dy).error());
            x += codec::protobuf_s32(*dx);
            y += codec::protobuf_s32(*dy);
            // Each MoveTo point opens a ring of its own. A repeated MoveTo thus leaves one-point
            // rings, which finish_ring drops.
            if (id == kMoveTo) {
                finish_ring();
                ring = &shape.rings.emplace_back();
            } else if (ring == nullptr) {
                return err("Vector tile polygon has a LineTo before its MoveTo.");
            }
            if (++shape.points > kMaxPoints) {
                return err("Vector tile water layer has more than " + std::to_string(kMaxPoints) + " points.");
            }
            ring->push_back({offset + static_cast<double>(x) * scale, offset + static_cast<double>(y) * scale});
        }
    }
    // Also settles a last ring that had no ClosePath.
    finish_ring();
    return unit;
}

// Fields can come in any order, so the geometry is only remembered in the loop and decoded once
// the type is known. If the field occurs again, the last one counts.
Status<std::string> read_feature(ProtobufCursor& c, const LandSeaTileStyle& style, double extent, WaterShape& shape) {
    uint64_t type = 0;
    ProtobufView geometry;
    bool has_geometry = false;
    while (!c.at_end()) {
        auto tag = codec::read_protobuf_varint(c);
        if (!tag) return err(std::move(tag).error());
        const codec::ProtobufTag t = codec::protobuf_tag(*tag);
        if (t.field == 3 && t.wire_type == codec::kProtobufVarint) {
            auto v = codec::read_protobuf_varint(c);
            if (!v) return err(std::move(v).error());
            type = *v;
        } else if (t.field == 4 && t.wire_type == codec::kProtobufLengthDelimited) {
            auto v = codec::read_protobuf_length_delimited(c);
            if (!v) return err(std::move(v).error());
            geometry = *v;
            has_geometry = true;
        } else if (auto skipped = codec::skip_protobuf_field(c, t.wire_type); !skipped) {
            return skipped;
        }
    }
    if (type != kPolygon || !has_geometry) return unit;
    ++shape.polygons;
    ProtobufCursor g = codec::nested_protobuf_cursor(c, geometry);
    return read_geometry(g, style, extent, shape);
}

Status<std::string> read_layer(ProtobufCursor& c, const LandSeaTileStyle& style, WaterShape& shape) {
    std::string_view name;
    // Applies when the layer does not give its extent.
    uint64_t extent = 4096;
    // The name and the extent may come after the features, so these wait as views until the loop
    // has seen the whole layer.
    std::vector<ProtobufView> features;
    while (!c.at_end()) {
        auto tag = codec::read_protobuf_varint(c);
        if (!tag) return err(std::move(tag).error());
        const codec::ProtobufTag t = codec::protobuf_tag(*tag);
        if ((t.field == 1 || t.field == 2) && t.wire_type == codec::kProtobufLengthDelimited) {
            auto v = codec::read_protobuf_length_delimited(c);
            if (!v) return err(std::move(v).error());
            if (t.field == 1) {
                name = std::string_view(reinterpret_cast<const char*>(v->data), static_cast<std::size_t>(v->size));
            } else {
                features.push_back(*v);
            }
        } else if (t.field == 5 && t.wire_type == codec::kProtobufVarint) {
            auto v = codec::read_protobuf_varint(c);
            if (!v) return err(std::move(v).error());
            extent = *v;
        } else if (auto skipped = codec::skip_protobuf_field(c, t.wire_type); !skipped) {
            return skipped;
        }
    }
    // Layers with another name end here, before any of their features is decoded.
    if (name != kWaterLayer) return unit;
    // An extent of zero would make read_geometry divide by zero.
    if (extent == 0 || extent > (uint64_t{1} << 30)) {
        return err("Vector tile layer \"water\" has extent " + std::to_string(extent) + ".");
    }
    shape.extent = static_cast<double>(extent);
    for (const ProtobufView& f : features) {
        ProtobufCursor fc = codec::nested_protobuf_cursor(c, f);
        if (auto read = read_feature(fc, style, static_cast<double>(extent), shape); !read) return read;
    }
    return unit;
}

// Several layers named "water" all add their rings to the same shape.
Result<WaterShape> read_water(const uint8_t* bytes, std::size_t size, const LandSeaTileStyle& style) {
    WaterShape shape;
    ProtobufCursor c{{bytes, size}, 0, "vector tile protobuf"};
    while (!c.at_end()) {
        auto tag = codec::read_protobuf_varint(c);
        if (!tag) return err(std::move(tag).error());
        const codec::ProtobufTag t = codec::protobuf_tag(*tag);
        if (t.field == 3 && t.wire_type == codec::kProtobufLengthDelimited) {
            auto layer = codec::read_protobuf_length_delimited(c);
            if (!layer) return err(std::move(layer).error());
            ProtobufCursor lc = codec::nested_protobuf_cursor(c, *layer);
            if (auto read = read_layer(lc, style, shape); !read) return err(std::move(read).error());
        } else if (auto skipped = codec::skip_protobuf_field(c, t.wire_type); !skipped) {
            return err(std::move(skipped).error());
        }
    }
    return shape;
}

// Signed-area accumulation of polygon edges (each row's cells sum to the winding it adds), so
// that a running sum along the row gives the exact covered fraction of every pixel.
class CoverageAccumulator {
public:
    // Two spare cells per row take what an edge at x = width adds to cells width and width + 1,
    // which would otherwise spill into the next row.
    CoverageAccumulator(uint32_t width, uint32_t height)
        : w_(width), h_(height), stride_(width + 2), acc_(static_cast<std::size_t>(stride_) * height, 0.0f) {}

    // Parts left of the image must be kept, as they change the winding of every pixel to their
    // right. Pressed onto x = 0 they still do so, while parts pressed onto x = width land in cells
    // that are not read.
    void edge(Point a, Point b) {
        const double w = static_cast<double>(w_);
        // Split at x = 0 and x = width; the parts outside are pressed onto those lines.
        double cuts[4] = {0.0, 1.0, 1.0, 1.0};
        int n = 1;
        if (a.x != b.x) {
            for (double line : {0.0, w}) {
                // Position of the crossing along the edge. For width 4 and an edge from x = -2 to
                // x = 6 the cuts are 0.25 and 0.75.
                const double t = (line - a.x) / (b.x - a.x);
                if (t > 0.0 && t < 1.0) cuts[n++] = t;
            }
            // An edge running right to left meets x = width first, so its two cuts were found in
            // reverse order.
            if (n == 3 && cuts[2] < cuts[1]) std::swap(cuts[1], cuts[2]);
        }
        cuts[n] = 1.0;
        for (int i = 0; i < n; ++i) {
            const double t0 = cuts[i], t1 = cuts[i + 1];
            Point p{a.x + (b.x - a.x) * t0, a.y + (b.y - a.y) * t0};
            Point q{a.x + (b.x - a.x) * t1, a.y + (b.y - a.y) * t1};
            p.x = std::clamp(p.x, 0.0, w);
            q.x = std::clamp(q.x, 0.0, w);
            line(p, q);
        }
    }

    // The covered fraction of pixel (x, y), non-zero winding.
    void coverage_rows(std::vector<float>& out) const {
        out.assign(static_cast<std::size_t>(w_) * h_, 0.0f);
        for (uint32_t y = 0; y < h_; ++y) {
            float sum = 0.0f;
            const float* row = acc_.data() + static_cast<std::size_t>(y) * stride_;
            for (uint32_t x = 0; x < w_; ++x) {
                sum += row[x];
                // Rings may run either way round, so the sign is dropped. The cap holds where
                // rings of the same direction overlap and the sum exceeds 1.
                out[static_cast<std::size_t>(y) * w_ + x] = std::min(1.0f, std::fabs(sum));
            }
        }
    }

private:
    // Expects x within 0..width, as edge() provides. Each row that the segment crosses receives,
    // spread over its cells, the signed height crossed there.
    void line(Point p0, Point p1) {
        // A level segment crosses no height and adds nothing; it would also divide by zero below.
        if (p0.y == p1.y) return;
        float dir = 1.0f;
        if (p0.y > p1.y) {
            std::swap(p0, p1);
            dir = -1.0f;
        }
        const double h = static_cast<double>(h_);
        if (p1.y <= 0.0 || p0.y >= h) return;
        const double dxdy = (p1.x - p0.x) / (p1.y - p0.y);
        double x = p0.x;
        double ytop = p0.y;
        if (ytop < 0.0) {
            // ytop is negative here, so this moves x forward along the slope: from y = -2 with
            // dxdy = 0.5, x grows by 1.
            x -= ytop * dxdy;
            ytop = 0.0;
        }
        const double ybottom = std::min(p1.y, h);
        const double w = static_cast<double>(w_);
        for (auto yi = static_cast<uint32_t>(std::floor(ytop)); yi < h_ && static_cast<double>(yi) < ybottom; ++yi) {
            float* row = acc_.data() + static_cast<std::size_t>(yi) * stride_;
            const double dy = std::min(static_cast<double>(yi) + 1.0, ybottom) - std::max(static_cast<double>(yi), ytop);
            // The clamp stops rounding from carrying x past the borders over many rows.
            const double xnext = std::clamp(x + dxdy * dy, 0.0, w);
            const double d = dy * dir;
            const double x0 = std::min(x, xnext), x1 = std::max(x, xnext);
            const double x0floor = std::floor(x0);
            const auto x0i = static_cast<int64_t>(x0floor);
            const double x1ceil = std::ceil(x1);
            const auto x1i = static_cast<int64_t>(x1ceil);
            auto cell = [&](int64_t i, double v) {
                if (i >= 0 && i < static_cast<int64_t>(stride_)) row[i] += static_cast<float>(v);
            };
            // The segment stays in one pixel column. With d = 1 and x from 2.2 to 2.6 the mean
            // offset is 0.4: cell 2 gets 0.6 and cell 3 gets 0.4, so the running sum is 0.6 in
            // pixel 2 and 1 after it.
            if (x1i <= x0i + 1) {
                const double xmf = 0.5 * (x + xnext) - x0floor;
                cell(x0i, d - d * xmf);
                cell(x0i + 1, d * xmf);
            } else {
                // The segment spans several columns. With d = 1 and x from 0.5 to 2.5, s is 0.5
                // and both a0 and am are 0.0625. Cells 0 to 3 get 0.0625, 0.4375, 0.4375 and
                // 0.0625, which add up to d. The running sum is then the area to the right of the
                // segment in each pixel.
                const double s = 1.0 / (x1 - x0);
                const double x0f = x0 - x0floor;
                const double a0 = 0.5 * s * (1.0 - x0f) * (1.0 - x0f);
                const double x1f = x1 - x1ceil + 1.0;
                const double am = 0.5 * s * x1f * x1f;
                cell(x0i, d * a0);
                // With two columns the middle cell takes what the end triangles leave, which keeps
                // the total at d.
                if (x1i == x0i + 2) {
                    cell(x0i + 1, d * (1.0 - a0 - am));
                } else {
                    const double a1 = s * (1.5 - x0f);
                    cell(x0i + 1, d * (a1 - a0));
                    for (int64_t xi = x0i + 2; xi < x1i - 1; ++xi) cell(xi, d * s);
                    const double a2 = a1 + static_cast<double>(x1i - x0i - 3) * s;
                    cell(x1i - 1, d * (1.0 - a2 - am));
                }
                cell(x1i, d * am);
            }
            // The next row starts where this one ended.
            x = xnext;
        }
    }

    uint32_t w_, h_, stride_;
    std::vector<float> acc_;
};

// The shore: every ring edge that is not a cut along the tile's clipping square, as a line of
// the coast width (coverage from the distance of each pixel centre to the edge).
void stroke_coast(const WaterShape& shape, const LandSeaTileStyle& style, uint32_t width, uint32_t height,
                  std::vector<float>& coast) {
    // Sized before the early return, because the renderer reads one value per pixel even when the
    // coast has no width.
    coast.assign(static_cast<std::size_t>(width) * height, 0.0f);
    const double half = std::max(0.0, static_cast<double>(style.coastWidthPx)) * 0.5;
    if (half <= 0.0) return;
    const double lo = static_cast<double>(style.tileGutterPx);
    const double hi = lo + static_cast<double>(style.tileSizePx);
    const double eps = 1e-9;
    // Both ends share a coordinate on or outside the tile square, so the edge comes from clipping
    // and not from a shore. For a 256 px tile with gutter 2 these are edges along 2 or 258 or
    // beyond. Stroked, they would draw a line along the tile border.
    auto on_cut = [&](double u, double v) { return std::fabs(u - v) < eps && (u <= lo + eps || u >= hi - eps); };
    auto plot = [&](Point a, Point b) {
        // Coverage reaches zero at half + 0.5 from the edge, so this box misses no pixel.
        const double reach = half + 1.0;
        const auto x0 = static_cast<int64_t>(std::floor(std::min(a.x, b.x) - reach));
        const auto x1 = static_cast<int64_t>(std::ceil(std::max(a.x, b.x) + reach));
        const auto y0 = static_cast<int64_t>(std::floor(std::min(a.y, b.y) - reach));
        const auto y1 = static_cast<int64_t>(std::ceil(std::max(a.y, b.y) + reach));
        const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
        for (int64_t py = std::max<int64_t>(0, y0); py < std::min<int64_t>(height, y1); ++py) {
            for (int64_t px = std::max<int64_t>(0, x0); px < std::min<int64_t>(width, x1); ++px) {
                const double cx = static_cast<double>(px) + 0.5, cy = static_cast<double>(py) + 0.5;
                // The nearest point on the segment to the pixel centre. An edge of zero length
                // uses its start point, which avoids a division by zero.
                double t = len2 > 0.0 ? ((cx - a.x) * dx + (cy - a.y) * dy) / len2 : 0.0;
                t = std::clamp(t, 0.0, 1.0);
                const double ex = a.x + dx * t - cx, ey = a.y + dy * t - cy;
                // Fades over one pixel: with half = 1 a centre 0.5 away has full coverage, 1.0
                // away has 0.5 and 1.5 away has none.
                const double cov = std::clamp(half + 0.5 - std::sqrt(ex * ex + ey * ey), 0.0, 1.0);
                float& cell = coast[static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)];
                // Taking the maximum keeps joints between pieces from getting stronger where they
                // overlap. The cap serves lines thinner than a pixel: a width of 0.4 never exceeds
                // 0.4.
                cell = std::max(cell, static_cast<float>(std::min(cov, 2.0 * half)));
            }
        }
    };
    const double w = static_cast<double>(width), h = static_cast<double>(height);
    for (const auto& ring : shape.rings) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const Point a = ring[i], b = ring[(i + 1) % ring.size()];
            if (on_cut(a.x, b.x) || on_cut(a.y, b.y)) continue;
            if ((a.x < -1.0 && b.x < -1.0) || (a.x > w + 1.0 && b.x > w + 1.0) || (a.y < -1.0 && b.y < -1.0) ||
                (a.y > h + 1.0 && b.y > h + 1.0)) {
                continue;
            }
            // Long edges in pieces, so each piece's box stays small.
            const double len = std::hypot(b.x - a.x, b.y - a.y);
            // About 8 px each: an edge of 20 px becomes 3 pieces, and one of no length still gets
            // 1.
            const int pieces = static_cast<int>(std::clamp(std::ceil(len / 8.0), 1.0, 4096.0));
            for (int k = 0; k < pieces; ++k) {
                const double t0 = static_cast<double>(k) / pieces, t1 = static_cast<double>(k + 1) / pieces;
                plot({a.x + (b.x - a.x) * t0, a.y + (b.y - a.y) * t0}, {a.x + (b.x - a.x) * t1, a.y + (b.y - a.y) * t1});
            }
        }
    }
}

}  // namespace land_sea_detail

// Built once, on the first call, and then shared, so later changes to the contract do not show. A
// value that cannot be read or is out of range leaves the default of LandSeaTileStyle in place.
const LandSeaTileStyle& land_sea_tile_style() {
    static const LandSeaTileStyle style = [] {
        LandSeaTileStyle s;
        const auto& c = presentation::track_presentation_contract().rendering.landSeaMap;
        // Colours are parsed into this buffer first, so one that fails halfway does not reach the
        // style.
        uint8_t rgb[3];
        if (land_sea_detail::parse_hex_rgb(c.landColor, rgb)) std::copy(rgb, rgb + 3, s.land);
        if (land_sea_detail::parse_hex_rgb(c.coastColor, rgb)) std::copy(rgb, rgb + 3, s.coast);
        if (std::isfinite(c.coastWidthPx) && c.coastWidthPx >= 0.0f && c.coastWidthPx <= 16.0f) {
            s.coastWidthPx = c.coastWidthPx;
        }
        if (c.tileSizePx >= 16 && c.tileSizePx <= 1024) s.tileSizePx = c.tileSizePx;
        if (c.tileGutterPx <= 64) s.tileGutterPx = c.tileGutterPx;
        return s;
    }();
    return style;
}

Result<LandSeaRaster> render_land_sea_tile(const uint8_t* bytes, std::size_t size, const LandSeaTileStyle& style) {
    using namespace land_sea_detail;
    if (size > kMaxTileBytes) return err("Vector tile is larger than " + std::to_string(kMaxTileBytes) + " bytes.");
    std::vector<uint8_t> inflated;
    // 1f 8b opens gzip data; anything else is read directly as protobuf.
    if (size >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
        auto out = codec::inflate_gzip(bytes, size, kMaxTileBytes);
        if (!out) return err("Vector tile gzip data: " + std::move(out).error());
        inflated = std::move(*out);
        // The layer and feature views point into these bytes, so `inflated` is declared at
        // function level and outlives the reading.
        bytes = inflated.data();
        size = inflated.size();
    }
    auto shape = read_water(bytes, size, style);
    if (!shape) return err(std::move(shape).error());

    LandSeaRaster r;
    r.width = r.height = style.tileSizePx + 2 * style.tileGutterPx;
    r.waterPolygons = shape->polygons;
    CoverageAccumulator acc(r.width, r.height);
    for (const auto& ring : shape->rings) {
        // All rings go into one accumulator, so a hole that runs opposite to its outer ring
        // cancels the water inside it.
        for (std::size_t i = 0; i < ring.size(); ++i) acc.edge(ring[i], ring[(i + 1) % ring.size()]);
    }
    std::vector<float> water, coast;
    acc.coverage_rows(water);
    stroke_coast(*shape, style, r.width, r.height, coast);

    r.rgba.resize(static_cast<std::size_t>(r.width) * r.height * 4);
    for (std::size_t i = 0; i < water.size(); ++i) {
        const float land_a = 1.0f - water[i];
        const float coast_a = coast[i];
        // Coast is laid over land: with water 0.5 and coast 0.5, land is 0.5 and the alpha is 0.5
        // + 0.5 * 0.5 = 0.75. A tile without water polygons comes out as solid land.
        const float a = coast_a + land_a * (1.0f - coast_a);
        uint8_t* px = &r.rgba[i * 4];
        // Open water away from the shore; it also has to leave here because the colour below is
        // divided by `a`.
        if (a <= 0.0f) {
            px[0] = px[1] = px[2] = px[3] = 0;
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            // Dividing by the alpha stores the colour unmultiplied, so a faint edge pixel keeps
            // the full land or coast colour.
            const float v = (style.coast[k] * coast_a + style.land[k] * land_a * (1.0f - coast_a)) / a;
            px[k] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f)));
        }
        px[3] = static_cast<uint8_t>(std::lround(std::clamp(a, 0.0f, 1.0f) * 255.0f));
    }
    return r;
}

// Always uses the shared style from the contract; callers with a style of their own use
// render_land_sea_tile.
Result<std::vector<uint8_t>> render_land_sea_tile_png(const uint8_t* bytes, std::size_t size) {
    auto raster = render_land_sea_tile(bytes, size, land_sea_tile_style());
    if (!raster) return err(std::move(raster).error());
    return codec::encode_png_rgba(raster->width, raster->height, raster->rgba);
}

}  // namespace tillerwise::core::track
