/*
 * Reads minisign keys and signatures into fixed-size structs and checks data against them with
 * OpenSSL. The parsers settle every length and the algorithm letters, so the verifier can copy and
 * compare without further checks. The algorithm letter chosen by the signature decides whether the
 * verifier hashes chunks as they come or keeps them whole. The verifier is used in the order
 * construct, update any number of times, finish once; a result counts only after finish has
 * returned success.
 */
#include "platform/update/minisign.hpp"

#include "platform/web/base64.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace tillerwise::shell::platform {

namespace {

// Drops empty lines and one trailing carriage return per line, so "a\r\n\nb\n" gives "a" and "b".
// The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool minisign_starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// `signature` must point at 64 readable bytes. A key or context that cannot be made counts as a
// failed check, so callers see false for errors and mismatches alike.
bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* signature, const void* message, std::size_t size) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (pkey == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing; it also needs the message in one
    // call, which is why the legacy form cannot be streamed.
    bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, signature, 64, static_cast<const unsigned char*>(message), size) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

}  // namespace

core::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    const auto lines = lines_of(text);
    std::string_view key_line;
    if (lines.size() == 1) {
        key_line = lines[0];
    } else if (lines.size() == 2 && minisign_starts_with(lines[0], "untrusted comment:")) {
        key_line = lines[1];
    } else {
        return core::err("the update public key is not a minisign public key");
    }
    const auto raw = base64_decode(key_line);
    // The length is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all; checking it here
    // keeps the copies below in bounds.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return core::err("the update public key is not a minisign Ed25519 key");
    }
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

core::Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view text) {
    const auto file = base64_decode(text);
    if (!file) return core::err("the update public key is not base64 text");
    return parse_minisign_public_key(*file);
}

// Tells the two accepted forms apart by the comment prefix: text without it is taken as base64 of
// the whole file.
core::Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    // Declared outside the branch because `text`, and later the line views, point into it until
    // the function returns.
    std::string decoded;
    if (!minisign_starts_with(text, "untrusted comment:")) {
        std::string compact;
        // Wrapped base64 is joined first, so "QUJD\nREVG" is decoded as "QUJDREVG".
        for (char c : text) {
            if (c != '\n' && c != '\r' && c != ' ') compact += c;
        }
        auto file = base64_decode(compact);
        if (!file) return core::err("the update signature is not a minisign signature");
        decoded = std::move(*file);
        text = decoded;
    }
    const auto lines = lines_of(text);
    if (lines.size() != 4 || !minisign_starts_with(lines[0], "untrusted comment:") || !minisign_starts_with(lines[2], "trusted comment: ")) {
        return core::err("the update signature is not a minisign signature");
    }
    const auto raw = base64_decode(lines[1]);
    const auto global = base64_decode(lines[3]);
    // 2 + 8 + 64 bytes make 74. Both algorithm letters are accepted, and the one found selects the
    // mode below.
    if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'D' && (*raw)[1] != 'd') || !global ||
        global->size() != 64) {
        return core::err("the update signature is not a minisign Ed25519 signature");
    }
    MinisignSignature s;
    s.prehashed = (*raw)[1] == 'D';
    std::memcpy(s.key_id.data(), raw->data() + 2, 8);
    std::memcpy(s.signature.data(), raw->data() + 10, 64);
    // 17 is the length of "trusted comment: " with its final space; the rest must be kept byte for
    // byte, since the global signature covers it.
    s.trusted_comment = std::string(lines[2].substr(17));
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

// A constructor cannot return an error, so a digest that fails to start is left null and reported
// by finish.
MinisignVerifier::MinisignVerifier(MinisignPublicKey key, MinisignSignature signature)
    : key_(key), signature_(std::move(signature)) {
    if (signature_.prehashed) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            ctx = nullptr;
        }
        digest_ = ctx;
    }
}

MinisignVerifier::~MinisignVerifier() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digest_)); }

// Prehashed data takes constant memory, while legacy data grows `data_` by the full size of the
// input.
void MinisignVerifier::update(std::string_view chunk) {
    if (signature_.prehashed) {
        if (digest_ != nullptr) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest_), chunk.data(), chunk.size());
    } else {
        data_.append(chunk);
    }
}

// Finalizing ends the digest context, so neither update nor a second finish may follow.
core::Status<std::string> MinisignVerifier::finish() {
    // Comparing the ids first gives a wrong key its own message; the id alone proves nothing, and
    // both signatures are still checked.
    if (signature_.key_id != key_.key_id) return core::err("the update is signed with another key");
    bool ok = false;
    if (signature_.prehashed) {
        unsigned char digest[64];
        unsigned int size = 0;
        if (digest_ == nullptr || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(digest_), digest, &size) != 1 || size != 64) {
            return core::err("the update's digest cannot be computed");
        }
        ok = ed25519_verify(key_.key, signature_.signature.data(), digest, size);
    } else {
        ok = ed25519_verify(key_.key, signature_.signature.data(), data_.data(), data_.size());
    }
    if (!ok) return core::err("the update's signature does not match");
    // Rebuilds the globally signed message: the 64 raw signature bytes followed directly by the
    // comment, so a 10-byte comment gives 74 bytes. This binds the comment to this signature.
    std::string global(reinterpret_cast<const char*>(signature_.signature.data()), 64);
    global += signature_.trusted_comment;
    if (!ed25519_verify(key_.key, signature_.global_signature.data(), global.data(), global.size())) {
        return core::err("the update signature's trusted comment does not match");
    }
    return core::unit;
}

core::Status<std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                          std::string_view data) {
    MinisignVerifier verifier(key, signature);
    verifier.update(data);
    return verifier.finish();
}

}  // namespace tillerwise::shell::platform
