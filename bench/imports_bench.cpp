// Import framework: the canonical columnar builder and the merge of two overlapping sources
// (half of the second source's rows duplicate the first's), per row of input.
#include <benchmark/benchmark.h>

#include "base/le_bytes.hpp"
#include "imports/import_merge.hpp"
#include "imports/road/canonical_columnar.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace tillerwise::core;
using namespace tillerwise::core::imports;

// Builds rows for indexes first to first + count - 1. A row depends on its index alone, so two
// calls with overlapping ranges give identical rows for the shared indexes; the merge benchmark
// gets its duplicates this way.
std::vector<ParsedTelemetryRow> rows(int64_t first, int64_t count) {
    static const char* const kKeys[] = {"SOG", "COG", "Heading", "Heel", "AWA", "AWS", "TWS", "TWA"};
    std::vector<ParsedTelemetryRow> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int64_t i = first; i < first + count; ++i) {
        ParsedTelemetryRow r;
        // Rows lie 100 ms apart in strictly rising order, which parsed() relies on when it
        // declares its rows ordered.
        r.time_ms = 1.7e12 + static_cast<double>(i) * 100.0;
        r.lat = 54.0 + std::sin(static_cast<double>(i) * 1e-4) * 0.01;
        r.lon = 10.0 + std::cos(static_cast<double>(i) * 1e-4) * 0.01;
        // The remainder keeps values between 0 and 35.9, and the factor k + 3 gives each key its
        // own step: at i = 100, SOG is 300 * 0.1 = 30, while COG is (400 % 360) * 0.1 = 4.
        for (int k = 0; k < 8; ++k) r.values.emplace_back(kKeys[k], static_cast<float>((i * (k + 3)) % 360) * 0.1f);
        out.push_back(std::move(r));
    }
    return out;
}

NativeParsedImport parsed(int64_t first, int64_t count) {
    CanonicalColumnarInput input;
    input.provider_id = "bench";
    input.file_source_label = "Bench";
    input.rows_ordered = true;
    auto built = build_canonical_columnar(std::move(input), rows(first, count));
    return std::move(built).value();
}

// The result is destroyed at the end of the loop body with the timer running, so its release
// counts towards the time.
void BM_BuildCanonicalColumnar(benchmark::State& state) {
    const int64_t n = state.range(0);
    const std::vector<ParsedTelemetryRow> input = rows(0, n);
    for (auto _ : state) {
        state.PauseTiming();
        // The builder takes its rows by move, so each iteration needs a fresh copy, made while the
        // timer is paused.
        std::vector<ParsedTelemetryRow> copy = input;
        CanonicalColumnarInput in;
        in.provider_id = "bench";
        in.file_source_label = "Bench";
        state.ResumeTiming();
        auto built = build_canonical_columnar(std::move(in), std::move(copy));
        benchmark::DoNotOptimize(built);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BuildCanonicalColumnar)->Arg(200'000)->Unit(benchmark::kMillisecond);

void BM_MergeOverlappingSources(benchmark::State& state) {
    const int64_t n = state.range(0);
    const NativeParsedImport a = parsed(0, n);
    // Starts halfway through a's range: with n = 500,000, a covers indexes 0 to 499,999 and b
    // covers 250,000 to 749,999, so 250,000 rows occur in both.
    const NativeParsedImport b = parsed(n / 2, n);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ParsedImportSource> sources;
        // The merge consumes its sources; a and b stay intact and are copied again outside the
        // timing.
        sources.push_back(ParsedImportSource{"a", a});
        sources.push_back(ParsedImportSource{"b", b});
        state.ResumeTiming();
        auto merged = merge_native_import_core(std::move(sources), std::nullopt);
        benchmark::DoNotOptimize(merged);
    }
    // Counts input rows from both sources, duplicates included: 1,000,000 per iteration for n =
    // 500,000.
    state.SetItemsProcessed(state.iterations() * 2 * n);
}
BENCHMARK(BM_MergeOverlappingSources)->Arg(500'000)->Unit(benchmark::kMillisecond);

}  // namespace
