/*
 * Computes the table columns that are not plain metrics: time, distance, maneuvers, ranks and
 * progress over chosen row ranges of a log. Keys are first brought to one spelling, then turned
 * into flags, so that measuring loads just the columns it needs. The results are kept as optionals
 * and looked up by key, whole or split into port and starboard. A separate summary works out
 * sailing and downwind time and whether the selection is exactly one leg. Missing columns are read
 * as NaN throughout, which makes the finite checks double as presence checks.
 */
#include "windows/table_window/special_columns.hpp"

#include "base/whole_numbers.hpp"
#include "model/column_helpers.hpp"
#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::windows {

using namespace model;

namespace {

constexpr double kSpecialNan = std::numeric_limits<double>::quiet_NaN();

// Needs end >= start, as the unsigned difference would otherwise wrap to a huge size. A null
// column gives a full-length vector of NaN, so callers can index every column alike.
std::vector<double> special_column_values(const ResidentMetricColumn* column, uint64_t start, uint64_t end) {
    std::vector<double> out(static_cast<std::size_t>(end - start), kSpecialNan);
    if (column != nullptr) read_column_values_or_nan(*column, start, out);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) { return text::equals_ascii_ignoring_case(a, b); }

struct SpecialColumnSpec {
    std::string_view key;
    std::string_view label;
    std::string_view point_mode;
    bool split;
};

// The keys here are the canonical spellings. The flag tests and value lookups below repeat them as
// literals, so a renamed key must change in all of those places.
constexpr SpecialColumnSpec kSpecialColumnSpecs[] = {
    {"!Time", "Time", "duration_ms", true},         {"!Dist", "Dist", "integer", true},
    {"!Mans", "Mans", "integer", true},             {"!Progress", "VMG Progress", "integer", true},
    {"!StartRank", "Start rank", "rank", false},    {"!EndRank", "End rank", "rank", false},
    {"!NetRank", "Net rank", "signed_integer", false},
};

double round_half_away(double v) { return std::round(v); }

// Turns an empty slot into a number on the first addition, so a total that never received anything
// stays empty and does not become 0.
void add_to(std::optional<double>& slot, double amount) { slot = slot.value_or(0.0) + amount; }

// The leg value at a row: present, above 0, as its rounded number.
std::optional<int64_t> positive_leg(double v) {
    if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
    // The cap keeps the cast defined: 9.2e18 lies just under the int64 maximum, and converting a
    // larger double would be undefined behavior.
    return static_cast<int64_t>(std::min(round_half_away(v), 9.2e18));
}

}  // namespace

// Matches exactly, case included, so keys typed by hand should pass through normalize_table_key
// first.
bool is_table_special_key(std::string_view key) {
    return std::find(kTableSpecialKeys.begin(), kTableSpecialKeys.end(), key) != kTableSpecialKeys.end();
}

// Special keys match in any ASCII case and with spaces around them: " !time " becomes "!Time".
// Other keys go to normalize_metric_key in their original, untrimmed form.
std::string normalize_table_key(std::string_view key) {
    const std::string_view trimmed = text::trim_unicode_whitespace(key);
    for (const SpecialColumnSpec& spec : kSpecialColumnSpecs) {
        if (ascii_iequal(trimmed, spec.key)) return std::string(spec.key);
    }
    // An alias with no entry in the table above, so it needs its own test.
    if (ascii_iequal(trimmed, "!updist")) return "!Progress";
    return normalize_metric_key(key);
}

// Expects normalized keys, since the comparisons are exact. "!Progress" sets no flag because its
// value comes from the ready-made stats and not from a column.
TableSpecialKeys special_table_keys(std::span<const std::string> keys, bool split) {
    TableSpecialKeys out;
    out.split = split;
    for (const std::string& key : keys) {
        if (key == "!Time") out.time = true;
        if (key == "!Dist") out.dist = true;
        if (key == "!Mans") out.mans = true;
        if (key == "!StartRank" || key == "!EndRank" || key == "!NetRank") out.rank = true;
    }
    return out;
}

// Gives nothing for a key outside the table, "vmg" included, although the value lookups below do
// know that key.
std::optional<TableWindowColumn> table_special_column_format(std::string_view key) {
    for (const SpecialColumnSpec& spec : kSpecialColumnSpecs) {
        if (spec.key != key) continue;
        TableWindowColumn column;
        column.key = std::string(spec.key);
        column.label = std::string(spec.label);
        column.abbreviation = std::string(spec.label);
        column.point_mode = std::string(spec.point_mode);
        column.supports_port_starboard_split = spec.split;
        return column;
    }
    return std::nullopt;
}

