/*
 * Copies the fields that one saved log lacks from another onto the first one's rows, in one
 * direction or both. The request is decoded and hashed, both logs are parsed, and a preview lists
 * the missing columns with the method for each; encoded copies are built when creation is
 * requested. Each column passes through three forms: source storage, one float per source row,
 * then one float per target row, from which the target's storage is rebuilt. NaN stands for "no
 * value" throughout, and rows are matched by recorded time, not by row number.
 */
#include "log_edit/log_field_merge.hpp"

#include "imports/road/field_key.hpp"
#include "log_edit/source_bytes.hpp"
#include "sw2_v4/columnar.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/policy.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace tillerwise::host::log_edit {

namespace json = core::json;
namespace sw2 = core::sw2;
namespace sw2_v4 = core::sw2_v4;

namespace field_merge {

using ReadResult = core::Result<json::Value>;
// Marks a row without a value. It compares unequal to everything, itself included, so the code
// tests for it with isfinite or isnan and not with ==.
constexpr float kMergeEmpty = std::numeric_limits<float>::quiet_NaN();

std::string_view kMergeNeedTwo = "Open at least two logs before merging fields.";
std::string_view kMergeDifferent = "Choose two different open logs.";
std::string_view kMergeTooLarge = "Merge supports up to 32 MiB per source. Cut the required recording period first.";

// Dense value columns use linear, or angle when the request names their key; change series use
// nearest, because a held state has no meaningful value between two states.
enum class Method { linear, angle, nearest };

std::string_view method_name(Method m) {
    return m == Method::linear ? "linear" : m == Method::angle ? "angle" : "nearest";
}

// One column to copy, with the key as the source spells it; comparisons normalize it first.
struct Column {
    std::string key;
    Method method;
    bool change = false;  // a change series of the source, kept as one in the copy
};

// A log's times with its row indexes, ordered by time (rows without a time left out).
struct Timeline {
    // Parallel lists: ts[i] is the time of row rows[i]. Times ascend and may repeat, and rows[i]
    // is the index to use for per-row values, since i differs from the row number once a row is
    // left out or moved.
    std::vector<double> ts;
    std::vector<uint32_t> rows;
};

Timeline timeline_of(const SavedLog& log) {
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < log.columnar.row_count; ++r) {
        if (std::isfinite(f64_at(log.columnar.core_columns.ts, r))) rows.push_back(r);
    }
    // The sort is stable, so rows with equal times keep their file order and the result is the
    // same on each run.
    std::stable_sort(rows.begin(), rows.end(), [&](uint32_t a, uint32_t b) {
        return f64_at(log.columnar.core_columns.ts, a) < f64_at(log.columnar.core_columns.ts, b);
    });
    Timeline t;
    t.rows = rows;
    for (uint32_t r : rows) t.ts.push_back(f64_at(log.columnar.core_columns.ts, r));
    return t;
}

bool any_finite(const std::vector<uint8_t>& f32) {
    // The bound counts whole 4-byte floats, so an empty buffer gives false and leftover bytes at
    // the end are not read.
    for (std::size_t i = 0; (i + 1) * 4 <= f32.size(); ++i) if (std::isfinite(f32_at(f32, i))) return true;
    return false;
}

// The keys of the columns that hold at least one recorded value (an empty column counts as lacking).
std::set<std::string> keys_of(const sw2::Sw2ParsedColumnar& c) {
    std::set<std::string> keys;
    for (const auto& column : c.value_columns) if (any_finite(column.bytes)) keys.insert(core::imports::normalize_field_key(column.key));
    for (const auto& series : c.change_series) if (any_finite(series.val_bytes)) keys.insert(core::imports::normalize_field_key(series.key));
    return keys;
}

