// LZ4 block compress/decompress and inflate throughput on ~4 MiB of a synthetic boat log, and LZ4
// compression against liblz4 on the column bytes the SW2 v4 encoder compresses.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <random>
#include <vector>

#include "codec/inflate.hpp"
#include "codec/lz4_block.hpp"
#include "sw2_v4_bench_data.hpp"

namespace {

using tillerwise::core::codec::inflate_gzip;
using tillerwise::core::codec::inflate_raw;
using tillerwise::core::codec::inflate_zlib;
using tillerwise::core::codec::lz4_compress_block;
using tillerwise::core::codec::lz4_compress_block_into;
using tillerwise::core::codec::lz4_decompress_block_into;

// 4 << 20 is 4,194,304 bytes. The log is cut to exactly this length, and the inflate benchmarks
// both hand the number to the decoder and count it as the bytes of one pass, so the log and the
// constant must change together.
constexpr std::size_t kSize = 4 << 20;

// CSV-like log lines: a time counter, slowly wandering position, noisy speed and angles.
const std::vector<uint8_t>& sensor_log() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The benchmarks call it before their timed loop, which keeps the building out of the
    // figures.
    static const std::vector<uint8_t> data = [] {
        static const char* const kSails[] = {"main", "jib", "genoa", "spinnaker", "reefed"};
        std::mt19937 rng(2024);
        std::vector<uint8_t> out;
        // The loop stops at the first line that reaches kSize, so it overshoots by less than one
        // line. The 160 spare bytes, the size of `line`, hold that overshoot without a
        // reallocation.
        out.reserve(kSize + 160);
        unsigned t = 0;
        double lat = 54.32, lon = 10.15;
        while (out.size() < kSize) {
            // A draw of 0 to 20 becomes a step of -10 to 10 units of 0.00001 degree: a 3 gives
            // -0.00007. The cast to int comes before the subtraction, because the generator's type
            // is unsigned and 3 - 10 would wrap to a huge number.
            lat += double(int(rng() % 21) - 10) * 1e-5;
            lon += double(int(rng() % 21) - 10) * 1e-5;
            char line[160];
            // A line looks like "000012,54.32004,10.14991,sog=6.3,cog=045,awa=-37,sail=jib".
            // snprintf returns the length without the closing null, so the insert below leaves the
            // null out of the log.
            const int n = std::snprintf(line, sizeof line, "%06u,%.5f,%.5f,sog=%u.%u,cog=%03u,awa=%d,sail=%s\n", t++,
                                        lat, lon, unsigned(rng() % 9), unsigned(rng() % 10), unsigned(rng() % 360),
                                        int(rng() % 181) - 90, kSails[rng() % 5]);
            out.insert(out.end(), line, line + n);
        }
        // Cuts the overshoot, usually in the middle of the last line, so the log's tail need not
        // be a full record.
        out.resize(kSize);
        return out;
    }();
    return data;
}

