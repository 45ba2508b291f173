/*
 * Turns a log's position columns into a short polyline scaled to the thumbnail view box and wraps
 * that text in the library payload. Rows with a valid position go through walk_track, then
 * thin_to, then a flat projection, which yields view-box points and matching lat/lon text. The
 * points text is validated before it enters a rebuilt payload, and text stored earlier in metadata
 * passes the same check before reuse. Building from columns and reading from metadata both raise
 * the requested maximum to at least 12, so a stored maximum can be compared with a later request.
 */
#include "sw2/thumbnail.hpp"

#include "base/le_bytes.hpp"
#include "geo/distance.hpp"
#include "json/record.hpp"
#include "text/fixed_decimal.hpp"
#include "text/number_text.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tillerwise::core::sw2 {
namespace {

// Position in degrees, ts in milliseconds. ts may be NaN; such a point can still be kept for its
// distance or its turn, just not for a time gap.
struct TrackPoint {
    double lat;
    double lon;
    double ts;
};

// Exact comparison that ignores time: two fixes a few centimetres apart count as different
// positions.
bool same_position(const TrackPoint& a, const TrackPoint& b) { return a.lat == b.lat && a.lon == b.lon; }

// Row i of an f64 column, NaN past the end of its bytes.
double row_value(const std::vector<uint8_t>& bytes, uint64_t row) {
    // The integer division ignores a partial value at the end, and testing the row before
    // multiplying by 8 keeps the offset inside the buffer.
    if (row >= bytes.size() / 8) return NAN;
    return load_f64_le(bytes.data() + 8 * static_cast<std::size_t>(row));
}

// The floor of 12 also keeps the divisor m - 1 in thin_to above zero.
uint64_t raised_max_points(uint64_t max_points) { return std::max(max_points, kMinThumbnailPoints); }

// The rows kept by the walk: spacing, turns and time gaps decide.
std::vector<TrackPoint> walk_track(const std::vector<TrackPoint>& valid, uint64_t m) {
    // Needs at least one point; the caller returns early below two.
    double min_lat = valid[0].lat, max_lat = valid[0].lat, min_lon = valid[0].lon, max_lon = valid[0].lon;
    std::optional<double> first_ts;
    std::optional<double> last_ts;
    for (const TrackPoint& p : valid) {
        min_lat = std::min(min_lat, p.lat);
        max_lat = std::max(max_lat, p.lat);
        min_lon = std::min(min_lon, p.lon);
        max_lon = std::max(max_lon, p.lon);
        if (std::isfinite(p.ts)) {
            if (!first_ts) first_ts = p.ts;
            last_ts = p.ts;
        }
    }
    const double mid_lat = (min_lat + max_lat) / 2.0;
    const double diagonal = std::hypot(geo::wrap_longitude_delta(max_lon - min_lon) * geo::metres_per_degree_longitude(mid_lat),
                                       (max_lat - min_lat) * geo::metres_per_degree_latitude(mid_lat));
    // First and last follow row order, not the smallest and largest time. If the last finite time
    // is before the first, the duration is 0 and time_gap falls back to 45 s.
    const double duration_s = first_ts && last_ts && *last_ts >= *first_ts ? (*last_ts - *first_ts) / 1000.0 : 0.0;
    const double md = static_cast<double>(m);
    // Splits the diagonal of the bounding box into about 0.9 * m steps, with m capped at 120, the
    // divisor at least 18 and the result at least 4 m. For 1800 m, m = 12 gives 1800 / 18 = 100 m
    // and m = 100 gives 1800 / 90 = 20 m.
    const double spacing = std::max(std::max(diagonal, 0.0) / std::max(std::min(md, 120.0) * 0.9, 18.0), 4.0);
    const double turn_distance = std::max(0.35 * spacing, 2.0);
    // One hour with m = 60 gives 3600 / 10 = 360 s.
    const double time_gap = std::max(duration_s / std::max(std::round(md / 6.0), 6.0), 45.0);

    std::vector<TrackPoint> kept{valid[0]};
    TrackPoint anchor = valid[0];
    double accumulated = 0.0;
    std::optional<double> stored_bearing;
    for (std::size_t i = 1; i < valid.size(); ++i) {
        const TrackPoint& p = valid[i];
        const double mean_lat = (anchor.lat + p.lat) / 2.0;
        const double east = geo::wrap_longitude_delta(p.lon - anchor.lon) * geo::metres_per_degree_longitude(mean_lat);
        const double north = (p.lat - anchor.lat) * geo::metres_per_degree_latitude(mean_lat);
        const double step = std::hypot(east, north);
        // step runs from the anchor, not from the previous row, so this sums anchor distances:
        // rows 1 m apart on a straight line bring it to 1, 3, then 6.
        accumulated += step;
        // The bearing from the anchor counts only in a turn test and for a kept point.
        const auto bearing_from_anchor = [&]() -> std::optional<double> {
            // Within 0.25 m of the anchor a direction means little, so there is no bearing.
            if (!(step > 0.25)) return std::nullopt;
            // With east first, atan2 gives degrees clockwise from north in -180 to 180; negatives
            // move up, so due west turns from -90 into 270.
            double b = std::fmod(std::atan2(east, north) * geo::kDegreesPerRadian, 360.0);
            if (b < 0) b += 360.0;
            return b;
        };
        double since_anchor_s = 0.0;
        // A time running backwards counts as 0 s, and so does a missing one.
        if (std::isfinite(p.ts) && std::isfinite(anchor.ts)) since_anchor_s = std::max((p.ts - anchor.ts) / 1000.0, 0.0);
        bool keep = accumulated >= spacing || since_anchor_s >= time_gap;
        std::optional<double> bearing;
        bool bearing_known = false;
        // The turn test waits for a stored bearing, so the first point after the start has to be
        // kept by spacing or time.
        if (!keep && accumulated >= turn_distance && stored_bearing) {
            bearing = bearing_from_anchor();
            bearing_known = true;
            if (bearing) {
                double heading_change = std::fmod(std::fabs(*bearing - *stored_bearing), 360.0);
                // Takes the shorter way round: bearings 350 and 10 differ by 340, which becomes 20
                // and passes the 16 degree limit.
                if (heading_change > 180.0) heading_change = 360.0 - heading_change;
                keep = heading_change >= 16.0;
            }
        }
        if (keep) {
            if (!bearing_known) bearing = bearing_from_anchor();
            kept.push_back(p);
            anchor = p;
            accumulated = 0.0;
            // A point kept without a bearing, such as one kept by time while standing still,
            // leaves the older bearing in force for later turn tests.
            if (bearing) stored_bearing = bearing;
        }
    }
    // The outline ends where the track ends, even if the last rows met no limit.
    if (!same_position(valid.back(), kept.back())) kept.push_back(valid.back());
    return kept;
}

// At most m of the kept points, spread evenly, without consecutive repeats.
std::vector<TrackPoint> thin_to(const std::vector<TrackPoint>& kept, uint64_t m) {
    if (kept.size() <= m) return kept;
    std::vector<TrackPoint> selected;
    const double last = static_cast<double>(kept.size() - 1);
    for (uint64_t c = 0; c < m; ++c) {
        // c = 0 gives the first point and c = m - 1 the last. With 25 kept points and m = 13 the
        // index is 2c: 0, 2, up to 24.
        const auto index = static_cast<std::size_t>(std::round(last * static_cast<double>(c) / static_cast<double>(m - 1)));
        const TrackPoint& p = kept[std::min(index, kept.size() - 1)];
        if (!selected.empty() && same_position(selected.back(), p)) continue;
        selected.push_back(p);
    }
    // If the picks all fell on one position, the full list goes back, although it is longer than
    // m; the stride in build_sw2_thumb_data_from_core then limits it.
    return selected.size() < 2 ? kept : selected;
}

}  // namespace

