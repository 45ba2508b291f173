// The SW2 v4 writer, its write policies and report, and the decoding back to columnar form.

#include "../../bench/sw2_v4_bench_data.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "log_metadata/log_metadata.hpp"
#include "sw2/file_version.hpp"
#include "sw2_v4/analyses.hpp"
#include "sw2_v4/columnar.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4_fixture.hpp"
#include "sw2_v4_log_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace tillerwise::core::sw2_v4 {
namespace {

using testing::Bytes;
using testing::le_bytes;
using testing::LogBuilder;

// Gives repeatable noise from 0 to 999.99 in steps of 0.01. Unsigned arithmetic wraps, so the
// sequence is well defined, and the salt separates columns. The golden hashes further down are
// built on these values, so altering the formula invalidates them.
float noisy(uint32_t r, uint32_t salt) {
    uint32_t x = r * 2654435761u + salt * 40503u;
    x ^= x >> 13;
    return static_cast<float>(x % 100000) / 100.0f;
}

// Records an encode error and goes on with an empty output, since a function that returns a value
// can't use ASSERT. The provenance is the same for all callers, so differences between outputs
// come from the log or the policy.
Sw2V4EncodeOutput encode_ok(const sw2::Sw2ParsedColumnar& log, const Sw2V4WritePolicy& policy) {
    auto out = encode_sw2_v4_columnar(log, policy, canonical_columnar_provenance());
    EXPECT_TRUE(out.ok()) << out.error();
    return out ? std::move(out).value() : Sw2V4EncodeOutput{};
}

// Gives null after a failed open, with the error recorded. Tests that make many checks on the file
// assert it first.
std::shared_ptr<Sw2V4File> open_ok(const Bytes& bytes) {
    auto f = open_sw2_v4_bytes(bytes, kDefaultDecodedCacheBudget);
    EXPECT_TRUE(f.ok()) << f.error();
    return f ? *f : nullptr;
}

// A log where speed_first compresses one block and keeps every dense column dense.
sw2::Sw2ParsedColumnar compressible_log() {
    // The sog values change on every row, so storing changes would save nothing and the column
    // stays dense. Columns are added as sog, AWA, while files order them by normalised key, which
    // the round trip has to account for.
    LogBuilder b(20000);
    b.dense("sog", [](uint32_t r) { return static_cast<float>(r % 7) * 1.5f; })  // 80,000 bytes, LZ4 shrinks it
        .dense("AWA", [](uint32_t r) { return noisy(r, 1); })
        .change("heel", {0, 10, 500}, {1.f, 2.f, 3.f});
    return b.log;
}

// Encodes, opens, decodes and encodes again. Besides the columns it checks that the digest
// computed from the opened file equals the one in the encoder's report, so writer and reader agree
// on what the content is.
TEST(Sw2V4Encoder, RoundTripIsBitExact) {
    const sw2::Sw2ParsedColumnar log = compressible_log();
    const Sw2V4EncodeOutput out = encode_ok(log, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4));
    auto file = open_ok(out.bytes);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->feature_flags() & kFeatureLz4);
    ASSERT_TRUE(file->deep_verify().ok());
    EXPECT_EQ(logical_content_blake3(*file), out.report.logical_content_blake3);
    auto back = to_columnar(*file);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->label, "sw2-v4-columnar");
    EXPECT_EQ(back->core_columns, log.core_columns);
    // Keys come back in lower case and in ascending order, whatever their case and order in the
    // log.
    EXPECT_EQ(back->schema_columns, (std::vector<std::string>{"awa", "heel", "sog"}));
    ASSERT_EQ(back->value_columns.size(), 2u);
    // Sorting puts awa before sog, the reverse of the order they were added in, so the indexes are
    // crossed here.
    EXPECT_EQ(back->value_columns[0].bytes, log.value_columns[1].bytes);
    EXPECT_EQ(back->value_columns[1].bytes, log.value_columns[0].bytes);
    ASSERT_EQ(back->change_series.size(), 1u);
    EXPECT_EQ(back->change_series[0].idx_bytes, log.change_series[0].idx_bytes);
    EXPECT_EQ(back->change_series[0].val_bytes, log.change_series[0].val_bytes);
    // The file stores indexes and values for a series. Its times are looked up in the timestamp
    // column: rows 0, 10 and 500 lie 0, 10,000 and 500,000 after the start.
    EXPECT_EQ(back->change_series[0].ts_bytes, le_bytes(std::vector<double>{1.7e12, 1.7e12 + 10000, 1.7e12 + 500000}));
    EXPECT_EQ(back->storage_mode_by_key.at("heel"), "change");
    auto meta = file->metadata_value();
    ASSERT_TRUE(meta.ok());
    // The metadata is taken from the file because the encoder normalises it, so the log's own copy
    // need not be equal.
    EXPECT_TRUE(check_sw2_v4_columnar_parity(*file, log, *meta).ok());
    // The re-decoded log encodes to the same bytes.
    EXPECT_EQ(encode_ok(*back, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4)).bytes, out.bytes);
}

// Separates two identities. The logical digest covers content and is equal for raw and compressed
// files, while the seal differs with the way the content is stored.
TEST(Sw2V4Encoder, OutputIsDeterministicAndPolicyShowsOnlyInTheSeal) {
    const sw2::Sw2ParsedColumnar log = compressible_log();
    const auto speed = encode_ok(log, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4));
    EXPECT_EQ(encode_ok(log, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4)).bytes, speed.bytes);
    const auto raw = encode_ok(log, Sw2V4WritePolicy::raw_all());
    EXPECT_EQ(raw.report.logical_content_blake3, speed.report.logical_content_blake3);
    EXPECT_NE(open_ok(raw.bytes)->file_seal(), open_ok(speed.bytes)->file_seal());
    // Returns the reason of the first block with that key. For heel, which has an index and a
    // value block, that is the first of the two. An unknown key gives an empty string, which no
    // expectation accepts.
    const auto reason_of = [](const Sw2V4EncodeResult& r, std::string_view key) {
        for (const auto& b : r.blocks) if (b.key == key) return b.reason;
        return std::string();
    };
    EXPECT_EQ(reason_of(speed.report, "sog"), "cold-block-compressed");
    // The noise is large enough to be tried but LZ4 gains too little on it, so the block is stored
    // raw for a different reason than a small one.
    EXPECT_EQ(reason_of(speed.report, "awa"), "insufficient-savings");
    EXPECT_EQ(reason_of(speed.report, "heel"), "open-critical-or-small-change");
    EXPECT_EQ(reason_of(raw.report, "sog"), "raw-profile");
    // The timestamp keeps its own reason even when the policy stores everything raw, so that
    // reason takes precedence over the profile's.
    EXPECT_EQ(reason_of(raw.report, "timestamp"), "open-critical-or-small-change");
    EXPECT_TRUE(open_ok(raw.bytes)->deep_verify().ok());
}

