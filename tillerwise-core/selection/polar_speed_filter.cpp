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

bool compare(std::string_view mode, double v, double t) {
    if (mode == "below") return v <= t;
    if (mode == "strict_below") return v < t;
    if (mode == "strict_above") return v > t;
    return v >= t;
}

bool needs_angle(const json::Array& conditions) {
    for (const json::Value& c : conditions) {
        if (!c.is_object()) continue;
        const std::string type = lowered_member(c, "type", "");
        if (type == "atw" || type == "vmg" || type == "circle") return true;
    }
    return false;
}

struct RowTest {
    const json::Value& speed_filter;
    const ResidentMetricColumn* sog;
    AngleReader angle;

    bool operator()(uint64_t row) const {
        const json::Value* filters = speed_filter.find("filters");
        if (filters == nullptr || !filters->is_array()) return true;
        const auto s = finite_at(sog, row);
        if (!s) return false;
        const json::Array& conditions = filters->as_array();
        if (conditions.empty()) return true;
        std::optional<double> a;
        if (needs_angle(conditions)) {
            if (auto raw = angle.at(row)) a = fold_angle_deg(*raw);
        }
        double px = 0;
        double py = 0;
        double abs_a = 0;
        double vmg = 0;
        if (a) {
            const double ra = round_half_away(*a) * kDegToRad;
            px = *s * std::sin(ra);
            py = -*s * std::cos(ra);
            abs_a = std::fabs(*a);
            vmg = std::fabs(*s * std::cos(*a * kDegToRad));
        }
        for (const json::Value& c : conditions) {
            if (!c.is_object()) continue;
            const std::string type = lowered_member(c, "type", "");
            const std::string mode = lowered_member(c, "mode", "above");
            if (type == "sog" || type == "vmg") {
                const auto t = finite_number(c, "thresholdKn");
                if (!t) continue;
                if (type == "vmg" && !a) return false;
                if (!compare(mode, type == "sog" ? *s : vmg, *t)) return false;
            } else if (type == "atw") {
                if (!a) return false;
                // Without a usable threshold the condition is passed over.
                const auto t = finite_number(c, "thresholdAbsDeg");
                if (!t) continue;
                if (!compare(mode, abs_a, std::fabs(*t))) return false;
            } else if (type == "circle") {
                if (!a) return false;
                const auto center = finite_number(c, "centerAbsAtwDeg");
                const auto cs = finite_number(c, "centerSogKn");
                if (!center || !cs) continue;
                const auto radius_value = finite_number(c, "radiusKn");
                const double radius = radius_value ? std::max(*radius_value, 0.1) : 0.1;
                const double ca = std::fabs(*center);
                const double rp = round_half_away(ca) * kDegToRad;
                const double rs = round_half_away(-ca) * kDegToRad;
                const double d_port = std::hypot(px - *cs * std::sin(rp), py + *cs * std::cos(rp));
                const double d_stbd = std::hypot(px - *cs * std::sin(rs), py + *cs * std::cos(rs));
                if (!(d_port <= radius || d_stbd <= radius)) return false;
            }
        }
        return true;
    }
};

}  // namespace

Intervals polar_speed_filter_rows_within(const ResidentLeanLog& log, const SelectionPolarFilter& polar,
                                         double wind_angle_deg, const Intervals& within) {
    if (!polar.speed_filter.is_object()) return within;
    const RowTest test{polar.speed_filter, log.metric_by_key("sog"),
                       AngleReader(log, parse_angle_source(polar.angle_source), wind_angle_deg)};
    return passing_runs_within(within, test);
}

Intervals polar_speed_filter_rows(const ResidentLeanLog& log, const SelectionPolarFilter& polar,
                                  double wind_angle_deg) {
    if (log.length == 0) return {};
    return polar_speed_filter_rows_within(log, polar, wind_angle_deg, Intervals{{0, log.length}});
}

}  // namespace tillerwise::core::selection
