/*
 * Drives the desktop commands by name with JSON, raw or spooled bodies and checks the exact reply
 * text, error fields, byte envelopes and order of arrival. CommandsTest holds one TestApp and a
 * Replies collector: send tags a call, passes it to handle_ipc and blocks until that tag has
 * answered, while start returns at once for tests that overlap calls. Failures come in two shapes,
 * a plain JSON string read by message_of and an error object read by host_error_of. Tests that
 * need data load a generated snapshot through the load command first, because the session commands
 * answer from one shared, locked slot. Tests that hold or poison that lock reach it through
 * state().
 */
#include "command_support/ipc_arguments.hpp"
#include "command_support/ipc_byte_envelope.hpp"
#include "command_support/ipc_replies.hpp"
#include "core_session/core_session_commands.hpp"
#include "core_session/core_session_host_state.hpp"
#include "imports/road/native_import.hpp"
#include "json/portable_binary/portable_binary.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "lib/calculation_requests.hpp"
#include "lib/ipc_commands.hpp"
#include "lib/ipc_dispatch.hpp"
#include "operation_registry/operation_registry.hpp"
#include "platform/files/files.hpp"
#include "platform/ipc/worker_pool.hpp"
#include "sw2_v4/encoder.hpp"
#include "sw2_v4/file.hpp"
#include "test_app.hpp"
#include "tests/chart_window/graph_fixture.hpp"
#include "tests/crosslog/crosslog_fixture.hpp"
#include "tests/imports/vkx_writer.hpp"
#include "tests/maneuver_visuals/visual_snapshot.hpp"
#include "tests/portable_state_fixture.hpp"
#include "text/text_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <tuple>
#include <set>
#include <stdexcept>

namespace tillerwise::shell {
namespace {

namespace json = core::json;
namespace testing_crosslog = core::crosslog::testing;
using platform::IpcBody;
using platform::IpcCall;
using platform::IpcReply;
using platform::IpcResponder;

// Replies collected from any thread, in the order they arrive.
struct Replies {
    // Guards got. Replies may be added from a worker thread while the test thread reads, so wait
    // and order take this lock too.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::string, IpcReply>> got;

    // The callback keeps a pointer to this collector, so the collector has to outlive each call
    // started with it. The tag is copied into the callback, which lets a caller pass a temporary.
    IpcResponder responder(const std::string& tag, const std::string& command) {
        return IpcResponder(command, [this, tag](IpcReply reply) {
            std::lock_guard<std::mutex> lock(mutex);
            got.emplace_back(tag, std::move(reply));
            arrived.notify_all();
        });
    }
    IpcReply wait(const std::string& tag) {
        // The predicate runs with the mutex held, as find requires, and is tested before the first
        // sleep. A reply that arrived before wait was called is therefore found at once, and a
        // wake-up for some other tag just goes back to sleep.
        std::unique_lock<std::mutex> lock(mutex);
        // Long enough for a sanitized build on a loaded machine: a reply that never comes still fails.
        const bool found = arrived.wait_for(lock, std::chrono::seconds(60), [&] { return find(tag) != nullptr; });
        if (!found) {
            // ADD_FAILURE records the failure without leaving the test, so the caller goes on with
            // a default-made reply. The checks that follow may then fail as well; the first
            // message is the one that counts.
            ADD_FAILURE() << "no reply for " << tag;
            return {};
        }
        // The reply is copied out while the lock is still held. A reference would not do, because
        // another thread may append to got and move its elements.
        return *find(tag);
    }
    // Hands out a copy of the tags, so the caller can compare it while further replies are still
    // coming in. Tags appear in order of arrival, not in the order the calls were started.
    std::vector<std::string> order() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (auto& [tag, reply] : got) out.push_back(tag);
        return out;
    }

private:
    // Call this only with the mutex held, and drop the pointer before releasing it: an append can
    // move the entries. The first match wins, so a tag used twice would give the older reply,
    // which is why send numbers its tags.
    const IpcReply* find(const std::string& tag) const {
        for (auto& [t, reply] : got) {
            if (t == tag) return &reply;
        }
        return nullptr;
    }
};

// The default body is an empty object, not an empty text, so a command without arguments still
// gets valid JSON and a command with arguments reports its first missing key.
IpcCall json_call(std::string command, std::string body = "{}") {
    IpcCall call;
    call.command = std::move(command);
    call.body = {IpcBody::Kind::json, std::move(body)};
    call.window = "main";
    return call;
}

// Marks the body as raw, which is what the packed commands require. The bytes travel in a
// std::string, so zero bytes survive as long as the caller builds the string with an explicit
// length.
IpcCall raw_call(std::string command, std::string bytes) {
    IpcCall call;
    call.command = std::move(command);
    call.body = {IpcBody::Kind::raw, std::move(bytes)};
    call.window = "main";
    return call;
}

// Members go in reverse order, so replies is destroyed before the application. A test that uses
// start should wait for that tag before it ends, or a late reply would reach a collector that is
// gone.
struct CommandsTest : ::testing::Test {
    testing::TestApp t;
    Replies replies;
    int counter = 0;

    // Sends the call through the application's IPC entry and waits for its reply.
    IpcReply send(IpcCall call) {
        // The counter is raised before use, giving call1, call2 and so on. Unique tags let one
        // test send the same command many times and still get the matching reply from wait.
        const std::string tag = "call" + std::to_string(++counter);
        start(tag, std::move(call));
        return replies.wait(tag);
    }
    void start(const std::string& tag, IpcCall call) {
        // The responder is built first because it reads call.command, which the next line moves
        // away.
        IpcResponder r = replies.responder(tag, call.command);
        t.app->handle_ipc(std::move(call), std::move(r), true);
    }
    std::shared_ptr<CoreSessionHostState> state() { return t.app->state<CoreSessionHostState>(); }
};

// Reads a failure that is a bare JSON string. A success is recorded as a failed check, but the
// function goes on; a reply of another shape comes back as a marked text, so the caller's
// comparison fails and prints the data it got.
std::string message_of(const IpcReply& reply) {
    EXPECT_FALSE(reply.ok);
    auto parsed = json::parse(reply.data);
    if (!parsed || !parsed->is_string()) return "<not a message: " + reply.data + ">";
    return std::string(parsed->as_string());
}

// The three parts of a session or host application error that the tests compare. A part that is
// absent or not a string reads as "<missing>", while a reply that is no object at all leaves the
// three empty.
struct ErrorFields {
    std::string operation, code, detail;
};
// Counterpart of message_of for failures that are JSON objects. It checks the contract name
// itself, so the callers need to compare only operation, code and detail.
ErrorFields host_error_of(const IpcReply& reply) {
    EXPECT_FALSE(reply.ok);
    auto parsed = json::parse(reply.data);
    if (!parsed || !parsed->is_object()) {
        ADD_FAILURE() << "not an error object: " << reply.data;
        return {};
    }
    auto text = [&](std::string_view key) {
        const json::Value* v = parsed->find(key);
        return v && v->is_string() ? std::string(v->as_string()) : std::string("<missing>");
    };
    EXPECT_EQ(text("contractName"), "TillerwiseCoreSessionHostError");
    return {text("operation"), text("code"), text("detail")};
}

// ---- the table -------------------------------------------------------------------------------

TEST(IpcCommandTableTest, AddingANamePresentReplacesItsHandler) {
    // Two handlers under one name leave one entry, and the answer below shows that the later one
    // is in force. A handler can thus be registered over an earlier one simply by adding it
    // afterwards.
    platform::IpcCommandTable table;
    table.add("core_session_info", [](platform::App&, IpcCall&, IpcResponder r) { r.resolve_json("1"); });
    table.add("core_session_info", [](platform::App&, IpcCall&, IpcResponder r) { r.resolve_json("2"); });
    EXPECT_EQ(table.size(), 1u);
    testing::TestApp t;
    std::string answer;
    IpcCall call = json_call("core_session_info");
    // The callback writes to a local by reference. That works without waiting because dispatch is
    // called directly here and the handler resolves before it returns, unlike calls that go
    // through handle_ipc and may answer from another thread.
    IpcResponder r("core_session_info", [&](IpcReply reply) { answer = reply.data; });
    EXPECT_TRUE(table.dispatch(*t.app, call, r));
    EXPECT_EQ(answer, "2");
}

TEST(IpcCommandTableTest, TheProgramTableHoldsExactlyTheCommandSet) {
    auto names = ipc_command_names();
    platform::IpcCommandTable& table = ipc_commands();
    for (std::string_view name : names) EXPECT_TRUE(table.contains(name)) << name;
    // Starting from the largest size_t makes the first name replace it. The two extremes are
    // pinned both by name and by number, 16 and 57, so renaming a command at either end, or adding
    // a shorter or longer one, shows up here.
    std::size_t shortest = SIZE_MAX, longest = 0;
    for (std::string_view name : names) {
        shortest = std::min(shortest, name.size());
        longest = std::max(longest, name.size());
    }
    EXPECT_EQ(shortest, std::string_view("open_live_window").size());
    EXPECT_EQ(longest, std::string_view("core_session_prepare_maneuver_graph_window_payload_packed").size());
    EXPECT_EQ(shortest, 16u);
    EXPECT_EQ(longest, 57u);
}

// The command set is written by hand: every "desktop-ipc" method of the operation registry is a
// command, and every session command ("core_session_" names) is a registry method. The other
// commands (stores, files, windows, host application) are not registry operations.
TEST(IpcCommandTableTest, SessionCommandsAreExactlyTheRegistryDesktopMethods) {
    auto registry = host::operation_registry::core_operation_registry();
    ASSERT_TRUE(registry.ok()) << registry.error();
    // The set holds views into the strings owned by registry, so registry has to stay alive for as
    // long as the set is used. An operation without a desktop binding adds nothing.
    std::set<std::string_view> desktop;
    for (const auto& op : registry->operations) {
        const auto method = op.binding_methods.find(std::string(host::operation_registry::kDesktopBinding));
        if (method != op.binding_methods.end()) desktop.insert(method->second);
    }
    const auto names = ipc_command_names();
    const std::set<std::string_view> commands(names.begin(), names.end());
    platform::IpcCommandTable& table = ipc_commands();
    // First direction: each desktop method must be in the hand-written name list and also have a
    // handler. Checking both catches a name that was listed but not registered.
    for (std::string_view method : desktop) {
        EXPECT_TRUE(commands.count(method) == 1 && table.contains(method)) << "no command for registry method " << method;
    }
    for (std::string_view name : commands) {
        // rfind with position 0 only looks at the start, so this is a prefix test. Names without
        // the prefix are skipped, since stores, files and windows have no registry entry to match.
        if (name.rfind("core_session_", 0) == 0) {
            EXPECT_EQ(desktop.count(name), 1u) << "not a registry method: " << name;
        }
    }
}

TEST_F(CommandsTest, NamesMatchExactly) {
    // Near misses on each side: changed case, a space before or after, one letter too few, one too
    // many, and the empty name. The name is put into the message as sent, so the empty one reads
    // "Command  not found" with two spaces in a row.
    for (std::string name : {"Core_session_info", "core_session_info ", " core_session_info", "CORE_SESSION_INFO",
                             "core_session_inf", "open_live_windo", "",
                             "core_session_prepare_maneuver_graph_window_payload_packedx"}) {
        EXPECT_EQ(message_of(send(json_call(name))), "Command " + name + " not found") << name;
    }
    // The two longest names differ only in "graph" and "track"; each reaches its own command.
    EXPECT_EQ(host_error_of(send(json_call("core_session_prepare_maneuver_graph_window_payload_packed",
                                           R"({"requestJson":"{}"})")))
                  .operation,
              "prepareManeuverGraphWindowPayload");
    // Both names are 57 characters long, so length cannot tell them apart. No session is loaded,
    // yet the error object still carries the operation of the handler that was reached, and that
    // is what proves the routing.
    EXPECT_EQ(host_error_of(send(json_call("core_session_prepare_maneuver_track_window_payload_packed",
                                           R"({"requestJson":"{}"})")))
                  .operation,
              "prepareManeuverTrackWindowPayload");
    // The shortest name answers a plain message here, not an error object, so this check goes
    // through message_of.
    EXPECT_EQ(message_of(send(json_call("open_live_window"))), "Live is disabled in the desktop app.");
}

// ---- arguments -------------------------------------------------------------------------------

TEST_F(CommandsTest, ArgumentErrorsNameKeyCommandAndCause) {
    // One call and the text it must produce. When raw is set, body is sent as bytes instead of
    // JSON.
    struct Case {
        const char* command;
        std::string body;
        bool raw;
        std::string expected;  // the whole message, or its beginning when it ends with "..."
    };
    // The cases set the rules for reading arguments. The message names the key first, then the
    // command, then the cause. Optional keys accept null, so a null snapshotJson passes and the
    // missing registryJson is what gets reported. Values are not converted: the text "true" is no
    // boolean and -1 is no u64. A bad list element is reported under the key of the list, and a
    // body that is broken JSON is reported under the key being read.
    const Case cases[] = {
        {"core_session_read_metrics", "{}", false,
         "invalid args `requestJson` for command `core_session_read_metrics`: command core_session_read_metrics "
         "missing required key requestJson"},
        {"core_session_read_metrics", R"({"requestJson":{"a":1}})", false,
         "invalid args `requestJson` for command `core_session_read_metrics`: invalid type: map, expected a string"},
        {"core_session_read_metrics", "\x01\x02", true,
         "invalid args `requestJson` for command `core_session_read_metrics`: command core_session_read_metrics "
         "expected a value for key requestJson but the IPC call used a bytes payload"},
        {"core_session_reduce_polar_filter_state", "{}", false,
         "invalid args `stateJson` for command `core_session_reduce_polar_filter_state`: command "
         "core_session_reduce_polar_filter_state missing required key stateJson"},
        {"observability_set_enabled", R"({"enabled":"true"})", false,
         "invalid args `enabled` for command `observability_set_enabled`: invalid type: string \"true\", expected a "
         "boolean"},
        {"host_application_load", R"({"snapshotJson":null})", false,
         "invalid args `registryJson` for command `host_application_load`: command host_application_load missing "
         "required key registryJson"},
        {"host_application_load", R"({"registryJson":"{}","snapshotJson":5})", false,
         "invalid args `snapshotJson` for command `host_application_load`: invalid type: integer `5`, expected a "
         "string"},
        {"diagnostics_consent_command", R"({"stateJson":null})", false,
         "invalid args `commandJson` for command `diagnostics_consent_command`: command diagnostics_consent_command "
         "missing required key commandJson"},
        {"core_session_attach_sw2_v4_cache_entry_packed", R"({"entryName":"a.sw2","decodedCacheBudgetBytes":-1})",
         false,
         "invalid args `decodedCacheBudgetBytes` for command `core_session_attach_sw2_v4_cache_entry_packed`: "
         "invalid value: integer `-1`, expected u64"},
        {"core_session_attach_sw2_v4_cache_entry_packed", R"({"entryName":"a.sw2","keepKeys":["sog",1]})", false,
         "invalid args `keepKeys` for command `core_session_attach_sw2_v4_cache_entry_packed`: invalid type: "
         "integer `1`, expected a string"},
        {"core_session_read_metrics", R"({"requestJson":"x",)", false,
         "invalid args `requestJson` for command `core_session_read_metrics`: EOF while parsing..."},
    };
    for (const Case& c : cases) {
        IpcReply reply = send(c.raw ? raw_call(c.command, c.body) : json_call(c.command, c.body));
        const std::string message = message_of(reply);
        if (c.expected.ends_with("...")) {
            // Drops the three dots from the expected text before comparing. Only the case with
            // broken JSON uses this, where the rest of the parser's message is left open.
            EXPECT_TRUE(message.starts_with(c.expected.substr(0, c.expected.size() - 3))) << message;
        } else {
            EXPECT_EQ(message, c.expected) << c.command << " " << c.body;
        }
    }
    // Optional texts: missing and null read alike, and the call goes on to the body.
    const std::string consent = message_of(send(json_call("diagnostics_consent_command", R"({"commandJson":"{}"})")));
    // An explicit null must give the same answer as leaving the key out. The answer compared is an
    // error from the command's own body, which shows that reading the arguments had already
    // succeeded.
    EXPECT_EQ(message_of(send(json_call("diagnostics_consent_command", R"({"stateJson":null,"commandJson":"{}"})"))),
              consent);
    EXPECT_EQ(consent, "Diagnostics consent command schema is invalid.");
}

TEST_F(CommandsTest, DiagnosticsConsentAnswersItsTransitionText) {
    // Both state and command are JSON texts carried as strings inside the JSON body, so they are
    // encoded twice. With no state the key is left out altogether, which is the first-run form of
    // the call.
    auto consent = [&](std::optional<std::string> state, std::string command) {
        json::Value body = json::Value::object();
        if (state) body.set("stateJson", json::Value::string(*state));
        body.set("commandJson", json::Value::string(std::move(command)));
        return send(json_call("diagnostics_consent_command", json::to_text(body)));
    };
    // The key order matters: this text is compared character by character as part of the init
    // reply below, and it is then sent back as the stored state.
    const std::string initial =
        R"({"contractName":"TillerwiseDiagnosticsConsent","contractVersion":1,"errorReports":false,)"
        R"("usageSummaries":false,"invitationSeen":false,"revision":0})";
    IpcReply init = consent(std::nullopt, R"({"command":"init"})");
    ASSERT_TRUE(init.ok) << init.data;
    EXPECT_EQ(init.data, R"({"contractName":"TillerwiseDiagnosticsConsentTransition","contractVersion":1,"state":)" +
                             initial + R"(,"changed":false,"categoriesToPurge":[]})");

    // Turning on error reports changes the state. The initial text has revision 0, and the state
    // returned here is later authorized with expectedRevision 1, so the new state must be passed
    // on and the old one will not do.
    IpcReply set = consent(initial, R"({"command":"setChoices","errorReports":true,"usageSummaries":false})");
    ASSERT_TRUE(set.ok) << set.data;
    auto parsed = json::parse(set.data);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->find("changed")->as_bool());
    // Writes the nested state back to text, because the next command takes it as a string and not
    // as an object.
    const std::string state = json::to_text(*parsed->find("state"));

