// The saved-log open preparation and its cache: hits, least-recently-used eviction by count
// and by size, concurrent first opens, legacy files and damaged seals.

#include "calculation_timing/calculation_timing.hpp"
#include "codec/blake3.hpp"
#include "imports/saved_log/saved_log_cache.hpp"
#include "imports/saved_log/saved_log_open.hpp"
#include "sw2/file_version.hpp"
#include "sw2_legacy_fixture.hpp"
#include "sw2_v4/analyses.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/track_sources.hpp"
#include "sw2_v4_log_builder.hpp"

#include "contract_outcome.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace tillerwise::core::imports {
namespace {

using testing::parse_or_die;

// Exercises the opening of saved logs at three depths: the preparation cache alone with hand-made
// entries, the whole open on files encoded in memory, and the verification and coverage steps
// beneath it. The whole opens share one process-wide cache, so each test titles its v4 files
// differently; a repeated title with the same rows would turn an expected first open into a hit. A
// v4 file meets its cache entry through the digest its seal check returns, which the tests
// recompute with seal_key. Progress stages, the reuse flag and the decode counter show which work
// was really done, where equal results alone could not.
SavedLogPreparation entry(std::string name, std::size_t padding = 0) {
    SavedLogPreparation e;
    // The name is spliced into the JSON text unescaped, so it must hold no quote or backslash.
    // Padding lengthens logName, and since an entry's size is measured on its JSON text, 1,500,000
    // of padding adds that many bytes.
    e.meta = parse_or_die(R"({"logName":")" + name + std::string(padding, 'x') + R"("})");
    e.summary = parse_or_die(R"({"rows":3,"coverage":{"startTs":1,"endTs":2}})");
    // The timings are all non-zero so that a hit which forgot to reset one of them would show in
    // the record it returns.
    e.preparation = parse_or_die(R"({"schema":"TillerwiseSavedLogOpenPreparation/v1","preparationMs":9.5,)"
                                 R"("sourceIdentityMs":1.0,"logicalVerificationMs":2.0,"integrityMs":3.0,"coverageMs":4.0})");
    return e;
}

TEST(ImportSavedLogCache, HitRenewsTimingsAndKeepsContent) {
    SavedLogPreparationCache cache;
    EXPECT_EQ(saved_log_cache_key("ab12"), "saved-open-v1-lz4-integrity-v1:ab12");
    const SavedLogPreparation first = entry("A");
    // The size counts the serialized text of the three parts, not their memory footprint, so the
    // eviction test can steer it through the length of a string.
    const uint64_t size = saved_log_entry_size(first);
    EXPECT_EQ(size, json::to_text(first.meta).size() + json::to_text(first.summary).size() +
                        json::to_text(first.preparation).size() + 4);
    cache.store(saved_log_cache_key("a"), first);
    EXPECT_FALSE(cache.lookup(saved_log_cache_key("b"), {}));
    // The first time becomes preparationMs; the second fills both sourceIdentityMs and
    // verificationMs. 0.75 and 0.25 are exact in binary, so the text comparison below cannot trip
    // over rounding.
    const auto hit = cache.lookup(saved_log_cache_key("a"), SavedLogHitTimes{0.75, 0.25});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->meta, first.meta);
    EXPECT_EQ(hit->summary, first.summary);
    // The stored record had integrityMs 3.0 and coverageMs 4.0; the hit reports 0.0 because that
    // work was not repeated. preparationReused and verificationMs were not in the stored record at
    // all: the lookup adds them.
    EXPECT_EQ(json::to_text(hit->preparation),
              R"({"coverageMs":0.0,"integrityMs":0.0,"logicalVerificationMs":0.0,"preparationMs":0.75,)"
              R"("preparationReused":true,"schema":"TillerwiseSavedLogOpenPreparation/v1","sourceIdentityMs":0.25,)"
              R"("verificationMs":0.25})");
    // Both calls must give the same object, or an entry stored by one open would be invisible to
    // the next.
    EXPECT_EQ(&saved_log_preparation_cache(), &saved_log_preparation_cache());
}

