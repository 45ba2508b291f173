// The binary window envelope writer: framing (whole and in pieces), padding, the magics and the
// length limits.

#include "track_geometry_binary/track_geometry_binary.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace tillerwise::host::track_geometry_binary {
namespace {

std::vector<uint8_t> bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Frames one payload under a fixed test magic. The expected layout is the 8-byte magic, the
// metadata length M and payload length P as 32-bit little-endian numbers, the metadata padded with
// spaces, then the payload. M counts the padding.
std::vector<uint8_t> encode(std::string_view metadata, std::vector<uint8_t> payload, uint32_t alignment) {
    auto out = encode_prepared_payload_envelope("op", "TWTEST01", {std::string(metadata), std::move(payload)}, alignment);
    EXPECT_TRUE(out.ok());
    // A failed encode yields an empty vector, so the caller's comparison fails without reading a
    // missing value.
    return out ? std::move(out).value() : std::vector<uint8_t>{};
}

// The length fields contain zero bytes, so their literals are given an explicit size of 8; without
// it the string would end at the first zero.
TEST(TrackGeometryBinary, GoldenEnvelopes) {
    // Alignment 8 with "{}": six spaces make M = 8, the payload starts at 24.
    EXPECT_EQ(encode("{}", {1, 2, 3}, 8),
              bytes(std::string("TWTEST01") + std::string("\x08\0\0\0\x03\0\0\0", 8) + "{}      \x01\x02\x03"));
    // Alignment 1 never pads.
    EXPECT_EQ(encode("{}", {9}, 1), bytes(std::string("TWTEST01") + std::string("\x02\0\0\0\x01\0\0\0", 8) + "{}\x09"));
    // 16 + L already a multiple of 8: no padding; an empty payload gives P = 0.
    EXPECT_EQ(encode("{\"a\":12}", {}, 8),
              bytes(std::string("TWTEST01") + std::string("\x08\0\0\0\0\0\0\0", 8) + "{\"a\":12}"));
    // With no metadata the 16-byte header is already a multiple of 8, so the envelope is the magic
    // and eight zero bytes.
    EXPECT_EQ(encode("", {}, 8), bytes(std::string("TWTEST01") + std::string(8, '\0')));
}

TEST(TrackGeometryBinary, APayloadWithRoomIsFramedInItsOwnBuffer) {
    // The same bytes whether the payload's buffer holds the envelope or not; with room, the
    // envelope is that buffer. A payload longer than the header and metadata overlaps itself
    // when it moves.
    std::vector<uint8_t> long_payload(100);
    // Distinct byte values make a wrong copy direction visible when the payload shifts over
    // itself.
    for (std::size_t i = 0; i < long_payload.size(); ++i) long_payload[i] = static_cast<uint8_t>(i);
    for (const auto& [metadata, payload, alignment] :
         {std::tuple{std::string("{\"a\":1}"), long_payload, 8u}, std::tuple{std::string("{}"), std::vector<uint8_t>{1, 2, 3}, 8u},
          std::tuple{std::string("{\"b\":[]}"), long_payload, 1u}, std::tuple{std::string(), std::vector<uint8_t>{}, 8u}}) {
        const std::vector<uint8_t> expected = encode(metadata, payload, alignment);
        std::vector<uint8_t> roomy;
        // Header, metadata and padding come to at most 24 bytes in these cases, for example 16 + 2
        // + 6 for "{}", so 64 spare bytes are enough.
        roomy.reserve(payload.size() + 64);
        roomy.assign(payload.begin(), payload.end());
        // The address is taken after the fill and before the move. Assigning within the reserved
        // capacity does not reallocate, and moving the vector hands over the same buffer.
        const uint8_t* buffer = roomy.data();
        auto out = encode_prepared_payload_envelope("op", "TWTEST01", {metadata, std::move(roomy)}, alignment);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(*out, expected) << metadata;
        EXPECT_EQ(out->data(), buffer) << metadata;
    }
}

TEST(TrackGeometryBinary, EveryWindowHasItsMagicOperationAndAlignment) {
    struct Case {
        Result<std::vector<uint8_t>, HostSessionError> (*encode)(PreparedWindowPayload);
        std::string_view magic;
    };
    const Case cases[] = {{encode_xy_window_binary, "TWXYW002"},         {encode_graph_window_binary, "TWGRW001"},
                          {encode_polar_window_binary, "TWPOL001"},      {encode_start_window_binary, "TWSTA001"},
                          {encode_maneuver_graph_window_binary, "TWMGW001"}, {encode_maneuver_track_window_binary, "TWMTW001"}};
    // The metadata is 7 bytes long, so 16 + 7 = 23 is not a multiple of 8 and any padding would
    // show in the total size.
    for (const Case& c : cases) {
        auto out = c.encode({"{\"x\":1}", {7}});
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(std::string(out->begin(), out->begin() + 8), c.magic);
        EXPECT_EQ(out->size(), 16u + 7u + 1u) << c.magic;  // alignment 1
    }
    // These two kinds align to 8: one space at offset 23 brings the payload to offset 24.
    for (const WindowEnvelopeKind* kind : {&kTrackWindowPayloadEnvelope, &kTrackSceneSourceEnvelope}) {
        auto out = encode_window_envelope(*kind, {"{\"x\":1}", {7}});
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(std::string(out->begin(), out->begin() + 8), kind->magic);
        EXPECT_EQ(out->size(), 24u + 1u);
        EXPECT_EQ((*out)[23], ' ');
    }
    EXPECT_EQ(kTrackWindowPayloadEnvelope.operation, "prepareTrackWindowPayload");
    EXPECT_EQ(kTrackSceneSourceEnvelope.operation, "prepareTrackWindowSceneSource");
}

TEST(TrackGeometryBinary, APiecedEnvelopeGathersToTheSameBytes) {
    auto kept = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
    // The metadata lengths 0, 7 and 13 need 0, 1 and 3 spaces at alignment 8, so the pieced writer
    // is checked with and without padding.
    for (const std::string& metadata : {std::string(), std::string("{\"x\":1}"), std::string("{\"abc\":[1,2]}")}) {
        core::PiecedBytes pieced;
        pieced.append(std::vector<uint8_t>{9, 9, 9});
        pieced.pad_to(4);
        // The view covers the values 3 to 7 of kept, so the payload mixes appended bytes, padding
        // and borrowed bytes. kept outlives every round of the loop.
        pieced.append_view(std::span<const uint8_t>(*kept).subspan(2, 5), kept);
        // The bytes must be gathered before pieced is moved into the encoder below.
        const std::vector<uint8_t> payload = pieced.gathered();
        auto whole = encode_window_envelope(kTrackWindowPayloadEnvelope, {metadata, payload});
        auto framed = encode_pieced_window_envelope(kTrackWindowPayloadEnvelope, {metadata, std::move(pieced)});
        ASSERT_TRUE(whole.ok());
        ASSERT_TRUE(framed.ok());
        EXPECT_EQ(framed->gathered(), *whole) << metadata;
    }
    core::PiecedBytes too_long;
    // The span claims 2^32 bytes while kept has only eight, so the refusal has to come from the
    // length alone, before a byte is read. The shift needs a 64-bit std::size_t.
    too_long.append_view(std::span<const uint8_t>(kept->data(), std::size_t{1} << 32), nullptr);
    auto refused = encode_pieced_window_envelope(kTrackWindowPayloadEnvelope, {"{}", std::move(too_long)});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().detail, kPayloadLimitDetail);
}

