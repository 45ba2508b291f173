/*
 * Turns the text of CSV cells into UTC milliseconds or degrees, following the format that a
 * mapping's JSON binding names. compile_binding reads a binding once. For each row, binding_text
 * then joins the bound cells, and parse_time_text or parse_position_text picks the parser for the
 * format. A refusal at any step comes back as an empty optional, without a message. The overloads
 * that take JSON compile the binding on each call, so loops over rows should compile once and pass
 * the same scratch string. Bindings without an anchor of their own use the caller's default, which
 * apply_time_anchors can also write into the mapping beforehand.
 */
#include "imports/universal_csv/value_formats.hpp"

#include "geo/distance.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/timestamp_text.hpp"
#include "text/datetime_text.hpp"
#include "text/number_text.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace tillerwise::core::imports::universal_csv {

namespace {

constexpr int64_t kDayMs = 86'400'000;
// INT64_MAX has no exact double, so the limit is 2^63 itself, which does, and it is compared with
// >=.
constexpr double kTwoPow63 = 9223372036854775808.0;

// Ties the format name as written in a mapping to the enum value the parsers switch on.
struct FormatName {
    std::string_view name;
    ValueFormat format;
};

// Time and position formats share this one table. A format must be listed here as well as handled
// in a parser's switch, because a name that is not found becomes ValueFormat::unknown and then
// reads no cell.
constexpr FormatName kFormatNames[] = {
    {"unix-s", ValueFormat::unix_s}, {"unix-ms", ValueFormat::unix_ms}, {"unix-us", ValueFormat::unix_us},
    {"unix-ns", ValueFormat::unix_ns}, {"iso", ValueFormat::iso}, {"day-first", ValueFormat::day_first},
    {"month-first", ValueFormat::month_first}, {"compact", ValueFormat::compact},
    {"excel-1900", ValueFormat::excel_1900}, {"excel-1904", ValueFormat::excel_1904},
    {"time-only", ValueFormat::time_only}, {"hhmmss", ValueFormat::hhmmss}, {"elapsed-s", ValueFormat::elapsed_s},
    {"elapsed-ms", ValueFormat::elapsed_ms}, {"fit-s", ValueFormat::fit_s}, {"julian", ValueFormat::julian},
    {"mjd", ValueFormat::mjd}, {"custom", ValueFormat::custom}, {"components", ValueFormat::components},
    {"gps-week-seconds", ValueFormat::gps_week_seconds}, {"degrees", ValueFormat::degrees},
    {"dms", ValueFormat::dms}, {"nmea", ValueFormat::nmea}, {"radians", ValueFormat::radians},
    {"e7", ValueFormat::e7}, {"e6", ValueFormat::e6}, {"semicircles", ValueFormat::semicircles},
    {"pair-lat", ValueFormat::pair_lat}, {"pair-lon", ValueFormat::pair_lon}, {"wkt-lat", ValueFormat::wkt_lat},
    {"wkt-lon", ValueFormat::wkt_lon}, {"degrees-hemisphere", ValueFormat::degrees_hemisphere},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

int64_t first_accepted_ms() { return text::days_from_civil(1900, 1, 1) * kDayMs; }
// The end is exclusive: the last accepted millisecond is the one before 2101-01-01T00:00Z.
int64_t end_accepted_ms() { return text::days_from_civil(2101, 1, 1) * kDayMs; }

// Zero is refused although it lies inside the range, so a cell holding 0 does not become
// 1970-01-01T00:00Z. Negative values back to the start of 1900 are accepted.
bool plausible_epoch_ms(int64_t ms) {
    static const int64_t first = first_accepted_ms();
    static const int64_t end = end_accepted_ms();
    return ms != 0 && ms >= first && ms < end;
}

// Checks 1 and 2: finite, magnitude below 2^63, rounded half away from zero.
std::optional<int64_t> rounded_ms(double value) {
    if (!std::isfinite(value) || std::fabs(value) >= kTwoPow63) return std::nullopt;
    const double r = std::round(value);
    if (std::fabs(r) >= kTwoPow63) return std::nullopt;
    // Casting a double outside the range of int64_t is undefined behaviour, so the finite and
    // magnitude tests have to come before this line.
    return static_cast<int64_t>(r);
}

std::optional<int64_t> checked_epoch(double value) {
    const auto ms = rounded_ms(value);
    if (!ms || !plausible_epoch_ms(*ms)) return std::nullopt;
    return ms;
}

// Reads a count of units since an epoch: `unit` is milliseconds per count and `epoch` is the
// count's zero in Unix milliseconds. With the mjd constants, 51544 gives 51544 * 86400000 -
// 3506716800000 = 946684800000, which is 2000-01-01.
std::optional<int64_t> scaled_epoch(std::string_view text, double unit, double epoch) {
    const auto v = parse_decimal_cell(text);
    if (!v) return std::nullopt;
    return checked_epoch(epoch + unit * *v);
}

// Divides a whole-number timestamp down to milliseconds without going through a double, since a
// 19-digit nanosecond count is beyond the 2^53 up to which doubles hold every integer. The text
// must be an optional sign and digits only. Spaces or a decimal point give nothing, and the caller
// then tries the decimal route.
std::optional<int64_t> integer_epoch(std::string_view text, int64_t divisor) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size()) return std::nullopt;
    __int128 value = 0;
    constexpr __int128 kLimit = (static_cast<__int128>(1) << 126);
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        if (value > kLimit / 10) return std::nullopt;  // far beyond any epoch; the next digit would overflow
        value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    __int128 q = value / divisor;
    const __int128 r = value % divisor;
    const __int128 r_abs = r < 0 ? -r : r;
    // Rounds half away from zero, as rounded_ms does: with divisor 1000, 1500 has quotient 1 and
    // remainder 500 and becomes 2, and -1500 becomes -2.
    if (2 * r_abs >= divisor) q += value < 0 ? -1 : 1;
    if (q > INT64_MAX || q < INT64_MIN) return std::nullopt;
    const auto ms = static_cast<int64_t>(q);
    if (!plausible_epoch_ms(ms)) return std::nullopt;
    return ms;
}

