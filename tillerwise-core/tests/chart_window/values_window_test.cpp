// The values window: the request checks, the inventory of keys across logs (storage, origin,
// residency, counts and bytes), the registry's description of a key and the log labels.

#include "graph_fixture.hpp"

#include "windows/values_window/values_window.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tillerwise::core::session {
using namespace diagnostics;
using namespace windows;

using namespace model;

namespace {

using testing::ChartColumn;
using testing::chart_log;
using testing::chart_snapshot;
using testing::kNoValue;

// Ten rows, 1000 ms apart. The columns built below carry ten values to match, and row 5 falls at
// 5000, the time add_change_column gives its second change.
const std::vector<double> kTimes = {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000};

std::vector<std::string> diagnostic_codes(const SessionDiagnostics& list) {
    std::vector<std::string> out;
    for (const SessionDiagnostic& d : list) out.push_back(d.code);
    return out;
}

// Carries the accepted contract name and version 3, so a test that uses it can fail only on the
// speed unit.
ValuesWindowRequest values_request(std::string speed_unit = "kn") {
    return {std::string(kValuesWindowRequestContract), 3, std::move(speed_unit)};
}

// A piecewise-constant subset column changing at rows 0 and 5.
void add_change_column(portable_state::LeanLogSnapshot& log, const std::string& key) {
    using portable_state::PackedBuffer;
    // The three buffers share this prefix, "subset:mix:" for the key mix. The metric source refers
    // to them by the same ids, so a suffix has to change in both places.
    const std::string base = "subset:" + key + ":";
    log.buffers.push_back(PackedBuffer::of(base + "indexes", std::vector<int32_t>{0, 5}));
    log.buffers.push_back(PackedBuffer::of(base + "timestamps", std::vector<double>{0, 5000}));
    log.buffers.push_back(PackedBuffer::of(base + "values", std::vector<float>{1.5f, 2.5f}));
    log.metric_sources.push_back(testing::source("subset", key, "piecewise_constant", log.length, 2, base + "values",
                                                 base + "indexes", base + "timestamps"));
    // The new entries were appended at the end; sorting brings sources and buffers back into
    // canonical order before the snapshot is restored.
    std::sort(log.metric_sources.begin(), log.metric_sources.end(), portable_state::canonical_source_less);
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const PackedBuffer& a, const PackedBuffer& b) { return a.id < b.id; });
}

// The team is spliced into a JSON fragment that starts with a comma, because it continues an
// object the fixture has begun. It is not escaped, so a quote or backslash in it would break the
// metadata.
portable_state::LeanLogSnapshot team_log(const std::string& id, const std::string& team,
                                         const std::vector<ChartColumn>& columns) {
    return chart_log(id, kTimes, columns, R"(,"teamName":")" + team + "\"");
}

// Log a (team "bravo"): speed with three gaps, mix dense, only_a. Log b ("Alpha"): speed listed
// in a derived group, mix change-based. Log c (no team): speed, made deferred after the restore.
CoreSession inventory_session() {
    // Three of the ten rows have no value, which leaves seven to count; the inventory must tell
    // rows from stored values.
    const std::vector<double> gappy = {1, kNoValue, 3, 4, kNoValue, 6, 7, kNoValue, 9, 10};
    const std::vector<double> full(10, 2.0);
    auto a = team_log("a", "bravo", {{"speed", gappy}, {"mix", full}, {"only_a", gappy}});
    auto b = team_log("b", "Alpha", {{"speed", full}});
    add_change_column(b, "mix");
    // Only log b lists speed as derived, so the origin of speed differs between the logs and has
    // to come out as "mixed".
    b.derived_groups.push_back({"performance", {"speed"}});
    // A team of blanks counts as no team, and the log is labelled "Unnamed".
    auto c = team_log("c", "  ", {{"speed", full}});
    portable_state::CoreStateSnapshot snapshot = chart_snapshot({a, b, c});
    // The registry gives km/h while the tests ask for kn, so the unit shown must come from the
    // request. The padded name below checks trimming in the same way.
    portable_state::ValueDefinition speed = testing::chart_definition("speed", "km/h", 1);
    speed.show_name = "  Boat speed ";
    speed.point_mode = "windward";
    speed.change_only = speed.calc_rate = speed.absolute = true;
    snapshot.value_registry.rows.push_back(speed);
    // The added definition goes to the end of the registry, so the rows are put back in key order.
    std::sort(snapshot.value_registry.rows.begin(), snapshot.value_registry.rows.end(),
              [](const auto& x, const auto& y) { return x.key < y.key; });
    CoreSession session = testing::restore(std::move(snapshot));
    ResidentLeanLog& deferred = *session.log_mut(*session.handle_for_log_id("c"));
    for (ResidentMetricColumn& column : deferred.columns) {
        if (column.key != "speed") continue;
        // Dropping the values and setting a source turns a resident column into a deferred one.
        // This has to follow the restore, since it changes the resident log and not the snapshot.
        column.values.reset();
        column.deferred = std::make_shared<DeferredColumnSource>();
    }
    return session;
}

