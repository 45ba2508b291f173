// Reading SW2 version 1-3 files: the metadata summary and the decoded columnar form.

#include "sw2_v4/reader.hpp"

#include "json/writer.hpp"
#include "sw2_legacy_fixture.hpp"
#include "sw2_v4/legacy_rewrite.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::sw2 {
namespace {

using testing::Bytes;
using testing::LegacyColumnSpec;
using testing::LegacyFileSpec;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> f64_values(const std::vector<uint8_t>& bytes) {
    // Integer division drops an incomplete last value: 12 bytes give one double. Callers that care
    // about exact length have to check it separately.
    std::vector<double> out(bytes.size() / 8);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 8);
    return out;
}

std::vector<float> f32_values(const std::vector<uint8_t>& bytes) {
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// NaN-aware equality of number lists, for EXPECT_TRUE with a readable message.
template <typename T>
::testing::AssertionResult same_numbers(const std::vector<T>& got, const std::vector<T>& want) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        // NaN compares unequal to itself, so a plain vector comparison would fail on each padded
        // or invalid value these tests expect.
        const bool both_nan = std::isnan(got[i]) && std::isnan(want[i]);
        if (!both_nan && got[i] != want[i]) return ::testing::AssertionFailure() << "at " << i << ": " << got[i] << " != " << want[i];
    }
    return ::testing::AssertionSuccess();
}

