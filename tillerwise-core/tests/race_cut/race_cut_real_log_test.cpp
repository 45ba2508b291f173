// A real NMEA race log imported to SW2 v4 and cut: the cut holds exactly the source rows in
// range with their values. Needs the real logs (TW_REAL_LOGS).

#include "imports/native_import.hpp"
#include "imports/source_import.hpp"
#include "race_cut/slice.hpp"
#include "sw2/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tillerwise::core::race_cut {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

template <typename T>
std::vector<T> values_of(const std::vector<uint8_t>& bytes) {
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// Every value column and change series as one f32 per row, by key.
std::map<std::string, std::vector<float>> rows_by_key(const sw2::Sw2ParsedColumnar& log) {
    std::map<std::string, std::vector<float>> out;
    for (const auto& c : log.value_columns) out[c.key] = values_of<float>(c.bytes);
    for (const auto& s : log.change_series) {
        std::vector<float> v(log.row_count, std::numeric_limits<float>::quiet_NaN());
        const auto idx = values_of<int32_t>(s.idx_bytes);
        const auto val = values_of<float>(s.val_bytes);
        for (std::size_t k = 0; k < idx.size(); ++k) {
            for (std::size_t r = static_cast<std::size_t>(idx[k]); r < v.size(); ++r) v[r] = val[k];
        }
        out[s.key] = std::move(v);
    }
    return out;
}

bool same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST(RaceCutRealLog, TenMinutesFromFiveMinutesInKeepExactlyTheSourceRows) {
    const char* dir = std::getenv("TW_REAL_LOGS");
    ASSERT_NE(dir, nullptr) << "TW_REAL_LOGS is not set";
    const fs::path path = fs::path(dir) / "sailing-nmea" / "irene-2008-06-18-race.nmea";
    imports::NativeImportSourceRequest import;
    import.provider_id = "nmea";
    import.file_name = path.filename().string();
    import.bytes = read_file(path);
    ASSERT_FALSE(import.bytes.empty()) << path;
    auto imported = imports::parse_native_import_source(std::move(import), 1.8e12);
    ASSERT_TRUE(imported) << imported.error();
    auto source = sw2::parse_sw2_columnar_bytes(imported->bytes, std::nullopt);
    ASSERT_TRUE(source) << source.error();
    const auto ts = values_of<double>(source->core_columns.ts);
    ASSERT_GT(ts.size(), 100u);

    RaceCutSliceRequest request;
    request.contract_name = std::string(kRaceCutSliceRequestName);
    request.contract_version = 1;
    request.from_ts_ms = ts.front() + 5 * 60000.0;
    request.to_ts_ms = request.from_ts_ms + 10 * 60000.0;
    auto cut = cut_sw2_source_bytes(imported->bytes, request);
    ASSERT_TRUE(cut) << cut.error();
    auto out = sw2::parse_sw2_columnar_bytes(cut->bytes, std::nullopt);
    ASSERT_TRUE(out) << out.error();

    std::size_t first = 0;
    while (first < ts.size() && ts[first] < request.from_ts_ms) ++first;
    std::size_t end = first;
    while (end < ts.size() && ts[end] <= request.to_ts_ms) ++end;
    const std::size_t m = end - first;
    ASSERT_GT(m, 0u);
    ASSERT_EQ(cut->rows_count, m);
    ASSERT_EQ(out->row_count, m);
    EXPECT_EQ(cut->first_ts, ts[first]);
    EXPECT_EQ(cut->last_ts, ts[end - 1]);
    const auto out_ts = values_of<double>(out->core_columns.ts);
    const auto lat = values_of<double>(source->core_columns.lat);
    const auto out_lat = values_of<double>(out->core_columns.lat);
    for (std::size_t r = 0; r < m; ++r) {
        ASSERT_EQ(out_ts[r], ts[first + r]) << r;
        ASSERT_TRUE(out_lat[r] == lat[first + r] || (std::isnan(out_lat[r]) && std::isnan(lat[first + r]))) << r;
    }
    const auto source_values = rows_by_key(*source);
    const auto cut_values = rows_by_key(*out);
    for (const auto& [key, values] : source_values) {
        const auto found = cut_values.find(key);
        ASSERT_NE(found, cut_values.end()) << key;
        ASSERT_EQ(found->second.size(), m) << key;
        for (std::size_t r = 0; r < m; ++r) ASSERT_TRUE(same(found->second[r], values[first + r])) << key << " row " << r;
    }
    const json::Value& meta = out->meta;
    EXPECT_EQ(*meta.find("firstTs"), json::Value::signed_integer(static_cast<int64_t>(std::round(ts[first]))));
    EXPECT_EQ(*meta.find("lastTs"), json::Value::signed_integer(static_cast<int64_t>(std::round(ts[end - 1]))));
    EXPECT_EQ(*meta.find("rowsCount"), json::Value::unsigned_integer(m));
    EXPECT_EQ(*meta.find("raceCutSliceVersion"), json::Value::unsigned_integer(1));

    request.from_ts_ms = ts.front() - 1e7;
    request.to_ts_ms = ts.back() + 1e7;
    auto whole = cut_sw2_source_bytes(imported->bytes, request);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->rows_count, ts.size());
}

}  // namespace
}  // namespace tillerwise::core::race_cut
