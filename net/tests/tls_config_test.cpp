#include "net/tls_config.hpp"

#include "tests/support/pki.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <optional>
#include <string>

namespace kavro::net {
namespace {

using test::KeyKind;
using test::test_pki;

std::string section(const char* label, const char* body) {
  return std::string("-----BEGIN ") + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

std::string build_error(std::string_view ca, const ClientIdentity* identity = nullptr) {
  auto config = build_tls_config(ca, identity);
  return config ? std::string() : config.error().render();
}

int root_count(const TlsConfigHandle& config) {
  X509_STORE* store = SSL_CTX_get_cert_store(config->context.native_handle());
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

std::string key_pem(const char* algorithm, const char* parameter) {
  EVP_PKEY* key = parameter ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, parameter)
                            : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm);
  EXPECT_NE(key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// The base64 body of a PEM text, one line at a time.
std::vector<std::string> body_lines(const std::string& pem) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < pem.size()) {
    auto end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(start, end - start);
    if (line.size() >= 16 && !line.starts_with("-----")) lines.push_back(line.substr(0, 16));
    start = end + 1;
  }
  return lines;
}

TEST(TlsConfig, TrustsEveryCertificateOfTheCaFileAndNothingElse) {
  const auto& pki = test_pki();
  std::string ca = "Our roots\n" + pki.ca_cert + pki.client_rsa.key + pki.other_ca_cert + "end\n";
  auto config = build_tls_config(ca, nullptr);
  ASSERT_TRUE(config) << config.error().render();
  EXPECT_EQ(root_count(*config), 2);

  SSL_CTX* ctx = (*config)->context.native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get0_certificate(ctx), nullptr);
  EXPECT_EQ(X509_VERIFY_PARAM_get_flags(SSL_CTX_get0_param(ctx)) & X509_V_FLAG_CRL_CHECK, 0u);
}

TEST(TlsConfig, TwoBuildsAreIndependent) {
  auto a = build_tls_config(test_pki().ca_cert, nullptr);
  auto b = build_tls_config(test_pki().ca_cert, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_NE((*a)->context.native_handle(), (*b)->context.native_handle());
  EXPECT_EQ(root_count(*a), root_count(*b));
}

TEST(TlsConfig, CaFileErrors) {
  const auto& pki = test_pki();
  const std::string cert_start = "-----BEGIN CERTIFICATE-----\n";
  const std::pair<std::string, std::string> table[] = {
      {"", "the CA file contains no certificate"},
      {"# only a comment\n", "the CA file contains no certificate"},
      {section("PUBLIC KEY", "TWFu"), "the CA file contains no certificate"},
      {pki.client_rsa.key, "the CA file contains no certificate"},
      {pki.client_rsa_encrypted_key, "the CA file contains no certificate"},
      {cert_start + "TWFu\n",
       "reading the CA certificate: section end \"-----END CERTIFICATE-----\" missing"},
      {pki.ca_cert + cert_start + "TWFu\n",
       "reading the CA certificate: section end \"-----END CERTIFICATE-----\" missing"},
      {"-----BEGIN CERTIFICATE\n",
       "reading the CA certificate: illegal section start: "
       "\"-----BEGIN CERTIFICATE\""},
      {section("CERTIFICATE", "not*base64"),
       "reading the CA certificate: invalid base64 symbol 0x2a at offset 3"},
      {section("CERTIFICATE", "TWFu"), "invalid peer certificate: BadEncoding"},
      {section("CERTIFICATE", ""), "invalid peer certificate: BadEncoding"},
  };
  for (const auto& [ca, expected] : table) EXPECT_EQ(build_error(ca), expected) << ca;
}

TEST(TlsConfig, MissingEndLineKeepsItsContextChain) {
  auto config = build_tls_config("-----BEGIN CERTIFICATE-----\nTWFu\n", nullptr);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().chain(),
            (std::vector<std::string>{"reading the CA certificate",
                                      "section end \"-----END CERTIFICATE-----\" missing"}));
}

TEST(TlsConfig, FiftyMegabytesOfGarbage) {
  std::string garbage(50 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
  EXPECT_EQ(build_error(garbage), "the CA file contains no certificate");
}

TEST(TlsConfig, LoadsEveryClientKeyKind) {
  const auto& pki = test_pki();
  const std::pair<KeyKind, int> table[] = {{KeyKind::rsa, EVP_PKEY_RSA},
                                           {KeyKind::p256, EVP_PKEY_EC},
                                           {KeyKind::p384, EVP_PKEY_EC},
                                           {KeyKind::ed25519, EVP_PKEY_ED25519}};
  for (const auto& [kind, type] : table) {
    ClientIdentity identity{pki.client(kind).cert, pki.client(kind).key};
    auto config = build_tls_config(pki.ca_cert, &identity);
    ASSERT_TRUE(config) << test::key_kind_name(kind) << ": " << config.error().render();
    SSL_CTX* ctx = (*config)->context.native_handle();
    ASSERT_NE(SSL_CTX_get0_certificate(ctx), nullptr);
    ASSERT_NE(SSL_CTX_get0_privatekey(ctx), nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(SSL_CTX_get0_privatekey(ctx)), type);
  }
}

TEST(TlsConfig, ChoosesTheFirstKeySection) {
  const auto& pki = test_pki();
  struct Case {
    const char* what;
    std::string cert, key;
    int type;  // of the key in use; 0 when the build must fail
    std::string error;
  };
  const Case cases[] = {
      {"PKCS #1 RSA key", pki.client_rsa.cert, pki.client_rsa_pkcs1_key, EVP_PKEY_RSA, ""},
      {"SEC 1 EC key", pki.client_p256.cert, pki.client_p256_sec1_key, EVP_PKEY_EC, ""},
      {"certificate section, then an EC key", pki.client_p256.cert,
       pki.client_p256.cert + pki.client_p256_sec1_key, EVP_PKEY_EC, ""},
      {"two keys: the first one counts", pki.client_p256.cert,
       pki.client_p256.key + pki.client_rsa.key, EVP_PKEY_EC, ""},
      {"two keys: the second one is not used", pki.client_p256.cert,
       pki.client_rsa.key + pki.client_p256.key, 0, "keys may not be consistent: KeyMismatch"},
      {"nothing is read past the first key", pki.client_p256.cert,
       pki.client_p256.key + "-----BEGIN BROKEN\n", EVP_PKEY_EC, ""},
      {"encrypted key only", pki.client_rsa.cert, pki.client_rsa_encrypted_key, 0,
       "no private key in the agent key file"},
      {"empty key file", pki.client_rsa.cert, "", 0, "no private key in the agent key file"},
      {"certificate only", pki.client_rsa.cert, pki.client_rsa.cert, 0,
       "no private key in the agent key file"},
      {"key of another certificate", pki.client_rsa.cert, pki.client_p256.key, 0,
       "keys may not be consistent: KeyMismatch"},
      {"no certificate in agent.crt", "# nothing here\n", pki.client_rsa.key, 0,
       "peer sent no certificates"},
      {"garbage in a key section", pki.client_rsa.cert, section("PRIVATE KEY", "TWFu"), 0,
       "unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA"},
      {"EC key under the RSA label", pki.client_p256.cert,
       [&] {
         std::string k = pki.client_p256_sec1_key;
         k.replace(k.find("EC PRIVATE"), 10, "RSA PRIVATE");
         k.replace(k.rfind("EC PRIVATE"), 10, "RSA PRIVATE");
         return k;
       }(),
       0, "unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA"},
      {"P-521 key", pki.client_rsa.cert, key_pem("EC", "P-521"), 0,
       "unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA"},
      {"Ed448 key", pki.client_rsa.cert, key_pem("ED448", nullptr), 0,
       "unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA"},
      {"agent.crt broken, agent.key broken too", "-----BEGIN CERTIFICATE-----\nTWFu\n",
       "-----BEGIN PRIVATE KEY-----\nTWFu\n", 0,
       "section end \"-----END CERTIFICATE-----\" missing"},
      {"agent.key broken", pki.client_rsa.cert, "-----BEGIN PRIVATE KEY-----\nTWFu\n", 0,
       "section end \"-----END PRIVATE KEY-----\" missing"},
      {"agent.key junk base64", pki.client_rsa.cert, section("PRIVATE KEY", "MII?"), 0,
       "invalid base64 symbol 0x3f at offset 3"},
      {"bad DER in agent.crt", section("CERTIFICATE", "TWFu"), pki.client_rsa.key, 0,
       "invalid peer certificate: BadEncoding"},
  };
  for (const auto& c : cases) {
    ClientIdentity identity{c.cert, c.key};
    auto config = build_tls_config(pki.ca_cert, &identity);
    if (c.type == 0) {
      ASSERT_FALSE(config) << c.what;
      EXPECT_EQ(config.error().render(), c.error) << c.what;
      // The key's bytes never reach an error text.
      for (const auto& line : body_lines(c.key))
        EXPECT_EQ(config.error().render().find(line), std::string::npos) << c.what;
      continue;
    }
    ASSERT_TRUE(config) << c.what << ": " << config.error().render();
    EXPECT_EQ(EVP_PKEY_get_base_id(SSL_CTX_get0_privatekey((*config)->context.native_handle())),
              c.type)
        << c.what;
  }
}

TEST(TlsConfig, PresentsTheWholeClientChainInOrder) {
  const auto& pki = test_pki();
  ClientIdentity identity{pki.client_via_intermediate.cert, pki.client_via_intermediate.key};
  auto config = build_tls_config(pki.ca_cert, &identity);
  ASSERT_TRUE(config) << config.error().render();
  STACK_OF(X509)* extra = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs((*config)->context.native_handle(), &extra), 1);
  ASSERT_EQ(sk_X509_num(extra), 1);
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(sk_X509_value(extra, 0)), name, sizeof name);
  EXPECT_NE(std::string(name).find("Kavro Test Intermediate"), std::string::npos) << name;
}

TEST(TlsConfig, CaErrorsComeBeforeIdentityErrors) {
  ClientIdentity identity{"", ""};
  EXPECT_EQ(build_error("", &identity), "the CA file contains no certificate");
}

TEST(PrepareTlsConnection, RefusesNamesThatCannotBeChecked) {
  auto config = build_tls_config(test_pki().ca_cert, nullptr);
  ASSERT_TRUE(config);
  const std::pair<const char*, bool> table[] = {
      {"localhost", true},
      {"signal.example.com", true},
      {"example.com.", true},
      {"127.0.0.1", true},
      {"[::1]", true},
      {"::1", true},
      {"", false},
      {"bad name", false},
      {"a..b", false},
      {"host/path", false},
      {"[]", false},
  };
  for (const auto& [host, ok] : table) {
    SSL* ssl = SSL_new((*config)->context.native_handle());
    auto prepared = prepare_tls_connection(ssl, host);
    EXPECT_EQ(static_cast<bool>(prepared), ok) << host;
    if (!prepared) {
      EXPECT_EQ(prepared.error().render().rfind("invalid server name: ", 0), 0u) << host;
    }
    SSL_free(ssl);
  }
}

}  // namespace
}  // namespace kavro::net
