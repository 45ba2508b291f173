// Import admission: identity checks, the decisions, reservations and the storage keys.

#include "import_admission/import_admission.hpp"

#include "json/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tillerwise::host::import_admission {
namespace {

namespace json = core::json;
using Action = ImportAdmissionAction;

// 64 lowercase hex digits each, which is the form the hash check accepts, and three different
// letters so that swapped fields show up. The parentheses matter: braces would build a
// two-character string from 64 and 'a'.
const std::string kSource(64, 'a');
const std::string kInterpretation(64, 'b');
const std::string kOther(64, 'c');

// Builds a well-formed identity without a canonical source hash. Tests vary the output key, or
// change one field of the result, to get near misses.
ImportOutputIdentity identity(std::string output_key = "0") {
    return {kSource, kInterpretation, std::move(output_key), std::nullopt};
}

// Defaults to a valid log that is not archived. Passing nullopt as id stands for a catalogue entry
// whose identity is unknown.
ImportCatalogEvidence evidence(std::string log_id, std::optional<ImportOutputIdentity> id,
                               ImportPayloadState state = ImportPayloadState::valid, bool archived = false) {
    return {std::move(log_id), std::move(id), state, archived};
}

// Keys are built in two steps: reservation_key joins version, source hash, interpretation hash and
// output key with colons, and storage_key digests that text. Changing the joined text in any way
// changes the storage keys, which these fixed digests catch.
TEST(ImportAdmissionTest, KeysAreTheDigestsOfTheirDomainTexts) {
    const std::string key = reservation_key(identity());
    EXPECT_EQ(key, "v1:" + kSource + ":" + kInterpretation + ":0");
    // Reference digests from an independent SHA-256 implementation.
    EXPECT_EQ(storage_key(key), "243ff9028b9a94b4cafe5d7504e7713079e36302c393d2a3135451b0dbb475d6");
    // The ids include a newline and a two-byte UTF-8 character, and are not in sorted order, so
    // the digest also pins how such ids are fed into the hash.
    EXPECT_EQ(archived_reimport_storage_key(key, {"l2\n\xc3\xa9", "l1"}).value(),
              "85d470596ae5f1b5ed2a31e0ec12de6de734ebc3c87571f2b5b296b22998f438");
}

// Each refused request must return its message as an error and leave the state without a
// reservation.
TEST(ImportAdmissionTest, ReserveRefusesBadRequestsInOrder) {
    struct Case {
        std::string operation_id;
        ImportOutputIdentity id;
        std::vector<ImportCatalogEvidence> existing;
        std::string message;
    };
    // One digit short, so 63 characters. It is used both as the request and inside an evidence
    // entry, because the same check applies to both.
    ImportOutputIdentity short_hash = identity();
    short_hash.source_sha256.pop_back();
    // The length is right but one digit is uppercase. It is refused, not folded to lowercase.
    ImportOutputIdentity upper = identity();
    upper.interpretation_sha256[3] = 'B';
    // The canonical hash is optional, but once present it has to pass the same check as the other
    // two.
    ImportOutputIdentity bad_canonical = identity();
    bad_canonical.canonical_source_sha256 = "xyz";
    const std::vector<Case> cases = {
        {" ", identity(), {}, "Import admission requires operation and item IDs."},
        {"op", short_hash, {}, "Import identity requires lowercase SHA-256 hashes."},
        {"op", upper, {}, "Import identity requires lowercase SHA-256 hashes."},
        {"op", bad_canonical, {}, "Import identity requires lowercase SHA-256 hashes."},
        {"op", identity(" "), {}, "Import output key is required."},
        // Every evidence entry is checked, matching or not.
        {"op", identity(), {evidence("ok", std::nullopt), evidence("  ", std::nullopt)}, "Import evidence requires a log ID."},
        {"op", identity(), {evidence("x", short_hash)}, "Import identity requires lowercase SHA-256 hashes."},
    };
    for (const auto& c : cases) {
        // A new state for each case, so that empty() speaks for this call alone.
        ImportAdmissionState state;
        auto decision = state.reserve(c.operation_id, "item", c.id, c.existing, false);
        ASSERT_FALSE(decision);
        EXPECT_EQ(decision.error(), c.message);
        EXPECT_TRUE(state.empty());
    }
}

TEST(ImportAdmissionTest, DecisionsFromTheCatalogueEvidence) {
    ImportOutputIdentity canonical = identity();
    canonical.canonical_source_sha256 = kOther;
    // Shares only the canonical hash and the output key with the request above; source and
    // interpretation hashes differ. The match therefore rests on the canonical source, and it
    // leads to a review, not to reuse.
    ImportOutputIdentity same_canonical{kOther, kOther, "0", kOther};
    ImportOutputIdentity other_key = identity("1");
    struct Case {
        const char* name;
        ImportOutputIdentity request;
        std::vector<ImportCatalogEvidence> existing;
        bool allow_distinct;
        Action action;
        std::optional<std::string> log_id;
        std::vector<std::string> matching;
        // Whether the call must leave a reservation behind. It is true for import and repair,
        // which are followed by a write, and false for reuse and needs_review.
        bool reserves;
    };
    // One exact match decides by its payload: valid is reused, corrupt is repaired under the same
    // log id. With two matches no winner is picked, even though l1 is valid and l2 is missing:
    // log_id stays empty and both ids are listed. Allowing distinct imports turns the entry
    // without identity from a review into a plain import, with no matching ids.
    const std::vector<Case> cases = {
        {"fresh", identity(), {}, false, Action::import, std::nullopt, {}, true},
        {"valid match", identity(), {evidence("l1", identity())}, false, Action::reuse, "l1", {"l1"}, false},
        {"corrupt match", identity(), {evidence("l1", identity(), ImportPayloadState::corrupt)}, false, Action::repair,
         "l1", {"l1"}, true},
        {"two matches", identity(), {evidence("l1", identity()), evidence("l2", identity(), ImportPayloadState::missing)},
         false, Action::needs_review, std::nullopt, {"l1", "l2"}, false},
        {"no identity", identity(), {evidence("old", std::nullopt)}, false, Action::needs_review, std::nullopt, {"old"},
         false},
        {"no identity, distinct allowed", identity(), {evidence("old", std::nullopt)}, true, Action::import,
         std::nullopt, {}, true},
        {"same canonical source", canonical, {evidence("c", same_canonical)}, false, Action::needs_review, std::nullopt,
         {"c"}, false},
        {"other output key", identity(), {evidence("k", other_key)}, false, Action::import, std::nullopt, {}, true},
    };
    for (const auto& c : cases) {
        ImportAdmissionState state;
        auto decision = state.reserve("op", "item", c.request, c.existing, c.allow_distinct);
        ASSERT_TRUE(decision) << c.name;
        EXPECT_EQ(decision->action, c.action) << c.name;
        EXPECT_EQ(decision->log_id, c.log_id) << c.name;
        EXPECT_EQ(decision->matching_log_ids, c.matching) << c.name;
        // No case here has archived evidence, so the storage key is the plain digest of the
        // reservation key, whatever the action.
        EXPECT_EQ(decision->storage_key, storage_key(decision->reservation_key)) << c.name;
        EXPECT_EQ(!state.empty(), c.reserves) << c.name;
    }
}

// When the matches are archived, the output is imported again, under a storage key that depends on
// their log ids and so differs from the plain one.
TEST(ImportAdmissionTest, ArchivedMatchesGetTheirOwnStorageKey) {
    ImportAdmissionState state;
    const auto plain = storage_key(reservation_key(identity()));
    auto a = state.reserve("op", "i", identity(),
                           {evidence("z", identity(), ImportPayloadState::valid, true),
                            evidence("y", identity(), ImportPayloadState::valid, true)},
                           false);
    // A second state makes this a first reservation too, not a repeat of the one above. Only the
    // order of the evidence differs.
    ImportAdmissionState other;
    auto b = other.reserve("op", "i", identity(),
                           {evidence("y", identity(), ImportPayloadState::valid, true),
                            evidence("z", identity(), ImportPayloadState::valid, true)},
                           false);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->action, Action::import);
    EXPECT_NE(a->storage_key, plain);
    // Listing z before y or y before z must give the same key, otherwise the catalogue's order
    // would decide where the import is stored.
    EXPECT_EQ(a->storage_key, b->storage_key);
    EXPECT_EQ(a->storage_key, archived_reimport_storage_key(a->reservation_key, {"y", "z"}).value());
}

