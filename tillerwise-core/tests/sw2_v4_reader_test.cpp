// The SW2 v4 validating reader and its block leases, on files made by the test writer.

#include "sw2_v4/file.hpp"
#include "sw2_v4_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tillerwise::core::sw2_v4 {
namespace {

using testing::Bytes;
using testing::get32;
using testing::get64;
using testing::put32;
using testing::put64;
using testing::reseal;
using testing::TestFile;
using testing::TestLog;

// Builds small files with the test writer, changes chosen bytes and checks where the reader
// notices. Opening checks the header, directories, footer and structure; the contents of blocks
// are checked when a source is read or when `deep_verify` runs. An edit is normally followed by
// `reseal`, since a stale checksum would otherwise fail before the check under test. Sources are
// read in two ways, as leases and into memory supplied by the caller, and both must give the same
// bytes and the same errors. The cache and checksum tests rely on counters that belong to one
// handle, so the order of reads within a test matters.
std::string open_error(const Bytes& bytes) {
    auto f = open_sw2_v4_bytes(bytes, kDefaultDecodedCacheBudget);
    return f ? std::string("opened") : f.error();
}

// What `read_source_into` writes for `key`: values, then indexes (empty when there are none).
struct DecodedInto {
    Bytes values;
    Bytes indexes;
    // Kept apart from `indexes` being empty, because a change source without changes has an index
    // block of zero bytes and would otherwise look like a dense source.
    bool has_indexes = false;
};

// Hands `read_source_into` a callback that supplies memory once the length is known. Values and
// indexes go to separate vectors, so sizing one does not move the bytes of the other. The file
// must support the key; on failure the error is passed on and whatever was already written is
// dropped.
Result<DecodedInto> read_into(const Sw2V4File& file, std::string_view key) {
    DecodedInto out;
    auto read = file.read_source_into(key, [&](bool indexes, std::size_t length) {
        Bytes& bytes = indexes ? out.indexes : out.values;
        // The filler makes bytes that the reader did not write stand out when the result is
        // compared with the lease.
        bytes.assign(length, 0xAB);
        return bytes.data();
    });
    if (!read) return Err{std::move(read).error()};
    EXPECT_EQ(read->values_length, out.values.size());
    out.has_indexes = read->indexes_length.has_value();
    return out;
}

std::string into_error(const Sw2V4File& file, std::string_view key) {
    auto read = read_into(file, key);
    return read ? std::string("read") : read.error();
}

// Records a failed open with its message and returns null, so callers assert on the pointer before
// using it. The budget is the number of decoded bytes the handle's cache may keep.
std::shared_ptr<Sw2V4File> reader_open_ok(const Bytes& bytes, uint64_t budget = kDefaultDecodedCacheBudget) {
    auto f = open_sw2_v4_bytes(bytes, budget);
    EXPECT_TRUE(f.ok()) << f.error();
    return f ? *f : nullptr;
}

TEST(Sw2V4Reader, OpensTheTestWriterFileAndVerifiesIt) {
    for (bool lz4 : {false, true}) {
        const TestFile t = testing::build_test_file(testing::small_log(lz4));
        auto file = reader_open_ok(t.bytes);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->row_count(), 5u);
        ASSERT_EQ(file->sources().size(), 5u);
        EXPECT_EQ(file->sources()[4].key, "heel");
        EXPECT_TRUE(file->deep_verify().ok());
        // Keys are found without regard to case. The result carries the spelling stored in the
        // file, as the "TimeStamp" read below shows, while the error for an unknown key repeats
        // the spelling that was asked for.
        auto heel = file->read_source("HEEL");
        ASSERT_TRUE(heel.ok()) << heel.error();
        EXPECT_EQ(heel->storage_mode, Sw2V4StorageMode::change);
        ASSERT_TRUE(heel->indexes);
        EXPECT_EQ(Bytes(heel->indexes->as_bytes().begin(), heel->indexes->as_bytes().end()),
                  testing::le_bytes(std::vector<int32_t>{0, 3}));
        auto awa = file->read_source("awa");
        ASSERT_TRUE(awa.ok());
        // A raw block is lent straight from the file's bytes; an LZ4 block has to be decoded into
        // a buffer of its own, so its lease is not borrowed.
        EXPECT_EQ(awa->values.borrowed(), !lz4);
        EXPECT_EQ(awa->values.as_bytes().size(), 20u);  // padding is not part of the bytes
        EXPECT_EQ(file->read_source("TimeStamp")->key, "timestamp");
        EXPECT_EQ(file->read_source("Missing Key").error(), "SW2 v4 source not found: Missing Key");
        auto whole = verify_sw2_v4_file_seal(*file);
        ASSERT_TRUE(whole.ok());
        EXPECT_EQ(*whole, codec::blake3(t.bytes.data(), t.bytes.size()));
        // The verification returns the hash of the complete file, whereas the seal is stored
        // inside the footer. A digest cannot cover itself, so the two have to differ.
        EXPECT_NE(*whole, file->file_seal());
    }
}

