/*
 * Finds configured moments in a log's columns: crossings of a threshold, and timed travels from
 * one bound to another. Each configuration is normalised into a definition, its compare column
 * becomes a series with per-group extremes, and a scan over that series writes each hit as a JSON
 * event made from a template. Definitions on the same column share a series, which must be filled
 * and summarised before it is scanned. The events of all types are then put in time order, and a
 * state with signature keys is built beside them. Row times are in milliseconds, while the
 * configured spans are in seconds.
 */
#include "analyses/maneuver_detection/special_moments.hpp"

#include "base/row_order.hpp"
#include "base/total_order.hpp"
#include "model/column_helpers.hpp"
#include "selection/number_text.hpp"
#include "text/ascii.hpp"
#include "text/fixed_decimal.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace model;

namespace {

using json::Value;

constexpr std::string_view kFamily = "special_moment";

std::string sm_trimmed(std::string_view text) { return std::string(text::trim_unicode_whitespace(text)); }

bool sm_ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool sm_id_char(char c) { return text::is_ascii_alnum(c) || c == '_' || c == ':' || c == '-'; }

// Lowercases the text and turns each run of other characters into one underscore, written only
// when a kept character follows, so neither end gains one. "Fast  Foil!" becomes "fast_foil".
std::string sm_normalize_id(std::string_view raw, std::size_t index) {
    const std::string lowered = text::trimmed_lower_ascii(raw);
    std::string out;
    bool pending_run = false;
    for (char c : lowered) {
        if (sm_id_char(c)) {
            if (pending_run && !out.empty()) out += '_';
            pending_run = false;
            out += c;
        } else {
            pending_run = true;
        }
    }
    const std::size_t first = out.find_first_not_of('_');
    // Text with nothing usable, such as "" or "__", takes an id from its place in the
    // configuration: index 2 gives "sm_3".
    if (first == std::string::npos) return "sm_" + std::to_string(index + 1);
    const std::size_t last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

std::string sm_one_of(std::string_view raw, std::initializer_list<std::string_view> kept, std::string_view fallback) {
    std::string v = text::trimmed_lower_ascii(raw);
    for (std::string_view k : kept) {
        if (v == k) return v;
    }
    return std::string(fallback);
}

// Splits at underscores and capitalises each word, so "length_rh_lw_mm" gives "Length Rh Lw Mm".
// Empty words from doubled or outer underscores are skipped.
std::string sm_metric_label(std::string_view metric_key) {
    std::string out;
    std::size_t start = 0;
    while (start <= metric_key.size()) {
        std::size_t end = metric_key.find('_', start);
        if (end == std::string_view::npos) end = metric_key.size();
        if (end > start) {
            if (!out.empty()) out += ' ';
            std::string word(metric_key.substr(start, end - start));
            word[0] = text::to_upper_ascii(word[0]);
            out += word;
        }
        start = end + 1;
    }
    return out;
}

// Handles one or two decimals; every count other than 1 is treated as 2.
double sm_round_half_away(double v, int decimals) {
    const double scale = decimals == 1 ? 10.0 : 100.0;
    return selection::round_half_away(v * scale) / scale;
}

// "0" when not finite; 1 decimal from magnitude 100, else 2; trailing zeros dropped.
std::string sm_format_value(double v) {
    if (!std::isfinite(v)) return "0";
    // The unrounded magnitude picks the decimals: 123.456 becomes "123.5" and 12.3 stays "12.3",
    // while 99.999 is rounded to two decimals and ends as "100" once the zeros are dropped.
    const int decimals = std::fabs(v) >= 100 ? 1 : 2;
    std::string s = text::format_fixed(sm_round_half_away(v, decimals), decimals);
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    // A small negative value such as -0.001 can round to a zero that keeps its sign, which is
    // removed here.
    if (s == "-0") s = "0";
    return s;
}

std::string sm_display(std::string_view configured, double value) {
    std::string t = sm_trimmed(configured);
    return t.empty() ? sm_format_value(value) : t;
}

// Limits a span to 0 to 60 seconds: 90 becomes 60 and -3 becomes 0, while a value that is not
// finite becomes 10.
double sm_seconds(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 60.0) : 10.0; }

// An absent or non-finite number is written as "-", so it still fills its place in a signature.
std::string sm_number(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) return "-";
    return selection::selection_number_text(*v);
}

// A number that is not finite becomes a JSON null.
Value sm_number_value(double v) { return std::isfinite(v) ? Value::floating(v) : Value(); }

// The time an event is ordered by: its "eventTs", NaN when that is null.
double sm_key_time(double v) { return std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN(); }

Value sm_type_spec(const SpecialMomentDefinition& d) {
    Value spec = Value::object();
    spec.set("type", Value::string(d.type));
    spec.set("family", Value::string(std::string(kFamily)));
    spec.set("label", Value::string(d.label));
    spec.set("shortLabel", Value::string(d.short_label));
    spec.set("crossLabel", Value::string(""));
    spec.set("defaultGraphValues", Value::array({Value::string(d.metric_key)}));
    Value window = Value::object();
    // Offsets are relative to the event. Subtracting from 0.0 gives a plain zero for a span of 0,
    // where negation would give -0. Spans of 10 before and 30 after give a window of -10 to 30
    // with a focus of -5 to 15.
    window.set("start", Value::floating(0.0 - d.pre_sec));
    window.set("end", Value::floating(d.post_sec));
    window.set("focusStart", Value::floating(0.0 - std::min(d.pre_sec, 5.0)));
    window.set("focusEnd", Value::floating(std::min(d.post_sec, 15.0)));
    spec.set("defaultWindowSec", std::move(window));
    json::Array columns{Value::string("time"), Value::string("boat"), Value::string("transition"),
                        Value::string(d.metric_key)};
    // These two names must match the members that sm_find_travels sets in an event's values.
    if (d.kind == "travel") {
        columns.push_back(Value::string("traveldurationsec"));
        columns.push_back(Value::string("traveltimeoutsec"));
    }
    spec.set("listColumnOrder", Value::array(std::move(columns)));
    spec.set("supportsTypicalTrack", Value::boolean(true));
    spec.set("supportsSameSideMirror", Value::boolean(false));
    spec.set("metricKey", Value::string(d.metric_key));
    return spec;
}

