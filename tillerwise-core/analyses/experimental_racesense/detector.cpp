/*
 * Turns the RaceSense guns in log metadata and each boat's position columns into proposed race
 * cuts, and on a confirming call turns the selected proposals into explicit cuts.
 * plan_experimental_race_cut drives it: check options, hydrate columns, gather boats, group their
 * guns into races, orient each race, then cut it boat by boat through build_boat_cut. The finished
 * plan is hashed into a plan id. A request that carries a reviewed plan id has the plan rebuilt
 * the same way, and saved_cuts compares the two ids before it builds anything. Groups refer to
 * boats by index, so the boats vector must keep its order after grouping.
 */
#include "analyses/experimental_racesense/detector.hpp"

#include "analyses/experimental_racesense/course.hpp"
#include "analyses/vkx_race_cut_shared/geometry.hpp"
#include "codec/hex.hpp"
#include "codec/sha256.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "lines/race_lines.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "model/source_fingerprint.hpp"
#include "race_cut/plan_request.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace tillerwise::core::analyses::vkx_race_cut::experimental {

using namespace diagnostics;
using namespace log_metadata;
using namespace model;

namespace {

// Serves twice: packets of one boat this close count as one gun, and guns of different boats this
// close count as one race. The bound is inclusive, so guns exactly 2000 ms apart still merge.
constexpr double kGunToleranceMs = 2000.0;
constexpr double kLineMinimumM = 5.0;
constexpr double kStartLineDisagreementM = 30.0;

constexpr const char* kOptionsInvalid = "Choose 1\u201312 laps, a WW/LW arrangement and a valid finish line/padding.";
constexpr const char* kDisagree = "RaceSense start-line observations disagree by more than 30 m.";
constexpr const char* kLimitationRounding =
    "Rounding positions are track-derived candidates, not surveyed marks. Gate member and rounding-side "
    "identification require supplied/reviewed mark evidence.";
constexpr const char* kLimitationCourse =
    "Only WW/LW with a downwind finish on the start line or supplied finish line is supported. Start crossing uses "
    "recorded GPS position; bow-offset correction is not applied.";

// The line stays empty when the packet lacks an end or its ends are unusable. The gun still counts
// then, and another boat of the same group can supply the start line.
struct RaceSenseGun {
    double start_time = 0;
    std::optional<log_metadata::RaceCutLine> line;
};

// Built just for logs that have at least one gun and all three columns. The guns are ascending and
// more than 2000 ms apart, as gun_packets leaves them.
struct BoatRecord {
    std::string log_id;
    std::string label;
    // Trimmed, lower-case event name, so "Spring Cup " and "spring cup" share their races.
    std::string event_key;
    ExperimentalTrack track;
    std::vector<RaceSenseGun> guns;
    uint64_t handle = 0;
};

struct GunEvent {
    // Index into the boats vector that was passed to gun_groups.
    std::size_t boat = 0;
    RaceSenseGun gun;
};

// Members are in order of gun time, so the front one is the earliest and anchors the tolerance
// window.
struct GunGroup {
    std::string event_key;
    std::vector<GunEvent> members;
    // Rounded median of the members' guns, filled in after grouping is complete; until then it is
    // 0 and must not be read.
    double time = 0;
};

bool line_ends_usable(const log_metadata::RaceCutLine& l) {
    // Finiteness has to be tested first: every comparison with NaN is false, so a NaN coordinate
    // would pass the range check below.
    for (double v : {l.port.lat, l.port.lon, l.stbd.lat, l.stbd.lon}) {
        if (!std::isfinite(v)) return false;
    }
    if (std::fabs(l.port.lat) > 90 || std::fabs(l.stbd.lat) > 90 || std::fabs(l.port.lon) > 180 ||
        std::fabs(l.stbd.lon) > 180) {
        return false;
    }
    // Strictly longer than 5 m, which rejects coinciding ends, from which no direction could be
    // derived.
    return line_length_local_m(l) > kLineMinimumM;
}

// Absent laps or an absent finish line are valid. "offset" is accepted for the windward end but
// not for the leeward end.
bool options_valid(const ExperimentalRaceCutOptions& o) {
    if (o.laps && (*o.laps < 1 || *o.laps > 12)) return false;
    static const std::set<std::string, std::less<>> kWindward = {"auto", "gate", "single", "offset"};
    static const std::set<std::string, std::less<>> kLeeward = {"auto", "gate", "single"};
    if (!kWindward.count(o.windward) || !kLeeward.count(o.leeward)) return false;
    // Padding runs from 0 to 600 seconds, both included. NaN is caught explicitly because neither
    // range comparison would reject it.
    if (!std::isfinite(o.post_finish_seconds) || o.post_finish_seconds < 0 || o.post_finish_seconds > 600) return false;
    return !o.finish_line || line_ends_usable(*o.finish_line);
}

// A non-object, a missing key and a value of another type all give nullopt, so malformed metadata
// is skipped by the callers instead of raising an error.
std::optional<double> numeric_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.is_object() ? object.find(key) : nullptr;
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_double();
}

