/*
 * Turns GPX text into time-ordered column bytes with metadata and diagnostics. One forward scan of
 * the tags fills a point list in document order, the segment ranges over it and a flat list of
 * extension values. Missing speeds and courses are then derived within each segment, and an index
 * array sorted by time gives the rows of the columns. The points themselves are never moved,
 * because segment ranges and extension ranges are positions in document order. When the caller
 * gives up its bytes, the text already passed is released during the scan, so later steps work
 * from copied values alone.
 */
#include "imports/xml/gpx_import.hpp"

#include "base/large_buffer.hpp"
#include "base/saturating.hpp"
#include "geo/distance.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/field_key.hpp"
#include "imports/road/import_helpers.hpp"
#include "imports/xml/xml_scan.hpp"
#include "text/ascii.hpp"
#include "text/datetime_text.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace tillerwise::core::imports {

namespace {

// Speeds are stored in knots: a source value of 5 m/s becomes about 9.72.
constexpr double kMetresPerSecondToKnots = 1.9438444924406;

std::string_view trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

// NaN compares unequal to itself, so absence is tested with present() or std::isnan and not with
// ==.
constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
constexpr float kAbsentFloat = std::numeric_limits<float>::quiet_NaN();

// One read track point. Optional values are NaN when absent (a present one is never NaN); the
// values that end in float32 columns are kept as floats.
struct GpxTrackPoint {
    // Milliseconds; derive_segment divides differences by 1000 to get seconds.
    int64_t time = 0;
    double lat = 0.0;
    double lon = 0.0;
    float speed = kAbsentFloat;   // knots
    float course = kAbsentFloat;  // also the heading: a GPX point has no heading of its own
    float elevation = kAbsentFloat;
    float heart_rate = kAbsentFloat;
    float cadence = kAbsentFloat;
    float air_temperature = kAbsentFloat;
    float water_temperature = kAbsentFloat;
    // The point's extension values: entries from here to the next point's first.
    uint32_t extensions_first = 0;
    // Taken as the list's size while the segment is still open, which is the index the segment
    // gets when it closes.
    uint32_t segment = 0;  // index into the segment list
    // Position among the closed track points of the segment, counting rejected ones too.
    uint32_t point = 0;
};

using PointList = std::vector<GpxTrackPoint, LargeBufferAllocator<GpxTrackPoint>>;

bool present(double v) { return !std::isnan(v); }

// std::fmod keeps the sign of its first argument, hence the second step: 725 gives 5, and -90
// stays -90 and becomes 270.
double reduce_course(double course) {
    double c = std::fmod(course, 360.0);
    if (c < 0) c += 360.0;
    return c;
}

std::string count_text(uint32_t n) { return std::to_string(n); }

// Ids of the names the reader acts on; other names are numbered after them.
enum NameId : uint32_t {
    // Ids start at 1 because the name table uses id 0 for a free slot.
    kOtherName = 1,  // every name past the table's bound
    kGpx,
    kMetadata,
    kNameTag,
    kDesc,
    kAuthor,
    kTrk,
    kRte,
    kTrkseg,
    kTrkpt,
    kTime,
    kEle,
    kSpeed,
    kCourse,
    kExtensions,
    kSog,
    kBoatspeed,
    kBoatSpeedUnderscore,
    kCog,
    kHeading,
    kTrack,
    kHr,
    kHeartrate,
    kHeartRateUnderscore,
    kCad,
    kCadence,
    kAtemp,
    kAirtemp,
    kAirTemperature,
    kWtemp,
    kWaterTemperature,
    kFirstFreeName,
};

// The order must match NameId from kGpx on: the name table numbers these strings by position, and
// a swapped pair would make the reader take one element for the other.
constexpr std::array<std::string_view, kFirstFreeName - kGpx> kKnownNames = {
    "gpx",    "metadata",  "name",       "desc",      "author",      "trk",         "rte",
    "trkseg", "trkpt",     "time",       "ele",       "speed",       "course",      "extensions",
    "sog",    "boatspeed", "boat_speed", "cog",       "heading",     "track",       "hr",
    "heartrate", "heart_rate", "cad",    "cadence",   "atemp",       "airtemp",     "air_temperature",
    "wtemp",  "water_temperature",
};

// The extension values read by name, each the first numeric element of its names.
enum ValueList : int { kSpeedList, kCourseList, kHrList, kCadList, kAtempList, kWtempList, kValueLists };

// Several spellings share one list, so an extension speed may be written as speed, sog, boatspeed
// or boat_speed. The result is -1 for a name that feeds no list.
int value_list_of(uint32_t id) {
    switch (id) {
        case kSpeed: case kSog: case kBoatspeed: case kBoatSpeedUnderscore: return kSpeedList;
        case kCourse: case kCog: case kHeading: case kTrack: return kCourseList;
        case kHr: case kHeartrate: case kHeartRateUnderscore: return kHrList;
        case kCad: case kCadence: return kCadList;
        case kAtemp: case kAirtemp: case kAirTemperature: return kAtempList;
        case kWtemp: case kWaterTemperature: return kWtempList;
        default: return -1;
    }
}

// Names that already feed a value list are kept out of the free extension columns; otherwise a
// heartrate element would give an hr column and a heartrate column with the same numbers. The set
// is built from the two tables above on first use, so a name added there is covered here as well.
const std::set<std::string>& extension_exclusions() {
    static const std::set<std::string> names = [] {
        std::set<std::string> out;
        for (uint32_t id = kGpx; id < kFirstFreeName; ++id) {
            if (value_list_of(id) >= 0) out.emplace(kKnownNames[id - kGpx]);
        }
        return out;
    }();
    return names;
}

// The keys of the fixed value columns, and the core keys: an extension of one of these names
// would give a second column of that key.
bool is_fixed_column_key(std::string_view key) {
    // finish_point records a key rejected here, for example an extension named altitude, and
    // leaves its value out of the columns.
    static const std::set<std::string_view> fixed = {"altitude", "sog",         "cog",           "heading",
                                                     "hr",       "cad",         "atemp",         "wtemp",
                                                     "track_index", "segment_index", "point_index"};
    return fixed.count(key) != 0 || is_core_field_key(key);
}

// Names to small ids. The table is bounded (hostile input may carry millions of names): past
// the bound every new name shares kOtherName, and every id fits 16 bits.
class NameTable {
public:
    // An id is handed out while next_id_ is below 65536, so the largest is 65535 and fits the
    // uint16_t stack of open elements.
    static constexpr uint32_t kBound = uint32_t{1} << 16;