TEST(ImportSavedLogCache, EvictsTheLeastRecentlyUsed) {
    SavedLogPreparationCache cache;
    // Fills the cache exactly to its count limit, k0 oldest and k63 youngest, so that the next new
    // key has to evict.
    for (int i = 0; i < 64; ++i) cache.store("k" + std::to_string(i), entry(std::to_string(i)));
    EXPECT_EQ(cache.size(), 64u);
    ASSERT_TRUE(cache.lookup("k0", {}));  // k0 becomes the youngest; k1 is now the oldest
    // The 65th distinct key. Without the lookup above, k0 would be the one to go.
    cache.store("k64", entry("64"));
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_TRUE(cache.contains("k0"));
    EXPECT_FALSE(cache.contains("k1"));
    EXPECT_TRUE(cache.contains("k64"));
    cache.store("k0", entry("again"));  // same key: replaced, not added
    EXPECT_EQ(cache.size(), 64u);
    // The size alone would also hold if the second store had been ignored, so the content is
    // compared with the new entry.
    EXPECT_EQ(cache.lookup("k0", {})->meta, entry("again").meta);

    // By size: two entries of about 1.5 MiB fit, a third pushes out the oldest; one above the
    // limit is never stored and evicts nothing.
    SavedLogPreparationCache sized;
    // Three entries come to about 4.5 million bytes and two to about 3 million; the limit lies
    // between, so storing c drops a. Only the byte limit can be at work here, as three entries are
    // far below the count limit.
    for (const char* k : {"a", "b", "c"}) sized.store(k, entry(k, 1'500'000));
    EXPECT_EQ(sized.size(), 2u);
    EXPECT_FALSE(sized.contains("a"));
    EXPECT_LE(sized.stored_bytes(), SavedLogPreparationCache::kMaxBytes);
    // The padding alone equals the limit, and the JSON around it takes the entry over.
    sized.store("huge", entry("h", SavedLogPreparationCache::kMaxBytes));
    EXPECT_FALSE(sized.contains("huge"));
    EXPECT_EQ(sized.size(), 2u);
}

// Eight threads walk the same 80 keys, more than the 64 the cache keeps, so lookups, stores and
// evictions run against each other.
TEST(ImportSavedLogCache, ConcurrentFirstOpensStoreOneEntry) {
    SavedLogPreparationCache cache;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string key = "k" + std::to_string(i % 80);
                // Lookup and store are two separate calls, so two threads can both miss a key and
                // both store it. The second store must replace the first, not add to the count.
                // Which thread's entry wins is left open.
                if (!cache.lookup(key, {})) cache.store(key, entry(std::to_string(t)));
            }
        });
    }
    // Joining comes before the checks, since the threads hold the cache by reference and the
    // counts are only final once they have ended.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(cache.size(), 64u);
    std::size_t found = 0;
    // Counts the entries by key, independently of size(): 64 of the 80 keys must be found, so the
    // cache's own count agrees with what it really holds.
    for (int i = 0; i < 80; ++i) found += cache.contains("k" + std::to_string(i)) ? 1 : 0;
    EXPECT_EQ(found, 64u);
}

// ---- the preparation ------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;
using json::Value;

// A small sealed v4 file; `name` makes it distinct.
Bytes saved_v4(const std::string& name, uint32_t rows = 30) {
    sw2_v4::testing::LogBuilder b(rows);
    // Starts from empty metadata, so the header title is the only name the file carries and a
    // logName in the result must be derived from it.
    b.log.meta = Value::object();
    b.log.meta.set("headerTitle", Value::string(name));
    b.dense("sog", [](uint32_t r) { return 3.f + 0.1f * static_cast<float>(r % 7); });
    auto out = sw2_v4::encode_sw2_v4_columnar(b.log, sw2_v4::Sw2V4WritePolicy::raw_all(),
                                              sw2_v4::canonical_columnar_provenance());
    // A fatal assertion cannot be used in a function that returns a value. A failed encode is
    // recorded here, and the caller goes on with empty bytes.
    EXPECT_TRUE(out) << out.error();
    return out ? out->bytes : Bytes{};
}

