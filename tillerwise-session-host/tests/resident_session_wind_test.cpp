// The wind recompute and automatically derived values of the resident session: request
// decoding, the core's refusals with their diagnostics, a result, and the direct wind base export.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "tests/portable_state_fixture.hpp"
#include "wasm/wind_base_direct.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

ResidentSessionSlot loaded() {
    ResidentSessionSlot slot;
    core::testing::LogShape shape;
    shape.rows = 6;
    auto snapshot = core::testing::generated_snapshot({"a", "b"}, shape);
    auto definition = core::testing::definition("v01");
    // ComputeAutoDerivedJson later asks for the mode "travel" and expects one added registry key;
    // v01 is the definition flagged for it here.
    definition.calc_travel = true;
    snapshot.value_registry.rows.push_back(definition);
    // push_back puts v01 last whatever its key is, so the rows are sorted by key before they are
    // encoded.
    std::sort(snapshot.value_registry.rows.begin(), snapshot.value_registry.rows.end(),
              [](const auto& a, const auto& b) { return a.key < b.key; });
    EXPECT_TRUE(slot.load_snapshot_json(json::encode_text(snapshot)));
    return slot;
}

TEST(ResidentSessionWind, RecomputeWindJson) {
    ResidentSessionSlot slot = loaded();
    auto bad = slot.recompute_wind_json(R"({"contractName":"TillerwiseWindRecomputeRequest"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "recomputeWind");
    EXPECT_NE(bad.error().detail.find("contractVersion"), std::string::npos);

    // An empty handle list decodes but is refused by the core; it does not stand for all logs.
    auto refused = slot.recompute_wind_json(
        R"({"contractName":"TillerwiseWindRecomputeRequest","contractVersion":1,"logHandles":[],"windDeg":1})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    EXPECT_EQ(refused.error().diagnostics.at(0).code, "wind_recompute_handles");

    // The array form with the four required members.
    auto done = slot.recompute_wind_json(R"(["TillerwiseWindRecomputeRequest",1,[1,2],-90])");
    ASSERT_TRUE(done) << done.error().detail;
    auto value = json::parse(*done);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find("contractName")->as_string(), "TillerwiseWindRecomputeResult");
    // The wind is brought into the positive circle, -90 + 360 = 270, and the transaction id is
    // written from that value with six decimals, not from the number in the request.
    EXPECT_EQ(value->find("windDeg")->to_double(), 270.0);
    EXPECT_EQ(value->find("mutation")->find("transactionId")->as_string(), "wind:270.000000");
    EXPECT_EQ(value->find("logs")->as_array().size(), 2u);
}

TEST(ResidentSessionWind, RecomputeManeuversV1Json) {
    ResidentSessionSlot slot = loaded();
    // Ends right after the colon of "expectedModelRevision", so each call must add the number
    // first, then any further members and the closing brace.
    const std::string head =
        R"({"contractName":"TillerwiseManeuverRecomputeRequest","contractVersion":1,"reason":"r","logHandles":[1,2],)"
        R"("windDeg":-90,"datasetKey":"d","windKey":"w","generation":2,"updatedAtMs":5,"expectedModelRevision":)";
    // The tack settings lack "postSec", which fails decoding, so the revision 0 in this text is
    // never compared. The three braces close tack, config and the request.
    auto bad = slot.recompute_maneuvers_v1_json(
        head + R"(0,"config":{"tack":{"minAngleDeg":45,"minLateralDistBL":1,"preSec":5,"sailBeforeSec":1,"sailAfterSec":1}}})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "recomputeManeuversV1");
    EXPECT_NE(bad.error().detail.find("missing field `postSec`"), std::string::npos) << bad.error().detail;

    // This request decodes, but its revision is not the one the session holds, so the core refuses
    // it instead of recomputing from outdated state.
    auto stale = slot.recompute_maneuvers_v1_json(head + "999999}");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "core_rejected");
    EXPECT_EQ(stale.error().diagnostics.at(0).code, "maneuver_recompute_stale_revision");

    // After the wind the logs have their side columns; the receipt has no per-log outputs.
    ASSERT_TRUE(slot.recompute_wind_json(R"(["TillerwiseWindRecomputeRequest",1,[1,2],-90])"));
    auto info = json::parse(*slot.session_info_json());
    ASSERT_TRUE(info);
    // Read after the wind recompute, so that the request names the state it will run against; a
    // number taken earlier could be refused as stale.
    const uint64_t revision = info->find("revisions")->find("modelRevision")->as_unsigned();
    auto done = slot.recompute_maneuvers_v1_json(head + std::to_string(revision) + "}");
    ASSERT_TRUE(done) << done.error().detail;
    // parse_ordered keeps the members in the order of the text, which the key list below compares.
    // That order is not alphabetical, so a parse that sorts keys would not do here.
    auto value = json::parse_ordered(*done);
    ASSERT_TRUE(value);
    std::vector<std::string> keys;
    for (const auto& [key, member] : value->members()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"contractName", "contractVersion", "windDeg", "mutation", "summaries",
                                              "diagnostics"}));
    EXPECT_EQ(value->find("contractName")->as_string(), "TillerwiseManeuverRecomputeCommitReceipt");
    EXPECT_EQ(value->find("windDeg")->to_double(), 270.0);
    EXPECT_TRUE(value->find("mutation")->find("committed")->as_bool());
    EXPECT_EQ(value->find("summaries")->as_array().size(), 2u);
}

