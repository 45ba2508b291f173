#pragma once
// Temporary files of a benchmark run: named by the process id and a counter, so that runs side
// by side never share one, and removed when the program ends.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tillerwise::bench {

class TempFiles {
public:
    static TempFiles& instance() {
        static TempFiles files;
        return files;
    }
    ~TempFiles() {
        std::error_code ec;
        for (const auto& path : paths_) std::filesystem::remove(path, ec);
    }
    std::filesystem::path make(std::string_view name) {
        const std::string unique = "tillerwise-bench-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter_.fetch_add(1)) + "-" + std::string(name);
        std::filesystem::path path = std::filesystem::temp_directory_path() / unique;
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.push_back(path);
        return path;
    }

private:
    std::atomic<unsigned> counter_{0};
    std::mutex mutex_;
    std::vector<std::filesystem::path> paths_;
};

// A new temporary path ending in `name`, removed at exit.
inline std::filesystem::path unique_temp_path(std::string_view name) { return TempFiles::instance().make(name); }

}  // namespace tillerwise::bench