// Gives the key under which the open caches these bytes. It needs an intact v4 file: neither the
// open nor the seal check is tested before its value is used.
std::string seal_key(const Bytes& bytes) {
    auto file = sw2_v4::open_sw2_v4_bytes(bytes, sw2_v4::kDefaultDecodedCacheBudget);
    return saved_log_cache_key(sw2_v4::blake3_hex(sw2_v4::verify_sw2_v4_file_seal(**file).value()));
}

std::string member_text(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    // The marker is not valid JSON text, so a missing key cannot be confused with a member whose
    // value is null; the expectations use both.
    return v ? json::to_text(*v) : "(absent)";
}

// The open's result and the stages of this Part it reported, in order.
struct Opened {
    Result<NativeImportSourceResult> result;
    // Holds only the stages that pass the filter in open_saved, so a whole list can be compared
    // for equality.
    std::vector<std::string> stages;
};

Opened open_saved(const Bytes& bytes) {
    std::vector<std::string> stages;
    // The sink receives progress while it is in scope, so it must be set up before the open runs.
    // It writes into the vector by reference, which is why the vector is declared first.
    calculation_timing::ScopedProgressSink sink([&](const calculation_timing::OperationProgress& p) {
        // The last two stage names do not contain "saved-log" and have to be named. Stages outside
        // this filter are dropped and cannot upset the comparisons.
        if (p.stage.find("saved-log") != std::string::npos || p.stage == "checking-log-integrity" ||
            p.stage == "reading-log-coverage") {
            stages.push_back(p.stage);
        }
    });
    auto result = prepare_saved_log_open(bytes);
    return Opened{std::move(result), std::move(stages)};
}

TEST(ImportSavedLogOpen, SecondOpenOfAV4FileIsACacheHit) {
    const Bytes file = saved_v4("Harbour race");
    Opened first = open_saved(file);
    ASSERT_TRUE(first.result) << first.result.error();
    // A first open passes through all four stages in this order: the identity comes first because
    // it decides whether the other three are needed.
    EXPECT_EQ(first.stages, (std::vector<std::string>{"identifying-saved-log", "verifying-saved-log",
                                                      "checking-log-integrity", "reading-log-coverage"}));
    const NativeImportSourceResult& a = *first.result;
    EXPECT_EQ(a.provider_id, "sw2");
    EXPECT_EQ(a.bytes, file);
    EXPECT_TRUE(a.split_outputs.empty());
    EXPECT_EQ(member_text(a.meta, "logName"), R"("Harbour race")");
    // The rows are one second apart, so 30 rows end 29 × 1000 ms after the start. Passing the
    // expected text through the parser and writer gives it the same number format and key order as
    // the result.
    EXPECT_EQ(member_text(a.summary, "coverage"),
              json::to_text(testing::parse_or_die(R"({"endTs":1700000029000.0,"startTs":1700000000000.0})")));
    const Value& record = a.diagnostics;
    // Members with a fixed value are compared as text. preparationReused must be missing on a
    // first open, whereas conversionMs is present but null, as a v4 file needs no conversion.
    for (const auto& [key, expected] : std::vector<std::pair<std::string, std::string>>{
             {"schema", R"("TillerwiseSavedLogOpenPreparation/v1")"},
             {"canonicalVersion", "4"},
             {"sourceVersion", "4"},
             {"byteExact", "true"},
             {"automaticWindSaved", "false"},
             {"sourceBytes", std::to_string(file.size())},
             {"timingSchemaVersion", "2"},
             {"sourceIdentitySharedWithVerification", "true"},
             {"conversionMs", "null"},
             {"preparationReused", "(absent)"}}) {
        EXPECT_EQ(member_text(record, key), expected) << key;
    }
    // Durations differ from run to run, so only their type is checked; a number rather than null
    // says the step was carried out.
    EXPECT_TRUE(record.find("logicalVerificationMs")->is_number());
    EXPECT_TRUE(record.find("integrityMs")->is_number());
    EXPECT_EQ(member_text(*record.find("logIntegrity"), "contractName"), R"("TillerwiseLogIntegrityResult")");
    // For a v4 file the recorded digest is the one the seal check returns, so the cache key can be
    // rebuilt from the record.
    EXPECT_EQ(seal_key(file), saved_log_cache_key(record.find("sourceBlake3")->as_string()));
    EXPECT_TRUE(saved_log_preparation_cache().contains(seal_key(file)));

    Opened second = open_saved(file);
    ASSERT_TRUE(second.result) << second.result.error();
    // A hit stops after identification. Any further stage in the list would mean that
    // verification, integrity or coverage had been run again.
    EXPECT_EQ(second.stages, (std::vector<std::string>{"identifying-saved-log"}));
    EXPECT_EQ(second.result->bytes, file);
    EXPECT_EQ(second.result->meta, a.meta);
    EXPECT_EQ(second.result->summary, a.summary);
    const Value& reused = second.result->diagnostics;
    EXPECT_EQ(member_text(reused, "preparationReused"), "true");
    for (const char* key : {"logicalVerificationMs", "integrityMs", "coverageMs"}) {
        EXPECT_EQ(member_text(reused, key), "0.0") << key;
    }
    // The timings are renewed on a hit, but the identity of the source must come through
    // unchanged.
    EXPECT_EQ(member_text(reused, "sourceBlake3"), member_text(record, "sourceBlake3"));
}

