// Preparing a saved SW2 v4 log of about 500 MB for opening, against the two passes it cannot
// avoid: one BLAKE3 of the file and one validating open of it, both timed in every iteration
// on the same bytes. The preparation cache is emptied before each timed preparation (64 small
// files push the big one out), so every preparation does its whole work.

#include "calculation_timing/calculation_timing.hpp"
#include "codec/blake3.hpp"
#include "imports/saved_log_open.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4_bench_data.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace tillerwise::core;
using namespace tillerwise::core::sw2_v4;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// 4,500,000 rows of the 40-column synthetic log: about 500 MB under speed_first with LZ4.
const std::vector<uint8_t>& saved_file() {
    static const std::vector<uint8_t> bytes = [] {
        auto out = encode_sw2_v4_columnar(bench::synthetic_log(4'500'000), Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4),
                                          canonical_columnar_provenance());
        return out ? std::move(out->bytes) : std::vector<uint8_t>{};
    }();
    return bytes;
}

// Small distinct files whose preparations evict every other entry of the cache.
const std::vector<std::vector<uint8_t>>& evicting_files() {
    static const std::vector<std::vector<uint8_t>> files = [] {
        std::vector<std::vector<uint8_t>> out;
        for (int i = 0; i < 64; ++i) {
            auto log = bench::synthetic_log(16);
            log.meta.set("logName", json::Value::string("evict-" + std::to_string(i)));
            auto encoded = encode_sw2_v4_columnar(log, Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4),
                                                  canonical_columnar_provenance());
            if (encoded) out.push_back(std::move(encoded->bytes));
        }
        return out;
    }();
    return files;
}

std::chrono::nanoseconds steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
}

double record_ms(const json::Value& record, std::string_view key) {
    const json::Value* v = record.find(key);
    return v && v->is_number() ? v->to_double() : 0.0;
}

void BM_SavedLogOpenPreparation_500MB(benchmark::State& state) {
    const auto& bytes = saved_file();
    if (bytes.empty()) {
        state.SkipWithError("encoding the benchmark file failed");
        return;
    }
    // The preparation record's stage times need a clock.
    const calculation_timing::ScopedMonotonicClock clock(&steady_now);
    double baseline = 0.0, hash = 0.0, prepared = 0.0, logical_check = 0.0;
    double identity_ms = 0.0, logical_ms = 0.0, integrity_ms = 0.0, coverage_ms = 0.0, call_ms = 0.0;
    for (auto _ : state) {
        for (const auto& small : evicting_files()) {
            if (!imports::prepare_saved_log_open(small)) state.SkipWithError("evicting preparation failed");
        }

        const auto hash_start = Clock::now();
        benchmark::DoNotOptimize(codec::blake3(bytes));
        const double hash_s = seconds_since(hash_start);
        {
            const auto open_start = Clock::now();
            auto file = open_sw2_v4_bytes(bytes, kDefaultDecodedCacheBudget);
            if (!file) state.SkipWithError(file.error().c_str());
            benchmark::DoNotOptimize(file);
            file = Err{std::string()};  // released inside the timing, as the preparation releases its file
            baseline += hash_s + seconds_since(open_start);
        }
        {
            // Not part of either side: the logical identity check alone, which hashes the
            // decoded content (a second BLAKE3 stream) and which a first open must run.
            auto file = open_sw2_v4_bytes(bytes, kDefaultDecodedCacheBudget);
            if (!file) state.SkipWithError(file.error().c_str());
            const auto logical_start = Clock::now();
            if (file && !verify_sw2_v4_logical_identity(**file, (*file)->file_seal())) {
                state.SkipWithError("logical identity check failed");
            }
            logical_check += seconds_since(logical_start);
        }
        hash += hash_s;

        // The bytes as the program holds them once read from disk, handed over to the preparation.
        std::vector<uint8_t> input(bytes.begin(), bytes.end());
        const auto start = Clock::now();
        auto result = imports::prepare_saved_log_open_owned(std::move(input));
        if (!result) {
            state.SkipWithError(result.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(result->bytes.data());
        call_ms += record_ms(result->diagnostics, "preparationMs");
        identity_ms += record_ms(result->diagnostics, "sourceIdentityMs");
        logical_ms += record_ms(result->diagnostics, "logicalVerificationMs");
        integrity_ms += record_ms(result->diagnostics, "integrityMs");
        coverage_ms += record_ms(result->diagnostics, "coverageMs");
        result = Err{std::string()};
        const double elapsed = seconds_since(start);
        prepared += elapsed;
        state.SetIterationTime(elapsed);
    }
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
    state.counters["blake3_ms"] = 1e3 * hash / n;
    state.counters["blake3_plus_open_ms"] = 1e3 * baseline / n;
    state.counters["prepare_ms"] = 1e3 * prepared / n;
    state.counters["ratio"] = prepared / baseline;
    state.counters["logical_check_ms"] = 1e3 * logical_check / n;
    // The least ratio any preparation that runs both BLAKE3 checks one after the other can reach.
    state.counters["ratio_floor"] = (baseline + logical_check) / baseline;
    // The call's own total, before its result (and so the handed-over bytes) is released.
    state.counters["call_ms"] = call_ms / n;
    state.counters["identity_ms"] = identity_ms / n;
    state.counters["logical_ms"] = logical_ms / n;
    state.counters["integrity_ms"] = integrity_ms / n;
    state.counters["coverage_ms"] = coverage_ms / n;
}
BENCHMARK(BM_SavedLogOpenPreparation_500MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
