#pragma once
// The session mutation requests that write a log's leg columns and leg annotations.

#include "json/value.hpp"
#include "legs/leg_rows.hpp"
#include "model/mutations/mutation_request.hpp"
#include "portable_state/snapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tillerwise::core::legs {

// Fills the contract and the given parts; absent parts stay absent.
model::CoreSessionMutationRequest legs_mutation_request(
    uint64_t log_handle, std::string command, std::string key, std::optional<std::vector<float>> values,
    std::optional<std::vector<int32_t>> indexes, std::optional<std::vector<double>> timestamps,
    std::optional<json::Value> subset_metadata,
    std::optional<std::vector<portable_state::PortableAnnotation>> wind_annotations);

// "setDerivedColumn": one f32 per row, non-finite values as null.
model::CoreSessionMutationRequest legs_set_derived_column_request(uint64_t log_handle, std::string key,
                                                                    const std::vector<double>& column_values);
// "setSubsetSeries" of a change series, with {"derivedKey": key, "source": "derived"}.
model::CoreSessionMutationRequest legs_set_subset_series_request(uint64_t log_handle, std::string key,
                                                                   const ChangeSeries& series);
// "setWindAnnotations" with "legList": the leg rows as a JSON array.
model::CoreSessionMutationRequest legs_wind_annotations_request(uint64_t log_handle,
                                                                  const std::vector<LegSummary>& leg_rows);
// The same from the rows already in their JSON form.
model::CoreSessionMutationRequest legs_wind_annotations_values_request(uint64_t log_handle, json::Array leg_row_values);
// "setWindAnnotations" with "reachStartM1": the value, or null.
model::CoreSessionMutationRequest reach_start_annotation_request(uint64_t log_handle,
                                                                  const std::optional<json::Value>& value);

}  // namespace tillerwise::core::legs
