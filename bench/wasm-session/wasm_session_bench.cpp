// The native side of the wasm/native session comparison: the resident session slot (the layer
// the WebAssembly exports call) attaching a 1,000,000-row SW2 v4 log, reading the incremental
// projection and reading a batch of projection sources. `--write-inputs=DIR` writes the log, the
// snapshot text and the request bytes that the page uses, then exits; run.mjs runs both sides.

#include "../sw2_v4_bench_data.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "resident_session_slot.hpp"
#include "sw2/parsed_columnar.hpp"
#include "sw2_v4/encoder.hpp"
#include "tests/portable_state_fixture.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace core = tillerwise::core;
namespace host = tillerwise::host;

// The row count goes into the synthetic log, so the log file, the attach time and the source
// answer all grow with it.
constexpr uint32_t kRows = 1'000'000;
// The id is repeated by hand inside kAttachOptions, and "value_0" and "value_1" are repeated in
// first_attach_handle and attach_options. Change them together, or the page and the native side no
// longer attach the same log in the same way.
constexpr std::string_view kLogId = "bench";
// Two of the six value sources are decoded at attach; the other four stay deferred.
constexpr std::string_view kAttachOptions = R"({"logId":"bench","keepKeys":["value_0","value_1"]})";

// The three core sources and six float value sources ("value_0" to "value_5"): noisy, stepped and smooth pairs.
std::vector<uint8_t> make_log() {
    const core::sw2::Sw2ParsedColumnar log = core::sw2_v4::bench::synthetic_log(kRows, 6, 0);
    // The encoder returns a result that may hold no bytes. Without a log there is nothing to
    // measure, so a failure ends the process instead of skipping a benchmark.
    auto out = core::sw2_v4::encode_sw2_v4_columnar(
        log, core::sw2_v4::Sw2V4WritePolicy::speed_first(core::sw2_v4::Sw2V4Codec::lz4),
        core::sw2_v4::canonical_columnar_provenance());
    if (!out) {
        std::fprintf(stderr, "log encoding failed\n");
        std::abort();
    }
    // The move is written out because bytes is a member of a local result. A plain return would
    // copy the whole log.
    return std::move(out->bytes);
}

// Built once by inputs() and read-only afterwards. The benchmarks and write_inputs take the same
// bytes from here, which keeps the two sides comparable.
struct Inputs {
    std::vector<uint8_t> log;
    std::string snapshot;
    std::vector<uint8_t> incremental_request;
    // The read projection store's first request: no held logs, no source fingerprints.
    std::vector<uint8_t> store_incremental_request;
    // Holds the log handle found by first_attach_handle, so it fits a slot that loaded this
    // snapshot and then attached this log first.
    std::vector<uint8_t> sources_request;
};

// Encodes a request to the portable binary form that the slot's packed calls take. A request that
// can't be encoded ends the process.
std::vector<uint8_t> packed(const core::json::Value& value) {
    auto bytes = core::json::portable_binary::encode_value(value);
    if (!bytes) std::abort();
    return std::move(*bytes);
}

core::json::Value text(std::string_view s) { return core::json::Value::string(std::string(s)); }

// The log handle the first attach to a freshly loaded empty snapshot gives.
uint64_t first_attach_handle(const Inputs& in) {
    // A throwaway slot does a real load and attach just to learn the handle. The log and the
    // snapshot must therefore already be filled in when this runs.
    host::ResidentSessionSlot slot;
    if (!slot.load_snapshot_json(in.snapshot)) std::abort();
    if (!slot.attach_sw2_v4_bytes_packed(in.log, std::string(kLogId), host::decoded_cache_budget_bytes(std::nullopt),
                                         std::vector<std::string>{"value_0", "value_1"})) {
        std::abort();
    }
    auto handle = slot.log_handle_for_id(kLogId);
    // Two layers are checked before the double dereference: the result of the lookup and the value
    // inside it.
    if (!handle || !*handle) std::abort();
    return **handle;
}

