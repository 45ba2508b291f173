/*
 * Passes the metadata records to the generic JSON codecs, which take keys and order from the field
 * lists in meta_only.hpp.
 */
#include "sw2/meta_only.hpp"

#include "json/record.hpp"

namespace tillerwise::core::sw2 {

// Stops the build when the record's field count and the constant differ, so a new field means
// changing both.
static_assert(json::field_count<Sw2MetaOnly>() == kSw2MetaOnlyFieldCount);

json::Value serialize_sw2_meta_only_value(const Sw2MetaOnly& meta) { return json::encode_value(meta); }

json::Value serialize_unknown_metadata_entry_value(const UnknownMetadataEntry& entry) {
    return json::encode_value(entry);
}

Result<Sw2MetaOnly, json::Error> deserialize_sw2_meta_only_value(json::Value value) {
    return json::decode_value<Sw2MetaOnly>(std::move(value));
}

Result<UnknownMetadataEntry, json::Error> deserialize_unknown_metadata_entry_value(json::Value value) {
    return json::decode_value<UnknownMetadataEntry>(std::move(value));
}

std::string sw2_meta_only_to_json_text(const Sw2MetaOnly& meta) { return json::encode_text(meta); }

Result<Sw2MetaOnly, json::Error> sw2_meta_only_from_json_text(std::string_view text) {
    return json::decode_text<Sw2MetaOnly>(text);
}

}  // namespace tillerwise::core::sw2

// The compiled codecs of the records of meta_only.hpp.
namespace tillerwise::core::json {
// The operations named here match those in the header's extern lines; a change to one list belongs
// in the other too.
TW_JSON_CODECS(sw2::UnknownMetadataEntry, read_value);
TW_JSON_CODECS(sw2::Sw2MetaOnly, read_text, read_value, write_text);
}  // namespace tillerwise::core::json
