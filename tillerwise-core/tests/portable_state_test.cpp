// The portable state snapshot: record contracts in all their forms, the packed buffer
// decoders, whole-snapshot validation and a generated snapshot that round-trips and restores.

#include "contract_outcome.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/core_session.hpp"
#include "portable_state/snapshot.hpp"
#include "portable_state_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::portable_state {
namespace {

using testing::expect_text_outcomes;
using testing::expect_value_outcomes;
using testing::generated_snapshot;
using testing::LogShape;
using testing::parse_or_die;
using json::Array;
using json::Members;
using json::Value;

// Cuts an outcome at the first " at line ". When that text is absent, find returns npos and substr
// keeps the whole string, so "ok" and messages without a position pass through unchanged. An
// expected message must therefore not contain " at line " itself.
std::string without_position(std::string outcome) { return outcome.substr(0, outcome.find(" at line ")); }

// Outcomes of the text decoder, and of the value-tree decoder (which reports no position).
template <typename T>
void expect_both_outcomes(std::initializer_list<testing::OutcomeCase> cases) {
    // Each input goes through both decoders and must give the same wording. The text outcome is
    // stripped first, while the value outcome is compared whole, so a position appearing in a
    // value-tree message fails the check.
    for (const auto& c : cases) {
        EXPECT_EQ(without_position(testing::text_outcome<T>(c.input)), c.outcome) << c.input;
        EXPECT_EQ(testing::value_outcome<T>(c.input), c.outcome) << c.input;
    }
}
template <typename T>
void expect_text_messages(std::initializer_list<testing::OutcomeCase> cases) {
    // For inputs where the two decoders can't be held to one message, such as a repeated key,
    // which a parsed tree can't hold, or text that ends too early to become a tree at all.
    for (const auto& c : cases) EXPECT_EQ(without_position(testing::text_outcome<T>(c.input)), c.outcome) << c.input;
}

// A complete definition with all 21 members in their declared order. The cases below edit it by
// searching for exact substrings, so spacing, order and values matter: if a searched piece is no
// longer found, find gives npos and string::replace throws std::out_of_range.
constexpr std::string_view kDefinition =
    R"({"key":"bsp","showName":"Boat speed","abbreviation":"BSP","units":"kn","pointMode":"normal","compareMode":"higher","digitsShow":2,"addGain":1,"changeMinPeak":1,"changeMinTimeMs":1000,"calcTravel":false,"calcChanges":false,"calcRate":false,"windRecalc":false,"is360Degrees":false,"absolute":false,"changeOnly":false,"windward":false,"legwise":false,"fastTreeBase":false,"extensionFields":[]})";

std::string definition_with(std::string_view member) {
    std::string text(kDefinition);
    // Inserts before the last character, the closing brace, so `[]}` becomes `[],"unknown":...}`.
    // Nothing checks whether the key is already there, which lets the same helper build the
    // duplicate-field case.
    text.insert(text.size() - 1, std::string(",") + std::string(member));
    return text;
}

TEST(PortableStateContractTest, SnapshotAndRegistryForms) {
    // The key normalisation "other" is deliberate: decoding takes any string here, so these inputs
    // also show that decoding and validation are separate steps.
    const std::string registry =
        std::string(R"({"contractName":"TillerwiseValueRegistrySnapshot","contractVersion":1,"keyNormalization":"other","defaultDefinition":)") +
        std::string(kDefinition) + R"(,"rows":[]})";
    const std::string revisions = R"({"modelRevision":0,"metadataRevision":0,"valueRevision":0,"derivedRevision":0,"subsetRevision":0,"multiscaleRevision":0,"maneuverRevision":0,"selectionRevision":0,"projectionRevision":0})";
    // Ends in a comma, so whatever follows must supply at least one more member and the closing
    // brace.
    const std::string head = R"({"contractName":"TillerwiseCoreStateSnapshot","contractVersion":1,)";
    // An absent commonOrigin and a null one are both accepted, whereas a missing logs is an error.
    // 4294967296 is 2^32, one more than a u32 holds. That case also lacks most of the required
    // members, yet the range error is the one reported, because it is met while reading, before
    // missing fields are looked for.
    expect_text_messages<CoreStateSnapshot>({
        {head + R"("revisions":)" + revisions + R"(,"logs":[],"valueRegistry":)" + registry + "}", "ok"},
        {head + R"("commonOrigin":null,"revisions":)" + revisions + R"(,"logs":[],"valueRegistry":)" + registry + "}",
         "ok"},
        {head + R"("revisions":)" + revisions + R"(,"valueRegistry":)" + registry + "}",
         "missing field `logs`"},
        {R"(["TillerwiseCoreStateSnapshot",1,null,)" + revisions + ",[]]",
         "invalid length 5, expected struct CoreStateSnapshot with 6 elements"},
        {R"({"contractName":"TillerwiseCoreStateSnapshot","contractVersion":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
    });
    // A nested record may use its array form inside an object-form parent, and the integer 13 is
    // read into a double field as 13.0.
    auto origin = json::decode_text<CoreStateSnapshot>(head + R"("commonOrigin":[52.5,13],"revisions":)" +
                                                       revisions + R"(,"logs":[],"valueRegistry":)" + registry + "}");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->common_origin, (CommonOrigin{52.5, 13.0}));
    EXPECT_EQ(origin->value_registry.key_normalization, "other");  // refused later, by validation

    // 18446744073709551615 is 2^64 - 1, the largest u64, so the counters must not pass through a
    // double or a signed type on the way. A fraction is refused rather than truncated.
    expect_both_outcomes<RevisionSnapshot>({
        {"[0,0,0,0,0,0,0,0,18446744073709551615]", "ok"},
        {"[0,0,0,0,0,0,0,0]", "invalid length 8, expected struct RevisionSnapshot with 9 elements"},
        {"[0,0,0,0,0,0,0,0,-1]", "invalid value: integer `-1`, expected u64"},
        {"[0,0,0,0,0,0,0,0,1.5]", "invalid type: floating point `1.5`, expected u64"},
    });
    // Seven or more other counters are missing too, but the repeat is reported first, since it is
    // noticed while members are still being read.
    expect_text_messages<RevisionSnapshot>({{R"({"modelRevision":1,"modelRevision":2})", "duplicate field `modelRevision`"}});
    expect_both_outcomes<LeanLogRevisions>({
        {R"({"derivedRevision":1})", "missing field `projectionRevision`"},
        {R"({"projectionRevision":1})", "missing field `derivedRevision`"},
        {R"({"derivedRevision":"1","projectionRevision":1})",
         "invalid type: string \"1\", expected u64"},
    });
}

TEST(PortableStateContractTest, ValueDefinitionForms) {
    // The replace lengths are the exact character counts of the pieces searched for: 21, 14 and
    // 20. A different count would leave broken JSON and a different message. An unknown member is
    // skipped along with its nested content, 256 is one past the u8 range, and an empty pointMode
    // decodes because the decoder doesn't check the spelling.
    expect_both_outcomes<ValueDefinition>({
        {kDefinition, "ok"},
        {definition_with(R"("unknown":{"a":[1]})"), "ok"},
        {std::string(kDefinition).replace(kDefinition.find(R"(,"extensionFields":[])"), 21, ""),
         "missing field `extensionFields`"},
        {std::string(kDefinition).replace(kDefinition.find(R"("digitsShow":2)"), 14, R"("digitsShow":256)"),
         "invalid value: integer `256`, expected u8"},
        {std::string(kDefinition).replace(kDefinition.find(R"("pointMode":"normal")"), 20, R"("pointMode":"")"), "ok"},
        {R"(["k","","","","","",0,1,1,1,false,false,false,false,false,false,false,false,false,false])",
         "invalid length 20, expected struct ValueDefinition with 21 elements"},
    });
    // The second calcRate holds null rather than a boolean, yet the message names the duplicate,
    // so the repeated key is caught before its value is decoded.
    expect_text_messages<ValueDefinition>({{definition_with(R"("calcRate":null)"), "duplicate field `calcRate`"}});
    // Null thresholds read back as NaN, which validation refuses by name.
    auto nan_gain = json::decode_text<ValueDefinition>(
        std::string(kDefinition).replace(kDefinition.find(R"("addGain":1)"), 11, R"("addGain":null)"));
    ASSERT_TRUE(nan_gain);
    EXPECT_TRUE(std::isnan(nan_gain->add_gain));
}

TEST(PortableStateContractTest, MemberRecordForms) {
    // In the array form the optional tail may be left off: two of the three elements are enough,
    // and timestamps is then empty. The empty array fails because values is required, and the
    // message still quotes the full count of 3.
    expect_both_outcomes<MetricBufferReferences>({
        {R"({"values":"v"})", "ok"},
        {R"(["v","i"])", "ok"},
        {R"([])", "invalid length 0, expected struct MetricBufferReferences with 3 elements"},
        {R"({"values":null})", "invalid type: null, expected a string"},
    });
    auto refs = json::decode_text<MetricBufferReferences>(R"(["v","i"])");
    ASSERT_TRUE(refs);
    EXPECT_EQ(refs->indexes, "i");
    EXPECT_FALSE(refs->timestamps);
    // A null member and an absent one both read as an empty optional, so the difference between
    // the two does not survive decoding.
    auto null_indexes = json::decode_text<MetricBufferReferences>(R"({"values":"v","indexes":null})");
    ASSERT_TRUE(null_indexes);
    EXPECT_FALSE(null_indexes->indexes);

    // Holds the first eight of nine elements and leaves the bracket open, so each use must add the
    // metadata element or close the array.
    const std::string source_head =
        R"(["TillerwiseMetricSourceDescriptor",1,"k","value","dense",3,3,{"values":"b"})";
    // Unlike the trailing references of MetricBufferReferences, metadata can't be left off the
    // array form: eight elements are refused, and a missing value has to be written as null. The
    // descriptor strings "x" and "y" decode without complaint; it is the negative rowCount that
    // fails.
    expect_both_outcomes<MetricSourceDescriptor>({
        {source_head + "]", "invalid length 8, expected struct MetricSourceDescriptor with 9 elements"},
        {source_head + ",null]", "ok"},
        {R"({"contractName":"c","contractVersion":1,"key":"k","sourceKind":"x","storageMode":"y","rowCount":-1,"sampleCount":0,"buffers":{"values":"b"}})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"contractName":"c","contractVersion":1,"key":"k","sourceKind":"x","storageMode":"y","rowCount":0,"sampleCount":0,"buffers":null})",
         "invalid type: null, expected struct MetricBufferReferences"},
    });
    // A parsed tree holds each key once; only text meets a repeated key.
    expect_text_messages<MetricSourceDescriptor>({{R"({"metadata":null,"metadata":1})", "duplicate field `metadata`"}});
    // Metadata is kept as a JSON tree of whatever shape was given, so nested nulls survive being
    // written back. A null at the top level is different and becomes an empty optional.
    auto with_metadata = json::decode_text<MetricSourceDescriptor>(source_head + R"(,{"a":[1,{"b":null}]}])");
    ASSERT_TRUE(with_metadata);
    EXPECT_EQ(json::to_text(*with_metadata->metadata), R"({"a":[1,{"b":null}]})");
    auto null_metadata = json::decode_text<MetricSourceDescriptor>(source_head + ",null]");
    ASSERT_TRUE(null_metadata);
    EXPECT_FALSE(null_metadata->metadata);  // none, not a JSON null

    // The null in fifth place stands for createdAtMs and is still counted, giving length 5. In the
    // object case createdAtMs is absent without harm, and the error comes from the nested buffers
    // record, which requires all three of its references.
    expect_both_outcomes<MultiscaleLevel>({
        {R"(["l1",2,3,"s",null])", "invalid length 5, expected struct MultiscaleLevel with 6 elements"},
        {R"({"levelId":"l1","stride":2,"length":3,"source":"s","buffers":{"timestamps":"t","values":"v"}})",
         "missing field `rowIndexes`"},
    });
    expect_both_outcomes<MultiscaleValue>({
        {R"(["k",null,[]])", "ok"},
        {R"(["k"])", "invalid length 1, expected struct MultiscaleValue with 3 elements"},
    });
    expect_both_outcomes<DerivedGroup>({
        {R"(["g",["a","b"]])", "ok"},
        {R"(["g"])", "invalid length 1, expected struct DerivedGroup with 2 elements"},
    });
    // Surplus elements are where the decoders differ, hence two separate checks. The tree decoder
    // knows the array has three elements and reports the count. The text decoder reads the two it
    // wants, expects the closing bracket and reports what it finds instead.
    EXPECT_EQ(testing::value_outcome<DerivedGroup>(R"(["g",[],1])"), "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(without_position(testing::text_outcome<DerivedGroup>(R"(["g",[],1])")), "trailing characters");
    // maneuverData may be absent from the object form, but in the array form its place must be
    // filled, so [null] is one element short and [null,[]] is complete.
    expect_both_outcomes<AuxiliaryState>({
        {R"({"annotations":[]})", "ok"},
        {R"({})", "missing field `annotations`"},
        {R"([null])", "invalid length 1, expected struct AuxiliaryState with 2 elements"},
        {R"([null,[]])", "ok"},
        {R"({"maneuverData":"x","annotations":[{"key":"k"}]})", "missing field `value`"},
    });
    // An annotation's value is required but may be null, and the null is kept as a JSON null. This
    // is the opposite of source metadata, where null means no value.
    auto null_annotation = json::decode_text<PortableAnnotation>(R"({"key":"k","value":null})");
    ASSERT_TRUE(null_annotation);
    EXPECT_TRUE(null_annotation->value.is_null());

    // The key matcher of MultiscaleLevel: exact, case-sensitive, 6 for any other key.
    const std::pair<std::string_view, std::size_t> keys[] = {
        {"levelId", 0}, {"stride", 1}, {"length", 2},  {"source", 3},
        {"createdAtMs", 4}, {"buffers", 5}, {"LevelId", 6}, {"level", 6},
    };
    for (const auto& [key, index] : keys) EXPECT_EQ(json::match_key<MultiscaleLevel>(key), index) << key;
    // These strings are the part after "expected" in error messages. The array form adds the
    // element count, and the plain form names just the record, as in "invalid type: null, expected
    // struct MetricBufferReferences".
    EXPECT_EQ(json::array_form_expectation<MultiscaleLevel>(), "struct MultiscaleLevel with 6 elements");
    EXPECT_EQ(json::expectation<LeanLogSnapshot>(), "struct LeanLogSnapshot");
}

TEST(PortableStateContractTest, PackedBufferForms) {
    // The digits are the bytes 00 00 80 3f, lowest byte first, which make the 32-bit pattern
    // 3f800000, the float 1.0 that decode_f32 must return below.
    const std::string good =
        R"({"contractName":"TillerwisePackedBuffer","contractVersion":1,"id":"b","scalarType":"f32","byteOrder":"little","length":1,"byteLength":4,"ownership":"owned_copy","encoding":"hex","dataHex":"0000803f"})";
    // The decoder checks shape and JSON types but not whether the fields agree: the accepted array
    // has an unknown scalar type, another byte order and "ABC" as its data. A length written as
    // 3.0 is refused even though it is a whole number.
    expect_both_outcomes<PackedBuffer>({
        {good, "ok"},
        // Spellings the loader refuses still decode.
        {R"(["c",1,"b","f16","big",1,2,"shared","base64","ABC"])", "ok"},
        {R"(["c",1,"b","f32","little",1,4,"owned_copy","hex"])",
         "invalid length 9, expected struct PackedBuffer with 10 elements"},
        {R"(["c",1,"b","f32","little",-1,4,"owned_copy","hex",""])",
         "invalid value: integer `-1`, expected usize"},
        {R"(["c",1,"b","f32","little",3.0,4,"owned_copy","hex",""])",
         "invalid type: floating point `3.0`, expected usize"},
        {R"(["c",1,"b","f32","little",1,4,"owned_copy","hex",12])",
         "invalid type: integer `12`, expected a string"},
    });
    // The list stops after nine elements without a closing bracket, so the decoder reports the end
    // of the text instead of an invalid length of 9.
    expect_text_messages<PackedBuffer>({{R"(["c",1,"b","f32","little",1,4,"owned_copy","hex")", "EOF while parsing a list"}});
    auto decoded = json::decode_text<PackedBuffer>(good);
    ASSERT_TRUE(decoded);
    auto floats = decoded->decode_f32();
    ASSERT_TRUE(floats);
    ASSERT_EQ(floats->size(), 1u);
    EXPECT_EQ(floats->at(0), 1.0);

    // Escaped digits decode like plain ones; text that is not lower-case hex is kept as given
    // and written back unchanged.
    auto escaped = json::decode_text<PackedBuffer>(
        R"(["c",1,"b","u8","little",2,2,"owned_copy","hex","\u0030a0B"])");
    ASSERT_TRUE(escaped);
    EXPECT_FALSE(escaped->data_hex.is_lowercase_hex());
    EXPECT_EQ(escaped->data_hex.text(), "0a0B");
    // Input in array form is written back in object form, with members in declared order. Equality
    // of text therefore holds for encoded output, not for each accepted input.
    EXPECT_EQ(json::encode_text(*escaped),
              R"({"contractName":"c","contractVersion":1,"id":"b","scalarType":"u8","byteOrder":"little","length":2,"byteLength":2,"ownership":"owned_copy","encoding":"hex","dataHex":"0a0B"})");
    // An escape alone does not count against the digits: the lower-case check applies to the
    // unescaped text, 0a0b.
    auto lower = json::decode_text<PackedBuffer>(R"(["c",1,"b","u8","little",2,2,"owned_copy","hex","\u0030a0b"])");
    ASSERT_TRUE(lower);
    EXPECT_TRUE(lower->data_hex.is_lowercase_hex());
    EXPECT_EQ(lower->data_hex.text(), "0a0b");
}

TEST(PortableStateContractTest, LeanLogSnapshotForms) {
    const auto log = testing::generated_log("a", LogShape{4, 1, false, ""});
    const std::string text = json::encode_text(log);
    auto value = parse_or_die(text);
    Array items;
    // The array form is read by position, so these 13 names must stand in the record's declared
    // order. find returns a pointer that is dereferenced at once, which relies on the encoder
    // writing each of these members, with null for an empty one.
    for (const char* key : {"contractName", "contractVersion", "logId", "length", "metadata", "revisions",
                            "createdAtMs", "valueKeys", "metricSources", "multiscale", "derivedGroups",
                            "auxiliaryState", "buffers"}) {
        items.push_back(*value.find(key));
    }
    // The array form reads like the object.
    auto as_array = json::decode_value<LeanLogSnapshot>(json::Value::array(items));
    ASSERT_TRUE(as_array);
    EXPECT_EQ(*as_array, log);
    // Twelve elements leave out just buffers, the last one.
    Array short_items(items.begin(), items.begin() + 12);
    auto short_form = json::decode_value<LeanLogSnapshot>(json::Value::array(short_items));
    ASSERT_FALSE(short_form);
    EXPECT_EQ(short_form.error().text(), "invalid length 12, expected struct LeanLogSnapshot with 13 elements");
    // Six elements stop right after revisions. The next place belongs to createdAtMs, which an
    // object may omit but an array may not skip.
    Array six(items.begin(), items.begin() + 6);
    EXPECT_EQ(json::decode_value<LeanLogSnapshot>(json::Value::array(six)).error().text(),
              "invalid length 6, expected struct LeanLogSnapshot with 13 elements");

    // Without createdAtMs: none; with null: none; with 0: 0.
    auto without = parse_or_die(text);
    // The filtered copy goes into a new member list and leaves the parsed tree whole, so the next
    // case can filter the same tree again with other names.
    Members kept;
    for (auto& m : without.members())
        if (m.first != "createdAtMs") kept.push_back(m);
    auto no_created = json::decode_value<LeanLogSnapshot>(Value::ordered_object(kept).to_sorted_object());
    ASSERT_TRUE(no_created);
    EXPECT_FALSE(no_created->created_at_ms);
    // With both buffers and revisions gone, the message names revisions, which is declared
    // earlier. Missing fields are thus reported in declared order, one per decode.
    Members no_buffers;
    for (auto& m : without.members())
        if (m.first != "buffers" && m.first != "revisions") no_buffers.push_back(m);
    EXPECT_EQ(json::decode_value<LeanLogSnapshot>(Value::ordered_object(no_buffers).to_sorted_object()).error().text(),
              "missing field `revisions`");
    // Drops the closing brace and appends a second buffers member. The error's message field
    // carries no position, so it can be compared directly without trimming.
    const std::string duplicated = text.substr(0, text.size() - 1) + R"(,"buffers":[]})";
    auto dup = json::decode_text<LeanLogSnapshot>(duplicated);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `buffers`");
    // The outer record lacks nearly all its members, but the incomplete annotation inside it is
    // decoded first and its error ends the decode.
    const std::string bad_annotation = R"({"auxiliaryState":{"annotations":[{"value":1}]}})";
    EXPECT_EQ(without_position(testing::text_outcome<LeanLogSnapshot>(bad_annotation)), "missing field `key`");
}

TEST(PortableStateContractTest, Encoders) {
    // JSON has no NaN, so a NaN creation time is written as null. Empty optionals are also written
    // as explicit nulls rather than left out, which the find calls below depend on, as they
    // dereference the result.
    auto log = testing::generated_log("a", LogShape{4, 1, false, ""});
    log.created_at_ms = std::nan("");
    log.metric_sources[0].buffers.indexes.reset();
    const Value encoded = json::encode_value(log);
    EXPECT_TRUE(encoded.find("createdAtMs")->is_null());
    const Value& first_source = encoded.find("metricSources")->as_array()[0];
    EXPECT_TRUE(first_source.find("metadata")->is_null());
    EXPECT_TRUE(first_source.find("buffers")->find("indexes")->is_null());
    EXPECT_TRUE(first_source.find("buffers")->find("timestamps")->is_null());

    // Encoding to a value tree sorts the members by name, while encoding to text keeps declared
    // order. For CommonOrigin the two orders coincide, so both encoders give the same string
    // there.
    EXPECT_EQ(json::to_text(json::encode_value(RevisionSnapshot{})),
              R"({"derivedRevision":0,"maneuverRevision":0,"metadataRevision":0,"modelRevision":0,"multiscaleRevision":0,"projectionRevision":0,"selectionRevision":0,"subsetRevision":0,"valueRevision":0})");
    EXPECT_EQ(json::encode_text(CommonOrigin{std::nan(""), 4.5}), R"({"lat":null,"lon":4.5})");
    EXPECT_EQ(json::to_text(json::encode_value(CommonOrigin{std::nan(""), 4.5})), R"({"lat":null,"lon":4.5})");

    // The fields left unset show the defaults: "normal", "higher", 1.0 and 1000.0. Doubles are
    // written with a decimal part even when whole, while the integer digitsShow is written as a
    // plain 2.
    ValueDefinition d;
    d.key = "bsp";
    d.digits_show = 2;
    d.add_gain = 0.5;
    EXPECT_EQ(json::encode_text(d),
              R"({"key":"bsp","showName":"","abbreviation":"","units":"","pointMode":"normal","compareMode":"higher","digitsShow":2,"addGain":0.5,"changeMinPeak":1.0,"changeMinTimeMs":1000.0,"calcTravel":false,"calcChanges":false,"calcRate":false,"windRecalc":false,"is360Degrees":false,"absolute":false,"changeOnly":false,"windward":false,"legwise":false,"fastTreeBase":false,"extensionFields":[]})");
    ValueDefinition legwise = d;
    legwise.legwise = true;
    std::string a = json::encode_text(d);
    std::string b = json::encode_text(legwise);
    // Replacing the 15 characters of `"legwise":false` in one text must give the other exactly,
    // which proves that this flag is written under its own name and affects no other member.
    EXPECT_EQ(a.replace(a.find(R"("legwise":false)"), 15, R"("legwise":true)"), b);
    d.extension_fields = {{"isspeedvalue", "1"}};
    // Infinity is written as null, like NaN. Since a null threshold is read back as NaN, an
    // infinite one does not survive a round trip.
    d.change_min_peak = std::numeric_limits<double>::infinity();
    const std::string with_fields = json::encode_text(d);
    EXPECT_NE(with_fields.find(R"("changeMinPeak":null)"), std::string::npos);
    EXPECT_NE(with_fields.find(R"("extensionFields":[{"name":"isspeedvalue","value":"1"}]})"), std::string::npos);
}

TEST(PackedBufferTest, Decoders) {
    // The scalar type comes from the vector's element type. Each typed decoder accepts its own
    // type and otherwise fails with a message naming the buffer, without converting the numbers.
    PackedBuffer f64 = PackedBuffer::of("b", std::vector<double>{1.5, -2});
    EXPECT_EQ(f64.decode_f32().error(), "buffer b is not f32");
    EXPECT_EQ(f64.decode_i32().error(), "buffer b is not i32");
    auto doubles = f64.decode_f64();
    ASSERT_TRUE(doubles);
    EXPECT_EQ(std::vector<double>(doubles->values<double>().begin(), doubles->values<double>().end()),
              (std::vector<double>{1.5, -2}));

    // Works on a copy so that f64 keeps its data. Three digits can't form whole bytes, and the
    // typed decoder passes on the same hex error as decode_bytes.
    PackedBuffer odd = f64;
    odd.data_hex = HexData::from_text("abc");
    EXPECT_EQ(odd.decode_bytes().error(), "buffer b has invalid lowercase hex");
    EXPECT_EQ(odd.decode_f64().error(), "buffer b has invalid lowercase hex");

    // A trailing partial element is ignored: 6 bytes are one i32.
    PackedBuffer partial = PackedBuffer::of("p", std::vector<int32_t>{-3});
    partial.data_hex = HexData::from_text("fdffffff0102");
    auto ints = partial.decode_i32();
    ASSERT_TRUE(ints);
    ASSERT_EQ(ints->size(), 1u);
    EXPECT_EQ(ints->at(0), -3.0);

    // Empty text is valid and stands for zero bytes, while a single digit or a capital letter is
    // not. The longest text has 34 characters, four blocks of eight plus a tail of two. In all
    // cases text() and text_size() must give back the input, whether or not it could be decoded.
    const std::pair<std::string_view, bool> texts[] = {
        {"", true}, {"00ff7a", true}, {"0", false}, {"0G", false}, {"0A", false}, {"zz", false}, {"0123456789abcdef0123456789abcdef01", true},
    };
    for (const auto& [text, valid] : texts) {
        const HexData hex = HexData::from_text(text);
        EXPECT_EQ(hex.is_lowercase_hex(), valid) << text;
        EXPECT_EQ(hex.text(), text);
        EXPECT_EQ(hex.text_size(), text.size());
    }
    EXPECT_EQ(HexData::from_text("00ff7a").bytes()->view()[2], 0x7a);

    // Every byte value, at every place of an eight-character block and in the tail.
    for (int c = 0; c < 256; ++c) {
        // Capital A to F count as invalid here, since the decoder takes lower-case digits alone.
        // The loop variable is an int so that values above 127 compare correctly even where char
        // is signed.
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        // Eighteen characters are two blocks of eight and a tail of two. Places 0, 5 and 7 fall in
        // the first block and 17 in the tail. Place 0 is the high half of a byte and the odd
        // places are low halves: 'a' at 0 gives 160 in out[0], and 'a' at 5 gives 10 in out[2].
        // The output is checked just for valid digits.
        for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{7}, std::size_t{17}}) {
            std::string text(18, '0');
            text[at] = static_cast<char>(c);
            std::vector<uint8_t> out(9);
            EXPECT_EQ(decode_lowercase_hex(text.data(), text.size(), out.data()), digit) << c << " at " << at;
            if (digit) {
                const int value = c <= '9' ? c - '0' : c - 'a' + 10;
                EXPECT_EQ(out[at / 2], at % 2 == 0 ? value << 4 : value) << c << " at " << at;
            }
        }
    }
    std::vector<uint8_t> bytes(1000);
    // The i / 7 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
    // is 36. Data that ended up in the wrong block would therefore show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + i / 7);
    const HexData round = HexData::from_bytes(bytes);
    const HexData again = HexData::from_text(round.text());
    ASSERT_TRUE(again.is_lowercase_hex());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), again.bytes()->data()));
}

