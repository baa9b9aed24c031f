// A connection's DTLS certificate: a new one at each call, its fingerprint that of its DER, and the fingerprint lines
// of a description rewritten to it.
#include <gtest/gtest.h>

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/gstreamer/dtls_certificate.h"

namespace tessel::gstreamer {
namespace {

TEST(DtlsCertificate, EachIsNewAndItsFingerprintIsItsDers) {
    auto first = make_dtls_certificate();
    auto second = make_dtls_certificate();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->pem, second->pem);
    EXPECT_NE(first->fingerprint, second->fingerprint);

    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(first->pem.data(), static_cast<int>(first->pem.size())),
                                               BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
    ASSERT_TRUE(cert);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
    ASSERT_TRUE(key) << "the key follows the certificate";
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(X509_digest(cert.get(), EVP_sha256(), digest, &length), 1);
    ASSERT_EQ(length, 32u);
    char head[16];
    std::snprintf(head, sizeof head, "sha-256 %02X:%02X", digest[0], digest[1]);
    EXPECT_TRUE(first->fingerprint.starts_with(head)) << first->fingerprint;
    EXPECT_EQ(first->fingerprint.size(), std::string("sha-256 ").size() + 32 * 3 - 1);
}

TEST(DtlsCertificate, EveryFingerprintLineNamesTheGivenOne) {
    const struct {
        const char* sdp;
        const char* expected;
    } cases[] = {
        {"v=0\r\na=fingerprint:sha-256 00:11\r\nm=application 9 x y\r\na=fingerprint:sha-256 22\r\n",
         "v=0\r\na=fingerprint:sha-256 AA:BB\r\nm=application 9 x y\r\na=fingerprint:sha-256 AA:BB\r\n"},
        {"v=0\na=fingerprint:sha-1 00\n", "v=0\na=fingerprint:sha-256 AA:BB\n"},
        {"v=0\r\na=fingerprint:sha-256 00", "v=0\r\na=fingerprint:sha-256 AA:BB"},
        {"v=0\r\na=setup:actpass\r\n", "v=0\r\na=setup:actpass\r\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sdp);
        EXPECT_EQ(with_fingerprint(c.sdp, "sha-256 AA:BB"), c.expected);
    }
}

}  // namespace
}  // namespace tessel::gstreamer
