// The inspection: sample rows, guards, column candidates, field options and angle fields, the
// combination search and the inspection document; and the validated preview under a mapping.

#include "base/le_bytes.hpp"
#include "geo/distance.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/field_key.hpp"
#include "imports/universal_csv/prepared_source.hpp"
#include "imports/universal_csv/universal_csv.hpp"
#include "imports/universal_csv/value_formats.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

namespace tillerwise::core::imports::universal_csv {

namespace {

using json::Value;

// Upper limit on the rows that detection looks at. The divisor 95 in select_sample_rows is this
// value minus one, so the two have to change together for the last sampled row to stay the last
// row of the table.
constexpr std::size_t kSampleRows = 96;

// One way to read a field, with the points it earned. Scores have no absolute meaning; they rank
// candidates of the same field and are later added up across timestamp, latitude and longitude.
struct Candidate {
    int32_t score = 0;
    Value binding;
};

// The sampled rows and, per column, three spellings of its name. The three name vectors run
// parallel and are indexed by column number up to columns. A sampled row may be shorter than that,
// so cell access has to check row.size() first.
struct Sample {
    std::vector<CsvRow> rows;
    std::vector<std::string> labels;
    std::vector<std::string> keys;
    std::vector<std::string> lower_labels;
    std::size_t columns = 0;
};

// Changes the bytes A to Z and leaves the rest alone, so multi-byte UTF-8 such as the degree sign
// survives and can still be searched for in the lowered labels.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Builds the object used for a field throughout: column numbers plus a format name. Column order
// carries meaning, so {2, 5} and {5, 2} are different bindings. Setting the members in one fixed
// order also lets binding_key compare bindings as text.
Value make_field_binding(const std::vector<std::size_t>& columns, std::string_view format) {
    Value b = Value::object();
    json::Array cols;
    for (const std::size_t c : columns) cols.push_back(Value::unsigned_integer(c));
    b.set("columns", Value::array(std::move(cols)));
    b.set("format", Value::string(std::string(format)));
    return b;
}

// Time words and the full words latitude and longitude match anywhere in the normalized key, while
// the short forms must be the whole key or a prefix ending in an underscore. So lat and lat_deg
// count as latitude but lateral does not. An unknown role matches nothing.
bool header_matches_role(std::string_view label, std::string_view role) {
    const std::string k = normalize_field_key(label);
    if (role == "timestamp") return contains(k, "time") || contains(k, "date") || k == "utc";
    if (role == "latitude") return contains(k, "latitude") || k == "lat" || (k.size() >= 4 && k.starts_with("lat_"));
    if (role == "longitude") {
        return contains(k, "longitude") || k == "lon" || k == "lng" ||
               (k.size() >= 4 && (k.starts_with("lon_") || k.starts_with("lng_")));
    }
    return false;
}

// Tests for at least 90 percent in whole numbers, without rounding. With 96 samples 87 parsed rows
// pass (870 >= 864) and 86 fail (860). Zero samples would pass, which is why the inspection
// refuses files with fewer than two rows beforehand.
bool passes_90(std::size_t parsed, std::size_t samples) { return parsed * 10 >= samples * 9; }

// Takes all data rows of a small file, else 96 spread evenly in file order. With n = 1000 the
// offsets are 0, 10, 21 and so on up to 95 * 999 / 95 = 999. The first and last rows are thus
// included, and as n - 1 exceeds 95 no row is taken twice.
std::vector<CsvRow> select_sample_rows(const CsvTable& table) {
    std::vector<CsvRow> out;
    const std::size_t start = table.data_start_row();
    const std::size_t n = table.rows.size() > start ? table.rows.size() - start : 0;
    if (n <= kSampleRows) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(table.rows[start + i]);
    } else {
        for (std::size_t i = 0; i < kSampleRows; ++i) out.push_back(table.rows[start + i * (n - 1) / 95]);
    }
    return out;
}

// Timestamp formats tried on single columns during detection. Their order matters: ranking uses
// stable sorts, so between equal scores the format listed earlier comes first.
constexpr std::string_view kTimeFormatsA[] = {"unix-s",     "unix-ms",     "unix-us", "unix-ns",
                                              "iso",        "day-first",   "month-first", "compact",
                                              "excel-1900", "excel-1904",  "time-only", "elapsed-s"};
constexpr std::string_view kPositionFormatsB[] = {"degrees", "dms", "nmea", "radians", "e7", "e6", "semicircles"};
// Timestamp formats offered for manual choice. This covers all of kTimeFormatsA and adds hhmmss,
// elapsed-ms, fit-s, julian, mjd and custom, which detection does not propose by itself.
constexpr std::string_view kTimeOptionFormats[] = {
    "unix-s", "unix-ms", "unix-us", "unix-ns", "iso", "day-first", "month-first", "compact", "excel-1900",
    "excel-1904", "time-only", "hhmmss", "elapsed-s", "elapsed-ms", "fit-s", "julian", "mjd", "custom"};
// Single-column position formats offered for manual choice. The pair and wkt entries read one
// coordinate out of a cell that holds both, so the same column can serve latitude and longitude
// under different formats.
constexpr std::string_view kPositionOptionFormats[] = {"degrees", "dms",    "nmea",     "radians",
                                                       "e7",      "e6",     "semicircles", "pair-lat",
                                                       "pair-lon", "wkt-lat", "wkt-lon"};

struct Candidates {
    std::vector<Candidate> time;
    std::vector<Candidate> lat;
    std::vector<Candidate> lon;
};

// Collects plausible bindings per field in six passes, from single columns to column pairs and
// groups. The single-column, combined-cell and date-plus-time passes accept 90 percent parsed
// rows; the hemisphere, multi-column dms, components and GPS passes need every sampled row to
// parse. Results are appended in pass order, which later decides ties.
Candidates find_candidates(const Sample& s, std::optional<int64_t> anchor) {
    Candidates out;
    const std::size_t n = s.rows.size();
    std::string scratch;
    // Rows that fail to parse are skipped, so the size of values is the parsed count, and two
    // neighbours in it may come from rows that were not adjacent.
    auto time_values = [&](const CompiledBinding& b, std::vector<int64_t>& values) {
        values.clear();
        for (const CsvRow& row : s.rows) {
            if (const auto v = parse_time_binding(b, row, anchor, scratch)) values.push_back(*v);
        }
    };
    auto all_parse_time = [&](const CompiledBinding& b) {
        for (const CsvRow& row : s.rows) {
            if (!parse_time_binding(b, row, anchor, scratch)) return false;
        }
        return true;
    };
    auto all_parse_position = [&](const CompiledBinding& b) {
        for (const CsvRow& row : s.rows) {
            if (!parse_position_binding(b, row, scratch)) return false;
        }
        return true;
    };
    std::vector<int64_t> values;
    // Step 1: A then B for each column.
    for (std::size_t j = 0; j < s.columns; ++j) {
        for (const std::string_view format : kTimeFormatsA) {
            // Any rising number could pass for elapsed seconds, so this format is tried just where
            // the header says elapsed.
            if (format == "elapsed-s" && !contains(s.lower_labels[j], "elapsed")) continue;
            Value binding = make_field_binding({j}, format);
            const CompiledBinding b = compile_binding(binding);
            time_values(b, values);
            if (!passes_90(values.size(), n) || values.size() < 2) continue;
            // A log should not run backwards, so one falling step rejects the format. Equal
            // neighbours are fine. A time-only column is let through, because a clock reading
            // drops from 23:59 to 00:00 at midnight.
            bool ordered = true;
            for (std::size_t i = 1; i < values.size(); ++i) {
                if (values[i] < values[i - 1]) {
                    if (format != "time-only") ordered = false;
                    break;
                }
            }
            if (!ordered) continue;
            // A column that holds the same time in all parsed rows tells nothing about chronology
            // and is dropped.
            bool varies = false;
            for (std::size_t i = 1; i < values.size() && !varies; ++i) varies = values[i] != values[i - 1];
            if (!varies) continue;
            out.time.push_back({header_matches_role(s.labels[j], "timestamp") ? 20 : 0, std::move(binding)});
        }
        // Facts about the raw cells that decide which position formats are worth trying and which
        // coordinate the column hints at. The all_ flags start true and are cleared by the first
        // cell without a matching letter; rows too short to hold the column have no say.
        bool has_letter = false;
        bool has_big = false;
        bool has_above_pi = false;
        bool all_ns = true;
        bool all_ew = true;
        for (const CsvRow& row : s.rows) {
            if (j >= row.size()) continue;
            const std::string_view cell = row[j];
            // The letters are matched in upper case here, whereas the two hints below use an
            // upper-cased copy and accept either case. The two escaped bytes are the UTF-8 degree
            // sign.
            if (cell.find_first_of("NSEW") != std::string_view::npos || contains(cell, "\xC2\xB0")) has_letter = true;
            const std::string upper = [&] {
                std::string u(cell);
                for (char& c : u) {
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                }
                return u;
            }();
            if (upper.find_first_of("NS") == std::string::npos) all_ns = false;
            if (upper.find_first_of("EW") == std::string::npos) all_ew = false;
            if (const auto v = parse_decimal_cell(cell)) {
                // Beyond 180 a number cannot be plain degrees, which opens the scaled integer
                // formats. Beyond pi it cannot be a coordinate in radians. A cell of 515000000
                // sets both flags, so e7, e6 and semicircles are tried and radians is not.
                if (std::fabs(*v) > 180) has_big = true;
                if (std::fabs(*v) > std::numbers::pi) has_above_pi = true;
            }
        }
        for (const std::string_view format : kPositionFormatsB) {
            if (format == "dms" && !has_letter) continue;
            if ((format == "e7" || format == "e6" || format == "semicircles") && !has_big) continue;
            if (format == "radians" && has_above_pi) continue;
            Value binding = make_field_binding({j}, format);
            const CompiledBinding b = compile_binding(binding);
            std::size_t parsed = 0;
            double max_abs = 0;
            for (const CsvRow& row : s.rows) {
                if (const auto v = parse_position_binding(b, row, scratch)) {
                    ++parsed;
                    max_abs = std::max(max_abs, std::fabs(*v));
                }
            }
            if (!passes_90(parsed, n)) continue;
            const int32_t lat_hint = all_ns ? 25 : 0;
            const int32_t lon_hint = all_ew ? 25 : 0;
            const std::string& lower = s.lower_labels[j];
            // A header that names the unit backs the matching format with 40 points. A column
            // whose header matches the latitude role and contains deg scores 40 + 40 = 80 as
            // degrees but 40 as any other format, which is enough to separate the two.
            int32_t unit = 0;
            if ((format == "radians" && contains(lower, "rad")) ||
                (format == "degrees" && (contains(lower, "deg") || contains(lower, "\xC2\xB0"))) ||
                (format == "nmea" && (contains(lower, "nmea") || contains(lower, "ddmm")))) {
                unit = 40;
            }
            // The largest absolute value decides which lists the binding may join. A column
            // reaching 120 becomes a longitude candidate alone, while one within 90 joins both
            // lists, and the header points then have to tell them apart. The binding is copied for
            // this reason.
            if (max_abs <= 90) {
                out.lat.push_back({lat_hint + unit + (header_matches_role(s.labels[j], "latitude") ? 40 : 0), binding});
            }
            if (max_abs <= 180) {
                out.lon.push_back({lon_hint + unit + (header_matches_role(s.labels[j], "longitude") ? 40 : 0), binding});
            }
        }
    }
    // Step 2: C then D for each column.
    constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
        {"pair-lat", "pair-lon"}, {"pair-lon", "pair-lat"}, {"wkt-lat", "wkt-lon"}};
    // A single cell may hold both coordinates, in either order, so both orders are tested. For a
    // cell with 50 and 120 one order fails, since 120 is no latitude; with 50 and -1 both fit and
    // both are added with score 0, leaving the choice to the later ranking.
    for (std::size_t j = 0; j < s.columns; ++j) {
        for (const auto& [lat_format, lon_format] : kPairs) {
            Value lat_binding = make_field_binding({j}, lat_format);
            Value lon_binding = make_field_binding({j}, lon_format);
            const CompiledBinding lb = compile_binding(lat_binding);
            const CompiledBinding ob = compile_binding(lon_binding);
            std::size_t count = 0;
            for (const CsvRow& row : s.rows) {
                const auto la = parse_position_binding(lb, row, scratch);
                const auto lo = parse_position_binding(ob, row, scratch);
                if (la && lo && std::fabs(*la) <= 90 && std::fabs(*lo) <= 180) ++count;
            }
            if (!passes_90(count, n)) continue;
            int32_t score = 0;
            // Text that begins with POINT in all sampled rows is strong evidence for the wkt
            // reading and earns 30. The match is case-sensitive and ignores surrounding space; an
            // empty or missing cell withdraws the bonus but not the candidate.
            if (lat_format == "wkt-lat") {
                bool all_point = true;
                for (const CsvRow& row : s.rows) {
                    const std::string_view cell = j < row.size() ? trim_text(row[j]) : std::string_view();
                    if (cell.size() < 5 || !cell.starts_with("POINT")) all_point = false;
                }
                score = all_point ? 30 : 0;
            }
            out.lat.push_back({score, std::move(lat_binding)});
            out.lon.push_back({score, std::move(lon_binding)});
        }
        // Looks for a second column k that holds the hemisphere of the number in column j. Each
        // sampled row must have exactly one of the letters N, S, E or W there after trimming, so
        // one blank or short row rules the column out.
        for (std::size_t k = 0; k < s.columns; ++k) {
            if (k == j) continue;
            bool letters = true;
            bool all_ns = true;
            for (const CsvRow& row : s.rows) {
                if (k >= row.size()) {
                    letters = false;
                    break;
                }
                const std::string_view cell = trim_text(row[k]);
                if (cell.size() != 1) {
                    letters = false;
                    break;
                }
                // Lower-case letters are folded first, so n and N count alike.
                const char c = static_cast<char>(cell[0] >= 'a' && cell[0] <= 'z' ? cell[0] - 'a' + 'A' : cell[0]);
                if (c != 'E' && c != 'N' && c != 'S' && c != 'W') {
                    letters = false;
                    break;
                }
                if (c != 'N' && c != 'S') all_ns = false;
            }
            if (!letters) continue;
            Value binding = make_field_binding({j, k}, "degrees-hemisphere");
            // The letters alone do not prove that j holds degrees, so each row must also parse as
            // a pair. Bindings whose letters are all N or S then go to latitude, the others to
            // longitude, at 35 points.
            if (!all_parse_position(compile_binding(binding))) continue;
            (all_ns ? out.lat : out.lon).push_back({35, std::move(binding)});
        }
    }
    // Step 3: E.
    for (const std::string_view role : {std::string_view("latitude"), std::string_view("longitude")}) {
        // Gathers the parts of a coordinate that is split over columns, in the order degrees,
        // minutes, seconds, hemisphere. For each part the first column whose header fits both the
        // role and the part is taken. At least two parts are needed, since one column was already
        // covered by the first pass.
        std::vector<std::size_t> found;
        for (const std::string_view part : {"deg", "min", "sec", "hem"}) {
            for (std::size_t j = 0; j < s.columns; ++j) {
                if (header_matches_role(s.labels[j], role) && contains(s.lower_labels[j], part)) {
                    found.push_back(j);
                    break;
                }
            }
        }
        if (found.size() < 2) continue;
        Value binding = make_field_binding(found, "dms");
        if (!all_parse_position(compile_binding(binding))) continue;
        (role == "latitude" ? out.lat : out.lon).push_back({55, std::move(binding)});
    }
    // Step 4: F.
    {
        // Slots follow the fixed order year to second, with an empty slot for a missing key.
        // Unlike the other header tests this one needs the exact key. Year, month and day are
        // required; the time parts are added where present, so columns 0, 1, 2 and 3 for year to
        // hour give the binding [0, 1, 2, 3].
        std::vector<std::optional<std::size_t>> found;
        for (const std::string_view key : {"year", "month", "day", "hour", "minute", "second"}) {
            std::optional<std::size_t> at;
            for (std::size_t j = 0; j < s.columns; ++j) {
                if (s.keys[j] == key) {
                    at = j;
                    break;
                }
            }
            found.push_back(at);
        }
        if (found[0] && found[1] && found[2]) {
            std::vector<std::size_t> cols;
            for (const auto& f : found) {
                if (f) cols.push_back(*f);
            }
            Value binding = make_field_binding(cols, "components");
            if (all_parse_time(compile_binding(binding))) out.time.push_back({40, std::move(binding)});
        }
    }
    // Step 5: G.
    {
        // GPS time split into a week number and the seconds within that week. The first header
        // that fits each part wins, and the binding lists the week first, as the component labels
        // in format_descriptor do.
        std::optional<std::size_t> week;
        std::optional<std::size_t> seconds;
        for (std::size_t j = 0; j < s.columns; ++j) {
            if (!week && contains(s.lower_labels[j], "week")) week = j;
            if (!seconds && (contains(s.lower_labels[j], "tow") || contains(s.lower_labels[j], "time_of_week"))) seconds = j;
        }
        if (week && seconds) {
            Value binding = make_field_binding({*week, *seconds}, "gps-week-seconds");
            if (all_parse_time(compile_binding(binding))) out.time.push_back({40, std::move(binding)});
        }
    }
    // Step 6: H.
    for (std::size_t j = 0; j < s.columns; ++j) {
        for (std::size_t k = 0; k < s.columns; ++k) {
            if (j == k) continue;
            for (const std::string_view format : {"iso", "day-first", "month-first"}) {
                Value binding = make_field_binding({j, k}, format);
                const CompiledBinding b = compile_binding(binding);
                std::size_t parsed = 0;
                for (const CsvRow& row : s.rows) {
                    if (parse_time_binding(b, row, anchor, scratch)) ++parsed;
                }
                if (!passes_90(parsed, n)) continue;
                const bool both = header_matches_role(s.labels[j], "timestamp") && header_matches_role(s.labels[k], "timestamp");
                out.time.push_back({both ? 30 : 5, std::move(binding)});
            }
        }
    }
    return out;
}

