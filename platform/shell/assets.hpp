// Serving the page files: each stored as one Brotli stream, decompressed when
// served; HTML pages get the content-security policy, with the script digests
// in script-src, as a <meta http-equiv> at the top of their head (the scheme
// replies of this engine carry no headers).
#pragma once

#include "common/error.hpp"
#include "platform/shell/context.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kavro::shell {

std::string brotli_compress(std::string_view bytes);
Result<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

// "'sha256-" + Base64(SHA-256(text)) + "'": 53 characters.
std::string script_digest(std::string_view text);

// The policy with `digests` appended to its script-src directive (one added
// when the policy has none).
std::string policy_with_script_digests(std::string_view policy,
                                       std::span<const std::string> digests);

// The page with <meta http-equiv="Content-Security-Policy"> as the first
// element of its head.
std::string insert_policy_meta(std::string_view html, std::string_view policy);

std::string_view mime_type(std::string_view path);

struct ServedFile {
  std::string mime_type;
  std::string body;
};

// The page file at `path` ("/index.html"; "/" means "/index.html") as the
// shell serves it. Fails when there is no such file or its stream is broken.
Result<ServedFile> serve_asset(const AssetRecord& assets, std::string_view policy,
                               std::string_view path);

}  // namespace kavro::shell
