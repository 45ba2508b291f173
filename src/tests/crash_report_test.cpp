// Crash reports end to end: a child program fails on purpose with a DSN naming a sink on
// 127.0.0.1 (a port chosen at run time) that records every request.

#include "json/value.hpp"
#include "observability/observability.hpp"
#include "observability/sentry.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; run_child copies the child's environment from it.
extern char** environ;

namespace tillerwise::shell::observability {
namespace {

struct Request {
    std::string head;  // request line and headers
    std::string body;
};

// An HTTP sink on 127.0.0.1: records requests; answers 200 unless it is silent.
class Sink {
public:
    // The socket is already listening when the constructor returns, so a child started right after
    // can connect even before the thread first polls. The thread starts last because serve() reads
    // fd_.
    explicit Sink(bool silent) : silent_(silent) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, which getsockname reads back below for the DSN.
        addr.sin_port = 0;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread must be joined before the sockets are closed, since serve() uses fd_ and held_
    // without a lock. An idle thread notices the flag within one 50 ms poll.
    ~Sink() {
        stop_ = true;
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    // The part before the @ is the key expected in the x-sentry-auth header, and the final 42
    // becomes the project in the request path /api/42/envelope/.
    std::string dsn() const { return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(port_) + "/42"; }
    // Returns a copy taken under the lock, because the serving thread may append at the same time.
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_.load(); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short time-out brings the loop back to the stop flag even when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Counted before the silent branch, so a connection shows up here even if no request
            // is ever read from it.
            ++connections_;
            if (silent_) {
                // Keeping the socket open gives the client neither an answer nor an end of file,
                // so its own time-out has to end the wait.
                held_.push_back(c);
                continue;
            }
            Request r = read_request(c);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Recorded before the answer is written, so a client that has received the 200 can
                // be sure its request is in the list.
                requests_.push_back(std::move(r));
            }
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(c, answer, sizeof answer - 1);
            ::close(c);
        }
    }
    // Reads until the headers and the announced body have arrived. Three seconds of quiet, an end
    // of file or an error ends it early, and what came so far is returned; without a complete
    // header block everything lands in head.
    static Request read_request(int c) {
        std::string data;
        char buffer[4096];
        std::size_t need = std::string::npos;
        for (;;) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0) break;
            ssize_t n = ::read(c, buffer, sizeof buffer);
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
            const std::size_t end = data.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                std::string lower = data.substr(0, end);
                for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                const std::size_t at = lower.find("content-length:");
                // Total length to wait for, worked out once when the blank line appears. With the
                // headers ending at offset 100 and a Content-Length of 20, need is 100 + 4 + 20 =
                // 124. The 15 skips the text "content-length:", and a request without that header
                // has no body.
                need = end + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15)));
            }
            if (need != std::string::npos && data.size() >= need) break;
        }
        const std::size_t end = data.find("\r\n\r\n");
        if (end == std::string::npos) return {data, ""};
        return {data.substr(0, end), data.substr(end + 4)};
    }

    bool silent_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    // Touched by the serving thread, and by the destructor after the join, hence no lock.
    std::vector<int> held_;
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

// The name must be given in lower case, as just the header's own key is lowered here. Lines
// without a colon, such as the request line, are skipped; the first match wins and a missing
// header gives an empty string.
std::string header_value(const std::string& head, const std::string& name) {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (key == name) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return "";
}

struct ChildResult {
    // The raw waitpid status, to be read with WIFSIGNALED and WTERMSIG.
    int status = -1;
    // Stays false when the child had to be killed at the time limit, so a SIGKILL status is not
    // mistaken for the child's own end.
    bool finished = false;
    double seconds = 0;
};

