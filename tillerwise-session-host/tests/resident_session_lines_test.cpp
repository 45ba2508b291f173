// The lines requests through the host operation: every action, its checks and the result's shape.

#include "resident_session_slot.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"
#include "tests/portable_state_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tillerwise::host {
namespace {

namespace json = core::json;

constexpr const char* kPortId = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kStbdId = "00000000-0000-4000-8000-00000000000b";

std::string observation(const char* id, const char* side, double ts, bool tombstone = false) {
    return std::string(R"({"contractName":"TillerwiseLineObservation","contractVersion":1,"id":")") + id +
           R"(","kind":"start_line_end","side":")" + side + R"(","tsMs":)" + std::to_string(ts) +
           R"(,"lat":45,"lon":-3,"tombstone":)" + (tombstone ? "true" : "false") + "}";
}

const std::string kQuery = R"({"contractName":"TillerwiseLinesQuery","contractVersion":1,"allHistory":true})";

struct Lines {
    ResidentSessionSlot slot;
    Lines() {
        core::testing::LogShape shape;
        shape.rows = 4;
        shape.value_columns = 1;
        shape.extras = false;
        EXPECT_TRUE(slot.load_snapshot_json(json::encode_text(core::testing::generated_snapshot({"a", "b"}, shape))));
    }
    // The result, or "code diagnostic-code: message" of a refusal.
    HostResult<std::string> raw(const std::string& action, const std::string& members = "") {
        return slot.apply_lines_request_json(R"({"contractName":"TillerwiseLinesRequest","contractVersion":1,"action":)" +
                                             action + members + "}");
    }
    json::Value ok(const std::string& action, const std::string& members = "") {
        auto r = raw("\"" + action + "\"", members);
        EXPECT_TRUE(r) << action << ": " << (r ? "" : r.error().code + " " + r.error().detail);
        return r ? json::parse(*r).value() : json::Value();
    }
    std::string refused(const std::string& action, const std::string& members = "") {
        auto r = raw("\"" + action + "\"", members);
        if (r) return "accepted";
        const auto& e = r.error();
        if (e.diagnostics.empty()) return e.code;
        return e.code + " " + e.diagnostics[0].code + ": " + e.diagnostics[0].message;
    }
};

const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* p = &v;
    static const json::Value kNull;
    for (std::string_view key : path) {
        p = p->find(key);
        if (!p) return kNull;
    }
    return *p;
}

std::string observations(std::initializer_list<std::string> list) {
    std::string out = R"(,"observations":[)";
    bool first = true;
    for (const auto& o : list) {
        if (!first) out += ",";
        out += o;
        first = false;
    }
    return out + "]";
}

TEST(ResidentSessionLines, ResultShapeAndContract) {
    Lines l;
    json::Value r = l.ok("project", R"(,"contextId":"custom")" + observations({observation(kPortId, "port", 1000)}));
    EXPECT_EQ(at(r, {"contractName"}).as_string(), "TillerwiseLinesResult");
    EXPECT_EQ(at(r, {"contextId"}).as_string(), "custom");
    EXPECT_TRUE(at(r, {"migration"}).is_null());
    EXPECT_TRUE(at(r, {"raceLines"}).is_null());
    EXPECT_EQ(r.find("eventsCsv"), nullptr);
    EXPECT_EQ(at(r, {"projection", "rows"}).as_array().size(), 1u);
    // The new context ran its auto-selection, which made a context selection.
    EXPECT_EQ(at(r, {"projection", "selectionSource"}).as_string(), "session");
    EXPECT_TRUE(at(r, {"diagnostics"}).as_array().empty());

    EXPECT_EQ(l.refused("project", R"(,"contractVersion":2)").substr(0, 12), "invalid_json");  // duplicate key
    auto v2 = l.slot.apply_lines_request_json(R"({"contractName":"TillerwiseLinesRequest","contractVersion":2,"action":"project"})");
    ASSERT_FALSE(v2);
    EXPECT_EQ(v2.error().code, "core_rejected");
    EXPECT_EQ(v2.error().diagnostics[0].code, "lines_request_contract");
    EXPECT_EQ(v2.error().detail, "Unsupported Lines request contract.");

    auto bogus = l.raw(R"(" Bogus  X ")");
    ASSERT_FALSE(bogus);
    EXPECT_EQ(bogus.error().diagnostics[0].code, "lines_action_invalid");
    EXPECT_EQ(bogus.error().diagnostics[0].message, "Unsupported Lines action  Bogus  X ");
    EXPECT_EQ(l.refused("project", R"(,"observations":[{"contractName":"x"}])").substr(0, 12), "invalid_json");
    EXPECT_EQ(l.refused("project", observations({observation(kPortId, "left", 1000)})),
              "core_rejected lines_observation_side: Line end side must be port or starboard.");
}

