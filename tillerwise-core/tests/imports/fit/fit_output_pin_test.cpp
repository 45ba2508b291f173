// The whole FIT import to SW2 v4 pinned by digests: the SW2 bytes, the metadata with its source
// archive, the summary and the parser diagnostics of a writer-made file that uses every feature of
// the import, and of the real device logs (TW_REAL_LOGS); and the source archive alone, in its
// stored (canonical portable binary) and its JSON text form, of those files and of a file of
// byte arrays. A change of any output byte fails here.

#include "codec/hex.hpp"
#include "codec/sha256.hpp"
#include "fit_writer.hpp"
#include "imports/fit/fit_import.hpp"
#include "imports/source_import.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tillerwise::core::imports::fit {
namespace {

using testing::FitWriter;
using testing::FitWriteValue;
namespace base = testing::base;

// Base time in Unix seconds for both fixtures. Every record time is an offset from it, so changing
// it moves the digests of both.
constexpr int64_t kPinT0 = 1717243200;  // 2024-06-01T12:00:00Z
// 2025-01-01T00:00:00Z in milliseconds, handed to the import as its current time so that the
// result cannot depend on the day the test runs.
constexpr double kPinNowMs = 1735689600000.0;

// Scales degrees so that 180 maps to 2^31: 1 degree gives 11930465 and -90 gives -1073741824,
// stored as 0xC0000000. The step through uint32_t keeps the upper 32 bits zero; a direct cast from
// a negative int32_t would sign-extend. Inputs must stay below 180, since 2^31 does not fit an
// int32_t.
uint64_t pin_semicircles(double degrees) {
    return static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(std::llround(degrees / 180.0 * 2147483648.0))));
}