// Five rows: core columns, a dense f32 speed, a dense f64 course (stored under a spelling that
// canonicalises to cog, with an infinity), a change series under a candidate key with more
// values than indexes and one index out of range, and an int64 column that only enters the schema.
LegacyFileSpec sample_spec(uint32_t version, bool gzip = false) {
    LegacyFileSpec spec;
    spec.version = version;
    spec.rows = 5;
    spec.gzip = gzip;
    // Entries 16 and 17 carry the times 1 and 2, far from those in the timestamp column, so a test
    // can tell which source a summary used. The spaces around the team name exercise trimming, and
    // id 70 is unassigned.
    spec.dictionary = {testing::text_entry(1, " Team NZL "), testing::text_entry(7, "Pacific/Auckland"),
                       testing::int_entry(15, 7), testing::int_entry(16, 1), testing::int_entry(17, 2),
                       testing::text_entry(70, "future")};
    spec.columns = testing::core_columns(5);
    spec.columns.push_back({"SOG", 1, 3, testing::f32s({1, 2, 3, 4, 5}), {}});
    // The infinity is there to show that a non-finite f64 becomes NaN when the column is narrowed
    // to f32.
    spec.columns.push_back({"Course Over Ground (M)", 1, 2, testing::f64s({10, kInf, 30, 40, 50}), {}});
    // Seven indexes face ten values, so the last three values have no index. Indexes -1 and 5 both
    // lie outside rows 0-4.
    spec.columns.push_back({"Leg", 2, 3, testing::f32s({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
                            testing::i32s({0, 2, -1, 4, 5, 1, 3})});
    spec.columns.push_back({"AWA", 1, 1, testing::i64s({1, 2, 3, 4, 5}), {}});
    return spec;
}

// Runs the same logical content through five encodings. The expectations are shared, and where
// they depend on the encoding, the variant picks the value.
TEST(Sw2LegacyReaderTest, ReadsEveryVersionAndPayloadMode) {
    const struct {
        uint32_t version;
        bool gzip;
        bool raw_length;
    } variants[] = {{1, false, true}, {2, false, true}, {3, false, true}, {3, true, true}, {3, true, false}};
    for (const auto& v : variants) {
        SCOPED_TRACE("version " + std::to_string(v.version) + (v.gzip ? " gzip" : " raw"));
        LegacyFileSpec spec = sample_spec(v.version, v.gzip);
        spec.record_raw_length = v.raw_length;
        const Bytes file = testing::write_legacy_sw2(spec);
        const LegacyHeader h = read_legacy_header(ByteSpan(file));

        auto meta = sw2_v4::parse_sw2_meta_bytes(ByteSpan(file));
        ASSERT_TRUE(meta.ok()) << meta.error();
        EXPECT_EQ(meta->tiw_version, v.version);
        EXPECT_EQ(meta->rows_count, 5u);
        EXPECT_EQ(meta->header_size, 72u);
        // Seven columns less the three core ones.
        EXPECT_EQ(meta->value_count, 4u);
        EXPECT_EQ(meta->payload_mode, v.gzip ? "gzip" : "raw");
        // Version 3 reports the header's own raw length, which is 0 if a gzip file did not record
        // it; the metadata parse does not inflate the payload to find out. Versions 1-2 derive a
        // single length from their offsets.
        const uint32_t raw_payload = v.version >= 3 ? (v.gzip && !v.raw_length ? 0 : h.raw_length())
                                                    : h.v12_payload_length();
        EXPECT_EQ(meta->payload_raw_length, raw_payload);
        EXPECT_EQ(meta->payload_stored_length, v.version >= 3 ? h.stored_length() : h.v12_payload_length());
        EXPECT_EQ(meta->schema_columns, (std::vector<std::string>{"SOG", "Course Over Ground (M)", "Leg", "AWA"}));
        EXPECT_EQ(meta->timestamp_column, "timestamp");
        // The summary names no candidates for these files, although the columnar form below
        // recognises leg as one.
        EXPECT_TRUE(meta->candidate_keys.empty());
        EXPECT_EQ(meta->team_name, "Team NZL");
        EXPECT_EQ(meta->time_zone, "Pacific/Auckland");
        EXPECT_EQ(meta->boat_number, 7);
        // Raw payloads give the extent from the columns; gzip ones only from the dictionary.
        EXPECT_EQ(meta->first_ts, v.gzip ? 1 : 1700000000000);
        EXPECT_EQ(meta->last_ts, v.gzip ? 2 : 1700000004000);
        EXPECT_EQ(meta->first_lat, v.gzip ? std::nullopt : std::optional<double>(45.0));
        EXPECT_EQ(meta->first_lon, v.gzip ? std::nullopt : std::optional<double>(7.0));
        ASSERT_EQ(meta->unknown_metadata_entries.size(), 1u);
        EXPECT_EQ(meta->unknown_metadata_entries[0].id, 70);
        EXPECT_EQ(meta->unknown_metadata_entries[0].value, json::Value::string("future"));
        EXPECT_FALSE(meta->is_sail_gp_csv);

        auto columnar = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(file), std::nullopt);
        ASSERT_TRUE(columnar.ok()) << columnar.error();
        const Sw2ParsedColumnar& c = *columnar;
        EXPECT_EQ(c.label, "columnar");
        EXPECT_EQ(c.row_count, 5u);
        // Canonical names in file order. The summary above keeps the stored spellings instead, so
        // the two lists are not interchangeable.
        EXPECT_EQ(c.schema_columns, (std::vector<std::string>{"sog", "cog", "leg", "awa"}));
        EXPECT_EQ(c.candidate_keys, (std::vector<std::string>{"leg"}));
        EXPECT_EQ(c.change_based_keys, (std::vector<std::string>{"leg"}));
        // awa is in the schema but missing here: its int64 data yields neither a value column nor
        // a change series.
        EXPECT_EQ(c.storage_mode_by_key,
                  (std::map<std::string, std::string>{{"cog", "dense"}, {"leg", "change"}, {"sog", "dense"}}));
        EXPECT_TRUE(same_numbers(f64_values(c.core_columns.ts),
                                 {1700000000000, 1700000001000, 1700000002000, 1700000003000, 1700000004000}));
        EXPECT_TRUE(same_numbers(f64_values(c.core_columns.lat), {45.0, 45.0001, 45.0002, 45.0003, 45.0004}));
        ASSERT_EQ(c.value_columns.size(), 2u);
        EXPECT_EQ(c.value_columns[0].key, "sog");
        EXPECT_EQ(c.value_columns[0].type, "float32");
        EXPECT_EQ(c.value_columns[0].length, 5u);
        EXPECT_TRUE(same_numbers(f32_values(c.value_columns[0].bytes), {1, 2, 3, 4, 5}));
        const float nan = std::nanf("");
        EXPECT_TRUE(same_numbers(f32_values(c.value_columns[1].bytes), {10, nan, 30, 40, 50}));
        ASSERT_EQ(c.change_series.size(), 1u);
        const Sw2ChangeSeriesBytes& leg = c.change_series[0];
        // This length is the row count 5, not the seven stored changes; the number of changes
        // comes from the size of idx_bytes.
        EXPECT_EQ(leg.length, 5u);
        // Indexes pass through unsorted and unfiltered, including -1 and 5, so that index, value
        // and timestamp stay aligned by position.
        EXPECT_EQ(leg.idx_bytes, testing::i32s({0, 2, -1, 4, 5, 1, 3}));
        EXPECT_TRUE(same_numbers(f32_values(leg.val_bytes), {1, 2, 3, 4, 5, 6, 7}));
        const double dnan = std::nan("");
        // Each timestamp is looked up by its index: 2 gives ...2000, while -1 and 5 have no row
        // and give NaN.
        EXPECT_TRUE(same_numbers(f64_values(leg.ts_bytes), {1700000000000, 1700000002000, dnan, 1700000004000, dnan,
                                                            1700000001000, 1700000003000}));
        EXPECT_EQ(c.file_bytes, file.size());
        // payload_bytes counts inflated bytes even for a gzip file. A raw twin of the same content
        // has that size as its stored length, which gives an expectation independent of the
        // reader's own inflation.
        LegacyFileSpec raw_spec = spec;
        raw_spec.gzip = false;
        const Bytes raw_file = testing::write_legacy_sw2(raw_spec);
        EXPECT_EQ(c.payload_bytes, v.version >= 3 ? read_legacy_header(ByteSpan(raw_file)).stored_length()
                                                  : h.v12_payload_length());
        // Sums the decoded buffers: 120 core bytes, two f32 columns of 20, then 28 bytes of
        // indexes, 56 of timestamps and 28 of values for the seven changes, 272 in total.
        EXPECT_EQ(c.tracked_bytes, 5u * 24 + 2 * 20 + 28 + 56 + 28);
        // The metadata summary travels as its full JSON object.
        EXPECT_EQ(c.meta.members().size(), kSw2MetaOnlyFieldCount);
        EXPECT_EQ(*c.meta.find("teamName"), json::Value::string("Team NZL"));
    }
}

// Keep keys are canonicalised before matching, and unusable ones are discarded. What remains
// decides between selecting columns and keeping everything.
TEST(Sw2LegacyReaderTest, KeepKeysSelectValueColumns) {
    const Bytes file = testing::write_legacy_sw2(sample_spec(3, true));
    const struct {
        std::vector<std::string> keep;
        std::vector<std::string> schema;
    } cases[] = {
        {{"Latitude", " "}, {"sog", "cog", "leg", "awa"}},
        {{"SOG"}, {"sog"}},
        {{"gps cog (deg)", "leg"}, {"cog", "leg"}},
        {{"missing"}, {}},
    };
    for (const auto& c : cases) {
        auto out = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(file), c.keep);
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(out->schema_columns, c.schema);
        EXPECT_EQ(out->core_columns.ts.size(), 40u);  // core columns are always decoded
    }
    auto all = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(file), std::vector<std::string>{});
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->schema_columns.size(), 4u);
}

