/*
 * Builds a set of test certificates and keys in memory with OpenSSL. It makes two unrelated root
 * authorities and server certificates that are valid, issued by the other root, expired or not yet
 * valid. It adds client certificates for four key kinds, with extra encodings of the RSA and P-256
 * keys, and a server and client issued through an intermediate. All signing goes through
 * make_certificate, and issue() returns the PEM certificate with a PKCS#8 key. test_pki()
 * generates the set once per process, and write_test_pki() writes it to a directory with key files
 * limited to their owner. Each OpenSSL failure becomes a runtime_error through fail().
 */
#include "tests/support/pki.hpp"

#include "net/openssl_handles.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

namespace kavro::test {
namespace {

using net::BignumPtr;
using net::BioPtr;
using net::X509Ptr;
using KeyPtr = net::EvpPkeyPtr;
using ExtensionPtr = net::X509ExtensionPtr;

// Uses the oldest queued OpenSSL error for the message, if there is one, then clears the queue so
// a later failure cannot report a stale reason.
[[noreturn]] void fail(const std::string& what) {
  char reason[256] = "no detail";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error("test PKI: " + what + ": " + reason);
}

// The OpenSSL calls checked this way return 1 on success, so 0 and negative results both fail.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

KeyPtr generate_key(KeyKind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case KeyKind::rsa:
      // RSA keys are 2048 bits; the EC kinds are chosen by curve name.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
      break;
    case KeyKind::p256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyKind::p384:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case KeyKind::ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (!key) fail(std::string("generating a ") + key_kind_name(kind) + " key");
  return KeyPtr(key);
}

// Chooses the constraints and key-usage extensions make_certificate adds.
enum class Role { ca, server, client };

// Days relative to the moment of signing. The default runs from one day before to 365 days after;
// {-30, -1} ended yesterday, and {1, 30} starts tomorrow.
struct Validity {
  long not_before_days = -1;
  long not_after_days = 365;
};

// Giving the context both the issuer and the certificate lets values such as "hash" and
// "keyid:always" derive the key identifiers from them.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext) fail(std::string("making extension ") + value);
  check(X509_add_ext(cert, ext.get(), -1), "adding an extension");
}

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer`
// is null).
X509Ptr make_certificate(EVP_PKEY* key, const char* common_name, Role role, X509* issuer,
                         EVP_PKEY* issuer_key, Validity validity = {}) {
  X509Ptr cert(X509_new());
  if (!cert) fail("allocating a certificate");
  check(X509_set_version(cert.get(), X509_VERSION_3), "setting the version");

  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial), "drawing a serial number");
  serial[0] &= 0x7f;  // positive
  // With the top bit cleared, the 16 big-endian bytes always read as a positive number, which
  // BN_bin2bn then turns into the ASN.1 serial.
  BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
    fail("setting the serial");

  // A day in seconds, 86400. For example, not_before_days = -30 moves notBefore back by 2,592,000
  // seconds.
  constexpr long day = 24 * 60 * 60;
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.not_before_days * day) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.not_after_days * day))
    fail("setting the validity");

  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Kavro Test"), -1, -1, 0),
        "setting the organisation");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0),
        "setting the common name");
  // A self-signed certificate names itself as issuer. The subject is filled in just above, so
  // copying it here is complete.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "setting the issuer");
  check(X509_set_pubkey(cert.get(), key), "setting the public key");

  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // A self-signed certificate has no authority to identify, so the authority key identifier is
  // only added under an issuer.
  if (issuer) add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  switch (role) {
    case Role::ca:
      add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
      add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Role::server:
      add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
      add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
      // The name is valid for localhost and for the IPv4 and IPv6 loopback addresses.
      add_extension(cert.get(), signer, NID_subject_alt_name,
                    "DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1");
      break;
    case Role::client:
      add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
      add_extension(cert.get(), signer, NID_ext_key_usage, "clientAuth");
      break;
  }

  // An issuer signs with its own key; otherwise the certificate is signed with its own key.
  EVP_PKEY* signing_key = issuer ? issuer_key : key;
  // Ed25519 signs without a separate digest.
  const EVP_MD* md = EVP_PKEY_get_base_id(signing_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), signing_key, md) <= 0) fail("signing a certificate");
  return cert;
}

// Writes through `write` into a memory BIO, which must return 1. The BIO's buffer is copied into
// the string before the BIO is freed.
template <class Write>
std::string to_pem(Write&& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) fail("writing PEM");
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string cert_pem(X509* cert) {
  return to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

std::string pkcs8_pem(EVP_PKEY* key) {
  return to_pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// The key-specific traditional encoding: PKCS#1 for RSA, SEC1 for EC keys.
std::string traditional_pem(EVP_PKEY* key) {
  return to_pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// PKCS#8 encrypted with AES-256-CBC under `password`.
std::string encrypted_pkcs8_pem(EVP_PKEY* key, const char* password) {
  return to_pem([&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_256_cbc(), password,
                                         static_cast<int>(std::char_traits<char>::length(password)),
                                         nullptr, nullptr);
  });
}

struct Authority {
  KeyPtr key;
  X509Ptr cert;
};

// Authorities use P-256 keys and are valid from a day before now for ten years. With a parent, the
// result is an intermediate signed by the parent's key.
Authority make_authority(const char* name, const Authority* parent = nullptr) {
  Authority ca{generate_key(KeyKind::p256), nullptr};
  ca.cert = make_certificate(ca.key.get(), name, Role::ca, parent ? parent->cert.get() : nullptr,
                             parent ? parent->key.get() : nullptr, {-1, 3650});
  return ca;
}

// Takes ownership of `key`, certifies it under `ca` and returns both as PEM.
CertAndKey issue(const Authority& ca, Role role, const char* name, KeyPtr key,
                 Validity validity = {}) {
  auto cert = make_certificate(key.get(), name, role, ca.cert.get(), ca.key.get(), validity);
  return {cert_pem(cert.get()), pkcs8_pem(key.get())};
}

// Once `error` holds a message, later calls return at once, so the caller gets the first failure.
void write_file(const std::filesystem::path& path, const std::string& content, bool secret,
                std::string& error) {
  if (!error.empty()) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) {
    error = "cannot write " + path.string();
    return;
  }
  if (secret) ::chmod(path.c_str(), 0600);
}

}  // namespace

const char* key_kind_name(KeyKind kind) {
  switch (kind) {
    case KeyKind::rsa:
      return "rsa";
    case KeyKind::p256:
      return "p256";
    case KeyKind::p384:
      return "p384";
    case KeyKind::ed25519:
      return "ed25519";
  }
  return "?";
}

// RSA shares the fallback after the switch, so every kind returns a certificate.
const CertAndKey& TestPki::client(KeyKind kind) const {
  switch (kind) {
    case KeyKind::p256:
      return client_p256;
    case KeyKind::p384:
      return client_p384;
    case KeyKind::ed25519:
      return client_ed25519;
    case KeyKind::rsa:
      break;
  }
  return client_rsa;
}

TestPki generate_test_pki() {
  TestPki pki;
  Authority ca = make_authority("Kavro Test Root");
  Authority other = make_authority("Unrelated Test Root");
  pki.ca_cert = cert_pem(ca.cert.get());
  pki.other_ca_cert = cert_pem(other.cert.get());

  pki.server = issue(ca, Role::server, "localhost", generate_key(KeyKind::p256));
  pki.other_server = issue(other, Role::server, "localhost", generate_key(KeyKind::p256));
  // {-30, -1} makes a certificate that expired yesterday, and {1, 30} one that becomes valid
  // tomorrow.
  pki.expired_server = issue(ca, Role::server, "localhost", generate_key(KeyKind::p256), {-30, -1});
  pki.not_yet_valid_server =
      issue(ca, Role::server, "localhost", generate_key(KeyKind::p256), {1, 30});

  // The same RSA key is also kept in its traditional and encrypted forms. These are written before
  // the key is moved into issue().
  auto rsa = generate_key(KeyKind::rsa);
  pki.client_rsa_pkcs1_key = traditional_pem(rsa.get());
  pki.client_rsa_encrypted_key = encrypted_pkcs8_pem(rsa.get(), "kavro");
  pki.client_rsa = issue(ca, Role::client, "kavro-agent", std::move(rsa));
  auto p256 = generate_key(KeyKind::p256);
  pki.client_p256_sec1_key = traditional_pem(p256.get());
  pki.client_p256 = issue(ca, Role::client, "kavro-agent", std::move(p256));
  pki.client_p384 = issue(ca, Role::client, "kavro-agent", generate_key(KeyKind::p384));
  pki.client_ed25519 = issue(ca, Role::client, "kavro-agent", generate_key(KeyKind::ed25519));

  Authority intermediate = make_authority("Kavro Test Intermediate", &ca);
  pki.intermediate_ca_cert = cert_pem(intermediate.cert.get());
  pki.server_via_intermediate =
      issue(intermediate, Role::server, "localhost", generate_key(KeyKind::p256));
  // The intermediate's PEM is appended after the leaf, so the file holds a chain that peers
  // trusting only the root can verify.
  pki.server_via_intermediate.cert += pki.intermediate_ca_cert;
  pki.client_via_intermediate =
      issue(intermediate, Role::client, "kavro-agent", generate_key(KeyKind::p256));
  pki.client_via_intermediate.cert += pki.intermediate_ca_cert;
  return pki;
}

const TestPki& test_pki() {
  // A function-local static, so the set is generated on the first call only and that
  // initialisation is thread-safe.
  static const TestPki pki = generate_test_pki();
  return pki;
}

bool write_test_pki(const TestPki& pki, const std::filesystem::path& dir, std::string& error,
                    KeyKind kind) {
  // Clears error first, since write_file treats any existing message as an earlier failure and
  // would skip every write.
  error.clear();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    error = "cannot create " + dir.string() + ": " + ec.message();
    return false;
  }
  // agent.crt and agent.key hold the client of the chosen kind. The loop below also writes
  // agent-<kind> files for every kind.
  const CertAndKey& client = pki.client(kind);
  write_file(dir / "ca.crt", pki.ca_cert, false, error);
  write_file(dir / "agent.crt", client.cert, false, error);
  write_file(dir / "agent.key", client.key, true, error);
  write_file(dir / "server.crt", pki.server.cert, false, error);
  write_file(dir / "server.key", pki.server.key, true, error);
  write_file(dir / "other-ca.crt", pki.other_ca_cert, false, error);
  write_file(dir / "other-server.crt", pki.other_server.cert, false, error);
  write_file(dir / "other-server.key", pki.other_server.key, true, error);
  write_file(dir / "expired-server.crt", pki.expired_server.cert, false, error);
  write_file(dir / "expired-server.key", pki.expired_server.key, true, error);
  write_file(dir / "not-yet-valid-server.crt", pki.not_yet_valid_server.cert, false, error);
  write_file(dir / "not-yet-valid-server.key", pki.not_yet_valid_server.key, true, error);
  for (KeyKind k : all_key_kinds) {
    std::string base = std::string("agent-") + key_kind_name(k);
    write_file(dir / (base + ".crt"), pki.client(k).cert, false, error);
    write_file(dir / (base + ".key"), pki.client(k).key, true, error);
  }
  return error.empty();
}

}  // namespace kavro::test
