// Attaching SW2 v4 files to the session: decoded and deferred columns, the attach result and
// its failures, deferred hydration on the reads, and the fingerprint across a hydration.

#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "model/reads/metric_read.hpp"
#include "model/reads/projection.hpp"
#include "model/reads/projection_source.hpp"
#include "model/source_fingerprint.hpp"
#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4_fixture.hpp"
#include "sw2_v4_log_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::session {

using namespace model;

namespace {

using sw2_v4::Sw2V4File;
using sw2_v4::testing::LogBuilder;

// Restores a session from a snapshot generated with two empty lists, so it starts without logs.
// Each call gives a separate session, which lets a test compare revisions, handles and the
// identity cursor without traces of another attach.
CoreSession empty_session() { return testing::restore(testing::generated_snapshot({}, {})); }

// An ASSERT can't be used here, since it needs a function that returns void. A failed open is
// therefore recorded with its error text and null is returned, and the test runs on with that
// null.
std::shared_ptr<const Sw2V4File> open_file(const std::vector<uint8_t>& bytes) {
    auto file = sw2_v4::open_sw2_v4_bytes(bytes, sw2_v4::kDefaultDecodedCacheBudget);
    EXPECT_TRUE(file.ok()) << file.error();
    return file ? std::shared_ptr<const Sw2V4File>(*file) : nullptr;
}

// Encodes the log and opens the result straight away, so tests attach a real file instead of
// hand-built bytes. The default policy stores blocks raw, which the tests of in-place time and
// position columns rely on. A failed encode is recorded and gives null.
std::shared_ptr<const Sw2V4File> encode(const sw2::Sw2ParsedColumnar& log, bool lz4 = false) {
    const auto policy = lz4 ? sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4)
                            : sw2_v4::Sw2V4WritePolicy::raw_all();
    auto out = sw2_v4::encode_sw2_v4_columnar(log, policy, sw2_v4::canonical_columnar_provenance());
    EXPECT_TRUE(out.ok()) << out.error();
    return out ? open_file(out->bytes) : nullptr;
}

// 40 rows: dense awa, aws, sog and sog_windward, a change series heel.
sw2::Sw2ParsedColumnar sailing_log(uint32_t rows = 40) {
    LogBuilder b(rows);
    b.dense("awa", [](uint32_t r) { return 30.f + static_cast<float>(r % 5); })
        .dense("aws", [](uint32_t r) { return 12.f + 0.25f * static_cast<float>(r); })
        .dense("sog", [](uint32_t r) { return 6.f + 0.01f * static_cast<float>(r); })
        .dense("sog_windward", [](uint32_t r) { return 4.f - 0.01f * static_cast<float>(r); });
    // The second change sits at row 10, so the series needs at least 11 rows for its index to be
    // in range; shorter logs go without it.
    if (rows > 10) b.change("heel", {0, 10}, {5.f, -7.f});
    return b.log;
}

// A miss is recorded as a test failure and answered with a static empty column, so the returned
// reference stays valid and the remaining checks still run. The handle itself must name a log of
// the session, because the result of the log lookup is dereferenced at once.
const ResidentMetricColumn& column(const CoreSession& s, uint64_t handle, SourceKind kind, std::string_view key) {
    const ResidentMetricColumn* c = s.log(handle)->metric_entry(kind, key);
    EXPECT_NE(c, nullptr) << key;
    static const ResidentMetricColumn none;
    return c ? *c : none;
}

