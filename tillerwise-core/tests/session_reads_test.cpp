// The session's reads: metric values over row spans, value definitions, the full and the
// incremental projection, projection source envelopes, the maneuver dataset summary, and the
// JSON contracts of their requests and results.

#include "contract_outcome.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/core_session.hpp"
#include "model/reads/log_integrity_request.hpp"
#include "model/reads/maneuver_dataset.hpp"
#include "model/reads/metric_read.hpp"
#include "model/reads/projection.hpp"
#include "model/reads/projection_source.hpp"
#include "model/reads/registry.hpp"
#include "model/source_fingerprint.hpp"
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
using testing::generated_snapshot;
using testing::LogShape;
using testing::parse_or_die;

const double kNan = std::numeric_limits<double>::quiet_NaN();

using testing::restore;

// Two logs of 10 rows with every kind of column (see portable_state_fixture.hpp).
CoreSession fixture_session() { return restore(generated_snapshot({"a", "b"}, LogShape{10, 5, true, ""})); }

// A log of `ts.size()` rows with the core columns (ts as given) and dense f32 value columns.
portable_state::LeanLogSnapshot plain_log(const std::string& id, const std::vector<double>& ts,
                                          const std::vector<std::pair<std::string, std::vector<float>>>& values) {
    // Asks for a log without generated value columns, so that the only ones present are those the
    // caller passes.
    auto log = testing::generated_log(id, LogShape{ts.size(), 0, false, ""});
    for (PackedBuffer& buffer : log.buffers) {
        // Replaces the generated times under the same buffer id, so whatever refers to that id now
        // finds the caller's times.
        if (buffer.id == "core:ts:values") buffer = PackedBuffer::of("core:ts:values", ts);
    }
    // A value column takes three entries that must agree: its key, its buffer, and a source naming
    // that buffer by id. The source declares `ts.size()` rows and samples, so callers pass one
    // value for each time.
    for (const auto& [key, data] : values) {
        log.value_keys.push_back(key);
        log.buffers.push_back(PackedBuffer::of("value:" + key + ":values", data));
        log.metric_sources.push_back(
            testing::source("value", key, "dense", ts.size(), ts.size(), "value:" + key + ":values"));
    }
    // Brings the replaced and appended buffers into one order by id, whatever order the caller
    // listed the columns in.
    std::sort(log.buffers.begin(), log.buffers.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return log;
}

// Starts from a generated snapshot without logs, which keeps its other state, such as the
// revisions 1 to 9 and the common origin, and puts the given logs in.
CoreStateSnapshot snapshot_of(std::vector<portable_state::LeanLogSnapshot> logs) {
    CoreStateSnapshot s = generated_snapshot({}, LogShape{});
    s.logs = std::move(logs);
    return s;
}

// The parts of a diagnostic that the refusal tests compare. The level is left out, so a test that
// cares about it has to check it separately.
struct Finding {
    std::string code;
    std::string message;
    std::optional<std::string> query_id;
    friend bool operator==(const Finding&, const Finding&) = default;
};

std::vector<Finding> findings(const SessionDiagnostics& diagnostics) {
    std::vector<Finding> out;
    for (const SessionDiagnostic& d : diagnostics) out.push_back({d.code, d.message, d.query_id});
    return out;
}

// Lets a failed comparison print readable findings instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Finding& f) {
    return os << f.code << " | " << f.message << " | " << f.query_id.value_or("<none>");
}

// ---- metric reads -----------------------------------------------------------------------------

MetricReadQuery metric_query(std::string id, uint64_t handle, std::string key, std::vector<MetricRowSpan> spans,
                             std::optional<std::string> resolved = std::nullopt) {
    return MetricReadQuery{std::move(id), handle, std::move(key), std::move(resolved), std::move(spans)};
}

// Fills in the valid contract name and version, so that a case can spoil just the part it is
// about.
MetricBatchReadRequest metric_request(std::vector<MetricReadQuery> queries) {
    return MetricBatchReadRequest{std::string(kMetricBatchReadRequestContract), 1, std::move(queries)};
}