Sw2ThumbData build_sw2_thumb_data_from_core(const Sw2ParsedColumnar& columnar, uint64_t max_points) {
    const uint64_t m = raised_max_points(max_points);
    const Sw2CoreColumnBytes& core = columnar.core_columns;
    std::vector<TrackPoint> valid;
    // Bounded by the rows lat really holds, so an oversized row count does not reserve memory for
    // them.
    valid.reserve(static_cast<std::size_t>(std::min<uint64_t>(columnar.row_count, core.lat.size() / 8)));
    for (uint64_t row = 0; row < columnar.row_count; ++row) {
        const double lat = row_value(core.lat, row);
        const double lon = row_value(core.lon, row);
        if (geo::is_valid_position(lat, lon)) valid.push_back({lat, lon, row_value(core.ts, row)});
    }
    if (valid.size() < 2) return {};

    std::vector<TrackPoint> selected = thin_to(walk_track(valid, m), m);
    // A track that never leaves one position has no outline.
    const bool one_position = std::all_of(selected.begin(), selected.end(),
                                          [&](const TrackPoint& p) { return same_position(p, selected[0]); });
    if (selected.size() < 2 || one_position) return {};

    const double lat0 = selected[0].lat;
    const double lon0 = selected[0].lon;
    const double x_factor = geo::metres_per_degree_longitude(lat0);
    const double y_factor = geo::metres_per_degree_latitude(lat0);
    // A degree of longitude shrinks towards nothing at the poles, where no usable x scale remains.
    if (!std::isfinite(x_factor) || !std::isfinite(y_factor) || x_factor <= 1e-12 || y_factor <= 1e-12) return {};
    // Rounds size / m up. It is 1 unless thin_to returned its full list: 25 points with m = 12
    // give 3, so 9 points are drawn.
    const std::size_t stride = std::max<std::size_t>(
        static_cast<std::size_t>((selected.size() + static_cast<std::size_t>(m) - 1) / static_cast<std::size_t>(m)), 1);
    // point refers into selected, which must not change while projected is in use.
    struct Projected {
        double x;
        double y;
        const TrackPoint* point;
    };
    std::vector<Projected> projected;
    for (std::size_t i = 0; i < selected.size(); i += stride) {
        projected.push_back({(selected[i].lon - lon0) * x_factor, (selected[i].lat - lat0) * y_factor, &selected[i]});
    }
    double min_x = projected[0].x, max_x = projected[0].x, min_y = projected[0].y, max_y = projected[0].y;
    for (const Projected& p : projected) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    // The floor avoids dividing by zero for a track running exactly north-south or east-west.
    const double span_x = std::max(max_x - min_x, 1e-6);
    const double span_y = std::max(max_y - min_y, 1e-6);
    // One scale for both axes keeps the shape. 92 by 52 is the view box less a margin of 4 on each
    // side.
    const double scale = std::min(92.0 / span_x, 52.0 / span_y);
    Sw2ThumbData out;
    for (const Projected& p : projected) {
        const double x = 4.0 + (p.x - min_x) * scale;
        // Centres the outline vertically and puts north at the top. For 460 m by 104 m the scale
        // is 0.2, the height 20.8, and y runs from 19.6 to 40.4.
        const double y = (52.0 - span_y * scale) / 2.0 + 4.0 + (max_y - p.y) * scale;
        if (!out.points.empty()) {
            out.points.push_back(' ');
            out.lat_lon.push_back(' ');
        }
        out.points += text::format_fixed(x, 1) + "," + text::format_fixed(y, 1);
        out.lat_lon += text::format_fixed(p.point->lat, 7) + "," + text::format_fixed(p.point->lon, 7);
    }
    return out;
}