// Runs the child with the sanitizers' own fatal-signal handlers off, so that ours is the one
// that runs (as in the program's release build).
ChildResult run_child(const std::string& kind, const std::string& folder, const std::string& dsn,
                      const std::string& consent) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view v(*e);
        // Inherited sanitizer settings are left out so that the ones added below are the sole
        // entries of their name.
        if (v.rfind("ASAN_OPTIONS=", 0) == 0 || v.rfind("UBSAN_OPTIONS=", 0) == 0) continue;
        env_text.emplace_back(v);
    }
    env_text.push_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
                       "detect_leaks=0:allow_user_segv_handler=1");
    env_text.push_back("UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0");
    // The pointers are taken after the last push_back: growing env_text could move its strings and
    // leave earlier pointers dangling. Both vectors must live until the spawn.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    // The first entry is argv[0]; with the four others this makes the argc of 5 that the child
    // insists on, in the order in which it reads them.
    std::vector<std::string> args_text = {TW_CRASH_CHILD, kind, folder, dsn, consent};
    std::vector<char*> args;
    for (auto& a : args_text) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's stderr to /dev/null, which keeps its dying messages out of the test
    // output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(posix_spawn(&pid, TW_CRASH_CHILD, &actions, nullptr, args.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ChildResult result;
    // Polls every 10 ms instead of blocking, so a child that hangs in its signal handler becomes a
    // failed test after 30 s. The kill below also reaps it, leaving no zombie.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        if (::waitpid(pid, &result.status, WNOHANG) == pid) {
            result.finished = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!result.finished) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &result.status, 0);
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Fault {
    const char* kind;
    int signal;
    const char* value;  // the redacted exception value
};
// The values show the redaction at work. The child throws "Failed to parse CSV: row 12 in
// /home/sailor/a.csv", and the report holds it in lower case, without punctuation, with the number
// and the path each replaced. The signal kinds share one text because the words after "fatal" are
// replaced, so the report's value does not tell SIGSEGV from SIGBUS.
constexpr Fault kFaults[] = {
    {"exception", SIGABRT, "failed to parse csv row redacted in redacted"},
    {"check", SIGABRT, "failed to open log file"},
    {"segv", SIGSEGV, "fatal redacted redacted"},
    {"bus", SIGBUS, "fatal redacted redacted"},
    {"fpe", SIGFPE, "fatal redacted redacted"},
    {"ill", SIGILL, "fatal redacted redacted"},
    {"abrt", SIGABRT, "fatal redacted redacted"},
    {"append-segv", SIGSEGV, "fatal redacted redacted"},
};

TEST(CrashReportTest, EachFaultWithConsentSendsOneRedactedReportAndEndsAsItWould) {
    for (const Fault& fault : kFaults) {
        SCOPED_TRACE(fault.kind);
        testing::TempFolder dir;
        // A new folder and sink for each kind, so the request count below belongs to this child
        // alone.
        Sink sink(false);
        const ChildResult child = run_child(fault.kind, dir.path, sink.dsn(), "on");
        ASSERT_TRUE(child.finished) << "the child hung";
        // After reporting, the process must still die by the original signal. The child's ordinary
        // exits (2 for usage, 3 for consent not stored, 4 for no crash) stop the test here.
        ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
        EXPECT_EQ(WTERMSIG(child.status), fault.signal);
        const std::vector<Request> requests = sink.requests();
        ASSERT_EQ(requests.size(), 1u);
        const Request& r = requests[0];
        EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "POST /api/42/envelope/ HTTP/1.1");
        EXPECT_EQ(header_value(r.head, "content-type"), "application/x-sentry-envelope");
        EXPECT_EQ(header_value(r.head, "x-sentry-auth"),
                  "Sentry sentry_version=7, sentry_client=tillerwise-native/1.0, "
                  "sentry_key=0123456789abcdef0123456789abcdef");
        // The envelope is read as three lines: its header, the item header and the event as one
        // line of JSON.
        std::istringstream lines(r.body);
        std::string header, item, payload;
        std::getline(lines, header);
        std::getline(lines, item);
        std::getline(lines, payload);
        auto event = core::json::parse(payload);
        ASSERT_TRUE(event) << payload;
        EXPECT_EQ(event->find("message")->as_string(), "app_crashed");
        EXPECT_EQ(event->find("level")->as_string(), "fatal");
        const core::json::Value* tags = event->find("tags");
        ASSERT_TRUE(tags);
        // An exact count, so that a tag added to the report fails here until someone has looked at
        // it.
        EXPECT_EQ(tags->members().size(), 13u);
        EXPECT_EQ(tags->find("tw_crash_kind")->as_string(), "native_panic");
        EXPECT_EQ(tags->find("tw_os")->as_string(), "linux");
        const core::json::Value& exception = event->find("exception")->find("values")->as_array().at(0);
        EXPECT_EQ(exception.find("type")->as_string(), "NativePanic");
        EXPECT_EQ(exception.find("value")->as_string(), fault.value);
        const core::json::Array& frames = exception.find("stacktrace")->find("frames")->as_array();
        EXPECT_FALSE(frames.empty());
        // Frames may carry no keys but the four below, which keeps file names out of the report. A
        // frame may lack a function, but a name that is present must start with "tillerwise::",
        // and at least one frame must have one.
        bool own_function = false;
        for (const core::json::Value& frame : frames) {
            for (const auto& [key, value] : frame.members()) {
                EXPECT_TRUE(key == "function" || key == "lineno" || key == "colno" || key == "in_app") << key;
            }
            if (const core::json::Value* f = frame.find("function")) {
                EXPECT_EQ(f->as_string().rfind("tillerwise::", 0), 0u) << f->as_string();
                own_function = true;
            }
        }
        EXPECT_TRUE(own_function);
        const std::string log = read_text(dir.path + "/observability-debug.log");
        // This kind faults inside the debug log's own append, so the log line is not required of
        // it, though its report is.
        if (std::string(fault.kind) != "append-segv") {
            EXPECT_NE(log.find(" ERROR native_panic "), std::string::npos) << log;
        }
    }
}

