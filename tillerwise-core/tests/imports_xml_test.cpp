// The tag scanner, the GPX track reader and the TracTrac KML reader over small documents and
// bad input.

#include "base/le_bytes.hpp"
#include "imports/parser_dispatch.hpp"
#include "imports/source_import.hpp"
#include "imports/xml/gpx_import.hpp"
#include "imports/xml/kml_import.hpp"
#include "imports/xml/xml_scan.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

// Runs the tag scanner, then the GPX and KML readers, over documents built as strings, and checks
// columns, metadata, diagnostics and exact error texts. Small helpers build the input bytes and
// unpack the little-endian results: float64 for the core columns, float32 for the value columns.
// Rows come out in time order, not document order, so expected vectors follow the timestamps, and
// point_index ties a row back to its place in the source. The closing tests use inputs of several
// megabytes to check row counts, index size and that both ways of passing the bytes give equal
// results.
std::vector<uint8_t> xml_bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Core columns are bare bytes without a length field, so the number of values is the byte count
// divided by 8.
std::vector<double> f64_column(const std::vector<uint8_t>& bytes) {
    std::vector<double> out;
    for (uint64_t i = 0; i < bytes.size() / 8; ++i) out.push_back(*read_le<double>(bytes, i));
    return out;
}

// The pointer refers into r, so r must outlive it. A null result means the reader left the column
// out, which is different from a column full of NaN.
const sw2::Sw2ValueColumnBytes* column(const NativeImportParseResult& r, std::string_view key) {
    for (const auto& c : r.value_columns) {
        if (c.key == key) return &c;
    }
    return nullptr;
}

// A missing column reads as an empty vector, so indexing the result relies on the column being
// present.
std::vector<float> f32_values(const NativeImportParseResult& r, std::string_view key) {
    std::vector<float> out;
    const auto* c = column(r, key);
    if (c == nullptr) return out;
    for (uint64_t i = 0; i < c->length; ++i) out.push_back(*read_le<float>(c->bytes, i));
    return out;
}

std::string xml_meta_text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr && m->is_string() ? m->as_string() : std::string("<none>");
}

// ---- scanner ----

TEST(XmlScan, TagsNamesAndAttributes) {
    // One line covers a declaration, a comment containing ">", a prefixed mixed-case name, both
    // kinds of quote and a ">" inside a quoted value.
    const std::string doc = R"(<?xml version="1.0"?><!-- a > b --><GPX:TrkPt lat='1.5' lon="2>3"/>)";
    auto decl = next_xml_tag(doc, 0);
    ASSERT_TRUE(decl);
    // Declarations and comments are returned as tags with an empty name, not skipped, so callers
    // have to pass over them.
    EXPECT_EQ(decl->name, "");
    // The end field is the position just after the tag's ">", so handing it back as the start
    // continues the scan.
    auto comment = next_xml_tag(doc, decl->end);
    ASSERT_TRUE(comment);
    EXPECT_EQ(comment->name, "");
    EXPECT_EQ(comment->text, "!-- a");  // cut at the first ">" outside quotes
    auto tag = next_xml_tag(doc, doc.find("<GPX"));
    ASSERT_TRUE(tag);
    // The namespace prefix is dropped and the name lower-cased: "GPX:TrkPt" becomes "trkpt".
    EXPECT_EQ(tag->name, "trkpt");
    EXPECT_TRUE(tag->self_closing);
    EXPECT_FALSE(tag->closing);
    EXPECT_EQ(tag->end, doc.size());
    EXPECT_EQ(xml_attribute_value(tag->text, "LAT"), "1.5");
    EXPECT_EQ(xml_attribute_value(tag->text, "lon"), "2>3");
    // A value without quotes does not count as a value, yet it does not hide the quoted attribute
    // that follows it.
    EXPECT_EQ(xml_attribute_value("trkpt lat=1.5 lon=\"2\"", "lat"), std::nullopt);
    EXPECT_EQ(xml_attribute_value("trkpt lat=1.5 lon=\"2\"", "lon"), "2");
    // Stray slashes are passed over, the attribute's prefix is ignored, and entities are decoded
    // once: "&amp;lt;" gives "&lt;", not "<".
    EXPECT_EQ(xml_attribute_value("a / / x:b=\"&amp;lt;\"", "b"), "&lt;");
    // The quote never closes, so the ">" belongs to the value and the tag has no end.
    EXPECT_EQ(next_xml_tag("text <a b=\"unterminated>", 0), std::nullopt);
    EXPECT_EQ(next_xml_tag("<", 0), std::nullopt);
    EXPECT_EQ(next_xml_tag("\xC3\xA9<a>", 1), std::nullopt);  // inside a character
}

TEST(XmlScan, EntitiesAndTextContent) {
    EXPECT_EQ(decode_xml_entities("&quot;&apos;&lt;&gt;&amp;"), "\"'<>&");
    // Decoding is a single pass over the five named entities; a numeric reference such as "&#60;"
    // stays as written.
    EXPECT_EQ(decode_xml_entities("&amp;lt; &#60;"), "&lt; &#60;");
    // CDATA content is taken literally: its markup stays and its "&amp;" is not decoded.
    EXPECT_EQ(read_xml_text_content("a<![CDATA[<b&amp;>]]>c"), "a<b&amp;>c");
    EXPECT_EQ(read_xml_text_content("x <b>bold</b> y"), "x bold y");
    // A "<" that no ">" follows is kept as text, while the entity after it is still decoded.
    EXPECT_EQ(read_xml_text_content("1 < 2 &amp; more"), "1 < 2 & more");
    EXPECT_EQ(read_xml_text_content("a<![CDATA[never closed"), "a<![CDATA[never closed");
}

