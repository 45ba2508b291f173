// VKX Auto on a fleet written as VKX files and imported: three boats whose timers run, the
// first of them carrying the RaceSense pin and committee-boat feed that the import splits into
// two mark logs; the plan finds one race with every boat finishing on the start line.

#include "../imports/vkx_writer.hpp"
#include "../session_fixture.hpp"
#include "vkx_fleet_fixture.hpp"

#include "analyses/vkx_race_cut/plan.hpp"
#include "imports/road/native_import.hpp"
#include "imports/source_import.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "sw2_v4/file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::analyses::vkx_race_cut {
using namespace analyses::vkx_race_cut;
using namespace model;
namespace {

using namespace vkx_testing;

// Out 150 s north at 5 m/s from 5 m below the line, back south across it about 299 s after the
// gun; the timer starts `delay_ms` after the gun and stops 400 s after it.
testing::VkxWriter vkx_boat(double east, uint64_t delay_ms, bool marks) {
    testing::VkxWriter w;
    const uint64_t gun = static_cast<uint64_t>(kGun);
    for (int s = -120; s <= 600; ++s) {
        // The boat goes north through the line at s = 1 (-5 + 5 * 1 = 0), turns at 745 m, and
        // comes back through 0 at s = 150 + 149 = 299. The floor of -755 m holds it still from s =
        // 450 on, so it cannot cross again.
        const double north = s < 0 ? -5.0 : (s < 150 ? -5.0 + 5.0 * s : std::max(-755.0, 745.0 - 5.0 * (s - 150)));
        // s starts at -120, so the time is summed as a signed number before it goes back to
        // unsigned.
        w.position(static_cast<uint64_t>(static_cast<int64_t>(gun) + 1000 * s), lat_of(north), lon_of(east), 5.0f);
    }
    if (marks) {
        w.racesense_feed(gun - 120000, 721, static_cast<float>(lat_of(0)), static_cast<float>(lon_of(-kHalfLineM)),
                         static_cast<float>(lat_of(0)), static_cast<float>(lon_of(kHalfLineM)));
    }
    w.timer(gun + delay_ms, 3).timer(gun + 400000, 4);
    return w;
}

// ASSERT_* needs a function returning void and leaves just this helper on failure; the calling
// test runs on, and its check of the handle count then shows the shortfall.
void import_into(CoreSession& session, const testing::VkxWriter& w, const std::string& file_name) {
    imports::NativeImportSourceRequest request;
    request.provider_id = "vkx";
    request.file_name = file_name;
    request.bytes = w.bytes;
    auto out = imports::parse_native_import_source(std::move(request), 1.8e12);
    ASSERT_TRUE(out) << out.error();
    std::vector<std::vector<uint8_t>> files;
    // A file that was not split gives one log from its own bytes; a split file gives its parts
    // alone.
    if (out->split_outputs.empty()) files.push_back(out->bytes);
    for (const auto& split : out->split_outputs) files.push_back(split.bytes);
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto file = sw2_v4::open_sw2_v4_bytes(files[i], sw2_v4::kDefaultDecodedCacheBudget);
        ASSERT_TRUE(file) << file.error();
        // The index keeps the ids of split parts apart: the plan below finds the boat as
        // Alpha-1.vkx#0 and the marks as #1 and #2.
        auto attached = model::attach_sw2_v4(session, *file, file_name + "#" + std::to_string(i));
        ASSERT_TRUE(attached.ok()) << attached.error().front().message;
    }
}

TEST(VkxRaceCutImported, ThreeBoatsWithPinAndRcLogs) {
    CoreSession s = testing::restore(portable_state::CoreStateSnapshot{});
    import_into(s, vkx_boat(-20, 0, true), "Alpha-1.vkx");
    import_into(s, vkx_boat(0, 1000, false), "Bravo-2.vkx");
    import_into(s, vkx_boat(20, 2000, false), "Charlie-3.vkx");
    // Alpha's file gives three logs (boat, pin, RC), the other two files one each.
    ASSERT_EQ(s.handle_order().size(), 5u);

    VkxRaceCutPlanRequest r;
    r.contract_name = std::string(kVkxRaceCutPlanRequestName);
    r.contract_version = 1;
    r.prestart_minutes = 2;
    auto out = plan_vkx_race_cut(s, r);
    ASSERT_TRUE(out) << out.error().front().message;
    EXPECT_EQ(out->counts, (VkxRaceCutCounts{3, 1, 1, 1}));
    ASSERT_EQ(out->datasets.size(), 1u);
    const VkxRaceCutDataset& d = out->datasets[0];
    EXPECT_EQ(d.id, "Alpha-1.vkx#1|Alpha-1.vkx#2");
    EXPECT_EQ(d.boat_count, 3u);
    EXPECT_EQ(d.time_zone, "UTC");
    ASSERT_EQ(d.races.size(), 1u);
    const VkxRaceCutRace& race = d.races[0];
    // The race gun is the median of the timer starts at 0, 1 and 2 s, not the first of them.
    EXPECT_EQ(race.gun_ts, kGun + 1000);
    EXPECT_EQ(race.finish_direction, 1);
    ASSERT_EQ(race.assignments.size(), 3u);
    EXPECT_TRUE(race.skipped_boats.empty());
    // The fraction runs from 0 at the RC end to 1 at the pin in the west: on the 100 m line a boat
    // 20 m west of the middle is at (50 + 20) / 100 = 0.7.
    const double fractions[] = {0.7, 0.5, 0.3};
    const char* teams[] = {"Alpha", "Bravo", "Charlie"};
    for (std::size_t i = 0; i < 3; ++i) {
        const VkxRaceCutAssignment& a = race.assignments[i];
        EXPECT_EQ(a.team_name, teams[i]);
        EXPECT_EQ(a.start_ts - kGun, 1000.0 * static_cast<double>(i));
        // The anchor is the timer stop at 400 s, while end_ts is the earlier return across the
        // line at about 299 s.
        EXPECT_EQ(a.finish_anchor_ts - kGun, 400000) << std::fixed << a.finish_anchor_ts - kGun;
        EXPECT_NEAR(a.end_ts, kGun + 299000, 1000);
        ASSERT_TRUE(a.finish_line_fraction);
        EXPECT_NEAR(*a.finish_line_fraction, fractions[i], 0.01);
    }
    EXPECT_LE(std::abs(race.mark_offsets.pin_ms), 1000);
    EXPECT_NEAR(race.start_line.port.lon, lon_of(-kHalfLineM), 1e-5);
    ASSERT_EQ(out->explicit_cuts.size(), 3u);
    EXPECT_EQ(out->explicit_cuts[0].cut_id, "vkx_1_Alpha-1.vkx#0");
    // The cut opens the 2 prestart minutes (120000 ms) before the median gun, also for Alpha,
    // whose own timer started a second earlier.
    EXPECT_EQ(out->explicit_cuts[0].start_ts, kGun + 1000 - 120000);
    EXPECT_EQ(out->explicit_cuts[2].title, "Race 1");
}

}  // namespace
}  // namespace tillerwise::core::analyses::vkx_race_cut
