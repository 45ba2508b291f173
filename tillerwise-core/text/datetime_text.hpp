#pragma once
// Calendar dates and date-time texts to milliseconds since the Unix epoch (UTC).

#include <cstdint>
#include <optional>
#include <string_view>

namespace tillerwise::core::text {

// A non-empty decimal integer with an optional leading sign, within 64 bits.
std::optional<int64_t> parse_signed_decimal(std::string_view text);

// Days from 1970-01-01 to the proleptic Gregorian date (negative before); no range check.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

struct CivilDate {
    int64_t year;
    unsigned month;
    unsigned day;
};

// The proleptic Gregorian date of a day count from 1970-01-01 (negative before).
CivilDate civil_from_days(int64_t days);

struct UtcOffsetSplit {
    std::string_view before;
    int64_t offset_minutes = 0;
};

// A trailing numeric UTC offset ("+05:30", "-0500"): the text before its sign and the offset
// in signed minutes; nothing when the text does not end in one. The text is not trimmed.
std::optional<UtcOffsetSplit> split_utc_offset_suffix(std::string_view text);

struct DateTimeOffsetSplit {
    std::string_view date;  // untrimmed
    std::string_view time;  // trimmed, without its zone
    int64_t offset_minutes = 0;
};

// The text trimmed and cut at its first "T" (else its first space) into date and time; a final
// "Z" or "z", or else a numeric offset, is taken off the time. Nothing without a cut.
std::optional<DateTimeOffsetSplit> split_date_time_offset(std::string_view text);

// A date already split into fields plus a time-of-day text ("10:30", "10:30:15.25",
// "12:00 AM"), shifted by the UTC offset in minutes; nothing for an invalid date or time.
std::optional<int64_t> parse_datetime_fields(int64_t year, int64_t month, int64_t day, std::string_view time,
                                             int64_t offset_minutes);

// ISO-style date-time text ("2024-05-01T10:00:00Z", "2024/05/01 10:00:00+02:00", no zone =
// UTC); nothing when the text is not a date and a time.
std::optional<int64_t> parse_iso_datetime_ms(std::string_view text);

}  // namespace tillerwise::core::text
