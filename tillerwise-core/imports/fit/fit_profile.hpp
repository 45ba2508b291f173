#pragma once
// The FIT profile decode of data messages: message kinds, field names, units, scales and
// offsets, enumeration names, subfields chosen by their reference fields, component expansion
// (with accumulation) keeping the composite field, and developer fields named by their field
// descriptions. The tables hold the messages and fields activity files use; a field they do not
// know keeps its raw value under its field number.

#include "base/result.hpp"
#include "imports/fit/fit_decoder.hpp"

#include <cstdint>
#include <unordered_set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::imports::fit {

inline constexpr std::string_view kFitProfileVersion = "21.202.0";

// How a decoded value was made from one raw field of its message: that raw value itself, its
// date-time, its value scaled (`fit_scaled_value`) or one component of its bits
// (`fit_component_value`); `other` for anything else (enumeration names, accumulated
// components). `raw` indexes the message's standard fields followed by its developer fields.
enum class FitOriginKind : uint8_t { other, copy, date_time, scaled, component };

struct FitValueOrigin {
    FitOriginKind how = FitOriginKind::other;
    uint16_t raw = 0;
    uint8_t shift = 0;
    uint8_t bits = 0;
    double scale = 1;
    double offset = 0;
    bool operator==(const FitValueOrigin&) const = default;
};

// Names and units point into the profile tables or into the decoder that made the field; they
// stay valid while that decoder lives.
struct FitDecodedField {
    std::string_view name;
    uint8_t number = 0;
    std::optional<uint8_t> developer_data_index;
    FitValue value;
    std::string_view units;
    FitValueOrigin origin;
};

// A value with scale and offset applied: float64 when either is not the identity; arrays element
// by element; values without a numeric view unchanged.
FitValue fit_scaled_value(const FitValue& value, double scale, double offset);

// The component of `bits` bits at `shift` of a raw integer (or of an array of integers, least
// significant first): uint32, or float64 when scaled. False when the raw value cannot be split or
// the component's bits hold its invalid value.
bool fit_component_value(const FitValue& raw, uint8_t base_type, const FitValueOrigin& origin, FitValue& out);

// The value an origin makes of its raw value (not for `other`).
FitValue fit_value_from_origin(const FitValue& raw, uint8_t base_type, const FitValueOrigin& origin);

struct FitDecodedMessage {
    std::string kind;
    std::vector<FitDecodedField> fields;
};

// The profile's message name in PascalCase ("Record", "FileId"); "UnknownMessage<n>" for a
// number the tables do not name.
std::string fit_message_kind(uint16_t global_message_number);

// Decodes data messages of one FIT file; the accumulators of accumulating components carry
// from message to message. `reset` starts over for a chained file.
class FitProfileDecoder {
public:
    Result<FitDecodedMessage> decode(const FitDataMessage& message, const FitDecoder& decoder);
    // The same into `out`, whose field list keeps its room from one message to the next.
    Status<std::string> decode(const FitDataMessage& message, const FitDecoder& decoder, FitDecodedMessage& out);
    void reset() { accumulators_.clear(); }

private:
    struct Accumulator {
        uint16_t message = 0;
        uint8_t field = 0;
        uint64_t value = 0;
    };
    uint64_t accumulate(uint16_t message, uint8_t field, uint64_t value, uint8_t bits);
    // A stable copy of a name or units text of a developer field.
    std::string_view keep(const std::string& text);
    std::vector<Accumulator> accumulators_;
    std::unordered_set<std::string> texts_;  // nodes: stable addresses
};

}  // namespace tillerwise::core::imports::fit
