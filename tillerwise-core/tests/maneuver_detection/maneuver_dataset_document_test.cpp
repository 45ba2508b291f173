// The maneuver dataset document of one log: its events in order, grouped by type, the type
// presentations, the header fields, and the summary that the session reads back from it.

#include "analyses/maneuver_detection/dataset_records.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/writer.hpp"
#include "model/reads/maneuver_dataset.hpp"
#include "tests/maneuver_detection/records_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;

using namespace model;

namespace {

using testing::kRecNaN;
using testing::records_log;
using testing::side_change;

// Four rows are enough here, since the events are passed in through the inputs and not detected
// from the columns. The handle 7 and the identity text come from records_log.
ResidentLeanLog document_log() {
    return records_log({{"ts", {0, 10000, 20000, 30000}}, {"sog", {5, 6, 7, 8}}});
}

// Fixed header fields, so that a test sets just the inputs it is about. The key's last part does
// not follow the generation argument; a test that needs the two to agree sets the key itself.
ManeuverDatasetInputs stamped(uint64_t generation = 4) {
    ManeuverDatasetInputs in;
    in.generation = generation;
    in.key = "core:45.000:4";
    in.wind_key = "45.000";
    in.wind_angle = 45;
    in.updated_at_ms = 1234.5;
    return in;
}

std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> out;
    // Keys are returned in member order without sorting, so the comparisons below also check the
    // order in which the document holds them.
    for (const json::Member& m : object.members()) out.push_back(m.first);
    return out;
}

// "type@eventTs#sourceIndex" per event.
std::vector<std::string> event_order(const json::Value& document) {
    std::vector<std::string> out;
    for (const json::Value& e : document.find("events")->as_array()) {
        const json::Value* ts = e.find("eventTs");
        const json::Value* index = e.find("sourceIndex");
        // A missing or non-numeric time prints as "-", as does a missing index, so an event
        // without a time still shows its place in the order. The cast to int drops fractions, and
        // the times used here are whole.
        out.push_back(e.find("type")->as_string() + "@" +
                      (ts != nullptr && ts->is_number() ? std::to_string(static_cast<int>(ts->to_double())) : "-") +
                      "#" + (index != nullptr ? std::to_string(index->as_unsigned()) : "-"));
    }
    return out;
}

// Works on a copy, so one base record can be given several indexes. The index is what tells events
// of equal type and time apart in event_order.
maneuver::SideChangeRecord indexed(maneuver::SideChangeRecord r, int32_t index) {
    r.sourceIndex = index;
    return r;
}

TEST(ManeuverDatasetDocument, EmptyRun) {
    ManeuverDatasetInputs in = stamped();
    // JSON has no NaN, so an unknown wind angle has to appear as null, with its key still present.
    in.wind_angle = kRecNaN;
    // Two candidates and no events: the diagnostic count must come from the candidates and not
    // from the events.
    const std::vector<maneuver::SideChangeRecord> diagnostics(2, side_change(1, 0, 1, 2, 3, 4));
    in.candidate_diagnostics = diagnostics;
    const json::Value doc = build_maneuver_dataset(document_log(), in);
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"candidateDiagnosticCount", "candidateDiagnostics",
                                                      "candidateRejectionCounts", "contractName", "contractVersion",
                                                      "events", "eventsByType", "generation", "key", "source",
                                                      "specialMomentState", "typeSpecs", "updatedAtMs", "windAngle",
                                                      "windCrossEvents", "windKey"}));
    // The tack and gybe groups exist even when empty, whereas a type presentation appears just for
    // types that occur, so typeSpecs is empty here.
    EXPECT_EQ(json::to_text(*doc.find("eventsByType")), R"({"gybe":[],"tack":[]})");
    EXPECT_EQ(json::to_text(*doc.find("typeSpecs")), "{}");
    EXPECT_EQ(json::to_text(*doc.find("events")), "[]");
    EXPECT_TRUE(doc.find("windAngle")->is_null());
    EXPECT_TRUE(doc.find("specialMomentState")->is_null());
    EXPECT_EQ(doc.find("candidateDiagnosticCount")->as_unsigned(), 2u);
    EXPECT_EQ(doc.find("contractName")->as_string(), "TillerwiseManeuverDataset");
    EXPECT_EQ(doc.find("contractVersion")->as_unsigned(), 1u);
    EXPECT_EQ(doc.find("source")->as_string(), "core_session");
    // The generation has to stay an unsigned integer; stored as a double, it would be written and
    // compared as a different kind of value.
    EXPECT_EQ(doc.find("generation")->kind(), json::Value::Kind::unsigned_integer);
}

