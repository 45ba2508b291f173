/*
 * Builds the text keys that group logs into fleets and splits a fleet whose boats started in
 * different places. fleet_key_for_log joins race metadata into one key, so logs with equal parts
 * fall together. start_area_keys then places logs with the same key into areas by their first
 * usable position, and split_start_areas writes the extended keys back into the records. Since
 * align_fleet_leg_numbers groups by the key it finds, a split affects it only when done earlier.
 */
#include "legs/fleet_keys.hpp"

#include "legs/kernel.hpp"
#include "legs/leg_rows.hpp"
#include "legs/numbers.hpp"
#include "sailing_class/sailing_class.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tillerwise::core::legs {

namespace {

// Milliseconds in a day: 24 * 60 * 60 * 1000.
constexpr double kDayMs = 86400000.0;

struct Position {
    double lat = 0.0;
    double lon = 0.0;
};

// Takes both coordinates from the same row, passing over rows where either is missing or out of
// range. Without both columns or a usable row there is no position, which area_accepts treats as a
// match.
std::optional<Position> first_position(const model::ResidentLeanLog& log) {
    const model::ResidentMetricColumn* lat = log.metric_by_key("lat");
    const model::ResidentMetricColumn* lon = log.metric_by_key("lon");
    if (lat == nullptr || lon == nullptr) return std::nullopt;
    // The columns may differ in length; rows beyond the shorter one have no partner.
    const uint64_t rows = std::min(lat->row_count, lon->row_count);
    for (uint64_t r = 0; r < rows; ++r) {
        const auto a = lat->has_finite_value_at(r);
        if (!a || std::fabs(*a) > 90.0) continue;
        const auto b = lon->has_finite_value_at(r);
        if (!b || std::fabs(*b) > 180.0) continue;
        return Position{*a, *b};
    }
    return std::nullopt;
}

// An area keeps the name and position of the log that opened it; later logs that join do not move
// it.
struct Area {
    std::string fleet_key;
    std::string name;
    std::optional<Position> position;
};

bool area_accepts(const Area& area, const std::optional<Position>& entry) {
    // An unknown position on either side cannot separate two logs, so they stay together. An area
    // opened without a position therefore accepts every later log of its fleet key.
    if (!entry || !area.position) return true;
    const double phi = area.position->lat;
    const double p2 = phi * phi;
    // Metres per degree of longitude and, below, of latitude, both at the area's latitude. At
    // latitude 0 they are about 111302 and 110579, so 0.01 degrees of longitude is about 1113 m.
    const double m_lon = 111301.967182595 + 5.5485277537 * phi - 17.2385140059 * p2 + 0.0101182384 * p2 * phi +
                         0.0003121092 * p2 * p2;
    const double m_lat = 110579.25662316 - 1.4558127346 * phi + 0.4601181791 * p2 - 0.0033668574 * p2 * phi -
                         0.000000487305676 * p2 * p2;
    if (!std::isfinite(phi) || !std::isfinite(m_lon) || !std::isfinite(m_lat)) return false;
    if (!(std::fabs(m_lon) > 1e-12) || !(std::fabs(m_lat) > 1e-12)) return false;
    const double d = std::hypot((entry->lon - area.position->lon) * m_lon, (entry->lat - phi) * m_lat);
    // Distance on a locally flat plane; a log exactly on the radius still belongs.
    return d <= kStartAreaRadiusM;
}

}  // namespace

std::string fleet_key_for_log(const model::ResidentLeanLog& log, std::span<const double> ts) {
    const log_metadata::LogMetadata& meta = log.metadata;
    const bool has_start = meta.race_start_time && std::isfinite(*meta.race_start_time);

    // The day comes from the start time, else from the first finite timestamp, else stays 0. A
    // start at 172800000 ms gives floor(172800000 / 86400000) = 2.
    double day = 0.0;
    if (has_start) {
        day = std::floor(*meta.race_start_time / kDayMs);
    } else {
        const auto it = std::find_if(ts.begin(), ts.end(), [](double t) { return std::isfinite(t); });
        if (it != ts.end()) day = std::floor(*it / kDayMs);
    }

    std::string class_key;
    auto resolved = sailing_class::resolve_sailing_class(text::trim_unicode_whitespace(meta.sailing_class),
                                                         std::nullopt, false);
    // Spellings that resolve to one class share its canonical id; an unresolved name goes in as
    // the metadata has it, untrimmed.
    class_key = resolved ? resolved->canonical_class_id : meta.sailing_class;

    std::string race_type = normalize_race_type(meta.race_type);
    // A race type of "none" is left empty, whereas a missing start time is written as "none"
    // below.
    if (race_type == "none") race_type.clear();
    const std::string start_text = has_start ? integer_text(round_half_away(*meta.race_start_time)) : "none";

    std::string key;
    key.reserve(64);
    key += race_type;
    key += ':';
    key += start_text;
    key += ':';
    key += race_key_for_number(meta.race_number);
    key += ':';
    key += class_key;
    key += ':';
    key += meta.event_name;
    key += ':';
    key += meta.venue_name;
    key += ':';
    key += integer_text(day);
    return key;
}

// Logs are visited in log_id order, and each joins the first area that accepts it, not the
// nearest, or opens a new one named after itself. With fleet key F, log a opens F:area:a, and a
// nearby log b gets the same key.
std::map<uint64_t, std::string> start_area_keys(const model::CoreSession& session,
                                                const std::vector<StartAreaEntry>& entries) {
    struct Resolved {
        const StartAreaEntry* entry;
        const model::ResidentLeanLog* log;
    };
    std::vector<Resolved> resolved;
    resolved.reserve(entries.size());
    for (const StartAreaEntry& e : entries) {
        // An entry whose handle has no log in the session is dropped here and gets no key in the
        // result.
        if (const model::ResidentLeanLog* log = session.log(e.log_handle)) resolved.push_back({&e, log});
    }
    // Makes the areas and their names independent of the order of entries, as long as the log ids
    // differ.
    std::stable_sort(resolved.begin(), resolved.end(),
                     [](const Resolved& a, const Resolved& b) { return a.log->log_id < b.log->log_id; });

    std::map<uint64_t, std::string> out;
    std::vector<Area> areas;
    for (const Resolved& r : resolved) {
        const std::optional<Position> position = first_position(*r.log);
        const Area* chosen = nullptr;
        for (const Area& area : areas) {
            if (area.fleet_key == r.entry->fleet_key && area_accepts(area, position)) {
                // Points into areas, so it must not be used after the push_back below; that runs
                // only when nothing was chosen.
                chosen = &area;
                break;
            }
        }
        std::string name;
        if (chosen != nullptr) {
            name = chosen->name;
        } else {
            name = r.log->log_id;
            areas.push_back({r.entry->fleet_key, name, position});
        }
        // Keyed by handle, so for a repeated handle the last one visited wins.
        out[r.entry->log_handle] = r.entry->fleet_key + ":area:" + name;
    }
    return out;
}

// Meant to run once per set of records: a second call would take F:area:a as the fleet key and
// append another area part.
void split_start_areas(const model::CoreSession& session, std::vector<LegSourceRecord>& records) {
    std::vector<StartAreaEntry> entries;
    entries.reserve(records.size());
    for (const LegSourceRecord& r : records) entries.push_back({r.fleet_key, r.log_handle});
    const auto keys = start_area_keys(session, entries);
    for (LegSourceRecord& r : records) {
        const auto it = keys.find(r.log_handle);
        // Records without a resolved log keep the key they had.
        if (it != keys.end()) r.fleet_key = it->second;
    }
}

}  // namespace tillerwise::core::legs
