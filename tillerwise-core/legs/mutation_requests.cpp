/*
 * Turns leg results into request objects and returns them; nothing is applied to a session here.
 * Columns and change series become lists of floats in which NaN stands for a missing value, while
 * leg rows and the reach start travel as JSON inside annotations. Every builder ends in one common
 * function that stamps the contract name and version.
 */
#include "legs/mutation_requests.hpp"

#include <cmath>
#include <limits>

namespace tillerwise::core::legs {

// Takes its parts by value and moves them on, so callers can hand over large lists without a copy.
// The command and key are not checked, nor are the list lengths compared.
model::CoreSessionMutationRequest legs_mutation_request(
    uint64_t log_handle, std::string command, std::string key, std::optional<std::vector<float>> values,
    std::optional<std::vector<int32_t>> indexes, std::optional<std::vector<double>> timestamps,
    std::optional<json::Value> subset_metadata,
    std::optional<std::vector<portable_state::PortableAnnotation>> wind_annotations) {
    model::CoreSessionMutationRequest r;
    r.contract_name = std::string(model::kMutationRequestContract);
    r.contract_version = model::kMutationRequestContractVersion;
    r.command = std::move(command);
    r.log_handle = log_handle;
    r.key = std::move(key);
    r.values = std::move(values);
    r.indexes = std::move(indexes);
    r.timestamps = std::move(timestamps);
    r.subset_metadata = std::move(subset_metadata);
    r.wind_annotations = std::move(wind_annotations);
    return r;
}

model::CoreSessionMutationRequest legs_set_derived_column_request(uint64_t log_handle, std::string key,
                                                                    const std::vector<double>& column_values) {
    // Starts with NaN in every row and overwrites only the finite ones, so infinities end up as
    // NaN too: 1.5, inf, NaN becomes 1.5, NaN, NaN. Row numbers are kept because nothing is
    // dropped.
    std::vector<float> values(column_values.size(), std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < column_values.size(); ++i) {
        if (std::isfinite(column_values[i])) values[i] = static_cast<float>(column_values[i]);
    }
    return legs_mutation_request(log_handle, "setDerivedColumn", std::move(key), std::move(values), std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt);
}

model::CoreSessionMutationRequest legs_set_subset_series_request(uint64_t log_handle, std::string key,
                                                                   const ChangeSeries& series) {
    std::vector<float> values;
    values.reserve(series.values.size());
    // A null change must still take a slot: entry i of values, indexes and timestamps describes
    // the same change, and skipping one would shift the rest.
    for (const auto& v : series.values) values.push_back(v ? *v : std::numeric_limits<float>::quiet_NaN());
    std::vector<int32_t> indexes(series.indexes.begin(), series.indexes.end());
    json::Value metadata = json::Value::object();
    // The key is read here before it is moved into the request below; after that move its content
    // can no longer be relied on.
    metadata.set("derivedKey", json::Value::string(key));
    metadata.set("source", json::Value::string("derived"));
    return legs_mutation_request(log_handle, "setSubsetSeries", std::move(key), std::move(values), std::move(indexes),
                                 series.timestamps, std::move(metadata), std::nullopt);
}

model::CoreSessionMutationRequest legs_wind_annotations_request(uint64_t log_handle,
                                                                  const std::vector<LegSummary>& leg_rows) {
    json::Array rows;
    rows.reserve(leg_rows.size());
    for (const LegSummary& row : leg_rows) rows.push_back(serialize_leg_row_value(row));
    // Hands over to the JSON variant, so both entry points produce the same annotation.
    return legs_wind_annotations_values_request(log_handle, std::move(rows));
}

model::CoreSessionMutationRequest legs_wind_annotations_values_request(uint64_t log_handle, json::Array leg_row_values) {
    std::vector<portable_state::PortableAnnotation> annotations;
    annotations.push_back({"legList", json::Value::array(std::move(leg_row_values))});
    return legs_mutation_request(log_handle, "setWindAnnotations", "", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::move(annotations));
}

model::CoreSessionMutationRequest reach_start_annotation_request(uint64_t log_handle,
                                                                  const std::optional<json::Value>& value) {
    std::vector<portable_state::PortableAnnotation> annotations;
    // The entry is added even without a value, so the request names reachStartM1 with a null
    // rather than carrying an empty annotation list.
    annotations.push_back({"reachStartM1", value ? *value : json::Value()});
    return legs_mutation_request(log_handle, "setWindAnnotations", "", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::move(annotations));
}

}  // namespace tillerwise::core::legs
