// Shared-day legs of the real NMEA logs of one boat (two training days and a race): each log
// imported and attached, its wind recomputed at the instrument true wind, then the legs of the
// day calculated at that wind.

#include "analyses/leg_calculation/leg_calculation.hpp"

#include "../real_nmea_session.hpp"
#include "analyses/wind_recompute.hpp"
#include "model/column_helpers.hpp"
#include "model/mutations/sw2_v4_attach.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>
#include <numbers>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;

using namespace model;

namespace {

// The files imported and attached to one session under their names without extension.
Result<CoreSession, std::string> attach_real_logs(const std::vector<std::string>& files) {
    // Restoring an empty snapshot gives a session without logs, so the files passed in are all it
    // will hold.
    CoreSession session = testing::restore(portable_state::CoreStateSnapshot{});
    for (const std::string& file : files) {
        const std::string raw = testing::read_real_log_text("sailing-nmea/" + file);
        // A file that cannot be read and an empty one look alike here, as both arrive as empty
        // text.
        if (raw.empty()) return Err<std::string>{"missing " + file};
        imports::NativeImportSourceRequest request;
        request.provider_id = "nmea";
        request.file_name = file;
        request.bytes.assign(raw.begin(), raw.end());
        // The import takes the request by move, which is why a new one is built for each file.
        auto imported = imports::parse_native_import_source(std::move(request), 1.8e12);
        if (!imported) return Err<std::string>{std::move(imported).error()};
        auto opened = sw2_v4::open_sw2_v4_bytes(imported->bytes, sw2_v4::kDefaultDecodedCacheBudget);
        if (!opened) return Err<std::string>{std::move(opened).error()};
        // The log id is the file name up to its last dot; the test of the two training days
        // expects these ids back.
        auto attached = model::attach_sw2_v4_with_keep_keys(session, *opened, file.substr(0, file.rfind('.')), {"none"});
        if (!attached.ok()) return Err<std::string>{attached.error().front().message};
    }
    return session;
}

// The wind comes from the raw text of the file and not from the imported log, so it does not
// depend on the import being tested.
double raw_wind(const std::string& file) {
    return testing::raw_nmea_wind(testing::read_real_log_text("sailing-nmea/" + file)).wind_deg;
}

// Fields not set here keep their defaults, among them the minimum leg distance of 200 m that the
// first test compares against.
LegCalculationRequest day_request(double wind_deg) {
    LegCalculationRequest r;
    r.contract_name = std::string(kLegCalculationRequestContract);
    r.contract_version = 1;
    r.shared_day_legs = true;
    r.wind_deg = wind_deg;
    r.reason = "real:legs";
    return r;
}

// Metres made good towards the wind between two rows, from lat and lon on a local plane.
double progress_m(const std::vector<double>& lat, const std::vector<double>& lon, std::size_t a, std::size_t b,
                  double wind_deg) {
    const double k = std::numbers::pi / 180.0;
    const double north = (lat[b] - lat[a]) * 111132.0;
    // A degree of longitude shrinks with the cosine of the latitude. The latitude of the first row
    // serves for both rows, which is close enough over the length of a leg.
    const double east = (lon[b] - lon[a]) * 111320.0 * std::cos(lat[a] * k);
    // Projects the movement on the direction the wind comes from: for wind 0 only north counts,
    // for 90 only east. A positive result is progress upwind; 0.001 degrees north at wind 0 gives
    // about 111 m.
    return east * std::sin(wind_deg * k) + north * std::cos(wind_deg * k);
}

TEST(LegCalculationRealLogs, EachLogAloneGivesAlternatingPhysicalLegsAndSoloEpisodes) {
    for (const std::string file : {"irene-2008-06-18-race.nmea", "irene-2013-training.nmea", "irene-2014-06-11.nmea"}) {
        // GTEST_SKIP returns from the whole test, so one absent file also ends the loop for the
        // files after it.
        if (testing::read_real_log_text("sailing-nmea/" + file).empty()) GTEST_SKIP() << "TW_REAL_LOGS without " << file;
        auto session = attach_real_logs({file});
        ASSERT_TRUE(session) << session.error();
        const double wind = raw_wind(file);
        WindRecomputeRequest wind_request;
        wind_request.log_handles = {session->logs().front().log_handle};
        wind_request.wind_deg = wind;
        auto recomputed = recompute_wind(*session, wind_request);
        ASSERT_TRUE(recomputed) << recomputed.error().front().message;
        // This reference is used again after calculate_legs, so it relies on that call leaving the
        // session's list of logs in place.
        const ResidentLeanLog& log = session->logs().front();
        EXPECT_NE(log.metric_by_key("updistabs"), nullptr);
        EXPECT_NE(log.metric_by_key("upwindleg"), nullptr);

        const LegCalculationRequest request = day_request(wind);
        auto result = calculate_legs(*session, request);
        ASSERT_TRUE(result) << file << ": " << result.error().front().code << " " << result.error().front().message;
        ASSERT_TRUE(result->shared_day_legs) << file;
        // This refers to state inside the session, so its last use comes before the repeated call
        // below, which may store a new result.
        const SharedDayLegs& day = *session->shared_day_legs().last_result;
        ASSERT_EQ(day.detections.size(), 1u) << file;
        const DayLegDetection& detection = day.detections.begin()->second;
        ASSERT_GE(detection.physical_legs.size(), 2u) << file;

        // Read over the full length, with NaN for gaps, so that the row numbers of the legs can be
        // used directly as indexes.
        const std::vector<double> lat = collect_column_values_or_nan(*log.metric_by_key("lat"), 0, log.length);
        const std::vector<double> lon = collect_column_values_or_nan(*log.metric_by_key("lon"), 0, log.length);
        for (std::size_t i = 0; i < detection.physical_legs.size(); ++i) {
            const PhysicalLeg& leg = detection.physical_legs[i];
            // The end index is one past the last row of the leg, hence the minus one.
            const double made_good = progress_m(lat, lon, leg.start_index, leg.end_index - 1, wind);
            // The sign is dropped because downwind legs give negative progress. One percent of
            // slack lets this simple plane differ a little from the detector's own distance: with
            // the default of 200 m, 198 m is enough.
            EXPECT_GE(std::fabs(made_good), request.min_leg_dist_m * 0.99) << file << " leg " << leg.id;
            EXPECT_EQ(made_good > 0, leg.kind == "Upwind") << file << " leg " << leg.id;
            // Only a confirmed reversal promises that the next leg goes the other way; after
            // another kind of boundary the same kind may follow.
            if (i > 0 && detection.physical_legs[i - 1].boundary_reason == "confirmed_reversal") {
                EXPECT_NE(leg.kind, detection.physical_legs[i - 1].kind) << file << " leg " << leg.id;
            }
        }

        // One boat: every episode is its own, and together they cover the physical legs exactly.
        std::vector<std::pair<uint64_t, uint64_t>> covered, legs;
        for (const DayEpisode& e : day.episodes) {
            EXPECT_EQ(e.participant_count, 1u) << file;
            for (const EpisodeMembership& m : e.memberships) covered.emplace_back(m.start_index, m.end_index);
        }
        for (const PhysicalLeg& leg : detection.physical_legs) legs.emplace_back(leg.start_index, leg.end_index);
        // Only the ranges from the episodes are sorted. The legs stay in detection order, so the
        // comparison also demands that they ascend.
        std::sort(covered.begin(), covered.end());
        EXPECT_EQ(covered, legs) << file;

        // Unchanged: the detection comes from the cache.
        auto again = calculate_legs(*session, request);
        ASSERT_TRUE(again);
        // One log means one hit, and no inspected samples means that no row was read again.
        EXPECT_EQ(again->shared_day_legs->find("cacheHits")->as_unsigned(), 1u) << file;
        EXPECT_EQ(again->shared_day_legs->find("samplesInspected")->as_unsigned(), 0u) << file;
    }
}

TEST(LegCalculationRealLogs, TwoTrainingDaysShareNoEpisode) {
    const std::vector<std::string> files = {"irene-2013-training.nmea", "irene-2014-06-11.nmea"};
    for (const std::string& f : files) {
        if (testing::read_real_log_text("sailing-nmea/" + f).empty()) GTEST_SKIP() << "TW_REAL_LOGS without " << f;
    }
    auto session = attach_real_logs(files);
    ASSERT_TRUE(session) << session.error();
    // The wind of the first file is applied to both logs, since a calculation takes a single wind
    // for the day.
    const double wind = raw_wind(files[0]);
    WindRecomputeRequest wind_request;
    for (const ResidentLeanLog& log : session->logs()) wind_request.log_handles.push_back(log.log_handle);
    wind_request.wind_deg = wind;
    ASSERT_TRUE(recompute_wind(*session, wind_request));
    auto result = calculate_legs(*session, day_request(wind));
    ASSERT_TRUE(result) << result.error().front().message;
    const SharedDayLegs& day = *session->shared_day_legs().last_result;
    EXPECT_EQ(day.detections.size(), 2u);
    ASSERT_FALSE(day.episodes.empty());
    for (const DayEpisode& e : day.episodes) EXPECT_EQ(e.participant_count, 1u) << e.id;
    EXPECT_EQ(result->column_sources_unchanged_log_ids,
              (std::vector<std::string>{"irene-2013-training", "irene-2014-06-11"}));
    // Both logs get shared-day legs, which live in the session's day state, so there is nothing to
    // commit as a batch.
    EXPECT_FALSE(result->mutation_batch.has_value());
}

// The legs of a multi-log session with shared-day legs off and on: the SailGP boats of a race day
// keep their feed's legs (they never take part in a shared day); the keelboat logs of three days
// get their physical legs, none shared; two keelboats sailing the same water together (the 2014
// log and a copy of it 30 m to the east and 20 s later) get the legs they sailed together, one
// episode for both instead of one leg list each.
TEST(LegCalculationRealLogs, SharedDayLegsOfAMultiLogSession) {
    const auto legs_of = [](CoreSession& session, double wind, bool shared) {
        WindRecomputeRequest wind_request;
        for (const ResidentLeanLog& log : session.logs()) wind_request.log_handles.push_back(log.log_handle);
        wind_request.wind_deg = wind;
        // The wind is recomputed before each calculation, so both modes start from columns written
        // the same way. EXPECT is used because ASSERT cannot stand in a function that returns a
        // value.
        EXPECT_TRUE(recompute_wind(session, wind_request));
        LegCalculationRequest request = day_request(wind);
        request.shared_day_legs = shared;
        auto result = calculate_legs(session, request);
        EXPECT_TRUE(result) << result.error().front().message;
        // Keyed by log id, so two runs can be compared whatever order their outputs come in.
        std::map<std::string, LegCalculationLogOutput> out;
        if (result) {
            for (LegCalculationLogOutput& o : result->outputs) out[o.log_id] = std::move(o);
        }
        return out;
    };

    CoreSession race_day = testing::restore(portable_state::CoreStateSnapshot{});
    for (const char* team : {"USA", "ITA", "CAN"}) {
        const std::string csv = testing::read_real_log_text(std::string("sailgp/") + team + ".csv");
        // Skipping here also leaves out the keelboat parts further down, as they belong to the
        // same test.
        if (csv.empty()) GTEST_SKIP() << "TW_REAL_LOGS without sailgp/";
        ASSERT_TRUE(testing::attach_real_log_to(race_day, "sailgp-csv", csv, std::string(team) + ".csv", team));
    }
    const auto feed = legs_of(race_day, 63, false);
    const auto shared = legs_of(race_day, 63, true);
    ASSERT_EQ(feed.size(), 3u);
    for (const auto& [id, o] : feed) {
        std::cout << id << ": " << o.source_mode << ", " << o.leg_count << " legs either way\n";
        ASSERT_TRUE(shared.contains(id));
        EXPECT_EQ(shared.at(id).source_mode, o.source_mode) << id;
        EXPECT_EQ(shared.at(id).legs, o.legs) << id;
    }
    // Passes when no day result was stored as well as when one was stored without episodes.
    EXPECT_FALSE(race_day.shared_day_legs().last_result && !race_day.shared_day_legs().last_result->episodes.empty());

    // The three keelboat logs, three days: each its own legs, none shared.
    auto days = attach_real_logs({"irene-2008-06-18-race.nmea", "irene-2013-training.nmea", "irene-2014-06-11.nmea"});
    ASSERT_TRUE(days) << days.error();
    const auto per_log = legs_of(*days, raw_wind("irene-2014-06-11.nmea"), false);
    // This call comes second because the loop below reads the session's last day result, which has
    // to be that of the shared run.
    const auto per_day = legs_of(*days, raw_wind("irene-2014-06-11.nmea"), true);
    for (const auto& [id, o] : per_log) {
        std::cout << id << ": " << o.source_mode << " " << o.leg_count << " legs, shared day " << per_day.at(id).leg_count
                  << " legs\n";
        EXPECT_EQ(per_day.at(id).source_mode, "shared_day") << id;
    }
    for (const DayEpisode& e : days->shared_day_legs().last_result->episodes) EXPECT_EQ(e.participant_count, 1u) << e.id;

    const std::string raw = testing::read_real_log_text("sailing-nmea/irene-2014-06-11.nmea");
    if (raw.empty()) GTEST_SKIP() << "TW_REAL_LOGS without the 2014 log";
    CoreSession pair = testing::restore(portable_state::CoreStateSnapshot{});
    ASSERT_TRUE(testing::attach_real_nmea_to(pair, raw, "irene-2014-06-11.nmea", "irene"));
    // The copy gets its own log id, so the session treats the two tracks as two boats.
    ASSERT_TRUE(testing::attach_real_nmea_to(pair, testing::shifted_real_nmea(raw, 30.0, 20), "irene-copy.nmea", "copy"));
    const double wind = raw_wind("irene-2014-06-11.nmea");
    const auto alone = legs_of(pair, wind, false);
    const auto together = legs_of(pair, wind, true);
    for (const char* id : {"irene", "copy"}) {
        std::cout << id << ": " << alone.at(id).source_mode << " " << alone.at(id).leg_count << " legs, shared day "
                  << together.at(id).leg_count << " legs\n";
        EXPECT_EQ(together.at(id).source_mode, "shared_day");
    }
    const SharedDayLegs& day = *pair.shared_day_legs().last_result;
    std::size_t both = 0, solo = 0;
    // With two logs an episode has one or two participants, and the condition picks which counter
    // goes up.
    for (const DayEpisode& e : day.episodes) (e.participant_count == 2 ? both : solo) += 1;
    std::cout << "episodes: " << both << " sailed by both boats, " << solo << " by one\n";
    EXPECT_GT(both, 0u);
    // A tie is not enough: 4 shared and 4 solo episodes would fail, 5 and 4 would pass.
    EXPECT_GT(both, solo) << "the two boats sailed most legs together";
}

}  // namespace
}  // namespace tillerwise::core::session
