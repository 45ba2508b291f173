// The host session error record: its constructors and its JSON form.

#include "host_base/host_session_error.hpp"

#include "json/record.hpp"

#include <gtest/gtest.h>

namespace tillerwise::host {
namespace {

using core::diagnostics::SessionDiagnostic;
using core::diagnostics::SessionDiagnostics;

// With an empty diagnostics list, core_rejected falls back to its fixed text for detail. Otherwise
// detail comes from the first diagnostic's message, so of "first", "second" and "third" only
// "first" is shown there, while the whole list is still carried in diagnostics.
TEST(HostSessionErrorTest, CoreRejectedTakesTheFirstMessageOrTheFixedText) {
    const HostSessionError empty = HostSessionError::core_rejected("readMetrics", {});
    EXPECT_EQ(empty.code, "core_rejected");
    EXPECT_EQ(empty.detail, "Tillerwise Core rejected the operation");
    EXPECT_TRUE(empty.diagnostics.empty());
    // The comparison covers the whole text, so it also pins the key order, which is alphabetical
    // from code to operation, and the absence of spaces. An empty list is written as [], not null.
    EXPECT_EQ(host_session_error_json(empty),
              R"({"code":"core_rejected","contractName":"TillerwiseCoreSessionHostError","contractVersion":1,)"
              R"("detail":"Tillerwise Core rejected the operation","diagnostics":[],"operation":"readMetrics"})");

    // Levels and query ids are mixed on purpose: only the first entry has an id, so one record
    // shows queryId both as a string and as null.
    SessionDiagnostics three{SessionDiagnostic::error("a_code", "first", "q1"),
                             SessionDiagnostic::warning("b_code", "second"),
                             SessionDiagnostic::error("c_code", "third")};
    const HostSessionError rejected = HostSessionError::core_rejected("loadSnapshot", three);
    EXPECT_EQ(rejected.detail, "first");
    EXPECT_EQ(rejected.diagnostics, three);
    // Diagnostics keep the core's order; one without a query id says null, never leaves the key out.
    EXPECT_EQ(host_session_error_json(rejected),
              R"({"code":"core_rejected","contractName":"TillerwiseCoreSessionHostError","contractVersion":1,)"
              R"("detail":"first","diagnostics":[)"
              R"({"code":"a_code","level":"error","message":"first","queryId":"q1"},)"
              R"({"code":"b_code","level":"warning","message":"second","queryId":null},)"
              R"({"code":"c_code","level":"error","message":"third","queryId":null}],"operation":"loadSnapshot"})");
}

TEST(HostSessionErrorTest, FixedShapes) {
    struct Case {
        HostSessionError error;
        const char* code;
        const char* detail;
    };
    // Two factories supply their own detail and take only the operation name. The other two take
    // both code and detail from the caller and must pass them through unchanged.
    const Case cases[] = {
        {HostSessionError::session_not_loaded("sessionInfo"), "session_not_loaded",
         "Load a resident session before calling this operation"},
        {HostSessionError::session_already_loaded("loadSnapshot"), "session_already_loaded",
         "Release the active resident session before loading another snapshot"},
        {HostSessionError::with_message("readMetrics", error_code::invalid_json, "expected value at line 1 column 1"),
         "invalid_json", "expected value at line 1 column 1"},
        {HostSessionError::new_error("attachSw2V4", error_code::session_unavailable, "not an SW2 v4 file"),
         "session_unavailable", "not an SW2 v4 file"},
    };
    for (const Case& c : cases) {
        // Names the code in any failure message, since all four cases share the same assertions.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.error.contract_name, "TillerwiseCoreSessionHostError");
        EXPECT_EQ(c.error.contract_version, 1u);
        EXPECT_EQ(c.error.code, c.code);
        EXPECT_EQ(c.error.detail, c.detail);
        // Only "core_rejected" carries diagnostics.
        const std::string text = host_session_error_json(c.error);
        EXPECT_NE(text.find(R"("diagnostics":[])"), std::string::npos) << text;
        // rfind with start position 0 can match only at the very beginning, so a result of 0 means
        // that the text starts with the code key.
        EXPECT_EQ(text.rfind(R"({"code":)", 0), 0u) << text;
    }
}

// A rejection raised by the host has the same shape as one from the core: the general code goes on
// the record, and the specific one goes on a single error diagnostic that shares the message with
// detail.
TEST(HostSessionErrorTest, HostMadeRejectionIsOneErrorDiagnostic) {
    const HostSessionError e =
        host_made_rejection("prepareCompassWindow", "compass_request_rejected", "no heading column");
    EXPECT_EQ(e.code, "core_rejected");
    EXPECT_EQ(e.detail, "no heading column");
    // This must be an ASSERT, because the next line indexes the first element.
    ASSERT_EQ(e.diagnostics.size(), 1u);
    EXPECT_EQ(e.diagnostics[0], SessionDiagnostic::error("compass_request_rejected", "no heading column"));
}

TEST(HostSessionErrorTest, JsonFormReadsBackAsTheRecord) {
    // The message holds a newline and double quotes, both of which JSON must escape, so the round
    // trip fails if writer and reader disagree on escaping.
    const HostSessionError e = HostSessionError::core_rejected(
        "readIncrementalProjectionPacked", {SessionDiagnostic::error("x", "line\n\"quoted\"", "id")});
    const core::json::Value value = host_session_error_value(e);
    // The version has to be stored as an unsigned integer, not as a signed or floating value that
    // might print alike.
    ASSERT_TRUE(value.find("contractVersion")->kind() == core::json::Value::Kind::unsigned_integer);
    auto back = core::json::decode_text<HostSessionError>(host_session_error_json(e));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, e);
}

}  // namespace
}  // namespace tillerwise::host