// Hashes of whole files and reports written by this encoder: any change of a single output byte
// shows here. The logs cover every codec reason, adaptive conversion, change series of both sizes
// and the benchmark's log.
TEST(Sw2V4Encoder, GoldenOutputs) {
    // The columns are chosen to part ways in the encoder: noise that doesn't compress, a short
    // period that does, steps that change on 120 of 120,000 rows, a zero whose sign flips, and a
    // column named as a startup key.
    LogBuilder mixed(120000);
    mixed.dense("Noisy", [](uint32_t r) { return noisy(r, 7); })
        .dense("periodic", [](uint32_t r) { return float(r % 13) * 0.5f; })
        .dense("steps", [](uint32_t r) { return float(r / 1000); })
        .dense("signed zero", [](uint32_t r) { return r % 40000 == 5 ? -0.f : 0.f; })
        .dense("startup", [](uint32_t r) { return float(r % 3); })
        .change("heel", {0, 10, 500}, {1.f, 2.f, 3.f});
    std::vector<int32_t> idx;
    std::vector<float> val;
    // Every third row gives 40,000 changes, so index and value blocks take 160,000 bytes each, far
    // more than the three entries of heel.
    for (int32_t i = 0; i < 120000; i += 3) {
        idx.push_back(i);
        val.push_back(float(i % 17));
    }
    mixed.change("long change", idx, val);
    mixed.log.meta.set("comments", json::Value::string(std::string(300, 'x')));
    // Given as text on purpose, since the encoder writes a normalised boat number into the file.
    mixed.log.meta.set("boatNumber", json::Value::string("42"));
    // The two policies are variations of speed_first. One keeps the startup column raw, the other
    // sets the size, savings and small-change limits to zero so that they hold nothing back from
    // compression.
    auto startup = Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4);
    startup.startup_raw_keys = {"startup"};
    auto eager = Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4);
    eager.minimum_block_bytes = 0;
    eager.minimum_savings_percent = 0;
    eager.small_change_raw_bytes = 0;
    const sw2::Sw2ParsedColumnar small = compressible_log();
    // Shared with the benchmark, so a change to its generator shows up here as a different hash
    // too.
    const sw2::Sw2ParsedColumnar bench_log = bench::synthetic_log(250'000);

    // The log is held by reference to avoid copying large columns, so the logs have to be declared
    // before the cases and outlive them.
    struct Case {
        const char* name;
        const sw2::Sw2ParsedColumnar& log;
        Sw2V4WritePolicy policy;
        std::string file_blake3;
        std::string report_blake3;
    };
    const std::vector<Case> cases = {
        {"mixed speed_first", mixed.log, startup,
         "5b390292c2c0a552639b7f4876272f94f57e5b1b8b6b01f6b0c836a119b35e75",
         "e2260f07b8c63ac7b91f02e26f89712f91459051c463cb85fd04d7d022173ceb"},
        {"mixed raw_all", mixed.log, Sw2V4WritePolicy::raw_all(),
         "c5c42d33b0284aeb453bac26c43ac49fe8bfaea0e8cfa9167098726effdd6e68",
         "7cac22b6abe9417c524f3a980a6c0bf0ec10567da33a45c4dc805493a9854d41"},
        {"mixed eager", mixed.log, eager,
         "14b6192bbbd2da536c8c8a65c65097b1076771f1a1c8bd7cc23dd4221a8ec94f",
         "88e15237841946d87108a6ff525c7a09a2592c9b096c62e5b31cc176e4891e84"},
        {"small eager", small, eager,
         "00dfac413a10678d065fbc7a49b3385203b84834d6d38ccf6679d2fac1ab70db",
         "9bc0a780993121ea91d225fc863bbd6dbf145666fbc301a8640f91d4fdda48ab"},
        {"benchmark speed_first", bench_log, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4),
         "2869f10aaec17c9b9733fc3b65016651297d09677c679892d5cace8406bdf0ac",
         "e5b9b967e36d3a8eca5a9877a4650d925ed9a0d547e16f41fbf04b0f346285cc"},
    };
    for (const auto& c : cases) {
        const auto out = encode_ok(c.log, c.policy);
        // The report is hashed as JSON text, so a renamed member, another key order or a different
        // number format changes the hash as much as a changed value does.
        const std::string report = json::to_text(json::encode_value(out.report));
        EXPECT_EQ(blake3_hex(codec::blake3(out.bytes.data(), out.bytes.size())), c.file_blake3) << c.name;
        EXPECT_EQ(blake3_hex(codec::blake3(report.data(), report.size())), c.report_blake3) << c.name;
    }
}