// Serialized text serves as the identity of a binding, so that bindings can be held in a std::set.
// It works because the bindings compared come from make_field_binding and share one member order.
std::string binding_key(const Value& binding) { return json::to_text(binding); }

Value bindings_array(const std::vector<Value>& bindings) { return Value::array(bindings); }

// The full menu of bindings for manual choice, per field. Unlike Candidates, most entries were
// never tested against the data.
struct FieldOptions {
    std::vector<Value> time, lat, lon, angle;
};

// Puts the detected candidates first, in detection order, then fills in the remaining
// single-column combinations of column and format. The set holds what is already listed, so a
// detected single-column binding is not offered again further down.
FieldOptions build_field_options(const Sample& s, const Candidates& c) {
    FieldOptions out;
    std::set<std::string> listed;
    for (const Candidate& cand : c.time) {
        out.time.push_back(cand.binding);
        listed.insert(binding_key(cand.binding));
    }
    for (std::size_t j = 0; j < s.columns; ++j) {
        for (const std::string_view format : kTimeOptionFormats) {
            Value b = make_field_binding({j}, format);
            if (listed.insert(binding_key(b)).second) out.time.push_back(std::move(b));
        }
    }
    // Week and seconds can sit in any two columns, so each ordered pair is offered: 10 columns add
    // 90 entries.
    for (std::size_t j = 0; j < s.columns; ++j) {
        for (std::size_t k = 0; k < s.columns; ++k) {
            if (j != k) out.time.push_back(make_field_binding({j, k}, "gps-week-seconds"));
        }
    }
    // Latitude and longitude each get their own seen set, because a binding that was detected for
    // one of them still has to be offered for the other.
    auto position = [&](const std::vector<Candidate>& cands, std::vector<Value>& list) {
        std::set<std::string> seen;
        for (const Candidate& cand : cands) {
            list.push_back(cand.binding);
            seen.insert(binding_key(cand.binding));
        }
        for (std::size_t j = 0; j < s.columns; ++j) {
            for (const std::string_view format : kPositionOptionFormats) {
                Value b = make_field_binding({j}, format);
                if (seen.insert(binding_key(b)).second) list.push_back(std::move(b));
            }
        }
    };
    position(c.lat, out.lat);
    position(c.lon, out.lon);
    // Two entries per column, degrees before radians. No test is made here; angular_evidence later
    // supplies the order for course and heading.
    for (std::size_t j = 0; j < s.columns; ++j) {
        out.angle.push_back(make_field_binding({j}, "degrees"));
        out.angle.push_back(make_field_binding({j}, "radians"));
    }
    return out;
}