// Covers files that are sparse or inconsistent yet still readable: the reader fills gaps with
// defaults, NaN or dictionary values instead of refusing.
TEST(Sw2LegacyReaderTest, ToleratesOddLayouts) {
    // The smallest legacy file: a 72-byte header of zeros after the identity.
    Bytes header_only(72, 0);
    std::memcpy(header_only.data(), "TWLV2LE!", 8);
    testing::put_u32(header_only, 8, 2);
    auto empty = sw2_v4::parse_sw2_meta_bytes(ByteSpan(header_only));
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->time_zone, "UTC");
    EXPECT_EQ(empty->timestamp_column, "timestamp");
    EXPECT_EQ(empty->value_count, 0u);
    EXPECT_TRUE(empty->unknown_metadata_entries.empty());
    auto empty_columnar = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(header_only), std::nullopt);
    ASSERT_TRUE(empty_columnar.ok()) << empty_columnar.error();
    EXPECT_EQ(empty_columnar->row_count, 0u);

    // Version 0 follows the version 1-2 rules, 5 those of version 3.
    for (uint32_t version : {0u, 5u}) {
        // The file is laid out under the rules expected to apply, then only its version field is
        // changed. Writing version 0 or 5 data under the other layout would misplace the indexes.
        Bytes file = testing::write_legacy_sw2(sample_spec(version == 0 ? 2 : 3));
        testing::put_u32(file, legacy_offset::version, version);
        auto c = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(file), std::nullopt);
        ASSERT_TRUE(c.ok()) << c.error();
        EXPECT_EQ(c->value_columns.size(), 2u) << version;
    }

    // Version 2: a payload end before the payload offset means a payload length of 0.
    {
        Bytes file = testing::write_legacy_sw2(sample_spec(2));
        // The end 10 lies before the payload offset, so an unsigned subtraction would wrap to a
        // huge length; the expected result is 0.
        testing::put_u32(file, legacy_offset::payload_end_or_raw_length, 10);
        auto meta = sw2_v4::parse_sw2_meta_bytes(ByteSpan(file));
        ASSERT_TRUE(meta.ok());
        EXPECT_EQ(meta->payload_stored_length, 0u);
        EXPECT_EQ(meta->payload_raw_length, 0u);
    }

    // Short, nameless and invalid columns; a single timestamp; a position at (0, 0).
    LegacyFileSpec spec;
    spec.version = 2;
    spec.rows = 5;
    // Id 17 supplies the last time. The two zero floats are the (0, 0) position, which must not be
    // reported as a real place.
    spec.dictionary = {testing::int_entry(17, 99), testing::float_entry(18, 0.0), testing::float_entry(19, 0.0)};
    // One timestamp for five rows, and a latitude of 91, which is past the limit of 90 and so
    // cannot serve as a first position.
    spec.columns = {{"timestamp", 1, 1, testing::i64s({1000}), {}},
                    {"latitude", 1, 2, testing::f64s({91.0}), {}},
                    {"longitude", 1, 2, testing::f64s({7.0}), {}},
                    {"TWS", 1, 3, testing::f32s({1, 2, 3}), {}},
                    {"na\xff" "me", 1, 3, testing::f32s({1, 2, 3, 4, 5}), {}},
                    {"ghost", 1, 3, testing::f32s({1, 2, 3, 4, 5}), {}}};
    Bytes file = testing::write_legacy_sw2(spec);
    // Point the last descriptor's key index past the names: the column becomes nameless.
    const LegacyHeader h = read_legacy_header(ByteSpan(file));
    // The key index is the first field of a 28-byte descriptor, and 5 * 28 reaches the sixth one.
    // Index 40 is beyond the six names.
    testing::put_u16(file, h.descriptor_offset + 5 * 28, 40);
    auto meta = sw2_v4::parse_sw2_meta_bytes(ByteSpan(file));
    ASSERT_TRUE(meta.ok()) << meta.error();
    EXPECT_EQ(meta->first_ts, 1000);
    EXPECT_EQ(meta->last_ts, 99);  // one timestamp: the last comes from the dictionary
    // Neither the invalid column pair nor the zero pair from the dictionary is used, so both
    // coordinates stay empty.
    EXPECT_EQ(meta->first_lat, std::nullopt);
    EXPECT_EQ(meta->first_lon, std::nullopt);
    // The summary lists names from the name table, so "ghost" is still present even though no
    // descriptor points to it any more. The decoded form below works from the columns and loses
    // it.
    EXPECT_EQ(meta->schema_columns, (std::vector<std::string>{"TWS", "na\xef\xbf\xbd" "me", "ghost"}));
    auto c = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(file), std::nullopt);
    ASSERT_TRUE(c.ok()) << c.error();
    // The invalid byte becomes a replacement character, which then counts as a separator: na_me.
    EXPECT_EQ(c->schema_columns, (std::vector<std::string>{"tws", "na_me"}));
    const float nan = std::nanf("");
    // Three stored values for five rows are kept in place and the tail is padded with NaN.
    EXPECT_TRUE(same_numbers(f32_values(c->value_columns[0].bytes), {1, 2, 3, nan, nan}));
    const double dnan = std::nan("");
    EXPECT_TRUE(same_numbers(f64_values(c->core_columns.ts), {1000, dnan, dnan, dnan, dnan}));
}

