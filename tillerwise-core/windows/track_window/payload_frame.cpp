// Framing of the track window payload: camera, metre grid, level of detail and map underlay.

#include "text/ascii.hpp"
#include "text/fixed_decimal.hpp"
#include "track/presentation/presentation_contract.hpp"
#include "track/rotated_lods.hpp"
#include "windows/track_window/payload.hpp"
#include "windows/track_window/portable_math.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

namespace tillerwise::core::track::window {

namespace {

// Guards frame_hosts_storage(). Both are function-local statics, built on first use, so the order
// in which translation units initialise their globals does not matter. set_track_map_tile_hosts
// replaces the hosts under this lock.
std::mutex& frame_hosts_mutex() {
    static std::mutex m;
    return m;
}
TrackMapTileHosts& frame_hosts_storage() {
    static TrackMapTileHosts hosts;
    return hosts;
}

constexpr double kFramePi = 3.14159265358979323846;
constexpr double kFrameMaxLat = 85.05112878;
constexpr double kEarthRadiusM = 6378137.0;

// Replaces every occurrence of key. The search resumes after the inserted value, so a value that
// contains the key is not expanded again. The key must not be empty: find would match at each
// position and the loop would not end.
std::string frame_replace(std::string text, std::string_view key, const std::string& value) {
    for (std::size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size())) {
        text.replace(pos, key.size(), value);
    }
    return text;
}

// Fractional Web Mercator column: at zoom 2, longitude 90 gives 270 / 360 * 4 = 3. Longitudes
// beyond ±180 are not wrapped here and give columns below 0 or past 2^z, which frame_map_underlay
// relies on near the date line.
double frame_tile_x(double lon, uint32_t z) { return (lon + 180.0) / 360.0 * std::exp2(z); }
double frame_tile_lon(double x, uint32_t z) { return x / std::exp2(z) * 360.0 - 180.0; }
// Portable arithmetic (portable_math.hpp): the corners are payload bytes on both roads.
double frame_tile_lat(double y, uint32_t z) {
    // n runs from pi at the top edge (y = 0) through 0 at the equator to -pi at y = 2^z. The next
    // line is atan(sinh(n)), with sinh spelled out through the portable exp.
    const double n = kFramePi - 2.0 * kFramePi * y / std::exp2(z);
    return 180.0 / kFramePi * portable::atan(0.5 * (portable::exp(n) - portable::exp(-n)));
}
// floor of the tile row of a latitude: the last row whose top edge is not below it (-1 above the
// map's top edge, 2^z below its bottom), found with frame_tile_lat so both roads pick the same tiles.
int64_t frame_tile_row(double lat, uint32_t z) {
    const int64_t rows = int64_t{1} << z;
    // Written as a negated <= so that a NaN latitude also returns -1 instead of entering the
    // search.
    if (!(lat <= frame_tile_lat(0.0, z))) return -1;
    int64_t lo = 0, hi = rows;  // tile_lat(lo) >= lat holds; find the largest such row in [0, rows]
    if (frame_tile_lat(static_cast<double>(hi), z) >= lat) return hi;
    // Bisection that keeps tile_lat(lo) >= lat > tile_lat(hi) and takes z steps. At zoom 1,
    // latitude 10 starts with lo = 0, hi = 2; row 1 starts at the equator, below 10, so hi becomes
    // 1 and row 0 is returned.
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (frame_tile_lat(static_cast<double>(mid), z) >= lat) lo = mid; else hi = mid;
    }
    return lo;
}

}  // namespace

const TrackMapTileHosts& track_map_tile_hosts() {
    std::lock_guard<std::mutex> lock(frame_hosts_mutex());
    return frame_hosts_storage();
}

void set_track_map_tile_hosts(TrackMapTileHosts hosts) {
    std::lock_guard<std::mutex> lock(frame_hosts_mutex());
    frame_hosts_storage() = std::move(hosts);
}

