#pragma once
// The universal CSV reader's text intake: bytes to text (UTF-8, or UTF-16 with a byte order
// mark), text to rows of trimmed fields, the table (delimiter, start row, header flag) and the
// layout fingerprint that ties a saved mapping to one table layout. Pure functions; every
// failure is one English message.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports::universal_csv {

inline constexpr std::size_t kMaxInspectionBytes = 134'217'728;

// One row of fields: views into the rows' shared buffer.
class CsvRow {
public:
    CsvRow() = default;
    CsvRow(const char* text, const uint32_t* offsets, std::size_t count) : text_(text), offsets_(offsets), count_(count) {}
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::string_view operator[](std::size_t i) const {
        return std::string_view(text_ + offsets_[i], offsets_[i + 1] - offsets_[i]);
    }
    friend bool operator==(const CsvRow& a, const CsvRow& b);

private:
    const char* text_ = nullptr;
    const uint32_t* offsets_ = nullptr;
    std::size_t count_ = 0;
};

// Token rows: every field's text in one buffer; field f spans offsets[f] .. offsets[f + 1].
class TokenRows {
public:
    TokenRows();
    std::size_t size() const { return row_first_.size() - 1; }
    CsvRow operator[](std::size_t r) const {
        return CsvRow(buffer_.data(), field_offsets_.data() + row_first_[r], row_first_[r + 1] - row_first_[r]);
    }
    std::size_t field_count(std::size_t r) const { return row_first_[r + 1] - row_first_[r]; }

private:
    friend class CsvTokenizer;
    std::string buffer_;
    std::vector<uint32_t> field_offsets_;  // one more than the fields
    std::vector<uint32_t> row_first_;      // first field of each row, and the field count last
};

// Decoded text: a view into the bytes when they already are UTF-8 without a leading U+FEFF,
// else an owned copy.
class DecodedText {
public:
    std::string_view view() const { return owned_ ? std::string_view(text_) : view_; }
    static DecodedText borrowed(std::string_view v) { DecodedText d; d.view_ = v; return d; }
    static DecodedText owning(std::string t) { DecodedText d; d.text_ = std::move(t); d.owned_ = true; return d; }

private:
    std::string text_;
    std::string_view view_;
    bool owned_ = false;
};

Result<DecodedText> decode_csv_text_view(std::span<const uint8_t> bytes);
Result<std::string> decode_csv_text(std::span<const uint8_t> bytes);

Result<TokenRows> tokenize_csv_text(std::string_view text, char delimiter);
// The same with a delimiter given as a byte value; -1 splits no field (a delimiter that is no
// single byte).
Result<TokenRows> tokenize_csv_text_with(std::string_view text, int delimiter);

struct CsvTable {
    char delimiter = ',';
    std::size_t start_row = 0;
    bool has_header = false;
    TokenRows rows;
    std::size_t data_start_row() const { return has_header ? start_row + 1 : start_row; }
};

Result<CsvTable> detect_csv_table(std::span<const uint8_t> bytes);

// The key text the fingerprint hashes, and its lowercase hexadecimal SHA-256 digest.
std::string layout_fingerprint_key(char delimiter, std::size_t start_row, bool has_header, const TokenRows& rows);
std::string layout_fingerprint(char delimiter, std::size_t start_row, bool has_header, const TokenRows& rows);
std::string layout_fingerprint(const CsvTable& table);

// SHA-256 of the raw bytes as 64 lowercase hexadecimal digits.
std::string source_fingerprint(std::span<const uint8_t> bytes);

}  // namespace tillerwise::core::imports::universal_csv