const Inputs& inputs() {
    // A function-local static is built on the first call and kept. The library may call a
    // benchmark function several times while it looks for an iteration count, and the log is still
    // encoded only once.
    static const Inputs in = [] {
        Inputs made;
        made.log = make_log();
        made.snapshot = core::json::encode_text(core::testing::generated_snapshot({}, {}));

        auto incremental = core::json::Value::object();
        incremental.set("contractName", text("TillerwiseCoreSessionIncrementalReadProjectionRequest"));
        incremental.set("contractVersion", core::json::Value::unsigned_integer(2));
        incremental.set("knownAuxiliary", core::json::Value::array({}));
        incremental.set("includeSourceFingerprints", core::json::Value::boolean(true));
        made.incremental_request = packed(incremental);
        // The first request is already packed to bytes here, so changing the flag on the same
        // object affects only the second request.
        incremental.set("includeSourceFingerprints", core::json::Value::boolean(false));
        made.store_incremental_request = packed(incremental);

        // Needs made.log and made.snapshot from above, and the queries below need the handle, so
        // this order can't be changed.
        const uint64_t handle = first_attach_handle(made);
        core::json::Array queries;
        auto query = [&](std::string_view id, std::string_view kind, std::string_view key) {
            auto q = core::json::Value::object();
            q.set("queryId", text(id));
            q.set("logHandle", core::json::Value::unsigned_integer(handle));
            q.set("sourceKind", text(kind));
            q.set("key", text(key));
            queries.push_back(std::move(q));
        };
        // Core queries use the key as their query id as well, while the two value queries get the
        // short ids "v0" and "v1".
        for (std::string_view key : {"ts", "lat", "lon"}) query(key, "core", key);
        // Only the two keys that the attach keeps decoded are asked for, which makes five queries
        // in all with the three core ones.
        query("v0", "value", "value_0");
        query("v1", "value", "value_1");
        auto sources = core::json::Value::object();
        sources.set("contractName", text("TillerwiseCoreProjectionSourceBatchReadRequest"));
        sources.set("contractVersion", core::json::Value::unsigned_integer(1));
        // The move empties queries, so any further query has to be added above this line.
        sources.set("queries", core::json::Value::array(std::move(queries)));
        made.sources_request = packed(sources);
        return made;
    }();
    return in;
}

host::Sw2V4AttachOptions attach_options() {
    // The fields are the log id, the decoded cache budget and the keys to keep. The empty budget
    // reaches decoded_cache_budget_bytes as nullopt, just as in first_attach_handle.
    return {std::string(kLogId), std::nullopt, std::vector<std::string>{"value_0", "value_1"}};
}

// The bytes are taken by value, so the caller chooses between a copy and a move. The timed
// benchmark moves, which keeps the copy out of its measurement.
host::HostResult<host::PackedBytes> attach(host::ResidentSessionSlot& slot, std::vector<uint8_t> bytes) {
    auto options = attach_options();
    // Each argument takes a different member of options, so the moves don't depend on the order in
    // which the arguments are evaluated.
    return slot.attach_sw2_v4_bytes_packed(std::move(bytes), std::move(options.log_id),
                                           host::decoded_cache_budget_bytes(options.decoded_cache_budget_bytes),
                                           std::move(options.keep_keys));
}

// A loaded slot with the log attached and its first projection read done.
host::ResidentSessionSlot& attached_slot() {
    // One slot serves the projection and the source benchmarks. It is set up on the first call,
    // which they make before their loops, so the attach doesn't enter their times.
    static host::ResidentSessionSlot slot = [] {
        host::ResidentSessionSlot s;
        // inputs() is const, so passing its log here makes a copy and the shared bytes stay whole
        // for the other benchmarks.
        if (!s.load_snapshot_json(inputs().snapshot) || !attach(s, inputs().log)) std::abort();
        if (!s.read_incremental_projection_packed(inputs().incremental_request)) std::abort();
        return s;
    }();
    return slot;
}

// The attach alone: the snapshot load, the copy of the file bytes and the release are untimed.
void BM_WasmSessionAttach(benchmark::State& state) {
    const Inputs& in = inputs();
    for (auto _ : state) {
        // Every iteration gets a new slot, so the attach starts from the empty snapshot and not
        // from a slot that already holds the log.
        host::ResidentSessionSlot slot;
        if (!slot.load_snapshot_json(in.snapshot)) std::abort();
        // The attach consumes its bytes, so each iteration needs its own copy, made before the
        // clock starts.
        std::vector<uint8_t> bytes = in.log;
        const auto start = std::chrono::steady_clock::now();
        auto answer = attach(slot, std::move(bytes));
        const auto stop = std::chrono::steady_clock::now();
        if (!answer) {
            state.SkipWithError(answer.error().detail.c_str());
            return;
        }
        benchmark::DoNotOptimize(answer->data());
        // Hands the measured span to the library in seconds. The answer is still alive here, so
        // its destruction isn't part of the span.
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        (void)slot.release();
    }
    state.counters["file_MiB"] = double(in.log.size()) / (1 << 20);
}
// UseManualTime makes the library report the spans given to SetIterationTime. Without it the
// snapshot load and the log copy would count too.
BENCHMARK(BM_WasmSessionAttach)->UseManualTime()->Unit(benchmark::kMillisecond);