// Describes how a format is filled in: its label is the name with hyphens turned into spaces, and
// the component labels stand in the order in which a binding lists its columns. The limits mirror
// find_candidates, so components needs 3 to 6 columns and dms accepts 1 to 4. Formats not named
// here take exactly one column.
Value format_descriptor(const std::string& format) {
    Value d = Value::object();
    std::string label = format;
    std::replace(label.begin(), label.end(), '-', ' ');
    std::vector<std::string_view> components;
    uint64_t min_columns = 1;
    uint64_t max_columns = 1;
    if (format == "iso" || format == "day-first" || format == "month-first") {
        components = {"Date or full timestamp", "Time when separate"};
        max_columns = 2;
    } else if (format == "dms") {
        components = {"Degrees", "Minutes", "Seconds", "Hemisphere"};
        max_columns = 4;
    } else if (format == "degrees-hemisphere") {
        components = {"Degrees", "Hemisphere"};
        min_columns = max_columns = 2;
    } else if (format == "gps-week-seconds") {
        components = {"Full GPS week", "Seconds of week"};
        min_columns = max_columns = 2;
    } else if (format == "components") {
        components = {"Year", "Month", "Day", "Hour", "Minute", "Second"};
        min_columns = 3;
        max_columns = 6;
    } else {
        components = {"Source column"};
    }
    json::Array labels;
    for (const std::string_view c : components) labels.push_back(Value::string(std::string(c)));
    d.set("format", Value::string(format));
    d.set("label", Value::string(std::move(label)));
    d.set("componentLabels", Value::array(std::move(labels)));
    d.set("minimumColumns", Value::unsigned_integer(min_columns));
    d.set("maximumColumns", Value::unsigned_integer(max_columns));
    return d;
}

