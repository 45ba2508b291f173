/*
 * Turns the bytes of a CSV file into a CsvTable and derives the fingerprints of its layout and
 * source. detect_csv_table drives the work: it decodes the bytes once, tokenizes the text under
 * four candidate delimiters, scores the row widths each one gives and keeps the best. CsvTokenizer
 * does the splitting and writes field text and offsets straight into a TokenRows, with rows that
 * hold no text dropped, so row indexes count kept rows and not source lines. Errors travel back as
 * a Result and end the detection at once.
 */
#include "imports/universal_csv/csv_table.hpp"

#include "codec/hex.hpp"
#include "codec/sha256.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/universal_csv/value_formats.hpp"
#include "text/datetime_text.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tillerwise::core::imports::universal_csv {

namespace {

// Measured in bytes before trimming; enclosing quotes are not counted and a doubled quote counts
// as one.
constexpr std::size_t kMaxFieldBytes = 1'048'576;
constexpr std::size_t kMaxRowFields = 128;
constexpr std::size_t kMaxRows = 2'000'000;
// Only the first 32 kept rows can become the start row, and each is compared with the rows in a
// window of 40 that begins at itself. A pass that keeps 32 + 40 = 72 rows therefore holds
// everything the scoring reads.
constexpr std::size_t kScoredRows = 32;
constexpr std::size_t kWidthWindow = 40;
constexpr std::string_view kLimitMessage = "CSV exceeds the supported field, column or row limit.";

struct LabelEscapeRange {
    char32_t first;
    char32_t last;
};

constexpr LabelEscapeRange kLabelEscapeRanges[] = {
#include "imports/universal_csv/label_escape_table.inc"
};

// Binary search: upper_bound finds the first range that starts after cp, so the range before it is
// the only one that can contain cp. This needs the table sorted by first, without overlaps.
bool label_char_escaped(char32_t cp) {
    const auto* end = std::end(kLabelEscapeRanges);
    const auto* it = std::upper_bound(std::begin(kLabelEscapeRanges), end, cp,
                                      [](char32_t c, const LabelEscapeRange& r) { return c < r.first; });
    if (it == std::begin(kLabelEscapeRanges)) return false;
    --it;
    return cp <= it->last;
}

// Writes the label in double quotes with escapes, so that a quote or comma inside a label cannot
// be mistaken for the key's own punctuation. The output is hashed into the layout fingerprint, so
// a change to any escape changes the fingerprints of the layouts that contain it.
void append_label(std::string& out, std::string_view label) {
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < label.size()) {
        const std::size_t start = pos;
        const char32_t cp = text::decode_utf8(label, pos);
        if (cp == text::kInvalidCodePoint) {  // labels come from valid text; keep the byte
            out.push_back(label[start]);
            continue;
        }
        switch (cp) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (label_char_escaped(cp)) {
            char hex[16];
            const int n = std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
            out.append(hex, static_cast<std::size_t>(n));
        } else {
            out.append(label.substr(start, pos - start));
        }
    }
    out.push_back('"');
}

bool begins_with_bom_utf8(std::string_view text) { return text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF"; }

Result<std::string> decode_utf16(std::span<const uint8_t> bytes, bool little_endian) {
    if (bytes.size() % 2 != 0) return err("Incomplete UTF-16 text.");
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> char32_t {
        const uint8_t a = bytes[2 * i];
        const uint8_t b = bytes[2 * i + 1];
        return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
    };
    for (std::size_t i = 1; i < units; ++i) {  // unit 0 is the byte order mark
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units) return err("Invalid UTF-16 text.");
            const char32_t lo = unit(i + 1);
            if (lo < 0xDC00 || lo > 0xDFFF) return err("Invalid UTF-16 text.");
            // Joins a surrogate pair into one code point. D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return err("Invalid UTF-16 text.");
        }
        text::append_utf8(u, out);
    }
    return out;
}

}  // namespace

