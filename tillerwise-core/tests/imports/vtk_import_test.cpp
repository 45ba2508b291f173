// The VTK import: one output for a log without mark records, the boat and mark split outputs of
// an RTK log, the boat log's columns, metadata, start sets and diagnostics, and the patch rule.

#include "imports/source_import.hpp"
#include "imports/vtk/vtk_import.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/writer.hpp"
#include "sw2_v4/file.hpp"

#include "vtk_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::core::imports {
namespace {

using testing::PbMessage;
using testing::VtkTrackpoint;
using testing::VtkWriter;

// Checks the VTK import from the raw log to its stored result. Logs are built with VtkWriter and
// go either through the complete import or through the decoder and the boat log builder alone, and
// the metadata, summaries and diagnostics are compared as JSON text. A log without marks gives one
// output in the result's own bytes; one with marks gives split outputs and leaves those bytes
// empty. Start sets come from snapshot records that hold both line ends. Log times are whole
// seconds from this base, while times in the JSON are milliseconds.
constexpr uint32_t IMPORT_S0 = 1'700'000'000;

// A missing key gives its own text, so the comparison fails readably instead of dereferencing
// null, and stays distinct from a stored JSON null, which reads "null".
std::string text(const json::Value* v) { return v ? json::to_text(*v) : "<absent>"; }

VtkWriter vtk_boat(int seconds) {
    VtkWriter w;
    for (int s = 0; s < seconds; ++s) {
        // Each second moves the boat 100 units of 1e-7 degree, which is 1e-5 degree north, so the
        // row at 19 s has latitude 50.00019.
        w.trackpoint({.time = IMPORT_S0 + s, .lat_e7 = 500'000'000 + 100 * s, .lon_e7 = 80'000'000, .sog = 50, .cog = 90,
                      .fix = 4});
    }
    return w;
}

// Builds a start snapshot in which either line end can be left out. Starboard is timed 2 s before
// the gun and port 3 s after it, so the two offsets differ in size and direction. An end that is
// left out is read back as null.
PbMessage snapshot(uint32_t gun, bool port, bool stbd) {
    PbMessage m;
    m.u(1, gun).s(3, 250).u(4, 9000).u(6, 40).s(7, 500'000'000).s(8, 80'000'000);
    if (stbd) m.u(9, gun - 2).s(10, 500'010'000).s(11, 80'010'000);
    if (port) m.u(12, gun + 3).s(13, 500'000'000).s(14, 80'020'000);
    return m;
}

Result<NativeImportSourceResult> import(const VtkWriter& w, std::optional<json::Value> patch = std::nullopt) {
    NativeImportSourceRequest request;
    request.provider_id = "vtk";
    request.file_name = "race.vtk";
    request.bytes = w.bytes;
    request.metadata_patch = std::move(patch);
    return parse_native_import_source(std::move(request), 0.0);
}

TEST(VtkImport, LogWithoutMarksGivesOneOutputWithItsStartData) {
    VtkWriter w = vtk_boat(20);
    // The button and timer records carry no time of their own here. They follow the last
    // trackpoint, and the button event checked below has that row's time and position, 19 s and
    // 50.00019.
    w.button(2).timer(3, 0);
    // The first snapshot lacks the port end, so it is kept as a snapshot but makes no line set.
    // The second is complete and supplies the start.
    w.record(28, snapshot(IMPORT_S0 + 5, false, true)).record(28, snapshot(IMPORT_S0 + 10, true, true));
    auto out = import(w);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->provider_id, "vtk");
    // Without marks nothing is split off, and the file opened next is the result's own bytes.
    EXPECT_TRUE(out->split_outputs.empty());
    auto opened = sw2_v4::open_sw2_v4_bytes(out->bytes, sw2_v4::kDefaultDecodedCacheBudget);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)->row_count(), 20u);
    EXPECT_EQ(text(out->summary.find("rows")), "20");
    // No quaternion: heel, pitch, heading and q1 to q4 are left out; the snapshots make it an
    // RTK log.
    EXPECT_EQ(text(out->summary.find("importedValueKeys")),
              R"(["cog","sog","start_ocs","start_snapshot_boat_latitude_offset_e7",)"
              R"("start_snapshot_boat_longitude_offset_e7","start_snapshot_bow_dtl_m","start_snapshot_bow_dtl_valid",)"
              R"("start_snapshot_cog_deg","start_snapshot_gun_time_offset_s","start_snapshot_port_fix_time_offset_s",)"
              R"("start_snapshot_port_latitude_offset_e7","start_snapshot_port_longitude_offset_e7",)"
              R"("start_snapshot_present_mask","start_snapshot_sequence","start_snapshot_sog_kn",)"
              R"("start_snapshot_stbd_fix_time_offset_s","start_snapshot_stbd_latitude_offset_e7",)"
              R"("start_snapshot_stbd_longitude_offset_e7","vtk_button_event_sequence","vtk_button_event_type",)"
              R"("vtk_fix_state","vtk_timer_event_sequence","vtk_timer_event_type","vtk_timer_seconds",)"
              R"("vtk_uptime_ms"])");
    const json::Value& meta = out->meta;
    EXPECT_EQ(text(meta.find("sourceFormat")), "\"velocitek_vtk\"");
    EXPECT_EQ(text(meta.find("firstTs")), "1700000000000");
    EXPECT_EQ(text(meta.find("vtkTimeOriginSeconds")), "1700000000");
    EXPECT_EQ(text(meta.find("vtkCoordinateOriginLatE7")), "500000000");
    EXPECT_EQ(text(meta.find("raceStartTime")), "1700000010000");  // the second snapshot, the first with both ends
    EXPECT_EQ(text(meta.find("portStartLon")), "8.002");
    const json::Value& started = *meta.find("importedStartEvents");
    EXPECT_EQ(text(started.find("raceSense")), "[]");
    EXPECT_EQ(started.find("lineSets")->as_array().size(), 1u);
    EXPECT_EQ(text(started.find("defaultStartSet")), text(&started.find("lineSets")->as_array()[0]));
    // Offsets are distances from the gun without a sign: port at +3 s gives 3000 and starboard at
    // -2 s gives 2000. The midpoint is the mean of the ends, for longitude (8.002 + 8.001) / 2 =
    // 8.0015.
    EXPECT_EQ(text(started.find("defaultStartSet")),
              R"({"midpoint":{"lat":50.0005,"lon":8.0015},"offsetsMs":{"port":3000,"stbd":2000},)"
              R"("port":{"lat":50.0,"lon":8.002,"side":"port","ts":1700000013000},)"
              R"("sourceMode":"vtk_snapshot","startReference":{"lat":50.0,"lon":8.0,"ts":1700000010000},)"
              R"("startTime":1700000010000,"stbd":{"lat":50.001,"lon":8.001,"side":"stbd","ts":1700000008000}})");
    const auto& manual = started.find("manual")->as_array();
    ASSERT_EQ(manual.size(), 2u);
    EXPECT_EQ(text(&manual[0]),
              R"({"eventType":"port_end","lat":50.00019,"lon":8.0,"sourceMode":"vtk_button_pin","ts":1700000019000})");
    const auto& snapshots = meta.find("vtkRtkStartSnapshots")->as_array();
    // Both snapshots are listed, the incomplete one with a null port end, whereas only one counts
    // as complete in the metadata below.
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(text(snapshots[0].find("port")), "null");
    EXPECT_EQ(text(snapshots[0].find("startState")), "\"clear\"");
    // The stored 250 is in hundredths, hence 2.5.
    EXPECT_EQ(text(snapshots[0].find("bowDtlM")), "2.5");
    EXPECT_EQ(text(meta.find("vtkMeta")->find("rtkCompleteStartSnapshots")), "1");
    EXPECT_EQ(text(meta.find("vtkMeta")->find("lastHardwareDescription")), "null");
}

