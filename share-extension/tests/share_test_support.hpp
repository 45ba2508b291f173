#pragma once
// A temporary home folder with a fake application entry whose program records its arguments.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tillerwise::share::testing {

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The unnamed stream closes at the end of this statement, so the content is written out before
    // the caller changes permissions or launches the file.
    std::ofstream(path, std::ios::binary) << content;
}

struct TempHome {
    TempHome() {
        char pattern[] = "/tmp/tw-share-test-XXXXXX";
        // mkdtemp fills in the X's in place, which is why the pattern is a writable array. The
        // canonical form has symbolic links resolved, so expected paths built from it match
        // resolved ones.
        path = std::filesystem::canonical(::mkdtemp(pattern)).string();
        // Copied into a string before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("HOME")) previous = old;
        ::setenv("HOME", path.c_str(), 1);
    }
    ~TempHome() {
        if (previous) ::setenv("HOME", previous->c_str(), 1);
        // With an error code remove_all reports failure without throwing a filesystem error, which
        // would end the process if it left a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name, const std::string& content) const {
        const std::string full = path + "/" + name;
        write_text(full, content);
        return full;
    }
    std::string inbox() const { return path + "/.local/share/com.tillerwise.beta.share/IncomingLogs"; }
    std::string applications() const { return path + "/.local/share/applications"; }
    std::string opened_file() const { return path + "/opened.txt"; }

    // `<id>.desktop` whose program writes its arguments, one a line, to opened.txt.
    void install_fake_application(const std::string& id = "com.tillerwise.beta", const std::string& field = "%F") const {
        const std::string script = path + "/fake-app-" + id + ".sh";
        // The script fills opened.tmp and then renames it, so a poller that sees opened.txt sees
        // the full list. The file is created before the loop, so a launch with no arguments still
        // counts as a run and gives an empty list.
        write_text(script,
                   "#!/bin/sh\n: > \"$HOME/opened.tmp\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$HOME/opened.tmp\"; done\n"
                   "mv \"$HOME/opened.tmp\" \"$HOME/opened.txt\"\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        write_text(applications() + "/" + id + ".desktop",
                   "[Desktop Entry]\nType=Application\nName=Fake\nExec=\"" + script + "\" " + field + "\n");
    }

    // The lines the fake application recorded, once it has run (nothing after `limit`).
    std::optional<std::vector<std::string>> opened(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Existence is tested before the deadline, so even a zero limit finds a file that is
        // already there. The file is not removed after reading, so a later call returns at once.
        while (!std::filesystem::exists(opened_file())) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::vector<std::string> lines;
        std::istringstream in(read_text(opened_file()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The batch folders in the inbox (marked or not).
    std::vector<std::string> batches() const {
        std::vector<std::string> out;
        // A missing inbox sets the error code and yields no entries, so the result is empty. The
        // order of the entries is unspecified.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(inbox(), ec)) out.push_back(e.path().string());
        return out;
    }

    std::string path;
    std::optional<std::string> previous;
};

}  // namespace tillerwise::share::testing
