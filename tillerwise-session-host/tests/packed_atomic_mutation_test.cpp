// The packed atomic mutation envelope reader: every header, directory and column check, and the
// request it rebuilds.

#include "packed_atomic_mutation/packed_atomic_mutation.hpp"
#include "tests/packed_atomic_mutation_fixture.hpp"

#include "base/le_bytes.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::host::packed_atomic_mutation {
namespace {

namespace json = core::json;

// Packs a valid batch into an envelope, spoils one aspect of it and compares the reader's message,
// or compares the request rebuilt from a good envelope. Batch holds the directory and data as
// editable members; its envelope method encodes and frames them first and applies patch_bytes
// last, so header damage acts on finished bytes. The outcome helper reduces a read to one string
// for the case tables. Further tests read truncated input, a stored envelope and the directory's
// object and array forms. JSON literals become values here, where a parse failure is recorded and
// yields a default value.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v ? std::move(v).value() : json::Value();
}

// Builds a consistent descriptor, which a case can then spoil in one member. The offset counts
// from the start of the data area, not of the envelope, and the last member is the alignment of 8.
PackedAtomicMutationField column(uint64_t mutation, std::string name, std::string scalar, uint64_t count, uint64_t offset,
                                 std::optional<uint64_t> validity = std::nullopt, uint64_t validity_length = 0) {
    // The byte length follows from the count: 9 values of f32 give 36 bytes and 2 of f64 give 16.
    // Scalar names other than f64 count as 4 bytes wide.
    const uint64_t size = scalar == "f64" ? 8 : 4;
    return {mutation, std::move(name), std::move(scalar), count, offset, count * size, validity, validity_length, 8};
}

// A batch of two mutations: values (9 f32, the third missing), indexes and timestamps of the
// first, the multiscale row indexes of the second.
struct Batch {
    std::string contract_name{kDirectoryContractName};
    uint32_t contract_version = kDirectoryContractVersion;
    // The arrays that travel as columns are left out of this JSON, because the reader rejects a
    // column whose value is also present inline.
    json::Value request = parse(
        R"({"contractName":"TillerwiseCoreSessionAtomicMutationBatchRequest","contractVersion":1,"transactionId":"t1",)"
        R"("expectedModelRevision":3,"mutations":[{"command":"setValueColumn","logId":"a"},)"
        R"({"command":"replaceMultiscaleLevel","multiscaleLevel":{"levelId":"L1"}}]})");
    // Byte ranges in the data area: values 0 to 36, their bitmap 40 to 42, indexes 48 to 56,
    // timestamps 56 to 72 and row indexes 72 to 76. Nine values need two bitmap bytes at one bit
    // each. Column offsets are multiples of 8, and the gaps are allowed. The cases below address
    // these entries by position.
    std::vector<PackedAtomicMutationField> fields = {
        column(0, "values", "f32", 9, 0, 40, 2),
        column(0, "indexes", "i32", 2, 48),
        column(0, "timestamps", "f64", 2, 56),  // touches the end of the indexes
        column(1, "multiscaleRowIndexes", "i32", 1, 72),
    };
    // Ends right behind the last column, 72 + 4, so a longer row index column runs past the data.
    std::vector<uint8_t> data = std::vector<uint8_t>(76, 0);
    // Runs on the finished envelope, for damage to the header that the directory members cannot
    // express.
    std::function<void(std::vector<uint8_t>&)> patch_bytes;

    Batch() {
        // Value i is 0.5 + i, except the third, which is NaN. Such fractions are exact in f32, so
        // the restored text has no rounding digits.
        for (int i = 0; i < 9; ++i) put_f32(4 * i, i == 2 ? std::nanf("") : 0.5f + static_cast<float>(i));
        // One bit for each value, lowest bit first: 0xFB is 11111011, so bit 2, the third value,
        // is marked missing. The next byte holds the bit of the ninth value.
        data[40] = 0xFB;
        data[41] = 0x01;
        put_i32(48, -7);
        // The largest int32, beside a negative one, shows that the full signed range survives.
        put_i32(52, 2147483647);
        // The quarter would be lost in an f32, so this also proves that timestamps are read at
        // full width.
        put_f64(56, 1700000000000.25);
        put_f64(64, -1.0);
        put_i32(72, 5);
    }
    // Copying the bytes works at any offset and avoids a cast from the byte buffer to another
    // type. The caller must keep the offset plus the value size inside the data, since nothing is
    // checked.
    void put_f32(std::size_t at, float v) { std::memcpy(&data[at], &v, 4); }
    void put_i32(std::size_t at, int32_t v) { std::memcpy(&data[at], &v, 4); }
    void put_f64(std::size_t at, double v) { std::memcpy(&data[at], &v, 8); }

