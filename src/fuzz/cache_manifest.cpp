// Fuzz target: arbitrary bytes as the log cache's manifest file and, after the first NUL byte,
// the changes of the journal that continues it (its header names the manifest's stamp). Reading
// never fails (an unreadable manifest is an empty one) and the folder's manifest figures are
// computed; the manifest's text, once written and read, reads back to itself. A fold of the
// journal, which streams the files without reading them into a manifest, writes exactly the
// manifest that the reader saw.

#include "scratch_file.hpp"
#include "sw2/cache/cache_store.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace cache = tillerwise::shell::sw2::cache;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The `updatedAt` a manifest written here names at its head.
std::string stamp_of(std::string_view text) {
    constexpr std::string_view prefix = "{\n  \"version\": 2,\n  \"updatedAt\": ";
    if (text.substr(0, prefix.size()) != prefix) return {};
    const std::size_t end = text.find(',', prefix.size());
    return end == std::string_view::npos ? std::string() : std::string(text.substr(prefix.size(), end - prefix.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string_view manifest_bytes = input.substr(0, cut);
    const std::string name(cache::kManifestName);
    const std::string& dir = tillerwise::fuzz::scratch_folder();
    const auto write = [&](const std::string& file, std::string_view bytes) {
        tillerwise::fuzz::write_scratch_file(file, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    };
    write(name, manifest_bytes);
    const std::string journal =
        cut == std::string_view::npos
            ? std::string()
            : "{\"contractName\":\"TillerwiseSw2CacheManifestJournal\",\"contractVersion\":1,\"baseUpdatedAt\":" +
                  stamp_of(manifest_bytes) + "}" + std::string(input.substr(cut + 1));
    write(std::string(cache::kManifestJournalName), journal);

    cache::Sw2CacheManifest manifest = cache::read_cache_manifest(dir);
    (void)cache::get_sw2_cache_manifest_stats(dir);
    if (cache::fold_manifest_journal(dir)) {
        const cache::Sw2CacheManifest folded = cache::read_cache_manifest(dir);
        manifest.version = 2;
        manifest.updated_at = folded.updated_at;
        std::ifstream in(dir + "/" + name, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), {});
        check(written == cache::manifest_text(manifest) && cache::manifest_text(folded) == written);
    }
    write(std::string(cache::kManifestJournalName), "");
    const auto rewritten = [&](const std::string& text) {
        write(name, text);
        return cache::manifest_text(cache::read_cache_manifest(dir));
    };
    const std::string once = rewritten(cache::manifest_text(manifest));
    if (once.empty() || rewritten(once) != once) std::abort();
    return 0;
}
