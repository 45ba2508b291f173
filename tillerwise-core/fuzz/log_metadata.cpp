// Log metadata from arbitrary input. Nothing may crash; the strict text and value-tree
// decoders agree where the input parses without repeated keys; a decoded record survives a
// write and a second read; and normalising any parsed value gives a record that the strict
// decoder reads back and that a second normalisation leaves unchanged. Records are compared
// by their written text (NaN, written as null, does not equal itself).

#include "json/record.hpp"
#include "json/writer.hpp"
#include "log_metadata/log_metadata.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace json = tillerwise::core::json;
using tillerwise::core::log_metadata::LogMetadata;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::string written(const LogMetadata& m) { return json::to_text(json::encode_value(m)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    auto from_text = json::decode_text<LogMetadata>(input);
    if (from_text) {
        auto again = json::decode_value<LogMetadata>(json::encode_value(*from_text));
        check(again.ok());
        check(written(*again) == written(*from_text));
        auto again_text = json::decode_text<LogMetadata>(json::encode_text(*from_text));
        check(again_text.ok());
        check(written(*again_text) == written(*from_text));
    }

    auto tree = json::parse(input);
    if (!tree) return 0;
    auto from_tree = json::decode_value<LogMetadata>(*tree);
    // The text decoder refuses what the tree decoder accepts only for repeated keys; what
    // both accept is one record.
    if (from_text) {
        check(from_tree.ok());
        check(written(*from_tree) == written(*from_text));
    }

    const LogMetadata once = tillerwise::core::log_metadata::normalize_log_metadata(*tree);
    const std::string once_text = written(once);
    auto strict = json::decode_value<LogMetadata>(json::encode_value(once));
    check(strict.ok());
    check(written(*strict) == once_text);
    const LogMetadata twice = tillerwise::core::log_metadata::normalize_log_metadata(json::encode_value(once));
    check(written(twice) == once_text);
    return 0;
}
