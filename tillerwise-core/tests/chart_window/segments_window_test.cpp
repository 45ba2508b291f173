// The segments window: the request checks, the best and worst windows of a duration (single
// samples at duration 0, gaps, ties), labels, display values and the row order.

#include "graph_fixture.hpp"

#include "json/record.hpp"
#include "windows/segments_window/segments_window.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::session {
using namespace diagnostics;
using namespace windows;

using namespace model;

namespace {

using testing::ChartColumn;
using testing::chart_log;
using testing::chart_snapshot;
using testing::kNoValue;

// Keeps codes in the order the checks report them, duplicates included, so a comparison against a
// list also pins the order of the checks.
std::vector<std::string> segments_codes(const SessionDiagnostics& list) {
    std::vector<std::string> out;
    for (const SessionDiagnostic& d : list) out.push_back(d.code);
    return out;
}

// Builds a request that passes the checks as long as the key and seconds do. A test then breaks
// single fields, so an expected code can be traced to the field it changed.
SegmentsWindowRequest segments_request(std::string key, std::vector<double> seconds) {
    SegmentsWindowRequest r;
    r.contract_name = std::string(kSegmentsWindowRequestContract);
    r.contract_version = 1;
    r.metric_key = std::move(key);
    r.mode = "max";
    r.duration_seconds = std::move(seconds);
    // The middle member is the duration to sort by, which a boat sort leaves empty.
    r.sort = {"boat", std::nullopt, "asc"};
    return r;
}

// The members go into the log's JSON as raw text, starting with a comma because they follow other
// members. The team name is not escaped, so it must hold no quote or backslash. Without a boat
// number the member is left out rather than written as null.
portable_state::LeanLogSnapshot segments_log(const std::string& id, const std::string& team, std::optional<int> boat,
                                             const std::vector<double>& ts, const std::vector<ChartColumn>& columns) {
    std::string members = R"(,"teamName":")" + team + "\"";
    if (boat) members += R"(,"boatNumber":)" + std::to_string(*boat);
    return chart_log(id, ts, columns, members);
}

// One log of 1 Hz samples: the first candidate search of every test below.
std::optional<SegmentCandidate> search(const std::vector<double>& ts, const std::vector<double>& values,
                                       uint64_t duration_ms, bool max_mode, std::vector<RowRange> spans = {}) {
    // The log reference below points into this session, so the session has to stay alive until the
    // search has returned its candidate by value.
    CoreSession session = testing::restore(chart_snapshot({chart_log("a", ts, {{"v", values}})}));
    const ResidentLeanLog& log = session.logs().front();
    // An empty list stands for the whole log here, as the half-open row range [0, length).
    if (spans.empty()) spans.push_back({0, log.length});
    return find_extreme_segment(*log.metric_by_key("ts"), *log.metric_by_key("v"), log.length, spans, duration_ms,
                                max_mode, false);
}