TEST(XmlScan, ElementSearches) {
    const std::string doc = "<trk><name>T</name><trkseg><name>inner</name></trkseg><a><a>x</a></a><b/></trk>";
    // Closing tags are matched by depth, so the outer element ends at the second "</a>", and the
    // nested one is part of its content, not a second result.
    const auto outer = find_xml_elements(doc, "a");
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_EQ(outer[0].inner, "<a>x</a>");
    const auto trk = find_xml_elements(doc, "TRK");
    ASSERT_EQ(trk.size(), 1u);
    // Only direct children count. The name inside trkseg is left out, which keeps a nested name
    // from being taken for the track's own.
    const auto names = xml_child_elements(trk[0].inner, "name");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].inner, "T");
    EXPECT_EQ(xml_child_elements(trk[0].inner, "b").size(), 1u);
    // Child text drops the tags inside the child and keeps their text, so the nested name's
    // "inner" is what remains.
    EXPECT_EQ(xml_child_text(trk[0].inner, "trkseg"), "inner");
    EXPECT_EQ(xml_child_text(trk[0].inner, "missing"), "");
    // Unbalanced input: an unclosed element is not found, its content reads as top level.
    EXPECT_EQ(find_xml_elements("<a><b>1</b>", "a").size(), 0u);
    EXPECT_EQ(xml_child_elements("<a><b>1</b>", "b").size(), 1u);
    // From position 0 two elements open and one closes, so the first has no partner. From position
    // 3 the scan starts at the second "<a>", which takes the only closing tag.
    const auto open = next_xml_tag("<a><a></a>", 0);
    EXPECT_EQ(find_matching_close_tag("<a><a></a>", *open), std::nullopt);
    const auto inner_open = next_xml_tag("<a><a></a>", 3);
    ASSERT_TRUE(find_matching_close_tag("<a><a></a>", *inner_open));
}

TEST(XmlScan, NumericValues) {
    // Excluded names are given without a prefix and still match "ns:hr".
    const std::set<std::string> excluded = {"hr"};
    std::map<std::string, double> values;
    collect_numeric_extension_values(
        "<ns:TrackPointExtension><ns:hr>140</ns:hr><depth>12.5</depth><depth>3</depth>"
        "<air-pressure> \"1013\" </air-pressure><x>inf</x><self/></ns:TrackPointExtension>",
        excluded, values);
    // Of the two depth elements the first wins, 12.5 over 3. The hyphen in the name becomes an
    // underscore, quotes and spaces around 1013 are stripped, and "inf", the excluded hr and the
    // empty element leave no entry.
    EXPECT_EQ(values, (std::map<std::string, double>{{"air_pressure", 1013.0}, {"depth", 12.5}}));
    // An element whose text is not a number is passed over, so the search goes on from "abc" to
    // 120.
    EXPECT_EQ(first_numeric_element_value("<sog>abc</sog><x:speed>120</x:speed>", {"speed", "sog"}), 120.0);
    EXPECT_EQ(first_numeric_element_value("<speed>nan</speed>", {"speed"}), std::nullopt);
    EXPECT_EQ(xml_number_text(" \"4.5\" "), 4.5);
    EXPECT_EQ(xml_number_text("Infinity"), std::nullopt);
    // Nesting deeper than the cap is passed over, without recursion.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<e>";
    deep += "<v>1</v>";
    for (int i = 0; i < 100000; ++i) deep += "</e>";
    // The map still holds the entries collected above, which would defeat the emptiness check
    // below.
    values.clear();
    collect_numeric_extension_values(deep, {}, values);
    EXPECT_TRUE(values.empty());
}

TEST(XmlScan, FileStemAndFloatColumns) {
    EXPECT_EQ(file_stem_or_default("race-12.gpx", "Boat"), "race-12");
    // Both kinds of path separator are cut and the extension goes whatever its case, while the
    // stem keeps its own case.
    EXPECT_EQ(file_stem_or_default("C:\\logs\\Falcon-7.GPX", "Boat"), "Falcon-7");
    // Nothing is left once the extension is removed, so the default is used.
    EXPECT_EQ(file_stem_or_default(".gpx", "Boat"), "Boat");
    std::vector<std::string> keys;
    std::vector<sw2::Sw2ValueColumnBytes> columns;
    // A column without a single value is not added at all, and neither is its key, so keys and
    // columns stay in step.
    push_float32_value_column("x", {std::nullopt, std::nullopt}, keys, columns);
    EXPECT_TRUE(keys.empty());
    push_float32_value_column("y", {std::nullopt, 2.5}, keys, columns);
    ASSERT_EQ(keys, std::vector<std::string>{"y"});
    // The gap still takes a slot, stored as NaN, so that value i belongs to row i in every column.
    EXPECT_EQ(columns[0].length, 2u);
    EXPECT_TRUE(std::isnan(*read_le<float>(columns[0].bytes, 0)));
    EXPECT_EQ(*read_le<float>(columns[0].bytes, 1), 2.5f);
}

// ---- GPX ----

std::string gpx(std::string_view creator, std::string_view body) {
    // The document starts with a UTF-8 byte order mark, so each GPX test that uses this helper
    // also checks that the reader gets past it to the root element. The creator and body are
    // inserted without escaping.
    return "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"" + std::string(creator) + "\">" +
           std::string(body) + "</gpx>";
}

