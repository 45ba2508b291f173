// The analysis pipeline applying a committed wind, against the same steps run directly on the
// session in the same iterations (x_direct), and the pipeline's peak memory growth over the
// bytes of the columns it writes (x_written; x_written_direct: the same for the steps run
// directly). Input: the race log of sailing-nmea/ repeated
// with shifted times to 1,000,000 rows (cog, sog, heel), 10 such logs.

#include "fleet_logs.hpp"
#include "race_fix_log.hpp"

#include "analyses/analysis_control/pipeline.hpp"
#include "analyses/wind_recompute.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "edits/mutation_projection.hpp"
#include "model/core_session.hpp"
#include "selection/entry.hpp"
#include "tests/portable_state_fixture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <malloc.h>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <set>
#include <string>
#include <vector>

namespace {

namespace core = tillerwise::core;
namespace ps = tillerwise::core::portable_state;
using core::model::CoreSession;

constexpr std::size_t kApRows = 1'000'000;
constexpr std::size_t kApLogs = 10;
constexpr double kApWind = 200.0;

ps::LeanLogSnapshot ap_log(const std::vector<tillerwise::bench::RaceFix>& fixes, const std::string& id) {
    const double span = fixes.back().ts - fixes.front().ts + 1000.0;
    return tillerwise::bench::race_fix_log(
        fixes, kApRows, id, "", 40.0, [&](std::size_t i) -> const auto& { return fixes[i % fixes.size()]; },
        [&](std::size_t i) { return fixes[i % fixes.size()].ts + span * static_cast<double>(i / fixes.size()); });
}

CoreSession* ap_session() {
    const auto fixes = tillerwise::bench::irene_race_fixes();
    if (fixes.size() < 2) return nullptr;
    ps::CoreStateSnapshot snapshot;
    snapshot.common_origin = ps::CommonOrigin{fixes.front().lat, fixes.front().lon};
    snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t i = 0; i < kApLogs; ++i) snapshot.logs.push_back(ap_log(fixes, "race" + std::to_string(i)));
    auto restored = CoreSession::from_snapshot(std::move(snapshot));
    if (!restored) std::abort();
    return new CoreSession(std::move(*restored));
}

double ap_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// A figure of /proc/self/status in bytes: "VmHWM:" (peak resident since the last reset) or
// "VmRSS:" (resident now).
uint64_t ap_status_bytes(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) == 0) return std::stoull(line.substr(name.size())) * 1024;
    }
    return 0;
}
// Resets the peak to the resident size now (where the kernel allows it).
void ap_reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5" << std::flush;
}

// Bytes of the buffers of `after` that `before` does not hold.
uint64_t ap_written_bytes(const CoreSession& before, const CoreSession& after) {
    std::set<const void*> old;
    for (const auto& log : before.logs()) {
        for (const auto& c : log.columns) old.insert(c.values.get());
    }
    uint64_t bytes = 0;
    for (const auto& log : after.logs()) {
        for (const auto& c : log.columns) {
            if (c.values && !old.count(c.values.get())) bytes += c.values->size() * ps::scalar_width(c.values->type());
            if (c.indexes && !old.count(c.values.get())) bytes += c.indexes->size() * 4;
        }
    }
    return bytes;
}

// An analysis control intent of the current contract, with its reason and wind.
core::analyses::AnalysisControlIntent ap_intent(std::string reason, double wind_deg) {
    core::analyses::AnalysisControlIntent intent;
    intent.contract_name = std::string(core::analyses::kAnalysisControlIntentContract);
    intent.contract_version = 1;
    intent.reason = std::move(reason);
    intent.wind_deg = wind_deg;
    return intent;
}

