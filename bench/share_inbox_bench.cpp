// The share program's receiving flow on ten files of 100 MB against `cp` of the same files into
// the same file system followed by `sync`, in the same iterations: `x_cp_sync` is their ratio.
// The application is a desktop entry whose program is /bin/true.

#include "process_run.hpp"
#include "receive/share_view_controller.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Compares the time ShareViewController needs to receive ten files with that of cp plus sync on
// the same files. A temporary folder supplies both the sources and a home directory, and HOME
// points there while the benchmark runs. Each iteration times the two sides one after the other,
// then deletes what they wrote so that the next one starts from the same state. The reported time
// is the share side; the copy shows up in the counters.
constexpr int kFiles = 10;
// 104,857,600 bytes, a multiple of 8, so the block of 64-bit words fills a file exactly.
constexpr std::size_t kFileBytes = std::size_t{100} << 20;

// Owns the folder on disk: the constructor fills it and the destructor deletes it. The process id
// in the name keeps concurrent runs apart.
struct ShareBenchFolder {
    ShareBenchFolder() {
        root = fs::temp_directory_path() / ("tillerwise-share-bench-" + std::to_string(::getpid()));
        fs::create_directories(root / "home/.local/share/applications");
        fs::create_directories(root / "sources");
        // The temporary stream closes at the end of the statement, so the entry is complete before
        // anything reads it.
        std::ofstream(root / "home/.local/share/applications/com.tillerwise.beta.desktop")
            << "[Desktop Entry]\nType=Application\nExec=/bin/true %F\n";
        // Content that no file system can store as holes or compress away.
        std::vector<uint64_t> block(kFileBytes / sizeof(uint64_t));
        // The xorshift steps below need a nonzero start, since zero would stay zero. The state
        // runs on from file to file, so the files differ from one another.
        uint64_t state = 0x9e3779b97f4a7c15ull;
        for (int i = 0; i < kFiles; ++i) {
            for (uint64_t& word : block) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                word = state;
            }
            const fs::path file = root / "sources" / ("race-" + std::to_string(i) + ".vkx");
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(block.data()), kFileBytes);
            files.push_back(file.string());
        }
    }
    ~ShareBenchFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    std::vector<std::string> files;
};

void BM_ShareTenFilesVsCpSync(benchmark::State& state) {
    ShareBenchFolder folder;
    const std::string home = (folder.root / "home").string();
    const char* previous_home = std::getenv("HOME");
    // Copied because setenv may invalidate the text getenv returned; afterwards previous_home
    // serves just as a test for null.
    const std::string saved_home = previous_home ? previous_home : "";
    ::setenv("HOME", home.c_str(), 1);
    const fs::path inbox = folder.root / "home/.local/share/com.tillerwise.beta.share/IncomingLogs";
    const fs::path copies = folder.root / "cp-target";
    (void)tillerwise::bench::run_process({"sync"});
    double share_s = 0, cp_s = 0;
    bool failed = false;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        tillerwise::share::ShareViewController controller(folder.files);
        const auto received = controller.receive();
        const double share_once = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!received) failed = true;

        // cp with several sources needs an existing target directory; it is made before the clock
        // starts.
        fs::create_directories(copies);
        std::vector<std::string> cp = {"cp"};
        cp.insert(cp.end(), folder.files.begin(), folder.files.end());
        cp.push_back(copies.string());
        const auto c0 = std::chrono::steady_clock::now();
        // sync belongs to the timed part, so data still in the page cache is counted too. It is
        // skipped if cp fails.
        const bool copied = tillerwise::bench::run_process(cp).ok && tillerwise::bench::run_process({"sync"}).ok;
        const double cp_once = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
        if (!copied) failed = true;
        // With UseManualTime this is the time the framework reports, so the copy and the cleanup
        // stay out of it.
        state.SetIterationTime(share_once);
        share_s += share_once;
        cp_s += cp_once;

        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(inbox, ec);
        fs::remove_all(copies, ec);
        (void)tillerwise::bench::run_process({"sync"});
        state.ResumeTiming();
    }
    if (previous_home) ::setenv("HOME", saved_home.c_str(), 1);
    if (failed) state.SkipWithError("the share or the copy failed");
    state.counters["share_s"] = share_s / static_cast<double>(state.iterations());
    state.counters["cp_sync_s"] = cp_s / static_cast<double>(state.iterations());
    // Ratio of the summed times: 6 s against 4 s gives 1.5, meaning the share took half as long
    // again as the copy. Zero stands for no measured copy time.
    state.counters["x_cp_sync"] = cp_s > 0 ? share_s / cp_s : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_ShareTenFilesVsCpSync)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