TEST(ImportSavedLogOpen, LegacyFileIsTranscodedAndNotCached) {
    // A version 2 file of five rows; both numbers come back below as sourceVersion and rows.
    sw2::testing::LegacyFileSpec spec{2, 5, {}, sw2::testing::core_columns(5)};
    const Bytes legacy = sw2::testing::write_legacy_sw2(spec);
    // The cache is shared with the other tests, so the count is compared before and after instead
    // of with a fixed number.
    const std::size_t cached_before = saved_log_preparation_cache().size();
    Opened opened = open_saved(legacy);
    ASSERT_TRUE(opened.result) << opened.result.error();
    // There is no verifying or integrity stage on this path, and the matching timings below are
    // null rather than zero. The record still carries a logIntegrity result.
    EXPECT_EQ(opened.stages, (std::vector<std::string>{"identifying-saved-log", "reading-log-coverage"}));
    EXPECT_EQ(sw2::sw2_file_version(opened.result->bytes).value(), 4u);
    const Value& record = opened.result->diagnostics;
    // The digest here is taken over the legacy bytes as handed in, not over the v4 file made from
    // them.
    for (const auto& [key, expected] : std::vector<std::pair<std::string, std::string>>{
             {"sourceVersion", "2"},
             {"byteExact", "false"},
             {"sourceIdentitySharedWithVerification", "false"},
             {"verificationMs", "null"},
             {"logicalVerificationMs", "null"},
             {"integrityMs", "null"},
             {"sourceBlake3", '"' + sw2_v4::blake3_hex(codec::blake3(legacy)) + '"'}}) {
        EXPECT_EQ(member_text(record, key), expected) << key;
    }
    EXPECT_TRUE(record.find("conversionMs")->is_number());
    EXPECT_EQ(member_text(*record.find("logIntegrity"), "contractName"), R"("TillerwiseLogIntegrityResult")");
    EXPECT_EQ(member_text(opened.result->summary, "rows"), "5");
    // Looking up the recorded digest shows that nothing was stored under the source's identity;
    // the unchanged count then rules out an entry under another key.
    EXPECT_FALSE(saved_log_preparation_cache().contains(
        saved_log_cache_key(record.find("sourceBlake3")->as_string())));
    EXPECT_EQ(saved_log_preparation_cache().size(), cached_before);
}

TEST(ImportSavedLogOpen, DamagedSealFailsBeforeTheCache) {
    Bytes file = saved_v4("Damaged");
    auto opened = sw2_v4::open_sw2_v4_bytes(file, sw2_v4::kDefaultDecodedCacheBudget);
    // The way to a column's stored bytes: the source names its values block, and the block entry
    // gives the offset in the file.
    const sw2_v4::Sw2V4BlockEntry& sog = (*opened)->blocks()[(*opened)->find_source("sog")->values_block_id];
    // XOR with a non-zero mask always changes the byte, whatever it held, and it leaves the file's
    // length and layout as they were.
    file[sog.stored_offset + 2] ^= 0x20;
    auto result = prepare_saved_log_open(file);
    ASSERT_FALSE(result);
    // The message is the seal's and not a block checksum's, although a block was damaged: the seal
    // is checked before the blocks are.
    EXPECT_EQ(result.error(), "SW2 v4 file seal digest mismatch.");
    // Input too short to be a file has to come back as an error result as well.
    EXPECT_FALSE(prepare_saved_log_open(Bytes{1, 2, 3}));
}