TEST(Sw2V4Reader, AcceptedVariants) {
    // Feature bits 1 and 3 are optional; an eighth section of an unknown, not required kind
    // is checked and skipped; an f64 "report.buffer." source needs bit 3.
    for (uint64_t extra : {0u, 2u, 8u, 10u}) {
        // The values are bit masks: 2 is bit 1, 8 is bit 3, and 10 sets both.
        TestLog log = testing::small_log();
        log.extra_feature_flags = extra;
        EXPECT_EQ(open_error(testing::build_test_file(log).bytes), "opened") << extra;
    }
    TestLog log = testing::small_log();
    log.unknown_section = true;
    EXPECT_EQ(open_error(testing::build_test_file(log).bytes), "opened");

    TestLog buffer = testing::small_log();
    testing::TestSource s;
    s.key = "report.buffer.x";
    s.scalar = 1;
    s.value_count = 5;
    s.values = testing::le_bytes(std::vector<double>{1, 2, 3, 4, 5});
    // Added at the end because the value sources must be in key order, and "report.buffer.x" sorts
    // after "heel".
    buffer.sources.push_back(s);
    buffer.extra_feature_flags = 8;
    EXPECT_EQ(open_error(testing::build_test_file(buffer).bytes), "opened");
    buffer.extra_feature_flags = 0;
    EXPECT_EQ(open_error(testing::build_test_file(buffer).bytes), "SW2 v4 source owner, flags, or reserved fields mismatch.");
    // "zz" also sorts after "heel", so the order stays right and the refusal comes from an f64
    // source lacking the "report.buffer." prefix, even with bit 3 set.
    buffer.sources.back().key = "zz";
    buffer.extra_feature_flags = 8;
    EXPECT_EQ(open_error(testing::build_test_file(buffer).bytes), "SW2 v4 source owner, flags, or reserved fields mismatch.");

    // A change source without changes owns two empty blocks.
    TestLog empty = testing::small_log();
    // Values, indexes and count are cleared together, since opening compares each count with the
    // length of its block: 0 values need 0 bytes.
    empty.sources[4].values.clear();
    empty.sources[4].indexes.clear();
    empty.sources[4].value_count = 0;
    auto file = reader_open_ok(testing::build_test_file(empty).bytes);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->deep_verify().ok());
    EXPECT_TRUE(file->read_source("heel")->values.as_bytes().empty());
}

// One corruption per check of the opening, in the order the checks run; `reseal` recomputes
// the checksums afterwards so the named check is the one that fails.
struct Corruption {
    const char* name;
    // Runs on the finished file, whose recorded positions (section, block and source entries,
    // block data) tell it where to write.
    std::function<void(TestFile&)> edit;
    // False where the check comes before the checksums, where a checksum is itself the target, or
    // where the edit needs no new ones.
    bool reseal;
    std::string message;
    // Replaced where the fault has to be built in, such as keys in the wrong order; the test
    // writer then produces matching offsets and checksums around it.
    std::function<TestLog()> log = [] { return testing::small_log(); };
};

// Changes the log before it is written, in contrast to `edit`, which changes the bytes afterwards.
TestLog log_with(const std::function<void(TestLog&)>& change) {
    TestLog log = testing::small_log();
    change(log);
    return log;
}

// `index` is the position in the section directory, not the section's kind, and `field` is a byte
// offset within the entry. Offsets used below: 0 kind, 4 version, 8 flags, 12 reserved, 16
// checksum algorithm, 20 alignment, 24 offset, 40 raw length, 48 item count, 56 item size, 60
// checksum length, 64 checksum.
void set_section(TestFile& t, uint32_t index, uint64_t field, uint32_t v) { put32(t.bytes, t.section_entry(index) + field, v); }
// For the fields that are eight bytes wide; the 32-bit setter would leave their upper half
// unchanged.
void set_section64(TestFile& t, uint32_t index, uint64_t field, uint64_t v) { put64(t.bytes, t.section_entry(index) + field, v); }
// Offsets within a block entry: 0 id, 8 to 11 the one-byte role, scalar type, codec and storage
// mode, 16 flags, 20 alignment, 24 value count, 32 offset, 40 stored length, 48 logical length, 60
// checksum length, 64 checksum. The one-byte codes are written directly into the bytes by the
// cases.
void set_block(TestFile& t, uint32_t id, uint64_t field, uint32_t v) { put32(t.bytes, t.block_entries[id] + field, v); }
void set_block64(TestFile& t, uint32_t id, uint64_t field, uint64_t v) { put64(t.bytes, t.block_entries[id] + field, v); }
// Offsets within a source entry: 0 id, 4 key offset, 8 key length, 12 to 14 the one-byte role,
// storage mode and scalar type, 24 rows, 32 value count, 40 values block, 44 index block. An index
// block of 0xFFFFFFFF stands for none, which is why the "no indexes" case and the one with block
// 99 get different messages.
void set_source(TestFile& t, uint32_t id, uint64_t field, uint32_t v) { put32(t.bytes, t.source_entry(id) + field, v); }