    IpcReply authorized = consent(state, R"({"command":"authorize","category":"errorReports","expectedRevision":1})");
    ASSERT_TRUE(authorized.ok) << authorized.data;
    EXPECT_NE(authorized.data.find(R"("authorized":true)"), std::string::npos) << authorized.data;

    // Failures answer the operation's message.
    EXPECT_EQ(message_of(consent(std::nullopt, R"({"command":"validate"})")),
              "Diagnostics consent command requires state.");
    EXPECT_EQ(message_of(consent(state, R"({"command":"forget"})")), "Diagnostics consent command is invalid.");
}

TEST_F(CommandsTest, RecordsReadFromAnObjectOrAnArray) {
    // Two float64 values take 2 * 8 = 16 bytes, which is where byteLength 16 with length 2 comes
    // from.
    const std::string column = R"({"type":"float64","bytes":{"offset":0,"byteLength":16},"length":2})";
    // The same column as an array: fields in declared order with nothing named. The leading null
    // is the absent key, and the byte range is itself an array of offset and length.
    const std::string column_array = R"([null,"float64",[0,16],2])";
    // Five columns are objects and starboard is an array, so this also checks that the two forms
    // can be mixed inside one record.
    const std::string columns = "{\"ts\":" + column + ",\"x\":" + column + ",\"y\":" + column + ",\"rotatedX\":" +
                                column + ",\"atw\":" + column + ",\"starboard\":" + column_array + "}";
    const std::string object = R"({"request":{"rowCount":2,"windDeg":90,"tack":{},"packedBytes":[1,2,255],"columns":)" +
                               columns + "}}";
    // The array needs all ten places, with null where the object leaves a field out. The seventh
    // place is tack, given as six nulls, and the eighth is gybe, given as null.
    const std::string array =
        R"({"request":[2,90.0,null,null,null,null,[null,null,null,null,null,null],null,[1,2,255],)" + columns + "]}";
    // Decodes the argument directly without sending the call, so the test can look at the typed
    // record, including fields that no reply would show.
    auto read = [](const std::string& body) {
        IpcCall call = json_call("compute_maneuver_side_change_candidates_packed", body);
        return IpcArguments(call).required<calculation::ManeuverPackedRequest>("request");
    };
    auto from_object = read(object);
    auto from_array = read(array);
    ASSERT_TRUE(from_object) << from_object.error();
    ASSERT_TRUE(from_array) << from_array.error();
    // One loop over both results proves that the two forms decode to the same values.
    for (const auto* r : {&*from_object, &*from_array}) {
        EXPECT_EQ(r->row_count, 2u);
        EXPECT_EQ(r->wind_deg, 90.0);
        // A present but empty threshold record differs from an absent one. The object's {} and the
        // array's six nulls both give a tack record whose fields are unset, while the missing or
        // null gybe gives no record at all.
        EXPECT_TRUE(r->tack.has_value());
        EXPECT_FALSE(r->tack->min_angle_deg.has_value());
        EXPECT_FALSE(r->gybe.has_value());
        EXPECT_EQ(r->packed_bytes, (std::vector<uint8_t>{1, 2, 255}));
        EXPECT_EQ(r->columns.starboard.bytes.byte_length, 16u);
        EXPECT_EQ(r->columns.ts.type, "float64");
    }

    // Lengths and types of the array form, through the commands.
    const std::string nine = R"({"request":[2,90,null,null,null,null,null,null,[]]})";
    // Nine values are one short of the ten fields, and the message tells how many were wanted. All
    // ten fields must be given in the array form, even though the object form may leave some out.
    EXPECT_EQ(message_of(send(json_call("compute_maneuver_side_change_candidates_packed", nine))),
              "invalid args `request` for command `compute_maneuver_side_change_candidates_packed`: invalid length 9, "
              "expected struct ManeuverPackedRequest with 10 elements");
    // One value too many has a message of its own, which gives the length found but not the number
    // of fields.
    const std::string eleven = R"({"request":[2,90.0,null,null,null,null,null,null,[],)" + columns + ",1]}";
    EXPECT_EQ(message_of(send(json_call("compute_maneuver_side_change_candidates_packed", eleven))),
              "invalid args `request` for command `compute_maneuver_side_change_candidates_packed`: invalid length 11, "
              "expected fewer elements in array");
    // For a required record, null counts as a value of the wrong type and not as a missing key, so
    // the message names the record type that was expected.
    EXPECT_EQ(message_of(send(json_call("compute_maneuver_sailgp_transitions_packed", R"({"request":null})"))),
              "invalid args `request` for command `compute_maneuver_sailgp_transitions_packed`: invalid type: null, "
              "expected struct SailGpTransitionPackedRequest");
    EXPECT_EQ(message_of(send(json_call("compute_maneuver_sailgp_invert_timing_packed", R"({"request":[1]})"))),
              "invalid args `request` for command `compute_maneuver_sailgp_invert_timing_packed`: invalid length 1, "
              "expected struct SailGpInvertTimingPackedRequest with 6 elements");
    // The outer array is the record and the inner one its first field, the bytes. Hence the length
    // found is 1 out of 4, not 2.
    EXPECT_EQ(message_of(send(json_call("inspect_universal_csv_native", R"({"request":[[1,2]]})"))),
              "invalid args `request` for command `inspect_universal_csv_native`: invalid length 1, expected struct "
              "InspectUniversalCsvRequest with 4 elements");
    // A record that reads reaches the kernel, which checks its columns against the buffer.
    EXPECT_EQ(message_of(send(json_call("compute_maneuver_side_change_candidates_packed", object))),
              "Maneuver packed byte range 0..16 exceeds payload length 3.");
    // This leg uses the short key spellings startIdx and startTs, which have to land in
    // start_index and start_ts_ms. A null legNo is accepted as no number.
    const std::string rounding_leg = R"({"legNo":null,"kind":"upwind","startIdx":12,"startTs":1000.5})";
    IpcCall legs = json_call("compute_maneuver_roundings_packed",
                             R"({"request":{"rowCount":3,"legs":[)" + rounding_leg + R"(],"columns":{"ts":)" + column +
                                 "}}}");
    auto rounding = IpcArguments(legs).required<calculation::ManeuverRoundingPackedRequest>("request");
    ASSERT_TRUE(rounding) << rounding.error();
    // The request does not mention the time before a rounding, so 10.0 is the decoder's default.
    EXPECT_EQ(rounding->rounding_pre_sec, 10.0);
    ASSERT_EQ(rounding->legs.size(), 1u);
    EXPECT_EQ(rounding->legs[0].start_index, 12u);
    EXPECT_EQ(rounding->legs[0].start_ts_ms, 1000.5);
}

// The packed maneuver kernels answer their reply records, keys in the contract order.
std::string packed_f64_bytes(const std::vector<double>& values) {
    // The result is a comma-separated list of byte values without brackets, so the callers can put
    // it inside a JSON array or join several of them. An empty input gives an empty text.
    std::string out;
    for (double v : values) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        // The low byte comes first, whatever the byte order of the machine, because the bytes are
        // taken by shifting. For example 1.0 has the bits 3FF0000000000000 in hex and is written
        // as 0,0,0,0,0,0,240,63. The comma is left out only before the very first byte.
        for (int k = 0; k < 8; ++k) out += (out.empty() && k == 0 ? "" : ",") + std::to_string((bits >> (8 * k)) & 0xFF);
    }
    return out;
}

// Describes column number index in a buffer where the columns lie one after another and each has
// the same number of rows. With index 2 and 2 rows the offset is 2 * 2 * 8 = 32 and the length 16
// bytes. Columns of mixed lengths need their offsets worked out some other way.
std::string packed_column(std::size_t index, std::size_t rows) {
    return R"({"key":"c","type":"float64","bytes":{"offset":)" + std::to_string(index * rows * 8) +
           R"(,"byteLength":)" + std::to_string(rows * 8) + R"(},"length":)" + std::to_string(rows) + "}";
}

// parse_ordered keeps members in the order of the text, and that order is what the callers
// compare. Text that does not parse gives an empty list, so the comparison fails instead of
// crashing.
std::vector<std::string> object_keys(const std::string& text) {
    auto parsed = json::parse_ordered(text);
    std::vector<std::string> keys;
    if (!parsed) return keys;
    for (const auto& m : parsed->members()) keys.push_back(m.first);
    return keys;
}

