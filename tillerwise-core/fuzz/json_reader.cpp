// Fuzz target of the JSON reader: the three parsers, the skipper, the stepwise reader and the
// text's canonical encoding on the same input, their agreement, and the writer's round trip.
#include "json/portable_binary/portable_binary.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using namespace tillerwise::core::json;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void round_trip(const Value& value, bool ordered) {
    const std::string text = to_text(value);
    auto again = ordered ? parse_ordered(text) : parse(text);
    check(again.ok());
    check(*again == value);
    check(to_text(*again) == text);
}

// A record with keys a (f64), b (optional u32), c (string), e (enum) and unknown keys skipped.
void stepwise(std::string_view input) {
    TextReader reader(input);
    auto form = reader.begin_record("struct T");
    if (!form) return;
    if (*form == TextReader::Form::array) {
        if (reader.next_element(true).value_or(false)) {
            if (!reader.read_f64()) return;
        }
        (void)reader.end_record_array();
        return;
    }
    for (bool first = true;; first = false) {
        auto key = reader.next_key(first);
        if (!key || !*key) break;
        const std::string name(**key);
        if (!reader.expect_colon()) return;
        bool ok = true;
        if (name == "a") {
            ok = reader.read_f64().ok();
        } else if (name == "b") {
            auto null = reader.consume_null();
            ok = null.ok() && (*null || reader.read_unsigned(0xFFFFFFFFu, "u32").ok());
        } else if (name == "c") {
            ok = reader.read_string_value().ok();
        } else if (name == "e") {
            ok = reader.read_enum({"x", "y", "z"}).ok();
        } else if (name == "f") {
            ok = reader.read_f32().ok();
        } else if (name == "v") {
            ok = reader.read_value().ok();
        } else {
            ok = reader.skip_value().ok();
        }
        if (!ok) break;
    }
    auto closed = reader.end_record_object();
    if (closed) (void)reader.expect_end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    auto sorted = parse(input);
    auto ordered = parse_ordered(input);
    auto bytes = parse_bytes(input);
    check(sorted.ok() == ordered.ok());
    if (!sorted.ok()) {
        check(sorted.error() == ordered.error());
        check(!bytes.ok());
    } else {
        round_trip(*sorted, false);
        round_trip(*ordered, true);
        // Sorting the ordered tree's objects gives the sorted tree.
        auto resorted = parse(to_text(*ordered));
        check(resorted.ok() && *resorted == *sorted);
        if (bytes.ok()) check(*bytes == *sorted);
    }

    // The canonical encoding written from the text is the sorted tree's, whenever it has one.
    TextReader encoder(input);
    portable_binary::Bytes direct;
    const bool encoded = portable_binary::append_canonical_text_value(encoder, direct) && encoder.expect_end().ok();
    if (sorted.ok()) {
        auto tree_bytes = portable_binary::encode_canonical_value(*sorted);
        check(encoded == tree_bytes.ok());
        if (encoded) check(direct == *tree_bytes);
    } else {
        check(!encoded);
    }

    TextReader skipper(input);
    auto skipped = skipper.skip_value();
    const bool skip_ok = skipped.ok() && skipper.expect_end().ok();
    // Whatever parses also passes the syntax check of skipping.
    if (sorted.ok()) check(skip_ok);

    stepwise(input);
    return 0;
}
