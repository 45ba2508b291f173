/*
 * Reads CSV bytes as text and cuts them into lines, fields, keys and numbers, copying little on
 * the way. read_csv_source checks the encoding, builds the line index, then finds and splits the
 * header; after that, lines are fetched through TextLines, split with CsvFields and read cell by
 * cell as numbers. Lines are views and fields may be, so the source bytes or the converted copy
 * must outlive them. The page hooks follow reading from front to back, and the ones for the row
 * pass are made from a source that read_csv_source has filled.
 */
#include "imports/road/csv_text.hpp"

#include "base/large_buffer.hpp"
#include "base/le_bytes.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tillerwise::core::imports {

namespace {

// Bytes from 0x80 up go to the slower Unicode path, since they can belong to a white space
// character such as the no-break space. Empty text counts as plain, having nothing to trim.
bool is_ascii_space_free_edges(std::string_view text) {
    // Fast path of trimming: bytes that can neither be nor begin white space at both ends.
    const auto plain = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b > 0x20 && b < 0x80;
    };
    return text.empty() || (plain(text.front()) && plain(text.back()));
}

}  // namespace

std::string decode_source_text(const std::vector<uint8_t>& bytes) {
    return text::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A newline ends a line rather than opening one, so text ending in a newline has no extra empty
// line. A carriage return is removed just before a newline, so a last line without a newline keeps
// it.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = lf;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

TextLines::TextLines(std::string_view text, const std::function<void(std::size_t)>& scanned) : text_(text) {
    constexpr std::size_t kReportStep = std::size_t{1} << 20;
    std::size_t start = 0;
    std::size_t next_report = kReportStep;
    while (start < text.size()) {
        // One offset is stored per `kStride` lines instead of one per line, which keeps the index
        // small; line k * kStride begins at checkpoints_[k].
        if (count_ % kStride == 0) checkpoints_.push_back(start);
        ++count_;
        const void* lf = std::memchr(text.data() + start, '\n', text.size() - start);
        if (lf == nullptr) break;
        start = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
        if (scanned && start >= next_report) {
            scanned(start);
            next_report = start + kReportStep;
        }
    }
    if (scanned) scanned(text.size());
}

// `line` must be below the line count. The call is const but moves the cursor, so threads must not
// share one object without a lock. Reading front to back costs one newline search per line; a jump
// starts from the nearest checkpoint at or before the line.
std::string_view TextLines::operator[](std::size_t line) const {
    std::size_t start = 0;
    if (line == cursor_line_) {
        start = cursor_start_;
    } else if (cursor_line_ != SIZE_MAX && line == cursor_line_ + 1) {
        start = cursor_next_;
    } else {
        start = checkpoints_[line / kStride];
        for (std::size_t skip = line % kStride; skip > 0; --skip) start = text_.find('\n', start) + 1;
    }
    const std::size_t lf = text_.find('\n', start);
    cursor_line_ = line;
    cursor_start_ = start;
    cursor_next_ = lf == std::string_view::npos ? text_.size() : lf + 1;
    if (lf == std::string_view::npos) return text_.substr(start);
    std::size_t end = lf;
    if (end > start && text_[end - 1] == '\r') --end;
    return text_.substr(start, end - start);
}

std::string_view trim_text(std::string_view text) {
    if (is_ascii_space_free_edges(text)) return text;
    return text::trim_unicode_whitespace(text);
}

std::string_view clean_cell_text(std::string_view text) {
    // Most cells have neither white space nor quotes at their edges.
    if (!text.empty() && is_ascii_space_free_edges(text) && text.front() != '"' && text.back() != '"') return text;
    // A quoted cell with blanks inside and outside the quotes loses the outer blanks, then the
    // quotes, then the inner blanks, hence the second trim. Quotes need not match: a run of any
    // length goes from either end.
    text = trim_text(text);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return trim_text(text);
}

// The fields are views into `line` or `joined_`, so they hold until the next split and while the
// line's text lives. Text is copied just when a field is not one unbroken stretch of the line.
// Unless `max_fields` is 0 there is at least one field, an empty one for an empty line.
void CsvFields::split(std::string_view line, char delimiter, std::size_t max_fields) {
    fields_.clear();
    if (max_fields == 0) return;
    joined_.clear();
    // The field read so far: a stretch of the line (and after it, apart, white space that only
    // counts when more text follows), or from `joined_at` on in `joined_`.
    const char* from = nullptr;
    std::size_t length = 0;
    std::string_view gap;
    std::size_t joined_at = std::string::npos;
    const auto take = [&](std::size_t at, std::size_t n) {
        const std::string_view piece = line.substr(at, n);
        if (joined_at != std::string::npos) {
            joined_.append(piece);
            return;
        }
        // For `"a""b"` the a and the first quote of the pair touch and stay one stretch; b lies
        // one byte further on, so the pieces are joined as a"b.
        if (length == 0 || (gap.empty() && from + length == piece.data())) {
            if (length == 0) from = piece.data();
            length += n;
            return;
        }
        if (gap.empty()) {
            // White space before the text or after it is trimmed away either way.
            if (trim_text(std::string_view(from, length)).empty()) {
                from = piece.data();
                length = n;
                return;
            }
            if (trim_text(piece).empty()) {
                gap = piece;
                return;
            }
        }
        // The fields joined from one line take no more bytes than the line.
        if (joined_.capacity() < line.size()) joined_.reserve(line.size());
        // Earlier fields of this line may already be views into `joined_`, so it must not
        // reallocate while the line is read; the reservation above sees to that.
        joined_at = joined_.size();
        joined_.append(from, length);
        joined_.append(gap);
        joined_.append(piece);
    };
    const auto finish = [&] {
        const std::string_view text = joined_at != std::string::npos
                                          ? std::string_view(joined_).substr(joined_at)
                                          : std::string_view(from, length);
        fields_.push_back(trim_text(text));
        from = nullptr;
        length = 0;
        gap = {};
        joined_at = std::string::npos;
    };
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (true) {
        // A field without quotes is the text up to the delimiter.
        std::size_t end = i;
        while (end < n && line[end] != delimiter && line[end] != '"') ++end;
        if (end == n || line[end] == delimiter) {
            fields_.push_back(trim_text(line.substr(i, end - i)));
            if (end == n || fields_.size() == max_fields) return;
            i = end + 1;
            continue;
        }
        // Quotes: the field is read piece by piece up to a delimiter outside them.
        bool quoted = false;
        // Reading starts again at the field's first character, so text before the first quote
        // belongs to the field. A quote left open takes the rest of the line, delimiters included,
        // into one field.
        while (i < n) {
            const char c = line[i];
            if (c == '"') {
                if (!quoted) {
                    quoted = true;
                    ++i;
                } else if (i + 1 < n && line[i + 1] == '"') {
                    take(i, 1);  // one literal quote
                    i += 2;
                } else {
                    quoted = false;  // a closing quote; the next character is read as unquoted
                    ++i;
                }
                continue;
            }
            if (c == delimiter && !quoted) break;
            // The run up to the next quote or delimiter in one step.
            end = i + 1;
            if (quoted) {
                while (end < n && line[end] != '"') ++end;
            } else {
                while (end < n && line[end] != '"' && line[end] != delimiter) ++end;
            }
            take(i, end - i);
            i = end;
        }
        finish();
        if (i == n || fields_.size() == max_fields) return;
        ++i;
    }
}

std::size_t count_delimited_fields(std::string_view line, char delimiter) {
    std::size_t count = 1;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            if (!quoted) {
                quoted = true;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == delimiter && !quoted) {
            ++count;
        }
    }
    return count;
}

