// The host's envelopes and registry functions at the sizes the page sends:
// - the binary window envelope around a 32 MiB track payload (one allocation, two copies);
// - the packed atomic mutation reader over a batch of 8 mutations of 250,000 f32 values with
//   a validity bitmap, 250,000 i32 indexes and 250,000 f64 timestamps each (16 MiB of columns);
// - the binding manifest, which loads, validates and fingerprints the registry on every call.

#include "binding_manifest.hpp"
#include "base/le_bytes.hpp"
#include "json/record.hpp"
#include "packed_atomic_mutation/packed_atomic_mutation.hpp"
#include "track_geometry_binary/track_geometry_binary.hpp"
#include "tests/packed_atomic_mutation_fixture.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace core = tillerwise::core;
namespace host = tillerwise::host;
namespace pam = tillerwise::host::packed_atomic_mutation;

void BM_WindowEnvelope32MiB(benchmark::State& state) {
    const std::string metadata(4000, 'm');
    // 32u << 20 is 33,554,432 bytes, the amount counted per iteration below; the 4,000 bytes of
    // metadata are left out of the rate.
    const std::vector<uint8_t> payload(32u << 20, 0x5a);
    for (auto _ : state) {
        // The encoder is given the prepared payload by move, so each round needs a new one.
        // Building it while the clock is paused keeps that work out of the envelope's time.
        state.PauseTiming();
        host::track_geometry_binary::PreparedWindowPayload prepared{metadata, payload};
        state.ResumeTiming();
        auto out = host::track_geometry_binary::encode_window_envelope(
            host::track_geometry_binary::kTrackWindowPayloadEnvelope, std::move(prepared));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_WindowEnvelope32MiB)->Unit(benchmark::kMillisecond);

// The floor: one copy of the payload into a fresh buffer.
void BM_FreshCopy32MiB(benchmark::State& state) {
    const std::vector<uint8_t> payload(32u << 20, 0x5a);
    for (auto _ : state) {
        // The vector is created and destroyed inside the loop, so the time holds the allocation
        // and the release as well as the copy. The size and the byte count match the envelope
        // benchmark, so the two rates compare directly.
        std::vector<uint8_t> out(payload.begin(), payload.end());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_FreshCopy32MiB)->Unit(benchmark::kMillisecond);

// Writes the columns of all mutations into one byte block and records in the directory where each
// lies. With 250,000 rows the first mutation has its values at 0, validity at 1,000,000, indexes
// at 1,031,256 and timestamps at 2,031,256; the next mutation starts at 4,031,256.
std::vector<uint8_t> mutation_batch_envelope(uint64_t mutations, uint64_t rows) {
    pam::PackedAtomicMutationDirectory directory;
    directory.contract_name = std::string(pam::kDirectoryContractName);
    directory.contract_version = 1;
    auto request = core::json::parse(R"({"contractName":"TillerwiseCoreSessionAtomicMutationBatchRequest",)"
                                     R"("contractVersion":1,"transactionId":"bench","expectedModelRevision":1,"mutations":[]})")
                       .value();
    std::vector<uint8_t> data;
    // Pads with zeros to the next multiple of 8: 1,031,250 becomes 1,031,256, and a multiple of 8
    // stays as it is. It has to run before an offset is taken from data.size(), or the directory
    // would point at the padding.
    const auto align = [&] { data.resize((data.size() + 7) / 8 * 8, 0); };
    for (uint64_t m = 0; m < mutations; ++m) {
        auto mutation = core::json::Value::object();
        mutation.set("command", core::json::Value::string("setValueColumn"));
        // Mutations are appended in the order of m, so the index m in the directory fields is also
        // the position in this array.
        request.find("mutations")->as_array().push_back(std::move(mutation));
        align();
        const uint64_t values = data.size();
        for (uint64_t i = 0; i < rows; ++i) core::append_f32_le(data, static_cast<float>(i) * 0.5f);
        align();
        const uint64_t validity = data.size();
        // One bit per row, rounded up to whole bytes: 250,000 rows take 31,250. All bits start
        // set, then the lowest bit of the first byte is cleared so that the bitmap is not all
        // ones. This needs at least one row.
        data.resize(data.size() + (rows + 7) / 8, 0xff);
        data[validity] = 0xfe;
        align();
        const uint64_t indexes = data.size();
        for (uint64_t i = 0; i < rows; ++i) core::append_i32_le(data, static_cast<int32_t>(i));
        align();
        const uint64_t timestamps = data.size();
        for (uint64_t i = 0; i < rows; ++i) core::append_f64_le(data, 1.7e12 + static_cast<double>(i) * 100.0);
        // Lengths are in bytes while the row count is in elements, hence 4 per f32 or i32 and 8
        // per f64. Only the values carry a bitmap; the other two fields have no validity offset
        // and a length of 0.
        directory.fields.push_back({m, "values", "f32", rows, values, rows * 4, validity, (rows + 7) / 8, 8});
        directory.fields.push_back({m, "indexes", "i32", rows, indexes, rows * 4, std::nullopt, 0, 8});
        directory.fields.push_back({m, "timestamps", "f64", rows, timestamps, rows * 8, std::nullopt, 0, 8});
    }
    // The request is moved only here because the loop above still adds mutations to it.
    directory.request = std::move(request);
    return host::testing::packed_atomic_mutation_envelope(directory, data);
}

void BM_PackedAtomicMutationRead(benchmark::State& state) {
    // The envelope is built once before the loop, so only reading it is timed.
    const std::vector<uint8_t> envelope = mutation_batch_envelope(8, 250000);
    for (auto _ : state) {
        auto request = pam::read_packed_atomic_mutation_envelope(envelope);
        if (!request) state.SkipWithError("envelope refused");
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(envelope.size()));
    // Eight mutations of three columns with 250,000 elements make 6,000,000 elements per
    // iteration, and the library divides the total by the elapsed time. Validity bits are not
    // counted as elements, though their bytes are part of the envelope size above.
    state.counters["elements/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 8 * 250000 * 3, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PackedAtomicMutationRead)->Unit(benchmark::kMillisecond);

void BM_BindingManifest(benchmark::State& state) {
    for (auto _ : state) {
        auto manifest = host::host_session_binding_manifest_json();
        if (!manifest) state.SkipWithError("manifest unavailable");
        benchmark::DoNotOptimize(manifest);
    }
}
BENCHMARK(BM_BindingManifest)->Unit(benchmark::kMicrosecond);

}  // namespace
