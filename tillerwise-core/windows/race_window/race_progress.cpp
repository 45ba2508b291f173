/*
 * Orders the boats of one race at the ends of its legs and works out the places they gain or lose
 * between those points. compute_race_progress narrows the inputs to one race, one start and one
 * log per boat, takes the checkpoints from a reference boat's leg spans, and times the boats at
 * them. Ranks, legs, net change, highlights and coverage text are then derived from those
 * passages. The order matters: passages are stored by checkpoint index, and the later steps read
 * them by that index. A failed check ends the work through progress_refusal.
 */
#include "windows/race_window/race_progress.hpp"

#include "json/record.hpp"
#include "log_integrity/log_integrity.hpp"
#include "model/column_helpers.hpp"
#include "text/ascii.hpp"
#include "windows/table_window/table_payload.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace tillerwise::core::windows {

using namespace log_metadata;
using namespace model;

namespace {

// Columns are walked in blocks of this many rows, so the buffer for their values stays a fixed
// size however long the log is.
constexpr std::size_t kProgressReadBlockRows = 4096;
// Ten minutes either way from the requested start; a start exactly that far off still matches.
constexpr double kProgressStartWindowMs = 600000.0;
constexpr double kProgressMsPerDay = 86400000.0;

constexpr std::string_view kProgressNoBoats = "No boats are available for Race progress.";
constexpr std::string_view kProgressManyRaces = "Progress requires one canonical race identity; multiple races were selected.";
constexpr std::string_view kProgressStartNotFinite = "Progress race start identity must be finite.";
constexpr std::string_view kProgressStartMismatch = "One or more logs do not match the selected race occurrence/start.";
constexpr std::string_view kProgressManyDates = "Progress requires one race occurrence; selected logs span multiple dates.";
constexpr std::string_view kProgressNoIdentities = "No unambiguous boat identities are available for progress.";
constexpr std::string_view kProgressNoM1 = "M1 is unavailable because the first canonical racing leg is not a complete upwind leg.";
constexpr std::string_view kProgressTooFewCheckpoints = "Race progress needs M1 and at least one later canonical checkpoint.";

bool is_prestart_label(std::string_view label) { return text::equals_ascii_ignoring_case(label, "prestart"); }

// The start used to test that the logs belong together. A metadata start takes precedence, and one
// that is not finite yields none instead of falling back to the spans. Without a metadata start it
// is the earliest span start outside the prestart.
std::optional<double> race_start_for_log(const RaceLogInput& input) {
    const LogMetadata& meta = input.log->metadata;
    if (meta.race_start_time) {
        return std::isfinite(*meta.race_start_time) ? meta.race_start_time : std::nullopt;
    }
    std::optional<double> start;
    for (const auto& entry : input.leg_spans) {
        const RaceLegSpan& span = entry.second;
        if (is_prestart_label(span.kind_label)) continue;
        if (!start || span.start_ts < *start) start = span.start_ts;
    }
    return start;
}

// The time the boat passes the end of the last leg: its span's end where saved race lines fix
// the start, else the first row where a Vakaros log marks the race completed.
std::optional<double> finish_passage_time(const RaceLogInput& input, const RaceLegSpan& span) {
    const ResidentLeanLog& log = *input.log;
    const LogMetadata& meta = log.metadata;
    // Both starts have to be present and finite; with just one of them the Vakaros route below
    // decides.
    if (meta.race_lines && std::isfinite(meta.race_lines->race_start_time) && meta.race_start_time &&
        std::isfinite(*meta.race_start_time)) {
        return span.end_ts;
    }
    if (!meta.vakaros_race_identity) return std::nullopt;
    const ResidentMetricColumn* completed = log.metric_by_key("vakaros_race_completed");
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    if (completed == nullptr || ts == nullptr) return std::nullopt;
    // end_row is inclusive. The second bound ends the walk at the log's last row when a span
    // reaches past it.
    for (uint64_t row = span.start_row; row <= span.end_row && row < log.length; ++row) {
        if (race_integer_at(completed, row) != 1) continue;
        // A completed row without a finite time is passed over, and the next completed row that
        // has one gives the finish.
        if (auto t = ts->has_finite_value_at(row)) return t;
    }
    return std::nullopt;
}

// A checkpoint as the reference boat sailed it. The other boats are matched to it by looking up
// the leg number in their own spans.
struct ProgressCheckpointSpan {
    int32_t leg = 0;
    std::string kind_label;
};

// The passage time at checkpoint i: the leg's end when the boat went straight on into the next
// checkpoint's leg within its tolerance, the measured finish at the last checkpoint.
std::optional<double> race_passage_time(const RaceLogInput& input, std::span<const ProgressCheckpointSpan> checkpoints,
                                   std::size_t i, double tolerance) {
    const auto found = input.leg_spans.find(checkpoints[i].leg);
    if (found == input.leg_spans.end()) return std::nullopt;
    const RaceLegSpan& span = found->second;
    if (i + 1 < checkpoints.size()) {
        const auto next = input.leg_spans.find(checkpoints[i + 1].leg);
        // The next checkpoint's leg has to begin on the very next row, so rows outside both legs,
        // or another leg between them, leave the passage unknown here.
        if (next != input.leg_spans.end() && next->second.start_row == span.end_row + 1) {
            const double gap = next->second.start_ts - span.end_ts;
            // With a tolerance of 2000, a leg ending at 100000 and a next one starting at 101000
            // have a gap of 1000, so the passage is 100000. A gap of 2500 or a negative one gives
            // no time.
            if (std::isfinite(gap) && gap >= 0 && gap <= tolerance) return span.end_ts;
        }
    }
    // Earlier checkpoints whose hand-over failed also arrive here; the comparison with the last
    // leg keeps them from being given a finish time.
    if (checkpoints[i].leg == checkpoints.back().leg) return finish_passage_time(input, span);
    return std::nullopt;
}

// The boat is an index into the vector being ranked, so the entries hold only while that vector
// keeps its order.
struct ProgressRankedEntry {
    std::size_t boat = 0;
    double time = 0;
};

// Ranks 1, 2, 2, 4 over entries sorted by time: an exactly equal time shares the rank before it.
template <typename Store>
void assign_progress_ranks(const std::vector<ProgressRankedEntry>& sorted, Store&& store) {
    uint64_t rank = 0;
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        // Taking the position k + 1 instead of counting up is what leaves the gap after a tie:
        // times 10, 20, 20, 30 set the rank at k = 0, 1 and 3, giving 1, 2, 2, 4.
        if (k == 0 || sorted[k].time != sorted[k - 1].time) rank = k + 1;
        store(sorted[k].boat, rank);
    }
}