TEST(Sw2V4Reader, EveryOpeningCheckHasItsMessage) {
    // An edit may have to satisfy earlier checks to reach its own. "block alignment 192" moves the
    // block to 4224, which is 22 × 192, so the offset fits and the alignment value itself is
    // refused. "footer copies" changes the header's row count and redoes the header checksum by
    // hand, leaving the footer with the old count; "header rows" makes the same change but
    // reseals, and so gets as far as the row count check. In "lz4 feature" the flags become 5,
    // bits 0 and 2 without the LZ4 bit 1.
    const std::vector<Corruption> cases = {
        {"short", [](TestFile& t) { t.bytes.resize(383); }, false, "Unsupported SW2 v4 header."},
        {"magic", [](TestFile& t) { t.bytes[0] = 'X'; }, false, "Unsupported SW2 v4 header."},
        {"version", [](TestFile& t) { put32(t.bytes, 8, 5); }, false, "SW2 v4 version, minimum reader, or endian marker mismatch."},
        {"endian", [](TestFile& t) { put32(t.bytes, 16, 0x04030201); }, false, "SW2 v4 version, minimum reader, or endian marker mismatch."},
        {"header length", [](TestFile& t) { put32(t.bytes, 20, 255); }, false, "SW2 v4 header size mismatch."},
        {"features 4", [](TestFile& t) { put64(t.bytes, 24, 4); }, false, "SW2 v4 unsupported required feature flags."},
        {"features 1", [](TestFile& t) { put64(t.bytes, 24, 1); }, false, "SW2 v4 unsupported required feature flags."},
        {"features bit 4", [](TestFile& t) { put64(t.bytes, 24, 0x15); }, false, "SW2 v4 unsupported required feature flags."},
        {"file length", [](TestFile& t) { t.bytes.push_back(0); }, false, "SW2 v4 header counts, offsets, or file length mismatch."},
        {"section count 6", [](TestFile& t) { put32(t.bytes, 56, 6); }, false, "SW2 v4 header counts, offsets, or file length mismatch."},
        {"footer offset", [](TestFile& t) { put64(t.bytes, 64, UINT64_MAX - 64); }, false, "SW2 v4 header counts, offsets, or file length mismatch."},
        {"algorithm id", [](TestFile& t) { put32(t.bytes, 88, 2); }, false, "SW2 v4 header algorithm or reserved-byte mismatch."},
        {"header reserved", [](TestFile& t) { t.bytes[200] = 1; }, false, "SW2 v4 header algorithm or reserved-byte mismatch."},
        {"header checksum", [](TestFile& t) { t.bytes[41] ^= 1; }, false, "SW2 v4 header checksum mismatch."},
        {"directory out of file", [](TestFile& t) { put32(t.bytes, 56, 1024); }, true, "SW2 v4 section directory range is out of bounds."},
        {"directory checksum", [](TestFile& t) { t.bytes[256 + 12] = 1; }, false, "SW2 v4 directory checksum mismatch."},
        {"section alignment", [](TestFile& t) { set_section(t, 0, 20, 3); }, true, "SW2 v4 section alignment is invalid."},
        {"section out of file", [](TestFile& t) { set_section64(t, 2, 24, t.bytes.size()); }, true, "SW2 v4 section range is out of bounds."},
        {"section overflow", [](TestFile& t) { set_section64(t, 2, 24, UINT64_MAX - 2); }, true, "SW2 v4 section range overflow."},
        {"section reserved", [](TestFile& t) { set_section(t, 2, 12, 1); }, true, "SW2 v4 section range or raw length mismatch."},
        {"raw length", [](TestFile& t) { set_section64(t, 2, 40, 1); }, true, "SW2 v4 section range or raw length mismatch."},
        {"section offset alignment", [](TestFile& t) { set_section(t, 2, 20, 4096); }, true, "SW2 v4 section range or raw length mismatch."},
        {"checksum length", [](TestFile& t) { set_section(t, 2, 60, 8); }, true, "SW2 v4 section checksum contract is unsupported."},
        {"checksum algorithm", [](TestFile& t) { set_section(t, 2, 16, 2); }, true, "SW2 v4 section checksum contract is unsupported."},
        {"empty checksum length", [](TestFile& t) { set_section(t, 5, 60, 4); }, true, "SW2 v4 section checksum contract is unsupported."},
        {"section checksum tail", [](TestFile& t) { t.bytes[t.section_entry(2) + 70] = 1; }, true, "SW2 v4 section checksum mismatch."},
        {"section contents", [](TestFile& t) { t.bytes[t.keys] ^= 0x20; }, false, "SW2 v4 section checksum mismatch."},
        {"empty checksum", [](TestFile& t) { t.bytes[t.section_entry(5) + 64] = 1; }, true, "SW2 v4 empty section checksum is not zero."},
        {"unknown required", [](TestFile& t) { set_section(t, 7, 8, 1); }, true, "SW2 v4 unsupported required section.",
         [] { return log_with([](TestLog& l) { l.unknown_section = true; }); }},
        {"known flags", [](TestFile& t) { set_section(t, 2, 8, 1); }, true, "SW2 v4 required section contract mismatch."},
        {"known version", [](TestFile& t) { set_section(t, 3, 4, 1); }, true, "SW2 v4 required section contract mismatch."},
        {"kind twice", [](TestFile& t) { set_section(t, 6, 0, 6); }, true, "SW2 v4 required section contract mismatch."},
        {"overlap", [](TestFile& t) { set_section64(t, 3, 24, t.keys); }, true, "SW2 v4 overlapping section ranges."},
        {"missing", [](TestFile& t) { set_section(t, 4, 0, 9); set_section(t, 4, 8, 2); }, true, "SW2 v4 required section is missing."},
        {"item size", [](TestFile& t) { set_section(t, 2, 56, 1); }, true, "SW2 v4 required section shape mismatch."},
        {"footer length", [](TestFile& t) { set_section(t, 6, 20, 32); }, true, "SW2 v4 required section shape mismatch."},
        {"source count overflow", [](TestFile& t) { set_section64(t, 0, 48, uint64_t{1} << 60); }, true, "SW2 v4 source directory overflow."},
        {"block count overflow", [](TestFile& t) { set_section64(t, 1, 48, uint64_t{1} << 60); }, true, "SW2 v4 block directory overflow."},
        {"source count", [](TestFile& t) { set_section64(t, 0, 48, 4); }, true, "SW2 v4 section item count/length mismatch."},
        {"key item count", [](TestFile& t) { set_section64(t, 2, 48, 4); }, true, "SW2 v4 section item count/length mismatch."},
        {"provenance decode", [](TestFile& t) { t.bytes[t.provenance] = 9; }, true, "SW2 v4 provenance binary decode failed: Portable binary tag 9 is unsupported"},
        {"metadata decode", [](TestFile& t) { t.bytes[t.metadata + 1] = 1; }, true, "SW2 v4 metadata binary decode failed: Portable binary object key length is truncated"},
        {"footer magic", [](TestFile& t) { t.bytes[t.footer] = 'X'; }, true, "SW2 v4 footer seal mismatch."},
        {"footer copies", [](TestFile& t) { put64(t.bytes, 40, 6); put32(t.bytes, 80, 0); put32(t.bytes, 80, testing::crc(t.bytes, 0, 256)); }, false, "SW2 v4 footer seal mismatch."},
        {"footer reserved", [](TestFile& t) { t.bytes[t.footer + 100] = 1; }, true, "SW2 v4 footer reserved bytes are not zero."},
        {"footer checksum", [](TestFile& t) { t.bytes[t.footer + 121] ^= 1; }, false, "SW2 v4 footer checksum mismatch."},
        {"block role", [](TestFile& t) { t.bytes[t.block_entries[0] + 8] = 3; }, true, "SW2 v4 invalid block role 3."},
        {"block scalar", [](TestFile& t) { t.bytes[t.block_entries[0] + 9] = 4; }, true, "SW2 v4 invalid scalar type 4."},
        {"block storage", [](TestFile& t) { t.bytes[t.block_entries[0] + 11] = 0; }, true, "SW2 v4 invalid storage mode 0."},
        {"block codec", [](TestFile& t) { t.bytes[t.block_entries[0] + 10] = 2; }, true, "SW2 v4 unknown required codec id 2."},
        {"block id", [](TestFile& t) { set_block(t, 1, 0, 0); }, true, "SW2 v4 block id, codec, checksum, or flags mismatch."},
        {"block flags", [](TestFile& t) { set_block(t, 1, 16, 1); }, true, "SW2 v4 block id, codec, checksum, or flags mismatch."},
        {"block checksum length", [](TestFile& t) { set_block(t, 1, 60, 8); }, true, "SW2 v4 block id, codec, checksum, or flags mismatch."},
        {"block reserved", [](TestFile& t) { t.bytes[t.block_entries[1] + 90] = 1; }, true, "SW2 v4 block id, codec, checksum, or flags mismatch."},
        {"block overflow", [](TestFile& t) { set_block64(t, 1, 32, UINT64_MAX - 8); }, true, "SW2 v4 block range overflow."},
        {"block alignment 32", [](TestFile& t) { set_block(t, 1, 20, 32); }, true, "SW2 v4 block alignment or logical length mismatch."},
        {"block alignment 192", [](TestFile& t) { set_block(t, 0, 20, 192); set_block64(t, 0, 32, 4224); set_block64(t, 0, 40, 0); }, true,
         "SW2 v4 block alignment or logical length mismatch."},
        {"block before data", [](TestFile& t) { set_block64(t, 1, 32, t.data - 64); }, true, "SW2 v4 block alignment or logical length mismatch."},
        {"block past footer", [](TestFile& t) { set_block64(t, 1, 40, 4096); }, true, "SW2 v4 block alignment or logical length mismatch."},
        {"logical too long", [](TestFile& t) { set_block64(t, 1, 48, (uint64_t{1} << 29) + 8); }, true, "SW2 v4 block alignment or logical length mismatch."},
        {"logical length", [](TestFile& t) { set_block64(t, 1, 24, 4); }, true, "SW2 v4 block alignment or logical length mismatch."},
        {"logical overflow", [](TestFile& t) { set_block64(t, 1, 24, uint64_t{1} << 62); }, true, "SW2 v4 logical byte length overflow."},
        {"lz4 feature", [](TestFile& t) { put64(t.bytes, 24, 5); }, true, "SW2 v4 LZ4 block missing required feature flag.",
         [] { return testing::small_log(true); }},
        {"raw padding", [](TestFile& t) { t.bytes[t.block_data[3] + 30] = 1; }, false, "SW2 v4 raw block padding/alignment mismatch."},
        {"raw short", [](TestFile& t) { set_block64(t, 3, 40, 0); }, true, "SW2 v4 raw block padding/alignment mismatch."},
        {"block overlap", [](TestFile& t) { set_block64(t, 5, 32, t.block_data[4]); }, true, "SW2 v4 overlapping block ranges."},
        {"source id", [](TestFile& t) { set_source(t, 3, 0, 4); }, true, "SW2 v4 duplicate or source id/order mismatch."},
        {"key out of strings", [](TestFile& t) { set_source(t, 3, 4, 1000); }, true, "SW2 v4 source key range is out of bounds."},
        {"key not utf-8", [](TestFile& t) { t.bytes[t.keys + 26] = 0xFF; }, true, "SW2 v4 source key is not UTF-8."},
        {"empty key", [](TestFile& t) { set_source(t, 3, 8, 0); }, true, "SW2 v4 duplicate or empty source owner."},
        {"source storage", [](TestFile& t) { t.bytes[t.source_entry(3) + 13] = 3; }, true, "SW2 v4 invalid storage mode 3."},
        {"source scalar", [](TestFile& t) { t.bytes[t.source_entry(3) + 14] = 0; }, true, "SW2 v4 invalid scalar type 0."},
        {"source reserved byte", [](TestFile& t) { t.bytes[t.source_entry(3) + 15] = 1; }, true, "SW2 v4 source owner, flags, or reserved fields mismatch."},
        {"source role", [](TestFile& t) { t.bytes[t.source_entry(3) + 12] = 3; }, true, "SW2 v4 source owner, flags, or reserved fields mismatch."},
        {"source reserved word", [](TestFile& t) { set_source(t, 3, 52, 0); }, true, "SW2 v4 source owner, flags, or reserved fields mismatch."},
        {"source reserved tail", [](TestFile& t) { t.bytes[t.source_entry(3) + 95] = 1; }, true, "SW2 v4 source owner, flags, or reserved fields mismatch."},
        {"values missing", [](TestFile& t) { set_source(t, 3, 40, 99); }, true, "SW2 v4 source values block is missing."},
        {"values owner", [](TestFile& t) { set_source(t, 3, 40, 2); }, true, "SW2 v4 values block ownership mismatch."},
        {"no indexes", [](TestFile& t) { set_source(t, 4, 44, 0xFFFFFFFF); }, true, "SW2 v4 storage/block relationship mismatch."},
        {"indexes missing", [](TestFile& t) { set_source(t, 4, 44, 99); }, true, "SW2 v4 change index block is missing."},
        {"indexes owner", [](TestFile& t) { set_source(t, 4, 44, 4); }, true, "SW2 v4 change index ownership mismatch."},
        {"dense with indexes", [](TestFile& t) { set_source(t, 3, 44, 6); }, true, "SW2 v4 storage/block relationship mismatch."},
        {"dense count", [](TestFile& t) { put64(t.bytes, t.source_entry(3) + 32, 4); set_block64(t, 3, 24, 4); set_block64(t, 3, 48, 16);
                                 // With the count down from 5 to 4 the logical length is 16 bytes,
                                 // so the fifth float becomes padding. Padding must be zero, or
                                 // the raw block check would fail before the dense count is
                                 // compared with the rows.
                                 std::memset(t.bytes.data() + t.block_data[3] + 16, 0, 4); }, true,
         "SW2 v4 dense source count mismatch."},
        {"header rows", [](TestFile& t) { put64(t.bytes, 40, 6); }, true, "SW2 v4 row count mismatch."},
        {"source rows", [](TestFile& t) { put64(t.bytes, t.source_entry(4) + 24, 6); }, true, "SW2 v4 row count mismatch."},
        {"unowned block", [](TestFile&) {}, false, "SW2 v4 row count mismatch.", [] { return log_with([](TestLog& l) { l.unowned_block = true; }); }},
        {"key order", [](TestFile&) {}, false, "SW2 v4 core source ordering mismatch.",
         [] { return log_with([](TestLog& l) { l.sources[3].key = "b"; l.sources[4].key = "a"; }); }},
        {"duplicate key", [](TestFile&) {}, false, "SW2 v4 duplicate or empty source owner.",
         [] { return log_with([](TestLog& l) { l.sources[3].key = "b"; l.sources[4].key = "b"; }); }},
        {"core keys", [](TestFile&) {}, false, "SW2 v4 core source ordering mismatch.",
         [] { return log_with([](TestLog& l) { std::swap(l.sources[1].key, l.sources[2].key); }); }},
        {"value role", [](TestFile&) {}, false, "SW2 v4 core source ordering mismatch.", [] { return log_with([](TestLog& l) { l.sources[3].role = 1; }); }},
        {"core type", [](TestFile&) {}, false, "SW2 v4 core source latitude has invalid storage/type.",
         [] { return log_with([](TestLog& l) {
             // Type and values change together: five f32 values fill 20 bytes and agree with the
             // directory, which leaves the rule on core types as the one that is broken.
             l.sources[1].scalar = 2;
             l.sources[1].values = testing::le_bytes(std::vector<float>{1, 2, 3, 4, 5});
         }); }},
    };
    for (const auto& c : cases) {
        // A new file for each case, so that edits do not add up.
        TestFile t = testing::build_test_file(c.log());
        c.edit(t);
        // Has to follow the edit, because the checksums must cover the changed bytes.
        if (c.reseal) reseal(t.bytes);
        EXPECT_EQ(open_error(t.bytes), c.message) << c.name;
    }
}