// A refused read returns its findings as a list instead of stopping at the first. Checks on the
// request come first and have no query id; those on a query follow and carry its trimmed id.
TEST(MetricReadTest, RefusalsCollectEveryFinding) {
    CoreSession session = fixture_session();  // logs of 10 rows
    struct Case {
        MetricBatchReadRequest request;
        std::vector<Finding> expected;
    };
    // Two faults at once: the wrong version does not stop the queries from being checked. The id "
    // " trims to nothing, so its finding has no query id to name.
    MetricBatchReadRequest v2 = metric_request({metric_query(" ", 1, "v00", {{0, 2}})});
    v2.contract_version = 2;
    MetricBatchReadRequest renamed = metric_request({});
    renamed.contract_name = "Other";
    // Ids are compared after trimming, so " a" and "a " clash. An unknown handle ends the checks
    // of its query: the empty key and the span {5, 1} beside handle 99 are not reported. Keys are
    // judged after normalizing, which leaves nothing of "..". Spans {0, 5} and {3, 8} overlap
    // because row 3 comes before the previous end 5, and {4, 4} is empty because the end is
    // exclusive.
    const Case cases[] = {
        {v2,
         {{"metric_request_contract_version", "Expected metric request version 1, got 2", std::nullopt},
          {"metric_query_id", "Metric query id must be non-empty", std::nullopt}}},
        {renamed, {{"metric_request_contract_name", "Expected TillerwiseMetricBatchReadRequest, got Other", {}}}},
        {metric_request({metric_query(" a", 1, "v00", {}), metric_query("a ", 1, "v00", {})}),
         {{"metric_query_duplicate_id", "Duplicate metric query id a", "a"}}},
        {metric_request({metric_query("q", 99, "", {{5, 1}})}), {{"metric_query_log_handle", "Unknown log handle 99", "q"}}},
        {metric_request({metric_query("q", 1, "  ", {}, "..")}),
         {{"metric_query_key", "Metric requestedKey must be non-empty", "q"},
          {"metric_query_resolved_key", "Metric resolvedKey must be non-empty or null", "q"}}},
        {metric_request({metric_query("q", 1, "v00", {{0, 5}, {3, 8}})}),
         {{"metric_query_span_order", "Metric spans must be sorted and non-overlapping", "q"}}},
        {metric_request({metric_query("q", 1, "v00", {{4, 4}})}),
         {{"metric_query_span_empty", "Metric spans must contain at least one row", "q"}}},
        {metric_request({metric_query("q", 1, "v00", {{8, 12}})}),
         {{"metric_query_span_bounds", "Metric span end 12 exceeds log length 10", "q"}}},
        // One span, three findings: empty, past the end and before the previous end.
        {metric_request({metric_query("q", 1, "v00", {{0, 9}, {12, 11}})}),
         {{"metric_query_span_empty", "Metric spans must contain at least one row", "q"},
          {"metric_query_span_bounds", "Metric span end 11 exceeds log length 10", "q"}}},
        {metric_request({metric_query("q", 1, "v00", {{0, 9}, {8, 20}})}),
         {{"metric_query_span_bounds", "Metric span end 20 exceeds log length 10", "q"},
          {"metric_query_span_order", "Metric spans must be sorted and non-overlapping", "q"}}},
    };
    for (const Case& c : cases) {
        auto result = model::read_metrics(session, c.request);
        ASSERT_FALSE(result);
        // Compares whole lists, so an extra finding or a changed order fails as well.
        EXPECT_EQ(findings(result.error()), c.expected);
    }
}

TEST(MetricReadTest, ValuesOverSpans) {
    CoreSession session = fixture_session();
    // Heel finds the subset heel_deg (changes at rows 1 and 8: 12.5, then -8); vmg is NaN at
    // rows 2, 5 and 8; v04 is u8; the missing key answers zeros with a warning.
    auto result = model::read_metrics(session, metric_request({
        metric_query("heel", 1, "Heel", {{0, 3}, {7, 10}}, "heel_deg"),
        metric_query("vmg", 2, "VMG", {{1, 4}}),
        metric_query("gone", 1, "no such", {{0, 2}}),
        metric_query("u8", 1, "v04", {{0, 5}, {5, 8}}),
        metric_query("none", 1, "v01", {}),
    }));
    ASSERT_TRUE(result) << result.error().front().message;
    const auto& r = result->results;
    ASSERT_EQ(r.size(), 5u);

    // The answer gives the normalized requested key, while the source names the resolved key that
    // was read. The spans are joined without a gap, giving rows 0, 1, 2, 7, 8 and 9. Row 0 lies
    // before the first change and has no value yet, so it is 0 with validity 0; the change at row
    // 1 holds through row 7, and -8 starts at row 8.
    EXPECT_EQ(r[0].requested_key, "heel");
    EXPECT_EQ(r[0].source, (MetricReadSource{"heel_deg", "subset", "piecewise_constant"}));
    EXPECT_EQ(r[0].values, (std::vector<double>{0, 12.5, 12.5, 12.5, -8, -8}));
    EXPECT_EQ(r[0].validity, (std::vector<uint8_t>{0, 1, 1, 1, 1, 1}));

    // Rows 1 to 3 of the second log. The NaN at row 2 comes out as 0 with validity 0, so only the
    // validity tells it from a real zero.
    EXPECT_EQ(r[1].log_handle, 2u);
    EXPECT_EQ(r[1].source, (MetricReadSource{"vmg", "derived", "dense"}));
    EXPECT_EQ(r[1].values, (std::vector<double>{0.25, 0, 0.75}));
    EXPECT_EQ(r[1].validity, (std::vector<uint8_t>{1, 0, 1}));

    // An unknown metric does not fail the batch. It still gets one entry for each of the two rows
    // asked for, so the lengths match the spans, and the empty source shows that nothing was
    // found.
    EXPECT_EQ(r[2].requested_key, "no_such");
    EXPECT_FALSE(r[2].source);
    EXPECT_EQ(r[2].values, (std::vector<double>{0, 0}));
    EXPECT_EQ(r[2].validity, (std::vector<uint8_t>{0, 0}));

    // Spans that touch are accepted, since 5 is the exclusive end of the first and the start of
    // the second. Together they cover rows 0 to 7, so the index in the answer is also the row.
    EXPECT_EQ(r[3].values.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(r[3].values[i], testing::generated_value(4, i));
        EXPECT_EQ(r[3].validity[i], 1);
    }
    // A query without spans is valid and yields no values.
    EXPECT_TRUE(r[4].values.empty());

    // Only the unknown key adds a diagnostic; NaN rows, a row before the first change and an empty
    // span list do not.
    EXPECT_EQ(findings(result->diagnostics),
              (std::vector<Finding>{{"metric_not_found", "Metric no_such is unavailable for log handle 1", "gone"}}));
    EXPECT_EQ(result->diagnostics[0].level, DiagnosticLevel::warning);
}

