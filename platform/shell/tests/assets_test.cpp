/*
 * Exercises the asset pipeline: Brotli round trips, quoted SHA-256 digests of scripts, merging
 * those digests into a Content-Security-Policy, inserting the policy as a meta element, and
 * serve_asset. serve_asset finds a compressed asset by path, decompresses it, picks its MIME type
 * and, for HTML, adds the policy. The bytes helper views a string's storage without copying it, so
 * each string must outlive its span; streams stays alive for the record's whole use.
 */
#include "platform/shell/assets.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kavro::shell {
namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Brotli, RoundTrip) {
  // A fixed seed gives the same 20 000 random bytes on every run. Noise barely compresses, while
  // the repeated text shows the ratio.
  std::mt19937 rng(7);
  std::string noise(20'000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 2'000; ++i) text += "line " + std::to_string(i) + " of the page\n";
  // The empty and one-byte inputs must still give a non-empty stream that decodes back to them.
  for (const std::string& original : {std::string(), std::string("x"), noise, text}) {
    auto stream = brotli_compress(original);
    ASSERT_FALSE(stream.empty());
    auto back = brotli_decompress(bytes(stream));
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, original);
  }
  EXPECT_LT(brotli_compress(text).size(), text.size() / 10);
}

TEST(Brotli, BrokenStreamsFail) {
  auto stream = brotli_compress(std::string(100'000, 'a') + "tail");
  // Three broken inputs are tried: a stream cut in half, a complete stream followed by extra
  // bytes, and bytes that are no stream at all. Trailing data after the end is an error, not
  // ignored.
  auto truncated = stream.substr(0, stream.size() / 2);
  EXPECT_FALSE(brotli_decompress(bytes(truncated)));
  EXPECT_FALSE(brotli_decompress(bytes(stream + "junk")));
  EXPECT_FALSE(brotli_decompress(bytes(std::string("\xff\xff\xff\xff", 4))));
}

TEST(ScriptDigest, IsTheBase64OfSha256InQuotes) {
  EXPECT_EQ(script_digest(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_digest("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // The 53 characters are 8 for the opening quote and "sha256-", 44 for the padded base64 of the
  // 32-byte hash, and 1 for the closing quote.
  EXPECT_EQ(script_digest("anything at all").size(), 53u);
}

TEST(Policy, DigestsJoinScriptSrc) {
  std::vector<std::string> d{"'sha256-A'", "'sha256-B'"};
  struct Case {
    std::string policy;
    std::string expected;
  };
  // Digests join an existing script-src after single spaces. script-src-elem is another directive,
  // so a new script-src is appended after "; ". An empty policy becomes that directive alone.
  for (const auto& c : std::vector<Case>{
           {"default-src 'self'; script-src 'self'; img-src 'self'",
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; img-src 'self'"},
           {"script-src 'self'", "script-src 'self' 'sha256-A' 'sha256-B'"},
           {"default-src 'self'; script-src-elem 'none'",
            "default-src 'self'; script-src-elem 'none'; script-src 'self' 'sha256-A' 'sha256-B'"},
           {"", "script-src 'self' 'sha256-A' 'sha256-B'"},
       }) {
    EXPECT_EQ(policy_with_script_digests(c.policy, d), c.expected) << c.policy;
  }
  EXPECT_EQ(policy_with_script_digests("script-src 'self'", {}), "script-src 'self'");
}

TEST(Policy, MetaIsTheFirstElementOfTheHead) {
  // The content attribute writes & and " as entities but keeps single quotes.
  const std::string meta =
      R"(<meta http-equiv="Content-Security-Policy" content="a 'b' &amp; &quot;c&quot;">)";
  const std::string policy = "a 'b' & \"c\"";
  struct Case {
    std::string html;
    std::string expected;
  };
  // The meta goes right after the opening head tag, which is matched regardless of case and keeps
  // its attributes; <header> is not taken for <head>. Without a head, a new one goes after the
  // html start tag, else after the doctype, else at the start.
  for (const auto& c : std::vector<Case>{
           {"<!doctype html><html><head><title>x</title></head></html>",
            "<!doctype html><html><head>" + meta + "<title>x</title></head></html>"},
           {"<HTML><HEAD lang=\"en\">\n<meta charset=utf-8>",
            "<HTML><HEAD lang=\"en\">" + meta + "\n<meta charset=utf-8>"},
           {"<html><header></header><head></head>",
            "<html><header></header><head>" + meta + "</head>"},
           {"<!doctype html><html lang=en><body>hi",
            "<!doctype html><html lang=en><head>" + meta + "</head><body>hi"},
           {"<!DOCTYPE html><p>hi", "<!DOCTYPE html><head>" + meta + "</head><p>hi"},
           {"<p>hi", "<head>" + meta + "</head><p>hi"},
       }) {
    EXPECT_EQ(insert_policy_meta(c.html, policy), c.expected) << c.html;
  }
}

TEST(ServeAsset, ServedBytesEqualTheSource) {
  const std::string index =
      "<!doctype html><html><head><title>t</title></head><body></body></html>";
  const std::string script = "console.log('\xc3\xa9t\xc3\xa9');";
  // The length is given so that the embedded zero bytes are kept.
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
  std::vector<std::string> streams{brotli_compress(index), brotli_compress(script),
                                   brotli_compress(png)};
  AssetRecord record;
  record.assets.emplace("/index.html", bytes(streams[0]));
  record.assets.emplace("/app.js", bytes(streams[1]));
  record.assets.emplace("/icon.png", bytes(streams[2]));
  record.global_script_digests = {script_digest("one"), script_digest("two")};
  record.page_digests["/index.html"] = {};
  const std::string policy = "default-src 'self'; script-src 'self'";

  auto js = serve_asset(record, policy, "/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, script);
  EXPECT_EQ(js->mime_type, "text/javascript;charset=utf-8");
  auto icon = serve_asset(record, policy, "/icon.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->body, png);
  EXPECT_EQ(icon->mime_type, "image/png");

  auto expected_policy = policy + " " + script_digest("one") + " " + script_digest("two");
  // "/" and the empty path both serve /index.html. Its page list is empty, so the expected policy
  // holds only the two global digests, in order.
  for (auto path : {"/index.html", "/", ""}) {
    auto page = serve_asset(record, policy, path);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->mime_type, "text/html;charset=utf-8");
    EXPECT_EQ(page->body, insert_policy_meta(index, expected_policy));
  }
  EXPECT_FALSE(serve_asset(record, policy, "/missing.js"));
  // Lookup is exact: a path that differs only in case is not found.
  EXPECT_FALSE(serve_asset(record, policy, "/APP.JS"));
}

TEST(ServeAsset, MimeTypes) {
  EXPECT_EQ(mime_type("/style.css"), "text/css;charset=utf-8");
  EXPECT_EQ(mime_type("/a/b.SVG"), "image/svg+xml");
  EXPECT_EQ(mime_type("/noext"), "application/octet-stream");
  // Only the extension of the last path segment counts, matched regardless of case. Text types
  // carry a charset, and an unknown type falls back to application/octet-stream.
  EXPECT_EQ(mime_type("/dir.js/file"), "application/octet-stream");
}

}  // namespace
}  // namespace kavro::shell