TEST_F(CommandsTest, ManeuverKernelsAnswerTheirReplies) {
    // Side changes: a tack between two rows; the lateral test fails, so its record carries
    // non-finite lateral fields as null.
    const std::string side_bytes = packed_f64_bytes({0, 1000, 0, 0, 0, 0, 0, 0, 30, -30, 1, 0});
    // The twelve values above are six columns of two rows, and the slots have to be listed in that
    // same order because the position sets the offset. So ts is 0 and 1000, atw is 30 and -30,
    // starboard is 1 and 0, and the three position columns are zero.
    std::string columns = "{";
    const char* slots[] = {"ts", "x", "y", "rotatedX", "atw", "starboard"};
    for (std::size_t i = 0; i < 6; ++i) columns += std::string(i ? "," : "") + "\"" + slots[i] + "\":" + packed_column(i, 2);
    columns += "}";
    IpcReply side = send(json_call("compute_maneuver_side_change_candidates_packed",
                                   R"({"request":{"rowCount":2,"windDeg":12,"packedBytes":[)" + side_bytes +
                                       R"(],"columns":)" + columns + "}}"));
    ASSERT_TRUE(side.ok) << side.data;
    // Compares key names in order and nothing else. The values are checked further down by
    // searching the text, since the timing fields differ from run to run.
    EXPECT_EQ(object_keys(side.data), (std::vector<std::string>{"transportMode", "parseMode", "rowCount", "windCrosses",
                                                                "kept", "diagnostics", "profile"}));
    EXPECT_EQ(side.data.rfind(
                  R"({"transportMode":"packed_maneuver_side_change_candidates","parseMode":"columnar","rowCount":2,"windCrosses":[{)",
                  0),
              0u);
    // The wind angle goes from 30 to -30 between 0 and 1000 ms, so the straight line between them
    // meets zero at 1000 * 30 / 60 = 500. Type code 1 is a tack, and source index 1 is the row
    // after the crossing.
    EXPECT_NE(side.data.find(R"("typeCode":1,"statusCode":1,"reasonCode":0,"sourceIndex":1,"eventTs":500.0,"htwTs":500.0,)"
                             R"("maneuverStartTs":null,)"),
              std::string::npos)
        << side.data;
    EXPECT_NE(side.data.find(R"("reasonCode":1,)"), std::string::npos);
    // The request gives no thresholds, so the target of 5.0 comes from the kernel. The positions
    // do not move at all, and the distance after the crossing has no finite value, which JSON can
    // only carry as null.
    EXPECT_NE(side.data.find(R"("lateralAfterM":null,"lateralTargetM":5.0,)"), std::string::npos) << side.data;
    EXPECT_NE(side.data.find(R"("lateralCrossWindDeg":12.0,)"), std::string::npos);
    auto parsed = json::parse_ordered(side.data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(object_keys(json::to_text(*parsed->find("profile"))),
              (std::vector<std::string>{"native", "nativeMs", "crossingMs", "candidateLoopMs", "rawCount", "tackRawCount",
                                        "gybeRawCount", "candidateCount", "diagnosticCount", "rowCount", "inputBytes"}));
    // Fixes the number of fields in one crossing record, so that adding or dropping a field is
    // noticed even where its value is not checked.
    EXPECT_EQ(object_keys(json::to_text(parsed->find("windCrosses")->as_array().at(0))).size(), 31u);

    // SailGP transitions: no upward step; the record's absent modes are the 32-bit minimum.
    const std::string sgp_bytes = packed_f64_bytes({0, 1000, 2, 1, 2, 2, 100, 100});
    // The mode column holds 2 and then 1, a step down. The detector has no upward step to work on,
    // so rows stay without a transition and one diagnostic is returned in its place.
    const std::string sgp_columns = R"({"ts":)" + packed_column(0, 2) + R"(,"sailgpmode":)" + packed_column(1, 2) +
                                    R"(,"heelWindward":)" + packed_column(2, 2) + R"(,"lengthRhLwMm":)" +
                                    packed_column(3, 2) + "}";
    IpcReply sgp = send(json_call("compute_maneuver_sailgp_transitions_packed",
                                  R"({"request":{"rowCount":2,"packedBytes":[)" + sgp_bytes + R"(],"columns":)" +
                                      sgp_columns + "}}"));
    ASSERT_TRUE(sgp.ok) << sgp.data;
    EXPECT_EQ(object_keys(sgp.data),
              (std::vector<std::string>{"transportMode", "parseMode", "rowCount", "rows", "diagnostics", "profile"}));
    EXPECT_NE(sgp.data.find(R"("diagnostics":[{"typeCode":0,"statusCode":0,"reasonCode":7,"sourceIndex":0,"eventTs":null,)"
                            R"("candidateTs":null,"modeFrom":-2147483648,"modeTo":-2147483648,"boundaryCode":0,)"
                            R"("windowStartTs":null,"windowEndTs":null,"synthesized":false,"preUnstableMs":null,)"
                            R"("firstViolationTs":null}])"),
              std::string::npos)
        << sgp.data;
    EXPECT_NE(sgp.data.find(R"("minChangeDurationMs":5000,"diagnosticsReturned":1,"diagnosticsTruncated":0,"stats":{)"
                            R"("totalRows":1,"finiteRows":2,)"),
              std::string::npos)
        << sgp.data;
    EXPECT_NE(sgp.data.find(R"("earlyNoUpwardModeStep":true}}})"), std::string::npos);

    // Invert timing: one tack whose ca1 crosses zero at 500 ms.
    const std::string inv_bytes = packed_f64_bytes({0, 1000, 2, -2, 1, 4, 400, 0, 1000});
    // Event columns have one value each, so their offset is counted in values and not in whole
    // columns as packed_column does. The four row values fill places 0 to 3, and the event's five
    // values follow at 4 to 8; place 6 starts at byte 48.
    auto event_column = [](std::size_t offset_values) {
        return R"({"key":"e","type":"f64","bytes":{"offset":)" + std::to_string(offset_values * 8) +
               R"(,"byteLength":8},"length":1})";
    };
    const std::string inv_columns = R"({"ts":)" + packed_column(0, 2) + R"(,"angleCa1Deg":)" + packed_column(1, 2) +
                                    R"(,"eventTypeCode":)" + event_column(4) + R"(,"eventSourceIndex":)" +
                                    event_column(5) + R"(,"eventTs":)" + event_column(6) + R"(,"maneuverStartTs":)" +
                                    event_column(7) + R"(,"maneuverEndTs":)" + event_column(8) + "}";
    IpcReply inv = send(json_call("compute_maneuver_sailgp_invert_timing_packed",
                                  R"({"request":{"rowCount":2,"eventCount":1,"ca1Source":"angle_ca1_deg","packedBytes":[)" +
                                      inv_bytes + R"(],"columns":)" + inv_columns + "}}"));
    ASSERT_TRUE(inv.ok) << inv.data;
    EXPECT_EQ(object_keys(inv.data), (std::vector<std::string>{"transportMode", "parseMode", "rowCount", "eventCount",
                                                               "invertTwaSource", "ca1Source", "rows", "profile"}));
    // The angle falls from 2 to -2 over 0 to 1000 ms and so is zero at 500. The event itself was
    // at 400, which gives (500 - 400) / 1000 = 0.1 seconds. The source index is the event's own
    // value 4, passed through although there are only two rows.
    EXPECT_NE(inv.data.find(R"("invertTwaSource":"twa_sgp_deg","ca1Source":"angle_ca1_deg","rows":[{"eventIndex":0,)"
                            R"("typeCode":1,"statusCode":1,"reasonCode":0,"sourceIndex":4,"twaFlipTs":400.0,)"
                            R"("ca1FlipTs":500.0,"invertTimeSec":0.1,"maneuverStartTs":0.0,"maneuverEndTs":1000.0}])"),
              std::string::npos)
        << inv.data;

    // Roundings: an absent leg number and values without positions are null.
    const std::string rnd_bytes = packed_f64_bytes({0, 1000, 2000, 5, 6, 7});
    // The first leg gives its start as startIndex and the second as startIdx, and both spellings
    // must be read. Only the second leg's start is a rounding, since a rounding needs a leg before
    // it.
    IpcReply rnd = send(json_call(
        "compute_maneuver_roundings_packed",
        R"({"request":{"rowCount":3,"legs":[{"legNo":1,"kind":"Upwind 1","startIndex":0},{"kind":"Downwind","startIdx":1}],)"
        R"("packedBytes":[)" + rnd_bytes +
            R"(],"columns":{"ts":{"type":"f64","bytes":{"offset":0,"byteLength":24},"length":3},)"
            R"("sog":{"type":"f64","bytes":{"offset":24,"byteLength":24},"length":3}}}})"));
    ASSERT_TRUE(rnd.ok) << rnd.data;
    // The whole reply is fixed text, as nothing in it depends on timing. Leg two starts at row 1,
    // so the event is at 1000 ms with sog 6.0, and the window reaches ten seconds each way: -9000
    // to 11000. "Upwind 1" has become "upwind", the missing second leg number is null, and the
    // input is 2 columns * 3 rows * 8 = 48 bytes.
    EXPECT_EQ(rnd.data,
              R"({"transportMode":"packed_maneuver_roundings","parseMode":"packed_columns","rowCount":3,"events":[{)"
              R"("type":"bearaway","family":"rounding","eventTs":1000.0,"sourceIndex":1,"prevLegKind":"upwind",)"
              R"("nextLegKind":"downwind","prevLegNo":1,"nextLegNo":null,"transitionLabel":"UPWIND->DOWNWIND",)"
              R"("roundingClass":"WINDWARD","windowStartTs":-9000.0,"windowEndTs":11000.0,"values":{"legFrom":"upwind",)"
              R"("legTo":"downwind","sog":6.0,"vmg":null,"updistabs":null,"preupdistm":null,"postupdistm":null,)"
              R"("updistm":null}}],"profile":{"native":true,"rowCount":3,"legCount":2,"count":1,"inputBytes":48}})");

    // A kernel failure answers its message.
    EXPECT_EQ(message_of(send(json_call("compute_maneuver_roundings_packed",
                                        R"({"request":{"rowCount":4294967296,"columns":{"ts":{"type":"f64",)"
                                        R"("bytes":{"offset":0,"byteLength":0},"length":0}}}})"))),
              "Maneuver rounding row count exceeds supported response length.");
}

// From each real NMEA log: fixes with the instrument's true wind (heading plus true wind
// angle), columns built here, and the side-change command run at the mean wind and at the
// wind turned by 180 degrees with equal tack and gybe settings. Tacks at the one are gybes at
// the other, crossing for crossing.
struct RealSideLog {
    // Parallel lists, one entry in each for every accepted RMC sentence, so one index describes
    // one moment. Times are milliseconds since 1970 and strictly rise; course and wind direction
    // are degrees and may be NaN where the log lacked them.
    std::vector<double> ts, lat, lon, cog, twd;
};

// The views point into the line passed in, so that text has to outlive them. The checksum after
// the star is cut off first, otherwise it would stick to the last field.
std::vector<std::string_view> nmea_fields(std::string_view line) {
    std::vector<std::string_view> out;
    const std::size_t star = line.find('*');
    if (star != std::string_view::npos) line = line.substr(0, star);
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = line.find(',', at);
        // Empty fields are kept, which is what makes the fixed field numbers usable: "$GPRMC,,A"
        // gives three fields with an empty one in the middle. A line without commas gives one
        // field.
        out.push_back(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return out;
}

double nmea_number(std::string_view text) {
    if (text.empty()) return NAN;
    // strtod needs a text that ends in a zero byte, and a view into the middle of a line has none,
    // hence the copy.
    const std::string owned(text);
    char* stop = nullptr;
    const double v = std::strtod(owned.c_str(), &stop);
    // The whole field has to be a number. For "12x" the parser stops at the x and the result is
    // NaN, not 12; a field with no digits stops at its start and is NaN as well.
    return stop && *stop == '\0' ? v : NAN;
}

RealSideLog read_real_side_log(const std::string& raw) {
    RealSideLog log;
    // Heading, wind angle and position arrive in separate sentences. The latest heading and angle
    // are carried along and joined to each position as it comes; until both have been seen the
    // wind direction is NaN.
    double heading = NAN, angle = NAN;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\n', start);
        // The last line may lack a newline. Treating the end of the text as one reads that line
        // too, and start then passes the size and ends the loop.
        if (end == std::string::npos) end = raw.size();
        std::string_view line(raw.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // With at least seven characters the three-letter type at positions 3 to 5 can be cut out
        // without a range check. The two letters before it name the talker and are ignored, so
        // "$GPRMC" and "$IIRMC" are read alike.
        if (line.size() < 7 || line[0] != '$') continue;
        const auto f = nmea_fields(line);
        const std::string_view kind = line.substr(3, 3);
        if (kind == "HDG" && f.size() > 1) heading = nmea_number(f[1]);
        // Only the angle marked T, relative to the true wind, is taken. The same sentence type
        // also carries the apparent wind, marked R, which would spoil the wind direction if it
        // were mixed in.
        if (kind == "MWV" && f.size() > 2 && f[2] == "T") angle = nmea_number(f[1]);
        // Takes only positions with status A, and makes sure that the fields read below exist:
        // nine fields after the type, at least six digits of time and exactly six of date.
        if (kind != "RMC" || f.size() < 10 || f[2] != "A" || f[1].size() < 6 || f[9].size() != 6) continue;
        auto two = [](std::string_view t, std::size_t at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
        // The date field is day, month and two digits of year, so 180608 is 18 June 2008. Years
        // are taken to lie in the 2000s.
        const int64_t day = two(f[9], 0), month = two(f[9], 2), year = 2000 + two(f[9], 4);
        // Counts the days since 1970 with years that start in March, so that a leap day falls at
        // the very end of a year; January and February belong to the year before. For 18 June 2008
        // y is 2008, era 5, yoe 8 and doy 92 + 17 = 109, which gives 730485 + 2920 + 2 + 109 -
        // 719468 = 14048 days.
        int64_t y = year - (month <= 2);
        const int64_t era = y / 400, yoe = y - era * 400;
        const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
        const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
        // Hours and minutes are digit pairs, and the seconds are whatever follows, with their
        // fraction. A time of 120530.50 is 43200 + 300 + 30.5 = 43530.5 seconds into the day.
        const double ts = (static_cast<double>(days) * 86400.0 + two(f[1], 0) * 3600 + two(f[1], 2) * 60 +
                           nmea_number(f[1].substr(4))) * 1000.0;
        const double lat_raw = nmea_number(f[3]), lon_raw = nmea_number(f[5]);
        // Degrees and minutes are run together in the field: 4807.038 means 48 degrees and 7.038
        // minutes, so 48 + 7.038 / 60 = 48.1173. Dividing the field by 100 alone would be wrong.
        // The sign is applied only afterwards, from the hemisphere letter.
        double lat = std::floor(lat_raw / 100) + std::fmod(lat_raw, 100) / 60;
        double lon = std::floor(lon_raw / 100) + std::fmod(lon_raw, 100) / 60;
        if (f[4] == "S") lat = -lat;
        if (f[6] == "W") lon = -lon;
        // Keeps the times strictly rising, which drops repeated sentences and jumps back. After
        // the first row the negated comparison also drops a time that is NaN, which a plain <=
        // would let through.
        if (!log.ts.empty() && !(ts > log.ts.back())) continue;
        log.ts.push_back(ts);
        log.lat.push_back(lat);
        log.lon.push_back(lon);
        log.cog.push_back(nmea_number(f[8]));
        // The instrument measures the wind from the bow, so adding the heading gives a compass
        // direction: 350 + 30 = 380, which is 20. A NaN in either part stays NaN.
        log.twd.push_back(std::fmod(heading + angle, 360.0));
    }
    return log;
}

// Brings an angle into the range above -180 up to and including 180: 190 becomes -170, and -180
// becomes 180. Infinite or NaN input gives NaN, so a gap in the log stays a gap.
double real_wrap180(double a) {
    if (!std::isfinite(a)) return NAN;
    double r = std::fmod(a, 360.0);
    if (r <= -180) r += 360;
    if (r > 180) r -= 360;
    return r;
}

// Event times in milliseconds of the crossings the command kept, split by type and in the order of
// the reply.
struct RealKept {
    std::vector<double> tacks, gybes;
};

TEST_F(CommandsTest, RealLogsTacksAtTheWindAreGybesAtTheOppositeWind) {
    // The folder of real logs comes from the environment. The check must stop the test, since
    // building a std::string from a null pointer on the next use is undefined.
    const char* dir = std::getenv("TW_REAL_LOGS");
    ASSERT_NE(dir, nullptr);
    int total_tacks = 0;
    for (const char* name : {"irene-2008-06-18-race.nmea", "irene-2013-training.nmea", "irene-2014-06-11.nmea"}) {
        std::ifstream in(std::string(dir) + "/sailing-nmea/" + name, std::ios::binary);
        ASSERT_TRUE(in) << name;
        const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const RealSideLog log = read_real_side_log(raw);
        ASSERT_GT(log.ts.size(), 500u) << name;
        // Directions are averaged as unit vectors because plain averaging breaks at north: 350 and
        // 10 would give 180 instead of 0.
        double sum_sin = 0, sum_cos = 0;
        for (double w : log.twd) {
            // One NaN would turn both sums into NaN and with them the mean, so rows without a wind
            // direction are left out.
            if (!std::isfinite(w)) continue;
            sum_sin += std::sin(w * M_PI / 180);
            sum_cos += std::cos(w * M_PI / 180);
        }
        // atan2 answers between -180 and 180 degrees. Adding 360 and taking the remainder moves
        // that to 0 up to 360, so -10 becomes 350.
        const double mean_wind = std::fmod(std::atan2(sum_sin, sum_cos) * 180 / M_PI + 360, 360);
        const std::size_t n = log.ts.size();
        const double lat0 = log.lat[0], lon0 = log.lon[0];
        std::vector<double> x(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Turns degrees into metres on a flat plane around the first position. A degree of
            // longitude shrinks with the cosine of the latitude: at 45 degrees it is about 111320
            // * 0.7071 = 78715 metres. One cosine is used for the whole log, which is close enough
            // over a sailing area.
            x[i] = (log.lon[i] - lon0) * 111320.0 * std::cos(lat0 * M_PI / 180);
            y[i] = (log.lat[i] - lat0) * 110540.0;
        }
        // Runs the command on the same log with the wind turned by the given angle and returns the
        // kept events. Wind, rotated position and wind angle all have to turn together; turning
        // only one would give the kernel columns that contradict each other.
        auto run = [&](double turn) {
            const double wind = std::fmod(mean_wind + turn, 360.0);
            const double w = wind * M_PI / 180;
            std::vector<double> rot(n), atw(n), stbd(n);
            for (std::size_t i = 0; i < n; ++i) {
                rot[i] = x[i] * std::cos(w) - y[i] * std::sin(w);
                // The extra half turn moves each angle to the other side: 30 becomes 210 and so
                // -150. A course change through the wind, where the angle passes 0, thereby
                // becomes one where it passes 180, and that swap is what the test relies on.
                atw[i] = real_wrap180(log.twd[i] + turn - log.cog[i]);
                // Starboard is 1 for a positive angle and 0 otherwise. Where the angle is NaN the
                // side is NaN too, since 0 would claim a side that the log does not know.
                stbd[i] = std::isfinite(atw[i]) ? (atw[i] > 0 ? 1.0 : 0.0) : NAN;
            }
            std::string bytes;
            std::string columns = "{";
            const std::pair<const char*, const std::vector<double>*> slots[] = {
                {"ts", &log.ts}, {"x", &x}, {"y", &y}, {"rotatedX", &rot}, {"atw", &atw}, {"starboard", &stbd}};
            for (std::size_t k = 0; k < 6; ++k) {
                bytes += (k ? "," : "") + packed_f64_bytes(*slots[k].second);
                // The same k orders the bytes and the offsets, so column k of the buffer is the
                // one its description points to. Each column must have n values, which holds
                // because all six lists are built with that length.
                columns += std::string(k ? "," : "") + "\"" + slots[k].first + "\":" + packed_column(k, n);
            }
            columns += "}";
            // Tack and gybe share one set of thresholds. With different settings a crossing could
            // be kept as one type and dropped as the other, and the lists of the two runs would no
            // longer match.
            const std::string thresholds =
                R"({"minAngleDeg":40,"minLateralDistBL":1,"preSec":5,"postSec":15,"sailBeforeSec":20,"sailAfterSec":20})";
            IpcReply reply = send(json_call(
                "compute_maneuver_side_change_candidates_packed",
                R"({"request":{"rowCount":)" + std::to_string(n) + R"(,"windDeg":)" + std::to_string(wind) +
                    R"(,"boatLengthM":8,"minTimeBetweenTacksSec":10,"minTimeBetweenGybesSec":10,"tack":)" + thresholds +
                    R"(,"gybe":)" + thresholds + R"(,"packedBytes":[)" + bytes + R"(],"columns":)" + columns + "}}"));
            // Shortens the printed reply to 200 characters, because an answer for a whole race log
            // is very long.
            EXPECT_TRUE(reply.ok) << reply.data.substr(0, 200);
            RealKept kept;
            auto parsed = json::parse(reply.data);
            if (!parsed) return kept;
            for (const json::Value& record : parsed->find("kept")->as_array()) {
                const double ts = record.find("eventTs")->to_double();
                // A kept crossing must have moved further than the target distance across the wind
                // both before and after it.
                EXPECT_GT(record.find("lateralBeforeM")->to_double(), record.find("lateralTargetM")->to_double());
                EXPECT_GT(record.find("lateralAfterM")->to_double(), record.find("lateralTargetM")->to_double());
                (record.find("typeCode")->as_unsigned() == 1 ? kept.tacks : kept.gybes).push_back(ts);
            }
            for (const auto* list : {&kept.tacks, &kept.gybes}) {
                // The request asks for at least 10 seconds between events of one type, which is
                // 10000 ms. The rule holds within each list; a tack and a gybe may lie closer
                // together.
                for (std::size_t k = 1; k < list->size(); ++k) EXPECT_GE((*list)[k] - (*list)[k - 1], 10000.0) << name;
            }
            return kept;
        };
        const RealKept at_wind = run(0);
        const RealKept opposite = run(180);
        // The times are compared exactly, not within a tolerance: both runs work from the same
        // rows, so each crossing has to come out at the same moment.
        EXPECT_EQ(opposite.gybes, at_wind.tacks) << name;
        EXPECT_EQ(opposite.tacks, at_wind.gybes) << name;
        total_tacks += static_cast<int>(at_wind.tacks.size());
    }
    // Without this the two comparisons would also pass on empty lists. Requiring more than five
    // tacks over the three logs shows that there was something to compare.
    EXPECT_GT(total_tacks, 5);
}

// ---- the session bridge ----------------------------------------------------------------------

TEST_F(CommandsTest, EverySessionCommandAnswersSessionNotLoadedWithItsOperation) {
    // Pairs a command with the operation name its errors carry. The table is spelled out because
    // the names do not follow one rule: some packed commands keep Packed in the operation, as in
    // prepareTrackWindowPayloadPacked, while others drop it, as in prepareXyWindowPayload.
    struct Case {
        const char* command;
        const char* operation;
        std::string body;
        bool raw = false;
    };
    // These bodies have the right argument names but empty contents. They are enough because the
    // missing session is reported before the request text is looked into; only a missing or
    // wrongly typed argument would be answered earlier.
    const std::string request = R"({"requestJson":"{}"})";
    const std::string reducer = R"({"stateJson":"{}","actionJson":"{}"})";
    const std::vector<Case> cases = {
        {"core_session_info", "sessionInfo", "{}"},
        {"core_session_release", "release", "{}"},
        {"core_session_log_handle_for_id", "logHandleForId", R"({"logId":"a"})"},
        {"core_session_read_metrics", "readMetrics", request},
        {"core_session_plan_race_cut", "planRaceCut", request},
        {"core_session_apply_mutation", "applyMutation", request},
        {"core_session_calculate_legs", "calculateLegs", request},
        {"core_session_recompute_wind", "recomputeWind", request},
        {"core_session_aggregate_metrics", "aggregateMetrics", request},
        {"core_session_plan_vkx_race_cut", "planVkxRaceCut", request},
        {"core_session_read_analysis_wind", "readAnalysisWind", request},
        {"core_session_apply_lines_request", "applyLinesRequest", request},
        {"core_session_detect_offset_marks", "detectOffsetMarks", request},
        {"core_session_inspect_graph_times", "inspectGraphTimes", request},
        {"core_session_read_value_registry", "readValueRegistry", request},
        {"core_session_compute_auto_derived", "computeAutoDerived", request},
        {"core_session_get_selection_result", "getSelectionResult", request},
        {"core_session_settle_analysis_wind", "settleAnalysisWind", request},
        {"core_session_analyze_log_integrity", "analyzeLogIntegrity", request},
        {"core_session_build_export_document", "buildExportDocument", request},
        {"core_session_plan_location_cleanup", "planLocationCleanup", request},
        {"core_session_reduce_maneuver_selection", "reduceManeuverSelection", reducer},
        {"core_session_reduce_polar_filter_state", "reducePolarFilterState", reducer},
        {"core_session_build_table_window_payload", "buildTableWindowPayload", request},
        {"core_session_build_video_window_payload", "buildVideoWindowPayload", request},
        {"core_session_apply_atomic_mutation_batch", "applyAtomicMutationBatch", request},
        {"core_session_build_table_export_document", "buildTableExportDocument", request},
        {"core_session_build_values_window_payload", "buildValuesWindowPayload", request},
        {"core_session_recompute_maneuvers_v1_json", "recomputeManeuversV1", request},
        {"core_session_prepare_selection_projection", "prepareSelectionProjection", request},
        {"core_session_apply_analysis_control_intent", "applyAnalysisControlIntent", request},
        {"core_session_build_maneuvers_window_payload", "buildManeuversWindowPayload", request},
        {"core_session_read_projection_packed", "readSessionProjectionPacked", "{}"},
        {"core_session_read_maneuver_detail_v1_packed", "readManeuverDetailV1Packed", "\x01", true},
        {"core_session_compute_crosslog_detached_packed", "computeCrosslogDetachedPacked", "\x01", true},
        {"core_session_apply_atomic_mutation_batch_packed", "applyAtomicMutationBatchPacked", "\x01", true},
        {"core_session_read_incremental_projection_packed", "readIncrementalProjectionPacked", "\x01", true},
        {"core_session_read_projection_sources_packed", "readProjectionSourcesPacked", "\x01", true},
        {"core_session_prepare_track_window_payload_packed", "prepareTrackWindowPayloadPacked", request},
        {"core_session_prepare_track_window_scene_source_packed", "prepareTrackWindowSceneSourcePacked", request},
        {"core_session_prepare_compass_window", "prepareCompassWindow", request},
        {"core_session_preview_tuning_run", "previewTuningRun", request},
        {"core_session_course_editor", "courseEditor", request},
        {"core_session_detect_tuning_runs", "detectTuningRuns", request},
        {"core_session_prepare_xy_window_payload_packed", "prepareXyWindowPayload", request},
        {"core_session_prepare_polar_window_payload_packed", "preparePolarWindowPayload", request},
        {"core_session_prepare_start_window_payload_packed", "prepareStartWindowPayload", request},
        {"core_session_prepare_graph_window_payload_packed", "prepareGraphWindowPayload", request},
        {"core_session_prepare_maneuver_track_window_payload_packed", "prepareManeuverTrackWindowPayload", request},
        {"core_session_prepare_maneuver_graph_window_payload_packed", "prepareManeuverGraphWindowPayload", request},
        {"core_session_build_boat_window_payload", "buildBoatWindowPayload", request},
        {"core_session_build_boxplot_window_payload", "buildBoxplotWindowPayload", request},
        {"core_session_build_distribution_window_payload", "buildDistributionWindowPayload", request},
        {"core_session_build_segments_window_payload", "buildSegmentsWindowPayload", request},
        {"core_session_build_race_window_payload", "buildRaceWindowPayload", request},
    };
    for (const Case& c : cases) {
        IpcReply reply = send(c.raw ? raw_call(c.command, c.body) : json_call(c.command, c.body));
        ErrorFields e = host_error_of(reply);
        EXPECT_EQ(e.code, "session_not_loaded") << c.command;
        EXPECT_EQ(e.operation, c.operation) << c.command;
        EXPECT_EQ(e.detail, "Load a resident session before calling this operation") << c.command;
    }
    // The free functions answer without a session.
    IpcReply manifest = send(json_call("core_session_host_manifest_json"));
    ASSERT_TRUE(manifest.ok) << manifest.data;
    // The manifest is JSON text inside a JSON string, so one parse gives the string and a second
    // one the document.
    auto text = json::parse(manifest.data);
    ASSERT_TRUE(text && text->is_string());
    EXPECT_TRUE(json::parse(text->as_string()));
    EXPECT_TRUE(send(json_call("core_session_sailing_class_registry")).ok);
}

// The selection commands reach the loaded session through the slot.
TEST_F(CommandsTest, SelectionCommandsAnswerFromTheLoadedSession) {
    // Four rows, no value columns and no extras: the selection only needs timed rows, and the four
    // are counted again in the result.
    core::testing::LogShape shape;
    shape.rows = 4;
    shape.value_columns = 0;
    shape.extras = false;
    json::Value load = json::Value::object();
    // The load command takes the snapshot as a text, so the document is encoded once on its own
    // and again as a string member of the body.
    load.set("snapshotJson", json::Value::string(json::encode_text(core::testing::generated_snapshot({"a"}, shape))));
    ASSERT_TRUE(send(json_call("core_session_load_snapshot", json::encode_text(load))).ok);
    // The log entry has to agree with the loaded session: id a and length 4 match the generated
    // log. The filters are all open, so no row is ruled out.
    const std::string request =
        R"({"contractName":"TillerwiseSelectionRequest","contractVersion":1,"reason":"ipc","windAngleDeg":0,)"
        R"("timeRange":{"key":"k"},"filters":{"selectedRace":"all","selectedLeg":"all","raceLegsOnly":false,)"
        R"("focusLogId":"","advanced":{},"polar":{"stateKey":"off","angleSource":"atw","speedFilter":null},)"
        R"("maneuver":{"datasetKey":"","tack":[0,0,5],"gybe":[0,0,5]}},"revisions":{"pointsRevision":0},)"
        R"("logs":[{"logId":"a","length":4,"derivedRevision":3,"activeLegKey":"leg","activeLegKindKey":"leg_kind",)"
        R"("boatKey":"","maneuverWindows":[]}],"openLogIds":["a"],"legTypeLabels":[],)"
        R"("options":{"skipFilterRefresh":false,"allowFilterRebuild":true,"intervalsOnly":true},"detached":true})";
    auto answer = [&](const std::string& command) {
        json::Value body = json::Value::object();
        body.set("requestJson", json::Value::string(request));
        IpcReply reply = send(json_call(command, json::encode_text(body)));
        EXPECT_TRUE(reply.ok) << reply.data;
        auto parsed = json::parse(reply.data);
        // A command may answer the document itself or a string that holds it. The second parse
        // runs only for the string, so both forms end as the same value.
        if (parsed && parsed->is_string()) parsed = json::parse(parsed->as_string());
        return parsed ? *parsed : json::Value();
    };
    const json::Value result = answer("core_session_get_selection_result");
    EXPECT_EQ(result.find("contractName")->as_string(), "TillerwiseSelectionResult");
    // With race and leg set to all and the polar filter off, all four rows of the log are
    // selected.
    EXPECT_EQ(result.find("selectedCount")->as_unsigned(), 4u);
    const json::Value projection = answer("core_session_prepare_selection_projection");
    EXPECT_EQ(projection.find("contractName")->as_string(), "TillerwiseSelectionProjectionResult");
}

// The video window payload reaches the loaded session and comes back as the core writes it.
TEST_F(CommandsTest, VideoWindowPayloadAnswersFromTheLoadedSession) {
    core::testing::LogShape shape;
    shape.rows = 4;
    json::Value load = json::Value::object();
    load.set("snapshotJson", json::Value::string(json::encode_text(core::testing::generated_snapshot({"a"}, shape))));
    ASSERT_TRUE(send(json_call("core_session_load_snapshot", json::encode_text(load))).ok);
    json::Value body = json::Value::object();
    // The association needs no file on disk; an id, a kind and its recorded time span are enough
    // for it to count as one medium in the payload. The requestId is echoed back, so a window can
    // match the answer to its question.
    body.set("requestJson", json::Value::string(
                                R"({"contractName":"TillerwiseVideoWindowRequest","contractVersion":2,"requestId":5,)"
                                R"("workspace":{"contractVersion":2,"associations":[{"id":"v","kind":"video","recordedStartTsMs":0,"durationMs":1}]}})"));
    IpcReply reply = send(json_call("core_session_build_video_window_payload", json::encode_text(body)));
    ASSERT_TRUE(reply.ok) << reply.data;
    auto parsed = json::parse(reply.data);
    if (parsed && parsed->is_string()) parsed = json::parse(parsed->as_string());
    ASSERT_TRUE(parsed && parsed->is_object()) << reply.data;
    EXPECT_EQ(parsed->find("contractName")->as_string(), "TillerwiseVideoWindowPayload");
    EXPECT_EQ(parsed->find("requestId")->as_unsigned(), 5u);
    EXPECT_EQ(parsed->find("mediaWorkspace")->find("media")->as_array().size(), 1u);

    body.set("requestJson", json::Value::string(
                                R"({"contractName":"TillerwiseVideoWindowRequest","contractVersion":2,"requestId":5,)"
                                R"("workspace":{"associations":[{"id":"v","kind":"gif"}]}})"));
    ErrorFields e = host_error_of(send(json_call("core_session_build_video_window_payload", json::encode_text(body))));
    // The request is well-formed JSON but its workspace gives a kind of gif and no contract
    // version. Such a refusal by the core has the code core_rejected, whereas text that does not
    // parse has invalid_json.
    EXPECT_EQ(e.code, "core_rejected");
    EXPECT_EQ(e.operation, "buildVideoWindowPayload");
}

TEST_F(CommandsTest, LegCalculationAnswersFromTheLoadedSession) {
    core::testing::LogShape shape;
    shape.rows = 6;
    json::Value load = json::Value::object();
    load.set("snapshotJson", json::Value::string(json::encode_text(core::testing::generated_snapshot({"a"}, shape))));
    ASSERT_TRUE(send(json_call("core_session_load_snapshot", json::encode_text(load))).ok);
    // Sends a request text under the one argument name these commands share, and returns the raw
    // reply so that both a success and a refusal can be inspected.
    auto call = [&](const std::string& command, const std::string& request) {
        json::Value body = json::Value::object();
        body.set("requestJson", json::Value::string(request));
        return send(json_call(command, json::encode_text(body)));
    };
    // The wind is settled at 10 before the legs are calculated with windDeg 10. The request is in
    // array form: contract name, version, a list, and then the angle.
    ASSERT_TRUE(call("core_session_recompute_wind", R"(["TillerwiseWindRecomputeRequest",1,[1],10])").ok);
    IpcReply reply = call("core_session_calculate_legs",
                          R"({"contractName":"TillerwiseLegCalculationRequest","contractVersion":1,"windDeg":10,"reason":"ipc"})");
    ASSERT_TRUE(reply.ok) << reply.data;
    auto parsed = json::parse(reply.data);
    if (parsed && parsed->is_string()) parsed = json::parse(parsed->as_string());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->find("contractName")->as_string(), "TillerwiseLegCalculationResult");
    EXPECT_EQ(parsed->find("outputs")->as_array().size(), 1u);
    IpcReply refused = call("core_session_calculate_legs", R"({"contractName":"x","contractVersion":1,"reason":"ipc"})");
    EXPECT_FALSE(refused.ok);
    // The reply carries two codes: the general core_rejected, and inside it the core's own code
    // that names the failed check.
    EXPECT_NE(refused.data.find("core_rejected"), std::string::npos) << refused.data;
    EXPECT_NE(refused.data.find("leg_calculation_contract_name"), std::string::npos) << refused.data;
}

// The maneuvers list commands reach the loaded session: the payload, the reducer's two texts
// and the packed detail read.
TEST_F(CommandsTest, ManeuverListCommandsAnswerFromTheLoadedSession) {
    core::testing::LogShape shape;
    shape.rows = 4;
    auto snapshot = core::testing::generated_snapshot({"a"}, shape);
    // Puts one tack into the generated log before it is loaded, once grouped by type and once in
    // the flat list. It is a single event, so the payload shows one row and the packed detail read
    // below counts a total of 1.
    snapshot.logs[0].auxiliary_state.maneuver_data =
        *json::parse(R"({"eventsByType":{"tack":[{"eventTs":1000}]},"events":[{"type":"tack","eventTs":1000}]})");
    json::Value load = json::Value::object();
    load.set("snapshotJson", json::Value::string(json::encode_text(snapshot)));
    ASSERT_TRUE(send(json_call("core_session_load_snapshot", json::encode_text(load))).ok);
    auto text_of = [](const IpcReply& reply) {
        auto parsed = json::parse(reply.data);
        if (parsed && parsed->is_string()) parsed = json::parse(parsed->as_string());
        return parsed ? *parsed : json::Value();
    };
    json::Value body = json::Value::object();
    body.set("requestJson", json::Value::string(
        R"({"contractName":"TillerwiseManeuversWindowRequest","contractVersion":1,"allowedTypeIds":["tack"]})"));
    IpcReply payload = send(json_call("core_session_build_maneuvers_window_payload", json::encode_text(body)));
    ASSERT_TRUE(payload.ok) << payload.data;
    EXPECT_EQ(text_of(payload).find("detailRows")->as_array().size(), 1u);

    json::Value reducer = json::Value::object();
    // The state is given as its name and version only, so it starts with nothing selected. The
    // action toggles a|1000, the log id and the event time joined by a bar, and lists which events
    // exist and the log each belongs to.
    reducer.set("stateJson", json::Value::string(R"(["TillerwiseManeuverSelectionState",1])"));
    reducer.set("actionJson", json::Value::string(
        R"(["TillerwiseManeuverSelectionAction",1,"toggle_selected","a|1000",[["a|1000","a"]]])"));
    IpcReply reduced = send(json_call("core_session_reduce_maneuver_selection", json::encode_text(reducer)));
    ASSERT_TRUE(reduced.ok) << reduced.data;
    EXPECT_EQ(json::encode_text(*text_of(reduced).find("state")->find("selectedEventIds")), R"(["a|1000"])");

    std::string request;
    {
        // The detail request has to quote the handle, identity and revision of the resident log,
        // which exist only after the load, so they are read from the live session. The scope ends
        // before the send: the command takes the same lock, and holding it here would keep the
        // reply from ever coming.
        auto lock = state()->session->lock();
        ASSERT_TRUE(lock);
        const core::model::CoreSession& core = (**lock).session()->core();
        const core::model::ResidentLeanLog& log = *core.log(core.handle_order()[0]);
        request = R"({"contractName":"TillerwiseManeuverDetailReadRequest","contractVersion":1,"logHandle":)" +
                  std::to_string(log.log_handle) + R"(,"residentIdentity":")" + log.handle_text +
                  R"(","maneuverRevision":)" + std::to_string(log.maneuver_revision) + R"(,"kind":"events"})";
    }
    // The packed commands take no JSON, so the request is turned into the portable binary form and
    // sent as raw bytes. The reply comes back in that form too and is decoded the same way.
    const std::vector<uint8_t> packed = *core::json::portable_binary::encode_value(*json::parse(request));
    IpcReply page = send(raw_call("core_session_read_maneuver_detail_v1_packed", std::string(packed.begin(), packed.end())));
    ASSERT_TRUE(page.ok) << page.data;
    EXPECT_EQ(page.kind, IpcReply::Kind::bytes);
    auto result = core::json::portable_binary::decode_value(page.data);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->find("total")->as_unsigned(), 1u);
}

