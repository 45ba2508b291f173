#include "json/value.hpp"
#include "observability/debug_log.hpp"
#include "observability/observability.hpp"
#include "observability/redaction.hpp"
#include "observability/registry.hpp"
#include "observability/seams.hpp"
#include "observability/sentry.hpp"
#include "observability/settings.hpp"
#include "observability/system_info.hpp"
#include "platform/files/files.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace tillerwise::shell::observability {
namespace {

using testing::ScopedHome;
using testing::TempFolder;

std::string read_file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string repo_file(const std::string& relative) {
    return read_file_text(std::string(TW_SOURCE_DIR) + "/" + relative);
}

// Every test starts with consent off and the real clock.
struct ObservabilityTest : ::testing::Test {
    TempFolder dir;
    Folder folder{dir.path + "/observability"};
    std::string log_path() const { return *folder + "/observability-debug.log"; }
    std::string heartbeat_path() const { return *folder + "/observability-heartbeat.json"; }
    void TearDown() override {
        seams().clock_ms = nullptr;
        seams().inside_append = nullptr;
        state().reporting_consent.store(false);
    }
};

// ---- redaction -------------------------------------------------------------------------------

TEST(RedactionTest, LogTokensHideCoordinatesPathsAndFiles) {
    ScopedHome home("/home/sailor");
    const std::pair<std::string, std::string> cases[] = {
        {"LAT=52.1", "lat=[coord]"},
        {"latitude=", "latitude=[coord]"},
        {"Longitude=-3.2", "longitude=[coord]"},
        {"lateral=3", "lateral=3"},
        {"x/home/sailorx", "[path]"},
        {"sailor's", "sailor's"},
        {"a\\b", "[path]"},
        {"/tmp", "[path]"},
        {"race.CSV", "[file]"},
        {"\"race.csv\"", "[file]"},
        {"race.csv,", "race.csv,"},
        {"'log.sw2'x", "[file]"},
        {"track.vkx", "[file]"},
        {"track.vtk", "[file]"},
        {"bell\x07" "ed", "belled"},
        {"\xc2\x85" "x", "x"},  // U+0085 is a C1 control
    };
    for (const auto& [token, expected] : cases) {
        EXPECT_EQ(sanitize_log_token(token, "/home/sailor"), expected) << token;
    }
    EXPECT_EQ(sanitize_log_text("  open  /home/sailor/a.csv\tat lat=1 \n race.gpx done "),
              "open [path] at lat=[coord] [file] done");
}

TEST(RedactionTest, LogTextIsCutAtSevenHundredCharactersAndTrimmed) {
    std::string words;
    for (int i = 0; i < 800; ++i) words += "a ";
    EXPECT_EQ(sanitize_log_text(words).size(), 699u);
    std::string wide;
    for (int i = 0; i < 800; ++i) wide += "\xc3\xa9";  // one token of 800 two-byte characters
    EXPECT_EQ(sanitize_log_text(wide).size(), 1400u);
    ScopedHome unset("");
    EXPECT_EQ(sanitize_log_text("plain words"), "plain words");
}

TEST(RedactionTest, SummaryTokensKeepOnlyPolicyWords) {
    const std::vector<std::string> words = policy_words();
    ASSERT_EQ(words.size(), 498u);
    EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
    EXPECT_NE(std::find(words.begin(), words.end(), "cpp"), words.end());
    const std::pair<std::string, std::string> cases[] = {
        {"CSV:", "csv"}, {"(parse)", "parse"}, {"12", "redacted"}, {"index_out_of_bounds", "redacted"},
        {"sailor", "redacted"}, {"::", "redacted"}, {"r\xc3\xa9sum\xc3\xa9", "redacted"}, {"Failed!", "failed"},
    };
    for (const auto& [token, expected] : cases) EXPECT_EQ(redact_summary_token(token, words), expected) << token;
}

Exception sample_exception(std::size_t frames) {
    Exception e;
    e.type = "std::runtime_error";
    e.value = "Failed to parse CSV: row 12";
    e.module = "libfoo";
    e.thread_id = 7;
    e.mechanism = "signalhandler";
    e.raw_stacktrace = Stacktrace{};
    Stacktrace s;
    for (std::size_t i = 0; i < frames; ++i) {
        Frame f;
        f.function = i % 2 == 0 ? "tillerwise::shell::step" + std::to_string(i) + "(int)" : "std::__invoke_impl";
        f.filename = "/home/sailor/src/a.cpp";
        f.lineno = static_cast<uint32_t>(i + 1);
        f.colno = 3;
        f.in_app = i % 2 == 0;
        f.vars = {{"path", "/home/sailor"}};
        f.instruction_addr = 0x1000 + i;
        f.context_line = "secret";
        s.frames.push_back(f);
    }
    s.registers = {{"rip", 0x1234}};
    e.stacktrace = s;
    return e;
}

TEST(RedactionTest, ExceptionKeepsPolicyWordsAndTheLastSixtyFourOwnFrames) {
    const Exception r = redact_exception(sample_exception(100));
    EXPECT_EQ(r.type, "NativePanic");
    EXPECT_EQ(r.value, "failed to parse csv row redacted");
    EXPECT_FALSE(r.module || r.thread_id || r.mechanism || r.raw_stacktrace);
    ASSERT_TRUE(r.stacktrace);
    ASSERT_EQ(r.stacktrace->frames.size(), 64u);
    EXPECT_TRUE(r.stacktrace->registers.empty());
    const Frame& first = r.stacktrace->frames.front();  // frame 36 of 100, oldest kept
    EXPECT_EQ(first.lineno, 37u);
    EXPECT_EQ(first.function, "tillerwise::shell::step36(int)");
    const Frame& other = r.stacktrace->frames[1];
    EXPECT_EQ(other.lineno, 38u);
    EXPECT_EQ(other.colno, 3u);
    EXPECT_FALSE(other.function);
    EXPECT_EQ(other.in_app, false);
    EXPECT_FALSE(first.filename || first.instruction_addr || first.context_line);
    EXPECT_TRUE(first.vars.empty());
    EXPECT_EQ(r.stacktrace->frames.back().lineno, 100u);
    EXPECT_EQ(redact_exception(r), r);

    Exception odd;
    odd.value = std::string(80, 'a') + " " + std::string("b");
    Frame weird;
    weird.function = "tillerwise::f(char const*)'";  // a quote is not a function-name character
    Frame long_name;
    long_name.function = "tillerwise::" + std::string(501, 'x');
    odd.stacktrace = Stacktrace{{weird, long_name}, {}};
    const Exception o = redact_exception(odd);
    EXPECT_EQ(o.value, "redacted redacted");
    EXPECT_FALSE(o.stacktrace->frames[0].function);
    EXPECT_FALSE(o.stacktrace->frames[1].function);
    std::string many;
    for (int i = 0; i < 100; ++i) many += "row ";
    EXPECT_EQ(redact_exception(Exception{"", many}).value->size(), 72u * 4 - 1);
    EXPECT_FALSE(redact_exception(Exception{}).value);
}

// ---- registry and filter ---------------------------------------------------------------------

TEST(RegistryTest, ThePageCopiesEqualTheEmbeddedDocumentAndParse) {
    const std::string document(reliability_registry_document());
    EXPECT_EQ(repo_file("assets/js/shared/contracts/remote-reliability-registry-v1.json"), document);
    EXPECT_EQ(repo_file("src/observability/documents/remote-reliability-registry-v1.json"), document);
    auto parsed = core::json::parse(document);
    ASSERT_TRUE(parsed);
    const ReliabilityRegistry& r = reliability_registry();
    auto has = [](const std::vector<std::string>& list, std::string_view v) {
        return std::find(list.begin(), list.end(), v) != list.end();
    };
    EXPECT_TRUE(has(r.crash_kinds, kNativePanicCrashKind));
    EXPECT_TRUE(has(r.event_rules.at("app_crashed").crash_kinds, kNativePanicCrashKind));
    EXPECT_TRUE(has(r.platforms, "linux"));
    EXPECT_TRUE(has(r.architectures, build_architecture()));
    // The page module carries the same policy words.
    const std::string module = repo_file("assets/js/shared/contracts/diagnostic-detail-policy-v1.mjs");
    EXPECT_NE(module.find("\"cpp\""), std::string::npos);
    const std::string page = repo_file("assets/js/runtime/remote-reliability-registry-v1.js");
    EXPECT_NE(page.find("\"native_panic\""), std::string::npos);
}

TEST(RegistryTest, EventsAreAllowedOnlyByTheirRule) {
    EXPECT_TRUE(is_reliability_event_allowed("app_crashed", "NATIVE_PANIC"));
    EXPECT_FALSE(is_reliability_event_allowed("operation_failed", "NATIVE_PANIC"));
    EXPECT_FALSE(is_reliability_event_allowed("app_crashed", "native_panic"));
    EXPECT_FALSE(is_reliability_event_allowed("unknown", "NATIVE_PANIC"));
    // A registry whose rule no longer lists the code stops crash capture.
    std::string document(reliability_registry_document());
    const std::string rule = R"("JS_UNHANDLED_REJECTION",
        "NATIVE_PANIC")";
    ReliabilityRegistry r = reliability_registry();
    auto& codes = r.event_rules.at("app_crashed").error_codes;
    codes.erase(std::find(codes.begin(), codes.end(), "NATIVE_PANIC"));
    EXPECT_FALSE(is_reliability_event_allowed(r, "app_crashed", "NATIVE_PANIC"));
    r = reliability_registry();
    r.redaction_version = 2;
    EXPECT_FALSE(is_reliability_event_allowed(r, "app_crashed", "NATIVE_PANIC"));
    EXPECT_FALSE(parse_reliability_registry(R"({"eventContractName":"x"})"));
}

