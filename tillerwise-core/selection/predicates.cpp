/*
 * Turns the columns of a log into sorted lists of half-open row intervals and combines such lists.
 * Row readers pick the column that answers for a row; run builders fold rows into kind runs
 * measured in sequence numbers, and the "seq" column leads from those runs back to rows. Time and
 * maneuver windows go from "ts" values to rows in a similar way. Intersection and subtraction walk
 * their lists forward once, so a list gathered out of order has to pass through
 * normalize_intervals first. Value filters are only bound to their columns here; testing rows
 * against them is left to the caller.
 */
#include "selection/predicates.hpp"

#include "model/core_session.hpp"
#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "selection/number_text.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tillerwise::core::selection {

// ---- interval algebra ---------------------------------------------------------------------

Intervals normalize_intervals(Intervals list) {
    // After the sort an interval can only touch or overlap the last one in the output, so one
    // comparison per interval is enough. Example: {5,8}, {0,3}, {3,4} becomes {0,4}, {5,8}.
    std::stable_sort(list.begin(), list.end(), [](const RowInterval& a, const RowInterval& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    Intervals out;
    out.reserve(list.size());
    for (const RowInterval& iv : list) {
        if (!out.empty() && iv.start <= out.back().end) {
            // The maximum matters when an interval lies inside the previous one: {0,10} followed
            // by {2,4} must still end at 10.
            out.back().end = std::max(out.back().end, iv.end);
        } else {
            out.push_back(iv);
        }
    }
    return out;
}

// Two cursors walk both lists. Example: a = {0,10} and b = {2,4}, {6,12} gives {2,4}, then j
// advances because 10 > 4, and {6,10} follows.
Intervals intersect_intervals(const Intervals& a, const Intervals& b) {
    Intervals out;
    out.reserve(a.size() + b.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const uint64_t lo = std::max(a[i].start, b[j].start);
        const uint64_t hi = std::min(a[i].end, b[j].end);
        // Intervals that merely touch give lo == hi and add nothing, so no empty interval gets
        // into the result.
        if (lo < hi) out.push_back({lo, hi});
        // The interval that ends first cannot meet anything further in the other list, so it is
        // the one to leave behind. On equal ends either could go; the other then overlaps nothing
        // more.
        if (a[i].end > b[j].end) {
            ++j;
        } else {
            ++i;
        }
    }
    return out;
}

// Example: base {0,10} with cuts {2,4}, {6,12} gives {0,2} and {4,6}. The second cut moves cur to
// 12, past the end of the base interval, so no tail is added.
Intervals subtract_intervals(const Intervals& base, const Intervals& cuts) {
    Intervals out;
    out.reserve(base.size() + cuts.size());
    // Cuts before `first` end at or before the start of the current base interval, and so of
    // every later one: they can be passed over for good.
    std::size_t first = 0;
    for (const RowInterval& b : base) {
        while (first < cuts.size() && cuts[first].end <= b.start) ++first;
        uint64_t cur = b.start;
        // The scan uses its own index and leaves first alone, because a cut that reaches beyond
        // this base interval may also cover part of the next one.
        for (std::size_t k = first; k < cuts.size() && cur < b.end; ++k) {
            const RowInterval& c = cuts[k];
            if (c.start >= b.end) break;  // sorted by start: no later cut reaches into b
            // Cuts are sorted by start but may overlap, so one can lie wholly inside an earlier
            // cut. Without this test cur would move backwards and removed rows would return.
            if (c.end <= cur) continue;
            if (c.start > cur) out.push_back({cur, c.start});
            cur = c.end;
        }
        if (cur < b.end) out.push_back({cur, b.end});
    }
    return out;
}

// ---- row values ---------------------------------------------------------------------------

RaceNumberReader::RaceNumberReader(const ResidentLeanLog& log) {
    // For any other log the view stays empty and reads as no value, so the lookup in `at` falls
    // through to "race".
    if (log.metadata.is_sail_gp_csv) sailgp_race_ = log.metric_by_key("sailgp_race");
    race_ = log.metric_by_key("race");
    trk_unk_ = log.metric_by_key("trk_race_num_unk");
    trk_ = log.metric_by_key("trk_race_num");
}

// The source is chosen anew for each row: a gap in a preferred column is filled from the next one,
// even when that column has values elsewhere.
std::optional<double> RaceNumberReader::at(uint64_t row) const {
    std::optional<double> out;
    if (auto v = finite_at(sailgp_race_, row)) {
        out = round_half_away(*v);
    } else if (auto w = finite_at(race_, row)) {
        out = round_half_away(*w);
    } else {
        auto t = finite_at(trk_unk_, row);
        if (!t) t = finite_at(trk_, row);
        // The two trk columns keep only the last two digits of the rounded size: 1203 gives 3, and
        // -112.4 gives 12. The other sources are rounded but not reduced.
        if (t) out = std::fmod(std::fabs(round_half_away(*t)), 100.0);
    }
    // 88 counts as no race number whatever its source, and the test comes after the reduction: 188
    // in a trk column is dropped, while 188 in "race" stays 188. No further column is tried.
    if (out && *out == 88) return std::nullopt;
    return out;
}

// The key is normalized once and settles which columns are looked up, so `at` does no text work
// per row. An empty key leaves the view without a column, and each read then gives no value.
MetricValueReader::MetricValueReader(const ResidentLeanLog& log, std::string_view active_leg_key,
                                     std::string_view key)
    : race_(log) {
    const std::string k = model::normalize_metric_key(key);
    if (k == "race_number" || k == "race") {
        kind_ = Kind::race;
    } else if (k == "time" || k == "timestamp" || k == "ts") {
        kind_ = Kind::time;
        first_ = log.metric_by_key("ts");
    } else if (k == "leg") {
        kind_ = Kind::leg;
        const std::string active = model::normalize_metric_key(active_leg_key);
        if (!active.empty()) first_ = log.metric_by_key(active);
        second_ = log.metric_by_key("trk_leg_num_unk");
        third_ = log.metric_by_key("trk_leg_num");
    } else {
        first_ = k.empty() ? nullptr : log.metric_by_key(k);
    }
}

std::optional<double> MetricValueReader::at(uint64_t row) const {
    switch (kind_) {
        case Kind::race: return race_.at(row);
        case Kind::leg: {
            // Like the race number, the leg falls back row by row: active leg column first, then
            // the two trk columns. The value is returned as stored, without rounding.
            if (auto v = finite_at(first_, row)) return v;
            if (auto v = finite_at(second_, row)) return v;
            return finite_at(third_, row);
        }
        // Time and plain metrics both live in first_, so one read serves them.
        default: return finite_at(first_, row);
    }
}

// Builds a reader, and so looks up its columns, on every call. A loop over rows should hold a
// RaceNumberReader instead.
std::optional<double> selection_race_number(const ResidentLeanLog& log, uint64_t row) {
    return RaceNumberReader(log).at(row);
}

std::optional<double> selection_metric_value(const ResidentLeanLog& log, std::string_view active_leg_key,
                                             std::string_view key, uint64_t row) {
    return MetricValueReader(log, active_leg_key, key).at(row);
}

// ---- kind runs ----------------------------------------------------------------------------

namespace {

// Opens, extends and closes runs of one kind by sequence number; the open run's kind is kept
// as its text's address (one of a few literals) so that rows compare no text.
constexpr char kStarboard[] = "starboard";
constexpr char kPort[] = "port";
constexpr char kUpwind[] = "upwind";
constexpr char kDownwind[] = "downwind";
constexpr char kOffset[] = "offset";

// While open_kind is set, the open run is the last element of runs. start does not close a run
// that is still open, so callers close first.
struct RunBuilder {
    std::vector<KindRun> runs;
    const char* open_kind = nullptr;

    bool open() const { return open_kind != nullptr; }
    void start(const char* kind, int64_t from) {
        runs.push_back({std::string(kind), from, from});
        open_kind = kind;
    }
    void close(int64_t at) {
        // Closing with nothing open does nothing, which lets the run functions close
        // unconditionally at the end, even when no run was ever started.
        if (open_kind != nullptr) runs.back().to_seq = at;
        open_kind = nullptr;
    }
};

// Gives the sequence number of the first row that has one, or nothing when no row does, in which
// case no runs can be built.
std::optional<int64_t> first_seq(const ColumnView& seq, uint64_t n) {
    for (uint64_t r = 0; r < n; ++r) {
        if (auto v = finite_at(seq, r)) return rounded_seq(*v);
    }
    return std::nullopt;
}

// Runs sorted by start and disjoint allow a binary search; the answer is the same as a scan.
bool sorted_disjoint(const std::vector<KindRun>& runs) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].from_seq > runs[i].to_seq) return false;
        // to_seq is inclusive, so runs 1 to 5 and 5 to 9 share a number and do not count as
        // disjoint.
        if (i > 0 && runs[i].from_seq <= runs[i - 1].to_seq) return false;
    }
    return true;
}

