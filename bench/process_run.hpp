#pragma once
// Whole-process runs for the benchmarks that compare with another program: a command run to its
// end with no output, timed from outside, and the peak resident memory of such a command.
//
// The `ru_maxrss` that wait4 reports for a child started with posix_spawn (vfork) is at least
// this process's own peak, so the peaks are each child's own VmHWM: `tw_import_file` writes its
// own to the file named by TW_PEAK_RSS_FILE, and any other program's is read from /proc as it
// stops at its exit under ptrace.

#include "temp_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace tillerwise::bench {

struct ProcessRun {
    bool ok = false;
    double wall_s = 0;
    double peak_bytes = 0;      // ru_maxrss
    double own_peak_bytes = 0;  // the child's own VmHWM, where it reports one
    double output_bytes = 0;    // the SW2 bytes a `tw_import_file` run wrote
    double peak_mib() const { return peak_bytes / (1024.0 * 1024.0); }
};

inline ProcessRun run_process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ProcessRun run;
    pid_t pid = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.peak_bytes = static_cast<double>(usage.ru_maxrss) * 1024.0;  // KiB on Linux
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// The VmHWM line of a /proc/<pid>/status file, in bytes; 0 when it cannot be read.
inline double status_peak_bytes(const std::string& status_path) {
    std::ifstream status(status_path);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
    }
    return 0;
}

// A `tw_import_file` run (argv[0] its path) with its own peak in `own_peak_bytes` and the bytes
// it wrote in `output_bytes`, 0 when it reported none.
inline ProcessRun run_import_file_own_peak(const std::vector<std::string>& argv) {
    const std::string peak = unique_temp_path("peak.txt").string();
    setenv("TW_PEAK_RSS_FILE", peak.c_str(), 1);
    ProcessRun run = run_process(argv);
    unsetenv("TW_PEAK_RSS_FILE");
    std::ifstream(peak) >> run.own_peak_bytes >> run.output_bytes;
    std::remove(peak.c_str());
    return run;
}

// The peak resident memory (VmHWM, bytes) of a program run to its end with no output, read while
// it stops at its exit; 0 when it fails or cannot be traced. Not timed: a traced run is slower.
inline double traced_peak_bytes(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    // The child stops with SIGTRAP once the program is loaded.
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return 0;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    double peak = 0;
    while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        int signal = WSTOPSIG(status);
        if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            peak = status_peak_bytes("/proc/" + std::to_string(pid) + "/status");
            signal = 0;
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak : 0;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace tillerwise::bench
