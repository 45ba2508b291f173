/*
 * Checks the text code by running short byte strings and generated samples through its UTF-8
 * decoding, white space trimming and case mapping. Decoders take a position by reference and move
 * it, so the loops here step through a string by calling them and compare the positions they leave
 * behind. One deterministic sample generator feeds the backward decoding, trimming and
 * lower-casing tests, which check agreement between functions instead of fixed answers. The
 * table-driven tests pin exact results, including how ill-formed bytes are treated. Failure
 * messages print bytes through a small hex helper where the text itself might not be printable.
 */
#include "text/unicode.hpp"
#include "text/unicode_upper.hpp"
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::text {
namespace {

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Reading as unsigned char matters: a byte such as 0xC3 could be negative as plain char, and
    // the shifted value would then index before the digit table. As written, 0xC3 gives 12 and 3,
    // so "\xC3\xA9" prints as "c3 a9 " with a trailing space.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
        out += ' ';
    }
    return out;
}

// --- UTF-8 ---

TEST(Utf8Test, RoundTripsEveryScalarValueBothWays) {
    // Walks the whole code space, surrogates included, so the length boundaries below are all
    // crossed. The buffer is reused storage without a terminator; just the first length bytes mean
    // anything.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        char buffer[kMaxUtf8Length];
        const std::size_t length = encode_utf8(c, buffer);
        // Surrogates are not scalar values, so encoding one must yield length 0. Skipping the rest
        // is needed because there is then nothing to decode.
        if (c >= 0xD800 && c <= 0xDFFF) {
            ASSERT_EQ(length, 0u) << std::hex << uint32_t{c};
            continue;
        }
        // The length steps up at 0x80, 0x800 and 0x10000: 0x7FF takes two bytes and 0x800 takes
        // three.
        ASSERT_EQ(length, c < 0x80 ? 1u : c < 0x800 ? 2u : c < 0x10000 ? 3u : 4u) << std::hex << uint32_t{c};
        const std::string_view text(buffer, length);
        std::size_t pos = 0;
        // The two decodes share pos and depend on this order: the forward call leaves it at the
        // end of the text, which is where the backward call must start to return to 0.
        ASSERT_EQ(decode_utf8(text, pos), c);
        ASSERT_EQ(pos, length);
        ASSERT_EQ(decode_utf8_before(text, pos), c);
        ASSERT_EQ(pos, 0u);
    }
    // The existing "x" shows that appending keeps earlier content. The final comparison also
    // proves that the two rejected calls added no bytes.
    std::string out = "x";
    EXPECT_FALSE(append_utf8(0x110000, out));
    EXPECT_FALSE(append_utf8(0xDC00, out));
    EXPECT_TRUE(append_utf8(0x20AC, out));
    EXPECT_EQ(out, "x\xE2\x82\xAC");
}

TEST(Utf8Test, RejectsMalformedSequencesOneByteAtATime) {
    struct Case {
        const char* name;
        std::string_view bytes;
    };
    // A literal is split, as in "\x82" "A", where the next character is a hex digit; otherwise the
    // escape would swallow it.
    const Case cases[] = {
        {"stray continuation", "\x80"},
        {"stray continuation BF", "\xBF"},
        {"overlong 2-byte NUL", std::string_view("\xC0\x80", 2)},
        {"overlong 2-byte 'A'", "\xC1\x81"},
        {"overlong 3-byte", "\xE0\x9F\xBF"},
        {"overlong 4-byte", "\xF0\x8F\xBF\xBF"},
        {"surrogate D800", "\xED\xA0\x80"},
        {"surrogate DFFF", "\xED\xBF\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead F5", "\xF5\x80\x80\x80"},
        {"lead FF", "\xFF"},
        {"truncated 2-byte", "\xC3"},
        {"truncated 3-byte", "\xE2\x82"},
        {"truncated 4-byte", "\xF0\x9F\x98"},
        {"ASCII where continuation expected", "\xE2\x82" "A"},
        {"lead where continuation expected", "\xE2\xC3\xA9"},
    };
    for (const Case& c : cases) {
        std::size_t pos = 0;
        EXPECT_EQ(decode_utf8(c.bytes, pos), kInvalidCodePoint) << c.name;
        // An error moves the position by exactly one byte, however long the broken sequence is.
        // For the truncated "\xE2\x82" the result is 1, not 2, so a caller meets the second byte
        // as a separate error.
        EXPECT_EQ(pos, 1u) << c.name;
        // With the valid "ok" in front, the expected offset is 2, so an implementation that always
        // returned 0 could not pass.
        EXPECT_EQ(find_invalid_utf8(std::string("ok") + std::string(c.bytes)), 2u) << c.name;
    }
    // Smallest and largest values of every length decode.
    for (std::string_view ok : {"\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
                                "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"}) {
        // The list also touches the surrogate gap from both sides: "\xED\x9F\xBF" is U+D7FF and
        // "\xEE\x80\x80" is U+E000.
        EXPECT_TRUE(is_valid_utf8(ok)) << hex(ok);
    }
    EXPECT_TRUE(is_valid_utf8(""));
}

