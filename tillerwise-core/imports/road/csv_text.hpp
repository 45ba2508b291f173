#pragma once
// Text lines, field splitting, header keys and numeric cells of CSV logs: the small helpers that
// every CSV reader of the import subsystems shares. Pure functions; they never fail.

#include "imports/road/field_key.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

// Source bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string decode_source_text(const std::vector<uint8_t>& bytes);

// The text cut at each LF (a CR right before the LF goes with it; any other CR stays). The text
// after the last LF is a line only when it is not empty; an empty text has no lines. The views
// point into `text`.
std::vector<std::string_view> text_lines(std::string_view text);

// The same lines, found as they are asked for: each line is cut when it is read, so reading the
// lines in order costs one pass, and the index keeps one offset per 64 lines (a text of many tiny
// lines costs little beside itself).
class TextLines {
public:
    TextLines() = default;
    // `scanned`, when given, is told every few MiB (and at the end) the offset below which the
    // text has been read.
    explicit TextLines(std::string_view text, const std::function<void(std::size_t)>& scanned = {});
    std::size_t size() const { return count_; }
    std::string_view operator[](std::size_t line) const;

private:
    static constexpr std::size_t kStride = 64;
    std::string_view text_;
    std::size_t count_ = 0;
    std::vector<std::size_t> checkpoints_;  // the start of every kStride-th line
    // The line read last and where the one after it starts.
    mutable std::size_t cursor_line_ = SIZE_MAX;
    mutable std::size_t cursor_start_ = 0;
    mutable std::size_t cursor_next_ = 0;
};

// Unicode white space trimmed from both ends.
std::string_view trim_text(std::string_view text);

// A cell as the number readers see it: trimmed, every leading and trailing double quote removed,
// trimmed again.
std::string_view clean_cell_text(std::string_view text);

// The fields of one line separated by `delimiter`. Quotes switch quoting on and off anywhere in
// a field ('ab"c,d"e' is one field 'abc,de'), a doubled quote inside quotes is one literal
// quote, an unclosed quote runs to the end; every field is trimmed after unquoting. Always at
// least one field.
//
// The fields are views: into the line for a field that is one stretch of it (an unquoted run,
// or the inside of one pair of quotes), into the record's own buffer for a field that unquoting
// has to join ('"a""b"', 'ab"c"'). They stay valid while the line does, until the next split.
// With `max_fields`, splitting stops after that many fields (the fields a reader will look at).
class CsvFields {
public:
    CsvFields() = default;
    CsvFields(std::string_view line, char delimiter) { split(line, delimiter); }
    CsvFields(const CsvFields&) = delete;
    CsvFields& operator=(const CsvFields&) = delete;

    void split(std::string_view line, char delimiter, std::size_t max_fields = SIZE_MAX);
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    std::string_view operator[](std::size_t i) const { return fields_[i]; }
    std::vector<std::string_view>::const_iterator begin() const { return fields_.begin(); }
    std::vector<std::string_view>::const_iterator end() const { return fields_.end(); }
    const std::vector<std::string_view>& views() const { return fields_; }
    // Copies that outlive the line.
    std::vector<std::string> strings() const { return {fields_.begin(), fields_.end()}; }

private:
    std::vector<std::string_view> fields_;
    std::string joined_;  // reserved to the line's length before a field is joined, so it never moves
};

std::vector<std::string> split_delimited_line(std::string_view line, char delimiter);
std::vector<std::string> split_csv_line(std::string_view line);

// How many fields split_delimited_line would give, without building them.
std::size_t count_delimited_fields(std::string_view line, char delimiter);

// ',' ';' or '\t': the candidate that splits the line into the most fields, the later one of
// that order on a tie (so a line with none of them gives '\t').
char detect_csv_delimiter(std::string_view line);

// The normalised key of `text`, made unique against `used` with "_2" ... "_9999" and added to
// it. An empty key is returned without touching `used`; when every suffix is taken the plain
// key is returned and nothing is added.
std::string unique_field_key(std::string_view text, std::set<std::string>& used);

// The same answers as unique_field_key over one growing set, remembering per key where its
// suffix search stopped, so a header of many equal names stays linear.
class UniqueFieldKeys {
public:
    std::string take(std::string_view text);

private:
    std::set<std::string> used_;
    std::map<std::string, int> next_suffix_;
};

// The finite number a cell holds (see clean_cell_text): a decimal with optional sign, fraction
// and exponent. Grouped digits, decimal commas, infinities and NaN hold none.
std::optional<double> finite_number_cell(std::string_view text);
bool is_finite_number_text(std::string_view text);

// One CSV row and its LF: fields joined by ','; a field holding ',', '"', LF or CR is quoted
// with its quotes doubled.
void append_csv_row(std::string& out, const std::vector<std::string>& fields);
void append_csv_row(std::string& out, std::span<const std::string_view> fields);

// Index of the header line: the first line that is neither blank nor, once trimmed, begins
// with "#"; nothing when there is none.
std::optional<std::size_t> find_csv_header_line(const std::vector<std::string_view>& lines);
std::optional<std::size_t> find_csv_header_line(const TextLines& lines);

// Headers wider than this are refused: no log has that many channels, and each column costs
// memory for every row.
inline constexpr std::size_t kMaxCsvHeaderFields = 65536;

// "<label> header has more than 65536 columns." for such a header line; nothing otherwise.
std::optional<std::string> refuse_wide_csv_header(std::string_view label, std::string_view header_line,
                                                  char delimiter);

// A comma-separated source read up to its header: the text (a view of the bytes when they are
// valid UTF-8, else the lossy copy in `storage`), its lines (views into the text, so the record
// stays where it is made) and the header line with its fields.
struct CsvSource {
    CsvSource() = default;
    CsvSource(const CsvSource&) = delete;
    CsvSource& operator=(const CsvSource&) = delete;

    std::string storage;
    std::string_view text;
    TextLines lines;
    std::size_t header_index = 0;
    std::vector<std::string> header_fields;
};

// For a source read from `bytes` that the caller gives up: a hook that discards the pages of the
// text before the pointer it is handed (a lossy copy's, the bytes then being freed at once).
std::function<void(const char*)> release_read_text(std::vector<uint8_t>& bytes, CsvSource& source);


// For a source read from bytes that lie where the caller keeps them (a mapping of a file): a
// hook that gives back the pages of the text before the pointer it is handed (they are read
// again from the file should they be wanted); a lossy copy's pages instead, the bytes' then at once.
std::function<void(const char*)> release_mapped_text(std::span<const uint8_t> bytes, CsvSource& source);

// Fills `out` from the bytes; an error message ("<label> import bytes are empty.", "<label>
// header row not found." or the wide-header refusal) when there is no usable header.
std::optional<std::string> read_csv_source(const std::vector<uint8_t>& bytes, std::string_view label,
                                           CsvSource& out);
// The same; with `give_back`, the whole scans before the rows (the UTF-8 check, the lines' index)
// give the bytes' pages back behind them, for bytes mapped from a file.
std::optional<std::string> read_csv_source(std::span<const uint8_t> bytes, std::string_view label, CsvSource& out,
                                           bool give_back);

// The title of a log that has none.
std::string_view default_log_title();

// Values as consecutive little-endian IEEE 754 bytes.
std::vector<uint8_t> f32_le_bytes(const std::vector<float>& values);
std::vector<uint8_t> f64_le_bytes(const std::vector<double>& values);

}  // namespace tillerwise::core::imports