// Returns a reference into the payload, which must outlive it. An unknown key records a failure
// and falls back to the first row, so the payload needs at least one row.
const ValuesWindowRow& row_of(const ValuesWindowPayload& p, std::string_view key) {
    for (const ValuesWindowRow& row : p.rows) {
        if (row.key == key) return row;
    }
    ADD_FAILURE() << "no row " << key;
    return p.rows.front();
}

TEST(ValuesWindow, RequestChecks) {
    CoreSession session = inventory_session();
    // Name and version are both wrong, and both are reported: the checks collect their findings
    // and do not stop at the first.
    auto refused = prepare_values_window_payload(session, {"TillerwiseOther", 2, "kn"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(diagnostic_codes(refused.error()),
              (std::vector<std::string>{"values_window_request_contract_name", "values_window_request_contract_version"}));
    EXPECT_EQ(refused.error()[0].message, "Expected TillerwiseValuesWindowRequest, got TillerwiseOther");
    EXPECT_EQ(refused.error()[1].message, "Expected Values request version 3, got 2");
    auto mph = prepare_values_window_payload(session, values_request("mph"));
    ASSERT_FALSE(mph);
    EXPECT_EQ(diagnostic_codes(mph.error()), std::vector<std::string>{"values_window_speed_unit"});
    // The unit is trimmed, read without regard to case and accepted under the spelling kts, while
    // mph above is refused.
    EXPECT_TRUE(prepare_values_window_payload(session, values_request(" KTS ")));

    // The positional form may leave out the speed unit, which then defaults to kn. The version has
    // no default, so an array of one element fails.
    auto decoded = json::decode_text<ValuesWindowRequest>(R"(["TillerwiseValuesWindowRequest",3])");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->speed_unit, "kn");
    auto short_array = json::decode_text<ValuesWindowRequest>(R"(["TillerwiseValuesWindowRequest"])");
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().message.find("invalid length 1, expected struct ValuesWindowRequest with 3 elements"),
              std::string::npos);
    // An explicit null is not the same as an absent field: it fails to decode and does not bring
    // in the default.
    EXPECT_FALSE(json::decode_text<ValuesWindowRequest>(R"({"contractName":"x","contractVersion":3,"speedUnit":null})"));
}

