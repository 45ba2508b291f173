// The resident session slot: load, info, release and the empty slot; the operation template on
// the reads (JSON and portable binary requests, core refusals, packed results); the request
// bound and the host clock.

#include "resident_session_slot.hpp"
#include "wasm/exports.hpp"

#include "calculation_timing/calculation_timing.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/reads/projection.hpp"
#include "model/reads/projection_source.hpp"
#include "sw2_v4/encoder.hpp"
#include "tests/portable_state_fixture.hpp"
#include "tests/session_fixture.hpp"
#include "tests/sw2_v4_log_builder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace tillerwise::host {
namespace {

namespace json = core::json;
using core::json::portable_binary::Bytes;

std::string snapshot_text(const std::vector<std::string>& log_ids = {"log-a", "log-b"}) {
    core::testing::LogShape shape;
    shape.rows = 8;
    shape.value_columns = 2;
    return json::encode_text(core::testing::generated_snapshot(log_ids, shape));
}

// "code operation: detail" of an error answer, or "ok".
template <typename T>
std::string resident_session_slot_outcome(const HostResult<T>& r) {
    if (r) return "ok";
    return r.error().code + " " + r.error().operation + ": " + r.error().detail;
}

std::span<const uint8_t> view(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

Bytes packed(std::string_view json_text) {
    auto value = json::parse(json_text);
    EXPECT_TRUE(value) << json_text;
    return *core::json::portable_binary::encode_value(*value);
}

json::Value unpacked(const HostResult<PackedBytes>& r) {
    EXPECT_TRUE(r) << resident_session_slot_outcome(r);
    auto value = core::json::portable_binary::decode_value(std::span<const uint8_t>(r->data(), r->size()));
    EXPECT_TRUE(value) << value.error();
    return std::move(*value);
}

constexpr const char* kRevisions =
    R"({"modelRevision":1,"metadataRevision":2,"valueRevision":3,"derivedRevision":4,"subsetRevision":5,)"
    R"("multiscaleRevision":6,"maneuverRevision":7,"selectionRevision":8,"projectionRevision":9})";

TEST(ResidentSessionSlotTest, Lifecycle) {
    ResidentSessionSlot slot;
    EXPECT_EQ(resident_session_slot_outcome(slot.session_info_json()),
              "session_not_loaded sessionInfo: Load a resident session before calling this operation");
    EXPECT_EQ(resident_session_slot_outcome(slot.release()), "session_not_loaded release: Load a resident session before calling this operation");

    auto loaded = slot.load_snapshot_json(snapshot_text());
    ASSERT_TRUE(loaded) << resident_session_slot_outcome(loaded);
    const std::vector<uint64_t> handles = slot.session()->core().handle_order();
    ASSERT_EQ(handles.size(), 2u);
    const std::string info = R"({"contractName":"TillerwiseCoreSessionInfo","contractVersion":1,"openLogHandles":[)" +
                             std::to_string(handles[0]) + "," + std::to_string(handles[1]) +
                             R"(],"revisions":)" + kRevisions + "}";
    EXPECT_EQ(*loaded, R"({"contractName":"TillerwiseCoreSessionLifecycleResult","contractVersion":1,)"
                       R"("action":"loaded","loaded":true,"sessionInfo":)" + info + "}");
    EXPECT_EQ(*slot.session_info_json(), info);

    // A second load leaves the first session as it was.
    auto second = slot.load_snapshot_json(snapshot_text({"log-c"}));
    EXPECT_EQ(resident_session_slot_outcome(second),
              "session_already_loaded loadSnapshot: Release the active resident session before loading another snapshot");
    EXPECT_EQ(host_session_error_json(second.error()).rfind(R"({"code":"session_already_loaded",)", 0), 0u);
    EXPECT_EQ(*slot.session_info_json(), info);

    EXPECT_EQ(*slot.release(), R"({"contractName":"TillerwiseCoreSessionLifecycleResult","contractVersion":1,)"
                               R"("action":"released","loaded":false,"sessionInfo":null})");
    EXPECT_FALSE(slot.loaded());
    EXPECT_EQ(resident_session_slot_outcome(slot.release()), "session_not_loaded release: Load a resident session before calling this operation");

    // Release then load replaces the session.
    ASSERT_TRUE(slot.load_snapshot_json(snapshot_text({"log-c"})));
    EXPECT_EQ(slot.session()->core().handle_order().size(), 1u);
}

TEST(ResidentSessionSlotTest, RefusedSnapshotsLeaveTheSlotEmpty) {
    core::portable_state::CoreStateSnapshot foreign = core::testing::generated_snapshot({"a"}, {});
    foreign.contract_name = "SomethingElse";
    const std::string refused_by_core = json::encode_text(foreign);
    const struct {
        std::string text;
        const char* code;
    } cases[] = {
        {"", "invalid_json"},
        {"not json", "invalid_json"},
        {"null", "invalid_json"},
        {snapshot_text() + " {}", "invalid_json"},
        {std::string(200, '[') + std::string(200, ']'), "invalid_json"},
        {refused_by_core, "core_rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        ResidentSessionSlot slot;
        auto r = slot.load_snapshot_json(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().operation, "loadSnapshot");
        EXPECT_FALSE(slot.loaded());
        if (r.error().code == "core_rejected") {
            ASSERT_FALSE(r.error().diagnostics.empty());
            EXPECT_EQ(r.error().detail, r.error().diagnostics.front().message);
        } else {
            EXPECT_TRUE(r.error().diagnostics.empty());
            EXPECT_NE(r.error().detail.find("line"), std::string::npos) << r.error().detail;
        }
    }
    // Trailing white space is fine.
    ResidentSessionSlot slot;
    EXPECT_TRUE(slot.load_snapshot_json(snapshot_text() + "\n  \t"));
}

// Every forwarding method answers the not-loaded record under its own name while the slot is empty.
TEST(ResidentSessionSlotTest, EmptySlotRefusesEveryOperation) {
    ResidentSessionSlot slot;
    const Bytes none;
    std::vector<std::pair<std::string, std::function<HostSessionError()>>> calls;
    auto add = [&](std::string name, auto call) {
        calls.emplace_back(std::move(name), [call, &slot] { return call(slot).error(); });
    };
    add("sessionInfo", [](ResidentSessionSlot& s) { return s.session_info_json(); });
    add("logHandleForId", [](ResidentSessionSlot& s) { return s.log_handle_for_id("a"); });
    add("readMetrics", [](ResidentSessionSlot& s) { return s.read_metrics_json("{}"); });
    add("readValueRegistry", [](ResidentSessionSlot& s) { return s.read_value_registry_json("{}"); });
    add("readSessionProjectionPacked", [](ResidentSessionSlot& s) { return s.read_session_projection_packed(); });
    add("readIncrementalProjectionPacked",
        [&](ResidentSessionSlot& s) { return s.read_incremental_projection_packed(view(none)); });
    add("readProjectionSourcesPacked",
        [&](ResidentSessionSlot& s) { return s.read_projection_sources_packed(view(none)); });
    add("attachSw2V4Packed", [](ResidentSessionSlot& s) {
        return s.attach_sw2_v4_bytes_packed(std::vector<uint8_t>(16, 1), std::nullopt, 0, std::nullopt);
    });
    add("analyzeLogIntegrity", [](ResidentSessionSlot& s) { return s.analyze_log_integrity_json("{}"); });
#define TW_ADD_JSON(method, name) add(name, [](ResidentSessionSlot& s) { return s.method("{}"); });
    TW_HOST_COURSE_JSON_OPERATIONS(TW_ADD_JSON)
    TW_HOST_WIND_JSON_OPERATIONS(TW_ADD_JSON)
    TW_HOST_ANALYSIS_JSON_OPERATIONS(TW_ADD_JSON)
    TW_HOST_RACE_CUT_JSON_OPERATIONS(TW_ADD_JSON)
    TW_HOST_TUNING_JSON_OPERATIONS(TW_ADD_JSON)
    TW_HOST_PENDING_JSON_OPERATIONS(TW_ADD_JSON)
    TW_HOST_TABLE_JSON_OPERATIONS(TW_ADD_JSON)
    TW_HOST_RACE_WINDOW_JSON_OPERATIONS(TW_ADD_JSON)
    TW_HOST_EXPORT_DOCUMENT_JSON_OPERATIONS(TW_ADD_JSON)
    TW_HOST_BOAT_WINDOW_JSON_OPERATIONS(TW_ADD_JSON)
    TW_HOST_VIDEO_WINDOW_JSON_OPERATIONS(TW_ADD_JSON)
    TW_HOST_MANEUVERS_JSON_OPERATIONS(TW_ADD_JSON)
    TW_HOST_SUMMARY_WINDOW_JSON_OPERATIONS(TW_ADD_JSON)
    TW_HOST_LEGS_JSON_OPERATIONS(TW_ADD_JSON)
    TW_HOST_LINES_JSON_OPERATIONS(TW_ADD_JSON)
#undef TW_ADD_JSON
#define TW_ADD_REDUCER(method, name) add(name, [](ResidentSessionSlot& s) { return s.method("{", "{"); });
    TW_HOST_PENDING_REDUCER_OPERATIONS(TW_ADD_REDUCER)
    TW_HOST_MANEUVERS_REDUCER_OPERATIONS(TW_ADD_REDUCER)
    TW_HOST_CHART_REDUCER_OPERATIONS(TW_ADD_REDUCER)
#undef TW_ADD_REDUCER
#define TW_ADD_PACKED(method, name) add(name, [&](ResidentSessionSlot& s) { return s.method(view(none)); });
    TW_HOST_PENDING_PACKED_OPERATIONS(TW_ADD_PACKED)
    TW_HOST_MANEUVERS_PACKED_OPERATIONS(TW_ADD_PACKED)
    TW_ADD_PACKED(apply_atomic_mutation_batch_packed, "applyAtomicMutationBatchPacked")
    TW_ADD_PACKED(compute_crosslog_detached_packed, "computeCrosslogDetachedPacked")
#undef TW_ADD_PACKED
#define TW_ADD_WINDOW(method, name, kind) add(name, [](ResidentSessionSlot& s) { return s.method("{}"); });
    TW_HOST_PENDING_WINDOW_PAYLOAD_OPERATIONS(TW_ADD_WINDOW)
    TW_HOST_CHART_WINDOW_PAYLOAD_OPERATIONS(TW_ADD_WINDOW)
    TW_HOST_MANEUVER_WINDOW_PAYLOAD_OPERATIONS(TW_ADD_WINDOW)
#undef TW_ADD_WINDOW
    add("prepareTrackWindowPayloadPacked",
        [](ResidentSessionSlot& s) { return s.prepare_track_window_payload_packed("{}"); });
    add("prepareTrackWindowSceneSourcePacked",
        [](ResidentSessionSlot& s) { return s.prepare_track_window_scene_source_packed("{}"); });

    for (const auto& [name, call] : calls) {
        const HostSessionError e = call();
        EXPECT_EQ(e, HostSessionError::session_not_loaded(name)) << name;
    }
}

TEST(ResidentSessionSlotTest, LogHandleLookupTrimsUnicodeWhiteSpace) {
    ResidentSessionSlot slot;
    ASSERT_TRUE(slot.load_snapshot_json(snapshot_text()));
    const uint64_t handle_b = slot.session()->core().handle_order()[1];
    EXPECT_EQ(*slot.log_handle_for_id("log-b"), handle_b);
    EXPECT_EQ(*slot.log_handle_for_id("\u00a0 log-b\t\u3000"), handle_b);
    EXPECT_EQ(*slot.log_handle_for_id("LOG-B"), std::nullopt);
    EXPECT_EQ(*slot.log_handle_for_id("log-b x"), std::nullopt);
}

TEST(ResidentSessionSlotTest, JsonReadTemplate) {
    ResidentSessionSlot slot;
    ASSERT_TRUE(slot.load_snapshot_json(snapshot_text()));
    const uint64_t handle = slot.session()->core().handle_order()[0];
    const std::string request = R"({"contractName":"TillerwiseMetricBatchReadRequest","contractVersion":1,)"
                                R"("queries":[{"queryId":"q","logHandle":)" +
                                std::to_string(handle) +
                                R"(,"requestedKey":"v00","spans":[{"startRow":0,"endRowExclusive":2}]}]})";

    auto read = slot.read_metrics_json(request + "\n   ");
    ASSERT_TRUE(read) << resident_session_slot_outcome(read);
    EXPECT_EQ(read->rfind(R"({"contractName":"TillerwiseMetricBatchReadResult","contractVersion":1,"results":[)", 0),
              0u)
        << *read;

    EXPECT_EQ(slot.read_metrics_json("null").error().code, "invalid_json");
    EXPECT_EQ(slot.read_metrics_json(request + " {}").error().code, "invalid_json");
    const HostSessionError wrong_shape = slot.read_metrics_json(R"({"contractName":1})").error();
    EXPECT_EQ(wrong_shape.operation, "readMetrics");
    EXPECT_EQ(wrong_shape.detail, "invalid type: integer `1`, expected a string at line 1 column 17");

    // Refused by the core: its diagnostics, in order, the first message as detail.
    auto refused = slot.read_metrics_json(R"({"contractName":"Other","contractVersion":3,"queries":[]})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    EXPECT_EQ(refused.error().operation, "readMetrics");
    ASSERT_GE(refused.error().diagnostics.size(), 2u);
    EXPECT_EQ(refused.error().diagnostics[0].code, "metric_request_contract_name");
    EXPECT_EQ(refused.error().detail, refused.error().diagnostics[0].message);

    auto registry = slot.read_value_registry_json(
        R"({"contractName":"TillerwiseValueRegistryBatchReadRequest","contractVersion":1,)"
        R"("queries":[{"queryId":"r","key":"twd"}]})");
    ASSERT_TRUE(registry) << resident_session_slot_outcome(registry);
    EXPECT_NE(registry->find(R"("source":"active")"), std::string::npos) << *registry;
}

TEST(ResidentSessionSlotTest, PackedReads) {
    ResidentSessionSlot slot;
    ASSERT_TRUE(slot.load_snapshot_json(snapshot_text()));

    const json::Value projection = unpacked(slot.read_session_projection_packed());
    EXPECT_EQ(projection.find("contractName")->as_string(), "TillerwiseCoreSessionReadProjection");
    EXPECT_EQ(projection.find("logs")->as_array().size(), 2u);

    // Incremental read: bytes that are no portable binary value, a value of the wrong shape,
    // a request the core finds invalid, and a good one.
    const Bytes not_packed = {'{', '}'};
    const HostSessionError garbage = slot.read_incremental_projection_packed(view(not_packed)).error();
    EXPECT_EQ(garbage.code, "invalid_binary");
    EXPECT_EQ(garbage.operation, "readIncrementalProjectionPacked");
    EXPECT_EQ(slot.read_incremental_projection_packed(view(packed("[1,2]"))).error().code, "invalid_binary");
    const HostSessionError invalid = slot.read_incremental_projection_packed(view(packed(
        R"({"contractName":"TillerwiseCoreSessionIncrementalReadProjectionRequest","contractVersion":1,)"
        R"("knownAuxiliary":[],"includeSourceFingerprints":false})"))).error();
    EXPECT_EQ(invalid, host_made_rejection("readIncrementalProjectionPacked", "incremental_projection_request_invalid",
                                           "incremental projection request contract is invalid"));
    const json::Value incremental = unpacked(slot.read_incremental_projection_packed(view(packed(
        R"({"contractName":"TillerwiseCoreSessionIncrementalReadProjectionRequest","contractVersion":2,)"
        R"("knownAuxiliary":[],"includeSourceFingerprints":false})"))));
    EXPECT_EQ(incremental.find("contractVersion")->as_unsigned(), 2u);
    EXPECT_EQ(incremental.find("logs")->as_array().size(), 2u);

    // Projection sources: the core's envelope, unchanged; a refusal with the core's diagnostics.
    auto sources_request = [](uint64_t handle) {
        return R"({"contractName":"TillerwiseCoreProjectionSourceBatchReadRequest","contractVersion":1,)"
               R"("queries":[{"queryId":"p","logHandle":)" +
               std::to_string(handle) + R"(,"sourceKind":"value","key":"v00"}]})";
    };
    const uint64_t handle = slot.session()->core().handle_order()[0];
    auto sources = slot.read_projection_sources_packed(view(packed(sources_request(handle))));
    ASSERT_TRUE(sources) << resident_session_slot_outcome(sources);
    core::model::CoreSession direct =
        core::testing::restore(*json::decode_text<core::portable_state::CoreStateSnapshot>(snapshot_text()));
    auto expected = core::model::read_projection_sources_packed(
        direct,
        *json::decode_text<core::model::ProjectionSourceBatchReadRequest>(sources_request(direct.handle_order()[0])));
    ASSERT_TRUE(expected);
    EXPECT_EQ(*sources, *expected);
    EXPECT_EQ(std::string(sources->begin(), sources->begin() + 8), "TWPSB001");

    const HostSessionError refused = slot.read_projection_sources_packed(view(packed(sources_request(999)))).error();
    EXPECT_EQ(refused.code, "core_rejected");
    EXPECT_EQ(refused.operation, "readProjectionSourcesPacked");
    ASSERT_EQ(refused.diagnostics.size(), 1u);
    EXPECT_EQ(refused.diagnostics[0].code, "projection_source_log_handle");
}

TEST(ResidentSessionSlotTest, RefusedRequestsLeaveTheSessionAsItWas) {
    ResidentSessionSlot slot;
    ASSERT_TRUE(slot.load_snapshot_json(snapshot_text()));
    const HostSessionError e = slot.build_video_window_payload_json("{}").error();
    EXPECT_EQ(e.code, "invalid_json");
    EXPECT_EQ(e.operation, "buildVideoWindowPayload");
    auto attach = slot.attach_sw2_v4_bytes_packed(std::vector<uint8_t>(8, 0), "x", kDefaultDecodedCacheBudgetBytes, {});
    EXPECT_EQ(attach.error().operation, "attachSw2V4");
    EXPECT_EQ(slot.session()->core().handle_order().size(), 2u);
}

// A sealed SW2 v4 file of 40 rows with a dense "sog" and a change-stored "heel".
std::vector<uint8_t> sw2_v4_file(const std::string& name) {
    core::sw2_v4::testing::LogBuilder b(40);
    b.log.meta.set("logName", json::Value::string(name));
    b.dense("sog", [](uint32_t r) { return 5.f + 0.1f * static_cast<float>(r % 5); }).change("heel", {0, 20}, {2.f, -3.f});
    auto out = core::sw2_v4::encode_sw2_v4_columnar(b.log, core::sw2_v4::Sw2V4WritePolicy::raw_all(),
                                                    core::sw2_v4::canonical_columnar_provenance());
    EXPECT_TRUE(out) << out.error();
    return out ? out->bytes : std::vector<uint8_t>{};
}

TEST(ResidentSessionSlotTest, AttachSw2V4) {
    ResidentSessionSlot slot;
    ASSERT_TRUE(slot.load_snapshot_json(snapshot_text()));

    const json::Value all = unpacked(slot.attach_sw2_v4_bytes_packed(sw2_v4_file("Attached"), std::string("attached"),
                                                                     kDefaultDecodedCacheBudgetBytes, std::nullopt));
    EXPECT_EQ(all.find("contractName")->as_string(), "TillerwiseCoreSw2V4AttachResult");
    EXPECT_EQ(all.find("logId")->as_string(), "attached");
    EXPECT_EQ(all.find("rowCount")->as_unsigned(), 40u);
    EXPECT_EQ(all.find("deferredSourceCount")->as_unsigned(), 0u);
    const uint64_t handle = all.find("logHandle")->as_unsigned();
    EXPECT_EQ(slot.session()->core().handle_order().size(), 3u);
    EXPECT_EQ(*slot.log_handle_for_id("attached"), handle);
    EXPECT_EQ(all.find("log")->find("logHandle")->as_unsigned(), handle);

    // Keeping only "sog" defers "heel"; the same id replaces the log.
    const json::Value kept =
        unpacked(slot.attach_sw2_v4_bytes_packed(sw2_v4_file("Again"), std::string("attached"),
                                                 kDefaultDecodedCacheBudgetBytes, std::vector<std::string>{"SOG"}));
    EXPECT_EQ(kept.find("matchedKeepKeyCount")->as_unsigned(), 1u);
    EXPECT_EQ(kept.find("deferredSourceCount")->as_unsigned(), 1u);
    EXPECT_EQ(slot.session()->core().handle_order().size(), 3u);

    // Bytes that do not open: the reader's message under "attachSw2V4"; the session is unchanged.
    const auto revisions = slot.session()->core().revisions();
    const HostSessionError bad =
        slot.attach_sw2_v4_bytes_packed({1, 2, 3}, std::nullopt, kDefaultDecodedCacheBudgetBytes, std::nullopt).error();
    EXPECT_EQ(bad.code, "session_unavailable");
    EXPECT_EQ(bad.operation, "attachSw2V4");
    EXPECT_FALSE(bad.detail.empty());
    EXPECT_TRUE(bad.diagnostics.empty());
    EXPECT_EQ(slot.session()->core().handle_order().size(), 3u);
    EXPECT_EQ(slot.session()->core().revisions(), revisions);

    EXPECT_EQ(decoded_cache_budget_bytes(std::nullopt), uint64_t{128} << 20);
    EXPECT_EQ(decoded_cache_budget_bytes(uint64_t{1} << 40), uint64_t{512} << 20);
    EXPECT_EQ(decoded_cache_budget_bytes(4096), 4096u);
}

// The module's C entry: the first argument written into the host's input buffer (a file is kept
// as it is), the answer read where the host holds it until it is freed, and an input too large to
// allocate refused.
TEST(WasmSessionHostExportsTest, InputBufferAndHeldAnswers) {
    void* host = tw_session_host_new();
    struct Answer {
        int32_t status;
        std::string bytes;
    };
    auto call = [&](std::string_view method, std::string_view first, std::string_view second = {}) {
        uint8_t* input = tw_session_host_input(host, first.size());
        EXPECT_NE(input, nullptr);
        if (!first.empty()) std::memcpy(input, first.data(), first.size());
        size_t size = 0;
        int32_t status = -1;
        const uint8_t* out = tw_session_host_call(host, method.data(), method.size(), input, first.size(),
                                                  reinterpret_cast<const uint8_t*>(second.data()), second.size(),
                                                  &size, &status);
        return Answer{status, std::string(reinterpret_cast<const char*>(out), size)};
    };
    EXPECT_EQ(call("loadSnapshotJson", snapshot_text()).status, 0);
    const std::vector<uint8_t> file = sw2_v4_file("Attached");
    const Answer attached = call("attachSw2V4BytesPacked", {reinterpret_cast<const char*>(file.data()), file.size()},
                                 R"({"logId":"attached","keepKeys":["sog"]})");
    ASSERT_EQ(attached.status, 0) << attached.bytes;
    const json::Value result = unpacked(Bytes(attached.bytes.begin(), attached.bytes.end()));
    EXPECT_EQ(result.find("rowCount")->as_unsigned(), 40u);
    EXPECT_EQ(result.find("deferredSourceCount")->as_unsigned(), 1u);
    // The deferred source is read from the kept buffer after the call that brought it.
    const Bytes request = packed(R"({"contractName":"TillerwiseCoreProjectionSourceBatchReadRequest",)"
                                 R"("contractVersion":1,"queries":[{"queryId":"h","logHandle":)" +
                                 std::to_string(result.find("logHandle")->as_unsigned()) +
                                 R"(,"sourceKind":"subset","key":"heel"}]})");
    const Answer heel = call("readProjectionSourcesPacked", {reinterpret_cast<const char*>(request.data()), request.size()});
    ASSERT_EQ(heel.status, 0) << heel.bytes;
    EXPECT_EQ(heel.bytes.substr(0, 8), "TWPSB001");
    // Freeing the answer (twice) keeps what the session holds: the same read answers the same bytes.
    tw_session_host_release_answer(host);
    tw_session_host_release_answer(host);
    EXPECT_EQ(call("readProjectionSourcesPacked", {reinterpret_cast<const char*>(request.data()), request.size()}).bytes,
              heel.bytes);
    const Answer refused = call("attachSw2V4BytesPacked", "TWLV", "{}");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.bytes.find("attachSw2V4"), std::string::npos);

    EXPECT_EQ(tw_session_host_input(host, SIZE_MAX / 2), nullptr);
    tw_session_host_free(host);
}

TEST(ResidentSessionSlotTest, AnalyzeLogIntegrity) {
    ResidentSessionSlot slot;
    ASSERT_TRUE(slot.load_snapshot_json(snapshot_text()));
    ASSERT_TRUE(slot.attach_sw2_v4_bytes_packed(sw2_v4_file("Checked"), std::string("checked"),
                                                kDefaultDecodedCacheBudgetBytes, std::nullopt));
    const uint64_t handle = *slot.log_handle_for_id("checked").value();
    const auto request = [](uint64_t h) {
        return R"({"contractName":"TillerwiseLogIntegrityBatchRequest","contractVersion":1,"nowMs":1.8e12,)"
               R"("queries":[{"queryId":"i1","logHandle":)" +
               std::to_string(h) + R"(,"ignoreLargeTimeGaps":false}]})";
    };
    auto analysed = slot.analyze_log_integrity_json(request(handle) + "\n");
    ASSERT_TRUE(analysed) << resident_session_slot_outcome(analysed);
    EXPECT_EQ(analysed->rfind(R"({"contractName":"TillerwiseLogIntegrityBatchResult","contractVersion":1,"modelRevision":)", 0),
              0u)
        << *analysed;
    const json::Value result = *json::parse(*analysed);
    const json::Value& first = result.find("results")->as_array().at(0);
    EXPECT_EQ(first.find("queryId")->as_string(), "i1");
    EXPECT_EQ(first.find("logId")->as_string(), "checked");
    EXPECT_EQ(first.find("integrity")->find("contractName")->as_string(), "TillerwiseLogIntegrityResult");
    EXPECT_EQ(first.find("integrity")->find("checkedPoints")->as_unsigned(), 40u);

    EXPECT_EQ(slot.analyze_log_integrity_json("{").error().code, "invalid_json");
    const HostSessionError refused = slot.analyze_log_integrity_json(request(987654)).error();
    EXPECT_EQ(refused.code, "core_rejected");
    EXPECT_EQ(refused.operation, "analyzeLogIntegrity");
    EXPECT_FALSE(refused.diagnostics.empty());
}

// The envelopes get every byte check before the session hears of them; then their records are
// read (the fixture's mutations are not mutation requests) or they wait for their analysis.
TEST(ResidentSessionSlotTest, EnvelopesAreCheckedBeforeTheAnalysis) {
    ResidentSessionSlot slot;
    ASSERT_TRUE(slot.load_snapshot_json(snapshot_text()));

    std::ifstream in(TW_HOST_FIXTURES "/packed_atomic_mutation_batch.twamb", std::ios::binary);
    const Bytes batch((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(batch.size(), 32u);
    const Bytes truncated(batch.begin(), batch.begin() + 31);
    EXPECT_EQ(resident_session_slot_outcome(slot.apply_atomic_mutation_batch_packed(view(truncated))),
              "invalid_binary applyAtomicMutationBatchPacked: Packed mutation envelope is truncated");
    EXPECT_EQ(resident_session_slot_outcome(slot.apply_atomic_mutation_batch_packed(view(batch))),
              "invalid_binary applyAtomicMutationBatchPacked: Packed mutation request is invalid: missing field "
              "`contractName`");

    auto crosslog = [](std::string_view magic, uint32_t length, std::string_view rest) {
        Bytes out(magic.begin(), magic.end());
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    EXPECT_EQ(resident_session_slot_outcome(slot.compute_crosslog_detached_packed(view(crosslog("TWCX", 0, "")))),
              "invalid_binary computeCrosslogDetachedPacked: crosslog envelope header invalid");
    EXPECT_EQ(resident_session_slot_outcome(slot.compute_crosslog_detached_packed(view(crosslog("TWCL", 10, "{\"a\":1}  ")))),
              "invalid_binary computeCrosslogDetachedPacked: crosslog envelope directory invalid");
    EXPECT_EQ(slot.compute_crosslog_detached_packed(view(crosslog("TWCL", 0, ""))).error().code, "invalid_binary");
    EXPECT_EQ(resident_session_slot_outcome(slot.compute_crosslog_detached_packed(view(crosslog("TWCL", 7, "{\"a\":1}packed")))),
              "invalid_binary computeCrosslogDetachedPacked: missing field `contractName` at line 1 column 7");
    // Strings of the directory must be valid UTF-8.
    EXPECT_EQ(slot.compute_crosslog_detached_packed(view(crosslog("TWCL", 6, "\"\xff\xfe\"  "))).error().code,
              "invalid_binary");
    // A directory that reads reaches the session, which refuses a stale request by its text.
    const std::string stale =
        R"({"contractName":"TillerwiseCrossLogDetachedRequest","contractVersion":1,"requestId":3,)"
        R"("expectedRevisions":{"modelRevision":999,"metadataRevision":0,"valueRevision":0,"derivedRevision":0,)"
        R"("subsetRevision":0,"multiscaleRevision":0,"maneuverRevision":0,"selectionRevision":0,)"
        R"("projectionRevision":0},"expectedLogIdentities":{},"expectedLogRevisions":{},)"
        R"("request":{"entries":[],"openLogIds":[]}})";
    auto refused = slot.compute_crosslog_detached_packed(view(crosslog("TWCL", static_cast<uint32_t>(stale.size()), stale)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "core_rejected");
    ASSERT_EQ(refused.error().diagnostics.size(), 1u);
    EXPECT_EQ(refused.error().diagnostics.front().code, "crosslog_detached_revision_stale");
    EXPECT_EQ(refused.error().diagnostics.front().message, "crosslog_detached_revision_stale");
    // A current request is answered as an envelope: the result document, then the output bytes.
    const std::string current =
        R"({"contractName":"TillerwiseCrossLogDetachedRequest","contractVersion":1,"requestId":4,"expectedRevisions":)" +
        std::string(kRevisions) +
        R"(,"expectedLogIdentities":{},"expectedLogRevisions":{},"request":{"entries":[],"openLogIds":[]}})";
    auto answered =
        slot.compute_crosslog_detached_packed(view(crosslog("TWCL", static_cast<uint32_t>(current.size()), current)));
    ASSERT_TRUE(answered) << resident_session_slot_outcome(answered);
    const std::string text(answered->begin(), answered->end());
    EXPECT_EQ(text.substr(0, 4), "TWCL");
    const std::string head = R"({"contractName":"TillerwiseCrossLogDetachedResult","contractVersion":1,)";
    EXPECT_EQ(text.substr(8, head.size()), head);
    EXPECT_NE(text.find(R"("requestId":4,"revisions":)" + std::string(kRevisions)), std::string::npos);

    // A track request without its contract does not decode.
    EXPECT_EQ(slot.prepare_track_window_payload_packed("{}").error().code, "invalid_json");
}

TEST(ResidentSessionSlotTest, RequestBound) {
    EXPECT_TRUE(check_request_size("readMetrics", error_code::invalid_json, kMaxRequestBytes));
    const auto over = check_request_size("readMetrics", error_code::invalid_json, kMaxRequestBytes + 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, "invalid_json");
    EXPECT_EQ(over.error().detail, "request of " + std::to_string(kMaxRequestBytes + 1) +
                                       " bytes exceeds the host limit of " + std::to_string(kMaxRequestBytes) +
                                       " bytes");
    EXPECT_GE(kMaxRequestBytes, uint64_t{1} << 30);
}

TEST(ResidentSessionSlotTest, HostClockMeasuresRealTime) {
    {
        core::calculation_timing::OperationStopwatch without;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(without.elapsed_ms(), 0.0);
    }
    HostOperationClock clock;
    core::calculation_timing::OperationStopwatch with;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(with.elapsed_ms(), 1.0);
}

}  // namespace
}  // namespace tillerwise::host
