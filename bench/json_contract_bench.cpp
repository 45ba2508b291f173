// Throughput of the contract engine on a ~22 MB document: an array of 80k records, each
// with a 64-character hex string, integers up to the top of u64, doubles with 16-17
// significant digits, a nested record array and an optional. Decoded from text, bytes and a
// value tree, and encoded as text and as a value tree.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"
#include "text/text_buffer.hpp"

namespace json = tillerwise::core::json;

namespace {

struct BenchSample {
    uint32_t t = 0;
    double value = 0;
};
// The member types are chosen to take the engine through different number paths: full-range
// unsigned, signed, 32-bit and floating point, besides a string, a nested record array and an
// optional.
struct BenchRecord {
    std::string digest;
    uint64_t id = 0;
    uint64_t ts_ms = 0;
    uint32_t count = 0;
    int64_t offset = 0;
    double lat = 0;
    double lon = 0;
    std::vector<BenchSample> samples;
    std::optional<double> heading;
};

}  // namespace

// The specialisations stand outside the unnamed namespace because they must be declared in a
// namespace that encloses the primary template. They must also precede the first encode or decode
// of these types.
template <>
struct json::RecordContract<BenchSample> {
    static constexpr std::string_view name = "BenchSample";
    static constexpr auto fields = std::make_tuple(field("t", &BenchSample::t), field("value", &BenchSample::value));
};
// Pairs each JSON key with a member; the key may differ from the member's name, as tsMs does for
// ts_ms. A member left out here would not take part in the measurement.
template <>
struct json::RecordContract<BenchRecord> {
    static constexpr std::string_view name = "BenchRecord";
    static constexpr auto fields = std::make_tuple(
        field("digest", &BenchRecord::digest), field("id", &BenchRecord::id), field("tsMs", &BenchRecord::ts_ms),
        field("count", &BenchRecord::count), field("offset", &BenchRecord::offset), field("lat", &BenchRecord::lat),
        field("lon", &BenchRecord::lon), field("samples", &BenchRecord::samples),
        field("heading", &BenchRecord::heading));
};

namespace {

constexpr std::size_t kRecords = 80000;

// Builds the records once, on the first call, and shares them between the benchmarks. The fixed
// seed repeats the same data from run to run; adding, removing or reordering a draw changes the
// values that follow it.
const std::vector<BenchRecord>& records() {
    static const std::vector<BenchRecord> data = [] {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        static constexpr char kHex[] = "0123456789abcdef";
        std::vector<BenchRecord> out(kRecords);
        for (std::size_t i = 0; i < kRecords; ++i) {
            BenchRecord& r = out[i];
            r.digest.resize(64);
            for (char& c : r.digest) c = kHex[rng() & 15];
            // Setting the top bit puts the id at 2^63 or above, beyond the signed 64-bit range, so
            // it has 19 or 20 digits.
            r.id = rng() | (uint64_t{1} << 63);
            r.ts_ms = 1700000000000ull + i * 250;
            r.count = static_cast<uint32_t>(rng());
            // The cast comes before the subtraction so that it is done in signed arithmetic: a
            // remainder of 0 gives -1000000 and 1999999 gives 999999. Subtracting first would wrap
            // around in unsigned arithmetic.
            r.offset = static_cast<int64_t>(rng() % 2000000) - 1000000;
            r.lat = 40.0 + unit(rng);
            r.lon = -70.0 - unit(rng);
            r.samples.resize(1);
            for (BenchSample& s : r.samples) {
                s.t = static_cast<uint32_t>(rng() % 1000000);
                s.value = unit(rng);
            }
            // One record in four has a heading, 20,000 of the 80,000, so both states of the
            // optional are exercised.
            if (i % 4 == 0) r.heading = unit(rng) * 360.0;
        }
        return out;
    }();
    return data;
}

// The text comes from the engine's own encoder, so the decoding benchmarks depend on it too.
// Callers fetch it before their loop, which keeps the first call's generation and encoding out of
// the timing.
const std::string& document() {
    static const std::string text = json::encode_text(records());
    return text;
}

void BM_ContractDecodeText(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto r = json::decode_text<std::vector<BenchRecord>>(doc);
        // Comparing the count as well catches a decode that succeeds but returns too few or too
        // many records.
        if (!r || r->size() != kRecords) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
    state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
}
BENCHMARK(BM_ContractDecodeText)->Unit(benchmark::kMillisecond);

void BM_ContractDecodeBytes(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto r = json::decode_bytes<std::vector<BenchRecord>>(doc);
        if (!r) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ContractDecodeBytes)->Unit(benchmark::kMillisecond);

// Records from a value tree; the parse of each iteration is not timed.
void BM_ContractDecodeValue(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = json::parse(doc);
        // Timing resumes before the check, so the error path also leaves the loop with the timer
        // running.
        state.ResumeTiming();
        if (!tree) {
            state.SkipWithError("parse failed");
            break;
        }
        // The decoder is handed the tree as an rvalue, so a tree cannot be reused and is parsed
        // anew in each iteration. Releasing the records and what remains of the tree falls inside
        // the timing.
        auto r = json::decode_value<std::vector<BenchRecord>>(std::move(*tree));
        if (!r) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(r);
    }
    // The rate is per byte of the source text, although the timed part reads only the tree; this
    // makes it comparable with the other decoders.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ContractDecodeValue)->Unit(benchmark::kMillisecond);

// The two-step way from text to records, with the tree as an intermediate. It handles the same
// document as BM_ContractDecodeText, so the difference between them shows what going through a
// tree costs.
void BM_ContractParseAndDecodeValue(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto tree = json::parse(doc);
        if (!tree) {
            state.SkipWithError("parse failed");
            // Leaves the loop because a failed parse has no tree to dereference below.
            break;
        }
        auto r = json::decode_value<std::vector<BenchRecord>>(std::move(*tree));
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ContractParseAndDecodeValue)->Unit(benchmark::kMillisecond);

void BM_ContractEncodeText(benchmark::State& state) {
    const auto& data = records();
    const std::size_t size = document().size();
    for (auto _ : state) {
        // A new buffer in each iteration puts its allocation and release inside the timing. Its
        // size is known in advance, since document() holds the same records encoded by the same
        // engine; 64 bytes are added on top.
        tillerwise::core::text::TextBuffer out(size + 64);
        json::encode_text(out, data);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_ContractEncodeText)->Unit(benchmark::kMillisecond);

void BM_ContractEncodeValue(benchmark::State& state) {
    const auto& data = records();
    const std::size_t size = document().size();
    for (auto _ : state) {
        json::Value tree = json::encode_value(data);
        benchmark::DoNotOptimize(tree);
    }
    // No text is produced here; the text's size serves as the common measure, so the rate can be
    // set beside that of BM_ContractEncodeText.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_ContractEncodeValue)->Unit(benchmark::kMillisecond);

}  // namespace
