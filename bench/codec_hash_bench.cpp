// Throughput of the hashing codecs on 1 MiB buffers, and the comparisons that carry their targets:
// CRC-32C with the crc32 instruction against the table code, BLAKE3 against b3sum on 512 MB.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec/blake3.hpp"
#include "codec/crc32c.hpp"
#include "codec/hex.hpp"
#include "codec/sha256.hpp"

// POSIX leaves the declaration of `environ` to the program. run_b3sum passes it on, so the child
// gets this process's environment.
extern char** environ;

namespace codec = tillerwise::core::codec;

namespace {

// 1,048,576 bytes, which is 256 x 4096. BM_Blake3Streamed4K relies on this being a multiple of
// 4096, since it passes full pieces only.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

// Filled once with the low byte of each draw from a fixed seed, so all the 1 MiB benchmarks hash
// the same bytes in every run.
const std::vector<uint8_t>& buffer() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> out(kBufferSize);
        std::mt19937 rng(1);
        for (auto& b : out) b = static_cast<uint8_t>(rng());
        return out;
    }();
    return data;
}

// Reads the steady clock, which does not jump when the system time is set, so a difference cannot
// be negative.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Crc32c(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(codec::crc32c(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Crc32c);

// Both CRC-32C implementations in turn on the same bytes; `x_table` is how many times faster the
// dispatched code (the crc32 instruction where the processor has it) is than the table code.
void BM_Crc32cInstructionVsTable(benchmark::State& state) {
    const auto& data = buffer();
    double dispatched = 0, table = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // Eight calls go into one reading, because a single fast pass over 1 MiB is short next to
        // the cost of reading the clock.
        for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(codec::crc32c(data.data(), data.size()));
        dispatched += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(codec::crc32c_update_portable(0, data.data(), data.size()));
        // The table code runs once and its time is multiplied by 8, so both totals stand for 8 MiB
        // per iteration. If the eight dispatched calls take 0.4 ms and the one table call 0.5 ms,
        // the totals are 0.4 and 4 ms and `x_table` is 10.
        table += 8 * seconds_since(t0);
    }
    const double bytes = 8.0 * static_cast<double>(state.iterations()) * static_cast<double>(data.size());
    // When this counter is 0, the dispatched code did not use the instruction, and `x_table` says
    // nothing about it.
    state.counters["instruction"] = codec::crc32c_uses_instruction() ? 1 : 0;
    state.counters["dispatched_GBps"] = bytes / dispatched / 1e9;
    state.counters["table_GBps"] = bytes / table / 1e9;
    state.counters["x_table"] = table / dispatched;
}
BENCHMARK(BM_Crc32cInstructionVsTable)->Unit(benchmark::kMillisecond);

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

// Argument: the backend (0 portable, 1 SSE4.1, 2 AVX2, 3 SIMD128, 4 AVX-512).
void BM_Blake3Backend(benchmark::State& state) {
    // The argument is cast straight to the enum, so the numbers registered below must follow the
    // enum's values.
    const auto backend = static_cast<codec::Blake3Backend>(state.range(0));
    // The backend is set by a free function and not on a hasher, so the choice outlasts this
    // benchmark. It is remembered here and put back after the loop; otherwise the BLAKE3
    // benchmarks that run later would measure the wrong backend.
    const codec::Blake3Backend initial = codec::blake3_backend();
    if (!codec::set_blake3_backend(backend)) {
        state.SkipWithError("backend not available on this processor");
        return;
    }
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(codec::blake3(data.data(), data.size()));
    codec::set_blake3_backend(initial);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Blake3Backend)->Arg(0)->Arg(1)->Arg(2)->Arg(4);

// Streaming in 4 KiB pieces, as a file reader would feed the hasher.
void BM_Blake3Streamed4K(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) {
        // A fresh hasher for each pass, so each iteration hashes the buffer from its start and the
        // cost of setting up is part of the figure.
        codec::Blake3 hasher;
        for (std::size_t at = 0; at < data.size(); at += 4096) hasher.update(data.data() + at, 4096);
        benchmark::DoNotOptimize(hasher.finalize());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Blake3Streamed4K);