// Drops the target's own (empty) column under the key before the copied one is added.
void drop_column(sw2::Sw2ParsedColumnar& c, const std::string& key) {
    // Keys are compared in normalized form, so a differently spelled twin goes too. The key is
    // removed from the column data and from each list that names it; otherwise the copy could list
    // one field twice or keep an old storage mode.
    const std::string wanted = core::imports::normalize_field_key(key);
    const auto same = [&](const std::string& k) { return core::imports::normalize_field_key(k) == wanted; };
    std::erase_if(c.value_columns, [&](const sw2::Sw2ValueColumnBytes& v) { return same(v.key); });
    std::erase_if(c.change_series, [&](const sw2::Sw2ChangeSeriesBytes& v) { return same(v.key); });
    std::erase_if(c.schema_columns, same);
    std::erase_if(c.change_based_keys, same);
    std::erase_if(c.candidate_keys, same);
    std::erase_if(c.storage_mode_by_key, [&](const auto& entry) { return same(entry.first); });
}

// The source's columns that the target lacks, in the source's column order.
std::vector<Column> missing_columns(const SavedLog& target, const SavedLog& source, const std::set<std::string>& angle_keys) {
    // A key counts as held whether the target stores it as a value column or as a change series,
    // so a field is not copied just because the two logs store it differently.
    const std::set<std::string> have = keys_of(target.columnar);
    std::vector<Column> out;
    for (const auto& column : source.columnar.value_columns) {
        const std::string key = core::imports::normalize_field_key(column.key);
        if (have.contains(key)) continue;
        out.push_back({column.key, angle_keys.contains(key) ? Method::angle : Method::linear, false});
    }
    for (const auto& series : source.columnar.change_series) {
        if (!have.contains(core::imports::normalize_field_key(series.key))) out.push_back({series.key, Method::nearest, true});
    }
    return out;
}

// Whether some target time within the source's span is not one of the source's times.
bool needs_resampling(const Timeline& target, const Timeline& source) {
    // Target times outside the source's span are ignored, because resample leaves those rows
    // empty. With source times 0, 100 and 200, target times 100 and 250 need no resampling, while
    // 150 does.
    if (source.ts.empty()) return false;
    for (double t : target.ts) {
        if (t < source.ts.front() || t > source.ts.back()) continue;
        if (!std::binary_search(source.ts.begin(), source.ts.end(), t)) return true;
    }
    return false;
}

// The source column's value at each of its rows (a change series holds each value until the next).
std::vector<float> source_values(const SavedLog& source, const Column& column) {
    const uint32_t rows = source.columnar.row_count;
    // Rows that no sample or change covers stay empty, such as those before the first change; a
    // key that is not found gives an all-empty column.
    std::vector<float> values(rows, kMergeEmpty);
    if (!column.change) {
        const sw2::Sw2ValueColumnBytes* c = sw2::find_sw2_value_column(source.columnar, column.key);
        if (c != nullptr) for (uint32_t r = 0; r < rows; ++r) values[r] = f32_at(c->bytes, r);
        return values;
    }
    const sw2::Sw2ChangeSeriesBytes* s = sw2::find_sw2_change_series(source.columnar, column.key);
    if (s == nullptr) return values;
    std::vector<std::pair<int32_t, float>> changes;
    for (std::size_t i = 0; (i + 1) * 4 <= s->idx_bytes.size(); ++i) {
        int32_t idx = 0;
        std::memcpy(&idx, s->idx_bytes.data() + i * 4, 4);
        changes.emplace_back(idx, f32_at(s->val_bytes, i));
    }
    // The fill below needs ascending indexes, as each change runs up to the next one's index. Of
    // two changes at the same index the earlier covers no rows, so the later in stored order wins.
    std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Changes (0, 5) and (3, 7) over six rows give 5 5 5 7 7 7. The clamps to 0 and to the row
        // count keep an index outside the log from writing past the vector.
        const int64_t from = std::max<int64_t>(0, changes[i].first);
        const int64_t to = i + 1 < changes.size() ? std::min<int64_t>(rows, changes[i + 1].first) : rows;
        for (int64_t r = from; r < to; ++r) values[static_cast<std::size_t>(r)] = changes[i].second;
    }
    return values;
}

