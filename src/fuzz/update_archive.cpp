// Fuzz target: arbitrary bytes as a downloaded update archive (any compression the updater
// takes, tar inside), from which the program is extracted under a cap of 1 MiB. Extraction ends
// in the program written whole or in one of the updater's messages; nothing but the program's
// own file is ever written beside the archive, whatever the archive's entries are named.

#include "platform/update/updater.hpp"
#include "scratch_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform = tillerwise::shell::platform;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr uint64_t kCap = uint64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = tillerwise::fuzz::scratch_folder();
    const std::string archive = tillerwise::fuzz::write_scratch_file("update.tar", data, size);
    const std::string program = folder + "/program.new";
    std::error_code ec;
    std::filesystem::remove(program, ec);
    auto extracted = platform::extract_update_program(archive, "tillerwise-beta", program, kCap);
    if (extracted) {
        check(std::filesystem::is_regular_file(program) && std::filesystem::file_size(program) <= kCap);
    } else {
        const std::string& why = extracted.error();
        check(why.rfind("the update archive ", 0) == 0 || why.rfind("the program in the update archive ", 0) == 0 ||
              why.rfind("cannot write the update to ", 0) == 0);
    }
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        check(name == "update.tar" || name == "program.new");
    }
    return 0;
}
