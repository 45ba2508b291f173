// JSON contracts of the import road: the SW2 encode columnar request, the import and merge
// command requests and the import reply.

#include "imports/road/native_import.hpp"
#include "sw2_v4/encode_request.hpp"

#include "contract_outcome.hpp"
#include "json/arguments.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::imports {
namespace {

using json::Value;
using testing::expect_value_outcomes;
using testing::parse_or_die;

TEST(ImportContracts, EncodeColumnarRequest) {
    using sw2_v4::Sw2EncodeColumnarRequest;
    // The eight ts bytes are the little-endian double 1.0. The empty lat and lon arrays still
    // decode although rowCount is 1: decoding checks types, not whether lengths agree.
    constexpr const char* kCore = R"({"ts":[0,0,0,0,0,0,240,63],"lat":[],"lon":[]})";
    // A complete request in object form. The unknown member "extra" is ignored, the changeSeries
    // entry is a positional array while the value column is an object, and the two optional
    // members are left out so that they read as unset below.
    const std::string object = std::string(R"({"rowCount":1,"schemaColumns":["sog"],"storageModeByKey":{"sog":"dense"},)") +
                               R"("meta":null,"coreColumns":)" + kCore +
                               R"(,"valueColumns":[{"key":"sog","type":"float32","bytes":[0,0,128,63],"length":1}],)" +
                               R"("changeSeries":[["leg",[0,0,0,0],[],[0,0,0,64],1]],"extra":{"x":[1]}})";
    auto tree = json::parse(object);
    ASSERT_TRUE(tree);
    auto read = json::decode_value<Sw2EncodeColumnarRequest>(std::move(*tree));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->row_count, 1u);
    EXPECT_TRUE(read->meta.is_null());
    EXPECT_EQ(read->core_columns.ts.size(), 8u);
    EXPECT_EQ(read->value_columns[0].bytes, (std::vector<uint8_t>{0, 0, 128, 63}));
    EXPECT_EQ(read->change_series[0].key, "leg");
    EXPECT_FALSE(read->payload_mode);
    EXPECT_FALSE(read->integrity_context);

