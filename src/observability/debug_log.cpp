/*
 * Keeps a size-limited text log and a one-record heartbeat file in the same folder, and turns a
 * heartbeat that has gone stale into a stall report. Log appends run under one process-wide lock,
 * which the crash path waits for only briefly. The heartbeat file is replaced as a whole through a
 * temporary file and a rename, without that lock. Functions that touch both files save the
 * heartbeat state first and write the log line only if that succeeded. A folder that could not be
 * determined arrives as an error value and is passed back before anything is written.
 */
#include "observability/debug_log.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"
#include "observability/redaction.hpp"
#include "observability/seams.hpp"
#include "observability/settings.hpp"
#include "platform/app/app.hpp"
#include "platform/files/files.hpp"
#include "text/unicode.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Maps the JSON names to the members when a heartbeat is parsed. heartbeat_state_json spells the
// same names by hand, so a renamed or added field has to change in both places.
template <>
struct tillerwise::core::json::RecordContract<tillerwise::shell::observability::HeartbeatState> {
    using T = tillerwise::shell::observability::HeartbeatState;
    static constexpr std::string_view name = "HeartbeatState";
    static constexpr auto fields = std::make_tuple(
        field("running", &T::running), field("timestampMs", &T::timestamp_ms), field("operation", &T::operation),
        field("release", &T::release), field("route", &T::route), field("reason", &T::reason),
        field("reportedAtMs", &T::reported_at_ms));
};

