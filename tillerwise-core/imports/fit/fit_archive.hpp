#pragma once
// FIT record operations and the lossless source archive of a FIT import: typed JSON values,
// numeric leaves, record rows and their float32 columns, and the field archive.

#include "imports/fit/fit_decoder.hpp"
#include "imports/fit/fit_profile.hpp"
#include "json/value.hpp"
#include "sw2/parsed_columnar.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tillerwise::core::imports::fit {

// One retained record message.
struct FitActivityRow {
    double time = 0;  // ms since the Unix epoch
    double latitude = 0;
    double longitude = 0;
    std::unordered_map<std::string, float> values;
    std::optional<double> source_cog;
    uint32_t message_index = 0;
    uint32_t segment = 0;
};

// [type name, value]; floats as bit patterns, 64-bit integers and date-times as decimal text.
json::Value fit_value_to_json(const FitValue& value);
json::Value fit_array_value_json(const FitValue& value);
std::string fit_int64_text(int64_t value);

// Appends (path, number) for every numeric leaf with a finite value; array elements under
// "<path>_<index>".
void collect_fit_numeric_leaves(const FitValue& value, const std::string& path,
                                std::vector<std::pair<std::string, double>>& out);

// For each field with a numeric, finite value that stays finite as f32: prefix + name.
std::vector<std::string> fit_numeric_field_keys(const std::vector<FitDecodedField>& fields, const std::string& prefix);

// Every key of every row's value map, rows in order.
std::vector<std::string> fit_row_value_keys(const std::vector<FitActivityRow>& rows);

// One float32 column per key: each row's value or a quiet NaN.
std::vector<sw2::Sw2ValueColumnBytes> pack_fit_float32_columns(const std::vector<std::string>& keys,
                                                               const std::vector<FitActivityRow>& rows);

// Indexes in [first, end) of rows whose latitude and longitude are both finite.
std::vector<size_t> fit_rows_with_position(const std::vector<FitActivityRow>& rows, size_t first, size_t end);

// Positive time differences of neighbouring rows of one segment.
std::vector<double> fit_positive_time_steps(const std::vector<FitActivityRow>& rows);

// A record group: the identity object and its entries ([message index, typed value] pairs).
struct FitRecordGroup {
    json::Value fields;
    std::vector<json::Value> entries;
    std::vector<std::string> column_keys;  // merged into `fields` when listed
    bool has_column_keys = false;
};

using FitFieldArchive = std::map<std::string, FitRecordGroup>;

// One object per group in identity order, with "identity" and "entries" set.
json::Value fit_group_list(const FitFieldArchive& groups);
// The same, taking the groups apart.
json::Value fit_group_list(FitFieldArchive&& groups);

// The values of a key-ordered map, in key order.
json::Value json_map_values(const std::map<std::string, json::Value>& map);

// Finds or creates the entry of `key` (with `identity`), unites its column keys with those
// given, and appends [message index, typed value].
void archive_fit_sample(FitFieldArchive& archive, const std::string& key, json::Value identity,
                        uint32_t message_index, const FitValue& value);

// One sample of an entry: [message index, typed value].
json::Value fit_archive_sample(uint32_t message_index, const FitValue& value);

// The canonical field order of a message's decoded fields.
void sort_fit_fields_canonical(std::vector<const FitDecodedField*>& fields);

// Two lower-case hexadecimal digits per byte of the text.
std::string fit_units_hex(std::string_view units);

}  // namespace tillerwise::core::imports::fit
