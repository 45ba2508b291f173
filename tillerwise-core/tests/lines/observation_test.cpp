// Line observations: hashing, ids, normalisation, de-duplication, text form.

#include "lines/list_ops.hpp"
#include "lines/observation.hpp"
#include "lines_fixture.hpp"

#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tillerwise::core::lines {
namespace {

using namespace testing;

// The digests are pinned as literal text because import ids and row ids are built from them. A
// change to the hash would change those ids too, so stored ones would no longer match newly
// derived ones. Each digest has 32 hex digits, also for empty input.
TEST(LinesHashTest, VectorsAndUuidForm) {
    EXPECT_EQ(lines_hash_hex(""), "cbf29ce48422232584222325cbf29ce4");
    EXPECT_EQ(lines_hash_hex("abc"), "e71fa2190541574b240c90305d072000");

    // The accepted rows show that outer spaces are trimmed and capital hex digits count. The
    // refused rows each break one rule: a last group of 11 digits, an underscore where a hyphen
    // belongs, the non-hex letter g, and empty text.
    for (auto [text, ok] : std::vector<std::pair<std::string, bool>>{
             {kUuidA, true},
             {"  0000ABCD-0000-4000-8000-00000000000F ", true},
             {"00000000-0000-4000-8000-00000000000", false},
             {"00000000_0000-4000-8000-00000000000a", false},
             {"00000000-0000-4000-8000-00000000000g", false},
             {"", false}}) {
        EXPECT_EQ(is_canonical_uuid(text), ok) << text;
    }
}

TEST(LinesTokenTest, NormalizeToken) {
    // Outer blanks go, and an inner run of blanks becomes one underscore, so tab, no-break space
    // and space together give "a_b". Lowercasing touches ASCII letters and leaves the accented
    // capital as it is. Hyphens stay, which is why a hyphenated kind does not match its underscore
    // form later on.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"  Start Line End ", "start_line_end"},
                                                                           {"PORT", "port"},
                                                                           {"start-line-end", "start-line-end"},
                                                                           {"a\t\u00a0 b", "a_b"},
                                                                           {"\u00c9T\u00c9", "\u00c9t\u00c9"},
                                                                           {"   ", ""}}) {
        EXPECT_EQ(normalize_token(in), out) << in;
    }
}

// One row of the rules table: the input to normalise and the error code it must give. The name
// goes into the failure message to tell the rows apart.
struct NormCase {
    const char* name;
    LineObservation in;
    const char* code;  // empty: accepted
};

TEST(LineObservationTest, NormalizationRules) {
    // The observation comes in by value, so each row edits its own copy and the shared port and
    // gun stay unchanged for the rows after it.
    auto with = [](LineObservation o, auto f) {
        f(o);
        return o;
    };
    const LineObservation port = manual_port(kUuidA, 1000);
    const LineObservation gun = manual_signal(kUuidA, 43200499);
    // Most rows spoil one field of a valid observation, so the code can be traced to that field.
    // Latitude 90 is still accepted and 90.1 is not. The legacy source mode is compared after
    // token normalisation, and it lifts the UUID rule for "abc" but not the need for a non-blank
    // id.
    std::vector<NormCase> cases = {
        {"contract", with(port, [](auto& o) { o.contract_version = 2; }), "lines_observation_contract"},
        {"signal with side", with(gun, [](auto& o) { o.side = "port"; }), "lines_observation_kind_side"},
        {"end without side", with(port, [](auto& o) { o.side.reset(); }), "lines_observation_kind_side"},
        {"empty side", with(port, [](auto& o) { o.side = ""; }), "lines_observation_side"},
        {"hyphen kind", with(port, [](auto& o) { o.kind = "start-line-end"; }), "lines_observation_kind_side"},
        {"nan time", with(port, [](auto& o) { o.ts_ms = NAN; }), "lines_observation_timestamp"},
        {"end at 0/0", with(port, [](auto& o) { o.lat = 0.0, o.lon = 0.0; }), "lines_observation_location"},
        {"end at lat 90", with(port, [](auto& o) { o.lat = 90.0; }), ""},
        {"end at lat 90.1", with(port, [](auto& o) { o.lat = 90.1; }), "lines_observation_location"},
        {"short manual id", with(port, [](auto& o) { o.id = "abc"; }), "lines_manual_uuid"},
        {"short legacy id", with(port, [](auto& o) { o.id = "abc", o.source_mode = "Legacy Migration track"; }), ""},
        {"blank legacy id", with(port, [](auto& o) { o.id = " ", o.source_mode = "legacy_migration_track"; }),
         "lines_manual_uuid"},
        {"imported without identity", with(port, [](auto& o) { o.imported = true; }), "lines_import_identity"},
    };
    for (const NormCase& c : cases) {
        auto r = normalize_observation(c.in);
        if (*c.code == 0) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().code);
        } else {
            // The assertion ends the test here if the input was accepted, because the next line
            // reads the error, which a successful result does not hold.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().code, c.code) << c.name;
        }
    }
    // Relies on the contract row being first in the table. If rows are reordered, this index must
    // follow, or the message is compared with that of another rule.
    auto bad = normalize_observation(cases[0].in);
    EXPECT_EQ(bad.error().message, "Unsupported Line observation contract.");
}

