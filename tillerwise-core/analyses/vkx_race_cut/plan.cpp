/*
 * Plans how to cut boat logs into races, using the "inrace" column of the boats and the positions
 * of two mark logs, "pin" and "rc". Logs are first sorted into boats, pins and rcs; in-race
 * intervals of the boats are clustered into common starts, and a start goes to the best scoring
 * pin and rc pair. A pair with at least one usable race becomes a dataset, and the datasets are
 * finally flattened into one cut per assigned boat and race. One track cache is shared by these
 * steps, so it has to be created after hydration and outlive the references taken from it. An
 * experimental request leaves this path early, right after its handles are resolved.
 */
#include "analyses/vkx_race_cut/plan.hpp"

#include "analyses/experimental_racesense/detector.hpp"
#include "lines/race_lines.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "model/metric_keys.hpp"
#include "race_cut/plan_request.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace tillerwise::core::analyses::vkx_race_cut {

using namespace diagnostics;
using namespace log_metadata;
using namespace model;

namespace {

// Inclusive distance between an interval's start and the median start of the cluster it may join.
// With a single member at 10000, a start at 12000 joins and one at 12001 opens a new cluster.
constexpr double kClusterToleranceMs = 2000.0;

// Changes ASCII letters only, so bytes of multi-byte UTF-8 characters pass through untouched and
// the length stays the same.
std::string vkx_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string vkx_trimmed(std::string_view text) { return std::string(text::trim_unicode_whitespace(text)); }

// lower(trim(text)), empty meaning absent.
std::string vkx_meta_key(std::string_view text) { return text::trimmed_lower_ascii(text); }

// The fields are joined so that one search covers them all, and the spaces keep the end of one
// field and the start of the next from forming a match. A log with blank source fields still
// qualifies by a file name such as "Day1.VKX", since the text is lowered first.
bool source_is_vkx(const LogMetadata& m) {
    const std::string source = vkx_lower(m.file_source + " " + m.source_type + " " + m.original_file_name);
    if (source.find("vakaros") != std::string::npos || source.find("vkx") != std::string::npos) return true;
    return vkx_trimmed(source).ends_with(".vkx");
}

// For handles that resolve_vkx_log_handles has already checked. A miss here is therefore a broken
// invariant, not bad input, and it ends the process after printing which caller hit it. Use
// session.log directly where absence is a normal outcome.
const ResidentLeanLog& vkx_resident(const CoreSession& session, uint64_t handle, const char* what) {
    const ResidentLeanLog* log = session.log(handle);
    if (log == nullptr) {
        std::fprintf(stderr, "VKX race cut invariant violated: %s\n", what);
        std::abort();
    }
    return *log;
}

// Each log's "ts", "lat" and "lon" read once per plan, as views of the stored columns where
// they allow.
class VkxTrackCache {
public:
    // Holds a reference to the session and views into its columns, so the session must outlive the
    // cache and every track taken from it.
    explicit VkxTrackCache(const CoreSession& session) : session_(session) {}
    // An absent track is stored as well, so a log without one is not examined again. Building goes
    // through ts_of, which lets both maps share a single read of "ts".
    const std::optional<MarkTrack>& of(uint64_t handle) {
        auto found = tracks_.find(handle);
        if (found != tracks_.end()) return found->second;
        const ResidentLeanLog* log = session_.log(handle);
        std::optional<MarkTrack> track;
        if (log != nullptr) {
            if (const std::optional<TrackColumn>& ts = ts_of(handle)) track = mark_track(*log, *ts);
        }
        return tracks_.emplace(handle, std::move(track)).first->second;
    }
    // The log's "ts" alone, which a log without positions still has.
    const std::optional<TrackColumn>& ts_of(uint64_t handle) {
        auto found = ts_.find(handle);
        if (found != ts_.end()) return found->second;
        const ResidentLeanLog* log = session_.log(handle);
        return ts_.emplace(handle, log != nullptr ? track_column(*log, "ts") : std::nullopt).first->second;
    }
    // Needs a full track, unlike ts_span_of, which is content with "ts" alone. A log without
    // positions thus has a ts span but no span here.
    std::optional<std::pair<double, double>> span_of(uint64_t handle) {
        const auto& track = of(handle);
        if (!track) return std::nullopt;
        return track_time_span(*track);
    }
    std::optional<std::pair<double, double>> ts_span_of(uint64_t handle) {
        const auto& ts = ts_of(handle);
        if (!ts) return std::nullopt;
        return time_span_of(ts->values());
    }

private:
    const CoreSession& session_;
    // Callers keep references into these maps while further logs are added: plan_one_group holds
    // the pin and rc tracks as boat tracks are loaded. std::map leaves existing elements in place
    // on insertion; a container that moves its elements would leave those references dangling.
    std::map<uint64_t, std::optional<MarkTrack>> tracks_;
    std::map<uint64_t, std::optional<TrackColumn>> ts_;
};

// Puts NaN after every number and treats two NaNs as equal, which keeps the order valid for the
// sorts below. So (5, NaN) is true, while (NaN, 5) and (NaN, NaN) are false; a plain < would give
// the sort an inconsistent order.
bool vkx_total_less(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
}

// The most frequent trimmed non-empty value of a metadata field over the resident logs;
// ties go to the smallest text.
template <typename F>
std::optional<std::string> vkx_mode_of(const CoreSession& session, const std::vector<uint64_t>& handles, F field) {
    // The tie rule rests on this map's ascending order together with the strict > below. With
    // "Ace" and "Bay" both counted twice, "Ace" is met first and the equal count of "Bay" does not
    // replace it.
    std::map<std::string, uint64_t> counts;
    for (uint64_t h : handles) {
        const ResidentLeanLog* log = session.log(h);
        if (log == nullptr) continue;
        std::string v = vkx_trimmed(field(log->metadata));
        if (!v.empty()) ++counts[v];
    }
    std::optional<std::string> best;
    uint64_t best_count = 0;
    for (const auto& [value, count] : counts) {
        if (count > best_count) {
            best = value;
            best_count = count;
        }
    }
    return best;
}

// A boat belongs to a group when its span touches the window, ends included, and its event does
// not contradict the group's. For a window of 1000 to 5000, a span ending exactly at 1000 still
// passes. A blank event on either side counts as a match. The event must already be a trimmed,
// lowered key, because it is compared as it stands.
bool group_boat_filter(const ResidentLeanLog& boat, const std::optional<std::pair<double, double>>& span,
                       const std::optional<std::string>& event, double window_start, double window_end) {
    if (!span) return false;
    if (std::max(span->first, window_start) > std::min(span->second, window_end)) return false;
    const std::string own = vkx_meta_key(boat.metadata.event_name);
    return own.empty() || !event || own == *event;
}

// Fills in the two ends of the start line and leaves the rest of the selection at its defaults.
// The gun time dates both entries and serves as both time arguments of from_selection.
lines::RaceLines racesense_race_lines(const log_metadata::RaceCutLine& line, double gun_ts) {
    lines::LineSelection selection;
    selection.contract_name = std::string(lines::kLineSelectionContractName);
    selection.contract_version = 1;
    selection.start_port = racesense_start_line_entry("port", line.port, gun_ts);
    selection.start_starboard = racesense_start_line_entry("starboard", line.stbd, gun_ts);
    return lines::RaceLines::from_selection(selection, gun_ts, gun_ts);
}

}  // namespace

