// VTK record payloads and the decoder run: record kinds and unknown fields, the framing, the two
// time rules, validity and scaling of trackpoints, the orientation angles, fix states, unknown
// trackpoint columns, and the start-line data of RTK logs.

#include "base/le_bytes.hpp"
#include "imports/vtk/vtk_records.hpp"

#include "vtk_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

using testing::PbMessage;
using testing::VtkTrackpoint;
using testing::VtkWriter;

// This value is a multiple of 128, the float32 spacing between 2^30 and 2^31, so its negative is
// exact as a float and S0 + 1 is not. The status time checks in EntryValuesAndFloat32Exactness
// depend on that.
constexpr uint32_t S0 = 1'700'000'000;

// Takes the bytes by value so that a test can pass a braced list. The counters belong to the
// caller and add up over calls until the test resets them.
Result<VtkRecord> payload(std::vector<uint8_t> bytes, VtkPayloadCounters& counters) {
    return decode_vtk_record_payload(bytes, counters);
}

// Copies a column through its index operator into a plain vector, so that it can be compared whole
// or sliced with iterators.
template <typename T>
std::vector<T> values_of(const VtkColumn<T>& column) {
    std::vector<T> out;
    for (std::size_t i = 0; i < column.size(); ++i) out.push_back(column[i]);
    return out;
}

// Looks a column up by name and marks the test as failed when it is absent. The static empty
// column gives the returned reference an object that outlives the call.
const VtkColumn<float>& column(const VtkDecodedLog& log, const std::string& name) {
    for (const auto& [key, values] : log.values) {
        if (key == name) return values;
    }
    static const VtkColumn<float> none;
    ADD_FAILURE() << "no column " << name;
    return none;
}

TEST(VtkRecordPayload, KindsFieldsAndErrors) {
    VtkPayloadCounters c;
    // A tag byte is the field number times 8 plus the wire type: 0x0A is field 1,
    // length-delimited, with a two-byte body. In the body 0x08 is field 1 as a varint, here 5.
    auto r = payload({0x0A, 0x02, 0x08, 0x05}, c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, VtkRecordType::trackpoint);
    EXPECT_EQ(r->fields[1], 5u);
    EXPECT_FALSE(r->fields[2]);

    // A trackpoint with an empty body keeps its kind, while a payload with no bytes at all is an
    // empty record and not an error.
    r = payload({0x0A, 0x00}, c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, VtkRecordType::trackpoint);
    r = payload({}, c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, VtkRecordType::empty);

    // The fields hold raw varints, and vtk_s32 undoes the zigzag coding: raw 1 is -1.
    r = payload({0x0A, 0x02, 0x18, 0x01}, c);
    EXPECT_EQ(vtk_s32(*r->fields[3]), -1);
    // 0x82 0x01 is the varint 130, which is field 16 with wire type 2. With two kinds in one
    // payload the later one wins, and field 1 reads 1 from the button, not 3 from the timer.
    r = payload({0x12, 0x02, 0x08, 0x03, 0x82, 0x01, 0x02, 0x08, 0x01}, c);  // timer, then button
    EXPECT_EQ(r->type, VtkRecordType::button_event);
    EXPECT_EQ(r->fields[1], 1u);
    // The counters were not reset in this test, so this covers all the payloads above it.
    EXPECT_EQ(c.unknown_fields, 0u);

    // Errors give the position of the bytes that are missing. In 0A 03 08 the body should start at
    // byte 2 and hold 3 bytes, but one is left.
    for (const auto& [bytes, message] : std::vector<std::pair<std::vector<uint8_t>, std::string>>{
             {{0x08, 0x01}, "VTK protobuf field 1 has wire type 0, expected 2."},
             {{0x0A, 0x01, 0x00}, "VTK protobuf field number 0 is invalid."},
             {{0x0A, 0x01, 0x02}, "VTK protobuf field number 0 is invalid."},
             {{0x00}, "VTK protobuf field number 0 is invalid."},
             {{0x0A, 0x02, 0x0A, 0x00}, "VTK protobuf field 1 has wire type 2, expected 0."},
             {{0x0A, 0x03, 0x08}, "Truncated VTK protobuf length-delimited field at byte 2, length 3."},
             {{0x0A, 0x01, 0x08}, "Truncated VTK protobuf varint at byte 1."},  // position inside the body
         }) {
        VtkPayloadCounters fresh;
        auto bad = payload(bytes, fresh);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), message);
    }
}