// Blank text is valid with a count of 0, so callers must test the count too. Counting goes on
// after a bad piece.
ThumbnailPointsCheck check_thumbnail_points_text(std::string_view points) {
    ThumbnailPointsCheck check{true, 0};
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t i = 0;
    while (i < points.size()) {
        while (i < points.size() && is_space(points[i])) ++i;
        if (i >= points.size()) break;
        std::size_t end = i;
        while (end < points.size() && !is_space(points[end])) ++end;
        const std::string_view piece = points.substr(i, end - i);
        i = end;
        ++check.count;
        const std::size_t comma = piece.find(',');
        if (comma == std::string_view::npos) {
            check.valid = false;
            continue;
        }
        const auto x = text::parse_double(piece.substr(0, comma));
        const auto y = text::parse_double(piece.substr(comma + 1));
        if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y) || *x < 0.0 || *x > kThumbnailViewBoxWidth || *y < 0.0 ||
            *y > kThumbnailViewBoxHeight) {
            check.valid = false;
        }
    }
    return check;
}

LibraryThumbnailPayload empty_library_thumbnail_payload(uint64_t max_points, std::string_view empty_reason,
                                                        std::string_view source) {
    LibraryThumbnailPayload p;
    p.contract_name = std::string(kLibraryThumbnailContractName);
    p.contract_version = kLibraryThumbnailContractVersion;
    p.schema_version = kThumbnailSchemaVersion;
    p.algorithm = std::string(kThumbnailAlgorithm);
    p.max_points = max_points;
    p.point_count = 0;
    p.view_box_width = kThumbnailViewBoxWidth;
    p.view_box_height = kThumbnailViewBoxHeight;
    // Even "" makes the reason present, which is why payload_with_points resets it.
    p.empty_reason = std::string(empty_reason);
    p.source = std::string(source);
    return p;
}

namespace {

LibraryThumbnailPayload payload_with_points(uint64_t max_points, std::string_view points, std::size_t count,
                                            std::string_view source) {
    LibraryThumbnailPayload p = empty_library_thumbnail_payload(max_points, "", source);
    p.empty_reason.reset();
    p.points = std::string(points);
    p.point_count = count;
    return p;
}

}  // namespace