namespace tillerwise::shell::observability {

namespace {

// The debug-log lock, with its holder known so that the crash path never waits on itself.
struct LogLock {
    std::timed_mutex mutex;
    // Holds the default id while nobody appends. It is set after the mutex is taken and cleared
    // before it is released, so a thread that finds its own id here is inside an append.
    std::atomic<std::thread::id> owner{};
};
LogLock& log_lock() {
    static LogLock lock;
    return lock;
}

std::string system_error(int error) { return std::strerror(error); }

std::string join(const std::string& folder, std::string_view name) { return folder + "/" + std::string(name); }

Status make_folder(const std::string& folder, std::string_view prefix) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return core::err(std::string(prefix) + ec.message());
    return core::unit;
}

bool is_left_temp_file(std::string_view name) {
    const auto of = [name](std::string_view target) {
        // The 5 is the length of ".tmp-". The comparison is strict, so a name that stops right
        // after ".tmp-" does not match; replace_file always puts a process id and a number there.
        return name.size() > target.size() + 5 && name.substr(0, target.size()) == target &&
               name.substr(target.size(), 5) == ".tmp-";
    };
    return of(kHeartbeatName) || of(kDebugLogName);
}

// The temporary files of replacements that a killed run left in the folder, once per run.
void sweep_left_temp_files(const std::string& folder) {
    platform::remove_abandoned_temp_files_once("observability", folder, is_left_temp_file);
}

// Writes `bytes` to a fresh file beside `path` ("<name>.tmp-<pid>-<n>", locked while it is
// written, so that the sweep of a later run knows it for left over) and renames it over `path`.
Status replace_file(const std::string& path, std::string_view bytes, std::string_view prefix) {
    // Shared by all threads, so two replacements running at once in this process get different
    // temporary names; the process id keeps other processes apart.
    static std::atomic<uint64_t> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
        fd = platform::create_owned_temp_file(temp, 0644);
        // Only a name that is already taken is worth another try with the next number; any other
        // error ends the loop and is reported below.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return core::err(std::string(prefix) + system_error(errno));
    std::size_t done = 0;
    // A write may take only part of the bytes, so the loop goes on from the count already done.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure as well, otherwise a write that takes nothing would repeat
        // forever.
        if (n <= 0) {
            // Saved first, because close and unlink may overwrite errno.
            const int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return core::err(std::string(prefix) + system_error(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // The lock is held through the rename.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return core::err(std::string(prefix) + system_error(error));
    }
    if (::close(fd) != 0) return core::err(std::string(prefix) + system_error(errno));
    return core::unit;
}

// Reads up to the end of the file with no size limit of its own. The two prefixes let the caller's
// message tell a failed open from a failed read.
core::Result<std::string> read_whole(const std::string& path, std::string_view open_prefix, std::string_view read_prefix) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::err(std::string(open_prefix) + system_error(errno));
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return core::err(std::string(read_prefix) + system_error(error));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Steps 2 to 6 of an append, under the log lock.
Status append_locked(const Folder& folder, std::string_view level, std::string_view message) {
    if (!folder) return core::err(folder.error());
    if (auto made = make_folder(*folder, "failed to create observability log directory: "); !made) return made;
    sweep_left_temp_files(*folder);
    const std::string path = join(*folder, kDebugLogName);
    struct stat st{};
    // A missing file fails the stat and skips the trim. The size is checked before the new line is
    // added, so the file can end up over the limit until the next append trims it.
    if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kDebugLogLimitBytes) {
        auto whole = read_whole(path, "failed to read oversized observability log: ",
                                "failed to buffer oversized observability log: ");
        if (!whole) return core::err(whole.error());
        std::string_view kept(*whole);
        if (kept.size() > kDebugLogKeptBytes) {
            // The last 600,000 bytes, from the first line that begins in them.
            kept = kept.substr(kept.size() - kDebugLogKeptBytes);
            // Looks at the byte just before the kept part. With 1,000,000 bytes and 600,000 kept,
            // the tail starts at index 400,000 and index 399,999 is tested; if that is a newline,
            // the first kept line is whole and must not be dropped.
            const bool at_line_start = (*whole)[whole->size() - kDebugLogKeptBytes - 1] == '\n';
            if (!at_line_start) {
                const std::size_t end = kept.find('\n');
                // A tail without any newline is the inside of one long line, so nothing of it is
                // kept.
                kept = end == std::string_view::npos ? std::string_view() : kept.substr(end + 1);
            }
        }
        if (auto trimmed = replace_file(path, kept, "failed to trim observability log: "); !trimmed) return trimmed;
    }
    // Runs with the log lock held. The mutex is not recursive, so a hook that called
    // append_debug_log on this thread would block on itself.
    if (seams().inside_append) seams().inside_append();
    // Opened only after the trim, since the trim puts a new file under this path and an earlier
    // descriptor would still point to the old one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return core::err("failed to open observability log: " + system_error(errno));
    const std::string line =
        std::to_string(now_ms()) + " " + normalize_level(level) + " " + sanitize_log_text(message) + "\n";
    ssize_t n;
    // The line goes out in one write, repeated only when a signal interrupted it before any byte
    // was taken. A partial write is reported as an error and not continued.
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    if (n < 0) return core::err("failed to append observability log: " + system_error(error));
    if (static_cast<std::size_t>(n) != line.size()) return core::err("failed to append observability log: short write");
    return core::unit;
}

void write_pretty_text(core::text::TextBuffer& out, std::string_view key, std::string_view value, bool last = false) {
    out.append("  ");
    core::json::write_string(out, key);
    out.append(": ");
    core::json::write_string(out, value);
    out.append(last ? "\n" : ",\n");
}

}  // namespace

// One set for the whole process, handed out by reference, so whatever is installed here affects
// all later calls.
Seams& seams() {
    static Seams s;
    return s;
}

Folder observability_dir(const platform::App& app) {
    auto paths = app.paths();
    if (!paths) return core::err(paths.error());
    return paths->data + "/observability";
}

int64_t now_ms() {
    // A replacement clock is taken as it is, without the clamping below, so it may also return
    // negative times.
    if (seams().clock_ms) return seams().clock_ms();
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    // A system clock set before 1970 gives 0.
    if (since.count() < 0) return 0;
    // Going through long double allows the range check before the cast; casting a value that does
    // not fit int64_t would be undefined.
    const auto ms = duration_cast<duration<long double, std::milli>>(since).count();
    if (ms >= static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(ms);
}

// Reduces any text to one of four levels, ignoring surrounding whitespace and ASCII case: "
// warning " becomes WARN, "fatal" becomes ERROR, and "trace" or an empty text becomes DEBUG.
std::string normalize_level(std::string_view level) {
    std::string upper(core::text::trim_unicode_whitespace(level));
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper == "WARN" || upper == "WARNING") return "WARN";
    if (upper == "INFO") return "INFO";
    if (upper == "ERROR" || upper == "FATAL") return "ERROR";
    return "DEBUG";
}

Status append_debug_log(const Folder& folder, std::string_view level, std::string_view message) {
    LogLock& lock = log_lock();
    std::lock_guard<std::timed_mutex> held(lock.mutex);
    lock.owner.store(std::this_thread::get_id());
    Status result = append_locked(folder, level, message);
    lock.owner.store(std::thread::id{});
    return result;
}

// Returns false both when the lock was not obtained and when the append itself failed; the caller
// cannot tell which.
bool append_debug_log_on_crash(const Folder& folder, std::string_view level, std::string_view message) {
    LogLock& lock = log_lock();
    // If the crash happened inside an append on this very thread, the mutex is already held here,
    // and trying to lock it again would be undefined. This test must therefore come before the
    // lock attempt.
    if (lock.owner.load() == std::this_thread::get_id()) return false;
    // Another thread may be in the middle of an append, or may never finish it, so after 200 ms
    // the message is given up.
    if (!lock.mutex.try_lock_for(std::chrono::milliseconds(200))) return false;
    lock.owner.store(std::this_thread::get_id());
    const bool ok = static_cast<bool>(append_locked(folder, level, message));
    lock.owner.store(std::thread::id{});
    lock.mutex.unlock();
    return ok;
}

// Lays the object out by hand with one field per line. The string fields each end in a comma
// because reportedAtMs always follows; it is written as null while the state has not been
// reported.
std::string heartbeat_state_json(const HeartbeatState& s) {
    core::text::TextBuffer out;
    out.append("{\n  \"running\": ");
    core::json::write_bool(out, s.running);
    out.append(",\n  \"timestampMs\": ");
    core::json::write_i64(out, s.timestamp_ms);
    out.append(",\n");
    write_pretty_text(out, "operation", s.operation);
    write_pretty_text(out, "release", s.release);
    write_pretty_text(out, "route", s.route);
    write_pretty_text(out, "reason", s.reason);
    out.append("  \"reportedAtMs\": ");
    if (s.reported_at_ms) {
        core::json::write_i64(out, *s.reported_at_ms);
    } else {
        core::json::write_null(out);
    }
    out.append("\n}");
    return std::string(out.view());
}

core::Result<HeartbeatState, std::string> parse_heartbeat_state(std::string_view text) {
    auto parsed = core::json::decode_text<HeartbeatState>(text);
    if (!parsed) return core::err(parsed.error().message);
    return std::move(parsed).value();
}

std::string pending_stall_json(const PendingStall& p) {
    core::text::TextBuffer out;
    core::json::ObjectWriter object(out);
    core::json::write_i64(object.key("ageMs"), p.age_ms);
    core::json::write_string(object.key("operation"), p.operation);
    core::json::write_string(object.key("reason"), p.reason);
    core::json::write_string(object.key("release"), p.release);
    core::json::write_string(object.key("route"), p.route);
    core::json::write_i64(object.key("timestampMs"), p.timestamp_ms);
    object.close();
    return std::string(out.view());
}

// Does not take the log lock. Writers running at the same time each fill their own temporary file,
// and the last rename decides what the file holds.
Status write_heartbeat_state(const Folder& folder, const HeartbeatState& state) {
    if (!folder) return core::err(folder.error());
    if (auto made = make_folder(*folder, "failed to create heartbeat directory: "); !made) return made;
    sweep_left_temp_files(*folder);
    return replace_file(join(*folder, kHeartbeatName), heartbeat_state_json(state), "failed to write heartbeat state: ");
}

// Fills absent payload fields with defaults and cleans the texts before they are stored. The
// reported time stays unset, so a new heartbeat also clears the mark that read_pending_stall left
// on an earlier one.
Status record_heartbeat(const Folder& folder, const HeartbeatPayload& payload) {
    HeartbeatState s;
    s.running = true;
    s.timestamp_ms = payload.timestamp_ms ? *payload.timestamp_ms : now_ms();
    s.operation = sanitize_log_text(payload.operation ? *payload.operation : "idle");
    s.release = sanitize_log_text(payload.release ? *payload.release : build_release());
    s.route = sanitize_log_text(payload.route ? *payload.route : "main");
    s.reason = "heartbeat";
    return write_heartbeat_state(folder, s);
}

Status record_stall_marker(const Folder& folder, const StallMarkerPayload& payload) {
    const std::string state = sanitize_log_text(payload.state ? *payload.state : "mark");
    const std::string reason = sanitize_log_text(payload.reason ? *payload.reason : "unknown");
    const std::string operation = sanitize_log_text(payload.operation ? *payload.operation : "unknown");
    const int64_t time = payload.timestamp_ms ? *payload.timestamp_ms : now_ms();
    // Compared after cleaning and with exact case; every other state counts as a stall mark.
    const bool shutdown = state == "shutdown";
    HeartbeatState s;
    s.running = !shutdown;
    s.timestamp_ms = time;
    s.operation = operation;
    s.release = build_release();
    s.route = "main";
    s.reason = reason;
    // A shutdown is saved as not running and already reported, and either is enough for
    // read_pending_stall to ignore it. Any other marker stays running and unreported, so it can
    // become a pending stall once it is old enough.
    if (shutdown) s.reported_at_ms = time;
    if (auto written = write_heartbeat_state(folder, s); !written) return written;
    return append_debug_log(folder, shutdown ? "DEBUG" : "WARN",
                            "stall_marker state=" + state + " reason=" + reason + " operation=" + operation);
}

core::Result<std::optional<PendingStall>, std::string> read_pending_stall(const Folder& folder) {
    if (!folder) return core::err(folder.error());
    const std::string path = join(*folder, kHeartbeatName);
    struct stat st{};
    // No heartbeat file means there is nothing to report, which is not an error.
    if (::stat(path.c_str(), &st) != 0) return std::optional<PendingStall>{};
    auto text = read_whole(path, "failed to read heartbeat state: ", "failed to read heartbeat state: ");
    if (!text) return core::err(text.error());
    auto parsed = parse_heartbeat_state(*text);
    if (!parsed) return core::err("failed to parse heartbeat state: " + parsed.error());
    HeartbeatState s = std::move(parsed).value();
    if (!s.running || s.reported_at_ms) return std::optional<PendingStall>{};
    const int64_t now = now_ms();
    int64_t age = 0;
    // With now at 100,000 and a heartbeat at 70,000 the age is 30,000; a heartbeat ahead of the
    // clock gives a negative age. If the subtraction overflows, the age is pinned to the end it
    // ran past: now 1,000 minus the smallest int64_t becomes the largest value and so counts as
    // very old.
    if (__builtin_sub_overflow(now, s.timestamp_ms, &age)) {
        age = s.timestamp_ms < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    if (age < build_stall_threshold_ms()) return std::optional<PendingStall>{};
    // The mark is saved before the stall is logged or returned. If saving fails, the caller gets
    // the error and the stall remains for a later call; once saved, later calls return nothing
    // until a new heartbeat or marker replaces the state.
    s.reported_at_ms = now;
    if (auto written = write_heartbeat_state(folder, s); !written) return core::err(written.error());
    PendingStall stall{age, s.operation, s.reason, s.release, s.route, s.timestamp_ms};
    if (auto logged = append_debug_log(folder, "WARN",
                                       "pending_stall ageMs=" + std::to_string(age) + " operation=" + s.operation);
        !logged) {
        return core::err(logged.error());
    }
    return std::optional<PendingStall>{std::move(stall)};
}

}  // namespace tillerwise::shell::observability
