// Imported observations from the logs' metadata and the RaceSense canonical line ends.

#include "lines_fixture.hpp"
#include "portable_state_fixture.hpp"
#include "session/lines/imported.hpp"
#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tillerwise::core::lines {
namespace {

using core::testing::generated_snapshot;
using core::testing::LogShape;
using core::testing::metadata_for;
using core::testing::restore;

// Builds a bare log for the functions that read only one log, with no session to restore. The id
// goes into both the log and its metadata, so it is copied, not moved.
model::ResidentLeanLog log_with(std::string id, std::string members) {
    model::ResidentLeanLog log;
    log.log_id = id;
    log.metadata = metadata_for(id, members);
    return log;
}

// A session of the given logs, each with its extra metadata members.
model::CoreSession session_of(const std::vector<std::pair<std::string, std::string>>& logs) {
    // The ids are gathered first because the snapshot is generated from them. Its logs are then
    // matched by index, so metadata i must belong to id i.
    std::vector<std::string> ids;
    for (const auto& l : logs) ids.push_back(l.first);
    LogShape shape;
    shape.rows = 4;
    shape.value_columns = 1;
    shape.extras = false;
    auto snapshot = generated_snapshot(ids, shape);
    for (std::size_t i = 0; i < logs.size(); ++i) snapshot.logs[i].metadata = metadata_for(logs[i].first, logs[i].second);
    return restore(std::move(snapshot));
}

TEST(ImportedLinesTest, LogOrigin) {
    struct Case {
        std::string members;
        std::string family;
        std::string asset;
    };
    // The rows show precedence as well as mapping. The SailGP flag beats a file source of vtk, and
    // a metadata signature beats the file name as asset. The file name is trimmed, and with
    // neither of them the asset falls back to the log id, here "x".
    for (const Case& c : std::vector<Case>{
             {R"(,"fileSource":"Velocitek VTK")", "vtk", "x"},
             {R"(,"sourceType":"RaceSense","originalFileName":" f.vkx ")", "vkx", "f.vkx"},
             {R"(,"sw2MetadataSignature":"sig","originalFileName":"f")", "unknown", "sig"},
             {R"(,"isSailGpCsv":true,"fileSource":"vtk")", "sailgp", "x"},
             {R"(,"fileSource":"Vakaros_API|vkx")", "vakaros_api", "x"},
             {R"(,"fileSource":"Expedition")", "expedition", "x"},
             {R"(,"sourceType":"TF35")", "tf35", "x"},
         }) {
        EXPECT_EQ(session::log_origin(log_with("x", c.members)), (std::pair{c.family, c.asset})) << c.members;
    }
    // Either the sailing class or the log name can mark a vtk log as a mark. The last case has the
    // same class as the first but family vkx, and is refused.
    EXPECT_TRUE(session::is_mark_log(log_with("m", R"(,"fileSource":"vtk","sailingClass":"RaceSense Mark")")));
    EXPECT_TRUE(session::is_mark_log(log_with("m", R"(,"fileSource":"vtk","logName":"Velocitek Marks")")));
    EXPECT_FALSE(session::is_mark_log(log_with("m", R"(,"fileSource":"vkx","sailingClass":"RaceSense Mark")")));
}

TEST(ImportedLinesTest, LegacyFieldsAndStartSets) {
    // Log a has only a port position and b repeats its fields with the SailGP flag. Log c mixes
    // usable entries with ones to be skipped: an event without a time, a string among the events
    // and a raceSense value that is not a list.
    auto s = session_of({{"a", R"(,"raceStartTime":1000000,"portStartLat":45,"portStartLon":-3,"teamName":" Crew ")"},
                         {"b", R"(,"isSailGpCsv":true,"raceStartTime":1000000,"portStartLat":45,"portStartLon":-3)"},
                         {"c", R"(,"importedStartEvents":{"defaultStartSet":{"startTime":2000000,"sourceMode":"Line Set",)"
                               R"("port":{"lat":45,"lon":-3},"startReference":{"lat":45.5,"lon":-3.5}},)"
                               R"("events":[{"type":"finish_port"},"junk",{"eventType":"finish_stbd","tsMs":3000000,"lat":44,"lon":-2}],)"
                               R"("raceSense":"not a list"})"}});
    auto r = session::collect_imported_observations(s);
    ASSERT_TRUE(r) << r.error()[0].code;
    // The map points into *r, so r has to outlive it. Keys join log id and legacy type, as in
    // "a:port_end". Looking up a missing key with [] would insert a null pointer, hence the count
    // checks before each group of reads.
    std::map<std::string, const LineObservation*> by;
    for (const auto& o : *r) by[o.source_log_id + ":" + legacy_event_type_for(o.kind, o.side)] = &o;
    // Log a gives a port end and a gun, c gives a port end, a gun and a finish starboard, and b
    // gives nothing: 2 + 3 + 0.
    EXPECT_EQ(r->size(), 5u);
    ASSERT_TRUE(by.count("a:port_end") && by.count("a:start_time"));
    EXPECT_FALSE(by.count("a:stbd_end"));
    EXPECT_EQ(by["a:port_end"]->participant_name, "Crew");
    EXPECT_EQ(by["a:port_end"]->source_mode, "legacy_start_metadata");
    // The identity is the family and asset of the log's origin joined by a colon; with no source
    // fields and no file name that is "unknown" and the log id.
    EXPECT_EQ(by["a:port_end"]->source_identity, "unknown:a");
    EXPECT_EQ(by["a:port_end"]->revision, 1u);
    ASSERT_TRUE(by.count("c:port_end") && by.count("c:start_time") && by.count("c:finish_stbd"));
    // The port object has no time of its own and takes the set's startTime.
    EXPECT_EQ(by["c:port_end"]->ts_ms, 2000000.0);
    EXPECT_EQ(by["c:port_end"]->source_mode, "line_set");
    // The gun's position comes from startReference, not from the port at 45.
    EXPECT_EQ(by["c:start_time"]->lat, 45.5);

    // An unknown type word with a usable time fails the whole collection.
    auto bad = session_of({{"a", R"(,"importedStartEvents":{"events":[{"type":"finish","ts":5}]})"}});
    auto f = session::collect_imported_observations(bad);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error()[0].code, "lines_import_type");
    EXPECT_EQ(f.error()[0].message, "Imported Line observation type is unsupported.");
    // A port object with a time but no coordinates fails too.
    auto nopos = session_of({{"a", R"(,"importedStartEvents":{"lineSets":[{"port":{"ts":5}}]})"}});
    EXPECT_EQ(session::collect_imported_observations(nopos).error()[0].code, "lines_observation_location");
    // Without any time a start set gives nothing.
    auto none = session_of({{"a", R"(,"importedStartEvents":{"lineSets":[{"port":{"lat":1,"lon":1}}]})"}});
    EXPECT_TRUE(session::collect_imported_observations(none)->empty());
}