// Walks the steps between neighboring rows for time, distance and maneuvers, then looks for the
// outer ranks, and last copies the progress stats. Spans are taken in the order given, which
// matters for the first and last rank and for the spacing of maneuvers.
TableSpecialValues measure_table_special_values(const ResidentLeanLog& log, std::span<const RowRange> spans,
                                                const VmgProgressStats& stats, std::string_view speed_unit,
                                                const TableSpecialKeys& keys) {
    TableSpecialValues out;
    // Without a known factor for the unit the speeds stay in knots.
    const double factor = speed_display_factor("kn", speed_unit).value_or(1.0);
    const bool steps = keys.time || keys.dist || keys.mans;
    // Maneuvers need the time column too, because their spacing is measured in it.
    const ResidentMetricColumn* ts = (keys.time || keys.mans) ? log.metric_by_key("ts") : nullptr;
    const ResidentMetricColumn* x = keys.dist ? log.metric_by_key("x") : nullptr;
    const ResidentMetricColumn* y = keys.dist ? log.metric_by_key("y") : nullptr;
    const ResidentMetricColumn* seq = steps ? log.metric_by_key("seq") : nullptr;
    const ResidentMetricColumn* maneuver = keys.mans ? log.metric_by_key("maneuver") : nullptr;
    const ResidentMetricColumn* rank = keys.rank ? log.metric_by_key("rank") : nullptr;
    const ResidentMetricColumn* starboard = keys.split && steps ? log.metric_by_key("starboard") : nullptr;

    if (steps) {
        double time_sum = 0, port_time = 0, starboard_time = 0;
        bool time_present = false;
        // Lives outside the span loop, so the spacing also holds across spans. Minus infinity lets
        // the first maneuver through. With maneuvers at 100000, 110000 and 113000 ms, the second
        // is dropped at 10000 after the first, and the third counts at 13000 because dropped ones
        // do not move this mark.
        double last_maneuver = -std::numeric_limits<double>::infinity();
        double mans = 0, port_mans = 0, starboard_mans = 0;
        for (RowRange span : spans) {
            span.end = std::min(span.end, log.length);
            // The span is a copy, so clamping leaves the caller's range alone. One row alone has
            // no step to measure.
            if (span.end <= span.start || span.end - span.start < 2) continue;
            const std::vector<double> t = special_column_values(ts, span.start, span.end);
            const std::vector<double> xs = special_column_values(x, span.start, span.end);
            const std::vector<double> ys = special_column_values(y, span.start, span.end);
            const std::vector<double> sq = special_column_values(seq, span.start, span.end);
            const std::vector<double> mv = special_column_values(maneuver, span.start, span.end);
            const std::vector<double> sb = special_column_values(starboard, span.start, span.end);
            // The size of t is the row count of the span even without a time column, so distance
            // can be measured on its own.
            for (std::size_t i = 0; i + 1 < t.size(); ++i) {
                // A step whose sequence does not go up by one is skipped.
                if (!is_next_whole_number(sq[i], sq[i + 1]) && std::isfinite(sq[i]) && std::isfinite(sq[i + 1]) &&
                    round_half_away(sq[i + 1]) != round_half_away(sq[i]) + 1) {
                    // Reached only when both sequence numbers are finite. Going from 7 to 9 drops
                    // the step, so the gap adds no time, distance or maneuver; a missing number
                    // keeps the step.
                    continue;
                }
                // A step belongs to the side of its later row. NaN is not equal to 1.0, so rows
                // without a side count as port.
                const bool on_starboard = sb[i + 1] == 1.0;
                if (std::isfinite(t[i]) && std::isfinite(t[i + 1]) && t[i + 1] >= t[i]) {
                    if (keys.time) {
                        const double dt = t[i + 1] - t[i];
                        time_sum += dt;
                        (on_starboard ? starboard_time : port_time) += dt;
                        time_present = true;
                    }
                    // Rounds half away from zero to 1 (a maneuver row).
                    if (keys.mans && mv[i + 1] >= 0.5 && mv[i + 1] < 1.5 &&
                        t[i + 1] - last_maneuver > 12000.0) {
                        mans += 1;
                        (on_starboard ? starboard_mans : port_mans) += 1;
                        last_maneuver = t[i + 1];
                    }
                }
                // Stands outside the time check: a step with missing or backward times can still
                // add distance.
                if (keys.dist && std::isfinite(xs[i]) && std::isfinite(ys[i]) && std::isfinite(xs[i + 1]) &&
                    std::isfinite(ys[i + 1])) {
                    const double length = std::hypot(xs[i + 1] - xs[i], ys[i + 1] - ys[i]);
                    if (std::isfinite(length)) {
                        add_to(out.dist, length);
                        // A side that no step fell on stays empty here, whereas the side times
                        // below become 0 once any time was measured.
                        if (keys.split) add_to(on_starboard ? out.starboard_dist : out.port_dist, length);
                    }
                }
            }
        }
        if (time_present) {
            out.time = std::max(time_sum, 0.0);
            if (keys.split) {
                out.port_time = std::max(port_time, 0.0);
                out.starboard_time = std::max(starboard_time, 0.0);
            }
        }
        // With a time column the count is given even when it is 0; without one it stays empty.
        if (ts != nullptr) {
            out.mans = mans;
            if (keys.split) {
                out.port_mans = port_mans;
                out.starboard_mans = starboard_mans;
            }
        }
    }

    if (rank != nullptr) {
        // Searches forward across the spans for the first finite rank, and the loop after it
        // searches backward for the last, so blank rows at either edge do not hide a rank.
        for (auto it = spans.begin(); it != spans.end() && !out.start_rank; ++it) {
            const uint64_t end = std::min(it->end, log.length);
            for (uint64_t r = it->start; r < end; ++r) {
                if (auto v = rank->has_finite_value_at(r)) {
                    out.start_rank = *v;
                    break;
                }
            }
        }
        for (auto it = spans.rbegin(); it != spans.rend() && !out.end_rank; ++it) {
            const uint64_t end = std::min(it->end, log.length);
            // Counts r one above the row it reads, because an unsigned index counting down to 0
            // could never fall below it to end the loop.
            for (uint64_t r = end; r > it->start; --r) {
                if (auto v = rank->has_finite_value_at(r - 1)) {
                    out.end_rank = *v;
                    break;
                }
            }
        }
        // Positive when the rank number went down: from 8 to 3 gives 5, from 3 to 8 gives -5.
        if (out.start_rank && out.end_rank) out.net_rank = *out.start_rank - *out.end_rank;
    }

    // Copied whatever keys were asked for; only the side seconds depend on the split flag.
    out.progress = stats.progress;
    if (stats.vmg_knots) out.vmg = *stats.vmg_knots * factor;
    out.port_progress = stats.port_progress;
    if (stats.port_vmg_knots) out.port_vmg = *stats.port_vmg_knots * factor;
    out.starboard_progress = stats.starboard_progress;
    if (stats.starboard_vmg_knots) out.starboard_vmg = *stats.starboard_vmg_knots * factor;
    if (keys.split) {
        out.port_seconds = stats.port_seconds;
        out.starboard_seconds = stats.starboard_seconds;
    }
    return out;
}