TEST(VtkRecordPayload, UnknownFieldsAndKinds) {
    VtkPayloadCounters c;
    // 0xA0 0x01 is the varint 160, or 20 * 8 + 0. An unknown scalar inside a known kind is counted
    // and also kept with its field number.
    auto r = payload({0x0A, 0x03, 0xA0, 0x01, 0x05}, c);  // trackpoint field 20 as a varint
    ASSERT_TRUE(r);
    ASSERT_EQ(r->retained.size(), 1u);
    EXPECT_EQ(r->retained[0].value, 5u);
    EXPECT_EQ(r->retained[0].field, 20u);
    EXPECT_EQ(c.unknown_fields, 1u);
    EXPECT_EQ(c.retained_unknown_scalar_fields, 1u);

    c = {};
    // 0xA2 0x01 is 162, or 20 * 8 + 2. A length-delimited unknown field is skipped over by its
    // length and counted, but nothing is retained.
    r = payload({0x0A, 0x03, 0xA2, 0x01, 0x00}, c);  // the same field length-delimited
    EXPECT_TRUE(r->retained.empty());
    EXPECT_EQ(c.unknown_fields, 1u);
    EXPECT_EQ(c.retained_unknown_scalar_fields, 0u);

    c = {};
    r = payload({0x3A, 0x04, 0x08, 0x07, 0x10, 0x09}, c);  // kind 7
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, VtkRecordType::unknown);
    EXPECT_EQ(r->kind, 7u);
    ASSERT_EQ(r->retained.size(), 2u);
    EXPECT_EQ(r->retained[1].value, 9u);
    EXPECT_EQ(r->retained[1].field, 2u);
    // The unknown kind counts once. The two scalars in its body raise the retained count but not
    // this one.
    EXPECT_EQ(c.unknown_fields, 1u);
    EXPECT_EQ(c.retained_unknown_scalar_fields, 2u);

    c = {};
    // 0x38 is field 7 as a varint. Without a length-delimited body it does not set a record kind,
    // so the record stays empty.
    r = payload({0x38, 0x05}, c);  // unknown top-level varint
    EXPECT_EQ(r->type, VtkRecordType::empty);
    EXPECT_EQ(c.unknown_fields, 1u);

    c = {};
    // 0xDA 0x01 is 218, or 27 * 8 + 2, with a four-byte body. FF FF 03 decodes as 127 + 127 * 128
    // + 3 * 16384 = 65535. The last two bytes follow that body at the top level and leave the kind
    // as it is.
    r = payload({0xDA, 0x01, 0x04, 0x48, 0xFF, 0xFF, 0x03, 0x50, 0x01}, c);  // kind 27: field 9, field 10
    EXPECT_EQ(r->type, VtkRecordType::rtk_status);
    EXPECT_EQ(r->fields[9], 65535u);
}

TEST(VtkDecode, FramingAndEmptyLogs) {
    // A record is a two-byte little-endian length and then its payload. 05 00 announces five bytes
    // from byte 2, and 00 00 is a complete record with an empty payload, which is why the last
    // message counts one record.
    for (const auto& [bytes, message] : std::vector<std::pair<std::vector<uint8_t>, std::string>>{
             {{}, "VTK import bytes are empty."},
             {{0x05}, "Truncated VTK record length prefix at byte 0."},
             {{0x05, 0x00, 0x08}, "Truncated VTK record payload at byte 2, length 5."},
             {{0x00, 0x00}, "VTK has no valid trackpoints: records=1, trackpoints=0, skipped invalid core rows=0."},
         }) {
        auto r = decode_vtk_records(bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), message);
    }
    // Rows without field 1 have times but no origin, unless an RTK-only record gives one.
    VtkWriter w;
    // Field 2 alone gives these rows a nonzero time, so they are not dropped like the row at time
    // 0 in TimeRulesAndValidity. What they lack is a Unix second to serve as the origin.
    w.record(1, PbMessage().u(2, 5).s(3, 10).s(4, 10)).record(1, PbMessage().u(2, 500).s(3, 10).s(4, 10));
    EXPECT_EQ(decode_vtk_records(w.bytes).error(), "VTK has no valid Unix-second time origin.");
    // The writer still holds the two rows, so the next decode reads the whole log again with the
    // status record at its end. An origin may therefore come after the rows that need it.
    w.record(27, PbMessage().u(1, S0));
    auto r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->time_origin, S0);
    EXPECT_TRUE(r->counters.rtk_variant);
}

TEST(VtkDecode, TimeRulesAndValidity) {
    VtkWriter plain;
    // In a plain log the sub-second field counts centiseconds, so 50 adds 500 ms. Speed is in
    // tenths, 123 giving 12.3, and course is in whole degrees wrapped at 360, 725 giving 5.
    plain.trackpoint({.time = S0, .sub = 50, .lat_e7 = 500'000'000, .lon_e7 = 80'000'000, .sog = 123, .cog = 725})
        .trackpoint({.time = S0 + 1, .lat_e7 = 0, .lon_e7 = 0})
        .trackpoint({.time = S0 + 2, .lat_e7 = 900'000'001, .lon_e7 = 1})
        .trackpoint({.time = S0 + 3, .lat_e7 = 0, .lon_e7 = 1})
        .record(1, PbMessage().s(3, 5).s(4, 5));  // time 0
    auto r = decode_vtk_records(plain.bytes);
    ASSERT_TRUE(r) << r.error();
    // The first and fourth trackpoints remain. A position of 0, 0 is invalid, but latitude 0 with
    // another longitude is accepted; 900'000'001 is one unit beyond 90 degrees.
    ASSERT_EQ(r->ts.size(), 2u);
    EXPECT_EQ(r->ts[0], 1'700'000'000'500.0);
    EXPECT_EQ(r->lat[0], 50.0);
    EXPECT_FLOAT_EQ(r->sog[0], 12.3f);
    EXPECT_EQ(r->cog[0], 5.0f);
    // The fourth trackpoint was written without a speed, and an absent value becomes NaN, not 0.
    EXPECT_TRUE(std::isnan(r->sog[1]));
    EXPECT_EQ(r->counters.skipped_invalid_core_rows, 3u);
    EXPECT_FALSE(r->counters.rtk_variant);
    EXPECT_EQ(r->origin_lat_e7, 500'000'000);
    EXPECT_EQ(r->values.size(), 5u);
    EXPECT_EQ(r->values[0].first, "vtk_centiseconds");

    VtkWriter rtk;
    // In an RTK log the sub-second field is an uptime in ms, measured from the first uptime seen
    // in the same second. 5200 gives +200, 6500 would give +1500 and is held at 999, and 6600
    // starts second 101 at +0. The step back to 4000 also stays at +0.
    for (auto [s, u] : {std::pair{100u, 5000u}, {100u, 5200u}, {100u, 6500u}, {101u, 6600u}, {101u, 4000u}}) {
        rtk.trackpoint({.time = s, .sub = u, .lat_e7 = 10, .lon_e7 = 10, .cog = 36050});
    }
    // This is the one record here that is not a trackpoint, and it switches the log to the RTK
    // rules. It comes last, so the decoder has to choose the rule from the whole log and not from
    // what it has read so far.
    rtk.gun(200);
    r = decode_vtk_records(rtk.bytes);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->counters.rtk_variant);
    EXPECT_EQ(values_of(r->ts), (std::vector<double>{100000, 100200, 100999, 101000, 101000}));
    // RTK logs give the course in hundredths of a degree: 36050 is 360.5, wrapped to 0.5.
    EXPECT_FLOAT_EQ(r->cog[0], 0.5f);
    EXPECT_EQ(r->values[0].first, "vtk_uptime_ms");
    // The column keeps the raw uptime although the row's time was held at 999 ms.
    EXPECT_EQ(r->values[0].second[2], 6500.0f);
    EXPECT_EQ(r->time_origin, 100u);  // the first positive candidate, a trackpoint
}

