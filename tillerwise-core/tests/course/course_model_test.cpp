// Course visits by family, validation, incompatible edits, propagation and the passage search
// on synthetic tracks.

#include "course/model.hpp"
#include "course_track_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::course {
namespace {

using testing::at;
using testing::sail;

// Builds small courses and synthetic boat tracks, then checks the course model from the visit list
// through to the passage found at a visit. A course starts as default_course with a few members
// replaced, and course_visits turns it into ordered visits whose ids, such as windward:1, key the
// positions and passages that the validation and edit tests fill in. The passage tests need no
// course: they join a hand-made Visit to a Geometry and a track drawn by sail, with the wind from
// 0. The tests share no state and can run in any order.
log_metadata::Course make(std::string family, uint32_t laps, std::string finish, std::string top = "mark",
            std::string bottom = "gate") {
    log_metadata::Course c = default_course();
    c.family = std::move(family);
    c.laps = laps;
    c.finish = std::move(finish);
    c.top = std::move(top);
    c.bottom = std::move(bottom);
    return c;
}

// Flattens the visit list to one string of label, kind and incoming leg, so "Start line prestart"
// is the label Start, the kind line and the leg prestart. An error comes back as its own text,
// which lets a single string comparison cover both success and refusal.
std::string describe(const log_metadata::Course& c) {
    auto visits = course_visits(c);
    if (!visits) return visits.error();
    std::string out;
    for (const auto& v : *visits) {
        if (!out.empty()) out += " | ";
        out += v.label + " " + v.kind + " " + v.incoming;
    }
    return out;
}

// Leaves the second member empty and the evidence blank, so the result is a one-point geometry.
// Used for a gate or a line, it stands for a placement with one end still missing.
log_metadata::Geometry mark_at(log_metadata::Point a, std::string status = "confirmed", double radius = 30) {
    return log_metadata::Geometry{a, std::nullopt, std::move(status), radius, ""};
}

TEST(CourseVisitsTest, SequencesOfEveryFamily) {
    log_metadata::Course offsets = make("ww-lw", 3, "downwind", "offset", "mark");
    // Only lap 2 loses its offset, so the expected list goes from Windward Visit 2 straight to
    // Leeward Visit 2 while laps 1 and 3 keep theirs.
    offsets.removed_offsets = {2};
    // The finish decides how the last lap ends. With ww-lw, two laps and a downwind finish give
    // two windward visits but one leeward visit, because the last run ends at the finish; a reach
    // finish keeps the last leeward visit, and one lap with an upwind finish has nothing between
    // start and finish.
    struct Case {
        log_metadata::Course course;
        std::string expected;
    } cases[] = {
        {make("ww-lw", 2, "downwind"),
         "Start line prestart | Windward Visit 1 mark upwind | Leeward gate Visit 1 gate downwind | "
         "Windward Visit 2 mark upwind | Finish line downwind"},
        {make("ww-lw", 1, "upwind"), "Start line prestart | Finish line upwind"},
        {make("ww-lw", 1, "reach", "gate", "mark"),
         "Start line prestart | Windward Visit 1 gate upwind | Leeward Visit 1 mark downwind | Finish line reach"},
        {offsets,
         "Start line prestart | Windward Visit 1 mark upwind | Offset Visit 1 mark offset | "
         "Leeward Visit 1 mark downwind | Windward Visit 2 mark upwind | Leeward Visit 2 mark downwind | "
         "Windward Visit 3 mark upwind | Offset Visit 3 mark offset | Finish line downwind"},
        {make("outer", 2, "reach"),
         "Start line prestart | Mark 1 Visit 1 mark upwind | Mark 2 Visit 1 mark reach | Gate 3 Visit 1 gate downwind | "
         "Mark 2 Visit 2 mark upwind | Gate 3 Visit 2 gate downwind | Finish line reach"},
        {make("outer", 1, "upwind"), "Start line prestart | Mark 1 Visit 1 mark upwind | Finish line upwind"},
        {make("inner", 1, "upwind"), "Start line prestart | Finish line upwind"},
        {make("inner", 2, "downwind"),
         "Start line prestart | Mark 1 Visit 1 mark upwind | Gate 4 Visit 1 gate downwind | Mark 1 Visit 2 mark upwind | "
         "Gate 4 Visit 2 gate downwind | Finish line downwind"},
        {make("inner", 1, "reach"),
         "Start line prestart | Mark 1 Visit 1 mark upwind | Mark 2 Visit 1 mark reach | "
         "Mark 3 Visit 1 mark downwind | Finish line reach"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.course), c.expected);

    auto ids = course_visits(offsets);
    ASSERT_TRUE(ids);
    EXPECT_EQ((*ids)[2].id, "offset:1");
    // The number in an id is the lap, not a running count: the second offset in the list is
    // offset:3 because lap 2 has none.
    EXPECT_EQ((*ids)[7].id, "offset:3");
    EXPECT_EQ((*ids)[8].id, "finish:1");
}

TEST(CourseVisitsTest, UnsupportedCourses) {
    log_metadata::Course v2 = default_course();
    v2.version = 2;
    // The dash between 1 and 12 is U+2013, and the comparison is exact, so a plain hyphen here
    // would not match.
    const std::string message = "Choose a supported course, 1\u201312 laps and finish.";
    // Each course departs from a supported one in a single respect: version, laps on either side
    // of 1 to 12, family, finish, top or bottom. A row that broke two rules would no longer show
    // which one was enforced.
    for (const log_metadata::Course& c : {v2, make("ww-lw", 0, "downwind"), make("ww-lw", 13, "downwind"),
                            make("triangle", 2, "downwind"), make("ww-lw", 2, "beat"),
                            make("ww-lw", 2, "downwind", "spreader"), make("ww-lw", 2, "downwind", "mark", "offset"),
                            make("outer", 2, "reach", "line")}) {
        EXPECT_EQ(describe(c), message) << c.family << " " << c.laps << " " << c.finish << " " << c.top;
        // Validation has to refuse with the same text as the visit list, even though these courses
        // carry no positions or passages added here.
        auto status = validate_course(c);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), message);
    }
    // Twelve laps is the upper edge and still accepted. The first five letters are enough, since
    // the refusal text begins with "Choose".
    EXPECT_EQ(describe(make("ww-lw", 12, "downwind")).substr(0, 5), "Start");
}

