// The lines projection: clustering, representatives, selection rows, paging, warnings.

#include "lines/projection.hpp"
#include "lines_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tillerwise::core::lines {
namespace {

using namespace testing;

// The number is padded to 12 digits, so for non-negative values the ids sort as text in the order
// of the numbers. The text is 36 characters long and fits the buffer with its terminator.
std::string uuid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// Wraps a selection as if it came from the session, with no conflict, so the projection can be
// tested without resolving sources first.
EffectiveSelection effective(LineSelection s) { return EffectiveSelection{std::move(s), "session", std::nullopt}; }

// Builds the normal, non-hidden view. A failure is recorded and an empty projection returned, so
// the caller goes on running. Callers therefore assert the row count before they index into the
// rows.
LinesProjection project(const std::vector<LineObservation>& obs, LinesQuery q = LinesQuery::all(),
                        LineSelection s = LineSelection::default_selection()) {
    auto p = build_lines_projection(obs, q, effective(std::move(s)), false);
    EXPECT_TRUE(p) << (p ? "" : p.error().code);
    return p ? std::move(*p) : LinesProjection{};
}

TEST(LinesProjectionTest, Clustering) {
    LineObservation a = manual_port(uuid(1), 1000000);
    // Nine seconds after the first and at the same place, this joins the first row. At eleven
    // seconds, set further down, it gets a row of its own.
    LineObservation b = manual_port(uuid(2), 1009000);
    // The later update time makes this one speak for the row, so its note is shown. Both ids still
    // feed the row id, in ascending order and joined by a bar.
    b.updated_at_ms = 5e6;
    b.note = "newer";
    auto p = project({a, b});
    ASSERT_EQ(p.rows.size(), 1u);
    EXPECT_EQ(p.rows[0].provenance_count, 2u);
    EXPECT_EQ(p.rows[0].note, "newer");
    EXPECT_EQ(p.rows[0].observation_ids, (std::vector<std::string>{uuid(1), uuid(2)}));
    EXPECT_EQ(p.rows[0].row_id, "line_row_" + lines_hash_hex(uuid(1) + "|" + uuid(2)));
    // Candidates count the observations that matched, and the flattened count is the rows left
    // after clustering, so 2 becomes 1.
    EXPECT_EQ(p.candidate_count, 2u);
    EXPECT_EQ(p.flattened_count, 1u);

    b.ts_ms = 1011000;
    EXPECT_EQ(project({a, b}).rows.size(), 2u);
    // The time goes back to that of the first observation, so the split below can come from
    // nothing but the position, two millionths of a degree further north.
    b.ts_ms = 1000000;
    b.lat = *a.lat + 0.000002;
    EXPECT_EQ(project({a, b}).rows.size(), 2u);

    // Start signals group by whole second.
    auto g = project({manual_signal(uuid(3), 43200200), manual_signal(uuid(4), 43200700)});
    // Although they are 500 ms apart, 43200200 rounds to 43200000 and 43200700 to 43201000, so
    // they stay separate. 43200400 below rounds down as well and shares the row.
    EXPECT_EQ(g.rows.size(), 2u);
    g = project({manual_signal(uuid(3), 43200200), manual_signal(uuid(4), 43200400)});
    ASSERT_EQ(g.rows.size(), 1u);
    EXPECT_EQ(g.rows[0].ts_ms, 43200000.0);
}

TEST(LinesProjectionTest, ManualRepresentativeAndProvenance) {
    LineObservation manual = manual_port(uuid(1), 1000000);
    manual.provider = "manual";
    manual.participant_name = "Alpha";
    LineObservation imported = imported_end("vkx:x", "start_line_end", "port", 1000000);
    // The imported observation has by far the later update time, yet the manual one represents the
    // row, which the empty note shows. Being manual outranks being newer.
    imported.updated_at_ms = 9e9;
    imported.note = "imported";
    imported.source_log_id = "log-b";
    imported.participant_name = " Alpha ";
    auto p = project({imported, manual});
    ASSERT_EQ(p.rows.size(), 1u);
    EXPECT_EQ(p.rows[0].note, "");
    // The lists gather values from the whole cluster, not just from its representative. Names are
    // trimmed before repeats are dropped, so " Alpha " and "Alpha" count once.
    EXPECT_EQ(p.rows[0].providers, (std::vector<std::string>{"manual", "vkx"}));
    EXPECT_EQ(p.rows[0].source_log_ids, (std::vector<std::string>{"log-b"}));
    EXPECT_EQ(p.rows[0].participant_names, (std::vector<std::string>{"Alpha"}));
}

TEST(LinesProjectionTest, SelectionRows) {
    LinesQuery days = LinesQuery::all();
    days.all_history = false;
    days.utc_ranges = {{0, 100000}};
    LineObservation inside = manual_port(uuid(1), 50000);
    LineObservation outside = manual_port(uuid(2), 900000);
    LineObservation hidden = manual_port(uuid(3), 60000);
    hidden.tombstone = true;

    LineSelection s = LineSelection::default_selection();
    // The selected observation lies outside the query range at 900000. It still gets a row, marked
    // as pinned, because a selected end must stay visible, but it does not raise the candidate
    // count.
    s.start_port = selection_entry(*normalize_observation(outside));
    auto p = project({inside, outside, hidden}, days, s);
    ASSERT_EQ(p.rows.size(), 2u);
    EXPECT_EQ(p.rows[0].observation_ids, (std::vector<std::string>{uuid(2)}));
    EXPECT_TRUE(p.rows[0].pinned);
    EXPECT_EQ(p.rows[0].using_slots, (std::vector<std::string>{"startPort"}));
    EXPECT_EQ(p.candidate_count, 1u);
    EXPECT_EQ(p.statuses, (std::vector<std::string>{"Start line missing Starboard.", "Finish line not set."}));

    // A hidden observation or no id gives a snapshot row, keyed by the slot for an entry without id.
    s.start_port = selection_entry(*normalize_observation(hidden));
    p = project({inside, hidden}, days, s);
    // The tombstoned observation is not shown as itself. The row is built from the values saved in
    // the selection, yet its row id still comes from the observation id.
    ASSERT_EQ(p.rows.size(), 2u);
    EXPECT_EQ(p.rows[0].providers, (std::vector<std::string>{"selection_snapshot"}));
    EXPECT_EQ(p.rows[0].row_id, "line_row_" + lines_hash_hex(uuid(3)));

    LineSelectionEntry bare = entry("finish_line_end", "port", 70000);
    LineSelection in_port = LineSelection::default_selection();
    in_port.finish_port = bare;
    LineSelection in_stbd = LineSelection::default_selection();
    // The same entry apart from its side, placed in the other finish slot. The two must not share
    // a row id although neither has an observation id.
    bare.value.side = "starboard";
    in_stbd.finish_starboard = bare;
    auto a = project({}, days, in_port);
    auto b = project({}, days, in_stbd);
    ASSERT_EQ(a.rows.size(), 1u);
    ASSERT_EQ(b.rows.size(), 1u);
    EXPECT_TRUE(a.rows[0].observation_ids.empty());
    EXPECT_NE(a.rows[0].row_id, b.rows[0].row_id);
    // Without an observation id, the key is a JSON array of slot name and serialised entry. It is
    // hashed into a substitute id, and that id is hashed again like a normal one to form the row
    // id.
    const std::string key = "[\"finishPort\"," + in_port.finish_port->serialize() + "]";
    EXPECT_EQ(a.rows[0].row_id, "line_row_" + lines_hash_hex("selection_snapshot_" + lines_hash_hex(key)));
}

TEST(LinesProjectionTest, Paging) {
    std::vector<LineObservation> obs;
    // Higher numbers are later in time and rows come newest first, so paging must return the ids
    // from 5 down to 1.
    for (int i = 0; i < 5; ++i) obs.push_back(manual_port(uuid(i + 1), 1000000.0 * (i + 1)));
    LineObservation pinned = manual_port(uuid(9), 10);
    obs.push_back(pinned);
    LinesQuery q = LinesQuery::all();
    // The pinned row comes on top of the page size. Five other rows at two a page give pages of 3,
    // 3 and 2 rows, hence three pages.
    q.page_size = 2;
    q.pinned_observation_ids = {uuid(9)};

    std::vector<std::string> seen;
    std::optional<std::string> token;
    int pages = 0;
    do {
        q.page_token = token;
        auto p = project(obs, q);
        ASSERT_FALSE(p.rows.empty());
        EXPECT_TRUE(p.rows.back().pinned);  // the pinned row (oldest) is on every page
        for (const LineRow& r : p.rows) {
            if (!r.pinned) seen.push_back(r.observation_ids[0]);
        }
        if (p.next_page_token) {
            // The last row is the pinned one, so the token is taken from the row before it. A
            // token made from the pinned row, the oldest of all, would skip everything in between.
            const LineRow& last = p.rows[p.rows.size() - 2];
            EXPECT_EQ(*p.next_page_token, std::to_string(static_cast<int64_t>(last.ts_ms)) + "|" + last.row_id);
        }
        token = p.next_page_token;
        // The limit of ten pages keeps a token that does not advance from looping without end.
        ++pages;
    } while (token && pages < 10);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{uuid(5), uuid(4), uuid(3), uuid(2), uuid(1)}));

    // A malformed token hides nothing.
    for (const char* bad : {"x|line_row_", "|a", "-|a", "+|a", "99999999999999999999|a", "no-bar"}) {
        q.page_token = bad;
        // Three rows are the first page of two plus the pinned one. The tokens fail by a missing
        // number, a lone sign, a number too large for 64 bits or a missing bar.
        EXPECT_EQ(project(obs, q).rows.size(), 3u) << bad;
        EXPECT_TRUE(row_after_page_token("a", 5, bad)) << bad;
    }
    // Time 5 is newer than 4, so this row belongs to an earlier page, and the plus sign is
    // accepted as part of the number. At equal times the row id decides, and the row named by the
    // token is not repeated.
    EXPECT_FALSE(row_after_page_token("b", 5, "+4|a"));
    EXPECT_TRUE(row_after_page_token("b", 5, "5|a"));
    EXPECT_FALSE(row_after_page_token("a", 5, "5|a"));
    // As doubles the two times would be equal, and with equal ids the row would not come after the
    // token. The expected result needs the comparison in 64-bit integers, where they differ by
    // one.
    EXPECT_TRUE(row_after_page_token("a", -9223372036854775807.0 - 1, "-9223372036854775807|a"));
}

