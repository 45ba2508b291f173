/*
 * Turns the bytes of a GPX document into time-ordered column data, a metadata object and
 * diagnostics. Track points are read in document order into one flat list, with their leftover
 * extension values in a second list that the points refer to by index range. Gaps in speed and
 * course are then filled segment by segment from neighbouring positions, which has to happen while
 * the list is still in document order. Sorting by time comes last and touches only a separate
 * index array, so the ranges stay valid, and the columns are written through that array. Speeds
 * are in knots by the time the columns are built.
 */
#include "imports/gpx_import.hpp"

#include "base/saturating.hpp"
#include "geo/distance.hpp"
#include "imports/csv_text.hpp"
#include "imports/datetime_text.hpp"
#include "imports/field_key.hpp"
#include "imports/import_helpers.hpp"
#include "imports/xml_scan.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace tillerwise::core::imports {

namespace {

// One knot is 1852 m per 3600 s, so a speed in m/s is multiplied by 3600/1852; 10 m/s gives about
// 19.44 knots.
constexpr double kMetresPerSecondToKnots = 1.9438444924406;

std::string_view trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

// NaN compares unequal to everything, itself included, so absence has to be tested with present()
// and not with ==.
constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
constexpr float kAbsentFloat = std::numeric_limits<float>::quiet_NaN();

// Optional numbers are NaN when absent (a present one is always finite).
struct GpxTrackPoint {
    // Holds the source unit while the point is being read and knots once the point is in the list.
    double speed = kAbsent;
    double course = kAbsent;  // also the heading: a GPX point has no heading of its own
    // Values that only end in float32 columns are kept as floats.
    float elevation = kAbsentFloat;
    float heart_rate = kAbsentFloat;
    float cadence = kAbsentFloat;
    float air_temperature = kAbsentFloat;
    float water_temperature = kAbsentFloat;
    // The point's extension values: entries [first, last) of the reader's extension list.
    uint32_t extensions_first = 0;
    // Equal bounds mean that the point has no extension values of its own.
    uint32_t extensions_last = 0;
    // Milliseconds; derive_segment divides differences by 1000 to get seconds.
    int64_t time = 0;
    double lat = 0.0;
    double lon = 0.0;
    // Zero-based positions in the document. Tracks, segments and points that end up skipped still
    // use up a number, so these can have gaps.
    uint32_t track = 0;
    uint32_t segment = 0;
    uint32_t point = 0;
};

using PointList = std::vector<GpxTrackPoint, LargeBufferAllocator<GpxTrackPoint>>;

bool present(double v) { return !std::isnan(v); }
// Bridges the two ways of marking a gap: NaN inside the points, nullopt in the values handed to
// the column writer.
std::optional<double> optional_of(double v) { return present(v) ? std::optional<double>(v) : std::nullopt; }

// fmod keeps the sign of its first argument, so a negative remainder is lifted by one turn: -90
// becomes 270, 725 becomes 5 and 360 becomes 0.
double reduce_course(double course) {
    double c = std::fmod(course, 360.0);
    if (c < 0) c += 360.0;
    return c;
}

std::string count_text(uint32_t n) { return std::to_string(n); }

// The eighteen extension names, per value.
const std::vector<std::string_view> kSpeedNames = {"speed", "sog", "boatspeed", "boat_speed"};
const std::vector<std::string_view> kCourseNames = {"course", "cog", "heading", "track"};
const std::vector<std::string_view> kHeartRateNames = {"hr", "heartrate", "heart_rate"};
const std::vector<std::string_view> kCadenceNames = {"cad", "cadence"};
const std::vector<std::string_view> kAirTempNames = {"atemp", "airtemp", "air_temperature"};
const std::vector<std::string_view> kWaterTempNames = {"wtemp", "water_temperature"};

// Names whose values already go to a dedicated field of the point. Leaving them out of the generic
// collection keeps a value such as "hr" or "speed" from also appearing as an extension column. The
// set is built on the first call from the lists above, so a name added to one of them is excluded
// here as well.
const std::set<std::string>& extension_exclusions() {
    static const std::set<std::string> names = [] {
        std::set<std::string> out;
        for (const auto* list : {&kSpeedNames, &kCourseNames, &kHeartRateNames, &kCadenceNames, &kAirTempNames,
                                 &kWaterTempNames}) {
            for (const std::string_view n : *list) out.emplace(n);
        }
        return out;
    }();
    return names;
}

// The keys of the fixed value columns, and the core keys: an extension of one of these names
// would give a second column of that key.
bool is_fixed_column_key(std::string_view key) {
    // The views point at string literals, which live as long as the program. Keep this list in
    // step with the fixed columns written by parse_gpx_import. A key such as "altitude" is not
    // among the excluded names, so this check is what stops it.
    static const std::set<std::string_view> fixed = {"altitude", "sog",         "cog",           "heading",
                                                     "hr",       "cad",         "atemp",         "wtemp",
                                                     "track_index", "segment_index", "point_index"};
    return fixed.count(key) != 0 || is_core_field_key(key);
}

// Resolves names to the document's numeric ids once, so that the per-point searches can work with
// integers. A name without an id in this document is dropped, and the result may be empty.
std::vector<uint32_t> name_ids(const XmlDocument& doc, const std::vector<std::string_view>& names) {
    std::vector<uint32_t> out;
    for (const std::string_view n : names) {
        const uint32_t id = doc.name_id(n);
        if (id != XmlDocument::kNone) out.push_back(id);
    }
    return out;
}

struct FileNameFacts {
    std::string team_name;
    std::optional<int64_t> boat_number;
};

// The team is the text before the first dash and the boat number the text after the last one: a
// stem of "Falcon-race-12" gives "Falcon" and 12. Without a dash the whole stem is the team and
// there is no number. With nothing before the first dash, as in "-7", the team is the whole stem
// "-7" and the number is 7.
FileNameFacts team_and_boat(std::string_view file_name) {
    const std::string stem = file_stem_or_default(file_name, "Boat");
    FileNameFacts out;
    const std::size_t first_dash = stem.find('-');
    const std::string_view before =
        first_dash == std::string::npos ? std::string_view() : trim(std::string_view(stem).substr(0, first_dash));
    out.team_name = before.empty() ? stem : std::string(before);
    const std::size_t last_dash = stem.rfind('-');
    // Text after the last dash that does not parse as a number leaves boat_number empty; the team
    // name is unaffected.
    if (last_dash != std::string::npos) {
        out.boat_number = parse_signed_decimal(trim(std::string_view(stem).substr(last_dash + 1)));
    }
    return out;
}

// Derives missing course and speed within one segment (points [begin, end) of `points`).
void derive_segment(PointList& points, std::size_t begin, std::size_t end, uint32_t& derived_sog,
                    uint32_t& derived_cog) {
    // Works on document order and only on positions and times, so one point's derived value never
    // feeds another's. Values read from the document are kept; only NaN fields are filled.
    const std::size_t n = end - begin;
    if (n == 0) return;
    auto at = [&](std::size_t k) -> const GpxTrackPoint& { return points[begin + k]; };
    auto same_position = [&](std::size_t a, std::size_t b) { return at(a).lat == at(b).lat && at(a).lon == at(b).lon; };
    // Runs of one position: points inside a run are at distance 0 from each other.
    std::vector<std::size_t> run_first(n);
    // For positions A A B, run_first is 0 0 2 and run_last is 1 1 2. The searches below start just
    // outside the run, so a long stop is stepped over at once instead of being measured point by
    // point.
    std::vector<std::size_t> run_last(n);
    for (std::size_t k = 0; k < n; ++k) run_first[k] = k > 0 && same_position(k, k - 1) ? run_first[k - 1] : k;
    // Runs backwards because each entry copies the one after it. The test k-- > 0 lets the
    // unsigned index reach 0 without wrapping.
    for (std::size_t k = n; k-- > 0;) run_last[k] = k + 1 < n && same_position(k, k + 1) ? run_last[k + 1] : k;

    // An empty slot means that the point had its own value or that none could be derived; the last
    // loop leaves both cases alone.
    std::vector<std::optional<double>> courses(n);
    std::vector<std::optional<double>> speeds(n);
    for (std::size_t i = 0; i < n; ++i) {
        const GpxTrackPoint& p = at(i);
        if (!present(p.course)) {
            std::optional<double> found;
            // Looks ahead first: the course is the bearing from this point to the next one at a
            // non-zero distance. Points of one stop therefore share the bearing with which the
            // boat leaves it.
            for (std::size_t j = run_last[i] + 1; j < n && !found; ++j) {
                const double d = geo::haversine_distance_m(p.lat, p.lon, at(j).lat, at(j).lon);
                // A distance that is not finite ends the search in this direction, whereas a zero
                // distance or a NaN bearing just moves on to the next candidate.
                if (!std::isfinite(d)) break;
                if (d == 0.0) continue;
                const double b = geo::initial_bearing_deg(p.lat, p.lon, at(j).lat, at(j).lon);
                if (!std::isnan(b)) found = b;
            }
            // Reached when nothing usable lies ahead, typically at the end of a segment. The
            // bearing is taken from the earlier point to this one, so it still points in the
            // direction of travel.
            if (!found && i > 0 && run_first[i] > 0) {
                for (std::size_t j = run_first[i]; j-- > 0 && !found;) {
                    const double d = geo::haversine_distance_m(at(j).lat, at(j).lon, p.lat, p.lon);
                    if (!std::isfinite(d)) break;
                    if (d == 0.0) continue;
                    const double b = geo::initial_bearing_deg(at(j).lat, at(j).lon, p.lat, p.lon);
                    if (!std::isnan(b)) found = b;
                }
            }
            courses[i] = found;
        }
        if (!present(p.speed)) {
            // Speed is distance over elapsed time to the nearest usable earlier point. For a point
            // 10 m away and 5 s before, that is 2 m/s, stored as about 3.89 knots.
            std::optional<std::pair<double, double>> back;  // speed, dt
            for (std::size_t j = run_first[i]; j-- > 0;) {
                // The list is not sorted yet, so a point that comes before this one in the
                // document may carry the same or a later time. Such a point is passed over, which
                // also keeps dt positive.
                if (at(j).time >= p.time) continue;
                const double d = geo::haversine_distance_m(at(j).lat, at(j).lon, p.lat, p.lon);
                const double dt = static_cast<double>(p.time - at(j).time) / 1000.0;
                // Written as !(d > 0.0) so that NaN is rejected together with zero.
                if (!(d > 0.0) || !std::isfinite(d) || !(dt > 0.0)) continue;
                const double v = d / dt;
                if (!std::isfinite(v)) continue;
                back = std::make_pair(v, dt);
                break;
            }
            std::optional<std::pair<double, double>> fwd;
            // The same search forwards, again skipping the points of this stop and those that are
            // not strictly later.
            for (std::size_t j = run_last[i] + 1; j < n; ++j) {
                if (at(j).time <= p.time) continue;
                const double d = geo::haversine_distance_m(p.lat, p.lon, at(j).lat, at(j).lon);
                const double dt = static_cast<double>(at(j).time - p.time) / 1000.0;
                if (!(d > 0.0) || !std::isfinite(d) || !(dt > 0.0)) continue;
                const double v = d / dt;
                if (!std::isfinite(v)) continue;
                fwd = std::make_pair(v, dt);
                break;
            }
            // With a candidate on both sides the one closer in time wins: 2 s back and 1 s ahead
            // takes the speed ahead. On equal gaps the earlier side is used.
            if (back && fwd) {
                speeds[i] = fwd->second < back->second ? fwd->first : back->first;
            } else if (back) {
                speeds[i] = back->first;
            } else if (fwd) {
                speeds[i] = fwd->first;
            }
        }
    }
    // Writes the results back and counts them. The counters are passed by reference and add up
    // over all segments.
    for (std::size_t i = 0; i < n; ++i) {
        GpxTrackPoint& p = points[begin + i];
        if (courses[i]) {
            p.course = *courses[i];
            saturating_increment(derived_cog);
        }
        if (speeds[i]) {
            // Derived speeds are in m/s whatever unit the document uses, so they take the fixed
            // conversion and not the document's speed factor.
            p.speed = *speeds[i] * kMetresPerSecondToKnots;
            saturating_increment(derived_sog);
        }
    }
}

}  // namespace

