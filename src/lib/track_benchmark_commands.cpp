/*
 * Serves two page calls that exchange files with one folder under the application's data folder:
 * the first reads a configuration, the second stores a result. Both handlers get the folder from a
 * shared helper that rejects the call itself on failure, so a handler that gets nothing back just
 * returns. The write handler checks the name and the size of the text before it touches the disk.
 * Both register functions add the same config command, so they are alternatives for one table.
 */
#include "lib/track_benchmark_commands.hpp"

#include "json/value.hpp"
#include "command_support/ipc_arguments.hpp"
#include "platform/app/app.hpp"
#include "platform/files/files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace tillerwise::shell {

namespace {

constexpr uint64_t kTrackBenchmarkConfigLimit = 64 * 1024;
constexpr uint64_t kTrackBenchmarkResultLimit = 16 * 1024 * 1024;

// The benchmark folder under the application's data folder, or the call rejected.
std::optional<std::string> track_benchmark_dir(const platform::App& app, platform::IpcResponder& responder) {
    auto paths = app.paths();
    if (!paths) {
        responder.reject_message("Track benchmark folder is unavailable: " + paths.error());
        return std::nullopt;
    }
    return paths->data + "/" + std::string(kTrackBenchmarkFolder);
}

// lstat does not follow links, so a symbolic link counts as not regular, just like a folder or a
// path that does not exist.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool is_track_benchmark_result_name(std::string_view name) {
    constexpr std::string_view suffix = ".json";
    // The bare suffix is refused: ".json" has 5 characters and at least 6 are needed, so "a.json"
    // passes and ".a.json" fails on its leading dot.
    if (name.size() <= suffix.size() || name.size() > 120 || name.front() == '.') return false;
    if (name.substr(name.size() - suffix.size()) != suffix) return false;
    for (char c : name) {
        // With '/' excluded the name cannot point out of the results folder, and with quotes and
        // backslashes excluded the write command can put it into its JSON answer unescaped.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void register_track_benchmark_off(platform::IpcCommandTable& table) {
    table.add("get_track_benchmark_config", [](platform::App&, platform::IpcCall&, platform::IpcResponder r) {
        r.resolve_json(R"({"enabled":false})");
    });
}

void register_track_benchmark_commands(platform::IpcCommandTable& table) {
    table.add("get_track_benchmark_config", [](platform::App& app, platform::IpcCall&, platform::IpcResponder r) {
        auto dir = track_benchmark_dir(app, r);
        if (!dir) return;
        const std::string path = *dir + "/config.json";
        // A missing config is the normal "off" state and no error; only a file that exists but
        // cannot be read or parsed rejects the call.
        if (!is_regular_file(path)) return r.resolve_json(R"({"enabled":false})");
        auto text = platform::read_file(path, kTrackBenchmarkConfigLimit);
        if (!text) return r.reject_message("Track benchmark config could not be read: " + text.error());
        auto value = core::json::parse(*text);
        if (!value || !value->is_object()) return r.reject_message("Track benchmark config is not a JSON object.");
        // The parsed value serves only as a check; the page receives the file's own text
        // unchanged.
        r.resolve_json(std::move(*text));
    });
    table.add("write_track_benchmark_result", [](platform::App& app, platform::IpcCall& call, platform::IpcResponder r) {
        IpcArguments args(call);
        auto name = args.required<std::string>("name");
        if (!name) return r.reject_message(name.error());
        auto text = args.required<std::string>("text");
        if (!text) return r.reject_message(text.error());
        if (!is_track_benchmark_result_name(*name)) {
            return r.reject_message("Track benchmark result name must be letters, digits, '.', '-' or '_' ending in .json.");
        }
        if (text->size() > kTrackBenchmarkResultLimit) return r.reject_message("Track benchmark result is too large.");
        auto dir = track_benchmark_dir(app, r);
        if (!dir) return;
        const std::string results = *dir + "/results";
        std::error_code ec;
        // Makes the benchmark folder too when it is missing, and reports no error when both
        // folders already exist.
        std::filesystem::create_directories(results, ec);
        if (ec) return r.reject_message("Track benchmark folder could not be made: " + ec.message());
        auto written = platform::write_file_atomic(results + "/" + *name, *text);
        if (!written) return r.reject_message("Track benchmark result could not be written: " + written.error());
        r.resolve_json("{\"name\":\"" + *name + "\"}");
    });
}

}  // namespace tillerwise::shell
