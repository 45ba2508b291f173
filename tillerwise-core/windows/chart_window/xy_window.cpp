/*
 * Computes the XY window from the session's logs. After validation and hydration, each visible
 * log's selected rows are read in chunks, converted to display values, thinned by time and added
 * both to that log's fit and to the overall fit and extent. The axes are then set from the overall
 * extent, and only after that are the kept points packed, because the density grids map points
 * through the axis bounds. The series descriptors and the kept point lists are built side by side
 * and matched by index when packing.
 */
#include "windows/chart_window/xy_payload.hpp"

#include "bearing_reference/bearing_conversion.hpp"
#include "model/column_helpers.hpp"
#include "model/graph_window.hpp"
#include "model/metric_display.hpp"
#include "model/metric_keys.hpp"
#include "windows/axis_ticks.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

constexpr double kXyInfinity = std::numeric_limits<double>::infinity();

// Each column buffer has this fixed length, so a read must not ask for more rows; the caller caps
// its chunks accordingly.
constexpr std::size_t kXyChunkRows = 4096;
// Points whose grid coordinates and weights are worked out before they are splatted together.
constexpr std::size_t kXySplatBlock = 1024;

// Rows of one column read a chunk at a time, NaN where there is no finite value.
struct XyChunkColumn {
    const ResidentMetricColumn* column = nullptr;
    std::vector<double> rows;

    // A null column is a valid state: it gets no buffer, reading does nothing and lookups return
    // none. This lets the row loop treat optional columns such as declination like the others.
    explicit XyChunkColumn(const ResidentMetricColumn* c) : column(c) {
        if (c != nullptr) rows.resize(kXyChunkRows);
    }
    void read(uint64_t first, std::size_t n) {
        if (column != nullptr) read_column_values_or_nan(*column, first, std::span<double>(rows.data(), n));
    }
    std::optional<double> at(std::size_t i) const {
        if (column == nullptr || std::isnan(rows[i])) return std::nullopt;
        return rows[i];
    }
};

// One axis of one log: its column and how a stored value becomes a display value.
struct XyAxisReader {
    explicit XyAxisReader(const ResidentMetricColumn* column) : values(column) {}
    XyChunkColumn values;
    double factor = 1;
    bool absolute = false;
    bool bearing = false;
    XyChunkColumn declination{nullptr};
    bearing_reference::BearingConversionRequest conversion;
};

// Finds the column variant that fits the definition's point mode and prepares its conversion. The
// reader may hold a null column, which the caller must check before using its rows.
XyAxisReader xy_axis_reader(const ResidentLeanLog& log, const std::string& key,
                            const portable_state::ValueDefinition& def, double factor,
                            const std::string& bearing_reference) {
    const std::string resolved = resolve_metric_variant_column(log, key, def.point_mode);
    XyAxisReader reader(log.metric_by_key(resolved));
    reader.factor = factor;
    reader.absolute = def.absolute;
    reader.bearing = def.is_360_degrees;
    if (reader.bearing) {
        // A known bearing source supplies the reference and perhaps a declination column;
        // otherwise the reference is classified from the resolved and requested keys, and
        // declination stays absent.
        if (auto source = bearing_source_for_metric(log, resolved, key)) {
            reader.conversion.source_reference = source->reference;
            if (source->declination_key) {
                reader.declination = XyChunkColumn(log.metric_by_key(*source->declination_key));
            }
        } else {
            reader.conversion.source_reference = std::string(classify_bearing_metric(resolved, key));
        }
        reader.conversion.target_reference = bearing_reference;
    }
    return reader;
}

// What a bearing conversion reads at one row of the chunk.
struct XyRowContext {
    double ts = 0;
    std::size_t row = 0;
    const XyChunkColumn* lat = nullptr;
    const XyChunkColumn* lon = nullptr;
};

