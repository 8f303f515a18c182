/*
 * Serves the page's files from Brotli-compressed records. serve_asset looks up the path,
 * decompresses it and picks a MIME type by extension. For HTML it also adds script hashes to the
 * script-src directive of the Content-Security-Policy and inserts the policy as a meta tag at the
 * start of the head. brotli_compress and script_digest produce such record data. The tag search
 * and attribute escaping are plain text scans, not an HTML parser.
 */
#include "platform/shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace kavro::shell {
namespace {

bool iequals_prefix(std::string_view text, std::size_t at, std::string_view word) {
  // word must be lowercase, since only text is folded; callers pass at <= text.size(), so the
  // subtraction cannot wrap.
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  return true;
}

// The offset just after the opening tag `<name ...>`, or npos.
std::size_t after_open_tag(std::string_view html, std::string_view name) {
  // Each '<' is tried in turn; "<header>" starts with "head" but is skipped by the check on the
  // next character.
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    if (!iequals_prefix(html, at + 1, name)) continue;
    auto next = at + 1 + name.size();
    // A name at the very end of the text leaves no room for '>', so the search gives up.
    if (next >= html.size()) return std::string_view::npos;
    char c = html[next];
    if (c != '>' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '/') continue;
    auto close = html.find('>', next);
    return close == std::string_view::npos ? close : close + 1;
  }
  return std::string_view::npos;
}

// Escapes the characters that could end or break the double-quoted content attribute the policy is
// placed in.
std::string attribute_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(bytes.size() + 1024);  // the bound overflowed: huge input
  std::size_t size = out.size();
  // When compression fails the result is an empty string.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data())))
    return {};
  // BrotliEncoderCompress has replaced size with the number of bytes it wrote.
  out.resize(size);
  return out;
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return Error("out of memory");
  std::string out;
  // Output is produced in 64 KiB chunks and appended after each call.
  std::array<std::uint8_t, 64 * 1024> chunk;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    auto r = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes left over after a complete stream are refused rather than ignored.
      if (avail_in != 0) return Error("bytes after the end of the Brotli stream");
      return {boost::system::in_place_value, std::move(out)};
    }
    // The chunk filled up, so more output is pending from input already taken.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was already handed over, so here this means the stream was cut short.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Error("truncated Brotli stream");
    return Error(std::string("broken Brotli stream: ") +
                 BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
  }
}

std::string script_digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash.data());
  // Base64 of 32 bytes needs 4 * ceil(32/3) = 44 characters, plus one for the terminator
  // EVP_EncodeBlock writes.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
  int n = EVP_EncodeBlock(b64.data(), hash.data(), static_cast<int>(hash.size()));
  // n excludes the terminator; the result is the quoted CSP hash source 'sha256-' followed by the
  // 44 characters.
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), n) + "'";
}

std::string policy_with_script_digests(std::string_view policy,
                                       std::span<const std::string> digests) {
  std::string extra;
  for (const auto& d : digests) extra += " " + d;
  std::string out;
  bool found = false;
  // Splits on ';' and copies each directive back unchanged, so the output keeps the input's
  // spacing.
  while (!policy.empty()) {
    auto semi = policy.find(';');
    auto directive = policy.substr(0, semi);
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    if (!out.empty()) out += ";";
    out += directive;
    auto name_at = directive.find_first_not_of(' ');
    if (name_at != std::string_view::npos && directive.substr(name_at).starts_with("script-src") &&
        (directive.size() == name_at + 10 || directive[name_at + 10] == ' ')) {
      auto end = directive.find_last_not_of(' ');
      // out ends with this directive, so its trailing spaces are cut before " d1 d2" is appended.
      out.resize(out.size() - (directive.size() - end - 1));
      out += extra;
      found = true;
    }
  }
  // Example: "default-src 'none'" with digest d gives "default-src 'none'; script-src 'self' d";
  // with no digests the policy is returned as it was.
  if (!found && !extra.empty()) out += (out.empty() ? "" : "; ") + ("script-src 'self'" + extra);
  return out;
}

std::string insert_policy_meta(std::string_view html, std::string_view policy) {
  std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_escaped(policy) + "\">";
  auto at = after_open_tag(html, "head");
  if (at == std::string_view::npos) {
    // No head element: the meta opens one right after <html>, or the document.
    meta = "<head>" + meta + "</head>";
    at = after_open_tag(html, "html");
    if (at == std::string_view::npos) {
      // Before everything but a doctype, which must stay first.
      at = iequals_prefix(html, 0, "<!doctype") ? html.find('>') + 1 : 0;
    }
  }
  std::string out;
  out.reserve(html.size() + meta.size());
  // The meta goes right after the opening tag, ahead of everything else in the head.
  out.append(html.substr(0, at)).append(meta).append(html.substr(at));
  return out;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html;charset=utf-8"},
      {".htm", "text/html;charset=utf-8"},
      {".js", "text/javascript;charset=utf-8"},
      {".mjs", "text/javascript;charset=utf-8"},
      {".css", "text/css;charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain;charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // The dot must come after the last slash, so "/a.b/file" has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto ext = path.substr(dot);
    for (auto [e, type] : types)
      if (ext.size() == e.size() && iequals_prefix(ext, 0, e)) return type;
  }
  return "application/octet-stream";
}

Result<ServedFile> serve_asset(const AssetRecord& assets, std::string_view policy,
                               std::string_view path) {
  // The root path is served as index.html.
  if (path.empty() || path == "/") path = "/index.html";
  auto it = assets.assets.find(path);
  if (it == assets.assets.end()) return Error("no page file " + std::string(path));
  auto body = brotli_decompress(it->second);
  if (!body) return Error(body.error()).context("serving " + std::string(path));
  ServedFile file{std::string(mime_type(path)), std::move(*body)};
  if (file.mime_type.starts_with("text/html")) {
    // The page's own digests are added to the global ones; a page without an entry gets only the
    // global list.
    std::vector<std::string> digests = assets.global_script_digests;
    if (auto page = assets.page_digests.find(path); page != assets.page_digests.end())
      digests.insert(digests.end(), page->second.begin(), page->second.end());
    // Only text/html bodies get the policy; other types are served as decompressed.
    file.body = insert_policy_meta(file.body, policy_with_script_digests(policy, digests));
  }
  return file;
}

}  // namespace kavro::shell