// The set removes repeats and sorts the names alphabetically, so the result does not depend on the
// order of the options. The extra names make a format selectable even when no option in the list
// uses it, such as components in a file without date columns.
Value field_formats_of(const std::vector<Value>& options, std::initializer_list<std::string_view> extra) {
    std::set<std::string> names;
    for (const Value& b : options) {
        const Value* f = b.find("format");
        if (f != nullptr && f->is_string()) names.insert(f->as_string());
    }
    for (const std::string_view e : extra) names.insert(std::string(e));
    json::Array out;
    for (const std::string& name : names) out.push_back(format_descriptor(name));
    return Value::array(std::move(out));
}

// Deletes each occurrence of part. The position is not advanced after an erase, because the
// following text moves into the gap and may match again. The part must not be empty: an empty
// search matches at once without shortening the text, and the loop would not end.
void replace_all(std::string& text, std::string_view part) {
    std::size_t at = 0;
    while ((at = text.find(part, at)) != std::string::npos) text.erase(at, part.size());
}

// Guesses course, heading, heel and pitch from the header alone, then uses the values to decide
// whether an unnamed unit can be degrees. Columns whose name without its unit is not in the lists
// below are skipped.
Value angle_bindings(const Sample& s) {
    Value out = Value::object();
    for (std::size_t j = 0; j < s.columns; ++j) {
        const std::string& lower = s.lower_labels[j];
        const std::string_view format = contains(lower, "rad") ? "radians" : "degrees";
        std::string base = s.keys[j];
        // The long suffix has to go before the short one. Removing _rad first would turn
        // heading_radians into headingians, which matches no known name; the same holds for
        // _degrees and _deg.
        replace_all(base, "_radians");
        replace_all(base, "_rad");
        replace_all(base, "_degrees");
        replace_all(base, "_deg");
        std::string_view field;
        if (base == "cog" || base == "courseoverground" || base == "course_over_ground") {
            field = "cog";
        } else if (base == "hdg" || base == "heading" || base == "compass" || base == "headingtrue" ||
                   base == "heading_mag" || base == "heading_true" || base == "headingmagnetic") {
            field = "heading";
        } else if (base == "heel" || base == "roll") {
            field = "heel";
        } else if (base == "pitch") {
            field = "pitch";
        } else {
            continue;
        }
        const bool bearing = field == "cog" || field == "heading";
        // Without a unit in the header, small numbers could be radians. The column is taken as
        // degrees once a value exceeds what radians allow, 2 pi for bearings and pi for heel and
        // pitch. A heading column that reaches 350 is accepted, one that never passes 6.28 is left
        // unmapped.
        const bool explicit_unit = contains(lower, "deg") || contains(lower, "rad") || contains(s.labels[j], "\xC2\xB0");
        if (!explicit_unit) {
            const double limit = bearing ? 2 * std::numbers::pi : std::numbers::pi;
            bool above = false;
            for (const CsvRow& row : s.rows) {
                if (j >= row.size()) continue;
                if (const auto v = parse_decimal_cell(row[j]); v && std::fabs(*v) > limit) above = true;
            }
            if (!above) continue;
        }
        Value b = make_field_binding({j}, format);
        if (bearing) {
            // Records which north a bearing refers to, as far as the name tells. A plain cog or
            // heading gets unknown, and true is tested before mag.
            b.set("reference", Value::string(contains(base, "true") ? "true" : contains(base, "mag") ? "magnetic" : "unknown"));
        }
        out.set(std::string(field), std::move(b));
    }
    return out;
}

// A complete mapping with the sum of its three candidate scores.
struct Combination {
    int32_t score = 0;
    Value mapping;
};

// The part shared by proposed and empty mappings. The two fingerprints tie the mapping to this
// source and this table layout. A headerRow of -1 marks a table without a header, since 0 is a
// valid row number.
Value base_mapping(const std::string& source_fp, const std::string& layout_fp, const CsvTable& table) {
    Value m = Value::object();
    m.set("contractVersion", Value::unsigned_integer(1));
    m.set("sourceFingerprint", Value::string(source_fp));
    m.set("layoutFingerprint", Value::string(layout_fp));
    m.set("delimiter", Value::string(std::string(1, table.delimiter)));
    m.set("headerRow", table.has_header ? Value::unsigned_integer(table.start_row) : Value::signed_integer(-1));
    m.set("dataStartRow", Value::unsigned_integer(table.data_start_row()));
    return m;
}

