/*
 * Turns metric values into the short texts and display numbers of a window, and a request's row
 * selection into half-open row ranges of one log. selection_log_entries only changes the shape of
 * a request's spans; clamping, sorting and merging happen in collect_selection_row_spans, where
 * the log's length is known. Ranges of that kind are what the port and starboard split and the
 * value conversion take. The functions keep no state between calls, so the order of calls matters
 * only through the values passed on.
 */
#include "windows/display_values.hpp"

#include "model/metric_keys.hpp"
#include "model/numeric_presentation.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

// Halves go towards positive infinity: 2.5 gives 3 and -2.5 gives -2. The two limits come before
// the cast because converting a double outside the int64_t range is undefined, and the formatter
// lets magnitudes up to 1.701e38 through.
int64_t display_round_half_up(double v) {
    const double f = std::floor(v + 0.5);
    if (f >= 9.2233720368547758e18) return INT64_MAX;
    if (f <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(f);
}

// Takes milliseconds and drops the fraction of a second: 3599999 gives "59:59", 3600000 gives
// "1:00:00". Negative input shows as "0:00".
std::string display_duration(double value) {
    // The cap of 1.8e19 lies just below 2^64, so the cast to uint64_t stays defined for huge
    // values.
    const double seconds = std::min(std::floor(std::max(value, 0.0) / 1000.0), 1.8e19);
    const auto s = static_cast<uint64_t>(seconds);
    char out[48];
    if (s > 3599) {
        std::snprintf(out, sizeof out, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    } else {
        std::snprintf(out, sizeof out, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    }
    return out;
}

// Leaves the spans ascending, with a gap between neighbours. The single pass depends on the sort,
// since it compares a span with the last merged one only.
void merge_row_spans(std::vector<RowRange>& spans) {
    std::sort(spans.begin(), spans.end(),
              [](const RowRange& a, const RowRange& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
    std::vector<RowRange> merged;
    for (const RowRange& s : spans) {
        // Ends are exclusive, so touching spans join too: {0, 5} and {5, 9} become {0, 9}.
        if (!merged.empty() && s.start <= merged.back().end) {
            // The maximum matters for a span lying inside the previous one: {0, 10} followed by
            // {2, 4} must still end at 10.
            merged.back().end = std::max(merged.back().end, s.end);
        } else {
            merged.push_back(s);
        }
    }
    spans = std::move(merged);
}

}  // namespace

std::vector<SelectionLogEntry> selection_log_entries(std::span<const TableWindowSelectionLog> logs) {
    std::vector<SelectionLogEntry> out;
    out.reserve(logs.size());
    for (const TableWindowSelectionLog& log : logs) {
        SelectionLogEntry entry;
        entry.log_id = log.log_id;
        entry.spans.reserve(log.spans.size());
        for (const MetricRowSpan& s : log.spans) entry.spans.push_back({s.start_row, s.end_row_exclusive});
        out.push_back(std::move(entry));
    }
    return out;
}

std::string format_display_value(std::optional<double> value, const DisplayValueColumn& column) {
    if (!value || !std::isfinite(*value) || std::fabs(*value) > 1.701e38) return "-";
    const double v = *value;
    // The kind is matched without regard to case or outer blanks, and it is tested before the key:
    // a "dtl" column of kind "integer" shows a whole number.
    const std::string kind = text::trimmed_lower_ascii(column.point_mode);
    const int64_t rounded = display_round_half_up(v);
    if (kind == "integer") return std::to_string(rounded);
    if (kind == "rank") return std::to_string(std::max<int64_t>(rounded, 1));
    // The sign follows the rounded number: 0.4 shows as "0" and 2.6 as "+3".
    if (kind == "signed_integer") return rounded >= 1 ? "+" + std::to_string(rounded) : std::to_string(rounded);
    if (kind == "duration_ms") return display_duration(v);
    const std::string key = normalize_metric_key(column.key);
    if (key == "rank") return std::to_string(std::max<int64_t>(rounded, 1));
    if (key == "leg" || key == "swd" || key == "updistabs") return std::to_string(rounded);
    if (key == "dtl") return format_numeric_text(1, true, v);
    if (key == "ttl" || key == "leader") return format_numeric_text(2, true, v);
    uint64_t decimals = std::min<uint64_t>(column.digits, 8);
    // Above 100 in magnitude the column's digits shrink to one, or to none for a column of 0
    // digits; exactly 100 keeps the column's own count.
    if (std::fabs(v) > 100) decimals = column.digits != 0 ? 1 : 0;
    // The letter replaces the sign, and zero falls to "W".
    if (kind == "windward" || kind == "wwlw") return format_numeric_text(decimals, true, std::fabs(v)) + (v > 0 ? "L" : "W");
    if (kind == "absolute") return format_numeric_text(decimals, true, std::fabs(v));
    return format_numeric_text(decimals, true, v);
}

std::vector<RowRange> collect_selection_row_spans(const CoreSession& session,
                                                  std::span<const SelectionLogEntry> selection_logs, uint64_t handle,
                                                  const ResidentLeanLog& log) {
    // Falls back to the session only when the request names no logs at all. A request that names
    // other logs gives an empty result for this one.
    if (selection_logs.empty()) return session.selected_row_ranges(handle, log.length);
    std::vector<RowRange> spans;
    for (const SelectionLogEntry& entry : selection_logs) {
        // Repeated entries for the same log all contribute; the merge at the end joins their
        // overlaps.
        if (entry.log_id != log.log_id) continue;
        for (RowRange s : entry.spans) {
            // With a log of 100 rows, {90, 120} becomes {90, 100}, while {100, 120} ends up empty
            // and is dropped.
            s.end = std::min(s.end, log.length);
            if (s.start < s.end) spans.push_back(s);
        }
    }
    merge_row_spans(spans);
    return spans;
}

SideSpans split_spans_by_side(const ResidentLeanLog& log, std::span<const RowRange> spans) {
    SideSpans out;
    const ResidentMetricColumn* starboard = log.metric_by_key("starboard");
    for (RowRange s : spans) {
        s.end = std::min(s.end, log.length);
        if (s.start >= s.end) continue;
        if (starboard == nullptr) {
            out.port.push_back(s);
            continue;
        }
        auto side_of = [&](uint64_t r) {
            const auto v = starboard->has_finite_value_at(r);
            // A row without a finite value counts as port, like a row with any value other than 1.
            return v && *v == 1.0;
        };
        // A run is closed when the side changes, and the last one after the loop. Values 1, 1, 0,
        // 0, 1 in rows 10 to 14 give starboard {10, 12} and {14, 15}, port {12, 14}. Runs are not
        // joined across input spans.
        uint64_t run = s.start;
        bool side = side_of(s.start);
        for (uint64_t r = s.start + 1; r < s.end; ++r) {
            const bool here = side_of(r);
            if (here == side) continue;
            (side ? out.starboard : out.port).push_back({run, r});
            run = r;
            side = here;
        }
        (side ? out.starboard : out.port).push_back({run, s.end});
    }
    return out;
}

std::vector<std::string> ordinary_metric_keys(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const std::string& k : keys) {
        // The comparison is exact, including case; repeated keys stay in the result.
        if (k == "vmg" || k == "!Time" || k == "!Dist" || k == "!Mans" || k == "!NetRank" || k == "!EndRank" ||
            k == "!Progress" || k == "!StartRank")
            continue;
        out.push_back(k);
    }
    return out;
}

std::vector<double> collect_display_values_f64(std::span<const double> values, const MetricDisplayContext& context,
                                               std::span<const RowRange> spans, SessionDiagnostics& sink) {
    std::vector<double> out;
    out.reserve(values.size());
    for (double v : values) {
        // Non-finite values are skipped without a report, so positions in the result need not
        // match positions in the input.
        if (!std::isfinite(v)) continue;
        if (auto shown = display_metric_value(context, v, spans, sink)) out.push_back(*shown);
    }
    return out;
}

}  // namespace tillerwise::core::windows
