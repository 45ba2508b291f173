#pragma once
// Columnar logs for SW2 v4 tests: a track of `rows` rows with dense f32 columns and change
// series, ready for the encoder.

#include "json/value.hpp"
#include "sw2/parsed_columnar.hpp"
#include "sw2_v4_fixture.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tillerwise::core::sw2_v4::testing {

// A columnar log of `rows` rows: a track, dense f32 columns given by value functions and
// change series given by their indexes.
struct LogBuilder {
    sw2::Sw2ParsedColumnar log;

    explicit LogBuilder(uint32_t rows) {
        log.label = "canonical-encode-request";
        log.row_count = rows;
        std::vector<double> ts(rows), lat(rows), lon(rows);
        for (uint32_t r = 0; r < rows; ++r) {
            ts[r] = 1.7e12 + 1000.0 * r;
            lat[r] = 50.0 + 0.0001 * r;
            lon[r] = -1.0 - 0.0001 * std::sin(r * 0.01);
        }
        log.core_columns = {le_bytes(ts), le_bytes(lat), le_bytes(lon)};
        log.meta = json::Value::object();
        log.meta.set("logName", json::Value::string("Test log"));
    }
    LogBuilder& dense(std::string key, const std::function<float(uint32_t)>& value) {
        std::vector<float> v(log.row_count);
        for (uint32_t r = 0; r < log.row_count; ++r) v[r] = value(r);
        log.schema_columns.push_back(key);
        log.value_columns.push_back({key, "float32", le_bytes(v), log.row_count});
        return *this;
    }
    LogBuilder& change(std::string key, std::vector<int32_t> indexes, std::vector<float> values) {
        log.schema_columns.push_back(key);
        log.change_series.push_back({key, le_bytes(indexes), {}, le_bytes(values), log.row_count});
        return *this;
    }
};

}  // namespace tillerwise::core::sw2_v4::testing
