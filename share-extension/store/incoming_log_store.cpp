/*
 * Builds and reads the inbox on disk. A batch is a folder with a random name; each received file
 * lies in a random subfolder of its own, and an empty marker put in place last declares the batch
 * ready. The writing order is local_root, begin, copy for each file, then finish, which syncs the
 * data ahead of the marker. Reading goes through pending for the ready batches and files for their
 * content. No state is held in memory between calls.
 */
#include "store/incoming_log_store.hpp"

#include "share_inbox/share_inbox.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tillerwise::share {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". "/" and "." are
// their own parents, which is how create_folders knows where to stop climbing.
std::string parent_folder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Owns one descriptor and closes it on every way out of a scope. Copying is off so that two owners
// cannot close the same number.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // close(2) reports late write errors of some file systems.
    int release_and_close() {
        // The member is cleared first, so the destructor does not close the number again, even
        // when this close fails.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_;
};

// A new name is durable only once its folder is synced. The result is 0 or an errno value, taken
// before the destructor's close can change it.
int sync_folder(const std::string& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    if (::fsync(fd.get()) != 0) return errno;
    return 0;
}

// Creates `path` and every missing folder above it; the new entries are synced into their
// parents. EEXIST of the last folder is an error when `exclusive`.
int create_folders(const std::string& path, bool exclusive) {
    // The deepest folder is tried first, and the recursion climbs only on ENOENT. For /h/a/b with
    // only /h present, a is made and /h synced, then b is made and /h/a synced.
    if (::mkdir(path.c_str(), kFolderMode) == 0) return sync_folder(parent_folder(path));
    if (errno == EEXIST) {
        if (exclusive) return EEXIST;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return errno;
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    if (errno != ENOENT) return errno;
    const std::string parent = parent_folder(path);
    if (parent == path) return ENOENT;
    if (const int rc = create_folders(parent, false)) return rc;
    if (::mkdir(path.c_str(), kFolderMode) != 0) {
        // Another process may have made the folder since the first try, which matters only to a
        // caller that needs a new one.
        if (errno == EEXIST && !exclusive) return 0;
        return errno;
    }
    return sync_folder(parent);
}

struct Entry {
    std::string name;
    std::string path;
};

// The entries of a folder, hidden ones included, in the order the system lists them.
Result<std::vector<Entry>> list_folder(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return posix_error(errno, "The folder \u201c" + display_name(last_path_component(folder)) + "\u201d could not be listed");
    std::vector<Entry> out;
    // readdir returns null both at the end and on failure, and errno tells them apart. It is
    // cleared in each round because the loop body can change it.
    errno = 0;
    while (const dirent* item = ::readdir(d)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") out.push_back({name, folder + "/" + name});
        errno = 0;
    }
    const int failure = errno;
    ::closedir(d);
    if (failure != 0) return posix_error(failure, "The folder \u201c" + display_name(last_path_component(folder)) + "\u201d could not be listed");
    return out;
}

// Copies everything from `in` to `out`: in the kernel where the file systems allow it.
int copy_contents(int in, int out) {
    bool kernel_copy = true;
    std::vector<char> buffer;
    for (;;) {
        if (kernel_copy) {
            // With null offsets the call moves both file positions, so the read and write loop can
            // take over in mid-file without losing or repeating bytes.
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n > 0) continue;
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            // These errors mean that the kernel cannot do this copy, so the plain loop gets its 1
            // MiB buffer only now.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) {
                kernel_copy = false;
                buffer.resize(std::size_t{1} << 20);
                continue;
            }
            return errno;
        }
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // write may take fewer bytes than asked: with 100 read and 60 written, the next round
        // sends the 40 from offset 60.
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(n)) {
            const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n) - written);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            written += static_cast<std::size_t>(w);
        }
    }
}

// Accepts an empty text, or a dot, a lowercase letter and then lowercase letters or digits: ".b2"
// passes, "." and ".2b" do not. The length test keeps begin() + 2 within the string.
bool valid_suffix(const std::string& suffix) {
    if (suffix.empty()) return true;
    if (suffix.size() < 2 || suffix[0] != '.' || suffix[1] < 'a' || suffix[1] > 'z') return false;
    return std::all_of(suffix.begin() + 2, suffix.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

}  // namespace

std::string fresh_uuid_text() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // A name that is not random could collide with another share's: stop instead.
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
    }
    // Sets the version 4 and variant bits of a random UUID: a byte FF becomes 4F at position 6 and
    // BF at position 8. The other 122 bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char* kDigits = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::string last_path_component(std::string_view path) {
    // Trailing slashes go first, so "/a/b//" gives "b". "/" stays "/" and an empty path stays
    // empty, both of which copy refuses as file names.
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    path = path.substr(0, end);
    if (path == "/") return "/";
    const std::size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> IncomingLogStore::local_root() {
    const char* home = std::getenv("HOME");
    // An empty or relative HOME is refused too, since the inbox would otherwise depend on the
    // working folder.
    if (home == nullptr || home[0] != '/') return cocoa_error(kFileNoSuchFileError, "The home folder is unknown.");
    const std::string data = share_inbox::share_data_root(home, kApplicationIdentifier);
    if (const int rc = create_folders(data, false)) return posix_error(rc, "The inbox folder could not be created");
    // The inbox folder itself may still be missing; begin creates it together with the batch.
    return data + "/" + std::string(share_inbox::kInboxFolderName);
}