// The single gate for passage times: a missing time and one that is not finite both count as not
// passed. Index i must be below the boat's passage count.
std::optional<double> finite_passage_time(const RaceProgressBoat& boat, std::size_t i) {
    const std::optional<double>& t = boat.passages[i].timestamp_ms;
    return t && std::isfinite(*t) ? t : std::nullopt;
}

// Ranks within the cohort at one checkpoint, by (time, log id).
std::map<std::string, uint64_t> collect_sorted_race_entries(const std::vector<RaceProgressBoat>& boats,
                                                            const std::vector<std::size_t>& cohort, std::size_t i) {
    std::vector<ProgressRankedEntry> entries;
    for (const std::size_t b : cohort) {
        if (auto t = finite_passage_time(boats[b], i)) entries.push_back({b, *t});
    }
    // The log id only fixes the order of equal times, so the result does not depend on input
    // order; equal times still share a rank.
    std::sort(entries.begin(), entries.end(), [&](const ProgressRankedEntry& x, const ProgressRankedEntry& y) {
        if (x.time != y.time) return x.time < y.time;
        return boats[x.boat].log_id < boats[y.boat].log_id;
    });
    std::map<std::string, uint64_t> ranks;
    assign_progress_ranks(entries, [&](std::size_t b, uint64_t rank) { ranks[boats[b].log_id] = rank; });
    return ranks;
}

