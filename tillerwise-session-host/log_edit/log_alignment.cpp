/*
 * Lines up two to eight saved logs on the first one's clock and returns a preview, plus shifted
 * copies when the request asks for them. The sources are size-checked, decoded and read, then one
 * time offset per log is worked out from recording starts, matched events or given corrections.
 * Preview lanes keep the original times and carry the offset beside them, while the copies have it
 * written into their data and metadata. When no offset can be derived, a reason is passed on to
 * the steps that settle the preview's outcome and whether copies are made.
 */
#include "log_edit/log_alignment.hpp"

#include "log_edit/source_bytes.hpp"
#include "json/writer.hpp"
#include "sw2/file_version.hpp"
#include "sw2/parsed_columnar.hpp"
#include "sw2/provenance.hpp"
#include "sw2_v4/columnar.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/policy.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace tillerwise::host::log_edit {

namespace json = core::json;
namespace sw2 = core::sw2;
namespace sw2_v4 = core::sw2_v4;

namespace {

using ReadResult = core::Result<json::Value>;
// Upper bounds on what one lane sends, whatever the length of the log.
constexpr std::size_t kPreviewPoints = 600;
constexpr std::size_t kTrackPoints = 400;
constexpr double kEarthRadiusM = 6371008.8;

std::string_view kTooMany = "Choose a reference and one to seven other logs.";
std::string_view kTooLarge = "Selected sources exceed 64 MiB. Cut a shorter period first.";

// JSON has no NaN or infinity, so a non-finite value is sent as null.
json::Value number(double v) { return std::isfinite(v) ? json::Value::floating(v) : json::Value(); }

// Gives nullptr for a missing member and for one that is not a list. The two readers below accept
// that nullptr, so callers need no check of their own.
const json::Value* list_member(const json::Value& options, std::string_view key) {
    const json::Value* v = options.find(key);
    return v != nullptr && v->is_array() ? v : nullptr;
}
// NAN stands for "not given": no list, a list that is too short, or an entry that is not a number.
double list_number(const json::Value* list, std::size_t i) {
    if (list == nullptr || i >= list->as_array().size()) return NAN;
    const json::Value& v = list->as_array()[i];
    return v.is_number() ? v.to_double() : NAN;
}
std::string list_text(const json::Value* list, std::size_t i) {
    if (list == nullptr || i >= list->as_array().size()) return "";
    const json::Value& v = list->as_array()[i];
    return v.is_string() ? v.as_string() : "";
}

// The lane's signal: [[time, value or null]] at most kPreviewPoints, evenly over the rows.
json::Value signal_points(const SavedLog& s, const std::string& key) {
    json::Value points = json::Value::array();
    const sw2::Sw2ValueColumnBytes* column = sw2::find_sw2_value_column(s.columnar, key);
    if (column == nullptr || s.columnar.row_count == 0) return points;
    const std::size_t rows = s.columnar.row_count;
    // Rounding the step up keeps the count within the limit: 1500 rows give step 3 and 500 points,
    // where rounding down would give step 2 and 750.
    const std::size_t step = std::max<std::size_t>(1, (rows + kPreviewPoints - 1) / kPreviewPoints);
    for (std::size_t r = 0; r < rows; r += step) {
        const double t = f64_at(s.columnar.core_columns.ts, r);
        // A row without a time cannot be placed and is dropped, but a missing value below is kept
        // as null so the gap stays visible.
        if (!std::isfinite(t)) continue;
        const float v = f32_at(column->bytes, r);
        points.as_array().push_back(json::Value::array({json::Value::floating(t), std::isfinite(v) ? json::Value::floating(v) : json::Value()}));
    }
    return points;
}

// The lane's track in metres east and north of `origin` (its own start when overlaid).
json::Value track_points(const SavedLog& s, double origin_lat, double origin_lon) {
    json::Value track = json::Value::array();
    // Without a starting position there is nothing to measure from, so the track stays empty.
    if (!std::isfinite(origin_lat)) return track;
    const std::size_t rows = s.columnar.row_count;
    const std::size_t step = std::max<std::size_t>(1, (rows + kTrackPoints - 1) / kTrackPoints);
    const double rad = M_PI / 180.0;
    for (std::size_t r = 0; r < rows; r += step) {
        const double t = f64_at(s.columnar.core_columns.ts, r);
        const double la = f64_at(s.columnar.core_columns.lat, r);
        const double lo = f64_at(s.columnar.core_columns.lon, r);
        // Latitude and longitude both exactly 0 are treated as "no position".
        if (!std::isfinite(t) || !std::isfinite(la) || !std::isfinite(lo) || (la == 0 && lo == 0)) continue;
        // Flat projection around the origin, good for short distances. The cosine narrows degrees
        // of longitude away from the equator: 0.001 degrees is about 111 m north, but about 56 m
        // east at latitude 60.
        const double x = (lo - origin_lon) * rad * kEarthRadiusM * std::cos(origin_lat * rad);
        const double y = (la - origin_lat) * rad * kEarthRadiusM;
        track.as_array().push_back(json::Value::array({json::Value::floating(t), json::Value::floating(x), json::Value::floating(y)}));
    }
    return track;
}

// The aligned copy of a source: its times shifted, its positions moved onto the reference's
// start when the positions are compared, its metadata naming the alignment.
core::Result<std::vector<uint8_t>> aligned_copy(SavedLog s, double offset_ms, const SavedLog& reference, bool move_positions,
                                                const std::string& mode) {
    // `s` was taken by value, so the edits below leave the caller's loaded log as it was.
    sw2::Sw2ParsedColumnar& c = s.columnar;
    for (uint32_t r = 0; r < c.row_count; ++r) put_f64(c.core_columns.ts, r, f64_at(c.core_columns.ts, r) + offset_ms);
    // Change series carry their own times, eight bytes each. They need the same shift as the rows,
    // or their values would apply at the wrong moments.
    for (sw2::Sw2ChangeSeriesBytes& series : c.change_series) {
        for (std::size_t i = 0; i * 8 < series.ts_bytes.size(); ++i) put_f64(series.ts_bytes, i, f64_at(series.ts_bytes, i) + offset_ms);
    }
    if (move_positions && std::isfinite(s.first_lat) && std::isfinite(reference.first_lat)) {
        // One constant shift in degrees for the whole track: a reference start at latitude 50.0
        // and a source start at 49.5 add 0.5 to each valid row.
        const double dlat = reference.first_lat - s.first_lat;
        const double dlon = reference.first_lon - s.first_lon;
        for (uint32_t r = 0; r < c.row_count; ++r) {
            const double la = f64_at(c.core_columns.lat, r);
            const double lo = f64_at(c.core_columns.lon, r);
            // Rows without a position stay untouched; shifting a 0,0 row would turn it into a
            // position that looks real.
            if (!std::isfinite(la) || !std::isfinite(lo) || (la == 0 && lo == 0)) continue;
            put_f64(c.core_columns.lat, r, la + dlat);
            put_f64(c.core_columns.lon, r, lo + dlon);
        }
    }
    json::Value meta = c.meta.is_object() ? json::Value(c.meta).to_sorted_object() : json::Value::object();
    const std::string title = s.label + " (aligned)";
    meta.set("headerTitle", json::Value::string(title));
    meta.set("logName", json::Value::string(title));
    meta.set("alignmentReference", json::Value::string(reference.label));
    meta.set("alignmentOffsetMs", json::Value::floating(offset_ms));
    meta.set("alignmentMode", json::Value::string(mode));
    // Times repeated in the metadata must move with the rows. Those that are absent or not numbers
    // are left as they are.
    for (std::string_view key : {"firstTs", "lastTs", "startTs", "endTs", "raceStartTime"}) {
        json::Value* v = meta.find(key);
        if (v != nullptr && v->is_number()) *v = json::Value::floating(v->to_double() + offset_ms);
    }
    c.meta = std::move(meta);
    // Records in the encoded file that its times were altered after recording.
    sw2::Sw2V4Provenance provenance = sw2_v4::canonical_columnar_provenance();
    provenance.transformations.emplace_back("time-alignment");
    auto encoded = sw2_v4::encode_sw2_v4_columnar(c, sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4), provenance);
    if (!encoded) return core::err(std::move(encoded).error());
    return std::move(encoded->bytes);
}

}  // namespace