TEST(TrackGeometryBinary, LimitsApplyToThePaddedMetadataFirst) {
    // 2^32 is the first length that no longer fits a 32-bit header field; 2^32 - 1 still does.
    const uint64_t limit = uint64_t{1} << 32;
    struct Case {
        uint64_t metadata;
        uint64_t payload;
        uint32_t alignment;
        std::string_view failure;  // empty: fits
    };
    // When both lengths are too long the metadata failure is the one reported. The largest 64-bit
    // metadata length would wrap around when 16 is added, and must still be refused.
    const Case cases[] = {
        {limit - 1, limit - 1, 1, ""},
        {limit, 0, 1, kMetadataLimitDetail},
        {limit - 2, 0, 8, kMetadataLimitDetail},  // 16 + L needs 2 spaces, which reach 2^32
        {limit - 8, 0, 8, ""},
        {limit, limit, 8, kMetadataLimitDetail},
        {0, limit, 1, kPayloadLimitDetail},
        {~uint64_t{0}, 0, 8, kMetadataLimitDetail},
    };
    for (const Case& c : cases) {
        auto layout = plan_prepared_payload_envelope(c.metadata, c.payload, c.alignment);
        // A successful plan is mapped to an empty text, which matches the empty failure of the
        // rows that fit.
        EXPECT_EQ(layout ? std::string_view() : layout.error(), c.failure) << c.metadata << " " << c.payload;
    }
    // The plan takes lengths and no buffers, so sizes near the limit need no memory.
    auto layout = plan_prepared_payload_envelope(limit - 8, limit - 1, 8);
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(layout->metadata_length, limit - 8);
    // The total is 8589934599 bytes, more than 32 bits hold, so it must be computed in 64 bits.
    EXPECT_EQ(layout->total_length, 16 + (limit - 8) + (limit - 1));
}

}  // namespace
}  // namespace tillerwise::host::track_geometry_binary
