// Attaching a 5,000,000-row, 40-source SW2 v4 file to the session: with three keep keys
// (only the core sources and the kept ones are decoded), with every source decoded, and the
// decoding of the kept sources alone as the floor.
#include <benchmark/benchmark.h>

#include "model/core_session.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4_bench_data.hpp"
#include "tests/portable_state_fixture.hpp"

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tillerwise::core;
using model::CoreSession;

const std::vector<std::string> kKeep = {"value_101", "value_102", "value_104"};

std::shared_ptr<const sw2_v4::Sw2V4File> opened() {
    static const std::shared_ptr<const sw2_v4::Sw2V4File> file = [] {
        auto f = sw2_v4::open_sw2_v4_bytes(sw2_v4::bench::big_file(), sw2_v4::kDefaultDecodedCacheBudget);
        return f ? std::shared_ptr<const sw2_v4::Sw2V4File>(*f) : nullptr;
    }();
    return file;
}

void run_attach(benchmark::State& state, const std::vector<std::string>* keep) {
    auto file = opened();
    if (!file) {
        state.SkipWithError("file did not open");
        return;
    }
    auto restored = CoreSession::from_snapshot(tillerwise::core::testing::generated_snapshot({}, {}));
    if (!restored) {
        state.SkipWithError("session did not restore");
        return;
    }
    CoreSession session = std::move(*restored);
    uint64_t copied = 0, deferred = 0, decoded_sources = 0;
    for (auto _ : state) {
        auto r = keep ? model::attach_sw2_v4_with_keep_keys(session, file, std::string("bench"), *keep)
                      : model::attach_sw2_v4(session, file, std::string("bench"));
        if (!r) {
            state.SkipWithError(r.error().front().message.c_str());
            return;
        }
        copied = r->copied_telemetry_bytes;
        deferred = r->deferred_source_count;
        decoded_sources = r->initial_resident_source_count;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(copied));
    state.counters["decoded_MiB"] = double(copied) / (1 << 20);
    state.counters["file_MiB"] = double(file->file_length()) / (1 << 20);
    state.counters["deferred"] = double(deferred);
    state.counters["resident_columns"] = double(decoded_sources);
}

void BM_Sw2V4AttachKeepKeys_5M_40(benchmark::State& state) { run_attach(state, &kKeep); }
BENCHMARK(BM_Sw2V4AttachKeepKeys_5M_40)->Unit(benchmark::kMillisecond);

void BM_Sw2V4AttachAll_5M_40(benchmark::State& state) { run_attach(state, nullptr); }
BENCHMARK(BM_Sw2V4AttachAll_5M_40)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the three core sources and the kept ones read and copied out once.
void BM_Sw2V4AttachBaselineKeptReads_5M_40(benchmark::State& state) {
    auto file = opened();
    uint64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const char* key : {"timestamp", "latitude", "longitude"}) {
            auto read = file->read_source(key);
            std::vector<uint8_t> copy(read->values.as_bytes().begin(), read->values.as_bytes().end());
            bytes += copy.size();
            benchmark::DoNotOptimize(copy.data());
        }
        for (const std::string& key : kKeep) {
            auto read = file->read_source(key);
            std::vector<uint8_t> copy(read->values.as_bytes().begin(), read->values.as_bytes().end());
            bytes += copy.size();
            benchmark::DoNotOptimize(copy.data());
        }
        file->release_cache();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["decoded_MiB"] = double(bytes) / (1 << 20);
}
BENCHMARK(BM_Sw2V4AttachBaselineKeptReads_5M_40)->Unit(benchmark::kMillisecond);

}  // namespace