// Checks the request, loads the sources, derives the offsets, builds the preview, and encodes
// copies last. Source 0 is the reference throughout. A failure at any step returns an error
// without a partial answer.
ReadResult log_alignment(const json::Value& request) {
    const json::Value* given = request.find("sources");
    if (given == nullptr || !given->is_array()) return core::err(std::string("log-alignment needs `sources`, a list of base64 texts"));
    const json::Array& sources = given->as_array();
    if (sources.size() < 2 || sources.size() > 8) return core::err(std::string(kTooMany));
    uint64_t total = 0;
    for (const json::Value& s : sources) {
        if (!s.is_string() || s.as_string().empty()) return core::err(std::string("log-alignment `sources` must be base64 texts"));
        total += s.as_string().size();
    }
    // Tested on the summed length of the base64 texts, before anything is decoded, so an oversized
    // request costs little memory.
    if (total > kAlignmentBase64Limit) return core::err(std::string(kTooLarge));
    const json::Value empty = json::Value::object();
    const json::Value* options_value = request.find("options");
    // Missing options behave like an empty object, which means comparing by recording start.
    // `empty` is a named local because this reference may bind to it.
    const json::Value& options = options_value != nullptr && options_value->is_object() ? *options_value : empty;
    const json::Value* mode_value = options.find("mode");
    const json::Value* method_value = options.find("method");
    const std::string mode = mode_value != nullptr && mode_value->is_string() ? mode_value->as_string() : "compare";
    const std::string method = method_value != nullptr && method_value->is_string() ? method_value->as_string() : "start";
    if (mode != "compare" && mode != "synchronize") return core::err("log-alignment mode must be compare or synchronize");
    if (method != "start" && method != "events" && method != "offset") return core::err("log-alignment method must be start, events or offset");
    const json::Value* overlay_value = options.find("overlayPositions");
    // Overlaying positions applies to comparison only; when synchronizing, the option is ignored.
    const bool overlay = mode == "compare" && overlay_value != nullptr && overlay_value->as_bool();

    SourceDigest hasher;
    std::vector<SavedLog> logs;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        auto bytes = decode_base64(sources[i].as_string());
        if (!bytes) return core::err("Source " + std::to_string(i + 1) + ": " + bytes.error());
        // The digest takes the decoded bytes of the sources in request order.
        hasher.add(*bytes);
        auto source = read_saved_log(*bytes, i, "alignment");
        if (!source) return core::err(std::move(source).error());
        logs.push_back(std::move(*source));
    }
    const std::string digest = hasher.hex();

    const json::Value* anchors = list_member(options, "anchors");
    const json::Value* offsets = list_member(options, "offsetsMs");
    const json::Value* metrics = list_member(options, "metrics");
    // Entry 0 stays 0, since the reference keeps its own clock.
    std::vector<double> offset(logs.size(), 0.0);
    std::string unavailable;
    if (method == "start" && mode == "synchronize") {
        unavailable = "Recording starts do not show a clock difference. Match an event or enter a known correction.";
    }
    for (std::size_t i = 1; i < logs.size() && unavailable.empty(); ++i) {
        if (method == "start") {
            // With a reference start of 10000 and a source start of 4000 the offset is +6000,
            // which puts the source's first moment on the reference's.
            offset[i] = logs[0].start - logs[i].start;
        } else if (method == "events") {
            const double a0 = list_number(anchors, 0);
            const double ai = list_number(anchors, i);
            // Both events must be set. Anchors 5000 and 8000 give -3000, so the source's event
            // lands on the reference's. The first missing one ends the loop.
            if (!std::isfinite(a0) || !std::isfinite(ai)) unavailable = "Choose the same event in every recording.";
            else offset[i] = a0 - ai;
        } else {
            // The list is indexed by source, so its entry 0 belongs to the reference and is not
            // read. A missing correction counts as 0.
            const double o = list_number(offsets, i);
            offset[i] = std::isfinite(o) ? o : 0.0;
        }
    }
    // Clears offsets found before the failure. With three logs and only the third event missing,
    // the second log would otherwise appear shifted on its own.
    if (!unavailable.empty()) std::fill(offset.begin(), offset.end(), 0.0);

    json::Value lanes = json::Value::array();
    for (std::size_t i = 0; i < logs.size(); ++i) {
        const SavedLog& s = logs[i];
        json::Value lane = json::Value::object();
        lane.set("label", json::Value::string(s.label));
        lane.set("startTs", number(s.start));
        lane.set("endTs", number(s.end));
        // The points, track and anchor of the lane hold unshifted times, so whoever draws them has
        // to add this offset.
        lane.set("offsetMs", json::Value::floating(offset[i]));
        json::Value keys = json::Value::array();
        std::vector<std::string> names;
        for (const sw2::Sw2ValueColumnBytes& column : s.columnar.value_columns) names.push_back(column.key);
        for (const std::string& key : names) {
            json::Value m = json::Value::object();
            m.set("key", json::Value::string(key));
            m.set("label", json::Value::string(key));
            m.set("units", json::Value::string(""));
            keys.as_array().push_back(std::move(m));
        }
        std::string metric = list_text(metrics, i);
        // A requested metric that this log lacks falls back to "sog", then to the first column,
        // and to an empty name with no points when the log has no columns.
        if (std::find(names.begin(), names.end(), metric) == names.end()) {
            metric = std::find(names.begin(), names.end(), "sog") != names.end() ? "sog" : names.empty() ? "" : names.front();
        }
        lane.set("metrics", std::move(keys));
        lane.set("metric", json::Value::string(metric));
        lane.set("points", metric.empty() ? json::Value::array() : signal_points(s, metric));
        lane.set("anchorTs", number(list_number(anchors, i)));
        // Overlaid tracks start from their own origins and so coincide at 0,0. Otherwise the
        // reference's start is the origin for all lanes, which keeps the real distances between
        // boats.
        lane.set("track", overlay ? track_points(s, s.first_lat, s.first_lon) : track_points(s, logs[0].first_lat, logs[0].first_lon));
        lanes.as_array().push_back(std::move(lane));
    }
    json::Value preview = json::Value::object();
    preview.set("lanes", std::move(lanes));
    preview.set("comparisonPositions", json::Value::boolean(overlay));
    set_preview_outcome(preview, unavailable, digest);
    json::Value out = json::Value::object();

    auto create = create_requested(options, unavailable, digest);
    if (!create) return core::err(std::move(create).error());
    if (*create) {
        const json::Value* ids = list_member(options, "outputIds");
        std::set<std::string> seen;
        for (std::size_t i = 1; i < logs.size(); ++i) {
            // The reference gets no copy, so the ids are shifted by one: source 1 takes
            // outputIds[0]. Checking them all first avoids encoding copies for a request that
            // fails anyway.
            const std::string id = list_text(ids, i - 1);
            if (id.empty() || !seen.insert(id).second) return core::err(std::string("log-alignment needs one distinct output id per other log"));
        }
        // `ids` is not null here: a missing list yields an empty id in the loop above, which has
        // already returned. This test rejects surplus ids.
        if (ids->as_array().size() != logs.size() - 1) return core::err(std::string("log-alignment needs one distinct output id per other log"));
        json::Value outputs = json::Value::array();
        for (std::size_t i = 1; i < logs.size(); ++i) {
            // Positions move only when the preview overlaid them, so a copy matches what was
            // shown.
            auto bytes = aligned_copy(logs[i], offset[i], logs[0], overlay, mode);
            if (!bytes) return core::err("Aligned copy of " + logs[i].label + " failed: " + bytes.error());
            json::Value o = json::Value::object();
            o.set("outputId", json::Value::string(list_text(ids, i - 1)));
            o.set("sourceIndex", json::Value::unsigned_integer(i));
            o.set("kind", json::Value::string("aligned"));
            o.set("title", json::Value::string(logs[i].label + " (aligned)"));
            o.set("offsetMs", json::Value::floating(offset[i]));
            // Size of the encoded file itself, not of the longer base64 text that follows.
            o.set("byteLength", json::Value::unsigned_integer(bytes->size()));
            o.set("bytes", json::Value::string(encode_base64(*bytes)));
            outputs.as_array().push_back(std::move(o));
        }
        out.set("outputs", std::move(outputs));
    }
    // The preview is returned with or without copies.
    out.set("preview", std::move(preview));
    return out;
}

}  // namespace tillerwise::host::log_edit