// Builds a complete definition from one configuration, or none when the metric key is empty or a
// travel lacks usable bounds or a timeout. Later fields read earlier ones: the compare key depends
// on the mode, the label on the display texts, and the type spec on nearly all of them.
std::optional<SpecialMomentDefinition> sm_normalize(const SpecialMomentDefinitionConfig& c, std::size_t index) {
    SpecialMomentDefinition d;
    d.metric_key = text::trimmed_lower_ascii(c.metric_key);
    if (d.metric_key.empty()) return std::nullopt;
    d.id = sm_normalize_id(c.id, index);
    d.kind = text::equals_ascii_ignoring_case(text::trim_unicode_whitespace(c.kind), "travel") ? "travel" : "threshold";
    d.enabled = c.enabled;
    // The listed words alone are accepted; other text, an empty one included, takes the default.
    d.compare_mode = sm_one_of(c.compare_mode, {"absolute", "normal"}, special_moment_defaults::default_compare_mode);
    d.direction = sm_one_of(c.direction, {"rising", "falling"}, special_moment_defaults::default_direction);
    d.travel_direction = sm_one_of(c.travel_direction, {"rising", "falling"}, special_moment_defaults::default_direction);
    d.compare_key = text::trimmed_lower_ascii(c.compare_key);
    if (d.compare_key.empty()) {
        d.compare_key = d.metric_key;
        // A derived compare key loses one side suffix, so "heel_windward" is compared as "heel"; a
        // configured key is kept as given. This also affects the wind dependency derived below,
        // which looks at the compare key and not at the metric key.
        if (d.compare_mode != "original") {
            for (std::string_view suffix : {"_windward", "_legwise"}) {
                if (sm_ends_with(d.compare_key, suffix)) {
                    d.compare_key.erase(d.compare_key.size() - suffix.size());
                    break;
                }
            }
        }
    }
    d.metric_label = sm_trimmed(c.metric_label);
    if (d.metric_label.empty()) d.metric_label = sm_metric_label(d.metric_key);

    d.threshold = c.threshold && std::isfinite(*c.threshold) ? *c.threshold : 0.0;
    if (c.start_value && std::isfinite(*c.start_value)) d.start_value = c.start_value;
    if (c.end_value && std::isfinite(*c.end_value)) d.end_value = c.end_value;
    // A timeout of zero or less stays unset, which rejects a travel below. Others are limited, so
    // 0.05 becomes 0.1 and 900 becomes 600.
    if (c.timeout_sec && std::isfinite(*c.timeout_sec) && *c.timeout_sec > 0) {
        d.timeout_sec = std::clamp(*c.timeout_sec, 0.1, 600.0);
    }
    std::string_view start_display = c.start_value_display;
    std::string_view end_display = c.end_value_display;
    if (d.kind == "travel") {
        if (!d.start_value || !d.end_value || !d.timeout_sec) return std::nullopt;
        // Bounds that are practically equal leave no distance to travel. Written with a negation,
        // the test would also reject a NaN difference.
        if (!(std::fabs(*d.end_value - *d.start_value) > 1e-9)) return std::nullopt;
        // A fixed direction decides the order of the bounds: rising from 20 to 5 becomes 5 to 20.
        // The display texts are swapped too, so each stays with its number.
        if ((d.travel_direction == "rising" && *d.start_value > *d.end_value) ||
            (d.travel_direction == "falling" && *d.start_value < *d.end_value)) {
            std::swap(d.start_value, d.end_value);
            std::swap(start_display, end_display);
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The texts are made after the swap. A bound that is not set is passed as NaN, which shows as
    // "0" unless a text was configured.
    d.threshold_display = sm_display(c.threshold_display, d.threshold);
    d.start_value_display = sm_display(start_display, d.start_value.value_or(nan));
    d.end_value_display = sm_display(end_display, d.end_value.value_or(nan));

    // The label is built from its parts: "Heel" in absolute mode, rising through 10, gives "Heel
    // abs>10 cross", and a travel in normal mode from 5 to 20 gives "Heel 5->20 travel". A
    // configured label replaces it.
    std::string prefix = d.metric_label;
    if (d.compare_mode == "absolute") prefix += " abs";
    if (d.kind == "threshold") {
        const char* sign = d.direction == "rising" ? ">" : d.direction == "falling" ? "<" : "@";
        d.label = prefix + sign + d.threshold_display + " cross";
    } else {
        d.label = prefix + " " + d.start_value_display + (d.travel_direction == "either" ? "<->" : "->") +
                  d.end_value_display + " travel";
    }
    std::string configured_label = sm_trimmed(c.label);
    if (!configured_label.empty()) d.label = std::move(configured_label);
    d.short_label = sm_trimmed(c.short_label);
    if (d.short_label.empty()) d.short_label = d.label;

    // An explicit setting wins. Otherwise the compare key decides: "_ww_" or "_lw_" inside it, or
    // "_windward" at its end, makes the definition dependent on the wind.
    const std::string dependency = text::trimmed_lower_ascii(c.wind_dependency);
    if (dependency == "stable" || dependency == "dependent") {
        d.wind_dependency = dependency;
    } else {
        const bool dependent = d.compare_key.find("_ww_") != std::string::npos ||
                               d.compare_key.find("_lw_") != std::string::npos ||
                               sm_ends_with(d.compare_key, "_windward");
        d.wind_dependency = dependent ? "dependent" : "stable";
    }

    // The type is unique as long as the id is, which normalize_special_moment_definitions ensures
    // by dropping repeated ids.
    d.type = "moment:" + d.id;
    d.pre_sec = sm_seconds(c.pre_sec);
    d.post_sec = sm_seconds(c.post_sec);
    d.guard_enabled = c.guard_enabled;
    d.guard_before_sec = sm_seconds(c.guard_before_sec);
    d.guard_after_sec = sm_seconds(c.guard_after_sec);
    d.unit_label = sm_trimmed(c.unit_label);
    // Made last, since it copies the finished labels, keys and spans. The events of the definition
    // all refer to this one value.
    d.type_spec = Value::share(sm_type_spec(d));
    return d;
}

// Joins the settings into one text with a fixed place for each part, so two signatures can be
// compared as strings. A missing timeout is written as 0 and a missing bound as "-".
std::string sm_signature(const SpecialMomentDefinition& d) {
    const std::string parts[] = {d.id,
                                 d.kind,
                                 d.enabled ? "1" : "0",
                                 d.metric_key,
                                 d.compare_mode,
                                 d.direction,
                                 d.travel_direction,
                                 sm_number(d.threshold),
                                 sm_number(d.start_value),
                                 sm_number(d.end_value),
                                 sm_number(d.timeout_sec.value_or(0.0)),
                                 sm_number(d.pre_sec),
                                 sm_number(d.post_sec),
                                 d.guard_enabled ? "1" : "0",
                                 sm_number(d.guard_before_sec),
                                 sm_number(d.guard_after_sec),
                                 d.wind_dependency};
    std::string out;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        if (i) out += ':';
        out += parts[i];
    }
    return out;
}

std::string sm_dependency_signature(const std::vector<SpecialMomentDefinition>& defs, std::string_view dependency) {
    std::vector<std::string> sigs;
    for (const SpecialMomentDefinition& d : defs) {
        if (d.wind_dependency == dependency) sigs.push_back(sm_signature(d));
    }
    // Sorting makes the result independent of the order in which the definitions were configured.
    // Disabled definitions are included, with their enabled part as "0".
    std::sort(sigs.begin(), sigs.end());
    std::string out;
    for (std::size_t i = 0; i < sigs.size(); ++i) {
        if (i) out += '|';
        out += sigs[i];
    }
    return out;
}

// Must be a multiple of 4, the number of running sums in sm_all_finite.
constexpr std::size_t kSmFiniteBlock = 64;

// Whether every value is finite: a product with zero is NaN for the others, and a sum with NaN
// stays NaN.
bool sm_all_finite(std::span<const double> values) {
    std::size_t r = 0;
    for (; r + kSmFiniteBlock <= values.size(); r += kSmFiniteBlock) {
        // Four separate sums can be advanced side by side. Negative values add -0, which still
        // compares equal to 0, and testing after each block lets a column with an early gap stop
        // there.
        double lanes[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k < kSmFiniteBlock; k += 4) {
            for (std::size_t l = 0; l < 4; ++l) lanes[l] += values[r + k + l] * 0.0;
        }
        if (!(lanes[0] + lanes[1] + lanes[2] + lanes[3] == 0)) return false;
    }
    for (; r < values.size(); ++r) {
        if (!std::isfinite(values[r])) return false;
    }
    return true;
}

// Whether the row times are in the IEEE 754 total order. Finite times without a zero are in it
// when each is at most the next.
bool sm_total_order_sorted(std::span<const double> ts, bool all_finite) {
    if (all_finite) {
        // The findings are collected without leaving the loop early, which keeps its body free of
        // branches.
        unsigned out_of_order = 0;
        unsigned zero = !ts.empty() && ts[0] == 0;
        for (std::size_t r = 1; r < ts.size(); ++r) {
            out_of_order |= unsigned(!(ts[r - 1] <= ts[r]));
            zero |= unsigned(ts[r] == 0);
        }
        if (out_of_order) return false;
        // A zero needs the exact pass below, because -0 comes before +0 in the total order while
        // <= calls them equal: the times +0, -0 pass the quick test but are out of order.
        if (!zero) return true;
    }
    for (std::size_t r = 1; r < ts.size(); ++r) {
        if (total_order_compare(ts[r - 1], ts[r]) > 0) return false;
    }
    return true;
}

// Must be a power of two, since sm_group_extremes halves it down to one. Group g covers the rows
// from 16g up to, but not including, 16g + 16.
constexpr std::size_t kSmGroup = 16;

#if defined(__GNUC__) && !defined(__clang__)
#define TW_SM_GROUP __attribute__((optimize("no-trapping-math")))
#else
#define TW_SM_GROUP
#endif

// The lowest and highest of v[0..kSmGroup), all finite, halving the rows pairwise (element-wise
// steps, which the compiler vectorises).
TW_SM_GROUP void sm_group_extremes(const double* v, double& lowest, double& highest) {
    double lo[kSmGroup / 2], hi[kSmGroup / 2];
    for (std::size_t k = 0; k < kSmGroup / 2; ++k) {
        const double a = v[k], b = v[k + kSmGroup / 2];
        lo[k] = b < a ? b : a;
        hi[k] = b > a ? b : a;
    }
    // Each round folds the upper half into the lower one, with widths 4, 2 and 1 after the first
    // step left 8 pairs. A slot is read before a later round can overwrite it, so no second buffer
    // is needed.
    for (std::size_t width = kSmGroup / 4; width >= 1; width /= 2) {
        for (std::size_t k = 0; k < width; ++k) {
            lo[k] = lo[k + width] < lo[k] ? lo[k + width] : lo[k];
            hi[k] = hi[k + width] > hi[k] ? hi[k + width] : hi[k];
        }
    }
    lowest = lo[0];
    highest = hi[0];
}

// The compare column over the rows (absolute values in "absolute" mode; a row without a finite
// value has none), and the row times it is read against.
struct SmSeries {
    std::span<const double> ts;
    // The column's own f64 values when they are stored densely for every row (every read
    // checks that a value is finite), else `owned`.
    std::span<const double> values;
    // When this is used, `values` points into it, so it must not be resized afterwards, and a copy
    // of the object would still point at the first object's vector.
    std::vector<double> owned;
    // When every row is usable: the lowest and highest value of each whole group of kSmGroup
    // rows, which the scans read in place of the group's rows. Empty otherwise.
    std::vector<double> group_min;
    std::vector<double> group_max;

    bool all_usable = false;

    // Sets `all_usable` and the group summaries; `times_finite` tells whether every row time is.
    void summarise(bool times_finite) {
        group_min.clear();
        group_max.clear();
        // Both times and values must be finite in every row, because the group extremes carry no
        // mark for rows that should be skipped.
        all_usable = times_finite && sm_all_finite(values);
        if (!all_usable) return;
        // Whole groups alone are summarised: 40 rows give 2 groups, and the scans read rows 32 to
        // 39 one by one.
        const std::size_t groups = size() / kSmGroup;
        group_min.resize(groups);
        group_max.resize(groups);
        for (std::size_t g = 0; g < groups; ++g) {
            sm_group_extremes(values.data() + g * kSmGroup, group_min[g], group_max[g]);
        }
    }

    std::size_t size() const { return ts.size(); }
    bool usable(std::size_t r) const { return std::isfinite(ts[r]) && std::isfinite(values[r]); }

    // Whether the row times are in the IEEE 754 total order; then searches start from the
    // previous answer.
    bool ts_sorted = false;
    // Const searches change this, so one series must not be searched from two threads at once.
    mutable std::size_t hint = 0;
    // The next searches start from `row` (no effect on their answers).
    void search_near(std::size_t row) const { hint = row; }

    // Insertion point of t among the row times in the IEEE 754 total order.
    std::size_t lower_bound(double t) const {
        // The total order gives NaN a defined place too, which an ordinary comparison would not.
        if (ts_sorted) {
            return first_row_where_not(ts.size(), hint, [&](std::size_t r) { return total_order_compare(ts[r], t) < 0; });
        }
        auto it = std::lower_bound(ts.begin(), ts.end(), t,
                                   [](double a, double b) { return total_order_compare(a, b) < 0; });
        return static_cast<std::size_t>(it - ts.begin());
    }

    std::optional<double> at_row(std::size_t r) const {
        return std::isfinite(values[r]) ? std::optional<double>(values[r]) : std::nullopt;
    }

    // Reads the value at a time, interpolating between the rows around it: with 4 at 1000 and 8 at
    // 2000, the time 1250 gives 5. A time that matches a row returns that row's value, or none if
    // it is not finite.
    std::optional<double> at_time(double t) const {
        const std::size_t n = size();
        if (n == 0) return std::nullopt;
        const std::size_t i = lower_bound(t);
        if (i < n && total_order_compare(ts[i], t) == 0) return at_row(i);
        // Past the last row, i equals n, so the last two rows are used and the clamped fraction
        // gives the last value. Before the first row, both indexes are 0 and its value is
        // returned.
        const std::size_t k = std::min(i, n - 1);
        const std::size_t j = k == 0 ? k : k - 1;
        if (j == k) return at_row(k);
        const double tj = ts[j];
        const double tk = ts[k];
        // Repeated or non-finite times leave nothing to divide by, so the earlier row's value
        // stands.
        if (!std::isfinite(tj) || !std::isfinite(tk) || !(tk > tj)) return at_row(j);
        const auto vj = at_row(j);
        const auto vk = at_row(k);
        // With one neighbour missing, the other one's value is used unchanged.
        if (!vj) return vk;
        if (!vk) return vj;
        const double f = std::clamp((t - tj) / (tk - tj), 0.0, 1.0);
        return *vj + f * (*vk - *vj);
    }

    // Every value of [a, b] strictly below (or above) the bound.
    bool guard(double a, double b, bool below, double bound) const {
        const std::size_t n = size();
        if (n == 0 || !std::isfinite(a) || !std::isfinite(b) || !(a < b)) return false;
        const double first = ts[0];
        const double last = ts[n - 1];
        // The window must lie inside the recorded times, so one that cannot be checked in full
        // fails. In a log starting at 0, an event at 5000 with a 10 second guard before it asks
        // for -5000 and is refused.
        if (!std::isfinite(first) || !std::isfinite(last) || !(first <= a) || !(b <= last)) return false;
        auto on_side = [&](std::optional<double> v) { return v && (below ? *v < bound : *v > bound); };
        // The ends are checked by interpolation, so a window lying between two rows is still
        // tested.
        if (!on_side(at_time(a)) || !on_side(at_time(b))) return false;
        const std::size_t end = lower_bound(b);
        for (std::size_t r = lower_bound(a); r < end; ++r) {
            // A row with a time but no finite value fails the guard, while a row without a finite
            // time is passed over.
            if (std::isfinite(ts[r]) && !on_side(at_row(r))) return false;
        }
        return true;
    }
};

// Interpolates the time at which the line between two rows meets the bound: 8 at 1000 and 12 at
// 2000 meet 10 at 1500. Nearly equal values give t0, and times that do not increase give none.
std::optional<double> sm_crossing_time(double t0, double y0, double t1, double y1, double bound) {
    if (!(t0 < t1) || !std::isfinite(y0) || !std::isfinite(y1)) return std::nullopt;
    double t = t0;
    if (std::fabs(y1 - y0) > 1e-9) t = t0 + (t1 - t0) * std::clamp((bound - y0) / (y1 - y0), 0.0, 1.0);
    return std::isfinite(t) ? std::optional<double>(t) : std::nullopt;
}

// The per-event members of an event, as positions in its template's sorted members.
enum SmSlot : std::size_t {
    // The order carries meaning. The slots up to kSmValues exist in every event, and those from
    // kSmStartValue on are added for travels, so loops and the slot count rely on this split.
    kSmEventTs,
    kSmHtwTs,
    kSmSourceIndex,
    kSmWindowStartTs,
    kSmManeuverStartTs,
    kSmWindowEndTs,
    kSmManeuverEndTs,
    kSmValues,
    kSmStartValue,
    kSmEndValue,
    kSmTimeoutSec,
    kSmDetectedDirection,
    kSmCompletionTs,
    kSmTravelDurationMs,
    kSmSlotCount
};
// Entry k names slot k, so this list has to follow the order of SmSlot.
constexpr std::array<std::string_view, kSmSlotCount> kSmSlotKeys = {
    "eventTs",         "htwTs",
    "sourceIndex",     "windowStartTs",
    "maneuverStartTs", "windowEndTs",
    "maneuverEndTs",   "values",
    "specialMomentStartValue", "specialMomentEndValue",
    "specialMomentTimeoutSec", "specialMomentDetectedDirection",
    "specialMomentCompletionTs", "specialMomentTravelDurationMs"};

// The members that every event of the definition shares; the per-event members are present
// as null, found once, and filled in by sm_event.
struct SmEventTemplate {
    Value value;
    std::array<std::size_t, kSmSlotCount> slots{};
    std::size_t slot_count = 0;  // the travel slots only for travels

    // Replaces the per-event member at `index` of a copy of the template.
    static void put(Value& event, std::size_t index, Value member) { event.members()[index].second = std::move(member); }
};

// Prepares the members shared by all events of a definition once, with nulls where sm_event and
// the travel scan write. An event is then a copy filled by position, without a key search for each
// member.
SmEventTemplate sm_event_template(const SpecialMomentDefinition& d, const std::string& transition_label) {
    json::Members m;
    m.emplace_back("type", Value::string(d.type));
    m.emplace_back("family", Value::string(std::string(kFamily)));
    m.emplace_back("label", Value::string(d.label));
    m.emplace_back("transitionLabel", Value::string(transition_label));
    for (std::size_t k = kSmEventTs; k <= kSmValues; ++k) m.emplace_back(std::string(kSmSlotKeys[k]), Value());
    m.emplace_back("specialMomentId", Value::string(d.id));
    m.emplace_back("specialMomentKind", Value::string(d.kind));
    m.emplace_back("specialMomentMetricKey", Value::string(d.metric_key));
    m.emplace_back("specialMomentCompareKey", Value::string(d.compare_key));
    m.emplace_back("specialMomentCompareMode", Value::string(d.compare_mode));
    m.emplace_back("specialMomentDirection", Value::string(d.kind == "travel" ? d.travel_direction : d.direction));
    m.emplace_back("specialMomentWindDependency", Value::string(d.wind_dependency));
    m.emplace_back("specialMomentGuardEnabled", Value::boolean(d.guard_enabled));
    m.emplace_back("specialMomentGuardBeforeSec", sm_number_value(d.guard_before_sec));
    m.emplace_back("specialMomentGuardAfterSec", sm_number_value(d.guard_after_sec));
    m.emplace_back("typeSpec", d.type_spec);
    const bool travel = d.kind == "travel";
    if (travel) {
        for (std::size_t k = kSmStartValue; k < kSmSlotCount; ++k) m.emplace_back(std::string(kSmSlotKeys[k]), Value());
    }
    SmEventTemplate out;
    // Sorting moves the members, so the slot positions have to be looked up afterwards.
    out.value = Value::ordered_object(std::move(m)).to_sorted_object();
    out.slot_count = travel ? kSmSlotCount : kSmStartValue;
    const json::Members& sorted = out.value.members();
    for (std::size_t k = 0; k < out.slot_count; ++k) {
        // The members are sorted by name and each of these keys was added above, so the lower
        // bound lands exactly on the key.
        auto it = std::lower_bound(sorted.begin(), sorted.end(), kSmSlotKeys[k],
                                   [](const json::Member& a, std::string_view key) { return a.first < key; });
        out.slots[k] = static_cast<std::size_t>(it - sorted.begin());
    }
    return out;
}

// Fills a copy of the template for one event. Spans are converted to milliseconds: an event at
// 60000 with 10 seconds before and 20 after gets a window from 50000 to 80000. The window and
// maneuver members get the same times.
Value sm_event(const SpecialMomentDefinition& d, const SmEventTemplate& event_template, double ts, std::size_t row,
               Value values) {
    Value e = event_template.value;
    const auto& at = event_template.slots;
    const double start = ts - d.pre_sec * 1000;
    const double end = ts + d.post_sec * 1000;
    SmEventTemplate::put(e, at[kSmEventTs], sm_number_value(ts));
    SmEventTemplate::put(e, at[kSmHtwTs], sm_number_value(ts));
    SmEventTemplate::put(e, at[kSmSourceIndex], Value::unsigned_integer(row));
    SmEventTemplate::put(e, at[kSmWindowStartTs], sm_number_value(start));
    SmEventTemplate::put(e, at[kSmManeuverStartTs], sm_number_value(start));
    SmEventTemplate::put(e, at[kSmWindowEndTs], sm_number_value(end));
    SmEventTemplate::put(e, at[kSmManeuverEndTs], sm_number_value(end));
    SmEventTemplate::put(e, at[kSmValues], std::move(values));
    return e;
}

// Whether a row of t[0..kSmGroup), v[0..kSmGroup) is usable and above the threshold (`Above`) or
// below it. The rows' tests are written to an array, which the compiler vectorises (GCC only when
// it may assume no floating-point trap, which changes no value), and read back as bits.
template <bool Above>
TW_SM_GROUP bool sm_group_has_side(const double* t, const double* v, double threshold) {
    constexpr double kMax = std::numeric_limits<double>::max();
    double hits[kSmGroup];
    for (std::size_t k = 0; k < kSmGroup; ++k) {
        const double rel = v[k] - threshold;
        const bool side = Above ? rel > 0 : rel < 0;
        // Comparing the magnitude with the largest double is false for infinities and NaN, so it
        // serves as the finite test. The single & evaluates all parts and avoids branches inside
        // the loop.
        hits[k] = (side & (std::fabs(t[k]) <= kMax) & (std::fabs(v[k]) <= kMax)) ? 1.0 : 0.0;
    }
    uint64_t any = 0;
    for (std::size_t k = 0; k < kSmGroup; ++k) {
        // 0.0 has no bit set and 1.0 has some, so the combined bits are non-zero exactly when a
        // row hit.
        uint64_t bits;
        std::memcpy(&bits, hits + k, sizeof bits);
        any |= bits;
    }
    return any != 0;
}

#undef TW_SM_GROUP

// The first usable row from `r` on whose value lies above the threshold (`above`) or below it,
// or the row count. Rows are tested in groups first; the group with a hit is searched.
std::size_t sm_next_on_side(const SmSeries& s, std::size_t r, double threshold, bool above) {
    const double* t = s.ts.data();
    const double* v = s.values.data();
    const std::size_t n = s.size();
    if (s.all_usable) {
        // A group has a row on the side when its extreme value is: the subtraction keeps the order.
        auto on_side = [&](double x) { return above ? x - threshold > 0 : x - threshold < 0; };
        // Steps row by row to the next group border, since the extremes describe aligned groups.
        for (; r < n && r % kSmGroup != 0; ++r) {
            if (on_side(v[r])) return r;
        }
        std::size_t g = r / kSmGroup;
        const std::size_t groups = s.group_min.size();
        const double* extreme = above ? s.group_max.data() : s.group_min.data();
        while (g < groups && !on_side(extreme[g])) ++g;
        // Starts in the group that hit, or at the leftover rows when none did. The maximum keeps r
        // from moving back: with 40 rows and a start at 35, the loop above ends at 40 while g * 16
        // is 32.
        for (r = std::max(r, g * kSmGroup); r < n; ++r) {
            if (on_side(v[r])) return r;
        }
        return n;
    }
    // With unusable rows present, the rows are tested 16 at a time from r itself, without
    // alignment, as no summaries are read.
    while (r + kSmGroup <= n && !(above ? sm_group_has_side<true>(t + r, v + r, threshold)
                                        : sm_group_has_side<false>(t + r, v + r, threshold))) {
        r += kSmGroup;
    }
    for (; r < n; ++r) {
        const double rel = v[r] - threshold;
        if ((above ? rel > 0 : rel < 0) && std::isfinite(t[r]) && std::isfinite(v[r])) break;
    }
    return r;
}

// Rows where the value crosses to the other side of the threshold (a row on it counts as on
// neither side), each read against the last usable row off the threshold before it.
// Each event found is appended to `out`, its time (NaN when it has none) to `times`.
void sm_find_thresholds(const SpecialMomentDefinition& d, const SmSeries& s, std::vector<Value>& out,
                        std::vector<double>& times) {
    const double threshold = d.threshold;
    const SmEventTemplate event_template = sm_event_template(d, d.label);
    const std::size_t n = s.size();
    // The scan begins at the first usable row off the threshold, whichever side it is on. If there
    // is none, no crossing can exist.
    std::size_t r = std::min(sm_next_on_side(s, 0, threshold, true), sm_next_on_side(s, 0, threshold, false));
    if (r >= n) return;
    int s0 = s.values[r] - threshold > 0 ? 1 : -1;
    while (true) {
        const std::size_t previous = r;
        // Searches for the side opposite to the current one, so each hit is a change of side.
        r = sm_next_on_side(s, r + 1, threshold, s0 < 0);
        if (r >= n) return;
        // The last usable row off the threshold before r: every row since `previous` is on its side.
        std::size_t j = r - 1;
        while (j > previous && !(s.usable(j) && s.values[j] - threshold != 0)) --j;
        // The step may span rows that are on the threshold or unusable. With 8, 9, 10 and 12 at 0,
        // 1000, 2000 and 3000 and a threshold of 10, it runs from 9 to 12 and crosses at about
        // 1667.
        const double t0 = s.ts[j];
        const double y0 = s.values[j];
        const double t1 = s.ts[r];
        const double y1 = s.values[r];
        const int sign = -s0;
        // The side changes even when the direction or a guard rejects the event; otherwise the
        // next search would look for the side already reached.
        s0 = sign;
        if (d.direction == "either" || (d.direction == "rising" && sign > 0) ||
            (d.direction == "falling" && sign < 0)) {
            // If the row times do not increase across the step, the event takes the time of the
            // row that crossed.
            const double t = sm_crossing_time(t0, y0, t1, y1, threshold).value_or(t1);
            s.search_near(r);
            bool accepted = true;
            if (d.guard_enabled) {
                const bool rising = sign > 0;
                if (d.guard_before_sec > 0) {
                    // Before a rising crossing all values must be below the threshold, before a
                    // falling one above it. The window stops 1 ms short because the value at the
                    // crossing lies on the threshold and would fail the strict test. At 60000 with
                    // 5 seconds it is 55000 to 59999.
                    accepted = s.guard(t - d.guard_before_sec * 1000, t - 1, rising, threshold);
                }
                if (accepted && d.guard_after_sec > 0) {
                    // After the crossing the sides are reversed, again 1 ms away from it.
                    accepted = s.guard(t + 1, t + d.guard_after_sec * 1000, !rising, threshold);
                }
            }
            if (accepted) {
                Value values = Value::object();
                values.members().reserve(2);
                if (auto v = s.at_time(t)) values.set(d.metric_key, Value::floating(*v));
                values.set("threshold", Value::floating(threshold));
                out.push_back(sm_event(d, event_template, t, r, std::move(values)));
                // Each event pushes exactly one time, which compute_special_moments relies on to
                // pair the two lists.
                times.push_back(sm_key_time(t));
            }
        }
    }
}

struct SmCrossing {
    bool rising = false;
    bool at_high = false;  // the bound crossed: high or low
    double ts = 0;
    std::size_t row = 0;
};

// Expects both bounds and the timeout to be set, as sm_normalize ensures for travels. It first
// checks whether the value range allows a travel, then passes each crossing of a bound to a
// handler that remembers one open start. With bounds 5 and 20, rising through 5 at 1000 and 20 at
// 4000 gives an event at 1000 lasting 3 seconds.
void sm_find_travels(const SpecialMomentDefinition& d, const SmSeries& s, std::vector<Value>& out,
                     std::vector<double>& times) {
    const double low = std::min(*d.start_value, *d.end_value);
    const double high = std::max(*d.start_value, *d.end_value);
    const double timeout = std::max(*d.timeout_sec * 1000, 1.0);

    bool any = false;
    double lo = 0, hi = 0;
    auto extend = [&](double v_lo, double v_hi) {
        lo = any ? std::min(lo, v_lo) : v_lo;
        hi = any ? std::max(hi, v_hi) : v_hi;
        any = true;
    };
    std::size_t first_row = 0;
    if (s.all_usable) {
        // The group extremes already hold the range of the whole groups, so just the leftover rows
        // are read singly.
        for (std::size_t g = 0; g < s.group_min.size(); ++g) extend(s.group_min[g], s.group_max[g]);
        first_row = s.group_min.size() * kSmGroup;
    }
    for (std::size_t r = first_row; r < s.size(); ++r) {
        if (s.usable(r)) extend(s.values[r], s.values[r]);
    }
    if (!any) return;
    // These tests mirror the crossings below: a rise must start strictly below the low bound and
    // reach the high one, and a fall the reverse. A column that never spans the bounds is left
    // without a scan.
    const bool rising_possible = lo < low && hi >= high;
    const bool falling_possible = hi > high && lo <= low;
    const bool possible = d.travel_direction == "rising"    ? rising_possible
                          : d.travel_direction == "falling" ? falling_possible
                                                            : rising_possible || falling_possible;
    if (!possible) return;

    struct Pending {
        bool rising = false;
        double start_ts = 0;
        std::size_t start_row = 0;
    };
    std::optional<Pending> pending;
    const SmEventTemplate event_template = sm_event_template(
        d, d.metric_label + " " + d.start_value_display + "->" + d.end_value_display + " travel");

    auto handle = [&](const SmCrossing& c) {
        // A start older than the timeout is dropped before the crossing is judged, so a late
        // arrival completes nothing.
        if (pending && c.ts - pending->start_ts > timeout) pending.reset();
        // A travel completes at the far bound in its own direction: a rise at the high bound, a
        // fall at the low one. Other crossings leave the open start in place unless they replace
        // it below.
        if (pending && pending->rising == c.rising && c.at_high == c.rising && c.ts > pending->start_ts) {
            const Pending p = *pending;
            // The start is used up even if a guard then rejects the travel.
            pending.reset();
            const double duration = std::min(c.ts - p.start_ts, timeout);
            const double start_bound = p.rising ? low : high;
            const double end_bound = p.rising ? high : low;
            bool accepted = true;
            if (d.guard_enabled) {
                if (d.guard_before_sec > 0) {
                    s.search_near(p.start_row);
                    // The guard before is tested at the bound where the travel began and the guard
                    // after at the bound where it ended, each with the hint moved to the nearby
                    // row first.
                    accepted = s.guard(p.start_ts - d.guard_before_sec * 1000, p.start_ts - 1, p.rising, start_bound);
                }
                if (accepted && d.guard_after_sec > 0) {
                    s.search_near(c.row);
                    accepted = s.guard(c.ts + 1, c.ts + d.guard_after_sec * 1000, !p.rising, end_bound);
                }
            }
            if (!accepted) return;
            s.search_near(p.start_row);
            Value values = Value::object();
            values.members().reserve(3);
            if (auto v = s.at_time(p.start_ts)) values.set(d.metric_key, Value::floating(*v));
            values.set("traveldurationsec", Value::floating(duration / 1000));
            values.set("traveltimeoutsec", Value::floating(*d.timeout_sec));
            // The event is placed at the start of the travel; its arrival is kept in the
            // completion member.
            Value e = sm_event(d, event_template, p.start_ts, p.start_row, std::move(values));
            const auto& at = event_template.slots;
            SmEventTemplate::put(e, at[kSmStartValue], Value::floating(start_bound));
            SmEventTemplate::put(e, at[kSmEndValue], Value::floating(end_bound));
            SmEventTemplate::put(e, at[kSmTimeoutSec], Value::floating(*d.timeout_sec));
            SmEventTemplate::put(e, at[kSmDetectedDirection], Value::string(p.rising ? "rising" : "falling"));
            SmEventTemplate::put(e, at[kSmCompletionTs], sm_number_value(c.ts));
            SmEventTemplate::put(e, at[kSmTravelDurationMs], sm_number_value(duration));
            out.push_back(std::move(e));
            times.push_back(sm_key_time(p.start_ts));
            return;
        }
        // A new crossing of the starting bound replaces the open start, so the travel is timed
        // from the last one. Rising through 5 at 1 s and again at 3 s, then through 20 at 5 s,
        // lasts 2 seconds.
        if (c.rising && !c.at_high && d.travel_direction != "falling") pending = Pending{true, c.ts, c.row};
        if (!c.rising && c.at_high && d.travel_direction != "rising") pending = Pending{false, c.ts, c.row};
    };

    // Which side of each bound a value lies on, both bounds counted inclusively and
    // exclusively: a step between two values of one band crosses nothing.
    auto band = [&](double v) { return int(v >= low) + int(v > low) + int(v >= high) + int(v > high); };
    const std::size_t groups = s.group_min.size();
    bool have_prev = false;
    double t0 = 0, y0 = 0;
    for (std::size_t r = 0; r < s.size(); ++r) {
        if (s.all_usable && have_prev && r % kSmGroup == 0 && r / kSmGroup < groups) {
            const std::size_t g = r / kSmGroup;
            const int b = band(y0);
            // If the previous value and both extremes share a band, no step in this group can
            // cross a bound. With bounds 5 and 20, a group from 7 to 18 after a value of 12 is all
            // in band 2, whereas a value of exactly 5 is in band 1 and stops the skip.
            if (band(s.group_min[g]) == b && band(s.group_max[g]) == b) {
                // Moves to the group's last row, whose time and value become the previous point,
                // so the step into the next group is still examined. The loop's increment does the
                // rest.
                r += kSmGroup - 1;
                t0 = s.ts[r];
                y0 = s.values[r];
                continue;
            }
        }
        // Unusable rows do not break the chain; the next step runs from the last usable row across
        // the gap.
        if (!s.usable(r)) continue;
        const double t1 = s.ts[r];
        const double y1 = s.values[r];
        if (have_prev) {
            auto cross = [&](bool rising, bool at_high) {
                const double bound = at_high ? high : low;
                if (auto t = sm_crossing_time(t0, y0, t1, y1, bound)) handle(SmCrossing{rising, at_high, *t, r});
            };
            // The bounds are taken in the order the step meets them, because the handler needs a
            // start before its completion. A single step from 3 at 1000 to 25 at 2000 crosses 5 at
            // about 1091 and 20 at about 1773, which is a whole travel.
            if (y1 > y0) {
                if (y0 < low && low <= y1) cross(true, false);
                if (y0 < high && high <= y1) cross(true, true);
            } else if (y1 < y0) {
                if (y1 <= high && high < y0) cross(false, true);
                if (y1 <= low && low < y0) cross(false, false);
            }
        }
        have_prev = true;
        t0 = t1;
        y0 = y1;
    }
}

}  // namespace