// Integer division in C++ truncates toward zero, which would put times shortly before 1970 on the
// wrong day. Here -1 divided by a day gives -1, not 0.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Gives the anchor's UTC date ending in "T", ready for a time of day to be appended. The sign of a
// negative year is written separately so that the zero padding applies to the digits alone.
std::string anchor_date_text(int64_t anchor) {
    const text::CivilDate date = text::civil_from_days(floor_div(anchor, kDayMs));
    char buf[48];
    const int n = date.year < 0 ? std::snprintf(buf, sizeof buf, "-%04lld-%02u-%02uT", static_cast<long long>(-date.year),
                                                date.month, date.day)
                                : std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT", static_cast<long long>(date.year),
                                                date.month, date.day);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<uint32_t> parse_u32_text(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '+') ++i;
    if (i >= text.size()) return std::nullopt;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        // Testing after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum cannot wrap however long the text is.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

// The parts are views into `text` and live only as long as it does. A run of white space counts as
// one separator, so no part is ever empty.
std::vector<std::string_view> split_white(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > start) parts.push_back(text.substr(start, i - start));
    }
    return parts;
}

// Takes year, month, day, hour, minute and second in that order and rebuilds them as ISO text in
// UTC. The first three are required and the others default to "0"; parts after the sixth are
// ignored. For example "2024 3 5 7 8 09" becomes "2024-03-05T07:08:09Z".
std::optional<int64_t> parse_components(std::string_view text) {
    const auto parts = split_white(text);
    if (parts.size() < 3) return std::nullopt;
    const auto month = parse_u32_text(parts[1]);
    const auto day = parse_u32_text(parts[2]);
    const auto hour = parse_u32_text(parts.size() > 3 ? parts[3] : std::string_view("0"));
    const auto minute = parse_u32_text(parts.size() > 4 ? parts[4] : std::string_view("0"));
    if (!month || !day || !hour || !minute) return std::nullopt;
    const std::string_view second = parts.size() > 5 ? parts[5] : std::string_view("0");
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:", *month, *day, *hour, *minute);
    // Year and second are copied as written, so a fractional second survives; whether they are
    // valid is decided by parse_iso_datetime_ms.
    std::string built(parts[0]);
    built.append(buf, static_cast<std::size_t>(n));
    built.append(second);
    built.push_back('Z');
    return text::parse_iso_datetime_ms(built);
}

