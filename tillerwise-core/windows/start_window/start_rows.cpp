// The start window's request checks, status payload, labels, row order and packing.

#include "windows/start_window/start_window.hpp"

#include "base/bit_cast.hpp"
#include "json/record.hpp"
#include "model/metric_display.hpp"
#include "model/resident_log.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

std::string start_window::default_metric_key() { return "sog"; }
// This key has no entry in the table of start_row_sort_value; it is served by that function's
// final return.
std::string start_window::default_sort_key() { return "lineDistAtGun"; }
std::string start_window::default_sort_direction() { return "asc"; }
std::string start_window::default_bearing_reference() { return "true"; }

// Every check runs, so one call reports all problems of a request together; an empty result means
// the request is valid.
std::optional<SessionDiagnostics> validate_start_window_request(const StartWindowRequest& request) {
    SessionDiagnostics d;
    if (request.contract_name != kStartWindowRequestContractName ||
        request.contract_version != kStartWindowRequestContractVersion) {
        d.push_back(SessionDiagnostic::error("start_window_contract_unsupported",
                                             "The Start window request contract is unsupported."));
    }
    if (auto scope = request.fleet_role_scope.validate(); !scope) {
        d.push_back(SessionDiagnostic::error("start_window_fleet_role_scope", scope.error()));
    }
    if (!std::isfinite(request.wind_angle_deg)) {
        d.push_back(SessionDiagnostic::error("start_window_wind_invalid", "The Start window wind angle must be finite."));
    }
    // Equal ends are allowed and give a path range of a single moment.
    if (!std::isfinite(request.path_from_gun_seconds) || !std::isfinite(request.path_to_gun_seconds) ||
        request.path_from_gun_seconds > request.path_to_gun_seconds) {
        d.push_back(SessionDiagnostic::error("start_window_path_range_invalid", "The Start path time range is invalid."));
    }
    if (request.max_path_points == 0) {
        d.push_back(SessionDiagnostic::error("start_window_point_budget_invalid",
                                             "The Start path point budget must be greater than zero."));
    }
    if (!parse_speed_unit_alias(request.speed_unit)) {
        d.push_back(SessionDiagnostic::error("start_window_speed_unit", "Speed unit must be kn, kmh, or ms"));
    }
    // Surrounding whitespace is ignored but case is not: " true " passes and "True" fails.
    const std::string_view reference = text::trim_unicode_whitespace(request.bearing_reference);
    if (reference != "true" && reference != "magnetic") {
        d.push_back(SessionDiagnostic::error("start_window_bearing_reference",
                                             "Bearing reference must be true or magnetic"));
    }
    // An absent fallback time is valid; only one that is present has to be finite.
    if (request.fallback_start_time_ms && !std::isfinite(*request.fallback_start_time_ms)) {
        d.push_back(SessionDiagnostic::error("start_window_fallback_start_time_invalid",
                                             "Fallback Start time must be finite."));
    }
    if (d.empty()) return std::nullopt;
    return d;
}

Result<StartWindowRequest, std::string> deserialize_start_window_request_value(json::Value value) {
    auto decoded = json::decode_value<StartWindowRequest>(std::move(value));
    if (!decoded) return err(decoded.error().text());
    return std::move(*decoded);
}

// Echoes the request's wind and path range with the given status and message; fields not set here
// keep the payload's defaults.
StartWindowPayload start_window_status_payload(const StartWindowRequest& request, uint64_t model_revision,
                                               uint64_t selection_revision, StartMetricFormatting formatting,
                                               std::string status, std::string message,
                                               SessionDiagnostics diagnostics) {
    StartWindowPayload p;
    p.model_revision = model_revision;
    p.selection_revision = selection_revision;
    p.fleet_role_revision = request.fleet_role_scope.revision;
    p.status = std::move(status);
    p.empty_message = std::move(message);
    p.wind_angle_deg = request.wind_angle_deg;
    p.wind_label = request.bearing_reference == "true" ? true_wind_label(request.wind_angle_deg)
                                                       : std::string(wind_label_placeholder);
    p.value_formatting = std::move(formatting);
    p.path_from_gun_seconds = request.path_from_gun_seconds;
    p.path_to_gun_seconds = request.path_to_gun_seconds;
    p.diagnostics = std::move(diagnostics);
    return p;
}