// The default file name matters: it supplies the team "Falcon" and boat number 12 that the
// metadata checks expect.
Result<NativeImportParseResult> read_gpx(const std::string& text, std::string_view file = "Falcon-12.gpx",
                                         std::optional<json::Value> patch = std::nullopt) {
    return parse_gpx_import(xml_bytes_of(text), file, std::move(patch));
}

TEST(GpxImport, PointsSpeedUnitsAndMetadata) {
    // Five points, two of them usable. The others fail on latitude 91, on a missing time and on an
    // unquoted lat. The usable two are in reverse time order, so the output has to swap them.
    const std::string body =
        "<metadata><name> Spring </name><desc>Practice</desc><author><name>Ann</name></author></metadata>"
        "<trk><name>T1</name><trkseg>"
        "<trkpt lat=\"10\" lon=\"20\"><ele>5</ele><time>2024-05-01T10:00:02Z</time><speed>5</speed>"
        "<course>-90</course></trkpt>"
        "<trkpt lat=\"91\" lon=\"20\"><time>2024-05-01T10:00:03Z</time></trkpt>"
        "<trkpt lat=\"10\" lon=\"20\"></trkpt>"
        "<trkpt lat=10 lon=\"20\"><time>2024-05-01T10:00:04Z</time></trkpt>"
        "<trkpt lat=\"-90\" lon=\"180\"><time>2024-05-01T10:00:01Z</time><course>720</course>"
        "<extensions><x:sog>2</x:sog><speed>3</speed><gpxtpx:hr>140</gpxtpx:hr><depth>12.5</depth>"
        "<altitude>99</altitude></extensions></trkpt>"
        "</trkseg></trk>";
    auto r = read_gpx(gpx("MyApp 1.0", body));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 2u);
    EXPECT_EQ(f64_column(r->core_columns.ts), (std::vector<double>{1714557601000.0, 1714557602000.0}));
    EXPECT_EQ(f64_column(r->core_columns.lat), (std::vector<double>{-90.0, 10.0}));
    // The reader's own columns come first in a fixed order; the extension key it has no column
    // for, depth, follows them.
    EXPECT_EQ(r->schema_columns, (std::vector<std::string>{"altitude", "sog", "cog", "heading", "hr", "track_index",
                                                           "segment_index", "point_index", "depth"}));
    const auto sog = f32_values(*r, "sog");
    EXPECT_FLOAT_EQ(sog[0], 2.0f * 1.9438444924406f);  // the earlier "sog" extension wins
    // Without a knots source, speeds are taken as metres per second: 5 * 1.94384 = 9.7192 knots.
    EXPECT_FLOAT_EQ(sog[1], 9.719222462203f);
    // Courses are wrapped into the range from 0 up to 360: 720 becomes 0 and -90 becomes 270.
    EXPECT_EQ(f32_values(*r, "cog"), (std::vector<float>{0.0f, 270.0f}));
    // The index counts skipped points too, so the later point in the document keeps 4 although
    // only two rows remain.
    EXPECT_EQ(f32_values(*r, "point_index"), (std::vector<float>{4.0f, 0.0f}));
    EXPECT_EQ(f32_values(*r, "hr")[0], 140.0f);
    EXPECT_EQ(f32_values(*r, "depth")[0], 12.5f);
    // The "altitude" extension would shadow the elevation column: skipped and reported.
    EXPECT_EQ(f32_values(*r, "altitude")[1], 5.0f);
    // This row has no ele element, and the 99 from its extension must not fill the gap.
    EXPECT_TRUE(std::isnan(f32_values(*r, "altitude")[0]));
    const json::Value* skipped = r->diagnostics.find("skippedExtensionKeys");
    ASSERT_NE(skipped, nullptr);
    EXPECT_EQ(skipped->as_array().size(), 1u);
    EXPECT_EQ(r->diagnostics.find("trackPoints")->as_unsigned(), 5u);
    EXPECT_EQ(r->diagnostics.find("skippedInvalidCorePoints")->as_unsigned(), 3u);

    // The metadata name, trimmed, is preferred to the track name "T1" as the title.
    EXPECT_EQ(xml_meta_text(r->meta, "headerTitle"), "Spring");
    EXPECT_EQ(xml_meta_text(r->meta, "headerComments"), "Creator: MyApp 1.0 | GPX: 1.1 | Author: Ann | Practice");
    // With no patch given, the team and the boat number come from the file name, split at the
    // hyphen.
    EXPECT_EQ(xml_meta_text(r->meta, "teamName"), "Falcon");
    EXPECT_EQ(r->meta.find("boatNumber")->to_double(), 12.0);
    EXPECT_EQ(r->meta.find("firstTs")->to_double(), 1714557601000.0);
    EXPECT_EQ(xml_meta_text(*r->meta.find("gpxMeta"), "sourceSpeedUnit"), "m/s");

    // A creator on the race-tracking host gives knots.
    for (const char* creator : {"https://www.TRACTRAC.com/export", "http://tractrac.com"}) {
        auto k = read_gpx(gpx(creator, body));
        ASSERT_TRUE(k);
        EXPECT_FLOAT_EQ(f32_values(*k, "sog")[1], 5.0f) << creator;
    }
    // The bare host name without a scheme does not switch the unit, so the speed is still
    // converted from metres per second.
    auto plain = read_gpx(gpx("tractrac.com", body));
    EXPECT_FLOAT_EQ(f32_values(*plain, "sog")[1], 9.719222462203f);
}

