#pragma once
// Import admission: whether an output an import is about to write should be imported, reused,
// repaired, reviewed by the user or waited for, and under which storage key it is stored. The
// state (reservations and committed outputs) lives only in memory, as long as the loaded host
// application.

#include "base/result.hpp"
#include "import_admission/import_payload_state.hpp"
#include "json/contract.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillerwise::host::import_admission {

using core::Result;
using core::Status;

inline constexpr std::string_view kImportAdmissionContractName = "TillerwiseImportAdmission";
inline constexpr uint32_t kImportAdmissionContractVersion = 1;

// The output key of an identity that names none: "0".
std::string default_output_key();

struct ImportOutputIdentity {
    std::string source_sha256;
    std::string interpretation_sha256;
    std::string output_key = default_output_key();
    std::optional<std::string> canonical_source_sha256;
    friend bool operator==(const ImportOutputIdentity&, const ImportOutputIdentity&) = default;
};

// One log the catalogue holds.
struct ImportCatalogEvidence {
    std::string log_id;
    std::optional<ImportOutputIdentity> identity;
    ImportPayloadState payload_state = ImportPayloadState::valid;
    bool archived = false;
    friend bool operator==(const ImportCatalogEvidence&, const ImportCatalogEvidence&) = default;
};

enum class ImportAdmissionAction : uint8_t { import, reuse, repair, needs_review, busy };

struct ImportAdmissionDecision {
    std::string contract_name{kImportAdmissionContractName};
    uint32_t contract_version = kImportAdmissionContractVersion;
    ImportAdmissionAction action = ImportAdmissionAction::import;
    std::string reservation_key;
    std::string storage_key;
    std::optional<std::string> log_id;
    std::vector<std::string> matching_log_ids;
    friend bool operator==(const ImportAdmissionDecision&, const ImportAdmissionDecision&) = default;
};

// "v1:" source ":" interpretation ":" output key, each unchanged.
std::string reservation_key(const ImportOutputIdentity& identity);
// SHA-256 of "TillerwiseImportStorage/v1", a zero byte and the reservation key; lowercase hex.
std::string storage_key(std::string_view reservation_key);
// SHA-256 of the compact JSON ["TillerwiseArchivedReimport/v1", key, [sorted archived ids]].
Result<std::string> archived_reimport_storage_key(std::string_view reservation_key,
                                                  std::vector<std::string> archived_log_ids);

// Nothing, or "Import identity requires lowercase SHA-256 hashes." / "Import output key is
// required.".
Status<std::string> validate_identity(const ImportOutputIdentity& identity);
// Same output: identity present with equal source, interpretation and output key.
std::vector<const ImportCatalogEvidence*> matching_active_evidence(const std::vector<ImportCatalogEvidence>& existing,
                                                                   const ImportOutputIdentity& identity);
bool has_archived_match(const std::vector<ImportCatalogEvidence>& existing, const ImportOutputIdentity& identity);
std::vector<std::string> matching_archived_evidence_keys(const std::vector<ImportCatalogEvidence>& existing,
                                                         const ImportOutputIdentity& identity);

class ImportAdmissionState {
public:
    // The decision for one output; "import" and "repair" reserve it for (operationId, itemId).
    Result<ImportAdmissionDecision> reserve(std::string_view operation_id, std::string_view item_id,
                                            const ImportOutputIdentity& identity,
                                            const std::vector<ImportCatalogEvidence>& existing, bool allow_distinct);
    // Releases the reservation, remembering the committed log when one is given. A failed
    // finish changes nothing.
    Status<std::string> finish(std::string_view operation_id, std::string_view item_id,
                               std::string_view reservation_key, const std::optional<std::string>& log_id);

    bool empty() const { return reservations_.empty() && committed_.empty(); }

private:
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> reservations_;
    std::map<std::string, std::string, std::less<>> committed_;
};

}  // namespace tillerwise::host::import_admission

template <>
struct tillerwise::core::json::EnumContract<tillerwise::host::import_admission::ImportAdmissionAction> {
    static constexpr std::string_view name = "ImportAdmissionAction";
    static constexpr std::string_view names[] = {"import", "reuse", "repair", "needs-review", "busy"};
};

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::import_admission::ImportOutputIdentity> {
    using R = tillerwise::host::import_admission::ImportOutputIdentity;
    static constexpr std::string_view name = "ImportOutputIdentity";
    static constexpr auto fields = std::make_tuple(
        field("sourceSha256", &R::source_sha256), field("interpretationSha256", &R::interpretation_sha256),
        field("outputKey", &R::output_key).defaulted("0"),
        field("canonicalSourceSha256", &R::canonical_source_sha256).defaulted().omit_when_absent());
};
TW_JSON_CODECS_EXTERN(tillerwise::host::import_admission::ImportOutputIdentity, read_text);

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::import_admission::ImportCatalogEvidence> {
    using R = tillerwise::host::import_admission::ImportCatalogEvidence;
    static constexpr std::string_view name = "ImportCatalogEvidence";
    static constexpr auto fields = std::make_tuple(field("logId", &R::log_id),
                                                   field("identity", &R::identity).defaulted(),
                                                   field("payloadState", &R::payload_state),
                                                   field("archived", &R::archived).defaulted());
};
TW_JSON_CODECS_EXTERN(tillerwise::host::import_admission::ImportCatalogEvidence, read_text);

template <>
struct tillerwise::core::json::RecordContract<tillerwise::host::import_admission::ImportAdmissionDecision> {
    using R = tillerwise::host::import_admission::ImportAdmissionDecision;
    static constexpr std::string_view name = "ImportAdmissionDecision";
    static constexpr auto fields = std::make_tuple(
        field("contractName", &R::contract_name), field("contractVersion", &R::contract_version),
        field("action", &R::action), field("reservationKey", &R::reservation_key),
        field("storageKey", &R::storage_key), field("logId", &R::log_id).defaulted().omit_when_absent(),
        field("matchingLogIds", &R::matching_log_ids).defaulted());
};
TW_JSON_CODECS_EXTERN(tillerwise::host::import_admission::ImportAdmissionDecision, write_text);
