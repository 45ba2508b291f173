// The byte-level race cut of the middle half of a 2,000,000-row, 20-column SW2 v4 log, beside
// its anchor: reading the source with the columnar decoder plus encoding the kept rows.

#include "race_cut/slice.hpp"
#include "sw2_v4/encode_request.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/reader.hpp"
#include "sw2_v4_bench_data.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace tillerwise::core;

// Times a race cut made directly on the encoded file, and separately the two halves of the longer
// way round: parsing the whole source, and encoding the kept rows. The sum of the two anchors is
// the figure to hold the cut against. All three start from one source file, encoded once in
// memory, and prepare their inputs before the timed loop.
constexpr uint32_t kRows = 2'000'000;
constexpr uint32_t kFrom = kRows / 4;
constexpr uint32_t kTo = kRows / 4 * 3;  // exclusive

const std::vector<uint8_t>& source_file() {
    static const std::vector<uint8_t> bytes = [] {
        auto out = sw2_v4::encode_sw2_v4_columnar(sw2_v4::bench::synthetic_log(kRows, 20),
                                                  sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4),
                                                  sw2_v4::canonical_columnar_provenance());
        return out ? std::move(out->bytes) : std::vector<uint8_t>{};
    }();
    return bytes;
}

race_cut::RaceCutSliceRequest middle_half() {
    race_cut::RaceCutSliceRequest r;
    r.contract_name = std::string(race_cut::kRaceCutSliceRequestName);
    r.contract_version = 1;
    // Row r is taken to be at 1.7e12 + 100 * r ms, which has to match the times in the synthetic
    // log. The end names the last kept row, 1,499,999, because `kTo` is exclusive: the range is
    // 1,700,050,000,000 to 1,700,149,999,900.
    r.from_ts_ms = 1.7e12 + 100.0 * kFrom;
    r.to_ts_ms = 1.7e12 + 100.0 * (kTo - 1);
    return r;
}

// The encode request of the kept rows, built outside the timed region.
sw2_v4::Sw2EncodeColumnarRequest kept_rows_request() {
    auto parsed = sw2_v4::parse_sw2_columnar_bytes(source_file(), std::nullopt);
    sw2_v4::Sw2EncodeColumnarRequest req;
    if (!parsed) return req;
    // Slices a column's raw bytes by row, so `width` must be the byte size of one value. At width
    // 8 the kept rows are bytes 4,000,000 to 12,000,000; at width 4, as for the value columns,
    // 2,000,000 to 6,000,000.
    const auto cut = [](const std::vector<uint8_t>& b, std::size_t width) {
        return std::vector<uint8_t>(b.begin() + std::ptrdiff_t(kFrom * width), b.begin() + std::ptrdiff_t(kTo * width));
    };
    req.row_count = kTo - kFrom;
    req.schema_columns = parsed->schema_columns;
    req.storage_mode_by_key = parsed->storage_mode_by_key;
    req.meta = parsed->meta;
    req.core_columns = {cut(parsed->core_columns.ts, 8), cut(parsed->core_columns.lat, 8), cut(parsed->core_columns.lon, 8)};
    for (const auto& c : parsed->value_columns) req.value_columns.push_back({c.key, c.type, cut(c.bytes, 4), kTo - kFrom});
    req.payload_mode = "compressed";
    return req;
}

void BM_RaceCutMiddleHalf_2M_20(benchmark::State& state) {
    const auto& bytes = source_file();
    const auto request = middle_half();
    for (auto _ : state) {
        auto cut = race_cut::cut_sw2_source_bytes(bytes, request);
        if (!cut) state.SkipWithError(cut.error().c_str());
        benchmark::DoNotOptimize(cut);
    }
}
BENCHMARK(BM_RaceCutMiddleHalf_2M_20)->Unit(benchmark::kMillisecond);

void BM_RaceCutAnchorParseSource_2M_20(benchmark::State& state) {
    const auto& bytes = source_file();
    for (auto _ : state) {
        auto parsed = sw2_v4::parse_sw2_columnar_bytes(bytes, std::nullopt);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_RaceCutAnchorParseSource_2M_20)->Unit(benchmark::kMillisecond);

void BM_RaceCutAnchorEncodeKept_1M_20(benchmark::State& state) {
    const auto request = kept_rows_request();
    // The same policy as the source file was written with, so the anchor encodes with the codec
    // the source already uses.
    const auto policy = sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4);
    for (auto _ : state) {
        auto out = sw2_v4::encode_sw2_v4_request(request, policy, 0.0);
        if (!out) state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_RaceCutAnchorEncodeKept_1M_20)->Unit(benchmark::kMillisecond);

}  // namespace