    std::vector<uint8_t> envelope() const {
        // The directory is put together from the current members on each call, so edits made after
        // construction take effect.
        std::vector<uint8_t> out = testing::packed_atomic_mutation_envelope(
            PackedAtomicMutationDirectory{contract_name, contract_version, request, fields}, data);
        // No size or offset is recalculated after the patch, so a changed header stays
        // inconsistent with the bytes behind it.
        if (patch_bytes) patch_bytes(out);
        return out;
    }
};

// Operation, code and empty diagnostics are the same for every failure and are checked here once.
// Only the detail differs, so that is what the tables compare.
std::string outcome(const std::vector<uint8_t>& envelope) {
    auto r = read_packed_atomic_mutation_envelope(envelope);
    if (r) return "ok";
    EXPECT_EQ(r.error().operation, "applyAtomicMutationBatchPacked");
    EXPECT_EQ(r.error().code, "invalid_binary");
    EXPECT_TRUE(r.error().diagnostics.empty());
    return r.error().detail;
}

// Writes the lowest byte first, as the header does. Behind the 8 magic bytes the header has the
// version at 8, its own size at 10, the directory length at 12, the data offset at 16 and the
// total length at 24.
void put_u64_at(std::vector<uint8_t>& bytes, std::size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(PackedAtomicMutation, RestoresEveryColumnIntoTheRequest) {
    const Batch batch;
    auto request = read_packed_atomic_mutation_envelope(batch.envelope());
    ASSERT_TRUE(request.ok()) << request.error().detail;
    // The text is written with sorted keys, so restored arrays appear among the inline members by
    // name. The value marked missing becomes null, and multiscaleRowIndexes is placed inside
    // multiscaleLevel under the shorter key rowIndexes.
    EXPECT_EQ(json::to_text(*request),
              R"({"contractName":"TillerwiseCoreSessionAtomicMutationBatchRequest","contractVersion":1,)"
              R"("expectedModelRevision":3,"mutations":[{"command":"setValueColumn","indexes":[-7,2147483647],)"
              R"("logId":"a","timestamps":[1700000000000.25,-1.0],"values":[0.5,1.5,null,3.5,4.5,5.5,6.5,7.5,8.5]},)"
              R"({"command":"replaceMultiscaleLevel","multiscaleLevel":{"levelId":"L1","rowIndexes":[5]}}],)"
              R"("transactionId":"t1"})");

    // A present value that is not finite is restored as null too; without a bitmap all are present.
    Batch infinite;
    infinite.put_f32(0, std::numeric_limits<float>::infinity());
    // Offset and length are cleared as a pair, since a validity length without an offset is an
    // error.
    infinite.fields[0].validity_offset.reset();
    infinite.fields[0].validity_length = 0;
    auto restored = read_packed_atomic_mutation_envelope(infinite.envelope());
    ASSERT_TRUE(restored.ok()) << restored.error().detail;
    const json::Value& values = *restored->find("mutations")->as_array()[0].find("values");
    EXPECT_TRUE(values.as_array()[0].is_null());
    EXPECT_TRUE(values.as_array()[2].is_null());  // the NaN bit pattern, now unmarked
    EXPECT_EQ(values.as_array()[1].as_float(), 1.5);

    // No packed arrays: the request passes through unchanged.
    Batch plain;
    // Without descriptors and data the envelope ends at its data offset, which is still a valid
    // layout.
    plain.fields.clear();
    plain.data.clear();
    auto unchanged = read_packed_atomic_mutation_envelope(plain.envelope());
    ASSERT_TRUE(unchanged.ok());
    EXPECT_EQ(*unchanged, plain.request);
}

// One spoiled batch and the complete detail text expected for it. The edit may change members
// directly or install a patch for the finished bytes.
struct Case {
    const char* name;
    std::function<void(Batch&)> edit;
    std::string_view detail;
};

// A spoiled batch often breaks more than one rule, so the rows also depend on the order of the
// checks. Moving a check in the reader can change which message a row gets.
TEST(PackedAtomicMutation, EveryCheckHasItsMessage) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // In the header rows, 36 fails as a data offset because it is not a multiple of 8. The offset
    // past the end is rounded to a multiple of 8 so that alignment passes: the envelope is 4 bytes
    // over such a multiple, and the formula gives 4 more than its size. Setting byte 13 to 0x10
    // makes the directory length at least 4096, beyond the data offset.
    const std::vector<Case> cases = {
        // Header.
        {"bad magic", [](Batch& b) { b.patch_bytes = [](auto& e) { e[7] = '2'; }; }, "Packed mutation magic is invalid"},
        {"version", [](Batch& b) { b.patch_bytes = [](auto& e) { e[8] = 2; }; },
         "Packed mutation version or header size is unsupported"},
        {"header size", [](Batch& b) { b.patch_bytes = [](auto& e) { e[10] = 33; }; },
         "Packed mutation version or header size is unsupported"},
        {"total length one short",
         [](Batch& b) { b.patch_bytes = [](auto& e) { put_u64_at(e, 24, e.size() - 1); }; },
         "Packed mutation total length or data alignment is invalid"},
        {"data offset 36", [](Batch& b) { b.patch_bytes = [](auto& e) { put_u64_at(e, 16, 36); }; },
         "Packed mutation total length or data alignment is invalid"},
        {"data offset past the end",
         [](Batch& b) { b.patch_bytes = [](auto& e) { put_u64_at(e, 16, (e.size() + 8) / 8 * 8); }; },
         "Packed mutation directory range is invalid"},
        {"directory past the data offset", [](Batch& b) { b.patch_bytes = [](auto& e) { e[13] = 0x10; }; },
         "Packed mutation directory range is invalid"},
        // Directory.
        {"contract name", [](Batch& b) { b.contract_name = "TillerwisePackedAtomicMutationBatchX"; },
         "Packed mutation directory contract is unsupported"},
        {"contract version", [](Batch& b) { b.contract_version = 2; }, "Packed mutation directory contract is unsupported"},
        {"request not an object", [](Batch& b) { b.request = json::Value::array(); },
         "Packed mutation request mutations are missing"},
        {"mutations not an array", [](Batch& b) { b.request.set("mutations", json::Value::object()); },
         "Packed mutation request mutations are missing"},
        // Descriptors.
        {"alignment", [](Batch& b) { b.fields[1].alignment = 4; }, "Packed mutation field alignment is invalid"},
        {"offset not a multiple of 8", [](Batch& b) { b.fields[1].relative_offset = 52; },
         "Packed mutation field alignment is invalid"},
        {"owner index", [](Batch& b) { b.fields[1].mutation_index = 2; }, "Packed mutation field owner is out of bounds"},
        {"owner not an object",
         [](Batch& b) { b.request.find("mutations")->as_array()[1] = json::Value::string("x"); },
         "Packed mutation field owner is out of bounds"},
        {"owner duplicated", [](Batch& b) { b.fields.push_back(column(0, "indexes", "i32", 0, 80)); },
         "Packed mutation field owner is duplicated"},
        {"column overflow",
         [](Batch& b) {
             // The largest multiple of 8 in 64 bits, so the alignment check passes. Adding the
             // length of 16 would wrap round to 8, which would look like a range inside the data.
             b.fields[1].relative_offset = max - 7;
             b.fields[1].byte_length = 16;
         },
         "Packed mutation field range overflows"},
        {"column past the data", [](Batch& b) { b.fields[3].byte_length = 8; },
         "Packed mutation field range is out of bounds"},
        {"validity overflow", [max](Batch& b) { b.fields[0].validity_offset = max; },
         "Packed mutation validity range overflows"},
        {"validity past the data", [](Batch& b) { b.fields[0].validity_offset = 75; },
         "Packed mutation validity range is out of bounds"},
        {"unknown field", [](Batch& b) { b.fields[1].field = "colors"; }, "Packed mutation field colors is unknown"},
        {"multiscale without level", [](Batch& b) { b.fields[3].mutation_index = 0; },
         "Packed multiscale field owner is missing"},
        {"multiscale level not an object",
         [](Batch& b) {
             // The level is present but is an array, so there is no object to receive the row
             // indexes. It gets the same message as a missing level.
             b.request.find("mutations")->as_array()[1].set("multiscaleLevel", json::Value::array());
         },
         "Packed multiscale field owner is missing"},
        {"values declared f64", [](Batch& b) { b.fields[0].scalar_type = "f64"; },
         "Packed mutation f32 descriptor is inconsistent"},
        {"f32 byte length", [](Batch& b) { b.fields[0].byte_length = 32; }, "Packed mutation f32 descriptor is inconsistent"},
        {"count whose byte length overflows",
         [](Batch& b) {
             // 2^62 elements of 4 bytes are 2^64, which wraps to 0 and would equal the byte length
             // set below. The count must be refused by an overflow check before the two are
             // compared.
             b.fields[1].count = uint64_t{1} << 62;
             b.fields[1].byte_length = 0;
         },
         "Packed mutation i32 descriptor is inconsistent"},
        {"validity length", [](Batch& b) { b.fields[0].validity_length = 1; },
         "Packed mutation validity length is inconsistent"},
        {"validity length without offset", [](Batch& b) { b.fields[0].validity_offset.reset(); },
         "Packed mutation validity offset is missing"},
        {"i32 with validity", [](Batch& b) { b.fields[1].validity_length = 1; },
         "Packed mutation i32 fields cannot have validity bytes"},
        {"f64 with validity", [](Batch& b) { b.fields[2].validity_offset = 74; },
         "Packed mutation f64 fields cannot have validity bytes"},
        {"timestamps declared i32", [](Batch& b) { b.fields[2].scalar_type = "i32"; },
         "Packed mutation f64 descriptor is inconsistent"},
        {"NaN timestamp", [](Batch& b) { b.put_f64(64, std::nan("")); }, "Packed mutation timestamp must be finite"},
        {"infinite multiscale timestamp",
         [](Batch& b) {
             // Makes room for one f64 at 80, since 80 + 8 is 88. Without it the range check would
             // answer instead of the finiteness check.
             b.data.resize(88, 0);
             b.fields[3] = column(1, "multiscaleTimestamps", "f64", 1, 80);
             b.put_f64(80, -std::numeric_limits<double>::infinity());
         },
         "Packed mutation timestamp must be finite"},
        {"inline values kept",
         [](Batch& b) { b.request.find("mutations")->as_array()[0].set("values", json::Value::array()); },
         "Packed mutation field values duplicates an inline value"},
        {"inline multiscale row indexes kept",
         [](Batch& b) {
             // The key is present with only a default value, and that already counts as inline:
             // the rule looks at the presence of the key.
             b.request.find("mutations")->as_array()[1].find("multiscaleLevel")->set("rowIndexes", json::Value());
         },
         "Packed mutation field multiscaleRowIndexes duplicates an inline value"},
        {"columns share bytes", [](Batch& b) { b.fields[1].relative_offset = 56; }, "Packed mutation fields overlap"},
        {"bitmap inside a column", [](Batch& b) { b.fields[0].validity_offset = 32; }, "Packed mutation fields overlap"},
        {"empty range strictly inside a column", [](Batch& b) { b.fields.push_back(column(1, "values", "f32", 0, 8)); },
         "Packed mutation fields overlap"},
    };
    for (const Case& c : cases) {
        // A new batch for each row, so neither edits nor patches carry over.
        Batch batch;
        c.edit(batch);
        EXPECT_EQ(outcome(batch.envelope()), c.detail) << c.name;
    }
}

