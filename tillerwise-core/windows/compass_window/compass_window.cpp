/*
 * Checks a log's recorded heading against its course over ground and returns the result as a
 * payload for display. A request is validated, the columns it needs are loaded, and each selected
 * row span is read in blocks whose rows become events and true-north samples for one run
 * collector. The collector's runs then feed the summaries, sectors, tack symmetry, verdict and
 * chart points. Wind is either one configured direction or a logged column, and it decides both
 * the sailing filter and whether symmetry is tried. Columns must be loaded before any bearing
 * channel is built, because the row loop reads them through plain pointers.
 */
#include "windows/compass_window/compass_window.hpp"

#include "bearing_reference/bearing_conversion.hpp"
#include "bearing_reference/source_metadata.hpp"
#include "json/writer.hpp"
#include "model/column_helpers.hpp"
#include "model/graph_window.hpp"
#include "model/hydration.hpp"
#include "model/metric_keys.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "windows/compass_window/compass_runs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace tillerwise::core::windows {

using namespace diagnostics;
using namespace model;

// Both defaults must stay among the values that validate_compass_request accepts.
std::string compass_window::default_scope() { return "whole-log"; }
std::string compass_window::default_mode() { return "all"; }

namespace {

using compass_window::compass_wrap180;
using compass_window::compass_wrap360;
using compass_window::CompassSample;

// Applies on both sides of an event, limits included. The reason text in prepare_compass_window
// spells out the same 15 seconds, so the two change together.
constexpr double kCompassNearManeuverMs = 15000;
// Also the size of the stack arrays in collect_compass_span. A span of 1200 rows is read as blocks
// of 512, 512 and 176.
constexpr std::size_t kCompassBlockRows = 512;

// Compared with normalized keys, so each entry must be written in normalized form. Taking the COG
// column as heading would compare it with itself and show no error at all.
constexpr std::array<std::string_view, 5> kCompassRefusedHeadingKeys = {"gps_cog_deg", "cog", "sog", "swd", "twd"};
// The order is the priority: the first key with a usable column wins, so keys that name a true
// heading come before the plain and magnetic ones.
constexpr std::array<std::string_view, 9> kCompassHeadingKeys = {
    "hdg_true", "heading_true", "heading_true_deg", "hdt", "hdg", "hdg_mag", "heading_deg", "heading", "magnetic_heading"};

// Normalizes its argument itself, so raw column keys and already normalized ones can both be
// passed.
bool compass_refused_heading_key(std::string_view key) {
    const std::string k = normalize_metric_key(key);
    return std::find(kCompassRefusedHeadingKeys.begin(), kCompassRefusedHeadingKeys.end(), k) !=
           kCompassRefusedHeadingKeys.end();
}

// Returns the text of the first rule broken, or nothing when the request can run. The code after
// it relies on these checks, for example on a finite wind angle and a point limit of at least 1.
std::optional<std::string> validate_compass_request(const CompassWindowRequest& r) {
    if (r.contract_name != kCompassWindowRequestContract || r.contract_version != 1) {
        return "Compass request must use TillerwiseCompassWindowRequest/v1";
    }
    if (text::trim_unicode_whitespace(r.log_id).empty()) return "Compass logId is required";
    if (r.range_scope != "whole-log" && r.range_scope != "current-selection") {
        return "Compass rangeScope must be whole-log or current-selection";
    }
    if (r.sailing_mode != "all" && r.sailing_mode != "upwind" && r.sailing_mode != "downwind") {
        return "Compass sailingMode must be all, upwind or downwind";
    }
    // The finite test is needed beside the limits: NaN compares false with both 0 and 100 and
    // would otherwise pass.
    if (!std::isfinite(r.minimum_speed_kn) || r.minimum_speed_kn < 0 || r.minimum_speed_kn > 100) {
        return "Compass minimumSpeedKn must be between 0 and 100 knots";
    }
    // No range is demanded, since the angle is wrapped before use: 725 becomes 5 and -10 becomes
    // 350.
    if (r.wind_angle_deg && !std::isfinite(*r.wind_angle_deg)) return "Compass windAngleDeg must be finite";
    if (r.max_points < 1 || r.max_points > kCompassMaxPoints) return "Compass maxPoints must be between 1 and 60000";
    return std::nullopt;
}

// The recorded heading column: the requested key alone, or the first default key whose column
// is recorded (a derived column only through the value or subset column of the same key).
const ResidentMetricColumn* resolve_compass_heading_column(const ResidentLeanLog& log,
                                                           const std::optional<std::string>& heading_key) {
    // A refused requested key leaves this list empty, so the result is no column rather than a
    // fall back to the default keys.
    std::vector<std::string> candidates;
    if (heading_key) {
        std::string k = normalize_metric_key(*heading_key);
        if (!compass_refused_heading_key(k)) candidates.push_back(std::move(k));
    } else {
        candidates.assign(kCompassHeadingKeys.begin(), kCompassHeadingKeys.end());
    }
    for (const std::string& candidate : candidates) {
        const ResidentMetricColumn* column = log.metric_by_key(candidate);
        // The key of the column found is tested as well as the candidate, so a candidate that
        // leads to a column with a refused key is passed over.
        if (column == nullptr || compass_refused_heading_key(column->key)) continue;
        if (column->source_kind != SourceKind::derived) return column;
        // With neither a value nor a subset column of this key, the loop goes on to the next
        // candidate. For a requested key there is no next one, and the result is null.
        if (const ResidentMetricColumn* value = log.metric_entry(SourceKind::value, candidate)) return value;
        if (const ResidentMetricColumn* subset = log.metric_entry(SourceKind::subset, candidate)) return subset;
    }
    return nullptr;
}

// Searches the whole serialized value in lower case, so a mention in a field name counts as much
// as one in a value.
bool wind_provenance_mentions_heading(const json::Value& provenance) {
    std::string text = json::to_text(provenance);
    for (char& c : text) c = text::to_lower_ascii(c);
    return text.find("heading") != std::string::npos || text.find("hdg") != std::string::npos;
}

// The times of the log's recorded events ("eventTs", else "htwTs"), ascending, without repeats.
std::vector<double> recorded_event_times(const ResidentLeanLog& log) {
    // Data of an unexpected shape is skipped piece by piece, and a log without usable events gives
    // an empty list, which turns the near-manoeuvre test off.
    std::vector<double> times;
    if (!log.maneuver_data || !log.maneuver_data->is_object()) return times;
    const json::Value* by_type = log.maneuver_data->find("eventsByType");
    if (by_type == nullptr || !by_type->is_object()) return times;
    for (const json::Member& member : by_type->members()) {
        if (!member.second.is_array()) continue;
        for (const json::Value& event : member.second.as_array()) {
            if (!event.is_object()) continue;
            const json::Value* ts = event.find("eventTs");
            // The second key is tried just when the first is absent. An event whose "eventTs" is
            // present but not a number is dropped.
            if (ts == nullptr) ts = event.find("htwTs");
            if (ts == nullptr || !ts->is_number()) continue;
            const double t = ts->to_double();
            if (std::isfinite(t)) times.push_back(t);
        }
    }
    // The binary search in collect_compass_span needs ascending order, and unique removes repeats
    // only when they are neighbours.
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    return times;
}

// How one bearing column turns into true north: its recorded reference and declination column.
struct CompassBearingChannel {
    // Rows of an unknown reference are not converted: for heading or COG they count as conversion
    // failures, for wind the sample goes on without a wind.
    enum class Reference : uint8_t { true_north, magnetic, unknown };
    const ResidentMetricColumn* column = nullptr;
    Reference reference = Reference::unknown;
    const ResidentMetricColumn* declination = nullptr;
};

// A recorded bearing source takes precedence over classifying the column by its key. A null column
// gives a channel with a null column and an unknown reference, so callers can build it before
// testing that the column exists.
CompassBearingChannel compass_bearing_channel(const ResidentLeanLog& log, const ResidentMetricColumn* column) {
    CompassBearingChannel channel;
    channel.column = column;
    if (column == nullptr) return channel;
    std::string reference;
    if (auto source = bearing_source_for_metric(log, column->key, column->key)) {
        reference = bearing_reference::normalize_bearing_reference(source->reference);
        if (source->declination_key) channel.declination = log.metric_by_key(*source->declination_key);
    } else {
        reference = std::string(classify_bearing_metric(column->key, column->key));
    }
    // Any other text, an empty one included, falls to unknown, so a reference is not assumed.
    channel.reference = reference == "true"       ? CompassBearingChannel::Reference::true_north
                        : reference == "magnetic" ? CompassBearingChannel::Reference::magnetic
                                                  : CompassBearingChannel::Reference::unknown;
    return channel;
}

// The declination key of a column's bearing source, when it names one.
std::optional<std::string> compass_declination_key(const ResidentLeanLog& log, std::string_view key) {
    auto source = bearing_source_for_metric(log, key, key);
    if (!source || !source->declination_key) return std::nullopt;
    return source->declination_key;
}

struct CompassPosition {
    const ResidentMetricColumn* lat = nullptr;
    const ResidentMetricColumn* lon = nullptr;
};

// A magnetic bearing at `row` in true degrees [0, 360), or nothing when it cannot be converted.
std::optional<double> convert_magnetic_to_true_north(const CompassBearingChannel& channel,
                                                     const CompassPosition& position, uint64_t row, double t,
                                                     double value) {
    // Declination and position are handed over as optionals that stay empty where the row has no
    // finite reading, leaving convert_bearing to tell whether the rest is enough.
    bearing_reference::BearingConversionRequest request;
    request.value_deg = value;
    request.source_reference = "magnetic";
    request.target_reference = "true";
    if (channel.declination != nullptr) request.declination_deg = channel.declination->has_finite_value_at(row);
    request.timestamp_ms = t;
    if (position.lat != nullptr) request.latitude_deg = position.lat->has_finite_value_at(row);
    if (position.lon != nullptr) request.longitude_deg = position.lon->has_finite_value_at(row);
    const bearing_reference::BearingConversionResult result = bearing_reference::convert_bearing(request);
    if (!result.available || !result.value_deg) return std::nullopt;
    // Adding a declination can leave the circle: 350 degrees with 15 degrees added is 365,
    // returned here as 5.
    return compass_wrap360(*result.value_deg);
}

// The bearing at `row` in true degrees [0, 360), or nothing when it cannot be converted.
inline std::optional<double> convert_sample_to_true_north(const CompassBearingChannel& channel,
                                                          const CompassPosition& position, uint64_t row, double t,
                                                          double value) {
    // A true bearing needs neither position nor declination, just the wrap, so 360 becomes 0.
    if (channel.reference == CompassBearingChannel::Reference::true_north) return compass_wrap360(value);
    if (channel.reference == CompassBearingChannel::Reference::unknown) return std::nullopt;
    return convert_magnetic_to_true_north(channel, position, row, t, value);
}

// The columns the row loop reads, in blocks.
struct CompassColumns {
    // Null when the log lacks the column. The row loop dereferences the time, speed, heading and
    // COG columns without a test, so the caller must check those four first; a null wind column is
    // allowed.
    const ResidentMetricColumn* ts = nullptr;
    const ResidentMetricColumn* sog = nullptr;
    CompassBearingChannel heading;
    CompassBearingChannel cog;
    CompassBearingChannel swd;
    CompassPosition position;
};

enum class CompassSailingFilter : uint8_t { all, upwind, downwind };

// One context serves all spans of a call, so the trigonometry references and `wind_used` carry
// over from span to span. It holds references to the request and the event list, which must
// outlive it. The caller fills it by position, so reordering the members changes what each value
// sets.
struct CompassRowContext {
    const CompassWindowRequest& request;
    const std::vector<double>& events;
    std::optional<double> wind;  // the configured wind, wrapped
    double sin_wind = 0, cos_wind = 1;
    // Becomes true once a direction is configured or one logged wind converts, even if the sailing
    // filter then rejects that row. It decides whether tack symmetry is computed and whether the
    // reason about unavailable wind is given.
    bool wind_used = false;
    compass_window::CompassSampleTrig trig;
    CompassSailingFilter filter = CompassSailingFilter::all;
};

// The same as a flag and an out value, which the row loop reads without an optional in memory.
inline bool sample_to_true_north(const CompassBearingChannel& channel, const CompassPosition& position, uint64_t row,
                                 double t, double value, double& out) {
    if (channel.reference == CompassBearingChannel::Reference::true_north) {
        out = compass_wrap360(value);
        return true;
    }
    if (channel.reference == CompassBearingChannel::Reference::unknown) return false;
    const std::optional<double> converted = convert_magnetic_to_true_north(channel, position, row, t, value);
    // On failure `out` keeps its former value, so callers must test the returned flag before using
    // it.
    if (converted) out = *converted;
    return converted.has_value();
}

// The wind of a sample: the configured one, else the logged "swd" converted to true north.
std::optional<double> compass_sample_wind(const CompassColumns& cols, const CompassRowContext& ctx, uint64_t row,
                                          double t, double swd) {
    // The configured direction is already wrapped and applies to every row, whatever the log
    // recorded there.
    if (ctx.wind) return ctx.wind;
    if (cols.swd.column == nullptr || std::isnan(swd)) return std::nullopt;
    return convert_sample_to_true_north(cols.swd, cols.position, row, t, swd);
}

// A sample of a run read again at its row, for the chart's points.
compass_window::CompassPointSample compass_point_sample(const CompassColumns& cols, const CompassRowContext& ctx,
                                                        uint64_t row) {
    // Repeats the row loop's conversions from the columns, so the collector has to keep just row
    // numbers for the chart. The zeros fill in where a column gives no finite value.
    compass_window::CompassPointSample x;
    x.t = cols.ts->has_finite_value_at(row).value_or(0);
    x.s = cols.sog->has_finite_value_at(row).value_or(0);
    x.h = convert_sample_to_true_north(cols.heading, cols.position, row, x.t,
                                       cols.heading.column->has_finite_value_at(row).value_or(0))
              .value_or(0);
    x.c = convert_sample_to_true_north(cols.cog, cols.position, row, x.t, cols.cog.column->has_finite_value_at(row).value_or(0))
              .value_or(0);
    // NaN is the mark for no reading that compass_sample_wind tests for.
    const double swd = cols.swd.column != nullptr ? cols.swd.column->has_finite_value_at(row).value_or(NAN) : NAN;
    if (auto wind = compass_sample_wind(cols, ctx, row, x.t, swd)) {
        x.wind_known = true;
        x.wind = *wind;
    }
    return x;
}

using compass_window::CompassRowEvent;

// Each row of a block gets exactly one event, while accepted rows also fill the reserved samples
// without gaps. The order at the end of a block is fixed: the sines and cosines are filled first,
// then the events are replayed, because the collector works on those finished samples. Windows can
// cross block borders within a span.
TW_COMPASS_WIDE void collect_compass_span(const CompassColumns& cols, RowRange span, CompassRowContext& ctx,
                          compass_window::CompassRunCollector& collector) {
    // The wind array stays at zero when the wind is configured or has no column. Those zeros are
    // not mistaken for a direction, since compass_sample_wind looks at the configured wind and the
    // column before the value.
    std::array<double, kCompassBlockRows> ts{}, sog{}, hdg{}, cog{}, swd{};
    std::array<CompassRowEvent, kCompassBlockRows> events;
    const double configured_wind = ctx.wind.value_or(0);  // ctx.wind_used is set with it
    collector.start_span();
    for (uint64_t block = span.start; block < span.end; block += kCompassBlockRows) {
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(kCompassBlockRows, span.end - block));
        read_column_values_or_nan(*cols.ts, block, std::span<double>(ts.data(), n));
        read_column_values_or_nan(*cols.sog, block, std::span<double>(sog.data(), n));
        read_column_values_or_nan(*cols.heading.column, block, std::span<double>(hdg.data(), n));
        read_column_values_or_nan(*cols.cog.column, block, std::span<double>(cog.data(), n));
        if (!ctx.wind && cols.swd.column != nullptr) {
            read_column_values_or_nan(*cols.swd.column, block, std::span<double>(swd.data(), n));
        }
        // Room for the whole block, as every row may be accepted. The pointer is fetched anew for
        // each block because the open window's samples may move. The slots may hold old samples,
        // which is why the fields are set one by one below.
        CompassSample* accepted = collector.reserve_samples(n);
        std::size_t samples = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const uint64_t row = block + k;
            const double t = ts[k];
            CompassRowEvent& e = events[k];
            e.t = t;
            if (std::isnan(t)) {
                e.kind = CompassRowEvent::Kind::untimed;
                continue;
            }
            // True ends the current run, as for a manoeuvre, low or unknown speed, or a sailing
            // angle outside the filter. False leaves the run open, as for a gap in heading or COG
            // or a failed conversion.
            auto reject = [&](bool ends) {
                e.kind = ends ? CompassRowEvent::Kind::rejected_ending_run : CompassRowEvent::Kind::rejected;
            };
            if (!ctx.events.empty()) {
                // Finds the earliest event that could be near enough; if that one lies too late,
                // so do all after it. With events at 100000 and 200000, a row at 110000 searches
                // from 95000, finds 100000 at distance 10000 and is rejected. A row at 120000
                // searches from 105000, finds 200000 at distance 80000 and goes on.
                const auto event = std::lower_bound(ctx.events.begin(), ctx.events.end(), t - kCompassNearManeuverMs);
                if (event != ctx.events.end() && std::fabs(*event - t) <= kCompassNearManeuverMs) {
                    ++collector.counters.near_maneuver_rows;
                    reject(true);
                    continue;
                }
            }
            const double s = sog[k];
            // A speed equal to the minimum is kept. NaN needs its own test, as it is not less than
            // anything.
            if (std::isnan(s) || s < ctx.request.minimum_speed_kn) {
                reject(true);
                continue;
            }
            if (std::isnan(hdg[k]) || std::isnan(cog[k])) {
                reject(false);
                continue;
            }
            double h = 0, c = 0;
            // The COG is not tried once the heading has failed, so a row counts as one conversion
            // failure even when neither bearing could be converted.
            if (!sample_to_true_north(cols.heading, cols.position, row, t, hdg[k], h) ||
                !sample_to_true_north(cols.cog, cols.position, row, t, cog[k], c)) {
                ++collector.counters.conversion_failures;
                reject(false);
                continue;
            }
            // Field by field: the weight is set when its window closes, the sines and cosines
            // of the COG and heading with the block's samples.
            CompassSample& sample = accepted[samples];
            sample.row = row;
            sample.t = t;
            sample.c = c;
            sample.h = h;
            sample.s = s;
            sample.wind_known = false;
            sample.wind = 0;
            sample.sin_w = 0;
            sample.cos_w = 1;
            // The configured wind brings sines and cosines computed once for the call. Those of a
            // logged wind are filled in later by compass_prepare_samples.
            if (ctx.wind) {
                sample.wind_known = true;
                sample.wind = configured_wind;
                sample.sin_w = ctx.sin_wind;
                sample.cos_w = ctx.cos_wind;
            } else if (auto wind = compass_sample_wind(cols, ctx, row, t, swd[k])) {
                sample.wind_known = true;
                sample.wind = *wind;
                ctx.wind_used = true;
            }
            if (ctx.filter != CompassSailingFilter::all) {
                // The angle between course and wind without regard to tack. COG 350 with wind 30
                // differs by 320, which wraps to -40, so 40 counts as upwind. Angles between 70
                // and 110 belong to neither mode. Without a known wind the value is computed from
                // 0 and then ignored by the test below.
                const double a = std::fabs(compass_wrap180(sample.c - sample.wind));
                const bool upwind = ctx.filter == CompassSailingFilter::upwind;
                const bool inside = upwind ? a >= 25 && a <= 70 : a >= 110 && a <= 175;
                if (!sample.wind_known || !inside) {
                    reject(true);
                    continue;
                }
            }
            e.kind = CompassRowEvent::Kind::accepted;
            // The count moves on only here, so a row rejected by the sailing filter leaves its
            // slot to the next row, and the accepted events match the samples one to one in order.
            ++samples;
        }
        // The last argument keeps the configured wind's sines and cosines from being taken again.
        compass_window::compass_prepare_samples(accepted, samples, ctx.trig, ctx.wind.has_value());
        // All rows are passed, not just the accepted ones, because gaps and rejections also shape
        // windows and runs.
        collector.rows(events.data(), n);
    }
    collector.end_span();
}

