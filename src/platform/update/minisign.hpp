#pragma once
// Minisign signatures (Ed25519): public key files, detached signature files and their check.
//
// Key line: base64 of "Ed" + 8-byte key id + 32-byte public key. Signature file: an untrusted
// comment line, base64 of ("Ed" or "ED" + key id + 64-byte signature), a "trusted comment: "
// line and base64 of the 64-byte global signature over the signature and the trusted comment.
// "ED" signs the BLAKE2b-512 digest of the data, "Ed" the data itself.

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tillerwise::shell::platform {

struct MinisignPublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = true;
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
};

// The text of a public key file (comment line and key line), or the key line alone.
core::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The updater's form: the base64 text of a public key file.
core::Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view text);

// The text of a signature file, or the base64 of that text.
core::Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the signature of `data` and the signature's trusted comment.
core::Status<std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                          std::string_view data);

// Streaming form for large data: feed the data, then check.
class MinisignVerifier {
public:
    MinisignVerifier(MinisignPublicKey key, MinisignSignature signature);
    ~MinisignVerifier();
    MinisignVerifier(const MinisignVerifier&) = delete;
    MinisignVerifier& operator=(const MinisignVerifier&) = delete;

    void update(std::string_view chunk);
    core::Status<std::string> finish();

private:
    MinisignPublicKey key_;
    MinisignSignature signature_;
    void* digest_ = nullptr;  // EVP_MD_CTX of BLAKE2b-512 for prehashed signatures
    std::string data_;        // the data itself for legacy signatures
};

}  // namespace tillerwise::shell::platform
