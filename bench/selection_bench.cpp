// The selection on a large session: 10 logs x 1,000,000 rows. The filter stage with 8 active
// steps (race legs only, race, leg, leg direction, tack side, SailGP mode, a value condition and
// the polar speed filter, each keeping every row) against its yardstick, 8 passes of
// has_finite_value_at over the same rows; a reused request (answered from the stored
// selection); and subtract_intervals on 100,000 and 200,000 intervals.

#include "json/value.hpp"
#include "model/core_session.hpp"
#include "model/mutations/session_editor.hpp"
#include "selection/entry.hpp"
#include "selection/evaluation.hpp"
#include "selection/filter_state.hpp"
#include "selection/predicates.hpp"
#include "tests/portable_state_fixture.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace core = tillerwise::core;
using core::model::CoreSession;
using core::model::SessionEditor;
namespace sel = core::selection;

// Times the selection code on one synthetic session of ten logs, built on first use and shared by
// the three benchmarks that need rows. The columns hold constants chosen to match
// eight_step_request, so the filter stage does its full work and still keeps the whole session,
// which it checks after its loop. Its time is read against the yardstick loop over the same rows.
// The reuse benchmark stores a selection before its loop and then repeats the same request.
// Interval subtraction needs no session and builds its own input.
constexpr std::size_t kLogs = 10;
constexpr std::size_t kRows = 1'000'000;

using Buffer = std::shared_ptr<const core::portable_state::TypedBuffer>;

// The argument's type picks the element type: 0.f gives a float buffer, a double would give a
// double one. The buffer is const and reference counted, so one allocation can stand behind many
// columns and logs.
template <typename T>
Buffer filled(T value) {
    return std::make_shared<const core::portable_state::TypedBuffer>(
        core::portable_state::TypedBuffer::of(std::vector<T>(kRows, value)));
}

// row_count and sample_count must agree with the buffer, so values has to hold exactly kRows
// elements, as those from filled do.
core::model::ResidentMetricColumn value_column(std::string key, Buffer values) {
    core::model::ResidentMetricColumn c;
    c.key = std::move(key);
    c.source_kind = core::model::SourceKind::value;
    c.row_count = kRows;
    c.sample_count = kRows;
    c.install_buffers(std::move(values), nullptr, nullptr);
    return c;
}

// Restored small, then every log gets kRows rows: ts, seq counting up, and the columns the
// eight steps read, constant so that every step keeps every row.
CoreSession& large_session() {
    // Built once, at the first call. The benchmarks call this before their timing loop, so the
    // build is not measured.
    static CoreSession session = [] {
        core::testing::LogShape shape;
        // Eight rows keep the restore cheap; it serves to create the logs and their core columns,
        // whose lengths and buffers are replaced below.
        shape.rows = 8;
        shape.value_columns = 0;
        shape.extras = false;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < kLogs; ++i) ids.push_back("log-" + std::to_string(i));
        auto restored = CoreSession::from_snapshot(core::testing::generated_snapshot(ids, shape));
        if (!restored) std::abort();
        CoreSession s = std::move(*restored);
        std::vector<double> times(kRows);
        std::vector<int32_t> seq(kRows);
        for (std::size_t r = 0; r < kRows; ++r) {
            // Rows are 100 apart: row 10 is 1.7e12 + 1000. The values are whole numbers far below
            // 2^53, so a double holds them exactly and they rise strictly.
            times[r] = 1.7e12 + 100.0 * static_cast<double>(r);
            seq[r] = static_cast<int32_t>(r);
        }
        const Buffer ts = std::make_shared<const core::portable_state::TypedBuffer>(core::portable_state::TypedBuffer::of(times));
        const Buffer sequence =
            std::make_shared<const core::portable_state::TypedBuffer>(core::portable_state::TypedBuffer::of(seq));
        const Buffer f32_zero = filled(0.f);
        for (core::model::ResidentLeanLog& log : SessionEditor::logs(s)) {
            // The log's length and the counts and buffer of its columns have to change together; a
            // column left at eight rows would be read past its end by loops that run to
            // log.length.
            log.length = kRows;
            for (core::model::ResidentMetricColumn& c : log.columns) {
                c.row_count = kRows;
                c.sample_count = kRows;
                // The element type follows the column: doubles for ts, lat and lon, int32 for seq,
                // floats for the rest. As lat and lon share the time buffer, they hold times and
                // not positions, so this session is no use for geometry.
                c.install_buffers(c.key == "ts" || c.key == "lat" || c.key == "lon" ? ts
                                  : c.key == "seq"                                  ? sequence
                                                                                    : f32_zero,
                                  nullptr, nullptr);
            }
            // These constants pair with the request: leg 2 and race 3 equal the selected leg and
            // race, starboard 0 goes with tacks "port", and sog 6.5 lies between 0 and 40.
            // Changing one without the other drops rows and trips the check in the filter
            // benchmark.
            log.columns.push_back(value_column("leg", filled(2.f)));
            log.columns.push_back(value_column("race", filled(3.f)));
            log.columns.push_back(value_column("leg_kind", filled(1.f)));
            log.columns.push_back(value_column("starboard", filled(0.f)));
            log.columns.push_back(value_column("sailgpmode", filled(2.f)));
            log.columns.push_back(value_column("sog", filled(6.5f)));
            // Has to follow the last push_back, so that lookups by key find the six added columns.
            log.rebuild_metric_index();
        }
        return s;
    }();
    return session;
}