TEST(MetricReadTest, DenseColumnEdges) {
    // A NaN in a dense f32 column, and a column whose buffer is shorter than the log.
    auto snapshot = snapshot_of({plain_log("p", {1, 2, 3, 4}, {{"sog", {1.5f, NAN, 2.5f, 3.5f}}})});
    CoreSession session = restore(std::move(snapshot));
    // Edits a copy, so the session keeps answering from its own log until the copy is inserted
    // below.
    ResidentLeanLog log = *session.log(1);
    for (ResidentMetricColumn& c : log.columns) {
        // Gives the copy a new buffer of two samples and leaves the shared one alone. The log
        // still has four rows.
        if (c.key == "sog") c.values = std::make_shared<const TypedBuffer>(TypedBuffer::of(std::vector<float>{7, 8}));
    }
    // Read before the insert, so this still sees the restored column with its NaN at row 1.
    auto result = model::read_metrics(session, metric_request({metric_query("q", 1, "sog", {{0, 4}})}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->results[0].values, (std::vector<double>{1.5, 0, 2.5, 3.5}));
    EXPECT_EQ(result->results[0].validity, (std::vector<uint8_t>{1, 0, 1, 1}));

    // Inserting the edited copy replaces the resident log, and handle 1 stays valid for the next
    // read.
    ASSERT_TRUE(session.insert_resident_log(std::move(log), std::nullopt));
    result = model::read_metrics(session, metric_request({metric_query("q", 1, "sog", {{1, 4}})}));
    ASSERT_TRUE(result);
    // Rows 1 to 3 against the buffer {7, 8}: row 1 is the second sample, and rows 2 and 3 lie past
    // its end. They are answered as invalid zeros instead of being read beyond the buffer.
    EXPECT_EQ(result->results[0].values, (std::vector<double>{8, 0, 0}));
    EXPECT_EQ(result->results[0].validity, (std::vector<uint8_t>{1, 0, 0}));
}

// Fixes the exact text of an answer, with fields in declaration order. "SOG" and "x y" appear as
// their normalized keys, the NaN as 0.0 with validity 0, and the unknown metric with a null
// source.
TEST(MetricReadTest, ResultJson) {
    CoreSession session = restore(snapshot_of({plain_log("p", {1, 2}, {{"sog", {1.5f, NAN}}})}));
    auto result = model::read_metrics(session, metric_request({metric_query("q1", 1, "SOG", {{0, 2}}),
                                                       metric_query("q2", 1, "x y", {{1, 2}})}));
    ASSERT_TRUE(result);
    EXPECT_EQ(json::encode_text(*result),
              R"({"contractName":"TillerwiseMetricBatchReadResult","contractVersion":1,"results":[)"
              R"({"queryId":"q1","logHandle":1,"requestedKey":"sog","source":{"key":"sog","sourceKind":"value",)"
              R"("storageMode":"dense"},"values":[1.5,0.0],"validity":[1,0]},)"
              R"({"queryId":"q2","logHandle":1,"requestedKey":"x_y","source":null,"values":[0.0],"validity":[0]}],)"
              R"("diagnostics":[{"level":"warning","code":"metric_not_found",)"
              R"("message":"Metric x_y is unavailable for log handle 1","queryId":"q2"}]})");
}

TEST(MetricReadTest, DeferredColumnIsRefusedUntilItCanBeDecoded) {
    CoreSession session = restore(snapshot_of({plain_log("p", {1, 2}, {{"sog", {1, 2}}})}));
    ResidentLeanLog log = *session.log(1);
    for (ResidentMetricColumn& c : log.columns) {
        if (c.key == "sog") {
            // A column whose samples are gone and which has only a deferred source. The source is
            // default constructed and cannot be decoded, so a read that needs the samples has to
            // fail.
            c.values.reset();
            c.deferred = std::make_shared<const DeferredColumnSource>();
        }
    }
    ASSERT_TRUE(session.insert_resident_log(std::move(log), std::nullopt));

    // This fails the whole request, unlike an unknown key, which gives zeros and a warning. Zeros
    // here would hide data that exists but could not be read.
    auto metrics = model::read_metrics(session, metric_request({metric_query("q", 1, "sog", {{0, 2}})}));
    ASSERT_FALSE(metrics);
    ASSERT_EQ(metrics.error().size(), 1u);
    EXPECT_EQ(metrics.error()[0].code, "sw2_v4_hydration_failed");

    // The packed read of the same column meets the same failure and reports the same code.
    ProjectionSourceBatchReadRequest sources{std::string(kProjectionSourceBatchReadRequestContract), 1,
                                             {{"q", 1, "value", "sog", std::nullopt}}};
    auto packed = model::read_projection_sources_packed(session, sources);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error()[0].code, "sw2_v4_hydration_failed");

    // The projection only describes columns, so it still succeeds and marks this one as deferred.
    // That also shows that the failed reads above did not change its state.
    const SessionReadProjection projection = model::read_projection(session);
    for (const MetricSourceReadDescriptor& s : projection.logs[0].metric_sources) {
        EXPECT_EQ(s.residency, s.key == "sog" ? "deferred" : "resident") << s.key;
    }
}

