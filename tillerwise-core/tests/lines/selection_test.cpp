// Line selections, race lines and the selection in force.

#include "lines/effective.hpp"
#include "lines/race_lines.hpp"
#include "lines/selection.hpp"
#include "lines_fixture.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tillerwise::core::lines {
namespace {

using namespace testing;

// A valid selection with both start ends set. The ids "p" and "s" must differ, since one
// observation may not fill both ends, and the tests below copy "p" to cause exactly that fault.
LineSelection full_start() {
    LineSelection s = LineSelection::default_selection();
    s.start_port = entry("start_line_end", "port", 1000, "p");
    s.start_starboard = entry("start_line_end", "starboard", 1000, "s", 45.001, -3.0);
    return s;
}

TEST(LineSelectionTest, SlotAccess) {
    LineSelection s = LineSelection::default_selection();
    // Slot names are compared with their capitals. Setting an unknown slot is an error, while
    // reading one simply gives an empty result.
    EXPECT_EQ(s.set("startport", entry("start_line_end", "port", 1)).error().code, "lines_selection_slot_invalid");
    ASSERT_TRUE(s.set("startPort", entry("start_line_end", "port", 1)));
    EXPECT_TRUE(s.get("startPort"));
    EXPECT_FALSE(s.get("startport"));
    // Setting an empty entry clears the slot, and the selection then equals the default again.
    ASSERT_TRUE(s.set("startPort", std::nullopt));
    EXPECT_EQ(s, LineSelection::default_selection());
}

TEST(LineSelectionTest, SanitizeCodesInOrder) {
    // Each case starts from a fresh valid selection, so a fault made in one does not reach the
    // next.
    auto with = [](auto f) {
        LineSelection s = full_start();
        f(s);
        return s;
    };
    struct Case {
        const char* name;
        LineSelection s;
        const char* code;
    };
    // Unlike observations, selections are not normalised before the check: a trailing space in the
    // contract name or a kind in capitals is refused. A side on the start time is a mismatch as
    // well.
    std::vector<Case> cases = {
        {"contract", with([](auto& s) { s.contract_name = "TillerwiseLineSelection "; }), "lines_selection_contract"},
        {"time side", with([](auto& s) { s.start_time = entry("start_signal", "port", 1); }),
         "lines_selection_value_mismatch"},
        {"capital kind", with([](auto& s) { s.start_port->value.kind = "START_LINE_END"; }),
         "lines_selection_value_mismatch"},
        {"location", with([](auto& s) { s.finish_port = entry("finish_line_end", "port", 1, std::nullopt, 0.0, 0.0); }),
         "lines_observation_location"},
        // A non-finite time is met before the kind is looked at.
        {"time first", with([](auto& s) { s.finish_starboard = entry("bogus", std::nullopt, NAN); }),
         "lines_selection_timestamp"},
        // Slot order decides between two faults.
        {"slot order",
         with([](auto& s) {
             // Two faults are set at once, a wrong side here and a NaN time in the finish port.
             // The start starboard slot is checked first, so the mismatch is reported and not the
             // time.
             s.start_starboard->value.side = "port";
             s.finish_port = entry("finish_line_end", "port", NAN);
         }),
         "lines_selection_value_mismatch"},
        {"reused", with([](auto& s) { s.start_starboard->observation_id = "p"; }), "lines_selection_observation_reused"},
    };
    for (const Case& c : cases) {
        auto r = sanitize_selection(c.s);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
    }
    // Relies on the reuse case being last in the table. A row added after it would change which
    // message is compared.
    EXPECT_EQ(sanitize_selection(cases.back().s).error().message, "Start Port and Starboard must use different observations.");

    LineSelection ok = full_start();
    ok.start_time = entry("start_signal", std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt);
    // The save time is rounded with halves away from zero, and NaN becomes 0. This is milder than
    // for the time of an entry, where a non-finite value refuses the whole selection.
    for (auto [in, out] : std::vector<std::pair<double, double>>{{12.5, 13}, {-12.5, -13}, {NAN, 0}}) {
        ok.saved_at_ms = in;
        auto r = sanitize_selection(ok);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->saved_at_ms, out);
    }
    // Two ends without ids pass, even with equal values, and make a complete line.
    LineSelection twins = LineSelection::default_selection();
    twins.start_port = entry("start_line_end", "port", 1);
    twins.start_starboard = entry("start_line_end", "starboard", 1);
    EXPECT_TRUE(sanitize_selection(twins));
    EXPECT_TRUE(line_pair_complete(twins.start_port, twins.start_starboard, "start_line_end"));
    // The kind must match the line asked for, so the same two entries are complete as a start line
    // but not as a finish line.
    EXPECT_FALSE(line_pair_complete(twins.start_port, twins.start_starboard, "finish_line_end"));
}