// Holds the first UTC midnight after each leap second, as year and month with day 1. The list must
// stay in ascending order and complete from its start, because parse_gps_week_seconds uses an
// entry's index as the number of leap seconds before it. A new entry also means changing the 18 in
// the sizes and the loop.
const std::array<int64_t, 18>& leap_dates_ms() {
    static const std::array<int64_t, 18> dates = [] {
        constexpr int kDates[18][2] = {{1981, 7}, {1982, 7}, {1983, 7}, {1985, 7}, {1988, 1}, {1990, 1},
                                       {1991, 1}, {1992, 7}, {1993, 7}, {1994, 7}, {1996, 1}, {1997, 7},
                                       {1999, 1}, {2006, 1}, {2009, 1}, {2012, 7}, {2015, 7}, {2017, 1}};
        std::array<int64_t, 18> out{};
        for (std::size_t i = 0; i < 18; ++i) out[i] = text::days_from_civil(kDates[i][0], kDates[i][1], 1) * kDayMs;
        return out;
    }();
    return dates;
}

// Needs exactly two numbers, a whole week and the seconds within it; parts that are not numbers
// are skipped, so a label between them does no harm. An offset given by the binding replaces the
// leap second table entirely.
std::optional<int64_t> parse_gps_week_seconds(std::string_view text, std::optional<double> offset_seconds) {
    std::vector<double> numbers;
    for (const std::string_view part : split_white(text)) {
        if (const auto v = parse_decimal_cell(part)) numbers.push_back(*v);
    }
    if (numbers.size() != 2) return std::nullopt;
    const double w = numbers[0];
    const double t = numbers[1];
    if (w < 1024 || w != std::floor(w) || t < 0 || t >= 604800) return std::nullopt;
    double offset = 0;
    if (offset_seconds) {
        offset = *offset_seconds;
    } else {
        const double g = (604800.0 * w + t) * 1000.0 + 315964800000.0;
        const auto& dates = leap_dates_ms();
        for (std::size_t i = 0; i < dates.size(); ++i) {
            // GPS time does not pause for leap seconds, so by entry i it runs i + 1 seconds ahead
            // of UTC, and the date is shifted by that much before comparing. Week 2000, second 0
            // lies past all 18 entries, so the offset is 18 and the result is 1525564782000, or
            // 2018-05-05T23:59:42Z.
            if (g >= static_cast<double>(dates[i]) + 1000.0 * static_cast<double>(i + 1)) offset += 1;
        }
    }
    return checked_epoch((604800.0 * w + t - offset) * 1000.0 + 315964800000.0);
}

// Splits a number whose decimal digits are hours, minutes and seconds, so lost leading zeros do
// not matter. "93015.5" gives h = 9, r = 3015.5, m = 30 and s = 15.5, which is 34215500 ms after
// the start of the anchor's UTC day.
std::optional<int64_t> parse_hhmmss(std::string_view text, int64_t anchor) {
    const auto v = parse_decimal_cell(text);
    if (!v) return std::nullopt;
    const double h = std::floor(*v / 10000.0);
    if (h >= 24) return std::nullopt;
    const double r = *v - 10000.0 * h;
    const double m = std::floor(r / 100.0);
    if (m >= 60) return std::nullopt;
    const double s = r - 100.0 * m;
    if (s >= 60) return std::nullopt;
    const auto ms = rounded_ms((3600.0 * h + 60.0 * m + s) * 1000.0);
    if (!ms) return std::nullopt;
    return day_start_ms(anchor) + *ms;
}