TEST(VtkDecode, OrientationAngles) {
    struct Case {
        int32_t q[4];
        float heel, pitch, heading;
    };
    // Components are in thousandths and are not normalised: 0.707 squared twice is 0.999698, so
    // the yaw is 89.983 degrees and not 90. Heading is the negated yaw wrapped to 360, giving
    // 270.017. Pitch is negated as well, heel is not.
    const Case cases[] = {
        {{707, 0, 0, 707}, 0.0f, 0.0f, 270.017f},
        {{966, 259, 0, 0}, 30.025f, 0.0f, 0.0f},
        {{966, 0, 259, 0}, 0.0f, -30.026f, 0.0f},
    };
    VtkWriter w;
    for (const Case& c : cases) {
        VtkTrackpoint t{.time = S0, .lat_e7 = 10, .lon_e7 = 10, .with_q = true};
        std::copy(std::begin(c.q), std::end(c.q), t.q);
        w.trackpoint(t);
    }
    // Fields 7 to 10 carry q1 to q4. With one of them missing no angle can be formed, so all three
    // are NaN, while the components that are present keep their values in their own columns.
    w.record(1, PbMessage().u(1, S0).s(3, 10).s(4, 10).s(7, 707).s(8, 0).s(9, 0));  // no q4
    auto r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_NEAR(r->heel[i], cases[i].heel, 1e-3) << i;
        EXPECT_NEAR(r->pitch[i], cases[i].pitch, 1e-3) << i;
        EXPECT_NEAR(r->heading[i], cases[i].heading, 1e-3) << i;
    }
    EXPECT_TRUE(std::isnan(r->heel[3]) && std::isnan(r->pitch[3]) && std::isnan(r->heading[3]));
    EXPECT_FLOAT_EQ(column(*r, "vtk_quaternion_q1")[3], 0.707f);
    EXPECT_TRUE(std::isnan(column(*r, "vtk_quaternion_q4")[3]));
}

TEST(VtkDecode, FixStatesAndUnknownTrackpointColumns) {
    VtkWriter w;
    // The -1 entries are rows without a fix state; they appear in no count below.
    const int64_t fixes[] = {4, 4, -1, 3, -1, -1, -1, -1};
    for (int row = 0; row < 8; ++row) {
        PbMessage extra;
        if (row >= 5) extra.u(40, row == 7 ? 7 : 9);
        if (row == 6) extra.u(12, 1).u(12, 2);  // the later value of a row wins
        w.trackpoint({.time = S0 + static_cast<uint32_t>(row), .lat_e7 = 10, .lon_e7 = 10, .fix = fixes[row]}, extra);
    }
    auto r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    // States 1 to 4 are counted at index state - 1: one row with 3 and two rows with 4.
    EXPECT_EQ(r->counters.fix_state_counts, (std::array<uint32_t, 4>{0, 0, 1, 2}));
    ASSERT_EQ(r->change_series.size(), 1u);
    const auto& fix = r->change_series[0];
    EXPECT_EQ(fix.key, "vtk_fix_state");
    // A change series stores a point only where the value differs from the last one. Row 1 repeats
    // 4 and row 2 has no value, so the points are row 0 with 4 and row 3 with 3.
    ASSERT_EQ(fix.length, 2u);
    EXPECT_EQ(*read_le<uint32_t>(fix.idx_bytes, 1), 3u);
    EXPECT_EQ(*read_le<float>(fix.val_bytes, 0), 4.0f);
    EXPECT_EQ(*read_le<float>(fix.val_bytes, 1), 3.0f);
    // Two raw columns follow the five fixed ones. They are ordered by field number, since field 40
    // is met first, on row 5, yet stands after field 12.
    ASSERT_EQ(r->values.size(), 7u);
    EXPECT_EQ(r->values[5].first, "vtk_record_1_field_12_raw");
    EXPECT_EQ(r->values[6].first, "vtk_record_1_field_40_raw");
    const std::vector<float> f40 = values_of(r->values[6].second);
    for (int row = 0; row < 5; ++row) EXPECT_TRUE(std::isnan(f40[row])) << row;
    // Raw columns hold codes numbered from 1 in order of first appearance: 9, 9, 7 becomes 1, 1,
    // 2. The codebook maps the codes back to exact integers as text.
    EXPECT_EQ(std::vector<float>(f40.begin() + 5, f40.end()), (std::vector<float>{1, 1, 2}));
    // Field 12 was written as 1 and then 2 on this row. The code is 1 because the overwritten
    // value takes no code.
    EXPECT_EQ(r->values[5].second[6], 1.0f);
    EXPECT_EQ(json::to_text(*r->integer_codebooks.find("vtk_record_1_field_40_raw")), R"({"1":"9","2":"7"})");
    EXPECT_EQ(r->column_metadata.find("vtk_record_1_field_40_raw")->find("source")->as_string(), "VTK scalar");
    EXPECT_EQ(r->column_metadata.find("vtk_fix_state")->find("enum")->find("4")->as_string(), "RTK");
}

