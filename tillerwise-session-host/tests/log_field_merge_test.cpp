// The "log-field-merge" read: its request checks, the preview of the columns to copy and the
// resampled values of the merged copies.

#include "application_read/application_read.hpp"
#include "log_edit/log_field_merge.hpp"
#include "log_edit/source_bytes.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"
#include "sw2_v4/columnar.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "tests/sw2_v4_log_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace tillerwise::host::log_edit {
namespace field_merge_test {

namespace json = core::json;

std::string encode(core::sw2_v4::testing::LogBuilder& b, const char* title, const std::vector<double>& ts) {
    b.log.core_columns.ts.assign(reinterpret_cast<const uint8_t*>(ts.data()), reinterpret_cast<const uint8_t*>(ts.data()) + ts.size() * 8);
    b.log.meta.set("headerTitle", json::Value::string(title));
    auto out = core::sw2_v4::encode_sw2_v4_columnar(b.log, core::sw2_v4::Sw2V4WritePolicy::speed_first(core::sw2_v4::Sw2V4Codec::lz4),
                                                    core::sw2_v4::canonical_columnar_provenance());
    return out ? encode_base64(out->bytes) : std::string();
}

// Boat: 60 rows a second apart from t0, with sog. Mast: 20 rows two seconds apart from t0 + 10 s,
// with sog, a twd that crosses north, a depth that climbs a metre a row, and a change-only mode.
constexpr double kT0 = 1.7e12;
std::string boat() {
    core::sw2_v4::testing::LogBuilder b(60);
    b.dense("sog", [](uint32_t r) { return 6.f + 0.01f * r; });
    b.dense("depth", [](uint32_t) { return NAN; });  // an empty column is filled like a missing one
    std::vector<double> ts(60);
    for (uint32_t r = 0; r < 60; ++r) ts[r] = kT0 + 1000.0 * r;
    return encode(b, "Boat", ts);
}
std::string mast() {
    core::sw2_v4::testing::LogBuilder b(20);
    b.dense("sog", [](uint32_t) { return 1.f; });
    b.dense("twd", [](uint32_t r) { return r % 2 == 0 ? 350.f : 10.f; });
    b.dense("depth", [](uint32_t r) { return r == 5 ? NAN : 10.f + r; });
    b.change("mode", {0, 10}, {1.f, 2.f});
    std::vector<double> ts(20);
    for (uint32_t r = 0; r < 20; ++r) ts[r] = kT0 + 10000.0 + 2000.0 * r;
    return encode(b, "Mast", ts);
}

json::Value read(const std::string& fields) {
    auto out = application_read::application_read_json(
        R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1,"operation":"log-field-merge",)" + fields + "}");
    if (!out) return json::Value::string("error: " + out.error());
    auto parsed = json::parse(*out);
    return parsed ? *parsed->find("result") : json::Value::string("unparsed");
}

std::string sources(const std::string& a, const std::string& b) { return R"("sources":[")" + a + R"(",")" + b + R"("])"; }

TEST(LogFieldMergeRead, RefusesBadRequestsWithTheirMessages) {
    const std::string a = boat();
    const std::string b = mast();
    struct Case {
        std::string fields, expected;
    };
    const Case cases[] = {
        {R"("options":{})", "error: log-field-merge needs `sources`, a list of base64 texts"},
        {R"("sources":[")" + a + R"("])", "error: Open at least two logs before merging fields."},
        {sources(a, a), "error: Choose two different open logs."},
        {sources(a, ""), "error: Merge supports up to 32 MiB per source. Cut the required recording period first."},
        {sources(a, std::string(kMergeBase64Limit + 4, 'A')), "error: Merge supports up to 32 MiB per source. Cut the required recording period first."},
        {sources(a, "%%%%"), "error: Source 2: invalid base64"},
        {sources(a, b) + R"(,"options":{"create":true,"expectedSourceSha256":"stale","outputIds":["x"]})",
         "error: The selected logs changed since the preview. Preview again."},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.fields).as_string(), c.expected) << c.fields.substr(0, 60);
    EXPECT_TRUE(read(sources(a, "AAAAAAAA")).as_string().starts_with("error: Source 2: "));
}

