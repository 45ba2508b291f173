// Progress forwarding and heap figures of the WebAssembly module.

#include "wasm/runtime.hpp"

#include "wasm/exports.hpp"

#include "calculation_timing/calculation_timing.hpp"
#include "json/record.hpp"

#include <algorithm>
#include <atomic>
#include <malloc.h>
#include <string>

namespace tillerwise::host::wasm_runtime {
namespace {

// Holds one progress callback for the whole module, lends it to a calculation while a
// ProgressForwarding object lives, and reports heap use. The constructor reads the callback once
// and captures it in its sink, so a later set_progress_forward reaches only objects built
// afterwards. Each report is encoded to a local string, so the callback must use or copy the text
// before it returns.
std::atomic<ProgressForward>& progress_forward() {
    static std::atomic<ProgressForward> forward{nullptr};
    return forward;
}

}  // namespace

void set_progress_forward(ProgressForward forward) { progress_forward().store(forward); }

ProgressForwarding::ProgressForwarding() {
    const ProgressForward forward = progress_forward().load();
    if (forward == nullptr) return;
    namespace timing = core::calculation_timing;
    sink_ = new timing::ScopedProgressSink([forward](const timing::OperationProgress& progress) {
        const std::string text = core::json::encode_text(progress);
        forward(text.data(), text.size());
    });
}

ProgressForwarding::~ProgressForwarding() { delete static_cast<core::calculation_timing::ScopedProgressSink*>(sink_); }

}  // namespace tillerwise::host::wasm_runtime

extern "C" {

void tw_memory_figures(double* out) {
    static double peak = 0;
#if defined(__EMSCRIPTEN__)
    // The casts through unsigned keep a count above 2^31 positive where the field is a signed int:
    // 2,500,000,000 stored as -1,794,967,296 reads back correctly.
    const struct mallinfo info = mallinfo();
    const double allocated = static_cast<double>(static_cast<unsigned>(info.uordblks));
    const double footprint_peak = static_cast<double>(static_cast<unsigned>(info.usmblks));
#else
    const struct mallinfo2 info = mallinfo2();
    const double allocated = static_cast<double>(info.uordblks);
    // With no footprint figure on this branch, the peak is the highest allocation seen at calls of
    // this function; a rise and fall between two calls is not counted.
    const double footprint_peak = 0;
#endif
    peak = std::max({peak, allocated, footprint_peak});
    out[0] = allocated;
    out[1] = peak;
}

}
