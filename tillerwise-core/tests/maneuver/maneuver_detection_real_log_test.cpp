// Maneuver detection on the real NMEA logs of one boat: each log imported and attached, its wind
// recomputed at the instrument true wind, its legs calculated, then the maneuvers detected.
// Without hand-made truth the test compares with a crude count of its own and checks what every
// detected event must satisfy.

#include "json/record.hpp"
#include "model/hydration.hpp"
#include "real_detection_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;

using namespace model;

namespace {

struct CrudeCount {
    int tacks = 0;
    int gybes = 0;
};

// Side changes of the true wind angle (sine and cosine averaged over 11 fixes), each side held
// 30 s; a change with the wind ahead of the beam is a tack, abaft it a gybe. Fixes within 15
// degrees of head to wind or dead downwind are on neither side.
CrudeCount crude_side_changes(const std::vector<std::pair<double, double>>& fixes) {
    const double k = std::numbers::pi / 180.0;
    const std::size_t n = fixes.size();
    std::vector<double> angle(n);
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0, c = 0;
        for (std::size_t j = i >= 5 ? i - 5 : 0; j <= std::min(n - 1, i + 5); ++j) {
            s += std::sin(fixes[j].second * k);
            c += std::cos(fixes[j].second * k);
        }
        angle[i] = std::atan2(s, c) / k;
    }
    struct Run {
        int side;
        double from, to;
        double angle_at_end;
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(angle[i]) < 15 || std::fabs(angle[i]) > 165) continue;
        const int side = angle[i] >= 0 ? 1 : -1;
        if (runs.empty() || runs.back().side != side) runs.push_back({side, fixes[i].first, fixes[i].first, angle[i]});
        runs.back().to = fixes[i].first;
        runs.back().angle_at_end = angle[i];
    }
    std::vector<Run> held;
    for (const Run& r : runs) {
        if (r.to - r.from < 30000) continue;
        if (!held.empty() && held.back().side == r.side) {
            held.back().to = r.to;
            held.back().angle_at_end = r.angle_at_end;
        } else {
            held.push_back(r);
        }
    }
    CrudeCount out;
    for (std::size_t i = 1; i < held.size(); ++i) {
        (std::fabs(held[i - 1].angle_at_end) < 90 ? out.tacks : out.gybes) += 1;
    }
    return out;
}

double heading_change_deg(double a, double b) {
    double d = std::fmod(b - a, 360.0);
    if (d > 180) d -= 360;
    if (d < -180) d += 360;
    return std::fabs(d);
}

// The value of a column at the row whose time is nearest to `t`.
double value_at(const std::vector<double>& ts, const std::vector<double>& v, double t) {
    const auto it = std::lower_bound(ts.begin(), ts.end(), t);
    std::size_t i = static_cast<std::size_t>(it - ts.begin());
    if (i >= ts.size()) i = ts.size() - 1;
    if (i > 0 && std::fabs(ts[i - 1] - t) <= std::fabs(ts[i] - t)) --i;
    return v[i];
}

json::Value without_stamp(json::Value dataset) {
    for (const char* key : {"key", "windKey", "generation", "updatedAtMs"}) dataset.set(key, json::Value());
    return dataset;
}

