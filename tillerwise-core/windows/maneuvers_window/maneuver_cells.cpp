// The cells of the maneuvers window: values read from an event, their display texts under the
// column kinds and speed units, the overall aggregates and the row orders.

#include "base/total_order.hpp"
#include "model/numeric_presentation.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "windows/maneuvers_window/maneuver_events.hpp"
#include "windows/maneuvers_window/maneuvers_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::windows {

using namespace model;

namespace {

// These kinds carry text instead of a number: the formatter hands their text back unchanged, and
// an overall cell looks for agreement between rows instead of an average or median.
bool is_maneuver_text_kind(std::string_view kind) {
    return kind == "text" || kind == "direction" || kind == "sailgp_mode";
}

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool maneuver_key_ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Halves go towards positive infinity, so 2.5 gives 3 and -2.5 gives -2.
int64_t maneuver_round_half_up(double x) {
    const double r = std::floor(x + 0.5);
    // As a double this literal is 2^63, one more than int64_t can hold, so >= catches each value
    // too large for the cast below, which would be undefined for it.
    if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

// Fixed decimals with trailing zeros (and a bare point) removed.
std::string maneuver_trimmed_decimals(double x, uint64_t decimals) {
    std::string text = format_numeric_text(decimals, false, x);
    // Without a point the zeros are significant ("100" would shrink to "1"), and with an exponent
    // they may belong to it ("1.5e10" would become "1.5e1").
    if (text.find('.') == std::string::npos || text.find('e') != std::string::npos) return text;
    while (!text.empty() && text.back() == '0') text.pop_back();
    // A text such as "3.00" has lost its zeros by now and still ends in the point; "3.50" stops at
    // "3.5".
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// The decimals depend on the speed after unit conversion: two up to and including 100, one above.
// Trailing zeros stay, unlike in maneuver_trimmed_decimals.
std::string maneuver_speed_text(double x) { return format_numeric_text(std::fabs(x) <= 100 ? 2 : 1, false, x); }

// The event's text under the key: at its top level, else in "values".
std::string maneuver_event_text(const json::Value& event, std::string_view key) {
    // A top-level member that is not a string does not end the search; "values" is still tried.
    if (const json::Value* v = event.find(key); v != nullptr && v->is_string()) return v->as_string();
    const json::Value* values = event.find("values");
    if (const json::Value* v = values != nullptr && values->is_object() ? values->find(key) : nullptr;
        v != nullptr && v->is_string()) {
        return v->as_string();
    }
    return {};
}

// `label` is read only when `transitionLabel` is absent. A `transitionLabel` that is present but
// not a string gives an empty text, without a second try.
std::string maneuver_transition_text(const json::Value& event) {
    const json::Value* v = event.find("transitionLabel");
    if (v == nullptr) v = event.find("label");
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// The stored number is rounded with halves away from zero, so 1.5 counts as 2 and gives "H1". A
// missing number or one that rounds outside 1 to 3 gives an empty text.
std::string maneuver_sailgp_mode_text(std::optional<double> x) {
    if (!x) return {};
    const double r = std::round(*x);
    return r == 1 ? "H2" : r == 2 ? "H1" : r == 3 ? "F" : "";
}

// The first cell with the key wins, and null means there is none. The pointer refers into the
// vector, so it holds only while the vector is left unchanged.
const ManeuversWindowCell* first_maneuver_cell(const std::vector<ManeuversWindowCell>& cells, std::string_view key) {
    for (const ManeuversWindowCell& c : cells) {
        if (c.key == key) return &c;
    }
    return nullptr;
}

// A cell with a number after one without; numbers in the total order; else texts as bytes.
int compare_maneuver_cells(const std::vector<ManeuversWindowCell>& a, const std::vector<ManeuversWindowCell>& b,
                  std::string_view key) {
    const ManeuversWindowCell* ca = first_maneuver_cell(a, key);
    const ManeuversWindowCell* cb = first_maneuver_cell(b, key);
    // A missing cell counts the same as a cell without a number. Both come before the numbers in
    // ascending order and after them in descending order, because the sorts reverse the whole
    // result.
    const bool na = ca != nullptr && ca->numeric_value, nb = cb != nullptr && cb->numeric_value;
    if (na && nb) return total_order_compare(*ca->numeric_value, *cb->numeric_value);
    if (na != nb) return na ? 1 : -1;
    // Reached only when neither side has a number. A missing cell compares as an empty text, so it
    // ties with a cell whose text is empty.
    const int c = (ca != nullptr ? std::string_view(ca->text_value) : std::string_view())
                      .compare(cb != nullptr ? std::string_view(cb->text_value) : std::string_view());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Names that differ only in case compare as equal here, which leaves their order to the
// tie-breakers of the two sorts.
int compare_maneuver_boats(const std::string& a, const std::string& b) {
    const int c = text::to_lower_unicode(a).compare(text::to_lower_unicode(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Gives one of the three spellings that format_maneuver_cell_value compares against. Case and
// outer blanks are ignored, so " KPH " gives "kmh", and an empty or unknown unit gives knots.
std::string normalize_maneuvers_speed_unit(std::string_view unit) {
    const std::string u = text::trimmed_lower_ascii(unit);
    if (u == "ms" || u == "m/s" || u == "mps") return "ms";
    if (u == "kmh" || u == "kph" || u == "km/h") return "kmh";
    return "kn";
}

std::optional<double> maneuver_event_numeric_value(const json::Value& event, std::string_view key) {
    if (!event.is_object()) return std::nullopt;
    // A top-level number settles the result even when it is not finite: the answer is then none,
    // and "values" is not consulted. A top-level member of another type is passed over.
    if (const json::Value* v = event.find(key); v != nullptr && v->is_number()) {
        const double x = v->to_double();
        return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
    }
    const json::Value* values = event.find("values");
    const json::Value* v = values != nullptr && values->is_object() ? values->find(key) : nullptr;
    if (v == nullptr || !v->is_number() || !std::isfinite(v->to_double())) return std::nullopt;
    return v->to_double();
}

// Text kinds ignore the number and the other kinds ignore the text. A kind not named below is
// shown as a plain trimmed decimal.
std::string format_maneuver_cell_value(std::optional<double> number, std::string_view text,
                                       const ManeuversWindowColumn& column, std::string_view speed_unit) {
    const std::string_view kind = column.kind;
    if (is_maneuver_text_kind(kind)) return std::string(text);
    if (!number || !std::isfinite(*number)) return {};
    // Negative zero also passes x >= 0, so without this step a signed duration could show a minus
    // after its plus.
    const double x = *number + 0.0;  // no negative zero
    if (kind == "integer") return std::to_string(maneuver_round_half_up(x));
    // Only the plus is added here, as the number brings its own minus: 1.5 gives "+1.50s" and -1.5
    // gives "-1.50s".
    if (kind == "signed_duration_seconds") return (x >= 0 ? "+" : "") + format_numeric_text(2, false, x) + "s";
    if (kind == "meters_per_second_speed") {
        // The stored value is in metres per second: 10 becomes 36 km/h or about 19.44 knots.
        const double factor = speed_unit == "ms" ? 1.0 : speed_unit == "kmh" ? 3.6 : 1.9438444924406;
        return maneuver_speed_text(x * factor);
    }
    if (kind == "speed") {
        std::string key = column.metric_key;
        for (char& c : key) c = text::to_lower_ascii(c);
        // A metric key that names km/h marks a value that is shown unconverted, whatever speed
        // unit was asked for.
        const bool shown_as_stored = key.find("_km_h_1") != std::string::npos || maneuver_key_ends_with(key, "_km_h") ||
                                     maneuver_key_ends_with(key, "kmh");
        // Other values of this kind are taken as knots: 10 becomes 18.52 km/h or about 5.14 m/s.
        const double factor =
            shown_as_stored ? 1.0 : speed_unit == "ms" ? 0.5144444444444445 : speed_unit == "kmh" ? 1.852 : 1.0;
        return maneuver_speed_text(x * factor);
    }
    // 12.50 shows as "12.5" and 123.456 as "123.5". Exactly 100 already gets one decimal here,
    // unlike in maneuver_speed_text.
    return maneuver_trimmed_decimals(x, std::fabs(x) < 100 ? 2 : 1);
}

ManeuversWindowCell build_maneuvers_detail_cell(const json::Value& event, const ManeuversWindowColumn& column,
                                                std::string_view speed_unit) {
    ManeuversWindowCell cell;
    cell.key = column.key;
    if (column.kind == "text") {
        cell.text_value = column.key == "transition" ? maneuver_transition_text(event) : maneuver_event_text(event, column.key);
    } else if (column.kind == "sailgp_mode") {
        // Only the mode's text is kept, so this column sorts by text and its overall cell compares
        // texts, not the stored numbers.
        cell.text_value = maneuver_sailgp_mode_text(maneuver_event_numeric_value(event, column.key));
    } else if (column.kind == "direction") {
        cell.text_value = maneuver_direction_text(event);
    } else {
        cell.numeric_value = maneuver_event_numeric_value(event, column.key);
    }
    // The cell keeps the number in its stored unit and converts only the display text, so sorting
    // and aggregates do not depend on the speed unit.
    cell.display_value = format_maneuver_cell_value(cell.numeric_value, cell.text_value, column, speed_unit);
    return cell;
}

ManeuversWindowCell build_maneuvers_overall_cell(const std::vector<const ManeuversWindowDetailRow*>& rows,
                                                 const ManeuversWindowColumn& column, bool average,
                                                 std::string_view speed_unit) {
    ManeuversWindowCell out;
    out.key = column.key;
    if (is_maneuver_text_kind(column.kind)) {
        // Points at the first non-empty text. Rows without a text are skipped and do not count as
        // disagreement: "H1", "" and "H1" give "H1", while "H1" and "F" leave the cell empty.
        const std::string* agreed = nullptr;
        bool differ = false;
        for (const ManeuversWindowDetailRow* row : rows) {
            const ManeuversWindowCell* c = first_maneuver_cell(row->cells, column.key);
            if (c == nullptr || c->text_value.empty()) continue;
            if (agreed == nullptr) agreed = &c->text_value;
            differ = differ || c->text_value != *agreed;
        }
        if (agreed != nullptr && !differ) out.text_value = *agreed;
        out.display_value = out.text_value;
        return out;
    }
    std::vector<double> numbers;
    for (const ManeuversWindowDetailRow* row : rows) {
        const ManeuversWindowCell* c = first_maneuver_cell(row->cells, column.key);
        if (c != nullptr && c->numeric_value && std::isfinite(*c->numeric_value)) numbers.push_back(*c->numeric_value);
    }
    // With no usable number the cell keeps its key but has neither number nor display text, which
    // also keeps the divisions and indexing below away from an empty list.
    if (numbers.empty()) return out;
    double result = 0.0;
    if (average) {
        for (double x : numbers) result += x;
        result /= static_cast<double>(numbers.size());
    } else {
        std::sort(numbers.begin(), numbers.end());
        const std::size_t n = numbers.size();
        // 1, 3, 9 gives 3, and 1, 3, 5, 9 gives (3 + 5) / 2 = 4.
        result = n % 2 == 1 ? numbers[n / 2] : (numbers[n / 2 - 1] + numbers[n / 2]) / 2.0;
    }
    out.numeric_value = result;
    out.display_value = format_maneuver_cell_value(result, {}, column, speed_unit);
    return out;
}

void sort_maneuvers_detail_rows(std::vector<ManeuversWindowDetailRow>& rows, std::string_view key, bool descending) {
    auto compare = [&](const ManeuversWindowDetailRow& a, const ManeuversWindowDetailRow& b) {
        // Time and boat are read from the row's own fields, since they are not looked up among its
        // cells.
        if (key == "time") return total_order_compare(a.event_ts, b.event_ts);
        if (key == "boat") return compare_maneuver_boats(a.team_name, b.team_name);
        return compare_maneuver_cells(a.cells, b.cells, key);
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const ManeuversWindowDetailRow& a, const ManeuversWindowDetailRow& b) {
        const int c = compare(a, b);
        // Only the chosen column is reversed; ties still go by ascending event id in both
        // directions. Equal rows must give false for both argument orders, as the sort requires.
        if (c != 0) return descending ? c > 0 : c < 0;
        return a.event_id < b.event_id;
    });
}

void sort_maneuvers_overall_rows(std::vector<ManeuversWindowOverallRow>& rows, std::string_view key, bool descending) {
    // An overall row stands for many events and has no single time, so a request to sort by time
    // orders by the event count.
    if (key == "time") key = "count";
    auto compare = [&](const ManeuversWindowOverallRow& a, const ManeuversWindowOverallRow& b) {
        if (key == "boat") return compare_maneuver_boats(a.team_name, b.team_name);
        if (key == "count") return a.count < b.count ? -1 : (a.count > b.count ? 1 : 0);
        return compare_maneuver_cells(a.cells, b.cells, key);
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const ManeuversWindowOverallRow& a, const ManeuversWindowOverallRow& b) {
        const int c = compare(a, b);
        if (c != 0) return descending ? c > 0 : c < 0;
        // This compares exact bytes, so names that differ only in case still get a fixed order.
        // Rows with identical names keep the order they came in.
        return a.team_name < b.team_name;
    });
}

}  // namespace tillerwise::core::windows