TEST(SegmentsWindow, RequestChecks) {
    CoreSession session = testing::restore(chart_snapshot({chart_log("a", {0, 1000}, {{"sog", {1, 2}}})}));
    auto check = [&](SegmentsWindowRequest r) { return segments_codes(validate_segments_request(session, r)); };
    // Durations are compared in whole milliseconds: 30 s and 30.0004 s both come to 30000, which
    // counts as a duplicate and not as a wrong order.
    EXPECT_EQ(check(segments_request("sog", {30, 30.0004})), std::vector<std::string>{"segments_window_duration_unique"});
    EXPECT_EQ(check(segments_request("sog", {60, 30})), std::vector<std::string>{"segments_window_duration_order"});
    // 25 values, 0 to 24, are one set too many for the count check, and 4000 at index 3 is out of
    // range. The step from 4000 down to 4 gives no order code, so an out-of-range duration takes
    // no part in the order check.
    std::vector<double> many(25);
    for (std::size_t k = 0; k < many.size(); ++k) many[k] = static_cast<double>(k);
    many[3] = 4000;
    EXPECT_EQ(check(segments_request("sog", many)),
              (std::vector<std::string>{"segments_window_duration_count", "segments_window_duration"}));
    // Both ends of the range are accepted: 0 s, which means single samples, and 3600 s.
    EXPECT_TRUE(check(segments_request("sog", {0, 3600})).empty());

    SegmentsWindowRequest ok = segments_request("sog", {30});
    // Blanks around the reference are ignored, but case counts: "True" is refused further down.
    ok.bearing_reference = " true ";
    EXPECT_TRUE(check(ok).empty());

    // Breaks many fields at once to show that the checks carry on after a failure. NaN gives the
    // duration code, and the pair 10, 5 after it still gives the order code.
    SegmentsWindowRequest bad = segments_request(" -- ", {std::nan(""), 10, 5});
    bad.contract_name = "x";
    bad.contract_version = 2;
    // An explicit "normal" assignment is refused, while "hidden" is accepted in the payload test
    // below.
    bad.fleet_role_scope.assignments = {{"a", FleetRole::normal}};
    bad.speed_unit = "mph";
    bad.bearing_reference = "True";
    bad.mode = "avg";
    // With an unknown sort kind the 7000 ms is not looked up among the durations, so no sort
    // duration code appears in the list.
    bad.sort = {"time", 7000, "up"};
    // The unknown log gives one code, and the empty span {3, 3} and the reversed span {4, 2} give
    // one code each.
    bad.selection_logs = {{"zz", {}}, {"a", {{3, 3}, {4, 2}}}};
    const SessionDiagnostics all = validate_segments_request(session, bad);
    EXPECT_EQ(segments_codes(all),
              (std::vector<std::string>{"segments_window_request_contract_name",
                                        "segments_window_request_contract_version", "segments_window_fleet_role_scope",
                                        "segments_window_speed_unit", "segments_window_bearing_reference",
                                        "segments_window_metric_key", "segments_window_mode", "segments_window_duration",
                                        "segments_window_duration_order", "segments_window_sort_kind",
                                        "segments_window_sort_direction", "segments_window_selection_log",
                                        "segments_window_selection_span", "segments_window_selection_span"}));
    // The indexes 1 and 11 rely on the order just compared, so a new check placed before either
    // one moves them.
    EXPECT_EQ(all[1].message, "Expected Segments request version 1, got 2");
    EXPECT_EQ(all[11].message, "Unknown Segments selection log zz");

    SegmentsWindowRequest sort = segments_request("sog", {30, 60});
    // A duration sort has to name one of the requested durations: 45000 ms is not among 30000 and
    // 60000, while 60000 is.
    sort.sort = {"duration", 45000, "desc"};
    EXPECT_EQ(check(sort), std::vector<std::string>{"segments_window_sort_duration"});
    sort.sort.duration_ms = 60000;
    EXPECT_TRUE(check(sort).empty());

    // In array form the fields go by position. The first six are enough, and the speed unit and
    // bearing reference then take their defaults. The sort may be an object inside the array and
    // may leave out its duration.
    auto six = json::decode_text<SegmentsWindowRequest>(
        R"(["TillerwiseSegmentsWindowRequest",1,"sog","max",[30],{"kind":"boat","direction":"asc"}])");
    ASSERT_TRUE(six);
    EXPECT_EQ(six->speed_unit, "kn");
    EXPECT_EQ(six->bearing_reference, "true");
    EXPECT_FALSE(six->sort.duration_ms);
    // The sixth element, the sort, has no default. The message gives the position where reading
    // stopped, 5, and the full element count of the struct.
    auto five = json::decode_text<SegmentsWindowRequest>(R"(["TillerwiseSegmentsWindowRequest",1,"sog","max",[30]])");
    ASSERT_FALSE(five);
    EXPECT_NE(five.error().message.find("invalid length 5, expected struct SegmentsWindowRequest with 10 elements"),
              std::string::npos);
    // The array holds one element but the message says 2: the missing optional duration at
    // position 1 is passed over, and reading fails at the required direction at position 2.
    auto short_sort = json::decode_text<SegmentsWindowSort>(R"(["boat"])");
    ASSERT_FALSE(short_sort);
    EXPECT_NE(short_sort.error().message.find("invalid length 2, expected struct SegmentsWindowSort with 3 elements"),
              std::string::npos);
    EXPECT_TRUE(json::decode_text<SegmentsWindowSort>(R"(["boat",null,"desc"])"));
    // The duration is unsigned, so -1 is a decoding error rather than a later diagnostic.
    EXPECT_FALSE(json::decode_text<SegmentsWindowSort>(R"(["boat",-1,"desc"])"));
}

