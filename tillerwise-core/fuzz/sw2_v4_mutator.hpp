#pragma once
// The libFuzzer mutator of the SW2 v4 targets: libFuzzer's own mutation (or a splice of two
// inputs), then the file resealed. One mutation in eight stays unsealed so that the checksum
// and seal checks themselves keep their coverage. Included by one target file per program;
// defined only in the libFuzzer build, where LLVMFuzzerMutate exists.

#ifdef TW_LIBFUZZER

#include "sw2_v4_reseal.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if (seed % 8 != 0) tillerwise::fuzz::reseal_sw2_v4({data, size});
    return size;
}

// The first input up to a cut and the second from the same offset on: files laid out alike
// exchange directories, sections or blocks.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size,
                                            uint8_t* out, size_t max_out_size, unsigned int seed) {
    const size_t size = std::min(std::max(a_size, b_size), max_out_size);
    if (size == 0) return 0;
    const size_t cut = seed % size;
    std::memset(out, 0, size);
    std::memcpy(out, a, std::min(a_size, cut));
    if (b_size > cut) std::memcpy(out + cut, b + cut, std::min(b_size, size) - cut);
    if ((seed >> 3) % 8 != 0) tillerwise::fuzz::reseal_sw2_v4({out, size});
    return size;
}

#endif