TEST(LineSelectionTest, Statuses) {
    LineSelection s = LineSelection::default_selection();
    s.start_port = entry("start_line_end", "port", 1);
    s.finish_starboard = entry("finish_line_end", "starboard", 1);
    // Each line gives one status, start before finish: set, not set, or the name of the missing
    // side. The absent start time is not mentioned.
    EXPECT_EQ(selection_statuses(s), (std::vector<std::string>{"Start line missing Starboard.", "Finish line missing Port."}));
    EXPECT_EQ(selection_statuses(full_start()), (std::vector<std::string>{"Start line set.", "Finish line not set."}));
}

TEST(RaceLinesTest, FromSelectionAndBack) {
    LineSelection s = full_start();
    s.revision = 9;
    // The race start is rounded to whole milliseconds, so 500.4 becomes 500, and a save time that
    // is not a number becomes 0. The completeness flags are worked out from the ends present.
    RaceLines r = RaceLines::from_selection(s, 500.4, NAN);
    EXPECT_EQ(r.race_start_time, 500.0);
    EXPECT_EQ(r.saved_at_ms, 0.0);
    EXPECT_TRUE(r.start_complete);
    EXPECT_FALSE(r.finish_complete);
    EXPECT_TRUE(race_lines_consistent(r));
    // The half is rounded away from zero for negative times too, so -0.5 gives -1.
    EXPECT_EQ(RaceLines::from_selection(s, -0.5, 2.5).race_start_time, -1.0);

    // An empty start time comes back from the race start; a non-finite start leaves it empty.
    LineSelection back = r.as_selection();
    ASSERT_TRUE(back.start_time);
    EXPECT_EQ(back.start_time->value.kind, "start_signal");
    EXPECT_EQ(back.start_time->value.ts_ms, 500.0);
    EXPECT_FALSE(back.start_time->observation_id);
    // The revision 9 of the first selection is not kept in the race lines, so the one built back
    // starts at 0.
    EXPECT_EQ(back.revision, 0u);
    r.race_start_time = NAN;
    EXPECT_FALSE(r.as_selection().start_time);

    // Serialise then parse gives an equal record.
    RaceLines stored = RaceLines::from_selection(s, 500, 42);
    // A finish end and a start time are added so that the round trip covers filled and empty
    // slots, and an entry without a position. The flags still agree, since one finish end does not
    // make a complete line.
    stored.finish_port = entry("finish_line_end", "port", 2000, "fp", 44.5, -2.5);
    stored.start_time = entry("start_signal", std::nullopt, 499, "g", std::nullopt, std::nullopt);
    auto parsed = parse_race_lines(stored.serialize());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, stored);
}

