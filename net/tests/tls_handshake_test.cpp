// The handshake rules of the client configuration, against a real OpenSSL
// server on 127.0.0.1.
#include "net/tls_config.hpp"

#include "tests/support/pki.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace kavro::net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using test::KeyKind;
using test::test_pki;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct ServerSetup {
  const test::CertAndKey* cert = &test_pki().server;
  bool tls12_only = false;
  bool require_client_cert = false;
};

struct Outcome {
  std::string client_error;  // empty when the handshake succeeded and the greeting arrived
  std::string received;
  bool server_done = false;     // the server's handshake succeeded
  std::string sni;              // the name the client sent, if any
  int client_key_type = 0;      // the key type of the certificate the client presented
  int client_chain_length = 0;  // certificates the client sent
};

asio::awaitable<void> serve(tcp::acceptor& acceptor, ssl::context& context, Outcome& out) {
  auto [accept_error, socket] = co_await acceptor.async_accept(use_tuple);
  if (accept_error) co_return;
  ssl::stream<tcp::socket> stream(std::move(socket), context);
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (handshake_error) co_return;
  out.server_done = true;
  SSL* ssl = stream.native_handle();
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) out.sni = name;
  if (X509* peer = SSL_get0_peer_certificate(ssl))
    out.client_key_type = EVP_PKEY_get_base_id(X509_get0_pubkey(peer));
  // On the server side this stack leaves out the client's own certificate.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl))
    out.client_chain_length = sk_X509_num(chain) + (out.client_key_type ? 1 : 0);
  co_await asio::async_write(stream, asio::buffer(std::string_view("hello")), use_tuple);
  char byte;
  co_await stream.async_read_some(asio::buffer(&byte, 1), use_tuple);  // until the client leaves
}

asio::awaitable<void> visit(tcp::endpoint server, ssl::context& context, std::string host,
                            Outcome& out) {
  ssl::stream<tcp::socket> stream(co_await asio::this_coro::executor, context);
  auto [connect_error] = co_await stream.next_layer().async_connect(server, use_tuple);
  if (connect_error) {
    out.client_error = "connect: " + connect_error.message();
    co_return;
  }
  if (auto prepared = prepare_tls_connection(stream.native_handle(), host); !prepared) {
    out.client_error = prepared.error().render();
    co_return;
  }
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (handshake_error) {
    out.client_error = describe_handshake_error(handshake_error, stream.native_handle());
    co_return;
  }
  // In TLS 1.3 a refused client certificate shows only on the first read.
  std::string greeting(5, '\0');
  auto [read_error, n] = co_await asio::async_read(stream, asio::buffer(greeting), use_tuple);
  if (read_error) {
    out.client_error = describe_handshake_error(read_error, stream.native_handle());
    co_return;
  }
  out.received = greeting;
}

Outcome exchange(const ServerSetup& setup, std::string_view ca, const ClientIdentity* identity,
                 std::string host = "localhost") {
  Outcome out;
  auto config = build_tls_config(ca, identity);
  if (!config) {
    out.client_error = "config: " + config.error().render();
    return out;
  }

  ssl::context server_context(ssl::context::tls_server);
  server_context.use_certificate_chain(asio::buffer(setup.cert->cert));
  server_context.use_private_key(asio::buffer(setup.cert->key), ssl::context::pem);
  if (setup.tls12_only)
    SSL_CTX_set_max_proto_version(server_context.native_handle(), TLS1_2_VERSION);
  if (setup.require_client_cert) {
    server_context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    server_context.add_certificate_authority(asio::buffer(test_pki().ca_cert));
  }

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, serve(acceptor, server_context, out), asio::detached);
  asio::co_spawn(io, visit(acceptor.local_endpoint(), (*config)->context, host, out),
                 asio::detached);
  io.run_for(std::chrono::seconds(30));
  return out;
}

TEST(TlsHandshake, Tls13ServerWithACertificateFromTheCa) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto out = exchange({}, test_pki().ca_cert, nullptr, host);
    EXPECT_EQ(out.client_error, "") << host;
    EXPECT_EQ(out.received, "hello") << host;
    EXPECT_TRUE(out.server_done) << host;
    // Host names travel as SNI, addresses never do.
    EXPECT_EQ(out.sni, std::string(host) == "localhost" ? "localhost" : "") << host;
    EXPECT_EQ(out.client_key_type, 0) << host;
  }
}