// ---- value registry reads ---------------------------------------------------------------------

TEST(RegistryReadTest, ActiveAndDefaultDefinitions) {
    CoreSession session = fixture_session();
    // The first id is trimmed to "s" and its key becomes `boat_speed`, which has a definition of
    // its own. The second becomes `wind_dir`, which has none and falls back to the default.
    ValueRegistryBatchReadRequest request{std::string(kValueRegistryBatchReadRequestContract), 1,
                                          {{" s ", "Boat Speed"}, {"t", "Wind Dir!"}}};
    auto result = model::read_value_registry(session, request);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->results.size(), 2u);
    EXPECT_EQ(result->results[0].query_id, "s");
    EXPECT_EQ(result->results[0].source, ValueRegistryDefinitionSource::active);
    EXPECT_EQ(result->results[0].definition, *session.value_definition("boat_speed"));
    EXPECT_EQ(result->results[1].requested_key, "wind_dir");
    EXPECT_EQ(result->results[1].source, ValueRegistryDefinitionSource::default_definition);
    // The fallback is the registry's default definition with the requested key put in as both key
    // and display name; its other fields stay as they are.
    portable_state::ValueDefinition expected = session.value_registry().default_definition;
    expected.key = expected.show_name = "wind_dir";
    EXPECT_EQ(result->results[1].definition, expected);
    // Checked in the text because the enumerator `default_definition` is written as "default".
    const std::string text = json::encode_text(*result);
    EXPECT_NE(text.find(R"("queryId":"t","requestedKey":"wind_dir","source":"default","definition":{"key":"wind_dir")"),
              std::string::npos)
        << text;
    // Falling back to the default is a normal answer and adds no diagnostic.
    EXPECT_NE(text.find(R"("diagnostics":[]})"), std::string::npos);
}