// The display value of a bearing (`v`, finite), or none when it could not be converted
// (`conversion_failed` is then set).
std::optional<double> xy_converted_bearing(XyAxisReader& reader, double v, const XyRowContext& at,
                                           bool& conversion_failed) {
    auto& c = reader.conversion;
    // The conversion record is reused from row to row, so every field that depends on the row has
    // to be overwritten here, including with none; otherwise a value from the previous row would
    // leak in.
    c.value_deg = v;
    c.timestamp_ms = at.ts;
    c.declination_deg = reader.declination.at(at.row);
    c.latitude_deg = at.lat->at(at.row);
    c.longitude_deg = at.lon->at(at.row);
    const auto converted = bearing_reference::convert_bearing(c);
    if (converted.available && converted.value_deg && std::isfinite(*converted.value_deg)) return converted.value_deg;
    // The flag is only ever set, never cleared, so one failed row is enough to mark the axis for
    // the whole log.
    conversion_failed = true;
    return std::nullopt;
}

// Whether the point is valid, with its display value in `out`; `conversion_failed` is set when
// a bearing could not be converted.
inline bool xy_display_value(XyAxisReader& reader, double stored, const XyRowContext& at, bool& conversion_failed,
                             double& out) {
    // Scaling comes before the finite test, so a product that overflows is dropped as well. That
    // is a plain invalid point and does not count as a failed bearing conversion.
    const double v = reader.factor * stored;
    if (!std::isfinite(v)) return false;
    if (!reader.bearing) {
        // Absolute display applies to non-bearing values only; with it, -12 is plotted as 12.
        out = reader.absolute ? std::fabs(v) : v;
        return true;
    }
    const std::optional<double> converted = xy_converted_bearing(reader, v, at, conversion_failed);
    if (!converted) return false;
    out = *converted;
    return true;
}

// Bounds and ticks keep their defaults here and are filled in later by apply_xy_axis_range, once
// the extent is known.
XyAxisDescriptor xy_axis_descriptor(const std::string& key, const portable_state::ValueDefinition& def,
                                    const std::string& speed_unit) {
    XyAxisDescriptor axis;
    axis.key = key;
    axis.label = trimmed_text_or(def.show_name, key);
    axis.abbreviation = def.abbreviation;
    axis.units = display_unit_label(def.units, speed_unit);
    axis.digits = def.digits_show;
    axis.point_mode = def.point_mode;
    axis.absolute = def.absolute;
    return axis;
}

// Starts inverted, so the first value sets both ends. If nothing is added the ends stay infinite,
// which the axis code turns into [0, 1] and the regression code into no fit.
struct XyExtent {
    double min = kXyInfinity;
    double max = -kXyInfinity;
    void add(double v) {
        min = std::min(min, v);
        max = std::max(max, v);
    }
};

