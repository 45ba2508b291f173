/*
 * Turns the bytes of a log into a VtkDecodedLog in several passes. The first scan decides whether
 * the log is an RTK log, and a second one counts the probable trackpoints to size the columns. The
 * main walk then decodes record by record: valid trackpoints become dense rows, while the other
 * records become events that remember the row they arrived at. Once the row count is known,
 * align_vtk_events gives the events rows and writes them as change series.
 * derive_vtk_start_line_columns reads those series back to compute the line geometry, so it must
 * run after the alignment.
 */
#include "imports/vtk/vtk_records.hpp"

#include "base/bit_cast.hpp"
#include "base/le_bytes.hpp"
#include "base/saturating.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <unordered_map>
#include <unordered_set>

namespace tillerwise::core::imports {

namespace {

// One known record kind. `kind` is the protobuf field number that wraps the record in its payload,
// and `known_fields` decides which inner fields must be varints and land in VtkRecord::fields.
// Fields outside the mask count as unknown.
struct KindInfo {
    uint32_t kind;
    VtkRecordType type;
    uint32_t known_fields;  // bit n: field n is a field of the kind
};

// The masks follow the bit rule of KindInfo: 0x6 stands for fields 1 and 2, and 0xE7E for fields 1
// to 6 and 9 to 11, so fields 7 and 8 of kind 5 are treated as unknown. The highest field set here
// is 14; a higher one would also need room in VtkRecord::fields.
constexpr KindInfo kKinds[] = {
    {1, VtkRecordType::trackpoint, 0xFFE},        {2, VtkRecordType::timer_event, 0x6},
    {5, VtkRecordType::mark_observation, 0xE7E},  {16, VtkRecordType::button_event, 0x2},
    {17, VtkRecordType::hardware_description, 0x1E}, {18, VtkRecordType::magnetic_declination, 0x2},
    {26, VtkRecordType::rtk_session, 0x5DE},      {27, VtkRecordType::rtk_status, 0x3FE},
    {28, VtkRecordType::start_snapshot, 0x7FFE},  {29, VtkRecordType::start_gun_announcement, 0x2},
};

// Null is the normal answer for a kind outside the table, and the caller then takes the
// unknown-record path.
const KindInfo* kind_info(uint32_t kind) {
    for (const KindInfo& info : kKinds) {
        if (info.kind == kind) return &info;
    }
    return nullptr;
}

std::string wrong_wire_type(uint32_t field, uint8_t wire, int expected) {
    return "VTK protobuf field " + std::to_string(field) + " has wire type " + std::to_string(wire) + ", expected " +
           std::to_string(expected) + ".";
}

constexpr const char* kFieldZero = "VTK protobuf field number 0 is invalid.";

struct Tag {
    uint32_t field;
    uint8_t wire;
};

// Splits a protobuf tag: the low three bits are the wire type and the rest is the field number.
// Tag 0x0A, for instance, gives field 1 with wire type 2. Field number 0 is not refused here, so
// the callers check for it.
Result<Tag> read_tag(VtkCursor& cursor) {
    auto tag = read_vtk_varint(cursor);
    if (!tag) return err(std::move(tag).error());
    return Tag{static_cast<uint32_t>(*tag >> 3), static_cast<uint8_t>(*tag & 7)};
}

// Wire types 0, 1 and 5 are the varint, the fixed 64-bit and the fixed 32-bit value. Their values
// can be retained as numbers; the other wire types go to skip_vtk_field.
bool scalar_wire(uint8_t w) { return w == 0 || w == 1 || w == 5; }

// Decodes the body of a kind in the table. A known field that appears twice keeps its last value,
// as protobuf prescribes for scalars, whereas repeated unknown scalars are all appended to
// `retained`. The counters are updated along the way, so a body that fails halfway has already
// changed them.
Result<VtkRecord> decode_known_body(std::span<const uint8_t> body, const KindInfo& info, VtkPayloadCounters& counters) {
    VtkRecord record;
    record.type = info.type;
    record.kind = info.kind;
    VtkCursor cursor{body};
    while (!cursor.at_end()) {
        auto tag = read_tag(cursor);
        if (!tag) return err(std::move(tag).error());
        if (tag->field == 0) return err(kFieldZero);
        // The test against 32 comes first because shifting a 32-bit mask by 32 or more is
        // undefined. A field number such as 40 therefore goes straight to the unknown branch.
        if (tag->field < 32 && (info.known_fields >> tag->field & 1u) != 0) {
            if (tag->wire != 0) return err(wrong_wire_type(tag->field, tag->wire, 0));
            auto v = read_vtk_varint(cursor);
            if (!v) return err(std::move(v).error());
            record.fields[tag->field] = *v;
            continue;
        }
        saturating_increment(counters.unknown_fields);
        if (scalar_wire(tag->wire)) {
            auto scalar = read_vtk_scalar_field(cursor, tag->field, tag->wire);
            if (!scalar) return err(std::move(scalar).error());
            record.retained.push_back(*scalar);
            saturating_increment(counters.retained_unknown_scalar_fields);
        } else {
            auto skipped = skip_vtk_field(cursor, tag->wire);
            if (!skipped) return err(std::move(skipped).error());
        }
    }
    return record;
}

// Decodes the body of a kind outside the table. With no field list to check against, scalars are
// retained under their field numbers and the rest is skipped. The inner fields do not raise
// `unknown_fields`; the caller has counted the wrapping field once.
Result<VtkRecord> decode_unknown_body(std::span<const uint8_t> body, uint32_t kind, VtkPayloadCounters& counters) {
    VtkRecord record;
    record.type = VtkRecordType::unknown;
    record.kind = kind;
    VtkCursor cursor{body};
    while (!cursor.at_end()) {
        auto tag = read_tag(cursor);
        if (!tag) return err(std::move(tag).error());
        if (tag->field == 0) return err(kFieldZero);
        if (scalar_wire(tag->wire)) {
            auto scalar = read_vtk_scalar_field(cursor, tag->field, tag->wire);
            if (!scalar) return err(std::move(scalar).error());
            record.retained.push_back(*scalar);
        } else {
            auto skipped = skip_vtk_field(cursor, tag->wire);
            if (!skipped) return err(std::move(skipped).error());
        }
    }
    saturating_increment(counters.retained_unknown_scalar_fields,
                         saturating_cast<uint32_t>(record.retained.size()));
    return record;
}

// Walks the u16-framed record stream, calling `visit(payload)` for each record until it answers
// true (stop) or fails.
template <typename Visit>
Status<std::string> walk_vtk_stream(std::span<const uint8_t> bytes, Visit&& visit) {
    // Offsets are 64-bit so that adding the prefix and a length of up to 65535 cannot wrap before
    // it is compared with the size.
    const uint64_t size = bytes.size();
    uint64_t offset = 0;
    while (offset < size) {
        if (offset + 2 > size) return err("Truncated VTK record length prefix at byte " + std::to_string(offset) + ".");
        // The length is little-endian: bytes 0x2C 0x01 give 0x012C, or 300. A length of 0 is
        // allowed and hands `visit` an empty payload.
        const uint64_t n = static_cast<uint64_t>(bytes[offset]) | static_cast<uint64_t>(bytes[offset + 1]) << 8;
        if (offset + 2 + n > size) {
            return err("Truncated VTK record payload at byte " + std::to_string(offset + 2) + ", length " +
                       std::to_string(n) + ".");
        }
        auto stop = visit(bytes.subspan(static_cast<std::size_t>(offset + 2), static_cast<std::size_t>(n)));
        if (!stop) return err(std::move(stop).error());
        if (*stop) return unit;
        offset += 2 + n;
    }
    return unit;
}

// The comparisons reject coordinates outside the globe, and the last test rejects exactly 0/0,
// which is also what a trackpoint gets when its latitude and longitude fields are missing. A point
// with just one zero coordinate passes.
bool valid_position(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 && std::fabs(lon) <= 180 &&
           !(lat == 0 && lon == 0);
}

// Reads one fix from three fields of a record: seconds to milliseconds, and signed 1e-7 degrees to
// degrees, so 515000000 becomes 51.5. If one of the three is missing, the fix is returned as
// constructed. A fix with an unusable position keeps its numbers, so callers must look at `valid`.
VtkFix fix_from(const VtkRecord& r, int time_field, int lat_field, int lon_field) {
    VtkFix fix;
    if (!r.fields[time_field] || !r.fields[lat_field] || !r.fields[lon_field]) return fix;
    fix.lat = vtk_s32(*r.fields[lat_field]) / 10'000'000.0;
    fix.lon = vtk_s32(*r.fields[lon_field]) / 10'000'000.0;
    fix.ts = static_cast<uint64_t>(vtk_u32(*r.fields[time_field])) * 1000;
    fix.valid = valid_position(fix.lat, fix.lon);
    return fix;
}

// Needs the gun time (field 1) and the bow distance (field 3); without either there is no
// snapshot, although the walk still records the event. The two line ends and the boat may each be
// missing without dropping the snapshot.
std::optional<VtkStartSnapshot> derive_vtk_start_snapshot(const VtkRecord& r) {
    if (!r.fields[1] || !r.fields[3]) return std::nullopt;
    VtkStartSnapshot s;
    s.gun_time = static_cast<uint64_t>(vtk_u32(*r.fields[1])) * 1000;
    s.port = fix_from(r, 12, 13, 14);
    s.stbd = fix_from(r, 9, 10, 11);
    // The boat fix has no time of its own; it is stamped with the gun time.
    if (r.fields[7] && r.fields[8]) {
        s.boat.lat = vtk_s32(*r.fields[7]) / 10'000'000.0;
        s.boat.lon = vtk_s32(*r.fields[8]) / 10'000'000.0;
        s.boat.ts = s.gun_time;
        s.boat.valid = valid_position(s.boat.lat, s.boat.lon);
    }
    // The raw integer is compared with 32767, which marks the distance as not valid, before the
    // scaled value is trusted. A raw -150 gives -1.5 m and sets `ocs`; a raw 32767 gives 327.67 m
    // with `bow_dtl_valid` false, and `ocs` stays false.
    const int32_t bow = vtk_s32(*r.fields[3]);
    s.bow_dtl_m = static_cast<float>(bow) / 100.0f;
    s.bow_dtl_valid = bow != 32767;
    s.ocs = s.bow_dtl_valid && s.bow_dtl_m < 0;
    // Course comes in hundredths of a degree and is wrapped: 36150 is 361.5 and becomes 1.5. Speed
    // comes in tenths, so 65 becomes 6.5. A missing field is NaN rather than 0, which would read
    // as a real course or speed.
    s.cog = r.fields[4] ? static_cast<float>(std::fmod(vtk_u32(*r.fields[4]) / 100.0, 360.0)) : NAN;
    s.sog = r.fields[6] ? static_cast<float>(vtk_u32(*r.fields[6])) / 10.0f : NAN;
    if (r.fields[5]) s.fix_state = vtk_u32(*r.fields[5]);
    return s;
}

// Computes speed in knots and course in degrees from observation `a` to observation `b` by
// great-circle distance and initial bearing. On unusable input it returns without writing, so the
// caller must fill `sog` and `cog` with NaN beforehand, as compute_vtk_mark_motion does.
void mark_segment(const VtkMarkObservationSet& set, std::size_t a, std::size_t b, float& sog, float& cog) {
    const double dt = (set.times[b] - set.times[a]) / 1000.0;
    if (!(dt > 0) || !std::isfinite(dt)) return;
    const double lat1 = set.lat[a], lon1 = set.lon[a], lat2 = set.lat[b], lon2 = set.lon[b];
    if (!std::isfinite(lat1) || !std::isfinite(lon1) || !std::isfinite(lat2) || !std::isfinite(lon2)) return;
    constexpr double kRad = std::numbers::pi / 180.0;
    // Brings the longitude difference into -180 to 180 so that a step over the antimeridian stays
    // short. From 179.9 to -179.9 the sum is -179.8, which becomes 180.2 after adding 360 and 0.2
    // after subtracting 180. std::fmod keeps the sign of its first argument, hence the correction
    // for negative results.
    double dlon = std::fmod(lon2 - lon1 + 180.0, 360.0);
    if (dlon < 0) dlon += 360.0;
    dlon -= 180.0;
    const double p1 = lat1 * kRad, p2 = lat2 * kRad, dp = (lat2 - lat1) * kRad, dl = dlon * kRad;
    const double h = std::pow(std::sin(dp / 2), 2) + std::cos(p1) * std::cos(p2) * std::pow(std::sin(dl / 2), 2);
    // The factor is the Earth's diameter in metres, twice 6371008.8. The cap at 1 keeps rounding
    // from pushing the argument of asin out of its domain, which would yield NaN for nearly
    // antipodal points.
    const double distance = 12'742'017.6 * std::asin(std::min(1.0, std::sqrt(h)));
    sog = static_cast<float>(distance / dt * 1.9438444924406);
    // At a millimetre or less the direction is only rounding noise, so the course is set to a
    // fixed 0. The speed has already been written at this point.
    if (distance <= 0.001) {
        cog = 0.0f;
        return;
    }
    const double y = std::sin(dl) * std::cos(p2);
    const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
    double bearing = std::atan2(y, x) / kRad;
    if (!std::isfinite(bearing)) return;
    bearing = std::fmod(bearing, 360.0);
    if (bearing < 0) bearing += 360.0;
    // A tiny negative bearing plus 360 can round to exactly 360 in a double, which is brought back
    // to 0.
    if (bearing >= 360.0) bearing = 0.0;
    cog = static_cast<float>(bearing);
}

uint32_t finite_count(const std::vector<float>& values) {
    uint32_t n = 0;
    for (float v : values) {
        if (std::isfinite(v)) saturating_increment(n);
    }
    return n;
}

// The observations of a set with a finite time as (rounded time, index), ascending, so that the
// nearest one to a gun time is found by binary search.
std::vector<std::pair<double, std::size_t>> sorted_observation_times(const VtkMarkObservationSet& set) {
    std::vector<std::pair<double, std::size_t>> out;
    for (std::size_t i = 0; i < set.times.size(); ++i) {
        if (std::isfinite(set.times[i])) out.emplace_back(std::round(set.times[i]), i);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// True when the observation nearest to `gun_ms` (the earliest on a tie) is within a minute and
// well placed.
bool nearest_observation_qualifies(const VtkMarkObservationSet& set,
                                   const std::vector<std::pair<double, std::size_t>>& sorted, double gun_ms) {
    // `sorted` is ordered by time and then by index, so searching for a time with index 0 lands on
    // the earliest observation having that time. The search relies on `sorted` coming from
    // sorted_observation_times for the same set, because its indices are used on `set`.
    if (sorted.empty()) return false;
    const auto first_of_run = [&](double t) {
        return std::lower_bound(sorted.begin(), sorted.end(), std::pair<double, std::size_t>{t, 0});
    };
    const auto above = first_of_run(gun_ms);
    std::optional<std::pair<double, std::size_t>> best;  // (distance, index)
    if (above != sorted.end()) best = std::pair{above->first - gun_ms, above->second};
    if (above != sorted.begin()) {
        // The element just before `above` is the last one of its equal-time run, so a second
        // search goes back to the start of that run.
        const auto below = first_of_run(std::prev(above)->first);
        const std::pair<double, std::size_t> candidate{gun_ms - below->first, below->second};
        // Pairs compare by distance first and index second. With a gun at 100000 ms, observation 4
        // at 99000 and observation 2 at 101000 are both 1000 ms away, and observation 2 wins.
        if (!best || candidate < *best) best = candidate;
    }
    // `best` is set by now, since a non-empty list has an element at or above the gun time or one
    // below it. Only this nearest observation is judged; if it fails, a farther one is not tried.
    const std::size_t i = best->second;
    return best->first <= 60'000.0 && valid_position(set.lat[i], set.lon[i]);
}

// Maps 64-bit codes that f32 could not hold exactly to small numbers in order of first appearance.
// `codes[k]` belongs to number k + 1, and `index` holds the same pairs the other way round, so the
// two must grow together.
struct Codebook {
    std::vector<uint64_t> codes;
    std::unordered_map<uint64_t, uint32_t> index;
};

// Answers the number of a code, adding the code when it is new. The codes 900, 7, 900 give 1, 2,
// 1. Numbering starts at 1, so 0 is not handed out.
float vtk_codebook_index(Codebook& book, uint64_t code) {
    auto [it, inserted] = book.index.emplace(code, static_cast<uint32_t>(book.codes.size() + 1));
    if (inserted) book.codes.push_back(code);
    return static_cast<float>(it->second);
}

// Writes number-to-code tables with the codes as decimal strings, because a JSON reader that uses
// doubles would lose digits above 2^53. The 64 bits are printed as a signed integer, so a code
// with its top bit set appears negative: 2^64 - 1 is written as -1.
json::Value vtk_integer_codebooks_json(const std::map<std::string, Codebook>& codebooks) {
    json::Value out = json::Value::object();
    for (const auto& [name, book] : codebooks) {
        json::Value entries = json::Value::object();
        for (std::size_t k = 0; k < book.codes.size(); ++k) {
            entries.set(std::to_string(k + 1), json::Value::string(std::to_string(static_cast<int64_t>(book.codes[k]))));
        }
        out.set(name, std::move(entries));
    }
    return out;
}

json::Value dense_metadata(std::string source) {
    json::Value m = json::Value::object();
    m.set("storageMode", json::Value::string("dense"));
    m.set("source", json::Value::string(std::move(source)));
    return m;
}


// Tests by a round trip through f32, which holds consecutive integers only up to 2^24. 16777216
// passes, 16777217 comes back as 16777216 and fails, and 16777218 passes again because it is even.
bool exact_in_f32(int64_t v) {
    const float f = static_cast<float>(v);
    return static_cast<int64_t>(f) == v;
}

std::string inexact_offset_message(std::string_view key, int64_t offset) {
    return "VTK " + std::string(key) + " offset " + std::to_string(offset) + " cannot be represented exactly as Float32.";
}

// `is_transparent`, together with std::equal_to<>, lets the maps be searched with a string_view,
// so looking up a name that is already known builds no temporary string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextIds = std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>;

// The event records of a file: each one's label and requested row, and their labelled values
// by key, each label and key kept once. Until the events are placed on rows a value is its
// event's ordinal and 32 bits: the f32 value, or the integer of a time or E7 offset, which
// is made relative to the file's origins at the end. Each key has one kind of value.
class VtkEvents {
public:
    // Says how the 32 bits of a Point are read in align_vtk_events: as the bits of a float, as
    // unsigned seconds, or as a signed 1e-7 degree coordinate. The last two still have an origin
    // to be subtracted.
    enum class Kind : uint8_t { value, seconds, e7 };
    struct Point {
        uint32_t event;
        uint32_t bits;
    };
    struct Key {
        std::string name, source, unit;  // unit empty: none
        Kind kind = Kind::value;
        bool longitude = false;
        // Points into the std::map of codebooks, whose nodes stay in place when other names are
        // added, so the pointer remains good for the whole walk.
        Codebook* codebook = nullptr;  // made with the key's first raw value
        std::vector<Point> points;
    };
    // `sequence` numbers the events for output, and `events` is their total. `placed` and
    // `previous_row` are used only during alignment, which needs the finished total to know how
    // many rows to leave for the events still to come.
    struct Label {
        std::string name;
        uint32_t sequence = 0;
        uint32_t events = 0;
        uint32_t placed = 0;
        uint64_t previous_row = 0;
    };
    struct Event {
        uint32_t label;
        uint32_t row;  // the requested row, then the row it is placed on
    };

    // Keeps references to both arguments, so they must outlive this object. The time origin may
    // still be empty here; the walk fills it in later and the change is seen through the
    // reference.
    VtkEvents(const std::optional<uint64_t>& time_origin, std::map<std::string, Codebook>& codebooks)
        : time_origin_(time_origin), codebooks_(codebooks) {}

    std::vector<Label> labels;
    std::vector<Key> keys;
    std::vector<Event> events;

    // A new event; answers its label.
    uint32_t begin(std::string_view label, uint32_t row) {
        const auto [at, added] = label_ids_.try_emplace(std::string(label), static_cast<uint32_t>(labels.size()));
        if (added) labels.push_back({std::string(label)});
        saturating_increment(labels[at->second].events);
        events.push_back({at->second, row});
        return at->second;
    }
    void value(std::string_view name, std::string_view source, std::string_view unit, float v) {
        key(name, source, Kind::value, unit).points.push_back({last_event(), bit_cast<uint32_t>(v)});
    }
    // Stores a codebook number instead of the code itself, so a 64-bit value survives the f32
    // series. The key has kind `value`, since the number is already a float and has no origin to
    // subtract.
    void raw(std::string_view name, std::string_view source, uint64_t code) {
        Key& k = key(name, source, Kind::value, {});
        if (k.codebook == nullptr) k.codebook = &codebooks_[k.name];
        k.points.push_back({last_event(), bit_cast<uint32_t>(vtk_codebook_index(*k.codebook, code))});
    }
    // Keeps the absolute coordinate in 32 bits, as the position origin is known only once a valid
    // trackpoint has come, which can be after the event.
    void e7(std::string_view name, std::string_view source, int32_t v) {
        key(name, source, Kind::e7, "E7 offset").points.push_back({last_event(), static_cast<uint32_t>(v)});
    }
    // A time offset is checked against the time origin as it comes, or at the end when the
    // origin is not yet known; the first one that f32 cannot hold, in file order, fails.
    void seconds(std::string_view name, std::string_view source, uint32_t v) {
        Key& k = key(name, source, Kind::seconds, "s");
        k.points.push_back({last_event(), v});
        if (!time_origin_) {
            // The key is remembered by its index and not by its address, because `keys` can
            // reallocate as more names are added.
            early_seconds_.emplace_back(static_cast<uint32_t>(&k - keys.data()), v);
        } else if (!inexact_ && !exact_in_f32(offset_of(v, *time_origin_))) {
            inexact_ = inexact_offset_message(k.name, offset_of(v, *time_origin_));
        }
    }

    // The early offsets are checked before `inexact_` because they were read while the origin was
    // unknown, hence earlier in the file than those checked on arrival. That keeps the reported
    // failure the first in file order. The result is empty when the offsets fit.
    std::optional<std::string> first_inexact_offset(uint64_t time_origin) const {
        for (const auto& [key, v] : early_seconds_) {
            const int64_t offset = offset_of(v, time_origin);
            if (!exact_in_f32(offset)) return inexact_offset_message(keys[key].name, offset);
        }
        return inexact_;
    }

    // Both operands are widened to signed 64-bit before subtracting, so a time before the origin
    // gives a negative offset instead of wrapping. Seconds 990 against an origin of 1000 give -10.
    static int64_t offset_of(uint32_t seconds, uint64_t time_origin) {
        return int64_t{seconds} - static_cast<int64_t>(time_origin);
    }

private:
    uint32_t last_event() const { return static_cast<uint32_t>(events.size() - 1); }
    // Finds the key by name or creates it. The source, unit and kind of the first call stick, and
    // later calls with the same name have theirs ignored, so one name must be used with one kind.
    // The returned reference is good only until `keys` grows again.
    Key& key(std::string_view name, std::string_view source, Kind kind, std::string_view unit) {
        const auto at = key_ids_.find(name);
        if (at != key_ids_.end()) return keys[at->second];
        key_ids_.emplace(std::string(name), static_cast<uint32_t>(keys.size()));
        Key& k = keys.emplace_back();
        k.name = name;
        k.source = source;
        k.unit = unit;
        k.kind = kind;
        // The name decides which origin is subtracted from an E7 value: the longitude origin if it
        // contains "longitude", otherwise the latitude origin. A new coordinate entry has to be
        // named accordingly.
        k.longitude = name.find("longitude") != std::string_view::npos;
        return k;
    }

    const std::optional<uint64_t>& time_origin_;
    std::map<std::string, Codebook>& codebooks_;
    TextIds label_ids_, key_ids_;
    std::vector<std::pair<uint32_t, uint32_t>> early_seconds_;  // (key, seconds)
    std::optional<std::string> inexact_;
};

// The values of one event as it is read.
class EventBuilder {
public:
    EventBuilder(std::string_view label, uint32_t row, VtkEvents& events)
        : events_(events), label_(events.begin(label, row)) {}
    // Writes the running number of the event within its label: 1 for the first, 2 for the second.
    // It gives an event without other fields a value to appear by in the output.
    void sequence(std::string_view entry, std::string_view source) {
        uint32_t& n = events_.labels[label_].sequence;
        saturating_increment(n);
        number(entry, source, n);
    }
    void number(std::string_view entry, std::string_view source, double v, std::string_view unit = {}) {
        events_.value(entry, source, unit, static_cast<float>(v));
    }
    void seconds(std::string_view entry, std::string_view source, uint32_t v) { events_.seconds(entry, source, v); }
    void e7(std::string_view entry, std::string_view source, int32_t v) { events_.e7(entry, source, v); }
    void raw(std::string_view entry, std::string_view source, uint64_t v) { events_.raw(entry, source, v); }
    // 16777216 is 2^24, the end of the range in which f32 holds every integer. Values up to it are
    // stored as plain numbers and larger ones as codebook numbers. An absent field leaves no
    // entry.
    void u64_entry(std::string_view entry, std::string_view source, const std::optional<uint64_t>& v) {
        if (!v) return;
        if (*v <= 16'777'216u) {
            number(entry, source, static_cast<double>(*v));
        } else {
            raw(entry, source, *v);
        }
    }
    // Files the retained scalars under names built from their numbers: field 31 of record 26
    // becomes vtk_record_26_field_31_raw. They go through the codebook whatever their size, since
    // their range is unknown.
    void unknown_fields(uint32_t kind, const std::vector<VtkScalarField>& retained) {
        for (const VtkScalarField& f : retained) {
            const std::string k = std::to_string(kind), n = std::to_string(f.field);
            raw("vtk_record_" + k + "_field_" + n + "_raw", "record " + k + " field " + n, f.value);
        }
    }

private:
    VtkEvents& events_;
    uint32_t label_;
};

std::string src(uint32_t kind, int field = 0) {
    return field == 0 ? "record " + std::to_string(kind) : "record " + std::to_string(kind) + " field " + std::to_string(field);
}

// Shows which of the fields 1 to `last` were present, with field n at bit n - 1; fields 1 and 3
// give binary 101, or 5. The callers pass at most 14, so the mask stays well inside the exact
// range of f32.
uint32_t present_mask(const VtkRecord& r, int last) {
    uint32_t mask = 0;
    for (int n = 1; n <= last; ++n) {
        if (r.fields[n]) mask |= 1u << (n - 1);
    }
    return mask;
}

// A change series written row by row: the first present value and every later one that differs
// bitwise from the last one kept.
class ChangeSeriesWriter {
public:
    // Must be called with rising rows, as the index is written in call order. Comparing bits makes
    // a repeated NaN with the same bits count as unchanged, which == would not, and makes -0
    // differ from 0.
    void add(std::size_t row, double ts, float value) {
        const uint32_t bits = bit_cast<uint32_t>(value);
        if (series_.length > 0 && bits == last_bits_) return;
        last_bits_ = bits;
        append_le<int32_t>(series_.idx_bytes, saturating_cast<int32_t>(row));
        append_le<double>(series_.ts_bytes, ts);
        append_le<float>(series_.val_bytes, value);
        saturating_increment(series_.length);
    }
    // Appends the series under `key` when it holds a value; answers whether it did.
    bool finish(std::string key, std::vector<sw2::Sw2ChangeSeriesBytes>& out) {
        if (series_.length == 0) return false;
        series_.key = std::move(key);
        out.push_back(std::move(series_));
        return true;
    }

private:
    sw2::Sw2ChangeSeriesBytes series_;
    uint32_t last_bits_ = 0;
};

struct SeriesPoint {
    uint32_t row;
    float value;
};

// Places each label's events on distinct rows from their requested rows and turns their values
// into change series, ascending by key; each key's values are released once it is written.
Status<std::string> align_vtk_events(VtkEvents& ev, const VtkColumn<double>& row_times, uint64_t time_origin,
                                     int32_t origin_lat_e7, int32_t origin_lon_e7, json::Value& column_metadata,
                                     std::vector<sw2::Sw2ChangeSeriesBytes>& change_series, VtkDecodeCounters& c) {
    // `rows` is at least 1 when there is an event to place: a label with events in a log without
    // rows fails the count check below, before rows - 1 is computed.
    const uint64_t rows = row_times.size();
    // Sorts indices rather than the items, because events and points refer to labels and keys by
    // their position. The order also makes the output, and the label named in an error,
    // independent of which came first in the file.
    const auto by_name = [](const auto& items) {
        std::vector<uint32_t> order(items.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return items[a].name < items[b].name; });
        return order;
    };
    for (const uint32_t l : by_name(ev.labels)) {
        const uint64_t n = ev.labels[l].events;
        if (rows < n) {
            return err("VTK " + ev.labels[l].name + " contains " + std::to_string(n) +
                       " records but the boat log has only " + std::to_string(rows) +
                       " rows; every event cannot be represented by a unique SW2 change index.");
        }
    }
    for (VtkEvents::Event& e : ev.events) {
        VtkEvents::Label& label = ev.labels[e.label];
        const uint64_t n = label.events, k = label.placed++;
        const uint64_t wanted = std::min<uint64_t>(rows - 1, e.row);
        // Leaves one row for each event of the label still to come. With 5 rows and three events
        // all asking for row 4, the limits are 2, 3 and 4, so they land on rows 2, 3 and 4.
        // Without the limit the first would take row 4 and leave none for the others.
        const uint64_t limit = rows - n + k;
        uint64_t row = 0;
        if (k == 0) {
            row = std::min(limit, wanted);
        } else {
            // Later events go at least one row past the previous one of their label. In a log of
            // 10 rows, three events asking for row 3 get rows 3, 4 and 5, and the last two count
            // as collisions.
            row = std::min(limit, std::max(wanted, label.previous_row + 1));
            if (wanted <= label.previous_row) saturating_increment(c.same_row_collisions);
        }
        if (row != wanted) {
            saturating_increment(c.alignment_shifted_events);
            c.alignment_shift_rows =
                saturating_add<uint64_t>(c.alignment_shift_rows, row > wanted ? row - wanted : wanted - row);
        }
        saturating_increment(c.aligned_event_records);
        e.row = static_cast<uint32_t>(row);
        label.previous_row = row;
    }
    // Runs before the values are converted, so the `seconds` case below can cast to f32 without a
    // check of its own.
    if (auto inexact = ev.first_inexact_offset(time_origin)) return err(std::move(*inexact));

    std::vector<SeriesPoint> points;
    for (const uint32_t id : by_name(ev.keys)) {
        VtkEvents::Key& key = ev.keys[id];
        points.clear();
        points.reserve(key.points.size());
        for (const VtkEvents::Point& p : key.points) {
            float value = 0;
            switch (key.kind) {
                case VtkEvents::Kind::value: value = bit_cast<float>(p.bits); break;
                case VtkEvents::Kind::seconds:
                    value = static_cast<float>(VtkEvents::offset_of(p.bits, time_origin));
                    break;
                // The stored bits are read as signed again before the origin is subtracted. f32 is
                // exact for offsets up to 16777216, about 1.68 degrees, and beyond that only for
                // some. A coordinate it cannot hold is left out and counted, whereas a time offset
                // of that sort fails the import.
                case VtkEvents::Kind::e7: {
                    const int64_t offset = int64_t{static_cast<int32_t>(p.bits)} -
                                           (key.longitude ? origin_lon_e7 : origin_lat_e7);
                    if (!exact_in_f32(offset)) {
                        saturating_increment(c.skipped_unrepresentable_event_coordinates);
                        continue;
                    }
                    value = static_cast<float>(offset);
                    break;
                }
            }
            points.push_back({ev.events[p.event].row, value});
        }
        // Swapping with an empty temporary frees the memory at once; clear() would keep the
        // capacity while the remaining keys are written.
        std::vector<VtkEvents::Point>().swap(key.points);
        // A key whose coordinates were all left out gets neither a series nor metadata.
        if (points.empty()) continue;
        if (column_metadata.find(key.name) == nullptr) {
            json::Value m = json::Value::object();
            m.set("storageMode", json::Value::string("change"));
            m.set("source", json::Value::string(key.source));
            if (!key.unit.empty()) m.set("units", json::Value::string(key.unit));
            column_metadata.set(key.name, std::move(m));
        }
        // A key shared by several labels keeps its points in row order; on one row the later
        // event in file order holds it.
        std::stable_sort(points.begin(), points.end(),
                         [](const SeriesPoint& a, const SeriesPoint& b) { return a.row < b.row; });
        // Compacts in place: `kept` does not run ahead of `i`, so no unread point is overwritten.
        // Equal values on different rows are kept here, unlike in ChangeSeriesWriter, so that an
        // event repeating a value still shows.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (kept > 0 && points[kept - 1].row == points[i].row) {
                points[kept - 1] = points[i];
            } else {
                points[kept++] = points[i];
            }
        }
        sw2::Sw2ChangeSeriesBytes out;
        out.key = key.name;
        out.idx_bytes.reserve(kept * 4);
        out.ts_bytes.reserve(kept * 8);
        out.val_bytes.reserve(kept * 4);
        for (std::size_t i = 0; i < kept; ++i) {
            append_le<uint32_t>(out.idx_bytes, points[i].row);
            append_le<double>(out.ts_bytes, row_times[points[i].row]);
            append_le<float>(out.val_bytes, points[i].value);
        }
        out.length = static_cast<uint32_t>(kept);
        change_series.push_back(std::move(out));
    }
    return unit;
}


// The latest value of the first series named `key` at or before each row, read with rising
// rows: quiet NaN before its first change or when there is no such series. The series must stay
// where it is while it is read.
class ForwardFill {
public:
    ForwardFill(const std::vector<sw2::Sw2ChangeSeriesBytes>& series, std::string_view key) {
        for (const auto& one : series) {
            if (one.key != key) continue;
            series_ = &one;
            break;
        }
    }
    bool any() const { return series_ != nullptr && series_->length > 0; }
    float at(std::size_t row) {
        if (series_ == nullptr) return current_;
        // Moves past the changes up to `row` and keeps the last value. `next_` only goes forward,
        // which makes a full walk linear in rows plus changes, but asking for an earlier row
        // afterwards would return a value from the future.
        while (next_ < series_->length && *read_le<uint32_t>(series_->idx_bytes, next_) <= row) {
            current_ = *read_le<float>(series_->val_bytes, next_);
            ++next_;
        }
        return current_;
    }

private:
    const sw2::Sw2ChangeSeriesBytes* series_ = nullptr;
    std::size_t next_ = 0;
    float current_ = std::numeric_limits<float>::quiet_NaN();
};

json::Value storage_metadata(std::string_view mode, std::string source, std::string_view units) {
    json::Value m = json::Value::object();
    m.set("storageMode", json::Value::string(std::string(mode)));
    m.set("source", json::Value::string(std::move(source)));
    if (!units.empty()) m.set("units", json::Value::string(std::string(units)));
    return m;
}

bool any_finite(const VtkColumn<float>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isfinite(values[i])) return true;
    }
    return false;
}

