#pragma once
// Goldens kept as files: the stored text, written anew first when TW_UPDATE_GOLDEN=1.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tillerwise::core::testing {

inline std::string read_or_update_golden_file(const std::string& path, const std::string& text) {
    if (const char* update = std::getenv("TW_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream stored;
    stored << in.rdbuf();
    return stored.str();
}

}  // namespace tillerwise::core::testing
