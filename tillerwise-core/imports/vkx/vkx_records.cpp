/*
 * Walks the bytes once, with the first byte of a record fixing its length, and turns them into
 * time-ordered rows, an in-race series and start-line data. Position records create rows; sensor
 * records set a current value that later rows copy, plus a patch laid on the nearest row after the
 * walk. Timer and line events are also collected first and worked out against the sorted rows.
 * Steady line-end feeds that overlap on both sides select RaceSense sets and mark logs; otherwise
 * the events count as manual pings. An unknown or cut-off record ends the walk without losing
 * earlier rows.
 */
#include "imports/vkx/vkx_records.hpp"

#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "geo/start_line.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/field_key.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <numbers>

namespace tillerwise::core::imports {

namespace {

constexpr std::size_t kMaxZeroSamples = 12;
// A feed run ends at a gap above 10 seconds and counts only with at least 30 distinct times over
// at least 30 seconds, so a handful of single pings cannot form one.
constexpr uint64_t kRunGapMs = 10'000;
constexpr std::size_t kRunMinTimes = 30;
constexpr uint64_t kRunMinSpanMs = 30'000;
constexpr int64_t kRaceSenseMinOverlapMs = 30'000;
constexpr uint64_t kStartWindowMs = 60'000;
// Twice the mean Earth radius, as the haversine distance is 2R * asin(sqrt(a)); the factor 2 must
// not be applied again.
constexpr double kEarthDiameterM = 12'742'017.6;

uint64_t abs_diff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

json::Value vkx_records_number_or_null(double v) { return std::isfinite(v) ? json::Value::floating(v) : json::Value(); }

// Wraps into one turn: -90 gives 270 and 725 gives 5. A tiny negative input can round to exactly
// 360 when 360 is added, which f32_direction later maps to 0.
double degrees_mod_360(double degrees) {
    if (!std::isfinite(degrees)) return std::numeric_limits<double>::quiet_NaN();
    double out = std::fmod(degrees, 360.0);
    if (out < 0.0) out += 360.0;
    return out;
}

// A direction in [0, 360) as f32: a double just below 360 would round up to 360.
float f32_direction(double degrees) {
    const auto out = static_cast<float>(degrees);
    return out >= 360.0f ? 0.0f : out;
}

// The sum for a tiny negative angle can round to 360, hence the second check that brings it back
// to 0. NaN fails both comparisons and is passed on.
float f32_mod_360(float degrees) {
    float out = std::fmod(degrees, 360.0f);
    if (out < 0.0f) out += 360.0f;
    if (out >= 360.0f) out -= 360.0f;
    return out;
}

// Reads of one record's fields, each checked against the whole input.
class FieldReader {
public:
    explicit FieldReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool failed() const { return failed_at_.has_value(); }
    std::size_t failed_at() const { return *failed_at_; }

    uint8_t u8(std::size_t at) { return ok(at, 1) ? bytes_[at] : 0; }
    uint32_t u32(std::size_t at) { return ok(at, 4) ? load_u32_le(bytes_.data() + at) : 0; }
    int32_t i32(std::size_t at) { return ok(at, 4) ? load_i32_le(bytes_.data() + at) : 0; }
    uint64_t u64(std::size_t at) { return ok(at, 8) ? load_u64_le(bytes_.data() + at) : 0; }
    float f32(std::size_t at) { return ok(at, 4) ? load_f32_le(bytes_.data() + at) : 0.0f; }

private:
    // Keeps the first failing offset and refuses later reads, so a case can read all its fields
    // and test failed() once; the zeros returned meanwhile must not be used.
    bool ok(std::size_t at, std::size_t size) {
        if (failed_at_) return false;
        // The offset is tested first, as the unsigned subtraction would wrap for an offset beyond
        // the end.
        if (at > bytes_.size() || bytes_.size() - at < size) {
            failed_at_ = at;
            return false;
        }
        return true;
    }
    std::span<const uint8_t> bytes_;
    std::optional<std::size_t> failed_at_;
};

// The fixed value keys, registered first so that the position records need no lookups.
enum FixedKey : uint32_t { k_sog, k_cog, k_heel, k_roll, k_pitch, k_heading, k_altitude, kFixedKeyCount };
// Same order as FixedKey: the names are registered first, so their ids equal the enum values and
// position records can use those as column numbers. A new key needs both entries in the same
// place.
constexpr std::array<std::string_view, kFixedKeyCount> kFixedKeyNames = {"sog",   "cog",     "heel",    "roll",
                                                                         "pitch", "heading", "altitude"};

// A value from a sensor record, kept until the rows are sorted, because the nearest row can still
// arrive later in the file.
struct RowPatch {
    uint32_t key = 0;
    uint64_t ts = 0;
    float value = 0.0f;
};

// Rows are slots in arrival order; `by_ts` orders them and merges equal times.
struct WalkState {
    std::vector<std::string> key_names;
    std::map<std::string, uint32_t, std::less<>> key_ids;
    std::vector<std::vector<float>> columns;  // by key id, by slot
    std::vector<float> current;               // by key id
    std::vector<uint32_t> current_keys;       // ids with a current value, first-set order
    std::vector<bool> has_current;
    std::vector<RowPatch> patches;
    std::map<uint64_t, uint32_t> by_ts;
    std::vector<double> slot_lat, slot_lon;

    WalkState() {
        for (const std::string_view name : kFixedKeyNames) key_id(name);
    }

    // Finds or creates the id. The vectors indexed by id grow together here, so a further one must
    // grow here as well.
    uint32_t key_id(std::string_view name) {
        if (const auto it = key_ids.find(name); it != key_ids.end()) return it->second;
        const auto id = static_cast<uint32_t>(key_names.size());
        key_names.emplace_back(name);
        key_ids.emplace(std::string(name), id);
        columns.emplace_back();
        current.push_back(0.0f);
        has_current.push_back(false);
        return id;
    }

