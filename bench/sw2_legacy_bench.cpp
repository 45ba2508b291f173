// SW2 version 3 reads on a 200,000-row log (about 5.5 hours at 10 Hz) with twelve dense value
// columns and one change series: the metadata summary, the whole columnar decode (raw and gzip
// payloads), a decode that keeps two value columns, and the in-place boat-number rewrite.
#include <benchmark/benchmark.h>

#include "../tillerwise-core/tests/sw2_legacy_fixture.hpp"
#include "sw2_v4/legacy_rewrite.hpp"
#include "sw2_v4/reader.hpp"

#include <cmath>
#include <random>

namespace {

using namespace tillerwise::core::sw2;
using namespace tillerwise::core::sw2_v4;
using testing::Bytes;

constexpr uint32_t kRows = 200000;

Bytes make_log(bool gzip) {
    testing::LegacyFileSpec spec;
    spec.version = 3;
    spec.rows = kRows;
    spec.gzip = gzip;
    spec.dictionary = {testing::text_entry(1, "Bench team"), testing::int_entry(15, 3)};
    spec.columns = testing::core_columns(kRows);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (int c = 0; c < 12; ++c) {
        std::vector<float> values(kRows);
        for (uint32_t i = 0; i < kRows; ++i) values[i] = 10.0f + float(c) + std::sin(float(i) * 0.001f) + noise(rng);
        spec.columns.push_back({"Value " + std::to_string(c), 1, 3, testing::f32s(values), {}});
    }
    std::vector<float> legs;
    std::vector<int32_t> rows;
    for (int32_t i = 0; i < int32_t(kRows); i += 20000) {
        rows.push_back(i);
        legs.push_back(float(legs.size() + 1));
    }
    spec.columns.push_back({"leg", 2, 3, testing::f32s(legs), testing::i32s(rows)});
    return testing::write_legacy_sw2(spec);
}

const Bytes& log_file(bool gzip) {
    static const Bytes raw = make_log(false);
    static const Bytes gz = make_log(true);
    return gzip ? gz : raw;
}

void BM_Sw2LegacyMetaSummary(benchmark::State& state) {
    const Bytes& file = log_file(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(parse_sw2_meta_bytes(ByteSpan(file)));
}
BENCHMARK(BM_Sw2LegacyMetaSummary)->Arg(0)->Arg(1);

void BM_Sw2LegacyColumnar(benchmark::State& state) {
    const Bytes& file = log_file(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(parse_sw2_columnar_bytes(ByteSpan(file), std::nullopt));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
    state.counters["rows/s"] = benchmark::Counter(double(kRows) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sw2LegacyColumnar)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Sw2LegacyColumnarKeepTwo(benchmark::State& state) {
    const Bytes& file = log_file(false);
    const std::vector<std::string> keep = {"value_3", "leg"};
    for (auto _ : state) benchmark::DoNotOptimize(parse_sw2_columnar_bytes(ByteSpan(file), keep));
}
BENCHMARK(BM_Sw2LegacyColumnarKeepTwo)->Unit(benchmark::kMillisecond);

void BM_Sw2LegacyBoatNumberRewrite(benchmark::State& state) {
    const Bytes& file = log_file(true);
    for (auto _ : state) benchmark::DoNotOptimize(rewrite_sw2_boat_number_bytes(ByteSpan(file), 9));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_Sw2LegacyBoatNumberRewrite)->Unit(benchmark::kMillisecond);

}  // namespace
