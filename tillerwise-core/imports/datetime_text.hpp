#pragma once
// Calendar dates and date-time texts to milliseconds since the Unix epoch (UTC).

#include <cstdint>
#include <optional>
#include <string_view>

namespace tillerwise::core::imports {

// Days from 1970-01-01 to the proleptic Gregorian date (negative before); no range check.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

struct UtcOffsetSplit {
    std::string_view before;
    int64_t offset_minutes = 0;
};

// A trailing numeric UTC offset ("+05:30", "-0500"): the text before its sign and the offset
// in signed minutes; nothing when the text does not end in one. The text is not trimmed.
std::optional<UtcOffsetSplit> split_utc_offset_suffix(std::string_view text);

// A date already split into fields plus a time-of-day text ("10:30", "10:30:15.25",
// "12:00 AM"), shifted by the UTC offset in minutes; nothing for an invalid date or time.
std::optional<int64_t> parse_datetime_fields(int64_t year, int64_t month, int64_t day, std::string_view time,
                                             int64_t offset_minutes);

// ISO-style date-time text ("2024-05-01T10:00:00Z", "2024/05/01 10:00:00+02:00", no zone =
// UTC); nothing when the text is not a date and a time.
std::optional<int64_t> parse_iso_datetime_ms(std::string_view text);

}  // namespace tillerwise::core::imports
