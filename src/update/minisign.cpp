// See minisign.h.
#include "update/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"

namespace tessel::update {

namespace {

// Decodes minisign key and signature files and checks a downloaded archive against them. Both
// decoders undo an outer base64 layer, split the text into lines, then decode the base64 lines
// inside and cut the bytes at fixed offsets. verify_file takes the two decoded values and checks
// the key id, the archive's signature and the global signature in that order, stopping at the
// first failure. Malformed input is reported through invalid, a failed check through
// verification_failed.
UpdateError invalid(std::string reason) {
    return update_error(INVALID_MINISIGN, "Minisign(InvalidEncoding)", {{reason, "InvalidEncoding(\"" + reason + "\")"}});
}

UpdateError verification_failed(std::string reason, std::string debug) {
    return update_error(SIGNATURE_FAILED, "SignatureVerificationFailed", {{std::move(reason), std::move(debug)}});
}

// Standard base64, line breaks anywhere ignored (a feed may wrap the signature file's text).
std::optional<std::vector<std::uint8_t>> base64_bytes(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') joined.push_back(c);
    auto bytes = base64_read(joined, Base64Alphabet::Standard);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The lines of a key or signature file, without their line ends; the last line may lack one.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. Blank lines inside are kept
    // so that line positions hold, but a final line end adds no empty line: "a\r\nb\n" gives "a"
    // and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool sodium_ready() {
    // sodium_init answers 1 when the library is already initialised, so only a negative result is
    // a failure. The static runs it once, even with several threads calling.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The id is a little-endian number, so its last byte is written first. The bytes 01 02
    // followed by six zero bytes give 0000000000000201, shortened to 201.
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        out += digits[*it >> 4];
        out += digits[*it & 15];
    }
    // As a number: without leading zeros.
    const auto first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

Expected<MinisignPublicKey, UpdateError> decode_public_key(std::string_view base64_key_file) {
    if (base64_key_file.empty()) return Unexpected(invalid("no public key is configured"));
    auto file = base64_bytes(base64_key_file);
    if (!file) return Unexpected(invalid("the public key is not base64"));
    const std::string text(file->begin(), file->end());
    const auto lines = lines_of(text);
    // rfind with position 0 matches at the start of the line only, so it serves as a prefix test.
    if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0)
        return Unexpected(invalid("the public key is not a minisign key file"));
    auto key = base64_bytes(lines[1]);
    // The key is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key. This
    // exact size keeps the copies from offsets 2 and 10 within the buffer.
    if (!key || key->size() != 42) return Unexpected(invalid("the public key line is not a minisign key"));
    if ((*key)[0] != 'E' || (*key)[1] != 'd') return Unexpected(invalid("the public key is not an Ed25519 key"));
    MinisignPublicKey out;
    std::memcpy(out.key_id.data(), key->data() + 2, 8);
    std::memcpy(out.key.data(), key->data() + 10, 32);
    return out;
}

Expected<MinisignSignature, UpdateError> decode_signature(std::string_view base64_signature_file) {
    auto file = base64_bytes(base64_signature_file);
    if (!file) return Unexpected(invalid("the signature is not base64"));
    const std::string text(file->begin(), file->end());
    const auto lines = lines_of(text);
    // The space belongs to the prefix. What follows it is the comment exactly as the global
    // signature covers it, so one byte more or less here would make that check fail.
    constexpr std::string_view TRUSTED = "trusted comment: ";
    if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(TRUSTED, 0) != 0)
        return Unexpected(invalid("the signature is not a minisign signature file"));
    auto signature = base64_bytes(lines[1]);
    // The signature is 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature
    // itself.
    if (!signature || signature->size() != 74) return Unexpected(invalid("the signature line is not a minisign signature"));
    MinisignSignature out;
    const std::uint8_t a = (*signature)[0], b = (*signature)[1];
    // The case of the second letter picks what was signed: "Ed" the file's own bytes, "ED" its
    // BLAKE2b digest. verify_file must follow the same choice, or a valid signature would not
    // match.
    if (a == 'E' && b == 'd') {
        out.prehashed = false;
    } else if (a == 'E' && b == 'D') {
        out.prehashed = true;
    } else {
        return Unexpected(invalid("the signature's algorithm is not Ed25519"));
    }
    std::memcpy(out.key_id.data(), signature->data() + 2, 8);
    std::memcpy(out.signature.data(), signature->data() + 10, 64);
    out.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
    auto global = base64_bytes(lines[3]);
    if (!global || global->size() != 64) return Unexpected(invalid("the global signature is not 64 bytes"));
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

Expected<void, UpdateError> verify_file(const std::string& path, const MinisignSignature& signature,
                                        const MinisignPublicKey& key) {
    if (!sodium_ready()) return Unexpected(verification_failed("libsodium could not start", "SodiumInit"));
    // Compared before the file is opened, so a signature by another key gets an error naming both
    // ids instead of a plain mismatch. The id only selects the key; the proof is in the signature
    // checks below.
    if (signature.key_id != key.key_id)
        return Unexpected(verification_failed("the archive is signed by key " + key_id_text(signature.key_id) +
                                                  ", not by the update key " + key_id_text(key.key_id),
                                              "UnexpectedKeyId"));
    // The file is closed on every return below; unique_ptr does not call fclose when fopen gave
    // null.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!in) {
        const std::string reason = std::strerror(errno);
        return Unexpected(update_error("cannot read the downloaded archive: " + reason, "Io(\"" + reason + "\")"));
    }
    // The legacy form signs the whole file, so it is read whole; the pre-hashed form streams it through BLAKE2b.
    std::vector<std::uint8_t> whole;
    crypto_generichash_state hash;
    // Unkeyed, with the longest output of 64 bytes, the digest minisign signs. The final call must
    // ask for the same length.
    crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> piece(1 << 16);
    while (true) {
        const std::size_t got = std::fread(piece.data(), 1, piece.size(), in.get());
        // fread gives 0 at the end of the file and on an error alike. The ferror test after the
        // loop tells them apart, so a failed read is not reported as a bad signature.
        if (got == 0) break;
        if (signature.prehashed)
            crypto_generichash_update(&hash, piece.data(), got);
        else
            whole.insert(whole.end(), piece.begin(), piece.begin() + std::ptrdiff_t(got));
    }
    if (std::ferror(in.get())) return Unexpected(update_error("cannot read the downloaded archive", "Io(\"read\")"));
    int checked = 0;
    if (signature.prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&hash, digest.data(), digest.size());
        checked = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        checked = crypto_sign_verify_detached(signature.signature.data(), whole.data(), whole.size(), key.key.data());
    }
    // libsodium answers 0 for a signature that matches.
    if (checked != 0)
        return Unexpected(verification_failed("the archive does not match its signature", "InvalidSignature"));
    // The global signature covers the file's signature and the trusted comment, so neither can be swapped.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    // The order is fixed by the format: the 64 signature bytes, then the comment without its
    // prefix or line end. A 20-byte comment makes 84 bytes to check.
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return Unexpected(verification_failed("the trusted comment does not match its global signature",
                                              "InvalidGlobalSignature"));
    return {};
}

}  // namespace tessel::update