TEST(SegmentsWindow, ExtremeWindows) {
    // 1 Hz: [0, 1000] averages 1 and [1000, 2000] averages 2.
    auto best = search({0, 1000, 2000}, {1, 2, 3}, 1000, true);
    // The candidate's members are average, start time, end time, start row, end row and sample
    // count. A sample holds its value until the next one, so [1000, 2000] averages 2; the row at
    // 2000 counts as a sample but its value 3 adds nothing.
    ASSERT_TRUE(best);
    EXPECT_EQ(*best, (SegmentCandidate{2, 1000, 2000, 1, 2, 2}));
    EXPECT_EQ(*search({0, 1000, 2000}, {1, 2, 3}, 1000, false), (SegmentCandidate{1, 0, 1000, 0, 1, 2}));
    // Duration 0: single samples.
    EXPECT_EQ(*search({0, 1000, 2000}, {1, 3, 2}, 0, true), (SegmentCandidate{3, 1000, 1000, 1, 1, 1}));
    EXPECT_EQ(*search({0, 1000, 2000}, {1, 3, 2}, 0, false), (SegmentCandidate{1, 0, 0, 0, 0, 1}));
    // A window in the middle of two samples takes its share of each.
    const auto shared = search({0, 1000, 2000, 3000}, {4, 2, 0, 0}, 1500, true);
    // 4 held for 1000 ms plus 2 held for 500 ms is 5000, and over 1500 ms that averages 3.33.
    EXPECT_NEAR(shared->average, (4000.0 + 500.0 * 2) / 1500, 1e-12);
    // The end time is start plus duration and may fall between rows, while the end row is the last
    // one at or before it: row 1 at 1000 ms for an end of 1500.
    EXPECT_EQ(std::make_tuple(shared->start_index, shared->end_index, shared->end_ts), std::make_tuple(0u, 1u, 1500.0));
    // A gap (missing value or time) leaves the window short; one running past the end is none.
    EXPECT_FALSE(search({0, 1000, 2000}, {1, kNoValue, 3}, 2000, true));
    EXPECT_FALSE(search({0, kNoValue, 2000}, {1, 2, 3}, 2000, true));
    // A window of 2500 ms from the first row would end at 2500, past the last sample at 2000.
    EXPECT_FALSE(search({0, 1000, 2000}, {1, 2, 3}, 2500, true));
    // Row 1 has no value, yet [0, 1000] is fully covered by row 0. A missing value matters for the
    // time after its row, not for a window that ends there.
    EXPECT_EQ(search({0, 1000, 2000}, {1, kNoValue, 3}, 1000, true)->start_index, 0u);
    // Within 1e-7 the earlier start wins.
    EXPECT_EQ(search({0, 1000, 2000}, {5, 5 + 5e-8, 0}, 1000, true)->start_index, 0u);
    EXPECT_EQ(search({0, 1000, 2000}, {5, 5 + 5e-7, 0}, 1000, true)->start_index, 1u);
    // Times that go back: each start row looks for its end on its own.
    auto unordered = search({0, 1000, 500, 2000, 3000}, {1, 1, 1, 9, 9}, 1000, true);
    ASSERT_TRUE(unordered);
    // Row 3 starts the window [2000, 3000], which averages 9, beyond the backward step between
    // rows 1 and 2.
    EXPECT_EQ(unordered->start_index, 3u);
    // The best across spans; rows outside them play no part.
    auto spans = search({0, 1000, 2000, 3000, 4000, 5000}, {1, 9, 2, 2, 3, 3}, 1000, true, {{2, 4}, {4, 6}});
    // Rows 2 to 3 average 2 and rows 4 to 5 average 3. The 9 at row 1 lies outside both spans, and
    // the indexes in the result count from the start of the log, not of the span.
    EXPECT_EQ(*spans, (SegmentCandidate{3, 4000, 5000, 4, 5, 2}));
}

