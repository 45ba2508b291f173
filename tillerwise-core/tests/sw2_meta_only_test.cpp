// The SW2 metadata summary, its preserved entries and the v4 provenance record in JSON.

#include "sw2/meta_only.hpp"
#include "sw2/provenance.hpp"

#include "contract_outcome.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::sw2 {
namespace {

using json::Value;
using core::testing::expect_text_outcomes;
using core::testing::expect_value_outcomes;
using core::testing::parse_or_die;

// The position of a key is also its slot in the array form and the index `match_key` returns, so
// an entry must not be moved on its own. For example `logKind` is 0, `tiwVersion` is 1 and
// `courseCorrections` is 33, a number the array tests use directly.
constexpr std::string_view kKeys[] = {
    "logKind", "tiwVersion", "rowsCount", "headerSize", "valueCount", "candidateCount", "candidateKeys",
    "schemaColumns", "timestampColumn", "timestampIdx", "changeBasedCount", "payloadMode", "payloadStoredLength",
    "payloadRawLength", "teamName", "fileSource", "csvProviderId", "eventName", "season", "headerTitle",
    "headerComments", "venueName", "raceNumber", "sailingClass", "gpsDeviceOffsetFromBowM", "timeZone", "raceType",
    "raceStartTime", "portStartLat", "portStartLon", "stbdStartLat", "stbdStartLon", "raceLines", "courseCorrections",
    "vakarosRaceIdentity", "onlineEventSource", "importedStartEvents", "bearingSourceMetadata", "vkxStartEvents",
    "headerTwd", "boatNo", "boatNumber", "firstTs", "lastTs", "firstLat", "firstLon", "metadataSchemaVersion",
    "thumbnailSchemaVersion", "thumbnailAlgorithm", "thumbnailMaxPoints", "thumbnailPointCount", "thumbnailLatLon",
    "thumbnailPoints", "thumbnailMinLat", "thumbnailMaxLat", "thumbnailMinLon", "thumbnailMaxLon", "originalFileName",
    "sailGpSessionId", "sailGpConfigId", "sailGpVenue", "sailGpSessionType", "sailGpPerformancePolarId",
    "sailGpPolarNumber", "sailGpWingType", "sailGpBoardType", "sailGpRudderType", "sailGpWingConfigNumber",
    "sailGpBoardSelectionNumber", "sailGpRudderSelectionNumber", "sailGpTwsKmhMedian", "sailGpTwsKmhP125",
    "sailGpTwsKmhP875", "sailGpTwsKmhBuckets", "sailGpTwsKmhBucketSummary", "sailGpFrequency",
    "vtkImportSchemaVersion", "vtkTimeOriginSeconds", "vtkCoordinateOriginLatE7", "vtkCoordinateOriginLonE7",
    "vtkIntegerCodebooks", "vtkFieldCatalog", "isVtkRtkMarkProjection", "unknownMetadataEntries", "isSailGpCsv",
};
// A dropped comma would silently join two neighbouring literals into one key; the count would fall
// to 84 and stop the build here.
static_assert(std::size(kKeys) == kSw2MetaOnlyFieldCount);

// Holds the 16 fields that must be present and leaves out the 69 optional ones. `isSailGpCsv` has
// to stay last with a comma before it, because `DecodeFailures` cuts out exactly that piece of
// text.
constexpr std::string_view kRequiredOnly =
    R"({"tiwVersion":3,"rowsCount":10,"headerSize":64,"valueCount":2,"candidateKeys":[],"schemaColumns":["sog","cog"],)"
    R"("timestampColumn":"timestamp","timestampIdx":0,"payloadMode":"raw","payloadStoredLength":80,)"
    R"("payloadRawLength":80,"timeZone":"UTC","sailGpTwsKmhBuckets":[],"isVtkRtkMarkProjection":false,)"
    R"("unknownMetadataEntries":[],"isSailGpCsv":false})";

// Added members go before the closing brace, after a comma. The column expected for the duplicate
// `season` in `DecodeFailures` depends on that layout.
std::string required_with(std::string_view members) { return core::testing::object_text_with(kRequiredOnly, members); }

// Every field set, each to a value that differs from its default.
Sw2MetaOnly full_meta() {
    // JSON-value fields get several kinds here (object, array, string, boolean) but not null,
    // because null reads back as an absent field and the record would then differ from the
    // original.
    Sw2MetaOnly m;
    m.log_kind = "boat";
    m.tiw_version = 3;
    // The largest u32. One more, 4294967296, is refused in `DecodeFailures`.
    m.rows_count = 4294967295u;
    m.header_size = 128;
    m.value_count = 4;
    m.candidate_count = 1;
    m.candidate_keys = {"leg"};
    m.schema_columns = {"sog", "cog", "leg", "twd"};
    m.timestamp_column = "timestamp";
    m.timestamp_idx = 1;
    m.change_based_count = 1;
    m.payload_mode = "gzip";
    m.payload_stored_length = 1000;
    m.payload_raw_length = 4000;
    m.team_name = "Team";
    m.file_source = "vakaros";
    m.csv_provider_id = "vakaros_csv";
    m.event_name = "Worlds";
    m.season = "2025";
    m.header_title = "Title";
    // The quotes inside the text make the writer escape and the reader unescape.
    m.header_comments = "Comments \"quoted\"";
    m.venue_name = "Kiel";
    m.race_number = -3;
    m.sailing_class = "49er";
    m.gps_device_offset_from_bow_m = 1.25;
    m.time_zone = "Europe/Berlin";
    m.race_type = "fleet";
    m.race_start_time = 1717171717171;
    m.port_start_lat = 54.1;
    m.port_start_lon = 10.2;
    m.stbd_start_lat = 54.2;
    m.stbd_start_lon = 10.3;
    m.race_lines = parse_or_die(R"({"contractName":"TillerwiseRaceLines","x":[1,2]})");
    m.course_corrections = parse_or_die("[]");
    m.vakaros_race_identity = parse_or_die(R"({"eventId":"e"})");
    m.online_event_source = Value::string("online");
    m.imported_start_events = parse_or_die("[{\"t\":1}]");
    m.bearing_source_metadata = parse_or_die("{}");
    m.vkx_start_events = Value::boolean(false);
    m.header_twd = 270.5;
    m.boat_no = "GER 7";
    m.boat_number = 7;
    m.first_ts = -1;
    // The largest i64, which a path through double would not keep exactly: doubles are 1024 apart
    // just below this size.
    m.last_ts = 9223372036854775807;
    // The text form has to carry enough digits for the same double to come back, since the records
    // are compared for equality.
    m.first_lat = 54.123456789;
    m.first_lon = -10.5;
    m.metadata_schema_version = 2;
    m.thumbnail_schema_version = 1;
    m.thumbnail_algorithm = "movement_lod_v1";
    m.thumbnail_max_points = 200;
    m.thumbnail_point_count = 2;
    m.thumbnail_lat_lon = "54.0000000,10.0000000 54.0010000,10.0010000";
    m.thumbnail_points = "4.0,56.0 96.0,4.0";
    m.thumbnail_min_lat = 54.0;
    m.thumbnail_max_lat = 54.001;
    m.thumbnail_min_lon = 10.0;
    m.thumbnail_max_lon = 10.001;
    m.original_file_name = "log.csv";
    m.sail_gp_session_id = "s";
    m.sail_gp_config_id = "c";
    m.sail_gp_venue = "v";
    m.sail_gp_session_type = "race";
    m.sail_gp_performance_polar_id = "p";
    m.sail_gp_polar_number = "12";
    m.sail_gp_wing_type = "w";
    m.sail_gp_board_type = "b";
    m.sail_gp_rudder_type = "r";
    m.sail_gp_wing_config_number = 1;
    m.sail_gp_board_selection_number = 2;
    // The smallest i64. It is written as a subtraction because 9223372036854775808 does not fit
    // the signed type, so negating that literal would not give this value directly.
    m.sail_gp_rudder_selection_number = -9223372036854775807 - 1;
    m.sail_gp_tws_kmh_median = 20.5;
    m.sail_gp_tws_kmh_p125 = 15.0;
    m.sail_gp_tws_kmh_p875 = 25.0;
    m.sail_gp_tws_kmh_buckets = {"10-15", "15-20"};
    m.sail_gp_tws_kmh_bucket_summary = "10-20";
    m.sail_gp_frequency = "10Hz";
    m.vtk_import_schema_version = 1;
    m.vtk_time_origin_seconds = 1700000000;
    m.vtk_coordinate_origin_lat_e7 = 541234567;
    m.vtk_coordinate_origin_lon_e7 = -101234567;
    m.vtk_integer_codebooks = parse_or_die(R"({"a":[1,2,3]})");
    m.vtk_field_catalog = parse_or_die(R"([{"name":"x"}])");
    m.is_vtk_rtk_mark_projection = true;
    // The entries cover both ends of the u16 id and the u8 type, and four kinds of value. The null
    // in the second entry is real content and has to survive, unlike a null in an optional field
    // of the record.
    m.unknown_metadata_entries = {{0, 1, Value::string("zero id")}, {65535, 255, Value()}, {300, 3, Value::floating(1.5)},
                                  {301, 2, Value::signed_integer(-4)}};
    m.is_sail_gp_csv = true;
    return m;
}

// Needs a value from `parse_ordered`; the ordinary tree sorts its keys and would hide a writer
// that emits them in the wrong order.
std::vector<std::string> member_keys_in_order(const Value& ordered) {
    std::vector<std::string> keys;
    for (const json::Member& member : ordered.members()) keys.push_back(member.first);
    return keys;
}

// The array form of a written record: its members in declaration order.
Value as_array(const Value& object) { return core::testing::members_as_array(object, kKeys); }

// One full record goes through text, value tree, array value and array text. Each path is compared
// with the same original, so a field lost or swapped in one form shows up as an inequality there.
TEST(Sw2MetaOnlyTest, RoundTripsInEveryFormWithKeysInDeclarationOrder) {
    const Sw2MetaOnly full = full_meta();
    std::vector<std::string> expected_keys(std::begin(kKeys), std::end(kKeys));

    // Compact text: 85 keys in declaration order, and back.
    const std::string text = sw2_meta_only_to_json_text(full);
    EXPECT_EQ(member_keys_in_order(*json::parse_ordered(text)), expected_keys);
    auto from_text = sw2_meta_only_from_json_text(text);
    ASSERT_TRUE(from_text) << from_text.error().text();
    EXPECT_EQ(*from_text, full);

    // Value tree: the same 85 keys (sorted), and back.
    const Value tree = serialize_sw2_meta_only_value(full);
    EXPECT_EQ(tree.members().size(), kSw2MetaOnlyFieldCount);
    auto from_tree = deserialize_sw2_meta_only_value(tree);
    ASSERT_TRUE(from_tree) << from_tree.error().text();
    EXPECT_EQ(*from_tree, full);
    // Text and tree hold the same members in different orders. Parsing the text into an ordinary
    // value sorts its keys, so the two can be compared as strings.
    EXPECT_EQ(json::to_text(*json::parse(text)), json::to_text(tree));

    // Array form, built from the text's member values in declaration order.
    const Value array = as_array(tree);
    auto from_array = deserialize_sw2_meta_only_value(array);
    ASSERT_TRUE(from_array) << from_array.error().text();
    EXPECT_EQ(*from_array, full);
    auto from_array_text = sw2_meta_only_from_json_text(json::to_text(array));
    ASSERT_TRUE(from_array_text) << from_array_text.error().text();
    EXPECT_EQ(*from_array_text, full);

    // Checks the name lookup against the table slot by slot; two swapped names would fail at both
    // of their positions.
    for (std::size_t i = 0; i < std::size(kKeys); ++i) EXPECT_EQ(json::match_key<Sw2MetaOnly>(kKeys[i]), i) << kKeys[i];
    // Matching is case-sensitive, and a name that is not found gives the field count, 85, one past
    // the last valid index. Callers must test for it before using the result as an index.
    EXPECT_EQ(json::match_key<Sw2MetaOnly>("TiwVersion"), kSw2MetaOnlyFieldCount);
}

TEST(Sw2MetaOnlyTest, RequiredOnlyAndAbsentValues) {
    auto m = deserialize_sw2_meta_only_value(parse_or_die(kRequiredOnly));
    ASSERT_TRUE(m) << m.error().text();
    // Each operand is an optional tested for presence, not for its value, so a stored 0 or false
    // would also count as set.
    EXPECT_FALSE(m->log_kind || m->candidate_count || m->race_number || m->course_corrections || m->race_lines ||
                 m->first_lat || m->vtk_field_catalog || m->sail_gp_frequency);
    EXPECT_EQ(m->schema_columns, (std::vector<std::string>{"sog", "cog"}));

    // 85 keys, the 69 optional ones null; it reads back to the same record.
    const Value written = serialize_sw2_meta_only_value(*m);
    // Asserted rather than expected, because the count of nulls below makes sense only for a
    // complete set of keys.
    ASSERT_EQ(written.members().size(), kSw2MetaOnlyFieldCount);
    std::size_t nulls = 0;
    for (const json::Member& member : written.members()) nulls += member.second.is_null() ? 1 : 0;
    // 85 keys less the 16 in `kRequiredOnly` leaves 69. Making a field optional or required
    // changes this number as well as that text.
    EXPECT_EQ(nulls, 69u);
    EXPECT_EQ(*deserialize_sw2_meta_only_value(written), *m);
    // Absent fields are written out as null and not skipped, so `logKind` still opens the object
    // even though it has no value.
    EXPECT_NE(sw2_meta_only_to_json_text(*m).find(R"({"logKind":null,"tiwVersion":3,)"), std::string::npos);

    // Floats that are not finite become null and read back as absent.
    Sw2MetaOnly nan = *m;
    // JSON has no spelling for NaN or infinity. One field takes a NaN and another a negative
    // infinity, so that both kinds pass through the writer.
    nan.first_lat = NAN;
    nan.header_twd = -INFINITY;
    const Value nan_tree = serialize_sw2_meta_only_value(nan);
    EXPECT_TRUE(nan_tree.find("firstLat")->is_null());
    auto back = deserialize_sw2_meta_only_value(nan_tree);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->first_lat || back->header_twd);
    // The text result is compared with `back`, not with `nan`: a NaN is unequal even to itself,
    // and the two fields are absent after reading.
    EXPECT_EQ(*sw2_meta_only_from_json_text(sw2_meta_only_to_json_text(nan)), *back);

