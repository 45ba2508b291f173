// The resident cross-log recompute, the detached computation and the eligibility rule.

#include "../wind/wind_session_fixture.hpp"
#include "analyses/analysis_demand.hpp"
#include "analyses/cross_log_recompute/cross_log_recompute.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/mutations/mutation_request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <limits>

namespace tillerwise::core::session {
using namespace analyses;
using namespace diagnostics;

using namespace model;

namespace {

using testing::ColumnSpec;
using testing::LogSpec;
using testing::ramp;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// 40 rows of one upwind leg (leg 1) then a downwind leg (leg 2), one per second from `t0`.
LogSpec fleet_boat(const std::string& id, double t0, const std::string& race_type = "fleet",
                   std::string extra_meta = "") {
    // The level climbs 5 m a row from 0 to 95 m on rows 0 to 19, then falls from 95 m at row 20 to
    // 0 at row 39. A boat started 10 s later is therefore 50 m lower at the same instant while
    // both are on leg 1.
    const std::size_t n = 40;
    std::vector<double> y(n), leg(n), kind(n);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = i < 20 ? 5.0 * i : 5.0 * (39 - i);
        leg[i] = i < 20 ? 1 : 2;
        kind[i] = i < 20 ? 1 : -1;
    }
    // The last field is JSON that continues an object: it starts with a comma, and a non-empty
    // extra_meta has to start with one too, as in the race start test below.
    return LogSpec{id,
                   {{"core", "ts", ramp(n, t0, 1000)},
                    {"core", "x", std::vector<double>(n, 0)},
                    {"core", "y", y},
                    {"derived", "updistabs", y},
                    {"derived", "leg", leg},
                    {"derived", "leg_kind", kind}},
                   R"(,"raceType":")" + race_type + "\"" + extra_meta};
}

// The handle is dereferenced unchecked, so id must name a resident log. A null result means the
// log doesn't hold that metric, which is how the tests tell a written column from a removed one.
const ResidentMetricColumn* entry(const CoreSession& s, std::string_view id, SourceKind kind, std::string_view key) {
    return s.log(*s.handle_for_log_id(id))->metric_entry(kind, key);
}

TEST(CrossLogEligibility, Groups) {
    struct Case {
        const char* name;
        std::vector<CrossLogEligibilityInput> logs;
        std::string status;
        std::vector<std::string> selected;
    };
    // The cases fix how the two groups compete. Two non-race logs win even against three race
    // logs, while a lone non-race log blocks the race group without forming its own. A race type
    // counts as non-race when it is blank, or is none after trimming and ignoring case, so " NONE
    // " matches and none-race doesn't. A true third field makes a log non-race whatever its race
    // type says.
    const std::vector<Case> cases = {
        {"three race, one non-race", {{"a", "fleet"}, {"b", "fleet"}, {"c", "fleet"}, {"d", ""}}, "none", {}},
        {"two non-race beside race logs",
         {{"a", "fleet"}, {"b", " NONE "}, {"c", "fleet"}, {"d", "", true}, {"e", "fleet"}},
         "non_race",
         {"b", "d"}},
        {"none-race is a race type", {{"a", "none-race"}, {"b", "match"}}, "race", {"a", "b"}},
        {"a single log", {{"a", "fleet"}}, "none", {}},
        {"a single non-race log", {{"a", "none"}}, "none", {}},
        {"an empty id takes no part", {{"", ""}, {"a", "fleet"}, {"b", "fleet"}}, "race", {"a", "b"}},
        {"SailGP CSV logs are non-race", {{"a", "fleet", true}, {"b", "fleet", true}}, "non_race", {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CrossLogEligibility e = cross_log_eligibility(c.logs);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.selected_log_ids, c.selected);
        EXPECT_EQ(e.comparable, c.selected.size() > 1);
        // A log with an empty id is left out of all_count. The correction looks at the first log
        // alone, so a new case with an empty id has to put it first.
        EXPECT_EQ(e.all_count + (c.logs.front().log_id.empty() ? 1 : 0), c.logs.size());
    }
}

TEST(CrossLogRecompute, KeySlugAndRefusals) {
    // Spaces around the reason are dropped, and each character that can't stay becomes its own
    // dash: the "!:" after 3 gives two dashes, not one. A reason with nothing usable, such as " !!
    // ", falls back to settled instead of an empty key.
    EXPECT_EQ(cross_log_key_slug("  Wind change 3!:cross-log"), "Wind-change-3--cross-log");
    EXPECT_EQ(cross_log_key_slug(" !! "), "settled");
    EXPECT_EQ(cross_log_key_slug("a_b"), "a_b");

    CoreSession s = testing::spec_session({fleet_boat("a", 0), fleet_boat("b", 10000)});
    const auto before = s.revisions();
    auto blank = recompute_cross_log_with_profiling(s, "  \t ", false);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().front().code, "cross_log_reason");
    EXPECT_EQ(blank.error().front().message, "Cross-log recompute reason must be non-empty");
    EXPECT_EQ(s.revisions(), before);

    CoreSession empty = testing::spec_session({});
    auto none = recompute_cross_log_with_profiling(empty, "r", false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().front().message, "Cross-log recompute requires at least one resident log");

    // b loses a column that the recompute reads, while a stays complete. The revisions still equal
    // those read at the start, so neither this helper nor the refused call moves them.
    testing::drop_column(s, *s.handle_for_log_id("b"), SourceKind::derived, "updistabs");
    auto missing = recompute_cross_log_with_profiling(s, "r", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().front().code, "cross_log_source_missing");
    EXPECT_EQ(missing.error().front().message, "Log b has no resident updistabs metric");
    EXPECT_EQ(s.revisions(), before);
}