// Used when no combination survives. The three required fields are present but null, so readers of
// the document find the same keys as in a filled mapping.
Value empty_csv_mapping(const std::string& source_fp, const std::string& layout_fp, const CsvTable& table) {
    Value m = base_mapping(source_fp, layout_fp, table);
    m.set("timestamp", Value());
    m.set("latitude", Value());
    m.set("longitude", Value());
    m.set("optional", Value::object());
    return m;
}

// Checks that the track moves at a believable speed under these bindings. It compares each fully
// parsed row with the previous one and wants at least 80 percent of the pairs below 80 metres per
// second. Five metres in one second passes; with the time read a thousand times too small the same
// step becomes 5000 and fails.
bool speed_plausible(const Sample& s, const CompiledBinding& t, const CompiledBinding& la, const CompiledBinding& lo,
                     std::optional<int64_t> anchor, std::string& scratch) {
    std::size_t pairs = 0;
    std::size_t plausible = 0;
    bool have = false;
    int64_t pt = 0;
    double plat = 0;
    double plon = 0;
    for (const CsvRow& row : s.rows) {
        const auto tv = parse_time_binding(t, row, anchor, scratch);
        if (!tv) continue;
        const auto lav = parse_position_binding(la, row, scratch);
        if (!lav) continue;
        const auto lov = parse_position_binding(lo, row, scratch);
        if (!lov) continue;
        // Pairs with equal or falling time are not counted, which also keeps the division below
        // from dividing by zero. The row still becomes the new reference point.
        if (have && *tv > pt) {
            ++pairs;
            const double d = geo::haversine_distance_m(plat, plon, *lav, *lov);
            const double dt = static_cast<double>(*tv - pt) / 1000.0;
            if (std::isfinite(d) && d / dt < 80.0) ++plausible;
        }
        have = true;
        pt = *tv;
        plat = *lav;
        plon = *lov;
    }
    // With no usable pair there is nothing to hold against the combination, so it passes.
    // Otherwise 8 plausible pairs out of 10 are just enough.
    return pairs == 0 || plausible * 10 >= pairs * 8;
}

// Lets callers look up a key in a value that may be null or of another kind, and get a null
// pointer instead of having to test the kind first.
const Value* member_of(const Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

std::string format_of(const Value* binding) {
    const Value* f = binding != nullptr ? member_of(*binding, "format") : nullptr;
    return f != nullptr && f->is_string() ? f->as_string() : std::string();
}

// Tells the user what was assumed to make the times absolute. Formats outside these groups give an
// empty text, so the key is present in the document either way.
std::string time_assumption(const Value& mapping) {
    const std::string f = format_of(member_of(mapping, "timestamp"));
    if (f == "iso" || f == "day-first" || f == "month-first" || f == "compact" || f == "components") {
        return "Timestamps without an explicit offset use UTC.";
    }
    if (f == "time-only" || f == "hhmmss") return "Recording date uses the source file modification date in UTC unless corrected.";
    if (f == "elapsed-s" || f == "elapsed-ms") return "Recording start uses the source file modification timestamp unless corrected.";
    return "";
}

// The document for a source that cannot be inspected. It has the same contract name and version as
// a full one, but no field options or formats; the single reason is the error text.
Value unsupported_document(std::string message) {
    Value doc = Value::object();
    doc.set("contractName", Value::string("TillerwiseCsvInspection"));
    doc.set("contractVersion", Value::unsigned_integer(1));
    doc.set("state", Value::string("unsupported"));
    doc.set("columns", Value::array());
    doc.set("alternatives", Value::array());
    doc.set("proposedMapping", Value());
    doc.set("reasons", Value::array({Value::string(std::move(message))}));
    doc.set("preview", Value::array());
    return doc;
}

Value number_or_null(const Value* v) { return v != nullptr && v->is_number() ? *v : Value(); }

// Compares the columns not used by the track with the course computed from successive positions,
// to find likely course or heading columns. It is evidence for ordering the options and does not
// alter the mapping. Without a proposed timestamp the result is an empty array.
Value angular_evidence(const Sample& s, const Value& proposed, std::optional<int64_t> anchor) {
    json::Array entries;
    const Value* tj = member_of(proposed, "timestamp");
    if (tj == nullptr || !tj->is_object()) return Value::array();
    const CompiledBinding t = compile_binding(*tj);
    const CompiledBinding la = compile_binding(member_of(proposed, "latitude") ? *member_of(proposed, "latitude") : Value());
    const CompiledBinding lo = compile_binding(member_of(proposed, "longitude") ? *member_of(proposed, "longitude") : Value());
    std::set<std::size_t> used(t.columns.begin(), t.columns.end());
    used.insert(la.columns.begin(), la.columns.end());
    used.insert(lo.columns.begin(), lo.columns.end());
    std::string scratch;
    // A row that parsed in all three fields. It points into the sample's rows, so the sample must
    // not change while the fixes are in use.
    struct Fix {
        const CsvRow* row;
        int64_t t;
        double lat, lon;
    };
    std::vector<Fix> fixes;
    for (const CsvRow& row : s.rows) {
        const auto tv = parse_time_binding(t, row, anchor, scratch);
        const auto lav = tv ? parse_position_binding(la, row, scratch) : std::nullopt;
        const auto lov = lav ? parse_position_binding(lo, row, scratch) : std::nullopt;
        if (tv && lav && lov) fixes.push_back({&row, *tv, *lav, *lov});
    }
    struct Entry {
        Value binding;
        double mean;
        std::size_t segments;
    };
    std::vector<Entry> found;
    for (std::size_t j = 0; j < s.columns; ++j) {
        if (used.count(j)) continue;
        for (const std::string_view format : {"degrees", "radians"}) {
            Value binding = make_field_binding({j}, format);
            const CompiledBinding b = compile_binding(binding);
            double sum = 0;
            std::size_t count = 0;
            for (std::size_t i = 1; i < fixes.size(); ++i) {
                const Fix& p = fixes[i - 1];
                const Fix& f = fixes[i];
                const int64_t dt = f.t - p.t;
                // Long gaps say little about the course at either end, so segments over 30 seconds
                // are skipped. As the sample is thinned, big files may give no evidence: 10000
                // rows logged once a second are sampled about 105 rows apart, so each step is too
                // long.
                if (dt <= 0 || dt > 30000) continue;
                if (!std::isfinite(p.lat) || !std::isfinite(p.lon) || !std::isfinite(f.lat) || !std::isfinite(f.lon)) continue;
                const double d = geo::haversine_distance_m(p.lat, p.lon, f.lat, f.lon);
                // Below 3 metres the position error can outweigh the movement and the bearing
                // becomes noise. The upper bound is the same speed limit as in speed_plausible.
                if (!std::isfinite(d) || d < 3 || d / (static_cast<double>(dt) / 1000.0) >= 80) continue;
                const auto bearing = initial_bearing_degrees(p.lat, p.lon, f.lat, f.lon);
                if (!bearing) continue;
                const auto v = parse_position_binding(b, *f.row, scratch);
                if (!v) continue;
                if (format == "degrees") {
                    if (std::fabs(*v) > 720) continue;
                } else {
                    // The parsed value is compared with a bearing in degrees, so the range test
                    // for radians is made on the raw cell, which may not exceed 2 pi.
                    const auto cell = parse_decimal_cell((*f.row)[j]);
                    if (!cell || std::fabs(*cell) > 2 * std::numbers::pi) continue;
                }
                // Wraps the difference into -180 to 180, so that directions on both sides of north
                // count as close. For 350 against 10 it is 520, then 160, then -20, which adds 20
                // to the sum. fmod keeps the sign of its input, hence the correction of negative
                // results.
                double diff = std::fmod(*v - *bearing + 180.0, 360.0);
                if (diff < 0) diff += 360.0;
                diff -= 180.0;
                sum += std::fabs(diff);
                ++count;
            }
            // At least three moving segments and a mean difference of at most 20 degrees are asked
            // for, so that one or two chance matches do not count as agreement.
            if (count > 2 && sum / static_cast<double>(count) <= 20.0) {
                found.push_back({std::move(binding), sum / static_cast<double>(count), count});
            }
        }
    }
    // Best agreement first. On a tie the lower column number stays ahead, and degrees stays ahead
    // of radians.
    std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.mean < b.mean; });
    for (const Entry& e : found) {
        Value entry = Value::object();
        entry.set("field", e.binding);
        entry.set("meanCourseDifferenceDegrees", Value::floating(e.mean));
        entry.set("movingSegments", Value::unsigned_integer(e.segments));
        entry.set("reason", Value::string("Agrees with position-derived course; may be COG or heading."));
        entries.push_back(std::move(entry));
    }
    return Value::array(std::move(entries));
}