TEST(VtkImport, StarboardMarksOnlyGiveBoatAndOneMarkSplit) {
    VtkWriter w = vtk_boat(30);
    // Ten starboard marks and no port mark: the result is the boat and one mark output, with no
    // empty output for port.
    for (int s = 0; s < 10; ++s) w.mark(1, IMPORT_S0 + s, 0, 50.001 + s * 1e-5, 8.001);
    auto out = import(w, json::Value::object());
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->split_outputs.size(), 2u);
    // The data is in the splits, so the result's own bytes stay empty. Its row count is the sum
    // over the splits, 30 + 10 = 40.
    EXPECT_TRUE(out->bytes.empty());
    const auto& boat_split = out->split_outputs[0];
    const auto& rc = out->split_outputs[1];
    EXPECT_EQ(boat_split.split_kind, "velocitek_rtk_boat_split");
    EXPECT_EQ(rc.split_kind, "velocitek_rtk_mark_split");
    EXPECT_EQ(text(boat_split.summary.find("rows")), "30");
    EXPECT_EQ(text(out->summary.find("rows")), "40");
    EXPECT_EQ(text(out->summary.find("splitOutputs")), "2");
    EXPECT_EQ(rc.team_name, "RC");
    auto opened = sw2_v4::open_sw2_v4_bytes(rc.bytes, sw2_v4::kDefaultDecodedCacheBudget);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)->row_count(), 10u);
    // The starboard mark has number 2 even when it is the only mark in the log.
    EXPECT_EQ(text(rc.meta.find("boatNumber")), "2");
    EXPECT_EQ(text(rc.meta.find("vtkRtkMarkSide")), "\"stbd\"");
    EXPECT_EQ(text(rc.meta.find("timeZone")), "\"UTC\"");
    EXPECT_EQ(text(rc.meta.find("headerComments")),
              "\"Velocitek RTK start-line endpoint movement | Source: race.vtk | Mark: RC\"");
    EXPECT_EQ(text(rc.summary.find("importedValueKeys")), R"(["cog","sog"])");
    // The mark output has the same time origin as the boat log.
    EXPECT_EQ(text(rc.meta.find("vtkTimeOriginSeconds")), "1700000000");
    EXPECT_EQ(text(out->diagnostics.find("stbdMarkRows")), "10");
    EXPECT_EQ(text(out->diagnostics.find("portMarkRows")), "0");
    EXPECT_EQ(text(out->diagnostics.find("parserDiagnostics")->find("rtkValidStbdMarks")), "10");
}

