// The fuzz targets of one replay program: each target's entry, renamed from
// LLVMFuzzerTestOneInput, under the target's name; the table ends with a null row.
#pragma once

#include <cstddef>
#include <cstdint>

struct ReplayTarget {
    const char* name;
    int (*run)(const uint8_t* data, size_t size);
};

extern const ReplayTarget kReplayTargets[];