// Moves the bindings with evidence to the front and keeps the rest in order. The entries are
// walked backwards because each one is inserted at the start: for evidence A, B and list C, A, B,
// D the steps give B, C, A, D and then A, B, C, D. Erasing first prevents a second copy.
std::vector<Value> reordered(std::vector<Value> list, const Value& evidence) {
    const json::Array& entries = evidence.as_array();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const Value* field = it->find("field");
        if (field == nullptr) continue;
        std::erase_if(list, [&](const Value& v) { return v == *field; });
        list.insert(list.begin(), *field);
    }
    return list;
}

Value preview_point(double t, double lat, double lon, bool integer_time) {
    Value p = Value::object();
    // Detected times are whole milliseconds and are written as integers. Times from a finished
    // import may be NaN when a value could not be read, and converting NaN to an integer is
    // undefined, so those callers ask for the floating form.
    p.set("timestampMs", integer_time ? Value::signed_integer(static_cast<int64_t>(t)) : Value::floating(t));
    p.set("latitude", Value::floating(lat));
    p.set("longitude", Value::floating(lon));
    return p;
}

// The whole-file read of a parsed import: its row count, rejected rows and first/last times.
void apply_import_summary(Value& doc, const NativeParsedImport& parsed) {
    // Both callers run this after a whole-file import. The range written here then stands in place
    // of one taken from the sample, and a value missing from the diagnostics or metadata becomes
    // null instead of leaving its key out.
    doc.set("usableRows", Value::unsigned_integer(parsed.row_count));
    doc.set("rejectedRows", number_or_null(member_of(parsed.diagnostics, "rejectedRows")));
    Value range = Value::object();
    range.set("firstTimestampMs", number_or_null(member_of(parsed.meta, "firstTs")));
    range.set("lastTimestampMs", number_or_null(member_of(parsed.meta, "lastTs")));
    doc.set("timeRange", std::move(range));
}

}  // namespace