// ---- validation ---------------------------------------------------------------------------------

CoreStateSnapshot base_snapshot() { return generated_snapshot({"a"}, LogShape{4, 2, true, ""}); }

// Turns the result into a plain list, where an empty list means the snapshot is valid, so passing
// and failing cases can be compared in the same way.
std::vector<std::string> messages_of(const CoreStateSnapshot& snapshot) {
    auto result = snapshot.validate();
    return result ? std::vector<std::string>{} : result.error();
}

LeanLogSnapshot& log0(CoreStateSnapshot& s) { return s.logs[0]; }
// Returns a reference into the first log's buffers, which is valid until that vector grows or
// shrinks. An unknown id aborts the run, so a mistyped id can't turn a case into a change that
// does nothing.
PackedBuffer& buffer(CoreStateSnapshot& s, std::string_view id) {
    for (PackedBuffer& b : log0(s).buffers)
        if (b.id == id) return b;
    std::abort();
}
// Matches on both kind and key, because together they identify a source. The reference has the
// same limited life as one from buffer, and an unmatched pair aborts.
MetricSourceDescriptor& source(CoreStateSnapshot& s, std::string_view kind, std::string_view key) {
    for (MetricSourceDescriptor& m : log0(s).metric_sources)
        if (m.source_kind == kind && m.key == key) return m;
    std::abort();
}