// "12,9 20,9" gives a payload with points, "12,9" is insufficient and "12,9 140,9" is invalid
// because 140 exceeds the width.
LibraryThumbnailPayload library_thumbnail_payload_from_points(std::string_view points, uint64_t max_points) {
    const std::string_view trimmed = text::trim_unicode_whitespace(points);
    const ThumbnailPointsCheck check = check_thumbnail_points_text(trimmed);
    if (check.valid && check.count > 1) return payload_with_points(max_points, trimmed, check.count, kThumbnailSourceRebuilt);
    if (!trimmed.empty() && !check.valid) {
        return empty_library_thumbnail_payload(max_points, kThumbnailInvalidPoints, kThumbnailSourceRebuilt);
    }
    return empty_library_thumbnail_payload(max_points, kThumbnailInsufficientPoints, kThumbnailSourceRebuilt);
}

LibraryThumbnailPayload build_library_thumbnail_payload_from_core(const Sw2ParsedColumnar& columnar, uint64_t max_points) {
    // Raised here as well so that the payload records the maximum really used, the number
    // library_thumbnail_payload_from_meta compares.
    const uint64_t m = raised_max_points(max_points);
    return library_thumbnail_payload_from_points(build_sw2_thumb_data_from_core(columnar, m).points, m);
}

std::optional<LibraryThumbnailPayload> library_thumbnail_payload_from_meta(const Sw2MetaOnly& meta,
                                                                           uint64_t max_points) {
    // Negative numbers are refused before the casts to uint64_t below, which would turn them into
    // huge values.
    if (!meta.thumbnail_schema_version || !meta.thumbnail_max_points || !meta.thumbnail_point_count ||
        !meta.thumbnail_algorithm || *meta.thumbnail_schema_version < 0 || *meta.thumbnail_max_points < 0 ||
        *meta.thumbnail_point_count < 0) {
        return std::nullopt;
    }
    const uint64_t m = raised_max_points(max_points);
    if (*meta.thumbnail_schema_version != kThumbnailSchemaVersion ||
        text::trim_unicode_whitespace(*meta.thumbnail_algorithm) != kThumbnailAlgorithm ||
        static_cast<uint64_t>(*meta.thumbnail_max_points) != m) {
        return std::nullopt;
    }
    const std::string_view points =
        meta.thumbnail_points ? text::trim_unicode_whitespace(*meta.thumbnail_points) : std::string_view();
    const auto stored_count = static_cast<uint64_t>(*meta.thumbnail_point_count);
    // A stored empty outline is an answer in itself: the caller gets an empty payload and need not
    // rebuild.
    if (stored_count == 0 && points.empty()) {
        return empty_library_thumbnail_payload(m, kThumbnailInsufficientPoints, kThumbnailSourceEmbedded);
    }
    const ThumbnailPointsCheck check = check_thumbnail_points_text(points);
    // A count that disagrees with the text, including a positive count with no text, makes the
    // stored outline unusable.
    if (!check.valid || check.count < 2 || check.count != stored_count) return std::nullopt;
    return payload_with_points(m, points, check.count, kThumbnailSourceEmbedded);
}

// lat_lon is stored as given, so it must come from the same outline as the payload's points.
void write_thumbnail_metadata_keys(json::Value& metadata, const LibraryThumbnailPayload& payload,
                                   std::string_view lat_lon) {
    if (!metadata.is_object()) return;
    metadata.set("thumbnailSchemaVersion", json::Value::unsigned_integer(payload.schema_version));
    metadata.set("thumbnailAlgorithm", json::Value::string(payload.algorithm));
    metadata.set("thumbnailMaxPoints", json::Value::unsigned_integer(payload.max_points));
    metadata.set("thumbnailPointCount", json::Value::unsigned_integer(payload.point_count));
    if (!payload.points.empty()) {
        metadata.set("thumbnailPoints", json::Value::string(payload.points));
        metadata.set("thumbnailLatLon", json::Value::string(std::string(lat_lon)));
        return;
    }
    // Keys from an earlier outline must go: points left beside a count of 0 would be refused on
    // reading.
    json::Members& members = metadata.members();
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [](const json::Member& m) {
                                     return m.first == "thumbnailPoints" || m.first == "thumbnailLatLon";
                                 }),
                  members.end());
}

json::Value serialize_library_thumbnail_payload_value(const LibraryThumbnailPayload& payload) {
    return json::encode_value(payload);
}

}  // namespace tillerwise::core::sw2

// The compiled codecs of the records of thumbnail.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(sw2::LibraryThumbnailPayload, write_text);
}  // namespace tillerwise::core::json