// The two layers differ in meaning: an empty outer optional says the key is not handled here,
// while an empty inner one says the column is known but has no value.
std::optional<std::optional<double>> table_special_value(const TableSpecialValues& v, std::string_view key) {
    if (key == "!Time") return v.time;
    if (key == "!StartRank") return v.start_rank;
    if (key == "!NetRank") return v.net_rank;
    if (key == "!EndRank") return v.end_rank;
    if (key == "!Dist") return v.dist;
    if (key == "!Progress") return v.progress;
    if (key == "vmg") return v.vmg;
    if (key == "!Mans") return v.mans;
    return std::nullopt;
}

// The pair is port first, then starboard. Ranks have no sides and give nothing, as an unknown key
// does.
std::optional<std::pair<std::optional<double>, std::optional<double>>> table_special_split_value(
    const TableSpecialValues& v, std::string_view key) {
    using Pair = std::pair<std::optional<double>, std::optional<double>>;
    if (key == "vmg") return Pair{v.port_vmg, v.starboard_vmg};
    if (key == "!Progress") return Pair{v.port_progress, v.starboard_progress};
    if (key == "!Time") return Pair{v.port_time, v.starboard_time};
    if (key == "!Dist") return Pair{v.port_dist, v.starboard_dist};
    if (key == "!Mans") return Pair{v.port_mans, v.starboard_mans};
    return std::nullopt;
}

