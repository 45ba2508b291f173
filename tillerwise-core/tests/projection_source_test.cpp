// Projection source batch reads: the "TWPSB001" envelope (golden bytes, layout and alignment of
// every buffer kind), derived columns held as their changes, and the request's refusals.

#include "edits/mutation_dispatch.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/core_session.hpp"
#include "model/reads/projection.hpp"
#include "model/reads/projection_source.hpp"
#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::session {

using namespace diagnostics;
using namespace model;

namespace {

using portable_state::CoreStateSnapshot;
using portable_state::PackedBuffer;
using testing::LogShape;

using testing::restore;

// Logs of the given row counts, each with a dense f32 value column "sog" holding 1.5, 2.5, ...
CoreSession sog_session(const std::vector<std::size_t>& rows) {
    // The snapshot starts without logs, so the log pushed for index i is the one the tests query
    // under handle i + 1.
    CoreStateSnapshot s = testing::generated_snapshot({}, LogShape{});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto log = testing::generated_log("log" + std::to_string(i), LogShape{rows[i], 0, false, ""});
        std::vector<float> sog(rows[i]);
        // Row 0 holds 1.5, row 1 holds 2.5 and so on. A float represents each of these exactly, so
        // tests can compare with == and need no tolerance.
        for (std::size_t r = 0; r < rows[i]; ++r) sog[r] = 1.5f + static_cast<float>(r);
        log.value_keys.push_back("sog");
        // The packed buffer and the metric source below are tied by the text "value:sog:values". A
        // change to one name has to be made in the other too.
        log.buffers.push_back(PackedBuffer::of("value:sog:values", sog));
        log.metric_sources.push_back(testing::source("value", "sog", "dense", rows[i], rows[i], "value:sog:values"));
        s.logs.push_back(std::move(log));
    }
    return restore(std::move(s));
}

// Fills in the contract name and version 1, so a test gives only its queries. The refusal test
// overwrites the name afterwards to get the contract diagnostic.
ProjectionSourceBatchReadRequest request_of(std::vector<ProjectionSourceReadQuery> queries) {
    return {std::string(kProjectionSourceBatchReadRequestContract), 1, std::move(queries)};
}

