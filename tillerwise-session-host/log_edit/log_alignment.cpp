#include "log_edit/log_alignment.hpp"

#include "codec/sha256.hpp"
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
constexpr std::size_t kPreviewPoints = 600;
constexpr std::size_t kTrackPoints = 400;
constexpr double kEarthRadiusM = 6371008.8;

std::string_view kTooMany = "Choose a reference and one to seven other logs.";
std::string_view kTooLarge = "Selected sources exceed 64 MiB. Cut a shorter period first.";

int base64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// Standard or URL-safe base64, padding optional; nothing else is accepted.
core::Result<std::vector<uint8_t>> decode_base64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return core::err(std::string("invalid base64"));
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        const int d = base64_digit(c);
        if (d < 0) return core::err(std::string("invalid base64"));
        acc = (acc << 6) | static_cast<uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string encode_base64(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t n = (uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                           (i + 2 < bytes.size() ? uint32_t{bytes[i + 2]} : 0);
        out.push_back(kDigits[(n >> 18) & 63]);
        out.push_back(kDigits[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kDigits[n & 63] : '=');
    }
    return out;
}

std::string hex(const core::codec::Sha256Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

double f64_at(const std::vector<uint8_t>& bytes, std::size_t i) {
    double v = std::numeric_limits<double>::quiet_NaN();
    if ((i + 1) * 8 <= bytes.size()) std::memcpy(&v, bytes.data() + i * 8, 8);
    return v;
}
void put_f64(std::vector<uint8_t>& bytes, std::size_t i, double v) {
    if ((i + 1) * 8 <= bytes.size()) std::memcpy(bytes.data() + i * 8, &v, 8);
}
float f32_at(const std::vector<uint8_t>& bytes, std::size_t i) {
    float v = std::numeric_limits<float>::quiet_NaN();
    if ((i + 1) * 4 <= bytes.size()) std::memcpy(&v, bytes.data() + i * 4, 4);
    return v;
}

json::Value number(double v) { return std::isfinite(v) ? json::Value::floating(v) : json::Value(); }

struct Source {
    sw2::Sw2ParsedColumnar columnar;
    double start = NAN;
    double end = NAN;
    double first_lat = NAN;
    double first_lon = NAN;
    std::string label;
};

core::Result<Source> read_source(const std::vector<uint8_t>& bytes, std::size_t index) {
    const std::string which = "Source " + std::to_string(index + 1) + ": ";
    auto version = sw2::sw2_file_version(bytes);
    if (!version) return core::err(which + version.error());
    if (*version != 4) return core::err(which + "alignment needs a saved log of SW2 version 4.");
    auto file = sw2_v4::open_sw2_v4_bytes(bytes, sw2_v4::kDefaultDecodedCacheBudget);
    if (!file) return core::err(which + file.error());
    auto columnar = sw2_v4::to_columnar(**file);
    if (!columnar) return core::err(which + columnar.error());
    Source s;
    s.columnar = std::move(*columnar);
    for (uint32_t r = 0; r < s.columnar.row_count; ++r) {
        const double t = f64_at(s.columnar.core_columns.ts, r);
        if (!std::isfinite(t)) continue;
        if (!std::isfinite(s.start) || t < s.start) s.start = t;
        if (!std::isfinite(s.end) || t > s.end) s.end = t;
        const double la = f64_at(s.columnar.core_columns.lat, r);
        const double lo = f64_at(s.columnar.core_columns.lon, r);
        if (!std::isfinite(s.first_lat) && std::isfinite(la) && std::isfinite(lo) && std::fabs(la) <= 90 && std::fabs(lo) <= 180 &&
            (la != 0 || lo != 0)) {
            s.first_lat = la;
            s.first_lon = lo;
        }
    }
    if (!std::isfinite(s.start)) return core::err(which + "the log has no recorded times.");
    const json::Value* name = s.columnar.meta.find("headerTitle");
    if (name == nullptr || !name->is_string() || name->as_string().empty()) name = s.columnar.meta.find("logName");
    s.label = name != nullptr && name->is_string() && !name->as_string().empty() ? name->as_string() : "Log " + std::to_string(index + 1);
    return s;
}

const json::Value* list_member(const json::Value& options, std::string_view key) {
    const json::Value* v = options.find(key);
    return v != nullptr && v->is_array() ? v : nullptr;
}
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
json::Value signal_points(const Source& s, const std::string& key) {
    json::Value points = json::Value::array();
    const sw2::Sw2ValueColumnBytes* column = sw2::find_sw2_value_column(s.columnar, key);
    if (column == nullptr || s.columnar.row_count == 0) return points;
    const std::size_t rows = s.columnar.row_count;
    const std::size_t step = std::max<std::size_t>(1, (rows + kPreviewPoints - 1) / kPreviewPoints);
    for (std::size_t r = 0; r < rows; r += step) {
        const double t = f64_at(s.columnar.core_columns.ts, r);
        if (!std::isfinite(t)) continue;
        const float v = f32_at(column->bytes, r);
        points.as_array().push_back(json::Value::array({json::Value::floating(t), std::isfinite(v) ? json::Value::floating(v) : json::Value()}));
    }
    return points;
}

// The lane's track in metres east and north of `origin` (its own start when overlaid).
json::Value track_points(const Source& s, double origin_lat, double origin_lon) {
    json::Value track = json::Value::array();
    if (!std::isfinite(origin_lat)) return track;
    const std::size_t rows = s.columnar.row_count;
    const std::size_t step = std::max<std::size_t>(1, (rows + kTrackPoints - 1) / kTrackPoints);
    const double rad = M_PI / 180.0;
    for (std::size_t r = 0; r < rows; r += step) {
        const double t = f64_at(s.columnar.core_columns.ts, r);
        const double la = f64_at(s.columnar.core_columns.lat, r);
        const double lo = f64_at(s.columnar.core_columns.lon, r);
        if (!std::isfinite(t) || !std::isfinite(la) || !std::isfinite(lo) || (la == 0 && lo == 0)) continue;
        const double x = (lo - origin_lon) * rad * kEarthRadiusM * std::cos(origin_lat * rad);
        const double y = (la - origin_lat) * rad * kEarthRadiusM;
        track.as_array().push_back(json::Value::array({json::Value::floating(t), json::Value::floating(x), json::Value::floating(y)}));
    }
    return track;
}

// The aligned copy of a source: its times shifted, its positions moved onto the reference's
// start when the positions are compared, its metadata naming the alignment.
core::Result<std::vector<uint8_t>> aligned_copy(Source s, double offset_ms, const Source& reference, bool move_positions,
                                                const std::string& mode) {
    sw2::Sw2ParsedColumnar& c = s.columnar;
    for (uint32_t r = 0; r < c.row_count; ++r) put_f64(c.core_columns.ts, r, f64_at(c.core_columns.ts, r) + offset_ms);
    for (sw2::Sw2ChangeSeriesBytes& series : c.change_series) {
        for (std::size_t i = 0; i * 8 < series.ts_bytes.size(); ++i) put_f64(series.ts_bytes, i, f64_at(series.ts_bytes, i) + offset_ms);
    }
    if (move_positions && std::isfinite(s.first_lat) && std::isfinite(reference.first_lat)) {
        const double dlat = reference.first_lat - s.first_lat;
        const double dlon = reference.first_lon - s.first_lon;
        for (uint32_t r = 0; r < c.row_count; ++r) {
            const double la = f64_at(c.core_columns.lat, r);
            const double lo = f64_at(c.core_columns.lon, r);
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
    for (std::string_view key : {"firstTs", "lastTs", "startTs", "endTs", "raceStartTime"}) {
        json::Value* v = meta.find(key);
        if (v != nullptr && v->is_number()) *v = json::Value::floating(v->to_double() + offset_ms);
    }
    c.meta = std::move(meta);
    sw2::Sw2V4Provenance provenance = sw2_v4::canonical_columnar_provenance();
    provenance.transformations.emplace_back("time-alignment");
    auto encoded = sw2_v4::encode_sw2_v4_columnar(c, sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4), provenance);
    if (!encoded) return core::err(std::move(encoded).error());
    return std::move(encoded->bytes);
}

}  // namespace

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
    if (total > kAlignmentBase64Limit) return core::err(std::string(kTooLarge));
    const json::Value empty = json::Value::object();
    const json::Value* options_value = request.find("options");
    const json::Value& options = options_value != nullptr && options_value->is_object() ? *options_value : empty;
    const json::Value* mode_value = options.find("mode");
    const json::Value* method_value = options.find("method");
    const std::string mode = mode_value != nullptr && mode_value->is_string() ? mode_value->as_string() : "compare";
    const std::string method = method_value != nullptr && method_value->is_string() ? method_value->as_string() : "start";
    if (mode != "compare" && mode != "synchronize") return core::err("log-alignment mode must be compare or synchronize");
    if (method != "start" && method != "events" && method != "offset") return core::err("log-alignment method must be start, events or offset");
    const json::Value* overlay_value = options.find("overlayPositions");
    const bool overlay = mode == "compare" && overlay_value != nullptr && overlay_value->as_bool();

    core::codec::Sha256 hasher;
    std::vector<Source> logs;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        auto bytes = decode_base64(sources[i].as_string());
        if (!bytes) return core::err("Source " + std::to_string(i + 1) + ": " + bytes.error());
        const uint64_t n = bytes->size();
        uint8_t length[8];
        for (int k = 0; k < 8; ++k) length[k] = static_cast<uint8_t>((n >> (8 * k)) & 0xFF);
        hasher.update(length, 8);
        hasher.update(*bytes);
        auto source = read_source(*bytes, i);
        if (!source) return core::err(std::move(source).error());
        logs.push_back(std::move(*source));
    }
    const std::string digest = hex(hasher.finish());

    const json::Value* anchors = list_member(options, "anchors");
    const json::Value* offsets = list_member(options, "offsetsMs");
    const json::Value* metrics = list_member(options, "metrics");
    std::vector<double> offset(logs.size(), 0.0);
    std::string unavailable;
    if (method == "start" && mode == "synchronize") {
        unavailable = "Recording starts do not show a clock difference. Match an event or enter a known correction.";
    }
    for (std::size_t i = 1; i < logs.size() && unavailable.empty(); ++i) {
        if (method == "start") {
            offset[i] = logs[0].start - logs[i].start;
        } else if (method == "events") {
            const double a0 = list_number(anchors, 0);
            const double ai = list_number(anchors, i);
            if (!std::isfinite(a0) || !std::isfinite(ai)) unavailable = "Choose the same event in every recording.";
            else offset[i] = a0 - ai;
        } else {
            const double o = list_number(offsets, i);
            offset[i] = std::isfinite(o) ? o : 0.0;
        }
    }
    if (!unavailable.empty()) std::fill(offset.begin(), offset.end(), 0.0);

    json::Value lanes = json::Value::array();
    for (std::size_t i = 0; i < logs.size(); ++i) {
        const Source& s = logs[i];
        json::Value lane = json::Value::object();
        lane.set("label", json::Value::string(s.label));
        lane.set("startTs", number(s.start));
        lane.set("endTs", number(s.end));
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
        if (std::find(names.begin(), names.end(), metric) == names.end()) {
            metric = std::find(names.begin(), names.end(), "sog") != names.end() ? "sog" : names.empty() ? "" : names.front();
        }
        lane.set("metrics", std::move(keys));
        lane.set("metric", json::Value::string(metric));
        lane.set("points", metric.empty() ? json::Value::array() : signal_points(s, metric));
        lane.set("anchorTs", number(list_number(anchors, i)));
        lane.set("track", overlay ? track_points(s, s.first_lat, s.first_lon) : track_points(s, logs[0].first_lat, logs[0].first_lon));
        lanes.as_array().push_back(std::move(lane));
    }
    json::Value preview = json::Value::object();
    preview.set("lanes", std::move(lanes));
    preview.set("comparisonPositions", json::Value::boolean(overlay));
    preview.set("canCreate", json::Value::boolean(unavailable.empty()));
    preview.set("unavailableReason", json::Value::string(unavailable));
    preview.set("sourceSha256", json::Value::string(digest));
    json::Value out = json::Value::object();

    const json::Value* create = options.find("create");
    if (create != nullptr && create->as_bool()) {
        const json::Value* expected = options.find("expectedSourceSha256");
        if (expected == nullptr || !expected->is_string() || expected->as_string() != digest) {
            return core::err(std::string("The selected logs changed since the preview. Preview again."));
        }
        if (!unavailable.empty()) return core::err(unavailable);
        const json::Value* ids = list_member(options, "outputIds");
        std::set<std::string> seen;
        for (std::size_t i = 1; i < logs.size(); ++i) {
            const std::string id = list_text(ids, i - 1);
            if (id.empty() || !seen.insert(id).second) return core::err(std::string("log-alignment needs one distinct output id per other log"));
        }
        if (ids->as_array().size() != logs.size() - 1) return core::err(std::string("log-alignment needs one distinct output id per other log"));
        json::Value outputs = json::Value::array();
        for (std::size_t i = 1; i < logs.size(); ++i) {
            auto bytes = aligned_copy(logs[i], offset[i], logs[0], overlay, mode);
            if (!bytes) return core::err("Aligned copy of " + logs[i].label + " failed: " + bytes.error());
            json::Value o = json::Value::object();
            o.set("outputId", json::Value::string(list_text(ids, i - 1)));
            o.set("sourceIndex", json::Value::unsigned_integer(i));
            o.set("kind", json::Value::string("aligned"));
            o.set("title", json::Value::string(logs[i].label + " (aligned)"));
            o.set("offsetMs", json::Value::floating(offset[i]));
            o.set("byteLength", json::Value::unsigned_integer(bytes->size()));
            o.set("bytes", json::Value::string(encode_base64(*bytes)));
            outputs.as_array().push_back(std::move(o));
        }
        out.set("outputs", std::move(outputs));
    }
    out.set("preview", std::move(preview));
    return out;
}

}  // namespace tillerwise::host::log_edit
