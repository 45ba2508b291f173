// Polar comparison. Curve CSVs hold one row per point (wind speed, true wind angle, boat speed;
// optional mode); target CSVs one row per wind speed and course (angle, boat speed, optional VMG).
// A derived model gives its cells per course and wind band. Each source becomes one series at the
// asked wind speed (curves interpolated between the two nearest wind speeds; a derived model's
// band that holds the wind speed, its "native band"); the first official series is the baseline
// that every other series is compared with at its own angles.

#include "chart_window/polar_comparison.hpp"

#include "host_base/session_operation.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tillerwise::host {
namespace {

using core::json::Value;

constexpr double kPi = 3.14159265358979323846;
constexpr double kKphPerKnot = 1.852;
// Wind speeds strictly below this count as low wind; 12.5 itself does not.
constexpr double kLowWindKph = 12.5;
constexpr std::string_view kDefaultConfig = "m21_LAW2_LAB2_LARW2";

// How well a value is backed by data. Values read from a CSV get the status "supplied" and count
// as supported; those of a model take theirs from support_of.
struct Support {
    std::string status;
    bool supported = true;
    // Empty where the source gives no figure. The result then carries a default Value instead of a
    // 0, which would read as a real count.
    std::optional<double> boats;
    std::optional<double> dates;
    std::optional<double> duration;
};

// One point of a series: the angle in degrees without its sign, the speed in kph whatever unit the
// source used.
struct Point {
    double twa = 0.0;
    double speed = 0.0;
    Support support;
};

// A course's target at one wind speed, with the same units as Point.
struct Target {
    std::string course;
    double tws = 0.0;
    double twa = 0.0;
    double speed = 0.0;
    // Set only when the source supplies it. For an empty one the output computes the figure from
    // angle and speed, and ownTargets names which of the two applies.
    std::optional<double> vmg;
    Support support;
};

// Collects one source on its way through the request: the entry gives the identity, then a reader
// fills the series and the targets. Any of these lists may stay empty, for instance when the asked
// wind speed lies outside a curve, and the output then simply has no rows for it.
struct Source {
    std::string id;
    std::string label;
    std::string kind;
    std::string mode;
    Value provenance = Value::object();
    std::vector<Point> series;
    // Set for a derived model, whose points belong to a wind band and are not interpolated to the
    // asked wind speed. Only such a series counts towards availableNativeCells.
    bool native_band = false;
    // The asked wind speed for a curve, the middle of the band for a model: a band from 15 to 17.5
    // gives 16.25.
    double series_tws = 0.0;
    // Targets over all the wind speeds of the source, against `own`, which holds those for the
    // asked wind speed.
    std::vector<Target> trends;
    std::vector<Target> own;
};

// An empty string counts as missing, so the fallback replaces it too, as it does a value of
// another type.
std::string text_of(const Value& object, std::string_view key, std::string_view fallback = "") {
    const Value* v = object.find(key);
    return v != nullptr && v->is_string() && !v->as_string().empty() ? v->as_string() : std::string(fallback);
}
// Gives none for a missing, non-numeric or non-finite value, so callers can calculate with the
// result without testing it again.
std::optional<double> number_of(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    const double d = v->to_double();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}
bool flag_of(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v != nullptr && v->is_bool() && v->as_bool();
}
std::string lower(std::string text) {
    // The cast is needed: tolower is undefined for a negative char, which a byte of non-ASCII text
    // can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
std::string trim(std::string_view text) {
    std::size_t a = 0;
    std::size_t b = text.size();
    while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
    return std::string(text.substr(a, b - a));
}
// JSON has no form for NaN or infinity, so a non-finite number becomes a default Value.
Value number(double v) { return std::isfinite(v) ? Value::floating(v) : Value(); }
Value optional_number(const std::optional<double>& v) { return v ? number(*v) : Value(); }
// Part of the speed along the wind axis. The absolute value keeps it positive past 90 degrees,
// where the cosine turns negative: 40 kph at 120 degrees gives 20.
double vmg_of(double twa, double speed) { return std::abs(speed * std::cos(twa * kPi / 180.0)); }

// A CSV as rows of cells; the first row names the columns (lower-cased, trimmed).
struct Csv {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    // Index of the first listed name that the header has, or -1. The order of `names` outranks the
    // order of the columns: with a header "tws,twsKph", asking for twskph and then tws gives 1.
    // Names have to be passed in lower case, as the header is stored that way.
    int column(std::initializer_list<std::string_view> names) const {
        for (std::string_view name : names) {
            for (std::size_t i = 0; i < header.size(); ++i) {
                if (header[i] == name) return static_cast<int>(i);
            }
        }
        return -1;
    }
};
Csv read_csv(std::string_view text) {
    Csv csv;
    std::size_t at = 0;
    bool first = true;
    // The loop ends through the `end == text.size()` checks. For "a" and a newline, the second
    // pass starts at 2, the size of the text, finds an empty line and stops there.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines are skipped before the header is taken, so the header is the first line with
        // content.
        if (trim(line).empty()) {
            if (end == text.size()) break;
            continue;
        }
        std::vector<std::string> cells;
        std::size_t from = 0;
        // Each comma ends a cell, also an empty one: "a,,b" gives three cells, so the later cells
        // keep their column index.
        while (true) {
            const std::size_t comma = line.find(',', from);
            cells.push_back(trim(line.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from)));
            if (comma == std::string_view::npos) break;
            from = comma + 1;
        }
        if (first) {
            for (auto& c : cells) c = lower(c);
            csv.header = std::move(cells);
            first = false;
        } else {
            csv.rows.push_back(std::move(cells));
        }
        if (end == text.size()) break;
    }
    return csv;
}
std::optional<double> cell_number(const std::vector<std::string>& row, int column) {
    // A column of -1, a row too short for the column and an empty cell all give none, so an
    // optional column can be read without a test of its own.
    if (column < 0 || static_cast<std::size_t>(column) >= row.size() || row[column].empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(row[column].c_str(), &end);
    // The whole cell has to be a number: "12.5" passes, while "12.5 kph" leaves text after the
    // number and gives none.
    if (end == nullptr || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

// The speed factor to kph of a unit text ("kph" by default).
std::optional<double> unit_factor(const std::string& unit) {
    // The factor serves wind speeds, boat speeds and VMG alike; angles are left as they are. 10
    // knots become 18.52 kph. An unknown unit gives none, which the caller reports as an error of
    // that source.
    const std::string u = lower(trim(unit));
    if (u.empty() || u == "kph" || u == "kmh" || u == "km/h") return 1.0;
    if (u == "kn" || u == "kt" || u == "kts" || u == "knots") return kKphPerKnot;
    return std::nullopt;
}

// Linear value at x of sorted (x, y) pairs, none outside their range.
std::optional<double> interpolate(const std::vector<std::pair<double, double>>& pairs, double x) {
    // There is no extrapolation. The small tolerance keeps a rounding difference at either end
    // from counting as outside.
    if (pairs.empty() || x < pairs.front().first - 1e-9 || x > pairs.back().first + 1e-9) return std::nullopt;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // Exact hits return first, which also serves a list of a single pair. Where an x occurs
        // twice, the first pair wins.
        if (std::abs(pairs[i].first - x) <= 1e-9) return pairs[i].second;
        if (i + 1 < pairs.size() && pairs[i].first < x && x < pairs[i + 1].first) {
            // x lies strictly between the two neighbours, so the divisor is above zero. For (40,
            // 30) and (50, 36) at 45, t is 0.5 and the value 33.
            const double t = (x - pairs[i].first) / (pairs[i + 1].first - pairs[i].first);
            return pairs[i].second + t * (pairs[i + 1].second - pairs[i].second);
        }
    }
    return std::nullopt;
}

// The curve at `tws`: per angle present at both neighbouring wind speeds, the interpolated speed.
std::optional<std::string> read_curve(const std::string& text, double factor, double tws, const std::string& mode, Source& source) {
    // The returned text is an error message; an empty return means success, and that includes the
    // case in which no series results.
    const Csv csv = read_csv(text);
    const int tws_col = csv.column({"twskph", "tws"});
    const int twa_col = csv.column({"twadeg", "twa"});
    const int bsp_col = csv.column({"boatspeedkph", "bsp", "boatspeed"});
    const int mode_col = csv.column({"modeclass", "mode"});
    if (tws_col < 0 || twa_col < 0 || bsp_col < 0) return "Curve CSV needs twsKph, twaDeg and boatSpeedKph columns";
    std::map<double, std::vector<std::pair<double, double>>> by_tws;
    for (const auto& row : csv.rows) {
        // Drops rows of another mode, ignoring case. Rows with an empty or absent mode cell belong
        // to any mode. The test comes before the numbers are read, so a bad number in a dropped
        // row does not fail the curve.
        if (mode_col >= 0 && !mode.empty() && static_cast<std::size_t>(mode_col) < row.size() && !row[mode_col].empty()
            && lower(row[mode_col]) != lower(mode)) {
            continue;
        }
        const auto w = cell_number(row, tws_col);
        const auto a = cell_number(row, twa_col);
        const auto s = cell_number(row, bsp_col);
        if (!w || !a || !s) return "Curve CSV has a row without numbers";
        // Groups the points by wind speed in kph, so that units are settled before the asked speed
        // is looked up. Without its sign, an angle of -45 falls together with 45.
        by_tws[*w * factor].push_back({std::abs(*a), *s * factor});
    }
    if (by_tws.empty()) return "Curve CSV has no points";
    // Searching from slightly below `tws` lets a key that rounding left just under it, such as one
    // converted from knots, still be found as an exact match.
    auto above = by_tws.lower_bound(tws - 1e-9);
    const std::vector<std::pair<double, double>>* low = nullptr;
    const std::vector<std::pair<double, double>>* high = nullptr;
    double w_low = 0.0;
    double w_high = 0.0;
    if (above != by_tws.end() && std::abs(above->first - tws) <= 1e-9) {
        // On an exact match both neighbours are the same curve, and the code further down needs no
        // special case.
        low = high = &above->second;
        w_low = w_high = above->first;
    } else if (above != by_tws.end() && above != by_tws.begin()) {
        // A key before `above` exists, because the branch excludes the first one.
        auto below = std::prev(above);
        low = &below->second;
        high = &above->second;
        w_low = below->first;
        w_high = above->first;
    } else {
        return std::nullopt;  // the wind speed lies outside the curve: no series
    }
    // The rows may list angles in any order, while interpolate needs them rising.
    auto sorted = [](std::vector<std::pair<double, double>> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    const auto lo = sorted(*low);
    const auto hi = sorted(*high);
    for (const auto& [twa, speed] : lo) {
        // The angles of the series come from the lower curve. One that the upper curve does not
        // reach is left out, as only one speed would be known there.
        const auto other = interpolate(hi, twa);
        if (!other) continue;
        // With a single curve the two speeds are equal, and t is 0 instead of a division by zero.
        // At 16.25 between curves for 15 and 20, t is 0.25: 40 kph on the lower and 48 on the
        // upper give 42.
        const double t = w_high > w_low ? (tws - w_low) / (w_high - w_low) : 0.0;
        source.series.push_back({twa, speed + t * (*other - speed), Support{"supplied", true, {}, {}, {}}});
    }
    source.series_tws = tws;
    return std::nullopt;
}

// Puts each row into `trends` and at most one target per course into `own`. As with read_curve,
// the returned text is an error and an empty return is success.
std::optional<std::string> read_targets(const std::string& text, double factor, double tws, Source& source) {
    const Csv csv = read_csv(text);
    const int tws_col = csv.column({"twskph", "tws"});
    const int course_col = csv.column({"course"});
    const int twa_col = csv.column({"twadeg", "twa"});
    const int bsp_col = csv.column({"boatspeedkph", "bsp", "boatspeed"});
    const int vmg_col = csv.column({"vmgkph", "vmg"});
    if (tws_col < 0 || course_col < 0 || twa_col < 0 || bsp_col < 0) return "Targets CSV needs twsKph, course, twaDeg and boatSpeedKph columns";
    std::map<std::string, std::vector<Target>> by_course;
    for (const auto& row : csv.rows) {
        const auto w = cell_number(row, tws_col);
        const auto a = cell_number(row, twa_col);
        const auto s = cell_number(row, bsp_col);
        if (!w || !a || !s || static_cast<std::size_t>(course_col) >= row.size()) return "Targets CSV has a row without numbers";
        Target t{lower(row[course_col]), *w * factor, std::abs(*a), *s * factor, {}, Support{"supplied", true, {}, {}, {}}};
        // The VMG is optional: without the column, or with an unreadable cell, it stays empty and
        // the row is still used.
        if (const auto v = cell_number(row, vmg_col)) t.vmg = *v * factor;
        source.trends.push_back(t);
        // Courses are kept apart, since interpolating between targets of different courses would
        // mix unrelated angles. The name was lower-cased above, so "Upwind" and "upwind" are one
        // course.
        by_course[t.course].push_back(t);
    }
    for (auto& [course, list] : by_course) {
        std::sort(list.begin(), list.end(), [](const Target& a, const Target& b) { return a.tws < b.tws; });
        for (std::size_t i = 0; i < list.size(); ++i) {
            const bool exact = std::abs(list[i].tws - tws) <= 1e-9;
            // Needs a row on either side, so a wind speed outside the course's rows gives no own
            // target.
            const bool between = i + 1 < list.size() && list[i].tws < tws && tws < list[i + 1].tws;
            if (!exact && !between) continue;
            Target at = list[i];
            if (between) {
                const Target& b = list[i + 1];
                // Angle, speed and VMG move by the same share. At 16.25 between rows for 15 and
                // 20, t is 0.25, and angles of 50 and 46 give 49.
                const double t = (tws - at.tws) / (b.tws - at.tws);
                at.twa += t * (b.twa - at.twa);
                at.speed += t * (b.speed - at.speed);
                // A VMG supplied on one side only cannot be interpolated; it is dropped and left
                // to be computed from the interpolated angle and speed.
                if (at.vmg && b.vmg) at.vmg = *at.vmg + t * (*b.vmg - *at.vmg);
                else at.vmg.reset();
            }
            // Set only now, because the share above was worked out from the row's own wind speed.
            at.tws = tws;
            source.own.push_back(at);
            // The first match ends the search and keeps the course to one target.
            break;
        }
    }
    return std::nullopt;
}

Support support_of(const Value& cell) {
    Support s;
    // A cell that states no status counts as supported; any status other than "supported" makes it
    // provisional for read_model.
    s.status = lower(text_of(cell, "supportStatus", "supported"));
    s.supported = s.status == "supported";
    s.boats = number_of(cell, "boatCount");
    s.dates = number_of(cell, "dateCount");
    s.duration = number_of(cell, "selectedDurationSec");
    return s;
}

// The derived model's profile nearest to `top_percent`, its cells in the band holding `tws`.
std::optional<std::string> read_model(const Value& model, double tws, double top_percent, bool include_provisional, Source& source) {
    if (!model.is_object() || text_of(model, "contractName") != "SailGpEmpiricalPolarModel") return "Model is not a SailGpEmpiricalPolarModel";
    const Value* configs = model.find("configurations");
    if (configs == nullptr || !configs->is_array() || configs->as_array().empty()) return "Model has no configuration";
    // Only the first configuration is read.
    const Value& config = configs->as_array().front();
    const Value* profiles = config.find("profiles");
    if (profiles == nullptr || !profiles->is_array() || profiles->as_array().empty()) return "Model has no profile";
    const Value* profile = nullptr;
    double best = 0.0;
    for (const Value& p : profiles->as_array()) {
        // Picks the profile with the smallest distance: asked for 12 among 5, 10 and 20, it takes
        // 10. On a tie the earlier profile stays, as only a smaller distance replaces it. A
        // profile without a topPercent is measured as 0.
        const double d = std::abs(number_of(p, "topPercent").value_or(0.0) - top_percent);
        if (profile == nullptr || d < best) {
            profile = &p;
            best = d;
        }
    }
    const Value* courses = profile->find("courses");
    if (courses == nullptr || !courses->is_object()) return "Model profile has no courses";
    for (const auto& [course, body] : courses->members()) {
        if (const Value* cells = body.find("cells"); cells != nullptr && cells->is_array()) {
            for (const Value& cell : cells->as_array()) {
                const auto low = number_of(cell, "windLowerKph");
                const auto high = number_of(cell, "windUpperKph");
                const auto twa = number_of(cell, "twaCenterDeg");
                // The smoothed speed is preferred; the plain one fills in where it is missing.
                auto speed = number_of(cell, "smoothedBoatSpeedKph");
                if (!speed) speed = number_of(cell, "boatSpeedKph");
                // The band includes its lower edge and excludes its upper one, so 17.5 falls into
                // a band from 17.5 to 20 and not into one from 15 to 17.5. A cell lacking one of
                // the figures is skipped and does not fail the model.
                if (!low || !high || !twa || !speed || !(*low <= tws && tws < *high)) continue;
                Support s = support_of(cell);
                // Cells with another status enter the series only on request, and keep that status
                // in the result.
                if (!s.supported && !include_provisional) continue;
                source.series.push_back({std::abs(*twa), *speed, s});
                source.series_tws = (*low + *high) / 2.0;
            }
        }
        if (const Value* bands = body.find("bands"); bands != nullptr && bands->is_array()) {
            for (const Value& band : bands->as_array()) {
                const Value* target = band.find("target");
                const auto low = number_of(band, "lowerKph");
                const auto high = number_of(band, "upperKph");
                if (target == nullptr || !target->is_object() || !low || !high) continue;
                const auto twa = number_of(*target, "twaCenterDeg");
                auto speed = number_of(*target, "smoothedBoatSpeedKph");
                if (!speed) speed = number_of(*target, "boatSpeedKph");
                if (!twa || !speed) continue;
                // A band target stands at the middle of its band, and its VMG stays empty if the
                // model has none.
                Target t{course, (*low + *high) / 2.0, std::abs(*twa), *speed, number_of(*target, "vmgKph"), support_of(*target)};
                source.trends.push_back(t);
                // The same edges as for the cells, so the own target and the series come from the
                // same wind speed range.
                if (*low <= tws && tws < *high) source.own.push_back(t);
            }
        }
    }
    // The cells were gathered course by course; sorting turns them into one series of rising
    // angle.
    std::sort(source.series.begin(), source.series.end(), [](const Point& a, const Point& b) { return a.twa < b.twa; });
    source.native_band = true;
    return std::nullopt;
}

Value support_json(const Support& s) {
    Value v = Value::object();
    v.set("supportStatus", Value::string(s.status));
    v.set("supported", Value::boolean(s.supported));
    v.set("boatCount", optional_number(s.boats));
    v.set("dateCount", optional_number(s.dates));
    v.set("duration", optional_number(s.duration));
    return v;
}

Value error_json(const std::string& source_id, const std::string& message) {
    Value v = Value::object();
    v.set("sourceId", Value::string(source_id));
    v.set("message", Value::string(message));
    return v;
}

}  // namespace

// Checks the request, reads each source, picks the baseline and then writes the result. The whole
// call fails only for the request's size, JSON or contract; a problem in one source becomes an
// entry in `errors` while the others go on.
HostResult<std::string> prepare_polar_comparison_json(std::string_view request_text) {
    // The size is tested before parsing, so an oversized text costs no parse.
    if (auto size = check_request_size(kPreparePolarComparisonOperation, error_code::invalid_json, request_text.size()); !size) {
        return core::Err<HostSessionError>{std::move(size).error()};
    }
    auto parsed = core::json::parse(request_text);
    if (!parsed) {
        return core::Err<HostSessionError>{
            HostSessionError::with_message(kPreparePolarComparisonOperation, error_code::invalid_json, parsed.error().text())};
    }
    const Value& request = *parsed;
    // A missing version reads as 0 and so fails like a wrong one.
    if (!request.is_object() || text_of(request, "contractName") != "TillerwisePolarComparisonRequest"
        || number_of(request, "contractVersion").value_or(0.0) != 1.0) {
        return core::Err<HostSessionError>{HostSessionError::with_message(
            kPreparePolarComparisonOperation, error_code::invalid_json, "Expected TillerwisePolarComparisonRequest version 1")};
    }
    const std::string mode = text_of(request, "modeClass");
    const double top_percent = number_of(request, "topPercent").value_or(10.0);
    const double tws = number_of(request, "windSpeedKph").value_or(16.25);
    const bool include_provisional = flag_of(request, "includeProvisional");
    const bool low_wind = tws < kLowWindKph;
    // Foiling sources drop out in low wind unless the request asks for them. At 10 kph without
    // includeLowWindFoiling this is true, at 16.25 it is false in either case.
    const bool foiling_excluded = low_wind && !flag_of(request, "includeLowWindFoiling");

    core::json::Array errors;
    std::vector<Source> sources;
    core::json::Array echoed;
    if (const Value* list = request.find("sources"); list != nullptr && list->is_array()) {
        for (const Value& entry : list->as_array()) {
            if (!entry.is_object()) continue;
            Source s;
            s.id = text_of(entry, "id");
            s.label = text_of(entry, "label", s.id);
            s.kind = lower(text_of(entry, "kind", "official"));
            // A source without a mode of its own takes that of the request, and so passes the mode
            // filter further down.
            s.mode = text_of(entry, "modeClass", mode);
            if (const Value* p = entry.find("provenance"); p != nullptr && p->is_object()) s.provenance = *p;
            Value echo = Value::object();
            echo.set("id", Value::string(s.id));
            echo.set("label", Value::string(s.label));
            echo.set("kind", Value::string(s.kind));
            echo.set("revision", Value::string(text_of(entry, "revision", "unspecified")));
            echo.set("modeClass", Value::string(s.mode));
            echo.set("provenance", s.provenance);
            // Echoed before the checks, so that `sources` in the result also lists the rejected
            // and filtered ones.
            echoed.push_back(std::move(echo));
            if (s.id.empty()) {
                errors.push_back(error_json("", "A source needs an id"));
                continue;
            }
            const std::string config = text_of(entry, "configId", kDefaultConfig);
            if (config != kDefaultConfig) {
                errors.push_back(error_json(s.id, "Source configuration " + config + " is not " + std::string(kDefaultConfig)));
                continue;
            }
            if (s.kind != "official" && s.kind != "empirical") {
                errors.push_back(error_json(s.id, "Source kind must be official or empirical"));
                continue;
            }
            // A source of another mode is filtered out, which is no error. An empty mode or "all"
            // in the request lets every mode through.
            if (!mode.empty() && lower(mode) != "all" && lower(s.mode) != lower(mode)) continue;
            if (foiling_excluded && lower(s.mode) == "foiling") continue;
            const auto factor = unit_factor(text_of(entry, "unit", "kph"));
            if (!factor) {
                errors.push_back(error_json(s.id, "Source unit must be kph or kts"));
                continue;
            }
            std::optional<std::string> failure;
            const std::string csv = text_of(entry, "csv");
            const std::string targets = text_of(entry, "targetsCsv");
            const Value* model = entry.find("model");
            // The unit factor goes to the CSV readers only; the model's fields are read as kph.
            if (s.kind == "empirical") {
                if (model == nullptr || !model->is_object()) failure = "An empirical source needs a derived model";
                else failure = read_model(*model, tws, top_percent, include_provisional, s);
            } else {
                if (csv.empty() && targets.empty()) failure = "An official source needs a curve or targets CSV";
                // Targets are read only if the curve did not fail. A curve that merely lacks the
                // asked wind speed is no failure, so the source can still contribute its targets.
                if (!failure && !csv.empty()) failure = read_curve(csv, *factor, tws, s.mode, s);
                if (!failure && !targets.empty()) failure = read_targets(targets, *factor, tws, s);
            }
            if (failure) {
                errors.push_back(error_json(s.id, *failure));
                // The source is dropped whole, together with anything a reader had already put
                // into it.
                continue;
            }
            sources.push_back(std::move(s));
        }
    }

    core::json::Array series;
    core::json::Array trends;
    core::json::Array own;
    core::json::Array deltas;
    core::json::Array comparisons;
    const Source* baseline = nullptr;
    for (const Source& s : sources) {
        if (s.kind == "official" && !s.series.empty()) {
            // Points into `sources`, which must not grow or be reordered from here on. An official
            // source without a series is passed over, so one that has only targets cannot be the
            // baseline.
            baseline = &s;
            break;
        }
    }
    std::vector<std::pair<double, double>> base_speed;
    if (baseline != nullptr) {
        for (const Point& p : baseline->series) base_speed.push_back({p.twa, p.speed});
        // interpolate needs rising angles.
        std::sort(base_speed.begin(), base_speed.end());
    }
    for (const Source& s : sources) {
        if (!s.series.empty()) {
            Value entry = Value::ordered_object();
            entry.set("sourceId", Value::string(s.id));
            entry.set("modeClass", Value::string(s.mode));
            entry.set("windSpeedKph", number(s.series_tws));
            entry.set("nativeBand", Value::boolean(s.native_band));
            core::json::Array points;
            for (const Point& p : s.series) {
                Value point = Value::object();
                point.set("twaDeg", number(p.twa));
                point.set("boatSpeedKph", number(p.speed));
                point.set("vmgKph", number(vmg_of(p.twa, p.speed)));
                point.set("support", support_json(p.support));
                points.push_back(std::move(point));
            }
            entry.set("points", Value::array(std::move(points)));
            series.push_back(std::move(entry));
        }
        for (const Target& t : s.trends) {
            Value v = Value::object();
            v.set("sourceId", Value::string(s.id));
            v.set("modeClass", Value::string(s.mode));
            v.set("course", Value::string(t.course));
            v.set("kind", Value::string(s.kind));
            v.set("windSpeedKph", number(t.tws));
            v.set("twaDeg", number(t.twa));
            v.set("boatSpeedKph", number(t.speed));
            // The supplied VMG goes first and the computed one fills in; ownTargets lists the two
            // separately.
            v.set("vmgKph", number(t.vmg.value_or(vmg_of(t.twa, t.speed))));
            trends.push_back(std::move(v));
        }
        for (const Target& t : s.own) {
            Value v = Value::object();
            v.set("sourceId", Value::string(s.id));
            v.set("modeClass", Value::string(s.mode));
            v.set("course", Value::string(t.course));
            v.set("windSpeedKph", number(t.tws));
            v.set("twaDeg", number(t.twa));
            v.set("boatSpeedKph", number(t.speed));
            v.set("vmgKph", optional_number(t.vmg));
            v.set("computedVmgKph", number(vmg_of(t.twa, t.speed)));
            v.set("vmgBasis", Value::string(t.vmg ? "supplied" : "computed"));
            v.set("kind", Value::string(s.kind == "official" ? "supplied-official" : "empirical-top-vmg"));
            v.set("support", support_json(t.support));
            own.push_back(std::move(v));
        }
        // The series and target rows are already written at this point, so only the comparison is
        // left out: for the baseline itself, for a source without a series, or where there is no
        // baseline.
        if (baseline == nullptr || &s == baseline || s.series.empty()) continue;
        int compared = 0;
        int missing = 0;
        double sum_abs = 0.0;
        for (const Point& p : s.series) {
            // The baseline is read at the source's own angle. Angles beyond its range count as
            // missing, so compared and missing add up to the number of points.
            const auto base = interpolate(base_speed, p.twa);
            if (!base) {
                ++missing;
                continue;
            }
            ++compared;
            sum_abs += std::abs(p.speed - *base);
            Value d = Value::object();
            d.set("sourceId", Value::string(s.id));
            d.set("baselineSourceId", Value::string(baseline->id));
            d.set("modeClass", Value::string(s.mode));
            d.set("windSpeedKph", number(s.series_tws));
            d.set("twaDeg", number(p.twa));
            d.set("boatSpeedDeltaKph", number(p.speed - *base));
            // A percentage of a zero baseline speed has no value, so it stays a default Value. 42
            // against 40 kph gives a delta of 2 and 5 percent.
            d.set("boatSpeedDeltaPercent", *base != 0.0 ? number((p.speed - *base) / *base * 100.0) : Value());
            // Both speeds are projected at the same angle, so the difference comes from speed
            // alone: 42 against 40 at 60 degrees gives 1.
            d.set("vmgDeltaKph", number(vmg_of(p.twa, p.speed) - vmg_of(p.twa, *base)));
            d.set("support", support_json(p.support));
            deltas.push_back(std::move(d));
        }
        Value c = Value::object();
        c.set("sourceId", Value::string(s.id));
        c.set("baselineSourceId", Value::string(baseline->id));
        c.set("comparedCells", Value::unsigned_integer(static_cast<uint64_t>(compared)));
        c.set("availableNativeCells", Value::unsigned_integer(s.native_band ? s.series.size() : 0));
        c.set("missingOfficialCells", Value::unsigned_integer(static_cast<uint64_t>(missing)));
        c.set("sharedComparedCells", Value::unsigned_integer(static_cast<uint64_t>(compared)));
        // Mean size of the differences regardless of sign: deltas of 2 and -4 give 3. Without a
        // compared point there is no mean, and the division by zero is avoided.
        c.set("sharedMeanAbsoluteBoatSpeedDeltaKph", compared > 0 ? number(sum_abs / compared) : Value());
        comparisons.push_back(std::move(c));
    }

    Value policy = Value::object();
    policy.set("lowWind", Value::boolean(low_wind));
    policy.set("foilingExcluded", Value::boolean(foiling_excluded));
    policy.set("text", Value::string(low_wind ? "Low wind: displacement modes are compared." : "Wind speed within the foiling range."));
    policy.set("warning", Value::string(include_provisional ? "Provisional cells are included." : ""));
    Value counts = Value::object();
    // The size has to be read before `series` is moved into the result further down.
    counts.set("series", Value::unsigned_integer(series.size()));
    counts.set("comparisons", Value::array(std::move(comparisons)));

    Value result = Value::ordered_object();
    result.set("contractName", Value::string("TillerwisePolarComparisonResult"));
    result.set("contractVersion", Value::unsigned_integer(1));
    result.set("modeClass", Value::string(mode));
    result.set("windSpeedKph", number(tws));
    result.set("topPercent", number(top_percent));
    result.set("errors", Value::array(std::move(errors)));
    result.set("policy", std::move(policy));
    result.set("counts", std::move(counts));
    result.set("series", Value::array(std::move(series)));
    result.set("targetTrends", Value::array(std::move(trends)));
    result.set("deltas", Value::array(std::move(deltas)));
    result.set("ownTargets", Value::array(std::move(own)));
    result.set("sources", Value::array(std::move(echoed)));
    return core::json::to_text(result);
}

}  // namespace tillerwise::host
