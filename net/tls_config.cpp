#include "net/tls_config.hpp"

#include "net/openssl_handles.hpp"
#include "net/pem_reader.hpp"

#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <exception>
#include <vector>

namespace kavro::net {
namespace {

Error certificate_fault(std::string_view name) {
  return Error("invalid peer certificate: " + std::string(name));
}

// OpenSSL's queued reason for a failure we report, leaving the queue empty so
// that it does not leak into the next operation on this thread.
Error unexpected_openssl_error(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return Error("unexpected error: " + std::string(what) +
               (reason ? ": " + std::string(reason) : std::string()));
}

// Wipes key material when it goes out of scope.
struct Wiped {
  std::string& bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<X509Ptr> parse_certificate(const std::string& der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != end) {
    ERR_clear_error();
    return certificate_fault("BadEncoding");
  }
  return cert;
}

// Every "CERTIFICATE" section of ca.crt becomes a trust anchor of a fresh
// store; nothing else is trusted.
Result<X509StorePtr> read_roots(std::string_view ca) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return unexpected_openssl_error("creating the root store");
  std::size_t count = 0;
  PemReader reader(ca);
  for (;;) {
    auto section = reader.next();
    if (!section) return std::move(section).error().context("reading the CA certificate");
    if (!*section) break;
    if ((*section)->label != PemLabel::certificate) continue;
    auto cert = parse_certificate((*section)->der);
    if (!cert) return std::move(cert).error();
    if (X509_STORE_add_cert(store.get(), cert->get()) != 1) {
      ERR_clear_error();
      return certificate_fault("BadEncoding");
    }
    ++count;
  }
  if (count == 0) return Error("the CA file contains no certificate");
  // Any certificate of ca.crt anchors a chain, not only self-signed ones.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

Result<std::vector<std::string>> read_chain(std::string_view pem) {
  std::vector<std::string> chain;
  PemReader reader(pem);
  for (;;) {
    auto section = reader.next();
    if (!section) return std::move(section).error();
    if (!*section) return chain;
    if ((*section)->label == PemLabel::certificate) chain.push_back(std::move((*section)->der));
  }
}

bool is_key_label(PemLabel label) {
  return label == PemLabel::rsa_private_key || label == PemLabel::pkcs8_private_key ||
         label == PemLabel::ec_private_key;
}

// The first key section of agent.key; the file is not read past it.
Result<PemSection> read_first_key(std::string_view pem) {
  PemReader reader(pem);
  for (;;) {
    auto section = reader.next();
    if (!section) return std::move(section).error();
    if (!*section) return Error("no private key in the agent key file");
    if (is_key_label((*section)->label)) return std::move(**section);
    OPENSSL_cleanse((*section)->der.data(), (*section)->der.size());
  }
}

bool is_supported_key(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_ED25519:
      return true;
    case EVP_PKEY_EC: {
      char group[80] = {};
      std::size_t length = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
      int nid = OBJ_sn2nid(group);
      return nid == NID_X9_62_prime256v1 || nid == NID_secp384r1;
    }
    default:
      return false;
  }
}

// RSA (PKCS #1 or #8), ECDSA on P-256 or P-384 (SEC 1 or PKCS #8), Ed25519.
Result<EvpPkeyPtr> load_private_key(const PemSection& section) {
  auto p = reinterpret_cast<const unsigned char*>(section.der.data());
  const auto* end = p + section.der.size();
  const auto length = static_cast<long>(section.der.size());
  EvpPkeyPtr key;
  int expected_type = EVP_PKEY_NONE;
  switch (section.label) {
    case PemLabel::rsa_private_key:
      expected_type = EVP_PKEY_RSA;
      key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length));
      break;
    case PemLabel::ec_private_key:
      expected_type = EVP_PKEY_EC;
      key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length));
      break;
    default: {
      Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
      if (info) key.reset(EVP_PKCS82PKEY(info.get()));
      break;
    }
  }
  bool ok = key && p == end && is_supported_key(key.get()) &&
            (expected_type == EVP_PKEY_NONE || EVP_PKEY_get_base_id(key.get()) == expected_type);
  ERR_clear_error();
  if (!ok) return Error("unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA");
  return key;
}