// Compares the field texts and not the pointers, so rows from two different tables can be equal.
bool operator==(const CsvRow& a, const CsvRow& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// Both lists start with a single 0: the first field needs a start offset, and size() subtracts one
// from the length of row_first_, which gives 0 rows here.
TokenRows::TokenRows() : field_offsets_{0}, row_first_{0} {}

Result<DecodedText> decode_csv_text_view(std::span<const uint8_t> bytes) {
    // FF FE marks little-endian and FE FF big-endian. Without either mark the bytes must be valid
    // UTF-8; UTF-16 is not guessed.
    if (bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        auto text = decode_utf16(bytes, bytes[0] == 0xFF);
        if (!text) return err(std::move(text).error());
        return DecodedText::owning(std::move(text).value());
    }
    std::string_view v(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!text::is_valid_utf8(v)) return err("Convert this file to UTF-8 or UTF-16.");
    while (begins_with_bom_utf8(v)) v.remove_prefix(3);
    // The view points into the caller's bytes, so they must outlive the DecodedText.
    return DecodedText::borrowed(v);
}

Result<std::string> decode_csv_text(std::span<const uint8_t> bytes) {
    auto decoded = decode_csv_text_view(bytes);
    if (!decoded) return err(std::move(decoded).error());
    // The copy is needed because the view may point into decoded, which is destroyed on return.
    return std::string(decoded->view());
}

// The tokenizer's state machine. Plain text runs up to the next byte that matters (a quote, the
// delimiter, CR or LF; inside quotes only the quote) are taken at once; a run never splits a
// character, since those bytes are ASCII. With `keep_rows` below the row limit, rows past that
// count are counted and checked but their fields are not kept (the scan of a losing delimiter):
// fields are then only measured, not copied.
class CsvTokenizer {
public:
    CsvTokenizer(std::string_view text, int delimiter, std::size_t keep_rows)
        : text_(text), delimiter_(delimiter), keep_rows_(keep_rows) {
        // Kept text never exceeds the input, since quotes and separators are dropped, so a full
        // pass needs no regrowth. A pass that keeps few rows starts small.
        out_.buffer_.reserve(keep_rows >= kMaxRows ? text.size() : 4096);
        for (const unsigned char c : {'"', '\n', '\r'}) plain_special_[c] = true;
        if (delimiter >= 0 && delimiter < 256) plain_special_[static_cast<unsigned char>(delimiter)] = true;
    }

    // Call once per object: the result is moved out at the end. Every step consumes at least one
    // byte, and the limits are tested before it, which also gives run_end the field length it
    // relies on.
    Result<TokenRows> run() {
        const char* p = text_.data();
        const std::size_t n = text_.size();
        std::size_t i = 0;
        while (i < n) {
            if (over_limit()) return err(std::string(kLimitMessage));
            const char c = p[i];
            if (in_quotes_) {
                if (c == '"') {
                    // Inside quotes a doubled quote stands for one: the first is appended and both
                    // are skipped. Thus """a""" reads as "a" with its quotes kept.
                    if (i + 1 < n && p[i + 1] == '"') {
                        append_run(p + i, 1);
                        i += 2;
                        continue;
                    }
                    in_quotes_ = false;
                    ++i;
                    continue;
                }
                const std::size_t j = run_end(p, n, i, true);
                if (j == kOverLimit) return err(std::string(kLimitMessage));
                append_run(p + i, j - i);
                i = j;
                continue;
            }
            if (c == '"') {
                // A quote opens a quoted part only while the field is still blank, so blanks
                // before it are allowed. Later quotes are literal: 5"x stays 5"x, and "a" "b"
                // becomes a "b".
                if (!field_has_text_) {
                    in_quotes_ = true;
                } else {
                    append_run(p + i, 1);
                }
                ++i;
                continue;
            }
            if (static_cast<unsigned char>(c) == delimiter_) {
                finish_field();
                ++i;
                continue;
            }
            if (c == '\n') {
                finish_field();
                finish_row();
                ++i;
                continue;
            }
            if (c == '\r') {
                finish_field();
                finish_row();
                ++i;
                // CR LF is one line end; a lone CR also ends the row.
                if (i < n && p[i] == '\n') ++i;
                continue;
            }
            const std::size_t j = run_end(p, n, i, false);
            if (j == kOverLimit) return err(std::string(kLimitMessage));
            append_run(p + i, j - i);
            i = j;
        }
        if (in_quotes_) return err("CSV contains an unclosed quoted field.");
        // Closes a last row that has no line end. After a trailing line end this makes a row with
        // one empty field, which finish_row drops; empty text gives no rows for the same reason.
        finish_field();
        finish_row();
        return std::move(out_);
    }

private:
    static constexpr std::size_t kOverLimit = SIZE_MAX;

    // The answer can change only in finish_row, where total_rows_ grows, so a row is either stored
    // whole or only measured.
    bool storing() const { return total_rows_ < keep_rows_; }

    bool over_limit() const {
        return field_len_ > kMaxFieldBytes || row_fields_ > kMaxRowFields || total_rows_ > kMaxRows;
    }

    // The end of the plain run from i (at least one byte), or kOverLimit when a character inside
    // it would be read with the field already past its limit.
    std::size_t run_end(const char* p, std::size_t n, std::size_t i, bool quoted) const {
        std::size_t j = i + 1;
        if (quoted) {
            const void* q = std::memchr(p + j, '"', n - j);
            j = q == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(q) - p);
        } else {
#if defined(__SSE2__)
            // Sixteen bytes at a time: the first quote, delimiter, CR or LF among them.
            const __m128i quote = _mm_set1_epi8('"');
            const __m128i cr = _mm_set1_epi8('\r');
            const __m128i lf = _mm_set1_epi8('\n');
            // With delimiter -1, LF takes the delimiter's place. It is searched for anyway, so no
            // further byte stops the run, whereas casting -1 would match byte 0xFF.
            const __m128i delimiter = _mm_set1_epi8(static_cast<char>(delimiter_ >= 0 ? delimiter_ : '\n'));
            while (j + 16 <= n) {
                const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
                const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, cr)),
                                                 _mm_or_si128(_mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, delimiter)));
                const int mask = _mm_movemask_epi8(hit);
                if (mask != 0) {
                    // The lowest set bit of the mask is the first hit in the chunk. The scalar
                    // loop below then stops at once; without a hit it scans the last bytes, fewer
                    // than 16.
                    j += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                    break;
                }
                j += 16;
            }