TEST(CrossLogRecompute, RaceFleetWritesEverySeries) {
    CoreSession s = testing::spec_session({fleet_boat("a", 0), fleet_boat("b", 10000)});
    auto out = recompute_cross_log_with_profiling(s, " Wind change 3!:cross-log", false);
    ASSERT_TRUE(out) << out.error().front().message;
    EXPECT_EQ(out->mode, "race");
    EXPECT_EQ(out->active_log_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(out->temporal_overlap);
    EXPECT_TRUE(out->mutation.committed);
    EXPECT_EQ(out->mutation.transaction_id, "cross-log:Wind-change-3--cross-log");
    ASSERT_EQ(out->outputs.size(), 2u);
    EXPECT_EQ(out->outputs[1].output_keys,
              (std::vector<std::string>{"toturn", "currentlegsailed", "vmc", "dtl", "ttl", "leader", "rank"}));
    for (const char* key : {"toturn", "currentlegsailed", "vmc", "dtl", "ttl"}) {
        EXPECT_NE(entry(s, "b", SourceKind::derived, key), nullptr) << key;
    }
    // "rank" of b is a change series: 2 from its first compared row on.
    const ResidentMetricColumn* rank = entry(s, "b", SourceKind::subset, "rank");
    ASSERT_NE(rank, nullptr);
    EXPECT_EQ(rank->has_finite_value_at(0), std::optional<double>(2));
    const ResidentMetricColumn* ttl = entry(s, "b", SourceKind::derived, "ttl");
    // b's row 15 is at 25 s and 75 m. a was at 75 m at its own row 15, at 15 s, so b trails by 10
    // s and ttl is negative. An early row wouldn't do: b starts when a is already at 50 m, and a's
    // lead begins there.
    EXPECT_NEAR(*ttl->has_finite_value_at(15), -10, 1e-4);

    ASSERT_EQ(out->diagnostics.size(), 1u);
    const SessionDiagnostic& timing = out->diagnostics.front();
    EXPECT_EQ(timing.code, "wind_calculation_profile");
    for (const char* stage : {"crosslog_hydration_input_pack", "crosslog_kernel", "crosslog_driverLoopMs",
                              "crosslog_output_decode_plan", "crosslog_atomic_commit", "\"kernelProfile\"",
                              "\"recomputeCrossLog\""}) {
        EXPECT_NE(timing.message.find(stage), std::string::npos) << stage;
    }
    EXPECT_EQ(timing.message.find("crosslog_coreMs"), std::string::npos);
    EXPECT_EQ(timing.message.find("crosslog_coreAccountedMs"), std::string::npos);

    // The same session again: the timeline cache answers.
    auto again = recompute_cross_log_with_profiling(s, "again", false);
    ASSERT_TRUE(again);
    // The reason differs and the first call has committed its own columns to the session, yet the
    // cache still has to answer, so its key can depend on neither.
    EXPECT_NE(again->diagnostics.front().message.find("\"timelineCacheHit\":true"), std::string::npos);
}

TEST(CrossLogRecompute, GroupsDecideWhoGetsFleetValues) {
    struct Case {
        const char* name;
        std::vector<LogSpec> logs;
        std::string mode;
        std::vector<std::string> fleet;  // logs with "dtl"
        bool ttl;
    };
    const std::vector<Case> cases = {
        {"one log", {fleet_boat("a", 0)}, "none", {}, false},
        {"two race and one non-race",
         {fleet_boat("a", 0), fleet_boat("b", 5000), fleet_boat("c", 0, "none")},
         "none",
         {},
         false},
        {"two non-race and three race",
         {fleet_boat("a", 0), fleet_boat("b", 0, ""), fleet_boat("c", 5000), fleet_boat("d", 3000, "None"),
          fleet_boat("e", 1000)},
         "non_race",
         {"b", "d"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LogSpec> logs = c.logs;
        // Every log already carries fleet values that must go unless it is in the fleet.
        for (LogSpec& l : logs) {
            // The planted ones make removal visible: if the recompute merely skipped a log outside
            // the fleet, they would survive and the null checks below would fail.
            for (const char* key : {"dtl", "ttl"}) l.columns.push_back({"derived", key, std::vector<double>(40, 1)});
        }
        CoreSession s = testing::spec_session(logs);
        auto out = recompute_cross_log_with_profiling(s, "r", false);
        ASSERT_TRUE(out) << out.error().front().message;
        EXPECT_EQ(out->mode, c.mode);
        EXPECT_EQ(out->active_log_ids, c.fleet);
        EXPECT_EQ(out->temporal_overlap, !c.fleet.empty());
        for (const LogSpec& l : logs) {
            const bool in_fleet = std::find(c.fleet.begin(), c.fleet.end(), l.log_id) != c.fleet.end();
            EXPECT_EQ(entry(s, l.log_id, SourceKind::derived, "dtl") != nullptr, in_fleet) << l.log_id;
            // ttl needs a race fleet. In the non-race case b and d get dtl and rank but lose their
            // planted ttl.
            EXPECT_EQ(entry(s, l.log_id, SourceKind::derived, "ttl") != nullptr, in_fleet && c.ttl) << l.log_id;
            EXPECT_EQ(entry(s, l.log_id, SourceKind::subset, "rank") != nullptr, in_fleet) << l.log_id;
            EXPECT_NE(entry(s, l.log_id, SourceKind::derived, "toturn"), nullptr);
        }
    }
}

TEST(CrossLogRecompute, RaceStartWithinAnHourOfTheLog) {
    struct Case {
        double start;
        bool kept;
    };
    // The log runs from 0 to 39000 ms, and a start is kept up to 3600000 ms before its first time
    // or after its last, both limits included. The kept range is thus -3600000 to 3639000, and one
    // millisecond past either end drops the start.
    for (const Case& c : {Case{-3600000, true}, Case{-3600001, false}, Case{39000 + 3600000, true},
                          Case{39000 + 3600001, false}, Case{kNan, false}}) {
        SCOPED_TRACE(c.start);
        // NaN stands for a log without the key, since JSON has no NaN. std::to_string writes plain
        // decimals without an exponent, so the other starts go into the metadata exactly.
        const std::string meta = std::isfinite(c.start) ? ",\"raceStartTime\":" + std::to_string(c.start) : "";
        CoreSession s = testing::spec_session({fleet_boat("a", 0, "fleet", meta)});
        std::vector<uint8_t> packed;
        auto e = cross_log_log_inputs(*s.log(*s.handle_for_log_id("a")), packed);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->race_start_time.has_value(), c.kept);
        EXPECT_EQ(e->ts.type, "float64");
        EXPECT_EQ(e->leg_series->idx.key, std::optional<std::string>("leg:idx"));
        EXPECT_EQ(e->leg_series->idx.length, 2u);  // leg changes once
        // Four dense columns of 40 doubles take 1280 bytes. The leg and leg_kind series hold two
        // changes each, at rows 0 and 20, with a 4-byte index and an 8-byte value per change,
        // which adds 48 and makes 1328.
        EXPECT_EQ(packed.size(), 4 * 40 * 8 + 2 * (2 * 4 + 2 * 8));
    }
}

// ---- detached ---------------------------------------------------------------------------------

CrossLogDetachedRequest detached_for(const CoreSession& s) {
    // The request is a snapshot: its revisions, identities and bytes are those of the session at
    // this moment, so it passes the stale checks until the session changes.
    CrossLogDetachedRequest r;
    r.contract_name = std::string(kCrossLogDetachedRequestContract);
    r.contract_version = 1;
    r.request_id = 7;
    r.expected_revisions = s.revisions();
    for (const ResidentLeanLog& log : s.logs()) {
        r.expected_log_identities[log.log_id] = log.handle_text;
        r.expected_log_revisions[log.log_id] = log.revisions;
        // The same buffer goes to each log in turn, so the entries' byte ranges refer to one
        // payload. The result is used unchecked, so the logs must have their source columns.
        auto e = cross_log_log_inputs(log, r.request.packed_bytes);
        r.request.entries.push_back(std::move(*e));
        r.request.open_log_ids.push_back(log.log_id);
    }
    return r;
}

TEST(CrossLogDetached, StaleRequestsAreRefusedBeforeTheKernel) {
    CoreSession s = testing::spec_session({fleet_boat("a", 0), fleet_boat("b", 10000)});
    struct Case {
        const char* name;
        std::function<void(CrossLogDetachedRequest&)> edit;
        std::string text;
    };
    // Each case spoils a valid request just enough to reach one check. Adding zzz makes three
    // identities for two logs and fails on coverage. Swapping b for c keeps the number at two, so
    // coverage passes and the lost identity of b is caught later. The case of no such log also
    // adds c to the identities and revisions, since a gap there could fail coverage first.
    const std::vector<Case> cases = {
        {"name", [](auto& r) { r.contract_name = "X"; }, "crosslog_detached_contract_invalid"},
        {"version", [](auto& r) { r.contract_version = 2; }, "crosslog_detached_contract_invalid"},
        {"selection revision behind", [](auto& r) { r.expected_revisions.selection_revision -= 1; },
         "crosslog_detached_revision_stale"},
        {"extra identity", [](auto& r) { r.expected_log_identities["zzz"] = "x"; },
         "crosslog_detached_identity_coverage_invalid"},
        {"identity keyed by another log",
         [](auto& r) {
             r.expected_log_identities.erase("b");
             r.expected_log_identities["c"] = "x";
         },
         "crosslog_detached_resident_identity_stale"},
        {"no such log",
         [](auto& r) {
             r.request.open_log_ids.push_back("c");
             r.expected_log_identities["c"] = "x";
             r.expected_log_revisions["c"] = {};
         },
         "crosslog_detached_log_stale"},
        {"identity differs", [](auto& r) { r.expected_log_identities["a"] += "!"; },
         "crosslog_detached_resident_identity_stale"},
        {"log revision differs", [](auto& r) { r.expected_log_revisions["b"].projection_revision += 1; },
         "crosslog_detached_log_revision_stale"},
        {"stale and forceFresh",
         [](auto& r) {
             r.force_fresh = true;
             r.expected_revisions.model_revision += 1;
         },
         "crosslog_detached_revision_stale"},
    };
    auto warm = compute_crosslog_detached(s, detached_for(s));
    ASSERT_TRUE(warm) << warm.error();
    // A valid run fills the cache first. Holding its pointer lets the loop check that a refused
    // request leaves the very same entry in place.
    const auto cache = s.analysis_caches().crosslog_derived_series;
    ASSERT_NE(cache, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CrossLogDetachedRequest r = detached_for(s);
        c.edit(r);
        auto out = compute_crosslog_detached(s, std::move(r));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), c.text);
        EXPECT_EQ(s.analysis_caches().crosslog_derived_series, cache);
    }
}