// Calls find on the packet directly, so the caller must already know that it is an object;
// gun_packets checks this. Range and finiteness are left to line_ends_usable.
std::optional<log_metadata::RaceCutLinePoint> point_member(const json::Value& packet, std::string_view key) {
    const json::Value* end = packet.find(key);
    if (end == nullptr || !end->is_object()) return std::nullopt;
    const auto lat = numeric_member(*end, "lat");
    const auto lon = numeric_member(*end, "lon");
    if (!lat || !lon) return std::nullopt;
    return log_metadata::RaceCutLinePoint{*lat, *lon};
}

// Puts NaN after every number and treats two NaNs as equal. A plain < would not be a strict weak
// ordering with NaN present, which the sort algorithms require.
bool gun_total_less(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
}

// Reads one boat's packets, sorts them by time and thins out repeats. Elements that are not
// objects or have no finite startTime are dropped; a bad line costs the packet its line but not
// its gun.
std::vector<RaceSenseGun> gun_packets(const json::Value& race_sense) {
    std::vector<RaceSenseGun> guns;
    for (const json::Value& element : race_sense.as_array()) {
        if (!element.is_object()) continue;
        const auto start = numeric_member(element, "startTime");
        if (!start || !std::isfinite(*start)) continue;
        RaceSenseGun gun{*start, std::nullopt};
        const auto port = point_member(element, "port");
        const auto stbd = point_member(element, "stbd");
        if (port && stbd) {
            const log_metadata::RaceCutLine line{*port, *stbd};
            if (line_ends_usable(line)) gun.line = line;
        }
        guns.push_back(gun);
    }
    // The thinning below compares with the last kept gun alone, so it depends on ascending order.
    // Being stable, the sort lets the first of several packets with equal times win.
    std::stable_sort(guns.begin(), guns.end(),
                     [](const RaceSenseGun& a, const RaceSenseGun& b) { return gun_total_less(a.start_time, b.start_time); });
    std::vector<RaceSenseGun> kept;
    for (const RaceSenseGun& g : guns) {
        // Distance is measured from the last kept gun, not from the last one seen, so a chain of
        // close packets does not collapse into one. Guns at 0, 1500 and 3000 ms keep 0, drop 1500,
        // and keep 3000 because it is 3000 ms from 0.
        if (!kept.empty() && std::fabs(g.start_time - kept.back().start_time) <= kGunToleranceMs) continue;
        kept.push_back(g);
    }
    return kept;
}