// Drops a column without a single finite value, metadata included, so the output lists only
// columns that hold something. The key is used for the metadata first and moved into the value
// list second.
void push_dense_f32_column_if_any_finite(VtkDecodedLog& log, std::string key, VtkColumn<float> values,
                                         std::string source, std::string_view units) {
    if (!any_finite(values)) return;
    log.column_metadata.set(key, storage_metadata("dense", std::move(source), units));
    log.values.emplace_back(std::move(key), std::move(values));
}

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

// Signed difference from `lon1` to `lon2` along the shorter way, from -180 up to but not including
// 180. From 170 to -170 it gives 20, not -340.
double delta_lon(double lon1, double lon2) {
    double d = std::fmod(lon2 - lon1 + 180.0, 360.0);
    if (d < 0) d += 360.0;
    return d - 180.0;
}

// Great-circle distance in metres on the same sphere as mark_segment, so ranges and mark speeds
// agree on the Earth's size.
double haversine_m(double lat1, double lon1, double lat2, double lon2) {
    const double p1 = lat1 * kDegToRad, p2 = lat2 * kDegToRad;
    const double dl = delta_lon(lon1, lon2) * kDegToRad;
    const double a = std::pow(std::sin((p2 - p1) / 2), 2) + std::cos(p1) * std::cos(p2) * std::pow(std::sin(dl / 2), 2);
    return 12'742'017.6 * std::asin(std::min(1.0, std::sqrt(a)));
}