TEST(RaceLinesTest, ConsistencyFailures) {
    RaceLines good = RaceLines::from_selection(full_start(), 500, 0);
    // Each record is written out and read back, so these cases test the check made on stored text
    // and not just the check on a record in memory.
    auto refused = [](RaceLines r) { return !parse_race_lines(r.serialize()); };
    RaceLines flags = good;
    // Both start ends are present, so a flag that says otherwise contradicts the record. The
    // stored flag is compared with the ends rather than taken as given.
    flags.start_complete = false;
    EXPECT_TRUE(refused(flags));
    RaceLines reused = good;
    reused.start_starboard->observation_id = "p";
    EXPECT_TRUE(refused(reused));
    RaceLines wrong_slot = good;
    wrong_slot.start_port->value.side = "starboard";
    // The flag is lowered along with the wrong side so that it agrees with the now incomplete
    // line. The refusal then comes from the misplaced end and not from the flag.
    wrong_slot.start_complete = false;
    EXPECT_TRUE(refused(wrong_slot));
    RaceLines contract = good;
    contract.contract_version = 2;
    EXPECT_TRUE(refused(contract));
    RaceLines nan_start = good;
    nan_start.race_start_time = NAN;  // written as null, which the reader refuses or reads as NaN
    EXPECT_FALSE(race_lines_consistent(nan_start));
    EXPECT_TRUE(refused(nan_start));
    // The unchanged record must pass. Without this, the refusals above would prove little, since a
    // reader that refuses everything would satisfy them.
    EXPECT_FALSE(refused(good));
}

TEST(RaceLinesTest, LegacySynthesisAndSignature) {
    // The port position 0/0 is taken as not recorded, so that end stays empty while the starboard
    // one is built. Its time comes from the race start, rounded from 1000.6 to 1001.
    auto r = synthesize_legacy_race_lines(1000.6, 0.0, 0.0, 45.0, -3.0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->start_port);
    ASSERT_TRUE(r->start_starboard);
    EXPECT_EQ(r->start_starboard->value.ts_ms, 1001.0);
    EXPECT_FALSE(r->start_complete);
    EXPECT_TRUE(race_lines_consistent(*r));
    // Without a usable race start there is no time to give the ends, so the result is empty even
    // though all positions are good.
    EXPECT_FALSE(synthesize_legacy_race_lines(NAN, 1.0, 1.0, 1.0, 1.0));
    EXPECT_FALSE(synthesize_legacy_race_lines(std::nullopt, 1.0, 1.0, 1.0, 1.0));
    EXPECT_TRUE(synthesize_legacy_race_lines(5, 1.0, 1.0, 1.0, 2.0)->start_complete);

    RaceLines one = RaceLines::from_selection(LineSelection::default_selection(), 500, 0);
    one.start_port = entry("start_line_end", "port", 500, "o1", 0.0005, 0.00025);
    // The race start comes first, then the five slots, with a dash for an empty one. Coordinates
    // are in millionths of a degree: 0.0005 becomes 500 and 0.00025 becomes 250.
    EXPECT_EQ(race_lines_signature(one), "500|start_line_end:port:500:500:250|-|-|-|-");
    RaceLines other = one;
    // Observation id, note and save time do not enter the signature, so two files with the same
    // lines match even if these details differ.
    other.start_port->observation_id = "o2";
    other.start_port->value.note = "n";
    other.saved_at_ms = 99;
    EXPECT_EQ(race_lines_signature(other), race_lines_signature(one));
    // The time -1.5 rounds to -2, the missing latitude is written as 0, and the missing side
    // leaves its field empty between two colons.
    other.start_time = entry("start_signal", std::nullopt, -1.5, std::nullopt, std::nullopt, -2.0);
    EXPECT_EQ(race_lines_signature(other), "500|start_line_end:port:500:500:250|-|start_signal::-2:0:-2000000|-|-");
}

// Races built with equal arguments agree with each other, and another port latitude makes them
// differ. The source tests use this to form matching and conflicting groups.
RaceLines race(double start, double port_lat) {
    LineSelection s = full_start();
    s.start_port->value.lat = port_lat;
    return RaceLines::from_selection(s, start, 0);
}