TEST(ManeuverDatasetDocument, CandidateDiagnosticsHeldEncodedReadAndWriteAsTheirTree) {
    ManeuverDatasetInputs in = stamped();
    // The second record type, zero side signs and status code 2, which reads back as "drop", cover
    // values that the plain record does not have.
    maneuver::SideChangeRecord dropped = side_change(2, 0, 1, 2, 3, 4, 0, 0);
    dropped.statusCode = 2;
    dropped.sourceIndex = 9;
    // The middle record mixes NaN with fractional times, so the encoded form is also compared on
    // nulls and non-integers.
    const std::vector<maneuver::SideChangeRecord> diagnostics = {side_change(1, 0, 1, 2, 3, 4),
                                                                 side_change(1, kRecNaN, 1.5, 2.25, kRecNaN, 4, -1, 1),
                                                                 dropped};
    in.candidate_diagnostics = diagnostics;
    const json::Value doc = build_maneuver_dataset(document_log(), in);
    // The reference is built record by record as an ordinary tree. The held form must match it in
    // text, in canonical binary and by equality.
    json::Array built;
    for (const maneuver::SideChangeRecord& r : diagnostics) built.push_back(candidate_diagnostic_value(r));
    const json::Value tree = json::Value::array(std::move(built));
    const json::Value& held = *doc.find("candidateDiagnostics");
    // Non-null deferred content shows that the array is still held encoded. This and both writers
    // are checked before the array access below, so they run on the encoded form.
    EXPECT_NE(held.deferred_content(), nullptr);
    EXPECT_EQ(json::to_text(held), json::to_text(tree));
    EXPECT_EQ(json::portable_binary::encode_canonical_value(held).value(),
              json::portable_binary::encode_canonical_value(tree).value());
    ASSERT_TRUE(held.is_array());
    EXPECT_EQ(held.as_array().size(), 3u);
    EXPECT_TRUE(held == tree);
    EXPECT_EQ(held.as_array()[2].find("status")->as_string(), "drop");

    // With no candidates the field is still an array, written as "[]", and not null or absent.
    in.candidate_diagnostics = {};
    const json::Value none = build_maneuver_dataset(document_log(), in);
    EXPECT_EQ(json::to_text(*none.find("candidateDiagnostics")), "[]");
    EXPECT_EQ(none.find("candidateDiagnosticCount")->as_unsigned(), 0u);
}