// Every start row integrated by itself; ties as the window has them.
std::optional<SegmentCandidate> plain_extreme(const std::vector<double>& t, const std::vector<double>& v,
                                              const std::vector<RowRange>& spans, double d, bool max_mode) {
    std::optional<SegmentCandidate> best;
    // Shared by the single-sample and the window branch, so both settle ties by the same rule.
    auto offer = [&](const SegmentCandidate& c) {
        if (best) {
            // The sign is turned for min mode, so a positive difference means the new candidate is
            // better in both modes.
            const double diff = max_mode ? c.average - best->average : best->average - c.average;
            if (diff < -1e-7) return;
            // Within 1e-7 the earlier start time wins, then the lower row. Visiting order can't
            // stand in for this, because the spans may be listed with the later rows first.
            if (diff <= 1e-7 && !(c.start_ts < best->start_ts || (c.start_ts == best->start_ts && c.start_index < best->start_index))) {
                return;
            }
        }
        best = c;
    };
    for (const RowRange& s : spans) {
        const std::size_t first = s.start, stop = std::min<std::size_t>(s.end, t.size());
        if (stop <= first) continue;
        // No time passes in a single sample, so it is ranked by its value, and a row missing its
        // time or value is passed over.
        if (d == 0) {
            for (std::size_t r = first; r < stop; ++r) {
                if (!std::isnan(t[r]) && !std::isnan(v[r])) offer({v[r], t[r], t[r], r, r, 1});
            }
            continue;
        }
        // The last time of the span is the limit for window ends, so a span whose last time is
        // missing, or that has fewer than two rows, gives no window.
        if (stop - first < 2 || std::isnan(t[stop - 1])) continue;
        for (std::size_t i = first; i + 1 < stop; ++i) {
            if (std::isnan(t[i]) || t[i] + d > t[stop - 1] + 1e-7) continue;
            const double end = t[i] + d;
            double area = 0, covered = 0;
            std::size_t j = i;
            // Moves j to the last row at or before the window end, stopping at the first missing
            // time or the first time past the end.
            for (std::size_t k = i + 1; k < stop && !std::isnan(t[k]) && t[k] <= end; ++k) j = k;
            for (std::size_t k = i; k < j; ++k) {
                // An interval with a missing value or no forward step in time adds to neither sum,
                // which leaves the covered time short.
                if (!std::isnan(v[k]) && t[k + 1] > t[k]) {
                    area += (t[k + 1] - t[k]) * v[k];
                    covered += t[k + 1] - t[k];
                }
            }
            // When the window ends between rows j and j + 1, row j adds the part up to the end. A
            // window of 1500 ms over 1 Hz rows takes 500 ms from its second row.
            if (t[j] < end && j + 1 < stop && !std::isnan(t[j + 1]) && t[j + 1] > t[j] && !std::isnan(v[j])) {
                area += (std::min(end, t[j + 1]) - t[j]) * v[j];
                covered += std::min(end, t[j + 1]) - t[j];
            }
            // The covered time has to match the duration within a millionth, and at least 1e-4 ms:
            // for 60000 ms that allows 0.06 ms, so one missing 1 Hz sample rules the window out.
            if (std::fabs(covered - d) > std::max(d * 1e-6, 1e-4)) continue;
            offer({area / d, t[i], end, i, j, j - i + 1});
        }
    }
    return best;
}