TEST(GpxImport, DerivedSpeedAndCourse) {
    // Due north 0.001 degree steps (111.2 m); equal positions at the start; a lone second segment.
    const std::string body =
        "<trk><trkseg>"
        "<trkpt lat=\"0.000\" lon=\"1\"><time>2024-05-01T10:00:00Z</time></trkpt>"
        "<trkpt lat=\"0.000\" lon=\"1\"><time>2024-05-01T10:00:05Z</time></trkpt>"
        "<trkpt lat=\"0.001\" lon=\"1\"><time>2024-05-01T10:00:15Z</time></trkpt>"
        "<trkpt lat=\"0.002\" lon=\"1\"><time>2024-05-01T10:00:20Z</time></trkpt>"
        "<trkpt lat=\"0.002\" lon=\"0.999\"><time>2024-05-01T10:00:30Z</time></trkpt>"
        "</trkseg><trkseg><trkpt lat=\"5\" lon=\"5\"><time>2024-05-01T10:00:10Z</time></trkpt></trkseg></trk>"
        "<trk><name>second</name></trk>";
    // This file name has no trailing number, so all of it becomes the team and the boat number is
    // null.
    auto r = read_gpx(gpx("x", body), "two words.gpx");
    ASSERT_TRUE(r) << r.error();
    const auto cog = f32_values(*r, "cog");
    const auto sog = f32_values(*r, "sog");
    ASSERT_EQ(cog.size(), 6u);
    // Rows in time order: t0, t5, t10 (lone point), t15, t20, t30.
    EXPECT_NEAR(cog[0], 0.0, 1e-6);
    EXPECT_NEAR(cog[1], 0.0, 1e-6);
    // Derivation stays inside a segment. The lone point has rows on both sides in time, but they
    // belong to another segment, so speed and course stay NaN.
    EXPECT_TRUE(std::isnan(cog[2]) && std::isnan(sog[2]));
    // Course looks ahead to the next position even when the previous one is nearer in time: here
    // 10 s ahead against 5 s back, and the answer is still west.
    EXPECT_NEAR(cog[4], 270.0, 1e-3);
    EXPECT_NEAR(cog[5], 270.0, 1e-3);  // the last point from its predecessor
    // The distance of one 0.001 degree step in metres, times the knots factor. Dividing by seconds
    // gives knots: 216.146 / 15 is about 14.41.
    const double step = 111.19508 * 1.9438444924406;
    EXPECT_NEAR(sog[0], step / 15.0, 1e-3);  // the first different position, 15 s on
    EXPECT_NEAR(sog[1], step / 10.0, 1e-3);
    EXPECT_NEAR(sog[3], step / 5.0, 1e-3);   // the later neighbour is nearer in time (5 s against 10 s)
    EXPECT_EQ(xml_meta_text(r->meta, "teamName"), "two words");
    EXPECT_TRUE(r->meta.find("boatNumber")->is_null());
    // Six rows less the lone point give five derived courses; the lone point is the one counted as
    // missing below.
    EXPECT_EQ(r->diagnostics.find("derivedCogCount")->as_unsigned(), 5u);
    EXPECT_EQ(r->diagnostics.find("missingSogOrCogCount")->as_unsigned(), 1u);
    // No point has an elevation, so the column is left out instead of being filled with NaN.
    EXPECT_EQ(column(*r, "altitude"), nullptr);
    // Row 2 is the lone point, and segment indices start at 0. The second track has no points and
    // adds no row.
    EXPECT_EQ(f32_values(*r, "segment_index")[2], 1.0f);
}

TEST(GpxImport, RepeatingClockIntegrity) {
    // A logger whose clock restarts: 40 points a second apart, then the same clock again every
    // 3 s, 5 km further north. In time order each restarted point sits between two of the first
    // stretch: a jump and return and an impossible step every fourth row, none of them adjacent.
    std::string body = "<trk><trkseg>";
    // Appends to body by reference. std::to_string writes six decimals, enough to keep the 1e-5
    // degree steps apart, and seconds below 10 need the added zero to form a valid time.
    auto point = [&](double lat, int second) {
        body += "<trkpt lat=\"" + std::to_string(lat) + "\" lon=\"5\"><time>2024-05-01T10:00:" +
                (second < 10 ? "0" : "") + std::to_string(second) + "Z</time></trkpt>";
    };
    for (int j = 0; j < 40; ++j) point(50 + j * 1e-5, j);
    // Starting 0.045 degrees further north is about 5 km, and every third second repeats a time of
    // the first stretch.
    for (int k = 0; k < 13; ++k) point(50.045 + k * 3e-5, 3 * k);
    body += "</trkseg></trk>";
    NativeImportSourceRequest request;
    request.provider_id = "gpx";
    request.file_name = "restart.gpx";
    request.bytes = xml_bytes_of(gpx("logger", body));
    auto result = parse_native_import_source(std::move(request), 1.8e12);
    ASSERT_TRUE(result) << result.error();
    const json::Value& integrity = *result->diagnostics.find("logIntegrity");
    // The 40 points of the first stretch and the 13 restarted ones: none is dropped for sharing a
    // timestamp.
    EXPECT_EQ(integrity.find("checkedPoints")->as_unsigned(), 53u);
    // Jumps and impossible steps are reported one by one, 13 of each, while all the duplicate
    // timestamps fold into a single issue.
    EXPECT_EQ(json::to_text(*integrity.find("issueCounts")),
              R"({"duplicate_timestamps":1,"gps_jump_and_return":13,"impossible_position_speed":13})");
    // Each restarted point adds one row to three, so group k starts at row 4k. Row 4k and the
    // restarted row 4k+1 share a time, and the impossible step is the way back to 4k+2, one second
    // later. For k = 2 that gives a jump over 8-10 and a step over 9-10.
    std::string expected;
    for (int k = 0; k < 13; ++k) {
        const std::string a = std::to_string(4 * k), b = std::to_string(4 * k + 1), c = std::to_string(4 * k + 2);
        expected += "gps_jump_and_return " + a + "-" + c + ", impossible_position_speed " + b + "-" + c + ", ";
    }
    // The single duplicate issue runs from the first pair to the last, which for k = 12 is rows 48
    // and 49, and it is listed last.
    expected += "duplicate_timestamps 0-49, ";
    std::string listed;
    for (const json::Value& issue : integrity.find("issues")->as_array()) {
        listed += issue.find("code")->as_string() + " " + std::to_string(issue.find("startIndex")->as_unsigned()) + "-" +
                  std::to_string(issue.find("endIndex")->as_unsigned()) + ", ";
    }
    EXPECT_EQ(listed, expected);
    // Nothing was cut from the list, so the comparison above covers every issue found.
    EXPECT_EQ(integrity.find("omittedIssueCount")->as_unsigned(), 0u);
}

