// A program that fails on purpose, for the crash-report tests:
//   tillerwise_crash_child <kind> <observability folder> <dsn> <on|off|flip>
// kind: exception, check, segv, bus, fpe, ill, abrt, append-segv.
// flip: consent on, then switched off and on again while the report's send is set up.

#include "observability/debug_log.hpp"
#include "observability/observability.hpp"
#include "observability/seams.hpp"

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace tillerwise::shell::observability::crash_child {
namespace {

[[noreturn]] void throw_uncaught() { throw std::runtime_error("Failed to parse CSV: row 12 in /home/sailor/a.csv"); }

void write_through_bad_pointer() {
    volatile int* bad = reinterpret_cast<volatile int*>(uintptr_t{16});
    *bad = 1;
}

int run(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: tillerwise_crash_child <kind> <folder> <dsn> <on|off|flip>\n", stderr);
        return 2;
    }
    const std::string kind = argv[1];
    const std::string folder = argv[2];
    const std::string consent = argv[4];
    init_with([folder] { return Folder(folder); }, argv[3]);
    if (consent != "off" && !enable_reporting(Folder(folder), true)) return 3;
    if (consent == "flip") {
        seams().before_consent_check = [folder] {
            (void)enable_reporting(Folder(folder), false);
            (void)enable_reporting(Folder(folder), true);
        };
    }
    if (kind == "exception") throw_uncaught();
    if (kind == "check") fatal_check(false, "Failed to open log file");
    if (kind == "segv") write_through_bad_pointer();
    if (kind == "bus") std::raise(SIGBUS);
    if (kind == "fpe") std::raise(SIGFPE);
    if (kind == "ill") std::raise(SIGILL);
    if (kind == "abrt") std::abort();
    if (kind == "append-segv") {
        seams().inside_append = [] { write_through_bad_pointer(); };
        (void)append_debug_log(Folder(folder), "INFO", "about to fail");
    }
    return 4;
}

}  // namespace
}  // namespace tillerwise::shell::observability::crash_child

int main(int argc, char** argv) { return tillerwise::shell::observability::crash_child::run(argc, argv); }
