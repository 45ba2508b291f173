// Fuzz target: arbitrary bytes as the log cache's manifest file. Reading never fails (an
// unreadable manifest is an empty one) and the folder's manifest figures are computed; the
// manifest's text, once written and read, reads back to itself.

#include "scratch_file.hpp"
#include "sw2/cache/cache_store.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace cache = tillerwise::shell::sw2::cache;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(cache::kManifestName);
    tillerwise::fuzz::write_scratch_file(name, data, size);
    const std::string& dir = tillerwise::fuzz::scratch_folder();
    const cache::Sw2CacheManifest manifest = cache::read_cache_manifest(dir);
    (void)cache::get_sw2_cache_manifest_stats(dir);
    const auto rewritten = [&](const std::string& text) {
        tillerwise::fuzz::write_scratch_file(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        return cache::manifest_text(cache::read_cache_manifest(dir));
    };
    const std::string once = rewritten(cache::manifest_text(manifest));
    if (once.empty() || rewritten(once) != once) std::abort();
    return 0;
}
