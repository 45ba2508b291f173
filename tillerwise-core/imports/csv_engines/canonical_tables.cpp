// Canonicalisers of the delimited-table profiles: Faro (split date and time), Deckman (degrees
// and minutes, two-digit years, inverted heel) and Cyclops (decimal-comma repairs).

#include "imports/csv_engines/engine_text.hpp"
#include "imports/csv_engines/specialized_csv.hpp"
#include "imports/road/csv_columns.hpp"
#include "imports/road/timestamp_text.hpp"

#include "base/saturating.hpp"
#include "text/ascii.hpp"
#include "text/number_text.hpp"

#include <cmath>

namespace tillerwise::core::imports {

namespace {

// Rewrites three delimited-table exports as canonical CSV text with JSON metadata. Each
// canonicaliser loads the source, locates its columns in the header line, refuses a source lacking
// the ones it needs, and writes a renamed header before any row. The column positions found there
// then drive the row loop, which skips blank lines and repairs or recombines cells. Unusable
// values are mostly blanked or passed on rather than costing the row, and the trailing object
// reports the counters.
json::Value table_count(uint64_t n) { return json::Value::unsigned_integer(n); }

bool table_line_blank(std::string_view line) { return trim_text(line).empty(); }

}  // namespace

// ---- Faro ---------------------------------------------------------------------------------

Result<CanonicalProfileCsv> canonicalize_faro_csv(const std::vector<uint8_t>& bytes) {
    // The column layout stays as it is: the date column becomes the timestamp in place, and the
    // time column keeps its own position, so each cell still sits under its header.
    const std::string label = "Faro CSV";
    CsvSource source;
    if (!csv_engines::load_engine_source(bytes, source)) return err(label + " header row not found.");
    const std::string_view header_line = source.lines[source.header_index];
    // Detected once from the header line and then used for every row.
    const char delimiter = detect_csv_delimiter(header_line);
    if (auto wide = refuse_wide_csv_header(label, header_line, delimiter)) return err(std::move(*wide));
    const std::vector<std::string> fields = split_delimited_line(header_line, delimiter);
    const std::vector<std::string> keys = csv_engines::normalized_keys(fields);
    const auto date_col = csv_engines::first_key_of(keys, {"systemtime_utcdate"});
    if (!date_col) return err(label + " is missing SystemTime_UTCDate.");
    const auto time_col = csv_engines::first_key_of(keys, {"systemtime_utc"});
    if (!time_col) return err(label + " is missing SystemTime_UTC.");

    std::vector<std::string> header;
    header.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The date column is matched by index, so it becomes the timestamp whatever the later
        // rules say. The other renames compare normalized keys, and what remains passes through
        // the shared column naming.
        if (i == *date_col) header.emplace_back("timestamp");
        else if (keys[i] == "roll") header.emplace_back("heel");
        else if (keys[i] == "gpslat") header.emplace_back("latitude");
        else if (keys[i] == "gpslon") header.emplace_back("longitude");
        else header.push_back(canonical_core_column_key(fields[i]));
    }
    // Checks the renamed header, so it must follow the loop that turns gpslat and gpslon into
    // latitude and longitude.
    if (!find_core_csv_columns(header)) return err(label + " is missing gpslat/gpslon columns.");

    CanonicalProfileCsv out;
    out.text.reserve(source.text.size() + source.text.size() / 2 + 64);
    append_csv_row(out.text, header);
    uint32_t rows = 0;
    // The row's cells are views of the line but the joined date and time.
    std::vector<std::string_view> row;
    // Declared outside the loop because the row holds a view of it until the row is appended. It
    // is overwritten only after the row has been refilled with views of the next line.
    std::string date_time;
    CsvFields split;
    for (std::size_t i = source.header_index + 1; i < source.lines.size(); ++i) {
        const std::string_view line = source.lines[i];
        if (table_line_blank(line)) continue;
        split.split(line, delimiter);
        row = split.views();
        // A row too short to reach the date column is written as it stands. If only the time cell
        // is missing, the date is joined with an empty time.
        if (*date_col < row.size()) {
            date_time = join_date_and_time(row[*date_col], *time_col < row.size() ? row[*time_col] : std::string_view());
            row[*date_col] = date_time;
        }
        append_csv_row(out.text, row);
        saturating_increment(rows);
    }
    out.leading = json::Value::object();
    out.trailing = json::Value::object();
    out.trailing.set("sourceHeaderLineIndex", table_count(source.header_index));
    out.trailing.set("canonicalizedRows", table_count(rows));
    out.trailing.set("sourceDelimiter", json::Value::string(std::string(1, delimiter)));
    return out;
}

