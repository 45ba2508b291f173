// Log metadata: its contract in every form, and the normaliser that every metadata writer
// goes through.

#include "log_metadata/log_metadata.hpp"

#include "contract_outcome.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace log_metadata;
namespace {

using json::Value;
using testing::expect_text_outcomes;
using testing::expect_value_outcomes;
using testing::parse_or_die;

// The order is the contract: a name's index here is its position in the array form of a record and
// the number json::match_key returns for it. Moving or inserting a name shifts the literal
// positions used by the array tests, such as 6 for venueName, 9 for boatNumber and 56 for isOpen.
constexpr std::string_view kKeys[] = {
    "contractName",          "contractVersion",
    "logId",                 "logName",
    "eventName",             "season",
    "venueName",             "raceNumber",
    "teamName",              "boatNumber",
    "fileSource",            "headerTwd",
    "windProvenance",        "courseCorrections",
    "raceType",              "raceStartTime",
    "portStartLat",          "portStartLon",
    "stbdStartLat",          "stbdStartLon",
    "raceLines",             "raceCutFinishBoundary",
    "importedStartEvents",   "bearingSourceMetadata",
    "timeZone",              "sourceType",
    "originalFileName",      "metadataSchemaVersion",
    "sw2MetadataSignature",  "sailingClass",
    "gpsDeviceOffsetFromBowM", "comments",
    "vakarosRaceIdentity",   "isSailGpCsv",
    "sailGpSessionId",       "sailGpConfigId",
    "sailGpVenue",           "sailGpSessionType",
    "sailGpPerformancePolarId", "sailGpFrequency",
    "sailGpPolarNumber",     "sailGpWingType",
    "sailGpBoardType",       "sailGpRudderType",
    "sailGpWingConfigNumber", "sailGpBoardSelectionNumber",
    "sailGpRudderSelectionNumber", "sailGpTwsKmhMedian",
    "sailGpTwsKmhP125",      "sailGpTwsKmhP875",
    "sailGpTwsKmhBuckets",   "sailGpTwsKmhBucketSummary",
    "loadMode",              "createdAt",
    "startTs",               "endTs",
    "isOpen",
};
// The same 57 appears in the expected "with 57 elements" messages and as the match_key result for
// an unknown name, so a new field means changing those too.
static_assert(std::size(kKeys) == 57);

// The 29 required members, nothing else.
constexpr std::string_view kRequiredOnly =
    R"({"contractName":"TillerwiseLogMetadata","contractVersion":1,"logId":"id","logName":"name","eventName":"ev",)"
    R"("season":"2024","teamName":"team","raceType":"","timeZone":"UTC","sourceType":"file","originalFileName":"f.vkx",)"
    R"("sw2MetadataSignature":"","sailingClass":"unknown","comments":"","isSailGpCsv":false,"sailGpSessionId":"",)"
    R"("sailGpConfigId":"","sailGpVenue":"","sailGpSessionType":"","sailGpPerformancePolarId":"","sailGpFrequency":"",)"
    R"("sailGpPolarNumber":"","sailGpWingType":"","sailGpBoardType":"","sailGpRudderType":"","sailGpTwsKmhBuckets":[],)"
    R"("sailGpTwsKmhBucketSummary":"","loadMode":"","isOpen":true})";

// The required-only object with its last member replaced by `extra` (keeping isOpen).
std::string required_with(std::string_view extra) { return testing::object_text_with(kRequiredOnly, extra); }

// A record with every field filled, race lines, a course, a finish gap and bearing sources
// included.
LogMetadata full_metadata() {
    // The values must already be in normalised form, because two tests expect
    // normalize_log_metadata to give this record back unchanged. A padded season, a headerTwd of
    // 365 or an offset with three decimals would still pass the plain round trips but fail those
    // checks.
    LogMetadata m;
    m.contract_name = "TillerwiseLogMetadata";
    m.contract_version = 1;
    m.log_id = "log-1";
    // The inner quotes have to be escaped in the text form and restored on reading, as does the
    // line break in comments further down.
    m.log_name = "Boat 7 race \"A\"";
    m.event_name = "Worlds";
    m.season = "2025";
    m.venue_name = "Kiel";
    m.race_number = 3;
    m.team_name = "Team 7";
    // A positive whole number counts as manually set, so the normaliser keeps 7. The team name
    // plays no part, because isSailGpCsv is false and sourceType is "file".
    m.boat_number = 7;
    m.file_source = "Vakaros VKX";
    m.header_twd = 271.5;
    // This has to be a JSON object to survive normalising, since other kinds are dropped there.
    // The integer, the fraction and the null inside check that the free-form value is carried
    // through as it is.
    m.wind_provenance = parse_or_die(R"({"source":"automatic_swd","values":[1,2.5,null]})");
    log_metadata::Course c;
    c.version = 1;
    c.family = "ww-lw";
    c.family_confirmed = false;
    c.laps = 2;
    c.finish = "downwind";
    c.top = "mark";
    c.bottom = "gate";
    // The two positions cover both states of the optional second point: top:1 has none and
    // bottom:1 has one.
    c.positions["top:1"] = log_metadata::Geometry{{54.1, 10.2}, std::nullopt, "confirmed", 25.0, ""};
    c.positions["bottom:1"] = log_metadata::Geometry{{54.0, 10.1}, log_metadata::Point{54.0, 10.15}, "estimated", 30.0, "two marks"};
    c.removed_offsets = {1, 4};
    // The outer key is a log id, here the same as log_id above, and the inner key names the mark
    // as in positions.
    c.passages["log-1"]["top:1"] = 1700000100000.0;
    c.evidence_windows["log-1"]["top:1"] = {1700000090000.0, 1700000110000.0};
    // The half millisecond must survive all forms and the normaliser. Times inside the course are
    // not rounded, unlike raceStartTime on the record itself, where 1000.5 becomes 1001.
    c.automatic_passages["log-1"]["bottom:1"] = 1700000200000.5;
    m.course_corrections = c;
    m.race_type = "fleet";
    m.race_start_time = 1700000000000.0;
    m.port_start_lat = 54.3;
    m.port_start_lon = 10.1;
    m.stbd_start_lat = 54.31;
    m.stbd_start_lon = 10.11;
    lines::RaceLines rl;
    rl.contract_name = "TillerwiseRaceLines";
    rl.contract_version = 1;
    rl.race_start_time = 1700000000000.0;
    // Both ends and the start time are filled, which is what lets start_complete be true below.
    // Stored lines whose flag disagrees with their ends are not accepted by the normaliser.
    rl.start_port = lines::LineSelectionEntry{"obs-1", {"start_line_end", "port", 1700000000000.0, 54.3, 10.1, "pin", "ping"}};
    rl.start_starboard =
        lines::LineSelectionEntry{"obs-2", {"start_line_end", "starboard", 1700000000000.0, 54.31, 10.11, "", "ping"}};
    // This entry has no observation id, side or position, so the absent state of those optional
    // members is covered as well.
    rl.start_time = lines::LineSelectionEntry{std::nullopt, {"start_signal", std::nullopt, 1700000000000.0, std::nullopt, std::nullopt, "gun", ""}};
    rl.start_complete = true;
    rl.finish_complete = false;
    rl.saved_at_ms = 1700000300000.0;
    m.race_lines = rl;
    // A recommendation is set and choice is left empty. The array form used later in the
    // full-record test has it the other way round, with a null recommendation and the choice
    // "last_point".
    log_metadata::RaceCutFinishGap gap;
    gap.key = "gap:1";
    gap.before_ts = 1700000400000.0;
    gap.after_ts = 1700000460000.0;
    gap.estimated_ts = 1700000430000.0;
    gap.before_point = {54.2, 10.0};
    gap.after_point = {54.25, 10.05};
    gap.estimated_point = {54.225, 10.025};
    gap.route = {{1700000390000.0, 54.19, 9.99}, {1700000400000.0, 54.2, 10.0}};
    gap.recommendation = "interpolated";
    gap.requires_decision = true;
    m.race_cut_finish_boundary = gap;
    m.imported_start_events = parse_or_die(R"({"events":[{"ts":1700000000000,"kind":"start"}]})");
    // The entries are in key order, "cog" before "heading", with lower-case names, because the
    // normaliser sorts and lower-cases them. One entry has no declination key and the other has
    // one.
    m.bearing_source_metadata = bearing_reference::BearingSourceMetadata{
        "TillerwiseBearingSourceMetadata", 1, {{"cog", "true", std::nullopt}, {"heading", "magnetic", "declination_deg"}}};
    m.time_zone = "Europe/Berlin";
    m.source_type = "file";
    m.original_file_name = "race.vkx";
    m.metadata_schema_version = 1;
    m.sw2_metadata_signature = "sig";
    m.sailing_class = "ILCA 7";
    // The normaliser rounds this offset to two decimals, so 1.25 stays as it is while 1.255 would
    // not.
    m.gps_device_offset_from_bow_m = 1.25;
    m.comments = "line one\nline two";
    m.vakaros_race_identity = VakarosRaceIdentity{"ev-9", "2025-06-01", "Gold", 3, 2};
    m.is_sail_gp_csv = false;
    m.sail_gp_session_id = "s";
    m.sail_gp_config_id = "c";
    m.sail_gp_venue = "v";
    m.sail_gp_session_type = "race";
    m.sail_gp_performance_polar_id = "p";
    m.sail_gp_frequency = "10";
    m.sail_gp_polar_number = "4";
    m.sail_gp_wing_type = "w";
    m.sail_gp_board_type = "b";
    m.sail_gp_rudder_type = "r";
    // The three selection numbers cover a negative value, a very large one and zero. Zero matters
    // because it must come back as a present 0 and not as an absent field.
    m.sail_gp_wing_config_number = -2;
    // This is 2 to the power 53. Up to here a double holds each whole number exactly, but the next
    // one, 9007199254740993, has no double of its own and could not be kept if the value passed
    // through one.
    m.sail_gp_board_selection_number = 9007199254740992;
    m.sail_gp_rudder_selection_number = 0;
    m.sail_gp_tws_kmh_median = 20.5;
    m.sail_gp_tws_kmh_p125 = 15.25;
    m.sail_gp_tws_kmh_p875 = 25.75;
    m.sail_gp_tws_kmh_buckets = {"10-15", "15-20"};
    m.sail_gp_tws_kmh_bucket_summary = "10-15 | 15-20";
    m.load_mode = "full";
    m.created_at = 1700000500000.0;
    m.start_ts = 1699999000000.0;
    m.end_ts = 1700001000000.0;
    m.is_open = true;
    return m;
}

// The array form of a record: the members of its value tree in field order.
Value as_array(const LogMetadata& m) { return testing::members_as_array(json::encode_value(m), kKeys); }

// Each way of writing the record is paired with its reader and compared with the same original, so
// a field that one path forgets or reorders shows up as an inequality. Failed reads stop the test
// through ASSERT, since the result is dereferenced on the next line.
TEST(LogMetadataContractTest, FullRecordThroughEveryForm) {
    const LogMetadata full = full_metadata();

    const std::string text = json::encode_text(full);
    auto from_text = json::decode_text<LogMetadata>(text);
    ASSERT_TRUE(from_text) << from_text.error().text();
    EXPECT_EQ(*from_text, full);
    auto from_bytes = json::decode_bytes<LogMetadata>(text);
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(*from_bytes, full);

    const Value tree = json::encode_value(full);
    auto from_tree = json::decode_value<LogMetadata>(tree);
    ASSERT_TRUE(from_tree) << from_tree.error().text();
    EXPECT_EQ(*from_tree, full);
    // The tree printed (sorted keys) reads back as text, and the two texts describe one record.
    auto from_printed = json::decode_text<LogMetadata>(json::to_text(tree));
    ASSERT_TRUE(from_printed);
    EXPECT_EQ(*from_printed, full);
    // The two texts may order their keys differently, so the first is parsed and printed again
    // before comparing. What is compared is the content, with both sides in sorted key order.
    EXPECT_EQ(json::to_text(*json::parse(text)), json::to_text(tree));

    // Without key names the reader depends on position alone, so this part fails if kKeys and the
    // field order of the record drift apart.
    const Value array = as_array(full);
    auto from_array = json::decode_value<LogMetadata>(array);
    ASSERT_TRUE(from_array) << from_array.error().text();
    EXPECT_EQ(*from_array, full);
    auto from_array_text = json::decode_text<LogMetadata>(json::to_text(array));
    ASSERT_TRUE(from_array_text) << from_array_text.error().text();
    EXPECT_EQ(*from_array_text, full);
    // The buffered reader is a separate path from the text and tree readers and has to give the
    // same record.
    auto from_buffered = json::decode_buffered<LogMetadata>(*json::parse_ordered(text));
    ASSERT_TRUE(from_buffered) << from_buffered.error().text();
    EXPECT_EQ(*from_buffered, full);

    // Nested records in their array forms, inside the object form.
    Value nested = tree;
    // Only nine elements are given: the three maps after removedOffsets are left out and read as
    // empty. The position "x" likewise leaves out its last text. The offsets [3,3] are read into a
    // set, so the check below expects the single value 3.
    nested.set("courseCorrections", *json::parse(R"([1,"ww",true,2,"f","t","b",{"x":[[1,2],null,"s",5]},[3,3]])"));
    // The null stands at the recommendation and "last_point" at the choice, so a reader that
    // swapped the two would fail the check on choice.
    nested.set("raceCutFinishBoundary", *json::parse(R"(["k",1,2,1.5,[1,2],[3,4],[2,3],[[1,1,2]],null,"last_point",false])"));
    nested.set("vakarosRaceIdentity", *json::parse(R"(["e","d","Gold",1,2])"));
    auto with_arrays = json::decode_value<LogMetadata>(nested);
    ASSERT_TRUE(with_arrays) << with_arrays.error().text();
    EXPECT_EQ(with_arrays->course_corrections->removed_offsets, (std::set<uint32_t>{3}));
    EXPECT_EQ(with_arrays->race_cut_finish_boundary->choice, std::optional<std::string>("last_point"));
    EXPECT_EQ(with_arrays->vakaros_race_identity->division, "Gold");

    // The full record is canonical: normalising it changes nothing.
    EXPECT_EQ(normalize_log_metadata(tree), full);
}

// The smallest accepted record shows which fields may be missing and what the writer puts in their
// place. Missing venueName and fileSource become empty texts, while the other missing fields
// become empty optionals.
TEST(LogMetadataContractTest, RequiredOnlyAndTheWriter) {
    auto m = json::decode_value<LogMetadata>(parse_or_die(kRequiredOnly));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->venue_name, "");
    EXPECT_EQ(m->file_source, "");
    EXPECT_FALSE(m->race_number || m->boat_number || m->header_twd || m->wind_provenance || m->course_corrections ||
                 m->race_lines || m->race_cut_finish_boundary || m->imported_start_events ||
                 m->bearing_source_metadata || m->metadata_schema_version || m->vakaros_race_identity ||
                 m->created_at || m->start_ts || m->end_ts || m->sail_gp_tws_kmh_median);
    // Text and tree readers must fill the gaps in the same way, so the defaults may not live in
    // one of them alone.
    EXPECT_EQ(*json::decode_text<LogMetadata>(kRequiredOnly), *m);

