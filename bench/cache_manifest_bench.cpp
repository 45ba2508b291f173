// The log cache's manifest under many logs. Every manifest entry carries the metadata record of a
// real 457 KB NMEA log (imported here), as the imports write it.
//
// `BM_CacheManifestCommitAtTenAndTenThousandLogs`: 300 commits of one entry each (as a direct
// write or an import commit makes them) into a manifest of 10 and of 10,000 entries.
// `commit_ms_10` and `commit_ms_10000` are their means, folds included where they happened;
// `amortised_ms_10000` adds the share of the fold that the larger manifest's journal reaches
// only after more commits than are timed (the fold's time over the commits it takes);
// `x_10000` is amortised over `commit_ms_10` (target about 1). The anchor is the manifest
// rewritten whole, which is what a commit cost before the journal: `whole_ms_10` and
// `whole_ms_10000`.
//
// `BM_CacheThousandImportsInARow`: 1,000 imports of the same log under new names, each staged and
// committed as the page does it. `rss_mb_20` is the resident memory after 20 imports,
// `rss_mb_1000` after 1,000, `growth_pct` the growth between them (target under 10).

#include "imports/source_import.hpp"
#include "real_logs.hpp"
#include "sw2/cache/cache_store.hpp"
#include "sw2/cache/import_stage.hpp"
#include "temp_files.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace cache = tillerwise::shell::sw2::cache;
namespace core = tillerwise::core;
using Clock = std::chrono::steady_clock;

// The SW2 log of the real NMEA file and its metadata record; empty when the file is missing.
struct ImportedLog {
    ImportedLog() {
        std::ifstream in(tillerwise::bench::real_logs() / "sailing-nmea" / "irene-2008-06-18-race.nmea", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.empty()) return;
        core::imports::NativeImportSourceRequest request;
        request.provider_id = "nmea";
        request.file_name = "irene.nmea";
        request.bytes.assign(text.begin(), text.end());
        auto imported = core::imports::parse_native_import_source(std::move(request), 1.8e12);
        if (!imported) return;
        auto read = cache::readable_log_meta(imported->bytes);
        if (!read) return;
        bytes.assign(imported->bytes.begin(), imported->bytes.end());
        meta = std::move(*read);
    }
    std::string bytes;
    core::sw2::Sw2MetaOnly meta;
};

