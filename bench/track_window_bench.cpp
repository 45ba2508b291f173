// Track window payload on 24 logs of 36,000 rows in a 1,000 × 700 px viewport: a repeat request
// with unchanged geometry against the first one (install, rotation and payload), the packing of
// the payload's level columns against a memcpy of the same bytes, and the scene context of a
// session against one read of its display-value columns. Each pair runs in turn in the same
// iterations; `ratio` is the first side's time over the second's. The native half of the in-page
// road comparison sits at the end.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>
#include <sys/mman.h>
#include <fcntl.h>

#include "fleet_logs.hpp"
#include "heap_counting.hpp"
#include "heap_in_use.hpp"
#include "base/large_buffer.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "codec/fnv1a.hpp"
#include "edits/mutation_projection.hpp"
#include "imports/road/native_import.hpp"
#include "imports/source_import.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/metadata_rewrite.hpp"
#include "resident_session_slot.hpp"
#include "host_base/session_operation.hpp"
#include "track_geometry_binary/track_geometry_binary.hpp"
#include "track_scene_store/track_scene_store.hpp"
#include "tests/portable_state_fixture.hpp"
#include "model/hydration.hpp"
#include "track/packed_levels.hpp"
#include "track/prepared_store.hpp"
#include "windows/chart_window/graph_payload.hpp"
#include "windows/track_window/leg_preview.hpp"
#include "windows/track_window/payload.hpp"
#include "windows/track_window/payload_json.hpp"
#include "windows/track_window/scene_context.hpp"
#include "windows/track_window/track_prepared_source.hpp"
#include "windows/track_window/window_store.hpp"

namespace ps = tillerwise::core::portable_state;
namespace track = tillerwise::core::track;
namespace tw = tillerwise::core::track::window;

