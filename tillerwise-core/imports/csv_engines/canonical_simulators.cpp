// Canonicalisers of the AC40 simulator export (relative times, local metres) and of the
// AutoWindSystem $TEXYS records (no header, fixed field positions).

#include "imports/csv_engines/engine_text.hpp"
#include "imports/csv_engines/specialized_csv.hpp"
#include "imports/nmea/nmea_sentence.hpp"

#include "base/saturating.hpp"
#include "text/ascii.hpp"

#include <cmath>
#include <cstdio>

namespace tillerwise::core::imports {

namespace {

// Turns two simulator and wind-system exports into one canonical CSV text plus JSON metadata. The
// AC40 path finds its columns by header name, anchors relative times to the hour in which the
// source was modified, thins dense samples and converts local metres to degrees. The $TEXYS path
// has no header to consult, so it reads fixed positions and writes a header of its own. Both
// append the header first, then one row per accepted record, and report their row counters in the
// trailing object.
json::Value sim_count(uint64_t n) { return json::Value::unsigned_integer(n); }

// Local (0, 0) maps to this origin, and a row's position is metres divided by the scale, plus the
// origin. The same longitude scale serves all rows. The origin is also spelled out in the
// simulatorCoordinateOrigin text below, so change both together.
constexpr double kAc40OriginLat = 43.525756;
constexpr double kAc40OriginLon = 16.359271;
constexpr double kAc40MetresPerDegreeLat = 110974.58054947644;
constexpr double kAc40MetresPerDegreeLon = 89201.89514364883;
constexpr int64_t kAc40AnchorUnitMs = 3'600'000;
// The gap is exclusive: a row exactly 200 ms after the last kept one is dropped, one at 201 ms is
// kept.
constexpr int64_t kAc40MinimumGapMs = 200;

// Integer division truncates toward zero, so a negative time with a remainder needs one step
// further down: -1 gives q = 0, then -1, hence -3600000. A positive 5400000 gives 3600000.
int64_t ac40_floor_to_hour(int64_t ms) {
    int64_t q = ms / kAc40AnchorUnitMs;
    if (ms % kAc40AnchorUnitMs != 0 && ms < 0) --q;
    return q * kAc40AnchorUnitMs;
}

// The exact names come before the prefix rule, which would otherwise turn boat_x into "x" and
// boat_speed_kts into "speed_kts". Both prefixes are five characters long, so substr(5) makes
// boat_heel into "heel".
std::string ac40_header_key(const std::string& key) {
    if (key == "time") return "timestamp";
    if (key == "boat_x") return "longitude";
    if (key == "boat_y") return "latitude";
    if (key == "boat_cog") return "cog";
    if (key == "boat_speed_kts") return "sog";
    if (key.size() > 4 && (key.rfind("boat_", 0) == 0 || key.rfind("aero_", 0) == 0)) return key.substr(5);
    return key;
}

}  // namespace

// Without a modification time there is nothing to anchor the relative times to, so that check
// comes before the source is even loaded. The time, boat.x, boat.y and boat.speed_kts columns are
// all required.
Result<CanonicalProfileCsv> canonicalize_ac40_sim_csv(const std::vector<uint8_t>& bytes,
                                                      std::optional<int64_t> source_modified_at_ms) {
    const std::string label = "AC40 Simulator CSV";
    auto modified = require_source_modified_time(label, source_modified_at_ms);
    if (!modified) return err(std::move(modified).error());
    CsvSource source;
    if (!csv_engines::load_engine_source(bytes, source)) return err(label + " header row not found.");
    const std::string_view header_line = source.lines[source.header_index];
    if (auto wide = refuse_wide_csv_header(label, header_line, ',')) return err(std::move(*wide));
    const std::vector<std::string> keys = csv_engines::normalized_keys(split_csv_line(header_line));
    const std::size_t width = keys.size();
    if (!csv_engines::has_key_of(keys, {"boat_speed_kts"})) return err("CSV is not AC40 Simulator: missing boat.speed_kts.");
    const auto time_col = csv_engines::first_key_of(keys, {"time"});
    if (!time_col) return err(label + " missing time.");
    const auto x_col = csv_engines::first_key_of(keys, {"boat_x"});
    if (!x_col) return err(label + " missing boat.x.");
    const auto y_col = csv_engines::first_key_of(keys, {"boat_y"});
    if (!y_col) return err(label + " missing boat.y.");
    const int64_t anchor = ac40_floor_to_hour(*modified);

    std::vector<std::string> header;
    header.reserve(width);
    for (const std::string& key : keys) header.push_back(ac40_header_key(key));
    CanonicalProfileCsv out;
    out.text.reserve(source.text.size() + source.text.size() / 2 + 64);
    append_csv_row(out.text, header);

    uint32_t rows = 0;
    uint32_t invalid_rows = 0;
    uint32_t decimated_rows = 0;
    std::optional<int64_t> previous_ms;
    std::vector<std::string> row;
    CsvFields split;
    for (std::size_t i = source.header_index + 1; i < source.lines.size(); ++i) {
        const std::string_view line = source.lines[i];
        if (trim_text(line).empty()) continue;
        split.split(line, ',');
        row.assign(split.begin(), split.end());
        // The column indexes come from the header and are below width, so the row is fitted to
        // that width before it is indexed.
        csv_engines::fit_row_width(row, width);
        const std::optional<int64_t> m = csv_engines::relative_seconds_to_ms(row[*time_col]);
        if (!m) {
            saturating_increment(invalid_rows);
            continue;
        }
        // The gap is measured from the last row written, not the last row read: times 0, 150, 300
        // keep 0 and 300. Repeated and backward times give a gap of zero or less and are dropped
        // as well.
        if (previous_ms) {
            int64_t gap = 0;
            const bool overflow = __builtin_sub_overflow(*m, *previous_ms, &gap);
            // When the subtraction overflows, gap is meaningless and only the direction counts: a
            // far earlier time is dropped, a far later one is kept.
            const bool too_close = overflow ? *m < *previous_ms : gap <= kAc40MinimumGapMs;
            if (too_close) {
                saturating_increment(decimated_rows);
                continue;
            }
        }
        int64_t instant = 0;
        if (__builtin_add_overflow(anchor, *m, &instant)) {
            saturating_increment(invalid_rows);
            continue;
        }
        // Set only once the row is certain to be written, so rejected rows never become the
        // reference for the next gap.
        previous_ms = *m;
        // Both numbers are read before their cells are cleared, because the conversion appends to
        // the cell. A coordinate that is not a finite number leaves its cell empty, and the row is
        // still written.
        const auto y = finite_number_cell(row[*y_col]);
        const auto x = finite_number_cell(row[*x_col]);
        row[*time_col] = std::to_string(instant);
        row[*y_col].clear();
        row[*x_col].clear();
        if (y) csv_engines::append_plain_decimal(row[*y_col], *y / kAc40MetresPerDegreeLat + kAc40OriginLat);
        if (x) csv_engines::append_plain_decimal(row[*x_col], *x / kAc40MetresPerDegreeLon + kAc40OriginLon);
        append_csv_row(out.text, row);
        saturating_increment(rows);
    }

    out.leading = json::Value::object();
    out.leading.set("relativeTimeAnchorMs", json::Value::signed_integer(anchor));
    out.leading.set("relativeTimeAnchorSource", json::Value::string("source_file_modified_utc_hour"));
    out.trailing = json::Value::object();
    out.trailing.set("sourceHeaderLineIndex", sim_count(source.header_index));
    out.trailing.set("sourceModifiedAtMs", json::Value::signed_integer(*modified));
    out.trailing.set("relativeTimeAnchorMs", json::Value::signed_integer(anchor));
    out.trailing.set("relativeTimeAnchorSource", json::Value::string("source_file_modified_utc_hour"));
    out.trailing.set("canonicalizedRows", sim_count(rows));
    out.trailing.set("invalidRelativeTimeRows", sim_count(invalid_rows));
    out.trailing.set("decimatedRows", sim_count(decimated_rows));
    out.trailing.set("minimumSampleGapMsExclusive", sim_count(kAc40MinimumGapMs));
    out.trailing.set("simulatorCoordinateOrigin", json::Value::string("split_43.525756_16.359271"));
    return out;
}

// ---- AutoWindSystem $TEXYS ----------------------------------------------------------------

namespace {

// Two characters as an unsigned decimal number (an optional leading "+").
std::optional<unsigned> texys_two_digits(std::string_view t) {
    if (t.size() != 2) return std::nullopt;
    // With the sign removed one digit remains, so "+5" gives 5; "5" alone has already failed the
    // size test.
    if (t[0] == '+') t.remove_prefix(1);
    unsigned v = 0;
    for (const char c : t) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

// Reads ddmmyy and hhmmss with an optional fraction: "150624" and "123045.50" give
// "2024-06-15T12:30:45.50Z". A date of another length or with unreadable digits, or a time under
// six characters, gives an empty text, and the caller still writes the row.
std::string texys_timestamp(std::string_view date_field, std::string_view time_field) {
    const std::string_view date = trim_text(date_field);
    const std::string_view time = trim_text(time_field);
    if (date.size() != 6 || time.size() < 6) return {};
    const auto day = texys_two_digits(date.substr(0, 2));
    const auto month = texys_two_digits(date.substr(2, 2));
    const auto yy = texys_two_digits(date.substr(4, 2));
    if (!day || !month || !yy) return {};
    // Years 80 to 99 fall in the 1900s and 00 to 79 in the 2000s: 80 is 1980, 79 is 2079.
    const unsigned year = *yy > 79 ? 1900 + *yy : 2000 + *yy;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%04u-%02u-%02uT", year, *month, *day);
    std::string out(prefix);
    out += time.substr(0, 2);
    out.push_back(':');
    out += time.substr(2, 2);
    out.push_back(':');
    out += time.substr(4);
    out.push_back('Z');
    return out;
}

std::string texys_value(const CsvFields& fields, std::size_t position) {
    if (position >= fields.size()) return {};
    std::string_view v = fields[position];
    // The last field of an NMEA sentence carries the checksum after a star, so "12.3*4F" gives
    // "12.3".
    const std::size_t star = v.find('*');
    if (star != std::string_view::npos) v = v.substr(0, star);
    return std::string(trim_text(v));
}

// Indexes without a bounds check, so the caller must have tested the field count first.
std::string texys_coordinate(const CsvFields& fields, std::size_t value, std::size_t hemisphere) {
    const auto degrees = parse_nmea_coordinate(fields[value], fields[hemisphere]);
    return degrees ? csv_engines::plain_decimal_text(*degrees) : std::string();
}

}  // namespace

Result<CanonicalProfileCsv> canonicalize_autowind_texys_csv(const std::vector<uint8_t>& bytes) {
    CsvSource source;
    (void)csv_engines::load_engine_source(bytes, source);  // every line is a candidate record
    CanonicalProfileCsv out;
    out.text.reserve(source.text.size() + 128);
    const std::vector<std::string> header = {"timestamp", "latitude", "longitude", "tw_mag", "tws_kn",
                                             "twd",       "awa",      "aws_kn",    "sog",    "heading",
                                             "rot",       "temperature", "humidity", "thr_flg"};
    append_csv_row(out.text, header);
    uint32_t rows = 0;
    uint32_t malformed = 0;
    bool any_record = false;
    CsvFields fields;
    std::vector<std::string> row(header.size());
    for (std::size_t i = 0; i < source.lines.size(); ++i) {
        const std::string_view line = source.lines[i];
        if (trim_text(line).empty()) continue;
        fields.split(line, ',', 19);
        if (fields.empty() || normalize_field_key(fields[0]) != "texys") {
            saturating_increment(malformed);
            continue;
        }
        // Set before the length test: a source holding only short records succeeds with a header
        // and no rows, while one with no record at all is an error.
        any_record = true;
        // Fifteen fields guarantee positions 0 to 14, which covers the date, time and coordinates.
        // Positions 15 to 18 may be absent and come out empty.
        if (fields.size() < 15) {
            saturating_increment(malformed);
            continue;
        }
        row[0] = texys_timestamp(fields[2], fields[3]);
        row[1] = texys_coordinate(fields, 4, 5);
        row[2] = texys_coordinate(fields, 6, 7);
        // Position 8 lands in tw_mag (3) and position 18 in thr_flg (13), so the header order must
        // follow the record order. Every cell is overwritten each time, so the reused row keeps
        // nothing from the previous record.
        for (std::size_t p = 8; p <= 18; ++p) row[p - 5] = texys_value(fields, p);
        append_csv_row(out.text, row);
        saturating_increment(rows);
    }
    if (!any_record) return err("CSV is not AutoWindSystem: missing $TEXYS records.");
    out.leading = json::Value::object();
    out.trailing = json::Value::object();
    out.trailing.set("canonicalizedRows", sim_count(rows));
    out.trailing.set("malformedRows", sim_count(malformed));
    out.trailing.set("fixedPositionRecords", json::Value::boolean(true));
    return out;
}

}  // namespace tillerwise::core::imports
