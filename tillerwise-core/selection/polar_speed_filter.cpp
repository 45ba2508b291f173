/*
 * Narrows row intervals to the rows that meet all conditions of a polar speed filter. The JSON
 * conditions are first read into a compact list, then a row test combines that list with the log's
 * sog column and an angle reader. passing_runs_within applies the test inside the given intervals.
 * Conditions are joined by "and": the first one that fails rejects the row.
 */
#include "selection/polar_speed_filter.hpp"

#include "selection/angle_source.hpp"
#include "selection/number_text.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tillerwise::core::selection {

namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;

// Calls find directly, so the caller must already know that the value is an object;
// read_conditions skips other items before it gets here.
std::string lowered_member(const json::Value& object, std::string_view key, std::string_view fallback) {
    const json::Value* v = object.find(key);
    if (v == nullptr || !v->is_string()) return std::string(fallback);
    return text::to_lower_unicode(v->as_string());
}

std::optional<double> finite_number(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    const double d = v->to_double();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

enum class Mode : uint8_t { below, strict_below, strict_above, above };
enum class Type : uint8_t { sog, vmg, atw, circle };

bool compare(Mode mode, double v, double t) {
    switch (mode) {
        case Mode::below: return v <= t;
        case Mode::strict_below: return v < t;
        case Mode::strict_above: return v > t;
        case Mode::above: return v >= t;
    }
    return v >= t;
}

// One condition as the row test reads it; the members do not change between rows, so they
// are read once.
struct Condition {
    // Selects which of the members below the row test reads; a circle ignores the mode.
    Type type = Type::sog;
    Mode mode = Mode::above;
    std::optional<double> threshold;  // sog, vmg: thresholdKn; atw: |thresholdAbsDeg|
    // False when the centre angle or centre speed is missing; the condition then just requires the
    // row to have an angle.
    bool circle_usable = false;
    double center_abs = 0;
    double center_sog = 0;
    double radius = 0.1;
};

// Keeps apart a missing "filters" array, which lets all rows pass, and an empty one, which still
// demands a finite sog.
struct Conditions {
    bool has_filters = false;  // "filters" holds an array
    bool empty = true;
    bool needs_angle = false;
    std::vector<Condition> list;
};

Conditions read_conditions(const json::Value& speed_filter) {
    Conditions out;
    const json::Value* filters = speed_filter.find("filters");
    if (filters == nullptr || !filters->is_array()) return out;
    out.has_filters = true;
    out.empty = filters->as_array().empty();
    for (const json::Value& c : filters->as_array()) {
        if (!c.is_object()) continue;
        const std::string type = lowered_member(c, "type", "");
        const std::string mode = lowered_member(c, "mode", "above");
        Condition k;
        k.mode = mode == "below"          ? Mode::below
                 : mode == "strict_below" ? Mode::strict_below
                 : mode == "strict_above" ? Mode::strict_above
                                          : Mode::above;
        if (type == "sog" || type == "vmg") {
            k.type = type == "sog" ? Type::sog : Type::vmg;
            k.threshold = finite_number(c, "thresholdKn");
            // Dropped rather than listed, because the row test dereferences the threshold of sog
            // and vmg conditions without checking it.
            if (!k.threshold) {
                out.needs_angle = out.needs_angle || k.type == Type::vmg;
                continue;
            }
        } else if (type == "atw") {
            k.type = Type::atw;
            // Without a usable threshold the condition only needs the angle.
            if (auto t = finite_number(c, "thresholdAbsDeg")) k.threshold = std::fabs(*t);
        } else if (type == "circle") {
            k.type = Type::circle;
            const auto center = finite_number(c, "centerAbsAtwDeg");
            const auto cs = finite_number(c, "centerSogKn");
            k.circle_usable = center && cs;
            if (k.circle_usable) {
                k.center_abs = std::fabs(*center);
                k.center_sog = *cs;
                const auto radius = finite_number(c, "radiusKn");
                // The radius is at least 0.1, also when it is missing, zero or negative.
                k.radius = radius ? std::max(*radius, 0.1) : 0.1;
            }
        } else {
            // An unknown type adds no condition, but the array still counts as not empty.
            continue;
        }
        // Lets the row test skip the angle lookup when the list holds sog conditions alone.
        if (k.type != Type::sog) out.needs_angle = true;
        out.list.push_back(k);
    }
    return out;
}

// Called once per row. The cheap exits come first, and the angle, the plane position and the vmg
// are worked out once and shared by the conditions.
struct RowTest {
    Conditions conditions;
    ColumnView sog;
    AngleReader angle;

    bool operator()(uint64_t row) const {
        if (!conditions.has_filters) return true;
        const auto s = finite_at(sog, row);
        if (!s) return false;
        if (conditions.empty) return true;
        std::optional<double> a;
        if (conditions.needs_angle) {
            if (auto raw = angle.at(row)) a = fold_angle_deg(*raw);
        }
        // These stay 0 when the row has no angle; the cases that use them reject such a row before
        // reading them.
        double px = 0;
        double py = 0;
        double abs_a = 0;
        double vmg = 0;
        if (a) {
            // The position uses the angle rounded to whole degrees, while vmg and the absolute
            // angle keep the exact one. At sog 10 and angle 40.4 the point lies at 40 degrees,
            // about (6.43, -7.66), and vmg is about 7.62.
            const double ra = round_half_away(*a) * kDegToRad;
            px = *s * std::sin(ra);
            py = -*s * std::cos(ra);
            abs_a = std::fabs(*a);
            vmg = std::fabs(*s * std::cos(*a * kDegToRad));
        }
        for (const Condition& c : conditions.list) {
            switch (c.type) {
                case Type::sog:
                    if (!compare(c.mode, *s, *c.threshold)) return false;
                    break;
                case Type::vmg:
                    if (!a || !compare(c.mode, vmg, *c.threshold)) return false;
                    break;
                case Type::atw:
                    if (!a) return false;
                    if (c.threshold && !compare(c.mode, abs_a, *c.threshold)) return false;
                    break;
                case Type::circle: {
                    if (!a) return false;
                    if (!c.circle_usable) break;
                    // The centre is rounded like the row's angle and tested on both sides, as the
                    // condition stores an absolute angle. A centre of 40 degrees is tried at 40
                    // and -40, and being within the radius of one is enough.
                    const double rp = round_half_away(c.center_abs) * kDegToRad;
                    const double rs = round_half_away(-c.center_abs) * kDegToRad;
                    // The centre's y is minus speed times cosine, as for the row, so subtracting
                    // it becomes a plus.
                    const double d_port = std::hypot(px - c.center_sog * std::sin(rp), py + c.center_sog * std::cos(rp));
                    const double d_stbd = std::hypot(px - c.center_sog * std::sin(rs), py + c.center_sog * std::cos(rs));
                    if (!(d_port <= c.radius || d_stbd <= c.radius)) return false;
                    break;
                }
            }
        }
        return true;
    }
};

}  // namespace

Intervals polar_speed_filter_rows_within(const ResidentLeanLog& log, const model::SelectionPolarFilter& polar,
                                         double wind_angle_deg, const Intervals& within) {
    // Without a filter object the intervals are returned unchanged, so rows lacking a finite sog
    // are kept too.
    if (!polar.speed_filter.is_object()) return within;
    const RowTest test{read_conditions(polar.speed_filter), log.metric_by_key("sog"),
                       AngleReader(log, parse_angle_source(polar.angle_source), wind_angle_deg)};
    return passing_runs_within(within, test);
}

Intervals polar_speed_filter_rows(const ResidentLeanLog& log, const model::SelectionPolarFilter& polar,
                                  double wind_angle_deg) {
    // Returns an empty list instead of starting from a zero-length interval.
    if (log.length == 0) return {};
    return polar_speed_filter_rows_within(log, polar, wind_angle_deg, Intervals{{0, log.length}});
}

}  // namespace tillerwise::core::selection
