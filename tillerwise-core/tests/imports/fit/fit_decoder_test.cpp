// The FIT stream decoder and the profile decode, on files made by the test writer.

#include "fit_writer.hpp"
#include "imports/fit/fit_decoder.hpp"
#include "imports/fit/fit_profile.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <string>
#include <vector>

namespace tillerwise::core::imports::fit {
namespace {

using testing::FitWriter;
namespace base = testing::base;

struct Decoded {
    std::unique_ptr<FitProfileDecoder> profile = std::make_unique<FitProfileDecoder>();  // owns field names
    std::vector<FitItem> items;
    std::vector<FitDecodedMessage> messages;
    std::string error;
};

Decoded decode_all(const std::vector<uint8_t>& bytes) {
    Decoded out;
    FitDecoder decoder(bytes);
    FitProfileDecoder& profile = *out.profile;
    while (!decoder.done()) {
        auto next = decoder.next();
        if (!next) {
            out.error = next.error();
            return out;
        }
        if (next.value().kind == FitItemKind::data) {
            auto decoded = profile.decode(next.value().message, decoder);
            if (!decoded) {
                out.error = decoded.error();
                return out;
            }
            out.messages.push_back(std::move(decoded).value());
        }
        if (next.value().kind == FitItemKind::file_crc) {
            decoder.reset();
            profile.reset();
        }
        out.items.push_back(std::move(next).value());
    }
    return out;
}

const FitDecodedField* field_named(const FitDecodedMessage& m, const std::string& name, size_t nth = 0) {
    for (const auto& f : m.fields) {
        if (f.name == name && nth-- == 0) return &f;
    }
    return nullptr;
}

TEST(FitDecoder, ReadsBothArchitecturesAndEveryBaseType) {
    for (const bool big : {false, true}) {
        FitWriter w;
        w.define(0, 65000,
                 {{0, 1, base::kSint8},    {1, 2, base::kSint16},  {2, 4, base::kUint32},  {3, 4, base::kFloat32},
                  {4, 8, base::kFloat64},  {5, 8, base::kUint64},  {6, 8, base::kSint64},  {7, 2, base::kUint16z},
                  {8, 3, base::kUint8},    {9, 8, base::kString},  {10, 4, base::kUint32}, {11, 1, base::kUint8z}},
                 {}, big);
        w.data(0, {0xFE, 0xFF38, 0x01020304u, std::bit_cast<uint32_t>(1.5f), std::bit_cast<uint64_t>(1.5),
                   0xFFFFFFFFFFFFFFFEull, 0x8000000000000000ull, 0, {1, 0xFF, 3}, "abc", 0xFFFFFFFFu, 7});
        const Decoded d = decode_all(w.finish());
        ASSERT_EQ(d.error, "") << big;
        const FitDataMessage& m = d.items.at(2).message;
        EXPECT_EQ(m.global_message_number, 65000);
        EXPECT_EQ(m.field(0)->value.i, -2);
        EXPECT_EQ(m.field(1)->value.i, -200);
        EXPECT_EQ(m.field(2)->value.u, 0x01020304u);
        EXPECT_EQ(m.field(3)->value.kind, FitValueKind::float32);
        EXPECT_EQ(m.field(3)->value.f, 1.5);
        EXPECT_EQ(m.field(4)->value.f, 1.5);
        EXPECT_EQ(m.field(5)->value.u, 0xFFFFFFFFFFFFFFFEull);
        EXPECT_EQ(m.field(6)->value.i, INT64_MIN);
        EXPECT_EQ(m.field(7)->value.kind, FitValueKind::invalid);  // z type: 0 is invalid
        ASSERT_EQ(m.field(8)->value.kind, FitValueKind::array);
        EXPECT_EQ(m.field(8)->value.items[1].kind, FitValueKind::invalid);
        EXPECT_EQ(m.field(8)->value.items[2].u, 3u);
        EXPECT_EQ(m.field(9)->value.text, "abc");
        EXPECT_EQ(m.field(10)->value.kind, FitValueKind::invalid);
        EXPECT_EQ(m.field(11)->value.u, 7u);
        EXPECT_EQ(d.messages.at(0).kind, "UnknownMessage65000");
        EXPECT_EQ(d.messages.at(0).fields.at(0).name, "unknown_field_0");
    }
}

TEST(FitDecoder, CompressedTimestampsRollOverFromTheLastTimestamp) {
    FitWriter w;
    w.define(0, 20, {{253, 4, base::kUint32}, {3, 1, base::kUint8}});
    w.define(1, 20, {{3, 1, base::kUint8}});
    w.data(0, {1024u + 30, 60});  // low five bits 30
    w.compressed(1, 31, {61});     // 1055
    w.compressed(1, 2, {62});      // rolls over: 1058
    const Decoded d = decode_all(w.finish());
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.messages.size(), 3u);
    EXPECT_EQ(field_named(d.messages[1], "timestamp")->value.i, fit_time_ms(1055));
    EXPECT_EQ(field_named(d.messages[2], "timestamp")->value.i, fit_time_ms(1058));
}

TEST(FitDecoder, ChainedFilesResetBetweenCrcs) {
    FitWriter a;
    a.define(0, 20, {{253, 4, base::kUint32}});
    a.data(0, {100u});
    FitWriter b(12);
    b.define(0, 21, {{253, 4, base::kUint32}});
    b.data(0, {200u});
    const Decoded d = decode_all(testing::chain(a.finish(), b.finish()));
    ASSERT_EQ(d.error, "");
    std::vector<FitItemKind> kinds;
    for (const auto& item : d.items) kinds.push_back(item.kind);
    EXPECT_EQ(kinds, (std::vector<FitItemKind>{FitItemKind::file_header, FitItemKind::definition, FitItemKind::data,
                                               FitItemKind::file_crc, FitItemKind::file_header, FitItemKind::definition,
                                               FitItemKind::data, FitItemKind::file_crc}));
    EXPECT_EQ(d.messages[1].kind, "Event");
    // Item sizes cover the buffer exactly.
    size_t total = 0;
    for (const auto& item : d.items) total += item.size;
    EXPECT_EQ(total, a.finish().size() + b.finish().size());
}

TEST(FitDecoder, RefusesMalformedInput) {
    FitWriter good;
    good.define(0, 20, {{253, 4, base::kUint32}});
    good.data(0, {100u});
    const std::vector<uint8_t> file = good.finish();

    auto with = [&](size_t at, uint8_t byte) {
        std::vector<uint8_t> out = file;
        out[at] = byte;
        return out;
    };
    std::vector<uint8_t> truncated(file.begin(), file.end() - 3);
    FitWriter short_header(12);
    short_header.define(0, 20, {{253, 4, base::kUint32}});
    std::vector<uint8_t> long_data = short_header.finish();
    long_data[5] = 1;  // 256 more data bytes than the file holds
    std::vector<uint8_t> no_header_crc = FitWriter(14).finish(false);

    FitWriter arch;
    arch.define(0, 20, {{253, 4, base::kUint32}});
    FitWriter undefined;
    undefined.data(3, {});
    FitWriter odd_size;
    odd_size.define(0, 20, {{2, 3, base::kUint16}});
    FitWriter early;
    early.define(0, 20, {{3, 1, base::kUint8}});
    early.compressed(0, 4, {1});
    FitWriter short_message;
    short_message.define(0, 20, {{253, 4, base::kUint32}});
    short_message.raw({0x00, 0x01});

    std::vector<uint8_t> bad_arch = arch.finish();
    bad_arch[14 + 2] = 229;
    // Restore the file CRC so that only the architecture is wrong.
    bad_arch.resize(bad_arch.size() - 2);
    const uint16_t crc = fit_crc16(bad_arch);
    bad_arch.push_back(static_cast<uint8_t>(crc));
    bad_arch.push_back(static_cast<uint8_t>(crc >> 8));

    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"header size", with(0, 13), "file header size 13 is not 12 or 14"},
        {"signature", with(9, 'X'), "file header lacks \".FIT\""},
        {"header CRC", with(12, static_cast<uint8_t>(file[12] ^ 1)), "file header CRC mismatch"},
        {"file CRC", with(file.size() - 1, static_cast<uint8_t>(file.back() ^ 1)), "file CRC mismatch"},
        {"data size", long_data, "runs past the end of the file"},
        {"truncated", truncated, "runs past the end of the file"},
        {"short", std::vector<uint8_t>(file.begin(), file.begin() + 5), "file header truncated"},
        {"architecture", bad_arch, "definition message with architecture 229"},
        {"undefined local type", undefined.finish(), "undefined local message type 3"},
        {"field size", odd_size.finish(), "field 2 size 3 is not a multiple of its base type"},
        {"compressed first", early.finish(), "compressed timestamp before any timestamp"},
        {"data past the data size", short_message.finish(), "data message truncated"},
        {"trailing bytes", testing::chain(file, {1, 2, 3}), "file header truncated"},
    };
    for (const auto& c : cases) {
        const Decoded d = decode_all(c.bytes);
        EXPECT_NE(d.error.find(c.error), std::string::npos) << c.name << ": " << d.error;
    }
    EXPECT_EQ(decode_all(no_header_crc).error, "");  // a header CRC of 0 is not checked
}