#endif
            while (j < n && !plain_special_[static_cast<unsigned char>(p[j])]) ++j;
        }
        // The first position k of the run read with field_len_ + (k - i) > the limit.
        const std::size_t room = kMaxFieldBytes - field_len_;  // field_len_ <= limit here
        // With field_len_ at 1,048,570, room is 6 and k is i + 7: a run of 7 ASCII bytes passes
        // here and over_limit refuses it if more text follows, while a run of 8 is refused here.
        // Continuation bytes are skipped so that the test falls on the start of a character.
        std::size_t k = i + room + 1;
        while (k < j && (static_cast<unsigned char>(p[k]) & 0xC0) == 0x80) ++k;
        return k < j ? kOverLimit : j;
    }

    void append_run(const char* data, std::size_t size) {
        // The flag is set by the first run that is not blank and stays set until the field ends.
        // It decides whether a later quote is literal and whether the row is kept.
        if (!field_has_text_ && !trim_text(std::string_view(data, size)).empty()) field_has_text_ = true;
        field_len_ += size;
        if (storing()) out_.buffer_.append(data, size);
    }

    // Trims the field in place at the end of the buffer, blanks from inside quotes included. With
    // "  ab " stored from offset 10, the text moves from 12 to 10, the buffer shrinks to 12, and
    // 12 is pushed as the field's end and the next one's start.
    void finish_field() {
        if (storing()) {
            std::string& buf = out_.buffer_;
            const std::string_view field(buf.data() + field_start_, buf.size() - field_start_);
            const std::string_view trimmed = field_has_text_ ? trim_text(field) : std::string_view();
            if (trimmed.size() != field.size()) {
                const std::size_t len = trimmed.size();
                // The ranges may overlap, hence memmove. It must run before the resize, because
                // trimmed points into the same buffer.
                if (len > 0) std::memmove(buf.data() + field_start_, trimmed.data(), len);
                buf.resize(field_start_ + len);
            }
            out_.field_offsets_.push_back(static_cast<uint32_t>(buf.size()));
            field_start_ = buf.size();
        }
        if (field_has_text_) row_has_text_ = true;
        ++row_fields_;
        field_len_ = 0;
        field_has_text_ = false;
    }

    void finish_row() {
        if (storing()) {
            if (row_has_text_) {
                out_.row_first_.push_back(static_cast<uint32_t>(out_.field_offsets_.size() - 1));
                ++total_rows_;
            } else {
                // Undoes a row without text, such as one made only of delimiters. For a,b then a
                // lone comma, the offsets 0 1 2 2 2 shrink back to 0 1 2, and the next row starts
                // at field 2 as if the blank row were absent.
                out_.field_offsets_.resize(row_field_start_ + 1);
                out_.buffer_.resize(out_.field_offsets_.back());
            }
            row_field_start_ = out_.field_offsets_.size() - 1;
            field_start_ = out_.buffer_.size();
        } else if (row_has_text_) {
            ++total_rows_;
        }
        row_fields_ = 0;
        row_has_text_ = false;
    }

    std::string_view text_;
    int delimiter_;
    std::size_t keep_rows_;
    bool plain_special_[256] = {};
    TokenRows out_;
    std::size_t field_start_ = 0;
    std::size_t row_field_start_ = 0;
    std::size_t field_len_ = 0;
    std::size_t row_fields_ = 0;
    std::size_t total_rows_ = 0;
    bool in_quotes_ = false;
    bool field_has_text_ = false;
    bool row_has_text_ = false;
};

