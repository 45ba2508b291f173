// Session mutations: request validation, the dispatcher's command table and invalidation, the
// handlers of each command, atomic batches and their rollback, value edits and location cleanup.

#include "edits/location_cleanup.hpp"
#include "edits/mutation_batch.hpp"
#include "edits/mutation_dispatch.hpp"
#include "edits/mutation_projection.hpp"
#include "edits/value_edit.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/core_session.hpp"
#include "model/mutations/log_columns.hpp"
#include "model/mutations/session_editor.hpp"
#include "model/mutations/wind_annotations.hpp"
#include "model/reads/projection.hpp"
#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tillerwise::core::session {

using namespace diagnostics;
using namespace edits;
using namespace model;

namespace {

using portable_state::CoreStateSnapshot;
using testing::generated_snapshot;
using testing::LogShape;
using testing::restore;

// Runs mutation requests against small restored sessions and checks what each one changes: the
// revisions it raises, the keys it reports, and the selection and caches it drops or keeps. A
// request is first validated without a session, then dispatched, and the outcome is a refusal (an
// error), a result with a diagnostic that it was not applied, or a result that says whether
// anything changed. Batches add a transaction on top, so their tests compare the session before
// and after a failure. Most tests start from the same two logs of six rows, and the row numbers
// and lengths in them depend on that.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
const float kNanF = std::numeric_limits<float>::quiet_NaN();

// Two logs "a" (handle 1) and "b" (handle 2) of 6 rows.
CoreSession two_logs() { return restore(generated_snapshot({"a", "b"}, LogShape{6, 2, true, ""})); }

// Leaves the contract name and version at their defaults, which pass validation, so a test sets
// only the fields its command is about. An empty key stands for no key.
CoreSessionMutationRequest req(std::string command, std::optional<uint64_t> handle = std::nullopt,
                               std::string key = "") {
    CoreSessionMutationRequest r;
    r.command = std::move(command);
    r.log_handle = handle;
    r.key = std::move(key);
    return r;
}

// Malformed text fails the test but still returns a default value, so the caller goes on and may
// report further failures.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// For requests that must get past validation. A refusal fails the test here and yields an empty
// result, while a mutation that was not applied comes back as an ordinary result with its
// diagnostics, which the callers inspect.
MutationResult applied(CoreSession& s, const CoreSessionMutationRequest& r, PreparedDerivedInput* p = nullptr) {
    auto out = dispatch_mutation(s, r, p);
    if (!out) {
        ADD_FAILURE() << r.command << ": " << out.error().front().code << " " << out.error().front().message;
        return {};
    }
    return *out;
}

std::vector<std::string> codes(const SessionDiagnostics& d) {
    std::vector<std::string> out;
    for (const auto& x : d) out.push_back(x.code);
    return out;
}

// Text of the read projection, the revisions and the value registry, taken before and after a
// batch to show that a rollback restored them. Selection flags and caches are checked separately
// where a test needs them.
std::string projection_text(const CoreSession& s) {
    return json::encode_text(model::read_projection(s)) + json::encode_text(s.revisions()) +
           json::encode_text(s.value_registry());
}

// Makes the session look evaluated, with intervals over all six rows of both logs. The cached
// values are dummy integers, because the tests only ask whether a pointer is still set. It has to
// run before the mutation under test, which is what may clear them.
void fill_selection(CoreSession& s) {
    s.selection_mut().evaluated = true;
    s.selection_mut().selection_key = "sel";
    s.selection_mut().intervals_by_log[1] = {{0, 6, 6}};
    s.selection_mut().intervals_by_log[2] = {{0, 6, 6}};
    s.analysis_caches_mut().wind_estimate = std::make_shared<int>(1);
    s.analysis_caches_mut().wind_estimate_inputs = std::make_shared<int>(2);
    s.analysis_caches_mut().crosslog_derived_series = std::make_shared<int>(3);
}

// Gives the column as floats, or an empty vector when the column or its values are absent. The
// handle must belong to a resident log. NaN never equals itself, so a column that holds one cannot
// be compared as a whole vector and its rows are checked with isnan.
std::vector<float> column_values(const CoreSession& s, uint64_t handle, SourceKind kind, std::string_view key) {
    const ResidentMetricColumn* c = s.log(handle)->metric_entry(kind, key);
    if (!c || !c->values) return {};
    std::vector<float> out;
    for (std::size_t i = 0; i < c->values->size(); ++i) out.push_back(static_cast<float>(c->values->at(i)));
    return out;
}

// ---- validation ------------------------------------------------------------------------------

TEST(MutationValidation, FindingsByCommandInStepOrder) {
    struct Case {
        std::string name;
        std::function<void(CoreSessionMutationRequest&)> edit;
        std::vector<std::string> expected;  // "code|message"
    };
    // Validation sees the request alone, so it cannot compare lengths with a log: setValueColumn
    // with zero values passes here and would be turned down when applied. The key "--" counts as
    // empty after normalization, while "Boat Speed" is accepted. Repeated handles are an error for
    // reprojectLogs but not for transformValue.
    const std::vector<Case> cases = {
        {"contract", [](auto& r) { r = req("clearLogs"); r.contract_name = "X"; r.contract_version = 2; },
         {"mutation_request_contract_name|Expected TillerwiseCoreSessionMutationRequest, got X",
          "mutation_request_contract_version|Expected mutation request version 1, got 2"}},
        {"unknown command", [](auto& r) { r = req("frobnicate"); },
         {"mutation_request_command|Unsupported session mutation command frobnicate",
          "mutation_request_log_handle|frobnicate requires a logHandle"}},
        {"upsert key of a space", [](auto& r) { r = req("upsertLog", std::nullopt, " ");
                                                // A key of one space still counts as a key that was
                                                // given, so it is not trimmed away before this
                                                // check.
                                                r.log_snapshot = testing::generated_log("z", LogShape{4, 1, false, ""}); },
         {"mutation_request_key|upsertLog does not accept a mutation key"}},
        {"upsert without snapshot", [](auto& r) { r = req("upsertLog"); },
         {"mutation_request_log_snapshot|upsertLog requires a logSnapshot"}},
        {"key of hyphens", [](auto& r) { r = req("setValueColumn", 1, "--"); r.values = std::vector<float>{}; },
         {"mutation_request_key|Mutation key must be non-empty"}},
        {"boat speed key", [](auto& r) { r = req("setValueColumn", 1, "Boat Speed"); r.values = std::vector<float>{}; }, {}},
        {"reproject empty", [](auto& r) { r = req("reprojectLogs"); r.log_handles = std::vector<uint64_t>{}; }, {}},
        {"reproject repeats", [](auto& r) { r = req("reprojectLogs"); r.log_handles = std::vector<uint64_t>{3, 3}; },
         {"mutation_request_log_handles|reprojectLogs requires unique logHandles"}},
        {"transform repeats", [](auto& r) { r = req("transformValue"); r.log_handles = std::vector<uint64_t>{3, 3}; }, {}},
        {"cleanup repeat", [](auto& r) { r = req("applyLocationCleanup", 1); r.expected_length = 4;
                                        // Strictly increasing means that a repeat such as 4, 4 is
                                        // refused as well as a step down.
                                        r.removed_indexes = std::vector<int32_t>{4, 4}; },
         {"mutation_request_removed_indexes|applyLocationCleanup removedIndexes must be non-negative and strictly increasing"}},
        {"cleanup empty", [](auto& r) { r = req("applyLocationCleanup", 1); r.expected_length = 4;
                                       r.removed_indexes = std::vector<int32_t>{}; },
         {"mutation_request_removed_indexes|applyLocationCleanup requires non-empty removedIndexes"}},
        {"level rows repeat", [](auto& r) { r = req("setMultiscaleLevel", 1, "sog"); r.level_id = "l"; r.updated_at_ms = 1;
                                            r.multiscale_level = MultiscaleLevelMutationPayload{2, 2, "s", 1.0, {1, 2}, {kNanF, 1}, {0, 0}}; },
         {"mutation_request_multiscale_level|setMultiscaleLevel requires a complete aligned level payload"}},
        {"level with null values", [](auto& r) { r = req("setMultiscaleLevel", 1, "sog"); r.level_id = "l"; r.updated_at_ms = 1;
                                                 // The same payload as in the case before except for
                                                 // its row indexes, 0 and 1 instead of 0 and 0. It
                                                 // passes with the NaN still in its values, so the
                                                 // repeated row was the reason for the refusal.
                                                 r.multiscale_level = MultiscaleLevelMutationPayload{2, 2, "s", 1.0, {1, 2}, {kNanF, 1}, {0, 1}}; },
         {}},
        {"wind keys repeat", [](auto& r) { r = req("setWindAnnotations", 1);
                                          r.wind_annotations = std::vector<portable_state::PortableAnnotation>{{"legList", {}}, {"legList", {}}}; },
         {"mutation_request_wind_annotations|Wind annotation keys must be recognized and unique"}},
        {"wind key unknown", [](auto& r) { r = req("setWindAnnotations", 1);
                                          // An unknown key gets the same code and message as a
                                          // repeated one, so a caller cannot tell the two apart
                                          // from the finding.
                                          r.wind_annotations = std::vector<portable_state::PortableAnnotation>{{"heel", {}}}; },
         {"mutation_request_wind_annotations|Wind annotation keys must be recognized and unique"}},
        {"shift empty snapshot", [](auto& r) { r = req("shiftLogTime", 1); r.offset_ms = 5; r.expected_length = 6;
                                               // A snapshot with none of its times set is enough.
                                               // It must be present, but its fields are optional.
                                               r.metadata_snapshot = ShiftLogTimeMetadataSnapshot{}; }, {}},
        {"shift no offset", [](auto& r) { r = req("shiftLogTime", 1); r.expected_length = 6;
                                          r.metadata_snapshot = ShiftLogTimeMetadataSnapshot{}; },
         {"mutation_request_time_offset|shiftLogTime requires a finite offsetMs"}},
        {"updateMeta array", [](auto& r) { r = req("updateMeta", 1); r.metadata_patch = json::Value::array(); },
         {"mutation_request_metadata_patch|updateMeta requires an object metadataPatch"}},
        {"data of other commands", [](auto& r) { r = req("removeLog", 1); r.offset_ms = 1; r.expected_length = 1;
                                                 // The findings follow the order of the checks and
                                                 // not the order in which the fields were set: time
                                                 // shift, expected length, auxiliary data, source
                                                 // data.
                                                 r.maneuver_data = json::Value::object(); r.values = std::vector<float>{}; },
         {"mutation_request_time_shift_data|removeLog does not accept time-shift data",
          "mutation_request_expected_length|removeLog does not accept expectedLength",
          "mutation_request_auxiliary_data|removeLog does not accept auxiliary data",
          "mutation_request_source_data|removeLog does not accept source data"}},
        {"subset with patch", [](auto& r) { r = req("setSubsetSeries", 1, "k"); r.values = std::vector<float>{};
                                             // Indexes and timestamps are both absent, yet there
                                             // is one finding for the whole group of three arrays.
                                             r.metadata_patch = json::Value::object(); },
         {"mutation_request_subset_data|setSubsetSeries requires values, indexes, and timestamps",
          "mutation_request_metadata_patch|setSubsetSeries does not accept a metadata patch"}},
    };
    for (const Case& c : cases) {
        CoreSessionMutationRequest r;
        c.edit(r);
        std::vector<std::string> got;
        // The findings are errors without a query id. When the request is part of a batch, the
        // batch adds the id that tells which mutation it was.
        for (const SessionDiagnostic& d : validate_mutation_request(r)) {
            EXPECT_EQ(d.level, DiagnosticLevel::error);
            EXPECT_FALSE(d.query_id);
            got.push_back(d.code + "|" + d.message);
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(MutationRequest, DecodesJsonWithNullsAsAbsentAndUnknownKeysSkipped) {
    auto r = json::decode_text<CoreSessionMutationRequest>(
        R"({"contractName":"TillerwiseCoreSessionMutationRequest","contractVersion":1,"command":"setValueColumn",)"
        R"("key":"sog","logHandle":null,"values":[1,null,2.5],"extra":true})");
    ASSERT_TRUE(r) << r.error().text();
    // An explicit null is the same as leaving the handle out. That does not hold for key, which
    // must be present, as the second request shows.
    EXPECT_FALSE(r->log_handle);
    ASSERT_TRUE(r->values);
    // A null inside the values array keeps its place and becomes NaN, so the rows after it are not
    // shifted.
    EXPECT_TRUE(std::isnan((*r->values)[1]));
    auto missing = json::decode_text<CoreSessionMutationRequest>(
        R"({"contractName":"x","contractVersion":1,"command":"clearLogs"})");
    ASSERT_FALSE(missing);
    // The 19 characters are exactly the length of the expected words. What the decoder appends
    // after them is left unchecked.
    EXPECT_EQ(missing.error().text().substr(0, 19), "missing field `key`");
}

// ---- dispatcher ------------------------------------------------------------------------------

TEST(MutationDispatcher, CommandTableRevisionsAndInvalidation) {
    // One command with the revisions it must raise, in the order in which they are reported, and
    // whether it empties the two wind caches and the cross-log cache.
    struct Case {
        std::function<CoreSessionMutationRequest()> make;
        std::vector<std::string> revisions;
        bool wind_dropped;
        bool crosslog_dropped;
    };
    // Six values, one for each row of the logs. Another count would not be applied, and the case
    // would fail for the wrong reason.
    const auto values = [](float v) { return std::vector<float>(6, v); };
    // The key decides what is dropped. As value columns, SOG costs the wind caches, ts costs the
    // wind caches and the cross-log cache, and bsp costs neither. Writing v00 also raises the
    // multiscale revision, because that key has stored levels. An empty metadata patch still drops
    // everything.
    const std::vector<Case> cases = {
        {[] { auto r = req("upsertLog"); r.log_snapshot = testing::generated_log("c", LogShape{4, 1, false, ""}); return r; },
         {"modelRevision", "metadataRevision", "valueRevision", "derivedRevision", "subsetRevision",
          "multiscaleRevision", "maneuverRevision"}, true, true},
        {[] { return req("closeLog", 2); },
         {"modelRevision", "metadataRevision", "valueRevision", "derivedRevision", "subsetRevision",
          "multiscaleRevision", "maneuverRevision"}, true, true},
        {[] { return req("clearLogs"); },
         {"modelRevision", "metadataRevision", "valueRevision", "derivedRevision", "subsetRevision",
          "multiscaleRevision", "maneuverRevision", "projectionRevision"}, true, true},
        {[] { auto r = req("updateMeta", 1); r.metadata_patch = json::Value::object(); return r; },
         {"modelRevision", "metadataRevision"}, true, true},
        {[&] { auto r = req("setValueColumn", 1, "SOG"); r.values = values(1); return r; },
         {"modelRevision", "valueRevision"}, true, false},
        {[&] { auto r = req("setValueColumn", 1, "ts"); r.values = values(1); return r; },
         {"modelRevision", "valueRevision"}, true, true},
        {[&] { auto r = req("setValueColumn", 1, "bsp"); r.values = values(1); return r; },
         {"modelRevision", "valueRevision"}, false, false},
        {[&] { auto r = req("setValueColumn", 1, "v00"); r.values = values(1); return r; },
         {"modelRevision", "valueRevision", "multiscaleRevision"}, false, false},
        {[] { auto r = req("setSubsetSeries", 1, "ts"); r.values = std::vector<float>{1};
              // As a subset series, ts drops the wind caches but keeps the cross-log cache, unlike
              // the value column of the same key above.
              r.indexes = std::vector<int32_t>{2}; r.timestamps = std::vector<double>{5}; return r; },
         {"modelRevision", "subsetRevision"}, true, false},
        {[] { return req("deleteDerivedColumn", 1, "vmg"); }, {"modelRevision", "derivedRevision"}, false, false},
        {[] { return req("deleteSubsetSeries", 1, "heel_deg"); }, {"modelRevision", "subsetRevision"}, true, false},
        {[] { auto r = req("setManeuverData", 1); r.maneuver_data = json::Value::array(); return r; },
         {"modelRevision", "maneuverRevision"}, false, false},
        {[] { auto r = req("recomputeCommonOrigin"); r.log_handles = std::vector<uint64_t>{}; return r; },
         {"modelRevision"}, false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A fresh session for each case, because commands such as clearLogs would leave nothing
        // for the next one to work on.
        CoreSession s = two_logs();
        fill_selection(s);
        const auto request = cases[i].make();
        const MutationResult r = applied(s, request);
        EXPECT_TRUE(r.changed) << i;
        EXPECT_EQ(r.revisions.changed, cases[i].revisions) << request.command << " " << i;
        // The selection is cleared in every case of the table, also where both kinds of cache are
        // kept.
        EXPECT_FALSE(s.selection().evaluated) << i;
        EXPECT_TRUE(s.selection().intervals_by_log.empty()) << i;
        EXPECT_EQ(s.analysis_caches().wind_estimate == nullptr, cases[i].wind_dropped) << request.command << i;
        EXPECT_EQ(s.analysis_caches().wind_estimate_inputs == nullptr, cases[i].wind_dropped) << i;
        EXPECT_EQ(s.analysis_caches().crosslog_derived_series == nullptr, cases[i].crosslog_dropped) << i;
        EXPECT_EQ(r.revisions.after, s.revisions());
    }
}

TEST(MutationDispatcher, UnchangedAndNotAppliedKeepSelectionAndCaches) {
    CoreSession s = two_logs();
    fill_selection(s);
    const auto before = s.revisions();
    // No log ever had handle 99, so the request is valid but cannot be applied. It comes back with
    // a diagnostic and not as an error.
    const MutationResult missing = applied(s, req("removeLog", 99));
    ASSERT_EQ(missing.diagnostics.size(), 1u);
    EXPECT_EQ(missing.diagnostics[0].code, "log_not_found");
    EXPECT_EQ(missing.diagnostics[0].message, "Mutation was not applied");
    auto wind = req("setWindAnnotations", 1);
    // An empty list of keys leaves the wind group as it is. This is the other quiet outcome:
    // nothing changed, and there is no diagnostic either.
    wind.wind_derived_keys = std::vector<std::string>{};
    const MutationResult same = applied(s, wind);
    EXPECT_FALSE(same.changed);
    EXPECT_TRUE(same.diagnostics.empty());
    EXPECT_TRUE(s.selection().evaluated);
    EXPECT_NE(s.analysis_caches().wind_estimate, nullptr);
    EXPECT_NE(s.analysis_caches().crosslog_derived_series, nullptr);
    EXPECT_EQ(s.revisions(), before);
}

TEST(MutationDispatcher, PreparedInputOnlyWithAnEmptyDerivedEnvelope) {
    CoreSession s = two_logs();
    const PreparedDerivedInput expected(6, 1.5f);
    // A copy, because a successful write moves the values out of the prepared input and the test
    // still needs them for comparison.
    PreparedDerivedInput prepared = expected;
    auto value = req("setValueColumn", 1, "sog");
    value.values = std::vector<float>{};
    auto derived_absent = req("setDerivedColumn", 1, "vmg2");
    auto derived_one = req("setDerivedColumn", 1, "vmg2");
    derived_one.values = std::vector<float>{1};
    // A prepared input is taken only by setDerivedColumn with a values array that is present and
    // empty. These three break that rule in turn: another command, no array, and an array with a
    // value in it. The refusals leave the input filled, since the next request uses it.
    for (const auto& r : {value, derived_absent, derived_one}) {
        auto out = dispatch_mutation(s, r, &prepared);
        ASSERT_FALSE(out);
        EXPECT_EQ(codes(out.error()), std::vector<std::string>{"mutation_prepared_derived_input"});
    }
    auto derived = req("setDerivedColumn", 1, "vmg2");
    derived.values = std::vector<float>{};
    // The address is noted before the write, so that afterwards it can be shown that the column
    // took over this very memory and did not copy it.
    const float* storage = prepared.data();
    EXPECT_TRUE(applied(s, derived, &prepared).changed);
    EXPECT_EQ(column_values(s, 1, SourceKind::derived, "vmg2"), expected);
    // Stored values are moved out of the prepared input, storage and all. The same values again
    // change nothing; the same values as JSON are applied.
    EXPECT_TRUE(prepared.empty());
    EXPECT_EQ(s.log(1)->metric_entry(SourceKind::derived, "vmg2")->values->values<float>().data(), storage);
    prepared = expected;
    EXPECT_FALSE(applied(s, derived, &prepared).changed);
    derived.values = expected.to_vector();
    EXPECT_TRUE(applied(s, derived).changed);
}

TEST(MutationDispatcher, DenseColumnsOfTheSameBitsShareOneBuffer) {
    // Long enough for columns to share buffers. The six-row columns at the end of the test are too
    // short for it.
    constexpr std::size_t kRows = 5000;
    CoreSession s = restore(generated_snapshot({"a", "b"}, LogShape{kRows, 2, true, ""}));
    // A derived column written, or with `kind` a value column; the buffer a column of `kind` holds.
    const auto set = [&](uint64_t handle, std::string key, std::vector<float> values, SourceKind kind = SourceKind::derived) {
        auto r = req(kind == SourceKind::derived ? "setDerivedColumn" : "setValueColumn", handle, std::move(key));
        r.values = std::move(values);
        EXPECT_TRUE(applied(s, r).changed);
    };
    // The address of the buffer, for comparison only. Writing the column again may install another
    // buffer, so it is read afresh for each check.
    const auto buffer = [&](uint64_t handle, std::string_view key, SourceKind kind = SourceKind::derived) {
        return s.log(handle)->metric_entry(kind, key)->values.get();
    };
    std::vector<float> ramp(kRows);
    // Halves up to 2499.5 are exact in a float, so no two rows are equal and the column cannot
    // pass for a constant one.
    for (std::size_t i = 0; i < kRows; ++i) ramp[i] = 0.5f * static_cast<float>(i);
    std::vector<float> off_probe = ramp, last_off = ramp, zero_sign = ramp;
    off_probe[1] += 1;  // between the rows compared first
    // Differs from the ramp in its last row alone, 2500.5 against 2499.5. A comparison that
    // stopped early would take the two for equal.
    last_off.back() += 1;
    zero_sign[0] = -0.0f;  // equal as a number, other bits
    set(1, "p", ramp);
    set(1, "q", ramp);
    set(1, "r", off_probe);
    set(1, "t", last_off);
    set(1, "z", zero_sign);
    set(2, "p", ramp);
    EXPECT_EQ(buffer(1, "q"), buffer(1, "p"));
    for (std::string_view key : {"r", "t", "z"}) EXPECT_NE(buffer(1, key), buffer(1, "p")) << key;
    EXPECT_NE(buffer(2, "p"), buffer(1, "p"));  // another log's column of the same bits keeps its own
    // Beyond having its own buffer, the near match must still hold its own values.
    EXPECT_EQ(column_values(s, 1, SourceKind::derived, "r"), off_probe);

    // Constant value columns share one buffer across logs, by length and bits.
    constexpr SourceKind kValue = SourceKind::value;
    set(1, "none", std::vector<float>(kRows, kNanF), kValue);
    set(2, "none", std::vector<float>(kRows, kNanF), kValue);
    set(2, "one", std::vector<float>(kRows, 1.0f), kValue);
    set(2, "negative_nan", std::vector<float>(kRows, -kNanF), kValue);
    EXPECT_EQ(buffer(2, "none", kValue), buffer(1, "none", kValue));
    EXPECT_NE(buffer(2, "one", kValue), buffer(2, "none", kValue));
    // The sign bit differs although both columns are NaN throughout. Buffers are matched by bits,
    // since a numeric comparison would never find two NaN columns equal and would take 0 and -0
    // for the same.
    EXPECT_NE(buffer(2, "negative_nan", kValue), buffer(2, "none", kValue));
    EXPECT_TRUE(std::signbit(s.log(2)->metric_entry(SourceKind::value, "negative_nan")->values->at(0)));

    // A column written again leaves the one it shared with as it was.
    std::vector<float> other = ramp;
    other[7] = 99;
    set(1, "q", other);
    // Sharing must not be visible to a reader: p still has the ramp after q, which used the same
    // buffer, was given row 7 as 99.
    EXPECT_EQ(column_values(s, 1, SourceKind::derived, "p"), ramp);
    EXPECT_EQ(column_values(s, 1, SourceKind::derived, "q"), other);
    set(1, "none", std::vector<float>(kRows, 2.0f), kValue);
    EXPECT_TRUE(std::isnan(s.log(2)->metric_entry(SourceKind::value, "none")->values->at(kRows - 1)));

    // Short columns keep their own buffers.
    CoreSession small = two_logs();
    for (const char* key : {"a1", "a2"}) {
        auto r = req("setDerivedColumn", 1, key);
        r.values = std::vector<float>(6, kNanF);
        EXPECT_TRUE(applied(small, r).changed);
    }
    EXPECT_NE(small.log(1)->metric_entry(SourceKind::derived, "a1")->values.get(),
              small.log(1)->metric_entry(SourceKind::derived, "a2")->values.get());
}

// ---- log lifecycle ---------------------------------------------------------------------------

TEST(LogLifecycle, UpsertReplacesInPlaceWithNewIdentityAndRemovalLeavesTombstones) {
    CoreSession s = two_logs();
    // A copy of the text, because the upsert replaces the log it is read from.
    const std::string old_text = s.log(1)->handle_text;
    auto upsert = req("upsertLog");
    upsert.log_snapshot = testing::generated_log("a", LogShape{4, 1, false, ""});
    const MutationResult r = applied(s, upsert);
    EXPECT_EQ(r.changed_log_ids, std::vector<std::string>{"a"});
    // The log id a is already resident, so the new log takes over handle 1 and its place in the
    // order. Only the handle text shows that it is another log.
    EXPECT_EQ(s.handle_order(), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(s.log(1)->length, 4u);
    EXPECT_NE(s.log(1)->handle_text, old_text);
    // The keys are those of the new log, which has one value column. The old log's v01 is gone but
    // is not listed.
    EXPECT_EQ(r.changed_keys.values, std::vector<std::string>{"v00"});
    EXPECT_EQ(r.effects.size(), 6u);
    EXPECT_EQ(r.effects[0].reason, "mutation:upsertLog");

    EXPECT_TRUE(applied(s, req("removeLog", 1)).changed);
    // Removing and closing share the same memory of removed handles, so both still know that
    // handle 1 was log a. Handle 77 was never given out, and its diagnostic has an empty log id.
    for (const char* command : {"removeLog", "closeLog"}) {
        const MutationResult again = applied(s, req(command, 1));
        ASSERT_EQ(again.diagnostics.size(), 1u);
        EXPECT_EQ(again.diagnostics[0].code, "log_not_found");
        EXPECT_EQ(again.diagnostics[0].log_id, "a");
    }
    EXPECT_EQ(applied(s, req("removeLog", 77)).diagnostics[0].log_id, "");
    // Removing one log keeps the common origin while another log is resident. Clearing all logs,
    // further down, drops it.
    EXPECT_TRUE(s.common_origin());

    // A new log takes a fresh handle; the removed one is never given out again.
    auto fresh = req("upsertLog");
    fresh.log_snapshot = testing::generated_log("a", LogShape{4, 1, false, ""});
    applied(s, fresh);
    EXPECT_EQ(s.handle_order(), (std::vector<uint64_t>{2, 3}));

    const MutationResult cleared = applied(s, req("clearLogs"));
    EXPECT_EQ(cleared.changed_log_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(s.common_origin());
    EXPECT_TRUE(s.logs().empty());
    // Clearing a session without logs still counts as a change and raises all eight revisions.
    const MutationResult empty = applied(s, req("clearLogs"));
    EXPECT_TRUE(empty.changed);
    EXPECT_EQ(empty.revisions.changed.size(), 8u);
}

TEST(LogLifecycle, CounterOverflowIsNotApplied) {
    // A cursor of 0 or of the largest value cannot give out a handle. The upsert is then not
    // applied, and neither the cursor nor the logs are touched.
    for (uint64_t cursor : {uint64_t{0}, kMax}) {
        CoreSession s = two_logs();
        SessionEditor::handle_cursor(s) = cursor;
        auto upsert = req("upsertLog");
        upsert.log_snapshot = testing::generated_log("new", LogShape{4, 1, false, ""});
        const MutationResult r = applied(s, upsert);
        ASSERT_EQ(r.diagnostics.size(), 1u);
        EXPECT_EQ(r.diagnostics[0].code, "session_handle_overflow");
        EXPECT_EQ(s.handle_cursor(), cursor);
        EXPECT_EQ(s.logs().size(), 2u);
    }
    CoreSession s = two_logs();
    // The identity cursor is separate from the handle cursor. Log a already has a handle, so this
    // upsert needs only a new identity, and that is where it fails.
    SessionEditor::identity_cursor(s) = kMax;
    auto upsert = req("upsertLog");
    upsert.log_snapshot = testing::generated_log("a", LogShape{4, 1, false, ""});
    EXPECT_EQ(applied(s, upsert).diagnostics[0].code, "resident_identity_overflow");
}

TEST(ChangedKeys, OfAResidentLog) {
    CoreSession s = two_logs();
    const ChangedKeys k = changed_keys_for_log(*s.log(1));
    EXPECT_EQ(k.columns, (std::vector<std::string>{"lat", "lon", "seq", "ts", "x", "y"}));
    // Annotations such as legList and the names of derived groups are listed with the derived
    // columns. The lists are sorted, so they can be compared directly.
    EXPECT_EQ(k.derived, (std::vector<std::string>{"derivedGroups.performance", "legList", "vmg", "wind"}));
    EXPECT_EQ(k.maneuvers, std::vector<std::string>{"maneuverData"});
    EXPECT_EQ(k.multiscale, std::vector<std::string>{"v00"});
    // The contract fields of the metadata are left out, but the log id is included.
    EXPECT_TRUE(std::find(k.metadata.begin(), k.metadata.end(), "contractName") == k.metadata.end());
    EXPECT_TRUE(std::find(k.metadata.begin(), k.metadata.end(), "logId") != k.metadata.end());
    EXPECT_EQ(changed_keys_for_logs({}), ChangedKeys{});
}

// ---- metadata and time -----------------------------------------------------------------------

TEST(TimeShift, RoundsOffsetShiftsFiniteTimesAndSnapshotFields) {
    const auto shift = [](double offset, uint64_t length, ShiftLogTimeMetadataSnapshot times) {
        auto r = req("shiftLogTime", 1);
        r.offset_ms = offset;
        r.expected_length = length;
        r.metadata_snapshot = times;
        return r;
    };
    CoreSession s = two_logs();
    // Offsets are rounded to whole milliseconds, halves upwards: 0.4 and -0.5 both become 0, which
    // is refused. The length of 99 is wrong too, but the offset is checked first.
    for (double zero : {0.4, -0.5}) EXPECT_EQ(applied(s, shift(zero, 99, {})).diagnostics[0].code, "invalid_time_offset");
    EXPECT_EQ(applied(s, shift(5, 5, {})).diagnostics[0].code, "stale_log_length");
    const double t0 = s.log(1)->core_metric("ts")->values->at(0);
    // Here 0.5 rounds up to 1, so the same half that was refused with a minus sign shifts every
    // time by one millisecond.
    const MutationResult half = applied(s, shift(0.5, 6, {}));
    EXPECT_EQ(half.revisions.changed, (std::vector<std::string>{"modelRevision", "projectionRevision"}));
    EXPECT_EQ(s.log(1)->core_metric("ts")->values->at(0), t0 + 1);
    const MutationResult r = applied(s, shift(1, 6, {1.5, std::nullopt, std::nullopt}));
    // The given start time of 1.5 plus the offset of 1 is 2.5, which is stored rounded as 3.
    EXPECT_EQ(s.log(1)->metadata.race_start_time, 3.0);
    EXPECT_EQ(r.changed_keys.metadata, std::vector<std::string>{"raceStartTime"});
    EXPECT_EQ(r.changed_keys.columns, std::vector<std::string>{"ts"});
    // The log started at 4 and two shifts were applied. The three that were turned down did not
    // count.
    EXPECT_EQ(s.log(1)->revisions.projection_revision, 4u + 2);

    // A 32-bit "ts" is not a time column.
    put_dense_column(*s.log_mut(2), "ts", SourceKind::core, std::vector<float>(6, 1));
    auto other = shift(1, 6, {});
    other.log_handle = 2;
    EXPECT_EQ(applied(s, other).diagnostics[0].code, "missing_ts_column");
}

TEST(TimeShift, NonFiniteTimesStay) {
    CoreSession s = two_logs();
    ResidentMetricColumn& ts = s.log_mut(1)->columns[*core_column_position(*s.log(1), "ts")];
    std::vector<double> times = {1000, std::nan(""), 3000, 4000, 5000, 6000};
    // The other two buffers are cleared. Six times match the length of the log, so that the shift
    // is not turned down as stale.
    ts.install_buffers(std::make_shared<const TypedBuffer>(portable_state::TypedBuffer::of(times)), nullptr, nullptr);
    auto r = req("shiftLogTime", 1);
    r.offset_ms = 1000;
    r.expected_length = 6;
    r.metadata_snapshot = ShiftLogTimeMetadataSnapshot{};
    applied(s, r);
    const auto shifted = s.log(1)->core_metric("ts")->values->values<double>();
    EXPECT_EQ(shifted[0], 2000);
    // Row 1 stays NaN while its neighbours move by 1000, so one unusable time does not stop the
    // shift.
    EXPECT_TRUE(std::isnan(shifted[1]));
    EXPECT_EQ(shifted[2], 4000);
}

TEST(UpdateMeta, EmptyPatchIsAppliedWithPatchKeysSorted) {
    CoreSession s = two_logs();
    auto r = req("updateMeta", 1);
    r.metadata_patch = json::Value::object();
    // A patch without fields is still applied and raises both revisions. An empty
    // setWindAnnotations list, in contrast, changes nothing.
    EXPECT_EQ(applied(s, r).revisions.changed, (std::vector<std::string>{"modelRevision", "metadataRevision"}));
    r.metadata_patch = parse(R"({"teamName":"Blue","boatName":"Wave"})");
    const MutationResult out = applied(s, r);
    // The patch names teamName first, but the reported keys are sorted.
    EXPECT_EQ(out.changed_keys.metadata, (std::vector<std::string>{"boatName", "teamName"}));
}

// ---- columns ---------------------------------------------------------------------------------

TEST(ColumnMutations, ValueSubsetAndDerivedRules) {
    CoreSession s = two_logs();
    // The key is normalized on the way in: "Boat Speed" is stored and reported as boat_speed, and
    // that is the key needed to delete it.
    auto set = req("setValueColumn", 1, "Boat Speed");
    set.values = std::vector<float>{1, kNanF, 3, 4, 5, 6};
    const MutationResult written = applied(s, set);
    EXPECT_EQ(written.changed_keys.values, std::vector<std::string>{"boat_speed"});
    // The value keys of a log are kept sorted. A binary search depends on it, so code that adds a
    // key must put it in its place or sort again.
    EXPECT_TRUE(std::binary_search(s.log(1)->value_keys.begin(), s.log(1)->value_keys.end(), "boat_speed"));
    EXPECT_TRUE(applied(s, set).changed);  // the same values again are applied

    auto short_one = req("setValueColumn", 1, "v00");
    // Five values for a log of six rows. The write is turned down as a whole, so the multiscale
    // levels of v00 are still there afterwards.
    short_one.values = std::vector<float>(5, 1);
    EXPECT_EQ(applied(s, short_one).diagnostics[0].code, "mutation_not_applied");
    EXPECT_EQ(s.log(1)->multiscale.count("v00"), 1u);

    // The log has vmg as a derived column only. Deleting a value column does not reach into the
    // derived ones.
    EXPECT_EQ(applied(s, req("deleteValueColumn", 1, "vmg")).diagnostics[0].code, "mutation_not_applied");
    const MutationResult deleted = applied(s, req("deleteValueColumn", 1, "boat_speed"));
    EXPECT_TRUE(deleted.changed);
    EXPECT_EQ(s.log(1)->metric_entry(SourceKind::value, "boat_speed"), nullptr);

    auto subset = req("setSubsetSeries", 1, "tws");
    subset.values = std::vector<float>{1.5f, kNanF};
    subset.timestamps = std::vector<double>{1, 2};
    // Subset rows must rise strictly and lie within the log. The three lists fail by a repeat, by
    // a step down, and by row 6 in a log whose last row is 5.
    for (auto bad : {std::vector<int32_t>{3, 3}, std::vector<int32_t>{5, 2}, std::vector<int32_t>{2, 6}}) {
        subset.indexes = bad;
        EXPECT_EQ(applied(s, subset).diagnostics[0].code, "mutation_not_applied");
    }
    subset.indexes = std::vector<int32_t>{2, 5};
    EXPECT_TRUE(applied(s, subset).changed);
    const ResidentMetricColumn* stored = s.log(1)->metric_entry(SourceKind::subset, "tws");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->sample_count, 2u);
    EXPECT_TRUE(std::isnan(stored->values->at(1)));
    // Unlike a dense value column, an identical subset series is recognised and changes nothing,
    // even with a NaN among its values.
    EXPECT_FALSE(applied(s, subset).changed);
    // New metadata alone is enough to count as a change when the values, rows and times are the
    // same.
    subset.subset_metadata = parse(R"({"label":"x"})");
    EXPECT_TRUE(applied(s, subset).changed);

    // A derived column of a key that also has a value column is a second column.
    auto derived = req("setDerivedColumn", 1, "v01");
    derived.values = std::vector<float>(6, 2);
    EXPECT_TRUE(applied(s, derived).changed);
    EXPECT_NE(s.log(1)->metric_entry(SourceKind::value, "v01"), nullptr);
    EXPECT_NE(s.log(1)->metric_entry(SourceKind::derived, "v01"), nullptr);
}

TEST(ColumnWriters, MultiscaleLevelsSortAndReplaceById) {
    CoreSession s = two_logs();
    ResidentLeanLog& log = *s.log_mut(1);
    // The source has spaces around it to show that it is stored trimmed.
    const MultiscaleLevelMutationPayload payload{1, 1, "  runtime ", 1.0, {1}, {1}, {0}};
    put_multiscale_level(log, "k", "L2", payload, 5.0);
    put_multiscale_level(log, "k", "L10", payload, 6.0);
    put_multiscale_level(log, "k", "L2", payload, 7.0);
    const auto& levels = log.multiscale.at("k").levels;
    ASSERT_EQ(levels.size(), 2u);
    // Level ids are ordered as text, so L10 comes before L2. The third call had the id of the
    // first one and replaced that level, which leaves two levels and not three.
    EXPECT_EQ(levels[0].level_id, "L10");
    EXPECT_EQ(levels[1].source, "runtime");
    EXPECT_EQ(log.multiscale.at("k").updated_at_ms, 7.0);
    // Core columns are looked up by the exact key. Case is not folded here, unlike the keys of a
    // mutation request.
    EXPECT_FALSE(core_column_position(log, "Lat"));
    EXPECT_TRUE(core_column_position(log, "lat"));
}

TEST(AuxiliaryMutations, MultiscaleManeuversAndWind) {
    CoreSession s = two_logs();
    auto level = req("setMultiscaleLevel", 1, "sog");
    // The spaces are trimmed when the level is stored, which is why it can be deleted as l4 below.
    level.level_id = "  l4 ";
    level.updated_at_ms = 1;
    // Row 6 is one past the last row of the log. The payload is well formed, so this shows only
    // when it is applied to the log; with row 5 it goes through.
    level.multiscale_level = MultiscaleLevelMutationPayload{2, 1, "s", 1.0, {1}, {1}, {6}};
    EXPECT_EQ(applied(s, level).diagnostics[0].code, "mutation_not_applied");
    level.multiscale_level->row_indexes = {5};
    const MutationResult set = applied(s, level);
    EXPECT_TRUE(set.changed);
    EXPECT_TRUE(set.effects.empty());
    auto remove = req("deleteMultiscaleLevel", 1, "sog");
    remove.level_id = "l4";
    remove.updated_at_ms = 2;
    EXPECT_TRUE(applied(s, remove).changed);
    // With its last level gone, the whole multiscale entry of the key is removed, so a second
    // delete finds nothing and is not applied.
    EXPECT_EQ(s.log(1)->multiscale.count("sog"), 0u);
    EXPECT_EQ(applied(s, remove).diagnostics[0].code, "mutation_not_applied");

    auto maneuvers = req("setManeuverData", 1);
    maneuvers.maneuver_data = parse("[1,2]");
    const uint64_t revision = s.log(1)->maneuver_revision;
    EXPECT_TRUE(applied(s, maneuvers).changed);
    // An array is accepted but not kept: the log ends up without maneuver data. The mutation still
    // counts and raises the revision, so a reader notices that the data is gone.
    EXPECT_FALSE(s.log(1)->maneuver_data);
    EXPECT_EQ(s.log(1)->maneuver_revision, revision + 1);

    auto wind = req("setWindAnnotations", 1);
    wind.wind_annotations = std::vector<portable_state::PortableAnnotation>{
        {"windwardArrangement", json::Value::object()}, {"legList", json::Value::object()}};
    wind.wind_derived_keys = std::vector<std::string>{" TWS (kn) "};
    const MutationResult w = applied(s, wind);
    // The wind keys are reported as one group, derivedGroups.wind, beside the two annotations. The
    // column key tws_kn_ itself is not listed.
    EXPECT_EQ(w.changed_keys.derived,
              (std::vector<std::string>{"derivedGroups.wind", "legList", "windwardArrangement"}));
    EXPECT_EQ(s.log(1)->derived_groups.at("wind"), std::vector<std::string>{"tws_kn_"});
    // The leg list was given as an object and is stored as an empty array, because annotations are
    // compacted before they are kept.
    EXPECT_EQ(s.log(1)->annotations.at("legList"), json::Value::array());
    auto only_keys = req("setWindAnnotations", 1);
    // The key is already in its normalized form and equals what the group holds, so nothing
    // changes and the derived revision stays.
    only_keys.wind_derived_keys = std::vector<std::string>{"tws_kn_"};
    const auto derived_before = s.revisions().derived_revision;
    EXPECT_FALSE(applied(s, only_keys).changed);
    EXPECT_EQ(s.revisions().derived_revision, derived_before);
    // A revision at its largest value cannot be raised. The mutation is then not applied, and the
    // counter does not wrap to 0.
    s.log_mut(1)->annotation_revision = kMax;
    EXPECT_EQ(applied(s, wind).diagnostics[0].code, "auxiliary_annotation_revision_overflow");
}

TEST(WindAnnotations, CompactFormsAndDerivedKeys) {
    // An array of the numbers from 0 to n - 1, used to go past the size limits of the compact
    // forms.
    const auto many = [](int n) {
        json::Value a = json::Value::array();
        for (int i = 0; i < n; ++i) a.as_array().push_back(json::Value::unsigned_integer(static_cast<uint64_t>(i)));
        return a;
    };
    EXPECT_EQ(compact_wind_annotation("legList", json::Value::object()), json::Value::array());
    EXPECT_EQ(compact_wind_annotation("reachStartDebug", many(60)).as_array().size(), 48u);
    json::Value overlay = json::Value::object();
    overlay.set("searches", many(70));
    overlay.set("other", json::Value::unsigned_integer(1));
    const json::Value o = compact_wind_annotation("offsetLegOverlay", overlay);
    // Of the overlay only searches is left, cut from 70 entries to 48. The member named other is
    // dropped.
    EXPECT_EQ(o.members().size(), 1u);
    EXPECT_EQ(o.find("searches")->as_array().size(), 48u);
    // A value that is not an object still gives the full empty shape, so a reader can count on
    // both members being there.
    EXPECT_EQ(json::encode_text(compact_wind_annotation("gateDetection", json::Value::string("x"))),
              R"({"events":[],"profile":null})");
    json::Value gate = json::Value::object();
    json::Value profile = json::Value::object();
    profile.set("clusterSummaries", many(20));
    profile.set("k", json::Value::unsigned_integer(1));
    gate.set("profile", profile);
    const json::Value g = compact_wind_annotation("gateDetection", gate);
    // The cluster summaries of a gate profile have a lower limit of 12. The other members of the
    // profile are kept, unlike those of the overlay.
    EXPECT_EQ(g.find("profile")->find("clusterSummaries")->as_array().size(), 12u);
    EXPECT_NE(g.find("profile")->find("k"), nullptr);
    EXPECT_TRUE(compact_wind_annotation("reachStartM1", parse(R"({"$tillerwiseType":"nan","a":1})")).is_null());
    EXPECT_EQ(compact_wind_annotation("windwardArrangement", parse(R"({"visits":[1],"profile":{}})")),
              parse(R"({"visits":[1],"profile":{}})"));

    // Trimmed and in lower case, each run of other characters becomes one underscore: " (" and ")"
    // give tws_kn_. The underscore at the end stays. Underscores that were already there are not
    // merged, as __x shows, and the two bytes of an accented letter count as one run.
    EXPECT_EQ(normalize_wind_derived_key(" TWS (kn) "), "tws_kn_");
    EXPECT_EQ(normalize_wind_derived_key("a--b"), "a_b");
    EXPECT_EQ(normalize_wind_derived_key("__x"), "__x");
    EXPECT_EQ(normalize_wind_derived_key("\xC3\xA9"), "_");
    // B and b become the same key and are kept once, the blank one is dropped, and the rest is
    // sorted.
    EXPECT_EQ(normalize_wind_derived_keys({"B", "b", "  ", "a"}), (std::vector<std::string>{"a", "b"}));
}

// ---- atomic batches --------------------------------------------------------------------------

AtomicMutationBatchRequest batch_of(const CoreSession& s, std::vector<CoreSessionMutationRequest> mutations) {
    AtomicMutationBatchRequest b;
    b.transaction_id = " t1 ";
    b.expected_model_revision = s.revisions().model_revision;
    b.mutations = std::move(mutations);
    return b;
}

TEST(AtomicBatch, ThirdStepFailureLeavesTheSessionIdentical) {
    CoreSession s = two_logs();
    fill_selection(s);
    const std::string before = projection_text(s);
    auto first = req("setValueColumn", 1, "sog");
    first.values = std::vector<float>(6, 3);
    auto second = req("removeLog", 2);
    // No such column exists, so the request is valid by itself and fails only when its turn comes,
    // after two mutations have already been applied.
    auto third = req("deleteValueColumn", 1, "nothing");
    auto fourth = req("clearLogs");
    auto out = run_atomic_mutation_batch(s, batch_of(s, {first, second, third, fourth}));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->committed);
    // The count includes the mutation that failed, while the index below starts at 0. The fourth
    // mutation was never tried.
    EXPECT_EQ(out->attempted_count, 3u);
    ASSERT_TRUE(out->failure);
    EXPECT_EQ(out->failure->mutation_index, 2u);
    EXPECT_EQ(out->failure->command, "deleteValueColumn");
    EXPECT_EQ(out->failure->code, "mutation_not_applied");
    EXPECT_EQ(out->transaction_id, "t1");
    // The first two mutations succeeded, but their results are not handed out, because what they
    // describe was undone.
    EXPECT_TRUE(out->mutation_results.empty());
    EXPECT_EQ(projection_text(s), before);
    EXPECT_TRUE(s.selection().evaluated);
    EXPECT_NE(s.analysis_caches().wind_estimate, nullptr);
    EXPECT_EQ(s.log(1)->metric_entry(SourceKind::value, "sog"), nullptr);
}

TEST(AtomicBatch, CommitsAllAndSharesUntouchedBuffers) {
    CoreSession s = two_logs();
    // Holds on to the buffer of a log that the batch does not name, to compare the pointer after
    // the commit.
    const portable_state::SharedTypedBuffer lat = s.log(2)->core_metric("lat")->values;
    auto first = req("setValueColumn", 1, "sog");
    first.values = std::vector<float>(6, 3);
    auto second = first;
    second.values = std::vector<float>(6, 4);
    auto level = req("setMultiscaleLevel", 1, "sog");
    level.level_id = "l";
    level.updated_at_ms = 1;
    level.multiscale_level = MultiscaleLevelMutationPayload{1, 1, "s", 1.0, {1}, {1}, {0}};
    const auto model = s.revisions().model_revision;
    auto out = run_atomic_mutation_batch(s, batch_of(s, {first, second, level}));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->committed);
    EXPECT_TRUE(out->changed);
    // Three mutations touched log a, and it is listed once. The effects, in contrast, are joined
    // as they come: five from each value write and none from the level.
    EXPECT_EQ(out->changed_log_ids, std::vector<std::string>{"a"});
    EXPECT_EQ(out->mutation_results.size(), 3u);
    EXPECT_EQ(out->effects.size(), 10u);  // two setValueColumn results, repeats kept
    EXPECT_EQ(out->revisions.after, s.revisions());
    // Each mutation raises the model revision by itself. A batch of three therefore moves it by 3
    // and not by 1, which matters for the expected revision of the next batch.
    EXPECT_EQ(s.revisions().model_revision, model + 3);
    EXPECT_EQ(column_values(s, 1, SourceKind::value, "sog"), std::vector<float>(6, 4));
    EXPECT_EQ(s.log(2)->core_metric("lat")->values, lat);  // the same buffer, not a copy
}

// A batch given up by its caller stores its maneuver documents as they were given (moved, not
// copied), and one that fails leaves the session as it was.
TEST(AtomicBatch, GivenUpBatchStoresItsDocumentsOrNothing) {
    CoreSession s = two_logs();
    auto first = req("setManeuverData", 1);
    first.maneuver_data = parse(R"({"events":[{"type":"tack","eventTs":1.5}],"key":"k"})");
    auto second = req("setManeuverData", 2);
    second.maneuver_data = parse(R"({"key":"other"})");
    // The document has to be copied before the batch is handed over, since its own copy is moved
    // into the session.
    const json::Value first_document = *first.maneuver_data;
    AtomicMutationBatchRequest batch = batch_of(s, {first, second});
    // Moving gives the batch up, so it must not be read afterwards. The calls further down that
    // pass a temporary give theirs up as well.
    auto out = run_atomic_mutation_batch(s, std::move(batch));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->committed);
    ASSERT_TRUE(s.log(1)->maneuver_data);
    EXPECT_EQ(*s.log(1)->maneuver_data, first_document);
    EXPECT_EQ(json::to_text(*s.log(2)->maneuver_data), R"({"key":"other"})");

    const std::string before = projection_text(s);
    auto replaced = req("setManeuverData", 1);
    replaced.maneuver_data = parse(R"({"key":"replaced"})");
    auto failing = req("deleteValueColumn", 1, "nothing");
    // The braces copy each request into the batch, so the replacement can be used again in the
    // batches below even though this one is given up.
    out = run_atomic_mutation_batch(s, batch_of(s, {replaced, failing}));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->committed);
    EXPECT_EQ(projection_text(s), before);
    EXPECT_EQ(*s.log(1)->maneuver_data, first_document);

    // The same when a later mutation of another kind fails; a committed replacement leaves the
    // dataset of a log the batch does not name as it was.
    out = run_atomic_mutation_batch(s, batch_of(s, {replaced, req("removeLog", 99)}));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->committed);
    EXPECT_EQ(*s.log(1)->maneuver_data, first_document);
    out = run_atomic_mutation_batch(s, batch_of(s, {replaced}));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->committed);
    EXPECT_EQ(json::to_text(*s.log(1)->maneuver_data), R"({"key":"replaced"})");
    EXPECT_EQ(json::to_text(*s.log(2)->maneuver_data), R"({"key":"other"})");
}