// Returns an error for sources that cannot be interpreted at all, and otherwise a document whose
// state is ready or needs-resolution. Control runs from sampling and guards through candidates and
// the search for combinations to a trial import, and the last step can still withdraw the ready
// state.
Result<Value> inspect_interpretations_prepared(PreparedSource& source, std::optional<int64_t> anchor) {
    std::string error;
    const CsvTable* table = source.table(error);
    if (table == nullptr) return err(std::move(error));
    Sample s;
    s.rows = select_sample_rows(*table);
    if (s.rows.size() < 2) return err("At least two telemetry rows are needed to identify this file.");
    const CsvRow start = table->rows[table->start_row];
    // The start row fixes the number of columns. Extra cells in longer rows are therefore never
    // considered, and shorter rows are handled where cells are read.
    s.columns = start.size();
    for (std::size_t j = 0; j < s.columns; ++j) {
        s.labels.push_back(table->has_header ? std::string(start[j]) : "Column " + std::to_string(j + 1));
        s.keys.push_back(normalize_field_key(s.labels.back()));
        s.lower_labels.push_back(lower_ascii(s.labels.back()));
    }
    // Guards.
    const bool long_form = std::any_of(s.keys.begin(), s.keys.end(), [](const std::string& k) {
        return k == "metric" || k == "channel" || k == "variable" || k == "channel_name";
    });
    // One reading per row with its channel name beside it cannot be mapped by columns. Both the
    // name column and the value column must be present, so an ordinary file that merely has a
    // column called channel is not refused.
    if (long_form && std::find(s.keys.begin(), s.keys.end(), "value") != s.keys.end()) {
        return err("Long-form channel/value telemetry needs alignment before CSV import.");
    }
    for (std::size_t j = 0; j < s.columns; ++j) {
        const std::string& key = s.keys[j];
        if (!(key == "boat" || key == "mmsi" || key == "boatid" || key == "boat_id" || key == "trackid" ||
              key == "track_id" || key == "boat_name")) {
            continue;
        }
        std::set<std::string_view> distinct;
        // This walks the full table and not the sample, because a second boat with few rows could
        // fall between the sampled ones. It stops at the second distinct name.
        for (std::size_t r = table->data_start_row(); r < table->rows.size(); ++r) {
            const CsvRow row = table->rows[r];
            if (j >= row.size()) continue;
            const std::string_view cell = row[j];
            // Blank cells do not count as another boat, nor do header lines repeated further down,
            // whose cell normalizes to the column's own key.
            if (trim_text(cell).empty() || normalize_field_key(cell) == key) continue;
            distinct.insert(cell);
            if (distinct.size() > 1) {
                return err("CSV contains multiple boats or tracks. Split it into one file per boat before importing.");
            }
        }
    }
    Candidates cands = find_candidates(s, anchor);
    FieldOptions options = build_field_options(s, cands);
    Value formats = Value::object();
    formats.set("timestamp", field_formats_of(options.time, {"components", "gps-week-seconds"}));
    formats.set("latitude", field_formats_of(options.lat, {"degrees-hemisphere"}));
    formats.set("longitude", field_formats_of(options.lon, {"degrees-hemisphere"}));
    const Value angle_formats = field_formats_of(options.angle, {});
    for (const char* key : {"cog", "heading", "heel", "pitch"}) formats.set(key, angle_formats);
    const Value optional = angle_bindings(s);

    // Cutting each list to eight bounds the search at 8 * 8 * 8 = 512 combinations. The stable
    // sort keeps detection order among equal scores, so the order of the passes and format tables
    // decides who makes the cut.
    auto sorted_top = [](std::vector<Candidate> list) {
        std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
        if (list.size() > 8) list.resize(8);
        return list;
    };
    const std::vector<Candidate> times = sorted_top(cands.time);
    const std::vector<Candidate> lats = sorted_top(cands.lat);
    const std::vector<Candidate> lons = sorted_top(cands.lon);
    const std::string& source_fp = source.fingerprint();
    const std::string layout_fp = layout_fingerprint(*table);

    std::vector<Combination> combos;
    std::string scratch;
    std::vector<CompiledBinding> ct, cla, clo;
    // Each binding is compiled once here instead of inside the triple loop. The compiled vectors
    // share their indexes with times, lats and lons.
    for (const auto& c : times) ct.push_back(compile_binding(c.binding));
    for (const auto& c : lats) cla.push_back(compile_binding(c.binding));
    for (const auto& c : lons) clo.push_back(compile_binding(c.binding));
    for (std::size_t a = 0; a < times.size(); ++a) {
        for (std::size_t b = 0; b < lats.size(); ++b) {
            for (std::size_t c = 0; c < lons.size(); ++c) {
                const CompiledBinding& t = ct[a];
                const CompiledBinding& la = cla[b];
                const CompiledBinding& lo = clo[c];
                // Latitude and longitude may come from the same columns if the cell holds both and
                // the two formats differ, as with pair-lat and pair-lon. Column 3 as degrees for
                // both coordinates is refused, since it would give the same number twice.
                if (la.columns == lo.columns) {
                    const std::string lf = format_of(&lats[b].binding);
                    const std::string of = format_of(&lons[c].binding);
                    const bool combined = lf == "pair-lat" || lf == "pair-lon" || lf == "wkt-lat" || lf == "wkt-lon";
                    if (!combined || lf == of) continue;
                }
                // A column read as time must not also lead a position binding.
                auto uses = [&](const std::vector<std::size_t>& cols) {
                    return !cols.empty() && std::find(t.columns.begin(), t.columns.end(), cols[0]) != t.columns.end();
                };
                if (uses(la.columns) || uses(lo.columns)) continue;
                // The speed test comes last because it parses sampled rows, while the tests above
                // just compare column numbers.
                if (!speed_plausible(s, t, la, lo, anchor, scratch)) continue;
                Value mapping = base_mapping(source_fp, layout_fp, *table);
                mapping.set("timestamp", times[a].binding);
                mapping.set("latitude", lats[b].binding);
                mapping.set("longitude", lons[c].binding);
                mapping.set("optional", optional);
                apply_time_anchors(mapping, anchor);
                combos.push_back({times[a].score + lats[b].score + lons[c].score, std::move(mapping)});
            }
        }
    }
    std::stable_sort(combos.begin(), combos.end(), [](const Combination& x, const Combination& y) { return x.score > y.score; });
    std::vector<Combination> kept;
    // Walks the ranking from the top and stops at 24 mappings, which become the alternatives in
    // the document.
    for (Combination& c : combos) {
        if (!kept.empty() && kept.back().mapping == c.mapping) continue;
        kept.push_back(std::move(c));
        if (kept.size() == 24) break;
    }
    // Dropping a duplicate compares with the combination right before it in the ranking.
    const bool confident = kept.size() == 1 || (kept.size() > 1 && kept[0].score - kept[1].score > 14);
    // The best mapping is proposed even when it is not clearly ahead, so the user has a starting
    // point. Ready needs a lead of at least 15 points. Dates that fit both day-first and
    // month-first score the same, give a lead of 0 and so end in needs-resolution.
    Value proposed = kept.empty() ? empty_csv_mapping(source_fp, layout_fp, *table) : kept[0].mapping;
    json::Array alternatives;
    for (const Combination& c : kept) alternatives.push_back(c.mapping);
    std::string state = kept.empty() ? "needs-resolution" : confident ? "ready" : "needs-resolution";
    std::string reason = kept.empty() ? "Select timestamp, latitude and longitude columns and formats."
                         : confident ? "Detected from values, chronology and position continuity."
                                     : "More than one interpretation fits. Choose the correct track and time format.";

    const Value evidence = angular_evidence(s, proposed, anchor);
    Value field_options = Value::object();
    field_options.set("timestamp", bindings_array(options.time));
    field_options.set("latitude", bindings_array(options.lat));
    field_options.set("longitude", bindings_array(options.lon));
    // Agreement with the course over the ground says something about course and heading but
    // nothing about heel and pitch, whose options stay in plain column order.
    field_options.set("cog", bindings_array(reordered(options.angle, evidence)));
    field_options.set("heading", bindings_array(reordered(options.angle, evidence)));
    field_options.set("heel", bindings_array(options.angle));
    field_options.set("pitch", bindings_array(options.angle));

    // Preview and time range under the proposed mapping.
    const Value null_value;
    const CompiledBinding pt = compile_binding(member_of(proposed, "timestamp") ? *member_of(proposed, "timestamp") : null_value);
    const CompiledBinding pla = compile_binding(member_of(proposed, "latitude") ? *member_of(proposed, "latitude") : null_value);
    const CompiledBinding plo = compile_binding(member_of(proposed, "longitude") ? *member_of(proposed, "longitude") : null_value);
    json::Array preview;
    // Shows up to 12 of the sampled rows. In files above the sample size these are spread over the
    // file and not its first 12 rows. Rows that fail in one of the three fields are left out, not
    // replaced by later ones.
    for (std::size_t i = 0; i < s.rows.size() && i < 12; ++i) {
        const auto tv = parse_time_binding(pt, s.rows[i], anchor, scratch);
        const auto lav = parse_position_binding(pla, s.rows[i], scratch);
        const auto lov = parse_position_binding(plo, s.rows[i], scratch);
        if (tv && lav && lov) preview.push_back(preview_point(static_cast<double>(*tv), *lav, *lov, true));
    }
    Value range = Value::object();
    auto time_or_null = [&](const CsvRow& row) {
        const auto tv = parse_time_binding(pt, row, anchor, scratch);
        return tv ? Value::signed_integer(*tv) : Value();
    };
    // The sample begins and ends with the first and last data rows, so this is the range by
    // position in the file, not the smallest and largest time. A row that does not parse gives
    // null.
    range.set("firstTimestampMs", time_or_null(s.rows.front()));
    range.set("lastTimestampMs", time_or_null(s.rows.back()));

    Value formats_parameters = Value::object();
    formats_parameters.set("custom", Value::array({Value::string("epochMs"), Value::string("unitMillis")}));
    formats_parameters.set("gps-week-seconds", Value::array({Value::string("gpsUtcOffsetSeconds")}));
    formats_parameters.set("time-only", Value::array({Value::string("anchorMs")}));
    formats_parameters.set("elapsed-s", Value::array({Value::string("anchorMs")}));

    json::Array columns;
    for (const std::string& label : s.labels) columns.push_back(Value::string(label));
    Value doc = Value::object();
    doc.set("contractName", Value::string("TillerwiseCsvInspection"));
    doc.set("contractVersion", Value::unsigned_integer(1));
    doc.set("columns", Value::array(std::move(columns)));
    doc.set("fieldOptions", std::move(field_options));
    doc.set("fieldFormats", std::move(formats));
    doc.set("angularEvidence", evidence);
    doc.set("formatParameters", std::move(formats_parameters));
    doc.set("alternatives", Value::array(std::move(alternatives)));
    doc.set("preview", Value::array(std::move(preview)));
    doc.set("timeRange", std::move(range));
    doc.set("timeAssumption", Value::string(time_assumption(proposed)));
    // The sample may have missed bad rows, so a ready state is put to the test by importing the
    // whole source. If that fails, the import's own message replaces the reason. The proposal is
    // still needed here, so it is moved into the document afterwards, and state and reasons are
    // written last because this step can change them.
    if (state == "ready") {
        auto parsed = import_prepared(source, "preview.csv", anchor, proposed, std::nullopt);
        if (!parsed) {
            state = "needs-resolution";
            reason = std::move(parsed).error();
        } else {
            apply_import_summary(doc, *parsed);
        }
    }
    doc.set("proposedMapping", std::move(proposed));
    doc.set("state", Value::string(state));
    doc.set("reasons", Value::array({Value::string(reason)}));
    return doc;
}