TEST(VtkDecode, StartEventsTakeTheLastValidTrackpoint) {
    VtkWriter w;
    // The first timer event precedes any trackpoint, so it has no time or position to take. It
    // still counts as an expired event but gives no start event.
    w.timer(3, 0).point(S0, 50.0, 8.0).timer(3, 0).timer(1, 60).button(1).button(2).button(9);
    w.trackpoint({.time = S0 + 1, .lat_e7 = 0, .lon_e7 = 0}).button(2);
    // These rows have another latitude, which shows that an event looks back and not ahead. They
    // also make room: the four button events need four rows of their own, or the decode is
    // refused.
    for (uint32_t s = 2; s < 6; ++s) w.point(S0 + s, 50.1, 8.0);
    auto r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    const auto& c = r->counters;
    EXPECT_EQ(c.events_without_trackpoint, 1u);
    EXPECT_EQ(c.timer_expired_events, 2u);
    EXPECT_EQ(c.timer_other_events, 1u);
    EXPECT_EQ(c.button_rc_events, 1u);
    EXPECT_EQ(c.button_pin_events, 2u);
    EXPECT_EQ(c.button_other_events, 1u);
    // One timer expiry and three button events produce start events. Timer type 1 and button 9 are
    // counted as other and produce none.
    ASSERT_EQ(r->start_events.size(), 4u);
    EXPECT_EQ(r->start_events[0].kind, "start_time");
    EXPECT_EQ(r->start_events[0].source, "vtk_timer_expired");
    EXPECT_EQ(r->start_events[1].kind, "stbd_end");
    EXPECT_EQ(r->start_events[3].time, uint64_t{S0} * 1000);  // the invalid trackpoint is passed over
    EXPECT_EQ(r->start_events[3].lat, 50.0);
}

TEST(VtkDecode, MarkObservationsJoinTheirSides) {
    // Side 2 is port and side 1 starboard. The third argument is an uptime that follows the
    // trackpoint rule: 21100 is 600 ms after 20500 in the same second, and 21200 falls in the next
    // second and adds nothing.
    VtkWriter w;
    w.point(S0 + 100, 37.0, -122.0)
        .mark(2, S0 + 100, 20500, 37.3, -122.4)
        .mark(2, S0 + 100, 21100, 37.3, -122.4)
        .mark(2, S0 + 101, 21200, 37.3, -122.4)
        .mark(1, S0 + 100, 0, 0.0, 0.0)
        .mark(7, S0 + 100, 0, 37.3, -122.4)
        .record(5, PbMessage().u(3, 1).s(5, 10).s(6, 10));  // neither time field
    for (uint32_t s = 101; s < 104; ++s) w.point(S0 + s, 37.0, -122.0);
    auto r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->port.times, (std::vector<double>{1'700'000'100'000, 1'700'000'100'600, 1'700'000'101'000}));
    EXPECT_DOUBLE_EQ(r->port.lat[0], 37.3);
    EXPECT_DOUBLE_EQ(r->port.lon[0], -122.4);
    EXPECT_TRUE(r->stbd.times.empty());
    EXPECT_EQ(r->counters.rtk_mark_records, 6u);
    EXPECT_EQ(r->counters.rtk_valid_port_marks, 3u);
    // The three are the starboard mark at 0, 0, the mark with side 7 and the record without a
    // time. They count as mark records but join neither side.
    EXPECT_EQ(r->counters.rtk_invalid_marks, 3u);
    // Still marks have speed 0 and course 0; the first takes its values from the second.
    EXPECT_EQ(r->port.sog.size(), 3u);
    EXPECT_EQ(r->port.sog[0], 0.0f);
    EXPECT_EQ(r->port.cog[0], 0.0f);
    EXPECT_EQ(r->counters.rtk_port_mark_sog_finite, 3u);
}

