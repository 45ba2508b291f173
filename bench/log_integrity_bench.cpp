// The integrity analysis of a long log: 5,000,000 points at 10 Hz with SOG and COG, a
// sailing track with a few faults. Reports points per second; the analysis is one pass with
// the cheap flat distance in front of every trigonometric one. The library thumbnail of the
// same log (200 points) runs beside it.

#include "base/le_bytes.hpp"
#include "log_integrity/log_integrity.hpp"
#include "sw2/thumbnail.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

namespace li = tillerwise::core::log_integrity;
namespace sw2 = tillerwise::core::sw2;

constexpr std::size_t kPoints = 5000000;

// One synthetic track held as columns of equal length, one entry per row.
struct LongLog {
    std::vector<double> ts, lat, lon;
    std::vector<float> sog, cog;
    LongLog() {
        ts.reserve(kPoints);
        lat.reserve(kPoints);
        lon.reserve(kPoints);
        double la = 54.0, lo = 10.0;
        for (std::size_t i = 0; i < kPoints; ++i) {
            // The heading holds 45 degrees for 3,000 rows, five minutes, then 315 for the next
            // 3,000: row 3000 gives 1.0 and turns, row 6000 wraps to 0 and turns back.
            const double heading = std::fmod(static_cast<double>(i) / 3000.0, 2.0) < 1.0 ? 45.0 : 315.0;
            // Each row moves 0.25 m along the heading, converted with metres per degree near
            // latitude 54. At ten rows a second that is 2.5 m/s, which agrees with the logged 4.9
            // knots.
            la += 0.25 * std::cos(heading * 0.0174532925) / 111320.0;
            lo += 0.25 * std::sin(heading * 0.0174532925) / 65000.0;
            ts.push_back(1.7e12 + 100.0 * static_cast<double>(i));
            lat.push_back(la);
            // Rows 7, 250007 and so on, 20 in all, jump 0.01 degrees east, roughly 650 m. Only the
            // stored value moves, so the next row is back on the track.
            lon.push_back(i % 250000 == 7 ? lo + 0.01 : lo);
            sog.push_back(4.9f);
            cog.push_back(static_cast<float>(heading));
        }
    }
};

// Built on the first call and then shared by both benchmarks, so the generation cost is paid once
// and outside their timed loops.
const LongLog& long_log() {
    static const LongLog log;
    return log;
}

void BM_AnalyzeLogIntegrity(benchmark::State& state) {
    const LongLog& log = long_log();
    const li::LogIntegrityInput input{li::FloatColumnView::of(log.ts), li::FloatColumnView::of(log.lat),
                                      li::FloatColumnView::of(log.lon), li::FloatColumnView::of(log.sog),
                                      li::FloatColumnView::of(log.cog), {}};
    for (auto _ : state) {
        li::LogIntegrityResult r = li::analyze_log_integrity(input);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPoints));
}
BENCHMARK(BM_AnalyzeLogIntegrity)->Unit(benchmark::kMillisecond);

void BM_LibraryThumbnail(benchmark::State& state) {
    const LongLog& log = long_log();
    sw2::Sw2ParsedColumnar columnar;
    columnar.row_count = static_cast<uint32_t>(kPoints);
    // Packs the three core columns as little-endian doubles before the loop, so only the thumbnail
    // is timed. The values appended per column must match row_count.
    for (std::size_t i = 0; i < kPoints; ++i) {
        tillerwise::core::append_f64_le(columnar.core_columns.ts, log.ts[i]);
        tillerwise::core::append_f64_le(columnar.core_columns.lat, log.lat[i]);
        tillerwise::core::append_f64_le(columnar.core_columns.lon, log.lon[i]);
    }
    for (auto _ : state) {
        sw2::LibraryThumbnailPayload p = sw2::build_library_thumbnail_payload_from_core(columnar, 200);
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPoints));
}
BENCHMARK(BM_LibraryThumbnail)->Unit(benchmark::kMillisecond);

}  // namespace