// Holds the runs by reference, so they must outlive the matcher. `matches` is const but updates
// last, so one matcher belongs to one loop at a time.
struct KindRunMatcher {
    const std::vector<KindRun>& runs;
    std::vector<char> wanted;  // per run: its kind counts
    bool sorted;
    mutable std::size_t last = 0;  // the run that held the previous sequence number

    KindRunMatcher(const std::vector<KindRun>& r, std::string_view w) : runs(r), sorted(sorted_disjoint(r)) {
        wanted.reserve(r.size());
        // "both" accepts runs of every kind, "offset" included; any other text must equal the kind
        // exactly.
        for (const KindRun& run : r) wanted.push_back(w == "both" || run.kind == w);
    }

    bool matches(int64_t s) const {
        if (sorted) {
            // Neighbouring rows mostly fall in the same run, so the previous hit is tried before
            // the search.
            if (last < runs.size() && s >= runs[last].from_seq && s <= runs[last].to_seq) return wanted[last] != 0;
            // Finds the first run that starts after s; only the run before it can hold s. With
            // runs 1 to 5 and 8 to 12, s = 6 steps back to the first run and fails because 6 > 5.
            auto it = std::upper_bound(runs.begin(), runs.end(), s,
                                       [](int64_t v, const KindRun& run) { return v < run.from_seq; });
            if (it == runs.begin()) return false;
            --it;
            if (s > it->to_seq) return false;
            last = static_cast<std::size_t>(it - runs.begin());
            return wanted[last] != 0;
        }
        // With overlapping runs, s may lie in an unwanted run and a wanted one, so the scan goes
        // on until a wanted run holds it.
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (s >= runs[i].from_seq && s <= runs[i].to_seq && wanted[i]) return true;
        }
        return false;
    }
};

}  // namespace

