// The recorder CSV readers on the import road: each provider id through the parser dispatch to
// an SW2 v4 file, and a TF35 log merged with a VKX log.

#include "imports/parser_dispatch.hpp"
#include "imports/source_import.hpp"

#include "json/writer.hpp"
#include "sw2_v4/file.hpp"
#include "vkx_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

std::vector<uint8_t> recorder_import_bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The value comes back as JSON text, so a string keeps its quotes, a flag reads true, and a
// missing key reads "<absent>", distinct from a stored null.
std::string meta_text(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v == nullptr ? "<absent>" : json::to_text(*v);
}

// This format has its own preamble and an altitude column before sog, so the rows shared by the
// other cases would not line up with it.
constexpr const char* kWakeLogger2 =
    "#Type:WakeLogger2\n#FormatVersion:1\n#SessionID:S\n#Team:T\n#BoatNo:3\n#Class:C\n"
    "#StartTime:2024-05-01T10:00:00.000Z\n#LoggingHz:1\n#Interpolation:none\n#Platform:p\n#AppVersion:1\n"
    "timestamp_utc,latitude,longitude,altitude,sog,cog,heading,heel,pitch,position_source\n"
    "2024-05-01T10:00:00.000Z,45,5,1,6,90,91,10,2,1\n2024-05-01T10:00:01.000Z,45.1,5.1,1,6,90,91,10,2,1\n";

// Ends with a newline so that rows can be appended directly. A row needs 14 fields, the last being
// TimeToGun, from which the merge test gets its start time.
constexpr const char* kTf35Header =
    "ISODateTimeUTC,Lat,Lon,BSP,TWS,TWD,Heading,HeightPort,HeightStbd,PortLat,PortLon,StbdLat,StbdLon,TimeToGun\n";