TEST(ImportedLinesTest, MarkLogsAndRevisions) {
    // One set yields two observations, a gun at 5000 and a starboard end at 4000, which explains
    // the sizes of 2 below.
    const std::string set = R"(,"importedStartEvents":{"raceSense":[{"startTime":5000,"stbd":{"ts":4000,"lat":45,"lon":-3}}]})";
    const std::string boat = R"(,"fileSource":"Velocitek VTK","originalFileName":"race.vtk")" + set;
    const std::string mark = R"(,"fileSource":"vtk","sailingClass":"RaceSense Mark","originalFileName":"race.vtk")" + set;
    // Boat and mark share family vtk and asset race.vtk, so their observations collide. The boat's
    // copies stay, at revision 2, whereas the mark log opened alone still supplies its own at
    // revision 1.
    auto both = session::collect_imported_observations(session_of({{"boat", boat}, {"mark", mark}}));
    ASSERT_TRUE(both);
    ASSERT_EQ(both->size(), 2u);
    for (const auto& o : *both) {
        EXPECT_EQ(o.source_log_id, "boat");
        EXPECT_EQ(o.revision, 2u);
    }
    auto alone = session::collect_imported_observations(session_of({{"mark", mark}}));
    ASSERT_TRUE(alone);
    ASSERT_EQ(alone->size(), 2u);
    EXPECT_EQ(alone->front().revision, 1u);
    // Two logs of one family and asset holding the same set give one observation per id.
    const std::string same = R"(,"originalFileName":"one.csv")" + set;
    auto twice = session::collect_imported_observations(session_of({{"a", same}, {"b", same}}));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->size(), 2u);
}

// Makes a RaceSense report as one log would supply it. The log id and the asset are separate
// arguments because guns and line ends are paired by log while the identity is built from the
// asset. The normalized result is dereferenced unchecked, so the arguments must form a valid
// observation.
LineObservation rs(std::string log, std::string asset, std::string kind, std::optional<std::string> side, double ts,
                   double lat = 45.0) {
    LineObservation o = testing::imported_end("vkx:" + asset, std::move(kind), std::move(side), ts, lat, -3.0);
    // A report without a side is a gun and carries no position; this has to be cleared before
    // normalizing.
    if (!o.side) o.lat = o.lon = std::nullopt;
    o.source_log_id = std::move(log);
    o.source_asset_id = std::move(asset);
    o.source_mode = "racesense";
    return *normalize_observation(o);
}

// Both guns round to second 60, so the boats compete for one start. The L1 port is 1,200 ms from
// its gun and the L2 port 800 ms, which makes L2 the winner. The differing latitudes show whose
// values were taken.
std::vector<LineObservation> two_boats() {
    return {rs("L1", "a1", "start_signal", std::nullopt, 60000), rs("L1", "a1", "start_line_end", "port", 58800, 45.1),
            rs("L2", "a2", "start_signal", std::nullopt, 60200), rs("L2", "a2", "start_line_end", "port", 59400, 45.2)};
}