std::vector<std::string> split_delimited_line(std::string_view line, char delimiter) {
    return CsvFields(line, delimiter).strings();
}

std::vector<std::string> split_csv_line(std::string_view line) { return split_delimited_line(line, ','); }

char detect_csv_delimiter(std::string_view line) {
    char best = ',';
    std::size_t best_count = 0;
    for (const char candidate : {',', ';', '\t'}) {
        const std::size_t count = count_delimited_fields(line, candidate);
        // A tie goes to the later candidate: `a;b,c` counts 2 for both comma and semicolon and
        // picks the semicolon. A line with none of the three counts 1 throughout and yields the
        // tab.
        if (count >= best_count) {
            best = candidate;
            best_count = count;
        }
    }
    return best;
}

namespace {

// Suffixes below `next` are known to be taken; `next` ends one past the suffix handed out.
std::string take_unique_key(std::string key, std::set<std::string>& used, int& next) {
    if (key.empty()) return key;
    if (used.insert(key).second) return key;
    if (next < 2) next = 2;
    for (; next <= 9999; ++next) {
        std::string candidate = key + "_" + std::to_string(next);
        if (used.insert(candidate).second) {
            ++next;
            return candidate;
        }
    }
    return key;
}

}  // namespace

std::string unique_field_key(std::string_view text, std::set<std::string>& used) {
    int next = 2;
    return take_unique_key(normalize_field_key(text), used, next);
}

