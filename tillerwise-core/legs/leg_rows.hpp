#pragma once
// Reading a log's leg source columns, change series of value columns, the leg rows of a log and
// their JSON form, the race key of a race number and the reason token of a transaction id.

#include "base/dense_column.hpp"
#include "base/result.hpp"
#include "diagnostics/diagnostics.hpp"
#include "json/value.hpp"
#include "model/resident_log.hpp"
#include "model/row_buffer_pool.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::legs {

// From indexes[i] on the column holds values[i] (none: null), first seen at timestamps[i].
struct ChangeSeries {
    std::vector<uint32_t> indexes;
    std::vector<double> timestamps;
    std::vector<std::optional<float>> values;
    friend bool operator==(const ChangeSeries&, const ChangeSeries&) = default;
};

struct LegLocation {
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<double> x;
    std::optional<double> y;
    friend bool operator==(const LegLocation&, const LegLocation&) = default;
};

struct LegSummary {
    int32_t leg_no = 0;
    std::string kind;  // "downwind", "prestart", "upwind", "reach", "offset" or empty
    uint64_t start_index = 0;
    uint64_t end_index = 0;
    std::optional<double> start_ts_ms;
    std::optional<double> end_ts_ms;
    LegLocation start_location;
    LegLocation end_location;
    friend bool operator==(const LegSummary&, const LegSummary&) = default;
};

// The label of a rounded leg kind code, empty for any other value.
std::string_view leg_kind_label(double rounded_code);

// Rows 0 .. rowCount-1 of the column, NaN where there is no finite value; none without a column.
std::optional<std::vector<double>> metric_column_values(const model::ResidentLeanLog& log, std::string_view key);
// The same; a missing column is the "leg_source_missing" error.
Result<std::vector<double>, diagnostics::SessionDiagnostic> required_leg_source_column(const model::ResidentLeanLog& log,
                                                                                   std::string_view key);
// Both, written into a buffer of the pool.
std::optional<std::vector<double>> metric_column_values(const model::ResidentLeanLog& log, std::string_view key,
                                                        model::RowBufferPool& pool);
Result<std::vector<double>, diagnostics::SessionDiagnostic> required_leg_source_column(const model::ResidentLeanLog& log,
                                                                                   std::string_view key,
                                                                                   model::RowBufferPool& pool);

// The column's rows 0 .. rowCount-1 viewed where they lie when reading them out would give the same
// values bit for bit (a dense f64 column of every row, each finite or the NaN a copy has; a dense f32
// column of every row, unless `f64_only`), its storage added to `owners`; else empty.
DenseColumn stored_leg_source_rows(const model::ResidentLeanLog& log, std::string_view key, bool f64_only,
                                   std::vector<std::shared_ptr<const void>>& owners);

ChangeSeries leg_change_series(const std::vector<double>& values, std::span<const double> timestamps);

std::vector<LegSummary> build_leg_rows(const model::ResidentLeanLog& log, const ChangeSeries& leg_changes,
                                       const ChangeSeries& kind_changes);

// The decimal text of a race number above zero, else "all".
std::string race_key_for_number(std::optional<int32_t> race_number);

// Trimmed; characters other than ASCII letters, digits and "_" as "-"; "-" stripped at both ends.
std::string reason_token(std::string_view text);

// Mean of the elements at (n-1)/2 and n/2 of the sorted list; the list must not be empty.
double median_of(std::vector<double> values);

// {"lat","lon","x","y"}, null when absent or not finite.
json::Value serialize_leg_location_value(const LegLocation& location);
// The eight keys of one leg row.
json::Value serialize_leg_row_value(const LegSummary& row);

}  // namespace tillerwise::core::legs
