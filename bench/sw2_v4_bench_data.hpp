#pragma once
// The synthetic boat logs of the SW2 v4 benchmarks.

#include "sw2/parsed_columnar.hpp"
#include "sw2_v4/encoder.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tillerwise::core::sw2_v4::bench {

template <typename T>
std::vector<uint8_t> as_bytes(const std::vector<T>& v) {
    std::vector<uint8_t> out(v.size() * sizeof(T));
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// A boat log with the three core sources and `columns` dense float value columns
// ("value_<first_key + c>") that change on every row: a third noisy (incompressible), the rest
// smooth or periodic (LZ4 shrinks them).
inline sw2::Sw2ParsedColumnar synthetic_log(uint32_t rows, int columns = 37, int first_key = 100) {
    sw2::Sw2ParsedColumnar log;
    log.row_count = rows;
    std::vector<double> ts(rows), lat(rows), lon(rows);
    for (uint32_t r = 0; r < rows; ++r) {
        ts[r] = 1.7e12 + 100.0 * r;
        lat[r] = 54.3 + 1e-6 * r;
        lon[r] = 10.1 + 1e-3 * std::sin(r * 1e-4);
    }
    log.core_columns = {as_bytes(ts), as_bytes(lat), as_bytes(lon)};
    log.meta = json::Value::object();
    std::vector<float> v(rows);
    uint32_t x = 12345;
    for (int c = 0; c < columns; ++c) {
        for (uint32_t r = 0; r < rows; ++r) {
            if (c % 3 == 0) {
                x = x * 1664525u + 1013904223u;
                v[r] = static_cast<float>(x >> 8) / 1000.0f;
            } else if (c % 3 == 1) {
                v[r] = static_cast<float>(r % (5 + c)) * 0.25f;
            } else {
                v[r] = static_cast<float>(std::round(std::sin(r * 1e-3 + c) * 100.0) / 10.0 + r * 1e-3);
            }
        }
        std::string key = "value_" + std::to_string(first_key + c);
        log.schema_columns.push_back(key);
        log.value_columns.push_back({key, "float32", as_bytes(v), rows});
    }
    return log;
}

inline const std::vector<uint8_t>& big_file() {
    static const std::vector<uint8_t> bytes = [] {
        auto out = encode_sw2_v4_columnar(synthetic_log(5'000'000), Sw2V4WritePolicy::speed_first(Sw2V4Codec::lz4),
                                          canonical_columnar_provenance());
        return out ? std::move(out->bytes) : std::vector<uint8_t>{};
    }();
    return bytes;
}

}  // namespace tillerwise::core::sw2_v4::bench
