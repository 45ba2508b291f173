// tw_csv_detect <in> <peak-out>: reads one file and runs the universal CSV table detection on it,
// then writes the process's peak resident memory in bytes (VmHWM, which a new program image
// starts afresh) to <peak-out>. Exit status 0 when a table is found.

#include "own_peak.hpp"

#include "imports/universal_csv/csv_table.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tw_csv_detect <in> <peak-out>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in.tellg());
    in.seekg(0);
    std::vector<uint8_t> bytes(size);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    auto table = tillerwise::core::imports::universal_csv::detect_csv_table(bytes);
    std::ofstream(argv[2]) << own_peak_rss_bytes();
    return table ? 0 : 1;
}
