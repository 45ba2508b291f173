// The media workspace document: defaults, normalisation (version-1 migration included), the
// checks, and the projection onto the session clock.

#include "json/value.hpp"
#include "json/writer.hpp"
#include "windows/video/media_workspace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::core::windows::media_workspace {
namespace {

// A parse failure is recorded with the offending text and a default-constructed value is returned,
// so the calling test goes on instead of reading an empty result. The check has to be EXPECT
// rather than ASSERT, because a fatal assertion cannot be used in a function that returns a value.
json::Value doc(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : json::Value();
}

// Comparing written text makes the number form count as well as the value: an expected `0.0` does
// not match `0`. The expected strings list object keys in alphabetical order, so keep that order
// when editing them.
std::string text(const json::Value& v) { return json::to_text(v); }

// The document goes to validation as parsed, without normalising first, so tests can see the
// complaints that normalising would have repaired. An empty result means there was no complaint.
std::string check(std::string_view document) {
    return validate(doc(document)).value_or("");
}

TEST(MediaWorkspaceTest, NonObjectsNormaliseToTheDefaults) {
    const std::string expected = text(defaults());
    // The complete default document is pinned as text here, so a new or changed default has to be
    // entered in this string too.
    EXPECT_EQ(expected,
              R"({"associations":[],"boatChoices":{},"catalogRevision":0,"contractName":"TillerwiseVideoMediaAssociations",)"
              R"("contractVersion":2,"display":{"background":"clear","showClock":true,"showData":true,"textColor":"#f3e6a0",)"
              R"("textSize":"medium"},"eventBoatChoices":{},"groups":[],"metricDefaultsVersion":2,"referenceLogId":"",)"
              R"("selectedMetricKeys":["sog","vmg","heel"],"timelineEvents":{"gybes":true,"legs":true,"starts":true,"tacks":true}})");
    for (std::string_view input : {"null", "3", "\"x\"", "[]", "true"}) EXPECT_EQ(text(normalize(doc(input))), expected) << input;
    // An object that holds only its version gets a default for every other key, so it ends up
    // equal to the result for input that is not an object at all.
    EXPECT_EQ(text(normalize(doc("{\"contractVersion\":2}"))), expected);
    EXPECT_FALSE(validate(defaults()));
}

TEST(MediaWorkspaceTest, SourceRules) {
    struct Case {
        const char* groups;
        const char* message;
    } cases[] = {
        {R"([{"id":"unassigned","offsetMs":0}])", "Source identities must be unique."},
        {R"([{"name":"x","offsetMs":0}])", "Source identities must be unique."},
        {R"([{"id":"","offsetMs":0}])", "Source identities must be unique."},
        {R"([{"id":"a","offsetMs":0},{"id":"a","offsetMs":0}])", "Source identities must be unique."},
        {R"([{"id":"a","offsetMs":"5"}])", "Enter a valid source clock correction."},
        {R"([{"id":"a"}])", "Enter a valid source clock correction."},
    };
    // Each source list is used twice: refused as it stands, then accepted after normalising.
    // Normalising must therefore drop or repair everything that the source checks refuse; this
    // does not hold for media items.
    for (const Case& c : cases) {
        const std::string document = std::string(R"({"contractVersion":2,"groups":)") + c.groups + "}";
        EXPECT_EQ(check(document), c.message) << c.groups;
        EXPECT_FALSE(validate(normalize(doc(document)))) << c.groups;
    }
    // The reserved id `unassigned` is dropped, and of the two sources with id `a` the first is
    // kept. Its bad fields are replaced one by one: the blank name, the text offset, the colour
    // (`G` is not a hex digit) and the reference `later`. The unknown key `extra` survives. Valid
    // values are left exactly as written, including the spaces in ` Bow ` and the capitals in its
    // colour.
    const json::Value cleaned = normalize(doc(
        R"({"contractVersion":2,"groups":[{"id":"unassigned"},{"id":"a","name":"  ","offsetMs":"x","color":"#ABCDEG","timestampReference":"later","extra":1},)"
        R"({"id":"a","name":"second"},{"id":"b","name":" Bow ","offsetMs":250,"color":"#ABCDEF","timestampReference":"end"}]})"));
    EXPECT_EQ(text(*cleaned.find("groups")),
              R"([{"color":"#57a9e5","extra":1,"id":"a","name":"Source","offsetMs":0.0,"timestampReference":"start"},)"
              R"({"color":"#ABCDEF","id":"b","name":" Bow ","offsetMs":250.0,"timestampReference":"end"}])");
}

TEST(MediaWorkspaceTest, MediaItemRules) {
    struct Case {
        const char* item;
        const char* message;
    } cases[] = {
        {R"({"kind":"video"})", "Media identities must be unique."},
        {R"({"id":"","kind":"video"})", "Media identities must be unique."},
        {R"({"id":"m","kind":"movie"})", "Unsupported media type."},
        {R"({"id":"m","kind":"video","timestampReference":"middle"})", "Choose Start or End."},
        {R"({"id":"m","kind":"video","timestampReference":"end","durationMs":0})",
         "A recording duration is required for End timestamps."},
        {R"({"id":"m","kind":"audio","timestampReference":null})", ""},
        {R"({"id":"m","kind":"video","timestampReference":"end","durationMs":5})", ""},
    };
    // An empty message in the table means the item must pass. A null timestamp reference counts as
    // not given, and a duration of 5 ms is already enough for an End timestamp.
    for (const Case& c : cases) {
        EXPECT_EQ(check(std::string(R"({"associations":[)") + c.item + "]}"), c.message) << c.item;
    }
    // Each photo is valid alone, so only the comparison of ids within the list can refuse this
    // document.
    EXPECT_EQ(check(R"({"associations":[{"id":"m","kind":"photo"},{"id":"m","kind":"photo"}]})"),
              "Media identities must be unique.");
    // Associations that are not an array are passed over by validation rather than reported.
    EXPECT_EQ(check(R"({"associations":{"id":3}})"), "");

    // The bare number 5 is dropped. The photo names a source that is not in the list, so it
    // becomes unassigned, and its End reference and negative duration fall back to Start and 0.
    // The projected values `mappedStartTsMs`, `overlapsLogs` and `effectiveOffsetMs` are removed,
    // while the unknown `note` is kept.
    const json::Value cleaned = normalize(doc(
        R"({"contractVersion":2,"groups":[{"id":"cam","offsetMs":0}],"associations":[5,)"
        R"({"id":"p","kind":"photo","groupId":"gone","timestampReference":"end","durationMs":-4,"mappedStartTsMs":1,"overlapsLogs":true,"note":"kept"},)"
        R"({"id":"v","kind":"video","groupId":"cam","timestampReference":"end","durationMs":0,"individualOffsetMs":"x","effectiveOffsetMs":9}]})"));
    EXPECT_EQ(text(*cleaned.find("associations")),
              R"([{"durationMs":0.0,"groupId":"unassigned","id":"p","individualOffsetMs":0.0,"kind":"photo","note":"kept","timestampReference":"start"},)"
              R"({"durationMs":0.0,"groupId":"cam","id":"v","individualOffsetMs":0.0,"kind":"video","timestampReference":"end"}])");
    // Normalising leaves a video with an End reference and no duration as it is, so a normalised
    // document can still be refused. Code that needs an acceptable document has to validate after
    // normalising.
    EXPECT_EQ(validate(cleaned).value_or(""), "A recording duration is required for End timestamps.");
}

TEST(MediaWorkspaceTest, CatalogueLimit) {
    // Ids run `m0`, `m1` and so on, and the rest of the document comes from the defaults, so the
    // number of items is the only thing that can be refused.
    auto catalogue = [](std::size_t n) {
        json::Array items;
        for (std::size_t i = 0; i < n; ++i) {
            json::Value item = json::Value::object();
            item.set("id", json::Value::string("m" + std::to_string(i)));
            item.set("kind", json::Value::string("video"));
            items.push_back(std::move(item));
        }
        json::Value d = defaults();
        d.set("associations", json::Value::array(std::move(items)));
        return d;
    };
    // The limit is inclusive: 10,000 items pass and one more is refused.
    EXPECT_FALSE(validate(catalogue(10000)));
    EXPECT_EQ(validate(catalogue(10001)).value_or(""), "The media catalog is limited to 10,000 files.");
}

TEST(MediaWorkspaceTest, VersionOneLanesBecomeSources) {
    const json::Value migrated = normalize(doc(
        R"({"contractVersion":1,"selectedMetricKeys":["sog"],"associations":[)"
        R"({"id":"a","kind":"video","laneId":"camera-2","recordedStartTsMs":1000,"durationMs":10,"syncAnchor":{"sessionTsMs":5000,"mediaTimeMs":200},"offsetMs":7},)"
        R"({"id":"b","kind":"video","laneId":"camera-3","effectiveOffsetMs":-30,"offsetMs":7,"captureTimestampMs":50},)"
        R"({"id":"c","kind":"photo","offsetMs":7},)"
        R"({"id":"d","kind":"video","laneId":"camera-2","timestampDecision":{"reason":"Timestamp basis is unverified. Start is a fallback; review Start/End."}}]})"));
    // Sources appear in the order in which the items first use their lanes: `camera-2`,
    // `camera-3`, then `camera-1`, which item c gets because it names no lane. Item d reuses
    // `camera-2` and adds nothing.
    EXPECT_EQ(text(*migrated.find("groups")),
              R"([{"color":"#57a9e5","id":"camera-2","name":"Camera 2","offsetMs":0.0,"timestampReference":"start"},)"
              R"({"color":"#57a9e5","id":"camera-3","name":"Camera 1","offsetMs":0.0,"timestampReference":"start"},)"
              R"({"color":"#57a9e5","id":"camera-1","name":"Camera 1","offsetMs":0.0,"timestampReference":"start"}])");
    const json::Array& items = migrated.find("associations")->as_array();
    // A fatal check is needed here, since the loop below indexes four items and would read past
    // the end of a shorter list.
    ASSERT_EQ(items.size(), 4u);
    // The sync anchor comes first: for item a, session time 5000 less media time 200 less recorded
    // start 1000 gives 3800, and its `offsetMs` of 7 is ignored. Item b takes its effective offset
    // of -30 over the 7. Item c has only the 7, and item d has nothing, which gives 0.
    const double offsets[] = {3800.0, -30.0, 7.0, 0.0};
    // Items a and b carry a recorded or capture time. Items c and d have neither, and the offset
    // on c does not make its timing known.
    const bool known[] = {true, true, false, false};
    const char* groups[] = {"camera-2", "camera-3", "camera-1", "camera-2"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(items[i].find("individualOffsetMs")->to_double(), offsets[i]) << i;
        EXPECT_EQ(items[i].find("timingKnown")->as_bool(), known[i]) << i;
        EXPECT_EQ(items[i].find("groupId")->as_string(), groups[i]) << i;
    }
    // Migration also replaces the stored sentence with the newer wording, so old documents do not
    // go on showing the earlier text.
    EXPECT_EQ(items[3].find("timestampDecision")->find("reason")->as_string(),
              "Check recording time. We're using the file's time as the start, but it might be the end.");
    // A version-1 document that chose only `sog` is widened to the three default metrics.
    EXPECT_EQ(text(*migrated.find("selectedMetricKeys")), R"(["sog","vmg","heel"])");
    EXPECT_EQ(migrated.find("contractVersion")->as_unsigned(), 2u);
    // Once migrated, the lanes are ordinary sources: normalising again changes nothing.
    EXPECT_EQ(text(normalize(migrated)), text(migrated));
}

TEST(MediaWorkspaceTest, MetricKeysAndDisplay) {
    const json::Value d = normalize(doc(
        R"({"contractVersion":2,"selectedMetricKeys":["  ","sog","sog","a","b","c","d","e","f"],)"
        R"("display":{"textColor":"#ABCDEF","textSize":"huge","background":"strong","showClock":false,"other":1},"boatChoices":[1],)"
        R"("eventBoatChoices":{"a":false,"b":"no"},"timelineEvents":{"tacks":false,"gybes":0}})"));
    // The blank key is dropped, the second `sog` is ignored and the list stops at six keys, so `f`
    // is lost. The order of first appearance is kept.
    EXPECT_EQ(text(*d.find("selectedMetricKeys")), R"(["sog","a","b","c","d","e"])");
    // The text colour is lowered to small letters, unlike a source colour, which keeps its case.
    // The unknown size becomes `medium`, and the unknown key `other` is dropped, although unknown
    // keys on sources and media items are kept.
    EXPECT_EQ(text(*d.find("display")),
              R"({"background":"strong","showClock":false,"showData":true,"textColor":"#abcdef","textSize":"medium"})");
    EXPECT_EQ(text(*d.find("boatChoices")), "{}");
    // Entries that are not booleans are removed, so boat `b` is left with no stored choice.
    EXPECT_EQ(text(*d.find("eventBoatChoices")), R"({"a":false})");
    // The number 0 is not read as false: `gybes` falls back to its default of true, and only the
    // real boolean turns `tacks` off.
    EXPECT_EQ(text(*d.find("timelineEvents")), R"({"gybes":true,"legs":true,"starts":true,"tacks":false})");
    // One way to fail per value: a digit that is not hex, seven characters without the leading
    // `#`, too few digits, and a number instead of a string.
    for (std::string_view colour : {R"("#12345g")", R"("1234567")", R"("#12345")", "5"}) {
        const json::Value c = normalize(doc(std::string(R"({"display":{"textColor":)") + std::string(colour) + "}}"));
        EXPECT_EQ(c.find("display")->find("textColor")->as_string(), "#f3e6a0") << colour;
    }
    // A list that is present but not an array becomes empty. This differs from a version-2
    // document with no list, which gets the three default metrics.
    EXPECT_EQ(text(*normalize(doc(R"({"selectedMetricKeys":"sog"})")).find("selectedMetricKeys")), "[]");
    // Version 2 keeps a single chosen key.
    EXPECT_EQ(text(*normalize(doc(R"({"contractVersion":2,"selectedMetricKeys":["sog"]})")).find("selectedMetricKeys")),
              R"(["sog"])");
}

TEST(MediaWorkspaceTest, MediaStartTime) {
    struct Case {
        const char* item;
        std::optional<double> start;
    } cases[] = {
        {R"({"captureTimestampMs":1000000,"timestampReference":"end","durationMs":60000})", 940000.0},
        {R"({"captureTimestampMs":1000000,"timestampReference":"end","durationMs":0,"recordedStartTsMs":5})", std::nullopt},
        {R"({"captureTimestampMs":1000000,"timestampReference":"start","durationMs":60000,"recordedStartTsMs":5})", 1000000.0},
        {R"({"manualStartTsMs":42,"timingKnown":false,"captureTimestampMs":1})", 42.0},
        {R"({"timingKnown":false,"recordedStartTsMs":5})", std::nullopt},
        {R"({"recordedStartTsMs":5})", 5.0},
        {R"({"recordedStartTsMs":"5"})", std::nullopt},
    };
    // An End capture counts back by the duration: 1000000 - 60000 = 940000. With a zero duration
    // the start is unknown, and the recorded start of 5 is not used in its place. A manual start
    // wins even where timing is marked unknown; otherwise that mark hides the recorded start. A
    // number written as a string is not read.
    for (const Case& c : cases) EXPECT_EQ(media_start_time(doc(c.item)), c.start) << c.item;
    const json::Value workspace = doc(R"({"groups":[{"id":"cam","offsetMs":2000},{"id":"cam","offsetMs":9}]})");
    // The recorded start is shifted by both offsets: 10000 - 500 + 2000 = 11500. Two sources share
    // the id `cam`, and the first one supplies the 2000; the second would have given 9509.
    EXPECT_EQ(mapped_start(workspace, doc(R"({"groupId":"cam","individualOffsetMs":-500,"recordedStartTsMs":10000})")),
              11500.0);
    // A source that is not in the list contributes no shift.
    EXPECT_EQ(group_offset(workspace, json::Value::string("other")), 0.0);
}

// The index is not checked, so it must lie within the media list. Callers also rely on the
// projection keeping the items in the order of the stored associations.
std::string overlap_of(const json::Value& projected, std::size_t i) {
    const json::Value& item = projected.find("media")->as_array()[i];
    return text(*item.find("firstOverlapTsMs")) + "/" + text(*item.find("overlapsLogs"));
}

TEST(MediaWorkspaceTest, ProjectionOverlaps) {
    const json::Value workspace = normalize(doc(
        R"({"contractVersion":2,"associations":[)"
        R"({"id":"p","kind":"photo","recordedStartTsMs":2000},)"
        R"({"id":"v","kind":"video","recordedStartTsMs":500,"durationMs":500},)"
        R"({"id":"w","kind":"video","recordedStartTsMs":500,"durationMs":1000},)"
        R"({"id":"u","kind":"video","timingKnown":false,"recordedStartTsMs":1}]})"));
    // The log covers 1000 to 2000. The photo at 2000 counts, so the log's end is included for a
    // single moment. Video v ends at 1000 and only touches the log, which is no overlap. Video w
    // runs from 500 to 1500 and first overlaps at 1000, the later of the two starts. Item u has
    // unknown timing and gets neither a mapped start nor an overlap.
    const json::Value projected = project(workspace, {{"a", 1000.0, 2000.0}}, {});
    EXPECT_EQ(overlap_of(projected, 0), "2000.0/true");
    EXPECT_EQ(overlap_of(projected, 1), "null/false");
    EXPECT_EQ(overlap_of(projected, 2), "1000.0/true");
    EXPECT_EQ(overlap_of(projected, 3), "null/false");
    EXPECT_EQ(text(*projected.find("media")->as_array()[3].find("mappedStartTsMs")), "null");
    EXPECT_TRUE(projected.find("activeVideoId")->is_null());
    // Normalising a projected catalogue gives the stored document back.
    json::Value again = workspace;
    again.set("associations", *projected.find("media"));
    EXPECT_EQ(text(normalize(again)), text(workspace));
}

TEST(MediaWorkspaceTest, ActiveItemAtTheCursor) {
    // The list is deliberately out of order, with a stern item first and b2 ahead of b1. A result
    // that merely followed the stored order would fail the checks below.
    const json::Value workspace = normalize(doc(
        R"({"contractVersion":2,"groups":[{"id":"bow","offsetMs":0},{"id":"stern","offsetMs":0}],"associations":[)"
        R"({"id":"s1","kind":"video","groupId":"stern","recordedStartTsMs":0,"durationMs":100},)"
        R"({"id":"b2","kind":"video","groupId":"bow","recordedStartTsMs":10,"durationMs":100},)"
        R"({"id":"b1","kind":"video","groupId":"bow","recordedStartTsMs":10,"durationMs":100},)"
        R"({"id":"b0","kind":"video","groupId":"bow","recordedStartTsMs":5,"durationMs":100},)"
        R"({"id":"s2","kind":"video","groupId":"stern","recordedStartTsMs":200,"durationMs":10},)"
        R"({"id":"x","kind":"audio","groupId":"stern","recordedStartTsMs":0,"durationMs":50}]})"));
    // The audio source defaults to `camera`, for which the active audio is expected to be null, so
    // most checks vary the video choice alone.
    auto active = [&](double cursor, std::string video_group, std::string preferred, std::string audio_group = "camera") {
        PlaybackChoice c;
        c.cursor_ts_ms = cursor;
        c.video_group = std::move(video_group);
        c.audio_group = std::move(audio_group);
        c.preferred_video_id = std::move(preferred);
        const json::Value p = project(workspace, {}, c);
        return text(*p.find("activeVideoId")) + "," + text(*p.find("activeAudioId"));
    };
    // At 50 all of s1, b2, b1 and b0 are running. Bow comes first in the list of sources, and b0
    // starts at 5 against 10 for the other two.
    EXPECT_EQ(active(50, "auto", ""), R"("b0",null)");          // first source, then earlier start
    // By 106 both b0 (ended at 105) and s1 (ended at 100) are over, leaving b1 and b2 to be
    // separated by id.
    EXPECT_EQ(active(106, "auto", ""), R"("b1",null)");         // equal starts: smaller id
    EXPECT_EQ(active(50, "stern", ""), R"("s1",null)");
    EXPECT_EQ(active(50, "auto", "b2"), R"("b2",null)");
    // The preferred s2 runs only from 200 to 210 and cannot play at 50, but its source still
    // steers the choice to s1.
    EXPECT_EQ(active(50, "auto", "s2"), R"("s1",null)");        // preferred source beats source order
    // A recording no longer counts as running at its exact end: b1 and b2 both finish at 110.
    EXPECT_EQ(active(110, "auto", ""), "null,null");            // cursor at every end
    EXPECT_EQ(active(10, "auto", "", "stern"), R"("b0","x")");
    EXPECT_EQ(active(10, "auto", "", "auto"), R"("b0","x")");
    // A choice left at its defaults selects no video, even though the workspace has recordings.
    PlaybackChoice unknown;
    EXPECT_TRUE(project(workspace, {}, unknown).find("activeVideoId")->is_null());
}

TEST(MediaWorkspaceTest, TimelineEventFilters) {
    EXPECT_EQ(text(timeline_event_choices()),
              R"([{"key":"tacks","label":"Tacks"},{"key":"gybes","label":"Gybes"},{"key":"starts","label":"Start times"},)"
              R"({"key":"legs","label":"Leg changes"}])");
    // Only a boolean false hides events. The text `no` is not a boolean, so leg changes stay
    // visible.
    const json::Value off = doc(R"({"timelineEvents":{"tacks":false,"legs":"no"}})");
    EXPECT_FALSE(timeline_event_visible(off, "maneuver", "tack"));
    EXPECT_TRUE(timeline_event_visible(off, "maneuver", "gybe"));
    EXPECT_TRUE(timeline_event_visible(off, "leg", "upwind"));
    EXPECT_TRUE(timeline_event_visible(off, "start", "race-start"));
    // Kinds without a filter of their own are hidden even when no settings are stored, so a new
    // kind of event stays invisible until the filter knows it.
    EXPECT_FALSE(timeline_event_visible(doc("{}"), "maneuver", "rounding"));
    EXPECT_FALSE(timeline_event_visible(doc("{}"), "mark", ""));
}

}  // namespace
}  // namespace tillerwise::core::windows::media_workspace