// File id, developer descriptions (a true COG and a text field), records in both architectures
// with speed / enhanced speed variants, arrays, floats, 64-bit integers, a string, compressed
// timestamps, records without time or at (0, 0), a timer event, a lap, and a chained second file
// whose times go backwards.
std::vector<uint8_t> pin_fixture() {
    FitWriter a;
    a.define(0, 0, {{0, 1, base::kEnum}, {1, 2, base::kUint16}, {2, 2, base::kUint16}, {3, 4, base::kUint32z},
                    {4, 4, base::kUint32}});
    // Values go in the order of the fields in the matching definition, here five for local type 0.
    a.data(0, {4, 1, 1169, 3812345678u, testing::fit_seconds(kPinT0)});
    // These descriptions come before the data that uses them: the definition of local type 2
    // refers to fields 1 and 2 of developer index 0, with sizes 2 and 1 matching the sint16 and
    // uint8 given here.
    a.describe(1, 0, 1, base::kSint16, "True COG", "deg");
    a.describe(1, 0, 2, base::kUint8, "Crew Note", "");
    // Message 20 is a record. Each entry is field number, size in bytes, base type, so field 91
    // with 3 bytes of uint8 is an array of three. The second list holds the developer fields as
    // number, size, developer index; their values follow the twelve ordinary ones in each data
    // call.
    a.define(2, 20,
             {{253, 4, base::kUint32}, {0, 4, base::kSint32}, {1, 4, base::kSint32}, {2, 2, base::kUint16},
              {6, 2, base::kUint16}, {73, 4, base::kUint32}, {3, 1, base::kUint8}, {13, 1, base::kSint8},
              {91, 3, base::kUint8}, {92, 4, base::kFloat32}, {93, 8, base::kFloat64}, {90, 8, base::kUint64}},
             {{1, 2, 0}, {2, 1, 0}});
    double lat = -33.85, lon = 151.21;
    for (int k = 0; k < 40; ++k) {
        lat += 2e-5 * std::cos(k * 0.3);
        lon += 3e-5 * std::sin(k * 0.3);
        // Writes one record at (0, 0) in mid-track. The running lat and lon still advance, so
        // record 8 carries on from where the track would have been.
        const bool zero = k == 7;
        // Records 4, 13, 22 and 31 carry a negative course as a two's complement sint16: k = 4
        // gives -49, written as 65487. The others hold 0x7FFF, the sint16 mark for no value.
        const uint64_t cog = k % 9 == 4 ? uint64_t{static_cast<uint16_t>(-45 - k)} : uint64_t{0x7FFF};
        // Altitude is stored as (metres + 500) * 5 and the cast truncates: k = 0 gives 2562.5,
        // written as 2562, which reads back as 12.4 m. Enhanced speed is invalid (0xFFFFFFFF) on
        // each fifth record, leaving the plain speed as the valid one there. The float fields are
        // passed as bit patterns. The 64-bit integers start at 2^53, above which a double cannot
        // hold odd values, so a detour through double would change the digest.
        a.data(2, {testing::fit_seconds(kPinT0 + k), zero ? 0 : pin_semicircles(lat), zero ? 0 : pin_semicircles(lon),
                   static_cast<uint64_t>((12.5 + 500 + k) * 5), static_cast<uint64_t>(3000 + 37 * k),
                   k % 5 == 0 ? uint64_t{0xFFFFFFFF} : static_cast<uint64_t>(3100 + 41 * k), 110 + k % 30,
                   static_cast<uint64_t>(static_cast<uint8_t>(static_cast<int8_t>(14 - k % 3))),
                   {static_cast<uint64_t>(k), 2, k % 4 == 0 ? uint64_t{0xFF} : uint64_t{3}},
                   std::bit_cast<uint32_t>(1.5f + static_cast<float>(k) / 3.0f),
                   std::bit_cast<uint64_t>(0.1 * k), (uint64_t{1} << 53) + static_cast<uint64_t>(k), cog,
                   static_cast<uint64_t>(k % 3)});
    }
    // Compressed timestamps on a small record (local 3) after a full timestamp.
    a.define(3, 20, {{0, 4, base::kSint32}, {1, 4, base::kSint32}, {6, 2, base::kUint16}});
    for (int k = 0; k < 6; ++k) {
        // The header carries just the low five bits of the FIT time, whose epoch is 631065600 in
        // Unix seconds. These come out as 8 to 13, and the last full timestamp, at +39 s, ends in
        // 7, so the times resolve to +40 to +45 without a rollover. A compressed header has two
        // bits for the local type, which makes 3 the highest usable here.
        a.compressed(3, static_cast<uint8_t>((kPinT0 + 40 + k - 631065600) & 0x1F),
                     {pin_semicircles(lat + 1e-4 * k), pin_semicircles(lon), 2500u + static_cast<unsigned>(k)});
    }
    // A record without timestamp, a timer event and a lap with a string field.
    a.define(4, 20, {{0, 4, base::kSint32}, {3, 1, base::kUint8}});
    // This record has a latitude but neither a longitude nor a time of its own.
    a.data(4, {pin_semicircles(1), 99});
    a.define(5, 21, {{253, 4, base::kUint32}, {0, 1, base::kEnum}, {1, 1, base::kEnum}});
    // Event 0 is the timer and type 4 stops it.
    a.data(5, {testing::fit_seconds(kPinT0 + 50), 0, 4});
    a.define(6, 19, {{253, 4, base::kUint32}, {7, 4, base::kUint32}, {200, 8, base::kString}});
    // The string fills its 8 bytes exactly: seven characters and the terminating zero. The elapsed
    // time is in milliseconds, so 51000 is 51 s.
    a.data(6, {testing::fit_seconds(kPinT0 + 51), 51000u, "lap one"});

    FitWriter b(12);
    // Local types start afresh in a chained file: 0 was the file id in the first one and is a
    // record here. The final true selects the other byte order for this definition.
    b.define(0, 20, {{253, 4, base::kUint32}, {0, 4, base::kSint32}, {1, 4, base::kSint32}, {6, 2, base::kUint16},
                     {3, 1, base::kUint8}},
             {}, true);
    for (int k = 0; k < 12; ++k) {
        // Records 0 to 7 run from +60 to +67 s, then 8 to 11 fall to +28 to +31 s. Those times
        // also occur among the first file's records, so the import meets both a backward step and
        // repeated times.
        const int64_t t = k < 8 ? kPinT0 + 60 + k : kPinT0 + 20 + k;  // the last four go back in time
        b.data(0, {testing::fit_seconds(t), pin_semicircles(-33.84 - 1e-4 * k), pin_semicircles(151.22 + 2e-4 * k),
                   2000u + static_cast<unsigned>(k), 100u + static_cast<unsigned>(k)});
    }
    return testing::chain(a.finish(), b.finish());
}

