// The leg kernel's course path with the leg rows of its result, against reading the kernel's
// four input columns, on a 2,000,000-row log: the race log of the real-log folder
// (sailing-nmea, TW_REAL_LOGS else test-data/real-logs) repeated with shifted times, its wind
// base columns computed here. And the leeward gate detection of 30 boats against 15 boats, 40
// roundings each.

#include "race_fixes.hpp"

#include "analyses/leg_calculation/leg_calculation.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "imports/nmea/nmea_sentence.hpp"
#include "imports/road/csv_text.hpp"
#include "json/value.hpp"
#include "legs/gate_detection.hpp"
#include "legs/kernel.hpp"
#include "legs/leg_rows.hpp"
#include "legs/windward_arrangement.hpp"
#include "model/column_helpers.hpp"
#include "model/core_session.hpp"
#include "tests/portable_state_fixture.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace core = tillerwise::core;
namespace legs = tillerwise::core::legs;
using core::model::CoreSession;

constexpr std::size_t kRows = 2'000'000;
constexpr double kWindDeg = 200.0;
constexpr std::size_t kTrendRows = 30;
constexpr double kTrendTurnM = 5.0;

using Fix = tillerwise::bench::RaceFix;

// A log's six core columns as dense packed buffers, with the metadata and revisions both
// benchmarks use.
void add_core_columns(core::portable_state::LeanLogSnapshot& log, std::size_t rows, std::string_view log_name,
                      const std::vector<double>& ts, const std::vector<double>& lat, const std::vector<double>& lon,
                      const std::vector<float>& x, const std::vector<float>& y, const std::vector<int32_t>& seq) {
    namespace ps = core::portable_state;
    log.length = rows;
    log.metadata = core::testing::metadata_for(std::string(log_name), R"(,"raceType":"ww/lw")");
    log.revisions = {1, 1};
    core::testing::add_core_columns(log, ts, lat, lon, x, y, seq);
}

struct LegLog {
    std::vector<double> ts, updistabs, changes, hints;
    CoreSession* session = nullptr;
};

