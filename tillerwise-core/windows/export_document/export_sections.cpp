// The section builders of the export document: each reads a window payload's JSON value and the
// request's options, shows every text through json_value_text, and never fails.

#include "windows/export_document/export_document.hpp"

#include "export_document/values_sort_keys.hpp"
#include "model/metric_display.hpp"
#include "text/ascii.hpp"
#include "text/fixed_decimal.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

namespace tillerwise::core::windows {

using namespace model;

namespace {

// Looks a key up only on an object, so a value of another shape gives null instead of a lookup on
// the wrong type. The other member readers go through it, which lets the builders take incomplete
// payloads.
const json::Value* member_of(const json::Value& value, std::string_view key) {
    return value.is_object() ? value.find(key) : nullptr;
}

// Passes a null pointer on when the member is absent, so a missing text and an empty one look the
// same to callers.
std::string member_text(const json::Value& value, std::string_view key) {
    return json_value_text(member_of(value, key));
}

// Strings holding digits do not count as numbers here. A NaN or infinite value is dropped too, so
// a present result can be formatted or compared without a further check.
std::optional<double> finite_member(const json::Value& value, std::string_view key) {
    const json::Value* v = member_of(value, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    const double d = v->to_double();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

bool member_is_true(const json::Value& value, std::string_view key) {
    const json::Value* v = member_of(value, key);
    return v != nullptr && v->as_bool();
}

const json::Array& member_list(const json::Value& value, std::string_view key) {
    const json::Value* v = member_of(value, key);
    // Static because the function returns a reference: the empty list must outlive the call.
    // Callers can loop over the result even when the member is missing or not an array.
    static const json::Array kEmpty;
    return v != nullptr && v->is_array() ? v->as_array() : kEmpty;
}

// The option's boolean, or `fallback` when absent or not a boolean.
bool option_flag(const json::Value& options, std::string_view key, bool fallback) {
    const json::Value* v = member_of(options, key);
    return v != nullptr && v->is_bool() ? v->as_bool() : fallback;
}

// Only the test uses the trimmed text. A name such as " Aura " comes back with its spaces, while "
// " becomes "Unnamed".
std::string team_or_unnamed(std::string text) {
    if (text::trim_unicode_whitespace(text).empty()) return "Unnamed";
    return text;
}

// The values query and the text it is searched in both pass through here, which makes the search
// ignore ASCII case.
std::string lower_ascii(std::string text) {
    for (char& c : text) c = text::to_lower_ascii(c);
    return text;
}

// Overwrites the colour of the cells present at the time of the call, so call it after the last
// cell is pushed. An empty colour clears what was there.
void colour_cells(ExportRow& row, const std::optional<std::string>& colour) {
    for (ExportCell& cell : row.cells) cell.text_color = colour;
}

// XY correlations.

ExportRow xy_correlation_row(std::string label, const json::Value& stats, const std::optional<std::string>& colour) {
    // The cells follow the order of the section's columns: boat, correlation, samples. The
    // correlation is shown with two decimals but its number is kept unrounded, so 0.8765 shows as
    // "0.88" and still carries 0.8765.
    ExportRow row;
    const std::optional<double> correlation = finite_member(stats, "correlation");
    row.cells.push_back(ExportCell::make(std::move(label), std::nullopt, "boat"));
    row.cells.push_back(
        ExportCell::make(correlation ? text::format_fixed(*correlation, 2) : std::string(), correlation, "metric"));
    row.cells.push_back(ExportCell::make(member_text(stats, "sampleCount"), finite_member(stats, "sampleCount"), "number"));
    colour_cells(row, colour);
    return row;
}

}  // namespace

// Returns exactly one section, which has no rows when both options are off or no correlation is
// finite.
std::vector<ExportSection> build_xy_correlation_section(const json::Value& payload, const json::Value& options) {
    ExportSection section;
    section.id = "correlations";
    section.columns = {ExportColumn::make("boat", "Boat"), ExportColumn::make("correlation", "Correlation"),
                       ExportColumn::make("samples", "Samples")};
    if (option_flag(options, "showOverallCorrelation", true)) {
        const json::Value* overall = member_of(payload, "overallStats");
        if (overall != nullptr && finite_member(*overall, "correlation")) {
            section.rows.push_back(xy_correlation_row("All boats", *overall, std::nullopt));
        }
    }
    if (option_flag(options, "showBoatCorrelation", true)) {
        for (const json::Value& series : member_list(payload, "series")) {
            const json::Value* stats = member_of(series, "stats");
            // A series without a finite correlation gets no row at all, rather than a row with an
            // empty cell.
            if (stats == nullptr || !finite_member(*stats, "correlation")) continue;
            section.rows.push_back(xy_correlation_row(team_or_unnamed(member_text(series, "teamName")), *stats,
                                                      boat_color_for_log(options, member_text(series, "logId"))));
        }
    }
    const json::Value* x = member_of(payload, "xAxis");
    const json::Value* y = member_of(payload, "yAxis");
    // The separator is written even if an axis or its label is missing, so the title is never
    // empty.
    section.title = (x != nullptr ? member_text(*x, "label") : std::string()) + " \u00d7 " +
                    (y != nullptr ? member_text(*y, "label") : std::string());
    return {std::move(section)};
}

namespace {

// Race.

ExportCell race_log_cell(const json::Array& cells, const std::string& log_id, const std::optional<std::string>& colour) {
    // The dash stays when no cell of the row belongs to this log, so the row keeps its full width.
    // The first cell with a matching log id wins.
    ExportCell out = ExportCell::make("-", std::nullopt, "metric");
    for (const json::Value& cell : cells) {
        if (member_text(cell, "logId") != log_id) continue;
        std::string token = "metric";
        const std::string sign = member_text(cell, "sign");
        // The baseline flag outranks the sign: a baseline cell marked "positive" still gets the
        // token "baseline". A sign other than "positive" or "negative" leaves "metric".
        if (member_is_true(cell, "baseline")) token = "baseline";
        else if (sign == "positive" || sign == "negative") token = sign;
        out = ExportCell::make(member_text(cell, "displayValue"), finite_member(cell, "value"), std::move(token));
        break;
    }
    out.text_color = colour;
    return out;
}

// Builds one column per entry of "logIds" after the leading "Metric" column. The lists ids and
// colours grow together, so index i in both stands for column i + 1.
ExportSection race_section_from_payload(const json::Value& section, const json::Array& logs, const json::Value& options) {
    ExportSection out;
    out.id = member_text(section, "id");
    out.title = member_text(section, "title");
    out.columns.push_back(ExportColumn::make("metric", "Metric"));
    std::vector<std::string> ids;
    std::vector<std::optional<std::string>> colours;
    for (const json::Value& id_value : member_list(section, "logIds")) {
        std::string id = json_value_text(&id_value);
        // The id serves as heading when no log in the payload carries it. Once a log matches, its
        // name is used even if that is empty.
        std::string label = id;
        for (const json::Value& log : logs) {
            if (member_text(log, "logId") == id) {
                label = member_text(log, "name");
                break;
            }
        }
        // The id is copied into the column here because the original is moved into ids at the end
        // of the loop body. The colour is likewise saved before the column is moved away.
        ExportColumn column = ExportColumn::make(id, std::move(label));
        column.text_color = boat_color_for_log(options, id);
        colours.push_back(column.text_color);
        out.columns.push_back(std::move(column));
        ids.push_back(std::move(id));
    }
    for (const json::Value& row : member_list(section, "rows")) {
        ExportRow r;
        r.cells.push_back(ExportCell::make(member_text(row, "label"), std::nullopt, "label"));
        const json::Array& cells = member_list(row, "cells");
        // Cells are looked up by log id, not by position, so the payload may list them in another
        // order or leave some out. Each row ends up with one label plus ids.size() cells.
        for (std::size_t i = 0; i < ids.size(); ++i) r.cells.push_back(race_log_cell(cells, ids[i], colours[i]));
        out.rows.push_back(std::move(r));
    }
    return out;
}

}  // namespace

// Gives one section per entry of the payload's "sections", so the result is empty when that list
// is missing. The logs are shared by all sections for their column names.
std::vector<ExportSection> build_race_sections(const json::Value& payload, const json::Value& options) {
    std::vector<ExportSection> out;
    const json::Array& logs = member_list(payload, "logs");
    for (const json::Value& section : member_list(payload, "sections")) {
        out.push_back(race_section_from_payload(section, logs, options));
    }
    return out;
}

std::vector<ExportSection> build_segments_section(const json::Value& payload, const json::Value& options) {
    ExportSection section;
    section.id = "segments";
    const json::Value* metric = member_of(payload, "metric");
    // A present but null "metric" must not count as one; title and units then stay empty.
    const bool has_metric = metric != nullptr && metric->is_object();
    const std::string units = has_metric ? member_text(*metric, "units") : std::string();
    section.title = has_metric ? member_text(*metric, "label") : std::string();
    section.columns.push_back(ExportColumn::make("boat", "Boat"));
    for (const json::Value& duration : member_list(payload, "durations")) {
        section.columns.push_back(
            ExportColumn::make(member_text(duration, "durationMs"), member_text(duration, "label"), units));
    }
    for (const json::Value& row : member_list(payload, "rows")) {
        ExportRow r;
        r.cells.push_back(ExportCell::make(team_or_unnamed(member_text(row, "teamName")), std::nullopt, "boat"));
        // Cells are placed by position, with no check against the durations. The payload must list
        // them in the order of "durations" for the values to stand under the right headings.
        for (const json::Value& cell : member_list(row, "cells")) {
            const json::Value* segment = member_of(cell, "segment");
            if (segment != nullptr && segment->is_object()) {
                std::string text = member_text(*segment, "displayValue");
                // An empty display text becomes a dash, but the number is still passed along with
                // it.
                r.cells.push_back(
                    ExportCell::make(text.empty() ? "-" : std::move(text), finite_member(*segment, "value"), "metric"));
            } else {
                r.cells.push_back(ExportCell::make("-", std::nullopt, "metric"));
            }
        }
        // Runs after the cell loop so that the boat's colour reaches the whole row.
        colour_cells(r, boat_color_for_log(options, member_text(row, "logId")));
        section.rows.push_back(std::move(r));
    }
    return {std::move(section)};
}

namespace {

// Start.

struct StartColumnSpec {
    // Serves both as the column id and as the name of the member read from each payload row.
    std::string_view key;
    std::string_view label;
    std::string_view units;  // "speed" for the speed unit
    // Used only for numeric columns; the tokens "boat" and "text" bypass number formatting.
    int decimals;
    // Also selects how the cell is built: "boat" and "text" copy the member's text, while other
    // tokens go through start_number_cell.
    std::string_view token;
};

// The headings and the cells of each row are both produced by walking this table, so reordering or
// adding an entry keeps them aligned. The "valueAtGun" column is not listed because its label,
// units and digits come from the payload.
constexpr StartColumnSpec kStartColumns[] = {
    {"rank", "Rank", "", 0, "number"},
    {"teamName", "Boat", "", 0, "boat"},
    {"lineDistAtGunCog", "COG", "m", 1, "metric"},
    {"lineDistAtGunHdg", "HDG", "m", 1, "metric"},
    {"distanceBasisLabel", "Basis", "", 0, "text"},
    {"lineTimeSec", "Line Time", "s", 1, "metric"},
    {"dtlAt0", "Gun", "m", 1, "metric"},
    {"dtlAt0TimeSec", "Gun time", "s", 1, "metric"},
    {"dtlAt30s", "+30 s", "m", 0, "metric"},
    {"dtlAt30sTimeSec", "+30 s time", "s", 1, "metric"},
    {"dtlAt60s", "+60 s", "m", 0, "metric"},
    {"dtlAt60sTimeSec", "+60 s time", "s", 1, "metric"},
    {"biasUsedM", "Bias Used", "m", 1, "metric"},
    {"sogAtGun", "SOG @0", "speed", 1, "metric"},
    {"cogAtGun", "COG @0", "\u00b0", 1, "metric"},
    {"headingAtGun", "Heading @0", "\u00b0", 1, "metric"},
    {"vmgAtGun", "VMG @0", "speed", 1, "metric"},
    {"vmcAtGun", "VMC @0", "speed", 1, "metric"},
};

// Yields only a label; no value is converted, so the payload's speeds must already be in this
// unit. Text that parses to no unit falls through to "kn".
std::string_view start_speed_label(std::string_view speed_unit) {
    const std::optional<SpeedUnit> unit = parse_speed_unit_alias(speed_unit);
    if (unit == SpeedUnit::kmh) return "km/h";
    if (unit == SpeedUnit::ms) return "m/s";
    return "kn";
}

// Formats the text with the given decimals and appends the units after a space, but stores the
// unrounded number. With one decimal and "m", 3.14159 shows as "3.1 m" and carries 3.14159. A
// missing or non-finite number gives a dash without a number.
ExportCell start_number_cell(const json::Value& row, std::string_view key, int decimals, std::string_view units,
                             std::string_view token) {
    const std::optional<double> number = finite_member(row, key);
    if (!number) return ExportCell::make("-", std::nullopt, std::string(token));
    std::string text = text::format_fixed(*number, decimals);
    if (!units.empty()) text += " " + std::string(units);
    return ExportCell::make(std::move(text), number, std::string(token));
}

}  // namespace

std::vector<ExportSection> build_start_section(const json::Value& payload, std::string_view speed_unit,
                                               const json::Value& options) {
    std::string value_label = "Value";
    std::string value_units;
    int value_digits = 1;
    const json::Value* formatting = member_of(payload, "valueFormatting");
    if (formatting != nullptr && formatting->is_object()) {
        // An empty label keeps the default "Value", so the column always has a heading.
        if (std::string label = member_text(*formatting, "label"); !label.empty()) value_label = std::move(label);
        value_units = member_text(*formatting, "units");
        const json::Value* digits = formatting->find("digits");
        const double d = digits != nullptr && digits->is_number() ? digits->to_double() : -1.0;
        // Only a whole, non-negative digit count is taken: 2 replaces the default, while 1.5 or a
        // missing count (read as -1) leaves one digit. The cap is applied before the cast because
        // converting a double beyond the int range is undefined.
        if (d >= 0 && std::floor(d) == d) value_digits = static_cast<int>(std::min(d, 65535.0));
    }
    const std::string_view speed = start_speed_label(speed_unit);
    ExportSection section;
    section.id = "start-table";
    for (const StartColumnSpec& spec : kStartColumns) {
        section.columns.push_back(ExportColumn::make(std::string(spec.key), std::string(spec.label),
                                                     std::string(spec.units == "speed" ? speed : spec.units)));
    }
    section.columns.push_back(ExportColumn::make("valueAtGun", value_label, value_units));
    for (const json::Value& row : member_list(payload, "rows")) {
        ExportRow r;
        for (const StartColumnSpec& spec : kStartColumns) {
            if (spec.token == "boat" || spec.token == "text") {
                r.cells.push_back(ExportCell::make(member_text(row, spec.key), std::nullopt, std::string(spec.token)));
            } else {
                r.cells.push_back(start_number_cell(row, spec.key, spec.decimals,
                                                    spec.units == "speed" ? speed : spec.units, spec.token));
            }
        }
        // Pushed last to match the column added after the table's own columns.
        r.cells.push_back(start_number_cell(row, "valueAtGun", value_digits, value_units, "metric"));
        colour_cells(r, boat_color_for_log(options, member_text(row, "logId")));
        section.rows.push_back(std::move(r));
    }
    return {std::move(section)};
}

namespace {

// Values.

struct ValuesFilter {
    // An empty string switches its condition off. The query must already be in lower case, since
    // the text it is compared with is.
    std::string query;
    std::string log_id;
    std::string storage;
    std::string derived;
    bool defined_only = false;
};

// Maps the choice "all" to the empty string, which means no filter. The query is not read through
// this, so typing "all" there searches for that word.
std::string values_filter_text(const json::Value& options, std::string_view key) {
    std::string text = member_text(options, key);
    return text == "all" ? std::string() : text;
}

std::string_view defined_label(const json::Value& row) { return member_is_true(row, "defined") ? "Defined" : "Default"; }

// Joins the parts with spaces into one lower-case string, so a query can span neighbouring fields.
// Key "bsp", name "Boat Speed" and units "kn" begin "bsp boat speed kn", which the query "speed
// kn" matches.
std::string values_search_text(const json::Value& row, const std::map<std::string, std::string>& labels) {
    std::string out;
    auto add = [&](std::string_view part) {
        if (!out.empty()) out += ' ';
        out += part;
    };
    for (std::string_view key : {"key", "displayName", "units", "storage", "derived", "pointMode"}) add(member_text(row, key));
    add(defined_label(row));
    std::string logs;
    for (const json::Value& id : member_list(row, "logIds")) {
        const auto found = labels.find(json_value_text(&id));
        // Ids without an entry in "logOptions" add nothing to the search text, though the log
        // filter can still match them by id.
        if (found == labels.end()) continue;
        if (!logs.empty()) logs += ' ';
        logs += found->second;
    }
    add(logs);
    std::string flags;
    for (const json::Value& flag : member_list(row, "flags")) {
        if (!flags.empty()) flags += ' ';
        flags += json_value_text(&flag);
    }
    add(flags);
    return lower_ascii(std::move(out));
}

// A row must pass every active condition. The query is a plain substring test; the others compare
// whole texts exactly.
bool values_row_matches(const ValuesFilter& filter, const std::map<std::string, std::string>& labels,
                        const json::Value& row) {
    if (!filter.query.empty() && values_search_text(row, labels).find(filter.query) == std::string::npos) return false;
    if (!filter.log_id.empty()) {
        const json::Array& ids = member_list(row, "logIds");
        // On an empty list none_of is true, so a row without log ids is rejected whenever a log is
        // chosen.
        if (std::none_of(ids.begin(), ids.end(), [&](const json::Value& id) { return json_value_text(&id) == filter.log_id; })) {
            return false;
        }
    }
    if (!filter.storage.empty() && member_text(row, "storage") != filter.storage) return false;
    if (!filter.derived.empty() && member_text(row, "derived") != filter.derived) return false;
    return !filter.defined_only || member_is_true(row, "defined");
}

// The member whose text a sort key orders by.
std::string_view values_sort_member(std::string_view key) {
    // Translates the column ids whose payload member has a different name. Other keys, such as
    // "units", are already member names and pass through unchanged.
    if (key == "mode") return "pointMode";
    if (key == "display") return "displayName";
    if (key == "stored") return "storedCount";
    if (key == "memory") return "memoryBytes";
    if (key == "logs") return "logCount";
    return key;
}

// -1, 0 or 1 in ascending order; the caller reverses it for descending.
int compare_values_rows(const json::Value& a, const json::Value& b, std::string_view key) {
    const std::optional<double> na = export_document::values_row_numeric_sort_value(a, key);
    const std::optional<double> nb = export_document::values_row_numeric_sort_value(b, key);
    // Numbers decide only when both rows have one; otherwise both are compared as lower-case text.
    // Equal numbers skip the text comparison and go straight to the tie-break.
    if (na && nb) {
        if (*na != *nb) return *na < *nb ? -1 : 1;
    } else {
        const std::string ta = lower_ascii(member_text(a, values_sort_member(key)));
        const std::string tb = lower_ascii(member_text(b, values_sort_member(key)));
        if (ta != tb) return ta < tb ? -1 : 1;
    }
    // Ties are broken by the row's "key", compared with case. Because this is part of the result,
    // a descending sort reverses the order of tied rows too.
    const std::string ka = member_text(a, "key"), kb = member_text(b, "key");
    return ka == kb ? 0 : ka < kb ? -1 : 1;
}

// Scales by 1024 and shows one decimal from KB upwards: 1536 gives "1.5 KB". Missing sizes and
// negative ones show as "0 B".
std::string values_memory_text(const json::Value& row) {
    const std::optional<double> bytes = finite_member(row, "memoryBytes");
    if (!bytes) return "0 B";
    double v = std::max(*bytes, 0.0);
    if (v < 1024) return text::format_fixed(std::round(v), 0) + " B";
    static constexpr std::string_view kUnits[] = {" KB", " MB", " GB"};
    std::size_t unit = 0;
    v /= 1024;
    // The bound on unit keeps the index inside the three names, so larger sizes stay in GB: 1024
    // GB shows as "1024.0 GB".
    while (v >= 1024 && unit < 2) {
        v /= 1024;
        ++unit;
    }
    return text::format_fixed(v, 1) + std::string(kUnits[unit]);
}

std::optional<double> decimal_of(const std::string& text) {
    const std::optional<double> v = text::parse_double(text);
    return v && std::isfinite(*v) ? v : std::nullopt;
}

// The order of texts must match kColumns in build_values_section, and the index tests below depend
// on the same order.
std::vector<ExportCell> values_row_cells(const json::Value& row) {
    const json::Value* stored = member_of(row, "storedCount");
    std::string flags(defined_label(row));
    for (const json::Value& flag : member_list(row, "flags")) flags += ", " + json_value_text(&flag);
    std::string texts[] = {member_text(row, "logCount"),
                           member_text(row, "key"),
                           member_text(row, "displayName"),
                           member_text(row, "units"),
                           member_text(row, "storage"),
                           member_text(row, "derived"),
                           member_text(row, "points"),
                           stored != nullptr && !stored->is_null() ? json_value_text(stored) : std::string("\u2013"),
                           values_memory_text(row),
                           member_text(row, "pointMode"),
                           std::move(flags)};
    std::vector<ExportCell> cells;
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        // Indexes 0, 6, 7 and 8 are logs, points, stored and memory. Memory is marked numeric but
        // gets no sort number, as its text carries a unit such as "1.5 KB".
        const bool numeric = i == 0 || i == 6 || i == 7 || i == 8;
        // Must be read before the next line moves the text away. The dash shown for a missing or
        // null stored count is no number, so that cell has no sort value.
        const std::optional<double> sort = i == 0 || i == 6 || i == 7 ? decimal_of(texts[i]) : std::nullopt;
        cells.push_back(ExportCell::make(std::move(texts[i]), sort, numeric ? "number" : "text"));
    }
    return cells;
}

}  // namespace

// Filters first, then sorts, then builds cells, so rows that are filtered out are never formatted.
std::vector<ExportSection> build_values_section(const json::Value& payload, const json::Value& options) {
    std::map<std::string, std::string> labels;
    for (const json::Value& option : member_list(payload, "logOptions")) {
        labels[member_text(option, "logId")] = member_text(option, "label");
    }
    ValuesFilter filter;
    filter.query = lower_ascii(member_text(options, "query"));
    filter.log_id = values_filter_text(options, "logId");
    filter.storage = values_filter_text(options, "storage");
    filter.derived = values_filter_text(options, "derived");
    filter.defined_only = option_flag(options, "definedOnly", false);
    std::string sort_key = member_text(options, "sortKey");
    if (sort_key.empty()) sort_key = "key";
    // Any text other than "desc", including none, means ascending.
    const bool descending = member_text(options, "sortDirection") == "desc";

    // Holds pointers into the payload's own array, so sorting moves no JSON values. They stay
    // valid because the payload is not changed here.
    std::vector<const json::Value*> rows;
    for (const json::Value& row : member_list(payload, "rows")) {
        if (values_row_matches(filter, labels, row)) rows.push_back(&row);
    }
    std::stable_sort(rows.begin(), rows.end(), [&](const json::Value* a, const json::Value* b) {
        const int c = compare_values_rows(*a, *b, sort_key);
        // Descending tests c > 0 rather than negating the ascending test: equal rows must compare
        // false both ways, as the sort requires. Rows equal even in key keep their payload order.
        return descending ? c > 0 : c < 0;
    });

    ExportSection section;
    section.id = "values";
    // These ids are also the names accepted as "sortKey"; values_sort_member maps those that
    // differ from the payload's members.
    constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
        {"logs", "Logs"},       {"key", "Key"},       {"display", "Display"}, {"units", "Units"},
        {"storage", "Storage"}, {"derived", "Source"}, {"points", "Points"},  {"stored", "Stored"},
        {"memory", "Memory"},   {"mode", "Point mode"}, {"flags", "Flags"}};
    for (const auto& [key, label] : kColumns) section.columns.push_back(ExportColumn::make(std::string(key), std::string(label)));
    for (const json::Value* row : rows) section.rows.push_back(ExportRow{"data", values_row_cells(*row)});
    return {std::move(section)};
}

std::string format_utc_timestamp_ms(double ms) {
    const double rounded = std::round(ms);  // halves away from zero
    // The clamp keeps the value within int64_t, since casting a larger double is undefined.
    const int64_t total = static_cast<int64_t>(std::clamp(rounded, -9.2e18, 9.2e18));
    int64_t days = total / 86400000;
    int64_t rest = total % 86400000;
    // Integer division truncates towards zero, so times before 1970 leave a negative remainder.
    // For -1 ms, days 0 and rest -1 become days -1 and rest 86399999, which prints 1969-12-31
    // 23:59:59.999.
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    // Civil date of a day count from 1970-01-01 (proleptic Gregorian).
    const int64_t z = days + 719468;
    // An era is 400 Gregorian years, or 146097 days. The adjustment for negative z makes the
    // division round down, so doe stays within 0 to 146096. Day 0 of 1970 gives z = 719468, era 4
    // and doe 135080.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Removes the leap days before dividing by 365, giving a year of the era from 0 to 399. For
    // doe 135080 it is (135080 - 92 + 3 - 0) / 365 = 369, and the next line gives day 306 of that
    // year.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Years are counted from 1 March here, which puts the leap day at the very end. Day 306 gives
    // mp 10 and day 1, and the next lines turn mp 10 into January.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year:
    // 369 + 1600 + 1 = 1970.
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld UTC",
                  static_cast<long long>(year), static_cast<long long>(month), static_cast<long long>(day),
                  static_cast<long long>(rest / 3600000), static_cast<long long>(rest / 60000 % 60),
                  static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
    return buffer;
}

namespace {

// Maneuvers.

ExportCell maneuver_cell(const json::Value& row, std::string_view key, const json::Value& options) {
    // The keys "count", "time" and "boat" are read from the row itself; other keys are searched in
    // the row's "cells", where the first match wins.
    if (key == "count") return ExportCell::make(member_text(row, "count"), finite_member(row, "count"), "number");
    if (key == "time") {
        const std::optional<double> ts = finite_member(row, "eventTs");
        const json::Value* labels = member_of(options, "timeLabelsByEventId");
        std::string text = labels != nullptr ? member_text(*labels, member_text(row, "eventId")) : std::string();
        // A label given in the options for this event wins over the UTC text; without a label or a
        // timestamp a dash is shown. The cell carries the raw timestamp in each case, so ordering
        // does not depend on the label.
        if (text.empty()) text = ts ? format_utc_timestamp_ms(*ts) : std::string("-");
        return ExportCell::make(std::move(text), ts, "timestamp");
    }
    if (key == "boat") return ExportCell::make(team_or_unnamed(member_text(row, "teamName")), std::nullopt, "boat");
    for (const json::Value& cell : member_list(row, "cells")) {
        if (member_text(cell, "key") != key) continue;
        std::string text = member_text(cell, "displayValue");
        return ExportCell::make(text.empty() ? "-" : std::move(text), finite_member(cell, "numericValue"), "metric");
    }
    return ExportCell::make("-", std::nullopt, "metric");
}

}  // namespace

// The summary and the list share this code and differ in the payload lists they read and in the
// two extra flag columns.
std::vector<ExportSection> build_maneuvers_section(const json::Value& payload, bool summary,
                                                   const json::Value& options) {
    ExportSection section;
    section.id = summary ? "summary" : "list";
    section.title = member_text(payload, "filterContextLabel");
    section.columns.push_back(ExportColumn::make("index", "#"));
    if (!summary) {
        section.columns.push_back(ExportColumn::make("selected", "Selected"));
        section.columns.push_back(ExportColumn::make("alternateColor", "Alt colour"));
    }
    // Keeps the payload's column order so that each row can be filled by key below.
    std::vector<std::string> keys;
    for (const json::Value& column : member_list(payload, summary ? "overallColumns" : "detailColumns")) {
        keys.push_back(member_text(column, "key"));
        section.columns.push_back(ExportColumn::make(keys.back(), member_text(column, "label"), member_text(column, "units")));
    }
    const json::Array& rows = member_list(payload, summary ? "overallRows" : "detailRows");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ExportRow r;
        // Numbers the rows from 1 in payload order; nothing is sorted or filtered here.
        r.cells.push_back(ExportCell::make(std::to_string(i + 1), static_cast<double>(i + 1), "number"));
        // Must follow the same condition as the "Selected" and "Alt colour" headings above, or the
        // later cells would shift under the wrong columns.
        if (!summary) {
            r.cells.push_back(ExportCell::make(member_is_true(rows[i], "selected") ? "Yes" : "No", std::nullopt, "boolean"));
            r.cells.push_back(
                ExportCell::make(member_is_true(rows[i], "alternateColor") ? "Yes" : "No", std::nullopt, "boolean"));
        }
        for (const std::string& key : keys) r.cells.push_back(maneuver_cell(rows[i], key, options));
        section.rows.push_back(std::move(r));
    }
    return {std::move(section)};
}

}  // namespace tillerwise::core::windows
