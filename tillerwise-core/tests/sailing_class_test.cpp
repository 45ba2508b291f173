// Sailing-class registry: the embedded document, the loader's checks, lookup and inference,
// the GPS offset rule, batch resolution, the heel policy and the records' JSON forms.

#include "contract_outcome.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "sailing_class/sailing_class.hpp"
#include "text/unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::sailing_class {
namespace {

using testing::text_outcome;

// Gives the tests the registry that the library loads from its built-in document. The reference
// points into the result owned by embedded_sailing_class_registry(), so nothing is copied and
// callers may keep references to classes in it.
const SailingClassRegistry& registry() {
    const auto& loaded = embedded_sailing_class_registry();
    if (!loaded) {
        ADD_FAILURE() << loaded.error();
        // ADD_FAILURE only records the failure and lets the function run on. With no registry to
        // refer to, the return below would read an empty result, so the whole test process ends
        // here.
        std::abort();
    }
    return *loaded;
}

// Looks the class up by its exact id: id_index maps the id to a position in `classes`. Aliases and
// other spellings are not tried, and an id that is not in the index makes at() throw.
const SailingClassDefinition& class_named(std::string_view id) {
    return registry().classes[registry().id_index.at(std::string(id))];
}

// Resolves one text and unwraps the result. EXPECT_TRUE does not stop the test, and ASSERT_TRUE
// cannot be used in a function that returns a value, so a failed resolve yields a default
// resolution instead of reading a missing one.
SailingClassResolution resolve(std::string_view text, std::optional<double> offset = std::nullopt,
                               bool infer = false) {
    auto r = resolve_sailing_class(text, offset, infer);
    EXPECT_TRUE(r);
    return r ? std::move(*r) : SailingClassResolution{};
}

// ---- the embedded document --------------------------------------------------------------

TEST(SailingClassRegistryTest, EmbeddedDocumentAndHash) {
    const SailingClassRegistry& r = registry();
    EXPECT_EQ(r.contract_name, "TillerwiseSailingClassRegistry");
    EXPECT_EQ(r.unknown_class_id, "unknown");
    EXPECT_EQ(r.classes.size(), 36u);
    EXPECT_EQ(r.aliases.size(), 10u);
    EXPECT_EQ(r.registry_hash, fnv1a64_hash_text(embedded_registry_document()));
    // The prefix "fnv1a64:" has 8 characters, and a 64-bit hash written in full takes 16 hex
    // digits.
    EXPECT_EQ(r.registry_hash.size(), 8u + 16u);
    // rfind with start position 0 can match only at the beginning, so this is a "starts with"
    // test. The error checks further down use the same form to compare the start of a message and
    // leave its tail open.
    EXPECT_EQ(r.registry_hash.rfind("fnv1a64:", 0), 0u);
    // Two calls must return the same object. The references handed out by registry() and
    // class_named() rely on the registry being kept and not rebuilt for each call.
    EXPECT_EQ(&embedded_sailing_class_registry(), &embedded_sailing_class_registry());

    // Published FNV-1a vectors, zero-padded.
    EXPECT_EQ(fnv1a64_hash_text(""), "fnv1a64:cbf29ce484222325");
    // One byte is enough to tell FNV-1a, which xors the byte in before multiplying, from FNV-1,
    // which multiplies first. The empty text cannot show this, since it yields just the starting
    // value.
    EXPECT_EQ(fnv1a64_hash_text("a"), "fnv1a64:af63dc4c8601ec8c");
    EXPECT_EQ(fnv1a64_hash_text("foobar"), "fnv1a64:85944171f73967e8");

    // The document as built in carries no hash of its own.
    auto decoded = json::decode_text<SailingClassRegistry>(embedded_registry_document());
    // Decoding alone accepts a document without registryHash and leaves the field empty, while the
    // loaded registry above has it filled. The hash therefore comes from loading and not from the
    // decoder.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->registry_hash, "");
}

// The classes of the document: dimensions, family, GPS position, heel policy and outline counts.
TEST(SailingClassRegistryTest, ClassTable) {
    // One expected class. `gps_y` is the device position as a fraction of the hull length from the
    // bow: for the 505, 0.3301 of 5.05 m is about 1.67 m. `class_gps` tells whether the class
    // states that position itself, and `hulls` and `appendages` count polygons.
    struct Row {
        std::string_view id;
        double length, beam, max_width;
        std::string_view family, shape;
        double gps_y;
        bool class_gps;
        std::string_view heel;
        std::size_t hulls, appendages;
    };
    // The rows stand in the order of the document and are compared by position. A class added in
    // the middle must be added at the same place here, or each later row is checked against its
    // neighbour.
    const Row rows[] = {
        {"420", 4.2, 1.63, 1, "monohull", "420_outline", 0.5, false, "unknown", 1, 0},
        {"470", 4.7, 1.68, 1, "monohull", "470_outline", 0.5, false, "unknown", 1, 0},
        {"505", 5.05, 1.88, 1, "monohull", "505_outline", 0.3301, true, "unknown", 1, 0},
        {"49er", 4.99, 1.77, 1, "skiff", "49er_outline", 0.5, false, "unknown", 1, 0},
        {"29er", 4.45, 1.7, 1, "skiff", "generic_skiff", 0.5, false, "unknown", 2, 0},
        {"AC40", 11.3, 3.38, 1, "monohull", "ac40_outline", 0.5, false, "unknown", 1, 0},
        {"Cape31", 9.5, 3.2, 1, "monohull", "cape31_outline", 0.5, true, "leeward", 1, 1},
        {"Club Swan 28", 8.53, 2.7, 1.3, "monohull", "club_swan_28_outline", 0.5, true, "leeward", 1, 1},
        {"Club Swan 36", 11, 3.6, 1, "monohull", "club_swan_36_outline", 0.5, false, "leeward", 1, 1},
        {"E1", 7, 3, 1, "monohull", "e1_racebird_outline", 0.5, false, "unknown", 1, 0},
        {"Etchells", 9.3, 2.2, 1, "monohull", "etchells_outline", 0.5, false, "leeward", 1, 0},
        {"F50", 15.24, 8.8, 1, "catamaran", "f50_outline", 0.5, false, "unknown", 4, 0},
        {"Farr 55", 16.8, 4.8, 1.3, "monohull", "generic_monohull", 0.5, false, "leeward", 1, 0},
        {"FX", 4.99, 1.77, 1, "skiff", "49er_outline", 0.5, false, "unknown", 1, 0},
        {"HPE25", 7.62, 2.58, 1, "monohull", "hpe25_outline", 0.4285, true, "leeward", 1, 1},
        {"IC37", 11.3, 3.68, 1, "monohull", "ic37_outline", 0.4133, true, "leeward", 1, 1},
        {"ILCA", 4.2, 1.4, 1, "monohull", "ilca_outline", 0.5, false, "unknown", 1, 0},
        {"IQ Foil", 2.2, 0.95, 1, "monohull", "iqfoil_95_outline", 0.5, false, "unknown", 1, 0},
        {"J70", 6.93, 2.24, 1, "monohull", "j70_outline", 0.3823953823953824, true, "leeward", 1, 0},
        {"KiteFoil", 1.55, 0.5, 1, "monohull", "kitefoil_board_outline", 0.5, false, "windward", 1, 0},
        {"Knarr", 9.24, 2.12, 1, "monohull", "generic_monohull", 0.5, false, "leeward", 1, 0},
        {"Melges 20", 6.1, 2.1, 1.3, "monohull", "generic_monohull", 0.5, false, "leeward", 1, 0},
        {"Melges24", 7.32, 2.59, 1, "monohull", "melges24_outline", 0.38524590163934425, true, "leeward", 1, 1},
        {"M32", 9.68, 5.54, 1, "catamaran", "m32_outline", 0.5, false, "unknown", 4, 2},
        {"Nacra17", 5.25, 2.59, 1, "catamaran", "generic_catamaran", 0.5, false, "unknown", 3, 0},
        {"Optimist", 2.36, 1.13, 1, "optimist", "optimist_outline", 0.5, false, "unknown", 1, 0},
        {"RC44", 13.44, 3.7, 1.3, "monohull", "generic_monohull", 0.5, false, "leeward", 1, 0},
        {"RS21", 6.34, 2.2, 1, "monohull", "rs21_outline", 0.3785488958990536, true, "leeward", 1, 1},
        {"Mark", 4, 4, 1, "circle", "generic_circle", 0.5, false, "unknown", 1, 0},
        {"Racesense Mark", 4, 4, 1, "circle", "generic_circle", 0.5, false, "unknown", 1, 0},
        {"Star", 6.92, 1.73, 1, "monohull", "generic_monohull", 0.5, false, "leeward", 1, 0},
        {"Club Swan 50", 15.24, 4.2, 1.3, "monohull", "club_swan_50_outline", 0.5, false, "leeward", 1, 1},
        {"TF35", 10.85, 5.7, 1, "catamaran", "tf35_outline", 0.5, false, "unknown", 4, 2},
        {"VxOne", 5.79, 2.19, 1, "monohull", "vx_one_outline", 0.5, false, "leeward", 1, 0},
        {"Other", 10, 2.7, 1, "monohull", "generic_monohull", 0.5, false, "unknown", 1, 0},
        {"unknown", 7, 2.1, 1, "monohull", "generic_monohull", 0.5, false, "unknown", 1, 0},
    };
    // This has to stop the test on a mismatch, because the loop indexes `classes` with the row
    // count and would read past the end of a shorter registry.
    ASSERT_EQ(registry().classes.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        const SailingClassDefinition& c = registry().classes[i];
        SCOPED_TRACE(std::string(row.id));
        EXPECT_EQ(c.id, row.id);
        // The display name equals the id except for the class "unknown", which is shown with a
        // capital.
        EXPECT_EQ(c.display_name, row.id == "unknown" ? "Unknown" : row.id);
        // Display orders run from 1 without gaps, in document order.
        EXPECT_EQ(c.display_order, i + 1);
        EXPECT_EQ(c.length_m, row.length);
        // Every class in the table uses its own hull length as the manoeuvre reference, so the two
        // fields must be changed together.
        EXPECT_EQ(c.maneuver_reference_length_m, row.length);
        EXPECT_EQ(c.beam_m, row.beam);
        EXPECT_EQ(c.max_width_position, row.max_width);
        EXPECT_EQ(c.hull_family, row.family);
        EXPECT_EQ(c.top_view_shape_id, row.shape);
        // Only catamarans have side and stern profiles of their own. Skiffs, the Optimist and the
        // round marks take the monohull ones.
        const bool cat = row.family == "catamaran";
        EXPECT_EQ(c.side_view_profile_id, cat ? "catamaran_side" : "monohull_side");
        EXPECT_EQ(c.stern_view_profile_id, cat ? "catamaran_stern" : "monohull_stern");
        EXPECT_EQ(c.default_gps_device_location, (SailingClassPoint{0.5, row.gps_y}));
        EXPECT_EQ(c.has_class_gps_device_location, row.class_gps);
        EXPECT_EQ(c.swd_heel_policy, row.heel);
        EXPECT_EQ(c.hull_polygons_meters.size(), row.hulls);
        EXPECT_EQ(c.appendage_polygons_meters.size(), row.appendages);
        // The outline frame: the bow at the default offset ahead of the device, the stern a
        // hull length behind it, within the beam (appendages may reach beyond).
        const double bow = row.gps_y * row.length;
        // The starting values lie far outside any hull, so the first point replaces them. For the
        // J70 the device is 0.3824 * 6.93 = 2.65 m behind the bow, so its outline must run from y
        // = 2.65 down to 2.65 - 6.93 = -4.28.
        double top = -1e9, bottom = 1e9, side = 0;
        for (const auto& polygon : c.hull_polygons_meters) {
            for (const SailingClassPoint& p : polygon) {
                top = std::max(top, p.y);
                bottom = std::min(bottom, p.y);
                side = std::max(side, std::fabs(p.x));
            }
        }
        EXPECT_NEAR(top, bow, 1e-3);
        EXPECT_NEAR(bottom, bow - row.length, 1e-3);
        // The beam is only an upper limit here: an outline may be narrower than the stated beam,
        // but not wider by more than a millimetre.
        EXPECT_LE(side, row.beam / 2 + 1e-3);
    }
    // Alias keys are in compact form, lower case without spaces or punctuation, and the targets
    // are exact class ids. These ten entries, with the count of ten checked above, cover the whole
    // alias map.
    const std::pair<std::string_view, std::string_view> aliases[] = {
        {"49erfx", "49er"},           {"49fx", "49er"},   {"swan28", "Club Swan 28"}, {"clubswan28", "Club Swan 28"},
        {"clubswan36", "Club Swan 36"}, {"swan50", "Club Swan 50"}, {"clubswan50", "Club Swan 50"},
        {"j70", "J70"},               {"starboat", "Star"}, {"vxone", "VxOne"},
    };
    for (const auto& [key, target] : aliases) EXPECT_EQ(registry().aliases.at(std::string(key)), target) << key;
}

// ---- loading ------------------------------------------------------------------------------

// A one-class document with the unknown class; `edit` replaces text in it.
std::string document_with(std::string_view from = "", std::string_view to = "") {
    // Unedited, this document passes every loader check. J is 6 m long with the device at
    // mid-length, so its hull spans y from 3 to -3. Its appendage reaches y = 4, ahead of the bow,
    // and still loads.
    std::string doc = R"({"contractName":"TillerwiseSailingClassRegistry","contractVersion":1,"unknownClassId":"unknown",
"aliases":{"j":"J"},"classes":[
{"id":"J","displayName":"J","displayOrder":1,"lengthM":6,"beamM":2,"maxWidthPosition":1,"hullFamily":"monohull",
 "topViewShapeId":"j","sideViewProfileId":"monohull_side","sternViewProfileId":"monohull_stern",
 "defaultGpsDeviceLocation":{"x":0.5,"y":0.5},"hasClassGpsDeviceLocation":false,"maneuverReferenceLengthM":6,
 "hullPolygonsMeters":[[[0,3],[1,-3],[-1,-3]]],"appendagePolygonsMeters":[[[0,3],[0.1,4],[-0.1,4]]]},
{"id":"unknown","displayName":"Unknown","displayOrder":2,"lengthM":7,"beamM":2,"maxWidthPosition":1,"hullFamily":"monohull",
 "topViewShapeId":"g","sideViewProfileId":"monohull_side","sternViewProfileId":"monohull_stern",
 "defaultGpsDeviceLocation":{"x":0.5,"y":0.5},"hasClassGpsDeviceLocation":false,"maneuverReferenceLengthM":7,
 "hullPolygonsMeters":[[[0,3.5],[1,-3.5],[-1,-3.5]]],"appendagePolygonsMeters":[]}]})";
    if (!from.empty()) {
        // Only the first match is replaced. A text that occurs in both classes, such as "beamM":2,
        // therefore changes J, which comes first, and this is why the expected messages name J.
        const std::size_t at = doc.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        // Skipped when the text was not found, since replace() throws for a position past the end.
        // The failed expectation above has already reported the missing text.
        if (at != std::string::npos) doc.replace(at, from.size(), to);
    }
    return doc;
}