// The key itself stands in for a blank name or abbreviation, so a metric without display texts
// still gets a label.
StartMetricFormatting start_metric_formatting(const CoreSession& session, std::string_view key,
                                              std::string_view speed_unit) {
    const portable_state::ValueDefinition& d = definition_or_default(session, key);
    StartMetricFormatting f;
    f.key = std::string(key);
    f.label = trimmed_or(d.show_name, key);
    f.abbreviation = trimmed_or(d.abbreviation, key);
    f.units = display_unit_label(d.units, speed_unit);
    f.digits = d.digits_show;
    return f;
}

namespace {

std::string whole_degree_label(double angle_deg, std::string_view suffix) {
    double r = std::round(start_window::reduce_degrees(angle_deg));
    // Rounding can reach a full turn again: 359.7 rounds to 360, and the second reduction turns it
    // into 0.
    r = start_window::reduce_degrees(r);
    // Must come before the cast, since converting NaN to int is undefined.
    if (!std::isfinite(r)) return std::string(wind_label_placeholder);
    return std::to_string(static_cast<int>(r)) + std::string(suffix);
}

}  // namespace

std::string true_wind_label(double angle_deg) { return whole_degree_label(angle_deg, "°T"); }
std::string magnetic_wind_label(double angle_deg) { return whole_degree_label(angle_deg, "°M"); }

std::string trimmed_or(std::string_view text, std::string_view fallback) { return trimmed_text_or(text, fallback); }

// Scans the half-open range [first, end) in full, so the times need not be sorted. Rows without a
// finite time are skipped, the earlier of two equally near rows wins, and an empty range gives no
// row.
std::optional<uint64_t> nearest_time_row(const ResidentMetricColumn& ts, uint64_t first, uint64_t end, double time_ms) {
    std::optional<uint64_t> best;
    double best_gap = 0.0;
    for (uint64_t r = first; r < end; ++r) {
        const std::optional<double> t = ts.has_finite_value_at(r);
        if (!t) continue;
        const double gap = std::fabs(*t - time_ms);
        if (!best || gap < best_gap) {
            best = r;
            best_gap = gap;
        }
    }
    return best;
}

// Lowercases ASCII letters only and compares the rest by byte. Texts equal after folding give 0,
// which hands the decision to the tie-breakers in StartRowOrder::compare.
int compare_texts_folded(std::string_view a, std::string_view b, bool descending) {
    const std::string fa = text::trimmed_lower_ascii(a), fb = text::trimmed_lower_ascii(b);
    const int c = fa.compare(fb);
    const int sign = c < 0 ? -1 : (c > 0 ? 1 : 0);
    return descending ? -sign : sign;
}

std::optional<double> start_row_sort_value(const StartWindowRow& row, std::string_view key) {
    const std::pair<std::string_view, const std::optional<double> StartWindowRow::*> fields[] = {
        {"lineTimeSec", &StartWindowRow::line_time_sec},
        {"dtlAt0", &StartWindowRow::dtl_at0},
        {"dtlAt0TimeSec", &StartWindowRow::dtl_at0_time_sec},
        {"dtlAt30s", &StartWindowRow::dtl_at30s},
        {"dtlAt30sTimeSec", &StartWindowRow::dtl_at30s_time_sec},
        {"dtlAt60s", &StartWindowRow::dtl_at60s},
        {"dtlAt60sTimeSec", &StartWindowRow::dtl_at60s_time_sec},
        {"biasUsedM", &StartWindowRow::bias_used_m},
        {"sogAtGun", &StartWindowRow::sog_at_gun},
        {"vmgAtGun", &StartWindowRow::vmg_at_gun},
        {"vmcAtGun", &StartWindowRow::vmc_at_gun},
        {"valueAtGun", &StartWindowRow::value_at_gun},
    };
    for (const auto& [name, member] : fields) {
        if (key == name) return row.*member;
    }
    // An unknown key is not an error; it sorts by the line distance at the gun.
    return row.line_dist_at_gun;
}

// The key is trimmed but keeps its case, since the field names are matched exactly. The direction
// ignores case, and anything other than "desc" sorts ascending.
StartRowOrder::StartRowOrder(std::string_view sort_key, std::string_view sort_direction)
    : key(text::trim_unicode_whitespace(sort_key)),
      descending(text::trimmed_lower_ascii(sort_direction) == "desc") {}