// Flattens the guns of all boats into one list sorted by event key and time, then sweeps it once,
// opening a new group whenever the key changes or the tolerance is exceeded. Groups therefore come
// out contiguous per event and in time order, which the search for the next gun relies on.
std::vector<GunGroup> gun_groups(const std::vector<BoatRecord>& boats) {
    std::vector<GunEvent> events;
    for (std::size_t b = 0; b < boats.size(); ++b) {
        for (const RaceSenseGun& g : boats[b].guns) events.push_back({b, g});
    }
    std::stable_sort(events.begin(), events.end(), [&](const GunEvent& a, const GunEvent& c) {
        const std::string& ka = boats[a.boat].event_key;
        const std::string& kc = boats[c.boat].event_key;
        if (ka != kc) return ka < kc;
        return gun_total_less(a.gun.start_time, c.gun.start_time);
    });
    std::vector<GunGroup> groups;
    for (const GunEvent& e : events) {
        const std::string& key = boats[e.boat].event_key;
        // The window is anchored at the group's first gun, so a group spans at most 2000 ms. Guns
        // at 0, 1900 and 2100 ms give one group with 0 and 1900 and a second one starting at 2100.
        if (!groups.empty() && groups.back().event_key == key &&
            std::fabs(e.gun.start_time - groups.back().members.front().gun.start_time) <= kGunToleranceMs) {
            GunGroup& g = groups.back();
            // One entry per boat and group, because each member becomes one cut and the cut id is
            // built from race and log.
            const bool member = std::any_of(g.members.begin(), g.members.end(),
                                            [&](const GunEvent& m) { return m.boat == e.boat; });
            if (!member) g.members.push_back(e);
            continue;
        }
        groups.push_back({key, {e}, 0});
    }
    for (GunGroup& g : groups) {
        std::vector<double> times;
        for (const GunEvent& m : g.members) times.push_back(m.gun.start_time);
        std::sort(times.begin(), times.end());
        const std::size_t n = times.size();
        // An even count takes the mean of the two middle guns: 1000 and 1800 give 1400, while
        // 1000, 1200 and 2900 give 1200. Rounding to whole milliseconds keeps the time in step
        // with the race id, which is written without a fraction.
        g.time = std::round(n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2.0);
    }
    return groups;
}

// The finite test must precede the cast, since converting NaN or infinity to an integer is
// undefined. A fraction is cut off, not rounded.
std::string millis_text(double ms) {
    if (!std::isfinite(ms)) return "null";
    return std::to_string(static_cast<long long>(ms));
}

// Removes what differs between a preview and the confirming call for the same plan. If these
// fields reached the hash, choosing cuts would change the plan id and the reviewed id could not
// match.
ExperimentalRaceCutOptions cleared_options(const ExperimentalRaceCutOptions& o) {
    ExperimentalRaceCutOptions c = o;
    c.reviewed_plan_id.reset();
    c.selected_cut_ids.clear();
    c.gap_decisions.clear();
    return c;
}

// Collects what the plan id vouches for: algorithm, request, sources with fingerprints, and per
// race the gun, lines and boat results. Cut end, status, finish gap and review reasons are not
// included, so a change in those alone leaves the id as it was. Adding, removing or renaming a key
// changes the ids of existing previews.
json::Value plan_identity(const VkxRaceCutPlanRequest& request, const ExperimentalRaceCutOptions& cleared,
                          const std::vector<json::Value>& sources, const std::vector<ExperimentalRaceProposal>& races) {
    // The request carries its own copy of the options, which must be replaced by the cleared one
    // before it is encoded.
    VkxRaceCutPlanRequest copy = request;
    copy.experimental = cleared;
    json::Value doc = json::Value::object();
    doc.set("algorithm", json::Value::string(std::string(kExperimentalAlgorithm)));
    doc.set("options", vkx_race_cut_request_value(copy));
    doc.set("sources", json::Value::array(json::Array(sources.begin(), sources.end())));
    json::Array proposals;
    for (const ExperimentalRaceProposal& race : races) {
        json::Value r = json::Value::object();
        r.set("gunTs", json::encode_value(race.gun_ts));
        r.set("startLine", json::encode_value(race.start_line));
        r.set("finishLine", json::encode_value(race.finish_line));
        json::Array boats;
        for (const ExperimentalBoatCut& cut : race.boats) {
            json::Value b = json::Value::object();
            b.set("cutId", json::Value::string(cut.cut_id));
            b.set("startCrossingTs", json::encode_value(cut.start_crossing_ts));
            b.set("finishTs", json::encode_value(cut.finish_ts));
            b.set("cutStartTs", json::encode_value(cut.cut_start_ts));
            b.set("laps", json::encode_value(cut.laps));
            b.set("visits", json::encode_value(cut.visits));
            b.set("alternatives", json::Value::array(json::Array(cut.alternatives.begin(), cut.alternatives.end())));
            boats.push_back(std::move(b));
        }
        r.set("boats", json::Value::array(std::move(boats)));
        proposals.push_back(std::move(r));
    }
    doc.set("proposals", json::Value::array(std::move(proposals)));
    return doc;
}

