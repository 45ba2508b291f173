/*
 * Turns a track window request and its scene into the finished payload: per-log levels with packed
 * columns, overlays, podium, camera, grid and legend data. A request is checked first; colour
 * ranks and geometry follow, in an order that depends on what the store already holds. One pass
 * over the geometry's logs then fills the log records, and a frame stage after it works out what
 * needs the logs together, such as the leader, bounds and camera. Columns go into one PiecedBytes,
 * copied or viewed in memory that an owner keeps alive. Cuts and run lists stay in place for the
 * whole call, because later steps hold references to them.
 */
#include "windows/track_window/payload.hpp"
#include "windows/track_window/portable_math.hpp"
#include "base/le_bytes.hpp"

#include "calculation_timing/calculation_timing.hpp"
#include "geo/rotation.hpp"
#include "text/ascii.hpp"
#include "text/fixed_decimal.hpp"
#include "text/utf8.hpp"
#include "track/level_filter.hpp"
#include "track/rotated_lods.hpp"
#include "track/presentation/presentation_contract.hpp"
#include "track/presentation_labels/team_name_labels.hpp"
#include "track/progress_gaps/progress_gaps.hpp"
#include "windows/track_window/coloring_stats.hpp"
#include "windows/track_window/path_runs.hpp"
#include "windows/track_window/segment_winners.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

namespace tillerwise::core::track::window {

using namespace diagnostics;

using diagnostics::SessionDiagnostic;
using diagnostics::SessionDiagnostics;
using calculation_timing::report_operation_progress;

// The position of a name is the information here, so moving or inserting an entry changes the
// order that callers get.
std::vector<std::string> track_layer_order() {
    return {"map",         "grid",      "xml-boundaries",  "rounding-cuts", "tracks",
            "percentile-color", "start-finish", "gate-bias", "distance-lines", "maneuvers",
            "segment-winners", "podium", "boats",           "labels"};
}

namespace {

// Fills the value column where a point's row has no entry in the value series; the rank column
// uses kNoColorRank for the same case.
constexpr float kPayloadNaN = std::numeric_limits<float>::quiet_NaN();

// Strips space, tab, line feed and carriage return from both ends; other blanks stay. In a text
// made of these characters alone the first loop runs to the end, the second has nothing left to
// do, and the result is empty.
std::string payload_trim(std::string_view text) {
    std::size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t' || text[a] == '\n' || text[a] == '\r')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\n' || text[b - 1] == '\r')) --b;
    return std::string(text.substr(a, b - a));
}

// Result lies in [0, 360). fmod keeps the sign, so -90 becomes 270 through the added turn. A tiny
// negative such as -1e-20 rounds to exactly 360.0 when 360 is added, which the last line maps to
// 0. A NaN or infinite angle gives NaN.
double payload_reduce_360(double angle) {
    double r = std::fmod(angle, 360.0);
    if (r < 0) r += 360.0;
    return r == 360.0 ? 0.0 : r;
}

// Reads the list two by two as start and end; an odd value left at the end is dropped. Values are
// capped at INT32_MAX before the cast, since a larger uint32 would otherwise turn negative. Order
// and overlap stay as they come in.
std::vector<TrackRowRange> payload_flat_to_ranges(std::span<const uint32_t> flat) {
    std::vector<TrackRowRange> out;
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
        out.push_back({static_cast<int32_t>(std::min<uint32_t>(flat[i], INT32_MAX)),
                       static_cast<int32_t>(std::min<uint32_t>(flat[i + 1], INT32_MAX))});
    }
    return out;
}