namespace {

using WindowClock = std::chrono::steady_clock;

constexpr std::size_t kWindowLogs = 24;
constexpr std::size_t kWindowRows = 36'000;

double window_seconds_since(WindowClock::time_point t) {
    return std::chrono::duration<double>(WindowClock::now() - t).count();
}

// The most counted over what was allocated when it was made (under TW_HEAP_COUNTING=1, else
// nothing): `take(next)` lays the most since the last take on the stage that ran, into `stages`
// (the most of every run of that stage), and starts `next`; `most` the most of them all.
class StagedHeapPeak {
public:
    StagedHeapPeak(std::map<std::string, double>& stages, std::string first)
        : stages_(&stages), stage_(std::move(first)),
          before_(static_cast<double>(tillerwise::bench::counted_heap_in_use())),
          counted_(tillerwise::bench::heap_counting()) {
        tillerwise::bench::take_heap_peak();
    }
    void take(const std::string& next) {
        if (!counted_) return;
        const double over = static_cast<double>(tillerwise::bench::take_heap_peak()) - before_;
        double& stage = (*stages_)[stage_];
        stage = std::max(stage, over);
        most_ = std::max(most_, over);
        stage_ = next;
    }
    double most() const { return most_; }

private:
    std::map<std::string, double>* stages_;
    std::string stage_;
    double before_;
    bool counted_;
    double most_ = 0;
};

struct WindowFleet {
    track::TrackPreparedSourceRequest source;
    tw::TrackWindowSceneContext context;
};

// Boats tacking upwind with GPS noise, one row every `step_ms` (1 Hz by default; 100 for a 10 Hz
// logger, whose rows lie a tenth as far apart); value and colour series per row.
WindowFleet build_window_fleet(std::size_t log_count, std::size_t rows, double step_ms = 1000.0) {
    WindowFleet f;
    std::vector<uint8_t> buffer;
    std::vector<track::TrackPreparedLogSource> logs;
    for (std::size_t i = 0; i < log_count; ++i) {
        std::mt19937 rng(static_cast<unsigned>(i + 7));
        std::normal_distribution<double> noise(0.0, 0.4);
        std::vector<double> x(rows), y(rows), ts(rows);
        std::vector<int32_t> seq(rows);
        std::vector<float> cog(rows), heading(rows);
        auto values = std::make_shared<std::vector<float>>(rows);
        const double per_second = 1000.0 / step_ms;
        const std::size_t tack_rows = static_cast<std::size_t>(180.0 * per_second);
        const double metres = 3.0 / per_second;
        double px = 60.0 * static_cast<double>(i), py = 0.0;
        for (std::size_t r = 0; r < rows; ++r) {
            const bool port = (r / tack_rows) % 2 == 0;
            px += metres * (port ? 0.7071 : -0.7071);
            py += metres * 0.7071;
            x[r] = px + noise(rng);
            y[r] = py + noise(rng);
            ts[r] = 1.7e12 + step_ms * static_cast<double>(r);
            seq[r] = static_cast<int32_t>(r);
            cog[r] = port ? 45.0f : 315.0f;
            heading[r] = port ? 40.0f : 320.0f;
            (*values)[r] = static_cast<float>(5.0 + std::sin(static_cast<double>(r) / (50.0 * per_second)));
        }
        track::TrackPreparedLogSource log;
        log.logId = "log-" + std::to_string(i);
        log.rowCount = rows;
        log.columns.x = track::append_f64_array(buffer, x);
        log.columns.y = track::append_f64_array(buffer, y);
        log.columns.ts = track::append_f64_array(buffer, ts);
        log.columns.seq = track::append_i32_array(buffer, seq);
        log.columns.cog = track::append_f32_array(buffer, cog);
        log.columns.heading = track::append_f32_array(buffer, heading);
        logs.push_back(std::move(log));
        tw::TrackWindowSceneLog scene;
        scene.identity.logId = "log-" + std::to_string(i);
        scene.identity.teamName = "Team " + std::to_string(i);
        scene.rowCount = rows;
        scene.filterRanges = {0, static_cast<uint32_t>(rows)};
        scene.selectedRanges = scene.filterRanges;
        scene.valueMetric = values;
        scene.colorMetric = values;
        scene.valuesAlongTrackMetric = std::make_shared<const std::vector<float>>();
        f.context.logs.push_back(std::move(scene));
    }
    f.source = track::TrackPreparedSourceRequest::make(1, 1, std::move(buffer), std::move(logs));
    return f;
}

const WindowFleet& window_fleet() {
    static const WindowFleet fleet = build_window_fleet(kWindowLogs, kWindowRows);
    return fleet;
}

tw::TrackWindowRequest window_request(double angle) {
    tw::TrackWindowRequest r;
    r.contractName = std::string(tw::kTrackWindowRequestContractName);
    r.contractVersion = tw::kTrackWindowRequestContractVersion;
    r.viewport = {1000, 700, 1};
    r.windAngleDeg = angle;
    r.settings.showMap = false;
    return r;
}

void BM_TrackWindowRepeatVsFirst(benchmark::State& state) {
    const WindowFleet& fleet = window_fleet();
    double first = 0.0, repeat = 0.0, bytes = 0.0;
    double angle = 10.0;
    for (auto _ : state) {
        state.PauseTiming();
        track::TrackPreparedSourceRequest source = fleet.source;
        angle += 1.0;
        const tw::TrackWindowRequest request = window_request(angle);
        state.ResumeTiming();
        track::TrackWindowStore store;
        WindowClock::time_point t = WindowClock::now();
        benchmark::DoNotOptimize(store.replace_sources(std::move(source)).ok());
        {
            tw::TrackWindowPayloadOutcome outcome = store.prepare_window_payload(request, fleet.context);
            first += window_seconds_since(t);
            if (const auto* p = std::get_if<tw::TrackWindowPayloadResult>(&outcome.value)) bytes += static_cast<double>(p->packed.size());
        }
        t = WindowClock::now();
        {
            tw::TrackWindowPayloadOutcome outcome = store.prepare_window_payload(request, fleet.context);
            repeat += window_seconds_since(t);
            benchmark::DoNotOptimize(outcome.value.index());
        }
    }
    state.counters["ratio"] = repeat / first;
    state.counters["first_ms"] = 1e3 * first / static_cast<double>(state.iterations());
    state.counters["repeat_ms"] = 1e3 * repeat / static_cast<double>(state.iterations());
    state.counters["packed_mb"] = bytes / 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TrackWindowRepeatVsFirst)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first request (install and payload) on 8 logs of 36,000, 72,000 and 144,000 rows, the sizes
// in turn in each iteration: x_2x and x_4x are the larger sizes over the smallest (linear: 2 and
// 4), x_4x_install and x_4x_payload the same for the install and the payload alone, and
// x_4x_payload_median the median of the iterations' own payload ratios; install_ms_1x and
// install_ms_4x the install's time a request at 36,000 and 144,000 rows a log.
void first_row_scaling(benchmark::State& state, double step_ms) {
    constexpr std::size_t kSizes[] = {36'000, 72'000, 144'000};
    std::vector<WindowFleet> fleets;
    for (const std::size_t rows : kSizes) fleets.push_back(build_window_fleet(8, rows, step_ms));
    double install[3] = {0, 0, 0}, payload[3] = {0, 0, 0};
    std::vector<double> payload_ratios;
    for (auto _ : state) {
        double round[3] = {0, 0, 0};
        for (std::size_t k = 0; k < 3; ++k) {
            state.PauseTiming();
            track::TrackPreparedSourceRequest source = fleets[k].source;
            const tw::TrackWindowRequest request = window_request(20.0);
            state.ResumeTiming();
            track::TrackWindowStore store;
            WindowClock::time_point t = WindowClock::now();
            benchmark::DoNotOptimize(store.replace_sources(std::move(source)).ok());
            install[k] += window_seconds_since(t);
            t = WindowClock::now();
            tw::TrackWindowPayloadOutcome outcome = store.prepare_window_payload(request, fleets[k].context);
            round[k] = window_seconds_since(t);
            payload[k] += round[k];
            benchmark::DoNotOptimize(outcome.value.index());
        }
        payload_ratios.push_back(round[2] / round[0]);
    }
    std::sort(payload_ratios.begin(), payload_ratios.end());
    auto total = [&](std::size_t k) { return install[k] + payload[k]; };
    state.counters["x_2x"] = total(1) / total(0);
    state.counters["x_4x"] = total(2) / total(0);
    state.counters["x_4x_install"] = install[2] / install[0];
    state.counters["x_4x_payload"] = payload[2] / payload[0];
    state.counters["x_4x_payload_median"] = payload_ratios[payload_ratios.size() / 2];
    state.counters["ms_1x"] = 1e3 * total(0) / static_cast<double>(state.iterations());
    state.counters["payload_ms_1x"] = 1e3 * payload[0] / static_cast<double>(state.iterations());
    state.counters["install_ms_1x"] = 1e3 * install[0] / static_cast<double>(state.iterations());
    state.counters["install_ms_4x"] = 1e3 * install[2] / static_cast<double>(state.iterations());
}

void BM_TrackWindowFirstRowScaling(benchmark::State& state) { first_row_scaling(state, 1000.0); }
BENCHMARK(BM_TrackWindowFirstRowScaling)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same at 10 Hz: 1, 2 and 4 hours of a 10 Hz logger per boat (the 4-hour boat of the fleet
// benchmark has 144,000 rows).
void BM_TrackWindowFirstRowScaling10Hz(benchmark::State& state) { first_row_scaling(state, 100.0); }
BENCHMARK(BM_TrackWindowFirstRowScaling10Hz)->Unit(benchmark::kMillisecond)->Iterations(5);

// Opening 8 logs of 144,000 rows one at a time with the window open: the source is replaced after
// each opening with the first k logs (k = 1..8), against one install of all 8 on a fresh store.
// `ratio` is the total of the eight replacements over the single install (about 1 when each log's
// level rows are chosen once).
void BM_TrackWindowOpenOneAtATime(benchmark::State& state) {
    static const WindowFleet fleet = build_window_fleet(8, 144'000);
    const std::size_t count = fleet.source.logs.size();
    // The source with the first k logs, in a buffer of their own as the session would build it.
    std::vector<track::TrackPreparedSourceRequest> prefixes;
    for (std::size_t k = 1; k <= count; ++k) {
        std::vector<uint8_t> buffer;
        std::vector<track::TrackPreparedLogSource> logs;
        for (std::size_t i = 0; i < k; ++i) {
            track::TrackPreparedLogSource log = fleet.source.logs[i];
            track::TrackPreparedSourceColumns& c = log.columns;
            for (track::TrackPackedColumn* column : {&c.x, &c.y, &c.ts, &c.seq, &c.cog, &c.heading}) {
                const auto from = fleet.source.packedBytes.begin() + static_cast<std::ptrdiff_t>(column->bytes.offset);
                while (buffer.size() % 8 != 0) buffer.push_back(0);
                column->bytes.offset = buffer.size();
                buffer.insert(buffer.end(), from, from + static_cast<std::ptrdiff_t>(column->bytes.byteLength));
            }
            logs.push_back(std::move(log));
        }
        prefixes.push_back(track::TrackPreparedSourceRequest::make(k, 1, std::move(buffer), std::move(logs)));
    }
    double stepwise = 0.0, once = 0.0;
    for (auto _ : state) {
        track::TrackPreparedStore store;
        for (const track::TrackPreparedSourceRequest& prefix : prefixes) {
            state.PauseTiming();
            track::TrackPreparedSourceRequest source = prefix;
            state.ResumeTiming();
            const WindowClock::time_point t = WindowClock::now();
            if (!store.replace_sources(std::move(source)).ok()) std::abort();
            stepwise += window_seconds_since(t);
        }
        state.PauseTiming();
        track::TrackPreparedSourceRequest all = prefixes.back();
        state.ResumeTiming();
        track::TrackPreparedStore fresh;
        const WindowClock::time_point t = WindowClock::now();
        if (!fresh.replace_sources(std::move(all)).ok()) std::abort();
        once += window_seconds_since(t);
    }
    state.counters["ratio"] = stepwise / once;
    state.counters["stepwise_ms"] = 1e3 * stepwise / static_cast<double>(state.iterations());
    state.counters["once_ms"] = 1e3 * once / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TrackWindowOpenOneAtATime)->Unit(benchmark::kMillisecond)->Iterations(3);

// The payload's per-level packing (seven point columns, value, colour, rank and bounds index) of
// every level of every log against a memcpy of as many bytes.
void BM_TrackWindowPackingVsMemcpy(benchmark::State& state) {
    const WindowFleet& fleet = window_fleet();
    track::TrackPreparedStore store;
    if (!store.replace_sources(fleet.source).ok()) state.SkipWithError("install failed");
    track::TrackPrepareGeometryRequest g;
    g.rotationDeg = 30.0;
    const auto outcome = store.prepare_geometry(g);
    const auto& geometry = std::get<track::TrackPreparedGeometry>(outcome);
    std::vector<track::RotatedTrackLod> levels;
    for (const auto& log : geometry.logs) {
        for (const auto& level : log.lods) {
            if (auto decoded = tw::decode_packed_log_columns(level, log.bytes())) {
                levels.push_back(std::move(*decoded));
            }
        }
    }
    const std::vector<float>& values = *fleet.context.logs[0].valueMetric;
    std::vector<uint8_t> packed, copy;
    double pack = 0.0, memcpy_time = 0.0;
    for (auto _ : state) {
        packed.clear();
        WindowClock::time_point t = WindowClock::now();
        for (const track::RotatedTrackLod& level : levels) {
            track::pack_level(packed, std::nullopt, level);
            std::vector<float> value(level.sourceIndex.size()), color(level.sourceIndex.size());
            std::vector<uint8_t> rank(level.sourceIndex.size());
            for (std::size_t i = 0; i < level.sourceIndex.size(); ++i) {
                const auto r = static_cast<std::size_t>(level.sourceIndex[i]);
                value[i] = values[r];
                color[i] = values[r];
                rank[i] = static_cast<uint8_t>(r & 0x7f);
            }
            track::append_f32_array(packed, value);
            track::append_f32_array(packed, color);
            packed.insert(packed.end(), rank.begin(), rank.end());
            track::build_bounds_index(packed, level);
        }
        pack += window_seconds_since(t);
        copy.resize(packed.size());
        t = WindowClock::now();
        std::memcpy(copy.data(), packed.data(), packed.size());
        benchmark::DoNotOptimize(copy.data());
        memcpy_time += window_seconds_since(t);
    }
    // Throughput of packing over that of memcpy on the same bytes.
    state.counters["throughput_x_memcpy"] = memcpy_time / pack;
    state.counters["packed_mb"] = static_cast<double>(packed.size()) / 1e6;
}
BENCHMARK(BM_TrackWindowPackingVsMemcpy)->Unit(benchmark::kMillisecond)->Iterations(5);

// A snapshot of the same fleet: core columns, the value and colour metrics, the leg columns that
// sign the VMG, and a course column.
ps::CoreStateSnapshot window_snapshot() {
    ps::CoreStateSnapshot snapshot;
    snapshot.common_origin = ps::CommonOrigin{52.0, 4.0};
    snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t i = 0; i < kWindowLogs; ++i) {
        const std::string id = "log-" + std::to_string(i);
        ps::LeanLogSnapshot log;
        log.log_id = id;
        log.length = kWindowRows;
        log.metadata = tillerwise::core::testing::metadata_for(id);
        std::vector<double> ts(kWindowRows), lat(kWindowRows), lon(kWindowRows);
        std::vector<float> x(kWindowRows), y(kWindowRows), cog(kWindowRows), speed(kWindowRows), vmg(kWindowRows);
        std::vector<float> leg(kWindowRows), leg_kind(kWindowRows), upwind(kWindowRows);
        std::vector<int32_t> seq(kWindowRows);
        double px = 60.0 * static_cast<double>(i), py = 0.0;
        for (std::size_t r = 0; r < kWindowRows; ++r) {
            const bool port = (r / 180) % 2 == 0;
            const bool up = (r / 3600) % 2 == 0;
            px += 3.0 * (port ? 0.7071 : -0.7071);
            py += up ? 2.1 : -2.1;
            ts[r] = 1.7e12 + 1000.0 * static_cast<double>(r);
            x[r] = static_cast<float>(px);
            y[r] = static_cast<float>(py);
            lat[r] = 52.0 + py / 111250.0;
            lon[r] = 4.0 + px / 68600.0;
            seq[r] = static_cast<int32_t>(r);
            cog[r] = port ? 45.0f : 315.0f;
            speed[r] = static_cast<float>(5.0 + std::sin(static_cast<double>(r) / 50.0));
            vmg[r] = 0.7f * speed[r];
            leg[r] = static_cast<float>(1 + r / 3600);
            leg_kind[r] = up ? 1.0f : -1.0f;
            upwind[r] = up ? 1.0f : -1.0f;
        }
        tillerwise::core::testing::add_core_columns(log, ts, lat, lon, x, y, seq);
        for (const auto& [key, values] : std::vector<std::pair<std::string, const std::vector<float>*>>{
                 {"boat_speed", &speed}, {"cog", &cog}, {"leg", &leg}, {"leg_kind", &leg_kind},
                 {"upwindleg", &upwind}, {"vmg", &vmg}}) {
            const std::string buffer = "value:" + key + ":values";
            log.value_keys.push_back(key);
            log.buffers.push_back(ps::PackedBuffer::of(buffer, *values));
            log.metric_sources.push_back(
                tillerwise::core::testing::source("value", key, "dense", kWindowRows, kWindowRows, buffer));
        }
        std::sort(log.metric_sources.begin(), log.metric_sources.end(), ps::canonical_source_less);
        std::sort(log.buffers.begin(), log.buffers.end(),
                  [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
        snapshot.logs.push_back(std::move(log));
    }
    return snapshot;
}

tillerwise::core::model::CoreSession& window_session() {
    static tillerwise::core::model::CoreSession* session = [] {
        auto restored = tillerwise::core::model::CoreSession::from_snapshot(window_snapshot());
        if (!restored) std::abort();
        return new tillerwise::core::model::CoreSession(std::move(*restored));
    }();
    return *session;
}

// The scene context (value "vmg" signed by the leg, colour "boat_speed") against one read of the
// two display-value columns of every log into float arrays.
void BM_TrackSceneContextVsColumnRead(benchmark::State& state) {
    tillerwise::core::model::CoreSession& session = window_session();
    tw::TrackWindowRequest request = window_request(225.0);
    request.valueMetricKey = "vmg";
    request.colorMetricKey = "boat_speed";
    std::vector<float> read(kWindowRows);
    double context_s = 0.0, read_s = 0.0;
    for (auto _ : state) {
        WindowClock::time_point t = WindowClock::now();
        auto context = tillerwise::core::windows::build_track_window_scene_context(session, request);
        if (!context) std::abort();
        benchmark::DoNotOptimize(context->logs.data());
        context_s += window_seconds_since(t);
        t = WindowClock::now();
        for (const auto& log : session.logs()) {
            for (const char* key : {"vmg", "boat_speed"}) {
                const auto* column = log.metric_by_key(key);
                for (uint64_t r = 0; r < kWindowRows; ++r) {
                    const auto v = column->has_finite_value_at(r);
                    read[r] = v ? static_cast<float>(*v) : NAN;
                }
                benchmark::DoNotOptimize(read.data());
            }
        }
        read_s += window_seconds_since(t);
    }
    state.counters["ratio"] = context_s / read_s;
    state.counters["context_ms"] = 1e3 * context_s / static_cast<double>(state.iterations());
    state.counters["read_ms"] = 1e3 * read_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TrackSceneContextVsColumnRead)->Unit(benchmark::kMillisecond)->Iterations(5);

// The native half of the in-page road comparison (bench/wasm-session/track-window.mjs), on the
// same fleet as a snapshot: with TW_TRACK_WINDOW_INPUTS set, BM_TrackWindowRoadInputs writes
// snapshot.json there, and BM_TrackWindowNativeRoad loads it into the resident session slot and
// answers the page's recorded requests (request-0.json, request-1.json, taken in turn) with the
// native packed payload; `road_ms` is the median time of one answer.
std::string window_road_file(const char* name) {
    const char* dir = std::getenv("TW_TRACK_WINDOW_INPUTS");
    return dir ? std::string(dir) + "/" + name : std::string();
}

void BM_TrackWindowRoadInputs(benchmark::State& state) {
    const std::string path = window_road_file("snapshot.json");
    if (path.empty()) {
        state.SkipWithError("TW_TRACK_WINDOW_INPUTS is not set");
        return;
    }
    std::string text;
    for (auto _ : state) text = tillerwise::core::json::encode_text(window_snapshot());
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) state.SkipWithError("snapshot.json not written");
    state.counters["snapshot_mb"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_TrackWindowRoadInputs)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TrackWindowNativeRoad(benchmark::State& state) {
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string snapshot = read(window_road_file("snapshot.json"));
    const std::string requests[2] = {read(window_road_file("request-0.json")), read(window_road_file("request-1.json"))};
    if (snapshot.empty() || requests[0].empty() || requests[1].empty()) {
        state.SkipWithError("no inputs under TW_TRACK_WINDOW_INPUTS");
        return;
    }
    tillerwise::host::ResidentSessionSlot slot;
    if (!slot.load_snapshot_json(snapshot)) {
        state.SkipWithError("snapshot refused");
        return;
    }
    for (const std::string& request : requests) {
        if (!slot.prepare_track_window_payload_packed(request)) {
            state.SkipWithError("request refused");
            return;
        }
    }
    std::vector<double> times;
    std::size_t turn = 0, bytes = 0;
    for (auto _ : state) {
        const WindowClock::time_point t = WindowClock::now();
        auto answer = slot.prepare_track_window_payload_packed(requests[turn++ % 2]);
        times.push_back(window_seconds_since(t));
        if (!answer) std::abort();
        bytes = answer->size();
        benchmark::DoNotOptimize(answer->data());
    }
    std::sort(times.begin(), times.end());
    state.counters["road_ms"] = 1e3 * times[times.size() / 2];
    state.counters["payload_mb"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_TrackWindowNativeRoad)->Unit(benchmark::kMillisecond)->Iterations(11);

// The fleet under TW_FLEET_LOGS opened (with `keep_keys`, else every value), its wind settled
// as an open settles it where `settle_variable` is set; null where it did not open or settle.
tillerwise::core::model::CoreSession* settled_fleet_session(const char* settle_variable,
                                                          const std::vector<std::string>* keep_keys = nullptr) {
    namespace core = tillerwise::core;
    namespace bn = tillerwise::bench;
    core::model::CoreSession* s = bn::fleet_logs_session("TW_FLEET_LOGS", keep_keys);
    if (s != nullptr && std::getenv(settle_variable) != nullptr &&
        !core::analyses::settle_analysis_wind(*s, bn::open_wind_settlement_request(200.0))) {
        return nullptr;
    }
    return s;
}

// The first request at fleet scale on real boats: the fleet under TW_FLEET_LOGS (bench/fleet_logs.hpp)
// in one session, then on a fresh store each iteration the source built with the session's
// columns in place, installed, the scene context built and the payload made. Counters: the
// median of each step and of each level's row selection, the install's fastest, and the payload's
// progress stages (`payload.<stage>_ms`: each record timed to the next, the mean of the
// iterations); TW_TRACK_FLEET_REQUEST names a file with the request to make (the page's, say),
// else a settled one at 200°; TW_TRACK_FLEET_HASH=1 writes the
// payload's hash (its packed bytes and metadata) and the framed answer's on stderr, to compare
// builds. Memory of the payload step (geometry, payload and its framing as the page's module
// hands it over, in pieces that read the store's geometry where it lies):
// `allocated_peak_mib` the most allocated at a progress record or once framed over the allocations
// before it, `retained_mib` what stays allocated once the answer is dropped (the store's geometry
// and colour ranks), `answer_mib` the answer's size; TW_TRACK_FLEET_STAGES=1
// writes the allocations over those before at each progress record on stderr. TW_TRACK_FLEET_SETTLE=1
// settles the session's wind at 200° first, as an open does (the page's colours of VMG). Under
// TW_HEAP_COUNTING=1, the whole request as the page's module makes it the first time (source built
// and installed, scene context, payload, framing) counted to the byte: `request_peak_mib` the most
// over what was allocated before it, `request_peak.<stage>_mib` the most while that stage ran.
// TW_TRACK_FLEET_FOLLOW names a file with a request made next on the same store (the drag's, say):
// its scene context built as the page's module builds it, `follow_peak_mib` the most counted over
// what was allocated before it, its payload's hash written with TW_TRACK_FLEET_HASH=1.
void BM_TrackWindowFleetLogsFirstRequest(benchmark::State& state) {
    namespace core = tillerwise::core;
    namespace bn = tillerwise::bench;
    static core::model::CoreSession* session = settled_fleet_session("TW_TRACK_FLEET_SETTLE");
    if (session == nullptr) {
        state.SkipWithError("TW_FLEET_LOGS is not set or its logs did not open");
        return;
    }
    auto read_request = [](const char* file) -> std::optional<tw::TrackWindowRequest> {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto decoded = tillerwise::host::decode_json_request<tw::TrackWindowRequest>("bench", text);
        if (!decoded) return std::nullopt;
        return std::move(*decoded);
    };
    tw::TrackWindowRequest request = window_request(200.0);
    if (const char* file = std::getenv("TW_TRACK_FLEET_REQUEST")) {
        auto decoded = read_request(file);
        if (!decoded) {
            state.SkipWithError("TW_TRACK_FLEET_REQUEST is not a track window request");
            return;
        }
        request = std::move(*decoded);
    }
    std::optional<tw::TrackWindowRequest> follow;
    if (const char* file = std::getenv("TW_TRACK_FLEET_FOLLOW")) {
        follow = read_request(file);
        if (!follow) {
            state.SkipWithError("TW_TRACK_FLEET_FOLLOW is not a track window request");
            return;
        }
    }
    std::vector<double> follow_peak;
    uint64_t follow_hash = 1469598103934665603ull;
    std::vector<double> build, install, context, payload;
    std::array<std::vector<double>, 5> levels;
    std::map<std::string, double> stage_s;
    uint64_t hash = 1469598103934665603ull, answer_hash = hash;
    std::size_t logs = 0;
    auto mix_into = [](uint64_t& h, const uint8_t* data, std::size_t n) {
        h = core::codec::fnv1a64(std::string_view(reinterpret_cast<const char*>(data), n), h);
    };
    auto mix = [&](const uint8_t* data, std::size_t n) { mix_into(hash, data, n); };
    std::vector<double> allocated_peak, retained, answer_size, request_peak;
    std::map<std::string, double> stage_peak;
    const bool stages = std::getenv("TW_TRACK_FLEET_STAGES") != nullptr;
    const bool counted = bn::heap_counting();
    for (auto _ : state) {
        hash = answer_hash = 1469598103934665603ull;
        track::TrackWindowStore store;
        StagedHeapPeak counted_peak(stage_peak, "build");
        auto take_counted = [&](const std::string& next) { counted_peak.take(next); };
        core::calculation_timing::ScopedProgressSink outer_sink([&](const core::calculation_timing::OperationProgress& p) {
            take_counted(p.stage);
        });
        WindowClock::time_point t = WindowClock::now();
        auto built = core::windows::build_track_prepared_source(*session, core::windows::TrackSourceColumns::in_place);
        if (!built) std::abort();
        build.push_back(window_seconds_since(t));
        logs = built->request.logs.size();
        t = WindowClock::now();
        take_counted("install");
        if (!store.replace_sources(std::move(built->request)).ok()) std::abort();
        install.push_back(window_seconds_since(t));
        take_counted("context");
        for (std::size_t l = 0; l < levels.size(); ++l) {
            levels[l].push_back(store.prepared_store().source()->level_timings_ms[l] / 1e3);
        }
        t = WindowClock::now();
        auto scene = core::windows::build_track_window_scene_context(*session, request, core::windows::TrackSceneColors::later);
        if (!scene) std::abort();
        context.push_back(window_seconds_since(t));
        t = WindowClock::now();
        std::optional<tw::TrackWindowPayloadOutcome> outcome;
        const uint64_t allocated_before = tillerwise::bench::heap_in_use();
        uint64_t allocated_most = allocated_before;
        {
            // Each progress stage timed to the next record (the last to the call's end).
            std::string open_stage;
            WindowClock::time_point open_at = t;
            auto close = [&](WindowClock::time_point now) {
                if (!open_stage.empty()) stage_s[open_stage] += std::chrono::duration<double>(now - open_at).count();
            };
            core::calculation_timing::ScopedProgressSink sink([&](const core::calculation_timing::OperationProgress& p) {
                const WindowClock::time_point now = WindowClock::now();
                close(now);
                open_stage = p.stage;
                open_at = now;
                take_counted(p.stage);
                allocated_most = std::max(allocated_most, tillerwise::bench::heap_in_use());
                if (stages) {
                    std::fprintf(stderr, "stage %s %s %.1f MiB\n", p.stage.c_str(), p.log_id.value_or("").c_str(),
                                 (static_cast<double>(tillerwise::bench::heap_in_use()) - static_cast<double>(allocated_before)) / 1048576.0);
                }
            });
            outcome.emplace(store.prepare_window_payload(request, std::move(*scene)));
            close(WindowClock::now());
        }
        take_counted("framing");
        payload.push_back(window_seconds_since(t));
        auto* result = std::get_if<tw::TrackWindowPayloadResult>(&outcome->value);
        if (result == nullptr) std::abort();
        for (const std::span<const uint8_t>& piece : result->packed.pieces()) mix(piece.data(), piece.size());
        const std::string metadata = core::json::encode_text(result->payload);
        mix(reinterpret_cast<const uint8_t*>(metadata.data()), metadata.size());
        {
            // The answer as the page's module frames it.
            auto preview = core::windows::resolve_leg_track_preview(*session, request);
            if (!preview) std::abort();
            if (*preview) result->payload.legPreview = core::json::encode_value(**preview);
            auto prepared = tillerwise::host::write_track_payload_outcome("bench", std::move(*outcome));
            outcome.reset();
            if (!prepared) std::abort();
            auto framed = tillerwise::host::track_geometry_binary::encode_pieced_window_envelope(
                tillerwise::host::track_geometry_binary::kTrackWindowPayloadEnvelope, std::move(*prepared));
            if (!framed) std::abort();
            allocated_most = std::max(allocated_most, tillerwise::bench::heap_in_use());
            allocated_peak.push_back(static_cast<double>(allocated_most) - static_cast<double>(allocated_before));
            take_counted("after");
            request_peak.push_back(counted_peak.most());
            answer_size.push_back(static_cast<double>(framed->size()));
            for (const std::span<const uint8_t>& piece : framed->pieces()) mix_into(answer_hash, piece.data(), piece.size());
        }
        retained.push_back(static_cast<double>(tillerwise::bench::heap_in_use()) - static_cast<double>(allocated_before));
        if (follow) {
            follow_hash = 1469598103934665603ull;
            const double follow_before = static_cast<double>(bn::counted_heap_in_use());
            double follow_most = 0;
            bn::take_heap_peak();
            core::calculation_timing::ScopedProgressSink follow_sink([&](const core::calculation_timing::OperationProgress&) {
                follow_most = std::max(follow_most, static_cast<double>(bn::take_heap_peak()));
            });
            auto next = core::windows::build_track_window_scene_context(*session, *follow, core::windows::TrackSceneColors::later);
            if (!next) std::abort();
            tw::TrackWindowPayloadOutcome second = store.prepare_window_payload(*follow, std::move(*next));
            auto* answer = std::get_if<tw::TrackWindowPayloadResult>(&second.value);
            if (answer == nullptr) std::abort();
            for (const std::span<const uint8_t>& piece : answer->packed.pieces()) mix_into(follow_hash, piece.data(), piece.size());
            const std::string metadata = core::json::encode_text(answer->payload);
            mix_into(follow_hash, reinterpret_cast<const uint8_t*>(metadata.data()), metadata.size());
            follow_most = std::max(follow_most, static_cast<double>(bn::take_heap_peak()));
            follow_peak.push_back(follow_most - follow_before);
        }
    }
    auto median_ms = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : 1e3 * v[v.size() / 2];
    };
    state.counters["logs"] = static_cast<double>(logs);
    state.counters["build_ms"] = median_ms(build);
    state.counters["install_ms"] = median_ms(install);
    state.counters["install_min_ms"] = 1e3 * *std::min_element(install.begin(), install.end());
    for (std::size_t l = 1; l < levels.size(); ++l) state.counters["level" + std::to_string(l) + "_ms"] = median_ms(levels[l]);
    state.counters["context_ms"] = median_ms(context);
    state.counters["payload_ms"] = median_ms(payload);
    for (const auto& [stage, seconds] : stage_s) {
        state.counters["payload." + stage + "_ms"] = 1e3 * seconds / static_cast<double>(state.iterations());
    }
    auto median_mib = [&](std::vector<double> v) { return median_ms(std::move(v)) / 1e3 / (1024.0 * 1024.0); };
    state.counters["allocated_peak_mib"] = median_mib(allocated_peak);
    state.counters["retained_mib"] = median_mib(retained);
    state.counters["answer_mib"] = median_mib(answer_size);
    if (counted) {
        state.counters["request_peak_mib"] = median_mib(request_peak);
        for (const auto& [stage, bytes] : stage_peak) state.counters["request_peak." + stage + "_mib"] = bytes / 1048576.0;
        if (follow) state.counters["follow_peak_mib"] = median_mib(follow_peak);
    }
    if (std::getenv("TW_TRACK_FLEET_HASH") != nullptr) {
        std::fprintf(stderr, "track fleet payload hash %016llx, answer hash %016llx\n",
                     static_cast<unsigned long long>(hash), static_cast<unsigned long long>(answer_hash));
        if (follow) std::fprintf(stderr, "track fleet follow payload hash %016llx\n", static_cast<unsigned long long>(follow_hash));
    }
}
BENCHMARK(BM_TrackWindowFleetLogsFirstRequest)->Unit(benchmark::kMillisecond)->Iterations(5);

// The value keys the page decodes when it opens a SailGP log (its default selections' keep keys).
const std::vector<std::string>& page_keep_keys() {
    static const std::vector<std::string> keep = {
        "ts", "lat", "lon", "sog", "cog", "atw", "twd", "twa", "tws", "bsp", "vmg", "awa", "aws", "heel", "heel_deg",
        "pitch", "pitch_deg", "heading", "heading_deg", "heading_mdss_deg", "hdg", "hdgtrue", "rate_yaw_deg_s_1",
        "rate_roll_deg_s_1", "rate_pitch_deg_s_1", "trk_leg_num", "trk_leg_num_unk", "trk_race_num", "trk_race_num_unk",
        "trk_race_id_unk", "trk_boat_race_status_unk", "sailgp_leg", "sailgp_race", "time_to_start_s",
        "latitude_gps_unk", "longitude_gps_unk", "gps_cog_deg", "gps_sog_km_h_1", "boat_speed_km_h_1", "vmg_km_h_1",
        "twd_sgp_deg", "twa_sgp_deg", "tws_sgp_km_h_1", "awa_sgp_deg", "sailgpmode", "length_rh_p_mm", "length_rh_s_mm",
        "length_rh_lw_mm", "angle_ca1_deg", "wing_config_unk", "md4_sel_db_unk", "md4_sel_rud_unk", "aws_sgp_km_h_1",
        "time_to_start_p", "length_rh_port_mm", "length_rh_stbd_mm", "length_rh_starboard_mm", "angle_ca2_deg",
        "angle_ca3_deg", "angle_ca4_deg", "angle_ca5_deg", "angle_ca6_deg", "angle_wing_twist_deg",
        "angle_wing_rot_deg", "angle_rud_avg_deg", "angle_rud_diff_tack_deg", "angle_db_rake_p_deg",
        "angle_db_rake_s_deg", "angle_db_cant_p_deg", "angle_db_cant_s_deg", "db_stow_state_p_unk",
        "db_stow_state_s_unk", "rate_yaw_deg_p_1", "rate_roll_deg_p_1", "rate_pitch_deg_p_1", "load_jib_sheet_kgf",
        "angle_jib_sht_deg", "pct_jib_car_pct", "wing_clew_pos_mm", "polar_selection_unk", "tgt_boat_speed_km_h_1",
        "tgt_twa_deg", "pc_boat_speed_pct"};
    return keep;
}

// What a fleet under TW_FLEET_LOGS holds, opened as the page opens SailGP logs (the keep keys of
// the page's default selections, every other value deferred to the saved file), settled as an
// open settles and with the Track window's first request made: counters in MiB a boat of the
// heap allocated after each step over the step before, and of the session's buffers by owner
// once drawn (each buffer counted once; `view_mib` lies in a saved file, `file_mib` the saved
// files kept for deferred values, `track_*` the Track store's source, level rows and geometry).
void BM_FleetSessionHoldings(benchmark::State& state) {
    namespace core = tillerwise::core;
    namespace md = core::model;
    namespace ps = core::portable_state;
    const std::vector<std::string>& keep = page_keep_keys();
    const double start = static_cast<double>(tillerwise::bench::heap_in_use());
    std::unique_ptr<md::CoreSession> session(tillerwise::bench::fleet_logs_session("TW_FLEET_LOGS", &keep));
    if (session == nullptr) {
        state.SkipWithError("TW_FLEET_LOGS is not set or its logs did not open");
        return;
    }
    const double boats = static_cast<double>(session->logs().size());
    const auto mib = [&](double bytes) { return bytes / 1048576.0 / boats; };
    const double opened = static_cast<double>(tillerwise::bench::heap_in_use());
    if (!core::analyses::settle_analysis_wind(*session, tillerwise::bench::open_wind_settlement_request(200.0))) {
        std::abort();
    }
    const double after_settle = static_cast<double>(tillerwise::bench::heap_in_use());
    track::TrackWindowStore store;
    {
        auto built = core::windows::build_track_prepared_source(*session, core::windows::TrackSourceColumns::in_place);
        if (!built) std::abort();
        if (!store.replace_sources(std::move(built->request)).ok()) std::abort();
    }
    const double installed = static_cast<double>(tillerwise::bench::heap_in_use());
    {
        auto scene = core::windows::build_track_window_scene_context(*session, window_request(200.0));
        if (!scene) std::abort();
        auto outcome = store.prepare_window_payload(window_request(200.0), *scene);
        if (!std::get_if<tw::TrackWindowPayloadResult>(&outcome.value)) std::abort();
    }
    const double drawn = static_cast<double>(tillerwise::bench::heap_in_use());
    for (auto _ : state) benchmark::DoNotOptimize(drawn);
    state.counters["attach_mib"] = mib(opened - start);
    state.counters["settle_mib"] = mib(after_settle - opened);
    state.counters["install_mib"] = mib(installed - after_settle);
    state.counters["payload_kept_mib"] = mib(drawn - installed);

    // The session's buffers by owner.
    std::set<const void*> seen;
    std::vector<std::pair<const uint8_t*, const uint8_t*>> files;
    std::map<std::string, double> by;
    for (const md::ResidentLeanLog& log : session->logs()) {
        for (const md::ResidentMetricColumn& c : log.columns) {
            if (c.deferred) {
                if (auto* d = dynamic_cast<const md::Sw2V4DeferredSource*>(c.deferred.get()); d && d->file()) {
                    const auto bytes = d->file()->bytes();
                    if (seen.insert(bytes.data()).second) {
                        by["file_mib"] += static_cast<double>(bytes.size());
                        files.emplace_back(bytes.data(), bytes.data() + bytes.size());
                    }
                }
            }
        }
    }
    const auto in_file = [&](const uint8_t* p) {
        for (const auto& [a, b] : files) {
            if (p >= a && p < b) return true;
        }
        return false;
    };
    const auto count = [&](const std::string& owner, const ps::SharedTypedBuffer& buffer) {
        if (!buffer || !buffer->storage()) return;
        const uint8_t* data = buffer->storage()->data();
        if (!seen.insert(data).second) return;
        const double bytes = static_cast<double>(buffer->storage()->size());
        if (in_file(data)) {
            by["view_mib"] += bytes;
            return;
        }
        by[owner + "_" + std::string(ps::scalar_type_name(buffer->type())) + "_mib"] += bytes;
    };
    for (const md::ResidentLeanLog& log : session->logs()) {
        for (const md::ResidentMetricColumn& c : log.columns) {
            const std::string kind = std::string(md::source_kind_name(c.source_kind));
            count(kind, c.values);
            count(kind + "_idx", c.indexes);
            count(kind + "_ts", c.timestamps);
        }
        for (const auto& [key, value] : log.multiscale) {
            for (const auto& level : value.levels) {
                count("multiscale", level.values);
                count("multiscale", level.timestamps);
                count("multiscale", level.row_indexes);
            }
        }
        if (log.maneuver_data) {
            by["maneuver_json_mib"] += static_cast<double>(core::json::to_text(*log.maneuver_data).size());
        }
    }
    if (const track::TrackInstalledSource* source = store.prepared_store().source()) {
        by["track_source_mib"] += static_cast<double>(source->packed_bytes.capacity());
        for (const track::TrackLevelRows& rows : source->level_rows) {
            for (const auto& [level, list] : rows) {
                by["track_level_rows_mib"] += static_cast<double>(list.capacity() * 4);
            }
        }
    }
    if (const std::string* key = store.prepared_store().cached_geometry_key(); key != nullptr) {
        by["track_geometry_cached"] += 1;
    }
    for (const auto& [name, bytes] : by) state.counters[name] = mib(bytes);
    // Buffers of a log with the same bytes as another buffer of the log (held twice).
    double duplicate = 0;
    for (const md::ResidentLeanLog& log : session->logs()) {
        std::map<std::pair<uint64_t, std::size_t>, std::pair<const uint8_t*, std::string>> contents;
        for (const md::ResidentMetricColumn& c : log.columns) {
            if (!c.values || !c.values->storage() || c.values->storage()->size() < 65536) continue;
            const auto bytes = c.values->storage()->view();
            const uint64_t h =
                core::codec::fnv1a64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            auto [it, fresh] = contents.emplace(std::pair{h, bytes.size()}, std::pair{bytes.data(), c.key});
            if (!fresh && it->second.first != bytes.data()) {
                duplicate += static_cast<double>(bytes.size());
                if (&log == &session->logs().front()) {
                    std::fprintf(stderr, "same bytes: %s and %s\n", it->second.second.c_str(), c.key.c_str());
                }
            }
        }
    }
    state.counters["duplicate_mib"] = mib(duplicate);
    if (std::getenv("TW_HOLDINGS_KEYS") != nullptr) {
        const md::ResidentLeanLog& log = session->logs().front();
        for (const md::ResidentMetricColumn& c : log.columns) {
            const double bytes =
                c.values && c.values->storage() ? static_cast<double>(c.values->storage()->size()) : 0.0;
            std::fprintf(stderr, "%-10s %-28s %s %s %.2f MiB%s\n",
                         std::string(md::source_kind_name(c.source_kind)).c_str(), c.key.c_str(),
                         c.values ? std::string(ps::scalar_type_name(c.values->type())).c_str() : "-",
                         c.storage_mode == md::StorageMode::dense ? "dense" : "pc", bytes / 1048576.0,
                         c.deferred ? " deferred" : "");
        }
    }
}
BENCHMARK(BM_FleetSessionHoldings)->Unit(benchmark::kMillisecond)->Iterations(1);

// What a settled session holds by owner, each freed in turn (the session is left stripped): on
// stderr the MiB a boat that each owner's release gives back, the columns the settlement wrote by
// kind and key, what is left.
void fleet_settled_owners(tillerwise::core::model::CoreSession& session, const std::set<const void*>& opened_buffers,
                          double boats) {
    namespace md = tillerwise::core::model;
    namespace bn = tillerwise::bench;
    ps::release_recycled_aligned_bytes();
    const auto in_use = [] { return static_cast<double>(bn::counted_heap_in_use()); };
    const auto report = [&](const std::string& owner, double freed) {
        std::fprintf(stderr, "held %-40s %8.3f MiB a boat\n", owner.c_str(), freed / 1048576.0 / boats);
    };
    const double start = in_use();
    // Columns the settlement wrote, by kind and key (each buffer's bytes counted where it is new).
    std::map<std::string, double> written;
    for (const md::ResidentLeanLog& log : session.logs()) {
        for (const md::ResidentMetricColumn& c : log.columns) {
            for (const ps::SharedTypedBuffer* b : {&c.values, &c.indexes, &c.timestamps}) {
                if (!*b || !(*b)->storage() || opened_buffers.contains((*b)->storage()->data())) continue;
                written[std::string(md::source_kind_name(c.source_kind)) + " " + c.key + " " +
                        std::string(ps::scalar_type_name((*b)->type()))] += static_cast<double>((*b)->storage()->size());
            }
        }
    }
    for (const auto& [name, bytes] : written) report("written " + name, bytes);
    {
        // Buffers with the bytes of another buffer of the session (any log), and the first log's
        // derived columns' distinct values.
        std::map<std::pair<uint64_t, std::size_t>, const uint8_t*> contents;
        std::map<std::string, double> same;
        for (const md::ResidentLeanLog& log : session.logs()) {
            for (const md::ResidentMetricColumn& c : log.columns) {
                if (!c.values || !c.values->storage() || c.values->storage()->size() < 65536) continue;
                const auto bytes = c.values->storage()->view();
                const uint64_t h = tillerwise::core::codec::fnv1a64(
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                auto [it, fresh] = contents.emplace(std::pair{h, bytes.size()}, bytes.data());
                if (!fresh && it->second != bytes.data()) same[c.key] += static_cast<double>(bytes.size());
                if (&log == &session.logs().front() && c.source_kind == md::SourceKind::derived) {
                    std::set<uint32_t> distinct;
                    std::size_t nan = 0;
                    for (std::size_t r = 0; r < c.values->size(); ++r) {
                        const double v = c.values->at(r);
                        if (std::isnan(v)) ++nan;
                        float f = static_cast<float>(v);
                        uint32_t b;
                        std::memcpy(&b, &f, 4);
                        if (distinct.size() < 100000) distinct.insert(b);
                    }
                    std::fprintf(stderr, "held values %-24s distinct %zu nan %zu of %zu\n", c.key.c_str(),
                                 distinct.size(), nan, c.values->size());
                }
            }
        }
        for (const auto& [key, bytes] : same) report("same bytes as another buffer: " + key, bytes);
    }
    {
        std::set<const void*> files;
        double cached = 0;
        for (const md::ResidentLeanLog& log : session.logs()) {
            for (const md::ResidentMetricColumn& c : log.columns) {
                if (auto* d = dynamic_cast<const md::Sw2V4DeferredSource*>(c.deferred.get()); d && d->file()) {
                    if (files.insert(d->file().get()).second) cached += static_cast<double>(d->file()->cache_resident_bytes());
                }
            }
        }
        report("files' decoded caches", cached);
    }
    report("kept large buffers", static_cast<double>(tillerwise::core::kept_large_buffer_bytes()));
    std::fprintf(stderr, "held registry rows %zu\n", session.value_registry().rows.size());
    const auto step = [&](const std::string& owner, auto&& release) {
        const double before = in_use();
        release();
        ps::release_recycled_aligned_bytes();
        report(owner, before - in_use());
    };
    std::vector<uint64_t> handles = session.handle_order();
    step("derived_sources", [&] {
        for (uint64_t h : handles) session.log_mut(h)->derived_sources.clear();
    });
    step("maneuver_data", [&] {
        for (uint64_t h : handles) session.log_mut(h)->maneuver_data.reset();
    });
    step("annotations", [&] {
        for (uint64_t h : handles) session.log_mut(h)->annotations.clear();
    });
    step("multiscale", [&] {
        for (uint64_t h : handles) session.log_mut(h)->multiscale.clear();
    });
    step("analysis_caches", [&] { session.analysis_caches_mut() = {}; });
    step("row_buffers", [&] { session.row_buffers().clear(); });
    step("track_geometry_identity", [&] { session.track_geometry_identity_cache_mut() = {}; });
    for (const md::SourceKind kind :
         {md::SourceKind::derived, md::SourceKind::subset, md::SourceKind::value, md::SourceKind::core}) {
        step("columns " + std::string(md::source_kind_name(kind)), [&] {
            for (uint64_t h : handles) {
                md::ResidentLeanLog& log = *session.log_mut(h);
                std::erase_if(log.columns, [&](const md::ResidentMetricColumn& c) { return c.source_kind == kind; });
                log.rebuild_metric_index();
            }
        });
    }
    step("metadata", [&] {
        for (uint64_t h : handles) session.log_mut(h)->metadata = {};
    });
    step("value keys, derived groups", [&] {
        for (uint64_t h : handles) {
            session.log_mut(h)->value_keys.clear();
            session.log_mut(h)->derived_groups.clear();
        }
    });
    step("fingerprint receipts", [&] {
        for (uint64_t h : handles) session.log_mut(h)->fingerprint_receipt = md::make_empty_source_fingerprint_receipt();
    });
    step("selection", [&] { session.selection_mut() = {}; });
    step("shared day legs", [&] { session.shared_day_legs_mut() = {}; });
    step("lines context", [&] { session.lines_context_mut() = {}; });
    report("left in use (files, registry, session)", in_use());
    report("all released above", start - in_use());
}

// Where the open of a fleet under TW_FLEET_LOGS sets the heap's high-water mark (run with
// TW_HEAP_COUNTING=1): each log parsed outside the count, then its saved file opened and attached
// as the page attaches it (the page's keep keys); then the open's settlement at 200°. Counters in
// MiB a boat over what the session held before the step: `attach_peak_mib` the most of any log's
// attach (its file's bytes included, as the page hands them to the module), `opened_mib` what
// stays; `settle.<stage>_mib` the most while that stage ran (the settlement's profile laid on a
// 0.2 ms sampling of the peak), `settled_mib` what stays. TW_HEAP_TIMELINE=1 writes the sampled
// peaks on stderr.
void BM_FleetOpenPeaks(benchmark::State& state) {
    namespace core = tillerwise::core;
    namespace bn = tillerwise::bench;
    if (!bn::heap_counting()) {
        state.SkipWithError("TW_HEAP_COUNTING=1 is not set");
        return;
    }
    const auto files = bn::fleet_log_files("TW_FLEET_LOGS");
    if (!files) {
        state.SkipWithError("TW_FLEET_LOGS is not set");
        return;
    }
    const double boats = static_cast<double>(files->size());
    const auto mib = [&](double bytes) { return bytes / 1048576.0 / boats; };
    auto empty = bn::empty_fleet_session();
    if (!empty) std::abort();
    auto session = std::make_unique<core::model::CoreSession>(std::move(*empty));
    const double start = static_cast<double>(bn::counted_heap_in_use());
    double attach_peak = 0;
    for (const auto& path : *files) {
        auto imported = bn::import_fleet_log(path);
        if (!imported) std::abort();
        std::vector<uint8_t> bytes = std::move(*imported);
        const double before = static_cast<double>(bn::counted_heap_in_use()) - static_cast<double>(bytes.size());
        bn::take_heap_peak();
        {
            auto file = core::sw2_v4::open_sw2_v4_bytes(std::move(bytes), core::sw2_v4::kDefaultDecodedCacheBudget);
            if (!file) std::abort();
            if (!core::model::attach_sw2_v4_with_keep_keys(*session, *file, path.stem().string(), page_keep_keys())) {
                std::abort();
            }
        }
        attach_peak = std::max(attach_peak, static_cast<double>(bn::take_heap_peak()) - before);
    }
    if (std::holds_alternative<core::diagnostics::SessionDiagnostics>(core::edits::ensure_open_projection(*session))) {
        std::abort();
    }
    const double opened = static_cast<double>(bn::counted_heap_in_use());
    std::set<const void*> opened_buffers;
    for (const core::model::ResidentLeanLog& log : session->logs()) {
        for (const core::model::ResidentMetricColumn& c : log.columns) {
            for (const ps::SharedTypedBuffer* b : {&c.values, &c.indexes, &c.timestamps}) {
                if (*b && (*b)->storage()) opened_buffers.insert((*b)->storage()->data());
            }
        }
    }

    if (const char* owners = std::getenv("TW_HEAP_OWNERS"); owners != nullptr && std::string_view(owners) == "opened") {
        fleet_settled_owners(*session, opened_buffers, boats);
        for (auto _ : state) benchmark::DoNotOptimize(opened);
        return;
    }

    // The settlement, its peak sampled by a second thread.
    using Clock = std::chrono::steady_clock;
    const core::calculation_timing::ScopedMonotonicClock clock(
        +[] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()); });
    std::vector<std::pair<double, uint64_t>> samples;
    samples.reserve(1 << 20);
    std::atomic<bool> stop{false};
    bn::take_heap_peak();
    const Clock::time_point t0 = Clock::now();
    std::thread sampler([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (samples.size() < samples.capacity()) {
                samples.emplace_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
                                     bn::take_heap_peak());
            }
        }
    });
    std::vector<std::pair<std::string, double>> stage_ends;
    const bool timeline = std::getenv("TW_HEAP_TIMELINE") != nullptr;
    {
        core::calculation_timing::ScopedProgressSink sink([&](const core::calculation_timing::OperationProgress& p) {
            if (timeline) {
                std::fprintf(stderr, "%9.1f ms progress %s %s %.1f MiB\n",
                             std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), p.stage.c_str(),
                             p.log_id.value_or("").c_str(),
                             (static_cast<double>(bn::counted_heap_in_use()) - opened) / 1048576.0);
            }
        });
        auto settled = core::analyses::settle_analysis_wind(*session, bn::open_wind_settlement_request(200.0));
        stop.store(true);
        sampler.join();
        samples.emplace_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), bn::take_heap_peak());
        if (!settled) std::abort();
        auto profile = core::json::decode_text<core::calculation_timing::OperationTimingProfile>(
            settled->diagnostics.back().message);
        if (!profile) std::abort();
        double at = 0;
        for (const auto& stage : profile->stages) {
            at += stage.duration_ms;
            stage_ends.emplace_back(stage.stage, at);
        }
    }
    const double after_settle = static_cast<double>(bn::counted_heap_in_use());
    std::map<std::string, double> stage_peak;
    double settle_peak = 0;
    for (const auto& [ms, peak] : samples) {
        std::string stage = "after";
        for (const auto& [name, end] : stage_ends) {
            if (ms <= end) {
                stage = name;
                break;
            }
        }
        const double over = static_cast<double>(peak) - opened;
        stage_peak[stage] = std::max(stage_peak[stage], over);
        settle_peak = std::max(settle_peak, over);
        if (timeline) {
            std::fprintf(stderr, "%9.1f ms %-14s %8.1f MiB\n", ms, stage.c_str(), over / 1048576.0);
        }
    }
    for (auto _ : state) benchmark::DoNotOptimize(after_settle);
    state.counters["attach_peak_mib"] = mib(attach_peak);
    state.counters["opened_mib"] = mib(opened - start);
    for (const auto& [stage, bytes] : stage_peak) state.counters["settle." + stage + "_mib"] = mib(bytes);
    state.counters["settle_peak_mib"] = mib(settle_peak);
    state.counters["settled_mib"] = mib(after_settle - opened);
    state.counters["settled.recycled_mib"] = mib(static_cast<double>(ps::recycled_aligned_bytes()));
    if (std::getenv("TW_HEAP_OWNERS") != nullptr) fleet_settled_owners(*session, opened_buffers, boats);
}
BENCHMARK(BM_FleetOpenPeaks)->Unit(benchmark::kMillisecond)->Iterations(1);