// Separates two stages of refusal: a bad identity or a short header stops both parses, while
// payload faults stop just the columnar one, since the summary can be read without decoding the
// payload.
TEST(Sw2LegacyReaderTest, RefusesWhatItCannotRead) {
    const Bytes raw = testing::write_legacy_sw2(sample_spec(3));
    const Bytes gz = testing::write_legacy_sw2(sample_spec(3, true));
    const LegacyHeader gh = read_legacy_header(ByteSpan(gz));
    // Takes the file by value, so each case patches its own copy and the originals stay intact.
    auto with = [](Bytes b, std::size_t at, uint32_t value) {
        testing::put_u32(b, at, value);
        return b;
    };
    Bytes corrupt = gz;
    // Byte 12 is past the ten-byte gzip header, so the damage lands in the compressed data rather
    // than in the format identification.
    corrupt[gh.payload_offset + 12] ^= 0xFF;
    // One byte short of the 72-byte legacy header, with a valid identity and version, so that its
    // length is the sole reason for refusal.
    Bytes v2_short(71, 0);
    std::memcpy(v2_short.data(), "TWLV2LE!", 8);
    testing::put_u32(v2_short, 8, 2);

    const struct {
        Bytes file;
        std::string_view meta_error;  // empty: the metadata parse succeeds
        std::string_view columnar_error;
    } cases[] = {
        {Bytes(raw.begin(), raw.begin() + 11), "Unsupported SW2 metadata format.", "Unsupported SW2 columnar format."},
        {with(raw, 0, 0x4C4C4548), "Unsupported SW2 metadata format.", "Unsupported SW2 columnar format."},
        {v2_short, "Unsupported SW2 metadata format.", "Unsupported SW2 columnar format."},
        {with(raw, legacy_offset::index_base_or_stored_length, 1u << 30), "", "SW2 payload is outside the file bounds."},
        {with(raw, legacy_offset::payload_mode, 3), "", "Unsupported SW2 payload mode: 3"},
        {with(gz, legacy_offset::payload_end_or_raw_length, gh.raw_length() + 1), "",
         "SW2 payload length mismatch after gunzip."},
        {with(gz, legacy_offset::payload_end_or_raw_length, 16), "",
         "Failed to gunzip SW2 payload: Inflated data exceeds the limit of 16 bytes."},
        {with(raw, legacy_offset::rows_count, 4000000000u), "", "SW2 row count 4000000000 exceeds what the payload of "},
    };
    for (const auto& c : cases) {
        auto meta = sw2_v4::parse_sw2_meta_bytes(ByteSpan(c.file));
        if (c.meta_error.empty()) {
            EXPECT_TRUE(meta.ok()) << c.columnar_error;
        } else {
            ASSERT_FALSE(meta.ok());
            EXPECT_EQ(meta.error(), c.meta_error);
        }
        auto columnar = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(c.file), std::nullopt);
        ASSERT_FALSE(columnar.ok()) << c.columnar_error;
        // Compares as many characters as the case lists, because the row-count message goes on
        // with details not spelled out in the table.
        EXPECT_EQ(columnar.error().substr(0, c.columnar_error.size()), c.columnar_error);
    }
    auto bad_stream = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(corrupt), std::nullopt);
    ASSERT_FALSE(bad_stream.ok());
    // rfind with position 0 is a starts-with test. The rest of the text depends on how the damaged
    // stream fails to decode.
    EXPECT_EQ(bad_stream.error().rfind("Failed to gunzip SW2 payload: ", 0), 0u) << bad_stream.error();
}