// Pairs from the page, sorted by start and merged: the range helpers need sorted, disjoint lists.
std::vector<TrackRowRange> payload_sorted_merged_pairs(std::span<const int32_t> values) {
    std::vector<TrackRowRange> ranges;
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
        // Negative bounds become 0 before the emptiness test: {-5, 3} is kept as [0, 3), while
        // {-5, -1} shrinks to [0, 0) and is dropped, as is a pair whose end lies before its start.
        const int32_t s = std::max<int32_t>(values[i], 0);
        const int32_t e = std::max<int32_t>(values[i + 1], 0);
        if (s < e) ranges.push_back({s, e});
    }
    std::sort(ranges.begin(), ranges.end(), [](const TrackRowRange& a, const TrackRowRange& b) {
        return a.start < b.start || (a.start == b.start && a.end < b.end);
    });
    std::vector<TrackRowRange> merged;
    for (const TrackRowRange& r : ranges) {
        // Touching ranges merge too: [0, 5) and [5, 8) become [0, 8). The max keeps the longer end
        // when a range lies inside the one before it, so [0, 10) followed by [2, 4) stays [0, 10).
        // Looking at the last merged range is enough because the list is sorted by start.
        if (!merged.empty() && r.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

// Writes start, end, start, end and so on. This is the form that payload_cut takes and compares,
// so equal range lists give equal keys.
std::vector<int32_t> payload_flat_i32(const std::vector<TrackRowRange>& ranges) {
    std::vector<int32_t> out;
    out.reserve(ranges.size() * 2);
    for (const TrackRowRange& r : ranges) {
        out.push_back(r.start);
        out.push_back(r.end);
    }
    return out;
}

std::vector<TrackPayloadRange> payload_ranges(const std::vector<TrackRowRange>& ranges) {
    std::vector<TrackPayloadRange> out;
    for (const TrackRowRange& r : ranges) out.push_back({r.start, r.end});
    return out;
}

// Finite runs of a level as point ranges [start, end).
std::vector<TrackRowRange> payload_point_ranges(const FinitePointRuns& runs) {
    // The numbers are positions in the level's columns, not source rows. A run that starts at
    // point 4 with 3 points becomes [4, 7), and its last point is end - 1.
    std::vector<TrackRowRange> out;
    for (const TrackPointRun& run : runs.runs) {
        out.push_back({static_cast<int32_t>(run.start), static_cast<int32_t>(run.start + run.count)});
    }
    return out;
}

// Copies the bytes to the end of the buffer. The offset is read before the append, as the size
// afterwards would point behind the data. `length` is capped at UINT32_MAX, while byteLength keeps
// the real size.
TrackPackedColumn payload_append_u8(PiecedBytes& out, std::span<const uint8_t> values) {
    TrackPackedColumn column;
    column.type = "uint8";
    column.bytes.offset = out.size();
    column.bytes.byteLength = values.size();
    column.length = std::min<uint64_t>(values.size(), UINT32_MAX);
    out.append(values);
    return column;
}

// `values` read where they lie, which `owner` keeps unchanged.
template <typename T>
TrackPackedColumn payload_view_array(PiecedBytes& out, std::span<const T> values, std::string_view word,
                                     std::shared_ptr<const void> owner) {
    // The span is measured in bytes and sizeof(T) passes the element size along, so 100 floats go
    // on as 400 bytes in elements of 4.
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes());
    return append_viewed_array(out, bytes, sizeof(T), word, std::move(owner));
}

// The first row when the points are that row and the rows after it in order, else none.
std::optional<std::size_t> consecutive_rows_from(std::span<const int32_t> rows) {
    // A negative first row means the point has no source row, so no start can be named; an empty
    // level gives none as well.
    if (rows.empty() || rows[0] < 0) return std::nullopt;
    const int64_t first = rows[0];
    for (std::size_t p = 0; p < rows.size(); ++p) {
        // Rows {7, 8, 9} give 7; {7, 9} fails at p = 1 because 8 is expected. The sum is made in
        // 64 bits, so a first row close to INT32_MAX cannot overflow.
        if (rows[p] != first + static_cast<int64_t>(p)) return std::nullopt;
    }
    return static_cast<std::size_t>(first);
}

// `first_row` (the level's points are that row and the rows after it) when its times are the
// log's ts at those rows bit for bit.
std::optional<int32_t> log_time_from_row(const RotatedTrackLod& level, std::optional<std::size_t> first_row,
                                         const std::optional<TrackLogColumnViews>& views) {
    const std::size_t n = level.sourceIndex.size();
    // Needs a known first row, the log's column views, a time column of doubles and one time per
    // point. Where one of these is missing the caller packs the times instead.
    if (!first_row || !views || views->ts.type != PackedElementType::f64 || level.ts.size() != n) return std::nullopt;
    // The first row must fit the int32 result, and the n rows from it must lie inside the log's
    // time column, as the loop below reads them without a further check.
    if (*first_row > static_cast<std::size_t>(INT32_MAX) || *first_row + n > views->ts.length) return std::nullopt;
    const uint8_t* times = views->ts.data + *first_row * 8;
    for (std::size_t p = 0; p < n; ++p) {
        const double t = load_f64_le(times + p * 8);
        // Compares the bits rather than the numbers: equal NaN patterns count as the same time,
        // while 0.0 and -0.0 do not. A reader that takes the log's column instead therefore gets
        // exactly the values of the level.
        if (std::memcmp(&t, &level.ts[p], sizeof t) != 0) return std::nullopt;
    }
    return static_cast<int32_t>(*first_row);
}

void payload_saturate_length(TrackPackedColumn& column) { column.length = std::min<uint64_t>(column.length, UINT32_MAX); }

struct PayloadBoundsAccumulator {
    double minX = std::numeric_limits<double>::quiet_NaN(), maxX = minX, minY = minX, maxY = minX;
    bool seen = false;
    void add(double x, double y) {
        if (!std::isfinite(x) || !std::isfinite(y)) return;
        // The first finite point is assigned, not folded in: the fields start as NaN, and std::min
        // or std::max with a NaN as first argument would return that NaN for good. `seen` also
        // tells callers whether there is a box at all.
        if (!seen) {
            minX = maxX = x;
            minY = maxY = y;
            seen = true;
            return;
        }
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
};

// Picks the name to show in a fixed order: the cut full name, nothing when hidden, the label
// prepared for the whole scene, and last an abbreviation made from this name alone for a log that
// `labels` does not hold.
std::string payload_team_label(const TrackWindowLogIdentity& identity, const TrackWindowFeatureSettings& settings,
                               const std::map<std::string, std::string>& labels) {
    if (settings.teamNameMode == "full") {
        std::string out;
        std::size_t pos = 0, count = 0;
        // The limit counts decoded characters, not bytes, so a character of several bytes is
        // copied whole or left out. The break ends the loop if the decoder does not move on, which
        // would otherwise repeat without end.
        while (pos < identity.teamName.size() && count < settings.teamNameFullMaxChars) {
            const std::size_t before = pos;
            text::decode_utf8(identity.teamName, pos);
            if (pos == before) break;
            out.append(identity.teamName, before, pos - before);
            ++count;
        }
        return out;
    }
    if (settings.teamNameMode == "hidden") return {};
    if (auto it = labels.find(identity.logId); it != labels.end()) return it->second;
    // Both limits are raised to at least 1, and the maximum wins over the minimum: a minimum of 5
    // with a maximum of 3 gives a length of 3.
    const std::size_t max_chars = std::max<uint64_t>(1, settings.teamNameAbbreviationMaxChars);
    const std::size_t length = std::min<std::size_t>(std::max<uint64_t>(1, settings.teamNameAbbreviationMinChars), max_chars);
    return presentation_labels::abbreviate_words(presentation_labels::split_name_words(identity.teamName), length);
}

// Decimals of a value written along the track.
int payload_value_decimals(double value, std::string_view units, uint8_t digits) {
    const std::string unit = text::trimmed_lower_ascii(units);
    const double m = std::fabs(value);
    int rule = 2;
    if (unit == "°" || unit == "deg" || unit == "degree" || unit == "degrees") {
        rule = 1;
    } else {
        // Size from which one decimal is enough. The speed limits are one speed in three units: 20
        // kn is 20 × 1.852 = 37.04 km/h, or about 10.289 m/s. Units not listed use 10. Degrees
        // skip this and get one decimal whatever their size.
        double first = 10.0;
        if (unit == "kn" || unit == "kt" || unit == "kts" || unit == "knots") first = 20.0;
        else if (unit == "kmh" || unit == "kph" || unit == "km/h") first = 37.04;
        else if (unit == "m/s" || unit == "mps") first = 10.28888;
        // For knots, 12.3 gets two decimals, 25 gets one and 120 gets none. The sign does not
        // matter, since m is the absolute value.
        rule = m >= 100.0 ? 0 : m >= first ? 1 : 2;
    }
    // The metric's own digit count is an upper limit: a rule of 2 with digits of 1 gives 1, and
    // digits of 0 gives whole numbers.
    return std::min<int>(rule, digits);
}

std::string payload_value_text(double value, std::string_view units, uint8_t digits) {
    std::string text = text::format_fixed(value, payload_value_decimals(value, units, digits));
    // Trailing zeros go only when there is a decimal point and no exponent, so "12.50" becomes
    // "12.5" and "12.00" becomes "12". Without the point test "120" would shrink to "12", and in
    // exponent form the zeros could belong to the exponent.
    if (text.find('.') != std::string::npos && text.find('e') == std::string::npos && text.find('E') == std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    return text;
}

// A cut level, with its range list, made once per list.
struct PayloadCut {
    // The flat source row pairs the cut was asked for. Together with the level number they are the
    // key under which payload_cut finds it again.
    std::vector<int32_t> ranges;
    RotatedTrackLod level;
};

// `level` lies in the request's cut store or is one of the entry's levels.
struct PayloadAnalysis {
    TrackWindowLogIdentity identity;
    // Position of the log in the geometry's list, not in payload.logs. Hidden logs have an
    // analysis but no payload record, so the two numberings can differ.
    uint32_t index = 0;
    const RotatedTrackLod& level;
};

// A point that may carry a written value. Candidates are collected during the pass over the logs
// and thinned after it, because their spacing depends on the camera scale, which is known only
// then. `log_index` is a position in payload.logs.
struct PayloadValueCandidate {
    TrackPayloadValueAlongTrack value;
    uint64_t log_index = 0;
};

// Gives `level` narrowed to the source row pairs in `ranges`, taking the cheapest way that works:
// the level itself, a cut made before, a view of one run, or a filtered copy. The result refers to
// `level` or to an element of `cache`, so both must outlive it; a deque keeps its elements in
// place when more are pushed at the end. Callers compare the address with the level's to learn
// whether it was kept whole.
const RotatedTrackLod& payload_cut(std::deque<PayloadCut>& cache, const TrackLogBuffers& buffer,
                                   const TrackPreparedLogSource& source, const RotatedTrackLod& level,
                                   const RotatedTrackLod& level0, std::vector<int32_t> ranges, double angle) {
    // A cut that keeps every point is the level itself: no copy.
    if (source_ranges_keep_whole_level(level, ranges)) return level;
    for (const PayloadCut& cut : cache) {
        // The key holds the level number and the exact pairs but nothing about the log, so a cache
        // must serve a single log. The same rows split into other pairs count as a different cut.
        if (cut.level.level == level.level && cut.ranges == ranges) return cut.level;
    }
    // A cut that is one contiguous run of the level reads it in place (the level outlives the cuts).
    if (const std::optional<TrackLevelRun> run = source_range_level_run(level, ranges)) {
        cache.push_back({ranges, view_level_run(level, *run)});
        return cache.back().level;
    }
    cache.push_back({ranges, filter_lod_to_source_ranges(buffer, source, level, level0, ranges, std::nullopt, angle)});
    // The search above compares this number, so it is set from the level being cut before the cut
    // can be looked up again.
    cache.back().level.level = level.level;
    return cache.back().level;
}

// The level with extra points of level 0 where the colour ranks change; none when it adds none.
std::optional<RotatedTrackLod> payload_color_detail(const RotatedTrackLod& level, const RotatedTrackLod& level0,
                                     std::span<const uint8_t> ranks, const std::vector<TrackRowRange>& filter_ranges,
                                     uint64_t row_count) {
    const double gap = path_gap_threshold_ms(level0.ts);
    // The shortest of the columns and the ranks, so an index below n0 can be read in each of them.
    const std::size_t n0 = std::min({level0.x.size(), level0.y.size(), level0.ts.size(), level0.seq.size(),
                                     level0.sourceIndex.size(), ranks.size()});
    // Rows the level already has. They stay in the result whatever the colours do, so detail adds
    // points and does not replace the simplified shape.
    std::vector<int32_t> keep;
    for (int32_t row : level.sourceIndex) {
        if (row >= 0) keep.push_back(row);
    }
    std::vector<int32_t> collected;
    auto usable = [&](std::size_t i) {
        return level0.sourceIndex[i] >= 0 && std::isfinite(level0.x[i]) && std::isfinite(level0.y[i]) &&
               std::isfinite(level0.ts[i]) && ranks[i] != kNoColorRank;
    };
    for (const TrackRowRange& range : filter_ranges) {
        // Row bounds serve directly as positions in level 0 and are clamped to it: with n0 = 100,
        // the range [90, 120) covers 90 to 99 and [-3, 5) covers 0 to 4.
        const std::size_t s = std::min<std::size_t>(static_cast<std::size_t>(std::max(range.start, 0)), n0);
        const std::size_t e = std::min<std::size_t>(static_cast<std::size_t>(std::max(range.end, 0)), n0);
        std::size_t i = s;
        while (i < e) {
            if (!usable(i)) {
                ++i;
                continue;
            }
            std::size_t j = i + 1;
            while (j < e && usable(j)) {
                // A stretch goes on while time moves forward by at most the gap and seq counts up
                // by one. The negated test also ends it when the step is NaN or zero. Usable
                // points on both sides of such a break form separate stretches.
                const double dt = level0.ts[j] - level0.ts[j - 1];
                if (!(dt > 0 && dt <= gap) || level0.seq[j] != level0.seq[j - 1] + 1) break;
                ++j;
            }
            // Both ends of the stretch are kept even when the level dropped them, so a coloured
            // piece reaches its full length. For a stretch of one point, j - 1 equals i and the
            // row is collected twice; the unique step below removes the repeat.
            collected.push_back(level0.sourceIndex[i]);
            collected.push_back(level0.sourceIndex[j - 1]);
            for (int32_t row : color_detail_rows(level0, ranks, i, j, keep)) collected.push_back(row);
            i = j;
        }
    }
    if (collected.empty()) return std::nullopt;
    std::vector<int32_t> rows = rows_below(keep, row_count);
    for (int32_t row : rows_below(collected, row_count)) rows.push_back(row);
    // The two lists overlap, since a stretch often ends on a row the level already keeps. Sorting
    // first lets unique drop the repeats and gives the new level ascending source rows.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    RotatedTrackLod out;
    out.level = level.level;
    for (int32_t row : rows) {
        // The binary search relies on level 0 having its source rows in ascending order. A row
        // that level 0 does not hold is left out.
        auto it = std::lower_bound(level0.sourceIndex.begin(), level0.sourceIndex.end(), row);
        if (it == level0.sourceIndex.end() || *it != row) continue;
        const std::size_t i = static_cast<std::size_t>(it - level0.sourceIndex.begin());
        out.x.push_back(level0.x[i]);
        out.y.push_back(level0.y[i]);
        out.ts.push_back(level0.ts[i]);
        out.seq.push_back(level0.seq[i]);
        out.sourceIndex.push_back(row);
    }
    return out;
}

}  // namespace

// Gathers the problems instead of stopping at the first, so one answer names them together. An
// empty result means the request is accepted; prepare_payload returns a non-empty one before it
// touches the store.
SessionDiagnostics check_track_window_request(const TrackWindowRequest& request, const TrackWindowSceneContext& context) {
    SessionDiagnostics out;
    if (request.contractName != kTrackWindowRequestContractName ||
        request.contractVersion != kTrackWindowRequestContractVersion) {
        out.push_back(SessionDiagnostic::error("track_window_request_contract", "Unsupported Track window request contract"));
    }
    if (Status<std::string> scope = request.fleetRoleScope.validate(); !scope) {
        out.push_back(SessionDiagnostic::error_owned("track_window_fleet_role_scope", std::move(scope).error()));
    }
    const TrackWindowViewport& v = request.viewport;
    // A NaN or infinite size is caught by isfinite, and zero or less by the negated comparison.
    // The sizes are later handed to the camera and the map underlay.
    if (!std::isfinite(v.widthPx) || !(v.widthPx > 0) || !std::isfinite(v.heightPx) || !(v.heightPx > 0)) {
        out.push_back(SessionDiagnostic::error("track_window_viewport_invalid",
                                               "Track viewport must have finite positive dimensions"));
    }
    if (request.pointBudget < 2) {
        out.push_back(SessionDiagnostic::error("track_window_point_budget_invalid", "Track point budget must be at least 2"));
    }
    // Blanks around the unit are ignored but case is not: " kn " passes and "KN" is refused. The
    // bearing reference below follows the same rule.
    const std::string unit = payload_trim(request.speedUnit);
    if (unit != "kn" && unit != "kmh" && unit != "ms") {
        out.push_back(SessionDiagnostic::error("track_window_speed_unit", "Speed unit must be kn, kmh, or ms"));
    }
    const std::string bearing = payload_trim(request.bearingReference);
    if (bearing != "true" && bearing != "magnetic") {
        out.push_back(SessionDiagnostic::error("track_window_bearing_reference", "Bearing reference must be true or magnetic"));
    }
    // A revision is compared only when the request names one. It must then be equal to the
    // scene's, so a newer number is refused just as an older one is.
    if (request.revisions.sessionRevision && *request.revisions.sessionRevision != context.sessionRevision) {
        out.push_back(SessionDiagnostic::error_owned(
            "track_window_session_revision_stale", "Track request session revision " +
                                                       std::to_string(*request.revisions.sessionRevision) +
                                                       " does not match " + std::to_string(context.sessionRevision)));
    }
    if (request.revisions.selectionRevision && *request.revisions.selectionRevision != context.selectionRevision) {
        out.push_back(SessionDiagnostic::error_owned(
            "track_window_selection_revision_stale", "Track request selection revision " +
                                                         std::to_string(*request.revisions.selectionRevision) +
                                                         " does not match " + std::to_string(context.selectionRevision)));
    }
    return out;
}

namespace {

// `spent`, when given, is `context` itself, whose logs' colour series may be let go once used.
TrackWindowPayloadOutcome prepare_payload(TrackPreparedStore& store, const TrackWindowRequest& request,
                                          const TrackWindowSceneContext& context, TrackColorRankCache* rank_memo,
                                          TrackWindowSceneContext* spent) {
    if (SessionDiagnostics refused = check_track_window_request(request, context); !refused.empty()) return refused;

    TrackWindowPayload payload;
    payload.diagnostics = context.diagnostics;
    // A normalized copy: the changes below leave the request as it came. The payload carries this
    // copy, so its reader sees the settings that were really used, including what the opening
    // purpose turned off.
    TrackWindowFeatureSettings settings = request.settings.normalized();
    const std::string purpose = canonical_track_purpose(request.purpose);
    if (purpose == "opening-basic") {
        settings.showValues = false;
        settings.showValuesAlongTrack = false;
        settings.showOffsetMarks = false;
        settings.showManeuverNumbers = false;
        settings.showSegmentWinners = false;
        settings.showLegPodium = false;
        settings.showPodiumBadges = false;
        settings.percentileColoringEnabled = false;
        settings.gateBiasMode = "hide";
    }

    // An empty list of visible logs means no restriction, not that nothing is shown.
    const std::set<std::string, std::less<>> visible(request.visibleLogIds.begin(), request.visibleLogIds.end());
    auto is_visible = [&](std::string_view id) { return visible.empty() || visible.count(id) > 0; };
    const tillerwise::core::model::FleetRoleScope& scope = request.fleetRoleScope;
    // Points into context.logs, which keeps its size during the call. emplace keeps the first
    // entry, so if an id occurs twice the earlier log is used.
    std::map<std::string, const TrackWindowSceneLog*, std::less<>> scene_by_id;
    for (const TrackWindowSceneLog& log : context.logs) scene_by_id.emplace(log.identity.logId, &log);
    // The answer's bytes: a level drawn whole reads its geometry where the store keeps it.
    PiecedBytes packed;

    report_operation_progress("preparing-track-geometry");
    TrackPrepareGeometryRequest geometry_request;
    geometry_request.generation = request.generation;
    geometry_request.windRevision = request.revisions.windRevision.value_or(0);
    geometry_request.rotationDeg = request.windAngleDeg;
    // May be null. That case is answered further down, after the store has had its turn to call
    // the request superseded or failed; until then the pointer is tested before use.
    const TrackInstalledSource* installed = store.source();
    // A geometry the store does not hold yet is made after the colour ranks, so that the colour
    // values smoothed and sorted for them are let go before its arrays are written; one it holds
    // (or one it refuses) is taken first.
    const bool geometry_first =
        installed == nullptr || request.generation < store.cancel_before_watermark() ||
        (store.cached_geometry_key() != nullptr &&
         *store.cached_geometry_key() ==
             track_geometry_key(installed->source_revision, installed->projection_revision, geometry_request.windRevision,
                                geo::normalize_rotation_deg(geometry_request.rotationDeg)));
    // `geometry` points into `outcome`, so the outcome has to live until the payload is finished.
    // prepare_geometry runs once per call, either just below or after the colour ranks; a second
    // run would replace what the entries refer to.
    std::optional<TrackPrepareGeometryOutcome> outcome;
    const TrackPreparedGeometry* geometry = nullptr;
    // Null once the geometry is made, else the answer the outcome gives.
    auto prepare_geometry = [&]() -> std::optional<TrackWindowPayloadOutcome> {
        outcome.emplace(store.prepare_geometry(geometry_request));
        if (std::holds_alternative<TrackGeometrySuperseded>(*outcome)) {
            // A request overtaken by a newer one is not an error: it gets its own kind of answer,
            // with its generation and the mark it fell behind, and no diagnostics.
            return TrackWindowSuperseded{request.generation, store.cancel_before_watermark()};
        }
        if (auto* failed = std::get_if<TrackGeometryFailed>(&*outcome)) {
            return SessionDiagnostics{SessionDiagnostic::error_owned("track_window_geometry_failed", std::move(failed->message))};
        }
        geometry = &std::get<TrackPreparedGeometry>(*outcome);
        return std::nullopt;
    };
    if (geometry_first) {
        if (std::optional<TrackWindowPayloadOutcome> refused = prepare_geometry()) return std::move(*refused);
    }

    report_operation_progress("preparing-track-inputs");
    // Without a source geometry_first is true, so this is reached only after the store itself
    // raised no objection. The code below reads `installed` without testing it again.
    if (installed == nullptr) {
        return SessionDiagnostics{
            SessionDiagnostic::error("track_window_source_unavailable", "Track geometry source is not registered")};
    }
    std::map<std::string, const TrackPreparedLogSource*, std::less<>> source_by_id;
    for (const TrackPreparedLogSource& log : installed->logs) source_by_id.emplace(log.logId, &log);

    // Fleet drawing order: normal logs by id, then the watch order, then the focus order.
    std::vector<std::string> fleet_order;
    {
        std::vector<std::string> normal;
        for (const TrackWindowSceneLog& log : context.logs) {
            if (scope.role_for(log.identity.logId) == tillerwise::core::model::FleetRole::normal) normal.push_back(log.identity.logId);
        }
        // Sorting by id makes the order independent of the order of the scene's logs. Normal logs
        // b and a, a watch order of c and a focus order of d give a, b, c, d, which become the
        // fleetRoleOrder values 0 to 3.
        std::sort(normal.begin(), normal.end());
        fleet_order = normal;
        for (const auto* order : {&scope.watch_order, &scope.focus_order}) {
            // Ids in the watch or focus order that the scene does not hold, or whose role is
            // hidden, are passed over, so they leave no hole in the numbering.
            for (const std::string& id : *order) {
                if (scene_by_id.count(id) && scope.role_for(id) != tillerwise::core::model::FleetRole::hidden) fleet_order.push_back(id);
            }
        }
    }
    // Takes in the whole scene, hidden and invisible logs included, so the input to the labels
    // does not change when a log is switched on or off.
    std::vector<std::pair<std::string, std::string>> name_entries;
    for (const TrackWindowSceneLog& log : context.logs) name_entries.emplace_back(log.identity.logId, log.identity.teamName);
    const std::map<std::string, std::string> team_labels = presentation_labels::team_name_labels(
        name_entries, settings.teamNameAbbreviationMinChars, settings.teamNameAbbreviationMaxChars);
    // Labels for the segment winners, asked for with a minimum and maximum of three characters
    // whatever the settings say.
    const std::map<std::string, std::string> short_labels = presentation_labels::team_name_labels(name_entries, 3, 3);

    // Each installed log with its level 0 (read where it lies when aligned) and the rest of its
    // levels once the geometry is made.
    struct PreparedEntry {
        const TrackPreparedLog* log = nullptr;
        const TrackWindowSceneLog* scene = nullptr;
        const TrackPreparedLogSource* source = nullptr;
        TrackLogBuffers buffers;  // of the source's columns
        bool level0 = false;  // whether its level 0 reads back
        std::vector<RotatedTrackLod> levels;  // level 0 first
        std::vector<const TrackPreparedLevel*> prepared;  // each level's prepared level while it is unchanged
        // Source row ranges that narrow step by step: what the scope allows, then the page's
        // selection inside that, then the part inside the time window.
        std::vector<TrackRowRange> filter_ranges, selected_ranges, windowed_ranges;
        // The same three lists after continuous_runs has split them where time or seq breaks.
        // Drawing, colour pools and the selected counts work from these.
        std::vector<TrackRowRange> filter_runs, selected_runs, windowed_runs;
        // Set only while it is needed. Ranking moves it into the rank cache, and whatever is left
        // is released once the log has its ranks.
        std::shared_ptr<const std::vector<float>> smoothed;
        // Borrowed from the log's slot in the rank cache. Null means the log has no ranks, and the
        // drawing pass then leaves it out.
        const std::vector<uint8_t>* ranks = nullptr;
    };
    const bool full_log = text::trimmed_lower_ascii(request.sourceRangeScope) == "full-log";
    const std::optional<double> from_ts = request.timeWindow ? request.timeWindow->fromTsMs : std::nullopt;
    const std::optional<double> to_ts = request.timeWindow ? request.timeWindow->toTsMs : std::nullopt;
    // Stands in when the caller passes no memo, so the steps below work the same either way; ranks
    // kept in it are then of no use to a later call.
    TrackColorRankCache request_rank_cache;
    TrackColorRankCache& rank_cache = rank_memo != nullptr ? *rank_memo : request_rank_cache;
    // One entry per installed log, at the same position as in installed->logs. The size stays
    // fixed from here on, as drawn_entries later holds pointers to the elements.
    std::vector<PreparedEntry> entries(installed->logs.size());
    // Each log's levels as the geometry holds them, level 0 first.
    auto take_levels = [&](PreparedEntry& e, const TrackPreparedLog& log) {
        // Puts level 0 at the front wherever it stands in log.lods, since later code reads it
        // through levels.front(). When it is missing or cannot be decoded the list stays empty,
        // and the log is not drawn.
        e.log = &log;
        const TrackPreparedLevel* zero = nullptr;
        for (const TrackPreparedLevel& level : log.lods) {
            if (level.lod == 0) zero = &level;
        }
        if (zero == nullptr) return;
        std::optional<RotatedTrackLod> level0 = decode_packed_log_columns(*zero, log.bytes());
        if (!level0) return;
        e.levels.push_back(std::move(*level0));
        e.prepared.push_back(zero);
        for (const TrackPreparedLevel& level : log.lods) {
            if (&level == zero) continue;
            // A level that cannot be decoded is skipped in both lists together, so levels[l] and
            // prepared[l] go on describing the same level.
            if (std::optional<RotatedTrackLod> decoded = decode_packed_log_columns(level, log.bytes())) {
                e.levels.push_back(std::move(*decoded));
                e.prepared.push_back(&level);
            }
        }
    };
    if (geometry != nullptr) {
        for (const TrackPreparedLog& log : geometry->logs) {
            // log_index is the log's position among the installed logs. The geometry may hold
            // fewer logs than that, so its own loop position would name the wrong entry.
            if (log.log_index < entries.size()) take_levels(entries[log.log_index], log);
        }
    }
    // `f` given log `k`'s level 0: the geometry's, or before it is made the same level written on
    // its own and let go once `f` returns. Whether the log has a level 0.
    auto with_level0 = [&](std::size_t k, auto&& f) -> bool {
        if (geometry != nullptr) {
            if (entries[k].levels.empty()) return false;
            f(entries[k].levels.front());
            return true;
        }
        const TrackLevelRows& rows = installed->level_rows[k];
        // Checked before anything is written, so a log without level 0 costs nothing here.
        if (std::none_of(rows.begin(), rows.end(), [](const auto& level) { return level.first == 0; })) return false;
        const TrackLevelRows zero{{0, installed->every_row(k)}};
        std::vector<uint8_t> bytes;
        // The writer reports here how far it got, and the buffer is cut to that size before it is
        // decoded.
        std::size_t end = 0;
        std::optional<PreparedTrackLogResult> written = append_track_log_rotated_lods(
            bytes, end, installed->buffers(k), installed->logs[k], zero, geometry_request.rotationDeg,
            geometry_request.windRevision, installed->projection_revision, false,
            k < installed->in_place.size() ? &installed->in_place[k] : nullptr);
        if (!written) return false;
        bytes.resize(end);
        auto level = std::find_if(written->lods.begin(), written->lods.end(), [](const auto& l) { return l.lod == 0; });
        if (level == written->lods.end()) return false;
        // The decoded level may read straight from `bytes`, which ends with this call. `f` must
        // therefore copy what it wants to keep and hold no reference to the level.
        std::optional<RotatedTrackLod> level0 = decode_packed_log_columns(*level, bytes);
        if (!level0) return false;
        f(*level0);
        return true;
    };
    // A log's smoothed colour values, made when first needed: where the rank cache holds what their
    // named inputs give, never (its colour series is then not built either, or let go unused).
    auto smooth_with = [&](PreparedEntry& e, const RotatedTrackLod& l0) {
        if (e.smoothed != nullptr) return;
        // The series is either there already or is built now by the scene's function. This local
        // handle is taken before the scene's own is let go, so the smoothing below still has its
        // data.
        TrackWindowDisplaySeries colors = e.scene->colorMetric ? e.scene->colorMetric : e.scene->colorMetricLater();
        // `spent` and `context` are the same object, so the distance of e.scene from the start of
        // context.logs is its index in spent->logs. Afterwards the scene log no longer shows a
        // colour series, and code that asks whether there was one has to do so earlier.
        if (spent != nullptr) spent->logs[static_cast<std::size_t>(e.scene - context.logs.data())].colorMetric.reset();
        e.smoothed = std::make_shared<const std::vector<float>>(
            smoothed_color_values(l0, *colors, e.filter_ranges, settings.percentileSmoothing));
    };
    // For use outside with_level0. While the geometry is not made this writes level 0 once more
    // just to smooth it, so a log that already has its values is passed over first.
    auto smooth = [&](std::size_t k) {
        PreparedEntry& e = entries[k];
        if (e.smoothed == nullptr) with_level0(k, [&](const RotatedTrackLod& l0) { smooth_with(e, l0); });
    };
    const bool fleet_scope = settings.percentileScope == "fleet";
    // Logs given colour ranks: visible, not hidden, with a level 0.
    auto ranked = [&](const PreparedEntry& e) {
        return e.level0 && is_visible(e.scene->identity.logId) &&
               scope.role_for(e.scene->identity.logId) != tillerwise::core::model::FleetRole::hidden;
    };
    // Makes slot k exist for each entry before references to slots are taken, because a later
    // resize could move them. Slots a memo already has keep their contents, which is how ranks
    // carry over between calls.
    rank_cache.logs.resize(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        PreparedEntry& e = entries[k];
        const TrackPreparedLogSource& source_log = installed->logs[k];
        // Once the geometry is there, a log it left out can be passed over at once. Before that
        // e.log is null for each entry and says nothing; the check is then made up after the
        // geometry is prepared.
        if (geometry != nullptr && e.log == nullptr) continue;
        auto scene = scene_by_id.find(source_log.logId);
        auto source = source_by_id.find(source_log.logId);
        if (scene == scene_by_id.end() || source == source_by_id.end()) continue;
        e.scene = scene->second;
        e.source = source->second;
        e.buffers = installed->buffers(static_cast<std::size_t>(e.source - installed->logs.data()));
        // Smoothing lets a spent colour series go: whether there is one is read first.
        const bool has_colors = e.scene->colorMetric || e.scene->colorMetricLater;
        e.level0 = with_level0(k, [&](const RotatedTrackLod& l0) {
            const int64_t rows = static_cast<int64_t>(e.scene->rowCount);
            const std::vector<TrackRowRange> scene_ranges = payload_flat_to_ranges(e.scene->filterRanges);
            e.filter_ranges = source_ranges_for_scope(e.scene->rowCount, scene_ranges, full_log);
            // A log missing from the selection map is not narrowed, while one listed with an empty
            // selection ends up with no selected rows, since an intersection with nothing is
            // empty.
            auto selection = request.selectionSourceRangesByLog.find(source_log.logId);
            e.selected_ranges = selection == request.selectionSourceRangesByLog.end()
                                    ? e.filter_ranges
                                    : intersect_row_ranges(e.filter_ranges, payload_sorted_merged_pairs(selection->second), rows);
            // Needs the times of level 0, which is why the ranges are worked out inside this
            // callback.
            e.windowed_ranges = ranges_within_time_window(e.selected_ranges, l0.ts, from_ts, to_ts);
            // The same ranges give the same runs: without a selection or a time window they are one list.
            e.filter_runs = continuous_runs(l0, e.filter_ranges, rows);
            e.selected_runs =
                e.selected_ranges == e.filter_ranges ? e.filter_runs : continuous_runs(l0, e.selected_ranges, rows);
            e.windowed_runs =
                e.windowed_ranges == e.selected_ranges ? e.selected_runs : continuous_runs(l0, e.windowed_ranges, rows);
            // A level written on its own is smoothed while it is here where no pool can be named yet.
            const bool unnamed = fleet_scope ? rank_cache.fleet.revision == 0 : rank_cache.logs[k].own.revision == 0;
            if (geometry == nullptr && unnamed && has_colors &&
                is_visible(source_log.logId) &&
                scope.role_for(source_log.logId) != tillerwise::core::model::FleetRole::hidden) {
                smooth_with(e, l0);
            }
        });
        // A log that has a level 0 but no colour series, neither present nor to be built, ends the
        // whole request with an error. A log without a level 0 does not get this far and is merely
        // left undrawn.
        if (e.level0 && !has_colors) {
            return SessionDiagnostics{SessionDiagnostic::error_owned(
                "track_window_color_series_missing", "Track log " + source_log.logId + " has no colour series")};
        }
    }
    // An empty pool that outlives the call, so `fleet_pool` below can be a plain reference even
    // when each log is ranked in a pool of its own.
    static const std::vector<float> kNoPool;
    const std::vector<float>* fleet_pool_sorted = &kNoPool;
    if (fleet_scope) {
        // The pooled logs in the scene's order, each log's values after the one before.
        std::vector<std::size_t> pooled;
        for (const TrackWindowSceneLog& log : context.logs) {
            if (scope.role_for(log.identity.logId) == tillerwise::core::model::FleetRole::hidden || !is_visible(log.identity.logId)) continue;
            for (std::size_t k = 0; k < entries.size(); ++k) {
                if (entries[k].scene == &log && entries[k].level0) pooled.push_back(k);
            }
        }
        // The pool is kept as its logs' smoothed values and runs, or their names, not as a copy.
        std::vector<TrackColorPoolSource> sources;
        sources.reserve(pooled.size());
        // Described first by runs and input names, with no values. If the cache can tell from
        // these that it already holds the pool, none of the logs needs smoothing for it.
        for (const std::size_t k : pooled) sources.push_back({nullptr, entries[k].windowed_runs, entries[k].scene->colorInputs});
        if (!pool_named_by(rank_cache.fleet, sources)) {
            for (std::size_t p = 0; p < pooled.size(); ++p) {
                smooth(pooled[p]);
                // The pool shares the values with the entry, so ranking the same log further down
                // does not smooth it a second time.
                sources[p].values = entries[pooled[p]].smoothed;
            }
        }
        fleet_pool_sorted = &cached_sorted_pool(rank_cache, rank_cache.fleet, std::move(sources));
    }
    const std::vector<float>& fleet_pool = *fleet_pool_sorted;
    const bool lower_better = settings.percentileRankDirection == "lower_better";
    // Each ranked log's colour ranks in its pool; its smoothed values go to the rank cache, which
    // holds them from here on unless they are named.
    for (std::size_t k = 0; k < entries.size(); ++k) {
        PreparedEntry& e = entries[k];
        if (e.scene == nullptr || !ranked(e)) continue;
        TrackColorRankCache::Log& rank_slot = rank_cache.logs[k];
        // A log's own pool: its finite smoothed values in its windowed runs.
        if (!fleet_scope) {
            // The same two steps as for the fleet pool, with this log as the only source: try it
            // by name, and smooth only if the cache does not recognise it.
            std::vector<TrackColorPoolSource> own{{nullptr, e.windowed_runs, e.scene->colorInputs}};
            if (!pool_named_by(rank_slot.own, own)) {
                smooth(k);
                own[0].values = e.smoothed;
            }
            cached_sorted_pool(rank_cache, rank_slot.own, std::move(own));
        }
        const TrackColorRankCache::Pool& rank_pool = fleet_scope ? rank_cache.fleet : rank_slot.own;
        // Null when the cache cannot give the ranks from the named inputs alone. Only then are the
        // values smoothed, or taken over from the pool step, and ranked.
        e.ranks = named_color_ranks(rank_slot, e.scene->colorInputs, rank_pool, lower_better);
        if (e.ranks == nullptr) {
            smooth(k);
            // The values move into the cache, so e.smoothed is empty afterwards. The ranks stay in
            // the slot and the entry keeps a pointer to them.
            e.ranks = &cached_color_rank_bytes(rank_slot, std::move(e.smoothed), rank_pool, lower_better, e.scene->colorInputs);
        }
        e.smoothed = {};
    }
    if (geometry == nullptr) {
        if (std::optional<TrackWindowPayloadOutcome> refused = prepare_geometry()) return std::move(*refused);
        for (const TrackPreparedLog& log : geometry->logs) {
            if (log.log_index >= entries.size()) continue;
            PreparedEntry& e = entries[log.log_index];
            // With level 0 known to exist, its levels are read now. Otherwise only the log is
            // noted, so that the loop below does not take it for one the geometry left out.
            if (e.level0) {
                take_levels(e, log);
            } else {
                e.log = &log;
            }
        }
        // A log the geometry left out is not drawn.
        for (PreparedEntry& e : entries) {
            if (e.log == nullptr) e.scene = nullptr;
        }
    }

    // Collected for two purposes only, and apart from the overlay's main switch: board movements
    // can be on while the developer lines are off.
    const bool board_gate = (purpose == "settled" || purpose == "interactive-time") &&
                            request.developerOverlay.boardMovementsEnabled;
    // Needs the setting and a format. The format is read without a further test when the texts are
    // written.
    const bool along = settings.showValuesAlongTrack && context.valuesAlongTrackFormatting.has_value();
    // In these modes the analysis may need a row more than the window has, so it gets row ranges
    // of its own instead of sharing the window cut.
    const bool segment_copy = settings.showSegmentWinners && (request.segmentWinnerMode == "leg" ||
                                                              request.segmentWinnerMode == "auto" ||
                                                              request.segmentWinnerMode == "start");
    std::vector<PayloadAnalysis> analyses;
    std::vector<PayloadValueCandidate> along_candidates;
    PayloadBoundsAccumulator bounds;
    // This list, drawn_window_cuts, filter_cuts, drawn_angles and drawn_values gain one element
    // per drawn log, together with payload.logs at the end of a pass. Index k therefore names the
    // same log in each. `analyses` holds the hidden logs as well and must not be indexed this way.
    std::vector<const PreparedEntry*> drawn_entries;
    std::vector<std::vector<TrackRowRange>> drawn_window_point_runs;  // finite runs of each drawn log's window cut
    // The cuts of every log live until the payload is written; the lists below refer to them.
    std::deque<std::deque<PayloadCut>> log_cuts;
    std::vector<std::reference_wrapper<const RotatedTrackLod>> drawn_window_cuts;
    std::vector<std::reference_wrapper<const RotatedTrackLod>> drawn_level0_filter_cuts;
    std::vector<std::vector<uint64_t>> level_points_per_log;
    std::vector<std::reference_wrapper<const RotatedTrackLod>> filter_cuts;
    std::vector<TrackSourceAngles> drawn_angles;
    std::vector<const std::vector<float>*> drawn_values;
    const uint32_t n = static_cast<uint32_t>(geometry->logs.size());
    // The finite runs of each level read below, found once: the levels and cuts stay in place
    // and unchanged until the payload is written.
    std::map<const RotatedTrackLod*, FinitePointRuns> level_runs;
    // The key is the level's address, so a cut that is asked for twice is searched once. A
    // std::map leaves its elements in place when others are added, so a reference returned earlier
    // stays good.
    auto runs_of = [&](const RotatedTrackLod& level) -> const FinitePointRuns& {
        auto it = level_runs.find(&level);
        if (it == level_runs.end()) it = level_runs.emplace(&level, finite_point_runs(level)).first;
        return it->second;
    };

    for (uint32_t i = 0; i < n; ++i) {
        // Two numberings meet here: `slot` is the place among the installed logs and indexes the
        // entries and the rank cache, while `i` is the place in the geometry and goes into the
        // analyses and the progress reports.
        const uint32_t slot = geometry->logs[i].log_index;
        if (slot >= entries.size()) continue;
        PreparedEntry& e = entries[slot];
        const std::string& id = e.log->logId;
        report_operation_progress("preparing-track-display", id, i, n);
        if (!is_visible(id) || e.scene == nullptr || e.source == nullptr || e.levels.empty()) continue;
        const RotatedTrackLod& l0 = e.levels.front();
        const double angle = e.log->rotation_deg;
        std::deque<PayloadCut>& cuts = log_cuts.emplace_back();  // references stay valid as cuts are added

        // Analysis ranges: a run may begin a row earlier when the gun falls just before it.
        std::vector<TrackRowRange> analysis_ranges = e.windowed_runs;
        bool analysis_copied = false;
        if (segment_copy) {
            analysis_copied = true;
            // The race start time, taken from the first phase span that has a finite one. Without
            // it no first leg is looked for and the ranges stay as they are.
            std::optional<double> gun;
            for (const TrackPhaseSpan& span : e.scene->segmentWinnerContext.phaseSpans) {
                if (span.raceStartTimeMs && std::isfinite(*span.raceStartTimeMs)) {
                    gun = span.raceStartTimeMs;
                    break;
                }
            }
            const TrackPhaseSpan* first_leg = nullptr;
            if (gun) {
                for (const TrackPhaseSpan& span : e.scene->segmentWinnerContext.phaseSpans) {
                    const bool measurable = (span.legKind == "upwind" || span.legKind == "downwind" || span.legKind == "reach") &&
                                            span.legId && !payload_trim(*span.legId).empty() && span.sourceStart < span.sourceEnd &&
                                            span.startTsMs && std::isfinite(*span.startTsMs) && span.endTsMs &&
                                            std::isfinite(*span.endTsMs);
                    // Leaves the spans that count as a leg after the gun: a known kind, an id that
                    // is not blank, rows and finite times, a direction clearly up or down, and an
                    // end not before the gun. Of these the one that starts earliest is the first
                    // leg.
                    if (!measurable || !span.direction || !(std::fabs(*span.direction) > 0.5) || *span.endTsMs < *gun) continue;
                    if (first_leg == nullptr || *span.startTsMs < *first_leg->startTsMs) first_leg = &span;
                }
            }
            if (first_leg != nullptr) {
                const int32_t r = first_leg->sourceStart;
                const double threshold = path_gap_threshold_ms(l0.ts);
                for (TrackRowRange& run : analysis_ranges) {
                    // The runs do not overlap, so at most one holds the leg's first row, and the
                    // search ends with it whether or not it is extended.
                    if (!(run.start <= r && r < run.end)) continue;
                    if (r >= 1 && static_cast<std::size_t>(r) < l0.ts.size()) {
                        const double t0 = l0.ts[static_cast<std::size_t>(r - 1)], t1 = l0.ts[static_cast<std::size_t>(r)];
                        const double dt = t1 - t0;
                        const bool continuous = dt > 0 && dt <= threshold &&
                                                l0.seq[static_cast<std::size_t>(r)] == l0.seq[static_cast<std::size_t>(r - 1)] + 1;
                        // The min changes something only when the run begins exactly at the leg's
                        // first row. With r = 120, row 119 at 9.4 s, row 120 at 10.4 s and the gun
                        // at 10.0 s, the run [120, 300) becomes [119, 300), while [100, 300)
                        // stays. The added row must join row 120 without a break, so the run
                        // remains continuous.
                        if (continuous && *gun >= t0 && *gun <= t1) run.start = std::min(run.start, r - 1);
                    }
                    break;
                }
            }
        }

        const tillerwise::core::model::FleetRole role = scope.role_for(id);
        // A hidden log still counts for the leader, the wind direction of travel and the segment
        // winners, so its analysis is recorded. It gets no payload record, which is why the pass
        // ends here for it.
        if (role == tillerwise::core::model::FleetRole::hidden) {
            analyses.push_back({e.scene->identity, i,
                                payload_cut(cuts, e.buffers, *e.source, l0, l0, payload_flat_i32(analysis_ranges), angle)});
            report_operation_progress("preparing-hidden-track-analysis", id, i, n);
            continue;
        }

        report_operation_progress("preparing-track-continuity", id, i, n);
        const TrackColorRankCache::Log& rank_slot = rank_cache.logs[slot];
        if (e.ranks == nullptr) continue;
        const std::vector<uint8_t>& ranks = *e.ranks;

        report_operation_progress("preparing-track-color-detail", id, i, n);
        if (settings.percentileColoringEnabled) {
            // Rank bytes per point of level 0 (the rows of level 0, in order).
            std::vector<uint8_t> point_ranks(l0.sourceIndex.size(), kNoColorRank);
            for (std::size_t p = 0; p < l0.sourceIndex.size(); ++p) {
                const int32_t row = l0.sourceIndex[p];
                if (row >= 0 && static_cast<std::size_t>(row) < ranks.size()) point_ranks[p] = ranks[static_cast<std::size_t>(row)];
            }
            // Starts at 1: the added points come from level 0, so level 0 itself has nothing to
            // gain.
            for (std::size_t l = 1; l < e.levels.size(); ++l) {
                std::optional<RotatedTrackLod> detailed =
                    payload_color_detail(e.levels[l], l0, point_ranks, e.filter_ranges, e.scene->rowCount);
                if (!detailed) continue;
                // Must happen before a cut or a run list of this level is taken, as those are
                // remembered by level number and by address. The prepared level no longer matches
                // the new points, so its pointer is cleared and the columns are packed afresh.
                e.levels[l] = std::move(*detailed);
                e.prepared[l] = nullptr;
            }
        }

        report_operation_progress("preparing-track-levels", id, i, n);
        // For these purposes just the part inside the time window is drawn. Otherwise the full
        // filter runs are drawn, and the selected part is marked on them through selectedRuns.
        const bool windowed_purpose = purpose == "day-leg-preview" || purpose == "leg-preview" || purpose == "report";
        const std::vector<int32_t> drawn = payload_flat_i32(windowed_purpose ? e.windowed_runs : e.filter_runs);
        const std::optional<TrackLogColumnViews> views = column_views(e.buffers, *e.source);
        const std::vector<float>& values = *e.scene->valueMetric;
        TrackPayloadLog record;
        record.identity = e.scene->identity;
        record.fleetRole = role == tillerwise::core::model::FleetRole::watch ? "watch" : role == tillerwise::core::model::FleetRole::focus ? "focus" : "normal";
        // The largest value stands for a log that is not in the fleet order; the loop below
        // replaces it with the log's place.
        record.fleetRoleOrder = std::numeric_limits<uint64_t>::max();
        for (std::size_t k = 0; k < fleet_order.size(); ++k) {
            if (fleet_order[k] == id) {
                record.fleetRoleOrder = k;
                break;
            }
        }
        record.sourcePointCount = e.scene->rowCount;
        record.filterSourceRanges = payload_ranges(e.filter_runs);
        record.selectedSourceRanges = payload_ranges(e.windowed_runs);
        // Counts source rows, not drawn points: runs [10, 20) and [25, 30) give 15.
        for (const TrackRowRange& r : e.windowed_runs) record.selectedSourcePointCount += static_cast<uint64_t>(r.end - r.start);

        // The cuts of level 0 share this log's cache. With no time window the selected and the
        // windowed runs are equal, and both names then refer to the same cut.
        const RotatedTrackLod& selection_cut =
            payload_cut(cuts, e.buffers, *e.source, l0, l0, payload_flat_i32(e.selected_runs), angle);
        const RotatedTrackLod& window_cut =
            payload_cut(cuts, e.buffers, *e.source, l0, l0, payload_flat_i32(e.windowed_runs), angle);
        const RotatedTrackLod& selection_copy = selection_cut;
        // The frame's content box comes from the windowed part of level 0, not from the levels
        // drawn, so a wider drawn track does not widen the view.
        for (std::size_t p = 0; p < window_cut.x.size(); ++p) bounds.add(window_cut.x[p], window_cut.y[p]);

        std::vector<uint64_t> level_points;
        for (std::size_t l = 0; l < e.levels.size(); ++l) {
            const RotatedTrackLod& level = e.levels[l];
            const RotatedTrackLod& cut = payload_cut(cuts, e.buffers, *e.source, level, l0, drawn, angle);
            // A cut that is a prepared level whole: its course, heading and index are the prepared ones.
            const TrackPreparedLevel* whole = &cut == &level ? e.prepared[l] : nullptr;
            TrackPayloadLevel out;
            out.lod = level.level;
            out.epsilonMeters = level_tolerance_m(static_cast<int32_t>(level.level));
            out.pointCount = static_cast<uint32_t>(std::min<std::size_t>(cut.x.size(), UINT32_MAX));
            // A level of consecutive rows in order (level 0 drawn whole, or cut to one run) reads its
            // value and rank columns where the scene and the rank cache keep them, when they hold
            // those rows.
            const std::size_t points = cut.sourceIndex.size();
            const std::optional<std::size_t> first_row = consecutive_rows_from(cut.sourceIndex);
            // Written as a subtraction after the size check, so neither the sum nor the difference
            // can wrap. With 50 values, a first row of 40 and 10 points the view fits; with 11
            // points it does not, and the column is gathered by row.
            const bool view_values = first_row && values.size() >= *first_row && values.size() - *first_row >= points;
            const bool view_ranks = first_row && ranks.size() >= *first_row && ranks.size() - *first_row >= points;
            // Times that are the log's own go as the row they start from: the page holds them.
            out.logTimeFromRow = log_time_from_row(cut, first_row, views);
            const TrackLevelTime time = out.logTimeFromRow ? TrackLevelTime::left_out : TrackLevelTime::packed;
            // Rows that count on from the first go as that row.
            if (first_row && *first_row + points <= static_cast<std::size_t>(INT32_MAX)) {
                // The first row stands for the whole column, which is possible only if the last
                // row number fits an int32 too.
                out.sourceIndexFromRow = static_cast<int32_t>(*first_row);
            }
            const TrackLevelSource rows = out.sourceIndexFromRow ? TrackLevelSource::left_out : TrackLevelSource::packed;
            // Own bytes of the level: the value and rank columns not read in place, and all of it
            // unless drawn whole.
            const std::size_t own_columns = (view_values ? 0 : 4) + (view_ranks ? 0 : 1);
            const std::size_t copied = 33 - (out.logTimeFromRow ? 8 : 0) - (out.sourceIndexFromRow ? 4 : 0);
            // Bytes to set aside. A value takes 4 bytes and a rank 1, so a whole level of 1000
            // points with both copied asks for 5 × 1000 + 64 = 5064, and with both viewed for 64.
            // A cut with both viewed and its times and rows left out asks for (33 - 8 - 4) × 1000
            // + 192 = 21192.
            packed.reserve_own(whole != nullptr ? own_columns * points + 64 : (copied + own_columns) * points + 192);
            std::optional<TrackPackedLevelColumns> prepared_columns;
            if (whole != nullptr) {
                // Reads the columns where the store keeps them. This can come back empty even for
                // a whole level, and pack_level then writes them instead.
                prepared_columns = view_prepared_level(packed, e.log->bytes(), e.log->packed_bytes, *whole, cut,
                                                       TrackLevelSeq::left_out, time, rows);
            }
            const TrackPackedLevelColumns columns =
                prepared_columns ? *prepared_columns : pack_level(packed, views, cut, TrackLevelSeq::left_out, time, rows);
            out.columns.x = columns.x;
            out.columns.y = columns.y;
            // A column left out keeps its type word but has length 0. The reader has to look at
            // logTimeFromRow, or sourceIndexFromRow for the rows, before it takes an empty column
            // for an empty level.
            out.columns.ts = out.logTimeFromRow ? TrackPackedColumn{"float64", {}, 0} : columns.ts;
            out.columns.sourceIndex = out.sourceIndexFromRow ? TrackPackedColumn{"int32", {}, 0} : columns.sourceIndex;
            out.columns.cog = columns.cog;
            out.columns.heading = columns.heading;
            // Each column a row's entry, or NaN / no rank where the row has none.
            auto gathered = [&](const auto& source, auto none) {
                std::vector<std::decay_t<decltype(none)>> column(points, none);
                for (std::size_t p = 0; p < points; ++p) {
                    const int32_t r = cut.sourceIndex[p];
                    if (r >= 0 && static_cast<std::size_t>(r) < source.size()) column[p] = source[static_cast<std::size_t>(r)];
                }
                return column;
            };
            // With a first row of 40 and 10 points the view covers entries 40 to 49. The value
            // series goes along as owner, so the bytes stay readable after the scene has let it
            // go.
            out.columns.value = view_values ? payload_view_array(packed, std::span<const float>(values).subspan(*first_row, points),
                                                                 "float32", e.scene->valueMetric)
                                            : append_f32_array(packed, gathered(values, kPayloadNaN));
            // The slot's ranks go along as owner in the same way, which matters because the cache
            // may hold other ranks for this log by the time the answer is read.
            out.columns.colorRank = view_ranks ? payload_view_array(packed, std::span<const uint8_t>(ranks).subspan(*first_row, points),
                                                                    "uint8", rank_slot.ranks)
                                               : payload_append_u8(packed, gathered(ranks, kNoColorRank));
            std::optional<TrackWindowSpatialIndex> prepared_index;
            // The stored index fits only the complete prepared level. A cut has other points at
            // the same positions, so its index is built from the cut itself.
            if (whole != nullptr && whole->bounds) {
                prepared_index = view_bounds_index(packed, e.log->bytes(), e.log->packed_bytes, *whole->bounds);
            }
            const TrackWindowSpatialIndex index = prepared_index ? *prepared_index : build_bounds_index(packed, cut);
            out.bounds.leafSize = index.leafSize;
            out.bounds.leafBase = index.leafBase;
            out.bounds.nodeCount = index.nodeCount;
            out.bounds.invalidCoordinateCount = index.invalidCoordinateCount;
            out.bounds.firstInvalidSrcIdx = index.firstInvalidSrcIdx;
            out.bounds.minX = index.minX;
            out.bounds.maxX = index.maxX;
            out.bounds.minY = index.minY;
            out.bounds.maxY = index.maxY;
            out.bounds.finiteCount = index.finiteCount;
            for (TrackPackedColumn* c : {&out.columns.x, &out.columns.y, &out.columns.ts, &out.columns.sourceIndex,
                                         &out.columns.cog, &out.columns.heading, &out.columns.value, &out.columns.colorRank,
                                         &out.bounds.minX, &out.bounds.maxX, &out.bounds.minY, &out.bounds.maxY,
                                         &out.bounds.finiteCount}) {
                payload_saturate_length(*c);
            }
            const FinitePointRuns& runs = runs_of(cut);
            for (const TrackPointRun& run : runs.runs) {
                // Start and count are positions in this cut, whereas the last two numbers are
                // source rows. They differ as soon as the level has fewer points than the log.
                out.runs.push_back({run.start, run.count, run.firstSourceIndex, run.lastSourceIndex});
            }
            out.pathBreaks = runs.breaks;
            // Stretches of points whose rows lie in one windowed selected run and whose x and y are finite.
            std::size_t pointer = 0;
            std::optional<TrackPayloadRun> open;
            std::size_t open_range = SIZE_MAX;
            // Relies on ascending rows: `pointer` moves forward only, so the whole level costs one
            // walk over the runs. With windowed runs [10, 20) and [25, 30) and rows 18, 19, 25, 26
            // the result is two stretches of two points, the first starting at point 0 and the
            // second at point 2.
            for (std::size_t p = 0; p < cut.sourceIndex.size(); ++p) {
                const int32_t row = cut.sourceIndex[p];
                bool inside = false;
                if (row >= 0 && std::isfinite(cut.x[p]) && std::isfinite(cut.y[p])) {
                    while (pointer < e.windowed_runs.size() && e.windowed_runs[pointer].end <= row) ++pointer;
                    inside = pointer < e.windowed_runs.size() && e.windowed_runs[pointer].start <= row;
                }
                // Being in the same windowed run is what joins two points, not having neighbouring
                // rows: in a coarse level rows 12 and 17 of the run [10, 20) belong together. A
                // change of run closes the stretch even when no point lies between.
                if (inside && open && open_range == pointer) {
                    open->pointCount += 1;
                    open->sourceEndIndex = row;
                    continue;
                }
                if (open) out.selectedRuns.push_back(*open);
                open.reset();
                if (inside) {
                    open = TrackPayloadRun{p, 1, row, row};
                    open_range = pointer;
                }
            }
            if (open) out.selectedRuns.push_back(*open);
            level_points.push_back(out.pointCount);
            record.lods.push_back(std::move(out));
            // Kept for the values along the track, which are placed on level 0 as drawn.
            if (level.level == 0) drawn_level0_filter_cuts.push_back(cut);
        }

        report_operation_progress("preparing-track-overlays", id, i, n);
        // The record is pushed at the end of the pass, so the present size is the index it will
        // get. A `continue` added between here and there would leave overlays that name the wrong
        // log.
        const uint64_t log_index = payload.logs.size();
        const TrackSourceAngles angles = views;
        // Selected paths: visible ends of the finite runs of the selection cut.
        const std::vector<TrackRowRange> selection_runs = payload_point_ranges(runs_of(selection_copy));
        const std::vector<std::optional<TrackRunEnds>> ends =
            run_end_anchors(selection_runs, selection_copy, angles, values, from_ts, to_ts);
        for (const std::optional<TrackRunEnds>& end : ends) {
            // A run without ends inside the time window gives no selected path, so there can be
            // fewer paths than runs.
            if (!end) continue;
            TrackPayloadSelectedPath path{end->firstSourceIndex, end->lastSourceIndex, end->start, end->end};
            path.start.logIndex = static_cast<uint32_t>(log_index);
            path.end.logIndex = static_cast<uint32_t>(log_index);
            bounds.add(path.start.x, path.start.y);
            bounds.add(path.end.x, path.end.y);
            record.selectedPaths.push_back(path);
        }
        // The boat stands at the end of the time window. An absent or non-finite end passes no
        // cursor, and the choice is left to boat_anchor_at.
        const std::optional<double> cursor = to_ts && std::isfinite(*to_ts) ? to_ts : std::nullopt;
        record.boatAnchor = boat_anchor_at(selection_runs, selection_copy, angles, values, cursor,
                                           static_cast<uint32_t>(log_index));
        const std::string team_label = payload_team_label(record.identity, settings, team_labels);
        if (record.boatAnchor) {
            const TrackAnchor& anchor = *record.boatAnchor;
            // Left out only when names are hidden and values are off. With names hidden but values
            // on, the label is still made, with an empty text, as a place for the values.
            if (!(settings.teamNameMode == "hidden" && !settings.showValues)) {
                TrackPayloadPoint label;
                label.kind = "boat_label";
                label.label = team_label;
                label.logIndex = log_index;
                label.timestampMs = anchor.timestampMs;
                label.x = anchor.x;
                label.y = anchor.y;
                payload.overlays.labels.push_back(std::move(label));
            }
            std::vector<boat_geometry::BoatPolygon> hulls;
            for (const auto& polygon : record.identity.classGeometry.hullPolygonsMeters) {
                boat_geometry::BoatPolygon hull;
                for (const auto& point : polygon) hull.push_back({point.x, point.y});
                hulls.push_back(std::move(hull));
            }
            // Brings a compass angle into the turned frame of the track by taking off the wind
            // angle. The result is not reduced: 10 with a wind of 50 gives -40. A missing angle
            // stays missing.
            auto turned = [&](std::optional<double> deg) -> std::optional<double> {
                if (!deg) return std::nullopt;
                return *deg - request.windAngleDeg;
            };
            std::optional<boat_geometry::BoatLineSegment> start_segment;
            const bool past_cutoff = e.scene->startDistanceCutoffMs && anchor.timestampMs > *e.scene->startDistanceCutoffMs;
            for (const TrackWindowLineOverlay& line : context.lines) {
                if (!text::equals_ascii_ignoring_case(line.kind, "start")) continue;
                // Only the first start line in the scene counts, as the loop ends with it in
                // either case. Past the cutoff no segment is set, so the boat geometry is made
                // without one. The ends are turned like the track, so that they share a frame with
                // the anchor.
                if (!past_cutoff) {
                    const auto [ax, ay] = geo::rotate_point_f32(line.aX, line.aY, payload_reduce_360(request.windAngleDeg));
                    const auto [bx, by] = geo::rotate_point_f32(line.bX, line.bY, payload_reduce_360(request.windAngleDeg));
                    start_segment = boat_geometry::BoatLineSegment{ax, ay, bx, by};
                }
                break;
            }
            record.boatGeometry = boat_geometry::scene_geometry(hulls, {anchor.x, anchor.y}, turned(anchor.cogDeg),
                                                                turned(anchor.headingDeg), true, start_segment);
        }
        const std::vector<TrackRowRange> window_runs = payload_point_ranges(runs_of(window_cut));
        if (settings.showManeuverNumbers) {
            for (const TrackManeuverMarker& marker : e.scene->maneuvers) {
                if (!std::isfinite(marker.timestampMs)) continue;
                bool inside = false;
                for (const TrackRowRange& run : window_runs) {
                    const std::size_t a = static_cast<std::size_t>(run.start), b = static_cast<std::size_t>(run.end - 1);
                    // The marker must lie between the first and last time of one run. With runs
                    // over 0 to 10 s and 20 to 30 s, a marker at 15 s is dropped although it is
                    // inside the overall span. Runs hold at least one point, so end - 1 is a valid
                    // position.
                    if (marker.timestampMs >= window_cut.ts[a] && marker.timestampMs <= window_cut.ts[b]) inside = true;
                }
                if (!inside) continue;
                std::optional<TrackAnchor> at = boat_anchor_at(window_runs, window_cut, angles, values, marker.timestampMs,
                                                               static_cast<uint32_t>(log_index));
                if (!at) continue;
                // The setting picks one of two optional numbers. When it is missing the marker is
                // still shown, with an empty label.
                const std::optional<int64_t> number =
                    settings.maneuverNumberMetricMode == "loss" ? marker.lossLabel : marker.updistLabel;
                TrackPayloadPoint point;
                point.kind = "maneuver";
                point.label = number ? std::to_string(*number) : std::string();
                point.logIndex = log_index;
                point.timestampMs = marker.timestampMs;
                point.x = at->x;
                point.y = at->y;
                payload.overlays.maneuvers.push_back(std::move(point));
            }
        }
        if (board_gate) {
            // Port then starboard movements; a down and an up of one side less than a minute
            // apart form one mark, every other movement a mark of its own.
            std::vector<std::vector<const TrackWindowBoardMovement*>> groups;
            for (const char* side : {"P", "S"}) {
                std::vector<const TrackWindowBoardMovement*> moves;
                for (const TrackWindowBoardMovement& m : e.scene->boardMovements) {
                    if (m.side == side) moves.push_back(&m);
                }
                for (std::size_t k = 0; k < moves.size(); ++k) {
                    // Pairs neighbours on the same side: down at 0 s, up at 40 s and down at 90 s
                    // give one pair and one single. Stepping over the partner keeps a movement
                    // from being used twice. Two movements of the same direction do not pair, and
                    // neither do two that are a full 60000 ms apart.
                    if (k + 1 < moves.size() && moves[k]->isDown != moves[k + 1]->isDown &&
                        moves[k + 1]->timestampMs >= moves[k]->timestampMs &&
                        moves[k + 1]->timestampMs - moves[k]->timestampMs < 60000.0) {
                        groups.push_back({moves[k], moves[k + 1]});
                        ++k;
                    } else {
                        groups.push_back({moves[k]});
                    }
                }
            }
            // Ordered by the last movement of each mark. The stable sort keeps port before
            // starboard at equal times, as the groups were built in that order.
            std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
                return a.back()->timestampMs < b.back()->timestampMs;
            });
            std::vector<double> level_times;
            for (const auto& group : groups) {
                // A pair can be cut by the window: if only one movement lies in a run, the mark
                // shows that one alone. The mark stands at the time of the last movement kept, and
                // a group with none left gives no mark.
                std::vector<const TrackWindowBoardMovement*> kept;
                for (const TrackWindowBoardMovement* m : group) {
                    for (const TrackRowRange& run : window_runs) {
                        if (m->timestampMs >= window_cut.ts[static_cast<std::size_t>(run.start)] &&
                            m->timestampMs <= window_cut.ts[static_cast<std::size_t>(run.end - 1)]) {
                            kept.push_back(m);
                            break;
                        }
                    }
                }
                if (kept.empty()) continue;
                std::optional<TrackAnchor> at = boat_anchor_at(window_runs, window_cut, angles, values, kept.back()->timestampMs,
                                                               static_cast<uint32_t>(log_index));
                if (!at) continue;
                TrackPayloadBoardMark mark{log_index, kept.back()->timestampMs, at->x, at->y, kept.back()->side, {}};
                for (const TrackWindowBoardMovement* m : kept) mark.directions.push_back(m->isDown ? "down" : "up");
                payload.developerOverlay.boardMovements.push_back(std::move(mark));
            }
        }
        if (along && e.scene->valuesAlongTrackMetric && !e.scene->valuesAlongTrackMetric->empty()) {
            const std::vector<float>& series = *e.scene->valuesAlongTrackMetric;
            // The last element belongs to this log, because the level loop above has just added
            // its level 0. Ahead of that loop it would still be the previous log's.
            const RotatedTrackLod& display0 = drawn_level0_filter_cuts.back();
            const double gap = path_gap_threshold_ms(l0.ts);
            uint64_t run = 0;
            double distance = 0.0;
            for (std::size_t p = 0; p < display0.x.size(); ++p) {
                const bool finite = std::isfinite(display0.x[p]) && std::isfinite(display0.y[p]) && std::isfinite(display0.ts[p]);
                if (p > 0) {
                    const double dt = display0.ts[p] - display0.ts[p - 1];
                    // A point continues the distance when seq follows on, the step is at most the
                    // gap and both points are finite. If the earlier time is NaN, dt is NaN and
                    // the comparison fails, so that starts a new run too.
                    const bool joined = finite && display0.seq[p] == display0.seq[p - 1] + 1 && dt <= gap &&
                                        std::isfinite(display0.x[p - 1]) && std::isfinite(display0.y[p - 1]);
                    if (joined) {
                        // Metres along the track since the start of the run. It grows before the
                        // test for a value below, so points without a value still lengthen the way
                        // to the next one. For steps of 3 and 4 m the third point stands at 7.
                        distance += std::hypot(static_cast<double>(display0.x[p]) - display0.x[p - 1],
                                               static_cast<double>(display0.y[p]) - display0.y[p - 1]);
                    } else {
                        ++run;
                        distance = 0.0;
                    }
                }
                const int32_t row = display0.sourceIndex[p];
                if (!finite || row < 0 || static_cast<std::size_t>(row) >= series.size() ||
                    !std::isfinite(series[static_cast<std::size_t>(row)])) {
                    continue;
                }
                TrackPayloadValueAlongTrack value;
                value.x = display0.x[p];
                value.y = display0.y[p];
                value.timestampMs = display0.ts[p];
                value.sourceIndex = row;
                value.run = run;
                value.distanceM = distance;
                value.text = std::to_string(series[static_cast<std::size_t>(row)]);  // replaced when thinned
                along_candidates.push_back({value, log_index});
            }
        }
        // The hidden branch records its analysis the same way. Here the window cut is reused
        // unless the ranges were worked out apart for the segment winners.
        analyses.push_back({e.scene->identity, i,
                            analysis_copied ? payload_cut(cuts, e.buffers, *e.source, l0, l0,
                                                          payload_flat_i32(analysis_ranges), angle)
                                            : window_cut});
        // Level 0 over the full filter runs, for segment highlights, which may lie outside the
        // time window.
        filter_cuts.push_back(payload_cut(cuts, e.buffers, *e.source, l0, l0, payload_flat_i32(e.filter_runs), angle));
        drawn_angles.push_back(angles);
        drawn_values.push_back(&values);
        payload.logs.push_back(std::move(record));
        drawn_entries.push_back(&e);
        drawn_window_cuts.push_back(window_cut);
        level_points_per_log.push_back(std::move(level_points));
        report_operation_progress("prepared-track-log", id, i + 1, n);
    }

    // ---- frame ----------------------------------------------------------------------------
    report_operation_progress("preparing-track-frame");
    // The analyses and the payload records hold separate copies of the identity, so both are
    // filled. This has to come before the distance lines, which take their label from here.
    for (PayloadAnalysis& a : analyses) a.identity.teamNameAbbreviation = payload_team_label(a.identity, settings, team_labels);
    for (TrackPayloadLog& log : payload.logs) {
        log.identity.teamNameAbbreviation = payload_team_label(log.identity, settings, team_labels);
    }
    const double wind = request.windAngleDeg;
    auto turn = [&](double x, double y) -> std::pair<double, double> {
        const double a = std::isfinite(wind) ? payload_reduce_360(wind) : 0.0;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // Coordinates that are not finite or reach 1e8 in size become NaN, which
        // PayloadBoundsAccumulator ignores. The test is repeated after the turn because turning
        // can enlarge one coordinate: (9e7, 9e7) passes here but can come out near 1.27e8.
        if (!std::isfinite(x) || !std::isfinite(y) || !(std::fabs(x) < 1e8) || !(std::fabs(y) < 1e8)) return {nan, nan};
        const auto [rx, ry] = geo::rotate_point_f32(x, y, a);
        if (!std::isfinite(rx) || !std::isfinite(ry) || !(std::fabs(rx) < 1e8f) || !(std::fabs(ry) < 1e8f)) return {nan, nan};
        return {rx, ry};
    };
    auto line_overlay = [&](const TrackWindowLineOverlay& line) {
        TrackPayloadLine out;
        out.kind = line.kind;
        out.label = line.label;
        std::tie(out.aX, out.aY) = turn(line.aX, line.aY);
        std::tie(out.bX, out.bY) = turn(line.bX, line.bY);
        // Angle and length come from the turned ends, so the angle is relative to the wind: from
        // (0, 0) to (10, 10) it is 45 degrees and the length about 14.14. An end that turned into
        // NaN makes both NaN.
        out.biasAngleDeg = portable::atan2(out.bY - out.aY, out.bX - out.aX) * 180.0 / 3.14159265358979323846;
        out.lengthMeters = std::hypot(out.bX - out.aX, out.bY - out.aY);
        out.timestampMs = line.timestampMs;
        out.biasMeters = line.biasMeters;
        return out;
    };
    TrackPayloadOverlays& overlays = payload.overlays;
    for (const TrackWindowLineOverlay& line : context.lines) {
        // The split is between "gate" and the rest: a line of another kind goes with the start and
        // finish lines whatever its name.
        if (line.kind != "gate") {
            overlays.startFinishLines.push_back(line_overlay(line));
            continue;
        }
        if (settings.gateBiasMode == "hide") continue;
        TrackPayloadLine gate = line_overlay(line);
        if (line.biasMeters && std::isfinite(*line.biasMeters)) {
            const double b = *line.biasMeters;
            // Rounds halves away from zero on both sides: 2.5 gives 3 and -2.5 gives -3, where
            // floor(b + 0.5) alone would give -2. The cast to an integer turns a negative zero, as
            // from -0.3, into a plain 0 in the label.
            const double rounded = b < 0 ? -std::floor(-b + 0.5) : std::floor(b + 0.5);
            gate.label = "Gate bias " + std::to_string(static_cast<int64_t>(rounded)) + " m";
        }
        if (settings.gateBiasMode == "auto" && line.timestampMs && std::isfinite(*line.timestampMs)) {
            // In auto mode the gate shows for 180000 ms, three minutes, on either side of its
            // time. Other modes, and a gate without a time, set no limits.
            gate.visibleFromTsMs = *line.timestampMs - 180000.0;
            gate.visibleToTsMs = *line.timestampMs + 180000.0;
        }
        overlays.gateLines.push_back(std::move(gate));
    }
    for (const TrackWindowReachStart& reach : context.reachStarts) {
        TrackWindowReachStart out = reach;
        std::tie(out.m1X, out.m1Y) = turn(reach.m1X, reach.m1Y);
        std::tie(out.greenX, out.greenY) = turn(reach.greenX, reach.greenY);
        overlays.reachStarts.push_back(out);
    }
    overlays.roundingCuts = context.roundingCuts;
    auto mark_to_window = [&](const TrackWindowPointOverlay& mark) {
        TrackPayloadPoint out;
        out.kind = mark.kind;
        out.label = mark.label;
        out.color = mark.color;
        std::tie(out.x, out.y) = turn(mark.x, mark.y);
        return out;
    };
    for (const TrackWindowBoundaryOverlay& boundary : context.xmlBoundaries) {
        std::vector<TrackPayloadPoint> points;
        for (const TrackWindowPointOverlay& point : boundary.points) points.push_back(mark_to_window(point));
        overlays.xmlBoundaries.push_back(std::move(points));
    }
    for (const TrackWindowPointOverlay& mark : context.xmlMarks) overlays.xmlMarks.push_back(mark_to_window(mark));
    if (context.startTimeMs && std::isfinite(*context.startTimeMs)) {
        for (int k = 10; k >= 1; --k) {
            // Ten intervals of one second that touch: k = 10 covers 10000 to 9000 ms before the
            // start and k = 1 the last second, each with its number as text.
            overlays.startCountdown.push_back({*context.startTimeMs - k * 1000.0, *context.startTimeMs - (k - 1) * 1000.0,
                                               std::to_string(k)});
        }
    }

    // Content bounds.
    for (const TrackWindowReachStart& reach : overlays.reachStarts) {
        bounds.add(reach.m1X, reach.m1Y);
        bounds.add(reach.greenX, reach.greenY);
    }
    if (request.autoFrame.includeStartLine) {
        for (const TrackPayloadLine& line : overlays.startFinishLines) {
            if (text::equals_ascii_ignoring_case(line.kind, "start")) {
                bounds.add(line.aX, line.aY);
                bounds.add(line.bX, line.bY);
            }
        }
    }
    // With no finite point anywhere the box is two metres square around the origin, so the camera
    // does not have to work with NaN.
    TrackPayloadBox content = bounds.seen ? TrackPayloadBox{bounds.minX, bounds.maxX, bounds.minY, bounds.maxY}
                                          : TrackPayloadBox{-1.0, 1.0, -1.0, 1.0};
    if (std::isfinite(request.autoFrame.paddingMeters) && request.autoFrame.paddingMeters > 0) {
        const double pad = request.autoFrame.paddingMeters;
        // The padding goes on each side, so [0, 100] with 50 m becomes [-50, 150]. A fit to
        // highlights replaces this box later, and its padding with it.
        content = {content.minX - pad, content.maxX + pad, content.minY - pad, content.maxY + pad};
    }

    // Distance lines from the boats' along-wind positions.
    double progress = 0.0;
    for (const PayloadAnalysis& a : analyses) {
        const FinitePointRuns& runs = runs_of(a.level);
        if (runs.runs.empty()) continue;
        const TrackPointRun& first = runs.runs.front();
        const TrackPointRun& last = runs.runs.back();
        // Adds up how far each analysed track moved along y between its first and last finite
        // point, hidden logs included. The sign of the sum tells which way the fleet sails: +300
        // and -100 give 200, so direction 1. A sum of zero counts as positive.
        progress += static_cast<double>(a.level.y[last.start + last.count - 1]) - a.level.y[first.start];
    }
    const double direction = progress >= 0 ? 1.0 : -1.0;
    std::vector<TrackLastPoint> positions;
    for (const PayloadAnalysis& a : analyses) {
        if (const std::optional<double> y = last_point_y(a.level, runs_of(a.level))) {
            positions.push_back({a.identity.logId, a.index, *y});
        }
    }
    std::optional<std::string> leader;
    {
        double best = -std::numeric_limits<double>::infinity();
        for (const TrackLastPoint& p : positions) {
            const double v = direction * p.y;
            // Multiplying by the direction makes the furthest boat the largest value: with
            // direction -1, y = -500 counts as 500 and beats -300. On a tie the earlier log stays
            // leader. The test for no leader yet lets the first position in whatever its value.
            if (!leader || v > best) {
                best = v;
                leader = p.logId;
            }
        }
    }
    if (settings.showDistanceLines) {
        for (const TrackPayloadLog& log : payload.logs) {
            if (!log.boatAnchor) continue;
            const std::string& id = log.identity.logId;
            // The leader can be a hidden log, which has no payload record. With the scope set to
            // the leader there is then no distance line at all.
            const bool listed = settings.distanceLineScope == "leader"
                                    ? leader && *leader == id
                                    : std::any_of(positions.begin(), positions.end(),
                                                  [&](const TrackLastPoint& p) { return p.logId == id; });
            if (!listed) continue;
            TrackPayloadLine line;
            line.kind = "distance";
            line.label = log.identity.teamNameAbbreviation;
            line.logIndex = log.boatAnchor->logIndex;
            // Spans the padded content box as it is here, before a fit to highlights may change
            // it.
            line.aX = content.minX;
            line.bX = content.maxX;
            line.aY = line.bY = log.boatAnchor->y;
            line.timestampMs = log.boatAnchor->timestampMs;
            line.lengthMeters = content.maxX - content.minX;
            line.isLeader = leader && *leader == id;
            overlays.distanceLines.push_back(std::move(line));
        }
    }
    {
        std::vector<progress_gaps::ProgressRow> rows;
        for (std::size_t k = 0; k < payload.logs.size(); ++k) {
            const TrackPayloadLog& log = payload.logs[k];
            if (!log.boatAnchor) continue;
            // The leader mark is read from the lines just made, so with distance lines switched
            // off no row has it. The comparison with k works because a line carries the payload
            // index of its boat's anchor.
            const bool leader_line = std::any_of(overlays.distanceLines.begin(), overlays.distanceLines.end(),
                                                 [&](const TrackPayloadLine& l) { return l.logIndex == k && l.isLeader; });
            rows.push_back({static_cast<uint32_t>(k), log.boatAnchor->y, log.fleetRole == "focus", leader_line});
        }
        for (const progress_gaps::ProgressGap& gap :
             progress_gaps::progress_gaps(rows, payload.logs.size(), !overlays.distanceLines.empty())) {
            overlays.progressGaps.push_back({gap.firstLogIndex, gap.secondLogIndex, gap.meters, gap.label});
        }
    }

    if (settings.showSegmentWinners && request.segmentWinnerMode != "none") {
        std::vector<SegmentWinnerLogInput> inputs;
        std::map<std::string, const TrackLegPhases*> leg_map;
        double min_y = std::numeric_limits<double>::infinity(), max_y = -min_y;
        for (const PayloadAnalysis& a : analyses) {
            inputs.push_back({a.identity.logId, a.index, &a.level});
            // One range of y for all analysed logs, hidden ones too, so that the segments are cut
            // at the same heights for each of them.
            for (std::size_t p = 0; p < a.level.y.size() && p < a.level.x.size(); ++p) {
                if (!std::isfinite(a.level.x[p]) || !std::isfinite(a.level.y[p])) continue;
                min_y = std::min<double>(min_y, a.level.y[p]);
                max_y = std::max<double>(max_y, a.level.y[p]);
            }
        }
        for (const PreparedEntry& e : entries) {
            if (e.scene != nullptr && e.log != nullptr) leg_map.emplace(e.log->logId, &e.scene->segmentWinnerContext);
        }
        // Maps to the payload's own index, so hidden logs are absent here even though they take
        // part as inputs.
        std::map<std::string, uint64_t> payload_index;
        for (std::size_t k = 0; k < payload.logs.size(); ++k) payload_index.emplace(payload.logs[k].identity.logId, k);
        // The limits are still infinite when no analysed log has a finite point, and the winners
        // are then left empty.
        if (std::isfinite(min_y) && std::isfinite(max_y)) {
            overlays.segmentWinners = segment_winners(inputs, settings.segmentWinnersSegmentCount, min_y, max_y,
                                                      request.segmentWinnerMode, leg_map, short_labels, payload_index);
        }
    }

    // Podium: every drawn log with evidence; average VMG unless a coverage basis applies.
    {
        std::vector<const TrackLegPodiumScope*> evidence;
        for (const PreparedEntry* e : drawn_entries) evidence.push_back(&e->scene->podiumEvidence);
        // Starts from whether there is evidence, since "all are prestart" would otherwise hold for
        // an empty list.
        bool all_prestart = !evidence.empty(), any_rounding = false, any_race = false, any_leg = false;
        for (const TrackLegPodiumScope* s : evidence) {
            all_prestart = all_prestart && s->selectionKind == "prestart";
            any_rounding = any_rounding || s->selectionKind == "rounding_distance";
            any_race = any_race || s->selectionKind == "complete_race" || s->selectionKind == "incomplete_race";
            any_leg = any_leg || s->selectionKind == "complete_leg";
        }
        std::string basis = "average_vmg", reason = "vmg_unavailable";
        // The order of the branches is a ranking: one log with a rounding selection puts the whole
        // podium on that basis, even if others have a complete leg or race. `reason` is prepared
        // here but reported only if some drawn log cannot be ranked.
        if (evidence.empty()) {
        } else if (all_prestart) {
            basis = reason = "prestart_only";
        } else if (any_rounding) {
            basis = "rounding_elapsed";
            reason = "rounding_cut_coverage_unavailable";
        } else if (any_race) {
            basis = "race_elapsed";
            reason = "race_finish_coverage_unavailable";
        } else if (any_leg) {
            basis = "leg_elapsed";
            reason = "leg_boundary_coverage_unavailable";
        }
        std::optional<std::string> target_race, target_leg;
        uint64_t target_count = 0;
        if (basis == "race_elapsed") {
            // The first drawn log with race evidence decides which race is ranked. The target then
            // rises to the largest phase count seen in it: with counts of 5 and 7 it becomes 7,
            // and the log with 5 phases is not compared, as it covers less of the race.
            for (const TrackLegPodiumScope* s : evidence) {
                if (s->selectionKind == "incomplete_race" || s->selectionKind == "complete_race") {
                    target_race = s->raceId;
                    target_count = s->phaseCount;
                    break;
                }
            }
            for (const TrackLegPodiumScope* s : evidence) {
                if ((s->selectionKind == "incomplete_race" || s->selectionKind == "complete_race") && s->raceId == target_race) {
                    target_count = std::max(target_count, s->phaseCount);
                }
            }
        } else if (basis == "leg_elapsed") {
            // As for races, the first complete leg in drawing order sets the race and leg the
            // others must match.
            for (const TrackLegPodiumScope* s : evidence) {
                if (s->selectionKind == "complete_leg") {
                    target_race = s->raceId;
                    target_leg = s->legId;
                    break;
                }
            }
        }
        // Holds pointers into payload.logs and references to the cuts, which no longer grow or
        // move at this stage.
        struct Candidate {
            const TrackPayloadLog* log;
            uint64_t index;
            double value;
            const RotatedTrackLod* level;
        };
        std::vector<Candidate> candidates;
        for (std::size_t k = 0; k < drawn_entries.size(); ++k) {
            const TrackLegPodiumScope& s = drawn_entries[k]->scene->podiumEvidence;
            const RotatedTrackLod& level = drawn_window_cuts[k];
            const FinitePointRuns& runs = runs_of(level);
            if (runs.runs.empty()) continue;
            // The last point of the last finite run. A log with no such point is not ranked,
            // whatever its evidence says.
            const std::size_t last = runs.runs.back().start + runs.runs.back().count - 1;
            if (!std::isfinite(level.x[last]) || !std::isfinite(level.y[last]) || !std::isfinite(level.ts[last])) continue;
            std::optional<double> value;
            if (basis == "leg_elapsed") {
                if (s.selectionKind == "complete_leg" && s.raceId == target_race && s.legId == target_leg) value = s.elapsedMs;
            } else if (basis == "race_elapsed") {
                if (s.selectionKind == "complete_race" && s.raceId == target_race && s.phaseCount == target_count) value = s.elapsedMs;
            } else if (basis == "rounding_elapsed") {
                if (s.selectionKind == "rounding_distance") value = s.elapsedMs;
            } else {
                // Both the VMG and the prestart basis take the average VMG. An elapsed basis
                // leaves `value` empty for a log whose evidence covers something else, and that
                // log is dropped below.
                value = s.averageVmg;
            }
            if (!value || !std::isfinite(*value)) continue;
            candidates.push_back({&payload.logs[k], k, *value, &level});
        }
        // A higher VMG is better, while of elapsed times the shorter is. The two directions have
        // to match the choice of value above.
        const bool descending = basis == "average_vmg" || basis == "prestart_only";
        std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
            if (a.value != b.value) return descending ? a.value > b.value : a.value < b.value;
            // Equal values are ordered by team name and then log id, so the ranks do not depend on
            // the order the logs came in.
            if (a.log->identity.teamName != b.log->identity.teamName) return a.log->identity.teamName < b.log->identity.teamName;
            return a.log->identity.logId < b.log->identity.logId;
        });
        overlays.podiumBasis = basis;
        if (candidates.size() < evidence.size()) overlays.podiumUnavailableReason = reason;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            // Shifts the preferred places by rank so that neighbours do not share them: rank 1
            // uses 0.50, 0.22 and 0.78, rank 2 uses 0.55, 0.27 and 0.83, rank 3 uses 0.60, 0.32
            // and 0.88, and rank 4 starts over.
            const double b = static_cast<double>(k % 3) * 0.05;
            std::vector<double> fractions = {0.5 + b, 0.22 + b, 0.78 + b};
            for (int j = 1; j <= 39; ++j) {
                const double f = j / 40.0;
                // Adds the fortieths after the preferred places, leaving out those already listed.
                // For rank 1 that is 20/40 = 0.5, so 3 + 38 = 41 places result. The tolerance is
                // there because sums such as 0.5 + 0.05 need not equal 22/40 bit for bit.
                if (std::none_of(fractions.begin(), fractions.end(), [&](double g) { return std::fabs(g - f) < 1e-9; })) {
                    fractions.push_back(f);
                }
            }
            std::string name = payload_trim(candidates[k].log->identity.teamName);
            if (name.empty()) name = payload_trim(candidates[k].log->identity.title);
            if (name.empty()) name = "Unnamed";
            const RotatedTrackLod& level = *candidates[k].level;
            for (const TrackFractionPoint& point : points_at_track_fractions(level, runs_of(level), fractions)) {
                // The stored rank is capped at 255 to fit its byte, while the text keeps the full
                // number. One entry is made per place, so a log appears here many times under the
                // same rank.
                overlays.podium.push_back({static_cast<uint8_t>(std::min<std::size_t>(k + 1, 255)), candidates[k].index,
                                           candidates[k].log->identity.logId, point.ts, point.x, point.y,
                                           "Rank " + std::to_string(k + 1) + ": " + name});
            }
        }
    }

    // Segment highlights of the workspace, and the fit to them.
    PayloadBoundsAccumulator highlight_bounds;
    for (std::size_t k = 0; k < payload.logs.size(); ++k) {
        const std::string& id = payload.logs[k].identity.logId;
        std::optional<std::vector<TrackRowRange>> filter_point_runs;  // found at the log's first highlight
        for (const TrackWindowSegmentHighlight& h : request.workspaceOverlays.segmentHighlights) {
            if (h.logId != id || !std::isfinite(h.startTs) || !std::isfinite(h.endTs) || h.endTs < h.startTs) continue;
            // Found on the first matching highlight and reused for the rest, so logs without
            // highlights cost nothing here.
            if (!filter_point_runs) filter_point_runs = payload_point_ranges(runs_of(filter_cuts[k]));
            const std::vector<TrackRowRange>& runs = *filter_point_runs;
            std::vector<TrackRunEnds> ends;
            // Limits each finite run to the time span of the highlight. Runs without ends in it
            // drop out, so a highlight across a break in the track yields several paths.
            for (const auto& end : run_end_anchors(runs, filter_cuts[k], drawn_angles[k], *drawn_values[k], h.startTs, h.endTs)) {
                if (end) ends.push_back(*end);
            }
            TrackPayloadSegmentHighlight out{k, h.startTs, h.endTs, {}};
            for (const auto& path : selected_path_points(ends, filter_cuts[k])) {
                std::vector<TrackPayloadMapPoint> points;
                for (const auto& [x, y] : path) {
                    points.push_back({x, y});
                    highlight_bounds.add(x, y);
                }
                if (!points.empty()) out.paths.push_back(std::move(points));
            }
            if (!out.paths.empty()) overlays.segmentHighlights.push_back(std::move(out));
        }
    }
    // Fitting needs at least one highlighted point. If the request asks for it but nothing was
    // found, the normal content box stays and the payload reports the fit as off.
    const bool fit_highlights = request.workspaceOverlays.fitSegmentHighlights && highlight_bounds.seen;
    overlays.fitSegmentHighlights = fit_highlights;
    if (fit_highlights) content = {highlight_bounds.minX, highlight_bounds.maxX, highlight_bounds.minY, highlight_bounds.maxY};

    double longest = 0.0;
    for (const TrackPayloadLog& log : payload.logs) {
        if (log.identity.classGeometry.lengthM > 0) longest = std::max(longest, log.identity.classGeometry.lengthM);
    }
    // Passes twice the longest boat length, at least 1: a longest hull of 12 m gives 24, and logs
    // without a length give 1. The content box must be final by now.
    payload.camera = frame_camera(request, content, std::max(1.0, 2.0 * longest), fit_highlights);
    payload.grid = frame_grid(payload.camera);
    {
        std::vector<uint64_t> per_level(kTrackLevelCount, 0);
        for (const TrackPayloadLog& log : payload.logs) {
            for (const TrackPayloadLevel& level : log.lods) {
                // Adds up the points of the same level number over the drawn logs, so the level
                // can be chosen against a budget for the whole window. Numbers beyond the known
                // levels are left out of the sum.
                if (level.lod < per_level.size()) per_level[level.lod] += level.pointCount;
            }
        }
        payload.lod.pointBudget = request.pointBudget;
        // Depends on the camera's scale, so it has to come after the camera is set.
        payload.lod.recommendedLod =
            recommended_level(payload.camera.pixelsPerMeter, request.pointBudget, per_level, !payload.logs.empty());
        payload.lod.epsilonMeters = level_tolerance_m(static_cast<int32_t>(payload.lod.recommendedLod));
    }
    if (along) {
        const presentation::TrackPresentationRendering& rendering = presentation::track_presentation_contract().rendering;
        const double d = settings.valuesAlongTrackDensityPercent;
        // Moves between the two spacings by ratio, not by difference: 0 percent gives the sparse
        // spacing, 100 the crowded one, and 50 their geometric mean.
        const double pixels = rendering.sparseSpacingPx * std::pow(rendering.crowdedSpacingPx / rendering.sparseSpacingPx, d / 100.0);
        // Half the pixel spacing in metres, rounded down to a power of two: 100 px at 0.5 px per
        // metre gives 100, so 64 m. Small changes of zoom mostly keep the same step, and a finer
        // step splits the cells instead of moving them. The lower limit on the scale avoids a
        // division by zero.
        const double spacing = std::exp2(std::floor(std::log2(pixels * 0.5 / std::max(payload.camera.pixelsPerMeter, 1e-9))));
        const TrackWindowMetricFormatting& f = *context.valuesAlongTrackFormatting;
        std::optional<std::pair<uint64_t, std::pair<uint64_t, int64_t>>> previous;
        for (PayloadValueCandidate& candidate : along_candidates) {
            const double q = std::floor(candidate.value.distanceM / spacing);
            const int64_t cell = q < 0 || !std::isfinite(q) ? 0 : static_cast<int64_t>(q);
            const auto key = std::make_pair(candidate.log_index, std::make_pair(candidate.value.run, cell));
            // Keeps the first candidate of each cell: with 64 m, distances of 60, 63, 65 and 130
            // fall in cells 0, 0, 1 and 2, so 63 is dropped. Comparing with the previous key is
            // enough because candidates come in order of log, run and distance.
            if (previous && *previous == key) continue;
            previous = key;
            // The final text is made only for the values that are kept. The candidate's log index
            // also finds the entry here, since drawn_entries runs in step with payload.logs.
            const std::vector<float>& series = *drawn_entries[candidate.log_index]->scene->valuesAlongTrackMetric;
            candidate.value.text =
                payload_value_text(series[static_cast<std::size_t>(candidate.value.sourceIndex)], f.units, f.digits);
            payload.logs[candidate.log_index].valuesAlongTrack.push_back(candidate.value);
        }
    }
    payload.mapUnderlay = frame_map_underlay(settings, context.mapProjection, payload.camera, request.viewport);
    payload.colorFormatting = context.colorFormatting;
    if (settings.percentileColoringEnabled) {
        const uint64_t shades = std::clamp<uint64_t>(settings.percentileShades, 3, 20);
        payload.colorFormatting.paletteColors = palette_colors(settings.percentilePalette, shades);
        // Edges and ticks are in the units of one pool, so they are filled only for the fleet
        // pool. When each log is ranked in its own there is no common scale, and the scene's
        // values are cleared instead of being left beside a new palette.
        payload.colorFormatting.paletteEdges.clear();
        payload.colorFormatting.paletteTicks.clear();
        if (fleet_scope) {
            payload.colorFormatting.paletteEdges = shade_breakpoints(fleet_pool, shades);
            for (const LegendStop& stop : legend_stops(fleet_pool, lower_better)) {
                payload.colorFormatting.paletteTicks.push_back(stop.value);
            }
        }
    }
    const bool developer_purpose = purpose == "settled" || purpose == "interactive-time";
    // Either switch turns the overlay on, but the lines below need the main one: with board
    // movements alone the overlay is enabled and holds marks without lines.
    payload.developerOverlay.enabled =
        developer_purpose && (request.developerOverlay.enabled || request.developerOverlay.boardMovementsEnabled);
    if (developer_purpose && request.developerOverlay.enabled) {
        for (const TrackWindowLineOverlay& line : context.developerLines) payload.developerOverlay.lines.push_back(line_overlay(line));
    }

    payload.generation = request.generation;
    payload.purpose = purpose;
    payload.sessionRevision = context.sessionRevision;
    payload.selectionRevision = context.selectionRevision;
    payload.fleetRoleRevision = scope.revision;
    payload.windRevision = request.revisions.windRevision.value_or(0);
    payload.settingsRevision = request.revisions.settingsRevision;
    payload.geometryRevision = geometry->geometry_key;
    payload.frame = geometry->coordinate_space;
    // The angle is reduced to [0, 360) for the reader; one that is not finite is passed on
    // unchanged.
    payload.windAngleDeg = std::isfinite(wind) ? payload_reduce_360(wind) : wind;
    payload.windLabel = context.windLabel;
    payload.windPresentation = context.windPresentation;
    payload.viewport = {request.viewport.widthPx, request.viewport.heightPx, request.viewport.scaleFactor};
    payload.timeWindow = {from_ts, to_ts};
    payload.segmentWinnerMode = request.segmentWinnerMode;
    payload.settings = settings;
    payload.valuesAlongTrackFormatting = context.valuesAlongTrackFormatting;
    payload.valueFormatting = context.valueFormatting;
    // Read before the move in the next line, after which the size of `packed` could no longer be
    // relied on.
    payload.packedByteLength = packed.size();
    return TrackWindowPayloadResult{std::move(payload), std::move(packed)};
}

}  // namespace