TEST(GpxImport, FailuresAndPatch) {
    // Each input is paired with its exact message. The two counts tell the cases apart: a route's
    // points are not counted as source points at all, while a point with no time or an unreadable
    // one is counted as source and as invalid. The text with embedded zero bytes is given a
    // length, because a plain C string would end at the first zero.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "GPX import bytes are empty."},
        {"garbage \x01\xFF<<>>", "Invalid GPX root element."},
        {std::string("\xFF\xFE<\0g\0p\0x\0>\0", 12), "Invalid GPX root element."},
        {gpx("x", "<rte><rtept lat=\"1\" lon=\"1\"><time>2024-05-01T10:00:00Z</time></rtept></rte>"),
         "GPX has no valid track points: source points=0, invalid core points=0."},
        {gpx("x", "<trk><trkseg><trkpt lat=\"1\" lon=\"1\"/><trkpt lat=\"1\" lon=\"1\"><time>x</time></trkpt>"
                  "</trkseg></trk>"),
         "GPX has no valid track points: source points=2, invalid core points=2."},
        // A point closed by its segment's closing tag never closes.
        {gpx("x", "<trk><trkseg><trkpt lat=\"1\" lon=\"1\"><time>2024-05-01T10:00:00Z</time></trkseg></trk>"),
         "GPX has no valid track points: source points=0, invalid core points=0."},
        // Truncated in the middle of a point: the root never closes.
        {gpx("x", "<trk><trkseg><trkpt lat=\"1\" lon=\"1\"><time>2024-05-01T10:00:00Z</time></trkpt>")
             .substr(0, 90),
         "Invalid GPX root element."},
    };
    for (const auto& [text, message] : cases) {
        auto r = parse_gpx_import(xml_bytes_of(text), "x.gpx", std::nullopt);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), message) << text;
    }
    // Carriage returns and line feeds between the elements, mixed on purpose, must not disturb the
    // reading.
    const std::string one =
        gpx("x", "<trk><name>T</name><trkseg>\r\n<trkpt lat=\"1\" lon=\"1\">\r<time>2024-05-01T10:00:00Z</time>"
                 "\n</trkpt></trkseg></trk>");
    json::Value patch = json::Value::object();
    // A blank patch value does not replace anything, so the team from the file name stays; the log
    // name, which has text, is replaced.
    patch.set("teamName", json::Value::string("  "));
    patch.set("logName", json::Value::string("Renamed"));
    auto r = read_gpx(one, "Falcon-12.gpx", patch);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(xml_meta_text(r->meta, "teamName"), "Falcon");
    EXPECT_EQ(xml_meta_text(r->meta, "logName"), "Renamed");
    // With no metadata name in the document, the title falls back to the track's name.
    EXPECT_EQ(xml_meta_text(r->meta, "headerTitle"), "T");
}

// ---- KML ----

std::string placemark(std::string_view when, std::string_view coordinates) {
    std::string out = "<Placemark>";
    // An empty time leaves the whole TimeStamp out, which is how the tests make a placemark that
    // cannot become a row.
    if (!when.empty()) out += "<TimeStamp><when>" + std::string(when) + "</when></TimeStamp>";
    // KML coordinates are written longitude first, then latitude, then an optional altitude.
    out += "<Point><coordinates>" + std::string(coordinates) + "</coordinates></Point></Placemark>";
    return out;
}

// The document name is where the reader finds the event and race, so the tests vary it to steer
// titles and log names.
std::string kml(std::string_view name, std::string_view body) {
    return "<?xml version=\"1.0\"?><kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document><name>" +
           std::string(name) + "</name>" + std::string(body) + "</Document></kml>";
}