// A given-up batch frees each request's rows once it ran: a later refusal still names the refused
// request, and the rows already applied are neither lost from a commit nor kept by a rollback.
TEST(AtomicBatch, GivenUpBatchNamesItsFailureAfterFreeingRows) {
    CoreSession s = two_logs();
    const std::string before = projection_text(s);
    auto first = req("setValueColumn", 1, "sog");
    first.values = std::vector<float>(6, 3);
    auto short_rows = req("setValueColumn", 2, "cog");
    // Five rows for a log of six. Validation cannot see this, so the batch starts, applies the
    // first request and fails at the second.
    short_rows.values = std::vector<float>(5, 1);
    auto out = run_atomic_mutation_batch(s, batch_of(s, {first, short_rows}));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->committed);
    ASSERT_TRUE(out->failure);
    EXPECT_EQ(out->failure->mutation_index, 1u);
    EXPECT_EQ(out->failure->command, "setValueColumn");
    EXPECT_EQ(projection_text(s), before);

    auto series = req("setSubsetSeries", 2, "rank");
    series.values = std::vector<float>{1, 2};
    series.indexes = std::vector<int32_t>{0, 3};
    series.timestamps = std::vector<double>{0, 3};
    // The first request is used again, which works because the earlier batch held its own copy.
    // This time the rows must be in the session after the commit.
    out = run_atomic_mutation_batch(s, batch_of(s, {first, series}));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->committed);
    EXPECT_EQ(column_values(s, 1, SourceKind::value, "sog"), std::vector<float>(6, 3));
    const ResidentMetricColumn* rank = s.log(2)->metric_entry(SourceKind::subset, "rank");
    ASSERT_NE(rank, nullptr);
    EXPECT_EQ(rank->indexes->size(), 2u);
}