TEST(RecorderCsvImport, EachProviderToSw2V4) {
    struct Case {
        const char* provider;
        std::string text;
        const char* flag;
    };
    // The leading newline closes whichever header is put in front. The eight values take their
    // meaning from that header: 91 is a heading in one case and a wind direction in another.
    const std::string rows = "\n2024-05-01T10:00:00Z,45,5,6,90,91,2,10\n2024-05-01T10:00:01Z,45.1,5.1,6,90,91,2,10\n";
    const Case cases[] = {
        {"sailteck-csv", "timestamp,latitude,longitude,sog_kts,cog_true,hdg_mag,trim,heel" + rows, "isSailteckCsv"},
        {"vakaros-csv", "timestamp,latitude,longitude,sog_kts,cog,hdg_true,trim,heel" + rows, "isVakarosCsv"},
        {"racebox-csv", "RaceBox\ntime,lat,lon,speed,heading,alt,x,y" + rows, "isRaceBoxCsv"},
        {"b-and-g-csv", "Timestamp,Lat,Lon,SOG,COG,TWD,True Wind Speed (m/s),Apparent Wind Speed (m/s)" + rows,
         "isBAndGCsv"},
        {"sailgp-csv", "TIME,LAT,LON,BOAT_SPEED_km_h_1,COG,TWS_SGP_km_h_1,x,y" + rows, "isSailGpCsv"},
        {"wakelogger-csv", "timestamp,latitude,longitude,sog,cog,heel,pitch,position_source" + rows,
         "isWakeLoggerCsv"},
        {"wakelogger2-csv", kWakeLogger2, "isWakeLogger2Csv"},
        {"tf35-csv", std::string(kTf35Header) + "2024-05-01T10:00:00Z,45,5,6,12,200,90,0.4,0.6,45,5,45.01,5.01,60\n",
         "isTf35Csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider);
        NativeImportSourceRequest request;
        request.provider_id = c.provider;
        request.file_name = "log.csv";
        request.bytes = recorder_import_bytes_of(c.text);
        // One case has this column. The others receive the gain as well and must still parse.
        request.add_gain_by_key = GainByKey{{"TWS_SGP_km_h_1", 2.0f}};
        auto result = parse_native_import_source(std::move(request), 1.8e12);
        // A failure here leaves the whole test, because the lines below dereference the result;
        // later providers are then not run.
        ASSERT_TRUE(result) << result.error();
        // Reopening the produced bytes with the file reader shows that they form a readable file,
        // which a look at the parse result alone would not.
        auto opened = sw2_v4::open_sw2_v4_bytes(result->bytes, sw2_v4::kDefaultDecodedCacheBudget);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_GT((*opened)->row_count(), 0u);
        EXPECT_EQ(meta_text(result->meta, c.flag), "true");
        // The meta text is JSON, so the expected id needs quotes around it; the plain field on the
        // next line does not.
        EXPECT_EQ(meta_text(result->meta, "csvProviderId"), "\"" + std::string(c.provider) + "\"");
        EXPECT_EQ(result->provider_id, c.provider);
    }
}

TEST(RecorderCsvImport, DispatchedMessagesOfBadBytes) {
    // Folds success and failure into one string, so that each expectation is a single comparison.
    const auto dispatched = [](const char* id, std::string_view text) {
        NativeParserInput input;
        input.provider_id = id;
        input.bytes = recorder_import_bytes_of(text);
        auto r = dispatch_native_parser(std::move(input));
        return r ? std::string("ok") : r.error();
    };
    // The byte 0x01 is valid UTF-8 and the input is not empty, so the readers get as far as the
    // column check and report that.
    EXPECT_EQ(dispatched("sailteck-csv", "\x01"), "CSV is not Sailteck CSV: missing Sailteck column signature.");
    EXPECT_EQ(dispatched("vakaros-csv", "\x01"), "CSV is not Vakaros CSV: missing Vakaros column signature.");
    EXPECT_EQ(dispatched("racebox-csv", "\x01"), "CSV is not RaceBox CSV: missing RaceBox signature.");
    EXPECT_EQ(dispatched("b-and-g-csv", "\x01"), "CSV is not B&G CSV: missing B&G column signature.");
    EXPECT_EQ(dispatched("sailgp-csv", "\x01"), "CSV is not SailGP CSV: missing SailGP column signature.");
    EXPECT_EQ(dispatched("wakelogger-csv", "\x01"), "CSV is not WakeLogger CSV: missing WakeLogger column signature.");
    // 0xFF cannot begin a UTF-8 sequence. This reader refuses such text outright, before it looks
    // at columns, and gives the position of the bad byte, here the first.
    EXPECT_EQ(dispatched("wakelogger2-csv", "\xFF"),
              "WakeLogger2 CSV must be UTF-8 text: invalid UTF-8 sequence at byte offset 0");
    EXPECT_EQ(dispatched("tf35-csv", "\x01"), "CSV is not TF35 CSV: missing TF35 column signature.");
    // Invalid UTF-8 elsewhere is replaced: the header still reads.
    EXPECT_EQ(dispatched("vakaros-csv", "timestamp,latitude,longitude,sog_kts,cog,hdg_true,trim,heel,\xFF\n"
                                        "2024-05-01T10:00:00Z,45,5,6,90,91,2,10,1\n"),
              "ok");
}

TEST(RecorderCsvImport, MergedTf35AndVkxStartEvents) {
    // Milliseconds since the Unix epoch; both logs are timed from it so that they overlap.
    constexpr uint64_t T0 = 1'700'000'000'000;
    testing::VkxWriter vkx;
    for (int s = 0; s < 300; ++s) vkx.position(T0 + 1000 * s, 50.0 + s * 1e-5, 8.0);
    // The timer stamp, 200 s into the log, is the start time expected of the second set below.
    vkx.racesense_feed(T0, 300, 50.0f, 8.0f, 50.002f, 8.003f).timer(T0 + 200'000, 3);

    std::string tf35 = kTf35Header;
    for (int s = 0; s < 120; ++s) {
        // The countdown falls by one as the time rises by one second, so the rows agree on one
        // start: row 0 gives T0 + 100 s, and row 40 gives T0 + 40 s + 60 s. After row 100 it goes
        // negative, down to -19.
        tf35 += std::to_string(T0 + 1000 * s) + ",50.1,8.1,6,12,200,90,0.4,0.6,50.1,8.1,50.102,8.103," +
                std::to_string(100 - s) + "\n";
    }
    NativeImportMergeRequest request;
    NativeImportMergeSource a;
    a.provider_id = "tf35-csv";
    a.file_name = "tf35.csv";
    a.bytes = recorder_import_bytes_of(tf35);
    NativeImportMergeSource b;
    b.provider_id = "vkx";
    b.file_name = "A-1.vkx";
    b.bytes = vkx.bytes;
    request.sources = {std::move(a), std::move(b)};
    auto merged = merge_native_import_sources(std::move(request), 0.0);
    ASSERT_TRUE(merged) << merged.error();
    const json::Value& events = *merged->meta.find("vkxStartEvents");
    const json::Array& sets = events.find("raceSense")->as_array();
    // Must stop the test on a mismatch, since both entries are indexed below.
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].find("sourceMode")->as_string(), "tf35");
    // Equality of doubles is exact here: millisecond times of this size are far below 2^53.
    EXPECT_EQ(sets[0].find("startTime")->to_double(), static_cast<double>(T0 + 100'000));
    EXPECT_EQ(sets[1].find("startTime")->to_double(), static_cast<double>(T0 + 200'000));
    EXPECT_EQ(events.find("defaultStartSet")->find("sourceMode")->as_string(), "tf35");
    // The race start follows the default set, T0 + 100 s, and not the later timer start from the
    // other log.
    EXPECT_EQ(meta_text(merged->meta, "raceStartTime"), std::to_string(T0 + 100'000));
}

}  // namespace
}  // namespace tillerwise::core::imports
