// SW2 v4 container: open (against a plain copy of the file), encode under speed_first (against
// LZ4 + BLAKE3 + CRC-32C run over the same logical bytes) and full decode throughput.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codec/blake3.hpp"
#include "codec/crc32c.hpp"
#include "codec/lz4_block.hpp"
#include "sw2_v4/columnar.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"

namespace {

using namespace tillerwise::core;
using namespace tillerwise::core::sw2_v4;

template <typename T>
std::vector<uint8_t> as_bytes(const std::vector<T>& v) {
    std::vector<uint8_t> out(v.size() * sizeof(T));
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// A boat log with the three core sources and 37 dense value columns that change on every
// row: a third noisy (incompressible), the rest smooth or periodic (LZ4 shrinks them).
sw2::Sw2ParsedColumnar synthetic_log(uint32_t rows) {
    sw2::Sw2ParsedColumnar log;
    log.row_count = rows;
    std::vector<double> ts(rows), lat(rows), lon(rows);
    for (uint32_t r = 0; r < rows; ++r) {
        ts[r] = 1.7e12 + 100.0 * r;
        lat[r] = 54.3 + 1e-6 * r;
        lon[r] = 10.1 + 1e-3 * std::sin(r * 1e-4);
    }
    log.core_columns = {as_bytes(ts), as_bytes(lat), as_bytes(lon)};
    log.meta = json::Value::object();
    std::vector<float> v(rows);
    uint32_t x = 12345;
    for (int c = 0; c < 37; ++c) {
        for (uint32_t r = 0; r < rows; ++r) {
            if (c % 3 == 0) {
                x = x * 1664525u + 1013904223u;
                v[r] = static_cast<float>(x >> 8) / 1000.0f;
            } else if (c % 3 == 1) {
                v[r] = static_cast<float>(r % (5 + c)) * 0.25f;
            } else {
                v[r] = static_cast<float>(std::round(std::sin(r * 1e-3 + c) * 100.0) / 10.0 + r * 1e-3);
            }
        }
        std::string key = "value_" + std::to_string(100 + c);
        log.schema_columns.push_back(key);
        log.value_columns.push_back({key, "float32", as_bytes(v), rows});
    }
    return log;
}

const std::vector<uint8_t>& big_file() {
    static const std::vector<uint8_t> bytes = [] {
        auto out = encode_sw2_v4_columnar(synthetic_log(5'000'000), Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4),
                                          canonical_columnar_provenance());
        return out ? std::move(out->bytes) : std::vector<uint8_t>{};
    }();
    return bytes;
}

void BM_Sw2V4Open_5M_40(benchmark::State& state) {
    const auto& bytes = big_file();
    for (auto _ : state) {
        auto file = open_sw2_v4_bytes(bytes, kDefaultDecodedCacheBudget);
        if (!file) state.SkipWithError(file.error().c_str());
        benchmark::DoNotOptimize(file);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    state.counters["file_MiB"] = double(bytes.size()) / (1 << 20);
}
BENCHMARK(BM_Sw2V4Open_5M_40)->Unit(benchmark::kMillisecond);

// What open must stay within 1.2x of: one copy of the file into a fresh 4096-aligned buffer.
void BM_Sw2V4OpenBaselineMemcpy_5M_40(benchmark::State& state) {
    const auto& bytes = big_file();
    for (auto _ : state) {
        auto copy = std::make_shared<AlignedBuffer>(bytes.size(), 4096);
        std::memcpy(copy->data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy->data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_Sw2V4OpenBaselineMemcpy_5M_40)->Unit(benchmark::kMillisecond);

const sw2::Sw2ParsedColumnar& encode_log() {
    static const sw2::Sw2ParsedColumnar log = synthetic_log(1'000'000);
    return log;
}

uint64_t logical_bytes(const sw2::Sw2ParsedColumnar& log) {
    uint64_t n = log.core_columns.ts.size() * 3;
    for (const auto& c : log.value_columns) n += c.bytes.size();
    return n;
}

void BM_Sw2V4EncodeSpeedFirst_1M_40(benchmark::State& state) {
    const auto& log = encode_log();
    const auto policy = Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4);
    for (auto _ : state) {
        auto out = encode_sw2_v4_columnar(log, policy, canonical_columnar_provenance());
        if (!out) state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(logical_bytes(log)));
}
BENCHMARK(BM_Sw2V4EncodeSpeedFirst_1M_40)->Unit(benchmark::kMillisecond);

// The codec work alone: LZ4 over the value blocks of 64 KiB and more, BLAKE3 and CRC-32C over
// every logical byte.
void BM_Sw2V4EncodeBaselineCodecs_1M_40(benchmark::State& state) {
    const auto& log = encode_log();
    std::vector<const std::vector<uint8_t>*> blocks = {&log.core_columns.ts, &log.core_columns.lat, &log.core_columns.lon};
    for (const auto& c : log.value_columns) blocks.push_back(&c.bytes);
    for (auto _ : state) {
        codec::Blake3 hasher;
        uint32_t crc = 0;
        std::size_t compressed = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const auto& b = *blocks[i];
            if (i >= 3) compressed += codec::lz4_compress_block(b.data(), b.size()).size();
            hasher.update(b.data(), b.size());
            crc ^= codec::crc32c(b.data(), b.size());
        }
        benchmark::DoNotOptimize(hasher.finalize());
        benchmark::DoNotOptimize(crc);
        benchmark::DoNotOptimize(compressed);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(logical_bytes(log)));
}
BENCHMARK(BM_Sw2V4EncodeBaselineCodecs_1M_40)->Unit(benchmark::kMillisecond);

// Every source decoded and copied out (checksums and LZ4 included; a fresh handle each time).
void BM_Sw2V4FullDecode_1M_40(benchmark::State& state) {
    static const std::vector<uint8_t> bytes =
        encode_sw2_v4_columnar(encode_log(), Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4), canonical_columnar_provenance())
            ->bytes;
    auto opened = open_sw2_v4_bytes(bytes, 0);
    if (!opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto handle = (*opened)->share_with_empty_cache();
        auto log = to_columnar(**handle);
        if (!log) state.SkipWithError(log.error().c_str());
        benchmark::DoNotOptimize(log);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(logical_bytes(encode_log())));
}
BENCHMARK(BM_Sw2V4FullDecode_1M_40)->Unit(benchmark::kMillisecond);

}  // namespace