std::vector<float> column(const json::Value& output, const std::string& key, std::vector<double>* ts = nullptr) {
    auto bytes = decode_base64(output.find("bytes")->as_string());
    auto file = core::sw2_v4::open_sw2_v4_bytes(*bytes, core::sw2_v4::kDefaultDecodedCacheBudget);
    EXPECT_TRUE(static_cast<bool>(file));
    auto c = core::sw2_v4::to_columnar(**file);
    std::vector<float> out(c->row_count, NAN);
    if (ts) for (uint32_t r = 0; r < c->row_count; ++r) ts->push_back(f64_at(c->core_columns.ts, r));
    if (const auto* v = core::sw2::find_sw2_value_column(*c, key)) {
        for (uint32_t r = 0; r < c->row_count; ++r) out[r] = f32_at(v->bytes, r);
    } else if (const auto* s = core::sw2::find_sw2_change_series(*c, key)) {
        // Hold each change until the next.
        for (std::size_t i = 0; (i + 1) * 4 <= s->idx_bytes.size(); ++i) {
            int32_t idx = 0;
            std::memcpy(&idx, s->idx_bytes.data() + i * 4, 4);
            for (uint32_t r = static_cast<uint32_t>(idx); r < c->row_count; ++r) out[r] = f32_at(s->val_bytes, i);
        }
    } else {
        ADD_FAILURE() << "no column " << key;
    }
    return out;
}

TEST(LogFieldMergeRead, PreviewsTheMissingColumnsAndResamplesThemOntoTheFirstLog) {
    const std::string a = boat();
    const std::string b = mast();
    const json::Value first = read(sources(a, b) + R"(,"options":{"angleKeys":["TWD"]})");
    const json::Value& preview = *first.find("preview");
    ASSERT_TRUE(preview.is_object()) << json::to_text(first);
    const json::Array& directions = preview.find("directions")->as_array();
    ASSERT_EQ(directions.size(), 1u);
    // sog is in both logs and stays the boat's own.
    EXPECT_EQ(json::to_text(*directions[0].find("columns")),
              R"([{"key":"depth","method":"linear"},{"key":"twd","method":"angle"},{"key":"mode","method":"nearest"}])");
    EXPECT_TRUE(preview.find("resamplingRequired")->as_bool());
    EXPECT_TRUE(preview.find("canCreate")->as_bool());
    const std::string digest = preview.find("sourceSha256")->as_string();

    const std::string create = R"(,"options":{"angleKeys":["twd"],"create":true,"expectedSourceSha256":")" + digest + R"(","outputIds":["m1"])";
    EXPECT_EQ(read(sources(a, b) + create + "}").as_string(), "error: Confirm the resampling before merging.");
    const json::Value made = read(sources(a, b) + create + R"(,"acknowledgeResampling":true})");
    ASSERT_TRUE(made.find("outputs") != nullptr) << json::to_text(made).substr(0, 300);
    const json::Value& output = made.find("outputs")->as_array().at(0);
    EXPECT_EQ(output.find("title")->as_string(), "Boat (merged)");

    std::vector<double> ts;
    const std::vector<float> twd = column(output, "twd", &ts);
    const std::vector<float> depth = column(output, "depth");
    const std::vector<float> mode = column(output, "mode");
    const std::vector<float> sog = column(output, "sog");
    ASSERT_EQ(ts.size(), 60u);
    EXPECT_EQ(ts[0], kT0);
    EXPECT_FLOAT_EQ(sog[30], 6.3f);
    // Outside the mast's span (10 s to 48 s) everything is empty.
    for (uint32_t r : {0u, 9u, 49u, 59u}) EXPECT_TRUE(std::isnan(twd[r]) && std::isnan(depth[r]) && std::isnan(mode[r])) << r;
    // 11 s lies halfway between 350 at 10 s and 10 at 12 s: north along the shorter arc.
    EXPECT_NEAR(std::fmod(twd[11] + 180.f, 360.f) - 180.f, 0.f, 1e-4);
    EXPECT_FLOAT_EQ(twd[10], 350.f);
    EXPECT_FLOAT_EQ(depth[11], 10.5f);
    EXPECT_FLOAT_EQ(depth[48], 29.f);
    // The gap at 20 s takes the nearest finite sample within 2 s.
    EXPECT_FLOAT_EQ(depth[19], 14.f);
    EXPECT_FLOAT_EQ(depth[20], 14.f);
    EXPECT_FLOAT_EQ(mode[29], 1.f);
    EXPECT_FLOAT_EQ(mode[30], 2.f);

    // Two ways: the mast gains nothing new except what the boat has and it lacks (nothing here).
    const json::Value both = read(sources(a, b) + R"(,"options":{"twoWay":true})");
    const json::Array& two = both.find("preview")->find("directions")->as_array();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].find("targetLabel")->as_string(), "Mast");
    EXPECT_EQ(two[1].find("columns")->as_array().size(), 0u);
    const json::Value reverse = read(sources(b, a));
    EXPECT_FALSE(reverse.find("preview")->find("canCreate")->as_bool());
    EXPECT_EQ(reverse.find("preview")->find("unavailableReason")->as_string(), "The second log has no recorded fields that the first lacks.");
}

}  // namespace field_merge_test
}  // namespace tillerwise::host::log_edit