// ---- request, classification and small routines ---------------------------------------------

Result<Unit, SessionDiagnostics> validate_vkx_race_cut_request(const VkxRaceCutPlanRequest& r) {
    if (r.contract_name != kVkxRaceCutPlanRequestName || r.contract_version != 1) {
        return vkx_race_cut_error("vkx_race_cut_contract_unsupported", "Unsupported VKX Auto Race Cut request contract.");
    }
    // The finiteness test also rejects NaN, which would slip past the < 0 comparison. Zero
    // prestart minutes are accepted, and cuts then begin at the gun.
    if (r.starting_race_number < 1 || !std::isfinite(r.prestart_minutes) || r.prestart_minutes < 0) {
        return vkx_race_cut_error("vkx_race_cut_options_invalid",
                                  "VKX Auto requires a positive starting race number and non-negative prestart minutes.");
    }
    return Unit{};
}

// A given list is sorted and freed of duplicates, so {7, 3, 7} becomes 3, 7. An empty list means
// all logs of the session, in the session's own order. One missing log fails the whole request,
// and later steps rely on that when they dereference handles.
Result<std::vector<uint64_t>, SessionDiagnostics> resolve_vkx_log_handles(const CoreSession& session,
                                                                          const VkxRaceCutPlanRequest& request) {
    std::vector<uint64_t> handles;
    if (!request.log_handles.empty()) {
        const std::set<uint64_t> ordered(request.log_handles.begin(), request.log_handles.end());
        handles.assign(ordered.begin(), ordered.end());
    } else {
        handles = session.handle_order();
    }
    for (uint64_t h : handles) {
        if (session.log(h) == nullptr) {
            return vkx_race_cut_error_owned("vkx_race_cut_log_missing",
                                            "VKX Auto log handle " + std::to_string(h) + " is not resident.");
        }
    }
    return handles;
}

// Needs both a source that mentions the mark system and a team name that is exactly "pin" or "rc"
// once trimmed and lowered, so " RC " gives "rc" but "RC boat" gives none. The file name is not
// consulted here, unlike in source_is_vkx.
std::optional<std::string> racesense_mark_side(const ResidentLeanLog& log) {
    const std::string text = vkx_lower(log.metadata.file_source + " " + log.metadata.source_type);
    if (text.find("racesense") == std::string::npos && text.find("race sense") == std::string::npos) {
        return std::nullopt;
    }
    const std::string role = vkx_meta_key(log.metadata.team_name);
    if (role == "pin" || role == "rc") return role;
    return std::nullopt;
}

