#include "net/pem_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::net {
namespace {

struct ReadAll {
  std::vector<PemSection> sections;
  std::string error;  // empty when the input read to its end
};

ReadAll read_all(std::string_view text) {
  ReadAll out;
  PemReader reader(text);
  for (;;) {
    auto section = reader.next();
    if (!section) {
      out.error = section.error().render();
      return out;
    }
    if (!*section) return out;
    out.sections.push_back(std::move(**section));
  }
}

TEST(PemReader, LabelsByName) {
  const std::pair<const char*, PemLabel> table[] = {
      {"CERTIFICATE", PemLabel::certificate},
      {"RSA PRIVATE KEY", PemLabel::rsa_private_key},
      {"PRIVATE KEY", PemLabel::pkcs8_private_key},
      {"EC PRIVATE KEY", PemLabel::ec_private_key},
      {"PUBLIC KEY", PemLabel::public_key},
      {"X509 CRL", PemLabel::crl},
      {"CERTIFICATE REQUEST", PemLabel::certificate_request},
      {"ECHCONFIG", PemLabel::ech_config},
      {"ENCRYPTED PRIVATE KEY", PemLabel::other},
      {"certificate", PemLabel::other},
      {"", PemLabel::other},
  };
  for (const auto& [name, label] : table) {
    EXPECT_EQ(pem_label_from_name(name), label) << name;
    auto read =
        read_all(std::string("-----BEGIN ") + name + "-----\nTWFu\n-----END " + name + "-----\n");
    ASSERT_EQ(read.error, "") << name;
    ASSERT_EQ(read.sections.size(), 1u) << name;
    EXPECT_EQ(read.sections[0].label, label) << name;
    EXPECT_EQ(read.sections[0].der, "Man") << name;
  }
}

struct Case {
  const char* what;
  std::string text;
  std::vector<std::string> decoded;  // the sections read before the end or the error
  std::string error;
};

TEST(PemReader, Sections) {
  const std::string cert_begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string cert_end = "-----END CERTIFICATE-----\n";
  const Case cases[] = {
      {"empty input", "", {}, ""},
      {"text only", "just a comment\nand another\n", {}, ""},
      {"text around sections",
       "intro\n" + cert_begin + "TWFu\n" + cert_end + "between\n" + cert_begin + "TWE=\n" +
           cert_end + "outro",
       {"Man", "Ma"},
       ""},
      {"padding forms", cert_begin + "TQ==\n" + cert_end, {"M"}, ""},
      {"empty body", cert_begin + cert_end, {""}, ""},
      {"body split over lines with blanks",
       cert_begin + "TW\n Fu TW\tFu \n" + cert_end,
       {"ManMan"},
       ""},
      {"CRLF line ends and blanks after the markers",
       "-----BEGIN CERTIFICATE-----  \r\nTWFu\r\n-----END CERTIFICATE----- \r\n",
       {"Man"},
       ""},
      {"no line break after the end line",
       cert_begin + "TWFu\n-----END CERTIFICATE-----",
       {"Man"},
       ""},
      {"missing end line",
       cert_begin + "TWFu\n",
       {},
       "section end \"-----END CERTIFICATE-----\" missing"},
      {"missing end line after a good section",
       cert_begin + "TWFu\n" + cert_end + "-----BEGIN PRIVATE KEY-----\nTWFu\n",
       {"Man"},
       "section end \"-----END PRIVATE KEY-----\" missing"},
      {"end line of another label",
       cert_begin + "TWFu\n-----END PRIVATE KEY-----\n",
       {},
       "section end \"-----END CERTIFICATE-----\" missing"},
      {"a new section before the end line",
       cert_begin + "TWFu\n" + cert_begin + "TWFu\n" + cert_end,
       {},
       "section end \"-----END CERTIFICATE-----\" missing"},
      {"four closing dashes",
       "-----BEGIN CERTIFICATE----\nTWFu\n",
       {},
       "illegal section start: \"-----BEGIN CERTIFICATE----\""},
      {"nothing after BEGIN", "-----BEGIN \n", {}, "illegal section start: \"-----BEGIN \""},
      {"quote and tab in the label",
       "-----BEGIN A\"B\tC-----\n",
       {},
       "illegal section start: \"-----BEGIN A\\\"B\\tC-----\""},
      {"double blank in the label",
       "-----BEGIN A  B-----\n",
       {},
       "illegal section start: \"-----BEGIN A  B-----\""},
      {"junk base64",
       cert_begin + "TW!u\n" + cert_end,
       {},
       "invalid base64 symbol 0x21 at offset 2"},
      {"non-ASCII in base64",
       cert_begin + "TWF\xc3\xa9\n" + cert_end,
       {},
       "invalid base64 symbol 0xc3 at offset 3"},
      {"length not a multiple of four",
       cert_begin + "TWFuT\n" + cert_end,
       {},
       "invalid base64 length 5"},
      {"too much padding",
       cert_begin + "T===\n" + cert_end,
       {},
       "invalid base64 padding at offset 1"},
      {"symbol after padding",
       cert_begin + "TQ=u\n" + cert_end,
       {},
       "invalid base64 padding at offset 2"},
      {"group after a padded group",
       cert_begin + "TQ==TWFu\n" + cert_end,
       {},
       "invalid base64 padding at offset 3"},
  };
  for (const auto& c : cases) {
    auto read = read_all(c.text);
    EXPECT_EQ(read.error, c.error) << c.what;
    std::vector<std::string> decoded;
    for (const auto& s : read.sections) decoded.push_back(s.der);
    EXPECT_EQ(decoded, c.decoded) << c.what;
  }
}

TEST(PemReader, LargeGarbageIsReadAsText) {
  std::string garbage(50 * 1024 * 1024, 'x');
  for (std::size_t i = 80; i < garbage.size(); i += 81) garbage[i] = '\n';
  auto read = read_all(garbage);
  EXPECT_EQ(read.error, "");
  EXPECT_TRUE(read.sections.empty());
}

TEST(QuoteForMessage, Escapes) {
  const std::pair<std::string, std::string> table[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0x", 2), "\"\\0x\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff"
       "a",
       "\"\xef\xbf\xbd"
       "a\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate is not UTF-8
  };
  for (const auto& [text, quoted] : table) EXPECT_EQ(quote_for_message(text), quoted) << quoted;
}

}  // namespace
}  // namespace kavro::net