TEST(LinesProjectionTest, HiddenHistoryAndWarnings) {
    LineObservation visible = manual_port(uuid(1), 1000);
    LineObservation hidden = manual_port(uuid(2), 500000);
    hidden.tombstone = true;
    LinesQuery q = LinesQuery::all();
    q.pinned_observation_ids = {uuid(1)};
    // The last argument turns on the hidden view, which lists tombstoned observations. The pinned
    // id belongs to a visible one and adds no row, and no selection is needed. The query is still
    // checked, as the page size of 0 below shows.
    auto h = build_lines_projection({visible, hidden}, q, std::nullopt, true);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->rows.size(), 1u);
    EXPECT_EQ(h->rows[0].observation_ids[0], uuid(2));
    EXPECT_FALSE(h->rows[0].pinned);
    EXPECT_EQ(h->selection_source, "hidden_history");
    EXPECT_EQ(h->effective_selection, LineSelection::default_selection());
    EXPECT_TRUE(h->statuses.empty());
    EXPECT_TRUE(h->warnings.empty());
    LinesQuery bad = q;
    bad.page_size = 0;
    EXPECT_EQ(build_lines_projection({}, bad, std::nullopt, true).error().code, "lines_query_page_size");

    const double day = 86400000;
    LineSelection s = LineSelection::default_selection();
    // The start ends are 15 seconds apart but on either side of midnight UTC. The finish ends are
    // two hours apart within one day, so each line triggers a different warning. Both lines still
    // count as complete.
    s.start_port = entry("start_line_end", "port", day - 10000);
    s.start_starboard = entry("start_line_end", "starboard", day + 5000);
    s.finish_port = entry("finish_line_end", "port", 1000);
    s.finish_starboard = entry("finish_line_end", "starboard", 1000 + 7200000);
    auto p = project({}, LinesQuery::all(), s);
    EXPECT_EQ(p.warnings, (std::vector<std::string>{"Start ends come from different UTC days.",
                                                    "Finish ends are unusually far apart in time."}));
    EXPECT_TRUE(p.start_complete);
    EXPECT_TRUE(p.finish_complete);
}

