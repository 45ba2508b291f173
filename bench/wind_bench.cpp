// The automatic saved wind, the wind direction series and the magnetic declination, each timed
// against its yardstick in the same iterations, on the 2014 sailing NMEA log of the real-log
// folder (TW_REAL_LOGS, else test-data/real-logs) repeated with shifted times. Skipped when the
// log is missing.
//
// BM_AutomaticWindVsEncode: `x_encode` = automatic wind at 1,000,000 rows over encoding the same
//   rows (encode_native_columnar); `x_500k` = 1,000,000 rows over 500,000 rows.
// BM_SwdSeriesVsScorings: `x_scorings` = the series over 10 copies of the log over as many full
//   24-bin scorings (180 axes) as it has windows; `x_loop` = one scoring over a plain loop that
//   reads the same cell pairs.
// BM_DeclinationVsAtan2: `x_atan2` = calculate_declination per row over one std::atan2 per row.

#include "real_logs.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bearing_reference/bearing_conversion.hpp"
#include "imports/nmea/nmea_import.hpp"
#include "imports/road/finalize.hpp"
#include "sw2_v4/encode_request.hpp"
#include "wind/automatic_wind.hpp"
#include "wind/swd_estimate.hpp"
#include "wind/swd_scoring.hpp"

namespace fs = std::filesystem;
namespace core = tillerwise::core;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The 2014 log's encode request, or none when the file is missing.
const std::optional<core::sw2_v4::Sw2EncodeColumnarRequest>& base_request() {
    static const std::optional<core::sw2_v4::Sw2EncodeColumnarRequest> request =
        []() -> std::optional<core::sw2_v4::Sw2EncodeColumnarRequest> {
        const fs::path path = tillerwise::bench::real_logs() / "sailing-nmea" / "irene-2014-06-11.nmea";
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = core::imports::parse_nmea_import(std::vector<uint8_t>(text.begin(), text.end()),
                                                       path.filename().string(), std::nullopt);
        if (!parsed) return std::nullopt;
        return core::imports::finalize_encode_request(std::move(*parsed), std::nullopt, 1.8e12);
    }();
    return request;
}

double f64_at(const std::vector<uint8_t>& bytes, std::size_t i) {
    double v;
    std::memcpy(&v, bytes.data() + i * 8, 8);
    return v;
}

// The base log repeated to `rows` rows, each copy's times moved on past the previous copy.
core::sw2_v4::Sw2EncodeColumnarRequest repeated(const core::sw2_v4::Sw2EncodeColumnarRequest& base, uint32_t rows) {
    core::sw2_v4::Sw2EncodeColumnarRequest out = base;
    const uint32_t n = base.row_count;
    const double span = f64_at(base.core_columns.ts, n - 1) - f64_at(base.core_columns.ts, 0) + 1000.0;
    out.row_count = rows;
    out.core_columns = {};
    for (auto& c : out.value_columns) c.bytes.clear(), c.length = rows;
    out.change_series.clear();
    for (uint32_t r = 0; r < rows; ++r) {
        const uint32_t s = r % n;
        const double t = f64_at(base.core_columns.ts, s) + span * (r / n);
        const auto* p = reinterpret_cast<const uint8_t*>(&t);
        out.core_columns.ts.insert(out.core_columns.ts.end(), p, p + 8);
        out.core_columns.lat.insert(out.core_columns.lat.end(), base.core_columns.lat.begin() + s * 8,
                                    base.core_columns.lat.begin() + s * 8 + 8);
        out.core_columns.lon.insert(out.core_columns.lon.end(), base.core_columns.lon.begin() + s * 8,
                                    base.core_columns.lon.begin() + s * 8 + 8);
        for (std::size_t c = 0; c < out.value_columns.size(); ++c) {
            const auto& from = base.value_columns[c].bytes;
            const std::size_t w = base.value_columns[c].type == "float64" ? 8 : 4;
            auto& to = out.value_columns[c].bytes;
            if ((s + 1) * w <= from.size()) to.insert(to.end(), from.begin() + s * w, from.begin() + (s + 1) * w);
        }
    }
    return out;
}

