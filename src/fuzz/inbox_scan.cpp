// Fuzz target: the share program's inbox as the application scans it, built from arbitrary bytes
// (two bytes a step): batch folders and their per-file folders, logs, ready markers that are
// files, folders or links, links to a file and to a folder outside the inbox, named pipes, files
// where none belongs. The scan hands on only regular files (no link, no pipe) two folders below
// the inbox in a batch whose ready marker is a regular file of its own; a ready batch with none
// is removed, one that is not ready is left; the batches' acknowledgement removes their folders
// and nothing outside the inbox is ever touched.

#include "incoming_files/incoming_files.hpp"
#include "scratch_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace shell = tillerwise::shell;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// A small file; a link is not followed and a named pipe not waited on.
void touch(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, "log", 3);
    ::close(fd);
}

bool is_kind(const fs::path& path, bool (*kind)(fs::file_status)) {
    std::error_code ec;
    return kind(fs::symlink_status(path, ec));
}
bool regular(fs::file_status s) { return fs::is_regular_file(s); }
bool folder(fs::file_status s) { return fs::is_directory(s); }

// The inbox's layout from the steps: batch b of 4, its file folder f of 3, names from the step.
void build(const fs::path& inbox, const fs::path& outside, const uint8_t* data, std::size_t size) {
    std::error_code ec;
    for (std::size_t at = 0; at + 1 < size && at < 128; at += 2) {
        const uint8_t what = data[at], arg = data[at + 1];
        const fs::path batch = inbox / ("batch-" + std::to_string(arg % 4));
        const fs::path sub = batch / ("file-" + std::to_string((arg / 4) % 3));
        const std::string name = "log-" + std::to_string(arg / 12) + ".gpx";
        switch (what % 10) {
            case 0: fs::create_directories(batch, ec); break;
            case 1: fs::create_directories(sub, ec); break;
            case 2:
                fs::create_directories(sub, ec);
                touch(sub / name);
                break;
            case 3: touch(batch / ".ready"); break;
            case 4: fs::create_directories(batch / ".ready", ec); break;
            case 5: fs::create_symlink(outside / "log.gpx", batch / ".ready", ec); break;
            case 6: fs::create_symlink(outside / "log.gpx", sub / name, ec); break;
            case 7: (void)::mkfifo((sub / name).c_str(), 0600); break;
            case 8: touch(arg % 2 ? batch / name : inbox / name); break;
            case 9: fs::create_directory_symlink(outside, batch, ec); break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path root = tillerwise::fuzz::scratch_folder();
    const fs::path inbox = root / "inbox";
    const fs::path outside = root / "outside";
    std::error_code ec;
    fs::remove_all(inbox, ec);
    fs::remove_all(outside, ec);
    fs::create_directories(inbox);
    fs::create_directories(outside / "file-0");
    touch(outside / "log.gpx");
    touch(outside / "file-0" / "log-0.gpx");
    touch(outside / ".ready");
    build(inbox, outside, data, size);

    // What each batch was before the scan: ready (a marker of its own) with logs, or not.
    std::vector<fs::path> ready_without_logs, not_ready;
    for (const auto& item : fs::directory_iterator(inbox, ec)) {
        if (!is_kind(item.path(), folder)) continue;
        bool logs = false;
        for (const auto& sub : fs::directory_iterator(item.path(), ec)) {
            if (!is_kind(sub.path(), folder)) continue;
            for (const auto& file : fs::directory_iterator(sub.path(), ec)) logs = logs || is_kind(file.path(), regular);
        }
        if (!is_kind(item.path() / ".ready", regular)) {
            not_ready.push_back(item.path());
        } else if (!logs) {
            ready_without_logs.push_back(item.path());
        }
    }

    shell::IncomingFiles files;
    const std::string canonical = fs::canonical(inbox).string();
    auto listed = shell::incoming_log_batches_in(files, canonical, [&](const std::vector<std::string>& paths) {
        for (const std::string& p : paths) {
            const fs::path path(p);
            const fs::path batch = path.parent_path().parent_path();
            check(batch.parent_path() == canonical && is_kind(path, regular));
            check(is_kind(path.parent_path(), folder) && is_kind(batch, folder) && is_kind(batch / ".ready", regular));
        }
        (void)shell::intake_incoming_paths(files, paths);
    });
    check(listed && listed->front() == '[' && listed->back() == ']');
    for (const fs::path& batch : ready_without_logs) check(!fs::exists(fs::symlink_status(batch, ec)));
    for (const fs::path& batch : not_ready) check(fs::exists(fs::symlink_status(batch, ec)));

    std::vector<std::string> ids;
    {
        auto queue = files.queue.lock();
        check(static_cast<bool>(queue));
        for (const shell::IncomingBatchEntry& entry : **queue) ids.push_back(entry.id);
    }
    for (const std::string& id : ids) check(static_cast<bool>(shell::acknowledge_incoming_logs(files, canonical, id)));
    check(fs::is_directory(inbox) && is_kind(outside / "log.gpx", regular) && is_kind(outside / "file-0" / "log-0.gpx", regular) &&
          is_kind(outside / ".ready", regular));
    for (const fs::path& batch : not_ready) check(fs::exists(fs::symlink_status(batch, ec)));
    return 0;
}
