/*
 * Computes the polar window payload from the logs of a session. Each visible log is read in chunks
 * into compact point columns, thinned by time; a speed cut-off common to all logs then drops slow
 * points, targets are added, and speeds are scaled to the requested unit. Only then are the rings
 * worked out and the points packed as dots or splatted into heatmaps. The order matters: the
 * cut-off needs the maximum over all logs, targets are matched in knots, and the heatmap needs the
 * top of the rings. The log records carry the data from step to step.
 */
#include "windows/polar_window/polar_payload.hpp"

#include "base/portable_math.hpp"
#include "base/saturating.hpp"
#include "model/column_helpers.hpp"
#include "model/metric_keys.hpp"
#include "polar_target/polar_target.hpp"
#include "windows/window_shared.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace {

using selection::PolarAngleSource;

// A chunk of five columns takes 5 * 2048 * 8 = 81920 bytes, which is why the caller keeps it on
// the heap and reuses it for every log.
constexpr std::size_t kPolarChunkRows = 2048;
// Points whose grid coordinates and weights are worked out before they are splatted together.
constexpr std::size_t kPolarSplatBlock = 1024;

// The kept points of one log, column by column; `tws` only when target dots read it (NaN
// where the row has no value).
struct PolarPointColumns {
    // The columns run in parallel: index i is the same row in each, and tws is either empty or as
    // long as the rest. Angle and speed are floats, as in the packed dots; ts stays double for the
    // time differences of the heatmap weights.
    std::vector<double> ts;
    std::vector<float> angle;
    std::vector<float> speed;
    std::vector<double> tws;

    std::size_t size() const { return ts.size(); }
};

// Gathers what one log contributes until it is packed. The position of a record in the list is
// also the position of its series and of its boat grid.
struct PolarLogRecord {
    PolarWindowSeries series;
    PolarPointColumns points;  // after the cut-off: the eligible points only
    std::vector<std::array<float, 2>> targets;
    std::optional<polar_target::ResolvedPolarTarget> target;
};

// The remainder by 360 (sign of the angle) brought into (-180, 180].
inline double fold_polar_angle(double a) {
    // An angle already in range comes back untouched. The interval is open at -180, so that value
    // goes through the fold.
    if (a > -180 && a <= 180) return a;
    return selection::fold_angle_deg(a);
}

// Pointers into the log's own columns, null for a column the log does not have. By the time points
// are collected ts and sog are set; primary may be null for the atw source alone.
struct PolarLogColumns {
    const ResidentMetricColumn* ts = nullptr;
    const ResidentMetricColumn* sog = nullptr;
    const ResidentMetricColumn* primary = nullptr;  // cog, or the source's column
    const ResidentMetricColumn* atw = nullptr;
    const ResidentMetricColumn* tws = nullptr;
};

// Chunks of rows read once per column, as NaN where a row has no finite value.
struct PolarChunk {
    std::array<double, kPolarChunkRows> ts;
    std::array<double, kPolarChunkRows> sog;
    std::array<double, kPolarChunkRows> primary;
    std::array<double, kPolarChunkRows> atw;
    std::array<double, kPolarChunkRows> tws;
};

void read_polar_chunk(const ResidentMetricColumn* column, uint64_t start, std::size_t n,
                      std::array<double, kPolarChunkRows>& out) {
    // Only the first n entries are written. Those behind them keep the values of an earlier chunk
    // and must not be read.
    const std::span<double> view(out.data(), n);
    if (column == nullptr) {
        std::fill(view.begin(), view.end(), std::numeric_limits<double>::quiet_NaN());
    } else {
        read_column_values_or_nan(*column, start, view);
    }
}

// Sums over all logs of one request. max_speed covers rows kept by the cadence, in knots.
struct PolarCollectTotals {
    uint64_t source = 0;
    uint64_t used = 0;
    double max_speed = 0;
};