// Builds nine points, three in each folder. Folder f starts f seconds later, so the folders
// overlap in time and the earliest point overall is the first one of the first folder. The spaces
// around "GBR" check that names are trimmed.
std::string three_folders() {
    std::string body;
    const char* names[] = {" GBR ", "FRA", "USA"};
    for (int f = 0; f < 3; ++f) {
        body += "<Folder><name>" + std::string(names[f]) + "</name>";
        for (int i = 0; i < 3; ++i) {
            body += placemark("2024-05-01T10:00:0" + std::to_string(i + f) + "Z",
                              std::to_string(-5.0 + 0.001 * i) + ",50.0,0");
        }
        body += "</Folder>";
    }
    return kml("Event: Spring Cup, Race: R3", body);
}

TEST(KmlImport, NamesAndPlacemarks) {
    EXPECT_EQ(kml_event_race_names("Event: Spring Cup, Race: R3"), std::make_pair(std::string("Spring Cup"), std::string("R3")));
    // A name that does not have the "Event: ..., Race: ..." form yields two empty names, not a
    // partial match.
    EXPECT_EQ(kml_event_race_names("Race 3"), std::make_pair(std::string(), std::string()));
    // The placemarks run backwards in time. The first has two coordinate tuples, the second an
    // altitude that is not a number, and the third no time. The folder without placemarks must not
    // become an output of its own.
    const std::string body = "<Folder><name>Empty</name></Folder><Folder><name> GBR </name>" +
                             placemark("2024-05-01T10:00:02Z", "0,0,0 -5.1,50.2,10") +
                             placemark("2024-05-01T10:00:01Z", "-5.1,50.1,abc") + placemark("", "-5,50") +
                             placemark("2024-05-01T10:00:00Z", "-5.1001,50.1") + "</Folder>";
    auto r = parse_kml_single_log(xml_bytes_of(kml("Race 5", body)), "race.kml", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->row_count, 3u);
    // The last row shows that the final tuple of a coordinate list is used: longitude -5.1, not 0.
    EXPECT_EQ(f64_column(r->core_columns.lon), (std::vector<double>{-5.1001, -5.1, -5.1}));
    // The placemark without a time is skipped but still counted, which is why index 2 is absent.
    EXPECT_EQ(f32_values(*r, "point_index"), (std::vector<float>{3.0f, 1.0f, 0.0f}));
    const auto alt = f32_values(*r, "altitude");
    // A bad altitude costs only that value; the row itself is kept.
    EXPECT_TRUE(std::isnan(alt[1]));
    EXPECT_EQ(alt[2], 10.0f);
    const auto cog = f32_values(*r, "cog");
    EXPECT_NEAR(cog[1], 0.0, 1e-6);   // due north to the next row
    EXPECT_NEAR(cog[2], 0.0, 1e-6);   // the last row from its predecessor, pointing at it
    EXPECT_GT(cog[0], 0.0);
    EXPECT_EQ(xml_meta_text(r->meta, "headerTitle"), "Race 5");
    EXPECT_EQ(xml_meta_text(r->meta, "teamName"), "GBR");
    // The document name still serves as the title, but it gives no event, so the field is null and
    // not an empty string.
    EXPECT_TRUE(r->meta.find("eventName")->is_null());
    EXPECT_EQ(r->diagnostics.find("skippedInvalidCoreRows")->as_unsigned(), 1u);
    const auto& lines = r->meta.find("headerLines")->as_array();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].as_string(), "#Team:GBR");
    EXPECT_EQ(lines[2].as_string(), "#Title:Race 5");

    // Same time or same position: no speed, course or heading columns.
    auto still = parse_kml_single_log(
        xml_bytes_of(kml("", placemark("2024-05-01T10:00:00Z", "1,1") + placemark("2024-05-01T10:00:00Z", "1,2"))),
        "", std::nullopt);
    ASSERT_TRUE(still);
    // Both points share one time, so there is no elapsed time to derive from, and none of the
    // optional columns appears.
    EXPECT_EQ(still->schema_columns, (std::vector<std::string>{"track_index", "point_index"}));
    EXPECT_EQ(xml_meta_text(still->meta, "headerTitle"), "No Title");
    EXPECT_TRUE(still->meta.find("teamName")->is_null());
}

