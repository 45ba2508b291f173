// The session's reads: readMetrics over 1,000,000 rows (the read alone, and the read with its
// JSON result text as the host writes it) against writing the same doubles with our number
// writer; the portable binary encoder and decoder on a projection-like document and on a long
// array of floats; the packed projection source read.

#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/core_session.hpp"
#include "model/reads/metric_read.hpp"
#include "model/reads/projection.hpp"
#include "model/reads/projection_source.hpp"
#include "tests/portable_state_fixture.hpp"
#include "text/number_text.hpp"
#include "text/text_buffer.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace core = tillerwise::core;
using core::model::CoreSession;

constexpr std::size_t kRows = 1'000'000;

// One log of a million rows; value column v01 holds f64 values (1000.25 + r / 8 - 1).
CoreSession& million_row_session() {
    static CoreSession session = [] {
        core::testing::LogShape shape;
        shape.rows = kRows;
        shape.value_columns = 2;
        shape.extras = false;
        auto restored = CoreSession::from_snapshot(core::testing::generated_snapshot({"big"}, shape));
        if (!restored) std::abort();
        return std::move(*restored);
    }();
    return session;
}

core::model::MetricBatchReadRequest million_row_request() {
    core::model::MetricBatchReadRequest request;
    request.contract_name = std::string(core::model::kMetricBatchReadRequestContract);
    request.contract_version = 1;
    request.queries.push_back({"q", 1, "v01", std::nullopt, {{0, kRows}}});
    return request;
}

void BM_ReadMetricsCore(benchmark::State& state) {
    CoreSession& session = million_row_session();
    const auto request = million_row_request();
    for (auto _ : state) {
        auto result = core::model::read_metrics(session, request);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_ReadMetricsCore)->Unit(benchmark::kMillisecond);

void BM_ReadMetricsJson(benchmark::State& state) {
    CoreSession& session = million_row_session();
    const auto request = million_row_request();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto result = core::model::read_metrics(session, request);
        core::text::TextBuffer out;
        core::json::encode_text(out, *result);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadMetricsJson)->Unit(benchmark::kMillisecond);

// The same million doubles written with format_double into a buffer, comma-separated.
void BM_NumberWriterSameDoubles(benchmark::State& state) {
    std::vector<double> values(kRows);
    for (std::size_t r = 0; r < kRows; ++r) values[r] = core::testing::generated_value(1, r);
    for (auto _ : state) {
        core::text::TextBuffer out;
        char scratch[core::text::kMaxDoubleTextLength];
        for (double v : values) {
            out.append(scratch, static_cast<std::size_t>(core::text::format_double(v, scratch) - scratch));
            out.push_back(',');
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_NumberWriterSameDoubles)->Unit(benchmark::kMillisecond);

// The full projection of 20 logs with every kind of column, as a value tree.
const core::json::Value& projection_document() {
    static const core::json::Value doc = [] {
        std::vector<std::string> ids;
        for (int i = 0; i < 20; ++i) ids.push_back("log-" + std::to_string(i));
        auto restored = CoreSession::from_snapshot(
            core::testing::generated_snapshot(ids, core::testing::LogShape{16, 40, true, ""}));
        if (!restored) std::abort();
        return core::json::encode_value(core::model::read_projection(*restored));
    }();
    return doc;
}

// 100,000 floats: large enough to stream, small enough that the heap keeps its pages between
// iterations (fresh pages are what a much larger tree would mostly measure).
const core::json::Value& float_array_document() {
    static const core::json::Value doc = [] {
        constexpr std::size_t kCount = 100'000;
        core::json::Array items;
        items.reserve(kCount);
        for (std::size_t r = 0; r < kCount; ++r) items.push_back(core::json::Value::floating(0.1 * static_cast<double>(r)));
        return core::json::Value::array(std::move(items));
    }();
    return doc;
}

// Into one reused buffer: the encoder's own cost, without the page faults of a fresh buffer.
void encode_bench(benchmark::State& state, const core::json::Value& doc) {
    core::json::portable_binary::Bytes out;
    for (auto _ : state) {
        out.clear();
        auto s = core::json::portable_binary::append_canonical_value(doc, out);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
    state.counters["encoded_bytes"] = static_cast<double>(out.size());
}

void decode_bench(benchmark::State& state, const core::json::Value& doc) {
    const auto encoded = *core::json::portable_binary::encode_canonical_value(doc);
    for (auto _ : state) {
        auto decoded = core::json::portable_binary::decode_value(std::span<const uint8_t>(encoded));
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}

void BM_PortableBinaryEncodeProjection(benchmark::State& state) { encode_bench(state, projection_document()); }
void BM_PortableBinaryDecodeProjection(benchmark::State& state) { decode_bench(state, projection_document()); }
void BM_PortableBinaryEncodeFloatArray(benchmark::State& state) { encode_bench(state, float_array_document()); }
void BM_PortableBinaryDecodeFloatArray(benchmark::State& state) { decode_bench(state, float_array_document()); }
BENCHMARK(BM_PortableBinaryEncodeProjection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PortableBinaryDecodeProjection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PortableBinaryEncodeFloatArray)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PortableBinaryDecodeFloatArray)->Unit(benchmark::kMicrosecond);

// Both value columns and the six core columns of the million-row log in one envelope.
void BM_ProjectionSourcesPacked(benchmark::State& state) {
    CoreSession& session = million_row_session();
    core::model::ProjectionSourceBatchReadRequest request;
    request.contract_name = std::string(core::model::kProjectionSourceBatchReadRequestContract);
    request.contract_version = 1;
    for (const char* key : {"ts", "lat", "lon", "x", "y", "seq"}) {
        request.queries.push_back({std::string("c-") + key, 1, "core", key, std::nullopt});
    }
    request.queries.push_back({"v0", 1, "value", "v00", std::nullopt});
    request.queries.push_back({"v1", 1, "value", "v01", std::nullopt});
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto envelope = core::model::read_projection_sources_packed(session, request);
        bytes = envelope->size();
        benchmark::DoNotOptimize(envelope->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ProjectionSourcesPacked)->Unit(benchmark::kMillisecond);

}  // namespace
