// Verification of minisign signatures (https://jedisct1.github.io/minisign/):
// the legacy form "Ed" signs the file itself, the prehashed form "ED" signs its
// BLAKE2b-512 digest; both carry a trusted comment under a global signature.
#pragma once

#include "common/error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kavro::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file ("untrusted comment: …" line, key line), or
// the key line alone.
Result<MinisignPublicKey> parse_public_key(std::string_view file_text);
// Base64 of a public-key file, as the updater settings hold it.
Result<MinisignPublicKey> decode_public_key(std::string_view base64);

// The four lines of a signature file.
Result<MinisignSignature> parse_signature(std::string_view file_text);
// Base64 of a signature file, as the release manifest carries it.
Result<MinisignSignature> decode_signature(std::string_view base64);

// Checks the signature of `data` and the trusted comment's global signature.
Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                    std::span<const std::uint8_t> data);

// Strict standard Base64 with padding; nothing else in the text.
Result<std::string> base64_decode(std::string_view text);

}  // namespace kavro::updater
