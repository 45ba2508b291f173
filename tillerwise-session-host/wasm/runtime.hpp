#pragma once
// What the WebAssembly module adds around the host's calls: progress reports forwarded to the
// page, and the module's heap figures.

#include <cstddef>

namespace tillerwise::host::wasm_runtime {

// Receives one "TillerwiseCoreOperationProgress" record as compact JSON text.
using ProgressForward = void (*)(const char* text, std::size_t size);

// Set once by the module's link unit; without one, calls report no progress.
void set_progress_forward(ProgressForward forward);

// Forwards the progress reports of the calling thread while it lives (when a forward is set).
class ProgressForwarding {
public:
    ProgressForwarding();
    ~ProgressForwarding();
    ProgressForwarding(const ProgressForwarding&) = delete;
    ProgressForwarding& operator=(const ProgressForwarding&) = delete;

private:
    void* sink_ = nullptr;
};

}  // namespace tillerwise::host::wasm_runtime