// Tries each bit of a small LZ4 file in turn. A flip must either stop the file from opening or
// make deep verification fail; a flip that passes both would be damage the format does not notice.
TEST(Sw2V4Reader, EverySingleBitFlipIsDetected) {
    const Bytes original = testing::build_test_file(testing::small_log(true)).bytes;
    Bytes bytes = original;
    std::size_t opened = 0;
    for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
        // Bit 13, for example, is byte 1 with mask 0x20. The same XOR at the end of the loop puts
        // the bit back, so exactly one bit differs at a time.
        bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        // A budget of 0 keeps no decoded block in the cache.
        auto file = open_sw2_v4_bytes(bytes, 0);
        if (file) {
            ++opened;
            EXPECT_FALSE((*file)->deep_verify().ok()) << "bit " << bit;
        }
        bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    // Without this the inner check could pass by never running, if each flip already failed at
    // opening.
    EXPECT_GT(opened, 0u);  // flips in block contents and digests are left to deep verification
}

TEST(Sw2V4Reader, BlockContentFaultsShowWhenRead) {
    const TestFile t = testing::build_test_file(testing::small_log());
    Bytes bytes = t.bytes;
    bytes[t.block_data[3]] ^= 1;  // inside awa's logical bytes
    // The damaged block does not stop the file from opening; both ways of reading report it, with
    // the id of the block.
    auto file = reader_open_ok(bytes);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->read_source("awa").error(), "SW2 v4 block 3 checksum mismatch.");
    EXPECT_EQ(into_error(*file, "awa"), "SW2 v4 block 3 checksum mismatch.");
    EXPECT_EQ(into_error(*file, "wind"), "SW2 v4 source not found: wind");
    // Deep verification compares the seal over the file before it looks at single blocks, so the
    // seal is named here and not block 3.
    EXPECT_EQ(file->deep_verify().error(), "SW2 v4 file seal digest mismatch.");

    // With the seal redone, deep verification reaches the block.
    reseal(bytes);
    file = reader_open_ok(bytes);
    EXPECT_EQ(file->deep_verify().error(), "SW2 v4 block 3 checksum mismatch.");

    // A wrong footer identity.
    bytes = t.bytes;
    bytes[t.footer + 30] ^= 1;
    // Seal and block checksums are right again after this, so verification gets as far as
    // comparing the identity stored in the footer with the one it works out.
    reseal(bytes);
    file = reader_open_ok(bytes);
    EXPECT_EQ(file->deep_verify().error(), "SW2 v4 logical content identity mismatch.");
}

