// Canonicalisers of the E1 powerboat exports (E1 New and E1 Racing speeds and state words, E1
// Sim relative times) and of SailRacer (date and time columns joined).

#include "imports/csv_engines/engine_text.hpp"
#include "imports/csv_engines/specialized_csv.hpp"
#include "imports/road/csv_columns.hpp"
#include "imports/road/timestamp_text.hpp"

#include "base/saturating.hpp"
#include "text/ascii.hpp"

namespace tillerwise::core::imports {

namespace {

json::Value e1_count(uint64_t n) { return json::Value::unsigned_integer(n); }

// Knots per km/h, 1 / 1.852 rounded: 100 km/h becomes 53.9957 knots.
constexpr double kE1KphToKnots = 0.539957;

// Gives a trimmed upper-case copy for comparing words; the cell itself is not changed.
std::string e1_upper(std::string_view text) {
    std::string out(trim_text(text));
    for (char& c : out) c = text::to_upper_ascii(c);
    return out;
}

// Searching backwards from position 0 can match nowhere but at the start, so a key shorter than
// the prefix simply gives false.
bool e1_starts_with(std::string_view key, std::string_view prefix) { return key.rfind(prefix, 0) == 0; }

// The header line of an E1 or SailRacer file, split with the comma rule, and its keys.
struct E1Header {
    std::vector<std::string> fields;
    std::vector<std::string> keys;
};

// Returns the error text, or nothing on success, in which case source and header are filled. The
// header holds strings of its own, while the rows are read later from source, so the caller keeps
// both.
std::optional<std::string> read_e1_header(const std::vector<uint8_t>& bytes, const std::string& label,
                                          CsvSource& source, E1Header& header) {
    if (!csv_engines::load_engine_source(bytes, source)) return label + " header row not found.";
    const std::string_view line = source.lines[source.header_index];
    if (auto wide = refuse_wide_csv_header(label, line, ',')) return wide;
    header.fields = split_csv_line(line);
    header.keys = csv_engines::normalized_keys(header.fields);
    return std::nullopt;
}

// One of a state column's words replaced by its digit; false when the word is not listed.
bool e1_replace_state_word(std::string& cell, std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
    const std::string upper = e1_upper(cell);
    for (const auto& [word, digit] : table) {
        if (upper == word) {
            cell = digit;
            return true;
        }
    }
    return false;
}

}  // namespace

// Renames the header, then converts each row's cells in place and appends it to the output text.
// Columns are neither added, removed nor moved, so an index found in the new header also fits the
// split row. The counters end up in the trailing metadata.
Result<CanonicalProfileCsv> canonicalize_e1_csv(const std::vector<uint8_t>& bytes, E1Variant variant) {
    const bool racing = variant == E1Variant::e1_racing;
    const std::string label = racing ? "E1 Racing CSV" : "E1 New CSV";
    CsvSource source;
    E1Header h;
    if (auto failure = read_e1_header(bytes, label, source, h)) return err(std::move(*failure));
    const std::vector<std::string>& keys = h.keys;
    const bool signature =
        racing ? csv_engines::has_key_of(keys, {"timestamp"}) && csv_engines::has_key_of(keys, {"latitude_deg"}) &&
                     csv_engines::has_key_of(keys, {"longitude_deg"}) &&
                     csv_engines::has_key_of(keys, {"power_kw", "speed_kph"})
               : csv_engines::has_key_of(keys, {"timestamp"}) && csv_engines::has_key_of(keys, {"lat"}) &&
                     csv_engines::has_key_of(keys, {"lon"}) && csv_engines::has_key_of(keys, {"vgpsracebirdkph"}) &&
                     csv_engines::has_key_of(keys, {"nbooststate"});
    if (!signature) return err("CSV is not " + label + ": required signature is missing.");

    std::vector<std::string> header;
    header.reserve(keys.size());
    // One output name per input key, in the same order; a key without a rule is kept. The speed
    // column is named "sog" here and its values are converted to knots in the row loop, so the two
    // places have to change together.
    for (const std::string& key : keys) {
        if (racing) {
            if (key == "latitude_deg") header.emplace_back("latitude");
            else if (key == "longitude_deg") header.emplace_back("longitude");
            else if (key == "speed_kph") header.emplace_back("sog");
            else if (key == "boost") header.emplace_back("boost_unk");
            else if (key == "trim_deg") header.emplace_back("trim");
            else header.push_back(key);
        } else {
            if (key == "lat") header.emplace_back("latitude");
            else if (key == "lon") header.emplace_back("longitude");
            else if (key == "vgpsracebirdkph") header.emplace_back("sog");
            else header.push_back(key);
        }
    }
    // Looked up in the renamed header, so the names must be the new ones, such as "boost_unk"
    // instead of "boost". An absent column, or one that belongs to the other variant, gives no
    // index and its conversion is skipped.
    const auto sog_col = csv_engines::first_key_of(header, {"sog"});
    const auto boost_new_col = racing ? std::nullopt : csv_engines::first_key_of(header, {"nbooststate"});
    const auto inverter_col = racing ? std::nullopt : csv_engines::first_key_of(header, {"binvertersupplycommand"});
    const auto bms_col = racing ? std::nullopt : csv_engines::first_key_of(header, {"state_bms"});
    const auto boost_racing_col = racing ? csv_engines::first_key_of(header, {"boost_unk"}) : std::nullopt;
    const std::size_t width = header.size();

    CanonicalProfileCsv out;
    // Room for one and a half times the source plus 64 bytes, so 1,000 bytes reserve 1,564. It
    // saves reallocations and is no limit on the output.
    out.text.reserve(source.text.size() + source.text.size() / 2 + 64);
    append_csv_row(out.text, header);
    uint32_t rows = 0;
    uint32_t speeds = 0;
    uint32_t enums = 0;
    uint32_t dots = 0;
    std::vector<std::string> row;
    CsvFields split;
    for (std::size_t i = source.header_index + 1; i < source.lines.size(); ++i) {
        const std::string_view line = source.lines[i];
        if (trim_text(line).empty()) continue;
        split.split(line, ',');
        row.assign(split.begin(), split.end());
        // Brings the row to the header's width. The column indexes used below rely on this, since
        // a source row may have fewer cells.
        csv_engines::fit_row_width(row, width);
        if (racing) {
            for (std::string& cell : row) {
                std::string_view value = trim_text(cell);
                // Removes one final dot from a cell with a digit before it: "12." becomes "12",
                // while "12.5", a lone "." and "N.A." keep their dots. This runs before the speed
                // and boost conversions, which then see the cleaned cell.
                if (value.size() > 1 && value.back() == '.') {
                    bool digit = false;
                    for (std::size_t c = 0; c + 1 < value.size(); ++c) digit = digit || text::is_ascii_digit(value[c]);
                    if (digit) value.remove_suffix(1);
                }
                if (value != cell) {
                    // The view points into the cell itself, so a separate string is built before
                    // the cell is assigned.
                    cell = std::string(value);
                    saturating_increment(dots);
                }
            }
        }
        if (sog_col) {
            std::string& cell = row[*sog_col];
            // A cell that is no finite number keeps its text and is not counted. The number is
            // taken out before the cell is cleared, as the converted value is appended to the
            // emptied string.
            if (const auto kph = finite_number_cell(cell)) {
                cell.clear();
                csv_engines::append_plain_decimal(cell, *kph * kE1KphToKnots);
                saturating_increment(speeds);
            }
        }
        if (boost_new_col &&
            e1_replace_state_word(row[*boost_new_col],
                               {{"DISABLED", "0"}, {"AVAILABLE", "1"}, {"ACTIVE", "2"}, {"COOLDOWN", "3"}})) {
            saturating_increment(enums);
        }
        // Unlike the other state columns, this one gets a digit for any content: "available" gives
        // 1, "active" gives 2 and everything else, a blank cell included, gives 0. The cell is
        // thus replaced and counted on every row. The two named states have the same digits as in
        // the other variant.
        if (boost_racing_col) {
            std::string& cell = row[*boost_racing_col];
            const std::string word = text::trimmed_lower_ascii(cell);
            cell.clear();
            cell.push_back(word == "available" ? '1' : word == "active" ? '2' : '0');
            saturating_increment(enums);
        }
        if (inverter_col && e1_replace_state_word(row[*inverter_col], {{"YES", "1"}, {"NO", "0"}})) {
            saturating_increment(enums);
        }
        if (bms_col && e1_replace_state_word(row[*bms_col], {{"STATE_DRIVE", "1"}, {"STATE_STANDBY", "0"}})) {
            saturating_increment(enums);
        }
        append_csv_row(out.text, row);
        saturating_increment(rows);
    }
    out.leading = json::Value();
    out.trailing = json::Value::object();
    out.trailing.set("sourceHeaderLineIndex", e1_count(source.header_index));
    out.trailing.set("canonicalizedRows", e1_count(rows));
    out.trailing.set("speedValuesConvertedKphToKnots", e1_count(speeds));
    out.trailing.set("enumValuesConverted", e1_count(enums));
    out.trailing.set("trailingDotValuesSanitized", e1_count(dots));
    return out;
}

// The rows hold seconds since the session began, so they need an anchor to become instants. The
// file's modification time serves as that anchor, and its absence fails the call before the bytes
// are looked at.
Result<CanonicalProfileCsv> canonicalize_e1_sim_csv(const std::vector<uint8_t>& bytes,
                                                    std::optional<int64_t> source_modified_at_ms) {
    const std::string label = "E1 Sim CSV";
    auto base = require_source_modified_time(label, source_modified_at_ms);
    if (!base) return err(std::move(base).error());
    CsvSource source;
    E1Header h;
    if (auto failure = read_e1_header(bytes, label, source, h)) return err(std::move(*failure));
    const std::vector<std::string>& keys = h.keys;
    // The 11 is the length of "sessiontime", so longer keys that begin with it count as time keys
    // too.
    const auto is_time_key = [](const std::string& k) { return k.size() >= 11 && e1_starts_with(k, "sessiontime"); };
    std::optional<std::size_t> time_col;
    bool has_lat = false;
    bool has_lon = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The first matching column supplies the time.
        if (!time_col && is_time_key(keys[i])) time_col = i;
        has_lat = has_lat || (keys[i].size() >= 6 && e1_starts_with(keys[i], "gpslat"));
        has_lon = has_lon || e1_starts_with(keys[i], "gpslon");
    }
    if (!time_col) return err("CSV is not E1 Sim: missing SessionTime.");
    if (!has_lat) return err(label + " missing GPS latitude.");
    if (!has_lon) return err(label + " missing GPS longitude.");