Event crash_like() {
    Event e;
    e.event_id = "0123456789abcdef0123456789abcdef";
    e.level = "fatal";
    e.timestamp = 1700000000.5;
    e.message = "whatever";
    e.platform = "c";
    e.logger = "root";
    e.server_name = "boat.local";
    e.release = "other";
    e.tags = {{"tw_contract", "TillerwiseRemoteReliabilityEvent/v1"}, {"tw_redaction_version", "1"},
              {"tw_event", "app_crashed"}, {"tw_platform", "linux"}, {"tw_os", "linux"}, {"tw_arch", "x86_64"},
              {"tw_operation", "startup"}, {"tw_stage", "runtime"}, {"tw_outcome", "crashed"},
              {"tw_error_code", "NATIVE_PANIC"}, {"tw_crash_kind", "native_panic"},
              {"tw_duration_bucket", "not_measured"}, {"tw_count_bucket", "one"}, {"user_tag", "x"}};
    e.exceptions = {sample_exception(3), sample_exception(1)};
    e.other = {{"breadcrumbs", core::json::Value::array()}, {"user", core::json::Value::string("me")}};
    return e;
}

TEST_F(ObservabilityTest, TheFilterRebuildsARegisteredEventFromScratch) {
    state().reporting_consent.store(true);
    auto out = filter_outgoing_event(crash_like());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->event_id, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(out->level, "fatal");
    EXPECT_EQ(out->timestamp, 1700000000.5);
    EXPECT_EQ(out->message, "app_crashed");
    EXPECT_EQ(out->platform, "native");
    EXPECT_EQ(out->release, build_release());
    EXPECT_EQ(out->dist, build_distribution());
    EXPECT_EQ(out->environment, build_environment());
    EXPECT_FALSE(out->logger || out->server_name);
    EXPECT_TRUE(out->other.empty());
    EXPECT_EQ(out->tags.size(), 13u);
    EXPECT_EQ(out->tags.count("user_tag"), 0u);
    EXPECT_EQ(out->fingerprint, (std::vector<std::string>{"app_crashed", "NATIVE_PANIC"}));
    ASSERT_EQ(out->exceptions.size(), 1u);
    EXPECT_EQ(out->exceptions[0], redact_exception(sample_exception(3)));

    // A stall event leaves without its exception.
    Event stall = crash_like();
    stall.level = "warning";
    stall.tags["tw_event"] = "app_stall_detected";
    stall.tags["tw_error_code"] = "STARTUP_STALL_DETECTED";
    stall.tags["tw_outcome"] = "stalled";
    stall.tags["tw_crash_kind"] = "suspected_stall";
    stall.tags["tw_stage"] = "heartbeat";
    auto kept = filter_outgoing_event(stall);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->exceptions.empty());
    EXPECT_EQ(kept->message, "app_stall_detected");
}

