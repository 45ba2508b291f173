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
#include <numbers>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;

using namespace model;

namespace {

// The files imported and attached to one session under their names without extension.
Result<CoreSession, std::string> attach_real_logs(const std::vector<std::string>& files) {
    CoreSession session = testing::restore(portable_state::CoreStateSnapshot{});
    for (const std::string& file : files) {
        const std::string raw = testing::read_real_log_text("sailing-nmea/" + file);
        if (raw.empty()) return Err<std::string>{"missing " + file};
        imports::NativeImportSourceRequest request;
        request.provider_id = "nmea";
        request.file_name = file;
        request.bytes.assign(raw.begin(), raw.end());
        auto imported = imports::parse_native_import_source(std::move(request), 1.8e12);
        if (!imported) return Err<std::string>{std::move(imported).error()};
        auto opened = sw2_v4::open_sw2_v4_bytes(imported->bytes, sw2_v4::kDefaultDecodedCacheBudget);
        if (!opened) return Err<std::string>{std::move(opened).error()};
        auto attached = model::attach_sw2_v4_with_keep_keys(session, *opened, file.substr(0, file.rfind('.')), {"none"});
        if (!attached.ok()) return Err<std::string>{attached.error().front().message};
    }
    return session;
}

double raw_wind(const std::string& file) {
    return testing::raw_nmea_wind(testing::read_real_log_text("sailing-nmea/" + file)).wind_deg;
}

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
    const double east = (lon[b] - lon[a]) * 111320.0 * std::cos(lat[a] * k);
    return east * std::sin(wind_deg * k) + north * std::cos(wind_deg * k);
}

TEST(LegCalculationRealLogs, EachLogAloneGivesAlternatingPhysicalLegsAndSoloEpisodes) {
    for (const std::string file : {"irene-2008-06-18-race.nmea", "irene-2013-training.nmea", "irene-2014-06-11.nmea"}) {
        if (testing::read_real_log_text("sailing-nmea/" + file).empty()) GTEST_SKIP() << "TW_REAL_LOGS without " << file;
        auto session = attach_real_logs({file});
        ASSERT_TRUE(session) << session.error();
        const double wind = raw_wind(file);
        WindRecomputeRequest wind_request;
        wind_request.log_handles = {session->logs().front().log_handle};
        wind_request.wind_deg = wind;
        auto recomputed = recompute_wind(*session, wind_request);
        ASSERT_TRUE(recomputed) << recomputed.error().front().message;
        const ResidentLeanLog& log = session->logs().front();
        EXPECT_NE(log.metric_by_key("updistabs"), nullptr);
        EXPECT_NE(log.metric_by_key("upwindleg"), nullptr);

        const LegCalculationRequest request = day_request(wind);
        auto result = calculate_legs(*session, request);
        ASSERT_TRUE(result) << file << ": " << result.error().front().code << " " << result.error().front().message;
        ASSERT_TRUE(result->shared_day_legs) << file;
        const SharedDayLegs& day = *session->shared_day_legs().last_result;
        ASSERT_EQ(day.detections.size(), 1u) << file;
        const DayLegDetection& detection = day.detections.begin()->second;
        ASSERT_GE(detection.physical_legs.size(), 2u) << file;

        const std::vector<double> lat = collect_column_values_or_nan(*log.metric_by_key("lat"), 0, log.length);
        const std::vector<double> lon = collect_column_values_or_nan(*log.metric_by_key("lon"), 0, log.length);
        for (std::size_t i = 0; i < detection.physical_legs.size(); ++i) {
            const PhysicalLeg& leg = detection.physical_legs[i];
            const double made_good = progress_m(lat, lon, leg.start_index, leg.end_index - 1, wind);
            EXPECT_GE(std::fabs(made_good), request.min_leg_dist_m * 0.99) << file << " leg " << leg.id;
            EXPECT_EQ(made_good > 0, leg.kind == "Upwind") << file << " leg " << leg.id;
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
        std::sort(covered.begin(), covered.end());
        EXPECT_EQ(covered, legs) << file;

        // Unchanged: the detection comes from the cache.
        auto again = calculate_legs(*session, request);
        ASSERT_TRUE(again);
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
    EXPECT_FALSE(result->mutation_batch.has_value());
}

}  // namespace
}  // namespace tillerwise::core::session
