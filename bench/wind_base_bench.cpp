// The wind base kernel, the wind recompute, the automatically derived values and their kernels,
// each timed beside its yardstick in the same iterations. Input: the race log of the real-log
// folder (sailing-nmea) repeated with shifted times to 1,000,000 rows, with cog, sog, heel,
// 4 windward keys, 2 leg-wise keys and 2 port/starboard pairs.

#include "race_fixes.hpp"
#include "thread_cpu_time.hpp"

#include "analyses/auto_derived.hpp"
#include "analyses/wind_recompute.hpp"
#include "auto_derived/derived_kernels.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "imports/nmea/nmea_sentence.hpp"
#include "imports/road/csv_text.hpp"
#include "json/record.hpp"
#include "model/column_helpers.hpp"
#include "model/core_session.hpp"
#include "tests/portable_state_fixture.hpp"
#include "wind_base/wind_base_columns.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace core = tillerwise::core;
namespace ps = tillerwise::core::portable_state;
using core::model::CoreSession;

constexpr std::size_t kWbRows = 1'000'000;
// Wind direction in degrees. The recompute request and the hand-built kernel request both read it,
// so they work on the same wind.
constexpr double kWbWind = 200.0;
// The order matters: wb_log fills these keys by position from its base array, which has the same
// 11 entries. A key added here needs a value at the same place there, or the loop reads past the
// end of that array.
const std::vector<std::string> kWbValueKeys = {"cog", "sog", "heel", "rudder", "trim", "bsp", "twa", "rake_p", "rake_s",
                                               "flap_port", "flap_stbd"};

using WbFix = tillerwise::bench::RaceFix;

// One log of kWbRows rows (the race repeated, each round one span plus a second later).
ps::LeanLogSnapshot wb_log(const std::vector<WbFix>& fixes, const std::string& id, std::size_t rows) {
    // Time in milliseconds from one round to the next. Ten fixes from 0 to 9000 give a span of
    // 10000, so row 9 is at 9000 and row 10 starts the next round at 10000. The added second keeps
    // the last fix of a round and the first of the next from sharing a time. The list must not be
    // empty.
    const double span = fixes.back().ts - fixes.front().ts + 1000.0;
    const double lat0 = fixes.front().lat, lon0 = fixes.front().lon;
    // Metres per degree of longitude at the first fix. It shrinks with the cosine of the latitude:
    // at 60 degrees it is 55660, half the value at the equator. One factor for the whole log is
    // enough for a small race area.
    const double m_lon = 111320.0 * std::cos(lat0 * std::numbers::pi / 180.0);
    std::vector<double> ts(rows), lat(rows), lon(rows);
    std::vector<float> x(rows), y(rows);
    std::vector<int32_t> seq(rows);
    std::vector<std::vector<double>> values(kWbValueKeys.size(), std::vector<double>(rows));
    for (std::size_t i = 0; i < rows; ++i) {
        // The remainder picks the fix within the race, and the whole quotient two lines below
        // counts the finished rounds.
        const WbFix& f = fixes[i % fixes.size()];
        ts[i] = f.ts + span * static_cast<double>(i / fixes.size());
        lat[i] = f.lat;
        lon[i] = f.lon;
        // The difference is taken in double and only the small offset is narrowed to float.
        // Narrowing the coordinates first would lose most of the detail between neighbouring
        // fixes.
        x[i] = static_cast<float>((f.lon - lon0) * m_lon);
        y[i] = static_cast<float>((f.lat - lat0) * 111320.0);
        // A 32-bit row number is wide enough for kWbRows, but it limits how far the row count can
        // be raised.
        seq[i] = static_cast<int32_t>(i);
        const double s = static_cast<double>(i);
        // Only cog and sog come from the race, and bsp is sog times 1.1. The others are waves over
        // the row number, so they run on across rounds instead of repeating with the race. The
        // rake pair mirrors around 2: when rake_p is 2.5, rake_s is 1.5.
        const double base[] = {f.cog, f.sog, 12 * std::sin(s / 40), 3 * std::sin(s / 7), std::cos(s / 9), f.sog * 1.1,
                               40 + 5 * std::sin(s / 30), 2 + std::sin(s / 5), 2 - std::sin(s / 5), 4 * std::sin(s / 13),
                               4 * std::cos(s / 13)};
        for (std::size_t k = 0; k < kWbValueKeys.size(); ++k) values[k][i] = base[k];
    }
    ps::LeanLogSnapshot log;
    log.log_id = id;
    log.length = rows;
    log.metadata = core::testing::metadata_for(id);
    log.revisions = {1, 1};
    // The six core columns in their stored types.
    auto add_core = [&](const char* key, const auto& column) {
        // The buffer id is the link between the stored bytes and the source that describes them,
        // so both lines below must use the same string.
        const std::string buffer = std::string("core:") + key + ":values";
        // The element type of the vector sets the stored type: double for ts, lat and lon, float
        // for x and y, and int32 for seq.
        log.buffers.push_back(ps::PackedBuffer::of(buffer, column));
        log.metric_sources.push_back(core::testing::source("core", key, "dense", rows, rows, buffer));
    };
    add_core("ts", ts);
    add_core("lat", lat);
    add_core("lon", lon);
    add_core("x", x);
    add_core("y", y);
    add_core("seq", seq);
    for (std::size_t k = 0; k < kWbValueKeys.size(); ++k) {
        const std::string buffer = "value:" + kWbValueKeys[k] + ":values";
        // Value columns are stored as float32, so the doubles computed above are narrowed here.
        std::vector<float> f(values[k].begin(), values[k].end());
        log.buffers.push_back(ps::PackedBuffer::of(buffer, f));
        log.metric_sources.push_back(core::testing::source("value", kWbValueKeys[k], "dense", rows, rows, buffer));
        log.value_keys.push_back(kWbValueKeys[k]);
    }
    // The pushes above follow the order of kWbValueKeys, which isn't alphabetical. The keys are
    // now sorted by name, the sources by the canonical order of the portable state and the buffers
    // by id. Sources name their buffers by id and not by position, so sorting the lists separately
    // breaks no link.
    std::sort(log.value_keys.begin(), log.value_keys.end());
    std::sort(log.metric_sources.begin(), log.metric_sources.end(), ps::canonical_source_less);
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
    return log;
}

