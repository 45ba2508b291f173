/*
 * Turns the text of an events CSV into line observations: the first line is checked for the
 * expected header, the whole text is split into rows, and each row after the header is mapped,
 * normalized and compared with what is already known. A row that can't be used is counted as
 * skipped, while an oversized text, a bad header or an open quote fails the whole import. The
 * header check has to come first, because the import then takes the first parsed row as the header
 * without testing it again.
 */
#include "session/lines/events_csv.hpp"

#include "imports/road/csv_text.hpp"
#include "text/ascii.hpp"
#include "text/datetime_text.hpp"
#include "text/number_text.hpp"

#include <array>
#include <cmath>
#include <set>

namespace tillerwise::core::session {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// The header must hold these names, in any order and possibly among other columns.
constexpr std::array<std::string_view, 6> kColumns = {"type", "text", "latitude", "longitude", "timestamp_utc",
                                                      "start_offset_min"};

// Loops because marks may be repeated; one left over would become part of the first header cell
// and spoil its name.
std::string_view skip_boms(std::string_view text) {
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    return text;
}

bool blank_row(const std::vector<std::string>& row) {
    for (const std::string& cell : row) {
        if (!imports::trim_text(cell).empty()) return false;
    }
    return true;
}

std::string upper_trimmed(std::string_view text) {
    std::string out(imports::trim_text(text));
    for (char& c : out) c = text::to_upper_ascii(c);
    return out;
}

std::optional<double> finite_cell(std::string_view cell) {
    auto v = text::parse_double(imports::trim_text(cell));
    if (v && std::isfinite(*v)) return v;
    return std::nullopt;
}

}  // namespace

// Scans once with a flag for being inside quotes, where commas and line breaks are data and a
// doubled quote stands for one: "a""b" gives a"b. A quote opens a quoted value only while the cell
// is still empty; later in a cell it is kept as an ordinary character, so 5"x stays as it is.
Result<CsvRows> parse_events_csv(std::string_view text) {
    text = skip_boms(text);
    CsvRows rows;
    std::vector<std::string> row;
    std::string cell;
    bool quoted = false;
    auto end_row = [&] {
        row.push_back(std::move(cell));
        cell.clear();
        if (!blank_row(row)) rows.push_back(std::move(row));
        row.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    cell.push_back('"');
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cell.push_back(c);
            }
            continue;
        }
        if (c == ',') {
            row.push_back(std::move(cell));
            cell.clear();
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            end_row();
        } else if (c == '"' && cell.empty()) {
            quoted = true;
        } else {
            cell.push_back(c);
        }
    }
    if (quoted) return err("Events CSV has an unterminated quoted value.");
    // Ends a last line that has no line break. After a final break it adds a row of one empty
    // cell, which the blank-row test drops.
    end_row();
    return rows;
}

// Parses the first line alone, so an open quote further down does not affect the answer. Names are
// compared trimmed and in lower case, and a blank first line gives false.
bool inspect_events_csv(std::string_view text) {
    text = skip_boms(text);
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto rows = parse_events_csv(line);
    if (!rows || rows->empty()) return false;
    std::set<std::string, std::less<>> names;
    for (const std::string& cell : rows->front()) names.insert(text::trimmed_lower_ascii(cell));
    for (std::string_view column : kColumns) {
        if (!names.count(column)) return false;
    }
    return true;
}

// Rounds the time to milliseconds and the position to millionths of a degree, so a latitude of
// 12.5 is written as 12500000. An absent coordinate is written as 0.
std::string events_csv_duplicate_key(const lines::LineObservation& o) {
    return o.kind + "|" + o.side.value_or("") + "|" + lines::i64_text(lines::round_i64(o.ts_ms)) + "|" +
           lines::i64_text(o.lat ? lines::round_i64(*o.lat * 1000000.0) : 0) + "|" + lines::i64_text(o.lon ? lines::round_i64(*o.lon * 1000000.0) : 0);
}