TEST(EffectiveSelectionTest, Sources) {
    LineSelection persisted = LineSelection::default_selection();
    persisted.finish_port = entry("finish_line_end", "port", 7);
    RaceLines unusable = race(500, 45.0);
    // Makes the record contradict itself, because both start ends are there but the flag denies
    // it. Such a record cannot supply a selection.
    unusable.start_complete = false;

    auto e = resolve_effective_selection(std::nullopt, {race(500, 45), race(500, 45)}, persisted);
    EXPECT_EQ(e.selection_source, "embedded_race_majority");
    EXPECT_FALSE(e.selection_conflict);
    EXPECT_EQ(e.selection, race(500, 45).as_selection());

    // Two different races with one vote each have no majority. The conflict is reported with both
    // groups tied, and the persisted selection is used in the meantime.
    e = resolve_effective_selection(std::nullopt, {race(500, 45), race(500, 46)}, persisted);
    EXPECT_EQ(e.selection_source, "conflict");
    ASSERT_TRUE(e.selection_conflict);
    EXPECT_EQ(e.selection_conflict->candidate_count, 2u);
    EXPECT_EQ(e.selection_conflict->tied_cluster_count, 2u);
    EXPECT_EQ(e.selection_conflict->message,
              "Open race files contain conflicting Lines snapshots; choose the line ends manually.");
    EXPECT_EQ(e.selection, persisted);

    // Two agreeing races out of three files are a majority, even with the unusable one counted in
    // the total.
    e = resolve_effective_selection(std::nullopt, {race(500, 45), unusable, race(500, 45)}, std::nullopt);
    EXPECT_EQ(e.selection_source, "embedded_race_majority");

    // The unusable file counts in the total but backs no group, so the good one has one of two and
    // misses the majority. That is why a conflict can be reported with a single group. With
    // nothing persisted, the default selection applies.
    e = resolve_effective_selection(std::nullopt, {race(500, 45), unusable}, std::nullopt);
    EXPECT_EQ(e.selection_source, "conflict");
    EXPECT_EQ(e.selection_conflict->tied_cluster_count, 1u);
    EXPECT_EQ(e.selection, LineSelection::default_selection());

    // With no usable race at all there is nothing to disagree about, so the persisted selection is
    // used without a conflict.
    e = resolve_effective_selection(std::nullopt, {unusable}, persisted);
    EXPECT_EQ(e.selection_source, "persisted");
    EXPECT_FALSE(e.selection_conflict);
    EXPECT_EQ(e.selection, persisted);

    LineSelection bad = persisted;
    bad.contract_version = 3;
    // A session selection that fails its check is passed over instead of raising an error. Nothing
    // else is there to use, so the source reads "persisted" with the default selection.
    e = resolve_effective_selection(bad, {}, std::nullopt);
    EXPECT_EQ(e.selection_source, "persisted");
    EXPECT_EQ(e.selection, LineSelection::default_selection());
    // A valid session selection comes before the race files.
    e = resolve_effective_selection(persisted, {race(500, 45)}, std::nullopt);
    EXPECT_EQ(e.selection_source, "session");
}

TEST(LinesQueryTest, ChecksAndMatching) {
    LinesQuery q = LinesQuery::all();
    EXPECT_TRUE(validate_lines_query(q));
    // The refused sizes 0 and 201 lie just outside the range of 1 to 200.
    for (uint64_t size : {uint64_t{0}, uint64_t{201}}) {
        LinesQuery b = q;
        b.page_size = size;
        EXPECT_EQ(validate_lines_query(b).error().code, "lines_query_page_size");
    }
    LinesQuery inf = q;
    inf.utc_ranges = {{0, INFINITY}};
    EXPECT_EQ(validate_lines_query(inf).error().code, "lines_query_time_range");
    LinesQuery name = q;
    name.contract_name = "TillerwiseLinesQuery2";
    EXPECT_EQ(validate_lines_query(name).error().message, "Unsupported Lines query contract.");

    LineObservation gun = manual_signal(kUuidA, 1000);
    LinesQuery f = q;
    // The filter text goes through the same token form as a kind, so " Start Signal " finds
    // start_signal.
    f.kinds = {" Start Signal "};
    EXPECT_TRUE(observation_matches_query(gun, f));
    // A start signal has no side, so a filter by side leaves it out even though its kind matches.
    f.sides = {"port"};
    EXPECT_FALSE(observation_matches_query(gun, f));
    LinesQuery days = q;
    days.all_history = false;
    // The range is given backwards and still matches, so its ends are put in order first. The time
    // 1000 sits exactly on the lower end, which counts as inside.
    days.utc_ranges = {{2000, 1000}};
    EXPECT_TRUE(observation_matches_query(gun, days));
    days.utc_ranges = {{1001, 2000}};
    EXPECT_FALSE(observation_matches_query(gun, days));
    // With all history on, the ranges are ignored, and the signal that was just outside matches
    // again.
    days.all_history = true;
    EXPECT_TRUE(observation_matches_query(gun, days));
}