void append_xy_f32(std::vector<uint8_t>& out, float value) {
    uint8_t bytes[4];
    // Copies the bytes in the host's order, so the declared "float32-le" layout rests on a
    // little-endian host.
    std::memcpy(bytes, &value, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

void append_xy_grid(std::vector<uint8_t>& out, const std::vector<float>& grid) {
    const std::size_t at = out.size();
    out.resize(at + grid.size() * 4);
    std::memcpy(out.data() + at, grid.data(), grid.size() * 4);
}

// The weight of point i in seconds: the gap to the next point, else from the previous one,
// else 0.1; clamped to [0.05, 2] and then raised to at least 0.1.
double xy_point_weight(const std::vector<XyKeptPoint>& points, std::size_t i) {
    const auto previous = i > 0 ? std::optional<double>(points[i - 1].ts) : std::nullopt;
    const auto next = i + 1 < points.size() ? std::optional<double>(points[i + 1].ts) : std::nullopt;
    return density_sample_weight_seconds(previous, points[i].ts, next);
}

}  // namespace

std::optional<XyRegressionStats> xy_regression_stats(const XyLeastSquaresSums& s, double x_min, double x_max) {
    if (s.n < 2 || !std::isfinite(x_min) || !std::isfinite(x_max)) return std::nullopt;
    const double n = static_cast<double>(s.n);
    // This is n squared times the variance of x. For (0,1), (1,3), (2,5) it is 3 * 5 - 3 * 3 = 6
    // and the covariance term is 3 * 13 - 3 * 9 = 12, giving slope 2 and intercept (9 - 2 * 3) / 3
    // = 1. A value near zero means the x values coincide, and dividing by it would give a
    // meaningless slope.
    const double d = n * s.sxx - s.sx * s.sx;
    if (!std::isfinite(d) || std::fabs(d) < 1e-12) return std::nullopt;
    XyRegressionStats stats;
    stats.sample_count = s.n;
    const double covariance = n * s.sxy - s.sx * s.sy;
    stats.slope = covariance / d;
    stats.intercept = (s.sy - stats.slope * s.sx) / n;
    // The maximum with 0 keeps a slightly negative rounding result out of the square root. When y
    // does not vary the root is about 0 and the correlation stays empty, though slope and
    // intercept are still reported.
    const double r = std::sqrt(std::max(d * (n * s.syy - s.sy * s.sy), 0.0));
    if (r > 1e-12) stats.correlation = covariance / r;
    stats.x_min = x_min;
    stats.x_max = x_max;
    return stats;
}

void apply_xy_axis_range(XyAxisDescriptor& axis, double lo, double hi, double display_scale) {
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        axis.minimum = 0;
        axis.maximum = 1;
        axis.ticks.clear();
        return;
    }
    // A range of 0 to 100 is padded by 3.5 to -3.5 and 103.5. When both ends are 5 the span is
    // floored to 1e-9, which selects the fixed pad and gives 4.5 to 5.5.
    const double span = std::max(hi - lo, 1e-9);
    const double pad = span < 1e-8 ? 0.5 : span * 0.035;
    axis.ticks = scaled_axis_ticks(lo - pad, hi + pad, 7, display_scale);
    // The outer ticks, when there are any, replace the padded ends, so the axis starts and stops
    // on a tick.
    axis.minimum = axis.ticks.empty() ? lo - pad : axis.ticks.front();
    axis.maximum = axis.ticks.empty() ? hi + pad : axis.ticks.back();
}