// A gzip member whose deflate data inflate to at least `size` zero bytes: one fixed-Huffman
// block of a literal 0 followed by copies of 258 bytes at distance 1 (13 bits each). The
// trailer is left zero: readers must give up at their output limit before reaching it.
Bytes gzip_of_zeros(std::size_t size) {
    // The ten-byte gzip header: two identity bytes, method 8 for deflate, no flags, no time, and
    // 255 for an unknown system.
    Bytes out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
    uint64_t bits = 0;
    unsigned count = 0;
    // Packs values from the lowest bit up and emits whole bytes. At most seven bits stay behind
    // between calls, so the 64-bit accumulator cannot overflow with these short codes.
    auto put = [&](uint32_t value, unsigned n) {
        bits |= uint64_t(value) << count;
        count += n;
        while (count >= 8) {
            out.push_back(uint8_t(bits));
            bits >>= 8;
            count -= 8;
        }
    };
    auto put_code = [&](uint32_t code, unsigned n) {  // Huffman codes go most significant bit first
        uint32_t reversed = 0;
        // Mirrors the code so that the low-bit-first packer sends its top bit first: 00110000
        // becomes 00001100.
        for (unsigned i = 0; i < n; ++i) reversed |= ((code >> i) & 1u) << (n - 1 - i);
        put(reversed, n);
    };
    put(1, 1);  // final block
    put(1, 2);  // fixed Huffman codes
    put_code(0x30, 8);  // literal 0
    // Starts at 1 for the literal and rounds up to whole copies. A size of 300 takes two of them
    // and gives 517 bytes.
    for (std::size_t produced = 1; produced < size; produced += 258) {
        // In the fixed code, symbols 280-287 have the 8-bit codes 0xC0-0xC7, so 285 is 0xC5. It
        // has no extra length bits, and distance symbol 0 has none either.
        put_code(0xC5, 8);  // length symbol 285: 258 bytes
        put_code(0, 5);     // distance symbol 0: 1 byte back
    }
    put_code(0, 7);  // end of block
    // Seven padding bits push out a last partial byte. If the stream already ended on a byte
    // boundary, they stay in the accumulator and add nothing.
    put(0, 7);
    // Takes the place of the checksum and length, four bytes each.
    out.insert(out.end(), 8, 0);
    return out;
}

