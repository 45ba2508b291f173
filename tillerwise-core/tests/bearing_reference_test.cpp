// Bearing source metadata: contract forms and the normaliser.

#include "bearing_reference/bearing_conversion.hpp"
#include "bearing_reference/source_metadata.hpp"
#include "contract_outcome.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tillerwise::core::bearing_reference {
namespace {

using testing::expect_value_outcomes;
using testing::parse_or_die;

// Pairs each JSON text with "ok" or the exact decoding error. Objects and positional arrays are
// both accepted. The first row decodes although its name and version are foreign: decoding checks
// the shape, and normalising refuses the contract later.
TEST(BearingSourceContractTest, Forms) {
    expect_value_outcomes<BearingSourceMetadata>({
        {R"({"contractName":"Other","contractVersion":7,"values":[]})", "ok"},
        {R"({"contractName":"c","contractVersion":1})", "missing field `values`"},
        {R"(["c",1])", "invalid length 2, expected struct BearingSourceMetadata with 3 elements"},
        {R"(["c",1,[["cog","true"]]])", "ok"},
        {R"(["c",1,[["cog"]]])", "invalid length 1, expected struct BearingSourceValue with 3 elements"},
        {R"(["c",1,[],0])", "invalid length 4, expected fewer elements in array"},
        {R"(["c",-1,[]])", "invalid value: integer `-1`, expected u32"},
        {"true", "invalid type: boolean `true`, expected struct BearingSourceMetadata"},
    });
    // An array of two would pass, since the last field is optional, but too many elements are
    // refused. The ones in use must still be there: an object without a reference fails.
    expect_value_outcomes<BearingSourceValue>({
        {R"({"key":"cog"})", "missing field `reference`"},
        {R"(["cog","true",null])", "ok"},
        {R"(["cog","true","d",1])", "invalid length 4, expected fewer elements in array"},
    });
    // A missing key, an explicit null and an array that stops early all have to end as the same
    // empty optional.
    for (std::string_view form : {R"({"key":"cog","reference":"true"})", R"({"key":"cog","reference":"true","declinationKey":null})",
                                  R"(["cog","true"])"}) {
        auto v = json::decode_value<BearingSourceValue>(parse_or_die(form));
        ASSERT_TRUE(v) << form;
        EXPECT_FALSE(v->declination_key) << form;
    }
    // No declination column: no key in the value tree.
    BearingSourceValue value{"cog", "true", std::nullopt};
    // This goes through the value tree and the next check through the direct text writer; the two
    // encoders must agree on field order and on the name declinationKey.
    EXPECT_EQ(json::to_text(json::encode_value(value)), R"({"key":"cog","reference":"true"})");
    value.declination_key = "declination_deg";
    EXPECT_EQ(json::encode_text(value), R"({"key":"cog","reference":"true","declinationKey":"declination_deg"})");
}

// Fills in the one contract name and version the normaliser accepts, so a test can vary the values
// alone.
BearingSourceMetadata metadata(std::vector<BearingSourceValue> values) {
    return {"TillerwiseBearingSourceMetadata", 1, std::move(values)};
}

TEST(BearingSourceNormaliseTest, CanonicalFormAndRefusals) {
    // Keys are trimmed, lower-cased and joined with underscores, so " Heading (Mag) " becomes
    // heading_mag. The first and third entries are equal only after that, which means duplicates
    // are judged on the cleaned form. The result is in key order: cog comes first although heading
    // was given first.
    auto normal = normalize_source_metadata(metadata({
        {" Heading (Mag) ", " MAGNETIC ", "Declination Deg"},
        {"COG", "true", std::nullopt},
        {"heading_mag", "magnetic", "declination_deg"},  // an identical duplicate is dropped
        {"twd", "Unknown", " - "},                        // an empty declination key is none
    }));
    ASSERT_TRUE(normal);
    // Two layers have to be opened: the outer one says whether the input was accepted, the inner
    // one whether any metadata is left.
    ASSERT_TRUE(normal->has_value());
    EXPECT_EQ(**normal, metadata({
                            {"cog", "true", std::nullopt},
                            {"heading_mag", "magnetic", "declination_deg"},
                            {"twd", "unknown", std::nullopt},
                        }));
    // Normalising a normal form changes nothing.
    EXPECT_EQ(*normalize_source_metadata(**normal), *normal);

    // An empty list is accepted and yields no metadata, which is different from an error.
    auto empty = normalize_source_metadata(metadata({}));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    // Each input here must be refused, with this message word for word.
    struct Refusal {
        BearingSourceMetadata input;
        std::string_view message;
    };
    // The first two inputs have no values yet are refused, so the contract is checked before the
    // empty-list case. " - " cleans down to an empty key. Messages name the cleaned key: COG is
    // reported as cog. Entries conflict when their references differ, and also when just one of
    // them has a declination key.
    const Refusal refusals[] = {
        {{"Other", 1, {}}, "Bearing source metadata must use TillerwiseBearingSourceMetadata/v1"},
        {{"TillerwiseBearingSourceMetadata", 2, {}}, "Bearing source metadata must use TillerwiseBearingSourceMetadata/v1"},
        {metadata({{" - ", "true", std::nullopt}}), "Bearing source metadata contains an empty value key"},
        {metadata({{"Heading", "grid", std::nullopt}}), "Bearing source metadata has invalid reference for heading"},
        {metadata({{"cog", "true", std::nullopt}, {"COG", "magnetic", std::nullopt}}),
         "Bearing source metadata contains conflicting entries for cog"},
        {metadata({{"cog", "true", std::nullopt}, {"cog", "true", "decl"}}),
         "Bearing source metadata contains conflicting entries for cog"},
    };
    for (const Refusal& r : refusals) {
        auto result = normalize_source_metadata(r.input);
        ASSERT_FALSE(result) << r.message;
        EXPECT_EQ(result.error(), r.message);
    }
}

// Walks convert_bearing through a table of good and refused requests, then looks at the fields the
// table leaves out.
TEST(BearingConversionTest, Conversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An empty expected value stands for an unavailable result, and the reason is then filled; in
    // a successful row the reason is empty.
    struct Case {
        std::optional<double> value;
        std::string_view source, target;
        std::optional<double> declination;
        std::optional<double> expected;
        std::string_view declination_source;
        std::optional<std::string_view> reason;
    };
    // Magnetic to true adds the declination and true to magnetic subtracts it, wrapped into one
    // turn: 350 + 15 = 365 gives 5, 20 - 15 gives 5, and -725 + 720 = -5 gives 355. The refusals
    // show the order of checks: a NaN bearing is reported before a bad target, and a bad target
    // before an unknown source. A NaN declination counts as absent.
    const Case cases[] = {
        {350, "magnetic", "true", 15, 5, "logged", std::nullopt},
        {350, " Magnetic ", "TRUE", 15, 5, "logged", std::nullopt},
        {20, "true", "magnetic", 15, 5, "logged", std::nullopt},
        {350, "true", "magnetic", 15, 335, "logged", std::nullopt},
        {-725, "true", "true", std::nullopt, 355, "not_required", std::nullopt},  // no declination needed
        {10, "magnetic", "true", nan, std::nullopt, "unavailable", "date_outside_wmm2025"},
        {10, "magnetic", "true", std::nullopt, std::nullopt, "unavailable", "date_outside_wmm2025"},
        {std::nullopt, "true", "true", 0, std::nullopt, "unavailable", "bearing_unavailable"},
        {nan, "true", "grid", 0, std::nullopt, "unavailable", "bearing_unavailable"},
        {10, "unknown", "grid", 0, std::nullopt, "unavailable", "target_reference_invalid"},
        {10, "grid", "true", 0, std::nullopt, "unavailable", "source_reference_unknown"},
        {10, "", "magnetic", 0, std::nullopt, "unavailable", "source_reference_unknown"},
    };
    for (const Case& c : cases) {
        BearingConversionRequest request;
        request.value_deg = c.value;
        request.source_reference = std::string(c.source);
        request.target_reference = std::string(c.target);
        request.declination_deg = c.declination;
        const BearingConversionResult r = convert_bearing(request);
        EXPECT_EQ(r.available, c.expected.has_value()) << c.source << " " << c.target;
        // Compared exactly: the inputs are whole degrees, so the sums carry no rounding error.
        EXPECT_EQ(r.value_deg, c.expected) << c.source << " " << c.target;
        EXPECT_EQ(r.declination_source, c.declination_source) << c.source << " " << c.target;
        EXPECT_EQ(r.reason, c.reason) << c.source << " " << c.target;
    }
    // A refused request still reports cleaned references: " True" comes back as true, and a source
    // that is not recognised as unknown.
    BearingConversionRequest request;
    request.value_deg = 10;
    request.source_reference = "Grid";
    request.target_reference = " True";
    const BearingConversionResult r = convert_bearing(request);
    EXPECT_EQ(r.contract_name, "TillerwiseBearingConversionResult");
    EXPECT_EQ(r.source_reference, "unknown");
    EXPECT_EQ(r.target_reference, "true");
    EXPECT_FALSE(r.declination_deg);

    // Same request, now with equal references and still no declination given: the result reports
    // 0.0 instead of leaving the field empty.
    request.source_reference = "true";
    EXPECT_EQ(convert_bearing(request).declination_deg, 0.0);
}

// The entry is returned when the source name, the file extension and the column all match,
// ignoring case and, for the first two, outer spaces. Each refusal below changes one of the three
// and keeps the others valid.
TEST(BearingConversionTest, LegacyVkxHeadingSource) {
    const BearingSourceValue heading{"heading", "magnetic", std::string("declination_deg")};
    EXPECT_EQ(legacy_vkx_heading_source(" VAKAROS vkx ", " race.VKX ", "Heading"), heading);
    EXPECT_FALSE(legacy_vkx_heading_source("Vakaros VKX", "race.vkx", "hdg"));
    EXPECT_FALSE(legacy_vkx_heading_source("Vakaros CSV", "race.vkx", "heading"));
    EXPECT_FALSE(legacy_vkx_heading_source("Vakaros VKX", "race.csv", "heading"));
}

}  // namespace
}  // namespace tillerwise::core::bearing_reference
