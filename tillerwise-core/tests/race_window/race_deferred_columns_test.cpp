// The race window over an attached SW2 v4 log whose value columns are all deferred: the leg
// columns, the Vakaros finish flags of the race progress and the SailGP race numbers of a race
// filter are loaded before they are read.

#include "../session_fixture.hpp"
#include "../sw2_v4_log_builder.hpp"

#include "model/mutations/sw2_v4_attach.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "windows/race_window/race_payload.hpp"

#include <gtest/gtest.h>

namespace tillerwise::core::session {
using namespace model;
using namespace windows;
namespace {

// 30 rows 1 s apart: leg 1 upwind on rows 0-14, leg 2 downwind on rows 15-29; the race completed
// at row 24; SailGP race 3.
std::shared_ptr<const sw2_v4::Sw2V4File> deferred_race_file(const std::string& team) {
    sw2_v4::testing::LogBuilder b(30);
    b.dense("leg", [](uint32_t r) { return r < 15 ? 1.f : 2.f; })
        .dense("leg_kind", [](uint32_t r) { return r < 15 ? 1.f : -1.f; })
        .dense("vakaros_race_completed", [](uint32_t r) { return r >= 24 ? 1.f : 0.f; })
        .dense("sailgp_race", [](uint32_t) { return 3.f; });
    b.log.meta.set("teamName", json::Value::string(team));
    b.log.meta.set("isSailGpCsv", json::Value::boolean(true));
    b.log.meta.set("vakarosRaceIdentity", *json::parse(R"({"eventId":"e","eventDate":"d","division":"Gold","raceNumber":1,"startNumber":1})"));
    auto out = sw2_v4::encode_sw2_v4_columnar(b.log, sw2_v4::Sw2V4WritePolicy::raw_all(),
                                              sw2_v4::canonical_columnar_provenance());
    EXPECT_TRUE(out.ok()) << out.error();
    auto file = sw2_v4::open_sw2_v4_bytes(out->bytes, sw2_v4::kDefaultDecodedCacheBudget);
    EXPECT_TRUE(file.ok()) << file.error();
    return *file;
}

TEST(RaceDeferredColumns, AreLoadedBeforeTheyAreRead) {
    CoreSession session = testing::restore(portable_state::CoreStateSnapshot{});
    for (const char* team : {"Alpha", "Bravo"}) {
        auto attached = model::attach_sw2_v4_with_keep_keys(session, deferred_race_file(team), std::string(team), {"none"});
        ASSERT_TRUE(attached.ok()) << attached.error().front().message;
    }
    ASSERT_TRUE(session.logs().front().metric_by_key("vakaros_race_completed")->is_deferred());
    ASSERT_TRUE(session.logs().front().metadata.vakaros_race_identity);

    RaceWindowRequest request;
    request.contract_name = std::string(kRaceWindowRequestContract);
    request.contract_version = 2;
    request.metric_keys = {"sog"};
    request.race_filter = "3";
    auto payload = prepare_race_window_payload(session, request);
    ASSERT_TRUE(payload) << payload.error().front().message;
    EXPECT_EQ(payload->summary_text, "2 boats | 3 sections");
    const RaceProgressScope& progress = payload->race_progress.report_logs;
    ASSERT_EQ(progress.boats.size(), 2u);
    ASSERT_EQ(progress.checkpoints.size(), 2u);
    // The finish is the first completed row of the last leg, 24 s after the first row.
    const std::optional<double> finish = progress.boats[0].passages[1].timestamp_ms;
    ASSERT_TRUE(finish);
    EXPECT_EQ(*finish, 1.7e12 + 24000.0);
    EXPECT_EQ(progress.coverage_text, "M1 2/2 | Measured finish / cut 2/2");

    // Another race number filters every span out.
    request.race_filter = "4";
    auto other = prepare_race_window_payload(session, request);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->empty_reason, "No race or leg data found for the open logs.");
}

}  // namespace
}  // namespace tillerwise::core::session