// Mutable: a commit takes the summary over and hands it back.
ImportedLog& imported_log() {
    static ImportedLog log;
    return log;
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

struct Folder {
    Folder() : path(tillerwise::bench::unique_temp_path("cache").string()) { std::filesystem::create_directories(path); }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

struct CommitFigures {
    double commit_ms = 0;   // mean of the timed commits
    double fold_ms = 0;     // one fold of the journal into the manifest
    double whole_ms = 0;    // the manifest read, changed and rewritten whole
    double manifest_bytes = 0;
    double record_bytes = 0;
};

CommitFigures commits_at(std::size_t logs, int commits) {
    ImportedLog& log = imported_log();
    Folder dir;
    cache::Sw2CacheManifest manifest;
    for (std::size_t i = 0; i < logs; ++i) {
        cache::upsert_manifest_entry(manifest, "log-" + std::to_string(i) + ".sw2", 1000 + i, 1700000000000 + i, log.meta);
    }
    (void)cache::write_cache_manifest(dir.path, manifest);
    CommitFigures f;
    f.manifest_bytes = static_cast<double>(std::filesystem::file_size(dir.path + "/" + std::string(cache::kManifestName)));
    const std::string journal = dir.path + "/" + std::string(cache::kManifestJournalName);
    const double journal_before = static_cast<double>(std::filesystem::file_size(journal));
    auto start = Clock::now();
    for (int i = 0; i < commits; ++i) {
        std::lock_guard<std::recursive_mutex> lock(cache::manifest_lock());
        (void)cache::commit_manifest_entry(dir.path, "log-" + std::to_string(static_cast<std::size_t>(i) % logs) + ".sw2",
                                           2000 + i, 1800000000000 + i, log.meta);
    }
    f.commit_ms = ms_since(start) / commits;
    f.record_bytes = (static_cast<double>(std::filesystem::file_size(journal)) - journal_before) / commits;
    start = Clock::now();
    {
        cache::Sw2CacheManifest whole = cache::read_cache_manifest(dir.path);
        (void)cache::write_cache_manifest(dir.path, whole);
    }
    f.fold_ms = ms_since(start);
    start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        cache::Sw2CacheManifest whole = cache::read_cache_manifest(dir.path);
        cache::upsert_manifest_entry(whole, "log-0.sw2", 3000 + i, 1900000000000 + i, log.meta);
        (void)cache::write_cache_manifest(dir.path, whole);
    }
    f.whole_ms = ms_since(start) / 3;
    return f;
}

void BM_CacheManifestCommitAtTenAndTenThousandLogs(benchmark::State& state) {
    if (imported_log().bytes.empty()) return state.SkipWithError("the real NMEA log is missing");
    for (auto _ : state) {
        const CommitFigures small = commits_at(10, 300);
        const CommitFigures large = commits_at(10000, 300);
        // A journal is folded once it is as large as its manifest (and 256 KiB).
        const double commits_per_fold = std::max(262144.0, large.manifest_bytes) / std::max(1.0, large.record_bytes);
        const double amortised = large.commit_ms + large.fold_ms / commits_per_fold;
        state.counters["commit_ms_10"] = small.commit_ms;
        state.counters["commit_ms_10000"] = large.commit_ms;
        state.counters["amortised_ms_10000"] = amortised;
        state.counters["x_10000"] = amortised / small.commit_ms;
        state.counters["whole_ms_10"] = small.whole_ms;
        state.counters["whole_ms_10000"] = large.whole_ms;
        state.counters["manifest_mb_10000"] = large.manifest_bytes / 1e6;
        state.counters["record_kb"] = large.record_bytes / 1e3;
    }
}
BENCHMARK(BM_CacheManifestCommitAtTenAndTenThousandLogs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// A manifest of `logs` entries and a journal of as many more, as the last fold of 1,000 imports
// finds them (below the size at which a commit asks for a fold).
void manifest_with_journal(const std::string& dir, std::size_t logs) {
    ImportedLog& log = imported_log();
    cache::Sw2CacheManifest manifest;
    for (std::size_t i = 0; i < logs; ++i) {
        cache::upsert_manifest_entry(manifest, "log-" + std::to_string(i) + ".sw2", 1000 + i, 1700000000000 + i, log.meta);
    }
    (void)cache::write_cache_manifest(dir, manifest);
    std::lock_guard<std::recursive_mutex> lock(cache::manifest_lock());
    for (std::size_t i = logs; i < 2 * logs; ++i) {
        (void)cache::commit_manifest_entry(dir, "log-" + std::to_string(i) + ".sw2", 1000 + i, 1700000000000 + i, log.meta);
    }
}

void BM_CacheManifestFoldOfAThousandLogs(benchmark::State& state) {
    ImportedLog& log = imported_log();
    if (log.bytes.empty()) return state.SkipWithError("the real NMEA log is missing");
    constexpr std::size_t kLogs = 480;
    for (auto _ : state) {
        // The anchor: the fold as it was, the manifest read whole, changed and written under the lock.
        double whole_ms = 0;
        {
            Folder dir;
            manifest_with_journal(dir.path, kLogs);
            cache::finish_manifest_folds();
            const auto start = Clock::now();
            std::lock_guard<std::recursive_mutex> lock(cache::manifest_lock());
            cache::Sw2CacheManifest whole = cache::read_cache_manifest(dir.path);
            (void)cache::write_cache_manifest(dir.path, whole);
            whole_ms = ms_since(start);
        }
        Folder dir;
        manifest_with_journal(dir.path, kLogs);
        cache::finish_manifest_folds();
        // While the fold runs: the longest wait for the manifest's lock, and commits of new logs.
        std::atomic<bool> folding{true};
        double longest_wait = 0;
        std::vector<double> commits;
        std::thread prober([&] {
            while (folding) {
                const auto start = Clock::now();
                { std::lock_guard<std::recursive_mutex> lock(cache::manifest_lock()); }
                longest_wait = std::max(longest_wait, ms_since(start));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::thread committer([&] {
            for (std::size_t i = 0; folding; ++i) {
                const auto start = Clock::now();
                {
                    std::lock_guard<std::recursive_mutex> lock(cache::manifest_lock());
                    (void)cache::commit_manifest_entry(dir.path, "new-" + std::to_string(i) + ".sw2", 1, 1, log.meta);
                }
                commits.push_back(ms_since(start));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const double rss_before = resident_mb();
        const auto start = Clock::now();
        const bool folded = cache::fold_manifest_journal(dir.path);
        const double fold_ms = ms_since(start);
        const double rss_after = resident_mb();
        folding = false;
        prober.join();
        committer.join();
        cache::finish_manifest_folds();
        const std::size_t entries = cache::read_cache_manifest(dir.path).entries.size();
        if (!folded || entries != 2 * kLogs + commits.size()) return state.SkipWithError("the fold lost an entry");
        std::sort(commits.begin(), commits.end());
        state.counters["fold_ms"] = fold_ms;
        state.counters["whole_ms"] = whole_ms;
        state.counters["longest_lock_wait_ms"] = longest_wait;
        state.counters["x_lock"] = longest_wait / whole_ms;
        state.counters["commits_beside"] = static_cast<double>(commits.size());
        state.counters["median_commit_beside_ms"] = commits.empty() ? 0 : commits[commits.size() / 2];
        state.counters["longest_commit_beside_ms"] = commits.empty() ? 0 : commits.back();
        state.counters["rss_mb_fold"] = rss_after - rss_before;
        state.counters["manifest_mb"] =
            static_cast<double>(std::filesystem::file_size(dir.path + "/" + std::string(cache::kManifestName))) / 1e6;
    }
}
BENCHMARK(BM_CacheManifestFoldOfAThousandLogs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();


// The stored manifest's identity: a fold replaces the file.
ino_t manifest_file(const std::string& dir) {
    struct stat st {};
    return ::stat((dir + "/" + std::string(cache::kManifestName)).c_str(), &st) == 0 ? st.st_ino : 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_CacheThousandImportsInARow(benchmark::State& state) {
    const ImportedLog& log = imported_log();
    if (log.bytes.empty()) return state.SkipWithError("the real NMEA log is missing");
    for (auto _ : state) {
        Folder dir;
        tillerwise::shell::Sw2ImportStageState stages;
        double rss_20 = 0, rss_peak = 0;
        std::vector<double> commits;
        int folds = 0;
        ino_t manifest = 0;
        for (int i = 0; i < 1000; ++i) {
            auto staged = cache::stage_sw2_v4_import(dir.path, stages, &log.bytes);
            if (!staged) return state.SkipWithError(staged.error().c_str());
            const std::size_t at = staged->find("\"stageId\":\"") + 11;
            const std::string id = staged->substr(at, staged->find('"', at) - at);
            const auto start = Clock::now();
            auto committed = cache::commit_sw2_v4_import_stage(dir.path, stages, id, "log-" + std::to_string(i) + ".sw2");
            commits.push_back(ms_since(start));
            if (!committed) return state.SkipWithError(committed.error().c_str());
            const ino_t now = manifest_file(dir.path);
            folds += i > 0 && now != manifest;
            manifest = now;
            if (i == 19) rss_20 = resident_mb();
            rss_peak = std::max(rss_peak, resident_mb());
        }
        cache::finish_manifest_folds();
        folds += manifest_file(dir.path) != manifest;
        const double rss_1000 = resident_mb();
        state.counters["rss_mb_20"] = rss_20;
        state.counters["rss_mb_1000"] = rss_1000;
        state.counters["rss_mb_peak"] = rss_peak;
        state.counters["growth_pct"] = 100.0 * (rss_1000 - rss_20) / rss_20;
        state.counters["folds"] = folds;
        state.counters["median_commit_ms"] = median(commits);
        state.counters["longest_commit_ms"] = *std::max_element(commits.begin(), commits.end());
        state.counters["manifest_entries"] = static_cast<double>(cache::read_cache_manifest(dir.path).entries.size());
    }
}
BENCHMARK(BM_CacheThousandImportsInARow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
