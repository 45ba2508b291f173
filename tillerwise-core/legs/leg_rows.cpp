/*
 * Moves leg data between a resident log's columns and the leg rows that are reported. Columns are
 * read into row vectors, or viewed in place where their storage allows it; leg_change_series
 * reduces a row vector to the rows where its value changes. build_leg_rows joins two such series,
 * leg numbers and leg kinds, with samples from the log into one summary per leg, and the
 * serializers turn a summary into JSON. A few small helpers for race keys, text tokens and medians
 * stand beside this path.
 */
#include "legs/leg_rows.hpp"

#include "base/bit_cast.hpp"
#include "legs/numbers.hpp"
#include "model/column_helpers.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::core::legs {

namespace {

// An absent and a non-finite number both come out as the default JSON value, so no NaN or infinity
// reaches the output.
json::Value optional_number(const std::optional<double>& v) {
    return v && std::isfinite(*v) ? json::Value::floating(*v) : json::Value();
}

}  // namespace

// The comparison is exact, so the caller has to round first; 1.2 would get the empty label.
// Negative zero still reads as prestart.
std::string_view leg_kind_label(double rounded_code) {
    if (rounded_code == -1.0) return "downwind";
    if (rounded_code == 0.0) return "prestart";
    if (rounded_code == 1.0) return "upwind";
    if (rounded_code == 2.0) return "reach";
    if (rounded_code == 3.0) return "offset";
    return "";
}

namespace {

diagnostics::SessionDiagnostic leg_source_missing(const model::ResidentLeanLog& log, std::string_view key) {
    return diagnostics::SessionDiagnostic::error_owned(
        "leg_source_missing", "Log " + log.log_id + " has no resident " + std::string(key) + " metric");
}

}  // namespace

// Nothing is returned only when the log has no column under the key.
std::optional<std::vector<double>> metric_column_values(const model::ResidentLeanLog& log, std::string_view key,
                                                        model::RowBufferPool& pool) {
    const model::ResidentMetricColumn* column = log.metric_by_key(key);
    if (column == nullptr) return std::nullopt;
    const auto rows = static_cast<std::size_t>(log.length);
    // Without a kept buffer to reuse, the column is read into a new one (a dense one converted
    // straight into it).
    if (!pool.holds(rows)) return model::collect_column_values_or_nan(*column, 0, log.length);
    std::vector<double> out = pool.take(rows);
    model::read_column_values_or_nan(*column, 0, out);
    return out;
}

// The same read for columns the leg calculation cannot do without: an absent column becomes an
// error that names the log and the key.
Result<std::vector<double>, diagnostics::SessionDiagnostic> required_leg_source_column(const model::ResidentLeanLog& log,
                                                                                   std::string_view key,
                                                                                   model::RowBufferPool& pool) {
    auto values = metric_column_values(log, key, pool);
    if (!values) return Err{leg_source_missing(log, key)};
    return std::move(*values);
}

std::optional<std::vector<double>> metric_column_values(const model::ResidentLeanLog& log, std::string_view key) {
    // The pool lives for this one call, so no buffer is carried over from or to other calls.
    model::RowBufferPool fresh;
    return metric_column_values(log, key, fresh);
}

Result<std::vector<double>, diagnostics::SessionDiagnostic> required_leg_source_column(const model::ResidentLeanLog& log,
                                                                                   std::string_view key) {
    model::RowBufferPool fresh;
    return required_leg_source_column(log, key, fresh);
}

// Offers the stored rows as a view instead of a copy. An empty result means that no view is
// possible, not that the column is absent. On success the column's values are added to owners,
// which must live as long as the view.
DenseColumn stored_leg_source_rows(const model::ResidentLeanLog& log, std::string_view key, bool f64_only,
                                   std::vector<std::shared_ptr<const void>>& owners) {
    const model::ResidentMetricColumn* column = log.metric_by_key(key);
    const uint64_t rows = log.length;
    if (column == nullptr || rows == 0) return {};
    if (const std::span<const double> stored = model::stored_f64_rows(column, rows); stored.size() == rows) {
        // NaN does not equal itself, so the bit patterns are compared. A double view thus holds
        // only finite values and this one NaN; an infinity or another NaN pattern refuses the
        // view.
        const uint64_t nan_bits = bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN());
        for (const double v : stored) {
            if (!std::isfinite(v) && bit_cast<uint64_t>(v) != nan_bits) return {};
        }
        // Taken only once the view is certain, so a refused column adds no owner.
        owners.push_back(column->values);
        return DenseColumn::viewing(stored);
    }
    // A caller that asks for doubles gets no view of a float column.
    if (f64_only) return {};
    if (const std::span<const float> stored = model::stored_f32_rows(column, rows); stored.size() == rows) {
        owners.push_back(column->values);
        return DenseColumn::viewing(stored);
    }
    return {};
}