TEST(KmlImport, FolderSplitAndFailures) {
    const std::vector<uint8_t> doc = xml_bytes_of(three_folders());
    json::Value patch = json::Value::object();
    patch.set("logName", json::Value::string("Renamed"));
    patch.set("boatClass", json::Value::string("49er"));
    auto r = parse_kml_import(doc, "cup.kml", patch, std::nullopt, 1.8e12);
    ASSERT_TRUE(r) << r.error();
    // With several folders the parent result carries no log bytes; they are in the split outputs,
    // one for each folder.
    EXPECT_TRUE(r->bytes.empty());
    ASSERT_EQ(r->split_outputs.size(), 3u);
    EXPECT_EQ(r->split_outputs[0].log_name, "R3 - GBR");
    EXPECT_EQ(r->split_outputs[0].team_name, std::optional<std::string>("GBR"));
    EXPECT_EQ(r->split_outputs[0].split_kind, "tractrac_kml_folder_split");
    EXPECT_FALSE(r->split_outputs[1].bytes.empty());
    EXPECT_EQ(xml_meta_text(r->split_outputs[2].meta, "boatClass"), "49er");
    // The patch reaches each split, as boatClass shows, but the patched log name applies to the
    // parent only. Otherwise the three logs would all carry one name.
    EXPECT_EQ(xml_meta_text(r->split_outputs[2].meta, "logName"), "R3 - USA");
    EXPECT_EQ(xml_meta_text(r->meta, "logName"), "Renamed");
    EXPECT_EQ(xml_meta_text(r->meta, "eventName"), "Spring Cup");
    // The parent summary covers all folders: 3 * 3 rows, with the first time and position taken
    // from the earliest row.
    EXPECT_EQ(r->summary.find("rows")->as_unsigned(), 9u);
    EXPECT_EQ(r->summary.find("firstTs")->to_double(), 1714557600000.0);
    EXPECT_EQ(r->summary.find("firstLon")->to_double(), -5.0);
    EXPECT_EQ(r->summary.find("importedValueNames")->as_unsigned(),
              r->summary.find("importedValueKeys")->as_array().size());

    NativeParserInput input;
    input.provider_id = "kml";
    input.bytes = doc;
    auto dispatched = dispatch_native_parser(std::move(input));
    // This route returns a single log, so a document with several folders has to be refused here
    // and not reduced to one of them.
    ASSERT_FALSE(dispatched);
    EXPECT_EQ(dispatched.error(), "TracTrac KML contains 3 folder outputs; native split outputs are required.");

    // The case with two folders shows that one folder without a valid row fails the whole import,
    // and that the counts in the message are that folder's own. Its time is a date alone, which is
    // not accepted. The last case cuts the document after 300 bytes, so the root never closes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "TracTrac KML import bytes are empty."},
        {"<gpx></gpx>", "Invalid TracTrac KML root element."},
        {kml("x", "<Folder><name>a</name></Folder>"), "TracTrac KML contains no placemark points."},
        {kml("x", "<Folder>" + placemark("", "1,1") + placemark("", "2,2") + "</Folder>"),
         "TracTrac KML has no valid rows: placemarks=2, skipped invalid core rows=2."},
        {kml("x", "<Folder>" + placemark("2024-05-01T10:00:00Z", "1,1") + "</Folder><Folder>" +
                      placemark("2024-05-01", "1,1") + "</Folder>"),
         "TracTrac KML has no valid rows: placemarks=1, skipped invalid core rows=1."},
        {three_folders().substr(0, 300), "Invalid TracTrac KML root element."},
    };
    for (const auto& [text, message] : cases) {
        auto k = parse_kml_import(xml_bytes_of(text), "x.kml", std::nullopt, std::nullopt, 1.8e12);
        ASSERT_FALSE(k) << text;
        EXPECT_EQ(k.error(), message) << text;
    }
}

// ---- large and hostile input ----

TEST(XmlImportBadInput, LargeSingleLinesStayLinear) {
    // A 100 MB line for the scans that end at once; the documents that are read through are
    // smaller, to keep the test quick (their cost is linear).
    constexpr std::size_t kLine = std::size_t{100} << 20;
#if defined(__SANITIZE_ADDRESS__)
    // Builds under the address sanitizer run much slower, so they get a third of the size.
    constexpr std::size_t kSize = std::size_t{8} << 20;
#else
    constexpr std::size_t kSize = std::size_t{24} << 20;
#endif
    // One line of track points without a line break.
    const std::string point = "<trkpt lat=\"1.5\" lon=\"2.5\"><time>2024-05-01T10:00:00Z</time></trkpt>";
    // Kept apart from the text so that exactly these bytes can be cut off again for the unclosed
    // variant.
    const std::string tail = "</trkseg></trk></gpx>";
    std::string text = "<gpx creator=\"x\"><trk><trkseg>";
    text.reserve(kSize + 64);
    uint32_t points = 0;
    while (text.size() < kSize) {
        text += point;
        ++points;
    }
    text += tail;
    {
        auto r = parse_gpx_import(xml_bytes_of(text), "big.gpx", std::nullopt);
        ASSERT_TRUE(r) << r.error();
        // Every point has the same time and position, and each still gives a row: repeats are not
        // merged.
        EXPECT_EQ(r->row_count, points);
    }
    // The same without its closing tags: every opening tag is unclosed.
    text.resize(text.size() - tail.size());
    // Turning "</time>" into "<xtime>" keeps the length and the number of tags but leaves no
    // closing tag in the text.
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '/' && text[i - 1] == '<') text[i] = 'x';
    }
    EXPECT_EQ(parse_gpx_import(xml_bytes_of(text), "big.gpx", std::nullopt).error(), "Invalid GPX root element.");
    // An unterminated quote: the first tag never ends.
    const std::string quote = "<kml><Folder name=\"" + std::string(kLine, 'a');
    EXPECT_EQ(parse_kml_import(xml_bytes_of(quote), "q.kml", std::nullopt, std::nullopt, 1.8e12).error(),
              "Invalid TracTrac KML root element.");
    // Without a single "<" the search for a first tag runs to the end of the text and finds
    // nothing.
    const std::string no_tags(kLine, 'x');
    EXPECT_EQ(parse_gpx_import(xml_bytes_of(no_tags), "x.gpx", std::nullopt).error(), "Invalid GPX root element.");
}

// Appends whole units only, so no tag is cut in half; the result may exceed the requested size by
// less than one unit.
std::string repeated(std::string_view unit, std::size_t size) {
    std::string out;
    out.reserve(size + unit.size());
    while (out.size() < size) out += unit;
    return out;
}