// A saving's stage rewrite of one fleet boat under TW_FLEET_LOGS (its first file), as the import
// stage runs it on the staged file, mapped: a new time zone laid over the stored metadata (run
// with TW_HEAP_COUNTING=1). `peak_mib`: the most the heap held while it ran.
void BM_FleetStageRewritePeak(benchmark::State& state) {
    namespace core = tillerwise::core;
    namespace bn = tillerwise::bench;
    const auto files = bn::fleet_log_files("TW_FLEET_LOGS");
    if (!files || files->empty()) {
        state.SkipWithError("TW_FLEET_LOGS is not set");
        return;
    }
    const auto imported = bn::import_fleet_log(files->front());
    if (!imported) std::abort();
    // Mapped from a file of its own, as the stage maps the staged file.
    const std::string path = (std::filesystem::temp_directory_path() / "tw-stage-rewrite-bench.sw2").string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(imported->data()), static_cast<std::streamsize>(imported->size()));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    void* mapped = fd < 0 ? MAP_FAILED : ::mmap(nullptr, imported->size(), PROT_READ, MAP_PRIVATE, fd, 0);
    if (fd >= 0) ::close(fd);
    std::filesystem::remove(path);
    if (mapped == MAP_FAILED) std::abort();
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(mapped), imported->size());
    core::json::Value patch = core::json::Value::object();
    patch.set("timeZone", core::json::Value::string("Pacific/Auckland"));
    const auto policy = core::sw2_v4::Sw2V4WritePolicy::speed_first(core::sw2_v4::Sw2V4Codec::lz4);
    double peak = 0;
    for (auto _ : state) {
        const double before = static_cast<double>(bn::counted_heap_in_use());
        bn::take_heap_peak();
        auto out = core::sw2_v4::rewrite_sw2_v4_metadata_over_stored(bytes, patch, policy, true);
        if (!out) std::abort();
        peak = std::max(peak, static_cast<double>(bn::take_heap_peak()) - before);
        benchmark::DoNotOptimize(out->bytes.data());
    }
    state.counters["peak_mib"] = peak / 1048576.0;
    state.counters["file_mib"] = static_cast<double>(bytes.size()) / 1048576.0;
    ::munmap(mapped, bytes.size());
}
BENCHMARK(BM_FleetStageRewritePeak)->Unit(benchmark::kMillisecond)->Iterations(5);

