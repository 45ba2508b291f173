/*
 * Turns a tuning request into one JSON result and supplies the small calculations used along the
 * way. prepare_tuning_runs checks the request, loads the needed columns and reduces each log to a
 * TuningSource of filtered points in time order. It then stops at an inventory, scans the partners
 * for candidates, or previews one interval. The boat length and policy must be settled before the
 * last two, since both take them as input. An error returns at once with a message and no partial
 * result.
 */
#include "analyses/tuning_runs/tuning_runs.hpp"

#include "json/record.hpp"
#include "log_integrity/log_integrity.hpp"
#include "model/column_helpers.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "model/source_fingerprint.hpp"
#include "sailing_class/sailing_class.hpp"
#include "text/number_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tillerwise::core::analyses::tuning_runs {

using namespace model;

namespace {

using json::Value;

// The order must match the structured binding in build_tuning_source, which names the columns by
// position. build_sources uses the same list to choose what to hydrate.
constexpr std::array<std::string_view, 10> kTuningColumnKeys = {
    "ts", "lat", "lon", "sog", "cog", "race", "heel", "sailgp_race", "trk_race_num_unk", "trk_race_num"};

Err<std::string> tuning_fail(std::string_view message) { return Err{std::string(message)}; }

// A missing column becomes NaN for the full log length, so callers can index every column by row
// and treat a missing column like missing values.
std::vector<double> tuning_column_or_nan(const ResidentLeanLog& log, std::string_view key) {
    const ResidentMetricColumn* column = log.metric_by_key(key);
    if (column == nullptr) return std::vector<double>(log.length, std::numeric_limits<double>::quiet_NaN());
    return collect_column_values_or_nan(*column, 0, log.length);
}

// Rounds to a whole number and gives 88 the same result as 0, so rows with either code compare as
// the same section.
double race_number_of_code(double value) {
    const double r = std::round(value);
    return r == 88.0 ? 0.0 : r;
}

double tracker_race_number(double value) {
    // Keeps the last two digits without the sign: 1203 gives 3, and -1288 gives 88, which then
    // becomes 0.
    const double r = std::fmod(std::fabs(std::round(value)), 100.0);
    return r == 88.0 ? 0.0 : r;
}

// Two straight segments that meet at b when s is 0.5, with a at 0 and c at 1. For 90, 60, 30 and s
// = 0.25 the result is 90 - 30 * 0.5 = 75.
double lerp_policy(double s, double a, double b, double c) {
    return s <= 0.5 ? a + (b - a) * (s / 0.5) : b + (c - b) * ((s - 0.5) / 0.5);
}

}  // namespace

std::string default_wind() { return "set"; }
std::string default_scope() { return "time-selection"; }

// fmod keeps the sign of its input, so negative remainders are lifted by a full turn before the
// shift back. 190 gives -170, and 180 gives -180.
double wrap180(double x) {
    double r = std::fmod(x + 180.0, 360.0);
    if (r < 0) r += 360.0;
    return r - 180.0;
}

double haversine_m(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    const double p1 = lat1 * kRad, p2 = lat2 * kRad;
    const double dp = p2 - p1, dl = (lon2 - lon1) * kRad;
    const double s = std::sin(dp / 2), t = std::sin(dl / 2);
    const double h = s * s + std::cos(p1) * std::cos(p2) * t * t;
    // The factor is the Earth's mean diameter in metres. The cap at 1.0 matters for nearly
    // opposite points, where rounding could push the root above 1 and make asin return NaN.
    return 12742000.0 * std::asin(std::min(1.0, std::sqrt(h)));
}

// Takes a copy because nth_element reorders it. For an even count it returns the upper of the two
// middle values, not their mean: 1, 2, 3, 4 gives 3. Empty input gives NaN.
double median_of(std::vector<double> values) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    return values[mid];
}

