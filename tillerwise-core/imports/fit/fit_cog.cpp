/*
 * Gives activity rows a course over ground, taking the recorded one where there is one and
 * otherwise a bearing worked out from positions. Consecutive rows of equal time are folded into
 * groups, groups with an agreed position are linked into chains that no long gap or segment change
 * interrupts, and the moves within a chain supply the bearings. Results go back to the rows by
 * index, with a flag that tells recorded values (0) from derived ones (1). Rows are expected in
 * time order, since only neighbours are compared.
 */
#include "imports/fit/fit_import.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tillerwise::core::imports::fit {

namespace {

// The rows [first, end) of one time; `has_fix` when the positioned ones among them agree on
// position and segment (the first positioned row's).
struct PositionGroup {
    double time = 0;
    // False both when no row of the group has a position and when the positioned ones disagree.
    bool has_fix = false;
    double lat = 0;
    double lon = 0;
    uint32_t segment = 0;
    uint32_t first = 0;
    uint32_t end = 0;
};

bool positioned(const FitCogRow& row) { return std::isfinite(row.latitude) && std::isfinite(row.longitude); }

// The longest pause a chain may bridge is 100 times the median step, but at least 60000 ms. Steps
// of 1000 ms give 100000; steps of 100 ms give 10000, which is raised to 60000.
double gap_threshold(const std::vector<FitCogRow>& rows) {
    std::vector<double> steps;
    for (size_t k = 1; k < rows.size(); ++k) {
        const double dt = rows[k].time - rows[k - 1].time;
        if (dt > 0 && rows[k].segment == rows[k - 1].segment) steps.push_back(dt);
    }
    // Without a usable step only the floor is left. Returning here also keeps the median from
    // indexing an empty list.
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
    // This key has to match the name under which the flag values and the registry entry are stored
    // below.
    entry.set("key", json::Value::string("fit_cog_derived"));
    entry.set("patch", std::move(patch));
    return entry;
}

}  // namespace

// Initial great-circle bearing from the first point to the second, clockwise from north. From (0,
// 0) to (0, 1) x is 0 and y is positive, which gives 90.
std::optional<double> fit_bearing_degrees(double lat1, double lon1, double lat2, double lon2) {
    if (!std::isfinite(lat1) || !std::isfinite(lon1) || !std::isfinite(lat2) || !std::isfinite(lon2)) return std::nullopt;
    constexpr double kRad = std::numbers::pi / 180.0;
    // Wraps the difference so that the short way round is taken: from 179 to -179 the raw -358
    // becomes -178, then 182, then 2 degrees east.
    double dlon = std::fmod(lon2 - lon1 + 180.0, 360.0);
    if (dlon < 0) dlon += 360.0;
    dlon -= 180.0;
    const double p1 = lat1 * kRad;
    const double p2 = lat2 * kRad;
    const double dl = dlon * kRad;
    const double y = std::sin(dl) * std::cos(p2);
    const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
    // With both parts zero, as for two equal points on the equator, there is no direction; atan2
    // would return 0, which reads as north.
    if (!std::isfinite(x) || !std::isfinite(y) || (x == 0 && y == 0)) return std::nullopt;
    double bearing = std::fmod(std::atan2(y, x) / kRad, 360.0);
    // atan2 counts west as negative, so due west arrives as -90 and becomes 270.
    if (bearing < 0) bearing += 360.0;
    return bearing;
}