// Joins two checkpoints with the gains between them. The sum is a check on the ranking: when a
// cohort goes from places 1, 2, 3 to 2, 3, 1 the gains are -1, -1 and +2, which add up to 0.
RaceProgressLeg build_progress_leg(const RaceProgressCheckpoint& from, const RaceProgressCheckpoint& to,
                                   std::vector<RaceProgressGain> gains) {
    RaceProgressLeg leg;
    leg.from_checkpoint_id = from.id;
    leg.to_checkpoint_id = to.id;
    leg.cohort_count = gains.size();
    int64_t sum = 0;
    for (const RaceProgressGain& g : gains) sum += g.places;
    leg.zero_sum = sum == 0;
    leg.gains = std::move(gains);
    return leg;
}

// Lookup form of a gains list; emplace keeps the first entry if a log id appears twice.
std::map<std::string, int32_t> gains_by_log(const std::vector<RaceProgressGain>& gains) {
    std::map<std::string, int32_t> out;
    for (const RaceProgressGain& g : gains) out.emplace(g.log_id, g.places);
    return out;
}

// Wraps a message in an otherwise empty scope, so callers get a result of the same shape whether
// or not progress could be computed.
RaceProgressResult progress_refusal(std::string_view message) {
    RaceProgressResult result;
    result.report_logs = unavailable_race_progress_scope(std::string(message));
    return result;
}

}  // namespace

RaceProgressScope unavailable_race_progress_scope(std::string message) {
    RaceProgressScope scope;
    scope.diagnostics.push_back(std::move(message));
    return scope;
}

// Logs with equal keys are treated as the same boat. "Team One" and "team-one" both reduce to
// "teamone", so spacing, case and punctuation do not split a boat. With neither a number nor
// usable letters the key is just "name:", which such logs share.
std::string race_boat_key(const LogMetadata& metadata) {
    std::string name;
    for (const char c : metadata.team_name) {
        if (text::is_ascii_alnum(c)) name += text::to_lower_ascii(c);
    }
    if (!metadata.boat_number) return "name:" + name;
    std::string key = "number:" + std::to_string(*metadata.boat_number);
    if (!name.empty()) key += "|name:" + name;
    return key;
}

// Both previous and seen live outside the block loop, so a leg change that falls on a block
// boundary is judged like any other. The values 0, 1, 1, 2, 3 pass and 1, 2, 1 fails.
bool has_clean_leg_sequence(const ResidentLeanLog& log, std::string_view leg_key) {
    const ResidentMetricColumn* leg = log.metric_by_key(leg_key);
    if (leg == nullptr) return false;
    std::array<double, kProgressReadBlockRows> block;
    std::optional<int64_t> previous;
    std::set<int64_t> seen;
    for (uint64_t start = 0; start < log.length; start += kProgressReadBlockRows) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kProgressReadBlockRows, log.length - start));
        read_column_values_or_nan(*leg, start, std::span<double>(block.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            // Rows without a number are skipped and do not end a run, so 2, missing, 2 is still
            // one visit to leg 2.
            if (!std::isfinite(block[i])) continue;
            // Rounds halves up. The clamp comes before the cast because converting a double
            // outside the integer's range is undefined.
            const int64_t number = static_cast<int64_t>(std::clamp(std::floor(block[i] + 0.5), -9.2e18, 9.2e18));
            if (previous && number == *previous) continue;
            if (number >= 1) {
                if (previous && number < *previous) return false;
                // Catches a return that goes through a number below 1: in 1, 2, 0, 2 the last
                // change is upward from 0, yet 2 has been seen.
                if (!seen.insert(number).second) return false;
            }
            previous = number;
        }
    }
    return true;
}

// Derives how long a hand-over between two legs may take from the log's own sampling rate. Steps
// of 1000 ms give 6000; steps of 200 ms give 1200, which is raised to 2000.
double passage_tolerance_ms(const ResidentLeanLog& log) {
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    if (ts == nullptr) return 2000.0;
    std::vector<double> steps;
    std::array<double, kProgressReadBlockRows + 1> block;
    // Starting from NaN makes the first difference NaN, so it is not recorded. The value carries
    // over between blocks, and a missing time likewise drops the steps on both sides of it.
    double before = std::numeric_limits<double>::quiet_NaN();
    for (uint64_t start = 0; start < log.length; start += kProgressReadBlockRows) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kProgressReadBlockRows, log.length - start));
        read_column_values_or_nan(*ts, start, std::span<double>(block.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            const double d = block[i] - before;
            if (std::isfinite(d) && d > 0) steps.push_back(d);
            before = block[i];
        }
    }
    if (steps.empty()) return 6000.0;
    const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    // Partial ordering is enough to place the middle element. With an even number of steps this is
    // the upper of the two middle ones.
    std::nth_element(steps.begin(), middle, steps.end());
    return std::max(6.0 * *middle, 2000.0);
}

