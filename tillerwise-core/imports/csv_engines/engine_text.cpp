#include "imports/csv_engines/engine_text.hpp"

#include "text/number_text.hpp"
#include "text/utf8.hpp"

#include <cmath>

namespace tillerwise::core::imports::csv_engines {

bool load_engine_source(const std::vector<uint8_t>& bytes, CsvSource& out) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text::is_valid_utf8(view)) {
        out.text = view;
    } else {
        out.storage = decode_source_text(bytes);
        out.text = out.storage;
    }
    out.lines = TextLines(out.text);
    const std::optional<std::size_t> header = find_csv_header_line(out.lines);
    if (!header) return false;
    out.header_index = *header;
    return true;
}

std::vector<std::string> normalized_keys(const std::vector<std::string>& fields) {
    std::vector<std::string> out;
    out.reserve(fields.size());
    for (const std::string& field : fields) out.push_back(normalize_field_key(field));
    return out;
}

std::optional<std::size_t> first_key_of(const std::vector<std::string>& keys,
                                        std::initializer_list<std::string_view> names) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (const std::string_view name : names) {
            if (keys[i] == name) return i;
        }
    }
    return std::nullopt;
}

bool has_key_of(const std::vector<std::string>& keys, std::initializer_list<std::string_view> names) {
    return first_key_of(keys, names).has_value();
}

void append_plain_decimal(std::string& out, double value) {
    const text::ShortestDecimal d = text::shortest_decimal(value);
    if (d.negative) out.push_back('-');
    if (d.digit_count == 0) {
        out.push_back('0');
        return;
    }
    char digits[24];
    int count = 0;
    for (uint64_t v = d.significand; v != 0; v /= 10) digits[count++] = static_cast<char>('0' + v % 10);
    const int point = count + d.exponent;  // digits before the decimal point
    if (d.exponent >= 0) {
        for (int i = count - 1; i >= 0; --i) out.push_back(digits[i]);
        out.append(static_cast<std::size_t>(d.exponent), '0');
    } else if (point > 0) {
        for (int i = count - 1; i >= 0; --i) {
            out.push_back(digits[i]);
            if (count - i == point) out.push_back('.');
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        for (int i = count - 1; i >= 0; --i) out.push_back(digits[i]);
    }
}

std::string plain_decimal_text(double value) {
    std::string out;
    append_plain_decimal(out, value);
    return out;
}

std::optional<int64_t> relative_seconds_to_ms(std::string_view cell) {
    constexpr double kTwoPow63 = 9223372036854775808.0;
    const auto seconds = finite_number_cell(cell);
    if (!seconds) return std::nullopt;
    const double ms = *seconds * 1000.0;
    if (!std::isfinite(ms) || std::fabs(ms) >= kTwoPow63) return std::nullopt;
    return static_cast<int64_t>(std::round(ms));
}

void fit_row_width(std::vector<std::string>& fields, std::size_t width) { fields.resize(width); }

}  // namespace tillerwise::core::imports::csv_engines