    // A non-finite reading is dropped, and the previous value stays current for later rows. An
    // accepted one is stored twice: as the current value, for the rows that follow, and as a
    // patch, for the row nearest in time.
    void set_current(uint32_t key, uint64_t ts, float value) {
        if (!std::isfinite(value)) return;
        if (!has_current[key]) {
            has_current[key] = true;
            current_keys.push_back(key);
        }
        current[key] = value;
        patches.push_back({key, ts, value});
    }

    void write(uint32_t key, uint32_t slot, float value) {
        std::vector<float>& column = columns[key];
        // Columns grow only when written, so skipped slots become NaN, which stands for an absent
        // value. A first write to slot 5 leaves slots 0 to 4 as NaN.
        if (column.size() <= slot) column.resize(std::size_t{slot} + 1, std::numeric_limits<float>::quiet_NaN());
        column[slot] = value;
    }
};

struct LoadKeyState {
    std::vector<std::string> seen;
    json::Array patches;
};

// Each Latin-1 byte is its own code point, so bytes from 0x80 up take two UTF-8 bytes: 0xE9
// becomes 0xC3 0xA9.
std::string latin1_to_utf8(std::span<const uint8_t> bytes) {
    std::string out;
    for (const uint8_t b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

// Builds the display entry for a load key. The abbreviation is LD plus the first two ASCII letters
// or digits of the name in upper case, filled up with X: "Jib" gives LDJI and "a" gives LDAX. The
// flags are written as the strings TRUE and FALSE, not as JSON booleans.
json::Value load_registry_patch(const std::string& key, std::string_view name) {
    std::string abbreviation = "LD";
    for (const char c : name) {
        if (abbreviation.size() == 4) break;
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 && u < 0x80) abbreviation.push_back(static_cast<char>(std::toupper(u)));
    }
    while (abbreviation.size() < 4) abbreviation.push_back('X');
    json::Value patch = json::Value::object();
    patch.set("showname", json::Value::string("Load " + std::string(name)));
    patch.set("abbreviation", json::Value::string(std::move(abbreviation)));
    for (const char* flag : {"islocpoints", "isonlyroundnumber", "is360degrees", "isignoreallzeros", "windrecalc"}) {
        patch.set(flag, json::Value::string("FALSE"));
    }
    patch.set("digitsshow", json::Value::string("2"));
    for (const char* flag :
         {"needsvalarr", "needsmed", "needsmode", "needsavg", "needsmin", "needsmax", "issmoothable"}) {
        patch.set(flag, json::Value::string("TRUE"));
    }
    patch.set("changeonly", json::Value::string("no"));
    json::Value entry = json::Value::object();
    entry.set("key", json::Value::string(key));
    entry.set("patch", std::move(patch));
    return entry;
}

json::Value start_reference_value(const VkxStartPoint& start) {
    json::Value out = json::Value::object();
    out.set("ts", json::Value::unsigned_integer(start.ts));
    out.set("lat", vkx_records_number_or_null(start.lat));
    out.set("lon", vkx_records_number_or_null(start.lon));
    return out;
}

json::Value ping_event_value(std::string_view type, uint64_t ts, double lat, double lon) {
    json::Value out = json::Value::object();
    out.set("sourceMode", json::Value::string("manual"));
    out.set("eventType", json::Value::string(std::string(type)));
    out.set("ts", json::Value::unsigned_integer(ts));
    out.set("lat", vkx_records_number_or_null(lat));
    out.set("lon", vkx_records_number_or_null(lon));
    return out;
}

// The line events of one side by time, for the one nearest in time to a start: the earliest
// in file order on a tie, as a walk over the side in file order keeping only a strictly nearer
// event finds it.
class NearestEndpoints {
public:
    explicit NearestEndpoints(std::span<const VkxLineEvent* const> side) {
        by_time_.reserve(side.size());
        // The index records file order before sorting; with it as second key, equal times stay in
        // file order.
        for (std::size_t i = 0; i < side.size(); ++i) by_time_.push_back({side[i]->ts, i, side[i]});
        std::sort(by_time_.begin(), by_time_.end(), [](const Entry& a, const Entry& b) {
            return a.ts != b.ts ? a.ts < b.ts : a.order < b.order;
        });
    }

    // Looks at the first event at or after the time and the group of events at the latest time
    // before it, then takes the nearer. With events at 90 and 110 and a start at 100 both are 10
    // away, so the one that came first in the file wins. Gives null when the side has no events.
    const VkxLineEvent* nearest(uint64_t ts) const {
        const auto later = std::lower_bound(by_time_.begin(), by_time_.end(), ts,
                                            [](const Entry& e, uint64_t t) { return e.ts < t; });
        const Entry* after = later != by_time_.end() ? &*later : nullptr;
        const Entry* before = nullptr;
        if (later != by_time_.begin()) {
            // The first in file order among the events of the latest earlier time.
            const uint64_t t = std::prev(later)->ts;
            before = &*std::lower_bound(by_time_.begin(), later, t, [](const Entry& e, uint64_t v) { return e.ts < v; });
        }
        if (after == nullptr || before == nullptr) return after != nullptr ? after->event : before ? before->event : nullptr;
        const uint64_t to_after = after->ts - ts;
        const uint64_t to_before = ts - before->ts;
        if (to_after != to_before) return to_after < to_before ? after->event : before->event;
        return after->order < before->order ? after->event : before->event;
    }

private:
    struct Entry {
        uint64_t ts;
        std::size_t order;
        const VkxLineEvent* event;
    };
    // Holds pointers to the events, so they must outlive this object and stay where they are.
    std::vector<Entry> by_time_;
};

bool is_valid_event(const VkxLineEvent* event) {
    return event != nullptr && is_valid_vkx_endpoint(event->lat, event->lon);
}

// Walks two ascending lists of separate runs and drops whichever run ends first, since it cannot
// overlap anything later on the other side. Port 0 to 40000 and stbd 10000 to 50000 share exactly
// 30000 ms, which is enough.
bool runs_overlap(const std::vector<std::pair<uint64_t, uint64_t>>& port,
                  const std::vector<std::pair<uint64_t, uint64_t>>& stbd) {
    std::size_t i = 0, j = 0;
    while (i < port.size() && j < stbd.size()) {
        const uint64_t end = std::min(port[i].second, stbd[j].second);
        const uint64_t start = std::max(port[i].first, stbd[j].first);
        // The order test comes first, because end - start would wrap for runs that do not meet.
        if (end >= start && end - start >= static_cast<uint64_t>(kRaceSenseMinOverlapMs)) return true;
        if (port[i].second <= stbd[j].second) {
            ++i;
        } else {
            ++j;
        }
    }
    return false;
}

// The "inrace" series over the final rows: one entry at row 0 and one per row where the state
// changes.
sw2::Sw2ChangeSeriesBytes build_inrace_series(const std::vector<uint64_t>& row_ts,
                                              std::vector<VkxTimerEvent> timers) {
    std::stable_sort(timers.begin(), timers.end(),
                     [](const VkxTimerEvent& a, const VkxTimerEvent& b) { return a.ts < b.ts; });
    const uint64_t t0 = row_ts.front();
    const uint64_t t1 = row_ts.back();
    auto state_of = [](const VkxTimerEvent& e) { return e.type == 3 ? 1.0f : 0.0f; };
    // Assumes not in race until a timer says otherwise. Events at or before the first row are
    // folded into the value of row 0, the last one deciding.
    float state = 0.0f;
    std::size_t next = 0;
    while (next < timers.size() && timers[next].ts <= t0) state = state_of(timers[next++]);
    std::vector<uint32_t> rows{0};
    std::vector<double> times{static_cast<double>(t0)};
    std::vector<float> values{state};

    struct Pending {
        uint32_t row;
        uint64_t ts;
        float state;
    };
    // Holds the latest state for one row until a later row is reached, so that several events on a
    // row give at most one entry. A start and an end that both fall on row 1 cancel out and leave
    // nothing.
    std::optional<Pending> pending;
    auto flush = [&] {
        if (pending && pending->state != state) {
            rows.push_back(pending->row);
            times.push_back(static_cast<double>(pending->ts));
            values.push_back(pending->state);
            state = pending->state;
        }
        pending.reset();
    };
    for (; next < timers.size() && timers[next].ts <= t1; ++next) {
        const VkxTimerEvent& event = timers[next];
        // An event belongs to the first row at or after it, but keeps its own time. With rows at
        // 1000, 2000 and 3000, a start at 1500 and an end at 2500 give rows 0, 1, 2, times 1000,
        // 1500, 2500 and states 0, 1, 0.
        const auto it = std::lower_bound(row_ts.begin(), row_ts.end(), event.ts);
        if (it == row_ts.end()) break;
        const auto row = static_cast<uint32_t>(it - row_ts.begin());
        const float s = state_of(event);
        if (pending && pending->row != row) flush();
        if (pending && pending->state == s) continue;
        if (!pending && s == state) continue;
        pending = Pending{row, event.ts, s};
    }
    flush();

    sw2::Sw2ChangeSeriesBytes series;
    series.key = "inrace";
    series.idx_bytes.reserve(rows.size() * 4);
    for (const uint32_t r : rows) append_u32_le(series.idx_bytes, r);
    series.ts_bytes = f64_le_bytes(times);
    series.val_bytes = f32_le_bytes(values);
    // Counts the log's rows, not the entries of the series.
    series.length = static_cast<uint32_t>(row_ts.size());
    return series;
}

std::string all_headers_text(uint8_t key, uint64_t count) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "0x";
    out.push_back(kHex[key >> 4]);
    out.push_back(kHex[key & 0x0F]);
    out.push_back('=');
    out.append(std::to_string(count));
    return out;
}

}  // namespace

// Lengths include the key byte, as the walk adds them to the position of that byte. A key listed
// here but without a case in the walk is stepped over; a key not listed stops the walk, since the
// next record cannot be found.
std::optional<std::size_t> vkx_record_length(uint8_t key) {
    switch (key) {
        case 1: return 33;
        case 2: return 45;
        case 3: return 21;
        case 4: return 14;
        case 5: return 18;
        case 6: return 19;
        case 7: return 13;
        case 8: return 14;
        case 10: return 21;
        case 11: return 17;
        case 12: return 13;
        case 14: return 17;
        case 15: return 21;
        case 16: return 13;
        case 32: return 14;
        case 33: return 53;
        case 254: return 3;
        case 255: return 8;
        default: return std::nullopt;
    }
}

// Rejects exactly 0,0 besides out-of-range and non-finite values; a zero in just one of the two is
// a valid point on the equator or the prime meridian.
bool is_valid_vkx_endpoint(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0 &&
           !(lat == 0.0 && lon == 0.0);
}

// Binary search, so the times must be ascending and not empty. An equal distance goes to the
// earlier row: with rows at 1000 and 1100, 1050 gives row 0 and 1051 gives row 1. Times outside
// the log give the first or last row.
std::size_t nearest_location_row(const std::vector<uint64_t>& row_ts, uint64_t ts) {
    const auto it = std::lower_bound(row_ts.begin(), row_ts.end(), ts);
    if (it == row_ts.begin()) return 0;
    if (it == row_ts.end()) return row_ts.size() - 1;
    const auto i = static_cast<std::size_t>(it - row_ts.begin());
    return (ts - row_ts[i - 1]) <= (row_ts[i] - ts) ? i - 1 : i;
}

// Reduces the valid events to distinct sorted times and cuts them at long gaps. Events once a
// second need 31 times, as 30 of them span only 29000 ms.
std::vector<std::pair<uint64_t, uint64_t>> endpoint_feed_runs(std::span<const VkxLineEvent> events) {
    std::vector<uint64_t> times;
    times.reserve(events.size());
    for (const VkxLineEvent& e : events) {
        if (is_valid_vkx_endpoint(e.lat, e.lon)) times.push_back(e.ts);
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    std::size_t first = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const bool ends = i + 1 == times.size() || times[i + 1] - times[i] > kRunGapMs;
        if (!ends) continue;
        if (i - first + 1 >= kRunMinTimes && times[i] - times[first] >= kRunMinSpanMs) {
            runs.emplace_back(times[first], times[i]);
        }
        first = i + 1;
    }
    return runs;
}

std::vector<VkxMarkRow> build_racesense_mark_rows(std::span<const VkxLineEvent> events,
                                                  std::span<const VkxStartPoint> starts) {
    std::vector<VkxLineEvent> valid;
    for (const VkxLineEvent& e : events) {
        if (is_valid_vkx_endpoint(e.lat, e.lon)) valid.push_back(e);
    }
    std::stable_sort(valid.begin(), valid.end(),
                     [](const VkxLineEvent& a, const VkxLineEvent& b) { return a.ts < b.ts; });
    std::vector<VkxStartPoint> sorted(starts.begin(), starts.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const VkxStartPoint& a, const VkxStartPoint& b) { return a.ts < b.ts; });
    std::vector<VkxMarkRow> rows;
    rows.reserve(valid.size());
    // Moves forward only, which works as both lists are sorted. A start at the event's own time is
    // not passed over.
    std::size_t next_start = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const VkxLineEvent& e = valid[i];
        VkxMarkRow row;
        row.ts = e.ts;
        row.lat = e.lat;
        row.lon = e.lon;
        while (next_start < sorted.size() && sorted[next_start].ts < e.ts) ++next_start;
        // With starts at 100000 and 400000, an event at 50000 is 50000 ms early and gets index 1,
        // an event at 100000 still gets it, and one at 100001 looks to the second start, 299999 ms
        // away, and gets nothing. Indexes count from 1 over the sorted starts.
        if (next_start < sorted.size()) {
            const uint64_t c = sorted[next_start].ts;
            if (c - e.ts <= kStartWindowMs) {  // c is not earlier than e.ts
                row.racesense_start_time = c;
                row.racesense_start_index = static_cast<uint32_t>(next_start + 1);
            }
        }
        if (i > 0) {
            const VkxLineEvent& p = valid[i - 1];
            const double dt = static_cast<double>(e.ts - p.ts) / 1000.0;
            // Events with equal times give no speed or course, which avoids a division by zero.
            // The sort keeps the unsigned difference from wrapping.
            if (dt > 0.0) {
                constexpr double rad = std::numbers::pi / 180.0;
                const double phi1 = p.lat * rad;
                const double phi2 = e.lat * rad;
                // Wraps the longitude difference into -180 to 180 so that crossing the date line
                // counts as a short step: from 179.9 to -179.9 the raw -359.8 becomes 0.2.
                double dlon = std::fmod(e.lon - p.lon + 180.0, 360.0);
                if (dlon < 0.0) dlon += 360.0;
                dlon = (dlon - 180.0) * rad;
                const double dphi = phi2 - phi1;
                const double a = std::sin(dphi / 2) * std::sin(dphi / 2) +
                                 std::cos(phi1) * std::cos(phi2) * std::sin(dlon / 2) * std::sin(dlon / 2);
                // Rounding can lift the root slightly above 1, where asin would return NaN.
                const double distance = kEarthDiameterM * std::asin(std::min(std::sqrt(a), 1.0));
                const double knots = distance / dt * static_cast<double>(kVkxKnotsPerMetrePerSecond);
                if (std::isfinite(knots)) row.sog = static_cast<float>(knots);
                const double y = std::sin(dlon) * std::cos(phi2);
                const double x = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlon);
                // Two equal positions make x and y zero, so there is no direction and the course
                // stays absent, while the speed is 0.
                if (std::isfinite(x) && std::isfinite(y) && !(x == 0.0 && y == 0.0)) {
                    const double course = degrees_mod_360(std::atan2(y, x) / rad);
                    if (std::isfinite(course)) row.cog = f32_direction(course);
                }
            }
        }
        rows.push_back(row);
    }
    return rows;
}

