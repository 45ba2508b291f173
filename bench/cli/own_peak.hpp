#pragma once
// The peak resident memory of the running process, for the whole-process benchmark programs.

#include <cstdio>

// VmHWM of /proc/self/status in bytes; 0 when it cannot be read.
inline unsigned long long own_peak_rss_bytes() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) break;
    }
    std::fclose(f);
    return kib * 1024;
}