// Rows without a known side extend the run around them. For seq 1 to 6 with sides none, 1, 1,
// none, 0, 0 the result is starboard 1 to 4 and port 5 to 6.
std::vector<KindRun> tack_side_runs(const ResidentLeanLog& log) {
    const ColumnView seq = log.metric_by_key("seq");
    const ColumnView side = log.metric_by_key("starboard");
    const uint64_t n = log.length;
    const auto first = first_seq(seq, n);
    if (!first) return {};
    RunBuilder b;
    int64_t prev = *first;
    int64_t last = *first;
    for (uint64_t r = 0; r < n; ++r) {
        const auto sv = finite_at(seq, r);
        if (!sv) continue;
        const int64_t s = rounded_seq(*sv);
        const auto value = finite_at(side, r);
        const char* kind = nullptr;
        if (value) {
            // The side is rounded first, so 0.6 reads as starboard and 0.4 as port. Any other
            // result, such as 2, is treated like a missing side.
            const double rv = round_half_away(*value);
            if (rv == 1) kind = kStarboard;
            if (rv == 0) kind = kPort;
        }
        if (kind != nullptr) {
            if (!b.open()) {
                // The first run reaches back to the first sequence number of the log, so leading
                // rows without a side count towards the first side seen.
                b.start(kind, b.runs.empty() ? *first : s);
            } else if (b.open_kind != kind) {
                // prev is the sequence number of the last row read, with or without a side, so a
                // gap between two sides goes to the earlier one.
                b.close(prev);
                b.start(kind, s);
            }
        }
        prev = s;
        last = s;
    }
    b.close(last);
    // A member of a local object is not moved implicitly on return; without std::move the runs
    // would be copied.
    return std::move(b.runs);
}

Intervals tack_side_intervals(const ResidentLeanLog& log, std::string_view wanted) {
    return rows_in_kind_runs(log, tack_side_runs(log), wanted);
}