Result<std::string> IncomingLogStore::shared_root() {
    return cocoa_error(kFileNoSuchFileError, "There is no shared container for " + std::string(kAppGroup) + ".");
}

IsolationIdentity IncomingLogStore::identity() { return IsolationIdentity{std::string(kAppGroup)}; }

Result<IsolationIdentity> IncomingLogStore::resolve_identity(const std::optional<std::string>& bundle_id,
                                                             const std::optional<std::string>& group,
                                                             const std::optional<std::string>& suffix,
                                                             bool allow_isolation) {
    const auto refuse = [] { return cocoa_error(kFileReadCorruptFileError); };
    if (!bundle_id || !group || !suffix) return refuse();
    if (!valid_suffix(*suffix)) return refuse();
    if (!suffix->empty() && !allow_isolation) return refuse();
    const std::string base = std::string(kBaseBundleId) + *suffix;
    // The suffix comes before the extension ending: with ".b2" the id is kBaseBundleId, ".b2" and
    // optionally kExtensionEnding. The group must carry the same suffix, so parts of different
    // variants are refused.
    if (*bundle_id != base && *bundle_id != base + std::string(kExtensionEnding)) return refuse();
    if (*group != std::string(kAppGroup) + *suffix) return refuse();
    return IsolationIdentity{*group};
}

Result<std::string> IncomingLogStore::begin(const std::string& inbox_root) {
    const std::string batch = inbox_root + "/" + fresh_uuid_text();
    // An existing folder is an error here, so a batch does not take in files of another share.
    if (const int rc = create_folders(batch, true)) return posix_error(rc, "The batch folder could not be created");
    return batch;
}