TEST(ResidentSessionLines, SelectHideRestore) {
    Lines l;
    const std::string obs = observations({observation(kPortId, "port", 1000), observation(kStbdId, "starboard", 2000, true)});
    l.ok("project", R"(,"contextId":"ctx")" + obs);

    json::Value r = l.ok("select", R"(,"observationId":")" + std::string(kPortId) +
                                       R"(","selectionSlot":"startPort","nowMs":1000.5)");
    EXPECT_EQ(at(r, {"persistedSelection", "startPort", "observationId"}).as_string(), kPortId);
    EXPECT_EQ(at(r, {"persistedSelection", "savedAtMs"}).to_double(), 1001.0);
    // One revision from the auto-selection of the new context, one from the select.
    EXPECT_EQ(at(r, {"persistedSelection", "revision"}).as_unsigned(), 2u);
    EXPECT_EQ(at(r, {"projection", "selectionSource"}).as_string(), "session");

    EXPECT_EQ(l.refused("select", R"(,"observationId":")" + std::string(kStbdId) + R"(","selectionSlot":"startStarboard")"),
              "core_rejected lines_select_missing: The selected Line observation is unavailable.");
    EXPECT_EQ(l.refused("select", R"(,"observationId":")" + std::string(kPortId) + R"(","selectionSlot":"finishPort")"),
              "core_rejected lines_select_slot: The selected Line observation does not match the requested slot.");
    EXPECT_EQ(l.refused("select", R"(,"active":false,"selectionSlot":"startport")"),
              "core_rejected lines_selection_slot_invalid: Unknown Lines selection slot.");

    // Hiding an unused observation leaves the selection alone.
    r = l.ok("hide_observation", R"(,"observationId":"nope","observation":)" + observation(kStbdId, "starboard", 2000) +
                                     R"(,"nowMs":3)");
    EXPECT_TRUE(at(r, {"upserts"}).as_array()[0].find("tombstone")->as_bool());
    EXPECT_EQ(at(r, {"persistedSelection", "revision"}).as_unsigned(), 2u);
    // Hiding the selected one empties its slot; the selection keeps the unrounded time.
    r = l.ok("hide_observation", R"(,"observationId":" )" + std::string(kPortId) + R"( ","nowMs":1000.5)");
    const json::Value& hidden = at(r, {"upserts"}).as_array()[0];
    EXPECT_EQ(hidden.find("updatedAtMs")->to_double(), 1001.0);
    EXPECT_EQ(hidden.find("revision")->as_unsigned(), 2u);
    EXPECT_TRUE(at(r, {"persistedSelection", "startPort"}).is_null());
    EXPECT_EQ(at(r, {"persistedSelection", "savedAtMs"}).to_double(), 1000.5);
    EXPECT_EQ(l.refused("hide_observation", R"(,"observationId":"gone")"),
              "core_rejected lines_hide_missing: The Line observation to hide is unavailable.");

    r = l.ok("restore_observation", R"(,"observationId":")" + std::string(kPortId) + R"(","nowMs":9)");
    EXPECT_FALSE(at(r, {"upserts"}).as_array()[0].find("tombstone")->as_bool());
    EXPECT_EQ(l.refused("restore_observation", R"(,"observationId":")" + std::string(kPortId) + "\""),
              "core_rejected lines_restore_visible: The Start & Finish entry is not hidden.");
    EXPECT_EQ(l.refused("restore_observation", R"(,"observationId":"gone")"),
              "core_rejected lines_restore_missing: The hidden Start & Finish entry is unavailable.");
    EXPECT_EQ(l.refused("restore_observation",
                        R"(,"observationId":"other","observation":)" + observation(kStbdId, "starboard", 1, true)),
              "core_rejected lines_restore_identity: The hidden Start & Finish entry identity does not match the "
              "restore request.");
}

