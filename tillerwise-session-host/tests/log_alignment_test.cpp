// The "log-alignment" read: its request checks, the preview of each method and the aligned
// copies, through the page's application read frame.

#include "application_read/application_read.hpp"
#include "log_edit/log_alignment.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"
#include "sw2_v4/columnar.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "tests/sw2_v4_log_builder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tillerwise::host::log_edit {
namespace {

namespace json = core::json;

std::string base64(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t n = (uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                           (i + 2 < bytes.size() ? uint32_t{bytes[i + 2]} : 0);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
    }
    return out;
}

// A log of 60 one-second rows starting `shift_ms` after the builder's start.
std::string log_b64(const char* title, double shift_ms) {
    using namespace core;
    sw2_v4::testing::LogBuilder b(60);
    std::vector<double> ts(60);
    for (uint32_t r = 0; r < 60; ++r) ts[r] = 1.7e12 + shift_ms + 1000.0 * r;
    b.log.core_columns.ts.assign(reinterpret_cast<const uint8_t*>(ts.data()), reinterpret_cast<const uint8_t*>(ts.data()) + ts.size() * 8);
    b.log.meta.set("headerTitle", json::Value::string(title));
    b.dense("sog", [](uint32_t r) { return 5.f + static_cast<float>(r % 7); });
    auto out = sw2_v4::encode_sw2_v4_columnar(b.log, sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4),
                                              sw2_v4::canonical_columnar_provenance());
    return out ? base64(out->bytes) : std::string();
}

json::Value read(const std::string& fields) {
    auto out = application_read::application_read_json(
        R"({"contractName":"TillerwiseApplicationReadRequest","contractVersion":1,"operation":"log-alignment",)" + fields + "}");
    if (!out) return json::Value::string("error: " + out.error());
    auto parsed = json::parse(*out);
    return parsed ? *parsed->find("result") : json::Value::string("unparsed");
}

std::string sources(const std::vector<std::string>& list) {
    std::string out = R"("sources":[)";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ",\"" : "\"") + list[i] + "\"";
    return out + "]";
}

TEST(LogAlignmentRead, RefusesBadRequestsWithTheirMessages) {
    const std::string a = log_b64("A", 0);
    struct Case {
        std::string fields, expected;
    };
    const Case cases[] = {
        {R"("options":{})", "error: log-alignment needs `sources`, a list of base64 texts"},
        {sources({a}), "error: Choose a reference and one to seven other logs."},
        {sources(std::vector<std::string>(9, a)), "error: Choose a reference and one to seven other logs."},
        {sources({a, "%%%"}), "error: Source 2: invalid base64"},
        {sources({a, "AAAAAAAA"}) , ""},
        {sources({a, a}) + R"(,"options":{"mode":"race"})", "error: log-alignment mode must be compare or synchronize"},
        {sources({a, a}) + R"(,"options":{"create":true,"expectedSourceSha256":"stale","outputIds":["x"]})",
         "error: The selected logs changed since the preview. Preview again."},
    };
    for (const Case& c : cases) {
        const json::Value answer = read(c.fields);
        if (c.expected.empty()) {
            EXPECT_TRUE(answer.is_string() && answer.as_string().starts_with("error: Source 2: ")) << json::to_text(answer);
        } else {
            EXPECT_EQ(answer.as_string(), c.expected) << c.fields.substr(0, 80);
        }
    }
    // The 64 MiB bound is checked on the texts before anything is decoded.
    const std::string huge(kAlignmentBase64Limit - a.size() + 1, 'A');
    EXPECT_EQ(read(sources({a, huge})).as_string(), "error: Selected sources exceed 64 MiB. Cut a shorter period first.");
}

TEST(LogAlignmentRead, PreviewsEachMethodAndCreatesShiftedCopies) {
    const std::string a = log_b64("Ref", 0);
    const std::string b = log_b64("Late", 20000);
    const json::Value start = read(sources({a, b}) + R"(,"options":{"mode":"compare","method":"start"})");
    const json::Value& preview = *start.find("preview");
    ASSERT_TRUE(preview.is_object()) << json::to_text(start);
    const json::Array& lanes = preview.find("lanes")->as_array();
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(lanes[0].find("offsetMs")->to_double(), 0);
    EXPECT_EQ(lanes[1].find("offsetMs")->to_double(), -20000);
    EXPECT_EQ(lanes[1].find("label")->as_string(), "Late");
    EXPECT_EQ(lanes[1].find("metric")->as_string(), "sog");
    EXPECT_EQ(lanes[1].find("points")->as_array().size(), 60u);
    EXPECT_TRUE(preview.find("canCreate")->as_bool());
    const std::string digest = preview.find("sourceSha256")->as_string();
    EXPECT_EQ(digest.size(), 64u);

    // Synchronizing by recording start is no clock evidence; events need an anchor in every lane.
    EXPECT_FALSE(read(sources({a, b}) + R"(,"options":{"mode":"synchronize","method":"start"})").find("preview")->find("canCreate")->as_bool());
    const json::Value events = read(sources({a, b}) + R"(,"options":{"mode":"synchronize","method":"events","anchors":[1700000005000,1700000030000]})");
    EXPECT_EQ(events.find("preview")->find("lanes")->as_array()[1].find("offsetMs")->to_double(), -25000);
    const json::Value missing = read(sources({a, b}) + R"(,"options":{"method":"events","anchors":[1700000005000,null]})");
    EXPECT_EQ(missing.find("preview")->find("unavailableReason")->as_string(), "Choose the same event in every recording.");
    EXPECT_EQ(read(sources({a, b}) + R"(,"options":{"method":"offset","offsetsMs":[0,1500]})").find("preview")->find("lanes")->as_array()[1]
                  .find("offsetMs")->to_double(), 1500);

    const json::Value created = read(sources({a, b}) + R"(,"options":{"method":"start","create":true,"expectedSourceSha256":")" + digest +
                                     R"(","outputIds":["copy-1"]})");
    const json::Value* outputs = created.find("outputs");
    ASSERT_TRUE(outputs != nullptr && outputs->as_array().size() == 1) << json::to_text(created).substr(0, 300);
    const json::Value& copy = outputs->as_array()[0];
    EXPECT_EQ(copy.find("outputId")->as_string(), "copy-1");
    EXPECT_EQ(copy.find("title")->as_string(), "Late (aligned)");
    // The copy reads as a saved log whose times start with the reference's.
    const json::Value again = read(sources({a, copy.find("bytes")->as_string()}) + R"(,"options":{"method":"start"})");
    const json::Array& shifted = again.find("preview")->find("lanes")->as_array();
    EXPECT_EQ(shifted[1].find("startTs")->to_double(), shifted[0].find("startTs")->to_double());
    EXPECT_EQ(shifted[1].find("label")->as_string(), "Late (aligned)");
    EXPECT_EQ(read(sources({a, b}) + R"(,"options":{"create":true,"expectedSourceSha256":")" + digest + R"(","outputIds":[]})").as_string(),
              "error: log-alignment needs one distinct output id per other log");
}

}  // namespace
}  // namespace tillerwise::host::log_edit