// Byte arrays everywhere: raw and decoded byte-array fields (some wholly invalid), a compressed
// speed and distance whose components come from a byte array, uint16 arrays, a developer field
// without a description (read as bytes), and a second definition of the same local type.
std::vector<uint8_t> byte_array_fixture() {
    FitWriter w;
    // Field 8 packs speed and distance as two 12-bit numbers in 3 bytes. Field 201 has 6 bytes, so
    // three uint16 values. The developer field 7 of index 3 has no describe call in this fixture,
    // which leaves its 5 bytes untyped.
    w.define(0, 20, {{253, 4, base::kUint32}, {8, 3, base::kByte}, {200, 16, base::kByte}, {201, 6, base::kUint16},
                     {202, 4, base::kByte}},
             {{7, 5, 3}});
    for (int k = 0; k < 12; ++k) {
        // Braces reject a non-constant int where a uint64_t is wanted, while literals such as 2
        // convert by themselves.
        const auto u = [](int v) { return static_cast<uint64_t>(v); };
        const FitWriteValue compressed{u(10 + k), u(k * 7), 2};
        // The closing 255 does not make the field invalid, as a FIT byte array counts as invalid
        // only when all its bytes are 0xFF. The four-byte array named invalid below is that case,
        // written for k = 0, 3, 6 and 9.
        const FitWriteValue bytes{u(k), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255};
        // 0xFFFF is the invalid uint16, placed between two valid elements to pin how a gap inside
        // an array is kept.
        const FitWriteValue words{u(1000 + k), 0xFFFF, 3};
        const FitWriteValue invalid{0xFF, 0xFF, 0xFF, 0xFF};
        const FitWriteValue four{1, 2, 3, 4};
        const FitWriteValue developer{u(k), 0, 255, 7, 9};
        w.data(0, {testing::fit_seconds(kPinT0 + k), compressed, bytes, words, k % 3 == 0 ? invalid : four, developer});
    }
    // Redefining local type 0 replaces the record layout, so the next data message must be read as
    // an event (message 21) with four fields.
    w.define(0, 21, {{253, 4, base::kUint32}, {0, 1, base::kEnum}, {1, 1, base::kEnum}, {2, 2, base::kUint16}});
    w.data(0, {testing::fit_seconds(kPinT0 + 20), 0, 0, 77});
    return w.finish();
}