// Adds up the full time of each span, then takes out the rows of kind 0 and collects those of kind
// -1 as downwind. The leg number is settled only at the end, and each early return leaves the
// times already summed in place.
SelectionLegTime summarize_selection_leg_time(const ResidentLeanLog& log, std::span<const RowRange> spans) {
    SelectionLegTime out;
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    if (ts == nullptr) return out;
    const ResidentMetricColumn* kind = log.metric_by_key("leg_kind");
    for (RowRange span : spans) {
        span.end = std::min(span.end, log.length);
        if (span.end <= span.start || span.end - span.start < 2) continue;
        const std::vector<double> t = special_column_values(ts, span.start, span.end);
        const std::size_t n = t.size();
        // Takes last row minus first, so sequence gaps inside a span count as time here, unlike in
        // measure_table_special_values.
        if (std::isfinite(t[n - 1]) && std::isfinite(t[0]) && t[n - 1] - t[0] > 0) out.sailing_ms += t[n - 1] - t[0];
        if (kind == nullptr) continue;
        const std::vector<double> k = special_column_values(kind, span.start, span.end);
        // Groups of steps ending at rows a .. b - 1 (span-relative, a >= 1), read at row a.
        auto weigh = [&](std::size_t a, std::size_t b) {
            // The group's time runs from the row before it, t[a - 1], to its last row, t[b - 1].
            // With rows 1000 ms apart, a = 3 and b = 5 give t[4] - t[2] = 2000. A group without a
            // kind changes nothing, so its time stays in the sailing total.
            const double v = k[a];
            if (!std::isfinite(v)) return;
            const double code = round_half_away(v);
            const double d = std::isfinite(t[b - 1]) && std::isfinite(t[a - 1]) && t[b - 1] - t[a - 1] > 0
                                 ? t[b - 1] - t[a - 1]
                                 : 0.0;
            if (code == -1.0) out.downwind_ms += d;
            if (code == 0.0) out.sailing_ms -= d;
        };
        if (kind->storage_mode == StorageMode::piecewise_constant) {
            std::size_t a = 1;
            for (std::size_t i = 2; i <= n; ++i) {
                // The test for i == n comes first, which closes the last group and keeps k[n] from
                // being read. NaN is compared separately because it never equals itself, and a run
                // of blanks would otherwise split at every row.
                const bool boundary = i == n || !(k[i] == k[a] || (std::isnan(k[i]) && std::isnan(k[a])));
                if (!boundary) continue;
                weigh(a, i);
                a = i;
            }
        } else {
            const std::size_t steps = n - 1;
            // Rounds up so that at most 16 groups result: 100 steps give chunks of 7 and 15
            // groups, each judged by its first row alone.
            const std::size_t chunk = std::max<std::size_t>(1, (steps + 15) / 16);
            for (std::size_t a = 1; a < n; a += chunk) weigh(a, std::min(n, a + chunk));
        }
    }

    const ResidentMetricColumn* leg = log.metric_by_key("leg");
    // A leg can only be named for a single span; several spans return just their times.
    if (spans.size() != 1 || leg == nullptr) return out;
    const uint64_t start = spans[0].start;
    const uint64_t end = std::min(spans[0].end, log.length);
    if (end <= start) return out;
    const std::vector<double> l = special_column_values(leg, start, end);
    const std::optional<int64_t> first = positive_leg(l[0]);
    if (!first) return out;
    auto holds = [&](double v) {
        const std::optional<int64_t> p = positive_leg(v);
        return p && *p == *first;
    };
    const std::size_t length = l.size();
    const std::size_t step =
        leg->storage_mode == StorageMode::piecewise_constant ? 1 : std::max<std::size_t>(1, (length + 15) / 16);
    // Piecewise constant columns are checked row by row, others at no more than 16 evenly spaced
    // rows.
    for (std::size_t i = 0; i < length; i += step) {
        if (!std::isfinite(l[i]) || round_half_away(l[i]) != static_cast<double>(*first)) return out;
    }
    // If the row just before or just after the range is on the same leg, the selection is only
    // part of it. A blank neighbor counts as off the leg.
    if (start > 0 && holds(leg->has_finite_value_at(start - 1).value_or(kSpecialNan))) return out;
    if (end < log.length && holds(leg->has_finite_value_at(end).value_or(kSpecialNan))) return out;
    if (!(out.sailing_ms > 0)) return out;
    out.whole_leg = true;
    out.leg = *first;
    return out;
}

}  // namespace tillerwise::core::windows
