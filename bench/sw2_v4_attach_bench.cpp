// Attaching a 5,000,000-row, 40-source SW2 v4 file to the session: with three keep keys
// (only the core sources and the kept ones are decoded), with every source decoded, and the
// decoding of the kept sources alone as the floor; and the saved files of a fleet run
// (`TW_BENCH_SW2_DIR`, from `fleet/run.mjs --keep-cache`) attached with the keep keys of
// `TW_BENCH_KEEP_KEYS` (comma-separated), with what the session keeps of each file.
#include <benchmark/benchmark.h>

#include "model/core_session.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4_bench_data.hpp"
#include "tests/portable_state_fixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

std::vector<std::string> split_keys(const char* text) {
    std::vector<std::string> out;
    std::string current;
    for (const char* p = text; p != nullptr && *p != 0; ++p) {
        if (*p == ',') {
            if (!current.empty()) out.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

// Per boat: the file, what the session keeps of it (retained), the core, deferred and kept
// sources' stored blocks, and the bytes decoded into the session.
void BM_Sw2V4AttachSavedBoats(benchmark::State& state) {
    const char* dir = std::getenv("TW_BENCH_SW2_DIR");
    if (dir == nullptr) {
        state.SkipWithError("TW_BENCH_SW2_DIR is not set");
        return;
    }
    const std::vector<std::string> keep = split_keys(std::getenv("TW_BENCH_KEEP_KEYS"));
    std::vector<std::shared_ptr<const sw2_v4::Sw2V4File>> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".sw2") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto f = sw2_v4::Sw2V4File::open_owned(std::move(bytes), sw2_v4::kDefaultDecodedCacheBudget);
        if (f) files.push_back(*f);
    }
    if (files.empty()) {
        state.SkipWithError("no SW2 v4 file opened");
        return;
    }
    double file_bytes = 0, retained = 0, decoded = 0, deferred = 0, core = 0, deferred_blocks = 0, kept_blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto restored = CoreSession::from_snapshot(tillerwise::core::testing::generated_snapshot({}, {}));
        state.ResumeTiming();
        if (!restored) {
            state.SkipWithError("session did not restore");
            return;
        }
        CoreSession session = std::move(*restored);
        file_bytes = retained = decoded = deferred = core = deferred_blocks = kept_blocks = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto r = model::attach_sw2_v4_with_keep_keys(session, files[i], "boat-" + std::to_string(i), keep);
            if (!r) {
                state.SkipWithError(r.error().front().message.c_str());
                return;
            }
            file_bytes += double(files[i]->file_length());
            retained += double(r->retained_backing_bytes);
            decoded += double(r->copied_telemetry_bytes);
            deferred += double(r->deferred_source_count);
            const model::ResidentLeanLog* log = session.log(r->log_handle);
            const auto& sources = files[i]->sources();
            for (std::size_t k = 0; k < sources.size(); ++k) {
                double stored = double(files[i]->blocks()[sources[k].values_block_id].stored_length);
                if (sources[k].indexes_block_id) stored += double(files[i]->blocks()[*sources[k].indexes_block_id].stored_length);
                const model::ResidentMetricColumn* column =
                    k < 3 ? nullptr : log->metric_by_key(sources[k].key, std::nullopt);
                (k < 3 ? core : column != nullptr && column->is_deferred() ? deferred_blocks : kept_blocks) += stored;
            }
        }
    }
    const double boats = double(files.size()), mib = double(1 << 20);
    state.counters["boats"] = boats;
    state.counters["file_MiB"] = file_bytes / boats / mib;
    state.counters["retained_MiB"] = retained / boats / mib;
    state.counters["core_blocks_MiB"] = core / boats / mib;
    state.counters["deferred_blocks_MiB"] = deferred_blocks / boats / mib;
    state.counters["kept_blocks_MiB"] = kept_blocks / boats / mib;
    state.counters["decoded_MiB"] = decoded / boats / mib;
    state.counters["deferred"] = deferred / boats;
}
BENCHMARK(BM_Sw2V4AttachSavedBoats)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