std::vector<SpecialMomentDefinition> normalize_special_moment_definitions(
    const std::vector<SpecialMomentDefinitionConfig>& definitions) {
    std::vector<SpecialMomentDefinition> out;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        auto d = sm_normalize(definitions[i], i);
        // The first definition with an id wins and later ones are dropped. An unusable definition
        // does not claim its id, and the index passed on is the configured position, so fallback
        // ids do not shift when others are dropped.
        if (!d || !ids.insert(d->id).second) continue;
        out.push_back(std::move(*d));
    }
    return out;
}

// Checks the raw configuration and reports each bad number without stopping at the first. This
// matters because normalisation replaces such numbers silently, for example an infinite span with
// 10. Absent numbers are accepted, and the message counts definitions from 0.
SessionDiagnostics validate_special_moment_numbers(const std::vector<SpecialMomentDefinitionConfig>& definitions) {
    SessionDiagnostics out;
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        const SpecialMomentDefinitionConfig& c = definitions[i];
        const std::pair<std::string_view, std::optional<double>> numbers[] = {
            {"preSec", c.pre_sec},         {"postSec", c.post_sec},     {"guardBeforeSec", c.guard_before_sec},
            {"guardAfterSec", c.guard_after_sec}, {"threshold", c.threshold}, {"startValue", c.start_value},
            {"endValue", c.end_value},     {"timeoutSec", c.timeout_sec}};
        for (const auto& [field, value] : numbers) {
            if (!value || std::isfinite(*value)) continue;
            out.push_back(SessionDiagnostic::error_owned(
                "maneuver_special_moment_config",
                "Special Moment " + std::to_string(i) + " " + std::string(field) + " must be finite"));
        }
    }
    return out;
}

