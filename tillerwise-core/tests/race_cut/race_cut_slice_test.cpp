// The byte-level race cut: the kept rows, re-indexed change series, the checks on the source
// bytes, the finish boundary and the rewritten header.

#include "json/record.hpp"
#include "log_integrity/log_integrity.hpp"
#include "race_cut/metadata_rewrite.hpp"
#include "race_cut/slice.hpp"
#include "sw2_legacy_fixture.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/reader.hpp"
#include "sw2_v4_log_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace tillerwise::core::race_cut {
namespace {

using Bytes = std::vector<uint8_t>;
using json::Value;

// Builds small SW2 logs in memory, cuts them and reads the result back. source_log and gap_log
// have values that follow from the row number or time, so a test can tell which source row a cut
// row came from. Most tests go the whole way through encode, cut_sw2_source_bytes and reopen;
// others call the single steps, such as slice_change_series or apply_finish_boundary, with
// hand-made columns. decided_gap supplies the finish boundary for the tests on recording gaps.
constexpr double kT0 = 1.7e12;
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Reads a byte column as values of T by copying, so the buffer needs no alignment. Bytes beyond
// the last whole T are dropped, which makes size checks on the result worthwhile.
template <typename T>
std::vector<T> slice_values_of(const Bytes& bytes) {
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// The inverse of slice_values_of, in the machine's own byte order.
template <typename T>
Bytes bytes_of(const std::vector<T>& values) {
    Bytes out(values.size() * sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Failure is recorded but not fatal and gives empty bytes, which a later cut would then refuse.
Bytes encode(const sw2::Sw2ParsedColumnar& log) {
    auto out = sw2_v4::encode_sw2_v4_columnar(log, sw2_v4::Sw2V4WritePolicy::raw_all(),
                                              sw2_v4::canonical_columnar_provenance());
    EXPECT_TRUE(out) << out.error();
    return out ? out->bytes : Bytes{};
}

// 20 rows at 1 s steps from kT0: dense "sog" = row number, change series "heel" (5 at row 0,
// -7 at row 10), "LEG_number" (1 at row 0, 2 at row 12), a metadata with thumbnails and legs.
sw2::Sw2ParsedColumnar source_log(uint32_t rows = 20) {
    // The change series below have entries at rows 10 and 12, so `rows` must be at least 13 for
    // all of them to lie inside the log.
    sw2_v4::testing::LogBuilder b(rows);
    b.dense("sog", [](uint32_t r) { return static_cast<float>(r); })
        .dense("leg_a", [](uint32_t) { return 3.f; })
        .change("heel", {0, 10}, {5.f, -7.f})
        .change("LEG_number", {0, 12}, {1.f, 2.f});
    // The modes are keyed in lower case, although the series itself is named "LEG_number"; later
    // lookups also use the lower-case form.
    b.log.storage_mode_by_key = {{"sog", "dense"}, {"leg_a", "dense"}, {"heel", "change"}, {"leg_number", "change"}};
    // An empty list is a marker: a thumbnail made for the cut can be told apart from one copied
    // from the source.
    b.log.meta.set("thumbnailPoints", Value::array());
    b.log.meta.set("legs", Value::array());
    b.log.meta.set("venueName", Value::string("Old venue"));
    // Marks the last source row as incomplete, to show that the mark survives only when that row
    // is kept.
    b.log.meta.set("sourceLastRowTruncated", Value::boolean(true));
    return b.log;
}

// Makes no check on the range, so that the tests can also pass reversed, NaN and infinite ends.
RaceCutSliceRequest slice_request(double from, double to) {
    RaceCutSliceRequest r;
    r.contract_name = "TillerwiseRaceCutSliceRequest";
    r.contract_version = 1;
    r.from_ts_ms = from;
    r.to_ts_ms = to;
    return r;
}

// Parses the bytes of the result, so the tests see what a reader of the file would see and not
// what the cut held in memory.
sw2::Sw2ParsedColumnar reopen(const RaceCutSliceResult& result) {
    auto parsed = sw2_v4::parse_sw2_columnar_bytes(result.bytes, std::nullopt);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? std::move(parsed).value() : sw2::Sw2ParsedColumnar{};
}

// The value of a change series at each row.
std::vector<float> expand(const sw2::Sw2ChangeSeriesBytes& s, uint32_t rows) {
    const auto idx = slice_values_of<int32_t>(s.idx_bytes);
    const auto val = slice_values_of<float>(s.val_bytes);
    // Rows before the first change stay NaN: the series has no value there.
    std::vector<float> out(rows, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t k = 0; k < idx.size(); ++k) {
        // Each change writes through to the last row and later ones overwrite it. With heel at {0,
        // 10} and {5, -7}, rows 0 to 9 end as 5 and the rest as -7.
        for (uint32_t r = static_cast<uint32_t>(idx[k]); r < rows; ++r) out[r] = val[k];
    }
    return out;
}

// Looks for a dense column first and then for a change series, so a test does not depend on how
// the encoder chose to store the key.
std::vector<float> column_values(const sw2::Sw2ParsedColumnar& log, std::string_view key, uint32_t rows) {
    if (const auto* c = sw2::find_sw2_value_column(log, key)) return slice_values_of<float>(c->bytes);
    if (const auto* s = sw2::find_sw2_change_series(log, key)) return expand(*s, rows);
    ADD_FAILURE() << "no column " << key;
    return {};
}

// The range includes both ends. From 3000 to 14000 ms the rows 3 to 14 are kept, which is 14 - 3 +
// 1 = 12; with the ends at 2500 and 14500 the same rows remain, since the ends need not fall on a
// row.
TEST(RaceCutSlice, KeepsExactlyTheRowsOfTheClosedRange) {
    const Bytes source = encode(source_log());
    struct Case {
        const char* name;
        double from;
        double to;
        uint32_t first_row;
        uint32_t rows;
    };
    const Case cases[] = {
        {"inner range, both ends on rows", kT0 + 3000, kT0 + 14000, 3, 12},
        {"ends between rows", kT0 + 2500, kT0 + 14500, 3, 12},
        {"one row", kT0 + 7000, kT0 + 7000, 7, 1},
        {"wider than the log", kT0 - 1e6, kT0 + 1e6, 0, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = cut_sw2_source_bytes(source, slice_request(c.from, c.to));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->rows_count, c.rows);
        EXPECT_EQ(result->first_ts, kT0 + 1000.0 * c.first_row);
        // first_row + rows - 1 is the last source row kept: 3 + 12 - 1 = 14, so 14 s after kT0.
        EXPECT_EQ(result->last_ts, kT0 + 1000.0 * (c.first_row + c.rows - 1));
        const auto out = reopen(*result);
        ASSERT_EQ(out.row_count, c.rows);
        const auto ts = slice_values_of<double>(out.core_columns.ts);
        const auto sog = column_values(out, "sog", c.rows);
        const auto heel = column_values(out, "heel", c.rows);
        ASSERT_EQ(ts.size(), c.rows);
        ASSERT_EQ(sog.size(), c.rows);
        for (uint32_t r = 0; r < c.rows; ++r) {
            // Row r of the cut is source row first_row + r, and all values below are derived from
            // that number.
            const uint32_t src = c.first_row + r;
            EXPECT_EQ(ts[r], kT0 + 1000.0 * src);
            EXPECT_EQ(sog[r], static_cast<float>(src));
            // A cut from row 3 has no change entry of its own at its start. The 5 set at source
            // row 0 must be carried to its first row, and the change at source row 10 moves to cut
            // row 7.
            EXPECT_EQ(heel[r], src < 10 ? 5.f : -7.f) << r;
        }
        const Value& meta = out.meta;
        ASSERT_NE(meta.find("rowsCount"), nullptr);
        EXPECT_EQ(*meta.find("rowsCount"), Value::unsigned_integer(c.rows));
        EXPECT_EQ(*meta.find("firstTs"), Value::unsigned_integer(static_cast<uint64_t>(result->first_ts)));
        EXPECT_EQ(*meta.find("lastTs"), Value::unsigned_integer(static_cast<uint64_t>(result->last_ts)));
        EXPECT_EQ(*meta.find("raceCutSliceVersion"), Value::unsigned_integer(1));
        // The encoder draws the cut's own thumbnail; the source's (an empty list) is gone.
        if (const Value* thumbnail = meta.find("thumbnailPoints")) {
            EXPECT_NE(*thumbnail, Value::array());
        }
        EXPECT_NE(meta.find("legs"), nullptr);
        EXPECT_EQ(*meta.find("venueName"), Value::string("Old venue"));
        // Only a slice through the source's last row holds the row its source cut short.
        EXPECT_EQ(log_integrity::metadata_marks_truncated_last_row(meta), c.first_row + c.rows == 20);
    }
}

TEST(RaceCutSlice, RefusesBadRequestsAndSources) {
    const Bytes source = encode(source_log());
    auto wrong_name = slice_request(kT0, kT0 + 5000);
    wrong_name.contract_name = "TillerwiseRaceCutSlice";
    auto wrong_version = slice_request(kT0, kT0 + 5000);
    wrong_version.contract_version = 2;
    Bytes v5 = source;
    // Byte 8 of the header is where the version is read from, so this turns a good v4 file into
    // one that claims version 5.
    v5[8] = 5;
    struct Case {
        const char* name;
        Bytes bytes;
        RaceCutSliceRequest request;
        const char* message;
    };
    // The reversed range is off by a single millisecond, while the one-row case above shows that
    // equal ends are fine. The range from 2200 to 2800 ms is in order but lies between rows 2 and
    // 3, so it fails later, with a message of its own.
    const Case cases[] = {
        {"contract name", source, wrong_name, "Unsupported Race Cut slice request contract."},
        {"contract version", source, wrong_version, "Unsupported Race Cut slice request contract."},
        {"reversed", source, slice_request(kT0 + 5000, kT0 + 4999), "Race Cut requires a finite ordered time range."},
        {"NaN", source, slice_request(kNan, kT0), "Race Cut requires a finite ordered time range."},
        {"infinite", source, slice_request(kT0, std::numeric_limits<double>::infinity()),
         "Race Cut requires a finite ordered time range."},
        {"between two rows", source, slice_request(kT0 + 2200, kT0 + 2800), "Race Cut range contains no source samples."},
        {"after the log", source, slice_request(kT0 + 1e6, kT0 + 2e6), "Race Cut range contains no source samples."},
        {"short header", Bytes{'T', 'W'}, slice_request(kT0, kT0), "Unsupported SW2 file header."},
        {"version 5", v5, slice_request(kT0, kT0), "Unsupported SW2 file version 5."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = cut_sw2_source_bytes(c.bytes, c.request);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.message);
    }
}

TEST(RaceCutSlice, LegacyFilesAreTranscodedFirstButNotTakenByTheV4Cut) {
    // A version 2 file with six rows.
    sw2::testing::LegacyFileSpec spec{2, 6, {}, sw2::testing::core_columns(6)};
    // Written as "SOG" and found as "sog" after the cut.
    spec.columns.push_back({"SOG", 1, 3, sw2::testing::f32s({1, 2, 3, 4, 5, 6}), {}});
    const Bytes v2 = sw2::testing::write_legacy_sw2(spec);
    const double t0 = 1700000000000.0;
    // The range covers the second to the fourth row, hence the values 2, 3 and 4.
    auto result = cut_sw2_source_bytes(v2, slice_request(t0 + 1000, t0 + 3000));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->rows_count, 3u);
    const auto out = reopen(*result);
    EXPECT_EQ(slice_values_of<double>(out.core_columns.ts), (std::vector<double>{t0 + 1000, t0 + 2000, t0 + 3000}));
    EXPECT_EQ(column_values(out, "sog", 3), (std::vector<float>{2, 3, 4}));

    // The lower-level function does not transcode; only cut_sw2_source_bytes takes older versions.
    auto refused = cut_sw2_v4_bytes(v2, slice_request(t0 + 1000, t0 + 3000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Race Cut accepts canonical SW2 v4 source files only.");
}

TEST(RaceCutSlice, ChangeSeriesAreReindexedWithTheValueInForceAtRowZero) {
    // Times equal row numbers, so an expected time can be read straight from the source row.
    const std::vector<double> ts = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        const char* name;
        std::vector<int32_t> idx;
        std::vector<float> val;
        std::vector<int32_t> want_idx;
        std::vector<float> want_val;
    };
    // Rows 3 to 6 kept.
    const Case cases[] = {
        {"only a prior change", {1}, {4}, {0}, {4}},
        {"last prior change wins", {0, 2, 5}, {1, 2, 3}, {0, 2}, {2, 3}},
        {"change on the first kept row", {1, 3}, {1, 2}, {0}, {2}},
        {"changes past the end skipped, the walk goes on", {8, 4, 7, 5}, {9, 1, 9, 2}, {1, 2}, {1, 2}},
        {"nothing before or inside", {8}, {1}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sw2::Sw2ChangeSeriesBytes s{"heel", bytes_of(c.idx), {}, bytes_of(c.val), 10};
        // First kept row 3, end 7 (not included) and 4 rows in the cut.
        auto out = slice_change_series(s, ts, 3, 7, 4);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(slice_values_of<int32_t>(out->idx_bytes), c.want_idx);
        EXPECT_EQ(slice_values_of<float>(out->val_bytes), c.want_val);
        std::vector<double> want_ts;
        // Adding the first kept row turns a cut index back into a source row. A value carried
        // forward gets the time of the first kept row, not that of its original change.
        for (int32_t i : c.want_idx) want_ts.push_back(ts[static_cast<std::size_t>(i) + 3]);
        EXPECT_EQ(slice_values_of<double>(out->ts_bytes), want_ts);
        // The length counts the rows of the cut, not the number of changes.
        EXPECT_EQ(out->length, 4u);
    }

    struct Bad {
        sw2::Sw2ChangeSeriesBytes series;
        const char* message;
    };
    // In the first entry the index 8 lies past the kept rows and comes before the -1, so the walk
    // must go on to find the bad index. Three bytes are not a whole 4-byte index. The last entry
    // has two indexes for one value.
    const Bad bad[] = {
        {{"heel", bytes_of<int32_t>({1, 8, -1}), {}, bytes_of<float>({1, 2, 3}), 10},
         "Race Cut change series heel has a negative index."},
        {{"heel", Bytes{1, 0, 0}, {}, Bytes{0, 0, 0}, 10}, "Race Cut change series heel is misaligned."},
        {{"heel", bytes_of<int32_t>({1, 2}), {}, bytes_of<float>({1}), 10},
         "Race Cut change series heel has unequal indexes and values."},
    };
    for (const auto& b : bad) {
        auto out = slice_change_series(b.series, ts, 3, 7, 4);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), b.message);
    }
}

TEST(RaceCutSlice, ByteRangesAndScalarTypesAreChecked) {
    const Bytes buffer(80);
    // Rows 2 to 10 of 8 bytes each: (10 - 2) * 8 = 64. An end of 11 would need 88 bytes of the 80,
    // and a start after the end gets the same message.
    EXPECT_EQ(slice_column_bytes(buffer, 2, 10, 8)->size(), 64u);
    EXPECT_EQ(slice_column_bytes(buffer, 2, 11, 8).error(), "Race Cut byte range exceeds the source column.");
    EXPECT_EQ(slice_column_bytes(buffer, 5, 4, 8).error(), "Race Cut byte range exceeds the source column.");
    // 2^61 * 8 is 2^64, which wraps to 0 in 64 bits and would pass a plain size check. The next
    // line does the same with the start, and there the overflow is reported before the wrong
    // order.
    EXPECT_EQ(slice_column_bytes(buffer, 0, uint64_t{1} << 61, 8).error(), "Race Cut byte range overflow.");
    EXPECT_EQ(slice_column_bytes(buffer, uint64_t{1} << 62, 0, 8).error(), "Race Cut byte range overflow.");

    const sw2::Sw2ValueColumnBytes u8{"x", "uint8", Bytes(10), 10};
    // The type is refused even for an empty range, so the check does not depend on any rows being
    // copied.
    EXPECT_EQ(slice_value_column(u8, 0, 0, 0).error(), "Race Cut cannot slice unsupported dense scalar type uint8.");
    const sw2::Sw2ValueColumnBytes i64{"x", "int64", bytes_of<int64_t>({1, 2, 3, 4}), 4};
    // Rows 1 and 2 of the four, with the end 3 not included. int64 values stay int64 here.
    auto cut = slice_value_column(i64, 1, 3, 2);
    ASSERT_TRUE(cut);
    EXPECT_EQ(slice_values_of<int64_t>(cut->bytes), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(cut->type, "int64");
    EXPECT_EQ(cut->length, 2u);
}

TEST(RaceCutSlice, LegKeysAreExactNamesInAnyCase) {
    for (const char* key : {"leg", "LegType", "legmode", "leg_type", "LEGNUMBER", "Leg_Number"}) {
        EXPECT_TRUE(is_leg_column_key(key)) << key;
    }
    // The match is on the whole name. "leg_a" merely starts with "leg", so it is not a leg column
    // and must survive a cut that drops those.
    for (const char* key : {"leg_a", "legs", "leg number", " leg", "heel"}) EXPECT_FALSE(is_leg_column_key(key)) << key;
}

TEST(RaceCutSlice, ExperimentalProvenanceDropsLegColumnsAndLegMetadata) {
    const Bytes source = encode(source_log());
    // Covers all 20 rows, so whatever is missing from the result was dropped because of the
    // provenance and not because of the range.
    auto r = slice_request(kT0, kT0 + 19000);
    Value provenance = Value::object();
    provenance.set("contractName", Value::string("TillerwiseExperimentalRaceCutProvenance"));
    provenance.set("contractVersion", Value::unsigned_integer(7));
    r.metadata.experimental_provenance = provenance;
    auto result = cut_sw2_source_bytes(source, r);
    ASSERT_TRUE(result) << result.error();
    const auto out = reopen(*result);
    // Looked up in both forms, because the key must be gone however it would have been stored.
    EXPECT_EQ(sw2::find_sw2_change_series(out, "leg_number"), nullptr);
    EXPECT_EQ(sw2::find_sw2_value_column(out, "leg_number"), nullptr);
    EXPECT_EQ(column_values(out, "leg_a", 20).size(), 20u);
    EXPECT_EQ(out.meta.find("legs"), nullptr);
    // Takes the place of the dropped leg list and tells a reader that the legs have to be looked
    // at again.
    EXPECT_EQ(*out.meta.find("experimentalLegsRequireReview"), Value::boolean(true));
    EXPECT_EQ(*out.meta.find("experimentalRaceCut"), provenance);

    // Only the contract name changes; the whole cut is then refused instead of leaving the
    // provenance out.
    provenance.set("contractName", Value::string("Other"));
    r.metadata.experimental_provenance = provenance;
    EXPECT_EQ(cut_sw2_source_bytes(source, r).error(), "Invalid experimental race-cut provenance.");
}

// 12 rows at 1 s steps, then a 30 s gap, then 5 more rows: the boat goes due north at a
// steady pace; "sog" dense, "heel" a change series.
struct GapLog {
    sw2::Sw2ParsedColumnar log;
    // The same values as in the log's core columns, kept as plain vectors for estimating the gap
    // and for the expected results.
    std::vector<double> ts, lat, lon;
};

GapLog gap_log() {
    GapLog g;
    for (int r = 0; r < 17; ++r) {
        // Row 11 is at 11 s and row 12 at 41 s, so the hole lies between them.
        const double t = r < 12 ? 1000.0 * r : 11000.0 + 30000.0 + 1000.0 * (r - 12);
        g.ts.push_back(kT0 + t);
        // The latitude follows the time and not the row number, so the boat keeps its pace through
        // the hole and a straight line across it is exact apart from rounding.
        g.lat.push_back(50.0 + 1e-5 * t / 1000.0);
        g.lon.push_back(-1.0);
    }
    sw2_v4::testing::LogBuilder b(17);
    // Replaces the builder's own positions and times with those of the gap, in the order time,
    // latitude, longitude.
    b.log.core_columns = {bytes_of(g.ts), bytes_of(g.lat), bytes_of(g.lon)};
    b.dense("sog", [](uint32_t r) { return static_cast<float>(r); }).change("heel", {0, 5}, {1.f, 2.f});
    b.log.storage_mode_by_key = {{"sog", "dense"}, {"heel", "change"}};
    g.log = b.log;
    return g;
}

log_metadata::RaceCutFinishGap decided_gap(const GapLog& g, double x, const char* choice) {
    const log_metadata::RaceCutGapDecision none[] = {{"", ""}};
    // The span has length 0, so no decision is passed; the array has one entry only because C++
    // has no arrays of length zero. 12 is the first row after the hole.
    auto gap = log_metadata::estimate_finish_gap("boat", g.ts, g.lat, g.lon, x, 12, std::span<const log_metadata::RaceCutGapDecision>(none, 0));
    EXPECT_TRUE(gap.has_value());
    // Without a gap the test has already failed, and the default value keeps the code below from
    // reading an empty optional.
    log_metadata::RaceCutFinishGap out = gap.value_or(log_metadata::RaceCutFinishGap{});
    out.choice = choice;
    // Choice and flag are set together: the cut refuses a boundary that still requires a decision,
    // even when a choice is given.
    out.requires_decision = false;
    return out;
}

// The cut starts at 2 s and ends at 18.5 s, inside the hole. Rows 2 to 11 give ten rows and the
// estimated finish adds the eleventh.
TEST(RaceCutSlice, InterpolatedFinishAppendsTheEstimatedRow) {
    const GapLog g = gap_log();
    const Bytes source = encode(g.log);
    const double x = kT0 + 11000 + 7500;
    auto r = slice_request(kT0 + 2000, x);
    r.metadata.finish_boundary = decided_gap(g, x, "interpolated");
    auto result = cut_sw2_source_bytes(source, r);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->rows_count, 11u);
    EXPECT_EQ(result->last_ts, x);
    const auto out = reopen(*result);
    ASSERT_EQ(out.row_count, 11u);
    EXPECT_EQ(slice_values_of<double>(out.core_columns.ts).back(), x);
    // Compared exactly: the position is copied from the boundary that was decided on.
    EXPECT_EQ(slice_values_of<double>(out.core_columns.lat).back(), r.metadata.finish_boundary->estimated_point.lat);
    const auto sog = column_values(out, "sog", 11);
    EXPECT_EQ(sog[9], 11.f);
    // Nothing was measured at the estimated time, so the new row has NaN. This also holds for
    // heel, whose last value of 2 is not carried into it.
    EXPECT_TRUE(std::isnan(sog[10]));
    const auto heel = column_values(out, "heel", 11);
    EXPECT_EQ(heel[9], 2.f);
    EXPECT_TRUE(std::isnan(heel[10]));
    const Value* stored = out.meta.find("raceCutFinishBoundary");
    ASSERT_NE(stored, nullptr);
    // The stored boundary must decode to the same type again, so a later reader can tell that the
    // finish was estimated and from which gap.
    auto back = json::decode_value<log_metadata::RaceCutFinishGap>(*stored);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->key, r.metadata.finish_boundary->key);
    EXPECT_EQ(*out.meta.find("lastTs"), Value::unsigned_integer(static_cast<uint64_t>(std::round(x))));

    // A recorded point closes the cut without a new row.
    auto next = slice_request(kT0 + 2000, g.ts[12]);
    next.metadata.finish_boundary = decided_gap(g, x, "next_point");
    auto kept = cut_sw2_source_bytes(source, next);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->rows_count, 11u);
    EXPECT_EQ(kept->last_ts, g.ts[12]);
    EXPECT_EQ(column_values(reopen(*kept), "sog", 11)[10], 12.f);
}

TEST(RaceCutSlice, FinishBoundariesThatNoLongerFitAreRefused) {
    const GapLog g = gap_log();
    const Bytes source = encode(g.log);
    const double x = kT0 + 11000 + 7500;
    const log_metadata::RaceCutFinishGap good = decided_gap(g, x, "interpolated");
    // Copies the good boundary, applies one edit and sets the end of the range, so each case
    // differs from a working request in known places only.
    const auto with = [&](auto edit, double to) {
        log_metadata::RaceCutFinishGap gap = good;
        edit(gap);
        auto r = slice_request(kT0, to);
        r.metadata.finish_boundary = gap;
        return r;
    };
    const char* const choose = "Choose a finish boundary for every recording gap before saving.";
    const char* const stale = "Finish gap decision is stale; review the current source again.";
    struct Case {
        const char* name;
        RaceCutSliceRequest request;
        const char* message;
    };
    // With the estimate on the row before, the range end is moved along, so the refusal comes from
    // the estimate not lying inside the gap and not from a different end. The two shifts of 1e-9
    // degrees show how closely positions are compared: even that much counts as another source.
    const Case cases[] = {
        {"undecided", with([](log_metadata::RaceCutFinishGap& c) { c.requires_decision = true; }, x), choose},
        {"no choice", with([](log_metadata::RaceCutFinishGap& c) { c.choice.reset(); }, x), choose},
        {"other choice", with([](log_metadata::RaceCutFinishGap& c) { c.choice = "middle"; }, x), choose},
        {"after time not a row", with([](log_metadata::RaceCutFinishGap& c) { c.after_ts += 1; }, x),
         "Finish gap no longer matches source timestamps."},
        {"range ends elsewhere", with([](log_metadata::RaceCutFinishGap&) {}, x + 1), stale},
        {"estimate on the row before", with([&](log_metadata::RaceCutFinishGap& c) { c.estimated_ts = c.before_ts; },
                                            g.ts[11]), stale},
        {"before time not the row before", with([&](log_metadata::RaceCutFinishGap& c) { c.before_ts = g.ts[10]; }, x), stale},
        {"moved position", with([](log_metadata::RaceCutFinishGap& c) { c.after_point.lon += 1e-9; }, x), stale},
        {"estimate off the line", with([](log_metadata::RaceCutFinishGap& c) { c.estimated_point.lat += 1e-9; }, x),
         "Invalid estimated finish point."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = cut_sw2_source_bytes(source, c.request);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.message);
    }
}

TEST(RaceCutSlice, TenSecondGapIsStale) {
    // Rows 10 s apart: a gap of exactly 10,000 ms is no gap.
    std::vector<double> ts = {kT0, kT0 + 10000}, lat = {50, 50.001}, lon = {-1, -1};
    RaceCutColumns cut;
    cut.rows = 1;
    cut.core = {bytes_of<double>({kT0}), bytes_of<double>({50}), bytes_of<double>({-1})};
    log_metadata::RaceCutFinishGap gap;
    gap.before_ts = kT0;
    gap.after_ts = kT0 + 10000;
    // Halfway through the gap, with the position halfway too, so the length of the gap is the only
    // thing left to object to.
    gap.estimated_ts = kT0 + 5000;
    gap.before_point = {50, -1};
    gap.after_point = {50.001, -1};
    gap.estimated_point = {50.0005, -1};
    gap.choice = "interpolated";
    auto applied = apply_finish_boundary(gap, ts, bytes_of(lat), bytes_of(lon), kT0 + 5000, cut);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "Finish gap decision is stale; review the current source again.");
}