// One case: a change applied to a valid snapshot, and the full list of messages it must produce,
// in order. An empty list means the changed snapshot must still be valid.
struct ValidationCase {
    std::string name;
    std::function<void(CoreStateSnapshot&)> change;
    std::vector<std::string> messages;
};

TEST(SnapshotValidationTest, ReportsEveryRuleInOrder) {
    const std::string L = "state.logs[0]";
    const std::vector<ValidationCase> cases = {
        {"valid", [](CoreStateSnapshot&) {}, {}},
        {"version and key normalisation",
         [](CoreStateSnapshot& s) {
             s.contract_version = 2;
             s.value_registry.key_normalization = "raw";
         },
         {"state.contractVersion expected 1, got 2", "state.valueRegistry.keyNormalization is unsupported"}},
        {"contract names",
         [](CoreStateSnapshot& s) {
             // The changes are made in a different order from the messages. Validation goes
             // through the snapshot's own fields, then the log with its metadata, buffers and
             // sources, and ends with the registry.
             s.contract_name = "X";
             log0(s).contract_name = "Y";
             log0(s).metadata.contract_version = 3;
             log0(s).buffers[0].contract_name = "Z";
             log0(s).metric_sources[0].contract_version = 0;
             s.value_registry.contract_name = "R";
         },
         {"state.contractName expected TillerwiseCoreStateSnapshot, got X",
          L + ".contractName expected TillerwiseLeanLogSnapshot, got Y",
          L + ".metadata.contractVersion expected 1, got 3",
          L + ".buffers[0].contractName expected TillerwisePackedBuffer, got Z",
          L + ".metricSources[0].contractVersion expected 1, got 0",
          "state.valueRegistry.contractName expected TillerwiseValueRegistrySnapshot, got R"}},
        {"common origin", [](CoreStateSnapshot& s) { s.common_origin->lon = std::nan(""); },
         {"state.commonOrigin must contain finite coordinates"}},
        {"duplicate log id", [](CoreStateSnapshot& s) { s.logs.push_back(s.logs[0]); },
         {"state.logs[1] duplicates log id a"}},
        {"log identity and times",
         [](CoreStateSnapshot& s) {
             // The new id is non-empty but no longer equals the "a" in the metadata, which breaks
             // one half of a combined rule. Optional times and headings may be absent, but if
             // present they must be finite.
             log0(s).log_id = "b";
             log0(s).created_at_ms = std::numeric_limits<double>::infinity();
             log0(s).metadata.header_twd = std::nan("");
             log0(s).metadata.end_ts = -std::numeric_limits<double>::infinity();
         },
         {L + ".logId must be non-empty and match metadata.logId", L + ".createdAtMs must be finite or null",
          L + ".metadata.headerTwd must be finite or null", L + ".metadata.endTs must be finite or null"}},
        {"empty metadata log id",
         [](CoreStateSnapshot& s) {
             // The two ids still match each other, so it is the non-empty half of the logId rule
             // that fails, and the metadata id is then reported on its own.
             log0(s).log_id.clear();
             log0(s).metadata.log_id.clear();
         },
         {L + ".logId must be non-empty and match metadata.logId", L + ".metadata.logId must be non-empty"}},
        {"bearing source not canonical",
         [](CoreStateSnapshot& s) {
             // The upper-case "TRUE" is the sole difference from the next case, which passes with
             // "true". Canonical means the exact spelling, not an equivalent one.
             log0(s).metadata.bearing_source_metadata =
                 bearing_reference::BearingSourceMetadata{"TillerwiseBearingSourceMetadata", 1, {{"hdg", "TRUE", {}}}};
         },
         {L + ".metadata.bearingSourceMetadata must be canonical TillerwiseBearingSourceMetadata/v1"}},
        {"bearing source canonical",
         [](CoreStateSnapshot& s) {
             log0(s).metadata.bearing_source_metadata =
                 bearing_reference::BearingSourceMetadata{"TillerwiseBearingSourceMetadata", 1, {{"hdg", "true", {}}}};
         },
         {}},
        {"race lines not canonical",
         [](CoreStateSnapshot& s) {
             lines::RaceLines r;
             r.contract_name = "TillerwiseRaceLines";
             r.contract_version = 1;
             r.start_complete = true;  // without start ends
             log0(s).metadata.race_lines = r;
         },
         {L + ".metadata.raceLines must be canonical TillerwiseRaceLines/v1"}},
        {"value keys and buffer order",
         [](CoreStateSnapshot& s) {
             log0(s).value_keys = {"b", "a"};
             std::swap(log0(s).buffers[0], log0(s).buffers[1]);
         },
         {L + ".valueKeys must be sorted and unique", L + ".buffers must be sorted and unique by id"}},
        {"upper-case hex reports only the hex",
         [](CoreStateSnapshot& s) {
             // Changing one character in place keeps the text length, so the byte length rule
             // still holds and the hex message stands alone.
             PackedBuffer& b = log0(s).buffers[2];
             std::string text = b.data_hex.text();
             text[5] = 'A';
             b.data_hex = HexData::from_text(text);
         },
         {L + ".buffers[2].dataHex is invalid"}},
        {"duplicate buffer id",
         [](CoreStateSnapshot& s) { log0(s).buffers.insert(log0(s).buffers.begin() + 1, log0(s).buffers[0]); },
         {L + ".buffers must be sorted and unique by id", L + ".buffers[1] duplicates id core:lat:values"}},
        {"buffer fields",
         [](CoreStateSnapshot& s) {
             // The valid log has 15 buffers, and the "zz" ids sort after them, so the additions
             // land at 15 to 17 without breaking the order rule. zz2 claims 9 bytes for two 4-byte
             // floats. zz3 has five digits where two bytes need four, so it fails both the length
             // and the hex check.
             auto extra = PackedBuffer::of("zz1", std::vector<float>{1, 2});
             extra.scalar_type = "f16";
             extra.byte_order = "big";  // not reported for an unknown scalar type
             auto big = PackedBuffer::of("zz2", std::vector<float>{1, 2});
             big.ownership = "borrowed";
             big.byte_length = 9;
             auto odd = PackedBuffer::of("zz3", std::vector<uint8_t>{1, 2});
             odd.data_hex = HexData::from_text("01020");
             log0(s).buffers.push_back(extra);
             log0(s).buffers.push_back(big);
             log0(s).buffers.push_back(odd);
         },
         {L + ".buffers[15].scalarType is unsupported", L + ".buffers[16] must be little-endian owned_copy hex",
          L + ".buffers[16] byte length does not match scalar length",
          L + ".buffers[17] byte length does not match scalar length", L + ".buffers[17].dataHex is invalid"}},
        {"length overflow",
         [](CoreStateSnapshot& s) {
             auto huge = PackedBuffer::of("zz", std::vector<double>{});
             // The length is 2^62 - 1. Times 8, that is 2^65 - 8, which wraps in 64 bits to 2^64 -
             // 8, so byte_length equals the wrapped product. A validator that simply multiplied
             // and compared would find the two equal, so it has to notice the overflow.
             huge.length = std::numeric_limits<uint64_t>::max() / 4;
             huge.byte_length = huge.length * 8;
             log0(s).buffers.push_back(huge);
         },
         {L + ".buffers[15] byte length does not match scalar length"}},
        {"subset stored dense",
         [](CoreStateSnapshot& s) { source(s, "subset", "heel_deg").storage_mode = "dense"; },
         {L + ".metricSources[9] subset source kind/storage mode mismatch",
          L + ".metricSources[9].sampleCount must match dense log length"}},
        {"value stored piecewise",
         [](CoreStateSnapshot& s) { source(s, "value", "v00").storage_mode = "piecewise_constant"; },
         {L + ".metricSources[6] subset source kind/storage mode mismatch",
          L + ".metricSources[6].buffers.indexes is required", L + ".metricSources[6].buffers.timestamps is required"}},
        {"repeated change index",
         [](CoreStateSnapshot& s) {
             // Still two elements, as the source's sample count demands, so the length rule stays
             // quiet. The repeated 1 breaks the strict increase.
             buffer(s, "subset:heel_deg:indexes") = PackedBuffer::of("subset:heel_deg:indexes", std::vector<int32_t>{1, 1});
         },
         {L + ".metricSources[9].buffers.indexes must be strictly increasing and in bounds"}},
        {"change index at the log length",
         [](CoreStateSnapshot& s) {
             // Row indexes run from 0 to 3 in a log of length 4, so 4 is the first value out of
             // bounds.
             buffer(s, "subset:heel_deg:indexes") = PackedBuffer::of("subset:heel_deg:indexes", std::vector<int32_t>{0, 4});
         },
         {L + ".metricSources[9].buffers.indexes must be strictly increasing and in bounds"}},
        {"negative change index",
         [](CoreStateSnapshot& s) {
             buffer(s, "subset:heel_deg:indexes") = PackedBuffer::of("subset:heel_deg:indexes", std::vector<int32_t>{-1, 2});
         },
         {L + ".metricSources[9].buffers.indexes must be strictly increasing and in bounds"}},
        {"change buffers of other types",
         [](CoreStateSnapshot& s) {
             // Counts and ordering are fine in both replacements, so the messages come from the
             // scalar types alone: indexes must be i32 and timestamps f64, even where another type
             // could hold the same numbers.
             buffer(s, "subset:heel_deg:indexes") = PackedBuffer::of("subset:heel_deg:indexes", std::vector<uint32_t>{0, 1});
             buffer(s, "subset:heel_deg:timestamps") = PackedBuffer::of("subset:heel_deg:timestamps", std::vector<float>{0, 1});
         },
         {L + ".metricSources[9].buffers.indexes must use i32", L + ".metricSources[9].buffers.timestamps must use f64"}},
        {"source references",
         [](CoreStateSnapshot& s) {
             // A sample count of 3 no longer fits the two stored values. The references are
             // checked in the order values, indexes, timestamps, and a name that finds no buffer
             // is reported differently from a reference that is absent.
             auto& sub = source(s, "subset", "heel_deg");
             sub.buffers.indexes = "nope";
             sub.buffers.timestamps.reset();
             sub.sample_count = 3;
         },
         {L + ".metricSources[9].buffers.values length mismatch",
          L + ".metricSources[9].buffers.indexes references missing buffer nope",
          L + ".metricSources[9].buffers.timestamps is required"}},
        {"source kinds, keys and counts",
         [](CoreStateSnapshot& s) {
             // An unknown kind sorts behind the derived source after it, so the order message
             // falls on entry 8, not 7. The copy at 10 equals its predecessor, which the order
             // rule lets through, so it is reported just as a duplicate. Buffers differ here: an
             // equal neighbour breaks their order rule as well.
             auto& logs = log0(s).metric_sources;
             logs[7].source_kind = "other";
             logs[7].row_count = 5;
             logs.push_back(logs[9]);
             logs.push_back(testing::source("core", "speed", "fast", 4, 4, "core:ts:values"));
         },
         {L + ".metricSources[7].sourceKind is unsupported", L + ".metricSources[7].rowCount must match log length",
          L + ".metricSources[8] is not in canonical source order",
          L + ".metricSources[10] duplicates source subset:heel_deg",
          L + ".metricSources[11].key uses core source kind for a non-core column",
          L + ".metricSources[11] is not in canonical source order", L + ".metricSources[11].storageMode is unsupported"}},
        {"value before core",
         [](CoreStateSnapshot& s) {
             // Moves entry 6, the first value source, in front of the core sources. Each source is
             // compared with the one before it, so the single step back from value to core at
             // entry 1 gives a single message.
             auto& logs = log0(s).metric_sources;
             std::rotate(logs.begin(), logs.begin() + 6, logs.begin() + 7);
         },
         {L + ".metricSources[1] is not in canonical source order"}},
        {"core order ts lat lon x y seq",
         [](CoreStateSnapshot& s) { std::swap(log0(s).metric_sources[1], log0(s).metric_sources[2]); },
         {L + ".metricSources[2] is not in canonical source order"}},
        {"missing and mistyped core columns",
         [](CoreStateSnapshot& s) {
             // Removing the x source leaves its buffer behind, and an unreferenced buffer draws no
             // message. The seq replacement has the right number of elements, so its type alone is
             // reported.
             auto& logs = log0(s).metric_sources;
             logs.erase(logs.begin() + 3);  // x
             buffer(s, "core:seq:values") = PackedBuffer::of("core:seq:values", std::vector<double>{0, 1, 2, 3});
         },
         {L + " is missing core column x", L + " core column seq must use i32"}},
        {"multiscale",
         [](CoreStateSnapshot& s) {
             // The referenced x buffer holds four elements, not two, and isn't f64, so it fails on
             // both length and type. The level is changed before it is copied, so the copy repeats
             // all three messages after the one about order. The push may move the levels, so the
             // reference must not be used after it.
             auto& level = log0(s).multiscale[0].levels[0];
             level.buffers.row_indexes = "nope";
             level.buffers.timestamps = "core:x:values";
             level.length = 2;
             log0(s).multiscale[0].levels.push_back(level);
         },
         {L + ".multiscale v00 levels must be sorted and unique",
          L + ".multiscale v00:l2 timestamps length mismatch", L + ".multiscale v00:l2 rowIndexes buffer missing",
          L + ".multiscale v00:l2 timestamps must use f64", L + ".multiscale v00:l2 timestamps length mismatch",
          L + ".multiscale v00:l2 rowIndexes buffer missing", L + ".multiscale v00:l2 timestamps must use f64"}},
        {"multiscale lengths and types",
         [](CoreStateSnapshot& s) {
             // The level's buffers hold two elements each, so a length of 3 makes all three
             // mismatch. Pointing rowIndexes at the timestamps buffer adds a type error, which
             // follows the length messages. The copied entry repeats the key and all four
             // messages.
             auto& level = log0(s).multiscale[0].levels[0];
             level.length = 3;
             level.buffers.row_indexes = level.buffers.timestamps;
             log0(s).multiscale.push_back(log0(s).multiscale[0]);
         },
         {L + ".multiscale must be sorted and unique by key", L + ".multiscale v00:l2 timestamps length mismatch",
          L + ".multiscale v00:l2 values length mismatch", L + ".multiscale v00:l2 rowIndexes length mismatch",
          L + ".multiscale v00:l2 rowIndexes must use i32", L + ".multiscale v00:l2 timestamps length mismatch",
          L + ".multiscale v00:l2 values length mismatch", L + ".multiscale v00:l2 rowIndexes length mismatch",
          L + ".multiscale v00:l2 rowIndexes must use i32"}},
        {"derived groups",
         [](CoreStateSnapshot& s) {
             // The valid log already has the group "performance", so "a" added behind it breaks
             // the group order, and its keys y, x break the order within the group.
             log0(s).derived_groups.push_back({"a", {"y", "x"}});
         },
         {L + ".derivedGroups must be sorted and unique by group", L + ".derivedGroups a keys must be sorted and unique"}},
        {"registry",
         [](CoreStateSnapshot& s) {
             // After the swap, rows[1] is the row that used to be first, and the later edits apply
             // to it. The swap and the empty key at the end both break the row order, yet that
             // rule is reported once.
             auto& r = s.value_registry;
             r.default_definition.key = "default";
             r.default_definition.digits_show = 9;
             std::swap(r.rows[0], r.rows[1]);
             r.rows[1].change_min_time_ms = std::nan("");
             r.rows[1].extension_fields = {{"b", ""}, {"a", ""}};
             r.rows.push_back(testing::definition(""));
         },
         {"state.valueRegistry.defaultDefinition.key must be defaultvalues",
          "state.valueRegistry.defaultDefinition.digitsShow exceeds 8", "state.valueRegistry.rows must be sorted and unique by key",
          "state.valueRegistry.rows[1] numeric behavior fields must be finite",
          "state.valueRegistry.rows[1].extensionFields must be sorted and unique",
          "state.valueRegistry.rows[2].key must be non-empty"}},
        {"circular lock",
         [](CoreStateSnapshot& s) {
             // The lock is recognised in spite of the capitals, the leading space and the trailing
             // tab, so clearing the 360-degree flag contradicts it. The message gives the name in
             // lower case, not as written.
             auto& twd = s.value_registry.rows[1];
             twd.is_360_degrees = false;
             twd.extension_fields[0] = {"CircularLocked", " TRUE\t"};
         },
         {"state.valueRegistry.rows[1].is360Degrees must be true when circularlocked is true"}},
    };
    // Each case starts from a fresh valid snapshot, so changes don't add up. Whole lists are
    // compared, which means an extra, missing or reordered message also fails, and the case name
    // identifies the failure.
    for (const ValidationCase& c : cases) {
        CoreStateSnapshot s = base_snapshot();
        c.change(s);
        EXPECT_EQ(messages_of(s), c.messages) << c.name;
    }
}