// Pins the byte layout with numbers that can be worked out by hand. Three core, 19 dense and 20
// change sources make 42, and since a change source has two blocks there are 3 + 19 + 40 = 62
// blocks.
TEST(Sw2V4Encoder, LayoutOfAFortyTwoSourceLog) {
    LogBuilder b(5302);
    // Numbering from 10 keeps all names at two digits, so ascending key order is also numeric
    // order.
    for (int i = 0; i < 19; ++i) b.dense("d" + std::to_string(10 + i), [i](uint32_t r) { return noisy(r, i); });
    for (int i = 0; i < 20; ++i) b.change("c" + std::to_string(10 + i), {0, 100, 2000}, {1.f, 2.f, float(i)});
    b.log.meta.set("comments", json::Value::string(std::string(1500, 'x')));
    const auto out = encode_ok(b.log, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4));
    auto file = open_ok(out.bytes);
    ASSERT_TRUE(file);
    const auto& r = out.report;
    EXPECT_EQ(r.source_count, 42u);
    EXPECT_EQ(r.block_count, 62u);
    EXPECT_EQ(r.value_count, 39u);
    EXPECT_EQ(r.change_based_count, 20u);
    // Section entries are 96 bytes each and start at byte 256. Seven of them end at 256 + 7 * 96 =
    // 928, which is where the first section begins.
    const auto section = [&](uint32_t i) { return load_section_entry(out.bytes.data() + 256 + 96 * i); };
    EXPECT_EQ(section(0).offset, 928u);
    // 42 sources at 96 bytes each. The next section follows directly at 928 + 4032 = 4960, and its
    // 62 entries of 96 bytes give the 5952 checked below, ending at 10912.
    EXPECT_EQ(section(0).length, 4032u);
    EXPECT_EQ(section(1).offset, 4960u);
    EXPECT_EQ(section(1).length, 5952u);
    EXPECT_EQ(section(2).offset, 10912u);
    // 20480 is 5 * 4096, so this section starts on a 4096-byte boundary instead of directly after
    // the one before it.
    EXPECT_EQ(section(5).offset, 20480u);
    EXPECT_EQ(testing::get64(out.bytes, 24), 5u);
    for (const auto& blk : r.blocks) {
        // No block here is big enough to be compressed, so the whole file is raw and the offsets
        // don't depend on what LZ4 makes of the data.
        EXPECT_EQ(blk.codec, Sw2V4Codec::raw);
        EXPECT_EQ(blk.offset % 64, 0u);
        // The first letter is enough to sort the keys: the core keys timestamp, latitude and
        // longitude begin with neither c nor d.
        if (blk.key == "timestamp" || blk.key[0] == 'c') {
            EXPECT_EQ(blk.reason, "open-critical-or-small-change");
        }
        if (blk.key[0] == 'd') {
            // 5302 rows of 4 bytes are 21208. Rounded up to a multiple of 64 that is 332 * 64 =
            // 21248, so stored_bytes includes the alignment padding.
            EXPECT_EQ(blk.raw_bytes, 21208u);
            EXPECT_EQ(blk.stored_bytes, 21248u);
            EXPECT_EQ(blk.reason, "below-compression-threshold");
        }
    }
    // What remains up to section 6 after the header and section table (928 bytes), the sections
    // before the blocks and the stored blocks must be reported as padding. Padding inside the
    // blocks is already part of their stored bytes and isn't counted twice.
    EXPECT_EQ(r.padding_bytes, section(6).offset - 928 - 4032 - 5952 - section(2).length - section(3).length -
                                   section(4).length - r.stored_block_bytes);
    EXPECT_EQ(r.file_bytes, out.bytes.size());
}

// A dense column is stored as changes when that takes fewer entries than half the rows. Both sides
// of the limit are tested: 4 of 10 converts, 5 of 10 does not.
TEST(Sw2V4Encoder, AdaptiveDenseChanges) {
    // 10 rows: "few" changes on 4 rows (stored as changes), "half" on exactly 5 (stays dense).
    LogBuilder b(10);
    // Rows 0 to 3 hold 0, 1, 2 and 3, and the rest repeat 3, so the first row and three later ones
    // start a new value.
    b.dense("few", [](uint32_t r) { return r < 4 ? float(r) : 3.f; });
    b.dense("half", [](uint32_t r) { return r < 5 ? float(r) : 4.f; });
    b.dense("zeros", [](uint32_t r) { return r == 5 ? -0.f : 0.f; });  // -0 differs from +0
    const auto speed = encode_ok(b.log, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4));
    EXPECT_EQ(speed.report.storage_mode_by_key.at("few"), "change");
    EXPECT_EQ(speed.report.storage_mode_by_key.at("half"), "dense");
    // Compared as bits the column has three runs, starting at rows 0, 5 and 6. Compared as numbers
    // it would have one, and the negative zero would be lost.
    EXPECT_EQ(speed.report.storage_mode_by_key.at("zeros"), "change");
    // Sources 0 to 2 are the core columns, so index 3 is the first of the others in key order,
    // here "few".
    EXPECT_TRUE(speed.report.sources[3].adaptive_conversion);
    EXPECT_EQ(speed.report.sources[3].stored_count, 4u);
    const auto raw = encode_ok(b.log, Sw2V4WritePolicy::raw_all());
    // The conversion belongs to the policy: raw_all leaves the same column dense.
    EXPECT_EQ(raw.report.storage_mode_by_key.at("few"), "dense");
    // The converted column expands back to the same bits.
    auto file = open_ok(speed.bytes);
    EXPECT_TRUE(check_sw2_v4_columnar_parity(*file, b.log, *file->metadata_value()).ok());
    auto zeros = file->read_source("zeros");
    // Repeats each stored value up to the next index and the last one up to row 10. The result is
    // compared with the original bytes, so the single negative zero has to survive at row 5.
    auto dense = expand_sw2_v4_adaptive_source(zeros->indexes->as_bytes(), zeros->values.as_bytes(), 10);
    EXPECT_EQ(*dense, b.log.value_columns[2].bytes);
}