// Marks are ruled out first, so a log cannot be both boat and mark. A team name of "pin" or "rc"
// excludes a log even when its source is not that of a mark; such a log ends up in neither group.
// The "inrace" metric is required because starts are derived from it.
bool is_vkx_boat_log(const CoreSession& session, uint64_t handle) {
    const ResidentLeanLog* log = session.log(handle);
    if (log == nullptr || racesense_mark_side(*log)) return false;
    const std::string role = vkx_meta_key(log->metadata.team_name);
    return source_is_vkx(log->metadata) && role != "rc" && role != "pin" && log->metric_by_key("inrace") != nullptr;
}

// Serves both as the answer when some kind of log is absent and as the base that a full plan adds
// its datasets and cuts to.
VkxRaceCutPlanResult empty_vkx_race_cut_result(const VkxRaceCutPlanRequest& request, const VkxRaceCutCounts& counts) {
    VkxRaceCutPlanResult result;
    result.reason = vkx_trimmed(request.reason);
    result.counts = counts;
    return result;
}

// ---- start clusters and mark pairs -----------------------------------------------------------

namespace {

// Scans for runs of in-race rows. A run opens at a row with a finite time that is in race and
// closes at the next row with a finite time that is not, so the end is the first sample outside
// the run. Times 0, 1000, 2000, 3000 with flags 0, 1, 1, 0 give 1000 to 3000. The log handle is
// unknown here and is filled in by the functions that build clusters.
std::vector<InRaceInterval> intervals_of(std::span<const double> ts, std::span<const double> inrace) {
    std::vector<InRaceInterval> out;
    const std::size_t n = std::min(ts.size(), inrace.size());
    // A flag that is not finite counts as out of race, so a NaN on a row with a valid time closes
    // an open run.
    auto in_race = [&](std::size_t i) { return std::isfinite(inrace[i]) && inrace[i] >= 0.5; };
    std::size_t i = 0;
    while (i < n) {
        while (i < n && !(std::isfinite(ts[i]) && in_race(i))) ++i;
        if (i >= n) break;
        const double s = round_half_away(ts[i]);
        std::size_t j = i + 1;
        while (j < n && !(std::isfinite(ts[j]) && !in_race(j))) ++j;
        if (j < n) {
            // A run whose time goes backwards is dropped. The start is already rounded while the
            // end is not, so a run from 1000.6 to 1000.8 compares 1001 with 1000.8 and is dropped
            // too.
            if (s <= ts[j]) out.push_back({"inrace_end", s, round_half_away(ts[j]), 0});
            // Row j has just been found out of race, so it cannot open the next run and the scan
            // resumes after it.
            i = j + 1;
            continue;
        }
        // The run never closed, so it ends at the last finite time of the log. The reason
        // "log_end" matters later: plan_one_start accepts such an end for a boat without a finish
        // crossing, but not an "inrace_end".
        const auto last = std::find_if(ts.rbegin(), ts.rend(), [](double t) { return std::isfinite(t); });
        if (last != ts.rend() && s <= *last) out.push_back({"log_end", s, round_half_away(*last), 0});
        break;
    }
    return out;
}

std::vector<StartCluster> clusters_of(std::vector<InRaceInterval> all) {
    // Sorting by start allows each interval to be compared with the newest cluster alone. The
    // stable sort keeps equal starts in the order of their boats.
    std::stable_sort(all.begin(), all.end(), [](const InRaceInterval& a, const InRaceInterval& b) {
        return vkx_total_less(a.start_ts, b.start_ts);
    });
    std::vector<StartCluster> clusters;
    for (InRaceInterval& interval : all) {
        if (!clusters.empty()) {
            // The median is taken anew for each interval, so the centre moves as the cluster
            // grows. With members at 0, 500 and 1000 the median is 500: a start at 2500 joins,
            // while 2501 opens a new cluster although it lies just 1501 after the latest member.
            const auto r = median_rounded_field(clusters.back().members, &InRaceInterval::start_ts);
            if (r && std::fabs(interval.start_ts - *r) <= kClusterToleranceMs) {
                clusters.back().members.push_back(std::move(interval));
                continue;
            }
        }
        clusters.push_back({{std::move(interval)}, 0});
    }
    // A cluster's start is fixed once its membership is final; until then it holds a placeholder
    // 0. Without a median it becomes NaN, which fails the window test for line candidates.
    for (StartCluster& c : clusters) {
        c.start_ts = median_rounded_field(c.members, &InRaceInterval::start_ts).value_or(NAN);
    }
    return clusters;
}

// The clusters with each boat's times taken from its track when it has one.
std::vector<StartCluster> cached_cluster_start_intervals(const CoreSession& session, VkxTrackCache& tracks,
                                                         const std::vector<uint64_t>& boats) {
    std::vector<InRaceInterval> all;
    for (uint64_t h : boats) {
        const ResidentLeanLog* log = session.log(h);
        if (log == nullptr) continue;
        // "inrace" counts only where finite.
        const auto inrace = track_column(*log, "inrace", TrackColumnUse::finite_values);
        if (!inrace) continue;
        // Asks for "ts" rather than the full track, so a boat without positions still helps to
        // shape the starts. It is left out later, when plan_one_group asks for its span.
        const auto& ts = tracks.ts_of(h);
        if (!ts) continue;
        for (InRaceInterval interval : intervals_of(ts->values(), inrace->values())) {
            interval.log_handle = h;
            all.push_back(std::move(interval));
        }
    }
    return clusters_of(std::move(all));
}

}  // namespace