// Leaves the context untouched, so the caller can use it again for another request.
TrackWindowPayloadOutcome prepare_track_window_payload(TrackPreparedStore& store, const TrackWindowRequest& request,
                                                       const TrackWindowSceneContext& context,
                                                       TrackColorRankCache* rank_memo) {
    return prepare_payload(store, request, context, rank_memo, nullptr);
}

TrackWindowPayloadOutcome prepare_track_window_payload(TrackPreparedStore& store, const TrackWindowRequest& request,
                                                       TrackWindowSceneContext&& context,
                                                       TrackColorRankCache* rank_memo) {
    // Passes the same object twice, once to read and once as the one whose colour series may be
    // let go. This lowers the peak memory, but the context should not be used for another request
    // afterwards.
    return prepare_payload(store, request, context, rank_memo, &context);
}

}  // namespace tillerwise::core::track::window

namespace tillerwise::core::track {

window::TrackWindowPayloadOutcome TrackWindowStore::prepare_window_payload(const window::TrackWindowRequest& request,
                                                                           const window::TrackWindowSceneContext& context) {
    // color_ranks_ belongs to the store and lasts between calls, so a request whose colour inputs
    // have not changed can reuse its pools and ranks.
    return window::prepare_track_window_payload(prepared_, request, context, &color_ranks_);
}

window::TrackWindowPayloadOutcome TrackWindowStore::prepare_window_payload(const window::TrackWindowRequest& request,
                                                                           window::TrackWindowSceneContext&& context) {
    // The std::move is needed because a named parameter counts as an lvalue: without it the const
    // overload would be chosen and the colour series kept to the end.
    return window::prepare_track_window_payload(prepared_, request, std::move(context), &color_ranks_);
}

}  // namespace tillerwise::core::track