    // 54 keys: the three sub-records that are absent are left out, every other absent field is null.
    const Value written = json::encode_value(*m);
    // That is 57 keys minus the three named in the next loop. Making another field omittable, or
    // writing one of these three as null, changes the count.
    EXPECT_EQ(written.members().size(), 54u);
    for (std::string_view omitted : {"windProvenance", "courseCorrections", "raceCutFinishBoundary"}) {
        EXPECT_EQ(written.find(omitted), nullptr) << omitted;
    }
    // Here the key has to be present with a null value. The ASSERT comes first because find
    // returns a null pointer for a missing key and the next line dereferences it.
    for (std::string_view null_key : {"raceLines", "importedStartEvents", "bearingSourceMetadata", "vakarosRaceIdentity",
                                      "raceNumber", "boatNumber", "createdAt"}) {
        ASSERT_NE(written.find(null_key), nullptr) << null_key;
        EXPECT_TRUE(written.find(null_key)->is_null()) << null_key;
    }
    EXPECT_EQ(written.find("venueName")->as_string(), "");
    const std::string text = json::encode_text(*m);
    EXPECT_EQ(text.find("windProvenance"), std::string::npos);
    EXPECT_NE(text.find(R"("importedStartEvents":null)"), std::string::npos);

    // Numbers that are not finite are written as null and read back as absent.
    LogMetadata nan = *m;
    // JSON has no notation for NaN or infinity, so such a number is lost on writing. The record
    // read back therefore equals one with the field absent, not the record that was written, which
    // is why the comparison below is against back and not nan.
    nan.header_twd = NAN;
    nan.sail_gp_tws_kmh_median = INFINITY;
    const Value nan_tree = json::encode_value(nan);
    EXPECT_TRUE(nan_tree.find("headerTwd")->is_null());
    EXPECT_TRUE(nan_tree.find("sailGpTwsKmhMedian")->is_null());
    auto back = json::decode_value<LogMetadata>(nan_tree);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->header_twd || back->sail_gp_tws_kmh_median);
    // The text writer has to turn the same numbers into null as the tree writer does. Printing nan
    // as a bare word would make the text unreadable.
    EXPECT_EQ(*json::decode_text<LogMetadata>(json::encode_text(nan)), *back);
}