// Follows one partly deferred attach from the result's counts through the session's columns and
// metadata to the JSON form. The file has 11 sources: six core columns, four dense ones and the
// heel series. Keeping awa leaves aws, sog, sog_windward and heel deferred, so 4 are deferred and
// 7 resident.
TEST(Sw2V4AttachTest, KeepKeysDecodeOnlyTheListedSources) {
    CoreSession session = empty_session();
    const auto file = encode(sailing_log());
    const auto before = session.revisions();
    // The id is given with blanks around it and must come back trimmed. "AWA" has to match the
    // stored key awa whatever its case, while "nothing" matches no source and must not fail the
    // attach, so one matched key is counted out of two given.
    auto attached = model::attach_sw2_v4_with_keep_keys(session, file, std::string("  race-1 "), {"AWA", "nothing"});
    ASSERT_TRUE(attached.ok()) << attached.error().front().message;
    const CoreSessionSw2V4AttachResult& r = *attached;
    EXPECT_EQ(r.log_id, "race-1");
    EXPECT_EQ(r.row_count, 40u);
    EXPECT_EQ(r.source_count, 11u);
    EXPECT_EQ(r.deferred_source_count, 4u);
    EXPECT_EQ(r.initial_resident_source_count, 7u);
    EXPECT_EQ(r.matched_keep_key_count, 1u);
    // For a file this small the whole length counts as retained, although four sources are
    // deferred. The large-file test below covers the case where less is kept.
    EXPECT_EQ(r.retained_backing_bytes, file->file_length());
    // For 40 rows this comes to 1440 + 160 = 1600 bytes.
    EXPECT_EQ(r.copied_telemetry_bytes, 40u * 36u + 40u * 4u);
    EXPECT_TRUE(r.needs_projection);
    // An attach is one model change, so the model revision moves by exactly one, and the selection
    // must not be touched by it.
    EXPECT_EQ(r.revisions.after.model_revision, before.model_revision + 1);
    EXPECT_EQ(r.revisions.after.selection_revision, before.selection_revision);
    EXPECT_EQ(r.revisions.changed.size(), 7u);
    EXPECT_EQ(r.mutation.command, "upsertLog");
    EXPECT_EQ(r.mutation.changed_log_ids, (std::vector<std::string>{"race-1"}));
    // A change series is reported under subsets, not with the dense value columns, and it is
    // listed although its data is still deferred.
    EXPECT_EQ(r.mutation.changed_keys.subsets, (std::vector<std::string>{"heel"}));

    const uint64_t h = r.log_handle;
    EXPECT_FALSE(column(session, h, SourceKind::value, "awa").is_deferred());
    for (const char* key : {"aws", "sog", "sog_windward"}) EXPECT_TRUE(column(session, h, SourceKind::value, key).is_deferred());
    const ResidentMetricColumn& heel = column(session, h, SourceKind::subset, "heel");
    EXPECT_TRUE(heel.is_deferred());
    // Storage mode and sample count must be known before anything is decoded, so that a deferred
    // column can be described without reading its blocks.
    EXPECT_EQ(heel.storage_mode, StorageMode::piecewise_constant);
    EXPECT_EQ(heel.sample_count, 2u);
    const ResidentMetricColumn& x = column(session, h, SourceKind::core, "x");
    // The x column is resident but holds NaN in all 40 rows at this stage, in line with
    // needs_projection being true above. NaN never equals itself, hence the isnan check.
    for (std::size_t i = 0; i < 40; ++i) EXPECT_TRUE(std::isnan(x.values->at(i)));
    EXPECT_EQ(column(session, h, SourceKind::core, "seq").values->at(39), 39.0);
    // Deferred sources and the change series are listed beside the decoded awa, in ascending key
    // order, so the list doesn't depend on residency.
    EXPECT_EQ(session.log(h)->value_keys, (std::vector<std::string>{"awa", "aws", "heel", "sog", "sog_windward"}));

    // The descriptor reports the residency; the metadata carries the attach defaults.
    std::size_t deferred = 0;
    // Each comparison adds 0 or 1, so the sum is the number of descriptors marked deferred and
    // must agree with the count in the result.
    for (const auto& s : r.log.metric_sources) deferred += s.residency == "deferred";
    EXPECT_EQ(deferred, 4u);
    const json::Value meta = json::encode_value(session.log(h)->metadata);
    EXPECT_EQ(meta.find("loadMode")->as_string(), "sw2-v4-core");
    EXPECT_EQ(meta.find("logId")->as_string(), "race-1");
    // The log was built without a startTs of its own, so the attach fills it in from the first
    // row's time.
    EXPECT_EQ(meta.find("startTs")->to_double(), 1.7e12);

    const json::Value tree = serialize_sw2_v4_attach_result_value(r);
    std::vector<std::string> keys;
    for (const auto& [k, v] : tree.members()) keys.push_back(k);
    // The complete member list is compared in order. Adding, renaming or dropping a member of the
    // result therefore fails here, and so does a serialiser that stops writing the keys in
    // ascending order.
    EXPECT_EQ(keys, (std::vector<std::string>{"contractName", "contractVersion", "copiedTelemetryBytes",
                                              "deferredSourceCount", "initialResidentSourceCount", "log", "logHandle",
                                              "logId", "matchedKeepKeyCount", "mutation", "needsProjection",
                                              "releasedDecodedBytes", "retainedBackingBytes", "revisions", "rowCount",
                                              "sourceCount"}));
    EXPECT_EQ(tree.find("contractName")->as_string(), "TillerwiseCoreSw2V4AttachResult");
    EXPECT_TRUE(tree.find("mutation")->is_object());
}

