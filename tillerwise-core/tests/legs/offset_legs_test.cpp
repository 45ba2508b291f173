/*
 * Checks how an offset leg between the windward mark and the offset mark is accepted or refused,
 * and what follows from that. The helpers build records, passages and episodes that belong
 * together by log id, race key and row number. decide_offset_legs takes them with a mode and a
 * minimum distance in boat lengths, rewrites the leg kinds of the records when it accepts, and
 * returns a decision for each episode. Those decisions then settle the windward visits that were
 * still pending and supply the searches of the overlay request.
 */
#include "legs/offset_legs.hpp"

#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::legs {
namespace {

namespace om = offset_marks;

// The first half of the rows is upwind (1) and the rest downwind (-1), the same in both series:
// with 20 rows, 0 to 9 and 10 to 19. The default race key equals that of episode(), which the two
// need to be matched.
LegSourceRecord boat(std::string log_id, std::size_t rows, std::string klass = "49er", std::string race_key = "3") {
    LegSourceRecord r;
    r.log_id = std::move(log_id);
    r.race_key = std::move(race_key);
    r.sailing_class = std::move(klass);
    r.leg_kind.assign(rows, 1.0);
    r.upwindleg.assign(rows, 1.0);
    for (std::size_t i = rows / 2; i < rows; ++i) r.leg_kind[i] = r.upwindleg[i] = -1.0;
    return r;
}

// Crossing times follow from the row at one row a second, so row 10 is at 10000 ms. A crossing
// that is not given stays unset, while the pivot is always there.
om::Passage passage(std::string log_id, uint64_t pivot, std::optional<uint64_t> start, std::optional<uint64_t> end) {
    om::Passage p;
    p.log_id = std::move(log_id);
    p.pivot_index = pivot;
    if (start) p.start = om::Crossing{static_cast<double>(*start) * 1000.0, *start, false, 1.0};
    if (end) p.end = om::Crossing{static_cast<double>(*end) * 1000.0, *end, false, 1.0};
    return p;
}

// Marks `distance_m` apart along x.
om::Episode episode(double distance_m, std::string presence, std::vector<om::Passage> passages,
                    std::string race_key = "3") {
    // The windward mark sits at the origin, so the distance between the marks is exactly
    // distance_m.
    om::Episode e;
    e.id = "ep-1";
    e.race_key = std::move(race_key);
    e.center_ts = 5000.0;
    e.ww_mark = {0.0, 0.0, "estimated", 2.0};
    e.offset_mark = {distance_m, 0.0, "estimated", 2.0};
    e.presence = std::move(presence);
    // The count has to be read before the passages are moved from on the next line. It counts
    // passages, so two by one boat count as two.
    e.boat_count = passages.size();
    e.passages = std::move(passages);
    return e;
}

// The cases also fix which reason wins. Mode "on" overrides the minimum length and missing offset
// evidence, but not missing ordered crossings. An uncertain estimate keeps its own reason even
// when "on" also had to override the length. The minimum itself is refused: 3.0 lengths are 21 m,
// and 21 / 7 is not above 3.
TEST(OffsetLegs, DecisionReasonsAndRowRewrites) {
    // Distances in boat lengths; unknown classes make the reference length 7 m.
    struct Case {
        const char* mode;
        double distance_m;  // in units of the reference length when `in_lengths`
        const char* presence;
        // Whether both boats cross the start before the end; the passages below are built from it.
        bool ordered;
        const char* reason;
        bool applied;
    } cases[] = {
        {"auto", 10.0, "Detected", true, "included", true},
        {"auto", 10.0, "Uncertain", true, "uncertain_estimate_included", true},
        {"on", 1.0, "Detected", true, "on_overrode_minimum_length", true},
        {"on", 10.0, "No offset evidence", true, "included", true},
        {"on", 1.0, "Uncertain", true, "uncertain_estimate_included", true},
        {"auto", 2.9, "Detected", true, "at_or_below_minimum_length", false},
        {"auto", 3.0, "Detected", true, "at_or_below_minimum_length", false},
        {"auto", 10.0, "No offset evidence", true, "clear_no_offset_evidence", false},
        {"auto", 10.0, "Detected", false, "ordered_crossings_unavailable", false},
        {"on", 10.0, "Detected", false, "ordered_crossings_unavailable", false},
        {"off", 10.0, "Detected", true, "mode_off", false},
    };
    for (const Case& c : cases) {
        std::vector<LegSourceRecord> records = {boat("a", 20, "Mystery"), boat("b", 20, "Mystery")};
        // Unknown classes: reference length 7 m with the fallback.
        const double distance = c.distance_m * 7.0;
        // In the unordered form boat a starts and ends on row 13, and boat b has no start at all,
        // so neither gives a start before an end. In the ordered form b's pivot 12 lies after its
        // end 11, which shows that the pivot need not fall between the crossings.
        std::vector<om::Passage> passages = {c.ordered ? passage("a", 8, 10, 13) : passage("a", 8, 13, 13),
                                             passage("b", 12, c.ordered ? std::optional<uint64_t>(9) : std::nullopt, 11)};
        std::vector<om::Episode> episodes = {episode(distance, c.presence, passages)};
        const auto decisions = decide_offset_legs(records, episodes, c.mode, 3.0);
        ASSERT_EQ(decisions.size(), 1u);
        const OffsetDecision& d = decisions[0];
        EXPECT_EQ(d.reason, c.reason) << c.mode << " " << c.distance_m << " " << c.presence;
        EXPECT_EQ(d.applied, c.applied) << c.reason;
        // The outcome is also written back to the caller's episode, not only to the returned
        // decision.
        EXPECT_EQ(episodes[0].applied, c.applied);
        // This flag follows the presence alone and is set whether or not the leg is applied.
        EXPECT_EQ(d.uncertain, std::string(c.presence) == "Uncertain");
        EXPECT_DOUBLE_EQ(d.reference_boat_length_m, 7.0);
        EXPECT_TRUE(d.reference_length_fallback);
        // The length was multiplied by 7 and divided again, so a value such as 2.9 may come back
        // with a rounding error.
        EXPECT_NEAR(d.distance_bl, c.distance_m, 1e-12);
        // The text is cut from the last "result=" to its end, so the comparison also fails if
        // anything follows the reason.
        EXPECT_EQ(d.episode.evidence.back().substr(d.episode.evidence.back().rfind("result=")),
                  std::string("result=") + c.reason);
        if (!c.applied) {
            // A refused episode must leave the kinds exactly as boat() made them. The class given
            // here makes no difference to them.
            EXPECT_EQ(records[0].leg_kind, boat("a", 20).leg_kind) << c.reason;
            continue;
        }
        // Boat a: pivot 8 before the start crossing 10: rows 8..9 upwind, 10..12 offset, 13 downwind.
        std::vector<double> kinds_a = boat("a", 20).leg_kind;
        std::vector<double> up_a = kinds_a;
        // Rows 8 and 9 are upwind already and row 13 is downwind already, so only rows 10 to 12
        // really change. The assignments spell out what the rewrite gives around the offset leg.
        for (int i : {8, 9}) kinds_a[i] = up_a[i] = 1.0;
        // An offset row is 3 in leg_kind but 2 in upwindleg. The start row 10 belongs to the leg
        // and the end row 13 does not.
        for (int i : {10, 11, 12}) {
            kinds_a[i] = 3.0;
            up_a[i] = 2.0;
        }
        kinds_a[13] = up_a[13] = -1.0;
        EXPECT_EQ(records[0].leg_kind, kinds_a) << c.reason;
        EXPECT_EQ(records[0].upwindleg, up_a) << c.reason;
        if (c.ordered) {
            // Boat b: pivot 12 after the end crossing 11: rows 9..10 offset, 11 (and the pivot row
            // before it) downwind.
            std::vector<double> kinds_b = boat("b", 20).leg_kind;
            std::vector<double> up_b = kinds_b;
            // The same half-open range, from 9 up to but not including 11. Row 9 was upwind and
            // row 10 downwind before, so the leg replaces kinds on both sides of the boat's own
            // turn.
            for (int i : {9, 10}) {
                kinds_b[i] = 3.0;
                up_b[i] = 2.0;
            }
            kinds_b[11] = up_b[11] = -1.0;
            EXPECT_EQ(records[1].leg_kind, kinds_b);
            EXPECT_EQ(records[1].upwindleg, up_b);
        }
    }
}

TEST(OffsetLegs, ReferenceLengthMedianAndEvidenceText) {
    // No boat of the episode among the records: 7 m without the fallback note.
    std::vector<LegSourceRecord> records = {boat("a", 10, "Mystery", "9")};
    // The passage names log "a" as the record does, but the race keys "3" and "9" differ, so the
    // record does not count as a boat of this episode. 20 m / 7 m is 2.857 lengths, written as
    // 2.86 and below the minimum of 3.
    std::vector<om::Episode> episodes = {episode(20.0, "Detected", {passage("a", 2, 3, 5)})};
    auto decisions = decide_offset_legs(records, episodes, "auto", 3.0);
    EXPECT_DOUBLE_EQ(decisions[0].reference_boat_length_m, 7.0);
    EXPECT_FALSE(decisions[0].reference_length_fallback);
    EXPECT_NEAR(decisions[0].distance_bl, 20.0 / 7.0, 1e-12);
    EXPECT_EQ(decisions[0].reason, "at_or_below_minimum_length");
    EXPECT_EQ(decisions[0].episode.evidence.back(),
              "Offset decision mode=auto; distance 20.0 m (2.86 BL); minimum 3.00 BL; reference boat length 7.00 m; "
              "result=at_or_below_minimum_length");
    // The same 2.857 lengths are accepted once the mode is "on".
    decisions = decide_offset_legs(records, episodes, "on", 3.0);
    EXPECT_EQ(decisions[0].reason, "on_overrode_minimum_length");

    // An unknown class among the boats adds the fallback note.
    records = {boat("a", 10, "Mystery")};
    episodes = {episode(20.0, "Detected", {passage("a", 2, 3, 5)})};
    decisions = decide_offset_legs(records, episodes, "auto", 3.0);
    // The note stands between the reference length and the result, so the search text includes a
    // piece of both.
    EXPECT_NE(decisions[0].episode.evidence.back().find("m (7 m fallback used for one or more unknown classes); result="),
              std::string::npos);
}

// A visit is settled by a decision that has a passage of the same log with the same pivot row.
// Pivot 6 against 7 is no match and leaves the visit unresolved, just as having no decision does.
TEST(OffsetLegs, PendingVisitsSettled) {
    auto visit = [](std::map<std::string, uint64_t> pivots) {
        WindwardArrangementDecision v;
        v.arrangement = "pending-offset";
        v.pivots = std::move(pivots);
        return v;
    };
    // Each decision has one passage, log "a" with pivot 7, whatever boat count is given. That lets
    // the cases vary the count alone.
    auto decision = [](std::string reason, bool applied, uint64_t boats) {
        OffsetDecision d;
        d.reason = std::move(reason);
        d.applied = applied;
        d.episode.boat_count = boats;
        d.episode.passages = {passage("a", 7, 8, 9)};
        return d;
    };
    struct Case {
        const char* mode;
        std::vector<OffsetDecision> decisions;
        // Pivot row of the visit for each log id.
        std::map<std::string, uint64_t> pivots;
        const char* arrangement;
        bool unresolved;
        const char* source;
        bool offset_applied;
    } cases[] = {
        {"auto", {decision("included", true, 2)}, {{"a", 7}}, "offset", false, "", true},
        {"auto", {}, {{"a", 7}}, "single", true, "offset-evidence-unresolved", false},
        {"auto", {decision("included", true, 2)}, {{"a", 6}}, "single", true, "offset-evidence-unresolved", false},
        {"auto", {decision("clear_no_offset_evidence", false, 2)}, {{"a", 7}}, "single", false, "fleet-no-offset-evidence", false},
        {"auto", {decision("clear_no_offset_evidence", false, 1)}, {{"a", 7}}, "single", true, "offset-evidence-unresolved", false},
        {"on", {decision("ordered_crossings_unavailable", false, 2)}, {{"a", 7}}, "offset", true, "manual-offset-unresolved", false},
    };
    // Missing offset evidence settles a visit as "single" only when two boats support it; with one
    // boat the arrangement is the same but stays unresolved. In mode "on" an offset that was not
    // applied is still reported as "offset", marked unresolved.
    for (const Case& c : cases) {
        std::vector<WindwardArrangementDecision> visits = {visit(c.pivots)};
        WindwardArrangementDecision single;
        single.arrangement = "single";
        visits.push_back(single);
        resolve_pending_offset_visits(visits, c.decisions, c.mode);
        EXPECT_EQ(visits[0].arrangement, c.arrangement) << c.source;
        EXPECT_EQ(visits[0].unresolved, c.unresolved) << c.source;
        EXPECT_EQ(visits[0].source, c.source);
        EXPECT_EQ(visits[0].offset_applied, c.offset_applied);
        EXPECT_EQ(visits[0].evidence.size(), 1u);
        EXPECT_TRUE(visits[1].evidence.empty());  // settled visits stay as they are
    }
}

TEST(OffsetLegs, OverlayPerLog) {
    std::vector<LegSourceRecord> records = {boat("a", 20, "Mystery"), boat("b", 20, "Mystery")};
    // 70 m is 10 lengths of 7 m, well above the minimum, so both episodes are applied. Log "a"
    // passes twice in the first one, to show that it still gets a single search.
    std::vector<om::Episode> episodes = {
        episode(70.0, "Detected", {passage("a", 8, 10, 13), passage("a", 15, 16, 18)}),
        episode(70.0, "Detected", {passage("b", 8, 10, 13)}),
    };
    // episode() gives every episode the id "ep-1", so the second must be renamed before the
    // decisions are made, or the two could not be told apart.
    episodes[1].id = "ep-2";
    const auto decisions = decide_offset_legs(records, episodes, "auto", 3.0);
    const auto for_a = offset_searches_for_log(decisions, "a");
    ASSERT_EQ(for_a.size(), 1u);
    EXPECT_EQ(for_a[0]->episode_id, "ep-1");
    const auto request = offset_leg_overlay_request(4, "a", for_a);
    EXPECT_EQ(request.command, "setWindAnnotations");
    EXPECT_EQ(request.log_handle, 4u);
    // This stops the test before the lines below dereference the annotations.
    ASSERT_TRUE(request.wind_annotations && request.wind_annotations->size() == 1);
    EXPECT_EQ((*request.wind_annotations)[0].key, "offsetLegOverlay");
    const json::Value& overlay = (*request.wind_annotations)[0].value;
    const json::Value& search = overlay.find("searches")->as_array().at(0);
    // The first passage of this log, the episode's fields and the decision's.
    EXPECT_EQ(search.find("passage")->find("pivotIndex")->as_unsigned(), 8u);
    EXPECT_EQ(search.find("algorithm")->as_string(), "joint_offset_v1");
    EXPECT_EQ(search.find("source")->as_string(), "shared_o_mark");
    EXPECT_EQ(search.find("clusterKey")->as_string(), "ep-1");
    EXPECT_EQ(search.find("pair")->as_string(), "ep-1");
    EXPECT_EQ(search.find("clusterTs")->to_double(), 5000.0);
    EXPECT_EQ(search.find("oMark")->find("x")->to_double(), 70.0);
    EXPECT_EQ(search.find("decisionReason")->as_string(), "included");
    EXPECT_EQ(search.find("mode")->as_string(), "auto");
    EXPECT_TRUE(search.find("applied")->as_bool());
    // "raceKey" is written once though the episode holds it too.
    std::size_t race_keys = 0;
    // The members are counted one by one because a lookup by key would not reveal a second entry
    // of the same name.
    for (const auto& [key, value] : search.members()) race_keys += key == "raceKey";
    EXPECT_EQ(race_keys, 1u);
    EXPECT_TRUE(offset_searches_for_log(decisions, "z").empty());
    // A log without searches still gets an annotation, whose value is an empty list rather than
    // nothing.
    const auto empty = offset_leg_overlay_request(5, "z", {});
    EXPECT_EQ(json::to_text((*empty.wind_annotations)[0].value), R"({"searches":[]})");
}

}  // namespace
}  // namespace tillerwise::core::legs