// The strict reader is held to exact error wording, and to which error wins when there are
// several. Contrast it with the normaliser tests below, where the same kinds of wrong input are
// converted, defaulted or dropped.
TEST(LogMetadataContractTest, ObjectFormFailures) {
    std::string no_open(kRequiredOnly);
    // The leading comma is part of the 14 removed characters, so the text stays valid JSON with
    // loadMode as its last member. The count must match the literal, or the closing brace is
    // damaged.
    no_open.replace(no_open.find(R"(,"isOpen":true)"), 14, "");
    std::string no_name_no_open = no_open;
    // Here the trailing comma goes with the member, 39 characters in all, because contractName is
    // the first one. With both members gone the error must name contractName, which shows that
    // missing fields are reported in field order.
    no_name_no_open.replace(no_name_no_open.find(R"("contractName":"TillerwiseLogMetadata",)"), 39, "");
    std::string capital_id(kRequiredOnly);
    // Key names are matched exactly. A key with other capitals or underscores is skipped as
    // unknown, and the failure then reported is the missing logId. The search includes the quotes
    // so that it cannot match part of a longer name.
    capital_id.replace(capital_id.find("\"logId\""), 7, "\"LogId\"");
    std::string snake_id(kRequiredOnly);
    snake_id.replace(snake_id.find("\"logId\""), 7, "\"log_id\"");

    // A field that may be left out need not accept null: venueName and fileSource refuse it, while
    // raceNumber and windProvenance take it as absent. Integer fields refuse even 3.0, but a
    // floating field takes the integer 10. The range cases sit one past the limit: 4294967296 for
    // u32 and 2147483648 for i32. An error inside a sub-record fails the whole record.
    expect_value_outcomes<LogMetadata>({
        {"{}", "missing field `contractName`"},
        {no_open, "missing field `isOpen`"},
        {no_name_no_open, "missing field `contractName`"},
        {capital_id, "missing field `logId`"},
        {snake_id, "missing field `logId`"},
        {required_with(R"("venueName":null)"), "invalid type: null, expected a string"},
        {required_with(R"("fileSource":null)"), "invalid type: null, expected a string"},
        {required_with(R"("raceNumber":null,"boatNumber":null,"windProvenance":null)"), "ok"},
        {required_with(R"("contractVersion":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {required_with(R"("metadataSchemaVersion":-1)"), "invalid value: integer `-1`, expected u32"},
        {required_with(R"("raceNumber":2147483648)"), "invalid value: integer `2147483648`, expected i32"},
        {required_with(R"("raceNumber":3.0)"), "invalid type: floating point `3.0`, expected i32"},
        {required_with(R"("sailGpWingConfigNumber":1.5)"), "invalid type: floating point `1.5`, expected i64"},
        {required_with(R"("headerTwd":10)"), "ok"},
        {required_with(R"("sailGpTwsKmhBuckets":[1])"), "invalid type: integer `1`, expected a string"},
        {required_with(R"("isOpen":"true")"), "invalid type: string \"true\", expected a boolean"},
        {required_with(R"("isOpen":null)"), "invalid type: null, expected a boolean"},
        {required_with(R"("logId":null)"), "invalid type: null, expected a string"},
        {required_with(R"("courseCorrections":5)"), "invalid type: integer `5`, expected struct Course"},
        {required_with(R"("raceLines":5)"), "invalid type: integer `5`, expected struct RaceLines"},
        {required_with(R"("raceCutFinishBoundary":"x")"), "invalid type: string \"x\", expected struct RaceCutFinishGap"},
        {required_with(R"("bearingSourceMetadata":{"contractName":"c","contractVersion":1})"), "missing field `values`"},
        {required_with(R"("vakarosRaceIdentity":{"eventId":"e","eventDate":"d","raceNumber":1,"startNumber":1})"),
         "missing field `division`"},
        {required_with(R"("vakarosRaceIdentity":{"eventId":"e","eventDate":"d","division":"x","raceNumber":"3","startNumber":1})"),
         "invalid type: string \"3\", expected i32"},
        // All members are read before the required ones are checked.
        {R"({"isOpen":"x"})", "invalid type: string \"x\", expected a boolean"},
        {"\"x\"", "invalid type: string \"x\", expected struct LogMetadata"},
        {"null", "invalid type: null, expected struct LogMetadata"},
    });
    // Reading text directly finds the repeated key, which a tree can no longer show. The column
    // counts characters of the assembled text, so editing kRequiredOnly to another length moves
    // 615 as well.
    expect_text_outcomes<LogMetadata>({
        {required_with(R"("logName":"again")"), "duplicate field `logName` at line 1 column 615"},
        {"\"x\"", "invalid type: string \"x\", expected struct LogMetadata at line 1 column 3"},
    });
    // A tree keeps the later of two members.
    EXPECT_EQ(json::decode_value<LogMetadata>(parse_or_die(required_with(R"("logName":"again")")))->log_name, "again");

    // Any JSON value is kept as given.
    auto kept = json::decode_value<LogMetadata>(parse_or_die(
        required_with(R"("windProvenance":[{"b":1,"a":2}],"importedStartEvents":"text")")));
    // The strict reader does not ask for an object in these two fields: an array and a plain text
    // both pass. The normaliser is narrower and drops such values.
    ASSERT_TRUE(kept);
    // The members come back as a before b because printing a tree sorts its keys. The values
    // themselves are unchanged.
    EXPECT_EQ(json::to_text(*kept->wind_provenance), R"([{"a":2,"b":1}])");
    EXPECT_EQ(kept->imported_start_events->as_string(), "text");
}

// The array form has no names, so a short array can only be judged by the first position that may
// not be missing. The test cuts the full record at chosen lengths to find those positions.
TEST(LogMetadataContractTest, ArrayFormLengths) {
    const Value full = as_array(full_metadata());
    // The lambda holds full by reference and copies the first n elements. n may not exceed 57,
    // since the end iterator is computed without a check.
    auto prefix = [&full](std::size_t n) {
        json::Array items(full.as_array().begin(), full.as_array().begin() + static_cast<std::ptrdiff_t>(n));
        return Value::array(std::move(items));
    };
    struct Case {
        std::size_t length;
        std::string_view outcome;
    };
    // The reported number is the first position that could not be filled, not the length given.
    // With 6 elements, venueName at 6 and raceNumber at 7 take their defaults and reading stops at
    // teamName, so the message says 8. With 10 elements, positions 10 to 13 are defaulted and
    // raceType at 14 fails. Being optional is not enough: boatNumber at 9 and createdAt at 53 may
    // be null but must be there.
    const Case cases[] = {
        {0, "invalid length 0, expected struct LogMetadata with 57 elements"},
        {6, "invalid length 8, expected struct LogMetadata with 57 elements"},
        {7, "invalid length 8, expected struct LogMetadata with 57 elements"},
        {9, "invalid length 9, expected struct LogMetadata with 57 elements"},
        {10, "invalid length 14, expected struct LogMetadata with 57 elements"},
        {53, "invalid length 53, expected struct LogMetadata with 57 elements"},
        {56, "invalid length 56, expected struct LogMetadata with 57 elements"},
        {57, "ok"},
    };
    for (const Case& c : cases) {
        auto r = json::decode_value<LogMetadata>(prefix(c.length));
        EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.outcome) << c.length;
        auto t = json::decode_text<LogMetadata>(json::to_text(prefix(c.length)));
        // Only the message is compared, because a text error also carries a line and column that
        // the tree reader has no counterpart for.
        const std::string text_outcome = t ? std::string("ok") : t.error().message;
        EXPECT_EQ(text_outcome, c.outcome) << c.length;
    }
    Value longer = full;
    longer.as_array().push_back(Value());
    // With one element too many the two readers differ. The tree reader knows the full size and
    // reports 58, while the text reader has read its 57 elements and finds something other than
    // the closing bracket.
    EXPECT_EQ(json::decode_value<LogMetadata>(longer).error().text(), "invalid length 58, expected fewer elements in array");
    EXPECT_EQ(json::decode_text<LogMetadata>(json::to_text(longer)).error().message, "trailing characters");

    // Null at every optional position gives none; the object with the same members is equal.
    json::Array nulls = full.as_array();
    // These are the indexes in kKeys of the 26 fields that accept null. The 29 required fields are
    // not among them, nor are venueName at 6 and fileSource at 10, which have a default but no
    // absent state.
    for (std::size_t i : {7, 9, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22, 23, 27, 30, 32, 44, 45, 46, 47, 48, 49, 53, 54, 55}) {
        nulls[i] = Value();
    }
    auto with_nulls = json::decode_value<LogMetadata>(Value::array(nulls));
    ASSERT_TRUE(with_nulls) << with_nulls.error().text();
    EXPECT_FALSE(with_nulls->course_corrections || with_nulls->race_lines || with_nulls->end_ts);
    // Three of the nulls are left out by the writer and the others are written as null. Both have
    // to read back as absent for the records to be equal.
    EXPECT_EQ(*json::decode_value<LogMetadata>(json::encode_value(*with_nulls)), *with_nulls);
    // venueName refuses null here just as it does in the object form.
    nulls[6] = Value();
    EXPECT_EQ(json::decode_value<LogMetadata>(Value::array(nulls)).error().text(), "invalid type: null, expected a string");
}

// For an unknown name match_key gives the number of fields, one past the last valid index, so
// callers can tell it from a real position.
TEST(LogMetadataContractTest, KeyPositions) {
    for (std::size_t i = 0; i < std::size(kKeys); ++i) EXPECT_EQ(json::match_key<LogMetadata>(kKeys[i]), i) << kKeys[i];
    // The names fileName and vkxStartEvents are read by the normaliser as fallbacks but are not
    // members of the contract, so they must stay unknown here.
    for (std::string_view other : {"LogId", "log_id", "fileName", "vkxStartEvents", "isopen", ""}) {
        EXPECT_EQ(json::match_key<LogMetadata>(other), 57u) << other;
    }
    const std::string_view identity[] = {"eventId", "eventDate", "division", "raceNumber", "startNumber"};
    for (std::size_t i = 0; i < std::size(identity); ++i) EXPECT_EQ(json::match_key<VakarosRaceIdentity>(identity[i]), i);
    EXPECT_EQ(json::match_key<VakarosRaceIdentity>("eventID"), 5u);

    // All five members are needed in the array form: four elements fail at 4 and none fail at 0.
    // No position is defaulted, unlike in the outer record.
    expect_value_outcomes<VakarosRaceIdentity>({
        {R"(["e","d","x",1])", "invalid length 4, expected struct VakarosRaceIdentity with 5 elements"},
        {R"(["e","d","x",1,2,3])", "invalid length 6, expected fewer elements in array"},
        {R"({"eventId":"e","eventDate":"d","division":"x","raceNumber":2147483648,"startNumber":1})",
         "invalid value: integer `2147483648`, expected i32"},
        {"[]", "invalid length 0, expected struct VakarosRaceIdentity with 5 elements"},
        {"7", "invalid type: integer `7`, expected struct VakarosRaceIdentity"},
    });
}

// ---- normalisation ----------------------------------------------------------------------------

// The JSON text of one member of the normalised record ("absent" when the writer leaves it out).
std::string normalised_member(std::string_view input, std::string_view key) {
    // The result passes through the writer, so "absent" and "null" stay apart: an empty course is
    // left out, while empty race lines are written as null. The input has to be valid JSON, but
    // any kind of value will do.
    const Value written = json::encode_value(normalize_log_metadata(parse_or_die(input)));
    const Value* v = written.find(key);
    return v == nullptr ? std::string("absent") : json::to_text(*v);
}

// The normaliser never reports an error in these cases. A value that cannot be used becomes the
// field's default, none, or a dropped sub-record. Each row checks one field of one input, so a
// failure points at a single rule.
TEST(LogMetadataNormaliseTest, FieldRules) {
    struct Case {
        // Conversion to text mostly follows JavaScript. 0 counts as empty and gives the default,
        // 12.5 gives "12.5", and an object gives "[object Object]". Two blanks are not empty, so
        // logName keeps them. Nested arrays are flattened with commas, but a null element prints
        // as "null" where JavaScript would print nothing.
        std::string_view input;
        // Conversion to a number accepts trimmed text, true as 1 and a one-element array such as
        // [7]. False gives 0, and a blank text gives 0 for createdAt but none for headerTwd. Null
        // always means none in the number rows, because the writer stores none as null and must be
        // able to read it back. Text that overflows, such as "1e400", gives none.
        std::string_view key;
        // The comparison is on printed JSON, so 45.0 against 45 also shows whether the field is
        // floating or integer.
        std::string_view expected;
    };
    // Halves round upwards: 2.5 gives 3, and -1000.5 gives -1000. Rounded integers are then
    // clamped to their type, so 3e10 becomes 2147483647. A raceNumber of 0.4 rounds to 0 and is
    // none, while schema version 0 is raised to 1. Angles wrap, -90 to 270 and 725 to 5; for
    // -1e-20, adding 360 would give exactly 360 in a double, so 0.0 is required. An offset of
    // 1e307 gives none because scaling it by 100 for the rounding overflows.
    const Case cases[] = {
        // Fixed fields and defaults of the empty object.
        {"{}", "contractName", R"("TillerwiseLogMetadata")"},
        {"{}", "contractVersion", "1"},
        {R"({"contractVersion":7})", "contractVersion", "1"},
        {"{}", "logName", R"("Unnamed")"},
        {"{}", "timeZone", R"("UTC")"},
        {"{}", "sourceType", R"("file")"},
        {"{}", "sailingClass", R"("unknown")"},
        {"{}", "boatNumber", "1"},
        {"{}", "isOpen", "true"},
        {"{}", "isSailGpCsv", "false"},
        {"{}", "venueName", R"("")"},
        {"{}", "metadataSchemaVersion", "null"},
        {"{}", "createdAt", "null"},
        {"{}", "raceLines", "null"},
        {"{}", "windProvenance", "absent"},
        {"{}", "sailGpTwsKmhBuckets", "[]"},
        // Text-or-default and value texts.
        {R"({"logName":0})", "logName", R"("Unnamed")"},
        {R"({"logName":"  "})", "logName", R"("  ")"},
        {R"({"logName":12.5})", "logName", R"("12.5")"},
        {R"({"logName":3})", "logName", R"("3")"},
        {R"({"logName":true})", "logName", R"("true")"},
        {R"({"logName":[1,null,"a",[2,3]]})", "logName", R"("1,null,a,2,3")"},
        {R"({"logName":{}})", "logName", R"("[object Object]")"},
        {R"({"logName":[]})", "logName", R"("")"},
        {R"({"timeZone":null})", "timeZone", R"("UTC")"},
        // Trimmed texts.
        {R"({"season":"  2024\u00a0"})", "season", R"("2024")"},
        {R"({"season":false})", "season", R"("")"},
        {R"({"sailGpVenue":" Sydney "})", "sailGpVenue", R"("Sydney")"},
        {R"({"originalFileName":"","fileName":" a.vkx "})", "originalFileName", R"("a.vkx")"},
        {R"({"originalFileName":" b.csv","fileName":"a.vkx"})", "originalFileName", R"("b.csv")"},
        // Positive whole numbers.
        {R"({"raceNumber":"3.4"})", "raceNumber", "3"},
        {R"({"raceNumber":2.5})", "raceNumber", "3"},
        {R"({"raceNumber":0.4})", "raceNumber", "null"},
        {R"({"raceNumber":-2})", "raceNumber", "null"},
        {R"({"raceNumber":3e10})", "raceNumber", "2147483647"},
        {R"({"raceNumber":"abc"})", "raceNumber", "null"},
        {R"({"raceNumber":true})", "raceNumber", "1"},
        {R"({"raceNumber":[7]})", "raceNumber", "7"},
        {R"({"raceNumber":" 12 "})", "raceNumber", "12"},
        {R"({"teamName":7})", "teamName", R"("7")"},
        {R"({"headerTwd":"45"})", "headerTwd", "45.0"},
        {R"({"metadataSchemaVersion":"2.6"})", "metadataSchemaVersion", "3"},
        {R"({"metadataSchemaVersion":0})", "metadataSchemaVersion", "1"},
        {R"({"windProvenance":{}})", "windProvenance", "{}"},
        {R"({"windProvenance":"x"})", "windProvenance", "absent"},
        {R"({"vakarosRaceIdentity":{"eventId":"e","eventDate":"d","division":"  ","raceNumber":1,"startNumber":2}})",
         "vakarosRaceIdentity", "null"},
        // Angles.
        {R"({"headerTwd":-90})", "headerTwd", "270.0"},
        {R"({"headerTwd":725})", "headerTwd", "5.0"},
        {R"({"headerTwd":"  "})", "headerTwd", "null"},
        {R"({"headerTwd":"nan"})", "headerTwd", "null"},
        {R"({"headerTwd":-1e-20})", "headerTwd", "0.0"},
        // Optional and rounded optional numbers.
        {R"({"portStartLat":" 54.5 "})", "portStartLat", "54.5"},
        {R"({"portStartLat":false})", "portStartLat", "0.0"},
        {R"({"portStartLat":"Infinity"})", "portStartLat", "null"},
        {R"({"portStartLat":"1e400"})", "portStartLat", "null"},
        {R"({"portStartLat":[1,2]})", "portStartLat", "null"},
        {R"({"raceStartTime":1000.5})", "raceStartTime", "1001.0"},
        {R"({"raceStartTime":"-1000.5"})", "raceStartTime", "-1000.0"},
        {R"({"sailGpWingConfigNumber":"2.5"})", "sailGpWingConfigNumber", "3"},
        {R"({"sailGpWingConfigNumber":1e30})", "sailGpWingConfigNumber", "9223372036854775807"},
        {R"({"sailGpWingConfigNumber":-1e30})", "sailGpWingConfigNumber", "-9223372036854775808"},
        // Schema version: missing and null (what the writer puts for none) give none, blank 1.
        {R"({"metadataSchemaVersion":null})", "metadataSchemaVersion", "null"},
        {R"({"metadataSchemaVersion":""})", "metadataSchemaVersion", "1"},
        {R"({"metadataSchemaVersion":2.5})", "metadataSchemaVersion", "3"},
        {R"({"metadataSchemaVersion":5e12})", "metadataSchemaVersion", "4294967295"},
        {R"({"metadataSchemaVersion":"x"})", "metadataSchemaVersion", "null"},
        // Offset from the bow.
        {R"({"gpsDeviceOffsetFromBowM":0.125})", "gpsDeviceOffsetFromBowM", "0.13"},
        {R"({"gpsDeviceOffsetFromBowM":"2"})", "gpsDeviceOffsetFromBowM", "2.0"},
        {R"({"gpsDeviceOffsetFromBowM":-1})", "gpsDeviceOffsetFromBowM", "null"},
        {R"({"gpsDeviceOffsetFromBowM":1e307})", "gpsDeviceOffsetFromBowM", "null"},
        // Plain numbers: false and blank give 0; null, as written for none, stays none.
        {R"({"createdAt":null})", "createdAt", "null"},
        {R"({"createdAt":false})", "createdAt", "0.0"},
        {R"({"createdAt":""})", "createdAt", "0.0"},
        {R"({"createdAt":"12"})", "createdAt", "12.0"},
        {R"({"createdAt":"abc"})", "createdAt", "null"},
        {R"({"createdAt":{}})", "createdAt", "null"},
        {R"({"startTs":"-inf"})", "startTs", "null"},
        {R"({"endTs":[5]})", "endTs", "5.0"},
        // Booleans.
        {R"({"isOpen":false})", "isOpen", "false"},
        {R"({"isOpen":0})", "isOpen", "true"},
        {R"({"isOpen":"false"})", "isOpen", "true"},
        {R"({"isSailGpCsv":" "})", "isSailGpCsv", "true"},
        {R"({"isSailGpCsv":0})", "isSailGpCsv", "false"},
        // Text lists.
        {R"({"sailGpTwsKmhBuckets":"10-15, 15-20|10-15 | 20  -  25"})", "sailGpTwsKmhBuckets", R"(["10-15","15-20","20 - 25"])"},
        {R"({"sailGpTwsKmhBuckets":["A b","a  B",null,5,"",["x","y"]]})", "sailGpTwsKmhBuckets", R"(["A b","5","x,y"])"},
        {R"({"sailGpTwsKmhBuckets":"\u00c4 x|\u00e4 X"})", "sailGpTwsKmhBuckets", "[\"\xc3\x84 x\"]"},
        {R"({"sailGpTwsKmhBuckets":7})", "sailGpTwsKmhBuckets", R"(["7"])"},
        // JSON objects kept as copies.
        {R"({"windProvenance":[1]})", "windProvenance", "absent"},
        {R"({"windProvenance":{"b":1,"a":2}})", "windProvenance", R"({"a":2,"b":1})"},
        {R"({"vkxStartEvents":{"a":1}})", "importedStartEvents", R"({"a":1})"},
        {R"({"importedStartEvents":"x","vkxStartEvents":{"a":1}})", "importedStartEvents", R"({"a":1})"},
        {R"({"importedStartEvents":{"b":2},"vkxStartEvents":{"a":1}})", "importedStartEvents", R"({"b":2})"},
        {R"({"importedStartEvents":[1]})", "importedStartEvents", "null"},
        // Sub-records: kept when they read, dropped otherwise.
        {R"({"courseCorrections":{"version":1}})", "courseCorrections", "absent"},
        {R"({"courseCorrections":[1,"f",true,2,"d","m","g"]})", "courseCorrections",
         R"({"automaticPassages":{},"bottom":"g","evidenceWindows":{},"family":"f","familyConfirmed":true,"finish":"d","laps":2,"passages":{},"positions":{},"removedOffsets":[],"top":"m","version":1})"},
        {R"({"raceCutFinishBoundary":["k",1,2,1.5,[1,2],[3,4],[2,3],[]]})", "raceCutFinishBoundary", "absent"},
        {R"({"vakarosRaceIdentity":{"eventId":" e ","eventDate":"d","division":"Gold","raceNumber":1,"startNumber":2}})",
         "vakarosRaceIdentity", R"({"division":"Gold","eventDate":"d","eventId":" e ","raceNumber":1,"startNumber":2})"},
        {R"({"vakarosRaceIdentity":{"eventId":" ","eventDate":"d","division":"Gold","raceNumber":1,"startNumber":2}})",
         "vakarosRaceIdentity", "null"},
        {R"({"vakarosRaceIdentity":{"eventId":"e","eventDate":"d","division":"Gold","raceNumber":0,"startNumber":2}})",
         "vakarosRaceIdentity", "null"},
        {R"({"bearingSourceMetadata":{"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,"values":[{"key":"Heading","reference":"MAGNETIC"},{"key":"COG","reference":"true"}]}})",
         "bearingSourceMetadata",
         R"({"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,"values":[{"key":"cog","reference":"true"},{"key":"heading","reference":"magnetic"}]})"},
        {R"({"bearingSourceMetadata":{"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,"values":[{"key":"cog","reference":"north"}]}})",
         "bearingSourceMetadata", "null"},
        {R"({"bearingSourceMetadata":{"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,"values":[]}})",
         "bearingSourceMetadata", "null"},
        // Unknown keys are dropped.
        {R"({"fileName":"x","extra":1})", "extra", "absent"},
    };
    // Text lists are split at commas and bars, trimmed, and inner blanks reduced to one. Repeats
    // are found without regard to case, also for letters outside ASCII, and the first spelling
    // stays. Elements of an array are not split again, so ["x","y"] inside a list becomes the one
    // entry "x,y".
    for (const Case& c : cases) EXPECT_EQ(normalised_member(c.input, c.key), c.expected) << c.input << " " << c.key;

    // A value that is not an object reads as {}.
    const LogMetadata defaults = normalize_log_metadata(parse_or_die("{}"));
    EXPECT_EQ(normalize_log_metadata(parse_or_die("[1,2]")), defaults);
    EXPECT_EQ(normalize_log_metadata(Value()), defaults);
    // With a repeated key the later member wins, the same as when a plain tree is built, so the
    // result does not depend on which parser was used.
    EXPECT_EQ(normalize_log_metadata(*json::parse_ordered(R"({"logName":"a","logName":"b"})")).log_name, "b");
}