// The race repeated to kRows rows, each round one log span (plus a second) later. Wind base
// columns: updistabs along kWindDeg; the trend flips when the distance over the last 30 rows
// moves 5 m against it, the flip row is a change point, the trend is the hint.
LegLog& leg_log() {
    static LegLog built = [] {
        LegLog out;
        const std::vector<Fix> fixes = tillerwise::bench::irene_race_fixes();
        if (fixes.size() < 2) return out;
        const double span = fixes.back().ts - fixes.front().ts + 1000.0;
        const double lat0 = fixes.front().lat;
        const double lon0 = fixes.front().lon;
        const double m_lat = 111320.0;
        const double m_lon = 111320.0 * std::cos(lat0 * std::numbers::pi / 180.0);
        const double w = kWindDeg * std::numbers::pi / 180.0;
        std::vector<double> ts(kRows), lat(kRows), lon(kRows);
        std::vector<float> x(kRows), y(kRows);
        std::vector<int32_t> seq(kRows);
        out.updistabs.resize(kRows);
        for (std::size_t i = 0; i < kRows; ++i) {
            const Fix& f = fixes[i % fixes.size()];
            ts[i] = f.ts + span * static_cast<double>(i / fixes.size());
            lat[i] = f.lat;
            lon[i] = f.lon;
            x[i] = static_cast<float>((f.lon - lon0) * m_lon);
            y[i] = static_cast<float>((f.lat - lat0) * m_lat);
            seq[i] = static_cast<int32_t>(i);
            out.updistabs[i] = static_cast<double>(x[i]) * std::sin(w) + static_cast<double>(y[i]) * std::cos(w);
        }
        out.changes.assign(kRows, 0.0);
        out.hints.assign(kRows, 1.0);
        double trend = 1.0;
        for (std::size_t i = kTrendRows; i < kRows; ++i) {
            const double moved = out.updistabs[i] - out.updistabs[i - kTrendRows];
            if (moved * trend < -kTrendTurnM) {
                trend = -trend;
                out.changes[i] = trend;
            }
            out.hints[i] = trend;
        }
        out.ts = ts;

        namespace ps = core::portable_state;
        ps::CoreStateSnapshot snapshot;
        snapshot.common_origin = ps::CommonOrigin{lat0, lon0};
        snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        ps::LeanLogSnapshot log;
        log.log_id = "race";
        add_core_columns(log, kRows, "race", ts, lat, lon, x, y, seq);
        const std::pair<const char*, const std::vector<double>*> values[] = {
            {"updistabs", &out.updistabs}, {"updistabschanges", &out.changes}, {"upwindleg", &out.hints}};
        for (const auto& [key, column] : values) {
            const std::string id = std::string("value:") + key + ":values";
            log.buffers.push_back(ps::PackedBuffer::of(id, *column));
            log.metric_sources.push_back(core::testing::source("value", key, "dense", kRows, kRows, id));
            log.value_keys.push_back(key);
        }
        std::sort(log.metric_sources.begin(), log.metric_sources.end(), ps::canonical_source_less);
        std::sort(log.buffers.begin(), log.buffers.end(),
                  [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
        snapshot.logs.push_back(std::move(log));
        auto restored = CoreSession::from_snapshot(std::move(snapshot));
        if (!restored) std::abort();
        out.session = new CoreSession(std::move(*restored));
        return out;
    }();
    return built;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// In each iteration, in turn: the anchor, the kernel's four input columns read as f64 rows and
// held at once as the leg calculation holds them in the kernel's input; the same reads with each
// column dropped before the next is read (the allocator then hands the same memory back, without
// fresh pages); and the kernel's course path on those columns with the change series of its leg
// and kind columns and the leg rows. Counters: x_columns and x_columns_one_by_one, the kernel
// side's time over each anchor.
void BM_LegKernelCoursePathVsColumnReads(benchmark::State& state) {
    LegLog& data = leg_log();
    if (data.session == nullptr) {
        state.SkipWithError("real race log not found");
        return;
    }
    const core::model::ResidentLeanLog& log = data.session->logs().front();
    auto read = [&](const char* key) {
        return core::model::collect_column_values_or_nan(*log.metric_by_key(key), 0, log.length);
    };
    double held_ms = 0.0, one_by_one_ms = 0.0, kernel_ms = 0.0;
    std::size_t leg_count = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        legs::LegKernelInput input;
        input.ts = read("ts");
        input.updistabs = read("updistabs");
        input.updistabs_changes = read("updistabschanges");
        input.upwindleg = read("upwindleg");
        input.race_type = "ww/lw";
        benchmark::DoNotOptimize(input.upwindleg.data());
        held_ms += elapsed_ms(start);

        start = std::chrono::steady_clock::now();
        for (const char* key : {"ts", "updistabs", "updistabschanges", "upwindleg"}) {
            auto values = read(key);
            benchmark::DoNotOptimize(values.data());
        }
        one_by_one_ms += elapsed_ms(start);

        start = std::chrono::steady_clock::now();
        {
            const legs::LegKernelOutput out = legs::calculate_legs(input);
            const legs::ChangeSeries leg_changes = legs::leg_change_series(out.leg, input.ts);
            const legs::ChangeSeries kind_changes = legs::leg_change_series(out.leg_kind, input.ts);
            const auto rows = legs::build_leg_rows(log, leg_changes, kind_changes);
            leg_count = rows.size();
            benchmark::DoNotOptimize(rows.data());
        }
        kernel_ms += elapsed_ms(start);
    }
    state.counters["x_columns"] = kernel_ms / held_ms;
    state.counters["x_columns_one_by_one"] = kernel_ms / one_by_one_ms;
    state.counters["kernel_ms"] = kernel_ms / static_cast<double>(state.iterations());
    state.counters["columns_ms"] = held_ms / static_cast<double>(state.iterations());
    state.counters["legs"] = static_cast<double>(leg_count);
}
BENCHMARK(BM_LegKernelCoursePathVsColumnReads)->Unit(benchmark::kMillisecond);

// Boats alternately on the west and east side of a leeward gate, each rounding it 40 times
// (every 200 s): a downwind leg of 20 rows, the apex, an upwind leg turning outward.
struct GateFleet {
    CoreSession* session = nullptr;
    std::vector<legs::ResidentGateTrack> tracks;
};

GateFleet build_gate_fleet(std::size_t boats) {
    constexpr std::size_t kRoundings = 40;
    constexpr std::size_t kCycle = 40;
    namespace ps = core::portable_state;
    ps::CoreStateSnapshot snapshot;
    snapshot.common_origin = ps::CommonOrigin{46.4, 6.5};
    snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    std::vector<std::vector<core::json::Value>> leg_lists(boats);
    for (std::size_t b = 0; b < boats; ++b) {
        const std::size_t rows = kRoundings * kCycle;
        const double side = b % 2 == 0 ? 1.0 : -1.0;
        const double xb = side * (30.0 + static_cast<double>(b % 5));
        std::vector<double> ts(rows), lat(rows), lon(rows);
        std::vector<float> x(rows), y(rows);
        std::vector<int32_t> seq(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            const std::size_t c = i / kCycle;
            const std::size_t r = i % kCycle;
            double px = xb;
            double py = r < 20 ? 200.0 - 10.0 * static_cast<double>(r) : 10.0 * static_cast<double>(r - 20);
            if (r > 20) px += side * 1.25 * static_cast<double>(r - 20);
            ts[i] = 1.7e12 + 200000.0 * static_cast<double>(c) + 1000.0 * static_cast<double>(r) +
                    100.0 * static_cast<double>(b);
            x[i] = static_cast<float>(px);
            y[i] = static_cast<float>(py);
            lat[i] = 46.4 + py / 111000.0;
            lon[i] = 6.5 + px / 77000.0;
            seq[i] = static_cast<int32_t>(i);
        }
        for (std::size_t c = 0; c < kRoundings; ++c) {
            for (const auto& [kind, first, last] : {std::tuple{"downwind", 0, 19}, std::tuple{"upwind", 20, 39}}) {
                core::json::Value leg = core::json::Value::object();
                leg.set("kind", core::json::Value::string(kind));
                leg.set("startIndex", core::json::Value::unsigned_integer(c * kCycle + first));
                leg.set("endIndex", core::json::Value::unsigned_integer(c * kCycle + last));
                leg.set("legNo", core::json::Value::unsigned_integer(2 * c + (first == 0 ? 1 : 2)));
                leg_lists[b].push_back(std::move(leg));
            }
        }
        ps::LeanLogSnapshot log;
        log.log_id = "boat-" + std::to_string(b);
        add_core_columns(log, rows, log.log_id, ts, lat, lon, x, y, seq);
        std::sort(log.buffers.begin(), log.buffers.end(),
                  [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
        snapshot.logs.push_back(std::move(log));
    }
    auto restored = CoreSession::from_snapshot(std::move(snapshot));
    if (!restored) std::abort();
    GateFleet fleet;
    fleet.session = new CoreSession(std::move(*restored));
    for (std::size_t b = 0; b < boats; ++b) {
        const core::model::ResidentLeanLog& log = fleet.session->logs()[b];
        legs::ResidentGateTrack t;
        t.legs = std::move(leg_lists[b]);
        t.metadata = core::json::parse(R"({"raceType":"ww/lw","raceNumber":1})").value();
        t.log_id = log.log_id;
        t.row_count = log.length;
        for (const char* key : {"ts", "x", "y", "lat", "lon"}) t.columns[key] = log.metric_by_key(key);
        fleet.tracks.push_back(std::move(t));
    }
    return fleet;
}

// In each iteration, in turn: the leeward gate detection of 15 boats and of 30 boats, 40
// roundings each. Counter x_15: the 30-boat time over the 15-boat time.
void BM_LeewardGates30VersusFifteen(benchmark::State& state) {
    const GateFleet fifteen = build_gate_fleet(15);
    const GateFleet thirty = build_gate_fleet(30);
    double ms15 = 0.0, ms30 = 0.0;
    std::size_t gates = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const legs::GateDetectionResult a = legs::detect_leeward_gates(fifteen.tracks, {}, 0.0);
        benchmark::DoNotOptimize(a.gates.data());
        ms15 += elapsed_ms(start);
        start = std::chrono::steady_clock::now();
        const legs::GateDetectionResult b = legs::detect_leeward_gates(thirty.tracks, {}, 0.0);
        benchmark::DoNotOptimize(b.gates.data());
        ms30 += elapsed_ms(start);
        gates = b.gates.size();
    }
    state.counters["x_15"] = ms30 / ms15;
    state.counters["gates"] = static_cast<double>(gates);
    delete fifteen.session;
    delete thirty.session;
}
BENCHMARK(BM_LeewardGates30VersusFifteen)->Unit(benchmark::kMillisecond);

// A fleet of `logs` boats of `rows` rows each: the given logs in turn, each repeated with
// shifted times (each boat one minute after the one before), the wind base columns computed as
// for the long log above.
CoreSession* build_leg_fleet(std::size_t logs, std::size_t rows, std::string_view race_type,
                             const std::vector<std::string>& files) {
    std::vector<std::vector<Fix>> sources;
    for (const std::string& file : files) {
        sources.push_back(tillerwise::bench::sailing_nmea_fixes(file));
        if (sources.back().size() < 2) return nullptr;
    }
    const double lat0 = sources.front().front().lat, lon0 = sources.front().front().lon;
    const double m_lat = 111320.0, m_lon = 111320.0 * std::cos(lat0 * std::numbers::pi / 180.0);
    const double w = kWindDeg * std::numbers::pi / 180.0;
    namespace ps = core::portable_state;
    ps::CoreStateSnapshot snapshot;
    snapshot.common_origin = ps::CommonOrigin{lat0, lon0};
    snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t b = 0; b < logs; ++b) {
        const std::vector<Fix>& fixes = sources[b % sources.size()];
        const double span = fixes.back().ts - fixes.front().ts + 1000.0;
        std::vector<double> ts(rows), lat(rows), lon(rows), up(rows), changes(rows, 0.0), hints(rows, 1.0);
        std::vector<float> x(rows), y(rows);
        std::vector<int32_t> seq(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            const Fix& f = fixes[i % fixes.size()];
            ts[i] = f.ts + span * static_cast<double>(i / fixes.size()) + 60000.0 * static_cast<double>(b);
            lat[i] = f.lat;
            lon[i] = f.lon;
            x[i] = static_cast<float>((f.lon - lon0) * m_lon);
            y[i] = static_cast<float>((f.lat - lat0) * m_lat);
            seq[i] = static_cast<int32_t>(i);
            up[i] = static_cast<double>(x[i]) * std::sin(w) + static_cast<double>(y[i]) * std::cos(w);
        }
        double trend = 1.0;
        for (std::size_t i = kTrendRows; i < rows; ++i) {
            if ((up[i] - up[i - kTrendRows]) * trend < -kTrendTurnM) {
                trend = -trend;
                changes[i] = trend;
            }
            hints[i] = trend;
        }
        ps::LeanLogSnapshot log;
        log.log_id = "boat-" + std::to_string(100 + b);
        add_core_columns(log, rows, log.log_id, ts, lat, lon, x, y, seq);
        log.metadata.race_type = std::string(race_type);
        const std::pair<const char*, const std::vector<double>*> values[] = {
            {"updistabs", &up}, {"updistabschanges", &changes}, {"upwindleg", &hints}};
        for (const auto& [key, column] : values) {
            const std::string id = std::string("value:") + key + ":values";
            log.buffers.push_back(ps::PackedBuffer::of(id, *column));
            log.metric_sources.push_back(core::testing::source("value", key, "dense", rows, rows, id));
            log.value_keys.push_back(key);
        }
        std::sort(log.metric_sources.begin(), log.metric_sources.end(), ps::canonical_source_less);
        std::sort(log.buffers.begin(), log.buffers.end(),
                  [](const ps::PackedBuffer& a, const ps::PackedBuffer& c) { return a.id < c.id; });
        snapshot.logs.push_back(std::move(log));
    }
    auto restored = CoreSession::from_snapshot(std::move(snapshot));
    if (!restored) std::abort();
    return new CoreSession(std::move(*restored));
}

std::chrono::nanoseconds bench_steady_clock() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// The process's minor page faults so far.
long minor_page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The total and one stage's duration from a leg calculation's timing profile.
struct LegProfileTimes {
    double total_ms = 0.0;
    double stage_ms = 0.0;
};

LegProfileTimes leg_profile_times(const core::analyses::LegCalculationResult& result, std::string_view stage) {
    LegProfileTimes out;
    auto profile = core::json::parse(result.diagnostics.at(0).message);
    if (!profile) return out;
    out.total_ms = profile->find("totalMs")->to_double();
    for (const core::json::Value& s : profile->find("stages")->as_array()) {
        if (s.find("stage")->as_string() == stage) out.stage_ms += s.find("durationMs")->to_double();
    }
    return out;
}

core::analyses::LegCalculationRequest bench_leg_request(bool shared_day) {
    core::analyses::LegCalculationRequest r;
    r.contract_name = std::string(core::analyses::kLegCalculationRequestContract);
    r.contract_version = 1;
    r.wind_deg = kWindDeg;
    r.shared_day_legs = shared_day;
    r.reason = "bench";
    return r;
}

// The leg calculation of 20 boats of 200,000 rows on the per-log path (a windward/leeward
// race), from the result's own timing profile: x_kernels is the call's total over its
// "leg_source_and_kernels" stage.
void BM_CalculateLegsTwentyBoatsPerLog(benchmark::State& state) {
    CoreSession* session = build_leg_fleet(20, 200'000, "ww/lw", {"irene-2008-06-18-race.nmea"});
    if (session == nullptr) {
        state.SkipWithError("real race log not found");
        return;
    }
    const core::calculation_timing::ScopedMonotonicClock clock(&bench_steady_clock);
    double total_ms = 0.0, kernels_ms = 0.0;
    for (auto _ : state) {
        auto result = core::analyses::calculate_legs(*session, bench_leg_request(false));
        if (!result) {
            state.SkipWithError(result.error().front().message.c_str());
            break;
        }
        const LegProfileTimes t = leg_profile_times(*result, "leg_source_and_kernels");
        total_ms += t.total_ms;
        kernels_ms += t.stage_ms;
    }
    state.counters["x_kernels"] = total_ms / kernels_ms;
    state.counters["total_ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["kernels_ms"] = kernels_ms / static_cast<double>(state.iterations());
    delete session;
}
BENCHMARK(BM_CalculateLegsTwentyBoatsPerLog)->Unit(benchmark::kMillisecond)->Iterations(3);

// The shared-day calculation of 20 day logs of 200,000 rows (the logs of sailing-nmea/ in turn),
// twice on a fresh copy of the session: x_first is the repeated call's total (every detection
// from the cache) over the first call's, both from the results' timing profiles.
void BM_CalculateLegsSharedDayRepeat(benchmark::State& state) {
    const CoreSession* base = build_leg_fleet(
        20, 200'000, "", {"irene-2008-06-18-race.nmea", "irene-2013-training.nmea", "irene-2014-06-11.nmea"});
    if (base == nullptr) {
        state.SkipWithError("real logs not found");
        return;
    }
    const core::calculation_timing::ScopedMonotonicClock clock(&bench_steady_clock);
    double first_ms = 0.0, repeat_ms = 0.0;
    uint64_t hits = 0;
    for (auto _ : state) {
        CoreSession session = *base;
        auto first = core::analyses::calculate_legs(session, bench_leg_request(true));
        auto repeat = core::analyses::calculate_legs(session, bench_leg_request(true));
        if (!first || !repeat) {
            state.SkipWithError("leg calculation refused");
            break;
        }
        first_ms += leg_profile_times(*first, "").total_ms;
        repeat_ms += leg_profile_times(*repeat, "").total_ms;
        hits = repeat->shared_day_legs->find("cacheHits")->as_unsigned();
    }
    state.counters["x_first"] = repeat_ms / first_ms;
    state.counters["first_ms"] = first_ms / static_cast<double>(state.iterations());
    state.counters["repeat_ms"] = repeat_ms / static_cast<double>(state.iterations());
    state.counters["cache_hits"] = static_cast<double>(hits);
    delete base;
}
BENCHMARK(BM_CalculateLegsSharedDayRepeat)->Unit(benchmark::kMillisecond)->Iterations(2);

// The leg calculation of 4 boats of 100,000, 200,000 and 400,000 rows on the per-log path (the
// results' own timing profiles): x_2x and x_4x are the larger sizes over the smallest (linear: 2 and 4),
// x_4x_<stage> the same for each stage of the profile, faults_<n>x the minor page faults of one call,
// kept_mb_4x the row buffers the 4x session keeps between calls.
void BM_CalculateLegsRowScaling(benchmark::State& state) {
    constexpr std::size_t kSizes[] = {100'000, 200'000, 400'000};
    CoreSession* sessions[3] = {};
    for (std::size_t k = 0; k < 3; ++k) {
        sessions[k] = build_leg_fleet(4, kSizes[k], "ww/lw", {"irene-2008-06-18-race.nmea"});
        if (sessions[k] == nullptr) {
            state.SkipWithError("real race log not found");
            return;
        }
    }
    const core::calculation_timing::ScopedMonotonicClock clock(&bench_steady_clock);
    // One untimed round first: the process's heap grows to the largest size once, and that first
    // growth (fresh pages for every row copy) is not a cost of the rows.
    for (CoreSession* session : sessions) {
        if (!core::analyses::calculate_legs(*session, bench_leg_request(false))) {
            state.SkipWithError("leg calculation refused");
            for (CoreSession* s : sessions) delete s;
            return;
        }
    }
    double total_ms[3] = {0, 0, 0};
    double faults[3] = {0, 0, 0};
    std::map<std::string, std::array<double, 3>> stage_ms;
    for (auto _ : state) {
        for (std::size_t k = 0; k < 3; ++k) {
            const long faults_before = minor_page_faults();
            auto result = core::analyses::calculate_legs(*sessions[k], bench_leg_request(false));
            faults[k] += static_cast<double>(minor_page_faults() - faults_before);
            if (!result) {
                state.SkipWithError(result.error().front().message.c_str());
                break;
            }
            auto profile = core::json::parse(result->diagnostics.at(0).message);
            if (!profile) {
                state.SkipWithError("profile");
                break;
            }
            total_ms[k] += profile->find("totalMs")->to_double();
            for (const core::json::Value& s : profile->find("stages")->as_array()) {
                stage_ms[s.find("stage")->as_string()][k] += s.find("durationMs")->to_double();
            }
        }
    }
    state.counters["x_2x"] = total_ms[1] / total_ms[0];
    state.counters["x_4x"] = total_ms[2] / total_ms[0];
    state.counters["ms_1x"] = total_ms[0] / static_cast<double>(state.iterations());
    for (std::size_t k = 0; k < 3; ++k) {
        state.counters["faults_" + std::to_string(1u << k) + "x"] = faults[k] / static_cast<double>(state.iterations());
    }
    state.counters["kept_mb_4x"] = static_cast<double>(sessions[2]->row_buffers().kept_bytes()) / 1e6;
    // Per stage: its 4x time over its 1x time, and its 1x time per run.
    for (const auto& [name, ms] : stage_ms) {
        if (ms[0] <= 0) continue;
        state.counters["x_4x_" + name] = ms[2] / ms[0];
        state.counters["ms_1x_" + name] = ms[0] / static_cast<double>(state.iterations());
    }
    for (CoreSession* session : sessions) delete session;
}
BENCHMARK(BM_CalculateLegsRowScaling)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
