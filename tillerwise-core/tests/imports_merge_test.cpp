// Merging parsed import sources: ordering, exact duplicates, key union, change series, start
// events and the merge facts in metadata and diagnostics.

#include "base/le_bytes.hpp"
#include "imports/import_merge.hpp"
#include "imports/road/start_events.hpp"

#include "contract_outcome.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

using json::Value;
using testing::parse_or_die;

// Stands for a missing value in a dense column.
const float kNan = std::numeric_limits<float>::quiet_NaN();

struct Fix {
    double t, lat, lon;
};

// A parsed source with core rows, dense columns and change series ({row, value} pairs).
struct SourceBuilder {
    ParsedImportSource source;
    // Fixes are stored in the order given, sorted or not, so a test can hand the merge rows that
    // are out of time order. The metadata and diagnostics start as empty objects, not as null.
    explicit SourceBuilder(std::string provider, std::vector<Fix> fixes) {
        source.provider_id = std::move(provider);
        for (const Fix& f : fixes) {
            append_le(source.parsed.core_columns.ts, f.t);
            append_le(source.parsed.core_columns.lat, f.lat);
            append_le(source.parsed.core_columns.lon, f.lon);
        }
        source.parsed.row_count = static_cast<uint32_t>(fixes.size());
        source.parsed.meta = Value::object();
        source.parsed.diagnostics = Value::object();
    }
    SourceBuilder& dense(std::string key, std::vector<float> values) {
        // The key is copied here and moved in the next statement, so this line has to come first.
        source.parsed.schema_columns.push_back(key);
        source.parsed.value_columns.push_back({std::move(key), "float32", to_le_bytes(values),
                                               static_cast<uint32_t>(values.size())});
        return *this;
    }
    // The pairs are written as given, which lets a test pass rows that are out of order or
    // negative.
    SourceBuilder& change(std::string key, std::vector<std::pair<int32_t, float>> changes) {
        source.parsed.schema_columns.push_back(key);
        sw2::Sw2ChangeSeriesBytes s;
        s.key = std::move(key);
        for (const auto& [row, value] : changes) {
            append_le(s.idx_bytes, row);
            // The times are all left at 0. The merged series checked below carries the times of
            // the merged rows, so these are not what it is built from.
            append_le(s.ts_bytes, 0.0);
            append_le(s.val_bytes, value);
        }
        s.length = static_cast<uint32_t>(changes.size());
        // Uses s.key, so it has to run before the series is moved away in the next statement.
        source.parsed.storage_mode_by_key[s.key] = "change";
        source.parsed.change_series.push_back(std::move(s));
        return *this;
    }
    SourceBuilder& meta(const char* json) {
        source.parsed.meta = parse_or_die(json);
        return *this;
    }
    SourceBuilder& diagnostics(const char* json) {
        source.parsed.diagnostics = parse_or_die(json);
        return *this;
    }
};

// Decodes a little-endian byte column back into numbers, so that expectations can be written as
// plain vectors.
template <typename T>
std::vector<T> values_of(const std::vector<uint8_t>& bytes) {
    std::vector<T> out;
    for (uint64_t i = 0; i < le_count<T>(bytes); ++i) out.push_back(*read_le<T>(bytes, i));
    return out;
}

// Moves the sources out of the builders in the order given, which matters because the earlier
// source wins ties. A failed merge is recorded and gives an empty import, so the error is never
// read as a value.
NativeParsedImport merged(std::vector<SourceBuilder> builders, std::optional<Value> patch = std::nullopt) {
    std::vector<ParsedImportSource> sources;
    for (SourceBuilder& b : builders) sources.push_back(std::move(b.source));
    auto r = merge_native_import_core(std::move(sources), std::move(patch));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? std::move(r).value() : NativeParsedImport{};
}

// A missing key reads as null, so a "null" expectation holds both for an absent entry and for one
// that is null. The static value gives the returned reference something that outlives the call.
const Value& member(const Value& v, const char* key) {
    static const Value null;
    const Value* found = v.find(key);
    return found != nullptr ? *found : null;
}