TEST(TlsHandshake, RefusedServers) {
  const auto& pki = test_pki();
  struct Case {
    const char* what;
    ServerSetup setup;
    std::string host;
    std::string error;
  };
  const Case cases[] = {
      {"certificate from another CA",
       {&pki.other_server},
       "localhost",
       "invalid peer certificate: UnknownIssuer"},
      {"wrong host name", {}, "signal.kavro.invalid", "invalid peer certificate: NotValidForName"},
      {"wrong address", {}, "127.0.0.2", "invalid peer certificate: NotValidForName"},
      {"expired certificate",
       {&pki.expired_server},
       "localhost",
       "invalid peer certificate: Expired"},
      {"certificate not yet valid",
       {&pki.not_yet_valid_server},
       "localhost",
       "invalid peer certificate: NotValidYet"},
  };
  for (const auto& c : cases) {
    auto out = exchange(c.setup, pki.ca_cert, nullptr, c.host);
    EXPECT_EQ(out.client_error, c.error) << c.what;
    EXPECT_FALSE(out.server_done) << c.what;
  }
}

TEST(TlsHandshake, AnyCertificateOfTheCaFileAnchorsTheChain) {
  const auto& pki = test_pki();
  const std::pair<const char*, std::string> table[] = {
      {"the root", pki.ca_cert},
      {"only the intermediate", pki.intermediate_ca_cert},
  };
  for (const auto& [what, ca] : table) {
    auto out = exchange({&pki.server_via_intermediate}, ca, nullptr);
    EXPECT_EQ(out.client_error, "") << what;
    EXPECT_EQ(out.received, "hello") << what;
  }
  // A root that is not in ca.crt anchors nothing, even with its intermediate sent along.
  auto out = exchange({&pki.server_via_intermediate}, pki.other_ca_cert, nullptr);
  EXPECT_EQ(out.client_error, "invalid peer certificate: UnknownIssuer");
}

TEST(TlsHandshake, Tls12OnlyServerIsRefused) {
  ServerSetup setup;
  setup.tls12_only = true;
  auto out = exchange(setup, test_pki().ca_cert, nullptr);
  EXPECT_NE(out.client_error.find("protocol version"), std::string::npos) << out.client_error;
  EXPECT_EQ(out.client_error.find("invalid peer certificate"), std::string::npos);
  EXPECT_FALSE(out.server_done);
}

TEST(TlsHandshake, SystemRootsAreNeverConsulted) {
  // Even when the environment names the other CA as the system's roots.
  test::TempDir dir;
  test::write_file(dir / "roots.pem", test_pki().other_ca_cert);
  ::setenv("SSL_CERT_FILE", (dir / "roots.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  auto out = exchange({&test_pki().other_server}, test_pki().ca_cert, nullptr);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(out.client_error, "invalid peer certificate: UnknownIssuer");
}

TEST(TlsHandshake, ServerRequiringAClientCertificateAcceptsEachKeyKind) {
  const auto& pki = test_pki();
  const std::pair<KeyKind, int> table[] = {{KeyKind::rsa, EVP_PKEY_RSA},
                                           {KeyKind::p256, EVP_PKEY_EC},
                                           {KeyKind::p384, EVP_PKEY_EC},
                                           {KeyKind::ed25519, EVP_PKEY_ED25519}};
  ServerSetup setup;
  setup.require_client_cert = true;
  for (const auto& [kind, type] : table) {
    ClientIdentity identity{pki.client(kind).cert, pki.client(kind).key};
    auto out = exchange(setup, pki.ca_cert, &identity);
    EXPECT_EQ(out.client_error, "") << test::key_kind_name(kind);
    EXPECT_EQ(out.received, "hello") << test::key_kind_name(kind);
    EXPECT_EQ(out.client_key_type, type) << test::key_kind_name(kind);
  }
}

TEST(TlsHandshake, ClientChainWithIntermediateIsPresentedWhole) {
  const auto& pki = test_pki();
  ServerSetup setup;
  setup.require_client_cert = true;
  ClientIdentity identity{pki.client_via_intermediate.cert, pki.client_via_intermediate.key};
  auto out = exchange(setup, pki.ca_cert, &identity);
  EXPECT_EQ(out.client_error, "");
  EXPECT_TRUE(out.server_done);
  EXPECT_EQ(out.client_chain_length, 2);
}

TEST(TlsHandshake, ServerRequiringAClientCertificateRefusesNone) {
  ServerSetup setup;
  setup.require_client_cert = true;
  auto out = exchange(setup, test_pki().ca_cert, nullptr);
  EXPECT_NE(out.client_error.find("certificate required"), std::string::npos) << out.client_error;
  EXPECT_FALSE(out.server_done);
  EXPECT_EQ(out.received, "");
}

}  // namespace
}  // namespace kavro::net
