// Fuzz target: opening arbitrary bytes as an SW2 v4 file; whatever opens is verified, every
// source is read and the file is decoded to columnar form and summarised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sw2_v4/analyses.hpp"
#include "sw2_v4/columnar.hpp"
#include "sw2_v4/file.hpp"
#include "sw2_v4_mutator.hpp"

using namespace tillerwise::core::sw2_v4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto opened = open_sw2_v4_bytes(std::span<const uint8_t>(data, size), 1 << 20);
    if (!opened) return 0;
    const Sw2V4File& file = **opened;
    (void)file.deep_verify();
    for (const auto& source : file.sources()) {
        auto read = file.read_source(source.key);
        if (read && read->values.as_bytes().size() != file.blocks()[source.values_block_id].logical_length) std::abort();
    }
    (void)to_columnar(file);
    (void)meta_only(file);
    (void)file.release_cache();
    return 0;
}