// Each row gives the number and the reason for it: "manual" for a usable stored number, "identity"
// for one found in a name, and "fallback" for the final 1. Outside SailGP mode they are tried in
// that order.
TEST(LogMetadataNormaliseTest, BoatNumberRule) {
    struct Case {
        std::string_view input;
        int32_t number;
        std::string_view source;
    };
    // In a name, the first free-standing number of up to three digits counts, so "Boat 1234 and
    // 12" gives 12 and "a7 b_8 9x 10" gives 10. If it is 0 the search ends, so "Boat 0 and 5"
    // falls back to 1. The log name is used only when the team name is empty: "Crew" blocks "Log
    // 42". A stored number is not rounded or clamped, so 2.5 and 2147483648 are ignored.
    const Case cases[] = {
        {"{}", 1, "fallback"},
        {R"({"teamName":"Boat 7"})", 7, "identity"},
        {R"({"isSailGpCsv":true,"teamName":"Team usa"})", 2, "identity"},
        {R"({"logName":"boat_12"})", 1, "fallback"},
        {R"({"logName":"a12"})", 1, "fallback"},
        {R"({"teamName":null,"logName":"Boat 42"})", 42, "identity"},
        {R"({"teamName":"Boat 1234 and 12"})", 12, "identity"},
        {R"({"teamName":"a7 b_8 9x 10"})", 10, "identity"},
        {R"({"teamName":"Boat 0"})", 1, "fallback"},
        {R"({"teamName":"Boat 0 and 5"})", 1, "fallback"},
        {R"({"teamName":"","logName":"Log 42"})", 42, "identity"},
        {R"({"teamName":"Crew","logName":"Log 42"})", 1, "fallback"},
        {R"j({"logName":"(12)"})j", 12, "identity"},
        {R"({"boatNumber":"12","teamName":"Boat 7"})", 12, "manual"},
        {R"({"boatNumber":2.5,"teamName":"Boat 7"})", 7, "identity"},
        {R"({"boatNumber":0,"teamName":"Boat 7"})", 7, "identity"},
        {R"({"boatNumber":null,"logName":"Boat 8"})", 8, "identity"},
        {R"({"boatNumber":2147483647})", 2147483647, "manual"},
        {R"({"boatNumber":2147483648})", 1, "fallback"},
        {R"({"boatNumber":[3]})", 3, "manual"},
        {R"({"isSailGpCsv":true,"teamName":"gbr","boatNumber":5})", 17, "identity"},
        {R"({"sourceType":" InFlux ","teamName":"Team NZL-2"})", 4, "identity"},
        {R"({"isSailGpCsv":1,"teamName":"Emirates","boatNumber":5})", 1, "fallback"},
        {R"({"isSailGpCsv":true,"teamName":"  ","boatNumber":5})", 5, "manual"},
        {R"({"isSailGpCsv":true,"teamName":"\u00c4USA"})", 2, "identity"},
        {R"({"isSailGpCsv":true,"teamName":"USAX CAN"})", 18, "identity"},
        {R"({"sourceType":"influx2","teamName":"USA","boatNumber":5})", 5, "manual"},
    };
    // In SailGP mode, entered by a truthy isSailGpCsv or a sourceType of "influx" in any case, a
    // country code in the team name decides: "gbr" gives 17 although 5 is stored. A team without a
    // known code gives 1, not the stored 5. Only a blank team name lets the stored number through.
    // The code may not touch an ASCII letter, so "USAX CAN" gives 18.
    for (const Case& c : cases) {
        const Value input = parse_or_die(c.input);
        EXPECT_EQ(normalize_log_metadata(input).boat_number, std::optional<int32_t>(c.number)) << c.input;
        // The source is worked out from the same raw input by a second function, so both must
        // follow one rule. Asking it about an already normalised record would give another answer,
        // since the number is then stored and counts as manual.
        EXPECT_EQ(boat_number_source(input), c.source) << c.input;
    }
    // Text in place of an object is treated as an empty object; the 7 in it is not searched for.
    EXPECT_EQ(boat_number_source(Value::string("Boat 7")), "fallback");
}