TEST(Sw2V4Reader, Lz4DecodeFaults) {
    TestLog log = testing::small_log();
    log.sources[4].lz4 = true;  // heel's values: block 4, 8 bytes once decoded
    const TestFile t = testing::build_test_file(log);
    // Applies an edit to a copy and makes the checksums agree with it, so that the failure comes
    // from decoding. Returns the message from reading heel.
    const auto read_heel = [&](const std::function<void(Bytes&)>& edit) {
        Bytes bytes = t.bytes;
        edit(bytes);
        // Covers the stored, compressed bytes, whose length is read back from the entry. It must
        // come before `reseal`, because the entry lies in a section that has a checksum of its
        // own.
        put32(bytes, t.block_entries[4] + 64, testing::crc(bytes, t.block_data[4], get64(bytes, t.block_entries[4] + 40)));
        reseal(bytes);
        auto file = reader_open_ok(bytes);
        if (!file) return std::string();
        // Decoding into the caller's bytes fails the same way.
        EXPECT_EQ(into_error(*file, "heel"), file->read_source("heel").error());
        return file->read_source("heel").error();
    };
    // A directory that says three changes where the block decodes to two.
    EXPECT_EQ(read_heel([&](Bytes& b) {
                  put64(b, t.source_entry(4) + 32, 3);
                  // Values and indexes must both say three, with 3 × 4 = 12 logical bytes, or
                  // opening would already refuse the mismatch. The compressed data still decodes
                  // to 8 bytes.
                  for (uint32_t id : {4u, 5u}) {
                      put64(b, t.block_entries[id] + 24, 3);
                      put64(b, t.block_entries[id] + 48, 12);
                  }
              }),
              "SW2 v4 block 4 decoded length mismatch.");
    // The token 0x0F announces no literals and then a match, but at the start of a block there is
    // no earlier output to copy from. The first 26 characters are the reader's own prefix; the
    // rest is left open.
    EXPECT_EQ(read_heel([&](Bytes& b) { b[t.block_data[4]] = 0x0F; }).substr(0, 26), "SW2 v4 LZ4 decode failed: ");
}

