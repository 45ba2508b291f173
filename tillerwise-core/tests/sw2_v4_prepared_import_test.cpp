// Re-encoding metadata rewrites of SW2 v4 files and the preparation of imported SW2 bytes of
// any version for the log cache.

#include "calculation_timing/calculation_timing.hpp"
#include "codec/blake3.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "sw2/file_version.hpp"
#include "sw2/provenance.hpp"
#include "sw2_legacy_fixture.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/metadata_rewrite.hpp"
#include "sw2_v4/prepared_import.hpp"
#include "sw2_v4_fixture.hpp"
#include "sw2_v4_log_builder.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::sw2_v4 {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes small logs in memory, passes the bytes to the metadata rewrite or the import
// preparation, and reopens the result to read back what was stored. The helpers exchange whole
// files as byte vectors, so provenance and metadata are checked as a later reader would find them
// and not as the writer returned them. Hashes tie the steps together: a rewritten file names the
// BLAKE3 of its parent, and a prepared import names that of the bytes it was given. The same write
// policy serves each encode, rewrite and preparation.
const Sw2V4WritePolicy kPolicy = Sw2V4WritePolicy::raw_all();

// Builds a 300-row v4 file with one dense column and one change series, so both storage modes pass
// through the code under test. `logName` is set after the caller's metadata and replaces a name
// given there; other members stay. A failed encode is recorded with EXPECT, because ASSERT cannot
// be used in a function that returns a value, and yields empty bytes.
Bytes encoded_log(json::Value meta = json::Value::object()) {
    testing::LogBuilder b(300);
    b.log.meta = std::move(meta);
    b.log.meta.set("logName", json::Value::string("Race 4"));
    b.dense("sog", [](uint32_t r) { return 5.f + 0.01f * static_cast<float>(r); })
        .change("heel", {0, 100}, {3.f, -4.f});
    auto out = encode_sw2_v4_columnar(b.log, kPolicy, canonical_columnar_provenance());
    EXPECT_TRUE(out.ok()) << out.error();
    return out ? out->bytes : Bytes{};
}

// `bytes` must open as a v4 file with provenance that decodes: the results are unwrapped right
// after a check that does not stop the function.
sw2::Sw2V4Provenance provenance_of(const Bytes& bytes) {
    auto file = open_sw2_v4_bytes(bytes, kDefaultDecodedCacheBudget);
    EXPECT_TRUE(file.ok());
    auto value = (*file)->provenance_value();
    return sw2::deserialize_sw2_v4_provenance_value(std::move(*value)).value();
}

json::Value metadata_of(const Bytes& bytes) {
    auto file = open_sw2_v4_bytes(bytes, kDefaultDecodedCacheBudget);
    EXPECT_TRUE(file.ok());
    return *(*file)->metadata_value();
}

// A v4 file whose stored boat number is not what normalisation derives.
Bytes file_with_raw_boat_number() {
    // The test writer takes metadata as bytes already encoded, so the string reaches the file just
    // as it is written here.
    testing::TestLog log = testing::small_log();
    json::Value meta = json::Value::object();
    meta.set("boatNumber", json::Value::string("not a number"));
    log.metadata = json::portable_binary::encode_canonical_value(meta).value();
    // Real provenance is stored because the repair extends it: the test finds "metadata-rewrite"
    // at the end of its transformations.
    log.provenance = json::portable_binary::encode_canonical_value(json::encode_value(canonical_columnar_provenance())).value();
    return testing::build_test_file(log).bytes;
}

// Flips one bit in the sixth stored byte of sog's values and leaves the directories, checksums and
// seal as they were. The file therefore still opens, and the damage shows up when the seal is
// verified. The argument is a copy, so the caller's bytes stay intact.
Bytes flip_raw_block_bit(Bytes bytes) {
    auto file = open_sw2_v4_bytes(bytes, kDefaultDecodedCacheBudget);
    // Block ids double as positions in `blocks()`, so the id held by the source can index it
    // directly.
    const Sw2V4BlockEntry& sog = (*file)->blocks()[(*file)->find_source("sog")->values_block_id];
    bytes[sog.stored_offset + 5] ^= 0x10;
    return bytes;
}

