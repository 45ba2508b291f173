/*
 * Finds the leg changes that count as mark roundings and builds one event for each, with a time
 * window, distances along the wind and speeds at the moment of rounding. There are two ways in,
 * one for packed bytes described by offsets and one for spans in memory; both check the column
 * sizes, fill a RoundingColumns and pass it to rnd_events. An absent column or an unusable sample
 * travels on as NaN and does not stop the computation. The time searches are binary, so ts must be
 * in ascending order; this is not checked.
 */
#include "maneuver/rounding.hpp"

#include "maneuver/packed_columns.hpp"
#include "text/unicode.hpp"
#include "text/unicode_upper.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::maneuver {

namespace {

// Marks "no value" throughout; later steps test with std::isfinite before they use a number.
constexpr double kRndNan = std::numeric_limits<double>::quiet_NaN();

// Columns are views on the caller's memory, so this struct must not outlive the request or the
// spans it was filled from. Only ts is required, and n is the row count shared by all columns.
struct RoundingColumns {
    PackedColumn ts;
    std::optional<PackedColumn> lat, lon, twd, twd_sgp, sog, vmg, updistabs;
    uint64_t n = 0;
};

double rnd_read(const std::optional<PackedColumn>& c, uint64_t i) { return c ? c->read(i) : kRndNan; }

// First row in [0, n) for which `below(ts)` fails.
template <typename Below>
uint64_t rnd_search(const RoundingColumns& c, Below below) {
    // Works only if the rows that satisfy `below` come first. With ts 0, 1000, 2000 the test t <
    // 1000 gives row 1 and t <= 1000 gives row 2; if all rows satisfy it the result is n.
    uint64_t lo = 0;
    uint64_t hi = c.n;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        const double t = c.ts.read(mid);
        // A timestamp that is not finite counts as failing, so the search continues to its left.
        if (std::isfinite(t) && below(t)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

double rnd_reduce_360(double v) {
    double r = std::fmod(v, 360.0);
    if (r < 0) r += 360.0;
    // Needed for rounding: a tiny negative value such as -1e-20 plus 360 becomes exactly 360.0,
    // which has to wrap to 0.
    if (r >= 360.0) r -= 360.0;
    return r;
}

// The column at time t; bearings are unwrapped across 0/360 before interpolating.
double rnd_value_at(const RoundingColumns& c, const std::optional<PackedColumn>& col, double t, bool bearing) {
    if (!col || c.n == 0 || !std::isfinite(t)) return kRndNan;
    // k is the first row at or after t, so t lies between rows k - 1 and k.
    const uint64_t k = rnd_search(c, [t](double ts) { return ts < t; });
    auto finite_or_nan = [](double v) { return std::isfinite(v) ? v : kRndNan; };
    // Outside the recorded time the nearest end value is held; nothing is extrapolated.
    if (k == 0) return finite_or_nan(col->read(0));
    if (k == c.n) return finite_or_nan(col->read(c.n - 1));
    const double t0 = c.ts.read(k - 1);
    const double t1 = c.ts.read(k);
    if (!std::isfinite(t0) || !std::isfinite(t1)) return kRndNan;
    const double e = col->read(k - 1);
    const double l = col->read(k);
    // If only one neighbour is finite, its value is used unchanged.
    if (!std::isfinite(e)) return finite_or_nan(l);
    // Equal or reversed timestamps would make the division below meaningless, so the earlier value
    // is returned.
    if (!std::isfinite(l) || t1 <= t0) return e;
    const double f = std::clamp((t - t0) / (t1 - t0), 0.0, 1.0);
    if (!bearing) return e + f * (l - e);
    // Takes the shorter way round the circle. From 350 to 10 the raw difference is -340, which
    // becomes 20; halfway gives 350 + 10 = 360, reduced to 0.
    double d = std::fmod(l - e, 360.0);
    if (d > 180.0) d -= 360.0;
    if (d < -180.0) d += 360.0;
    return rnd_reduce_360(e + f * d);
}

// Displacement from row a to row b projected on the direction the wind comes from.
double rnd_upwind_distance(const RoundingColumns& c, uint64_t a, uint64_t b, double wind_deg) {
    // An absent position column reads as NaN, so the distance becomes NaN as well.
    const double lat_a = rnd_read(c.lat, a), lat_b = rnd_read(c.lat, b);
    const double lon_a = rnd_read(c.lon, a), lon_b = rnd_read(c.lon, b);
    if (!std::isfinite(lat_a) || !std::isfinite(lat_b) || !std::isfinite(lon_a) || !std::isfinite(lon_b)) {
        return kRndNan;
    }
    // m_lon and m_lat are the lengths of one degree at the mean latitude of both rows. At 45
    // degrees they come to about 78846 and 111137, so a degree of longitude counts for less than
    // one of latitude.
    const double phi = (lat_a + lat_b) / 2.0;
    const double phi2 = phi * phi, phi3 = phi2 * phi, phi4 = phi3 * phi;
    const double m_lon = 111301.967182595 + 5.5485277537 * phi - 17.2385140059 * phi2 + 0.0101182384 * phi3 +
                         0.0003121092 * phi4;
    const double m_lat = 110579.25662316 - 1.4558127346 * phi + 0.4601181791 * phi2 - 0.0033668574 * phi3 -
                         4.87305676e-07 * phi4;
    // Brings the difference into [-180, 180) so that a step over the date line stays short: from
    // 179.9 to -179.9 gives 0.2, not -359.8.
    double dlon = std::fmod(lon_b - lon_a + 180.0, 360.0);
    if (dlon < 0) dlon += 360.0;
    dlon -= 180.0;
    const double east = dlon * m_lon;
    const double north = (lat_b - lat_a) * m_lat;
    double w = std::fmod(wind_deg, 360.0);
    if (w < 0) w += 360.0;
    const double theta = w * 0.017453292519943295;
    // With wind from 0 degrees only the northward part counts, with 90 only the eastward part. A
    // positive result means row b lies further upwind than row a.
    const double d = std::sin(theta) * east + std::cos(theta) * north;
    return std::isfinite(d) ? d : kRndNan;
}

// Limits the window to 0 to 60 seconds and converts to milliseconds: 90 gives 60000 and -5 gives
// 0. A value that is not finite gives 10000.
double rnd_window_ms(double sec) { return std::isfinite(sec) ? std::clamp(sec, 0.0, 60.0) * 1000.0 : 10000.0; }

std::string rnd_label_part(const std::string& kind) { return kind.empty() ? std::string("?") : text::to_upper_unicode(kind); }

// Compares each leg with the one before it. Legs that form no known rounding, start beyond the
// rows or have no usable time are skipped without an error, so there can be fewer events than
// legs.
std::vector<ManeuverRoundingEvent> rnd_events(const RoundingColumns& c, const std::vector<ManeuverRoundingLeg>& legs,
                                              double pre_sec, double post_sec) {
    const double pre = rnd_window_ms(pre_sec);
    const double post = rnd_window_ms(post_sec);
    std::vector<ManeuverRoundingEvent> events;
    std::string previous_kind;
    for (std::size_t i = 0; i < legs.size(); ++i) {
        const ManeuverRoundingLeg& leg = legs[i];
        // The first leg has no predecessor; its empty kind matches no pair below, so it never
        // produces an event.
        const std::string prev = i == 0 ? std::string() : normalize_rounding_leg_kind(legs[i - 1].kind);
        const std::string next = normalize_rounding_leg_kind(leg.kind);
        std::string type, klass;
        if (prev == "upwind" && next == "downwind") {
            type = "bearaway";
            klass = "WINDWARD";
        } else if (prev == "downwind" && next == "upwind") {
            type = "roundup";
            klass = "LEEWARD";
        } else if ((prev == "reach" || prev == "offset") && next == "downwind") {
            type = "reachtodw";
            klass = "REACH_TO_DW";
        } else {
            continue;
        }
        const uint64_t start = leg.start_index;
        if (start >= c.n) continue;
        double event_ts = kRndNan;
        // The time given by the leg takes precedence over the ts column. sourceIndex remains the
        // leg's start row in both cases.
        if (leg.start_ts_ms && std::isfinite(*leg.start_ts_ms)) {
            event_ts = *leg.start_ts_ms;
        } else {
            event_ts = c.ts.read(start);
        }
        if (!std::isfinite(event_ts)) continue;
        const double window_start = event_ts - pre;
        const double window_end = event_ts + post;
        // The two tests differ so that both window edges are included. With rows every 5000 ms
        // from 0, an event at 10000 and 5 seconds each way, lo is 1 and hi_end is 4, one past the
        // last row inside.
        const uint64_t lo = rnd_search(c, [window_start](double t) { return t < window_start; });
        const uint64_t hi_end = rnd_search(c, [window_end](double t) { return t <= window_end; });

        ManeuverRoundingEvent e;
        e.type = type;
        e.eventTs = event_ts;
        e.sourceIndex = start;
        e.prevLegKind = prev;
        e.nextLegKind = next;
        if (i > 0) e.prevLegNo = legs[i - 1].leg_no;
        e.nextLegNo = leg.leg_no;
        e.transitionLabel = rnd_label_part(prev) + "->" + rnd_label_part(next);
        e.roundingClass = klass;
        e.windowStartTs = window_start;
        e.windowEndTs = window_end;
        ManeuverRoundingValues& v = e.values;
        v.legFrom = prev;
        v.legTo = next;
        v.preupdistm = v.postupdistm = v.updistm = kRndNan;
        double wind = rnd_value_at(c, c.twd, event_ts, true);
        // The second wind column is consulted only when the first yields no finite direction.
        // Without either, the three distances stay NaN and the event is still reported.
        if (!std::isfinite(wind)) wind = rnd_value_at(c, c.twd_sgp, event_ts, true);
        if (std::isfinite(wind)) {
            if (lo < c.n) v.preupdistm = rnd_upwind_distance(c, lo, start, wind);
            if (hi_end > 0 && hi_end - 1 < c.n) {
                const uint64_t hi = hi_end - 1;
                // For reachtodw the two rows are swapped, so sailing away from the wind after the
                // rounding counts as positive.
                v.postupdistm = type == "reachtodw" ? rnd_upwind_distance(c, hi, start, wind)
                                                    : rnd_upwind_distance(c, start, hi, wind);
            }
            if (std::isfinite(v.preupdistm) && std::isfinite(v.postupdistm)) {
                // reachtodw keeps the signs, so -30 and 80 give 50. The other types add
                // magnitudes, and the same pair gives 110.
                v.updistm = type == "reachtodw" ? v.preupdistm + v.postupdistm
                                                : std::fabs(v.preupdistm) + std::fabs(v.postupdistm);
            }
        }
        v.sog = rnd_value_at(c, c.sog, event_ts, false);
        v.vmg = rnd_value_at(c, c.vmg, event_ts, false);
        v.updistabs = rnd_value_at(c, c.updistabs, event_ts, false);
        events.push_back(std::move(e));
    }
    return events;
}

// Exactly "f64", "float64", "f32" or "float32".
PackedScalarType rnd_type(std::string_view type) {
    if (type == "f64" || type == "float64") return PackedScalarType::f64;
    if (type == "f32" || type == "float32") return PackedScalarType::f32;
    return PackedScalarType::unsupported;
}

// Nothing is copied: the column points at the span's own doubles, with one readable row per
// element.
PackedColumn rnd_span_column(std::span<const double> values) {
    PackedColumn c;
    c.base = reinterpret_cast<const uint8_t*>(values.data());
    c.type = PackedScalarType::f64;
    c.readable = values.size();
    return c;
}

}  // namespace

std::string normalize_rounding_leg_kind(std::string_view kind) {
    std::string k = text::to_lower_unicode(text::trim_unicode_whitespace(kind));
    // Matches by substring, so "Upwind 2" becomes "upwind". If a text contains two of the words,
    // the earlier one in this list wins. Other texts are returned trimmed and in lower case.
    for (const char* word : {"upwind", "downwind", "offset", "reach"}) {
        if (k.find(word) != std::string::npos) return word;
    }
    return k;
}

Result<ManeuverRoundingPackedResponse> compute_maneuver_roundings_packed(const ManeuverRoundingPackedRequest& request) {
    const uint64_t n = request.row_count;
    // Keeps the casts of n to uint32_t further down from losing bits.
    if (n >= (uint64_t{1} << 32)) return err("Maneuver rounding row count exceeds supported response length.");
    const std::span<const uint8_t> buffer(request.packed_bytes);
    const ManeuverRoundingColumnsRequest& cols = request.columns;
    RoundingColumns c;
    c.n = n;
    // Exactly one of the two output pointers is set: out_required for ts, out for the optional
    // columns.
    struct Slot {
        const ManeuverRoundingColumnRef* ref;
        std::string_view name;
        PackedColumn* out_required;
        std::optional<PackedColumn>* out;
    };
    auto opt = [](const std::optional<ManeuverRoundingColumnRef>& r) { return r ? &*r : nullptr; };
    const Slot slots[] = {{&cols.ts, "ts", &c.ts, nullptr},
                          {opt(cols.lat), "lat", nullptr, &c.lat},
                          {opt(cols.lon), "lon", nullptr, &c.lon},
                          {opt(cols.twd), "twd", nullptr, &c.twd},
                          {opt(cols.twd_sgp_deg), "twd_sgp_deg", nullptr, &c.twd_sgp},
                          {opt(cols.sog), "sog", nullptr, &c.sog},
                          {opt(cols.vmg), "vmg", nullptr, &c.vmg},
                          {opt(cols.updistabs), "updistabs", nullptr, &c.updistabs}};
    // The order of the slots decides which column's error is reported when several are wrong. An
    // absent optional column is skipped and later reads as NaN.
    for (const Slot& s : slots) {
        if (s.ref == nullptr) continue;
        const std::string name(s.name);
        const PackedScalarType type = rnd_type(s.ref->type);
        if (type == PackedScalarType::unsupported) return err("Maneuver rounding column " + name + " must be f32 or f64.");
        if (s.ref->length != n) {
            return err("Maneuver rounding column " + name + " length " + std::to_string(s.ref->length) +
                       " does not match row count " + std::to_string(n) + ".");
        }
        const uint64_t width = packed_scalar_size(type);
        const uint64_t offset = s.ref->bytes.offset;
        const uint64_t byte_length = s.ref->bytes.byte_length;
        // The division comes first so that the product cannot wrap. The byte length must match
        // exactly: 3 rows of f64 need 24 bytes.
        if (s.ref->length > UINT64_MAX / width || byte_length != s.ref->length * width) {
            return err("Maneuver rounding column " + name + " byte length is invalid.");
        }
        // Tested before the sum below, which could otherwise wrap round and pass the comparison
        // with the buffer size.
        if (byte_length > UINT64_MAX - offset) return err("Maneuver rounding column " + name + " range overflow.");
        if (offset + byte_length > buffer.size()) {
            return err("Maneuver rounding column " + name + " exceeds packed bytes.");
        }
        const PackedColumn column = resolve_column(buffer, s.ref->type, offset, byte_length, s.ref->length);
        if (s.out_required != nullptr) {
            *s.out_required = column;
        } else {
            *s.out = column;
        }
    }
    ManeuverRoundingPackedResponse response;
    response.rowCount = static_cast<uint32_t>(n);
    response.events = rnd_events(c, request.legs, request.rounding_pre_sec, request.rounding_post_sec);
    response.profile.rowCount = static_cast<uint32_t>(n);
    // Counts of legs and events are saturated to 32 bits, while the row count has already been
    // limited above.
    response.profile.legCount = saturate_u32(request.legs.size());
    response.profile.count = saturate_u32(response.events.size());
    response.profile.inputBytes = request.packed_bytes.size();
    return response;
}

// Takes columns already in memory as doubles. It needs no offset or type checks, only equal
// lengths, and then follows the same path as the packed form.
Result<std::vector<ManeuverRoundingEvent>> compute_maneuver_roundings(const ManeuverRoundingSeries& columns,
                                                                      const std::vector<ManeuverRoundingLeg>& legs,
                                                                      double pre_sec, double post_sec) {
    static_assert(std::endian::native == std::endian::little, "resident columns are read as little-endian f64");
    RoundingColumns c;
    c.n = columns.ts.size();
    c.ts = rnd_span_column(columns.ts);
    const struct {
        const std::optional<std::span<const double>>* in;
        std::string_view name;
        std::optional<PackedColumn>* out;
    } slots[] = {{&columns.lat, "lat", &c.lat},       {&columns.lon, "lon", &c.lon},
                 {&columns.twd, "twd", &c.twd},       {&columns.twd_sgp_deg, "twd_sgp_deg", &c.twd_sgp},
                 {&columns.sog, "sog", &c.sog},       {&columns.vmg, "vmg", &c.vmg},
                 {&columns.updistabs, "updistabs", &c.updistabs}};
    for (const auto& s : slots) {
        if (!*s.in) continue;
        // The row count comes from ts and is used to index every column, so a shorter column would
        // be read past its end.
        if ((*s.in)->size() != c.n) {
            return err("Resident maneuver rounding column " + std::string(s.name) + " must align with ts.");
        }
        *s.out = rnd_span_column(**s.in);
    }
    return rnd_events(c, legs, pre_sec, post_sec);
}

Result<ManeuverRoundingLeg> deserialize_maneuver_rounding_leg_value(json::Value value) {
    auto leg = json::decode_value<ManeuverRoundingLeg>(std::move(value));
    if (!leg) return err(std::move(leg).error().message);
    return std::move(*leg);
}

}  // namespace tillerwise::core::maneuver

// The compiled codecs of the records of rounding.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(maneuver::ManeuverRoundingEvent, to_value);
TW_JSON_CODECS(maneuver::ManeuverRoundingPackedResponse, write_text);
}  // namespace tillerwise::core::json
