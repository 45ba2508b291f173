/*
 * Turns the leg-number column of each log into leg spans and a whole-race span, then merges the
 * spans of the logs into fleet-wide leg kinds and mark positions. The per-log steps come first:
 * collect_race_leg_spans cuts the column into runs, and race_span_for_log picks its limits from
 * those spans. collect_fleet_legs and collect_next_mark_targets then read the finished leg_spans
 * of the inputs, so they need them filled in beforehand. Row ranges include both ends throughout,
 * and numeric codes pass through one rounding helper so that legs, kinds and races are compared as
 * integers.
 */
#include "windows/race_window/race_inputs.hpp"

#include "model/column_helpers.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

namespace race_window {
// The two key defaults also fill the requests that prepare_race_window_payload makes up when the
// caller names no logs.
std::string default_leg_key() { return "leg"; }
std::string default_leg_kind_key() { return "leg_kind"; }
std::string default_race_filter() { return "all"; }
std::string default_bearing_reference() { return "true"; }
}  // namespace race_window

namespace {

// Rows read from the leg column at a time; the buffer of this many doubles sits on the stack, so
// raising it costs 8 bytes of stack a row.
constexpr std::size_t kRaceReadBlockRows = 4096;

// Halves round upwards, not away from zero: 2.5 gives 3 but -1.5 gives -1. The clamp keeps the
// cast inside the int64 range, where converting a larger double would be undefined, and also
// leaves the result free to be negated.
std::optional<int64_t> race_rounded_integer(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    return static_cast<int64_t>(std::clamp(std::floor(v + 0.5), -9.2e18, 9.2e18));
}

bool race_fits_i32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// A missing column reads as a missing value, so callers can pass the result of metric_by_key
// without a check of their own.
std::optional<double> race_value_at(const ResidentMetricColumn* column, uint64_t row) {
    return column == nullptr ? std::nullopt : column->has_finite_value_at(row);
}

// The race number of a SailGP CSV log at a row: the first race-number column with a value there
// that is not 88 (|rounded| modulo 100).
std::optional<int64_t> sailgp_race_number_at(const ResidentLeanLog& log, uint64_t row) {
    for (const char* key : {"sailgp_race", "race", "trk_race_num_unk", "trk_race_num"}) {
        const std::optional<int64_t> n = race_integer_at(log.metric_by_key(key), row);
        if (!n) continue;
        // Only the last two digits count: 1203 and -3 both give race 3, while 1288 gives 88 and
        // sends the search on to the next column.
        const int64_t race = (*n < 0 ? -*n : *n) % 100;
        if (race == 88) continue;
        return race;
    }
    return std::nullopt;
}

// Makes the span for rows a to b, or nothing when the race does not match or a time is missing.
// The race and the kind are read at the first row only and stand for the whole run.
std::optional<RaceLegSpan> build_race_leg_span(const ResidentLeanLog& log, uint64_t a, uint64_t b, int32_t leg,
                                               const ResidentMetricColumn* ts, const ResidentMetricColumn* kind,
                                               std::string_view race_filter) {
    if (race_filter != "all" && log.metadata.is_sail_gp_csv) {
        const std::optional<int64_t> race = sailgp_race_number_at(log, a);
        // The comparison is on text, so a filter of "3" matches race 3 but "03" does not. A log
        // without a usable race number is left out.
        if (!race || std::to_string(*race) != race_filter) return std::nullopt;
    }
    const std::optional<double> start = race_value_at(ts, a);
    const std::optional<double> end = race_value_at(ts, b);
    // Equal times pass, so a run of one row becomes a span with a duration of 0.
    if (!start || !end || !(*end >= *start)) return std::nullopt;
    RaceLegSpan span;
    span.kind_label = std::string(race_leg_kind_label(race_value_at(kind, a)));
    span.leg_number = leg;
    span.start_row = a;
    span.end_row = b;
    span.start_ts = *start;
    span.end_ts = *end;
    span.duration_ms = std::max(*end - *start, 0.0);
    return span;
}

// The span must carry a leg number, as it is read without a check. With runs of 40000 and 90000 ms
// for leg 2, the second replaces the first; on equal durations the smaller start_ts stays,
// whatever the order of insertion.
void insert_race_leg_span(RaceLegSpans& spans, RaceLegSpan span) {
    const int32_t leg = *span.leg_number;
    auto found = spans.find(leg);
    if (found == spans.end()) {
        spans.emplace(leg, std::move(span));
        return;
    }
    const RaceLegSpan& kept = found->second;
    if (span.duration_ms > kept.duration_ms || (span.duration_ms == kept.duration_ms && span.start_ts < kept.start_ts)) {
        found->second = std::move(span);
    }
}

bool is_prestart_kind(std::string_view label) { return text::equals_ascii_ignoring_case(label, "prestart"); }

// Lower numbers win a tied vote in majority_leg_kind. The labels must match the spelling that
// race_leg_kind_label gives, since the comparison is case-sensitive.
int leg_kind_priority(std::string_view label) {
    if (label == "Upwind") return 0;
    if (label == "Downwind") return 1;
    if (label == "Reach") return 2;
    if (label == "Offset") return 3;
    if (label == "Prestart") return 4;
    return 5;
}

// The label with the most votes; then the lower priority; then the one that sorts last.
std::string majority_leg_kind(const std::map<std::string, uint64_t>& votes) {
    const std::pair<const std::string, uint64_t>* best = nullptr;
    for (const auto& entry : votes) {  // ascending, so a later equal label sorts last
        if (best != nullptr && entry.second < best->second) continue;
        // With Reach 2 and Upwind 2, Reach is visited first and Upwind then replaces it, because
        // its priority 0 is not above 2. The pointer refers into the votes map, so the map must
        // not change during the loop.
        if (best != nullptr && entry.second == best->second &&
            leg_kind_priority(entry.first) > leg_kind_priority(best->first)) {
            continue;
        }
        best = &entry;
    }
    return best == nullptr ? std::string() : best->first;
}

// A candidate for the position where a leg ended. seq is the order in which samples were found and
// settles equal times.
struct RaceTransitionSample {
    double ts = 0, x = 0, y = 0;
    uint64_t seq = 0;
};

// The sample at a leg's last row when the log steps straight into the next leg number there.
std::optional<RaceTransitionSample> race_window_sample_at(const RaceLogInput& input, uint64_t a, uint64_t seq) {
    const ResidentLeanLog& log = *input.log;
    const ResidentMetricColumn* leg = log.metric_by_key(input.leg_key);
    const std::optional<int64_t> here = race_integer_at(leg, a);
    if (!here) return std::nullopt;
    const std::optional<int64_t> kind = race_integer_at(log.metric_by_key(input.leg_kind_key), a);
    // A leg whose kind is absent or 0, the Prestart code, gives no mark, so crossing the start is
    // not taken for reaching one.
    if (!kind || *kind == 0) return std::nullopt;
    if (a + 1 >= log.length) return std::nullopt;
    const std::optional<int64_t> next = race_integer_at(leg, a + 1);
    // Only a step of exactly one counts: 2 to 3 gives a sample, while 2 to 4, 2 to 1 or a gap
    // after the leg gives none.
    if (!next || *next != *here + 1) return std::nullopt;
    // The time comes from the first row of the next leg and the position from the last row of this
    // one. The bounds check above keeps a + 1 inside the log.
    const std::optional<double> ts = race_value_at(log.metric_by_key("ts"), a + 1);
    const std::optional<double> x = race_value_at(log.metric_by_key("x"), a);
    const std::optional<double> y = race_value_at(log.metric_by_key("y"), a);
    if (!ts || !x || !y) return std::nullopt;
    return RaceTransitionSample{*ts, *x, *y, seq};
}

}  // namespace