// A keep list without a usable key means the same as no list: everything is decoded. A list
// holding a real but unmatched key is different, and defers all five non-core sources.
TEST(Sw2V4AttachTest, KeepListsThatNameNothingDecodeEverySource) {
    const auto file = encode(sailing_log());
    // The last case gives sog twice in different case and heel once: two distinct sources match,
    // and awa, aws and sog_windward remain deferred. Keeping sog doesn't keep sog_windward, unlike
    // the metric key SOG in the hydration test, which takes in both.
    const struct {
        std::vector<std::string> keep;
        bool with_keep;
        uint64_t deferred;
        uint64_t matched;
    } cases[] = {{{}, false, 0, 0}, {{}, true, 0, 0}, {{"", " \t"}, true, 0, 0}, {{"unknown"}, true, 5, 0},
                 {{"Sog", "sog", "HEEL"}, true, 3, 2}};
    for (const auto& c : cases) {
        // The one opened file is attached in all the cases, but each needs a new session, or the
        // second attach would replace the log of the first.
        CoreSession session = empty_session();
        auto r = c.with_keep ? model::attach_sw2_v4_with_keep_keys(session, file, std::nullopt, c.keep)
                             : model::attach_sw2_v4(session, file, std::nullopt);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->deferred_source_count, c.deferred) << c.keep.size();
        EXPECT_EQ(r->matched_keep_key_count, c.matched) << c.keep.size();
        // With nothing left to decode later, the session has no reason to hold file bytes, so the
        // retained size must drop to zero.
        EXPECT_EQ(r->retained_backing_bytes, c.deferred ? file->file_length() : 0u);
    }
}

// While some source stays deferred the session keeps the file, so the raw time and position
// blocks are used where they lie in it; they keep its bytes alive after every source is decoded
// and the caller's handle is gone. With nothing deferred they are copies.
TEST(Sw2V4AttachTest, CorePositionsLieInAFileTheSessionKeeps) {
    const sw2::Sw2ParsedColumnar log = sailing_log();
    for (const bool deferring : {true, false}) {
        CoreSession session = empty_session();
        auto file = encode(log);
        // The span doesn't own the bytes. It is used for address comparisons while the file is
        // still held, and not after the reset below.
        const std::span<const uint8_t> bytes = file->bytes();
        auto attached = deferring ? model::attach_sw2_v4_with_keep_keys(session, file, std::nullopt, {"awa"})
                                  : model::attach_sw2_v4(session, file, std::nullopt);
        ASSERT_TRUE(attached.ok()) << attached.error().front().message;
        const uint64_t h = attached->log_handle;
        for (const char* key : {"ts", "lat", "lon"}) {
            const uint8_t* data = column(session, h, SourceKind::core, key).values->storage()->data();
            // Start address inside the file's bytes means the column is used in place; outside
            // means a copy. Which one is expected follows directly from whether anything was
            // deferred.
            EXPECT_EQ(data >= bytes.data() && data < bytes.data() + bytes.size(), deferring) << key;
        }
        // Hydration comes before the caller lets go of the file, so that no deferred source is
        // left as a reason to keep it. In the fully decoded case the call has nothing to do and
        // must still succeed.
        ASSERT_TRUE(session.hydrate_all_deferred_sw2_v4_sources({h}).ok());
        file.reset();
        const std::pair<const char*, const std::vector<uint8_t>*> stored[] = {
            {"ts", &log.core_columns.ts}, {"lat", &log.core_columns.lat}, {"lon", &log.core_columns.lon}};
        for (const auto& [key, expected] : stored) {
            // Reading through the column's own storage after the reset shows that the storage
            // keeps its backing alive. The expected bytes come from the original log, which is
            // independent of the file.
            const std::span<const uint8_t> held = column(session, h, SourceKind::core, key).values->storage()->view();
            EXPECT_EQ(std::vector<uint8_t>(held.begin(), held.end()), *expected) << key;
        }
    }
}