TEST_F(CommandsTest, XyAndDistributionWindowsAnswerFromTheLoadedSession) {
    core::testing::LogShape shape;
    shape.rows = 6;
    json::Value load = json::Value::object();
    load.set("snapshotJson", json::Value::string(json::encode_text(core::testing::generated_snapshot({"a"}, shape))));
    ASSERT_TRUE(send(json_call("core_session_load_snapshot", json::encode_text(load))).ok);
    auto call = [&](const std::string& command, const std::string& request) {
        json::Value body = json::Value::object();
        body.set("requestJson", json::Value::string(request));
        return send(json_call(command, json::encode_text(body)));
    };
    IpcReply xy = call("core_session_prepare_xy_window_payload_packed",
                       R"({"contractName":"TillerwiseXyWindowRequest","contractVersion":2,"xMetricKey":"v00","yMetricKey":"v01"})");
    ASSERT_TRUE(xy.ok) << xy.data;
    // The first eight bytes name the kind of envelope and its format number. Checking them shows
    // that the packed form came back and not a JSON text.
    EXPECT_EQ(xy.data.substr(0, 8), "TWXYW002");
    IpcReply distribution = call("core_session_build_distribution_window_payload",
                                 R"({"contractName":"TillerwiseDistributionWindowRequest","contractVersion":3,)"
                                 R"("metricKey":"v00","resolutionMode":"auto"})");
    ASSERT_TRUE(distribution.ok) << distribution.data;
    EXPECT_NE(distribution.data.find("TillerwiseDistributionWindowPayload"), std::string::npos) << distribution.data;
    // The only thing wrong with this request is its contract name, so the code searched for below
    // can come from that check alone.
    IpcReply refused = call("core_session_build_distribution_window_payload",
                            R"({"contractName":"x","contractVersion":3,"metricKey":"v00","resolutionMode":"auto"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.data.find("distribution_window_request_contract_name"), std::string::npos) << refused.data;
}

// The race window command answers the payload of the loaded session, and its refusals.
TEST_F(CommandsTest, RaceWindowPayloadAnswersFromTheLoadedSession) {
    core::testing::LogShape shape;
    shape.rows = 6;
    json::Value load = json::Value::object();
    // Two logs are loaded, and each counts as a boat in the summary text "2 boats | 1 section".
    load.set("snapshotJson", json::Value::string(json::encode_text(core::testing::generated_snapshot({"a", "b"}, shape))));
    ASSERT_TRUE(send(json_call("core_session_load_snapshot", json::encode_text(load))).ok);
    auto call = [&](const std::string& request) {
        json::Value body = json::Value::object();
        body.set("requestJson", json::Value::string(request));
        return send(json_call("core_session_build_race_window_payload", json::encode_text(body)));
    };
    IpcReply reply = call(R"({"contractName":"TillerwiseRaceWindowRequest","contractVersion":2,"metricKeys":["v00"]})");
    ASSERT_TRUE(reply.ok) << reply.data;
    auto parsed = json::parse(reply.data);
    if (parsed && parsed->is_string()) parsed = json::parse(parsed->as_string());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->find("contractName")->as_string(), "TillerwiseRaceWindowPayload");
    EXPECT_EQ(parsed->find("summaryText")->as_string(), "2 boats | 1 section");
    // An empty list of metrics parses well but is refused by the core, hence core_rejected. The
    // lone bracket two lines further on does not parse, hence invalid_json.
    ErrorFields refused = host_error_of(call(R"({"contractName":"TillerwiseRaceWindowRequest","contractVersion":2,"metricKeys":[]})"));
    EXPECT_EQ(refused.code, "core_rejected");
    EXPECT_EQ(refused.operation, "buildRaceWindowPayload");
    EXPECT_EQ(host_error_of(call("[")).code, "invalid_json");
}