// The Graph window's request as the page makes it after the open (the default workspace's pane,
// its budget), over the fleet under TW_FLEET_LOGS opened with the page's keep keys: `peak_mib`
// the most the request allocated over the heap in use before it, `kept_mib` what its answer
// holds, both for the whole fleet; `answer_hash` the metadata JSON and packed bytes (fnv1a 64,
// low 32 bits; `answer_hash_hi` the high ones). TW_GRAPH_FLEET_REQUEST names a request's JSON to
// make instead; TW_GRAPH_FLEET_SETTLE settles the fleet first. Peaks under TW_HEAP_COUNTING=1.
void BM_GraphWindowFleetLogsRequest(benchmark::State& state) {
    namespace core = tillerwise::core;
    namespace bn = tillerwise::bench;
    namespace cw = tillerwise::core::windows;
    static core::model::CoreSession* session = settled_fleet_session("TW_GRAPH_FLEET_SETTLE", &page_keep_keys());
    if (session == nullptr) {
        state.SkipWithError("TW_FLEET_LOGS is not set or its logs did not open");
        return;
    }
    cw::GraphWindowRequest request;
    request.contract_name = "TillerwiseGraphWindowRequest";
    request.contract_version = 1;
    request.metric_keys = {"sog"};
    if (const char* file = std::getenv("TW_GRAPH_FLEET_REQUEST")) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto decoded = tillerwise::host::decode_json_request<cw::GraphWindowRequest>("bench", text);
        if (!decoded) {
            state.SkipWithError("TW_GRAPH_FLEET_REQUEST is not a graph window request");
            return;
        }
        request = std::move(*decoded);
    }
    std::vector<double> peak, kept;
    uint64_t hash = 0;
    for (auto _ : state) {
        const double before = static_cast<double>(bn::counted_heap_in_use());
        bn::take_heap_peak();
        auto result = cw::prepare_graph_window_payload(*session, request);
        if (!result) std::abort();
        peak.push_back(static_cast<double>(bn::take_heap_peak()) - before);
        kept.push_back(static_cast<double>(bn::counted_heap_in_use()) - before);
        const std::string metadata = tillerwise::host::write_json_result(result->payload);
        hash = core::codec::fnv1a64(metadata);
        hash = core::codec::fnv1a64(
            std::string_view(reinterpret_cast<const char*>(result->packed.data()), result->packed.size()), hash);
    }
    const auto most = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    if (bn::heap_counting()) {
        state.counters["peak_mib"] = most(peak) / 1048576.0;
        state.counters["kept_mib"] = most(kept) / 1048576.0;
    }
    state.counters["answer_hash"] = static_cast<double>(hash & 0xffffffffu);
    state.counters["answer_hash_hi"] = static_cast<double>(hash >> 32);
}
BENCHMARK(BM_GraphWindowFleetLogsRequest)->Unit(benchmark::kMillisecond)->Iterations(5);

