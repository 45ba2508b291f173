// VKX Auto on hand-built fleets: the request checks, the classification of logs, the start
// clusters and mark pairs, the line geometry, the finish crossings and direction votes, the
// races with their skipped boats, the datasets and the explicit cuts.

#include "vkx_fleet_fixture.hpp"

#include "analyses/vkx_race_cut/plan.hpp"
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace tillerwise::core::analyses::vkx_race_cut {
using namespace analyses::vkx_race_cut;

using namespace model;

namespace {

using namespace vkx_testing;

// Builds a request that passes the contract check and leaves the options at their defaults.
// Without handles it stands for all resident logs.
VkxRaceCutPlanRequest request(std::vector<uint64_t> handles = {}) {
    VkxRaceCutPlanRequest r;
    r.contract_name = std::string(kVkxRaceCutPlanRequestName);
    r.contract_version = 1;
    r.log_handles = std::move(handles);
    return r;
}

// Folds an outcome into one string, "ok" or "code|message", so that tables can compare it. It also
// expects exactly one error on a failed plan.
std::string failure(const VkxPlanOutcome& outcome) {
    if (outcome) return "ok";
    EXPECT_EQ(outcome.error().size(), 1u);
    return outcome.error().front().code + "|" + outcome.error().front().message;
}

TEST(VkxRaceCutRequest, ChecksContractOptionsAndHandles) {
    CoreSession s = fleet_session({race_boat("a", "Alpha", 0, {0}), pin_log(), rc_log()});
    struct Case {
        const char* name;
        std::function<void(VkxRaceCutPlanRequest&)> edit;
        std::string expected;
    };
    // The first case breaks both the contract and the race number and must report the contract,
    // which fixes the order of the checks. Negative zero passes because -0.0 < 0 is false. With
    // handles 3, 9 and 7 the message names 7, the lower of the two that are not resident, though 9
    // comes first in the request.
    const std::vector<Case> cases = {
        {"version 2 before the options", [](auto& r) { r.contract_version = 2; r.starting_race_number = 0; },
         "vkx_race_cut_contract_unsupported|Unsupported VKX Auto Race Cut request contract."},
        {"other name", [](auto& r) { r.contract_name = "TillerwiseRaceCutPlanRequest"; },
         "vkx_race_cut_contract_unsupported|Unsupported VKX Auto Race Cut request contract."},
        {"race number 0", [](auto& r) { r.starting_race_number = 0; },
         "vkx_race_cut_options_invalid|VKX Auto requires a positive starting race number and non-negative prestart minutes."},
        {"prestart -1", [](auto& r) { r.prestart_minutes = -1; },
         "vkx_race_cut_options_invalid|VKX Auto requires a positive starting race number and non-negative prestart minutes."},
        {"prestart NaN", [](auto& r) { r.prestart_minutes = NAN; },
         "vkx_race_cut_options_invalid|VKX Auto requires a positive starting race number and non-negative prestart minutes."},
        {"prestart -0", [](auto& r) { r.prestart_minutes = -0.0; }, "ok"},
        {"unknown handle", [](auto& r) { r.log_handles = {3, 9, 7}; },
         "vkx_race_cut_log_missing|VKX Auto log handle 7 is not resident."},
    };
    for (const Case& c : cases) {
        // Each case edits a fresh request, so no change carries over to the next one.
        VkxRaceCutPlanRequest r = request();
        c.edit(r);
        EXPECT_EQ(failure(plan_vkx_race_cut(s, r)), c.expected) << c.name;
    }
    VkxRaceCutPlanRequest r = request({3, 1, 3});
    auto handles = resolve_vkx_log_handles(s, r);
    ASSERT_TRUE(handles);
    // Handles come back sorted and without duplicates, whatever order the caller gave.
    EXPECT_EQ(*handles, (std::vector<uint64_t>{1, 3}));
    r.log_handles.clear();
    EXPECT_EQ(*resolve_vkx_log_handles(s, r), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(VkxRaceCutRequest, DecodesWithDefaultsAndNullExperimental) {
    // A null experimental reads as absent, the unknown key x is ignored, and the options left out
    // take their defaults.
    auto r = json::decode_text<VkxRaceCutPlanRequest>(
        R"({"contractName":"TillerwiseVkxRaceCutPlanRequest","contractVersion":1,"experimental":null,"x":1})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->starting_race_number, 1);
    EXPECT_EQ(r->prestart_minutes, 0.0);
    EXPECT_FALSE(r->experimental);
    // The array form fills the fields by position, with the experimental object last. Its windward
    // and leeward are left out here and become "auto".
    auto e = json::decode_text<VkxRaceCutPlanRequest>(
        R"(["TillerwiseVkxRaceCutPlanRequest",1,[],1,0,"",{"laps":3}])");
    ASSERT_TRUE(e) << e.error().text();
    ASSERT_TRUE(e->experimental);
    EXPECT_EQ(e->experimental->laps, 3u);
    EXPECT_EQ(e->experimental->windward, "auto");
    EXPECT_EQ(e->experimental->leeward, "auto");
    // A fractional lap count fails the whole request instead of being rounded.
    EXPECT_FALSE(json::decode_text<VkxRaceCutPlanRequest>(R"({"contractName":"x","contractVersion":1,"experimental":{"laps":2.5}})"));
    // The contract version has no default, so an array that stops after the name does not decode.
    EXPECT_FALSE(json::decode_text<VkxRaceCutPlanRequest>(R"(["TillerwiseVkxRaceCutPlanRequest"])"));
}

TEST(VkxRaceCutClassification, BoatsPinsAndRcs) {
    struct Case {
        const char* metadata;
        bool inrace;
        bool boat;
        const char* side;
    };
    // A boat needs an in-race column, a VKX hint in its source, source type or original file name,
    // and a team name other than pin or rc. A mark needs a RaceSense source and a team name of pin
    // or rc, compared without case or outer spaces. The two tests are separate: a Vakaros log
    // named "rc" is neither boat nor mark, and a RaceSense mark stays a mark although its file
    // name ends in .vkx.
    const std::vector<Case> cases = {
        {R"({"fileSource":"Vakaros VKX","teamName":"Alpha"})", true, true, ""},
        {R"({"fileSource":"Vakaros VKX","teamName":"Alpha"})", false, false, ""},
        {R"({"fileSource":"Vakaros VKX","teamName":"  PIN "})", true, false, ""},
        {R"({"originalFileName":"boat.VKX","teamName":"Beta"})", true, true, ""},
        {R"({"sourceType":"VKX import","teamName":"Beta"})", true, true, ""},
        {R"({"fileSource":"Expedition","teamName":"Beta"})", true, false, ""},
        {R"({"fileSource":"RaceSense Mark","teamName":"PIN","originalFileName":"day.vkx"})", true, false, "pin"},
        {R"({"fileSource":"RaceSense Mark","teamName":" rc"})", false, false, "rc"},
        {R"({"sourceType":"Race Sense","teamName":"Rc"})", false, false, "rc"},
        {R"({"fileSource":"RaceSense Mark","teamName":"Mark"})", false, false, ""},
        {R"({"fileSource":"Vakaros VKX","teamName":"rc"})", true, false, ""},
    };
    std::vector<FleetLog> logs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        FleetLog f = race_boat("log" + std::to_string(i), "x", 0, {0});
        f.metadata = cases[i].metadata;
        if (!cases[i].inrace) f.inrace.reset();
        logs.push_back(f);
    }
    CoreSession s = fleet_session(logs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Handles count from 1 in the order the logs were given, hence i + 1.
        EXPECT_EQ(is_vkx_boat_log(s, i + 1), cases[i].boat) << cases[i].metadata;
        EXPECT_EQ(racesense_mark_side(*s.log(i + 1)).value_or(""), cases[i].side) << cases[i].metadata;
    }
    // A handle that is not resident answers false and does not fail.
    EXPECT_FALSE(is_vkx_boat_log(s, 99));
}

TEST(VkxRaceCutPlan, EmptyResultsCarryTheTrueCounts) {
    // There is a pin but no RC, so no mark pair can form and no dataset follows. The clusters are
    // still counted: both boats start at 0 s, and Bravo starts alone at 1800 s, which makes 2.
    CoreSession s = fleet_session(
        {race_boat("a", "Alpha", 0, {0}), race_boat("b", "Bravo", 10, {0, 1800}, 0, "", -120, 2400), pin_log()});
    VkxRaceCutPlanRequest r = request();
    r.reason = "  web_vkx_race_cut \n";
    auto out = plan_vkx_race_cut(s, r);
    ASSERT_TRUE(out) << failure(out);
    EXPECT_EQ(out->reason, "web_vkx_race_cut");
    EXPECT_EQ(out->counts, (VkxRaceCutCounts{2, 1, 0, 2}));
    EXPECT_TRUE(out->datasets.empty());
    EXPECT_TRUE(out->explicit_cuts.empty());
    // Pins the exact text: the order of the keys, and empty lists written out as [] instead of
    // being dropped.
    EXPECT_EQ(json::encode_text(*out),
              R"({"contractName":"TillerwiseVkxRaceCutPlanResult","contractVersion":1,"reason":"web_vkx_race_cut",)"
              R"("datasets":[],"explicitCuts":[],"counts":{"boats":2,"pins":1,"rcs":0,"completeRaceClusters":2},)"
              R"("diagnostics":[]})");

    CoreSession none = fleet_session({});
    auto empty = plan_vkx_race_cut(none, request());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->counts, (VkxRaceCutCounts{0, 0, 0, 0}));
}

TEST(VkxRaceCutStarts, ClustersByTheRoundedMedian) {
    struct Case {
        const char* name;
        std::vector<double> starts_s;
        std::vector<std::size_t> sizes;
    };
    // A start joins while it lies within about 2 s of the cluster's running median, not of its
    // first or last member. In the chain, 0 and 1.5 s give a median of 750 ms; 2.5 s is 1750 ms
    // away and joins, moving the median to 1500 ms; 3.2 s is then 1700 ms away and joins too. In
    // the last case 3.0 s is 2250 ms from 750 ms and opens a new cluster.
    const std::vector<Case> cases = {
        {"1.9 s apart", {0, 1.9}, {2}},
        {"2.1 s apart", {0, 2.1}, {1, 1}},
        {"chain within the running median", {0, 1.5, 2.5, 3.2}, {4}},
        {"2250 ms from the median of 0 and 1.5 s", {0, 1.5, 3.0}, {2, 1}},
    };
    for (const Case& c : cases) {
        std::vector<FleetLog> logs;
        for (std::size_t i = 0; i < c.starts_s.size(); ++i) {
            // Rows on the start's fraction of a second, so that the timer starts exactly then.
            const double fraction = c.starts_s[i] - std::floor(c.starts_s[i]);
            logs.push_back(race_boat("b" + std::to_string(i), "B", 0, {0}, c.starts_s[i], "", -120 + fraction));
        }
        CoreSession s = fleet_session(logs);
        std::vector<uint64_t> handles;
        for (std::size_t i = 0; i < logs.size(); ++i) handles.push_back(i + 1);
        const auto clusters = cluster_start_intervals(s, handles);
        std::vector<std::size_t> sizes;
        for (const auto& cl : clusters) sizes.push_back(cl.members.size());
        EXPECT_EQ(sizes, c.sizes) << c.name;
    }
}

TEST(VkxRaceCutStarts, InRaceIntervals) {
    FleetLog f = race_boat("a", "A", 0, {0});
    // rows from -120 s: 0.5 counts, 0.49 and NaN do not; the timer then runs to the log's end.
    std::vector<double>& in = *f.inrace;
    std::fill(in.begin(), in.end(), 0.0);
    // Row r lies at r - 120 seconds, so rows 130 to 139 are 10 s to 19 s.
    for (std::size_t r = 130; r < 140; ++r) in[r] = 0.5;   // 10 s .. 19 s
    // An interval ends at the time of the first row that no longer counts, here row 140 at 20 s,
    // and not at the last racing row at 19 s.
    in[140] = 0.49;
    in[141] = 1;
    f.ts[142] = NAN;  // a NaN time neither starts nor ends an interval
    in[142] = 0;
    // This 0 would end the interval at 22 s, but its row has no time and is passed over; the NaN
    // flag in row 143 ends it at 23 s.
    in[143] = NAN;
    // The flag stays up to the last row, so this interval ends with the log at 900 s and carries
    // the reason "log_end". The plan relies on that reason to choose its fallback finish.
    for (std::size_t r = 200; r < in.size(); ++r) in[r] = 1;
    CoreSession s = fleet_session({f});
    const auto intervals = in_race_intervals(*s.log(1));
    ASSERT_EQ(intervals.size(), 3u);
    EXPECT_EQ(intervals[0].reason, "inrace_end");
    EXPECT_EQ(intervals[0].start_ts, kGun + 10000);
    EXPECT_EQ(intervals[0].end_ts, kGun + 20000);
    EXPECT_EQ(intervals[1].start_ts, kGun + 21000);
    EXPECT_EQ(intervals[1].end_ts, kGun + 23000);
    EXPECT_EQ(intervals[2].reason, "log_end");
    EXPECT_EQ(intervals[2].start_ts, kGun + 80000);
    EXPECT_EQ(intervals[2].end_ts, kGun + 900000);
}

TEST(VkxRaceCutStarts, NameKeysScoresAndPairs) {
    // The key drops the pin or rc prefix, the word mark and the extension, lowers the case and
    // turns separators into single spaces, so that logs of one event can be compared by name. If
    // nothing is left, as for "RC mark.VKX", there is no key.
    EXPECT_EQ(log_name_key("Pin_Worlds2024.vkx"), "worlds2024");
    EXPECT_EQ(log_name_key("RC mark.VKX"), std::nullopt);
    EXPECT_EQ(log_name_key("Boat 7 - Day 2.sw2"), "boat 7 day 2");
    CoreSession s = fleet_session(
        {race_boat("a", "A", 0, {0}, 0, R"(,"eventName":"Worlds","sailingClass":"J70","logName":"Worlds day")"),
         pin_log("p1", R"(,"eventName":" worlds ","sailingClass":"j70","logName":"Pin Worlds day")"),
         rc_log("r1", R"(,"eventName":"WORLDS","logName":"RC Worlds day")"),
         rc_log("r2", R"(,"eventName":"Nationals")"), rc_log("r3", "", 2000, 3000)});
    EXPECT_EQ(line_match_score(*s.log(1), *s.log(2), *s.log(3)), 126u);
    // r1 wins: its event equals the pin's once trimmed and lowered, r2 names another event, and r3
    // records from 2000 s, after the pair's window has closed at 1200 s.
    const auto pairs = pair_mark_logs(s, {2}, {3, 4, 5});
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].rc, 3u);
    EXPECT_EQ(pairs[0].window_start, kGun - 300000);
    EXPECT_EQ(pairs[0].window_end, kGun + 1200000);
}

TEST(VkxRaceCutGeometry, MarkSamplesAndPositions) {
    // Builds a session with one mark log. Both lists need the same length, since positions is read
    // at each index of offsets_ms.
    auto mark_with = [](std::vector<double> offsets_ms, std::vector<std::pair<double, double>> positions) {
        FleetLog f{"m", mark_meta("PIN"), {}, {}, {}, std::nullopt};
        for (std::size_t i = 0; i < offsets_ms.size(); ++i) {
            f.ts.push_back(kGun + offsets_ms[i]);
            f.lat.push_back(positions[i].first);
            f.lon.push_back(positions[i].second);
        }
        return fleet_session({f});
    };
    {
        // Two samples equally far from the wanted time: the earlier one is taken.
        CoreSession s = mark_with({-1500, 1500}, {{52.0, 4.0}, {52.1, 4.1}});
        auto sample = mark_sample_near(*s.log(1), kGun);
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->ts, kGun - 1500);
        EXPECT_EQ(sample->gap_ms, 1500);
        EXPECT_EQ(sample->lat, 52.0);
    }
    {
        // The nearest samples are 2500 ms away, which is too far; the case below still accepts
        // 1800 ms.
        CoreSession s = mark_with({-2500, 2500}, {{52.0, 4.0}, {52.1, 4.1}});
        EXPECT_FALSE(mark_sample_near(*s.log(1), kGun));
    }
    {
        // The sample at -500 ms is nearer, but 0, 0 counts as no position, so the search goes on
        // to the one at 1800 ms.
        CoreSession s = mark_with({-500, 1800}, {{0, 0}, {52.1, 4.1}});
        auto sample = mark_sample_near(*s.log(1), kGun);
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->gap_ms, 1800);
        EXPECT_EQ(sample->lat, 52.1);
    }
    CoreSession s = mark_with({0, 10000}, {{52.0, 4.0}, {52.0, 4.01}});
    const auto track = mark_track(*s.log(1));
    ASSERT_TRUE(track);
    // Between samples the position is linear in time: 2500 of 10000 ms gives 4.0 + 0.25 * 0.01 =
    // 4.0025.
    const auto mid = mark_position_at(*track, kGun + 2500);
    ASSERT_TRUE(mid);
    EXPECT_NEAR(mid->lon, 4.0025, 1e-12);
    // Past its last sample a track holds the last position for a few seconds: 4 s after it still
    // answers, 6 s after it does not.
    EXPECT_EQ(mark_position_at(*track, kGun + 14000)->lon, 4.01);
    EXPECT_FALSE(mark_position_at(*track, kGun + 16000));
    EXPECT_FALSE(mark_position_at(*track, NAN));

    // An even count takes the mean of the middle two, and halves round away from zero: 1.5 becomes
    // 2 and -1.5 becomes -2.
    EXPECT_EQ(median_rounded(std::vector<double>{1, 2}), 2.0);
    EXPECT_EQ(median_rounded(std::vector<double>{-1, -2}), -2.0);
    // NaN values are left out, and with none remaining there is no median.
    EXPECT_EQ(median_rounded(std::vector<double>{NAN}), std::nullopt);
    EXPECT_EQ(utc_date_label(kGun), "2023-11-14");
    // One millisecond before the epoch belongs to the previous day, so the day is floored and not
    // cut toward zero.
    EXPECT_EQ(utc_date_label(-1), "1969-12-31");
}