TEST(CourseValidateTest, MessagesInCheckOrder) {
    const log_metadata::Point a = at(0, 0);
    auto with_position = [&](std::string id, log_metadata::Geometry g) {
        log_metadata::Course c = default_course();
        c.positions[std::move(id)] = std::move(g);
        return c;
    };
    log_metadata::Geometry gate{at(0, 0), at(40, 0), "confirmed", 10, ""};
    // The ends are half a metre apart and count as the same point, while the 40 m gate above
    // passes.
    log_metadata::Geometry close_gate{at(0, 0), at(0.5, 0), "confirmed", 10, ""};
    log_metadata::Geometry far_lat = mark_at(log_metadata::Point{90.5, 10});
    log_metadata::Course order = default_course();
    // Equal times are refused as well as reversed ones, so passages must strictly increase along
    // the course.
    order.passages["boat"] = {{"windward:1", 100}, {"leeward:1", 100}};
    log_metadata::Course backwards = default_course();
    backwards.passages["boat"] = {{"windward:1", 200}, {"windward:2", 150}};
    log_metadata::Course nan_time = default_course();
    // There is no second passage to compare with here, so the NaN has to be refused on its own
    // account; a plain less-than test between neighbours would miss it.
    nan_time.passages["boat"] = {{"windward:1", std::nan("")}};
    log_metadata::Course unknown_passage = default_course();
    // The times rise from 100 to 300, which leaves the visit id as the only reason for refusal:
    // the default course has no third windward visit.
    unknown_passage.passages["boat"] = {{"windward:1", 100}, {"windward:3", 300}};
    // A line may be placed by one end only, and its start and finish may still carry passage
    // times.
    log_metadata::Course line_one_member = with_position("start:1", mark_at(a));
    line_one_member.passages["boat"] = {{"start:1", 1}, {"finish:1", 9}};

    // The radius rows pin an inclusive range: 1 and 500 pass, 0.99 and 500.01 do not. The same
    // two-member geometry is refused at windward:1, a single mark, and accepted at leeward:1, a
    // gate.
    struct Case {
        log_metadata::Course course;
        std::string expected;
    } cases[] = {
        {default_course(), "ok"},
        {with_position("windward:1", mark_at(a, "confirmed", 1)), "ok"},
        {with_position("windward:1", mark_at(a, "recorded", 500)), "ok"},
        {with_position("windward:1", mark_at(a, "confirmed", 0.99)), "Invalid visit geometry."},
        {with_position("windward:1", mark_at(a, "confirmed", 500.01)), "Invalid visit geometry."},
        {with_position("windward:1", mark_at(a, "surveyed")), "Invalid visit geometry."},
        {with_position("windward:1", mark_at(a, "confirmed", std::nan(""))), "Invalid visit geometry."},
        {with_position("windward:1", far_lat), "Invalid visit geometry."},
        {with_position("windward:3", mark_at(a)), "Positions reference an incompatible visit; reconcile edits first."},
        {with_position("windward:1", gate), "A single mark has one position."},
        {with_position("leeward:1", gate), "ok"},
        {with_position("leeward:1", close_gate), "Gate/line members must be distinct."},
        {line_one_member, "ok"},
        {order, "Boat passage corrections must stay in course order."},
        {backwards, "Boat passage corrections must stay in course order."},
        {nan_time, "Boat passage corrections must stay in course order."},
        {unknown_passage, "Passages reference incompatible visits; reconcile edits first."},
    };
    for (const auto& c : cases) {
        auto status = validate_course(c.course);
        EXPECT_EQ(status ? std::string("ok") : status.error(), c.expected);
    }
}