TEST_F(ObservabilityTest, TheFilterDropsWhatTheRegistryDoesNotAllow) {
    state().reporting_consent.store(true);
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"tw_redaction_version", "01"},
        {"tw_contract", "TillerwiseRemoteReliabilityEvent"},
        {"tw_outcome", "failed"},
        {"tw_crash_kind", "suspected_stall"},
        {"tw_platform", "beos"},
        {"tw_os", "Linux"},
        {"tw_arch", "mips"},
        {"tw_operation", "sailing"},
        {"tw_stage", "late"},
        {"tw_duration_bucket", "long"},
        {"tw_count_bucket", "many"},
        {"tw_event", "operation_failed"},
        {"tw_error_code", "OPERATION_RECOVERED"},
    };
    for (const auto& [key, value] : changes) {
        Event e = crash_like();
        e.tags[key] = value;
        EXPECT_FALSE(filter_outgoing_event(e)) << key << "=" << value;
        e = crash_like();
        e.tags.erase(key);
        EXPECT_FALSE(filter_outgoing_event(e)) << "without " << key;
    }
    EXPECT_FALSE(filter_outgoing_event(Event{}));
    state().reporting_consent.store(false);
    EXPECT_FALSE(filter_outgoing_event(crash_like()));
}

// ---- consent switch --------------------------------------------------------------------------

