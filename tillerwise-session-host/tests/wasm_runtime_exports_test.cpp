// The WebAssembly module's host application object, saved-log preparation, progress forwarding
// and heap figures, called through the C exports as the page calls them.

#include "host_application_fixture.hpp"
#include "wasm/exports.hpp"
#include "wasm/runtime.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"
#include "sw2_v4/encoder.hpp"
#include "tests/sw2_v4_log_builder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::host {
namespace {

// An answer of the host exports. The text is not always text: the saved-log and edit answers are
// binary with a length prefix, which std::string holds with its zero bytes because it is assigned
// by size.
struct Answer {
    int32_t status = -1;
    std::string text;
};

// Runs one method on the application behind `app`; arguments left out go in with length 0. The
// answer is copied at once, so a test may keep it whatever later calls do with the returned
// pointer.
Answer call_application(void* app, std::string_view method, std::string_view first = {}, std::string_view second = {}) {
    size_t size = 0;
    Answer a;
    const char* out = tw_host_application_call(app, method.data(), method.size(),
                                               reinterpret_cast<const uint8_t*>(first.data()), first.size(),
                                               reinterpret_cast<const uint8_t*>(second.data()), second.size(), &size,
                                               &a.status);
    a.text.assign(out, size);
    return a;
}

// The same for methods that need no application object. The second argument is passed as null with
// length 0.
Answer call_static(std::string_view method, const std::vector<uint8_t>& first) {
    size_t size = 0;
    Answer a;
    const char* out =
        tw_host_static_call(method.data(), method.size(), first.data(), first.size(), nullptr, 0, &size, &a.status);
    a.text.assign(out, size);
    return a;
}

// Builds a small log in memory, the same on each call, which lets a test compare an earlier copy
// with a fresh one. `sog` repeats 5, 6, 7 over the rows. A failed encoding gives an empty vector,
// so callers first assert that it is not empty.
std::vector<uint8_t> sealed_log() {
    using namespace core;
    sw2_v4::testing::LogBuilder b(40);
    b.log.meta.set("logName", json::Value::string("prepared"));
    b.dense("sog", [](uint32_t r) { return 5.f + static_cast<float>(r % 3); });
    auto out = sw2_v4::encode_sw2_v4_columnar(b.log, sw2_v4::Sw2V4WritePolicy::speed_first(sw2_v4::Sw2V4Codec::lz4),
                                              sw2_v4::canonical_columnar_provenance());
    return out ? out->bytes : std::vector<uint8_t>{};
}

// Drives the exported object and a directly built HostApplication with the same registry and the
// same accepted command, and requires equal JSON text after each step. The reference must receive
// what the exported object accepts, or the later comparisons lose their meaning.
TEST(WasmHostApplication, AnswersAsTheHostApplicationOperations) {
    using host_application::testing::command;
    using host_application::testing::shipped_registry;
    void* app = tw_host_application_new();
    // A dispatch ahead of any load must be refused with an error that names the operation, not
    // just with a bare status.
    const Answer unloaded = call_application(app, "dispatch", command("set-visible", R"("surfaceId":"track","visible":true)"));
    EXPECT_EQ(unloaded.status, 1);
    EXPECT_NE(unloaded.text.find(R"("detail":"The host application is not loaded")"), std::string::npos) << unloaded.text;
    EXPECT_NE(unloaded.text.find(R"("operation":"dispatchHostApplication")"), std::string::npos);

    const Answer loaded = call_application(app, "load", shipped_registry());
    ASSERT_EQ(loaded.status, 0) << loaded.text;
    auto reference = host_application::HostApplication::from_json(shipped_registry(), std::nullopt);
    ASSERT_TRUE(reference);
    EXPECT_EQ(loaded.text, *reference->snapshot_json());

    const std::string visible = command("set-visible", R"("surfaceId":"track","visible":true)");
    const Answer transition = call_application(app, "dispatch", visible);
    ASSERT_EQ(transition.status, 0) << transition.text;
    // The reference takes the command here, inside the comparison; the snapshot and runtime state
    // below rely on that.
    EXPECT_EQ(transition.text, *reference->dispatch_json(visible));
    EXPECT_EQ(call_application(app, "snapshot").text, *reference->snapshot_json());
    EXPECT_EQ(call_application(app, "runtimeState").text, *reference->runtime_state_json());

    // Neither this refused command nor the broken load below is given to the reference, so the
    // snapshot comparison after them shows that both left the state alone.
    const Answer refused = call_application(app, "dispatch", command("activate-profile", R"("profile":"watch")"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.text.find("unknown workspace profile watch"), std::string::npos) << refused.text;
    EXPECT_EQ(call_application(app, "load", "{").status, 1);
    EXPECT_EQ(call_application(app, "snapshot").text, *reference->snapshot_json()) << "a failed load keeps the state";
    EXPECT_EQ(call_application(app, "bogus").status, 1);
    tw_host_application_free(app);
}

// The forward is a lambda without captures and cannot hold a list itself, so it reaches this one
// through the function. The list outlives a single call, which is why it is cleared before each
// use.
std::vector<std::string>& forwarded() {
    static std::vector<std::string> seen;
    return seen;
}

TEST(WasmSavedLogOpen, PreparesThePackedAnswerAndForwardsProgress) {
    wasm_runtime::set_progress_forward([](const char* text, std::size_t size) { forwarded().emplace_back(text, size); });
    forwarded().clear();
    const std::vector<uint8_t> file = sealed_log();
    ASSERT_FALSE(file.empty());
    const Answer prepared = call_static("prepareSavedLogOpen", file);
    // Taken off right after the call, before the assertions on the answer can leave the test, and
    // because the second half expects no progress at all.
    wasm_runtime::set_progress_forward(nullptr);
    ASSERT_EQ(prepared.status, 0) << prepared.text;
    ASSERT_GE(prepared.text.size(), 4u);
    uint32_t length = 0;
    std::memcpy(&length, prepared.text.data(), 4);
    // Checked before the text is cut at `length`: prefix and header together have to fit in the
    // answer.
    ASSERT_LE(length + 4u, prepared.text.size());
    const std::string header = prepared.text.substr(4, length);
    // A prefix test on the raw text, which fixes the order of the first keys as well as their
    // values.
    EXPECT_EQ(header.rfind(R"({"contractName":"TillerwiseSavedLogOpenPreparation","contractVersion":1,)", 0), 0u) << header;
    EXPECT_NE(header.find(R"("native":true)"), std::string::npos);
    EXPECT_NE(header.find(R"("providerId":"sw2")"), std::string::npos);
    EXPECT_NE(header.find(R"("schema":"TillerwiseSavedLogOpenPreparation/v1")"), std::string::npos);
    // Something must follow the header: the packed part of the answer.
    EXPECT_GT(prepared.text.size() - 4 - length, 0u);
    ASSERT_FALSE(forwarded().empty());
    EXPECT_NE(forwarded().front().find(R"("stage":"identifying-saved-log")"), std::string::npos) << forwarded().front();

    forwarded().clear();
    // Three bytes are no saved log. With the list cleared just before, the next check covers this
    // call alone.
    EXPECT_EQ(call_static("prepareSavedLogOpen", {1, 2, 3}).status, 1);
    EXPECT_TRUE(forwarded().empty()) << "no forward set, no progress";
    // The light preflight plans with the same coverage that the full preparation finds.
    const Answer preflight = call_static("inspectSavedLogOpen", file);
    ASSERT_EQ(preflight.status, 0) << preflight.text;
    auto planned = core::json::parse(preflight.text);
    auto full = core::json::parse(header);
    ASSERT_TRUE(planned && full);
    EXPECT_EQ(planned->find("contractName")->as_string(), "TillerwiseSavedLogOpenPreflight");
    // The preflight does not claim to have verified the file, yet it says that planning can go
    // ahead without the full preparation.
    EXPECT_FALSE(planned->find("verified")->as_bool());
    EXPECT_FALSE(planned->find("requiresFullPreparationForPlanning")->as_bool());
    EXPECT_EQ(planned->find("sourceVersion")->to_double(), 4);
    ASSERT_TRUE(planned->find("coverage")->is_object()) << preflight.text;
    // The coverage sits at the top level of the preflight but under `summary` in the full
    // preparation; comparing their JSON text covers every member.
    EXPECT_EQ(core::json::to_text(*planned->find("coverage")), core::json::to_text(*full->find("summary")->find("coverage")));
    EXPECT_EQ(call_static("inspectSavedLogOpen", {}).status, 1);
    // Keeps the first half, rounded down: of 1001 bytes, 500 stay.
    const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
    EXPECT_EQ(call_static("inspectSavedLogOpen", cut).status, 1) << "a cut file is refused, not planned";
}

// The magnitudes are checked in the browser (a sanitizer build keeps its own allocator).
TEST(WasmLogEditSource, RewritesTheMetadataAndAnswersItReadBack) {
    const std::vector<uint8_t> log = sealed_log();
    ASSERT_FALSE(log.empty());
    // A static call with both arguments filled, the log and the edit request. 13 is the length of
    // "editLogSource" and has to change with the name.
    auto call = [&](const std::vector<uint8_t>& bytes, std::string_view request) {
        size_t size = 0;
        Answer a;
        const char* out = tw_host_static_call("editLogSource", 13, bytes.data(), bytes.size(),
                                              reinterpret_cast<const uint8_t*>(request.data()), request.size(), &size, &a.status);
        a.text.assign(out, size);
        return a;
    };
    // One patch shows both effects: a string sets a member, a null removes it.
    const Answer edited = call(log, R"({"contractName":"TillerwiseLogEditRequest","contractVersion":1,)"
                                    R"("metadataPatch":{"teamName":"Blue & Co","logName":null}})");
    ASSERT_EQ(edited.status, 0) << edited.text;
    uint32_t n = 0;
    // The inner cast matters where char is signed: a byte 0x90 would otherwise widen to 0xFFFFFF90
    // and set all the higher bits of the length.
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(edited.text[i])) << (8 * i);
    auto header = core::json::parse(std::string_view(edited.text).substr(4, n));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->find("contractName")->as_string(), "TillerwiseLogEditResult");
    const core::json::Value& meta = *header->find("metadata");
    EXPECT_EQ(meta.find("teamName")->as_string(), "Blue & Co");
    EXPECT_EQ(meta.find("logName"), nullptr) << "a null member is removed";
    // The rewritten file is whatever follows prefix and header: with n = 100 it starts at byte
    // 104.
    const std::string body = edited.text.substr(4 + n);
    EXPECT_EQ(header->find("byteLength")->as_unsigned(), body.size());
    // The rewritten file reads again, and the input was not changed.
    EXPECT_EQ(call(std::vector<uint8_t>(body.begin(), body.end()),
                   R"({"contractName":"TillerwiseLogEditRequest","contractVersion":1,"metadataPatch":{}})").status, 0);
    // Compared with a freshly built log, which works because the builder gives the same bytes each
    // time.
    EXPECT_EQ(log, sealed_log());