// A column read in place or copied holds the same bits as the copy of `log_column_values`.
TEST(VkxRaceCutGeometry, TrackColumnsReadAsTheColumnCopies) {
    ResidentLeanLog log;
    log.length = 4;
    // Adds one column and hands back its buffer, so that a test can later check whether a read
    // points into that same memory.
    auto add = [&log](SourceKind kind, const char* key, portable_state::SharedTypedBuffer values, uint64_t rows,
                      StorageMode mode = StorageMode::dense, portable_state::SharedTypedBuffer indexes = nullptr) {
        ResidentMetricColumn c;
        c.key = key;
        c.source_kind = kind;
        c.storage_mode = mode;
        c.row_count = rows;
        // The size is read here because the next line moves the buffer away.
        c.sample_count = values->size();
        c.values = std::move(values);
        c.indexes = std::move(indexes);
        log.columns.push_back(std::move(c));
        return log.columns.back().values;
    };
    auto f64 = [](std::vector<double> v) { return std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(v)); };
    const double inf = INFINITY;
    const double qnan = std::numeric_limits<double>::quiet_NaN();
    // The columns differ in what a reader must handle: NaN among the times, floats that need
    // widening, infinities, a row count below the log's length, a NaN with its sign set, too few
    // values, and values held from an index onward.
    const portable_state::SharedTypedBuffer ts = add(SourceKind::core, "ts", f64({1, 2, qnan, 4}), 4);
    add(SourceKind::core, "lat", std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(std::vector<float>{1.5f, NAN, 2.5f, 3})), 4);
    add(SourceKind::core, "lon", f64({1, inf, 3, -inf}), 4);
    add(SourceKind::value, "inrace", f64({1, 0, 1, 1}), 3);  // rows past the count read NaN
    add(SourceKind::value, "sog", f64({-qnan, 1, 2, 3}), 4);
    add(SourceKind::value, "heel", f64({1, 2}), 4);  // shorter than the log
    // Two values stand for four rows: 5 from row 0 and infinity from row 2 on.
    add(SourceKind::value, "twd", f64({5, inf}), 4, StorageMode::piecewise_constant,
        std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(std::vector<int32_t>{0, 2})));
    // The index is built after the last column is added, so that the lookups by key below see all
    // of them.
    log.rebuild_metric_index();
    for (const char* key : {"ts", "lat", "lon", "inrace", "sog", "heel", "twd"}) {
        const auto read = track_column(log, key);
        const auto copy = log_column_values(log, key);
        ASSERT_TRUE(read && copy) << key;
        ASSERT_EQ(read->size(), copy->size()) << key;
        // Compared as bytes because NaN is never equal to itself, and so that the NaN bit patterns
        // have to agree too.
        EXPECT_EQ(std::memcmp(read->data(), copy->data(), copy->size() * sizeof(double)), 0) << key;
    }
    // Read for its finite values only, a column stays in place with its infinities.
    for (const char* key : {"lon", "sog"}) {
        // In this mode the two reads may differ in their non-finite values; they must agree on
        // which rows are finite and on the values there.
        const auto read = track_column(log, key, TrackColumnUse::finite_values);
        const auto copy = log_column_values(log, key);
        ASSERT_TRUE(read && copy) << key;
        ASSERT_EQ(read->size(), copy->size()) << key;
        for (std::size_t i = 0; i < copy->size(); ++i) {
            EXPECT_EQ(std::isfinite((*read)[i]), std::isfinite((*copy)[i])) << key << i;
            if (std::isfinite((*copy)[i])) EXPECT_EQ((*read)[i], (*copy)[i]) << key << i;
        }
    }
    // Equal pointers prove that nothing was copied.
    EXPECT_EQ(track_column(log, "lon", TrackColumnUse::finite_values)->data(),
              log.metric_by_key("lon")->values->values<double>().data());
    EXPECT_EQ(track_column(log, "ts")->data(), ts->values<double>().data());  // in place
    EXPECT_FALSE(track_column(log, "cog"));
    const auto track = mark_track(log);
    ASSERT_TRUE(track);
    EXPECT_FALSE(track->ascending);  // the NaN time
    // The span runs from the first to the last time and passes over the NaN between them.
    EXPECT_EQ(log_time_span(log), (std::pair{1.0, 4.0}));
}

