/*
 * Changes letter case and trims white space in UTF-8 text by binary search in sorted, packed
 * tables. Both case conversions walk the text once: ASCII takes a direct path, an invalid byte is
 * copied, mappings to several characters are tried before the single-character runs. Lower-casing
 * also looks at the characters around a capital sigma. The trim functions work inwards from the
 * ends and return views into the caller's text, so that text must outlive the result.
 */
#include "text/unicode.hpp"
#include "text/unicode_upper.hpp"

#include "text/ascii.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tillerwise::core::text {

namespace {

// Code points that share one delta to their mapped form. The first code point sits in the high
// bits, so sorting by key sorts by code point. A run of 24 from 0x100 with stride 2 has the key
// 0x100 << 11 | 23 << 1 | 1 and covers 0x100, 0x102, up to 0x12E.
struct LowerRun {
    uint32_t key;  // first << 11 | (count - 1) << 1 | stride_is_2
    int32_t delta;
};

// A mapping that a delta cannot express; only the first `length` entries of `lower` count. The
// upper-case table uses this type too, and there `lower` holds the upper-case form.
struct LowerSpecial {
    char32_t code_point;
    uint8_t length;
    char32_t lower[3];
};

#include "text/unicode_tables.inc"

// A code point needs 21 bits, so with 11 bits below it a packed entry exactly fills a uint32_t.
constexpr unsigned kRangeShift = 11;
constexpr uint32_t kRangeLengthMask = (1u << kRangeShift) - 1;

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// Membership in a sorted list of packed ranges (first << 11 | (last - first)).
template <std::size_t N>
bool in_ranges(const uint32_t (&ranges)[N], char32_t code_point) {
    // A larger value would lose its high bits in the shift and could match a wrong range.
    // kInvalidCodePoint gets here from is_final_sigma and has to answer false.
    if (code_point > 0x10FFFF) return false;
    // With all low bits set the probe is not below any entry with the same first code point, so
    // the entry before `after` is the last one that starts at or before code_point.
    const uint32_t probe = static_cast<uint32_t>(code_point) << kRangeShift | kRangeLengthMask;
    const uint32_t* after = std::upper_bound(ranges, ranges + N, probe);
    if (after == ranges) return false;
    const uint32_t range = after[-1];
    // A range 0x2000..0x200A is stored with length bits 10: 0x2005 is 5 away and inside, 0x200B is
    // 11 away and outside.
    return code_point - (range >> kRangeShift) <= (range & kRangeLengthMask);
}

bool is_cased(char32_t code_point) { return in_ranges(kCasedRanges, code_point); }
bool is_case_ignorable(char32_t code_point) { return in_ranges(kCaseIgnorableRanges, code_point); }

// Single code point form in one mapping's runs, or the code point itself when it has none.
template <std::size_t N>
char32_t simple_mapped(const LowerRun (&runs)[N], char32_t code_point) {
    if (code_point > 0x10FFFF) return code_point;
    const uint32_t probe = static_cast<uint32_t>(code_point) << kRangeShift | kRangeLengthMask;
    const LowerRun* end = runs + N;
    const LowerRun* after =
        std::upper_bound(runs, end, probe, [](uint32_t value, const LowerRun& run) { return value < run.key; });
    if (after == runs) return code_point;
    const LowerRun& run = after[-1];
    const char32_t offset = code_point - (run.key >> kRangeShift);
    const uint32_t count = (run.key >> 1 & 0x3FF) + 1;
    const uint32_t stride = (run.key & 1) != 0 ? 2 : 1;
    // In a stride-2 run the code points in between are not mapped: with first 0x100, 0x101 has
    // offset 1 and comes back unchanged.
    if (offset % stride != 0 || offset / stride >= count) return code_point;
    // The delta may be negative, so the sum is made in a signed type.
    return static_cast<char32_t>(static_cast<int64_t>(code_point) + run.delta);
}

char32_t simple_lower(char32_t code_point) { return simple_mapped(kLowerRuns, code_point); }

template <std::size_t N>
const LowerSpecial* find_mapped_special(const LowerSpecial (&specials)[N], char32_t code_point) {
    const LowerSpecial* end = specials + N;
    const LowerSpecial* it = std::lower_bound(
        specials, end, code_point,
        [](const LowerSpecial& special, char32_t value) { return special.code_point < value; });
    return it != end && it->code_point == code_point ? it : nullptr;
}

const LowerSpecial* find_special(char32_t code_point) { return find_mapped_special(kLowerSpecials, code_point); }

// The nearest character before `pos` (after `pos`) that is not case-ignorable;
// kInvalidCodePoint at the edge of the text or at an invalid byte.
char32_t previous_not_case_ignorable(std::string_view text, std::size_t pos) {
    while (pos > 0) {
        const char32_t c = decode_utf8_before(text, pos);
        if (c == kInvalidCodePoint || !is_case_ignorable(c)) return c;
    }
    return kInvalidCodePoint;
}

char32_t next_not_case_ignorable(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const char32_t c = decode_utf8(text, pos);
        if (c == kInvalidCodePoint || !is_case_ignorable(c)) return c;
    }
    return kInvalidCodePoint;
}