// The appended row has no measurement, and an integer cannot express that. The column therefore
// becomes float64 with NaN in the last row, but only if the existing integers survive the change
// exactly.
TEST(RaceCutSlice, InterpolatedRowTurnsIntegerColumnsIntoFloats) {
    const std::vector<double> ts = {kT0, kT0 + 20000}, lat = {50, 50.002}, lon = {-1, -1.002};
    log_metadata::RaceCutFinishGap gap;
    gap.before_ts = kT0;
    gap.after_ts = kT0 + 20000;
    // A quarter of the 20 s gap, so the position is also a quarter of the way: 50.0005 and
    // -1.0005.
    gap.estimated_ts = kT0 + 5000;
    gap.before_point = {50, -1};
    gap.after_point = {50.002, -1.002};
    gap.estimated_point = {50.0005, -1.0005};
    gap.choice = "interpolated";
    // Only the integer in "count" varies, as it decides whether the row can be appended.
    const auto columns = [&](int64_t value) {
        RaceCutColumns cut;
        cut.rows = 1;
        cut.core = {bytes_of<double>({kT0}), bytes_of<double>({50}), bytes_of<double>({-1})};
        cut.value_columns = {{"count", "int64", bytes_of<int64_t>({value}), 1},
                             {"sog", "float32", bytes_of<float>({4}), 1},
                             {"depth", "float64", bytes_of<double>({9}), 1}};
        cut.change_series = {{"heel", bytes_of<int32_t>({0}), bytes_of<double>({kT0}), bytes_of<float>({3}), 1}};
        return cut;
    };
    // Minus 2^53, which a double still holds exactly.
    RaceCutColumns cut = columns(-9007199254740992);
    auto applied = apply_finish_boundary(gap, ts, bytes_of(lat), bytes_of(lon), kT0 + 5000, cut);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(cut.rows, 2u);
    EXPECT_EQ(cut.last_ts, kT0 + 5000);
    EXPECT_EQ(slice_values_of<double>(cut.core.lon), (std::vector<double>{-1, -1.0005}));
    EXPECT_EQ(cut.value_columns[0].type, "float64");
    const auto count = slice_values_of<double>(cut.value_columns[0].bytes);
    ASSERT_EQ(count.size(), 2u);
    EXPECT_EQ(count[0], -9007199254740992.0);
    EXPECT_TRUE(std::isnan(count[1]));
    // Two values of 4 bytes: a float32 column can hold NaN itself and is not widened.
    EXPECT_EQ(cut.value_columns[1].bytes.size(), 8u);
    EXPECT_TRUE(std::isnan(slice_values_of<float>(cut.value_columns[1].bytes)[1]));
    EXPECT_TRUE(std::isnan(slice_values_of<double>(cut.value_columns[2].bytes)[1]));
    for (const auto& c : cut.value_columns) EXPECT_EQ(c.length, 2u);
    // The change series gets an entry of its own at the new row, or its last value would run on
    // into the estimated finish.
    EXPECT_EQ(slice_values_of<int32_t>(cut.change_series[0].idx_bytes), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(slice_values_of<double>(cut.change_series[0].ts_bytes), (std::vector<double>{kT0, kT0 + 5000}));
    EXPECT_EQ(cut.change_series[0].length, 2u);

    // 2^53 + 1 has no exact double and would turn into 2^53. The boundary is refused instead of
    // altering a measurement.
    RaceCutColumns big = columns(9007199254740993);
    auto refused = apply_finish_boundary(gap, ts, bytes_of(lat), bytes_of(lon), kT0 + 5000, big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "This log cannot represent an estimated endpoint without changing integer measurements; choose a "
              "recorded point.");
}

}  // namespace
}  // namespace tillerwise::core::race_cut
