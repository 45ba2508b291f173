// tillerwise-beta: the desktop program.

#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kProductName = "Tillerwise beta";
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", kProductName);
            return 0;
        }
    }
    std::printf("%s: the application window is not available in this build yet.\n", kProductName);
    return 0;
}