// Maps any finite angle into one turn from 0. fmod keeps the sign of its input, so -30 stays -30
// and needs the added 360 to become 330.
double wrap360(double v) {
    const double w = std::fmod(v, 360.0);
    return w < 0 ? w + 360.0 : w;
}

// The finite sample nearest to `t` within the window, searching out from position `at`.
float nearest(const Timeline& src, const std::vector<float>& values, std::size_t at, double t) {
    // `at` must be the lower_bound position of `t`: samples before it are earlier than `t`, those
    // from it on are at or after `t`. Both loops skip empty samples and stop at the window's edge,
    // which itself still counts.
    float best = kMergeEmpty;
    double best_dt = kMergeNearestWindowMs;
    for (std::size_t i = at; i-- > 0;) {
        const double dt = t - src.ts[i];
        if (dt > best_dt) break;
        if (std::isfinite(values[src.rows[i]])) {
            best = values[src.rows[i]];
            best_dt = dt;
            break;
        }
    }
    // best_dt now holds the distance of the earlier sample, if one was found, so this search goes
    // no further than that.
    for (std::size_t i = at; i < src.ts.size(); ++i) {
        const double dt = src.ts[i] - t;
        if (dt > best_dt) break;
        if (std::isfinite(values[src.rows[i]])) {
            // A tie keeps the earlier sample: for t = 100, samples at 90 and 110 give the one at
            // 90, while 90 and 105 give the one at 105. The second test admits a sample exactly at
            // the window's edge when nothing earlier was found.
            if (dt < best_dt || !std::isfinite(best)) best = values[src.rows[i]];
            break;
        }
    }
    return best;
}

// The column on the target's rows: empty outside the source's time span.
std::vector<float> resample(const SavedLog& target, const Timeline& src, const std::vector<float>& values, Method method) {
    std::vector<float> out(target.columnar.row_count, kMergeEmpty);
    if (src.ts.empty()) return out;
    for (uint32_t r = 0; r < target.columnar.row_count; ++r) {
        const double t = f64_at(target.columnar.core_columns.ts, r);
        // No value is carried beyond the source's first or last time. This also ensures that
        // lower_bound below finds a position inside the list.
        if (!std::isfinite(t) || t < src.ts.front() || t > src.ts.back()) continue;
        const std::size_t j = static_cast<std::size_t>(std::lower_bound(src.ts.begin(), src.ts.end(), t) - src.ts.begin());
        if (method != Method::nearest) {
            // An exact hit takes the sample unchanged, so columns whose times coincide are copied
            // without rounding and without needing a neighbour.
            if (j < src.ts.size() && src.ts[j] == t && std::isfinite(values[src.rows[j]])) {
                out[r] = values[src.rows[j]];
                continue;
            }
            if (j > 0 && j < src.ts.size()) {
                // Neighbours are adjacent in time order, not in row order. With 10 at 1000 ms and
                // 20 at 2000 ms, t = 1250 gives f = 0.25 and the value 12.5.
                const double a = values[src.rows[j - 1]];
                const double b = values[src.rows[j]];
                const double span = src.ts[j] - src.ts[j - 1];
                if (std::isfinite(a) && std::isfinite(b) && span > 0) {
                    const double f = (t - src.ts[j - 1]) / span;
                    if (method == Method::linear) {
                        out[r] = static_cast<float>(a + (b - a) * f);
                    } else {
                        // Takes the shorter way round, a difference from -180 up to 180. From 350
                        // to 10 the sum is -160, wrapped to 200, so d = 20 and the midpoint is
                        // 360, wrapped to 0; plain interpolation would give 180.
                        const double d = wrap360(b - a + 180.0) - 180.0;
                        out[r] = static_cast<float>(wrap360(a + d * f));
                    }
                    continue;
                }
            }
        }
        // Reached by change series, and by linear and angle columns when a neighbouring sample is
        // empty. The window in nearest then decides whether the gap is bridged or left empty.
        out[r] = nearest(src, values, j, t);
    }
    return out;
}