// Reads length and derived revision from the session as it stands, so it must be called after the
// session has its final rows. The selected race and leg are text, "3" and "2", while the columns
// hold floats.
core::model::SelectionRequest eight_step_request(const CoreSession& s) {
    core::model::SelectionRequest r;
    r.reason = "bench";
    r.time_range.key = "k";
    r.filters.selected_race = "3";
    r.filters.selected_leg = "2";
    r.filters.race_legs_only = true;
    r.filters.polar.state_key = "on";
    r.filters.polar.angle_source = "atw";
    auto speed = core::json::parse(R"({"filters":[{"type":"sog","thresholdKn":1}]})");
    r.filters.polar.speed_filter = *speed;
    auto advanced = core::json::parse(
        R"({"legs":"upwind","tacks":"port","sailGpMode":"h1","valueFilters":[{"key":"sog","mode":"between","min":0,"max":40}]})");
    r.filters.advanced = *advanced;
    r.filters.maneuver.tack = {0, 0, 5};
    r.filters.maneuver.gybe = {0, 0, 5};
    for (const auto& log : s.logs()) {
        r.logs.push_back({log.log_id, log.length, log.revisions.derived_revision, "leg", "leg_kind", "", {}});
        r.open_log_ids.push_back(log.log_id);
    }
    return r;
}

// The entries point into r.logs and into the session and own neither: both must outlive the
// result, and r.logs must not grow meanwhile. The handle is dereferenced unchecked, so each log id
// in the request must exist in the session, which holds for requests from eight_step_request.
sel::SelectionLogEntries entries_of(const CoreSession& s, const core::model::SelectionRequest& r) {
    sel::SelectionLogEntries out;
    for (const auto& l : r.logs) {
        const uint64_t h = *s.handle_for_log_id(l.log_id);
        out.push_back({&l, s.log(h), &s.shared_day_legs(), h});
    }
    return out;
}

void BM_SelectionFilterStage8Steps(benchmark::State& state) {
    const CoreSession& s = large_session();
    const core::model::SelectionRequest r = eight_step_request(s);
    // Filter parsing and entry lookup stay outside the loop; the timing covers the evaluation and
    // the short count of its intervals.
    const sel::SelectionFilterState filters = sel::parse_selection_filter_state(r.filters.advanced);
    const sel::SelectionLogEntries entries = entries_of(s, r);
    uint64_t kept = 0;
    for (auto _ : state) {
        auto result = sel::evaluate_selection_intervals(s, r, filters, entries);
        kept = 0;
        for (const auto& [h, list] : result.intervals_by_log_handle) {
            // Intervals are half-open, so end - start is the row count: {0, 1000000} gives
            // 1,000,000. The cost grows with the number of intervals, not of rows.
            for (const auto& iv : list) kept += iv.end - iv.start;
        }
        benchmark::DoNotOptimize(result);
    }
    // Ten logs of 1,000,000 rows must give 10,000,000. With fewer, later steps might have had less
    // to do and the comparison with the yardstick would not hold.
    if (kept != kLogs * kRows) state.SkipWithError("a step dropped rows");
    state.counters["rows"] = static_cast<double>(kLogs * kRows);
}
BENCHMARK(BM_SelectionFilterStage8Steps)->Unit(benchmark::kMillisecond);

// The yardstick: 8 passes of has_finite_value_at over every row of every log.
void BM_SelectionFilterStageYardstick8Passes(benchmark::State& state) {
    const CoreSession& s = large_session();
    const char* keys[] = {"leg", "race", "leg_kind", "starboard", "sailgpmode", "sog", "seq", "ts"};
    for (auto _ : state) {
        uint64_t finite = 0;
        for (const auto& log : s.logs()) {
            for (const char* key : keys) {
                // Used without a null check, so a key added to the list must exist in all ten
                // logs.
                const auto* c = log.metric_by_key(key);
                // Adds 1 for a finite value and 0 otherwise; the sum passed to DoNotOptimize keeps
                // the compiler from dropping the reads.
                for (uint64_t r = 0; r < log.length; ++r) finite += c->has_finite_value_at(r).has_value();
            }
        }
        benchmark::DoNotOptimize(finite);
    }
}
BENCHMARK(BM_SelectionFilterStageYardstick8Passes)->Unit(benchmark::kMillisecond);

// The same 8-step request again: validation, keys, the comparison with the stored request
// and the result.
void BM_SelectionReusedRequest(benchmark::State& state) {
    CoreSession& s = large_session();
    const core::model::SelectionRequest r = eight_step_request(s);
    // This untimed call stores the selection, so the first timed call already finds it.
    auto first = sel::get_selection_result(s, r);
    if (!first) std::abort();
    for (auto _ : state) {
        auto again = sel::get_selection_result(s, r);
        // changed must be false: a true value means the selection was not answered from the stored
        // one, and the time would be that of a full evaluation.
        if (!again || again->changed) state.SkipWithError("not reused");
        benchmark::DoNotOptimize(again);
    }
}
BENCHMARK(BM_SelectionReusedRequest)->Unit(benchmark::kMicrosecond);

// Base: n intervals of 10 rows with gaps of 5; cuts: n intervals of 7 rows shifted by 3.
void BM_SelectionSubtractIntervals(benchmark::State& state) {
    const auto n = static_cast<uint64_t>(state.range(0));
    sel::Intervals base;
    sel::Intervals cuts;
    for (uint64_t i = 0; i < n; ++i) {
        // For i = 2 the base is 30 to 40 and the cut 33 to 40, which leaves 30 to 33. Both lists
        // are sorted and free of overlaps, and each base interval loses its last seven rows.
        base.push_back({i * 15, i * 15 + 10});
        cuts.push_back({i * 15 + 3, i * 15 + 10});
    }
    for (auto _ : state) {
        auto out = sel::subtract_intervals(base, cuts);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
// Two sizes show how the cost scales: a linear pass takes about twice as long on the second, a
// quadratic one about four times.
BENCHMARK(BM_SelectionSubtractIntervals)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMicrosecond);

}  // namespace