// The polar window's two commands reach the loaded session: the envelope and the reducer's JSON.
TEST_F(CommandsTest, PolarCommandsAnswerFromTheLoadedSession) {
    // Two rows one second apart, with a wind angle on one side and then on the other. Times near
    // 1.7e12 are milliseconds in the present era.
    const std::vector<double> ts = {1.7e12, 1.7e12 + 1000};
    json::Value load = json::Value::object();
    load.set("snapshotJson", json::Value::string(json::encode_text(core::testing::chart_snapshot(
                                 {core::testing::chart_log("a", ts, {{"sog", {5, 6}}, {"atw", {40, -60}}})}))));
    ASSERT_TRUE(send(json_call("core_session_load_snapshot", json::encode_text(load))).ok);
    json::Value window = json::Value::object();
    window.set("requestJson", json::Value::string(
                                  R"({"contractName":"TillerwisePolarWindowRequest","contractVersion":2,"windAngleDeg":0})"));
    IpcReply envelope = send(json_call("core_session_prepare_polar_window_payload_packed", json::encode_text(window)));
    ASSERT_TRUE(envelope.ok) << envelope.data;
    EXPECT_EQ(envelope.data.substr(0, 8), "TWPOL001");
    // The metadata lies in the envelope as readable JSON, so a plain text search finds it among
    // the binary parts.
    EXPECT_NE(envelope.data.find(R"("contractName":"TillerwisePolarWindowPayload")"), std::string::npos);
    json::Value reduce = json::Value::object();
    reduce.set("stateJson", json::Value::string(R"({"contractName":"TillerwisePolarFilterState","contractVersion":2})"));
    // Clearing a filter that is already off is allowed and reports changed as false, so a caller
    // can skip an update that has no effect.
    reduce.set("actionJson", json::Value::string(R"({"contractName":"TillerwisePolarFilterAction","contractVersion":2,"actionId":"clear"})"));
    IpcReply reduced = send(json_call("core_session_reduce_polar_filter_state", json::encode_text(reduce)));
    ASSERT_TRUE(reduced.ok) << reduced.data;
    auto parsed = json::parse(reduced.data);
    if (parsed && parsed->is_string()) parsed = json::parse(parsed->as_string());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->find("stateKey")->as_string(), "off");
    EXPECT_FALSE(parsed->find("changed")->as_bool());
}

TEST_F(CommandsTest, SummaryWindowCommandsAnswerFromTheLoadedSession) {
    core::testing::LogShape shape;
    shape.rows = 6;
    json::Value load = json::Value::object();
    load.set("snapshotJson", json::Value::string(json::encode_text(core::testing::generated_snapshot({"a"}, shape))));
    ASSERT_TRUE(send(json_call("core_session_load_snapshot", json::encode_text(load))).ok);
    // One window command with a minimal request and the contract its answer must carry. The
    // requests are in array form and end after the last field they need.
    struct Case {
        const char* command;
        const char* request;
        const char* contract;
    };
    for (const Case& c : {Case{"core_session_build_values_window_payload", R"(["TillerwiseValuesWindowRequest",3])",
                               "TillerwiseValuesWindowPayload"},
                          Case{"core_session_build_boxplot_window_payload",
                               R"(["TillerwiseBoxplotWindowRequest",1,["v00"]])", "TillerwiseBoxplotWindowPayload"},
                          Case{"core_session_prepare_compass_window", R"(["TillerwiseCompassWindowRequest",1,"a"])",
                               "TillerwiseCompassWindowPayload"},
                          Case{"core_session_build_segments_window_payload",
                               R"(["TillerwiseSegmentsWindowRequest",1,"v00","min",[0],["boat",null,"asc"]])",
                               "TillerwiseSegmentsWindowPayload"}}) {
        json::Value body = json::Value::object();
        body.set("requestJson", json::Value::string(c.request));
        IpcReply reply = send(json_call(c.command, json::encode_text(body)));
        ASSERT_TRUE(reply.ok) << c.command << " " << reply.data;
        auto parsed = json::parse(reply.data);
        if (parsed && parsed->is_string()) parsed = json::parse(parsed->as_string());
        ASSERT_TRUE(parsed && parsed->is_object()) << c.command;
        EXPECT_EQ(parsed->find("contractName")->as_string(), c.contract) << c.command;
    }
    json::Value body = json::Value::object();
    // The loaded session has only log a. The loop above asked for a compass window on a and got
    // one, so the unknown id zz is the reason for this refusal.
    body.set("requestJson", json::Value::string(R"(["TillerwiseCompassWindowRequest",1,"zz"])"));
    IpcReply refused = send(json_call("core_session_prepare_compass_window", json::encode_text(body)));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.data.find("compass_request_rejected"), std::string::npos) << refused.data;
}

// The two maneuver visual commands answer their envelopes (asynchronously) from the loaded session.
TEST_F(CommandsTest, ManeuverVisualCommandsAnswerTheirEnvelopes) {
    json::Value load = json::Value::object();
    load.set("snapshotJson", json::Value::string(json::encode_text(
                                 core::testing::visual_snapshot(core::testing::two_tacking_logs()))));
    ASSERT_TRUE(send(json_call("core_session_load_snapshot", json::encode_text(load))).ok);
    for (const auto& [command, magic, kind] :
         {std::tuple{"core_session_prepare_maneuver_graph_window_payload_packed", "TWMGW001", "Graph"},
          std::tuple{"core_session_prepare_maneuver_track_window_payload_packed", "TWMTW001", "Track"}}) {
        json::Value body = json::Value::object();
        // The two requests differ only in one word of the contract name, which is put in from
        // kind. The rest of the request is shared.
        body.set("requestJson", json::Value::string(std::string(R"({"contractName":"TillerwiseManeuver)") + kind +
                                                    R"(WindowRequest","contractVersion":1,"activeType":"tack",)"
                                                    R"("metricEntries":["sog"]})"));
        IpcReply reply = send(json_call(command, json::encode_text(body)));
        ASSERT_TRUE(reply.ok) << reply.data;
        EXPECT_EQ(reply.kind, IpcReply::Kind::bytes) << command;
        // The two lengths are read from bytes 8 to 15, so a shorter reply has to stop the test
        // first.
        ASSERT_GE(reply.data.size(), 16u);
        EXPECT_EQ(reply.data.substr(0, 8), magic);
        uint32_t metadata_length = 0, payload_length = 0;
        // The envelope is eight bytes of name, four of metadata length, four of payload length,
        // then the metadata and the payload. memcpy is used because the text buffer gives no
        // promise of alignment for a 32-bit read.
        std::memcpy(&metadata_length, reply.data.data() + 8, 4);
        std::memcpy(&payload_length, reply.data.data() + 12, 4);
        // The lengths must account for every byte, so nothing may trail behind the payload.
        EXPECT_EQ(reply.data.size(), 16u + metadata_length + payload_length);
        auto metadata = json::parse(std::string_view(reply.data).substr(16, metadata_length));
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->find("state")->find("kind")->as_string(), "ready") << command;
    }
}

TEST_F(CommandsTest, PackedBodiesAreCheckedBeforeTheLock) {
    // The lock is poisoned: the body checks still answer first.
    state()->session->lock()->poison();
    for (const char* command : {"core_session_apply_atomic_mutation_batch_packed",
                                "core_session_read_projection_sources_packed"}) {
        // The kind of body is judged first. A JSON body is refused even when it carries a
        // well-formed argument, as these two commands read bytes only.
        ErrorFields json_body = host_error_of(send(json_call(command, R"({"requestJson":"{}"})")));
        EXPECT_EQ(json_body.code, "invalid_binary");
        EXPECT_EQ(json_body.detail, "Packed requests require a raw binary IPC body; JSON is forbidden");
        ErrorFields empty = host_error_of(send(raw_call(command, "")));
        EXPECT_EQ(empty.code, "invalid_binary");
        EXPECT_EQ(empty.detail, "Packed request bytes are empty");
        // A single byte passes both body checks, and only then does the poisoned lock come to
        // light. The three answers together fix the order: kind of body, then emptiness, then the
        // lock.
        ErrorFields poisoned = host_error_of(send(raw_call(command, "\x01")));
        EXPECT_EQ(poisoned.code, "session_unavailable");
        EXPECT_EQ(poisoned.detail, kSessionLockPoisoned);
    }
}

TEST_F(CommandsTest, APoisonedLockRefusesItsOwnCommandsOnly) {
    // A fault inside a session operation leaves the slot lock poisoned.
    EXPECT_THROW((void)state()->with_session("readMetrics",
                                       [](host::ResidentSessionSlot&) -> HostResult<std::string> {
                                           // The exception leaves with_session and reaches the
                                           // test, but it marks the lock on its way out. From then
                                           // on the session commands refuse to work with data that
                                           // may have been left half changed.
                                           throw std::runtime_error("fault");
                                       }),
                 std::runtime_error);
    for (auto [command, operation] : {std::pair{"core_session_info", "sessionInfo"},
                                      std::pair{"core_session_release", "release"}}) {
        ErrorFields e = host_error_of(send(json_call(command)));
        EXPECT_EQ(e.code, "session_unavailable");
        EXPECT_EQ(e.operation, operation);
        EXPECT_EQ(e.detail, kSessionLockPoisoned);
    }
    // The host application lock is separate.
    ErrorFields host = host_error_of(send(json_call("host_application_snapshot")));
    // The host application still gives its normal answer for nothing loaded, though the session
    // lock is already poisoned. Only after its own lock is poisoned does the refusal change.
    EXPECT_EQ(host.operation, "hostApplicationSnapshot");
    EXPECT_EQ(host.detail, kHostApplicationNotLoaded);
    state()->host_application->lock()->poison();
    ErrorFields poisoned = host_error_of(send(json_call("host_application_dispatch", R"({"commandJson":"{}"})")));
    EXPECT_EQ(poisoned.operation, "dispatchHostApplication");
    EXPECT_EQ(poisoned.code, "session_unavailable");
    EXPECT_EQ(poisoned.detail, kHostApplicationLockPoisoned);
}

TEST_F(CommandsTest, AsynchronousRepliesCanOvertakeEarlierCalls) {
    {
        // Holding the slot lock keeps the first async call waiting in its job.
        auto held = state()->session->lock();
        // Taking the lock can fail, and then there is no guard. Without one the compass call would
        // not be held back and the order checked below would mean nothing.
        ASSERT_TRUE(held);
        // This call needs the slot, which the test is holding, so it stays in its job. The calls
        // after it do not need the slot and have to be answered while it waits; if one did, its
        // wait would run into the time limit.
        start("compass", json_call("core_session_prepare_compass_window", R"({"requestJson":"{}"})"));
        start("manifest", json_call("core_session_host_manifest_json"));
        EXPECT_TRUE(replies.wait("manifest").ok);
        start("system", json_call("observability_get_system_info"));
        EXPECT_TRUE(replies.wait("system").ok);
        EXPECT_EQ(replies.order(), (std::vector<std::string>{"manifest", "system"}));
    }
    // The lock is free again once the scope has ended, so the waiting call now runs and finds no
    // session. It was started first and is answered last.
    EXPECT_EQ(host_error_of(replies.wait("compass")).code, "session_not_loaded");
    EXPECT_EQ(replies.order(), (std::vector<std::string>{"manifest", "system", "compass"}));
}