// Runs `b3sum --num-threads 1 <file>`, its answer into `out` (a file); false if it failed.
bool run_b3sum(const std::string& file, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens `out` as descriptor 1 in the child, so what b3sum prints lands there. O_TRUNC makes
    // each run replace the answer of the run before.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The argument vector takes pointers to non-const char, hence the local arrays and the copy of
    // the path instead of literals and c_str().
    char arg0[] = "b3sum", arg1[] = "--num-threads", arg2[] = "1";
    std::string path = file;
    char* argv[] = {arg0, arg1, arg2, path.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "b3sum", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, and then there is no child to wait for. A
    // failed start may also show up as a child that exits with 127, which the exit status test
    // below turns into false.
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same 512 MB as a file hashed by b3sum (whole process, one thread, the file in the page
// cache) and in memory by our hasher, in turn. `x_b3sum` is our speed over b3sum's.
void BM_Blake3VsB3sum(benchmark::State& state) {
    constexpr std::size_t kSize = std::size_t{512} << 20;
    std::vector<uint8_t> data(kSize);
    // The start value must not be zero: the three xorshift steps turn 0 into 0, and the file would
    // be all zeros.
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i < kSize; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(data.data() + i, &x, 8);
    }
    const std::string dir = std::filesystem::temp_directory_path().string();
    std::string file = dir + "/tw-bench-b3-XXXXXX";
    // mkstemp replaces the X's inside `file` itself, so the name for the answer can be derived
    // only after this call.
    const int fd = mkstemp(file.data());
    if (fd < 0) {
        state.SkipWithError("cannot create the temporary file");
        return;
    }
    const std::string answer = file + ".out";
    bool written = true;
    for (std::size_t at = 0; at < kSize && written;) {
        // write may take fewer bytes than asked, so `at` moves by what was taken and the loop goes
        // on from there. A result of 0 or less ends the loop with `written` false.
        const ssize_t n = write(fd, data.data() + at, kSize - at);
        written = n > 0;
        at += written ? std::size_t(n) : 0;
    }
    close(fd);
    const std::string expected = codec::to_hex(codec::blake3(data.data(), data.size()));
    std::string first_answer;
    if (written && run_b3sum(file, answer)) {
        if (FILE* f = std::fopen(answer.c_str(), "r")) {
            // One byte more than the 64 hex digits of a 256-bit hash, and zeroed, so the text is
            // terminated when it is assigned. The file name that b3sum prints after the digits is
            // not read.
            char line[65] = {};
            if (std::fread(line, 1, 64, f) == 64) first_answer = line;
            std::fclose(f);
        }
    }
    // `first_answer` stays empty if the write, the run or the read failed, and so differs from the
    // 64 digits expected. One test thus covers those failures and a wrong hash. The run checked
    // here also reads the whole file once before the timing starts.
    if (first_answer != expected) {
        std::filesystem::remove(file);
        std::filesystem::remove(answer);
        state.SkipWithError(written ? "b3sum missing or its answer differs" : "cannot write the temporary file");
        return;
    }
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const bool ok = run_b3sum(file, answer);
        theirs += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(codec::blake3(data.data(), data.size()));
        ours += seconds_since(t0);
        if (!ok) state.SkipWithError("b3sum failed");
    }
    std::filesystem::remove(file);
    std::filesystem::remove(answer);
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kSize);
    state.counters["ours_GBps"] = bytes / ours / 1e9;
    state.counters["b3sum_GBps"] = bytes / theirs / 1e9;
    // Both sides hashed the same bytes, so times are enough: 0.3 s for b3sum against 0.2 s for
    // ours gives 1.5.
    state.counters["x_b3sum"] = theirs / ours;
}
// A fixed count keeps the run bounded: eight iterations hash 4 GiB on each side.
BENCHMARK(BM_Blake3VsB3sum)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