TEST(LineObservationTest, NormalizedValues) {
    // The start signal is rounded to the nearest second from the raw value: 43200499.6 gives
    // 43200000. Rounding to whole milliseconds first would give 43200500, which half-up rounding
    // would then carry on to 43201000.
    LineObservation gun = manual_signal(std::string(" ") + "0000ABCD-0000-4000-8000-00000000000F ", 43200499.6);
    // Position 0/0 makes a line end invalid, but a start signal is still accepted with it and
    // comes out with both coordinates empty.
    gun.lat = 0.0;
    gun.lon = 0.0;
    // Trimming comes before the cut. If the 400-value cut came first, the two leading spaces would
    // use up two places and 398 letters would remain instead of 400.
    gun.note = "  " + std::string(401, 'x') + "\u00e9 ";
    gun.provider = " Manual Entry ";
    // Revision 0 is raised to 1, and the two non-finite record times below take the observation
    // time after it was rounded, so both become 43200000.
    gun.revision = 0;
    gun.created_at_ms = NAN;
    gun.updated_at_ms = NAN;
    auto n = normalize_observation(gun);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->id, "0000ABCD-0000-4000-8000-00000000000F");
    EXPECT_EQ(n->ts_ms, 43200000.0);
    EXPECT_FALSE(n->lat || n->lon);
    EXPECT_EQ(n->note, std::string(400, 'x'));
    EXPECT_EQ(n->provider, "manual_entry");
    EXPECT_EQ(n->revision, 1u);
    EXPECT_EQ(n->created_at_ms, 43200000.0);
    EXPECT_EQ(n->updated_at_ms, 43200000.0);

    // The 400-value cut counts scalar values, not bytes.
    LineObservation port = manual_port(kUuidA, 1000.5);
    port.side = "STBD ";
    // 399 letters and two accented ones make 401 scalar values but 403 bytes in UTF-8. The cut
    // keeps the first accented letter whole. A cut at 400 bytes would split it and leave broken
    // text.
    port.note = std::string(399, 'a') + "\u00e9\u00e9";
    n = normalize_observation(port);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->side, "starboard");
    EXPECT_EQ(n->ts_ms, 1001.0);
    EXPECT_EQ(n->note, std::string(399, 'a') + "\u00e9");
}

TEST(LineObservationTest, ImportedIdentity) {
    LineObservation a = imported_end("vkx:asset", "start_line_end", "port", 1000.2, 45.0000001, -3.0);
    // The copy differs in note, participant name, creation time and given id, and slightly in
    // time. 1000.2 and 999.8 both round to 1000, so the two must still get one id. The id passed
    // in is replaced, since an imported observation gets its id from its content.
    LineObservation b = a;
    b.note = "other";
    b.participant_name = "Boat";
    b.created_at_ms = 5;
    b.ts_ms = 999.8;
    b.id = kUuidA;
    auto na = normalize_observation(a);
    auto nb = normalize_observation(b);
    ASSERT_TRUE(na && nb);
    EXPECT_TRUE(na->id.starts_with("line_import_"));
    // The prefix has 12 characters and the digest 32. The written-out text below holds the
    // coordinates in whole millionths of a degree, so 45.0000001 becomes 45000000 and such a tiny
    // shift keeps the id.
    EXPECT_EQ(na->id.size(), 12u + 32u);
    EXPECT_EQ(na->id, nb->id);
    // The hashed text, written out.
    EXPECT_EQ(na->id, "line_import_" + lines_hash_hex("vkx|vkx:asset|start_line_end|port|1000|45000000|-3000000|"));

    // Two milliseconds are enough for a new id, since the rounded time is part of the hashed text.
    b.ts_ms = 1002;
    EXPECT_NE(normalize_observation(b)->id, na->id);
    // Canonical RaceSense observations leave time and position out.
    a.source_mode = "racesense_canonical";
    // At this point the two still differ in time, 1000.2 against 1002, and the next line sets
    // their latitudes a degree apart. Equal ids therefore show that neither value enters the hash
    // in this mode.
    b.source_mode = "racesense_canonical";
    b.lat = 46.0;
    EXPECT_EQ(normalize_observation(a)->id, normalize_observation(b)->id);

    LineObservation blank = a;
    // A blank identity counts as missing, and the valid UUID set on the next line does not make up
    // for it, because an imported observation is identified by its source.
    blank.source_identity = " ";
    blank.id = kUuidA;
    EXPECT_EQ(normalize_observation(blank).error().code, "lines_import_identity");
    // With the identity blank, the log id steps in as the source identity, trimmed of its spaces.
    blank.source_log_id = " log ";
    EXPECT_EQ(source_identity(blank), "log");
}

