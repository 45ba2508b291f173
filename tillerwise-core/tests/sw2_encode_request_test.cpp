// The canonical columnar encode request: its JSON form and its preparation into parsed
// columnar form.

#include "json/record.hpp"
#include "sw2_v4/encode_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace tillerwise::core::sw2 {
namespace {

// Copies the vector's in-memory bytes as they stand, so the result is little-endian on a
// little-endian host. The empty check keeps memcpy from being handed the null data pointer an
// empty vector may return.
template <typename T>
std::vector<uint8_t> le(const std::vector<T>& v) {
    std::vector<uint8_t> out(v.size() * sizeof(T));
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// Builds the smallest usable request: three f64 core columns of `rows` values and an empty meta
// object, with no schema, value columns or change series. Each test then adds or damages just what
// it examines. With 0 rows the core buffers are empty, which is the refused case.
sw2_v4::Sw2EncodeColumnarRequest request(uint32_t rows) {
    sw2_v4::Sw2EncodeColumnarRequest r;
    r.row_count = rows;
    std::vector<double> ts, lat, lon;
    for (uint32_t i = 0; i < rows; ++i) {
        ts.push_back(1.7e12 + 1000.0 * i);
        lat.push_back(50 + i * 1e-4);
        lon.push_back(-1 - i * 1e-4);
    }
    r.core_columns = {le(ts), le(lat), le(lon)};
    r.meta = json::Value::object();
    return r;
}

TEST(Sw2EncodeRequest, ProducesColumnsByCanonicalKey) {
    // Ten rows against deliberately uneven data. Of the seven schema names, timestamp is a core
    // key, " - " canonicalises to nothing, leg is a candidate and tws has no data, which leaves
    // awa, cog and heel.
    sw2_v4::Sw2EncodeColumnarRequest r = request(10);
    r.schema_columns = {"AWA", "GPS COG deg", "heel", "timestamp", " - ", "leg", "tws"};
    // The mode texts differ in case on purpose: "CHANGE" for heel is still honoured.
    r.storage_mode_by_key = {{"awa", "Change"}, {"heel", "CHANGE"}, {"leg", "change"}};
    r.value_columns = {{"awa", "float32", le(std::vector<float>{1, 2, 3}), 3},
                       {"GPS COG deg", "float32", le(std::vector<float>(10, 90.f)), 10}};
    // Five int32 indexes, three f64 timestamps (24 bytes) and seven f32 values. The index count
    // governs: values are cut to 5 * 4 = 20 bytes, while the shorter timestamp buffer keeps its
    // 24.
    r.change_series = {{"heel", le(std::vector<int32_t>{0, 1, 2, 3, 4}), std::vector<uint8_t>(24, 0),
                        le(std::vector<float>{1, 2, 3, 4, 5, 6, 7}), 10}};
    auto out = sw2_v4::encode_native_columnar(r, 1.8e12);
    ASSERT_TRUE(out.ok()) << out.error();
    const auto& c = out->columnar;
    EXPECT_EQ(c.label, "canonical-encode-request");
    EXPECT_EQ(c.schema_columns, (std::vector<std::string>{"awa", "cog", "heel"}));
    EXPECT_EQ(c.candidate_keys, std::vector<std::string>{"leg"});  // a candidate without data still counts
    EXPECT_EQ(c.storage_mode_by_key.at("awa"), "dense");            // asked for changes, has none
    ASSERT_EQ(c.value_columns.size(), 2u);
    // Three floats for ten rows are padded to 10 * 4 bytes. The float at byte 12 is index 3, the
    // first padded one, and must be NaN rather than 0.
    EXPECT_EQ(c.value_columns[0].bytes.size(), 40u);
    float fourth;
    std::memcpy(&fourth, c.value_columns[0].bytes.data() + 12, 4);
    EXPECT_TRUE(std::isnan(fourth));
    ASSERT_EQ(c.change_series.size(), 1u);
    EXPECT_EQ(c.change_series[0].val_bytes.size(), 20u);
    EXPECT_EQ(c.change_series[0].ts_bytes.size(), 24u);
    EXPECT_EQ(c.change_based_keys, std::vector<std::string>{"heel"});
    ASSERT_EQ(out->sources.size(), 3u);
    EXPECT_EQ(out->sources[2].storage_mode, "change");
    EXPECT_EQ(out->integrity.checked_points, 10u);

    // Now the timestamps are too long: 48 bytes hold six f64 for five indexes, so they are cut to
    // 5 * 8 = 40.
    r.change_series[0].ts_bytes.assign(48, 0);
    EXPECT_EQ(encode_native_columnar(r, 0)->columnar.change_series[0].ts_bytes.size(), 40u);
}

TEST(Sw2EncodeRequest, PadsShortCoreColumnsAndRefusesNoRows) {
    sw2_v4::Sw2EncodeColumnarRequest r = request(3);
    // Leaves two of the three timestamps; the missing third must come back as NaN at byte 16.
    r.core_columns.ts.resize(16);
    auto out = sw2_v4::encode_native_columnar(r, 0);
    ASSERT_TRUE(out.ok());
    double third;
    std::memcpy(&third, out->columnar.core_columns.ts.data() + 16, 8);
    EXPECT_TRUE(std::isnan(third));
    EXPECT_EQ(encode_native_columnar(request(0), 0).error(), "SW2 native columnar encode requires at least one row.");
}

TEST(Sw2EncodeRequest, JsonForms) {
    // The object form may leave out payloadMode and integrityContext. Decoding does not compare
    // buffer sizes with rowCount either: ts holds one f64 for two rows and awa has no bytes for
    // its length of 2.
    const std::string object =
        R"({"rowCount":2,"schemaColumns":["awa"],"storageModeByKey":{"awa":"dense"},"meta":{},)"
        R"("coreColumns":[[0,0,0,0,0,0,0,0],[],[]],"valueColumns":[{"key":"awa","type":"float32","bytes":[],"length":2}],)"
        R"("changeSeries":[]})";
    auto r = json::decode_text<sw2_v4::Sw2EncodeColumnarRequest>(object);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->payload_mode);
    EXPECT_FALSE(r->integrity_context);
    EXPECT_EQ(r->core_columns.ts.size(), 8u);
    // The array form is positional, so it needs nine elements even though the last two are
    // optional in the object form.
    EXPECT_EQ(json::decode_text<sw2_v4::Sw2EncodeColumnarRequest>(R"([1,[],{},null,[[],[],[]],[],[]])").error().message,
              "invalid length 7, expected struct Sw2EncodeColumnarRequest with 9 elements");
    auto nine = json::decode_text<sw2_v4::Sw2EncodeColumnarRequest>(R"([1,[],{},null,[[],[],[]],[],[],"raw",{"nowMs":5}])");
    ASSERT_TRUE(nine.ok()) << nine.error().text();
    EXPECT_EQ(nine->integrity_context->now_ms, 5.0);
    EXPECT_EQ(json::decode_text<sw2_v4::Sw2EncodeColumnarRequest>(R"({"schemaColumns":[]})").error().message,
              "missing field `rowCount`");
}

}  // namespace
}  // namespace tillerwise::core::sw2