// Packs the whole log with zlib, so that the decoders read input which another library wrote.
// `window_bits` chooses the wrapper as well as the window: -15 gives raw deflate, 15 a zlib
// stream, and 31 (15 + 16) a gzip stream.
std::vector<uint8_t> zlib_pack(int level, int window_bits) {
    const std::vector<uint8_t>& data = sensor_log();
    z_stream s{};
    deflateInit2(&s, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is asked after deflateInit2 because the bound depends on the level and wrapper
    // set there. With that much room a single deflate call with Z_FINISH can take all the input
    // and end the stream, so no output loop is needed.
    std::vector<uint8_t> out(deflateBound(&s, data.size()) + 64);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = unsigned(data.size());
    s.next_out = out.data();
    s.avail_out = unsigned(out.size());
    deflate(&s, Z_FINISH);
    // Shrinks the buffer from the bound to the bytes really written. The callers use size() both
    // as the length of the stream and as the divisor of their ratio.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

void BM_Lz4CompressBlock(benchmark::State& state) {
    const std::vector<uint8_t>& data = sensor_log();
    // Allocated once at the worst-case size, so the loop times compression alone and the result
    // can be read with `*` without a test.
    std::vector<uint8_t> dst(tillerwise::core::codec::lz4_compress_bound(data.size()));
    std::size_t packed = 0;
    for (auto _ : state) {
        packed = *lz4_compress_block_into(data.data(), data.size(), dst);
        benchmark::DoNotOptimize(dst.data());
    }
    // Counts the bytes that went in, not the packed ones, so the rate stays comparable when the
    // compression ratio changes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    state.counters["ratio"] = double(data.size()) / double(packed);
}
BENCHMARK(BM_Lz4CompressBlock)->Unit(benchmark::kMillisecond);

void BM_Lz4DecompressBlock(benchmark::State& state) {
    const std::vector<uint8_t>& data = sensor_log();
    // The block comes from our own compressor, outside the loop. This run therefore times the
    // decoder on our blocks and does not check it against blocks from liblz4.
    const std::vector<uint8_t> block = lz4_compress_block(data.data(), data.size());
    std::vector<uint8_t> out(data.size());
    for (auto _ : state) {
        if (!lz4_decompress_block_into(block.data(), block.size(), out).ok()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Lz4DecompressBlock)->Unit(benchmark::kMillisecond);

// Every column of the SW2 v4 benchmark log (250,000 rows: three f64 core columns, 37 f32 value
// columns, smooth, periodic and noisy), compressed one column at a time by our compressor and by
// liblz4 at its default level (acceleration 1), in turn and in alternating order. `x_liblz4` is our
// speed over liblz4's; liblz4 must decode our blocks.
void BM_Lz4CompressColumnsVsLiblz4(benchmark::State& state) {
    // `columns` holds pointers into this object, so it must live, unchanged, until the last timed
    // pass. With the counts above, one pass covers 3 x 250,000 x 8 + 37 x 250,000 x 4 = 43,000,000
    // bytes.
    const tillerwise::core::sw2::Sw2ParsedColumnar log = tillerwise::core::sw2_v4::bench::synthetic_log(250'000);
    std::vector<const std::vector<uint8_t>*> columns = {&log.core_columns.ts, &log.core_columns.lat, &log.core_columns.lon};
    for (const auto& c : log.value_columns) columns.push_back(&c.bytes);
    // The largest column sizes the two shared buffers, so that no column needs an allocation of
    // its own during the timing.
    std::size_t total = 0, largest = 0;
    for (const auto* c : columns) {
        total += c->size();
        largest = std::max(largest, c->size());
    }
    std::vector<uint8_t> dst(tillerwise::core::codec::lz4_compress_bound(largest));
    std::vector<uint8_t> check(largest);
    std::size_t ours_packed = 0, theirs_packed = 0;
    // An untimed pass first: each column is packed by both compressors to get the ratios, and our
    // block is decoded by liblz4. A speed is reported only if all columns come back intact.
    for (const auto* c : columns) {
        const std::size_t n = *lz4_compress_block_into(c->data(), c->size(), dst);
        const int back = LZ4_decompress_safe(reinterpret_cast<const char*>(dst.data()), reinterpret_cast<char*>(check.data()),
                                             int(n), int(check.size()));
        // LZ4_decompress_safe returns a negative number for a malformed block, so the lengths are
        // compared as int. The bytes are compared only once the length is right.
        if (back != int(c->size()) || std::memcmp(check.data(), c->data(), c->size()) != 0) {
            state.SkipWithError("liblz4 does not decode our block");
            // SkipWithError only marks the run as failed and does not leave the function, so the
            // return is needed to keep the timing from running.
            return;
        }
        ours_packed += n;
        // Overwrites our block in `dst`, so this must come after the decode check above.
        theirs_packed += std::size_t(LZ4_compress_default(reinterpret_cast<const char*>(c->data()),
                                                          reinterpret_cast<char*>(dst.data()), int(c->size()),
                                                          int(dst.size())));
    }
    double ours = 0, theirs = 0;
    bool ours_first = true;
    // Both lambdas write into the same `dst` and add to a running total, so the two compressors
    // work on the same memory and differ only in the call between the clock readings.
    const auto time_ours = [&](const std::vector<uint8_t>& c) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(*lz4_compress_block_into(c.data(), c.size(), dst));
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    const auto time_theirs = [&](const std::vector<uint8_t>& c) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(LZ4_compress_default(reinterpret_cast<const char*>(c.data()),
                                                      reinterpret_cast<char*>(dst.data()), int(c.size()), int(dst.size())));
        theirs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        for (const auto* c : columns) {
            if (ours_first) {
                time_ours(*c);
                time_theirs(*c);
            } else {
                time_theirs(*c);
                time_ours(*c);
            }
            // Whoever goes second finds the column already in the processor's cache. Swapping the
            // order after each column keeps that advantage from going to one side throughout.
            ours_first = !ours_first;
        }
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(total);
    state.counters["ours_GBps"] = bytes / ours / 1e9;
    state.counters["liblz4_GBps"] = bytes / theirs / 1e9;
    // Both sides packed the same bytes, so the ratio of speeds is the inverse ratio of times: 3 s
    // for liblz4 against 2 s for ours gives 1.5, and above 1 means ours is faster.
    state.counters["x_liblz4"] = theirs / ours;
    state.counters["ours_ratio"] = double(total) / double(ours_packed);
    state.counters["liblz4_ratio"] = double(total) / double(theirs_packed);
}
BENCHMARK(BM_Lz4CompressColumnsVsLiblz4)->Unit(benchmark::kMillisecond);

// Inflate throughput counts output bytes. Argument: zlib level of the input.
void BM_InflateRaw(benchmark::State& state) {
    // Raw deflate has neither header nor checksum, so this run shows the decoding without the cost
    // of verifying a sum.
    const std::vector<uint8_t> packed = zlib_pack(int(state.range(0)), -15);
    for (auto _ : state) {
        auto out = inflate_raw(packed.data(), packed.size(), kSize);
        if (!out.ok()) state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
    state.counters["ratio"] = double(kSize) / double(packed.size());
}
BENCHMARK(BM_InflateRaw)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

void BM_InflateZlib(benchmark::State& state) {
    // The same level as the middle raw run, now in the zlib wrapper, whose trailer is an Adler-32
    // of the output.
    const std::vector<uint8_t> packed = zlib_pack(6, 15);
    for (auto _ : state) {
        auto out = inflate_zlib(packed.data(), packed.size(), kSize);
        if (!out.ok()) state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond);

void BM_InflateGzip(benchmark::State& state) {
    // 31 asks zlib for the gzip wrapper, which ends with a CRC-32 and the length of the output.
    const std::vector<uint8_t> packed = zlib_pack(6, 31);
    for (auto _ : state) {
        auto out = inflate_gzip(packed.data(), packed.size(), kSize);
        if (!out.ok()) state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_InflateGzip)->Unit(benchmark::kMillisecond);

// zlib's own inflate on the same level-6 zlib stream, for comparison.
void BM_ZlibUncompressReference(benchmark::State& state) {
    const std::vector<uint8_t> packed = zlib_pack(6, 15);
    // One buffer serves all passes here, while the inflate benchmarks above take a new result
    // object from each call. Keep that in mind when comparing the rates.
    std::vector<uint8_t> out(kSize);
    for (auto _ : state) {
        // uncompress reads the room from `len` and writes the produced length back into it, so it
        // is set again in each pass.
        uLongf len = uLongf(out.size());
        if (uncompress(out.data(), &len, packed.data(), uLong(packed.size())) != Z_OK) state.SkipWithError("zlib failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_ZlibUncompressReference)->Unit(benchmark::kMillisecond);

}  // namespace