TEST_F(ObservabilityTest, SwitchingOnCreatesOneClientThatLaterSwitchesReuse) {
    State& s = state();
    const std::string previous_endpoint = s.endpoint;
    s.endpoint = " \t ";
    auto blank = enable_reporting(folder, true);
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->sentry_configured || blank->sentry_active);
    EXPECT_FALSE(s.client);

    s.endpoint = "https://0123456789abcdef0123456789abcdef@ingest.example.invalid/1";
    const uint64_t generation = s.consent_generation.load();
    auto on = enable_reporting(folder, true);
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->enabled && on->sentry_configured && on->sentry_active);
    const std::shared_ptr<Client> client = s.client;
    ASSERT_TRUE(client);
    EXPECT_TRUE(enable_reporting(folder, true));
    auto off = enable_reporting(folder, false);
    EXPECT_FALSE(off->enabled || off->sentry_active);
    EXPECT_TRUE(off->sentry_configured);
    auto again = enable_reporting(folder, true);
    EXPECT_TRUE(again->sentry_active);
    EXPECT_EQ(s.client, client);
    EXPECT_EQ(s.consent_generation.load(), generation + 4);
    const std::string log = read_file_text(log_path());
    EXPECT_EQ(log.find("sentry_init ok=1"), log.rfind("sentry_init ok=1"));
    EXPECT_NE(log.find(" DEBUG enabled=0 source=frontend_toggle\n"), std::string::npos);

    // A failing log append becomes the switch's error; the flags keep their new values.
    auto failed = enable_reporting(Folder(core::err("no data folder")), false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no data folder");
    EXPECT_FALSE(s.reporting_consent.load() || s.reporting_active.load());
    s.endpoint = previous_endpoint;
}

// ---- settings, DSN and envelope --------------------------------------------------------------

TEST(SettingsTest, EmptySettingsFallBackAndTheThresholdIsRead) {
    EXPECT_EQ(setting_or(" \t", kFallbackRelease), "tillerwise-beta@1.0.39+dev");
    EXPECT_EQ(setting_or("", kFallbackEnvironment), "development");
    EXPECT_EQ(setting_or(" beta ", kFallbackEnvironment), "beta");
    const std::pair<std::string, int64_t> thresholds[] = {
        {"60000", 60000}, {" +90000 ", 90000}, {"-5", 15000}, {"100", 15000}, {"", 60000},
        {"+", 60000},     {"-", 60000},        {"6e4", 60000}, {"+-5", 60000}, {"99999999999999999999", 60000},
    };
    for (const auto& [text, expected] : thresholds) EXPECT_EQ(stall_threshold_ms(text), expected) << text;
    EXPECT_EQ(build_stall_threshold_ms(), 60000);
}