// A version 3 gzip file whose stored payload is `stream`, declaring `raw_length`.
Bytes with_gzip_payload(const Bytes& stream, uint32_t raw_length) {
    LegacyFileSpec spec;
    spec.version = 3;
    spec.rows = 1;
    spec.columns = testing::core_columns(1);
    Bytes file = testing::write_legacy_sw2(spec);
    const LegacyHeader h = read_legacy_header(ByteSpan(file));
    // Cuts off the writer's own raw payload before the stream is appended. The four header fields
    // below must then be changed together, or the file would be refused for its bounds or mode
    // before any inflation begins.
    file.resize(h.payload_offset);
    file.insert(file.end(), stream.begin(), stream.end());
    testing::put_u32(file, legacy_offset::index_base_or_stored_length, uint32_t(stream.size()));
    testing::put_u32(file, legacy_offset::payload_mode, 2);
    testing::put_u32(file, legacy_offset::payload_end_or_raw_length, raw_length);
    testing::put_u32(file, legacy_offset::payload_end_v3, uint32_t(file.size()));
    return file;
}

// Checks both output limits: the length the header declares and, when that is 0, the reader's
// fixed maximum. The message names the limit that applied, which shows where inflation stopped.
TEST(Sw2LegacyReaderTest, RefusesGzipBombs) {
    // Declared length: the stream may not inflate past it.
    const Bytes ten_mib = with_gzip_payload(gzip_of_zeros(10 << 20), 65536);
    auto declared = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(ten_mib), std::nullopt);
    ASSERT_FALSE(declared.ok());
    EXPECT_EQ(declared.error(), "Failed to gunzip SW2 payload: Inflated data exceeds the limit of 65536 bytes.");
    // No declared length: the fixed limit holds. A few megabytes of file, 513 MiB of zeros.
    const Bytes stream = gzip_of_zeros(kMaxInflatedPayload + (1 << 20));
    // Thirteen bits stand for 258 bytes, a ratio of about 159 to 1, so roughly 3.2 MiB of input is
    // expected. The bound confirms that the file is small and that its own size is no ground for
    // refusal.
    ASSERT_LT(stream.size(), 4u << 20);
    auto bomb = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(with_gzip_payload(stream, 0)), std::nullopt);
    ASSERT_FALSE(bomb.ok());
    EXPECT_EQ(bomb.error(), "Failed to gunzip SW2 payload: Inflated data exceeds the limit of 536870912 bytes.");
}

