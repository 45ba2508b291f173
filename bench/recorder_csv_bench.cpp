// The recorder CSV imports from source bytes to SW2 v4 bytes on 1,000,000-row logs at 10 Hz.
// Each benchmark imports the recorder's file and, in the same iterations, the generic track CSV
// of the same rows and columns (ISO times), and reports `x_generic`, the recorder import's fastest
// time over the generic import's. SailGP leaves one metadata column empty so that its metadata scan
// reads every line; TF35 counts down to a gun on every row, so every row is a start-set candidate.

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

// Builds a million-row log in a recorder's own CSV layout together with a generic CSV of the same
// rows, and has the import of one timed against the other. make_log() picks the provider and both
// headers by recorder, then formats one time and one run of values per row and appends them to
// both texts. Because the two files share that run of values, the columns of both headers must
// stay in the order of the row's format string. The benchmark function hands the finished pair to
// run_import_vs_generic().
constexpr int kRecorderRows = 1'000'000;
constexpr int64_t kRecorderT0 = 1'714'557'600'000;  // 2024-05-01T10:00:00Z

// The two tf35 kinds share one provider name and differ in layout: one is comma separated with an
// ISO time, the other semicolon separated with date and time in two columns.
enum class Recorder { sailteck, vakaros, sailgp, racebox, bandg, wakelogger, wakelogger2, tf35, tf35_historical };

struct RecorderLog {
    const char* provider;
    std::vector<uint8_t> source;
    std::vector<uint8_t> generic;
};

struct CivilTime {
    int year, month, day, hour, minute, second, milli;
};