// Compares two files, where the other parity check compares a file with a log in memory. The
// source is written raw and stays unchanged, while each case edits a copy of the log before
// encoding it, so exactly one difference should be found and named.
TEST(Sw2V4Encoder, SourceParityComparesEachSourceWithTheSourceFile) {
    LogBuilder b(2000);
    b.dense("few", [](uint32_t r) { return r < 4 ? float(r) : 3.f; })  // dense as stored raw, changes under speed_first
        .dense("awa", [](uint32_t r) { return noisy(r, 1); })
        .change("heel", {0, 10, 500}, {1.f, 2.f, 3.f});
    const Sw2V4EncodeOutput source_out = encode_ok(b.log, Sw2V4WritePolicy::raw_all());
    auto source = open_ok(source_out.bytes);
    ASSERT_TRUE(source);
    // The edits flip the lowest bit of a byte, the smallest difference there is. Byte 40 belongs
    // to row 10 of awa, byte 4 * 1500 to row 1500 of "few", and byte 8 of the times to the second
    // row.
    struct Case {
        const char* name;
        std::function<void(sw2::Sw2ParsedColumnar&)> change;
        const char* error;  // nullptr: the files agree
    };
    const Case cases[] = {
        {"same columns", [](sw2::Sw2ParsedColumnar&) {}, nullptr},
        {"one dense bit", [](sw2::Sw2ParsedColumnar& log) { log.value_columns[1].bytes[40] ^= 1; },
         "SW2 v4 exact dense-bit parity failed for awa."},
        {"one adaptive row", [](sw2::Sw2ParsedColumnar& log) { log.value_columns[0].bytes[4 * 1500] ^= 1; },
         "SW2 v4 exact dense-bit parity failed for few."},
        {"one change value", [](sw2::Sw2ParsedColumnar& log) { log.change_series[0].val_bytes[0] ^= 1; },
         "SW2 v4 exact change parity failed for heel."},
        {"one timestamp", [](sw2::Sw2ParsedColumnar& log) { log.core_columns.ts[8] ^= 1; },
         "SW2 v4 core parity failed for timestamp."},
        {"a column less", [](sw2::Sw2ParsedColumnar& log) {
             // The dense columns were added as "few" and then awa, so the last one is awa. Its
             // name has to leave the schema as well, to keep the edited log consistent with
             // itself.
             log.value_columns.pop_back();
             log.schema_columns.erase(std::find(log.schema_columns.begin(), log.schema_columns.end(), "awa"));
         },
         "SW2 v4 schema key/order parity failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sw2::Sw2ParsedColumnar log = b.log;
        c.change(log);
        // speed_first stores "few" as changes: its parity expands them against the dense source.
        const Sw2V4EncodeOutput out = encode_ok(log, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4));
        auto file = open_ok(out.bytes);
        ASSERT_TRUE(file);
        const auto& sources = file->sources();
        // Searched by key because the position varies: awa sorts before "few", and one case
        // removes it.
        const auto few = std::find_if(sources.begin(), sources.end(), [](const auto& source) { return source.key == "few"; });
        ASSERT_NE(few, sources.end());
        // Guards the point of the test. Even with one row altered, which adds two more changes,
        // "few" must still be stored as changes, or the comparison of unlike storage modes would
        // not be reached.
        ASSERT_EQ(few->storage_mode, Sw2V4StorageMode::change);
        auto parity = check_sw2_v4_source_parity(*file, *source, *file->metadata_value());
        if (c.error == nullptr) {
            EXPECT_TRUE(parity.ok()) << parity.error();
        } else {
            ASSERT_FALSE(parity.ok());
            EXPECT_EQ(parity.error(), c.error);
        }
    }
    // Other metadata than the file holds.
    auto file = open_ok(encode_ok(b.log, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4)).bytes);
    // Here the columns agree and the metadata alone differs, which is reported with the same
    // message as a wrong row count.
    json::Value other = *file->metadata_value();
    other.set("timeZone", json::Value::string("Europe/Rome"));
    auto parity = check_sw2_v4_source_parity(*file, *source, other);
    ASSERT_FALSE(parity.ok());
    EXPECT_EQ(parity.error(), "SW2 v4 columnar row-count or metadata parity failed.");
}

// The first part shows inputs the encoder accepts and adjusts, the table those it refuses, each
// with its message.
TEST(Sw2V4Encoder, SourceBuildingRules) {
    // More values than indexes: only the pairs are kept; an empty series is two empty blocks.
    LogBuilder b(10);
    // The series x has two indexes and three values, so the third value has no row and is dropped.
    b.change("x", {0, 4}, {1.f, 2.f, 3.f}).change("y", {}, {});
    const auto out = encode_ok(b.log, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4));
    EXPECT_EQ(out.report.sources[3].stored_count, 2u);
    EXPECT_EQ(out.report.sources[4].stored_count, 0u);
    // Blocks 0 to 2 are the core columns and 3 and 4 belong to x, so 5 and 6 are the index and
    // value blocks of the empty y.
    EXPECT_EQ(out.report.blocks[5].stored_bytes, 0u);
    EXPECT_EQ(out.report.blocks[6].stored_bytes, 0u);
    EXPECT_TRUE(open_ok(out.bytes)->deep_verify().ok());

    struct Case {
        const char* name;
        std::function<void(LogBuilder&)> build;
        std::string message;
    };
    // Keys are trimmed and lower-cased before they are compared, so " Heel " collides with heel,
    // and a key of blanks becomes empty. Core names count as taken from the start. With 10 rows,
    // index 10 is the first one past the end. The messages quote the normalised key, which is why
    // nothing stands before the full stop for the empty one.
    const std::vector<Case> cases = {
        {"repeated index", [](LogBuilder& l) { l.change("x", {0, 0}, {1, 2}); }, "SW2 v4 change indexes are not strictly increasing/in-range."},
        {"index past rows", [](LogBuilder& l) { l.change("x", {0, 10}, {1, 2}); }, "SW2 v4 change indexes are not strictly increasing/in-range."},
        {"negative index", [](LogBuilder& l) { l.change("x", {-1}, {1}); }, "SW2 v4 change indexes are not strictly increasing/in-range."},
        {"dense and change", [](LogBuilder& l) { l.dense(" Heel ", [](uint32_t) { return 1.f; }).change("heel", {0}, {1}); },
         "SW2 v4 duplicate or empty change source heel."},
        {"two dense", [](LogBuilder& l) { l.dense("A", [](uint32_t) { return 1.f; }).dense("a", [](uint32_t) { return 1.f; }); },
         "SW2 v4 duplicate or empty dense source a."},
        {"empty key", [](LogBuilder& l) { l.dense("  ", [](uint32_t) { return 1.f; }); }, "SW2 v4 duplicate or empty dense source ."},
        {"core key", [](LogBuilder& l) { l.dense("Latitude", [](uint32_t) { return 1.f; }); }, "SW2 v4 duplicate or empty dense source latitude."},
        {"core key change", [](LogBuilder& l) { l.change("timestamp", {0}, {1}); }, "SW2 v4 duplicate or empty change source timestamp."},
        {"short dense", [](LogBuilder& l) { l.dense("s", [](uint32_t) { return 1.f; }); l.log.value_columns.back().bytes.pop_back(); },
         "SW2 v4 dense source s byte length mismatch."},
        {"short core", [](LogBuilder& l) { l.log.core_columns.lat.resize(8); }, "SW2 v4 dense source latitude byte length mismatch."},
    };
    for (const auto& c : cases) {
        LogBuilder l(10);
        c.build(l);
        auto r = encode_sw2_v4_columnar(l.log, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4), canonical_columnar_provenance());
        // The word "encoded" stands in for a message when the encode succeeds, so a case that is
        // wrongly accepted fails with a readable comparison.
        EXPECT_EQ(r.ok() ? "encoded" : r.error(), c.message) << c.name;
    }
}