TEST(VkxRaceCutGeometry, FinishCrossingsBeyondThePinAndDirectionVotes) {
    struct Case {
        double east;
        bool crosses;
        double fraction;
    };
    // The pin is the west end at -50 m: 15 m beyond it is fraction 1.15; 25 m beyond is outside.
    for (const Case& c : {Case{-65, true, 1.15}, Case{-75, false, 0}, Case{0, true, 0.5}}) {
        CoreSession s = fleet_session({race_boat("a", "A", c.east, {0}), pin_log(), rc_log()});
        const auto intervals = in_race_intervals(*s.log(1));
        ASSERT_EQ(intervals.size(), 1u);
        InRaceInterval interval = intervals[0];
        // in_race_intervals is given the log and not its handle, so the handle is set here.
        interval.log_handle = 1;
        const auto record = boat_finish_crossings(*s.log(1), interval, mark_track(*s.log(2)), mark_track(*s.log(3)), kGun);
        EXPECT_FALSE(record.negative) << c.east;  // the start crossing lies within 30 s of the start
        ASSERT_EQ(record.positive.has_value(), c.crosses) << c.east;
        if (c.crosses) {
            // The line may be overrun by 20 m at either end. On 100 m that allows fractions up to
            // 1.2, so 1.15 counts and 1.25 does not.
            EXPECT_NEAR(record.positive->fraction, c.fraction, 1e-3) << c.east;
            EXPECT_NEAR(record.positive->ts, kGun + 299000, 1.0);
            EXPECT_EQ(record.positive->direction, 1);
        }
    }
    auto rec = [](std::optional<double> pos, std::optional<double> neg) {
        BoatFinishRecord r;
        if (pos) r.positive = FinishCrossing{*pos, 0.5, 1};
        if (neg) r.negative = FinishCrossing{*neg, 0.5, -1};
        return r;
    };
    // No crossings at all give direction 0, which the plan treats as undecided.
    EXPECT_EQ(choose_finish_direction({}), 0);
    // The majority decides, even though the single negative crossing is the latest.
    EXPECT_EQ(choose_finish_direction({rec(1, {}), rec(2, {}), rec({}, 3)}), 1);
    // At one vote each the direction with the later crossing wins: 20 beats 10 here and 30 beats
    // 20 below. If the times are equal too, the result is -1.
    EXPECT_EQ(choose_finish_direction({rec(10, {}), rec({}, 20)}), -1);
    EXPECT_EQ(choose_finish_direction({rec(30, {}), rec({}, 20)}), 1);
    EXPECT_EQ(choose_finish_direction({rec(20, {}), rec({}, 20)}), -1);
}