// Turns both results into one string, "ok" or the error message, so that accepted and refused
// documents can share a table.
std::string load_outcome(const std::string& document) {
    auto r = load_sailing_class_registry(document);
    return r ? "ok" : r.error();
}

// Each case is a single edit away from the valid document, which ties the expected message to one
// check. If a new check runs earlier and also catches an edit, the message for that case changes.
TEST(SailingClassRegistryTest, LoaderChecks) {
    struct Case {
        std::string_view from, to, outcome;
    };
    // Several cases mark a limit. Blank ids count as empty, and -0.0 is refused as a length
    // because it is not above zero. Class ids are matched by exact case, so "Unknown" and the
    // alias target "j" are not found. The 7 m rule is exact too: 7.000000000000002 is already
    // refused.
    const Case cases[] = {
        {"", "", "ok"},
        {"\"contractVersion\":1", "\"contractVersion\":2", "Sailing class registry contract is unsupported"},
        {"Registry\"", "Registry2\"", "Sailing class registry contract is unsupported"},
        {"\"id\":\"J\"", "\"id\":\"  \"", "Sailing class id and display name must be non-empty"},
        {"\"displayName\":\"J\"", "\"displayName\":\"\"", "Sailing class id and display name must be non-empty"},
        {"\"id\":\"unknown\"", "\"id\":\"J\"", "Duplicate sailing class id: J"},
        {"\"displayOrder\":2", "\"displayOrder\":1", "Duplicate sailing class display order: 1"},
        {"\"lengthM\":6", "\"lengthM\":0", "J has invalid lengthM"},
        {"\"beamM\":2", "\"beamM\":-2", "J has invalid beamM"},
        {"\"maxWidthPosition\":1", "\"maxWidthPosition\":0", "J has invalid maxWidthPosition"},
        {"\"maneuverReferenceLengthM\":6", "\"maneuverReferenceLengthM\":-0.0", "J has invalid maneuverReferenceLengthM"},
        {"{\"x\":0.5,\"y\":0.5}", "{\"x\":0.5,\"y\":1.5}", "J has an invalid GPS device location"},
        {"{\"x\":0.5,\"y\":0.5}", "{\"x\":-0.1,\"y\":0.5}", "J has an invalid GPS device location"},
        {"\"topViewShapeId\":\"j\"", "\"topViewShapeId\":\" \"", "J has an incomplete shape profile"},
        {"[[[0,3],[1,-3],[-1,-3]]]", "[[[0,3],[1,-3],[-1,-3]],[[0,3],[1,-3]]]",
         "J.hullPolygonsMeters[1] has fewer than three points"},
        {"[[0,3],[0.1,4],[-0.1,4]]", "[[0,3],[0.1,4]]", "J.appendagePolygonsMeters[0] has fewer than three points"},
        {"\"unknownClassId\":\"unknown\"", "\"unknownClassId\":\"Unknown\"",
         "Sailing class registry is missing its unknown class"},
        {"\"lengthM\":7", "\"lengthM\":7.5", "Unknown sailing class must use 7 m for geometry and calculations"},
        {"\"maneuverReferenceLengthM\":7", "\"maneuverReferenceLengthM\":7.000000000000002",
         "Unknown sailing class must use 7 m for geometry and calculations"},
        {"{\"j\":\"J\"}", "{\"j\":\"j\"}", "Invalid sailing class alias: j -> j"},
        {"{\"j\":\"J\"}", "{\" \":\"J\"}", "Invalid sailing class alias:   -> J"},
    };
    for (const Case& c : cases) EXPECT_EQ(load_outcome(document_with(c.from, c.to)), c.outcome) << c.to;

    // Documents that cannot be decoded get their own prefix followed by the decoder's message,
    // unlike the rule violations above, whose messages stand alone. Only the start is compared, so
    // the exact column is not fixed here.
    const std::string bad = load_outcome("{\"contractName\":1}");
    EXPECT_EQ(bad.rfind("Sailing class registry JSON is invalid: invalid type: integer `1`, expected a string at line 1", 0),
              0u)
        << bad;
    // A record may also be written as an array of its fields in order, so an empty array fails for
    // its length and not for being an array.
    EXPECT_EQ(load_outcome("[]").rfind("Sailing class registry JSON is invalid: invalid length 0", 0), 0u);
}