// The policy and the provenance are checked before anything is written, and all malformed
// provenance fields share one message.
TEST(Sw2V4Encoder, PolicyAndProvenanceChecks) {
    const LogBuilder b(3);
    auto policy = Sw2V4WritePolicy::raw_all();
    policy.schema = "TillerwiseSw2V4WritePolicy/v2";
    EXPECT_EQ(encode_sw2_v4_columnar(b.log, policy, canonical_columnar_provenance()).error(), "Unsupported SW2 v4 policy schema.");
    // Each edit spoils one field of an otherwise valid provenance. Text of blanks counts as empty,
    // and a single blank entry spoils the whole list of transformations.
    const std::vector<std::function<void(sw2::Sw2V4Provenance&)>> bad = {
        [](auto& p) { p.schema = "x"; },
        [](auto& p) { p.source_format = " \t"; },
        [](auto& p) { p.importer_core_contract = "tillerwise-core/sw2-v4/2"; },
        [](auto& p) { p.normalization_contract = ""; },
        [](auto& p) { p.transformations = {"a", " "}; },
    };
    for (const auto& edit : bad) {
        auto p = canonical_columnar_provenance();
        edit(p);
        EXPECT_EQ(encode_sw2_v4_columnar(b.log, Sw2V4WritePolicy::raw_all(), p).error(),
                  "Unsupported or malformed SW2 v4 provenance contract.");
    }

    // Legacy provenance and file versions.
    Bytes legacy = {'T', 'W', 'L', 'V', '2', 'L', 'E', '!', 2, 0, 0, 0};
    auto lp = legacy_sw2_provenance(legacy);
    ASSERT_TRUE(lp.ok());
    EXPECT_EQ(lp->provenance.source_format, "sw2-v2");
    EXPECT_EQ(lp->provenance.parent_sw2_version, 2u);
    EXPECT_EQ(lp->source_blake3, blake3_hex(codec::blake3(legacy.data(), legacy.size())));
    EXPECT_EQ(lp->provenance.transformations, std::vector<std::string>{"legacy-sw2-columnar-decode"});
    // Version 4 is refused here because it isn't a legacy format, whereas 9 below is no supported
    // version at all and fails when the version is read.
    legacy[8] = 4;
    EXPECT_EQ(legacy_sw2_provenance(legacy).error(), "SW2 v4 legacy provenance requires a version 1-3 source.");
    legacy[8] = 9;
    EXPECT_EQ(sw2::sw2_file_version(legacy).error(), "Unsupported SW2 file version 9.");
    // One byte short of the twelve, so the version field is incomplete. The header is refused
    // before its version, still 9, is looked at.
    legacy.resize(11);
    EXPECT_EQ(sw2::sw2_file_version(legacy).error(), "Unsupported SW2 file header.");
}

// The boat number is written in normalised form even when the log has no metadata, so readers find
// the member in the file, with null where there is no number.
TEST(Sw2V4Encoder, MetadataCarriesTheNormalisedBoatNumber) {
    LogBuilder b(3);
    b.log.meta = json::Value();
    auto file = open_ok(encode_ok(b.log, Sw2V4WritePolicy::raw_all()).bytes);
    auto meta = file->metadata_value();
    ASSERT_TRUE(meta->find("boatNumber"));
    // The expected value is asked of the normaliser instead of being written down, so this test
    // doesn't fix what an absent number turns into.
    const auto fallback = log_metadata::normalize_log_metadata(json::Value::object()).boat_number;
    EXPECT_EQ(*meta->find("boatNumber"), fallback ? json::Value::signed_integer(*fallback) : json::Value());
    json::Value v = json::Value::object();
    v.set("boatNumber", json::Value::string("12"));
    set_normalized_boat_number(v);
    // Text holding digits becomes an unsigned integer, and the member is replaced in place.
    EXPECT_EQ(*v.find("boatNumber"), json::Value::unsigned_integer(12));
}

TEST(Sw2V4Encoder, ReleasingTheColumnsWritesTheSameBytes) {
    // LZ4 and raw blocks, a dense column stored as changes, keys not in their stored case, and a
    // metadata member repeating a key (its canonical form a few pages shorter than the room kept
    // for it): the same file as the plain encode, the columns given back and the metadata as it was.
    for (const bool repeated : {false, true}) {
        // Declared inside the loop because the releasing encode empties the columns, so the second
        // round needs a new log.
        sw2::Sw2ParsedColumnar log = compressible_log();
        // A builder is borrowed to add columns to an existing log: it is made with the same row
        // count, handed the log, and the extended log is taken back.
        LogBuilder more(log.row_count);
        more.log = log;
        // The leading blank and the capitals test the key normalisation on this path. Depth
        // changes value once, at row 12000, so it has two runs and is stored as changes.
        more.dense(" Depth", [](uint32_t r) { return r < 12000 ? 4.5f : 5.f; }).change("Trim", {0, 7}, {1.f, 0.f});
        log = more.log;
        if (repeated) {
            // An ordered object can hold the same key twice. The canonical form keeps the later
            // member, so the long first note vanishes and the metadata shrinks, which is the case
            // the reserved room has to cope with.
            json::Members members;
            members.emplace_back("note", json::Value::string(std::string(20000, 'n')));
            members.emplace_back("note", json::Value::string("kept"));
            log.meta.set("extra", json::Value::ordered_object(std::move(members)));
        }
        const json::Value meta_before = log.meta;
        // The plain encode has to run first, while the log still has its columns.
        const Sw2V4EncodeOutput plain = encode_ok(log, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4));
        auto released = encode_sw2_v4_columnar_releasing_columns(log, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4),
                                                                 canonical_columnar_provenance());
        ASSERT_TRUE(released.ok()) << released.error();
        EXPECT_EQ(released->bytes, plain.bytes) << repeated;
        EXPECT_EQ(json::encode_value(released->report), json::encode_value(plain.report));
        EXPECT_EQ(plain.report.storage_mode_by_key.at("depth"), "change");
        // Dense columns, change series and core columns are all handed over and cleared. Metadata
        // is not, as the next check shows.
        EXPECT_TRUE(log.value_columns.empty() && log.change_series.empty() && log.core_columns.ts.empty());
        EXPECT_EQ(log.meta, meta_before);
        auto file = open_ok(released->bytes);
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->feature_flags() & kFeatureLz4);
        EXPECT_TRUE(file->deep_verify().ok());
        EXPECT_EQ(logical_content_blake3(*file), plain.report.logical_content_blake3);
        // Of the two notes the later one must be read back, here from the file and not from the
        // log.
        if (repeated) EXPECT_EQ(file->metadata_value()->find("extra")->find("note")->as_string(), "kept");
    }
}