// Steps 5.2 to 5.8: the valid rows of the log's selection, thinned by the cadence.
void collect_polar_points(const CoreSession& session, uint64_t handle, const ResidentLeanLog& log,
                          const PolarLogColumns& c, const ValidatedPolarRequest& v, double wind, PolarChunk& chunk,
                          PolarPointColumns& out, uint64_t& source_count, PolarCollectTotals& totals) {
    // A new cadence for each log, shared by all its selected spans, so that the times of one log
    // do not thin out another.
    RenderCadence cadence(v.cadence_hz);
    const PolarAngleSource::Kind kind = v.source.kind;
    const std::vector<RowRange> spans = session.selected_row_ranges(handle, log.length);
    uint64_t rows = 0;
    // An upper bound for the kept points, so the columns do not grow while rows are added.
    for (const RowRange& span : spans) rows += span.end - span.start;
    out.ts.reserve(static_cast<std::size_t>(rows));
    out.angle.reserve(static_cast<std::size_t>(rows));
    out.speed.reserve(static_cast<std::size_t>(rows));
    if (c.tws != nullptr) out.tws.reserve(static_cast<std::size_t>(rows));
    for (const RowRange& span : spans) {
        for (uint64_t start = span.start; start < span.end; start += kPolarChunkRows) {
            const auto n = static_cast<std::size_t>(std::min<uint64_t>(kPolarChunkRows, span.end - start));
            read_polar_chunk(c.ts, start, n, chunk.ts);
            read_polar_chunk(c.sog, start, n, chunk.sog);
            read_polar_chunk(c.primary, start, n, chunk.primary);
            // chunk.atw is filled for the atw source alone, and the loop below reads it under the
            // same condition.
            if (kind == PolarAngleSource::Kind::atw) read_polar_chunk(c.atw, start, n, chunk.atw);
            if (c.tws != nullptr) read_polar_chunk(c.tws, start, n, chunk.tws);
            for (std::size_t i = 0; i < n; ++i) {
                double angle = chunk.primary[i];
                if (kind == PolarAngleSource::Kind::heading) {
                    angle -= wind;
                } else if (kind == PolarAngleSource::Kind::atw) {
                    // The atw source prefers course minus wind and falls back, row by row, to the
                    // recorded atw column where the course has no value. That column is used as it
                    // stands, without subtracting the wind.
                    angle = std::isnan(angle) ? chunk.atw[i] : angle - wind;
                }
                const double ts = chunk.ts[i];
                const double sog = chunk.sog[i];
                // Course 350 with wind 20 gives 330, which folds to -30.
                angle = fold_polar_angle(angle);
                // The comparison is negated so that a NaN speed is dropped together with a
                // negative one.
                if (std::isnan(ts) || !(sog >= 0) || !std::isfinite(angle)) continue;
                ++source_count;
                ++totals.source;
                // Asked after the validity test, so an invalid row cannot use up the place of a
                // valid one. The source counts above include rows that the cadence then drops.
                if (!cadence.keep(ts)) continue;
                out.ts.push_back(ts);
                out.angle.push_back(static_cast<float>(angle));
                out.speed.push_back(static_cast<float>(sog));
                if (c.tws != nullptr) out.tws.push_back(chunk.tws[i]);
                totals.max_speed = std::max(totals.max_speed, sog);
                ++totals.used;
            }
        }
    }
}

// Step 5.10: the target status of a log, with its polar when one loads.
void resolve_polar_log_target(const ResidentLeanLog& log, const PolarWindowRequest& request, bool targets_used,
                              PolarLogRecord& record, SessionDiagnostics& diagnostics) {
    const std::string absent = log.metadata.is_sail_gp_csv ? "missing" : "not_sailgp";
    record.series.target_status = absent;
    // The status set above stays when targets are not drawn; nothing is loaded then.
    if (!targets_used) return;
    auto resolved = polar_target::resolve_polar_target(log.metadata, request.target_fallback_file_name);
    // A polar that fails to load costs the log its targets but not its points, so this is a
    // warning and the computation goes on.
    if (!resolved) {
        diagnostics.push_back(
            SessionDiagnostic::warning_owned("polar_target_load_failed", log.log_id + ": " + resolved.error()));
        record.series.target_status = "failed";
        return;
    }
    // The lookup worked but found no polar for this log, so the status set at the start stands.
    if (!*resolved) return;
    record.series.target_status = "loaded";
    record.series.target_file_name = (*resolved)->entry.name;
    record.series.target_match_kind = (*resolved)->source;
    record.series.target_fallback = (*resolved)->fallback;
    // Has to come last, since the name, source and fallback above are read from the object that is
    // moved from here.
    record.target = std::move(**resolved);
}