TEST(ImportSavedLogOpen, TheSixtyFifthFileEvictsTheLeastRecentlyOpened) {
    std::vector<Bytes> files;
    // The titles make 65 different files and so 65 different seals; twelve rows each keep the
    // encoding quick.
    for (int i = 0; i < 65; ++i) files.push_back(saved_v4("Eviction " + std::to_string(i), 12));
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(prepare_saved_log_open(files[i])) << i;
    // Entries left by earlier tests may have been in the cache, but 64 new files push them out, so
    // exactly files 0 to 63 remain.
    EXPECT_EQ(saved_log_preparation_cache().size(), 64u);
    // Opening the first again makes it the youngest; the second is now the oldest.
    EXPECT_EQ(member_text(prepare_saved_log_open(files[0])->diagnostics, "preparationReused"), "true");
    ASSERT_TRUE(prepare_saved_log_open(files[64]));
    EXPECT_EQ(saved_log_preparation_cache().size(), 64u);
    EXPECT_TRUE(saved_log_preparation_cache().contains(seal_key(files[0])));
    EXPECT_FALSE(saved_log_preparation_cache().contains(seal_key(files[1])));
    // The third file is still there, so opening one more file evicted one entry and not several.
    EXPECT_TRUE(saved_log_preparation_cache().contains(seal_key(files[2])));
    EXPECT_TRUE(saved_log_preparation_cache().contains(seal_key(files[64])));
}

TEST(ImportSavedLogOpen, ConcurrentFirstOpensAllSucceed) {
    const Bytes file = saved_v4("Concurrent", 400);
    // Each slot starts as an error, so a thread that never wrote its result would fail the check.
    // The vector is sized before the threads start and each writes only its own slot, so no lock
    // is needed.
    std::vector<Result<NativeImportSourceResult>> results(4, err("not run"));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] { results[t] = prepare_saved_log_open(file); });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& r : results) {
        // The first pass of the loop checks results[0] itself, so the later passes can dereference
        // it.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->bytes, file);
        // Diagnostics are not compared: timings vary, and depending on how the threads overlap a
        // late one may already get a hit.
        EXPECT_EQ(r->meta, results[0]->meta);
        EXPECT_EQ(r->summary, results[0]->summary);
    }
    EXPECT_TRUE(saved_log_preparation_cache().contains(seal_key(file)));
    EXPECT_EQ(member_text(prepare_saved_log_open(file)->diagnostics, "preparationReused"), "true");
}

// A file of LZ4 blocks, large enough that its columns compress.
Bytes lz4_v4(const std::string& name) {
    // Long columns with short cycles (7, 360 and 90 distinct values over 20000 rows) give LZ4 the
    // repetition it needs. Unlike saved_v4, this keeps the builder's own metadata and only sets
    // the name.
    sw2_v4::testing::LogBuilder b(20000);
    b.log.meta.set("logName", Value::string(name));
    b.dense("sog", [](uint32_t r) { return 3.f + 0.1f * static_cast<float>(r % 7); });
    b.dense("cog", [](uint32_t r) { return static_cast<float>(r % 360); });
    b.dense("awa", [](uint32_t r) { return static_cast<float>(r % 90); });
    auto out = sw2_v4::encode_sw2_v4_columnar(b.log, sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4),
                                              sw2_v4::canonical_columnar_provenance());
    EXPECT_TRUE(out) << out.error();
    return out ? out->bytes : Bytes{};
}