// Builds a session with the given number of equal logs. It returns null when the race has fewer
// than two fixes, which the benchmarks report as a skip, and ends the process when the snapshot is
// rejected.
CoreSession* wb_session(std::size_t logs, std::size_t rows, bool flagged) {
    const std::vector<WbFix> fixes = tillerwise::bench::irene_race_fixes();
    if (fixes.size() < 2) return nullptr;
    ps::CoreStateSnapshot snapshot;
    // The first fix is also the zero point of x and y in wb_log, so the origin of the snapshot and
    // the stored offsets agree.
    snapshot.common_origin = ps::CommonOrigin{fixes.front().lat, fixes.front().lon};
    snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    // The columns are computed once and copied for each log. The logs differ only in id and
    // metadata, "race0", "race1" and so on, so each one gives the kernels the same amount of work.
    const ps::LeanLogSnapshot one = wb_log(fixes, "race", rows);
    for (std::size_t i = 0; i < logs; ++i) {
        ps::LeanLogSnapshot copy = one;
        copy.log_id = "race" + std::to_string(i);
        copy.metadata = core::testing::metadata_for(copy.log_id);
        snapshot.logs.push_back(std::move(copy));
    }
    // The flags mark every value key for travel and changes. Only the auto-derived benchmark asks
    // for them; the wind benchmarks run without registry rows.
    if (flagged) {
        for (const std::string& key : kWbValueKeys) {
            ps::ValueDefinition d = core::testing::definition(key);
            d.calc_travel = d.calc_changes = true;  // 11 keys, 20 of their outputs below are kept
            snapshot.value_registry.rows.push_back(d);
        }
        // The rows were added in the order of kWbValueKeys, so they are sorted by key before the
        // restore.
        std::sort(snapshot.value_registry.rows.begin(), snapshot.value_registry.rows.end(),
                  [](const ps::ValueDefinition& a, const ps::ValueDefinition& b) { return a.key < b.key; });
    }
    auto restored = CoreSession::from_snapshot(std::move(snapshot));
    if (!restored) {
        // Prints every diagnostic of the rejected snapshot before stopping, since the abort itself
        // tells nothing about the cause.
        for (const auto& d : restored.error()) std::fprintf(stderr, "%s: %s\n", d.code.c_str(), d.message.c_str());
        std::abort();
    }
    // The callers keep this pointer in a function-local static and don't delete it, so the session
    // is built once and lives until the process ends.
    return new CoreSession(std::move(*restored));
}