// Hex SHA-256 of the JSON text, so the order of array elements counts as well as their values.
std::string plan_id_of(const json::Value& identity) {
    const std::string text = json::to_text(identity);
    return codec::to_hex(codec::sha256(text.data(), text.size()));
}

// Builds the entry as for a start line and then changes its kind, so a finish end otherwise
// carries the same values, including the gun time.
lines::LineSelectionEntry finish_line_entry(std::string_view side, const log_metadata::RaceCutLinePoint& p, double gun) {
    lines::LineSelectionEntry e = racesense_start_line_entry(side, p, gun);
    e.value.kind = "finish_line_end";
    return e;
}

// Record stored with a saved cut, tying it to the plan id, options and source it came from. It
// needs plan.plan_id, plan.options and plan.sources to be filled in already.
json::Value provenance_record(const ExperimentalRaceCutPlan& plan, const ExperimentalRaceProposal& race,
                              const ExperimentalBoatCut& cut) {
    json::Value source;
    for (const json::Value& s : plan.sources) {
        const json::Value* id = s.find("logId");
        if (id != nullptr && id->is_string() && id->as_string() == cut.log_id) {
            source = s;
            break;
        }
    }
    json::Value p = json::Value::object();
    p.set("contractName", json::Value::string(std::string(kExperimentalProvenanceName)));
    p.set("contractVersion", json::Value::unsigned_integer(1));
    p.set("algorithm", json::Value::string(std::string(kExperimentalAlgorithm)));
    p.set("planId", json::Value::string(plan.plan_id));
    p.set("cutId", json::Value::string(cut.cut_id));
    p.set("options", json::encode_value(plan.options));
    p.set("source", std::move(source));
    p.set("gunTs", json::encode_value(race.gun_ts));
    p.set("startCrossingTs", json::encode_value(cut.start_crossing_ts));
    p.set("finishTs", json::encode_value(cut.finish_ts));
    p.set("status", json::Value::string(cut.status));
    p.set("visits", json::encode_value(cut.visits));
    p.set("evidence", json::encode_value(cut.evidence));
    p.set("finishGap", json::encode_value(cut.finish_gap));
    p.set("roundingEvidence", json::Value::string("Track-derived candidates; gate member/side not surveyed."));
    return p;
}