void BM_AutomaticWindVsEncode(benchmark::State& state) {
    const auto& base = base_request();
    if (!base) return state.SkipWithError("the real NMEA log is missing");
    const core::sw2_v4::Sw2EncodeColumnarRequest big = repeated(*base, 1'000'000);
    const core::sw2_v4::Sw2EncodeColumnarRequest half = repeated(*base, 500'000);
    auto big_columnar = core::sw2_v4::encode_native_columnar(big, 1.8e12);
    auto half_columnar = core::sw2_v4::encode_native_columnar(half, 1.8e12);
    if (!big_columnar || !half_columnar) return state.SkipWithError("encode failed");
    double wind_big = 0, wind_half = 0, encode = 0;
    bool saved = true;
    for (auto _ : state) {
        big_columnar->columnar.meta = big.meta;
        auto t0 = std::chrono::steady_clock::now();
        saved = core::wind::prepare_automatic_wind(big_columnar->columnar) && saved;
        wind_big += seconds_since(t0);
        half_columnar->columnar.meta = half.meta;
        t0 = std::chrono::steady_clock::now();
        saved = core::wind::prepare_automatic_wind(half_columnar->columnar) && saved;
        wind_half += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        auto encoded = core::sw2_v4::encode_native_columnar(big, 1.8e12);
        encode += seconds_since(t0);
        benchmark::DoNotOptimize(encoded);
    }
    if (!saved) return state.SkipWithError("no automatic wind was saved");
    state.counters["wind_1M_ms"] = wind_big / static_cast<double>(state.iterations()) * 1e3;
    state.counters["encode_1M_ms"] = encode / static_cast<double>(state.iterations()) * 1e3;
    state.counters["x_encode"] = wind_big / encode;
    state.counters["x_500k"] = wind_big / wind_half;
}
BENCHMARK(BM_AutomaticWindVsEncode)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SwdSeriesVsScorings(benchmark::State& state) {
    const auto& base = base_request();
    if (!base) return state.SkipWithError("the real NMEA log is missing");
    const core::sw2_v4::Sw2EncodeColumnarRequest ten = repeated(*base, base->row_count * 10);
    auto columnar = core::sw2_v4::encode_native_columnar(ten, 1.8e12);
    if (!columnar) return state.SkipWithError("encode failed");
    const auto* sog = core::sw2::find_sw2_value_column(columnar->columnar, "sog");
    const auto* cog = core::sw2::find_sw2_value_column(columnar->columnar, "cog");
    if (!sog || !cog) return state.SkipWithError("no sog or cog column");
    std::vector<core::wind::SwdTrackSample> track;
    for (uint32_t r = 0; r < ten.row_count; ++r) {
        float s, c;
        std::memcpy(&s, sog->bytes.data() + r * 4, 4);
        std::memcpy(&c, cog->bytes.data() + r * 4, 4);
        track.push_back({f64_at(columnar->columnar.core_columns.ts, r), s, c, 0});
    }
    // The anchor: the estimate over the whole track (its axis end when it cannot orient it).
    const std::optional<double> anchor = core::wind::recommend_swd_v2_with_heel(track, {}, std::nullopt).swd_deg;
    if (!anchor) return state.SkipWithError("no wind estimate");
    // A full histogram: 24 speed bins with mass in every cell.
    core::wind::SwdHistogram full;
    full.count = 24;
    full.cells.resize(24 * 720);
    for (int k = 0; k < 24; ++k) {
        for (int i = 0; i < 360; ++i) full.row(k)[i] = 1e-3 * (1 + (k * 37 + i * 11) % 17);
    }
    full.mirror();

    double series = 0, scorings = 0, loops = 0;
    uint64_t windows = 0;
    double sink = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const auto result = core::wind::compute_swd_v2_series_result(track, {}, *anchor);
        series += seconds_since(t0);
        windows = result.stats.windows;
        t0 = std::chrono::steady_clock::now();
        for (uint64_t w = 0; w < windows; ++w) {
            for (int a = 0; a < core::wind::kSwdAxes; ++a) sink += core::wind::score_swd_axis(full, a).score;
        }
        scorings += seconds_since(t0);
        // The plain loop: the same cell pairs (a - g, a + g for g = 1..179, and a), summed.
        t0 = std::chrono::steady_clock::now();
        for (uint64_t w = 0; w < windows; ++w) {
            double total = 0;
            for (int a = 0; a < core::wind::kSwdAxes; ++a) {
                for (int k = 0; k < full.count; ++k) {
                    const double* centre = full.row(k) + 360 + a;
                    double s = centre[0];
                    for (int g = 1; g <= 179; ++g) s += centre[-g] + centre[g];
                    total += s;
                }
            }
            sink += total;
        }
        loops += seconds_since(t0);
    }
    benchmark::DoNotOptimize(sink);
    state.counters["windows"] = static_cast<double>(windows);
    state.counters["x_scorings"] = series / scorings;
    state.counters["x_loop"] = scorings / loops;
}
BENCHMARK(BM_SwdSeriesVsScorings)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DeclinationVsAtan2(benchmark::State& state) {
    const auto& base = base_request();
    if (!base) return state.SkipWithError("the real NMEA log is missing");
    const core::sw2_v4::Sw2EncodeColumnarRequest big = repeated(*base, 1'000'000);
    const std::size_t rows = big.row_count;
    std::vector<double> ts(rows), lat(rows), lon(rows);
    // The log is from 2014: move it into the model's years.
    const double shift = 11.0 * 365.25 * 86'400'000.0;
    for (std::size_t r = 0; r < rows; ++r) {
        ts[r] = f64_at(big.core_columns.ts, r) + shift;
        lat[r] = f64_at(big.core_columns.lat, r);
        lon[r] = f64_at(big.core_columns.lon, r);
    }
    double declination = 0, atan2s = 0, sink = 0;
    uint64_t available = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        core::bearing_reference::BearingConversionRequest request;
        for (std::size_t r = 0; r < rows; ++r) {
            request.timestamp_ms = ts[r];
            request.latitude_deg = lat[r];
            request.longitude_deg = lon[r];
            const auto d = core::bearing_reference::calculate_declination(request);
            if (d.available) ++available, sink += *d.declination_deg;
        }
        declination += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        for (std::size_t r = 0; r < rows; ++r) sink += std::atan2(lat[r], lon[r]);
        atan2s += seconds_since(t0);
    }
    benchmark::DoNotOptimize(sink);
    state.counters["available"] = static_cast<double>(available) / static_cast<double>(state.iterations());
    state.counters["x_atan2"] = declination / atan2s;
}
BENCHMARK(BM_DeclinationVsAtan2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