TEST(Sw2LegacyReaderTest, RefusesColumnsThatWouldOutgrowThePayload) {
    // 200k rows of timestamps (1.6 MB) and 250 named dense columns that store nothing: each
    // would still take 800 kB of NaN.
    LegacyFileSpec spec;
    spec.version = 3;
    spec.rows = 200000;
    // Having a stored timestamp for each row makes the row count plausible, so the refusal must
    // come from the column total and not from the row-count check.
    std::vector<int64_t> ts(spec.rows, 0);
    spec.columns = {{"timestamp", 1, 1, testing::i64s(ts), {}}, {"latitude", 1, 2, {}, {}}, {"longitude", 1, 2, {}, {}}};
    // At four bytes per row, 250 columns would need 200 MB of padding against a payload of 1.6 MB.
    for (int i = 0; i < 250; ++i) spec.columns.push_back({"c" + std::to_string(i), 1, 3, {}, {}});
    const Bytes file = testing::write_legacy_sw2(spec);
    auto out = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(file), std::nullopt);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().rfind("SW2 columns would take ", 0), 0u) << out.error();
    // The same file with a few columns decodes.
    auto kept = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(file), std::vector<std::string>{"c1", "c2"});
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->value_columns.size(), 2u);
}

// Rewriting metadata moves the sections behind the dictionary, so each result is parsed again in
// both forms to show that its offsets still lead to the same columns. Raw and gzip payloads are
// both covered.
TEST(Sw2LegacyReaderTest, RewritesReadBack) {
    for (bool gzip : {false, true}) {
        const Bytes file = testing::write_legacy_sw2(sample_spec(3, gzip));
        auto before = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(file), std::nullopt);
        ASSERT_TRUE(before.ok());
        auto meta = sw2_v4::parse_sw2_meta_bytes(ByteSpan(file));
        ASSERT_TRUE(meta.ok());

        // The summary, edited and written back, reads back with the edit and the unknown entry.
        json::Value edited = serialize_sw2_meta_only_value(*meta);
        edited.set("eventName", json::Value::string("Auckland SailGP"));
        edited.set("timeZone", json::Value::string("UTC"));
        auto rewritten = sw2_v4::rewrite_sw2_metadata_bytes(ByteSpan(file), edited);
        ASSERT_TRUE(rewritten.ok()) << rewritten.error();
        auto again = sw2_v4::parse_sw2_meta_bytes(ByteSpan(*rewritten));
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->event_name, "Auckland SailGP");
        EXPECT_EQ(again->team_name, "Team NZL");
        EXPECT_EQ(again->boat_number, meta->boat_number);
        EXPECT_EQ(again->unknown_metadata_entries, meta->unknown_metadata_entries);
        auto columns = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(*rewritten), std::nullopt);
        ASSERT_TRUE(columns.ok()) << columns.error();
        // Compares decoded columns rather than file bytes, since the rewritten file has a
        // different dictionary and may be laid out differently.
        EXPECT_EQ(columns->core_columns, before->core_columns);
        EXPECT_EQ(columns->value_columns, before->value_columns);
        EXPECT_EQ(columns->change_series, before->change_series);

        // Boat-number repair of a file whose dictionary has no boat number.
        LegacyFileSpec no_boat = sample_spec(3, gzip);
        // The third entry in sample_spec is id 15, the boat number. This relies on the order
        // there: reordering that list would remove something else.
        no_boat.dictionary.erase(no_boat.dictionary.begin() + 2);
        const Bytes legacy = testing::write_legacy_sw2(no_boat);
        // Confirms that the number is really gone; otherwise the later expectation could not show
        // that the rewrite added it.
        EXPECT_EQ(sw2_v4::parse_sw2_meta_bytes(ByteSpan(legacy))->boat_number, std::nullopt);
        auto repaired = sw2_v4::rewrite_sw2_boat_number_bytes(ByteSpan(legacy), 12);
        ASSERT_TRUE(repaired.ok()) << repaired.error();
        auto repaired_meta = sw2_v4::parse_sw2_meta_bytes(ByteSpan(*repaired));
        ASSERT_TRUE(repaired_meta.ok()) << repaired_meta.error();
        EXPECT_EQ(repaired_meta->boat_number, 12);
        // `before` came from the file with a boat number, but both specs share the same columns,
        // so their values must agree.
        EXPECT_EQ(sw2_v4::parse_sw2_columnar_bytes(ByteSpan(*repaired), std::nullopt)->value_columns, before->value_columns);
    }
}

}  // namespace
}  // namespace tillerwise::core::sw2