// The cache under a budget of exactly one decoded block.
TEST(Sw2V4Reader, DecodedBlockCache) {
    TestLog log = testing::small_log();
    log.sources[3].lz4 = true;
    log.sources[4].lz4 = true;  // heel's values block (8 bytes)
    log.sources[3].values = testing::le_bytes(std::vector<float>{1, 1});  // 8 bytes, like heel's values
    log.sources[3].value_count = 2;
    // Turned into a change source because two values for five rows would break the dense count
    // rule. The new key "aaa" keeps the order before "heel".
    log.sources[3].storage = 2;
    log.sources[3].indexes = testing::le_bytes(std::vector<int32_t>{0, 2});
    log.sources[3].key = "aaa";
    const Bytes bytes = testing::build_test_file(log).bytes;
    // Room for 8 bytes, exactly one of the two decoded value blocks. The index blocks are raw and
    // do not count as decodes.
    auto file = reader_open_ok(bytes, 8);
    ASSERT_TRUE(file);
    const auto decodes = [&] { return file->cache_decodes(); };
    auto a = file->read_source("aaa");
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(decodes(), 1u);
    EXPECT_EQ(file->cache_resident_bytes(), 8u);
    ASSERT_TRUE(file->read_source("aaa").ok());
    EXPECT_EQ(decodes(), 1u);  // hit
    ASSERT_TRUE(file->read_source("heel").ok());
    EXPECT_EQ(decodes(), 2u);
    EXPECT_EQ(file->cache_resident_bytes(), 8u);  // aaa evicted
    // Decoded a third time, as heel's block had taken its place; aaa now pushes out heel in turn.
    ASSERT_TRUE(file->read_source("aaa").ok());
    EXPECT_EQ(decodes(), 3u);

    // The first two numbers describe this call alone, while the count and the total add up over
    // the handle's life. The second call below therefore releases nothing, yet raises the count to
    // 2 and leaves the total at 8.
    auto release = file->release_cache();
    EXPECT_EQ(release.released_blocks, 1u);
    EXPECT_EQ(release.released_bytes, 8u);
    EXPECT_EQ(release.release_count, 1u);
    EXPECT_EQ(Bytes(a->values.as_bytes().begin(), a->values.as_bytes().end()),
              testing::le_bytes(std::vector<float>{1, 1}));  // the lease keeps its buffer
    release = file->release_cache();
    EXPECT_EQ(release.released_blocks, 0u);
    EXPECT_EQ(release.release_count, 2u);
    EXPECT_EQ(release.total_released_bytes, 8u);

    // A budget below one block keeps nothing; so does 0.
    for (uint64_t budget : {0u, 7u}) {
        // With 7 the 8-byte block does not fit, so both reads decode it and nothing stays
        // resident.
        auto small = reader_open_ok(bytes, budget);
        ASSERT_TRUE(small->read_source("aaa").ok());
        ASSERT_TRUE(small->read_source("aaa").ok());
        EXPECT_EQ(small->cache_decodes(), 2u);
        EXPECT_EQ(small->cache_resident_bytes(), 0u);
    }
}