TEST(Utf8Test, OutOfRangePositionsAreInvalidAndDoNotMove) {
    const std::string_view text = "ab";
    // Position 2 is the end of the text, where forward reading has nothing left; 7 lies beyond it
    // and must be refused in both directions; 0 is the matching limit for backward reading.
    std::size_t pos = 2;
    EXPECT_EQ(decode_utf8(text, pos), kInvalidCodePoint);
    EXPECT_EQ(pos, 2u);
    pos = 7;
    EXPECT_EQ(decode_utf8(text, pos), kInvalidCodePoint);
    EXPECT_EQ(decode_utf8_before(text, pos), kInvalidCodePoint);
    EXPECT_EQ(pos, 7u);
    pos = 0;
    EXPECT_EQ(decode_utf8_before(text, pos), kInvalidCodePoint);
    EXPECT_EQ(pos, 0u);
}

// Random mixes of whole, partial and stray sequences: reading backwards must split the
// bytes exactly as reading forwards does.
std::vector<std::string> mixed_samples() {
    // Neighbouring pieces may join into new sequences: "\xC3" followed by "\x80" becomes a valid
    // two-byte character, and "\xE2\x80" followed by "\x80" becomes U+2000, which is white space.
    const std::string_view pieces[] = {
        "a", " ", "\xC3\xA9", "\xE2\x80\x83", "\xF0\x90\x90\x80", "\x80", "\xBF", "\xC3", "\xE2\x80",
        "\xF0\x90\x90", "\xED\xA0\x80", "\xC0\xA0", "\xF4\x90\x80\x80", "\xFF", "\xC2\xA0", "\xE3\x80\x80",
        "A", "Σ", "İ", "\u0301",
    };
    std::vector<std::string> samples;
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same samples on
    // every run, so a failure can be reproduced.
    uint32_t state = 12345;
    for (int n = 0; n < 3000; ++n) {
        std::string s;
        // Gives 0 to 8 pieces, so every ninth sample, starting with the first, is the empty
        // string.
        const int count = n % 9;
        for (int i = 0; i < count; ++i) {
            state = state * 1103515245u + 12345u;
            // Uses the upper half of the state because the low bits of this kind of generator
            // repeat with short periods.
            s += pieces[(state >> 16) % std::size(pieces)];
        }
        samples.push_back(s);
    }
    return samples;
}

TEST(Utf8Test, BackwardDecodingAgreesWithForwardDecoding) {
    for (const std::string& s : mixed_samples()) {
        std::vector<std::pair<std::size_t, char32_t>> forward;
        // No increment here: decode_utf8 advances pos, by one byte even on an error, and that is
        // what ends the loop.
        for (std::size_t pos = 0; pos < s.size();) {
            // The start is saved first because the decode call changes pos, and the order in which
            // function arguments are evaluated is not fixed.
            const std::size_t start = pos;
            forward.emplace_back(start, decode_utf8(s, pos));
        }
        std::vector<std::pair<std::size_t, char32_t>> backward;
        for (std::size_t pos = s.size(); pos > 0;) {
            // Here pos is the character's start only after the call, so the decode must be a
            // statement of its own before the pair is stored.
            const char32_t c = decode_utf8_before(s, pos);
            backward.emplace_back(pos, c);
        }
        // Backward results were collected last to first, so reverse iterators restore text order.
        // For "\xE2\x80" both lists hold an invalid entry at 0 and another at 1.
        ASSERT_EQ(std::vector(backward.rbegin(), backward.rend()), forward) << hex(s);
    }
}