// The text starts with a space, as it follows the number directly. A count of zero adds no reason.
void append_compass_counted_reason(std::vector<std::string>& reasons, uint64_t count, std::string_view text) {
    if (count >= 1) reasons.push_back(std::to_string(count) + std::string(text));
}

}  // namespace

// An error is returned for a refused request, a log that is not open or a failed load. A log
// without the needed columns is no error: it gives a payload without runs, whose reasons say what
// is lacking.
Result<CompassWindowPayload, std::string> prepare_compass_window(CoreSession& session,
                                                                 const CompassWindowRequest& request) {
    if (auto refused = validate_compass_request(request)) return Err{std::move(*refused)};
    const std::optional<uint64_t> handle = session.handle_for_log_id(request.log_id);
    // Both tests are needed, since the log is dereferenced below without another check.
    if (!handle || session.log(*handle) == nullptr) return Err{std::string("Compass log is not open")};

    // Hydration of every column the check reads.
    {
        // This reference and the heading pointer end with the block. Both are looked up again
        // after loading, so nothing found before it is used after it.
        const ResidentLeanLog& log = *session.log(*handle);
        const ResidentMetricColumn* heading = resolve_compass_heading_column(log, request.heading_key);
        std::vector<ResolvedMetricRef> refs;
        auto add = [&](const ResidentMetricColumn* column) {
            // Columns the log lacks are left out of the load list; their absence is reported later
            // as a reason.
            if (column != nullptr) refs.push_back({*handle, column->source_kind, column->key});
        };
        for (const char* key : {"ts", "cog", "sog", "lat", "lon"}) add(log.metric_by_key(key));
        add(heading);
        if (!request.wind_angle_deg) add(log.metric_by_key("swd"));
        std::vector<std::string> bearing_keys;
        if (heading != nullptr) bearing_keys.push_back(heading->key);
        bearing_keys.emplace_back("cog");
        bearing_keys.emplace_back("swd");
        for (const std::string& key : bearing_keys) {
            if (auto declination = compass_declination_key(log, key)) add(log.metric_by_key(*declination));
        }
        if (auto hydrated = session.hydrate_deferred_sw2_v4_sources(refs); !hydrated) {
            return Err{std::move(hydrated).error()};
        }
    }
    const ResidentLeanLog& log = *session.log(*handle);
    const ResidentMetricColumn* heading = resolve_compass_heading_column(log, request.heading_key);

    CompassWindowPayload p;
    p.revisions = session.revisions();
    p.log_revisions = log.revisions;
    p.resident_identity = log.handle_text;
    p.model_revision = session.revisions().model_revision;
    p.selection_revision = session.revisions().selection_revision;
    p.log_id = log.log_id;
    p.title = log.metadata.log_name;
    p.range_scope = request.range_scope;
    p.sailing_mode = request.sailing_mode;
    p.minimum_speed_kn = request.minimum_speed_kn;
    if (heading != nullptr) p.heading_key = heading->key;
    if (request.wind_angle_deg) p.wind_angle_deg = compass_wrap360(*request.wind_angle_deg);

    // Wind source and whether the wind is independent of the heading channel.
    p.wind_source = request.wind_source && !request.wind_source->empty() ? *request.wind_source
                    : request.wind_angle_deg                              ? "configured"
                                                                          : "logged";
    std::string source_lower = p.wind_source;
    for (char& c : source_lower) c = text::to_lower_ascii(c);
    // The name of the wind source must not mention heading, and for a logged wind neither may its
    // recorded provenance. A configured direction skips the provenance, which describes the logged
    // wind.
    const bool independent = source_lower.find("heading") == std::string::npos &&
                             (request.wind_angle_deg || !log.metadata.wind_provenance ||
                              !wind_provenance_mentions_heading(*log.metadata.wind_provenance));
    bool symmetry_allowed = false;
    // A request's claim of independence is accepted only when the source agrees. Without a claim,
    // symmetry may still be computed but the payload is not marked independent. A claim of false,
    // or any sign of heading in the source, rules symmetry out and gives the reason.
    if (independent && request.wind_independent.value_or(false)) {
        p.wind_independent = true;
        symmetry_allowed = true;
    } else if (independent && !request.wind_independent) {
        symmetry_allowed = true;
    } else {
        p.reasons.emplace_back("Wind derived from heading cannot independently support a tack-symmetry assessment.");
    }
    if (p.wind_source == "configured") {
        p.reasons.emplace_back("The configured wind direction sets sailing angles; it is not independent compass corroboration.");
    }

    std::vector<RowRange> spans;
    if (request.range_scope == "current-selection") {
        spans = session.selected_row_ranges(*handle, log.length);
    } else {
        // Spans are half-open, so this one covers rows 0 to length - 1, and an empty log gives a
        // span that is skipped below.
        spans.push_back({0, log.length});
    }

    CompassColumns cols;
    // These pointers are used until the chart points are read at the end, so the log's columns
    // must not be reloaded in between.
    cols.ts = log.metric_by_key("ts");
    cols.sog = log.metric_by_key("sog");
    cols.heading = compass_bearing_channel(log, heading);
    cols.cog = compass_bearing_channel(log, log.metric_by_key("cog"));
    cols.swd = compass_bearing_channel(log, log.metric_by_key("swd"));
    cols.position = {log.metric_by_key("lat"), log.metric_by_key("lon")};
    // Tells the reader about an inferred reference, and applies only when the log has no saved
    // bearing metadata.
    if (heading != nullptr && !log.metadata.bearing_source_metadata &&
        bearing_reference::legacy_vkx_heading_source(log.metadata.file_source, log.metadata.original_file_name,
                                                     heading->key)) {
        p.reasons.emplace_back(
            "This older log has no saved bearing-reference metadata. Its magnetic heading reference was inferred from "
            "the original Vakaros VKX format; reimporting the source records that reference explicitly.");
    }
    // Reasons pile up without an early return, so a log lacking both heading and speed reports
    // both.
    if (heading == nullptr) p.reasons.emplace_back("An independently recorded heading channel is required.");
    if (cols.ts == nullptr || cols.cog.column == nullptr || cols.sog == nullptr) {
        p.reasons.emplace_back("Recorded COG, speed and timestamps are required.");
    }

    const std::vector<double> events = recorded_event_times(log);
    CompassRowContext ctx{request, events, std::nullopt, 0, 1, false, {}, CompassSailingFilter::all};
    if (request.sailing_mode == "upwind") ctx.filter = CompassSailingFilter::upwind;
    if (request.sailing_mode == "downwind") ctx.filter = CompassSailingFilter::downwind;
    if (request.wind_angle_deg) {
        ctx.wind = compass_wrap360(*request.wind_angle_deg);
        ctx.sin_wind = std::sin(*ctx.wind * std::numbers::pi / 180.0);
        ctx.cos_wind = std::cos(*ctx.wind * std::numbers::pi / 180.0);
        ctx.wind_used = true;
    }
    compass_window::CompassRunCollector collector;
    // Guards the pointers that collect_compass_span dereferences. When one is null the collector
    // stays empty and the rest of the payload is still built.
    if (cols.ts != nullptr && cols.sog != nullptr && cols.cog.column != nullptr && heading != nullptr) {
        // One collector takes all spans, so runs from separate selections end up in one list and
        // are judged together.
        for (const RowRange& span : spans) {
            if (span.end > span.start) collect_compass_span(cols, span, ctx, collector);
        }
    }

    p.runs.reserve(collector.runs.size());
    for (std::size_t k = 0; k < collector.runs.size(); ++k) {
        // The run's id is its position in the collector's list.
        p.runs.push_back(compass_window::summarize_compass_run(collector.runs[k], k));
        // Sums seconds first; the division after the loop makes minutes of them. Runs of 90 and
        // 150 seconds give 240, which is 4 minutes.
        p.accepted_minutes += p.runs.back().accepted_seconds;
    }
    p.accepted_minutes /= 60.0;
    p.run_count = p.runs.size();
    p.sectors = compass_window::compass_sector_summary(collector.runs);
    // Needs both a wind that was really used and one not ruled out as derived from heading. The
    // symmetry is otherwise left as the payload was created with it, and the verdict below works
    // from that.
    if (ctx.wind_used && symmetry_allowed) p.symmetry = compass_window::compass_tack_symmetry(p.runs);
    p.matched_pair_count = p.symmetry.pair_count;
    const auto covered =
        std::count_if(p.sectors.begin(), p.sectors.end(), [](const CompassSector& s) { return s.run_count > 0; });
    // Each of the 12 heading sectors spans 30 degrees, so 5 sectors with at least one run give
    // 150.
    p.directional_coverage_deg = 30.0 * static_cast<double>(covered);

    p.assessment = std::string(compass_window::compass_assessment(static_cast<uint64_t>(covered), p.symmetry));
    const bool pairs_reason = p.assessment == "sector_evidence_only";
    // The last text is for "no_clear_inconsistency", the one verdict not tested by name; a new
    // verdict would also get it unless added here.
    p.assessment_text = p.assessment == "insufficient_evidence"    ? "Insufficient evidence"
                        : p.assessment == "sector_evidence_only"   ? "Observed heading sectors available"
                        : p.assessment == "repeated_asymmetry"     ? "Repeated asymmetry"
                                                                   : "No clear inconsistency in sampled directions";

    const compass_window::CompassCounters& n = collector.counters;
    append_compass_counted_reason(p.reasons, n.conversion_failures,
                                  " paired samples lacked a resolved true-north bearing reference or valid declination.");
    append_compass_counted_reason(p.reasons, n.excluded_rows,
                                  " samples were excluded by missing data, speed or sailing-angle filters.");
    append_compass_counted_reason(p.reasons, n.near_maneuver_rows,
                                  " samples were excluded within 15 seconds of recorded manoeuvres.");
    append_compass_counted_reason(p.reasons, n.rejected_windows,
                                  " intervals were too short or did not meet steady-sailing limits.");
    if (!ctx.wind_used) {
        p.reasons.emplace_back(
            "Usable wind direction is unavailable; compass sectors remain useful, but sailing polar and tack symmetry "
            "need wind.");
    }
    if (pairs_reason) {
        p.reasons.emplace_back(
            "Tack symmetry needs at least three independent, matched opposite-tack pairs; heading sectors with sailing "
            "data can still be examined. Adjacent steady windows count as one run.");
    }
    // Added to every payload, whatever the verdict.
    p.reasons.emplace_back(
        "Leeway, current, heading-dependent deviation and sensor timing can produce similar patterns. Thresholds are "
        "diagnostic heuristics, not calibration accuracy.");
    // Conversion failures appear twice on purpose of form: as a counted reason above and here as a
    // coded diagnostic tied to the log id.
    if (n.conversion_failures >= 1) {
        p.diagnostics.push_back(SessionDiagnostic::warning("compass_bearing_conversion_unavailable",
                                                           "Some compass samples could not be converted to true north",
                                                           request.log_id));
    }
    // The selected rows are read from the columns again, so `cols` and `ctx` must still hold the
    // channels and wind that the collection used.
    for (const compass_window::CompassPointRow& point :
         compass_window::compass_point_rows(collector.runs, collector.sample_rows, request.max_points)) {
        p.points.push_back(compass_window::compass_point(compass_point_sample(cols, ctx, point.row), point.run));
    }
    p.chart_preparation = compass_window::compass_speed_rings(collector.fastest_kn);
    return p;
}

}  // namespace tillerwise::core::windows

// The compiled codecs of the records of compass_window.hpp.
namespace tillerwise::core::json {
// The request is only read from text and the payload only written, so each gets the codec for its
// one direction.
TW_JSON_CODECS(windows::CompassWindowRequest, read_text);
TW_JSON_CODECS(windows::CompassWindowPayload, write_text);
}  // namespace tillerwise::core::json