Result<TokenRows> tokenize_csv_text(std::string_view text, char delimiter) {
    // The cast keeps a char that is negative when signed from being taken for -1, which means no
    // delimiter.
    return CsvTokenizer(text, static_cast<unsigned char>(delimiter), SIZE_MAX).run();
}

Result<TokenRows> tokenize_csv_text_with(std::string_view text, int delimiter) {
    return CsvTokenizer(text, delimiter, SIZE_MAX).run();
}

namespace {

struct DelimiterScore {
    int64_t score = -1;
    std::size_t row = 0;
};

// Rates each candidate start row by how many rows in its window share its width, plus a small
// bonus for width. The bonus stops at 12, so one more matching row outweighs any width: 5 columns
// over 30 rows score 3005, 12 columns over 29 rows 2912. A one-field title above 20 rows of 5 is
// skipped, and row 1 wins with 2005. The score stays -1 if no row has 2 to 128 fields.
DelimiterScore score_rows(const std::vector<std::size_t>& widths) {
    DelimiterScore best;
    const std::size_t scored = std::min(widths.size(), kScoredRows);
    for (std::size_t i = 0; i < scored; ++i) {
        const std::size_t f = widths[i];
        if (f < 2 || f > 128) continue;
        std::size_t t = 0;
        for (std::size_t k = i; k < widths.size() && k < i + kWidthWindow; ++k) {
            if (widths[k] == f) ++t;
        }
        const int64_t score = static_cast<int64_t>(std::min<std::size_t>(f, 12)) + 100 * static_cast<int64_t>(t);
        // Strictly greater, so the earliest of equal rows becomes the start row.
        if (score > best.score) best = DelimiterScore{score, i};
    }
    return best;
}

std::vector<std::size_t> leading_widths(const TokenRows& rows) {
    std::vector<std::size_t> widths;
    const std::size_t n = std::min(rows.size(), kScoredRows + kWidthWindow);
    for (std::size_t r = 0; r < n; ++r) widths.push_back(rows.field_count(r));
    return widths;
}

bool looks_like_value(std::string_view field) {
    if (parse_decimal_cell(field)) return true;
    if (text::parse_iso_datetime_ms(field)) return true;
    const std::string_view trimmed = trim_text(field);
    if (trimmed.size() >= 5 && trimmed.starts_with("POINT") && parse_position_text(ValueFormat::wkt_lat, field)) {
        return true;
    }
    // A position in degrees is tried only if the field has a capital compass letter or a degree
    // sign, which is C2 B0 in UTF-8.
    const bool letters = field.find_first_of("NSEW") != std::string_view::npos ||
                         field.find("\xC2\xB0") != std::string_view::npos;
    return letters && parse_position_text(ValueFormat::dms, field).has_value();
}

}  // namespace