Status IncomingLogStore::copy(const std::string& source, const std::string& batch_folder,
                              const std::optional<std::string>& name) {
    const std::string shown = display_name(last_path_component(source));
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return posix_error(errno, "\u201c" + shown + "\u201d could not be read");
    if (!S_ISREG(st.st_mode)) {
        return cocoa_error(kFileReadUnsupportedSchemeError, "\u201c" + shown + "\u201d is not a file that can be received.");
    }
    // Non-blocking, so that a source swapped for a FIFO since the check cannot hang the open.
    Fd in(::open(source.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return posix_error(errno, "\u201c" + shown + "\u201d could not be read");
    // The path may name another file by now, so the opened descriptor is checked again and used
    // for all reading.
    if (::fstat(in.get(), &st) != 0) return posix_error(errno, "\u201c" + shown + "\u201d could not be read");
    if (!S_ISREG(st.st_mode)) {
        return cocoa_error(kFileReadUnsupportedSchemeError, "\u201c" + shown + "\u201d is not a file that can be received.");
    }
    const int flags = ::fcntl(in.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

    // Only the last component is kept, so a suggested name such as "../../x.log" becomes "x.log"
    // and stays inside the folder.
    const std::string file_name = last_path_component(name ? *name : source);
    if (file_name.empty() || file_name == "." || file_name == ".." || file_name == "/") {
        return posix_error(EINVAL, "\u201c" + display_name(file_name) + "\u201d cannot be used as a file name");
    }
    // A folder for each file lets two sources called app.log keep their names in one batch.
    const std::string folder = batch_folder + "/" + fresh_uuid_text();
    if (const int rc = create_folders(folder, true)) return posix_error(rc, "The folder for \u201c" + shown + "\u201d could not be created");
    const std::string target = folder + "/" + file_name;
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    const std::string copy_failed = "\u201c" + display_name(file_name) + "\u201d could not be copied";
    if (out.get() < 0) return posix_error(errno, copy_failed);
    // A failed copy leaves its partial file behind; removing the batch is up to the caller, as
    // ShareViewController::receive does.
    if (const int rc = copy_contents(in.get(), out.get())) return posix_error(rc, copy_failed);
    // The write-back starts now and overlaps the next copy; `finish` waits for it.
    (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (out.release_and_close() != 0) return posix_error(errno, copy_failed);
    return ok();
}

std::string IncomingLogStore::representation_name(const std::string& representation,
                                                  const std::optional<std::string>& suggested_name) {
    if (suggested_name) {
        const std::string last = last_path_component(*suggested_name);
        const std::size_t dot = last.find_last_of('.');
        // The suggested name counts only with an extension: "a.log" is used, while "log", ".log"
        // and "log." fall back to the name of the representation.
        if (dot != std::string::npos && dot > 0 && dot + 1 < last.size()) return last;
    }
    return last_path_component(representation);
}

Status IncomingLogStore::finish(const std::string& batch_folder) {
    const std::string what = "The batch could not be completed";
    // Every received file, its per-file folder and the batch folder reach the disk before the
    // marker can, so that a marker never outlives a file cut short by a power loss.
    auto received = files(batch_folder);
    if (!received) return received.error();
    for (const std::string& file : *received) {
        Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) return posix_error(errno, what);
        if (const int rc = sync_folder(parent_folder(file))) return posix_error(rc, what);
    }
    if (const int rc = sync_folder(batch_folder)) return posix_error(rc, what);
    const std::string marker = batch_folder + "/" + std::string(share_inbox::kReadyMarkerName);
    // The marker is made under another name in the same folder, so that rename puts it in place in
    // one step.
    const std::string temporary = marker + ".tmp-" + fresh_uuid_text();
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (fd.get() < 0) return posix_error(errno, what);
    if (::fsync(fd.get()) != 0 || fd.release_and_close() != 0) {
        // errno is saved because unlink may overwrite it.
        const int rc = errno;
        ::unlink(temporary.c_str());
        return posix_error(rc, what);
    }
    if (::rename(temporary.c_str(), marker.c_str()) != 0) {
        const int rc = errno;
        ::unlink(temporary.c_str());
        return posix_error(rc, what);
    }
    // Without this sync a power loss could undo the rename after success was reported.
    if (const int rc = sync_folder(batch_folder)) return posix_error(rc, what);
    return ok();
}

Result<std::vector<std::string>> IncomingLogStore::files(const std::string& batch_folder) {
    auto entries = list_folder(batch_folder);
    if (!entries) return entries.error();
    std::vector<Entry> folders;
    for (Entry& e : *entries) {
        // Whatever is not the marker is taken for a per-file folder; a plain file here makes
        // list_folder fail with ENOTDIR.
        if (e.name != share_inbox::kReadyMarkerName) folders.push_back(std::move(e));
    }
    // Sorting gives the same order on each call. The names that copy creates are random, so it is
    // not the order of copying.
    std::sort(folders.begin(), folders.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::vector<std::string> out;
    for (const Entry& folder : folders) {
        auto inside = list_folder(folder.path);
        if (!inside) return inside.error();
        for (Entry& file : *inside) out.push_back(std::move(file.path));
    }
    return out;
}

Result<std::vector<std::string>> IncomingLogStore::pending(const std::string& inbox_root) {
    struct stat st {};
    // A missing inbox gives an empty list instead of an error, as nothing may have been received
    // yet.
    if (::lstat(inbox_root.c_str(), &st) != 0 && errno == ENOENT) return std::vector<std::string>{};
    auto entries = list_folder(inbox_root);
    if (!entries) return entries.error();
    struct Batch {
        Entry entry;
        std::optional<std::pair<int64_t, uint32_t>> created;
    };
    std::vector<Batch> batches;
    for (Entry& e : *entries) {
        struct stat marker {};
        const std::string marker_path = e.path + "/" + std::string(share_inbox::kReadyMarkerName);
        // A batch still being written, or cut off before finish, has no marker and is passed over.
        if (::lstat(marker_path.c_str(), &marker) != 0) continue;
        std::optional<std::pair<int64_t, uint32_t>> created;
        struct statx sx {};
        // Some file systems record no creation time; the mask tells whether the field was filled
        // in.
        if (::statx(AT_FDCWD, e.path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
            created = std::make_pair(static_cast<int64_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
        }
        batches.push_back({std::move(e), created});
    }
    std::sort(batches.begin(), batches.end(), [](const Batch& a, const Batch& b) {
        // Batches without a creation time come first, then the oldest to the newest. The name
        // decides between equal times, which keeps the order repeatable.
        if (a.created.has_value() != b.created.has_value()) return !a.created.has_value();
        if (a.created && *a.created != *b.created) return *a.created < *b.created;
        return a.entry.name < b.entry.name;
    });
    std::vector<std::string> out;
    for (Batch& b : batches) out.push_back(std::move(b.entry.path));
    return out;
}

Status IncomingLogStore::remove(const std::string& location) {
    std::error_code ec;
    // The error_code form reports through ec instead of throwing, and a location that is already
    // gone counts as success.
    std::filesystem::remove_all(location, ec);
    if (ec) return posix_error(ec.value(), "\u201c" + display_name(last_path_component(location)) + "\u201d could not be removed");
    return ok();
}

}  // namespace tillerwise::share
