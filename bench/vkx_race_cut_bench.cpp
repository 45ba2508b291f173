// VKX Auto on 30 boats and 2 RaceSense mark logs of 4 hours at 10 Hz (three races an hour
// apart), beside its anchor: reading the logs' "ts", "lat", "lon" and "inrace" columns with
// `log_column_values`. And the location cleanup plan of a 1,000,000-row log beside sorting two
// 1,000,000-value copies. Each pair runs in the same iterations and reports the ratio.

#include "analyses/location_cleanup_plan.hpp"
#include "analyses/vkx_race_cut/plan.hpp"
#include "geo/distance.hpp"
#include "model/core_session.hpp"
#include "tests/portable_state_fixture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace {

using namespace tillerwise::core;

constexpr std::size_t kBoats = 30;
// Four hours of 3,600 seconds at 10 rows a second give 144,000 rows, the 144k in the benchmark's
// name.
constexpr std::size_t kVkxRows = 4 * 3600 * 10;
constexpr double kVkxT0 = 1.7e12;
constexpr double kVkxLat = 52.0;

// Metres become degrees with one fixed scale, taken at kVkxLat, so equal distances give equal
// steps in degrees anywhere on the course. The base point, 52.0 and 4.0, is also the common origin
// set in vkx_fleet.
double vkx_lat(double north) { return kVkxLat + north / geo::metres_per_degree_latitude(kVkxLat); }
double vkx_lon(double east) { return 4.0 + east / geo::metres_per_degree_longitude(kVkxLat); }

// Makes one log. With boat set it sails the generated course and carries an "inrace" column;
// without it, it is a mark that stays at north 0 and has no such column. The meta text is a JSON
// fragment that starts with its own comma.
portable_state::LeanLogSnapshot vkx_log(const std::string& id, const std::string& meta, double east, bool boat) {
    std::vector<double> ts(kVkxRows), lat(kVkxRows), lon(kVkxRows), inrace(kVkxRows);
    std::vector<float> x(kVkxRows), y(kVkxRows);
    std::vector<int32_t> seq(kVkxRows);
    for (std::size_t r = 0; r < kVkxRows; ++r) {
        const double s = static_cast<double>(r) / 10.0;
        // This is the time in seconds relative to the gun of the current hour: -600 at s = 0, 0 at
        // s = 600, and 0 again at s = 4,200.
        const double into = std::fmod(s, 3600.0) - 600.0;  // guns at 10 min, 70 min and 130 min
        // The limit on s keeps the fourth hour out: the boat sails the same course then, but
        // inrace stays 0, which leaves three races of 20 minutes.
        const bool racing = boat && into >= 0 && s < 3 * 3600.0 && into < 1200;
        double north = -5;
        // A boat waits 5 m south of the line, sails north at 3 m/s for 600 s to 1,795 m, then
        // returns at the same speed. At 1,200 s it is back at 1795 - 1800 = -5 m, just as inrace
        // ends. It goes on south until the floor of -1,000 m and stays there until the hour turns,
        // when its position jumps back to -5.
        if (boat && into >= 0) north = into < 600 ? -5 + 3 * into : std::max(-1000.0, 1795 - 3 * (into - 600));
        ts[r] = kVkxT0 + 1000.0 * s;
        lat[r] = vkx_lat(boat ? north : 0.0);
        lon[r] = vkx_lon(east);
        inrace[r] = racing ? 1.0 : 0.0;
        seq[r] = static_cast<int32_t>(r);
    }
    portable_state::LeanLogSnapshot log;
    log.log_id = id;
    log.length = kVkxRows;
    log.metadata = testing::metadata_for(id, meta);
    log.revisions = {1, 1};
    testing::add_core_columns(log, ts, lat, lon, x, y, seq);
    if (boat) {
        log.value_keys.push_back("inrace");
        log.buffers.push_back(portable_state::PackedBuffer::of("value:inrace:values", inrace));
        log.metric_sources.push_back(
            testing::source("value", "inrace", "dense", kVkxRows, kVkxRows, "value:inrace:values"));
    }
    // The sort has to follow the inrace block, which appends its buffer at the end.
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const portable_state::PackedBuffer& a, const portable_state::PackedBuffer& b) { return a.id < b.id; });
    return log;
}