TEST(AtomicBatch, RefusalsAndStaleRevision) {
    CoreSession s = two_logs();
    // A batch without mutations is refused as an error, without a result. A stale revision, in
    // contrast, gives a result that was not committed.
    auto refused = run_atomic_mutation_batch(s, batch_of(s, {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(codes(refused.error()), std::vector<std::string>{"atomic_mutation_batch_mutations"});
    // The second mutation lacks its log handle. Both problems are reported together, and the one
    // inside the batch carries the position of its mutation, counted from 0.
    auto blank = batch_of(s, {req("clearLogs"), req("removeLog")});
    blank.transaction_id = "  ";
    refused = run_atomic_mutation_batch(s, blank);
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().size(), 2u);
    EXPECT_EQ(refused.error()[0].message, "Atomic mutation batch transactionId must be non-empty");
    EXPECT_EQ(refused.error()[1].query_id, "mutation:1");

    auto stale = batch_of(s, {req("clearLogs")});
    // The restored session is at model revision 1, so this expects 0. That is the pair of numbers
    // in the message below.
    stale.expected_model_revision -= 1;
    auto out = run_atomic_mutation_batch(s, stale);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->committed);
    EXPECT_EQ(out->attempted_count, 0u);
    // Nothing was attempted, so no mutation can be blamed: the index is absent, and it is written
    // as null in the JSON text.
    EXPECT_FALSE(out->failure->mutation_index);
    EXPECT_EQ(out->diagnostics[0].message, "Expected model revision 0, current revision is 1");
    EXPECT_EQ(s.logs().size(), 2u);
    const std::string text = json::encode_text(*out);
    EXPECT_NE(text.find(R"("failure":{"mutationIndex":null,"command":"","code":"stale_model_revision"})"),
              std::string::npos);
}

// ---- value edits -----------------------------------------------------------------------------

CoreSessionMutationRequest transform(std::string key, std::string options) {
    // The options of a transform travel in the metadata patch. Without log handles it applies to
    // every log that has the value.
    auto r = req("transformValue", std::nullopt, std::move(key));
    r.metadata_patch = parse(options);
    return r;
}

// Gives an empty text when the request is accepted, so comparing it with a message also fails if
// no refusal came.
std::string transform_message(CoreSession& s, const CoreSessionMutationRequest& r) {
    auto out = dispatch_mutation(s, r);
    if (out) return "";
    EXPECT_EQ(out.error().front().code, "value_transform_invalid");
    return out.error().front().message;
}

TEST(ValueTransform, GainAndZeroWithTheirRefusals) {
    CoreSession s = two_logs();
    EXPECT_EQ(transform_message(s, transform("sog_travel", R"({"action":"gain","factor":2})")),
              "Zero and Gain apply only to recorded base values.");
    auto no_options = req("transformValue", std::nullopt, "v00");
    EXPECT_EQ(transform_message(s, no_options), "Missing transform options");
    EXPECT_EQ(transform_message(s, transform("v00", R"({"action":"scale"})")), "Choose Zero or Gain");
    // A factor must be a number or a text that reads as one. These three are refused, while " 2 "
    // with its spaces is accepted further down.
    for (const char* factor : {"null", "true", R"("two")"}) {
        EXPECT_EQ(transform_message(s, transform("v00", std::string(R"({"action":"gain","factor":)") + factor + "}")),
                  "Enter a finite gain.");
    }
    // Zero needs an evaluated selection to take its mean from, and this session has none yet.
    EXPECT_EQ(transform_message(s, transform("v00", R"({"action":"zero"})")),
              "Settle the selected time and filters before Zero.");
    // A gain of 1 is valid but would leave the values as they are, so it is answered as unchanged.
    auto one = dispatch_mutation(s, transform("v00", R"({"action":"gain","factor":1})"));
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->changed);
    // The factor is a finite double, but it is beyond the largest 32-bit float, about 3.4e38. The
    // transform is refused before anything is written, which the values read next rely on.
    EXPECT_EQ(transform_message(s, transform("v00", R"({"action":"gain","factor":1e39})")),
              "The result is outside the supported numeric range. No values were changed.");

    const std::vector<float> before = column_values(s, 1, SourceKind::value, "v00");
    auto gained = dispatch_mutation(s, transform("v00", R"({"action":"gain","factor":" 2 "})"));
    ASSERT_TRUE(gained);
    EXPECT_TRUE(gained->changed);
    EXPECT_EQ(gained->command, "transformValue");
    EXPECT_EQ(gained->changed_log_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(column_values(s, 1, SourceKind::value, "v00")[3], before[3] * 2);
    EXPECT_FALSE(gained->effects.empty());
    // A derived column is skipped; with every log skipped nothing changes.
    auto derived = dispatch_mutation(s, transform("vmg", R"({"action":"gain","factor":2})"));
    ASSERT_TRUE(derived);
    EXPECT_FALSE(derived->changed);
    // A subset series keeps its rows, times and metadata.
    auto subset = dispatch_mutation(s, transform("heel_deg", R"({"action":"gain","factor":2})"));
    ASSERT_TRUE(subset);
    EXPECT_TRUE(subset->changed);
    const ResidentMetricColumn* heel = s.log(1)->metric_entry(SourceKind::subset, "heel_deg");
    // The first sample of heel_deg was 12.5, and the gain of 2 makes it 25.
    EXPECT_EQ(heel->values->at(0), 25.0);
    EXPECT_EQ(heel->metadata, parse(R"({"label":"Heel"})"));
}

TEST(ValueTransform, ZeroUsesTheCircularMeanOfTheSelection) {
    CoreSession s = two_logs();
    auto twd = req("setValueColumn", 1, "twd");
    twd.values = std::vector<float>{350, 10, 5, 15, 20, 30};
    // The interval runs from start up to but not including end, and its third number is the row
    // count.
    const auto select = [&](uint64_t start, uint64_t end) {
        s.selection_mut().evaluated = true;
        s.selection_mut().selection_key = "k";
        s.selection_mut().intervals_by_log[1] = {{start, end, end - start}};
    };
    // The write comes before the selection is set, because a mutation that changes something
    // clears the selection. The second round below keeps the same order.
    applied(s, twd);
    // The mean is time weighted: each row counts until the next one, so the last row of a run
    // adds nothing.
    select(0, 3);
    auto zero = transform("twd", R"({"action":"zero"})");
    zero.log_handles = std::vector<uint64_t>{1};
    auto out = dispatch_mutation(s, zero);
    ASSERT_TRUE(out) << out.error().front().message;
    const auto v = column_values(s, 1, SourceKind::value, "twd");
    // Rows 0 and 1 count, 350 and 10, and their circular mean is 0 where a plain one would be 180.
    // The remainder compares angles, so 350 and -10 would both be right.
    EXPECT_NEAR(std::remainder(v[0] - 350.0, 360.0), 0, 1e-3);  // offset 0 (mod 360), not 180

    applied(s, twd);
    select(2, 5);
    ASSERT_TRUE(dispatch_mutation(s, zero));
    const auto w = column_values(s, 1, SourceKind::value, "twd");
    // Rows 2 and 3 count, 5 and 15, with a mean of 10. Row 2 becomes 5 - 10 = -5 and row 3 becomes
    // 15 - 10 = 5.
    EXPECT_NEAR(w[2], -5, 1e-3);  // not wrapped into [0, 360)
    EXPECT_NEAR(w[3], 5, 1e-3);
    // The batch's mutations cleared the selection: a second Zero is refused.
    EXPECT_EQ(transform_message(s, zero), "Settle the selected time and filters before Zero.");
}

TEST(ValueDefinitionEdit, OptimisticEditOfTheRegistry) {
    CoreSession s = two_logs();
    // An edit carries the definition its author last saw beside the patch. It is refused when the
    // registry no longer holds that definition, so one edit cannot overwrite another unnoticed.
    const auto edit = [](std::string key, portable_state::ValueDefinition expected, std::string patch) {
        auto r = req("editValueDefinition", std::nullopt, std::move(key));
        json::Value p = json::Value::object();
        p.set("expectedDefinition", json::encode_value(expected));
        p.set("patch", parse(patch));
        r.metadata_patch = std::move(p);
        return r;
    };
    const auto message = [&](const CoreSessionMutationRequest& r) {
        auto out = dispatch_mutation(s, r);
        if (out) return std::string();
        EXPECT_EQ(out.error().front().code, "value_edit_invalid");
        return out.error().front().message;
    };
    // The key aaa is not in the registry. What an editor is expected to have seen for such a key
    // is the default definition with the key as its name.
    portable_state::ValueDefinition fresh = s.value_registry().default_definition;
    fresh.key = "aaa";
    fresh.show_name = "aaa";
    EXPECT_EQ(message(edit("--", fresh, "{}")), "Choose a value.");
    auto missing = req("editValueDefinition", std::nullopt, "aaa");
    EXPECT_EQ(message(missing), "Missing definition");
    portable_state::ValueDefinition stale = fresh;
    stale.units = "kn";
    EXPECT_EQ(message(edit("aaa", stale, R"({"units":"m"})")), "The value definition changed. Reopen the editor.");
    EXPECT_EQ(message(edit("aaa", fresh, R"({"showname":"  "})")), "Enter a Show Name.");

    fill_selection(s);
    // An empty patch on a matching definition changes nothing and keeps the selection.
    auto same = dispatch_mutation(s, edit("aaa", fresh, "{}"));
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->changed);
    EXPECT_TRUE(s.selection().evaluated);

    const auto derived_before = s.log(1)->revisions.derived_revision;
    auto out = dispatch_mutation(s, edit("aaa", fresh, R"({"units":" kn "})"));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->changed);
    EXPECT_EQ(out->changed_log_ids, (std::vector<std::string>{"a", "b"}));
    // The value and derived revisions rise although no column was written, and so does the
    // selection revision, which the column commands above do not report.
    EXPECT_EQ(out->revisions.changed, (std::vector<std::string>{"modelRevision", "metadataRevision", "valueRevision",
                                                                "derivedRevision", "selectionRevision"}));
    EXPECT_EQ(s.value_registry().rows.front().key, "aaa");
    EXPECT_EQ(s.value_definition("aaa")->units, "kn");
    EXPECT_EQ(s.log(1)->revisions.derived_revision, derived_before + 1);
    EXPECT_FALSE(s.selection().evaluated);
    EXPECT_EQ(s.analysis_caches().wind_estimate, nullptr);
    // The wind estimate is dropped by a changed definition, but the cross-log series are kept.
    EXPECT_NE(s.analysis_caches().crosslog_derived_series, nullptr);

    // Extension fields in another order are stale.
    portable_state::ValueDefinition twd = *s.value_definition("twd");
    // The order of the extension fields is part of the comparison. This relies on twd having at
    // least two different ones, as otherwise the reversed list would be the same.
    std::reverse(twd.extension_fields.begin(), twd.extension_fields.end());
    EXPECT_EQ(message(edit("twd", twd, "{}")), "The value definition changed. Reopen the editor.");
}