// Turns an error into an unsupported document, so callers of this variant receive a document in
// either case.
Value inspect_prepared(PreparedSource& source, std::optional<int64_t> anchor) {
    auto doc = inspect_interpretations_prepared(source, anchor);
    if (!doc) return unsupported_document(std::move(doc).error());
    return std::move(doc).value();
}

// Applies a mapping chosen by the user. The normal inspection runs first to supply columns and
// options; the whole-file import under the mapping then decides the state. If the import fails,
// state and reasons are overwritten and the rest of the inspection is returned as it was.
Value inspect_with_mapping_prepared(PreparedSource& source, std::optional<int64_t> anchor, Value mapping) {
    apply_time_anchors(mapping, anchor);
    Value doc = inspect_prepared(source, anchor);
    auto parsed = import_prepared(source, "preview.csv", anchor, mapping, std::nullopt);
    if (!parsed) {
        doc.set("state", Value::string("needs-resolution"));
        doc.set("reasons", Value::array({Value::string(std::move(parsed).error())}));
        return doc;
    }
    const NativeParsedImport& log = *parsed;
    const std::size_t n = log.row_count;
    json::Array preview;
    for (std::size_t i = 0; i < n && i < 12; ++i) {
        // Here the rows come from the imported columns, stored as little-endian doubles, so the
        // preview shows the first rows of the result and not a spread sample. A value that cannot
        // be read becomes NaN.
        preview.push_back(preview_point(read_le<double>(log.core_columns.ts, i).value_or(NAN),
                                        read_le<double>(log.core_columns.lat, i).value_or(NAN),
                                        read_le<double>(log.core_columns.lon, i).value_or(NAN), false));
    }
    doc.set("state", Value::string("ready"));
    doc.set("preview", Value::array(std::move(preview)));
    // Has to come before the next line, which moves the mapping into the document.
    doc.set("timeAssumption", Value::string(time_assumption(mapping)));
    doc.set("proposedMapping", std::move(mapping));
    doc.set("reasons", Value::array({Value::string("Selected interpretation validated against the whole file.")}));
    apply_import_summary(doc, log);
    Value validation = Value::object();
    validation.set("parsedRows", Value::unsigned_integer(n));
    validation.set("rejectedRows", number_or_null(member_of(log.diagnostics, "rejectedRows")));
    // Relies on apply_import_summary having just set timeRange with both keys, so neither lookup
    // is null. The pointer refers into doc, and doc is not changed again until the two values have
    // been copied.
    const Value* range = doc.find("timeRange");
    validation.set("firstTimestampMs", *range->find("firstTimestampMs"));
    validation.set("lastTimestampMs", *range->find("lastTimestampMs"));
    Value diagnostics = Value::object();
    diagnostics.set("rejectedRows", number_or_null(member_of(log.diagnostics, "rejectedRows")));
    diagnostics.set("timestampCollisions", number_or_null(member_of(log.diagnostics, "timestampCollisions")));
    validation.set("diagnostics", std::move(diagnostics));
    doc.set("validation", std::move(validation));
    return doc;
}

// Convenience form for raw bytes. The source is created for this one call and refers to the
// caller's span, which must stay valid until the call returns.
Value inspect_universal_csv(std::span<const uint8_t> bytes, std::optional<int64_t> anchor) {
    PreparedSource source(bytes);
    return inspect_prepared(source, anchor);
}

// Like inspect_universal_csv, but a source that cannot be interpreted comes back as an error and
// not as an unsupported document.
Result<Value> inspect_csv_interpretations(std::span<const uint8_t> bytes, std::optional<int64_t> anchor) {
    PreparedSource source(bytes);
    return inspect_interpretations_prepared(source, anchor);
}

// One prepared source serves both the inspection and the import that validates the mapping.
Value inspect_universal_csv_with_mapping(std::span<const uint8_t> bytes, std::optional<int64_t> anchor, Value mapping) {
    PreparedSource source(bytes);
    return inspect_with_mapping_prepared(source, anchor, std::move(mapping));
}

}  // namespace tillerwise::core::imports::universal_csv
