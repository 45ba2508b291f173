// Restoring a session from a portable state snapshot as the page sends it: 10 logs of 200,000
// rows and 20 columns (the six core columns and 14 value columns of every scalar type), the
// buffers as hexadecimal text. Reports the hex text throughput and the peak memory that the
// decode and restore add above the request text, against the decoded column bytes.

#include "json/record.hpp"
#include "model/core_session.hpp"
#include "portable_state/snapshot.hpp"
#include "tests/portable_state_fixture.hpp"
#include "heap_in_use.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <sys/resource.h>
#include <string>

namespace {

namespace core = tillerwise::core;
using tillerwise::bench::heap_in_use;
using core::Err;
using core::Result;

struct RestoreInput {
    std::string text;
    uint64_t hex_bytes = 0;
    uint64_t decoded_bytes = 0;
};

const RestoreInput& restore_input() {
    static const RestoreInput input = [] {
        RestoreInput in;
        std::vector<std::string> ids;
        for (int i = 0; i < 10; ++i) ids.push_back("log-" + std::to_string(i));
        core::testing::LogShape shape;
        shape.rows = 200000;
        shape.value_columns = 14;
        shape.extras = false;
        const auto snapshot = core::testing::generated_snapshot(ids, shape);
        for (const auto& log : snapshot.logs) {
            for (const auto& buffer : log.buffers) {
                in.hex_bytes += buffer.data_hex.text_size();
                in.decoded_bytes += buffer.byte_length;
            }
        }
        in.text = core::json::encode_text(snapshot);
        return in;
    }();
    return input;
}

// Resident set size and its peak, in bytes, from /proc (0 where unavailable).
uint64_t proc_status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n + 1)) * 1024;
    }
    return 0;
}
// Starts a new peak at the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

Result<core::model::CoreSession, core::diagnostics::SessionDiagnostics> restore_once(const RestoreInput& input,
                                                                                   benchmark::State& state) {
    auto snapshot = core::json::decode_text<core::portable_state::CoreStateSnapshot>(input.text);
    if (!snapshot) {
        state.SkipWithError(snapshot.error().text().c_str());
        return Err<core::diagnostics::SessionDiagnostics>{{}};
    }
    auto session = core::model::CoreSession::from_snapshot(std::move(*snapshot));
    if (!session) state.SkipWithError(session.error().front().message.c_str());
    return session;
}

void set_counters(benchmark::State& state, const RestoreInput& input) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.hex_bytes));
    state.counters["hex_MB"] = static_cast<double>(input.hex_bytes) / 1e6;
    state.counters["decoded_MB"] = static_cast<double>(input.decoded_bytes) / 1e6;
}

// Warm: throughput with the heap already grown, as in a process that has restored before: one
// restore before the timed ones. The memory run below is the cold figure: every page of each
// of its restores is fresh.
double thread_page_faults() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return static_cast<double>(r.ru_minflt);
}

void BM_PortableStateRestore(benchmark::State& state) {
    const RestoreInput& input = restore_input();
    if (!restore_once(input, state)) return;
    double faults = 0.0;
    for (auto _ : state) {
        const double faults_before = thread_page_faults();
        auto session = restore_once(input, state);
        faults += thread_page_faults() - faults_before;
        if (!session) return;
        benchmark::DoNotOptimize(session->log(10));
        state.PauseTiming();
        { auto released = std::move(*session); }
        state.ResumeTiming();
    }
    set_counters(state, input);
    state.counters["page_faults"] = faults / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PortableStateRestore)->Unit(benchmark::kMillisecond)->Iterations(5);

// Memory above the request text, two ways: heap bytes in use after decoding and after the
// restore (the restore shares the decoded buffers, so the larger of the two is the peak), and
// the resident-set peak over the whole restore with large blocks mapped and unmapped at once
// (so that freed memory does not stay resident and every page of the run is fresh).
void BM_PortableStateRestoreMemory(benchmark::State& state) {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    const RestoreInput& input = restore_input();
    uint64_t heap_peak = 0;
    uint64_t rss_peak = 0;
    double faults = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        core::portable_state::release_recycled_aligned_bytes();
        malloc_trim(0);
        reset_peak_rss();
        const uint64_t rss_before = proc_status_kb("VmRSS:");
        const uint64_t heap_before = heap_in_use();
        const double faults_before = thread_page_faults();
        state.ResumeTiming();
        auto snapshot = core::json::decode_text<core::portable_state::CoreStateSnapshot>(input.text);
        if (!snapshot) {
            state.SkipWithError(snapshot.error().text().c_str());
            return;
        }
        const uint64_t heap_decoded = heap_in_use();
        auto session = core::model::CoreSession::from_snapshot(std::move(*snapshot));
        if (!session) {
            state.SkipWithError(session.error().front().message.c_str());
            return;
        }
        const uint64_t heap_restored = heap_in_use();
        state.PauseTiming();
        faults += thread_page_faults() - faults_before;
        const uint64_t rss = proc_status_kb("VmHWM:");
        if (rss > rss_before) rss_peak = std::max(rss_peak, rss - rss_before);
        heap_peak = std::max({heap_peak, heap_decoded - heap_before, heap_restored - heap_before});
        { auto released = std::move(*session); }
        state.ResumeTiming();
    }
    set_counters(state, input);
    const double decoded = static_cast<double>(input.decoded_bytes);
    state.counters["text_MB"] = static_cast<double>(input.text.size()) / 1e6;
    state.counters["heap_above_text_MB"] = static_cast<double>(heap_peak) / 1e6;
    state.counters["heap_per_decoded"] = static_cast<double>(heap_peak) / decoded;
    state.counters["rss_above_text_MB"] = static_cast<double>(rss_peak) / 1e6;
    state.counters["rss_per_decoded"] = static_cast<double>(rss_peak) / decoded;
    state.counters["page_faults"] = faults / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PortableStateRestoreMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