std::vector<InRaceInterval> in_race_intervals(const ResidentLeanLog& boat) {
    const auto ts = track_column(boat, "ts");
    const auto inrace = track_column(boat, "inrace");
    if (!ts || !inrace) return {};
    return intervals_of(ts->values(), inrace->values());
}

// Reads the columns directly instead of through a cache, then shares the clustering with the
// planner's variant.
std::vector<StartCluster> cluster_start_intervals(const CoreSession& session, const std::vector<uint64_t>& boats) {
    std::vector<InRaceInterval> all;
    for (uint64_t h : boats) {
        const ResidentLeanLog* log = session.log(h);
        if (log == nullptr) continue;
        for (InRaceInterval interval : in_race_intervals(*log)) {
            interval.log_handle = h;
            all.push_back(std::move(interval));
        }
    }
    return clusters_of(std::move(all));
}

namespace {

// Tries every pin with every rc. A pair survives unless both events are known and differ, a span
// is missing, or the spans do not meet. Its window is the overlap: 1000 to 5000 and 4000 to 9000
// give 4000 to 5000. The caller supplies the span lookup, which lets the planner reuse its cached
// times.
template <typename SpanOf>
std::vector<MarkLogPair> pair_mark_logs_by(const CoreSession& session, const std::vector<uint64_t>& pins,
                                           const std::vector<uint64_t>& rcs, SpanOf span_of) {
    std::vector<MarkLogPair> pairs;
    for (uint64_t p : pins) {
        const ResidentLeanLog* pin = session.log(p);
        if (pin == nullptr) continue;
        for (uint64_t r : rcs) {
            const ResidentLeanLog* rc = session.log(r);
            if (rc == nullptr) continue;
            const std::string pe = vkx_meta_key(pin->metadata.event_name);
            const std::string re = vkx_meta_key(rc->metadata.event_name);
            if (!pe.empty() && !re.empty() && pe != re) continue;
            const auto ps = span_of(p, *pin);
            const auto rs = span_of(r, *rc);
            if (!ps || !rs) continue;
            const double start = std::max(ps->first, rs->first);
            const double end = std::min(ps->second, rs->second);
            if (start <= end) pairs.push_back({p, r, start, end});
        }
    }
    return pairs;
}

}  // namespace

std::vector<MarkLogPair> pair_mark_logs(const CoreSession& session, const std::vector<uint64_t>& pins,
                                        const std::vector<uint64_t>& rcs) {
    return pair_mark_logs_by(session, pins, rcs,
                             [](uint64_t, const ResidentLeanLog& log) { return log_time_span(log); });
}

// Reduces a log name to the words that the logs of one occasion may share. "Pin_Day1.vkx" and
// "RC-Day1.SW2" both become "day1", whereas "PIN.vkx" leaves no word and gives none. Any byte that
// is not an ASCII letter or digit separates words, bytes of accented letters included.
std::optional<std::string> log_name_key(std::string_view name) {
    std::string text = vkx_lower(name);
    // The extensions go before the split; otherwise "vkx" or "sw2" would remain as a word of the
    // key and keep otherwise equal names apart.
    for (std::string_view needle : {std::string_view(".vkx"), std::string_view(".sw2")}) {
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            text.replace(at, needle.size(), " ");
        }
    }
    std::string out;
    std::string piece;
    auto flush = [&] {
        // Compares whole words, so "pinnacle" is kept while "pin" is dropped.
        if (!piece.empty() && piece != "pin" && piece != "rc" && piece != "mark" && piece != "marks") {
            if (!out.empty()) out += ' ';
            out += piece;
        }
        piece.clear();
    };
    for (char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) {
            piece += c;
        } else {
            flush();
        }
    }
    // The last word has no separator behind it and would be lost without this call.
    flush();
    if (out.empty()) return std::nullopt;
    return out;
}

