#pragma once
// Thread CPU time: the work of the calling thread, steady on a machine that other work shares.

#include <ctime>

namespace tillerwise::bench {

inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace tillerwise::bench