TEST(Sw2V4Reader, DecodingIntoTheCallersBytesMatchesTheLeases) {
    for (bool lz4 : {false, true}) {
        const TestFile t = testing::build_test_file(testing::small_log(lz4));
        auto file = reader_open_ok(t.bytes);
        ASSERT_TRUE(file);
        // Taken as a base, so the comparison below does not depend on how many checks had already
        // run.
        const uint64_t raw_before = file->raw_checksums();
        std::vector<DecodedInto> decoded;
        // All sources are read this way before the first lease is taken; a lease would fill the
        // cache and spoil the check for zero resident bytes.
        for (const Sw2V4SourceEntry& source : file->sources()) {
            auto into = read_into(*file, source.key);
            ASSERT_TRUE(into.ok()) << into.error();
            decoded.push_back(std::move(*into));
        }
        EXPECT_EQ(file->cache_resident_bytes(), 0u);  // nothing offered to the cache
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            const Sw2V4SourceEntry& source = file->sources()[i];
            SCOPED_TRACE(source.key + (lz4 ? " lz4" : " raw"));
            const DecodedInto* into = &decoded[i];
            auto leased = file->read_source(source.key);
            ASSERT_TRUE(leased.ok());
            const auto values = leased->values.as_bytes();
            EXPECT_EQ(into->values, Bytes(values.begin(), values.end()));
            ASSERT_EQ(into->has_indexes, leased->indexes.has_value());
            if (leased->indexes) {
                const auto indexes = leased->indexes->as_bytes();
                EXPECT_EQ(into->indexes, Bytes(indexes.begin(), indexes.end()));
            }
        }
        // Raw blocks checked by the first read are not checked again by the leases.
        uint64_t raw_blocks = 0;
        // In the uncompressed log this counts six blocks: one of values for each of the five
        // sources, and heel's indexes. Each was read twice, yet the counter may rise by six only.
        for (const Sw2V4BlockEntry& b : file->blocks()) raw_blocks += b.codec == Sw2V4Codec::raw ? 1 : 0;
        EXPECT_EQ(file->raw_checksums(), raw_before + raw_blocks);
        // A block the cache holds is copied from there, without a decode.
        if (lz4) {
            // The leases taken above have left awa's decoded block in the cache, so the decode
            // count must stand still here.
            const uint64_t decodes = file->cache_decodes();
            auto again = read_into(*file, "awa");
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(file->cache_decodes(), decodes);
            EXPECT_EQ(again->values, testing::le_bytes(std::vector<float>{30.f, 30.f, 30.f, 30.f, 31.f}));
        }
    }
}

