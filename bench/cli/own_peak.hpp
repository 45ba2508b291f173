#pragma once
// The peak resident memory of the running process, for the whole-process benchmark programs.

#include <cstdio>

// A "Vm...: N kB" line of /proc/self/status in bytes; 0 when it cannot be read.
inline unsigned long long own_status_bytes(const char* format) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, format, &kib) == 1) break;
    }
    std::fclose(f);
    return kib * 1024;
}

// VmHWM in bytes; 0 when it cannot be read.
inline unsigned long long own_peak_rss_bytes() { return own_status_bytes("VmHWM: %llu kB"); }
// VmRSS in bytes; 0 when it cannot be read.
inline unsigned long long own_rss_bytes() { return own_status_bytes("VmRSS: %llu kB"); }
