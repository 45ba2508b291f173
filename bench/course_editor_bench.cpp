// The course editor's "review" of a 20-boat race against a 10-boat race, 100,000 rows per boat,
// each boat beating up and running down four times with its committed leg list.

#include "course/editor.hpp"
#include "json/value.hpp"
#include "model/core_session.hpp"
#include "tests/portable_state_fixture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <string>
#include <vector>

namespace {

namespace core = tillerwise::core;
using core::portable_state::CoreStateSnapshot;
using core::portable_state::LeanLogSnapshot;
using core::portable_state::PackedBuffer;

constexpr std::size_t kRows = 100'000;
// 12,500 rows, an exact eighth, so the eight legs fill the log with no rows left over.
constexpr std::size_t kLegRows = kRows / 8;

// Builds one boat's log column by column. Each column needs two entries, a packed buffer and a
// metric source that names this buffer by its id, so the same string must go into both.
LeanLogSnapshot boat_log(std::size_t boat) {
    const std::string id = "boat" + std::to_string(boat);
    LeanLogSnapshot log;
    log.log_id = id;
    log.length = kRows;
    log.metadata = core::testing::metadata_for(id, R"(,"raceType":"ww/lw","raceStartTime":0,"raceNumber":1)");
    log.revisions = {1, 1};
    std::vector<double> ts(kRows), lat(kRows), lon(kRows);
    // Spreads the boats over parallel tracks: boat 0 has offset 0, boat 3 has 24.
    const double east = static_cast<double>(boat) * 8.0;
    for (std::size_t r = 0; r < kRows; ++r) {
        // Runs from 0 to just under 2 over two legs and then restarts, four times in all. Row
        // 6,250 has phase 0.5 and north 1000, row 12,500 has 1.0 and 2000, and row 18,750 has 1.5
        // and is back at 1000.
        const double phase = static_cast<double>(r % (2 * kLegRows)) / static_cast<double>(kLegRows);
        const double north = phase <= 1.0 ? phase * 2000.0 : (2.0 - phase) * 2000.0;
        // One row per 1000 ms, starting at 0, which is also the raceStartTime in the metadata.
        ts[r] = static_cast<double>(r) * 1000.0;
        lat[r] = 45.0 + north / 111195.0;
        // The way down is shifted by 20 from the way up, so the two tracks of a boat do not lie on
        // each other.
        lon[r] = 10.0 + (east + (phase <= 1.0 ? 0.0 : 20.0)) / 78626.0;
    }
    for (auto& [key, values] : {std::pair<const char*, std::vector<double>*>{"ts", &ts}, {"lat", &lat}, {"lon", &lon}}) {
        const std::string buffer = std::string("core:") + key + ":values";
        log.buffers.push_back(PackedBuffer::of(buffer, *values));
        log.metric_sources.push_back(core::testing::source("core", key, "dense", kRows, kRows, buffer));
    }
    // x and y are present but zero in each row; the boat's movement is in lat and lon alone.
    const std::vector<float> zero(kRows, 0.0f);
    std::vector<int32_t> seq(kRows);
    for (std::size_t r = 0; r < kRows; ++r) seq[r] = static_cast<int32_t>(r);
    for (const char* key : {"x", "y"}) {
        const std::string buffer = std::string("core:") + key + ":values";
        log.buffers.push_back(PackedBuffer::of(buffer, zero));
        log.metric_sources.push_back(core::testing::source("core", key, "dense", kRows, kRows, buffer));
    }
    log.buffers.push_back(PackedBuffer::of("core:seq:values", seq));
    log.metric_sources.push_back(core::testing::source("core", "seq", "dense", kRows, kRows, "core:seq:values"));
    // Both lists are sorted after the last column was added, the sources by the library's own
    // order and the buffers by id. A new column has to be added above this point.
    std::sort(log.metric_sources.begin(), log.metric_sources.end(), core::portable_state::canonical_source_less);
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const PackedBuffer& a, const PackedBuffer& b) { return a.id < b.id; });
    core::json::Array legs;
    for (std::size_t leg = 1; leg <= 8; ++leg) {
        core::json::Value row = core::json::Value::object();
        row.set("legNo", core::json::Value::unsigned_integer(leg));
        row.set("kind", core::json::Value::string(leg % 2 == 1 ? "upwind" : "downwind"));
        row.set("startTsMs", core::json::Value::floating(static_cast<double>((leg - 1) * kLegRows) * 1000.0));
        // The end is the time of the leg's own last row, so neighbouring legs share none: leg 1
        // covers 0 to 12,499,000 ms and leg 2 starts at 12,500,000. Odd legs are the upwind ones,
        // in step with the rising half of `phase`.
        row.set("endTsMs", core::json::Value::floating(static_cast<double>(leg * kLegRows - 1) * 1000.0));
        legs.push_back(std::move(row));
    }
    log.auxiliary_state.annotations.push_back({"legList", core::json::Value::array(std::move(legs))});
    return log;
}

// Puts the boats into one snapshot and turns it into a session. If the snapshot is refused, the
// first error is printed and the program aborts, as there would be nothing to time.
core::model::CoreSession race(std::size_t boats) {
    CoreStateSnapshot s;
    s.common_origin = core::portable_state::CommonOrigin{45.0, 10.0};
    s.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t b = 0; b < boats; ++b) s.logs.push_back(boat_log(b));
    auto session = core::model::CoreSession::from_snapshot(std::move(s));
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().front().message.c_str());
        std::abort();
    }
    // `*session` is an lvalue, so without the move the return would ask for a copy of the session.
    return std::move(*session);
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Times one review. The request is filled in before the clock starts, with the revisions the
// session has at that moment, so only the course_editor call counts.
double review_ms(core::model::CoreSession& session, std::size_t& boats) {
    core::course::CourseEditorRequest request;
    request.contract_name = std::string(core::course::kCourseEditorRequestContract);
    request.contract_version = 1;
    request.action = "review";
    request.expected_revisions = session.revisions();
    const auto start = std::chrono::steady_clock::now();
    auto result = core::course::course_editor(session, request);
    const double ms = elapsed_ms(start);
    // Zero if the review failed or its answer has no "boats", so a failed review shows up in the
    // counter instead of passing as a fast one.
    boats = result && result->find("boats") ? result->find("boats")->as_array().size() : 0;
    benchmark::DoNotOptimize(result);
    return ms;
}

// In each iteration, in turn: the review of the 10-boat race and of the 20-boat race. Counter
// x_10: the 20-boat time over the 10-boat time.
void BM_CourseEditorReview20VersusTen(benchmark::State& state) {
    // Both sessions are built before the loop and used again in each iteration, so building the
    // logs is not part of the timing.
    auto ten = race(10);
    auto twenty = race(20);
    double ms10 = 0.0, ms20 = 0.0;
    std::size_t boats = 0;
    for (auto _ : state) {
        ms10 += review_ms(ten, boats);
        // Overwrites the count from the 10-boat review, so the `boats` counter tells of the last
        // 20-boat review.
        ms20 += review_ms(twenty, boats);
    }
    // Time that grows in proportion to the number of boats gives 2; a clearly higher value means
    // the cost per boat rises with the size of the race.
    state.counters["x_10"] = ms20 / ms10;
    state.counters["boats"] = static_cast<double>(boats);
}
BENCHMARK(BM_CourseEditorReview20VersusTen)->Unit(benchmark::kMillisecond);

}  // namespace
