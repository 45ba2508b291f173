// The library thumbnail: outline selection, payloads, reuse of stored thumbnails and the
// thumbnail keys of metadata.

#include "sw2/thumbnail.hpp"

#include "base/le_bytes.hpp"
#include "contract_outcome.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::sw2 {
namespace {

using json::Value;

struct Fix {
    double ts, lat, lon;
};

// Appends one value to each of the three columns per fix, so their lengths always agree with the
// row count.
Sw2ParsedColumnar columnar_of(const std::vector<Fix>& fixes) {
    Sw2ParsedColumnar c;
    c.label = std::string(kSw2LabelEncodeRequest);
    c.row_count = static_cast<uint32_t>(fixes.size());
    for (const Fix& f : fixes) {
        append_f64_le(c.core_columns.ts, f.ts);
        append_f64_le(c.core_columns.lat, f.lat);
        append_f64_le(c.core_columns.lon, f.lon);
    }
    return c;
}

// Counts separators, so the result is right only for points divided by single spaces with none at
// either end.
std::size_t pieces(const std::string& text) {
    if (text.empty()) return 0;
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')) + 1;
}

// A zig-zag course of `n` fixes one second apart.
std::vector<Fix> zig_zag(std::size_t n) {
    std::vector<Fix> fixes;
    for (std::size_t i = 0; i < n; ++i) {
        // The offset climbs from 0 to 60 steps and falls back over a cycle of 120 fixes. For the
        // last of 5000, i = 4999: the remainder is 79, `across` is 41, and the position is
        // 54.09998, 10.00205, the end point expected further down.
        const double leg = std::fmod(static_cast<double>(i), 120.0);
        const double across = leg < 60.0 ? leg : 120.0 - leg;
        fixes.push_back({1.7e12 + 1000.0 * static_cast<double>(i), 54.0 + 0.00002 * static_cast<double>(i),
                         10.0 + 0.00005 * across});
    }
    return fixes;
}

TEST(Sw2ThumbnailTest, OutlinesOfFewPoints) {
    // No rows, no valid position, one position, or one position repeated: no outline.
    const std::vector<std::vector<Fix>> empty_cases = {
        {},
        {{1.7e12, 0.0, 0.0}, {1.7e12 + 1000, NAN, 10.0}, {1.7e12 + 2000, 91.0, 10.0}},
        {{1.7e12, 54.0, 10.0}, {1.7e12 + 1000, 0.0, 0.0}},
        {{1.7e12, 54.0, 10.0}, {1.7e12 + 600000, 54.0, 10.0}, {1.7e12 + 1200000, 54.0, 10.0}},
    };
    for (const auto& fixes : empty_cases) {
        const Sw2ParsedColumnar c = columnar_of(fixes);
        EXPECT_EQ(build_sw2_thumb_data_from_core(c, 200), Sw2ThumbData{}) << fixes.size();
        const LibraryThumbnailPayload p = build_library_thumbnail_payload_from_core(c, 200);
        EXPECT_EQ(p.empty_reason, std::string(kThumbnailInsufficientPoints));
        EXPECT_EQ(p.source, kThumbnailSourceRebuilt);
        EXPECT_EQ(p.point_count, 0u);
        EXPECT_EQ(p.points, "");
        // The box keeps its size of 100 by 60 even when there is nothing to draw.
        EXPECT_EQ(p.view_box_width, 100.0);
        EXPECT_EQ(p.view_box_height, 60.0);
    }

    // Two distinct positions: the first at the bottom left, the second at the top.
    const Sw2ParsedColumnar two = columnar_of({{1.7e12, 54.0, 10.0}, {1.7e12 + 1000, 54.001, 10.001}});
    const Sw2ThumbData data = build_sw2_thumb_data_from_core(two, 5);
    EXPECT_EQ(data.lat_lon, "54.0000000,10.0000000 54.0010000,10.0010000");
    ASSERT_EQ(pieces(data.points), 2u);
    // A margin of 4 inside the 100 by 60 box puts the southern edge at y = 56 and the northern
    // edge at y = 4, since y grows downwards.
    EXPECT_EQ(data.points.substr(0, data.points.find(' ')), "4.0,56.0");
    // Only the y of the northern point is pinned here; its x is left open.
    EXPECT_EQ(data.points.substr(data.points.size() - 4), ",4.0");
    const LibraryThumbnailPayload payload = build_library_thumbnail_payload_from_core(two, 5);
    // A requested maximum of 5 is raised to 12, and the payload reports the raised number.
    EXPECT_EQ(payload.max_points, 12u);
    EXPECT_EQ(payload.point_count, 2u);
    EXPECT_EQ(payload.points, data.points);
    EXPECT_FALSE(payload.empty_reason);
}

TEST(Sw2ThumbnailTest, LongTracksStayWithinTheMaximumAndTheViewBox) {
    const Sw2ParsedColumnar c = columnar_of(zig_zag(5000));
    for (uint64_t max_points : {12u, 50u, 200u}) {
        const Sw2ThumbData data = build_sw2_thumb_data_from_core(c, max_points);
        const std::size_t count = pieces(data.points);
        // The lower bound guards against an outline that respects the maximum merely by dropping
        // nearly everything: even at a maximum of 12, ten points must remain.
        EXPECT_GE(count, 10u) << max_points;
        EXPECT_LE(count, max_points);
        EXPECT_EQ(pieces(data.lat_lon), count);
        const ThumbnailPointsCheck check = check_thumbnail_points_text(data.points);
        EXPECT_TRUE(check.valid) << data.points;
        // The track starts at its first fix and ends at its last one.
        EXPECT_EQ(data.lat_lon.substr(0, data.lat_lon.find(' ')), "54.0000000,10.0000000");
        EXPECT_EQ(data.lat_lon.substr(data.lat_lon.rfind(' ') + 1), "54.0999800,10.0020500");
        // The outline spans the box: some x at 4 and the widest side fills it.
        EXPECT_NE(data.points.find("4.0,"), std::string::npos);
    }
    // The same columns give the same texts.
    EXPECT_EQ(build_sw2_thumb_data_from_core(c, 200), build_sw2_thumb_data_from_core(columnar_of(zig_zag(5000)), 200));
    // Invalid rows in between change nothing.
    std::vector<Fix> with_gaps = zig_zag(5000);
    // The added row has no valid time or position but shifts the rows after it by one, so an
    // outline that depended on raw row numbers would come out different.
    with_gaps.insert(with_gaps.begin() + 100, Fix{NAN, 0.0, 0.0});
    EXPECT_EQ(build_sw2_thumb_data_from_core(columnar_of(with_gaps), 200), build_sw2_thumb_data_from_core(c, 200));
}

TEST(Sw2ThumbnailTest, PayloadFromPointsText) {
    struct Case {
        std::string_view points;
        std::optional<std::string_view> reason;
        uint64_t count;
    };
    // The edges 0, 100 and 60 are allowed, and 60.1 or -0.1 is not. A lone valid point is
    // "insufficient", but a lone "4.0" without a comma is "invalid", so the format is judged
    // before the number of points. One bad point spoils the whole text: the count goes to 0 and no
    // points are kept.
    const Case cases[] = {
        {"  4.0,56.0 96.0,4.0\n", std::nullopt, 2},
        {"0,0 100,60 50.5,30.25", std::nullopt, 3},
        {"4.0,56.0", kThumbnailInsufficientPoints, 0},
        {"", kThumbnailInsufficientPoints, 0},
        {"101.0,5.0 4.0,4.0", kThumbnailInvalidPoints, 0},
        {"4.0,60.1 4.0,4.0", kThumbnailInvalidPoints, 0},
        {"4.0,-0.1 4.0,4.0", kThumbnailInvalidPoints, 0},
        {"4.0;4.0 5.0,5.0", kThumbnailInvalidPoints, 0},
        {"4.0,4.0,4.0 5.0,5.0", kThumbnailInvalidPoints, 0},
        {"x,1 5.0,5.0", kThumbnailInvalidPoints, 0},
        {"4.0", kThumbnailInvalidPoints, 0},
    };
    for (const Case& c : cases) {
        const LibraryThumbnailPayload p = library_thumbnail_payload_from_points(c.points, 200);
        EXPECT_EQ(p.empty_reason, c.reason ? std::optional<std::string>(*c.reason) : std::nullopt) << c.points;
        EXPECT_EQ(p.point_count, c.count) << c.points;
        EXPECT_EQ(p.points.empty(), c.count == 0) << c.points;
    }
    EXPECT_EQ(library_thumbnail_payload_from_points(" 4.0,56.0 96.0,4.0 ", 200).points, "4.0,56.0 96.0,4.0");
}

TEST(Sw2ThumbnailTest, StoredThumbnailsAreReusedOnlyWhenTheyMatch) {
    const Sw2ParsedColumnar c = columnar_of(zig_zag(2000));
    const LibraryThumbnailPayload built = build_library_thumbnail_payload_from_core(c, 200);
    const Sw2ThumbData data = build_sw2_thumb_data_from_core(c, 200);

    // The keys the encoder writes, read back as a summary.
    Value metadata = Value::object();
    metadata.set("teamName", Value::string("GER"));
    // The position text is passed separately because the payload itself carries only the view box
    // points.
    write_thumbnail_metadata_keys(metadata, built, data.lat_lon);
    EXPECT_EQ(metadata.find("thumbnailSchemaVersion")->as_unsigned(), 1u);
    EXPECT_EQ(metadata.find("thumbnailAlgorithm")->as_string(), "movement_lod_v1");
    EXPECT_EQ(metadata.find("thumbnailMaxPoints")->as_unsigned(), 200u);
    EXPECT_EQ(metadata.find("thumbnailPointCount")->as_unsigned(), built.point_count);
    EXPECT_EQ(metadata.find("thumbnailPoints")->as_string(), data.points);
    EXPECT_EQ(metadata.find("thumbnailLatLon")->as_string(), data.lat_lon);

    Sw2MetaOnly meta;
    meta.thumbnail_schema_version = 1;
    // The spaces around the name are deliberate: the comparison must trim them, or this thumbnail
    // would not be reused.
    meta.thumbnail_algorithm.emplace(" movement_lod_v1 ");
    meta.thumbnail_max_points = 200;
    meta.thumbnail_point_count = static_cast<int64_t>(built.point_count);
    meta.thumbnail_points = data.points;

    auto reused = library_thumbnail_payload_from_meta(meta, 200);
    ASSERT_TRUE(reused);
    // A reused thumbnail equals the freshly built one in every field but the source.
    LibraryThumbnailPayload expected = built;
    expected.source = std::string(kThumbnailSourceEmbedded);
    EXPECT_EQ(*reused, expected);
    // A thumbnail stored for 200 points is not cut down to serve a request for 150; the maximum
    // has to match.
    EXPECT_FALSE(library_thumbnail_payload_from_meta(meta, 150));

    // Edits a fresh copy each time, so the cases do not affect one another and a refusal comes
    // from that single edit.
    auto changed = [&meta](auto&& edit) {
        Sw2MetaOnly m = meta;
        edit(m);
        return library_thumbnail_payload_from_meta(m, 200).has_value();
    };
    EXPECT_FALSE(changed([](Sw2MetaOnly& m) { m.thumbnail_schema_version = 2; }));
    EXPECT_FALSE(changed([](Sw2MetaOnly& m) { m.thumbnail_schema_version.reset(); }));
    EXPECT_FALSE(changed([](Sw2MetaOnly& m) { m.thumbnail_algorithm = "movement_lod_v2"; }));
    EXPECT_FALSE(changed([](Sw2MetaOnly& m) { m.thumbnail_algorithm.reset(); }));
    // The stored count is checked against the number of points in the text, so being off by one is
    // enough to refuse it.
    EXPECT_FALSE(changed([](Sw2MetaOnly& m) { *m.thumbnail_point_count += 1; }));
    EXPECT_FALSE(changed([](Sw2MetaOnly& m) { m.thumbnail_point_count = -1; }));
    EXPECT_FALSE(changed([](Sw2MetaOnly& m) { m.thumbnail_points = "101.0,5.0 4.0,4.0"; }));
    EXPECT_FALSE(changed([](Sw2MetaOnly& m) { m.thumbnail_points.reset(); }));

    // A stored empty thumbnail stays empty.
    Sw2MetaOnly empty = meta;
    empty.thumbnail_point_count = 0;
    empty.thumbnail_points = " ";
    auto none = library_thumbnail_payload_from_meta(empty, 5);
    // The request for 5 becomes 12, which does not match the 200 still stored in `empty`. Once 12
    // is stored, the same request succeeds.
    EXPECT_FALSE(none);
    empty.thumbnail_max_points = 12;
    none = library_thumbnail_payload_from_meta(empty, 5);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, empty_library_thumbnail_payload(12, kThumbnailInsufficientPoints, kThumbnailSourceEmbedded));
}