TEST(Sw2V4Reader, RawBlocksAreCheckedOncePerHandle) {
    const TestFile t = testing::build_test_file(testing::small_log());
    auto file = reader_open_ok(t.bytes);
    ASSERT_TRUE(file);
    const uint64_t before = file->raw_checksums();
    ASSERT_TRUE(file->read_source("awa").ok());
    ASSERT_TRUE(file->read_source("awa").ok());
    // Two reads, one check: a raw block that passed is remembered by the handle.
    EXPECT_EQ(file->raw_checksums(), before + 1);
    // The new handle uses the same bytes, as the equal pointers show, but starts with its own
    // record of checked blocks and its own counter. Its first read therefore checks awa again and
    // counts 1.
    auto shared = file->share_with_empty_cache();
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ((*shared)->bytes().data(), file->bytes().data());
    ASSERT_TRUE((*shared)->read_source("awa").ok());
    EXPECT_EQ((*shared)->raw_checksums(), 1u);

    // A block that failed is checked again on the next lease.
    Bytes bad = t.bytes;
    bad[t.block_data[3]] ^= 1;
    auto broken = reader_open_ok(bad);
    EXPECT_FALSE(broken->read_source("awa").ok());
    EXPECT_FALSE(broken->read_source("awa").ok());
    // Only success is remembered. Two failed reads make two checks, so a damaged block cannot pass
    // on the second try.
    EXPECT_EQ(broken->raw_checksums(), 2u);

    // Leases outlive the file; raw leases point into the 4096-aligned buffer.
    auto lease = file->read_source("timestamp")->values;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(file->bytes().data()) % 4096, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lease.as_bytes().data()) % 64, 0u);
    file.reset();
    // Both handles refer to the same buffer, so both must go before the lease is the one thing
    // left keeping it alive. Assigning an error result drops the second handle.
    shared = Result<std::shared_ptr<Sw2V4File>>(err("dropped"));
    double first;
    std::memcpy(&first, lease.as_bytes().data(), 8);
    EXPECT_EQ(first, 1000.0);
}

// A handle over the named sources' blocks alone reads them as the file does, raw blocks
// already checked are not checked again, a bad block copied stays bad, and what was left out
// answers errors.
TEST(Sw2V4Reader, SourcesOnlyHandleReadsTheNamedSourcesAlone) {
    for (bool lz4 : {false, true}) {
        TestLog log = testing::small_log(lz4);
        const TestFile t = testing::build_test_file(log);
        auto file = reader_open_ok(t.bytes);
        ASSERT_TRUE(file);
        // Marks timestamp's block as checked in the full file. The smaller handle takes that over,
        // which the count of 2 further down depends on.
        ASSERT_TRUE(file->read_source("timestamp").ok());
        // An unknown key is ignored and not an error. The order here is also deliberately not that
        // of the file: the handle lists timestamp before heel, as the file does.
        const std::vector<std::string> keys = {"heel", "timestamp", "no such source"};
        auto kept = file->with_sources_only(keys);
        ASSERT_TRUE(kept.ok()) << kept.error();
        const Sw2V4File& k = **kept;
        // The length can be asked for beforehand and must match the handle exactly.
        EXPECT_EQ(k.file_length(), file->sources_only_length(keys));
        EXPECT_LT(k.file_length(), file->file_length());
        EXPECT_EQ(k.row_count(), 5u);
        ASSERT_EQ(k.sources().size(), 2u);
        EXPECT_EQ(k.sources()[0].key, "timestamp");
        EXPECT_EQ(k.sources()[1].key, "heel");
        EXPECT_EQ(reinterpret_cast<uintptr_t>(k.bytes().data()) % 4096, 0u);
        for (const char* key : {"timestamp", "HEEL"}) {
            auto a = file->read_source(key);
            auto b = k.read_source(key);
            ASSERT_TRUE(a.ok() && b.ok()) << key << (b ? "" : b.error());
            EXPECT_EQ(b->scalar_type, a->scalar_type);
            EXPECT_EQ(b->storage_mode, a->storage_mode);
            EXPECT_EQ(Bytes(b->values.as_bytes().begin(), b->values.as_bytes().end()),
                      Bytes(a->values.as_bytes().begin(), a->values.as_bytes().end()));
            ASSERT_EQ(b->indexes.has_value(), a->indexes.has_value());
            if (a->indexes) {
                EXPECT_EQ(Bytes(b->indexes->as_bytes().begin(), b->indexes->as_bytes().end()),
                          Bytes(a->indexes->as_bytes().begin(), a->indexes->as_bytes().end()));
            }
            // A borrowed lease must point into the smaller handle's own buffer; pointing into the
            // full file's would tie it to memory this handle does not hold.
            if (b->values.borrowed()) {
                EXPECT_GE(b->values.as_bytes().data(), k.bytes().data());
                EXPECT_LE(b->values.as_bytes().data() + b->values.as_bytes().size(), k.bytes().data() + k.file_length());
            }
        }
        EXPECT_EQ(k.raw_checksums(), 2u);  // heel's two raw blocks; timestamp's was checked
        EXPECT_EQ(k.read_source("awa").error(), "SW2 v4 source not found: awa");
        EXPECT_FALSE(k.metadata_value().ok());
        EXPECT_FALSE(k.deep_verify().ok());
        // An empty list gives a working handle without sources, not an error.
        auto none = file->with_sources_only({});
        ASSERT_TRUE(none.ok());
        EXPECT_TRUE((*none)->sources().empty());
    }
    const TestFile t = testing::build_test_file(testing::small_log());
    Bytes bad = t.bytes;
    bad[t.block_data[3]] ^= 1;
    auto broken = reader_open_ok(bad);
    const std::vector<std::string> awa = {"awa"};
    // Making the handle succeeds although the block is damaged; the fault appears on reading. The
    // message still says block 3, the id from the full file, even though this handle was made for
    // a single source.
    EXPECT_EQ((*broken->with_sources_only(awa))->read_source("awa").error(), "SW2 v4 block 3 checksum mismatch.");
}

}  // namespace
}  // namespace tillerwise::core::sw2_v4