std::string digest(std::span<const uint8_t> bytes) { return codec::to_hex(codec::sha256(bytes)); }
std::string digest(const std::string& text) {
    return digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Lowercase hex digests or, after a failed import, four empty strings, which cannot equal a pinned
// digest.
struct Pinned {
    std::string bytes;
    std::string meta;
    std::string summary;
    std::string diagnostics;
};

// Runs the import through its general entry point, choosing the FIT provider by id, and hashes the
// four results separately so that a mismatch shows which one moved.
Pinned import_digests(std::vector<uint8_t> bytes, const std::string& name) {
    NativeImportSourceRequest request;
    request.provider_id = "fit";
    request.file_name = name;
    request.bytes = std::move(bytes);
    auto result = parse_native_import_source(std::move(request), kPinNowMs);
    // Fatal gtest assertions need a function returning void, so this records the failure and the
    // next line returns by hand before the result is dereferenced.
    EXPECT_TRUE(result) << (result ? "" : result.error());
    if (!result) return {};
    // The preparation time is measured, not derived from the input.
    json::Value diagnostics = result->diagnostics;
    // Overwriting the value in this copy keeps the key in the hashed text; with the measured time
    // left in, the digest would differ between runs.
    diagnostics.set("integrityMs", json::Value());
    return {digest(result->bytes), digest(json::to_text(result->meta)), digest(json::to_text(result->summary)),
            digest(json::to_text(diagnostics))};
}

// Non-fatal checks, so one run reports all of the digests that differ, each with its actual value.
void expect_pinned(const Pinned& got, const Pinned& want, const std::string& what) {
    EXPECT_EQ(got.bytes, want.bytes) << what << " SW2 bytes";
    EXPECT_EQ(got.meta, want.meta) << what << " metadata";
    EXPECT_EQ(got.summary, want.summary) << what << " summary";
    EXPECT_EQ(got.diagnostics, want.diagnostics) << what << " diagnostics";
}

TEST(FitImportOutput, WriterFixtureIsPinned) {
    const Pinned got = import_digests(pin_fixture(), "pinned.fit");
    expect_pinned(got,
                  {"521de6755b0481bd69209cf7d72f9e5491ed871d942d3fdaff96f895ed26b15f",
                   "e279125f6dd1e36a1d008084ff5885d2862be220fbcecf1c864dd5e38f1a6fa6",
                   "e8093e837c01471743fbdca3ed0cfd3a47069d122cf59e35db03646b8f3ceef6",
                   "3cc49c18df1d3098872fbe6bba31c184ba40f6181477267252ba18632a18827c"},
                  "pinned.fit");
}

TEST(FitImportOutput, RealLogsArePinned) {
    const char* dir = std::getenv("TW_REAL_LOGS");
    if (dir == nullptr) GTEST_SKIP() << "TW_REAL_LOGS is not set";
    const struct {
        const char* file;
        Pinned want;
    } cases[] = {
        {"fit-sample.fit",
         {"1269ec962611763e0092fd53d596a820e0b5ef51802e3ad4a6322eda99e49e3e",
          "29cca57ebaa47fa35b14eb0e56ac40d38bc7405036d44cc8bcac0ee7e3c15029",
          "fb99b974c6a540f283d3960910cfe99607a518401f7531a52667501f17f9ba61",
          "99e397402f2b200b5623a92a57da832fe43fe268185d5a22b812a7dc04612913"}},
        {"garmin-edge-800.fit",
         {"b900216a5fadf1f6c4611a6c4583e7ff45f457fe9a827048ec213d570781ab8c",
          "918010c6bda42923726f5105ae898eaaa541c6491657d8fefa77ddd9680d742e",
          "b4c267e9b6f5fb9af74ef6859e2a36cb880e8e673b45a4397cb184850a21b981",
          "f4bbd7b69b8e8f63d67a1220842a45884cfb69e3dadd49b84b42f855d3a02ee3"}},
        {"wahoo-element-bolt.fit",
         {"0e0279a2156ee87d4a16ff42f4270f9206ac2871a24fddda16e9bd3b7e8e2f9a",
          "63c6ba3d96c2328500dffe03a33e8c11eaff9119a705ac7a4522e0bfe5c02fe0",
          "da301c0ad99ac296dba409ddaa8c790c678d775c688105d074a639dc680b0f6d",
          "14e15bd4f0169735e0fac016c441c49da4576fbac6758aef7026ac8bf9e82874"}},
    };
    for (const auto& c : cases) {
        const std::filesystem::path path = std::filesystem::path(dir) / "fit" / c.file;
        std::ifstream in(path, std::ios::binary);
        // A missing or unreadable log ends the test here, and the logs after it are not compared.
        ASSERT_TRUE(in) << path;
        // Binary mode stops newline translation on platforms that do it, and the empty braces give
        // the end-of-stream iterator.
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        expect_pinned(import_digests(std::move(bytes), c.file), c.want, c.file);
    }
}

struct ArchiveDigests {
    std::string stored;
    std::string text;
};

// Calls the FIT parser directly and takes the archive out of the metadata extensions. If both
// digests change, the archive content probably changed; if just one does, look at that encoder
// first.
ArchiveDigests archive_digests(std::vector<uint8_t> bytes, const std::string& name) {
    auto parsed = parse_fit_import(bytes, name, std::nullopt);
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    if (!parsed) return {};
    const json::Value* extensions = parsed->meta.find("extensions");
    // Points into parsed->meta, so parsed must outlive each use of archive.
    const json::Value* archive = extensions != nullptr ? extensions->find("org.tillerwise.fit.v1") : nullptr;
    EXPECT_NE(archive, nullptr);
    if (archive == nullptr) return {};
    auto stored = json::portable_binary::encode_canonical_value(*archive);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error());
    if (!stored) return {};
    return {digest(*stored), digest(json::to_text(*archive))};
}

