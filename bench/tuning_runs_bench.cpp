// Tuning run detection on the 2014 sailing NMEA log of the real-log folder (TW_REAL_LOGS, else
// test-data/real-logs) repeated with shifted times to 3 h, the partners being copies moved 25 m
// to the side and 2 s later each. Skipped when the log is missing.
//
// BM_TuningDetect8VsOne: in the same iterations, detection against 8 partners and against 1;
//   `x_8_over_1` is their time ratio (target: at most 9, sources built once, one pass per pair).

#include "real_logs.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "analyses/tuning_runs/tuning_runs.hpp"
#include "geo/distance.hpp"
#include "imports/nmea/nmea_import.hpp"
#include "imports/road/finalize.hpp"
#include "log_metadata/log_metadata.hpp"
#include "model/core_session.hpp"
#include "portable_state/snapshot.hpp"
#include "sw2_v4/encode_request.hpp"

namespace core = tillerwise::core;
namespace ps = core::portable_state;

namespace {

// Builds one long recorded track, turns it into in-memory sessions with a fleet of shifted copies,
// and times tuning run detection on them. The track is loaded once and shared; each fleet copies
// it, packs every boat into a log snapshot and restores a session from the result. The benchmark
// prepares both sessions and their requests before its loop, so that only detection is measured.
// Columns are parallel: index i in each vector belongs to the same row, with times in
// milliseconds.
struct TrackColumns {
    std::vector<double> ts, lat, lon, sog, cog;
};

// Reads the bytes as doubles in the host's byte order. memcpy avoids any alignment demand on the
// byte buffer, and the division drops an incomplete tail: 20 bytes give 2 values.
std::vector<double> f64s(const std::vector<uint8_t>& bytes) {
    std::vector<double> out(bytes.size() / 8);
    std::memcpy(out.data(), bytes.data(), out.size() * 8);
    return out;
}

// Same for 4-byte floats, widened one by one because the columns hold doubles; 10 bytes give 2
// values.
std::vector<double> f32s(const std::vector<uint8_t>& bytes) {
    std::vector<double> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        float v;
        std::memcpy(&v, bytes.data() + i * 4, 4);
        out[i] = v;
    }
    return out;
}

// The 2014 log repeated with shifted times to at least 3 h, or none without the file.
const std::optional<TrackColumns>& three_hours() {
    // The lambda runs on the first call only. A failed load is kept as well, so later calls return
    // the same empty result without trying the file again.
    static const std::optional<TrackColumns> track = []() -> std::optional<TrackColumns> {
        const auto path = tillerwise::bench::real_logs() / "sailing-nmea" / "irene-2014-06-11.nmea";
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = core::imports::parse_nmea_import(std::vector<uint8_t>(text.begin(), text.end()),
                                                       path.filename().string(), std::nullopt);
        if (!parsed) return std::nullopt;
        auto request = core::imports::finalize_encode_request(std::move(*parsed), std::nullopt, 1.8e12);
        TrackColumns base{f64s(request.core_columns.ts), f64s(request.core_columns.lat), f64s(request.core_columns.lon), {}, {}};
        for (const auto& c : request.value_columns) {
            // The declared type picks the element width; any type other than the two float64
            // spellings is read as 4-byte floats. A wrong width would give another number of
            // values, which the size check below turns down.
            if (c.key == "sog") base.sog = c.type == "float64" || c.type == "f64" ? f64s(c.bytes) : f32s(c.bytes);
            if (c.key == "cog") base.cog = c.type == "float64" || c.type == "f64" ? f64s(c.bytes) : f32s(c.bytes);
        }
        // A log without sog or cog leaves that vector empty, so it fails here too. Two rows are
        // the least that give a time span to repeat.
        if (base.ts.size() < 2 || base.sog.size() != base.ts.size() || base.cog.size() != base.ts.size()) return std::nullopt;
        // The extra 1000 ms puts the first row of a copy one second after the last row of the copy
        // before it, so times do not repeat at the seam.
        const double span = base.ts.back() - base.ts.front() + 1000.0;
        TrackColumns out;
        // Whole copies are appended until the span reaches 10,800,000 ms. A log of exactly 1 h has
        // a step of 3,601,000 ms, so the spans are 3,600,000, 7,201,000 and 10,802,000 ms, and it
        // stops after three copies. Positions are not shifted, so the track jumps back to its
        // start at each seam.
        for (int copy = 0; out.ts.empty() || out.ts.back() - out.ts.front() < 3 * 3600 * 1000.0; ++copy) {
            for (std::size_t i = 0; i < base.ts.size(); ++i) {
                out.ts.push_back(base.ts[i] + span * copy);
                out.lat.push_back(base.lat[i]);
                out.lon.push_back(base.lon[i]);
                out.sog.push_back(base.sog[i]);
                out.cog.push_back(base.cog[i]);
            }
        }
        return out;
    }();
    return track;
}