model::CoreSession& vkx_fleet() {
    static std::unique_ptr<model::CoreSession> session = [] {
        portable_state::CoreStateSnapshot s;
        s.common_origin = portable_state::CommonOrigin{kVkxLat, 4.0};
        s.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        // Boats lie 3 m apart, from 45 m west to 42 m east of the centre, so all 30 start between
        // the marks.
        for (std::size_t i = 0; i < kBoats; ++i) {
            s.logs.push_back(vkx_log("boat-" + std::to_string(i), R"(,"fileSource":"Vakaros VKX")",
                                     -45.0 + 3.0 * static_cast<double>(i), true));
        }
        // The two marks stand at 50 m west and 50 m east on north 0 and form a 100 m line. Boats
        // waiting at -5 m cross it less than two seconds after the gun.
        s.logs.push_back(vkx_log("pin", R"(,"fileSource":"RaceSense Mark","teamName":"PIN")", -50, false));
        s.logs.push_back(vkx_log("rc", R"(,"fileSource":"RaceSense Mark","teamName":"RC")", 50, false));
        auto restored = model::CoreSession::from_snapshot(std::move(s));
        return restored ? std::make_unique<model::CoreSession>(std::move(*restored)) : nullptr;
    }();
    return *session;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The session and the request are prepared before the loop. The plan and the plain column reads
// then run one after the other in the same iteration, so a change in machine speed tends to affect
// both sides of the ratio.
void BM_VkxRaceCutPlanVsColumnReads_30x144k(benchmark::State& state) {
    model::CoreSession& s = vkx_fleet();
    analyses::vkx_race_cut::VkxRaceCutPlanRequest r;
    r.contract_name = "TillerwiseVkxRaceCutPlanRequest";
    r.contract_version = 1;
    r.prestart_minutes = 2;
    double plan_s = 0;
    double read_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto plan = tillerwise::core::analyses::vkx_race_cut::plan_vkx_race_cut(s, r);
        plan_s += seconds_since(t0);
        // A full plan has one explicit cut per boat and race, 3 * 30 = 90. The check runs after
        // the plan's time is taken. SkipWithError does not leave the loop body, so the reads below
        // still run in that iteration.
        if (!plan || plan->explicit_cuts.size() != 3 * kBoats) state.SkipWithError("the plan did not cut every race");
        benchmark::DoNotOptimize(plan);
        t0 = std::chrono::steady_clock::now();
        // The reads go over all 32 logs, marks included, and ask for "inrace" on the marks too,
        // although their logs were built without it. Each result is freed inside the timed part.
        for (const uint64_t h : s.handle_order()) {
            for (const char* key : {"ts", "lat", "lon", "inrace"}) {
                auto values = analyses::vkx_race_cut::log_column_values(*s.log(h), key);
                benchmark::DoNotOptimize(values);
            }
        }
        read_s += seconds_since(t0);
    }
    state.counters["x_reads"] = plan_s / read_s;
}
BENCHMARK(BM_VkxRaceCutPlanVsColumnReads_30x144k)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr std::size_t kCleanupRows = 1'000'000;

// Builds a session with a single log of 1,000,000 rows on first use and keeps it for later calls.
model::CoreSession& cleanup_log() {
    static std::unique_ptr<model::CoreSession> session = [] {
        std::vector<double> ts(kCleanupRows), lat(kCleanupRows), lon(kCleanupRows);
        std::vector<float> x(kCleanupRows), y(kCleanupRows);
        std::vector<int32_t> seq(kCleanupRows);
        // The seed is fixed, so the rows are the same in each run. It must not be zero: the shifts
        // and XORs below would then produce zero forever.
        uint64_t state = 88172645463325252ull;
        for (std::size_t r = 0; r < kCleanupRows; ++r) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // Shifting by 11 keeps the top 53 bits, as many as a double holds exactly, and
            // dividing by 2^53 gives a value from 0 up to but not including 1.
            const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
            ts[r] = 1.7e12 + 100.0 * static_cast<double>(r);
            // Normal latitudes fall between 46.4 and 46.45; a glitch lies 20 degrees north of
            // that. Row 0 counts as a multiple, so 1,004 rows are displaced.
            lat[r] = 46.4 + 0.05 * u + (r % 997 == 0 ? 20.0 : 0.0);  // a glitch every 997 rows
            // Adding NAN makes the whole longitude NaN, on 501 rows including row 0. The latitude
            // of those rows stays finite.
            lon[r] = 6.5 + 0.05 * std::sin(static_cast<double>(r) * 1e-4) + (r % 1999 == 0 ? NAN : 0.0);
            seq[r] = static_cast<int32_t>(r);
        }
        portable_state::LeanLogSnapshot log;
        log.log_id = "cleanup";
        log.length = kCleanupRows;
        log.metadata = testing::metadata_for("cleanup");
        log.revisions = {1, 1};
        testing::add_core_columns(log, ts, lat, lon, x, y, seq);
        std::sort(log.buffers.begin(), log.buffers.end(),
                  [](const portable_state::PackedBuffer& a, const portable_state::PackedBuffer& b) { return a.id < b.id; });
        portable_state::CoreStateSnapshot s;
        s.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        s.logs.push_back(std::move(log));
        auto restored = model::CoreSession::from_snapshot(std::move(s));
        return restored ? std::make_unique<model::CoreSession>(std::move(*restored)) : nullptr;
    }();
    return *session;
}

void BM_LocationCleanupPlanVsTwoSorts_1M(benchmark::State& state) {
    model::CoreSession& s = cleanup_log();
    const analyses::LocationCleanupPlanBatchRequest r{
        std::string(analyses::kLocationCleanupPlanRequestName), 1, {{"q", s.handle_order().front(), 2.0}}};
    const model::ResidentLeanLog& log = *s.log(s.handle_order().front());
    // The columns are read out once before the loop, so the sort time includes copying and sorting
    // but not the extraction from the session.
    const std::vector<double> lat = log.core_metric("lat")->dense_f64_values(kCleanupRows);
    std::vector<double> lon = log.core_metric("lon")->dense_f64_values(kCleanupRows);
    // std::sort needs a strict weak ordering, which NaN breaks, so those values must go before
    // sorting. 6.5 is the middle of the generated longitudes.
    for (double& v : lon) v = std::isnan(v) ? 6.5 : v;  // sortable
    double plan_s = 0;
    double sort_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto plan = analyses::plan_location_cleanup(s, r);
        plan_s += seconds_since(t0);
        // The log contains displaced rows, so a result with a reason other than "removed" means
        // the plan did not do the work being measured.
        if (!plan || plan->results.front().reason != "removed") state.SkipWithError("the plan removed nothing");
        benchmark::DoNotOptimize(plan);
        t0 = std::chrono::steady_clock::now();
        // Fresh copies are needed in each iteration. Sorting lat and lon in place would hand the
        // second iteration data that is already in order.
        std::vector<double> a = lat;
        std::vector<double> b = lon;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        sort_s += seconds_since(t0);
    }
    state.counters["x_two_sorts"] = plan_s / sort_s;
}
// The reported time is for plan and sorts together; x_two_sorts holds the comparison.
BENCHMARK(BM_LocationCleanupPlanVsTwoSorts_1M)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