// A row with no finite leg kind keeps the open run going, while a finite kind other than 1, -1 or
// 3 ends it. For seq 10 to 13 with kinds 1, none, -1, -1 the result is upwind 10 to 11 and
// downwind 12 to 13.
std::vector<KindRun> leg_direction_runs(const ResidentLeanLog& log, const model::SelectionRequestLog& request_log) {
    const ColumnView seq = log.metric_by_key("seq");
    const ColumnView kind_column =
        log.metric_by_key(request_log.active_leg_kind_key == "sailgp_leg_kind" ? "sailgp_leg_kind" : "leg_kind");
    const uint64_t n = log.length;
    const auto first = first_seq(seq, n);
    if (!first) return {};
    RunBuilder b;
    bool non_directional_seen = false;
    int64_t prev = *first;
    int64_t last = *first;
    for (uint64_t r = 0; r < n; ++r) {
        const auto sv = finite_at(seq, r);
        if (!sv) continue;
        const int64_t s = rounded_seq(*sv);
        if (const auto value = finite_at(kind_column, r)) {
            const double rv = round_half_away(*value);
            const char* direction = rv == 1 ? kUpwind : rv == -1 ? kDownwind : rv == 3 ? kOffset : nullptr;
            if (direction == nullptr) {
                if (b.open()) {
                    b.close(prev);
                } else {
                    non_directional_seen = true;
                }
            } else if (b.open()) {
                if (b.open_kind != direction) {
                    b.close(prev);
                    b.start(direction, s);
                }
            } else {
                b.start(direction, non_directional_seen ? s : *first);
            }
        }
        prev = s;
        last = s;
    }
    b.close(last);
    return std::move(b.runs);
}

Intervals rows_in_kind_runs(const ResidentLeanLog& log, const std::vector<KindRun>& runs, std::string_view wanted) {
    if (runs.empty() || log.length == 0) return {};
    return rows_in_kind_runs_within(log, runs, wanted, Intervals{{0, log.length}});
}

Intervals rows_in_kind_runs_within(const ResidentLeanLog& log, const std::vector<KindRun>& runs,
                                   std::string_view wanted, const Intervals& within) {
    if (runs.empty()) return {};
    const ColumnView seq = log.metric_by_key("seq");
    const KindRunMatcher matcher(runs, wanted);
    // Each row is tested by its own sequence number, so "seq" need not be sorted. A row without a
    // finite one fails and splits the interval around it.
    return passing_runs_within(within, [&](uint64_t r) {
        const auto sv = finite_at(seq, r);
        return sv && matcher.matches(rounded_seq(*sv));
    });
}

// ---- time and maneuver windows ------------------------------------------------------------

TimeWindows::TimeWindows(const ResidentLeanLog& log) : ts_(log.metric_by_key("ts")), n_(log.length) {}

// The index is built on the first call that gets past the checks and then kept. Being const does
// not make this a pure read: the call may fill the mutable members.
Intervals TimeWindows::rows_within(double from, double to) const {
    if (ts_.column() == nullptr || n_ == 0 || std::isnan(from) || std::isnan(to) || from > to) return {};
    if (!indexed_) {
        indexed_ = true;
        values_ = ts_.column()->dense_f64_values(n_);
        sorted_ = true;
        for (std::size_t i = 0; i < values_.size() && sorted_; ++i) {
            // Binary search needs finite, non-decreasing values; one bad row ends the check and
            // sends every window to the row scan below.
            sorted_ = std::isfinite(values_[i]) && (i == 0 || values_[i - 1] <= values_[i]);
        }
        // Swapping with an empty vector releases the memory, which clear() would not do.
        if (!sorted_) std::vector<double>().swap(values_);
    }
    if (sorted_) {
        // Both ends are inclusive: for ts 0, 1, 1, 2 the window from 1 to 1 gives rows {1,3}.
        const auto lo = std::lower_bound(values_.begin(), values_.end(), from);
        const auto hi = std::upper_bound(lo, values_.end(), to);
        if (lo == hi) return {};
        return {{static_cast<uint64_t>(lo - values_.begin()), static_cast<uint64_t>(hi - values_.begin())}};
    }
    // When times are out of order, the rows of one window may be scattered, so this path can
    // return several intervals.
    return passing_runs(n_, [&](uint64_t r) {
        const auto t = finite_at(ts_, r);
        return t && from <= *t && *t <= to;
    });
}