void BM_AnalysisPipelineVsSteps(benchmark::State& state) {
    static CoreSession* base = ap_session();
    if (!base) {
        state.SkipWithError("real race log not found");
        return;
    }
    core::analyses::AnalysisControlIntent intent = ap_intent("bench", kApWind);
    intent.commit_wind = true;
    double pipeline_ms = 0, direct_ms = 0, growth = 0, direct_growth = 0, written = 0;
    for (auto _ : state) {
        CoreSession piped = *base;
        // Freed heap goes back to the system first, so that the pipeline's growth shows.
        malloc_trim(0);
        ap_reset_peak();
        const uint64_t rss_before = ap_status_bytes("VmRSS:");
        const uint64_t peak_before = ap_status_bytes("VmHWM:");
        auto start = std::chrono::steady_clock::now();
        auto result = core::analyses::apply_analysis_control_intent(piped, intent);
        pipeline_ms += ap_ms(start);
        if (!result) std::abort();
        // The peak when the reset took (the peak was then the resident size), else what stays resident.
        const uint64_t peak_after = ap_status_bytes("VmHWM:");
        const double grown = peak_before <= rss_before + (uint64_t{64} << 20)
                     ? static_cast<double>(peak_after - rss_before)
                     : static_cast<double>(ap_status_bytes("VmRSS:") - rss_before);
        growth = std::max(growth, grown);
        written = static_cast<double>(ap_written_bytes(*base, piped));

        CoreSession direct = *base;
        malloc_trim(0);
        ap_reset_peak();
        const uint64_t direct_before = ap_status_bytes("VmRSS:");
        start = std::chrono::steady_clock::now();
        (void)core::edits::ensure_open_projection(direct);
        auto wind = core::analyses::run_wind_recompute(
            direct, core::analyses::recompute_analysis_wind(direct, direct.handle_order(), kApWind), true);
        auto selected = core::selection::get_selection_result(
            direct, core::analyses::build_analysis_selection_request(direct, intent, kApWind));
        direct_ms += ap_ms(start);
        if (!wind || !selected) std::abort();
        direct_growth = std::max(direct_growth, static_cast<double>(ap_status_bytes("VmHWM:") - direct_before));
        benchmark::DoNotOptimize(result->selection.selected_count);
    }
    state.counters["x_direct"] = pipeline_ms / direct_ms;
    state.counters["x_written"] = written > 0 ? growth / written : 0;
    state.counters["x_written_direct"] = written > 0 ? direct_growth / written : 0;
    state.counters["written_mb"] = written / 1e6;
}
BENCHMARK(BM_AnalysisPipelineVsSteps)->Unit(benchmark::kMillisecond)->Iterations(2);


// The wind direction suggestion the page asks for once a fleet is open (the detached analysis
// request with the SWD recommended, over every row of every boat), on the boats under
// TW_FLEET_LOGS (bench/fleet/boats.mjs's files). Each iteration runs on a fresh copy of the
// opened session, so no iteration reuses another's evidence. Counters: the request's median and
// the median of each stage of its timing profile; the recommendation (direction, confidence and
// evidence fingerprint) is written on stderr, to compare builds. `peak_mib`: the most resident
// memory during the request over what was resident before it (every block of 128 KiB or more
// mapped on its own, so that freed ones are given back), the median of the iterations.
void BM_AnalysisSwdFleetRecommendation(benchmark::State& state) {
    static CoreSession* base = tillerwise::bench::fleet_logs_session("TW_FLEET_LOGS");
    if (base == nullptr) {
        state.SkipWithError("TW_FLEET_LOGS is not set or its logs did not open");
        return;
    }
    core::analyses::AnalysisControlIntent intent = ap_intent("open:post_log_load", 64.0);
    intent.detached = true;
    intent.recommend_swd = true;
    const core::calculation_timing::ScopedMonotonicClock clock(+[] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    });
    std::vector<double> totals, peaks;
    std::map<std::string, std::vector<double>> stages;
    std::string answer;
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    for (auto _ : state) {
        state.PauseTiming();
        CoreSession copy = *base;
        malloc_trim(0);
        ap_reset_peak();
        const double resident = static_cast<double>(ap_status_bytes("VmRSS:"));
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        auto result = core::analyses::apply_analysis_control_intent(copy, intent);
        totals.push_back(ap_ms(start));
        peaks.push_back((static_cast<double>(ap_status_bytes("VmHWM:")) - resident) / 1048576.0);
        if (!result || !result->swd_recommendation) std::abort();
        const auto& r = *result->swd_recommendation;
        const std::string whole = core::json::encode_text(r);
        uint64_t hash = 1469598103934665603ull;
        for (const char c : whole) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
        char text[256];
        std::snprintf(text, sizeof text, "swd %.1f confidence %.6f retained %llu fingerprint %s, answer hash %016llx",
                      r.swd_deg.value_or(-1), r.confidence, static_cast<unsigned long long>(r.diagnostics.retained_samples),
                      r.diagnostics.source_fingerprint.value_or("-").c_str(), static_cast<unsigned long long>(hash));
        answer = text;
        for (const auto& d : result->selection.diagnostics) {
            if (std::getenv("TW_SWD_PROFILE") != nullptr) std::fprintf(stderr, "%s\n", d.message.c_str());
            auto profile = core::json::parse(d.message);
            if (!profile || !profile->is_object()) continue;
            const core::json::Value* list = profile->find("stages");
            if (list == nullptr || !list->is_array()) continue;
            for (const core::json::Value& stage : list->as_array()) {
                const core::json::Value* name = stage.find("stage");
                const core::json::Value* ms = stage.find("durationMs");
                if (name && ms && name->is_string() && ms->is_number()) stages[name->as_string()].push_back(ms->to_double());
            }
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["request_ms"] = median(totals);
    state.counters["peak_mib"] = median(peaks);
    for (const auto& [name, values] : stages) state.counters[name + "_ms"] = median(values);
    std::fprintf(stderr, "swd fleet %zu logs: %s\n", base->handle_order().size(), answer.c_str());
}
BENCHMARK(BM_AnalysisSwdFleetRecommendation)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
