// Throughput of the hashing codecs on 1 MiB buffers.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/blake3.hpp"
#include "codec/crc32c.hpp"
#include "codec/sha256.hpp"

namespace codec = tillerwise::core::codec;

namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;

const std::vector<uint8_t>& buffer() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> out(kBufferSize);
        std::mt19937 rng(1);
        for (auto& b : out) b = static_cast<uint8_t>(rng());
        return out;
    }();
    return data;
}

void BM_Crc32c(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(codec::crc32c(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Crc32c);

void BM_Sha256(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(codec::sha256(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha256);

void BM_Blake3(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(codec::blake3(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Blake3);

// Streaming in 4 KiB pieces, as a file reader would feed the hasher.
void BM_Blake3Streamed4K(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) {
        codec::Blake3 hasher;
        for (std::size_t at = 0; at < data.size(); at += 4096) hasher.update(data.data() + at, 4096);
        benchmark::DoNotOptimize(hasher.finalize());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Blake3Streamed4K);

}  // namespace