    std::vector<std::string> header;
    header.reserve(keys.size());
    for (const std::string& key : keys) {
        if (is_time_key(key)) header.emplace_back("timestamp");
        else if (key.size() < 6) header.push_back(key);
        else if (e1_starts_with(key, "gpslat")) header.emplace_back("latitude");
        else if (e1_starts_with(key, "gpslon")) header.emplace_back("longitude");
        else if (key.size() >= 8 && e1_starts_with(key, "gpsspeed")) header.emplace_back("sog");
        else header.push_back(key);
    }
    const std::size_t width = header.size();

    CanonicalProfileCsv out;
    out.text.reserve(source.text.size() + source.text.size() / 2 + 64);
    append_csv_row(out.text, header);
    uint32_t rows = 0;
    uint32_t dropped = 0;
    std::vector<std::string> row;
    CsvFields split;
    for (std::size_t i = source.header_index + 1; i < source.lines.size(); ++i) {
        const std::string_view line = source.lines[i];
        if (trim_text(line).empty()) continue;
        split.split(line, ',');
        row.assign(split.begin(), split.end());
        csv_engines::fit_row_width(row, width);
        std::string& cell = row[*time_col];
        const auto seconds = finite_number_cell(cell);
        // Zero and negative times give no offset, and neither does an unreadable cell. With an
        // anchor of 1,700,000,000,000 a cell of "1.5" becomes 1,700,000,001,500.
        const auto offset = seconds && *seconds > 0 ? csv_engines::relative_seconds_to_ms(cell) : std::nullopt;
        int64_t instant = 0;
        // The missing offset is tested first, as the addition dereferences it. A sum beyond 64
        // bits also drops the row. Dropped rows are counted and not written.
        if (!offset || __builtin_add_overflow(*base, *offset, &instant)) {
            saturating_increment(dropped);
            continue;
        }
        // The cell is a reference into the row, so this puts the absolute time into the line
        // appended next.
        cell = std::to_string(instant);
        append_csv_row(out.text, row);
        saturating_increment(rows);
    }
    // The anchor and its origin are recorded in both metadata parts, which shows that the absolute
    // times were derived from the file and not logged.
    out.leading = json::Value::object();
    out.leading.set("relativeTimeAnchorMs", json::Value::signed_integer(*base));
    out.leading.set("relativeTimeAnchorSource", json::Value::string("source_file_modified"));
    out.trailing = json::Value::object();
    out.trailing.set("sourceHeaderLineIndex", e1_count(source.header_index));
    out.trailing.set("sourceModifiedAtMs", json::Value::signed_integer(*base));
    out.trailing.set("relativeTimeAnchorMs", json::Value::signed_integer(*base));
    out.trailing.set("relativeTimeAnchorSource", json::Value::string("source_file_modified"));
    out.trailing.set("canonicalizedRows", e1_count(rows));
    out.trailing.set("nonpositiveRelativeTimeRows", e1_count(dropped));
    return out;
}

