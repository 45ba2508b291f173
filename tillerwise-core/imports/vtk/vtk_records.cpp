#include "imports/vtk/vtk_records.hpp"

#include "base/saturating.hpp"
#include "imports/change_series.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <unordered_map>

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

// True when the observation of `set` nearest to `gun_ms` is within a minute and well placed.
bool nearest_observation_qualifies(const VtkMarkObservationSet& set, double gun_ms) {
    std::optional<std::size_t> best;
    double best_distance = 0;
    for (std::size_t i = 0; i < set.times.size(); ++i) {
        if (!std::isfinite(set.times[i])) continue;
        const double d = std::fabs(std::round(set.times[i]) - gun_ms);
        if (!best || d < best_distance) best = i, best_distance = d;
    }
    return best && best_distance <= 60'000.0 && valid_position(set.lat[*best], set.lon[*best]);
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
            case VtkRecordType::timer_event:
                saturating_increment(c.timer_events);
                if (f[1] && vtk_i32(*f[1]) == 3) {
                    saturating_increment(c.timer_expired_events);
                    emit_start("start_time", "vtk_timer_expired");
                } else {
                    saturating_increment(c.timer_other_events);
                }
                break;
            case VtkRecordType::button_event: {
                saturating_increment(c.button_events);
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
                VtkHardwareDescription hw;
                if (f[1]) hw.model_id = vtk_i32(*f[1]);
                if (f[2]) hw.hardware_id = vtk_i32(*f[2]);
                if (f[3]) hw.firmware_id = vtk_i32(*f[3]);
                if (f[4]) hw.serial_number = vtk_u32(*f[4]);
                log.hardware = hw;
                break;
            }
            case VtkRecordType::magnetic_declination:
                saturating_increment(c.magnetic_declinations);
                if (f[1]) log.magnetic_declination = vtk_s32(*f[1]);
                break;
            case VtkRecordType::mark_observation: {
                saturating_increment(c.rtk_mark_records);
                const uint32_t end = f[3] ? vtk_u32(*f[3]) : 0;
                VtkMarkObservationSet* set = end == 1 ? &log.stbd : end == 2 ? &log.port : nullptr;
                const double lat = f[5] ? vtk_s32(*f[5]) / 10'000'000.0 : NAN;
                const double lon = f[6] ? vtk_s32(*f[6]) / 10'000'000.0 : NAN;
                const bool valid = f[5] && f[6] && valid_position(lat, lon);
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
            case VtkRecordType::rtk_session:
                saturating_increment(c.rtk_session_records);
                break;
            case VtkRecordType::rtk_status:
                saturating_increment(c.rtk_status_records);
                break;
            case VtkRecordType::start_snapshot:
                saturating_increment(c.rtk_gun_snapshots);
                if (f[1]) gun_times.push_back(vtk_u32(*f[1]));
                raw_snapshots.push_back(r);
                break;
            case VtkRecordType::start_gun_announcement:
                saturating_increment(c.rtk_gun_time_records);
                if (f[1]) gun_times.push_back(vtk_u32(*f[1]));
                break;
            case VtkRecordType::empty:
                saturating_increment(c.empty_records);
                break;
            case VtkRecordType::unknown:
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
    for (uint32_t g : gun_times) {
        if (std::find(distinct_guns.begin(), distinct_guns.end(), g) == distinct_guns.end()) distinct_guns.push_back(g);
    }
    for (const VtkRecord& raw : raw_snapshots) {
        if (auto s = derive_vtk_start_snapshot(raw)) {
            if (s->port.valid && s->stbd.valid) saturating_increment(c.rtk_complete_start_snapshots);
            log.start_snapshots.push_back(*s);
        }
    }
    for (uint32_t g : distinct_guns) {
        const uint64_t gun_ms = uint64_t{g} * 1000;
        const VtkStartSnapshot* snapshot = nullptr;
        for (const VtkStartSnapshot& s : log.start_snapshots) {
            if (s.gun_time == gun_ms) {
                snapshot = &s;
                break;
            }
        }
        const bool port = (snapshot != nullptr && snapshot->port.valid) ||
                          nearest_observation_qualifies(log.port, static_cast<double>(gun_ms));
        const bool stbd = (snapshot != nullptr && snapshot->stbd.valid) ||
                          nearest_observation_qualifies(log.stbd, static_cast<double>(gun_ms));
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
    log.integer_codebooks = vtk_integer_codebooks_json(codebooks);
    return log;
}

}  // namespace tillerwise::core::imports
