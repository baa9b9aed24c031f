// Minisign signatures checked with libsodium: the public key (the base64 text of its two-line key file, as the
// build names it), a detached signature (the base64 text of a ".minisig" file, as the feed gives it), and the
// check of a file against both: Ed25519 over the file ("Ed", the legacy form) or over its BLAKE2b-512 hash
// ("ED", the pre-hashed form), the key id, and the global signature over the signature and its trusted comment.
// Used by the updater before anything of a downloaded archive is unpacked.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "update/update_error.h"

namespace tessel::update {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Errors: INVALID_MINISIGN, with the reason as the cause.
Expected<MinisignPublicKey, UpdateError> decode_public_key(std::string_view base64_key_file);
Expected<MinisignSignature, UpdateError> decode_signature(std::string_view base64_signature_file);

// The key id as minisign prints it: the little-endian number in upper-case hexadecimal, without leading zeros.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks the file at `path` against the signature and the key. Errors: SIGNATURE_FAILED (another key, a changed
// file, a changed trusted comment) with the reason as the cause, or the file that cannot be read.
Expected<void, UpdateError> verify_file(const std::string& path, const MinisignSignature& signature,
                                        const MinisignPublicKey& key);

}  // namespace tessel::update
