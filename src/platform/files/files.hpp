#pragma once
// File helpers of the shell: whole-file reads with a size limit, atomic replacement and
// folder creation. Failures are English texts naming the path and the system's reason.

#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tillerwise::shell::platform {

using core::Result;
using core::Status;

// The whole file, refused when it is larger than `limit` bytes.
Result<std::string> read_file(const std::string& path, uint64_t limit);

// Writes `content` to a new temporary file beside `path` (mode `mode` before the umask),
// flushes it to storage, renames it over `path` and flushes the folder. On failure the
// temporary file is removed and `path` is left as it was.
Status<std::string> write_file_atomic(const std::string& path, std::string_view content, unsigned mode = 0644);

// A whole file mapped read-only (private): its pages are read from the file as they are touched
// and can be given back while it is mapped. An empty file maps to no bytes.
class MappedFile {
public:
    static Result<MappedFile> open(const std::string& path);
    // The whole file open on `fd` (which stays open, the caller's); `what` names it in a failure.
    static Result<MappedFile> map(int fd, const std::string& what);
    MappedFile() = default;  // no bytes
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();
    std::span<const uint8_t> bytes() const { return {data_, size_}; }

private:
    MappedFile(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// A new file without a name in `folder` (mode 0600, gone with its last descriptor or mapping),
// open for reading and writing: made unnamed where the file system can, else created under a
// random name and unlinked at once. -1 with errno on failure.
int create_unnamed_file(const std::string& folder);

// All of `bytes` to the descriptor (writes interrupted by signals are resumed).
bool write_all(int fd, std::span<const uint8_t> bytes);

// How a replacement through a new file ended: `error` is 0 on success, otherwise the errno of
// the step that failed; `at_rename` tells that the new file was complete and only the rename
// failed. A failed folder sync after the rename leaves `error` 0 and `folder_synced` false.
struct ReplaceOutcome {
    int error = 0;
    bool at_rename = false;
    bool folder_synced = true;
};

// Creates `temp` new (mode `mode` before the umask, or exactly with `exact_mode`) with
// `create_owned_temp_file`, writes and syncs it, renames it over `target` and syncs the folder
// of `target`; the lock is held until the rename is done. The target is never written in place;
// on failure `temp` is removed and `target` is left as it was.
ReplaceOutcome replace_file_through(const std::string& temp, const std::string& target, std::span<const uint8_t> bytes,
                                    unsigned mode, bool exact_mode = false);

// Temporary files of writes carry an exclusive lock (flock) for as long as their writer keeps
// them open, so that a file left by a killed process (whose locks the system released) can be
// told from one that a live write, of this or another process, is still writing.

// Creates `path` new (mode `mode` before the umask) and locks it; the lock lasts while the
// returned descriptor is open. -1 with errno on failure.
int create_owned_temp_file(const std::string& path, unsigned mode);

// Removes the regular files of `folder` whose names `is_temp` accepts and that no live write
// owns. Failures leave the file where it is. The number of files removed.
std::size_t remove_abandoned_temp_files(const std::string& folder,
                                        const std::function<bool(std::string_view)>& is_temp);

// The same, once per folder and `store` in the life of the process (later calls return at
// once, after the first one has finished): what is left then is left by an earlier run.
void remove_abandoned_temp_files_once(std::string_view store, const std::string& folder,
                                      const std::function<bool(std::string_view)>& is_temp);

// Creates the folder and its missing parents (0777 before the umask); an existing folder is
// success, an existing non-folder is an error.
// Why a folder could not be listed: the errno of its opening or of reading an entry.
struct FolderListFailure {
    bool opening = false;
    int error = 0;
};

// Calls `visit(folder_fd, name)` for every entry of a folder but "." and "..", in the order the
// system lists them, until `visit` answers false.
Status<FolderListFailure> visit_folder(const std::string& folder,
                                       const std::function<bool(int folder_fd, const char* name)>& visit);

Status<std::string> create_folders(const std::string& path);

// "<what> <path>: <strerror(errno)>"
std::string system_error_text(std::string_view what, const std::string& path, int error);

// The folder part of a path ("/" for "/x", "." for "x").
std::string parent_folder(const std::string& path);

}  // namespace tillerwise::shell::platform
