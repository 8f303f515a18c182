// The TLS client configuration of the signaling link: trust only ca.crt's
// certificates, TLS 1.3 only, optional client certificate.
#pragma once

#include "common/error.hpp"
#include "net/connection_settings.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;

namespace kavro::net {

struct TlsConfig {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
};
// Immutable once built; shared by the connect step and the WebSocket stream.
using TlsConfigHandle = std::shared_ptr<TlsConfig>;

Result<TlsConfigHandle> build_tls_config(std::string_view ca, const ClientIdentity* identity);

// Per connection, before the handshake: SNI and the host name (or IP address)
// that the server's certificate must match.
Result<void> prepare_tls_connection(SSL* ssl, std::string_view host);

// The description of a failed TLS handshake: "invalid peer certificate: " and a
// fault name ("UnknownIssuer", "NotValidForName", "Expired", …) when the
// server's certificate was refused, otherwise the error's own description.
std::string describe_handshake_error(const boost::system::error_code& ec, SSL* ssl);

}  // namespace kavro::net
