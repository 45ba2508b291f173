// Fuzz target: arbitrary bytes as the video media registry file. Reading answers a registry
// or an error, never more than the entry limit; a registry read is written and reads back
// equal, and each of its ids goes through the id check.

#include "scratch_file.hpp"
#include "video_media/video_media.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace vm = tillerwise::shell::video_media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = tillerwise::fuzz::write_scratch_file(std::string(vm::kRegistryName), data, size);
    auto registry = vm::read_registry(path);
    if (!registry) return 0;
    if (registry->entries.size() > vm::kMaxEntries) std::abort();
    for (const auto& [id, file] : registry->entries) (void)vm::check_persistent_id(id);
    if (!vm::write_registry(path, *registry)) return 0;
    auto again = vm::read_registry(path);
    if (!again || again->entries != registry->entries) std::abort();
    return 0;
}