std::vector<uint8_t> f32_bytes(const std::vector<float>& values) {
    std::vector<uint8_t> out(values.size() * 4);
    // The guard avoids handing memcpy the possibly null data pointer of an empty vector.
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// A change series of the target rows: one change where the value in effect differs from the last.
sw2::Sw2ChangeSeriesBytes change_series_of(const std::string& key, const SavedLog& target, const std::vector<float>& values) {
    std::vector<int32_t> idx;
    std::vector<double> ts;
    std::vector<float> val;
    bool started = false;
    float last = kMergeEmpty;
    for (uint32_t r = 0; r < values.size(); ++r) {
        const float v = values[r];
        // Two empty values must count as equal here, or a run of NaN would record a change on each
        // row.
        const bool same = (std::isnan(v) && std::isnan(last)) || v == last;
        // Leading empty rows record nothing, but a later return to empty is recorded, since
        // otherwise the previous value would stay in effect. The values NaN, 5, 5, NaN, 7 give
        // changes at rows 1, 3 and 4.
        if ((!started && std::isnan(v)) || (started && same)) continue;
        started = true;
        last = v;
        idx.push_back(static_cast<int32_t>(r));
        ts.push_back(f64_at(target.columnar.core_columns.ts, r));
        val.push_back(v);
    }
    sw2::Sw2ChangeSeriesBytes s;
    s.key = key;
    s.idx_bytes.resize(idx.size() * 4);
    s.ts_bytes.resize(ts.size() * 8);
    s.val_bytes = f32_bytes(val);
    if (!idx.empty()) std::memcpy(s.idx_bytes.data(), idx.data(), s.idx_bytes.size());
    if (!ts.empty()) std::memcpy(s.ts_bytes.data(), ts.data(), s.ts_bytes.size());
    // The length is the number of rows the series spans, not the number of changes stored.
    s.length = target.columnar.row_count;
    return s;
}

// The target is taken by value and edited in place, so the caller's log stays as read. A two-way
// merge depends on this: the second direction must copy from the original log, not from one that
// already received fields.
core::Result<std::vector<uint8_t>> merged_copy(SavedLog target, const SavedLog& source, const std::vector<Column>& columns) {
    const Timeline src = timeline_of(source);
    sw2::Sw2ParsedColumnar& c = target.columnar;
    for (const Column& column : columns) {
        const std::vector<float> values = resample(target, src, source_values(source, column), column.method);
        // Dropping comes before adding, as the reverse order would remove the new column as well.
        drop_column(c, column.key);
        c.schema_columns.push_back(column.key);
        if (column.change) {
            c.change_series.push_back(change_series_of(column.key, target, values));
            c.change_based_keys.push_back(column.key);
            c.storage_mode_by_key[column.key] = "change";
        } else {
            c.value_columns.push_back({column.key, std::string(sw2::kSw2ScalarFloat32), f32_bytes(values), c.row_count});
            c.storage_mode_by_key[column.key] = "dense";
        }
    }
    // Metadata that is not an object is replaced by an empty one, so the three members below can
    // be set in either case.
    json::Value meta = c.meta.is_object() ? json::Value(c.meta).to_sorted_object() : json::Value::object();
    const std::string title = target.label + " (merged)";
    meta.set("headerTitle", json::Value::string(title));
    meta.set("logName", json::Value::string(title));
    meta.set("mergedFrom", json::Value::string(source.label));
    c.meta = std::move(meta);
    sw2::Sw2V4Provenance provenance = sw2_v4::canonical_columnar_provenance();
    provenance.transformations.emplace_back("field-merge");
    auto encoded = sw2_v4::encode_sw2_v4_columnar(c, sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4), provenance);
    if (!encoded) return core::err(std::move(encoded).error());
    return std::move(encoded->bytes);
}

