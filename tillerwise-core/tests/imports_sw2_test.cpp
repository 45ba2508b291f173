// The import road through the SW2 layer: finalisation into an SW2 v4 file, and a merge of two
// overlapping SW2 sources.

#include "base/le_bytes.hpp"
#include "imports/parser_dispatch.hpp"
#include "imports/road/canonical_columnar.hpp"
#include "imports/road/finalize.hpp"
#include "imports/source_import.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4/reader.hpp"

#include "contract_outcome.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::core::imports {
namespace {

using json::Value;
using testing::parse_or_die;

// Both values are in milliseconds, since a row's second is multiplied by 1000 before it is added.
// The import clock lies later than the rows of the tracks below.
constexpr double kStart = 1.7e12;
constexpr double kSw2Now = 1.8e12;

// Rows one second apart from `first_second`, on a line of positions that depends only on the
// time, with speed over ground and a leg number held as a change series.
NativeParsedImport track(int first_second, int rows, std::vector<std::pair<int32_t, float>> leg_changes) {
    std::vector<ParsedTelemetryRow> parsed;
    for (int i = 0; i < rows; ++i) {
        const int s = first_second + i;
        // Values come from the absolute second, not the row index, so row 2 of a track from second
        // 0 equals row 0 of a track from second 2: SOG 7, latitude 54.0002. The merge test needs
        // that equality for its duplicates.
        parsed.push_back(ParsedTelemetryRow{{{"SOG", 5.0f + static_cast<float>(s % 3)}}, kStart + s * 1000.0,
                                            54.0 + s * 1e-4, 10.0 + s * 1e-4});
    }
    CanonicalColumnarInput input;
    input.provider_id = "gpx";
    input.file_name = "t.gpx";
    input.file_source_label = "GPX";
    input.parser_meta = parse_or_die(R"({"headerTitle":"Track"})");
    input.parser_diagnostics = parse_or_die(R"({"skippedInvalidCoreRows":2})");
    auto built = build_canonical_columnar(std::move(input), std::move(parsed));
    EXPECT_TRUE(built);
    NativeParsedImport out = std::move(built).value();
    // The builder yields no change series, so the leg is added by hand as three parallel
    // little-endian arrays holding the row, time and value of each change.
    sw2::Sw2ChangeSeriesBytes leg;
    leg.key = "leg";
    for (const auto& [row, value] : leg_changes) {
        append_i32_le(leg.idx_bytes, row);
        // The row is relative to this track, so first_second must be added: row 0 of a track from
        // second 2 changes at kStart + 2000.
        append_f64_le(leg.ts_bytes, kStart + (first_second + row) * 1000.0);
        append_f32_le(leg.val_bytes, value);
    }
    // The length counts changes, not telemetry rows.
    leg.length = static_cast<uint32_t>(leg_changes.size());
    out.change_series.push_back(std::move(leg));
    out.schema_columns.push_back("leg");
    out.storage_mode_by_key["leg"] = "change";
    return out;
}

// A failed finalisation is recorded with its message and gives an empty vector, so the calling
// test runs on with an empty source.
std::vector<uint8_t> finalized_bytes(NativeParsedImport parsed) {
    auto result = finalize_native_import("gpx", std::move(parsed), std::string("raw"), kSw2Now);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? std::move(result->bytes) : std::vector<uint8_t>{};
}

TEST(ImportSw2, FinalisedImportIsAnOpenableSw2V4File) {
    auto result = finalize_native_import("gpx", track(0, 4, {{0, 1}}), std::nullopt, kSw2Now);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->provider_id, "gpx");
    EXPECT_TRUE(result->native);
    auto opened = sw2_v4::open_sw2_v4_bytes(result->bytes, sw2_v4::kDefaultDecodedCacheBudget);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)->row_count(), 4u);

    const Value& summary = result->summary;
    EXPECT_EQ(json::to_text(*summary.find("rows")), "4");
    // The leg was appended after the speed but is listed first, because the summary sorts the
    // keys.
    EXPECT_EQ(json::to_text(*summary.find("importedValueKeys")), R"(["leg","sog"])");
    EXPECT_EQ(json::to_text(*summary.find("firstTs")), json::to_text(Value::floating(kStart)));
    EXPECT_EQ(json::to_text(*summary.find("lastTs")), json::to_text(Value::floating(kStart + 3000)));
    const Value* thumbnail = summary.find("thumbnail");
    ASSERT_TRUE(thumbnail != nullptr && thumbnail->is_object());
    // The track has no thumbnail metadata. The summary still holds an object that states why it is
    // empty.
    EXPECT_EQ(json::to_text(*thumbnail->find("emptyReason")), R"("missing_or_obsolete_metadata")");
    EXPECT_EQ(json::to_text(*thumbnail->find("source")), R"("empty")");

    const Value& diagnostics = result->diagnostics;
    EXPECT_EQ(json::to_text(*diagnostics.find("formatVersion")), "4");
    EXPECT_EQ(json::to_text(*diagnostics.find("nativeImportProviderId")), R"("gpx")");
    // One value column is counted, the speed: the leg joined after the builder had written its
    // diagnostics. The 2 skipped rows pass through from the parser.
    EXPECT_EQ(json::to_text(*diagnostics.find("parserDiagnostics")),
              R"({"parsedRows":4,"skippedInvalidCoreRows":2,"valueColumns":1})");
    ASSERT_NE(diagnostics.find("logIntegrity"), nullptr);
    EXPECT_EQ(json::to_text(*diagnostics.find("logIntegrity")->find("contractName")), R"("TillerwiseLogIntegrityResult")");
    ASSERT_NE(diagnostics.find("schema"), nullptr);  // the encode report's own members stay
    // The track sets neither a boat number nor a logName, and its headerTitle "Track" does not
    // stand in for the log name here.
    EXPECT_EQ(json::to_text(*result->meta.find("boatNumberSource")), R"("fallback")");
    EXPECT_EQ(json::to_text(*result->meta.find("logName")), R"("No Title")");
}