TEST(ValueDefinitionTest, CircularLock) {
    // Case is ignored in the name and the value, and blanks around the value are dropped. The
    // value must still be the word true, so "1" doesn't count, and an underscore makes a different
    // name. The last case finds the lock in the second field, so the search doesn't stop at the
    // first.
    const std::pair<std::vector<ValueExtensionField>, bool> cases[] = {
        {{}, false},
        {{{"circularlocked", "true"}}, true},
        {{{"CIRCULARLOCKED", " True "}}, true},
        {{{"circularlocked", "1"}}, false},
        {{{"circular_locked", "true"}}, false},
        {{{"a", "x"}, {"circularLocked", "TRUE"}}, true},
    };
    for (const auto& [fields, locked] : cases) {
        ValueDefinition d;
        d.extension_fields = fields;
        EXPECT_EQ(d.is_circular_locked(), locked);
    }
}

// ---- a generated snapshot ---------------------------------------------------------------------

TEST(AlignedBytesTest, FreedLargeBlocksAreHandedOutAgain) {
    // The store of kept blocks is shared by the whole process, so blocks left by earlier tests
    // would upset the exact byte counts below.
    release_recycled_aligned_bytes();
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // The temporary is destroyed at the end of this statement, which gives its block back to the
    // store. The pointer left over is compared later as an address and never read through.
    const uint8_t* freed = AlignedBytes::allocate(kMiB)->data();
    EXPECT_EQ(recycled_aligned_bytes(), kMiB);
    // The kept block is too small for one request and more than an eighth too large for the
    // next; a request it fits closely gets it.
    const auto larger = AlignedBytes::allocate(kMiB + 8);
    // Both this block and the larger one are held in named variables. As temporaries they would be
    // freed at once and could enter the store, changing the count that the next line expects to be
    // exactly 1 MiB.
    const auto half = AlignedBytes::allocate(kMiB / 2);
    EXPECT_EQ(recycled_aligned_bytes(), kMiB);
    // The spare 4096 bytes are far below an eighth of the request, about 130 KB, so the kept block
    // is reused. Its size is reported as requested rather than as the block's full extent.
    const auto fitting = AlignedBytes::allocate(kMiB - 4096);
    EXPECT_EQ(fitting->data(), freed);
    EXPECT_EQ(fitting->size(), kMiB - 4096);
    EXPECT_EQ(recycled_aligned_bytes(), 0u);
    { const auto small = AlignedBytes::allocate(1000); }  // small blocks are never kept
    EXPECT_EQ(recycled_aligned_bytes(), 0u);
    release_recycled_aligned_bytes();
}

