// Universal CSV text intake: decoding, the tokenizer's quoting and line ends, the delimiter
// scores, the header test, the layout fingerprint and the size limit.

#include "imports/universal_csv/csv_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::core::imports::universal_csv {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Copies the fields into plain nested vectors, which gtest can compare and print in one step.
std::vector<std::vector<std::string>> rows_of(const TokenRows& rows) {
    std::vector<std::vector<std::string>> out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::vector<std::string> row;
        for (std::size_t i = 0; i < rows[r].size(); ++i) row.emplace_back(rows[r][i]);
        out.push_back(row);
    }
    return out;
}

TEST(UniversalCsvDecode, EncodingsAndTheirMessages) {
    struct Case {
        std::vector<uint8_t> bytes;
        // The decoded UTF-8 text when `ok` is true, otherwise the exact error message.
        std::string text_or_message;
        bool ok;
    };
    // The first two bytes choose the byte order: FF FE low byte first, FE FF high byte first. The
    // pair D83D DE00 joins to U+1F600, four bytes in UTF-8. An odd number of bytes after the mark
    // is incomplete. Without a mark the text must be UTF-8, and C3 followed by 28 is not. Two
    // UTF-8 marks both vanish, but a second UTF-16 mark is kept as U+FEFF.
    const Case cases[] = {
        {{0xFF, 0xFE, 'a', 0, ',', 0, 'b', 0}, "a,b", true},
        {{0xFE, 0xFF, 0, 'a', 0, ',', 0xD8, 0x3D, 0xDE, 0x00}, "a,\xF0\x9F\x98\x80", true},
        {{0xFF, 0xFE, 'a'}, "Incomplete UTF-16 text.", false},
        {{0xFE, 0xFF, 0, 'a', 0}, "Incomplete UTF-16 text.", false},
        {{0xFF, 0xFE, 0x3D, 0xD8, 'a', 0}, "Invalid UTF-16 text.", false},  // lone high surrogate
        {{0xFF, 0xFE, 0x00, 0xDC}, "Invalid UTF-16 text.", false},          // lone low surrogate
        {{'a', 0xC3, 0x28}, "Convert this file to UTF-8 or UTF-16.", false},
        {bytes_of("\xEF\xBB\xBF\xEF\xBB\xBFtime,lat"), "time,lat", true},
        {{0xFF, 0xFE, 0xFF, 0xFE, 'x', 0}, "\xEF\xBB\xBFx", true},  // only the mark bytes are dropped
    };
    for (const Case& c : cases) {
        auto text = decode_csv_text(c.bytes);
        if (c.ok) {
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ(*text, c.text_or_message);
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error(), c.text_or_message);
        }
    }
}

TEST(UniversalCsvTokenize, QuotingLineEndsAndBlankRows) {
    using Rows = std::vector<std::vector<std::string>>;
    struct Case {
        const char* text;
        Rows rows;
    };
    // A quote opens a quoted field only at the start of a field, spaces aside; inside x"y"z it is
    // plain text. Fields are trimmed even within quotes, and text after the closing quote is
    // appended. CRLF, LF and a lone CR each end a row, but a line break within quotes stays in the
    // field. Rows whose cells are all blank are dropped, while an empty last field after a comma
    // is kept.
    const Case cases[] = {
        {"\"a \"\"b\"\" c\"", {{"a \"b\" c"}}},
        {"x\"y\"z", {{"x\"y\"z"}}},
        {"  \"a,b\"  ,c", {{"a,b", "c"}}},
        {"\" a \"", {{"a"}}},
        {"\"ab\"cd", {{"abcd"}}},
        {"a,b\r\nc,d\ne,f\rg,h", {{"a", "b"}, {"c", "d"}, {"e", "f"}, {"g", "h"}}},
        {"a,b\n , ,\n\nc,d\n", {{"a", "b"}, {"c", "d"}}},
        {"\"line\nbreak\",x\r", {{"line\nbreak", "x"}}},
        {"a,\"\"", {{"a", ""}}},
    };
    for (const Case& c : cases) {
        auto rows = tokenize_csv_text(c.text, ',');
        ASSERT_TRUE(rows) << c.text << ": " << rows.error();
        EXPECT_EQ(rows_of(*rows), c.rows) << c.text;
    }
    auto open = tokenize_csv_text("a,\"b", ',');
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), "CSV contains an unclosed quoted field.");
}