TEST(CourseEditsTest, IncompatibleEditsAndPropagation) {
    log_metadata::Course three = make("ww-lw", 3, "downwind", "mark", "gate");
    three.positions["windward:3"] = mark_at(at(0, 500));
    three.positions["windward:1"] = mark_at(at(0, 500));
    // Going from three laps to two removes windward:3 but keeps windward:1, so only the position
    // on the vanished visit is reported.
    auto dropped = incompatible_edits(three, make("ww-lw", 2, "downwind"));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, std::vector<std::string>{"windward:3"});

    log_metadata::Course finish_edit = make("ww-lw", 2, "downwind");
    finish_edit.passages["boat"] = {{"finish:1", 5000}};
    finish_edit.automatic_passages["boat"] = {{"windward:1", 100}};
    // The id finish:1 exists in both courses, yet its passage is reported because the leg into the
    // finish changes from downwind to reach. Matching ids alone would therefore not be enough to
    // keep an edit.
    EXPECT_EQ(*incompatible_edits(finish_edit, make("ww-lw", 2, "reach")), std::vector<std::string>{"finish:1"});
    EXPECT_TRUE(incompatible_edits(finish_edit, make("ww-lw", 2, "downwind"))->empty());
    // An unsupported target course gives an error, not an empty list, so a caller can tell
    // "nothing to drop" from "cannot compare".
    EXPECT_FALSE(incompatible_edits(finish_edit, make("ww-lw", 0, "downwind")));

    log_metadata::Course c = make("ww-lw", 3, "downwind");
    log_metadata::Geometry g = mark_at(at(3, 700), "recorded", 25);
    // The evidence text, radius and status all differ from the mark_at defaults, so the equality
    // checks below show that the whole geometry is copied and not just the point.
    g.evidence = "buoy";
    c.positions["windward:1"] = g;
    c.positions["windward:2"] = mark_at(at(0, 0));
    // Propagation runs forward to later visits of the same mark. It overwrites the position
    // already at windward:2, fills the empty windward:3, and returns the ids it wrote in course
    // order.
    auto replaced = propagate_position(c, "windward:1");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, (std::vector<std::string>{"windward:2", "windward:3"}));
    EXPECT_EQ(c.positions.at("windward:2"), g);
    EXPECT_EQ(c.positions.at("windward:3"), g);
    // The last windward visit has nothing after it, which is a success with an empty list.
    EXPECT_TRUE(propagate_position(c, "windward:3")->empty());

    log_metadata::Course before = make("ww-lw", 3, "downwind");
    log_metadata::Course unchanged = before;
    // The visit leeward:1 belongs to the course but has no position to copy, whereas leeward:7
    // does not exist; the two cases have separate messages. Neither failure may alter the course,
    // hence the comparison with the copy taken before.
    EXPECT_EQ(propagate_position(unchanged, "leeward:1").error(), "Place this visit first");
    EXPECT_EQ(propagate_position(unchanged, "leeward:7").error(), "Unknown visit");
    EXPECT_EQ(unchanged, before);
}

TEST(CourseDistanceTest, LocalPlane) {
    log_metadata::Point p = at(0, 0), q = at(300, 400);
    EXPECT_EQ(distance(p, p), 0.0);
    EXPECT_NEAR(distance(p, q), 500.0, 1e-6);
    // The cosine at q's latitude: not quite symmetric.
    EXPECT_NEAR(distance(q, p), 500.0, 0.05);
    // At 400 m further north, 300 m of easting measures about 0.02 m shorter, which moves the 500
    // m result by about 0.01 m. That fits the 0.05 tolerance above but still makes the two
    // directions unequal.
    EXPECT_NE(distance(q, p), distance(p, q));
}

