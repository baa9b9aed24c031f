// The one TLS policy of every outgoing connection: the system's trusted roots plus, by setting, one further CA file;
// the peer's certificate and host name always checked; TLS 1.2 at least; one time limit per exchange and, for a
// download's body, a limit on how long it may go without a byte. Used by the HTTPS requests, the secure WebSocket
// client and the TURN stream, which all connect through the one verified connect (verified_connect.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "core/expected.h"

namespace tessel::web {

struct TlsPolicy {
    // A PEM file of further trusted certificates, used beside the system's; empty for the system's alone. Tests
    // hand in their own test CA here.
    std::string extra_ca_file;
    // Over a whole HTTPS exchange, from the name look-up to the last body byte; for a download, up to the answer's
    // header only (a large body on a slow link takes as long as it takes).
    std::chrono::milliseconds time_limit{15000};
    // The longest a download's body may go without a byte before it fails as timed out.
    std::chrono::milliseconds stall_limit{30000};
};

// Why the trusted certificates could not be loaded: from the extra file (`file` names it) or the system's store.
struct TlsSetupError {
    std::string file;  // empty: the system's store
    std::string reason;
};

// A client context with the policy's roots loaded and peer verification on; shared by the connections made with it.
Expected<std::shared_ptr<boost::asio::ssl::context>, TlsSetupError> make_tls_context(const TlsPolicy& policy);

// Turns on the host check (the certificate must name `host`: a DNS name, or an IP address written as one) and, for a
// name, the server name indication, on one connection before its handshake. False when OpenSSL refuses the name.
bool verify_host(SSL* connection, const std::string& host);

// Whether `host` is an IP address (IPv6 without brackets) rather than a name.
bool is_ip_literal(const std::string& host);

}  // namespace tessel::web
