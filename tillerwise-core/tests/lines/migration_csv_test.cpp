// Legacy lines migration and the events CSV import.

#include "lines/legacy_migration.hpp"
#include "lines_fixture.hpp"
#include "session/lines/events_csv.hpp"

#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace tillerwise::core::lines {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Each entry tests one rule: e1 appears twice, finish_port has its time as a string, e9 has an
// unknown type, and boatNames holds a repeat and a blank. In the active map " e2" has a leading
// space and "row-3" is a position key, not an id.
constexpr std::string_view kEvents = R"({"events":[
  {"id":"e1","type":"Port End","ts":1000.4,"lat":45.1,"lon":-3.2,"source":"track"},
  {"id":"e2","type":"stbd_end","tsMs":1000,"lat":45.2,"lon":-3.2,"source":"vakaros"},
  {"type":"finish_port","tsMs":"5"},
  {"type":"start_time","ts":2000,"boatNames":["B","A","A"," "]},
  {"id":"e1","type":"Port End","ts":1000.4,"lat":45.1,"lon":-3.2,"source":"track"},
  {"id":"e9","type":"bogus","ts":1}],
  "startEvents":[{"type":"port_end","ts":1,"lat":1,"lon":1}],
  "activeEventIdByType":{"port_end":"e1","stbd_end":" e2","start_time":"row-3"}})";

TEST(LegacyMigrationTest, ConvertsDeterministically) {
    const json::Value snapshot = parse(kEvents);
    LegacyLinesMigration m = migrate_legacy_lines(snapshot, std::nullopt, 5000.5);
    // The six entries of "events" are counted and the one in "startEvents" is not. Two are
    // skipped, finish_port and e9; the repeated e1 is merged and does not count as skipped.
    EXPECT_EQ(m.source_count, 6u);
    EXPECT_EQ(m.skipped_count, 2u);
    // e1 twice gives one observation; the start time gives one per boat name.
    ASSERT_EQ(m.converted_count, 4u);
    ASSERT_EQ(m.observations.size(), 4u);
    // The result is not in input order: the guns stand fourth in the input but come out first.
    EXPECT_EQ(m.observations[0].kind, "start_signal");
    EXPECT_EQ(m.observations[1].kind, "start_signal");
    std::set<std::string> boats = {m.observations[0].participant_name, m.observations[1].participant_name};
    EXPECT_EQ(boats, (std::set<std::string>{"A", "B"}));
    EXPECT_TRUE(m.observations[0].imported);

    const LineObservation* port = nullptr;
    const LineObservation* stbd = nullptr;
    for (const auto& o : m.observations) {
        if (o.side == std::optional<std::string>("port")) port = &o;
        if (o.side == std::optional<std::string>("starboard")) stbd = &o;
    }
    ASSERT_TRUE(port && stbd);
    // The source decides the form: "track" becomes a manual observation with a UUID, "vakaros" an
    // imported one with an import id.
    EXPECT_FALSE(port->imported);
    EXPECT_TRUE(is_canonical_uuid(port->id));
    // Characters 14 and 19 of a UUID hold its version and variant, so this expects a name-based
    // version 5 id, which gives the same result on every run.
    EXPECT_EQ(port->id[14], '5');
    EXPECT_NE(std::string("89ab").find(port->id[19]), std::string::npos);
    EXPECT_EQ(port->ts_ms, 1000.0);
    EXPECT_EQ(port->source_mode, "legacy_migration_track");
    EXPECT_EQ(port->updated_at_ms, 5001.0);
    EXPECT_TRUE(stbd->id.starts_with("line_import_"));
    EXPECT_EQ(stbd->source_mode, "legacy_migration_vakaros");

    // The active map selects by exact legacy id only.
    ASSERT_TRUE(m.selection.start_port);
    EXPECT_EQ(m.selection.start_port->observation_id, port->id);
    // The starboard and start time slots stay empty although both events were converted, because "
    // e2" and "row-3" match no legacy id exactly.
    EXPECT_FALSE(m.selection.start_starboard);
    EXPECT_FALSE(m.selection.start_time);
    EXPECT_EQ(m.selection.revision, 1u);
    EXPECT_EQ(m.selection.saved_at_ms, 5001.0);
    EXPECT_EQ(m.checksum.size(), 32u);

    LegacyLinesMigration again = migrate_legacy_lines(snapshot, std::nullopt, 5000.5);
    EXPECT_EQ(again.checksum, m.checksum);
    EXPECT_EQ(again.observations, m.observations);
    // The clock value is part of the checksum, so equal checksums need the same time as well as
    // the same events.
    EXPECT_NE(migrate_legacy_lines(snapshot, std::nullopt, 6000).checksum, m.checksum);

    // The bare array form reads the same events; an explicit active map wins.
    const json::Value bare = json::Value(*snapshot.find("events"));
    // Here "e2" is written without the space and now matches, while the port slot is empty because
    // the map does not name it.
    LegacyLinesMigration b = migrate_legacy_lines(bare, parse(R"({"stbd_end":"e2"})"), 5000.5);
    EXPECT_EQ(b.observations, m.observations);
    EXPECT_FALSE(b.selection.start_port);
    ASSERT_TRUE(b.selection.start_starboard);

    // An active entry that names an event of another type leaves its slot empty.
    LegacyLinesMigration crossed = migrate_legacy_lines(snapshot, parse(R"({"port_end":"e2","stbd_end":"e1"})"), 0);
    EXPECT_FALSE(crossed.selection.start_port);
    EXPECT_FALSE(crossed.selection.start_starboard);

    LegacyLinesMigration nan = migrate_legacy_lines(snapshot, std::nullopt, NAN);
    // A clock value that is not a number becomes 0 for the selection, and each observation falls
    // back to its own time.
    EXPECT_EQ(nan.selection.saved_at_ms, 0.0);
    for (const auto& o : nan.observations) EXPECT_EQ(o.updated_at_ms, o.ts_ms);
}

