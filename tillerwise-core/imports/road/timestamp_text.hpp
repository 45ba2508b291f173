#pragma once
// Time cells of CSV logs: the six text forms a reader recognises, one text read under one form,
// the interpreter that picks a form for a whole column and counts what happened, and the small
// date helpers readers share. Texts without an offset are UTC.

#include "text/datetime_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports {

enum class TimestampKind : uint8_t {
    numeric_auto = 0,        // one number: spreadsheet days, Unix seconds or milliseconds
    iso_year_first = 1,      // year-month-day ("-" or "/")
    day_first_dotted = 2,    // day.month.yyyy
    day_first_slash = 3,     // day/month/yyyy
    month_first_slash = 4,   // month/day/yyyy
    compact_year_first = 5,  // yyyymmdd
};

// "numeric_auto", "iso_year_first", ... as the parser diagnostics show them.
std::string_view timestamp_kind_name(TimestampKind kind);

// The preferred kinds in order without repeats, then the remaining kinds in the order 0..5.
std::vector<TimestampKind> timestamp_kind_list(const std::vector<TimestampKind>& preferred);

// Milliseconds since the Unix epoch of a cell read under one kind; nothing when it cannot be
// read, is exactly 0 or falls outside the years 1900 to 2100.
std::optional<int64_t> parse_timestamp_kind(std::string_view text, TimestampKind kind);

// From the date-time texts: days_from_civil, split_utc_offset_suffix, split_date_time_offset,
// parse_datetime_fields, parse_iso_datetime_ms (kind 1 before its range check).

// One per time column of one import. The locked kind is the one that read the last accepted
// text; the others are tried only when it fails. Counters saturate.
struct TimestampInterpreter {
    bool has_previous = false;
    int64_t previous_ms = 0;
    std::vector<TimestampKind> kinds;
    uint32_t parsed = 0;
    uint32_t rejected = 0;
    uint32_t fallbacks = 0;
    uint32_t regressions = 0;
    uint32_t comparisons = 0;
    std::optional<TimestampKind> locked_kind;
};

TimestampInterpreter make_timestamp_interpreter(const std::vector<TimestampKind>& preferred);

std::optional<int64_t> interpret_timestamp(TimestampInterpreter& interpreter, std::string_view text);

// The first kind of the order 0..5 that reads the text.
std::optional<int64_t> parse_timestamp_any_kind(std::string_view text);

// day/month/yyyy (or month/day/yyyy) with a time part.
std::optional<int64_t> parse_slash_date_time(std::string_view text, bool month_first);

// date + "T" + time when the date holds "-", else date + " " + time (both trimmed); empty when
// either is empty.
std::string join_date_and_time(std::string_view date, std::string_view time);

}  // namespace tillerwise::core::imports
