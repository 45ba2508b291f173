// Maneuver graph and maneuver track window payloads over 5 logs at 10 Hz with a tack every
// minute (sog, heel, cog and twa columns), the event-set cache emptied before each payload so
// that every call builds its maneuvers afresh. Each pair is timed in the same iterations, in
// alternating order, and compared by the fastest run of each side (the machine is shared).
//
// BM_ManeuverGraph4VsTwoMetrics: in the same iterations, the graph payload of 4 metrics and of 2
//   metrics over the same 500 maneuvers; `x_4_over_2` is their time ratio (target: at most 2.3).
// BM_ManeuverTrack500Vs250: in the same iterations, the track payload of 500 and of 250
//   maneuvers; `x_500_over_250` is their time ratio (target: at most 2.5).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/maneuver_visuals/visual_snapshot.hpp"
#include "windows/maneuver_visuals/graph_window.hpp"
#include "windows/maneuver_visuals/track_window.hpp"

namespace core = tillerwise::core;
using core::model::CoreSession;

namespace {

constexpr int kManeuverBenchLogs = 5;

// Each log tacks every minute from kVisualT0 on, port to starboard and back, `tacks` times.
CoreSession maneuver_bench_session(int tacks_per_log) {
    std::vector<core::testing::VisualLog> logs;
    for (int b = 0; b < kManeuverBenchLogs; ++b) {
        core::testing::VisualLog log;
        log.log_id = "boat" + std::to_string(b);
        log.metadata_members = R"(,"teamName":"Team )" + std::to_string(b) + "\"";
        log.step_ms = 100;
        log.rows = static_cast<uint64_t>((tacks_per_log + 2) * 600);
        log.xy = [b](double t) {
            const double local = t - 60.0 * std::round(t / 60.0);
            const double side = std::fmod(std::fabs(std::round(t / 60.0)), 2.0) == 0 ? 1.0 : -1.0;
            return std::make_pair(3.0 * b + 2.5 * side * std::fabs(local), 2.5 * t);
        };
        log.values = {{"sog", [](double t) { return 7 - 3 * std::exp(-std::pow(t - 60 * std::round(t / 60), 2) / 20); }},
                      {"heel", [](double t) { return 20 * std::tanh((t - 60 * std::round(t / 60)) / 4); }},
                      {"cog", [](double t) { return std::fmod(360 + 40 * std::tanh(std::sin(t * 3.14159 / 60) * 4), 360); }},
                      {"twa", [](double t) { return 40 * std::tanh(std::sin(t * 3.14159 / 60) * 4); }}};
        std::vector<core::json::Value> tacks;
        for (int k = 0; k < tacks_per_log; ++k) {
            tacks.push_back(core::testing::visual_event(
                "tack", core::testing::kVisualT0 + 60000.0 * k,
                {{"fromTack", core::json::Value::string(k % 2 == 0 ? "P" : "S")},
                 {"toTack", core::json::Value::string(k % 2 == 0 ? "S" : "P")}}));
        }
        log.maneuver_data = core::testing::visual_dataset({{"tack", std::move(tacks)}});
        logs.push_back(std::move(log));
    }
    auto session = CoreSession::from_snapshot(core::testing::visual_snapshot(logs));
    if (!session) std::abort();
    return std::move(*session);
}

// The fastest seconds of each of two payload calls over the iterations, in alternating order,
// each after emptying its session's event-set cache.
struct ManeuverBenchPair {
    double a_s = 1e300;
    double b_s = 1e300;
};

template <typename RunA, typename RunB>
ManeuverBenchPair maneuver_bench_fastest(benchmark::State& state, CoreSession& a, RunA&& run_a, CoreSession& b,
                                         RunB&& run_b) {
    auto seconds = [](CoreSession& session, auto& run) {
        session.analysis_caches_mut().maneuver_visual_event_set.reset();
        const auto t0 = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    ManeuverBenchPair out;
    uint64_t round = 0;
    for (auto _ : state) {
        if (round++ % 2 == 0) {
            out.a_s = std::min(out.a_s, seconds(a, run_a));
            out.b_s = std::min(out.b_s, seconds(b, run_b));
        } else {
            out.b_s = std::min(out.b_s, seconds(b, run_b));
            out.a_s = std::min(out.a_s, seconds(a, run_a));
        }
    }
    return out;
}

void BM_ManeuverGraph4VsTwoMetrics(benchmark::State& state) {
    CoreSession session = maneuver_bench_session(100);
    core::windows::ManeuverGraphWindowRequest request;
    request.contract_name = std::string(core::windows::kManeuverGraphWindowRequestContractName);
    request.contract_version = 1;
    request.common.active_type = "tack";
    core::windows::ManeuverGraphWindowRequest two = request;
    request.metric_entries = {"sog", "heel", "cog", "twa"};
    two.metric_entries = {"sog", "heel"};
    auto graph = [&](const core::windows::ManeuverGraphWindowRequest& r, std::size_t panes) {
        return [&session, &r, panes] {
            auto result = core::windows::prepare_maneuver_graph_window_payload(session, r);
            if (!result || result->payload.maneuver_count != 500 || result->payload.panes.size() != panes) std::abort();
            benchmark::DoNotOptimize(result->packed.data());
        };
    };
    const ManeuverBenchPair t = maneuver_bench_fastest(state, session, graph(request, 4), session, graph(two, 2));
    state.counters["x_4_over_2"] = t.a_s / t.b_s;
    state.counters["ms_4"] = t.a_s * 1000;
    state.counters["ms_2"] = t.b_s * 1000;
}
BENCHMARK(BM_ManeuverGraph4VsTwoMetrics)->Unit(benchmark::kMillisecond)->Iterations(25);

void BM_ManeuverTrack500Vs250(benchmark::State& state) {
    CoreSession large = maneuver_bench_session(100);
    CoreSession small = maneuver_bench_session(50);
    core::windows::ManeuverTrackWindowRequest request;
    request.contract_name = std::string(core::windows::kManeuverTrackWindowRequestContractName);
    request.contract_version = 1;
    request.common.active_type = "tack";
    request.same_side = true;
    for (int k = 0; k < 100; k += 3) {
        request.common.selected_event_ids.push_back("boat1|" + std::to_string(1700000000000 + 60000LL * k));
    }
    auto track = [&](CoreSession& session, uint64_t maneuvers) {
        return [&session, &request, maneuvers] {
            auto result = core::windows::prepare_maneuver_track_window_payload(session, request);
            if (!result || result->payload.maneuver_count != maneuvers) std::abort();
            benchmark::DoNotOptimize(result->packed.data());
        };
    };
    const ManeuverBenchPair t = maneuver_bench_fastest(state, large, track(large, 500), small, track(small, 250));
    state.counters["x_500_over_250"] = t.a_s / t.b_s;
    state.counters["ms_500"] = t.a_s * 1000;
    state.counters["ms_250"] = t.b_s * 1000;
}
BENCHMARK(BM_ManeuverTrack500Vs250)->Unit(benchmark::kMillisecond)->Iterations(25);

}  // namespace