double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2) {
    const double p1 = lat1 * kDegToRad, p2 = lat2 * kDegToRad;
    const double dl = delta_lon(lon1, lon2) * kDegToRad;
    const double y = std::sin(dl) * std::cos(p2);
    const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
    // Both components are 0 when the two points coincide, and there is no direction to report. NaN
    // then leaves the row empty, where atan2(0, 0) would have claimed north.
    if (!std::isfinite(x) || !std::isfinite(y) || (x == 0 && y == 0)) return NAN;
    double b = std::fmod(std::atan2(y, x) * kRadToDeg, 360.0);
    if (b < 0) b += 360.0;
    return b;
}

}  // namespace

// Distance in metres from P to the infinite line through A and B, positive when P lies to the left
// looking from A to B. With A at 0/0, B at longitude 0.001 and P at latitude 0.001, the line runs
// east, P is north of it, and the result is about +110.6. Swapping A and B flips the sign.
// Coordinates that are not finite give NaN.
double signed_distance_to_line_m(double lat_p, double lon_p, double lat_a, double lon_a, double lat_b, double lon_b) {
    for (double v : {lat_p, lon_p, lat_a, lon_a, lat_b, lon_b}) {
        if (!std::isfinite(v)) return NAN;
    }
    // The mean of the three points is the origin of a flat local plane, which keeps the subtracted
    // numbers small and the distortion low over the length of a start line.
    const double phi = (lat_p + lat_a + lat_b) / 3;
    const double lambda = (lon_p + lon_a + lon_b) / 3;
    if (!std::isfinite(phi)) return NAN;
    const double p2 = phi * phi, p3 = p2 * phi, p4 = p3 * phi;
    // Metres per degree of longitude and of latitude, as polynomials in the mean latitude in
    // degrees. At the equator they are about 111302 and 110579; at 60 degrees the longitude factor
    // has shrunk to about 55800.
    const double kx = 111301.967182595 + 5.5485277537 * phi - 17.2385140059 * p2 + 0.0101182384 * p3 + 0.0003121092 * p4;
    const double ky = 110579.25662316 - 1.4558127346 * phi + 0.4601181791 * p2 - 0.0033668574 * p3 - 0.000000487305676 * p4;
    if (!std::isfinite(kx) || std::fabs(kx) <= 1e-12 || !std::isfinite(ky) || std::fabs(ky) <= 1e-12) return NAN;
    const double xp = (lon_p - lambda) * kx, yp = (lat_p - phi) * ky;
    const double xa = (lon_a - lambda) * kx, ya = (lat_a - phi) * ky;
    const double xb = (lon_b - lambda) * kx, yb = (lat_b - phi) * ky;
    const double dx = xb - xa, dy = yb - ya;
    const double length = std::hypot(dx, dy);
    // Ends that coincide define no line, and the division below would be by zero.
    if (length <= 2.220446049250313e-16) return NAN;
    // The cross product of AB and AP divided by the length of AB, which is the perpendicular
    // distance with its sign.
    return (dx * (yp - ya) - dy * (xp - xa)) / length;
}