TEST(UniversalCsvTokenize, LimitsAsWorded) {
    std::string row129(128, ',');  // 129 fields, the last one ended by the text's end
    EXPECT_TRUE(tokenize_csv_text(std::string("x") + row129, ','));
    auto wide = tokenize_csv_text(std::string("x") + row129 + "\n", ',');
    EXPECT_TRUE(wide);  // the 129th field finishes at the line end, no character follows
    // x, 129 commas and y make 130 fields, one more than the two texts above, and that is refused.
    auto wider = tokenize_csv_text(std::string("x") + row129 + ",y", ',');
    ASSERT_FALSE(wider);
    EXPECT_EQ(wider.error(), "CSV exceeds the supported field, column or row limit.");
    // The longest field that passes has 1,048,577 characters, as the last check shows; the added
    // "b" makes it 1,048,578.
    auto big = tokenize_csv_text(std::string(1'048'577, 'a') + "b", ',');
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "CSV exceeds the supported field, column or row limit.");
    EXPECT_TRUE(tokenize_csv_text(std::string(1'048'577, 'a'), ','));
}

TEST(UniversalCsvDetect, UnclosedQuoteEndsDetectionWhateverTheWinner) {
    // Split at ";", the last field starts with the quote and never closes. Split at ",", the quote
    // stands inside the text 4;5;"6 and means nothing. The failed reading does not just lose to
    // the other one: it ends the detection with its own error.
    auto table = detect_csv_table(bytes_of("a;b;c\n1;2;3\n4;5;\"6\n"));
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error(), "CSV contains an unclosed quoted field.");
}

// Each data row can be split in two ways: ";" gives 3 fields, and "," gives the 4 fields 1 | 5;2 |
// 5;3 | 5. The header row has no comma, so it counts for ";" only.
std::string decimal_comma_file(int data_rows) {
    std::string text = "time;lat;lon\n";
    for (int i = 0; i < data_rows; ++i) text += "1,5;2,5;3,5\n";
    return text;
}

// A score is the field count plus 100 for each row of that width, over at most 40 rows. The header
// row puts ";" one row ahead until the window is full; from 40 data rows on, both have 40 rows and
// the wider split wins.
TEST(UniversalCsvDetect, DelimiterScoresAndHeader) {
    // 3 + 100 * 11 = 1103 for ";" against 4 + 100 * 10 = 1004 for ",".
    auto ten = detect_csv_table(bytes_of(decimal_comma_file(10)));
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(ten->delimiter, ';');
    EXPECT_EQ(ten->start_row, 0u);
    EXPECT_TRUE(ten->has_header);
    // 40 rows: both windows are full, 4004 for "," against 4003 for ";".
    auto forty = detect_csv_table(bytes_of(decimal_comma_file(40)));
    ASSERT_TRUE(forty) << forty.error();
    EXPECT_EQ(forty->delimiter, ',');
    // Split at ",", the line time;lat;lon is a single field, so the table starts below it, on a
    // row of values, and has no header.
    EXPECT_EQ(forty->start_row, 1u);
    EXPECT_FALSE(forty->has_header);

    auto titled = detect_csv_table(bytes_of("Log title\n# comment\ntime,lat,lon\n1,52.1,4.3\n2,52.2,4.4\n"));
    ASSERT_TRUE(titled);
    EXPECT_EQ(titled->start_row, 2u);
    EXPECT_TRUE(titled->has_header);

    struct HeaderCase {
        const char* first_row;
        bool header;
    };
    // A first row counts as data when at least half of its fields look like values. POINT(...)
    // with x is one of two, so data; time,52.1,lon is one of three, so a header.
    const HeaderCase headers[] = {
        {"1700000000,52.1,4.3", false},
        {"2024-05-17T12:00:00Z,52.1,4.3", false},
        {"POINT(4.3 52.1),x", false},
        {"5130.1234N,00412.5E,x,y", false},  // four fields, two value-like: data
        {"5130.1234N,x,y,z", true},
        {"time,lat,lon", true},
        {"time,52.1,lon", true},
    };
    for (const HeaderCase& h : headers) {
        // The same line twice gives two rows of equal width, so a table is found in each case and
        // only the header verdict differs.
        std::string text = std::string(h.first_row) + "\n";
        auto table = detect_csv_table(bytes_of(text + text));
        ASSERT_TRUE(table) << h.first_row;
        EXPECT_EQ(table->has_header, h.header) << h.first_row;
    }
}

