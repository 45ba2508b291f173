#pragma once
// Stack traces of the current thread: the return addresses (libunwind; safe inside a signal
// handler), then their function names and source lines (libdw), oldest call first.

#include "observability/event.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tillerwise::shell::observability {

inline constexpr std::size_t kMaxCapturedFrames = 128;

// Async-signal-safe: fills `out` with up to `max` addresses, the innermost call first, and
// answers how many. `skip` frames (those of the caller's own capture) are left out.
std::size_t capture_addresses(uintptr_t* out, std::size_t max, std::size_t skip);

// Frames of the addresses (innermost first, as captured), oldest call first.
std::vector<Frame> symbolize(const uintptr_t* addresses, std::size_t count);

// The calling thread's stack, oldest call first.
std::vector<Frame> capture_stacktrace();

}  // namespace tillerwise::shell::observability