TEST(ManeuverDetectionRealLogs, EachLogGetsPlausibleTacksAndGybesInOneCommittedBatch) {
    for (const std::string file : {"irene-2008-06-18-race.nmea", "irene-2013-training.nmea", "irene-2014-06-11.nmea"}) {
        const std::string raw = testing::read_real_log_text("sailing-nmea/" + file);
        if (raw.empty()) GTEST_SKIP() << "TW_REAL_LOGS without " << file;
        auto detected = testing::detect_real_nmea_maneuvers(raw, file);
        ASSERT_TRUE(detected) << detected.error();
        CoreSession& s = detected->session;
        const uint64_t handle = detected->handle;
        const testing::RawNmeaWind& wind = detected->wind;
        ManeuverRecomputeRequest& request = detected->request;
        const ManeuverRecomputeCommitReceipt& receipt = detected->receipt;
        EXPECT_TRUE(receipt.mutation.committed);
        ASSERT_EQ(receipt.summaries.size(), 1u);

        const ResidentLeanLog& log = *s.log(handle);
        const json::Value dataset = *log.maneuver_data;
        const json::Value& by_type = *dataset.find("eventsByType");
        const auto& tacks = by_type.find("tack")->as_array();
        const auto& gybes = by_type.find("gybe")->as_array();
        const CrudeCount crude = crude_side_changes(wind.angle_at_fix);
        const auto within_factor_two = [](std::size_t found, int crude_count) {
            return static_cast<double>(found) >= crude_count / 2.0 && static_cast<double>(found) <= crude_count * 2.0;
        };
        EXPECT_TRUE(within_factor_two(tacks.size(), crude.tacks))
            << file << ": " << tacks.size() << " tacks, crude " << crude.tacks << "; "
            << json::encode_text(receipt.summaries[0]);
        // The 2013 training runs deep downwind with the instrument angle swinging across 180
        // degrees while the boat moves less than a boat length sideways: the crude count takes
        // those swings for gybes, the detection does not.
        if (file != "irene-2013-training.nmea") {
            EXPECT_TRUE(within_factor_two(gybes.size(), crude.gybes))
                << file << ": " << gybes.size() << " gybes, crude " << crude.gybes;
        }
        if (file != "irene-2013-training.nmea") EXPECT_GE(tacks.size(), 3u) << file;

        // Tacks turn the boat; every side change changes the tack; one type keeps its gap.
        ASSERT_TRUE(s.ensure_logs_hydrated({{handle, "heading", std::nullopt}}));
        const std::vector<double> ts = log.metric_by_key("ts")->dense_f64_values(log.length);
        const ResidentMetricColumn* heading_column = log.metric_by_key("heading");
        ASSERT_NE(heading_column, nullptr) << file;
        const std::vector<double> heading = heading_column->dense_f64_values(log.length);
        std::size_t turned = 0;
        for (const json::Value& tack : tacks) {
            const double a = value_at(ts, heading, tack.find("maneuverStartTs")->to_double());
            const double b = value_at(ts, heading, tack.find("maneuverEndTs")->to_double());
            if (heading_change_deg(a, b) >= 30) ++turned;
        }
        EXPECT_GE(static_cast<double>(turned), 0.8 * static_cast<double>(tacks.size())) << file;
        for (const auto* list : {&tacks, &gybes}) {
            double previous = -1e300;
            for (const json::Value& event : *list) {
                EXPECT_NE(json::to_text(*event.find("fromTack")), json::to_text(*event.find("toTack"))) << file;
                const double t = event.find("eventTs")->to_double();
                EXPECT_GE(t - previous, 5000.0) << file;
                previous = t;
            }
        }

        // "in_tack" is 1 on every row inside each tack.
        const ResidentMetricColumn* in_tack = log.metric_entry(SourceKind::subset, "in_tack");
        ASSERT_NE(in_tack, nullptr);
        for (const json::Value& tack : tacks) {
            const double from = tack.find("maneuverStartTs")->to_double(), to = tack.find("maneuverEndTs")->to_double();
            const auto first = std::lower_bound(ts.begin(), ts.end(), from) - ts.begin();
            for (auto row = static_cast<uint64_t>(first); row < ts.size() && ts[row] <= to; ++row) {
                ASSERT_EQ(in_tack->has_finite_value_at(row).value_or(0), 1) << file << " row " << row;
            }
        }

        // Roundings fall on leg starts.
        std::set<uint64_t> leg_starts;
        for (const json::Value& leg : log.annotations.at("legList").as_array()) {
            if (const json::Value* start = leg.find("startIndex"); start != nullptr && start->is_number()) {
                leg_starts.insert(static_cast<uint64_t>(start->to_double()));
            }
        }
        for (const json::Value& event : dataset.find("events")->as_array()) {
            if (event.find("family")->as_string() != "rounding") continue;
            EXPECT_TRUE(leg_starts.contains(static_cast<uint64_t>(event.find("sourceIndex")->to_double()))) << file;
        }

        // A second identical run stores an equal dataset, apart from the stamp.
        request.generation = 2;
        request.expected_model_revision = s.revisions().model_revision;
        ASSERT_TRUE(recompute_maneuvers_v1(s, request));
        EXPECT_EQ(json::to_text(without_stamp(*s.log(handle)->maneuver_data)), json::to_text(without_stamp(dataset)))
            << file;
    }
}

}  // namespace
}  // namespace tillerwise::core::session