TEST(UniversalCsvDetect, NoTable) {
    std::string late;
    // 32 title lines put the table at row 32, counted from 0, which is too late. With 31 of them,
    // as below, it starts at row 31, the last place where a start is accepted.
    for (int i = 0; i < 32; ++i) late += "title line\n";
    late += "a,b\n1,2\n";
    for (const std::string& text : {std::string("one\ncolumn\nonly\n"), late, std::string()}) {
        auto table = detect_csv_table(bytes_of(text));
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error(), "No rectangular sailing CSV table found.");
    }
    std::string early;
    for (int i = 0; i < 31; ++i) early += "title line\n";
    early += "a,b\n1,2\n";
    auto found = detect_csv_table(bytes_of(early));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->start_row, 31u);
}

TEST(UniversalCsvDetect, SizeLimit) {
    // One field of 128 MiB: inspected (so it reaches the tokenizer's field limit); one byte more
    // is refused before decoding.
    std::vector<uint8_t> bytes(kMaxInspectionBytes, 'a');
    auto exact = detect_csv_table(bytes);
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error(), "CSV exceeds the supported field, column or row limit.");
    // The message is what matters here. If the size were not checked first, the longer field would
    // run into the same field limit as before.
    bytes.push_back('a');
    auto over = detect_csv_table(bytes);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "CSV exceeds the 128 MB inspection limit.");
}

TEST(UniversalCsvFingerprint, KeyTextAndDigest) {
    auto with_header = detect_csv_table(bytes_of("time,lat,lon\n1700000000,52.1,4.3\n1700000001,52.2,4.4\n"));
    ASSERT_TRUE(with_header);
    // The key joins delimiter, start row, header flag and column names with colons. Without a
    // header the names are left empty, but there is still one per column, so the width of the
    // table stays part of the key.
    EXPECT_EQ(layout_fingerprint_key(with_header->delimiter, with_header->start_row, with_header->has_header,
                                     with_header->rows),
              ",:0:true:[\"time\", \"lat\", \"lon\"]");
    EXPECT_EQ(layout_fingerprint(*with_header), "5a7ad3bd7aa4362a7bb1bd5d6c4ee10d43306937f98ffafa44994e89d268d427");
    auto without = detect_csv_table(bytes_of("1700000000,52.1,4.3\n1700000001,52.2,4.4\n"));
    ASSERT_TRUE(without);
    EXPECT_EQ(layout_fingerprint_key(without->delimiter, without->start_row, without->has_header, without->rows),
              ",:0:false:[\"\", \"\", \"\"]");
    // Escapes: backslash, quote, no-break space, a combining mark; the single quote stays.
    auto odd = detect_csv_table(bytes_of("a\\b,\"q\"\"x\",n\xC2\xA0" "b,e\xCC\x81,it's\n1,2,3,4,5\n6,7,8,9,0\n"));
    // The literal above is split after \xA0 because the b that follows is a hex digit and would be
    // read as part of the escape.
    ASSERT_TRUE(odd);
    EXPECT_EQ(layout_fingerprint_key(odd->delimiter, odd->start_row, odd->has_header, odd->rows),
              ",:0:true:[\"a\\\\b\", \"q\\\"x\", \"n\\u{a0}b\", \"e\\u{301}\", \"it's\"]");
    // The data does not change it.
    auto other_data = detect_csv_table(bytes_of("time,lat,lon\n1800000000,10,11\n1800000001,10,11\n"));
    ASSERT_TRUE(other_data);
    // Same delimiter, start row and names with other numbers: logs of one layout share a
    // fingerprint.
    EXPECT_EQ(layout_fingerprint(*other_data), layout_fingerprint(*with_header));
}

}  // namespace
}  // namespace tillerwise::core::imports::universal_csv