std::string UniqueFieldKeys::take(std::string_view text) {
    std::string key = normalize_field_key(text);
    if (key.empty() || used_.count(key) == 0) {
        int next = 2;
        return take_unique_key(std::move(key), used_, next);
    }
    // The counter is kept in the map by reference, so a third k goes straight to k_3 without
    // trying k_2. A new counter starts as 0 and is lifted to 2, the first suffix.
    return take_unique_key(key, used_, next_suffix_[key]);
}

// Empty cells, text that does not parse and parsed infinities or NaN give nullopt, so a caller can
// rely on a returned value being finite.
std::optional<double> finite_number_cell(std::string_view text) {
    const std::string_view cell = clean_cell_text(text);
    if (cell.empty()) return std::nullopt;
    const std::optional<double> value = text::parse_double(cell);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

bool is_finite_number_text(std::string_view text) { return finite_number_cell(text).has_value(); }

namespace {

template <typename Fields>
void append_csv_fields(std::string& out, const Fields& fields) {
    bool first = true;
    for (const std::string_view field : fields) {
        if (!first) out.push_back(',');
        first = false;
        bool plain = true;
        for (const char c : field) {
            if (c == ',' || c == '"' || c == '\n' || c == '\r') {
                plain = false;
                break;
            }
        }
        if (plain) {
            out.append(field);
            continue;
        }
        // A quote inside is doubled: a"b is written as `"a""b"`, which split reads back as a"b.
        // Blanks at the edges do not cause quoting, and split trims them in any case.
        out.push_back('"');
        for (const char c : field) {
            if (c == '"') out.push_back('"');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back('\n');
}

}  // namespace

void append_csv_row(std::string& out, const std::vector<std::string>& fields) { append_csv_fields(out, fields); }

void append_csv_row(std::string& out, std::span<const std::string_view> fields) { append_csv_fields(out, fields); }

namespace {

template <typename Lines>
std::optional<std::size_t> first_header_line(const Lines& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view trimmed = trim_text(lines[i]);
        if (!trimmed.empty() && trimmed.front() != '#') return i;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> find_csv_header_line(const std::vector<std::string_view>& lines) {
    return first_header_line(lines);
}

std::optional<std::size_t> find_csv_header_line(const TextLines& lines) { return first_header_line(lines); }

std::optional<std::string> refuse_wide_csv_header(std::string_view label, std::string_view header_line,
                                                  char delimiter) {
    // Counted before the header is split into strings, so a very wide line is refused without
    // storing its fields. A returned text means refusal; nullopt means the header is accepted.
    if (count_delimited_fields(header_line, delimiter) <= kMaxCsvHeaderFields) return std::nullopt;
    std::string message(label);
    message += " header has more than " + std::to_string(kMaxCsvHeaderFields) + " columns.";
    return message;
}

namespace {

// Whether the text is valid UTF-8, checked a step at a time, each cut before a byte that starts a
// sequence; `behind` told the offset checked after each step.
bool valid_utf8_in_steps(std::string_view text, const std::function<void(std::size_t)>& behind) {
    constexpr std::size_t kStep = std::size_t{1} << 20;
    for (std::size_t at = 0; at < text.size();) {
        // A cut in mid-sequence would make valid text look invalid. If the step ends after two
        // bytes of a three-byte sequence, `end` moves back by two to its first byte, and the next
        // step reads the sequence whole.
        std::size_t end = std::min(text.size(), at + kStep);
        while (end < text.size() && end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        if (end == at) end = std::min(text.size(), at + kStep);  // no sequence is that long: invalid
        if (!text::is_valid_utf8(text.substr(at, end - at))) return false;
        at = end;
        behind(at);
    }
    return true;
}

}  // namespace

std::optional<std::string> read_csv_source(const std::vector<uint8_t>& bytes, std::string_view label,
                                           CsvSource& out) {
    return read_csv_source(std::span<const uint8_t>(bytes), label, out, false);
}

std::optional<std::string> read_csv_source(std::span<const uint8_t> bytes, std::string_view label, CsvSource& out,
                                           bool give_back) {
    // A returned string is an error message; nullopt means that `out` is filled. After a later
    // failure `out` may be partly written.
    if (bytes.empty()) return std::string(label) + " import bytes are empty.";
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Each whole scan gives the pages back behind it from the start of the bytes.
    const auto behind = [&bytes](PagesGivenBack& pages) {
        return std::function<void(std::size_t)>([&bytes, &pages](std::size_t upto) { pages.upto(bytes.data() + upto); });
    };
    PagesGivenBack checked(bytes.data());
    if (give_back ? valid_utf8_in_steps(view, behind(checked)) : text::is_valid_utf8(view)) {
        out.text = view;
    } else {
        out.storage = text::to_utf8_lossy(view);
        out.text = out.storage;
        if (give_back) checked.upto(bytes.data() + bytes.size());
    }
    PagesGivenBack indexed(bytes.data());
    // The index scan reads the text from the start again, hence a second tracker. A converted copy
    // gets no hook, because its offsets do not refer to `bytes`.
    out.lines = TextLines(out.text, give_back && out.text.data() == view.data() ? behind(indexed) : nullptr);
    const std::optional<std::size_t> header = find_csv_header_line(out.lines);
    if (!header) return std::string(label) + " header row not found.";
    if (auto wide = refuse_wide_csv_header(label, out.lines[*header], ',')) return wide;
    out.header_index = *header;
    out.header_fields = split_csv_line(out.lines[*header]);
    return std::nullopt;
}

namespace {

// A hook giving back the pages of text read front to back from `base`, up to the pointer it is handed.
std::function<void(const char*)> give_back_behind(const void* base) {
    // The tracker lives inside the function object and is updated by each call, which is why the
    // lambda is mutable; the pointers handed in must lie in the buffer at `base`.
    return [pages = PagesGivenBack(base)](const char* end) mutable { pages.upto(end); };
}

}  // namespace

std::function<void(const char*)> release_read_text(std::vector<uint8_t>& bytes, CsvSource& source) {
    if (source.text.data() != reinterpret_cast<const char*>(bytes.data())) {
        // The text lives in `source.storage` here, so the raw bytes are no longer needed and are
        // freed. Otherwise the text is a view into them, and `bytes` must be kept until reading is
        // over.
        std::vector<uint8_t>().swap(bytes);
        return give_back_behind(source.storage.data());
    }
    return give_back_behind(bytes.data());
}

std::function<void(const char*)> release_mapped_text(std::span<const uint8_t> bytes, CsvSource& source) {
    if (source.text.data() != reinterpret_cast<const char*>(bytes.data())) {
        // The span does not own its memory, so no buffer is freed here; its pages are released
        // instead, and the hook follows the converted copy.
        release_file_pages(bytes.data(), bytes.size());
        return give_back_behind(source.storage.data());
    }
    return give_back_behind(bytes.data());
}

std::string_view default_log_title() { return "No Title"; }

std::vector<uint8_t> f32_le_bytes(const std::vector<float>& values) { return to_le_bytes(values); }
std::vector<uint8_t> f64_le_bytes(const std::vector<double>& values) { return to_le_bytes(values); }

}  // namespace tillerwise::core::imports
