// Window helpers: metric aggregates over a 1,000,000-row column, canonical float digest feeds
// against plain SHA-256 over the same bytes, and fixed-decimal number text.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "codec/sha256.hpp"
#include "imports/archive_incremental/archive_incremental.hpp"
#include "model/numeric_presentation.hpp"
#include "model/reads/table_metric_aggregate.hpp"

namespace core = tillerwise::core;
namespace agg = tillerwise::core::model;

namespace {

constexpr std::size_t kRows = 1'000'000;

struct Columns {
    core::model::ResidentMetricColumn values;
    core::model::ResidentMetricColumn ts;
};

core::model::ResidentMetricColumn dense(const std::vector<double>& v) {
    core::model::ResidentMetricColumn c;
    c.row_count = v.size();
    c.sample_count = v.size();
    c.values = std::make_shared<const core::portable_state::TypedBuffer>(core::portable_state::TypedBuffer::of(v));
    return c;
}

const Columns& columns() {
    static const Columns data = [] {
        std::mt19937 rng(7);
        std::normal_distribution<double> heading(20.0, 15.0);
        std::vector<double> values(kRows), ts(kRows);
        for (std::size_t r = 0; r < kRows; ++r) {
            values[r] = r % 97 == 0 ? std::nan("") : heading(rng);
            ts[r] = 1.7e12 + 100.0 * static_cast<double>(r);
        }
        return Columns{dense(values), dense(ts)};
    }();
    return data;
}

void BM_Aggregate(benchmark::State& state) {
    const Columns& c = columns();
    const auto mode = static_cast<agg::MetricAggregateMode>(state.range(0));
    const bool circular = state.range(1) != 0;
    const agg::AggregateValueSource source = agg::AggregateValueSource::of_column(c.values, &c.ts);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            agg::aggregate_metric_values(source, {{0, kRows}}, kRows, mode, std::nullopt, false, circular));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows));
}
BENCHMARK(BM_Aggregate)
    ->ArgNames({"mode", "circular"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Unit(benchmark::kMillisecond);

const std::vector<double>& digest_values() {
    static const std::vector<double> data = [] {
        std::mt19937_64 rng(3);
        std::vector<double> out(std::size_t{1} << 17);  // 1 MiB
        for (auto& v : out) v = static_cast<double>(rng() % 100000) * 0.01;
        return out;
    }();
    return data;
}

void BM_Sha256Plain(benchmark::State& state) {
    const auto& v = digest_values();
    for (auto _ : state) {
        core::codec::Sha256 h;
        h.update(v.data(), v.size() * 8);
        benchmark::DoNotOptimize(h.finish());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(v.size() * 8));
}
BENCHMARK(BM_Sha256Plain);

void BM_CanonicalF64Values(benchmark::State& state) {
    const auto& v = digest_values();
    for (auto _ : state) {
        core::codec::Sha256 h;
        core::imports::archive_incremental::hash_canonical_f64_values(h, v);
        benchmark::DoNotOptimize(h.finish());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(v.size() * 8));
}
BENCHMARK(BM_CanonicalF64Values);

void BM_CanonicalF32BytesUnaligned(benchmark::State& state) {
    const auto& v = digest_values();
    std::vector<uint8_t> bytes(v.size() * 8 + 1);
    std::memcpy(bytes.data() + 1, v.data(), v.size() * 8);
    const std::span<const uint8_t> view = std::span<const uint8_t>(bytes).subspan(1);
    for (auto _ : state) {
        core::codec::Sha256 h;
        core::imports::archive_incremental::hash_canonical_f32_bytes(h, view);
        benchmark::DoNotOptimize(h.finish());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(view.size()));
}
BENCHMARK(BM_CanonicalF32BytesUnaligned);

void BM_FormatNumericText(benchmark::State& state) {
    const auto& v = digest_values();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(core::model::format_numeric_text(2, true, v[i] - 500.0));
        i = (i + 1) & (v.size() - 1);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FormatNumericText);

}  // namespace