// The third row has no speed in either source, yet it is dropped with the others: for duplicates,
// NaN matches NaN.
TEST(ImportMerge, IdenticalSourcesDropEveryRowOfTheSecond) {
    const auto make = [] {
        return SourceBuilder("gpx", {{1000, 50, 1}, {2000, 50.1, 1.1}, {3000, 50.2, 1.2}})
            .dense("SOG", {5, 6, kNan})
            .meta(R"({"headerTitle":"A"})")
            .diagnostics(R"({"skippedInvalidCoreRows":2})");
    };
    const NativeParsedImport m = merged({make(), make()});
    EXPECT_EQ(m.row_count, 3u);
    EXPECT_EQ(values_of<double>(m.core_columns.ts), (std::vector<double>{1000, 2000, 3000}));
    // The counts tie together: 6 source rows less 3 duplicates leave 3. Skipped rows add up over
    // the sources, 2 + 2 = 4. The provider list keeps one entry per source, while the unique count
    // is 1.
    EXPECT_EQ(json::to_text(m.diagnostics),
              R"({"changeSeries":0,"mergedColumnar":1,"mergedDroppedExactDuplicates":3,"mergedInputCount":2,)"
              R"("mergedRowCount":3,"mergedSourceRowCount":6,"skippedInvalidCoreRows":4,"sourceFormat":"native_import_merge",)"
              R"("sourceProviders":["gpx","gpx"],"uniqueProviderCount":1,"valueColumns":1})");
    // The nested parseDiagnostics is a shorter set than the diagnostics above; it leaves out
    // mergedRowCount, skippedInvalidCoreRows and the column counts, among others.
    EXPECT_EQ(json::to_text(m.meta),
              R"({"firstLat":50.0,"firstLon":1.0,"firstTs":1000,"headerTitle":"A","lastTs":3000,"mergedColumnar":1,)"
              R"("mergedDroppedExactDuplicates":3,"mergedInputCount":2,"mergedSourceRowCount":6,"nativeImportMerged":true,)"
              R"("parseDiagnostics":{"mergedColumnar":1,"mergedDroppedExactDuplicates":3,"mergedInputCount":2,)"
              R"("mergedSourceRowCount":6,"sourceFormat":"native_import_merge","sourceProviders":["gpx","gpx"]},)"
              R"("sourceProviders":["gpx","gpx"]})");
}

TEST(ImportMerge, InterleavesByTimeAndComparesWholeRows) {
    // Same time, other position: both kept, the earlier source first. 0 and -0 are one time;
    // a differing speed makes a row distinct; a row without a finite time sorts last.
    const NativeParsedImport m =
        merged({SourceBuilder("a", {{2000, 1, 1}, {0.0, 5, 5}, {3000, 7, 7}, {NAN, 8, 8}}).dense("sog", {1, 1, 1, 1}),
                SourceBuilder("b", {{2000, 2, 2}, {-0.0, 5, 5}, {1000, 3, 3}, {3000, 7, 7}}).dense("sog", {1, 1, 1, 2})});
    // Eight rows go in and seven come out. In time order they are 0, 1000, 2000 twice, 3000 twice,
    // and the row without a time; the second source's row at -0 is the one dropped.
    EXPECT_EQ(values_of<double>(m.core_columns.lat), (std::vector<double>{5, 3, 1, 2, 7, 7, 8}));
    EXPECT_EQ(json::to_text(member(m.diagnostics, "mergedDroppedExactDuplicates")), "1");
    EXPECT_EQ(values_of<float>(m.value_columns[0].bytes), (std::vector<float>{1, 1, 1, 1, 1, 2, 1}));
    // The last merged row is the one whose time is NaN, so there is no number to report as the
    // last time.
    EXPECT_EQ(json::to_text(member(m.meta, "lastTs")), "null");
    EXPECT_EQ(json::to_text(member(m.meta, "firstTs")), "0");
}

