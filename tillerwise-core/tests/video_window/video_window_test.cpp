// The video window request contract, its checks, the media on the session clock, the events,
// the race start with hull distances, and the version-2 workspace narrowing.

#include "../start_window/start_fixture.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"
#include "windows/video/video_window.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;
namespace {

using namespace tillerwise::core::testing;

// The decode error is turned into plain text here so that tests can search it for a fragment. On
// success the request is moved out of the local result.
Result<VideoWindowRequest, std::string> decode(std::string_view text) {
    auto r = json::decode_text<VideoWindowRequest>(text);
    if (!r) return err(r.error().text());
    return std::move(*r);
}

// A request that must decode.
VideoWindowRequest request_of(std::string_view text) {
    auto r = decode(text);
    // The printed text is cut to 300 characters, because some requests hold ten thousand
    // associations. The default request returned afterwards lets the test go on to its own checks.
    if (!r) {
        ADD_FAILURE() << r.error() << " in " << text.substr(0, 300);
        return VideoWindowRequest{};
    }
    return std::move(*r);
}

// The `extra` text is pasted in just before the closing brace, so it must begin with a comma.
// Nothing is escaped, so the arguments must not contain quotes or backslashes.
std::string association(std::string id, std::string extra = "", std::string lane = "camera-1", std::string kind = "video") {
    return R"({"id":")" + id + R"(","laneId":")" + lane + R"(","kind":")" + kind + R"(","fileRef":{"relativePath":"a","name":"a.mp4","size":1,"lastModifiedMs":0},)"
           R"("recordedStartTsMs":0,"durationMs":0)" + extra + "}";
}

// Associations are passed as comma-separated objects without the surrounding brackets, and an
// empty string gives an empty list. As above, `extra` must begin with a comma.
std::string request_v1(const std::string& associations, const std::string& extra = "") {
    return R"({"contractName":"TillerwiseVideoWindowRequest","contractVersion":1,"requestId":7,"associations":[)" +
           associations + "]" + extra + "}";
}

// The order of the diagnostics is kept, so comparing with a list pins the order of the checks as
// well as their codes.
std::vector<std::string> codes(const SessionDiagnostics& d) {
    std::vector<std::string> out;
    for (const SessionDiagnostic& x : d) out.push_back(x.code);
    return out;
}

TEST(VideoWindowRequestTest, Decoding) {
    auto minimal = decode(R"({"contractName":"TillerwiseVideoWindowRequest","contractVersion":2,"requestId":3})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_TRUE(minimal->associations.empty());
    EXPECT_FALSE(minimal->analysis_range);
    EXPECT_EQ(minimal->fleet_role_scope, FleetRoleScope::default_scope());
    EXPECT_EQ(minimal->wind_angle_deg, 0.0);
    EXPECT_FALSE(minimal->workspace);
    EXPECT_TRUE(minimal->playback.is_null());
    // A request may also be written as an array of values in field order, and fields missing from
    // its end take the same defaults as keys missing from an object.
    EXPECT_EQ(request_of(R"(["TillerwiseVideoWindowRequest",2,3])"), *minimal);
    // Decoding does not judge the contract name or the shape of the workspace and playback, which
    // are held as whatever JSON was sent. A null analysis range reads as absent, whereas null
    // associations are refused below.
    auto held = decode(R"({"contractName":"x","contractVersion":2,"requestId":3,"workspace":[1,{"a":[null]}],"playback":"p","analysisRange":null})");
    ASSERT_TRUE(held);
    EXPECT_EQ(json::to_text(*held->workspace), R"([1,{"a":[null]}])");
    EXPECT_EQ(held->playback.as_string(), "p");

    auto anchor = decode(request_v1(association("a", R"(,"syncAnchor":["x"])")));
    EXPECT_FALSE(anchor);
    // The error column is a fragment to be found within the full message. Among the number cases,
    // -1 and 1.5 do not fit an unsigned whole number, and 4294967296 is one more than a 32-bit
    // version can hold.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"contractName":"x","contractVersion":1,"requestId":-1})", "invalid value"},
        {R"({"contractName":"x","contractVersion":1,"requestId":1.5})", "invalid type"},
        {R"({"contractName":"x","contractVersion":4294967296,"requestId":1})", "invalid value"},
        {R"({"contractName":"x","contractVersion":1,"requestId":1,"associations":null})", "invalid type"},
        {R"({"contractName":"x","contractVersion":1,"requestId":1,"fleetRoleScope":null})", "invalid type"},
        {request_v1(association("a", R"(,"offsetMs":null)")), "invalid type"},
        {request_v1(R"(["a","camera-1","video",["r","n",1,2],0])"),
         "invalid length 5, expected struct VideoMediaAssociation with 11 elements"},
        {request_v1(R"(["a","camera-1","video",["r","n",1],0,0])"),
         "invalid length 3, expected struct VideoHostFileRef with 4 elements"},
        {request_v1(R"(["a","camera-1","video",{"relativePath":"r","name":"n","size":1},0,0])"),
         "missing field `lastModifiedMs`"},
        {request_v1(association("a"), R"(,"analysisRange":{"fromTsMs":1})"), "missing field `mode`"},
    };
    for (const Case& c : cases) {
        auto r = decode(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
    }
    // Six values are the fewest an association written as an array can have; the remaining five of
    // its eleven fields take defaults. The five-value case above is therefore refused for its
    // length.
    auto six = decode(request_v1(R"(["a","camera-1","video",["r","n",1,2],0,0])"));
    ASSERT_TRUE(six) << six.error();
    EXPECT_EQ(six->associations[0].offset_ms, 0.0);
    EXPECT_FALSE(six->associations[0].sync_anchor);
}

TEST(VideoWindowPayloadTest, RequestChecksReportEveryFailure) {
    model::CoreSession session = restore(start_snapshot({}));
    std::string many;
    // The last of the 10,001 items has an id with a leading space. Both codes are expected, so
    // exceeding the count must not stop the checks on the single items.
    for (int i = 0; i < 10001; ++i) many += (i ? "," : "") + association(i == 10000 ? " m1" : "m" + std::to_string(i));
    auto refused = build_video_window_payload(session, request_of(request_v1(many)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(codes(refused.error()), (std::vector<std::string>{"video_media_count", "video_media_id"}));

    // Each item breaks different rules: the first its id, the second its lane, the photo its file
    // reference, timestamp reference, duration and sync anchor, and the last its kind.
    const std::string bad = association(" a") + "," + association("a", "", "camera-3") + "," +
                            R"({"id":"p","laneId":"camera-1","kind":"photo","fileRef":{"relativePath":"","name":" ","size":0,"lastModifiedMs":0},)"
                            R"("recordedStartTsMs":0,"durationMs":0.5,"captureTimestampMs":1,"timestampReference":"later",)"
                            R"("syncAnchor":{"mediaTimeMs":-1,"sessionTsMs":0}})" + "," +
                            association("v", "", "camera-1", "clip");
    VideoWindowRequest broken = request_of(
        R"({"contractName":"TillerwiseVideoWindowRequest","contractVersion":3,"requestId":1,"associations":[)" + bad + "]}");
    // Infinity is set on the decoded request because JSON has no way to write it.
    broken.wind_angle_deg = std::numeric_limits<double>::infinity();
    auto all = build_video_window_payload(session, broken);
    ASSERT_FALSE(all);
    // Checks on the whole request come first, then those on the items in list order. Nothing stops
    // at the first failure, so one reply names every problem.
    EXPECT_EQ(codes(all.error()),
              (std::vector<std::string>{"video_contract", "video_wind_angle", "video_media_id", "video_lane",
                                        "video_file_ref", "video_timestamp_reference", "video_photo_duration",
                                        "video_sync_anchor", "video_media_kind"}));
    EXPECT_EQ(all.error()[0].message, "Unsupported Video window contract");

    std::string exactly;
    for (int i = 0; i < 10000; ++i) exactly += (i ? "," : "") + association("m" + std::to_string(i));
    EXPECT_TRUE(build_video_window_payload(session, request_of(request_v1(exactly))));
    // A file reference with an empty path passes as long as it has a name, and a duration of
    // negative zero counts as zero rather than as negative.
    EXPECT_TRUE(build_video_window_payload(session, request_of(request_v1(R"({"id":"z","laneId":"camera-1","kind":"video","fileRef":{"relativePath":"","name":"z","size":0,"lastModifiedMs":0},"recordedStartTsMs":0,"durationMs":-0.0})"))));
}

TEST(VideoWindowPayloadTest, MediaOnTheSessionClock) {
    VideoMediaAssociation anchored;
    anchored.id = "a";
    anchored.lane_id = "camera-2";
    anchored.kind = "video";
    anchored.capture_timestamp_ms = 100000;
    anchored.timestamp_reference = "end";
    anchored.duration_ms = 10000;
    // The anchor holds media time 2000 and session time 95000. An End capture at 100000 lasting
    // 10000 starts at 90000, which puts media time 2000 at 92000. Reaching 95000 takes an offset
    // of 3000, so the item is mapped to 93000 through 103000.
    anchored.sync_anchor = VideoSyncAnchor{2000, 95000};
    // Times are given in seconds and stored in milliseconds.
    auto video = [](std::string id, double start_s, double end_s) {
        VideoMediaAssociation v;
        v.id = std::move(id);
        v.lane_id = "camera-1";
        v.kind = "video";
        v.recorded_start_ts_ms = start_s * 1000;
        v.duration_ms = (end_s - start_s) * 1000;
        return v;
    };
    // The input is deliberately unordered. The result is sorted by lane and then by start, giving
    // a0, b, c and finally the anchored item on `camera-2`.
    const std::vector<VideoWindowAssociation> out =
        resolve_video_associations({anchored, video("c", 30, 40), video("b", 5, 20), video("a0", 0, 10)});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].id, "a0");
    EXPECT_FALSE(out[0].gap_before_ms);
    // A gap runs from the end of the previous item to the start of this one, so a negative value
    // means overlap: b starts at 5 s while a0 ends at 10 s, giving -5000. For c it is 30 s - 20 s,
    // or 10000.
    EXPECT_EQ(out[1].gap_before_ms, -5000.0);
    EXPECT_EQ(out[2].gap_before_ms, 10000.0);
    EXPECT_EQ(out[2].sequence_index, 2u);
    EXPECT_EQ(out[3].lane_id, "camera-2");
    EXPECT_EQ(out[3].effective_offset_ms, 3000.0);
    EXPECT_EQ(out[3].mapped_start_ts_ms, 93000.0);
    EXPECT_EQ(out[3].mapped_end_ts_ms, 103000.0);
    // Numbering restarts in each lane, so the only item on `camera-2` is number 0.
    EXPECT_EQ(out[3].sequence_index, 0u);

    // Optional keys are left out where absent; the gap is written as null.
    EXPECT_EQ(json::encode_text(out[0]),
              R"({"id":"a0","laneId":"camera-1","kind":"video","fileRef":{"relativePath":"","name":"","size":0,"lastModifiedMs":0.0},)"
              R"("recordedStartTsMs":0.0,"durationMs":10000.0,"effectiveOffsetMs":0.0,"mappedStartTsMs":0.0,"mappedEndTsMs":10000.0,)"
              R"("sequenceIndex":0,"gapBeforeMs":null})");
    VideoWindowAssociation anchored_only = out[0];
    anchored_only.sync_anchor = VideoSyncAnchor{1, 2};
    // The anchor is written between the duration and the effective offset, with media time first.
    // Matching the neighbouring keys pins its place in the text.
    EXPECT_NE(json::encode_text(anchored_only).find(R"("durationMs":10000.0,"syncAnchor":{"mediaTimeMs":1.0,"sessionTsMs":2.0},"effectiveOffsetMs")"),
              std::string::npos);
}

// Two boats crossing a start line at y = 0 from below, 60 s before to 60 s after the gun.
std::vector<StartBoat> start_boats(const std::string& metadata = "") {
    std::vector<StartBoat> boats;
    for (int b = 0; b < 2; ++b) {
        StartBoat boat;
        boat.log_id = b == 0 ? "alpha" : "bravo";
        boat.metadata = metadata;
        // Steps of 5 s give 25 samples, with index 0 at 60 s before the gun. The leg indices in
        // the event snapshot are positions in this series.
        for (int s = -60; s <= 60; s += 5) {
            boat.seconds.push_back(s);
            boat.x.push_back(-20.0 + 40.0 * b);
            // At the gun the first boat is exactly on the line and the second is 10 below it. The
            // hull distance checks rest on these two numbers.
            boat.y.push_back(2.0 * s - 10.0 * b);
        }
        boat.columns.push_back({"sog", std::vector<double>(boat.seconds.size(), 4.0)});
        // The heel column exists but has no values, which is what keeps `heel` out of the
        // available metrics in the workspace test.
        boat.columns.push_back({"heel", std::vector<double>(boat.seconds.size(), kNone)});
        boats.push_back(std::move(boat));
    }
    return boats;
}

portable_state::CoreStateSnapshot event_snapshot() {
    auto snapshot = start_snapshot(start_boats(",\"raceStartTime\":1700000000000"));
    auto& alpha = snapshot.logs[0];
    // The first leg has a start time and an end index, the second starts far before the recorded
    // samples, and the third has only a start index. Index 4 is 40 s before the gun, or
    // 1699999960000, and index 20 is 40 s after it, or 1700000040000.
    alpha.auxiliary_state.annotations.push_back(
        {"legList", *json::parse(R"([{"kind":"UW","startTsMs":1700000001000,"label":"First","endIndex":20},{"kind":"run","startTsMs":1},)"
                                 R"({"kind":"dw","startIndex":4,"legNo":3}])")});
    // The two tacks differ only in the case of their type and must give one event. The gybe has
    // its time under `htwTs` instead of `eventTs`, and the rounding is a type that gives no event.
    alpha.auxiliary_state.maneuver_data = *json::parse(
        R"({"events":[{"type":"Tack","eventTs":1700000030000},{"type":"tack","eventTs":1700000030000},)"
        R"({"type":"gybe","htwTs":1700000040000},{"type":"rounding","eventTs":1700000041000}]})");
    return snapshot;
}

std::string event_list(const VideoWindowPayload& p) {
    std::string out;
    for (const VideoWindowEvent& e : p.events) out += e.id + "=" + e.label + ";";
    return out;
}

TEST(VideoWindowPayloadTest, TimelineEventsAndAnalysisRange) {
    model::CoreSession session = restore(event_snapshot());
    auto built = build_video_window_payload(
        session, request_of(request_v1("", R"(,"analysisRange":{"mode":"fixed","fromTsMs":0,"toTsMs":1800000000000})")));
    ASSERT_TRUE(built) << built.error().front().message;
    EXPECT_EQ(built->timeline.from_ts_ms, kGunMs - 60000);
    EXPECT_EQ(built->timeline.to_ts_ms, kGunMs + 60000);
    // The requested range is far wider than the recording, so it is narrowed to the timeline: the
    // gun minus and plus 60 s.
    EXPECT_EQ(built->analysis_range->from_ts_ms, kGunMs - 60000);
    EXPECT_EQ(built->analysis_range->to_ts_ms, kGunMs + 60000);
    // Events are ordered by time, and the two starts at the same moment come with alpha first. The
    // leg that starts at time 1 is missing, and leg labels use the kind and number, not the stored
    // label `First`.
    EXPECT_EQ(event_list(*built),
              "alpha|leg|downwind|1699999960000=Downwind leg 3;alpha|start|race-start|1700000000000=Start;"
              "bravo|start|race-start|1700000000000=Start;alpha|leg|upwind|1700000001000=Upwind leg 1;"
              "alpha|maneuver|tack|1700000030000=Tack;alpha|maneuver|gybe|1700000040000=Gybe;");

    // These ranges all decode, so it is the payload builder that must refuse them. The mode is
    // compared with its case, and a missing end is reported by the name of its field.
    struct Case {
        const char* range;
        const char* message;
    } cases[] = {
        {R"({"mode":"fixed","fromTsMs":5,"toTsMs":4})", "Video analysis range must contain finite ordered timestamps"},
        {R"({"mode":"Fixed","fromTsMs":4,"toTsMs":5})", "Video range mode must be fixed"},
        {R"({"mode":"fixed","toTsMs":5})", "Fixed Video range requires fromTsMs"},
        {R"({"mode":"fixed","fromTsMs":5})", "Fixed Video range requires toTsMs"},
    };
    for (const Case& c : cases) {
        auto refused = build_video_window_payload(session, request_of(request_v1("", std::string(",\"analysisRange\":") + c.range)));
        ASSERT_FALSE(refused) << c.range;
        EXPECT_EQ(refused.error()[0].code, "video_analysis_range");
        EXPECT_EQ(refused.error()[0].message, c.message);
    }
    // A hidden log leaves the timeline and the events.
    auto hidden = build_video_window_payload(
        session, request_of(request_v1("", R"(,"fleetRoleScope":{"contractName":"TillerwiseFleetRoleScope","contractVersion":1,"revision":4,)"
                                         R"("assignments":[{"logId":"alpha","role":"hidden"}],"watchOrder":[],"focusOrder":[]})")));
    ASSERT_TRUE(hidden) << hidden.error().front().message;
    // Alpha supplied the leg and manoeuvre events, so hiding it leaves only bravo's start.
    EXPECT_EQ(event_list(*hidden), "bravo|start|race-start|1700000000000=Start;");
    // The revision is the one carried by the role scope in the request.
    EXPECT_EQ(hidden->fleet_role_revision, 4u);
}

TEST(VideoWindowPayloadTest, RaceStartWithHullDistances) {
    model::CoreSession session = restore(event_snapshot());
    // The line runs along y = 0 from x = -100 to 100, so both tracks, at x = -20 and x = 20, cross
    // it. The selection is part of the session and has to be made before the payload is built.
    select_start_line(session, start_lat_lon(-100, 0), start_lat_lon(100, 0), kGunMs);
    auto built = build_video_window_payload(session, request_of(request_v1("")));
    ASSERT_TRUE(built) << built.error().front().message;
    ASSERT_TRUE(built->race_start);
    EXPECT_EQ(built->race_start->start_time_ms, kGunMs);
    ASSERT_EQ(built->race_start->hull_distances.size(), 2u);
    EXPECT_EQ(built->race_start->hull_distances[0].log_id, "alpha");
    EXPECT_NEAR(built->race_start->hull_distances[0].meters, 0.0, 3.0);
    EXPECT_EQ(built->race_start->hull_distances[1].log_id, "bravo");
    // Bravo is 10 short of the line at the gun. Only the size is compared, so the test does not
    // fix which side has the negative sign.
    EXPECT_NEAR(std::fabs(built->race_start->hull_distances[1].meters), 10.0, 3.0);

    // Without a start line the start window has no reference: no race start.
    model::CoreSession plain = restore(event_snapshot());
    auto none = build_video_window_payload(plain, request_of(request_v1("")));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->race_start);
    const std::string text = json::encode_text(*none);
    EXPECT_EQ(text.find("raceStart"), std::string::npos);
    EXPECT_EQ(text.find("mediaWorkspace"), std::string::npos);
    // The final 17 characters are exactly the empty diagnostics list and the closing brace, so
    // this key must stay last and be written even when it is empty.
    EXPECT_EQ(text.substr(text.size() - 17), R"("diagnostics":[]})");
}

// An empty argument leaves the workspace key out altogether, which is how the tests ask for the
// defaults.
std::string request_v2(const std::string& workspace) {
    return R"({"contractName":"TillerwiseVideoWindowRequest","contractVersion":2,"requestId":9,"associations":[])" +
           (workspace.empty() ? std::string() : ",\"workspace\":" + workspace) + "}";
}

TEST(VideoWindowPayloadTest, VersionTwoWorkspace) {
    model::CoreSession session = restore(event_snapshot());
    select_start_line(session, start_lat_lon(-100, 0), start_lat_lon(100, 0), kGunMs);

    auto defaults = build_video_window_payload(session, request_of(request_v2("")));
    ASSERT_TRUE(defaults) << defaults.error().front().message;
    EXPECT_EQ(defaults->contract_version, 2u);
    EXPECT_EQ(defaults->fleet_role_revision, 0u);
    ASSERT_TRUE(defaults->race_start);
    const json::Value& ws = *defaults->media_workspace;
    // With no stored choices every boat is selected, and the first of them serves as the
    // reference.
    EXPECT_EQ(json::to_text(*ws.find("selectedLogIds")), R"(["alpha","bravo"])");
    EXPECT_EQ(json::to_text(*ws.find("referenceLogId")), R"("alpha")");
    EXPECT_EQ(json::to_text(*ws.find("availableMetricKeys")), R"(["sog"])");
    // Only the leg with both a start and an end becomes a band. Its end comes from sample index
    // 20, which is 40 s after the gun. Unlike the event labels, the band keeps the stored label
    // and kind.
    EXPECT_EQ(json::to_text(*ws.find("legBands")),
              R"([{"fromTsMs":1700000001000.0,"kind":"UW","label":"First","toTsMs":1700000040000.0}])");
    EXPECT_EQ(json::to_text(*ws.find("settings")), json::to_text(media_workspace::defaults()));
    EXPECT_EQ(json::to_text(*ws.find("media")), "[]");

    // Selecting boats and showing their events are separate choices. With both boats off there is
    // no reference and no race start, yet alpha keeps its events. Bravo's start goes through its
    // own event choice, and the gybe goes through the timeline filter.
    auto unselected = build_video_window_payload(session, request_of(request_v2(
        R"({"contractVersion":2,"boatChoices":{"alpha":false,"bravo":false},"eventBoatChoices":{"bravo":false},"timelineEvents":{"gybes":false}})")));
    ASSERT_TRUE(unselected) << unselected.error().front().message;
    EXPECT_FALSE(unselected->race_start);
    EXPECT_EQ(json::to_text(*unselected->media_workspace->find("selectedLogIds")), "[]");
    EXPECT_TRUE(unselected->media_workspace->find("referenceLogId")->is_null());
    EXPECT_EQ(event_list(*unselected),
              "alpha|leg|downwind|1699999960000=Downwind leg 3;alpha|start|race-start|1700000000000=Start;"
              "alpha|leg|upwind|1700000001000=Upwind leg 1;alpha|maneuver|tack|1700000030000=Tack;");

    auto referenced = build_video_window_payload(session, request_of(request_v2(
        R"({"contractVersion":2,"boatChoices":{"alpha":false},"eventBoatChoices":{"alpha":false,"bravo":false},"referenceLogId":"alpha"})")));
    ASSERT_TRUE(referenced);
    EXPECT_TRUE(referenced->events.empty());
    // The stored reference is a boat that is not selected, so the first selected boat takes its
    // place.
    EXPECT_EQ(json::to_text(*referenced->media_workspace->find("referenceLogId")), R"("bravo")");
    ASSERT_TRUE(referenced->race_start);
    // Hull distances follow the boat selection, so alpha has none, even though the race start
    // itself is still given.
    ASSERT_EQ(referenced->race_start->hull_distances.size(), 1u);
    EXPECT_EQ(referenced->race_start->hull_distances[0].log_id, "bravo");

    auto playing = build_video_window_payload(session, request_of(
        R"({"contractName":"TillerwiseVideoWindowRequest","contractVersion":2,"requestId":9,"playback":{"cursorTsMs":1700000005000,"videoGroup":7},)"
        R"("workspace":{"contractVersion":2,"associations":[{"id":"v","kind":"video","recordedStartTsMs":1699999990000,"durationMs":60000}]}})"));
    ASSERT_TRUE(playing) << playing.error().front().message;
    // The video runs from 1699999990000 to 1700000050000, and the cursor at 1700000005000 lies
    // within it. The numeric `videoGroup` is not refused, and a video is still chosen.
    EXPECT_EQ(json::to_text(*playing->media_workspace->find("activeVideoId")), R"("v")");
    // The recording starts 10 s before the gun, when the logs are already running, so its own
    // start is the first overlap.
    EXPECT_EQ(json::to_text(*playing->media_workspace->find("media")->as_array()[0].find("firstOverlapTsMs")),
              "1699999990000.0");

    auto refused = build_video_window_payload(session, request_of(request_v2(
        R"({"contractVersion":2,"associations":[{"id":"v","kind":"video","timestampReference":"end"}]})")));
    ASSERT_FALSE(refused);
    // A problem in the workspace refuses the whole payload under a single code, with the message
    // of the workspace check passed on unchanged.
    EXPECT_EQ(refused.error()[0].code, "video_workspace");
    EXPECT_EQ(refused.error()[0].message, "A recording duration is required for End timestamps.");
}

}  // namespace
}  // namespace tillerwise::core::windows
