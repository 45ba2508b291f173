// The header of a cut file: patch fields, the facts of the cut and the provenance records.

#include "json/record.hpp"
#include "json/writer.hpp"
#include "race_cut/metadata_rewrite.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace tillerwise::core::race_cut {
namespace {

using json::Value;

// Packs three columns the way a cut carries them, as the raw 8 bytes of each double in the
// machine's own byte order. The columns may differ in length, which lets a test pass times without
// positions. The copy is skipped for an empty column because its data pointer may be null, which
// memcpy does not allow.
sw2::Sw2CoreColumnBytes core(std::vector<double> ts, std::vector<double> lat, std::vector<double> lon) {
    const auto bytes = [](const std::vector<double>& v) {
        std::vector<uint8_t> out(v.size() * 8);
        if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
        return out;
    };
    return {bytes(ts), bytes(lat), bytes(lon)};
}

// Wraps an edit of the metadata patch in a slice request with the expected contract name and
// version. The time range keeps its defaults, as these tests pass first and last times directly.
RaceCutSliceRequest patched(const std::function<void(RaceCutMetadataPatch&)>& edit) {
    RaceCutSliceRequest r;
    r.contract_name = "TillerwiseRaceCutSliceRequest";
    r.contract_version = 1;
    edit(r.metadata);
    return r;
}

// Source header with one group of keys for each treatment: titles a patch may replace, thumbnail
// keys that must go because they describe the uncut track, legs that stay unless experimental
// provenance arrives, and a key the rewrite does not know.
Value source_meta() {
    Value meta = Value::object();
    meta.set("headerTitle", Value::string("Day"));
    meta.set("logName", Value::string("Day"));
    for (const char* key : {"thumbnailPoints", "thumbnailLatLon", "thumbnailPointCount", "thumbnailMinLat",
                            "thumbnailMaxLat", "thumbnailMinLon", "thumbnailMaxLon"}) {
        meta.set(key, Value::unsigned_integer(1));
    }
    meta.set("legs", Value::array());
    meta.set("keepMe", Value::string("kept"));
    return meta;
}

// Applies both steps to a fresh header, in the order rewrite, then provenance. Both change the
// header in place. The first time is 1000.4 by default, so rounding shows in each result, and the
// two rows give a row count of 2.
Value rewritten(const RaceCutSliceRequest& r, double first = 1000.4, double last = 2000.0) {
    Value meta = source_meta();
    auto ok = rewrite_cut_metadata(meta, r, core({first, last}, {50, 51}, {-1, -2}), first, last);
    EXPECT_TRUE(ok) << ok.error();
    auto added = add_cut_provenance(meta, r, last);
    EXPECT_TRUE(added) << added.error();
    return meta;
}

const Value* get(const Value& meta, std::string_view key) { return meta.find(key); }

// Each case edits one patch field and looks at one key of the result. Cases with an empty edit
// check what is written from the cut itself.
TEST(RaceCutMetadata, WritesPatchFieldsAndFactsOfTheCut) {
    struct Case {
        const char* name;
        std::function<void(RaceCutMetadataPatch&)> edit;
        const char* key;
        std::optional<Value> want;  // none: key absent
    };
    // Values that cannot be used are left out instead of failing the rewrite: a race number of 0
    // or below, or a time that is not finite. Trimming includes the no-break space, and a title
    // that is blank after trimming leaves the source title in place. Halves round away from zero,
    // so 1000.5 gives 1001 and -1000.5 gives -1001. Line ends are judged per coordinate: a NaN
    // longitude is dropped while its latitude 3 is still written.
    const Case cases[] = {
        {"title trimmed", [](auto& p) { p.title = "  Race 3 \u00a0"; }, "logName", Value::string("Race 3")},
        {"blank title keeps the source's", [](auto& p) { p.title = " \t "; }, "headerTitle", Value::string("Day")},
        {"comments both keys", [](auto& p) { p.comments = "c"; }, "headerComments", Value::string("c")},
        {"race number", [](auto& p) { p.race_number = 4; }, "raceNumber", Value::unsigned_integer(4)},
        {"race number 0", [](auto& p) { p.race_number = 0; }, "raceNumber", std::nullopt},
        {"race number negative", [](auto& p) { p.race_number = -2; }, "raceNumber", std::nullopt},
        {"start time half up", [](auto& p) { p.race_start_time = 1000.5; }, "raceStartTime", Value::floating(1001)},
        {"start time half away from zero", [](auto& p) { p.race_start_time = -1000.5; }, "raceStartTime",
         Value::floating(-1001)},
        {"start time not finite", [](auto& p) { p.race_start_time = std::nan(""); }, "raceStartTime", std::nullopt},
        {"twd -30", [](auto& p) { p.header_twd = -30; }, "headerTwd", Value::floating(330)},
        {"twd 720", [](auto& p) { p.header_twd = 720; }, "headerTwd", Value::floating(0)},
        {"twd 359.5", [](auto& p) { p.header_twd = 359.5; }, "headerTwd", Value::floating(359.5)},
        {"twd NaN still gives provenance", [](auto& p) { p.header_twd = std::nan(""); }, "headerTwd", std::nullopt},
        {"start line", [](auto& p) { p.start_line = log_metadata::RaceCutLine{{1, 2}, {3, std::nan("")}}; }, "stbdStartLat",
         Value::floating(3)},
        {"start line non-finite end", [](auto& p) { p.start_line = log_metadata::RaceCutLine{{1, 2}, {3, std::nan("")}}; },
         "stbdStartLon", std::nullopt},
        {"first time below a half", [](auto&) {}, "firstTs", Value::unsigned_integer(1000)},
        {"rows", [](auto&) {}, "rowsCount", Value::unsigned_integer(2)},
        {"version", [](auto&) {}, "raceCutSliceVersion", Value::unsigned_integer(1)},
        {"first position", [](auto&) {}, "firstLon", Value::floating(-1)},
        {"thumbnails dropped", [](auto&) {}, "thumbnailMaxLon", std::nullopt},
        {"legs kept", [](auto&) {}, "legs", Value::array()},
        {"others kept", [](auto&) {}, "keepMe", Value::string("kept")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value meta = rewritten(patched(c.edit));
        const Value* v = get(meta, c.key);
        if (!c.want) {
            EXPECT_EQ(v, nullptr);
        } else {
            // This check has to stop the test, since the next line dereferences the pointer.
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(*v, *c.want);
        }
    }
    // The wind record depends on the patch having a wind direction at all, not on its being
    // usable: headerTwd is left out for NaN, yet the source of the wind is still recorded.
    const Value twd = rewritten(patched([](auto& p) { p.header_twd = std::nan(""); }));
    ASSERT_NE(get(twd, "windProvenance"), nullptr);
    EXPECT_EQ(json::to_text(*get(twd, "windProvenance")),
              R"({"contractName":"TillerwiseSavedWind","contractVersion":1,"source":"race_cut"})");

    // Times before the epoch take the same rounding, -5.5 to -6, and need a signed value. With
    // empty position columns the first position is left out, and the rewrite still succeeds.
    Value negative = source_meta();
    ASSERT_TRUE(rewrite_cut_metadata(negative, patched([](auto&) {}), core({-5.5}, {}, {}), -5.5, -5.5));
    EXPECT_EQ(*get(negative, "firstTs"), Value::signed_integer(-6));
    EXPECT_EQ(get(negative, "firstLat"), nullptr);
}

// Covers the refusals of both steps, then the two kinds of provenance that are accepted and what
// each does to the header.
TEST(RaceCutMetadata, RefusesBadSourcesAndProvenance) {
    Value array = Value::array();
    EXPECT_EQ(rewrite_cut_metadata(array, patched([](auto&) {}), core({1}, {1}, {1}), 1, 1).error(),
              "Race Cut source metadata must be an object.");
    Value meta = source_meta();
    auto misaligned = core({1}, {1}, {1});
    // Dropping one byte leaves 7, which is not a whole number of 8-byte doubles.
    misaligned.lon.pop_back();
    EXPECT_EQ(rewrite_cut_metadata(meta, patched([](auto&) {}), misaligned, 1, 1).error(),
              "Race Cut f64 column is misaligned.");

    // Builds a provenance object with just a contract name and version, the two members the
    // refusals below turn on.
    const auto guided = [](std::string name, Value version) {
        Value v = Value::object();
        v.set("contractName", Value::string(std::move(name)));
        v.set("contractVersion", std::move(version));
        return v;
    };
    // Name and version must both match, and the value must be an object. Version 1.5 is refused
    // and not cut down to 1, and a plain string holding the right name is not enough.
    const std::optional<Value> bad[] = {guided("TillerwiseGuidedRaceCutEvidence", Value::unsigned_integer(2)),
                                        guided("Other", Value::unsigned_integer(1)),
                                        guided("TillerwiseGuidedRaceCutEvidence", Value::floating(1.5)),
                                        Value::string("TillerwiseGuidedRaceCutEvidence")};
    for (const auto& g : bad) {
        Value m = source_meta();
        EXPECT_EQ(add_cut_provenance(m, patched([&](auto& p) { p.guided_provenance = g; }), 1).error(),
                  "Invalid Guided race provenance");
    }
    const Value good = guided("TillerwiseGuidedRaceCutEvidence", Value::unsigned_integer(1));
    const Value m = rewritten(patched([&](auto& p) { p.guided_provenance = good; }));
    // Accepted provenance is stored unchanged, with no fields added or removed.
    EXPECT_EQ(*get(m, "guidedRaceCut"), good);

    // An empty object is enough to count as experimental. The legs from the source are then
    // removed and a flag asks for review, whereas an ordinary cut keeps them.
    const Value experimental =
        rewritten(patched([](auto& p) { p.experimental_provenance = Value::object(); }));
    EXPECT_EQ(get(experimental, "legs"), nullptr);
    EXPECT_EQ(*get(experimental, "experimentalLegsRequireReview"), Value::boolean(true));
}

// A boundary found in the source header describes the end of an earlier cut. It is kept only if
// its decided end time is also the last time of the new cut. A boundary sent with the patch
// follows another rule, shown at the end.
TEST(RaceCutMetadata, AStoredFinishBoundaryStaysOnlyWhileItClosesTheCut) {
    log_metadata::RaceCutFinishGap gap;
    gap.key = "k";
    // The three times differ widely, so a match shows which one was compared: 5000 is the
    // interpolated end and 20000 the first point after the gap.
    gap.before_ts = 1000;
    gap.after_ts = 20000;
    gap.estimated_ts = 5000;
    gap.choice = "interpolated";
    const auto with_stored = [&](const log_metadata::RaceCutFinishGap& g) {
        Value meta = source_meta();
        meta.set("raceCutFinishBoundary", json::encode_value(g));
        return meta;
    };
    struct Case {
        const char* name;
        log_metadata::RaceCutFinishGap gap;
        double last_ts;
        bool kept;
    };
    // Without a choice there is no decided end, so the boundary is dropped even though its
    // estimated time 5000 equals the last time.
    log_metadata::RaceCutFinishGap undecided = gap;
    undecided.choice.reset();
    undecided.requires_decision = true;
    log_metadata::RaceCutFinishGap next = gap;
    next.choice = "next_point";
    // The choice selects the time to compare. "interpolated" uses the estimate, so 5000 matches
    // and 4000 does not; "next_point" uses the point after the gap, so 20000 matches.
    const Case cases[] = {
        {"same end", gap, 5000, true},
        {"cut shorter", gap, 4000, false},
        {"undecided", undecided, 5000, false},
        {"next point", next, 20000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value meta = with_stored(c.gap);
        ASSERT_TRUE(add_cut_provenance(meta, patched([](auto&) {}), c.last_ts));
        EXPECT_EQ(get(meta, "raceCutFinishBoundary") != nullptr, c.kept);
    }
    // A stored value of the wrong type is removed quietly. A damaged old header therefore does not
    // stop a new cut.
    Value junk = source_meta();
    junk.set("raceCutFinishBoundary", Value::string("x"));
    ASSERT_TRUE(add_cut_provenance(junk, patched([](auto&) {}), 5000));
    EXPECT_EQ(get(junk, "raceCutFinishBoundary"), nullptr);

    Value sent = source_meta();
    // The boundary from the patch is written although it is undecided and the last time of 1
    // matches none of its times. The comparison applies to stored boundaries alone.
    ASSERT_TRUE(add_cut_provenance(sent, patched([&](auto& p) { p.finish_boundary = undecided; }), 1));
    ASSERT_NE(get(sent, "raceCutFinishBoundary"), nullptr);
    // Empty optional members are written as null instead of being left out, and untouched points
    // appear as 0.0.
    EXPECT_EQ(json::to_text(*get(sent, "raceCutFinishBoundary")),
              R"({"afterPoint":{"lat":0.0,"lon":0.0},"afterTs":20000.0,"beforePoint":{"lat":0.0,"lon":0.0},)"
              R"("beforeTs":1000.0,"choice":null,"estimatedPoint":{"lat":0.0,"lon":0.0},"estimatedTs":5000.0,)"
              R"("key":"k","recommendation":null,"requiresDecision":true,"route":[]})");
}

// Null and absent members both leave a patch field empty: raceNumber is null here, while the start
// time and start line are not in the text at all.
TEST(RaceCutMetadata, SliceRequestTextDecodes) {
    auto r = json::decode_text<RaceCutSliceRequest>(
        R"({"contractName":"TillerwiseRaceCutSliceRequest","contractVersion":1,"fromTsMs":1,"toTsMs":2,)"
        R"("metadata":{"title":"T","venueName":"","comments":"","raceType":"","sailingClass":"","eventName":"",)"
        R"("timeZone":"","raceNumber":null,"headerTwd":12.5,"guidedProvenance":{"a":[1]},"finishBoundary":null}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->metadata.title, "T");
    EXPECT_FALSE(r->metadata.race_number);
    EXPECT_EQ(r->metadata.header_twd, 12.5);
    ASSERT_TRUE(r->metadata.guided_provenance);
    // Decoding keeps the provenance as free-form JSON. Its contract name and version are checked
    // later, when add_cut_provenance runs.
    EXPECT_EQ(json::to_text(*r->metadata.guided_provenance), R"({"a":[1]})");
    EXPECT_FALSE(r->metadata.finish_boundary);
    // The fields outside the patch are not all optional: a text with only the contract name does
    // not decode.
    EXPECT_FALSE(json::decode_text<RaceCutSliceRequest>(R"({"contractName":"x"})"));
}

}  // namespace
}  // namespace tillerwise::core::race_cut
