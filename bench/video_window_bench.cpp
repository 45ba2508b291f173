// The video window payload of a media workspace of 10,000 items against one of 100 items, over
// the same session (`x_100`: the larger over the smaller, in the same iterations), payload and
// JSON text included.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "tests/portable_state_fixture.hpp"
#include "windows/video/video_window.hpp"

namespace core = tillerwise::core;
namespace ps = tillerwise::core::portable_state;
namespace json = tillerwise::core::json;
using core::model::CoreSession;

namespace {

// Six logs of 36,000 rows make up the one session that both workspace sizes are measured on, so
// only the number of media items differs between the two timings.
constexpr std::size_t kVideoBenchLogs = 6;
constexpr std::size_t kVideoBenchRows = 36'000;  // an hour at 10 Hz
// Log rows, media start times and the cursor all count in milliseconds from this value, which is
// what keeps the media and the cursor inside the logs' time range.
constexpr double kVideoBenchStart = 1.7e12;

// Builds the session on the first call and returns the same one afterwards. The benchmark asks for
// it before its loop, so the build is not timed. The object is held by a plain pointer and not
// deleted, so the reference stays valid until the process ends.
CoreSession& video_bench_session() {
    static CoreSession* session = [] {
        ps::CoreStateSnapshot snapshot;
        snapshot.revisions = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        snapshot.common_origin = ps::CommonOrigin{52.0, 4.0};
        for (std::size_t b = 0; b < kVideoBenchLogs; ++b) {
            const std::string id = "boat" + std::to_string(b);
            ps::LeanLogSnapshot log;
            log.log_id = id;
            log.length = kVideoBenchRows;
            log.metadata = core::testing::metadata_for(id);
            std::vector<double> ts(kVideoBenchRows), lat(kVideoBenchRows), lon(kVideoBenchRows), sog(kVideoBenchRows);
            std::vector<float> x(kVideoBenchRows), y(kVideoBenchRows);
            std::vector<int32_t> seq(kVideoBenchRows);
            for (std::size_t r = 0; r < kVideoBenchRows; ++r) {
                // Rows are 100 ms apart, so the last one, row 35,999, lies 3,599,900 ms after the
                // start. The media spacing in video_bench_request spells out the same hour as
                // 3'600'000.0; change the two together.
                ts[r] = kVideoBenchStart + 100.0 * static_cast<double>(r);
                lat[r] = 52.0 + 1e-6 * static_cast<double>(r);
                lon[r] = 4.0 + 1e-6 * static_cast<double>(b);
                // The speed climbs from 6.0 to 6.099 and starts over after 100 rows, which is 10
                // seconds.
                sog[r] = 6.0 + 0.001 * static_cast<double>(r % 100);
                x[r] = static_cast<float>(b);
                y[r] = static_cast<float>(r) * 0.1f;
                seq[r] = static_cast<int32_t>(r);
            }
            core::testing::add_core_columns(log, ts, lat, lon, x, y, seq);
            // The channel is entered three times: as a value key, as a packed buffer and as a
            // metric source. The source refers to the buffer by its id, so the string
            // "value:sog:values" has to be identical in both.
            log.value_keys.push_back("sog");
            log.buffers.push_back(ps::PackedBuffer::of("value:sog:values", sog));
            log.metric_sources.push_back(
                core::testing::source("value", "sog", "dense", kVideoBenchRows, kVideoBenchRows, "value:sog:values"));
            // Both sorts come after the sog entries are appended, because push_back leaves those
            // at the end whatever their place in the order.
            std::sort(log.metric_sources.begin(), log.metric_sources.end(), ps::canonical_source_less);
            std::sort(log.buffers.begin(), log.buffers.end(),
                      [](const ps::PackedBuffer& a, const ps::PackedBuffer& b) { return a.id < b.id; });
            snapshot.logs.push_back(std::move(log));
        }
        auto restored = CoreSession::from_snapshot(std::move(snapshot));
        // The function returns a reference and has no way to report failure, so a snapshot that
        // cannot be restored ends the process.
        if (!restored) std::abort();
        return new CoreSession(std::move(*restored));
    }();
    return *session;
}

// A version-2 request whose workspace holds `items` media files of four sources spread over the
// logs' hour (videos, photos and sound recordings), with a cursor inside the logs.
core::windows::VideoWindowRequest video_bench_request(std::size_t items) {
    json::Array groups, media;
    for (int g = 0; g < 4; ++g) {
        json::Value source = json::Value::object();
        source.set("id", json::Value::string("cam" + std::to_string(g)));
        source.set("name", json::Value::string("Camera " + std::to_string(g)));
        source.set("offsetMs", json::Value::floating(250.0 * g));
        groups.push_back(std::move(source));
    }
    for (std::size_t i = 0; i < items; ++i) {
        // The test for 7 comes first, so an index divisible by both 7 and 5, such as 0 or 35, is a
        // photo. Index 5 is audio and index 1 is video. Among 100 items this gives 15 photos, 17
        // recordings and 68 videos.
        const char* kind = i % 7 == 0 ? "photo" : (i % 5 == 0 ? "audio" : "video");
        json::Value item = json::Value::object();
        item.set("id", json::Value::string("media-" + std::to_string(i)));
        item.set("kind", json::Value::string(kind));
        item.set("groupId", json::Value::string("cam" + std::to_string(i % 4)));
        // Starts are spread evenly over the hour: 36,000 ms apart for 100 items, 360 ms apart for
        // 10,000. Since i stays below items, no item starts at or after the end of the hour. With
        // 90-second clips the larger workspace therefore has far more items overlapping at one
        // moment, not just a longer list.
        item.set("recordedStartTsMs", json::Value::floating(kVideoBenchStart + 3'600'000.0 * static_cast<double>(i) /
                                                                                   static_cast<double>(items)));
        // Only "photo" begins with 'p', so photos get a duration of zero and the other two kinds
        // get 90 seconds.
        item.set("durationMs", json::Value::floating(kind[0] == 'p' ? 0.0 : 90'000.0));
        json::Value file = json::Value::object();
        file.set("name", json::Value::string("clip-" + std::to_string(i) + ".mp4"));
        file.set("size", json::Value::unsigned_integer(1'000'000 + i));
        item.set("fileRef", std::move(file));
        media.push_back(std::move(item));
    }
    json::Value workspace = json::Value::object();
    // The version is given here inside the workspace and again as contract_version on the request;
    // both are 2.
    workspace.set("contractVersion", json::Value::unsigned_integer(2));
    workspace.set("groups", json::Value::array(std::move(groups)));
    workspace.set("associations", json::Value::array(std::move(media)));
    json::Value playback = json::Value::object();
    // The cursor is 30 minutes in, the middle of the hour. That is exactly where item 50 of 100,
    // or item 5,000 of 10,000, starts.
    playback.set("cursorTsMs", json::Value::floating(kVideoBenchStart + 1'800'000.0));

    core::windows::VideoWindowRequest request;
    request.contract_name = std::string(core::windows::kVideoWindowRequestContractName);
    request.contract_version = 2;
    request.request_id = 1;
    request.workspace = std::move(workspace);
    request.playback = std::move(playback);
    return request;
}

double video_bench_seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_VideoWindowPayloadTenThousandVsHundredItems(benchmark::State& state) {
    CoreSession& session = video_bench_session();
    // Both requests are built before the loop, so the cost of generating 10,000 items stays out of
    // the measurement.
    const core::windows::VideoWindowRequest large = video_bench_request(10'000);
    const core::windows::VideoWindowRequest small = video_bench_request(100);
    double large_s = 0, small_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto big = core::windows::build_video_window_payload(session, large);
        if (!big) {
            std::fprintf(stderr, "%s\n", big.error().front().message.c_str());
            std::abort();
        }
        const std::string big_text = json::encode_text(*big);
        benchmark::DoNotOptimize(big_text.data());
        // The payload and its text live until the iteration ends, after both clock readings, so
        // freeing them counts towards neither time. The same holds for the small pair.
        large_s += video_bench_seconds(t0);
        t0 = std::chrono::steady_clock::now();
        auto little = core::windows::build_video_window_payload(session, small);
        if (!little) std::abort();
        const std::string little_text = json::encode_text(*little);
        benchmark::DoNotOptimize(little_text.data());
        small_s += video_bench_seconds(t0);
    }
    // This divides the summed times, not the average of per-iteration ratios, so a slow iteration
    // weighs in with its full length.
    state.counters["x_100"] = large_s / small_s;
    state.counters["ms_10000"] = 1000.0 * large_s / static_cast<double>(state.iterations());
    state.counters["ms_100"] = 1000.0 * small_s / static_cast<double>(state.iterations());
}
// The time the library itself reports covers both payloads of an iteration; the separate times are
// in the ms_10000 and ms_100 counters.
BENCHMARK(BM_VideoWindowPayloadTenThousandVsHundredItems)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
