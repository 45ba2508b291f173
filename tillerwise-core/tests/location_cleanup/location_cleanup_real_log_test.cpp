// Location cleanup on the real Lake Geneva NMEA logs: planned at 5 km it removes no row with a
// valid position; at 0.3 km every removed row lies beyond 300 m of the centre (by a haversine
// of the test's own) or has no valid position, and applying the plan leaves exactly the kept
// rows with their times and values.

#include "../real_nmea_session.hpp"

#include "analyses/location_cleanup_plan.hpp"
#include "edits/mutation_dispatch.hpp"
#include "model/column_helpers.hpp"
#include "model/hydration.hpp"
#include "model/mutations/mutation_request.hpp"
#include "model/mutations/mutation_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;

using namespace model;

namespace {

const char* const kLakeGenevaLogs[] = {"sailing-nmea/irene-2008-06-18-race.nmea",
                                       "sailing-nmea/irene-2013-training.nmea",
                                       "sailing-nmea/irene-2014-06-11.nmea"};

// Kept separate from the library's distance function so that an error there cannot hide itself in
// this test.
double own_haversine_m(double lat1, double lon1, double lat2, double lon2) {
    const double rad = M_PI / 180.0;
    // Brings the difference into -180 to 180, the short way round: from -179.9 to 179.9 it is
    // 359.8, plus 540 gives 899.8, modulo 360 gives 179.8, less 180 gives -0.2.
    double dlon = std::fmod(lon2 - lon1 + 540.0, 360.0) - 180.0;
    const double a = std::pow(std::sin((lat2 - lat1) * rad / 2), 2) +
                     std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::pow(std::sin(dlon * rad / 2), 2);
    // Rounding can push the root slightly above 1, where asin would return NaN.
    return 2 * 6371008.8 * std::asin(std::min(1.0, std::sqrt(a)));
}

// The limits themselves count as valid. NaN and infinity do not, and rows that fail here are never
// passed to the distance function.
bool in_range(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 && std::fabs(lon) <= 180;
}

// Returns copies, so the values taken before a mutation can still be compared after it.
std::map<std::string, std::vector<double>> columns_of(const ResidentLeanLog& log) {
    std::map<std::string, std::vector<double>> out;
    for (const ResidentMetricColumn& c : log.columns) {
        if (c.source_kind == SourceKind::core || c.source_kind == SourceKind::value) {
            out[c.key] = collect_column_values_or_nan(c, 0, log.length);
        }
    }
    return out;
}

LocationCleanupPlan plan_at(const CoreSession& s, uint64_t handle, double km) {
    auto result = plan_location_cleanup(
        s, {std::string(kLocationCleanupPlanRequestName), 1, {{"real", handle, km}}});
    // On failure the default plan has no centre, so the caller's assertion on the centre ends the
    // test.
    EXPECT_TRUE(result);
    return result ? result->results.at(0) : LocationCleanupPlan{};
}

// Missing values are NaN on both sides and would compare unequal with == alone.
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(LocationCleanupRealLogs, LakeGenevaPlansAndApplies) {
    int planned = 0;
    for (const char* name : kLakeGenevaLogs) {
        const std::string raw = testing::read_real_log_text(name);
        // A log whose text comes back empty is passed over, and the others are still tested.
        if (raw.empty()) continue;
        auto attached = testing::attach_real_nmea(raw, name);
        ASSERT_TRUE(attached) << name << ": " << attached.error();
        CoreSession& s = attached->session;
        const uint64_t h = attached->handle;
        // Has to come before columns_of, so that the deferred columns are filled when their values
        // are copied.
        ASSERT_TRUE(s.hydrate_all_deferred_sw2_v4_sources({h})) << name;
        const auto before = columns_of(*s.log(h));
        const std::vector<double>& lat = before.at("lat");
        const std::vector<double>& lon = before.at("lon");
        ++planned;

        const LocationCleanupPlan wide = plan_at(s, h, 5);
        ASSERT_TRUE(wide.center) << name;
        // At 5 km only rows without a valid position may go.
        for (int32_t r : wide.removed_indexes) EXPECT_FALSE(in_range(lat[r], lon[r])) << name << " row " << r;

        const LocationCleanupPlan tight = plan_at(s, h, 0.3);
        ASSERT_TRUE(tight.center) << name;
        ASSERT_EQ(tight.reason, "removed") << name;
        const std::set<int32_t> removed(tight.removed_indexes.begin(), tight.removed_indexes.end());
        for (uint64_t r = 0; r < s.log(h)->length; ++r) {
            const bool valid = in_range(lat[r], lon[r]);
            const double d = valid ? own_haversine_m(tight.center->lat, tight.center->lon, lat[r], lon[r]) : NAN;
            if (removed.count(static_cast<int32_t>(r))) {
                // The two distance formulas may round differently, so a row within a millimetre of
                // 300 m may fall on either side.
                EXPECT_TRUE(!valid || d > 299.999) << name << " row " << r << " at " << d;
            } else {
                EXPECT_TRUE(valid && d <= 300.001) << name << " row " << r << " at " << d;
            }
        }

        CoreSessionMutationRequest apply;
        apply.command = "applyLocationCleanup";
        apply.log_handle = h;
        // Ties the row indexes to the log length for which they were planned.
        apply.expected_length = tight.expected_length;
        apply.removed_indexes = tight.removed_indexes;
        auto applied = edits::apply_mutation(s, apply);
        ASSERT_TRUE(applied) << name;
        ASSERT_TRUE(applied->changed) << name;
        // Fetched again, since the mutation has changed the session.
        const ResidentLeanLog& after_log = *s.log(h);
        ASSERT_EQ(after_log.length, tight.kept_count) << name;
        const auto after = columns_of(after_log);
        EXPECT_EQ(after.size(), before.size()) << name;
        for (const auto& [key, old_values] : before) {
            const auto found = after.find(key);
            ASSERT_NE(found, after.end()) << name << " " << key;
            // k is the row in the shortened log. With rows 1 and 3 of five removed, old rows 0, 2
            // and 4 are compared with new rows 0, 1 and 2.
            std::size_t k = 0;
            for (std::size_t r = 0; r < old_values.size(); ++r) {
                if (removed.count(static_cast<int32_t>(r))) continue;
                ASSERT_TRUE(same_value(found->second.at(k), old_values[r])) << name << " " << key << " row " << r;
                ++k;
            }
            // Catches rows left over at the end, which the loop above would not reach.
            EXPECT_EQ(k, found->second.size()) << name << " " << key;
        }
    }
    // Skips only when not a single log was found, so that an empty run is not reported as a pass.
    if (planned == 0) GTEST_SKIP() << "TW_REAL_LOGS holds no Lake Geneva NMEA log";
}

}  // namespace
}  // namespace tillerwise::core::session
