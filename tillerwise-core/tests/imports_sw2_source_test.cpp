// The SW2 route of the import: version 4 sources verified and kept, version 1-3 sources
// transcoded, metadata patches written into the file, the saved-open payload mode.

#include "calculation_timing/calculation_timing.hpp"
#include "codec/blake3.hpp"
#include "imports/source_import.hpp"
#include "json/writer.hpp"
#include "sw2/file_version.hpp"
#include "sw2_legacy_fixture.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4_log_builder.hpp"

#include "contract_outcome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

using Bytes = std::vector<uint8_t>;
using json::Value;
using testing::parse_or_die;

// Runs SW2 sources built in memory through parse_native_import_source and compares the returned
// bytes, diagnostics, metadata and summary. The tests go through one import helper, which fixes
// the provider, the file name and this time value, so that only the bytes, the patch and the
// payload mode vary. An unpatched version 4 source must come back unchanged, while a patch or an
// older version yields a new file. Where a patch is written, the result is opened again to see
// what the file itself holds.
constexpr double kNow = 1.8e12;

// 120 rows from 1.7e12 in 1 s steps, titled by its header only.
Bytes v4_source(const std::string& title) {
    sw2_v4::testing::LogBuilder b(120);
    // With the metadata emptied, the logName and logKind seen in the results cannot have been
    // copied from the source; only the title is given.
    b.log.meta = Value::object();
    b.log.meta.set("headerTitle", Value::string(title));
    // sog rises from 4.0 to 6.38 over the 120 rows; leg is a change source, 1 from row 0 and 2
    // from row 60.
    b.dense("sog", [](uint32_t r) { return 4.f + 0.02f * static_cast<float>(r); }).change("leg", {0, 60}, {1.f, 2.f});
    auto out = sw2_v4::encode_sw2_v4_columnar(b.log, sw2_v4::Sw2V4WritePolicy::raw_all(),
                                              sw2_v4::canonical_columnar_provenance());
    // Only recorded here, since a fatal assertion needs a function returning void; the caller then
    // gets empty bytes.
    EXPECT_TRUE(out) << out.error();
    return out ? out->bytes : Bytes{};
}

Bytes v2_source() {
    sw2::testing::LegacyFileSpec spec{2, 6, {}, sw2::testing::core_columns(6)};
    // Six values for six rows, next to the core columns of the same length.
    spec.columns.push_back({"SOG", 1, 3, sw2::testing::f32s({1, 2, 3, 4, 5, 6}), {}});
    return sw2::testing::write_legacy_sw2(spec);
}

// Takes the bytes by value, so a test can pass its source and still compare it with the result
// afterwards. A patch or mode left out reaches the request as absent, not as an empty value.
Result<NativeImportSourceResult> import(Bytes bytes, std::optional<Value> patch = std::nullopt,
                                        std::optional<std::string> mode = std::nullopt) {
    NativeImportSourceRequest request;
    // The leading space and the capitals are deliberate: the request must still find the SW2
    // route, and the result reports the plain "sw2".
    request.provider_id = " SW2";
    request.file_name = "log.sw2";
    request.bytes = std::move(bytes);
    request.metadata_patch = std::move(patch);
    request.payload_mode = std::move(mode);
    return parse_native_import_source(std::move(request), kNow);
}

std::string source_member(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    // Separates a missing member from one that is null, which would be written as "null".
    return v ? json::to_text(*v) : "(absent)";
}

// Reads the metadata back from the encoded file, so a patch that reached only the returned meta
// and not the bytes would be caught.
Value file_metadata(const Bytes& bytes) {
    auto file = sw2_v4::open_sw2_v4_bytes(bytes, sw2_v4::kDefaultDecodedCacheBudget);
    EXPECT_TRUE(file) << file.error();
    return file ? *(*file)->metadata_value() : Value();
}