// ---- Deckman ------------------------------------------------------------------------------

std::optional<double> parse_deckman_coordinate(std::string_view text, std::size_t degree_digits) {
    // The leading degree_digits characters are whole degrees, the rest up to the hemisphere letter
    // are minutes. "4330.50N" with 2 digits gives 43 + 30.5 / 60 = 43.50833; "01621.60W" with 3
    // gives -(16 + 21.6 / 60) = -16.36.
    const std::string_view cell = clean_cell_text(text);
    // Requires the degrees, at least one character of minutes and the hemisphere letter: with 2
    // degree digits "43N" is refused.
    if (cell.size() <= degree_digits + 1) return std::nullopt;
    const char hemisphere = text::to_upper_ascii(cell.back());
    const std::string_view rest = cell.substr(0, cell.size() - 1);
    const auto degrees = text::parse_double(rest.substr(0, degree_digits));
    const auto minutes = text::parse_double(rest.substr(degree_digits));
    if (!degrees || !minutes) return std::nullopt;
    double sign = 0.0;
    if (hemisphere == 'N' || hemisphere == 'E') sign = 1.0;
    else if (hemisphere == 'S' || hemisphere == 'W') sign = -1.0;
    else return std::nullopt;
    return sign * (*degrees + *minutes / 60.0);
}

namespace {

bool deckman_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first two white-space separated tokens of a text; false when it has fewer.
bool deckman_two_tokens(std::string_view text, std::string_view& first, std::string_view& second) {
    // The tokens are views into the text, so they last only as long as it does. Tokens after the
    // second are ignored, and first may already be set when the result is false.
    std::size_t i = 0;
    std::string_view* slots[2] = {&first, &second};
    for (std::string_view* slot : slots) {
        while (i < text.size() && deckman_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !deckman_space(text[i])) ++i;
        if (i == start) return false;
        *slot = text.substr(start, i - start);
    }
    return true;
}

// An hhmmss time (with an optional fraction) as hh:mm:ss, the form the time readers take; any
// other text as it is (trimmed).
void append_deckman_time_of_day(std::string& out, std::string_view time_field) {
    const std::string_view time = trim_text(time_field);
    // "123045.5" becomes "12:30:45.5", while "12:30:45" and the five-digit "93045" pass unchanged.
    bool compact = time.size() >= 6 && time.find(':') == std::string_view::npos;
    // The loop runs only while compact holds, so a text shorter than six characters is never
    // indexed.
    for (std::size_t i = 0; compact && i < 6; ++i) compact = text::is_ascii_digit(time[i]);
    if (!compact) {
        out += time;
        return;
    }
    out += time.substr(0, 2);
    out.push_back(':');
    out += time.substr(2, 2);
    out.push_back(':');
    out += time.substr(4);
}

// dd/mm/yy and a time as dd/mm/20yy and the time; any other date joined to the time.
void write_deckman_timestamp(std::string& out, std::string_view date_field, std::string_view time_field) {
    // The caller reuses the same string for every row, so the previous timestamp has to go first.
    out.clear();
    const std::string_view date = trim_text(date_field);
    const std::size_t first = date.find('/');
    if (first != std::string_view::npos) {
        const std::size_t second = date.find('/', first + 1);
        // Needs exactly two slashes and two characters after the second: "15/06/24" has its second
        // slash at 5 and 8 - 5 - 1 = 2, giving "15/06/2024". A date already written with four year
        // digits takes the joining path below.
        if (second != std::string_view::npos && date.find('/', second + 1) == std::string_view::npos &&
            date.size() - second - 1 == 2) {
            out.append(date.substr(0, second + 1));
            // The century is fixed, with no pivot year: "99" becomes 2099.
            out += "20";
            out += date.substr(second + 1);
            out.push_back(' ');
            append_deckman_time_of_day(out, time_field);
            return;
        }
    }
    std::string time;
    append_deckman_time_of_day(time, time_field);
    out = join_date_and_time(date_field, time);
}

}  // namespace