std::optional<int64_t> race_integer_at(const ResidentMetricColumn* column, uint64_t row) {
    const std::optional<double> v = race_value_at(column, row);
    return v ? race_rounded_integer(*v) : std::nullopt;
}

bool is_offset_or_reach(std::string_view kind_label) {
    return text::equals_ascii_ignoring_case(kind_label, "offset") || text::equals_ascii_ignoring_case(kind_label, "reach");
}

// Works through the list in order, so the kept requests keep the caller's order. Unknown ids are
// reported but not dropped; the caller must therefore stop on errors before it looks up a handle
// for each kept request.
std::vector<RaceWindowLogRequest> normalize_race_log_requests(const CoreSession& session,
                                                              std::vector<RaceWindowLogRequest> requests,
                                                              SessionDiagnostics& out) {
    std::vector<RaceWindowLogRequest> kept;
    kept.reserve(requests.size());
    std::set<std::string, std::less<>> seen;
    for (RaceWindowLogRequest& request : requests) {
        const std::string_view id = text::trim_unicode_whitespace(request.log_id);
        if (id.empty() || seen.contains(id)) continue;
        seen.emplace(id);
        request.log_id = std::string(id);
        if (!session.handle_for_log_id(request.log_id)) {
            out.push_back(SessionDiagnostic::error_owned(
                "race_window_log_id", "Race log " + request.log_id + " is not open in this Core session"));
        }
        kept.push_back(std::move(request));
    }
    return kept;
}