// Each weight exceeds the sum of those below it (20 > 5 + 1 and 100 > 20 + 5 + 1), so a lesser
// match cannot outvote a greater one. Event and class agreeing gives 120; adding equal mark names
// gives 125. Keep this property when changing a weight.
uint32_t line_match_score(const ResidentLeanLog& boat, const ResidentLeanLog& pin, const ResidentLeanLog& rc) {
    uint32_t score = 0;
    const std::string be = vkx_meta_key(boat.metadata.event_name);
    const std::string pe = vkx_meta_key(pin.metadata.event_name);
    const std::string re = vkx_meta_key(rc.metadata.event_name);
    if (!be.empty() && be == pe && be == re) score += 100;
    const std::string bc = vkx_meta_key(boat.metadata.sailing_class);
    const std::string pc = vkx_meta_key(pin.metadata.sailing_class);
    // The pin's class speaks for both marks; the rc's is read only when the pin has none.
    const std::string mark_class = pc.empty() ? vkx_meta_key(rc.metadata.sailing_class) : pc;
    if (!bc.empty() && bc == mark_class) score += 20;
    const auto pin_key = log_name_key(pin.metadata.log_name);
    // Two absent keys compare equal, so marks named "Pin.vkx" and "RC.vkx" earn these points as
    // well.
    if (pin_key == log_name_key(rc.metadata.log_name)) score += 5;
    if (log_name_key(boat.metadata.log_name) == pin_key) score += 1;
    return score;
}

namespace {

std::optional<StartLineCandidate> cached_start_line_candidate(const CoreSession& session, VkxTrackCache& tracks,
                                                              const StartCluster& cluster, const MarkLogPair& pair) {
    // Written as a negated range test so that a NaN start is turned away; both ends of the window
    // are allowed.
    if (!(pair.window_start <= cluster.start_ts && cluster.start_ts <= pair.window_end)) return std::nullopt;
    const ResidentLeanLog* pin = session.log(pair.pin);
    const ResidentLeanLog* rc = session.log(pair.rc);
    const auto& pin_track = tracks.of(pair.pin);
    const auto& rc_track = tracks.of(pair.rc);
    if (pin == nullptr || rc == nullptr || !pin_track || !rc_track) return std::nullopt;
    const auto pin_sample = mark_sample_near(*pin_track, cluster.start_ts);
    const auto rc_sample = mark_sample_near(*rc_track, cluster.start_ts);
    if (!pin_sample || !rc_sample) return std::nullopt;
    uint32_t score = 0;
    // The best member's score counts, not a sum or an average, so one well matching boat is enough
    // and a large fleet gains no advantage.
    for (const InRaceInterval& m : cluster.members) {
        if (const ResidentLeanLog* boat = session.log(m.log_handle)) {
            score = std::max(score, line_match_score(*boat, *pin, *rc));
        }
    }
    return StartLineCandidate{*pin_sample, *rc_sample, pair.pin, pair.rc, score};
}

StartGroups cached_group_starts_by_pair(const CoreSession& session, VkxTrackCache& tracks,
                                        const std::vector<StartCluster>& clusters,
                                        const std::vector<MarkLogPair>& pairs);

}  // namespace

std::optional<StartLineCandidate> start_line_candidate(const CoreSession& session, const StartCluster& cluster,
                                                       const MarkLogPair& pair) {
    VkxTrackCache tracks(session);
    return cached_start_line_candidate(session, tracks, cluster, pair);
}

StartGroups group_starts_by_pair(const CoreSession& session, const std::vector<StartCluster>& clusters,
                                 const std::vector<MarkLogPair>& pairs) {
    // One cache for the whole call, so a mark log that occurs in several pairs is read once.
    VkxTrackCache tracks(session);
    return cached_group_starts_by_pair(session, tracks, clusters, pairs);
}

namespace {

StartGroups cached_group_starts_by_pair(const CoreSession& session, VkxTrackCache& tracks,
                                        const std::vector<StartCluster>& clusters,
                                        const std::vector<MarkLogPair>& pairs) {
    StartGroups groups;
    // A start goes to one pair at most, which keeps it from yielding races in several datasets. A
    // start without a candidate is dropped here, though the result's counts still include it.
    for (const StartCluster& cluster : clusters) {
        std::vector<StartLineCandidate> candidates;
        for (const MarkLogPair& pair : pairs) {
            if (auto c = cached_start_line_candidate(session, tracks, cluster, pair)) candidates.push_back(*c);
        }
        if (candidates.empty()) continue;
        // Score decides first, then the smaller sum of the two sample gaps, then the lower
        // handles, so the choice does not depend on the order of the pairs. At equal scores, gaps
        // of 300 and 400 beat 200 and 600, 700 against 800.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const StartLineCandidate& a, const StartLineCandidate& b) {
                             if (a.score != b.score) return a.score > b.score;
                             const int64_t ga = a.pin_sample.gap_ms + a.rc_sample.gap_ms;
                             const int64_t gb = b.pin_sample.gap_ms + b.rc_sample.gap_ms;
                             if (ga != gb) return ga < gb;
                             if (a.pin != b.pin) return a.pin < b.pin;
                             return a.rc < b.rc;
                         });
        const StartLineCandidate& best = candidates.front();
        groups[{best.pin, best.rc}].push_back({cluster.members, cluster.start_ts, best.pin_sample, best.rc_sample});
    }
    return groups;
}

}  // namespace

// ---- races, datasets and explicit cuts -------------------------------------------------------