// Keeps the points at or above the cut-off, in order.
void keep_eligible_polar_points(PolarPointColumns& p, double cutoff) {
    if (!(cutoff > 0)) return;  // every kept speed is at least 0
    std::size_t kept = 0;
    const bool tws = !p.tws.empty();
    // Compacts in place: kept is at most i, so no unread point is overwritten. Every column has to
    // be moved along, or the rows would no longer match.
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(static_cast<double>(p.speed[i]) >= cutoff)) continue;
        p.ts[kept] = p.ts[i];
        p.angle[kept] = p.angle[i];
        p.speed[kept] = p.speed[i];
        if (tws) p.tws[kept] = p.tws[i];
        ++kept;
    }
    p.ts.resize(kept);
    p.angle.resize(kept);
    p.speed.resize(kept);
    if (tws) p.tws.resize(kept);
}

// The four counts together equal the number of eligible points, as each point is counted in
// exactly one.
struct PolarTargetCounts {
    uint64_t points = 0;
    uint64_t no_polar = 0;
    uint64_t no_tws = 0;
    uint64_t no_speed = 0;
};

// Step 7: one target point per eligible point with a polar, a wind speed and a usable speed.
void add_polar_targets(std::vector<PolarLogRecord>& records, PolarTargetCounts& counts, double& max_speed) {
    for (PolarLogRecord& record : records) {
        const PolarPointColumns& p = record.points;
        if (!record.target) {
            counts.no_polar += p.size();
            continue;
        }
        for (std::size_t i = 0; i < p.size(); ++i) {
            const double tws = p.tws.empty() ? std::numeric_limits<double>::quiet_NaN() : p.tws[i];
            if (std::isnan(tws)) {
                ++counts.no_tws;
                continue;
            }
            // The polar is read by the size of the angle, so both tacks share one curve; the
            // target point below keeps the sign and lands on the side of its sailed point.
            const auto t = polar_target::interpolate_polar_target_speed_kn(record.target->table,
                                                                           std::fabs(static_cast<double>(p.angle[i])), tws);
            if (!t || !std::isfinite(*t) || *t < 0) {
                ++counts.no_speed;
                continue;
            }
            record.targets.push_back({p.angle[i], static_cast<float>(*t)});
            // A target faster than any sailed point widens the rings, so that it still fits the
            // plot.
            max_speed = std::max(max_speed, *t);
            ++counts.points;
        }
    }
}

struct PolarRings {
    double top = 0;
    double step = 0;
    std::vector<double> values;
};

// Step 9: rings of a nice step reaching past the largest speed.
PolarRings polar_rings(double x) {
    PolarRings out;
    // At least 1, plus 2 percent of room, so an empty plot gets rings too: x = 0 gives b = 1.02, a
    // step of 0.2 and a top of 1.2.
    const double b = (std::isnan(x) ? 1.0 : std::max(x, 1.0)) * 1.02;
    const double c = b * 0.125;
    const double floor_c = std::max(c, 1e-9);
    double e = 1;  // 10^floor(log10(floor_c)), by exact steps
    while (e * 10 <= floor_c && std::isfinite(e * 10)) e *= 10;
    while (e > floor_c) e /= 10;
    // Takes the first of 1, 2, 5 and 10 times the power of ten that reaches an eighth of b, which
    // keeps it to about eight rings. For x = 20, b is 20.4 and c is 2.55, so the step is 5 and the
    // top 5 * ceil(4.08) = 25. With c = 7 none of the three candidates is enough, and 10 remains.
    double step = 10 * e;
    for (double candidate : {e, 2 * e, 5 * e}) {
        if (candidate >= c) {
            step = candidate;
            break;
        }
    }
    step = std::max(step, 1e-9);
    out.step = step;
    out.top = step * std::max(std::ceil(b / step), 1.0);
    double r = step;
    // The half step of slack keeps the last ring when repeated addition has drifted slightly above
    // the top.
    while (r <= out.top + step * 0.5 && out.values.size() < 32) {  // std::round: halves away from zero
        // Takes the drift out of the values: 0.2 added three times gives 0.6000000000000001,
        // written as 0.6.
        out.values.push_back(std::round(r * 1e8) / 1e8);
        r += step;
    }
    return out;
}

