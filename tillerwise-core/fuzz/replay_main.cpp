// Replays every file of a corpus folder through one fuzz target of the program, for ctest:
// `fuzz_replay_<library> TARGET CORPUS_DIR`.
#include "fuzz/replay_table.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Walks the table to the row named on the command line, stopping at the null name, and passes that
// target each regular file under the folder, subfolders included. The target's return value is
// dropped, so a broken check shows only when the target ends the process. Exit code 2 means bad
// arguments or an unknown target, 1 a missing or empty corpus.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TARGET CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const ReplayTarget* target = kReplayTargets;
    while (target->name && std::strcmp(target->name, argv[1]) != 0) ++target;
    if (!target->name) {
        std::fprintf(stderr, "no fuzz target %s in %s\n", argv[1], argv[0]);
        return 2;
    }
    std::size_t count = 0;
    std::error_code ec;
    if (!std::filesystem::is_directory(argv[2], ec)) {
        std::fprintf(stderr, "no corpus at %s\n", argv[2]);
        return 1;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[2])) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        target->run(bytes.data(), bytes.size());
        ++count;
    }
    // Without this, a corpus folder emptied by mistake would count as a passing test.
    if (count == 0) {
        std::fprintf(stderr, "the corpus at %s holds no inputs\n", argv[2]);
        return 1;
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