TEST(Utf8Test, LossyConversionReplacesEachMaximalIllFormedSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    // The expected text is an owning string because rows build it by concatenation; a view would
    // dangle once the temporary was gone.
    const struct {
        std::string_view in;
        std::string out;
    } cases[] = {
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"a\x80" "b", "a" + r + "b"},                       // stray continuation byte
        {"\xE2\x82" "x", r + "x"},                          // truncated three-byte sequence: one replacement
        {"\xF0\x9F\x98", r},                              // truncated four-byte sequence at the end
        {"\xC0\xAF", r + r},                               // overlong lead: each byte on its own
        {"\xED\xA0\x80", r + r + r},                       // surrogate: second byte out of range
        {"\xF4\x90\x80\x80", r + r + r + r},               // above U+10FFFF
        {"\xE2\x82\xAC\xFF", "\xE2\x82\xAC" + r},
        {"\xE2\xC3\xA9", r + "\xC3\xA9"},                  // the next lead starts over
        // The Unicode Standard's example of maximal subparts.
        {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    // Unlike decode_utf8, which reports errors byte by byte, the conversion merges a truncated
    // prefix into one replacement. In the last row F1 80 80, E1 80 and C2 give one each, hence
    // three before "b".
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8_lossy(c.in), c.out);
        EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.in)));
    }
}

TEST(UnicodeWhitespaceTest, FollowsTheWhiteSpaceProperty) {
    const uint32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                              0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Many of these sit right beside a white space value, such as 0x08 and 0x0E around the 0x09 to
    // 0x0D run. Values above 0x10FFFF must simply answer false.
    const uint32_t other[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E,
                              0x200B, 0x2060, 0xFEFF, 0x10FFFF, 0x110000, 0xFFFFFFFF};
    for (uint32_t c : white) EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << c;
    for (uint32_t c : other) EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << c;
}