TEST(Sw2V4Encoder, DenseColumnsReadAsTheyAreWrittenGiveTheSameBytes) {
    // Dense columns named without their bytes and read through the reader: the same file as the
    // plain encode with or without the conversion to changes (" Depth" is stored as changes with
    // it), each read in key order where it may be converted and again when written.
    sw2::Sw2ParsedColumnar full = compressible_log();
    LogBuilder more(full.row_count);
    more.log = full;
    more.dense(" Depth", [](uint32_t r) { return r < 12000 ? 4.5f : 5.f; });
    full = more.log;
    for (const bool adaptive : {true, false}) {
        // Both settings are needed because they lead to different reading orders: with the
        // conversion a column must be seen before its storage is chosen, without it a single read
        // at writing time is enough.
        Sw2V4WritePolicy policy = Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4);
        policy.adaptive_dense_change = adaptive;
        const Sw2V4EncodeOutput plain = encode_ok(full, policy);
        sw2::Sw2ParsedColumnar named = full;
        std::map<std::string, Bytes, std::less<>> stored;
        // The bytes move to a map and the column stays behind with its key and nothing else, so
        // the encoder can get the data only through the reader. The key is kept exactly as in the
        // log, blank and capitals included.
        for (auto& column : named.value_columns) stored[column.key] = std::exchange(column.bytes, {});
        std::vector<std::string> reads;
        // Logs the order of calls and returns a copy, because with the conversion a column may be
        // asked for twice.
        const auto read = [&](std::string_view key) -> Result<std::vector<uint8_t>> {
            reads.emplace_back(key);
            return stored.at(std::string(key));
        };
        auto deferred = encode_sw2_v4_columnar_releasing_columns(named, policy, canonical_columnar_provenance(), read);
        ASSERT_TRUE(deferred.ok()) << deferred.error();
        EXPECT_EQ(deferred->bytes, plain.bytes) << adaptive;
        EXPECT_EQ(json::encode_value(deferred->report), json::encode_value(plain.report));
        EXPECT_EQ(plain.report.storage_mode_by_key.at("depth"), adaptive ? "change" : "dense");
        // Reads follow the normalised order awa, depth, sog but name the columns as the log does.
        // With the conversion all three are read for the decision. AWA and sog stay dense and are
        // read again for writing, while the changes found for Depth are kept and need no second
        // read.
        const std::vector<std::string> expected = adaptive ? std::vector<std::string>{"AWA", " Depth", "sog", "AWA", "sog"}
                                                           : std::vector<std::string>{"AWA", " Depth", "sog"};
        EXPECT_EQ(reads, expected) << adaptive;
    }
    // A reader's failure or a column of the wrong length ends the encode with its message.
    sw2::Sw2ParsedColumnar named = full;
    for (auto& column : named.value_columns) column.bytes.clear();
    Sw2V4WritePolicy policy = Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4);
    // Without the conversion the reader is called only when a column is written, so this covers an
    // error that arrives while the output is being built.
    policy.adaptive_dense_change = false;
    auto failed = encode_sw2_v4_columnar_releasing_columns(
        named, policy, canonical_columnar_provenance(),
        [](std::string_view) -> Result<std::vector<uint8_t>> { return err("column unreadable"); });
    EXPECT_EQ(failed.error(), "column unreadable");
    // Starts again from the full log because the failed call was allowed to release the columns of
    // the earlier copy.
    named = full;
    for (auto& column : named.value_columns) column.bytes.clear();
    auto short_column = encode_sw2_v4_columnar_releasing_columns(
        named, policy, canonical_columnar_provenance(),
        [](std::string_view) -> Result<std::vector<uint8_t>> { return std::vector<uint8_t>(8); });
    // The reader returns 8 bytes where 20,000 rows need 80,000. The first column in key order is
    // awa, so it is the one named.
    EXPECT_EQ(short_column.error(), "SW2 v4 dense source awa byte length mismatch.");
}