TEST(ImportSavedLogOpen, TrackSourcesKeptFromTheLogicalCheckAreNotDecodedAgain) {
    const Bytes bytes = lz4_v4("Kept sources");
    // No decoded block is cached: every lease of an LZ4 block decodes it.
    auto file = *sw2_v4::open_sw2_v4_bytes(bytes, 0);
    // A precondition of the test: if the encoder had stored this block raw, reading it would need
    // no decoding and an unchanged decode counter would prove nothing.
    ASSERT_EQ(file->blocks()[file->find_source("sog")->values_block_id].codec, sw2_v4::Sw2V4Codec::lz4);
    const auto seal = *sw2_v4::verify_sw2_v4_file_seal(*file);
    sw2_v4::Sw2V4TrackSources track;
    std::vector<std::string> seen;
    ASSERT_TRUE(sw2_v4::verify_sw2_v4_logical_identity(*file, seal, [&](sw2_v4::Sw2V4SourceRead&& read) {
        // The key is copied out first, because the next line moves the read away.
        seen.push_back(read.key);
        sw2_v4::keep_track_source(track, std::move(read));
    }));
    // The core columns come first, then the others in alphabetical order, not in the order in
    // which the builder received them (sog, cog, awa).
    EXPECT_EQ(seen, (std::vector<std::string>{"timestamp", "latitude", "longitude", "awa", "cog", "sog"}));
    ASSERT_TRUE(track.timestamp && track.latitude && track.longitude && track.sog && track.cog);
    // Taken after the check, so decodes made by the check itself do not count; only what the next
    // three calls add would show.
    const uint64_t decodes = file->cache_decodes();
    ASSERT_TRUE(sw2_v4::read_track_sources(*file, track));
    auto kept_integrity = sw2_v4::analyze_log_integrity(*file, track, {});
    auto kept_meta = sw2_v4::meta_only(*file, track);
    EXPECT_EQ(file->cache_decodes(), decodes);
    // The results are tested before they are dereferenced below.
    ASSERT_TRUE(kept_integrity && kept_meta);
    // The same answers as the analyses that read the sources themselves.
    EXPECT_EQ(json::encode_value(*kept_integrity), json::encode_value(*sw2_v4::analyze_log_integrity(*file, {})));
    EXPECT_EQ(sw2::serialize_sw2_meta_only_value(*kept_meta),
              sw2::serialize_sw2_meta_only_value(*sw2_v4::meta_only(*file)));
    // The analyses without kept sources do raise the counter, which shows that the equality above
    // was not due to a counter that stands still.
    EXPECT_GT(file->cache_decodes(), decodes);
    // Without its core sources the summary is refused, not read from empty leases.
    EXPECT_FALSE(sw2_v4::meta_only(*file, sw2_v4::Sw2V4TrackSources{}));
    // A corrupted block still fails the check with the block's message.
    Bytes damaged = bytes;
    // The block id and offset are read from the intact file; they hold for the damaged copy too,
    // since only one bit in the block's contents differs.
    const uint32_t sog_block = file->find_source("sog")->values_block_id;
    damaged[file->blocks()[sog_block].stored_offset + 5] ^= 0x01;
    auto broken = *sw2_v4::open_sw2_v4_bytes(damaged, 0);
    // The seal digest of the intact file is passed in, so the check gets as far as the blocks.
    // Verifying the damaged file's own seal would fail first and hide the block's message.
    auto checked = sw2_v4::verify_sw2_v4_logical_identity(*broken, seal, [](sw2_v4::Sw2V4SourceRead&&) {});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "SW2 v4 block " + std::to_string(sog_block) + " checksum mismatch.");
}

