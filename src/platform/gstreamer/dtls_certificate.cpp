// A connection's DTLS certificate (see dtls_certificate.h), made with OpenSSL.
#include "platform/gstreamer/dtls_certificate.h"

#include "platform/gstreamer/sdp_lines.h"

#include <array>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace tessel::gstreamer {

namespace {

constexpr long DAY_SECONDS = 24L * 3600;
constexpr long VALID_DAYS = 30;

template <auto Free>
struct Freer {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;

Unexpected<std::string> failed(const char* step) { return Unexpected(std::string("DTLS certificate: ") + step + " failed"); }

}  // namespace

Expected<DtlsCertificate, std::string> make_dtls_certificate() {
    const Key key(EVP_EC_gen("P-256"));
    if (!key) return failed("key generation");
    const Certificate cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1) return failed("certificate");
    // A positive serial of 63 random bits.
    std::array<unsigned char, 8> serial{};
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return failed("random serial");
    serial[0] &= 0x7f;
    std::uint64_t number = 0;
    for (const unsigned char b : serial) number = (number << 8) | b;
    if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), number) != 1) return failed("serial");
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -DAY_SECONDS) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), VALID_DAYS * DAY_SECONDS))
        return failed("validity");
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1)
        return failed("name");
    if (X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return failed("signature");
    const Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return failed("PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    if (size <= 0 || !data) return failed("PEM");
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (X509_digest(cert.get(), EVP_sha256(), digest.data(), &length) != 1) return failed("fingerprint");
    constexpr char HEX[] = "0123456789ABCDEF";
    std::string fingerprint = "sha-256 ";
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) fingerprint += ':';
        fingerprint += HEX[digest[i] >> 4];
        fingerprint += HEX[digest[i] & 0xf];
    }
    return DtlsCertificate{std::string(data, static_cast<std::size_t>(size)), std::move(fingerprint)};
}

std::string with_fingerprint(std::string_view sdp, std::string_view fingerprint) {
    constexpr std::string_view KEY = "a=fingerprint:";
    return rewrite_sdp_lines(sdp, [&](std::string_view line, std::string& out) {
        if (!line.starts_with(KEY)) {
            out.append(line);
            return;
        }
        const std::size_t ending = line.find_first_of("\r\n");
        out.append(KEY).append(fingerprint).append(ending == std::string_view::npos ? "" : line.substr(ending));
    });
}

}  // namespace tessel::gstreamer
