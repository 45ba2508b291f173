#include "lib/app_context.hpp"
#include "lib/ipc_dispatch.hpp"
#include "platform/app/app.hpp"
#include "platform/files/files.hpp"
#include "platform/serve/http_front.hpp"
#include "platform/serve/ipc_socket.hpp"
#include "platform/serve/serve_shell.hpp"
#include "test_app.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tillerwise::shell::platform {
namespace {

// The call of "test_held", answered when the test lets it go.
std::mutex held_mutex;
std::shared_ptr<IpcResponder> held_call;
std::shared_ptr<const void> held_body;  // a spooled body's file, kept with the call

bool call_is_held() {
    std::lock_guard<std::mutex> lock(held_mutex);
    return held_call != nullptr;
}

void answer_held_call() {
    std::shared_ptr<IpcResponder> call;
    {
        std::lock_guard<std::mutex> lock(held_mutex);
        call = std::move(held_call);
        held_body.reset();
    }
    if (call) call->resolve_json("\"held\"");
}

// The program's registration point, with the commands of the tests.
bool test_commands(App& app, IpcCall& call, IpcResponder& responder) {
    if (call.command == "test_held") {
        std::lock_guard<std::mutex> lock(held_mutex);
        held_call = std::make_shared<IpcResponder>(std::move(responder));
        held_body = call.body.holder;
        return true;
    }
    if (call.command == "test_echo") {
        const std::string_view bytes = call.body.bytes();
        std::string reversed(bytes.rbegin(), bytes.rend());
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
    explicit ServeFixture(HttpLimits limits = {}, std::vector<std::string> spooled_commands = {}) {
        AppBuilder builder;
        builder.service(Service::process);
        builder.invoke_handler(test_commands);
        ServeShell::Options options;
        options.port = 0;
        options.announce = announce = std::tmpfile();
        options.limits = limits;
        options.spooled_commands = std::move(spooled_commands);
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
    std::string host() const { return "127.0.0.1:" + std::to_string(serve->port()); }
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
    // A raw body may come without the head of its byte envelope, which a header carries in Base64.
    httplib::Headers split = headers;
    split.emplace("X-Tillerwise-Envelope-Head", "AAH/");
    auto joined = client->Post("/ipc/test_echo", split, "cd", "application/octet-stream");
    EXPECT_EQ(joined->body, std::string("dc\xFF\x01\x00!", 6));
    split.find("X-Tillerwise-Envelope-Head")->second = "AAH";
    auto malformed = client->Post("/ipc/test_echo", split, "cd", "application/octet-stream");
    EXPECT_EQ(malformed->status, 400);
    EXPECT_EQ(malformed->body, "\"Malformed byte envelope head.\"");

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

// ---- raw connections --------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

int connect_to(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

void send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What arrives until `until` is in it, the peer closes or the time is up.
std::string receive_until(int fd, std::string_view until, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string out;
    const auto end = Clock::now() + limit;
    while (out.find(until) == std::string::npos && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Whether the server has closed the connection (what it sent before is read and dropped).
bool closed_by_server(int fd, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    const auto end = Clock::now() + wait;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) > 0) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
            continue;
        }
        return false;
    }
}

struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
        for (int fd : fds) ::close(fd);
    }
};

// A whole authorised call on a connection of its own: the time until its answer.
std::chrono::milliseconds timed_call(ServeFixture& f, std::string& answer) {
    const auto start = Clock::now();
    const int fd = connect_to(f.serve->port());
    send_text(fd, "POST /ipc/test_json HTTP/1.1\r\nHost: " + f.host() + "\r\nAuthorization: Bearer " + f.serve->token() +
                      "\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
    answer = receive_until(fd, "{\"a\":1}");
    ::close(fd);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Refusals come from the head alone: the body is never waited for, its declared length is
// checked against the limit, and what the client then sends is dropped.
TEST_F(ServeFixture, RefusesFromTheHeadWithoutReadingTheBody) {
    const std::string token = "Authorization: Bearer " + serve->token() + "\r\n";
    const std::string host_line = "Host: " + host() + "\r\n";
    const struct {
        std::string head;
        const char* status;
    } cases[] = {
        {"POST /ipc/test_json HTTP/1.1\r\n" + host_line + "Content-Length: 300000000\r\n\r\n", "403"},
        {"POST /ipc/test_json HTTP/1.1\r\n" + host_line + "Authorization: Bearer nope\r\nContent-Length: 9\r\n\r\n", "403"},
        {"POST /ipc/test_json HTTP/1.1\r\nHost: evil.example\r\n" + token + "Content-Length: 9\r\n\r\n", "403"},
        {"POST /ipc/test_json HTTP/1.1\r\n" + host_line + host_line + token + "Content-Length: 9\r\n\r\n", "403"},
        {"POST /ipc/test_json HTTP/1.1\r\n" + host_line + token + "Content-Length: 3000000000\r\n\r\n", "413"},
        {"POST /ipc/test_json HTTP/1.1\r\n" + host_line + token + "Transfer-Encoding: chunked\r\n\r\n", "411"},
        {"POST /ipc/test_json HTTP/1.1\r\n" + host_line + token + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\n" + host_line + "X-Big: " + std::string(40000, 'a') + "\r\n\r\n", "431"},
        {"GET / HTTP/2.0\r\n" + host_line + "\r\n", "505"},
        {"GET /events HTTP/1.1\r\n" + host_line + "\r\n", "403"},
    };
    for (const auto& c : cases) {
        const int fd = connect_to(serve->port());
        send_text(fd, c.head);
        const std::string answer = receive_until(fd, "\r\n\r\n");
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u) << c.head.substr(0, 80) << " -> " << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos);
        EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos);
        // The body that follows is dropped, and the connection then closed.
        send_text(fd, std::string(1 << 20, 'x'));
        EXPECT_TRUE(closed_by_server(fd, std::chrono::seconds(20)));
        ::close(fd);
    }
    // The same connection carries further authorised requests.
    const int fd = connect_to(serve->port());
    for (int i = 0; i < 3; ++i) {
        send_text(fd, "POST /ipc/test_json HTTP/1.1\r\n" + host_line + token + "Content-Length: 2\r\n\r\n[]");
        EXPECT_NE(receive_until(fd, "\r\n\r\n[]").find("HTTP/1.1 200 OK"), std::string::npos);
    }
    ::close(fd);
}

// Idle connections, trickled heads and more connections than the cap of unauthorised ones: an
// authorised call is answered while they are open (held beyond the cap while young), and once
// they are of age a new connection pushes the oldest out, the newest staying open.
TEST_F(ServeFixture, AnAuthorisedCallIsAnsweredWhileHostileConnectionsAreOpen) {
    Sockets idle, trickling, flood;
    for (int i = 0; i < 40; ++i) idle.fds.push_back(connect_to(serve->port()));
    for (int i = 0; i < 40; ++i) {
        trickling.fds.push_back(connect_to(serve->port()));
        send_text(trickling.fds.back(), "POST /ipc/test_json HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ");
    }
    std::atomic<bool> trickle{true};
    std::thread trickler([&] {
        for (int round = 0; round < 200 && trickle; ++round) {
            for (int fd : trickling.fds) send_text(fd, "a");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::string answer;
    const auto first = timed_call(*this, answer);
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
    for (int i = 0; i < 100; ++i) flood.fds.push_back(connect_to(serve->port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the grace time
    const auto second = timed_call(*this, answer);
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
    // Answered while they were open: the last connections opened are still open now.
    int open = 0;
    for (std::size_t i = flood.fds.size() - 40; i < flood.fds.size(); ++i) open += !closed_by_server(flood.fds[i]);
    EXPECT_EQ(open, 40);
    // The oldest unauthorised ones made room.
    int closed = 0;
    for (int fd : idle.fds) closed += closed_by_server(fd, std::chrono::milliseconds(100));
    EXPECT_EQ(closed, 40);
    trickle = false;
    trickler.join();
    RecordProperty("answer_ms_with_80_hostile", std::to_string(first.count()));
    RecordProperty("answer_ms_with_180_hostile_of_age", std::to_string(second.count()));
    EXPECT_LT(second.count(), 8000);  // far below the head time bound of 10 s
}

// Silent connections, more than the cap and all young (a grace time far longer than the test):
// a new connection does not wait behind them in the listen queue, and none of them is pushed out.
struct LongGrace : ServeFixture {
    static HttpLimits limits() {
        HttpLimits l;
        l.unauthorised_grace = std::chrono::hours(1);
        return l;
    }
    LongGrace() : ServeFixture(limits()) {}
};

TEST_F(LongGrace, ANewConnectionDoesNotWaitBehindSilentOnes) {
    Sockets silent;
    for (int i = 0; i < 300; ++i) silent.fds.push_back(connect_to(serve->port()));
    std::string answer;
    timed_call(*this, answer);
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
    int closed = 0;
    for (int fd : silent.fds) closed += closed_by_server(fd);
    EXPECT_EQ(closed, 0);
}

// Event streams hold no request worker: more streams than workers leave calls answered; a
// stream beyond the cap closes the oldest, and a stream whose client left is closed.
TEST_F(ServeFixture, EventStreamsHoldNoWorkerAndAreCapped) {
    auto open_stream = [this] {
        const int fd = connect_to(serve->port());
        send_text(fd, "GET /events HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + serve->token() + "\r\n\r\n");
        const std::string head = receive_until(fd, "\r\n\r\n1\r\n\n\r\n");
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
        return fd;
    };
    Sockets streams;
    for (int i = 0; i < 8; ++i) streams.fds.push_back(open_stream());
    std::string answer;
    const auto with_eight = timed_call(*this, answer);
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos);
    for (int fd : streams.fds) EXPECT_FALSE(closed_by_server(fd));

    // The clients of streams 4..7 leave; the server notices, so four new streams fit the cap
    // and the four oldest live ones stay.
    for (int i = 4; i < 8; ++i) ::close(streams.fds[static_cast<std::size_t>(i)]);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 4; i < 8; ++i) streams.fds[static_cast<std::size_t>(i)] = open_stream();
    for (int fd : streams.fds) EXPECT_FALSE(closed_by_server(fd, std::chrono::milliseconds(200)));

    // Four more: the four oldest are ended, with the last chunk, and calls are still answered.
    for (int i = 0; i < 4; ++i) streams.fds.push_back(open_stream());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(closed_by_server(streams.fds[static_cast<std::size_t>(i)], std::chrono::seconds(20)));
    const auto with_twelve = timed_call(*this, answer);
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos);
    for (std::size_t i = 4; i < streams.fds.size(); ++i) EXPECT_FALSE(closed_by_server(streams.fds[i]));

    // The live streams get the events.
    EXPECT_EQ(client->Post("/ipc/test_emit", auth(), "{}", "application/json")->status, 200);
    EXPECT_NE(receive_until(streams.fds.back(), "test:ping").find("\"event\":\"test:ping\""), std::string::npos);
    RecordProperty("answer_ms_with_8_streams", std::to_string(with_eight.count()));
    RecordProperty("answer_ms_with_12_streams", std::to_string(with_twelve.count()));
}

// Clients that stop reading a long media answer (paused videos) hold workers of their own:
// commands are still answered while they are open.
TEST_F(ServeFixture, SlowMediaReadersDelayNoCommand) {
    const std::string clip = home_folder.file("long.mp4");
    std::filesystem::resize_file(clip, std::uintmax_t{64} << 20);
    app->access_scope().allow(clip);
    std::string url = "/asset/";
    for (char c : clip) url += c == '/' ? std::string("%2F") : std::string(1, c);
    const std::string set_cookie = client->Post("/ipc/test_json", auth(), "{}", "application/json")->get_header_value("Set-Cookie");
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    Sockets readers;
    for (int i = 0; i < 12; ++i) {
        readers.fds.push_back(connect_to(serve->port()));
        send_text(readers.fds.back(), "GET " + url + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie + "\r\n\r\n");
    }
    // Eight of them hold the workers of requests without the token; which eight is the front's
    // order of reading their heads, so the first head of an answer may come on any of them.
    std::vector<pollfd> waiting;
    for (int fd : readers.fds) waiting.push_back(pollfd{fd, POLLIN, 0});
    ASSERT_GT(::poll(waiting.data(), waiting.size(), 20000), 0) << "no media reader was answered";
    const auto first = std::find_if(waiting.begin(), waiting.end(), [](const pollfd& p) { return p.revents != 0; });
    const std::string head = receive_until(first->fd, "\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u) << head;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // their answers fill the buffers
    std::string answer;
    const auto took = timed_call(*this, answer);
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
    for (int fd : readers.fds) EXPECT_FALSE(closed_by_server(fd));
    RecordProperty("answer_ms_with_12_stalled_media_readers", std::to_string(took.count()));
}

// Half-open clients (connected, silent, connecting again whenever the server closes them) and
// slow ones (a head trickled byte by byte), more than the front holds: every authorised call is
// answered, on new connections and kept-alive ones alike, because a client that presents its head
// is never the one pushed out.
struct UnderAttack : ServeFixture {
    static HttpLimits limits() {
        HttpLimits l;
        l.unauthorised_grace = std::chrono::milliseconds(100);
        return l;
    }
    UnderAttack() : ServeFixture(limits()) {}
};

TEST_F(UnderAttack, HalfOpenAndSlowClientsFailNoAuthorisedCall) {
    Sockets half_open, slow;
    for (int i = 0; i < 300; ++i) half_open.fds.push_back(connect_to(serve->port()));
    for (int i = 0; i < 100; ++i) {
        slow.fds.push_back(connect_to(serve->port()));
        send_text(slow.fds.back(), "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ");
    }
    std::atomic<bool> attacking{true};
    std::thread attackers([&] {
        while (attacking) {
            for (int fd : slow.fds) send_text(fd, "a");
            for (int& fd : half_open.fds) {
                char byte;
                if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
                    ::close(fd);
                    fd = connect_to(serve->port());
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::atomic<int> failed{0}, answered{0};
    std::vector<std::thread> callers;
    const std::string request = "POST /ipc/test_json HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
                                serve->token() + "\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
    const auto start = Clock::now();
    for (int c = 0; c < 8; ++c) {
        callers.emplace_back([&, c] {
            // Half the callers open a connection per call, the others keep theirs.
            const bool fresh = c % 2 == 0;
            int kept = -1;
            for (int i = 0; i < 25; ++i) {
                const int fd = fresh || kept < 0 ? connect_to(serve->port()) : kept;
                if (!fresh) kept = fd;
                send_text(fd, request);
                const std::string answer = receive_until(fd, "{\"a\":1}", std::chrono::seconds(30));
                const bool ok = answer.rfind("HTTP/1.1 200 OK", 0) == 0 && answer.find("{\"a\":1}") != std::string::npos;
                (ok ? answered : failed)++;
                if (fresh || !ok) {
                    ::close(fd);
                    kept = -1;
                }
            }
            if (kept >= 0) ::close(kept);
        });
    }
    for (std::thread& t : callers) t.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    attacking = false;
    attackers.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(answered.load(), 200);
    RecordProperty("ms_for_200_calls_beside_400_hostile", std::to_string(took.count()));
}

// The token's routes refuse a page of another site, even one that has the token; every answer,
// refusals included, forbids framing and type guessing, and a page's policy names no frame ancestor.
TEST_F(ServeFixture, ForeignOriginsAreRefusedAndAnswersForbidFraming) {
    httplib::Headers foreign = auth();
    foreign.emplace("Origin", "http://evil.example");
    EXPECT_EQ(client->Post("/ipc/test_json", foreign, "{}", "application/json")->status, 403);
    EXPECT_EQ(client->Get("/events", foreign)->status, 403);
    httplib::Headers own = auth();
    own.emplace("Origin", "http://" + host());
    auto call = client->Post("/ipc/test_json", own, "{}", "application/json");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, 200);
    auto page = client->Get(testing::test_assets().entry_prefix() + "index.html");
    ASSERT_TRUE(page);
    // Refusals too: from the head alone (no token, a foreign origin) and by the media route.
    auto without_token = client->Post("/ipc/test_json", "{}", "application/json");
    auto foreign_call = client->Post("/ipc/test_json", foreign, "{}", "application/json");
    auto no_cookie = client->Get("/asset/%2Fetc%2Fhostname");
    ASSERT_TRUE(without_token && foreign_call && no_cookie);
    for (const auto* answer : {&*call, &*page, &*without_token, &*foreign_call, &*no_cookie}) {
        EXPECT_EQ(answer->get_header_value("X-Frame-Options"), "SAMEORIGIN") << answer->status;
        EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff") << answer->status;
        EXPECT_EQ(answer->get_header_value("Referrer-Policy"), "strict-origin-when-cross-origin") << answer->status;
    }
    EXPECT_EQ(without_token->status, 403);
    EXPECT_EQ(no_cookie->status, 403);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'self'"), std::string::npos);
}

// The resident memory of this process, from /proc.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// An announced body takes memory as its bytes arrive, not when it is announced.
TEST_F(ServeFixture, AnAnnouncedBodyIsNotAllocatedAhead) {
    const std::size_t before = resident_bytes();
    Sockets announced;
    for (int i = 0; i < 4; ++i) {
        announced.fds.push_back(connect_to(serve->port()));
        send_text(announced.fds.back(), "POST /ipc/test_json HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
                                            serve->token() + "\r\nContent-Length: 1073741824\r\n\r\n{\"a\":");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t after = resident_bytes();
    EXPECT_LT(after, before + (std::size_t{64} << 20)) << before << " -> " << after;
    // A body that does come is whole.
    std::string answer;
    timed_call(*this, answer);
    EXPECT_NE(answer.find("{\"a\":1}"), std::string::npos);
}

// A body that arrives piece by piece is read into one room that never moves, with room left for
// an envelope's head put before it.
TEST(HttpBody, ArrivesIntoOneRoomThatNeverMoves) {
    const std::size_t length = (std::size_t{3} << 20) + 12345;
    std::string sent(length, '\0');
    for (std::size_t i = 0; i < length; ++i) sent[i] = static_cast<char>('a' + i % 23);
    std::string rest = sent.substr(0, 100);
    std::size_t given = rest.size();
    std::string body;
    std::set<const char*> rooms;
    const bool whole = read_http_body(rest, length, body, [&](char* into, std::size_t room) {
        rooms.insert(body.data());
        const std::size_t n = std::min({room, std::size_t{4096}, length - given});
        std::memcpy(into, sent.data() + given, n);
        given += n;
        return n;
    });
    ASSERT_TRUE(whole);
    EXPECT_EQ(body, sent);
    EXPECT_EQ(rooms.size(), 1u);
    EXPECT_TRUE(rest.empty());
    const char* room = body.data();
    body.insert(0, std::string(std::size_t{32} << 10, '{'));
    EXPECT_EQ(body.data(), room);
    EXPECT_EQ(body.compare(std::size_t{32} << 10, length, sent), 0);

    // A stream that ends before the body answers false.
    std::string none;
    std::string partial;
    EXPECT_FALSE(read_http_body(none, 1000, partial, [](char*, std::size_t) { return std::size_t{0}; }));
    EXPECT_TRUE(partial.empty());
}

TEST(BodyAdmission, HoldsLargeBodiesWithinTheBoundInTurn) {
    BodyAdmission admission(100, 10);
    std::shared_ptr<const void> small, a, b;
    ASSERT_TRUE(admission.admit(5, small));
    EXPECT_EQ(small, nullptr);  // below the minimum: not counted
    ASSERT_TRUE(admission.admit(60, a));
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(admission.held_bytes(), 60u);
    // 50 does not fit beside 60; 20 would, but waits its turn behind it.
    std::atomic<int> admitted{0};
    std::shared_ptr<const void> first, second;
    std::thread t1([&] {
        EXPECT_TRUE(admission.admit(50, first));
        admitted |= 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread t2([&] {
        EXPECT_TRUE(admission.admit(20, second));
        admitted |= 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(admitted.load(), 0);
    ASSERT_TRUE(admission.admit(9, b));  // a small body passes meanwhile
    a.reset();
    t1.join();
    t2.join();
    EXPECT_EQ(admitted.load(), 3);
    EXPECT_EQ(admission.held_bytes(), 70u);
    first.reset();
    second.reset();
    // A body over the bound goes through alone.
    ASSERT_TRUE(admission.admit(500, a));
    EXPECT_EQ(admission.held_bytes(), 500u);
    // A stop ends the waits, and every later one, admitting nothing.
    std::thread waiting([&] { EXPECT_FALSE(admission.admit(30, b)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    admission.stop();
    waiting.join();
    EXPECT_FALSE(admission.admit(30, b));
    EXPECT_EQ(b, nullptr);
    a.reset();
    EXPECT_EQ(admission.held_bytes(), 0u);
}

struct BoundBodies : ServeFixture {
    static HttpLimits limits() {
        HttpLimits l;
        l.admitted_body_bytes = std::size_t{2} << 20;
        return l;
    }
    BoundBodies() : ServeFixture(limits()) {}
    ~BoundBodies() override { answer_held_call(); }
};

// A large body is read once it fits beside those held, each held until its call is answered;
// small calls go on meanwhile.
TEST_F(BoundBodies, ALargeBodyWaitsUntilTheCallsHeldAreAnswered) {
    const std::string big(std::size_t{3} << 19, 'x');
    const auto post = [&](const std::string& command) {
        return "POST /ipc/" + command + " HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + serve->token() +
               "\r\nContent-Type: application/octet-stream\r\nx-test-note: !\r\nContent-Length: " +
               std::to_string(big.size()) + "\r\n\r\n" + big;
    };
    Sockets s;
    s.fds = {connect_to(serve->port()), connect_to(serve->port())};
    send_text(s.fds[0], post("test_held"));
    for (int i = 0; i < 400 && !call_is_held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(call_is_held());
    std::thread sender([&] { send_text(s.fds[1], post("test_echo")); });
    EXPECT_EQ(receive_until(s.fds[1], "!", std::chrono::milliseconds(400)), "");
    std::string answer;
    timed_call(*this, answer);
    EXPECT_NE(answer.find("{\"a\":1}"), std::string::npos);
    answer_held_call();
    EXPECT_NE(receive_until(s.fds[0], "\"held\"").find("200 OK"), std::string::npos);
    const std::string echoed = receive_until(s.fds[1], big + "!");
    sender.join();
    EXPECT_NE(echoed.find("200 OK"), std::string::npos);
    EXPECT_NE(echoed.find(big + "!"), std::string::npos);
}

// A body spooled as it arrives: the prefix and then the body in the file, the bytes after it left
// for the next request; a stream that ends first and a write that fails are told apart.
TEST(HttpBody, SpoolsIntoAFileAsItArrives) {
    testing::TempFolder folder;
    const std::size_t length = (std::size_t{1} << 20) + 777;
    std::string sent(length, '\0');
    for (std::size_t i = 0; i < length; ++i) sent[i] = static_cast<char>('a' + i % 23);
    const auto contents = [](int fd) {
        auto mapped = MappedFile::map(fd, "spool");
        EXPECT_TRUE(mapped);
        return std::string(reinterpret_cast<const char*>(mapped->bytes().data()), mapped->bytes().size());
    };
    {
        // Pieces after what came with the head.
        const int fd = create_unnamed_file(folder.path);
        ASSERT_GE(fd, 0);
        std::string rest = sent.substr(0, 100);
        std::size_t given = rest.size();
        bool whole = false;
        EXPECT_EQ(spool_http_body(rest, length, fd, "head", whole, [&](char* into, std::size_t room) {
            const std::size_t n = std::min({room, std::size_t{5000}, length - given});
            std::memcpy(into, sent.data() + given, n);
            given += n;
            return n;
        }), 0);
        EXPECT_TRUE(whole);
        EXPECT_EQ(contents(fd), "head" + sent);
        ::close(fd);
    }
    {
        // All of it with the head, the next request behind it.
        const int fd = create_unnamed_file(folder.path);
        std::string rest = sent + "GET /";
        bool whole = false;
        EXPECT_EQ(spool_http_body(rest, length, fd, "", whole, [](char*, std::size_t) { return std::size_t{0}; }), 0);
        EXPECT_TRUE(whole);
        EXPECT_EQ(rest, "GET /");
        EXPECT_EQ(contents(fd), sent);
        ::close(fd);
    }
    std::string none;
    bool whole = true;
    const int cut = create_unnamed_file(folder.path);
    EXPECT_EQ(spool_http_body(none, 1000, cut, "", whole, [](char*, std::size_t) { return std::size_t{0}; }), 0);
    EXPECT_FALSE(whole);
    ::close(cut);
    // A full disk.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    std::string rest = sent;
    EXPECT_EQ(spool_http_body(rest, length, full, "", whole, [](char*, std::size_t) { return std::size_t{0}; }), ENOSPC);
    EXPECT_FALSE(whole);
    ::close(full);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path));  // no file was ever named
}

// The mappings of this process of files that were in `folder` (an unnamed one's name shows it).
std::size_t mappings_in(const std::string& folder) {
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);) count += line.find(folder + "/") != std::string::npos;
    return count;
}

bool mappings_become(const std::string& folder, std::size_t count) {
    for (int i = 0; i < 200 && mappings_in(folder) != count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return mappings_in(folder) == count;
}

struct SpoolFolder {
    testing::TempFolder spool;
};

struct Spooled : SpoolFolder, ServeFixture {
    static HttpLimits limits(const std::string& folder) {
        HttpLimits l;
        l.spool_body_min_bytes = std::size_t{1} << 20;
        l.spool_folder = folder;
        return l;
    }
    Spooled() : ServeFixture(limits(spool.path), {"test_echo", "test_held"}) {}
    ~Spooled() override { answer_held_call(); }

    std::string post(const std::string& command, const std::string& body, const std::string& extra = "") const {
        return "POST /ipc/" + command + " HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + serve->token() +
               "\r\nContent-Type: application/octet-stream\r\nx-test-note: !\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

// A large upload waits for its command in an unnamed file and is answered as one read into
// memory; the file goes with its call.
TEST_F(Spooled, ALargeUploadWaitsInAFileAndIsAnsweredAsFromMemory) {
    std::string big(std::size_t{3} << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    Sockets s;
    s.fds = {connect_to(serve->port()), connect_to(serve->port())};
    send_text(s.fds[0], post("test_held", big));
    for (int i = 0; i < 400 && !call_is_held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(call_is_held());
    EXPECT_TRUE(mappings_become(spool.path, 1));
    EXPECT_TRUE(std::filesystem::is_empty(spool.path));

    // Beside it, with an envelope's head put before it.
    send_text(s.fds[1], post("test_echo", big, "X-Tillerwise-Envelope-Head: AAH/\r\n"));
    const std::string joined = std::string("\x00\x01\xFF", 3) + big;
    const std::string expected = std::string(joined.rbegin(), joined.rend()) + "!";
    const std::string echoed = receive_until(s.fds[1], expected);
    EXPECT_NE(echoed.find("200 OK"), std::string::npos);
    EXPECT_NE(echoed.find(expected), std::string::npos);
    // The same bytes in memory (below the spool's size) answer alike.
    httplib::Headers headers = auth();
    headers.emplace("x-test-note", "!");
    headers.emplace("X-Tillerwise-Envelope-Head", "AAH/");
    const std::string small = big.substr(0, 1000);
    const std::string small_joined = std::string("\x00\x01\xFF", 3) + small;
    EXPECT_EQ(client->Post("/ipc/test_echo", headers, small, "application/octet-stream")->body,
              std::string(small_joined.rbegin(), small_joined.rend()) + "!");
    EXPECT_TRUE(mappings_become(spool.path, 1));  // the echo's file went with its call

    answer_held_call();
    EXPECT_NE(receive_until(s.fds[0], "\"held\"").find("200 OK"), std::string::npos);
    EXPECT_TRUE(mappings_become(spool.path, 0));

    // A body cut short by its client leaves no file; the server goes on.
    const int cut = connect_to(serve->port());
    send_text(cut, post("test_echo", big).substr(0, std::size_t{2} << 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(cut);
    EXPECT_TRUE(mappings_become(spool.path, 0));
    std::string answer;
    timed_call(*this, answer);
    EXPECT_NE(answer.find("{\"a\":1}"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(spool.path));
}

struct SpoolUnwritable : ServeFixture {
    static HttpLimits limits() {
        HttpLimits l;
        l.spool_body_min_bytes = std::size_t{1} << 20;
        l.spool_folder = "/nonexistent-tillerwise-spool";
        return l;
    }
    SpoolUnwritable() : ServeFixture(limits(), {"test_echo"}) {}
};

// A spool that cannot be written answers the call with the reason, and the command never runs.
TEST_F(SpoolUnwritable, AFailedSpoolIsAnsweredWithItsReason) {
    httplib::Headers headers = auth();
    headers.emplace("x-test-note", "!");
    auto failed = client->Post("/ipc/test_echo", headers, std::string(std::size_t{1} << 20, 'x'), "application/octet-stream");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, "\"Failed to hold the upload: No such file or directory.\"");
    EXPECT_EQ(failed->get_header_value("Content-Type"), "application/json");
    // Below the spool's size the call is as ever.
    EXPECT_EQ(client->Post("/ipc/test_echo", headers, "ab", "application/octet-stream")->body, "ba!");
}

struct ShortHeadTime : ServeFixture {
    static HttpLimits limits() {
        HttpLimits l;
        l.head_time = std::chrono::milliseconds(1500);
        l.idle_time = std::chrono::milliseconds(1500);
        return l;
    }
    ShortHeadTime() : ServeFixture(limits()) {}
};

// A head that is not whole within the bound ends its connection, however it trickles; a
// kept-alive connection that idles is closed too.
TEST_F(ShortHeadTime, HeadsAreBoundInTime) {
    Sockets s;
    const auto opened = Clock::now();
    for (int i = 0; i < 3; ++i) s.fds.push_back(connect_to(serve->port()));
    send_text(s.fds[1], "GET / HTTP/1.1\r\n");
    send_text(s.fds[2], "POST /ipc/test_json HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + serve->token() +
                            "\r\nContent-Length: 2\r\n\r\n[]");
    EXPECT_NE(receive_until(s.fds[2], "[]").find("200 OK"), std::string::npos);
    bool ended = false;
    while (!ended && Clock::now() - opened < std::chrono::seconds(20)) {
        send_text(s.fds[1], "X-A: b\r\n");
        ended = closed_by_server(s.fds[1], std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(ended);
    EXPECT_GE(Clock::now() - opened, std::chrono::milliseconds(1400));
    EXPECT_TRUE(closed_by_server(s.fds[0], std::chrono::seconds(20)));
    EXPECT_TRUE(closed_by_server(s.fds[2], std::chrono::seconds(20)));
}


// A client frame: masked with a fixed key, one fragment unless `fin` is false.
std::string client_frame(uint8_t opcode, std::string_view payload, bool fin = true) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xFF));
    }
    const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
    return out;
}

std::string socket_call(uint32_t id, std::string_view head, std::string_view body) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((head.size() >> (8 * i)) & 0xFF));
    out.append(head);
    out.append(body);
    return out;
}

TEST(IpcSocketFrames, ReadingAndRefusals) {
    // The handshake's example key of RFC 6455.
    EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const std::string big(70000, 'x');
    for (const std::string& payload : {std::string(), std::string("hi"), std::string(200, 'y'), big}) {
        const std::string bytes = client_frame(0x2, payload);
        for (std::size_t cut : {std::size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
            EXPECT_EQ(read_websocket_frame(std::string_view(bytes).substr(0, cut), 1 << 20).kind, WebSocketFrame::Kind::more);
        }
        const WebSocketFrame frame = read_websocket_frame(bytes + "tail", 1 << 20);
        ASSERT_EQ(frame.kind, WebSocketFrame::Kind::frame);
        EXPECT_EQ(frame.payload, payload);
        EXPECT_EQ(frame.consumed, bytes.size());
        EXPECT_TRUE(frame.fin);
    }
    std::string unmasked = client_frame(0x2, "ab");
    unmasked[1] = static_cast<char>(unmasked[1] & 0x7F);
    std::string reserved = client_frame(0x2, "ab");
    reserved[0] = static_cast<char>(reserved[0] | 0x40);
    const struct {
        std::string bytes;
        uint16_t code;
    } refused[] = {{unmasked, 1002}, {reserved, 1002}, {client_frame(0x3, "ab"), 1002},
                   {client_frame(0x9, std::string(126, 'p')), 1002}, {client_frame(0x8, "", false), 1002},
                   {client_frame(0x2, big), 1009}};
    for (const auto& r : refused) {
        const WebSocketFrame frame = read_websocket_frame(r.bytes, 1000);
        EXPECT_EQ(frame.kind, WebSocketFrame::Kind::bad);
        EXPECT_EQ(frame.close_code, r.code);
    }
    // An announced length is refused from the head alone, before its bytes come.
    EXPECT_EQ(read_websocket_frame(client_frame(0x2, big).substr(0, 14), 1000).kind, WebSocketFrame::Kind::bad);

    auto call = read_ipc_socket_call(socket_call(7, R"({"command":"c","type":"application/json","headers":[["x-a","1"]]})", "{}"));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 7u);
    EXPECT_EQ(call->command, "c");
    ASSERT_EQ(call->headers.size(), 1u);
    EXPECT_EQ(call->headers[0].value, "1");
    EXPECT_EQ(call->body, "{}");
    for (const std::string& bad : {std::string("\x01\x00\x00"), socket_call(1, "{}", ""), socket_call(1, R"({"command":""})", ""),
                                   socket_call(1, R"({"command":"c","headers":[["a"]]})", ""), socket_call(1, "not json", ""),
                                   socket_call(1, R"({"command":"c"})", "").substr(0, 10)}) {
        EXPECT_FALSE(read_ipc_socket_call(bad)) << bad;
    }
    EXPECT_EQ(ipc_socket_answer(0x01020304, {400, true, "z"}), std::string("\x04\x03\x02\x01\x90\x01\x01z", 8));
    EXPECT_TRUE(offers_ipc_socket_token("tillerwise-ipc, token.abc", "abc"));
    EXPECT_FALSE(offers_ipc_socket_token("token.abc", "abc"));
    EXPECT_FALSE(offers_ipc_socket_token("tillerwise-ipc, token.abd", "abc"));
    EXPECT_FALSE(offers_ipc_socket_token("tillerwise-ipc, token.", ""));
}

// A socket's handshake with the token as a subprotocol; what the server answered to it.
std::string socket_handshake(int fd, const std::string& host, const std::string& protocols, const char* origin) {
    std::string head = "GET /ipc-socket HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Protocol: " + protocols + "\r\n";
    if (origin) head += std::string("Origin: ") + origin + "\r\n";
    send_text(fd, head + "\r\n");
    return receive_until(fd, "\r\n\r\n");
}

// Calls go both ways on the page's socket: answers by id, bytes and JSON, failures with their
// status, a call in fragments and a ping between them, and the answer of a request that names
// the socket; a handshake without the token, from
// another page or without an origin is refused before the socket opens.
TEST_F(ServeFixture, TheCommandSocketCarriesCallsForThePageOnly) {
    const std::string origin = "http://" + host();
    const std::string offer = "tillerwise-ipc, token." + serve->token();
    Sockets s;
    for (const auto& [protocols, from] : {std::pair<std::string, const char*>{"tillerwise-ipc, token.wrong", origin.c_str()},
                                          {"token." + serve->token(), origin.c_str()},
                                          {offer, "http://evil.example"},
                                          {offer, nullptr}}) {
        s.fds.push_back(connect_to(serve->port()));
        EXPECT_EQ(socket_handshake(s.fds.back(), host(), protocols, from).rfind("HTTP/1.1 403", 0), 0u) << protocols;
    }
    s.fds.push_back(connect_to(serve->port()));
    const int fd = s.fds.back();
    const std::string answer = socket_handshake(fd, host(), offer, origin.c_str());
    EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Sec-WebSocket-Protocol: tillerwise-ipc\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Set-Cookie: "), std::string::npos);

    const std::string echo = socket_call(2, R"({"command":"test_echo","type":"application/octet-stream","headers":[["X-Test-Note","!"]]})",
                                         std::string("\x00\x01\xFF", 3));
    std::string fragmented = client_frame(0x2, echo.substr(0, 5), false) + client_frame(0x9, "p") +
                             client_frame(0x0, echo.substr(5, 7), false) + client_frame(0x0, echo.substr(12));
    send_text(fd, client_frame(0x2, socket_call(1, R"({"command":"test_json","type":"application/json"})", R"({"a":1})")) +
                      fragmented + client_frame(0x2, socket_call(3, R"({"command":"missing"})", "")));
    std::string received = answer.substr(answer.find("\r\n\r\n") + 4);  // frames read with the head
    std::vector<WebSocketFrame> frames;
    // Reads server frames until `count` have come.
    const auto read_frames = [&](std::size_t count) {
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (frames.size() < count && Clock::now() < end) {
            received += receive_until(fd, "\x01never\x02", std::chrono::milliseconds(100));
            for (;;) {
                // Server frames are not masked: read them as a client frame with a zero key.
                if (received.size() < 2) break;
                std::string as_client = received;
                const std::size_t head = (static_cast<uint8_t>(as_client[1]) & 0x7F) == 126 ? 4 : (static_cast<uint8_t>(as_client[1]) & 0x7F) == 127 ? 10 : 2;
                if (as_client.size() < head) break;
                as_client[1] = static_cast<char>(as_client[1] | 0x80);
                as_client.insert(head, 4, '\0');
                WebSocketFrame frame = read_websocket_frame(as_client, 1 << 20);
                if (frame.kind != WebSocketFrame::Kind::frame) break;
                received.erase(0, frame.consumed - 4);
                frames.push_back(std::move(frame));
            }
        }
        return frames.size() == count;
    };
    ASSERT_TRUE(read_frames(5));
    // First the socket's name; the pong as soon as the ping is read, before the answers of the calls
    // read after it (the first call's answer, from another thread, may come before it).
    ASSERT_EQ(frames[0].opcode, 0x2);
    ASSERT_EQ(frames[0].payload.substr(0, 7), std::string("\0\0\0\0\xC8\x00\x00", 7));
    const std::string greeting = frames[0].payload.substr(7);
    ASSERT_EQ(greeting.rfind("{\"socket\":\"", 0), 0u) << greeting;
    const std::string name = greeting.substr(11, greeting.size() - 13);
    EXPECT_EQ(name.size(), 32u);
    std::map<uint32_t, std::string> answers;
    std::optional<std::size_t> pong;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (frames[i].opcode == 0xA) {
            EXPECT_FALSE(pong) << "one pong";
            EXPECT_EQ(frames[i].payload, "p");
            pong = i;
            continue;
        }
        ASSERT_EQ(frames[i].opcode, 0x2);
        ASSERT_GE(frames[i].payload.size(), 7u);
        const std::string& p = frames[i].payload;
        EXPECT_TRUE(pong || p[0] == 1) << "the answer to call " << int(p[0]) << " came before the pong";
        answers[static_cast<uint8_t>(p[0])] = p.substr(4);
    }
    EXPECT_TRUE(pong);
    EXPECT_EQ(answers[1], std::string("\xC8\x00\x00", 3) + R"({"a":1})");
    EXPECT_EQ(answers[2], std::string("\xC8\x00\x01", 3) + std::string("\xFF\x01\x00!", 4));
    EXPECT_EQ(answers[3].substr(0, 3), std::string("\x90\x01\x00", 3));
    EXPECT_NE(answers[3].find("Command missing not found"), std::string::npos);

    // A request that names the socket is answered at once, its call on the socket; one that names
    // no open socket carries its own answer.
    const auto request = [&](const std::string& socket) {
        Sockets r;
        r.fds.push_back(connect_to(serve->port()));
        send_text(r.fds[0], "POST /ipc/test_echo HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + serve->token() +
                                "\r\nContent-Type: application/octet-stream\r\nX-Tillerwise-Answer-Socket: " + socket +
                                "\r\nX-Tillerwise-Call-Id: 77\r\nX-Test-Note: !\r\nContent-Length: 2\r\n\r\nhi");
        return receive_until(r.fds[0], "\r\n\r\n");
    };
    EXPECT_EQ(request(name).rfind("HTTP/1.1 202", 0), 0u);
    ASSERT_TRUE(read_frames(6));
    EXPECT_EQ(frames[5].payload, std::string("\x4D\0\0\0\xC8\x00\x01ih!", 10));
    const std::string by_request = request(std::string(32, 'a'));
    EXPECT_EQ(by_request.rfind("HTTP/1.1 200", 0), 0u) << by_request;

    // A text frame is no call: the server closes the socket.
    send_text(fd, client_frame(0x1, "hello"));
    EXPECT_TRUE(closed_by_server(fd, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tillerwise::shell::platform