// Collects the runs of digits, points and commas and treats everything else as a separator, so
// degree signs and quotes need no handling of their own. Plain mode reads degrees, minutes and
// seconds: "48 30 36 S" gives -(48 + 0.5 + 0.01) = -48.51. Missing minutes or seconds count as 0.
std::optional<double> parse_dms_nmea(std::string_view text, bool nmea) {
    const std::string upper = upper_ascii(text);
    // A "T" or a colon marks the text as a time rather than a coordinate.
    if (upper.find('T') != std::string::npos || upper.find(':') != std::string::npos) return std::nullopt;
    // The scan below drops minus signs, so the sign is settled here and applied once at the end. A
    // minus together with S or W therefore does not cancel out.
    const bool negative = upper.find_first_of("SW") != std::string::npos || trim_text(text).starts_with('-');
    double numbers[3] = {0, 0, 0};
    std::size_t count = 0;
    std::size_t i = 0;
    const std::string_view u(upper);
    while (i < u.size()) {
        while (i < u.size() && !(is_digit(u[i]) || u[i] == ',' || u[i] == '.')) ++i;
        const std::size_t start = i;
        while (i < u.size() && (is_digit(u[i]) || u[i] == ',' || u[i] == '.')) ++i;
        if (i > start) {
            if (const auto v = parse_decimal_cell(u.substr(start, i - start))) {
                // Numbers after the third are counted but not stored, which keeps the write inside
                // the array.
                if (count < 3) numbers[count] = *v;
                ++count;
            }
        }
    }
    if (count == 0) return std::nullopt;
    double value = 0;
    if (nmea) {
        // In the nmea form the degrees sit in front of two minute digits: 4807.038 gives d = 48
        // and m = 7.038, hence 48.1173.
        const double d = std::floor(numbers[0] / 100.0);
        const double m = numbers[0] - 100.0 * d;
        if (m >= 60) return std::nullopt;
        value = d + m / 60.0;
    } else {
        if (numbers[1] >= 60 || numbers[2] >= 60) return std::nullopt;
        value = numbers[0] + numbers[1] / 60.0 + numbers[2] / 3600.0;
    }
    return negative ? -value : value;
}

std::optional<double> parse_degrees_hemisphere(std::string_view text) {
    const std::string upper = upper_ascii(text);
    if (upper.find('T') != std::string::npos || upper.find(':') != std::string::npos) return std::nullopt;
    std::string_view v(upper);
    // Each pass can uncover more to strip, such as the space behind a leading letter, so it
    // repeats until the length stays the same: "N 48.5" becomes " 48.5" and then "48.5".
    for (;;) {
        const std::size_t before = v.size();
        v = trim_text(v);
        while (!v.empty() && is_ascii_letter(v.front())) v.remove_prefix(1);
        while (!v.empty() && is_ascii_letter(v.back())) v.remove_suffix(1);
        if (v.size() == before) break;
    }
    std::string number(v);
    for (char& c : number) {
        if (c == ',') c = '.';
    }
    const auto parsed = text::parse_double(number);
    if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
    // The magnitude is negated rather than the value, so "-33.9 S" stays -33.9 instead of turning
    // positive.
    if (upper.find_first_of("SW") != std::string::npos) return -std::fabs(*parsed);
    return *parsed;
}

// Reads two numbers from one cell, with or without an upper-case POINT and parentheses, and
// returns the first or the second. A comma is always a separator here, so "48,5 11,2" holds four
// numbers and is refused, as is a point with a third coordinate.
std::optional<double> parse_pair(std::string_view text, bool second) {
    std::string_view v = trim_text(text);
    while (v.starts_with("POINT")) v.remove_prefix(5);
    for (;;) {
        const std::size_t before = v.size();
        v = trim_text(v);
        while (!v.empty() && (v.front() == '(' || v.front() == ')')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '(' || v.back() == ')')) v.remove_suffix(1);
        if (v.size() == before) break;
    }
    double numbers[2] = {0, 0};
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && (is_space(v[i]) || v[i] == ',')) ++i;
        const std::size_t start = i;
        while (i < v.size() && !(is_space(v[i]) || v[i] == ',')) ++i;
        if (i > start) {
            if (const auto n = parse_decimal_cell(v.substr(start, i - start))) {
                if (count < 2) numbers[count] = *n;
                ++count;
            }
        }
    }
    if (count != 2) return std::nullopt;
    return numbers[second ? 1 : 0];
}

}  // namespace