TEST(ValueEditRules, EditedDefinitionAndReaders) {
    portable_state::ValueDefinition d;
    d.key = "sog";
    d.show_name = "SOG";
    // Reads the definition by reference, so each later change to it is the starting point of the
    // calls that follow.
    const auto edited = [&](const char* patch) { return value_edit::edited_value_definition(d, parse(patch)); };
    // Text values are trimmed, and a flag may be the word true in any case. The point mode also
    // sets the flags that go with it: wwlw turns on windward and leaves legwise off.
    auto a = edited(R"({"showname":"  Speed ","calcrate":"TRUE","pointmode":"wwlw"})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->show_name, "Speed");
    EXPECT_TRUE(a->calc_rate);
    EXPECT_TRUE(a->windward);
    EXPECT_FALSE(a->legwise);
    EXPECT_TRUE(edited(R"({"pointmode":"absolute"})")->absolute);
    d.point_mode = "absolute";
    // The definition already has this point mode, so the patch does not change it and the flag is
    // not derived again.
    EXPECT_FALSE(edited(R"({"pointmode":"absolute"})")->absolute);
    EXPECT_EQ(edited(R"({"comparemode":"sideways"})").error(), "Choose a supported ranking direction.");
    d.compare_mode = "sideways";
    // An unsupported mode is refused as a change but accepted when the definition already has it,
    // so an old definition can still be edited in other fields.
    EXPECT_TRUE(edited(R"({"comparemode":"sideways"})"));
    // Numbers may come as text. The time must be a whole number of milliseconds, so 1500.5 is
    // refused, while the peak may be a fraction.
    EXPECT_EQ(edited(R"({"chgmintime":"1500"})")->change_min_time_ms, 1500);
    EXPECT_EQ(edited(R"({"chgmintime":1500.5})").error(),
              "Changes Min Time must be a non-negative whole number of milliseconds.");
    EXPECT_EQ(edited(R"({"chgminpeak":"1e-3"})")->change_min_peak, 1e-3);
    EXPECT_EQ(edited(R"({"abbreviation":"S","value":"cog"})").error(), "The value key cannot change.");
    EXPECT_EQ(edited(R"({"calctravel":1})").error(), "Choose true or false.");
    EXPECT_EQ(edited("[]").error(), "Invalid value definition");
    EXPECT_EQ(*edited(R"({"digitsshow":5})"), d);
    d.extension_fields = {{"CircularLocked", " True "}};
    // The lock is an extension field whose name is matched without regard to case and whose value
    // is trimmed. Set to no, as in the next case, it lets the flag be turned off.
    EXPECT_EQ(edited(R"({"is360degrees":false})").error(), "Circular handling is required for this value.");
    d.extension_fields = {{"circularlocked", "no"}};
    EXPECT_TRUE(edited(R"({"is360degrees":false})"));

    // Keys ending in _travel or _changes, keys that begin with an exclamation mark and the empty
    // key are not recorded base values. An ending such as _ww does not rule a key out.
    for (const char* key : {"sog_travel", "heel_changes", "!hidden", ""}) EXPECT_FALSE(value_edit::is_editable_base(key));
    for (const char* key : {"sog", "bsp", "twa_ww"}) EXPECT_TRUE(value_edit::is_editable_base(key));
}

// ---- projection ------------------------------------------------------------------------------

TEST(Projection, OriginScalesAndFinalize) {
    CoreSession s = two_logs();
    const auto projection = build_local_projection(s, {1}, portable_state::CommonOrigin{0, 0});
    ASSERT_TRUE(projection);
    // An origin that is not finite or is absent gives no projection at all, and no partly filled
    // one.
    EXPECT_FALSE(build_local_projection(s, {1}, portable_state::CommonOrigin{std::nan(""), 0}));
    EXPECT_FALSE(build_local_projection(s, {1}, std::nullopt));

    // Puts a wrong origin in place directly, so that recomputing it has something to change. The
    // second run finds the origin already right and changes nothing.
    SessionEditor::common_origin(s) = portable_state::CommonOrigin{10, 10};
    auto recompute = req("recomputeCommonOrigin");
    recompute.log_handles = std::vector<uint64_t>{1, 2};
    const MutationResult origin = applied(s, recompute);
    EXPECT_TRUE(origin.changed);
    EXPECT_EQ(origin.revisions.changed, std::vector<std::string>{"modelRevision"});
    EXPECT_FALSE(applied(s, recompute).changed);

    auto finalize = req("finalizeOpenProjection");
    finalize.log_handles = std::vector<uint64_t>{1};
    // After the origin moved, finalizing log 1 alone is turned down as stale. Both logs have to be
    // named, because they share the origin.
    EXPECT_EQ(applied(s, finalize).diagnostics[0].code, "projection_baseline_stale");
    finalize.log_handles = std::vector<uint64_t>{1, 2};
    const MutationResult all = applied(s, finalize);
    EXPECT_TRUE(all.changed);
    // The log takes the session's projection revision when it is finalized, which marks its
    // coordinates as current.
    EXPECT_EQ(s.log(1)->revisions.projection_revision, s.revisions().projection_revision);
    EXPECT_FLOAT_EQ(static_cast<float>(s.log(1)->core_metric("x")->values->at(0)), 0.0f);
    EXPECT_TRUE(std::holds_alternative<OpenProjectionCurrent>(ensure_open_projection(s)));

    auto reproject = req("reprojectLogs");
    reproject.log_handles = std::vector<uint64_t>{};
    // The empty list passes validation, as the table of the first test shows, and is turned down
    // only here.
    EXPECT_EQ(applied(s, reproject).diagnostics[0].code, "projection_not_available");
}

// ---- location cleanup ------------------------------------------------------------------------

TEST(LocationCleanup, RemovesRowsRemapsSubsetsAndResetsComputedData) {
    CoreSession s = two_logs();
    fill_selection(s);
    auto r = req("applyLocationCleanup", 1);
    r.expected_length = 5;
    r.removed_indexes = std::vector<int32_t>{1};
    EXPECT_EQ(applied(s, r).diagnostics[0].code, "stale_log_length");
    r.expected_length = 6;
    // Removing every row is not allowed, as nothing would be left of the log. The caches are still
    // there afterwards, because neither attempt was applied.
    r.removed_indexes = std::vector<int32_t>{0, 1, 2, 3, 4, 5};
    EXPECT_EQ(applied(s, r).diagnostics[0].code, "invalid_location_cleanup_replacement");
    EXPECT_NE(s.analysis_caches().wind_estimate, nullptr);

    // heel_deg changes at rows 1 (12.5) and 4 (-8); removing 1 moves its change to row 1 (old 2).
    // Listed as one of the file's series (a value key), it stays listed.
    s.log_mut(1)->value_keys.push_back("heel_deg");
    // The key was added at the end, so the list is sorted again to keep the order that lookups in
    // it need.
    std::sort(s.log_mut(1)->value_keys.begin(), s.log_mut(1)->value_keys.end());
    // Rows 0, 2, 3, 4 and 5 remain and become 0 to 4. The change at the removed row 1 moves to the
    // next remaining row, now 1, and the one at row 4 becomes 3.
    r.removed_indexes = std::vector<int32_t>{1};
    const MutationResult out = applied(s, r);
    EXPECT_TRUE(out.changed);
    EXPECT_EQ(out.revisions.changed.size(), 8u);
    // Both end times are reported although the first and last rows were kept.
    EXPECT_EQ(out.changed_keys.metadata, (std::vector<std::string>{"endTs", "startTs"}));
    const ResidentLeanLog& log = *s.log(1);
    EXPECT_EQ(log.length, 5u);
    EXPECT_EQ(log.core_metric("ts")->values->size(), 5u);
    EXPECT_EQ(log.metric_entry(SourceKind::derived, "vmg"), nullptr);
    EXPECT_TRUE(log.multiscale.empty());
    EXPECT_FALSE(log.maneuver_data);
    // The annotations are reset and not taken out, so their entries are still there, unlike the
    // derived columns and the multiscale levels.
    EXPECT_EQ(log.annotations.size(), 7u);
    const ResidentMetricColumn* heel = log.metric_entry(SourceKind::subset, "heel_deg");
    ASSERT_NE(heel, nullptr);
    EXPECT_EQ(heel->indexes->values<int32_t>()[0], 1);
    EXPECT_EQ(heel->indexes->values<int32_t>()[1], 3);
    // The row count follows the length of the log, not the two samples that the series holds.
    EXPECT_EQ(heel->row_count, 5u);
    EXPECT_NE(std::find(log.value_keys.begin(), log.value_keys.end(), "heel_deg"), log.value_keys.end());
    EXPECT_FALSE(s.selection().evaluated);
    // What was computed from the removed rows is gone.
    EXPECT_EQ(s.analysis_caches().wind_estimate, nullptr);
    EXPECT_EQ(s.analysis_caches().crosslog_derived_series, nullptr);

    applied(s, req("closeLog", 2));
    auto closed = req("applyLocationCleanup", 2);
    closed.expected_length = 6;
    closed.removed_indexes = std::vector<int32_t>{1};
    // The request is valid, but its log was closed. As with a removed log, the diagnostic still
    // names it by its id.
    const MutationResult gone = applied(s, closed);
    EXPECT_EQ(gone.diagnostics[0].code, "log_not_found");
    EXPECT_EQ(gone.diagnostics[0].log_id, "b");
}

}  // namespace
}  // namespace tillerwise::core::session