json::Value vkx_endpoint_value(VkxSide side, uint64_t ts, double lat, double lon) {
    json::Value out = json::Value::object();
    out.set("side", json::Value::string(side == VkxSide::port ? "port" : "stbd"));
    out.set("ts", json::Value::unsigned_integer(ts));
    out.set("lat", vkx_records_number_or_null(lat));
    out.set("lon", vkx_records_number_or_null(lon));
    return out;
}

json::Value vkx_midpoint_value(double lat1, double lon1, double lat2, double lon2) {
    const geo::LinePoint mid = geo::start_line_midpoint(lat1, lon1, lat2, lon2);
    json::Value out = json::Value::object();
    out.set("lat", vkx_records_number_or_null(mid.lat));
    out.set("lon", vkx_records_number_or_null(mid.lon));
    return out;
}

// The offsets are absolute distances in time, so they do not tell whether the line event came
// before or after the start: port at 95000 for a start at 100000 gives 5000.
json::Value vkx_start_set_value(std::string_view source_mode, const VkxStartPoint& start, const VkxLineEvent& port,
                                const VkxLineEvent& stbd, bool with_offsets) {
    json::Value out = json::Value::object();
    out.set("sourceMode", json::Value::string(std::string(source_mode)));
    out.set("startTime", json::Value::unsigned_integer(start.ts));
    out.set("port", vkx_endpoint_value(VkxSide::port, port.ts, port.lat, port.lon));
    out.set("stbd", vkx_endpoint_value(VkxSide::stbd, stbd.ts, stbd.lat, stbd.lon));
    out.set("midpoint", vkx_midpoint_value(port.lat, port.lon, stbd.lat, stbd.lon));
    out.set("startReference", start_reference_value(start));
    if (with_offsets) {
        json::Value offsets = json::Value::object();
        offsets.set("port", json::Value::unsigned_integer(abs_diff(port.ts, start.ts)));
        offsets.set("stbd", json::Value::unsigned_integer(abs_diff(stbd.ts, start.ts)));
        out.set("offsetsMs", std::move(offsets));
    }
    return out;
}

