// Source fingerprints of a 5,000,000-row log with 20 sources (3 f64 core, 15 f32 values with NaN
// and -0.0 among them, 2 i32 subsets): a full scan, canonicalisation included, against plain
// SHA-256 over the same numeric bytes; a receipt hit; and a rescan after the last source changed.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "codec/sha256.hpp"
#include "model/resident_log.hpp"
#include "model/source_fingerprint.hpp"

namespace codec = tillerwise::core::codec;
namespace model = tillerwise::core::model;
using tillerwise::core::portable_state::TypedBuffer;

namespace {

// Every column has this many rows, so it also sets the memory the benchmarks need: 3 * 8 + 15 * 4
// + 2 * 4 = 92 bytes a row, or 460,000,000 bytes of values.
constexpr uint64_t kRows = 5'000'000;

// The buffer is const and shared, so copying a column or a whole log copies pointers and leaves
// the numbers where they are.
template <typename T>
model::SharedTypedBuffer buffer(const std::vector<T>& values) {
    return std::make_shared<const TypedBuffer>(TypedBuffer::of(values));
}

// `values` must hold `kRows` elements, as nothing here compares the sizes. Both counts are set to
// `kRows`: the column is dense, and a NaN row counts as a sample too.
model::ResidentMetricColumn column(model::SourceKind kind, std::string key, model::SharedTypedBuffer values) {
    model::ResidentMetricColumn c;
    c.key = std::move(key);
    c.source_kind = kind;
    c.row_count = kRows;
    c.sample_count = kRows;
    c.values = std::move(values);
    return c;
}

// Built on the first call and then shared. The benchmarks call it before their timed loops, so the
// cost of building stays out of the results.
const model::ResidentLeanLog& large_log() {
    static const model::ResidentLeanLog log = [] {
        model::ResidentLeanLog out;
        out.log_id = "bench";
        out.length = kRows;
        const char* core[] = {"ts", "lat", "lon"};
        for (int c = 0; c < 3; ++c) {
            std::vector<double> v(kRows);
            // `(c == 0)` adds the large offset to the time column only. Row 1,000,000 gets 1.7e12
            // + 53 in `ts`, 54 in `lat` and 55 in `lon`.
            for (uint64_t r = 0; r < kRows; ++r) v[r] = 1.7e12 * (c == 0) + 52.0 + 1e-6 * static_cast<double>(r) * (c + 1);
            out.columns.push_back(column(model::SourceKind::core, core[c], buffer(v)));
        }
        for (int c = 0; c < 15; ++c) {
            std::vector<float> v(kRows);
            for (uint64_t r = 0; r < kRows; ++r) {
                // The row is widened to 64 bits, so the product does not wrap. Adding `c` moves
                // the special values to other rows in each column: in row 0, `k` is 0 in the first
                // column (NaN) and 1 in the second (0.01).
                const uint64_t k = r * 2654435761u + static_cast<uint64_t>(c);
                // The tests run in order, so a `k` divisible by both 97 and 89 becomes NaN, not
                // -0.0.
                v[r] = k % 97 == 0   ? std::numeric_limits<float>::quiet_NaN()
                       : k % 89 == 0 ? -0.0f
                                     : static_cast<float>(k % 10007) * 0.01f;
            }
            // Counting from 10 gives `v10` to `v24`, all with two digits, so text order and number
            // order agree.
            out.columns.push_back(column(model::SourceKind::value, std::string("v").append(std::to_string(c + 10)), buffer(v)));
        }
        for (int c = 0; c < 2; ++c) {
            std::vector<int32_t> v(kRows);
            for (uint64_t r = 0; r < kRows; ++r) v[r] = static_cast<int32_t>(r / 1000) + c;
            // `s1` is pushed last, and the benchmark of the last changed source relies on finding
            // a subset at `columns.back()`.
            out.columns.push_back(column(model::SourceKind::subset, std::string("s").append(std::to_string(c)), buffer(v)));
        }
        // Must follow the last push, so that the index covers all 20 columns.
        out.rebuild_metric_index();
        return out;
    }();
    return log;
}

// The full scan and the plain SHA-256 both report their rate over this total, so their bytes per
// second compare directly.
int64_t numeric_bytes(const model::ResidentLeanLog& log) {
    int64_t total = 0;
    for (const auto& c : log.columns) total += static_cast<int64_t>(c.values->storage()->size());
    return total;
}

// A copy with an empty receipt: every computation is a full scan.
void BM_SourceFingerprintFullScan(benchmark::State& state) {
    const model::ResidentLeanLog& log = large_log();
    for (auto _ : state) {
        // The copy shares the value buffers. Its new receipt keeps an earlier result from being
        // reused.
        model::ResidentLeanLog copy = log;
        copy.fingerprint_receipt = model::make_empty_source_fingerprint_receipt();
        auto f = model::resident_source_fingerprint(copy);
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(state.iterations() * numeric_bytes(log));
}
BENCHMARK(BM_SourceFingerprintFullScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plain SHA-256 over the same numeric bytes, fed in 4 KiB pieces like the float staging.
void BM_Sha256SameBytes(benchmark::State& state) {
    const model::ResidentLeanLog& log = large_log();
    for (auto _ : state) {
        codec::Sha256 digest;
        for (const auto& c : log.columns) {
            const uint8_t* p = c.values->storage()->data();
            const std::size_t size = c.values->storage()->size();
            // The minimum keeps the last piece inside the buffer: 40,000,000 bytes make 9,765 full
            // pieces and one of 2,560.
            for (std::size_t at = 0; at < size; at += 4096) digest.update(p + at, std::min<std::size_t>(4096, size - at));
        }
        benchmark::DoNotOptimize(digest.finish());
    }
    state.SetBytesProcessed(state.iterations() * numeric_bytes(log));
}
BENCHMARK(BM_Sha256SameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SourceFingerprintReceiptHit(benchmark::State& state) {
    const model::ResidentLeanLog& log = large_log();
    // Fills the receipt before timing starts, so the loop measures hits alone.
    auto first = model::resident_source_fingerprint(log);
    benchmark::DoNotOptimize(first);
    for (auto _ : state) {
        auto f = model::compute_resident_source_fingerprint(log);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_SourceFingerprintReceiptHit)->Unit(benchmark::kMicrosecond);

// The last subset replaced by a new buffer: the 19 sources before it come from the checkpoints.
void BM_SourceFingerprintLastSourceChanged(benchmark::State& state) {
    // A copy of its own, because the loop replaces a column and the shared log must stay as it is
    // for the other benchmarks.
    model::ResidentLeanLog log = large_log();
    log.fingerprint_receipt = model::make_empty_source_fingerprint_receipt();
    auto first = model::resident_source_fingerprint(log);
    benchmark::DoNotOptimize(first);
    model::ResidentMetricColumn& last = log.columns.back();
    for (auto _ : state) {
        // A new buffer object with equal contents is needed in each iteration, since the previous
        // one is already in the receipt. Making it is part of the measured time. The reference
        // `last` stays valid because no column is added or removed.
        last.values = std::make_shared<const TypedBuffer>(*last.values);
        auto f = model::resident_source_fingerprint(log);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_SourceFingerprintLastSourceChanged)->Unit(benchmark::kMillisecond);

}  // namespace