TEST(PackedAtomicMutation, AcceptsTouchingRangesAndUnalignedBitmaps) {
    Batch batch;
    batch.fields[0].validity_offset = 36;  // right behind its column, not on an 8-byte boundary
    // The bitmap is repeated at its new place. The old copy at 40 stays in the data, but no
    // descriptor refers to it, so bytes 38 to 48 are now a free gap.
    batch.data[36] = 0xFB;
    batch.data[37] = 0x01;
    // It belongs to mutation 1 because mutation 0 already has a values column, and a second one
    // there would be a duplicate. An empty range is refused only strictly inside another one, as
    // in the last case of the table above.
    batch.fields.push_back(column(1, "values", "f32", 0, 40));  // empty, at the start of a free gap
    EXPECT_EQ(outcome(batch.envelope()), "ok");
}

TEST(PackedAtomicMutation, TruncatedAndUndecodableEnvelopes) {
    const std::vector<uint8_t> full = Batch().envelope();
    // One byte less than the 32-byte header.
    EXPECT_EQ(outcome(std::vector<uint8_t>(full.begin(), full.begin() + 31)), "Packed mutation envelope is truncated");
    EXPECT_EQ(outcome({}), "Packed mutation envelope is truncated");

    // A correct header over an empty directory: the decoder refuses zero bytes.
    std::vector<uint8_t> empty = {'T', 'W', 'A', 'M', 'B', '0', '0', '1', 1, 0, 32, 0, 0, 0, 0, 0};
    // The data offset and the total length are both 32 and the directory length is 0, so every
    // header check passes and the decoder is reached.
    core::append_u64_le(empty, 32);
    core::append_u64_le(empty, 32);
    const std::string empty_detail = outcome(empty);
    // Only the prefix is compared, because the rest of the text comes from the binary decoder.
    EXPECT_EQ(empty_detail.rfind("Packed mutation directory is invalid: ", 0), 0u) << empty_detail;

    // A directory value of the wrong shape.
    const std::vector<uint8_t> bad = testing::packed_atomic_mutation_envelope(parse(R"({"contractName":1})"), {});
    EXPECT_EQ(outcome(bad),
              "Packed mutation directory schema is invalid: invalid type: integer `1`, expected a string");
}