// The page's selection requests after the open (analysis control intents, selection committed),
// over the fleet under TW_FLEET_LOGS opened with the page's keep keys and settled at 200° as an
// open settles: each iteration on a fresh copy of the settled session (its buffers shared), each
// request in turn decoded, applied and its answer written as the page's module makes it.
// TW_SELECTION_FLEET_REQUESTS names a file of intents' JSON, one a line in turn (run.mjs
// --keep-selection-requests), else the page's first one. Counters, request i from 0: `ms<i>` its
// median time, `answer<i>_kib` its answer; under TW_HEAP_COUNTING=1, `peak<i>_mib` the most counted
// while it ran over what was allocated before it, `peak<i>.<stage>_mib` the most while that
// progress stage ran, `kept<i>_mib` what stays once its answer is dropped. TW_SELECTION_FLEET_HASH=1
// writes each answer's hash (fnv1a 64, the timing profiles left out) on stderr.
void BM_SelectionFleetLogsPageRequests(benchmark::State& state) {
    namespace core = tillerwise::core;
    namespace bn = tillerwise::bench;
    namespace an = core::analyses;
    static core::model::CoreSession* settled = [] {
        setenv("TW_SELECTION_FLEET_SETTLE", "1", 0);
        return settled_fleet_session("TW_SELECTION_FLEET_SETTLE", &page_keep_keys());
    }();
    if (settled == nullptr) {
        state.SkipWithError("TW_FLEET_LOGS is not set or its logs did not open");
        return;
    }
    std::vector<std::string> requests;
    if (const char* file = std::getenv("TW_SELECTION_FLEET_REQUESTS")) {
        std::ifstream in(file, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) requests.push_back(line);
        }
    } else {
        requests.push_back(R"({"contractName":"TillerwiseAnalysisControlIntent","contractVersion":1,"reason":"bench",)"
                           R"("windDeg":200})");
    }
    if (requests.empty()) {
        state.SkipWithError("TW_SELECTION_FLEET_REQUESTS holds no request");
        return;
    }
    const bool counted = bn::heap_counting();
    std::vector<std::vector<double>> peak(requests.size()), kept(requests.size()), ms(requests.size());
    std::vector<std::map<std::string, double>> stage_peak(requests.size());
    std::vector<double> answer(requests.size());
    std::vector<uint64_t> hash(requests.size());
    for (auto _ : state) {
        core::model::CoreSession session = *settled;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const double before = static_cast<double>(bn::counted_heap_in_use());
            StagedHeapPeak counted_peak(stage_peak[i], "decode");
            auto take = [&](const std::string& next) { counted_peak.take(next); };
            const WindowClock::time_point t = WindowClock::now();
            std::optional<an::AnalysisControlResult> result;
            std::string text;
            {
                core::calculation_timing::ScopedProgressSink sink(
                    [&](const core::calculation_timing::OperationProgress& p) { take(p.stage); });
                auto intent = tillerwise::host::decode_json_request<an::AnalysisControlIntent>("bench", requests[i]);
                if (!intent) std::abort();
                auto applied = an::apply_analysis_control_intent(session, *intent);
                if (!applied) {
                    std::fprintf(stderr, "selection request %zu refused\n", i);
                    std::abort();
                }
                take("answer");
                text = tillerwise::host::write_json_result(*applied);
                result = std::move(*applied);
            }
            ms[i].push_back(window_seconds_since(t) * 1e3);
            take("after");
            peak[i].push_back(counted_peak.most());
            answer[i] = static_cast<double>(text.size());
            text.clear();
            text.shrink_to_fit();
            // The answer without its timing profiles, to compare builds.
            std::erase_if(result->selection.diagnostics,
                          [](const core::selection::SelectionDiagnostic& d) { return d.level == "debug"; });
            hash[i] = core::codec::fnv1a64(tillerwise::host::write_json_result(*result));
            result.reset();
            kept[i].push_back(static_cast<double>(bn::counted_heap_in_use()) - before);
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["logs"] = static_cast<double>(settled->logs().size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string n = std::to_string(i);
        state.counters["ms" + n] = median(ms[i]);
        state.counters["answer" + n + "_kib"] = answer[i] / 1024.0;
        if (counted) {
            state.counters["peak" + n + "_mib"] = median(peak[i]) / 1048576.0;
            state.counters["kept" + n + "_mib"] = median(kept[i]) / 1048576.0;
            for (const auto& [stage, bytes] : stage_peak[i]) {
                state.counters["peak" + n + "." + stage + "_mib"] = bytes / 1048576.0;
            }
        }
        if (std::getenv("TW_SELECTION_FLEET_HASH") != nullptr) {
            std::fprintf(stderr, "selection request %zu answer hash %016llx\n", i,
                         static_cast<unsigned long long>(hash[i]));
        }
    }
}
BENCHMARK(BM_SelectionFleetLogsPageRequests)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