// Commands that block run on the pool: while the session is busy, the session commands wait
// there in the order they came, and the others are answered meanwhile.
TEST_F(CommandsTest, BlockingCommandsWaitOnThePoolInTheirOrderAndOthersAreAnswered) {
    {
        auto held = state()->session->lock();
        ASSERT_TRUE(held);
        // Three session commands are started while the lock is held, followed by two that need no
        // session. The tags record which of them are answered before the lock is let go.
        start("info", json_call("core_session_info"));
        start("handle", json_call("core_session_log_handle_for_id", R"({"logId":"a"})"));
        start("release", json_call("core_session_release"));
        start("manifest", json_call("core_session_host_manifest_json"));
        start("batches", json_call("incoming_log_batches"));
        EXPECT_TRUE(replies.wait("manifest").ok);
        EXPECT_TRUE(replies.wait("batches").ok);
        // That a reply has not come can only be seen after giving it time to come. The pause gives
        // a command that wrongly skipped the lock the chance to show up in early.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto early = replies.order();
        EXPECT_EQ(std::count(early.begin(), early.end(), "info"), 0);
    }
    // All three replies must be in before the order is read, as they arrive from another thread
    // one at a time.
    for (const char* tag : {"info", "handle", "release"}) replies.wait(tag);
    std::vector<std::string> session;
    for (const std::string& tag : replies.order()) {
        // Keeps only the session commands. Their order among themselves is promised; how they fall
        // between the other replies is not.
        if (tag == "info" || tag == "handle" || tag == "release") session.push_back(tag);
    }
    EXPECT_EQ(session, (std::vector<std::string>{"info", "handle", "release"}));

    // The placements: one key per log or cache entry (its checked name), the received files here.
    EXPECT_EQ(command_placement(json_call("stat_sw2_cache_entry", R"({"entryName":" a.sw2 "})")).keys,
              std::vector<std::string>{"cache-entry:a.sw2"});
    // This command names a stage and an entry and so has both keys, the stage first. It then has
    // to take its turn with other work on either of them.
    EXPECT_EQ(command_placement(json_call("commit_sw2_v4_import_stage", R"({"stageId":"s","entryName":"b.sw2"})")).keys,
              (std::vector<std::string>{"cache-stage:s", "cache-entry:b.sw2"}));
    // A stage's rewrite also shares the key that holds the rewrites to a few at once.
    const CommandPlacement rewrite = command_placement(json_call("rewrite_sw2_v4_import_stage_metadata", R"({"stageId":"s"})"));
    EXPECT_EQ(rewrite.where, CommandPlacement::Where::bulk);
    EXPECT_EQ(rewrite.keys, (std::vector<std::string>{"cache-stage:s", "stage-rewrites"}));
    EXPECT_EQ(command_placement(json_call("parse_import_source_native")).where, CommandPlacement::Where::bulk);
    EXPECT_EQ(command_placement(json_call("core_session_prepare_compass_window")).where, CommandPlacement::Where::here);
    EXPECT_EQ(command_placement(json_call("acknowledge_incoming_logs")).where, CommandPlacement::Where::here);
    // A host application command carries the key "session", and so has a place in an ordered queue
    // even though its state has a lock of its own.
    EXPECT_EQ(command_placement(json_call("host_application_dispatch")).keys, std::vector<std::string>{"session"});
}

TEST_F(CommandsTest, AJoinFailureIsReportedAsText) {
    for (auto [command, operation] : {std::pair{"core_session_preview_tuning_run", "previewTuningRun"},
                                      std::pair{"core_session_detect_tuning_runs", "detectTuningRuns"}}) {
        // The lookup answers null for a name that is not an asynchronous session command, so it is
        // checked before its operation is read.
        const AsyncSessionCommand* c = find_async_session_command(command);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->operation, operation);
        IpcCall call = json_call(command, R"({"requestJson":"{}"})");
        // Runs a body that does nothing but throw, in the same way the real command is run. The
        // exception must be turned into a reply by the join-failure handler; otherwise the page
        // would wait for an answer that never comes.
        spawn_command_task(
            *t.app, call, replies.responder(command, command),
            [](platform::App&, IpcCall&, IpcResponder&) { throw std::runtime_error("kernel fault"); },
            session_join_failure(*c));
        ErrorFields e = host_error_of(replies.wait(command));
        EXPECT_EQ(e.operation, operation);
        EXPECT_EQ(e.code, "session_unavailable");
        // The detail is built in layers: the text for tuning commands, then the pool's own "job
        // failed: ", then the text of the exception.
        EXPECT_EQ(e.detail, "Tuning task failed: job failed: kernel fault");
    }
    // The operation in this table has no Packed at its end, while the same command's answer
    // without a session says prepareTrackWindowPayloadPacked. The two names are kept apart on
    // purpose in these checks, so do not derive one from the other.
    EXPECT_EQ(find_async_session_command("core_session_prepare_track_window_payload_packed")->operation,
              "prepareTrackWindowPayload");

    // The pool's own report, for any thrown value.
    platform::WorkerPool pool(1);
    // The pool has one worker, so the two jobs run in the order they were posted and the reports
    // can be compared as a list. The mutex is still needed, as the worker writes while the test
    // thread reads.
    std::mutex m;
    std::vector<std::string> texts;
    pool.post([] { throw std::logic_error("bad state"); },
              [&](std::string text) {
                  std::lock_guard<std::mutex> lock(m);
                  texts.push_back(std::move(text));
              });
    // A thrown int has no message to pass on, so the report is a fixed sentence. The worker must
    // survive this as well as a standard exception.
    pool.post([] { throw 7; },
              [&](std::string text) {
                  std::lock_guard<std::mutex> lock(m);
                  texts.push_back(std::move(text));
              });
    // The report callbacks write into locals of this test, so it waits until both have come. The
    // lock is released before each sleep, or the worker could not add its report.
    while (true) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (texts.size() == 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"job failed: bad state", "job failed with an unknown exception"}));
}

TEST_F(CommandsTest, HostApplicationCommandsBeforeALoad) {
    for (auto [command, operation] : {std::pair{"host_application_snapshot", "hostApplicationSnapshot"},
                                      std::pair{"host_application_runtime_state", "hostApplicationRuntimeState"}}) {
        ErrorFields e = host_error_of(send(json_call(command)));
        EXPECT_EQ(e.code, "session_unavailable");
        EXPECT_EQ(e.operation, operation);
        EXPECT_EQ(e.detail, kHostApplicationNotLoaded);
    }
    // Unlike the two commands above, this one gets as far as reading its argument. The registry is
    // valid JSON without any fields, and the parser reports the end of the two-character text {}
    // as column 2.
    ErrorFields load = host_error_of(send(json_call("host_application_load", R"({"registryJson":"{}"})")));
    EXPECT_EQ(load.operation, "loadHostApplication");
    EXPECT_EQ(load.code, "session_unavailable");
    EXPECT_EQ(load.detail, "workspace registry is invalid: missing field `contractName` at line 1 column 2");
}

std::string shipped_registry() {
    // The path is fixed when the tests are built. Binary mode keeps the bytes as they are, and a
    // file that cannot be opened gives an empty text, which the load would then refuse.
    std::ifstream in(TW_WORKSPACE_REGISTRY_ASSET, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// {"registryJson": <registry>, "snapshotJson": <snapshot>} with both texts as JSON strings.
std::string load_body(const std::string& registry, std::optional<std::string> snapshot = std::nullopt) {
    core::text::TextBuffer out;
    json::ObjectWriter body(out);
    // body.key writes the name and hands back the buffer, so the value is written straight after
    // it. write_string does the quoting, which is needed because the registry is itself full of
    // quotes.
    json::write_string(body.key("registryJson"), registry);
    if (snapshot) json::write_string(body.key("snapshotJson"), *snapshot);
    // The closing brace is written here, so this has to come before the buffer is taken.
    body.close();
    return out.take();
}

std::string dispatch_body(std::string_view command) {
    core::text::TextBuffer out;
    json::ObjectWriter body(out);
    json::write_string(body.key("commandJson"), command);
    body.close();
    return out.take();
}

// The success counterpart of message_of: the host application answers its documents as JSON
// strings, and this returns the text inside one. A failed reply is recorded, and the marked text
// keeps a later comparison from passing by accident.
std::string text_of(const IpcReply& reply) {
    EXPECT_TRUE(reply.ok) << reply.data;
    auto parsed = json::parse(reply.data);
    if (!parsed || !parsed->is_string()) return "<not a text: " + reply.data + ">";
    return std::string(parsed->as_string());
}

TEST_F(CommandsTest, HostApplicationLoadDispatchSnapshotAndReload) {
    const std::string registry = shipped_registry();
    // The document is kept as text, since the following steps demand the very same characters back
    // and not just an equal value.
    const std::string loaded = text_of(send(json_call("host_application_load", load_body(registry))));
    EXPECT_EQ(loaded.rfind(R"({"contractName":"TillerwiseHostSnapshot","contractVersion":4,"activeProfile":"tablet-landscape")", 0), 0u);
    EXPECT_EQ(text_of(send(json_call("host_application_snapshot"))), loaded);

    const std::string hide =
        R"({"contractName":"TillerwiseHostCommand","contractVersion":4,"type":"set-visible","surfaceId":"graph","visible":false})";
    const std::string transition = text_of(send(json_call("host_application_dispatch", dispatch_body(hide))));
    // Hiding one surface has three effects in a fixed order: the visibility change, the cancelling
    // of work for that surface, and the saving of the snapshot.
    EXPECT_NE(transition.find(R"("changedSurfaceIds":["graph"],"effects":[{"type":"surface-visibility","surfaceId":"graph","visible":false},{"type":"cancel-surface","surfaceId":"graph"},{"type":"persist-snapshot"}]})"),
              std::string::npos);
    const std::string changed = text_of(send(json_call("host_application_snapshot")));
    EXPECT_NE(changed, loaded);
    EXPECT_NE(transition.find(changed), std::string::npos);  // the transition carries the new state
    EXPECT_EQ(text_of(send(json_call("host_application_runtime_state"))).rfind(R"({"contractName":"TillerwiseHostRuntimeState")", 0), 0u);

    // A refused command answers the host's message and changes nothing.
    ErrorFields refused = host_error_of(send(json_call(
        "host_application_dispatch",
        dispatch_body(R"({"contractName":"TillerwiseHostCommand","contractVersion":3,"type":"reset-profile"})"))));
    EXPECT_EQ(refused.operation, "dispatchHostApplication");
    EXPECT_EQ(refused.code, "session_unavailable");
    EXPECT_EQ(refused.detail, "host command contract is incompatible");

    // A failed load keeps the held host application; a reload from the stored snapshot
    // answers it unchanged.
    ErrorFields bad = host_error_of(send(json_call("host_application_load", load_body(registry, "{\"x\":1}"))));
    // The snapshot {"x":1} is seven characters long, and the missing field is noticed at its end,
    // hence column 7. The registry in the same call is the valid one, so the fault can only lie in
    // the snapshot.
    EXPECT_EQ(bad.detail, "host snapshot is invalid: missing field `contractName` at line 1 column 7");
    EXPECT_EQ(text_of(send(json_call("host_application_snapshot"))), changed);
    // Loading the saved text must give the same text again, with the graph surface still hidden.
    // This is the round trip a restart of the application depends on.
    EXPECT_EQ(text_of(send(json_call("host_application_load", load_body(registry, changed)))), changed);
    EXPECT_EQ(text_of(send(json_call("host_application_snapshot"))), changed);

    // A poisoned lock refuses every host application command, loads included.
    state()->host_application->lock()->poison();
    for (auto [command, body, operation] :
         {std::tuple{"host_application_load", load_body(registry), "loadHostApplication"},
          std::tuple{"host_application_dispatch", dispatch_body(hide), "dispatchHostApplication"},
          std::tuple{"host_application_snapshot", std::string("{}"), "hostApplicationSnapshot"}}) {
        ErrorFields e = host_error_of(send(json_call(command, body)));
        EXPECT_EQ(e.operation, operation);
        EXPECT_EQ(e.code, "session_unavailable");
        EXPECT_EQ(e.detail, kHostApplicationLockPoisoned);
    }
}

TEST_F(CommandsTest, AttachReadsTheCacheEntryBeforeTheLock) {
    // No reader is installed yet and the test's home has no such entry, so the command fails while
    // fetching the bytes. The code is session_unavailable and not session_not_loaded, which shows
    // that the entry is read first.
    ErrorFields missing_cache = host_error_of(
        send(json_call("core_session_attach_sw2_v4_cache_entry_packed", R"({"entryName":"a.sw2"})")));
    EXPECT_EQ(missing_cache.operation, "attachSw2V4Packed");
    EXPECT_EQ(missing_cache.code, "session_unavailable");

    std::vector<std::optional<uint64_t>> budgets;
    // Replaces the function that fetches cache entries. It is kept outside this test's objects and
    // the lambda captures locals by reference, so it has to be taken out again before the test
    // ends.
    set_cache_entry_bytes_reader([&](platform::App&, std::string_view name) -> core::Result<std::vector<uint8_t>, std::string> {
        if (name == "missing.sw2") return core::err("Cache entry not found: missing.sw2");
        return std::vector<uint8_t>{1, 2, 3};
    });
    ErrorFields missing = host_error_of(
        send(json_call("core_session_attach_sw2_v4_cache_entry_packed", R"({"entryName":"missing.sw2"})")));
    EXPECT_EQ(missing.code, "session_unavailable");
    EXPECT_EQ(missing.detail, "Cache entry not found: missing.sw2");
    // The entry can be read this time, so the call moves on to the missing session. The three
    // bytes are no valid log, but they are not examined before the session check.
    ErrorFields no_session = host_error_of(send(json_call(
        "core_session_attach_sw2_v4_cache_entry_packed",
        R"({"entryName":"a.sw2","logId":null,"decodedCacheBudgetBytes":0,"keepKeys":[]})")));
    EXPECT_EQ(no_session.code, "session_not_loaded");
    EXPECT_EQ(no_session.operation, "attachSw2V4Packed");
    set_cache_entry_bytes_reader(nullptr);
}

TEST_F(CommandsTest, CutDecodesTheRequestReadsTheEntryAndAnswersTheSliceBytes) {
    const std::string request =
        R"({"contractName":"TillerwiseRaceCutSliceRequest","contractVersion":1,"fromTsMs":1700000001000,)"
        R"("toTsMs":TO,"metadata":{"title":"Race 1","venueName":"","comments":"","raceType":"","sailingClass":"",)"
        R"("eventName":"","timeZone":""}})";
    const auto with_to = [&](std::string_view to) {
        std::string text = request;
        // Puts the end time in place of the letters TO, which occur in capitals just once in the
        // request. The placement as a bare number matters: quotes around it would make it a
        // string.
        text.replace(text.find("TO"), 2, to);
        return text;
    };
    int reads = 0;
    const auto call = [&](std::string_view entry, const std::string& text) {
        std::string body = R"({"entryName":")" + std::string(entry) + R"(","requestJson":)";
        // The request is a JSON text inside the body, so it has to be quoted and escaped. The
        // entry name is put in as it is and must therefore hold no characters that need escaping.
        core::text::TextBuffer quoted;
        json::write_string(quoted, text);
        body += quoted.view();
        body += "}";
        return send(json_call("core_session_cut_sw2_v4_cache_entry_packed", body));
    };

    ErrorFields bad = host_error_of(call("boat.sw2", R"({"contractName":"TillerwiseRaceCutSliceRequest"})"));
    EXPECT_EQ(bad.code, "invalid_json");
    EXPECT_EQ(bad.operation, "cutSw2V4CacheEntryPacked");
    EXPECT_EQ(reads, 0);
    // The reader is installed after the first command, which sets up the application state.
    set_cache_entry_bytes_reader([&](platform::App&, std::string_view name) -> core::Result<std::vector<uint8_t>, std::string> {
        // Counts the reads, so the test can tell a request refused before the read from one
        // refused after it.
        ++reads;
        if (name != "boat.sw2") return core::err("Cache entry not found: " + std::string(name));
        core::sw2::Sw2ParsedColumnar log;
        log.row_count = 4;
        // Copies the doubles as raw bytes, eight for each value, which is the form the log's
        // columns are kept in.
        const auto f64 = [](std::vector<double> v) {
            std::vector<uint8_t> out(v.size() * 8);
            std::memcpy(out.data(), v.data(), out.size());
            return out;
        };
        // Four rows with times one second apart. The cuts below are chosen against these times, so
        // changing them changes the expected row counts.
        log.core_columns = {f64({1700000000000, 1700000001000, 1700000002000, 1700000003000}), f64({50, 50.1, 50.2, 50.3}),
                            f64({-1, -1, -1, -1})};
        log.meta = json::Value::object();
        auto out = core::sw2_v4::encode_sw2_v4_columnar(log, core::sw2_v4::Sw2V4WritePolicy::raw_all(),
                                                        core::sw2_v4::canonical_columnar_provenance());
        // If encoding fails the reader returns no bytes, and the cut then fails in the check of
        // its reply and not here.
        return out ? std::move(out->bytes) : std::vector<uint8_t>{};
    });
    // With the reader in place a broken request still causes no read: the request is decoded
    // before the entry is fetched.
    EXPECT_EQ(host_error_of(call("boat.sw2", "[")).code, "invalid_json");
    EXPECT_EQ(reads, 0);

    ErrorFields missing = host_error_of(call("other.sw2", with_to("1700000002000")));
    EXPECT_EQ(missing.code, "session_unavailable");
    EXPECT_EQ(missing.detail, "Cache entry not found: other.sw2");

    IpcReply reply = call("boat.sw2", with_to("1700000002000"));
    ASSERT_TRUE(reply.ok) << reply.data;
    EXPECT_EQ(reply.kind, IpcReply::Kind::bytes);
    auto file = core::sw2_v4::Sw2V4File::open_owned(std::vector<uint8_t>(reply.data.begin(), reply.data.end()), 1 << 20);
    ASSERT_TRUE(file) << file.error();
    // The range runs from 1700000001000 to 1700000002000 and samples lie on both ends. Two rows
    // come back, so both ends belong to the cut.
    EXPECT_EQ((*file)->row_count(), 2u);

    std::string between = with_to("1700000001500");
    // Moves the start to 200 ms after the second sample while the end lies 500 ms after it. The
    // range falls between two samples and holds none, which is an error and not an empty file.
    between.replace(between.find("1700000001000"), 13, "1700000001200");
    IpcReply refused = call("boat.sw2", between);
    ErrorFields rejected = host_error_of(refused);
    EXPECT_EQ(rejected.code, "core_rejected");
    EXPECT_EQ(rejected.operation, "cutSw2V4CacheEntryPacked");
    EXPECT_EQ(rejected.detail, "Race Cut range contains no source samples.");
    // The particular code sits deeper in the error object than the fields host_error_of reads, so
    // it is searched for in the raw text.
    EXPECT_NE(refused.data.find(R"("code":"race_cut_slice_rejected")"), std::string::npos) << refused.data;
    // Takes the reader out, because it refers to reads and other locals that end with this test.
    set_cache_entry_bytes_reader(nullptr);
}

// ---- imports ---------------------------------------------------------------------------------

std::string byte_array(std::string_view bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        // The cast matters for bytes above 127: where char is signed, the byte E9 would otherwise
        // be written as -23 instead of 233, and the decoder takes only 0 to 255.
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return out + "]";
}

TEST_F(CommandsTest, AnImportThroughTheCommandGivesAnSw2V4File) {
    const std::string csv =
        "# Title: Evening race\n"
        "Time,Lat,Lon,SOG\n"
        "1715000000,45.0000,5.0000,6.1\n"
        "1715000001,45.0001,5.0001,6.3\n"
        "1715000002,45.0002,5.0003,6.6\n"
        "1715000003,45.0004,5.0004,6.4\n";
    // The payload mode raw asks for the bytes as they are, so that the file can be opened directly
    // from the reply further down.
    const std::string body = R"({"request":{"providerId":"generic-track-csv","fileName":"evening.csv","bytes":)" +
                             byte_array(csv) + R"(,"payloadMode":"raw"}})";
    IpcReply reply = send(json_call("parse_import_source_native", body));
    ASSERT_TRUE(reply.ok) << reply.data;
    auto value = json::parse(reply.data);
    ASSERT_TRUE(value && value->is_object());
    const json::Value* provider = value->find("providerId");
    ASSERT_TRUE(provider && provider->is_string());
    EXPECT_EQ(provider->as_string(), "generic-track-csv");
    // In the JSON form of the reply the file is a list of numbers. Decoding it into bytes also
    // checks that each number fits into one byte.
    auto bytes = json::decode_value<std::vector<uint8_t>>(*value->find("bytes"));
    ASSERT_TRUE(bytes);
    ASSERT_GT(bytes->size(), 8u);
    // The vector is moved into the file object, which keeps it for as long as it reads from it.
    // bytes is not to be used after this line.
    auto file = core::sw2_v4::Sw2V4File::open_owned(std::move(*bytes), 1 << 20);
    EXPECT_TRUE(file) << file.error();

    // The same request as an array of its fields in declared order.
    const std::string array_body =
        R"({"request":[null,"generic-track-csv","evening.csv",)" + byte_array(csv) + R"(,null,null,"raw",null]})";
    IpcReply from_array = send(json_call("parse_import_source_native", array_body));
    ASSERT_TRUE(from_array.ok) << from_array.data;

    // Failures of the framework are messages.
    const std::string unknown = R"({"request":{"providerId":"no-such","fileName":"a","bytes":[]}})";
    // The request itself is well formed, so this is no argument error; the message comes from the
    // import and names the provider that was asked for.
    EXPECT_EQ(message_of(send(json_call("parse_import_source_native", unknown))),
              "Native import parser is not available for provider: no-such");
    const std::string merge = R"({"request":{"sources":[]}})";
    EXPECT_FALSE(message_of(send(json_call("merge_import_sources_native", merge))).empty());
}

// A CSV with odd column names: inspected, confirmed with its mapping, then imported under it.
TEST_F(CommandsTest, UniversalCsvInspectsValidatesAndImportsThroughTheCommands) {
    std::string csv = "Zeit,Breite,Laenge\n";
    char line[96];
    for (int i = 0; i < 500; ++i) {
        // Row 1 reads 1715000001,65.10010,70.30010. The time rises by one per row, and the two
        // position columns have values that would each pass as a latitude or a longitude.
        std::snprintf(line, sizeof line, "%d,%.5f,%.5f\n", 1715000000 + i, 65.1 + 0.0001 * i, 70.3 + 0.0001 * i);
        csv += line;
    }
    // One byte, the letter A, is no CSV. The command still succeeds and says so in the state
    // field, so the page can show it as a result and not as a failed call.
    IpcReply unsupported = send(json_call("inspect_universal_csv_native", R"({"request":{"bytes":[65]}})"));
    ASSERT_TRUE(unsupported.ok) << unsupported.data;
    auto refused = json::parse(unsupported.data);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->find("state")->as_string(), "unsupported");

    IpcReply inspected = send(json_call("inspect_universal_csv_native", R"({"request":{"bytes":)" + byte_array(csv) +
                                                                            R"(,"sourceModifiedAtMs":1715000000000}})"));
    ASSERT_TRUE(inspected.ok) << inspected.data;
    auto doc = json::parse(inspected.data);
    ASSERT_TRUE(doc);
    // No column is named like a time or a position: several readings fit, the user chooses.
    EXPECT_EQ(doc->find("state")->as_string(), "needs-resolution");
    // The proposal is taken as text and sent back unchanged, which plays the user accepting it.
    // The same text goes into the import below.
    const std::string mapping = json::to_text(*doc->find("proposedMapping"));

    IpcReply validated = send(json_call("inspect_universal_csv_native", R"({"request":{"bytes":)" + byte_array(csv) +
                                                                             R"(,"csvMapping":)" + mapping + "}}"));
    ASSERT_TRUE(validated.ok) << validated.data;
    auto preview = json::parse(validated.data);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->find("state")->as_string(), "ready");
    // The preview stops at 12 rows, while the validation has gone through all 500.
    EXPECT_EQ(preview->find("preview")->as_array().size(), 12u);
    EXPECT_EQ(preview->find("validation")->find("parsedRows")->as_unsigned(), 500u);

    const std::string body = R"({"request":{"providerId":"universal-csv","fileName":"odd.csv","bytes":)" + byte_array(csv) +
                             R"(,"csvMapping":)" + mapping + R"(,"payloadMode":"raw"}})";
    IpcReply imported = send(json_call("parse_import_source_native", body));
    ASSERT_TRUE(imported.ok) << imported.data;
    auto result = json::parse(imported.data);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->find("providerId")->as_string(), "universal-csv");

    const std::string without = R"({"request":{"providerId":"universal-csv","fileName":"odd.csv","bytes":)" +
                                byte_array(csv) + R"(,"payloadMode":"raw"}})";
    // The same file without a mapping is refused: the import does not choose a reading on its own
    // when several fit.
    EXPECT_EQ(message_of(send(json_call("parse_import_source_native", without))),
              "CSV needs column or format selection before import.");
}

