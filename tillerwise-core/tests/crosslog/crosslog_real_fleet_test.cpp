// A fleet made from one real track: the race log of sailing-nmea/ imported, attached and
// recomputed at the boat's own wind, legs cut at the turning points of its updistabs, plus two
// copies of it 10 s and 25 s behind. Needs the real logs (TW_REAL_LOGS).

#include "analyses/cross_log_recompute/cross_log_recompute.hpp"
#include "analyses/wind_recompute.hpp"
#include "crosslog/kernel.hpp"
#include "crosslog_fixture.hpp"
#include "edits/mutation_dispatch.hpp"
#include "imports/road/csv_text.hpp"
#include "imports/road/native_import.hpp"
#include "imports/source_import.hpp"
#include "model/core_session.hpp"
#include "model/mutations/mutation_request.hpp"
#include "model/mutations/mutation_result.hpp"
#include "model/mutations/sw2_v4_attach.hpp"
#include "real_nmea_session.hpp"
#include "session_fixture.hpp"
#include "sw2_v4/file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace tillerwise::core::crosslog {
namespace {


// Rows where updistabs turns by more than `threshold` metres (a zigzag over the finite rows).
std::vector<std::size_t> updistabs_turning_rows(const std::vector<double>& up, double threshold) {
    std::vector<std::size_t> turns;
    std::optional<std::size_t> extreme;
    int direction = 0;
    for (std::size_t r = 0; r < up.size(); ++r) {
        if (!std::isfinite(up[r])) continue;
        if (!extreme) {
            extreme = r;
            continue;
        }
        const double d = up[r] - up[*extreme];
        if (direction == 0) {
            if (std::fabs(d) >= threshold) direction = d > 0 ? 1 : -1, extreme = r;
        } else if (direction * d > 0) {
            extreme = r;
        } else if (std::fabs(d) >= threshold) {
            turns.push_back(*extreme);
            direction = -direction;
            extreme = r;
        }
    }
    return turns;
}

TEST(CrossLogRealFleet, DelayedCopiesOfOneTrack) {
    const std::string raw = core::testing::read_real_log_text("sailing-nmea/irene-2008-06-18-race.nmea");
    ASSERT_FALSE(raw.empty()) << "the race log of sailing-nmea/ under TW_REAL_LOGS";

    // The boat's own wind: the circular mean of heading plus the instrument's true wind angle.
    double sum_sin = 0, sum_cos = 0;
    std::optional<double> heading;
    for (const std::string_view line : imports::text_lines(raw)) {
        if (line.size() < 6) continue;
        if (line.substr(3, 3) == "HDG") heading = core::testing::raw_nmea_number(line, 1);
        if (line.substr(3, 3) == "MWV" && line.find(",T,") != std::string_view::npos && heading) {
            if (const auto angle = core::testing::raw_nmea_number(line, 1)) {
                const double w = (*heading + *angle) * std::numbers::pi / 180.0;
                sum_sin += std::sin(w);
                sum_cos += std::cos(w);
            }
        }
    }
    double wind = std::atan2(sum_sin, sum_cos) * 180.0 / std::numbers::pi;
    if (wind < 0) wind += 360.0;

    auto real = core::testing::attach_real_nmea(raw, "irene-2008-06-18-race.nmea");
    ASSERT_TRUE(real) << real.error();
    model::CoreSession& session = real->session;
    const uint64_t handle = real->handle;
    model::CoreSessionMutationRequest project;  // local x and y from the positions
    project.command = "reconcileProjection";
    project.log_handles = std::vector<uint64_t>{handle};
    ASSERT_TRUE(edits::apply_mutation(session, project));
    analyses::WindRecomputeRequest recompute;
    recompute.log_handles = {handle};
    recompute.wind_deg = wind;
    ASSERT_TRUE(analyses::recompute_wind(session, recompute));

    const model::ResidentLeanLog& log = *session.log(handle);
    testing::FixtureLog base;
    base.id = "boat";
    for (auto [key, out] : {std::pair{"ts", &base.ts}, {"x", &base.x}, {"y", &base.y}, {"updistabs", &base.up}}) {
        auto values = analyses::cross_log_source_column(log, key);
        ASSERT_TRUE(values) << key;
        *out = std::move(*values);
    }
    const std::vector<std::size_t> turns = updistabs_turning_rows(base.up, 150.0);
    {
        double lo = 1e300, hi = -1e300;
        std::size_t finite = 0;
        for (double v : base.up) {
            if (!std::isfinite(v)) continue;
            ++finite, lo = std::min(lo, v), hi = std::max(hi, v);
        }
        ASSERT_GE(turns.size(), 2u) << finite << " finite of " << base.up.size() << " in [" << lo << ", " << hi << "]";
    }
    // Leg n runs to its turning row; upwind while updistabs rises.
    std::size_t start = 0;
    for (std::size_t n = 0; n <= turns.size(); ++n) {
        const std::size_t end = n < turns.size() ? turns[n] : base.ts.size() - 1;
        base.leg.push_back({static_cast<int32_t>(start), static_cast<double>(n + 1)});
        base.kind.push_back({static_cast<int32_t>(start), base.up[end] > base.up[start] ? 1.0 : -1.0});
        start = end + 1;
    }
    std::vector<testing::FixtureLog> fleet = {base, base, base};
    const double delays[3] = {0, 10000, 25000};
    for (int b = 1; b < 3; ++b) {
        fleet[b].id = "copy" + std::to_string(b);
        for (double& t : fleet[b].ts) t += delays[b];
    }
    auto response = compute_crosslog_derived_packed(testing::fixture_request(fleet));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_TRUE(response->profile.has_temporal_overlap);

    // Rows where the undelayed boat reaches a new best progress in its leg (a smaller key: -updistabs
    // upwind, updistabs downwind). There its copies are exactly their delay behind; elsewhere the
    // leader had been at that progress earlier, so they are further behind, never less.
    std::vector<bool> record(base.ts.size(), false);
    {
        std::size_t k = 0;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t r = 0; r < base.ts.size(); ++r) {
            if (k + 1 < base.kind.size() && static_cast<std::size_t>(base.kind[k + 1].first) == r) {
                ++k;
                best = std::numeric_limits<double>::infinity();
            }
            const double key = base.kind[k].second > 0 ? -base.up[r] : base.up[r];
            if (std::isfinite(key) && key < best) {
                record[r] = true;
                best = key;
            }
        }
    }
    for (int b = 0; b < 3; ++b) {
        SCOPED_TRACE(fleet[b].id);
        const auto rank = testing::fixture_column(*response, fleet[b].id, "rank");
        const auto leader = testing::fixture_column(*response, fleet[b].id, "leader");
        const auto ttl = testing::fixture_column(*response, fleet[b].id, "ttl");
        const double delay_s = delays[b] / 1000.0;
        uint64_t ranked = 0, wrong_rank = 0, timed = 0, exact_rows = 0, off = 0, ahead = 0;
        for (std::size_t r = 0; r < rank.size(); ++r) {
            if (std::isfinite(rank[r])) {
                ++ranked;
                wrong_rank += rank[r] != b + 1;
                EXPECT_EQ(leader[r], b == 0 ? 1 : 0);
            }
            if (!std::isfinite(ttl[r])) continue;
            ++timed;
            if (b == 0 || record[r]) {
                ++exact_rows;
                off += std::fabs(ttl[r] + delay_s) > 0.5;
            } else {
                ahead += ttl[r] > -delay_s + 0.5;
            }
        }
        EXPECT_GT(ranked, rank.size() / 2);
        EXPECT_EQ(wrong_rank, 0u);
        EXPECT_GT(exact_rows, rank.size() / 2);
        EXPECT_EQ(off, 0u) << "of " << exact_rows;
        EXPECT_EQ(ahead, 0u) << "of " << timed - exact_rows;
    }
}

}  // namespace
}  // namespace tillerwise::core::crosslog