TEST(RaceSenseTest, CanonicalWinnersAndIdempotence) {
    LineObservation plain = testing::imported_end("other", "start_line_end", "port", 1);
    plain = *normalize_observation(plain);
    std::vector<LineObservation> imported = two_boats();
    imported.push_back(plain);
    auto first = session::derive_racesense_canonical(imported, {}, 0);
    ASSERT_TRUE(first);
    // Five observations go in and three come out: one canonical port, one canonical gun and the
    // unrelated plain one. The four raw reports are folded into the canonical pair.
    ASSERT_EQ(first->size(), 3u);
    const LineObservation* port = nullptr;
    const LineObservation* gun = nullptr;
    for (const auto& o : *first) {
        if (o.source_mode == "racesense_canonical" && o.side) port = &o;
        if (o.source_mode == "racesense_canonical" && !o.side) gun = &o;
    }
    ASSERT_TRUE(port && gun);
    // The identity holds the rounded start second instead of a log or asset, so later reports of
    // the same start reach the same observation.
    EXPECT_EQ(port->source_identity, "vkx:racesense:gun:60");
    EXPECT_EQ(port->ts_ms, 59400.0);
    EXPECT_EQ(port->lat, 45.2);
    EXPECT_EQ(gun->source_log_id, "L2");

    // A second pass over the merged result returns it unchanged and hides nothing.
    auto second = session::derive_racesense_canonical(imported, *first, 5000);
    ASSERT_TRUE(second);
    // The later clock value of 5000 must not show up anywhere: an unchanged canonical observation
    // keeps its revision and update time.
    EXPECT_EQ(*second, *first);

    // Without RaceSense observations the imported list comes back as it is.
    auto none = session::derive_racesense_canonical({plain}, {plain}, 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::vector<LineObservation>{plain});
}

TEST(RaceSenseTest, FreshReportsAndSupersededCopies) {
    auto first = session::derive_racesense_canonical(two_boats(), {}, 0);
    ASSERT_TRUE(first);
    // A fresh report closer to its gun replaces the canonical values under the same id.
    std::vector<LineObservation> fresh = {rs("L3", "a3", "start_signal", std::nullopt, 60000),
                                          rs("L3", "a3", "start_line_end", "port", 59900, 45.3)};
    // The stored state holds the canonical pair plus one raw report that the canonical port
    // already covers. The fresh port is 100 ms from its gun against the stored 800 ms.
    std::vector<LineObservation> existing = *first;
    LineObservation raw = two_boats()[3];  // a stored raw report of L2
    existing.push_back(raw);
    auto r = session::derive_racesense_canonical(fresh, existing, 7000.4);
    ASSERT_TRUE(r);
    const LineObservation* port = nullptr;
    const LineObservation* hidden = nullptr;
    for (const auto& o : *r) {
        if (o.source_mode == "racesense_canonical" && o.side) port = &o;
        if (o.tombstone) hidden = &o;
    }
    ASSERT_TRUE(port);
    // The first result has no other observation with a side, so this finds its canonical port.
    const LineObservation* stored_port = nullptr;
    for (const auto& o : *first) {
        if (o.side) stored_port = &o;
    }
    EXPECT_EQ(port->id, stored_port->id);
    EXPECT_EQ(port->ts_ms, 59900.0);
    EXPECT_EQ(port->revision, stored_port->revision + 1);
    ASSERT_TRUE(hidden);
    // The covered raw report is not removed from the list but returned as a tombstone with a
    // raised revision.
    EXPECT_EQ(hidden->id, raw.id);
    EXPECT_EQ(hidden->revision, raw.revision + 1);
    // The clock value 7000.4 is stored as a whole millisecond.
    EXPECT_EQ(hidden->updated_at_ms, 7000.0);

    // Guns 59.4 s and 59.6 s give two start seconds and two canonical port ends; a port end
    // without a gun in its log gives nothing.
    auto split = session::derive_racesense_canonical({rs("L1", "a1", "start_signal", std::nullopt, 59400),
                                             rs("L1", "a1", "start_line_end", "port", 59000),
                                             rs("L2", "a2", "start_signal", std::nullopt, 59600),
                                             rs("L2", "a2", "start_line_end", "port", 59700, 45.2),
                                             rs("L9", "a9", "start_line_end", "port", 59700, 45.9)},
                                            {}, 0);
    ASSERT_TRUE(split);
    // L9 reports the same port time as L2 but has no gun, so counting it would give three ports.
    // The total of 4 is two guns and two ports, with no raw report left over.
    int ports = 0;
    for (const auto& o : *split) ports += o.side ? 1 : 0;
    EXPECT_EQ(ports, 2);
    EXPECT_EQ(split->size(), 4u);
}

}  // namespace
}  // namespace tillerwise::core::lines
