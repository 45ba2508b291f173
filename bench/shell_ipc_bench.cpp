// Short IPC calls in serve mode while imports run: the program's own registrations behind the
// serve front on loopback, a 1.1 MB real NMEA log imported 50 times at once
// (`parse_import_source_native`, each on a connection of its own), and meanwhile two short calls
// in turn on one kept-alive connection: the shell service `shell:app.version` (answered by the
// loop) and the store command `get_sw2_cache_manifest_stats` (answered by the worker pool). The
// anchor of each is its own median alone, before and after the imports (300 calls each time,
// after 300 to warm up): `x_version` and `x_stats` are the medians while at least 10 imports are
// in flight over those (target at most 2).

#include "lib/app_context.hpp"
#include "lib/run.hpp"
#include "loopback_client.hpp"
#include "platform/app/app.hpp"
#include "platform/assets/asset_store.hpp"
#include "platform/serve/serve_shell.hpp"
#include "real_logs.hpp"
#include "temp_files.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace platform = tillerwise::shell::platform;
namespace shell = tillerwise::shell;
using Clock = std::chrono::steady_clock;

constexpr int kImports = 50;

// No packed front end: the benchmark calls commands only.
const platform::PackedAssetTable kNoAssets{"bench", 0, nullptr, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0};

struct ServedApp {
    ServedApp() {
        home = tillerwise::bench::unique_temp_path("serve-home");
        std::filesystem::create_directories(home);
        const char* previous = std::getenv("HOME");
        saved_home = previous ? previous : "";
        ::setenv("HOME", home.c_str(), 1);
        platform::AppBuilder builder;
        shell::register_application(builder, false, std::string(shell::kAppOrigin), assets.entry_prefix());
        builder.setup([](platform::App&) { return tillerwise::core::Status<std::string>(tillerwise::core::unit); });
        platform::ServeShell::Options options;
        options.port = 0;
        options.announce = announce = std::fopen("/dev/null", "w");
        auto backend = std::make_unique<platform::ServeShell>(options);
        serve = backend.get();
        auto built = builder.build(shell::build_application_context(&assets), std::move(backend));
        if (!built) return;
        app = std::move(built).value();
        loop = std::thread([this] { (void)app->run(); });
    }
    ~ServedApp() {
        if (app) {
            app->backend().exit(0);
            loop.join();
            app.reset();
        }
        if (announce) std::fclose(announce);
        ::setenv("HOME", saved_home.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    std::filesystem::path home;
    std::string saved_home;
    platform::AssetStore assets{kNoAssets};
    std::FILE* announce = nullptr;
    platform::ServeShell* serve = nullptr;
    std::unique_ptr<platform::App> app;
    std::thread loop;
};

std::string import_request(const std::string& name, const std::string& bytes) {
    std::string out = R"({"request":{"providerId":"nmea","fileName":")" + name + R"(","bytes":[)";
    out.reserve(bytes.size() * 4 + 256);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    out += R"(],"sourceModifiedAtMs":null,"metadataPatch":{},"payloadMode":"raw","addGainByKey":{},"csvMapping":null}})";
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_ServeShortCallWhileFiftyImportsRun(benchmark::State& state) {
    const auto log = tillerwise::bench::real_logs() / "sailing-nmea" / "irene-2014-06-11.nmea";
    std::ifstream in(log, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.empty()) return state.SkipWithError("the real NMEA log is missing");
    const std::string body = import_request("irene.nmea", bytes);

    ServedApp served;
    if (!served.app) return state.SkipWithError("the application did not build");
    const uint16_t port = served.serve->port();
    const std::string token = served.serve->token();
    tillerwise::bench::LoopbackClient client(port);
    const auto call = [&](std::string_view path) {
        const auto start = Clock::now();
        const auto answer = client.post(path, token, "application/json", "{}");
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        return answer && answer->first == 200 ? us : -1.0;
    };
    for (int i = 0; i < 600 && call("/ipc/shell%3Aapp.version") < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const auto idle_calls = [&](std::vector<double>& version, std::vector<double>& stats) {
        for (int i = 0; i < 300; ++i) {
            version.push_back(call("/ipc/shell%3Aapp.version"));
            stats.push_back(call("/ipc/get_sw2_cache_manifest_stats"));
        }
    };
    std::vector<double> warm;
    idle_calls(warm, warm);
    for (auto _ : state) {
        std::vector<double> idle_version, idle_stats, busy_version, busy_stats;
        idle_calls(idle_version, idle_stats);
        std::atomic<int> in_flight{kImports}, failed{0};
        std::vector<std::thread> importers;
        const auto imports_started = Clock::now();
        for (int i = 0; i < kImports; ++i) {
            importers.emplace_back([&] {
                tillerwise::bench::LoopbackClient own(port);
                const auto answer = own.post("/ipc/parse_import_source_native", token, "application/json", body);
                if (!answer || answer->first != 200) ++failed;
                --in_flight;
            });
        }
        // Short calls while the imports are being read and run.
        while (in_flight.load() >= 10) {
            busy_version.push_back(call("/ipc/shell%3Aapp.version"));
            busy_stats.push_back(call("/ipc/get_sw2_cache_manifest_stats"));
        }
        for (std::thread& t : importers) t.join();
        const double imports_s = std::chrono::duration<double>(Clock::now() - imports_started).count();
        idle_calls(idle_version, idle_stats);  // the anchor before and after the imports
        const auto bad = [](const std::vector<double>& v) { return std::count(v.begin(), v.end(), -1.0); };
        if (failed.load() != 0 || bad(idle_version) + bad(idle_stats) + bad(busy_version) + bad(busy_stats) != 0) {
            return state.SkipWithError("a call failed");
        }
        state.counters["idle_us_version"] = median(idle_version);
        state.counters["busy_us_version"] = median(busy_version);
        state.counters["x_version"] = median(busy_version) / median(idle_version);
        state.counters["idle_us_stats"] = median(idle_stats);
        state.counters["busy_us_stats"] = median(busy_stats);
        state.counters["x_stats"] = median(busy_stats) / median(idle_stats);
        state.counters["busy_samples"] = static_cast<double>(busy_version.size());
        state.counters["imports_s"] = imports_s;
    }
}
BENCHMARK(BM_ServeShortCallWhileFiftyImportsRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A connection that connects and sends nothing.
int half_open(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A short call on a new connection beside 300 half-open clients (connected, silent), in rounds:
// they connect, 20 ms later (connected and taken in as far as the front takes them) the call is
// made, then they are closed and the front is given 300 ms to notice. The anchor rounds make the
// same call after the same pause with none open. `x_half_open` is the median of the rounds with
// them over the median of the anchor's (target at most 2). `at_once_ms` is the median of the
// same call made right after the 300 connect, queued behind them while the front takes them in.
void BM_ServeNewConnectionCallBesideHalfOpenClients(benchmark::State& state) {
    ServedApp served;
    if (!served.app) return state.SkipWithError("the application did not build");
    const uint16_t port = served.serve->port();
    const std::string token = served.serve->token();
    const auto fresh_call = [&] {
        tillerwise::bench::LoopbackClient client(port);
        const auto start = Clock::now();
        const auto answer = client.post("/ipc/shell%3Aapp.version", token, "application/json", "{}");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return answer && answer->first == 200 ? ms : -1.0;
    };
    for (int i = 0; i < 600 && fresh_call() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 50; ++i) (void)fresh_call();
    for (auto _ : state) {
        std::vector<double> idle, beside, at_once;
        for (int round = 0; round < 45; ++round) {
            std::vector<int> silent;
            const int kind = round % 3;  // 0: the anchor, 1: beside them, 2: right after they connect
            if (kind != 0) {
                for (int i = 0; i < 300; ++i) silent.push_back(half_open(port));
            }
            if (kind != 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            (kind == 0 ? idle : kind == 1 ? beside : at_once).push_back(fresh_call());
            for (int fd : silent) {
                if (fd >= 0) ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        const auto failed = [](const std::vector<double>& v) { return std::count(v.begin(), v.end(), -1.0); };
        if (failed(idle) + failed(beside) + failed(at_once) != 0) return state.SkipWithError("a call failed");
        state.counters["idle_ms"] = median(idle);
        state.counters["beside_ms"] = median(beside);
        state.counters["beside_ms_max"] = *std::max_element(beside.begin(), beside.end());
        state.counters["x_half_open"] = median(beside) / median(idle);
        state.counters["at_once_ms"] = median(at_once);
    }
}
BENCHMARK(BM_ServeNewConnectionCallBesideHalfOpenClients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
