// Conversion of SW2 version 1-3 dictionary entries into metadata-summary fields.

#include "sw2/legacy_dictionary.hpp"

#include "json/writer.hpp"
#include "sw2_legacy_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tillerwise::core::sw2 {
namespace {

using testing::Bytes;
using testing::float_entry;
using testing::int_entry;
using testing::LegacyEntrySpec;
using testing::text_entry;

// The fields of a dictionary made of `specs`, through the real walker.
json::Value fields_of(const std::vector<LegacyEntrySpec>& specs) {
    // Going through a written file means the entries are tested with their real headers and
    // lengths, not as hand-made walker output. The other spec fields keep their defaults, so the
    // file has no columns.
    testing::LegacyFileSpec spec;
    spec.dictionary = specs;
    const Bytes file = testing::write_legacy_sw2(spec);
    return legacy_dictionary_fields(walk_legacy_dictionary(ByteSpan(file), read_legacy_header(ByteSpan(file))));
}

TEST(Sw2LegacyDictionaryTest, ConvertsEntriesByField) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case isolates one conversion rule. Numbers round to the nearest integer (2.5 gives 3),
    // and some have a floor: schema version 0 becomes 1 and -5 thumbnail points become 0.
    // Directions wrap into one turn, so -90 gives 270 and 720.5 gives 0.5. Bucket lists split at
    // commas and bars, squeeze white space, and drop blanks and repeats. When an id occurs twice
    // the later entry wins, even a blank one: the time zone then falls back to UTC.
    const struct {
        std::vector<LegacyEntrySpec> entries;
        std::string_view key;
        std::string_view json;  // empty: the field is absent
    } cases[] = {
        {{float_entry(16, 1700000000000.6)}, "firstTs", "1700000000001"},
        {{{1, 2, Bytes{'a', 'b', 'c', 'd'}}}, "teamName", "\"abcd\""},  // a short int64 entry is text
        {{{1, 9, Bytes{' ', 'x', ' '}}}, "teamName", "\"x\""},          // an unknown type is text
        {{text_entry(1, "a\xff" "b")}, "teamName", "\"a\xef\xbf\xbd" "b\""},
        {{int_entry(3, 12)}, "eventName", "\"12\""},
        {{text_entry(7, "Europe/Paris"), text_entry(7, " ")}, "timeZone", "\"UTC\""},
        {{text_entry(7, " Europe/Paris ")}, "timeZone", "\"Europe/Paris\""},
        {{text_entry(51, "10-15,15-20|10-15")}, "sailGpTwsKmhBuckets", R"(["10-15","15-20"])"},
        {{text_entry(51, " a \t b ,, c")}, "sailGpTwsKmhBuckets", R"(["a b","c"])"},
        {{}, "sailGpTwsKmhBuckets", "[]"},
        {{int_entry(43, 0)}, "raceNumber", ""},
        {{text_entry(43, "2.5")}, "raceNumber", "3"},
        {{int_entry(31, 0)}, "metadataSchemaVersion", "1"},
        {{int_entry(34, -5)}, "thumbnailMaxPoints", "0"},
        {{text_entry(9, " 1700000000000 ")}, "raceStartTime", "1700000000000"},
        {{text_entry(9, "soon")}, "raceStartTime", ""},
        {{float_entry(14, -90.0)}, "headerTwd", "270.0"},
        {{float_entry(14, 720.5)}, "headerTwd", "0.5"},
        {{float_entry(61, -1.0)}, "gpsDeviceOffsetFromBowM", ""},
        {{float_entry(61, 1.5)}, "gpsDeviceOffsetFromBowM", "1.5"},
        {{float_entry(10, nan)}, "portStartLat", ""},
        {{text_entry(66, "[1, {\"a\":2}]")}, "raceLines", R"([1,{"a":2}])"},
        {{text_entry(66, "{bad")}, "raceLines", ""},
        {{int_entry(69, 5)}, "courseCorrections", "5"},
        {{text_entry(60, "1")}, "isVtkRtkMarkProjection", "true"},
        {{int_entry(60, 2)}, "isVtkRtkMarkProjection", "false"},
        {{}, "isVtkRtkMarkProjection", "false"},
        {{int_entry(15, 7), int_entry(15, 9)}, "boatNumber", "9"},
    };
    for (const auto& c : cases) {
        // Held in a local because the pointer from find() refers into it.
        const json::Value fields = fields_of(c.entries);
        const json::Value* v = fields.find(c.key);
        // Absence is checked as a missing member, which is different from a member holding null.
        if (c.json.empty()) {
            EXPECT_EQ(v, nullptr) << c.key << " = " << (v ? json::to_text(*v) : "");
        } else {
            ASSERT_NE(v, nullptr) << c.key;
            EXPECT_EQ(json::to_text(*v), c.json) << c.key;
        }
    }
}

TEST(Sw2LegacyDictionaryTest, KeepsUnassignedIdsAsUnknownEntriesInFileOrder) {
    // Ids 70, 0, 200 and 71 have no field of their own; the known id 1 sits between them to show
    // that it is taken out without disturbing their order. Text is trimmed, NaN becomes null
    // because JSON cannot express it, and the unknown type 7 is read as text.
    const json::Value fields = fields_of({text_entry(70, " kept "), int_entry(1, 5), float_entry(0, std::nan("")),
                                          {200, 2, testing::i64s({-4})}, {71, 7, Bytes{'z'}}});
    EXPECT_EQ(json::to_text(*fields.find("unknownMetadataEntries")),
              R"([{"id":70,"type":1,"value":"kept"},{"id":0,"type":3,"value":null},)"
              R"({"id":200,"type":2,"value":-4},{"id":71,"type":7,"value":"z"}])");
    EXPECT_EQ(json::to_text(*fields.find("teamName")), "\"5\"");
}

TEST(Sw2LegacyDictionaryTest, WalkStopsAtAnEntryThatDoesNotFit) {
    testing::LegacyFileSpec spec;
    // The entries take 8 + 4 = 12 and 8 + 5 = 13 bytes, 25 together. With 24 declared, the second
    // has 12 bytes left for its 13 and is dropped whole, while the first is kept.
    spec.dictionary = {text_entry(1, "Team"), text_entry(3, "Event")};
    Bytes file = testing::write_legacy_sw2(spec);
    // Shorten the declared dictionary by one byte: the second entry no longer fits.
    testing::put_u32(file, legacy_offset::dictionary_length, testing::get_u32(file, legacy_offset::dictionary_length) - 1);
    const auto entries = walk_legacy_dictionary(ByteSpan(file), read_legacy_header(ByteSpan(file)));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, 1);
    // A dictionary that claims to run past the end of the file ends there.
    testing::put_u32(file, legacy_offset::dictionary_length, 0xFFFFFFF0u);
    EXPECT_EQ(walk_legacy_dictionary(ByteSpan(file), read_legacy_header(ByteSpan(file))).size(), 2u);
}

}  // namespace
}  // namespace tillerwise::core::sw2