TEST(CrossLogDetached, ResultEchoesTheRequestAndHitsTheCache) {
    CoreSession s = testing::spec_session({fleet_boat("a", 0), fleet_boat("b", 10000)});
    const auto before = s.revisions();
    CrossLogDetachedRequest r = detached_for(s);
    // An id named in the list and in an entry counts once.
    r.request.cross_log_open_log_ids = std::vector<std::string>{"a", "b", "a"};
    auto first = compute_crosslog_detached(s, r);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->result.request_id, 7u);
    EXPECT_EQ(first->result.revisions, before);
    EXPECT_EQ(first->result.expected_log_identities, r.expected_log_identities);
    EXPECT_FALSE(first->result.profile.timeline_cache_hit);
    EXPECT_EQ(first->result.outputs.size(), 2u);
    EXPECT_EQ(s.revisions(), before);
    auto second = compute_crosslog_detached(s, r);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->result.profile.timeline_cache_hit);
    EXPECT_EQ(second->packed_bytes, first->packed_bytes);
    // The cache is warm and the request is otherwise unchanged, so the miss below shows that
    // force_fresh bypasses the cache.
    r.force_fresh = true;
    auto fresh = compute_crosslog_detached(s, r);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->result.profile.timeline_cache_hit);

    const std::string text = json::encode_text(first->result);
    // rfind from position 0 tests for a prefix, so the contract fields and the request id must
    // come first and in this order.
    EXPECT_EQ(text.rfind("{\"contractName\":\"TillerwiseCrossLogDetachedResult\",\"contractVersion\":1,\"requestId\":7,", 0),
              0u);
}

}  // namespace
}  // namespace tillerwise::core::session
