#include "imports/fit/fit_import.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tillerwise::core::imports::fit {

namespace {

struct PositionGroup {
    double time = 0;
    bool has_fix = false;
    double lat = 0;
    double lon = 0;
    uint32_t segment = 0;
    std::vector<size_t> rows;
};

double gap_threshold(const std::vector<FitActivityRow>& rows) {
    std::vector<double> steps = fit_positive_time_steps(rows);
    if (steps.empty()) return 60000.0;
    std::sort(steps.begin(), steps.end());
    const size_t n = steps.size();
    const double median = (n % 2 == 1) ? steps[n / 2] : (steps[n / 2 - 1] + steps[n / 2]) / 2.0;
    return std::max(100.0 * median, 60000.0);
}

json::Value derived_flag_patch() {
    json::Value patch = json::Value::object();
    patch.set("showname", json::Value::string("COG derived from GPS"));
    patch.set("unit", json::Value::string("flag"));
    patch.set("digitsshow", json::Value::string("0"));
    patch.set("pointmode", json::Value::string("absolute"));
    patch.set("calctravel", json::Value::boolean(false));
    patch.set("calcchanges", json::Value::boolean(false));
    patch.set("calcrate", json::Value::boolean(false));
    patch.set("windrecalc", json::Value::boolean(false));
    json::Value entry = json::Value::object();
    entry.set("key", json::Value::string("fit_cog_derived"));
    entry.set("patch", std::move(patch));
    return entry;
}

}  // namespace

std::optional<double> fit_bearing_degrees(double lat1, double lon1, double lat2, double lon2) {
    if (!std::isfinite(lat1) || !std::isfinite(lon1) || !std::isfinite(lat2) || !std::isfinite(lon2)) return std::nullopt;
    constexpr double kRad = std::numbers::pi / 180.0;
    double dlon = std::fmod(lon2 - lon1 + 180.0, 360.0);
    if (dlon < 0) dlon += 360.0;
    dlon -= 180.0;
    const double p1 = lat1 * kRad;
    const double p2 = lat2 * kRad;
    const double dl = dlon * kRad;
    const double y = std::sin(dl) * std::cos(p2);
    const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
    if (!std::isfinite(x) || !std::isfinite(y) || (x == 0 && y == 0)) return std::nullopt;
    double bearing = std::fmod(std::atan2(y, x) / kRad, 360.0);
    if (bearing < 0) bearing += 360.0;
    return bearing;
}

FitCogCounts fit_course_over_ground_values(const std::vector<FitActivityRow>& rows, std::vector<float>& cog,
                                           std::vector<float>& derived_flag) {
    const double threshold = gap_threshold(rows);

    std::vector<PositionGroup> groups;
    for (size_t start = 0; start < rows.size();) {
        size_t end = start + 1;
        while (end < rows.size() && rows[end].time == rows[start].time) ++end;
        PositionGroup group;
        group.time = rows[start].time;
        group.rows = fit_rows_with_position(rows, start, end);
        if (!group.rows.empty()) {
            const FitActivityRow& first = rows[group.rows.front()];
            group.has_fix = std::all_of(group.rows.begin(), group.rows.end(), [&](size_t k) {
                return rows[k].latitude == first.latitude && rows[k].longitude == first.longitude &&
                       rows[k].segment == first.segment;
            });
            group.lat = first.latitude;
            group.lon = first.longitude;
            group.segment = first.segment;
        }
        if (!group.has_fix) group.rows.clear();
        groups.push_back(std::move(group));
        start = end;
    }

    std::vector<std::optional<double>> derived(rows.size());
    for (size_t g = 0; g < groups.size();) {
        if (!groups[g].has_fix) {
            ++g;
            continue;
        }
        size_t chain_end = g + 1;
        while (chain_end < groups.size() && groups[chain_end].has_fix) {
            const double dt = groups[chain_end].time - groups[chain_end - 1].time;
            if (!(dt > 0 && dt < threshold) || groups[chain_end].segment != groups[chain_end - 1].segment) break;
            ++chain_end;
        }
        // Blocks of consecutive groups at one position.
        std::vector<std::pair<size_t, size_t>> blocks;
        for (size_t b = g; b < chain_end;) {
            size_t e = b + 1;
            while (e < chain_end && groups[e].lat == groups[b].lat && groups[e].lon == groups[b].lon) ++e;
            blocks.emplace_back(b, e);
            b = e;
        }
        for (size_t k = 0; k < blocks.size(); ++k) {
            const PositionGroup& here = groups[blocks[k].first];
            std::optional<double> cog;
            if (k + 1 < blocks.size()) {
                const PositionGroup& next = groups[blocks[k + 1].first];
                cog = fit_bearing_degrees(here.lat, here.lon, next.lat, next.lon);
            }
            if (!cog && k > 0) {
                const PositionGroup& prev = groups[blocks[k - 1].first];
                cog = fit_bearing_degrees(prev.lat, prev.lon, here.lat, here.lon);
            }
            if (!cog) continue;
            for (size_t gg = blocks[k].first; gg < blocks[k].second; ++gg) {
                for (const size_t r : groups[gg].rows) derived[r] = cog;
            }
        }
        g = chain_end;
    }

    FitCogCounts counts;
    cog.assign(rows.size(), NAN);
    derived_flag.assign(rows.size(), NAN);
    for (size_t k = 0; k < rows.size(); ++k) {
        const FitActivityRow& row = rows[k];
        if (row.source_cog) {
            cog[k] = static_cast<float>(*row.source_cog);
            derived_flag[k] = 0.0f;
            ++counts.source;
        } else if (derived[k]) {
            cog[k] = static_cast<float>(*derived[k]);
            derived_flag[k] = 1.0f;
            ++counts.derived;
        }
    }
    return counts;
}

json::Value fit_cog_derived_patch() { return derived_flag_patch(); }

FitCogCounts derive_fit_course_over_ground(std::vector<FitActivityRow>& rows,
                                           std::map<std::string, json::Value>& registry) {
    std::vector<float> cog;
    std::vector<float> flag;
    const FitCogCounts counts = fit_course_over_ground_values(rows, cog, flag);
    for (size_t k = 0; k < rows.size(); ++k) {
        if (std::isnan(cog[k])) continue;
        rows[k].values["cog"] = cog[k];
        rows[k].values["fit_cog_derived"] = flag[k];
    }
    if (counts.source + counts.derived != 0) registry["fit_cog_derived"] = derived_flag_patch();
    return counts;
}

}  // namespace tillerwise::core::imports::fit
