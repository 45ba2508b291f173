#pragma once
// Which reference (true, magnetic, unknown) the bearing columns of a log use.

#include "base/result.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillerwise::core::bearing_reference {

inline constexpr std::string_view kBearingSourceContractName = "TillerwiseBearingSourceMetadata";
inline constexpr uint32_t kBearingSourceContractVersion = 1;

struct BearingSourceValue {
    std::string key;
    std::string reference;
    std::optional<std::string> declination_key;
    friend bool operator==(const BearingSourceValue&, const BearingSourceValue&) = default;
};

struct BearingSourceMetadata {
    std::string contract_name;
    uint32_t contract_version = 0;
    std::vector<BearingSourceValue> values;
    friend bool operator==(const BearingSourceMetadata&, const BearingSourceMetadata&) = default;
};

// A metric key in its normal form: ASCII letters lower-cased, digits kept, every run of other
// characters between them one "_", no separator at either end.
std::string normalize_bearing_key(std::string_view key);
// A reference text trimmed of white space with ASCII letters lower-cased.
std::string normalize_bearing_reference(std::string_view reference);

// The canonical form of bearing source metadata: contract
// "TillerwiseBearingSourceMetadata"/1, keys and references normalised, identical duplicates
// dropped, values sorted by key. None when no value is left; an error text for a wrong
// contract, an empty key, an unknown reference or conflicting entries of one key.
Result<std::optional<BearingSourceMetadata>> normalize_source_metadata(const BearingSourceMetadata& metadata);

// The heading source of Vakaros VKX logs, which carry no bearing source metadata: {key
// "heading", reference "magnetic", declinationKey "declination_deg"} when the source text is
// "vakaros vkx" and the file name ends with ".vkx" (both trimmed, any ASCII case) and the key
// normalises to "heading"; otherwise none.
std::optional<BearingSourceValue> legacy_vkx_heading_source(std::string_view source_text, std::string_view file_name,
                                                            std::string_view key);

}  // namespace tillerwise::core::bearing_reference

namespace tillerwise::core::json {

template <>
struct RecordContract<bearing_reference::BearingSourceValue> {
    using T = bearing_reference::BearingSourceValue;
    static constexpr std::string_view name = "BearingSourceValue";
    static constexpr auto fields =
        std::make_tuple(field("key", &T::key), field("reference", &T::reference),
                        field("declinationKey", &T::declination_key).defaulted().omit_when_absent());
};
TW_JSON_CODECS_EXTERN(bearing_reference::BearingSourceValue, read_value, write_text, to_value);

template <>
struct RecordContract<bearing_reference::BearingSourceMetadata> {
    using T = bearing_reference::BearingSourceMetadata;
    static constexpr std::string_view name = "BearingSourceMetadata";
    static constexpr auto fields = std::make_tuple(field("contractName", &T::contract_name),
                                                   field("contractVersion", &T::contract_version),
                                                   field("values", &T::values));
};
TW_JSON_CODECS_EXTERN(bearing_reference::BearingSourceMetadata, read_value, to_value);

}  // namespace tillerwise::core::json