TEST(LegacyMigrationTest, LenientShapes) {
    for (const char* text : {"null", "5", "\"x\"", "{}", R"({"events":{}})", R"([1,null,[],{"type":5}])",
                             R"({"startEvents":[{"type":"port_end","ts":1}]})"}) {
        LegacyLinesMigration m = migrate_legacy_lines(parse(text), parse("[]"), 0);
        EXPECT_TRUE(m.observations.empty()) << text;
        EXPECT_EQ(m.selection.start_port, std::nullopt);
        // Equal counts mean that whatever was recognized as an event was also reported as skipped,
        // not lost silently.
        EXPECT_EQ(m.source_count, m.skipped_count) << text;
    }
    // Row keys: an event without id at position 1 is "row-1", also its asset id.
    LegacyLinesMigration m =
        migrate_legacy_lines(parse(R"([{"type":"x"},{"type":"start_time","ts":5,"source":"manual"}])"), std::nullopt, 0);
    // The skipped first event still uses up position 0, so the second keeps key row-1.
    ASSERT_EQ(m.observations.size(), 1u);
    EXPECT_EQ(m.observations[0].source_asset_id, "row-1");
    EXPECT_TRUE(m.observations[0].source_identity.starts_with("legacy:row-1:"));
    EXPECT_EQ(legacy_observation_uuid("x").size(), 36u);
    EXPECT_TRUE(is_canonical_uuid(legacy_observation_uuid("")));
}

// A difficult but acceptable header: byte order mark, padded and mixed-case names and a CRLF
// ending. The import tests build on it, so they cover this tolerance too.
std::string header() { return "\xEF\xBB\xBF Type ,TIMESTAMP_UTC,latitude,Longitude,text,start_offset_min\r\n"; }

TEST(EventsCsvTest, ParseAndInspect) {
    auto rows = session::parse_events_csv("a,\"b,\"\"c\"\"\"x,\n\n  ,\r\nd");
    ASSERT_TRUE(rows);
    // The empty line and the line of blanks and a comma are both dropped, which leaves the first
    // row and the final "d", which has no line ending.
    ASSERT_EQ(rows->size(), 2u);
    // Doubled quotes become one, text after the closing quote is appended to the field, and the
    // trailing comma adds an empty field.
    EXPECT_EQ((*rows)[0], (std::vector<std::string>{"a", "b,\"c\"x", ""}));
    EXPECT_EQ((*rows)[1], (std::vector<std::string>{"d"}));
    EXPECT_EQ(session::parse_events_csv("a,\"open").error(), "Events CSV has an unterminated quoted value.");
    // A quote that does not open the field is kept as plain text.
    EXPECT_EQ((*session::parse_events_csv("a\"b\""))[0][0], "a\"b\"");

    EXPECT_TRUE(session::inspect_events_csv(header()));
    // Here start_offset_min is absent, and one missing column is enough to refuse the header.
    EXPECT_FALSE(session::inspect_events_csv("type,timestamp_utc,latitude,longitude,text\n"));
    EXPECT_FALSE(session::inspect_events_csv("\"type,timestamp_utc,latitude,longitude,text,start_offset_min\n"));
    EXPECT_FALSE(session::inspect_events_csv(""));
}