TEST(XmlImportBadInput, HostileMarkupStaysWithinItsBudget) {
    // A few MB of each hostile shape: the tag index keeps to its reserve (1.5 bytes for each
    // byte of text) and the names to their bound, and both readers answer.
    constexpr std::size_t kSize = std::size_t{4} << 20;
    // Every name here is new, which would grow a table of names without limit; this is the shape
    // that tests its bound.
    std::string names;
    for (uint32_t i = 0; names.size() < kSize; ++i) names += "<n" + std::to_string(i) + ">";
    // An empty kml_error means that the KML reader is expected to succeed on that body.
    struct Case {
        std::string label;
        std::string body;
        std::string kml_error;
    };
    const std::vector<Case> cases = {
        {"deep", repeated("<a>", kSize), "Invalid TracTrac KML root element."},
        {"tiny", repeated("<a/>", kSize), "Invalid TracTrac KML root element."},
        {"pairs", repeated("<b>1</b>", kSize), "Invalid TracTrac KML root element."},
        {"nameless", repeated("<>", kSize), ""},
        {"comments", repeated("<!-- -->", kSize), ""},
        {"names", names, "TracTrac KML has no valid rows: placemarks=1, skipped invalid core rows=1."},
        {"attributes", "<a " + repeated("b=\"1\" ", kSize) + "/>", ""},
    };
    for (const Case& c : cases) {
        const XmlDocument doc(c.body);
        // For 4 MB of text the index may take 6 MB, plus 96 bytes for each name up to the cap. The
        // second term does not grow with the input.
        EXPECT_LE(doc.index_bytes(), c.body.size() * 3 / 2 + XmlDocument::kMaxNames * 96) << c.label;
        // Inside a point's extensions the GPX reader reads past all of it.
        const std::string gpx_text = gpx("x", "<trk><trkseg><trkpt lat=\"1\" lon=\"2\"><time>2024-05-01T10:00:00Z</time>"
                                              "<extensions>" + c.body + "</extensions></trkpt></trkseg></trk>");
        auto g = parse_gpx_import(xml_bytes_of(gpx_text), "x.gpx", std::nullopt);
        ASSERT_TRUE(g) << c.label << ": " << g.error();
        EXPECT_EQ(g->row_count, 1u) << c.label;
        // The body stands ahead of the time and coordinates, so the reader has to get past all of
        // it before it can complete the row.
        const std::string kml_text =
            kml("x", "<Folder><Placemark>" + c.body + "<TimeStamp><when>2024-05-01T10:00:00Z</when></TimeStamp>"
                     "<Point><coordinates>1,2</coordinates></Point></Placemark></Folder>");
        auto k = parse_kml_single_log(xml_bytes_of(kml_text), "x.kml", std::nullopt);
        // A successful result is mapped to an empty string, so one comparison covers both
        // outcomes.
        EXPECT_EQ(k ? std::string() : k.error(), c.kml_error) << c.label;
    }
}

TEST(GpxImport, ConsumedBytesReadTheSame) {
    // Over several MB the consuming reader gives back what it has read as it goes: its answer is
    // the same as the other's, metadata after the tracks included.
    std::string body = "<trk><name>T</name><trkseg>";
    // Times do not simply rise: the milliseconds wrap every 900 points, so point 899 ends in .999
    // and point 900 in .100 of the same second. The rows therefore need real sorting, which both
    // readers must do alike.
    for (int i = 0; body.size() < (std::size_t{6} << 20); ++i) {
        body += "<trkpt lat=\"" + std::to_string(50 + (i % 1000) * 1e-4) + "\" lon=\"-1\"><time>" +
                "2024-05-01T10:" + std::to_string(10 + i / 60000 % 50) + ":" + std::to_string(10 + i / 1000 % 50) +
                "." + std::to_string(100 + i % 900) + "Z</time><extensions><hr>" + std::to_string(i % 180) +
                "</hr><depth>" + std::to_string(i % 7) + "</depth></extensions></trkpt>";
    }
    // Placed after the tracks, the metadata is reached only once the track bytes have been read,
    // and must still be found.
    body += "</trkseg></trk><metadata><name>M</name><desc>D</desc></metadata>";
    const std::vector<uint8_t> bytes = xml_bytes_of(gpx("x", body));
    auto kept = parse_gpx_import(bytes, "x.gpx", std::nullopt);
    // Passing a temporary copy lets the reader consume the buffer, while the call above gets a
    // const vector that it has to leave intact.
    auto consumed = parse_gpx_import(std::vector<uint8_t>(bytes), "x.gpx", std::nullopt);
    ASSERT_TRUE(kept && consumed);
    // Guards the size of the test: with few rows the input would be too small for bytes to be
    // given back along the way.
    EXPECT_GT(kept->row_count, 30000u);
    EXPECT_EQ(consumed->row_count, kept->row_count);
    // Columns are compared as raw bytes, so NaN cells match too, which they would not if compared
    // as numbers.
    EXPECT_EQ(consumed->core_columns.ts, kept->core_columns.ts);
    EXPECT_EQ(consumed->core_columns.lat, kept->core_columns.lat);
    EXPECT_EQ(consumed->schema_columns, kept->schema_columns);
    ASSERT_EQ(consumed->value_columns.size(), kept->value_columns.size());
    for (std::size_t i = 0; i < kept->value_columns.size(); ++i) {
        EXPECT_EQ(consumed->value_columns[i].bytes, kept->value_columns[i].bytes) << kept->value_columns[i].key;
    }
    // Comparing the serialized text checks every metadata field at once, without listing them
    // here.
    EXPECT_EQ(json::to_text(consumed->meta), json::to_text(kept->meta));
    EXPECT_EQ(xml_meta_text(kept->meta, "headerTitle"), "M");
}

}  // namespace
}  // namespace tillerwise::core::imports