// The finish search step by step, as written: the marks at both times of every pair of samples.
BoatFinishRecord finish_crossings_step_by_step(const MarkTrack& boat, const InRaceInterval& interval,
                                               const MarkTrack& pin, const MarkTrack& rc, double start) {
    BoatFinishRecord record{interval, interval.log_handle, std::nullopt, std::nullopt};
    // Crossings in the first 30 s after the start are left out, so that the boat's own start
    // across the line is not taken for its finish.
    const double q = start + 30000.0;
    std::size_t t = 0;
    while (t < boat.n && boat.ts[t] < q) ++t;
    // Starts at 1 or later because each step looks back at sample v - 1. The pair that straddles q
    // is still examined; its crossing time is checked further down.
    for (std::size_t v = std::max<std::size_t>(t, 1); v < boat.n; ++v) {
        const std::size_t e = v - 1;
        const double w = boat.ts[e], g = boat.ts[v];
        if (!std::isfinite(w) || !std::isfinite(g) || !(w < g) || !(g >= q)) continue;
        // A pair that begins after the interval ends the search, while a pair that merely reaches
        // over the end is kept and judged by its crossing time.
        if (w > interval.end_ts) break;
        const LinePosition be{boat.lat[e], boat.lon[e]}, bv{boat.lat[v], boat.lon[v]};
        if (!vkx_position_valid(be.lat, be.lon) || !vkx_position_valid(bv.lat, bv.lon)) continue;
        // The marks may move between the two samples, so each boat position is measured against
        // the line as it lay at that moment.
        const auto pw = mark_position_at(pin, w), rw = mark_position_at(rc, w);
        const auto pg = mark_position_at(pin, g), rg = mark_position_at(rc, g);
        if (!pw || !rw || !pg || !rg) continue;
        const auto fw = local_line_frame(*pw, *rw), fg = local_line_frame(*pg, *rg);
        if (!fw || !fg) continue;
        const double sw = signed_line_distance(*pw, *rw, *fw, be), sg = signed_line_distance(*pg, *rg, *fg, bv);
        if (!std::isfinite(sw) || !std::isfinite(sg)) continue;
        // Two samples on the line mean sailing along it, which is no crossing, and equal signs
        // mean the boat stayed on one side. This also keeps sw - sg from being zero in the
        // division below.
        if ((std::fabs(sw) <= 1e-7 && std::fabs(sg) <= 1e-7) || sw * sg > 0) continue;
        // With sw = 4 and sg = -1, f is 4 / 5 = 0.8, so for samples 1000 ms apart the crossing
        // lies 800 ms after the first.
        const double f = std::clamp(sw / (sw - sg), 0.0, 1.0);
        const double cross = w + (g - w) * f;
        if (!(q <= cross && cross <= interval.end_ts)) continue;
        // The line is taken a third time, at the crossing itself, because the fraction and the
        // length must belong to that moment.
        const auto pt = mark_position_at(pin, cross), rt = mark_position_at(rc, cross);
        if (!pt || !rt) continue;
        const auto ft = local_line_frame(*pt, *rt);
        if (!ft) continue;
        const LinePosition at{be.lat + (bv.lat - be.lat) * f, be.lon + (bv.lon - be.lon) * f};
        const double fraction = line_fraction(*pt, *rt, *ft, at), length = line_length_m(*pt, *rt, *ft);
        // The length must be above zero before the next check divides by it.
        if (!std::isfinite(fraction) || !(length > 1e-6)) continue;
        // Turns the 20 m of overrun into a fraction: a 100 m line accepts -0.2 to 1.2, a 50 m line
        // -0.4 to 1.4.
        if (!(-1e-6 - 20 / length <= fraction && fraction <= 1 + 20 / length + 1e-6)) continue;
        const int8_t direction = sg > sw ? 1 : (sg < sw ? -1 : 0);
        if (direction == 0) continue;
        auto& slot = direction > 0 ? record.positive : record.negative;
        // A later crossing replaces an earlier one in the same direction, so each slot ends with
        // the last crossing of the interval.
        if (!slot || cross >= slot->ts) slot = FinishCrossing{cross, fraction, direction};
    }
    return record;
}