bool gpx_creator_uses_knots(std::string_view creator, std::string_view knots_host) {
    std::string lower(trim(creator));
    for (char& c : lower) c = text::to_lower_ascii(c);
    std::string_view rest = lower;
    if (rest.substr(0, 8) == "https://") {
        rest.remove_prefix(8);
    } else if (rest.substr(0, 7) == "http://") {
        rest.remove_prefix(7);
    } else {
        return false;
    }
    // Without a slash find returns npos and substr takes the rest of the text. A port is not split
    // off, so a host followed by one does not match.
    const std::string_view host = rest.substr(0, rest.find('/'));
    if (host == knots_host) return true;
    // The size test comes first and guarantees at least four characters, which substr(4) needs in
    // order not to throw.
    return host.size() == knots_host.size() + 4 && host.substr(0, 4) == "www." && host.substr(4) == knots_host;
}

// Fails on empty input, on a missing gpx element and when no track point is usable. A single bad
// point is counted and skipped instead, so a partly damaged document still imports.
Result<NativeImportParseResult> parse_gpx_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                 std::optional<json::Value> metadata_patch) {
    if (bytes.empty()) return err(std::string("GPX import bytes are empty."));
    // Declared ahead of the views made from it: text may point into this buffer, so it has to
    // outlive doc and the tag views taken from it.
    std::string storage;
    const std::string_view text = utf8_source_view(bytes, storage);
    const XmlDocument doc(text);
    const auto roots = find_xml_nodes(XmlScope::whole(doc), doc.name_id("gpx"), 1);
    if (roots.empty()) return err(std::string("Invalid GPX root element."));
    const XmlNode root = roots.front();
    const XmlScope root_scope = root.inner(doc);
    const std::string_view root_tag = doc.tag_text(root.open);
    const std::string creator = xml_attribute_value(root_tag, "creator").value_or(std::string());
    const std::string version = xml_attribute_value(root_tag, "version").value_or(std::string());
    const bool knots = gpx_creator_uses_knots(creator);
    // Applied to speeds read from the document. A value of 5 stays 5 for a knots creator and
    // becomes about 9.72 otherwise.
    const double speed_factor = knots ? 1.0 : kMetresPerSecondToKnots;
    const std::string speed_unit = knots ? "knots" : "m/s";

    const uint32_t id_name = doc.name_id("name");
    std::string meta_name;
    std::string meta_desc;
    std::string author_name;
    if (const auto metadata = first_xml_child(root_scope, doc.name_id("metadata"))) {
        const XmlScope scope = metadata->inner(doc);
        if (const auto n = first_xml_child(scope, id_name)) meta_name = xml_node_text(doc, *n);
        if (const auto d = first_xml_child(scope, doc.name_id("desc"))) meta_desc = xml_node_text(doc, *d);
        if (const auto author = first_xml_child(scope, doc.name_id("author"))) {
            if (const auto n = first_xml_child(author->inner(doc), id_name)) author_name = xml_node_text(doc, *n);
        }
    }
    const std::vector<XmlNode> tracks = xml_child_nodes(root_scope, doc.name_id("trk"));
    std::string first_track_name;
    std::string first_route_name;
    // Only the first track is asked for a name; if it has none, the names of later tracks are not
    // tried.
    if (!tracks.empty()) {
        if (const auto n = first_xml_child(tracks.front().inner(doc), id_name)) first_track_name = xml_node_text(doc, *n);
    }
    if (const auto route = first_xml_child(root_scope, doc.name_id("rte"))) {
        if (const auto n = first_xml_child(route->inner(doc), id_name)) first_route_name = xml_node_text(doc, *n);
    }
    std::string title = "No Title";
    // First non-blank name wins, in the order metadata, first track, first route. A name of only
    // whitespace counts as missing.
    for (const std::string* candidate : {&meta_name, &first_track_name, &first_route_name}) {
        if (!trim(*candidate).empty()) {
            title = std::string(trim(*candidate));
            break;
        }
    }
    // Blank parts are left out before joining, so no stray separators appear: with only creator
    // and version present the result has the form "Creator: X | GPX: 1.1".
    std::vector<std::string> comment_parts;
    if (!trim(creator).empty()) comment_parts.push_back("Creator: " + std::string(trim(creator)));
    if (!trim(version).empty()) comment_parts.push_back("GPX: " + std::string(trim(version)));
    if (!trim(author_name).empty()) comment_parts.push_back("Author: " + std::string(trim(author_name)));
    if (!trim(meta_desc).empty()) comment_parts.emplace_back(trim(meta_desc));
    std::string comments;
    for (std::size_t i = 0; i < comment_parts.size(); ++i) {
        if (i > 0) comments += " | ";
        comments += comment_parts[i];
    }
    const FileNameFacts facts = team_and_boat(file_name);

    // Track points.
    const uint32_t id_trkseg = doc.name_id("trkseg");
    const uint32_t id_trkpt = doc.name_id("trkpt");
    const uint32_t id_time = doc.name_id("time");
    const uint32_t id_ele = doc.name_id("ele");
    const uint32_t id_speed = doc.name_id("speed");
    const uint32_t id_course = doc.name_id("course");
    const uint32_t id_extensions = doc.name_id("extensions");
    // These lists serve the search inside extensions, while the single ids above match direct
    // children of the point.
    const std::vector<uint32_t> speed_ids = name_ids(doc, kSpeedNames);
    const std::vector<uint32_t> course_ids = name_ids(doc, kCourseNames);
    const std::vector<uint32_t> hr_ids = name_ids(doc, kHeartRateNames);
    const std::vector<uint32_t> cad_ids = name_ids(doc, kCadenceNames);
    const std::vector<uint32_t> atemp_ids = name_ids(doc, kAirTempNames);
    const std::vector<uint32_t> wtemp_ids = name_ids(doc, kWaterTempNames);

    uint32_t source_points = 0;
    uint32_t valid_points = 0;
    uint32_t invalid_points = 0;
    PointList points;
    std::vector<std::pair<std::size_t, std::size_t>> segments;  // [begin, end) of each segment's points
    // A set, so a key that clashes on thousands of points is reported once.
    std::set<std::string> shadowed_extension_keys;
    std::map<std::string, double> extension_values;
    std::vector<std::string> extension_keys;                     // by id
    // Ids are given out in order of first appearance, while the map itself iterates in key order,
    // which sets the order of the extension columns.
    std::map<std::string, uint32_t> extension_key_ids;
    // One flat list instead of a map per point. A point with two values that arrives when five
    // entries exist owns the range [5, 7).
    std::vector<std::pair<uint32_t, double>> extension_entries;  // (key id, value), by point
    struct SegmentPoints {
        uint32_t track;
        uint32_t segment;
        std::vector<XmlNode> points;
    };
    // The point elements are gathered before any is parsed, so that their number is known and the
    // large list can be reserved in one step. Rejected points make that number an upper bound.
    std::vector<SegmentPoints> all_segments;
    std::size_t point_elements = 0;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const std::vector<XmlNode> segs = xml_child_nodes(tracks[t].inner(doc), id_trkseg);
        for (std::size_t s = 0; s < segs.size(); ++s) {
            all_segments.push_back({static_cast<uint32_t>(t), static_cast<uint32_t>(s),
                                    xml_child_nodes(segs[s].inner(doc), id_trkpt)});
            point_elements += all_segments.back().points.size();
        }
    }
    points.reserve(point_elements);
    // Shared by the text helpers below. A returned view may point into it, so each text is turned
    // into a value before the next helper call reuses the buffer.
    std::string scratch;
    for (const SegmentPoints& seg : all_segments) {
        {
            const std::size_t t = seg.track;
            const std::size_t s = seg.segment;
            const std::vector<XmlNode>& pts = seg.points;
            const std::size_t seg_begin = points.size();
            for (std::size_t p = 0; p < pts.size(); ++p) {
                // Counted before any check, so until a counter saturates the source count is the
                // sum of the valid and the invalid one.
                saturating_increment(source_points);
                const XmlNode& node = pts[p];
                const std::string_view tag = doc.tag_text(node.open);
                const auto lat_text = xml_attribute_view(tag, "lat", scratch);
                std::optional<double> lat;
                if (lat_text) lat = xml_number_text(*lat_text);
                const auto lon_text = xml_attribute_view(tag, "lon", scratch);
                std::optional<double> lon;
                if (lon_text) lon = xml_number_text(*lon_text);
                // Both coordinates are required. The limits themselves are accepted: 90 and 180
                // pass, 90.5 as a latitude does not.
                if (!lat || !lon || std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0) {
                    saturating_increment(invalid_points);
                    continue;
                }
                // The first direct child of each name the point reads.
                std::optional<XmlNode> c_time, c_ele, c_speed, c_course, c_ext;
                const XmlScope inner = node.inner(doc);
                {
                    uint32_t i = inner.first;
                    // One pass over the tags finds the wanted children together. After a closed
                    // element the index jumps past its closing tag, so elements nested in it, such
                    // as a time inside extensions, are not taken for children of the point.
                    while (i < inner.last) {
                        const uint32_t name = doc.name_of(i);
                        if (doc.is_closing(i) || name == 0) {
                            ++i;
                            continue;
                        }
                        XmlNode child{i, XmlDocument::kNone};
                        if (doc.is_self_closing(i)) {
                            ++i;
                        } else {
                            const uint32_t m = inner.match_in_scope(i);
                            // An element with no closing tag in this scope is ignored, but the
                            // scan goes on with the very next tag, so what follows it can still be
                            // found.
                            if (m == XmlDocument::kNone) {
                                ++i;
                                continue;
                            }
                            child.close = m;
                            i = m + 1;
                        }
                        std::optional<XmlNode>* slot = nullptr;
                        if (name == id_time) slot = &c_time;
                        else if (name == id_ele) slot = &c_ele;
                        else if (name == id_speed) slot = &c_speed;
                        else if (name == id_course) slot = &c_course;
                        else if (name == id_extensions) slot = &c_ext;
                        // Later duplicates are ignored, even when the first element turns out to
                        // hold no usable value.
                        if (slot != nullptr && !*slot) *slot = child;
                    }
                }
                const std::optional<int64_t> time =
                    c_time ? parse_iso_datetime_ms(xml_node_text_view(doc, *c_time, scratch)) : std::nullopt;
                // A point without a readable time cannot be placed on the time axis, so it is
                // counted as invalid just like one with bad coordinates.
                if (!time) {
                    saturating_increment(invalid_points);
                    continue;
                }
                GpxTrackPoint point;
                point.time = *time;
                point.lat = *lat;
                point.lon = *lon;
                point.track = static_cast<uint32_t>(t);
                point.segment = static_cast<uint32_t>(s);
                // The index counts rejected points too: if the second of three is dropped, the
                // others keep 0 and 2.
                point.point = static_cast<uint32_t>(p);
                // A missing child and one whose text is not a number both give NaN, so callers
                // need no separate error path.
                const auto child_number = [&](const std::optional<XmlNode>& child) {
                    return child ? xml_number_text(xml_node_text_view(doc, *child, scratch)).value_or(kAbsent) : kAbsent;
                };
                point.elevation = static_cast<float>(child_number(c_ele));
                point.speed = child_number(c_speed);
                if (const double c = child_number(c_course); present(c)) point.course = reduce_course(c);
                // Taken before the extensions are read, and its counterpart after them, even when
                // there are none; a point without extensions thus gets an empty range at the
                // current end of the list.
                point.extensions_first = static_cast<uint32_t>(extension_entries.size());
                if (c_ext) {
                    const XmlScope ext = c_ext->inner(doc);
                    // A direct speed or course child takes precedence; the extension is consulted
                    // only when that child is absent or unreadable.
                    if (!present(point.speed)) point.speed = first_numeric_element_value(ext, speed_ids).value_or(kAbsent);
                    if (!present(point.course)) {
                        if (const auto c = first_numeric_element_value(ext, course_ids)) point.course = reduce_course(*c);
                    }
                    point.heart_rate = static_cast<float>(first_numeric_element_value(ext, hr_ids).value_or(kAbsent));
                    point.cadence = static_cast<float>(first_numeric_element_value(ext, cad_ids).value_or(kAbsent));
                    point.air_temperature = static_cast<float>(first_numeric_element_value(ext, atemp_ids).value_or(kAbsent));
                    point.water_temperature = static_cast<float>(first_numeric_element_value(ext, wtemp_ids).value_or(kAbsent));
                    // The map is reused from point to point and has to be emptied, or values of
                    // the previous point would be credited to this one.
                    extension_values.clear();
                    collect_numeric_extension_values(ext, extension_exclusions(), extension_values);
                    for (auto& [key, value] : extension_values) {
                        if (is_fixed_column_key(key)) {
                            shadowed_extension_keys.insert(key);
                            continue;
                        }
                        // emplace leaves an existing key alone and returns its entry, so the
                        // proposed id is used only for a new key. Ids therefore match positions in
                        // extension_keys.
                        auto [it, added] = extension_key_ids.emplace(key, static_cast<uint32_t>(extension_keys.size()));
                        if (added) extension_keys.push_back(key);
                        extension_entries.emplace_back(it->second, value);
                    }
                }
                point.extensions_last = static_cast<uint32_t>(extension_entries.size());
                // Scaled once, after both possible sources of the speed. Speeds derived later are
                // converted in derive_segment and must not pass through here.
                if (present(point.speed)) point.speed *= speed_factor;
                points.push_back(std::move(point));
                saturating_increment(valid_points);
            }
            // Segments without a usable point are not recorded, so the ranges are never empty.
            if (points.size() > seg_begin) segments.emplace_back(seg_begin, points.size());
        }
    }
    // Later code relies on this check: order.front() and order.back() need at least one point.
    if (points.empty()) {
        return err("GPX has no valid track points: source points=" + count_text(source_points) +
                   ", invalid core points=" + count_text(invalid_points) + ".");
    }

    // Derived speed and course, per segment.
    uint32_t derived_sog = 0;
    uint32_t derived_cog = 0;
    // Segments are handled separately, so no speed or course is computed across the gap between
    // two of them. This must run before anything reorders points, as the ranges are positions in
    // that list.
    for (const auto& [begin, end] : segments) derive_segment(points, begin, end, derived_sog, derived_cog);

    std::vector<uint32_t, LargeBufferAllocator<uint32_t>> order(points.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    const auto earlier = [&](uint32_t a, uint32_t b) { return points[a].time < points[b].time; };
    // Sorts indices, not the points themselves. The stable sort keeps points of equal time in
    // document order, and input that is already ordered skips the sort.
    if (!std::is_sorted(order.begin(), order.end(), earlier)) std::stable_sort(order.begin(), order.end(), earlier);
    // Counted after derivation, so these are the points that still have a gap. A point lacking
    // both values counts once.
    uint32_t missing_sog_or_cog = 0;
    for (const GpxTrackPoint& p : points) {
        if (!present(p.speed) || !present(p.course)) saturating_increment(missing_sog_or_cog);
    }

    NativeImportParseResult result;
    const std::size_t rows = points.size();
    result.row_count = static_cast<uint32_t>(rows);
    {
        // Little-endian hosts only (see base/le_bytes.hpp): the doubles are stored as they are.
        std::vector<uint8_t>& ts = result.core_columns.ts;
        std::vector<uint8_t>& lat = result.core_columns.lat;
        std::vector<uint8_t>& lon = result.core_columns.lon;
        ts.resize(rows * sizeof(double));
        lat.resize(rows * sizeof(double));
        lon.resize(rows * sizeof(double));
        for (std::size_t r = 0; r < rows; ++r) {
            const GpxTrackPoint& p = points[order[r]];
            // The time column holds doubles, which represent whole milliseconds exactly up to
            // 2^53.
            const double time = static_cast<double>(p.time);
            std::memcpy(ts.data() + r * sizeof(double), &time, sizeof(double));
            std::memcpy(lat.data() + r * sizeof(double), &p.lat, sizeof(double));
            std::memcpy(lon.data() + r * sizeof(double), &p.lon, sizeof(double));
        }
    }
    // One buffer serves all columns; each call overwrites all rows, so nothing carries over from
    // the column before.
    std::vector<std::optional<double>, LargeBufferAllocator<std::optional<double>>> values(rows);
    // Reads through order, just as the time and position columns do, so that row r means the same
    // point in every column.
    auto column = [&](std::string key, auto&& get) {
        for (std::size_t r = 0; r < rows; ++r) values[r] = optional_of(get(points[order[r]]));
        push_float32_value_column(std::move(key), values, result.schema_columns, result.value_columns);
    };
    column("altitude", [](const GpxTrackPoint& p) { return static_cast<double>(p.elevation); });
    column("sog", [](const GpxTrackPoint& p) { return p.speed; });
    column("cog", [](const GpxTrackPoint& p) { return p.course; });
    // Filled from the same field as "cog", so the two columns are identical here.
    column("heading", [](const GpxTrackPoint& p) { return p.course; });
    column("hr", [](const GpxTrackPoint& p) { return static_cast<double>(p.heart_rate); });
    column("cad", [](const GpxTrackPoint& p) { return static_cast<double>(p.cadence); });
    column("atemp", [](const GpxTrackPoint& p) { return static_cast<double>(p.air_temperature); });
    column("wtemp", [](const GpxTrackPoint& p) { return static_cast<double>(p.water_temperature); });
    column("track_index", [](const GpxTrackPoint& p) { return static_cast<double>(p.track); });
    column("segment_index", [](const GpxTrackPoint& p) { return static_cast<double>(p.segment); });
    column("point_index", [](const GpxTrackPoint& p) { return static_cast<double>(p.point); });
    // One column per extension key, in byte order of the keys.
    for (const auto& [key, id] : extension_key_ids) {
        // A plain copy, because C++17 does not allow a lambda to capture a structured binding.
        const uint32_t key_id = id;
        column(key, [&](const GpxTrackPoint& p) {
            // Searches just this point's range, which is short; a key the point does not have
            // yields NaN and so an empty cell.
            for (uint32_t e = p.extensions_first; e < p.extensions_last; ++e) {
                if (extension_entries[e].first == key_id) return extension_entries[e].second;
            }
            return kAbsent;
        });
    }

    // The earliest and latest points by time, which need not be the first and last in the
    // document.
    const GpxTrackPoint& first = points[order.front()];
    const GpxTrackPoint& last = points[order.back()];
    json::Value gpx_meta = json::Value::object();
    // The attribute as written; the comment text above uses the trimmed form.
    gpx_meta.set("creator", json::Value::string(creator));
    gpx_meta.set("version", json::Value::string(version));
    gpx_meta.set("sourceSpeedUnit", json::Value::string(speed_unit));
    gpx_meta.set("hasTrack", json::Value::boolean(true));
    // Both totals are the same number, because points are read from tracks only; a route
    // contributes at most its name.
    gpx_meta.set("pointsTrack", json::Value::unsigned_integer(valid_points));
    gpx_meta.set("pointsTotal", json::Value::unsigned_integer(valid_points));
    gpx_meta.set("derivedSogCount", json::Value::unsigned_integer(derived_sog));
    gpx_meta.set("derivedCogCount", json::Value::unsigned_integer(derived_cog));
    gpx_meta.set("missingSogOrCogCount", json::Value::unsigned_integer(missing_sog_or_cog));

    json::Value meta = json::Value::object();
    meta.set("fileSource", json::Value::string("GPX"));
    meta.set("headerTitle", json::Value::string(title));
    meta.set("logName", json::Value::string(title));
    meta.set("headerComments", json::Value::string(comments));
    json::Value header_lines = json::Value::array();
    // Without a boat number the array stays empty but is still written.
    if (facts.boat_number) header_lines.as_array().push_back(json::Value::string("#Boat:" + std::to_string(*facts.boat_number)));
    meta.set("headerLines", std::move(header_lines));
    meta.set("teamName", json::Value::string(facts.team_name));
    meta.set("boatNumber", facts.boat_number ? json::Value::signed_integer(*facts.boat_number) : json::Value());
    meta.set("timeZone", json::Value::string("UTC"));
    meta.set("originalFileName", json::Value::string(std::string(file_name)));
    meta.set("firstTs", json::Value::signed_integer(first.time));
    meta.set("lastTs", json::Value::signed_integer(last.time));
    meta.set("firstLat", json::Value::floating(first.lat));
    meta.set("firstLon", json::Value::floating(first.lon));
    meta.set("metadataSchemaVersion", json::Value::unsigned_integer(1));
    meta.set("isGpx", json::Value::boolean(true));
    meta.set("sourceFormat", json::Value::string("gpx"));
    meta.set("importProviderId", json::Value::string("gpx"));
    meta.set("bearingSourceMetadata", bearing_source_metadata_value({{"cog", "unknown", std::nullopt},
                                                                     {"heading", "unknown", std::nullopt}}));
    meta.set("gpxMeta", std::move(gpx_meta));
    // The caller's patch is applied last, to the finished object; without one a
    // default-constructed value is passed.
    result.meta = apply_import_metadata_patch(std::move(meta), std::move(metadata_patch).value_or(json::Value()));

    json::Value diagnostics = json::Value::object();
    diagnostics.set("sourceFormat", json::Value::string("gpx"));
    diagnostics.set("sourceSpeedUnit", json::Value::string(speed_unit));
    diagnostics.set("trackPoints", json::Value::unsigned_integer(source_points));
    diagnostics.set("validTrackPoints", json::Value::unsigned_integer(valid_points));
    diagnostics.set("skippedInvalidCorePoints", json::Value::unsigned_integer(invalid_points));
    diagnostics.set("derivedSogCount", json::Value::unsigned_integer(derived_sog));
    diagnostics.set("derivedCogCount", json::Value::unsigned_integer(derived_cog));
    diagnostics.set("missingSogOrCogCount", json::Value::unsigned_integer(missing_sog_or_cog));
    // Read after the last column has been pushed, so extension columns are included.
    diagnostics.set("valueColumns", json::Value::unsigned_integer(result.value_columns.size()));
    // The entry is present only if a key was actually skipped.
    if (!shadowed_extension_keys.empty()) {
        // Extensions named like a fixed column: the fixed column is kept, the extension skipped.
        json::Value keys = json::Value::array();
        for (const std::string& key : shadowed_extension_keys) keys.as_array().push_back(json::Value::string(key));
        diagnostics.set("skippedExtensionKeys", std::move(keys));
    }
    result.diagnostics = std::move(diagnostics);
    return result;
}

}  // namespace tillerwise::core::imports
