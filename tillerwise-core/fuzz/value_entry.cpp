// Arbitrary JSON documents, and arbitrary texts under every entry kind, as value-entry requests.
// Nothing may crash; every result is an object with a boolean `valid`; a failure holds its
// message and nothing else, a success no message; a plain single value that validates comes
// back unchanged when it is presented and validated again.
#include "json/value.hpp"
#include "json/writer.hpp"
#include "session/value_entry.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace json = tillerwise::core::json;
using tillerwise::core::value_entry::validate;

namespace {

// Traps instead of returning, so a broken rule stops the run at the failing check.
void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Holds for any request, well-formed or not. The tests run from the outside in, since each one
// makes the next dereference valid.
void check_shape(const json::Value& result) {
    require(result.is_object());
    const json::Value* valid = result.find("valid");
    require(valid != nullptr && valid->is_bool());
    if (!valid->as_bool()) {
        const json::Value* message = result.find("message");
        require(message != nullptr && message->is_string() && !message->as_string().empty());
        // Two members means `valid` and `message` alone, so a failure can carry no `value`.
        require(result.members().size() == 2);
    } else {
        require(result.find("message") == nullptr && result.find("value") != nullptr);
    }
}

constexpr std::string_view kKinds[] = {"decimal", "integer",     "angle",    "clock",     "offset",      "duration",
                                       "number-list", "latitude", "longitude", "coordinates", "speed"};
constexpr std::string_view kFormats[] = {"dd", "dm", "dms", "utm"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The whole input is tried as a request first, even when it is too short for the two choice
    // bytes used below.
    if (auto document = json::parse(input); document.ok()) check_shape(validate(*document));
    if (size < 2) return 0;

    // Two leading bytes choose the request; the rest is the text, or "|"-separated fields.
    const uint8_t pick = data[0];
    const uint8_t flags = data[1];
    const std::string_view kind = kKinds[pick % std::size(kKinds)];
    // The remainder picks the kind and the quotient picks the format, so one byte reaches all 44
    // pairs. For example, 25 gives 25 % 11 = 3, "clock", and 25 / 11 = 2, "dms".
    const std::string_view format = kFormats[(pick / std::size(kKinds)) % std::size(kFormats)];
    const std::string_view text = input.substr(2);
    json::Value descriptor = json::Value::object();
    descriptor.set("kind", json::Value::string(std::string(kind)));
    descriptor.set("signed", json::Value::boolean((flags & 1) != 0));
    descriptor.set("optional", json::Value::boolean((flags & 2) != 0));
    // From here a clear bit leaves the key out instead of setting a default, so requests without
    // these keys are tried as well.
    if (flags & 8) descriptor.set("unit", json::Value::string("kn"));
    if (flags & 16) descriptor.set("secondsPerUnit", json::Value::floating(60));
    if (flags & 32) descriptor.set("numericInputScale", json::Value::floating(10));
    if (flags & 64) descriptor.set("maxCount", json::Value::unsigned_integer(2));
    if (flags & 128) descriptor.set("fractionalSeconds", json::Value::boolean(false));
    json::Value request = json::Value::object();
    request.set("descriptor", descriptor);
    request.set("format", json::Value::string(std::string(format)));
    if (flags & 4) {
        json::Array fields;
        std::size_t start = 0;
        // The loop runs one step past the last character to push the final field. Empty text
        // therefore gives one empty field, and "a|" gives "a" and an empty one. The end test comes
        // first so that text[i] is not read out of range.
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i == text.size() || text[i] == '|') {
                fields.push_back(json::Value::string(std::string(text.substr(start, i - start))));
                start = i + 1;
            }
        }
        request.set("fields", json::Value::array(std::move(fields)));
    } else {
        request.set("text", json::Value::string(std::string(text)));
    }
    const json::Value result = validate(request);
    check_shape(result);

    const bool single = kind != "number-list" && kind != "coordinates" && kind != "speed";
    const json::Value* value = result.find("value");
    // The order matters: after a failure `value` is null, so `valid` must be tested before
    // value->is_number(). Requests with secondsPerUnit or numericInputScale (bits 16 and 32) are
    // left out of the round trip.
    if (!single || !result.find("valid")->as_bool() || (flags & (16 | 32)) != 0 || !value->is_number()) return 0;
    // The copy keeps the descriptor, the format and the original text or fields; only the action
    // and the value are added.
    json::Value present = request;
    present.set("action", json::Value::string("present"));
    present.set("value", *value);
    const json::Value again = validate(present);
    check_shape(again);
    const json::Value* back = again.find("value");
    require(back != nullptr && json::to_text(*back) == json::to_text(*value));
    // Zero and negative zero compare equal as numbers, so the sign is checked on its own, whether
    // or not the text form shows it.
    require(std::signbit(back->to_double()) == std::signbit(value->to_double()));
    return 0;
}