TEST(ImportSavedLogOpen, LogicalCheckKeepingTheTrackStreamsTheOtherBlocks) {
    // Besides the track: LZ4 columns of two widths of block, a raw one and a change source.
    sw2_v4::testing::LogBuilder b(20000);
    b.log.meta.set("logName", Value::string("Streamed"));
    b.dense("sog", [](uint32_t r) { return 3.f + 0.1f * static_cast<float>(r % 7); });
    b.dense("awa", [](uint32_t r) { return static_cast<float>(r % 90); });
    // The unsigned product wraps modulo 2^32 and scatters neighbouring rows, so the column has no
    // repetition to compress and is stored raw, as asserted below.
    b.dense("noise", [](uint32_t r) { return static_cast<float>((r * 2654435761u) >> 7); });
    // A change source stores only the rows where its value changes: 1 from row 0, 2 from row 5000,
    // 3 from row 12000. It has a block of row indexes besides its values, which the damage loop
    // below uses.
    b.change("mode", {0, 5000, 12000}, {1.f, 2.f, 3.f});
    auto policy = sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4);
    const Bytes bytes = sw2_v4::encode_sw2_v4_columnar(b.log, policy, sw2_v4::canonical_columnar_provenance())->bytes;
    auto file = *sw2_v4::open_sw2_v4_bytes(bytes, sw2_v4::kDefaultDecodedCacheBudget);
    const auto block_of = [&](std::string_view key) { return file->find_source(key)->values_block_id; };
    ASSERT_EQ(file->blocks()[block_of("awa")].codec, sw2_v4::Sw2V4Codec::lz4);
    ASSERT_EQ(file->blocks()[block_of("noise")].codec, sw2_v4::Sw2V4Codec::raw);
    const auto seal = *sw2_v4::verify_sw2_v4_file_seal(*file);
    sw2_v4::Sw2V4TrackSources track;
    // This overload takes the track itself instead of a callback: it fills the track's sources and
    // only checks the rest.
    ASSERT_TRUE(sw2_v4::verify_sw2_v4_logical_identity(*file, seal, track));
    EXPECT_TRUE(track.timestamp && track.latitude && track.longitude && track.sog);
    // The log has no cog column. Its slot stays empty and the check still succeeds.
    EXPECT_FALSE(track.cog);
    EXPECT_EQ(sw2::serialize_sw2_meta_only_value(*sw2_v4::meta_only(*file, track)),
              sw2::serialize_sw2_meta_only_value(*sw2_v4::meta_only(*file)));
    // Neither the streamed blocks nor the track, which the caller holds, are left in the cache;
    // the track leases have their blocks' bytes. A block the cache holds is hashed from there.
    EXPECT_EQ(file->cache_resident_bytes(), 0u);
    for (const auto* read : {&track.timestamp, &track.latitude, &track.longitude, &track.sog}) {
        // Reads each source afresh and compares the bytes, so a kept lease that pointed at reused
        // or freed memory would be noticed.
        auto again = file->read_source((*read)->key);
        ASSERT_TRUE(again);
        EXPECT_TRUE(std::ranges::equal((*read)->values.as_bytes(), again->values.as_bytes())) << (*read)->key;
    }
    // Brings the awa block into the cache, so the repeated check meets a block that is already
    // decoded. The track passed again is still filled from the first run.
    ASSERT_TRUE(file->read_source("awa"));
    ASSERT_TRUE(sw2_v4::verify_sw2_v4_logical_identity(*file, seal, track));
    // A damaged block of any kind fails the check with the block's message.
    const uint32_t mode_indexes = *file->find_source("mode")->indexes_block_id;
    // One block of each kind: a compressed one, a raw one and the row indexes of a change source.
    // Each could be hashed on a path of its own.
    for (const uint32_t id : {block_of("awa"), block_of("noise"), mode_indexes}) {
        Bytes damaged = bytes;
        damaged[file->blocks()[id].stored_offset + 2] ^= 0x10;
        auto broken = *sw2_v4::open_sw2_v4_bytes(damaged, sw2_v4::kDefaultDecodedCacheBudget);
        sw2_v4::Sw2V4TrackSources kept;
        auto checked = sw2_v4::verify_sw2_v4_logical_identity(*broken, seal, kept);
        ASSERT_FALSE(checked) << id;
        EXPECT_EQ(checked.error(), "SW2 v4 block " + std::to_string(id) + " checksum mismatch.");
    }
}

