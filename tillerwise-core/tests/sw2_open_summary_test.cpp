// Open summary, open preparation, import summary and the packed open payload of a decoded log.

#include "sw2/open_summary.hpp"

#include "base/le_bytes.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tillerwise::core::sw2 {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Eight little-endian bytes per value, the layout of the core columns and of change times.
std::vector<uint8_t> f64_bytes(const std::vector<double>& v) {
    std::vector<uint8_t> out;
    for (double x : v) append_f64_le(out, x);
    return out;
}

// Four bytes per value, used for dense columns and for the values of a change series.
std::vector<uint8_t> f32_bytes(const std::vector<float>& v) {
    std::vector<uint8_t> out;
    for (float x : v) append_f32_le(out, x);
    return out;
}

// The row count comes from `ts` alone, so callers must pass three lists of equal length.
Sw2ParsedColumnar columnar_of(const std::vector<double>& ts, const std::vector<double>& lat,
                              const std::vector<double>& lon) {
    Sw2ParsedColumnar c;
    c.label = "columnar";
    c.row_count = uint32_t(ts.size());
    c.core_columns = {f64_bytes(ts), f64_bytes(lat), f64_bytes(lon)};
    c.meta = json::Value::object();
    return c;
}

TEST(Sw2OpenSummaryTest, SummarisesTimesAndTheFirstValidPosition) {
    // In the first case (0, 0) counts as no position and latitude 91 is out of range, so row 2
    // supplies 45.5 and 7.25. In the second the first and last times are NaN; the 20 between them
    // is not used, and the core is not usable although a position exists. The third has times but
    // no position. The fourth shows that -90 and -180 are still valid and that one row gives equal
    // start and end.
    const struct {
        std::vector<double> ts, lat, lon;
        std::optional<double> start, end, first_lat, first_lon;
        bool usable;
    } cases[] = {
        {{10, 20, 30, 40}, {0, 91, 45.5, 46}, {0, 7, 7.25, 8}, 10, 40, 45.5, 7.25, true},
        {{kNan, 20, kNan}, {45, 45, 45}, {7, 7, 7}, std::nullopt, std::nullopt, 45, 7, false},
        {{10, 20}, {kNan, 0}, {7, 0}, 10, 20, std::nullopt, std::nullopt, false},
        {{10}, {-90}, {-180}, 10, 10, -90, -180, true},
        {{}, {}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const Sw2OpenSummary s = summarize_sw2_open_from_core(columnar_of(c.ts, c.lat, c.lon));
        EXPECT_EQ(s.row_count, c.ts.size());
        EXPECT_EQ(s.open_point_count, c.ts.size());
        EXPECT_EQ(s.start_ts, c.start);
        EXPECT_EQ(s.end_ts, c.end);
        EXPECT_EQ(s.first_lat, c.first_lat);
        EXPECT_EQ(s.first_lon, c.first_lon);
        EXPECT_EQ(s.has_usable_core, c.usable);
    }
}

// Three rows with two value columns and one change series of one change.
Sw2ParsedColumnar sample() {
    Sw2ParsedColumnar c = columnar_of({1000, 2000, 3000}, {45, 45.1, 45.2}, {7, 7.1, 7.2});
    c.schema_columns = {"twa", "sog", "leg"};
    c.candidate_keys = {"leg"};
    c.change_based_keys = {"leg"};
    c.storage_mode_by_key = {{"twa", "dense"}, {"sog", "dense"}, {"leg", "change"}};
    c.value_columns = {{"twa", "float32", f32_bytes({1, 2, 3}), 3}, {"sog", "float32", f32_bytes({4, 5, 6}), 3}};
    std::vector<uint8_t> idx;
    append_i32_le(idx, 2);
    // The index 2 and the time 3000 both point at the third row. The final 3 matches the number of
    // rows, not the single change stored.
    c.change_series = {{"leg", idx, f64_bytes({3000}), f32_bytes({2}), 3}};
    c.file_bytes = 999;
    c.payload_bytes = 500;
    return c;
}

TEST(Sw2OpenSummaryTest, ListsKeysAndMemory) {
    const Sw2ParsedColumnar c = sample();
    // The list is sorted and includes the core names, and also `cog`, for which the sample has no
    // stored column.
    EXPECT_EQ(sw2_runtime_available_keys(c), (std::vector<std::string>{"cog", "lat", "leg", "lon", "sog", "ts", "twa"}));
    const Sw2ColumnarMemory m = sw2_columnar_memory(c);
    EXPECT_EQ(m.row_count, 3u);
    EXPECT_EQ(m.value_columns, 2u);
    EXPECT_EQ(m.change_series, 1u);
    EXPECT_EQ(m.core_bytes, 72u);
    EXPECT_EQ(m.dense_value_bytes, 24u);
    EXPECT_EQ(m.dense_change_value_bytes, 16u);
    EXPECT_EQ(m.subset_bytes, 0u);
    // Core 3 * 24 = 72, dense values 2 * 3 * 4 = 24, and the change series 4 + 8 + 4 = 16,
    // together 112.
    EXPECT_EQ(m.total_tracked_bytes, 112u);

    const Sw2ImportSummary s = build_sw2_import_summary_from_columnar(c);
    EXPECT_EQ(s.rows, 3u);
    EXPECT_EQ(s.first_ts, 1000);
    EXPECT_EQ(s.last_ts, 3000);
    // Unlike the runtime keys above, this list leaves out the core columns and `cog`.
    EXPECT_EQ(s.imported_value_keys, (std::vector<std::string>{"leg", "sog", "twa"}));
    EXPECT_EQ(s.imported_value_names, 3u);
    EXPECT_FALSE(s.thumb_points.empty());
    EXPECT_FALSE(s.thumb_lat_lon.empty());
    EXPECT_EQ(s.thumbnail.points, s.thumb_points);
    EXPECT_EQ(s.thumbnail.max_points, 200u);
    EXPECT_EQ(s.thumbnail.source, "rebuilt");
    const json::Value v = serialize_sw2_import_summary_value(s);
    EXPECT_EQ(v.members().size(), 10u);
    EXPECT_TRUE(v.find("thumbnail")->is_object());
}

TEST(Sw2OpenSummaryTest, PreparesTheOpen) {
    // Negative and NaN durations are both reported as 0. NaN needs its own attention, since a
    // plain "less than zero" test is false for it.
    for (const auto& [elapsed, reported] : {std::pair{12.5, 12.5}, {-3.0, 0.0}, {kNan, 0.0}}) {
        const Sw2OpenPreparation p = prepare_sw2_open_from_columnar(sample(), elapsed);
        EXPECT_EQ(p.open_shape, "columnar_open_ready");
        EXPECT_EQ(p.parse_mode, "columnar");
        ASSERT_EQ(p.timings.size(), 1u);
        EXPECT_EQ(p.timings[0].stage, "native_open_prep");
        EXPECT_EQ(p.timings[0].duration_ms, reported);
        ASSERT_TRUE(p.thumbnail.has_value());
        EXPECT_EQ(p.thumbnail->max_points, 200u);
        EXPECT_TRUE(p.open_summary.has_usable_core);
    }
}

TEST(Sw2OpenSummaryTest, PacksEveryColumnAligned) {
    const Sw2ParsedColumnar c = sample();
    const Sw2CacheOpenColumnarResult r = pack_sw2_columnar_open(c);
    EXPECT_EQ(r.transport_mode, "packed_columnar_bytes");
    EXPECT_EQ(r.row_count, 3u);
    EXPECT_EQ(r.schema_columns, c.schema_columns);
    // ts 0, lat 24, lon 48, twa 72, sog 84, idx 96, then the change times at 104 (8-aligned), values at 112.
    EXPECT_EQ(r.core_columns.ts, (Sw2CacheByteRange{0, 24}));
    EXPECT_EQ(r.core_columns.lat, (Sw2CacheByteRange{24, 24}));
    EXPECT_EQ(r.core_columns.lon, (Sw2CacheByteRange{48, 24}));
    ASSERT_EQ(r.value_columns.size(), 2u);
    EXPECT_EQ(r.value_columns[0].bytes, (Sw2CacheByteRange{72, 12}));
    EXPECT_EQ(r.value_columns[1].bytes, (Sw2CacheByteRange{84, 12}));
    ASSERT_EQ(r.change_series.size(), 1u);
    EXPECT_EQ(r.change_series[0].idx_bytes, (Sw2CacheByteRange{96, 4}));
    EXPECT_EQ(r.change_series[0].ts_bytes, (Sw2CacheByteRange{104, 8}));
    EXPECT_EQ(r.change_series[0].val_bytes, (Sw2CacheByteRange{112, 4}));
    // Asserted because `slice` below does no bounds check of its own and would read past a shorter
    // buffer.
    ASSERT_EQ(r.packed_bytes.size(), 116u);
    auto slice = [&](const Sw2CacheByteRange& range) {
        return std::vector<uint8_t>(r.packed_bytes.begin() + std::ptrdiff_t(range.offset),
                                    r.packed_bytes.begin() + std::ptrdiff_t(range.offset + range.byte_length));
    };
    EXPECT_EQ(slice(r.core_columns.lon), c.core_columns.lon);
    EXPECT_EQ(slice(r.value_columns[1].bytes), c.value_columns[1].bytes);
    EXPECT_EQ(slice(r.change_series[0].ts_bytes), c.change_series[0].ts_bytes);
    // The padding must be zero, so the same columns always pack to the same bytes.
    EXPECT_EQ(slice({100, 4}), std::vector<uint8_t>(4, 0));
    // The first two counts are passed through from the columnar; the third is the size of the
    // packed buffer, padding included.
    EXPECT_EQ(r.bytes, (Sw2CacheByteCounts{999, 500, 116}));

    // The text form ends after `bytes` without a preparation and carries it last with one.
    const std::string plain = sw2_cache_open_columnar_result_to_json_text(r);
    EXPECT_TRUE(plain.ends_with("\"bytes\":{\"fileBytes\":999,\"payloadBytes\":500,\"returnedBytes\":116}}")) << plain;
    EXPECT_EQ(plain.find("openPrep"), std::string::npos);
    // `rfind` with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest.
    EXPECT_EQ(plain.rfind("{\"transportMode\":\"packed_columnar_bytes\",\"parseMode\":\"columnar\",\"rowCount\":3,", 0), 0u);
    // One row with neither time nor position makes the four optional summary values null in the
    // text. They stay as keys, whereas a missing preparation drops the `openPrep` key entirely.
    Sw2ParsedColumnar no_position = columnar_of({kNan}, {kNan}, {kNan});
    const std::string with_prep =
        sw2_cache_open_columnar_result_to_json_text(pack_sw2_columnar_open(no_position, prepare_sw2_open_from_columnar(no_position, 1)));
    EXPECT_NE(with_prep.find("\"openSummary\":{\"openPointCount\":1,\"rowCount\":1,\"startTs\":null,\"endTs\":null,"
                             "\"firstLat\":null,\"firstLon\":null,\"hasUsableCore\":false}"),
              std::string::npos);
    EXPECT_NE(with_prep.find(",\"openPrep\":{\"openShape\":\"columnar_open_ready\""), std::string::npos);
}

}  // namespace
}  // namespace tillerwise::core::sw2
