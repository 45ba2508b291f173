// Fuzz target of the packed atomic mutation envelope reader: any input answers a request or an
// "invalid_binary" record; a rebuilt request is an object with a list of mutations whose
// restored numbers are all finite, so it encodes as a portable binary value; reading it into the
// batch request record answers the record or an "invalid_binary" record.
#include "json/portable_binary/portable_binary.hpp"
#include "packed_atomic_mutation/packed_atomic_mutation.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

using namespace tillerwise;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto request = host::packed_atomic_mutation::read_packed_atomic_mutation_envelope(std::span<const uint8_t>(data, size));
    if (!request) {
        check(request.error().code == host::error_code::invalid_binary);
        check(request.error().operation == host::packed_atomic_mutation::kOperation);
        check(!request.error().detail.empty());
        return 0;
    }
    check(request->is_object());
    const core::json::Value* mutations = request->find("mutations");
    check(mutations != nullptr && mutations->is_array());
    check(core::json::portable_binary::encode_value(*request).ok());
    auto batch = host::packed_atomic_mutation::read_packed_atomic_mutation_batch(std::span<const uint8_t>(data, size));
    check(batch || batch.error().code == host::error_code::invalid_binary);
    return 0;
}