TEST(LineObservationTest, RestoreSlotsAndLegacyWords) {
    LineObservation o = manual_port(kUuidA, 1000);
    // Restoring is refused for an observation that is still visible, so the tombstone has to be
    // set before the calls below can succeed.
    EXPECT_EQ(restore_from_tombstone(o, 5).error().code, "lines_restore_visible");
    o.tombstone = true;
    // A restore raises the revision, and at the largest value it stays there. Wrapping round to 0
    // would make the restored copy lose to older ones when duplicates are resolved by revision.
    o.revision = std::numeric_limits<uint64_t>::max();
    auto r = restore_from_tombstone(o, 10.5);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->tombstone);
    EXPECT_EQ(r->revision, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(r->updated_at_ms, 11.0);
    // A restore time that is not a number is stored as 0 rather than refused, while 10.5 above is
    // rounded up to 11.
    EXPECT_EQ(restore_from_tombstone(o, NAN)->updated_at_ms, 0.0);

    // Pairs each kind and side with its selection slot and its legacy event word. No slot is an
    // empty optional, while no legacy word is an empty string.
    struct SlotCase {
        std::string kind;
        std::optional<std::string> side;
        std::optional<std::string_view> slot;
        std::string legacy;
    };
    // The two lookups differ in strictness: a start signal with a side has no slot but still has
    // its legacy word. Neither lookup normalises the kind, so the capitalised one finds nothing in
    // both.
    for (const SlotCase& c : std::vector<SlotCase>{{"start_line_end", "port", "startPort", "port_end"},
                                                   {"start_line_end", "starboard", "startStarboard", "stbd_end"},
                                                   {"start_signal", std::nullopt, "startTime", "start_time"},
                                                   {"start_signal", "port", std::nullopt, "start_time"},
                                                   {"finish_line_end", "port", "finishPort", "finish_port"},
                                                   {"finish_line_end", "starboard", "finishStarboard", "finish_stbd"},
                                                   {"finish_line_end", std::nullopt, std::nullopt, ""},
                                                   {"Start_Line_End", "port", std::nullopt, ""}}) {
        LineObservation x = o;
        x.kind = c.kind;
        x.side = c.side;
        EXPECT_EQ(slot_for_observation(x), c.slot) << c.kind;
        EXPECT_EQ(legacy_event_type_for(c.kind, c.side), c.legacy) << c.kind;
    }
}

TEST(LineObservationTest, DedupeAndUpsert) {
    LineObservation r3 = manual_port(kUuidB, 1000);
    r3.revision = 3;
    LineObservation r2 = r3;
    r2.revision = 2;
    r2.note = "older";
    // Both list orders must keep revision 3, so the outcome depends on the revision and not on the
    // position in the list.
    for (const auto& list : {std::vector{r3, r2}, std::vector{r2, r3}}) {
        auto d = dedupe_observations(list);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->at(kUuidB).revision, 3u);
    }
    LineObservation tie = r3;
    tie.note = "second";
    // With equal revisions and equal update times the earlier entry stays, hence the empty note.
    // One millisecond more on the update time below lets the later entry win.
    EXPECT_EQ(dedupe_observations({r3, tie})->at(kUuidB).note, "");
    tie.updated_at_ms += 1;
    EXPECT_EQ(dedupe_observations({r3, tie})->at(kUuidB).note, "second");

    // List form: ordered by id; the first failure ends it whatever follows.
    LineObservation first = manual_port(kUuidC, 1);
    LineObservation second = manual_port(kUuidA, 2);
    // This shares its id with the first entry and has a higher revision, so three inputs give two
    // results and the surviving one carries revision 2.
    LineObservation third = first;
    third.revision = 2;
    auto list = dedupe_observation_list({first, second, third});
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, kUuidA);
    EXPECT_EQ((*list)[1].revision, 2u);
    EXPECT_TRUE(dedupe_observation_list({})->empty());
    // The infinite time makes the middle entry fail. A default-built observation follows it, yet
    // the result holds one error, that of the middle entry, because processing stops there.
    second.ts_ms = INFINITY;
    auto failed = dedupe_observation_list({first, second, LineObservation{}});
    ASSERT_FALSE(failed);
    ASSERT_EQ(failed.error().size(), 1u);
    EXPECT_EQ(failed.error()[0].code, "lines_observation_timestamp");
    EXPECT_FALSE(failed.error()[0].query_id);

    // Short ids such as "x" would be refused by normalisation for a manual observation. They work
    // here because the upsert compares ids and does not check their form.
    auto named = [](std::string id, std::string note) {
        LineObservation o = manual_port(std::move(id), 1);
        o.note = std::move(note);
        return o;
    };
    std::vector<LineObservation> xs = {named("x", ""), named("y", "")};
    // A known id is replaced in place, so y stays at index 1, and an unknown one is appended.
    upsert_observations(xs, {named("y", "y2"), named("z", "")});
    ASSERT_EQ(xs.size(), 3u);
    EXPECT_EQ(xs[1].note, "y2");
    EXPECT_EQ(xs[2].id, "z");
    xs = {named("x", ""), named("y", "")};
    // The incoming list repeats an id that is not in the target yet. The second z must find the
    // one just appended and replace it, otherwise the list would grow to four.
    upsert_observations(xs, {named("z", "z1"), named("z", "z2")});
    ASSERT_EQ(xs.size(), 3u);
    EXPECT_EQ(xs[2].note, "z2");

    // Name and version must both match, and the name is compared with its capitals.
    EXPECT_FALSE(check_lines_request_contract("TillerwiseLinesRequest", 2));
    EXPECT_FALSE(check_lines_request_contract("tillerwiselinesrequest", 1));
    EXPECT_EQ(check_lines_request_contract("x", 1).error()[0].message, "Unsupported Lines request contract.");
    EXPECT_TRUE(check_lines_request_contract("TillerwiseLinesRequest", 1));
}