// ---- lookup and resolution -------------------------------------------------------------------

TEST(SailingClassResolveTest, ResolutionTable) {
    // `infer` allows a class name to be found inside a longer text. Without it the whole text has
    // to name the class.
    struct Case {
        std::string_view text;
        bool infer;
        std::string_view id;
        bool known;
        std::string_view display;
    };
    // `known` separates two ways to reach the class "unknown". The text "unknown" names that class
    // and is known, while "Moth" only falls back to it. An unmatched text keeps its own words as
    // display name, and a blank one shows "Unknown".
    const Case cases[] = {
        {"  j70 ", false, "J70", true, "J70"},
        {"J-70", false, "J70", true, "J70"},                // compact form, alias j70
        {"swan 50", false, "Club Swan 50", true, "Club Swan 50"},
        {"CLUB SWAN 36", false, "Club Swan 36", true, "Club Swan 36"},
        {"49er FX", false, "49er", true, "49er"},           // alias 49erfx, not the class FX
        {"fx", false, "FX", true, "FX"},
        {"Other", false, "Other", true, "Other"},
        {"unknown", false, "unknown", true, "Unknown"},
        {"", false, "unknown", false, "Unknown"},
        {" \t ", true, "unknown", false, "Unknown"},
        {"Moth", true, "unknown", false, "Moth"},
        {"Regatta Cape31 day 2", false, "unknown", false, "Regatta Cape31 day 2"},
        {"Regatta Cape31 day 2", true, "Cape31", true, "Cape31"},
        {"team-swan28 practice", true, "Club Swan 28", true, "Club Swan 28"},  // alias inferred
        {"racesensemark", false, "Racesense Mark", true, "Racesense Mark"},  // compact class id
        {"Mark", false, "Mark", true, "Mark"},
        {"pin end Mark 3", true, "Mark", true, "Mark"},
        // Longer candidates first: the longer class wins over the shorter contained in it.
        {"Racesense Mark 3 2024-05-01", true, "Racesense Mark", true, "Racesense Mark"},
        {"Other boats", true, "unknown", false, "Other boats"},  // no candidate for Other
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const SailingClassResolution r = resolve(c.text, std::nullopt, c.infer);
        EXPECT_EQ(r.canonical_class_id, c.id);
        EXPECT_EQ(r.known, c.known);
        EXPECT_EQ(r.display_name, c.display);
        // The source text is trimmed but otherwise left as typed: "  j70 " gives the source text
        // "j70" beside the display name "J70".
        EXPECT_EQ(r.source_text, text::trim_unicode_whitespace(c.text));
        // A single resolution has no request id. The batch call supplies it for each row.
        EXPECT_EQ(r.request_id, "");
    }
}