// The policy can be read from an object or from an array in field order, and both must give the
// same value. Errors are compared word for word, since callers see the text.
TEST(Sw2V4Encoder, PolicyAndReportJson) {
    // Covers two tolerances at once: a repeated startup key collapses in the set, and an unknown
    // member is ignored.
    const std::string object =
        R"({"schema":"TillerwiseSw2V4WritePolicy/v1","id":"x","compressedCodec":"lz4","startupRawKeys":["ts","ts"],)"
        R"("minimumBlockBytes":0,"minimumSavingsPercent":0,"smallChangeRawBytes":0,"adaptiveDenseChange":false,)"
        R"("decodedCacheBudgetBytes":0,"comment":"dropped"})";
    auto policy = json::decode_text<Sw2V4WritePolicy>(object);
    ASSERT_TRUE(policy.ok()) << policy.error().text();
    EXPECT_EQ(policy->startup_raw_keys, std::set<std::string>{"ts"});
    auto array = json::decode_text<Sw2V4WritePolicy>(
        R"(["TillerwiseSw2V4WritePolicy/v1","x","lz4",["ts"],0,0,0,false,0])");
    ASSERT_TRUE(array.ok());
    EXPECT_EQ(*array, *policy);
    // Nine elements are expected. One less must fail with both numbers in the message and not fall
    // back to a default.
    EXPECT_EQ(json::decode_text<Sw2V4WritePolicy>(R"(["TillerwiseSw2V4WritePolicy/v1","x","lz4",["ts"],0,0,0,false])")
                  .error().message,
              "invalid length 8, expected struct Sw2V4WritePolicy with 9 elements");
    EXPECT_EQ(json::decode_text<Sw2V4WritePolicy>(R"({"schema":"s"})").error().message, "missing field `id`");
    EXPECT_EQ(json::decode_text<Sw2V4WritePolicy>(R"(["s","x","zip",[],0,0,0,false,0])").error().message,
              "unknown variant `zip`, expected `raw` or `lz4`");

    // The startup key is kept raw even where it would compress.
    LogBuilder b(20000);
    // The key is normalised to ts before it is compared with the startup keys. At 80,000
    // repetitive bytes and with both limits at zero, nothing else would keep this block raw.
    b.dense("TS", [](uint32_t r) { return float(r % 3); });
    auto out = encode_sw2_v4_columnar(b.log, *policy, canonical_columnar_provenance());
    ASSERT_TRUE(out.ok());
    // The three core blocks come first, so block 3 is the ts column.
    EXPECT_EQ(out->report.blocks[3].reason, "open-critical-or-small-change");

    // The report as a JSON object: keys ascending, a dense source's indexesBlockId null.
    const std::string text = json::to_text(json::encode_value(out->report));
    // Comparing the beginning of the text fixes the key order as well as the count: three core
    // blocks and one dense block make four.
    EXPECT_EQ(text.rfind(R"({"blockCount":4,"blocks":[{"alignment":64,)", 0), 0u) << text.substr(0, 80);
    EXPECT_NE(text.find(R"("indexesBlockId":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("policy":{"adaptiveDenseChange":false,"compressedCodec":"lz4",)"), std::string::npos);
}

// The request carries the columns without a parsed log around them, and must go through the same
// key normalisation and checks.
TEST(Sw2V4Encoder, EncodesARequest) {
    const LogBuilder b(30);
    sw2_v4::Sw2EncodeColumnarRequest request;
    request.row_count = 30;
    request.core_columns = b.log.core_columns;
    request.meta = b.log.meta;
    request.schema_columns = {"SOG"};
    request.value_columns = {{"SOG", "float32", le_bytes(std::vector<float>(30, 5.f)), 30}};
    auto out = encode_sw2_v4_request(request, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4), 1.8e12);
    ASSERT_TRUE(out.ok()) << out.error();
    auto file = open_ok(out->bytes);
    // Follows the three core sources, with the requested name SOG in lower case.
    EXPECT_EQ(file->sources()[3].key, "sog");
    EXPECT_TRUE(file->deep_verify().ok());
    // A request without rows is refused before its columns matter, although they still hold 30
    // rows here.
    request.row_count = 0;
    EXPECT_EQ(encode_sw2_v4_request(request, Sw2V4WritePolicy::raw_all(), 0).error(),
              "SW2 native columnar encode requires at least one row.");
}

// This keep list is matched exactly against the stored keys, so "AWA" finds nothing. The attach in
// the session differs on both counts: it ignores case, and it takes an empty list to mean
// everything.
TEST(Sw2V4Columnar, KeepListsAndPositions) {
    LogBuilder b(6);
    b.dense("awa", [](uint32_t r) { return float(r); }).change("heel", {0, 5}, {1, 2});
    auto file = open_ok(encode_ok(b.log, Sw2V4WritePolicy::raw_all()).bytes);
    const std::vector<std::string> unknown = {"nothing"};
    // An unknown key leaves the core columns and drops the rest. It is not an error and doesn't
    // mean that all sources are wanted.
    auto only_core = sw2_v4_to_columnar(*file, unknown, true);
    EXPECT_TRUE(only_core->schema_columns.empty());
    EXPECT_TRUE(only_core->value_columns.empty());
    EXPECT_EQ(only_core->core_columns.lat, b.log.core_columns.lat);
    const std::vector<std::string> upper = {"AWA"};
    EXPECT_TRUE(sw2_v4_to_columnar(*file, upper, true)->schema_columns.empty());
    const std::vector<std::string> heel = {"heel"};
    // Without positions the latitude and longitude stay empty. The timestamps of the series are
    // still filled in: two changes at 8 bytes each make the 16 checked below.
    auto no_positions = sw2_v4_to_columnar(*file, heel, false);
    EXPECT_TRUE(no_positions->core_columns.lat.empty());
    EXPECT_TRUE(no_positions->core_columns.lon.empty());
    EXPECT_EQ(no_positions->change_based_keys, heel);
    EXPECT_EQ(no_positions->candidate_keys, heel);
    EXPECT_EQ(no_positions->change_series[0].ts_bytes.size(), 16u);

    // An index equal to the row count opens but does not decode.
    testing::TestLog log = testing::small_log();
    // With five rows the valid indexes are 0 to 4. The test file builder is used because the
    // encoder would refuse this series.
    log.sources[4].indexes = le_bytes(std::vector<int32_t>{0, 5});
    auto bad = open_ok(testing::build_test_file(log).bytes);
    EXPECT_EQ(to_columnar(*bad).error(), "SW2 v4 change timestamp index is out of range.");
    log.sources[4].indexes = le_bytes(std::vector<int32_t>{-1, 2});
    EXPECT_EQ(to_columnar(*open_ok(testing::build_test_file(log).bytes)).error(),
              "SW2 v4 change timestamp index is negative.");
}