TEST(ImportSw2, MergeOfOverlappingSw2SourcesDropsDuplicatesAndRebuildsChanges) {
    NativeImportMergeRequest request;
    // Seconds 0-4 and 2-6: the rows of seconds 2-4 are the same in both.
    request.sources.resize(2);
    // The sources disagree on second 2: the first still has leg 1 there, the second already has
    // leg 2. Each row index counts from the start of its own source.
    request.sources[0].bytes = finalized_bytes(track(0, 5, {{0, 1}, {3, 2}}));
    request.sources[1].bytes = finalized_bytes(track(2, 5, {{0, 2}}));
    for (NativeImportMergeSource& source : request.sources) {
        // The leading space and capitals must be normalised away, as the diagnostics list "sw2"
        // twice.
        source.provider_id = " SW2";
        source.file_name = "part.sw2";
    }
    request.sources[1].metadata_patch = parse_or_die(R"({"teamName":"Blue"})");
    request.output_metadata_patch = parse_or_die(R"({"logName":"Merged"})");
    auto merged = merge_native_import_sources(std::move(request), kSw2Now);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->provider_id, "native-import-merge");
    const Value& parser = *merged->diagnostics.find("parserDiagnostics");
    // Two sources of 5 rows with 3 shared seconds leave 5 + 5 - 3 = 7 rows.
    EXPECT_EQ(json::to_text(*parser.find("mergedDroppedExactDuplicates")), "3");
    EXPECT_EQ(json::to_text(*parser.find("mergedRowCount")), "7");
    EXPECT_EQ(json::to_text(*parser.find("sourceProviders")), R"(["sw2","sw2"])");
    EXPECT_EQ(json::to_text(*merged->meta.find("logName")), R"("Merged")");

    auto decoded = sw2_v4::parse_sw2_columnar_bytes(merged->bytes, std::nullopt);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->row_count, 7u);
    const sw2::Sw2ChangeSeriesBytes* leg = sw2::find_sw2_change_series(*decoded, "leg");
    ASSERT_NE(leg, nullptr);
    std::vector<int32_t> rows;
    std::vector<float> values;
    for (std::size_t i = 0; i * 4 < leg->idx_bytes.size() && i * 4 < leg->val_bytes.size(); ++i) {
        rows.push_back(load_i32_le(leg->idx_bytes.data() + i * 4));
        values.push_back(load_f32_le(leg->val_bytes.data() + i * 4));
    }
    // Merged row 2 keeps leg 1 from the first source, so the change to leg 2 falls on row 3. Had
    // the second source won the duplicate, it would fall on row 2.
    EXPECT_EQ(rows, (std::vector<int32_t>{0, 3}));
    EXPECT_EQ(values, (std::vector<float>{1, 2}));
}

TEST(ImportSw2, SourceRoadsByNormalisedProviderId) {
    const auto road = [](const char* id) {
        NativeImportSourceRequest request;
        request.provider_id = id;
        // These three bytes are no valid file for the formats tried, so the error text shows which
        // road the id led to.
        request.bytes = {1, 2, 3};
        auto r = parse_native_import_source(std::move(request), kSw2Now);
        return r ? std::string("ok") : r.error();
    };
    // This id is answered with a request for a choice, although the native parser table does not
    // hold it.
    EXPECT_EQ(road("Universal_CSV "), "CSV needs column or format selection before import.");
    // The first two bytes read as a little-endian length, 1 + 2 * 256 = 513, while one byte is
    // left from offset 2.
    EXPECT_EQ(road("VTK"), "Truncated VTK record payload at byte 2, length 513.");
    EXPECT_EQ(road("gpx"), "Invalid GPX root element.");
    EXPECT_EQ(road("KML"), "Invalid TracTrac KML root element.");
    EXPECT_EQ(road("sw2"), "Unsupported SW2 file header.");
    EXPECT_EQ(road("nope"), "Native import parser is not available for provider: nope");
    EXPECT_EQ(road("  "), "Native import parser is not available for provider: ");
}

}  // namespace
}  // namespace tillerwise::core::imports