    // The slot count must be a power of two, because a hash is reduced to a slot with a mask;
    // grow() doubles it and so keeps this true.
    NameTable() : slots_(256) {
        // next_id_ starts at kGpx, so adding the known names in array order gives each the id of
        // its enumerator.
        for (uint32_t id = kGpx; id < kFirstFreeName; ++id) id_of(kKnownNames[id - kGpx]);
    }

    // Open addressing with linear probing: start at the slot the hash picks and step on until the
    // name or a free slot turns up. The table is kept at most half full, so a free slot always
    // ends the loop.
    uint32_t id_of(std::string_view name) {
        const uint32_t h = hash(name);
        std::size_t i = h & (slots_.size() - 1);
        while (slots_[i].id != 0) {
            const Slot& slot = slots_[i];
            // Hash and length are compared first, so the bytes are looked at for likely matches
            // and the comparison stays inside the stored name.
            if (slot.hash == h && slot.length == name.size() &&
                std::memcmp(arena_.data() + slot.offset, name.data(), name.size()) == 0) {
                return slot.id;
            }
            i = (i + 1) & (slots_.size() - 1);
        }
        // Tested after the lookup, so names stored before a limit was reached keep their own ids.
        // The second limit bounds the stored name text at 4 MiB.
        if (next_id_ >= kBound || arena_.size() + name.size() > kMaxNameBytes) return kOtherName;
        slots_[i] = {next_id_, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(name.size()), h};
        arena_.append(name);
        const uint32_t id = next_id_++;
        // Keeps the load at or below one half: with 256 slots, next_id_ reaching 129 doubles the
        // table.
        if (std::size_t{next_id_} * 2 > slots_.size()) grow();
        return id;
    }

private:
    struct Slot {
        uint32_t id = 0;
        uint32_t offset = 0;
        uint32_t length = 0;
        uint32_t hash = 0;
    };
    static constexpr std::size_t kMaxNameBytes = std::size_t{4} << 20;

    // 32-bit FNV-1a. The cast to uint8_t keeps bytes above 0x7F from being sign-extended into the
    // upper bits.
    static uint32_t hash(std::string_view s) {
        uint32_t h = 2166136261u;
        for (const char c : s) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
        return h;
    }
    void grow() {
        // After the swap, old holds the previous slots and slots_ the empty table of twice the
        // size.
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.id == 0) continue;
            // The stored hash is reused, so no name is read again. The entries are known to
            // differ, so the first free slot will do.
            std::size_t i = slot.hash & (slots_.size() - 1);
            while (slots_[i].id != 0) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    // The names laid end to end. Slots hold offsets and not pointers, since appending may move the
    // buffer.
    std::string arena_;
    uint32_t next_id_ = kGpx;
};

// Derives missing course and speed within one segment (points [begin, end) of `points`).
void derive_segment(PointList& points, std::size_t begin, std::size_t end, uint32_t& derived_sog,
                    uint32_t& derived_cog) {
    // Positions below count from the segment's first point, so no search crosses into another
    // segment. Neighbours are those in document order, not in time order.
    const std::size_t n = end - begin;
    if (n == 0) return;
    auto at = [&](std::size_t k) -> const GpxTrackPoint& { return points[begin + k]; };
    auto same_position = [&](std::size_t a, std::size_t b) { return at(a).lat == at(b).lat && at(a).lon == at(b).lon; };
    // Runs of one position: points inside a run are at distance 0 from each other.
    std::vector<uint32_t, LargeBufferAllocator<uint32_t>> run_first(n);
    std::vector<uint32_t, LargeBufferAllocator<uint32_t>> run_last(n);
    // For positions A A B the run starts are 0 0 2 and the run ends 1 1 2. The searches below jump
    // over a point's own run in one step; without that, a long stop at one position would cost
    // quadratic time.
    for (std::size_t k = 0; k < n; ++k) {
        run_first[k] = k > 0 && same_position(k, k - 1) ? run_first[k - 1] : static_cast<uint32_t>(k);
    }
    for (std::size_t k = n; k-- > 0;) {
        run_last[k] = k + 1 < n && same_position(k, k + 1) ? run_last[k + 1] : static_cast<uint32_t>(k);
    }

    // The derived values as they will be stored, NaN where none was derived.
    std::vector<float, LargeBufferAllocator<float>> courses(n, kAbsentFloat);
    std::vector<float, LargeBufferAllocator<float>> speeds(n, kAbsentFloat);
    for (std::size_t i = 0; i < n; ++i) {
        const GpxTrackPoint& p = at(i);
        // The course is the bearing to the nearest later point at a measurable distance. A point
        // at the end of the track, or in a final stop, has none and takes the bearing from the
        // nearest earlier one instead.
        if (!present(p.course)) {
            std::optional<double> found;
            for (std::size_t j = std::size_t{run_last[i]} + 1; j < n && !found; ++j) {
                const double d = geo::haversine_distance_m(p.lat, p.lon, at(j).lat, at(j).lon);
                // A distance that is not finite ends this direction of the search, and the
                // backward search may still find a course.
                if (!std::isfinite(d)) break;
                // Different coordinates may still be too close for a distance above zero, and such
                // a pair gives no direction.
                if (d == 0.0) continue;
                const double b = geo::initial_bearing_deg(p.lat, p.lon, at(j).lat, at(j).lon);
                if (!std::isnan(b)) found = b;
            }
            // At run_first 0 nothing lies before the point's own run, so there is nothing to
            // search.
            if (!found && i > 0 && run_first[i] > 0) {
                for (std::size_t j = run_first[i]; j-- > 0 && !found;) {
                    const double d = geo::haversine_distance_m(at(j).lat, at(j).lon, p.lat, p.lon);
                    if (!std::isfinite(d)) break;
                    if (d == 0.0) continue;
                    // The bearing runs from the earlier point to this one, so the course still
                    // points the way of travel and not back along it.
                    const double b = geo::initial_bearing_deg(at(j).lat, at(j).lon, p.lat, p.lon);
                    if (!std::isnan(b)) found = b;
                }
            }
            if (found) courses[i] = static_cast<float>(*found);
        }
        if (!present(p.speed)) {
            std::optional<std::pair<double, double>> back;  // speed, dt
            // Times need not rise in document order, so points that are not strictly earlier are
            // passed over until a usable one is found.
            for (std::size_t j = run_first[i]; j-- > 0;) {
                if (at(j).time >= p.time) continue;
                const double d = geo::haversine_distance_m(at(j).lat, at(j).lon, p.lat, p.lon);
                const double dt = static_cast<double>(p.time - at(j).time) / 1000.0;
                // Written as !(d > 0.0) so that a NaN distance is rejected together with zero.
                if (!(d > 0.0) || !std::isfinite(d) || !(dt > 0.0)) continue;
                const double v = d / dt;
                if (!std::isfinite(v)) continue;
                back = std::make_pair(v, dt);
                break;
            }
            std::optional<std::pair<double, double>> fwd;
            for (std::size_t j = std::size_t{run_last[i]} + 1; j < n; ++j) {
                if (at(j).time <= p.time) continue;
                const double d = geo::haversine_distance_m(p.lat, p.lon, at(j).lat, at(j).lon);
                const double dt = static_cast<double>(at(j).time - p.time) / 1000.0;
                if (!(d > 0.0) || !std::isfinite(d) || !(dt > 0.0)) continue;
                const double v = d / dt;
                if (!std::isfinite(v)) continue;
                fwd = std::make_pair(v, dt);
                break;
            }
            std::optional<double> speed;
            // The neighbour closer in time gives the speed, and a tie goes to the earlier one.
            // With 10 m in 5 s behind and 12 m in 3 s ahead, the forward 4 m/s is taken and stored
            // as about 7.78 knots.
            if (back && fwd) {
                speed = fwd->second < back->second ? fwd->first : back->first;
            } else if (back) {
                speed = back->first;
            } else if (fwd) {
                speed = fwd->first;
            }
            // Derived from metres and seconds, so the factor is fixed here and does not depend on
            // the unit of the file's own speeds.
            if (speed) speeds[i] = static_cast<float>(*speed * kMetresPerSecondToKnots);
        }
    }
    // A given speed or course left its entry here at NaN, so this step fills gaps and never
    // replaces a value that was read.
    for (std::size_t i = 0; i < n; ++i) {
        GpxTrackPoint& p = points[begin + i];
        if (!std::isnan(courses[i])) {
            p.course = courses[i];
            saturating_increment(derived_cog);
        }
        if (!std::isnan(speeds[i])) {
            p.speed = speeds[i];
            saturating_increment(derived_sog);
        }
    }
}

struct Segment {
    std::size_t begin = 0;  // [begin, end) of the point list
    std::size_t end = 0;
    // Zero-based index among the tracks that closed.
    uint32_t track = 0;
    // Zero-based index among the closed segments of its track, with those that held no valid point
    // counted too.
    uint32_t segment = 0;
};

// One forward pass over the document: a stack of the open elements (a closing tag closes the
// innermost open element of its name, and the elements opened inside it that are still open;
// those count as never closed), and the elements the reader takes, each read when its
// closing tag comes. Only the text of the track point being read is looked at again, so the
// bytes before it may be released as the pass goes on.
class GpxReader {
public:
    // The text is viewed, not copied, and must stay valid until read() returns. With a null
    // release the scan gives nothing back; otherwise the callback gets an offset below which the
    // reader will not look again.
    GpxReader(std::string_view text, const std::function<void(std::size_t)>* release)
        : text_(text), release_(release) {}