TEST(VtkDecode, MarkMotion) {
    VtkMarkObservationSet set;
    set.times = {0, 1000, 1000, 3000};
    set.lat = {10.0, 10.0001, 10.0001, 10.0001};
    set.lon = {20.0, 20.0, 20.0, 20.001};
    compute_vtk_mark_motion(set);
    // The expected distance is 0.0001 degree of latitude, about 11.12 m. It is covered in one
    // second, so the speed is about 21.6 knots.
    const double metres = 12'742'017.6 / 2 * 0.0001 * std::numbers::pi / 180;
    EXPECT_NEAR(set.sog[0], metres * 1.9438444924406, 1e-3);
    // Row 0 has nothing before it and takes its speed and course from row 1.
    EXPECT_NEAR(set.sog[1], set.sog[0], 1e-6);
    EXPECT_EQ(set.cog[0], 0.0f);
    // Row 2 shares its time with row 1 and looks ahead to row 3, due east.
    EXPECT_NEAR(set.cog[2], 90.0, 0.01);
    EXPECT_NEAR(set.cog[3], set.cog[2], 1e-3);
    // Across the antimeridian the course is eastward over 0.02 degree, not the long way round.
    set.lon = {179.99, -179.99, -179.99, -179.99};
    set.lat = {0, 0, 0, 0};
    compute_vtk_mark_motion(set);
    EXPECT_NEAR(set.cog[0], 90.0, 1e-3);
    EXPECT_NEAR(set.sog[0], 12'742'017.6 / 2 * 0.02 * std::numbers::pi / 180 * 1.9438444924406, 0.01);
}