namespace {

// Works from the latest known state at each row, so a mark observation holds until the next one
// replaces it. The names read here must match those written for mark observations and gun
// announcements in decode_vtk_records; after a rename on one side the columns would silently go
// missing.
void derive_vtk_start_line_columns(VtkDecodedLog& log) {
    const std::size_t rows = log.ts.size();
    // The line ends' positions and fix times and the gun time, each row's latest, read from
    // the change series as the rows are walked.
    struct Ends {
        ForwardFill port_lat, port_lon, stbd_lat, stbd_lon, port_fix, stbd_fix, gun;
    };
    // Makes fresh cursors at row 0. ForwardFill cannot go back, so each of the walks below needs
    // its own set.
    const auto ends = [&] {
        const auto& series = log.change_series;
        return Ends{{series, "start_port_latitude_offset_e7"}, {series, "start_port_longitude_offset_e7"},
                    {series, "start_stbd_latitude_offset_e7"}, {series, "start_stbd_longitude_offset_e7"},
                    {series, "start_port_fix_time_offset_s"},  {series, "start_stbd_fix_time_offset_s"},
                    {series, "start_gun_time_offset_s"}};
    };
    const auto degrees = [](ForwardFill& fill, std::size_t i, int32_t origin) {
        const float f = fill.at(i);
        // Adds the origin in double: the offset is exact in f32, but the full 1e-7 degree value
        // generally is not. NaN, for no observation yet, is passed on.
        return std::isfinite(f) ? (f + double(origin)) / 1e7 : NAN;
    };
    const auto seconds = [&](ForwardFill& fill, std::size_t i) {
        const float f = fill.at(i);
        return std::isfinite(f) ? f + double(log.time_origin) : NAN;
    };
    struct Row {
        double port_lat, port_lon, stbd_lat, stbd_lon;
        bool ends_known() const {
            return std::isfinite(port_lat) && std::isfinite(port_lon) && std::isfinite(stbd_lat) && std::isfinite(stbd_lon);
        }
    };
    const auto row_ends = [&](Ends& e, std::size_t i) {
        return Row{degrees(e.port_lat, i, log.origin_lat_e7), degrees(e.port_lon, i, log.origin_lon_e7),
                   degrees(e.stbd_lat, i, log.origin_lat_e7), degrees(e.stbd_lon, i, log.origin_lon_e7)};
    };

    if (Ends e = ends(); e.gun.any()) {
        VtkColumn<float> to_start(rows, NAN);
        for (std::size_t i = 0; i < rows; ++i) {
            const double gun = seconds(e.gun, i);
            const double d = gun - log.ts[i] / 1000;
            // Counts down to the latest announced gun and is left NaN once that gun has passed.
            // With a gun at 1000 s, the row at 940000 ms gets 60, the row at 1000000 ms gets 0,
            // and later rows stay empty until a new gun is announced.
            if (std::isfinite(gun) && d >= 0) to_start.set(i, static_cast<float>(d));
        }
        push_dense_f32_column_if_any_finite(log, "time_to_start_s", std::move(to_start), "latest record 29 field 1", "s");
    }
    bool any = false;
    if (Ends e = ends(); e.port_lat.any() && e.port_lon.any() && e.stbd_lat.any() && e.stbd_lon.any()) {
        for (std::size_t i = 0; i < rows && !any; ++i) any = row_ends(e, i).ends_known();
    }
    if (!any) return;

    VtkColumn<float> port_range(rows, NAN), port_bearing(rows, NAN), stbd_range(rows, NAN), stbd_bearing(rows, NAN),
        port_age(rows, NAN), stbd_age(rows, NAN), dtl(rows, NAN);
    ChangeSeriesWriter length, bearing, ocs;
    double sign = 0;
    bool first = true;
    double previous_gun = NAN;
    Ends e = ends();
    for (std::size_t i = 0; i < rows; ++i) {
        const Row end = row_ends(e, i);
        // Rows before both ends are known keep their NaN, and the reference side is not chosen
        // from them.
        if (!end.ends_known()) continue;
        const double port_fix = seconds(e.port_fix, i), stbd_fix = seconds(e.stbd_fix, i), gun = seconds(e.gun, i);
        const double ts = log.ts[i];
        const float line_length = static_cast<float>(haversine_m(end.port_lat, end.port_lon, end.stbd_lat, end.stbd_lon));
        if (std::isfinite(line_length)) length.add(i, ts, line_length);
        const float line_bearing =
            static_cast<float>(initial_bearing_deg(end.port_lat, end.port_lon, end.stbd_lat, end.stbd_lon));
        if (std::isfinite(line_bearing)) bearing.add(i, ts, line_bearing);
        const double lat = log.lat[i], lon = log.lon[i];
        if (std::isfinite(lat) && std::isfinite(lon)) {
            port_range.set(i, static_cast<float>(haversine_m(lat, lon, end.port_lat, end.port_lon)));
            port_bearing.set(i, static_cast<float>(initial_bearing_deg(lat, lon, end.port_lat, end.port_lon)));
            stbd_range.set(i, static_cast<float>(haversine_m(lat, lon, end.stbd_lat, end.stbd_lon)));
            stbd_bearing.set(i, static_cast<float>(initial_bearing_deg(lat, lon, end.stbd_lat, end.stbd_lon)));
        }
        const double t = ts / 1000;
        // A fix stamped later than the row would give a negative age, which is held at 0.
        if (std::isfinite(port_fix)) port_age.set(i, static_cast<float>(std::max(0.0, t - port_fix)));
        if (std::isfinite(stbd_fix)) stbd_age.set(i, static_cast<float>(std::max(0.0, t - stbd_fix)));
        const double raw = signed_distance_to_line_m(lat, lon, end.port_lat, end.port_lon, end.stbd_lat, end.stbd_lon);
        const bool new_gun = std::isfinite(gun) && bit_cast<uint64_t>(gun) != bit_cast<uint64_t>(previous_gun);
        // signed_distance_to_line_m knows only left and right of the line, so the side the boat is
        // on at the first usable row, and again when a new gun time appears, is taken as the
        // positive one. If the distance is -12 there, the sign becomes -1 and the boat reads +12;
        // a later +3 then reads -3, which is over the line.
        if (first || new_gun) sign = raw < 0 ? -1.0 : 1.0;
        first = false;
        previous_gun = gun;
        const double signed_dtl = raw * sign;
        dtl.set(i, static_cast<float>(signed_dtl));
        ocs.add(i, ts, signed_dtl < 0 ? 1.0f : 0.0f);
    }
    // finish() appends to the very vector that the cursors in `e` point into and may reallocate
    // it, so these calls have to stay after the row loop.
    if (length.finish("start_line_length_m", log.change_series)) {
        log.column_metadata.set("start_line_length_m", storage_metadata("change", "port/stbd mark geometry", "m"));
    }
    if (bearing.finish("start_line_bearing_deg", log.change_series)) {
        log.column_metadata.set("start_line_bearing_deg",
                                storage_metadata("change", "port-to-starboard mark geometry", "deg"));
    }
    push_dense_f32_column_if_any_finite(log, "start_port_range_m", std::move(port_range), "boat-to-port geometry", "m");
    push_dense_f32_column_if_any_finite(log, "start_port_bearing_deg", std::move(port_bearing), "boat-to-port geometry", "deg");
    push_dense_f32_column_if_any_finite(log, "start_stbd_range_m", std::move(stbd_range), "boat-to-starboard geometry", "m");
    push_dense_f32_column_if_any_finite(log, "start_stbd_bearing_deg", std::move(stbd_bearing), "boat-to-starboard geometry",
                                        "deg");
    push_dense_f32_column_if_any_finite(log, "start_port_fix_age_s", std::move(port_age), "boat time minus port fix time", "s");
    push_dense_f32_column_if_any_finite(log, "start_stbd_fix_age_s", std::move(stbd_age),
                                        "boat time minus starboard fix time", "s");
    push_dense_f32_column_if_any_finite(log, "start_receiver_dtl_m", std::move(dtl), "receiver signed distance to line", "m");
    if (ocs.finish("start_receiver_ocs", log.change_series)) {
        log.column_metadata.set("start_receiver_ocs", storage_metadata("change", "receiver side of start line", ""));
    }
}

// 67108864 cells, counted as unknown fields times rows. A file with many distinct field numbers
// needs little space itself, but each number costs a dense column over the rows.
constexpr uint64_t kMaxUnknownCells = uint64_t{1} << 26;

}  // namespace