// Keeps the first usable row and each later one whose value differs from the last kept. Values 1,
// NaN, 1, 2 give entries for rows 0 and 3, as a gap does not end a run.
ChangeSeries leg_change_series(const std::vector<double>& values, std::span<const double> timestamps) {
    ChangeSeries out;
    const std::size_t n = std::min(values.size(), timestamps.size());
    bool have_last = false;
    double last = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (have_last && v == last) continue;  // an equal value is never kept (last is finite)
        const double t = timestamps[i];
        // A change on a row without a finite timestamp is not lost but moves to the next usable
        // row: values 1, 2, 2 at times 10, NaN, 30 give entries at rows 0 and 2.
        if (!std::isfinite(v) || !std::isfinite(t)) continue;
        have_last = true;
        last = v;
        out.indexes.push_back(static_cast<uint32_t>(std::min<std::size_t>(i, 2147483647u)));
        out.timestamps.push_back(t);
        // Values are compared as doubles but kept as floats, so two neighbouring entries can hold
        // the same float.
        out.values.push_back(static_cast<float>(v));
    }
    return out;
}

// Each leg runs up to the row before the next change, the last one to the end of the log: changes
// at rows 0, 40 and 90 of 100 rows give 0..39, 40..89 and 90..99.
std::vector<LegSummary> build_leg_rows(const model::ResidentLeanLog& log, const ChangeSeries& leg_changes,
                                       const ChangeSeries& kind_changes) {
    // Only the start and end rows are read; each value is the one metric_column_values would
    // give at that row (rows at or past the log's length have none).
    const model::ResidentMetricColumn* columns[5] = {log.metric_by_key("ts"), log.metric_by_key("lat"),
                                                       log.metric_by_key("lon"), log.metric_by_key("x"),
                                                       log.metric_by_key("y")};
    // c is the position in columns: 0 is ts, then lat, lon, x and y. The lambdas below use these
    // numbers, so the order of the array must not change.
    auto sample = [&](int c, uint64_t row) -> std::optional<double> {
        if (columns[c] == nullptr || row >= log.length) return std::nullopt;
        return columns[c]->has_finite_value_at(row);
    };
    auto location = [&](uint64_t row) { return LegLocation{sample(1, row), sample(2, row), sample(3, row), sample(4, row)}; };

    // For an empty log all indexes become 0, and the samples stay absent because row 0 is past its
    // length.
    const uint64_t last = log.length == 0 ? 0 : log.length - 1;
    const std::size_t count =
        std::min({leg_changes.indexes.size(), leg_changes.values.size(), leg_changes.timestamps.size()});
    const std::size_t kind_count = std::min(kind_changes.indexes.size(), kind_changes.values.size());
    std::vector<LegSummary> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const uint64_t start = std::min<uint64_t>(last, leg_changes.indexes[i]);
        uint64_t end = last;
        if (i + 1 < count) {
            const uint64_t next = leg_changes.indexes[i + 1];
            const uint64_t before_next = next == 0 ? 0 : next - 1;
            // The end never falls before the start, so a repeated change index gives a leg of one
            // row.
            end = std::min(last, std::max(start, before_next));
        }
        // An entry without a value yields no row, but its index has still ended the leg before it.
        if (!leg_changes.values[i]) continue;
        const double v = std::trunc(static_cast<double>(*leg_changes.values[i]));
        LegSummary row;
        // Clamped before the cast, because converting a double outside the int32 range is
        // undefined. A non-finite number becomes leg 0.
        row.leg_no = std::isfinite(v) ? static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0)) : 0;

        // Last kind entry at or before the start row.
        const auto begin = kind_changes.indexes.begin();
        // Finds the first kind entry after start, so the one before it applies: with kind entries
        // at 0, 40 and 90, start 50 takes the entry at 40. The kind indexes must be in ascending
        // order.
        const auto it = std::upper_bound(begin, begin + static_cast<std::ptrdiff_t>(kind_count), start,
                                         [](uint64_t row_index, uint32_t idx) { return row_index < idx; });
        // A leg that starts before the first kind entry keeps the default kind.
        if (it != begin) {
            const auto& kv = kind_changes.values[static_cast<std::size_t>(it - begin - 1)];
            if (kv) row.kind = std::string(leg_kind_label(round_half_away(static_cast<double>(*kv)) + 0.0));
        }
        row.start_index = start;
        row.end_index = end;
        row.start_ts_ms = sample(0, start);
        row.end_ts_ms = sample(0, end);
        row.start_location = location(start);
        row.end_location = location(end);
        rows.push_back(std::move(row));
    }
    return rows;
}