// Race lines can come from the stored record or be built from the older flat start fields. The
// test fixes which source wins and when nothing is built.
TEST(LogMetadataNormaliseTest, RaceLinesRule) {
    // The fragment has no braces, so it can be joined with other members to form each input.
    const std::string legacy = R"("raceStartTime":1000,"portStartLat":54.3,"portStartLon":10.1,"stbdStartLat":54.31,"stbdStartLon":10.11)";
    // All five flat fields are present, so both ends and the time can be filled and the start
    // counts as complete.
    auto synthesized = normalize_log_metadata(parse_or_die("{" + legacy + "}")).race_lines;
    ASSERT_TRUE(synthesized);
    EXPECT_TRUE(synthesized->start_complete);
    EXPECT_EQ(synthesized->start_port->value.lat, std::optional<double>(54.3));

    // An ordinary event log (imported start events, no race type, no race number) gets none.
    EXPECT_FALSE(normalize_log_metadata(parse_or_die(R"({"importedStartEvents":{},"raceType":" ",)" + legacy + "}")).race_lines);
    // The older name vkxStartEvents marks an event log as well, and a race number of 0 is no race
    // number because only positive ones count.
    EXPECT_FALSE(normalize_log_metadata(parse_or_die(R"({"vkxStartEvents":{},"raceNumber":0,)" + legacy + "}")).race_lines);
    EXPECT_TRUE(normalize_log_metadata(parse_or_die(R"({"importedStartEvents":{},"raceType":"fleet",)" + legacy + "}")).race_lines);
    // The text "2" is converted before the rule looks at it, so it counts as a race number and
    // lines are built.
    EXPECT_TRUE(normalize_log_metadata(parse_or_die(R"({"importedStartEvents":{},"raceNumber":"2",)" + legacy + "}")).race_lines);

    // Stored canonical lines win over the legacy fields; unusable ones fall back to them.
    lines::RaceLines stored = *lines::synthesize_legacy_race_lines(5000, std::nullopt, std::nullopt, 54.0, 10.0);
    std::string with_stored = "{\"raceLines\":" + json::encode_text(stored) + "," + legacy + "}";
    EXPECT_EQ(normalize_log_metadata(parse_or_die(with_stored)).race_lines, std::optional<lines::RaceLines>(stored));
    // The flag now claims a complete start while one end is missing, so the stored lines are
    // refused and the flat fields are used instead. The result must equal synthesized.
    stored.start_complete = true;  // disagrees with its ends
    with_stored = "{\"raceLines\":" + json::encode_text(stored) + "," + legacy + "}";
    EXPECT_EQ(normalize_log_metadata(parse_or_die(with_stored)).race_lines, synthesized);
    // With unusable stored lines and no flat fields there is nothing to build from, so the field
    // stays empty.
    EXPECT_FALSE(normalize_log_metadata(parse_or_die(R"({"raceLines":{}})")).race_lines);
    // Stored lines are kept even for an ordinary event log.
    stored.start_complete = false;
    with_stored = "{\"raceLines\":" + json::encode_text(stored) + R"(,"importedStartEvents":{}})";
    // The event-log rule only stops lines from being built. It must not remove lines that are
    // already stored, or normalising a saved record could lose them.
    EXPECT_TRUE(normalize_log_metadata(parse_or_die(with_stored)).race_lines);
}