// Shared body of the two projection benchmarks, which differ only in the request bytes they pass.
void incremental_projection(benchmark::State& state, const std::vector<uint8_t>& request) {
    host::ResidentSessionSlot& slot = attached_slot();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto answer = slot.read_incremental_projection_packed(request);
        if (!answer) {
            state.SkipWithError(answer.error().detail.c_str());
            return;
        }
        // Overwritten on each pass, so the counter shows the size of the last answer.
        bytes = answer->size();
        benchmark::DoNotOptimize(answer->data());
    }
    state.counters["answer_bytes"] = double(bytes);
}

void BM_WasmSessionIncrementalProjection(benchmark::State& state) {
    // This request asks for source fingerprints and the store variant below does not, so the gap
    // between the two times shows what they add to a read.
    incremental_projection(state, inputs().incremental_request);
}
BENCHMARK(BM_WasmSessionIncrementalProjection)->Unit(benchmark::kMicrosecond);

void BM_WasmSessionStoreIncrementalProjection(benchmark::State& state) {
    incremental_projection(state, inputs().store_incremental_request);
}
BENCHMARK(BM_WasmSessionStoreIncrementalProjection)->Unit(benchmark::kMicrosecond);

void BM_WasmSessionProjectionSources(benchmark::State& state) {
    host::ResidentSessionSlot& slot = attached_slot();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // attached_slot() has already built the inputs, so this call inside the loop only returns
        // the finished object.
        auto answer = slot.read_projection_sources_packed(inputs().sources_request);
        if (!answer) {
            state.SkipWithError(answer.error().detail.c_str());
            return;
        }
        bytes = answer->size();
        benchmark::DoNotOptimize(answer->data());
    }
    state.counters["answer_MiB"] = double(bytes) / (1 << 20);
}
BENCHMARK(BM_WasmSessionProjectionSources)->Unit(benchmark::kMillisecond);

bool write_file(const std::string& path, const void* data, std::size_t size) {
    // Binary mode keeps newline bytes as they are on platforms that translate text files. If the
    // file can't be opened, the write does nothing and the function returns false.
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

// The page's inputs: log.sw2, snapshot.json, incremental.bin, store-incremental.bin, sources.bin and
// attach.json.
int write_inputs(const std::string& dir) {
    const Inputs& in = inputs();
    // The directory must already exist, since an ofstream doesn't create one. The chain stops at
    // the first failed file and leaves the earlier ones in place.
    const bool ok = write_file(dir + "/log.sw2", in.log.data(), in.log.size()) &&
                    write_file(dir + "/snapshot.json", in.snapshot.data(), in.snapshot.size()) &&
                    write_file(dir + "/incremental.bin", in.incremental_request.data(), in.incremental_request.size()) &&
                    write_file(dir + "/store-incremental.bin", in.store_incremental_request.data(),
                               in.store_incremental_request.size()) &&
                    write_file(dir + "/sources.bin", in.sources_request.data(), in.sources_request.size()) &&
                    write_file(dir + "/attach.json", kAttachOptions.data(), kAttachOptions.size());
    if (!ok) std::fprintf(stderr, "could not write the inputs to %s\n", dir.c_str());
    // This value becomes the exit code of the process, so the calling script can see a failed
    // write.
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view kWrite = "--write-inputs=";
    // The flag is looked for before the library sees the arguments, because
    // ReportUnrecognizedArguments would reject it.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        // substr clamps at the end, so a shorter argument simply compares unequal. With
        // "--write-inputs=out" the directory is "out" and the log goes to "out/log.sw2".
        if (arg.substr(0, kWrite.size()) == kWrite) return write_inputs(std::string(arg.substr(kWrite.size())));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