TEST(ValuesWindow, InventoryAcrossLogs) {
    CoreSession session = inventory_session();
    const uint64_t model = session.revisions().model_revision;
    auto payload = prepare_values_window_payload(session, values_request());
    ASSERT_TRUE(payload) << payload.error().front().message;
    EXPECT_EQ(payload->model_revision, model);
    std::vector<std::string> keys;
    for (const ValuesWindowRow& row : payload->rows) keys.push_back(row.key);
    // One row per key over the three logs, in key order. The keys that inventory_session does not
    // add itself come with the fixture's logs.
    EXPECT_EQ(keys, (std::vector<std::string>{"lat", "lon", "mix", "only_a", "seq", "speed", "ts", "x", "y"}));

    const ValuesWindowRow& speed = row_of(*payload, "speed");
    EXPECT_EQ(speed.log_ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(speed.log_count, 3u);
    EXPECT_EQ(speed.storage, "dense");
    EXPECT_EQ(speed.derived, "mixed");
    EXPECT_EQ(speed.residency, "mixed");
    // Points count rows, gaps included: three logs of ten rows.
    EXPECT_EQ(speed.points, 30u);
    // The count stays empty because the values of log c are deferred; a sum of the 7 and 10 known
    // from a and b would pass for a total.
    EXPECT_FALSE(speed.stored_count);
    EXPECT_EQ(speed.memory_bytes, 160u);  // two resident f64 columns of 10 rows
    EXPECT_EQ(speed.display_name, "Boat speed");
    EXPECT_EQ(speed.units, "kn");
    EXPECT_EQ(speed.point_mode, "windward");
    EXPECT_EQ(speed.flags, (std::vector<std::string>{"changeonly", "rate", "absolute"}));
    EXPECT_TRUE(speed.defined);

    const ValuesWindowRow& mix = row_of(*payload, "mix");
    EXPECT_EQ(mix.storage, "mixed");
    EXPECT_EQ(mix.derived, "no");
    EXPECT_EQ(mix.residency, "resident");
    EXPECT_EQ(mix.stored_count, std::optional<uint64_t>(12));  // 10 dense values and 2 changes
    // Log a holds ten f64 values, 80 bytes. Log b holds two floats, two int32 indexes and two f64
    // timestamps, 8 + 8 + 16 bytes, which makes 112 together.
    EXPECT_EQ(mix.memory_bytes, 80u + 2 * 4 + 2 * 4 + 2 * 8);
    // No definition exists for mix, so its display name falls back to the key and the other
    // descriptive fields stay empty.
    EXPECT_FALSE(mix.defined);
    EXPECT_EQ(mix.display_name, "mix");
    EXPECT_EQ(mix.units, "");
    EXPECT_EQ(mix.point_mode, "");
    EXPECT_TRUE(mix.flags.empty());

    const ValuesWindowRow& only = row_of(*payload, "only_a");
    EXPECT_EQ(only.points, 10u);
    EXPECT_EQ(only.stored_count, std::optional<uint64_t>(7));
    EXPECT_EQ(row_of(*payload, "seq").stored_count, std::optional<uint64_t>(30));  // integers all count

    std::vector<std::string> labels;
    // The order ignores case. By plain bytes "Unnamed" would come before "bravo", as capitals sort
    // before small letters.
    for (const ValuesWindowLogOption& o : payload->log_options) labels.push_back(o.log_id + ":" + o.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"b:Alpha", "a:bravo", "c:Unnamed"}));

    // Nothing was decoded.
    const ResidentLeanLog& c = *session.log(*session.handle_for_log_id("c"));
    EXPECT_TRUE(c.metric_by_key("speed")->is_deferred());

    const std::string text = json::encode_text(*payload);
    // A match of rfind at position 0 means the text begins with this piece, which also fixes the
    // order of the first fields.
    EXPECT_EQ(text.rfind(R"({"contractName":"TillerwiseValuesWindowPayload","contractVersion":3,"modelRevision":)", 0), 0u);
    EXPECT_NE(text.find(R"("storedCount":null,"memoryBytes":160,"residency":"mixed")"), std::string::npos);
}

TEST(ValuesWindow, EmptySessionAndSpeedLabels) {
    CoreSession empty = testing::restore(chart_snapshot({}));
    auto payload = prepare_values_window_payload(empty, values_request("ms"));
    ASSERT_TRUE(payload);
    EXPECT_TRUE(payload->rows.empty());
    EXPECT_TRUE(payload->log_options.empty());
    EXPECT_TRUE(payload->diagnostics.empty());

    CoreSession session = testing::restore(chart_snapshot({team_log("a", "A", {{"bsp", std::vector<double>(10, 1)}, {"cog", std::vector<double>(10, 2)}})}));
    auto ms = prepare_values_window_payload(session, values_request("ms"));
    ASSERT_TRUE(ms);
    // The request unit replaces the label of a speed, but cog is an angle and keeps its degrees.
    EXPECT_EQ(row_of(*ms, "bsp").units, "m/s");
    EXPECT_EQ(row_of(*ms, "cog").units, "deg");
    EXPECT_EQ(row_of(*ms, "cog").flags, std::vector<std::string>{"360"});
}

}  // namespace
}  // namespace tillerwise::core::session