// Drops the sign and picks the unit by size, with values from 1 up to 1000 staying in metres. Zero
// falls through to millimetres.
std::string grid_step_label(double meters) {
    const double v = std::fabs(meters);
    double value = v;
    std::string unit = "m";
    if (v >= 1000.0) {
        value = v / 1000.0;
        unit = "km";
    } else if (v >= 1.0) {
    } else if (v >= 0.01) {
        value = v * 100.0;
        unit = "cm";
    } else {
        value = v * 1000.0;
        unit = "mm";
    }
    const double whole = std::round(value);
    // The tolerance absorbs rounding left by the unit scaling, so whole steps print without
    // decimals. Other values get two decimals below 10 and one from there on: 2500 m becomes 2.5
    // and is written with two.
    if (std::fabs(value - whole) < 1e-9) return text::format_fixed(whole, 0) + " " + unit;
    return text::format_fixed(value, value < 10.0 ? 2 : 1) + " " + unit;
}

TrackPayloadCamera frame_camera(const TrackWindowRequest& request, const TrackPayloadBox& content,
                                double minimum_view_span_m, bool fit_highlights) {
    const presentation::TrackPresentationContract& contract = presentation::track_presentation_contract();
    const double w = std::max(request.viewport.widthPx, 1.0);
    const double h = std::max(request.viewport.heightPx, 1.0);
    TrackPayloadCamera camera;
    camera.minimumViewSpanM = minimum_view_span_m;
    camera.contentBounds = content;
    // A single point or a straight line along an axis has no extent, so each span counts as at
    // least 1 m and the fit scale stays finite.
    const double span_x = std::max(std::fabs(content.maxX - content.minX), 1.0);
    const double span_y = std::max(std::fabs(content.maxY - content.minY), 1.0);
    // The tighter axis decides the fit. The second bound keeps minimum_view_span_m in view along
    // the shorter side: an 800 by 600 viewport with a 100 m minimum cannot fit closer than 6 px
    // per metre. A minimum of zero makes that bound infinite and so inactive.
    camera.fitPixelsPerMeter =
        std::min(contract.rendering.fitScale * std::min(w / span_x, h / span_y), std::min(w, h) / minimum_view_span_m);
    const double lo = contract.options.zoom.minimum, hi = contract.options.zoom.maximum;
    const double zoom_in = fit_highlights ? contract.defaults.zoom : request.viewState.zoom;
    camera.zoom = std::clamp(std::isfinite(zoom_in) ? zoom_in : contract.defaults.zoom, lo, hi);
    const double mid_x = (content.minX + content.maxX) / 2.0, mid_y = (content.minY + content.maxY) / 2.0;
    const TrackWindowViewState& view = request.viewState;
    double ppm = camera.fitPixelsPerMeter * camera.zoom;
    // Fitting highlights overrides a manual view: the requested centre, scale and zoom are all
    // ignored, and the content centre is used with the contract's default zoom.
    if (!fit_highlights && text::equals_ascii_ignoring_case(view.mode, "manual")) {
        camera.mode = "manual";
        camera.centerXM = view.centerXM && std::isfinite(*view.centerXM) ? *view.centerXM : mid_x;
        camera.centerYM = view.centerYM && std::isfinite(*view.centerYM) ? *view.centerYM : mid_y;
        // A valid manual scale replaces fit times zoom outright and is not held to the zoom
        // limits, while camera.zoom still reports the clamped zoom. isnormal turns away NaN,
        // infinity and subnormal values.
        if (view.pixelsPerMeter && *view.pixelsPerMeter > 0 && std::isnormal(*view.pixelsPerMeter)) ppm = *view.pixelsPerMeter;
    } else {
        camera.mode = "auto";
        camera.centerXM = mid_x;
        camera.centerYM = mid_y;
    }
    // The floor keeps the divisions below, and the one in frame_grid, away from zero. An 800 px
    // width at 4 px per metre then shows 100 m on either side of the centre.
    camera.pixelsPerMeter = std::max(ppm, 1e-9);
    const double half_w = w / camera.pixelsPerMeter / 2.0, half_h = h / camera.pixelsPerMeter / 2.0;
    camera.visibleBounds = {camera.centerXM - half_w, camera.centerXM + half_w, camera.centerYM - half_h,
                            camera.centerYM + half_h};
    return camera;
}

