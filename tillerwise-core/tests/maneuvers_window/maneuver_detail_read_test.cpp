// The paged maneuver detail read: its checks in order, paging, types, time bounds for events and
// for intervals, the interval items and datasets of any shape.

#include "../chart_window/graph_fixture.hpp"
#include "json/record.hpp"
#include "windows/maneuvers_window/detail_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace model;
using namespace windows;
namespace {

// 25 tacks at 1000 ms apart (every fifth without a window start, the last without a maneuver
// end), one gybe at 7000 ms, and three candidate diagnostics.
json::Value detail_dataset() {
    json::Array events;
    for (int i = 0; i < 25; ++i) {
        json::Value e = json::Value::object();
        e.set("type", json::Value::string("tack"));
        e.set("eventTs", json::Value::floating(1000.0 * i));
        // Tacks 0, 5, 10, 15 and 20 lack the key altogether. The interval tests depend on the ones
        // at 5000 and 10000.
        if (i % 5 != 0) e.set("windowStartTs", json::Value::floating(1000.0 * i - 400));
        e.set("windowEndTs", json::Value::floating(1000.0 * i + 400));
        e.set("maneuverStartTs", json::Value::floating(1000.0 * i - 200));
        if (i != 24) e.set("maneuverEndTs", json::Value::floating(1000.0 * i + 200));
        e.set("values", *json::parse(R"({"lossm":1})"));
        events.push_back(std::move(e));
    }
    // The gybe has neither `eventTs` nor a window, so it is found only through `htwTs` and its
    // maneuver bounds. It stands after all the tacks, which keeps the tack at 1000 * i at index i.
    events.push_back(*json::parse(R"({"type":"gybe","htwTs":7000,"maneuverStartTs":6900,"maneuverEndTs":7100})"));
    json::Value d = json::Value::object();
    d.set("events", json::Value::array(std::move(events)));
    // These entries carry no times, so a read with a time bound cannot be expected to find them.
    d.set("candidateDiagnostics", *json::parse(R"([{"type":"tack"},{"type":"gybe"},{"type":"tack"}])"));
    return d;
}

// A session with one log, along with the handle, identity and revision that a read request must
// repeat to be accepted.
struct DetailFixture {
    CoreSession session;
    uint64_t handle = 0;
    std::string identity;
    uint64_t revision = 0;
};

DetailFixture fixture(std::optional<json::Value> data) {
    auto snapshot = testing::chart_snapshot({testing::chart_log("a", {0, 1000}, {})});
    snapshot.logs[0].auxiliary_state.maneuver_data = std::move(data);
    // The session is restored first and the other three values are read back from it, since a
    // request must match what the session itself holds.
    DetailFixture f{testing::restore(std::move(snapshot))};
    f.handle = f.session.handle_order()[0];
    f.identity = f.session.log(f.handle)->handle_text;
    f.revision = f.session.log(f.handle)->maneuver_revision;
    return f;
}

// Builds a request that passes every check for a known kind. Types, time bounds, offset and limit
// keep their defaults, so a test sets only what it is about.
ManeuverDetailReadRequest detail_request(const DetailFixture& f, std::string kind = "events") {
    ManeuverDetailReadRequest r;
    r.contract_name = std::string(kManeuverDetailReadRequestContract);
    r.contract_version = 1;
    r.log_handle = f.handle;
    r.resident_identity = f.identity;
    r.maneuver_revision = f.revision;
    r.kind = std::move(kind);
    return r;
}

// A refused read marks the test as failed but returns an empty result, so the remaining checks
// still run.
ManeuverDetailReadResult read(const DetailFixture& f, const ManeuverDetailReadRequest& r) {
    auto result = read_maneuver_detail_v1(f.session, r);
    EXPECT_TRUE(result) << (result ? "" : result.error().code);
    return result ? std::move(*result) : ManeuverDetailReadResult{};
}

// Joins code and message into one string, so a single comparison covers both.
std::string refusal(const DetailFixture& f, const ManeuverDetailReadRequest& r) {
    auto result = read_maneuver_detail_v1(f.session, r);
    return result ? std::string("ok") : result.error().code + ": " + result.error().message;
}

// The request starts with several faults, and they are put right one at a time. As the later
// faults are still present, each refusal shows which check comes first: log, staleness, time
// range, types, then kind.
TEST(ManeuverDetailRead, ChecksInOrder) {
    const DetailFixture f = fixture(detail_dataset());
    ManeuverDetailReadRequest r = detail_request(f, "nope");
    r.types = {" "};
    r.log_handle = 999;
    EXPECT_EQ(refusal(f, r), "maneuver_detail_log: Unknown maneuver log handle");
    r.log_handle = f.handle;
    // The unary plus turns each lambda into a plain function pointer. Without it the four lambdas
    // have different types and the list has no common type to loop over.
    for (auto stale : {+[](ManeuverDetailReadRequest& q) { q.maneuver_revision += 1; },
                       +[](ManeuverDetailReadRequest& q) { q.contract_version = 2; },
                       +[](ManeuverDetailReadRequest& q) { q.resident_identity += " "; },
                       +[](ManeuverDetailReadRequest& q) { q.contract_name = "x"; }}) {
        ManeuverDetailReadRequest q = r;
        stale(q);
        EXPECT_EQ(refusal(f, q), "maneuver_detail_stale: Maneuver detail read identity or revision is stale");
    }
    // The bad bounds go into a copy, so `r` stays without bounds for the type and kind checks
    // below.
    ManeuverDetailReadRequest bounds = r;
    bounds.from_ts_ms = 5;
    bounds.to_ts_ms = 4;
    EXPECT_EQ(refusal(f, bounds), "maneuver_detail_range: Maneuver detail time bounds must be finite and ordered");
    // A single bound is checked too: the upper one is removed and the infinite lower one is still
    // refused.
    bounds.from_ts_ms = std::numeric_limits<double>::infinity();
    bounds.to_ts_ms.reset();
    EXPECT_EQ(refusal(f, bounds), "maneuver_detail_range: Maneuver detail time bounds must be finite and ordered");
    EXPECT_EQ(refusal(f, r), "maneuver_detail_types: Maneuver detail types must be non-empty");
    // A padded name is not blank, so it passes the type check and the unknown kind is reported
    // next.
    r.types = {" tack"};
    EXPECT_EQ(refusal(f, r), "maneuver_detail_kind: Unsupported maneuver detail kind");
    r.kind = "events";
    EXPECT_EQ(read(f, r).total, 0u);  // types compare untrimmed
}

TEST(ManeuverDetailRead, Paging) {
    const DetailFixture f = fixture(detail_dataset());
    ManeuverDetailReadRequest r = detail_request(f);
    r.types = {"tack"};
    struct Case {
        uint64_t offset, limit, items;
        std::optional<uint64_t> next;
    };
    // With 25 tacks, offset 20 and limit 10 leave 5 items and no next page, while offset 10 fills
    // its page and points to 20. A limit of 0 does not mean an empty page, and an offset past the
    // end gives no items but still the full total.
    for (const Case c : {Case{20, 10, 5, std::nullopt}, Case{10, 10, 10, 20}, Case{0, 0, 25, std::nullopt},
                         Case{30, 5, 0, std::nullopt}, Case{3, 50000, 22, std::nullopt}}) {
        r.offset = c.offset;
        r.limit = c.limit;
        const ManeuverDetailReadResult page = read(f, r);
        EXPECT_EQ(page.total, 25u);
        EXPECT_EQ(page.items.size(), c.items) << c.offset << "/" << c.limit;
        EXPECT_EQ(page.next_offset, c.next) << c.offset << "/" << c.limit;
    }
    r.offset = 10;
    r.limit = 1;
    const ManeuverDetailReadResult one = read(f, r);
    // The event comes back unchanged, with all its members. Index 10 works on both sides because
    // the tacks come first in the dataset.
    EXPECT_EQ(one.items[0], detail_dataset().find("events")->as_array()[10]);
    EXPECT_EQ(one.log_handle, f.handle);
    EXPECT_EQ(one.resident_identity, f.identity);
    EXPECT_EQ(one.kind, "events");
}

TEST(ManeuverDetailRead, PagesAreCappedAtTenThousand) {
    // There must be more events than the cap of 10000, or the capped page could not be told from a
    // complete one.
    json::Array many(12000, *json::parse(R"({"type":"tack","eventTs":1})"));
    json::Value d = json::Value::object();
    d.set("events", json::Value::array(std::move(many)));
    const DetailFixture f = fixture(std::move(d));
    ManeuverDetailReadRequest r = detail_request(f);
    // No limit has been set here, so this is the default page size.
    EXPECT_EQ(read(f, r).items.size(), 1000u);
    r.limit = 50000;
    const ManeuverDetailReadResult page = read(f, r);
    EXPECT_EQ(page.items.size(), 10000u);
    // The next offset follows from the items returned, not from the 50000 asked for, so a caller
    // who continues there skips nothing.
    EXPECT_EQ(page.next_offset, 10000u);
}

TEST(ManeuverDetailRead, TimeBoundsOfEventsAndIntervals) {
    const DetailFixture f = fixture(detail_dataset());
    ManeuverDetailReadRequest r = detail_request(f);
    // Equal bounds are valid and both ends are included, so a single instant can be queried.
    r.from_ts_ms = 7000;
    r.to_ts_ms = 7000;
    const ManeuverDetailReadResult events = read(f, r);
    ASSERT_EQ(events.total, 2u);  // the tack at 7000 and the gybe by its htwTs
    EXPECT_EQ(events.items[1].find("type")->as_string(), "gybe");

    r.kind = "intervals";
    r.from_ts_ms = 10250;
    r.to_ts_ms = 10250;
    // An interval counts when it overlaps the bounds. The tack at 11000 starts its window only at
    // 10600, so it stays out.
    const ManeuverDetailReadResult windows = read(f, r);
    ASSERT_EQ(windows.total, 1u);  // only the tack at 10000 reaches 10250 (window end 10400)
    // Interval items are built anew with six fixed keys: `values` is dropped, and the missing
    // window start appears as null instead of being left out.
    EXPECT_EQ(json::encode_text(windows.items[0]),
              R"({"eventTs":10000.0,"maneuverEndTs":10200.0,"maneuverStartTs":9800.0,"type":"tack",)"
              R"("windowEndTs":10400.0,"windowStartTs":null})");
    r.from_ts_ms = 4850;  // the tack at 5000 has no window start: its maneuver start 4800 counts
    r.to_ts_ms = 4850;
    // The tack at 4000 ended its window at 4400, so only the one at 5000 remains. Falling back to
    // its `eventTs` instead of the maneuver start would find nothing.
    EXPECT_EQ(read(f, r).total, 1u);
    r.from_ts_ms.reset();
    r.to_ts_ms.reset();
    r.types = {"tack"};
    // Index 24 is the last tack, the one without a maneuver end.
    r.offset = 24;
    const ManeuverDetailReadResult last = read(f, r);
    ASSERT_EQ(last.items.size(), 1u);
    EXPECT_TRUE(last.items[0].find("maneuverEndTs")->is_null());
    r.types = {"gybe"};
    r.offset = 0;
    EXPECT_EQ(read(f, r).total, 1u);  // without a window the maneuver bounds count
}

TEST(ManeuverDetailRead, DatasetsOfAnyShape) {
    const DetailFixture diagnostics = fixture(detail_dataset());
    ManeuverDetailReadRequest r = detail_request(diagnostics, "diagnostics");
    r.types = {"tack"};
    // Diagnostics are filtered by type like events: two of the three entries are tacks.
    EXPECT_EQ(read(diagnostics, r).total, 2u);
    // These stand for wrong types at each level: the dataset itself, the lists inside it, and the
    // entries of a list.
    for (const char* shape : {"null", "[]", R"({"events":{},"candidateDiagnostics":7})",
                              R"({"events":[1,"x",null,{"type":3}]})"}) {
        const DetailFixture f = fixture(*json::parse(shape));
        for (const char* kind : {"events", "intervals", "diagnostics"}) {
            ManeuverDetailReadRequest q = detail_request(f, kind);
            // With a lower bound nothing may match, as no entry has a usable time. Without bounds,
            // below, the test asks only that the read succeeds and leaves the total open.
            q.from_ts_ms = 0;
            EXPECT_EQ(read(f, q).total, 0u) << shape << " " << kind;
            q.from_ts_ms.reset();
            EXPECT_TRUE(read_maneuver_detail_v1(f.session, q)) << shape << " " << kind;
        }
    }
    // Here the log has no dataset at all, as opposed to the JSON null above, and the read still
    // succeeds with nothing in it.
    const DetailFixture bare = fixture(std::nullopt);
    EXPECT_EQ(read(bare, detail_request(bare, "events")).total, 0u);
}

}  // namespace
}  // namespace tillerwise::core::session
