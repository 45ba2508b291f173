/*
 * Turns date-time text into epoch milliseconds by cutting it into date, time and offset, reading
 * the fields as checked integers and combining a day count with the time of day. The ISO path does
 * the cutting and then uses the same field parser as callers that already hold separate date
 * fields. The split results are views into the caller's text, which must outlive them. A date,
 * hour, minute or second field that does not parse or is out of range gives an empty optional.
 */
#include "text/datetime_text.hpp"

#include "base/saturating.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <array>
#include <string>

namespace tillerwise::core::text {

std::optional<int64_t> parse_signed_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches a lone sign as well as empty text.
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (const char c : text) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
        const int64_t digit = c - '0';
        // Both steps are overflow-checked: 9223372036854775808 fails at its last digit, while the
        // same digits after "-" succeed.
        if (__builtin_mul_overflow(value, int64_t{10}, &value)) return std::nullopt;
        // Accumulating toward the sign keeps the most negative value reachable.
        if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

namespace {

bool is_leap_year(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12 because it indexes the table; parse_datetime_fields tests that earlier
// in the same condition.
int64_t days_in_month(int64_t year, int64_t month) {
    static constexpr std::array<int64_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    return kDays[static_cast<std::size_t>(month - 1)];
}

// Integer division truncates toward zero, so year -1 would land in era 0; rounding down puts it in
// era -1 and keeps the year within the era from 0 to 399.
int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Milliseconds of a fraction: its leading digits, at most three, padded on the right.
int64_t fraction_milliseconds(std::string_view fraction) {
    int64_t ms = 0;
    std::size_t digits = 0;
    for (; digits < fraction.size() && digits < 3 && text::is_ascii_digit(fraction[digits]); ++digits) {
        ms = ms * 10 + (fraction[digits] - '0');
    }
    // ".5" stops after one digit and is scaled twice to 500; ".1239" stops at 123, so further
    // digits are cut, not rounded.
    for (std::size_t i = digits; i < 3; ++i) ms *= 10;
    return ms;
}

}  // namespace

// Counts years from 1 March, which puts the leap day last, and adds whole 400-year eras of 146097
// days. For 1970-01-01: y 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and 4 * 146097 +
// 135080 - 719468 is 0.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // Callers pass calendar fields; wrapping arithmetic keeps absurd values defined.
    const auto wrap = [](int64_t a, int64_t b, char op) {
        // Unsigned arithmetic wraps modulo 2^64, where signed overflow would be undefined.
        uint64_t ua = static_cast<uint64_t>(a);
        uint64_t ub = static_cast<uint64_t>(b);
        uint64_t r = op == '+' ? ua + ub : op == '-' ? ua - ub : ua * ub;
        return static_cast<int64_t>(r);
    };
    const int64_t y = month <= 2 ? wrap(year, 1, '-') : year;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = wrap(y, wrap(era, 400, '*'), '-');
    const int64_t mp = month > 2 ? wrap(month, 3, '-') : wrap(month, 9, '+');
    // (153 * mp + 2) / 5 is the number of days before the month: 0, 31, 61, 92 for March to June.
    const int64_t doy = wrap(wrap(wrap(wrap(153, mp, '*'), 2, '+') / 5, day, '+'), 1, '-');
    const int64_t doe = wrap(wrap(wrap(wrap(yoe, 365, '*'), yoe / 4, '+'), yoe / 100, '-'), doy, '+');
    return wrap(wrap(wrap(era, 146097, '*'), doe, '+'), 719468, '-');
}

// Undoes days_from_civil step by step. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10,
// which is 1 January of March-based year 1969, so the calendar year is 1970.
CivilDate civil_from_days(int64_t days) {
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. Without the last term, the final day of an
    // era (doe 146096) would give year 400 instead of 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{y + (m <= 2 ? 1 : 0), m, d};
}

std::optional<UtcOffsetSplit> split_utc_offset_suffix(std::string_view text) {
    // The last "+" or "-" (a plain loop: a character-set search costs a call per character).
    std::size_t sign = text.size();
    while (sign > 0 && text[sign - 1] != '+' && text[sign - 1] != '-') --sign;
    // Here `sign` is one past the character found: 0 means there is no sign, 1 means nothing
    // stands before it.
    if (sign <= 1) return std::nullopt;
    --sign;
    std::string digits;
    for (const char c : text.substr(sign + 1)) {
        // Dropping colons makes "+05:30" and "+0530" both read as "0530".
        if (c != ':') digits.push_back(c);
    }
    if (digits.size() != 4) return std::nullopt;
    for (const char c : digits) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    const auto hours = parse_signed_decimal(std::string_view(digits).substr(0, 2));
    const auto minutes = parse_signed_decimal(std::string_view(digits).substr(2, 2));
    if (!hours || !minutes || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes >= 60) return std::nullopt;
    const int64_t offset = *hours * 60 + *minutes;
    // The sign covers hours and minutes together: "-05:30" is -330.
    return UtcOffsetSplit{text.substr(0, sign), text[sign] == '-' ? -offset : offset};
}

std::optional<int64_t> parse_datetime_fields(int64_t year, int64_t month, int64_t day, std::string_view time,
                                             int64_t offset_minutes) {
    std::string_view clock = text::trim_unicode_whitespace(time);
    bool twelve_hour = false;
    bool pm = false;
    // The marker needs a space before it; "10:30PM" keeps its letters and fails as a minute.
    if (clock.size() >= 3 && clock[clock.size() - 3] == ' ') {
        const char a = text::to_upper_ascii(clock[clock.size() - 2]);
        const char m = text::to_upper_ascii(clock[clock.size() - 1]);
        if ((a == 'A' || a == 'P') && m == 'M') {
            twelve_hour = true;
            pm = a == 'P';
            clock = text::trim_unicode_whitespace(clock.substr(0, clock.size() - 3));
        }
    }

    std::array<std::string_view, 3> parts{};
    std::size_t count = 0;
    for (std::size_t start = 0; count < 3;) {
        const std::size_t colon = clock.find(':', start);
        parts[count++] = clock.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (count < 2) return std::nullopt;
    // Missing seconds count as zero, so "10:30" is accepted.
    std::string_view seconds_text = count == 3 ? parts[2] : std::string_view("0");
    std::string_view fraction;
    if (const std::size_t dot = seconds_text.find('.'); dot != std::string_view::npos) {
        fraction = seconds_text.substr(dot + 1);
        seconds_text = seconds_text.substr(0, dot);
    }
    const auto hour_read = parse_signed_decimal(parts[0]);
    const auto minute = parse_signed_decimal(parts[1]);
    const auto second = parse_signed_decimal(seconds_text);
    if (!hour_read || !minute || !second) return std::nullopt;
    int64_t hour = *hour_read;
    if (twelve_hour) {
        // Checked before conversion, since "0:30 AM" or "13:00 AM" would otherwise pass the 0 to
        // 23 test below. Then 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes 13.
        if (hour < 1 || hour > 12) return std::nullopt;
        if (pm) {
            if (hour != 12) hour += 12;
        } else if (hour == 12) {
            hour = 0;
        }
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    // Second 60 admits a leap second, which runs into the next minute: 23:59:60 equals the
    // following midnight.
    if (hour < 0 || hour > 23 || *minute < 0 || *minute > 59 || *second < 0 || *second > 60) return std::nullopt;

    int64_t ms = saturating_mul(days_from_civil(year, month, day), int64_t{86'400'000});
    ms = saturating_add(ms, hour * 3'600'000 + *minute * 60'000 + *second * 1'000 + fraction_milliseconds(fraction));
    // Local time minus its offset is UTC: 10:00 at +120 minutes is 08:00. Extreme years clamp here
    // rather than overflow.
    return saturating_sub(ms, saturating_mul(offset_minutes, int64_t{60'000}));
}

std::optional<DateTimeOffsetSplit> split_date_time_offset(std::string_view text) {
    const std::string_view trimmed = text::trim_unicode_whitespace(text);
    // "T" is sought first because the time may itself hold a space: "2024-05-01T10:30 PM" must not
    // be cut before "PM".
    std::size_t cut = trimmed.find('T');
    if (cut == std::string_view::npos) cut = trimmed.find(' ');
    if (cut == std::string_view::npos) return std::nullopt;
    DateTimeOffsetSplit out;
    out.date = trimmed.substr(0, cut);
    out.time = text::trim_unicode_whitespace(trimmed.substr(cut + 1));
    if (!out.time.empty() && (out.time.back() == 'Z' || out.time.back() == 'z')) {
        out.time.remove_suffix(1);
    } else if (const auto split = split_utc_offset_suffix(out.time)) {
        // "10:00 +02:00" leaves a space at the end of the time; parse_datetime_fields trims it
        // again.
        out.time = split->before;
        out.offset_minutes = split->offset_minutes;
    }
    return out;
}

std::optional<int64_t> parse_iso_datetime_ms(std::string_view text) {
    const auto split = split_date_time_offset(text);
    if (!split) return std::nullopt;
    const std::string_view date = split->date;
    const std::string_view time = split->time;
    const int64_t offset = split->offset_minutes;

    std::array<int64_t, 3> fields{};
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        // A dash is a separator here, not a sign, so a leading one yields an empty piece and the
        // date is refused.
        const std::size_t sep = date.find_first_of("-/", start);
        const std::string_view piece =
            date.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        // Tested before storing, so a fourth piece cannot write past the three fields.
        if (count == 3) return std::nullopt;
        const auto value = parse_signed_decimal(piece);
        if (!value) return std::nullopt;
        fields[count++] = *value;
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    if (count != 3) return std::nullopt;
    return parse_datetime_fields(fields[0], fields[1], fields[2], time, offset);
}

}  // namespace tillerwise::core::text