// Checks everything first and builds cuts afterwards, so one bad selection rejects the whole save
// instead of yielding part of it. The caller must make sure that reviewed_plan_id is set, as it is
// dereferenced here without a test.
Result<std::vector<VkxExplicitCut>, SessionDiagnostics> saved_cuts(const CoreSession& session,
                                                                  const VkxRaceCutPlanRequest& request,
                                                                  const ExperimentalRaceCutOptions& options,
                                                                  const ExperimentalRaceCutPlan& plan) {
    // The plan was just recomputed, so a different id means that the hashed sources, options or
    // proposals are no longer those that were previewed.
    if (plan.plan_id != *options.reviewed_plan_id) {
        return vkx_race_cut_error("experimental_racesense_review_stale",
                                  "Sources or course options changed. Preview the races again before saving.");
    }
    std::set<std::string> known;
    for (const ExperimentalRaceProposal& race : plan.races) {
        for (const ExperimentalBoatCut& cut : race.boats) known.insert(cut.cut_id);
    }
    // The set folds repeated ids into one. An empty selection, or a single id that is not in this
    // plan, fails the request.
    const std::set<std::string> selected(options.selected_cut_ids.begin(), options.selected_cut_ids.end());
    bool selection_ok = !selected.empty();
    for (const std::string& id : selected) selection_ok = selection_ok && known.count(id) > 0;
    if (!selection_ok) {
        return vkx_race_cut_error("experimental_selection_invalid", "Select reviewed boat/race cuts before saving.");
    }
    for (const ExperimentalRaceProposal& race : plan.races) {
        for (const ExperimentalBoatCut& cut : race.boats) {
            if (!selected.count(cut.cut_id)) continue;
            // Anything but "supported" blocks saving, and the first such cut ends the call with
            // its label and its review reasons joined by spaces.
            if (cut.status != "supported") {
                std::string reasons;
                for (const std::string& r : cut.review_reasons) reasons += (reasons.empty() ? "" : " ") + r;
                return vkx_race_cut_error_owned("experimental_cut_needs_review", cut.label + ": " + reasons);
            }
            // Guards the dereferences of race.start_line in the building loop below.
            if (!race.start_line) {
                return vkx_race_cut_error("experimental_start_line_missing", "RaceSense start line is missing.");
            }
        }
    }
    std::vector<VkxExplicitCut> cuts;
    for (std::size_t k = 0; k < plan.races.size(); ++k) {
        const ExperimentalRaceProposal& race = plan.races[k];
        // The number follows the race's position in the whole plan, not among the selected ones:
        // with a starting number of 3, selecting just the third race saves it as Race 5. The sum
        // is made in 64 bits and capped, so it cannot overflow int32_t.
        const int32_t number = static_cast<int32_t>(
            std::min<int64_t>(int64_t{request.starting_race_number} + static_cast<int64_t>(k), INT32_MAX));
        for (const ExperimentalBoatCut& boat_cut : race.boats) {
            if (!selected.count(boat_cut.cut_id)) continue;
            lines::LineSelection selection = lines::LineSelection::default_selection();
            selection.start_port = racesense_start_line_entry("port", race.start_line->port, race.gun_ts);
            selection.start_starboard = racesense_start_line_entry("starboard", race.start_line->stbd, race.gun_ts);
            if (race.finish_line) {
                selection.finish_port = finish_line_entry("port", race.finish_line->port, race.gun_ts);
                selection.finish_starboard = finish_line_entry("starboard", race.finish_line->stbd, race.gun_ts);
            }
            const lines::RaceLines race_lines = lines::RaceLines::from_selection(selection, race.gun_ts, race.gun_ts);
            const ResidentLeanLog* log = session.log(boat_cut.log_handle);
            const LogMetadata meta = log != nullptr ? log->metadata : LogMetadata{};
            VkxExplicitCut cut;
            cut.cut_id = boat_cut.cut_id;
            cut.dataset_id = race.id;
            cut.log_handle = boat_cut.log_handle;
            cut.log_id = boat_cut.log_id;
            cut.start_ts = boat_cut.cut_start_ts;
            // NaN stands for a cut without an end time.
            cut.end_ts = boat_cut.cut_end_ts.value_or(NAN);
            cut.title = "Race " + std::to_string(number);
            cut.race_number = number;
            cut.race_start_time = race.gun_ts;
            cut.start_line = *race.start_line;
            cut.race_lines = race_lines;
            cut.event_name = meta.event_name;
            cut.venue_name = meta.venue_name;
            cut.sailing_class = meta.sailing_class;
            cut.time_zone = meta.time_zone;
            cut.comments = meta.comments;
            cut.race_type = "WW/LW";
            // The patch repeats the fields set on the cut above, so a field changed in one place
            // has to be changed in the other too.
            race_cut::RaceCutMetadataPatch patch;
            patch.title = cut.title;
            patch.venue_name = cut.venue_name;
            patch.comments = cut.comments;
            patch.race_type = cut.race_type;
            patch.sailing_class = cut.sailing_class;
            patch.event_name = cut.event_name;
            patch.time_zone = cut.time_zone;
            patch.race_number = number;
            patch.race_start_time = race.gun_ts;
            patch.start_line = *race.start_line;
            patch.race_lines = race_lines;
            patch.finish_boundary = boat_cut.finish_gap;
            patch.experimental_provenance = provenance_record(plan, race, boat_cut);
            cut.metadata = std::move(patch);
            cuts.push_back(std::move(cut));
        }
    }
    return cuts;
}

}  // namespace