// A patch is laid over the stored record and the result is normalised again. Members the patch
// does not name keep their stored value, and a null clears a field or brings back its default.
TEST(LogMetadataNormaliseTest, Patch) {
    // The 7 is found in the team name, but from here on it is a stored number. That is why
    // changing the team name to "Boat 3" below does not change it: the stored number ranks before
    // the name.
    const LogMetadata current = normalize_log_metadata(parse_or_die(R"({"teamName":"Boat 7","logName":"x","createdAt":5})"));
    ASSERT_EQ(current.boat_number, std::optional<int32_t>(7));

    EXPECT_EQ(normalize_log_metadata_patch(current, parse_or_die(R"({"boatNumber":9})")).boat_number, std::optional<int32_t>(9));
    // The stored number is kept when the patch does not replace it.
    EXPECT_EQ(normalize_log_metadata_patch(current, parse_or_die(R"({"teamName":"Boat 3"})")).boat_number,
              std::optional<int32_t>(7));
    // createdAt and the schema version have an empty state and become none. logName has none, so
    // null gives "Unnamed" and not the old "x".
    const LogMetadata nulls =
        normalize_log_metadata_patch(current, parse_or_die(R"({"createdAt":null,"metadataSchemaVersion":null,"logName":null})"));
    EXPECT_EQ(nulls.created_at, std::nullopt);
    EXPECT_EQ(nulls.metadata_schema_version, std::nullopt);
    EXPECT_EQ(nulls.log_name, "Unnamed");
    // A patch that is not an object changes nothing. This differs from normalize_log_metadata,
    // where such a value gives a record of defaults; doing the same here would wipe the stored
    // data.
    EXPECT_EQ(normalize_log_metadata_patch(current, parse_or_die("[1]")), current);
    EXPECT_EQ(normalize_log_metadata_patch(current, Value::string("x")), current);

    // In strict SailGP mode the team name decides the boat number.
    const LogMetadata sail_gp = normalize_log_metadata(parse_or_die(R"({"isSailGpCsv":true,"teamName":"USA"})"));
    // "USA" stands for boat 2, and the number in the patch is overruled just as a stored one would
    // be.
    EXPECT_EQ(normalize_log_metadata_patch(sail_gp, parse_or_die(R"({"boatNumber":9})")).boat_number,
              std::optional<int32_t>(2));
    // A sub-record is replaced whole.
    const LogMetadata with_course = normalize_log_metadata_patch(
        current, parse_or_die(R"({"courseCorrections":{"version":1,"family":"f","laps":1,"finish":"d","top":"m","bottom":"g"}})"));
    ASSERT_TRUE(with_course.course_corrections);
    // The patch holds only laps, and the old members are not merged in. The course then lacks its
    // required members, cannot be read and is dropped, so a caller has to send the complete
    // course.
    EXPECT_FALSE(normalize_log_metadata_patch(with_course, parse_or_die(R"({"courseCorrections":{"laps":3}})")).course_corrections);
}