// Copies the bytes out because an offset into a byte vector need not be aligned for a uint32_t,
// and reading through a cast pointer would be undefined. The value is taken in the host's byte
// order, and at + 4 must lie within the vector.
uint32_t u32_at(const std::vector<uint8_t>& b, std::size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint64_t u64_at(const std::vector<uint8_t>& b, std::size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// The decoded directory with the two payload fields of the header. Buffer offsets in the directory
// count from payload_offset, not from the start of the envelope, so payload_array needs both.
struct Opened {
    json::Value directory;
    uint64_t payload_offset = 0;
    uint64_t payload_length = 0;
};

// Checks the header against the rest of the envelope and decodes the directory.
Opened open_envelope(const std::vector<uint8_t>& envelope) {
    Opened out;
    // The checks here are EXPECT because gtest's ASSERT macros return without a value, which a
    // function returning Opened does not allow.
    EXPECT_GE(envelope.size(), 32u);
    EXPECT_EQ(std::string(envelope.begin(), envelope.begin() + 8), "TWPSB001");
    EXPECT_EQ(u32_at(envelope, 8), 1u);
    // The fixed header is 32 bytes: the 8-byte tag, a u32 version at 8, a u32 directory length at
    // 12, then u64 payload offset and length at 16 and 24. The directory follows at byte 32.
    const uint32_t n = u32_at(envelope, 12);
    out.payload_offset = u64_at(envelope, 16);
    out.payload_length = u64_at(envelope, 24);
    EXPECT_EQ(out.payload_offset % 8, 0u);
    // The end of the directory rounded up to a multiple of 8. A 411-byte directory ends at 443,
    // and (443 + 7) / 8 * 8 gives 448.
    EXPECT_EQ(out.payload_offset, (32u + n + 7u) / 8u * 8u);
    EXPECT_EQ(envelope.size(), out.payload_offset + out.payload_length);
    // The gap between directory and payload has to be zero filled, so that equal answers give
    // equal bytes. With 411 directory bytes these are bytes 443 to 447.
    for (uint64_t i = 32 + n; i < out.payload_offset; ++i) EXPECT_EQ(envelope[i], 0) << i;
    // The decoder gets exactly n bytes, so the zero padding is never taken for part of the
    // directory.
    auto directory = json::portable_binary::decode_value(std::span<const uint8_t>(envelope.data() + 32, n));
    EXPECT_TRUE(directory) << (directory ? "" : directory.error());
    if (directory) out.directory = std::move(*directory);
    return out;
}

// Copies one buffer out of the payload as T. The caller picks the T that matches the range's
// scalarType; only the element size is checked here, so f32 and int32_t would pass for each other.
template <typename T>
std::vector<T> payload_array(const std::vector<uint8_t>& envelope, const Opened& opened, const json::Value& range) {
    // offset is in bytes from the start of the payload, while length counts elements. Two f32
    // values therefore have length 2 and byteLength 8.
    const uint64_t offset = range.find("offset")->as_unsigned();
    const uint64_t length = range.find("length")->as_unsigned();
    EXPECT_EQ(offset % 8, 0u);
    EXPECT_EQ(range.find("byteLength")->as_unsigned(), length * sizeof(T));
    EXPECT_LE(offset + length * sizeof(T), opened.payload_length);
    std::vector<T> out(length);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (length > 0) std::memcpy(out.data(), envelope.data() + opened.payload_offset + offset, length * sizeof(T));
    return out;
}

TEST(ProjectionSourceTest, GoldenEnvelopeOfOneDenseColumn) {
    CoreSession session = sog_session({2});
    auto envelope = model::read_projection_sources_packed(session, request_of({{"q1", 1, "value", "sog", std::nullopt}}));
    ASSERT_TRUE(envelope) << envelope.error().front().message;
    // 32 header bytes and 411 directory bytes make 443, padding brings that to 448, and two f32
    // values add 8. Any change to a directory field or its encoding moves these totals.
    ASSERT_EQ(envelope->size(), 456u);
    EXPECT_EQ(u32_at(*envelope, 12), 411u);
    const Opened opened = open_envelope(*envelope);
    EXPECT_EQ(opened.payload_offset, 448u);
    EXPECT_EQ(opened.payload_length, 8u);
    // The text pins the directory whole: keys come in alphabetical order, and a buffer, level or
    // metadata that the source lacks is written as null, not left out.
    EXPECT_EQ(json::to_text(opened.directory),
              R"({"contractName":"TillerwiseCoreProjectionSourceBatchPackedResult","contractVersion":1,)"
              R"("diagnostics":[],"results":[{"indexes":null,"key":"sog","levelId":null,"logHandle":1,)"
              R"("metadata":null,"queryId":"q1","rowIndexes":null,"sourceKind":"value","storageMode":"dense",)"
              R"("timestamps":null,"values":{"byteLength":8,"length":2,"offset":0,"scalarType":"f32"}}]})");
    EXPECT_EQ(payload_array<float>(*envelope, opened, *opened.directory.find("results")->as_array()[0].find("values")),
              (std::vector<float>{1.5f, 2.5f}));
}

TEST(ProjectionSourceTest, EmptyRequestIsTheHeaderAndDirectory) {
    CoreSession session = sog_session({2});
    auto envelope = model::read_projection_sources_packed(session, request_of({}));
    ASSERT_TRUE(envelope);
    const Opened opened = open_envelope(*envelope);
    EXPECT_EQ(opened.payload_length, 0u);
    // Without buffers the padding after the directory is still written, so the envelope ends
    // exactly at payload_offset.
    EXPECT_EQ(envelope->size(), opened.payload_offset);
    EXPECT_TRUE(opened.directory.find("results")->as_array().empty());
}

TEST(ProjectionSourceTest, BuffersStartOnEightByteBoundaries) {
    // The odd count of three f32 values ends at byte 12, which forces padding before the f64
    // buffer of the second query.
    CoreSession session = sog_session({3, 2});
    auto envelope = model::read_projection_sources_packed(session, 
        request_of({{"a", 1, "value", "sog", std::nullopt}, {"b", 2, "core", "ts", " "}}));
    ASSERT_TRUE(envelope) << envelope.error().front().message;
    const Opened opened = open_envelope(*envelope);
    // 12 bytes of f32, 4 of padding and 16 of f64 make 32. Without the padding the doubles would
    // start at 12, off their alignment.
    EXPECT_EQ(opened.payload_length, 32u);
    const auto& results = opened.directory.find("results")->as_array();
    EXPECT_EQ(json::to_text(*results[0].find("values")), R"({"byteLength":12,"length":3,"offset":0,"scalarType":"f32"})");
    EXPECT_EQ(json::to_text(*results[1].find("values")), R"({"byteLength":16,"length":2,"offset":16,"scalarType":"f64"})");
    EXPECT_EQ(results[1].find("levelId")->as_string(), " ");  // echoed as sent
    for (std::size_t i = 12; i < 16; ++i) EXPECT_EQ((*envelope)[opened.payload_offset + i], 0);
    EXPECT_EQ(payload_array<double>(*envelope, opened, *results[1].find("values")),
              (std::vector<double>{1700000000000.0, 1700000000100.0}));
}

TEST(ProjectionSourceTest, PiecewiseAndMultiscaleBuffers) {
    // One log of 10 rows, 100 ms apart, gives both a piecewise constant subset and a multiscale
    // level, so a single read covers all four kinds of buffer.
    CoreSession session = restore(testing::generated_snapshot({"a"}, LogShape{10, 1, true, ""}));
    auto envelope = model::read_projection_sources_packed(session, 
        request_of({{"h", 1, "subset", " heel_deg ", std::nullopt}, {"m", 1, "multiscale", "v00", "l2"}}));
    ASSERT_TRUE(envelope) << envelope.error().front().message;
    const Opened opened = open_envelope(*envelope);
    const auto& results = opened.directory.find("results")->as_array();

    const json::Value& subset = results[0];
    // The key comes back with its surrounding spaces, as the query sent it.
    EXPECT_EQ(subset.find("key")->as_string(), " heel_deg ");
    EXPECT_EQ(subset.find("storageMode")->as_string(), "piecewise_constant");
    EXPECT_EQ(json::to_text(*subset.find("metadata")), R"({"label":"Heel"})");
    EXPECT_TRUE(subset.find("rowIndexes")->is_null());
    EXPECT_EQ(payload_array<float>(*envelope, opened, *subset.find("values")), (std::vector<float>{12.5f, -8.0f}));
    // Indexes are the rows at which the values apply. Rows 1 and 8 at 100 ms a row match the
    // timestamps 100 and 800 ms after the start.
    EXPECT_EQ(payload_array<int32_t>(*envelope, opened, *subset.find("indexes")), (std::vector<int32_t>{1, 8}));
    EXPECT_EQ(payload_array<double>(*envelope, opened, *subset.find("timestamps")),
              (std::vector<double>{1700000000100.0, 1700000000800.0}));

    const json::Value& level = results[1];
    EXPECT_EQ(level.find("storageMode")->as_string(), "multiscale");
    EXPECT_EQ(level.find("levelId")->as_string(), "l2");
    EXPECT_TRUE(level.find("indexes")->is_null());
    EXPECT_TRUE(level.find("metadata")->is_null());
    // Payload order within an entry: values, indexes, timestamps, row indexes.
    const uint64_t values_at = level.find("values")->find("offset")->as_unsigned();
    const uint64_t ts_at = level.find("timestamps")->find("offset")->as_unsigned();
    const uint64_t rows_at = level.find("rowIndexes")->find("offset")->as_unsigned();
    // The subset entry fills bytes 0 to 31: values at 0, indexes at 8 and timestamps at 16. The
    // level's five f32 values then take 32 to 51, padding moves its timestamps to 56, and their 40
    // bytes end at 96, where the row indexes start.
    EXPECT_EQ(values_at, 32u);
    EXPECT_EQ(ts_at, 56u);
    EXPECT_EQ(rows_at, 96u);
    // The row indexes end at 96 + 20 = 116. Padding goes in front of a buffer that needs it, so
    // none follows the last one.
    EXPECT_EQ(opened.payload_length, 116u);
    EXPECT_EQ(payload_array<int32_t>(*envelope, opened, *level.find("rowIndexes")), (std::vector<int32_t>{0, 2, 4, 6, 8}));
}

// A derived column of few changes is held as them, and still read, described and answered as a
// dense column of one value a row; one of many changes, or of few rows, stays dense.
TEST(ProjectionSourceTest, DerivedColumnsOfFewChangesAreHeldAsThemAndAnsweredDense) {
    constexpr std::size_t kRows = 5000;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    CoreSession session = sog_session({kRows, 6});
    // Written as the analyses write them: a prepared input, compared with what the column holds.
    auto set = [&](uint64_t handle, const std::string& key, const std::vector<float>& values) {
        // The request's own values stay empty; the column's contents come from the prepared input
        // passed beside it. The result is true only when the dispatch succeeded and reported a
        // change.
        CoreSessionMutationRequest r;
        r.command = "setDerivedColumn";
        r.log_handle = handle;
        r.key = key;
        r.values = std::vector<float>{};
        edits::PreparedDerivedInput prepared(values);
        auto out = edits::dispatch_mutation(session, r, &prepared);
        EXPECT_TRUE(out) << key;
        return out && out->changed;
    };
    // Runs of 1, NaN, -0, 0 and a last row of its own.
    std::vector<float> steps(kRows, 1.0f);
    // NaN differs from itself under ==, and -0 equals 0. A plain comparison would count a change
    // at each NaN row and miss the one at row 4000, so these runs show that changes are told apart
    // in another way.
    std::fill(steps.begin() + 1000, steps.begin() + 3000, nan);
    std::fill(steps.begin() + 3000, steps.begin() + 4000, -0.0f);
    std::fill(steps.begin() + 4000, steps.end(), 0.0f);
    steps.back() = 7.25f;
    std::vector<float> ramp(kRows);
    // The value changes at every row, so holding the changes would save nothing.
    for (std::size_t i = 0; i < kRows; ++i) ramp[i] = static_cast<float>(i % 8);
    EXPECT_TRUE(set(1, "steps", steps));
    EXPECT_TRUE(set(1, "ramp", ramp));
    EXPECT_TRUE(set(2, "steps", {1, 1, 1, 1, 1, 2}));

    const ResidentMetricColumn* held = session.log(1)->metric_entry(SourceKind::derived, "steps");
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->held_as_changes());
    // One sample a run, starting at rows 0, 1000, 3000, 4000 and 4999. The fifth index is
    // therefore the last row.
    EXPECT_EQ(held->sample_count, 5u);
    EXPECT_EQ(held->indexes->values<int32_t>()[4], static_cast<int32_t>(kRows - 1));
    EXPECT_FALSE(session.log(1)->metric_entry(SourceKind::derived, "ramp")->held_as_changes());
    EXPECT_FALSE(session.log(2)->metric_entry(SourceKind::derived, "steps")->held_as_changes());

    // Read in the session row by row as written.
    const std::vector<double> rows = held->dense_f64_values(kRows);
    // Since -0 == 0 is true, the sign bit is compared separately; otherwise a lost minus sign in
    // rows 3000 to 3999 would go unseen.
    for (std::size_t i = 0; i < kRows; ++i) {
        if (std::isnan(steps[i])) {
            ASSERT_TRUE(std::isnan(rows[i])) << i;
        } else {
            ASSERT_EQ(std::signbit(rows[i]), std::signbit(steps[i])) << i;
            ASSERT_EQ(rows[i], steps[i]) << i;
        }
    }

    // Described as dense, with a sample a row.
    const std::string projection = json::encode_text(model::read_projection(session));
    // The five held samples must not show through: sampleCount is the row count, and the storage
    // mode is dense.
    EXPECT_NE(projection.find(R"({"key":"steps","sourceKind":"derived","storageMode":"dense","residency":"resident",)"
                              R"("rowCount":5000,"sampleCount":5000,"metadata":null})"),
              std::string::npos)
        << projection;

    // Answered as the dense rows.
    auto envelope = model::read_projection_sources_packed(session, request_of({{"s", 1, "derived", "steps", std::nullopt}}));
    ASSERT_TRUE(envelope) << envelope.error().front().message;
    const Opened opened = open_envelope(*envelope);
    const json::Value& answer = opened.directory.find("results")->as_array()[0];
    EXPECT_EQ(answer.find("storageMode")->as_string(), "dense");
    // Null indexes and timestamps show that the changes were expanded; had they been sent as held,
    // a reader would need the indexes to place them.
    EXPECT_TRUE(answer.find("indexes")->is_null());
    EXPECT_TRUE(answer.find("timestamps")->is_null());
    const std::vector<float> answered = payload_array<float>(*envelope, opened, *answer.find("values"));
    ASSERT_EQ(answered.size(), kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        if (std::isnan(steps[i])) {
            ASSERT_TRUE(std::isnan(answered[i])) << i;
        } else {
            // Comparing bytes keeps -0 and 0 apart. NaN is tested by kind above, as many bit
            // patterns are NaN.
            ASSERT_EQ(std::memcmp(&answered[i], &steps[i], sizeof(float)), 0) << i;
        }
    }

    // The same rows written again change nothing; one row more does.
    EXPECT_FALSE(set(1, "steps", steps));
    // Row 2500 lies inside the NaN run and splits it in two around the new value, so five runs
    // become seven.
    steps[2500] = 3.0f;
    EXPECT_TRUE(set(1, "steps", steps));
    EXPECT_EQ(session.log(1)->metric_entry(SourceKind::derived, "steps")->sample_count, 7u);
}

TEST(ProjectionSourceTest, RefusalsCollectEveryQuery) {
    CoreSession session = restore(testing::generated_snapshot({"a", "b"}, LogShape{10, 1, true, ""}));
    // Apart from the first, each query breaks a rule, and a refusal must not stop the checks on
    // later ones. Ids are compared without surrounding spaces, so " q " repeats "q". The query
    // with the empty id also names handle 99 and so yields two diagnostics. " multiscale" with its
    // leading space is not the multiscale kind, and its level id is refused as for a metric
    // source.
    ProjectionSourceBatchReadRequest request = request_of({
        {"q", 1, "value", "v00", std::nullopt},
        {" q ", 1, "value", "v00", std::nullopt},
        {"", 99, "value", "v00", std::nullopt},
        {"k", 1, "value", "  ", std::nullopt},
        {"m1", 1, "multiscale", "v00", " "},
        {"m2", 1, "multiscale", "v00", "l9"},
        {"m3", 1, " multiscale", "v00", "l2"},
        {"v", 1, "value", "v00", "L1"},
        {"s", 1, "bogus", "v00", std::nullopt},
        {"n", 2, "derived", "v00", std::nullopt},
    });
    request.contract_name = "TillerwiseProjectionSourceBatchReadRequest";
    auto refused = model::read_projection_sources_packed(session, request);
    ASSERT_FALSE(refused);
    std::vector<std::string> got;
    // Each diagnostic becomes one line of text, so a single comparison checks code, message, query
    // id and order. The contract diagnostic comes first, then those of the queries in request
    // order. A query with a blank id reports none.
    for (const SessionDiagnostic& d : refused.error()) {
        EXPECT_EQ(d.level, DiagnosticLevel::error);
        got.push_back(d.code + " | " + d.message + " | " + d.query_id.value_or("<none>"));
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "projection_source_request_contract_name | Expected TillerwiseCoreProjectionSourceBatchReadRequest, "
                       "got TillerwiseProjectionSourceBatchReadRequest | <none>",
                       "projection_source_query_id_duplicate | Duplicate projection source queryId q | q",
                       "projection_source_query_id | Projection source queryId is required | <none>",
                       "projection_source_log_handle | Projection source query references unavailable log handle 99 | <none>",
                       "projection_source_key | Projection source key is required | k",
                       "projection_source_level_id | Multiscale projection source levelId is required | m1",
                       "projection_source_not_found | Multiscale projection source v00/l9 is unavailable for log handle 1 | m2",
                       "projection_source_level_id_unexpected | Metric projection source query must not include levelId | m3",
                       "projection_source_level_id_unexpected | Metric projection source query must not include levelId | v",
                       "projection_source_kind | Unsupported projection source kind bogus | s",
                       "projection_source_not_found | Projection source derived/v00 is unavailable for log handle 2 | n",
                   }));
}

}  // namespace
}  // namespace tillerwise::core::session