Result<CanonicalProfileCsv> canonicalize_deckman_csv(const std::vector<uint8_t>& bytes) {
    const std::string label = "Deckman CSV";
    CsvSource source;
    if (!csv_engines::load_engine_source(bytes, source)) return err(label + " header row not found.");
    const std::string_view header_line = source.lines[source.header_index];
    if (auto wide = refuse_wide_csv_header(label, header_line, ',')) return err(std::move(*wide));
    const std::vector<std::string> fields = split_csv_line(header_line);
    const std::vector<std::string> keys = csv_engines::normalized_keys(fields);
    const auto pos_col = csv_engines::first_key_of(keys, {"posdddmm_mm", "pos_dddmm_mm"});
    if (!pos_col) return err(label + " is missing pos[dddmm.mm].");
    const auto date_col = csv_engines::first_key_of(keys, {"ddmmyy", "dd_mm_yy"});
    if (!date_col) return err(label + " is missing dd/mm/yy.");
    const auto time_col = csv_engines::first_key_of(keys, {"hhmmss"});
    if (!time_col) return err(label + " is missing hhmmss.");
    // Heel is the one optional lookup; without it no sign is changed.
    const auto heel_col = csv_engines::first_key_of(keys, {"heel"});

    // Source index of each output column after the first three, so value_cols[v] always belongs to
    // header[3 + v]. With columns date, time, pos, heel, ext_sog it holds 3 and 4, and the header
    // ends in heel, sog.
    std::vector<std::size_t> value_cols;
    std::vector<std::string> header = {"timestamp", "latitude", "longitude"};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i == *pos_col || i == *date_col || i == *time_col) continue;
        value_cols.push_back(i);
        if (keys[i] == "ext_sog") header.emplace_back("sog");
        else if (keys[i] == "ext_cog") header.emplace_back("cog");
        else header.push_back(canonical_core_column_key(fields[i]));
    }

    CanonicalProfileCsv out;
    out.text.reserve(source.text.size() + source.text.size() / 2 + 64);
    append_csv_row(out.text, header);
    uint32_t rows = 0;
    uint32_t decode_failures = 0;
    uint32_t heel_flips = 0;
    std::vector<std::string> row;
    CsvFields split;
    // One buffer serves all rows, so each of its cells must be set or cleared on every pass, or a
    // value from the row before would show through.
    std::vector<std::string> canonical(header.size());
    for (std::size_t i = source.header_index + 1; i < source.lines.size(); ++i) {
        const std::string_view line = source.lines[i];
        if (table_line_blank(line)) continue;
        split.split(line, ',');
        row.assign(split.begin(), split.end());
        // A repeated header ("Pos[dddmm.mm],...").
        const std::string_view first = trim_text(row[0]);
        // Only the first two letters are compared, in either case, and a skipped header enters no
        // counter.
        if (first.size() >= 2 && text::to_lower_ascii(first[0]) == 'p' && text::to_lower_ascii(first[1]) == 'o') continue;
        // Gives an empty view for a column the row does not reach, so a short row yields an empty
        // date or time instead of a read past its end.
        const auto field_at = [&row](std::size_t c) {
            return c < row.size() ? std::string_view(row[c]) : std::string_view();
        };
        write_deckman_timestamp(canonical[0], field_at(*date_col), field_at(*time_col));
        std::optional<double> lat;
        std::optional<double> lon;
        std::string_view lat_text;
        std::string_view lon_text;
        // Both coordinates share one cell, latitude first, with two degree digits for latitude and
        // three for longitude: "4330.50N 01621.60E".
        if (*pos_col < row.size() && deckman_two_tokens(row[*pos_col], lat_text, lon_text)) {
            lat = parse_deckman_coordinate(lat_text, 2);
            lon = parse_deckman_coordinate(lon_text, 3);
        }
        canonical[1].clear();
        canonical[2].clear();
        // Both or neither: if one half fails to decode, both cells stay empty and the row counts
        // as one failure. It is still written, so these failures are part of canonicalizedRows.
        if (lat && lon) {
            csv_engines::append_plain_decimal(canonical[1], *lat);
            csv_engines::append_plain_decimal(canonical[2], *lon);
        } else {
            saturating_increment(decode_failures);
        }
        for (std::size_t v = 0; v < value_cols.size(); ++v) {
            const std::size_t c = value_cols[v];
            // The row's own string moves over; the next split refills it.
            std::string& cell = canonical[3 + v];
            // The swap leaves the previous row's text in row[c], which is harmless as each column
            // is taken once and the row is reassigned before it is read again. A missing column
            // clears the cell.
            if (c < row.size()) cell.swap(row[c]);
            else cell.clear();
            // The comparison uses the source index c, not the output index v. "12.5" becomes
            // "-12.5"; a cell that is no finite number keeps its text and is not counted.
            if (heel_col && c == *heel_col) {
                const auto heel = text::parse_double(clean_cell_text(cell));
                if (heel && std::isfinite(*heel)) {
                    cell.clear();
                    csv_engines::append_plain_decimal(cell, -*heel);
                    saturating_increment(heel_flips);
                }
            }
        }
        append_csv_row(out.text, canonical);
        saturating_increment(rows);
    }
    out.leading = json::Value::object();
    out.trailing = json::Value::object();
    out.trailing.set("sourceHeaderLineIndex", table_count(source.header_index));
    out.trailing.set("canonicalizedRows", table_count(rows));
    out.trailing.set("positionDecodeFailures", table_count(decode_failures));
    out.trailing.set("heelSignFlips", table_count(heel_flips));
    return out;
}