// A boat sailing north (upwind, wind from 0) that turns around the mark at the origin.
std::vector<TrackSample> rounding(double side) {
    // With side 1 the boat goes up 10 m east of the mark, crosses ahead of it and returns on the
    // west, leaving it to port. With side -1 the path is mirrored and the mark is left to
    // starboard.
    return sail({{side * 10, -150}, {side * 10, 0}, {side * 10 - side * 10, 10}, {-side * 10, 0}, {-side * 10, -150}});
}

BoatPassage search(const Visit& v, const log_metadata::Geometry& g, const std::vector<TrackSample>& track,
                   std::optional<double> confirmed = std::nullopt, double from = 0, double to = 1e15) {
    // The default time bounds are wide enough to exclude nothing on these tracks, so only the
    // geometry and the turn decide the outcome.
    return passage(v, &g, track, confirmed, from, to, 0.0);
}

TEST(CoursePassageTest, SingleMarkRoundings) {
    const Visit windward = Visit::make("windward", 1, "mark", "upwind", "Windward");
    const log_metadata::Geometry mark = mark_at(at(0, 0));

    BoatPassage port = search(windward, mark, rounding(1));
    ASSERT_EQ(port.candidates.size(), 1u);
    ASSERT_TRUE(port.ts);
    EXPECT_EQ(port.status, "confirmed");
    EXPECT_EQ(port.issue, "Telemetry passage constrained by visit geometry and approach/departure.");
    // The status of a found passage follows the status of the mark's geometry, so an estimated
    // mark cannot yield a confirmed passage.
    EXPECT_EQ(search(windward, mark_at(at(0, 0), "estimated"), rounding(1)).status, "estimated");

    const std::string none =
        "No unambiguous passage in the available recording. Place/correct the visit or confirm this boat's passage.";
    // The path is the port rounding mirrored, with equal distances and an equal turn, so the side
    // alone makes it fail.
    BoatPassage starboard = search(windward, mark, rounding(-1));
    EXPECT_TRUE(starboard.candidates.empty());
    EXPECT_EQ(starboard.issue, none);
    EXPECT_EQ(starboard.status, "review-needed");
    // A 25-degree bend past the mark.
    BoatPassage shallow = search(windward, mark, sail({{10, -150}, {10, 0}, {10 - 150 * std::sin(0.436), 150 * std::cos(0.436)}}));
    EXPECT_TRUE(shallow.candidates.empty());

    // A gap of 0 gives the second track's first sample the same time as the first track's last
    // one, with a jump of about 20 m between them. The search must still find both roundings.
    auto twice = testing::joined(rounding(1), rounding(1), 0);
    // A tight loop back round the mark: the apices are about 25 s apart.
    auto loop = sail({{10, -60}, {10, 0}, {0, 10}, {-10, 0}, {-10, -40}, {10, -40}, {10, 0}, {0, 10}, {-10, 0}, {-10, -60}});
    BoatPassage two = search(windward, mark, loop);
    ASSERT_EQ(two.candidates.size(), 2u) << two.issue;
    // From one apex to the next the boat sails about 14 + 40 + 20 + 40 + 14 = 128 m, or 25.7 s at
    // 5 m/s. Two fits leave ts empty, because the search does not choose between them.
    EXPECT_GT(two.candidates[1] - two.candidates[0], 20000.0);
    EXPECT_LT(two.candidates[1] - two.candidates[0], 30000.0);
    EXPECT_FALSE(two.ts);
    EXPECT_EQ(two.issue, "Several passages fit. Review candidates for this boat.");
    EXPECT_EQ(search(windward, mark, twice).candidates.size(), 2u);
}

TEST(CoursePassageTest, RecordingStepsAroundTheMark) {
    const Visit windward = Visit::make("windward", 1, "mark", "upwind", "Windward");
    const log_metadata::Geometry mark = mark_at(at(0, 0), "confirmed", 60);
    // Samples 10 s apart are still joined, and one more millisecond breaks the track. At 5 m/s the
    // spacing is 50 m against 50.005 m, so the shape is practically the same and the time gap
    // alone decides; the 60 m radius leaves room for such sparse samples.
    for (auto [step, found] : {std::pair{10000.0, true}, std::pair{10001.0, false}}) {
        auto track = sail({{10, -600}, {10, 0}, {0, 10}, {-10, 0}, {-10, -600}}, 5.0, 0, step);
        EXPECT_EQ(!search(windward, mark, track).candidates.empty(), found) << step;
    }
}

