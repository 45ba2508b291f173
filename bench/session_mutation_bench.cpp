// Atomic mutation batches on a large session: 10 logs x 1,000,000 rows x 20 value columns (plus
// the core columns). The rollback point (the working copy of the session) alone, a committed
// 10-step batch and a 10-step batch whose third step fails. The counter copied_column_bytes sums
// the bytes of every column buffer that the copy does not share with the session (0 expected).

#include "edits/mutation_batch.hpp"
#include "model/core_session.hpp"
#include "model/mutations/session_editor.hpp"
#include "tests/portable_state_fixture.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace core = tillerwise::core;
using core::model::CoreSession;
using core::model::SessionEditor;

constexpr std::size_t kLogs = 10;
constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kValueColumns = 20;

// The logs are restored small, then every column is given a buffer of kRows elements (one
// buffer per element type, shared by all columns: the copy's cost does not depend on it).
CoreSession& large_session() {
    static CoreSession session = [] {
        core::testing::LogShape shape;
        shape.rows = 8;
        shape.value_columns = kValueColumns;
        shape.extras = false;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < kLogs; ++i) ids.push_back("log-" + std::to_string(i));
        auto restored = CoreSession::from_snapshot(core::testing::generated_snapshot(ids, shape));
        if (!restored) std::abort();
        CoreSession s = std::move(*restored);
        const auto f32 = std::make_shared<const core::portable_state::TypedBuffer>(
            core::portable_state::TypedBuffer::of(std::vector<float>(kRows, 1.5f)));
        std::vector<double> times(kRows);
        for (std::size_t r = 0; r < kRows; ++r) times[r] = 1.7e12 + 100.0 * static_cast<double>(r);
        const auto f64 =
            std::make_shared<const core::portable_state::TypedBuffer>(core::portable_state::TypedBuffer::of(times));
        for (core::model::ResidentLeanLog& log : SessionEditor::logs(s)) {
            log.length = kRows;
            for (core::model::ResidentMetricColumn& c : log.columns) {
                c.row_count = kRows;
                c.sample_count = kRows;
                c.install_buffers(c.key == "ts" || c.key == "lat" || c.key == "lon" ? f64 : f32, nullptr, nullptr);
            }
        }
        return s;
    }();
    return session;
}

uint64_t copied_column_bytes(const CoreSession& a, const CoreSession& b) {
    uint64_t bytes = 0;
    for (std::size_t i = 0; i < a.logs().size(); ++i) {
        for (std::size_t c = 0; c < a.logs()[i].columns.size(); ++c) {
            const auto& x = a.logs()[i].columns[c].values;
            const auto& y = b.logs()[i].columns[c].values;
            if (x && (!y || x->storage() != y->storage())) bytes += x->storage()->size();
        }
    }
    return bytes;
}

core::model::CoreSessionMutationRequest update_meta(uint64_t handle, bool fail) {
    core::model::CoreSessionMutationRequest r;
    r.log_handle = handle;
    if (fail) {
        r.command = "deleteValueColumn";
        r.key = "no_such_value";
        return r;
    }
    r.command = "updateMeta";
    r.metadata_patch = core::json::Value::object();
    r.metadata_patch->set("boatName", core::json::Value::string("Boat " + std::to_string(handle)));
    return r;
}

core::edits::AtomicMutationBatchRequest ten_steps(const CoreSession& s, bool third_fails) {
    core::edits::AtomicMutationBatchRequest batch;
    batch.transaction_id = "bench";
    batch.expected_model_revision = s.revisions().model_revision;
    for (std::size_t i = 0; i < 10; ++i) batch.mutations.push_back(update_meta(s.handle_order()[i], third_fails && i == 2));
    return batch;
}

void BM_AtomicBatchRollbackPoint(benchmark::State& state) {
    CoreSession& session = large_session();
    uint64_t copied = 0;
    for (auto _ : state) {
        CoreSession working = session;
        benchmark::DoNotOptimize(&working);
        state.PauseTiming();
        copied += copied_column_bytes(session, working);
        state.ResumeTiming();
    }
    state.counters["copied_column_bytes"] = static_cast<double>(copied);
}
BENCHMARK(BM_AtomicBatchRollbackPoint)->Unit(benchmark::kMicrosecond);

void BM_AtomicBatchTenStepsCommitted(benchmark::State& state) {
    CoreSession& session = large_session();
    for (auto _ : state) {
        auto result = core::edits::run_atomic_mutation_batch(session, ten_steps(session, false));
        if (!result || !result->committed) state.SkipWithError("batch did not commit");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_AtomicBatchTenStepsCommitted)->Unit(benchmark::kMicrosecond);

void BM_AtomicBatchTenStepsThirdFails(benchmark::State& state) {
    CoreSession& session = large_session();
    for (auto _ : state) {
        auto result = core::edits::run_atomic_mutation_batch(session, ten_steps(session, true));
        if (!result || result->committed) state.SkipWithError("batch committed");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_AtomicBatchTenStepsThirdFails)->Unit(benchmark::kMicrosecond);

}  // namespace
