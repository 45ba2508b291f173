// The host's resident session slot against the core it wraps: a snapshot load from its JSON
// text (slot load against the core's own decode and restore) and a metric read of a million
// rows as JSON text (slot call against the core read plus the same result writer).

#include "json/record.hpp"
#include "model/reads/metric_read.hpp"
#include "resident_session_slot.hpp"
#include "tests/portable_state_fixture.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

namespace core = tillerwise::core;
namespace host = tillerwise::host;

// Keeps the text for the last row count asked for, so the two load benchmarks, both at 250,000
// rows, parse the same text and it is generated once. Another count overwrites the string behind
// references already returned. The count must not be 0, which is the mark for nothing made yet.
const std::string& snapshot_text(std::size_t rows) {
    static std::string text;
    static std::size_t made_for = 0;
    if (made_for != rows) {
        core::testing::LogShape shape;
        shape.rows = rows;
        shape.value_columns = 5;
        shape.extras = false;
        text = core::json::encode_text(core::testing::generated_snapshot({"a", "b", "c", "d"}, shape));
        made_for = rows;
    }
    return text;
}

void BM_HostSlotLoadSnapshot(benchmark::State& state) {
    const std::string& text = snapshot_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // A new slot in each round means that every load starts from an empty one. Its destruction
        // falls inside the loop, as does that of the session in the core benchmark below.
        host::ResidentSessionSlot slot;
        auto loaded = slot.load_snapshot_json(text);
        if (!loaded) state.SkipWithError(loaded.error().detail.c_str());
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HostSlotLoadSnapshot)->Arg(250'000)->Unit(benchmark::kMillisecond);

void BM_CoreRestoreFromSnapshotText(benchmark::State& state) {
    const std::string& text = snapshot_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto snapshot = core::json::decode_bytes<core::portable_state::CoreStateSnapshot>(text);
        // The decoded snapshot is moved into the restore, so the million rows of the four logs are
        // not copied just to pass them on.
        auto session = core::model::CoreSession::from_snapshot(std::move(*snapshot));
        benchmark::DoNotOptimize(session);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CoreRestoreFromSnapshotText)->Arg(250'000)->Unit(benchmark::kMillisecond);

// The generated log, the requested span and the item counts all use this number and must agree for
// the rates to be true.
constexpr std::size_t kReadRows = 1'000'000;

core::portable_state::CoreStateSnapshot million_row_snapshot() {
    core::testing::LogShape shape;
    shape.rows = kReadRows;
    shape.value_columns = 2;
    shape.extras = false;
    return core::testing::generated_snapshot({"big"}, shape);
}

// Loaded once through the JSON path at the first call, before the caller's timing loop; a failed
// load ends the program.
host::ResidentSessionSlot& million_row_slot() {
    static host::ResidentSessionSlot slot = [] {
        host::ResidentSessionSlot s;
        if (!s.load_snapshot_json(core::json::encode_text(million_row_snapshot()))) std::abort();
        return s;
    }();
    return slot;
}

// Asks for one column in one span. The end row is exclusive, so 0 to 1,000,000 covers every row of
// the log. The handle is written as a bare JSON number.
std::string metric_request(uint64_t handle) {
    return R"({"contractName":"TillerwiseMetricBatchReadRequest","contractVersion":1,"queries":[{"queryId":"q",)"
           R"("logHandle":)" + std::to_string(handle) +
           R"(,"requestedKey":"v01","spans":[{"startRow":0,"endRowExclusive":)" + std::to_string(kReadRows) + "}]}]}";
}

void BM_HostSlotReadMetricsJson(benchmark::State& state) {
    host::ResidentSessionSlot& slot = million_row_slot();
    // The handle is taken from the loaded session instead of being assumed; the snapshot holds a
    // single log, so the first entry is the one.
    const std::string request = metric_request(slot.session()->core().handle_order()[0]);
    for (auto _ : state) {
        auto text = slot.read_metrics_json(request);
        if (!text) state.SkipWithError(text.error().detail.c_str());
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReadRows));
}
BENCHMARK(BM_HostSlotReadMetricsJson)->Unit(benchmark::kMillisecond);

void BM_CoreReadMetricsWithResultText(benchmark::State& state) {
    // Static because the library may call this function several times while it settles the
    // iteration count, and the restore should happen once.
    static core::model::CoreSession session = std::move(*core::model::CoreSession::from_snapshot(million_row_snapshot()));
    // Decoded before the loop, whereas the slot is handed the request as text on each call, so the
    // gap between the two benchmarks includes reading the request.
    const auto request =
        *core::json::decode_text<core::model::MetricBatchReadRequest>(metric_request(session.handle_order()[0]));
    for (auto _ : state) {
        auto result = core::model::read_metrics(session, request);
        std::string text = host::write_json_result(*result);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReadRows));
}
BENCHMARK(BM_CoreReadMetricsWithResultText)->Unit(benchmark::kMillisecond);

}  // namespace