TEST(ResidentSessionLines, StatelessActions) {
    Lines l;
    const std::string csv = "type,timestamp_utc,latitude,longitude,text,start_offset_min\\nPIN,2024-05-01T10:00:00Z,45,-3,,0\\n";
    json::Value r = l.ok("inspect_events_csv", R"(,"contextId":"other","eventsCsvText":")" + csv + "\"");
    EXPECT_TRUE(at(r, {"eventsCsv", "recognized"}).as_bool());
    EXPECT_EQ(at(r, {"contextId"}).as_string(), "");
    r = l.ok("import_events_csv", R"(,"eventsCsvText":")" + csv + "\"");
    EXPECT_EQ(at(r, {"upserts"}).as_array().size(), 1u);
    EXPECT_EQ(json::to_text(at(r, {"summary"})),
              R"(["Events CSV: imported 1, skipped 0 duplicates, ignored 0 unsupported or invalid rows."])");
    EXPECT_EQ(json::to_text(at(r, {"eventsCsv"})), R"({"duplicates":0,"imported":1,"recognized":true,"skipped":0})");
    EXPECT_EQ(l.refused("import_events_csv"),
              "core_rejected lines_events_csv: Events CSV is missing its WakeLogger header.");
    EXPECT_EQ(l.refused("project_hidden"),
              "core_rejected lines_hidden_query_missing: Hidden Start & Finish history requires a query.");
    r = l.ok("project_hidden",
             R"(,"query":)" + kQuery + observations({observation(kPortId, "port", 1000, true), observation(kStbdId, "starboard", 5)}));
    EXPECT_EQ(at(r, {"projection", "selectionSource"}).as_string(), "hidden_history");
    EXPECT_EQ(at(r, {"projection", "rows"}).as_array().size(), 1u);
    EXPECT_EQ(l.refused("normalize_observation"),
              "core_rejected lines_observation_missing: Lines normalization requires an observation.");
    r = l.ok("normalize_observation", R"(,"observation":)" + observation(kPortId, "P", 1000.4));
    EXPECT_EQ(at(r, {"upserts"}).as_array()[0].find("side")->as_string(), "port");
}

TEST(ResidentSessionLines, NearestSnapshotMigrationClear) {
    Lines l;
    const double t0 = 1700000000000.0;
    l.ok("project", R"(,"contextId":"ctx")" + observations({observation(kPortId, "port", t0 + 10)}));
    EXPECT_EQ(l.refused("use_nearest_start"),
              "core_rejected lines_nearest_anchor_missing: Use Nearest Start requires the committed range-start time.");
    auto r = l.raw(R"("  Use  Nearest Start ")", R"(,"anchorTsMs":1700000000000)");
    ASSERT_TRUE(r);
    json::Value v = json::parse(*r).value();
    EXPECT_EQ(at(v, {"action"}).as_string(), "use_nearest_start");
    EXPECT_EQ(at(v, {"persistedSelection", "startPort", "observationId"}).as_string(), kPortId);
    EXPECT_EQ(json::to_text(at(v, {"summary"})),
              R"(["Start Starboard was not found in the displayed days.","No Start Time was within the five-minute snap window of the range start."])");

    EXPECT_EQ(l.refused("race_snapshot"),
              "core_rejected lines_race_start_missing: A race snapshot requires the exact race start time.");
    v = l.ok("race_snapshot", R"(,"raceStartTime":1700000000000.4)");
    EXPECT_EQ(at(v, {"raceLines", "raceStartTime"}).to_double(), t0);
    EXPECT_EQ(at(v, {"raceLines", "startPort", "observationId"}).as_string(), kPortId);

    v = l.ok("clear_session");
    EXPECT_EQ(at(v, {"projection", "selectionSource"}).as_string(), "persisted");

    EXPECT_EQ(l.refused("migrate_legacy", R"(,"legacyState":null)"),
              "core_rejected lines_migration_source_missing: Lines migration requires a legacy Events snapshot.");
    const std::string legacy =
        R"(,"legacyState":{"events":[{"id":"e1","type":"port_end","ts":5,"lat":1,"lon":1,"source":"track"}]},)"
        R"("legacyActive":{"port_end":"e1"},"nowMs":7)";
    v = l.ok("migrate_legacy", legacy);
    EXPECT_EQ(at(v, {"migration", "convertedCount"}).as_unsigned(), 1u);
    EXPECT_EQ(at(v, {"migration", "checksum"}).as_string().size(), 32u);
    EXPECT_EQ(at(v, {"persistedSelection", "startPort", "observationId"}).as_string(),
              at(v, {"upserts"}).as_array()[0].find("id")->as_string());
    EXPECT_EQ(json::to_text(at(l.ok("migrate_legacy", legacy), {"migration"})), json::to_text(at(v, {"migration"})));

    v = l.ok("extract_imported");
    EXPECT_TRUE(at(v, {"upserts"}).as_array().empty());

    // A failure after the persisted selection was replaced keeps the new one.
    EXPECT_EQ(l.refused("bogus", R"(,"persistedSelection":{"contractName":"TillerwiseLineSelection","contractVersion":1,"revision":42})")
                  .substr(0, 34),
              "core_rejected lines_action_invalid");
    v = l.ok("clear_session");
    EXPECT_EQ(at(v, {"persistedSelection", "revision"}).as_unsigned(), 42u);
}

}  // namespace
}  // namespace tillerwise::host