// Scans the whole log without an index, which suits a single window. NaN bounds or from > to match
// no row, because the comparisons fail.
Intervals rows_within_time(const ResidentLeanLog& log, double from, double to) {
    const ColumnView ts = log.metric_by_key("ts");
    return passing_runs(log.length, [&](uint64_t r) {
        const auto t = finite_at(ts, r);
        return t && from <= *t && *t <= to;
    });
}

Intervals maneuver_type_intervals(const std::vector<json::Value>& windows, const TimeWindows& time,
                                  const std::vector<std::string>& types) {
    Intervals work;
    for (const json::Value& w : windows) {
        if (!w.is_object()) continue;
        const json::Value* type = w.find("type");
        const std::string t = type != nullptr && type->is_string()
                                  ? text::to_lower_unicode(text::trim_unicode_whitespace(type->as_string()))
                                  : std::string();
        // The window's type is trimmed and lowercased but the wanted types are not, so callers
        // must pass them in that form.
        if (std::find(types.begin(), types.end(), t) == types.end()) continue;
        const json::Value* start = w.find("maneuverStartTs");
        const json::Value* end = w.find("maneuverEndTs");
        if (start == nullptr || end == nullptr || !start->is_number() || !end->is_number()) continue;
        const double a = start->to_double();
        const double b = end->to_double();
        // The smaller time is taken as the start, so a window with its ends swapped selects the
        // same rows.
        for (const RowInterval& iv : time.rows_within(std::min(a, b), std::max(a, b))) work.push_back(iv);
    }
    // Windows may overlap or come in any order, so the collected rows are sorted and merged before
    // they are returned.
    return normalize_intervals(std::move(work));
}

Intervals maneuver_type_intervals(const std::vector<json::Value>& windows, const ResidentLeanLog& log,
                                  const std::vector<std::string>& types) {
    return maneuver_type_intervals(windows, TimeWindows(log), types);
}

// ---- value filters ------------------------------------------------------------------------

std::string value_filter_point_mode(const model::CoreSession& session, std::string_view key) {
    if (const auto* definition = session.value_definition(key)) return definition->point_mode;
    if (key == "heel" || key == "heel_deg") return "windward";
    return session.value_registry().default_definition.point_mode;
}

// "vmg" ignores the point mode. For windward modes only a column ending in "_windward" is
// accepted: with key "heel", a resolved "heel_windward" passes, while plain "heel" gives nothing
// rather than a column of another mode.
std::optional<std::string> resolve_point_mode_column(const ResidentLeanLog& log, std::string_view key,
                                                     std::string_view point_mode) {
    if (key == "vmg") return std::string("vmg");
    std::string candidate = model::resolve_metric_variant_column(log, key, point_mode);
    const std::string mode = text::trimmed_lower_ascii(point_mode);
    if (mode.find("windward") != std::string::npos || mode.find("wwlw") != std::string::npos) {
        if (candidate.size() > 8 && candidate.ends_with("_windward")) return candidate;
        return std::nullopt;
    }
    return candidate;
}

std::vector<ValueFilterBinding> bind_value_filter_columns(const model::CoreSession& session,
                                                          const ResidentLeanLog& log,
                                                          const std::vector<SelectionValueFilter>& rules) {
    std::vector<ValueFilterBinding> out;
    out.reserve(rules.size());
    for (const SelectionValueFilter& rule : rules) {
        ValueFilterBinding b;
        // The binding points into the caller's list, so rules must stay alive and unmoved for as
        // long as the bindings are used.
        b.rule = &rule;
        const auto column_key = resolve_point_mode_column(log, rule.key, value_filter_point_mode(session, rule.key));
        // A rule whose column cannot be resolved still gets a binding, with an empty view that
        // reads as no value. The output thus matches rules one to one and in order.
        if (column_key) b.column = log.metric_by_key(*column_key);
        // Checked before the definition, so "vmg" is compared by size even if a definition says
        // otherwise.
        if (rule.key == "vmg") {
            b.absolute = true;
        } else if (const auto* definition = session.value_definition(rule.key)) {
            b.absolute = definition->absolute;
        } else {
            b.absolute = session.value_registry().default_definition.absolute;
        }
        out.push_back(b);
    }
    return out;
}

}  // namespace tillerwise::core::selection