TEST(ManeuverDatasetDocument, EventOrderAndGroups) {
    const ResidentLeanLog log = document_log();
    ManeuverDatasetInputs in = stamped();
    // The input order differs from the time order, and two tacks share 20000 with a gybe, so
    // sorting by time alone cannot give the expected list.
    const std::vector<maneuver::SideChangeRecord> tacks = {indexed(side_change(1, 0, 1, 20000, 3, 4), 1),
                                                           indexed(side_change(1, 0, 1, 20000, 3, 4), 2),
                                                           indexed(side_change(1, 0, 1, 5000, 3, 4), 3)};
    const std::vector<maneuver::SideChangeRecord> gybes = {indexed(side_change(2, 0, 1, 20000, 3, 4), 4)};
    in.tacks = tacks;
    in.gybes = gybes;
    maneuver::ManeuverRoundingEvent up;
    up.type = "roundup";
    up.eventTs = 15000;
    up.sourceIndex = 5;
    maneuver::ManeuverRoundingEvent other = up;
    // The same time as the roundup but a higher index: "offset" still comes first, because type is
    // compared before index.
    other.type = "offset";
    other.sourceIndex = 6;
    const std::vector<maneuver::ManeuverRoundingEvent> roundings = {up, other};
    in.roundings = roundings;
    maneuver::SailGpTransitionRecord empty_type;
    // A type code without a name gives an event with an empty type. It stays in the event list but
    // gets no group and no type presentation.
    empty_type.typeCode = 7;
    empty_type.eventTs = 25000;
    empty_type.sourceIndex = 7;
    const std::vector<maneuver::SailGpTransitionRecord> transitions = {empty_type};
    in.transitions = transitions;
    SpecialMomentsResult moments;
    moments.events.push_back(json::parse(R"({"type":"moment:heel","sourceIndex":8})").value());
    // This event has no eventTs, which puts it after the timed ones.
    moments.events_by_type["moment:heel"] = {moments.events.front()};
    // A moment type without events loses its empty group but keeps its presentation, so
    // "moment:none" is expected in typeSpecs and not in eventsByType.
    moments.events_by_type["moment:none"] = {};
    moments.type_specs["moment:heel"] = json::parse(R"({"type":"moment:heel"})").value();
    moments.type_specs["moment:none"] = json::parse(R"({"type":"moment:none"})").value();
    moments.state = json::parse(R"({"stableKey":"s"})").value();
    in.special_moments = &moments;

    const json::Value doc = build_maneuver_dataset(log, in);
    EXPECT_EQ(event_order(doc), (std::vector<std::string>{"tack@5000#3", "offset@15000#6", "roundup@15000#5",
                                                          "gybe@20000#4", "tack@20000#1", "tack@20000#2", "@25000#7",
                                                          "moment:heel@-#8"}));
    const json::Value& by_type = *doc.find("eventsByType");
    // "offset" is in the event list but has no group here, so the groups together can hold fewer
    // events than the list.
    EXPECT_EQ(keys_of(by_type), (std::vector<std::string>{"gybe", "moment:heel", "roundup", "tack"}));
    EXPECT_EQ(by_type.find("tack")->as_array().size(), 3u);
    EXPECT_EQ(keys_of(*doc.find("typeSpecs")),
              (std::vector<std::string>{"gybe", "moment:heel", "moment:none", "roundup", "tack"}));
    EXPECT_EQ(json::to_text(*doc.find("specialMomentState")), R"({"stableKey":"s"})");
    const json::Value& stored_roundup = by_type.find("roundup")->as_array().front();
    EXPECT_EQ(stored_roundup.find("label")->as_string(), "RoundUp");
    // The rounding was given just an eventTs of 15000, and the stored event repeats it as htwTs.
    EXPECT_EQ(stored_roundup.find("htwTs")->to_double(), 15000.0);
}

TEST(ManeuverDatasetDocument, SailGpTransitionsByType) {
    ManeuverDatasetInputs in = stamped();
    std::vector<maneuver::SailGpTransitionRecord> transitions(3);
    // Code 1 becomes "h2h1" and code 3 becomes "h2f". The times run 3000, 1000, 2000, so the
    // sorted list and the group order can be told apart.
    transitions[0].typeCode = 1;
    transitions[0].eventTs = 3000;
    transitions[1].typeCode = 3;
    transitions[1].eventTs = 1000;
    transitions[2].typeCode = 1;
    transitions[2].eventTs = 2000;
    in.transitions = transitions;
    const json::Value doc = build_maneuver_dataset(document_log(), in);
    EXPECT_EQ(event_order(doc), (std::vector<std::string>{"h2f@1000#0", "h2h1@2000#0", "h2h1@3000#0"}));
    const json::Value& by_type = *doc.find("eventsByType");
    EXPECT_EQ(keys_of(by_type), (std::vector<std::string>{"gybe", "h2f", "h2h1", "tack"}));
    // Grouped in step order, not by time.
    EXPECT_EQ(by_type.find("h2h1")->as_array().front().find("eventTs")->to_double(), 3000.0);
    const json::Value& specs = *doc.find("typeSpecs");
    // The empty tack and gybe groups bring no presentations with them.
    EXPECT_EQ(keys_of(specs), (std::vector<std::string>{"h2f", "h2h1"}));
    // find gives nullptr for an absent key, so this checks that the key is left out and not stored
    // as null.
    EXPECT_EQ(specs.find("h2h1")->find("crossLabel"), nullptr);
}

