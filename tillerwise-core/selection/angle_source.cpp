/*
 * Turns the text of a polar angle source into a kind and a column key, and reads the matching
 * angle for a row of a log. A text without a usable key falls back to the atw kind, so a caller
 * gets a source for any text. AngleReader looks its columns up once at construction and then
 * answers row by row.
 */
#include "selection/angle_source.hpp"

#include "model/metric_keys.hpp"
#include "text/unicode.hpp"

#include <cmath>

namespace tillerwise::core::selection {

PolarAngleSource parse_angle_source(std::string_view text) {
    const std::string t = text::to_lower_unicode(text::trim_unicode_whitespace(text));
    PolarAngleSource out;
    if (t.empty() || t == "atw" || t == "cog") return out;
    if (t == "hdg_wind") return {PolarAngleSource::Kind::heading, "heading_deg"};
    constexpr std::string_view kMetric = "metric:";
    constexpr std::string_view kHeading = "heading:";
    if (t.starts_with(kMetric)) {
        std::string key = model::normalize_metric_key(std::string_view(t).substr(kMetric.size()));
        if (key.empty()) return out;
        return {PolarAngleSource::Kind::metric, std::move(key)};
    }
    if (t.starts_with(kHeading)) {
        std::string key = model::normalize_metric_key(std::string_view(t).substr(kHeading.size()));
        if (key.empty()) return out;
        return {PolarAngleSource::Kind::heading, std::move(key)};
    }
    // A bare name counts as a metric column unless it normalizes to atw or cog. The prefixed forms
    // skip that test, so "metric:cog" reads the cog column as the angle itself.
    std::string key = model::normalize_metric_key(t);
    if (key.empty() || key == "atw" || key == "cog") return out;
    return {PolarAngleSource::Kind::metric, std::move(key)};
}

std::string angle_source_label(std::string_view text) {
    const PolarAngleSource s = parse_angle_source(text);
    switch (s.kind) {
        case PolarAngleSource::Kind::atw: return "ATW";
        case PolarAngleSource::Kind::metric:
            return (s.key.find("twa") != std::string::npos ? "TWA (" : "True wind angle (") + s.key + ")";
        case PolarAngleSource::Kind::heading: {
            // The text "hdg_wind" parses to heading_deg, which holds no "hdg", so its label is
            // "Heading (heading_deg)".
            const bool hdg = s.key.find("hdg") != std::string::npos && s.key.find("heading") == std::string::npos;
            return std::string(hdg ? "HDG" : "Heading") + " (" + s.key + ")";
        }
    }
    return "ATW";
}

Intervals narrow_to_tack_side(const ResidentLeanLog& log, const Intervals& intervals, std::string_view side) {
    if (intervals.empty()) return {};
    return intersect_intervals(intervals, tack_side_intervals(log, side));
}

double fold_angle_deg(double a) {
    // For 350 the first test gives -10; for -180 the second gives 180, so both ends of the range
    // meet in one value.
    double r = std::fmod(a, 360.0);
    if (r > 180) r -= 360;
    if (r <= -180) r += 360;
    return r;
}

AngleReader::AngleReader(const ResidentLeanLog& log, const PolarAngleSource& source, double wind_angle_deg)
    : kind_(source.kind), wind_(wind_angle_deg) {
    if (kind_ == PolarAngleSource::Kind::atw) {
        primary_ = log.metric_by_key("cog");
        atw_ = log.metric_by_key("atw");
    } else {
        primary_ = log.metric_by_key(source.key);
    }
}

std::optional<double> AngleReader::at(uint64_t row) const {
    switch (kind_) {
        case PolarAngleSource::Kind::atw:
            // Wind 200 and cog 230 give -30. The difference is not folded here, and a row without
            // a finite cog falls back to the atw column.
            if (auto cog = finite_at(primary_, row)) return wind_ - *cog;
            return finite_at(atw_, row);
        case PolarAngleSource::Kind::metric: return finite_at(primary_, row);
        case PolarAngleSource::Kind::heading:
            if (auto h = finite_at(primary_, row)) return wind_ - *h;
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tillerwise::core::selection