Result<CsvTable> detect_csv_table(std::span<const uint8_t> bytes) {
    if (bytes.size() > kMaxInspectionBytes) return err("CSV exceeds the 128 MB inspection limit.");
    auto decoded = decode_csv_text_view(bytes);
    if (!decoded) return err(std::move(decoded).error());
    const std::string_view text = decoded->view();
    constexpr std::array<char, 4> kDelimiters = {',', ';', '\t', '|'};
    std::optional<TokenRows> first_rows;
    DelimiterScore best;
    char winner = 0;
    for (const char delimiter : kDelimiters) {
        // The comma pass keeps all rows so that it can be reused if the comma wins. The others
        // keep 72 rows but still check the whole text, and a failure under any of the four
        // delimiters fails the detection.
        auto rows = CsvTokenizer(text, static_cast<unsigned char>(delimiter), delimiter == ',' ? SIZE_MAX : kScoredRows + kWidthWindow).run();
        if (!rows) return err(std::move(rows).error());
        const DelimiterScore score = score_rows(leading_widths(*rows));
        if (delimiter == ',') first_rows = std::move(rows).value();
        // On equal scores the delimiter listed first stays the winner.
        if (score.score >= 0 && score.score > best.score) {
            best = score;
            winner = delimiter;
        }
    }
    if (winner == 0) return err("No rectangular sailing CSV table found.");
    CsvTable table;
    table.delimiter = winner;
    table.start_row = best.row;
    if (winner == ',') {
        table.rows = std::move(*first_rows);
    } else {
        // Frees the comma rows before the second full pass, so that two complete tables are not
        // held at once.
        first_rows.reset();
        auto rows = tokenize_csv_text(text, winner);
        if (!rows) return err(std::move(rows).error());
        table.rows = std::move(rows).value();
    }
    // Taken after the rows are in their final place, because a CsvRow holds raw pointers into
    // their storage.
    const CsvRow start = table.rows[table.start_row];
    std::size_t values = 0;
    for (std::size_t i = 0; i < start.size(); ++i) {
        if (looks_like_value(start[i])) ++values;
    }
    // A header is assumed when fewer than half of the start row's fields look like values: 2 of 5
    // gives a header, 2 of 4 does not.
    table.has_header = start.size() > 2 * values;
    return table;
}

// Builds text such as ,:1:true:["Time", "Lat"]. Without a header the labels are written empty, as
// in ;:0:false:["", ""], so only the column count matters and data values do not alter the key. A
// start row past the end gives empty brackets.
std::string layout_fingerprint_key(char delimiter, std::size_t start_row, bool has_header, const TokenRows& rows) {
    std::string key(1, delimiter);
    key += ':';
    key += std::to_string(start_row);
    key += has_header ? ":true:[" : ":false:[";
    const std::size_t count = start_row < rows.size() ? rows.field_count(start_row) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) key += ", ";
        append_label(key, has_header ? rows[start_row][i] : std::string_view());
    }
    key += ']';
    return key;
}

std::string layout_fingerprint(char delimiter, std::size_t start_row, bool has_header, const TokenRows& rows) {
    const std::string key = layout_fingerprint_key(delimiter, start_row, has_header, rows);
    const auto digest = codec::sha256(key.data(), key.size());
    return codec::to_hex(digest);
}

std::string layout_fingerprint(const CsvTable& table) {
    return layout_fingerprint(table.delimiter, table.start_row, table.has_header, table.rows);
}

// Hashes the bytes before decoding, so the same text saved as UTF-8 and as UTF-16 has different
// fingerprints.
std::string source_fingerprint(std::span<const uint8_t> bytes) { return codec::to_hex(codec::sha256(bytes)); }

}  // namespace tillerwise::core::imports::universal_csv