TEST(Sw2V4MetadataRewriteTest, RewritesChainTheirProvenance) {
    const Bytes source = encoded_log();
    json::Value meta = metadata_of(source);
    auto first = rewrite_sw2_v4_metadata_bytes(source, meta, kPolicy);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_NE(first->bytes, source);  // same metadata, new provenance
    meta.set("logName", json::Value::string("Renamed"));
    // Passed in as a string on purpose: the stored value must no longer be one, which shows that
    // the rewrite normalises its input.
    meta.set("boatNumber", json::Value::string("junk"));
    auto second = rewrite_sw2_v4_metadata_bytes(first->bytes, meta, kPolicy);
    ASSERT_TRUE(second.ok()) << second.error();

    const sw2::Sw2V4Provenance chain = provenance_of(second->bytes);
    EXPECT_EQ(chain.parent_sw2_version, 4u);
    // The parent is the file rewritten last, not the first source. Each link reaches one step
    // back, while the transformations pile up and the source format stays that of the first
    // encode.
    EXPECT_EQ(chain.parent_sw2_blake3, blake3_hex(codec::blake3(first->bytes)));
    EXPECT_EQ(chain.transformations, (std::vector<std::string>{"metadata-rewrite", "metadata-rewrite"}));
    EXPECT_EQ(chain.source_format, "canonical-columnar");
    const json::Value stored = metadata_of(second->bytes);
    EXPECT_EQ(stored.find("logName")->as_string(), "Renamed");
    EXPECT_FALSE(stored.find("boatNumber")->is_string());
    EXPECT_NE(stored.find("thumbnailPoints"), nullptr);
    EXPECT_EQ(second->report.row_count, 300u);
}

TEST(Sw2V4MetadataRewriteTest, RefusesWhatItCannotProve) {
    const Bytes v3 = sw2::testing::write_legacy_sw2({3, 5, {}, sw2::testing::core_columns(5)});
    const struct {
        Bytes bytes;
        const char* message;
    } cases[] = {
        {v3, "SW2 v4 metadata rewrite requires a version 4 source."},
        {Bytes{'n', 'o', 'p', 'e'}, "Unsupported SW2 file header."},
        {flip_raw_block_bit(encoded_log()), "SW2 v4 file seal digest mismatch."},
    };
    for (const auto& c : cases) {
        // The metadata is a plain empty object in all three cases, so each error comes from the
        // source bytes.
        auto r = rewrite_sw2_v4_metadata_bytes(c.bytes, json::Value::object(), kPolicy);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
}

// The preparation with the number of seal checks it ran.
std::pair<Result<Sw2V4PreparedImport>, int> prepare_counting_seals(const Bytes& bytes) {
    int seal_checks = 0;
    // The sink has to exist before the preparation starts, and the counter is read while it is
    // still in place. Other progress stages arrive here too and are passed over.
    calculation_timing::ScopedProgressSink sink([&](const calculation_timing::OperationProgress& p) {
        if (p.stage == "checking-file-seal") ++seal_checks;
    });
    auto prepared = prepare_imported_sw2_v4(bytes, kPolicy, {}, 1.8e12);
    return {std::move(prepared), seal_checks};
}

TEST(Sw2V4PreparedImportTest, VersionFourFilesPassThroughOrAreRepaired) {
    const Bytes clean = encoded_log();
    // Every file is verified once: the source, and a repaired file once more.
    auto [kept, kept_seals] = prepare_counting_seals(clean);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept_seals, 1);
    EXPECT_EQ(kept->source_blake3, blake3_hex(codec::blake3(clean)));
    EXPECT_EQ(kept->bytes, clean);
    EXPECT_EQ(kept->source_version, 4u);
    const json::Value& report = kept->report;
    EXPECT_EQ(report.find("schema")->as_string(), "TillerwiseSw2V4ImportPreparation/v1");
    EXPECT_TRUE(report.find("byteExact")->as_bool());
    EXPECT_FALSE(report.find("boatNumberRepaired")->as_bool());
    EXPECT_FALSE(report.find("transcoded")->as_bool());
    // These members are absent, not false, when the file passes through unchanged; a transcoded
    // file does carry a nested `report`.
    EXPECT_EQ(report.find("automaticWindSaved"), nullptr);
    EXPECT_EQ(report.find("report"), nullptr);
    EXPECT_EQ(report.find("logicalContentBlake3")->as_string().size(), 64u);
    EXPECT_EQ(report.find("logIntegrity")->find("contractName")->as_string(), "TillerwiseLogIntegrityResult");
    EXPECT_EQ(kept->summary.rows, 300u);
    // The three core columns are not listed, and the keys come sorted although sog was added
    // first.
    EXPECT_EQ(kept->summary.imported_value_keys, (std::vector<std::string>{"heel", "sog"}));
    EXPECT_EQ(kept->summary.thumbnail.source, "embedded");
    EXPECT_EQ(kept->log_integrity.checked_points, 300u);

    const Bytes raw_boat = file_with_raw_boat_number();
    auto [repaired, repaired_seals] = prepare_counting_seals(raw_boat);
    ASSERT_TRUE(repaired.ok()) << repaired.error();
    EXPECT_EQ(repaired_seals, 2);
    EXPECT_NE(repaired->bytes, raw_boat);
    EXPECT_FALSE(repaired->report.find("byteExact")->as_bool());
    EXPECT_TRUE(repaired->report.find("boatNumberRepaired")->as_bool());
    // The hash names the bytes that came in, even though different bytes go out.
    EXPECT_EQ(repaired->source_blake3, blake3_hex(codec::blake3(raw_boat)));
    EXPECT_FALSE(metadata_of(repaired->bytes).find("boatNumber")->is_string());
    EXPECT_EQ(provenance_of(repaired->bytes).transformations.back(), "metadata-rewrite");

    auto damaged = prepare_imported_sw2_v4(flip_raw_block_bit(clean), kPolicy, {}, 1.8e12);
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error(), "SW2 v4 file seal digest mismatch.");
}