// Expects ms from 1970 on: the divisions truncate toward zero, so a negative value would give
// negative parts of the day. For kRecorderT0, days is 19,844 and in_day 36,000,000, which leads to
// 2024-05-01 10:00.
CivilTime civil_time(int64_t ms) {
    const int64_t days = ms / 86'400'000;
    const int64_t in_day = ms % 86'400'000;
    // Days to a civil date (proleptic Gregorian), for dates after 1970.
    const int64_t z = days + 719'468;
    // Days are counted from 1 March of year 0 in eras of 400 years, 146,097 days each, so that a
    // leap day comes last in its year. Day 19,844 gives z 739,312, era 5 and doe 8,827.
    const int64_t era = z / 146'097;
    const int64_t doe = z - era * 146'097;
    // Leap days are taken out before dividing by 365: (8,827 - 6) / 365 = 24 years, which leaves
    // doy 61.
    const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March: doy 61 gives mp 2, so the day is 61 - 61 + 1 = 1 and the month 5.
    // January and February come out as mp 10 and 11 and belong to the next civil year, hence the 1
    // added to y.
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    return {y, m, d, static_cast<int>(in_day / 3'600'000), static_cast<int>(in_day / 60'000 % 60),
            static_cast<int>(in_day / 1000 % 60), static_cast<int>(in_day % 1000)};
}

std::vector<uint8_t> as_bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

RecorderLog make_log(Recorder kind) {
    RecorderLog log;
    std::string src;
    std::string gen;
    src.reserve(static_cast<std::size_t>(kRecorderRows) * 110);
    gen.reserve(static_cast<std::size_t>(kRecorderRows) * 110);
    switch (kind) {
        case Recorder::sailteck:
            log.provider = "sailteck-csv";
            src = "timestamp,latitude,longitude,sog_kts,cog_true,hdg_mag,trim,heel\n";
            gen = "Time,Lat,Lon,sog,cog,heading,pitch,heel\n";
            break;
        case Recorder::vakaros:
            log.provider = "vakaros-csv";
            src = "timestamp,latitude,longitude,sog_kts,cog,hdg_true,heel,trim\n";
            gen = "Time,Lat,Lon,sog,cog,heading,heel,pitch\n";
            break;
        case Recorder::sailgp:
            log.provider = "sailgp-csv";
            src = "TIME,LAT,LON,BOAT_SPEED_km_h_1,TWS_SGP_km_h_1,AWA_SGP_deg,BOAT,VENUE\n";
            gen = "Time,Lat,Lon,boat_speed_km_h_1,tws_sgp_km_h_1,awa_sgp_deg,boat,venue\n";
            break;
        case Recorder::racebox:
            log.provider = "racebox-csv";
            src = "RaceBox Data Export\nDate,2024-05-01\n\nRecord,Time,Latitude,Longitude,Speed,Heading\n";
            gen = "record,Time,Lat,Lon,speed,heading\n";
            break;
        case Recorder::bandg:
            log.provider = "b-and-g-csv";
            src = "Timestamp,Lat,Lon,SOG,COG,TWD,True Wind Speed (m/s),Apparent Wind Speed (m/s)\n";
            // The recorder's header serves the generic import as it stands, so both importers read
            // identical bytes.
            gen = src;
            break;
        case Recorder::wakelogger:
            log.provider = "wakelogger-csv";
            src = "#Source: WakeLogger iOS\n#Team: Blue\n#BoatNo: 7\n"
                  "timestamp,latitude,longitude,sog,cog,heel,pitch,position_source\n";
            gen = "Time,Lat,Lon,sog,cog,heel,pitch,position_source\n";
            break;
        case Recorder::wakelogger2:
            log.provider = "wakelogger2-csv";
            src = "#Type:WakeLogger2\n#FormatVersion:1\n#SessionID:S\n#Team:T\n#BoatNo:3\n#Class:C\n"
                  "#StartTime:2024-05-01T10:00:00.000Z\n#LoggingHz:10\n#Interpolation:none\n#Platform:p\n"
                  "#AppVersion:1\ntimestamp_utc,latitude,longitude,altitude,sog,cog,heading,heel,pitch,position_source\n";
            gen = "Time,Lat,Lon,altitude,sog,cog,heading,heel,pitch,position_source\n";
            break;
        case Recorder::tf35:
            log.provider = "tf35-csv";
            src = "ISODateTimeUTC,Lat,Lon,BSP,TWS,TWD,Heading,HeightPort,HeightStbd,PortLat,PortLon,StbdLat,StbdLon,"
                  "TimeToGun\n";
            gen = "Time,Lat,Lon,sog,tws,twd,cog,heightport,heightstbd,portlat,portlon,stbdlat,stbdlon,timetogun\n";
            break;
        case Recorder::tf35_historical:
            log.provider = "tf35-csv";
            src = "Date;Hour;ES_IN_GPS_RMC_Latitude;ES_IN_GPS_RMC_Longitude;ES_IN_GPS_RMC_SOG;ES_IN_GPS_RMC_COG_T;"
                  "ES_IN_AHRS_Heel;ES_IN_AHRS_Trim\n";
            gen = "Time,Lat,Lon,sog,cog,heel,pitch\n";
            break;
    }
    char iso[40];
    // snprintf returns the length the text needs, and that many characters are appended below, so
    // a row must fit its buffer; the longest, tf35, takes about 90 characters.
    char line[320];
    for (int i = 0; i < kRecorderRows; ++i) {
        // 100 ms a row makes 10 Hz; a million rows last almost 27.8 hours, so the date changes at
        // row 504,000.
        const int64_t ms = kRecorderT0 + int64_t{i} * 100;
        const CivilTime t = civil_time(ms);
        std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day, t.hour, t.minute,
                      t.second, t.milli);
        const double lat = 45.5 + i * 1e-6;
        const double lon = 5.25 + i * 1.3e-6;
        // The cycles of 17, 23, 19, 13 and 7 rows share no factor, so the five values repeat as a
        // set only after 676,039 rows.
        const double sog = 6.5 + (i % 17) * 0.05;
        const double cog = 270 + (i % 23) * 0.1;
        const double heading = 268 + (i % 19) * 0.1;
        const double heel = 12 + (i % 13) * 0.1;
        const double pitch = 1.5 + (i % 7) * 0.05;
        int n = 0;
        switch (kind) {
            case Recorder::sailteck:
                n = std::snprintf(line, sizeof line, ",%.7f,%.7f,%.2f,%.1f,%.1f,%.2f,%.1f\n", lat, lon, sog, cog, heading,
                                  pitch, heel);
                break;
            case Recorder::vakaros:
                n = std::snprintf(line, sizeof line, ",%.7f,%.7f,%.2f,%.1f,%.1f,%.1f,%.2f\n", lat, lon, sog, cog, heading,
                                  heel, pitch);
                break;
            case Recorder::sailgp:
                // The speed goes from knots to km/h, so 6.5 * 1.852 prints as 12.04. Nothing
                // follows the last comma, which leaves VENUE empty.
                n = std::snprintf(line, sizeof line, ",%.7f,%.7f,%.2f,%.1f,%.1f,GBR,\n", lat, lon, sog * 1.852,
                                  20 + heel, 40 + pitch);
                break;
            case Recorder::racebox:
                n = std::snprintf(line, sizeof line, ",%.7f,%.7f,%.2f,%.1f\n", lat, lon, sog * 1.852, heading);
                break;
            case Recorder::bandg:
                n = std::snprintf(line, sizeof line, ",%.7f,%.7f,%.2f,%.1f,%.1f,%.2f,%.2f\n", lat, lon, sog, cog,
                                  200 + heel, 5 + pitch, 7 + pitch);
                break;
            case Recorder::wakelogger:
                n = std::snprintf(line, sizeof line, ",%.7f,%.7f,%.2f,%.1f,%.1f,%.2f,1\n", lat, lon, sog, cog, heel,
                                  pitch);
                break;
            case Recorder::wakelogger2:
                n = std::snprintf(line, sizeof line, ",%.7f,%.7f,1.5,%.2f,%.1f,%.1f,%.1f,%.2f,1\n", lat, lon, sog, cog,
                                  heading, heel, pitch);
                break;
            // 6,000 rows of 0.1 s make the 10 minutes: row 0 prints 600.0, row 5,999 prints 0.1
            // and row 6,000 is back at 600.0.
            case Recorder::tf35:
                // A start every 10 minutes; the countdown runs on every row.
                n = std::snprintf(line, sizeof line,
                                  ",%.7f,%.7f,%.2f,14.2,210.5,%.1f,0.45,0.62,45.5001,5.2501,45.5021,5.2531,%.1f\n", lat,
                                  lon, sog, cog, 600.0 - (i % 6000) * 0.1);
                break;
            case Recorder::tf35_historical:
                n = std::snprintf(line, sizeof line, ";%.7f;%.7f;%.2f;%.1f;%.1f;%.2f\n", lat, lon, sog, cog, heel, pitch);
                break;
        }
        // The record number, counted from 1, is the first column, so it has to be appended before
        // the time.
        if (kind == Recorder::racebox) {
            char record[16];
            const int m = std::snprintf(record, sizeof record, "%d,", i + 1);
            src.append(record, static_cast<std::size_t>(m));
            gen.append(record, static_cast<std::size_t>(m));
        }
        if (kind == Recorder::tf35_historical) {
            char split[40];
            // Day first, with a semicolon between date and time: row 0 starts
            // 01/05/2024;10:00:00.000 where the generic row has 2024-05-01T10:00:00.000Z.
            const int m = std::snprintf(split, sizeof split, "%02d/%02d/%04d;%02d:%02d:%02d.%03d", t.day, t.month, t.year,
                                        t.hour, t.minute, t.second, t.milli);
            src.append(split, static_cast<std::size_t>(m));
            gen.append(iso);
            std::string comma(line, static_cast<std::size_t>(n));
            // The numbers are printed with a decimal point, so each semicolon here is a separator
            // and none belongs to a value.
            for (char& c : comma) c = c == ';' ? ',' : c;
            src.append(line, static_cast<std::size_t>(n));
            gen += comma;
            // Both rows are already written; the shared appends below would add a second row to
            // each text.
            continue;
        }
        src.append(iso);
        src.append(line, static_cast<std::size_t>(n));
        gen.append(iso);
        gen.append(line, static_cast<std::size_t>(n));
    }
    log.source = as_bytes(src);
    log.generic = as_bytes(gen);
    return log;
}

void BM_RecorderCsvVsGenericToSw2V4(benchmark::State& state, Recorder kind) {
    const RecorderLog log = make_log(kind);
    tillerwise::bench::run_import_vs_generic(state, log.provider, log.source, log.generic, "recorder");
}

// The fixed count of 3 iterations also spares the library's trial runs to choose one, which would
// rebuild the million-row pair each time.
BENCHMARK_CAPTURE(BM_RecorderCsvVsGenericToSw2V4, sailteck, Recorder::sailteck)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_RecorderCsvVsGenericToSw2V4, vakaros, Recorder::vakaros)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_RecorderCsvVsGenericToSw2V4, racebox, Recorder::racebox)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_RecorderCsvVsGenericToSw2V4, bandg, Recorder::bandg)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_RecorderCsvVsGenericToSw2V4, wakelogger, Recorder::wakelogger)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_RecorderCsvVsGenericToSw2V4, sailgp, Recorder::sailgp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_RecorderCsvVsGenericToSw2V4, wakelogger2, Recorder::wakelogger2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_RecorderCsvVsGenericToSw2V4, tf35_start_sets, Recorder::tf35)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_RecorderCsvVsGenericToSw2V4, tf35_historical, Recorder::tf35_historical)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