// Joins the date and time columns into one timestamp and brings the other names to their core
// keys. The time column stays in the output beside the joined value. Cells are otherwise passed on
// unchanged.
Result<CanonicalProfileCsv> canonicalize_sailracer_csv(const std::vector<uint8_t>& bytes) {
    const std::string label = "SailRacer CSV";
    CsvSource source;
    E1Header h;
    if (auto failure = read_e1_header(bytes, label, source, h)) return err(std::move(*failure));
    // The header is the first line that is neither blank nor "#": the first non-blank line is at
    // or before it.
    bool trackee = false;
    for (std::size_t i = 0; i <= source.header_index; ++i) {
        const std::string_view line = trim_text(source.lines[i]);
        if (line.empty()) continue;
        // The first line with content decides this alone, whatever later lines say. If there is no
        // preamble, that line is the header itself and the flag stays false unless it begins with
        // the marker.
        trackee = text::trimmed_lower_ascii(line).rfind("#trackee", 0) == 0;
        break;
    }
    const auto date_col = csv_engines::first_key_of(h.keys, {"date"});
    if (!date_col) return err(label + " is missing date.");
    const auto time_col = csv_engines::first_key_of(h.keys, {"time"});
    if (!time_col) return err(label + " is missing time.");
    std::vector<std::string> header;
    header.reserve(h.fields.size());
    for (std::size_t i = 0; i < h.fields.size(); ++i) {
        // The date index was found among the keys and is used on the fields, so the two lists must
        // stay in step. The other names are derived from the original field text instead of the
        // normalised key.
        header.push_back(i == *date_col ? std::string("timestamp") : canonical_core_column_key(h.fields[i]));
    }
    // Checked on the new header, because the timestamp column gets its name in the loop above.
    if (!find_core_csv_columns(header)) return err(label + " is missing latitude/longitude columns.");

    CanonicalProfileCsv out;
    out.text.reserve(source.text.size() + source.text.size() / 2 + 64);
    append_csv_row(out.text, header);
    uint32_t rows = 0;
    uint32_t comments = 0;
    // The row's cells are views of the line but the joined date and time.
    std::vector<std::string_view> row;
    std::string date_time;
    CsvFields split;
    for (std::size_t i = source.header_index + 1; i < source.lines.size(); ++i) {
        const std::string_view line = trim_text(source.lines[i]);
        if (line.empty()) continue;
        // Comment lines may also stand between data rows. They are counted and left out; blank
        // lines are left out without being counted.
        if (line.front() == '#') {
            saturating_increment(comments);
            continue;
        }
        // The untrimmed line is split, since the trimmed view served just for the blank and
        // comment tests.
        split.split(source.lines[i], ',');
        row = split.views();
        if (*date_col < row.size()) {
            // A row too short for the time column is joined with an empty time. The row then holds
            // a view of date_time, which stays valid until the next row overwrites it, so the
            // append has to happen in the same pass.
            date_time = join_date_and_time(row[*date_col], *time_col < row.size() ? row[*time_col] : std::string_view());
            row[*date_col] = date_time;
        }
        append_csv_row(out.text, row);
        saturating_increment(rows);
    }
    out.leading = json::Value();
    out.trailing = json::Value::object();
    out.trailing.set("sourceHeaderLineIndex", e1_count(source.header_index));
    out.trailing.set("canonicalizedRows", e1_count(rows));
    out.trailing.set("skippedCommentRows", e1_count(comments));
    out.trailing.set("trackeePreamble", json::Value::boolean(trackee));
    return out;
}

}  // namespace tillerwise::core::imports