// Cape31 suits this test because it states its own device position: 0.5 of 9.5 m, or 4.75 m from
// the bow. It also has an appendage, so the shift can be checked on both kinds of outline.
TEST(SailingClassResolveTest, GpsOffsetRule) {
    const SailingClassDefinition& cape = class_named("Cape31");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<double> offset;
        double effective;
        std::string_view source;
        bool invalid;
    };
    // An offset is valid from 0 to the hull length, both ends included. A value outside that range
    // or NaN is not an error: the class default is used and `invalid_override` reports it.
    const Case cases[] = {
        {std::nullopt, 4.75, "class-default", false},
        {3.0, 3.0, "custom", false},
        {0.0, 0.0, "custom", false},
        {9.5, 9.5, "custom", false},
        {10.0, 4.75, "class-default", true},
        {-1.0, 4.75, "class-default", true},
        {nan, 4.75, "class-default", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset ? std::to_string(*c.offset) : "none");
        const SailingClassResolution r = resolve("cape31", c.offset);
        EXPECT_EQ(r.gps_device_offset_from_bow_m, c.effective);
        EXPECT_EQ(r.gps_source, c.source);
        EXPECT_EQ(r.invalid_override, c.invalid);
        EXPECT_EQ(r.gps_device_point, (SailingClassPoint{0.0, 0.0}));
        // The location is the offset as a fraction of the length, so 3.0 m gives 3 / 9.5, about
        // 0.316. The value across the beam stays at 0.5, since the offset moves the device only
        // along the hull.
        EXPECT_EQ(r.effective_gps_device_location, (SailingClassPoint{0.5, c.effective / 9.5}));
        // The device stays at the origin: every point moves by effective - default.
        ASSERT_EQ(r.hull_polygons_meters.size(), 1u);
        // Both counts must hold before the points below are indexed.
        ASSERT_EQ(r.appendage_polygons_meters.size(), 1u);
        // One hull point stands for the outline. With an offset of 3.0 it moves by 3.0 - 4.75 =
        // -1.75 m, which takes the bow from y = 4.75 to y = 3.0.
        const SailingClassPoint& moved = r.hull_polygons_meters[0][3];
        const SailingClassPoint& original = cape.hull_polygons_meters[0][3];
        EXPECT_EQ(moved.x, original.x);
        EXPECT_DOUBLE_EQ(moved.y, original.y + (c.effective - 4.75));
        EXPECT_DOUBLE_EQ(r.appendage_polygons_meters[0][0].y,
                         cape.appendage_polygons_meters[0][0].y + (c.effective - 4.75));
    }
    // Minus zero is applied, as zero.
    const SailingClassResolution zero = resolve("Cape31", -0.0);
    EXPECT_EQ(zero.gps_source, "custom");
    // The sign needs its own check, because -0.0 == 0.0 is true and an equality test would let a
    // negative zero through.
    EXPECT_FALSE(std::signbit(zero.gps_device_offset_from_bow_m));

    // No class position: the mid-point, with no device point unless an offset is applied.
    const SailingClassResolution mid = resolve("420");
    EXPECT_EQ(mid.gps_source, "midpoint-default");
    // Half of the 4.2 m hull.
    EXPECT_EQ(mid.gps_device_offset_from_bow_m, 2.1);
    EXPECT_FALSE(mid.gps_device_point);
    // Without an applied offset the outline is the class's own, with no shift and no rounding, so
    // the polygons compare equal exactly.
    EXPECT_EQ(mid.hull_polygons_meters, class_named("420").hull_polygons_meters);
    // 5.0 m is longer than the 4.2 m hull, so the offset is dropped and the mid-point stays in
    // use. A refused offset must not produce a device point.
    const SailingClassResolution mid_bad = resolve("420", 5.0);
    EXPECT_TRUE(mid_bad.invalid_override);
    EXPECT_FALSE(mid_bad.gps_device_point);
    EXPECT_TRUE(resolve("420", 1.0).gps_device_point);

    const SailingClassResolution j70 = resolve("J70");
    EXPECT_EQ(j70.gps_source, "class-default");
    // The stored fraction 0.3823953823953824 times 6.93 m gives 2.65 m only up to floating-point
    // rounding, hence the tolerance.
    EXPECT_NEAR(j70.gps_device_offset_from_bow_m, 2.65, 1e-12);
    EXPECT_EQ(j70.maneuver_reference_length_m, 6.93);

    // An unmatched text takes the unknown class's geometry.
    const SailingClassResolution moth = resolve("Moth", 3.0);
    // The 3.0 m offset is applied as on any other class, since it lies within these 7 m.
    EXPECT_EQ(moth.length_m, 7.0);
    EXPECT_EQ(moth.gps_source, "custom");
}

