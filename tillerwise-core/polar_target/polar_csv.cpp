/*
 * Reads polar CSV text into a grid of speeds and interpolates a target speed from it, first along
 * the wind axis within two rows, then between those rows. The parser sets up what the lookup
 * relies on: at least one row and one wind speed, one cell slot per wind speed in each row, and
 * rows in angle order. Wind speeds keep their file order, so a header that is not ascending can
 * leave a wind speed without a bracket.
 */
#include "polar_target/polar_target.hpp"

#include "base/total_order.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::polar_target {
namespace {

// Table values stay in km/h and only the final result is converted: 50 km/h gives about 27 knots.
constexpr double kKmhToKnots = 0.5399568034557235;

// The cells between the commas of one line, each trimmed of Unicode white space.
std::vector<std::string_view> polar_csv_cells(std::string_view line) {
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t comma = line.find(',');
        // Empty cells are kept so that later cells hold their column position. Even a line without
        // a comma yields one cell, which makes front() valid for callers.
        out.push_back(text::trim_unicode_whitespace(line.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        line.remove_prefix(comma + 1);
    }
}

// Lower and upper index and the fraction between them of `x` among `stops`; none when no
// neighbouring pair brackets it (a NaN stop, or stops that are not ascending).
struct PolarBracket {
    std::size_t lower = 0;
    std::size_t upper = 0;
    double fraction = 0;
};

// Needs count of at least 1, which the caller ensures. An x beyond either end is held at that end
// stop instead of extrapolated.
template <typename At>
std::optional<PolarBracket> polar_bracket(std::size_t count, At at, double x) {
    if (x <= at(0)) return PolarBracket{0, 0, 0};
    if (x >= at(count - 1)) return PolarBracket{count - 1, count - 1, 0};
    for (std::size_t i = 1; i < count; ++i) {
        const double lo = at(i - 1);
        const double hi = at(i);
        if (lo <= x && x <= hi) {
            const double span = hi - lo;
            // For stops 10 and 20, x = 15 gives 0.5. A pair of zero width gives 0 instead of
            // dividing by zero.
            return PolarBracket{i - 1, i, span > 0 ? (x - lo) / span : 0};
        }
    }
    return std::nullopt;
}

// A row's value between the two wind columns.
std::optional<double> polar_row_value(const PolarTargetRow& row, const PolarBracket& wind) {
    const std::optional<double>& low = row.cells[wind.lower];
    const std::optional<double>& high = row.cells[wind.upper];
    // A gap on one side takes the other side's value unweighted; two gaps give none. With 40 and
    // 44 at fraction 0.25 the result is 41.
    if (!low) return high;
    double v = *low;
    if (high) v += wind.fraction * (*high - v);
    return v;
}

}  // namespace

Result<PolarTargetTable, std::string> parse_polar_csv(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        // Trimming also removes the carriage return of CRLF line ends.
        const std::string_view line = text::trim_unicode_whitespace(text.substr(0, newline));
        if (!line.empty()) lines.push_back(line);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    }
    if (lines.empty()) return err("Polar CSV is empty");

    PolarTargetTable table;
    std::vector<std::size_t> columns;  // CSV cell of each wind speed
    const std::vector<std::string_view> header = polar_csv_cells(lines.front());
    // Cell 0 heads the angle column. A header cell that is not numeric drops its whole column, so
    // `columns` remembers the original cell positions.
    for (std::size_t c = 1; c < header.size(); ++c) {
        if (auto wind = text::parse_float_text(header[c])) {
            table.wind_speeds.push_back(*wind);
            columns.push_back(c);
        }
    }
    for (std::size_t l = 1; l < lines.size(); ++l) {
        const std::vector<std::string_view> cells = polar_csv_cells(lines[l]);
        const auto angle = text::parse_float_text(cells.front());
        if (!angle) continue;
        PolarTargetRow row{*angle, {}};
        row.cells.reserve(columns.size());
        bool any = false;
        for (std::size_t c : columns) {
            // A row shorter than the header is padded with empty cells, keeping cells parallel to
            // wind_speeds.
            row.cells.push_back(c < cells.size() ? text::parse_float_text(cells[c]) : std::nullopt);
            any = any || row.cells.back().has_value();
        }
        // A row without a single value would only put an empty stop between usable angles.
        if (any) table.rows.push_back(std::move(row));
    }
    if (table.wind_speeds.empty() || table.rows.empty()) return err("Polar CSV has no numeric target surface");
    // polar_bracket needs ascending angles; stability keeps rows of equal angle in file order.
    std::stable_sort(table.rows.begin(), table.rows.end(), [](const PolarTargetRow& a, const PolarTargetRow& b) {
        return total_order_compare(a.angle, b.angle) < 0;
    });
    return table;
}

std::optional<double> interpolate_polar_target_speed_kn(const PolarTargetTable& table, double angle_deg,
                                                        double wind_speed_kmh) {
    if (!std::isfinite(angle_deg) || !std::isfinite(wind_speed_kmh) || table.rows.empty() ||
        table.wind_speeds.empty()) {
        return std::nullopt;
    }
    const auto& rows = table.rows;
    // The sign of the angle is dropped, so -45 and 45 degrees read the same row.
    const auto row = polar_bracket(rows.size(), [&](std::size_t i) { return rows[i].angle; }, std::fabs(angle_deg));
    if (!row) return std::nullopt;
    const auto& winds = table.wind_speeds;
    const auto wind = polar_bracket(winds.size(), [&](std::size_t i) { return winds[i]; }, wind_speed_kmh);
    if (!wind) return std::nullopt;
    const std::optional<double> v = polar_row_value(rows[row->lower], *wind);
    const std::optional<double> u = polar_row_value(rows[row->upper], *wind);
    std::optional<double> result;
    if (!u) {
        result = v;
    } else {
        // Speeds of 30 and 40 at fraction 0.5 give 35; if one row has no value here, the other is
        // used alone.
        result = v ? *v + row->fraction * (*u - *v) : *u;
    }
    if (!result) return std::nullopt;
    return *result * kKmhToKnots;
}

}  // namespace tillerwise::core::polar_target