// ---- Cyclops ------------------------------------------------------------------------------

namespace {

// Tests the shape of "2024-06-15 12:30:45": the length and the separators, not the digits between
// them. The length test comes first because the others index up to position 16.
bool is_cyclops_second_text(std::string_view t) {
    return t.size() == 19 && t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' && t[16] == ':';
}

// The upper limit of three also protects the caller's padding, where 3 - size is unsigned and
// would wrap for a longer fraction.
bool cyclops_fraction_digits(std::string_view t) {
    if (t.empty() || t.size() > 3) return false;
    for (const char c : t) {
        if (!text::is_ascii_digit(c)) return false;
    }
    return true;
}

// Absent columns, short rows and unreadable numbers all count as invalid. Exactly (0, 0) is
// refused too, but a single zero is accepted, so a point on the equator or the prime meridian
// passes.
bool cyclops_position_valid(const std::vector<std::string>& row, std::optional<std::size_t> lat_col,
                            std::optional<std::size_t> lon_col) {
    if (!lat_col || !lon_col || *lat_col >= row.size() || *lon_col >= row.size()) return false;
    const auto lat = finite_number_cell(row[*lat_col]);
    const auto lon = finite_number_cell(row[*lon_col]);
    if (!lat || !lon) return false;
    return std::fabs(*lat) <= 90.0 && std::fabs(*lon) <= 180.0 && !(*lat == 0.0 && *lon == 0.0);
}

}  // namespace