    // JSON-value fields: null is absent, anything else is kept as given.
    auto kept = deserialize_sw2_meta_only_value(
        parse_or_die(required_with(R"("raceLines":null,"courseCorrections":{},"vkxStartEvents":[],"onlineEventSource":0)")));
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_FALSE(kept->race_lines);
    EXPECT_EQ(json::to_text(*kept->course_corrections), "{}");
    EXPECT_EQ(json::to_text(*kept->vkx_start_events), "[]");
    EXPECT_EQ(json::to_text(*kept->online_event_source), "0");
}

// The cases pair an input with either "ok" or the exact error text, so rewording a message in the
// decoder breaks them.
TEST(Sw2MetaOnlyTest, DecodeFailures) {
    // A number outside the range is an "invalid value", while a number with a decimal point is an
    // "invalid type", even 5.0 for an integer field. The reverse is allowed: the integer 45 is
    // fine for `firstLat`. Unknown keys are ignored. Null is accepted for an optional field and
    // refused for a required one. A bad member is reported before missing ones, so
    // `{"tiwVersion":null}` complains about the null; with a good `tiwVersion`, the next required
    // field in declaration order, `rowsCount`, is named.
    expect_value_outcomes<Sw2MetaOnly>({
        {required_with(R"("logId":"x","windProvenance":{},"sourceType":"a","comments":1,"isOpen":true)"), "ok"},
        {required_with(R"("firstLat":45)"), "ok"},
        {required_with(R"("logKind":null,"raceNumber":null)"), "ok"},
        {R"({"tiwVersion":null})", "invalid type: null, expected u32"},
        {required_with(R"("timeZone":null)"), "invalid type: null, expected a string"},
        {required_with(R"("rowsCount":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {required_with(R"("rowsCount":-1)"), "invalid value: integer `-1`, expected u32"},
        {required_with(R"("rowsCount":12.5)"), "invalid type: floating point `12.5`, expected u32"},
        {required_with(R"("firstTs":5.0)"), "invalid type: floating point `5.0`, expected i64"},
        {required_with(R"("firstTs":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64"},
        {required_with(R"("teamName":5)"), "invalid type: integer `5`, expected a string"},
        {required_with(R"("isSailGpCsv":"true")"), "invalid type: string \"true\", expected a boolean"},
        {required_with(R"("candidateKeys":["a",1])"), "invalid type: integer `1`, expected a string"},
        {required_with(R"("unknownMetadataEntries":[{"id":70000,"type":1,"value":"x"}])"),
         "invalid value: integer `70000`, expected u16"},
        {required_with(R"("unknownMetadataEntries":{})"), "invalid type: map, expected a sequence"},
        {R"({"tiwVersion":1})", "missing field `rowsCount`"},
        {"\"x\"", "invalid type: string \"x\", expected struct Sw2MetaOnly"},
        {"7", "invalid type: integer `7`, expected struct Sw2MetaOnly"},
        {"true", "invalid type: boolean `true`, expected struct Sw2MetaOnly"},
        {"null", "invalid type: null, expected struct Sw2MetaOnly"},
    });
    std::string no_flag(kRequiredOnly);
    // The 20 characters are the length of the searched text, with its leading comma, so what is
    // left is still valid JSON that lacks one required field.
    no_flag.replace(no_flag.find(R"(,"isSailGpCsv":false)"), 20, "");
    // Errors from text also carry a position. A missing field is noticed at the closing brace, the
    // last character, so its column is the text length. A duplicate is noticed at the end of the
    // second key: the text without its brace plus a comma is the full length again,
    // `"season":"a",` adds 13 and `"season"` adds 8, which makes 21.
    expect_text_outcomes<Sw2MetaOnly>({
        {no_flag, "missing field `isSailGpCsv` at line 1 column " + std::to_string(no_flag.size())},
        {required_with(R"("season":"a","season":"b")"),
         "duplicate field `season` at line 1 column " + std::to_string(kRequiredOnly.size() + 21)},
    });
}

// In the array form a position cannot be skipped the way a key can. An optional field still needs
// a null in its slot, with `courseCorrections` as the exception.
TEST(Sw2MetaOnlyTest, ArrayFormLengths) {
    const Value full = as_array(serialize_sw2_meta_only_value(full_meta()));
    // Takes the first `n` elements of the full record. `n` must not exceed 85, or the end iterator
    // would run past the array.
    auto prefix = [&full](std::size_t n) {
        json::Array items(full.as_array().begin(), full.as_array().begin() + static_cast<std::ptrdiff_t>(n));
        return Value::array(std::move(items));
    };
    struct Case {
        std::size_t length;
        std::string outcome;
    };
    // The reported length is the slot at which decoding stopped, not always the length given: 33
    // elements and 34 elements both end in "invalid length 34". Zero elements fail at slot 0
    // although `logKind` is optional.
    const Case cases[] = {
        {0, "invalid length 0, expected struct Sw2MetaOnly with 85 elements"},
        // Only courseCorrections (33) may be missing; decoding then stops at 34.
        {33, "invalid length 34, expected struct Sw2MetaOnly with 85 elements"},
        {34, "invalid length 34, expected struct Sw2MetaOnly with 85 elements"},
        {84, "invalid length 84, expected struct Sw2MetaOnly with 85 elements"},
        {85, "ok"},
    };
    for (const Case& c : cases) {
        auto r = deserialize_sw2_meta_only_value(prefix(c.length));
        EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.outcome) << c.length;
    }
    // One element too many has a message of its own, which gives the actual length, 86, even
    // though the first 85 elements decode without trouble.
    Value longer = full;
    longer.as_array().push_back(Value());
    EXPECT_EQ(deserialize_sw2_meta_only_value(longer).error().text(), "invalid length 86, expected fewer elements in array");

    json::Array items = full.as_array();
    items[0] = Value();   // optional
    items[33] = Value();  // optional and defaulted
    auto nulls = deserialize_sw2_meta_only_value(Value::array(items));
    ASSERT_TRUE(nulls) << nulls.error().text();
    EXPECT_FALSE(nulls->log_kind || nulls->course_corrections);
    // `items` still has the nulls in slots 0 and 33, which were just accepted, so the failure can
    // come only from slot 1, the required `tiwVersion`.
    items[1] = Value();
    EXPECT_EQ(deserialize_sw2_meta_only_value(Value::array(items)).error().text(), "invalid type: null, expected u32");
}

TEST(Sw2MetaOnlyTest, UnknownMetadataEntries) {
    // `value` must be present but may be null: an explicit null is "ok", while leaving the key out
    // is a missing field. `id` runs from 0 to 65535 and `type` from 0 to 255, and one step beyond
    // either end is an invalid value. The array form takes exactly three elements, in the order
    // id, type, value.
    expect_value_outcomes<UnknownMetadataEntry>({
        {R"({"id":0,"type":0,"value":null})", "ok"},
        {R"({"id":65535,"type":255,"value":{"a":[1]}})", "ok"},
        {R"([7,1,"text"])", "ok"},
        {R"({"id":1,"type":1})", "missing field `value`"},
        {R"({"type":1,"value":1})", "missing field `id`"},
        {R"({"id":65536,"type":1,"value":1})", "invalid value: integer `65536`, expected u16"},
        {R"({"id":-1,"type":1,"value":1})", "invalid value: integer `-1`, expected u16"},
        {R"({"id":1,"type":256,"value":1})", "invalid value: integer `256`, expected u8"},
        {R"({"id":1.0,"type":1,"value":1})", "invalid type: floating point `1.0`, expected u16"},
        {R"([7,1])", "invalid length 2, expected struct UnknownMetadataEntry with 3 elements"},
        {R"([7,1,2,3])", "invalid length 4, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct UnknownMetadataEntry"},
    });
    // The nested object is given as b, a and written as a, b: an entry keeps the content of its
    // value but not the order of the keys inside it.
    auto entry = deserialize_unknown_metadata_entry_value(parse_or_die(R"([7,1,[{"b":1,"a":2}]])"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->id, 7);
    EXPECT_EQ(entry->type, 1);
    EXPECT_EQ(json::to_text(entry->value), R"([{"a":2,"b":1}])");
    const UnknownMetadataEntry edge{65535, 255, Value()};
    const Value written = serialize_unknown_metadata_entry_value(edge);
    EXPECT_EQ(json::to_text(written), R"({"id":65535,"type":255,"value":null})");
    EXPECT_EQ(*deserialize_unknown_metadata_entry_value(written), edge);
}

// Five of the eight fields; the three left out are the optional content hash, parent version and
// parent hash.
constexpr std::string_view kProvenanceRequired =
    R"({"schema":"TillerwiseSw2V4Provenance/v1","sourceFormat":"canonical-columnar",)"
    R"("importerCoreContract":"tillerwise-core/sw2-v4/1","normalizationContract":"TillerwiseCoreColumnar/v1",)"
    R"("transformations":[]})";

TEST(Sw2V4ProvenanceTest, DecodesTheJsonFormOnly) {
    auto required = deserialize_sw2_v4_provenance_value(parse_or_die(kProvenanceRequired));
    ASSERT_TRUE(required) << required.error().text();
    EXPECT_FALSE(required->source_content_blake3 || required->parent_sw2_version || required->parent_sw2_blake3);
    // Ties the literal in the test text to the library constant, so changing one without the other
    // fails.
    EXPECT_EQ(required->schema, kSw2V4ProvenanceSchema);

    // Written with all eight keys, absent values null; it reads back unchanged.
    const Value written = serialize_sw2_v4_provenance_value(*required);
    EXPECT_EQ(written.members().size(), 8u);
    EXPECT_TRUE(written.find("parentSw2Version")->is_null());
    EXPECT_EQ(*deserialize_sw2_v4_provenance_value(written), *required);

    // Decoding checks shape and types, not meaning: an empty `schema` passes. `Schema` with a
    // capital counts as an unknown key and is ignored, like `comment`. In the array form the three
    // optional fields sit at slots 2, 3 and 4 and need explicit nulls, so seven elements are too
    // few and nine too many. The parent version at slot 3 is a u32, which rules out 4.0, -1 and
    // 4294967296.
    expect_value_outcomes<Sw2V4Provenance>({
        {R"({"schema":"","sourceFormat":"sw2-v3","sourceContentBlake3":null,"parentSw2Version":null,)"
         R"("parentSw2Blake3":null,"importerCoreContract":"x","normalizationContract":"y","transformations":["a"],"Schema":1,"comment":2})",
         "ok"},
        {R"({"sourceFormat":"s","importerCoreContract":"x","normalizationContract":"y","transformations":[]})",
         "missing field `schema`"},
        {R"({"schema":"s","sourceFormat":"s","importerCoreContract":"x","normalizationContract":"y"})",
         "missing field `transformations`"},
        {R"({"schema":"s","sourceFormat":"s","importerCoreContract":"x","normalizationContract":"y","transformations":[1]})",
         "invalid type: integer `1`, expected a string"},
        {R"(["s","f",null,null,null,"i","n",[]])", "ok"},
        {R"(["s","f","d",4,"d","i","n",["t"]])", "ok"},
        {R"(["s","f",null,null,null,"i","n"])", "invalid length 7, expected struct Sw2V4Provenance with 8 elements"},
        {R"(["s","f",null,null,null,"i","n",[],1])", "invalid length 9, expected fewer elements in array"},
        {R"([null,"f",null,null,null,"i","n",[]])", "invalid type: null, expected a string"},
        {R"(["s","f",null,4.0,null,"i","n",[]])", "invalid type: floating point `4.0`, expected u32"},
        {R"(["s","f",null,-1,null,"i","n",[]])", "invalid value: integer `-1`, expected u32"},
        {R"(["s","f",null,4294967296,null,"i","n",[]])", "invalid value: integer `4294967296`, expected u32"},
        {"\"s\"", "invalid type: string \"s\", expected struct Sw2V4Provenance"},
        {"1", "invalid type: integer `1`, expected struct Sw2V4Provenance"},
    });
}

}  // namespace
}  // namespace tillerwise::core::sw2

#include "sw2/parsed_columnar.hpp"

namespace tillerwise::core::sw2 {
namespace {

TEST(Sw2ParsedColumnarTest, ByteColumnRecordsAndSizes) {
    // In the array form the three inner arrays are the time, latitude and longitude bytes in that
    // order. They may differ in length, since decoding does not compare them.
    auto core = json::decode_value<Sw2CoreColumnBytes>(parse_or_die("[[1,2],[3],[]]"));
    ASSERT_TRUE(core) << core.error().text();
    EXPECT_EQ(*core, (Sw2CoreColumnBytes{{1, 2}, {3}, {}}));
    EXPECT_EQ(json::decode_value<Sw2CoreColumnBytes>(parse_or_die(R"({"ts":[256],"lat":[],"lon":[]})")).error().text(),
              "invalid value: integer `256`, expected u8");
    EXPECT_EQ(json::decode_value<Sw2ChangeSeriesBytes>(parse_or_die(R"({"key":"k","idxBytes":[],"tsBytes":[],"valBytes":[]})"))
                  .error()
                  .text(),
              "missing field `length`");
    // Bytes are read as an array of numbers from 0 to 255; a string is refused as the wrong type
    // and not decoded.
    EXPECT_EQ(json::decode_value<Sw2ValueColumnBytes>(parse_or_die(R"({"key":"k","type":"float32","bytes":"AA==","length":1})"))
                  .error()
                  .text(),
              "invalid type: string \"AA==\", expected a sequence");

    Sw2ParsedColumnar columnar;
    columnar.row_count = 2;
    // Two rows of doubles need 16 bytes per column. The last column has 15 on purpose, so that the
    // two size functions below give different results.
    columnar.core_columns = {std::vector<uint8_t>(16), std::vector<uint8_t>(16), std::vector<uint8_t>(15)};
    columnar.value_columns = {{"sog", "float32", std::vector<uint8_t>(8), 2}};
    columnar.change_series = {{"leg", std::vector<uint8_t>(4), std::vector<uint8_t>(8), std::vector<uint8_t>(4), 2}};
    // Adds up the real buffer lengths: 47 core bytes, 8 for the value column, and 4 + 8 + 4 for
    // the change series, 71 in total.
    EXPECT_EQ(sw2_columnar_data_bytes(columnar), 16u + 16u + 15u + 8u + 16u);
    // Takes the core size from the row count instead, at three 8-byte columns: 2 * 24 = 48,
    // whatever the buffers hold. The total is 72.
    EXPECT_EQ(sw2_legacy_tracked_bytes(columnar), 48u + 8u + 16u);
    columnar.row_count = 4294967295u;
    // The product is 103079215080, far above the u32 range, so the row count must be widened to 64
    // bits before it is multiplied. The 24 added are the 8 and 16 bytes of the other columns.
    EXPECT_EQ(sw2_legacy_tracked_bytes(columnar), 4294967295ull * 24u + 24u);
    // Compares addresses: the lookup returns a pointer into the vector and not a copy, so it is
    // valid only as long as the columnar lives and its vector is not reallocated.
    EXPECT_EQ(find_sw2_value_column(columnar, "sog"), &columnar.value_columns[0]);
    EXPECT_EQ(find_sw2_value_column(columnar, "cog"), nullptr);
    EXPECT_EQ(find_sw2_change_series(columnar, "leg"), &columnar.change_series[0]);
}

}  // namespace
}  // namespace tillerwise::core::sw2