// Records are normalised again whenever they are saved or patched, so a second pass must find
// nothing left to do. Otherwise values would drift, for example by rounding twice or by deriving a
// boat number from a different source.
TEST(LogMetadataNormaliseTest, NormalisingANormalisedRecordChangesNothing) {
    // The inputs are chosen so that the second pass takes another path than the first. Boat 12 is
    // found in the name, then read as stored. Lines are built from flat fields, then read as
    // stored lines. The name "r.vkx" comes from fileName, then from originalFileName. Null for the
    // schema version must stay none and not turn into 1.
    const std::string inputs[] = {
        "{}",
        "null",
        R"({"logName":[1,null,{"a":1}],"teamName":"  Boat 12  ","season":7,"raceNumber":"4.5","headerTwd":-370.25})",
        R"({"isSailGpCsv":"yes","teamName":"gbr","boatNumber":3,"sailGpTwsKmhBuckets":"a|A|b, c","sailGpWingConfigNumber":1e30})",
        R"({"sourceType":"INFLUX","teamName":"Emirates","logName":"USA 2"})",
        R"({"importedStartEvents":{"e":[1]},"raceType":"","raceStartTime":1000.4,"portStartLat":1,"portStartLon":2,"stbdStartLat":1.1,"stbdStartLon":2.1})",
        R"({"raceStartTime":"1000.6","portStartLat":0,"portStartLon":0,"stbdStartLat":"54","stbdStartLon":"10","metadataSchemaVersion":null,"createdAt":null,"startTs":"","endTs":false})",
        R"({"gpsDeviceOffsetFromBowM":"1.005","headerTwd":-1e-20,"vkxStartEvents":{"a":2},"windProvenance":{"z":[1,{"y":null}]}})",
        R"j({"bearingSourceMetadata":{"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,"values":[{"key":"Hdg (mag)","reference":" Magnetic","declinationKey":"Decl"},{"key":"cog","reference":"unknown"}]}})j",
        R"({"courseCorrections":[1,"ww",false,3,"f","t","b",{"top:1":[[1,2],[1.5,2.5],"s",20,"e"]},[5,2,5],{"b":{"top:1":1.5}},{"b":{"top:1":[1,2]}},{}]})",
        R"({"raceCutFinishBoundary":{"key":"k","beforeTs":1,"afterTs":2,"estimatedTs":1.5,"beforePoint":[1,2],"afterPoint":[3,4],"estimatedPoint":[2,3],"route":[],"choice":"next_point","requiresDecision":false}})",
        R"({"vakarosRaceIdentity":["ev"," 2025 ","Gold",2,3],"originalFileName":0,"fileName":"  r.vkx","isOpen":false,"sailingClass":""})",
    };
    for (const std::string& input : inputs) {
        const LogMetadata once = normalize_log_metadata(parse_or_die(input));
        // Passing the record back as a tree and as text checks that the writer's nulls and
        // left-out members are read as the same absence.
        EXPECT_EQ(normalize_log_metadata(json::encode_value(once)), once) << input;
        EXPECT_EQ(normalize_log_metadata(parse_or_die(json::encode_text(once))), once) << input;
        // An empty patch still runs the whole merge and normalisation, so it must leave the record
        // equal.
        EXPECT_EQ(normalize_log_metadata_patch(once, Value::object()), once) << input;
        // The normalised record reads back through the strict contract, too.
        auto strict = json::decode_value<LogMetadata>(json::encode_value(once));
        // However poor the input, the output has to contain all required members in the right
        // types, because strict readers get what the normaliser wrote.
        ASSERT_TRUE(strict) << input << ": " << strict.error().text();
        EXPECT_EQ(*strict, once) << input;
    }
    EXPECT_EQ(normalize_log_metadata(json::encode_value(full_metadata())), full_metadata());
}

}  // namespace
}  // namespace tillerwise::core::session