// The codes follow the heel column of the class table: 0 for "unknown", 1 for "leeward" and 2 for
// "windward". A text that matches no class gives 0 and no error.
TEST(SailingClassResolveTest, SwdHeelPolicy) {
    const std::pair<std::string_view, uint8_t> cases[] = {
        {"Cape31", 1}, {" melges24 ", 1}, {"KiteFoil", 2}, {"420", 0}, {"unknown", 0}, {"Moth", 0}, {"", 0},
        {"Regatta Cape31 day 2", 0},  // no inference
        {"clubswan28", 1},            // alias
    };
    for (const auto& [text, policy] : cases) EXPECT_EQ(swd_heel_policy(text), policy) << text;
}

// ---- batch resolution -------------------------------------------------------------------------

constexpr std::string_view kIdsMessage = "Sailing class resolve request ids must be non-empty and unique";
// A wrong contract name and a wrong version give this same message.
constexpr std::string_view kContractMessage = "Sailing class resolve request contract is unsupported";

// Wraps the rows in a request with a valid name and version, so that only the rows decide the
// outcome.
SailingClassResolveBatchRequest batch(std::vector<SailingClassResolveRowRequest> rows) {
    return {std::string(kResolveRequestContractName), 1, std::move(rows)};
}

SailingClassResolveRowRequest row(std::string id, std::string text) { return {std::move(id), std::move(text), std::nullopt, false}; }