// An absent, zero or negative race number stands for the whole log set under one key.
std::string race_key_for_number(std::optional<int32_t> race_number) {
    if (race_number && *race_number > 0) return std::to_string(*race_number);
    return "all";
}

// Letters, digits and underscores stay with their case; the rest turns into dashes, which are cut
// off at both ends but not collapsed inside. "(late start!)" becomes "late-start".
std::string reason_token(std::string_view text) {
    const std::string_view trimmed = text::trim_unicode_whitespace(text);
    std::string out;
    out.reserve(trimmed.size());
    // Non-ASCII characters are one "-" each, not one per byte.
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
        const unsigned char c = static_cast<unsigned char>(trimmed[pos]);
        if (c < 0x80) {
            out.push_back(text::is_ascii_alnum(static_cast<char>(c)) || c == '_' ? static_cast<char>(c) : '-');
            ++pos;
            continue;
        }
        // UTF-8 continuation bytes have the top bits 10, so this passes over the rest of the
        // character.
        std::size_t next = pos + 1;
        while (next < trimmed.size() && (static_cast<unsigned char>(trimmed[next]) & 0xC0) == 0x80) ++next;
        out.push_back('-');
        pos = next;
    }
    const std::size_t first = out.find_first_not_of('-');
    // Text without a single character to keep gives an empty token.
    if (first == std::string::npos) return {};
    const std::size_t last_kept = out.find_last_not_of('-');
    return out.substr(first, last_kept - first + 1);
}

// Takes a copy, as it has to sort. For 5 values both indexes are 2, for 4 they are 1 and 2. The
// values must hold no NaN, which has no place in the sort order; an empty list gives NaN.
double median_of(std::vector<double> values) {
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return (values[(n - 1) / 2] + values[n / 2]) / 2.0;
}

// The members are given in ascending key order, so the sorted object takes them as they stand.
json::Value serialize_leg_location_value(const LegLocation& location) {
    json::Members m;
    m.reserve(4);
    // All four keys are written even when a coordinate is absent, so the object has the same shape
    // for each location.
    m.emplace_back("lat", optional_number(location.lat));
    m.emplace_back("lon", optional_number(location.lon));
    m.emplace_back("x", optional_number(location.x));
    m.emplace_back("y", optional_number(location.y));
    return json::Value::ordered_object(std::move(m)).to_sorted_object();
}

json::Value serialize_leg_row_value(const LegSummary& row) {
    json::Members m;
    m.reserve(8);
    // A new member has to go in at its place in key order, or the conversion at the end no longer
    // gets sorted input.
    m.emplace_back("endIndex", json::Value::unsigned_integer(row.end_index));
    m.emplace_back("endLocation", serialize_leg_location_value(row.end_location));
    m.emplace_back("endTsMs", optional_number(row.end_ts_ms));
    m.emplace_back("kind", json::Value::string(row.kind));
    m.emplace_back("legNo", json::Value::signed_integer(row.leg_no));
    m.emplace_back("startIndex", json::Value::unsigned_integer(row.start_index));
    m.emplace_back("startLocation", serialize_leg_location_value(row.start_location));
    m.emplace_back("startTsMs", optional_number(row.start_ts_ms));
    return json::Value::ordered_object(std::move(m)).to_sorted_object();
}

}  // namespace tillerwise::core::legs
