/*
 * Decodes minisign public keys and signatures from their text form and checks a byte span against
 * them with libsodium. The text is split into lines, the base64 line is decoded strictly, and the
 * fixed-layout binary is copied field by field into MinisignPublicKey or MinisignSignature. The
 * decode_ variants first undo an outer base64 layer that wraps the whole file. verify requires
 * matching key ids and then checks two Ed25519 signatures in turn. libsodium is initialised once,
 * on first use, by decoding or verifying.
 */
#include "platform/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kavro::updater {
namespace {

// The static is initialised once, thread-safely under C++ rules; a failed sodium_init is
// remembered, and every later call fails as well.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits into lines on "\n", dropping a "\r" before it; a final line feed ends
// the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\r\nb\n" gives a and b; "a\n\nb" gives a, an empty line and b.
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return lines;
}

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return Error("the cryptography library could not be initialised");
  // At most three bytes come from four characters, plus a margin of 3: a 56-character key line
  // gets 45 bytes of room and decodes to 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // With no ignore set, whitespace is not skipped, and the end pointer must reach the end of the
  // text, so anything after valid base64 fails too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Error("invalid base64 text");
  out.resize(length);
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<MinisignPublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // A leading untrusted comment is dropped only when exactly one line follows it. A lone key line
  // is taken as it is, and any other line count fails.
  if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix)) lines.erase(lines.begin());
  if (lines.size() != 1)
    return Error("invalid minisign public key: expected a comment and a key line");
  auto raw = base64_decode(lines[0]);
  // The 42 bytes are 2 algorithm bytes ("Ed"), 8 key-id bytes and 32 key bytes.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return Error("invalid minisign public key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignPublicKey> decode_public_key(std::string_view base64) {
  auto text = base64_decode(base64);
  // The outer base64 wraps the whole file text, which is then parsed like a file read from disk.
  if (!text) return Error("invalid minisign public key: the key is not base64 text");
  return parse_public_key(*text);
}

Result<MinisignSignature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // The required order is untrusted comment, signature line, trusted comment, global signature
  // line.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix))
    return Error("invalid minisign signature: expected four lines with two comments");
  auto raw = base64_decode(lines[1]);
  // The 74 bytes are 2 algorithm bytes, 8 key-id bytes and 64 signature bytes.
  if (!raw || raw->size() != 74) return Error("invalid minisign signature");
  MinisignSignature sig;
  // "ED" marks the prehashed form and "Ed" the direct one; both share the same layout.
  if (raw->compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") != 0)
    return Error("invalid minisign signature: unsupported signature algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Only the prefix and its blank are cut. The rest of the line is kept byte for byte, because the
  // global signature covers it exactly.
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return Error("invalid minisign signature: bad global signature");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<MinisignSignature> decode_signature(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return Error("invalid minisign signature: the signature is not base64 text");
  return parse_signature(*text);
}

Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                    std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return Error("the cryptography library could not be initialised");
  // Checked first, so a signature from another key gets its own message instead of a generic
  // verification failure.
  if (key.key_id != sig.key_id)
    return Error("the signature was made with a different key than the configured public key");

  int ok;
  if (sig.prehashed) {
    // The digest uses the full 64-byte output with no key, and the signature is checked over those
    // 64 bytes instead of the data.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                     key.key.data());
  } else {
    ok =
        crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (ok != 0)
    return Error("signature verification failed: the package does not match its signature");

  // The global signature covers the file signature and the trusted comment.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return Error("signature verification failed: the trusted comment does not match its signature");
  return {};
}

}  // namespace kavro::updater