TEST(CoursePassageTest, ConfirmedTimesAgainstTheEvidence) {
    const Visit windward = Visit::make("windward", 1, "mark", "upwind", "Windward");
    const log_metadata::Geometry mark = mark_at(at(0, 0));
    // All samples share one position, so nothing here can pass as a rounding and only the times
    // matter. The gaps are 1 s and 12 s.
    std::vector<TrackSample> track = {{45, 10, 1000}, {45, 10, 2000}, {45, 10, 14000}};
    const std::string outside = "Confirmed passage is outside available ordered recording evidence.";
    struct Case {
        double t, from, to;
        bool inside;
    } cases[] = {{1500, 0, 1e9, true}, {1000, 1000, 2000, true}, {2000, 0, 1e9, true},
                 {1500, 1600, 1e9, false}, {8000, 0, 1e9, false}, {500, 0, 1e9, false}};
    for (const auto& c : cases) {
        // A confirmed time needs no geometry, hence the null pointer. It must lie within the
        // bounds, ends included, and be covered by the recording: 1500 falls between close
        // samples, while 8000 falls in the 12 s gap and 500 comes before the first sample.
        BoatPassage p = passage(windward, nullptr, track, c.t, c.from, c.to, 0);
        EXPECT_EQ(p.ts.has_value(), c.inside) << c.t;
        EXPECT_EQ(p.status, c.inside ? "confirmed" : "review-needed");
        EXPECT_EQ(p.issue, c.inside ? "Boat-specific confirmed passage." : outside);
    }
    EXPECT_EQ(passage(windward, nullptr, track, std::nullopt, 0, 1e9, 0).issue, "Missing position. Place this visit.");
    const Visit gate = Visit::make("leeward", 1, "gate", "downwind", "Leeward gate");
    EXPECT_EQ(passage(gate, &mark, track, std::nullopt, 0, 1e9, 0).issue,
              "The second gate/line member is missing. One-sided turns cannot locate it.");
    // Two samples are too few to show an approach and a departure, even though both sit exactly on
    // the mark.
    EXPECT_TRUE(search(windward, mark, {track[0], track[1]}).candidates.empty());
}

TEST(CoursePassageTest, GateMembersAndLines) {
    // Leeward gate across the course at north 0 from east -20 (a) to east 20 (b); wind from
    // the north, so the boat sails south through it and turns back north.
    const Visit gate = Visit::make("leeward", 1, "gate", "downwind", "Leeward gate");
    const log_metadata::Geometry g{at(-20, 0), at(20, 0), "confirmed", 10, ""};
    // The boat goes south at east 10 and returns at east 30, so its turn encloses the b end at
    // east 20. The next track mirrors this around a, which turns the other way, so a gate accepts
    // either direction.
    BoatPassage around_b = search(gate, g, sail({{10, 150}, {10, -10}, {30, -10}, {30, 150}}));
    ASSERT_TRUE(around_b.ts) << around_b.issue;
    EXPECT_EQ(around_b.gate_member, "b");
    EXPECT_EQ(search(gate, g, sail({{-10, 150}, {-10, -10}, {-30, -10}, {-30, 150}})).gate_member, "a");
    BoatPassage onwards = search(gate, g, sail({{10, 150}, {10, -400}, {30, -400}, {30, 150}}));
    EXPECT_FALSE(onwards.ts);
    // This boat also passes through the gate, but it turns about 400 m further south. Crossing
    // between the members is not enough without a turn near one of them.
    EXPECT_TRUE(onwards.candidates.empty());

    // The tracks cross at the middle, 50 m from either end and far beyond the 10 m radius, so a
    // line is judged by the crossing and not by closeness to a member.
    const log_metadata::Geometry line{at(-50, 0), at(50, 0), "recorded", 10, ""};
    auto southward = sail({{0, 100}, {0, -100}});
    auto northward = sail({{0, -100}, {0, 100}});
    Visit downwind_finish = Visit::make("finish", 1, "line", "downwind", "");
    Visit reach_finish = Visit::make("finish", 1, "line", "reach", "");
    EXPECT_TRUE(search(downwind_finish, line, southward).ts);
    // A downwind finish only counts when crossed southward, away from the wind; a reach finish
    // counts both ways.
    EXPECT_FALSE(search(downwind_finish, line, northward).ts);
    EXPECT_TRUE(search(reach_finish, line, southward).ts);
    EXPECT_TRUE(search(reach_finish, line, northward).ts);
    BoatPassage crossing = search(downwind_finish, line, southward);
    // 100 m from the start at 5 m/s.
    EXPECT_NEAR(*crossing.ts - southward.front().ts, 20000.0, 1.0);
    EXPECT_FALSE(crossing.gate_member);
}

}  // namespace
}  // namespace tillerwise::core::course