// The summary takes what the blocks can tell from the file itself and the rest from the metadata,
// leaving out members it doesn't know.
TEST(Sw2V4Analyses, MetaOnlySummary) {
    LogBuilder b(4);
    b.dense("awa", [](uint32_t r) { return float(r); }).change("heel", {0, 2}, {1, 2});
    b.log.meta.set("raceNumber", json::Value::floating(12.0));
    // A wrong count on purpose: the summary has to report the file's 4 rows and not the 99 of the
    // metadata.
    b.log.meta.set("rowsCount", json::Value::unsigned_integer(99));
    b.log.meta.set("notASummaryKey", json::Value::string("ignored"));
    // The first time has a fraction and so can't be given as an integer, which makes firstTs null.
    // The last one is whole and comes back as 4000.
    b.log.core_columns.ts = le_bytes(std::vector<double>{1000.5, 2000, 3000, 4000});
    // The latitude is passed through as stored, so any recognisable number will do.
    b.log.core_columns.lat = le_bytes(std::vector<double>{123.0, 0, 0, 0});
    auto file = open_ok(encode_ok(b.log, Sw2V4WritePolicy::raw_all()).bytes);
    auto meta = meta_only(*file);
    ASSERT_TRUE(meta.ok()) << meta.error();
    const json::Value v = sw2::serialize_sw2_meta_only_value(*meta);
    EXPECT_EQ(*v.find("rowsCount"), json::Value::unsigned_integer(4));
    // The stored number is a float of 12.0, and the summary must give it as an integer.
    EXPECT_EQ(*v.find("raceNumber"), json::Value::unsigned_integer(12));
    EXPECT_TRUE(v.find("firstTs")->is_null());
    EXPECT_EQ(*v.find("lastTs"), json::Value::unsigned_integer(4000));
    EXPECT_EQ(v.find("firstLat")->to_double(), 123.0);
    EXPECT_EQ(*v.find("payloadMode"), json::Value::string("blocks"));
    EXPECT_EQ(*v.find("timeZone"), json::Value::string("UTC"));
    EXPECT_EQ(*v.find("changeBasedCount"), json::Value::unsigned_integer(1));
    EXPECT_EQ(v.find("schemaColumns")->as_array().size(), 2u);
    EXPECT_FALSE(v.find("notASummaryKey"));

    // Integer members round half away from zero (the file's metadata is written by hand here,
    // since the encoder normalises the boat number).
    for (const auto& [number, expected] : {std::pair{7.5, int64_t{8}}, std::pair{-2.5, int64_t{-3}}}) {
        testing::TestLog log = testing::small_log();
        json::Value m = json::Value::object();
        m.set("boatNumber", json::Value::floating(number));
        log.metadata = *json::portable_binary::encode_canonical_value(m);
        auto summary = meta_only(*open_ok(testing::build_test_file(log).bytes));
        ASSERT_TRUE(summary.ok()) << summary.error();
        EXPECT_EQ(*sw2::serialize_sw2_meta_only_value(*summary).find("boatNumber"), json::Value::signed_integer(expected));
    }
}

// The expansion is tried on its own with small hand-made series, then the parity check is given
// one difference at a time.
TEST(Sw2V4Analyses, AdaptiveExpansionAndParityFaults) {
    const auto f32s = [](std::vector<float> v) { return le_bytes(v); };
    const auto i32s = [](std::vector<int32_t> v) { return le_bytes(v); };
    // Row 0 starts value 1 and row 3 starts value 2, so rows 0 to 2 hold 1 and rows 3 and 4 hold
    // 2.
    EXPECT_EQ(*expand_sw2_v4_adaptive_source(i32s({0, 3}), f32s({1, 2}), 5), f32s({1, 1, 1, 2, 2}));
    // Without a change at row zero the first rows would have no value to repeat, so such a series
    // can't stand for a dense column.
    EXPECT_EQ(expand_sw2_v4_adaptive_source(i32s({1, 3}), f32s({1, 2}), 5).error(), "SW2 v4 dense-adaptive source must begin at row zero.");
    EXPECT_EQ(expand_sw2_v4_adaptive_source(i32s({0, 0}), f32s({1, 2}), 5).error(), "SW2 v4 change expansion indexes are not increasing.");
    EXPECT_EQ(expand_sw2_v4_adaptive_source(i32s({0, 5}), f32s({1, 2}), 5).error(), "SW2 v4 change expansion index is out of range.");
    // The index is both negative and lower than the one before it. The message shows that the sign
    // is checked first.
    EXPECT_EQ(expand_sw2_v4_adaptive_source(i32s({0, -4}), f32s({1, 2}), 5).error(), "SW2 v4 change expansion index is negative.");
    EXPECT_EQ(expand_sw2_v4_adaptive_source(i32s({0}), f32s({1, 2}), 5).error(), "SW2 v4 change expansion length mismatch.");

    LogBuilder b(8);
    b.dense("awa", [](uint32_t r) { return float(r); }).change("heel", {0, 2}, {1, 2});
    auto file = open_ok(encode_ok(b.log, Sw2V4WritePolicy::raw_all()).bytes);
    const json::Value meta = *file->metadata_value();
    // The unedited log must pass, so that each failure below can be put down to its edit.
    ASSERT_TRUE(check_sw2_v4_columnar_parity(*file, b.log, meta).ok());
    struct Case {
        std::function<void(sw2::Sw2ParsedColumnar&, json::Value&)> edit;
        std::string message;
    };
    // The edits follow the order of the checks: row count and metadata, schema, core columns,
    // dense columns, change series. The last one turns the second index of heel from 2 into 3,
    // which is still a valid series, so the difference is found by comparing and not by
    // validation.
    const std::vector<Case> cases = {
        {[](auto& l, auto&) { l.row_count = 9; }, "SW2 v4 columnar row-count or metadata parity failed."},
        {[](auto&, auto& m) { m.set("logName", json::Value::string("other")); }, "SW2 v4 columnar row-count or metadata parity failed."},
        {[](auto& l, auto&) { l.schema_columns.pop_back(); }, "SW2 v4 schema key/order parity failed."},
        {[](auto& l, auto&) { l.core_columns.lon[3] ^= 1; }, "SW2 v4 core parity failed for longitude."},
        {[](auto& l, auto&) { l.value_columns[0].bytes[0] ^= 1; }, "SW2 v4 exact dense-bit parity failed for awa."},
        {[](auto& l, auto&) { l.change_series[0].idx_bytes[4] = 3; }, "SW2 v4 exact change parity failed for heel."},
    };
    for (const auto& c : cases) {
        // Log and metadata are copied for every case, so that no edit carries over into the next.
        sw2::Sw2ParsedColumnar log = b.log;
        json::Value m = meta;
        c.edit(log, m);
        EXPECT_EQ(check_sw2_v4_columnar_parity(*file, log, m).error(), c.message);
    }
}

}  // namespace
}  // namespace tillerwise::core::sw2_v4
