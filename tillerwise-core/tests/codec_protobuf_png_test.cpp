// The protobuf wire reader (every message, with the VTK importer's label) and the PNG writer
// (the image decodes with zlib, every chunk CRC holds).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/png_writer.hpp"
#include "codec/protobuf_wire.hpp"

namespace tillerwise::core::codec {
namespace {

using Bytes = std::vector<uint8_t>;

// Protobuf tests hand raw bytes to the reader through a cursor made of a view, a position and a
// label. Reads move that position, so a tag has to be read before its payload, and the expected
// error texts contain the label given here. The cursor points into the caller's vector, which must
// outlive it. The PNG test runs the other way: it encodes pixels, takes the file apart with its
// own chunk parser and zlib, and compares the recovered pixels with the input.
ProtobufCursor vtk_cursor(const Bytes& b) { return ProtobufCursor{{b.data(), b.size()}, 0, "VTK protobuf"}; }

TEST(ProtobufWire, VarintsAndTheirInterpretations) {
    struct Case {
        Bytes bytes;
        uint64_t value;
        // Position expected after the read, so a right value that consumed the wrong number of
        // bytes still fails.
        uint64_t end;
    };
    const Case cases[] = {
        {{0x00}, 0, 1},
        {{0x96, 0x01}, 150, 2},
        {{0xff, 0xff, 0xff, 0xff, 0x0f}, 0xffffffffu, 5},
        // Ten bytes: the last one gives bit 63 only; its other bits are ignored.
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, uint64_t{1} << 63, 10},
        {{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, UINT64_MAX - 1, 10},
    };
    for (const Case& c : cases) {
        ProtobufCursor cur = vtk_cursor(c.bytes);
        auto v = read_protobuf_varint(cur);
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(*v, c.value);
        EXPECT_EQ(cur.position, c.end);
    }
    // Only the low 32 bits count: UINT64_MAX - 1 ends in 0xfffffffe, which is -2 as a signed
    // value. The next check loses bit 32 in the same way and keeps 5.
    EXPECT_EQ(protobuf_i32(UINT64_MAX - 1), -2);
    EXPECT_EQ(protobuf_u32(0x1'0000'0005ull), 5u);
    // Zigzag order: even n gives n / 2 and odd n gives -(n + 1) / 2, so 3 becomes -2. The minimum
    // is written as -2147483647 - 1 because 2147483648 does not fit in an int.
    for (auto [in, out] : std::vector<std::pair<uint64_t, int32_t>>{{0, 0}, {1, -1}, {2, 1}, {3, -2}, {0xfffffffe, 2147483647},
                                                                      {0xffffffff, -2147483647 - 1}}) {
        EXPECT_EQ(protobuf_s32(in), out) << in;
    }
}

TEST(ProtobufWire, EveryFailureNamesItsPosition) {
    struct Case {
        Bytes bytes;
        // Nonzero starts pin down which position is reported. A varint starting at byte 1 and
        // running out at byte 3 is reported at byte 1, while a payload that is too short is
        // reported where it begins, after its length byte.
        uint64_t start;
        int op;  // 0 varint, 1 length-delimited, 2 fixed64, 3 fixed32, 4 skip fixed64, 5 skip group, 6 not scalar
        std::string message;
    };
    const Case cases[] = {
        {{}, 0, 0, "Truncated VTK protobuf varint at byte 0."},
        {{0x01, 0x80, 0x80}, 1, 0, "Truncated VTK protobuf varint at byte 1."},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, 0, "Malformed VTK protobuf varint at byte 0."},
        {{0x00, 0x05, 0x61, 0x62}, 1, 1, "Truncated VTK protobuf length-delimited field at byte 2, length 5."},
        {{0x00, 0x80}, 1, 1, "Truncated VTK protobuf varint at byte 1."},
        {{0x00, 0x01, 0x02, 0x03}, 1, 2, "Truncated VTK protobuf fixed64 at byte 1."},
        {{0x00, 0x01, 0x02}, 1, 3, "Truncated VTK protobuf fixed32 at byte 1."},
        {{0x00, 0x01, 0x02}, 0, 4, "Truncated VTK protobuf fixed-width field at byte 0, length 8."},
        {{}, 0, 5, "Unsupported VTK protobuf wire type 3; groups are not supported."},
        {{}, 0, 6, "VTK protobuf field 7 is not a scalar (wire type 2)."},
    };
    for (const Case& c : cases) {
        ProtobufCursor cur = vtk_cursor(c.bytes);
        cur.position = c.start;
        // Every case has to fail, since error() is read without testing the result first.
        std::string error;
        switch (c.op) {
        case 0: error = read_protobuf_varint(cur).error(); break;
        case 1: error = read_protobuf_length_delimited(cur).error(); break;
        case 2: error = read_protobuf_scalar_field(cur, 1, kProtobufFixed64).error(); break;
        case 3: error = read_protobuf_scalar_field(cur, 1, kProtobufFixed32).error(); break;
        case 4: error = skip_protobuf_field(cur, kProtobufFixed64).error(); break;
        case 5: error = skip_protobuf_field(cur, 3).error(); break;
        case 6: error = read_protobuf_scalar_field(cur, 7, kProtobufLengthDelimited).error(); break;
        }
        EXPECT_EQ(error, c.message);
    }
}

TEST(ProtobufWire, WalksAMessageWithNestedFields) {
    // field 1 varint 150; field 2 "hi"; field 3 fixed32 7; field 4 fixed64 9; field 5 nested {1: 3}.
    const Bytes b = {0x08, 0x96, 0x01, 0x12, 0x02, 'h', 'i', 0x1d, 7, 0, 0, 0,
                     0x21, 9, 0, 0, 0, 0, 0, 0, 0, 0x2a, 0x02, 0x08, 0x03};
    ProtobufCursor cur{{b.data(), b.size()}, 0, "test protobuf"};
    std::vector<uint64_t> scalars;
    std::string text;
    uint64_t nested = 0;
    while (!cur.at_end()) {
        auto tag = read_protobuf_varint(cur);
        ASSERT_TRUE(tag);
        const ProtobufTag t = protobuf_tag(*tag);
        if (t.wire_type == kProtobufLengthDelimited) {
            auto view = read_protobuf_length_delimited(cur);
            ASSERT_TRUE(view);
            if (t.field == 2) {
                // The bytes carry no terminator, so the size has to come from the view.
                text.assign(reinterpret_cast<const char*>(view->data), view->size);
            } else {
                // The outer cursor is already past the nested bytes. The inner one ends with the
                // view, so its tag and value must use it up exactly.
                ProtobufCursor inner = nested_protobuf_cursor(cur, *view);
                // This read drops the inner tag; the next one returns the value.
                ASSERT_TRUE(read_protobuf_varint(inner));
                nested = *read_protobuf_varint(inner);
                EXPECT_TRUE(inner.at_end());
            }
        } else {
            auto f = read_protobuf_scalar_field(cur, t.field, t.wire_type);
            ASSERT_TRUE(f) << f.error();
            EXPECT_EQ(f->field, t.field);
            scalars.push_back(f->value);
        }
    }
    EXPECT_EQ(scalars, (std::vector<uint64_t>{150, 7, 9}));
    EXPECT_EQ(text, "hi");
    EXPECT_EQ(nested, 3u);
    // Skipping walks the same message to its end.
    ProtobufCursor again{{b.data(), b.size()}, 0, "test protobuf"};
    while (!again.at_end()) {
        const ProtobufTag t = protobuf_tag(*read_protobuf_varint(again));
        ASSERT_TRUE(skip_protobuf_field(again, t.wire_type));
    }
    EXPECT_EQ(again.position, b.size());
}

uint32_t png_be32(const uint8_t* p) {
    // Each byte is widened to uint32_t before the shift, because a promoted int would overflow for
    // a top byte of 0x80 or more. Bytes 0, 0, 1, 0 give 256.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Chunks of a PNG with their CRCs checked; the IDAT data inflated with zlib.
Bytes png_pixels(const Bytes& png, uint32_t& width, uint32_t& height) {
    const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
    Bytes idat;
    std::vector<std::string> types;
    // Starts behind the 8-byte signature. The 12 bytes are a chunk's length, type and CRC, so a
    // chunk without data still fits the condition.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const uint32_t n = png_be32(&png[at]);
        const std::string type(png.begin() + at + 4, png.begin() + at + 8);
        types.push_back(type);
        // A chunk's CRC covers its type and data but not its length, hence the start at +4 and the
        // size 4 + n.
        const uLong crc = ::crc32(0, &png[at + 4], 4 + n);
        EXPECT_EQ(crc, png_be32(&png[at + 8 + n])) << type;
        if (type == "IHDR") {
            width = png_be32(&png[at + 8]);
            height = png_be32(&png[at + 12]);
            // Bit depth 8 and, in the next check, colour type 6: four 8-bit channels per pixel.
            EXPECT_EQ(png[at + 16], 8);
            EXPECT_EQ(png[at + 17], 6);
        }
        if (type == "IDAT") idat.insert(idat.end(), png.begin() + at + 8, png.begin() + at + 8 + n);
        at += 12 + n;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Each row has one filter byte ahead of its pixels: for 200x200 that is 801 * 200 = 160200
    // bytes.
    Bytes raw(static_cast<std::size_t>(width * 4 + 1) * height);
    // uncompress takes the buffer's capacity here and writes back the decoded size, so a short
    // stream shows up in the size check.
    uLongf size = raw.size();
    EXPECT_EQ(uncompress(raw.data(), &size, idat.data(), idat.size()), Z_OK);
    EXPECT_EQ(size, raw.size());
    Bytes rgba;
    for (uint32_t y = 0; y < height; ++y) {
        // Filter type 0 leaves the row bytes unchanged, so they can be copied out without undoing
        // a filter.
        EXPECT_EQ(raw[y * (width * 4 + 1)], 0);
        rgba.insert(rgba.end(), raw.begin() + y * (width * 4 + 1) + 1, raw.begin() + (y + 1) * (width * 4 + 1));
    }
    return rgba;
}

TEST(PngWriter, ImagesDecodeWithZlibAcrossStoredBlocks) {
    // 1x1, and 200x200 (160,200 filtered bytes: three stored blocks).
    for (uint32_t side : {1u, 200u}) {
        Bytes rgba(static_cast<std::size_t>(side) * side * 4);
        // i * 7 alone repeats every 256 bytes; the i / 997 term shifts the pattern along the
        // image, so bytes copied from a wrong offset can show.
        for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7 + i / 997);
        auto png = encode_png_rgba(side, side, rgba);
        ASSERT_TRUE(png) << png.error();
        uint32_t w = 0, h = 0;
        EXPECT_EQ(png_pixels(*png, w, h), rgba);
        EXPECT_EQ(w, side);
        EXPECT_EQ(h, side);
    }
    EXPECT_EQ(encode_png_rgba(0, 4, {}).error(), "PNG image size 0x4 is out of range.");
    // A 2x2 image needs 16 bytes, so 15 is one short.
    EXPECT_EQ(encode_png_rgba(2, 2, Bytes(15)).error(), "PNG pixel data does not match the image size.");
}

}  // namespace
}  // namespace tillerwise::core::codec