    // The seven required members in positional form, with the closing bracket left to each case.
    const std::string seven = R"([1,[],{},{},[[],[],[]],[],[])";
    // In a list, payloadMode must be present even if null, so seven elements fail;
    // integrityContext may be left off, so eight pass. In an object, members are checked as they
    // are met: a bad rowCount or coreColumns is reported although other required members are
    // missing too. Byte arrays take numbers from 0 to 255 and no encoded text.
    expect_value_outcomes<Sw2EncodeColumnarRequest>({
        {seven + "]", "invalid length 7, expected struct Sw2EncodeColumnarRequest with 9 elements"},
        {seven + ",null]", "ok"},
        {seven + ",\"raw\",{}]", "ok"},
        {seven + ",null,[null]]", "ok"},
        {seven + ",null,null,1]", "invalid length 10, expected fewer elements in array"},
        {R"({})", "missing field `rowCount`"},
        {R"({"rowCount":1,"schemaColumns":[],"storageModeByKey":{}})", "missing field `meta`"},
        {R"({"rowCount":5.5})", "invalid type: floating point `5.5`, expected u32"},
        {R"({"rowCount":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"rowCount":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"storageModeByKey":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"coreColumns":{"ts":[256]}})", "invalid value: integer `256`, expected u8"},
        {R"({"coreColumns":{"ts":"AAAA"}})", "invalid type: string \"AAAA\", expected a sequence"},
        {R"({"coreColumns":{"ts":[],"lat":[]}})", "missing field `lon`"},
        {R"({"valueColumns":[{"key":"a","type":"float32","bytes":[]}]})", "missing field `length`"},
        {R"({"integrityContext":{"ignoreLargeTimeGaps":null}})", "invalid type: null, expected a boolean"},
        {R"("x")", "invalid type: string \"x\", expected struct Sw2EncodeColumnarRequest"},
    });
    // An object may leave out every member, but a list needs at least its first element, even a
    // null one; the remaining four may be missing.
    expect_value_outcomes<log_integrity::LogIntegrityContext>({
        {"{}", "ok"},
        {"[null]", "ok"},
        {"[]", "invalid length 0, expected struct LogIntegrityContext with 5 elements"},
        {R"({"invalidCoordinateCount":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    });
}

TEST(ImportContracts, ImportCommandRequests) {
    // The modified time is signed, so -5 passes, but a fraction does not. The mapping and the
    // patch take any JSON, here a string and an array. Gains accept whole numbers as floats, while
    // a quoted number or null is refused. In the list form an optional member comes before the
    // provider id, which is why the first element may be null, and all eight positions are
    // expected.
    expect_value_outcomes<NativeImportSourceRequest>({
        {R"({"providerId":"gpx","fileName":"a.gpx","bytes":[]})", "ok"},
        {R"({"providerId":"gpx","fileName":"a","bytes":[],"sourceModifiedAtMs":-5,"csvMapping":"x",)"
         R"("metadataPatch":[1],"addGainByKey":{"bsp":1.5,"tws":2}})",
         "ok"},
        {R"({"fileName":"a","bytes":[]})", "missing field `providerId`"},
        {R"({"providerId":"gpx","fileName":"a","bytes":[],"sourceModifiedAtMs":1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"providerId":"gpx","fileName":"a","bytes":[],"addGainByKey":{"bsp":"1"}})",
         "invalid type: string \"1\", expected f32"},
        {R"({"providerId":"gpx","fileName":"a","bytes":[],"addGainByKey":{"bsp":null}})",
         "invalid type: null, expected f32"},
        {R"({"providerId":"gpx","fileName":"a","bytes":[300]})", "invalid value: integer `300`, expected u8"},
        {R"([null,"gpx","a",[],null,null,null])",
         "invalid length 7, expected struct NativeImportSourceRequest with 8 elements"},
    });
    // Each source follows the same rules as a single import request, and an error inside one
    // surfaces with the same text.
    expect_value_outcomes<NativeImportMergeRequest>({
        {R"({"sources":[]})", "ok"},
        {R"({"sources":[{"providerId":"gpx","fileName":"a","bytes":[],"csvMapping":{}}],"payloadMode":null})", "ok"},
        {R"({})", "missing field `sources`"},
        {R"({"sources":[{"providerId":"gpx","bytes":[]}]})", "missing field `fileName`"},
    });

    json::CommandArguments args("inspect_universal_csv_native", parse_or_die(R"({"request":{"bytes":[65]}})"));
    auto inspect = args.required<InspectUniversalCsvRequest>("request");
    ASSERT_TRUE(inspect);
    // Unset options are written out as null instead of being dropped, and the file bytes are not
    // part of this text.
    EXPECT_EQ(json::to_text(universal_csv_inspect_options(*inspect)),
              R"({"csvMapping":null,"savedMappings":null,"sourceModifiedAtMs":null})");
    inspect->source_modified_at_ms = -3;
    inspect->saved_mappings = parse_or_die("[]");
    EXPECT_EQ(json::to_text(universal_csv_inspect_options(*inspect)),
              R"({"csvMapping":null,"savedMappings":[],"sourceModifiedAtMs":-3})");

    // Both fileName and bytes are missing; the first of them is named. The message is prefixed
    // with the argument and the command, so a caller can tell which call was refused.
    json::CommandArguments missing("parse_import_source_native", parse_or_die(R"({"request":{"providerId":"gpx"}})"));
    auto refused = missing.required<NativeImportSourceRequest>("request");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "invalid args `request` for command `parse_import_source_native`: missing field `fileName`");
}

TEST(ImportContracts, ImportReplyMemberOrder) {
    NativeImportSourceResult result;
    result.provider_id = "gpx";
    result.bytes = {0, 255};
    // The members are given as b, a and come out as a, b: free JSON values are sorted, while the
    // reply's own members keep their fixed order.
    result.meta = parse_or_die(R"({"b":1,"a":2})");
    NativeImportSplitOutput split;
    split.provider_id = "kml";
    split.team_name = "Red";
    split.split_kind = "k";
    result.split_outputs.push_back(split);
    // Fields the test never sets still appear: native as true, empty strings for the log name and
    // comments, and null for summary and diagnostics. Bytes are written as an array of numbers.
    EXPECT_EQ(json::encode_text(result),
              R"({"native":true,"providerId":"gpx","bytes":[0,255],"meta":{"a":2,"b":1},"summary":null,)"
              R"("diagnostics":null,"splitOutputs":[{"providerId":"kml","bytes":[],"meta":null,"summary":null,)"
              R"("diagnostics":null,"logName":"","comments":"","teamName":"Red","splitKind":"k"}]})");
}

}  // namespace
}  // namespace tillerwise::core::imports