TrackPayloadGrid frame_grid(const TrackPayloadCamera& camera) {
    const presentation::TrackPresentationContract& contract = presentation::track_presentation_contract();
    TrackPayloadGrid grid;
    grid.minimumZoom = contract.options.zoom.minimum;
    grid.maximumZoom = contract.options.zoom.maximum;
    // Builds 33 steps in ascending order, from 0.001 m to 50,000,000 m. The search below takes the
    // first step that is wide enough, so it depends on this order.
    for (int k = -3; k <= 7; ++k) {
        for (double c : {1.0, 2.0, 5.0}) {
            const double step = c * std::pow(10.0, k);
            grid.ladderMeters.push_back(step);
            grid.ladderLabels.push_back(grid_step_label(step));
        }
    }
    const double wanted = grid.targetSpacingPx / camera.pixelsPerMeter;
    grid.stepMeters = 10000000.0;
    for (double step : grid.ladderMeters) {
        // The tiny factor lets a step match when pow or the division has rounded it just under the
        // wanted spacing. With a target of 80 px, 4 px per metre wants 20 m and gets 20 m; 3 px
        // per metre wants 26.7 m and gets 50 m.
        if (step * 1.000000000001 >= wanted) {
            grid.stepMeters = step;
            break;
        }
    }
    grid.stepLabel = grid_step_label(grid.stepMeters);
    const double s = grid.stepMeters;
    // Lines sit on multiples of the step counted from the frame origin, so they stay put on the
    // ground while panning. Rounding outward covers the edges: bounds of -37 to 37 with a 20 m
    // step give -40 to 40.
    grid.firstXM = std::floor(camera.visibleBounds.minX / s) * s;
    grid.lastXM = std::ceil(camera.visibleBounds.maxX / s) * s;
    grid.firstYM = std::floor(camera.visibleBounds.minY / s) * s;
    grid.lastYM = std::ceil(camera.visibleBounds.maxY / s) * s;
    return grid;
}

// Tries levels from the highest index down and returns the first whose tolerance, in pixels, meets
// the error target and whose point count fits the budget. With no drawn logs the count is ignored,
// and a level without an entry in points counts as 0. Level 0 is the answer when none qualifies,
// even if it exceeds the budget.
uint32_t recommended_level(double ppm, uint64_t point_budget, const std::vector<uint64_t>& points, bool has_drawn_logs) {
    const uint64_t budget = std::max<uint64_t>(point_budget, 2);
    for (int level = kTrackLevelCount - 1; level >= 0; --level) {
        const double error = ppm * level_tolerance_m(level);
        const uint64_t count = static_cast<std::size_t>(level) < points.size() ? points[static_cast<std::size_t>(level)] : 0;
        if (error <= kTrackPixelErrorTarget && (!has_drawn_logs || count <= budget)) return static_cast<uint32_t>(level);
    }
    return 0;
}

