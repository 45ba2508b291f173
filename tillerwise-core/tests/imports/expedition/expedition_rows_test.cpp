// Expedition recognition and row reading: the header, channel, version and log lines, the two
// time bases, keyed pairs and the channel table, flat columns and the messages.

#include "imports/expedition/expedition_import.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::imports {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

Result<ExpeditionParsedRows> rows_of(std::string_view text) { return read_expedition_rows(bytes_of(text)); }

std::optional<double> value_of(const ExpeditionParsedRows& p, const ExpeditionRow& row, std::string_view key) {
    const std::optional<uint32_t> id = p.keys.find(key);
    if (!id) return std::nullopt;
    for (const auto& [k, v] : row.values) {
        if (k == *id) return v;
    }
    return std::nullopt;
}

TEST(ExpeditionRecognition, HeaderChannelVersionAndLogLines) {
    struct Case {
        const char* name;
        std::string text;
        bool found;
        bool keyed;
        std::string version;
        std::optional<std::string> log_version;
        std::size_t utc_column;
    };
    const Case cases[] = {
        {"flat, Utc first", "Utc,Lat,Lon,BSP\n43831.5,1,2,3\n", true, false, "unversioned", std::nullopt, 0},
        {"flat without Lon", "Boat,Utc,BSP,Lat\n", false, false, "", std::nullopt, 0},
        {"lower-case header is a channel line", "!boat,Utc,Lat,Lon\n0,43831.5,1,2\n", false, false, "", std::nullopt, 0},
        {"second !BOAT, line makes it keyed", "!Boat,Utc,BSP\n!BOAT,!UTC,1\n", true, true, "unversioned", std::nullopt, 1},
        {"version line keeps its case", "!V10.3,extra\nBoat,Utc,Lat,Lon\n", true, false, "V10.3", std::nullopt, 1},
        {"version and log lines", "!v11.4.2\n!Log=V3\nBoat,Utc,Lat,Lon\n", true, false, "v11.4.2", "v3", 1},
        {"bare bang version", "!v\n!Log= V2 \nUtc,Lat,Lon\n", true, false, "v", "v2", 0},
        {"CRLF and blanks", "\r\n  Utc,Lat,Lon  \r\n", true, false, "unversioned", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sig = detect_expedition_signature(c.text);
        ASSERT_EQ(sig.has_value(), c.found);
        if (!sig) continue;
        EXPECT_EQ(sig->keyed, c.keyed);
        EXPECT_EQ(sig->version, c.version);
        EXPECT_EQ(sig->log_version, c.log_version);
        EXPECT_EQ(sig->utc_column, c.utc_column);
    }
    const auto keyed = detect_expedition_signature("!Boat,Utc,BSP\n!boat,!utc,1\n");
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->subtype(), "expedition_keyed_csv");
    EXPECT_EQ(keyed->label(), "Expedition Keyed CSV");
    EXPECT_EQ(keyed->header_fields, (std::vector<std::string>{"!Boat", "Utc", "BSP"}));
}

TEST(ExpeditionRecognition, Messages) {
    EXPECT_EQ(rows_of("Utc,Lat\n").error(), "Expedition CSV signature not found.");
    EXPECT_EQ(rows_of("!Log=v2\nUtc,Lat,Lon\n").error(), "Unsupported Expedition log version: v2.");
    EXPECT_EQ(rows_of("Utc,Lat,Lon\n1,\xff,2\n").error(),
              "Expedition CSV is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 14");
    EXPECT_EQ(rows_of("Utc,Lat,Lon\n\xe2\x82").error(),
              "Expedition CSV is not valid UTF-8: incomplete utf-8 byte sequence from index 12");
    EXPECT_TRUE(rows_of("!Log=V3\nUtc,Lat,Lon\n"));
}

TEST(ExpeditionRecognition, KeysAndNames) {
    EXPECT_EQ(normalize_expedition_header_key("TWD+90"), "twd_plus_90");
    EXPECT_EQ(normalize_expedition_header_key("TWD-90"), "twd_minus_90");
    EXPECT_EQ(normalize_expedition_header_key("Mk Lat"), "mk_lat");
    for (const auto& [name, key] : std::vector<std::pair<const char*, const char*>>{
             {"Utc", "expedition_utc"}, {"GPS Time", "expedition_utc"}, {"Boat", "expedition_boat"},
             {"Port lat", "port_start_lat"}, {"StbdLon", "stbd_start_lon"}, {"TmToGun", "tm_to_gun"},
             {"Heel_deg", "heel"}, {"Roll deg", "roll"}, {"pitch_deg", "pitch"}, {"BSP", "bsp"}, {"Trim", "trim"},
             {"", ""}}) {
        EXPECT_EQ(expedition_value_key(name), key) << name;
    }
}

