// SW2 v4 container: open (against a plain copy of the file), encode under speed_first (against
// LZ4 + BLAKE3 + CRC-32C run over the same logical bytes) and full decode throughput.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <sys/resource.h>
#include <time.h>
#include <thread>
#include <vector>

#include "codec/blake3.hpp"
#include "codec/crc32c.hpp"
#include "codec/lz4_block.hpp"
#include "sw2_v4/columnar.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4_bench_data.hpp"

namespace {

using namespace tillerwise::core;
using namespace tillerwise::core::sw2_v4;
using namespace tillerwise::core::sw2_v4::bench;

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

// CPU time and minor page faults of the calling thread so far.
struct ThreadUsage {
    double cpu_s = 0.0;
    double faults = 0.0;
    static ThreadUsage now() {
        ThreadUsage u;
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        u.cpu_s = static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
        rusage r{};
        getrusage(RUSAGE_THREAD, &r);
        u.faults = static_cast<double>(r.ru_minflt);
        return u;
    }
};

// Warm: repeated encodes on one thread, after one untimed encode, so the writer's scratch is
// already mapped (the output bytes are new memory every time).
void BM_Sw2V4EncodeSpeedFirst_1M_40(benchmark::State& state) {
    const auto& log = encode_log();
    const auto policy = Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4);
    if (!encode_sw2_v4_columnar(log, policy, canonical_columnar_provenance())) state.SkipWithError("encode failed");
    double faults = 0.0;
    for (auto _ : state) {
        const ThreadUsage before = ThreadUsage::now();
        auto out = encode_sw2_v4_columnar(log, policy, canonical_columnar_provenance());
        faults += ThreadUsage::now().faults - before.faults;
        if (!out) state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(logical_bytes(log)));
    state.counters["page_faults"] = faults / double(state.iterations());
}
BENCHMARK(BM_Sw2V4EncodeSpeedFirst_1M_40)->Unit(benchmark::kMillisecond)->Iterations(5);

// Cold: each encode is the first one of a new thread, with no scratch of its own yet.
void BM_Sw2V4EncodeSpeedFirstCold_1M_40(benchmark::State& state) {
    const auto& log = encode_log();
    const auto policy = Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4);
    double cpu = 0.0, faults = 0.0;
    for (auto _ : state) {
        double seconds = 0.0;
        bool ok = true;
        std::thread first([&] {
            const ThreadUsage before = ThreadUsage::now();
            const auto start = std::chrono::steady_clock::now();
            auto out = encode_sw2_v4_columnar(log, policy, canonical_columnar_provenance());
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const ThreadUsage after = ThreadUsage::now();
            cpu += after.cpu_s - before.cpu_s;
            faults += after.faults - before.faults;
            ok = out.ok();
            benchmark::DoNotOptimize(out);
        });
        first.join();
        if (!ok) state.SkipWithError("encode failed");
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(logical_bytes(log)));
    state.counters["thread_cpu_ms"] = 1e3 * cpu / double(state.iterations());
    state.counters["page_faults"] = faults / double(state.iterations());
}
BENCHMARK(BM_Sw2V4EncodeSpeedFirstCold_1M_40)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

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
