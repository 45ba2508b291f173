// Fuzz target of the cross-log envelope reader: a request that splits and whose directory reads
// as JSON is written back as an answer envelope of the same bytes; the directory is also read
// as a detached request, which either decodes or fails as "invalid_binary".
#include "crosslog_envelope/crosslog_envelope.hpp"

#include "analyses/cross_log_recompute/cross_log_recompute.hpp"
#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

using namespace tillerwise;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace cl = host::crosslog_envelope;
    auto parts = cl::split_crosslog_envelope(std::span<const uint8_t>(data, size));
    if (!parts) {
        check(parts.error().code == host::error_code::invalid_binary);
        return 0;
    }
    check(cl::kHeaderSize + parts->directory.size() + parts->packed.size() == size);
    auto typed = cl::decode_crosslog_directory<core::analyses::CrossLogDetachedRequest>(parts->directory);
    check(typed.ok() || typed.error().code == host::error_code::invalid_binary);
    auto directory = cl::decode_crosslog_directory<core::json::Value>(parts->directory);
    if (!directory) {
        check(directory.error().code == host::error_code::invalid_binary);
        return 0;
    }
    auto answer = cl::encode_crosslog_envelope(parts->directory, parts->packed);
    check(answer.ok() && answer->size() == size && std::memcmp(answer->data(), data, size) == 0);
    return 0;
}