std::string checkpoint_label(std::span<const std::string> kind_labels, std::size_t i) {
    // The first position is tested before the last, so a lone label is still "M1".
    if (i == 0) return "M1";
    if (i + 1 == kind_labels.size()) return "Measured finish / cut";
    const std::string& label = kind_labels[i];
    // The count includes position i itself. For Upwind, Downwind, Upwind, Downwind the labels are
    // "M1", "Gate 1", "M2" and "Measured finish / cut".
    const auto count = std::count(kind_labels.begin(), kind_labels.begin() + static_cast<std::ptrdiff_t>(i) + 1, label);
    const std::string c = std::to_string(count);
    if (label == "Downwind") return "Gate " + c;
    if (label == "Upwind") return "M" + c;
    if (label == "Offset" || label == "Reach") return "Offset " + c;
    return "Checkpoint " + std::to_string(i + 1);
}

// Ranks are recomputed inside the cohort instead of reusing the estimated ranks, so a boat missing
// at one end cannot shift the others' places.
std::vector<RaceProgressGain> progress_gains_between(const std::vector<RaceProgressBoat>& boats, std::size_t a,
                                                     std::size_t b) {
    std::map<double, uint64_t> at_a, at_b;
    for (const RaceProgressBoat& boat : boats) {
        // Counted over all the boats, before the cohort is chosen: a boat that shares its time at
        // a is left out even if the boat it ties with has no time at b.
        if (auto t = finite_passage_time(boat, a)) ++at_a[std::round(*t)];
        if (auto t = finite_passage_time(boat, b)) ++at_b[std::round(*t)];
    }
    std::vector<std::size_t> cohort;
    for (std::size_t k = 0; k < boats.size(); ++k) {
        const auto ta = finite_passage_time(boats[k], a);
        const auto tb = finite_passage_time(boats[k], b);
        if (ta && tb && at_a[std::round(*ta)] == 1 && at_b[std::round(*tb)] == 1) cohort.push_back(k);
    }
    const std::map<std::string, uint64_t> rank_a = collect_sorted_race_entries(boats, cohort, a);
    const std::map<std::string, uint64_t> rank_b = collect_sorted_race_entries(boats, cohort, b);
    // The set puts the gains in log id order, whatever order the boats came in.
    std::set<std::string> ids;
    for (const std::size_t k : cohort) ids.insert(boats[k].log_id);
    std::vector<RaceProgressGain> gains;
    for (const std::string& id : ids) {
        const auto ra = rank_a.find(id);
        const auto rb = rank_b.find(id);
        if (ra == rank_a.end() || rb == rank_b.end()) continue;
        // Positive means places won: third at a and first at b gives 3 - 1 = +2. The subtraction
        // is done signed because the ranks are unsigned.
        gains.push_back({id, static_cast<int32_t>(static_cast<int64_t>(ra->second) - static_cast<int64_t>(rb->second))});
    }
    return gains;
}