// Needs one series descriptor per point list, in the same order, and for the density modes axes
// whose range is already set.
std::vector<uint8_t> pack_xy_window_payload(XyWindowPayload& p, XyDisplayMode mode,
                                            const std::vector<std::vector<XyKeptPoint>>& points,
                                            uint64_t max_points) {
    std::vector<uint8_t> out;
    if (mode == XyDisplayMode::dots) {
        uint64_t total = 0;
        for (const auto& s : points) total += s.size();
        // Rounds up so that the limit holds: 150000 points with a limit of 60000 give a step of 3
        // and 50000 points written. A limit of 0 means no reduction.
        uint64_t k = max_points == 0 ? 1 : (total + max_points - 1) / max_points;
        if (k < 2) k = 1;
        const uint64_t emitted = total == 0 ? 0 : (total + k - 1) / k;
        out.reserve(static_cast<std::size_t>(emitted * 8));
        uint64_t index = 0;
        uint64_t written = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            XySeriesDescriptor& series = p.series[i];
            series.point_offset = written;
            for (const XyKeptPoint& point : points[i]) {
                // The index runs on across series instead of restarting, which keeps the total
                // exact. A short series can therefore end up with no points: with step 3 and
                // series of 4 and 2 points, indexes 0 and 3 are written, and the second series
                // gets offset 2 and count 0.
                if (index++ % k != 0) continue;
                append_xy_f32(out, point.x);
                append_xy_f32(out, point.y);
                ++written;
            }
            series.point_count = written - series.point_offset;
        }
        p.render_sample_step = k;
        p.packed_kind = "xy-f32";
        p.packed_offset_unit = "points";
        p.packed_point_stride_bytes = 8;
        p.heatmap.reset();
        p.packed_byte_length = out.size();
        return out;
    }

    const bool per_boat = mode == XyDisplayMode::boat_heatmap;
    DensityGrid grid(kXyGridWidth, kXyGridHeight, kXyGridRadiusCells, 4.5);
    const double x_lo = p.x_axis.minimum, x_hi = p.x_axis.maximum;
    const double y_lo = p.y_axis.minimum, y_hi = p.y_axis.maximum;
    // With a non-finite bound the splatting loop is skipped, so the grids are still written at
    // full size but hold only zeros.
    const bool bounded = std::isfinite(x_lo) && std::isfinite(x_hi) && std::isfinite(y_lo) && std::isfinite(y_hi);
    // The floor prevents a division by zero when an axis has no width.
    const double x_span = std::max(x_hi - x_lo, 1e-9);
    const double y_span = std::max(y_hi - y_lo, 1e-9);
    std::vector<float> fleet(kXyGridCells, 0.0f);
    std::vector<float> cells(per_boat ? kXyGridCells : 0, 0.0f);
    DensityHeatmap heatmap{kXyGridWidth, kXyGridHeight, kXyGridRadiusCells, 0, 0};
    if (per_boat) out.reserve(points.size() * kXyGridCells * 4);
    std::vector<double> columns(kXySplatBlock), rows(kXySplatBlock), weights(kXySplatBlock);
    for (std::size_t i = 0; i < points.size(); ++i) {
        // One grid serves all series in turn, so it must be emptied before each; the fleet total
        // is gathered separately below.
        grid.clear();
        const auto& series = points[i];
        for (std::size_t first = 0; bounded && first < series.size(); first += kXySplatBlock) {
            const std::size_t n = std::min(kXySplatBlock, series.size() - first);
            for (std::size_t k = 0; k < n; ++k) {
                const XyKeptPoint& point = series[first + k];
                // A point outside the axis is moved to the edge and still counts there.
                const double tx = std::clamp((static_cast<double>(point.x) - x_lo) / x_span, 0.0, 1.0);
                const double ty = std::clamp((static_cast<double>(point.y) - y_lo) / y_span, 0.0, 1.0);
                columns[k] = tx * (kXyGridWidth - 1);
                // Row 0 is the top of the plot: the y maximum maps to row 0 and the minimum to row
                // 191.
                rows[k] = (1.0 - ty) * (kXyGridHeight - 1);
                // Takes the index in the whole series, not in the block, so the first and last
                // points of a block still see their real neighbours.
                weights[k] = xy_point_weight(series, first + k);
            }
            heatmap.sample_count += grid.splat_many(columns.data(), rows.data(), weights.data(), n);
        }
        grid.add_cells_to(fleet);
        p.series[i].point_offset = 0;
        p.series[i].point_count = 0;
        if (per_boat) {
            // Counted in floats, not bytes: a grid has 224 * 192 = 43008 cells, so the series at
            // index 2 starts at 86016.
            p.series[i].density_offset = static_cast<uint64_t>(i) * kXyGridCells;
            p.series[i].density_count = kXyGridCells;
            grid.copy_cells(cells);
            append_xy_grid(out, cells);
        }
    }
    // Taken from the summed fleet grid in both density modes, so in per-boat mode it is not the
    // peak of any single boat's grid.
    heatmap.max_density = density_grid_maximum(fleet);
    if (!per_boat) append_xy_grid(out, fleet);
    p.render_sample_step = 1;
    p.packed_kind = per_boat ? "boat-density-f32" : "fleet-density-f32";
    p.packed_offset_unit = "float32-scalars";
    p.packed_point_stride_bytes = 0;
    p.heatmap = heatmap;
    p.packed_byte_length = out.size();
    return out;
}

std::vector<std::string> available_window_metric_keys(const CoreSession& session,
                                                      const std::vector<std::string>& requested) {
    // The set both sorts the keys and removes repeats. Requested keys go in as given, so they are
    // listed even if no log has them and should already be normalised.
    std::set<std::string, std::less<>> keys(requested.begin(), requested.end());
    auto ends_with = [](std::string_view k, std::string_view suffix) {
        return k.size() >= suffix.size() && k.substr(k.size() - suffix.size()) == suffix;
    };
    for (const ResidentLeanLog& log : session.logs()) {
        for (const ResidentMetricColumn& column : log.columns) {
            if (column.source_kind == SourceKind::core) continue;
            std::string key = normalize_metric_key(column.key);
            if (key.empty() || ends_with(key, "_windward") || ends_with(key, "_legwise")) continue;
            keys.insert(std::move(key));
        }
    }
    return std::vector<std::string>(keys.begin(), keys.end());
}