std::string batch_outcome(const SailingClassResolveBatchRequest& request) {
    auto r = resolve_sailing_classes(request);
    return r ? "ok" : r.error();
}

TEST(SailingClassBatchTest, RowsInOrderAndRefusals) {
    // Rows b and c carry the same text and differ only in the inference flag, which shows that the
    // flag works row by row. The 1.5 m offset fits the 6.93 m J70 and so counts as custom.
    auto result = resolve_sailing_classes(batch({{" a ", "J-70", 1.5, false}, {"b", "log Cape31", std::nullopt, true},
                                                 {"c", "log Cape31", std::nullopt, false}}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->registry_hash, registry().registry_hash);
    ASSERT_EQ(result->rows.size(), 3u);
    EXPECT_EQ(result->rows[0].request_id, " a ");  // copied as given
    EXPECT_EQ(result->rows[0].canonical_class_id, "J70");
    EXPECT_EQ(result->rows[0].gps_source, "custom");
    EXPECT_EQ(result->rows[1].canonical_class_id, "Cape31");
    EXPECT_EQ(result->rows[2].canonical_class_id, "unknown");

    // A batch without rows is valid and still reports the registry hash.
    auto empty = resolve_sailing_classes(batch({}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->rows.empty());
    EXPECT_EQ(empty->registry_hash, registry().registry_hash);

    // One bad id refuses the whole batch, and no rows are returned for the good ones.
    EXPECT_EQ(batch_outcome(batch({row("a", "J70"), row("a", "420")})), kIdsMessage);
    // An id of spaces counts as empty, although ids are compared for uniqueness with their spaces
    // kept.
    EXPECT_EQ(batch_outcome(batch({row("a", "J70"), row("   ", "420")})), kIdsMessage);
    EXPECT_EQ(batch_outcome(batch({row("", "J70")})), kIdsMessage);
    EXPECT_EQ(batch_outcome(batch({row("a", "J70"), row("a ", "420")})), "ok");  // ids compare untrimmed
    // With no rows there are no ids to object to, so the refusal can come only from the contract
    // check.
    SailingClassResolveBatchRequest v2 = batch({});
    v2.contract_version = 2;
    EXPECT_EQ(batch_outcome(v2), kContractMessage);
    SailingClassResolveBatchRequest renamed = batch({});
    renamed.contract_name = "TillerwiseSailingClassRegistry";
    EXPECT_EQ(batch_outcome(renamed), kContractMessage);
}

TEST(SailingClassBatchTest, JsonTextForms) {
    auto text = resolve_sailing_classes_json(
        R"({"contractName":"TillerwiseSailingClassResolveBatchRequest","contractVersion":1,
            "rows":[{"requestId":"r1","sailingClass":"Cape31","gpsDeviceOffsetFromBowM":3}]})");
    ASSERT_TRUE(text) << text.error();
    // Compared as raw text, which fixes the key order, the spacing and the number format, such as
    // 0.0 for a whole coordinate. It stops before the y value 3 / 9.5, so the digits of that
    // fraction are not fixed.
    const std::string prefix = R"({"contractName":"TillerwiseSailingClassResolveBatchResult","contractVersion":1,)"
                               R"("registryHash":")" + registry().registry_hash + R"(","rows":[{"requestId":"r1",)"
                               R"("sourceText":"Cape31","canonicalClassId":"Cape31","displayName":"Cape31",)"
                               R"("known":true,"lengthM":9.5,"beamM":3.2,"hullFamily":"monohull",)"
                               R"("topViewShapeId":"cape31_outline","sideViewProfileId":"monohull_side",)"
                               R"("sternViewProfileId":"monohull_stern","gpsDevicePoint":{"x":0.0,"y":0.0},)"
                               R"("effectiveGpsDeviceLocation":{"x":0.5,"y":)";
    EXPECT_EQ(text->substr(0, prefix.size()), prefix);
    // This parser keeps members in the order of the text, which the key comparison below depends
    // on.
    auto ordered = json::parse_ordered(*text);
    ASSERT_TRUE(ordered);
    const json::Value& row = ordered->find("rows")->as_array()[0];
    std::vector<std::string> keys;
    for (const json::Member& m : row.members()) keys.push_back(m.first);
    const std::vector<std::string> expected = {
        "requestId", "sourceText", "canonicalClassId", "displayName", "known", "lengthM", "beamM",
        "hullFamily", "topViewShapeId", "sideViewProfileId", "sternViewProfileId", "gpsDevicePoint",
        "effectiveGpsDeviceLocation", "gpsDeviceOffsetFromBowM", "gpsSource", "invalidOverride",
        "maneuverReferenceLengthM", "hullPolygonsMeters", "appendagePolygonsMeters"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(row.find("gpsDeviceOffsetFromBowM")->to_double(), 3.0);

    // A null device point for a mid-point position.
    auto mid = resolve_sailing_classes_json(
        R"({"contractName":"TillerwiseSailingClassResolveBatchRequest","contractVersion":1,
            "rows":[["r","420"]]})");
    // The row here is in array form, with the offset and the inference flag left out.
    ASSERT_TRUE(mid);
    EXPECT_NE(mid->find(R"("gpsDevicePoint":null)"), std::string::npos);

    auto unreadable = resolve_sailing_classes_json("{\"contractName\":");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().rfind("Sailing class resolve request is invalid: ", 0), 0u);
    // The request has no rows, which is allowed, so it decodes and is then refused by the batch
    // check for its version. That is why the message lacks the prefix of an unreadable request.
    auto refused = resolve_sailing_classes_json(
        R"({"contractName":"TillerwiseSailingClassResolveBatchRequest","contractVersion":3})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kContractMessage);  // batch errors pass unchanged
}

TEST(SailingClassBatchTest, RegistryJson) {
    auto text = sailing_class_registry_json();
    ASSERT_TRUE(text);
    auto ordered = json::parse_ordered(*text);
    ASSERT_TRUE(ordered);
    std::vector<std::string> keys;
    for (const json::Member& m : ordered->members()) keys.push_back(m.first);
    // These are all the top-level keys, so the lookup index by id is not written out.
    EXPECT_EQ(keys, (std::vector<std::string>{"contractName", "contractVersion", "unknownClassId", "registryHash",
                                              "aliases", "classes"}));
    EXPECT_EQ(ordered->find("registryHash")->as_string(), registry().registry_hash);
    std::vector<std::string> alias_keys;
    for (const json::Member& m : ordered->find("aliases")->members()) alias_keys.push_back(m.first);
    // Sorted keys give the same alias text each time, whatever order the aliases had in the source
    // document.
    EXPECT_TRUE(std::is_sorted(alias_keys.begin(), alias_keys.end()));
    EXPECT_EQ(alias_keys.size(), 10u);
    const json::Value& first = ordered->find("classes")->as_array()[0];
    // Sixteen is the full number of fields of a class, so the heel policy is written along with
    // the others, in eighth place. The array form below relies on the same order.
    EXPECT_EQ(first.members().size(), 16u);
    EXPECT_EQ(first.members()[7].first, "swdHeelPolicy");

    // It reads back to the same classes.
    auto again = json::decode_text<SailingClassRegistry>(*text);
    ASSERT_TRUE(again);
    // The doubles are compared exactly, so the written numbers need enough digits to read back to
    // the same values.
    EXPECT_EQ(again->classes, registry().classes);
    EXPECT_EQ(again->aliases, registry().aliases);
    // The hash travels as a field and still describes the built-in document. It is not the hash of
    // the JSON text produced here.
    EXPECT_EQ(again->registry_hash, registry().registry_hash);
}

// ---- record forms --------------------------------------------------------------------------

constexpr std::string_view kClassObject =
    R"({"id":"J","displayName":"J","displayOrder":1,"lengthM":7,"beamM":2,"maxWidthPosition":1,)"
    R"("hullFamily":"monohull",%H"topViewShapeId":"j","sideViewProfileId":"s","sternViewProfileId":"t",)"
    R"("defaultGpsDeviceLocation":[0.5,0.5],"hasClassGpsDeviceLocation":false,"maneuverReferenceLengthM":7,)"
    R"("hullPolygonsMeters":[[{"x":1.2,"y":0.4},[1.2,0.4],[0,1]]],"appendagePolygonsMeters":[]%X})";

// Fills the two gaps of the template. The pieces are pasted as they are, so `heel` must end with a
// comma and `extra` must start with one. Empty pieces leave a valid object without the policy
// field.
std::string class_object(std::string_view heel, std::string_view extra = "") {
    std::string s(kClassObject);
    s.replace(s.find("%H"), 2, heel);
    s.replace(s.find("%X"), 2, extra);
    return s;
}

TEST(SailingClassContractTest, DefinitionForms) {
    // A class definition ignores fields it does not know, and a missing swdHeelPolicy reads as an
    // empty string.
    auto plain = json::decode_text<SailingClassDefinition>(class_object("", R"(,"comment":"ignored")"));
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->swd_heel_policy, "");
    EXPECT_EQ(plain->length_m, 7.0);
    // The first point is written as an object and the second as an array, and both must give the
    // same value.
    EXPECT_EQ(plain->hull_polygons_meters[0][0], plain->hull_polygons_meters[0][1]);
    EXPECT_EQ(plain->hull_polygons_meters[0][0], (SailingClassPoint{1.2, 0.4}));

    // The policy may be left out but not set to null.
    const std::string with_null = text_outcome<SailingClassDefinition>(class_object(R"("swdHeelPolicy":null,)"));
    EXPECT_EQ(with_null.rfind("invalid type: null, expected a string", 0), 0u) << with_null;

    const std::string fifteen =
        text_outcome<SailingClassDefinition>(R"(["J","J",1,7,2,1,"m","","j","s","t",[0.5,0.5],false,7,[]])");
    EXPECT_EQ(fifteen.rfind("invalid length 15, expected struct SailingClassDefinition with 16 elements", 0), 0u)
        << fifteen;
    // The number in the message is the position of the first required field that is missing, not
    // the count of elements given. Seven elements end before the heel policy at index 7, which may
    // be absent, so the first real gap is index 8.
    const std::string seven = text_outcome<SailingClassDefinition>(R"(["J","J",1,7,2,1,"m"])");
    EXPECT_EQ(seven.rfind("invalid length 8, expected struct SailingClassDefinition with 16 elements", 0), 0u)
        << seven;

    const std::string only_x = text_outcome<SailingClassPoint>(R"({"x":1})");
    EXPECT_EQ(only_x.rfind("missing field `y`", 0), 0u) << only_x;
    for (std::string_view order : {"-1", "2.5"}) {
        std::string doc = class_object("");
        // 16 is the length of the text "displayOrder":1 with its quotes, so exactly the key and
        // its value are replaced. The order must be a whole number that is not negative.
        doc.replace(doc.find("\"displayOrder\":1"), 16, "\"displayOrder\":" + std::string(order));
        EXPECT_NE(text_outcome<SailingClassDefinition>(doc), "ok") << order;
    }
    const std::string three = text_outcome<SailingClassRegistry>(R"(["TillerwiseSailingClassRegistry",1,"unknown"])");
    // The same counting as above: registryHash at index 3 may be absent, so three elements first
    // fail at index 4, the aliases.
    EXPECT_EQ(three.rfind("invalid length 4, expected struct SailingClassRegistry with 6 elements", 0), 0u) << three;
}