TEST(SegmentsWindow, BlockSearchAgreesWithAPlainScan) {
    // Whole-millisecond times and half-unit values: every area is exact, ties are real ties.
    uint32_t state = 12345;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int round = 0; round < 6; ++round) {
        const std::size_t rows = 2200 + 300 * static_cast<std::size_t>(round);
        std::vector<double> ts(rows), values(rows);
        double t = 0, level = 6;
        for (std::size_t r = 0; r < rows; ++r) {
            // Steps of 900 to 1100 ms: uneven, so window ends mostly fall between rows, but going
            // forward throughout.
            t += 1000 + static_cast<double>(next() % 201) - 100;
            // Time jumps here but no value is missing, so the row before the jump holds its value
            // for about 21 s and windows across it still count as covered.
            if (round == 3 && r % 500 == 250) t += 20000;  // a long gap
            ts[r] = t;
            level += (static_cast<double>(next() % 5) - 2) * 0.5;
            // Round 4 lets the level go down to -8, so the search can't lean on values being zero
            // or more.
            level = std::clamp(level, round == 4 ? -8.0 : 0.0, 12.0);
            values[r] = next() % 97 == 0 ? kNoValue : level;
            // Overwrites the line above, so round 5 has no missing values and its whole-number
            // runs give many tied averages.
            if (round == 5) values[r] = std::floor(level);  // long runs of equal values
        }
        CoreSession session = testing::restore(chart_snapshot({chart_log("a", ts, {{"v", values}})}));
        const ResidentLeanLog& log = session.logs().front();
        const std::vector<double> times = ts;
        std::vector<double> stored(rows);
        // The plain scan reads the values back from the session, so both sides work on the numbers
        // as stored.
        for (std::size_t r = 0; r < rows; ++r) stored[r] = log.metric_by_key("v")->has_finite_value_at(r).value_or(kNoValue);
        // The whole log, two spans with a hole between them, and two spans with the later rows
        // listed first, where a tie has to go to the second span.
        const std::vector<std::vector<RowRange>> span_sets = {{{0, rows}}, {{100, 900}, {1500, rows}}, {{1800, rows}, {0, 1200}}};
        for (const std::vector<RowRange>& spans : span_sets) {
            // The samples are read once per span set and then serve both modes and the whole list
            // of durations.
            const std::vector<SegmentSpanSamples> samples =
                read_segment_spans(*log.metric_by_key("ts"), *log.metric_by_key("v"), log.length, spans, false);
            // Ascending, as the request check demands. The areas are multiples of 0.5, so even at
            // 300000 ms two different averages are about 1.7e-6 apart, well over the tie limit of
            // 1e-7.
            const std::vector<uint64_t> durations = {0u, 1000u, 1500u, 5000u, 60000u, 61000u, 300000u};
            for (bool max_mode : {true, false}) {
                // All durations at once (each from the floor of the one before) give the same.
                const std::vector<std::optional<SegmentCandidate>> together =
                    find_extreme_segments(samples, durations, max_mode);
                for (std::size_t k = 0; k < durations.size(); ++k) {
                    const std::optional<SegmentCandidate> plain = plain_extreme(times, stored, spans, durations[k], max_mode);
                    // Candidates are compared for exact equality, average included, which holds
                    // because the sums carry no rounding.
                    EXPECT_EQ(find_extreme_segment(samples, durations[k], max_mode), plain)
                        << "round " << round << " duration " << durations[k] << " max " << max_mode << " spans "
                        << spans.size();
                    EXPECT_EQ(together[k], plain) << "round " << round << " duration " << durations[k] << " max "
                                                  << max_mode << " spans " << spans.size() << " together";
                }
            }
        }
    }
}

TEST(SegmentsWindow, DurationLabels) {
    EXPECT_EQ(segment_duration_label(30000), "30s");
    // Milliseconds are shown as seconds without trailing zeros: 1500 gives "1.5s", not "1.500s".
    EXPECT_EQ(segment_duration_label(1500), "1.5s");
    EXPECT_EQ(segment_duration_label(250), "0.25s");
    EXPECT_EQ(segment_duration_label(333), "0.333s");
    EXPECT_EQ(segment_duration_label(0), "0s");
}