TEST(SentryProtocolTest, TheDsnGivesTheEnvelopeAddressAndAuthentication) {
    auto dsn = parse_dsn("https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/4501");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(envelope_url(*dsn), "https://o1.ingest.example.io/api/4501/envelope/");
    EXPECT_EQ(auth_header(*dsn, kClientIdentity),
              "Sentry sentry_version=7, sentry_client=tillerwise-native/1.0, "
              "sentry_key=0123456789abcdef0123456789abcdef");
    auto local = parse_dsn("http://key:secret@127.0.0.1:9000/base/7");
    ASSERT_TRUE(local);
    EXPECT_EQ(envelope_url(*local), "http://127.0.0.1:9000/base/api/7/envelope/");
    EXPECT_EQ(local->public_key, "key");
    for (const char* bad : {"", "not a url", "http://key@example.com/1", "https://example.com/1",
                            "https://key@example.com/", "ftp://key@example.com/1"}) {
        EXPECT_FALSE(parse_dsn(bad)) << bad;
    }

    Envelope envelope{"abc", R"({"event_id":"abc"})"};
    const std::string bytes = serialize_envelope(envelope, *dsn);
    std::istringstream lines(bytes);
    std::string header, item, payload;
    std::getline(lines, header);
    std::getline(lines, item);
    std::getline(lines, payload);
    auto h = core::json::parse(header);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->find("event_id")->as_string(), "abc");
    EXPECT_EQ(h->find("dsn")->as_string(), dsn->text);
    auto i = core::json::parse(item);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->find("type")->as_string(), "event");
    EXPECT_EQ(i->find("length")->as_unsigned(), envelope.event_json.size());
    EXPECT_EQ(payload, envelope.event_json);
    EXPECT_EQ(bytes.back(), '\n');
}

// ---- debug log and heartbeat -----------------------------------------------------------------

TEST_F(ObservabilityTest, DebugLogLinesCarryTimeLevelAndSanitisedText) {
    seams().clock_ms = [] { return int64_t{1700000000123}; };
    const std::pair<std::string, std::string> levels[] = {
        {" warning ", "WARN"}, {"WARN", "WARN"}, {"trace", "DEBUG"}, {"fatal", "ERROR"},
        {"Error", "ERROR"},    {"info", "INFO"}, {"", "DEBUG"},
    };
    std::string expected;
    for (const auto& [level, normal] : levels) {
        ASSERT_TRUE(append_debug_log(folder, level, "saved /tmp/x.csv"));
        expected += "1700000000123 " + normal + " saved [path]\n";
    }
    EXPECT_EQ(read_file_text(log_path()), expected);
    EXPECT_FALSE(append_debug_log(Folder(core::err("no home")), "INFO", "x"));
}

// Above the limit the log keeps the whole lines of its last 600,000 bytes: a line that begins
// before them goes whole, one that begins exactly at their start stays, and a tail without a
// line start keeps nothing.
TEST_F(ObservabilityTest, TheLogIsCutAtALineWithinItsLastBytesOnlyAboveTheLimit) {
    seams().clock_ms = [] { return int64_t{5}; };
    const auto lines = [](uint64_t size, uint64_t line) {
        std::string content;
        for (uint64_t n = 0; content.size() < size; ++n) {
            std::string l = std::to_string(n) + " DEBUG ";
            l.resize(std::min<uint64_t>(line, size - content.size()) - 1, 'x');
            content += l + "\n";
        }
        return content;
    };
    const struct {
        uint64_t size, line;
        uint64_t kept;  // bytes of the old content kept
    } cases[] = {
        {kDebugLogLimitBytes, 100, kDebugLogLimitBytes},
        {kDebugLogLimitBytes + 1, 100, kDebugLogKeptBytes - 99},  // cut inside a line: the next one
        {kDebugLogLimitBytes + 100, 100, kDebugLogKeptBytes},     // cut at a line start
        {kDebugLogLimitBytes + 1, kDebugLogLimitBytes + 1, 0},    // one line, longer than what is kept
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(*folder);
        const std::string content = lines(c.size, c.line);
        ASSERT_EQ(content.size(), c.size);
        std::ofstream(log_path(), std::ios::binary) << content;
        ASSERT_TRUE(append_debug_log(folder, "INFO", "next"));
        const std::string after = read_file_text(log_path());
        EXPECT_EQ(after, content.substr(c.size - c.kept) + "5 INFO next\n") << c.size << " " << c.line;
    }
}

