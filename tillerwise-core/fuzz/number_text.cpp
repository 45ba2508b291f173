// Arbitrary bytes as number text and as double bit patterns; traps when a formatted double
// does not read back to itself or an accepted text formats into something unreadable.
#include "text/number_text.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

using namespace tillerwise::core::text;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

void require_round_trip(double v) {
    char buffer[kMaxDoubleTextLength];
    char* end = format_double(v, buffer);
    require(end > buffer && static_cast<std::size_t>(end - buffer) <= kMaxDoubleTextLength);
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::optional<double> back = parse_double(text);
    if (!std::isfinite(v)) {
        require(text == "null" && !back.has_value());
        return;
    }
    require(back.has_value() && bits_of(*back) == bits_of(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<double> parsed = parse_double(text);
    if (parsed.has_value()) {
        require(!std::isnan(*parsed));
        require_round_trip(*parsed);
    }

    // The same bytes as digits: every byte becomes one digit, the last two set the exponent.
    if (size >= 2) {
        char digits[256];
        const std::size_t count = size - 2 < sizeof digits ? size - 2 : sizeof digits;
        for (std::size_t i = 0; i < count; ++i) digits[i] = static_cast<char>('0' + data[i] % 10);
        const int64_t exponent = static_cast<int16_t>(data[size - 2] | data[size - 1] << 8);
        const double v = decimal_digits_to_double(false, std::string_view(digits, count), exponent);
        require(!std::isnan(v) && !std::signbit(v));
        require_round_trip(v);
    }

    if (size >= 8) {
        double v;
        std::memcpy(&v, data, sizeof v);
        require_round_trip(v);
    }
    return 0;
}