// The match is exact and case-sensitive.
ValueFormat value_format_from_name(std::string_view name) {
    for (const FormatName& f : kFormatNames) {
        if (f.name == name) return f.format;
    }
    return ValueFormat::unknown;
}

// A floating-point number counts as absent even when it is whole, and so does an unsigned value
// above INT64_MAX.
std::optional<int64_t> json_int64(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->kind() == json::Value::Kind::signed_integer) return value->as_signed();
    if (value->kind() == json::Value::Kind::unsigned_integer && value->as_unsigned() <= INT64_MAX) {
        return static_cast<int64_t>(value->as_unsigned());
    }
    return std::nullopt;
}

// Entries that are not unsigned integers are left out without an error. An empty result makes the
// binding parsers refuse.
std::vector<std::size_t> binding_column_list(const json::Value& binding) {
    std::vector<std::size_t> out;
    const json::Value* columns = binding.is_object() ? binding.find("columns") : nullptr;
    if (columns == nullptr || !columns->is_array()) return out;
    for (const json::Value& c : columns->as_array()) {
        if (c.kind() == json::Value::Kind::unsigned_integer) out.push_back(static_cast<std::size_t>(c.as_unsigned()));
    }
    return out;
}

// Looks up the JSON keys once so that reading a row needs no search. An absent key or one of the
// wrong type leaves its field empty. An unrecognised format name still sets format_is_string, with
// the format as unknown.
CompiledBinding compile_binding(const json::Value& binding) {
    CompiledBinding out;
    out.columns = binding_column_list(binding);
    if (!binding.is_object()) return out;
    const json::Value* format = binding.find("format");
    if (format != nullptr && format->is_string()) {
        out.format_is_string = true;
        out.format = value_format_from_name(format->as_string());
    }
    out.anchor_ms = json_int64(binding.find("anchorMs"));
    auto number = [&](std::string_view key) -> std::optional<double> {
        const json::Value* v = binding.find(key);
        if (v == nullptr || !v->is_number()) return std::nullopt;
        return v->to_double();
    };
    out.gps_utc_offset_seconds = number("gpsUtcOffsetSeconds");
    out.unit_millis = number("unitMillis");
    out.epoch_ms = number("epochMs");
    return out;
}

// A single column is returned without using scratch. Several are joined with one space, so
// "2024-05-01" and "12:00" give "2024-05-01 12:00". The joined view points into scratch and is
// valid only until scratch is next changed. One column beyond the end of the row refuses the whole
// binding.
std::optional<std::string_view> binding_text(const CompiledBinding& binding, const CsvRow& row, std::string& scratch) {
    if (binding.columns.size() == 1) {
        if (binding.columns[0] >= row.size()) return std::nullopt;
        return row[binding.columns[0]];
    }
    scratch.clear();
    for (std::size_t i = 0; i < binding.columns.size(); ++i) {
        if (binding.columns[i] >= row.size()) return std::nullopt;
        if (i > 0) scratch.push_back(' ');
        scratch.append(row[binding.columns[i]]);
    }
    return std::string_view(scratch);
}

std::optional<std::string> binding_text(const json::Value& binding, const CsvRow& row) {
    std::string scratch;
    const auto text = binding_text(compile_binding(binding), row, scratch);
    if (!text) return std::nullopt;
    // The view may point into the local scratch string, so it is copied before returning.
    return std::string(*text);
}

// One missing cell among the bound columns is enough. A column beyond the end of a short row is
// not reported here; binding_text refuses it instead.
bool binding_has_missing_value(const CompiledBinding& binding, const CsvRow& row) {
    for (const std::size_t c : binding.columns) {
        if (c >= row.size()) continue;
        const std::string_view cell = trim_text(row[c]);
        if (cell.empty()) return true;
        // The longest marker word has four characters, so longer cells skip the lower-case copy.
        if (cell.size() > 4) continue;
        const std::string lower = [&] {
            std::string s(cell);
            for (char& ch : s) {
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            }
            return s;
        }();
        if (lower == "null" || lower == "n/a" || lower == "nan" || lower == "na") return true;
    }
    return false;
}

bool binding_has_missing_value(const json::Value& binding, const CsvRow& row) {
    return binding_has_missing_value(compile_binding(binding), row);
}