FitCogCounts fit_course_over_ground_values(const std::vector<FitCogRow>& rows, std::vector<float>& cog,
                                           std::vector<float>& derived_flag) {
    const double threshold = gap_threshold(rows);

    std::vector<PositionGroup> groups;
    for (size_t start = 0; start < rows.size();) {
        // Only neighbouring rows are joined. A NaN time equals nothing, itself included, and so
        // forms a group of one row.
        size_t end = start + 1;
        while (end < rows.size() && rows[end].time == rows[start].time) ++end;
        PositionGroup group;
        group.time = rows[start].time;
        group.first = static_cast<uint32_t>(start);
        group.end = static_cast<uint32_t>(end);
        const FitCogRow* first = nullptr;
        for (size_t k = start; k < end; ++k) {
            // A row without a position neither gives the group a fix nor spoils one.
            if (!positioned(rows[k])) continue;
            if (first == nullptr) {
                first = &rows[k];
                group.has_fix = true;
            } else if (rows[k].latitude != first->latitude || rows[k].longitude != first->longitude ||
                       rows[k].segment != first->segment) {
                // Two positions at one time can't be put in order, so the group gets no fix and
                // will split the chain around it.
                group.has_fix = false;
                break;
            }
        }
        if (first != nullptr) {
            group.lat = first->latitude;
            group.lon = first->longitude;
            group.segment = first->segment;
        }
        groups.push_back(group);
        start = end;
    }

    // NaN marks a row for which no course could be derived.
    std::vector<float> derived(rows.size(), NAN);
    for (size_t g = 0; g < groups.size();) {
        if (!groups[g].has_fix) {
            ++g;
            continue;
        }
        size_t chain_end = g + 1;
        while (chain_end < groups.size() && groups[chain_end].has_fix) {
            const double dt = groups[chain_end].time - groups[chain_end - 1].time;
            // Written as a negated range so that a NaN step also ends the chain, as do a step back
            // in time and one equal to the threshold.
            if (!(dt > 0 && dt < threshold) || groups[chain_end].segment != groups[chain_end - 1].segment) break;
            ++chain_end;
        }
        // Blocks of consecutive groups at one position: [b, e) with the next block from e.
        const auto block_end = [&](size_t b) {
            size_t e = b + 1;
            while (e < chain_end && groups[e].lat == groups[b].lat && groups[e].lon == groups[b].lon) ++e;
            return e;
        };
        // Block starts are always below chain_end, so that value can stand for no previous block.
        size_t previous = chain_end;  // none yet
        for (size_t b = g; b < chain_end;) {
            const size_t e = block_end(b);
            const PositionGroup& here = groups[b];
            std::optional<double> bearing;
            // A block heads for the next position. For positions A, A, B, both A groups get the
            // bearing from A to B.
            if (e < chain_end) bearing = fit_bearing_degrees(here.lat, here.lon, groups[e].lat, groups[e].lon);
            // The last block has nowhere to go and takes the bearing by which it was reached, so B
            // above also gets A to B. A chain that stays at one position gets none.
            if (!bearing && previous < chain_end) {
                bearing = fit_bearing_degrees(groups[previous].lat, groups[previous].lon, here.lat, here.lon);
            }
            if (bearing) {
                for (size_t gg = b; gg < e; ++gg) {
                    for (uint32_t r = groups[gg].first; r < groups[gg].end; ++r) {
                        // The group's range also covers rows without a position, and those stay
                        // without a derived course.
                        if (positioned(rows[r])) derived[r] = static_cast<float>(*bearing);
                    }
                }
            }
            previous = b;
            b = e;
        }
        // The group that ended this chain may have a fix of its own, so it's examined again as the
        // start of the next one.
        g = chain_end;
    }

    FitCogCounts counts;
    cog.assign(rows.size(), NAN);
    derived_flag.assign(rows.size(), NAN);
    for (size_t k = 0; k < rows.size(); ++k) {
        // A recorded course wins even where one was derived, and each row is counted at most once.
        if (!std::isnan(rows[k].source_cog)) {
            cog[k] = static_cast<float>(rows[k].source_cog);
            derived_flag[k] = 0.0f;
            ++counts.source;
        } else if (!std::isnan(derived[k])) {
            cog[k] = derived[k];
            derived_flag[k] = 1.0f;
            ++counts.derived;
        }
    }
    return counts;
}

json::Value fit_cog_derived_patch() { return derived_flag_patch(); }

FitCogCounts derive_fit_course_over_ground(std::vector<FitActivityRow>& rows,
                                           std::map<std::string, json::Value>& registry) {
    std::vector<FitCogRow> cog_rows(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        // A missing source course is passed on as NaN, which the calculation reads as none
        // recorded.
        cog_rows[k] = {rows[k].time, rows[k].latitude, rows[k].longitude, rows[k].source_cog.value_or(NAN),
                       rows[k].segment};
    }
    std::vector<float> cog;
    std::vector<float> flag;
    const FitCogCounts counts = fit_course_over_ground_values(cog_rows, cog, flag);
    for (size_t k = 0; k < rows.size(); ++k) {
        // Rows without a course gain neither key, so the course and its flag are present or absent
        // together.
        if (std::isnan(cog[k])) continue;
        rows[k].values["cog"] = cog[k];
        rows[k].values["fit_cog_derived"] = flag[k];
    }
    // The flag is registered only when at least one row carries it; an earlier entry under that
    // key is replaced.
    if (counts.source + counts.derived != 0) registry["fit_cog_derived"] = derived_flag_patch();
    return counts;
}

}  // namespace tillerwise::core::imports::fit
