// tw_csv_detect <in>: reads one file and runs the universal CSV table detection on it, as a whole
// process whose peak memory the universal CSV benchmark reads. Exit status 0 when a table is found.

#include "imports/universal_csv/csv_table.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tw_csv_detect <in>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in.tellg());
    in.seekg(0);
    std::vector<uint8_t> bytes(size);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    auto table = tillerwise::core::imports::universal_csv::detect_csv_table(bytes);
    return table ? 0 : 1;
}
