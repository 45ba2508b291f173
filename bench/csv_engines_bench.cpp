// The CSV engines and the Velocitek telemetry reader from source bytes to SW2 v4 bytes on
// 1,000,000-row logs at 10 Hz. Each benchmark imports the profile's file and, in the same
// iterations, the generic track CSV of the same rows and columns (ISO times), and reports
// `x_generic`, the profile import's fastest time over the generic import's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "import_vs_generic.hpp"
#include "imports/source_import.hpp"

namespace imports = tillerwise::core::imports;

namespace {

// Builds synthetic logs in memory and hands them to a shared comparison helper. A profile kind
// picks the provider id, the two headers and the row format; one loop then writes every row twice
// from the same computed values, once in the profile's layout and once as generic CSV. Both texts
// are finished before the helper receives the benchmark state. The rows depend only on their
// index, so each run imports identical bytes.
constexpr int kEngineRows = 1'000'000;
constexpr int64_t kEngineT0 = 1'714'557'600'000;  // 2024-05-01T10:00:00Z
constexpr int64_t kEngineModified = 1'714'560'432'345;

// A new kind needs a case in both switches of make_engine_log: the first sets the provider, which
// has no default, and the second writes the row, without which n stays 0 and nothing is appended
// to the profile's text.
enum class EngineProfile { yacht_devices, njord, faro, e1_new, deckman, velocitek };

struct EngineLog {
    const char* provider;
    std::vector<uint8_t> source;
    std::vector<uint8_t> generic;
};

// The day of May 2024 and the time within it (the logs run past midnight into 2 May).
void engine_clock(int64_t ms, int& day, int& hour, int& minute, int& second, int& milli) {
    // The ten hours are added because kEngineT0 is 10:00, not midnight. Row 504,000 is 50,400,000
    // ms after the start, which makes 86,400,000 and so day 2 at 00:00:00.000. The last row falls
    // on day 2 at 13:46:39.900, so the month written into the row formats holds throughout.
    const int64_t since_midnight = (ms - kEngineT0) + 10 * 3'600'000;
    day = 1 + static_cast<int>(since_midnight / 86'400'000);
    const int64_t in_day = since_midnight % 86'400'000;
    hour = static_cast<int>(in_day / 3'600'000);
    minute = static_cast<int>(in_day / 60'000 % 60);
    second = static_cast<int>(in_day / 1000 % 60);
    milli = static_cast<int>(in_day % 1000);
}

EngineLog make_engine_log(EngineProfile kind) {
    EngineLog log;
    std::string src;
    // The faro and deckman cases keep this header; the others replace it to match their own
    // columns.
    std::string gen = "Time,Lat,Lon,sog,cog,heel\n";
    // Only a starting size: velocitek rows reach 96 bytes, and the string grows past the
    // reservation when needed.
    src.reserve(static_cast<std::size_t>(kEngineRows) * 90);
    gen.reserve(static_cast<std::size_t>(kEngineRows) * 90);
    switch (kind) {
        case EngineProfile::yacht_devices:
            log.provider = "yacht-devices-csv";
            src = "Time,Latitude,Longitude,STW,COG,Roll\n";
            gen = "Time,Lat,Lon,bsp,cog,heel\n";
            break;
        case EngineProfile::njord:
            log.provider = "njord-csv";
            src = "Timestamp,Lat,Lon,SOG,COG,TWS\n";
            gen = "Time,Lat,Lon,sog,cog,tws\n";
            break;
        case EngineProfile::faro:
            log.provider = "faro-csv";
            src = "SystemTime_UTCDate,SystemTime_UTC,GPSLat,GPSLon,SOG,COG,Roll\n";
            break;
        case EngineProfile::e1_new:
            log.provider = "e1-new-csv";
            src = "timestamp,lat,lon,vGPSRaceBirdKph,cog,heel,nBoostState\n";
            gen = "Time,Lat,Lon,sog,cog,heel,nbooststate\n";
            break;
        case EngineProfile::deckman:
            log.provider = "deckman-csv";
            src = "Pos[dddmm.mm],dd/mm/yy,hhmmss,Ext SOG,Ext COG,Heel\n";
            break;
        case EngineProfile::velocitek:
            log.provider = "velocitek-csv";
            src = "iso_time,millis_since_boot,timestamp_unix,latitude,longitude,sog_knots,cog_degrees,magnetic_heading,"
                  "heel,pitch,fix_type\n";
            gen = "Time,Lat,Lon,sog,cog,heading,heel,pitch,vtk_uptime_ms\n";
            break;
    }
    char iso[40];
    char line[320];
    char gline[320];
    for (int i = 0; i < kEngineRows; ++i) {
        const int64_t ms = kEngineT0 + int64_t{i} * 100;
        int day, hh, mm, ss, milli;
        engine_clock(ms, day, hh, mm, ss, milli);
        std::snprintf(iso, sizeof iso, "2024-05-%02dT%02d:%02d:%02d.%03dZ", day, hh, mm, ss, milli);
        const double lat = 45.5 + i * 1e-6;
        const double lon = 5.25 + i * 1.3e-6;
        // The cycles of 17, 23 and 13 rows share no factor, so a combination of speed, course and
        // heel returns only after 5,083 rows.
        const double sog = 6.5 + (i % 17) * 0.05;
        const double cog = 270 + (i % 23) * 0.1;
        const double heel = 12 + (i % 13) * 0.1;
        int n = 0;
        // The default generic row; the e1_new and velocitek cases overwrite both gline and g
        // because their generic headers have further columns.
        int g = std::snprintf(gline, sizeof gline, "%s,%.7f,%.7f,%.2f,%.1f,%.1f\n", iso, lat, lon, sog, cog, heel);
        switch (kind) {
            case EngineProfile::yacht_devices:
                n = std::snprintf(line, sizeof line, "%s,%.7f,%.7f,%.2f,%.1f,%.1f\n", iso, lat, lon, sog, cog, heel);
                break;
            case EngineProfile::njord:
                // The date is month first. The value named heel fills the TWS column here, and the
                // generic header calls it tws as well, so both files hold the same number.
                n = std::snprintf(line, sizeof line, "05/%02d/2024 %02d:%02d:%02d.%03d,%.7f,%.7f,%.2f,%.1f,%.1f\n", day, hh, mm,
                                  ss, milli, lat, lon, sog, cog, heel);
                break;
            case EngineProfile::faro:
                n = std::snprintf(line, sizeof line, "202405%02d,%02d:%02d:%02d.%03d,%.7f,%.7f,%.2f,%.1f,%.1f\n", day, hh, mm, ss,
                                  milli, lat, lon, sog, cog, heel);
                break;
            case EngineProfile::e1_new:
                // The profile's speed column is in km/h, so knots are multiplied by 1.852: row 0
                // has 12.04 here and 6.50 in the generic file. The text ACTIVE stands opposite the
                // number 2 in the generic row.
                n = std::snprintf(line, sizeof line, "%s,%.7f,%.7f,%.2f,%.1f,%.1f,ACTIVE\n", iso, lat, lon, sog * 1.852,
                                  cog, heel);
                g = std::snprintf(gline, sizeof gline, "%s,%.7f,%.7f,%.2f,%.1f,%.1f,2\n", iso, lat, lon, sog, cog, heel);
                break;
            case EngineProfile::deckman: {
                const double lat_min = (lat - 45.0) * 60.0;
                const double lon_min = (lon - 5.0) * 60.0;
                // Heel is written with the opposite sign to the generic row: row 0 has -12.0 here
                // and 12.0 there.
                n = std::snprintf(line, sizeof line, "45%08.5fN 005%08.5fE,%02d/05/24,%02d%02d%02d.%03d,%.2f,%.1f,%.1f\n",
                                  lat_min, lon_min, day, hh, mm, ss, milli, sog, cog, -heel);
                break;
            }
            case EngineProfile::velocitek:
                // The uptime is i * 100 ms, at most 99,999,900, which fits an int. The unix column
                // holds whole seconds, so ten rows share a value; it and fix_type have no generic
                // counterpart, while the uptime moves to the last generic column.
                n = std::snprintf(line, sizeof line, "%s,%d,%lld,%.7f,%.7f,%.2f,%.1f,%.1f,%.1f,1.5,RTK\n", iso, i * 100,
                                  static_cast<long long>(ms / 1000), lat, lon, sog, cog, cog - 2, heel);
                g = std::snprintf(gline, sizeof gline, "%s,%.7f,%.7f,%.2f,%.1f,%.1f,%.1f,1.5,%d\n", iso, lat, lon, sog,
                                  cog, cog - 2, heel, i * 100);
                break;
        }
        // snprintf returns the length it wanted to write, so a row must stay under 320 bytes or
        // this would read beyond the buffer.
        src.append(line, static_cast<std::size_t>(n));
        gen.append(gline, static_cast<std::size_t>(g));
    }
    log.source.assign(src.begin(), src.end());
    log.generic.assign(gen.begin(), gen.end());
    return log;
}

void BM_CsvEngineVsGenericToSw2V4(benchmark::State& state, EngineProfile kind) {
    const EngineLog log = make_engine_log(kind);
    tillerwise::bench::run_import_vs_generic(state, log.provider, log.source, log.generic, "profile", kEngineModified);
}

// The fixed iteration count spares the library its trial runs, each of which would build both
// million-row texts again.
BENCHMARK_CAPTURE(BM_CsvEngineVsGenericToSw2V4, declarative_yacht_devices, EngineProfile::yacht_devices)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_CsvEngineVsGenericToSw2V4, declarative_njord, EngineProfile::njord)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_CsvEngineVsGenericToSw2V4, specialized_faro, EngineProfile::faro)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_CsvEngineVsGenericToSw2V4, specialized_e1_new, EngineProfile::e1_new)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_CsvEngineVsGenericToSw2V4, specialized_deckman, EngineProfile::deckman)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_CsvEngineVsGenericToSw2V4, velocitek_telemetry, EngineProfile::velocitek)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