// Plain decimals ("-12.345", "7", "0,5") whose digits, read as one integer, stay within 2^53 and
// that have at most 22 fraction digits: that integer and 10^k are exact doubles, so one division
// is correctly rounded.
std::optional<double> parse_simple_decimal(std::string_view text) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = text.data();
    const char* end = p + text.size();
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    if (end - p > 19 || p == end) return std::nullopt;  // at most 18 digits and a point: no overflow
    uint64_t mantissa = 0;
    int digits = 0;
    int point_at = -1;
    for (; p < end; ++p) {
        // Characters below '0' wrap to large unsigned values, so the single comparison with 10
        // rejects both sides of the digit range.
        const unsigned d = static_cast<unsigned>(*p - '0');
        if (d < 10) {
            mantissa = mantissa * 10 + d;
            ++digits;
        } else if ((*p == '.' || *p == ',') && point_at < 0) {
            point_at = digits;
        } else {
            return std::nullopt;
        }
    }
    // "-12.345" collects mantissa 12345 with the point after 2 of 5 digits, so the fraction is 3
    // and the result is -(12345 / 1000).
    const int fraction = point_at < 0 ? 0 : digits - point_at;
    if (digits == 0 || fraction > 22 || mantissa > (uint64_t{1} << 53)) return std::nullopt;
    const double v = static_cast<double>(mantissa) / kPow10[fraction];
    return negative ? -v : v;
}

