// The SW2 metadata summary from arbitrary text. Nothing may crash; a record the text decoder
// reads survives the text and value-tree writers and their decoders unchanged (compared by
// written text: NaN, written as null, does not equal itself).

#include "json/writer.hpp"
#include "sw2/meta_only.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace sw2 = tillerwise::core::sw2;
namespace json = tillerwise::core::json;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto meta = sw2::sw2_meta_only_from_json_text(input);
    if (!meta) {
        auto tree = json::parse(input);
        if (tree) (void)sw2::deserialize_sw2_meta_only_value(std::move(*tree));
        return 0;
    }
    const std::string text = sw2::sw2_meta_only_to_json_text(*meta);
    auto again = sw2::sw2_meta_only_from_json_text(text);
    check(again.ok());
    check(sw2::sw2_meta_only_to_json_text(*again) == text);
    auto from_tree = sw2::deserialize_sw2_meta_only_value(sw2::serialize_sw2_meta_only_value(*meta));
    check(from_tree.ok());
    check(sw2::sw2_meta_only_to_json_text(*from_tree) == text);
    return 0;
}