// Of a larger file the session keeps only the deferred sources' blocks and the time and
// position blocks it uses in place: every column reads as a whole attach reads it, with the
// same fingerprint, once the caller's handle is gone.
TEST(Sw2V4AttachTest, DeferringSourcesOfALargeFileKeepsOnlyTheirBlocks) {
    // At 40,000 rows a dense float column takes 160,000 bytes raw and the three 8-byte core
    // columns together 960,000, which makes the kept and the skipped blocks easy to tell apart by
    // size.
    constexpr uint32_t rows = 40000;
    LogBuilder b(rows);
    for (int c = 0; c < 14; ++c) {
        // Scrambled values, which LZ4 does not shrink.
        b.dense("v" + std::to_string(c), [c](uint32_t r) {
            // Unsigned multiplication wraps, so the scrambling is well defined and repeatable. The
            // column number is mixed in to give every column different values.
            const uint32_t h = (r * 2654435761u) ^ (static_cast<uint32_t>(c) * 40503u);
            return static_cast<float>(h % 100003u) * 0.01f;
        });
    }
    b.change("heel", {0, 100, 30000}, {5.f, -7.f, 2.f});
    std::vector<std::string> keep;
    // Starting at 2 leaves v0 and v1 out of the keep list. Together with heel that makes the three
    // deferred sources expected below.
    for (int c = 2; c < 14; ++c) keep.push_back("v" + std::to_string(c));
    for (const bool lz4 : {false, true}) {
        auto file = encode(b.log, lz4);
        ASSERT_TRUE(file);
        const std::span<const uint8_t> bytes = file->bytes();
        const uint64_t file_length = file->file_length();
        CoreSession session = empty_session();
        auto attached = model::attach_sw2_v4_with_keep_keys(session, file, std::nullopt, keep);
        ASSERT_TRUE(attached.ok()) << attached.error().front().message;
        EXPECT_EQ(attached->deferred_source_count, 3u);
        // The lower bound is the raw size of the time and position columns, 3 * 40,000 * 8 =
        // 960,000 bytes. The upper bound asks for at least 1 MiB less than the file, which the
        // twelve kept columns of 160,000 bytes each leave room for.
        EXPECT_GT(attached->retained_backing_bytes, 3u * rows * 8u);
        EXPECT_LT(attached->retained_backing_bytes + (1u << 20), file_length);
        const uint64_t h = attached->log_handle;
        for (const char* key : {"ts", "lat", "lon"}) {
            const uint8_t* data = column(session, h, SourceKind::core, key).values->storage()->data();
            // The caller's file is still open at this point, so its address range can't have been
            // reused and a pointer outside it really belongs to other storage.
            EXPECT_FALSE(data >= bytes.data() && data < bytes.data() + bytes.size()) << key;
        }
        // Taken while three sources are still deferred, so that it can be compared with the fully
        // decoded session and with this session after hydration.
        auto deferred_print = resident_source_fingerprint(*session.log(h));
        ASSERT_TRUE(deferred_print.ok()) << deferred_print.error();
        file.reset();

        // The reference session decodes everything at attach time from a separately encoded file,
        // and shares no storage with the session under test.
        CoreSession whole = empty_session();
        auto full = model::attach_sw2_v4(whole, encode(b.log, lz4), std::nullopt);
        ASSERT_TRUE(full.ok());
        EXPECT_EQ(*deferred_print, resident_source_fingerprint(*whole.log(full->log_handle)).value());
        ASSERT_TRUE(session.hydrate_all_deferred_sw2_v4_sources({h}).ok());
        EXPECT_EQ(*deferred_print, resident_source_fingerprint(*session.log(h)).value());
        for (const ResidentMetricColumn& expected : whole.log(full->log_handle)->columns) {
            const ResidentMetricColumn& got = column(session, h, expected.source_kind, expected.key);
            EXPECT_EQ(got.storage_mode, expected.storage_mode) << expected.key;
            // Which buffers a column has depends on its storage, so the pairs are first checked
            // for both being present or both absent. Without that check a missing buffer would go
            // unnoticed or be dereferenced.
            for (const auto& [a, e] : {std::pair{got.values, expected.values}, std::pair{got.indexes, expected.indexes},
                                       std::pair{got.timestamps, expected.timestamps}}) {
                ASSERT_EQ(a != nullptr, e != nullptr) << expected.key;
                if (!a) continue;
                // Raw bytes are compared instead of numbers, because columns may hold NaN, which
                // would never compare equal, and because a changed sign of zero should count as a
                // difference.
                const std::span<const uint8_t> x = a->storage()->view(), y = e->storage()->view();
                EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end())) << expected.key;
            }
        }
    }
}