TEST(EventsCsvTest, ImportRowsAndDuplicates) {
    const std::string csv = header() +
                            "pin,2024-05-01T10:00:00Z,45.1,-3.2,\"pin, \"\"one\"\"\",0\n"
                            " Rc ,2024-05-01T10:00:01Z,45.2,-3.2,,0\n"
                            "\n"
                            "start_time,2024-05-01T10:05:00.4Z,45,-3,gun,0\n"
                            "FINISH,2024-05-01T10:00:00Z,45,-3,,0\n"
                            "PIN,2024-05-01T10:00:02Z,,-3.2,,0\n"
                            "PIN,not a time,45,-3,,0\n"
                            "PIN,2024-05-01T10:00:00Z,45.1,-3.2,again,0\n"
                            "\n";
    auto first = session::import_events_csv(csv, {});
    ASSERT_TRUE(first) << first.error();
    // Three rows are imported: pin, Rc and start_time. The last pin is a duplicate although its
    // note differs, so the note is not part of the identity. FINISH, the row without latitude and
    // the row with a bad time make up the final 3; blank lines are not counted.
    EXPECT_EQ(first->admission, (session::EventsCsvAdmission{true, 3, 1, 3}));
    ASSERT_EQ(first->observations.size(), 3u);
    const LineObservation& pin = first->observations[0];
    EXPECT_EQ(pin.side, "port");
    EXPECT_EQ(pin.note, "pin, \"one\"");
    EXPECT_EQ(pin.provider, "wakelogger");
    EXPECT_TRUE(pin.id.starts_with("line_import_"));
    EXPECT_EQ(first->observations[1].side, "starboard");
    const LineObservation& gun = first->observations[2];
    EXPECT_EQ(gun.kind, "start_signal");
    // The row has coordinates 45 and -3, but a gun keeps no position.
    EXPECT_FALSE(gun.lat || gun.lon);

    auto second = session::import_events_csv(csv, first->observations);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->observations.empty());
    // All four usable rows are now duplicates: the three stored ones and the repeated pin.
    EXPECT_EQ(second->admission, (session::EventsCsvAdmission{true, 0, 4, 3}));

    EXPECT_EQ(session::import_events_csv(header() + "FINISH,2024-05-01T10:00:00Z,1,1,,0\n", {}).error(),
              "Events CSV contains no supported RC, PIN, or START_TIME rows.");
    EXPECT_EQ(session::import_events_csv("a,b\n", {}).error(), "Events CSV is missing its WakeLogger header.");
    EXPECT_EQ(session::import_events_csv(header() + "PIN,\"x\n", {}).error(), "Events CSV has an unterminated quoted value.");
    // A row with fewer cells than the header is turned down like an unsupported one and does not
    // fail the parse.
    EXPECT_EQ(session::import_events_csv(header() + "PIN\n", {}).error(),
              "Events CSV contains no supported RC, PIN, or START_TIME rows.");
}

TEST(EventsCsvTest, SizeLimit) {
    std::string csv = header() + "PIN,2024-05-01T10:00:00Z,45.1,-3.2,,0\n";
    // The padding forms a last line of spaces, which is dropped as blank, so the size changes but
    // the single import does not. The limit itself is allowed and one byte more is refused.
    csv.resize(session::kEventsCsvMaxBytes, ' ');
    auto at_limit = session::import_events_csv(csv, {});
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->admission.imported, 1u);
    csv.push_back(' ');
    EXPECT_EQ(session::import_events_csv(csv, {}).error(), "Events CSV is larger than 5 MB.");
}

}  // namespace
}  // namespace tillerwise::core::lines
