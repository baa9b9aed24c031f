// Loading the trusted roots and checking the peer's host name with OpenSSL. See tls_policy.h.
#include "web/tls_policy.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace tessel::web {

namespace ssl = boost::asio::ssl;

Expected<std::shared_ptr<ssl::context>, TlsSetupError> make_tls_context(const TlsPolicy& policy) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    // The tls_client method negotiates a version; these options rule out everything below TLS 1.2.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code error;
    context->set_default_verify_paths(error);
    if (error) return Unexpected(TlsSetupError{"", error.message()});
    // The extra file adds to the system's roots and does not replace them. If it cannot be loaded,
    // no context is returned.
    if (!policy.extra_ca_file.empty()) {
        context->load_verify_file(policy.extra_ca_file, error);
        if (error) return Unexpected(TlsSetupError{policy.extra_ca_file, error.message()});
    }
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

bool is_ip_literal(const std::string& host) {
    // The form with an error code is used because a host name is an ordinary input here, not an
    // exception.
    boost::system::error_code not_an_address;
    (void)boost::asio::ip::make_address(host, not_an_address);
    return !not_an_address;
}

// Must run before the handshake. Verifying the peer checks the certificate's chain; this adds whom
// it must be issued to.
bool verify_host(SSL* connection, const std::string& host) {
    // An address is matched against the certificate's IP entries, and no server name is sent,
    // since that extension carries names only.
    if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), host.c_str()) == 1;
    return SSL_set_tlsext_host_name(connection, host.c_str()) == 1 && SSL_set1_host(connection, host.c_str()) == 1;
}

}  // namespace tessel::web