    // False when there is no root element that closes.
    bool read();

    std::string creator;
    std::string version;
    std::string meta_name;
    std::string meta_desc;
    std::string author_name;
    std::string first_track_name;
    std::string first_route_name;
    // Either exactly 1.0 or the metres-per-second factor; read_gpx compares it with 1.0 to name
    // the source unit.
    double speed_factor = kMetresPerSecondToKnots;
    // A closed track point adds one here and one to either valid_points or invalid_points. A point
    // that never closes is not counted.
    uint32_t source_points = 0;
    uint32_t valid_points = 0;
    uint32_t invalid_points = 0;
    PointList points;
    std::vector<Segment> segments;
    std::set<std::string> shadowed_extension_keys;
    std::vector<std::string> extension_keys;  // by id
    // The id is the key's position in extension_keys, given at its first appearance.
    std::map<std::string, uint32_t> extension_key_ids;
    std::vector<std::pair<uint32_t, double>> extension_entries;  // (key id, value), by point

private:
    // The role stands for an element in its place, not for its name: a name element under
    // metadata, author, trk or rte is four different roles.
    enum class Role : uint8_t {
        root, metadata, meta_name, meta_desc, author, author_name, trk, trk_name, rte, rte_name, trkseg, trkpt,
        point_child, extensions,
    };
    enum PointChild : uint8_t { kChildTime, kChildEle, kChildSpeed, kChildCourse, kPointChildren };
    struct Frame {
        Role role;
        uint8_t child = 0;  // which point child
        // One-based depth in the stack of open elements. It tells whether a closing or new element
        // belongs to this frame.
        uint32_t depth = 0;
        std::size_t start = 0;        // offset of the opening tag
        std::size_t inner_begin = 0;  // just after it
    };
    // What a track or segment has added, restored when it turns out never to close.
    struct Mark {
        // List sizes are enough for an undo, because the lists grow at the end alone.
        std::size_t points = 0;
        std::size_t segments = 0;
        std::size_t entries = 0;
        uint32_t source_points = 0;
        uint32_t valid_points = 0;
        uint32_t invalid_points = 0;
    };
    // An element inside the point's extensions (up to a bounded depth).
    struct ExtFrame {
        uint32_t depth = 0;
        uint32_t name = 0;
        uint16_t counted = 0;  // the scope depth its children are read at
        // A value is taken from leaves alone, so an element with any child, even a self-closing
        // one, gives none itself.
        bool has_child = false;
        // An element whose name gives no key is transparent: its children are read at its own
        // scope depth.
        bool key_empty = false;
        std::size_t inner_begin = 0;
        std::string key;
    };
    // Elements without a key do not add to the scope depth, so the frame stack needs a limit of
    // its own.
    static constexpr std::size_t kMaxExtFrames = 2 * kMaxXmlScanDepth;
    static constexpr std::size_t kReleaseStep = std::size_t{1} << 20;