Result<XyWindowResult, SessionDiagnostics> prepare_xy_window_payload(CoreSession& session,
                                                                    const XyWindowRequest& request) {
    ValidatedXyRequest v = validate_xy_window_request(request);
    if (!v.diagnostics.empty()) return Err<SessionDiagnostics>{std::move(v.diagnostics)};
    // Must come before the columns are read. Position and declination are requested along with the
    // two metrics because a bearing axis may need them for its conversion. A failure ends the
    // operation with a single diagnostic.
    if (auto hydrated = session.ensure_metric_keys_hydrated({v.x_key, v.y_key, "lat", "lon", "declination_deg"});
        !hydrated) {
        SessionDiagnostic failure =
            SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error());
        return Err{SessionDiagnostics{std::move(failure)}};
    }

    const portable_state::ValueDefinition& x_def = definition_or_default(session, v.x_key);
    const portable_state::ValueDefinition& y_def = definition_or_default(session, v.y_key);
    // Units for which no speed factor is returned keep their stored scale through the factor 1.
    const double fx = speed_display_factor(x_def.units, v.speed_unit).value_or(1.0);
    const double fy = speed_display_factor(y_def.units, v.speed_unit).value_or(1.0);
    const bool thinning = v.cadence_hz > 0;
    const FleetRoleScope& scope = request.fleet_role_scope;

    XyWindowResult result;
    XyWindowPayload& p = result.payload;
    std::vector<std::vector<XyKeptPoint>> kept_by_series;
    std::set<std::pair<std::string, std::string>> failed;
    XyLeastSquaresSums overall;
    XyExtent overall_x, overall_y;
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr || scope.is_hidden(log->log_id)) continue;
        XyAxisReader x = xy_axis_reader(*log, v.x_key, x_def, fx, v.bearing_reference);
        XyAxisReader y = xy_axis_reader(*log, v.y_key, y_def, fy, v.bearing_reference);
        XyChunkColumn ts(log->metric_by_key("ts"));
        // A log that lacks either metric or the time column is left out without a diagnostic.
        if (x.values.column == nullptr || y.values.column == nullptr || ts.column == nullptr) continue;
        // Positions are looked up only for bearings; otherwise both columns stay null and their
        // reads cost nothing.
        const bool positions = x.bearing || y.bearing;
        XyChunkColumn lat(positions ? log->metric_by_key("lat") : nullptr);
        XyChunkColumn lon(positions ? log->metric_by_key("lon") : nullptr);

        const std::vector<RowRange> spans = session.selected_row_ranges(handle, log->length);
        std::vector<XyKeptPoint> kept;
        // Created anew for each log, so the thinning of one log does not depend on the times of
        // another.
        RenderCadence cadence(v.cadence_hz);
        if (!thinning) {
            uint64_t rows = 0;
            for (const RowRange& span : spans) rows += span.end - span.start;
            kept.reserve(static_cast<std::size_t>(rows));
        }
        XyLeastSquaresSums sums;
        XyExtent log_x;
        uint64_t source = 0;
        bool x_failed = false, y_failed = false;
        for (const RowRange& span : spans) {
            for (uint64_t first = span.start; first < span.end; first += kXyChunkRows) {
                const auto n = static_cast<std::size_t>(std::min<uint64_t>(kXyChunkRows, span.end - first));
                // All columns are read over the same rows, so index i refers to the same moment in
                // each buffer.
                for (XyChunkColumn* c : {&ts, &x.values, &y.values, &x.declination, &y.declination, &lat, &lon}) {
                    c->read(first, n);
                }
                for (std::size_t i = 0; i < n; ++i) {
                    const double t = ts.rows[i], xs = x.values.rows[i], ys = y.values.rows[i];
                    if (std::isnan(t) || std::isnan(xs) || std::isnan(ys)) continue;
                    const XyRowContext at{t, i, &lat, &lon};
                    double xv = 0, yv = 0;
                    // Both axes are evaluated before either result is tested, so a row where both
                    // conversions fail sets both flags.
                    const bool x_valid = xy_display_value(x, xs, at, x_failed, xv);
                    const bool y_valid = xy_display_value(y, ys, at, y_failed, yv);
                    if (!x_valid || !y_valid) continue;
                    // Counted before thinning, so the source total covers valid points while the
                    // fits and extents below use only the kept ones.
                    ++source;
                    if (!cadence.keep(t)) continue;
                    // Packing uses the narrowed floats; the sums and extents take the full doubles
                    // to limit rounding in the fit.
                    kept.push_back({t, static_cast<float>(xv), static_cast<float>(yv)});
                    sums.add(xv, yv);
                    overall.add(xv, yv);
                    log_x.add(xv);
                    overall_x.add(xv);
                    overall_y.add(yv);
                }
            }
        }
        // The set holds one entry per log and key however many rows failed, and when both axes use
        // the same key it still gives one warning.
        if (x_failed) failed.emplace(log->log_id, v.x_key);
        if (y_failed) failed.emplace(log->log_id, v.y_key);
        // Added before the empty check so that the session totals do not depend on whether the log
        // yields a series.
        p.render_cadence_source_points += source;
        if (kept.empty()) continue;

        XySeriesDescriptor series;
        series.log_id = log->log_id;
        series.log_handle = handle;
        series.title = display_name_or_unnamed(log->metadata.log_name);
        series.team_name = display_name_or_unnamed(log->metadata.team_name);
        series.boat_number = log->metadata.boat_number;
        series.fleet_role = scope.role_for(log->log_id);
        series.fleet_role_order = scope.painter_order_for(log->log_id);
        series.source_point_count = source;
        series.cadence_point_count = kept.size();
        series.stats = xy_regression_stats(sums, log_x.min, log_x.max);
        p.render_cadence_used_points += kept.size();
        // Pushed together with the kept points below; skipping one of the two would shift the
        // index match that packing relies on.
        p.series.push_back(std::move(series));
        kept_by_series.push_back(std::move(kept));
    }

    p.model_revision = session.revisions().model_revision;
    p.selection_revision = session.revisions().selection_revision;
    p.fleet_role_revision = scope.revision;
    p.available_metric_keys = available_window_metric_keys(session, {v.x_key, v.y_key});
    p.x_axis = xy_axis_descriptor(v.x_key, x_def, v.speed_unit);
    p.y_axis = xy_axis_descriptor(v.y_key, y_def, v.speed_unit);
    // Has to precede packing, which reads these bounds for the density grids. With no kept points
    // the axes become [0, 1].
    apply_xy_axis_range(p.x_axis, overall_x.min, overall_x.max, request.x_display_scale);
    apply_xy_axis_range(p.y_axis, overall_y.min, overall_y.max, request.y_display_scale);
    p.render_cadence_hz = v.cadence_hz;
    // Cannot underflow, since each kept point was first counted as a source point.
    p.render_cadence_skipped_points = p.render_cadence_source_points - p.render_cadence_used_points;
    p.display_mode = v.display_mode;
    p.overall_stats = xy_regression_stats(overall, overall_x.min, overall_x.max);
    result.packed = pack_xy_window_payload(p, v.mode, kept_by_series, v.max_points);
    // Conversion failures are warnings in a successful result, ordered by log id and then key as
    // the set sorts them. They are reported even for a log that produced no series.
    for (const auto& [log_id, key] : failed) {
        std::string message = log_id + " " + key + " bearing conversion is unavailable";
        p.diagnostics.push_back(
            SessionDiagnostic::warning_owned("xy_bearing_conversion_unavailable", std::move(message), log_id));
    }
    return result;
}

}  // namespace tillerwise::core::windows
