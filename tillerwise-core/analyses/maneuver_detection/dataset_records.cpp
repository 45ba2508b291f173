/*
 * Turns detected side changes, roundings, flight-mode transitions and special moments, together
 * with a log's metric columns, into one JSON document. Event builders read metrics at record times
 * through MetricAtTime, which finds the neighbouring rows and interpolates between them.
 * build_maneuver_dataset builds the events kind by kind, orders them by precomputed keys, and then
 * groups the same events by type and collects a spec for the types in use. Objects are filled as
 * ordered objects and pass through sorted() before they leave, so their keys end up ascending. A
 * number that can't be had is either left out or written as null, depending on which insert helper
 * the builder calls.
 */
#include "analyses/maneuver_detection/dataset_records.hpp"

#include "base/bit_cast.hpp"
#include "base/row_order.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "maneuver/presentation.hpp"
#include "model/column_helpers.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace tillerwise::core::analyses {

using namespace model;

namespace dataset_records_detail {

using json::Value;
using maneuver::SideChangeRecord;

// Objects are built as ordered objects (members appended, a later key replacing an earlier
// one) and sorted once at the end.
// Builders that append in key order skip the sort.
Value sorted(Value object) {
    json::Members& members = object.members();
    // Searches for a neighbour pair that is not strictly ascending, so two equal keys count as out
    // of order too. An object with no member or one member has no such pair and takes the short
    // path.
    const bool in_order = std::adjacent_find(members.begin(), members.end(), [](const json::Member& a,
                                                                                const json::Member& b) {
                              return !(a.first < b.first);
                          }) == members.end();
    if (!in_order) return std::move(object).to_sorted_object();
    // The members move as they are into a plain object, which changes the kind of the value
    // without comparing or copying keys again. This is right only because the scan above has shown
    // them to be ascending.
    Value out = Value::object();
    out.members() = std::move(members);
    return out;
}

// Keeps the key in the output with a null for NaN or infinity. insert_finite_number is the
// counterpart that drops the key instead.
Value number_or_null(double v) { return std::isfinite(v) ? Value::floating(v) : Value(); }

Value text(std::string_view s) { return Value::string(std::string(s)); }

// The column's value at `row` when finite.
std::optional<double> value_at(const ResidentMetricColumn& column, uint64_t row) {
    return column.has_finite_value_at(row);
}

// The finite values of one column by row: dense f64 values are read in place, any other
// storage through the column.
class FiniteValues {
public:
    // A null column is accepted here and gives an empty span, but at() would then dereference it.
    // Callers must check for the column before they read, as MetricAtTime does.
    explicit FiniteValues(const ResidentMetricColumn* column)
        : column_(column), dense_(column != nullptr ? stored_f64_rows(column, column->row_count) : std::span<const double>()) {}
    std::optional<double> at(uint64_t row) const {
        // An empty span means the values can't be read in place, so the column itself answers for
        // the row.
        if (dense_.empty()) return value_at(*column_, row);
        // A row past the stored values reads as missing, the same as a NaN or infinite value.
        if (row >= dense_.size() || !std::isfinite(dense_[row])) return std::nullopt;
        return dense_[row];
    }

private:
    const ResidentMetricColumn* column_;
    std::span<const double> dense_;
};

// First row in [0, n) whose time is not (finite and below t), or not (finite and at most t)
// when `inclusive`.
uint64_t first_row_not_before(const ResidentMetricColumn& ts, uint64_t n, double t, bool inclusive) {
    // The binary search needs the rows that pass this test to come first and the others after
    // them. With times 10, 20, 20, 30 and t = 20, the exclusive form gives row 1 and the inclusive
    // form gives row 3. If all rows pass, the answer is n, which is no valid row.
    auto before = [&](double at) { return std::isfinite(at) && (inclusive ? at <= t : at < t); };
    // Row times are dense f64 as a rule: searched in place.
    if (const std::span<const double> times = stored_f64_rows(&ts, ts.row_count); times.size() >= n) {
        uint64_t lo = 0, hi = n;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (before(times[mid])) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }
    uint64_t lo = 0, hi = n;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        // A missing time counts as not before t, as a non-finite one does in the loop above, so
        // both loops follow the same rule.
        const std::optional<double> at = value_at(ts, mid);
        if (at && before(*at)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The row times of the log when they are dense f64, finite and non-decreasing; else empty.
std::span<const double> sorted_row_times(const ResidentLeanLog& log) {
    const uint64_t n = log.length;
    const ResidentMetricColumn* ts = n > 0 ? log.metric_by_key("ts") : nullptr;
    // An empty result isn't an error: MetricAtTime then falls back to the plain binary search. The
    // returned span points into the log's own storage, so the log must outlive it.
    if (ts == nullptr || ts->storage_mode != StorageMode::dense || !ts->values || ts->row_count < n) return {};
    const std::span<const double> times = ts->values->values<double>();
    // Only the first n rows are checked and returned. Rows stored beyond the log's length can't
    // spoil the order, and the span's size equals the log's length, which the MetricAtTime
    // constructor requires.
    if (times.size() < n || !finite_and_non_decreasing(times.first(n))) return {};
    return times.first(n);
}

// The column at time t, with i the first row not before t.
std::optional<double> interpolate(const FiniteValues& ts, const FiniteValues& column, uint64_t n, double t,
                                  uint64_t i) {
    // Outside the logged time the nearest end row answers, with no extrapolation. This test also
    // has to come first, since n - 1 below would wrap around for n = 0.
    if (i == 0) return column.at(0);
    if (i >= n) return column.at(n - 1);
    const std::optional<double> t0 = ts.at(i - 1);
    const std::optional<double> t1 = ts.at(i);
    if (!t0 || !t1) return std::nullopt;
    const std::optional<double> y0 = column.at(i - 1);
    const std::optional<double> y1 = column.at(i);
    // With one neighbour missing the other one's value is used unchanged, and the result is empty
    // only if both are missing.
    if (!y0) return y1;
    // Two rows with the same time would make the divisor below zero, so that case falls through to
    // the earlier row's value.
    if (y1 && *t1 > *t0) {
        // The fraction of the way from row i - 1 to row i. For times 1000 and 1200, t = 1050 and
        // values 10 and 14, f is 0.25 and the result is 11. The clamp holds the result between the
        // two values.
        const double f = std::clamp((t - *t0) / (*t1 - *t0), 0.0, 1.0);
        return *y0 + f * (*y1 - *y0);
    }
    return y0;
}

// One metric of a log read at any time; its columns are found once. Given the log's sorted
// row times (sorted_row_times), searches start from the previous answer.
class MetricAtTime {
public:
    // The members are initialised in the order they are declared, and each builds on earlier ones:
    // ts_ needs n_, column_ needs ts_, and the two FiniteValues need both columns. Keep the
    // declarations in this order. Without a time column column_ stays null as well, so testing
    // column_ alone covers both. Sorted times whose count differs from the log's length are
    // dropped, because their indexes could not serve as row numbers.
    MetricAtTime(const ResidentLeanLog& log, std::string_view key, std::span<const double> sorted_times = {})
        : n_(log.length),
          ts_(n_ > 0 ? log.metric_by_key("ts") : nullptr),
          column_(ts_ != nullptr ? log.metric_by_key(key) : nullptr),
          sorted_times_(sorted_times.size() == n_ ? sorted_times : std::span<const double>()),
          ts_values_(ts_),
          column_values_(column_) {}

    bool readable() const { return column_ != nullptr; }
    std::optional<double> at(double t) const {
        // A non-null column_ implies a non-null ts_, so the search below may dereference ts_
        // without a test of its own.
        if (!std::isfinite(t) || column_ == nullptr) return std::nullopt;
        return interpolate(ts_values_, column_values_, n_, t, row_not_before(t, false));
    }
    // The lowest finite value over [start, end], its interpolated ends included.
    std::optional<double> minimum(double start, double end) const {
        // An empty or reversed interval, where start is not below end, has no minimum.
        if (!std::isfinite(start) || !std::isfinite(end) || !(start < end) || column_ == nullptr) return std::nullopt;
        // Rows a up to but not including b are those with start <= time <= end. The exclusive
        // search for the start and the inclusive one for the end keep rows that lie exactly on
        // either bound.
        const uint64_t a = row_not_before(start, false);
        const uint64_t b = std::min(row_not_before(end, true), n_);
        // Infinity stands for "nothing found yet". Only finite values are compared with it, so it
        // survives exactly when there was no value at all, and the result is then empty.
        double m = std::numeric_limits<double>::infinity();
        for (uint64_t row = a; row < b; ++row) {
            if (auto v = column_values_.at(row)) m = std::min(m, *v);
        }
        // The ends matter when rows are sparse. With values 20, 12 and 6 at times 900, 1100 and
        // 1400, the interval 1000 to 1300 holds only the row with 12, but the interpolated ends
        // are 16 and 8, so the minimum is 8.
        if (auto v = at(start)) m = std::min(m, *v);
        if (auto v = at(end)) m = std::min(m, *v);
        if (!std::isfinite(m)) return std::nullopt;
        return m;
    }

private:
    uint64_t row_not_before(double t, bool inclusive) const {
        // The hint-based search relies on times proven finite and non-decreasing, so it is taken
        // only when the constructor accepted such a span.
        if (!sorted_times_.empty()) {
            const std::span<const double> times = sorted_times_;
            return first_row_where_not(times.size(), hint_, [&](std::size_t r) {
                return inclusive ? times[r] <= t : times[r] < t;
            });
        }
        return first_row_not_before(*ts_, n_, t, inclusive);
    }

    uint64_t n_;
    const ResidentMetricColumn* ts_;
    const ResidentMetricColumn* column_;
    std::span<const double> sorted_times_;
    FiniteValues ts_values_;
    FiniteValues column_values_;
    // Row where the next search starts. It is mutable because reads are const yet move it, so one
    // instance must not be read from several threads at once.
    mutable std::size_t hint_ = 0;
};

// An ordered object with room for `n` members.
Value ordered_object_for(std::size_t n) {
    // The size is a reservation and not a limit: an object may end up with fewer members or more.
    json::Members members;
    members.reserve(n);
    return Value::ordered_object(std::move(members));
}

// An empty value leaves the key out of the object; the 0.0 merely fills the argument and is never
// written.
void set_optional(Value& object, std::string key, const std::optional<double>& v) {
    insert_finite_number(object, std::move(key), v.has_value(), v.value_or(0.0));
}

// The label of a flight mode; the key of a boundary or native reason code.
std::string_view sailgp_mode_label(int32_t mode) {
    switch (mode) {
        case 1: return "H2";
        case 2: return "H1";
        case 3: return "F";
        default: return "?";
    }
}
std::string_view sailgp_boundary_key(uint8_t code) {
    static constexpr std::array<std::string_view, 8> keys = {"rh400", "rh600", "rh900", "heel4",
                                                             "heel8", "heel15", "rh700", "heel9"};
    // Boundary codes count from 1, so code 3 gives keys[2], "rh900". Code 0 and codes above the
    // table give "none".
    return code >= 1 && code <= keys.size() ? keys[code - 1] : "none";
}
std::string_view sailgp_native_reason_key(uint8_t code) {
    static constexpr std::array<std::string_view, 8> keys = {
        "keep", "short_forward_window", "no_future_modes", "future_not_higher",
        "unclassified", "duplicate", "pre_instability", "no_upward_mode_step"};
    // Unlike the boundary codes, these count from 0, so the code is the index itself and 0 means
    // "keep".
    return code < keys.size() ? keys[code] : "unknown";
}
std::string_view candidate_axis_key(uint8_t code) {
    switch (code) {
        case 1: return "upwind";
        case 2: return "downwind";
        case 3: return "head_to_wind";
        case 4: return "dead_downwind";
        default: return "";
    }
}

json::Value type_spec_uncached(std::string_view type_id);

// Code 2 is a gybe and any other code reads as a tack, so the result is never empty.
std::string_view side_change_type(uint8_t type_code) { return type_code == 2 ? "gybe" : "tack"; }

// Accepts null so that the result of find() can be passed in directly; a missing key counts as an
// empty list.
bool is_non_empty_array(const Value* v) { return v != nullptr && v->is_array() && !v->as_array().empty(); }

void erase_member(Value& object, std::string_view key) {
    std::erase_if(object.members(), [&](const json::Member& m) { return m.first == key; });
}

// The IEEE 754 total order of doubles as signed integers.
int64_t total_order_key(double d) {
    int64_t x = core::bit_cast<int64_t>(d);
    // For a negative double the shift yields all ones below the sign bit, and the xor flips those
    // bits; a non-negative one is left alone. Raw bits of negatives grow with magnitude, which
    // would put -1.0 before -2.0, and the flip reverses that. Zeros of different sign get
    // different keys, and a NaN gets a definite place too, so comparing keys can't break the
    // strict ordering std::sort needs.
    x ^= static_cast<int64_t>(static_cast<uint64_t>(x >> 63) >> 1);
    return x;
}

// What the sort compares, taken out once so that the comparator needn't search the JSON objects.
// The type is a view into a string held elsewhere, so its owner must stay alive until the sort is
// done. The position is the event's index in the array being ordered.
struct EventSortKey {
    int64_t ts;
    std::string_view type;
    std::size_t position;
};
EventSortKey event_sort_key(const Value& event, std::size_t position) {
    const Value* ts = event.find("eventTs");
    // An event with no numeric time gets infinity and so sorts after those with finite times.
    const double t = ts != nullptr && ts->is_number() ? ts->to_double() : std::numeric_limits<double>::infinity();
    const Value* type = event.find("type");
    return {total_order_key(t),
            type != nullptr && type->is_string() ? std::string_view(type->as_string()) : std::string_view(), position};
}

// The events ordered by time, then type, then their given position; `keys` holds each
// event's key, in the events' order.
json::Array sorted_events(json::Array events, std::vector<EventSortKey> keys) {
    // Positions differ between events, so no two keys compare equal and the unstable std::sort
    // still gives one definite order. Events with the same time and type stay in the order they
    // were added.
    std::sort(keys.begin(), keys.end(), [](const EventSortKey& a, const EventSortKey& b) {
        if (a.ts != b.ts) return a.ts < b.ts;
        if (a.type != b.type) return a.type < b.type;
        return a.position < b.position;
    });
    json::Array out;
    out.reserve(events.size());
    // Each event is moved out of its old slot, and this starts only after the sort has finished
    // with the keys. The keys must name each position exactly once: a repeated one would pick up
    // an event already moved away, and a missing one would lose an event.
    for (const EventSortKey& key : keys) out.push_back(std::move(events[key.position]));
    return out;
}

}  // namespace dataset_records_detail

// A positive sign gives "L" here and "P" in the tack letter below, a negative one "W" and "S".
// Zero gives an empty string in both.
std::string_view maneuver_side_letter(int8_t sign) { return sign > 0 ? "L" : sign < 0 ? "W" : ""; }
std::string_view maneuver_tack_letter(int8_t sign) { return sign > 0 ? "P" : sign < 0 ? "S" : ""; }

std::string_view sailgp_transition_type_id(uint8_t type_code) {
    switch (type_code) {
        case 1: return "h2h1";
        case 2: return "h1f";
        case 3: return "h2f";
        default: return "";
    }
}

std::string maneuver_transition_label(std::string_view from, std::string_view to) {
    std::string out(from);
    out += "->";
    out += to;
    return out;
}

std::optional<double> metric_value_at_time(const ResidentLeanLog& log, std::string_view key, double t) {
    if (!std::isfinite(t)) return std::nullopt;
    // The columns are looked up anew on each call, and with no sorted times given the search is a
    // plain binary one. To read many times from one log, keep a single MetricAtTime.
    return dataset_records_detail::MetricAtTime(log, key).at(t);
}

void insert_finite_number(json::Value& object, std::string key, bool present, double value) {
    // A non-finite value is treated like an absent one: the object is left without the key.
    if (present && std::isfinite(value)) object.set(std::move(key), json::Value::floating(value));
}

void insert_number_or_null(json::Value& object, std::string key, double value) {
    object.set(std::move(key), dataset_records_detail::number_or_null(value));
}

json::Value maneuver_type_spec_value(std::string_view type_id) {
    // The built-in types are presented once per process.
    static const std::map<std::string, json::Value, std::less<>> built_in = [] {
        std::map<std::string, json::Value, std::less<>> out;
        for (std::string_view id : {"tack", "gybe", "h2h1", "h1f", "h2f", "roundup", "bearaway", "reachtodw", ""}) {
            out.emplace(std::string(id), json::Value::share(dataset_records_detail::type_spec_uncached(id)));
        }
        return out;
    }();
    if (auto it = built_in.find(type_id); it != built_in.end()) return it->second;
    // A type outside the list gets a new spec on each call and is not added to the map.
    return dataset_records_detail::type_spec_uncached(type_id);
}

namespace dataset_records_detail {
json::Value type_spec_uncached(std::string_view type_id) {
    json::Value spec = maneuver::maneuver_type_presentation_json(maneuver::maneuver_type_presentation(type_id));
    // The three flight-mode types are presented without a "crossLabel"; the other types keep
    // whatever the presentation gives them.
    if (type_id == "h1f" || type_id == "h2f" || type_id == "h2h1") {
        erase_member(spec, "crossLabel");
    }
    return spec;
}
}  // namespace dataset_records_detail

namespace dataset_records_detail {
Value side_change_event(const MetricAtTime& sog, const MetricAtTime& ud, const maneuver::SideChangeRecord& record,
                        const InvertTimingResult* timing, const InvertTimingRow* row);
}  // namespace dataset_records_detail

json::Value side_change_event_value(const ResidentLeanLog& log, const maneuver::SideChangeRecord& record,
                                    const InvertTimingResult* timing, const InvertTimingRow* row) {
    using namespace dataset_records_detail;
    // Finds both columns for this one event. build_maneuver_dataset instead makes the two readers
    // once and passes them to side_change_event for all its tacks and gybes.
    return side_change_event(MetricAtTime(log, "sog"), MetricAtTime(log, "updistabs"), record, timing, row);
}

// The readers come from the caller so that many records can share them. Metrics that can't be
// computed are left out of the event, while the record's own times and angles stay in it as null.
// The invert members need both the timing result and a row for this record.
json::Value dataset_records_detail::side_change_event(const MetricAtTime& sog, const MetricAtTime& ud,
                                                const maneuver::SideChangeRecord& record,
                                                const InvertTimingResult* timing, const InvertTimingRow* row) {
    const std::optional<double> entry_speed = sog.at(record.maneuverStartTs);
    const std::optional<double> min_speed = sog.minimum(record.maneuverStartTs, record.maneuverEndTs);

    std::optional<double> updistm, prevmg, postvmg, maneuvervmg, benchmarkvmg, lossm;
    const std::optional<double> ud_s = ud.at(record.maneuverStartTs);
    const std::optional<double> ud_e = ud.at(record.maneuverEndTs);
    // Net change between the two ends of the maneuver. It needs just those two readings, so it can
    // be present even when the window figures below are not.
    if (ud_s && ud_e) updistm = std::abs(*ud_e - *ud_s);
    const std::optional<double> ud_ws = ud.at(record.windowStartTs);
    const std::optional<double> ud_we = ud.at(record.windowEndTs);
    if (ud_s && ud_e && ud_ws && ud_we) {
        // Record times are in milliseconds; dividing by 1000 makes the spans seconds and the rates
        // below per second.
        const double pre = (record.maneuverStartTs - record.windowStartTs) / 1000.0;
        const double post = (record.windowEndTs - record.maneuverEndTs) / 1000.0;
        const double dur = (record.maneuverEndTs - record.maneuverStartTs) / 1000.0;
        const double total = pre + post;
        const double before = std::abs(*ud_s - *ud_ws);
        const double after = std::abs(*ud_we - *ud_e);
        const double through = *ud_e - *ud_s;
        const bool finite = std::isfinite(total) && std::isfinite(dur) && std::isfinite(pre) && std::isfinite(post) &&
                            std::isfinite(before) && std::isfinite(after) && std::isfinite(through);
        // The three spans are divisors, so each must be above zero. If the maneuver touches either
        // edge of its window, or a value is not finite, all five figures stay absent together.
        if (finite && total > 0 && dur > 0 && pre > 0 && post > 0) {
            // The benchmark is weighted by time and isn't the mean of the two rates. Take a window
            // from 0 to 60 s, a maneuver from 20 to 30 s, and changes of 100 before and 180 after.
            // The rates are 5 and 6, and the benchmark is 280 / 50 = 5.6.
            benchmarkvmg = (before + after) / total;
            prevmg = before / pre;
            postvmg = after / post;
            maneuvervmg = std::abs(through) / dur;
            // What the benchmark rate would have covered in the maneuver's time, less what was
            // covered. With the benchmark of 5.6, a duration of 10 s and a change of 30, the loss
            // is 56 - 30 = 26. It turns negative when the maneuver did better than the benchmark.
            lossm = dur * *benchmarkvmg - std::abs(through);
        }
    }
    // The path through the side change when it lies inside the maneuver.
    if (record.maneuverStartTs < record.eventTs && record.eventTs < record.maneuverEndTs && ud_s && ud_e) {
        // Adds the two parts without regard to sign, so a reversal at the event doesn't cancel
        // out. Going from 100 to 130 and back to 110 gives 30 + 20 = 50, where the net distance is
        // 10. The loss above still uses the net distance.
        if (auto ud_t = ud.at(record.eventTs)) updistm = std::abs(*ud_t - *ud_s) + std::abs(*ud_e - *ud_t);
    }
    const bool invert = timing != nullptr && row != nullptr;

    // Members in key order.
    Value values = ordered_object_for(12);
    // Leaving out a missing member doesn't disturb the order of the rest, so sorted() finds the
    // keys ascending whichever values are absent. Put a new member at its alphabetical place to
    // keep it that way.
    set_optional(values, "benchmarkvmg", benchmarkvmg);
    insert_finite_number(values, "crossingAngleAfterDeg", true, record.crossingAngleAfterDeg);
    insert_finite_number(values, "crossingAngleBeforeDeg", true, record.crossingAngleBeforeDeg);
    set_optional(values, "entrySpeed", entry_speed);
    if (invert) insert_finite_number(values, "invertTimeSec", true, row->invert_time_sec);
    set_optional(values, "lossm", lossm);
    set_optional(values, "maneuvervmg", maneuvervmg);
    set_optional(values, "minSpeed", min_speed);
    set_optional(values, "postvmg", postvmg);
    set_optional(values, "prevmg", prevmg);
    set_optional(values, "updistm", updistm);

    const std::string_view type = side_change_type(record.typeCode);
    Value event = ordered_object_for(28);
    if (invert) {
        insert_finite_number(event, "ca1FlipTs", true, row->ca1_flip_ts);
        event.set("ca1Source", Value::string(timing->ca1_source));
    }
    event.set("crossingAngleAfterDeg", number_or_null(record.crossingAngleAfterDeg));
    event.set("crossingAngleBeforeDeg", number_or_null(record.crossingAngleBeforeDeg));
    set_optional(event, "entrySpeed", entry_speed);
    // The same number under a second key; no conversion takes place between the two.
    set_optional(event, "entrySpeedKn", entry_speed);
    event.set("eventTs", number_or_null(record.eventTs));
    event.set("family", text("side_change"));
    event.set("fromSide", text(maneuver_side_letter(record.fromSideSign)));
    event.set("fromTack", text(maneuver_tack_letter(record.fromSideSign)));
    // For a side change this repeats the event time, whereas candidate_diagnostic_members writes
    // the record's own htwTs.
    event.set("htwTs", number_or_null(record.eventTs));
    if (invert) {
        insert_finite_number(event, "invertTimeSec", true, row->invert_time_sec);
        event.set("invertTwaSource", Value::string(timing->invert_twa_source));
    }
    // The label joins the tack letters, so a change from a positive to a negative side reads
    // "P->S".
    event.set("label", Value::string(maneuver_transition_label(maneuver_tack_letter(record.fromSideSign),
                                                               maneuver_tack_letter(record.toSideSign))));
    event.set("maneuverEndTs", number_or_null(record.maneuverEndTs));
    event.set("maneuverStartTs", number_or_null(record.maneuverStartTs));
    set_optional(event, "minSpeed", min_speed);
    set_optional(event, "minSpeedKn", min_speed);
    event.set("sourceIndex", Value::signed_integer(record.sourceIndex));
    event.set("toSide", text(maneuver_side_letter(record.toSideSign)));
    event.set("toTack", text(maneuver_tack_letter(record.toSideSign)));
    if (invert) insert_finite_number(event, "twaFlipTs", true, row->twa_flip_ts);
    event.set("type", text(type));
    event.set("typeSpec", maneuver_type_spec_value(type));
    event.set("values", sorted(std::move(values)));
    event.set("windowEndTs", number_or_null(record.windowEndTs));
    event.set("windowStartTs", number_or_null(record.windowStartTs));
    return sorted(std::move(event));
}

namespace dataset_records_detail {

// The metrics a SailGP transition event reads at its time: the plain ones, then heel and pitch
// each with its stand-in. Their columns are found once for all of a log's events.
constexpr std::array<std::string_view, 13> kTransitionMetricKeys = {
    "sog",           "twa_sgp_deg",   "vmg",           "sailgpmode", "length_rh_lw_mm", "angle_ca1_deg", "angle_ca2_deg",
    "angle_ca3_deg", "angle_ca4_deg", "heel",          "heel_deg",   "pitch",           "pitch_deg"};
// The number of leading keys that transition_event_value copies in its loop under their own names.
// The four keys after them are read by the fixed positions 9 to 12, so a key added or moved in the
// list means changing this count and those positions too.
constexpr std::size_t kTransitionPlainMetrics = 9;

std::vector<MetricAtTime> transition_metrics(const ResidentLeanLog& log, std::span<const double> sorted_times) {
    std::vector<MetricAtTime> metrics;
    metrics.reserve(kTransitionMetricKeys.size());
    // One reader is made per key, in the order of the list, and a missing column still takes its
    // place. That keeps a reader's index equal to its key's index.
    for (std::string_view key : kTransitionMetricKeys) metrics.emplace_back(log, key, sorted_times);
    return metrics;
}

Value transition_event_value(const std::vector<MetricAtTime>& metrics, const maneuver::SailGpTransitionRecord& record) {
    const std::string_view type = sailgp_transition_type_id(record.typeCode);
    const std::string label =
        maneuver_transition_label(sailgp_mode_label(record.modeFrom), sailgp_mode_label(record.modeTo));

    Value values = ordered_object_for(16);
    values.set("modeFrom", Value::signed_integer(record.modeFrom));
    values.set("modeTo", Value::signed_integer(record.modeTo));
    const double t = record.eventTs;
    for (std::size_t k = 0; k < kTransitionPlainMetrics; ++k) {
        set_optional(values, std::string(kTransitionMetricKeys[k]), metrics[k].at(t));
    }
    std::optional<double> heel = metrics[9].at(t);
    if (!heel) heel = metrics[10].at(t);
    set_optional(values, "heel", heel);
    std::optional<double> pitch = metrics[11].at(t);
    if (!pitch) pitch = metrics[12].at(t);
    set_optional(values, "pitch", pitch);

    Value event = ordered_object_for(24);
    event.set("type", text(type));
    event.set("family", text("sailgp_transition"));
    event.set("label", Value::string(label));
    event.set("transitionLabel", Value::string(label));
    event.set("eventTs", number_or_null(record.eventTs));
    event.set("htwTs", number_or_null(record.eventTs));
    event.set("sourceIndex", Value::signed_integer(record.sourceIndex));
    event.set("candidateTs", number_or_null(record.candidateTs));
    event.set("modeFrom", Value::signed_integer(record.modeFrom));
    event.set("modeTo", Value::signed_integer(record.modeTo));
    event.set("boundaryKey", text(sailgp_boundary_key(record.boundaryCode)));
    event.set("windowStartTs", number_or_null(record.windowStartTs));
    event.set("windowEndTs", number_or_null(record.windowEndTs));
    // The maneuver span written for a transition is its window, so both pairs of keys carry the
    // same times.
    event.set("maneuverStartTs", number_or_null(record.windowStartTs));
    event.set("maneuverEndTs", number_or_null(record.windowEndTs));
    event.set("synthesized", Value::boolean(record.synthesized));
    event.set("nativeStatus", text(record.statusCode == 1 ? "keep" : "drop"));
    event.set("nativeReasonKey", text(sailgp_native_reason_key(record.reasonCode)));
    event.set("preUnstableMs", number_or_null(record.preUnstableMs));
    event.set("firstViolationTs", number_or_null(record.firstViolationTs));
    event.set("typeSpec", maneuver_type_spec_value(type));
    event.set("values", sorted(std::move(values)));
    // The members above are grouped by topic and not by key, so here sorted() does have to reorder
    // them, as it does for the values.
    return sorted(std::move(event));
}

}  // namespace dataset_records_detail

json::Value sailgp_transition_event_value(const ResidentLeanLog& log, const maneuver::SailGpTransitionRecord& record) {
    // For a single event the sorted row times are not worked out: proving the order means a pass
    // over all rows, while a plain search looks at just a few.
    return dataset_records_detail::transition_event_value(dataset_records_detail::transition_metrics(log, {}), record);
}

json::Value rounding_event_base_value(const maneuver::ManeuverRoundingEvent& event) {
    return json::encode_value(event);
}

json::Value enrich_rounding_event_value(json::Value value) {
    using namespace dataset_records_detail;
    // A value that isn't an object passes through unchanged.
    if (!value.is_object()) return value;
    const Value* type_value = value.find("type");
    // Copied into a string of its own, because the set() calls below may move the members that
    // type_value points into.
    const std::string type = type_value != nullptr && type_value->is_string() ? type_value->as_string() : "";
    if (const Value* ts = value.find("eventTs"); ts != nullptr && ts->is_number()) {
        // Written as a floating number even if the event time was encoded as an integer.
        value.set("htwTs", Value::floating(ts->to_double()));
    }
    if (const Value* start = value.find("windowStartTs")) {
        // Copied before the call, since set() may add a member and move the one that start points
        // to.
        Value copy = *start;
        value.set("maneuverStartTs", std::move(copy));
    }
    if (const Value* end = value.find("windowEndTs")) {
        Value copy = *end;
        value.set("maneuverEndTs", std::move(copy));
    }
    if (Value* values = value.find("values"); values != nullptr && values->is_object()) {
        erase_member(*values, "legFrom");
        erase_member(*values, "legTo");
        for (std::string_view key : {"preupdistm", "postupdistm", "updistm"}) {
            // Only a distance that is present and null becomes 0.0; a missing key isn't added.
            if (Value* v = values->find(key); v != nullptr && v->is_null()) *v = Value::floating(0.0);
        }
    }
    std::string label;
    // The event's own transition label wins unless it is blank. Trimming serves the test only, and
    // the label is stored with its whitespace.
    if (const Value* transition = value.find("transitionLabel");
        transition != nullptr && transition->is_string() &&
        !text::trim_unicode_whitespace(transition->as_string()).empty()) {
        label = transition->as_string();
    } else if (type == "roundup") {
        label = "RoundUp";
    } else if (type == "bearaway") {
        label = "BearAway";
    } else if (type == "reachtodw") {
        label = "Reach->DW";
    } else {
        label = "Rounding";
    }
    value.set("label", Value::string(std::move(label)));
    value.set("typeSpec", maneuver::maneuver_type_presentation_json(maneuver::maneuver_type_presentation(type)));
    return value;
}

void wind_cross_event_values(std::span<const maneuver::SideChangeRecord> records, std::vector<json::Value>& out) {
    using namespace dataset_records_detail;
    // The results are added behind whatever the vector already holds.
    for (const SideChangeRecord& record : records) {
        Value object = ordered_object_for(6);
        object.set("fromSide", text(maneuver_side_letter(record.fromSideSign)));
        object.set("fromTack", text(maneuver_tack_letter(record.fromSideSign)));
        object.set("htwTs", number_or_null(record.eventTs));
        object.set("toSide", text(maneuver_side_letter(record.toSideSign)));
        object.set("toTack", text(maneuver_tack_letter(record.toSideSign)));
        object.set("type", text("wind_cross"));
        out.push_back(sorted(std::move(object)));
    }
}

std::string_view candidate_reason_key(uint8_t reason_code) {
    static constexpr std::array<std::string_view, 9> keys = {
        "keep",    "lateral",         "angle",
        "min_gap", "deduped_by_lateral", "gybe_disabled",
        "wrong_axis_head_to_wind", "wrong_axis_dead_downwind", "angle_axis_missing"};
    // The code is the index into the table, so the order of the keys is part of the meaning of the
    // record's codes.
    return reason_code < keys.size() ? keys[reason_code] : "unknown";
}

std::string_view candidate_reason_short_code(std::string_view reason_key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> codes = {{
        {"keep", "OK"},
        {"lateral", "LAT"},
        {"angle", "ANG"},
        {"min_gap", "GAP"},
        {"deduped_by_lateral", "DED"},
        {"gybe_disabled", "OFF"},
        {"wrong_axis_head_to_wind", "HTW"},
        {"wrong_axis_dead_downwind", "DDW"},
    }};
    // The table is searched by key, and a key that has no entry gives "UNK".
    for (const auto& [key, code] : codes) {
        if (key == reason_key) return code;
    }
    return "UNK";
}

std::map<std::string, uint64_t> candidate_rejection_counts(std::span<const maneuver::SideChangeRecord> diagnostics) {
    std::map<std::string, uint64_t> counts;
    for (const maneuver::SideChangeRecord& record : diagnostics) {
        // Records with status 1 were kept and are not counted. A reason that never occurs has no
        // entry, rather than a zero, and codes outside the table are counted together as
        // "unknown".
        if (record.statusCode != 1) ++counts[std::string(candidate_reason_key(record.reasonCode))];
    }
    return counts;
}

namespace dataset_records_detail {

// Every member of a candidate diagnostic, in key order, through put(key, value).
template <typename Put>
void candidate_diagnostic_members(const SideChangeRecord& r, Put&& put) {
    auto number = [&](std::string_view key, double v) { put(key, number_or_null(v)); };
    put("angleSource", text("starboard"));
    put("axis", text(candidate_axis_key(r.axisCode)));
    number("crossingAngleAfterDeg", r.crossingAngleAfterDeg);
    number("crossingAngleBeforeDeg", r.crossingAngleBeforeDeg);
    number("eventTs", r.eventTs);
    // With no known side the two keys are left out altogether. This and the matching test for
    // toSideSign are what make four shapes.
    if (r.fromSideSign != 0) {
        put("fromSide", text(maneuver_side_letter(r.fromSideSign)));
        put("fromTack", text(maneuver_tack_letter(r.fromSideSign)));
    }
    number("htwTs", r.htwTs);
    const std::pair<std::string_view, double> lateral[] = {
        {"lateralAfterM", r.lateralAfterM},
        {"lateralAfterPointTs", r.lateralAfterPointTs},
        {"lateralAfterPointX", r.lateralAfterPointX},
        {"lateralAfterPointY", r.lateralAfterPointY},
        {"lateralAfterRotX", r.lateralAfterRotX},
        {"lateralBeforeM", r.lateralBeforeM},
        {"lateralBeforePointTs", r.lateralBeforePointTs},
        {"lateralBeforePointX", r.lateralBeforePointX},
        {"lateralBeforePointY", r.lateralBeforePointY},
        {"lateralBeforeRotX", r.lateralBeforeRotX},
        {"lateralCrossRotX", r.lateralCrossRotX},
        {"lateralCrossWindDeg", r.lateralCrossWindDeg},
        {"lateralCrossX", r.lateralCrossX},
        {"lateralCrossY", r.lateralCrossY},
        {"lateralTargetM", r.lateralTargetM},
    };
    // These keys stand in ascending order between "htwTs" and "maneuverEndTs". The same order has
    // to hold for an entry added to the list.
    for (const auto& [key, v] : lateral) number(key, v);
    number("maneuverEndTs", r.maneuverEndTs);
    number("maneuverStartTs", r.maneuverStartTs);
    const std::string_view reason = candidate_reason_key(r.reasonCode);
    put("reasonCode", text(candidate_reason_short_code(reason)));
    put("reasonKey", text(reason));
    put("sourceIndex", Value::signed_integer(r.sourceIndex));
    put("status", text(r.statusCode == 1 ? "keep" : "drop"));
    if (r.toSideSign != 0) {
        put("toSide", text(maneuver_side_letter(r.toSideSign)));
        put("toTack", text(maneuver_tack_letter(r.toSideSign)));
    }
    put("type", text(side_change_type(r.typeCode)));
    number("windowEndTs", r.windowEndTs);
    number("windowStartTs", r.windowStartTs);
}

// The members of a diagnostic with or without its from and to sides, values null; empty when
// they would not be in ascending key order.
Value candidate_diagnostic_template(bool from_side, bool to_side) {
    SideChangeRecord blank{};
    // Any non-zero sign would do, as the values are thrown away and only the presence of the side
    // keys counts.
    blank.fromSideSign = from_side ? 1 : 0;
    blank.toSideSign = to_side ? 1 : 0;
    json::Members members;
    members.reserve(34);
    // Takes the key and ignores the value. The member list thus records the exact order of the
    // put() calls.
    candidate_diagnostic_members(blank, [&](std::string_view key, Value) { members.emplace_back(std::string(key), Value()); });
    for (std::size_t i = 1; i < members.size(); ++i) {
        // Sorting such a list would part the positions from the order of the calls. The null value
        // returned tells candidate_diagnostic_value to build its objects key by key.
        if (!(members[i - 1].first < members[i].first)) return Value();
    }
    return sorted(Value::ordered_object(std::move(members)));
}

}  // namespace dataset_records_detail

json::Value candidate_diagnostic_value(const maneuver::SideChangeRecord& r) {
    using namespace dataset_records_detail;
    // A copy of the keys of its shape, filled in order.
    static const std::array<Value, 4> templates = {candidate_diagnostic_template(false, false),
                                                   candidate_diagnostic_template(false, true),
                                                   candidate_diagnostic_template(true, false),
                                                   candidate_diagnostic_template(true, true)};
    // The index must match the order of the four templates above: a record with a from side and no
    // to side gives 2 + 0, the (true, false) one.
    const Value& shape = templates[(r.fromSideSign != 0 ? 2 : 0) + (r.toSideSign != 0 ? 1 : 0)];
    if (shape.is_object()) {
        Value object = shape;
        json::Members& members = object.members();
        std::size_t next = 0;
        // The n-th call fills the n-th member, so the key isn't looked at. This spares building
        // and sorting some thirty keys for each record.
        candidate_diagnostic_members(r, [&](std::string_view, Value v) { members[next++].second = std::move(v); });
        return object;
    }
    // Taken when the template for this shape came back null; it is slower but doesn't depend on
    // the order of the calls.
    Value object = ordered_object_for(34);
    candidate_diagnostic_members(r, [&](std::string_view key, Value v) { object.set(std::string(key), std::move(v)); });
    return sorted(std::move(object));
}

namespace dataset_records_detail {

// The candidate diagnostics, which only the detail list reads, held as their canonical encoding
// (a fraction of the tree's size); a tree is built on the first read. The tree itself where it
// does not encode.
json::Value held_encoded(json::Value list) {
    auto encoded = json::portable_binary::encode_canonical_value(list);
    if (!encoded) return list;
    // The span below is made from these bytes, and the shared pointer is handed over with it, so
    // the buffer can outlive this function.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*encoded));
    return json::portable_binary::encoded_value(json::portable_binary::MemberSpan{"candidateDiagnostics", *bytes, true},
                                                bytes);
}

}  // namespace dataset_records_detail

// The inputs are const, but special_moments is a pointer through which the events, lists, specs
// and state are moved out. After the call that result is used up and can't serve a second build.
json::Value build_maneuver_dataset(const ResidentLeanLog& log, const ManeuverDatasetInputs& in) {
    using namespace dataset_records_detail;
    const std::size_t tack_count = in.tacks.size();
    // Timing rows are laid out with all tacks first and the gybes after them. With 3 tacks, the
    // gybe at index 1 takes row 4. A position beyond the rows gives null, and the event is then
    // built without its invert members.
    auto timing_row = [&](std::size_t position) -> const InvertTimingRow* {
        if (in.invert_timing == nullptr || position >= in.invert_timing->rows.size()) return nullptr;
        return &in.invert_timing->rows[position];
    };

    std::vector<Value> tacks, gybes, roundings, transitions;
    if (!in.tacks.empty() || !in.gybes.empty()) {
        // Checking the order takes a pass over the row times, so it is done once, and only if
        // there are side changes to read; both readers share the span.
        const std::span<const double> times = sorted_row_times(log);
        const MetricAtTime sog(log, "sog", times);
        const MetricAtTime ud(log, "updistabs", times);
        tacks.reserve(in.tacks.size());
        for (std::size_t i = 0; i < in.tacks.size(); ++i) {
            tacks.push_back(side_change_event(sog, ud, in.tacks[i], in.invert_timing, timing_row(i)));
        }
        gybes.reserve(in.gybes.size());
        for (std::size_t j = 0; j < in.gybes.size(); ++j) {
            gybes.push_back(side_change_event(sog, ud, in.gybes[j], in.invert_timing, timing_row(tack_count + j)));
        }
    }
    for (const maneuver::ManeuverRoundingEvent& rounding : in.roundings) {
        Value base = rounding_event_base_value(rounding);
        // A rounding that doesn't encode to an object is left out of both the events and the lists
        // by type.
        if (!base.is_object()) continue;
        roundings.push_back(enrich_rounding_event_value(std::move(base)));
    }
    if (!in.transitions.empty()) {
        const std::vector<MetricAtTime> metrics = transition_metrics(log, sorted_row_times(log));
        transitions.reserve(in.transitions.size());
        for (const maneuver::SailGpTransitionRecord& transition : in.transitions) {
            transitions.push_back(transition_event_value(metrics, transition));
        }
    }
    std::vector<Value> no_events;
    // A reference and not a copy, so the moves below empty the caller's vector.
    std::vector<Value>& moments = in.special_moments != nullptr ? in.special_moments->events : no_events;

    // "events": every kind in a fixed order, then stably by time and type. The special
    // moments' keys come with them.
    json::Array events;
    std::vector<EventSortKey> keys;
    const std::size_t event_count = tacks.size() + gybes.size() + roundings.size() + transitions.size() + moments.size();
    events.reserve(event_count);
    keys.reserve(event_count);
    for (std::vector<Value>* group : std::initializer_list<std::vector<Value>*>{&tacks, &gybes, &roundings, &transitions}) {
        // Held by "events" and "eventsByType".
        for (Value& event : *group) {
            event = Value::share(std::move(event));
            // The key is taken after the event has been wrapped, since it holds a view of the
            // event's type string. The current size of the array is the position the event is
            // about to get.
            keys.push_back(event_sort_key(event, events.size()));
            events.push_back(event);
        }
    }
    // The ready-made keys are used only if there is one time and one type for each moment.
    // Otherwise the lists can't be matched by index and the keys are read from the events.
    const bool moment_keys = in.special_moments != nullptr &&
                             in.special_moments->event_times.size() == moments.size() &&
                             in.special_moments->event_types.size() == moments.size();
    for (std::size_t i = 0; i < moments.size(); ++i) {
        if (moment_keys) {
            const double t = in.special_moments->event_times[i];
            // A NaN time is turned into infinity, the value event_sort_key gives an event without
            // a time, so both ways of making keys agree.
            keys.push_back({total_order_key(std::isnan(t) ? std::numeric_limits<double>::infinity() : t),
                            in.special_moments->event_types[i], events.size()});
        } else {
            keys.push_back(event_sort_key(moments[i], events.size()));
        }
        events.push_back(std::move(moments[i]));
    }
    events = sorted_events(std::move(events), std::move(keys));

    // "eventsByType".
    Value by_type = Value::object();
    auto append_to_type = [&](const Value& event, std::initializer_list<std::string_view> allowed) {
        const Value* type = event.find("type");
        if (type == nullptr || !type->is_string()) return;
        // An event of a type that isn't allowed here stays in "events" but gets no list of its
        // own.
        if (std::find(allowed.begin(), allowed.end(), type->as_string()) == allowed.end()) return;
        Value* list = by_type.find(type->as_string());
        if (list == nullptr) {
            by_type.set(type->as_string(), Value::array());
            // Looked up again after the insert, because the earlier pointer was null.
            list = by_type.find(type->as_string());
        }
        list->as_array().push_back(event);
    };
    // The lists are filled from the groups and not from the sorted array, so each keeps its input
    // order rather than time order.
    for (const Value& event : roundings) append_to_type(event, {"roundup", "bearaway", "reachtodw"});
    for (const Value& event : transitions) append_to_type(event, {"h2h1", "h1f", "h2f"});
    if (in.special_moments != nullptr) {
        for (auto& [type, list] : in.special_moments->events_by_type) by_type.set(type, Value::array(std::move(list)));
    }
    // Empty lists are removed before tack and gybe are set, so those two keys are present even
    // with no events while other types appear only if they have some.
    std::erase_if(by_type.members(), [](const json::Member& m) { return !is_non_empty_array(&m.second); });
    // The vectors are given away here, which is possible because "events" already holds its own
    // handles to the same events.
    by_type.set("tack", Value::array(std::move(tacks)));
    by_type.set("gybe", Value::array(std::move(gybes)));

    // "typeSpecs": built-in types that have events, then the special-moment types.
    Value type_specs = Value::object();
    for (std::string_view id : {"tack", "gybe", "h2h1", "h1f", "h2f"}) {
        // The test matters for tack and gybe, whose lists exist even when empty. It also means the
        // lists by type must be complete before this loop runs.
        if (is_non_empty_array(by_type.find(id))) type_specs.set(std::string(id), maneuver_type_spec_value(id));
    }
    for (std::string_view id : {"roundup", "bearaway", "reachtodw"}) {
        if (is_non_empty_array(by_type.find(id))) {
            type_specs.set(std::string(id),
                           maneuver::maneuver_type_presentation_json(maneuver::maneuver_type_presentation(id)));
        }
    }
    if (in.special_moments != nullptr) {
        // These specs are added whether or not their type has events.
        for (auto& [type, spec] : in.special_moments->type_specs) type_specs.set(type, std::move(spec));
    }

    std::vector<Value> wind_crosses;
    wind_crosses.reserve(in.wind_crosses.size());
    wind_cross_event_values(in.wind_crosses, wind_crosses);
    json::Array diagnostics;
    diagnostics.reserve(in.candidate_diagnostics.size());
    for (const SideChangeRecord& record : in.candidate_diagnostics) {
        diagnostics.push_back(candidate_diagnostic_value(record));
    }
    Value rejection_counts = Value::object();
    // The counts are taken from the inputs and not worked out from the diagnostics above.
    for (const auto& [reason, count] : in.rejection_counts) {
        rejection_counts.set(reason, Value::unsigned_integer(count));
    }

    Value document = ordered_object_for(16);
    document.set("contractName", text(kManeuverDatasetContract));
    document.set("contractVersion", Value::unsigned_integer(kManeuverDatasetContractVersion));
    document.set("source", text("core_session"));
    document.set("key", Value::string(in.key));
    document.set("windKey", Value::string(in.wind_key));
    document.set("generation", Value::unsigned_integer(in.generation));
    document.set("windAngle", number_or_null(in.wind_angle));
    document.set("updatedAtMs", number_or_null(in.updated_at_ms));
    document.set("events", Value::array(std::move(events)));
    document.set("eventsByType", std::move(by_type));
    document.set("typeSpecs", std::move(type_specs));
    document.set("windCrossEvents", Value::array(std::move(wind_crosses)));
    // The size has to be read before the next statement moves the list away. It also lets a reader
    // get the count without decoding the list.
    document.set("candidateDiagnosticCount", Value::unsigned_integer(diagnostics.size()));
    document.set("candidateDiagnostics", held_encoded(Value::array(std::move(diagnostics))));
    document.set("candidateRejectionCounts", std::move(rejection_counts));
    // Null when there are no special moments or they carry no state; otherwise the state is moved
    // out of the inputs.
    document.set("specialMomentState", in.special_moments != nullptr && in.special_moments->state
                                           ? std::move(*in.special_moments->state)
                                           : Value());
    // The members above are not in key order, so this call sorts the top level. Nested objects
    // were already put in order by their own builders.
    return sorted(std::move(document));
}

}  // namespace tillerwise::core::analyses