core::analyses::WindRecomputeRequest wb_recompute_request(const CoreSession& s) {
    core::analyses::WindRecomputeRequest r;
    // The handles are read from the given session, so the request belongs to that session and to
    // copies made of it.
    for (const auto& log : s.logs()) r.log_handles.push_back(log.log_handle);
    r.wind_deg = kWbWind;
    // "atw" here and "vmg" in the next list aren't stored in the log. They are computed columns,
    // which is why the hand-built kernel request marks them as "computed".
    r.point_mode_windward_keys = {"atw", "rudder", "trim", "twa"};
    r.point_mode_legwise_keys = {"vmg", "bsp"};
    // Each pair names the port input, the starboard input, and then the windward and leeward
    // outputs.
    r.portstarboard_pairs = {{"rake_p", "rake_s", "rake_ww", "rake_lw"}, {"flap_port", "flap_stbd", "flap_ww", "flap_lw"}};
    return r;
}

// Minor page faults of this process so far.
long wb_minor_faults() {
    // The count is a running total for the whole process, so callers subtract two readings. Faults
    // of other threads are included, unlike in the thread CPU times taken beside it.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double wb_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The resident kernel on one log against our loop: the same sources read through the same
// accessor, one float32 output per kernel output written from them (x_loop = kernel / loop).
void BM_WindBaseResidentVsLoop(benchmark::State& state) {
    // Built on the first call and kept for later ones. A missing race log leaves it null, and the
    // benchmark is then skipped each time.
    static CoreSession* s = wb_session(1, kWbRows, false);
    if (!s) {
        state.SkipWithError("real race log not found");
        return;
    }
    const core::model::ResidentLeanLog& log = s->logs().front();
    // Only the port and starboard pairs of this request are used below. The other columns are
    // listed by hand and have to stay in step with wb_recompute_request.
    const auto request = wb_recompute_request(*s);
    std::vector<const core::model::ResidentMetricColumn*> table;
    auto ref = [&](const std::string& key) {
        // The reference carries the index the column is about to get in the table, so it must be
        // built before the push. The first call gives "ts" index 0, then "x" gets 1 and "y" gets
        // 2. The length is in bytes, 8 for each f64 row.
        core::wind_base::WindInputColumnRef r{key, "f64", {table.size(), 8 * log.length}, log.length};
        table.push_back(log.metric_by_key(key));
        return r;
    };
    core::wind_base::WindBasePackedRequest kernel;
    kernel.row_count = log.length;
    kernel.wind_deg = kWbWind;
    kernel.up_ref_y = 0;
    kernel.core_columns = {ref("ts"), ref("x"), ref("y")};
    // The optional part has to be given a value before its fields can be set through the arrow.
    kernel.optional_columns = core::wind_base::WindOptionalColumnsRequest{};
    kernel.optional_columns->cog = ref("cog");
    kernel.optional_columns->sog = ref("sog");
    kernel.optional_columns->heel = ref("heel");
    // A computed column has no entry in the table, so its location stays empty and only its name
    // and length are given.
    kernel.windward_columns = std::vector<core::wind_base::WindInputColumnRef>{
        {std::string("atw"), "computed", {}, log.length}, ref("rudder"), ref("trim"), ref("twa")};
    kernel.legwise_columns =
        std::vector<core::wind_base::WindInputColumnRef>{{std::string("vmg"), "computed", {}, log.length}, ref("bsp")};
    std::vector<core::wind_base::WindPortStarboardPairRequest> pairs;
    for (const auto& p : request.portstarboard_pairs) pairs.push_back({p.port_key, p.stbd_key, p.ww_key, p.lw_key,
                                                                     ref(p.port_key), ref(p.stbd_key)});
    kernel.portstarboard_pairs = pairs;
    // Taken after the last call of ref, because a later push could move the table's storage and
    // leave the view dangling. The table now holds 14 columns.
    const std::span<const core::model::ResidentMetricColumn* const> view(table.data(), table.size());
    double kernel_ms = 0, loop_ms = 0;
    std::size_t outputs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto out = core::wind_base::compute_wind_base_columns(kernel, view);
        kernel_ms += wb_ms(start);
        if (!out) std::abort();
        // The loop below writes as many outputs as the kernel returned, so the comparison follows
        // the kernel if its output set changes.
        outputs = out->columns.size();
        benchmark::DoNotOptimize(out->columns.back().values.data());
        start = std::chrono::steady_clock::now();
        {
            // The buffers are allocated inside the timed part, since the kernel also returns fresh
            // columns. They are freed at the end of this block, before the loop time is read.
            std::vector<std::vector<float>> written(outputs, std::vector<float>(log.length));
            std::vector<double> chunk(2048);
            for (std::size_t c = 0; c < table.size(); ++c) {
                for (uint64_t base = 0; base < log.length; base += chunk.size()) {
                    // The last chunk may be shorter. With 1,000,000 rows, 488 full chunks cover
                    // 999,424 rows and the last one holds 576.
                    const std::size_t m = std::min<uint64_t>(chunk.size(), log.length - base);
                    core::model::read_column_values_or_nan(*table[c], base, std::span<double>(chunk.data(), m));
                    // The remainder keeps the index valid when there are fewer outputs than input
                    // columns; several columns then write to the same target.
                    std::vector<float>& target = written[c % outputs];
                    for (std::size_t k = 0; k < m; ++k) target[base + k] = static_cast<float>(chunk[k] - 1.0);
                }
            }
            // Outputs beyond the number of input columns are written from those already filled.
            // With 14 columns, output 14 comes from output 0 and output 15 from output 1. If there
            // are no more outputs than columns, this loop doesn't run.
            for (std::size_t o = table.size(); o < outputs; ++o) {
                for (uint64_t r = 0; r < log.length; ++r) written[o][r] = written[o % table.size()][r] * -1.0f;
            }
            benchmark::DoNotOptimize(written.back().data());
        }
        loop_ms += wb_ms(start);
    }
    // Both times are sums over all iterations, so the ratio needs no division by their number. The
    // library's own time covers kernel and loop together, which makes this counter the one to
    // read.
    state.counters["x_loop"] = kernel_ms / loop_ms;
    state.counters["kernel_ms"] = kernel_ms / static_cast<double>(state.iterations());
    state.counters["outputs"] = static_cast<double>(outputs);
}
BENCHMARK(BM_WindBaseResidentVsLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same steady clock that wb_ms uses, as a plain function, so that the stage times and the
// total time can be compared.
std::chrono::nanoseconds wb_clock() { return std::chrono::steady_clock::now().time_since_epoch(); }

// The sum of the durations of the stages named `stage` in an operation's timing profile.
double wb_stage_ms(const core::diagnostics::SessionDiagnostics& diagnostics, std::string_view stage) {
    // The profile is read as JSON from the message of the last diagnostic. The list must not be
    // empty and the profile must come last, or decoding fails and the process stops.
    auto profile = core::json::decode_text<core::calculation_timing::OperationTimingProfile>(diagnostics.back().message);
    if (!profile) std::abort();
    // A stage name can occur more than once, and all its durations add up: 2.0 and 3.5 ms give
    // 5.5. A name that doesn't occur gives 0.
    double sum = 0;
    for (const auto& s : profile->stages) {
        if (s.stage == stage) sum += s.duration_ms;
    }
    return sum;
}

// The recompute of 10 such logs against the sum of its own kernel times (x_kernels).
void BM_WindRecomputeVsKernels(benchmark::State& state) {
    static CoreSession* base = wb_session(10, kWbRows, false);
    if (!base) {
        state.SkipWithError("real race log not found");
        return;
    }
    // Has to stay in scope for the whole loop, because the recompute calls below are timed with
    // it.
    const core::calculation_timing::ScopedMonotonicClock clock(&wb_clock);
    const auto request = wb_recompute_request(*base);
    double total_ms = 0, kernels_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration recomputes on its own copy of the base session, so it doesn't start from
        // the results of the one before. The copy is made while the library's timer is paused.
        CoreSession s = *base;
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        auto out = core::analyses::recompute_wind(s, request);
        // The total is read before the result is checked and its profile decoded, so neither of
        // these counts.
        total_ms += wb_ms(start);
        if (!out) std::abort();
        kernels_ms += wb_stage_ms(out->diagnostics, "kernel");
    }
    // A value of 1.25 means that the recompute took a quarter longer than its kernel stages
    // together. Stages that overlap in time would each count in full and lower the ratio.
    state.counters["x_kernels"] = total_ms / kernels_ms;
}
BENCHMARK(BM_WindRecomputeVsKernels)->Unit(benchmark::kMillisecond)->Iterations(2);