// Temporary files of replacements that a killed run left behind go at the first write of a
// run; one that a live write holds stays.
TEST_F(ObservabilityTest, TheFirstWriteOfARunSweepsTemporaryFilesOfKilledWrites) {
    std::filesystem::create_directories(*folder);
    for (const char* left : {"observability-heartbeat.json.tmp-4242", "observability-heartbeat.json.tmp-4242-0",
                             "observability-debug.log.tmp-17-3"}) {
        std::ofstream(*folder + "/" + left) << "{";
    }
    std::ofstream(*folder + "/notes.tmp-1") << "kept";
    const int live = platform::create_owned_temp_file(*folder + "/observability-heartbeat.json.tmp-1-1", 0644);
    ASSERT_GE(live, 0);
    ASSERT_TRUE(record_heartbeat(folder, HeartbeatPayload{}));
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(*folder)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"notes.tmp-1", "observability-heartbeat.json",
                                               "observability-heartbeat.json.tmp-1-1"}));
    ::close(live);
    EXPECT_TRUE(parse_heartbeat_state(read_file_text(heartbeat_path())));
}

TEST_F(ObservabilityTest, HeartbeatsAndMarkersWriteTheState) {
    seams().clock_ms = [] { return int64_t{1000}; };
    ASSERT_TRUE(record_heartbeat(folder, HeartbeatPayload{}));
    EXPECT_EQ(read_file_text(heartbeat_path()),
              "{\n  \"running\": true,\n  \"timestampMs\": 1000,\n  \"operation\": \"idle\",\n  \"release\": \"" +
                  build_release() + "\",\n  \"route\": \"main\",\n  \"reason\": \"heartbeat\",\n  \"reportedAtMs\": null\n}");
    ASSERT_TRUE(record_heartbeat(folder, HeartbeatPayload{-5, "open /home/x.csv", "r1", "table"}));
    auto state1 = parse_heartbeat_state(read_file_text(heartbeat_path()));
    ASSERT_TRUE(state1);
    EXPECT_EQ(state1->timestamp_ms, -5);
    EXPECT_EQ(state1->operation, "open [path]");
    EXPECT_EQ(state1->route, "table");

    ASSERT_TRUE(record_stall_marker(folder, StallMarkerPayload{77, "quit", "close", "shutdown"}));
    auto down = parse_heartbeat_state(read_file_text(heartbeat_path()));
    ASSERT_TRUE(down);
    EXPECT_FALSE(down->running);
    EXPECT_EQ(down->reported_at_ms, 77);
    EXPECT_EQ(down->reason, "quit");
    EXPECT_EQ(down->route, "main");
    ASSERT_TRUE(record_stall_marker(folder, StallMarkerPayload{78, std::nullopt, std::nullopt, "Shutdown"}));
    auto marked = parse_heartbeat_state(read_file_text(heartbeat_path()));
    EXPECT_TRUE(marked->running);
    EXPECT_FALSE(marked->reported_at_ms);
    EXPECT_EQ(marked->operation, "unknown");
    EXPECT_EQ(read_file_text(log_path()),
              "1000 DEBUG stall_marker state=shutdown reason=quit operation=close\n"
              "1000 WARN stall_marker state=Shutdown reason=unknown operation=unknown\n");
}

