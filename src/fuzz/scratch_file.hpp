#pragma once
// Fuzz support for readers of files: one scratch folder per process (in memory where the
// machine has /dev/shm, so that syncing writes costs nothing), removed at exit, where an input
// is written under the name its reader opens.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tillerwise::fuzz {

struct ScratchFolder {
    ScratchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::error_code ec;
        const std::string base = tmp && *tmp ? tmp : std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
        path = base + "/tw-fuzz-XXXXXX";
        if (::mkdtemp(path.data()) == nullptr) std::abort();
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

inline const std::string& scratch_folder() {
    static const ScratchFolder folder;
    return folder.path;
}

// Writes the input as `name` in the scratch folder; answers its path.
inline std::string write_scratch_file(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = scratch_folder() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) std::abort();
    return path;
}

}  // namespace tillerwise::fuzz