TEST(VkxRaceCutGeometry, FinishCrossingsAsTheStepByStepSearchWithStillAndMovingMarks) {
    // The pin holds still, jumps 3 m, loses 12 s of samples, reports 0, 0 once and holds again;
    // the RC end holds, then drifts a little every second, then holds. The boat weaves across the
    // line every 40 s (once inside the pin's gap), sometimes beyond the ends and once along the line itself.
    auto pin_east = [](double s) { return s < 200 ? -50.0 : -53.0; };
    FleetLog pin = track_log("pin", mark_meta("PIN"), -300, 1200, [&](double s) { return std::make_pair(pin_east(s), 0.0); });
    for (std::size_t i = 0; i < pin.ts.size(); ++i) {
        const double s = (pin.ts[i] - kGun) / 1000.0;
        if (s == 426) pin.lat[i] = pin.lon[i] = 0.0;
    }
    // Erasing from the back keeps the indexes still to be visited valid. The samples from 301 s to
    // 311 s go, which leaves 12 s between neighbours.
    for (std::size_t i = pin.ts.size(); i-- > 0;) {
        const double s = (pin.ts[i] - kGun) / 1000.0;
        if (s > 300 && s < 312) {
            pin.ts.erase(pin.ts.begin() + static_cast<std::ptrdiff_t>(i));
            pin.lat.erase(pin.lat.begin() + static_cast<std::ptrdiff_t>(i));
            pin.lon.erase(pin.lon.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    FleetLog rc = track_log("rc", mark_meta("RC"), -300, 1200, [](double s) {
        // The drift grows by 1 cm a second to 2 m at 700 s. The RC end also moves north by 0.3 of
        // it, so the line turns as well as lengthens.
        const double drift = s < 500 ? 0.0 : (s < 700 ? 0.01 * (s - 500) : 2.0);
        return std::make_pair(50.0 + drift, 0.3 * drift);
    });
    FleetLog boat = track_log("a", boat_meta("A"), -120, 1000, [](double s) {
        const double east = 40 * std::sin(s / 97.0) + (s > 600 && s < 650 ? 35 : 0);
        // The sine is zero at 26 s and every 40 s after it. The crossing at 306 s therefore falls
        // inside the pin's gap.
        const double north = s > 800 && s < 830 ? 0.0 : 30 * std::sin((s - 26) * std::numbers::pi / 40.0);
        return std::make_pair(east, north);
    });
    boat.inrace = std::vector<double>(boat.ts.size(), 1.0);
    CoreSession s = fleet_session({boat, pin, rc});
    const auto boat_track = mark_track(*s.log(1));
    const auto pin_track = mark_track(*s.log(2));
    const auto rc_track = mark_track(*s.log(3));
    ASSERT_TRUE(boat_track && pin_track && rc_track);
    ASSERT_TRUE(pin_track->ascending && rc_track->ascending);
    // The three ends cut the search at different places. The one at 305 s stops just before the
    // boat reaches the line at 306 s, so earlier crossings must be the last ones kept.
    for (const double end_s : {990.0, 640.0, 305.0}) {
        const InRaceInterval interval{"inrace_end", kGun, kGun + 1000 * end_s, 1};
        const auto fast = boat_finish_crossings(boat_track, interval, pin_track, rc_track, kGun);
        const auto slow = finish_crossings_step_by_step(*boat_track, interval, *pin_track, *rc_track, kGun);
        ASSERT_EQ(fast.positive.has_value(), slow.positive.has_value()) << end_s;
        ASSERT_EQ(fast.negative.has_value(), slow.negative.has_value()) << end_s;
        ASSERT_TRUE(fast.positive && fast.negative) << end_s;
        // Compared for exact equality: the search under test must reach the same doubles as the
        // plain one, so reordering its arithmetic can fail here.
        EXPECT_EQ(fast.positive->ts, slow.positive->ts) << end_s;
        EXPECT_EQ(fast.positive->fraction, slow.positive->fraction) << end_s;
        EXPECT_EQ(fast.negative->ts, slow.negative->ts) << end_s;
        EXPECT_EQ(fast.negative->fraction, slow.negative->fraction) << end_s;
    }
}

TEST(VkxRaceCutPlan, RacesSkippedBoatsDatasetsAndExplicitCuts) {
    const std::string meta = R"(,"eventName":"Worlds","sailingClass":"J70")";
    const std::string kiel = meta + R"(,"venueName":"Kiel")";
    // Delta keeps its in-race column and so still counts as a boat, but with the flags cleared it
    // has no interval in either race.
    FleetLog idle = race_boat("d", "Delta", 0, {0, 1800}, 0, kiel, -120, 2400);
    std::fill(idle.inrace->begin(), idle.inrace->end(), 0.0);  // never racing
    FleetLog stays = race_boat("e", "Echo", 0, {}, 0, kiel, -120, 2400);  // never crosses back
    for (std::size_t r = 0; r < stays.ts.size(); ++r) {
        const double s = (stays.ts[r] - kGun) / 1000.0;
        (*stays.inrace)[r] = (s >= 1 && s < 400) || (s >= 1801 && s < 2200) ? 1 : 0;
    }
    // Foxtrot's timer runs to the end of its log without a finish crossing in the second race.
    FleetLog tail = race_boat("f", "Foxtrot", 20, {0, 1800}, 1, kiel, -120, 1900);
    // Raises the flag from 1801 s to the last row at 1900 s, which makes the second interval end
    // with the log instead of a timer stop.
    for (std::size_t r = 0; r < tail.ts.size(); ++r) {
        if (tail.ts[r] >= kGun + 1801000) (*tail.inrace)[r] = 1;
    }
    CoreSession s = fleet_session({
        race_boat("a", "Alpha", -20, {0, 1800}, 0, meta + R"(,"venueName":"  ")", -120, 2400),
        race_boat("b", "Bravo", 0, {0, 1800}, 1, meta + R"(,"venueName":"Cowes")", -120, 2400),
        race_boat("c", "", 30, {0, 1800}, 2, meta + R"(,"venueName":"Cowes")", -120, 2400),
        idle, stays, tail,
        pin_log("p", R"(,"logName":"Pin_Worlds2024.vkx")", -300, 2600),
        rc_log("r", "", -300, 2600),
    });
    VkxRaceCutPlanRequest r = request();
    r.starting_race_number = 3;
    r.prestart_minutes = 5;
    auto out = plan_vkx_race_cut(s, r);
    ASSERT_TRUE(out) << failure(out);
    // All six are counted as boats, also Delta, which never races; the starts near 0 s and 1800 s
    // make two clusters.
    EXPECT_EQ(out->counts, (VkxRaceCutCounts{6, 1, 1, 2}));
    ASSERT_EQ(out->datasets.size(), 1u);
    const VkxRaceCutDataset& d = out->datasets[0];
    EXPECT_EQ(d.id, "p|r");
    // The label joins the name key of the pin log with the UTC date of the race.
    EXPECT_EQ(d.label, "worlds2024 \u2014 2023-11-14");
    EXPECT_EQ(d.boat_log_ids, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(d.venue_name, "Kiel");  // Kiel three times (a blank counts for nothing), Cowes twice
    EXPECT_EQ(d.sailing_class, "J70");
    EXPECT_EQ(d.time_zone, "UTC");
    EXPECT_EQ(d.race_type, "WW/LW");
    ASSERT_EQ(d.races.size(), 2u);

    const VkxRaceCutRace& first = d.races[0];
    EXPECT_EQ(first.index, 0u);
    EXPECT_EQ(first.gun_ts, kGun + 1000);  // median of the starts 0, 1, 1, 1, 2 s
    EXPECT_EQ(first.finish_direction, 1);
    EXPECT_EQ(first.boat_total, 6u);
    std::vector<std::string> assigned;
    for (const auto& a : first.assignments) assigned.push_back(a.log_id);
    // Four assigned and two skipped boats add up to the boat total of 6.
    EXPECT_EQ(assigned, (std::vector<std::string>{"a", "b", "c", "f"}));
    EXPECT_EQ(first.assignments[0].finish_anchor_source, "inrace_end");
    EXPECT_NEAR(first.assignments[0].end_ts, kGun + 299000, 1.0);
    // The crossing time is interpolated, then rounded to whole milliseconds.
    EXPECT_EQ(first.assignments[0].end_ts, std::round(first.assignments[0].end_ts));
    ASSERT_TRUE(first.assignments[0].finish_line_fraction);
    EXPECT_NEAR(*first.assignments[0].finish_line_fraction, 0.7, 1e-3);
    EXPECT_EQ(first.assignments[2].team_name, "Unnamed");
    ASSERT_EQ(first.skipped_boats.size(), 2u);
    EXPECT_EQ(first.skipped_boats[0].log_id, "d");
    // The two reasons tell the cases apart: Delta has no interval that belongs to this start,
    // while Echo has one but no crossing in the direction the fleet chose.
    EXPECT_EQ(first.skipped_boats[0].reason, "missing_race_interval");
    EXPECT_EQ(first.skipped_boats[1].log_id, "e");
    EXPECT_EQ(first.skipped_boats[1].reason, "missing_finish_direction_crossing");
    // The gun falls on a whole second and the marks have a sample at that very time, so the
    // offsets are exactly 0 and the port end needs no tolerance.
    EXPECT_EQ(first.mark_offsets.pin_ms, 0);
    EXPECT_EQ(first.mark_offsets.rc_ms, 0);
    EXPECT_EQ(first.start_line.port.lon, lon_of(-kHalfLineM));
    EXPECT_EQ(first.finish_line_extension_meters, 20);

    const VkxRaceCutRace& second = d.races[1];
    EXPECT_EQ(second.index, 1u);
    ASSERT_EQ(second.assignments.size(), 4u);
    EXPECT_EQ(second.assignments[3].log_id, "f");
    // Foxtrot has no crossing, but its interval ran to the end of the log, so it is assigned with
    // that end as its finish and without a line fraction. Echo, whose timer stopped, was skipped
    // instead.
    EXPECT_EQ(second.assignments[3].finish_fallback, "log_end_no_crossing");
    EXPECT_EQ(second.assignments[3].finish_anchor_source, "log_end");
    EXPECT_FALSE(second.assignments[3].finish_line_fraction);
    EXPECT_EQ(second.finish_fallback_count, 1u);
    EXPECT_EQ(second.assignments[3].end_ts, kGun + 1900000);
    // The race ends with Alpha's finish and not with Foxtrot's fallback time.
    EXPECT_EQ(*second.end_ts, second.assignments[0].end_ts);

    // One cut for each assignment, 4 in each of 2 races; skipped boats get none.
    ASSERT_EQ(out->explicit_cuts.size(), 8u);
    const VkxExplicitCut& cut = out->explicit_cuts[0];
    // The number in the id is the starting number plus the race's index, 3 + 0 here and 3 + 1 for
    // the cut vkx_4_a.
    EXPECT_EQ(cut.cut_id, "vkx_3_a");
    EXPECT_EQ(cut.title, "Race 3");
    EXPECT_EQ(cut.race_number, 3);
    // The cut starts 5 prestart minutes (300000 ms) before the gun, while race_start_time stays at
    // the gun itself.
    EXPECT_EQ(cut.start_ts, kGun + 1000 - 300000);
    EXPECT_EQ(cut.race_start_time, kGun + 1000);
    EXPECT_EQ(cut.venue_name, "Kiel");  // its own is blank
    EXPECT_EQ(out->explicit_cuts[1].venue_name, "Cowes");
    EXPECT_EQ(out->explicit_cuts[4].cut_id, "vkx_4_a");
    EXPECT_TRUE(cut.race_lines.start_complete);
    ASSERT_TRUE(cut.race_lines.start_port);
    EXPECT_EQ(cut.race_lines.start_port->value.source_mode, "racesense");
    EXPECT_EQ(cut.race_lines.start_port->value.note, "VKX RaceSense start line");
    EXPECT_EQ(cut.race_lines.start_port->value.ts_ms, kGun + 1000);
    const std::string text = json::encode_text(cut);
    // The last 19 characters are the raceType entry and the closing brace, so no key may follow
    // it.
    EXPECT_EQ(text.substr(text.size() - 19), R"("raceType":"WW/LW"})");
    // An experimental plan that was not asked for is left out of the text altogether, not written
    // as null.
    EXPECT_EQ(json::encode_text(*out).find("experimentalPlan"), std::string::npos);
}

TEST(VkxRaceCutPlan, NoCrossingFallsBackOrSkipsAndNumbersRestartPerDataset) {
    // Nobody crosses back: boats whose timer runs to the end are assigned by fallback.
    FleetLog ends = race_boat("a", "A", 0, {}, 0, "", -120, 250);
    FleetLog stops = race_boat("b", "B", 0, {}, 0, "", -120, 250);
    // Both timers start at the gun. That of A runs to the end of the log at 250 s, that of B stops
    // at 100 s, and this difference alone decides which of them is assigned.
    for (std::size_t r = 0; r < ends.ts.size(); ++r) {
        (*ends.inrace)[r] = ends.ts[r] >= kGun ? 1 : 0;
        (*stops.inrace)[r] = stops.ts[r] >= kGun && stops.ts[r] < kGun + 100000 ? 1 : 0;
    }
    // A second mark pair of another event, recording a later day.
    CoreSession s = fleet_session({ends, stops, pin_log("pin", R"(,"logName":"Pin marks")"), rc_log()});
    auto out = plan_vkx_race_cut(s, request());
    ASSERT_TRUE(out) << failure(out);
    ASSERT_EQ(out->datasets.size(), 1u);
    const VkxRaceCutRace& race = out->datasets[0].races.at(0);
    EXPECT_EQ(race.finish_direction, 0);
    ASSERT_EQ(race.assignments.size(), 1u);
    EXPECT_EQ(race.assignments[0].finish_fallback, "log_end_no_crossing");
    ASSERT_EQ(race.skipped_boats.size(), 1u);
    // No direction was chosen here, so the reason differs from the one for a boat that lacks a
    // crossing in the chosen direction.
    EXPECT_EQ(race.skipped_boats[0].reason, "missing_finish_crossing");
    // "Pin marks" leaves no name key, so the label falls back to "VKX".
    EXPECT_EQ(out->datasets[0].label, "VKX \u2014 2023-11-14");

    // Two datasets (one per mark pair), numbered from the starting number each.
    CoreSession two = fleet_session({
        race_boat("a", "A", 0, {0}, 0, R"(,"eventName":"One")"),
        race_boat("b", "B", 0, {0}, 10, R"(,"eventName":"Two")"),
        race_boat("c", "C", 0, {0}, 0, R"(,"eventName":"Two")"),
        pin_log("p1", R"(,"eventName":"One")"), rc_log("r1", R"(,"eventName":"One")"),
        pin_log("p2", R"(,"eventName":"Two")"), rc_log("r2", R"(,"eventName":"Two")"),
    });
    auto both = plan_vkx_race_cut(two, request());
    ASSERT_TRUE(both) << failure(both);
    // The first cluster (a and c) goes to the first pair on the tie; b's own start picks its event's pair.
    ASSERT_EQ(both->datasets.size(), 2u);
    EXPECT_EQ(both->datasets[0].id, "p1|r1");
    EXPECT_EQ(both->datasets[0].boat_log_ids, std::vector<std::string>{"a"});
    EXPECT_EQ(both->datasets[1].id, "p2|r2");
    // Boats are listed by their event, so c stands under the second pair although its start
    // belongs to the race of the first.
    EXPECT_EQ(both->datasets[1].boat_log_ids, (std::vector<std::string>{"b", "c"}));
    std::vector<std::string> ids;
    for (const auto& c : both->explicit_cuts) ids.push_back(c.cut_id);
    // Both cuts carry the number 1 because each dataset counts from the starting number. c gets
    // none: its race went to the other dataset.
    EXPECT_EQ(ids, (std::vector<std::string>{"vkx_1_a", "vkx_1_b"}));
}

TEST(VkxRaceCutPlan, OddLogsGiveFewerResultsNotFailures) {
    FleetLog no_ts = race_boat("a", "Alpha", 0, {0});
    // The log keeps its rows and its in-race flags but has no usable time, so it counts as a boat
    // and yields no start.
    std::fill(no_ts.ts.begin(), no_ts.ts.end(), NAN);
    FleetLog no_inrace = race_boat("b", "Bravo", 0, {0});
    no_inrace.inrace.reset();
    FleetLog blind_pin = pin_log();
    std::fill(blind_pin.lat.begin(), blind_pin.lat.end(), NAN);
    CoreSession s = fleet_session({no_ts, no_inrace, race_boat("c", "Charlie", 0, {0}), blind_pin, rc_log()});
    auto out = plan_vkx_race_cut(s, VkxRaceCutPlanRequest{std::string(kVkxRaceCutPlanRequestName), 1});
    ASSERT_TRUE(out) << failure(out);
    // The 2 boats are Alpha and Charlie, since Bravo has no in-race column. The one cluster comes
    // from Charlie, and the pin without positions is still counted as a pin.
    EXPECT_EQ(out->counts, (VkxRaceCutCounts{2, 1, 1, 1}));
    EXPECT_TRUE(out->datasets.empty());  // the pin has no position at the start
    EXPECT_TRUE(out->explicit_cuts.empty());
}

}  // namespace
}  // namespace tillerwise::core::analyses::vkx_race_cut