std::string race_leg_key(std::string_view requested) {
    return text::equals_ascii_ignoring_case(text::trim_unicode_whitespace(requested), "sailgp_leg") ? "sailgp_leg"
                                                                                                      : "leg";
}

std::string race_leg_kind_key(std::string_view requested) {
    return text::equals_ascii_ignoring_case(text::trim_unicode_whitespace(requested), "sailgp_leg_kind")
               ? "sailgp_leg_kind"
               : "leg_kind";
}

std::string normalize_race_filter(std::string_view filter) {
    const std::string_view trimmed = text::trim_unicode_whitespace(filter);
    return trimmed.empty() ? std::string("all") : std::string(trimmed);
}

// The code is rounded first, so 0.6 reads as 1 and gives "Upwind". The views refer to string
// literals and stay valid after the call.
std::string_view race_leg_kind_label(std::optional<double> code) {
    if (!code) return "";
    const std::optional<int64_t> n = race_rounded_integer(*code);
    if (!n) return "";
    switch (*n) {
        case -1: return "Downwind";
        case 0: return "Prestart";
        case 1: return "Upwind";
        case 2: return "Reach";
        case 3: return "Offset";
        default: return "";
    }
}

// One pass over the leg column with an open run that starts at row first and holds number. For the
// column 1, 1, NaN, 1, 2 it closes rows 0-1 and 3-3 for leg 1 and row 4-4 for leg 2; the two runs
// of leg 1 then compete in insert_race_leg_span.
RaceLegSpans collect_race_leg_spans(const ResidentLeanLog& log, std::string_view leg_key,
                                    std::string_view leg_kind_key, std::string_view race_filter) {
    RaceLegSpans spans;
    const ResidentMetricColumn* leg = log.metric_by_key(leg_key);
    if (leg == nullptr || log.length == 0) return spans;
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    const ResidentMetricColumn* kind = log.metric_by_key(leg_kind_key);
    auto close = [&](uint64_t a, uint64_t b, int64_t number) {
        // Leg numbers are stored as int32, so a run with a number outside that range is dropped
        // instead of being cut down to some other leg.
        if (!race_fits_i32(number)) return;
        if (auto span = build_race_leg_span(log, a, b, static_cast<int32_t>(number), ts, kind, race_filter)) {
            insert_race_leg_span(spans, std::move(*span));
        }
    };
    std::array<double, kRaceReadBlockRows> block;
    // The state of the run lives outside the block loop, so a leg that crosses a block boundary
    // stays one run.
    bool open = false;
    uint64_t first = 0;
    int64_t number = 0;
    for (uint64_t start = 0; start < log.length; start += kRaceReadBlockRows) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kRaceReadBlockRows, log.length - start));
        read_column_values_or_nan(*leg, start, std::span<double>(block.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            const uint64_t row = start + i;
            const std::optional<int64_t> v = race_rounded_integer(block[i]);
            // A row without a value ends the run, so the same number after a gap starts a new one.
            // An open run implies an earlier row, which is why row - 1 cannot wrap below 0.
            if (!v) {
                if (open) close(first, row - 1, number);
                open = false;
                continue;
            }
            if (open && *v == number) continue;
            if (open) close(first, row - 1, number);
            open = true;
            first = row;
            number = *v;
        }
    }
    // The last run has no following change to close it, so it is closed here at the final row.
    if (open) close(first, log.length - 1, number);
    return spans;
}