// Packs the columns into a snapshot log: one buffer per column, and one source descriptor that
// refers to the buffer by its id.
ps::LeanLogSnapshot log_of(const std::string& id, const TrackColumns& c) {
    auto src = [](std::string kind, std::string key, uint64_t n) {
        ps::MetricSourceDescriptor s;
        s.source_kind = std::move(kind);
        s.key = key;
        s.storage_mode = "dense";
        s.row_count = n;
        s.sample_count = n;
        // This must spell the id given to the packed buffer, such as "value:cog:values". It reads
        // s.source_kind because kind has already been moved from.
        s.buffers.values = s.source_kind + ":" + key + ":values";
        return s;
    };
    const std::size_t n = c.ts.size();
    ps::LeanLogSnapshot log;
    log.log_id = id;
    log.length = n;
    // The id goes into the JSON text unescaped, so it must hold no quotes or backslashes; "boat"
    // and "p1" to "p8" are fine.
    auto meta = core::json::parse(R"({"logId":")" + id + R"(","teamName":"Team"})");
    log.metadata = core::log_metadata::normalize_log_metadata(meta ? *meta : core::json::Value::object());
    log.revisions = {1, 1};
    // Both x and y are filled with the same zeros; the real positions are in lat and lon.
    std::vector<float> xy(n, 0.f);
    std::vector<int32_t> seq(n);
    for (std::size_t i = 0; i < n; ++i) seq[i] = static_cast<int32_t>(i);
    log.buffers.push_back(ps::PackedBuffer::of("core:ts:values", c.ts));
    log.buffers.push_back(ps::PackedBuffer::of("core:lat:values", c.lat));
    log.buffers.push_back(ps::PackedBuffer::of("core:lon:values", c.lon));
    log.buffers.push_back(ps::PackedBuffer::of("core:x:values", xy));
    log.buffers.push_back(ps::PackedBuffer::of("core:y:values", xy));
    log.buffers.push_back(ps::PackedBuffer::of("core:seq:values", seq));
    for (const char* key : {"ts", "lat", "lon", "x", "y", "seq"}) log.metric_sources.push_back(src("core", key, n));
    log.buffers.push_back(ps::PackedBuffer::of("value:cog:values", c.cog));
    log.buffers.push_back(ps::PackedBuffer::of("value:sog:values", c.sog));
    log.value_keys = {"cog", "sog"};
    log.metric_sources.push_back(src("value", "cog", n));
    log.metric_sources.push_back(src("value", "sog", n));
    // Buffers were appended in column order, with ts first; sorting by id puts core:lat first and
    // value:sog last.
    std::sort(log.buffers.begin(), log.buffers.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return log;
}

// Restores a session with the log "boat" and partners "p1" to "pN", or none if the snapshot is not
// accepted.
std::optional<core::model::CoreSession> fleet(const TrackColumns& base, int partners) {
    ps::CoreStateSnapshot s;
    s.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    s.logs.push_back(log_of("boat", base));
    for (int k = 1; k <= partners; ++k) {
        TrackColumns copy = base;
        for (std::size_t i = 0; i < copy.ts.size(); ++i) {
            // Shifts grow with k: partner 8 is 16,000 ms later and 200 m to the side, so no two
            // partners coincide.
            copy.ts[i] += 2000.0 * k;
            // Metres become degrees at each row's own latitude, since a degree of longitude
            // shrinks away from the equator. Where it spans 50,000 m, 25 m is 0.0005 degrees.
            copy.lon[i] += 25.0 * k / core::geo::metres_per_degree_longitude(copy.lat[i]);
        }
        s.logs.push_back(log_of("p" + std::to_string(k), copy));
    }
    auto session = core::model::CoreSession::from_snapshot(std::move(s));
    if (!session) return std::nullopt;
    return std::move(*session);
}

// The partner ids follow the naming in fleet(), so the count must not exceed that of the session
// the request is run on.
core::analyses::tuning_runs::TuningRequest request_for(int partners) {
    core::analyses::tuning_runs::TuningRequest r;
    r.contract_name = "TillerwiseTuningRequest";
    r.contract_version = 1;
    r.focus_log_id = "boat";
    for (int k = 1; k <= partners; ++k) r.partner_log_ids.push_back("p" + std::to_string(k));
    r.range_scope = "whole-logs";
    r.wind_angle_deg = 200.0;
    r.reference_length_m = 10.0;
    return r;
}

void BM_TuningDetect8VsOne(benchmark::State& state) {
    const auto& track = three_hours();
    if (!track) {
        state.SkipWithError("the 2014 log of sailing-nmea/ is missing");
        return;
    }
    // Separate sessions keep the single-partner run from carrying the data of the other seven
    // partners.
    auto eight = fleet(*track, 8);
    auto one = fleet(*track, 1);
    if (!eight || !one) {
        state.SkipWithError("the fleet did not restore");
        return;
    }
    const auto r8 = request_for(8);
    const auto r1 = request_for(1);
    double t8 = 0, t1 = 0;
    std::size_t candidates = 0;
    for (auto _ : state) {
        auto a = std::chrono::steady_clock::now();
        auto res8 = core::analyses::tuning_runs::prepare_tuning_runs(*eight, r8);
        // One reading ends the first interval and starts the second, so nothing between the two
        // calls goes uncounted. The result checks come after the last reading and stay out of both
        // sums.
        auto b = std::chrono::steady_clock::now();
        auto res1 = core::analyses::tuning_runs::prepare_tuning_runs(*one, r1);
        auto c = std::chrono::steady_clock::now();
        if (!res8 || !res1) {
            state.SkipWithError("detection failed");
            return;
        }
        // Overwritten on each pass, so the counter shows the last pass of the run with 8 partners.
        candidates = res8->find("candidates")->as_array().size();
        benchmark::DoNotOptimize(res1);
        t8 += std::chrono::duration<double>(b - a).count();
        t1 += std::chrono::duration<double>(c - b).count();
    }
    // A ratio of sums over all iterations: 2.4 s against 0.3 s gives 8. The guard avoids a
    // division by zero.
    state.counters["x_8_over_1"] = t1 > 0 ? t8 / t1 : 0;
    state.counters["rows"] = static_cast<double>(track->ts.size());
    state.counters["candidates_8"] = static_cast<double>(candidates);
}
// The fixed count stops the library from choosing its own. The time it reports per iteration
// covers both detections together; the split is in the ratio counter.
BENCHMARK(BM_TuningDetect8VsOne)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