// The sources alternate in time, so merged rows 0, 2 and 4 come from "a" and rows 1, 3 and 5 from
// "b". Source "c" has no rows but still contributes its key.
TEST(ImportMerge, KeysUnionAndChangeSeries) {
    const NativeParsedImport m = merged({
        SourceBuilder("a", {{1000, 1, 1}, {3000, 1, 1}, {5000, 1, 1}})
            .dense("Boat Speed (kn)", {1, 2, 3})
            .change("leg", {{0, 1}, {2, 2}})
            .change("fix", {{1, 4}, {-1, 9}, {0, kNan}}),
        SourceBuilder("b", {{2000, 2, 2}, {4000, 2, 2}, {6000, 2, 2}})
            .dense("boat_speed_kn", {kNan, 7, 8})
            .dense("fix", {kNan, kNan, 6})
            .change("leg", {{0, 1}}),
        SourceBuilder("c", {}).dense("awa", {}),
    });
    // Keys are normalised before they are joined, so "Boat Speed (kn)" and "boat_speed_kn" become
    // one column. The result is sorted by key, not by source.
    EXPECT_EQ(m.schema_columns, (std::vector<std::string>{"awa", "boat_speed_kn", "fix", "leg"}));
    ASSERT_EQ(m.value_columns.size(), 3u);
    EXPECT_EQ(m.value_columns[0].key, "awa");
    // No source supplies a value for awa, so its column is NaN in every merged row.
    EXPECT_TRUE(std::isnan(values_of<float>(m.value_columns[0].bytes)[5]));
    EXPECT_EQ(values_of<float>(m.value_columns[1].bytes)[3], 7.0f);
    EXPECT_TRUE(std::isnan(values_of<float>(m.value_columns[1].bytes)[1]));
    // "fix" is dense in one source: the change-based source's rows take the held values.
    const std::vector<float> fix = values_of<float>(m.value_columns[2].bytes);
    // In source "a" the value 4 starts at its row 1 and is held on to its row 2, which are merged
    // rows 2 and 4. Its row 0 has only a NaN entry, and the 9 given for row -1 shows up nowhere.
    EXPECT_TRUE(std::isnan(fix[0]));
    EXPECT_EQ(fix[2], 4.0f);
    EXPECT_EQ(fix[4], 4.0f);
    EXPECT_EQ(fix[5], 6.0f);
    // "leg" is change-only: a series over the merged rows, a change wherever the held value of
    // the interleaved sources differs.
    ASSERT_EQ(m.change_series.size(), 1u);
    const sw2::Sw2ChangeSeriesBytes& leg = m.change_series[0];
    EXPECT_EQ(leg.key, "leg");
    EXPECT_EQ(leg.length, 3u);
    // Held values along the merged rows are 1, 1, 1, 1, 2, 1. The change at row 4 is source "a"
    // moving to 2; the one at row 5 appears only because "b" still holds 1.
    EXPECT_EQ(values_of<int32_t>(leg.idx_bytes), (std::vector<int32_t>{0, 4, 5}));
    EXPECT_EQ(values_of<double>(leg.ts_bytes), (std::vector<double>{1000, 5000, 6000}));
    EXPECT_EQ(values_of<float>(leg.val_bytes), (std::vector<float>{1, 2, 1}));
    // "fix" came in as a change series from one source but left as a dense column, so it no longer
    // has an entry here.
    EXPECT_EQ(m.storage_mode_by_key, (std::map<std::string, std::string>{{"leg", "change"}}));
}

