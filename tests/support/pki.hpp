// A throw-away PKI for tests, generated at run time with OpenSSL: two unrelated
// CAs, server certificates (good, foreign, expired, not yet valid) and client
// identities with every key kind the agent loads. All texts are PEM.
#pragma once

#include <filesystem>
#include <string>

namespace kavro::test {

enum class KeyKind { rsa, p256, p384, ed25519 };
inline constexpr KeyKind all_key_kinds[] = {KeyKind::rsa, KeyKind::p256, KeyKind::p384,
                                            KeyKind::ed25519};
const char* key_kind_name(KeyKind kind);  // "rsa", "p256", "p384", "ed25519"

struct CertAndKey {
  std::string cert;  // one or more "CERTIFICATE" sections, leaf first
  std::string key;   // "PRIVATE KEY" (PKCS #8) unless said otherwise
};

struct TestPki {
  std::string ca_cert;  // the trusted root (ca.crt)
  std::string other_ca_cert;         // an unrelated root, never in ca.crt
  std::string intermediate_ca_cert;  // issued by the CA

  // Servers, all for localhost, 127.0.0.1 and ::1.
  CertAndKey server;                   // issued by the CA
  CertAndKey other_server;             // issued by the other CA
  CertAndKey expired_server;           // issued by the CA, ended yesterday
  CertAndKey not_yet_valid_server;     // issued by the CA, starts tomorrow
  CertAndKey server_via_intermediate;  // cert: leaf then the intermediate

  // Client identities ("kavro-agent"), issued by the CA.
  CertAndKey client_rsa;
  CertAndKey client_p256;
  CertAndKey client_p384;
  CertAndKey client_ed25519;
  CertAndKey client_via_intermediate;  // cert: leaf then the intermediate

  // The same keys in their traditional encodings.
  std::string client_rsa_pkcs1_key;  // "RSA PRIVATE KEY"
  std::string client_p256_sec1_key;  // "EC PRIVATE KEY"
  // client_rsa's key, encrypted ("ENCRYPTED PRIVATE KEY", password "kavro").
  std::string client_rsa_encrypted_key;

  const CertAndKey& client(KeyKind kind) const;
};

// Generated once per process (RSA key generation is slow); thread-safe.
const TestPki& test_pki();
// A fresh PKI with new keys.
TestPki generate_test_pki();

// Writes the files an installation and a test server need:
//   ca.crt, agent.crt, agent.key (the client of `kind`), server.crt, server.key,
//   other-ca.crt, other-server.crt/.key, expired-server.crt/.key,
//   not-yet-valid-server.crt/.key, and agent-<kind>.crt/.key for every kind.
// Returns false, with `error` set, when a file cannot be written.
bool write_test_pki(const TestPki& pki, const std::filesystem::path& dir, std::string& error,
                    KeyKind kind = KeyKind::rsa);

}  // namespace kavro::test