TrackPayloadMapUnderlay frame_map_underlay(const TrackWindowFeatureSettings& settings,
                                           const std::optional<TrackWindowMapProjection>& projection,
                                           const TrackPayloadCamera& camera, const TrackWindowViewport& viewport) {
    (void)viewport;
    TrackPayloadMapUnderlay map;
    map.provider = settings.mapProvider;
    map.style = settings.mapStyle;
    map.localProjection = projection;
    const TrackMapTileHosts hosts = track_map_tile_hosts();
    const std::string style = text::trimmed_lower_ascii(settings.mapStyle);
    const std::string provider = text::trimmed_lower_ascii(settings.mapProvider);
    std::string revision = "raster-v1";
    // The land_sea style takes precedence over the provider, but without a configured host it
    // falls through to the provider choice, where OpenStreetMap is the default.
    if (style == "land_sea" && !hosts.landSea.empty()) {
        map.source = {"Land & Sea", hosts.landSea + "/planet/latest/{z}/{x}/{y}.pbf",
                      "OpenFreeMap · © OpenMapTiles · © OpenStreetMap contributors", 14, 256, 1.0};
        revision = presentation::track_presentation_contract().rendering.landSeaMap.styleRevision;
    } else if (provider == "satellite") {
        map.source = {"Esri Satellite", hosts.esri + "/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}",
                      "Tiles © Esri", 20, 256, 1.0};
    } else if (provider == "carto") {
        map.source = {"Carto Light", hosts.carto + "/light_all/{z}/{x}/{y}.png", "© OpenStreetMap contributors © CARTO", 20,
                      256, 1.0};
    } else {
        map.source = {"OpenStreetMap", hosts.openStreetMap + "/{z}/{x}/{y}.png", "© OpenStreetMap contributors", 20, 256, 1.0};
    }
    map.enabled = settings.showMap && projection.has_value();
    // A disabled underlay still carries its provider, style and source; only the zoom and tile
    // work is skipped. Past this point the projection is known to be present.
    if (!map.enabled) return map;
    const TrackWindowMapProjection& p = *projection;
    const double rot = p.rotationDeg * kFramePi / 180.0;
    double s = 0.0, c = 1.0;
    portable::sin_cos(rot, s, c);
    // The rotated frame back to longitude and latitude, and forward again.
    auto to_geo = [&](double x, double y) {
        // Undoes the rotation first, then scales metres to degrees linearly around the reference
        // point. It must remain the exact inverse of to_frame, or tiles are chosen for one area
        // and drawn in another.
        const double ux = x * c + y * s;
        const double uy = y * c - x * s;
        return std::make_pair(p.referenceLon + ux / p.metersPerLon, p.referenceLat + uy / p.metersPerLat);
    };
    auto to_frame = [&](double lon, double lat) {
        const double ux = (lon - p.referenceLon) * p.metersPerLon;
        const double uy = (lat - p.referenceLat) * p.metersPerLat;
        return TrackPayloadMapPoint{ux * c - uy * s, uy * c + ux * s};
    };
    const TrackPayloadBox& v = camera.visibleBounds;
    std::vector<std::pair<double, double>> corners = {to_geo(v.minX, v.minY), to_geo(v.maxX, v.minY),
                                                      to_geo(v.maxX, v.maxY), to_geo(v.minX, v.maxY)};
    const double lon0 = corners.front().first;
    // Brings the corners within half a turn of the first, so a view across the date line keeps a
    // narrow range. With lon0 = 179.9, a corner at -179.9 becomes 180.1, and the span is 0.2
    // degrees instead of 359.8.
    for (auto& [lon, lat] : corners) {
        while (lon - lon0 >= 180.0) lon -= 360.0;
        while (lon - lon0 < -180.0) lon += 360.0;
        lat = std::clamp(lat, -kFrameMaxLat, kFrameMaxLat);
    }
    const auto center = to_geo(camera.centerXM, camera.centerYM);
    const double center_lat = std::clamp(center.second, -85.0, 85.0);
    double lat_sin = 0.0, lat_cos = 1.0;
    portable::sin_cos(center_lat * kFramePi / 180.0, lat_sin, lat_cos);
    // Counts the 256 px tiles needed around the parallel at this scale; its log2 is the zoom. At
    // the equator and 1 px per metre that is about 156543 tiles, or 17.26, rounded to 17. The
    // latitude clamp above keeps the cosine clear of zero.
    const double raw = std::log2(2.0 * kFramePi * kEarthRadiusM * lat_cos * camera.pixelsPerMeter / 256.0);
    int64_t z = std::isfinite(raw) ? static_cast<int64_t>(std::llround(raw)) : 0;
    z = std::clamp<int64_t>(z, 0, map.source.maximumZoom);
    double min_lon = corners[0].first, max_lon = min_lon, min_lat = corners[0].second, max_lat = min_lat;
    for (const auto& [lon, lat] : corners) {
        min_lon = std::min(min_lon, lon);
        max_lon = std::max(max_lon, lon);
        min_lat = std::min(min_lat, lat);
        max_lat = std::max(max_lat, lat);
    }
    int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    // Lowers the zoom until at most 36 tiles remain, including a margin of one column on each side
    // and one row where the map has it. Rows grow southward, so max_lat gives y0. The clamps also
    // absorb the -1 and 2^z that frame_tile_row returns outside the map.
    for (;;) {
        const uint32_t zu = static_cast<uint32_t>(z);
        const int64_t rows = int64_t{1} << z;
        x0 = static_cast<int64_t>(std::floor(frame_tile_x(min_lon, zu))) - 1;
        x1 = static_cast<int64_t>(std::floor(frame_tile_x(max_lon, zu))) + 1;
        y0 = std::max<int64_t>(frame_tile_row(max_lat, zu) - 1, 0);
        y1 = std::min<int64_t>(frame_tile_row(min_lat, zu) + 1, rows - 1);
        const int64_t count = (x1 - x0 + 1) * std::max<int64_t>(y1 - y0 + 1, 0);
        if (count <= 36 || z == 0) break;
        --z;
    }
    map.zoom = static_cast<uint32_t>(z);
    const uint32_t zu = map.zoom;
    const int64_t columns = int64_t{1} << z;
    for (int64_t ty = y0; ty <= y1; ++ty) {
        for (int64_t tx = x0; tx <= x1; ++tx) {
            // The remainder of a negative number is negative in C++, hence the second modulo: with
            // 4 columns, -1 becomes 3 and 4 becomes 0. The URL uses the wrapped column, while left
            // and right use tx, so the tile lands beside its neighbours.
            const int64_t wrapped = ((tx % columns) + columns) % columns;
            TrackPayloadTile tile;
            tile.zoom = zu;
            tile.x = wrapped;
            tile.y = ty;
            std::string url = frame_replace(map.source.urlTemplate, "{z}", std::to_string(zu));
            url = frame_replace(url, "{x}", std::to_string(wrapped));
            tile.url = frame_replace(url, "{y}", std::to_string(ty));
            // The revision is part of the key, so a new land and sea style revision yields new
            // keys. The host is not, so changing only the host leaves them as they were.
            tile.cacheKey = map.source.label + "|" + revision + "|" + std::to_string(zu) + "|" + std::to_string(wrapped) +
                            "|" + std::to_string(ty);
            const double left = frame_tile_lon(static_cast<double>(tx), zu);
            const double right = frame_tile_lon(static_cast<double>(tx + 1), zu);
            // Latitude is not linear in Mercator rows, but a patch is placed by three corners,
            // which allows only a linear fit. Eight strips of 32 source pixels cover the 256 px
            // tile and keep the error small; strip 3 covers source rows 96 to 127.
            for (uint32_t strip = 0; strip < 8; ++strip) {
                const double top = frame_tile_lat(static_cast<double>(ty) + strip / 8.0, zu);
                const double bottom = frame_tile_lat(static_cast<double>(ty) + (strip + 1) / 8.0, zu);
                tile.patches.push_back({strip * 32, 32, to_frame(left, top), to_frame(right, top), to_frame(left, bottom)});
            }
            map.tiles.push_back(std::move(tile));
        }
    }
    return map;
}

}  // namespace tillerwise::core::track::window
