/*
 * Turns the time cells of a CSV column into UTC milliseconds. parse_timestamp_kind reads one text
 * under one form and applies the accepted range, whichever reader produced the value. An
 * interpreter, built once per column, calls it with the form that worked last and falls back to
 * the others in its preference order, counting what it accepts and rejects. Cells must be passed
 * in row order, since both the locked form and the regression count depend on the cells before.
 */
#include "imports/road/timestamp_text.hpp"

#include "base/saturating.hpp"
#include "imports/road/csv_text.hpp"
#include "text/ascii.hpp"
#include "text/number_text.hpp"

#include <array>
#include <cmath>

namespace tillerwise::core::imports {

namespace {

constexpr std::array<TimestampKind, 6> kDefaultOrder = {
    TimestampKind::numeric_auto,      TimestampKind::iso_year_first,    TimestampKind::day_first_dotted,
    TimestampKind::day_first_slash,   TimestampKind::month_first_slash, TimestampKind::compact_year_first,
};

constexpr int64_t kDayMs = 86'400'000;
// [1900-01-01, 2101-01-01) in milliseconds.
const int64_t kFirstAcceptedMs = text::days_from_civil(1900, 1, 1) * kDayMs;
const int64_t kEndAcceptedMs = text::days_from_civil(2101, 1, 1) * kDayMs;

// True for an empty text as well, so callers check the length themselves.
bool all_ascii_digits(std::string_view text) {
    for (const char c : text) {
        if (!text::is_ascii_digit(c)) return false;
    }
    return true;
}

// Expects digits only and does not guard against overflow; the caller passes at most four
// characters.
int64_t digits_value(std::string_view digits) {
    int64_t v = 0;
    for (const char c : digits) v = v * 10 + (c - '0');
    return v;
}

std::optional<int64_t> parse_numeric_auto(std::string_view text) {
    const std::optional<double> parsed = text::parse_double(text);
    if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
    const double x = *parsed;
    double ms;
    // The size of the number decides its unit. 45000 is a day number: (45000 - 25569) * 86,400,000
    // = 1,678,838,400,000, which is 2023-03-15. 73051 is just past the day range and is taken as
    // seconds, and 1,700,000,000,000 is already milliseconds.
    if (x >= 1.0 && x <= 73050.0) {
        ms = (x - 25569.0) * 86'400'000.0;  // spreadsheet day number
    } else if (std::fabs(x) < 100'000'000'000.0) {
        ms = x * 1000.0;  // Unix seconds
    } else {
        ms = x;  // Unix milliseconds
    }
    ms = std::round(ms);  // halves away from zero
    constexpr double kTwoTo63 = 9'223'372'036'854'775'808.0;
    // Casting a double outside the int64_t range is undefined, so larger magnitudes stop here.
    // Exactly 2^63 is one above INT64_MAX and is clamped on the next line, while -2^63 fits.
    if (!std::isfinite(ms) || std::fabs(ms) > kTwoTo63) return std::nullopt;
    if (ms >= kTwoTo63) return INT64_MAX;
    return static_cast<int64_t>(ms);
}

// Three pieces of a date split at `separator`, the last exactly four characters: four digits
// or a sign and three digits.
std::optional<std::array<int64_t, 3>> three_part_date(std::string_view date, char separator) {
    std::array<std::string_view, 3> pieces{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = date.find(separator, start);
        // Reached with three pieces only if another separator followed the third, so "1.2.2024.5"
        // is refused here; "1.2" leaves the loop with two pieces and fails the count test below.
        if (count == 3) return std::nullopt;
        pieces[count++] = date.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    if (count != 3) return std::nullopt;
    const std::string_view year_text = pieces[2];
    if (year_text.size() != 4) return std::nullopt;
    const bool signed_year = year_text[0] == '+' || year_text[0] == '-';
    if (!all_ascii_digits(signed_year ? year_text.substr(1) : year_text)) return std::nullopt;
    const auto first = text::parse_signed_decimal(pieces[0]);
    const auto second = text::parse_signed_decimal(pieces[1]);
    const auto year = text::parse_signed_decimal(year_text);
    if (!first || !second || !year) return std::nullopt;
    return std::array<int64_t, 3>{*first, *second, *year};
}

std::optional<int64_t> parse_separated_day_date(std::string_view text, char separator, bool month_first) {
    const auto split = text::split_date_time_offset(text);
    if (!split) return std::nullopt;
    const auto parts = three_part_date(split->date, separator);
    if (!parts) return std::nullopt;
    // Only the first two pieces trade places: 03/04/2024 is 3 April day first and 4 March month
    // first.
    const int64_t day = month_first ? (*parts)[1] : (*parts)[0];
    const int64_t month = month_first ? (*parts)[0] : (*parts)[1];
    return text::parse_datetime_fields((*parts)[2], month, day, split->time, split->offset_minutes);
}

std::optional<int64_t> parse_compact_date(std::string_view text) {
    const auto split = text::split_date_time_offset(text);
    if (!split) return std::nullopt;
    const std::string_view date = split->date;
    if (date.size() != 8 || !all_ascii_digits(date)) return std::nullopt;
    std::string_view time = split->time;
    // Declared outside the branch because `time` may point into it until parse_datetime_fields has
    // run.
    std::string rewritten;
    // A time without colons must start with six digits and gets its colons here, so 142530.25
    // becomes 14:25:30.25. Whatever follows the sixth digit is carried over for the field parser
    // to judge; a time that has a colon passes unchanged.
    if (time.find(':') == std::string_view::npos) {
        if (time.size() < 6 || !all_ascii_digits(time.substr(0, 6))) return std::nullopt;
        rewritten.reserve(time.size() + 2);
        rewritten.append(time.substr(0, 2)).push_back(':');
        rewritten.append(time.substr(2, 2)).push_back(':');
        rewritten.append(time.substr(4));
        time = rewritten;
    }
    return text::parse_datetime_fields(digits_value(date.substr(0, 4)), digits_value(date.substr(4, 2)),
                                 digits_value(date.substr(6, 2)), time, split->offset_minutes);
}

}  // namespace

std::string_view timestamp_kind_name(TimestampKind kind) {
    switch (kind) {
        case TimestampKind::numeric_auto: return "numeric_auto";
        case TimestampKind::iso_year_first: return "iso_year_first";
        case TimestampKind::day_first_dotted: return "day_first_dotted";
        case TimestampKind::day_first_slash: return "day_first_slash";
        case TimestampKind::month_first_slash: return "month_first_slash";
        case TimestampKind::compact_year_first: return "compact_year_first";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return "numeric_auto";
}

std::vector<TimestampKind> timestamp_kind_list(const std::vector<TimestampKind>& preferred) {
    std::vector<TimestampKind> out;
    const auto add = [&out](TimestampKind kind) {
        for (const TimestampKind k : out) {
            if (k == kind) return;
        }
        out.push_back(kind);
    };
    for (const TimestampKind kind : preferred) add(kind);
    // Adding the whole default order guarantees that each kind is present, whatever was preferred.
    // Preferring month_first_slash and then iso_year_first gives 4, 1, 0, 2, 3, 5.
    for (const TimestampKind kind : kDefaultOrder) add(kind);
    return out;
}

std::optional<int64_t> parse_timestamp_kind(std::string_view text, TimestampKind kind) {
    const std::string_view cell = clean_cell_text(text);
    if (cell.empty()) return std::nullopt;
    std::optional<int64_t> ms;
    switch (kind) {
        case TimestampKind::numeric_auto: ms = parse_numeric_auto(cell); break;
        case TimestampKind::iso_year_first: ms = text::parse_iso_datetime_ms(cell); break;
        case TimestampKind::day_first_dotted: ms = parse_separated_day_date(cell, '.', false); break;
        case TimestampKind::day_first_slash: ms = parse_slash_date_time(cell, false); break;
        case TimestampKind::month_first_slash: ms = parse_slash_date_time(cell, true); break;
        case TimestampKind::compact_year_first: ms = parse_compact_date(cell); break;
    }
    // Zero is refused although 1970 lies within the range, so a day number of 25569 gives nothing
    // under numeric_auto. The upper bound is exclusive.
    if (!ms || *ms == 0 || *ms < kFirstAcceptedMs || *ms >= kEndAcceptedMs) return std::nullopt;
    return ms;
}

TimestampInterpreter make_timestamp_interpreter(const std::vector<TimestampKind>& preferred) {
    TimestampInterpreter interpreter;
    interpreter.kinds = timestamp_kind_list(preferred);
    return interpreter;
}

std::optional<int64_t> interpret_timestamp(TimestampInterpreter& interpreter, std::string_view text) {
    std::optional<int64_t> value;
    // Trying the locked kind first keeps an ambiguous column consistent: once month_first_slash is
    // locked, 03/04/2024 is not offered to the day-first reader unless the locked one fails.
    if (interpreter.locked_kind) value = parse_timestamp_kind(text, *interpreter.locked_kind);
    if (!value) {
        for (const TimestampKind kind : interpreter.kinds) {
            if (interpreter.locked_kind && kind == *interpreter.locked_kind) continue;
            value = parse_timestamp_kind(text, kind);
            if (!value) continue;
            // The first lock of a column is not a fallback; only a switch away from an existing
            // lock counts.
            if (interpreter.locked_kind) saturating_increment(interpreter.fallbacks);
            interpreter.locked_kind = kind;
            break;
        }
    }
    if (!value) {
        // A rejected cell leaves the lock and the previous time alone, so the next accepted cell
        // is compared with the last accepted one.
        saturating_increment(interpreter.rejected);
        return std::nullopt;
    }
    if (interpreter.has_previous) {
        saturating_increment(interpreter.comparisons);
        if (*value < interpreter.previous_ms) saturating_increment(interpreter.regressions);
    }
    interpreter.has_previous = true;
    // The previous time moves even after a step back: 100, 90, 95 counts two comparisons and one
    // regression, because 95 is compared with 90. Equal times are not regressions.
    interpreter.previous_ms = *value;
    saturating_increment(interpreter.parsed);
    return value;
}

std::optional<int64_t> parse_timestamp_any_kind(std::string_view text) {
    // Relies on the enumerators running without gaps from 0 to compact_year_first; a kind added
    // after that one needs a new bound here and an entry in kDefaultOrder. No lock is used, so
    // each call starts again from numeric_auto.
    for (uint8_t kind = 0; kind <= static_cast<uint8_t>(TimestampKind::compact_year_first); ++kind) {
        if (const auto ms = parse_timestamp_kind(text, static_cast<TimestampKind>(kind))) return ms;
    }
    return std::nullopt;
}

std::optional<int64_t> parse_slash_date_time(std::string_view text, bool month_first) {
    return parse_separated_day_date(text, '/', month_first);
}

std::string join_date_and_time(std::string_view date, std::string_view time) {
    date = trim_text(date);
    time = trim_text(time);
    if (date.empty() || time.empty()) return {};
    std::string out;
    out.reserve(date.size() + 1 + time.size());
    out.append(date);
    // 2024-03-15 and 14:00 give 2024-03-15T14:00, while 15.03.2024 and 14:00 are joined by a
    // space.
    out.push_back(date.find('-') != std::string_view::npos ? 'T' : ' ');
    out.append(time);
    return out;
}

}  // namespace tillerwise::core::imports
