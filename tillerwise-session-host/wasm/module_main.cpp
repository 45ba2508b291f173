// Link unit of the WebAssembly module: everything it exports comes from the host library; this
// unit only hands the core's progress reports to the page's hook.
#include "wasm/runtime.hpp"

#include <emscripten.h>

#include <cstddef>

// Calls the page's (or the worker's) global `__TW_CORE_OPERATION_PROGRESS__` with the record's
// JSON text; a missing or failing hook is ignored.
EM_JS(void, tw_forward_operation_progress, (const char* text, std::size_t size), {
  const hook = globalThis.__TW_CORE_OPERATION_PROGRESS__;
  if (typeof hook !== 'function') return;
  try {
    hook(new TextDecoder('utf-8').decode(HEAPU8.slice(text, text + size)));
  } catch (error) {
  }
});

namespace {

[[maybe_unused]] const bool kProgressInstalled = (tillerwise::host::wasm_runtime::set_progress_forward(
                                     [](const char* text, std::size_t size) { tw_forward_operation_progress(text, size); }),
                                 true);

}  // namespace