#include "sw2_v4/encoder.hpp"

namespace tillerwise::core::sw2 {
namespace {

// A version 3 file transcoded into version 4 reads back through the same entry points.
TEST(Sw2LegacyReaderTest, HandsVersion4FilesToTheVersion4Reader) {
    LegacyFileSpec spec = sample_spec(3, true);
    // Index 5 is Leg, after three core columns, SOG and the course. The sample's unsorted,
    // out-of-range indexes are replaced with one value for each of rows 0, 2 and 4.
    spec.columns[5] = {"Leg", 2, 3, testing::f32s({1, 2, 3}), testing::i32s({0, 2, 4})};  // changes in row order
    const Bytes legacy = testing::write_legacy_sw2(spec);
    auto columnar = sw2_v4::parse_sw2_columnar_bytes(ByteSpan(legacy), std::nullopt);
    ASSERT_TRUE(columnar.ok()) << columnar.error();
    // The decoded version 3 form is the encoder's direct input, so this also checks that reader
    // output is acceptable for writing.
    auto encoded = sw2_v4::encode_sw2_v4_columnar(*columnar, sw2_v4::Sw2V4WritePolicy::raw_all(),
                                                  Sw2V4Provenance::canonical_columnar());
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    // A view into `encoded`, which therefore has to stay alive for the rest of the test.
    const ByteSpan v4(encoded->bytes);
    // Makes sure the calls below really meet version 4 data; a legacy file would also parse and
    // hide a missed hand-over.
    ASSERT_EQ(read_sw2_version(v4), 4u);

    auto meta = sw2_v4::parse_sw2_meta_bytes(v4);
    ASSERT_TRUE(meta.ok()) << meta.error();
    EXPECT_EQ(meta->tiw_version, 4u);
    EXPECT_EQ(meta->rows_count, 5u);
    auto decoded = sw2_v4::parse_sw2_columnar_bytes(v4, std::nullopt);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    // The label differs from the legacy reader's "columnar", which shows which reader answered.
    EXPECT_EQ(decoded->label, "sw2-v4-columnar");
    EXPECT_EQ(decoded->core_columns, columnar->core_columns);
    // Looked up by key instead of position, so the test does not depend on the column order of the
    // version 4 file.
    const Sw2ValueColumnBytes* sog = find_sw2_value_column(*decoded, "sog");
    ASSERT_NE(sog, nullptr);
    EXPECT_EQ(sog->bytes, find_sw2_value_column(*columnar, "sog")->bytes);
    // Keep keys must work for version 4 as well: cog is left out and sog alone remains.
    auto kept = sw2_v4::parse_sw2_columnar_bytes(v4, std::vector<std::string>{"sog"});
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->value_columns.size(), 1u);
}

}  // namespace
}  // namespace tillerwise::core::sw2