TEST(FitDecoder, DefinitionCountsBeyondTheDataAreRefused) {
    // 255 fields announced, none present: an error, nothing read past the data.
    FitWriter w;
    w.raw({0x40, 0, 0, 20, 0, 255});
    EXPECT_EQ(decode_all(w.finish()).error, "definition message truncated");
    FitWriter dev;
    dev.raw({0x60, 0, 0, 20, 0, 0, 200, 1, 1, 0});
    EXPECT_EQ(decode_all(dev.finish()).error, "definition message truncated");
}

TEST(FitProfile, ScalesNamesSubfieldsAndComponents) {
    FitWriter w;
    w.define(0, 21, {{253, 4, base::kUint32}, {0, 1, base::kEnum}, {1, 1, base::kEnum}, {3, 4, base::kUint32}});
    w.data(0, {500u, 0, 0, 1});  // timer start, data read as timer_trigger "auto"
    w.define(1, 20,
             {{253, 4, base::kUint32}, {2, 2, base::kUint16}, {6, 2, base::kUint16}, {8, 3, base::kByte},
              {18, 1, base::kUint8}});
    // altitude 2600 -> 20 m, speed 5144 -> 5.144 m/s; compressed speed/distance: speed 250
    // (2.5 m/s), distance 4000/16 = 250 m; cycles 250.
    w.data(1, {501u, 2600, 5144, {250 & 0xFF, (250 >> 8) | ((4000 & 0xF) << 4), 4000 >> 4}, 250});
    // cycles roll over 255 -> 4: total_cycles accumulates to 260.
    w.data(1, {502u, 2600, 5144, {250 & 0xFF, (250 >> 8) | ((4100 & 0xF) << 4), 4100 >> 4}, 4});
    const Decoded d = decode_all(w.finish());
    ASSERT_EQ(d.error, "");
    const FitDecodedMessage& event = d.messages[0];
    EXPECT_EQ(event.kind, "Event");
    EXPECT_EQ(field_named(event, "event")->value.text, "timer");
    EXPECT_EQ(field_named(event, "event_type")->value.text, "start");
    EXPECT_EQ(field_named(event, "timer_trigger")->value.text, "auto");
    EXPECT_EQ(field_named(event, "timestamp")->value.i, fit_time_ms(500));

    const FitDecodedMessage& r = d.messages[1];
    EXPECT_EQ(r.kind, "Record");
    EXPECT_DOUBLE_EQ(field_named(r, "altitude")->value.f, 20.0);
    EXPECT_EQ(field_named(r, "altitude")->units, "m");
    EXPECT_DOUBLE_EQ(field_named(r, "enhanced_altitude")->value.f, 20.0);
    EXPECT_EQ(field_named(r, "enhanced_altitude")->number, 78);
    EXPECT_DOUBLE_EQ(field_named(r, "speed")->value.f, 5.144);
    EXPECT_DOUBLE_EQ(field_named(r, "enhanced_speed")->value.f, 5.144);
    EXPECT_DOUBLE_EQ(field_named(r, "speed", 1)->value.f, 2.5);  // from the compressed field
    EXPECT_DOUBLE_EQ(field_named(r, "distance")->value.f, 250.0);
    EXPECT_EQ(field_named(r, "total_cycles")->value.u, 250u);
    const FitDecodedMessage& r2 = d.messages[2];
    EXPECT_EQ(field_named(r2, "total_cycles")->value.u, 260u);
    EXPECT_DOUBLE_EQ(field_named(r2, "distance")->value.f, 4100.0 / 16);
    ASSERT_NE(field_named(r2, "compressed_speed_distance"), nullptr);  // the composite is kept
}

TEST(FitProfile, DeveloperFieldsTakeTheirDescriptions) {
    for (const bool big : {false, true}) {
        FitWriter w;
        w.describe(0, 0, 7, base::kUint16, "True COG", "deg");
        w.define(1, 20, {{253, 4, base::kUint32}}, {{7, 2, 0}, {9, 2, 0}}, big);
        w.data(1, {10u, 270, 0x0102});
        const Decoded d = decode_all(w.finish());
        ASSERT_EQ(d.error, "");
        const FitDecodedMessage& r = d.messages.back();
        const FitDecodedField* cog = field_named(r, "True COG");
        ASSERT_NE(cog, nullptr);
        EXPECT_EQ(cog->units, "deg");
        EXPECT_EQ(cog->developer_data_index, std::optional<uint8_t>(0));
        EXPECT_EQ(cog->value.kind, FitValueKind::uint16);
        EXPECT_EQ(cog->value.u, 270u);
        // Without a description: bytes under a name of its own.
        const FitDecodedField* other = field_named(r, "developer_field_0_9");
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->value.kind, FitValueKind::array);
    }
}

}  // namespace
}  // namespace tillerwise::core::imports::fit