// A VKX log with a RaceSense feed through both import commands: the boat and its PIN and RC
// logs as split outputs, and two such logs merged with their start events combined.
TEST_F(CommandsTest, VkxLogsImportAndMergeThroughTheCommands) {
    core::testing::VkxWriter w;
    // 120 positions one second apart, moving slowly north. The timer event on the next line is set
    // 90 seconds into the log, and that moment is expected later as the race start.
    for (int s = 0; s < 120; ++s) w.position(1'700'000'000'000 + 1000 * s, 50.0 + s * 1e-5, 8.0, 2.0f);
    w.racesense_feed(1'700'000'000'000, 120, 50.0f, 8.0f, 50.002f, 8.003f).timer(1'700'000'090'000, 3);
    const std::string bytes = byte_array(std::string_view(reinterpret_cast<const char*>(w.bytes.data()), w.bytes.size()));
    IpcReply reply = send(json_call("parse_import_source_native",
                                    R"({"request":{"providerId":"vkx","fileName":"Blue-4.vkx","bytes":)" + bytes + "}}"));
    ASSERT_TRUE(reply.ok) << reply.data;
    auto value = json::parse(reply.data);
    ASSERT_TRUE(value && value->is_object());
    const json::Value* splits = value->find("splitOutputs");
    ASSERT_TRUE(splits && splits->is_array());
    // One file gives three outputs: the boat, then a mark log, with RC last. The checks below rely
    // on that order.
    ASSERT_EQ(splits->as_array().size(), 3u);
    EXPECT_EQ(splits->as_array()[2].find("teamName")->as_string(), "RC");
    EXPECT_EQ(splits->as_array()[1].find("splitKind")->as_string(), "vakaros_vkx_racesense_mark_split");

    // The same log is listed twice, so the merge meets each start event twice.
    const std::string source = R"({"providerId":"vkx","fileName":"Blue-4.vkx","bytes":)" + bytes + "}";
    IpcReply merged = send(json_call("merge_import_sources_native",
                                     R"({"request":{"sources":[)" + source + "," + source + "]}}"));
    ASSERT_TRUE(merged.ok) << merged.data;
    auto merged_value = json::parse(merged.data);
    ASSERT_TRUE(merged_value && merged_value->is_object());
    const json::Value* events = merged_value->find("meta")->find("vkxStartEvents");
    ASSERT_NE(events, nullptr);
    // The two equal events have become one; a merge that only appended them would show two. The
    // race start in the next check is the timer's moment, 1700000090000.
    EXPECT_EQ(events->find("raceSense")->as_array().size(), 1u);
    EXPECT_EQ(json::to_text(*merged_value->find("meta")->find("raceStartTime")), "1700000090000");
}