TEST(UnicodeWhitespaceTest, TrimsBothEnds) {
    struct Case {
        std::string_view text;
        std::string_view start;  // trim_start result
        std::string_view end;    // trim_end result
        std::string_view both;
    };
    // Trimming stops at the first ill-formed byte. In "\xC2\xA0\xA0 " the start loses the whole
    // U+00A0, while the end loses just the space, because the last A0 is a stray byte. Likewise, a
    // stray 80 after U+3000 shields it from being trimmed.
    const Case cases[] = {
        {"", "", "", ""},
        {"abc", "abc", "abc", "abc"},
        {" \t\n\r\v\fab c \t\r\n", "ab c \t\r\n", " \t\n\r\v\fab c", "ab c"},
        {"\u00A0x\u00A0", "x\u00A0", "\u00A0x", "x"},
        {"\u2003x y\u3000", "x y\u3000", "\u2003x y", "x y"},
        {"\u0085x\u0085", "x\u0085", "\u0085x", "x"},
        {"\u1680\u2028x\u2029\u202F\u205F", "x\u2029\u202F\u205F", "\u1680\u2028x", "x"},
        // Not White_Space: byte order mark, zero width space.
        {"\uFEFFx\uFEFF", "\uFEFFx\uFEFF", "\uFEFFx\uFEFF", "\uFEFFx\uFEFF"},
        {"\u200B x \u200B", "\u200B x \u200B", "\u200B x \u200B", "\u200B x \u200B"},
        // Only white space.
        {" \u3000\t\u00A0\n", "", "", ""},
        // Invalid bytes are not white space.
        {"\xFF x \xFF", "\xFF x \xFF", "\xFF x \xFF", "\xFF x \xFF"},
        {" \xC2", "\xC2", " \xC2", "\xC2"},                          // truncated U+00A0
        {"\xC2\xA0\xA0 ", "\xA0 ", "\xC2\xA0\xA0", "\xA0"},          // stray continuation
        {" \xE3\x80 ", "\xE3\x80 ", " \xE3\x80", "\xE3\x80"},        // truncated U+3000
        {"x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_start_unicode_whitespace(c.text), c.start) << hex(c.text);
        EXPECT_EQ(trim_end_unicode_whitespace(c.text), c.end) << hex(c.text);
        EXPECT_EQ(trim_unicode_whitespace(c.text), c.both) << hex(c.text);
    }
}

TEST(UnicodeWhitespaceTest, TrimEndMatchesAForwardScan) {
    for (const std::string& s : mixed_samples()) {
        // Holds the offset just past the last unit that is not white space. For "a b " it ends at
        // 3, and for text that is all white space it stays 0.
        std::size_t keep = 0;
        for (std::size_t pos = 0; pos < s.size();) {
            const char32_t c = decode_utf8(s, pos);
            if (c == kInvalidCodePoint || !is_unicode_whitespace(c)) keep = pos;
        }
        const std::string_view trimmed = trim_end_unicode_whitespace(s);
        // The result must be a view into the original string, beginning at its first byte even
        // when everything was trimmed.
        ASSERT_EQ(trimmed.data(), s.data());
        ASSERT_EQ(trimmed.size(), keep) << hex(s);
    }
}

// --- Lower case ---

TEST(UnicodeLowerTest, MapsLettersOfManyScripts) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view lower;
    };
    // Byte length may change in either direction: U+0130 grows from two bytes to three as "i" plus
    // U+0307, while U+212A shrinks from three to one. The control row passes an explicit length
    // because a view built from a plain literal would stop at the NUL.
    const Case cases[] = {
        {"ASCII", "Hello, WORLD @[`{ 019 AZ", "hello, world @[`{ 019 az"},
        {"ASCII control and DEL", std::string_view("\0\x01\x7F", 3), std::string_view("\0\x01\x7F", 3)},
        {"Latin-1", "ÀÉÎÕÜÝÞ × ß ÿ à", "àéîõüýþ × ß ÿ à"},
        {"Latin Extended-A alternating", "ĀāĂăĹĺŸŹ", "āāăăĺĺÿź"},
        {"dotless i unchanged, IJ lowered", "ıĲ", "ıĳ"},
        {"dotted capital I", "İSTANBUL", "i\u0307stanbul"},
        {"titlecase digraph", "ǅǄǈ", "ǆǆǉ"},
        {"Greek", "ΑΒΓ ΆΈΉ Ϊ Ω", "αβγ άέή ϊ ω"},
        {"Cyrillic", "ПРИВЕТ Ёж ЀЏ Ѡ Ӂ", "привет ёж ѐџ ѡ ӂ"},
        {"Armenian", "ԱԲԳ", "աբգ"},
        {"Georgian Mtavruli", "\u1C90\u1CBA\u1CBD\u1CBF", "\u10D0\u10FA\u10FD\u10FF"},
        {"Deseret (4-byte)", "\U00010400\U00010427\U00010428", "\U00010428\U0001044F\U00010428"},
        {"Adlam (4-byte)", "\U0001E900\U0001E921", "\U0001E922\U0001E943"},
        {"letterlike signs", "\u2126 \u212A \u212B", "ω k å"},
        {"capital sharp s", "\u1E9E", "ß"},
        {"full-width", "ＡＺ", "ａｚ"},
        {"no mapping", "ß ŉ ǰ 漢字 שלום 😀 \u0345 ½", "ß ŉ ǰ 漢字 שלום 😀 \u0345 ½"},
        {"lower-case input", "straße ﬃ ǆ", "straße ﬃ ǆ"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_lower_unicode(c.text), c.lower) << c.name;
}