std::string first_non_empty_trimmed(std::string_view own, std::string_view fallback) {
    // The fallback is trimmed too, and the result is empty when both texts are blank.
    std::string t = vkx_trimmed(own);
    return t.empty() ? vkx_trimmed(fallback) : t;
}

namespace {

std::optional<VkxRaceCutRace> plan_one_start(const CoreSession& session, VkxTrackCache& tracks,
                                            const GroupedStart& start, uint64_t index,
                                            const std::vector<uint64_t>& group_boats,
                                            const std::optional<MarkTrack>& pin_track,
                                            const std::optional<MarkTrack>& rc_track) {
    // Keeps one interval per boat, since a boat that left and re-entered the race near the gun can
    // appear twice in a cluster. The start closest to the gun wins: for a gun at 10000, 10400
    // replaces 9000. On a tie the earlier entry stays.
    std::map<uint64_t, InRaceInterval> items;
    for (const InRaceInterval& m : start.members) {
        auto found = items.find(m.log_handle);
        if (found == items.end()) {
            items.emplace(m.log_handle, m);
        } else if (std::fabs(m.start_ts - start.start_ts) < std::fabs(found->second.start_ts - start.start_ts)) {
            found->second = m;
        }
    }
    std::vector<BoatFinishRecord> records;
    for (uint64_t h : group_boats) {
        auto item = items.find(h);
        if (item == items.end()) continue;
        vkx_resident(session, h, "pair boat resident");
        records.push_back(boat_finish_crossings(tracks.of(h), item->second, pin_track, rc_track, start.start_ts));
    }
    // One direction is chosen from all records before any boat gets its end, so boats with a
    // crossing all finish the same way across the line. Zero means that no direction was found.
    const int8_t direction = choose_finish_direction(records);
    VkxRaceCutRace race;
    std::set<uint64_t> assigned;
    for (const BoatFinishRecord& r : records) {
        const ResidentLeanLog& boat = vkx_resident(session, r.log_handle, "assignment boat resident");
        VkxRaceCutAssignment a;
        const std::optional<FinishCrossing>& crossing = direction == 1 ? r.positive : r.negative;
        // A crossing in the chosen direction sets the end. Failing that, a boat whose log ran out
        // while in race ends with its log and is marked as a fallback; any other boat is left for
        // the skipped list below.
        if (direction != 0 && crossing) {
            a.end_ts = round_half_away(crossing->ts);
            a.finish_line_fraction = crossing->fraction;
        } else if (r.interval.reason == "log_end") {
            a.end_ts = round_half_away(r.interval.end_ts);
            a.finish_fallback = "log_end_no_crossing";
        } else {
            continue;
        }
        a.log_handle = r.log_handle;
        a.log_id = boat.log_id;
        a.team_name = race_cut::race_cut_log_label(boat);
        a.start_ts = r.interval.start_ts;
        // The anchor records where the in-race interval ended, which can differ from the crossing
        // time in end_ts.
        a.finish_anchor_ts = r.interval.end_ts;
        a.finish_anchor_source = r.interval.reason;
        assigned.insert(r.log_handle);
        race.assignments.push_back(std::move(a));
    }
    for (uint64_t h : group_boats) {
        if (assigned.count(h)) continue;
        const ResidentLeanLog& boat = vkx_resident(session, h, "pair boat resident");
        // The tests run from the general to the specific: no interval at this start, then no
        // direction for the race, then no crossing of this boat in that direction.
        const char* reason = !items.count(h) ? "missing_race_interval"
                             : direction == 0 ? "missing_finish_crossing"
                                              : "missing_finish_direction_crossing";
        race.skipped_boats.push_back({boat.log_id, race_cut::race_cut_log_label(boat), reason});
    }
    // A race without an assigned boat is dropped along with its skipped list.
    if (race.assignments.empty()) return std::nullopt;
    race.index = index;
    race.gun_ts = start.start_ts;
    // The race ends with its last boat. Because the comparison ranks NaN highest, a NaN end would
    // become the end of the race.
    double end = race.assignments.front().end_ts;
    for (const VkxRaceCutAssignment& a : race.assignments) {
        if (vkx_total_less(end, a.end_ts)) end = a.end_ts;
        if (a.finish_fallback == "log_end_no_crossing") ++race.finish_fallback_count;
    }
    race.end_ts = end;
    race.boat_coverage = race.assignments.size();
    race.boat_total = group_boats.size();
    race.finish_direction = direction;
    race.finish_line_extension_meters = 20;
    race.mark_offsets = {start.pin_sample.gap_ms, start.rc_sample.gap_ms};
    race.start_line = {{start.pin_sample.lat, start.pin_sample.lon}, {start.rc_sample.lat, start.rc_sample.lon}};
    return race;
}

std::optional<VkxRaceCutDataset> plan_one_group(const CoreSession& session, VkxTrackCache& tracks, uint64_t pin_handle,
                                               uint64_t rc_handle, std::vector<GroupedStart> starts,
                                               const std::vector<uint64_t>& boats) {
    const ResidentLeanLog& pin = vkx_resident(session, pin_handle, "grouped pin resident");
    const ResidentLeanLog& rc = vkx_resident(session, rc_handle, "grouped RC resident");
    // The window is worked out again from the position tracks, whereas pairing used the "ts"
    // spans, so it can come out narrower or not at all.
    const auto ps = tracks.span_of(pin_handle);
    const auto rs = tracks.span_of(rc_handle);
    if (!ps || !rs) return std::nullopt;
    const double window_start = std::max(ps->first, rs->first);
    const double window_end = std::min(ps->second, rs->second);
    if (window_start > window_end) return std::nullopt;
    std::optional<std::string> event;
    // The pin's event comes first and the rc's fills in. With neither, the event stays unset and
    // group_boat_filter lets boats of any event in.
    if (std::string e = vkx_meta_key(pin.metadata.event_name); !e.empty()) {
        event = std::move(e);
    } else if (std::string f = vkx_meta_key(rc.metadata.event_name); !f.empty()) {
        event = std::move(f);
    }
    std::vector<uint64_t> group_boats;
    for (uint64_t h : boats) {
        if (group_boat_filter(vkx_resident(session, h, "pair boat resident"), tracks.span_of(h), event, window_start,
                              window_end)) {
            group_boats.push_back(h);
        }
    }
    // Race indices follow this order, and it makes races.front() the earliest kept race, which the
    // label and the final order of datasets rely on.
    std::stable_sort(starts.begin(), starts.end(),
                     [](const GroupedStart& a, const GroupedStart& b) { return vkx_total_less(a.start_ts, b.start_ts); });
    const std::optional<MarkTrack>& pin_track = tracks.of(pin_handle);
    const std::optional<MarkTrack>& rc_track = tracks.of(rc_handle);
    VkxRaceCutDataset dataset;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        // The index is the position among all starts of the pair, so it has gaps where a start
        // gave no race: if the second of three fails, indices 0 and 2 remain.
        if (auto race = plan_one_start(session, tracks, starts[i], i, group_boats, pin_track, rc_track)) {
            dataset.races.push_back(std::move(*race));
        }
    }
    if (dataset.races.empty()) return std::nullopt;
    dataset.id = pin.log_id + "|" + rc.log_id;
    dataset.pin_log_id = pin.log_id;
    dataset.rc_log_id = rc.log_id;
    const auto mode_event = vkx_mode_of(session, group_boats, [](const LogMetadata& m) { return m.event_name; });
    // The name falls back from the pin's key to the boats' most common event and then to "VKX". A
    // pin log "Pin Day1.vkx" gives "day1", followed by the date label of the first race.
    std::string base = log_name_key(pin.metadata.log_name).value_or(mode_event.value_or("VKX"));
    dataset.label = base + " \u2014 " + utc_date_label(dataset.races.front().gun_ts);
    dataset.boat_count = group_boats.size();
    dataset.boat_log_ids = session.log_ids_for_handles(group_boats);
    dataset.event_name = mode_event.value_or("");
    dataset.venue_name = vkx_mode_of(session, group_boats, [](const LogMetadata& m) { return m.venue_name; }).value_or("");
    dataset.sailing_class =
        vkx_mode_of(session, group_boats, [](const LogMetadata& m) { return m.sailing_class; }).value_or("unknown");
    dataset.time_zone = vkx_mode_of(session, group_boats, [](const LogMetadata& m) { return m.time_zone; }).value_or("UTC");
    dataset.comments = vkx_mode_of(session, group_boats, [](const LogMetadata& m) { return m.comments; }).value_or("");
    dataset.race_type = vkx_mode_of(session, group_boats, [](const LogMetadata& m) { return m.race_type; }).value_or("WW/LW");
    return dataset;
}