// Final_Sigma: the sigma at [start, end) follows a cased letter and is not followed by one,
// case-ignorable characters skipped on both sides. As in ICU, a character that is both
// case-ignorable and cased (U+02B0, U+0345, ...) is skipped, not taken as the letter.
bool is_final_sigma(std::string_view text, std::size_t start, std::size_t end) {
    // The invalid marker counts as not cased. A sigma standing alone therefore becomes the
    // ordinary small form, and one after a cased letter at the end of the text becomes the final
    // form.
    return is_cased(previous_not_case_ignorable(text, start)) &&
           !is_cased(next_not_case_ignorable(text, end));
}

bool is_ascii_whitespace(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view unicode_version() { return kUcdVersion; }

bool is_unicode_whitespace(char32_t code_point) {
    if (code_point < 0x80) return is_ascii_whitespace(code_point);
    return in_ranges(kWhiteSpaceRanges, code_point);
}

std::string_view trim_start_unicode_whitespace(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            if (!is_ascii_whitespace(byte)) break;
            ++pos;
            continue;
        }
        // Decoding moves a copy, so `pos` still stands before the first character that is to be
        // kept.
        std::size_t next = pos;
        const char32_t c = decode_utf8(text, next);
        if (c == kInvalidCodePoint || !is_unicode_whitespace(c)) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_end_unicode_whitespace(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // In UTF-8 a byte below 0x80 is a whole character, so reading backwards needs no decoding
        // here.
        const auto byte = static_cast<unsigned char>(text[end - 1]);
        if (byte < 0x80) {
            if (!is_ascii_whitespace(byte)) break;
            --end;
            continue;
        }
        std::size_t previous = end;
        const char32_t c = decode_utf8_before(text, previous);
        if (c == kInvalidCodePoint || !is_unicode_whitespace(c)) break;
        end = previous;
    }
    return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    return trim_end_unicode_whitespace(trim_start_unicode_whitespace(text));
}

std::string to_lower_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char byte = text[pos];
        if (static_cast<unsigned char>(byte) < 0x80) {
            out.push_back(to_lower_ascii(byte));
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        const char32_t c = decode_utf8(text, pos);
        // The decoder has moved `pos` on by one byte only, so just that byte is copied and
        // decoding starts again at the next.
        if (c == kInvalidCodePoint) {
            out.push_back(byte);
            continue;
        }
        // Sigma comes before the tables because its form depends on its neighbours. They are read
        // from `text`, not from the partly built `out`.
        if (c == kCapitalSigma) {
            append_utf8(is_final_sigma(text, start, pos) ? kFinalSigma : kSmallSigma, out);
            continue;
        }
        if (const LowerSpecial* special = find_special(c)) {
            for (uint8_t i = 0; i < special->length; ++i) append_utf8(special->lower[i], out);
            continue;
        }
        const char32_t lower = simple_lower(c);
        if (lower == c) {
            out.append(text.data() + start, pos - start);
        } else {
            append_utf8(lower, out);
        }
    }
    return out;
}

std::string to_upper_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char byte = text[pos];
        if (static_cast<unsigned char>(byte) < 0x80) {
            out.push_back(to_upper_ascii(byte));
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        const char32_t c = decode_utf8(text, pos);
        if (c == kInvalidCodePoint) {
            out.push_back(byte);
            continue;
        }
        // Specials go first, since a run yields just one code point. No neighbours are looked at
        // in this direction.
        if (const LowerSpecial* special = find_mapped_special(kUpperSpecials, c)) {
            for (uint8_t i = 0; i < special->length; ++i) append_utf8(special->lower[i], out);
            continue;
        }
        const char32_t upper = simple_mapped(kUpperRuns, c);
        if (upper == c) {
            out.append(text.data() + start, pos - start);
        } else {
            append_utf8(upper, out);
        }
    }
    return out;
}

}  // namespace tillerwise::core::text