SpecialMomentsResult compute_special_moments(const ResidentLeanLog& log, std::span<const double> ts,
                                             const std::vector<SpecialMomentDefinitionConfig>& definitions,
                                             double wind_deg) {
    SpecialMomentsResult out;
    out.configured_count = definitions.size();
    const std::vector<SpecialMomentDefinition> defs = normalize_special_moment_definitions(definitions);
    // Each compare column is read once, for every definition on it (absolute values apart).
    std::map<std::pair<std::string, bool>, SmSeries> series_by_key;
    // The series all use the same row times, so these two checks run once, when the first series
    // is built.
    std::optional<bool> times_finite;
    bool times_sorted = false;
    // Each event's time and type, as it was found.
    struct SortKey {
        double ts;
        // Points into `defs`, which is not changed while the keys are in use.
        const std::string* type;
        std::size_t index;
    };
    std::vector<SortKey> keys;
    for (const SpecialMomentDefinition& d : defs) {
        if (!d.enabled) continue;
        ++out.enabled_count;
        out.type_specs[d.type] = d.type_spec;
        // Creates the list even when the column is missing, so each enabled type appears in the
        // result, if need be without events.
        std::vector<Value>& found = out.events_by_type[d.type];
        const ResidentMetricColumn* column = log.metric_by_key(d.compare_key);
        if (column == nullptr || ts.size() < 2) continue;
        const bool absolute = d.compare_mode == "absolute";
        auto [entry, added] = series_by_key.try_emplace({d.compare_key, absolute});
        SmSeries& series = entry->second;
        if (added) {
            series.ts = ts;
            const std::span<const double> stored = stored_f64_rows(column, column->row_count);
            // The stored values can be read in place if they cover every row and need no change.
            // Absolute mode always works on its own copy, so the log's data stays as it is.
            if (!absolute && stored.size() >= ts.size()) {
                series.values = stored.first(ts.size());
            } else {
                series.owned = column->dense_f64_values(ts.size());
                if (absolute) {
                    for (double& v : series.owned) v = std::fabs(v);
                }
                series.values = series.owned;
            }
            if (!times_finite) {
                times_finite = sm_all_finite(ts);
                times_sorted = sm_total_order_sorted(ts, *times_finite);
            }
            series.ts_sorted = times_sorted;
            // Has to follow the assignment of the times and values, which it reads to build the
            // group extremes.
            series.summarise(*times_finite);
        }
        std::vector<double> times;
        if (d.kind == "travel") {
            sm_find_travels(d, series, found, times);
        } else {
            sm_find_thresholds(d, series, found, times);
        }
        // The number of keys so far is also the position the event takes in the full list, because
        // both grow by the same events in the same order.
        for (double t : times) keys.push_back(SortKey{t, &d.type, keys.size()});
        // Each event is held by this type's list, the list of every event and the state.
        for (Value& event : found) event = Value::share(std::move(event));
        out.events.insert(out.events.end(), found.begin(), found.end());
    }
    // Orders by time, with events that have no time last, and then by type. The stable sort keeps
    // events equal in both in the order they were found.
    std::stable_sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
        const bool na = std::isnan(a.ts);
        const bool nb = std::isnan(b.ts);
        if (na != nb) return nb;
        if (!na) {
            const int order = total_order_compare(a.ts, b.ts);
            if (order != 0) return order < 0;
        }
        return *a.type < *b.type;
    });
    std::vector<Value> sorted;
    sorted.reserve(keys.size());
    out.event_times.reserve(keys.size());
    out.event_types.reserve(keys.size());
    for (const SortKey& k : keys) {
        // Each index occurs in one key, so no event is moved from twice.
        sorted.push_back(std::move(out.events[k.index]));
        out.event_times.push_back(k.ts);
        out.event_types.push_back(*k.type);
    }
    out.events = std::move(sorted);
    // Without an enabled definition the state is left unset.
    if (out.enabled_count == 0) return out;

    Value state = Value::object();
    state.set("stableKey", Value::string(sm_dependency_signature(defs, "stable")));
    // The wind angle is part of the dependent key alone, with two decimals: 181.234 adds
    // "|w:181.23", so smaller changes keep the key. An angle that is not finite adds "na".
    std::string dependent = sm_dependency_signature(defs, "dependent") + "|w:";
    dependent += std::isfinite(wind_deg) ? text::format_fixed(wind_deg, 2) : std::string("na");
    state.set("dependentKey", Value::string(std::move(dependent)));
    Value stable_by_type = Value::object();
    Value dependent_by_type = Value::object();
    for (const auto& [type, events] : out.events_by_type) {
        bool is_dependent = false;
        if (!events.empty()) {
            // The first event can speak for its type, since the template gives all of them the
            // same dependency.
            const Value* dep = events.front().find("specialMomentWindDependency");
            is_dependent = dep != nullptr && dep->as_string() == "dependent";
        }
        (is_dependent ? dependent_by_type : stable_by_type).set(type, Value::array(events));
    }
    state.set("stableEventsByType", std::move(stable_by_type));
    state.set("dependentEventsByType", std::move(dependent_by_type));
    out.state = std::move(state);
    return out;
}

}  // namespace tillerwise::core::analyses