// The chain is read before the key, so a damaged agent.crt is reported first.
Result<void> use_client_identity(SSL_CTX* ctx, const ClientIdentity& identity) {
  auto chain = read_chain(identity.cert_chain);
  if (!chain) return std::move(chain).error();

  auto key_section = read_first_key(identity.private_key);
  if (!key_section) return std::move(key_section).error();
  Wiped wipe{key_section->der};
  auto key = load_private_key(*key_section);
  if (!key) return std::move(key).error();

  if (chain->empty()) return Error("peer sent no certificates");
  auto leaf = parse_certificate(chain->front());
  if (!leaf) return std::move(leaf).error();
  EVP_PKEY* public_key = X509_get0_pubkey(leaf->get());
  if (!public_key || EVP_PKEY_eq(public_key, key->get()) != 1) {
    ERR_clear_error();
    return Error("keys may not be consistent: KeyMismatch");
  }

  if (SSL_CTX_use_certificate(ctx, leaf->get()) != 1)
    return unexpected_openssl_error("using the client certificate");
  for (std::size_t i = 1; i < chain->size(); ++i) {
    auto cert = parse_certificate((*chain)[i]);
    if (!cert) return std::move(cert).error();
    if (SSL_CTX_add1_chain_cert(ctx, cert->get()) != 1)
      return unexpected_openssl_error("using the client certificate chain");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1)
    return unexpected_openssl_error("using the client key");
  return {};
}

Result<TlsConfigHandle> build(std::string_view ca, const ClientIdentity* identity) {
  auto roots = read_roots(ca);
  if (!roots) return std::move(roots).error();

  auto config = std::make_shared<TlsConfig>();
  SSL_CTX* ctx = config->context.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return unexpected_openssl_error("restricting the protocol versions");

  // The context takes the store over; the library's default paths are never
  // loaded, so no system root is trusted.
  SSL_CTX_set_cert_store(ctx, roots->release());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  if (identity) {
    if (auto used = use_client_identity(ctx, *identity); !used) return std::move(used).error();
  }
  return config;
}

// An IP address literal, without the brackets of an IPv6 URL host.
bool is_ip_address(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label != 0;
}

// The short name of a refused server certificate.
std::string fault_name(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      return "UnknownIssuer";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return "Expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
      return "NotValidYet";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
      return "NotValidForName";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
      return "BadSignature";
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
      return "InvalidPurpose";
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return "UnhandledCriticalExtension";
    case X509_V_ERR_CERT_REVOKED:
      return "Revoked";
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      return "UnknownRevocationStatus";
    case X509_V_ERR_INVALID_EXTENSION:
    case X509_V_ERR_INVALID_NON_CA:
      return "BadEncoding";
    case X509_V_ERR_APPLICATION_VERIFICATION:
      return "ApplicationVerificationFailure";
    default:
      return "Other(" + std::string(X509_verify_cert_error_string(verify_result)) + ")";
  }
}

}  // namespace

Result<TlsConfigHandle> build_tls_config(std::string_view ca, const ClientIdentity* identity) {
  try {
    return build(ca, identity);
  } catch (const std::exception& e) {
    ERR_clear_error();
    return Error("unexpected error: " + std::string(e.what()));
  }
}

Result<void> prepare_tls_connection(SSL* ssl, std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string name(host);
  if (is_ip_address(name)) {
    // IP addresses are checked against the certificate but never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      ERR_clear_error();
      return Error("invalid server address: " + quote_for_message(host));
    }
    return {};
  }
  std::string dns = name;
  if (!dns.empty() && dns.back() == '.') dns.pop_back();  // SNI carries no final dot
  if (!is_dns_name(dns)) return Error("invalid server name: " + quote_for_message(host));
  // Names are matched as the Web PKI does: subject alternative names only,
  // wildcards only as a whole leftmost label.
  SSL_set_hostflags(ssl,
                    X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set_tlsext_host_name(ssl, dns.c_str()) != 1 || SSL_set1_host(ssl, dns.c_str()) != 1) {
    ERR_clear_error();
    return Error("invalid server name: " + quote_for_message(host));
  }
  return {};
}

std::string describe_handshake_error(const boost::system::error_code& ec, SSL* ssl) {
  if (ssl) {
    long verify_result = SSL_get_verify_result(ssl);
    if (verify_result != X509_V_OK) return "invalid peer certificate: " + fault_name(verify_result);
  }
  return ec.message();
}

}  // namespace kavro::net