TEST(VtkImport, MetadataPatchSkipsBlankAndNullMembers) {
    // Blank text and null both leave the default title in place; only text with content replaces
    // it.
    for (const auto& [value, title] : std::vector<std::pair<json::Value, std::string>>{
             {json::Value::string("   "), "No Title"},
             {json::Value(), "No Title"},
             {json::Value::string("Race 4"), "Race 4"},
         }) {
        json::Value patch = json::Value::object();
        patch.set("headerTitle", value);
        auto out = import(vtk_boat(3), std::move(patch));
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->meta.find("headerTitle")->as_string(), title);
    }
}

TEST(VtkImport, DiagnosticsOfAPlainLog) {
    VtkWriter w = vtk_boat(4);
    // One trackpoint at (0, 0), which is skipped as a row, and one empty record. Both still count
    // as records: 4 + 1 + 1 and the two below make 8.
    w.trackpoint({.time = IMPORT_S0 + 9, .lat_e7 = 0, .lon_e7 = 0}).payload({});
    // The serial number 4000000000 is above the signed 32-bit maximum of 2147483647 and must come
    // back unsigned. Field 2 is left out, which gives the null hardwareId, and the negative values
    // check that the sign survives.
    w.record(17, PbMessage().i(1, 7).i(3, -45).u(4, 4000000000u)).record(18, PbMessage().s(1, -3));
    auto decoded = decode_vtk_records(w.bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    // Decoding and building are called directly, so the diagnostics are those of the boat log
    // alone.
    NativeImportParseResult boat_log = build_vtk_boat_log(*decoded, "race.vtk", std::nullopt);
    const json::Value& d = boat_log.diagnostics;
    EXPECT_EQ(text(d.find("fixStateCounts")), R"({"1":0,"2":0,"3":0,"4":4})");
    EXPECT_EQ(text(d.find("skippedInvalidCoreRows")), "1");
    EXPECT_EQ(text(d.find("emptyRecords")), "1");
    EXPECT_EQ(text(d.find("records")), "8");
    EXPECT_EQ(text(d.find("valueColumns")), "3");
    EXPECT_EQ(text(d.find("rtkVariant")), "false");
    for (const char* key : {"rtkMarkRecords", "rtkStartSets", "rtkGunSnapshots", "portMarkRows", "stbdMarkRows"}) {
        EXPECT_EQ(text(d.find(key)), "0") << key;
    }
    EXPECT_EQ(text(boat_log.meta.find("vtkMeta")->find("lastHardwareDescription")),
              R"({"firmwareId":-45,"hardwareId":null,"modelId":7,"serialNumber":4000000000})");
    EXPECT_EQ(text(boat_log.meta.find("vtkMeta")->find("lastMagneticDeclination")), "-3");
    // The same diagnostics are also stored in the metadata, and the two copies must agree.
    EXPECT_EQ(text(boat_log.meta.find("parseDiagnostics")), text(&d));
}

// The start data is written from the decoded snapshots and events without a tree: its stored
// bytes and its text are those of the tree the snapshot, start set and event values make.
TEST(VtkImport, StartDataIsStoredAsItsTree) {
    VtkWriter w = vtk_boat(30);
    // These four calls leave three start events, as checked at the end of the test.
    w.button(1).button(2).timer(3, 0).button(7);
    // The snapshots cover one missing end, both ends, a port end at (0, 0) with no starboard end,
    // and a complete one with a port latitude below the boat's.
    w.record(28, snapshot(IMPORT_S0 + 5, false, true))
        .record(28, snapshot(IMPORT_S0 + 10, true, true))
        .record(28, PbMessage().u(1, IMPORT_S0 + 12).s(3, -130).u(5, 3).u(12, IMPORT_S0 + 11).s(13, 0).s(14, 0))
        .record(28, PbMessage().u(1, IMPORT_S0 + 20).s(3, 32767).u(9, IMPORT_S0 + 19).s(10, 500'010'000).s(11, 80'010'000)
                        .u(12, IMPORT_S0 + 21).s(13, 499'990'000).s(14, 80'020'000))
        .record(28, PbMessage().u(3, 100));  // no gun time: no snapshot
    // A log whose only snapshot lacks the port end covers the other shape: a null default set,
    // with empty lists of line sets and manual events.
    const VtkWriter no_complete_set = [] {
        VtkWriter only_stbd = vtk_boat(5);
        only_stbd.record(28, snapshot(IMPORT_S0 + 2, false, true));
        return only_stbd;
    }();
    // The cast gives both pointers one type; without it the list would mix const and non-const
    // pointers and its element type could not be deduced.
    for (const VtkWriter* log : {static_cast<const VtkWriter*>(&w), &no_complete_set}) {
        auto decoded = decode_vtk_records(log->bytes);
        ASSERT_TRUE(decoded) << decoded.error();
        json::Array snapshots, line_sets, manual;
        for (const VtkStartSnapshot& s : decoded->start_snapshots) {
            snapshots.push_back(vtk_start_snapshot_json(s));
            // A snapshot without both ends gives a null set, which must stay out of the list.
            if (json::Value set = vtk_start_set_json(s); !set.is_null()) line_sets.push_back(std::move(set));
        }
        for (const VtkStartEvent& e : decoded->start_events) manual.push_back(vtk_start_event_json(e));
        json::Value imported = json::Value::object();
        // The default set has to be copied before the next line, which moves line_sets away.
        imported.set("defaultStartSet", line_sets.empty() ? json::Value() : line_sets.front());
        imported.set("lineSets", json::Value::array(std::move(line_sets)));
        imported.set("manual", json::Value::array(std::move(manual)));
        imported.set("raceSense", json::Value::array());
        const json::Value expected_imported = std::move(imported);
        const json::Value expected_snapshots = json::Value::array(std::move(snapshots));

        const NativeImportParseResult boat = build_vtk_boat_log(*decoded, "race.vtk", std::nullopt);
        for (const auto& [key, expected] :
             {std::pair{"importedStartEvents", &expected_imported}, std::pair{"vtkRtkStartSnapshots", &expected_snapshots}}) {
            const json::Value* stored = boat.meta.find(key);
            ASSERT_NE(stored, nullptr) << key;
            EXPECT_EQ(json::to_text(*stored), json::to_text(*expected)) << key;
            // Equal text is not enough: the canonical encoding must also match byte for byte.
            EXPECT_EQ(*json::portable_binary::encode_canonical_value(*stored),
                      *json::portable_binary::encode_canonical_value(*expected))
                << key;
            EXPECT_EQ(*stored, *expected) << key;  // read as its tree
        }
    }
    auto decoded = decode_vtk_records(w.bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    // The counts show that the comparisons above did not pass merely because the lists were empty.
    // Five snapshot records give four snapshots, as the one without a gun time is dropped.
    EXPECT_EQ(decoded->start_snapshots.size(), 4u);
    EXPECT_EQ(decoded->start_events.size(), 3u);
}

TEST(VtkImport, StartSetMidpointTakesTheShorterArcAcrossTheAntimeridian) {
    VtkStartSnapshot s;
    s.gun_time = 1'000'000;
    // Port lies 3000 ms before the gun and starboard 2000 ms after it, the reverse of the snapshot
    // helper, and the offsets are again positive.
    s.port = {true, 997'000, 10.0, 179.9};
    s.stbd = {true, 1'002'000, 10.2, -179.9};
    const json::Value set = vtk_start_set_json(s);
    // The ends are 0.2 degree apart across the antimeridian, so the midpoint is -180.0 and not the
    // plain mean of 0.
    EXPECT_EQ(text(set.find("midpoint")), R"({"lat":10.1,"lon":-180.0})");
    EXPECT_EQ(text(set.find("offsetsMs")), R"({"port":3000,"stbd":2000})");
    // No boat position is set in this snapshot, so there is no start reference, yet the set is
    // still made.
    EXPECT_EQ(text(set.find("startReference")), "null");
    // One invalid end is enough to give no set at all.
    s.stbd.valid = false;
    EXPECT_TRUE(vtk_start_set_json(s).is_null());
}

TEST(VtkImport, DecoderErrorsAreTheImportError) {
    VtkWriter w;
    w.payload({0x08, 0x01});
    auto out = import(w);
    ASSERT_FALSE(out);
    // The decoder's message reaches the caller unchanged. The tag byte 0x08 is field 1 with wire
    // type 0, since 1 * 8 + 0 = 8.
    EXPECT_EQ(out.error(), "VTK protobuf field 1 has wire type 0, expected 2.");
    // A writer with no records has no bytes at all, which is an error of its own and not an empty
    // log.
    EXPECT_EQ(import(VtkWriter()).error(), "VTK import bytes are empty.");
}

}  // namespace
}  // namespace tillerwise::core::imports