TEST(Sw2V4PreparedImportTest, RaceCutSlicesGetTheirThumbnailRebuilt) {
    json::Value meta = json::Value::object();
    meta.set("raceCutSliceVersion", json::Value::unsigned_integer(1));
    auto slice = prepare_imported_sw2_v4(encoded_log(meta), kPolicy, {}, 1.8e12);
    ASSERT_TRUE(slice.ok()) << slice.error();
    EXPECT_EQ(slice->summary.thumbnail.source, "rebuilt");
    EXPECT_EQ(slice->summary.thumb_points, slice->summary.thumbnail.points);

    json::Value as_float = json::Value::object();
    // The marker counts as an unsigned integer, as above; the same number stored as floating point
    // does not make the log a slice.
    as_float.set("raceCutSliceVersion", json::Value::floating(1.0));
    EXPECT_FALSE(is_race_cut_slice_metadata(as_float));
}

TEST(Sw2V4PreparedImportTest, LegacyFilesAreTranscoded) {
    sw2::testing::LegacyFileSpec spec{3, 6, {sw2::testing::text_entry(1, "Team NZL")}, sw2::testing::core_columns(6)};
    spec.gzip = true;
    spec.columns.push_back({"SOG", 1, 3, sw2::testing::f32s({1, 2, 3, 4, 5, 6}), {}});
    const Bytes legacy = sw2::testing::write_legacy_sw2(spec);
    auto prepared = prepare_imported_sw2_v4(legacy, kPolicy, {}, 1.8e12);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_EQ(sw2::sw2_file_version(prepared->bytes).value(), 4u);
    EXPECT_EQ(prepared->source_version, 3u);
    // Taken over the legacy bytes as handed in, so it does not match the v4 bytes that come out.
    EXPECT_EQ(prepared->source_blake3, blake3_hex(codec::blake3(legacy)));
    const json::Value& report = prepared->report;
    EXPECT_TRUE(report.find("transcoded")->as_bool());
    EXPECT_FALSE(report.find("byteExact")->as_bool());
    // Only the v4 path reports on the boat number; here the member is absent, whereas a kept v4
    // file has it as false.
    EXPECT_EQ(report.find("boatNumberRepaired"), nullptr);
    EXPECT_EQ(report.find("sourceVersion")->as_unsigned(), 3u);
    EXPECT_EQ(report.find("report")->find("schema")->as_string(), "TillerwiseSw2V4EncodeResult/v1");
    const sw2::Sw2V4Provenance provenance = provenance_of(prepared->bytes);
    EXPECT_EQ(provenance.source_format, "sw2-v3");
    EXPECT_EQ(provenance.transformations, (std::vector<std::string>{"legacy-sw2-columnar-decode"}));
    EXPECT_EQ(prepared->meta_only.rows_count, 6u);
    EXPECT_EQ(prepared->summary.rows, 6u);
    EXPECT_EQ(prepared->log_integrity.checked_points, 6u);
}

}  // namespace
}  // namespace tillerwise::core::sw2_v4