TEST(VtkDecode, StartSetsAndSnapshots) {
    VtkWriter w;
    w.point(100, 37.0, -122.0);
    // Equal gun times form one start: the two guns at 100 count as two records but one set. For
    // gun 200 the port mark at 160 is 40 seconds old, but the starboard mark at 100 is 100 seconds
    // old.
    w.gun(100).gun(100).gun(200);
    w.mark(2, 99, 0, 37.3, -122.4).mark(2, 160, 0, 37.3, -122.4).mark(1, 100, 0, 37.31, -122.41);
    for (uint32_t s = 101; s < 105; ++s) w.point(s, 37.0, -122.0);
    auto r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->counters.rtk_start_sets, 1u);  // gun 200 has no starboard end within a minute
    EXPECT_EQ(r->counters.rtk_gun_time_records, 3u);

    // A snapshot for gun 200 with a starboard fix completes it; one with both fixes counts as complete.
    PbMessage stbd_only;
    stbd_only.u(1, 200).s(3, -150).u(4, 36050).u(6, 55).u(9, 198).s(10, 373'100'000).s(11, -1'224'100'000);
    PbMessage both = stbd_only;
    // The copy already has fields 1 and 3, and the values appended here win because the last value
    // of a repeated field counts. It therefore describes gun 300 with both ends.
    both.u(12, 197).s(13, 373'000'000).s(14, -1'224'000'000).u(1, 300).s(3, 32767);
    w.record(28, stbd_only).record(28, both).record(28, PbMessage().u(1, 400));  // the last lacks field 3
    r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    // The snapshot without field 3 is counted as a record, but it yields no entry in
    // start_snapshots and adds no start set.
    EXPECT_EQ(r->counters.rtk_gun_snapshots, 3u);
    EXPECT_EQ(r->counters.rtk_start_sets, 3u);  // 100 by observations, 200 and 300 with snapshots
    EXPECT_EQ(r->counters.rtk_complete_start_snapshots, 1u);
    ASSERT_EQ(r->start_snapshots.size(), 2u);
    const VtkStartSnapshot& s = r->start_snapshots[0];
    EXPECT_EQ(s.gun_time, 200'000u);
    // The distance is in hundredths of a metre, -150 giving -1.5. A valid negative distance means
    // the boat is over the line.
    EXPECT_FLOAT_EQ(s.bow_dtl_m, -1.5f);
    EXPECT_TRUE(s.bow_dtl_valid && s.ocs);
    EXPECT_FLOAT_EQ(s.cog, 0.5f);
    EXPECT_FLOAT_EQ(s.sog, 5.5f);
    EXPECT_TRUE(s.stbd.valid);
    EXPECT_EQ(s.stbd.ts, 198'000u);
    EXPECT_FALSE(s.port.valid);
    const VtkStartSnapshot& s2 = r->start_snapshots[1];
    EXPECT_FLOAT_EQ(s2.bow_dtl_m, 327.67f);
    // 32767 is still scaled to 327.67, but the distance is flagged invalid, and without a valid
    // distance the over-line flag stays false.
    EXPECT_FALSE(s2.bow_dtl_valid || s2.ocs);
}

// The points of one change series as (row, value) pairs.
std::vector<std::pair<uint32_t, float>> points(const VtkDecodedLog& log, const std::string& key) {
    // Row indices are stored as little-endian u32 and values as little-endian f32. An unknown key
    // gives an empty list, so a comparison with expected points fails cleanly.
    for (const auto& series : log.change_series) {
        if (series.key != key) continue;
        std::vector<std::pair<uint32_t, float>> out;
        for (uint32_t i = 0; i < series.length; ++i) {
            out.emplace_back(*read_le<uint32_t>(series.idx_bytes, i), *read_le<float>(series.val_bytes, i));
        }
        return out;
    }
    return {};
}

VtkWriter rows(uint32_t first, uint32_t count) {
    VtkWriter w;
    for (uint32_t s = first; s < first + count; ++s) w.point(S0 + s, 50.0, 8.0);
    return w;
}

TEST(VtkEvents, AlignmentShiftsEventsOntoDistinctRows) {
    VtkWriter w = rows(0, 5);
    w.timer(1, 10).timer(1, 20).timer(1, 30);
    VtkWriter tail = rows(5, 95);
    // Records follow one another without a log header, so the bytes of two writers can simply be
    // joined.
    w.bytes.insert(w.bytes.end(), tail.bytes.begin(), tail.bytes.end());
    auto r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    // An event belongs to the next trackpoint row. All three ask for row 5 and take 5, 6 and 7, so
    // two events move, by 1 + 2 = 3 rows in total, and their order is kept.
    EXPECT_EQ(points(*r, "vtk_timer_seconds"), (std::vector<std::pair<uint32_t, float>>{{5, 10}, {6, 20}, {7, 30}}));
    EXPECT_EQ(r->counters.same_row_collisions, 2u);
    EXPECT_EQ(r->counters.alignment_shifted_events, 2u);
    EXPECT_EQ(r->counters.alignment_shift_rows, 3u);
    EXPECT_EQ(r->counters.aligned_event_records, 3u);
    EXPECT_EQ(points(*r, "vtk_timer_event_sequence"), (std::vector<std::pair<uint32_t, float>>{{5, 1}, {6, 2}, {7, 3}}));
    EXPECT_EQ(r->column_metadata.find("vtk_timer_seconds")->find("units")->as_string(), "s");
    EXPECT_EQ(r->column_metadata.find("vtk_timer_event_type")->find("storageMode")->as_string(), "change");

    // Events past the last row are moved back so that each keeps a row of its own.
    w = rows(0, 10);
    w.button(1).button(1).button(9);
    r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    // The last event keeps row 9 and the earlier ones move back to 8 and 7, again 1 + 2 = 3 rows.
    EXPECT_EQ(points(*r, "vtk_button_event_type"), (std::vector<std::pair<uint32_t, float>>{{7, 1}, {8, 1}, {9, 9}}));
    EXPECT_EQ(r->counters.alignment_shifted_events, 2u);
    EXPECT_EQ(r->counters.alignment_shift_rows, 3u);
    EXPECT_EQ(r->counters.same_row_collisions, 0u);  // each asks for row 10, clamped to 9: 8 and 9 are later rows
    EXPECT_EQ(r->counters.button_rc_events, 2u);
    EXPECT_EQ(r->counters.button_other_events, 1u);

    // Three events are already in the log, which makes 14 for 10 rows. All button types share one
    // series, so they compete for the same rows.
    for (int k = 0; k < 11; ++k) w.button(2);
    EXPECT_EQ(decode_vtk_records(w.bytes).error(),
              "VTK vtk_button_event contains 14 records but the boat log has only 10 rows; every event cannot be "
              "represented by a unique SW2 change index.");
}

TEST(VtkEvents, EntryValuesAndFloat32Exactness) {
    VtkWriter w = rows(0, 4);
    w.record(27, PbMessage().u(1, S0 + 2).u(2, 7).u(6, 4))
        .record(27, PbMessage().u(9, 16'777'217))
        .record(26, PbMessage().u(7, 16'777'216).u(3, uint64_t{1} << 63))
        .record(26, PbMessage().u(7, 16'777'217).u(3, 5))
        .record(28, PbMessage().u(1, S0 + 3).s(3, 32767).s(13, 500'000'000 + 16'777'217))
        .record(28, PbMessage().u(1, S0 + 3).s(3, -45).s(13, 500'000'000 - 16'777'216))
        .record(28, PbMessage().u(1, S0 + 3));
    auto r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    using Points = std::vector<std::pair<uint32_t, float>>;
    // Field n sets bit n - 1: fields 1, 2 and 6 give 1 + 2 + 32 = 35, and field 9 gives 256.
    EXPECT_EQ(points(*r, "vtk_rtk_status_present_mask"), (Points{{2, 35}, {3, 256}}));  // both ask for row 4
    EXPECT_EQ(points(*r, "vtk_rtk_status_time_offset_s"), (Points{{2, 2}}));
    EXPECT_EQ(points(*r, "vtk_rtk_status_fix_state"), (Points{{2, 4}}));
    EXPECT_EQ(points(*r, "vtk_rtk_status_field_9_raw"), (Points{{3, 1}}));  // over 2^24: a code
    // 2^24 is exact in float32 and is stored as it is. 2^24 + 1 is not, so the point holds code 1
    // and the codebook has the number.
    EXPECT_EQ(points(*r, "vtk_rtk_session_field_7_raw"), (Points{{2, 16'777'216}, {3, 1}}));
    // Field 3 is coded even for a small value such as 5. The 64-bit value with its top bit set is
    // written as a signed number.
    EXPECT_EQ(json::to_text(*r->integer_codebooks.find("vtk_rtk_session_field_3_code")),
              R"({"1":"-9223372036854775808","2":"5"})");
    EXPECT_EQ(points(*r, "start_snapshot_bow_dtl_m"), (Points{{1, 327.67f}, {2, -0.45f}}));
    EXPECT_EQ(points(*r, "start_snapshot_bow_dtl_valid"), (Points{{1, 0}, {2, 1}}));
    const auto ocs = points(*r, "start_ocs");
    ASSERT_EQ(ocs.size(), 2u);
    // With an invalid distance the flag is unknown, hence NaN. NaN never equals itself, so these
    // points are checked one at a time and not as a list.
    EXPECT_TRUE(std::isnan(ocs[0].second));
    EXPECT_EQ(ocs[1].second, 1.0f);
    // Fields 1, 3 and 13 give 1 + 4 + 4096 = 4101. The third snapshot has just its gun time, and
    // it adds no point to the distance series.
    EXPECT_EQ(points(*r, "start_snapshot_present_mask"), (Points{{1, 4101}, {2, 4101}, {3, 1}}));
    // A coordinate offset of 2^24 + 1 is left out and counted; 2^24 is kept.
    EXPECT_EQ(points(*r, "start_snapshot_port_latitude_offset_e7"), (Points{{2, -16'777'216}}));
    EXPECT_EQ(r->counters.skipped_unrepresentable_event_coordinates, 1u);
    EXPECT_EQ(r->column_metadata.find("start_snapshot_port_latitude_offset_e7")->find("units")->as_string(),
              "E7 offset");

    w = rows(0, 2);
    // Unlike a coordinate offset, a time offset that float32 cannot hold fails the whole decode.
    w.gun(S0 + 16'777'217);
    EXPECT_EQ(decode_vtk_records(w.bytes).error(),
              "VTK start_gun_time_offset_s offset 16777217 cannot be represented exactly as Float32.");

    // A status time read before the time origin is known (second 0 is none) is made relative
    // to the origin found later; one that f32 cannot hold fails before a later record's.
    const auto status_then_rows = [](uint32_t first) {
        VtkWriter out;
        out.record(27, PbMessage().u(1, 0));
        const VtkWriter tail = rows(first, 2);
        out.bytes.insert(out.bytes.end(), tail.bytes.begin(), tail.bytes.end());
        return out;
    };
    w = status_then_rows(0);
    r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(points(*r, "vtk_rtk_status_time_offset_s"), (Points{{0, -1'700'000'000.0f}}));
    w = status_then_rows(1);
    // The gun's offset of 2^24 + 1 would fail too, but the status record stands earlier in the log
    // and its error must be the one reported.
    w.gun(S0 + 1 + 16'777'217);
    EXPECT_EQ(decode_vtk_records(w.bytes).error(),
              "VTK vtk_rtk_status_time_offset_s offset -1700000001 cannot be represented exactly as Float32.");
}

TEST(VtkEvents, SharedKeysOfSeveralLabelsKeepRowOrder) {
    // A port and a starboard observation with an invalid position and an unknown field 7, both
    // before the one trackpoint: their shared raw keys take the later event's value.
    VtkWriter w;
    w.record(5, PbMessage().u(3, 2).u(4, S0).s(5, 0).s(6, 0).u(7, 11));
    w.record(5, PbMessage().u(3, 1).u(4, S0).s(5, 0).s(6, 0).u(7, 22));
    w.point(S0, 50.0, 8.0);
    auto r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    // The port value 11 and the starboard value 22 get codes 1 and 2 and both fall on row 0, where
    // a series can hold one point. The later code stays, and the codebook keeps both.
    EXPECT_EQ(points(*r, "vtk_record_5_field_7_raw"), (std::vector<std::pair<uint32_t, float>>{{0, 2}}));
    EXPECT_EQ(json::to_text(*r->integer_codebooks.find("vtk_record_5_field_7_raw")), R"({"1":"11","2":"22"})");
    EXPECT_EQ(r->counters.rtk_invalid_marks, 2u);

    // Shifted points of one label land between those of another and stay in row order.
    w = rows(0, 3);
    w.record(5, PbMessage().u(3, 2).u(4, S0).s(5, 0).s(6, 0));
    w.record(5, PbMessage().u(3, 2).u(4, S0).s(5, 0).s(6, 0));
    w.record(5, PbMessage().u(3, 1).u(4, S0).s(5, 910'000'000).s(6, -1));  // latitude out of range
    r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    // The two port marks take rows 1 and 2, and the starboard mark, placed separately, takes row 2
    // as well and wins there. Its -1 enters the codebook as the unsigned 32-bit value 4294967295.
    EXPECT_EQ(points(*r, "vtk_record_5_field_6_raw"), (std::vector<std::pair<uint32_t, float>>{{1, 1}, {2, 2}}));
    EXPECT_EQ(json::to_text(*r->integer_codebooks.find("vtk_record_5_field_6_raw")), R"({"1":"0","2":"4294967295"})");
}

TEST(VtkStartLine, SignedDistanceToLine) {
    // A point about 100 m north of an east-west line.
    const double north = 50.0 + 100.0 / 111'229.0;
    // The sign follows the direction from the first end to the second: left of it is positive, so
    // north is positive on a line running east. Swapping the ends flips the sign.
    EXPECT_NEAR(signed_distance_to_line_m(north, 8.001, 50.0, 8.0, 50.0, 8.002), 100.0, 0.5);
    EXPECT_NEAR(signed_distance_to_line_m(north, 8.001, 50.0, 8.002, 50.0, 8.0), -100.0, 0.5);
    // Two equal ends define no direction, so the result is NaN, as it is for a NaN coordinate.
    EXPECT_TRUE(std::isnan(signed_distance_to_line_m(north, 8.001, 50.0, 8.0, 50.0, 8.0)));
    EXPECT_TRUE(std::isnan(signed_distance_to_line_m(NAN, 8.001, 50.0, 8.0, 50.0, 8.002)));
}

// Gives a null pointer for a missing column and does not fail the test, so that a test can also
// check that a column is absent.
const VtkColumn<float>* find_column(const VtkDecodedLog& log, const std::string& name) {
    for (const auto& [key, values] : log.values) {
        if (key == name) return &values;
    }
    return nullptr;
}

TEST(VtkStartLine, ColumnsFollowTheLineAndTheGun) {
    // The line runs east-west at 50.001 from port (west) to starboard (east); the boat sails
    // north across it. A second gun arrives on row 15.
    VtkWriter w;
    w.mark(2, S0, 0, 50.001, 8.000).mark(1, S0, 0, 50.001, 8.002).gun(S0 + 20);
    for (uint32_t i = 0; i < 31; ++i) {
        if (i == 15) w.gun(S0 + 25);
        // The boat gains 0.0001 degree a row, about 11.1 m, and reaches the line's latitude at row
        // 10.
        w.point(S0 + i, 50.0 + i * 0.0001, 8.001);
    }
    auto r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    const auto* to_start = find_column(*r, "time_to_start_s");
    ASSERT_NE(to_start, nullptr);
    EXPECT_EQ((*to_start)[0], 20.0f);
    EXPECT_EQ((*to_start)[14], 6.0f);
    // The new gun replaces the old one from this row on: 25 - 15 = 10 seconds. The countdown
    // reaches 0 at row 25 and is NaN after the gun.
    EXPECT_EQ((*to_start)[15], 10.0f);
    EXPECT_EQ((*to_start)[25], 0.0f);
    EXPECT_TRUE(std::isnan((*to_start)[26]));
    const auto* dtl = find_column(*r, "start_receiver_dtl_m");
    ASSERT_NE(dtl, nullptr);
    EXPECT_NEAR((*dtl)[0], 111.2, 0.5);    // behind the line at the first gun
    EXPECT_NEAR((*dtl)[12], -22.2, 0.5);   // over it after crossing
    EXPECT_NEAR((*dtl)[20], 111.2, 0.5);   // the new gun makes this side the right one
    EXPECT_NEAR((*find_column(*r, "start_port_fix_age_s"))[5], 5.0f, 1e-4);
    // At row 10 the boat is at the middle of the line, so the range is half of the 143 m length.
    EXPECT_NEAR((*find_column(*r, "start_port_range_m"))[10], 71.5, 0.5);
    // From row 0 the starboard end is 71.5 m east and 111.2 m north, and atan(71.5 / 111.2) is
    // 32.7 degrees.
    EXPECT_NEAR((*find_column(*r, "start_stbd_bearing_deg"))[0], 32.7, 0.1);
    const auto ocs = points(*r, "start_receiver_ocs");
    ASSERT_EQ(ocs.size(), 3u);
    EXPECT_EQ(ocs[0], (std::pair<uint32_t, float>{0, 0}));
    // The boat lies on the line at row 10, where rounding can decide the side, so the row of this
    // point is not checked. The second gun then resets the flag at row 15.
    EXPECT_EQ(ocs[1].second, 1.0f);
    EXPECT_EQ(ocs[2], (std::pair<uint32_t, float>{15, 0}));
    const auto length = points(*r, "start_line_length_m");
    ASSERT_EQ(length.size(), 1u);
    EXPECT_NEAR(length[0].second, 143.0, 0.5);
    EXPECT_NEAR(points(*r, "start_line_bearing_deg")[0].second, 90.0, 0.01);
    EXPECT_EQ(r->column_metadata.find("start_line_length_m")->find("storageMode")->as_string(), "change");
    EXPECT_EQ(json::to_text(*r->column_metadata.find("start_receiver_ocs")),
              R"({"source":"receiver side of start line","storageMode":"change"})");
    EXPECT_EQ(r->column_metadata.find("time_to_start_s")->find("source")->as_string(), "latest record 29 field 1");
}

TEST(VtkStartLine, ALineAcrossTheAntimeridian) {
    // The far end's longitude offset, -3,599,980,032, is a multiple of 256 and exact in f32.
    VtkWriter w;
    // The origin ends in 032 to make that offset exact. Between 2^31 and 2^32 float32 steps by
    // 256, and an origin of 1'799'990'000 would give an offset that is no multiple of it.
    w.trackpoint({.time = S0, .lat_e7 = 10'000, .lon_e7 = 1'799'990'032});
    w.mark(2, S0, 0, 0.0, 179.999).mark(1, S0, 0, 0.0, -179.999);
    w.trackpoint({.time = S0 + 1, .lat_e7 = 10'000, .lon_e7 = 1'799'990'032});
    auto r = decode_vtk_records(w.bytes);
    ASSERT_TRUE(r) << r.error();
    const auto length = points(*r, "start_line_length_m");
    ASSERT_EQ(length.size(), 1u);
    // The marks come after row 0, so the line is first known at row 1. The length is 0.002 degree
    // at the equator, about 222.4 m, and not the way round the globe.
    EXPECT_EQ(length[0].first, 1u);
    EXPECT_NEAR(length[0].second, 222.4, 0.2);
    EXPECT_NEAR(points(*r, "start_line_bearing_deg")[0].second, 90.0, 0.01);
    EXPECT_EQ(find_column(*r, "time_to_start_s"), nullptr);  // no gun
}

TEST(VtkDecode, TooManyUnknownTrackpointFieldsAreRefused) {
    // 4096 fields met once each over 16,385 rows would need 2^26 + 4096 cells.
    VtkWriter w;
    // A row carries one unknown field, so the log itself stays small. The cost lies in the
    // columns, which have a cell for every row, NaN where the field is absent.
    for (uint32_t row = 0; row < 16385; ++row) {
        PbMessage one;
        one.u(100 + row % 4096, 1);
        w.trackpoint({.time = S0 + row, .lat_e7 = 10, .lon_e7 = 10}, one);
    }
    auto r = decode_vtk_records(w.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "VTK has too many unknown trackpoint fields.");
}

}  // namespace
}  // namespace tillerwise::core::imports
