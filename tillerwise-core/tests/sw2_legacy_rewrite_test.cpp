// In-place metadata rewrites of SW2 version 1-3 files and the dictionary encoder.

#include "sw2_v4/legacy_rewrite.hpp"

#include "json/value.hpp"
#include "sw2/legacy_format.hpp"
#include "sw2_legacy_fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace tillerwise::core::sw2 {
namespace {

using testing::Bytes;

// A parse failure is recorded without stopping the test, and the caller gets a default-constructed
// value, so later checks still run and the offending text appears in the output.
json::Value parse_json(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

// One decoded dictionary entry. The value bytes are copied out, so an entry stays usable after the
// buffer it came from is gone. In these tests type 1 is text, 2 a 64-bit integer and 3 a 64-bit
// float.
struct Entry {
    uint16_t id;
    uint8_t type;
    std::string bytes;
};

// Walks the entries back to back: a two-byte id, a type byte, a zero byte, a 32-bit length, then
// that many value bytes. A text entry holding "Team" therefore takes 8 + 4 = 12 bytes, and the
// next one starts right after it without padding.
std::vector<Entry> entries_of(const Bytes& dictionary) {
    std::vector<Entry> out;
    std::size_t pos = 0;
    // An entry needs its full 8-byte head before the length can be read. A shorter remainder ends
    // the loop and is caught by the position check after it.
    while (pos + 8 <= dictionary.size()) {
        const uint32_t length = testing::get_u32(dictionary, pos + 4);
        // The id is stored low byte first, so bytes 15 and 0 give 15. The shift binds tighter than
        // the OR, which is why no inner parentheses are needed.
        out.push_back({uint16_t(dictionary[pos] | dictionary[pos + 1] << 8), dictionary[pos + 2],
                       std::string(dictionary.begin() + std::ptrdiff_t(pos + 8),
                                   dictionary.begin() + std::ptrdiff_t(pos + 8 + length))});
        EXPECT_EQ(dictionary[pos + 3], 0);
        pos += 8 + length;
    }
    // Ending exactly at the size proves that the lengths add up and that no stray bytes follow the
    // last entry.
    EXPECT_EQ(pos, dictionary.size());
    return out;
}

// Returns the first match, which matters because an id can occur twice. The pointer refers into
// the given vector and is valid only while that vector lives.
const Entry* find_entry(const std::vector<Entry>& entries, uint16_t id) {
    for (const Entry& e : entries)
        if (e.id == id) return &e;
    return nullptr;
}

// Copying the bytes avoids an unaligned or wrongly typed read from the string buffer. The entry
// must hold at least 8 bytes, and they are taken in the host's byte order.
int64_t as_i64(const Entry& e) {
    int64_t v = 0;
    std::memcpy(&v, e.bytes.data(), 8);
    return v;
}

double as_f64(const Entry& e) {
    double v = 0;
    std::memcpy(&v, e.bytes.data(), 8);
    return v;
}

// Encodes one small metadata object per case and checks the single entry of interest. Alternative
// spellings of a key have a fixed priority: teamName wins over team_name, while venue is used only
// when neither venueName nor venue_name is given.
TEST(Sw2LegacyEncoderTest, ConvertsEachKindOfValue) {
    // id, expected type (0: no entry), expected text / integer / float
    struct Case {
        std::string_view metadata;
        uint16_t id;
        uint8_t type;
        std::string_view text = {};
        int64_t integer = 0;
        double number = 0;
    };
    // Halves round away from zero, so "7.5" becomes 8 and -2.5 becomes -3, and integers beyond the
    // 64-bit range clamp to its ends. Text that is not a finite number, such as "seven" or
    // "1e400", yields no entry. For raceLines only null is dropped: an empty string is kept as its
    // two-character JSON text. Objects are written compactly with sorted keys, and bucket lists
    // keep only their strings, joined by a bar. The projection flag is stored only for true or
    // "1".
    const Case cases[] = {
        {R"({"teamName":"  Red Bull  "})", 1, 1, "Red Bull"},
        {R"({"teamName":""})", 1, 0},
        {R"({"teamName":null})", 1, 0},
        {R"({"teamName":12})", 1, 1, "12"},
        {R"({"teamName":12.5})", 1, 1, "12.5"},
        {R"({"teamName":3.0})", 1, 1, "3.0"},
        {R"({"teamName":true})", 1, 0},
        {R"({"team_name":"snake"})", 1, 1, "snake"},
        {R"({"teamName":"camel","team_name":"snake"})", 1, 1, "camel"},
        {R"({"raceNumber":"7.5"})", 43, 2, {}, 8},
        {R"({"raceNumber":-2.5})", 43, 2, {}, -3},
        {R"({"raceNumber":"seven"})", 43, 0},
        {R"({"raceNumber":18446744073709551615})", 43, 2, {}, INT64_MAX},
        {R"({"raceNumber":-1e300})", 43, 2, {}, INT64_MIN},
        {R"({"portStartLat":"1e400"})", 10, 0},
        {R"({"portStartLat":" 45.25 "})", 10, 3, {}, 0, 45.25},
        {R"({"raceLines":[]})", 66, 1, "[]"},
        {R"({"raceLines":null})", 66, 0},
        {R"({"raceLines":false})", 66, 1, "false"},
        {R"({"raceLines":""})", 66, 1, "\"\""},
        {R"({"vkxStartEvents":{"b":[1, 2],"a":"x"}})", 44, 1, R"({"a":"x","b":[1,2]})"},
        {R"({"sailGpTwsKmhBuckets":["10-15",3,"15-20"]})", 51, 1, "10-15|15-20"},
        {R"({"sailGpTwsKmhBuckets":" 10-15 "})", 51, 1, "10-15"},
        {R"({"sailGpTwsKmhBuckets":[]})", 51, 0},
        {R"({"isVtkRtkMarkProjection":false})", 60, 0},
        {R"({"isVtkRtkMarkProjection":true})", 60, 2, {}, 1},
        {R"({"isVtkRtkMarkProjection":"1"})", 60, 2, {}, 1},
        {R"({"isVtkRtkMarkProjection":2})", 60, 0},
        {R"({"venue":"Cagliari"})", 42, 1, "Cagliari"},
        {R"({"venue":"Cagliari","venue_name":"Taranto"})", 42, 1, "Taranto"},
        {R"({"venueName":"Sydney","venue":"Cagliari"})", 42, 1, "Sydney"},
        {R"({"headerTwd":"270"})", 14, 3, {}, 0, 270.0},
        {R"({"firstTs":1700000000000.4})", 16, 2, {}, 1700000000000},
    };
    // The entry is looked up by id, not by position, because the encoder can add a boat number
    // that the metadata never mentioned.
    for (const Case& c : cases) {
        const auto entries = entries_of(sw2_v4::encode_metadata_block_from_value(parse_json(c.metadata)));
        const Entry* e = find_entry(entries, c.id);
        if (c.type == 0) {
            EXPECT_EQ(e, nullptr) << c.metadata;
            continue;
        }
        // This has to be a fatal check, since the lines below dereference the pointer.
        ASSERT_NE(e, nullptr) << c.metadata;
        EXPECT_EQ(e->type, c.type) << c.metadata;
        if (c.type == 1) {
            EXPECT_EQ(e->bytes, c.text) << c.metadata;
        } else if (c.type == 2) {
            EXPECT_EQ(as_i64(*e), c.integer) << c.metadata;
        } else {
            // Exact comparison works here because the expected values, such as 45.25, have exact
            // binary forms.
            EXPECT_EQ(as_f64(*e), c.number) << c.metadata;
        }
    }
}

// The input keys are deliberately out of order, to show that output order follows neither the JSON
// nor the numeric ids. Among the unknown entries, id 0, the text "x" given for a float, the bare
// string and type 256, which does not fit the type byte, are all dropped.
TEST(Sw2LegacyEncoderTest, WritesInTableOrderWithBoatNumberAndUnknownEntriesLast) {
    const json::Value metadata = parse_json(R"({
        "unknownMetadataEntries":[{"id":70,"type":1,"value":" kept "},{"id":0,"type":1,"value":"dropped"},
                                  {"id":71,"r#type":2,"value":"4.5"},{"id":72,"type":3,"value":"x"},"not an object",
                                  {"id":15,"type":2,"value":99},{"id":73,"type":256,"value":"x"}],
        "gpsDeviceOffsetFromBowM":1.5,"teamName":"Team","logKind":"race","boatNo":"7","boatNumber":12,
        "firstTs":5})");
    const auto entries = entries_of(sw2_v4::encode_metadata_block_from_value(metadata));
    std::vector<uint16_t> ids;
    for (const Entry& e : entries) ids.push_back(e.id);
    // Id 15 appears twice: once in its table position from the known keys, and once at the end
    // from the unknown entries. The two are not merged, so a lookup by id would find the first.
    // The index checks below rely on this order.
    EXPECT_EQ(ids, (std::vector<uint16_t>{68, 1, 64, 15, 16, 61, 70, 71, 15}));
    EXPECT_EQ(as_i64(entries[3]), 12);  // boat number from the normalised metadata
    EXPECT_EQ(entries[6].bytes, "kept");
    EXPECT_EQ(entries[7].type, 2);
    EXPECT_EQ(as_i64(entries[7]), 5);  // 4.5 rounds away from zero
    EXPECT_EQ(as_i64(entries[8]), 99);

    // A value that is not an object still gets the fallback boat number, and nothing else.
    const auto only_boat = entries_of(sw2_v4::encode_metadata_block_from_value(parse_json("[1,2]")));
    ASSERT_EQ(only_boat.size(), 1u);
    EXPECT_EQ(only_boat[0].id, 15);
    EXPECT_EQ(as_i64(only_boat[0]), 1);
}

// A version 3 file with a dictionary and a small payload.
Bytes sample_v3(bool gzip = false, std::vector<testing::LegacyEntrySpec> dictionary = {}, uint32_t header_size = 72) {
    testing::LegacyFileSpec spec;
    spec.version = 3;
    spec.header_size = header_size;
    spec.rows = 4;
    spec.gzip = gzip;
    // An empty list selects the default dictionary, a team name and boat number 3, so this helper
    // cannot be used to ask for a file without entries.
    spec.dictionary = dictionary.empty() ? std::vector<testing::LegacyEntrySpec>{testing::text_entry(1, "Old team"),
                                                                                 testing::int_entry(15, 3)}
                                         : std::move(dictionary);
    spec.columns = testing::core_columns(4);
    // The four values match the row count set above. This column is added to the core ones so that
    // the payload has more content to carry through a rewrite.
    spec.columns.push_back({"SOG", 1, 3, testing::f32s({1, 2, 3, 4}), {}});
    return testing::write_legacy_sw2(spec);
}

LegacyHeader header_of(const Bytes& file) { return read_legacy_header(ByteSpan(file)); }

// Everything from the key table on, which a rewrite must copy unchanged.
Bytes tail_of(const Bytes& file) {
    return Bytes(file.begin() + header_of(file).key_table_offset, file.end());
}

// Runs the rewrite on a plain file, a gzip file and one with a 96-byte header, since the new
// dictionary must start after the header's real size and not at a fixed 72.
TEST(Sw2LegacyRewriteTest, ReplacesTheDictionaryAndMovesTheSections) {
    for (auto [gzip, header_size] : {std::pair{false, 72u}, {true, 72u}, {false, 96u}}) {
        Bytes file = sample_v3(gzip, {}, header_size);
        // Each marked byte holds its own offset, so a rewrite that cleared or moved it would show
        // up. Offsets 80 and 95 exist as header bytes only in the 96-byte variant and are skipped
        // otherwise.
        for (std::size_t at : {12u, 13u, 70u, 71u, 80u, 95u}) {  // reserved and extra header bytes
            if (at < header_size) file[at] = uint8_t(at);
        }
        const auto out = sw2_v4::rewrite_sw2_metadata_bytes(ByteSpan(file), parse_json(R"({"teamName":"New team name","raceNumber":4})"));
        ASSERT_TRUE(out.ok()) << out.error();
        for (std::size_t at : {12u, 13u, 70u, 71u, 80u, 95u}) {
            if (at < header_size) {
                EXPECT_EQ((*out)[at], uint8_t(at));
            }
        }
        EXPECT_EQ(header_of(*out).dictionary_offset, header_size);
        const LegacyHeader before = header_of(file);
        const LegacyHeader after = header_of(*out);
        // The slice runs up to the key table instead of using the stored length, so the length
        // field can be checked independently further down.
        const Bytes dictionary(out->begin() + after.dictionary_offset, out->begin() + after.key_table_offset);
        const auto entries = entries_of(dictionary);
        ASSERT_NE(find_entry(entries, 1), nullptr);
        EXPECT_EQ(find_entry(entries, 1)->bytes, "New team name");
        EXPECT_EQ(as_i64(*find_entry(entries, 43)), 4);
        EXPECT_EQ(after.dictionary_length, dictionary.size());
        EXPECT_EQ(tail_of(*out), tail_of(file));
        // The change in dictionary size must move the key table, descriptors, payload and file end
        // by the same amount. The subtraction is signed because a new dictionary may also be
        // shorter than the old one.
        const int64_t shift = int64_t(after.key_table_offset) - int64_t(before.key_table_offset);
        EXPECT_EQ(int64_t(after.descriptor_offset) - int64_t(before.descriptor_offset), shift);
        EXPECT_EQ(int64_t(after.payload_offset) - int64_t(before.payload_offset), shift);
        EXPECT_EQ(after.payload_end, out->size());
        EXPECT_EQ(int64_t(out->size()) - int64_t(file.size()), shift);
        for (auto [a, b] : {std::pair{before.rows_count, after.rows_count}, {before.version, after.version},
                            {before.payload_mode, after.payload_mode}, {before.field52, after.field52},
                            {before.field60, after.field60}}) {
            EXPECT_EQ(a, b);
        }
    }
}

// Pins the exact message for each refusal, which also shows which check fires first when a file
// breaks a rule.
TEST(Sw2LegacyRewriteTest, RefusesFilesItCannotPatch) {
    const Bytes good = sample_v3();
    // Patches one 32-bit field in a fresh copy, so a case differs from the good file in that field
    // alone.
    auto with = [&](std::size_t at, uint32_t value) {
        Bytes b = good;
        testing::put_u32(b, at, value);
        return b;
    };
    const LegacyHeader h = header_of(good);
    Bytes gap = good;  // one byte between the key table and the descriptors
    // The three later offsets are raised by one to match the inserted byte. The file is then
    // consistent except for the gap, and the refusal comes from the adjacency rule instead of the
    // range checks.
    gap.insert(gap.begin() + h.descriptor_offset, 0);
    testing::put_u32(gap, legacy_offset::descriptor_offset, h.descriptor_offset + 1);
    testing::put_u32(gap, legacy_offset::payload_offset, h.payload_offset + 1);
    testing::put_u32(gap, legacy_offset::payload_end_v3, h.payload_end + 1);

    // The first case is one byte short of a 72-byte header. Header size 80 disagrees with a
    // dictionary that still starts at 72, the two lengths of 1 << 20 run past the end of this
    // small file, and the lowered descriptor offset falls before the key table.
    const struct {
        Bytes file;
        std::string_view message;
    } cases[] = {
        {Bytes(good.begin(), good.begin() + 71), "Unsupported SW2 metadata rewrite format."},
        {with(0, 0), "Unsupported SW2 metadata rewrite format."},
        {with(legacy_offset::version, 2), "Legacy SW2 metadata rewrite is not supported by native path."},
        {with(legacy_offset::version, 4), "Unexpected SW2 metadata layout."},
        {with(legacy_offset::version, 5), "SW2 metadata rewrite does not support version 5."},
        {with(legacy_offset::header_size, 80), "Unexpected SW2 metadata layout."},
        {with(legacy_offset::dictionary_length, 1u << 20), "SW2 metadata rewrite ranges are invalid."},
        {with(legacy_offset::index_base_or_stored_length, 1u << 20), "SW2 metadata rewrite ranges are invalid."},
        {with(legacy_offset::descriptor_offset, h.key_table_offset - 1), "SW2 metadata rewrite ranges are invalid."},
        {gap, "SW2 metadata rewrite requires the key table, descriptors and payload to follow each other."},
    };
    for (const auto& c : cases) {
        const auto out = sw2_v4::rewrite_sw2_metadata_bytes(ByteSpan(c.file), parse_json(R"({"teamName":"x"})"));
        // Stops here if the rewrite succeeded, because there would be no error text to compare.
        ASSERT_FALSE(out.ok()) << c.message;
        EXPECT_EQ(out.error(), c.message);
    }
}

TEST(Sw2LegacyBoatNumberTest, ReplacesOrAppendsTheEntry) {
    // An existing 8-byte entry is replaced in place: same length, same everything else.
    const Bytes with_entry = sample_v3();
    const auto replaced = sw2_v4::rewrite_sw2_boat_number_bytes(ByteSpan(with_entry), 42);
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    ASSERT_EQ(replaced->size(), with_entry.size());
    const LegacyHeader h = header_of(*replaced);
    // Decodes the dictionary of a whole file, bounded by the header's own offsets, and returns the
    // entries by value.
    auto dict = [](const Bytes& f) {
        const LegacyHeader fh = header_of(f);
        return entries_of(Bytes(f.begin() + fh.dictionary_offset, f.begin() + fh.key_table_offset));
    };
    // The pointer refers into a temporary vector that lives only until the end of the full
    // expression, so it must be used at once and not stored.
    EXPECT_EQ(as_i64(*find_entry(dict(*replaced), 15)), 42);
    EXPECT_EQ(find_entry(dict(*replaced), 1)->bytes, "Old team");
    EXPECT_EQ(Bytes(replaced->begin() + h.key_table_offset, replaced->end()), tail_of(with_entry));

    // Without one, a 16-byte entry is appended and every later offset moves by 16.
    for (bool gzip : {false, true}) {
        // This dictionary has no id 15, which forces the append path. The new entry is an 8-byte
        // head plus an 8-byte integer, hence the 16.
        const Bytes without = sample_v3(gzip, {testing::text_entry(1, "Team"), testing::float_entry(14, 90.0)});
        // The largest accepted boat number; one more is refused in the next test.
        const auto appended = sw2_v4::rewrite_sw2_boat_number_bytes(ByteSpan(without), 2147483647);
        ASSERT_TRUE(appended.ok()) << appended.error();
        ASSERT_EQ(appended->size(), without.size() + 16);
        const LegacyHeader a = header_of(without);
        const LegacyHeader b = header_of(*appended);
        EXPECT_EQ(b.dictionary_offset, a.dictionary_offset);
        EXPECT_EQ(b.dictionary_length, a.dictionary_length + 16);
        EXPECT_EQ(b.key_table_offset, a.key_table_offset + 16);
        EXPECT_EQ(b.descriptor_offset, a.descriptor_offset + 16);
        EXPECT_EQ(b.payload_offset, a.payload_offset + 16);
        EXPECT_EQ(b.payload_end, a.payload_end + 16);
        const auto entries = dict(*appended);
        ASSERT_EQ(entries.size(), 3u);
        // The new entry goes after the existing ones, whose order is unchanged.
        EXPECT_EQ(entries[2].id, 15);
        EXPECT_EQ(as_i64(entries[2]), 2147483647);
        EXPECT_EQ(tail_of(*appended), tail_of(without));
    }
}

TEST(Sw2LegacyBoatNumberTest, RefusesBadNumbersAndLayouts) {
    const Bytes good = sample_v3();
    const LegacyHeader h = header_of(good);
    auto with = [&](std::size_t at, uint32_t value) {
        Bytes b = good;
        testing::put_u32(b, at, value);
        return b;
    };
    // The extra byte leaves the file longer than the payload end in its header, which the boat
    // number rewrite refuses.
    Bytes trailing = good;
    trailing.push_back(0);
    // The id is the boat number's and the value has 8 bytes, but the type is float, so the entry
    // cannot be overwritten as an integer.
    Bytes float_boat = sample_v3(false, {testing::float_entry(15, 3.0)});
    // This single entry takes 10 bytes, an 8-byte head and two of text, which fixes the two cut
    // points used below.
    Bytes truncated_head = sample_v3(false, {testing::text_entry(1, "ab")});
    // Shrink the dictionary to cut the entry's head: header fields and sections must stay contiguous.
    auto shrink_dictionary = [](Bytes f, uint32_t keep) {
        const LegacyHeader fh = header_of(f);
        // Keeping 5 of the 10 bytes gives a cut of 5. The caller must not keep more than the
        // dictionary holds, or this unsigned subtraction would wrap.
        const uint32_t cut = fh.dictionary_length - keep;
        f.erase(f.begin() + fh.dictionary_offset + keep, f.begin() + fh.key_table_offset);
        testing::put_u32(f, legacy_offset::dictionary_length, keep);
        // All four later positions drop by the cut, so the range checks still pass and the walk
        // over the entries is what fails.
        for (std::size_t at : {legacy_offset::key_table_offset, legacy_offset::descriptor_offset,
                               legacy_offset::payload_offset, legacy_offset::payload_end_v3}) {
            testing::put_u32(f, at, testing::get_u32(f, at) - cut);
        }
        return f;
    };
    // Five bytes are fewer than the 8 of an entry head, so the head itself is incomplete.
    const Bytes cut_head = shrink_dictionary(truncated_head, 5);
    // Nine bytes leave a whole head that announces two value bytes, with only one present.
    const Bytes cut_value = shrink_dictionary(truncated_head, 9);

    // Accepted numbers run from 1 to 2147483647, so the first two cases sit just outside either
    // end; the field is 64 bits wide to hold the upper one. Lowering the stored length by one
    // makes the payload end before the file does, and header size 76 no longer meets the
    // dictionary at 72.
    const struct {
        Bytes file;
        int64_t number;
        std::string_view message;
    } cases[] = {
        {good, 0, "SW2 boat number must be a positive integer."},
        {good, 2147483648, "SW2 boat number must be a positive integer."},
        {Bytes(good.begin(), good.begin() + 40), 5, "Unsupported SW2 boat-number rewrite format."},
        {with(legacy_offset::version, 2), 5, "SW2 boat-number rewrite requires version 3; found 2."},
        {with(legacy_offset::version, 4), 5, "SW2 boat-number rewrite requires version 3; found 4."},
        {trailing, 5, "SW2 boat-number rewrite ranges are invalid."},
        {with(legacy_offset::header_size, 76), 5, "SW2 boat-number rewrite ranges are invalid."},
        {with(legacy_offset::descriptor_offset, h.descriptor_offset + 4), 5, "SW2 boat-number rewrite ranges are invalid."},
        {with(legacy_offset::index_base_or_stored_length, h.stored_length() - 1), 5,
         "SW2 boat-number rewrite ranges are invalid."},
        {float_boat, 5, "SW2 boat-number metadata entry has an invalid type or length."},
        {cut_head, 5, "SW2 metadata entry header is truncated."},
        {cut_value, 5, "SW2 metadata entry payload is truncated."},
    };
    for (const auto& c : cases) {
        const auto out = sw2_v4::rewrite_sw2_boat_number_bytes(ByteSpan(c.file), c.number);
        ASSERT_FALSE(out.ok()) << c.message;
        EXPECT_EQ(out.error(), c.message);
    }
}

}  // namespace
}  // namespace tillerwise::core::sw2
