// A reader of PEM text (RFC 7468): the sections of a file in order, each with
// its label kind and decoded bytes. Text outside sections is ignored.
#pragma once

#include "common/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::net {

enum class PemLabel {
  certificate,          // "CERTIFICATE"
  rsa_private_key,      // "RSA PRIVATE KEY" (PKCS #1)
  pkcs8_private_key,    // "PRIVATE KEY" (PKCS #8, unencrypted)
  ec_private_key,       // "EC PRIVATE KEY" (SEC 1)
  public_key,           // "PUBLIC KEY"
  crl,                  // "X509 CRL"
  certificate_request,  // "CERTIFICATE REQUEST"
  ech_config,           // "ECHCONFIG"
  other,                // any other label, e.g. "ENCRYPTED PRIVATE KEY"
};

PemLabel pem_label_from_name(std::string_view name);

struct PemSection {
  PemLabel label = PemLabel::other;
  std::string der;  // the decoded bytes
};

// Reads sections one by one; the first error ends the reading.
//
// Errors: "section end " + the expected end line, quoted + " missing";
// "illegal section start: " + the begin line, quoted; or the base64
// decoder's description ("invalid base64 symbol 0x21 at offset 4").
class PemReader {
 public:
  explicit PemReader(std::string_view text) : rest_(text) {}
  ~PemReader();
  PemReader(const PemReader&) = delete;
  PemReader& operator=(const PemReader&) = delete;

  // The next section, or nullopt at the end of the input.
  Result<std::optional<PemSection>> next();

 private:
  std::string_view rest_;
  std::string base64_;  // scratch; wiped after each section since it may hold a key
};

// Quotes a text the way error messages show it: double quotes, backslash
// escapes for quote, backslash, tab, CR, LF and NUL, \u{..} for other
// control characters; bytes that are not UTF-8 become U+FFFD.
std::string quote_for_message(std::string_view text);

}  // namespace kavro::net