TEST(SailingClassContractTest, RequestForms) {
    // The object is left open on purpose, and each case adds its own ending.
    constexpr std::string_view head = R"({"contractName":"N","contractVersion":1)";
    auto no_rows = json::decode_text<SailingClassResolveBatchRequest>(std::string(head) + "}");
    ASSERT_TRUE(no_rows);
    EXPECT_TRUE(no_rows->rows.empty());
    // Rows may be left out, which means none, but null is refused.
    EXPECT_NE(text_outcome<SailingClassResolveBatchRequest>(std::string(head) + R"(,"rows":null})"), "ok");
    // Requests are stricter than class definitions: an unknown field is an error that lists the
    // accepted names.
    const std::string extra = text_outcome<SailingClassResolveBatchRequest>(std::string(head) + R"(,"x":1})");
    EXPECT_EQ(extra.rfind("unknown field `x`, expected one of `contractName`, `contractVersion`, `rows`", 0), 0u)
        << extra;

    const std::string row_extra = text_outcome<SailingClassResolveRowRequest>(R"({"requestId":"a","sailingClass":"b","c":1})");
    EXPECT_EQ(row_extra.rfind("unknown field `c`, expected one of `requestId`, `sailingClass`, "
                              "`gpsDeviceOffsetFromBowM`, `inferFromText`",
                              0),
              0u)
        << row_extra;
    // All four spellings must decode to this row. An offset of null means the same as no offset,
    // and inference is off unless asked for.
    const SailingClassResolveRowRequest bare{"a", "b", std::nullopt, false};
    for (std::string_view form : {R"({"requestId":"a","sailingClass":"b"})",
                                  R"({"requestId":"a","sailingClass":"b","gpsDeviceOffsetFromBowM":null})",
                                  R"(["a","b"])", R"(["a","b",null])"}) {
        auto row = json::decode_text<SailingClassResolveRowRequest>(form);
        ASSERT_TRUE(row) << form;
        EXPECT_EQ(*row, bare) << form;
    }
    auto full = json::decode_text<SailingClassResolveRowRequest>(R"(["a","b",2,true])");
    ASSERT_TRUE(full);
    // The whole number 2 is accepted for the offset and read as 2.0.
    EXPECT_EQ(*full, (SailingClassResolveRowRequest{"a", "b", 2.0, true}));
    // The array form may also end before the rows, which then are empty as in the object form.
    auto short_batch = json::decode_text<SailingClassResolveBatchRequest>(R"(["N",1])");
    ASSERT_TRUE(short_batch);
    EXPECT_TRUE(short_batch->rows.empty());
}

}  // namespace
}  // namespace tillerwise::core::sailing_class
