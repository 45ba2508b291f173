// The VKX import entries: the boat log's columns and metadata, team and boat from the file name,
// the single output of a manual log, the split outputs of a RaceSense log, their titles, and the
// dispatcher's boat-only route.

#include "base/le_bytes.hpp"
#include "imports/parser_dispatch.hpp"
#include "imports/source_import.hpp"
#include "imports/vkx/vkx_import.hpp"
#include "json/writer.hpp"

#include "contract_outcome.hpp"
#include "vkx_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tillerwise::core::imports {
namespace {

using testing::VkxWriter;

// Builds small VKX logs in memory, passes them to the boat log parser, the source import and the
// parser dispatcher, and compares the results with literal values. Times are in milliseconds from
// this base, so a row or event is known by its offset. boat() writes one row a second,
// racesense_log() adds mark pings and a start to that, and import() wraps a writer in a request.
// The source import splits a RaceSense log into boat and mark outputs, while the dispatcher gives
// the boat's rows alone.
constexpr uint64_t VkxImportT0 = 1'700'000'000'000;

// Gives JSON text, so a string comes back with its quotes and a missing value as the word null;
// checks on bare strings use as_string() instead.
std::string vkx_import_text(const json::Value& v) { return json::to_text(v); }

// Each row has its own second, so the row count equals the argument; two rows with one time would
// be merged by the reader.
VkxWriter boat(int seconds) {
    VkxWriter w;
    for (int s = 0; s < seconds; ++s) w.position(VkxImportT0 + 1000 * s, 50.0 + s * 1e-5, 8.0, 2.0f);
    return w;
}

VkxWriter racesense_log() {
    VkxWriter w = boat(300);
    // The marks never move, which is why their splits lack a course column. The type 3 timer is a
    // race start at 200 s, inside the boat's 300 s of rows.
    w.racesense_feed(VkxImportT0 + 500, 300, 50.0f, 8.0f, 50.002f, 8.003f).timer(VkxImportT0 + 200'000, 3);
    return w;
}

// Copies the writer's bytes, so the writer stays usable, and hands back the Result unopened
// because one test wants the error rather than the output.
Result<NativeImportSourceResult> import(const VkxWriter& w, std::string file_name,
                                        std::optional<json::Value> patch = std::nullopt) {
    NativeImportSourceRequest request;
    request.provider_id = "vkx";
    request.file_name = std::move(file_name);
    request.bytes = w.bytes;
    request.metadata_patch = std::move(patch);
    return parse_native_import_source(std::move(request), 0.0);
}

TEST(VkxImport, TeamAndBoatFromFileName) {
    struct Case {
        const char* file;
        const char* team;
        std::optional<int64_t> boat;
    };
    // The directory and extension go first, then the team is the text before the first dash and
    // the boat is what follows it. "A-B-7" leaves "B-7", which is no number, so there is no boat.
    // A plus sign is accepted, but the four digits of "Falcon-1234" are not taken as a boat. A
    // leading date gives an empty team, and only the empty file name gives "Boat".
    const Case cases[] = {
        {"Team Blue-12.vkx", "Team Blue", 12}, {"A-B-7.vkx", "A", std::nullopt}, {"Log.vkx", "Log", std::nullopt},
        {"/x/-9.vkx", "", std::nullopt},       {"Crew- x.vkx", "Crew", std::nullopt}, {"", "Boat", std::nullopt},
        {"S-+3.vkx", "S", 3},                  {"2025-06-23.vkx", "", std::nullopt}, {"Falcon-1234.vkx", "Falcon", std::nullopt},
        {"garmin-edge-800.vkx", "garmin", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto [team, boat_number] = vkx_team_and_boat(c.file);
        EXPECT_EQ(team, c.team);
        EXPECT_EQ(boat_number, c.boat);
    }
}

TEST(VkxImport, BoatLogColumnsAndMetadata) {
    VkxWriter w = boat(3);
    // This falls exactly on the time of row 2, so the depth column holds a number there and NaN in
    // row 0.
    w.depth(VkxImportT0 + 2000, 4.0f);
    // The patch is laid over the values from the file name: the blank teamName is passed over and
    // "Team Blue" stays, while boatNumber 7 replaces the 12.
    auto parsed = parse_vkx_boat_log(w.bytes, "Team Blue-12.vkx",
                                     testing::parse_or_die(R"({"teamName":"  ","boatNumber":7,"eventName":null})"));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->row_count, 3u);
    std::string keys;
    for (const std::string& k : parsed->schema_columns) keys += k + " ";
    // Value columns come in alphabetical order with the change series "inrace" last, which is what
    // makes index 2 below the depth column.
    EXPECT_EQ(keys, "altitude cog depth heading heel pitch roll sog inrace ");
    const auto& depth = parsed->value_columns[2];
    EXPECT_EQ(depth.key, "depth");
    // The second argument of read_le counts elements, not bytes: 2 is the third float, at byte 8.
    EXPECT_TRUE(std::isnan(*read_le<float>(depth.bytes, 0)));
    EXPECT_EQ(*read_le<float>(depth.bytes, 2), 4.0f);
    EXPECT_EQ(parsed->storage_mode_by_key.at("inrace"), "change");
    // The length is the number of rows the series spans, not its number of entries; with no timer
    // in this log the state never changes.
    EXPECT_EQ(parsed->change_series.at(0).length, 3u);
    // Times are stored as doubles, which hold millisecond values of this size exactly, so plain
    // equality works.
    EXPECT_EQ(*read_le<double>(parsed->core_columns.ts, 1), static_cast<double>(VkxImportT0 + 1000));
    const json::Value& meta = parsed->meta;
    EXPECT_EQ(meta.find("teamName")->as_string(), "Team Blue");
    EXPECT_EQ(vkx_import_text(*meta.find("boatNumber")), "7");
    EXPECT_EQ(vkx_import_text(*meta.find("bearingSourceMetadata")),
              R"({"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,"values":[)"
              R"({"key":"cog","reference":"true"},{"declinationKey":"declination_deg","key":"heading","reference":"magnetic"}]})");
    EXPECT_EQ(vkx_import_text(*meta.find("firstTs")), std::to_string(VkxImportT0));
    EXPECT_EQ(vkx_import_text(*meta.find("raceStartTime")), "null");
    EXPECT_EQ(meta.find("headerTitle")->as_string(), "No Title");
    EXPECT_EQ(vkx_import_text(*parsed->diagnostics.find("sourceFormat")), "\"vakaros_vkx\"");
}

TEST(VkxImport, ManualLogGivesOneOutput) {
    VkxWriter w = boat(30);
    // One ping for each end of the line and a start after both: too little for a RaceSense feed,
    // so the start set is marked "manual" and no mark outputs are made.
    w.ping(VkxImportT0 + 3000, 0, 50.25f, 8.25f).ping(VkxImportT0 + 9000, 1, 50.5f, 8.5f).timer(VkxImportT0 + 10'000, 3);
    auto out = import(w, "Boat-3.vkx");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->provider_id, "vkx");
    EXPECT_TRUE(out->split_outputs.empty());
    EXPECT_FALSE(out->bytes.empty());
    EXPECT_EQ(vkx_import_text(*out->summary.find("rows")), "30");
    EXPECT_EQ(out->meta.find("vkxStartEvents")->find("defaultStartSet")->find("sourceMode")->as_string(), "manual");
}

TEST(VkxImport, RaceSenseLogGivesBoatAndMarkSplits) {
    auto out = import(racesense_log(), "Boat-3.vkx");
    ASSERT_TRUE(out) << out.error();
    // Fatal on purpose, since the next lines index the three outputs. Their order is fixed: boat,
    // PIN, RC.
    ASSERT_EQ(out->split_outputs.size(), 3u);
    // With splits the top-level bytes stay empty and each split carries its own; a manual log is
    // the reverse.
    EXPECT_TRUE(out->bytes.empty());
    const auto& boat_split = out->split_outputs[0];
    const auto& pin = out->split_outputs[1];
    const auto& rc = out->split_outputs[2];
    EXPECT_EQ(boat_split.split_kind, "vakaros_vkx_boat_split");
    EXPECT_EQ(pin.split_kind, "vakaros_vkx_racesense_mark_split");
    EXPECT_EQ(rc.split_kind, "vakaros_vkx_racesense_mark_split");
    EXPECT_EQ(boat_split.log_name, "No Title");
    EXPECT_EQ(pin.log_name, "No Title Marks");
    EXPECT_EQ(rc.log_name, "No Title Marks");
    EXPECT_EQ(pin.team_name, "PIN");
    EXPECT_EQ(rc.team_name, "RC");
    EXPECT_FALSE(pin.bytes.empty());
    EXPECT_EQ(pin.comments,
              "RaceSense mark movement | Source: Boat-3.vkx | Mark: PIN | Coverage: full imported day; final 60s "
              "before each start are annotated");
    // Marks have numbers of their own: RC is 2, although the file name gives the boat 3.
    EXPECT_EQ(vkx_import_text(*rc.meta.find("boatNumber")), "2");
    EXPECT_EQ(rc.meta.find("logKind")->as_string(), "mark");
    EXPECT_EQ(vkx_import_text(*rc.meta.find("isVkxRaceSenseMark")), "true");
    // The log does hold a start, but a mark's metadata leaves raceStartTime null and carries the
    // starts in vkxStartEvents, the same as the boat's.
    EXPECT_EQ(vkx_import_text(*rc.meta.find("raceStartTime")), "null");
    EXPECT_EQ(vkx_import_text(*rc.meta.find("timeZone")), "\"UTC\"");
    EXPECT_EQ(vkx_import_text(*rc.meta.find("vkxStartEvents")), vkx_import_text(*boat_split.meta.find("vkxStartEvents")));
    const json::Value& mark_keys = *pin.summary.find("importedValueKeys");
    EXPECT_EQ(vkx_import_text(mark_keys), R"(["racesense_start_index","racesense_start_time","sog"])");  // a still mark has no course
    // The summary adds up all outputs: 300 boat rows + 300 PIN + 300 RC = 900. The diagnostics
    // below list the three parts.
    EXPECT_EQ(vkx_import_text(*out->summary.find("rows")), "900");
    EXPECT_EQ(vkx_import_text(*out->summary.find("splitOutputs")), "3");
    EXPECT_EQ(vkx_import_text(*out->diagnostics.find("splitOutputs")), "3");
    EXPECT_EQ(vkx_import_text(*out->diagnostics.find("boatRows")), "300");
    EXPECT_EQ(vkx_import_text(*out->diagnostics.find("pinMarkRows")), "300");
    EXPECT_EQ(vkx_import_text(*out->diagnostics.find("rcMarkRows")), "300");
    EXPECT_EQ(vkx_import_text(*out->diagnostics.find("nativeImportProviderId")), "\"vkx\"");
    EXPECT_EQ(out->meta.find("sourceFormat")->as_string(), "vakaros_vkx");
}

TEST(VkxImport, MarkGroupTitles) {
    struct Case {
        const char* patch;
        const char* title;
    };
    // The title is trimmed first, then gets " Marks" unless it already ends in a space and that
    // word in any case. Hence " marks" becomes "marks", has nothing before the word, and ends as
    // "marks Marks".
    const Case cases[] = {
        {R"({"headerTitle":"Race 3 marks"})", "Race 3 marks"},
        {R"({"headerTitle":" Race 3 MARKS "})", "Race 3 MARKS"},
        {R"({"headerTitle":"Race 3"})", "Race 3 Marks"},
        {R"({"headerTitle":"marks"})", "marks Marks"},
        {R"({"headerTitle":" marks"})", "marks Marks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch);
        auto out = import(racesense_log(), "Boat-3.vkx", testing::parse_or_die(c.patch));
        ASSERT_TRUE(out) << out.error();
        // Output 1 is the PIN split; at() throws rather than reading past the end if the log was
        // not split.
        EXPECT_EQ(out->split_outputs.at(1).log_name, c.title);
    }
    json::Value no_title = json::Value::object();
    // A title that is not a string counts as none, and the fallback name is used.
    no_title.set("headerTitle", json::Value::signed_integer(4));
    EXPECT_EQ(vkx_mark_group_title(no_title), "VKX Marks");
}

TEST(VkxImport, DispatcherRouteGivesTheBoatOnly) {
    NativeParserInput input;
    input.provider_id = "vkx";
    input.bytes = racesense_log().bytes;
    input.file_name = "Boat-3.vkx";
    auto parsed = dispatch_native_parser(std::move(input));
    ASSERT_TRUE(parsed) << parsed.error();
    // 300 and not 900: the mark rows are left out here, though the event statistics still report
    // RaceSense mode.
    EXPECT_EQ(parsed->row_count, 300u);
    EXPECT_EQ(parsed->meta.find("sourceFormat")->as_string(), "vakaros_vkx");
    EXPECT_EQ(vkx_import_text(*parsed->meta.find("vkxEventStats")->find("raceSenseMode")), "true");

    NativeParserInput empty;
    empty.provider_id = "vkx";
    auto failed = dispatch_native_parser(std::move(empty));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Vakaros VKX import bytes are empty.");
    // Byte 9 is not a known record key, so the walk stops before any row; the reader's message
    // reaches the caller unchanged.
    auto direct = import(VkxWriter{}.raw({9}), "x.vkx");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), "Vakaros VKX contains no valid location rows (break reason: unknown_header).");
}

}  // namespace
}  // namespace tillerwise::core::imports