// One planned copy; target and source are indexes into the request's two logs. An empty column
// list means that this direction yields no output.
struct Direction {
    std::size_t target;
    std::size_t source;
    std::vector<Column> columns;
    bool resampling = false;
};

}  // namespace field_merge

using namespace field_merge;

ReadResult log_field_merge(const json::Value& request) {
    const json::Value* given = request.find("sources");
    if (given == nullptr || !given->is_array()) return core::err(std::string("log-field-merge needs `sources`, a list of base64 texts"));
    const json::Array& sources = given->as_array();
    if (sources.size() < 2) return core::err(std::string(kMergeNeedTwo));
    if (sources.size() > 2) return core::err(std::string(kMergeDifferent));
    for (const json::Value& s : sources) {
        if (!s.is_string()) return core::err(std::string("log-field-merge `sources` must be base64 texts"));
        // The text length is bounded before decoding, so an oversized source is refused without
        // allocating its bytes. The decoded size is checked again below against the byte limit.
        if (s.as_string().empty() || s.as_string().size() > kMergeBase64Limit) return core::err(std::string(kMergeTooLarge));
    }
    const json::Value empty = json::Value::object();
    const json::Value* options_value = request.find("options");
    const json::Value& options = options_value != nullptr && options_value->is_object() ? *options_value : empty;
    const json::Value* two_way_value = options.find("twoWay");
    const bool two_way = two_way_value != nullptr && two_way_value->as_bool();
    std::set<std::string> angle_keys;
    if (const json::Value* angles = options.find("angleKeys"); angles != nullptr && angles->is_array()) {
        for (const json::Value& k : angles->as_array()) if (k.is_string()) angle_keys.insert(core::imports::normalize_field_key(k.as_string()));
    }

    SourceDigest hasher;
    std::vector<std::vector<uint8_t>> raw;
    std::vector<SavedLog> logs;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        auto bytes = decode_base64(sources[i].as_string());
        if (!bytes) return core::err("Source " + std::to_string(i + 1) + ": " + bytes.error());
        if (bytes->empty() || bytes->size() > kMergeSourceBytesLimit) return core::err(std::string(kMergeTooLarge));
        // The digest covers the decoded bytes in request order. The same value goes into the
        // preview and into the check for a create request.
        hasher.add(*bytes);
        raw.push_back(std::move(*bytes));
    }
    // Comparing decoded bytes catches one log sent twice before either copy is parsed.
    if (raw[0] == raw[1]) return core::err(std::string(kMergeDifferent));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto log = read_saved_log(raw[i], i, "merge");
        if (!log) return core::err(std::move(log).error());
        logs.push_back(std::move(*log));
    }
    const std::string digest = hasher.hex();
    const Timeline timelines[2] = {timeline_of(logs[0]), timeline_of(logs[1])};

    std::vector<Direction> directions;
    directions.push_back({0, 1, missing_columns(logs[0], logs[1], angle_keys), false});
    if (two_way) directions.push_back({1, 0, missing_columns(logs[1], logs[0], angle_keys), false});
    // Both ends are inclusive: a log that ends at 5000 and one that starts at 5000 overlap.
    const bool overlap = logs[0].start <= logs[1].end && logs[1].start <= logs[0].end;
    bool resampling = false;
    bool any_columns = false;
    json::Value listed = json::Value::array();
    for (Direction& d : directions) {
        // A direction with nothing to copy does not ask for resampling, however much its times
        // differ.
        d.resampling = !d.columns.empty() && needs_resampling(timelines[d.target], timelines[d.source]);
        resampling = resampling || d.resampling;
        any_columns = any_columns || !d.columns.empty();
        json::Value columns = json::Value::array();
        for (const Column& c : d.columns) {
            json::Value m = json::Value::object();
            m.set("key", json::Value::string(c.key));
            m.set("method", json::Value::string(std::string(method_name(c.method))));
            columns.as_array().push_back(std::move(m));
        }
        json::Value entry = json::Value::object();
        entry.set("targetIndex", json::Value::unsigned_integer(d.target));
        entry.set("sourceIndex", json::Value::unsigned_integer(d.source));
        entry.set("targetLabel", json::Value::string(logs[d.target].label));
        entry.set("sourceLabel", json::Value::string(logs[d.source].label));
        entry.set("columns", std::move(columns));
        entry.set("resamplingRequired", json::Value::boolean(d.resampling));
        listed.as_array().push_back(std::move(entry));
    }
    std::string unavailable;
    // Missing overlap is reported ahead of missing fields, so one reason is given even when both
    // apply.
    if (!overlap) unavailable = "The logs do not overlap in time.";
    else if (!any_columns) unavailable = two_way ? "Neither log has recorded fields that the other lacks." : "The second log has no recorded fields that the first lacks.";
    json::Value preview = json::Value::object();
    preview.set("twoWay", json::Value::boolean(two_way));
    preview.set("directions", std::move(listed));
    preview.set("resamplingRequired", json::Value::boolean(resampling));
    set_preview_outcome(preview, unavailable, digest);
    json::Value out = json::Value::object();

    auto create = create_requested(options, unavailable, digest);
    if (!create) return core::err(std::move(create).error());
    if (*create) {
        const json::Value* ack = options.find("acknowledgeResampling");
        // One confirmation covers both directions, and it is asked for before any copy is encoded.
        if (resampling && (ack == nullptr || !ack->as_bool())) return core::err(std::string("Confirm the resampling before merging."));
        const json::Value* ids = options.find("outputIds");
        std::set<std::string> seen;
        // The size test ties ids to directions one to one, so a two-way request needs two ids even
        // if one direction has no columns. The insert fails on a repeated id, which rejects
        // duplicates in the same pass.
        const bool ids_ok = ids != nullptr && ids->is_array() && ids->as_array().size() == directions.size() &&
                            std::all_of(ids->as_array().begin(), ids->as_array().end(), [&](const json::Value& id) {
                                return id.is_string() && !id.as_string().empty() && seen.insert(id.as_string()).second;
                            });
        if (!ids_ok) return core::err(std::string("log-field-merge needs one distinct output id per merged copy"));
        json::Value outputs = json::Value::array();
        for (std::size_t k = 0; k < directions.size(); ++k) {
            const Direction& d = directions[k];
            // Skipping keeps k in step with the ids: with ids "a" and "b" and nothing to copy in
            // the first direction, the single output carries "b". Readers should match outputs by
            // id or targetIndex, not by position.
            if (d.columns.empty()) continue;
            auto bytes = merged_copy(logs[d.target], logs[d.source], d.columns);
            if (!bytes) return core::err("Merged copy of " + logs[d.target].label + " failed: " + bytes.error());
            json::Value o = json::Value::object();
            o.set("outputId", json::Value::string(ids->as_array()[k].as_string()));
            o.set("targetIndex", json::Value::unsigned_integer(d.target));
            o.set("kind", json::Value::string("merged"));
            o.set("title", json::Value::string(logs[d.target].label + " (merged)"));
            o.set("columnCount", json::Value::unsigned_integer(d.columns.size()));
            o.set("byteLength", json::Value::unsigned_integer(bytes->size()));
            o.set("bytes", json::Value::string(encode_base64(*bytes)));
            outputs.as_array().push_back(std::move(o));
        }
        out.set("outputs", std::move(outputs));
    }
    // The preview is returned with or without outputs, so a create answer also shows which columns
    // and methods were used.
    out.set("preview", std::move(preview));
    return out;
}

}  // namespace tillerwise::host::log_edit