// Trims spaces and tabs, then accepts finite numbers. Callers must deal with "all" first, since it
// is not a number.
std::optional<double> selected_race_number(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    const std::optional<double> v = text::parse_double(text.substr(b, e - b));
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// A higher sensitivity loosens all four limits: 0 asks for 90 seconds within 10 lengths, and 1 for
// 30 seconds within 40. Non-finite input counts as 0.5 and other values are clamped to 0 to 1. The
// remaining policy fields keep their defaults.
TuningPolicy tuning_policy_for_sensitivity(double sensitivity) {
    const double s = std::clamp(std::isfinite(sensitivity) ? sensitivity : 0.5, 0.0, 1.0);
    TuningPolicy p;
    p.minimum_seconds = lerp_policy(s, 90, 60, 30);
    p.maximum_lengths = lerp_policy(s, 10, 20, 40);
    p.cog_difference_deg = lerp_policy(s, 5, 10, 15);
    p.relative_speed_difference = lerp_policy(s, 0.10, 0.15, 0.25);
    return p;
}

Value policy_value(const TuningPolicy& p) {
    Value v = Value::object();
    v.set("version", Value::unsigned_integer(p.version));
    v.set("minimumSeconds", Value::floating(p.minimum_seconds));
    v.set("maximumLengths", Value::floating(p.maximum_lengths));
    v.set("cogDifferenceDeg", Value::floating(p.cog_difference_deg));
    v.set("relativeSpeedDifference", Value::floating(p.relative_speed_difference));
    v.set("minimumLateralLengths", Value::floating(p.minimum_lateral_lengths));
    v.set("maximumRungLengths", Value::floating(p.maximum_rung_lengths));
    v.set("coverBaseLengths", Value::floating(p.cover_base_lengths));
    v.set("coverExpansionPerDownwindM", Value::floating(p.cover_expansion_per_downwind_m));
    return v;
}

// Rows that fail a check are dropped, not repaired, so an index into points is not a log row
// number. The columns should be hydrated first, as build_sources does.
Result<TuningSource> build_tuning_source(const ResidentLeanLog& log) {
    auto fingerprint = resident_source_fingerprint(log);
    if (!fingerprint) return Err{std::move(fingerprint).error()};
    TuningSource source;
    source.log_id = log.log_id;
    source.source_fingerprint = std::move(*fingerprint);
    source.resident_identity = log.handle_text;
    source.boat_class = log.metadata.sailing_class;
    source.original_file_name = log.metadata.original_file_name;
    source.revisions = json::encode_value(log.revisions);

    std::array<std::vector<double>, kTuningColumnKeys.size()> cols;
    for (std::size_t k = 0; k < kTuningColumnKeys.size(); ++k) cols[k] = tuning_column_or_nan(log, kTuningColumnKeys[k]);
    const auto& [ts, lat, lon, sog, cog, race, heel, sgp_race, trk_unk, trk] = cols;
    const bool sail_gp = log.metadata.is_sail_gp_csv;
    source.points.reserve(log.length);
    double last_ts = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < log.length; ++i) {
        const double t = ts[i], la = lat[i], lo = lon[i], s = sog[i], c = cog[i];
        if (!std::isfinite(t) || !std::isfinite(la) || !std::isfinite(lo) || !std::isfinite(s) || !std::isfinite(c)) {
            continue;
        }
        // Keeping strictly increasing times is what lets the binary search in wind_evidence work
        // and lets pair_scope read the coverage from the first and last points. Times 1000, 3000,
        // 2000, 4000 keep 1000, 3000 and 4000, and a repeated time is dropped too.
        if (std::fabs(la) > 90 || lo < -180 || lo > 180 || s < 0 || !(t > last_ts)) continue;
        TuningPoint p;
        p.ts_ms = t;
        p.lat = la;
        p.lon = lo;
        p.sog_kn = s;
        // Brings the course into 0 to below 360, so -10 becomes 350. The last test is needed
        // because adding 360 to a tiny negative remainder can round to exactly 360.
        p.cog_deg = std::fmod(c, 360.0);
        if (p.cog_deg < 0) p.cog_deg += 360.0;
        if (p.cog_deg >= 360.0) p.cog_deg = 0.0;
        // Chosen row by row: the first column with a finite value wins, and the sailgp_race column
        // counts only for logs flagged as SailGP CSV. If none has a value, race keeps its initial
        // value.
        if (sail_gp && std::isfinite(sgp_race[i])) p.race = race_number_of_code(sgp_race[i]);
        else if (std::isfinite(race[i])) p.race = race_number_of_code(race[i]);
        else if (std::isfinite(trk_unk[i])) p.race = tracker_race_number(trk_unk[i]);
        else if (std::isfinite(trk[i])) p.race = tracker_race_number(trk[i]);
        // A missing heel does not drop the row. The stored 0.0 is a placeholder, so heel_deg must
        // be read together with heel_valid.
        p.heel_valid = std::isfinite(heel[i]);
        p.heel_deg = p.heel_valid ? heel[i] : 0.0;
        source.points.push_back(p);
        last_ts = t;
    }
    return source;
}