// Follows one output through its life: reserved, contested by another operation, committed, then
// reused.
TEST(ImportAdmissionTest, ReservationsAndCommittedOutputs) {
    ImportAdmissionState state;
    auto first = state.reserve("op", "i", identity(), {}, false);
    ASSERT_TRUE(first);
    // The same operation and item may ask again and still get import, so a repeated request is not
    // blocked by its own reservation.
    EXPECT_EQ(state.reserve("op", "i", identity(), {}, false)->action, Action::import);
    // A different operation gets busy as a normal decision, not as an error, along with the keys
    // of the output being held.
    auto busy = state.reserve("op2", "i", identity(), {}, false);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->action, Action::busy);
    EXPECT_EQ(busy->reservation_key, first->reservation_key);
    EXPECT_EQ(busy->storage_key, first->storage_key);

    // Neither refused call ends the reservation: after the wrong operation and the blank log id,
    // the owner's finish with "log-7" still succeeds.
    EXPECT_EQ(state.finish("op2", "i", first->reservation_key, "log").error(),
              "Import reservation belongs to another operation.");
    EXPECT_EQ(state.finish("op", "i", first->reservation_key, std::string(" ")).error(),
              "Committed import requires a log ID.");
    ASSERT_TRUE(state.finish("op", "i", first->reservation_key, std::string("log-7")));
    // The successful finish used up the reservation, so the owner cannot finish it twice.
    EXPECT_EQ(state.finish("op", "i", first->reservation_key, std::nullopt).error(),
              "Import reservation is no longer active.");

    // The committed log is reused while the catalogue does not show it yet.
    auto reused = state.reserve("op3", "j", identity(), {}, false);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->action, Action::reuse);
    EXPECT_EQ(reused->log_id, "log-7");
    // Unlike the host session error, the keys here are not in alphabetical order: the contract
    // name and version come first. The committed id also appears in matchingLogIds, although no
    // evidence was passed in.
    EXPECT_EQ(json::encode_text(*reused),
              R"({"contractName":"TillerwiseImportAdmission","contractVersion":1,"action":"reuse","reservationKey":")" +
                  first->reservation_key + R"(","storageKey":")" + first->storage_key +
                  R"(","logId":"log-7","matchingLogIds":["log-7"]})");

    // A failed write (no log id) releases the output for a fresh import.
    ImportAdmissionState fresh;
    auto held = fresh.reserve("op", "i", identity("2"), {}, false);
    // Finishing without a log id is accepted as a valid outcome. Nothing is remembered as
    // committed, so another operation gets import, not reuse or busy.
    ASSERT_TRUE(fresh.finish("op", "i", held->reservation_key, std::nullopt));
    EXPECT_EQ(fresh.reserve("other", "k", identity("2"), {}, false)->action, Action::import);
}

// An identity may be read from an array by position, and a missing output key becomes "0". An
// explicit empty string is kept as it is. Decoding accepts hashes such as "a"; their form is
// checked later, in reserve.
TEST(ImportAdmissionTest, EvidenceReadersDefaults) {
    auto id = json::decode_text<ImportOutputIdentity>(R"(["a","b"])");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->output_key, "0");
    EXPECT_FALSE(id->canonical_source_sha256);
    EXPECT_EQ(json::decode_text<ImportOutputIdentity>(R"({"sourceSha256":"a","interpretationSha256":"b","outputKey":""})")
                  ->output_key,
              "");
    auto entry = json::decode_text<ImportCatalogEvidence>(R"({"logId":"l","identity":null,"payloadState":"corrupt"})");
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->identity);
    EXPECT_FALSE(entry->archived);
    // In the array form two elements are too few, because the payload state has no default, while
    // the object above may leave out archived.
    auto short_entry = json::decode_text<ImportCatalogEvidence>(R"(["l",null])");
    ASSERT_FALSE(short_entry);
    EXPECT_NE(short_entry.error().message.find("invalid length 2, expected struct ImportCatalogEvidence with 4 elements"),
              std::string::npos);
}

}  // namespace
}  // namespace tillerwise::host::import_admission