    void open(uint32_t id, const XmlScannedTag& tag);
    void close(const Frame& frame, bool closed, std::size_t close_start);
    void ext_open(uint32_t id, const XmlScannedTag& tag, uint32_t depth);
    void ext_close(uint32_t depth, bool closed, std::size_t close_start);
    void finish_point();
    Mark mark() const {
        return {points.size(), segments.size(), extension_entries.size(), source_points, valid_points, invalid_points};
    }
    // Drops what was added since the mark. Extension key ids stay: a key met just in the dropped
    // part finds no value later, and push_float_column leaves out a column without finite values.
    void restore(const Mark& m) {
        points.resize(m.points);
        segments.resize(m.segments);
        extension_entries.resize(m.entries);
        source_points = m.source_points;
        valid_points = m.valid_points;
        invalid_points = m.invalid_points;
    }
    // Returns a copy, because the view may lie in scratch_, which the next read overwrites.
    std::string inner_text(std::size_t begin, std::size_t end) {
        return std::string(xml_inner_text_view(text_.substr(begin, end - begin), scratch_));
    }
    void maybe_release(std::size_t position);

    std::string_view text_;
    const std::function<void(std::size_t)>* release_;
    std::size_t released_ = 0;
    NameTable names_;
    std::vector<uint16_t> open_;        // names of the open elements, outermost first
    // Lets read() discard a closing tag that matches nothing without walking the stack.
    std::vector<uint32_t> open_count_;  // open elements by name
    std::vector<Frame> frames_;         // the open elements the reader takes, outermost first
    std::vector<Mark> marks_;           // of the open track, then of the open segment
    bool root_seen_ = false;
    bool done_ = false;
    bool root_ok_ = false;
    bool have_metadata_ = false;
    bool have_route_ = false;
    // The element being read and its first children found so far.
    std::string cur_meta_name_, cur_meta_desc_, cur_author_name_, cur_name_;
    // Flags and not a test for empty text, so that a first element which closes empty still counts
    // as the first and later ones are not read.
    bool cur_meta_name_set_ = false, cur_meta_desc_set_ = false, cur_author_set_ = false, cur_name_set_ = false;
    bool cur_author_name_set_ = false;
    uint32_t track_count_ = 0;
    uint32_t segment_count_ = 0;  // within the open track
    uint32_t point_count_ = 0;    // within the open segment
    // Size of points when the segment opened; unchanged at its close when it held no valid point.
    std::size_t segment_begin_ = 0;
    // The open track point.
    std::optional<double> lat_, lon_;
    // Offsets into the text, read when the point closes. The text from the opening tag of the
    // point on must therefore not be released before that.
    std::array<std::pair<std::size_t, std::size_t>, kPointChildren> child_spans_{};
    std::array<bool, kPointChildren> child_set_{};
    // Its extensions: the first that closes is kept.
    bool ext_kept_ = false;
    // Depth of the extensions element being read, 0 when none is open. Elements deeper than it go
    // to ext_open and ext_close.
    uint32_t ext_depth_ = 0;
    std::vector<ExtFrame> ext_frames_;
    // NaN until a number has been found for the list, which is how ext_open knows whether to keep
    // looking.
    std::array<double, kValueLists> ext_list_values_{};
    std::array<uint32_t, kValueLists> ext_list_active_{};  // depth of the element being read, 0 for none
    std::array<std::size_t, kValueLists> ext_list_begin_{};
    std::map<std::string, double> ext_values_;
    std::array<double, kValueLists> kept_list_values_{};
    std::map<std::string, double> kept_values_;
    // Normalised key by name id, so a name repeated at every point is normalised once.
    std::vector<std::optional<std::string>> key_by_name_;
    // Shared by the text and attribute reads: a view returned from one of them may be overwritten
    // by the next, so it must be used or copied first.
    std::string scratch_;
};

// Drives the scan and keeps the stack of open elements. Elements still open when the text runs out
// get no close() call, so a document cut off before the root's closing tag returns false.
bool GpxReader::read() {
    XmlTagScanner scanner(text_);
    XmlScannedTag tag;
    while (!done_ && scanner.next(tag)) {
        if (tag.name.empty()) continue;
        const uint32_t id = names_.id_of(tag.name);
        // Indexed by id. Doubling keeps many new names from causing a resize for each one.
        if (id >= open_count_.size()) open_count_.resize(std::max<std::size_t>(id + 1, open_count_.size() * 2), 0);
        if (tag.closing) {
            // A closing tag without an open element of its name is ignored; unwinding for it would
            // empty the stack.
            if (open_count_[id] == 0) continue;
            // Unwinds to the innermost element of this name. For a trkseg still open when </trk>
            // comes, the first turn closes the segment as unclosed and the second closes the track
            // properly. The count above was not zero, so a match is sure to be found.
            while (true) {
                const uint16_t top = open_.back();
                const uint32_t depth = static_cast<uint32_t>(open_.size());
                const bool closed = top == id;
                // Strictly deeper: the extensions element itself has a frame and is finished by
                // close() below.
                if (ext_depth_ != 0 && depth > ext_depth_) ext_close(depth, closed, tag.start);
                // Most elements on the stack may have no frame; equal depth shows that the
                // innermost frame belongs to this one.
                if (!frames_.empty() && frames_.back().depth == depth) {
                    const Frame frame = frames_.back();
                    frames_.pop_back();
                    close(frame, closed, tag.start);
                }
                open_.pop_back();
                --open_count_[top];
                if (closed) break;
            }
            if (release_ != nullptr && tag.end > released_ + kReleaseStep) maybe_release(tag.end);
            continue;
        }
        // Called before the push, because open() takes the element's depth as the stack size plus
        // one.
        open(id, tag);
        // A self-closing element never enters the stack; where the reader takes it, open() closes
        // it at once.
        if (!tag.self_closing) {
            open_.push_back(static_cast<uint16_t>(id));
            ++open_count_[id];
        }
    }
    return root_ok_;
}

void GpxReader::maybe_release(std::size_t position) {
    // Everything before the first open element whose text is still to be read.
    std::size_t keep = position;
    // The skipped roles are containers whose own text is never read as a whole. Frames run
    // outermost first, so the first other one, such as an open name or track point, has the lowest
    // offset still needed.
    for (const Frame& f : frames_) {
        if (f.role != Role::root && f.role != Role::trk && f.role != Role::trkseg && f.role != Role::metadata &&
            f.role != Role::author && f.role != Role::rte) {
            keep = f.start;
            break;
        }
    }
    // Tested again, because an open element may hold keep far behind position. Releases thus come
    // in steps of more than 1 MiB and not at every closing tag.
    if (keep > released_ + kReleaseStep) {
        (*release_)(keep);
        released_ = keep;
    }
}

void GpxReader::open(uint32_t id, const XmlScannedTag& tag) {
    const uint32_t depth = static_cast<uint32_t>(open_.size()) + 1;  // the element's depth
    // Elements before the first gpx are put on the stack but otherwise ignored, so the root may
    // sit below another element, and its frame carries that real depth.
    if (!root_seen_) {
        if (id != kGpx) return;
        root_seen_ = true;
        creator = xml_attribute_value(tag.text, "creator").value_or(std::string());
        version = xml_attribute_value(tag.text, "version").value_or(std::string());
        speed_factor = gpx_creator_uses_knots(creator) ? 1.0 : kMetresPerSecondToKnots;
        // A self-closing root is complete and ends the scan; read_gpx then reports that there are
        // no valid points.
        if (tag.self_closing) {
            done_ = root_ok_ = true;
            return;
        }
        frames_.push_back({Role::root, 0, depth, tag.start, tag.end});
        return;
    }
    if (ext_depth_ != 0 && depth > ext_depth_) {
        ext_open(id, tag, depth);
        return;
    }
    // Looks at direct children of the innermost taken element alone. A name inside some other
    // element of a track is two levels down and does not become the track's name.
    if (frames_.empty() || frames_.back().depth + 1 != depth) return;
    const Role parent = frames_.back().role;
    std::optional<Frame> frame;
    const auto make = [&](Role role, uint8_t child = 0) { frame = Frame{role, child, depth, tag.start, tag.end}; };
    switch (parent) {
        case Role::root:
            // have_metadata_ is set on closing, so a metadata element that never closes does not
            // keep a later one from being read.
            if (id == kMetadata && !have_metadata_) {
                make(Role::metadata);
                cur_meta_name_.clear();
                cur_meta_desc_.clear();
                cur_author_name_.clear();
                cur_meta_name_set_ = cur_meta_desc_set_ = cur_author_set_ = false;
            } else if (id == kTrk) {
                make(Role::trk);
                // Taken before the track adds anything, so close() can undo it whole. The mark of
                // a segment goes on top and is popped first.
                marks_.push_back(mark());
                segment_count_ = 0;
                // Cleared so that a track without a name does not inherit the previous one. Tracks
                // and routes can share this buffer, since both are direct children of the root and
                // never open together.
                cur_name_.clear();
                cur_name_set_ = false;
            } else if (id == kRte && !have_route_) {
                make(Role::rte);
                cur_name_.clear();
                cur_name_set_ = false;
            }
            break;
        case Role::metadata:
            if (id == kNameTag && !cur_meta_name_set_) make(Role::meta_name);
            else if (id == kDesc && !cur_meta_desc_set_) make(Role::meta_desc);
            else if (id == kAuthor && !cur_author_set_) {
                make(Role::author);
                cur_author_name_set_ = false;
            }
            break;
        case Role::author:
            if (id == kNameTag && !cur_author_name_set_) make(Role::author_name);
            break;
        case Role::trk:
            if (id == kNameTag && !cur_name_set_) make(Role::trk_name);
            else if (id == kTrkseg) {
                make(Role::trkseg);
                marks_.push_back(mark());
                point_count_ = 0;
                segment_begin_ = points.size();
            }
            break;
        case Role::rte:
            if (id == kNameTag && !cur_name_set_) make(Role::rte_name);
            break;
        case Role::trkseg:
            if (id == kTrkpt) {
                make(Role::trkpt);
                // The latitude becomes a number before the longitude is read, because both reads
                // may use scratch_.
                const auto lat_text = xml_attribute_view(tag.text, "lat", scratch_);
                lat_.reset();
                if (lat_text) lat_ = xml_number_text(*lat_text);
                const auto lon_text = xml_attribute_view(tag.text, "lon", scratch_);
                lon_.reset();
                if (lon_text) lon_ = xml_number_text(*lon_text);
                child_set_.fill(false);
                ext_kept_ = false;
            }
            break;
        case Role::trkpt: {
            int child = -1;
            if (id == kTime) child = kChildTime;
            else if (id == kEle) child = kChildEle;
            else if (id == kSpeed) child = kChildSpeed;
            else if (id == kCourse) child = kChildCourse;
            // The flag is set when the child closes, so the first time, ele, speed or course that
            // closes is used and later ones are passed over.
            if (child >= 0 && !child_set_[child]) {
                make(Role::point_child, static_cast<uint8_t>(child));
            } else if (id == kExtensions && !ext_kept_) {
                make(Role::extensions);
                ext_frames_.clear();
                ext_list_values_.fill(kAbsent);
                ext_list_active_.fill(0);
                ext_values_.clear();
            }
            break;
        }
        default:
            break;
    }
    if (!frame) return;
    // The text of such an element is empty, as its inner start and its end are both tag.end. A
    // self-closing track point goes through finish_point and, having no time, counts as invalid.
    if (tag.self_closing) {
        close(*frame, true, tag.end);
        return;
    }
    // Set after the self-closing case, since no closing tag would come to reset it.
    if (frame->role == Role::extensions) ext_depth_ = depth;
    frames_.push_back(*frame);
}

// Finishes a taken element. With closed false it was cut off by the closing tag of an outer
// element, and then whatever it collected is dropped and does not block a later element of the
// same role.
void GpxReader::close(const Frame& f, bool closed, std::size_t close_start) {
    switch (f.role) {
        case Role::root:
            // A root closed by an outer element's tag never closes.
            done_ = true;
            root_ok_ = closed;
            break;
        case Role::metadata:
            if (closed && !have_metadata_) {
                have_metadata_ = true;
                meta_name = cur_meta_name_;
                meta_desc = cur_meta_desc_;
                author_name = cur_author_name_;
            }
            break;
        case Role::meta_name:
            if (closed) cur_meta_name_ = inner_text(f.inner_begin, close_start), cur_meta_name_set_ = true;
            break;
        case Role::meta_desc:
            if (closed) cur_meta_desc_ = inner_text(f.inner_begin, close_start), cur_meta_desc_set_ = true;
            break;
        case Role::author:
            if (closed) cur_author_set_ = true;
            // The name may have been read in full before the author was cut off; without this it
            // would pass to the metadata.
            if (!closed) cur_author_name_.clear();
            break;
        case Role::author_name:
            if (closed) cur_author_name_ = inner_text(f.inner_begin, close_start), cur_author_name_set_ = true;
            break;
        case Role::trk_name:
        case Role::rte_name:
            if (closed) cur_name_ = inner_text(f.inner_begin, close_start), cur_name_set_ = true;
            break;
        case Role::trk:
            if (closed) {
                // Taken from the first track that closes, even when it has no name; a later
                // track's name is not used in its place.
                if (track_count_ == 0) first_track_name = cur_name_;
                saturating_increment(track_count_);
            } else {
                restore(marks_.back());
            }
            marks_.pop_back();
            break;
        case Role::rte:
            if (closed) {
                have_route_ = true;
                first_route_name = cur_name_;
            }
            break;
        case Role::trkseg:
            if (closed) {
                // An empty segment gets no entry but still raises segment_count_, so the index
                // keeps to the document: with an empty first segment, the points of the second
                // carry index 1.
                if (points.size() > segment_begin_) {
                    segments.push_back({segment_begin_, points.size(), track_count_, segment_count_});
                }
                saturating_increment(segment_count_);
            } else {
                // Removes the points along with the segment, so a point left in the list always
                // belongs to a listed segment and read_gpx can look it up by index.
                restore(marks_.back());
            }
            marks_.pop_back();
            break;
        case Role::trkpt:
            if (closed) finish_point();
            break;
        case Role::point_child:
            if (closed) {
                child_spans_[f.child] = {f.inner_begin, close_start};
                child_set_[f.child] = true;
            }
            break;
        case Role::extensions:
            // Reset first, so that the next elements of the point go through open() again and not
            // to the extension reader.
            ext_depth_ = 0;
            ext_frames_.clear();
            if (closed && !ext_kept_) {
                ext_kept_ = true;
                kept_list_values_ = ext_list_values_;
                // The old contents come back in ext_values_ and are cleared below.
                kept_values_.swap(ext_values_);
            }
            ext_values_.clear();
            break;
    }
}

// Follows two readings at once: the value lists, found by name at whatever depth, and the numeric
// leaves, which become columns of their own under their key.
void GpxReader::ext_open(uint32_t id, const XmlScannedTag& tag, uint32_t depth) {
    // Values by name: the first element of a list's names whose text is a number, not looking
    // inside one that is being read.
    const int list = value_list_of(id);
    // One element at a time is followed for a list, and the search stops at the first number. An
    // hr inside an open heartrate is not looked at, but a sibling is tried when the first held no
    // number.
    if (list >= 0 && !tag.self_closing && ext_list_active_[list] == 0 && std::isnan(ext_list_values_[list])) {
        ext_list_active_[list] = depth;
        ext_list_begin_[list] = tag.end;
    }
    // Numeric leaves: read in scopes of elements with a key, passing over what lies deeper than
    // the scope depth bound.
    uint16_t counted = 1;
    if (depth != ext_depth_ + 1) {
        // A parent without a frame was itself passed over, so its children are too.
        if (ext_frames_.empty() || ext_frames_.back().depth + 1 != depth) return;  // not read
        ExtFrame& parent = ext_frames_.back();
        // Set before the tests below, so a child that is not read still stops its parent from
        // counting as a leaf.
        parent.has_child = true;
        if (!parent.key_empty && parent.counted >= kMaxXmlScanDepth) return;  // passed over whole
        // In extensions > TrackPointExtension > hr the wrapper is read at 1 and hr at 2, if both
        // names give a key.
        counted = static_cast<uint16_t>(parent.counted + (parent.key_empty ? 0 : 1));
    }
    if (tag.self_closing || ext_frames_.size() >= kMaxExtFrames) return;
    ExtFrame frame;
    frame.depth = depth;
    frame.name = id;
    frame.counted = counted;
    frame.inner_begin = tag.end;
    // This id stands for many names, so the key must not be cached under it.
    if (id == kOtherName) {
        frame.key = normalize_field_key(tag.name);
    } else {
        if (id >= key_by_name_.size()) key_by_name_.resize(id + 1);
        if (!key_by_name_[id]) key_by_name_[id] = normalize_field_key(tag.name);
        frame.key = *key_by_name_[id];
    }
    frame.key_empty = frame.key.empty();
    ext_frames_.push_back(std::move(frame));
}

void GpxReader::ext_close(uint32_t depth, bool closed, std::size_t close_start) {
    for (int list = 0; list < kValueLists; ++list) {
        // Depth identifies the element: one element at most is open at a given depth.
        if (ext_list_active_[list] != depth) continue;
        ext_list_active_[list] = 0;
        // The list is free again but has no value, so a later element can still supply it.
        if (!closed) continue;
        const std::string_view inner = text_.substr(ext_list_begin_[list], close_start - ext_list_begin_[list]);
        if (const auto number = finite_number_cell(read_xml_text_content(inner))) ext_list_values_[list] = *number;
    }
    if (ext_frames_.empty() || ext_frames_.back().depth != depth) return;
    ExtFrame frame = std::move(ext_frames_.back());
    ext_frames_.pop_back();
    // Only a closed leaf with a key can give a value.
    if (!closed || frame.has_child || frame.key_empty) return;
    // The first number found for a key stays; later elements with the same key are ignored.
    if (extension_exclusions().count(frame.key) != 0 || ext_values_.count(frame.key) != 0) return;
    const std::string_view inner = text_.substr(frame.inner_begin, close_start - frame.inner_begin);
    if (const auto number = finite_number_cell(read_xml_text_content(inner))) ext_values_.emplace(frame.key, *number);
}

// Checks the point once it has closed, merges its own values with those of its kept extensions and
// appends it. A rejected point changes the counters alone.
void GpxReader::finish_point() {
    saturating_increment(source_points);
    // Taken before the checks, so a rejected point leaves a gap: valid, invalid, valid gives point
    // indexes 0 and 2.
    const uint32_t index = point_count_;
    saturating_increment(point_count_);
    // The limits themselves pass: latitude 90 and longitude 180 are accepted.
    if (!lat_ || !lon_ || std::fabs(*lat_) > 90.0 || std::fabs(*lon_) > 180.0) {
        saturating_increment(invalid_points);
        return;
    }
    const auto child_text = [&](int child) {
        const auto [b, e] = child_spans_[child];
        return xml_inner_text_view(text_.substr(b, e - b), scratch_);
    };
    const std::optional<int64_t> time =
        child_set_[kChildTime] ? text::parse_iso_datetime_ms(child_text(kChildTime)) : std::nullopt;
    if (!time) {
        saturating_increment(invalid_points);
        return;
    }
    const auto child_number = [&](int child) {
        // The text is turned into a number at once, as the next call may overwrite scratch_.
        return child_set_[child] ? xml_number_text(child_text(child)).value_or(kAbsent) : kAbsent;
    };
    GpxTrackPoint point;
    point.time = *time;
    point.lat = *lat_;
    point.lon = *lon_;
    point.segment = static_cast<uint32_t>(segments.size());
    point.point = index;
    point.elevation = static_cast<float>(child_number(kChildEle));
    double speed = child_number(kChildSpeed);
    double course = kAbsent;
    if (const double c = child_number(kChildCourse); present(c)) course = reduce_course(c);
    // Read before entries are added below, and set for points without extensions as well, because
    // it also ends the range of the point before.
    point.extensions_first = static_cast<uint32_t>(extension_entries.size());
    if (ext_kept_) {
        // The point's own speed and course come first; an extension value just fills a gap.
        if (!present(speed)) speed = kept_list_values_[kSpeedList];
        if (!present(course) && present(kept_list_values_[kCourseList])) course = reduce_course(kept_list_values_[kCourseList]);
        // An absent value is NaN and stays NaN in the cast, so no test is needed.
        point.heart_rate = static_cast<float>(kept_list_values_[kHrList]);
        point.cadence = static_cast<float>(kept_list_values_[kCadList]);
        point.air_temperature = static_cast<float>(kept_list_values_[kAtempList]);
        point.water_temperature = static_cast<float>(kept_list_values_[kWtempList]);
        for (auto& [key, value] : kept_values_) {
            if (is_fixed_column_key(key)) {
                shadowed_extension_keys.insert(key);
                continue;
            }
            // For a known key emplace changes nothing and returns the id it already has.
            auto [it, added] = extension_key_ids.emplace(key, static_cast<uint32_t>(extension_keys.size()));
            if (added) extension_keys.push_back(key);
            extension_entries.emplace_back(it->second, value);
        }
        kept_values_.clear();
    }
    // Applied after the merge, so a speed from an extension is taken to be in the same unit as the
    // point's own.
    if (present(speed)) speed *= speed_factor;
    point.speed = static_cast<float>(speed);
    point.course = static_cast<float>(course);
    points.push_back(point);
    saturating_increment(valid_points);
}

// A float32 value column of the rows in `order`, pushed when at least one value is finite.
template <typename Order, typename Get>
void push_float_column(std::string key, const PointList& points, const Order& order, Get&& get,
                       std::vector<std::string>& value_keys, std::vector<sw2::Sw2ValueColumnBytes>& value_columns) {
    const std::size_t rows = order.size();
    sw2::Sw2ValueColumnBytes column;
    // The column is written in full before it is known whether it will be kept.
    column.bytes.resize(rows * sizeof(float));
    uint8_t* out = column.bytes.data();
    bool any = false;
    for (std::size_t r = 0; r < rows; ++r) {
        float f = get(points[order[r]], order[r]);
        // Writes one and the same NaN for every absent value, whatever bits the input NaN had.
        if (std::isnan(f)) f = kAbsentFloat;
        any = any || std::isfinite(f);
        std::memcpy(out + r * sizeof f, &f, sizeof f);
    }
    // Key and column are both left out, so the two lists stay in step.
    if (!any) return;
    // Copied here, because the same string is moved into value_keys below.
    column.key = key;
    column.type = std::string(sw2::kSw2ScalarFloat32);
    column.length = static_cast<uint32_t>(rows);
    value_keys.push_back(std::move(key));
    value_columns.push_back(std::move(column));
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
    // Without a slash, find returns npos and the whole rest is the host.
    const std::string_view host = rest.substr(0, rest.find('/'));
    if (host == knots_host) return true;
    // The exact length rules out longer hosts that merely contain the name, and it makes sure the
    // cut at 4 is within the string.
    return host.size() == knots_host.size() + 4 && host.substr(0, 4) == "www." && host.substr(4) == knots_host;
}

namespace {

Result<NativeImportParseResult> read_gpx(std::string_view text, const std::function<void(std::size_t)>* release,
                                         std::vector<uint8_t>* owned, std::string_view file_name,
                                         std::optional<json::Value> metadata_patch) {
    GpxReader reader(text, release);
    if (!reader.read()) return err(std::string("Invalid GPX root element."));
    // The text is read: owned bytes go now.
    if (owned != nullptr) std::vector<uint8_t>().swap(*owned);
    const std::string& creator = reader.creator;
    const std::string& version = reader.version;
    const std::string speed_unit = reader.speed_factor == 1.0 ? "knots" : "m/s";
    std::string title = "No Title";
    // In order of preference; a name of nothing but white space counts as missing.
    for (const std::string* candidate : {&reader.meta_name, &reader.first_track_name, &reader.first_route_name}) {
        if (!trim(*candidate).empty()) {
            title = std::string(trim(*candidate));
            break;
        }
    }
    std::vector<std::string> comment_parts;
    if (!trim(creator).empty()) comment_parts.push_back("Creator: " + std::string(trim(creator)));
    if (!trim(version).empty()) comment_parts.push_back("GPX: " + std::string(trim(version)));
    if (!trim(reader.author_name).empty()) comment_parts.push_back("Author: " + std::string(trim(reader.author_name)));
    if (!trim(reader.meta_desc).empty()) comment_parts.emplace_back(trim(reader.meta_desc));
    std::string comments;
    for (std::size_t i = 0; i < comment_parts.size(); ++i) {
        if (i > 0) comments += " | ";
        comments += comment_parts[i];
    }
    const FileNameIdentity facts = file_name_identity(file_name);

    PointList& points = reader.points;
    const uint32_t source_points = reader.source_points;
    const uint32_t valid_points = reader.valid_points;
    const uint32_t invalid_points = reader.invalid_points;
    if (points.empty()) {
        return err("GPX has no valid track points: source points=" + count_text(source_points) +
                   ", invalid core points=" + count_text(invalid_points) + ".");
    }

    // Derived speed and course, per segment.
    uint32_t derived_sog = 0;
    uint32_t derived_cog = 0;
    // Must come before the sorting, since the segment ranges are positions in document order.
    for (const Segment& seg : reader.segments) derive_segment(points, seg.begin, seg.end, derived_sog, derived_cog);

    // Row numbers are sorted and the points stay put: the end of a point's extension entries is
    // read from the point that follows it in the document.
    std::vector<uint32_t, LargeBufferAllocator<uint32_t>> order(points.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    const auto earlier = [&](uint32_t a, uint32_t b) { return points[a].time < points[b].time; };
    // The stable sort keeps points of equal time in document order. Equal neighbours count as
    // sorted, so an ordinary track skips the sort.
    if (!std::is_sorted(order.begin(), order.end(), earlier)) std::stable_sort(order.begin(), order.end(), earlier);
    uint32_t missing_sog_or_cog = 0;
    // Counted after the derivation, so these are the points for which neither the file nor the
    // neighbours gave a speed or a course.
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
            // A double holds whole milliseconds exactly up to 2^53.
            const double time = static_cast<double>(p.time);
            std::memcpy(ts.data() + r * sizeof(double), &time, sizeof(double));
            std::memcpy(lat.data() + r * sizeof(double), &p.lat, sizeof(double));
            std::memcpy(lon.data() + r * sizeof(double), &p.lon, sizeof(double));
        }
    }
    const std::vector<Segment>& segments = reader.segments;
    // The order of the calls below is the order of the columns and of schema_columns.
    auto column = [&](std::string key, auto&& get) {
        push_float_column(std::move(key), points, order, get, result.schema_columns, result.value_columns);
    };
    column("altitude", [](const GpxTrackPoint& p, uint32_t) { return p.elevation; });
    column("sog", [](const GpxTrackPoint& p, uint32_t) { return p.speed; });
    column("cog", [](const GpxTrackPoint& p, uint32_t) { return p.course; });
    column("heading", [](const GpxTrackPoint& p, uint32_t) { return p.course; });
    column("hr", [](const GpxTrackPoint& p, uint32_t) { return p.heart_rate; });
    column("cad", [](const GpxTrackPoint& p, uint32_t) { return p.cadence; });
    column("atemp", [](const GpxTrackPoint& p, uint32_t) { return p.air_temperature; });
    column("wtemp", [](const GpxTrackPoint& p, uint32_t) { return p.water_temperature; });
    column("track_index", [&](const GpxTrackPoint& p, uint32_t) { return static_cast<float>(segments[p.segment].track); });
    column("segment_index",
           [&](const GpxTrackPoint& p, uint32_t) { return static_cast<float>(segments[p.segment].segment); });
    column("point_index", [](const GpxTrackPoint& p, uint32_t) { return static_cast<float>(p.point); });
    // One column per extension key, in byte order of the keys.
    const auto& entries = reader.extension_entries;
    for (const auto& [key, id] : reader.extension_key_ids) {
        const uint32_t key_id = id;
        column(key, [&](const GpxTrackPoint& p, uint32_t index) {
            // Uses the position in the document, not the row. With first entries 0, 2, 2 and three
            // entries in all, the first point has entries 0 and 1, the second none and the third
            // entry 2.
            const std::size_t last = index + 1 < points.size() ? points[index + 1].extensions_first : entries.size();
            for (std::size_t e = p.extensions_first; e < last; ++e) {
                // A key occurs at most once in a point's range, because its values came from a
                // map.
                if (entries[e].first == key_id) return static_cast<float>(entries[e].second);
            }
            return kAbsentFloat;
        });
    }