// Decodes one framed payload, normally a single wrapped record. If it wraps several, the last one
// is returned, while the counters include the earlier ones. An empty payload gives a
// default-constructed record.
Result<VtkRecord> decode_vtk_record_payload(std::span<const uint8_t> payload, VtkPayloadCounters& counters) {
    VtkRecord result;
    VtkCursor cursor{payload};
    while (!cursor.at_end()) {
        auto tag = read_tag(cursor);
        if (!tag) return err(std::move(tag).error());
        if (tag->field == 0) return err(kFieldZero);
        if (const KindInfo* info = kind_info(tag->field)) {
            if (tag->wire != 2) return err(wrong_wire_type(tag->field, tag->wire, 2));
            auto body = read_vtk_length_delimited(cursor);
            if (!body) return err(std::move(body).error());
            auto record = decode_known_body(*body, *info, counters);
            if (!record) return record;
            result = std::move(record).value();
            continue;
        }
        saturating_increment(counters.unknown_fields);
        if (tag->wire == 2) {
            auto body = read_vtk_length_delimited(cursor);
            if (!body) return err(std::move(body).error());
            auto record = decode_unknown_body(*body, tag->field, counters);
            if (!record) return record;
            // A length-delimited field of unknown number is taken as a record of unknown kind,
            // with the field number as its kind. Fields of other wire types are skipped and leave
            // `result` as it was.
            result = std::move(record).value();
        } else {
            auto skipped = skip_vtk_field(cursor, tag->wire);
            if (!skipped) return err(std::move(skipped).error());
        }
    }
    return result;
}