// Covers attaches without an id: the id is derived from the content, so the same file leads back
// to the same log and handle, while a different file gets its own.
TEST(Sw2V4AttachTest, ReattachKeepsTheHandleAndIdsComeFromTheContent) {
    CoreSession session = empty_session();
    // Core sources only (the reader refuses files without rows): six columns, nothing deferred;
    // a stored "startTs" is kept.
    LogBuilder core(5);
    core.log.meta.set("startTs", json::Value::floating(5.0));
    // A logName of nothing but blanks counts as missing, so the header title has to take its place
    // in the metadata.
    core.log.meta.set("logName", json::Value::string(" \t"));
    core.log.meta.set("headerTitle", json::Value::string("Race Seven"));
    auto core_only = model::attach_sw2_v4(session, encode(core.log), std::nullopt);
    ASSERT_TRUE(core_only.ok()) << core_only.error().front().message;
    EXPECT_EQ(core_only->source_count, 6u);
    EXPECT_EQ(core_only->deferred_source_count, 0u);
    EXPECT_EQ(core_only->retained_backing_bytes, 0u);
    // A derived id is the prefix of 6 characters followed by 16 more. Searching backwards from
    // position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(core_only->log_id.rfind("sw2v4-", 0), 0u);
    EXPECT_EQ(core_only->log_id.size(), 22u);
    const json::Value meta = json::encode_value(session.log(core_only->log_handle)->metadata);
    EXPECT_EQ(meta.find("startTs")->to_double(), 5.0);
    EXPECT_EQ(meta.find("logName")->as_string(), "Race Seven");
    // Rows are 1000 apart in time, so the last of five rows lies 4 * 1000 after the first.
    EXPECT_EQ(meta.find("endTs")->to_double(), 1.7e12 + 4000.0);

    const auto file = encode(sailing_log());
    auto first = model::attach_sw2_v4(session, file, std::nullopt);
    ASSERT_TRUE(first.ok());
    // Read between the two attaches, so the later check measures the second one alone. Replacing a
    // log in place still moves the cursor by one, even though the handle stays the same.
    const uint64_t cursor = session.identity_cursor();
    auto second = model::attach_sw2_v4(session, file, std::nullopt);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->log_id, first->log_id);
    EXPECT_EQ(second->log_handle, first->log_handle);
    EXPECT_NE(first->log_handle, core_only->log_handle);
    // The core-only log and the sailing log: the repeated attach must not add a third.
    EXPECT_EQ(session.logs().size(), 2u);
    EXPECT_EQ(session.identity_cursor(), cursor + 1);
    EXPECT_EQ(second->revisions.after.model_revision, first->revisions.after.model_revision + 1);
}