// Copies the floats in the byte order of the host, which matches the little-endian contract on
// little-endian hosts.
void append_polar_f32(std::vector<uint8_t>& out, float a, float b) {
    uint8_t bytes[8];
    std::memcpy(bytes, &a, 4);
    std::memcpy(bytes + 4, &b, 4);
    out.insert(out.end(), bytes, bytes + 8);
}

void append_polar_grid(std::vector<uint8_t>& out, const std::vector<float>& grid) {
    const std::size_t at = out.size();
    out.resize(at + grid.size() * 4);
    std::memcpy(out.data() + at, grid.data(), grid.size() * 4);
}

// Step 10, dots: every step-th item of the running count over points, then targets.
void pack_polar_dots(std::vector<PolarLogRecord>& records, uint64_t max_points, PolarWindowPayload& p,
                     std::vector<uint8_t>& packed) {
    uint64_t total = 0;
    for (const PolarLogRecord& r : records) {
        total = saturating_add<uint64_t>(total, saturating_add<uint64_t>(r.points.size(), r.targets.size()));
    }
    const uint64_t step = packed_sample_step(total, max_points);
    packed.reserve(static_cast<std::size_t>(std::min<uint64_t>(total / step + 1, max_points + 1) * 8));
    // Runs on over points, targets and logs without restarting. With a step of 3, a log of 4
    // points and 2 targets takes numbers 0 to 5 and packs points 0 and 3 but no target; the next
    // log starts at 6 and packs its first point, at offset 2.
    uint64_t k = 0;
    uint64_t written = 0;
    for (PolarLogRecord& r : records) {
        PolarWindowSeries& s = r.series;
        s.point_offset = written;
        for (std::size_t i = 0; i < r.points.size(); ++i, ++k) {
            if (k % step != 0) continue;
            append_polar_f32(packed, r.points.angle[i], r.points.speed[i]);
            ++s.point_count;
        }
        written += s.point_count;
        s.target_point_offset = written;
        for (const auto& t : r.targets) {
            // The counter has to advance for skipped targets too, so the increment is part of the
            // test.
            if (k++ % step != 0) continue;
            append_polar_f32(packed, t[0], t[1]);
            ++s.target_point_count;
        }
        written += s.target_point_count;
    }
    p.render_sample_step = step;
    p.packed_kind = "polar-f32";
    p.packed_offset_unit = "points";
    p.packed_point_stride_bytes = 8;
}