// An identical second auto-derived run over 10 logs x 20 flagged values (x_first: second / first).
void BM_AutoDerivedSecondRun(benchmark::State& state) {
    // The flagged session has travel and changes switched on for all 11 value keys. The request
    // below leaves out "cog", which gives the 10 base keys.
    static CoreSession* base = wb_session(10, kWbRows, true);
    if (!base) {
        state.SkipWithError("real race log not found");
        return;
    }
    core::analyses::AutoDerivedRequest request;
    request.contract_name = std::string(core::analyses::kAutoDerivedRequestContract);
    // 10 base keys with two modes each: 20 outputs per log.
    request.base_keys = {"heel", "rudder", "trim", "bsp", "twa", "rake_p", "rake_s", "flap_port", "flap_stbd", "sog"};
    double first_ms = 0, second_ms = 0;
    std::size_t outputs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Both runs work on this one copy, so the second finds what the first one stored. A new
        // copy for each iteration makes the first run a real first run again.
        CoreSession s = *base;
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        auto first = core::analyses::compute_auto_derived(s, request);
        first_ms += wb_ms(start);
        start = std::chrono::steady_clock::now();
        auto second = core::analyses::compute_auto_derived(s, request);
        second_ms += wb_ms(start);
        // The second run must succeed without a mutation batch, meaning that it had nothing to
        // change. If it had one, the ratio would compare two full computations, so the process
        // stops.
        if (!first || !second || second->mutation_batch) std::abort();
        outputs = second->outputs.front().output_keys.size();
    }
    // A first run of 400 ms and a second of 20 ms give 0.05.
    state.counters["x_first"] = second_ms / first_ms;
    state.counters["outputs_per_log"] = static_cast<double>(outputs);
}
BENCHMARK(BM_AutoDerivedSecondRun)->Unit(benchmark::kMillisecond)->Iterations(1);