TEST(CrashReportTest, WithoutConsentOrAfterASwitchDuringTheSendNothingLeaves) {
    // "off" never gives consent. "flip" withdraws it and gives it again just before the consent
    // check, so consent reads as on at that moment and the report must still be dropped.
    for (const char* consent : {"off", "flip"}) {
        SCOPED_TRACE(consent);
        testing::TempFolder dir;
        Sink sink(false);
        const ChildResult child = run_child("segv", dir.path, sink.dsn(), consent);
        ASSERT_TRUE(child.finished);
        ASSERT_TRUE(WIFSIGNALED(child.status));
        EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);
        // Counts connections and not requests, so even one opened without sending anything would
        // fail.
        EXPECT_EQ(sink.connections(), 0);
        // The local log is written whatever the consent, and it names the signal in full.
        EXPECT_NE(read_text(dir.path + "/observability-debug.log").find(" ERROR native_panic signal handler: fatal "
                                                                         "signal SIGSEGV\n"),
                  std::string::npos);
    }
}

TEST(CrashReportTest, ASinkThatNeverAnswersIsGivenUpAfterTheTimeOutWithoutRetry) {
    Sink sink(true);
    ClientOptions options;
    options.dsn = sink.dsn();
    options.client_identity = std::string(kClientIdentity);
    auto transport = create_consent_transport(options);
    ASSERT_TRUE(transport);
    // Sets the flag directly, without a consent file. It belongs to the state of this test
    // process, so it is switched off again below.
    state().reporting_consent.store(true);
    const auto start = std::chrono::steady_clock::now();
    transport->send(Envelope{"abc", "{}"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state().reporting_consent.store(false);
    // The lower bound shows that send waited for an answer, the upper one that it gave up. The
    // connection count then rules out a second attempt.
    EXPECT_GE(seconds, 1.0);
    EXPECT_LE(seconds, 3.0);
    EXPECT_EQ(sink.connections(), 1);
    // With consent off no thread starts and nothing connects.
    transport->send(Envelope{"abc", "{}"});
    EXPECT_EQ(sink.connections(), 1);
    // Nothing is pending any more, so both calls must succeed even with no time to wait.
    EXPECT_TRUE(transport->flush(std::chrono::milliseconds(0)));
    EXPECT_TRUE(transport->shutdown(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tillerwise::shell::observability
