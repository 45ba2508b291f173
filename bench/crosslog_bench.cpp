// The cross-log kernel on a fleet of 10 delayed copies of the race log of sailing-nmea/,
// repeated with shifted times to 10,800 rows per boat (108,000 rows in all): the cost of
// doubling the rows, the timeline cache on a repeated call, and the resident recompute over its
// own kernel time; the kernel and the whole wind settlement on 10 and 30 boats of the same rows.

#include "fleet_logs.hpp"
#include "race_fix_log.hpp"

#include "analyses/analysis_control/pipeline.hpp"
#include "analyses/cross_log_recompute/cross_log_recompute.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "crosslog/kernel.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/core_session.hpp"
#include "tests/crosslog/crosslog_fixture.hpp"
#include "tests/portable_state_fixture.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <numbers>
#include <string>
#include <vector>

namespace {

namespace core = tillerwise::core;
namespace ps = tillerwise::core::portable_state;
using core::crosslog::testing::FixtureLog;

constexpr std::size_t kClBoats = 10;
constexpr std::size_t kClRows = 10'800;
constexpr double kClWind = 200.0;

std::chrono::nanoseconds cl_clock() { return std::chrono::steady_clock::now().time_since_epoch(); }

// The calling thread's CPU time: steady on a machine that other work shares.
std::chrono::nanoseconds cl_cpu_clock() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}
double cl_cpu_ms() { return std::chrono::duration<double, std::milli>(cl_cpu_clock()).count(); }

// One boat: the race repeated with shifted times, updistabs along kClWind, legs at the turning
// points of updistabs (a zigzag of 150 m), delayed by `delay_ms`.
FixtureLog cl_boat(const std::vector<tillerwise::bench::RaceFix>& fixes, std::size_t rows, double delay_ms,
                   std::string id) {
    const double span = fixes.back().ts - fixes.front().ts + 2000.0;
    const double lat0 = fixes.front().lat, lon0 = fixes.front().lon;
    const double m_lon = 111320.0 * std::cos(lat0 * std::numbers::pi / 180.0);
    const double w = kClWind * std::numbers::pi / 180.0;
    FixtureLog log;
    log.id = std::move(id);
    for (std::size_t i = 0; i < rows; ++i) {
        const auto& f = fixes[i % fixes.size()];
        const double x = (f.lon - lon0) * m_lon, y = (f.lat - lat0) * 111320.0;
        log.ts.push_back(f.ts + span * static_cast<double>(i / fixes.size()) + delay_ms);
        log.x.push_back(x);
        log.y.push_back(y);
        log.up.push_back(std::sin(w) * x + std::cos(w) * y);
    }
    std::size_t extreme = 0, start = 0;
    int direction = 0, leg = 1;
    auto close_leg = [&](std::size_t end) {
        log.leg.push_back({static_cast<int32_t>(start), static_cast<double>(leg++)});
        log.kind.push_back({static_cast<int32_t>(start), log.up[end] > log.up[start] ? 1.0 : -1.0});
        start = end + 1;
    };
    for (std::size_t r = 1; r < rows; ++r) {
        const double d = log.up[r] - log.up[extreme];
        if (direction == 0) {
            if (std::fabs(d) >= 150) direction = d > 0 ? 1 : -1, extreme = r;
        } else if (direction * d > 0) {
            extreme = r;
        } else if (std::fabs(d) >= 150) {
            close_leg(extreme);
            direction = -direction;
            extreme = r;
        }
    }
    close_leg(rows - 1);
    return log;
}

// `boats` boats, boat b delayed by b * `delay_ms`.
std::vector<FixtureLog> cl_fleet(std::size_t rows, std::size_t boats = kClBoats, double delay_ms = 10000.0) {
    const auto fixes = tillerwise::bench::irene_race_fixes();
    std::vector<FixtureLog> fleet;
    if (fixes.size() < 2) return fleet;
    for (std::size_t b = 0; b < boats; ++b) {
        fleet.push_back(cl_boat(fixes, rows, delay_ms * static_cast<double>(b), "boat" + std::to_string(b)));
    }
    return fleet;
}