TEST(Sw2V4AttachTest, BadSourcesFailAndLeaveTheSessionUnchanged) {
    using sw2_v4::testing::build_test_file;
    using sw2_v4::testing::small_log;
    // The bytes come from the test file builder because the encoder refuses such indexes itself.
    // Opening must succeed, so that the failure belongs to the attach, which then has to leave
    // logs and revisions as they were.
    const auto attach_fails = [](sw2_v4::testing::TestLog log, const std::string& message) {
        CoreSession session = empty_session();
        const auto revisions = session.revisions();
        auto file = open_file(build_test_file(log).bytes);
        ASSERT_TRUE(file);
        auto r = model::attach_sw2_v4(session, file, std::nullopt);
        ASSERT_FALSE(r.ok());
        ASSERT_EQ(r.error().size(), 1u);
        EXPECT_EQ(r.error().front().code, "sw2_v4_attach_failed");
        EXPECT_EQ(r.error().front().message, message);
        EXPECT_TRUE(session.logs().empty());
        EXPECT_EQ(session.revisions(), revisions);
    };
    auto negative = small_log();
    negative.sources[4].indexes = sw2_v4::testing::le_bytes(std::vector<int32_t>{-1, 3});
    attach_fails(negative, "SW2 v4 change index is negative for heel.");
    auto beyond = small_log();
    // small_log has five rows, so 5 is the first index out of range.
    beyond.sources[4].indexes = sw2_v4::testing::le_bytes(std::vector<int32_t>{0, 5});
    attach_fails(beyond, "SW2 v4 change index exceeds row count for heel.");
}

// ---- hydration -----------------------------------------------------------------------------

MetricBatchReadRequest read_of(uint64_t handle, std::string key) {
    // The range 0 to 40 fits the default length of sailing_log. Name and version of the contract
    // are filled in as part of a complete request.
    MetricBatchReadRequest request;
    request.contract_name = std::string(kMetricBatchReadRequestContract);
    request.contract_version = 1;
    request.queries.push_back({"q", handle, std::move(key), std::nullopt, {{0, 40}}});
    return request;
}