// Step 10, heatmaps: each log's time-weighted splats into its own grid, summed into the fleet.
void pack_polar_heatmap(std::vector<PolarLogRecord>& records, double top, bool per_boat, PolarWindowPayload& p,
                        std::vector<uint8_t>& packed) {
    DensityGrid grid(kPolarGridSize, kPolarGridSize, 2, 2.0);
    std::vector<float> fleet(kPolarGridCells, 0.0f);
    std::vector<float> cells(kPolarGridCells);
    uint64_t samples = 0;
    // The top is in the same unit as the scaled speeds, so their ratio does not depend on the
    // unit. The lower bound prevents a division by zero.
    const double scale = std::max(top, 1e-9);
    if (per_boat) packed.reserve(static_cast<std::size_t>(kPolarGridCells * 4 * records.size()));
    std::vector<double> xs(kPolarSplatBlock), ys(kPolarSplatBlock), weights(kPolarSplatBlock);
    for (std::size_t index = 0; index < records.size(); ++index) {
        // One grid serves all logs in turn; without clearing it a boat would also show the density
        // of those before it.
        grid.clear();
        const PolarPointColumns& pts = records[index].points;
        const std::size_t n = pts.size();
        for (std::size_t first = 0; first < n; first += kPolarSplatBlock) {
            const std::size_t count = std::min(kPolarSplatBlock, n - first);
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = first + k;
                // The weight comes from the times of the neighbouring points that survived the
                // cut-off. The first and the last point of a log have one neighbour, a lone point
                // has none, and no neighbour is taken from another log.
                weights[k] = density_sample_weight_seconds(i > 0 ? std::optional<double>(pts.ts[i - 1]) : std::nullopt,
                                                           pts.ts[i],
                                                           i + 1 < n ? std::optional<double>(pts.ts[i + 1]) : std::nullopt);
                const double r = std::clamp(static_cast<double>(pts.speed[i]) / scale, 0.0, 1.0);
                double sin_t = 0;
                double cos_t = 0;
                portable::sin_cos_deg(pts.angle[i], sin_t, cos_t);
                // Angle 0 points up and positive angles go right, with row 0 at the top. At full
                // speed, angle 0 gives (63.5, 0) and angle 90 gives (127, 63.5); speed 0 sits in
                // the centre at (63.5, 63.5).
                xs[k] = (r * sin_t * 0.5 + 0.5) * 127;
                ys[k] = 127 * (0.5 - r * cos_t * 0.5);
            }
            samples += grid.splat_many(xs.data(), ys.data(), weights.data(), count);
        }
        // Summed in the per-boat mode as well, because the maximum reported below is that of the
        // fleet sum in both modes.
        grid.add_cells_to(fleet);
        if (per_boat) {
            PolarWindowSeries& s = records[index].series;
            // A log left without points still writes a grid, so the offset follows from the index
            // alone.
            s.density_offset = kPolarGridCells * index;
            s.density_count = kPolarGridCells;
            grid.copy_cells(cells);
            append_polar_grid(packed, cells);
        }
    }
    if (!per_boat) append_polar_grid(packed, fleet);
    p.heatmap = DensityHeatmap{kPolarGridSize, kPolarGridSize, 2, samples, density_grid_maximum(fleet)};
    p.render_sample_step = 1;
    p.packed_kind = per_boat ? "boat-density-f32" : "fleet-density-f32";
    p.packed_offset_unit = "float32-scalars";
    p.packed_point_stride_bytes = 0;
}

// Step 11: the built-in source, then true wind angle metrics, then headings, each by label.
std::vector<PolarAngleSourceOption> polar_angle_source_options(const CoreSession& session, const FleetRoleScope& scope) {
    // Sets, so that a key found in several logs is offered once. Logs count here even if they gave
    // no points, as long as they are visible.
    std::set<std::string> metric_ids;
    std::set<std::string> heading_ids;
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr || scope.is_hidden(log->log_id)) continue;
        for (const ResidentMetricColumn& column : log->columns) {
            const std::string k = normalize_metric_key(column.key);
            std::string bare = k;
            bare.erase(std::remove(bare.begin(), bare.end(), '_'), bare.end());
            const auto has = [&](std::string_view part) { return k.find(part) != std::string::npos; };
            // Tested before the heading names, so a key that matches both, such as "twa_heading",
            // is listed as a metric.
            if (has("twa") || bare.find("truewindangle") != std::string::npos || (has("true") && has("wind") && has("angle"))) {
                metric_ids.insert("metric:" + k);
            } else if (has("heading") || has("hdg")) {
                heading_ids.insert("heading:" + k);
            }
        }
    }
    std::vector<PolarAngleSourceOption> out{{"atw", selection::angle_source_label("atw")}};
    for (const std::set<std::string>* ids : {&metric_ids, &heading_ids}) {
        std::vector<PolarAngleSourceOption> kind;
        for (const std::string& id : *ids) kind.push_back({id, selection::angle_source_label(id)});
        // Stable, so entries with equal labels stay in the order of their ids, which the set
        // provides.
        std::stable_sort(kind.begin(), kind.end(),
                         [](const PolarAngleSourceOption& a, const PolarAngleSourceOption& b) { return a.label < b.label; });
        out.insert(out.end(), kind.begin(), kind.end());
    }
    return out;
}

