// The maneuvers list over a real NMEA log after maneuver detection: its rows are the detected
// events the summary counts, the reducer checks them all, and the detail read pages through
// the same events.

#include "../maneuver/real_detection_fixture.hpp"
#include "model/reads/maneuver_dataset.hpp"
#include "windows/maneuvers_window/detail_read.hpp"
#include "windows/maneuvers_window/maneuvers_window.hpp"
#include "windows/maneuvers_window/selection_reducer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::core::session {
using namespace windows;

using namespace model;

namespace {

// Runs maneuver detection on a real log and uses the summary's tack count as the reference that
// the window payload, the overall row and the paged detail read must all reach. Each stage feeds
// the next: detail rows become the reducer's ordered rows, and the checked ids go back into the
// same request for the overall view. The test is skipped when the log text is empty.
TEST(ManeuversWindowRealLog, TackRowsAreTheSummarisedTacks) {
    const std::string file = "irene-2014-06-11.nmea";
    const std::string raw = testing::read_real_log_text("sailing-nmea/" + file);
    if (raw.empty()) GTEST_SKIP() << "TW_REAL_LOGS without " << file;
    auto detected = testing::detect_real_nmea_maneuvers(raw, file);
    ASSERT_TRUE(detected) << detected.error();
    // Both references point into `detected`, which must stay alive for the rest of the test.
    const CoreSession& s = detected->session;
    const ResidentLeanLog& log = *s.log(detected->handle);
    const std::optional<ManeuverDetectionSummary> summary = read_maneuver_dataset_summary(log);
    ASSERT_TRUE(summary);
    const uint64_t tacks = summary->event_counts.at("tack");
    // With a page limit of 2 further down, three tacks are the fewest that force a second page.
    ASSERT_GE(tacks, 3u);

    ManeuversWindowRequest request;
    request.contract_name = std::string(kManeuversWindowRequestContract);
    request.contract_version = 1;
    // "tack" must stay first, because the check on `type_options[0]` relies on the options
    // following this order.
    request.allowed_type_ids = {"tack", "gybe", "roundup", "bearaway", "reachtodw"};
    auto payload = prepare_maneuvers_window_payload(s, request);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->active_type, "tack");
    EXPECT_EQ(payload->detail_rows.size(), tacks);
    EXPECT_EQ(payload->total_count, tacks);
    EXPECT_EQ(payload->type_options[0].event_count, tacks);
    // Starts at 1 to compare each row with the one before it; equal times are allowed.
    for (std::size_t i = 1; i < payload->detail_rows.size(); ++i) {
        EXPECT_LE(payload->detail_rows[i - 1].event_ts, payload->detail_rows[i].event_ts);
    }
    for (const ManeuversWindowDetailRow& row : payload->detail_rows) {
        for (const ManeuversWindowCell& cell : row.cells) {
            if (cell.key == "dir") EXPECT_TRUE(cell.display_value == "P->S" || cell.display_value == "S->P");
        }
    }

    // Every listed tack checked: one overall row holding them all.
    ManeuverSelectionAction all;
    all.contract_name = std::string(kManeuverSelectionActionContract);
    all.contract_version = 1;
    all.action_id = "select_all";
    for (const ManeuversWindowDetailRow& row : payload->detail_rows) all.ordered_rows.push_back({row.event_id, row.log_id});
    // The starting state has nothing checked, so every id in the result comes from this action.
    const ManeuverSelectionResult checked =
        reduce_maneuver_selection({std::string(kManeuverSelectionStateContract), 1, {}, {}, "emphasize"}, all);
    request.selected_event_ids = checked.state.selected_event_ids;
    request.view_mode = "overall";
    auto overall = prepare_maneuvers_window_payload(s, request);
    ASSERT_TRUE(overall);
    ASSERT_EQ(overall->overall_rows.size(), 1u);
    EXPECT_EQ(overall->overall_rows[0].count, tacks);
    EXPECT_EQ(overall->selected_count, tacks);

    // The detail read pages through the same tacks.
    ManeuverDetailReadRequest read;
    read.contract_name = std::string(kManeuverDetailReadRequestContract);
    read.contract_version = 1;
    read.log_handle = detected->handle;
    // Identity and revision are read from the live log, so the request describes the dataset just
    // detected.
    read.resident_identity = log.handle_text;
    read.maneuver_revision = log.maneuver_revision;
    read.kind = "intervals";
    read.types = {"tack"};
    read.limit = 2;
    uint64_t seen = 0;
    // The loop ends when a page returns no next offset. Five tacks would arrive as pages of 2, 2
    // and 1, while `total` reports 5 on each page. The final sum would expose a skipped or
    // repeated item.
    for (std::optional<uint64_t> offset = 0; offset; ) {
        read.offset = *offset;
        auto page = read_maneuver_detail_v1(s, read);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(page->total, tacks);
        seen += page->items.size();
        offset = page->next_offset;
    }
    EXPECT_EQ(seen, tacks);
}

}  // namespace
}  // namespace tillerwise::core::session