TEST(RegistryReadTest, Refusals) {
    CoreSession session = fixture_session();
    // Three faults of the request are reported together, in the order name, version, queries. An
    // empty query list is itself a refusal here, whereas the metric read has no such finding.
    auto refused = model::read_value_registry(session, {"Nope", 3, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(findings(refused.error()),
              (std::vector<Finding>{
                  {"registry_read_contract_name", "Expected TillerwiseValueRegistryBatchReadRequest, got Nope", {}},
                  {"registry_read_contract_version", "Expected registry batch read version 1, got 3", {}},
                  {"registry_read_queries", "At least one value registry query is required", {}}}));
    // The third query yields two findings: " a" trims to an id already used, and its key "--"
    // normalizes to nothing. A duplicate id therefore does not end the checks of its query.
    refused = model::read_value_registry(session, 
        {std::string(kValueRegistryBatchReadRequestContract), 1, {{"", "sog"}, {"a", "sog"}, {" a", "--"}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(findings(refused.error()),
              (std::vector<Finding>{{"registry_read_query_id", "Registry query id is required", {}},
                                    {"registry_read_query_id_duplicate", "Duplicate registry query id a", "a"},
                                    {"registry_read_key", "Registry query key must normalize to a non-empty value", "a"}}));
}

// ---- full projection --------------------------------------------------------------------------

TEST(ProjectionReadTest, DescriptorsOfEveryLog) {
    CoreSession session = fixture_session();
    const SessionReadProjection projection = model::read_projection(session);
    // The nine revisions differ from one another, so two swapped fields would show.
    EXPECT_EQ(projection.revisions, (portable_state::RevisionSnapshot{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(projection.common_origin, (portable_state::CommonOrigin{52.0, 4.0}));
    ASSERT_EQ(projection.logs.size(), 2u);
    // Looks at the second log, to show that its handle and id are its own; handles count from 1,
    // so index 1 has handle 2.
    const LogReadDescriptor& d = projection.logs[1];
    EXPECT_EQ(d.log_handle, 2u);
    EXPECT_EQ(d.log_id, "b");
    EXPECT_EQ(d.coverage, (LogCoverage{1700000000000.0, 1700000000900.0}));
    EXPECT_EQ(d.revisions, (portable_state::LeanLogRevisions{3, 4}));
    std::vector<std::string> order;
    for (const auto& s : d.metric_sources) order.push_back(s.source_kind + ":" + s.key);
    // The log's column order: as restored, the snapshot's canonical source order.
    EXPECT_EQ(order, (std::vector<std::string>{"core:ts", "core:lat", "core:lon", "core:x", "core:y", "core:seq",
                                               "value:v00", "value:v01", "value:v02", "value:v03", "value:v04",
                                               "derived:vmg", "subset:heel_deg"}));
    const MetricSourceReadDescriptor& subset = d.metric_sources.back();
    EXPECT_EQ(subset.storage_mode, "piecewise_constant");
    EXPECT_EQ(subset.residency, "resident");
    // Counts stored samples, not rows: a piecewise constant column keeps one for each change, here
    // the two at rows 1 and 8 of a 10-row log.
    EXPECT_EQ(subset.sample_count, 2u);
    EXPECT_EQ(json::to_text(*subset.metadata), R"({"label":"Heel"})");
    ASSERT_EQ(d.multiscale.size(), 1u);
    // A stride of 2 over 10 rows gives the level its length of 5.
    EXPECT_EQ(d.multiscale[0].levels,
              (std::vector<MultiscaleLevelReadDescriptor>{{"l2", 2, 5, "decimate", 1700000000500.0}}));
    EXPECT_EQ(d.auxiliary_state, session.log(2)->auxiliary_snapshot());

    // The value tree the host encodes: sorted keys, nulls where absent.
    const json::Value tree = json::encode_value(projection);
    const json::Value& log = tree.find("logs")->as_array()[0];
    EXPECT_EQ(json::to_text(*log.find("coverage")), R"({"endTs":1700000000900.0,"startTs":1700000000000.0})");
    EXPECT_EQ(log.find("contractName")->as_string(), "TillerwiseCoreLogReadDescriptor");
    // An annotation whose value is null keeps its place in the list, so a key with a null value
    // can be told from a missing key.
    EXPECT_EQ(json::to_text(log.find("auxiliaryState")->find("annotations")->as_array()[1]),
              R"({"key":"wind","value":null})");
    // The tree must also be accepted by the binary encoder, which checks more than its text form
    // does.
    EXPECT_TRUE(json::portable_binary::encode_value(tree));
}

TEST(ProjectionReadTest, CoverageAndEmptySession) {
    CoreSession session = restore(
        snapshot_of({plain_log("p", {5, kNan, 2}, {}), plain_log("q", {kNan, kNan}, {})}));
    const SessionReadProjection projection = model::read_projection(session);
    // Coverage is the smallest and largest time, with NaN skipped. For the times 5, NaN, 2 it is 2
    // to 5, not the first and last row. A log with no usable time has no coverage at all, which
    // the tree writes as null.
    EXPECT_EQ(projection.logs[0].coverage, (LogCoverage{2, 5}));
    EXPECT_FALSE(projection.logs[1].coverage);
    EXPECT_TRUE(json::encode_value(projection).find("logs")->as_array()[1].find("coverage")->is_null());

    // With no logs and no common origin the projection is still complete: the list is empty, the
    // origin is null and the revisions are those of the snapshot.
    CoreStateSnapshot none = snapshot_of({});
    none.common_origin.reset();
    const SessionReadProjection empty = model::read_projection(restore(std::move(none)));
    EXPECT_TRUE(empty.logs.empty());
    EXPECT_EQ(json::to_text(json::encode_value(empty)),
              R"({"commonOrigin":null,"contractName":"TillerwiseCoreSessionReadProjection","contractVersion":1,)"
              R"("logs":[],"revisions":{"derivedRevision":4,"maneuverRevision":7,"metadataRevision":2,)"
              R"("modelRevision":1,"multiscaleRevision":6,"projectionRevision":9,"selectionRevision":8,)"
              R"("subsetRevision":5,"valueRevision":3}})");
}

// ---- incremental projection -------------------------------------------------------------------

json::Value maneuver_dataset(uint64_t generation = 3) {
    // The spaces around the key are there on purpose, since the summary must give it trimmed. A
    // `windKey` is present, because a dataset without one gets no summary.
    return parse_or_die(R"({"contractName":"TillerwiseManeuverDataset","key":" core:90.000:3 ","windKey":"w",)"
                        R"("generation":)" + std::to_string(generation) +
                        R"(,"updatedAtMs":0,"eventsByType":{"tack":[{},{}],"gybe":[]},"typeSpecs":{"tack":{"id":"tack"}}})");
}

// Gives the first log a dataset that can be summarized and the revisions 7 and 4, against which
// the cases below state what is already held. The second log stays as the fixture made it. Tests
// take the resident identity from the finished session, after this insert.
CoreSession incremental_session() {
    CoreSession session = fixture_session();
    ResidentLeanLog log = *session.log(1);
    log.maneuver_data = maneuver_dataset();
    log.maneuver_revision = 7;
    log.annotation_revision = 4;
    // An ASSERT macro cannot be used here, because it returns without a value and this function
    // has to return a session.
    EXPECT_TRUE(session.insert_resident_log(std::move(log), std::nullopt));
    return session;
}

// Version 2 is the valid one. Fingerprints are switched off, which keeps the timing profile out of
// the diagnostics unless a test asks for it.
IncrementalReadProjectionRequest incremental_request(std::vector<KnownAuxiliaryState> known = {}) {
    return IncrementalReadProjectionRequest{std::string(kIncrementalReadProjectionRequestContract), 2, std::move(known),
                                            false};
}

// Joins the mode of the maneuver summary and that of the annotations, as in "summary/reuse";
// "none" means that the log has no summary.
std::string mode_of(const IncrementalLogReadDescriptor& d) {
    std::string out = d.maneuver_summary ? std::string(json::tag_name(*d.maneuver_summary)) : "none";
    return out + "/" + std::string(json::tag_name(d.auxiliary_transfer.annotations));
}

TEST(IncrementalProjectionTest, TransfersFollowWhatThePageHolds) {
    CoreSession session = incremental_session();
    const std::string identity = session.log(1)->handle_text;
    struct Case {
        std::vector<KnownAuxiliaryState> known;
        std::string log1;
    };
    // An entry counts only if its log id, handle and resident identity fit the same log; otherwise
    // both parts are sent in full, even with equal revisions. Once it fits, the two revisions are
    // judged separately against 7 and 4: an annotation revision of 3 resends only the annotations,
    // and a maneuver revision of 6 gives only a changed summary.
    const Case cases[] = {
        {{}, "full/full"},
        {{{"a", 1, identity, 7, 4}}, "reuse/reuse"},
        {{{"a", 1, identity, 7, 3}}, "reuse/full"},
        {{{"a", 1, identity, 6, 4}}, "summary/reuse"},
        {{{"a", 1, "session-999999:resident-1", 7, 4}}, "full/full"},  // an earlier session
        {{{"a", 2, identity, 7, 4}}, "full/full"},
        {{{"b", 1, identity, 7, 4}}, "full/full"},
    };
    for (const Case& c : cases) {
        auto result = model::read_incremental_projection(session, incremental_request(c.known));
        ASSERT_TRUE(result) << result.error();
        ASSERT_EQ(result->logs.size(), 2u);
        EXPECT_EQ(mode_of(result->logs[0]), c.log1);
        // The second log's dataset has no windKey: no summary.
        EXPECT_EQ(mode_of(result->logs[1]), "none/full");
    }

    // Both revisions are out of date, so both parts carry data. `std::get` throws if the variant
    // holds another mode, so these lines check the mode as well.
    auto result = model::read_incremental_projection(session, incremental_request({{"a", 1, identity, 6, 3}}));
    ASSERT_TRUE(result);
    const auto& changed = std::get<ManeuverSummaryChanged>(*result->logs[0].maneuver_summary);
    EXPECT_EQ(changed.revision, 7u);
    EXPECT_EQ(changed.data.dataset_key, "core:90.000:3");
    EXPECT_EQ(changed.data.resident_identity, identity);
    const auto& annotations = std::get<AuxiliaryComponentFull>(result->logs[0].auxiliary_transfer.annotations);
    EXPECT_EQ(annotations.revision, 4u);
    EXPECT_EQ(json::to_text(annotations.data), R"([{"key":"legList","value":[1]},{"key":"wind","value":null}])");

    // The value tree: no fingerprint, no summary key without a summary, no diagnostics.
    const json::Value tree = json::encode_value(*result);
    EXPECT_EQ(tree.find("diagnostics"), nullptr);
    const json::Value& first = tree.find("logs")->as_array()[0];
    const json::Value& second = tree.find("logs")->as_array()[1];
    // The incremental descriptor leaves out keys where the full one writes null or repeats the
    // state. A reader must therefore test whether the key is there, as with the missing summary of
    // the second log.
    EXPECT_EQ(first.find("sourceFingerprint"), nullptr);
    EXPECT_EQ(first.find("coverage"), nullptr);
    EXPECT_EQ(first.find("auxiliaryState"), nullptr);
    EXPECT_EQ(second.find("maneuverSummary"), nullptr);
    EXPECT_TRUE(second.find("createdAtMs")->is_number());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // `data` comes first because the tree sorts its keys.
    EXPECT_EQ(json::to_text(*first.find("maneuverSummary")).rfind(R"({"data":{"candidateDiagnosticCount":0,)", 0), 0u);
    EXPECT_EQ(json::to_text(*first.find("auxiliaryTransfer")->find("annotations")).rfind(R"({"data":[)", 0), 0u);
    // In reuse mode the transfer carries only the mode and the revision, with no data, so the
    // receiver has to keep what it holds.
    auto reuse = model::read_incremental_projection(session, incremental_request({{"a", 1, identity, 7, 4}}));
    ASSERT_TRUE(reuse);
    EXPECT_EQ(json::to_text(json::encode_value(reuse->logs[0].auxiliary_transfer)),
              R"({"annotations":{"mode":"reuse","revision":4},"residentIdentity":")" + identity + R"("})");
}

TEST(IncrementalProjectionTest, RefusedRequests) {
    CoreSession session = incremental_session();
    const std::string invalid_refs = "incremental projection request has invalid or duplicate auxiliary references";
    IncrementalReadProjectionRequest v1 = incremental_request();
    v1.contract_version = 1;
    IncrementalReadProjectionRequest renamed = incremental_request();
    // The name of the full projection's contract, a real one but not that of this request.
    renamed.contract_name = "TillerwiseCoreSessionReadProjection";
    const struct {
        IncrementalReadProjectionRequest request;
        std::string error;
    } cases[] = {
        {v1, "incremental projection request contract is invalid"},
        {renamed, "incremental projection request contract is invalid"},
        {incremental_request({{"a", 1, "x", 0, 0}, {"a", 2, "y", 0, 0}}), invalid_refs},
        {incremental_request({{"a", 0, "x", 0, 0}}), invalid_refs},
        {incremental_request({{"a", 1, " \t", 0, 0}}), invalid_refs},
        {incremental_request({{"\xC2\xA0", 1, "x", 0, 0}}), invalid_refs},  // no-break space only
    };
    for (const auto& c : cases) {
        auto result = model::read_incremental_projection(session, c.request);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    // Fingerprints come with one timing profile over their stages.
    IncrementalReadProjectionRequest with_fingerprints = incremental_request();
    with_fingerprints.include_source_fingerprints = true;
    auto result = model::read_incremental_projection(session, with_fingerprints);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->logs[0].source_fingerprint);
    // The fingerprint must equal the one computed directly from the resident log.
    EXPECT_EQ(*result->logs[0].source_fingerprint, resident_source_fingerprint(*session.log(1)).value());
    // One profile covers the whole read, although the session has two logs. Its timings vary from
    // run to run, so only fixed parts of the message are checked.
    ASSERT_EQ(result->diagnostics.size(), 1u);
    EXPECT_EQ(result->diagnostics[0].code, "wind_calculation_profile");
    EXPECT_NE(result->diagnostics[0].message.find(R"("operation":"readIncrementalProjection")"), std::string::npos);
    EXPECT_NE(result->diagnostics[0].message.find("source_fingerprint_"), std::string::npos);
}

// The answers' bytes as the host packs them: written straight from the records, the same as
// the generic encoder gives over their value trees.
TEST(IncrementalProjectionTest, PackedBytesMatchTheValueTree) {
    CoreSession session = incremental_session();
    const std::string identity = session.log(1)->handle_text;
    // Encodes one result along both paths. A second read would not do, because the timings in its
    // profile could differ.
    auto same_bytes = [](const auto& result) {
        json::portable_binary::Bytes direct;
        ASSERT_TRUE(json::append_binary(result, direct));
        auto tree = json::portable_binary::encode_value(json::encode_value(result));
        ASSERT_TRUE(tree) << tree.error();
        EXPECT_EQ(direct, *tree);
    };
    IncrementalReadProjectionRequest with_fingerprints = incremental_request();
    with_fingerprints.include_source_fingerprints = true;
    // The four requests cover the forms with their own layout: everything in full, both parts
    // reused, a changed summary with full annotations, and fingerprints with their profile.
    for (const IncrementalReadProjectionRequest& request :
         {incremental_request(), incremental_request({{"a", 1, identity, 7, 4}}),
          incremental_request({{"a", 1, identity, 6, 3}}), with_fingerprints}) {
        auto result = model::read_incremental_projection(session, request);
        ASSERT_TRUE(result) << result.error();
        same_bytes(*result);
    }
    same_bytes(model::read_projection(session));
}

TEST(ManeuverDatasetSummaryTest, ReadsOnlyValidDatasets) {
    CoreSession session = fixture_session();
    ResidentLeanLog log = *session.log(1);
    // Swaps the dataset in the local copy of the log and summarizes that; the session itself is
    // not touched.
    auto summary_of = [&](std::string_view text) {
        log.maneuver_data = parse_or_die(text);
        return read_maneuver_dataset_summary(log);
    };
    // Ends right after the `updatedAtMs` name, so what is appended must begin with its number.
    const std::string base = R"("key":"k","windKey":"w","generation":1,"updatedAtMs":)";
    // A dataset gives a summary only if the key is not blank, `windKey` is a string, the
    // generation is a positive integer and the time is a number. The generation 1.0 fails because
    // it is a floating point number, whatever its value. Anything else yields no summary instead
    // of an error.
    for (std::string_view bad : {R"({"key":" ","windKey":"w","generation":1,"updatedAtMs":0})",
                                 R"({"key":"k","windKey":"w","generation":0,"updatedAtMs":0})",
                                 R"({"key":"k","windKey":"w","updatedAtMs":0})",
                                 R"({"key":"k","windKey":"w","generation":1.0,"updatedAtMs":0})",
                                 R"({"key":"k","windKey":"w","generation":1,"updatedAtMs":null})",
                                 R"({"key":"k","windKey":7,"generation":1,"updatedAtMs":0})", R"([])", R"(null)"}) {
        EXPECT_FALSE(summary_of(bad)) << bad;
    }
    log.maneuver_data.reset();
    EXPECT_FALSE(read_maneuver_dataset_summary(log));

    auto s = summary_of("{" + base + R"(12.5,"eventsByType":{"tack":[1,2],"gybe":[],"roundup":{}},)" +
                        R"("candidateDiagnostics":[1,2,3],"candidateRejectionCounts":{"angle":2,"lateral":-1,"min_gap":"3"},)" +
                        R"("typeSpecs":{"tack":{"id":"tack"}}})");
    ASSERT_TRUE(s);
    // An event count is the length of its list, so "tack" has 2; "roundup" holds an object instead
    // of a list and is kept with 0.
    EXPECT_EQ(s->event_counts, (std::map<std::string, uint64_t>{{"gybe", 0}, {"roundup", 0}, {"tack", 2}}));
    // No count is given, so the three listed diagnostics are counted. Rejection counts must be
    // non-negative integers: -1 and the string "3" are dropped, not turned into 0.
    EXPECT_EQ(s->candidate_diagnostic_count, 3u);
    EXPECT_EQ(s->candidate_rejection_counts, (std::map<std::string, uint64_t>{{"angle", 2}}));
    EXPECT_EQ(s->updated_at_ms, 12.5);
    EXPECT_EQ(s->log_handle, 1u);
    EXPECT_EQ(s->resident_identity, log.handle_text);
    EXPECT_EQ(json::to_text(s->type_specs.at("tack")), R"({"id":"tack"})");

    // A count that is given wins over the list: 5 is reported although only one diagnostic is
    // listed.
    s = summary_of("{" + base + R"(0,"candidateDiagnosticCount":5,"candidateDiagnostics":[1]})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->candidate_diagnostic_count, 5u);
    EXPECT_EQ(s->updated_at_ms, 0.0);
    // The text form keeps declaration order; the value tree sorts.
    const std::string text = json::encode_text(*s);
    EXPECT_EQ(text.rfind(R"({"logHandle":1,"logId":"a",)", 0), 0u) << text;
    // Parts missing from the dataset become empty objects, not nulls or missing keys.
    EXPECT_NE(text.find(R"("eventCounts":{},"typeSpecs":{},"candidateDiagnosticCount":5,"candidateRejectionCounts":{}})"),
              std::string::npos)
        << text;
    const std::string tree = json::to_text(json::encode_value(*s));
    EXPECT_EQ(tree.rfind(R"({"candidateDiagnosticCount":5,)", 0), 0u);
    const std::string tail = R"("windKey":"w"})";
    EXPECT_EQ(tree.substr(tree.size() - tail.size()), tail);
}

}  // namespace
}  // namespace tillerwise::core::session
