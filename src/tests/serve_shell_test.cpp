#include "lib/app_context.hpp"
#include "lib/ipc_dispatch.hpp"
#include "platform/app.hpp"
#include "platform/serve/serve_shell.hpp"
#include "test_app.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

namespace tillerwise::shell::platform {
namespace {

// The program's registration point, with the commands of the tests.
bool test_commands(App& app, IpcCall& call, IpcResponder& responder) {
    if (call.command == "test_echo") {
        std::string reversed(call.body.data.rbegin(), call.body.data.rend());
        const std::string* note = call.header("x-test-note");
        if (call.body.kind != IpcBody::Kind::raw || note == nullptr) {
            responder.reject_message("raw body and note expected");
        } else {
            responder.resolve_bytes(reversed + *note);
        }
        return true;
    }
    if (call.command == "test_json") {
        responder.resolve_json(call.body.data);
        return true;
    }
    if (call.command == "test_emit") {
        app.emit_all("test:ping", "{\"n\":1}");
        responder.resolve_json("null");
        return true;
    }
    if (call.command == "test_later") {
        auto shared = std::make_shared<IpcResponder>(std::move(responder));
        std::thread([shared] { shared->resolve_json("\"late\""); }).detach();
        return true;
    }
    return false;
}

struct ServeFixture : ::testing::Test {
    ServeFixture() {
        AppBuilder builder;
        builder.service(Service::process);
        builder.invoke_handler(test_commands);
        ServeShell::Options options;
        options.port = 0;
        options.announce = announce = std::tmpfile();
        auto backend = std::make_unique<ServeShell>(options);
        serve = backend.get();
        auto built = builder.build(build_application_context(&testing::test_assets()), std::move(backend));
        EXPECT_TRUE(built);
        app = std::move(built).value();
        loop = std::thread([this] { status = app->run(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", serve->port());
        client->set_read_timeout(30, 0);
        // The server answers once its loop runs.
        for (int i = 0; i < 600 && !client->Get("/asset-version.txt"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~ServeFixture() override {
        app->backend().exit(0);
        loop.join();
        std::fclose(announce);
    }
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + serve->token()}, {"x-tillerwise-ipc", "1"}}; }
    std::string first_line() {
        std::rewind(announce);
        char line[256] = {};
        return std::fgets(line, sizeof line, announce) ? line : "";
    }

    testing::TempFolder home_folder;
    testing::ScopedHome home{home_folder.path};
    std::FILE* announce = nullptr;
    ServeShell* serve = nullptr;
    std::unique_ptr<App> app;
    std::thread loop;
    int status = -1;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(ServeFixture, AnnouncesItsAddressWithAFreshToken) {
    EXPECT_EQ(first_line(), "Tillerwise serving at http://127.0.0.1:" + std::to_string(serve->port()) + "/#token=" +
                                serve->token() + "\n");
    EXPECT_EQ(serve->token().size(), 64u);  // 256 bits
}

TEST_F(ServeFixture, RefusesOtherHostsAndCallsWithoutTheToken) {
    auto foreign = client->Get("/asset-version.txt", {{"Host", "evil.example:80"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    auto localhost = client->Get("/asset-version.txt", {{"Host", "localhost:" + std::to_string(serve->port())}});
    EXPECT_EQ(localhost->status, 403);
    auto rebound = client->Post("/ipc/test_json", {{"Host", "evil.example"}, {"Authorization", "Bearer " + serve->token()}},
                                "{}", "application/json");
    EXPECT_EQ(rebound->status, 403);

    for (const httplib::Headers& headers :
         {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer wrong"}},
          httplib::Headers{{"Authorization", serve->token()}}, httplib::Headers{{"Authorization", "Bearer " + serve->token() + "x"}}}) {
        auto r = client->Post("/ipc/test_json", headers, "{}", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
        EXPECT_FALSE(r->has_header("Set-Cookie"));
        auto events = client->Get("/events", headers);
        EXPECT_EQ(events->status, 403);
    }
    EXPECT_EQ(client->Post("/elsewhere", auth(), "{}", "application/json")->status, 403);
    EXPECT_EQ(client->Delete("/ipc/test_json", auth())->status, 403);
}

TEST_F(ServeFixture, CommandsRoundTripJsonAndRawBytes) {
    auto json = client->Post("/ipc/test_json", auth(), R"({"text":"h\u00e9llo"})", "application/json");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->status, 200);
    EXPECT_EQ(json->body, R"({"text":"h\u00e9llo"})");
    EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
    const std::string cookie = json->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

    httplib::Headers headers = auth();
    headers.emplace("x-test-note", "!");
    auto raw = client->Post("/ipc/test_echo", headers, std::string("\x00\x01\xFF", 3), "application/octet-stream");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, 200);
    EXPECT_EQ(raw->body, std::string("\xFF\x01\x00!", 4));
    EXPECT_EQ(raw->get_header_value("Content-Type"), "application/octet-stream");

    auto late = client->Post("/ipc/test_later", auth(), "{}", "application/json");
    EXPECT_EQ(late->body, "\"late\"");
    auto unknown = client->Post("/ipc/nothing_here", auth(), "{}", "application/json");
    EXPECT_EQ(unknown->status, 400);
    EXPECT_EQ(unknown->body, "\"Command nothing_here not found\"");
    auto version = client->Post("/ipc/shell%3Aapp.version", auth(), "{}", "application/json");
    EXPECT_EQ(version->body, "\"Tillerwise serve mode\"");
}

TEST_F(ServeFixture, PagesComeWithTheShimAndTheirPolicy) {
    auto root = client->Get("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 200);
    EXPECT_NE(root->body.find("<head><script src=\"/.tillerwise/transport-shim.js\"></script>"), std::string::npos);
    auto page = client->Get(testing::test_assets().entry_prefix() + "index.html");
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("'nonce-"), std::string::npos);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
    auto shim = client->Get("/.tillerwise/transport-shim.js");
    EXPECT_EQ(shim->status, 200);
    EXPECT_NE(shim->body.find("installTillerwiseShell"), std::string::npos);
    auto wasm = client->Get(testing::test_assets().entry_prefix() + "add.wasm");
    EXPECT_EQ(wasm->get_header_value("Content-Type"), "application/wasm");
}

TEST_F(ServeFixture, EventsReachTheStream) {
    std::string received;
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", serve->port());
        c.set_read_timeout(30, 0);
        c.Get("/events", auth(), [&](const char* data, size_t size) {
            received.append(data, size);
            if (received.find("test:ping") != std::string::npos) return false;
            // The stream is open: ask for an event.
            if (received.find('\n') != std::string::npos && received.size() < 4) {
                std::thread([this] { client->Post("/ipc/test_emit", auth(), "{}", "application/json"); }).detach();
            }
            return true;
        });
    });
    reader.join();
    EXPECT_NE(received.find("{\"event\":\"test:ping\",\"window\":\"main\",\"payload\":{\"n\":1}}\n"), std::string::npos);
}

TEST_F(ServeFixture, TheMediaRouteTakesTheSessionCookieAndAdmittedFilesOnly) {
    const std::string clip = home_folder.file("clip.mp4", "0123456789");
    app->access_scope().allow(clip);
    std::string url = "/asset/";
    for (char c : clip) url += c == '/' ? std::string("%2F") : std::string(1, c);
    EXPECT_EQ(client->Get(url)->status, 403);  // no cookie
    auto first = client->Post("/ipc/test_json", auth(), "{}", "application/json");
    const std::string set_cookie = first->get_header_value("Set-Cookie");
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    auto whole = client->Get(url, {{"Cookie", cookie}});
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, "0123456789");
    auto part = client->Get(url, {{"Cookie", cookie}, {"Range", "bytes=3-5"}});
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, "345");
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 3-5/10");
    EXPECT_EQ(client->Get(url, {{"Cookie", cookie}, {"Range", "bytes=20-"}})->status, 416);
    EXPECT_EQ(client->Get("/asset/%2Fetc%2Fhostname", {{"Cookie", cookie}})->status, 403);
    EXPECT_EQ(client->Get(url, {{"Cookie", "tw_session=forged"}})->status, 403);
}

}  // namespace
}  // namespace tillerwise::shell::platform