TEST(UnicodeLowerTest, AppliesTheFinalSigmaRule) {
    struct Case {
        std::string_view text;
        std::string_view lower;
    };
    // Sigma becomes ς when a cased letter comes before it and none follows. In "ΣΣ" the first has
    // a letter after it and gives σ, the second gives ς. A digit is not cased, so "1Σ" gives σ.
    const Case cases[] = {
        {"ΟΔΟΣ", "οδος"},
        {"Σ", "σ"},
        {"ΣΑ", "σα"},
        {"ΑΣ ΣΑ ΑΣ.", "ας σα ας."},
        {"ΣΣ", "σς"},
        {"ΑΣΑ", "ασα"},
        {"1Σ", "1σ"},
        {"aΣ", "aς"},
        // Case-ignorable characters are skipped on both sides.
        {"Α'Σ", "α'ς"},
        {"ΑΣ'Α", "ασ'α"},
        {"ΑΣ\u0301", "ας\u0301"},
        {"Α\u0301Σ\u0301 x", "α\u0301ς\u0301 x"},
        {"ΑΣ\u0301Α", "ασ\u0301α"},
        // U+02B0 is cased and case-ignorable: it is skipped, not counted as a letter.
        {"\u02B0Σ", "\u02B0σ"},
        {"ΑΣ\u02B0", "ας\u02B0"},
        // An invalid byte ends the context on either side.
        {"Α\xFFΣ", "α\xFFσ"},
        {"ΑΣ\xFF" "Α", "ας\xFF" "α"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_lower_unicode(c.text), c.lower) << hex(c.text);
}

TEST(UnicodeLowerTest, CopiesInvalidBytes) {
    // Ill-formed bytes pass through unchanged and mapping resumes at the next byte: in D0 D0 9F
    // the first D0 is copied, then D0 9F is lowered to D0 BF.
    const std::string_view cases[][2] = {
        {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},
        {"\xC1\x81", "\xC1\x81"},                      // overlong 'A' is not lowered
        {"\xED\xA0\x80\xD0\x9F", "\xED\xA0\x80\xD0\xBF"},  // surrogate, then П
        {"\xD0\xD0\x9F", "\xD0\xD0\xBF"},              // truncated, then П
        {"\x80\x80", "\x80\x80"},
        {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c[0]), c[1]) << hex(c[0]);
    for (const std::string& s : mixed_samples()) {
        const std::string lower = to_lower_unicode(s);
        // find_invalid_utf8 returns the size when nothing is wrong, so this demands that lowering
        // neither repairs invalid text nor damages valid text.
        ASSERT_EQ(find_invalid_utf8(lower) == lower.size(), is_valid_utf8(s)) << hex(s);
    }
}

TEST(UnicodeUpperTest, FullMappingWithExpansions) {
    // Output can be longer than input: U+0149 takes two bytes and becomes U+02BC plus "N", three
    // bytes. Both ς and σ map to Σ, so upper-casing needs no context rule and cannot be undone
    // exactly.
    const std::string_view cases[][2] = {
        {"abc xyz", "ABC XYZ"},
        {"\xC3\x9F", "SS"},                          // sharp s expands
        {"\xEF\xAC\x81", "FI"},                      // the fi ligature
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},      // é
        {"\xCF\x82\xCF\x83", "\xCE\xA3\xCE\xA3"},        // both sigmas
        {"\xC5\x89", "\xCA\xBCN"},                    // U+0149 expands to two
        {"\xD0\xBF\xF0\x90\x90\xA8", "\xD0\x9F\xF0\x90\x90\x80"},  // п, Deseret
        {"\xC7\x86", "\xC7\x84"},                    // dž to DŽ
        {"A\xFF" "b", "A\xFF" "B"},                  // invalid bytes copied
        {"1.5_\xE2\x82\xAC", "1.5_\xE2\x82\xAC"},        // no case
    };
    for (const auto& c : cases) EXPECT_EQ(to_upper_unicode(c[0]), c[1]) << hex(c[0]);
}

}  // namespace
}  // namespace tillerwise::core::text