Value source_value(const TuningSource& s) {
    Value v = Value::object();
    v.set("logId", Value::string(s.log_id));
    v.set("sourceFingerprint", Value::string(s.source_fingerprint));
    v.set("residentIdentity", Value::string(s.resident_identity));
    v.set("revisions", s.revisions);
    v.set("class", Value::string(s.boat_class));
    v.set("originalFileName", Value::string(s.original_file_name));
    // Counts the points that survived filtering, not the rows of the log.
    v.set("validRows", Value::unsigned_integer(s.points.size()));
    // A source may end up with no points, and front() or back() on an empty vector is undefined,
    // so the times are then left empty.
    v.set("fromTsMs", s.points.empty() ? Value() : Value::floating(s.points.front().ts_ms));
    v.set("toTsMs", s.points.empty() ? Value() : Value::floating(s.points.back().ts_ms));
    return v;
}

// Intersects the two boats' coverage with the selection. Coverage of 0 to 100 and 40 to 160 with a
// selection of 60 to 300 gives 60 to 100. There is no scope when either boat has no points or the
// overlap has no length.
std::optional<PairScope> pair_scope(const TuningSource& focus, const TuningSource& partner,
                                    const TuningRequest& request) {
    if (focus.points.empty() || partner.points.empty()) return std::nullopt;
    double from = std::max(focus.points.front().ts_ms, partner.points.front().ts_ms);
    double to = std::min(focus.points.back().ts_ms, partner.points.back().ts_ms);
    if (request.range_scope == "time-selection") {
        if (request.from_ts_ms) from = std::max(from, *request.from_ts_ms);
        if (request.to_ts_ms) to = std::min(to, *request.to_ts_ms);
    }
    if (!(to > from)) return std::nullopt;
    return PairScope{from, to};
}

// Sorts by start time and sweeps once, opening a new group when a candidate starts after
// everything before it has ended. Intervals 0-10, 5-20, 20-30 and 31-40 get groups 1, 1, 1, 2.
// Touching ends count as overlap, and members of a chain need not all overlap each other.
void assign_overlap_groups(std::vector<Value>& candidates) {
    auto num = [](const Value& c, std::string_view key) {
        const Value* v = c.find(key);
        return v != nullptr ? v->to_double() : 0.0;
    };
    auto text = [](const Value& c, std::string_view key) -> const std::string& {
        const Value* v = c.find(key);
        // Static because the lambda returns a reference, which would dangle if it referred to a
        // local string.
        static const std::string empty;
        return v != nullptr && v->is_string() ? v->as_string() : empty;
    };
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Value& a, const Value& b) {
        const double sa = num(a, "startMs"), sb = num(b, "startMs");
        if (sa != sb) return sa < sb;
        // The partner id breaks ties between equal starts, so the order does not depend on the
        // order in which partners were scanned.
        return text(a, "partnerLogId") < text(b, "partnerLogId");
    });
    double running = -std::numeric_limits<double>::infinity();
    uint64_t group = 0;
    for (Value& c : candidates) {
        const double start = num(c, "startMs");
        if (group == 0 || start > running) ++group;
        c.set("overlapGroup", Value::unsigned_integer(group));
        // Takes the maximum because a short candidate may end inside a longer one. After 0-100 and
        // 10-20, a candidate at 50 must still join the group.
        running = std::max(running, num(c, "endMs"));
    }
}