std::string_view polar_speed_units(SpeedUnit unit) {
    switch (unit) {
        case SpeedUnit::kn: return "kn";
        case SpeedUnit::kmh: return "km/h";
        case SpeedUnit::ms: return "m/s";
    }
    return "kn";
}

}  // namespace

Result<PolarWindowResult, SessionDiagnostics> prepare_polar_window_payload(CoreSession& session,
                                                                          const PolarWindowRequest& request) {
    ValidatedPolarRequest v = validate_polar_window_request(request);
    // Returns before the session is touched, so a rejected request leaves it unchanged.
    if (!v.diagnostics.empty()) return Err<SessionDiagnostics>{std::move(v.diagnostics)};

    std::vector<std::string> hydrate = {"sog", "cog", "atw", "tws_sgp_kph"};
    if (v.source.kind != PolarAngleSource::Kind::atw) hydrate.push_back(v.source.key);
    // Has to run before any column is looked up below, as it may change the columns of the session
    // and the pointers are held while a log is read.
    if (auto hydrated = hydrate_window_metric_keys(session, hydrate); !hydrated) {
        return Err<SessionDiagnostics>{std::move(hydrated).error()};
    }

    PolarWindowResult result;
    PolarWindowPayload& p = result.payload;
    const FleetRoleScope& scope = request.fleet_role_scope;
    const bool dots = v.mode == PolarDisplayMode::dots;
    const bool targets_used = request.target_dots_enabled && dots;
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        // Counted over all visible logs, including those that are skipped below for want of
        // columns or points.
        if (log != nullptr && !scope.is_hidden(log->log_id) && log->metadata.is_sail_gp_csv) {
            ++p.target_eligible_log_count;
        }
    }

    std::vector<PolarLogRecord> records;
    PolarCollectTotals totals;
    auto chunk = std::make_unique<PolarChunk>();
    for (uint64_t handle : session.handle_order()) {
        const ResidentLeanLog* log = session.log(handle);
        if (log == nullptr || scope.is_hidden(log->log_id)) continue;
        PolarLogColumns columns;
        columns.ts = log->metric_by_key("ts");
        columns.sog = log->metric_by_key("sog");
        if (columns.ts == nullptr || columns.sog == nullptr) continue;
        if (v.source.kind == PolarAngleSource::Kind::atw) {
            columns.primary = log->metric_by_key("cog");
            columns.atw = log->metric_by_key("atw");
        } else {
            columns.primary = log->metric_by_key(v.source.key);
            // A metric or heading source without its column leaves nothing to plot. The atw source
            // has no such test: with neither cog nor atw every angle is NaN, and the log drops out
            // because it has no points.
            if (columns.primary == nullptr) continue;
        }
        if (targets_used) columns.tws = log->metric_by_key("tws_sgp_kph");

        PolarLogRecord record;
        uint64_t source_count = 0;
        collect_polar_points(session, handle, *log, columns, v, request.wind_angle_deg, *chunk, record.points,
                             source_count, totals);
        if (record.points.size() == 0) continue;
        // The columns were reserved for every selected row; the cadence keeps a few of them, and
        // every log's are held until packed.
        record.points.ts.shrink_to_fit();
        record.points.angle.shrink_to_fit();
        record.points.speed.shrink_to_fit();
        record.points.tws.shrink_to_fit();
        if (targets_used && columns.tws == nullptr) {
            // Gives tws the length of the other columns, so that points of a log without wind
            // speeds are counted as skipped for that reason if it has a polar.
            record.points.tws.assign(record.points.size(), std::numeric_limits<double>::quiet_NaN());
        }
        resolve_polar_log_target(*log, request, targets_used, record, p.diagnostics);
        PolarWindowSeries& s = record.series;
        s.log_id = log->log_id;
        s.log_handle = handle;
        s.title = trimmed_text_or(log->metadata.log_name, "Unnamed");
        s.team_name = display_name_or_unnamed(log->metadata.team_name);
        s.boat_number = log->metadata.boat_number;
        s.fleet_role = scope.role_for(log->log_id);
        s.fleet_role_order = scope.painter_order_for(log->log_id);
        s.source_point_count = source_count;
        s.cadence_point_count = record.points.size();
        records.push_back(std::move(record));
    }
    chunk.reset();

    // Needs the points of every log first, since the maximum is common to all. A maximum of 20 kn
    // and 5 percent give 1 kn, still unscaled.
    const double cutoff =
        v.cutoff_percent > 0 && totals.max_speed > 0 ? totals.max_speed * v.cutoff_percent / 100 : 0.0;
    uint64_t eligible = 0;
    for (PolarLogRecord& r : records) {
        keep_eligible_polar_points(r.points, cutoff);
        r.series.eligible_point_count = r.points.size();
        eligible += r.points.size();
    }
    // A separate copy, as targets may raise it for the rings, while the cut-off rests on sailed
    // speeds.
    double max_speed = totals.max_speed;
    p.target_dots_requested = request.target_dots_enabled;
    p.target_dots_effective = targets_used && p.target_eligible_log_count > 0;
    if (p.target_dots_effective) {
        PolarTargetCounts counts;
        add_polar_targets(records, counts, max_speed);
        p.target_point_count = counts.points;
        p.skipped_target_polar_points = counts.no_polar;
        p.skipped_target_tws_points = counts.no_tws;
        p.skipped_target_speed_points = counts.no_speed;
    }

    // Scaling comes after the cut-off and the targets, which both work in knots, and before the
    // rings and the packing, which expect the requested unit.
    const double s = speed_display_factor("kn", speed_unit_name(v.speed_unit)).value_or(1.0);
    if (s != 1) {
        const auto fs = static_cast<float>(s);
        for (PolarLogRecord& r : records) {
            for (float& speed : r.points.speed) speed *= fs;
            for (auto& t : r.targets) t[1] *= fs;
        }
    }
    // For km/h and 20 kn this passes 37.04, which gives a step of 5 and a top of 40.
    const PolarRings rings = polar_rings(s * max_speed);

    if (dots) {
        pack_polar_dots(records, v.max_points, p, result.packed);
    } else {
        pack_polar_heatmap(records, rings.top, v.mode == PolarDisplayMode::boat_heatmap, p, result.packed);
    }

    const auto& revisions = session.revisions();
    p.model_revision = revisions.model_revision;
    p.selection_revision = revisions.selection_revision;
    p.fleet_role_revision = scope.revision;
    p.angle_source = v.source_text;
    p.display_mode = v.display_mode;
    p.available_angle_sources = polar_angle_source_options(session, scope);
    p.wind_angle_deg = request.wind_angle_deg;
    p.speed_units = std::string(polar_speed_units(v.speed_unit));
    p.speed_scale = s;
    p.wind_preview_rotation_per_degree = v.source.kind == PolarAngleSource::Kind::metric ? 0.0 : -1.0;
    p.top_scale_kn = rings.top;
    p.ring_step_kn = rings.step;
    p.ring_values_kn = rings.values;
    p.low_speed_cutoff_percent = v.cutoff_percent;
    p.low_speed_cutoff_kn = s * cutoff;
    // Cannot go below zero: the eligible points are a subset of those the cadence kept.
    p.skipped_low_speed_points = totals.used - eligible;
    p.render_cadence_hz = v.cadence_hz;
    p.render_cadence_source_points = totals.source;
    p.render_cadence_used_points = totals.used;
    p.render_cadence_skipped_points = totals.source > totals.used ? totals.source - totals.used : 0;
    p.packed_scalar_stride_bytes = 4;
    p.packed_byte_length = result.packed.size();
    for (const polar_target::PolarTargetCatalogEntry& e : polar_target::polar_target_catalog()) {
        p.target_catalog_file_names.push_back(e.name);
    }
    p.series.reserve(records.size());
    // Moves the series out of the records, so this comes after the last use of them.
    for (PolarLogRecord& r : records) p.series.push_back(std::move(r.series));
    return result;
}

}  // namespace tillerwise::core::windows
