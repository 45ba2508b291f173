// Every provider of the CSV engines and the Velocitek CSV reader on the import road: through
// the parser dispatch to an SW2 v4 file, alone and in a merge.

#include "imports/parser_dispatch.hpp"
#include "imports/source_import.hpp"

#include "engine_test_support.hpp"

#include "sw2_v4/file.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::imports {
namespace {

using namespace engine_test;

// Feeds small CSV texts to the import functions and checks the SW2 v4 files or the error texts
// that come back. The first test imports each fixture on its own, opens the returned bytes and
// compares the row count and meta entries. The merge test picks two fixtures from the same list,
// and the last test calls the dispatcher directly with input that must fail. A provider is covered
// by the first test once it has an entry in provider_fixtures.
constexpr int64_t kModified = 1714560432345;  // 2024-05-01T10:47:12.345Z

// flag is the meta entry that the import must set to true for this provider. text holds exactly
// two data rows, the count that the first test expects in the opened file.
struct ProviderFixture {
    const char* provider;
    std::string text;
    const char* flag;
};

// Built once on the first call and returned by reference, so both tests that use it read the same
// list.
const std::vector<ProviderFixture>& provider_fixtures() {
    static const std::vector<ProviderFixture> fixtures = {
        {"njord-csv", "Timestamp,Lat,Lon,TWS\n05/01/2024 10:00:00,45,5,12\n05/01/2024 10:00:01,45.001,5,12\n", "isNjordCsv"},
        {"airmar-csv", "Timer,Latitude,Longitude,TW Dirn,SOG m/s\n1714557600,45,5,200,5\n1714557601,45.001,5,200,5\n",
         "isAirmarCsv"},
        {"sailmon-csv", "Time,Lat,Lon,SOG_SpeedOverGround\n1714557600,45,5,5\n1714557601,45.001,5,5\n", "isSailMonCsv"},
        {"easywind-csv",
         "Timestamp,Latitude_Mean,Longitude_Mean,Rol_Max\n2024-05-01T10:00:00Z,45,5,3\n2024-05-01T10:00:01Z,45.001,5,3\n",
         "isEasyWindCsv"},
        {"gbr-wind-csv", "ts,lat,lng,BowsName\n05/01/2024 10:00:00,45,5,1\n05/01/2024 10:00:01,45.001,5,1\n", "isGbrWindCsv"},
        {"yacht-devices-csv", "Time,Latitude,Longitude,STW\n2024-05-01T10:00:00Z,45,5,6\n2024-05-01T10:00:01Z,45.001,5,6\n",
         "isYachtDevicesCsv"},
        {"velocitek-csv",
         "ISO Time,Millis Since Boot,Timestamp Unix,Latitude,Longitude,SOG Knots,COG Degrees,Magnetic Heading,Heel,Pitch,"
         "Fix Type\n,0,1714557600,45,5,6,90,91,10,2,RTK\n,1000,1714557601,45.001,5,6,90,91,10,2,RTK_FLOAT\n",
         "isVelocitekCsv"},
        {"faro-csv", "SystemTime_UTCDate,SystemTime_UTC,GPSLat,GPSLon\n20240501,10:00:00,45,5\n20240501,10:00:01,45.001,5\n",
         "isFaroCsv"},
        {"deckman-csv", "Pos[dddmm.mm],dd/mm/yy,hhmmss,Heel\n4500.000N 00500.000E,01/05/24,100000,3\n"
                        "4500.060N 00500.000E,01/05/24,100001,3\n",
         "isDeckmanCsv"},
        {"cyclops-csv", "Timestamp(UTC),Latitude,Longitude\n2024-05-01 10:00:00,45,5\n2024-05-01 10:00:01,45.001,5\n",
         "isCyclopsCsv"},
        {"ac40-sim-csv", "time,boat.speed_kts,boat.x,boat.y\n0,20,0,0\n1,20,10,10\n", "isAc40SimCsv"},
        {"autowind-system-csv",
         "$TEXYS,1,010524,100000,4500.000,N,00500.000,E,1,12,200,30,14,6,91\n"
         "$TEXYS,1,010524,100001,4500.060,N,00500.000,E,1,12,200,30,14,6,91\n",
         "isAutoWindSystemCsv"},
        {"e1-sim-csv", "SessionTime,GPSLatitude,GPSLongitude,GPSSpeed\n1,45,5,30\n2,45.001,5,30\n", "isE1SimCsv"},
        {"e1-new-csv",
         "timestamp,lat,lon,vGPSRaceBirdKph,nBoostState\n2024-05-01T10:00:00Z,45,5,36,ACTIVE\n"
         "2024-05-01T10:00:01Z,45.001,5,36,ACTIVE\n",
         "isE1NewCsv"},
        {"e1-racing-csv",
         "timestamp,latitude_deg,longitude_deg,speed_kph,boost\n2024-05-01T10:00:00Z,45,5,36,active\n"
         "2024-05-01T10:00:01Z,45.001,5,36,active\n",
         "isE1RacingCsv"},
        {"wakelogger-android-csv",
         "#Source: WakeLoggerRaw\ntimestamp,lat,lon,sog,cog,heel,pitch\n2024-05-01T10:00:00Z,45,5,6,90,10,2\n"
         "2024-05-01T10:00:01Z,45.001,5,6,90,12,2\n",
         "isWakeLoggerAndroidCsv"},
        {"sailracer-csv", "#trackee\nDate,Time,Lat,Lon\n2024-05-01,10:00:00,45,5\n2024-05-01,10:00:01,45.001,5\n",
         "isSailRacerCsv"},
    };
    return fixtures;
}

TEST(CsvEnginesImport, EachProviderToSw2V4) {
    for (const ProviderFixture& f : provider_fixtures()) {
        SCOPED_TRACE(f.provider);
        NativeImportSourceRequest request;
        request.provider_id = f.provider;
        request.file_name = "log.csv";
        request.bytes = bytes_of(f.text);
        request.source_modified_at_ms = kModified;
        // The request is moved away, so a fresh one is built on each pass. The fixture itself is
        // const and keeps its text for the merge test.
        auto result = parse_native_import_source(std::move(request), 1.8e12);
        // A failed ASSERT leaves the whole test, so providers further down the list do not run. It
        // has to stand before result is dereferenced.
        ASSERT_TRUE(result) << result.error();
        auto opened = sw2_v4::open_sw2_v4_bytes(result->bytes, sw2_v4::kDefaultDecodedCacheBudget);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ((*opened)->row_count(), 2u);
        // entry gives a value as JSON text: a boolean is bare true, and a string comes with its
        // quotes.
        EXPECT_EQ(entry(result->meta, f.flag), "true");
        EXPECT_EQ(entry(result->meta, "csvProviderId"), "\"" + std::string(f.provider) + "\"");
        EXPECT_EQ(result->provider_id, f.provider);
    }
}

TEST(CsvEnginesImport, MergeOfTwoEngines) {
    NativeImportMergeRequest request;
    // The outer loop runs over the names, so faro-csv is added first although njord-csv stands
    // first in the fixture list.
    for (const char* provider : {"faro-csv", "njord-csv"}) {
        for (const ProviderFixture& f : provider_fixtures()) {
            // The string_view makes this a comparison of characters; two const char pointers would
            // compare addresses.
            if (std::string_view(f.provider) != provider) continue;
            NativeImportMergeSource source;
            source.provider_id = f.provider;
            source.file_name = "log.csv";
            source.bytes = bytes_of(f.text);
            source.source_modified_at_ms = kModified;
            request.sources.push_back(std::move(source));
        }
    }
    auto merged = merge_native_import_sources(std::move(request), 1.8e12);
    ASSERT_TRUE(merged) << merged.error();
    auto opened = sw2_v4::open_sw2_v4_bytes(merged->bytes, sw2_v4::kDefaultDecodedCacheBudget);
    ASSERT_TRUE(opened) << opened.error();
    // Two sources of two rows each go in. The check asks for at least two rows out and leaves open
    // how the merge combines them.
    EXPECT_GE((*opened)->row_count(), 2u);
}

TEST(CsvEnginesImport, DispatchReachesTheEngines) {
    const auto dispatched = [](const char* id, std::string_view text, std::optional<int64_t> modified = std::nullopt) {
        NativeParserInput input;
        input.provider_id = id;
        input.bytes = bytes_of(text);
        input.source_modified_at_ms = modified;
        auto r = dispatch_native_parser(std::move(input));
        return r ? std::string("ok") : r.error();
    };
    // The two empty inputs fail with different words: njord-csv reports empty bytes, and
    // velocitek-csv a missing header row.
    EXPECT_EQ(dispatched("njord-csv", ""), "njord-csv import bytes are empty.");
    EXPECT_EQ(dispatched("faro-csv", "x"), "Faro CSV is missing SystemTime_UTCDate.");
    EXPECT_EQ(dispatched("velocitek-csv", ""), "Velocitek CSV header row not found.");
    // The same bytes fail twice for different reasons: without a modified time that is what gets
    // reported, and with kModified set the check for SessionTime is reached.
    EXPECT_EQ(dispatched("e1-sim-csv", "x"), "E1 Sim CSV requires sourceModifiedAtMs for deterministic relative timestamps.");
    EXPECT_EQ(dispatched("e1-sim-csv", "x", kModified), "CSV is not E1 Sim: missing SessionTime.");
    EXPECT_EQ(dispatched("wakelogger-android-csv", "x"),
              "CSV is not WakeLogger Android: exact #Source:WakeLoggerRaw marker is required.");
}

}  // namespace
}  // namespace tillerwise::core::imports