// Gives each observation the motion of the segment leading to it, or of the one following when the
// previous time is not earlier. For times 0, 1000, 1000, 2000 the third observation uses the
// segment to the fourth. The first has nothing before it and uses the segment to the second. Where
// neither segment has rising time, the values stay NaN.
void compute_vtk_mark_motion(VtkMarkObservationSet& set) {
    const std::size_t n = std::min({set.times.size(), set.lat.size(), set.lon.size()});
    set.sog.assign(n, NAN);
    set.cog.assign(n, NAN);
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 0) {
            if (n > 1 && set.times[1] > set.times[0]) mark_segment(set, 0, 1, set.sog[0], set.cog[0]);
        } else if (set.times[i - 1] < set.times[i]) {
            mark_segment(set, i - 1, i, set.sog[i], set.cog[i]);
        } else if (i + 1 < n && set.times[i + 1] > set.times[i]) {
            mark_segment(set, i, i + 1, set.sog[i], set.cog[i]);
        }
    }
}

Result<VtkDecodedLog> decode_vtk_records(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return err("VTK import bytes are empty.");
    VtkDecodedLog log;
    VtkDecodeCounters& c = log.counters;

    // Variant scan: the first RTK-only record kind makes the log an RTK log.
    bool rtk = false;
    auto scan = walk_vtk_stream(bytes, [&](std::span<const uint8_t> payload) -> Result<bool> {
        VtkCursor cursor{payload};
        while (!cursor.at_end()) {
            auto tag = read_tag(cursor);
            if (!tag) return err(std::move(tag).error());
            const uint32_t f = tag->field;
            if (f == 5 || (f >= 26 && f <= 29)) {
                rtk = true;
                return true;
            }
            if (f == 0) return err(kFieldZero);
            auto skipped = skip_vtk_field(cursor, tag->wire);
            if (!skipped) return err(std::move(skipped).error());
        }
        return false;
    });
    if (!scan) return err(std::move(scan).error());
    c.rtk_variant = rtk;

    // The columns are reserved for every record that can be a valid trackpoint (its kind and
    // at least a time, a latitude and a longitude), so that they never grow.
    std::size_t trackpoint_records = 0;
    for (std::size_t at = 0; at + 2 <= bytes.size();) {
        const std::size_t n = std::size_t{bytes[at]} | std::size_t{bytes[at + 1]} << 8;
        // A cut-off record only ends the count. The error for it comes from walk_vtk_stream,
        // either in the scan above or in the main walk below.
        if (n > bytes.size() - at - 2) break;
        // 0x0A is the tag of field 1 with wire type 2, the trackpoint wrapper. Eight bytes are the
        // least a usable one takes: two for the tag and body length, and two for each of the three
        // fields.
        if (n >= 8 && bytes[at + 2] == 0x0A) ++trackpoint_records;
        at += 2 + n;
    }

    std::optional<uint64_t> time_origin;
    bool tp_base_set = false;
    uint32_t tp_base_second = 0, tp_base_uptime = 0;
    bool origin_set = false;
    bool last_valid = false;
    uint64_t last_t = 0;
    double last_lat = 0, last_lon = 0;
    VtkColumn<float> sub_second, q[4];
    for (VtkColumn<double>* column : {&log.ts, &log.lat, &log.lon}) column->reserve(trackpoint_records);
    for (VtkColumn<float>* column : {&log.sog, &log.cog, &log.heel, &log.pitch, &log.heading, &sub_second, &q[0], &q[1],
                                       &q[2], &q[3]}) {
        column->reserve(trackpoint_records);
    }
    ChangeSeriesWriter fix_state;
    std::map<uint32_t, std::vector<std::pair<uint32_t, uint64_t>>> unknown_columns;  // sparse (row, value)
    std::vector<uint32_t> gun_times;
    std::map<std::string, Codebook> codebooks;
    // Declared after `time_origin` and `codebooks`, which it refers to. The lambda below sets the
    // origin directly in that variable.
    VtkEvents events(time_origin, codebooks);

    // Places a start event at the last valid trackpoint, since timer and button records have no
    // time or position of their own. Before the first valid trackpoint there is nowhere to put it,
    // so it is only counted.
    auto emit_start = [&](const char* kind, const char* source) {
        if (!last_valid) {
            saturating_increment(c.events_without_trackpoint);
            return;
        }
        log.start_events.push_back({kind, source, last_t, last_lat, last_lon});
        saturating_increment(c.start_event_count);
    };

    auto walk = walk_vtk_stream(bytes, [&](std::span<const uint8_t> payload) -> Result<bool> {
        saturating_increment(c.records);
        auto decoded = decode_vtk_record_payload(payload, c.payload);
        if (!decoded) return err(std::move(decoded).error());
        const VtkRecord& r = *decoded;
        const auto& f = r.fields;
        // The first positive time in the file becomes the origin of the time offsets. It is set
        // before the record's own event is built, so that event can be checked right away. A
        // trackpoint later dropped for its position can still supply it. A time of 0 does not
        // count, and the search goes on.
        if (!time_origin) {
            std::optional<int64_t> candidate;
            switch (r.type) {
                case VtkRecordType::trackpoint:
                case VtkRecordType::rtk_session:
                case VtkRecordType::start_snapshot:
                case VtkRecordType::start_gun_announcement:
                    if (f[1]) candidate = vtk_u32(*f[1]);
                    break;
                case VtkRecordType::rtk_status:
                    if (f[1]) candidate = static_cast<int64_t>(*f[1]);
                    break;
                case VtkRecordType::mark_observation:
                    if (f[1]) candidate = vtk_u32(*f[1]);
                    else if (f[4]) candidate = vtk_u32(*f[4]);
                    break;
                default:
                    break;
            }
            if (candidate && *candidate > 0) time_origin = static_cast<uint64_t>(*candidate);
        }
        // The number of rows so far is the index the next valid trackpoint will get, so an event
        // asks for the row that follows it.
        const uint32_t row_now = static_cast<uint32_t>(log.ts.size());
        auto event = [&](std::string_view name) { return EventBuilder(name, row_now, events); };
        auto keep = [&](EventBuilder& b) { b.unknown_fields(r.kind, r.retained); };
        switch (r.type) {
            case VtkRecordType::trackpoint: {
                saturating_increment(c.trackpoints);
                const uint32_t s = f[1] ? vtk_u32(*f[1]) : 0;
                const uint32_t u = f[2] ? vtk_u32(*f[2]) : 0;
                uint64_t t = 0;
                if (rtk) {
                    // The uptime is turned into milliseconds since the first trackpoint of the
                    // same second. Second 100 with uptimes 5000, 5200 and 5400 gives 100000,
                    // 100200 and 100400. The base is renewed when the second changes or the uptime
                    // falls, which would otherwise wrap the unsigned subtraction. The cap at 999
                    // keeps the time within its second.
                    if (!tp_base_set || tp_base_second != s || u < tp_base_uptime) {
                        tp_base_set = true;
                        tp_base_second = s;
                        tp_base_uptime = u;
                    }
                    t = uint64_t{s} * 1000 + std::min<uint32_t>(999, u - tp_base_uptime);
                } else {
                    // Outside RTK logs field 2 counts hundredths of a second, so second 100 with
                    // 25 gives 100250 ms.
                    t = (f[1] ? uint64_t{s} * 1000 : 0) + uint64_t{u} * 10;
                }
                const double lat = f[3] ? vtk_s32(*f[3]) / 10'000'000.0 : 0.0;
                const double lon = f[4] ? vtk_s32(*f[4]) / 10'000'000.0 : 0.0;
                // Leaves before anything is pushed. From here on the row must be completed: the
                // columns share one row index, so a push missing in one branch would shift that
                // column against the rest.
                if (!f[3] || !f[4] || t == 0 || !valid_position(lat, lon)) {
                    saturating_increment(c.skipped_invalid_core_rows);
                    break;
                }
                const uint32_t row = static_cast<uint32_t>(log.ts.size());
                log.sog.push_back(f[5] ? static_cast<float>(vtk_u32(*f[5])) / 10.0f : NAN);
                if (f[6]) {
                    const double raw = vtk_u32(*f[6]);
                    // RTK logs give the course in hundredths of a degree and the others in whole
                    // degrees, so a raw 12345 is 123.45 in an RTK log.
                    log.cog.push_back(static_cast<float>(std::fmod(rtk ? raw / 100.0 : raw, 360.0)));
                } else {
                    log.cog.push_back(NAN);
                }
                float qs[4];
                bool all_q = true;
                for (int k = 0; k < 4; ++k) {
                    qs[k] = f[7 + k] ? static_cast<float>(vtk_s32(*f[7 + k])) / 1000.0f : NAN;
                    all_q = all_q && std::isfinite(qs[k]);
                    q[k].push_back(qs[k]);
                }
                // The angles need all four components; one missing leaves them NaN, though the
                // components that are present are kept in their own columns.
                if (all_q) {
                    const double q1 = qs[0], q2 = qs[1], q3 = qs[2], q4 = qs[3];
                    constexpr double kPi = 3.141592653589793;
                    const double heel = std::atan2(2 * (q1 * q2 + q3 * q4), 1 - 2 * (q2 * q2 + q3 * q3)) * 180 / kPi;
                    // Components rounded to thousandths do not form an exact unit quaternion, so
                    // this can slightly exceed 1. The clamp keeps asin from returning NaN at steep
                    // pitch.
                    const double sc = std::clamp(2 * (q1 * q3 - q2 * q4), -1.0, 1.0);
                    const double pitch = std::asin(sc) * 180 / -kPi;
                    // The negated pi flips the direction of rotation, and the result is then
                    // wrapped into 0 to 360. Components 0.707, 0, 0, 0.707 give about 90 degrees
                    // from atan2, hence -90, hence a heading of about 270.
                    double heading =
                        std::fmod(std::atan2(2 * (q1 * q4 + q2 * q3), 1 - 2 * (q3 * q3 + q4 * q4)) * 180 / -kPi, 360.0);
                    if (heading < 0) heading += 360.0;
                    log.heel.push_back(static_cast<float>(heel));
                    log.pitch.push_back(static_cast<float>(pitch));
                    log.heading.push_back(static_cast<float>(heading));
                } else {
                    log.heel.push_back(NAN);
                    log.pitch.push_back(NAN);
                    log.heading.push_back(NAN);
                }
                saturating_increment(c.valid_trackpoints);
                // The raw integers of the first valid trackpoint become the position origin, so
                // offsets from it are exact integer differences without a detour through degrees.
                if (!origin_set) {
                    origin_set = true;
                    log.origin_lat_e7 = vtk_s32(*f[3]);
                    log.origin_lon_e7 = vtk_s32(*f[4]);
                }
                log.ts.push_back(static_cast<double>(t));
                log.lat.push_back(lat);
                log.lon.push_back(lon);
                sub_second.push_back(static_cast<float>(u));
                if (f[11]) {
                    const uint32_t state = vtk_u32(*f[11]);
                    // The series takes the state as it comes, while only the values 1 to 4 have a
                    // counter.
                    fix_state.add(row, static_cast<double>(t), static_cast<float>(state));
                    if (state >= 1 && state <= 4) saturating_increment(c.fix_state_counts[state - 1]);
                }
                for (const VtkScalarField& field : r.retained) {
                    auto& column = unknown_columns[field.field];
                    // A field repeated within one trackpoint keeps its last value, so the sparse
                    // list holds at most one entry per row.
                    if (!column.empty() && column.back().first == row) {
                        column.back().second = field.value;
                    } else {
                        column.emplace_back(row, field.value);
                    }
                }
                last_valid = true;
                last_t = t;
                last_lat = lat;
                last_lon = lon;
                break;
            }
            case VtkRecordType::timer_event: {
                saturating_increment(c.timer_events);
                EventBuilder b = event("vtk_timer_event");
                b.sequence("vtk_timer_event_sequence", src(2));
                if (f[1]) b.number("vtk_timer_event_type", src(2, 1), vtk_i32(*f[1]));
                if (f[2]) b.number("vtk_timer_seconds", src(2, 2), vtk_i32(*f[2]), "s");
                keep(b);
                // Only type 3 marks a start. The event itself has already been recorded, so the
                // other types, or a missing one, still appear in the output.
                if (f[1] && vtk_i32(*f[1]) == 3) {
                    saturating_increment(c.timer_expired_events);
                    emit_start("start_time", "vtk_timer_expired");
                } else {
                    saturating_increment(c.timer_other_events);
                }
                break;
            }
            case VtkRecordType::button_event: {
                saturating_increment(c.button_events);
                EventBuilder b = event("vtk_button_event");
                b.sequence("vtk_button_event_sequence", src(16));
                if (f[1]) b.number("vtk_button_event_type", src(16, 1), vtk_i32(*f[1]));
                keep(b);
                const int32_t type = f[1] ? vtk_i32(*f[1]) : 0;
                if (type == 1) {
                    saturating_increment(c.button_rc_events);
                    emit_start("stbd_end", "vtk_button_rc");
                } else if (type == 2) {
                    saturating_increment(c.button_pin_events);
                    emit_start("port_end", "vtk_button_pin");
                } else {
                    saturating_increment(c.button_other_events);
                }
                break;
            }
            case VtkRecordType::hardware_description: {
                saturating_increment(c.hardware_descriptions);
                EventBuilder b = event("vtk_hardware_description");
                b.sequence("vtk_hardware_description_sequence", src(17));
                if (f[1]) b.number("vtk_hardware_model_id", src(17, 1), vtk_i32(*f[1]));
                if (f[2]) b.number("vtk_hardware_id", src(17, 2), vtk_i32(*f[2]));
                if (f[3]) b.number("vtk_firmware_id", src(17, 3), vtk_i32(*f[3]));
                // The serial number goes through the codebook because a 32-bit number can have
                // more digits than f32 keeps.
                if (f[4]) b.raw("vtk_hardware_serial_number_code", src(17, 4), vtk_u32(*f[4]));
                keep(b);
                VtkHardwareDescription hw;
                if (f[1]) hw.model_id = vtk_i32(*f[1]);
                if (f[2]) hw.hardware_id = vtk_i32(*f[2]);
                if (f[3]) hw.firmware_id = vtk_i32(*f[3]);
                if (f[4]) hw.serial_number = vtk_u32(*f[4]);
                // The last description wins as a whole: a field missing in it is not carried over
                // from an earlier one.
                log.hardware = hw;
                break;
            }
            case VtkRecordType::magnetic_declination: {
                saturating_increment(c.magnetic_declinations);
                if (f[1]) log.magnetic_declination = vtk_s32(*f[1]);
                EventBuilder b = event("vtk_magnetic_declination");
                b.sequence("vtk_magnetic_declination_sequence", src(18));
                if (f[1]) b.number("magnetic_declination_deg", src(18, 1), vtk_s32(*f[1]), "deg");
                keep(b);
                break;
            }
            case VtkRecordType::mark_observation: {
                saturating_increment(c.rtk_mark_records);
                const uint32_t end = f[3] ? vtk_u32(*f[3]) : 0;
                // End 1 is starboard and end 2 is port. Another value, or a missing one, leaves
                // `set` null, and the record is kept only as raw fields under vtk_record_5.
                VtkMarkObservationSet* set = end == 1 ? &log.stbd : end == 2 ? &log.port : nullptr;
                const double lat = f[5] ? vtk_s32(*f[5]) / 10'000'000.0 : NAN;
                const double lon = f[6] ? vtk_s32(*f[6]) / 10'000'000.0 : NAN;
                const bool valid = f[5] && f[6] && valid_position(lat, lon);
                if (set != nullptr) {
                    const std::string prefix = end == 1 ? "start_stbd" : "start_port";
                    EventBuilder b = event(prefix + "_observation");
                    b.sequence(prefix + "_observation_sequence", src(5));
                    if (f[1]) b.seconds(prefix + "_observation_time_offset_s", src(5, 1), vtk_u32(*f[1]));
                    if (f[2]) b.number(prefix + "_uptime_ms", src(5, 2), vtk_u32(*f[2]), "ms");
                    if (f[4]) b.seconds(prefix + "_fix_time_offset_s", src(5, 4), vtk_u32(*f[4]));
                    for (int n : {5, 6}) {
                        if (!f[n]) continue;
                        // Only a valid position may enter the offset series, as
                        // derive_vtk_start_line_columns reads them as mark positions. An invalid
                        // one is kept under the raw names, so its numbers are not lost.
                        if (valid) {
                            b.e7(prefix + (n == 5 ? "_latitude_offset_e7" : "_longitude_offset_e7"), src(5, n),
                                 vtk_s32(*f[n]));
                        } else {
                            b.raw("vtk_record_5_field_" + std::to_string(n) + "_raw", src(5, n),
                                  static_cast<uint32_t>(vtk_s32(*f[n])));
                        }
                    }
                    b.u64_entry(prefix + "_field_9_raw", src(5, 9), f[9]);
                    b.u64_entry(prefix + "_field_10_raw", src(5, 10), f[10]);
                    if (f[11]) b.raw(prefix + "_field_11_code", src(5, 11), *f[11]);
                    keep(b);
                } else {
                    EventBuilder b = event("vtk_record_5");
                    for (int n : {1, 2, 3, 4, 5, 6, 9, 10, 11}) {
                        if (!f[n]) continue;
                        // Fields 5 and 6 are signed, so they are decoded as such and their 32 bits
                        // stored as an unsigned code. From field 9 on the full 64 bits are kept,
                        // and the lower fields are plain 32-bit values.
                        const uint64_t v = n >= 9   ? *f[n]
                                           : n >= 5 ? static_cast<uint32_t>(vtk_s32(*f[n]))
                                                    : vtk_u32(*f[n]);
                        b.raw("vtk_record_5_field_" + std::to_string(n) + "_raw", src(5, n), v);
                    }
                    keep(b);
                }
                // The observation sets receive only placed and timed observations. The event above
                // has been recorded in either case, so this decides just what the mark motion and
                // the start sets can use.
                if (set == nullptr || !valid || (!f[1] && !f[4])) {
                    saturating_increment(c.rtk_invalid_marks);
                    break;
                }
                // The time of the fix is preferred to the time of the record, because the mark's
                // motion depends on when it was measured.
                const uint32_t second = f[4] ? vtk_u32(*f[4]) : vtk_u32(*f[1]);
                const uint32_t uptime = f[2] ? vtk_u32(*f[2]) : 0;
                // The same sub-second scheme as for RTK trackpoints, but with a base per line end,
                // since each end's uptime is followed separately.
                if (!set->base_set || set->base_second != second || uptime < set->base_uptime) {
                    set->base_set = true;
                    set->base_second = second;
                    set->base_uptime = uptime;
                }
                set->times.push_back(
                    static_cast<double>(uint64_t{second} * 1000 + std::min<uint32_t>(999, uptime - set->base_uptime)));
                set->lat.push_back(lat);
                set->lon.push_back(lon);
                saturating_increment(end == 1 ? c.rtk_valid_stbd_marks : c.rtk_valid_port_marks);
                break;
            }
            case VtkRecordType::rtk_session: {
                saturating_increment(c.rtk_session_records);
                EventBuilder b = event("vtk_rtk_session");
                b.sequence("vtk_rtk_session_sequence", src(26));
                if (f[1]) b.seconds("vtk_rtk_session_time_offset_s", src(26, 1), vtk_u32(*f[1]));
                if (f[2]) b.number("vtk_rtk_session_uptime_ms", src(26, 2), vtk_u32(*f[2]), "ms");
                if (f[3]) b.raw("vtk_rtk_session_field_3_code", src(26, 3), *f[3]);
                if (f[4]) b.raw("vtk_rtk_session_field_4_code", src(26, 4), *f[4]);
                if (f[6]) b.number("vtk_rtk_session_id", src(26, 6), vtk_u32(*f[6]));
                for (int n : {7, 8, 10}) {
                    b.u64_entry("vtk_rtk_session_field_" + std::to_string(n) + "_raw", src(26, n), f[n]);
                }
                keep(b);
                break;
            }
            case VtkRecordType::rtk_status: {
                saturating_increment(c.rtk_status_records);
                EventBuilder b = event("vtk_rtk_status");
                b.sequence("vtk_rtk_status_sequence", src(27));
                if (f[1]) b.seconds("vtk_rtk_status_time_offset_s", src(27, 1), static_cast<uint32_t>(*f[1]));
                if (f[2]) b.number("vtk_rtk_status_uptime_ms", src(27, 2), static_cast<double>(*f[2]), "ms");
                for (int n : {3, 4, 5, 7, 8, 9}) {
                    b.u64_entry("vtk_rtk_status_field_" + std::to_string(n) + "_raw", src(27, n), f[n]);
                }
                if (f[6]) b.number("vtk_rtk_status_fix_state", src(27, 6), static_cast<double>(*f[6]));
                b.number("vtk_rtk_status_present_mask", src(27), present_mask(r, 9));
                keep(b);
                break;
            }
            case VtkRecordType::start_snapshot: {
                saturating_increment(c.rtk_gun_snapshots);
                if (f[1]) gun_times.push_back(vtk_u32(*f[1]));
                EventBuilder b = event("start_snapshot");
                b.sequence("start_snapshot_sequence", src(28));
                if (f[1]) b.seconds("start_snapshot_gun_time_offset_s", src(28, 1), vtk_u32(*f[1]));
                if (f[2]) b.number("start_snapshot_uptime_ms", src(28, 2), vtk_u32(*f[2]), "ms");
                if (f[3]) {
                    const int32_t bow = vtk_s32(*f[3]);
                    // For a raw 32767 the distance is still written, as 327.67, and the two
                    // entries after it tell it apart: valid is 0 and start_ocs is NaN. A raw -150
                    // gives -1.5, 1 and 1.
                    b.number("start_snapshot_bow_dtl_m", src(28, 3), bow / 100.0, "m");
                    b.number("start_snapshot_bow_dtl_valid", src(28, 3), bow == 32767 ? 0 : 1);
                    b.number("start_ocs", src(28, 3), bow == 32767 ? NAN : bow < 0 ? 1 : 0);
                }
                if (f[4]) b.number("start_snapshot_cog_deg", src(28, 4), vtk_u32(*f[4]) / 100.0, "deg");
                if (f[5]) b.number("start_snapshot_fix_state", src(28, 5), vtk_u32(*f[5]));
                if (f[6]) b.number("start_snapshot_sog_kn", src(28, 6), vtk_u32(*f[6]) / 10.0, "kn");
                if (f[7]) b.e7("start_snapshot_boat_latitude_offset_e7", src(28, 7), vtk_s32(*f[7]));
                if (f[8]) b.e7("start_snapshot_boat_longitude_offset_e7", src(28, 8), vtk_s32(*f[8]));
                if (f[9]) b.seconds("start_snapshot_stbd_fix_time_offset_s", src(28, 9), vtk_u32(*f[9]));
                if (f[10]) b.e7("start_snapshot_stbd_latitude_offset_e7", src(28, 10), vtk_s32(*f[10]));
                if (f[11]) b.e7("start_snapshot_stbd_longitude_offset_e7", src(28, 11), vtk_s32(*f[11]));
                if (f[12]) b.seconds("start_snapshot_port_fix_time_offset_s", src(28, 12), vtk_u32(*f[12]));
                if (f[13]) b.e7("start_snapshot_port_latitude_offset_e7", src(28, 13), vtk_s32(*f[13]));
                if (f[14]) b.e7("start_snapshot_port_longitude_offset_e7", src(28, 14), vtk_s32(*f[14]));
                b.number("start_snapshot_present_mask", src(28), present_mask(r, 14));
                keep(b);
                // The event above takes whatever fields are there; the list of snapshots takes
                // only records with both a gun time and a bow distance.
                if (auto snapshot = derive_vtk_start_snapshot(r)) {
                    if (snapshot->port.valid && snapshot->stbd.valid) saturating_increment(c.rtk_complete_start_snapshots);
                    log.start_snapshots.push_back(*snapshot);
                }
                break;
            }
            case VtkRecordType::start_gun_announcement: {
                saturating_increment(c.rtk_gun_time_records);
                if (f[1]) gun_times.push_back(vtk_u32(*f[1]));
                EventBuilder b = event("start_gun_announcement");
                b.sequence("start_gun_announcement_sequence", src(29));
                if (f[1]) b.seconds("start_gun_time_offset_s", src(29, 1), vtk_u32(*f[1]));
                keep(b);
                break;
            }
            case VtkRecordType::empty:
                saturating_increment(c.empty_records);
                break;
            case VtkRecordType::unknown:
                // Without a retained value the event would carry nothing to write, yet it would
                // still claim a row of its label during alignment.
                if (!r.retained.empty()) {
                    EventBuilder b = event("vtk_record_" + std::to_string(r.kind));
                    keep(b);
                }
                break;
        }
        return false;
    });
    if (!walk) return err(std::move(walk).error());

    // Checked before the alignment and the derived columns, which need at least one row to attach
    // values to.
    if (log.ts.empty()) {
        return err("VTK has no valid trackpoints: records=" + std::to_string(c.records) +
                   ", trackpoints=" + std::to_string(c.trackpoints) +
                   ", skipped invalid core rows=" + std::to_string(c.skipped_invalid_core_rows) + ".");
    }

    // Start-line data: mark motion, distinct gun times, derived snapshots, start sets.
    compute_vtk_mark_motion(log.port);
    compute_vtk_mark_motion(log.stbd);
    c.rtk_port_mark_sog_finite = finite_count(log.port.sog);
    c.rtk_port_mark_cog_finite = finite_count(log.port.cog);
    c.rtk_stbd_mark_sog_finite = finite_count(log.stbd.sog);
    c.rtk_stbd_mark_cog_finite = finite_count(log.stbd.cog);
    std::vector<uint32_t> distinct_guns;
    std::unordered_set<uint32_t> seen_guns;
    // Snapshots and announcements often repeat the same gun, and a repeated time would count its
    // start set more than once. The order of first appearance is kept.
    for (uint32_t g : gun_times) {
        if (seen_guns.insert(g).second) distinct_guns.push_back(g);
    }
    std::unordered_map<uint64_t, std::size_t> first_snapshot;  // gun time (ms) -> snapshot index
    // emplace does not replace an existing entry, so the first snapshot of a gun time is the one
    // consulted.
    for (std::size_t i = 0; i < log.start_snapshots.size(); ++i) first_snapshot.emplace(log.start_snapshots[i].gun_time, i);
    const auto port_sorted = sorted_observation_times(log.port);
    const auto stbd_sorted = sorted_observation_times(log.stbd);
    for (uint32_t g : distinct_guns) {
        const uint64_t gun_ms = uint64_t{g} * 1000;
        const auto found = first_snapshot.find(gun_ms);
        const VtkStartSnapshot* snapshot = found == first_snapshot.end() ? nullptr : &log.start_snapshots[found->second];
        // An end is known from the gun's snapshot or, failing that, from the observation nearest
        // in time. A gun with port from its snapshot and starboard from an observation 20 s before
        // it counts as a start set; with no starboard observation within a minute it does not.
        const bool port = (snapshot != nullptr && snapshot->port.valid) ||
                          nearest_observation_qualifies(log.port, port_sorted, static_cast<double>(gun_ms));
        const bool stbd = (snapshot != nullptr && snapshot->stbd.valid) ||
                          nearest_observation_qualifies(log.stbd, stbd_sorted, static_cast<double>(gun_ms));
        if (port && stbd) saturating_increment(c.rtk_start_sets);
    }

    if (!time_origin) return err("VTK has no valid Unix-second time origin.");
    log.time_origin = *time_origin;

    const std::size_t rows = log.ts.size();
    // Checked before the columns are made, since the loop below expands each sparse list to the
    // full row count. The product is taken in 64 bits so that it cannot wrap and slip under the
    // limit.
    if (unknown_columns.size() > 0 && static_cast<uint64_t>(unknown_columns.size()) * rows > kMaxUnknownCells) {
        return err("VTK has too many unknown trackpoint fields.");
    }
    log.column_metadata = json::Value::object();
    const std::string sub_name = rtk ? "vtk_uptime_ms" : "vtk_centiseconds";
    log.values.emplace_back(sub_name, std::move(sub_second));
    log.column_metadata.set(sub_name, dense_metadata("record 1 field 2"));
    for (int k = 0; k < 4; ++k) {
        const std::string name = "vtk_quaternion_q" + std::to_string(k + 1);
        log.values.emplace_back(name, std::move(q[k]));
        log.column_metadata.set(name, dense_metadata("record 1 field " + std::to_string(7 + k)));
    }
    for (const auto& [field, entries] : unknown_columns) {
        const std::string name = "vtk_record_1_field_" + std::to_string(field) + "_raw";
        VtkColumn<float> column(rows, NAN);
        // The same map serves the event values, so the table for this column ends up in the common
        // codebook output. Entries are in row order, so the numbers follow the first appearance in
        // the file.
        Codebook& book = codebooks[name];
        for (const auto& [row, value] : entries) column.set(row, vtk_codebook_index(book, value));
        log.values.emplace_back(name, std::move(column));
        log.column_metadata.set(name, dense_metadata("VTK scalar"));
    }
    if (fix_state.finish("vtk_fix_state", log.change_series)) {
        json::Value names = json::Value::object();
        names.set("1", json::Value::string("AUTONOMOUS"));
        names.set("2", json::Value::string("DIFFERENTIAL"));
        names.set("3", json::Value::string("RTK_FLOAT"));
        names.set("4", json::Value::string("RTK"));
        json::Value m = json::Value::object();
        m.set("storageMode", json::Value::string("change"));
        m.set("source", json::Value::string("record 1 field 11"));
        m.set("enum", std::move(names));
        log.column_metadata.set("vtk_fix_state", std::move(m));
    }
    // Uses the final row times and origins, hence its place after the walk. Metadata already set
    // for the dense columns is left as it is.
    auto aligned = align_vtk_events(events, log.ts, log.time_origin, log.origin_lat_e7, log.origin_lon_e7,
                                    log.column_metadata, log.change_series, c);
    if (!aligned) return err(std::move(aligned).error());
    derive_vtk_start_line_columns(log);
    // Written last, when both the event values and the unknown trackpoint columns have put their
    // codes in.
    log.integer_codebooks = vtk_integer_codebooks_json(codebooks);
    return log;
}

}  // namespace tillerwise::core::imports