double cl_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// x_double: the kernel on twice the rows per boat over the kernel on the rows (target at most 2.3).
void BM_CrossLogKernelDoubling(benchmark::State& state) {
    const auto small = core::crosslog::testing::fixture_request(cl_fleet(kClRows));
    const auto large = core::crosslog::testing::fixture_request(cl_fleet(2 * kClRows));
    if (small.entries.empty()) {
        state.SkipWithError("the real race log is missing");
        return;
    }
    double small_ms = 0, large_ms = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(core::crosslog::compute_crosslog_derived_packed(small));
        small_ms += cl_ms(t0);
        t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(core::crosslog::compute_crosslog_derived_packed(large));
        large_ms += cl_ms(t0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["x_double"] = large_ms / small_ms;
    state.counters["ms_10800"] = small_ms / n;
    state.counters["ms_21600"] = large_ms / n;
}
BENCHMARK(BM_CrossLogKernelDoubling)->Unit(benchmark::kMillisecond)->Iterations(3);

// x_cache_select: driverSelectMs of a repeated call with the same key over that of the first
// call into an empty slot (target at most 0.10).
void BM_CrossLogTimelineCacheHit(benchmark::State& state) {
    const auto request = core::crosslog::testing::fixture_request(cl_fleet(kClRows));
    if (request.entries.empty()) {
        state.SkipWithError("the real race log is missing");
        return;
    }
    const core::calculation_timing::ScopedMonotonicClock clock(&cl_clock);
    double first_ms = 0, second_ms = 0;
    bool hits = true;
    for (auto _ : state) {
        core::crosslog::TimelineCacheSlot slot;
        auto first = core::crosslog::run_crosslog_kernel(request, &slot, "key");
        auto second = core::crosslog::run_crosslog_kernel(request, &slot, "key");
        if (!first || !second) std::abort();
        first_ms += first->profile.driver_select_ms;
        second_ms += second->profile.driver_select_ms;
        hits = hits && second->profile.timeline_cache_hit && !first->profile.timeline_cache_hit;
    }
    state.counters["x_cache_select"] = second_ms / first_ms;
    state.counters["select_first_ms"] = first_ms / static_cast<double>(state.iterations());
    state.counters["hit"] = hits ? 1 : 0;
}
BENCHMARK(BM_CrossLogTimelineCacheHit)->Unit(benchmark::kMillisecond)->Iterations(3);

// x_kernel: the resident recompute of the 10 logs over its own kernel stage (target at most 1.25),
// with an empty timeline cache each time.
void BM_CrossLogResidentVsKernel(benchmark::State& state) {
    const auto fleet = cl_fleet(kClRows);
    if (fleet.empty()) {
        state.SkipWithError("the real race log is missing");
        return;
    }
    ps::CoreStateSnapshot snapshot;
    snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (const FixtureLog& boat : fleet) {
        ps::LeanLogSnapshot log;
        log.log_id = boat.id;
        log.length = boat.ts.size();
        log.metadata = core::testing::metadata_for(boat.id, R"(,"raceType":"fleet")");
        log.revisions = {1, 1};
        const std::size_t rows = boat.ts.size();
        auto add = [&](const char* kind, const char* key, const auto& values) {
            const std::string buffer = std::string(kind) + ":" + key + ":values";
            log.buffers.push_back(ps::PackedBuffer::of(buffer, values));
            log.metric_sources.push_back(core::testing::source(kind, key, "dense", rows, rows, buffer));
        };
        std::vector<double> leg(rows), kind(rows);
        for (std::size_t k = 0; k < boat.leg.size(); ++k) {
            const std::size_t end = k + 1 < boat.leg.size() ? boat.leg[k + 1].first : rows;
            for (std::size_t r = boat.leg[k].first; r < end; ++r) leg[r] = boat.leg[k].second, kind[r] = boat.kind[k].second;
        }
        std::vector<int32_t> seq(rows);
        for (std::size_t r = 0; r < rows; ++r) seq[r] = static_cast<int32_t>(r);
        add("core", "ts", boat.ts);
        add("core", "lat", std::vector<double>(rows, 0));
        add("core", "lon", std::vector<double>(rows, 0));
        add("core", "x", std::vector<float>(boat.x.begin(), boat.x.end()));
        add("core", "y", std::vector<float>(boat.y.begin(), boat.y.end()));
        add("core", "seq", seq);
        add("derived", "leg", leg);
        add("derived", "leg_kind", kind);
        add("derived", "updistabs", boat.up);
        std::sort(log.metric_sources.begin(), log.metric_sources.end(), ps::canonical_source_less);
        std::sort(log.buffers.begin(), log.buffers.end(),
                  [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
        snapshot.logs.push_back(std::move(log));
    }
    auto restored = core::model::CoreSession::from_snapshot(std::move(snapshot));
    if (!restored) {
        for (const auto& d : restored.error()) std::fprintf(stderr, "%s: %s\n", d.code.c_str(), d.message.c_str());
        std::abort();
    }
    const core::calculation_timing::ScopedMonotonicClock clock(&cl_clock);
    double total_ms = 0, kernel_ms = 0, pack_ms = 0, plan_ms = 0, commit_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        core::model::CoreSession s = *restored;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto out = core::analyses::recompute_cross_log_with_profiling(s, "bench", false);
        total_ms += cl_ms(t0);
        if (!out || !out->temporal_overlap) std::abort();
        auto profile = core::json::decode_text<core::calculation_timing::OperationTimingProfile>(
            out->diagnostics.back().message);
        if (!profile) std::abort();
        for (const auto& stage : profile->stages) {
            if (stage.stage == "crosslog_kernel") kernel_ms += stage.duration_ms;
            if (stage.stage == "crosslog_hydration_input_pack") pack_ms += stage.duration_ms;
            if (stage.stage == "crosslog_output_decode_plan") plan_ms += stage.duration_ms;
            if (stage.stage == "crosslog_atomic_commit") commit_ms += stage.duration_ms;
        }
    }
    state.counters["x_kernel"] = total_ms / kernel_ms;
    const double n = static_cast<double>(state.iterations());
    state.counters["kernel_ms"] = kernel_ms / n;
    state.counters["pack_ms"] = pack_ms / n;
    state.counters["plan_ms"] = plan_ms / n;
    state.counters["commit_ms"] = commit_ms / n;
}
BENCHMARK(BM_CrossLogResidentVsKernel)->Unit(benchmark::kMillisecond)->Iterations(3);

// x_fleet: the kernel on 30 boats over the kernel on 10 boats of the same 10,800 rows (linear:
// 3.0), with the boats' times in step (delays of whole seconds, as the fixes' times) and out of
// step (boat b 10,037 ms behind boat b - 1, so that the union of the boats' times holds every
// boat's rows apart); the thread's CPU time.
void BM_CrossLogKernelFleet(benchmark::State& state) {
    const double delay = state.range(0) != 0 ? 10000.0 : 10037.0;
    const auto small = core::crosslog::testing::fixture_request(cl_fleet(kClRows, kClBoats, delay));
    const auto large = core::crosslog::testing::fixture_request(cl_fleet(kClRows, 3 * kClBoats, delay));
    if (small.entries.empty()) {
        state.SkipWithError("the real race log is missing");
        return;
    }
    const core::calculation_timing::ScopedMonotonicClock clock(&cl_cpu_clock);
    double small_ms = 0, large_ms = 0, small_loop = 0, large_loop = 0, small_select = 0, large_select = 0;
    uint64_t small_samples = 0, large_samples = 0;
    for (auto _ : state) {
        double t0 = cl_cpu_ms();
        auto a = core::crosslog::compute_crosslog_derived_packed(small);
        small_ms += cl_cpu_ms() - t0;
        t0 = cl_cpu_ms();
        auto b = core::crosslog::compute_crosslog_derived_packed(large);
        large_ms += cl_cpu_ms() - t0;
        if (!a || !b) std::abort();
        small_loop += a->profile.driver_loop_ms;
        large_loop += b->profile.driver_loop_ms;
        small_select += a->profile.driver_select_ms;
        large_select += b->profile.driver_select_ms;
        small_samples = a->profile.driver_samples;
        large_samples = b->profile.driver_samples;
        // TW_SETTLEMENT_HASH=1: the packed outputs' hashes on stderr, to compare builds.
        if (std::getenv("TW_SETTLEMENT_HASH") != nullptr) {
            for (const auto* out : {&*a, &*b}) {
                uint64_t h = 1469598103934665603ull;
                for (uint8_t byte : out->packed_bytes) h = (h ^ byte) * 1099511628211ull;
                std::fprintf(stderr, "kernel in_step=%lld logs=%zu hash=%016llx\n", static_cast<long long>(state.range(0)),
                             out->outputs.size(), static_cast<unsigned long long>(h));
            }
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["x_fleet"] = large_ms / small_ms;
    state.counters["x_fleet_walk"] = large_loop / small_loop;
    state.counters["ms_10"] = small_ms / n;
    state.counters["ms_30"] = large_ms / n;
    state.counters["select_ms_10"] = small_select / n;
    state.counters["select_ms_30"] = large_select / n;
    state.counters["walk_samples_10"] = static_cast<double>(small_samples);
    state.counters["walk_samples_30"] = static_cast<double>(large_samples);
}
BENCHMARK(BM_CrossLogKernelFleet)->Arg(1)->Arg(0)->ArgName("in_step")->Unit(benchmark::kMillisecond)->Iterations(3);

// A session of `boats` boats of `rows` rows at 10 Hz, every boat at the same instants (as the
// SailGP logs), each sailing the race log from its own starting fix; cog, sog and heel.
core::model::CoreSession cl_settlement_session(std::size_t boats, std::size_t rows) {
    const auto fixes = tillerwise::bench::irene_race_fixes();
    ps::CoreStateSnapshot snapshot;
    snapshot.common_origin = ps::CommonOrigin{fixes.front().lat, fixes.front().lon};
    snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t b = 0; b < boats; ++b) {
        // Ten rows a fix, each boat 17 fixes behind the one before.
        snapshot.logs.push_back(tillerwise::bench::race_fix_log(
            fixes, rows, "boat" + std::to_string(b), R"(,"raceType":"fleet")", 400.0,
            [&](std::size_t i) -> const auto& { return fixes[(i / 10 + 17 * b) % fixes.size()]; },
            [&](std::size_t i) { return fixes.front().ts + 100.0 * static_cast<double>(i); }));
    }
    auto restored = core::model::CoreSession::from_snapshot(std::move(snapshot));
    if (!restored) std::abort();
    return std::move(*restored);
}

// FNV-1a over the settled session's columns (key, kind, every value's bits) and maneuvers.
uint64_t cl_session_hash(const core::model::CoreSession& session) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    for (const auto& log : session.logs()) {
        mix(log.log_id.data(), log.log_id.size());
        for (const auto& [name, at] : log.metric_index) {
            const auto& column = log.columns[at];
            mix(column.key.data(), column.key.size());
            mix(&column.source_kind, sizeof column.source_kind);
            mix(&column.storage_mode, sizeof column.storage_mode);
            const std::vector<double> values = column.dense_f64_values(log.length);
            mix(values.data(), values.size() * sizeof(double));
        }
        if (log.maneuver_data) {
            const std::string text = core::json::to_text(*log.maneuver_data);
            mix(text.data(), text.size());
        }
    }
    return h;
}

// The settlement's stages (its own profile and the cross-log's) in ms of the thread's CPU time,
// its wall time, the system's part of its CPU time and its page faults (thousands), summed
// into `into`.
void cl_settle(const core::model::CoreSession& base, std::map<std::string, double>& into) {
    namespace an = core::analyses;
    const an::AnalysisWindSettlementRequest request = tillerwise::bench::open_wind_settlement_request(kClWind);
    core::model::CoreSession session = base;
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cl_cpu_ms();
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    auto settled = an::settle_analysis_wind(session, request);
    getrusage(RUSAGE_THREAD, &after);
    into["total"] += cl_cpu_ms() - cpu0;
    into["wall"] += cl_ms(t0);
    const auto ms = [](const timeval& t) { return 1e3 * static_cast<double>(t.tv_sec) + 1e-3 * static_cast<double>(t.tv_usec); };
    into["system"] += ms(after.ru_stime) - ms(before.ru_stime);
    into["kfaults"] += 1e-3 * static_cast<double>(after.ru_minflt - before.ru_minflt);
    if (!settled) {
        for (const auto& d : settled.error()) std::fprintf(stderr, "%s: %s\n", d.code.c_str(), d.message.c_str());
        std::abort();
    }
    // TW_SETTLEMENT_HASH=1: the settled session's hash on stderr, to compare builds.
    if (std::getenv("TW_SETTLEMENT_HASH") != nullptr) {
        std::fprintf(stderr, "settlement logs=%zu hash=%016llx\n", session.logs().size(),
                     static_cast<unsigned long long>(cl_session_hash(session)));
    }
    auto add_stages = [&](const std::string& text) {
        auto profile = core::json::decode_text<core::calculation_timing::OperationTimingProfile>(text);
        if (!profile) return;
        for (const auto& stage : profile->stages) into[stage.stage] += stage.duration_ms;
    };
    add_stages(settled->diagnostics.back().message);
    if (settled->cross_log_result && !settled->cross_log_result->diagnostics.empty()) {
        add_stages(settled->cross_log_result->diagnostics.back().message);
    }
}

// x_<stage>: the wind settlement's stage on 30 boats over the same on 10 boats of the same rows
// (the argument: 10,800, or 144,000 as 4 hours of SailGP logs) at 10 Hz in step (linear: 3.0);
// <stage>_10: its ms on 10 boats. Stages under 1 ms on 10 boats are left out.
void BM_CrossLogFleetSettlement(benchmark::State& state) {
    if (tillerwise::bench::irene_race_fixes().size() < 2) {
        state.SkipWithError("the real race log is missing");
        return;
    }
    const auto rows = static_cast<std::size_t>(state.range(0));
    const core::model::CoreSession small = cl_settlement_session(kClBoats, rows);
    const core::model::CoreSession large = cl_settlement_session(3 * kClBoats, rows);
    const core::calculation_timing::ScopedMonotonicClock clock(&cl_cpu_clock);
    std::map<std::string, double> small_ms, large_ms;
    for (auto _ : state) {
        cl_settle(small, small_ms);
        cl_settle(large, large_ms);
    }
    const double n = static_cast<double>(state.iterations());
    for (const auto& [stage, ms] : small_ms) {
        if (ms < 1.0 * n) continue;
        state.counters["x_" + stage] = large_ms[stage] / ms;
        state.counters[stage + "_10"] = ms / n;
    }
}
BENCHMARK(BM_CrossLogFleetSettlement)->Arg(10'800)->Arg(144'000)->ArgName("rows")->Unit(benchmark::kMillisecond)->Iterations(2);

// The same settlement on the fleet benchmark's boats under TW_FLEET_LOGS (bench/fleet/boats.mjs's
// SailGP files, opened by bench/fleet_logs.hpp), each iteration on a fresh copy of the opened
// session; <stage>: its ms, stages under 1 ms left out. TW_SETTLEMENT_HASH=1 prints the settled
// session's hash as above.
void BM_CrossLogFleetLogsSettlement(benchmark::State& state) {
    static const core::model::CoreSession* base = tillerwise::bench::fleet_logs_session("TW_FLEET_LOGS");
    if (base == nullptr) {
        state.SkipWithError("TW_FLEET_LOGS is not set or its logs did not open");
        return;
    }
    const core::calculation_timing::ScopedMonotonicClock clock(&cl_cpu_clock);
    std::map<std::string, double> ms;
    for (auto _ : state) cl_settle(*base, ms);
    const double n = static_cast<double>(state.iterations());
    for (const auto& [stage, total] : ms) {
        if (total >= 1.0 * n) state.counters[stage] = total / n;
    }
}
BENCHMARK(BM_CrossLogFleetLogsSettlement)->Unit(benchmark::kMillisecond)->Iterations(2);

// The kernel on a request written by bench/wasm-session/crosslog.mjs (TW_CROSSLOG_REQUEST: the
// path without its .json and .bin endings); core_ms is the median of the kernel's own coreMs, the
// figure that the WebAssembly side reports in Chromium.
void BM_CrossLogKernelRequestFile(benchmark::State& state) {
    const char* base = std::getenv("TW_CROSSLOG_REQUEST");
    if (base == nullptr) {
        state.SkipWithError("TW_CROSSLOG_REQUEST is not set");
        return;
    }
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string json = slurp(std::string(base) + ".json");
    const std::string bin = slurp(std::string(base) + ".bin");
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(bin.data()), bin.size());
    const core::calculation_timing::ScopedMonotonicClock clock(&cl_clock);
    std::vector<double> core_ms;
    for (auto _ : state) {
        auto out = core::crosslog::compute_crosslog_derived_packed_direct(json, bytes);
        if (!out) {
            state.SkipWithError(out.error().c_str());
            return;
        }
        auto profile = core::json::decode_text<core::json::Value>(out->response_json);
        if (!profile) std::abort();
        core_ms.push_back(profile->find("profile")->find("coreMs")->to_double());
    }
    std::sort(core_ms.begin(), core_ms.end());
    state.counters["core_ms"] = core_ms[core_ms.size() / 2];
}
BENCHMARK(BM_CrossLogKernelRequestFile)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