TEST(ExpeditionRows, TimeBases) {
    EXPECT_EQ(expedition_time_ms("43831.5", false), 1577880000000.0);  // 2020-01-01T12:00:00Z
    EXPECT_EQ(expedition_time_ms("132223104000000000", true), 1577836800000.0);  // 2020-01-01T00:00:00Z
    EXPECT_EQ(expedition_time_ms("+132223104000000000", true), 1577836800000.0);
    EXPECT_FALSE(expedition_time_ms("116444735999990000", true));  // before 1970
    EXPECT_TRUE(expedition_time_ms("116444736000000000", true));   // the epoch itself
    EXPECT_FALSE(expedition_time_ms("157469184000010000", true));  // after 2100
    EXPECT_FALSE(expedition_time_ms("1.5", true));
    EXPECT_FALSE(expedition_time_ms("-", true));
    EXPECT_FALSE(expedition_time_ms("999999999999999999999999999999999999999999", true));
    EXPECT_FALSE(expedition_time_ms("inf", false));
    EXPECT_FALSE(expedition_time_ms("NaN", false));
    EXPECT_FALSE(expedition_time_ms("x", false));
    // Any finite legacy time is accepted, however far away; halves round away from zero.
    EXPECT_TRUE(expedition_time_ms("1e300", false));
    EXPECT_EQ(expedition_time_ms("25569.0000000058", false), 1.0);  // 0.5011 ms
    EXPECT_EQ(expedition_time_ms("132223104000005000", true), 1577836800001.0);  // .5 ms away from zero
}

TEST(ExpeditionRows, KeyedPairsAndTheChannelTable) {
    const auto p = rows_of(
        "!Boat,Utc,BSP,Custom,Other\n"
        "!boat,!utc,204,900,1\n"
        "!v11\n"
        "2,43831.5,48,-33.9,49,151.2,50\n"  // the trailing 50 has no value
        ",43831.5,204,12,900,7.5,1,4,777,1,x,1,1,5,48,nan\n"
        "3,43831.5,900\n"
        "3,bad,48,1\n"
        "1\n"
        "!anything,1,2\n");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->source_data_rows, 4u);
    EXPECT_EQ(p->skipped_invalid_core_rows, 1u);
    ASSERT_EQ(p->rows.size(), 3u);
    const ExpeditionRow& a = p->rows[0];
    EXPECT_EQ(a.boat_id, "2");
    EXPECT_EQ(a.time_ms, 1577880000000.0);
    EXPECT_EQ(value_of(*p, a, "lat"), -33.9);
    EXPECT_EQ(value_of(*p, a, "lon"), 151.2);
    EXPECT_FALSE(value_of(*p, a, "cog"));
    EXPECT_EQ(value_of(*p, a, "expedition_utc"), 43831.5);
    const ExpeditionRow& b = p->rows[1];
    EXPECT_EQ(b.boat_id, "0");
    // 204 stays "TmToGun" though the channel line names it "BSP"; 900 takes the header name.
    EXPECT_EQ(value_of(*p, b, "tm_to_gun"), 12.0);
    EXPECT_EQ(value_of(*p, b, "custom"), 7.5);
    // Code 1 is "BSP" from the table; its later pair replaces the first; 777 is unknown; "nan" reads.
    EXPECT_EQ(value_of(*p, b, "bsp"), 5.0);
    EXPECT_TRUE(std::isnan(*value_of(*p, b, "lat")));
    EXPECT_EQ(p->rows[2].values.size(), 1u);  // only the time value
}

TEST(ExpeditionRows, FlatColumnsAndHeaderProfile) {
    const auto p = rows_of("Boat,Utc,Lat,Lon,BSP,Pitch_deg,Heel\n7,43831.5,1,2,x,3\n,43831.6\n");
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(p->header_has_pitch);
    EXPECT_TRUE(p->header_has_heel);
    ASSERT_EQ(p->rows.size(), 2u);
    const ExpeditionRow& r = p->rows[0];
    EXPECT_EQ(r.boat_id, "0");
    EXPECT_EQ(value_of(*p, r, "expedition_boat"), 7.0);
    EXPECT_EQ(value_of(*p, r, "lat"), 1.0);
    EXPECT_FALSE(value_of(*p, r, "bsp"));
    EXPECT_EQ(value_of(*p, r, "pitch"), 3.0);
    EXPECT_FALSE(value_of(*p, r, "heel"));
    const auto v3 = rows_of("!Log=v3\nUtc,Lat,Lon\n132223104000000000,1,2\n-5,1,2\n");
    ASSERT_TRUE(v3);
    ASSERT_EQ(v3->rows.size(), 1u);
    EXPECT_EQ(value_of(*v3, v3->rows[0], "expedition_utc"), 132223104000000000.0);
    EXPECT_EQ(v3->skipped_invalid_core_rows, 1u);
}

}  // namespace
}  // namespace tillerwise::core::imports