// A recorder's GPX file imported through the command as the page sends it.
TEST_F(CommandsTest, ARealGpxFileImportsThroughTheCommand) {
    const char* logs = std::getenv("TW_REAL_LOGS");
    ASSERT_NE(logs, nullptr);
    std::ifstream in(std::string(logs) + "/gpx/garmin-forerunner-10.gpx", std::ios::binary);
    // A missing log is a failure and not a skip, so a set-up without the real files cannot pass
    // unnoticed.
    ASSERT_TRUE(in) << "missing real GPX log";
    const std::string gpx((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string body = R"({"request":{"providerId":"gpx","fileName":"garmin-forerunner-10.gpx","bytes":)" +
                             byte_array(gpx) + R"(,"payloadMode":"raw"}})";
    IpcReply reply = send(json_call("parse_import_source_native", body));
    ASSERT_TRUE(reply.ok) << reply.data.substr(0, 400);
    auto value = json::parse(reply.data);
    ASSERT_TRUE(value && value->is_object());
    // The reply carries the converted file as numbers, which are turned back into bytes and opened
    // to show that it is readable and not merely present.
    auto bytes = json::decode_value<std::vector<uint8_t>>(*value->find("bytes"));
    ASSERT_TRUE(bytes);
    auto file = core::sw2_v4::Sw2V4File::open_owned(std::move(*bytes), 1 << 20);
    ASSERT_TRUE(file) << file.error();
    EXPECT_GT((*file)->row_count(), 100u);
}

// A byte envelope of the JSON text and the blocks.
std::string enveloped(std::string_view json_text, const std::vector<std::string_view>& blocks) {
    std::vector<std::span<const uint8_t>> spans;
    // The spans only point at the callers' texts and are read by the call on the next line, so the
    // blocks need to live just until then.
    for (std::string_view block : blocks) spans.emplace_back(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    return write_ipc_byte_envelope(json_text, spans).value();
}

// A raw call whose body lies in an unnamed file of `folder`, mapped, as a spooled upload's does.
IpcCall spooled_call(std::string command, const std::string& bytes, const std::string& folder) {
    IpcCall call = raw_call(std::move(command), {});
    // The body is replaced as a whole after raw_call has set the command and window, so the call
    // differs from a raw one only in where its bytes lie.
    call.body = testing::spooled_body(bytes, folder);
    return call;
}

// A finished import from either reply form, written back as the JSON form writes it.
std::string import_answer(const IpcReply& reply) {
    EXPECT_TRUE(reply.ok) << reply.data.substr(0, 300);
    if (reply.kind == IpcReply::Kind::json) return reply.data;
    auto envelope = read_ipc_byte_envelope(reply.data);
    EXPECT_TRUE(envelope) << envelope.error();
    if (!envelope) return {};
    auto result = json::decode_value<core::imports::NativeImportSourceResult>(json::parse(envelope->json).value());
    EXPECT_TRUE(result);
    // There must be one block for the main output and one for each split output, so a log with
    // three splits carries four. A mismatch gives a text that no JSON reply can equal, and the
    // caller's comparison fails.
    if (!result || envelope->blocks.size() != 1 + result->split_outputs.size()) return "<blocks do not match>";
    const auto fill = [](std::vector<uint8_t>& field, std::string_view block) { field.assign(block.begin(), block.end()); };
    // In the envelope form the byte fields of the JSON are empty, and the blocks are put back into
    // them here: block 0 into the main output, block i + 1 into split output i. After that both
    // reply forms can be compared as text.
    fill(result->bytes, envelope->blocks[0]);
    for (std::size_t i = 0; i < result->split_outputs.size(); ++i) fill(result->split_outputs[i].bytes, envelope->blocks[i + 1]);
    return json::encode_text(*result);
}

std::string real_log(const std::string& relative) {
    const char* logs = std::getenv("TW_REAL_LOGS");
    // Answers an empty text when the folder is not set or the file cannot be read, so the caller
    // has to check for empty before using it.
    if (logs == nullptr) return {};
    std::ifstream in(std::string(logs) + "/" + relative, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The import commands take their bytes beside their JSON in one raw body (the page's form) as
// well as inside it, and answer the same; a finished import comes back in the form it was asked.
TEST_F(CommandsTest, ImportCommandsAnswerTheSameForBytesBesideOrInsideTheirJson) {
    const std::string csv = real_log("sailgp/CAN.csv");
    // Makes a log of 120 seconds from the given start. Two logs with different starts are needed
    // for the merge, where mixing up the order of the blocks would otherwise go unseen.
    const auto vkx_log = [](int64_t start) {
        core::testing::VkxWriter w;
        for (int s = 0; s < 120; ++s) w.position(start + 1000 * s, 50.0 + s * 1e-5, 8.0, 2.0f);
        w.racesense_feed(start, 120, 50.0f, 8.0f, 50.002f, 8.003f);
        return std::string(reinterpret_cast<const char*>(w.bytes.data()), w.bytes.size());
    };
    const std::string vkx = vkx_log(1'700'000'000'000);
    const std::string later_vkx = vkx_log(1'700'000'200'000);
    ASSERT_FALSE(csv.empty()) << "missing real SailGP log";
    const std::string rest = R"("fileName":"CAN.csv","sourceModifiedAtMs":1737255961000,"metadataPatch":{"headerComments":"Auckland \u00e9t\u00e9"},"payloadMode":"raw")";
    const auto parse_json = [&](std::string_view provider, const std::string& bytes) {
        return R"({"request":{"providerId":")" + std::string(provider) + R"(","bytes":)" + byte_array(bytes) + "," + rest + "}}";
    };
    const auto parse_enveloped = [&](std::string_view provider, const std::string& bytes) {
        // The bytes field must be there as an empty list: it marks the place that the block will
        // fill.
        return enveloped(R"({"request":{"providerId":")" + std::string(provider) + R"(","bytes":[],)" + rest + "}}", {bytes});
    };
    // One output, and a log cut into split outputs (a VKX log with its RaceSense marks).
    for (const auto& [provider, bytes] : {std::pair<std::string, std::string>{"sailgp-csv", csv}, {"vkx", vkx}}) {
        IpcReply from_json = send(json_call("parse_import_source_native", parse_json(provider, bytes)));
        IpcReply from_envelope = send(raw_call("parse_import_source_native", parse_enveloped(provider, bytes)));
        // The reply takes the form of the request: numbers inside JSON for a JSON body, blocks for
        // an envelope.
        EXPECT_EQ(from_json.kind, IpcReply::Kind::json);
        EXPECT_EQ(from_envelope.kind, IpcReply::Kind::bytes);
        EXPECT_EQ(import_answer(from_envelope), import_answer(from_json)) << provider;
        // A spooled upload's body answers as one held in memory.
        IpcReply from_spool = send(spooled_call("parse_import_source_native", parse_enveloped(provider, bytes), t.home_folder.path));
        EXPECT_EQ(import_answer(from_spool), import_answer(from_json)) << provider;
    }

    // A merge: one block per source, in the order of the sources.
    const std::string source = R"("providerId":"vkx","fileName":"Blue-4.vkx","metadataPatch":{"teamName":"Blue"})";
    const std::string merge_json = R"({"request":{"sources":[{"bytes":)" + byte_array(vkx) + "," + source +
                                   R"(},{"bytes":)" + byte_array(later_vkx) + "," + source + "}]}}";
    // The blocks follow the sources by position only; nothing in the JSON names them. The first
    // log starts 200 seconds before the second, so swapped blocks would give another result.
    const std::string merge_envelope =
        enveloped(R"({"request":{"sources":[{"bytes":[],)" + source + R"(},{"bytes":[],)" + source + "}]}}", {vkx, later_vkx});
    EXPECT_EQ(import_answer(send(raw_call("merge_import_sources_native", merge_envelope))),
              import_answer(send(json_call("merge_import_sources_native", merge_json))));

    // The inspection answers JSON either way.
    IpcReply inspected = send(raw_call("inspect_universal_csv_native", enveloped(R"({"request":{"bytes":[]}})", {csv})));
    ASSERT_TRUE(inspected.ok) << inspected.data;
    EXPECT_EQ(inspected.kind, IpcReply::Kind::json);
    // The inspection returns no bytes of its own, so it has nothing to put beside its JSON and
    // answers the same text in either case.
    EXPECT_EQ(inspected.data, send(json_call("inspect_universal_csv_native", R"({"request":{"bytes":)" + byte_array(csv) + "}}")).data);

    // Bad bodies are argument errors, and the import never runs.
    const std::string header = std::string(kIpcByteEnvelopeMagic);
    const std::string prefix = "invalid args `request` for command `parse_import_source_native`: ";
    const std::string valid = parse_enveloped("sailgp-csv", "x");
    // Each body breaks one rule. A body without the leading mark is treated as plain bytes. The
    // header must be complete, and the lengths must match the size exactly, so both one byte less
    // and one byte more are refused. The number of blocks must equal the number of byte fields,
    // and a field may not be filled twice. Strings with zero bytes are given their length, as they
    // would otherwise end at the first zero.
    const std::pair<std::string, std::string> bad[] = {
        {"not an envelope", prefix + messages::bytes_payload("parse_import_source_native", "request")},
        {header + std::string(7, '\0'), prefix + "byte envelope header is truncated"},
        {valid.substr(0, valid.size() - 1), prefix + "byte envelope is shorter than its lengths"},
        {valid + "y", prefix + "byte envelope is longer than its lengths"},
        {header + std::string("\0\0\0\0\xff\xff\xff\x0f", 8), prefix + "byte envelope block lengths are truncated"},
        {enveloped(R"({"request":{"providerId":"sailgp-csv","fileName":"a","bytes":[]}})", {"x", "y"}),
         prefix + "byte envelope carries 2 blocks for 1 byte fields"},
        {enveloped(R"({"request":{"providerId":"sailgp-csv","fileName":"a","bytes":[1]}})", {"x"}),
         prefix + "byte field given both in the JSON and as an envelope block"},
    };
    for (const auto& [body, message] : bad) {
        EXPECT_EQ(message_of(send(raw_call("parse_import_source_native", body))), message) << message;
        // The same faults in a mapped body must give the same messages, so the checks may not
        // depend on where the bytes lie.
        EXPECT_EQ(message_of(send(spooled_call("parse_import_source_native", body, t.home_folder.path))), message) << message;
    }
    // Here the envelope is sound but the JSON inside it breaks off. Only a message is required;
    // its wording is left open.
    EXPECT_FALSE(message_of(send(raw_call("parse_import_source_native", enveloped("{\"request\":", {"x"})))).empty());
}

TEST_F(CommandsTest, IntegrityOfLogBytes) {
    IpcReply garbage = send(json_call("analyze_sw2_log_integrity_native", R"({"request":{"bytes":[1,2,3]}})"));
    EXPECT_FALSE(message_of(garbage).empty());
    // Three arbitrary bytes are a valid argument that fails in the analysis, but 256 does not fit
    // into a byte and is refused as an argument before any analysis.
    EXPECT_EQ(message_of(send(json_call("analyze_sw2_log_integrity_native", R"({"request":{"bytes":[256]}})"))),
              "invalid args `request` for command `analyze_sw2_log_integrity_native`: invalid value: integer `256`, "
              "expected u8");
}

// The cross-log kernel runs without the session: the response with its bytes as numbers, or
// the decoder's message.
TEST_F(CommandsTest, CrossLogKernelAnswersItsResponse) {
    using namespace core::crosslog;
    testing_crosslog::FixtureLog a = testing_crosslog::fixture_windward_leeward("a", 0, 2);
    testing_crosslog::FixtureLog b = testing_crosslog::fixture_windward_leeward("b", 1000, 2);
    // The four columns are cut together, because rows are matched by index and a longer column
    // would describe rows that do not exist. Log b then has three rows, which gives the two logs
    // different lengths.
    b.ts.resize(3), b.x.resize(3), b.y.resize(3), b.up.resize(3);
    const CrossLogDerivedPackedRequest request = testing_crosslog::fixture_request({a, b});
    IpcReply reply = send(json_call("compute_crosslog_derived_packed", "{\"request\":" + json::encode_text(request) + "}"));
    ASSERT_TRUE(reply.ok) << reply.data;
    auto response = json::decode_text<CrossLogDerivedPackedResponse>(reply.data);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->transport_mode, "packed");
    ASSERT_EQ(response->outputs.size(), 2u);
    // Seven output columns of four-byte values: 7 * 4 * 4 = 112 bytes for the four rows of the
    // first log and 7 * 3 * 4 = 84 for the three of the second, 196 in all.
    EXPECT_EQ(response->packed_bytes.size(), 7u * 4 * 4 + 7u * 3 * 4);
    EXPECT_TRUE(response->profile.has_temporal_overlap);
    // Calling the kernel directly must give the same bytes, so the command adds and changes
    // nothing on the way.
    EXPECT_EQ(response->packed_bytes, compute_crosslog_derived_packed(request)->packed_bytes);

    CrossLogDerivedPackedRequest bad = request;
    // Changes the type in a copy, so the valid request stays usable. Entry 1 is log b, which is
    // why the message speaks of b.x.
    bad.entries[1].x.type = "float16";
    EXPECT_EQ(message_of(send(json_call("compute_crosslog_derived_packed", "{\"request\":" + json::encode_text(bad) + "}"))),
              "Current-leg column b.x has unsupported type 'float16'.");
    EXPECT_EQ(message_of(send(json_call("compute_crosslog_derived_packed", R"({"request":{"entries":[]}})"))),
              "invalid args `request` for command `compute_crosslog_derived_packed`: missing field `openLogIds`");
}

// The stores' bodies replace their placeholders in the program's table.
TEST_F(CommandsTest, StoreCommandsAnswerFromTheirBodies) {
    for (const char* command : {"stage_dropped_logs", "read_sw2_cache_entry_binary"}) {
        // Both commands fail for want of arguments, and that is enough: any other message than the
        // unavailable one shows that a real body is in the table.
        EXPECT_NE(message_of(send(json_call(command))), std::string(command) + " is not available in this build");
    }
}

// ---- observability ---------------------------------------------------------------------------

struct ObservabilityCommandsTest : CommandsTest {
    // The folder lies under the test's own home folder, so these tests see only files written by
    // their own application.
    std::string folder() const { return t.home_folder.path + "/.local/share/com.tillerwise.beta/observability"; }
    // A file that does not exist reads as an empty text; use exists to tell that from an empty
    // file.
    std::string read(const std::string& name) const {
        std::ifstream in(folder() + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string& name) const { return std::ifstream(folder() + "/" + name).good(); }
    // Runs while the application is still alive, since members are destroyed after TearDown.
    // Turning the switch off here leaves no test with reporting enabled behind it, even one that
    // stopped at a failed check.
    void TearDown() override { (void)send(json_call("observability_set_enabled", R"({"enabled":false})")); }
};

TEST_F(ObservabilityCommandsTest, TheConsentSwitchAnswersItsStatusAndLogsTheToggle) {
    IpcReply on = send(json_call("observability_set_enabled", R"({"enabled":true})"));
    ASSERT_TRUE(on.ok) << on.data;
    // This build has no reporting endpoint.
    EXPECT_EQ(on.data, R"({"enabled":true,"sentryActive":false,"sentryConfigured":false})");
    IpcReply off = send(json_call("observability_set_enabled", R"({"enabled":false})"));
    EXPECT_EQ(off.data, R"({"enabled":false,"sentryActive":false,"sentryConfigured":false})");
    const std::string log = read("observability-debug.log");
    const std::size_t first = log.find(" DEBUG enabled=1 source=frontend_toggle\n");
    EXPECT_NE(first, std::string::npos) << log;
    // The search begins where the first entry was found, so the two entries must stand in the
    // order of the toggles.
    EXPECT_NE(log.find(" DEBUG enabled=0 source=frontend_toggle\n", first), std::string::npos) << log;
}

TEST_F(ObservabilityCommandsTest, HeartbeatsAndMarkersWriteTheFileAndBadPayloadsWriteNothing) {
    struct Case {
        const char* command;
        const char* body;
        const char* reason;  // part of the decoder's message
    };
    // A whole number is required, so 1.5 and the text "5" are refused. 9223372036854775808 is one
    // more than the largest signed 64-bit integer. An empty reason matches any message, so for the
    // array only the prefix with key and command is checked.
    const Case bad[] = {
        {"observability_record_stall_marker", R"({"payload":{"timestampMs":1.5}})", "1.5"},
        {"observability_heartbeat", R"({"payload":{"timestampMs":"5"}})", "string"},
        {"observability_heartbeat", R"({"payload":{"timestampMs":9223372036854775808}})", "9223372036854775808"},
        {"observability_heartbeat", R"({"payload":{"route":7}})", "integer"},
        {"observability_heartbeat", R"({"payload":[1,2,3,4,5]})", ""},
        {"observability_heartbeat", R"({})", "missing required key payload"},
    };
    for (const Case& c : bad) {
        const std::string message = message_of(send(json_call(c.command, c.body)));
        EXPECT_EQ(message.rfind("invalid args `payload` for command `" + std::string(c.command) + "`: ", 0), 0u)
            << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        // A payload that is refused leaves no file behind, not even a partial one.
        EXPECT_FALSE(exists("observability-heartbeat.json")) << c.body;
    }
    // A null time counts as not given, and the unknown key extra is ignored. With nothing else
    // sent, the checks below show the defaults that are written: operation idle, route main,
    // reason heartbeat.
    IpcReply beat = send(json_call("observability_heartbeat", R"({"payload":{"timestampMs":null,"extra":1}})"));
    ASSERT_TRUE(beat.ok) << beat.data;
    EXPECT_EQ(beat.data, R"({"ok":true})");
    auto state = json::parse(read("observability-heartbeat.json"));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->find("operation")->as_string(), "idle");
    EXPECT_EQ(state->find("route")->as_string(), "main");
    EXPECT_EQ(state->find("reason")->as_string(), "heartbeat");
    EXPECT_TRUE(state->find("running")->as_bool());

    IpcReply marker = send(json_call("observability_record_stall_marker",
                                     R"({"payload":{"timestampMs":42,"state":"shutdown","reason":"quit"}})"));
    EXPECT_EQ(marker.data, R"({"ok":true})");
    state = json::parse(read("observability-heartbeat.json"));
    // The marker goes into the same file as the heartbeat. A state of shutdown clears the running
    // flag, so the next start does not take this run for one that hung.
    EXPECT_FALSE(state->find("running")->as_bool());
    EXPECT_EQ(state->find("reportedAtMs")->as_unsigned(), 42u);
}

TEST_F(ObservabilityCommandsTest, ThePendingStallOfAnUnfinishedRunIsAnsweredOnce) {
    IpcReply fresh = send(json_call("observability_get_diagnostics_state"));
    ASSERT_TRUE(fresh.ok) << fresh.data;
    // Compares the first 54 characters of the raw text, which pins the order of the leading keys.
    // The cut falls in the middle of a key name and has no other meaning.
    EXPECT_EQ(fresh.data.substr(0, 54), R"({"enabled":false,"sentryConfigured":false,"sentryActiv)");
    EXPECT_NE(fresh.data.find(R"("pendingStall":null})"), std::string::npos) << fresh.data;
    // A time of 1000 ms is one second after the start of 1970, so the heartbeat is decades old
    // whenever the test runs. That is why its age is certain to exceed the 60000 ms asked for
    // below.
    ASSERT_TRUE(send(json_call("observability_heartbeat", R"({"payload":{"timestampMs":1000,"operation":"import"}})")).ok);
    IpcReply stalled = send(json_call("observability_get_diagnostics_state"));
    auto value = json::parse(stalled.data);
    ASSERT_TRUE(value) << stalled.data;
    const json::Value* stall = value->find("pendingStall");
    ASSERT_TRUE(stall && stall->is_object()) << stalled.data;
    EXPECT_EQ(stall->find("operation")->as_string(), "import");
    EXPECT_EQ(stall->find("timestampMs")->as_unsigned(), 1000u);
    EXPECT_GT(stall->find("ageMs")->as_unsigned(), 60000u);
    EXPECT_FALSE(value->find("environment")->as_string().empty());
    // The first answer used the stall up, so asking again gives null. A caller that needs it must
    // keep the first reply.
    EXPECT_NE(send(json_call("observability_get_diagnostics_state")).data.find(R"("pendingStall":null)"),
              std::string::npos);

    // The stream is a temporary that closes at the end of this statement, so the broken text is on
    // disk before the next command reads it. A damaged file is reported as an error and not taken
    // for a missing one.
    std::ofstream(folder() + "/observability-heartbeat.json") << "{";
    const std::string broken = message_of(send(json_call("observability_get_diagnostics_state")));
    EXPECT_EQ(broken.rfind("failed to parse heartbeat state: ", 0), 0u) << broken;
}

TEST_F(ObservabilityCommandsTest, SystemInformationDescribesThisMachine) {
    IpcReply info = send(json_call("observability_get_system_info"));
    ASSERT_TRUE(info.ok) << info.data;
    auto value = json::parse(info.data);
    ASSERT_TRUE(value);
    std::vector<std::string> keys;
    for (const auto& [key, v] : value->members()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"architecture", "availableMemoryBytes", "memoryBytes", "model", "os", "osVersion", "processor"}));
    EXPECT_EQ(value->find("os")->as_string(), "Linux");
    // Position 1 is directly after the opening brace, so the key comes first in the text as sent,
    // whatever order the parsed value lists its members in.
    EXPECT_EQ(info.data.find(R"("architecture":)"), 1u);
}

}  // namespace
}  // namespace tillerwise::shell