// Travel, rate and changes over one pass computing b - a on the same arrays into a fresh float
// vector (x_diff), and the three kernels on 1,000,000 rows over 500,000 rows (x_500k), on the
// thread's CPU time. The kernels write into output buffers kept across iterations, so that no pass
// pays for fresh pages; the minor page faults of each are counted. Beside them, in the same
// iterations: the b - a pass into a kept buffer as well (x_diff_kept), and the three kernels
// returning fresh results at 1,000,000 rows (ms_1m_fresh, x_diff_fresh, faults_1m_fresh).
void BM_DerivedKernelsVsDiff(benchmark::State& state) {
    const std::vector<WbFix> fixes = tillerwise::bench::irene_race_fixes();
    // This benchmark reads the fixes directly and not through wb_session, so it needs its own
    // check before front and back are used.
    if (fixes.size() < 2) {
        state.SkipWithError("real race log not found");
        return;
    }
    // The same time shift between rounds as in wb_log, which keeps the times rising across the
    // repeated race.
    const double span = fixes.back().ts - fixes.front().ts + 1000.0;
    std::vector<double> ts(kWbRows), values(kWbRows);
    for (std::size_t i = 0; i < kWbRows; ++i) {
        const WbFix& f = fixes[i % fixes.size()];
        ts[i] = f.ts + span * static_cast<double>(i / fixes.size());
        values[i] = f.cog;
    }
    // Constructing the vectors fills them with zeros, which touches their pages before the first
    // timed pass.
    std::vector<float> travel(kWbRows), rate(kWbRows), changes(kWbRows), diff(kWbRows);
    // Runs the three kernels on the first n rows. The same arrays and output buffers serve the
    // full and the half run, so only the length differs.
    auto kernels = [&](std::size_t n) {
        const std::span<const double> t(ts.data(), n), v(values.data(), n);
        namespace ad = core::auto_derived;
        const uint64_t a = ad::compute_travel_series_into(n, t, v, true, std::span<float>(travel.data(), n));
        const uint64_t b = ad::compute_rate_series_into(n, t, v, true, std::span<float>(rate.data(), n));
        const uint64_t c =
            ad::compute_changes_series_into(n, t, v, true, 1, 1000, 1, std::span<float>(changes.data(), n));
        // The returned counts and the buffers are both marked as used, so the compiler can't drop
        // the kernel calls.
        benchmark::DoNotOptimize(a + b + c);
        benchmark::DoNotOptimize(travel.data());
        benchmark::DoNotOptimize(rate.data());
        benchmark::DoNotOptimize(changes.data());
    };
    auto fresh_kernels = [&]() {
        const std::span<const double> t(ts.data(), kWbRows), v(values.data(), kWbRows);
        auto a = core::auto_derived::compute_travel_series(kWbRows, t, v, true);
        auto b = core::auto_derived::compute_rate_series(kWbRows, t, v, true);
        // The arguments after the data must stay equal to those in the kernels lambda, or the
        // fresh and the kept times measure different work.
        auto c = core::auto_derived::compute_changes_series(kWbRows, t, v, true, 1, 1000, 1);
        // All three results stay alive until the lambda ends, so they occupy memory at the same
        // time, and freeing them is part of the measured time.
        benchmark::DoNotOptimize(a.values.data());
        benchmark::DoNotOptimize(b.values.data());
        benchmark::DoNotOptimize(c.values.data());
    };
    using tillerwise::bench::thread_cpu_seconds;
    double full_s = 0, half_s = 0, diff_s = 0, kept_diff_s = 0, fresh_s = 0;
    long full_faults = 0, half_faults = 0, fresh_faults = 0, diff_faults = 0;
    for (auto _ : state) {
        // The fault counter is read before the clock starts and again after it stops, so its
        // system call stays out of the CPU time.
        long faults = wb_minor_faults();
        double start = thread_cpu_seconds();
        kernels(kWbRows);
        full_s += thread_cpu_seconds() - start;
        full_faults += wb_minor_faults() - faults;
        faults = wb_minor_faults();
        start = thread_cpu_seconds();
        kernels(kWbRows / 2);
        half_s += thread_cpu_seconds() - start;
        half_faults += wb_minor_faults() - faults;
        faults = wb_minor_faults();
        start = thread_cpu_seconds();
        {
            // The allocation, the zero fill, the page faults and the release all count as part of
            // this pass, because the block closes before the time is read.
            std::vector<float> fresh(kWbRows);
            // Starts at 1 because each step needs the row before it; element 0 keeps its zero.
            for (std::size_t i = 1; i < kWbRows; ++i) fresh[i] = static_cast<float>(values[i] - values[i - 1]);
            benchmark::DoNotOptimize(fresh.data());
        }
        diff_s += thread_cpu_seconds() - start;
        diff_faults += wb_minor_faults() - faults;
        start = thread_cpu_seconds();
        float* d = diff.data();
        // The same arithmetic as above into a buffer that already has its pages, so the gap
        // between the two passes is the cost of fresh memory.
        for (std::size_t i = 1; i < kWbRows; ++i) d[i] = static_cast<float>(values[i] - values[i - 1]);
        benchmark::DoNotOptimize(d);
        kept_diff_s += thread_cpu_seconds() - start;
        faults = wb_minor_faults();
        start = thread_cpu_seconds();
        fresh_kernels();
        fresh_s += thread_cpu_seconds() - start;
        fresh_faults += wb_minor_faults() - faults;
    }
    // Three kernels against one pass each.
    state.counters["x_diff"] = full_s / (3 * diff_s);
    // The three kernels are divided by three passes. If they take 12 ms together and one pass
    // takes 2 ms, the result is 2.
    state.counters["x_diff_kept"] = full_s / (3 * kept_diff_s);
    state.counters["x_diff_fresh"] = fresh_s / (3 * diff_s);
    // The full run has twice the rows of the half run, so a cost that grows evenly with the rows
    // gives about 2. A clearly larger value points to a cost that grows faster, such as data that
    // no longer fits a cache.
    state.counters["x_500k"] = full_s / half_s;
    // Turns the sums below into means per iteration; the ratios above don't need it.
    const double n = static_cast<double>(state.iterations());
    state.counters["faults_1m"] = static_cast<double>(full_faults) / n;
    state.counters["faults_500k"] = static_cast<double>(half_faults) / n;
    state.counters["faults_1m_fresh"] = static_cast<double>(fresh_faults) / n;
    state.counters["faults_diff"] = static_cast<double>(diff_faults) / n;
    // The CPU times are in seconds, and the factor of 1000 turns them into milliseconds.
    state.counters["ms_1m"] = full_s * 1e3 / n;
    state.counters["ms_500k"] = half_s * 1e3 / n;
    state.counters["ms_1m_fresh"] = fresh_s * 1e3 / n;
    state.counters["ms_diff"] = diff_s * 1e3 / n;
    state.counters["ms_diff_kept"] = kept_diff_s * 1e3 / n;
}
// The fixed count gives each variant 20 passes within the same run, so a disturbance of the
// machine tends to reach all of them alike.
BENCHMARK(BM_DerivedKernelsVsDiff)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
