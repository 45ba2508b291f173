#include "imports/vtk/vtk_records.hpp"

#include "base/bit_cast.hpp"
#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "imports/road/change_series.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <unordered_map>
#include <unordered_set>

namespace tillerwise::core::imports {

namespace {

struct KindInfo {
    uint32_t kind;
    VtkRecordType type;
    uint32_t known_fields;  // bit n: field n is a field of the kind
};

constexpr KindInfo kKinds[] = {
    {1, VtkRecordType::trackpoint, 0xFFE},        {2, VtkRecordType::timer_event, 0x6},
    {5, VtkRecordType::mark_observation, 0xE7E},  {16, VtkRecordType::button_event, 0x2},
    {17, VtkRecordType::hardware_description, 0x1E}, {18, VtkRecordType::magnetic_declination, 0x2},
    {26, VtkRecordType::rtk_session, 0x5DE},      {27, VtkRecordType::rtk_status, 0x3FE},
    {28, VtkRecordType::start_snapshot, 0x7FFE},  {29, VtkRecordType::start_gun_announcement, 0x2},
};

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

Result<Tag> read_tag(VtkCursor& cursor) {
    auto tag = read_vtk_varint(cursor);
    if (!tag) return err(std::move(tag).error());
    return Tag{static_cast<uint32_t>(*tag >> 3), static_cast<uint8_t>(*tag & 7)};
}

bool scalar_wire(uint8_t w) { return w == 0 || w == 1 || w == 5; }

Result<VtkRecord> decode_known_body(std::span<const uint8_t> body, const KindInfo& info, VtkPayloadCounters& counters) {
    VtkRecord record;
    record.type = info.type;
    record.kind = info.kind;
    VtkCursor cursor{body};
    while (!cursor.at_end()) {
        auto tag = read_tag(cursor);
        if (!tag) return err(std::move(tag).error());
        if (tag->field == 0) return err(kFieldZero);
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
    const uint64_t size = bytes.size();
    uint64_t offset = 0;
    while (offset < size) {
        if (offset + 2 > size) return err("Truncated VTK record length prefix at byte " + std::to_string(offset) + ".");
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

bool valid_position(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 && std::fabs(lon) <= 180 &&
           !(lat == 0 && lon == 0);
}

VtkFix fix_from(const VtkRecord& r, int time_field, int lat_field, int lon_field) {
    VtkFix fix;
    if (!r.fields[time_field] || !r.fields[lat_field] || !r.fields[lon_field]) return fix;
    fix.lat = vtk_s32(*r.fields[lat_field]) / 10'000'000.0;
    fix.lon = vtk_s32(*r.fields[lon_field]) / 10'000'000.0;
    fix.ts = static_cast<uint64_t>(vtk_u32(*r.fields[time_field])) * 1000;
    fix.valid = valid_position(fix.lat, fix.lon);
    return fix;
}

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
    const int32_t bow = vtk_s32(*r.fields[3]);
    s.bow_dtl_m = static_cast<float>(bow) / 100.0f;
    s.bow_dtl_valid = bow != 32767;
    s.ocs = s.bow_dtl_valid && s.bow_dtl_m < 0;
    s.cog = r.fields[4] ? static_cast<float>(std::fmod(vtk_u32(*r.fields[4]) / 100.0, 360.0)) : NAN;
    s.sog = r.fields[6] ? static_cast<float>(vtk_u32(*r.fields[6])) / 10.0f : NAN;
    if (r.fields[5]) s.fix_state = vtk_u32(*r.fields[5]);
    return s;
}

void mark_segment(const VtkMarkObservationSet& set, std::size_t a, std::size_t b, float& sog, float& cog) {
    const double dt = (set.times[b] - set.times[a]) / 1000.0;
    if (!(dt > 0) || !std::isfinite(dt)) return;
    const double lat1 = set.lat[a], lon1 = set.lon[a], lat2 = set.lat[b], lon2 = set.lon[b];
    if (!std::isfinite(lat1) || !std::isfinite(lon1) || !std::isfinite(lat2) || !std::isfinite(lon2)) return;
    constexpr double kRad = std::numbers::pi / 180.0;
    double dlon = std::fmod(lon2 - lon1 + 180.0, 360.0);
    if (dlon < 0) dlon += 360.0;
    dlon -= 180.0;
    const double p1 = lat1 * kRad, p2 = lat2 * kRad, dp = (lat2 - lat1) * kRad, dl = dlon * kRad;
    const double h = std::pow(std::sin(dp / 2), 2) + std::cos(p1) * std::cos(p2) * std::pow(std::sin(dl / 2), 2);
    const double distance = 12'742'017.6 * std::asin(std::min(1.0, std::sqrt(h)));
    sog = static_cast<float>(distance / dt * 1.9438444924406);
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
    if (sorted.empty()) return false;
    const auto first_of_run = [&](double t) {
        return std::lower_bound(sorted.begin(), sorted.end(), std::pair<double, std::size_t>{t, 0});
    };
    const auto above = first_of_run(gun_ms);
    std::optional<std::pair<double, std::size_t>> best;  // (distance, index)
    if (above != sorted.end()) best = std::pair{above->first - gun_ms, above->second};
    if (above != sorted.begin()) {
        const auto below = first_of_run(std::prev(above)->first);
        const std::pair<double, std::size_t> candidate{gun_ms - below->first, below->second};
        if (!best || candidate < *best) best = candidate;
    }
    const std::size_t i = best->second;
    return best->first <= 60'000.0 && valid_position(set.lat[i], set.lon[i]);
}

struct Codebook {
    std::vector<uint64_t> codes;
    std::unordered_map<uint64_t, uint32_t> index;
};

float vtk_codebook_index(const std::string& column, uint64_t code, std::map<std::string, Codebook>& codebooks) {
    Codebook& book = codebooks[column];
    auto [it, inserted] = book.index.emplace(code, static_cast<uint32_t>(book.codes.size() + 1));
    if (inserted) book.codes.push_back(code);
    return static_cast<float>(it->second);
}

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


// The texts of the event records (names, sources, units), each kept once for the whole file.
class VtkTexts {
public:
    const std::string* of(std::string_view text) {
        const auto at = texts_.find(text);
        if (at != texts_.end()) return &*at;
        return &*texts_.emplace(text).first;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_set<std::string, Hash, std::equal_to<>> texts_;
};

// One labelled value of an event record.
struct VtkEntry {
    enum class Kind : uint8_t { number, seconds, e7_offset, raw };
    const std::string* name = nullptr;
    const std::string* source = nullptr;
    const std::string* unit = nullptr;  // empty: none
    union {
        double number = 0;  // the kind says which
        int64_t integer;    // seconds or E7 value
        uint64_t raw;
    };
    Kind kind = Kind::number;
};

struct VtkEventRecord {
    const std::string* name = nullptr;
    std::vector<VtkEntry> entries;
    uint32_t row = 0;
};

class EventBuilder {
public:
    VtkEventRecord record;

    EventBuilder(std::string_view name, uint32_t row, std::unordered_map<std::string, uint32_t>& sequences,
                 VtkTexts& texts)
        : sequences_(sequences), texts_(texts) {
        record.name = texts.of(name);
        record.row = row;
        record.entries.reserve(8);  // the most that the usual records hold
    }
    void sequence(std::string_view entry, std::string_view source) {
        uint32_t& n = sequences_[*record.name];
        saturating_increment(n);
        number(entry, source, n);
    }
    void number(std::string_view entry, std::string_view source, double v, std::string_view unit = {}) {
        VtkEntry& e = add(entry, source, VtkEntry::Kind::number, unit);
        e.number = v;
    }
    void seconds(std::string_view entry, std::string_view source, uint32_t v) {
        add(entry, source, VtkEntry::Kind::seconds, "s").integer = v;
    }
    void e7(std::string_view entry, std::string_view source, int32_t v) {
        add(entry, source, VtkEntry::Kind::e7_offset, "E7 offset").integer = v;
    }
    void raw(std::string_view entry, std::string_view source, uint64_t v) {
        add(entry, source, VtkEntry::Kind::raw, {}).raw = v;
    }
    void u64_entry(std::string_view entry, std::string_view source, const std::optional<uint64_t>& v) {
        if (!v) return;
        if (*v <= 16'777'216u) {
            number(entry, source, static_cast<double>(*v));
        } else {
            raw(entry, source, *v);
        }
    }
    void unknown_fields(uint32_t kind, const std::vector<VtkScalarField>& retained) {
        for (const VtkScalarField& f : retained) {
            const std::string k = std::to_string(kind), n = std::to_string(f.field);
            raw("vtk_record_" + k + "_field_" + n + "_raw", "record " + k + " field " + n, f.value);
        }
    }

private:
    VtkEntry& add(std::string_view entry, std::string_view source, VtkEntry::Kind kind, std::string_view unit) {
        VtkEntry& e = record.entries.emplace_back();
        e.name = texts_.of(entry);
        e.source = texts_.of(source);
        e.kind = kind;
        e.unit = texts_.of(unit);
        return e;
    }

    std::unordered_map<std::string, uint32_t>& sequences_;
    VtkTexts& texts_;
};

std::string src(uint32_t kind, int field = 0) {
    return field == 0 ? "record " + std::to_string(kind) : "record " + std::to_string(kind) + " field " + std::to_string(field);
}

uint32_t present_mask(const VtkRecord& r, int last) {
    uint32_t mask = 0;
    for (int n = 1; n <= last; ++n) {
        if (r.fields[n]) mask |= 1u << (n - 1);
    }
    return mask;
}

bool exact_in_f32(int64_t v) {
    const float f = static_cast<float>(v);
    return static_cast<int64_t>(f) == v;
}

struct SeriesPoint {
    uint32_t row;
    float value;
};

// Places each label's events on distinct rows from their requested rows and turns their entries
// into change series, ascending by key.
Status<std::string> align_vtk_events(std::vector<VtkEventRecord>& events, const std::vector<double>& row_times,
                                     uint64_t time_origin, int32_t origin_lat_e7, int32_t origin_lon_e7,
                                     std::map<std::string, Codebook>& codebooks, json::Value& column_metadata,
                                     std::vector<sw2::Sw2ChangeSeriesBytes>& change_series, VtkDecodeCounters& c) {
    const uint64_t rows = row_times.size();
    std::map<std::string, std::vector<std::size_t>> by_label;
    for (std::size_t i = 0; i < events.size(); ++i) by_label[*events[i].name].push_back(i);
    std::vector<uint64_t> assigned(events.size(), 0);
    for (const auto& [label, indexes] : by_label) {
        const uint64_t n = indexes.size();
        if (rows < n) {
            return err("VTK " + label + " contains " + std::to_string(n) + " records but the boat log has only " +
                       std::to_string(rows) + " rows; every event cannot be represented by a unique SW2 change index.");
        }
        const uint64_t last = rows - 1;
        uint64_t previous = 0;
        for (uint64_t k = 0; k < n; ++k) {
            const uint64_t wanted = std::min<uint64_t>(last, events[indexes[k]].row);
            const uint64_t limit = rows - n + k;
            uint64_t row = 0;
            if (k == 0) {
                row = std::min(limit, wanted);
            } else {
                row = std::min(limit, std::max(wanted, previous + 1));
                if (wanted <= previous) saturating_increment(c.same_row_collisions);
            }
            if (row != wanted) {
                saturating_increment(c.alignment_shifted_events);
                c.alignment_shift_rows = saturating_add<uint64_t>(c.alignment_shift_rows, row > wanted ? row - wanted : wanted - row);
            }
            saturating_increment(c.aligned_event_records);
            assigned[indexes[k]] = row;
            previous = row;
        }
    }
    std::map<std::string, std::vector<SeriesPoint>> series;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const uint32_t row = static_cast<uint32_t>(assigned[i]);
        for (const VtkEntry& e : events[i].entries) {
            float value = 0;
            switch (e.kind) {
                case VtkEntry::Kind::number:
                    value = static_cast<float>(e.number);
                    break;
                case VtkEntry::Kind::seconds: {
                    const int64_t offset = e.integer - static_cast<int64_t>(time_origin);
                    if (!exact_in_f32(offset)) {
                        return err("VTK " + *e.name + " offset " + std::to_string(offset) +
                                   " cannot be represented exactly as Float32.");
                    }
                    value = static_cast<float>(offset);
                    break;
                }
                case VtkEntry::Kind::e7_offset: {
                    const bool lon = e.name->find("longitude") != std::string::npos;
                    const int64_t offset = e.integer - (lon ? origin_lon_e7 : origin_lat_e7);
                    if (!exact_in_f32(offset)) {
                        saturating_increment(c.skipped_unrepresentable_event_coordinates);
                        continue;
                    }
                    value = static_cast<float>(offset);
                    break;
                }
                case VtkEntry::Kind::raw:
                    value = vtk_codebook_index(*e.name, e.raw, codebooks);
                    break;
            }
            series[*e.name].push_back({row, value});
            if (column_metadata.find(*e.name) == nullptr) {
                json::Value m = json::Value::object();
                m.set("storageMode", json::Value::string("change"));
                m.set("source", json::Value::string(*e.source));
                if (!e.unit->empty()) m.set("units", json::Value::string(*e.unit));
                column_metadata.set(*e.name, std::move(m));
            }
        }
    }
    for (auto& [key, points] : series) {
        // A key shared by several labels keeps its points in row order; on one row the later
        // event in file order holds it.
        std::stable_sort(points.begin(), points.end(),
                         [](const SeriesPoint& a, const SeriesPoint& b) { return a.row < b.row; });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (kept > 0 && points[kept - 1].row == points[i].row) {
                points[kept - 1] = points[i];
            } else {
                points[kept++] = points[i];
            }
        }
        points.resize(kept);
        sw2::Sw2ChangeSeriesBytes out;
        out.key = key;
        for (const SeriesPoint& p : points) {
            append_le<uint32_t>(out.idx_bytes, p.row);
            append_le<double>(out.ts_bytes, row_times[p.row]);
            append_le<float>(out.val_bytes, p.value);
        }
        out.length = static_cast<uint32_t>(points.size());
        change_series.push_back(std::move(out));
    }
    return unit;
}


// One f32 pattern per row: the latest value of the first series named `key` at or before the
// row, quiet NaN before its first change or when there is no such series.
std::vector<float> forward_fill_change_series(const std::vector<sw2::Sw2ChangeSeriesBytes>& series,
                                              std::string_view key, std::size_t rows) {
    std::vector<float> out(rows, std::numeric_limits<float>::quiet_NaN());
    for (const auto& one : series) {
        if (one.key != key) continue;
        std::size_t next = 0;
        float current = std::numeric_limits<float>::quiet_NaN();
        for (std::size_t row = 0; row < rows; ++row) {
            while (next < one.length && *read_le<uint32_t>(one.idx_bytes, next) <= row) {
                current = *read_le<float>(one.val_bytes, next);
                ++next;
            }
            out[row] = current;
        }
        break;
    }
    return out;
}

json::Value storage_metadata(std::string_view mode, std::string source, std::string_view units) {
    json::Value m = json::Value::object();
    m.set("storageMode", json::Value::string(std::string(mode)));
    m.set("source", json::Value::string(std::move(source)));
    if (!units.empty()) m.set("units", json::Value::string(std::string(units)));
    return m;
}

bool any_finite(const std::vector<float>& values) {
    return std::any_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

void push_dense_f32_column_if_any_finite(VtkDecodedLog& log, std::string key, std::vector<float> values,
                                         std::string source, std::string_view units) {
    if (!any_finite(values)) return;
    log.column_metadata.set(key, storage_metadata("dense", std::move(source), units));
    log.values.emplace_back(std::move(key), std::move(values));
}

void push_f32_change_series_if_any_finite(VtkDecodedLog& log, std::string key, const std::vector<float>& values,
                                          std::string source, std::string_view units) {
    std::vector<OptionalRowValue> rows(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) rows[i] = {std::isfinite(values[i]), values[i]};
    const std::size_t before = log.change_series.size();
    change_series_from_optional_i32(key, rows, log.ts, log.change_series);
    if (log.change_series.size() != before) log.column_metadata.set(key, storage_metadata("change", std::move(source), units));
}

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

double delta_lon(double lon1, double lon2) {
    double d = std::fmod(lon2 - lon1 + 180.0, 360.0);
    if (d < 0) d += 360.0;
    return d - 180.0;
}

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
    if (!std::isfinite(x) || !std::isfinite(y) || (x == 0 && y == 0)) return NAN;
    double b = std::fmod(std::atan2(y, x) * kRadToDeg, 360.0);
    if (b < 0) b += 360.0;
    return b;
}

}  // namespace

double signed_distance_to_line_m(double lat_p, double lon_p, double lat_a, double lon_a, double lat_b, double lon_b) {
    for (double v : {lat_p, lon_p, lat_a, lon_a, lat_b, lon_b}) {
        if (!std::isfinite(v)) return NAN;
    }
    const double phi = (lat_p + lat_a + lat_b) / 3;
    const double lambda = (lon_p + lon_a + lon_b) / 3;
    if (!std::isfinite(phi)) return NAN;
    const double p2 = phi * phi, p3 = p2 * phi, p4 = p3 * phi;
    const double kx = 111301.967182595 + 5.5485277537 * phi - 17.2385140059 * p2 + 0.0101182384 * p3 + 0.0003121092 * p4;
    const double ky = 110579.25662316 - 1.4558127346 * phi + 0.4601181791 * p2 - 0.0033668574 * p3 - 0.000000487305676 * p4;
    if (!std::isfinite(kx) || std::fabs(kx) <= 1e-12 || !std::isfinite(ky) || std::fabs(ky) <= 1e-12) return NAN;
    const double xp = (lon_p - lambda) * kx, yp = (lat_p - phi) * ky;
    const double xa = (lon_a - lambda) * kx, ya = (lat_a - phi) * ky;
    const double xb = (lon_b - lambda) * kx, yb = (lat_b - phi) * ky;
    const double dx = xb - xa, dy = yb - ya;
    const double length = std::hypot(dx, dy);
    if (length <= 2.220446049250313e-16) return NAN;
    return (dx * (yp - ya) - dy * (xp - xa)) / length;
}

namespace {

void derive_vtk_start_line_columns(VtkDecodedLog& log) {
    const std::size_t rows = log.ts.size();
    auto degrees = [&](std::string_view key, int32_t origin) {
        std::vector<double> out(rows);
        const std::vector<float> f = forward_fill_change_series(log.change_series, key, rows);
        for (std::size_t i = 0; i < rows; ++i) out[i] = std::isfinite(f[i]) ? (f[i] + double(origin)) / 1e7 : NAN;
        return out;
    };
    auto seconds = [&](std::string_view key) {
        std::vector<double> out(rows);
        const std::vector<float> f = forward_fill_change_series(log.change_series, key, rows);
        for (std::size_t i = 0; i < rows; ++i) out[i] = std::isfinite(f[i]) ? f[i] + double(log.time_origin) : NAN;
        return out;
    };
    const auto port_lat = degrees("start_port_latitude_offset_e7", log.origin_lat_e7);
    const auto port_lon = degrees("start_port_longitude_offset_e7", log.origin_lon_e7);
    const auto stbd_lat = degrees("start_stbd_latitude_offset_e7", log.origin_lat_e7);
    const auto stbd_lon = degrees("start_stbd_longitude_offset_e7", log.origin_lon_e7);
    const auto port_fix = seconds("start_port_fix_time_offset_s");
    const auto stbd_fix = seconds("start_stbd_fix_time_offset_s");
    const auto gun = seconds("start_gun_time_offset_s");

    if (std::any_of(gun.begin(), gun.end(), [](double g) { return std::isfinite(g); })) {
        std::vector<float> to_start(rows, NAN);
        for (std::size_t i = 0; i < rows; ++i) {
            const double d = gun[i] - log.ts[i] / 1000;
            if (std::isfinite(gun[i]) && d >= 0) to_start[i] = static_cast<float>(d);
        }
        push_dense_f32_column_if_any_finite(log, "time_to_start_s", std::move(to_start), "latest record 29 field 1", "s");
    }
    auto ends_known = [&](std::size_t i) {
        return std::isfinite(port_lat[i]) && std::isfinite(port_lon[i]) && std::isfinite(stbd_lat[i]) &&
               std::isfinite(stbd_lon[i]);
    };
    bool any = false;
    for (std::size_t i = 0; i < rows && !any; ++i) any = ends_known(i);
    if (!any) return;

    std::vector<float> length(rows, NAN), bearing(rows, NAN), port_range(rows, NAN), port_bearing(rows, NAN),
        stbd_range(rows, NAN), stbd_bearing(rows, NAN), port_age(rows, NAN), stbd_age(rows, NAN), dtl(rows, NAN);
    std::vector<OptionalRowValue> ocs(rows, {false, 0.0f});
    double sign = 0;
    bool first = true;
    double previous_gun = NAN;
    for (std::size_t i = 0; i < rows; ++i) {
        if (!ends_known(i)) continue;
        length[i] = static_cast<float>(haversine_m(port_lat[i], port_lon[i], stbd_lat[i], stbd_lon[i]));
        bearing[i] = static_cast<float>(initial_bearing_deg(port_lat[i], port_lon[i], stbd_lat[i], stbd_lon[i]));
        const double lat = log.lat[i], lon = log.lon[i];
        if (std::isfinite(lat) && std::isfinite(lon)) {
            port_range[i] = static_cast<float>(haversine_m(lat, lon, port_lat[i], port_lon[i]));
            port_bearing[i] = static_cast<float>(initial_bearing_deg(lat, lon, port_lat[i], port_lon[i]));
            stbd_range[i] = static_cast<float>(haversine_m(lat, lon, stbd_lat[i], stbd_lon[i]));
            stbd_bearing[i] = static_cast<float>(initial_bearing_deg(lat, lon, stbd_lat[i], stbd_lon[i]));
        }
        const double t = log.ts[i] / 1000;
        if (std::isfinite(port_fix[i])) port_age[i] = static_cast<float>(std::max(0.0, t - port_fix[i]));
        if (std::isfinite(stbd_fix[i])) stbd_age[i] = static_cast<float>(std::max(0.0, t - stbd_fix[i]));
        const double raw = signed_distance_to_line_m(lat, lon, port_lat[i], port_lon[i], stbd_lat[i], stbd_lon[i]);
        const bool new_gun = std::isfinite(gun[i]) && bit_cast<uint64_t>(gun[i]) != bit_cast<uint64_t>(previous_gun);
        if (first || new_gun) sign = raw < 0 ? -1.0 : 1.0;
        first = false;
        previous_gun = gun[i];
        const double signed_dtl = raw * sign;
        dtl[i] = static_cast<float>(signed_dtl);
        ocs[i] = {true, signed_dtl < 0 ? 1.0f : 0.0f};
    }
    push_f32_change_series_if_any_finite(log, "start_line_length_m", length, "port/stbd mark geometry", "m");
    push_f32_change_series_if_any_finite(log, "start_line_bearing_deg", bearing, "port-to-starboard mark geometry", "deg");
    push_dense_f32_column_if_any_finite(log, "start_port_range_m", std::move(port_range), "boat-to-port geometry", "m");
    push_dense_f32_column_if_any_finite(log, "start_port_bearing_deg", std::move(port_bearing), "boat-to-port geometry", "deg");
    push_dense_f32_column_if_any_finite(log, "start_stbd_range_m", std::move(stbd_range), "boat-to-starboard geometry", "m");
    push_dense_f32_column_if_any_finite(log, "start_stbd_bearing_deg", std::move(stbd_bearing), "boat-to-starboard geometry",
                                        "deg");
    push_dense_f32_column_if_any_finite(log, "start_port_fix_age_s", std::move(port_age), "boat time minus port fix time", "s");
    push_dense_f32_column_if_any_finite(log, "start_stbd_fix_age_s", std::move(stbd_age),
                                        "boat time minus starboard fix time", "s");
    push_dense_f32_column_if_any_finite(log, "start_receiver_dtl_m", std::move(dtl), "receiver signed distance to line", "m");
    const std::size_t before = log.change_series.size();
    change_series_from_optional_i32("start_receiver_ocs", ocs, log.ts, log.change_series);
    if (log.change_series.size() != before) {
        log.column_metadata.set("start_receiver_ocs", storage_metadata("change", "receiver side of start line", ""));
    }
}

constexpr uint64_t kMaxUnknownCells = uint64_t{1} << 26;

}  // namespace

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
            result = std::move(record).value();
        } else {
            auto skipped = skip_vtk_field(cursor, tag->wire);
            if (!skipped) return err(std::move(skipped).error());
        }
    }
    return result;
}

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

    std::optional<uint64_t> time_origin;
    bool tp_base_set = false;
    uint32_t tp_base_second = 0, tp_base_uptime = 0;
    bool origin_set = false;
    bool last_valid = false;
    uint64_t last_t = 0;
    double last_lat = 0, last_lon = 0;
    std::vector<float> sub_second, q[4];
    std::vector<OptionalRowValue> fix_state;
    std::map<uint32_t, std::vector<std::pair<uint32_t, uint64_t>>> unknown_columns;  // sparse (row, value)
    std::vector<uint32_t> gun_times;
    std::vector<VtkRecord> raw_snapshots;
    VtkTexts texts;  // outlives the events, which point into it
    std::vector<VtkEventRecord> events;
    std::unordered_map<std::string, uint32_t> sequences;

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
        const uint32_t row_now = static_cast<uint32_t>(log.ts.size());
        auto event = [&](std::string_view name) { return EventBuilder(name, row_now, sequences, texts); };
        auto keep = [&](EventBuilder& b) {
            b.unknown_fields(r.kind, r.retained);
            events.push_back(std::move(b.record));
        };
        switch (r.type) {
            case VtkRecordType::trackpoint: {
                saturating_increment(c.trackpoints);
                const uint32_t s = f[1] ? vtk_u32(*f[1]) : 0;
                const uint32_t u = f[2] ? vtk_u32(*f[2]) : 0;
                uint64_t t = 0;
                if (rtk) {
                    if (!tp_base_set || tp_base_second != s || u < tp_base_uptime) {
                        tp_base_set = true;
                        tp_base_second = s;
                        tp_base_uptime = u;
                    }
                    t = uint64_t{s} * 1000 + std::min<uint32_t>(999, u - tp_base_uptime);
                } else {
                    t = (f[1] ? uint64_t{s} * 1000 : 0) + uint64_t{u} * 10;
                }
                const double lat = f[3] ? vtk_s32(*f[3]) / 10'000'000.0 : 0.0;
                const double lon = f[4] ? vtk_s32(*f[4]) / 10'000'000.0 : 0.0;
                if (!f[3] || !f[4] || t == 0 || !valid_position(lat, lon)) {
                    saturating_increment(c.skipped_invalid_core_rows);
                    break;
                }
                const uint32_t row = static_cast<uint32_t>(log.ts.size());
                log.sog.push_back(f[5] ? static_cast<float>(vtk_u32(*f[5])) / 10.0f : NAN);
                if (f[6]) {
                    const double raw = vtk_u32(*f[6]);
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
                if (all_q) {
                    const double q1 = qs[0], q2 = qs[1], q3 = qs[2], q4 = qs[3];
                    constexpr double kPi = 3.141592653589793;
                    const double heel = std::atan2(2 * (q1 * q2 + q3 * q4), 1 - 2 * (q2 * q2 + q3 * q3)) * 180 / kPi;
                    const double sc = std::clamp(2 * (q1 * q3 - q2 * q4), -1.0, 1.0);
                    const double pitch = std::asin(sc) * 180 / -kPi;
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
                    fix_state.emplace_back(true, static_cast<float>(state));
                    if (state >= 1 && state <= 4) saturating_increment(c.fix_state_counts[state - 1]);
                } else {
                    fix_state.emplace_back(false, 0.0f);
                }
                for (const VtkScalarField& field : r.retained) {
                    auto& column = unknown_columns[field.field];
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
                if (f[4]) b.raw("vtk_hardware_serial_number_code", src(17, 4), vtk_u32(*f[4]));
                keep(b);
                VtkHardwareDescription hw;
                if (f[1]) hw.model_id = vtk_i32(*f[1]);
                if (f[2]) hw.hardware_id = vtk_i32(*f[2]);
                if (f[3]) hw.firmware_id = vtk_i32(*f[3]);
                if (f[4]) hw.serial_number = vtk_u32(*f[4]);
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
                        const uint64_t v = n >= 9   ? *f[n]
                                           : n >= 5 ? static_cast<uint32_t>(vtk_s32(*f[n]))
                                                    : vtk_u32(*f[n]);
                        b.raw("vtk_record_5_field_" + std::to_string(n) + "_raw", src(5, n), v);
                    }
                    keep(b);
                }
                if (set == nullptr || !valid || (!f[1] && !f[4])) {
                    saturating_increment(c.rtk_invalid_marks);
                    break;
                }
                const uint32_t second = f[4] ? vtk_u32(*f[4]) : vtk_u32(*f[1]);
                const uint32_t uptime = f[2] ? vtk_u32(*f[2]) : 0;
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
                raw_snapshots.push_back(r);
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
                if (!r.retained.empty()) {
                    EventBuilder b = event("vtk_record_" + std::to_string(r.kind));
                    keep(b);
                }
                break;
        }
        return false;
    });
    if (!walk) return err(std::move(walk).error());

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
    for (uint32_t g : gun_times) {
        if (seen_guns.insert(g).second) distinct_guns.push_back(g);
    }
    std::unordered_map<uint64_t, std::size_t> first_snapshot;  // gun time (ms) -> snapshot index
    for (const VtkRecord& raw : raw_snapshots) {
        if (auto s = derive_vtk_start_snapshot(raw)) {
            if (s->port.valid && s->stbd.valid) saturating_increment(c.rtk_complete_start_snapshots);
            first_snapshot.emplace(s->gun_time, log.start_snapshots.size());
            log.start_snapshots.push_back(*s);
        }
    }
    const auto port_sorted = sorted_observation_times(log.port);
    const auto stbd_sorted = sorted_observation_times(log.stbd);
    for (uint32_t g : distinct_guns) {
        const uint64_t gun_ms = uint64_t{g} * 1000;
        const auto found = first_snapshot.find(gun_ms);
        const VtkStartSnapshot* snapshot = found == first_snapshot.end() ? nullptr : &log.start_snapshots[found->second];
        const bool port = (snapshot != nullptr && snapshot->port.valid) ||
                          nearest_observation_qualifies(log.port, port_sorted, static_cast<double>(gun_ms));
        const bool stbd = (snapshot != nullptr && snapshot->stbd.valid) ||
                          nearest_observation_qualifies(log.stbd, stbd_sorted, static_cast<double>(gun_ms));
        if (port && stbd) saturating_increment(c.rtk_start_sets);
    }

    if (!time_origin) return err("VTK has no valid Unix-second time origin.");
    log.time_origin = *time_origin;

    const std::size_t rows = log.ts.size();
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
    std::map<std::string, Codebook> codebooks;
    for (const auto& [field, entries] : unknown_columns) {
        const std::string name = "vtk_record_1_field_" + std::to_string(field) + "_raw";
        std::vector<float> column(rows, NAN);
        for (const auto& [row, value] : entries) column[row] = vtk_codebook_index(name, value, codebooks);
        log.values.emplace_back(name, std::move(column));
        log.column_metadata.set(name, dense_metadata("VTK scalar"));
    }
    change_series_from_optional_i32("vtk_fix_state", fix_state, log.ts, log.change_series);
    if (!log.change_series.empty()) {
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
    auto aligned = align_vtk_events(events, log.ts, log.time_origin, log.origin_lat_e7, log.origin_lon_e7, codebooks,
                                    log.column_metadata, log.change_series, c);
    if (!aligned) return err(std::move(aligned).error());
    derive_vtk_start_line_columns(log);
    log.integer_codebooks = vtk_integer_codebooks_json(codebooks);
    return log;
}

}  // namespace tillerwise::core::imports
