// The metric aggregate batch: every validation check in order, the warnings of a missing
// column, a missing time column and cancelling directions, and the committed-selection scope.

#include "table_fixture.hpp"

#include "json/record.hpp"
#include "model/reads/metric_aggregate.hpp"
#include "model/selection.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::session {

using namespace diagnostics;
using namespace model;

namespace {

using testing::chart_snapshot;
using testing::ChartColumn;
using testing::table_log;
using testing::table_times;

// Runs batches of metric aggregate queries against a restored session with one six-row log and
// checks values, diagnostics and decoded requests. The tests build requests with query and batch,
// pass them to aggregate_metrics, and reduce the diagnostics to their codes. A refused request
// comes back as an error list in check order. An accepted one has its results at the positions of
// the queries, with warnings in a separate list. Each session test restores a session of its own,
// because some of them edit the log or the selection in place.
CoreSession aggregate_session() {
    auto snapshot = chart_snapshot({table_log("a", "Alpha", 1, table_times(6),
                                              {{"sog", {1, 2, 3, 4, 5, 6}}, {"cog", {350, 10, 350, 10, 350, 10}},
                                               {"hdg_true", {0, 180, 0, 180, 0, 180}}})});
    return testing::restore(std::move(snapshot));
}

// Fields without a parameter, such as resolved_key and mode_bucket_size, keep their defaults, so a
// case that needs them sets them afterwards. An empty span list is allowed and selects no rows.
MetricAggregateQuery query(std::string id, uint64_t handle, std::string key, std::vector<MetricRowSpan> spans,
                           MetricAggregateMode mode = MetricAggregateMode::avg) {
    MetricAggregateQuery q;
    q.query_id = std::move(id);
    q.log_handle = handle;
    q.requested_key = std::move(key);
    q.spans = std::move(spans);
    q.mode = mode;
    return q;
}

// The contract name and version are the accepted ones, so a case built on this fails for the fault
// it adds. The selection stays unset, which makes the query spans decide the rows.
MetricAggregateBatchRequest batch(std::vector<MetricAggregateQuery> queries) {
    MetricAggregateBatchRequest r;
    r.contract_name = std::string(kMetricAggregateBatchRequestContract);
    r.contract_version = 1;
    r.queries = std::move(queries);
    return r;
}

// The order is kept, so comparing the result also checks the order in which the checks ran.
std::vector<std::string> codes(const SessionDiagnostics& list) {
    std::vector<std::string> out;
    for (const SessionDiagnostic& d : list) out.push_back(d.code);
    return out;
}

TEST(MetricAggregateBatch, ValidationInOrder) {
    CoreSession session = aggregate_session();
    const uint64_t h = session.handle_order().front();
    struct Case {
        const char* name;
        MetricAggregateBatchRequest request;
        std::vector<std::string> codes;
    };
    // Both contract fields are wrong at once, which shows that the checks collect errors instead
    // of stopping at the first. The empty query list adds no error.
    MetricAggregateBatchRequest wrong = batch({});
    wrong.contract_name = "Other";
    wrong.contract_version = 2;
    MetricAggregateQuery bucket = query("b", h, "sog", {{0, 2}});
    // A bucket size is refused here because the mode is avg, even though 0.5 is a positive number.
    bucket.mode_bucket_size = 0.5;
    // Spans are half-open row ranges over a log of 6 rows. {0, 3} and {3, 6} share no row and
    // pass, while {0, 3} and {2, 6} share row 2. {5, 5} holds no row, and {0, 7} ends beyond 6,
    // the highest end allowed.
    const std::vector<Case> cases = {
        {"contract", wrong, {"metric_aggregate_request_contract_name", "metric_aggregate_request_contract_version"}},
        {"duplicate after trimming",
         batch({query("q", h, "sog", {}), query(" q ", h, "sog", {})}),
         {"metric_aggregate_query_duplicate_id"}},
        {"empty id", batch({query("  ", h, "sog", {})}), {"metric_aggregate_query_id"}},
        {"unknown handle hides the key check", batch({query("q", 999, "", {})}), {"metric_aggregate_query_log_handle"}},
        {"keys", batch({[&] {
             // The helper takes no resolved key, so a lambda sets it in place. The requested key
             // "--" and the blank resolved key each give an error, requested key first.
             MetricAggregateQuery q = query("q", h, "--", {});
             q.resolved_key = " ";
             return q;
         }()}),
         {"metric_aggregate_query_key", "metric_aggregate_query_resolved_key"}},
        {"bucket with avg", batch({bucket}), {"metric_aggregate_query_mode_bucket"}},
        {"touching spans are valid", batch({query("q", h, "sog", {{0, 3}, {3, 6}})}), {}},
        {"overlap", batch({query("q", h, "sog", {{0, 3}, {2, 6}})}), {"metric_aggregate_query_span_order"}},
        {"empty span", batch({query("q", h, "sog", {{5, 5}})}), {"metric_aggregate_query_span_empty"}},
        {"bounds", batch({query("q", h, "sog", {{0, 7}})}), {"metric_aggregate_query_span_bounds"}},
    };
    for (const Case& c : cases) {
        auto result = aggregate_metrics(session, c.request);
        // An empty code list means that the request must be accepted. The loop moves on here
        // because an accepted result has no error list to read.
        if (c.codes.empty()) {
            EXPECT_TRUE(result.ok()) << c.name;
            continue;
        }
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(codes(result.error()), c.codes) << c.name;
    }
    // The second id is sent as " q ", yet the message and query_id both carry the trimmed "q".
    auto duplicate = aggregate_metrics(session, batch({query("q", h, "sog", {}), query(" q ", h, "sog", {})}));
    EXPECT_EQ(duplicate.error()[0].message, "Duplicate metric aggregate query id q");
    EXPECT_EQ(duplicate.error()[0].query_id, "q");
    auto bounds = aggregate_metrics(session, batch({query("q", h, "sog", {{0, 7}})}));
    EXPECT_EQ(bounds.error()[0].message, "Metric aggregate span end 7 exceeds log length 6");
    // Index 1 is the version error, because the contract name is checked before it.
    EXPECT_EQ(aggregate_metrics(session, wrong).error()[1].message,
              "Expected metric aggregate request version 1, got 2");
}

TEST(MetricAggregateBatch, ResultsAndWarnings) {
    CoreSession session = aggregate_session();
    const uint64_t h = session.handle_order().front();
    // Six queries share one batch, so a query that ends without a value must neither fail the
    // batch nor shift the results of the others.
    auto result = aggregate_metrics(
        session, batch({query("avg", h, "SOG", {{0, 6}}), query("median", h, "sog", {{0, 4}}, MetricAggregateMode::median),
                        query("none", h, "sog", {}), query("missing", h, "twa", {{0, 6}}),
                        query("circ", h, "cog", {{0, 5}}), query("cancel", h, "hdg_true", {{0, 5}})}));
    ASSERT_TRUE(result.ok());
    const auto& r = result->results;
    ASSERT_EQ(r.size(), 6u);
    // The query asked for "SOG"; the result carries the normalised key.
    EXPECT_EQ(r[0].requested_key, "sog");
    // Row 5 has no following row to give it a duration, so the mean is 15 / 5 = 3.0 and not 21 / 6
    // = 3.5.
    EXPECT_DOUBLE_EQ(*r[0].value, 3.0);  // rows 0..4 weighted 1 s each
    EXPECT_EQ(r[0].source->source_kind, "value");
    EXPECT_EQ(r[0].source->storage_mode, "dense");
    // The span {0, 4} holds 1, 2, 3, 4, and the median of an even count is the mean of the middle
    // pair, (2 + 3) / 2.
    EXPECT_DOUBLE_EQ(*r[1].value, 2.5);
    // No spans means no rows and so no value, but the column is still found and reported as the
    // source. This case adds no warning.
    EXPECT_FALSE(r[2].value.has_value());
    EXPECT_TRUE(r[2].source.has_value());
    EXPECT_FALSE(r[3].source.has_value());
    // Row 4 ends the span {0, 5} and gets no weight, although the log has a row 5. That leaves
    // 350, 10, 350, 10, whose directions balance around 0; a weighted fifth row would pull the
    // mean towards 350.
    EXPECT_NEAR(*r[4].value, 0.0, 1e-9);  // 350 and 10 average to north
    // The weighted headings are 0, 180, 0, 180, so their vectors sum to nothing and there is no
    // direction to report.
    EXPECT_FALSE(r[5].value.has_value());
    // The warnings follow query order: "missing" comes before "cancel".
    ASSERT_EQ(codes(result->diagnostics),
              (std::vector<std::string>{"metric_aggregate_source_not_found", "metric_aggregate_circular_undefined"}));
    EXPECT_EQ(result->diagnostics[0].message, "Metric twa is unavailable for log handle " + std::to_string(h));
    EXPECT_EQ(result->diagnostics[0].level, DiagnosticLevel::warning);
    EXPECT_EQ(result->diagnostics[1].query_id, "cancel");
    EXPECT_EQ(result->diagnostics[1].message,
              "Circular aggregate for hdg_true is undefined because the selected directions cancel out");
}

TEST(MetricAggregateBatch, AverageWithoutTimeColumn) {
    auto snapshot = chart_snapshot({table_log("a", "Alpha", 1, table_times(4), {{"sog", {1, 2, 3, 4}}})});
    CoreSession session = testing::restore(std::move(snapshot));
    const uint64_t h = session.handle_order().front();
    // The fixture gives its logs a time column, so the test removes it from the resident log in
    // place.
    ResidentLeanLog& log = *session.log_mut(h);
    std::erase_if(log.columns, [](const ResidentMetricColumn& c) { return c.key == "ts"; });
    // The index must be rebuilt after the erase so that lookups by key agree with the shortened
    // column list.
    log.rebuild_metric_index();
    auto result = aggregate_metrics(session, batch({query("q", h, "sog", {{0, 4}})}));
    ASSERT_TRUE(result.ok());
    // The speed column is still found, so the source is set. What is missing is the time that
    // weights the average, and that costs the value and gives a warning, not an error.
    EXPECT_TRUE(result->results[0].source.has_value());
    EXPECT_FALSE(result->results[0].value.has_value());
    ASSERT_EQ(codes(result->diagnostics), std::vector<std::string>{"metric_aggregate_timestamp_not_found"});
    EXPECT_EQ(result->diagnostics[0].message, "Timestamp source is unavailable for log handle " + std::to_string(h));
}

TEST(MetricAggregateBatch, SelectionScope) {
    CoreSession session = aggregate_session();
    const uint64_t h = session.handle_order().front();
    const ResidentLeanLog& log = *session.log(h);
    // The committed selection is written straight into the session, with one run that covers rows
    // 2 and 3 of the log.
    session.selection_mut().evaluated = true;
    // The stored key has a suffix after the bar. A request that names just "sel" is accepted
    // against it, while "other" is stale.
    session.selection_mut().selection_key = "sel|intervals_only";
    session.selection_mut().intervals_by_log[h] = {SelectionIntervalRun{2, 4, 2}};
    // The selection repeats the session's current revisions and the log's identity, derived
    // revision and length. It matches the session as it stands, and the cases below each break a
    // part of it.
    MetricAggregateSelection selection{"sel", session.revisions(),
                                       {{log.log_id, h, log.handle_text, log.revisions.derived_revision, log.length}}};
    // The query has no spans of its own; with a selection attached, the rows come from the
    // session's runs. Rows 2 and 3 hold 3 and 4, so the median is 3.5.
    MetricAggregateBatchRequest request = batch({query("q", h, "sog", {}, MetricAggregateMode::median)});
    request.selection = selection;
    auto ok = aggregate_metrics(session, request);
    ASSERT_TRUE(ok.ok());
    EXPECT_DOUBLE_EQ(*ok->results[0].value, 3.5);  // rows 2 and 3

    MetricAggregateBatchRequest spans = request;
    // A query may not bring its own spans when the request is scoped to a selection.
    spans.queries[0].spans = {{0, 2}};
    EXPECT_EQ(codes(aggregate_metrics(session, spans).error()), std::vector<std::string>{"metric_aggregate_selection_scope"});
    MetricAggregateBatchRequest stale = request;
    // One request is stale in two ways: a session revision that is one ahead and a log length of 5
    // instead of 6. Both are reported, the session's mismatch before the log's.
    stale.selection->revisions.selection_revision += 1;
    stale.selection->logs[0].length = 5;
    EXPECT_EQ(codes(aggregate_metrics(session, stale).error()),
              (std::vector<std::string>{"metric_aggregate_selection_stale", "metric_aggregate_selection_log_stale"}));
    // This starts from the untouched request, so the key is its single mismatch.
    MetricAggregateBatchRequest other_key = request;
    other_key.selection->selected_key = "other";
    EXPECT_EQ(codes(aggregate_metrics(session, other_key).error()),
              std::vector<std::string>{"metric_aggregate_selection_stale"});
}

TEST(MetricAggregateBatch, RequestDecoding) {
    // The first query is written as an object with named fields and the second as an array with
    // fields by position; both forms may stand in the same list.
    const std::string object = R"({"contractName":"TillerwiseMetricAggregateBatchRequest","contractVersion":1,"queries":[
        {"queryId":"q","logHandle":1,"requestedKey":"sog","spans":[],"mode":{"stdev":null},"useAbsolute":false},
        ["r",1,"sog",null,[],"mode",2,true]]})";
    auto decoded = json::decode_text<MetricAggregateBatchRequest>(object);
    ASSERT_TRUE(decoded) << decoded.error().message;
    // A mode may be written as an object with one key and a null, as here, or as a plain string,
    // as in the second query.
    EXPECT_EQ(decoded->queries[0].mode, MetricAggregateMode::stdev);
    EXPECT_FALSE(decoded->queries[0].resolved_key.has_value());
    // The seventh position is the bucket size, and the whole number 2 is accepted for this
    // floating-point field.
    EXPECT_EQ(decoded->queries[1].mode_bucket_size, 2.0);
    EXPECT_FALSE(decoded->selection.has_value());
    // The positional form needs all eight elements, including the optional ones at the end,
    // whereas the object form above may leave optional fields out.
    auto short_query = json::decode_text<MetricAggregateQuery>(R"(["q",1,"sog",null,[],"avg"])");
    ASSERT_FALSE(short_query);
    EXPECT_NE(short_query.error().message.find("invalid length 6, expected struct MetricAggregateQuery with 8 elements"),
              std::string::npos);
    auto selection_log = json::decode_text<MetricAggregateSelectionLog>(R"(["a",1,"id",2,3])");
    ASSERT_TRUE(selection_log);
    EXPECT_EQ(selection_log->log_id, "a");
    // The last position is the row count, so a fraction is refused where the 3 above passed.
    EXPECT_FALSE(json::decode_text<MetricAggregateSelectionLog>(R"(["a",1,"id",2,1.5])"));
}

}  // namespace
}  // namespace tillerwise::core::session