TEST(Sw2ThumbnailTest, MetadataKeysAndPayloadJson) {
    // An empty payload removes the points texts; a value that is not an object is left alone.
    Value metadata = Value::object();
    metadata.set("thumbnailPoints", Value::string("old"));
    metadata.set("thumbnailLatLon", Value::string("old"));
    metadata.set("zzz", Value::boolean(true));
    const LibraryThumbnailPayload empty = empty_library_thumbnail_payload(200, kThumbnailInsufficientPoints, "rebuilt");
    // The two old texts must go, or they would contradict the point count of 0 written beside
    // them. The unrelated key `zzz` is left in place.
    write_thumbnail_metadata_keys(metadata, empty, "");
    EXPECT_EQ(json::to_text(metadata),
              R"({"thumbnailAlgorithm":"movement_lod_v1","thumbnailMaxPoints":200,"thumbnailPointCount":0,)"
              R"("thumbnailSchemaVersion":1,"zzz":true})");
    Value not_object = Value::array();
    write_thumbnail_metadata_keys(not_object, empty, "");
    EXPECT_EQ(json::to_text(not_object), "[]");

    EXPECT_EQ(json::to_text(serialize_library_thumbnail_payload_value(empty)),
              R"({"algorithm":"movement_lod_v1","contractName":"TillerwiseLibraryThumbnailPayload",)"
              R"("contractVersion":1,"emptyReason":"insufficient_location_points","maxPoints":200,"pointCount":0,)"
              R"("points":"","schemaVersion":1,"source":"rebuilt","viewBoxHeight":60.0,"viewBoxWidth":100.0})");
    const LibraryThumbnailPayload full = library_thumbnail_payload_from_points("4.0,56.0 96.0,4.0", 200);
    const Value written = serialize_library_thumbnail_payload_value(full);
    EXPECT_EQ(written.members().size(), 10u);
    // Without a reason the key is left out rather than written as null, which is why there are 10
    // members here and 11 in the empty payload above.
    EXPECT_EQ(written.find("emptyReason"), nullptr);
    // Direct encoding keeps declaration order, with `contractName` first, while the value tree
    // above sorts its keys. Whole doubles keep their ".0" in both.
    EXPECT_EQ(json::encode_text(full),
              R"({"contractName":"TillerwiseLibraryThumbnailPayload","contractVersion":1,"schemaVersion":1,)"
              R"("algorithm":"movement_lod_v1","maxPoints":200,"pointCount":2,"viewBoxWidth":100.0,)"
              R"("viewBoxHeight":60.0,"points":"4.0,56.0 96.0,4.0","source":"rebuilt"})");
}

}  // namespace
}  // namespace tillerwise::core::sw2