    // The earliest and latest points in time, which need not be the first and last in the
    // document. The list is not empty, as that case returned above.
    const GpxTrackPoint& first = points[order.front()];
    const GpxTrackPoint& last = points[order.back()];
    json::Value gpx_meta = json::Value::object();
    gpx_meta.set("creator", json::Value::string(creator));
    gpx_meta.set("version", json::Value::string(version));
    gpx_meta.set("sourceSpeedUnit", json::Value::string(speed_unit));
    gpx_meta.set("hasTrack", json::Value::boolean(true));
    // Track points are the only points read from the file, so both counts are the same.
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
    if (facts.boat_number) header_lines.as_array().push_back(json::Value::string("#Boat:" + std::to_string(*facts.boat_number)));
    meta.set("headerLines", std::move(header_lines));
    meta.set("teamName", json::Value::string(facts.team_name));
    // The key is set even without a boat number in the file name, then with a default Value.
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
    // The patch goes on last, over the finished metadata.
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
    diagnostics.set("valueColumns", json::Value::unsigned_integer(result.value_columns.size()));
    // The key is present in the diagnostics just when something was skipped.
    if (!reader.shadowed_extension_keys.empty()) {
        // Extensions named like a fixed column: the fixed column is kept, the extension skipped.
        json::Value keys = json::Value::array();
        for (const std::string& key : reader.shadowed_extension_keys) keys.as_array().push_back(json::Value::string(key));
        diagnostics.set("skippedExtensionKeys", std::move(keys));
    }
    result.diagnostics = std::move(diagnostics);
    return result;
}

}  // namespace