TEST(LineObservationTest, TextFormAndDecoding) {
    LineObservation o = manual_signal(kUuidA, 1000);
    // The text is compared whole, so key order matters as much as content. Empty optionals are
    // written as null instead of being left out, times carry a decimal part, and the revision does
    // not.
    EXPECT_EQ(o.serialize(),
              R"({"contractName":"TillerwiseLineObservation","contractVersion":1,"id":")" + std::string(kUuidA) +
                  R"(","kind":"start_signal","side":null,"tsMs":1000.0,"lat":null,"lon":null,"note":"","sourceIdentity":"",)"
                  R"("provider":"","sourceLogId":"","sourceAssetId":"","sourceMode":"","participantName":"","imported":false,)"
                  R"("createdAtMs":1000.0,"updatedAtMs":1000.0,"revision":1,"tombstone":false})");
    // A left-out revision becomes 1, an integer is accepted for the time, and a null side reads as
    // empty.
    auto decoded = json::decode_text<LineObservation>(
        R"({"contractName":"c","contractVersion":1,"id":"i","kind":"k","tsMs":5,"side":null})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->revision, 1u);
    EXPECT_FALSE(decoded->side);
    EXPECT_FALSE(json::decode_text<LineObservation>(R"({"contractName":"c","contractVersion":1,"id":"i","kind":"k"})"));
    // The note may be left out, as the first decoding shows, but null is refused for it. Null is
    // not the same as a missing key here, and a missing time above is an error as well.
    EXPECT_FALSE(json::decode_text<LineObservation>(
        R"({"contractName":"c","contractVersion":1,"id":"i","kind":"k","tsMs":5,"note":null})"));
}

TEST(LinesNumbersTest, TotalOrderAndRounding) {
    // The list is in the expected order, so comparing two entries must give the sign of comparing
    // their indexes. The plain less-than operator could not do this: it treats -0.0 and 0.0 as
    // equal and is false for each comparison with NaN.
    const std::vector<double> ascending = {-NAN, -INFINITY, -1.5, -0.0, 0.0, 1e-300, 2.0, INFINITY, NAN};
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            const int c = total_order_compare(ascending[i], ascending[j]);
            EXPECT_EQ(c < 0, i < j) << i << " " << j;
            EXPECT_EQ(c == 0, i == j) << i << " " << j;
        }
    }
    // Halves round away from zero on both sides. Values beyond the 64-bit range stop at its ends,
    // where a plain cast would be undefined behaviour.
    EXPECT_EQ(round_i64(2.5), 3);
    EXPECT_EQ(round_i64(-2.5), -3);
    EXPECT_EQ(round_i64(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(round_i64(-1e300), std::numeric_limits<int64_t>::min());
}

TEST(LinesJsonFieldTest, FirstStringField) {
    json::Value v = json::parse(R"({"a":1,"b":"  x ","c":"y"})").value();
    // Field "a" is skipped because it holds a number, so "b" is the first string and comes back
    // trimmed. A missing field, or a document that is an array, gives empty text instead of an
    // error.
    EXPECT_EQ(first_string_field(v, {"a", "b", "c"}), "x");
    EXPECT_EQ(first_string_field(v, {"z"}), "");
    EXPECT_EQ(first_string_field(json::parse("[1]").value(), {"a"}), "");
}

}  // namespace
}  // namespace tillerwise::core::lines