TEST(ResidentSessionWind, ComputeAutoDerivedJson) {
    ResidentSessionSlot slot = loaded();
    // The name and version are right and the requests below leave "scope" out, so it is the null
    // scope that fails decoding.
    auto bad = slot.compute_auto_derived_json(R"({"contractName":"TillerwiseAutoDerivedRequest","scope":null,"contractVersion":1})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid_json");
    EXPECT_EQ(bad.error().operation, "computeAutoDerived");
    // The name is wrong and no log has handle 7. Two diagnostics come back, so the core does not
    // stop at the first problem.
    auto refused = slot.compute_auto_derived_json(R"({"contractName":"x","contractVersion":1,"logHandles":[7]})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    EXPECT_EQ(refused.error().diagnostics.size(), 2u);
    auto done = slot.compute_auto_derived_json(
        R"({"contractName":"TillerwiseAutoDerivedRequest","contractVersion":1,"modes":["travel"],"reason":"t"})");
    ASSERT_TRUE(done) << done.error().detail;
    auto value = json::parse(*done);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find("registryKeysAdded")->as_array().size(), 1u);
    // The request names no handles and still gets one output for each of the two loaded logs.
    EXPECT_EQ(value->find("outputs")->as_array().size(), 2u);
    EXPECT_NE(value->find("mutationBatch"), nullptr);
    // Unchanged: kept, and the answer has no batch.
    auto again = slot.compute_auto_derived_json(R"({"contractName":"TillerwiseAutoDerivedRequest","contractVersion":1})");
    ASSERT_TRUE(again);
    EXPECT_EQ(json::parse(*again)->find("mutationBatch"), nullptr);
}

TEST(ResidentSessionWind, DirectWindBaseExport) {
    // Each column holds 2 rows of 8-byte doubles, 16 bytes, so the offsets 0, 16 and 32 fill a
    // payload of exactly 48 bytes.
    const std::string request =
        R"({"rowCount":2,"windDeg":0,"upRefY":null,"coreColumns":{)"
        R"("ts":{"key":"ts","type":"float64","bytes":{"offset":0,"byteLength":16},"length":2},)"
        R"("x":{"key":"x","type":"float64","bytes":{"offset":16,"byteLength":16},"length":2},)"
        R"("y":{"key":"y","type":"float64","bytes":{"offset":32,"byteLength":16},"length":2}},)"
        R"("optionalColumns":null,"windwardColumns":null,"legwiseColumns":null,"portstarboardPairs":null})";
    std::vector<uint8_t> payload(48, 0);
    size_t size = 0;
    // Starts at -1 so that a status of 0 must have been written by the call.
    int32_t status = -1;
    // The returned buffer belongs to the caller and is released with std::free. It is non-null on
    // failure too, where it holds the error text, so the status and not the pointer tells the
    // outcome.
    uint8_t* out = tw_compute_wind_base_columns_packed_direct(request.data(), request.size(), payload.data(),
                                                              payload.size(), &size, &status);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(status, 0);
    uint32_t header[5];
    // The five header words are copied out, which avoids reading the byte buffer through a
    // uint32_t pointer.
    std::memcpy(header, out, sizeof header);
    EXPECT_EQ(header[0], 2u);
    // 11 * 2 rows * 4 bytes = 88 for the last section.
    EXPECT_EQ(header[4], 11u * 2u * 4u);
    // Word 0 is the row count and words 1 to 4 are section lengths, so the header and the four
    // sections must add up to the reported size with no gap.
    EXPECT_EQ(size, kWindDirectHeaderBytes + header[1] + header[2] + header[3] + header[4]);
    const std::string columns(reinterpret_cast<const char*>(out) + kWindDirectHeaderBytes, header[1]);
    // rfind with position 0 tests for a prefix. A column of 2 rows takes 8 bytes here, so output
    // values are 4 bytes wide while the input doubles take 8.
    EXPECT_EQ(columns.rfind(R"([{"key":"updistabs","bytes":{"offset":0,"byteLength":8}})", 0), 0u);
    std::free(out);

    // The buffer really has 48 bytes but is declared as 40, so ts and x still fit and y, at
    // 32..48, does not.
    out = tw_compute_wind_base_columns_packed_direct(request.data(), request.size(), payload.data(), 40, &size, &status);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(status, 1);
    // The message is built from the pointer and the size, so it does not depend on a terminating
    // zero. This second buffer has to be freed as well.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), size),
              "Wind packed byte range 32..48 exceeds payload length 40.");
    std::free(out);
}

}  // namespace
}  // namespace tillerwise::host