TEST(ImportMerge, FailuresFirstFixAndOutputPatch) {
    // Having no sources at all and having sources without rows are separate failures with separate
    // messages.
    auto none = merge_native_import_core({}, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Native import merge requires at least one parsed source.");
    std::vector<ParsedImportSource> empty;
    empty.push_back(std::move(SourceBuilder("a", {}).dense("sog", {}).source));
    auto no_rows = merge_native_import_core(std::move(empty), std::nullopt);
    ASSERT_FALSE(no_rows);
    EXPECT_EQ(no_rows.error(), "Native import merge produced no rows.");

    NativeImportMergeRequest request;
    auto no_sources = parse_and_merge_import_sources(request);
    ASSERT_FALSE(no_sources);
    EXPECT_EQ(no_sources.error(), "Native import merge requires at least one source.");
    request.sources.resize(2);
    // The error shows the id after normalising: the space trimmed, letters lowered and the
    // underscore turned into a hyphen. The first source's failure ends the request.
    request.sources[0].provider_id = " Universal_CSV";
    auto unknown = parse_and_merge_import_sources(request);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Native import parser is not available for provider: universal-csv");

    const NativeParsedImport m = merged({SourceBuilder("a", {{1000, 0, 0}, {2000, 91, 1}, {3000, 40, 2}})
                                             .meta(R"({"logName":"merged","teamName":"T"})")},
                                        parse_or_die(R"({"logName":"","teamName":null,"boat":"B"})"));
    // The first position is not simply that of the first row. The row at 0, 0 is passed over,
    // latitude 91 is out of range, and so the third row supplies 40 and 2.
    EXPECT_EQ(json::to_text(member(m.meta, "firstLat")), "40.0");
    EXPECT_EQ(json::to_text(member(m.meta, "firstLon")), "2.0");
    // Empty and null patch entries leave the merged metadata as it was, while the new key boat is
    // added.
    EXPECT_EQ(json::to_text(member(m.meta, "logName")), R"("merged")");
    EXPECT_EQ(json::to_text(member(m.meta, "teamName")), R"("T")");
    EXPECT_EQ(json::to_text(member(m.meta, "boat")), R"("B")");
}

// The two sources overlap on purpose: entries share a time but differ in content, lists are out of
// order, and one start time is a string.
TEST(ImportMerge, StartEventsOfSeveralSources) {
    const char* first = R"({"vkxStartEvents":{"raceSense":[{"startTime":500,"from":"a"},{"startTime":"x"}],
        "manual":[{"ts":20,"p":1},{"ts":10,"p":0}],"events":[{"ts":7,"e":"a"}],
        "defaultStartSet":{"startTime":500,"port":{"lat":1,"lon":2},"stbd":{"lat":3}}},
        "importedStartEvents":{"manual":[{"ts":2}],"events":[{"ts":5,"k":1}],"raceSense":[{"startTime":9}],
        "lineSets":[{"startTime":1}],"defaultStartSet":{"startTime":900}},"raceStartTime":800})";
    const char* second = R"({"vkxStartEvents":{"raceSense":[{"startTime":500,"from":"b"},{"startTime":100}],
        "manual":[{"ts":20,"p":1}],"events":[{"ts":7,"e":"b"},{"ts":3}],
        "defaultStartSet":{"startTime":400,"port":{"lat":5,"lon":6}}},
        "importedStartEvents":{"manual":[{"ts":2}],"events":[{"ts":5,"k":2}],"raceSense":[{"startTime":9,"x":1}],
        "lineSets":[{"startTime":1}],"defaultStartSet":{"startTime":700}}})";
    const NativeParsedImport m = merged({SourceBuilder("vkx", {{1, 1, 1}}).meta(first),
                                         SourceBuilder("vkx", {{2, 1, 1}}).meta(second)});
    // Entries with the same time collapse to the one from the first source, hence from "a" and e
    // "a", and each list is sorted by time. The entry whose startTime is "x" is dropped. Of the
    // two default sets the earlier one is taken, 400 before 500.
    EXPECT_EQ(json::to_text(member(m.meta, "vkxStartEvents")),
              R"({"defaultStartSet":{"port":{"lat":5,"lon":6},"startTime":400},)"
              R"("events":[{"ts":3},{"e":"a","ts":7}],"manual":[{"p":0,"ts":10},{"p":1,"ts":20}],)"
              R"("raceSense":[{"startTime":100},{"from":"a","startTime":500}]})");
    // The imported events follow the same rules: k 1 of the first source stays, and 700 is chosen
    // over 900.
    EXPECT_EQ(json::to_text(member(m.meta, "importedStartEvents")),
              R"({"defaultStartSet":{"startTime":700},"events":[{"k":1,"ts":5}],"lineSets":[{"startTime":1}],)"
              R"("manual":[{"ts":2}],"raceSense":[{"startTime":9}]})");
    // The VKX merge sets the race start from its chosen set (400); the imported set (700) is later.
    EXPECT_EQ(json::to_text(member(m.meta, "raceStartTime")), "400");
    EXPECT_EQ(json::to_text(member(m.meta, "portStartLat")), "5");
    // The chosen set is taken whole. It has no stbd end, and the latitude 3 from the other
    // source's set is not used to fill the gap.
    EXPECT_EQ(json::to_text(member(m.meta, "stbdStartLat")), "null");

    // Called directly, without VKX events, to show the other side of the rule: an imported set
    // that starts earlier than the known race start, 700 against 800, does replace it.
    Value meta = parse_or_die(R"({"raceStartTime":800})");
    std::vector<ParsedImportSource> sources;
    sources.push_back(std::move(SourceBuilder("a", {}).meta(R"({"importedStartEvents":{"defaultStartSet":{"startTime":700}}})").source));
    merge_imported_start_events(meta, sources);
    EXPECT_EQ(json::to_text(member(meta, "raceStartTime")), "700");
}

}  // namespace
}  // namespace tillerwise::core::imports