TEST(LinesProjectionTest, IndexedClustersEqualPlainScan) {
    // The fixed seed gives the same data on each run, so a failing round can be repeated from its
    // number.
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 40; ++round) {
        std::vector<LineObservation> obs;
        const int n = 1 + static_cast<int>(rng() % 300);
        for (int i = 0; i < n; ++i) {
            // Up to 300 observations fall within two minutes, and latitudes differ by steps of
            // less than a millionth of a degree. That puts many of them close to the limits where
            // clusters join or split.
            const double ts = static_cast<double>(rng() % 120000);
            const double lat = 45.0 + static_cast<double>(rng() % 4) * 0.0000007;
            switch (rng() % 4) {
                case 0: obs.push_back(manual_port(uuid(i), ts, lat)); break;
                case 1: obs.push_back(manual_end(uuid(i), "start_line_end", "starboard", ts, lat)); break;
                case 2: obs.push_back(manual_end(uuid(i), "finish_line_end", "port", ts, lat)); break;
                default: obs.push_back(manual_signal(uuid(i), ts)); break;
            }
            // Clustering is compared on normalised data, with signal times already rounded to the
            // second and positions checked.
            obs.back() = *normalize_observation(obs.back());
        }
        // The pointers are collected once the vector is full. Taking them while it still grows
        // would leave them dangling after a reallocation.
        std::vector<const LineObservation*> ordered;
        for (const auto& o : obs) ordered.push_back(&o);
        std::sort(ordered.begin(), ordered.end(),
                  [](const LineObservation* a, const LineObservation* b) { return observation_row_before(*a, *b); });
        // The plain scan serves as the reference. Both get the same sorted list, so a difference
        // comes from the index and not from the order of the input.
        ASSERT_EQ(cluster_observations(ordered), cluster_observations_plain(ordered)) << "round " << round;
    }
}

}  // namespace
}  // namespace tillerwise::core::lines