std::vector<VkxExplicitCut> explicit_cuts_of(const CoreSession& session, const std::vector<VkxRaceCutDataset>& datasets,
                                             const VkxRaceCutPlanRequest& request) {
    const double prestart_ms = std::max(request.prestart_minutes, 0.0) * 60000.0;
    std::vector<VkxExplicitCut> cuts;
    for (const VkxRaceCutDataset& dataset : datasets) {
        for (std::size_t k = 0; k < dataset.races.size(); ++k) {
            const VkxRaceCutRace& race = dataset.races[k];
            // Numbers count the kept races and start afresh in each dataset: with a starting
            // number of 3, races of index 0 and 2 become 3 and 4. The sum is formed in 64 bits and
            // capped, because a starting number near the 32-bit limit would otherwise overflow.
            const int32_t number = static_cast<int32_t>(
                std::min<int64_t>(int64_t{request.starting_race_number} + static_cast<int64_t>(k), INT32_MAX));
            const lines::RaceLines race_lines = racesense_race_lines(race.start_line, race.gun_ts);
            for (const VkxRaceCutAssignment& a : race.assignments) {
                const ResidentLeanLog& boat = vkx_resident(session, a.log_handle, "explicit cut boat resident");
                const LogMetadata& m = boat.metadata;
                VkxExplicitCut cut;
                cut.cut_id = "vkx_" + std::to_string(number) + "_" + a.log_id;
                cut.dataset_id = dataset.id;
                cut.log_handle = a.log_handle;
                cut.log_id = a.log_id;
                // All boats of a race start at the same moment, counted back from the gun, but
                // each ends at its own end_ts. Five prestart minutes are 300000 ms, so a gun at
                // 1000000 gives 700000; the value is not limited to the log's own span here.
                cut.start_ts = round_half_away(race.gun_ts - prestart_ms);
                cut.end_ts = round_half_away(a.end_ts);
                cut.title = "Race " + std::to_string(number);
                cut.race_number = number;
                cut.race_start_time = round_half_away(race.gun_ts);
                cut.start_line = race.start_line;
                cut.race_lines = race_lines;
                // The boat's own metadata wins, and the dataset's value, the most common one among
                // its boats or a default, fills in where it is blank.
                cut.event_name = first_non_empty_trimmed(m.event_name, dataset.event_name);
                cut.venue_name = first_non_empty_trimmed(m.venue_name, dataset.venue_name);
                cut.sailing_class = first_non_empty_trimmed(m.sailing_class, dataset.sailing_class);
                cut.time_zone = first_non_empty_trimmed(m.time_zone, dataset.time_zone);
                cut.comments = first_non_empty_trimmed(m.comments, dataset.comments);
                cut.race_type = first_non_empty_trimmed(m.race_type, dataset.race_type);
                cuts.push_back(std::move(cut));
            }
        }
    }
    return cuts;
}

}  // namespace