std::optional<RaceLegSpan> race_span_for_log(const ResidentLeanLog& log, const RaceLegSpans& spans,
                                             std::string_view race_filter) {
    if (log.length == 0) return std::nullopt;
    std::vector<const RaceLegSpan*> ordered;
    ordered.reserve(spans.size());
    for (const auto& entry : spans) ordered.push_back(&entry.second);
    // The map is ordered by leg number, which need not follow the order of sailing, so the spans
    // are put in row order before the first one is picked.
    std::sort(ordered.begin(), ordered.end(), [](const RaceLegSpan* a, const RaceLegSpan* b) {
        return a->start_row != b->start_row ? a->start_row < b->start_row : a->end_row < b->end_row;
    });
    uint64_t start_row = 0;
    if (!ordered.empty()) {
        // Falls back to the earliest span when all of them are prestart. With Prestart on rows
        // 0-99 and Upwind on 100-499 the race starts at row 100; a span with an empty label counts
        // as racing.
        start_row = ordered.front()->start_row;
        for (const RaceLegSpan* span : ordered) {
            if (!is_prestart_kind(span->kind_label)) {
                start_row = span->start_row;
                break;
            }
        }
    }
    uint64_t end_row = log.length - 1;
    // With a filter, a log without matching spans has no race at all. Without one, such a log
    // still gets a race from row 0 to its last row.
    if (race_filter != "all") {
        if (ordered.empty()) return std::nullopt;
        end_row = 0;
        for (const RaceLegSpan* span : ordered) end_row = std::max(end_row, span->end_row);
    }
    const ResidentMetricColumn* ts = log.metric_by_key("ts");
    const std::optional<double> start = race_value_at(ts, start_row);
    const std::optional<double> end = race_value_at(ts, end_row);
    if (!start || !end || !(*start <= *end)) return std::nullopt;
    RaceLegSpan span;
    span.kind_label = "Race";
    span.start_row = start_row;
    span.end_row = end_row;
    span.start_ts = *start;
    span.end_ts = *end;
    span.duration_ms = std::max(*end - *start, 0.0);
    return span;
}

// Each log has one vote per leg, since it holds at most one span for a number. Spans with an empty
// label add the leg number but no vote, so a leg can be in leg_numbers and missing from leg_kinds.
RaceFleetLegs collect_fleet_legs(std::span<const RaceLogInput> inputs) {
    std::set<int32_t> numbers;
    std::map<int32_t, std::map<std::string, uint64_t>> votes;
    for (const RaceLogInput& input : inputs) {
        for (const auto& [leg, span] : input.leg_spans) {
            numbers.insert(leg);
            if (!span.kind_label.empty()) ++votes[leg][span.kind_label];
        }
    }
    RaceFleetLegs out;
    out.leg_numbers.assign(numbers.begin(), numbers.end());
    for (const auto& [leg, counts] : votes) out.leg_kinds.emplace(leg, majority_leg_kind(counts));
    out.first_leg = out.leg_numbers.empty() ? 0 : out.leg_numbers.front();
    // Either sign is enough: a leg numbered 0, or a leg of another number whose majority kind is
    // Prestart.
    out.has_prestart = numbers.contains(0);
    for (const auto& entry : out.leg_kinds) {
        if (is_prestart_kind(entry.second)) out.has_prestart = true;
    }
    return out;
}

// Takes one sample per log and leg, from the end of the span kept for that leg, and holds on to
// the earliest. If boats leave leg 2 at 5000 and 4800, the position of the second becomes the
// target of leg 2.
NextMarkTargets collect_next_mark_targets(std::span<const RaceLogInput> inputs) {
    std::map<int64_t, RaceTransitionSample> earliest;
    uint64_t seq = 0;
    for (const RaceLogInput& input : inputs) {
        for (const auto& [leg, span] : input.leg_spans) {
            const std::optional<RaceTransitionSample> sample = race_window_sample_at(input, span.end_row, seq);
            if (!sample) continue;
            // seq grows with the order of the inputs, so on equal times the log that comes first
            // in the list wins.
            ++seq;
            if (!std::isfinite(sample->ts) || !std::isfinite(sample->x) || !std::isfinite(sample->y)) continue;
            auto found = earliest.find(leg);
            if (found == earliest.end()) {
                earliest.emplace(leg, *sample);
            } else if (sample->ts < found->second.ts || (sample->ts == found->second.ts && sample->seq < found->second.seq)) {
                found->second = *sample;
            }
        }
    }
    NextMarkTargets out;
    for (const auto& [leg, sample] : earliest) {
        if (race_fits_i32(leg)) out.emplace(static_cast<int32_t>(leg), RaceMarkPoint{sample.x, sample.y});
    }
    return out;
}

}  // namespace tillerwise::core::windows
