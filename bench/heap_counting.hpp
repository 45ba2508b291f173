#pragma once
// Bytes the benchmark's replaced operator new has handed out and not taken back, and the most
// since the last take_heap_peak(): what a stage's transient allocations reach, counted to the byte
// the allocator gave (its holes left out). Only under TW_HEAP_COUNTING=1.

#include <cstdint>

namespace tillerwise::bench {

bool heap_counting();
uint64_t counted_heap_in_use();
// The most in use since the last call (or the program's start); starts the next window at the
// bytes in use now.
uint64_t take_heap_peak();

}  // namespace tillerwise::bench
