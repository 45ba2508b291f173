/*
 * Walks the calling thread's stack into a plain array of addresses, then turns such an array into
 * frames with names and lines. The two steps are separate because the walk has to work inside a
 * signal handler, while the lookup allocates memory and opens debug information and so belongs
 * outside one. Addresses run innermost first until the last line of the lookup turns them round.
 */
#include "observability/stack.hpp"

#include "observability/redaction.hpp"

#define UNW_LOCAL_ONLY
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <libunwind.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tillerwise::shell::observability {

std::size_t capture_addresses(uintptr_t* out, std::size_t max, std::size_t skip) {
    unw_context_t context;
    unw_cursor_t cursor;
    if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return 0;
    std::size_t count = 0;
    std::size_t seen = 0;
    // The capture's own frame is left out.
    while (count < max && unw_step(&cursor) > 0) {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
        // Skipped frames don't count towards `max`: with skip 2 and max 128, up to 130 frames are
        // walked.
        if (seen++ < skip) continue;
        out[count++] = static_cast<uintptr_t>(ip);
    }
    return count;
}

namespace {

std::string demangled(const char* name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A plain C name such as "main" is not a mangled name, so it comes back unchanged.
    if (status != 0 || text == nullptr) return name;
    std::string out(text);
    // The demangler allocates its result with malloc, so it is released with free once copied.
    std::free(text);
    return out;
}

}  // namespace

std::vector<Frame> symbolize(const uintptr_t* addresses, std::size_t count) {
    std::vector<Frame> frames;
    // The session keeps a pointer to this table, so it must outlive the session.
    static const Dwfl_Callbacks callbacks = {
        dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr,
    };
    Dwfl* dwfl = dwfl_begin(&callbacks);
    if (dwfl != nullptr) {
        // Without a module list the session is dropped, but the loop still runs and yields frames
        // that hold only their address.
        if (dwfl_linux_proc_report(dwfl, ::getpid()) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
            dwfl_end(dwfl);
            dwfl = nullptr;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        Frame frame;
        // A return address points after its call; the call itself is one byte before.
        const Dwarf_Addr pc = addresses[i] - (i == 0 ? 0 : 1);
        // The frame keeps the captured address; the adjusted one serves only the lookups.
        frame.instruction_addr = addresses[i];
        if (dwfl != nullptr) {
            if (Dwfl_Module* module = dwfl_addrmodule(dwfl, pc)) {
                if (const char* name = dwfl_module_addrname(module, pc)) frame.function = demangled(name);
                if (Dwfl_Line* line = dwfl_module_getsrc(module, pc)) {
                    int lineno = 0;
                    int column = 0;
                    if (dwfl_lineinfo(line, nullptr, &lineno, &column, nullptr, nullptr) != nullptr && lineno > 0) {
                        frame.lineno = static_cast<uint32_t>(lineno);
                        if (column > 0) frame.colno = static_cast<uint32_t>(column);
                    }
                }
            }
        }
        // The prefix is compared with the demangled name; a frame without a name is not in_app.
        frame.in_app = frame.function && frame.function->rfind(kOwnFunctionPrefix, 0) == 0;
        frames.push_back(std::move(frame));
    }
    if (dwfl != nullptr) dwfl_end(dwfl);
    return {frames.rbegin(), frames.rend()};
}

std::vector<Frame> capture_stacktrace() {
    uintptr_t addresses[kMaxCapturedFrames];
    const std::size_t count = capture_addresses(addresses, kMaxCapturedFrames, 0);
    return symbolize(addresses, count);
}

}  // namespace tillerwise::shell::observability