// The caller keeps its bytes, so nothing is released during the scan or freed after it.
Result<NativeImportParseResult> parse_gpx_import(const std::vector<uint8_t>& bytes, std::string_view file_name,
                                                 std::optional<json::Value> metadata_patch) {
    if (bytes.empty()) return err(std::string("GPX import bytes are empty."));
    std::string storage;
    // The view may lie in storage, so storage has to outlive the parse.
    const std::string_view text = utf8_source_view(bytes, storage);
    return read_gpx(text, nullptr, nullptr, file_name, std::move(metadata_patch));
}

// Takes over the bytes so that their memory can go while the text is being read and the rest
// before the columns are built. The caller's vector must not be relied on afterwards.
Result<NativeImportParseResult> parse_gpx_import(std::vector<uint8_t>&& bytes, std::string_view file_name,
                                                 std::optional<json::Value> metadata_patch) {
    if (bytes.empty()) return err(std::string("GPX import bytes are empty."));
    std::string storage;
    const std::string_view text = utf8_source_view(bytes, storage);
    // Equal pointers show which buffer the text lies in, and so which one may be released.
    if (text.data() == storage.data()) {
        // A lossy copy is read: the bytes are not needed any more.
        std::vector<uint8_t>().swap(bytes);
        PagesGivenBack read(storage.data());
        const std::function<void(std::size_t)> release = [&storage, &read](std::size_t upto) {
            read.upto(storage.data() + upto);
        };
        // No owned vector is passed, as the bytes are gone already; storage lives until this
        // function returns.
        return read_gpx(text, &release, nullptr, file_name, std::move(metadata_patch));
    }
    PagesGivenBack read(bytes.data());
    const std::function<void(std::size_t)> release = [&bytes, &read](std::size_t upto) { read.upto(bytes.data() + upto); };
    // Here the text lies in bytes, so read_gpx gets the vector and frees it once the scan is done.
    return read_gpx(text, &release, &bytes, file_name, std::move(metadata_patch));
}

}  // namespace tillerwise::core::imports