namespace {

// Reports the first problem found. Later code relies on these checks: pair_scope compares the
// scope text, and wind_evidence treats any mode other than "auto" as configured wind.
Status<std::string> validate_tuning_request(const CoreSession& session, const TuningRequest& r) {
    if (r.contract_name != kTuningRequestName || r.contract_version != 1) return tuning_fail("Unsupported tuning request");
    if ((r.range_scope != "time-selection" && r.range_scope != "whole-logs") ||
        (r.wind_mode != "auto" && r.wind_mode != "set") || !std::isfinite(r.sensitivity) || r.sensitivity < 0 ||
        r.sensitivity > 1) {
        return tuning_fail("Invalid tuning controls");
    }
    if (r.expected_revisions && !(*r.expected_revisions == session.revisions())) {
        return tuning_fail("Tuning sources changed; find runs again");
    }
    if (r.range_scope == "time-selection" &&
        (!r.from_ts_ms || !r.to_ts_ms || !std::isfinite(*r.from_ts_ms) || !std::isfinite(*r.to_ts_ms) ||
         !(*r.to_ts_ms > *r.from_ts_ms))) {
        return tuning_fail("Choose a nonempty Time selection");
    }
    if (r.wind_angle_deg && !std::isfinite(*r.wind_angle_deg)) return tuning_fail("Invalid wind direction");
    return unit;
}

// Adds the focus boat to the partners, then sorts and removes duplicates, so each log is loaded
// once even if it is named twice. The result is in id order, so the focus boat must be looked up
// by id and not by position.
Result<std::vector<TuningSource>> build_sources(CoreSession& session, const TuningRequest& r) {
    std::vector<std::string> ids = r.partner_log_ids;
    ids.push_back(r.focus_log_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<TuningSource> sources;
    for (const std::string& id : ids) {
        const std::optional<uint64_t> handle = session.handle_for_log_id(id);
        const ResidentLeanLog* log = handle ? session.log(*handle) : nullptr;
        if (log == nullptr) return tuning_fail("A tuning boat is no longer open");
        // Such a log is left out without an error. This can remove the focus boat itself, which
        // prepare_tuning_runs detects when it looks for it.
        if (log_integrity::metadata_ignores_large_time_gaps(json::encode_value(log->metadata))) continue;
        std::vector<MetricHydrationRef> refs;
        for (std::string_view key : kTuningColumnKeys) refs.push_back({*handle, std::string(key), std::nullopt});
        if (auto hydrated = session.ensure_logs_hydrated(refs); !hydrated) return Err{std::move(hydrated).error()};
        // Looks the log up again so that the code does not depend on the earlier pointer surviving
        // hydration.
        log = session.log(*handle);
        auto source = build_tuning_source(*log);
        if (!source) return Err{std::move(source).error()};
        sources.push_back(std::move(*source));
    }
    return sources;
}

}  // namespace

Result<Value> prepare_tuning_runs(CoreSession& session, const TuningRequest& request) {
    if (auto valid = validate_tuning_request(session, request); !valid) return Err{std::move(valid).error()};
    auto built = build_sources(session, request);
    if (!built) return Err{std::move(built).error()};
    // Refers into built, as focus does later, so built must stay alive and unchanged until the
    // function returns.
    const std::vector<TuningSource>& sources = *built;

    Value result = Value::object();
    result.set("contractName", Value::string(std::string(kTuningResultName)));
    result.set("contractVersion", Value::unsigned_integer(1));
    result.set("revisions", json::encode_value(session.revisions()));
    json::Array source_values;
    for (const TuningSource& s : sources) source_values.push_back(source_value(s));
    result.set("sources", Value::array(std::move(source_values)));
    result.set("request", json::encode_value(request));
    // Returns before the focus and length checks, so an inventory works even when the boat's class
    // is unknown and no length has been entered.
    if (request.source_inventory_only) {
        result.set("sourceInventoryOnly", Value::boolean(true));
        return result;
    }

    const auto focus_it = std::find_if(sources.begin(), sources.end(),
                                       [&](const TuningSource& s) { return s.log_id == request.focus_log_id; });
    if (focus_it == sources.end()) return tuning_fail("Choose a visible boat log, not a mark");
    const TuningSource& focus = *focus_it;
    auto resolution = sailing_class::resolve_sailing_class(focus.boat_class, std::nullopt, false);
    if (!resolution) return Err{std::move(resolution).error()};
    double length_m = 0;
    std::string length_source;
    // A known class takes precedence, and any typed length is then ignored.
    if (resolution->known && resolution->canonical_class_id != "unknown") {
        length_m = resolution->length_m;
        length_source = "canonical class geometry";
    } else {
        const std::optional<double>& typed = request.reference_length_m;
        // Besides catching typing errors, the lower bound keeps the length from being zero when
        // position_screen divides by it.
        if (!typed || !std::isfinite(*typed) || *typed < 0.5 || *typed > 100) {
            return tuning_fail("Unknown class: review and enter the selected boat length in metres");
        }
        length_m = *typed;
        length_source = "reviewed override";
    }
    const TuningPolicy policy = tuning_policy_for_sensitivity(request.sensitivity);

    json::Array scopes;
    json::Array evidence;
    std::vector<Value> candidates;
    const bool detection = !request.preview.has_value();
    for (const TuningSource& partner : sources) {
        if (partner.log_id == focus.log_id) continue;
        // A partner without overlap adds no scope but is still scanned in detection, so pairScopes
        // and pairEvidence can differ in length and must be matched by content, not by index.
        if (auto scope = pair_scope(focus, partner, request)) {
            Value s = Value::object();
            s.set("partnerLogId", Value::string(partner.log_id));
            s.set("fromTsMs", Value::floating(scope->from_ms));
            s.set("toTsMs", Value::floating(scope->to_ms));
            scopes.push_back(std::move(s));
        }
        if (detection) {
            PairScanResult scan = scan_pair_candidates(focus, partner, request, policy, length_m);
            for (Value& c : scan.candidates) candidates.push_back(std::move(c));
            evidence.push_back(std::move(scan.evidence));
        }
    }
    // Runs after all partners are scanned, because a group can span several partners, and before
    // the candidates are moved into the result. In a preview the list is empty and nothing
    // happens.
    assign_overlap_groups(candidates);
    // Stays an empty value during detection, so the result carries the preview key in both cases.
    Value preview;
    if (!detection) {
        auto built_preview = build_preview(session, sources, focus, request, policy, length_m);
        if (!built_preview) return Err{std::move(built_preview).error()};
        preview = std::move(*built_preview);
    }
    result.set("policy", policy_value(policy));
    result.set("referenceLengthM", Value::floating(length_m));
    result.set("lengthSource", Value::string(std::move(length_source)));
    result.set("referenceClass", Value::string(resolution->display_name));
    result.set("pairScopes", Value::array(std::move(scopes)));
    result.set("pairEvidence", Value::array(std::move(evidence)));
    result.set("candidates", Value::array(std::move(candidates)));
    result.set("preview", std::move(preview));
    result.set("diagnostics", Value::array());
    return result;
}

}  // namespace tillerwise::core::analyses::tuning_runs