TEST(ManeuverDatasetDocument, InvertTimingRowsFollowTacksThenGybes) {
    const ResidentLeanLog log = document_log();
    ManeuverDatasetInputs in = stamped();
    // The tacks are identical, and so are the gybes, so a timing row can be matched to its event
    // by position alone.
    const std::vector<maneuver::SideChangeRecord> tacks(3, side_change(1, 0, 1000, 2000, 3000, 4000));
    const std::vector<maneuver::SideChangeRecord> gybes(2, side_change(2, 0, 1000, 2000, 3000, 4000));
    in.tacks = tacks;
    in.gybes = gybes;
    InvertTimingResult timing{"twa_sgp_deg", "angle_ca1_deg", {}};
    for (int i = 0; i < 5; ++i) {
        InvertTimingRow row;
        row.twa_flip_ts = 1000.0 + i;
        row.ca1_flip_ts = 2000.0 + i;
        // The value equals the row number, so each event shows which row it received.
        row.invert_time_sec = i;
        timing.rows.push_back(row);
    }
    in.invert_timing = &timing;
    // Each call builds the document again from the current inputs. The inputs hold a pointer to
    // timing, so a change to its rows shows in the next call.
    auto invert_times = [&](std::string_view type) {
        std::vector<std::string> out;
        const json::Value doc = build_maneuver_dataset(log, in);
        for (const json::Value& e : doc.find("eventsByType")->find(type)->as_array()) {
            const json::Value* t = e.find("invertTimeSec");
            out.push_back(t != nullptr ? json::to_text(*t) : "-");
        }
        return out;
    };
    EXPECT_EQ(invert_times("tack"), (std::vector<std::string>{"0.0", "1.0", "2.0"}));
    EXPECT_EQ(invert_times("gybe"), (std::vector<std::string>{"3.0", "4.0"}));
    // Four rows now serve five events: the last gybe, at position 4, has no row and leaves
    // invertTimeSec out.
    timing.rows.pop_back();
    EXPECT_EQ(invert_times("gybe"), (std::vector<std::string>{"3.0", "-"}));
}

TEST(ManeuverDatasetDocument, SummaryReadsTheDocument) {
    ResidentLeanLog log = document_log();
    log.maneuver_revision = 9;
    ManeuverDatasetInputs in = stamped(42);
    // The spaces around the key must be gone when the summary returns it.
    in.key = " core:45.000:42 ";
    // Zero is a valid stamp time and must not be taken for a missing one; compare the NaN case at
    // the end.
    in.updated_at_ms = 0;
    const std::vector<maneuver::SideChangeRecord> tacks = {side_change(1, 0, 1000, 2000, 3000, 4000)};
    std::vector<maneuver::SideChangeRecord> diagnostics(3, side_change(1, 0, 1000, 2000, 3000, 4000));
    // Status 0 with reason 3 counts as a "min_gap" rejection. The first record keeps status 1, so
    // three diagnostics give two rejections.
    diagnostics[1].statusCode = 0;
    diagnostics[1].reasonCode = 3;
    diagnostics[2].statusCode = 0;
    diagnostics[2].reasonCode = 3;
    in.tacks = tacks;
    in.candidate_diagnostics = diagnostics;
    in.rejection_counts = candidate_rejection_counts(diagnostics);
    // Stored and read back as the session keeps it: through its text.
    log.maneuver_data = json::parse(json::to_text(build_maneuver_dataset(log, in))).value();

    const auto summary = read_maneuver_dataset_summary(log);
    ASSERT_TRUE(summary);
    // The handle, identity and revision come from the log; the fields after them come from the
    // stored document.
    EXPECT_EQ(summary->log_handle, 7u);
    EXPECT_EQ(summary->resident_identity, "session-1:resident-7");
    EXPECT_EQ(summary->maneuver_revision, 9u);
    EXPECT_EQ(summary->dataset_key, "core:45.000:42");
    EXPECT_EQ(summary->wind_key, "45.000");
    EXPECT_EQ(summary->generation, 42u);
    EXPECT_EQ(summary->updated_at_ms, 0.0);
    // The empty gybe group is reported with a count of 0, while the type presentations list just
    // the tack.
    EXPECT_EQ(summary->event_counts, (std::map<std::string, uint64_t>{{"gybe", 0}, {"tack", 1}}));
    ASSERT_EQ(summary->type_specs.size(), 1u);
    EXPECT_EQ(summary->type_specs.begin()->first, "tack");
    EXPECT_EQ(summary->candidate_diagnostic_count, 3u);
    EXPECT_EQ(summary->candidate_rejection_counts, (std::map<std::string, uint64_t>{{"min_gap", 2}}));

    // A NaN stamp time is stored as null, and such a dataset has no summary.
    in.updated_at_ms = kRecNaN;
    log.maneuver_data = build_maneuver_dataset(log, in);
    EXPECT_FALSE(read_maneuver_dataset_summary(log));
}

}  // namespace
}  // namespace tillerwise::core::session