TEST(GeneratedSnapshotTest, RoundTripsAndRestores) {
    // Both strings are spliced into the generated metadata JSON after existing members, hence
    // their leading commas.
    const std::string course = R"(,"courseCorrections":{"version":1,"family":"ww-lw","laps":2,"finish":"downwind","top":"mark","bottom":"gate"})";
    const std::string start_line =
        R"(,"raceStartTime":1700000000300,"portStartLat":52.001,"portStartLon":4.001,"stbdStartLat":52.002,"stbdStartLon":4.003)";
    CoreStateSnapshot snapshot = generated_snapshot({"alpha", "bravo", "charlie"}, LogShape{40, 7, true, start_line + course});
    // Replaces the second log with a shorter, plainer one under the same id, so the restore has to
    // deal with logs of 40 and 25 rows side by side.
    snapshot.logs[1] = testing::generated_log("bravo", LogShape{25, 5, false, ""});
    ASSERT_TRUE(snapshot.logs[0].metadata.race_lines);
    ASSERT_TRUE(snapshot.logs[0].metadata.course_corrections);
    // The line counts as complete because the latitude and longitude of both its ends are given.
    ASSERT_TRUE(snapshot.logs[0].metadata.race_lines->start_complete);
    ASSERT_TRUE(snapshot.validate());

    // Text, value tree and back: the same snapshot.
    const std::string text = json::encode_text(snapshot);
    auto decoded = json::decode_text<CoreStateSnapshot>(text);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, snapshot);
    auto from_value = json::decode_value<CoreStateSnapshot>(json::encode_value(snapshot));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, snapshot);
    // Encoding the decoded copy must give the same characters again. This has to run before the
    // copy is moved into the session below.
    EXPECT_EQ(json::encode_text(*decoded), text);

    // The session takes over the decoded snapshot, so `decoded` must not be read after this. The
    // checks that follow use the untouched `snapshot` as their reference.
    auto restored = model::CoreSession::from_snapshot(std::move(*decoded));
    ASSERT_TRUE(restored);
    const model::CoreSession& s = *restored;
    // Handles count from 1 in the order of the logs in the snapshot, which is why the loop below
    // reads the original at handle - 1.
    EXPECT_EQ(s.handle_order(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(s.revisions(), (RevisionSnapshot{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(s.common_origin(), (CommonOrigin{52.0, 4.0}));
    // Upper and lower case find the same definition, so lookups don't depend on how the caller
    // spells the key.
    ASSERT_NE(s.value_definition("TWD"), nullptr);
    EXPECT_TRUE(s.value_definition("twd")->is_circular_locked());

    for (uint64_t handle = 1; handle <= 3; ++handle) {
        const model::ResidentLeanLog* log = s.log(handle);
        ASSERT_NE(log, nullptr);
        const LeanLogSnapshot& original = snapshot.logs[handle - 1];
        EXPECT_EQ(log->log_id, original.log_id);
        EXPECT_EQ(s.handle_for_log_id(original.log_id), handle);
        EXPECT_EQ(log->length, original.length);
        EXPECT_EQ(log->handle_text, model::CoreSession::resident_handle_text(s.instance_number(), handle));
        EXPECT_EQ(log->metadata.race_lines, original.metadata.race_lines);
        EXPECT_EQ(log->metadata.course_corrections, original.metadata.course_corrections);
        EXPECT_TRUE(log->metadata.boat_number.has_value());
        // The expected numbers are computed by formula rather than read from the snapshot, so an
        // error shared by encoder and decoder would still show. Row 3 must have the time
        // 1700000000300. The lookup under "Latitude" shows that a core column also answers to a
        // longer name.
        for (std::size_t r = 0; r < original.length; ++r) {
            EXPECT_EQ(log->metric_by_key("ts")->has_finite_value_at(r), 1700000000000.0 + 100.0 * static_cast<double>(r));
            EXPECT_EQ(log->metric_by_key("Latitude")->has_finite_value_at(r), 52.0 + 1e-5 * static_cast<double>(r));
            EXPECT_EQ(log->metric_by_key("x")->has_finite_value_at(r), static_cast<double>(r) * 1.5);
            EXPECT_EQ(log->metric_by_key("seq")->has_finite_value_at(r), static_cast<double>(r));
            for (std::size_t c = 0; c < original.value_keys.size(); ++c) {
                const auto* column = log->metric_by_key(testing::value_key(c));
                ASSERT_NE(column, nullptr);
                // The scalar types cycle with the column number, c % 5, so the seven columns cover
                // five types and column 6 is back at type 1. Checking the type as well as the
                // value shows that columns aren't widened to a common type on restore.
                EXPECT_EQ(column->values->type(), static_cast<ScalarType>(c % 5 == 0 ? 0 : c % 5 == 1 ? 1 : c % 5));
                EXPECT_EQ(column->has_finite_value_at(r), testing::generated_value(c, r)) << c << " " << r;
            }
        }
    }
    const model::ResidentLeanLog& alpha = *s.log(1);
    const auto* heel = alpha.metric_by_key("Heel Deg");
    ASSERT_NE(heel, nullptr);
    EXPECT_EQ(heel->source_kind, model::SourceKind::subset);
    EXPECT_EQ(heel->storage_mode, model::StorageMode::piecewise_constant);
    EXPECT_EQ(json::to_text(*heel->metadata), R"({"label":"Heel"})");
    // Expands the stored changes to one value for each of the 40 rows. Rows before the first
    // change are NaN, and each change then holds until the next: 12.5 from row 1 to 37, and -8.0
    // from row 38 to the end.
    std::vector<double> expanded = heel->dense_f64_values(40);
    EXPECT_TRUE(std::isnan(expanded[0]));
    EXPECT_EQ(expanded[1], 12.5);
    EXPECT_EQ(expanded[37], 12.5);
    EXPECT_EQ(expanded[38], -8.0);
    EXPECT_EQ(expanded[39], -8.0);
    const auto* vmg = alpha.metric_by_key("vmg");
    ASSERT_NE(vmg, nullptr);
    EXPECT_EQ(vmg->source_kind, model::SourceKind::derived);
    EXPECT_EQ(vmg->has_finite_value_at(1), 0.25);
    // A value that isn't finite comes back as an empty optional, not as NaN, so callers test for
    // presence.
    EXPECT_FALSE(vmg->has_finite_value_at(2));
    ASSERT_EQ(alpha.multiscale.count("v00"), 1u);
    // The stride of 2 turns 40 rows into 20 entries. Entry 3 stands for row 6, whose time is 600
    // ms after the start at 100 ms a row.
    const auto& level = alpha.multiscale.at("v00").levels.at(0);
    EXPECT_EQ(level.level_id, "l2");
    EXPECT_EQ(level.length, 20u);
    EXPECT_EQ(level.row_indexes->at(3), 6.0);
    EXPECT_EQ(level.timestamps->at(3), 1700000000600.0);
    EXPECT_EQ(alpha.derived_groups.at("performance"), (std::vector<std::string>{"vmg"}));
    // The session must be able to rebuild the auxiliary record in its portable form, equal to the
    // one it was restored from.
    const AuxiliaryState aux = alpha.auxiliary_snapshot();
    EXPECT_EQ(aux, snapshot.logs[0].auxiliary_state);
    EXPECT_TRUE(s.log(2)->multiscale.empty());
}

}  // namespace
}  // namespace tillerwise::core::portable_state