// Serves both preview and save. Invalid options, failed hydration and a failed fingerprint end the
// call with an error, whereas a log that merely lacks usable data is left out.
VkxPlanOutcome plan_experimental_race_cut(CoreSession& session, const VkxRaceCutPlanRequest& request,
                                          const ExperimentalRaceCutOptions& options,
                                          const std::vector<uint64_t>& handles) {
    if (!options_valid(options)) return vkx_race_cut_error("experimental_racesense_options_invalid", kOptionsInvalid);
    // All handles are hydrated in one call, before any column is read in the loop below.
    std::vector<MetricHydrationRef> refs;
    for (uint64_t h : handles) {
        for (const char* key : {"ts", "lat", "lon"}) refs.push_back({h, key, std::nullopt});
    }
    if (auto hydrated = session.ensure_logs_hydrated(refs); !hydrated) {
        return vkx_race_cut_error_owned("sw2_v4_hydration_failed", std::move(hydrated).error());
    }

    std::vector<BoatRecord> boats;
    std::vector<json::Value> sources;
    // Sources and boats are filled in the order of the handles, and the sources are hashed as an
    // array. Preview and save must therefore pass the same logs in the same order to arrive at the
    // same plan id.
    for (uint64_t h : handles) {
        const ResidentLeanLog* log = session.log(h);
        if (log == nullptr) continue;
        const std::string role = text::trimmed_lower_ascii(log->metadata.team_name);
        // Logs whose team name is "rc" or "pin", in any letter case, do not become boats, and
        // their guns and lines are not used.
        if (role == "rc" || role == "pin") continue;
        const auto& extension = log->metadata.imported_start_events;
        if (!extension || !extension->is_object()) continue;
        const json::Value* race_sense = extension->find("raceSense");
        if (race_sense == nullptr || !race_sense->is_array()) continue;
        std::vector<RaceSenseGun> guns = gun_packets(*race_sense);
        if (guns.empty()) continue;
        auto ts = log_column_values(*log, "ts");
        auto lat = log_column_values(*log, "lat");
        auto lon = log_column_values(*log, "lon");
        if (!ts || !lat || !lon) continue;
        auto fingerprint = resident_source_fingerprint(*log);
        // This fails the whole plan rather than skipping the log, because the plan id could not
        // cover a source without a fingerprint.
        if (!fingerprint) return vkx_race_cut_error_owned("experimental_source_fingerprint", std::move(fingerprint).error());
        json::Value source = json::Value::object();
        source.set("logId", json::Value::string(log->log_id));
        source.set("fingerprint", json::Value::string(std::move(*fingerprint)));
        source.set("metadata", json::encode_value(log->metadata));
        sources.push_back(std::move(source));
        boats.push_back({log->log_id, race_cut::race_cut_log_label(*log),
                         text::trimmed_lower_ascii(log->metadata.event_name),
                         {std::move(*ts), std::move(*lat), std::move(*lon)}, std::move(guns), h});
    }

    const std::vector<GunGroup> groups = gun_groups(boats);
    const ExperimentalRaceCutOptions cleared = cleared_options(options);
    std::vector<ExperimentalRaceProposal> races;
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
        const GunGroup& group = groups[gi];
        // Stays infinite for the last race of an event. Otherwise it is the first later group with
        // the same event key, so a race of another event held at the same time does not bound this
        // one.
        double next_gun = std::numeric_limits<double>::infinity();
        for (std::size_t later = gi + 1; later < groups.size(); ++later) {
            if (groups[later].event_key == group.event_key && groups[later].time > group.time) {
                next_gun = groups[later].time;
                break;
            }
        }
        ExperimentalRaceProposal race;
        // Becomes part of each cut id and the dataset id of saved cuts. Event key "spring cup"
        // with a gun at 1400 gives "spring cup:1400".
        race.id = group.event_key + ":" + millis_text(group.time);
        race.gun_ts = group.time;
        race.event_name = group.event_key;
        race.day_utc = utc_date_label(group.time);
        bool disagree = false;
        for (const GunEvent& m : group.members) {
            if (!m.gun.line) continue;
            // The first member that has a line, in gun order, supplies the race's start line;
            // later lines are compared with it and not averaged in.
            if (!race.start_line) {
                race.start_line = m.gun.line;
                continue;
            }
            const double port = local_distance_m(race.start_line->port.lat, race.start_line->port.lon,
                                                 m.gun.line->port.lat, m.gun.line->port.lon);
            const double stbd = local_distance_m(race.start_line->stbd.lat, race.start_line->stbd.lon,
                                                 m.gun.line->stbd.lat, m.gun.line->stbd.lon);
            // The worse of the two ends decides: 12 m at port and 34 m at starboard is a
            // disagreement.
            if (std::max(port, stbd) > kStartLineDisagreementM) disagree = true;
        }
        // Must follow the loop above, as the start line is the fallback when the options name no
        // finish line.
        race.finish_line = options.finish_line ? options.finish_line : race.start_line;
        // Stays 1 when there is no start line or no boat shows enough progress.
        double sign = 1;
        if (race.start_line) {
            std::vector<double> kept;
            for (const GunEvent& m : group.members) {
                const double progress = first_leg_progress(boats[m.boat].track, *race.start_line, group.time);
                // Boats that barely moved off the line say little about the side the course lies
                // on. Progress of 120, -4 and 95 keeps 120 and 95, whose median is positive, so
                // the sign is 1. The median keeps a single boat going the other way from deciding.
                if (std::fabs(progress) > 10.0) kept.push_back(progress);
            }
            if (const auto median = median_rounded(kept)) sign = *median < 0 ? -1.0 : 1.0;
        }
        race.direction_evidence = "Start-line normal oriented by sustained first-leg progress from " +
                                  std::to_string(group.members.size()) + " boat(s).";
        BoatCutContext context;
        context.gun = group.time;
        context.next_gun = next_gun;
        context.prestart_ms = request.prestart_minutes * 60000.0;
        context.post_ms = options.post_finish_seconds * 1000.0;
        context.sign = sign;
        context.start_line = race.start_line;
        context.finish_line = race.finish_line;
        context.options = &options;
        for (const GunEvent& m : group.members) {
            const BoatRecord& boat = boats[m.boat];
            ExperimentalBoatCut cut = build_boat_cut(context, boat.track, "experimental:" + race.id + ":" + boat.log_id,
                                                     boat.handle, boat.log_id, boat.label);
            if (disagree) {
                cut.review_reasons.emplace_back(kDisagree);
                // Just "supported" is lowered, so a different status set by build_boat_cut
                // survives. Lowering it also stops saved_cuts from accepting the cut.
                if (cut.status == "supported") cut.status = "needs_review";
            }
            race.boats.push_back(std::move(cut));
        }
        // Needs all boats of the race, and has to run before the plan id is computed because it
        // may alter the cuts that are hashed.
        race.rounding_regions = pool_candidate_regions(race.boats);
        races.push_back(std::move(race));
    }

    ExperimentalRaceCutPlan plan;
    plan.options = cleared;
    // The hash has to be taken before sources and races are moved into the plan; afterwards the
    // identity would be built from moved-from vectors.
    plan.plan_id = plan_id_of(plan_identity(request, cleared, sources, races));
    plan.sources = std::move(sources);
    plan.races = std::move(races);
    plan.limitations = {kLimitationRounding, kLimitationCourse};

    VkxRaceCutPlanResult result;
    result.reason = request.reason;
    result.counts = {boats.size(), 0, 0, plan.races.size()};
    // Without a reviewed id this is a preview and explicit_cuts stays as it was created. The saved
    // cuts are built before the plan is moved into the result below, since they read from it.
    if (options.reviewed_plan_id) {
        auto cuts = saved_cuts(session, request, options, plan);
        if (!cuts) return Err{std::move(cuts).error()};
        result.explicit_cuts = std::move(*cuts);
    }
    result.experimental_plan = std::move(plan);
    return result;
}

}  // namespace tillerwise::core::analyses::vkx_race_cut::experimental