namespace {

int byte_compare(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// IEEE total order of two finite doubles.
int total_order(double a, double b) {
    // The raw bits of negative doubles grow as the value falls. Flipping all but the sign bit
    // reverses that, so signed integer order matches numeric order, with -0.0 just below +0.0.
    auto ordered = [](double v) {
        const auto bits = bit_cast<int64_t>(v);
        return bits < 0 ? bits ^ INT64_MAX : bits;
    };
    const int64_t x = ordered(a), y = ordered(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

int StartRowOrder::compare(const StartWindowRow& a, const StartWindowRow& b) const {
    int c = 0;
    if (key == "team") {
        c = compare_texts_folded(a.team_name, b.team_name, descending);
    } else if (key == "distanceBasisLabel") {
        c = compare_texts_folded(a.distance_basis_label, b.distance_basis_label, descending);
    } else {
        const std::optional<double> va = start_row_sort_value(a, key), vb = start_row_sort_value(b, key);
        const bool fa = va && std::isfinite(*va), fb = vb && std::isfinite(*vb);
        if (fa && fb) {
            c = total_order(*va, *vb);
            // Only the comparison of two finite values is reversed. The missing-value case below
            // stays out of it, so rows without a value come last in both directions.
            if (descending) c = -c;
        } else if (fa != fb) {
            c = fa ? -1 : 1;
        }
    }
    if (c != 0) return c;
    // Ties are settled by exact team name and then log id, ascending even in a descending sort, so
    // the order of tied rows does not depend on the direction.
    c = byte_compare(a.team_name, b.team_name);
    if (c != 0) return c;
    return byte_compare(a.log_id, b.log_id);
}

void sort_start_rows(std::vector<StartWindowRow>& rows, std::string_view sort_key, std::string_view sort_direction) {
    const StartRowOrder order(sort_key, sort_direction);
    // Stability matters only for rows that also share team name and log id; these keep their
    // incoming order.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const StartWindowRow& a, const StartWindowRow& b) { return order.compare(a, b) < 0; });
}

namespace {

// Each point takes 8 bytes, x then y as 32-bit floats. Shifting the bits out writes the lowest
// byte first whatever the host's byte order.
void append_f32_point(std::vector<uint8_t>& out, double x, double y) {
    const float v[2] = {static_cast<float>(x), static_cast<float>(y)};
    for (float f : v) {
        const auto bits = bit_cast<uint32_t>(f);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
}

}  // namespace

// Writes all paths and hulls into one buffer, each row's thinned path followed by its hulls.
// Offsets and counts are in points, so the byte position is the offset times 8.
std::pair<std::vector<StartWindowSeries>, std::vector<uint8_t>> pack_start_series(
    std::span<const ComputedStartRow* const> rows, uint64_t step) {
    // A step of 0 would divide by zero in the modulo below; it is treated as keeping every point.
    if (step == 0) step = 1;
    std::vector<StartWindowSeries> series;
    std::vector<uint8_t> packed;
    // `k` runs on across rows, so thinning applies to all paths as one sequence. With step 3 and
    // paths of 4 and 5 points, indices 0, 3 and 6 are kept: the first row gets 2 points, the
    // second 1 at offset 2. A short path may end up with none.
    uint64_t written = 0, k = 0;
    for (const ComputedStartRow* r : rows) {
        StartWindowSeries s = r->series;
        s.path.point_offset = written;
        for (const start_window::LocalPoint& p : r->path) {
            if (k % step == 0) {
                append_f32_point(packed, p.x, p.y);
                ++written;
            }
            ++k;
        }
        s.path.point_count = written - s.path.point_offset;
        // Records the length before thinning, which the packed count no longer tells.
        s.source_path_point_count = r->path.size();
        // The series is a copy of the row's own, so ranges it already carries must go before this
        // buffer's are added.
        s.hull_polygons.clear();
        for (const std::vector<start_window::LocalPoint>& polygon : r->hulls) {
            // The range takes its offset before `written` moves on. Hull points are never thinned,
            // as dropping vertices would change the outline.
            StartPackedRange range{written, polygon.size()};
            for (const start_window::LocalPoint& p : polygon) append_f32_point(packed, p.x, p.y);
            written += polygon.size();
            s.hull_polygons.push_back(range);
        }
        series.push_back(std::move(s));
    }
    return {std::move(series), std::move(packed)};
}

}  // namespace tillerwise::core::windows