Result<EventsCsvImport> import_events_csv(std::string_view text, const std::vector<lines::LineObservation>& stored) {
    if (text.size() > kEventsCsvMaxBytes) return err("Events CSV is larger than 5 MB.");
    if (!inspect_events_csv(text)) return err("Events CSV is missing its WakeLogger header.");
    auto rows = parse_events_csv(text);
    if (!rows) return Err{std::move(rows).error()};

    const std::vector<std::string>& header = rows->front();
    auto column = [&](std::string_view name) {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (text::trimmed_lower_ascii(header[i]) == name) return i;
        }
        return header.size();
    };
    const std::size_t type_col = column("type");
    const std::size_t time_col = column("timestamp_utc");
    const std::size_t lat_col = column("latitude");
    const std::size_t lon_col = column("longitude");
    const std::size_t text_col = column("text");

    std::set<std::string, std::less<>> seen_ids;
    std::set<std::string, std::less<>> seen_keys;
    // Both sets start with the stored observations and grow with each admitted row, so a repeat
    // within the file counts as a duplicate too.
    for (const lines::LineObservation& o : stored) {
        seen_ids.insert(o.id);
        seen_keys.insert(events_csv_duplicate_key(o));
    }
    EventsCsvImport out;
    for (std::size_t r = 1; r < rows->size(); ++r) {
        const auto& row = (*rows)[r];
        // Rows may be shorter than the header; the cells they lack read as empty.
        auto cell = [&](std::size_t c) -> std::string_view { return c < row.size() ? std::string_view(row[c]) : ""; };
        if (type_col >= row.size()) {
            ++out.admission.skipped;
            continue;
        }
        const std::string type = upper_trimmed(row[type_col]);
        lines::LineObservation o;
        if (type == "PIN") {
            o.kind = std::string(lines::kStartLineEnd);
            o.side = "port";
        } else if (type == "RC") {
            o.kind = std::string(lines::kStartLineEnd);
            o.side = "starboard";
        } else if (type == "START_TIME") {
            o.kind = std::string(lines::kStartSignal);
        } else {
            ++out.admission.skipped;
            continue;
        }
        const auto t = text::parse_iso_datetime_ms(imports::trim_text(cell(time_col)));
        if (!t) {
            ++out.admission.skipped;
            continue;
        }
        if (o.side) {
            o.lat = finite_cell(cell(lat_col));
            o.lon = finite_cell(cell(lon_col));
        }
        o.contract_name = std::string(lines::kLineObservationContractName);
        o.contract_version = 1;
        o.ts_ms = o.created_at_ms = o.updated_at_ms = static_cast<double>(*t);
        o.note = std::string(imports::trim_text(cell(text_col)));
        o.source_identity = "wakelogger_events_csv";
        o.provider = "wakelogger";
        o.source_mode = "events_csv";
        o.imported = true;
        o.revision = 1;
        auto normalized = lines::normalize_observation(std::move(o));
        if (!normalized) {
            ++out.admission.skipped;
            continue;
        }
        // Nothing above sets the id, so it is read only after normalization, and the key is built
        // from the same normalized values.
        std::string key = events_csv_duplicate_key(*normalized);
        if (seen_ids.count(normalized->id) || seen_keys.count(key)) {
            ++out.admission.duplicates;
            continue;
        }
        seen_ids.insert(normalized->id);
        seen_keys.insert(std::move(key));
        out.observations.push_back(std::move(*normalized));
    }
    // A file that brings only duplicates still succeeds with an imported count of 0, so repeating
    // an import is not an error.
    if (out.observations.empty() && out.admission.duplicates == 0) {
        return err("Events CSV contains no supported RC, PIN, or START_TIME rows.");
    }
    out.admission.recognized = true;
    out.admission.imported = out.observations.size();
    return out;
}

}  // namespace tillerwise::core::session
