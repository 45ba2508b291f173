// Bearing source metadata: contract forms and the normaliser.

#include "bearing_reference/source_metadata.hpp"
#include "contract_outcome.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::bearing_reference {
namespace {

using testing::expect_value_outcomes;
using testing::parse_or_die;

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
    expect_value_outcomes<BearingSourceValue>({
        {R"({"key":"cog"})", "missing field `reference`"},
        {R"(["cog","true",null])", "ok"},
        {R"(["cog","true","d",1])", "invalid length 4, expected fewer elements in array"},
    });
    for (std::string_view form : {R"({"key":"cog","reference":"true"})", R"({"key":"cog","reference":"true","declinationKey":null})",
                                  R"(["cog","true"])"}) {
        auto v = json::decode_value<BearingSourceValue>(parse_or_die(form));
        ASSERT_TRUE(v) << form;
        EXPECT_FALSE(v->declination_key) << form;
    }
    // No declination column: no key in the value tree.
    BearingSourceValue value{"cog", "true", std::nullopt};
    EXPECT_EQ(json::to_text(json::encode_value(value)), R"({"key":"cog","reference":"true"})");
    value.declination_key = "declination_deg";
    EXPECT_EQ(json::encode_text(value), R"({"key":"cog","reference":"true","declinationKey":"declination_deg"})");
}

BearingSourceMetadata metadata(std::vector<BearingSourceValue> values) {
    return {"TillerwiseBearingSourceMetadata", 1, std::move(values)};
}

TEST(BearingSourceNormaliseTest, CanonicalFormAndRefusals) {
    auto normal = normalize_source_metadata(metadata({
        {" Heading (Mag) ", " MAGNETIC ", "Declination Deg"},
        {"COG", "true", std::nullopt},
        {"heading_mag", "magnetic", "declination_deg"},  // an identical duplicate is dropped
        {"twd", "Unknown", " - "},                        // an empty declination key is none
    }));
    ASSERT_TRUE(normal);
    ASSERT_TRUE(normal->has_value());
    EXPECT_EQ(**normal, metadata({
                            {"cog", "true", std::nullopt},
                            {"heading_mag", "magnetic", "declination_deg"},
                            {"twd", "unknown", std::nullopt},
                        }));
    // Normalising a normal form changes nothing.
    EXPECT_EQ(*normalize_source_metadata(**normal), *normal);

    auto empty = normalize_source_metadata(metadata({}));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    struct Refusal {
        BearingSourceMetadata input;
        std::string_view message;
    };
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

}  // namespace
}  // namespace tillerwise::core::bearing_reference