TEST(SegmentsWindow, PayloadRowsAndOrder) {
    const std::vector<double> ts = {0, 1000, 2000, 3000};
    // Each log covers one case: "a" and "b" have plain values, "c" has a blank team and no boat
    // number, "d" lacks the requested metric and "e" is hidden.
    CoreSession session = testing::restore(chart_snapshot(
        {segments_log("a", "Zulu", 12, ts, {{"bsp", {1, 2, 3, 4}}}), segments_log("b", "Kilo", 7, ts, {{"bsp", {4, 4, 4, 4}}}),
         segments_log("c", "  ", std::nullopt, ts, {{"bsp", {2, 2, 2, 2}}}), segments_log("d", "Lima", 1000, ts, {{"sog", {1, 1, 1, 1}}}),
         segments_log("e", "Hidden", 100, ts, {{"bsp", {9, 9, 9, 9}}})}));
    // The key is given in capitals and found as "bsp".
    SegmentsWindowRequest r = segments_request("BSP", {0, 2});
    r.fleet_role_scope.assignments = {{"e", FleetRole::hidden}};
    auto p = prepare_segments_window_payload(session, r);
    ASSERT_TRUE(p) << p.error().front().message;
    // The hidden log still counts as open, but it gets no row.
    EXPECT_EQ(p->open_log_count, 5u);
    EXPECT_EQ(p->unavailable_metric_log_count, 1u);
    // Logs "a", "b" and "c" give one segment for each of the two durations.
    EXPECT_EQ(p->selected_segment_count, 6u);
    EXPECT_EQ(p->empty_reason, "");
    EXPECT_EQ(p->metric.key, "bsp");
    EXPECT_EQ(p->metric.units, "kn");
    EXPECT_EQ(p->metric.label, "bsp name");
    EXPECT_EQ(p->durations, (std::vector<SegmentsWindowDuration>{{0, "0s"}, {2000, "2s"}}));
    EXPECT_EQ(p->available_metric_keys, (std::vector<std::string>{"bsp", "sog"}));
    std::vector<std::string> order;
    for (const SegmentsWindowRow& row : p->rows) order.push_back(row.log_id);
    // Boat keys " Unnamed", "007 Kilo", "012 Zulu", "1000 Lima".
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a", "d"}));
    // Row 2 is log "a" and cell 1 the 2 s duration. From 1000 ms the values 2 and 3 average 2.5;
    // the end row 3 is counted as a sample, though its value 4 has no share.
    const SegmentsWindowResult& a2 = *p->rows[2].cells[1].segment;
    EXPECT_EQ(a2.start_index, 2u - 1u);
    EXPECT_EQ(a2.end_index, 3u);
    EXPECT_EQ(a2.sample_count, 3u);
    EXPECT_DOUBLE_EQ(a2.start_ts, 1000);
    EXPECT_DOUBLE_EQ(a2.end_ts, 3000);
    EXPECT_NEAR(a2.value, 2.5 * 1.9438461717893492, 1e-12);  // stored in m/s, shown in knots
    EXPECT_EQ(a2.display_value, "4.9");
    // Log "d" has no bsp, so it keeps its row with an empty cell.
    EXPECT_FALSE(p->rows[3].cells[0].segment);

    // Ranks by the 2 s values: "b" 4, "a" 2.5, "c" 2. Log "d" has none and comes last, and it
    // stays last when the direction turns to ascending.
    r.sort = {"duration", 2000, "desc"};
    auto by_value = prepare_segments_window_payload(session, r);
    order.clear();
    for (const SegmentsWindowRow& row : by_value->rows) order.push_back(row.log_id);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c", "d"}));
    r.sort.direction = "asc";
    order.clear();
    auto ascending = prepare_segments_window_payload(session, r);
    for (const SegmentsWindowRow& row : ascending->rows) order.push_back(row.log_id);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "d"}));

    // A selection naming one log: the others keep their rows, without segments.
    r.selection_logs = {{"a", {{0, 2}}}};
    auto selected = prepare_segments_window_payload(session, r);
    EXPECT_EQ(selected->selected_segment_count, 1u);
    EXPECT_EQ(selected->rows.size(), 4u);
    EXPECT_EQ(selected->empty_reason, "");

    const std::string text = json::encode_text(*selected);
    EXPECT_NE(text.find(R"("sort":{"kind":"duration","durationMs":2000,"direction":"asc"})"), std::string::npos);
    // A cell without a segment is written with an explicit null rather than leaving the member
    // out.
    EXPECT_NE(text.find(R"({"durationMs":2000,"segment":null})"), std::string::npos);
}

TEST(SegmentsWindow, EmptyReasonsAndEqualKeys) {
    CoreSession none = testing::restore(chart_snapshot({}));
    // A session without logs still gives a payload with a reason, not an error.
    EXPECT_EQ(prepare_segments_window_payload(none, segments_request("sog", {1}))->empty_reason, "no_open_logs");
    const std::vector<double> ts = {0, 1000};
    CoreSession session = testing::restore(chart_snapshot(
        {segments_log("b", "Same", 5, ts, {{"sog", {1, 1}}}), segments_log("a", "Same", 5, ts, {{"sog", {1, 1}}})}));
    // A metric the logs lack is also a reason in the payload, whereas a key such as " -- " is
    // refused by the request check.
    EXPECT_EQ(prepare_segments_window_payload(session, segments_request("awa", {1}))->empty_reason, "value_unavailable");
    // The logs cover 1 s, so a 5 s window fits nowhere.
    EXPECT_EQ(prepare_segments_window_payload(session, segments_request("sog", {5}))->empty_reason,
              "no_selected_segments");
    SegmentsWindowRequest r = segments_request("sog", {1});
    r.sort.direction = "desc";
    auto p = prepare_segments_window_payload(session, r);
    EXPECT_EQ(p->rows[0].log_id, "b");  // equal boat keys: log ids, reversed too
    // Hiding both logs changes the reason, though they are still open and hold the metric.
    r.fleet_role_scope.assignments = {{"a", FleetRole::hidden}, {"b", FleetRole::hidden}};
    EXPECT_EQ(prepare_segments_window_payload(session, r)->empty_reason, "no_visible_logs");
}

}  // namespace
}  // namespace tillerwise::core::session