Result<CanonicalProfileCsv> canonicalize_cyclops_csv(const std::vector<uint8_t>& bytes) {
    const std::string label = "Cyclops CSV";
    CsvSource source;
    if (!csv_engines::load_engine_source(bytes, source)) return err(label + " header row not found.");
    const std::string_view header_line = source.lines[source.header_index];
    const char delimiter = detect_csv_delimiter(header_line);
    if (auto wide = refuse_wide_csv_header(label, header_line, delimiter)) return err(std::move(*wide));
    const std::vector<std::string> fields = split_delimited_line(header_line, delimiter);
    if (normalize_field_key(fields[0]) != "timestamp_utc") {
        return err("CSV is not Cyclops CSV: first column is not Timestamp(UTC).");
    }
    std::vector<std::string> header = collect_canonical_column_keys(fields);
    // Set after the shared naming so that the first column, already checked above, is called
    // timestamp whatever that naming made of it.
    header[0] = "timestamp";
    if (!find_core_csv_columns(header)) return err(label + " is missing latitude/longitude columns.");
    // Looked up in the canonical header, where the columns carry their final names, not in the
    // source fields.
    const auto lat_col = csv_engines::first_key_of(header, {"latitude"});
    const auto lon_col = csv_engines::first_key_of(header, {"longitude"});
    const std::size_t width = fields.size();

    CanonicalProfileCsv out;
    out.text.reserve(source.text.size() + source.text.size() / 2 + 64);
    append_csv_row(out.text, header);
    uint32_t rows = 0;
    uint32_t millisecond_rows = 0;
    uint32_t decimal_rows = 0;
    uint32_t unrepaired_rows = 0;
    std::vector<std::string> row;
    CsvFields split;
    for (std::size_t i = source.header_index + 1; i < source.lines.size(); ++i) {
        const std::string_view line = source.lines[i];
        if (table_line_blank(line)) continue;
        split.split(line, delimiter);
        row.assign(split.begin(), split.end());
        while (row.size() > width && row.back().empty()) row.pop_back();

        // A decimal comma under a comma delimiter split the first three numbers in two.
        if (delimiter == ',' && row.size() >= width + 3 && row.size() >= 7) {
            // With a width of 6, the nine cells ts,12,5,43,52,16,35,a,b become
            // ts,12.5,43.52,16.35,a,b. The pairs are (1,2), (3,4) and (5,6), hence the minimum of
            // seven cells, and everything from position 7 moves over unchanged.
            std::vector<std::string> joined;
            joined.reserve(row.size() - 3);
            joined.push_back(std::move(row[0]));
            for (std::size_t p = 1; p <= 5; p += 2) {
                std::string value(trim_text(row[p]));
                value.push_back('.');
                value += trim_text(row[p + 1]);
                joined.push_back(std::move(value));
            }
            for (std::size_t p = 7; p < row.size(); ++p) joined.push_back(std::move(row[p]));
            row = std::move(joined);
            saturating_increment(decimal_rows);
        }
        bool changed = false;
        for (std::string& cell : row) {
            // Only a cell with exactly one comma and no point is a candidate, and it changes only
            // if the result reads as a finite number: "12,5" becomes "12.5", while "1.234,5" and
            // "1,234,5" stay as they are.
            const std::size_t comma = cell.find(',');
            if (comma == std::string::npos || cell.find(',', comma + 1) != std::string::npos ||
                cell.find('.') != std::string::npos) {
                continue;
            }
            std::string replaced = cell;
            replaced[comma] = '.';
            if (finite_number_cell(replaced)) {
                cell = std::move(replaced);
                changed = true;
            }
        }
        // Counts the row once, however many of its cells were changed here.
        if (changed) saturating_increment(decimal_rows);

        // Fractions of a second after "." or "," as milliseconds.
        const std::string_view stamp = trim_text(row[0]);
        // The last point wins, and a comma is tried only when there is no point.
        std::size_t separator = stamp.rfind('.');
        if (separator == std::string_view::npos) separator = stamp.rfind(',');
        if (separator != std::string_view::npos) {
            const std::string_view whole = stamp.substr(0, separator);
            const std::string_view fraction = stamp.substr(separator + 1);
            if (is_cyclops_second_text(whole) && cyclops_fraction_digits(fraction)) {
                // The whole and fraction views point into row[0], so the new text is built in its
                // own string before that cell is replaced.
                std::string normalized(whole);
                normalized.push_back('.');
                normalized += fraction;
                // Pads on the right, since these are decimal places: "5" becomes "500" and "25"
                // becomes "250". A row that already has three digits after a point keeps its text
                // but is still counted.
                normalized.append(3 - fraction.size(), '0');
                row[0] = std::move(normalized);
                saturating_increment(millisecond_rows);
            }
        }

        if (!cyclops_position_valid(row, lat_col, lon_col)) {
            // An invalid position blanks both cells and keeps the row with its other values. The
            // bounds are tested again because a short row is one of the reasons for being invalid.
            if (lat_col && *lat_col < row.size()) row[*lat_col].clear();
            if (lon_col && *lon_col < row.size()) row[*lon_col].clear();
        }
        // Compared after all repairs. Shorter rows count here as well as longer ones, and both are
        // written with the cells they have.
        if (row.size() != width) saturating_increment(unrepaired_rows);
        append_csv_row(out.text, row);
        saturating_increment(rows);
    }
    out.leading = json::Value::object();
    out.trailing = json::Value::object();
    out.trailing.set("sourceHeaderLineIndex", table_count(source.header_index));
    out.trailing.set("sourceDelimiter", json::Value::string(std::string(1, delimiter)));
    out.trailing.set("canonicalizedRows", table_count(rows));
    out.trailing.set("androidMillisecondRows", table_count(millisecond_rows));
    out.trailing.set("localeDecimalRows", table_count(decimal_rows));
    out.trailing.set("unrepairedExtraFieldRows", table_count(unrepaired_rows));
    return out;
}

}  // namespace tillerwise::core::imports
