/*
 * Builds the provenance record of a file encoded from canonical columns and converts such records
 * to and from JSON.
 */
#include "sw2/provenance.hpp"

#include "json/record.hpp"

namespace tillerwise::core::sw2 {

Sw2V4Provenance Sw2V4Provenance::canonical_columnar() {
    Sw2V4Provenance p;
    // The constants are string views, so each text is copied into a string the record owns.
    p.schema = std::string(kSw2V4ProvenanceSchema);
    p.source_format = std::string(kSw2SourceFormatCanonicalColumnar);
    p.importer_core_contract = std::string(kSw2V4ImporterCoreContract);
    p.normalization_contract = std::string(kSw2V4NormalizationContract);
    return p;
}

Result<Sw2V4Provenance, json::Error> deserialize_sw2_v4_provenance_value(json::Value value) {
    // Moved on from the by-value parameter, so a caller that moves its tree in avoids a copy.
    return json::decode_value<Sw2V4Provenance>(std::move(value));
}

json::Value serialize_sw2_v4_provenance_value(const Sw2V4Provenance& provenance) {
    return json::encode_value(provenance);
}

}  // namespace tillerwise::core::sw2

// The compiled codecs of the records of provenance.hpp.
namespace tillerwise::core::json {
TW_JSON_CODECS(sw2::Sw2V4Provenance, read_value, to_value);
}  // namespace tillerwise::core::json