VkxPlanOutcome plan_vkx_race_cut(CoreSession& session, const VkxRaceCutPlanRequest& request) {
    if (auto valid = validate_vkx_race_cut_request(request); !valid) return Err{std::move(valid).error()};
    auto resolved = resolve_vkx_log_handles(session, request);
    if (!resolved) return Err{std::move(resolved).error()};
    const std::vector<uint64_t> handles = std::move(*resolved);
    if (request.experimental) {
        return experimental::plan_experimental_race_cut(session, request, *request.experimental, handles);
    }
    // The "inrace" columns must be loaded before the intervals are read from them. A failure ends
    // the plan with an error rather than going on with fewer boats.
    std::vector<MetricHydrationRef> refs;
    for (uint64_t h : handles) refs.push_back({h, "inrace", std::nullopt});
    if (auto hydrated = session.ensure_logs_hydrated(refs); !hydrated) {
        return vkx_race_cut_error_owned("sw2_v4_hydration_failed", std::move(hydrated).error());
    }
    std::vector<uint64_t> boats;
    std::vector<uint64_t> pins;
    std::vector<uint64_t> rcs;
    for (uint64_t h : handles) {
        // The boat test comes first, and a log that is neither boat nor mark is ignored.
        // Dereferencing session.log(h) relies on the check in resolve_vkx_log_handles.
        if (is_vkx_boat_log(session, h)) {
            boats.push_back(h);
        } else if (auto side = racesense_mark_side(*session.log(h))) {
            (*side == "pin" ? pins : rcs).push_back(h);
        }
    }
    // Created after hydration because the cache keeps its first answer for a log, absence
    // included, and would not notice a column that arrived later.
    VkxTrackCache tracks(session);
    const std::vector<StartCluster> clusters = cached_cluster_start_intervals(session, tracks, boats);
    // Counted before the early return, so an empty result still shows which kind of log was
    // lacking.
    const VkxRaceCutCounts counts{boats.size(), pins.size(), rcs.size(), clusters.size()};
    if (boats.empty() || pins.empty() || rcs.empty()) return empty_vkx_race_cut_result(request, counts);

    const StartGroups groups =
        cached_group_starts_by_pair(session, tracks, clusters,
                                    pair_mark_logs_by(session, pins, rcs, [&tracks](uint64_t h, const ResidentLeanLog&) {
                                        return tracks.ts_span_of(h);
                                    }));
    std::vector<VkxRaceCutDataset> datasets;
    for (const auto& [key, starts] : groups) {
        if (auto dataset = plan_one_group(session, tracks, key.first, key.second, starts, boats)) {
            datasets.push_back(std::move(*dataset));
        }
    }
    // front() relies on plan_one_group returning no dataset without races. Datasets with equal
    // first guns keep the order of the groups.
    std::stable_sort(datasets.begin(), datasets.end(), [](const VkxRaceCutDataset& a, const VkxRaceCutDataset& b) {
        return vkx_total_less(a.races.front().gun_ts, b.races.front().gun_ts);
    });
    VkxRaceCutPlanResult result = empty_vkx_race_cut_result(request, counts);
    // The cuts must be built before the datasets are moved into the result on the next line; in
    // the reverse order they would be built from a moved-from vector.
    result.explicit_cuts = explicit_cuts_of(session, datasets, request);
    result.datasets = std::move(datasets);
    return result;
}

}  // namespace tillerwise::core::analyses::vkx_race_cut