TEST(NearestStartTest, PicksAndSummary) {
    const double anchor = 1000000;
    LinesQuery q = LinesQuery::all();
    LineSelection start = LineSelection::default_selection();
    start.finish_port = entry("finish_line_end", "port", 5);
    // This old start time and the finish end above show what the call touches: the start slots are
    // filled anew and the finish slots are kept.
    start.start_time = entry("start_signal", std::nullopt, 1);

    // The default-built query is invalid too, but the anchor is checked first. The next line gives
    // a good anchor, and then the query error appears.
    EXPECT_EQ(use_nearest_start({}, LinesQuery{}, start, NAN, 0).error().code, "lines_nearest_anchor");
    EXPECT_EQ(use_nearest_start({}, LinesQuery{}, start, anchor, 0).error().code, "lines_query_contract");

    // This lies exactly on the anchor and would be the nearest of all, but a tombstoned
    // observation is not picked.
    LineObservation hidden = manual_port("00000000-0000-4000-8000-000000000001", anchor);
    hidden.tombstone = true;
    // The two port ends are equally far from the anchor, 10,000 ms before and after, and the first
    // one listed does not win. The signal is 300,000 ms away, which is still inside the window.
    std::vector<LineObservation> obs = {manual_port(kUuidB, anchor - 10000), manual_port(kUuidA, anchor + 10000), hidden,
                                        manual_signal(kUuidC, anchor - 300000)};
    auto r = use_nearest_start(obs, q, start, anchor, 7.5);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->selection.start_port);
    EXPECT_EQ(r->selection.start_port->observation_id, kUuidA);
    ASSERT_TRUE(r->selection.start_time);
    EXPECT_EQ(r->selection.start_time->observation_id, kUuidC);
    EXPECT_FALSE(r->selection.start_starboard);
    EXPECT_EQ(r->selection.finish_port, start.finish_port);
    // The result is a new revision, one above that of the selection passed in, and its save time
    // is rounded from 7.5 to 8.
    EXPECT_EQ(r->selection.revision, 1u);
    EXPECT_EQ(r->selection.saved_at_ms, 8.0);
    EXPECT_EQ(r->summary, (std::vector<std::string>{"Start Starboard was not found in the displayed days."}));

    // The same signal 300,001 ms from the anchor is out of the window.
    r = use_nearest_start(obs, q, start, anchor + 1, 0);
    ASSERT_TRUE(r);
    // The selection passed in had a start time, so the empty slot shows that an old value is
    // cleared when no signal is near enough.
    EXPECT_FALSE(r->selection.start_time);
    EXPECT_EQ(r->summary.back(), "No Start Time was within the five-minute snap window of the range start.");

    LinesQuery days = q;
    days.all_history = false;
    days.utc_ranges = {{0, 10}};
    // The query covers the first 10 ms, which leaves out each of the observations. The port,
    // starboard and start time slots each add a line to the summary, and the call still succeeds.
    r = use_nearest_start(obs, days, start, anchor, 0);
    EXPECT_FALSE(r->selection.start_port);
    EXPECT_EQ(r->summary.size(), 3u);
}

}  // namespace
}  // namespace tillerwise::core::lines