TEST(FitImportOutput, SourceArchivesArePinned) {
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        ArchiveDigests want;
    } fixtures[] = {
        {"pinned.fit",
         pin_fixture(),
         {"fe9ed662702f9d4b29449168326eb055ca4303e82d4e019bece9d839e3277a99",
          "e449f3b6bd9c5d34b08b2d4c6d46f613c44db653b3997850d0b4d9761f3c5da6"}},
        {"bytes.fit",
         byte_array_fixture(),
         {"c45ada05f0f423075348238b95af81fee9e49b3dfc4ff8d5bee136f30f0d1594",
          "e11ba0fcc9c10a2a02f1d28786ae1987b9c31ca76a6d58c59137dcfd11a831e8"}},
    };
    // These run before the environment check, so the fixtures are compared even where no real logs
    // are present; a mismatch still fails the test despite the later skip.
    for (const auto& f : fixtures) {
        const ArchiveDigests got = archive_digests(f.bytes, f.name);
        EXPECT_EQ(got.stored, f.want.stored) << f.name << " stored archive";
        EXPECT_EQ(got.text, f.want.text) << f.name << " archive text";
    }
    const char* dir = std::getenv("TW_REAL_LOGS");
    if (dir == nullptr) GTEST_SKIP() << "TW_REAL_LOGS is not set";
    const struct {
        const char* file;
        ArchiveDigests want;
    } logs[] = {
        {"fit-sample.fit",
         {"4a77553c16910a278446b710df03c47861f9209c27dbbce5a41c5c23aa32fc60",
          "5da84801b4cc7c140161bbe302ad46ab64882e22fa957812abd40f09a6d2d61f"}},
        {"garmin-edge-800.fit",
         {"94a1855db6e45db163ae6d3230fd794c8af9a93bf1bc78e5923ec215794d54c7",
          "a6e16c8a60431bfa5044f132294278036ad66a384e805247feecbc047bde3d56"}},
        {"wahoo-element-bolt.fit",
         {"6e4815d5ac157e007320ae30854ddaa41ac0d989248d86bae2af186a7464cca2",
          "d9e4a5219049eee9d479eb73907ecac85c543b3368213658dd6d70c851eee96c"}},
    };
    for (const auto& c : logs) {
        std::ifstream in(std::filesystem::path(dir) / "fit" / c.file, std::ios::binary);
        ASSERT_TRUE(in) << c.file;
        const ArchiveDigests got = archive_digests({std::istreambuf_iterator<char>(in), {}}, c.file);
        EXPECT_EQ(got.stored, c.want.stored) << c.file << " stored archive";
        EXPECT_EQ(got.text, c.want.text) << c.file << " archive text";
    }
}

}  // namespace
}  // namespace tillerwise::core::imports::fit