// Runs the checks from broad to narrow and returns at the first refusal, so later steps can rely
// on the earlier ones: boats_in is not empty, the first leg is upwind, and there are at least two
// checkpoints.
RaceProgressResult compute_race_progress(std::span<const RaceLogInput> inputs,
                                         std::optional<double> progress_race_start_ts) {
    // 1. Racing boats only.
    std::vector<const RaceLogInput*> racing;
    for (const RaceLogInput& input : inputs) {
        if (!log_integrity::metadata_ignores_large_time_gaps(json::encode_value(input.log->metadata))) {
            racing.push_back(&input);
        }
    }
    if (racing.empty()) return progress_refusal(kProgressNoBoats);

    // 2. One race.
    std::set<int32_t> races;
    for (const RaceLogInput* input : racing) {
        // Logs without a race number do not object to any race; only two different numbers cause a
        // refusal.
        if (input->log->metadata.race_number) races.insert(*input->log->metadata.race_number);
    }
    if (races.size() >= 2) return progress_refusal(kProgressManyRaces);

    // 3. One start.
    std::vector<double> starts;
    for (const RaceLogInput* input : racing) {
        // A log without a usable start takes no part in the tests below and is not excluded for
        // it.
        if (auto start = race_start_for_log(*input)) starts.push_back(*start);
    }
    if (progress_race_start_ts) {
        if (!std::isfinite(*progress_race_start_ts)) return progress_refusal(kProgressStartNotFinite);
        for (const double start : starts) {
            if (std::fabs(start - *progress_race_start_ts) > kProgressStartWindowMs) return progress_refusal(kProgressStartMismatch);
        }
    } else {
        std::set<double> days;
        // Day numbers count whole 86400000 ms from time zero, so two starts on either side of such
        // a boundary count as two dates.
        for (const double start : starts) days.insert(std::floor(start / kProgressMsPerDay));
        if (days.size() >= 2) return progress_refusal(kProgressManyDates);
    }

    // 4. One log per boat.
    std::map<std::string, std::vector<const RaceLogInput*>> groups;
    for (const RaceLogInput* input : racing) groups[race_boat_key(input->log->metadata)].push_back(input);
    std::vector<std::pair<std::string, const RaceLogInput*>> boats_in;
    std::vector<std::string> ambiguous;
    for (const auto& [key, logs] : groups) {
        if (logs.size() >= 2) {
            // None of the logs sharing a key is picked; the boat is left out and named in the
            // diagnostics. A boat whose leg sequence is not clean is left out without a message.
            ambiguous.push_back(key);
        } else if (has_clean_leg_sequence(*logs.front()->log, logs.front()->leg_key)) {
            boats_in.emplace_back(key, logs.front());
        }
    }
    if (boats_in.empty()) return progress_refusal(kProgressNoIdentities);

    // 5. Reference boat: the most leg spans, the later key on ties.
    const RaceLogInput* reference = boats_in.front().second;
    for (const auto& boat : boats_in) {
        if (boat.second->leg_spans.size() >= reference->leg_spans.size()) reference = boat.second;
    }

    // 6. Checkpoint spans and the M1 test.
    std::vector<const RaceLegSpan*> racing_spans;
    for (const auto& entry : reference->leg_spans) {
        if (!is_prestart_label(entry.second.kind_label)) racing_spans.push_back(&entry.second);
    }
    // The map yields spans by its own key, while checkpoints have to follow the order sailed, so
    // the spans are sorted by first row.
    std::stable_sort(racing_spans.begin(), racing_spans.end(),
                     [](const RaceLegSpan* a, const RaceLegSpan* b) { return a->start_row < b->start_row; });
    // M1 is the end of the first racing leg, which therefore has to be upwind and numbered 0 or 1.
    if (racing_spans.empty() || !text::equals_ascii_ignoring_case(racing_spans.front()->kind_label, "upwind") ||
        (*racing_spans.front()->leg_number != 0 && *racing_spans.front()->leg_number != 1)) {
        return progress_refusal(kProgressNoM1);
    }

    // 7. Checkpoints.
    std::vector<std::string> labels;
    std::vector<ProgressCheckpointSpan> checkpoint_spans;
    for (const RaceLegSpan* span : racing_spans) {
        labels.push_back(span->kind_label);
        checkpoint_spans.push_back({*span->leg_number, span->kind_label});
    }
    // Two checkpoints are the least that makes a leg, and they keep the first and last index
    // distinct for the overall gains below.
    if (checkpoint_spans.size() < 2) return progress_refusal(kProgressTooFewCheckpoints);
    RaceProgressScope scope;
    for (std::size_t i = 0; i < checkpoint_spans.size(); ++i) {
        RaceProgressCheckpoint checkpoint;
        checkpoint.id = "leg-end:" + std::to_string(checkpoint_spans[i].leg);
        checkpoint.label = checkpoint_label(labels, i);
        checkpoint.leg_value = checkpoint_spans[i].leg;
        checkpoint.kind = text::trimmed_lower_ascii(checkpoint_spans[i].kind_label);
        scope.checkpoints.push_back(std::move(checkpoint));
    }

    // 8, 9. Boats with their passages.
    for (const auto& [key, input] : boats_in) {
        const double tolerance = passage_tolerance_ms(*input->log);
        RaceProgressBoat boat;
        boat.log_id = input->log->log_id;
        boat.boat_key = key;
        boat.name = decorated_team_name(*input->log);
        boat.boat_number = input->log->metadata.boat_number;
        for (std::size_t i = 0; i < checkpoint_spans.size(); ++i) {
            // An entry is added even when the passage has no time, which keeps passages[i] aligned
            // with checkpoints[i] for each boat.
            boat.passages.push_back({scope.checkpoints[i].id, race_passage_time(*input, checkpoint_spans, i, tolerance), {}});
        }
        scope.boats.push_back(std::move(boat));
    }

    // 10. Estimated ranks.
    for (std::size_t i = 0; i < scope.checkpoints.size(); ++i) {
        std::vector<ProgressRankedEntry> entries;
        for (std::size_t b = 0; b < scope.boats.size(); ++b) {
            if (auto t = finite_passage_time(scope.boats[b], i)) entries.push_back({b, *t});
        }
        std::sort(entries.begin(), entries.end(), [](const ProgressRankedEntry& x, const ProgressRankedEntry& y) {
            return x.time != y.time ? x.time < y.time : x.boat < y.boat;
        });
        // These ranks cover the boats timed at this checkpoint, tied ones included, so differences
        // between them need not match the gains in the legs.
        assign_progress_ranks(entries, [&](std::size_t b, uint64_t rank) { scope.boats[b].passages[i].estimated_rank = rank; });
        scope.checkpoints[i].coverage_count = entries.size();
    }

    // 11, 12. Legs and the net change from M1.
    const std::size_t n = scope.checkpoints.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        scope.legs.push_back(
            build_progress_leg(scope.checkpoints[i], scope.checkpoints[i + 1], progress_gains_between(scope.boats, i, i + 1)));
    }
    // Measured directly from the first checkpoint to the last instead of adding up the legs,
    // because the cohort can differ from leg to leg.
    const std::vector<RaceProgressGain> overall = progress_gains_between(scope.boats, 0, n - 1);
    const std::map<std::string, int32_t> net = gains_by_log(overall);
    for (RaceProgressBoat& boat : scope.boats) {
        // A boat outside the overall cohort keeps no net change, which is distinct from a net
        // change of 0.
        if (auto found = net.find(boat.log_id); found != net.end()) boat.net_from_m1 = found->second;
    }

    // 13. Highlights.
    for (const RaceProgressGain& g : overall) {
        if (g.places > 0) scope.biggest_gains.push_back(g);
        if (g.places < 0) scope.biggest_losses.push_back(g);
    }
    std::sort(scope.biggest_gains.begin(), scope.biggest_gains.end(), [](const auto& x, const auto& y) {
        return x.places != y.places ? x.places > y.places : x.log_id < y.log_id;
    });
    std::sort(scope.biggest_losses.begin(), scope.biggest_losses.end(), [](const auto& x, const auto& y) {
        return x.places != y.places ? x.places < y.places : x.log_id < y.log_id;
    });
    // Trimming has to follow the sorts, or the three kept would be the first by log id and not the
    // largest.
    if (scope.biggest_gains.size() > 3) scope.biggest_gains.resize(3);
    if (scope.biggest_losses.size() > 3) scope.biggest_losses.resize(3);

    // 14-16. Coverage, diagnostics, fleet count.
    scope.fleet_count = scope.boats.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) scope.coverage_text += " | ";
        // Builds text such as "M1 5/6 | Gate 1 4/6", where the second number is the boats kept,
        // not the logs selected.
        scope.coverage_text += scope.checkpoints[i].label + " " + std::to_string(scope.checkpoints[i].coverage_count) +
                               "/" + std::to_string(scope.fleet_count);
    }
    if (!ambiguous.empty()) {
        std::string text = "Excluded ambiguous boat identities: ";
        for (std::size_t k = 0; k < ambiguous.size(); ++k) text += (k > 0 ? ", " : "") + ambiguous[k];
        scope.diagnostics.push_back(std::move(text));
    }
    RaceProgressResult result;
    result.report_logs = std::move(scope);
    return result;
}

}  // namespace tillerwise::core::windows