// The shared number reader for cells: the quick route first, then text::parse_double for whatever
// that route declines, such as exponents or long digit strings. A comma is a decimal point, never
// a thousands separator, so "1,234" reads as 1.234.
std::optional<double> parse_decimal_cell(std::string_view text) {
    text = trim_text(text);
    if (text.empty()) return std::nullopt;
    if (const auto simple = parse_simple_decimal(text)) return simple;
    std::optional<double> v;
    if (text.find(',') == std::string_view::npos) {
        v = text::parse_double(text);
    } else {
        std::string copy(text);
        for (char& c : copy) {
            if (c == ',') c = '.';
        }
        v = text::parse_double(copy);
    }
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// The day is the UTC day, and an anchor before 1970 still moves back to its start: -1 gives
// -86400000.
int64_t day_start_ms(int64_t anchor_ms) { return floor_div(anchor_ms, kDayMs) * kDayMs; }

std::optional<int64_t> parse_time_text(const CompiledBinding& binding, std::string_view text,
                                       std::optional<int64_t> anchor) {
    switch (binding.format) {
        case ValueFormat::unix_s: {
            const auto v = parse_decimal_cell(text);
            return v ? checked_epoch(*v * 1000.0) : std::nullopt;
        }
        case ValueFormat::unix_ms: {
            const auto v = parse_decimal_cell(text);
            return v ? checked_epoch(*v) : std::nullopt;
        }
        case ValueFormat::unix_us:
        case ValueFormat::unix_ns: {
            const bool us = binding.format == ValueFormat::unix_us;
            // The exact integer route comes first; text with a fraction or surrounding spaces
            // falls through to the double below.
            if (const auto ms = integer_epoch(text, us ? 1000 : 1'000'000)) return ms;
            const auto v = parse_decimal_cell(text);
            return v ? checked_epoch(*v * (us ? 0.001 : 0.000001)) : std::nullopt;
        }
        case ValueFormat::excel_1900: {
            const auto v = parse_decimal_cell(text);
            // Serial 60 in the 1900 date system stands for 29 February 1900, a day that never
            // existed, so it has no time to return.
            if (!v || (*v >= 60 && *v < 61)) return std::nullopt;
            // The two epochs are one day apart to allow for that extra serial: 1 gives 1900-01-01,
            // 61 gives 1900-03-01 and 45292 gives 2024-01-01.
            return checked_epoch((*v < 60 ? -2209075200000.0 : -2209161600000.0) + 86400000.0 * *v);
        }
        case ValueFormat::excel_1904: return scaled_epoch(text, 86400000.0, -2082844800000.0);
        case ValueFormat::fit_s: return scaled_epoch(text, 1000.0, 631065600000.0);
        case ValueFormat::julian: return scaled_epoch(text, 86400000.0, -210866760000000.0);
        case ValueFormat::mjd: return scaled_epoch(text, 86400000.0, -3506716800000.0);
        case ValueFormat::custom:
            // A custom format has no defaults for either value. With unitMillis 60000 and epochMs
            // 1700000000000, a cell of 2 gives 1700000120000.
            if (!binding.unit_millis || !binding.epoch_ms) return std::nullopt;
            return scaled_epoch(text, *binding.unit_millis, *binding.epoch_ms);
        case ValueFormat::elapsed_s:
            // Elapsed counts run from the exact anchor, not from the start of its day: anchor
            // 1700000000000 and cell 90 give 1700000090000.
            if (!anchor) return std::nullopt;
            return scaled_epoch(text, 1000.0, static_cast<double>(*anchor));
        case ValueFormat::elapsed_ms:
            if (!anchor) return std::nullopt;
            return scaled_epoch(text, 1.0, static_cast<double>(*anchor));
        case ValueFormat::hhmmss:
            if (!anchor) return std::nullopt;
            return parse_hhmmss(text, *anchor);
        case ValueFormat::time_only: {
            if (!anchor) return std::nullopt;
            // Only the anchor's UTC date is used: anchor 1700000000000 and "08:15:00" build
            // "2023-11-14T08:15:00Z".
            std::string built = anchor_date_text(*anchor);
            built.append(text);
            built.push_back('Z');
            return text::parse_iso_datetime_ms(built);
        }
        case ValueFormat::iso: return parse_timestamp_kind(text, TimestampKind::iso_year_first);
        case ValueFormat::day_first: {
            if (const auto ms = parse_timestamp_kind(text, TimestampKind::day_first_slash)) return ms;
            return parse_timestamp_kind(text, TimestampKind::day_first_dotted);
        }
        case ValueFormat::month_first: return parse_timestamp_kind(text, TimestampKind::month_first_slash);
        case ValueFormat::compact: return parse_timestamp_kind(text, TimestampKind::compact_year_first);
        case ValueFormat::components: return parse_components(text);
        case ValueFormat::gps_week_seconds: return parse_gps_week_seconds(text, binding.gps_utc_offset_seconds);
        default: return std::nullopt;
    }
}

std::optional<int64_t> parse_time_binding(const CompiledBinding& binding, const CsvRow& row,
                                          std::optional<int64_t> default_anchor, std::string& scratch) {
    if (binding.columns.empty() || !binding.format_is_string) return std::nullopt;
    const auto text = binding_text(binding, row, scratch);
    if (!text) return std::nullopt;
    // The binding's own anchor wins over the caller's default.
    return parse_time_text(binding, *text, binding.anchor_ms ? binding.anchor_ms : default_anchor);
}

std::optional<int64_t> parse_time_binding(const json::Value& binding, const CsvRow& row,
                                          std::optional<int64_t> default_anchor) {
    std::string scratch;
    return parse_time_binding(compile_binding(binding), row, default_anchor, scratch);
}

// Only converts the text to degrees; it does not hold the result to the range of a latitude or
// longitude. Time formats and unknown names give nothing.
std::optional<double> parse_position_text(ValueFormat format, std::string_view text) {
    switch (format) {
        case ValueFormat::degrees: return parse_decimal_cell(text);
        case ValueFormat::radians: {
            const auto v = parse_decimal_cell(text);
            return v ? std::optional<double>(*v * 57.29577951308232) : std::nullopt;
        }
        case ValueFormat::e7: {
            const auto v = parse_decimal_cell(text);
            return v ? std::optional<double>(*v / 10000000.0) : std::nullopt;
        }
        case ValueFormat::e6: {
            const auto v = parse_decimal_cell(text);
            return v ? std::optional<double>(*v / 1000000.0) : std::nullopt;
        }
        case ValueFormat::semicircles: {
            const auto v = parse_decimal_cell(text);
            // A semicircle is 180 / 2^31 degrees, so 1073741824 (2^30) gives 90.
            return v ? std::optional<double>(*v * 180.0 * std::ldexp(1.0, -31)) : std::nullopt;
        }
        case ValueFormat::degrees_hemisphere: return parse_degrees_hemisphere(text);
        case ValueFormat::dms: return parse_dms_nmea(text, false);
        case ValueFormat::nmea: return parse_dms_nmea(text, true);
        case ValueFormat::pair_lat: return parse_pair(text, false);
        case ValueFormat::pair_lon: return parse_pair(text, true);
        // WKT writes longitude before latitude, so the two wkt formats take the opposite halves
        // from the pair formats: in "POINT (11.5 48.1)" the first number is the longitude.
        case ValueFormat::wkt_lon: return parse_pair(text, false);
        case ValueFormat::wkt_lat: return parse_pair(text, true);
        default: return std::nullopt;
    }
}

std::optional<double> parse_position_binding(const CompiledBinding& binding, const CsvRow& row, std::string& scratch) {
    if (binding.columns.empty() || !binding.format_is_string) return std::nullopt;
    const auto text = binding_text(binding, row, scratch);
    if (!text) return std::nullopt;
    return parse_position_text(binding.format, *text);
}

std::optional<double> parse_position_binding(const json::Value& binding, const CsvRow& row) {
    std::string scratch;
    return parse_position_binding(compile_binding(binding), row, scratch);
}

// Writes the default anchor into the mapping, so that later reads of it no longer depend on the
// caller's default. An integer anchor already there is kept; one of another type counts as absent
// and is replaced. Formats that use no anchor leave the mapping unchanged.
void apply_time_anchors(json::Value& mapping, std::optional<int64_t> default_anchor) {
    if (!default_anchor || !mapping.is_object()) return;
    json::Value* timestamp = mapping.find("timestamp");
    if (timestamp == nullptr || !timestamp->is_object()) return;
    if (json_int64(timestamp->find("anchorMs"))) return;
    const json::Value* format = timestamp->find("format");
    if (format == nullptr || !format->is_string()) return;
    // This refers to a string held inside `timestamp`, so it must not be read after the set calls
    // below, which modify that object.
    const std::string& name = format->as_string();
    if (name == "hhmmss" || name == "time-only") {
        // Formats giving a time of day need only the date, so the start of the UTC day is stored:
        // 1700000000000 becomes 1699920000000. The elapsed formats below keep the exact instant.
        timestamp->set("anchorMs", json::Value::signed_integer(day_start_ms(*default_anchor)));
    } else if (name == "elapsed-s" || name == "elapsed-ms") {
        timestamp->set("anchorMs", json::Value::signed_integer(*default_anchor));
    }
}

// Gives the compass direction at the first point of the great circle to the second, in degrees
// clockwise from north.
std::optional<double> initial_bearing_degrees(double lat1, double lon1, double lat2, double lon2) {
    if (!std::isfinite(lat1) || !std::isfinite(lon1) || !std::isfinite(lat2) || !std::isfinite(lon2)) {
        return std::nullopt;
    }
    // Wraps the longitude difference to between -180 and 180, so a step over the date line stays
    // short: from 179 to -179 the sum is -178, then 182, and the difference is 2. The correction
    // is needed because fmod keeps the sign of its first argument.
    double d = std::fmod(lon2 - lon1 + 180.0, 360.0);
    if (d < 0) d += 360.0;
    const double dl = (d - 180.0) * geo::kRadiansPerDegree;
    const double p1 = lat1 * geo::kRadiansPerDegree;
    const double p2 = lat2 * geo::kRadiansPerDegree;
    const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
    const double y = std::sin(dl) * std::cos(p2);
    // When both parts are zero, as for two equal points, there is no direction; atan2 would return
    // 0, which would read as due north.
    if (!std::isfinite(x) || !std::isfinite(y) || (x == 0 && y == 0)) return std::nullopt;
    double b = std::fmod(std::atan2(y, x) * geo::kDegreesPerRadian, 360.0);
    // atan2 gives negative angles for westward directions, so due west comes out as -90 and is
    // turned into 270.
    if (b < 0) b += 360.0;
    if (!std::isfinite(b)) return std::nullopt;
    return b;
}

}  // namespace tillerwise::core::imports::universal_csv