// Runs the coverage scan on chosen timestamps, where the position of the extremes, non-finite
// values and the sign of zero matter.
TEST(ImportSavedLogOpen, CoverageIsTheFirstSmallestAndLargestFiniteTimestamp) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> ts;
        // Compared as text, because -0.0 and 0.0 are equal as numbers and only their written form
        // tells them apart.
        const char* coverage;
    };
    const Case cases[] = {
        // The extremes in the tail after whole groups of four, and in other lanes than the first.
        {{5, 7, 3, 9, 4, 2, 11}, R"({"endTs":11.0,"startTs":2.0})"},
        {{nan, inf, 8, -inf, 6, nan, 7, 9, nan}, R"({"endTs":9.0,"startTs":6.0})"},
        // Zero and minus zero compare equal: the first one met is the answer.
        {{-0.0, 0.0, 1, 2, 3}, R"({"endTs":3.0,"startTs":-0.0})"},
        {{0.0, 5, 6, -0.0, 7}, R"({"endTs":7.0,"startTs":0.0})"},
        {{-3, -2, -0.0, -1, 0.0}, R"({"endTs":-0.0,"startTs":-3.0})"},
        {{nan, nan, nan, nan, nan}, "null"},
    };
    for (const Case& c : cases) {
        // The row count has to match the number of timestamps, as these replace the builder's own
        // column on the next line.
        sw2_v4::testing::LogBuilder b(static_cast<uint32_t>(c.ts.size()));
        b.log.core_columns.ts = sw2_v4::testing::le_bytes(c.ts);
        auto encoded = sw2_v4::encode_sw2_v4_columnar(b.log, sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4),
                                                      sw2_v4::canonical_columnar_provenance());
        ASSERT_TRUE(encoded) << encoded.error();
        auto file = sw2_v4::open_sw2_v4_bytes(encoded->bytes, 0);
        ASSERT_TRUE(file) << file.error();
        auto coverage = sw2_v4_timestamp_coverage(**file);
        // Timestamps that are all NaN are not an error: the call succeeds and its value is JSON
        // null.
        ASSERT_TRUE(coverage) << coverage.error();
        EXPECT_EQ(json::to_text(*coverage), c.coverage) << c.ts.size();
    }
}

TEST(ImportSavedLogOpen, HandedOverBytesGiveTheSameAnswerAsACopy) {
    const Bytes bytes = lz4_v4("Handed over");
    // Kept to show at the end that none of the opens wrote into the caller's buffer.
    const Bytes before = bytes;
    // The explicit copy is what gets handed over, so the original stays available for comparison.
    auto owned = prepare_saved_log_open_owned(Bytes(bytes));
    ASSERT_TRUE(owned) << owned.error();
    EXPECT_EQ(owned->bytes, bytes);
    EXPECT_EQ(member_text(owned->diagnostics, "byteExact"), "true");
    EXPECT_EQ(member_text(owned->summary, "rows"), "20000");
    // 20000 rows one second apart end 19999 × 1000 ms after the start.
    EXPECT_EQ(member_text(owned->summary, "coverage"),
              json::to_text(testing::parse_or_die(R"({"endTs":1700019999000.0,"startTs":1700000000000.0})")));
    // The second open, from borrowed bytes, is a hit with the same content.
    auto copied = prepare_saved_log_open(bytes);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(member_text(copied->diagnostics, "preparationReused"), "true");
    EXPECT_EQ(copied->bytes, owned->bytes);
    EXPECT_EQ(copied->meta, owned->meta);
    EXPECT_EQ(copied->summary, owned->summary);
    EXPECT_EQ(member_text(copied->diagnostics, "logIntegrity"), member_text(owned->diagnostics, "logIntegrity"));
    // A hit has to return the handed-over bytes too, although the cached preparation was made from
    // another buffer.
    auto owned_hit = prepare_saved_log_open_owned(Bytes(bytes));
    ASSERT_TRUE(owned_hit);
    EXPECT_EQ(owned_hit->bytes, bytes);
    EXPECT_EQ(bytes, before);
    // A version 2 file handed over is transcoded as when borrowed.
    const Bytes legacy = sw2::testing::write_legacy_sw2(sw2::testing::LegacyFileSpec{2, 5, {}, sw2::testing::core_columns(5)});
    auto transcoded = prepare_saved_log_open_owned(Bytes(legacy));
    ASSERT_TRUE(transcoded) << transcoded.error();
    // A legacy file is not cached, so the borrowed open transcodes it again; equal bytes therefore
    // also show that transcoding gives the same file each time.
    EXPECT_EQ(transcoded->bytes, prepare_saved_log_open(legacy)->bytes);
}

}  // namespace
}  // namespace tillerwise::core::imports