// The steps build on each other: each one hydrates some columns and leaves others deferred for the
// next, ending with heel alone. Moving or removing a step changes the counts expected after it.
TEST(Sw2V4HydrationTest, ReadsDecodeExactlyTheColumnsTheyTouchOnce) {
    CoreSession session = empty_session();
    auto attached = model::attach_sw2_v4_with_keep_keys(session, encode(sailing_log(), true), std::nullopt, {"none"});
    ASSERT_TRUE(attached.ok());
    const uint64_t h = attached->log_handle;
    const auto revisions = session.revisions();

    auto read = model::read_metrics(session, read_of(h, "aws"));
    ASSERT_TRUE(read.ok()) << read.error().front().message;
    EXPECT_FALSE(column(session, h, SourceKind::value, "aws").is_deferred());
    EXPECT_TRUE(column(session, h, SourceKind::value, "awa").is_deferred());
    ASSERT_EQ(read->results.size(), 1u);
    // 12 + 0.25 * 39 = 21.75 is exact in a float, so equality is a fair test of the last row.
    EXPECT_EQ(read->results[0].values[39], 12.0 + 0.25 * 39);
    // Decoding changes where data lives and not what the model says, so a read that hydrates must
    // leave the revisions alone.
    EXPECT_EQ(session.revisions(), revisions);

    // Already resident: nothing decoded again.
    auto again = session.hydrate_deferred_sw2_v4_sources({{h, SourceKind::value, "aws"}});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->decoded_sources, 0u);

    // SOG names sog and sog_windward (and km/h variants, absent here) in every log.
    ASSERT_TRUE(session.ensure_metric_keys_hydrated({"SOG", "no such key"}).ok());
    EXPECT_FALSE(column(session, h, SourceKind::value, "sog").is_deferred());
    EXPECT_FALSE(column(session, h, SourceKind::value, "sog_windward").is_deferred());
    EXPECT_TRUE(column(session, h, SourceKind::value, "awa").is_deferred());

    // A bad reference fails the call and installs nothing, even beside a valid one.
    auto unknown = session.hydrate_deferred_sw2_v4_sources({{h, SourceKind::value, "awa"}, {h + 7, SourceKind::value, "awa"}});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Deferred SW2 v4 hydration references unavailable log handle " + std::to_string(h + 7) + ".");
    EXPECT_TRUE(column(session, h, SourceKind::value, "awa").is_deferred());
    // Kind and key identify a source together: awa exists as a value, so asking for it as a subset
    // must fail.
    auto missing = session.hydrate_deferred_sw2_v4_sources({{h, SourceKind::subset, "awa"}});
    EXPECT_EQ(missing.error(), "Deferred SW2 v4 hydration source subset/awa is unavailable for log handle " +
                                   std::to_string(h) + ".");

    // Projection source reads decode what they fetch.
    ProjectionSourceBatchReadRequest sources{std::string(kProjectionSourceBatchReadRequestContract), 1,
                                             {{"q", h, "value", "awa", std::nullopt}}};
    ASSERT_TRUE(model::read_projection_sources_packed(session, sources).ok());
    EXPECT_FALSE(column(session, h, SourceKind::value, "awa").is_deferred());

    // Everything else, with the change series' times taken from the ts column.
    auto all = session.hydrate_all_deferred_sw2_v4_sources({h});
    ASSERT_TRUE(all.ok()) << all.error();
    // The earlier steps decoded the four dense columns, which leaves heel. Its two samples at 16
    // bytes each give the 32 bytes expected next.
    EXPECT_EQ(all->decoded_sources, 1u);
    EXPECT_EQ(all->decoded_bytes, 2u * 16u);
    const ResidentMetricColumn& heel = column(session, h, SourceKind::subset, "heel");
    ASSERT_TRUE(heel.timestamps);
    // The second change is at row 10, whose time lies 10 * 1000 after the start.
    EXPECT_EQ(heel.timestamps->at(1), 1.7e12 + 10000.0);
    // An empty handle list is valid input and decodes nothing.
    EXPECT_EQ(session.hydrate_all_deferred_sw2_v4_sources({})->decoded_sources, 0u);
}

// The stage name tells the two ways to a fingerprint apart: a scan computes it, a hit reuses the
// stored one. Hydration must keep the stored one usable, so the order of scan, hydrate and ask
// again matters.
TEST(Sw2V4HydrationTest, FingerprintSurvivesHydrationWithoutARescan) {
    CoreSession session = empty_session();
    auto attached = model::attach_sw2_v4_with_keep_keys(session, encode(sailing_log()), std::nullopt, {"awa"});
    ASSERT_TRUE(attached.ok());
    const uint64_t h = attached->log_handle;
    auto deferred = compute_resident_source_fingerprint(*session.log(h));
    ASSERT_TRUE(deferred.ok()) << deferred.error();
    EXPECT_EQ(deferred->stage.stage, "source_fingerprint_scan");

    ASSERT_TRUE(session.hydrate_all_deferred_sw2_v4_sources({h}).ok());
    auto hydrated = compute_resident_source_fingerprint(*session.log(h));
    ASSERT_TRUE(hydrated.ok());
    EXPECT_EQ(hydrated->fingerprint, deferred->fingerprint);
    EXPECT_EQ(hydrated->stage.stage, "source_fingerprint_hit");

    // A fresh attach of the same file, hydrated before any fingerprint, scans to the same digest.
    CoreSession other = empty_session();
    auto full = model::attach_sw2_v4(other, encode(sailing_log()), std::nullopt);
    ASSERT_TRUE(full.ok());
    // This session never held a deferred source, so an equal digest shows that the fingerprint
    // depends on content and not on residency.
    EXPECT_EQ(resident_source_fingerprint(*other.log(full->log_handle)).value(), deferred->fingerprint);
}

}  // namespace
}  // namespace tillerwise::core::session