TEST_F(ObservabilityTest, AStallIsFoundFromTheThresholdOnAndReportedOnce) {
    int64_t now = 0;
    seams().clock_ms = [&now] { return now; };
    EXPECT_FALSE(*read_pending_stall(folder));  // no file
    ASSERT_TRUE(record_heartbeat(folder, HeartbeatPayload{1000, "import", std::nullopt, std::nullopt}));
    now = 1000 + 59999;
    EXPECT_FALSE(*read_pending_stall(folder));
    now = 1000 + 60000;
    auto found = read_pending_stall(folder);
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ(pending_stall_json(**found),
              R"({"ageMs":60000,"operation":"import","reason":"heartbeat","release":")" + build_release() +
                  R"(","route":"main","timestampMs":1000})");
    EXPECT_EQ(parse_heartbeat_state(read_file_text(heartbeat_path()))->reported_at_ms, 61000);
    EXPECT_FALSE(*read_pending_stall(folder));
    EXPECT_EQ(read_file_text(log_path()), "61000 WARN pending_stall ageMs=60000 operation=import\n");

    // A shut-down run is no stall; a future heartbeat gives a negative age.
    ASSERT_TRUE(record_stall_marker(folder, StallMarkerPayload{0, std::nullopt, std::nullopt, "shutdown"}));
    EXPECT_FALSE(*read_pending_stall(folder));
    ASSERT_TRUE(record_heartbeat(folder, HeartbeatPayload{now + 1, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_FALSE(*read_pending_stall(folder));
}

TEST_F(ObservabilityTest, ABrokenHeartbeatFileFailsTheCheck) {
    std::filesystem::create_directories(*folder);
    const char* bodies[] = {
        R"({"running":true,"timestampMs":1,"operation":"a","release":"b","reason":"c"})",  // no route
        R"({"running":true,"timestampMs":1,)",
        "",
    };
    for (const char* body : bodies) {
        std::ofstream(heartbeat_path(), std::ios::binary) << body;
        auto result = read_pending_stall(folder);
        ASSERT_FALSE(result) << body;
        EXPECT_EQ(result.error().rfind("failed to parse heartbeat state: ", 0), 0u) << result.error();
    }
    std::ofstream(heartbeat_path(), std::ios::binary)
        << R"({"running":true,"timestampMs":1,"operation":"a","release":"b","route":"r","reason":"c","extra":1})";
    seams().clock_ms = [] { return int64_t{2}; };
    EXPECT_TRUE(read_pending_stall(folder));
}

// ---- system information ----------------------------------------------------------------------

TEST(SystemInfoTest, ValuesComeFromTheLinuxSourcesOrAreNull) {
    TempFolder root;
    std::filesystem::create_directories(root.path + "/etc");
    std::filesystem::create_directories(root.path + "/proc");
    std::filesystem::create_directories(root.path + "/sys/devices/virtual/dmi/id");
    root.file("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
    root.file("sys/devices/virtual/dmi/id/product_name", "ThinkPad X1\n");
    root.file("proc/cpuinfo", "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i7\nflags\t: fpu\n\n"
                              "processor\t: 1\nmodel name\t: other\n");
    root.file("proc/meminfo", "MemTotal:       16318256 kB\nMemFree: 1 kB\nMemAvailable:    8159128 kB\n");
    EXPECT_EQ(system_info_json(local_system_info(root.path)),
              R"({"architecture":")" + std::string(build_architecture()) +
                  R"(","availableMemoryBytes":8354947072,"memoryBytes":16709894144,"model":"ThinkPad X1","os":"Linux","osVersion":"12",)"
                  R"("processor":"Intel(R) Core(TM) i7"})");

    root.file("sys/devices/virtual/dmi/id/product_name", std::string(257, 'x'));
    root.file("proc/meminfo", "MemTotal: lots kB\nMemAvailable: -3 kB\n");
    root.file("proc/cpuinfo", "model name\t: \xff\xfe\n");
    root.file("etc/os-release", "NAME=x\n");
    const SystemInfo odd = local_system_info(root.path);
    EXPECT_FALSE(odd.model || odd.memory_bytes || odd.available_memory_bytes || odd.processor || odd.os_version);

    TempFolder empty;
    EXPECT_EQ(system_info_json(local_system_info(empty.path)),
              R"({"architecture":")" + std::string(build_architecture()) +
                  R"(","availableMemoryBytes":null,"memoryBytes":null,"model":null,"os":"Linux","osVersion":null,"processor":null})");
}

}  // namespace
}  // namespace tillerwise::shell::observability
