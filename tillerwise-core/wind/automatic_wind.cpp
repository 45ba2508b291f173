/*
 * Decides whether a parsed log still lacks a wind direction and, if so, estimates one and writes
 * it into the log's metadata. prepare_automatic_wind first turns away logs that need nothing or
 * already hold a finite wind value, then thins the rows to at most one moving, non-turning sample
 * per time bucket and hands track, heel and wind angle to recommend_swd_v2. Cells are read through
 * KeyList and ColumnarKey, which hide whether a key is stored densely or as changes. The metadata
 * is written last, so a false return leaves the log as it was.
 */
#include "wind/automatic_wind.hpp"

#include "base/le_bytes.hpp"
#include "json/record.hpp"
#include "log_metadata/log_identity.hpp"
#include "log_metadata/log_metadata.hpp"
#include "sailing_class/sailing_class.hpp"
#include "text/ascii.hpp"
#include "wind/swd_estimate.hpp"

#include <array>
#include <cmath>

namespace tillerwise::core::wind {
namespace {

constexpr std::array<std::string_view, 5> kWindKeys = {"twd", "twd_mag", "twd_sgp_deg", "twd_deg", "swd"};
// Order is priority: a row takes the first key with a finite value, so one row may use cog and the
// next a heading where cog has a gap.
constexpr std::array<std::string_view, 6> kCourseKeys = {"cog",     "gps_cog_deg", "heading_deg",
                                                          "heading", "hdg",         "hdgtrue"};
constexpr std::array<std::string_view, 2> kHeelKeys = {"heel", "heel_deg"};
constexpr std::array<std::string_view, 2> kWindAngleKeys = {"awa", "awa_deg"};
// Also the divisor of the bucket width, so raising it gives finer buckets on logs longer than two
// hours as well as longer lists.
constexpr std::size_t kMaxTrackSamples = 7200;

// The index counts values, not bytes, and is not checked here: callers must stay below size / 4.
float f32_at(const std::vector<uint8_t>& bytes, std::size_t index) { return load_f32_le(bytes.data() + index * 4); }
double f64_at(const std::vector<uint8_t>& bytes, std::size_t index) { return load_f64_le(bytes.data() + index * 8); }

// Cell lookups of one key: its dense column, else its change series (with a forward cursor, so
// that reads in row order cost constant time).
class ColumnarKey {
public:
    // A dense column wins over a change series of the same key, even when it holds no finite
    // value. The object keeps pointers into the log, so the log's column lists must not change
    // while it is in use.
    ColumnarKey(const sw2::Sw2ParsedColumnar& log, std::string_view key) {
        for (const sw2::Sw2ValueColumnBytes& c : log.value_columns) {
            if (c.key == key) {
                set_dense(c);
                return;
            }
        }
        for (const sw2::Sw2ChangeSeriesBytes& s : log.change_series) {
            if (s.key == key) {
                series_ = &s;
                // Only complete pairs count: 12 index bytes with 8 value bytes give 2 changes.
                change_count_ = std::min(s.idx_bytes.size() / 4, s.val_bytes.size() / 4);
                return;
            }
        }
    }

    bool present() const { return dense_ != nullptr || series_ != nullptr; }

    // A change series yields the last change at or before the row, so a NaN change blanks the rows
    // up to the next one. The change rows must ascend.
    std::optional<double> at(uint32_t row) {
        if (dense_ != nullptr) {
            if (row >= dense_count_) return std::nullopt;
            return finite(dense_value(row));
        }
        if (series_ == nullptr || change_count_ == 0) return std::nullopt;
        // cursor_ = number of changes at or before the last row read; it moves either way, far
        // forward by galloping and halving (rows are read sparsely on long logs).
        while (cursor_ > 0 && change_row(cursor_ - 1) > row) --cursor_;
        // With changes at rows 0, 10, 20, 30, 40, 50 and cursor_ 1, reading row 35 gallops over
        // index 2 to index 4 (row 40, too far), halves to index 3 and ends with cursor_ 4; the
        // value is then change 3, from row 30.
        if (cursor_ < change_count_ && change_row(cursor_) <= row) {
            std::size_t below = cursor_, step = 1;  // change_row(below) <= row
            std::size_t above = below + 1;          // change_row(above) > row, or the end
            while (above < change_count_ && change_row(above) <= row) {
                below = above;
                step *= 2;
                above = std::min(below + step, change_count_);
            }
            while (above - below > 1) {
                const std::size_t mid = below + (above - below) / 2;
                (change_row(mid) <= row ? below : above) = mid;
            }
            cursor_ = above;
        }
        // Rows before the first change have no value.
        if (cursor_ == 0) return std::nullopt;
        return finite(static_cast<double>(f32_at(series_->val_bytes, cursor_ - 1)));
    }

    bool any_finite() const {
        if (dense_ != nullptr) {
            for (std::size_t i = 0; i < dense_count_; ++i) {
                if (std::isfinite(dense_value(i))) return true;
            }
            return false;
        }
        if (series_ != nullptr) {
            for (std::size_t i = 0; i < change_count_; ++i) {
                if (std::isfinite(f32_at(series_->val_bytes, i))) return true;
            }
        }
        return false;
    }