TEST(ImportSw2Source, VersionFourSourceIsKeptByteForByte) {
    const Bytes source = v4_source("Race 1");
    auto result = import(source, std::nullopt, std::string("raw"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->provider_id, "sw2");
    EXPECT_TRUE(result->native);
    EXPECT_TRUE(result->split_outputs.empty());
    EXPECT_EQ(result->bytes, source);

    const Value& d = result->diagnostics;
    EXPECT_EQ(source_member(d, "schema"), R"("TillerwiseNativeSw2Import/v1")");
    EXPECT_EQ(source_member(d, "providerId"), R"("sw2")");
    EXPECT_EQ(source_member(d, "sourceVersion"), "4");
    EXPECT_EQ(source_member(d, "canonicalVersion"), "4");
    // The digest covers the whole source as handed in.
    EXPECT_EQ(source_member(d, "sourceBlake3"), '"' + sw2_v4::blake3_hex(codec::blake3(source)) + '"');
    EXPECT_EQ(source_member(d, "transcoded"), "false");
    EXPECT_EQ(source_member(d, "metadataPatched"), "false");
    EXPECT_EQ(source_member(d, "byteExact"), "true");
    EXPECT_EQ(source_member(d, "automaticWindSaved"), "false");
    EXPECT_EQ(source_member(*d.find("preparation"), "schema"), R"("TillerwiseSw2V4ImportPreparation/v1")");
    EXPECT_EQ(source_member(*d.find("logIntegrity"), "contractName"), R"("TillerwiseLogIntegrityResult")");
    // Keys of the diagnostics object come out sorted.
    const std::string text = json::to_text(d);
    // Compares positions in the written text, which shows the order of the keys as a reader of the
    // JSON gets them.
    EXPECT_LT(text.find("\"automaticWindSaved\""), text.find("\"byteExact\""));
    EXPECT_LT(text.find("\"preparation\""), text.find("\"schema\""));

    // The source has only a headerTitle, so the name was taken from there.
    EXPECT_EQ(source_member(result->meta, "logName"), R"("Race 1")");
    EXPECT_EQ(source_member(result->meta, "logKind"), R"("boat")");
    EXPECT_EQ(source_member(result->summary, "rows"), "120");
    // 120 rows in steps of one second end 119 × 1000 ms after the start.
    EXPECT_EQ(source_member(result->summary, "coverage"),
              json::to_text(parse_or_die(R"({"endTs":1700000119000.0,"startTs":1700000000000.0})")));
    // The keys are sorted: the builder was given sog first, yet leg leads. The core columns are
    // not listed.
    EXPECT_EQ(source_member(result->summary, "importedValueKeys"), R"(["leg","sog"])");
}

TEST(ImportSw2Source, PatchIsWrittenIntoTheFile) {
    const Bytes source = v4_source("Race 2");
    // Each of the two files (the source and the patched one) has its seal checked once.
    int seal_checks = 0;
    // The lambda is called at once so that the sink ends with the import. The file opened later to
    // read its metadata then cannot add to the count.
    auto result = [&] {
        calculation_timing::ScopedProgressSink sink([&](const calculation_timing::OperationProgress& p) {
            if (p.stage == "checking-file-seal") ++seal_checks;
        });
        return import(source, parse_or_die(R"({"teamName":"Blue","logName":"Renamed","comments":"  "})"));
    }();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(seal_checks, 2);
    EXPECT_NE(result->bytes, source);
    EXPECT_EQ(source_member(result->diagnostics, "metadataPatched"), "true");
    EXPECT_EQ(source_member(result->diagnostics, "byteExact"), "false");
    // After patching, the digest still names the source that was handed in, not the file that was
    // written.
    EXPECT_EQ(source_member(result->diagnostics, "sourceBlake3"), '"' + sw2_v4::blake3_hex(codec::blake3(source)) + '"');
    const Value stored = file_metadata(result->bytes);
    EXPECT_EQ(source_member(stored, "teamName"), R"("Blue")");
    EXPECT_EQ(source_member(stored, "logName"), R"("Renamed")");
    EXPECT_EQ(source_member(stored, "comments"), "(absent)");  // a blank patch value changes nothing
    // The returned meta has to agree with the metadata stored in the file, here the patched name
    // instead of the header title.
    EXPECT_EQ(source_member(result->meta, "logName"), R"("Renamed")");
    EXPECT_EQ(source_member(result->summary, "rows"), "120");
}

TEST(ImportSw2Source, VersionTwoSourceIsTranscoded) {
    const Bytes source = v2_source();
    auto result = import(source);
    ASSERT_TRUE(result) << result.error();
    // The version is read from the returned bytes themselves, not taken from the diagnostics.
    EXPECT_EQ(sw2::sw2_file_version(result->bytes).value(), 4u);
    const Value& d = result->diagnostics;
    EXPECT_EQ(source_member(d, "sourceVersion"), "2");
    EXPECT_EQ(source_member(d, "canonicalVersion"), "4");
    EXPECT_EQ(source_member(d, "transcoded"), "true");
    EXPECT_EQ(source_member(d, "byteExact"), "false");
    EXPECT_EQ(source_member(d, "sourceBlake3"), '"' + sw2_v4::blake3_hex(codec::blake3(source)) + '"');
    EXPECT_EQ(source_member(*d.find("preparation"), "transcoded"), "true");
    EXPECT_EQ(source_member(result->summary, "rows"), "6");
    // Six rows one second apart: the timestamps survive the transcoding, and the last lies 5000 ms
    // after the first.
    EXPECT_EQ(source_member(result->summary, "coverage"),
              json::to_text(parse_or_die(R"({"endTs":1700000005000.0,"startTs":1700000000000.0})")));
}

TEST(ImportSw2Source, SavedOpenModeAndFailures) {
    const Bytes source = v4_source("Race 3");
    // In this mode the import behaves as a plain open. The patch is accepted but not applied: the
    // bytes stay equal to the source and teamName appears nowhere in the meta.
    auto opened = import(source, parse_or_die(R"({"teamName":"Ignored"})"), std::string("saved-open-v1"));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->bytes, source);
    EXPECT_EQ(source_member(opened->diagnostics, "schema"), R"("TillerwiseSavedLogOpenPreparation/v1")");
    EXPECT_EQ(source_member(opened->meta, "teamName"), "(absent)");

    Bytes damaged = source;
    // One flipped bit in the middle of the file. Which structure it hits depends on the layout, so
    // the test asks for a failure without fixing its message.
    damaged[damaged.size() / 2] ^= 0x01;
    const struct {
        Bytes bytes;
        std::string message;
    } cases[] = {
        {{1, 2, 3}, "Unsupported SW2 file header."},
        {damaged, ""},  // whatever the reader or the seal check says, unchanged
    };
    for (const auto& c : cases) {
        auto r = import(c.bytes);
        ASSERT_FALSE(r);
        if (!c.message.empty()) {
            EXPECT_EQ(r.error(), c.message);
        }
        // Holds for both cases: a failed import has to say something.
        EXPECT_FALSE(r.error().empty());
    }
}

}  // namespace
}  // namespace tillerwise::core::imports
