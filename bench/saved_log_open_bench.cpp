// Preparing a saved SW2 v4 log of about 500 MB for opening, against the two passes it cannot
// avoid: one BLAKE3 of the file and one validating open of it, both timed in every iteration
// on the same bytes. The preparation cache is emptied before each timed preparation (64 small
// files push the big one out), so every preparation does its whole work. Two anchors: the pair
// on fresh pages (each side after a pause, "ratio", the target's) and the pair again at once on
// the memory just freed ("ratio_warm").

#include "calculation_timing/calculation_timing.hpp"
#include "codec/blake3.hpp"
#include "imports/saved_log/saved_log_open.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4_bench_data.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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

// Minor page faults of the process so far: the fresh pages each side takes.
long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double median_of(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One side of an iteration: its wall time and the page faults it took.
struct SideTime {
    double seconds = 0.0;
    long faults = 0;
};

// Memory freed and not taken again within about half a second goes back to the host of this
// virtual machine, and the next fresh page costs as much as a new one; a second is enough.
void settle() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

template <typename F>
SideTime timed(F&& run) {
    const long faults = minor_faults();
    const auto start = Clock::now();
    run();
    return {seconds_since(start), minor_faults() - faults};
}

void BM_SavedLogOpenPreparation_500MB(benchmark::State& state) {
    const auto& bytes = saved_file();
    if (bytes.empty()) {
        state.SkipWithError("encoding the benchmark file failed");
        return;
    }
    // The preparation record's stage times need a clock.
    const calculation_timing::ScopedMonotonicClock clock(&steady_now);
    std::vector<double> anchor_ms, hash_ms, prepare_ms, ratios, warm_anchor_ms, warm_ratios;
    double logical_check = 0.0, anchor_faults = 0.0, prepare_faults = 0.0;
    double identity_ms = 0.0, logical_ms = 0.0, integrity_ms = 0.0, coverage_ms = 0.0, call_ms = 0.0;
    bool failed = false;
    for (auto _ : state) {
        for (const auto& small : evicting_files()) {
            if (!imports::prepare_saved_log_open(small)) state.SkipWithError("evicting preparation failed");
        }
        // The bytes as the program holds them once read from disk, handed over to the preparation.
        std::vector<uint8_t> input(bytes.begin(), bytes.end());

        double hash_s = 0.0;
        const auto anchor = [&] {
            return timed([&] {
                const auto hash_start = Clock::now();
                benchmark::DoNotOptimize(codec::blake3(bytes));
                hash_s = seconds_since(hash_start);
                auto file = open_sw2_v4_bytes(bytes, kDefaultDecodedCacheBudget);
                if (!file) state.SkipWithError(file.error().c_str());
                benchmark::DoNotOptimize(file);
                file = Err{std::string()};  // released inside the timing, as the preparation releases its file
            });
        };
        const auto prepare = [&] {
            return timed([&] {
                auto result = imports::prepare_saved_log_open_owned(std::move(input));
                if (!result) {
                    state.SkipWithError(result.error().c_str());
                    failed = true;
                    return;
                }
                benchmark::DoNotOptimize(result->bytes.data());
                call_ms += record_ms(result->diagnostics, "preparationMs");
                identity_ms += record_ms(result->diagnostics, "sourceIdentityMs");
                logical_ms += record_ms(result->diagnostics, "logicalVerificationMs");
                integrity_ms += record_ms(result->diagnostics, "integrityMs");
                coverage_ms += record_ms(result->diagnostics, "coverageMs");
                result = Err{std::string()};
            });
        };
        // Both sides in every iteration, in alternating order, each after a pause: memory freed
        // just before (the other side's, the bench's own) would otherwise be handed to it warm.
        SideTime a, p;
        if (ratios.size() % 2 == 0) {
            settle();
            a = anchor();
            settle();
            p = prepare();
        } else {
            settle();
            p = prepare();
            settle();
            a = anchor();
        }
        if (failed) break;
        // Apart: the anchor again at once, on the memory the one before has just freed.
        const SideTime warm = anchor();
        warm_anchor_ms.push_back(1e3 * warm.seconds);
        warm_ratios.push_back(p.seconds / warm.seconds);
        anchor_ms.push_back(1e3 * a.seconds);
        hash_ms.push_back(1e3 * hash_s);
        prepare_ms.push_back(1e3 * p.seconds);
        ratios.push_back(p.seconds / a.seconds);
        anchor_faults += static_cast<double>(a.faults);
        prepare_faults += static_cast<double>(p.faults);
        state.SetIterationTime(p.seconds);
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
    }
    if (ratios.empty()) return;
    const double n = static_cast<double>(ratios.size());
    const double ratio = median_of(ratios);
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
    // Medians over the iterations; each iteration's ratio is its preparation over its own pair.
    state.counters["blake3_ms"] = median_of(hash_ms);
    state.counters["blake3_plus_open_ms"] = median_of(anchor_ms);
    state.counters["prepare_ms"] = median_of(prepare_ms);
    state.counters["ratio"] = ratio;
    state.counters["ratio_min"] = *lo;
    state.counters["ratio_max"] = *hi;
    // (largest - smallest) / median of the iterations' ratios.
    state.counters["ratio_spread"] = (*hi - *lo) / ratio;
    // The anchor run again at once (its memory just freed by the one before); the fastest anchor
    // of all, and the median preparation over it.
    state.counters["warm_anchor_ms"] = median_of(warm_anchor_ms);
    // Each iteration's preparation over its own warm anchor: the anchor without the cost of
    // fresh pages.
    state.counters["ratio_warm"] = median_of(warm_ratios);
    const auto [warm_lo, warm_hi] = std::minmax_element(warm_ratios.begin(), warm_ratios.end());
    state.counters["ratio_warm_min"] = *warm_lo;
    state.counters["ratio_warm_max"] = *warm_hi;
    const double fastest = std::min(*std::min_element(anchor_ms.begin(), anchor_ms.end()),
                                    *std::min_element(warm_anchor_ms.begin(), warm_anchor_ms.end()));
    state.counters["fastest_anchor_ms"] = fastest;
    state.counters["ratio_fastest"] = median_of(prepare_ms) / fastest;
    state.counters["anchor_faults"] = anchor_faults / n;
    state.counters["prepare_faults"] = prepare_faults / n;
    state.counters["logical_check_ms"] = 1e3 * logical_check / n;
    // The least ratio any preparation that runs both BLAKE3 checks one after the other can reach.
    state.counters["ratio_floor"] = (median_of(anchor_ms) + 1e3 * logical_check / n) / median_of(anchor_ms);
    // The call's own total, before its result (and so the handed-over bytes) is released.
    state.counters["call_ms"] = call_ms / n;
    state.counters["identity_ms"] = identity_ms / n;
    state.counters["logical_ms"] = logical_ms / n;
    state.counters["integrity_ms"] = integrity_ms / n;
    state.counters["coverage_ms"] = coverage_ms / n;
    if (std::getenv("TW_BENCH_PER_ITERATION") != nullptr) {
        for (std::size_t i = 0; i < ratios.size(); ++i) {
            std::fprintf(stderr,
                         "iteration %zu (%s first): anchor %.1f ms (blake3 %.1f), preparation %.1f ms, ratio %.3f; "
                         "anchor again %.1f ms, ratio %.3f\n",
                         i, i % 2 == 0 ? "anchor" : "preparation", anchor_ms[i], hash_ms[i], prepare_ms[i], ratios[i],
                         warm_anchor_ms[i], warm_ratios[i]);
        }
    }
}
BENCHMARK(BM_SavedLogOpenPreparation_500MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