    // The lookups of one dense column.
    explicit ColumnarKey(const sw2::Sw2ValueColumnBytes& column) { set_dense(column); }

private:
    void set_dense(const sw2::Sw2ValueColumnBytes& c) {
        dense_ = &c;
        int64_ = c.type == "i64" || c.type == "int64";
        width_ = int64_ || c.type == "f64" || c.type == "float64" ? 8 : 4;
        // The declared length is capped by the bytes present, so dense_value stays inside the
        // buffer for a row below dense_count_.
        dense_count_ = std::min<std::size_t>(c.length, c.bytes.size() / width_);
    }
    static std::optional<double> finite(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }
    double dense_value(std::size_t row) const {
        const uint8_t* p = dense_->bytes.data() + row * width_;
        if (int64_) return static_cast<double>(static_cast<int64_t>(load_u64_le(p)));
        if (width_ == 8) return load_f64_le(p);
        return static_cast<double>(load_f32_le(p));
    }
    uint32_t change_row(std::size_t i) const { return load_u32_le(series_->idx_bytes.data() + i * 4); }

    // At most one of dense_ and series_ is set; both null means the log lacks the key.
    const sw2::Sw2ValueColumnBytes* dense_ = nullptr;
    std::size_t width_ = 4;
    bool int64_ = false;
    std::size_t dense_count_ = 0;
    const sw2::Sw2ChangeSeriesBytes* series_ = nullptr;
    std::size_t change_count_ = 0;
    std::size_t cursor_ = 0;
};

// The first key of a list with a value at the row.
template <std::size_t N>
class KeyList {
public:
    KeyList(const sw2::Sw2ParsedColumnar& log, const std::array<std::string_view, N>& keys) {
        for (const std::string_view k : keys) {
            ColumnarKey key(log, k);
            if (key.present()) keys_.push_back(std::move(key));
        }
    }
    std::optional<double> at(uint32_t row) {
        for (ColumnarKey& k : keys_) {
            if (auto v = k.at(row)) return v;
        }
        return std::nullopt;
    }
    bool empty() const { return keys_.empty(); }

private:
    std::vector<ColumnarKey> keys_;
};

// Maps an angle to [-180, 180): 190 becomes fmod(730, 360) = 10 and then -170. The correction
// serves inputs below -540, where fmod returns a negative remainder.
double wrap180(double x) {
    double a = std::fmod(x + 540.0, 360.0);
    if (a < 0) a += 360.0;
    return a - 180.0;
}

// A sorted object, like every object of stored log metadata (the SW2 writers compare what they
// read back with what they were given).
json::Value provenance(const SwdRecommendation& r) {
    // Encoding and parsing turn the record into a JSON value; if the parse fails, an empty object
    // is stored and the other members are kept.
    auto diagnostics = json::parse(json::encode_text(r.diagnostics));
    json::Value out = json::Value::object();
    out.set("contractName", json::Value::string("TillerwiseSavedWind"));
    out.set("contractVersion", json::Value::unsigned_integer(1));
    out.set("source", json::Value::string("automatic_swd"));
    out.set("estimatorVersion", json::Value::unsigned_integer(2));
    out.set("method", json::Value::string(r.orientation_source));
    out.set("confidence", json::Value::floating(r.confidence));
    out.set("diagnostics", diagnostics ? std::move(*diagnostics) : json::Value::object());
    return out;
}

// Leaves one member with this key: an ordered object is searched for every occurrence, and the new
// member goes to its end.
void replace_member(json::Value& object, std::string key, json::Value value) {
    if (object.kind() == json::Value::Kind::ordered_object) {
        std::erase_if(object.members(), [&](const json::Member& m) { return m.first == key; });
        object.members().emplace_back(std::move(key), std::move(value));
    } else {
        object.set(std::move(key), std::move(value));
    }
}

}  // namespace

bool needs_automatic_wind(const json::Value& metadata) {
    // Read in place: stored metadata can be large (a FIT source archive).
    if (log_metadata::normalized_log_kind(metadata) == "mark") return false;
    // Declared outside the branch because sorted_at may point to it until the end of the function.
    json::Value sorted_copy;
    const json::Value* sorted_at = &metadata;
    if (metadata.kind() == json::Value::Kind::ordered_object) {
        sorted_copy = json::Value(metadata).to_sorted_object();
        sorted_at = &sorted_copy;
    }
    const json::Value& sorted = *sorted_at;
    if (const json::Value* cls = sorted.find("sailingClass"); cls && cls->is_string()) {
        if (text::equals_ascii_ignoring_case(cls->as_string(), "mark") ||
            text::equals_ascii_ignoring_case(cls->as_string(), "racesense mark")) {
            return false;
        }
    }
    return !log_metadata::normalize_log_metadata(sorted).header_twd.has_value();
}

bool prepare_automatic_wind(sw2::Sw2ParsedColumnar& log) {
    if (!needs_automatic_wind(log.meta)) return false;
    // Every column of a key is checked, not just the first, so a duplicate with one finite value
    // also stops the estimate. Columns holding nothing but NaN do not.
    for (const std::string_view key : kWindKeys) {
        for (const sw2::Sw2ValueColumnBytes& c : log.value_columns) {
            if (c.key == key && ColumnarKey(c).any_finite()) return false;
        }
        for (const sw2::Sw2ChangeSeriesBytes& s : log.change_series) {
            if (s.key != key) continue;
            for (std::size_t i = 0; i < s.val_bytes.size() / 4; ++i) {
                if (std::isfinite(f32_at(s.val_bytes, i))) return false;
            }
        }
    }
    const uint32_t rows = log.row_count;
    // The size test lets time() read any row below rows without a check of its own.
    if (rows < 20 || log.core_columns.ts.size() / 8 < rows) return false;
    const auto time = [&](uint32_t row) { return f64_at(log.core_columns.ts, row); };
    // The two end times fix the origin and width of the buckets and must be finite; a non-finite
    // time in between costs just its own row.
    const double first_time = time(0), last_time = time(rows - 1);
    if (!std::isfinite(first_time) || !std::isfinite(last_time)) return false;

    KeyList sog(log, std::array<std::string_view, 1>{"sog"});
    KeyList course(log, kCourseKeys);
    KeyList heel(log, kHeelKeys);
    KeyList wind_angle(log, kWindAngleKeys);
    // The class registry is read only for a log with heel values.
    const json::Value* cls = log.meta.find("sailingClass");
    // A missing or non-string class is looked up as "unknown". The policy travels with each heel
    // sample and tells the estimator whether to expect leeward or windward heel.
    const uint8_t policy =
        heel.empty() ? 0
                     : sailing_class::swd_heel_policy(cls && cls->is_string() ? std::string_view(cls->as_string())
                                                                              : std::string_view("unknown"));
    // In ms: a five-hour log gets 18,000,000 / 7,200 = 2,500. The floor of 1,000 also catches
    // equal or descending end times, which would give a zero or negative divisor.
    const double width = std::max((last_time - first_time) / static_cast<double>(kMaxTrackSamples), 1000.0);

    std::vector<SwdTrackSample> track;
    std::vector<SwdHeelSample> heels;
    std::vector<SwdWindAngleSample> angles;
    track.reserve(kMaxTrackSamples);
    if (!wind_angle.empty()) angles.reserve(kMaxTrackSamples);
    std::optional<double> last_bucket;
    // Times safely inside the last bucket taken (a millionth of its width away from either edge)
    // are skipped without the division; any other time is placed exactly.
    double inside_from = INFINITY, inside_to = -INFINITY;
    for (uint32_t row = 0; row < rows && track.size() < kMaxTrackSamples; ++row) {
        const double t = time(row);
        if (t > inside_from && t < inside_to) continue;
        if (!std::isfinite(t)) continue;
        const double bucket = std::floor((t - first_time) / width);
        if (last_bucket && *last_bucket == bucket) continue;
        const std::optional<double> speed = sog.at(row);
        if (!speed || !(*speed > 0)) continue;
        const std::optional<double> c = course.at(row);
        if (!c) continue;
        // Turn rate across the neighbouring rows: 20 degrees in 2 s is 10 degrees per second, over
        // the limit of 6, and the row is dropped. Without two neighbours within 2,500 ms the row
        // is kept. Reading row - 1 after row is why the cursors must also move backwards.
        if (row > 0 && row + 1 < rows) {
            const std::optional<double> prev = course.at(row - 1), next = course.at(row + 1);
            const double tp = time(row - 1), tn = time(row + 1);
            if (prev && next && std::isfinite(tp) && std::isfinite(tn) && t - tp <= 2500.0 && tn - t <= 2500.0 &&
                tn - tp > 0 && std::fabs(wrap180(*next - *prev)) / ((tn - tp) / 1000.0) > 6.0) {
                continue;
            }
        }
        // Set only after the checks have passed, so a rejected row leaves its bucket open to the
        // rows that follow.
        last_bucket = bucket;
        inside_from = first_time + bucket * width + width * 1e-6;
        inside_to = first_time + (bucket + 1.0) * width - width * 1e-6;
        track.push_back({t, *speed, *c, 0});
        // Heel and wind angle are read at accepted rows only, so their times match those of track
        // samples.
        if (const std::optional<double> h = heel.at(row)) heels.push_back({t, *h, 0, policy});
        if (const std::optional<double> a = wind_angle.at(row)) angles.push_back({t, *a, 0});
    }

    // No anchor is passed, so the direction rests on speeds, heel or wind angle alone.
    const SwdRecommendation r = recommend_swd_v2(track, heels, angles, std::nullopt);
    // An axis whose upwind end nothing told is no wind to store: either end may be the right one.
    if (!r.swd_deg || r.orientation_source == "ambiguous_default" || !log.meta.is_object()) return false;
    replace_member(log.meta, "headerTwd", json::Value::floating(*r.swd_deg));
    replace_member(log.meta, "windProvenance", provenance(r));
    return true;
}

}  // namespace tillerwise::core::wind