Result<VkxDecodedLog> parse_vkx_records(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return err(std::string("Vakaros VKX import bytes are empty."));
    WalkState walk;
    LoadKeyState loads;
    FieldReader read(bytes);
    std::array<uint64_t, 256> header_counts{};
    std::vector<VkxTimerEvent> timers;
    std::vector<VkxLineEvent> lines;
    std::vector<uint64_t> start_times;
    json::Array zero_samples;
    uint64_t prefix02 = 0, prefix04 = 0, prefix05 = 0;
    uint32_t invalid_positions = 0;
    std::string break_reason;
    std::optional<uint8_t> unknown_header;
    std::optional<std::size_t> unknown_header_pos;
    const uint32_t declination_key = walk.key_id("declination_deg");

    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const uint8_t key = bytes[pos];
        // Counted before the checks, so the record that ends the walk is in allHeaders as well.
        ++header_counts[key];
        const auto length = vkx_record_length(key);
        if (!length) {
            break_reason = "unknown_header";
            unknown_header = key;
            unknown_header_pos = pos;
            break;
        }
        // Not an error: the rows read so far are used, and the reason goes into the event
        // statistics. The same holds for an unknown key.
        if (*length > bytes.size() - pos) {
            break_reason = "truncated_record";
            break;
        }
        const std::size_t p = pos;
        switch (key) {
            case 2: {
                ++prefix02;
                const uint64_t ts = read.u64(p + 1);
                const double lat = static_cast<double>(read.i32(p + 9)) / 1e7;
                const double lon = static_cast<double>(read.i32(p + 13)) / 1e7;
                const float sog_ms = read.f32(p + 17);
                const float cog_rad = read.f32(p + 21);
                const float altitude = read.f32(p + 25);
                const float w = read.f32(p + 29), x = read.f32(p + 33), y = read.f32(p + 37), z = read.f32(p + 41);
                // This break leaves the switch only; the test after it turns the failure into an
                // error.
                if (read.failed()) break;
                const float knots = sog_ms * kVkxKnotsPerMetrePerSecond;
                const double course =
                    degrees_mod_360(static_cast<double>(cog_rad) * 180.0 / std::numbers::pi);
                const bool attitude = std::isfinite(w) && std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
                float roll = 0.0f, pitch = 0.0f, yaw = 0.0f;
                if (attitude) {
                    constexpr float kDeg = 57.29578f;
                    // Converts the quaternion to angles by formulas that hold for a unit
                    // quaternion; w = z = 0.7071 and x = y = 0 gives a yaw of 90. The clamp
                    // matters, as rounding can push the sine past 1 and asin would return NaN. Yaw
                    // is wrapped to one turn, while roll and pitch keep their sign.
                    roll = std::atan2(2.0f * (w * x + y * z), 1.0f - 2.0f * (x * x + y * y)) * kDeg;
                    pitch = std::asin(std::clamp(2.0f * (w * y - z * x), -1.0f, 1.0f)) * kDeg;
                    yaw = f32_mod_360(std::atan2(2.0f * (x * y + w * z), 1.0f - 2.0f * (y * y + z * z)) * kDeg);
                }
                // Samples are taken before the position is checked, so they can include a record
                // that gives no row. At most 12 are kept.
                if (zero_samples.size() < kMaxZeroSamples && std::isfinite(knots) && std::fabs(knots) < 1e-9f &&
                    std::isfinite(course) && std::fabs(course) < 1e-9) {
                    json::Value sample = json::Value::object();
                    sample.set("offset", json::Value::unsigned_integer(p));
                    sample.set("ts", json::Value::unsigned_integer(ts));
                    sample.set("lat", vkx_records_number_or_null(lat));
                    sample.set("lon", vkx_records_number_or_null(lon));
                    sample.set("sogMs", vkx_records_number_or_null(sog_ms));
                    sample.set("cogRad", vkx_records_number_or_null(cog_rad));
                    sample.set("altitude", vkx_records_number_or_null(altitude));
                    sample.set("heading", attitude ? vkx_records_number_or_null(yaw) : json::Value());
                    sample.set("heel", attitude ? vkx_records_number_or_null(roll) : json::Value());
                    sample.set("pitch", attitude ? vkx_records_number_or_null(pitch) : json::Value());
                    zero_samples.push_back(std::move(sample));
                }
                // Invalid positions are counted but make no slot, so their speed and attitude are
                // dropped too.
                if (!(std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0)) {
                    invalid_positions = saturating_add(invalid_positions, 1u);
                    break;
                }
                // A new time gets the next free slot, while a known time returns its existing one,
                // which is how the test below tells them apart. The end hint suits files already
                // in time order and costs only speed otherwise.
                const auto it =
                    walk.by_ts.emplace_hint(walk.by_ts.end(), ts, static_cast<uint32_t>(walk.slot_lat.size()));
                const uint32_t slot = it->second;
                if (slot == walk.slot_lat.size()) {
                    walk.slot_lat.push_back(lat);
                    walk.slot_lon.push_back(lon);
                } else {
                    walk.slot_lat[slot] = lat;
                    walk.slot_lon[slot] = lon;
                }
                auto put = [&](uint32_t k, float v) {
                    // For a repeated time the later record wins, but a non-finite field leaves the
                    // earlier value in place.
                    if (std::isfinite(v)) walk.write(k, slot, v);
                };
                put(k_sog, knots);
                put(k_cog, f32_direction(course));
                if (attitude) {
                    put(k_heel, roll);
                    put(k_roll, roll);
                    put(k_pitch, pitch);
                    put(k_heading, yaw);
                }
                put(k_altitude, altitude);
                // Carries the latest sensor values into this row, so slow sensors still fill the
                // rows that follow their readings. These keys are never the fixed ones, so nothing
                // just written is replaced.
                for (const uint32_t k : walk.current_keys) walk.write(k, slot, walk.current[k]);
                break;
            }
            case 3: {
                const uint64_t ts = read.u64(p + 1);
                const float rad = read.f32(p + 9);
                if (read.failed()) break;
                walk.set_current(declination_key, ts,
                                 static_cast<float>(static_cast<double>(rad) * 180.0 / std::numbers::pi));
                break;
            }
            case 4: {
                ++prefix04;
                const uint64_t ts = read.u64(p + 1);
                const uint8_t type = read.u8(p + 9);
                if (read.failed()) break;
                // Types other than 3 and 4 are counted in prefix04 and otherwise ignored. Type 3
                // starts a race and also yields a start time; type 4 ends it.
                if (type == 3 || type == 4) timers.push_back({ts, type});
                if (type == 3) start_times.push_back(ts);
                break;
            }
            case 5: {
                ++prefix05;
                const uint64_t ts = read.u64(p + 1);
                const uint8_t end = read.u8(p + 9);
                const double lat = read.f32(p + 10);
                const double lon = read.f32(p + 14);
                if (read.failed()) break;
                // 0,0 passes this test and is counted in lineEventsTotal; is_valid_vkx_endpoint
                // turns it away where the ends are used.
                if ((end == 0 || end == 1) && std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 &&
                    std::fabs(lon) <= 180.0) {
                    lines.push_back({ts, lat, lon, end == 0 ? VkxSide::port : VkxSide::stbd});
                }
                break;
            }
            case 6: {
                const uint64_t ts = read.u64(p + 1);
                const uint8_t tack = read.u8(p + 9);
                const uint8_t source = read.u8(p + 10);
                const float angle = read.f32(p + 11);
                const float speed = read.f32(p + 15);
                if (read.failed() || tack > 1) break;
                // Here 1 means port, whereas in the line events above 0 does.
                const bool port = tack == 1;
                walk.set_current(walk.key_id(port ? "shift_angle_port_deg" : "shift_angle_stbd_deg"), ts,
                                 f32_direction(degrees_mod_360(angle)));
                walk.set_current(walk.key_id(port ? "shift_speed_port" : "shift_speed_stbd"), ts, speed);
                walk.set_current(walk.key_id(port ? "shift_source_port" : "shift_source_stbd"), ts,
                                 static_cast<float>(source));
                break;
            }
            case 8: {
                const uint64_t ts = read.u64(p + 1);
                const uint32_t flags = read.u32(p + 9);
                const uint8_t rate = read.u8(p + 13);
                if (read.failed()) break;
                walk.set_current(walk.key_id("mounted"), ts, (flags & 1u) != 0 ? 1.0f : 0.0f);
                walk.set_current(walk.key_id("telemetry_logging_rate_hz"), ts, static_cast<float>(rate));
                break;
            }
            case 10: {
                const uint64_t ts = read.u64(p + 1);
                const float awa = read.f32(p + 9);
                const float aws = read.f32(p + 13);
                if (read.failed()) break;
                walk.set_current(walk.key_id("awa"), ts, awa);
                walk.set_current(walk.key_id("aws"), ts, aws * kVkxKnotsPerMetrePerSecond);
                break;
            }
            case 11: {
                const uint64_t ts = read.u64(p + 1);
                const float forward = read.f32(p + 9);
                const float horizontal = read.f32(p + 13);
                if (read.failed()) break;
                walk.set_current(walk.key_id("speed_through_water_forward"), ts,
                                 forward * kVkxKnotsPerMetrePerSecond);
                walk.set_current(walk.key_id("speed_through_water_horizontal"), ts,
                                 horizontal * kVkxKnotsPerMetrePerSecond);
                break;
            }
            case 12:
            case 16: {
                const uint64_t ts = read.u64(p + 1);
                const float value = read.f32(p + 9);
                if (read.failed()) break;
                walk.set_current(walk.key_id(key == 12 ? "depth" : "temperature"), ts, value);
                break;
            }
            case 15: {
                const uint64_t ts = read.u64(p + 1);
                std::array<uint8_t, 4> name_bytes{};
                std::size_t name_length = 0;
                // The name takes up to four bytes and ends at the first zero byte; the load's
                // offset is fixed and does not depend on the name's length.
                for (std::size_t i = 0; i < 4; ++i) {
                    const uint8_t b = read.u8(p + 9 + i);
                    if (read.failed() || b == 0) break;
                    name_bytes[name_length++] = b;
                }
                const float load = read.f32(p + 13);
                if (read.failed()) break;
                const std::string name_text = latin1_to_utf8(std::span(name_bytes.data(), name_length));
                const std::string_view name = text::trim_unicode_whitespace(name_text);
                const std::string normalised = normalize_field_key(name);
                // A name with nothing usable is dropped, since all such loads would otherwise
                // share the bare key "load_".
                if (normalised.empty()) break;
                std::string load_key = "load_" + normalised;
                walk.set_current(walk.key_id(load_key), ts, load);
                // One display entry per key, made from the name as first seen; another spelling
                // that normalises to the same key adds its values to the same column.
                if (std::find(loads.seen.begin(), loads.seen.end(), load_key) == loads.seen.end()) {
                    loads.patches.push_back(load_registry_patch(load_key, name));
                    loads.seen.push_back(std::move(load_key));
                }
                break;
            }
            default:
                break;  // stepped over
        }
        // Reads are checked against the whole input, not the record, so a case must keep within
        // the length in the table for its key; a field past it would be taken from the next
        // record.
        if (read.failed()) {
            return err("Vakaros VKX record is truncated at byte " + std::to_string(read.failed_at()) + ".");
        }
        pos += *length;
    }

    if (walk.by_ts.empty()) {
        return err("Vakaros VKX contains no valid location rows (break reason: " +
                   (break_reason.empty() ? std::string("end_of_file") : break_reason) + ").");
    }

    // Rows in time order, then the deferred patches on the nearest rows.
    VkxDecodedLog log;
    const std::size_t n = walk.by_ts.size();
    std::vector<uint32_t> order;
    order.reserve(n);
    log.ts.reserve(n);
    log.lat.reserve(n);
    log.lon.reserve(n);
    // The map yields ascending, distinct times, and order maps row to slot. Arrivals at 300, 100,
    // 200 have slots 0, 1, 2 and give order 1, 2, 0.
    for (const auto& [ts, slot] : walk.by_ts) {
        order.push_back(slot);
        log.ts.push_back(ts);
        log.lat.push_back(walk.slot_lat[slot]);
        log.lon.push_back(walk.slot_lon[slot]);
    }
    // Applied in file order, so the last patch on a row wins. With rows at 1000 and 1100 and a
    // reading at 1040 between them in the file, the row at 1000 gets it here, although it was read
    // before; the row at 1100 already had it from the walk.
    for (const RowPatch& patch : walk.patches) {
        walk.write(patch.key, order[nearest_location_row(log.ts, patch.ts)], patch.value);
    }
    for (uint32_t k = 0; k < walk.key_names.size(); ++k) {
        std::vector<float>& by_slot = walk.columns[k];
        // A key registered by a record whose value was never finite has no column, and it is left
        // out of the log.
        if (by_slot.empty()) continue;
        by_slot.resize(walk.slot_lat.size(), std::numeric_limits<float>::quiet_NaN());
        std::vector<float> column(n);
        bool any = false;
        for (std::size_t r = 0; r < n; ++r) {
            column[r] = by_slot[order[r]];
            any = any || !std::isnan(column[r]);
        }
        by_slot = {};
        if (any) log.values.emplace(walk.key_names[k], std::move(column));
    }

    // Takes a copy of the timers, as they are counted again for the statistics.
    log.inrace = build_inrace_series(log.ts, timers);

    // Start points, line ends and the RaceSense classification.
    std::vector<VkxStartPoint> start_points;
    start_points.reserve(start_times.size());
    for (const uint64_t t : start_times) {
        // The start keeps its own time and borrows the position of the nearest row.
        const std::size_t r = nearest_location_row(log.ts, t);
        start_points.push_back({t, log.lat[r], log.lon[r]});
    }
    std::stable_sort(start_points.begin(), start_points.end(),
                     [](const VkxStartPoint& a, const VkxStartPoint& b) { return a.ts < b.ts; });
    std::vector<VkxLineEvent> port_events, stbd_events;
    for (const VkxLineEvent& e : lines) (e.side == VkxSide::port ? port_events : stbd_events).push_back(e);
    // These point into the two vectors above, which must not grow or be reordered from here on.
    std::vector<const VkxLineEvent*> ports, stbds;
    for (const VkxLineEvent& e : port_events) ports.push_back(&e);
    for (const VkxLineEvent& e : stbd_events) stbds.push_back(&e);
    // Both sides need a qualifying run, so a steady feed at just one end leaves the file in manual
    // mode.
    const bool race_sense = runs_overlap(endpoint_feed_runs(port_events), endpoint_feed_runs(stbd_events));
    const NearestEndpoints nearest_port(ports);
    const NearestEndpoints nearest_stbd(stbds);

    json::Array race_sense_sets;
    std::optional<json::Value> default_set;
    std::string default_source;
    const VkxLineEvent* default_port = nullptr;
    const VkxLineEvent* default_stbd = nullptr;
    std::optional<uint64_t> default_start;
    if (race_sense) {
        for (const VkxStartPoint& start : start_points) {
            const VkxLineEvent* p = nearest_port.nearest(start.ts);
            const VkxLineEvent* s = nearest_stbd.nearest(start.ts);
            // Only the nearest event is considered; if it is invalid, the start is skipped and no
            // farther event is tried.
            if (!is_valid_event(p) || !is_valid_event(s)) continue;
            race_sense_sets.push_back(vkx_start_set_value("racesense", start, *p, *s, true));
            // Starts are in time order, so the earliest start with two valid ends becomes the
            // default.
            if (!default_set) {
                default_set = race_sense_sets.back();
                default_source = "racesense";
                default_port = p;
                default_stbd = s;
                default_start = start.ts;
            }
        }
    }
    if (!default_set && !start_points.empty() && !ports.empty() && !stbds.empty()) {
        for (const VkxStartPoint& start : start_points) {
            const VkxLineEvent* p = nearest_port.nearest(start.ts);
            const VkxLineEvent* s = nearest_stbd.nearest(start.ts);
            if (!is_valid_event(p) || !is_valid_event(s)) continue;
            default_set = vkx_start_set_value("manual", start, *p, *s, false);
            default_source = "manual";
            default_port = p;
            default_stbd = s;
            default_start = start.ts;
            break;
        }
    }
    json::Array manual;
    json::Array start_events;
    uint64_t manual_port = 0, manual_stbd = 0;
    // In RaceSense mode both lists stay empty, as the line events go to the mark logs instead.
    if (!race_sense) {
        for (const VkxLineEvent* e : ports) {
            if (!is_valid_event(e)) continue;
            manual.push_back(ping_event_value("port_end", e->ts, e->lat, e->lon));
            ++manual_port;
        }
        for (const VkxLineEvent* e : stbds) {
            if (!is_valid_event(e)) continue;
            manual.push_back(ping_event_value("stbd_end", e->ts, e->lat, e->lon));
            ++manual_stbd;
        }
        // At equal times port pings stay before stbd ones, because the sort is stable and port was
        // added first.
        std::stable_sort(manual.begin(), manual.end(), [](const json::Value& a, const json::Value& b) {
            return a.find("ts")->as_unsigned() < b.find("ts")->as_unsigned();
        });
        for (const VkxStartPoint& start : start_points) {
            start_events.push_back(ping_event_value("start_time", start.ts, start.lat, start.lon));
        }
    }
    // Read before the array is moved into the log, after which its size cannot be relied on.
    const std::size_t race_sense_set_count = race_sense_sets.size();
    log.start_events = json::Value::object();
    log.start_events.set("events", json::Value::array(std::move(start_events)));
    log.start_events.set("raceSense", json::Value::array(std::move(race_sense_sets)));
    log.start_events.set("manual", json::Value::array(std::move(manual)));
    log.start_events.set("defaultStartSet", default_set ? *default_set : json::Value());
    // default_start is set together with both end pointers, so they are not null here. Without a
    // default set the first start time is still recorded, but no line ends.
    if (default_start) {
        log.race_start_time = default_start;
        log.port_start_lat = default_port->lat;
        log.port_start_lon = default_port->lon;
        log.stbd_start_lat = default_stbd->lat;
        log.stbd_start_lon = default_stbd->lon;
    } else if (!start_points.empty()) {
        log.race_start_time = start_points.front().ts;
    }

    // Port goes first; the row counts in the statistics read index 0 as port and 1 as stbd.
    if (race_sense) {
        log.mark_logs.push_back({VkxSide::port, build_racesense_mark_rows(port_events, start_points)});
        log.mark_logs.push_back({VkxSide::stbd, build_racesense_mark_rows(stbd_events, start_points)});
    }

    uint64_t race_end_events = 0;
    for (const VkxTimerEvent& t : timers) race_end_events += t.type == 4 ? 1 : 0;
    json::Array headers;
    for (std::size_t k = 0; k < header_counts.size(); ++k) {
        if (header_counts[k] != 0) headers.push_back(json::Value::string(all_headers_text(static_cast<uint8_t>(k), header_counts[k])));
    }
    json::Value stats = json::Value::object();
    stats.set("lineEventsTotal", json::Value::unsigned_integer(lines.size()));
    stats.set("rcEvents", json::Value::unsigned_integer(stbd_events.size()));
    stats.set("pinEvents", json::Value::unsigned_integer(port_events.size()));
    stats.set("startTimeEvents", json::Value::unsigned_integer(start_points.size()));
    stats.set("raceEndTimeEvents", json::Value::unsigned_integer(race_end_events));
    stats.set("selectedPairs", json::Value::unsigned_integer(default_set ? 1 : 0));
    stats.set("raceSenseSets", json::Value::unsigned_integer(race_sense_set_count));
    stats.set("raceSenseMarkPortRows", json::Value::unsigned_integer(race_sense ? log.mark_logs[0].rows.size() : 0));
    stats.set("raceSenseMarkStbdRows", json::Value::unsigned_integer(race_sense ? log.mark_logs[1].rows.size() : 0));
    stats.set("manualPingEvents", json::Value::unsigned_integer(manual_port + manual_stbd));
    stats.set("manualPortPingEvents", json::Value::unsigned_integer(manual_port));
    stats.set("manualStbdPingEvents", json::Value::unsigned_integer(manual_stbd));
    stats.set("raceSenseMode", json::Value::boolean(race_sense));
    stats.set("raceSenseClassification",
              json::Value::string(race_sense ? "continuous_endpoint_feed" : "manual_or_unproven"));
    stats.set("compatibilityDefaultSource", json::Value::string(default_source));
    // Counts the starts that got no set, for example 2 when 5 starts gave 3 sets; in manual mode
    // it is 0.
    stats.set("ignoredStartTimeEvents",
              json::Value::unsigned_integer(race_sense && start_points.size() > race_sense_set_count
                                                ? start_points.size() - race_sense_set_count
                                                : 0));
    stats.set("prefix02Count", json::Value::unsigned_integer(prefix02));
    stats.set("prefix05Count", json::Value::unsigned_integer(prefix05));
    stats.set("prefix04Count", json::Value::unsigned_integer(prefix04));
    stats.set("unknownHeader", unknown_header ? json::Value::unsigned_integer(*unknown_header) : json::Value());
    // -1 stands for none, as 0 is a real offset.
    stats.set("unknownHeaderPos",
              unknown_header_pos ? json::Value::signed_integer(static_cast<int64_t>(*unknown_header_pos))
                                 : json::Value::signed_integer(-1));
    stats.set("breakReason", json::Value::string(break_reason));
    stats.set("allHeaders", json::Value::array(std::move(headers)));
    stats.set("zeroSogCog02Samples", json::Value::array(std::move(zero_samples)));
    // Copied here because the diagnostics take the object itself by move below.
    log.event_stats = stats;

    log.load_registry_patches = json::Value::array(std::move(loads.patches));
    json::Value diagnostics = json::Value::object();
    diagnostics.set("sourceFormat", json::Value::string("vakaros_vkx"));
    diagnostics.set("sourceBytes", json::Value::unsigned_integer(bytes.size()));
    diagnostics.set("parsedRows", json::Value::unsigned_integer(n));
    diagnostics.set("skippedInvalidCoreRows", json::Value::unsigned_integer(invalid_positions));
    diagnostics.set("valueColumns", json::Value::unsigned_integer(log.values.size()));
    diagnostics.set("eventStats", std::move(stats));
    log.parse_diagnostics = std::move(diagnostics);
    return log;
}

}  // namespace tillerwise::core::imports
