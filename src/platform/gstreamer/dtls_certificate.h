// The DTLS certificate of one peer connection. webrtcbin left alone gives every connection of the process the one
// certificate it makes at its first, so two connections (or two rooms) could be told apart and linked by it; each
// connection gets its own instead.
#pragma once

#include <string>
#include <string_view>

#include "core/expected.h"

namespace tessel::gstreamer {

struct DtlsCertificate {
    // The certificate, then its private key, PEM, as webrtcbin's DTLS elements take them ("pem").
    std::string pem;
    // "sha-256 AB:CD:...": the SHA-256 of the certificate's DER, as an "a=fingerprint:" line carries it.
    std::string fingerprint;
};

// A new self-signed ECDSA P-256 certificate (SHA-256 signature, valid from a day ago for 30 days, a random serial).
// The error names the OpenSSL step that failed.
Expected<DtlsCertificate, std::string> make_dtls_certificate();

// `sdp` with every "a=fingerprint:" line naming `fingerprint`. webrtcbin writes the fingerprint of a certificate
// it was given over the whole PEM text, the private key included, which no peer would accept.
std::string with_fingerprint(std::string_view sdp, std::string_view fingerprint);

}  // namespace tessel::gstreamer