    // An empty `detail` means that the wording is not checked, only the status and the operation
    // name.
    struct Case {
        std::vector<uint8_t> bytes;
        std::string request, detail;
    };
    // In order: a foreign contract name, a missing patch, an empty log, and 80 zero bytes that are
    // no log at all.
    const Case refused[] = {
        {log, R"({"contractName":"Other","contractVersion":1,"metadataPatch":{}})", "Log edit request contract is incompatible"},
        {log, R"({"contractName":"TillerwiseLogEditRequest","contractVersion":1})", "Log edit request needs a `metadataPatch` object"},
        {{}, R"({"contractName":"TillerwiseLogEditRequest","contractVersion":1,"metadataPatch":{}})", "Saved log bytes are empty"},
        {std::vector<uint8_t>(80, 0), R"({"contractName":"TillerwiseLogEditRequest","contractVersion":1,"metadataPatch":{}})", ""},
    };
    for (const Case& c : refused) {
        const Answer a = call(c.bytes, c.request);
        EXPECT_EQ(a.status, 1) << c.request;
        EXPECT_NE(a.text.find(R"("operation":"editLogSource")"), std::string::npos) << a.text;
        if (!c.detail.empty()) EXPECT_NE(a.text.find(c.detail), std::string::npos) << a.text;
    }
}

TEST(WasmMemoryFigures, PeakIsNeverBelowTheAllocation) {
    // Index 0 is the current allocation and index 1 the peak. Starting at -1 makes a figure that
    // is never written fail the checks below.
    double figures[2] = {-1, -1};
    // Keeps 1 MiB (1,048,576 bytes) allocated while the first figures are read.
    std::vector<uint8_t> held(1 << 20, 1);
    tw_memory_figures(figures);
    EXPECT_GE(figures[0], 0);
    EXPECT_GE(figures[1], figures[0]);
    const double peak = figures[1];
    held = {};
    tw_memory_figures(figures);
    // Between two readings the peak may stay or rise but not fall, whatever the current figure
    // does.
    EXPECT_GE(figures[1], peak);
}

}  // namespace
}  // namespace tillerwise::host
