/*
 * Splits PEM text into sections. next() skips ahead to a BEGIN line, checks its label against the
 * RFC 7468 grammar, gathers the base64 lines up to the matching END line, and decodes them with a
 * strict padded decoder. The base64 scratch buffer is wiped before and after each decode and in
 * the destructor, because it may hold key material. Error texts show offending lines through
 * quote_for_message, which escapes control characters and replaces invalid UTF-8. The reader only
 * views its input, so the text must outlive it.
 */
#include "net/pem_reader.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace kavro::net {
namespace {

// The trailing space is part of the prefix, and a begin line must start with it exactly; leading
// whitespace is not skipped.
constexpr std::string_view begin_prefix = "-----BEGIN ";
constexpr std::string_view dashes = "-----";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Only trailing blanks are removed; leading ones stay, so an indented END line does not match.
std::string_view trim_end(std::string_view line) {
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return line;
}

// Takes the next line off `rest`, without its line break.
std::string_view take_line(std::string_view& rest) {
  auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  // A last line without a break consumes the rest of the input; otherwise the break itself is
  // dropped too.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  // A single CR before the LF is dropped, so CRLF files split the same way as LF files.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// RFC 7468: label = [ labelchar *( ["-" / SP] labelchar ) ]; labelchar is any
// printable character but "-".
bool is_valid_label(std::string_view label) {
  auto labelchar = [](char c) { return c >= 0x21 && c <= 0x7e && c != '-'; };
  // Examples: "RSA PRIVATE KEY" passes; "A--B" fails at the second '-' because it follows a
  // separator; "A-" fails at the end.
  bool after_separator = true;  // a label may not start with a separator
  for (char c : label) {
    if (labelchar(c)) {
      after_separator = false;
    } else if ((c == '-' || c == ' ') && !after_separator) {
      after_separator = true;
    } else {
      return false;
    }
  }
  // An empty label is allowed; a non-empty one must not end on a separator.
  return label.empty() || !after_separator;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string hex_byte(unsigned char c) {
  std::array<char, 8> buf{};
  std::snprintf(buf.data(), buf.size(), "0x%02x", c);
  return buf.data();
}

// Standard alphabet with padding, as RFC 7468 requires; whitespace has been
// removed already. Offsets count in that text.
Result<std::string> decode_base64(std::string_view text) {
  std::string out;
  // Estimate of three bytes per four symbols; padding only makes the true size smaller.
  out.reserve(text.size() / 4 * 3);
  std::size_t padding = 0;
  std::uint32_t group = 0;
  int filled = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // `filled` counts '=' as symbols, so a padded group still reaches four. Worked example: "QQ=="
    // gives group 16<<6|16 = 0x410; after two '=' it is shifted by 12 to 0x410000, and only the
    // byte 0x41 is written.
    if (c == '=') {
      // Padding only closes the last group, after at least two symbols.
      if (filled < 2 || padding >= 2)
        return Error("invalid base64 padding at offset " + std::to_string(i));
      ++padding;
      ++filled;
    } else {
      int v = base64_value(c);
      if (v < 0)
        return Error("invalid base64 symbol " + hex_byte(c) + " at offset " + std::to_string(i));
      // A real symbol after '=' is rejected, and the offset given is that of the '=' just before
      // it.
      if (padding > 0) return Error("invalid base64 padding at offset " + std::to_string(i - 1));
      group = (group << 6) | static_cast<std::uint32_t>(v);
      ++filled;
    }
    if (filled == 4) {
      group <<= 6 * padding;
      out.push_back(static_cast<char>((group >> 16) & 0xff));
      if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
      if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
      // A padded group must be the last one in the text; anything after it is an error.
      if (padding > 0 && i + 1 < text.size())
        return Error("invalid base64 padding at offset " + std::to_string(i));
      group = 0;
      filled = 0;
    }
  }
  // Leftover symbols mean the length is not a multiple of four, so unpadded input is refused.
  if (filled != 0) return Error("invalid base64 length " + std::to_string(text.size()));
  // Error converts from a string too, so say which side this is.
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Error illegal_start(std::string_view line) {
  return Error("illegal section start: " + quote_for_message(line));
}

Error missing_end(std::string_view end_line) {
  return Error("section end " + quote_for_message(end_line) + " missing");
}

// Appends the UTF-8 sequence at the front of `s` and removes it, or U+FFFD and
// one byte when it is not valid UTF-8. Returns the code point.
char32_t take_code_point(std::string_view& s, std::string& out) {
  // The caller must pass a non-empty s; the first byte is read unconditionally.
  auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xe  ? 3
                    : (b0 >> 3) == 0x1e ? 4
                                        : 0;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  // len 0 marks a byte that cannot start a sequence (a continuation byte or 0xF8 and up), and a
  // sequence cut off by the end of s also fails.
  bool ok = len != 0 && len <= s.size();
  for (std::size_t i = 1; ok && i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    ok = (b & 0xc0) == 0x80;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  // Example: C0 80 decodes to 0, below the minimum of 0x80 for two bytes, so it is rejected as
  // overlong.
  ok = ok && cp >= min_for_len[len] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
  if (!ok) {
    out += "\xef\xbf\xbd";
    // Only one byte is consumed on failure, so the bytes after it are examined again one by one.
    s.remove_prefix(1);
    return 0xfffd;
  }
  out.append(s.substr(0, len));
  s.remove_prefix(len);
  return cp;
}

}  // namespace

PemLabel pem_label_from_name(std::string_view name) {
  // Names must match exactly, case included; anything else maps to other but is still returned.
  if (name == "CERTIFICATE") return PemLabel::certificate;
  if (name == "RSA PRIVATE KEY") return PemLabel::rsa_private_key;
  if (name == "PRIVATE KEY") return PemLabel::pkcs8_private_key;
  if (name == "EC PRIVATE KEY") return PemLabel::ec_private_key;
  if (name == "PUBLIC KEY") return PemLabel::public_key;
  if (name == "X509 CRL") return PemLabel::crl;
  if (name == "CERTIFICATE REQUEST") return PemLabel::certificate_request;
  if (name == "ECHCONFIG") return PemLabel::ech_config;
  return PemLabel::other;
}

PemReader::~PemReader() {
  OPENSSL_cleanse(base64_.data(), base64_.size());
}

Result<std::optional<PemSection>> PemReader::next() {
  // Text before the next begin line is ignored.
  std::string_view begin_line;
  for (;;) {
    // Running out of input while looking for a begin line is the normal end, not an error.
    if (rest_.empty()) return std::optional<PemSection>();
    std::string_view line = take_line(rest_);
    if (line.starts_with(begin_prefix)) {
      begin_line = line;
      break;
    }
  }

  std::string_view trimmed = trim_end(begin_line);
  // Example: "-----BEGIN CERTIFICATE-----" is 27 bytes, and the label is the 11 bytes between the
  // prefix and the closing dashes.
  if (trimmed.size() < begin_prefix.size() + dashes.size() || !trimmed.ends_with(dashes))
    return illegal_start(begin_line);
  std::string_view label =
      trimmed.substr(begin_prefix.size(), trimmed.size() - begin_prefix.size() - dashes.size());
  if (!is_valid_label(label)) return illegal_start(begin_line);
  const std::string end_line = "-----END " + std::string(label) + "-----";

  // clear() alone would leave the previous section's bytes in the buffer's capacity.
  OPENSSL_cleanse(base64_.data(), base64_.size());
  base64_.clear();
  for (;;) {
    if (rest_.empty()) return missing_end(end_line);
    std::string_view line = trim_end(take_line(rest_));
    if (line == end_line) break;
    // Another begin line or a foreign end line: this section never ended.
    if (line.starts_with(dashes)) return missing_end(end_line);
    // Blanks inside a line are dropped as well, so only symbols reach the decoder.
    for (char c : line)
      if (!is_blank(c)) base64_.push_back(c);
  }

  auto der = decode_base64(base64_);
  // Wiped whether or not the decode succeeded.
  OPENSSL_cleanse(base64_.data(), base64_.size());
  if (!der) return std::move(der).error();
  return std::optional<PemSection>(PemSection{pem_label_from_name(label), std::move(*der)});
}

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    switch (text[0]) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        auto c = static_cast<unsigned char>(text[0]);
        if (c < 0x20 || c == 0x7f) {
          std::array<char, 16> buf{};
          std::snprintf(buf.data(), buf.size(), "\\u{%x}", c);
          out += buf.data();
          break;
        }
        // take_code_point advances `text` itself, so `continue` skips the one-byte advance below.
        take_code_point(text, out);
        continue;
      }
    }
    text.remove_prefix(1);
  }
  out += '"';
  return out;
}

}  // namespace kavro::net
