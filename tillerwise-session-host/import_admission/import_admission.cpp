/*
 * Decides what should happen to an output about to be imported by comparing its identity with the
 * catalogue entries the caller passes in and with two in-memory maps. The decision is reached by
 * reserve, which holds an output under its reservation key when work is to be done; finish must
 * then be called with the same operation, item and key to release it. A finish that names a log
 * also records it, and later calls to reserve can answer from that record. The free functions keep
 * no state and derive the keys and matches that reserve combines.
 */
#include "import_admission/import_admission.hpp"

#include "codec/sha256.hpp"
#include "json/writer.hpp"
#include "text/text_buffer.hpp"
#include "text/unicode.hpp"

#include <algorithm>

namespace tillerwise::host::import_admission {

namespace {

constexpr std::string_view kHashMessage = "Import identity requires lowercase SHA-256 hashes.";

bool is_blank(std::string_view text) { return core::text::trim_unicode_whitespace(text).empty(); }

// Uppercase hex is refused because hashes are compared and joined into keys as plain text, so the
// same hash in another case would count as a different output.
bool is_lower_sha256(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string hex_digest(const core::codec::Sha256Digest& digest) {
    core::text::TextBuffer out;
    out.append_hex(digest.data(), digest.size());
    return out.take();
}

// The canonical source hash plays no part here, and an entry without an identity never matches.
bool same_output(const ImportCatalogEvidence& entry, const ImportOutputIdentity& identity) {
    return entry.identity && entry.identity->source_sha256 == identity.source_sha256 &&
           entry.identity->interpretation_sha256 == identity.interpretation_sha256 &&
           entry.identity->output_key == identity.output_key;
}

// An entry that may be the same log imported under another identity.
bool distinct_candidate(const ImportCatalogEvidence& entry, const ImportOutputIdentity& identity) {
    // With no identity to compare, the entry can't be ruled out, so it is offered as a candidate.
    if (!entry.identity) return true;
    const ImportOutputIdentity& other = *entry.identity;
    // Another output key means a different output, even when both come from the same source.
    if (other.output_key != identity.output_key) return false;
    // When reserve gets here no entry is the same output, so an equal source and output key mean
    // that the interpretation differs.
    if (other.source_sha256 == identity.source_sha256) return true;
    // Both hashes must be present; two absent ones don't count as equal.
    return other.canonical_source_sha256 && identity.canonical_source_sha256 &&
           *other.canonical_source_sha256 == *identity.canonical_source_sha256;
}

}  // namespace

std::string default_output_key() { return "0"; }

// In a validated identity both hashes are 64 characters without a colon, so the output key starts
// at offset 133 and may itself contain colons without making two identities share a key.
std::string reservation_key(const ImportOutputIdentity& identity) {
    std::string key = "v1:";
    key += identity.source_sha256;
    key += ':';
    key += identity.interpretation_sha256;
    key += ':';
    key += identity.output_key;
    return key;
}

std::string storage_key(std::string_view reservation_key) {
    core::codec::Sha256 hasher;
    constexpr std::string_view domain = "TillerwiseImportStorage/v1";
    hasher.update(domain.data(), domain.size());
    const uint8_t zero = 0;
    // The zero byte marks where the fixed prefix ends and the reservation key begins. Changing the
    // prefix, this byte or the order of updates gives every output a different storage key.
    hasher.update(&zero, 1);
    hasher.update(reservation_key.data(), reservation_key.size());
    return hex_digest(hasher.finish());
}

Result<std::string> archived_reimport_storage_key(std::string_view reservation_key,
                                                  std::vector<std::string> archived_log_ids) {
    // Sorting the function's own copy makes the key independent of catalogue order: "b", "a" and
    // "a", "b" give the same digest. Duplicates are kept and do change it.
    std::sort(archived_log_ids.begin(), archived_log_ids.end());
    core::text::TextBuffer text;
    text.append("[");
    // Strings go through the JSON writer so that a quote or comma inside an ID is escaped and
    // can't be mistaken for the array's structure.
    core::json::write_string(text, "TillerwiseArchivedReimport/v1");
    text.append(",");
    core::json::write_string(text, reservation_key);
    text.append(",[");
    for (std::size_t i = 0; i < archived_log_ids.size(); ++i) {
        if (i > 0) text.append(",");
        core::json::write_string(text, archived_log_ids[i]);
    }
    text.append("]]");
    const std::string bytes = text.take();
    return hex_digest(core::codec::sha256(bytes.data(), bytes.size()));
}

Status<std::string> validate_identity(const ImportOutputIdentity& identity) {
    if (!is_lower_sha256(identity.source_sha256) || !is_lower_sha256(identity.interpretation_sha256) ||
        (identity.canonical_source_sha256 && !is_lower_sha256(*identity.canonical_source_sha256))) {
        return core::err(std::string(kHashMessage));
    }
    if (is_blank(identity.output_key)) return core::err("Import output key is required.");
    return core::unit;
}

// The pointers refer to elements of the caller's vector, so they are valid only while that vector
// lives and isn't reallocated.
std::vector<const ImportCatalogEvidence*> matching_active_evidence(const std::vector<ImportCatalogEvidence>& existing,
                                                                   const ImportOutputIdentity& identity) {
    std::vector<const ImportCatalogEvidence*> out;
    for (const auto& entry : existing) {
        if (!entry.archived && same_output(entry, identity)) out.push_back(&entry);
    }
    return out;
}

bool has_archived_match(const std::vector<ImportCatalogEvidence>& existing, const ImportOutputIdentity& identity) {
    return std::any_of(existing.begin(), existing.end(),
                       [&](const ImportCatalogEvidence& e) { return e.archived && same_output(e, identity); });
}

std::vector<std::string> matching_archived_evidence_keys(const std::vector<ImportCatalogEvidence>& existing,
                                                         const ImportOutputIdentity& identity) {
    std::vector<std::string> out;
    for (const auto& entry : existing) {
        if (entry.archived && same_output(entry, identity)) out.push_back(entry.log_id);
    }
    return out;
}

// The first case that applies wins: held by someone else, active match, archived match, remembered
// commit, then possible duplicates. Input is checked in full before that, and reservations change
// only at the end, so an error or a busy answer leaves the state as it was.
Result<ImportAdmissionDecision> ImportAdmissionState::reserve(std::string_view operation_id,
                                                              std::string_view item_id,
                                                              const ImportOutputIdentity& identity,
                                                              const std::vector<ImportCatalogEvidence>& existing,
                                                              bool allow_distinct) {
    if (is_blank(operation_id) || is_blank(item_id))
        return core::err("Import admission requires operation and item IDs.");
    if (auto valid = validate_identity(identity); !valid) return core::err(std::move(valid).error());
    // One malformed entry fails the whole call, even if it has nothing to do with this output.
    for (const auto& entry : existing) {
        if (is_blank(entry.log_id)) return core::err("Import evidence requires a log ID.");
        if (entry.identity) {
            if (auto valid = validate_identity(*entry.identity); !valid) return core::err(std::move(valid).error());
        }
    }

    // The action starts as import, and the branches below change it only when they find a reason
    // to.
    ImportAdmissionDecision decision;
    decision.reservation_key = reservation_key(identity);
    decision.storage_key = storage_key(decision.reservation_key);

    // The pair that already holds the key passes through and is decided afresh, so repeating a
    // request doesn't block itself.
    if (auto held = reservations_.find(decision.reservation_key); held != reservations_.end()) {
        if (held->second.first != operation_id || held->second.second != item_id) {
            decision.action = ImportAdmissionAction::busy;
            return decision;
        }
    }

    const auto active = matching_active_evidence(existing, identity);
    // With several active matches there is no single log to choose, so log_id stays absent and all
    // of them are listed.
    if (active.size() >= 2) {
        decision.action = ImportAdmissionAction::needs_review;
        for (const auto* entry : active) decision.matching_log_ids.push_back(entry->log_id);
    } else if (active.size() == 1) {
        decision.log_id = active.front()->log_id;
        decision.matching_log_ids = {active.front()->log_id};
        // A missing or corrupt payload gives repair, which names the existing log and also takes a
        // reservation.
        decision.action = active.front()->payload_state == ImportPayloadState::valid ? ImportAdmissionAction::reuse
                                                                                      : ImportAdmissionAction::repair;
    } else if (has_archived_match(existing, identity)) {
        // The action stays import, but the storage key now depends on the archived logs, so the
        // new copy gets a different key from the plain one. Archiving that copy too adds its ID to
        // the list and changes the key again for the next import.
        auto key = archived_reimport_storage_key(decision.reservation_key,
                                                 matching_archived_evidence_keys(existing, identity));
        if (!key) return core::err(std::move(key).error());
        decision.storage_key = std::move(key).value();
    } else if (auto committed = committed_.find(decision.reservation_key); committed != committed_.end()) {
        decision.action = ImportAdmissionAction::reuse;
        decision.log_id = committed->second;
        decision.matching_log_ids = {committed->second};
    } else if (!allow_distinct) {
        for (const auto& entry : existing) {
            if (distinct_candidate(entry, identity)) decision.matching_log_ids.push_back(entry.log_id);
        }
        if (!decision.matching_log_ids.empty()) decision.action = ImportAdmissionAction::needs_review;
    }

    if (decision.action == ImportAdmissionAction::import || decision.action == ImportAdmissionAction::repair) {
        // One reservation per (operation, item): a new key replaces the pair's earlier one.
        std::erase_if(reservations_, [&](const auto& entry) {
            return entry.second.first == operation_id && entry.second.second == item_id;
        });
        reservations_.insert_or_assign(decision.reservation_key,
                                       std::make_pair(std::string(operation_id), std::string(item_id)));
    }
    return decision;
}

// Without a log ID the reservation is dropped and nothing is remembered, so the next reserve
// decides from the evidence and any earlier commit.
Status<std::string> ImportAdmissionState::finish(std::string_view operation_id, std::string_view item_id,
                                                 std::string_view reservation_key,
                                                 const std::optional<std::string>& log_id) {
    auto held = reservations_.find(reservation_key);
    if (held == reservations_.end()) return core::err("Import reservation is no longer active.");
    if (held->second.first != operation_id || held->second.second != item_id)
        return core::err("Import reservation belongs to another operation.");
    if (log_id) {
        // Tested before either map changes, so the reservation is still held and finish can be
        // called again with a proper ID.
        if (is_blank(*log_id)) return core::err("Committed import requires a log ID.");
        // Recorded before the erase, so the reservation is still held if storing the log throws. A
        // later commit under the same key replaces the earlier log.
        committed_.insert_or_assign(std::string(reservation_key), *log_id);
    }
    reservations_.erase(held);
    return core::unit;
}

}  // namespace tillerwise::host::import_admission

// The compiled codecs of the records of import_admission.hpp.
TW_JSON_CODECS(tillerwise::host::import_admission::ImportOutputIdentity, read_text);
TW_JSON_CODECS(tillerwise::host::import_admission::ImportCatalogEvidence, read_text);
TW_JSON_CODECS(tillerwise::host::import_admission::ImportAdmissionDecision, write_text);