// The page's writer made this envelope (assets/tests/unit checks the same bytes).
TEST(PackedAtomicMutation, ReadsTheEnvelopeThePageWrites) {
    // The macro must be a string literal for the path to be joined to it at compile time. Binary
    // mode keeps the bytes free of newline translation.
    std::ifstream in(TW_HOST_FIXTURES "/packed_atomic_mutation_batch.twamb", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> envelope((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing file reads as empty and stops the test here, with a size mismatch instead of a
    // misleading decode error.
    ASSERT_EQ(envelope.size(), 1380u);
    auto request = read_packed_atomic_mutation_envelope(envelope);
    ASSERT_TRUE(request.ok()) << request.error().detail;
    // One value is null and the level has both row indexes and timestamps, so the stored bytes
    // cover a bitmap and both multiscale columns.
    EXPECT_EQ(json::to_text(*request),
              R"({"contractName":"TillerwiseCoreSessionAtomicMutationBatchRequest","contractVersion":1,)"
              R"("expectedModelRevision":3,"mutations":[{"command":"setValueColumn","indexes":[0,2],"logId":"a",)"
              R"("values":[1.5,null,3.0]},{"command":"replaceMultiscaleLevel","multiscaleLevel":{"levelId":"L1",)"
              R"("rowIndexes":[4],"timestamps":[1000.5]}}],"transactionId":"t1"})");
}

// The directory's own reader: object and array forms.
TEST(PackedAtomicMutation, DirectoryContractForms) {
    // Both helpers parse first and then decode from the value, so the expected messages carry no
    // positions.
    const auto read = [](std::string_view text) {
        auto r = json::decode_value<PackedAtomicMutationDirectory>(parse(text));
        return r ? std::string("ok") : r.error().text();
    };
    const auto field = [](std::string_view text) {
        auto r = json::decode_value<PackedAtomicMutationField>(parse(text));
        return r ? std::string("ok") : r.error().text();
    };
    // The validity offset may be left out altogether. The next case writes it as null and drops
    // the validity length, which is required.
    EXPECT_EQ(field(R"({"mutationIndex":0,"field":"values","scalarType":"f32","count":1,"relativeOffset":0,)"
                    R"("byteLength":4,"validityLength":0,"alignment":8})"),
              "ok");
    EXPECT_EQ(field(R"({"mutationIndex":0,"field":"values","scalarType":"f32","count":1,"relativeOffset":0,)"
                    R"("byteLength":4,"validityOffset":null,"alignment":8})"),
              "missing field `validityLength`");
    // The bad value is reported although the other members are missing, as it is met first.
    EXPECT_EQ(field(R"({"mutationIndex":-1})"), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(field(R"({"mutationIndex":1.5})"), "invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(field(R"([0,"values","f32",1,0,4,null,0,8])"), "ok");
    // Without the null, the last two numbers move up into the validity offset and length, so the
    // alignment is the element found missing after 8.
    EXPECT_EQ(field(R"([0,"values","f32",1,0,4,0,8])"),
              "invalid length 8, expected struct PackedAtomicMutationField with 9 elements");
    EXPECT_EQ(read(R"(["TillerwisePackedAtomicMutationBatch",1,{"mutations":[]},[]])"), "ok");
    EXPECT_EQ(read(R"(["TillerwisePackedAtomicMutationBatch",1,{}])"),
              "invalid length 3, expected struct PackedAtomicMutationDirectory with 4 elements");
    // A surplus element is an error of its own, with a different wording from that for too few
    // elements.
    EXPECT_EQ(read(R"(["TillerwisePackedAtomicMutationBatch",1,{},[],0])"), "invalid length 5, expected fewer elements in array");
}

}  // namespace
}  // namespace tillerwise::host::packed_atomic_mutation
