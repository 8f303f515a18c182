/*
 * Tests minisign key and signature decoding and verification, using keys and signatures made by
 * the minisign tool. Once per suite, the fixture makes two keys and a fake setup program. It then
 * makes three signatures of that program: prehashed and legacy with our key, and one with the
 * other key. check decodes a key, then a signature, then verifies the data, returning the first
 * failure. Each test changes the data, the signature text or the key text, and expects failure, or
 * success where only line endings differ.
 */
#include "platform/updater/minisign.hpp"

#include "tests/update_server/isolated_environment.hpp"
#include "tests/update_server/tools.hpp"

#include <gtest/gtest.h>

namespace kavro::updater {
namespace {

using namespace kavro::update_test;

static auto* const isolated = ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

// Views the string's bytes without copying, so the span is valid only while s lives and is
// unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Keys and signatures made once by the real minisign tool.
class Minisign : public ::testing::Test {
 protected:
  // Raw static pointers let this data be built once for the whole suite and freed in
  // TearDownTestSuite. The program is written to a file because sign_file signs a file.
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    ours_ = new TestKey(make_test_key(folder_->path(), "ours"));
    other_ = new TestKey(make_test_key(folder_->path(), "other"));
    data_ = new std::string(fake_setup_program(100000));
    auto file = folder_->path() / "package.exe";
    write_file(file, *data_);
    prehashed_ = new std::string(sign_file(*ours_, file));
    legacy_ = new std::string(sign_file(*ours_, file, /*legacy=*/true));
    foreign_ = new std::string(sign_file(*other_, file));
  }
  static void TearDownTestSuite() {
    // The folder is deleted last, after the keys that were made inside it.
    for (auto* s : {data_, prehashed_, legacy_, foreign_}) delete s;
    delete ours_;
    delete other_;
    delete folder_;
  }

  // Stops at the first failing step, so a malformed key or signature reports its decode error, not
  // a verify error.
  static Result<void> check(const TestKey& key, const std::string& sig, const std::string& data) {
    auto k = decode_public_key(key.public_base64());
    if (!k) return k.error();
    auto s = decode_signature(sig);
    if (!s) return s.error();
    return verify(*k, *s, bytes_of(data));
  }

  static inline TempDir* folder_;
  static inline TestKey* ours_;
  static inline TestKey* other_;
  static inline std::string* data_;
  static inline std::string* prehashed_;
  static inline std::string* legacy_;
  static inline std::string* foreign_;
};

TEST_F(Minisign, PublicKeyTextIs152Characters) {
  auto text = ours_->public_base64();
  // The base64 of the two-line key file is 152 characters, the length the settings' public_key
  // holds.
  EXPECT_EQ(text.size(), 152u);
  EXPECT_TRUE(decode_public_key(text));
}

TEST_F(Minisign, AcceptsBothSignatureForms) {
  // The legacy flag of sign_file gives a signature that decodes as not prehashed.
  ASSERT_TRUE(decode_signature(*prehashed_)->prehashed);
  ASSERT_FALSE(decode_signature(*legacy_)->prehashed);
  auto a = check(*ours_, *prehashed_, *data_);
  EXPECT_TRUE(a) << a.error().render();
  auto b = check(*ours_, *legacy_, *data_);
  EXPECT_TRUE(b) << b.error().render();
}

TEST_F(Minisign, RejectsChangedData) {
  // Flips one bit in the first, middle and last byte; both signature forms must reject each
  // change, as well as a truncated and an extended copy.
  for (std::size_t at : {std::size_t{0}, data_->size() / 2, data_->size() - 1}) {
    auto changed = *data_;
    changed[at] ^= 1;
    EXPECT_FALSE(check(*ours_, *prehashed_, changed)) << at;
    EXPECT_FALSE(check(*ours_, *legacy_, changed)) << at;
  }
  EXPECT_FALSE(check(*ours_, *prehashed_, data_->substr(0, data_->size() - 1)));
  EXPECT_FALSE(check(*ours_, *prehashed_, *data_ + "x"));
}

TEST_F(Minisign, RejectsAnotherKeysSignature) {
  auto r = check(*ours_, *foreign_, *data_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "the signature was made with a different key than the configured public key");

  // The other key's signature relabelled with our key id still fails.
  auto key = decode_public_key(ours_->public_base64());
  auto sig = decode_signature(*foreign_);
  // With the key id rewritten, the key-id check passes, so only the signature itself can fail.
  sig->key_id = key->key_id;
  EXPECT_FALSE(verify(*key, *sig, bytes_of(*data_)));
}

TEST_F(Minisign, ChecksTheTrustedComment) {
  auto text = *base64_decode(*prehashed_);
  // 18 is the length of "\ntrusted comment: ", so at points to the first character of the comment
  // text.
  auto at = text.find("\ntrusted comment: ") + 18;
  // Changes only the trusted comment; verification must still fail and name the trusted comment.
  text.insert(at, "x");
  auto r = check(*ours_, base64(text), *data_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("trusted comment"), std::string::npos) << r.error().render();
}

TEST_F(Minisign, RejectsMalformedText) {
  auto good = *base64_decode(*prehashed_);
  // Keeps only the text before the trusted comment, dropping that line and everything after it.
  auto lines_only = good.substr(0, good.find("trusted comment"));
  auto wrong_alg = good;
  auto second = wrong_alg.find('\n') + 1;
  // Decodes the second line, overwrites its byte at index 1, and re-encodes it in place.
  auto raw = *base64_decode(wrong_alg.substr(second, wrong_alg.find('\n', second) - second));
  raw[1] = 'X';
  wrong_alg.replace(second, wrong_alg.find('\n', second) - second, base64(raw));
  // Decoding must fail for each of these: empty text, text that is not base64, base64 of junk, a
  // signature cut before its trusted comment, the altered second line, and a 40-character prefix.
  for (const std::string& sig : {std::string(""), std::string("not base64!"), base64("garbage"),
                                 base64(lines_only), base64(wrong_alg), prehashed_->substr(0, 40)})
    EXPECT_FALSE(decode_signature(sig)) << sig;

  // A key line four characters short (the comment line's length varies with the key id).
  auto key_text = *base64_decode(ours_->public_base64());
  auto key_start = key_text.find('\n') + 1;
  auto key_end = key_text.find('\n', key_start);
  if (key_end == std::string::npos) key_end = key_text.size();
  // Drops the last four characters of the key line and keeps a line break after it.
  auto short_key = key_text.substr(0, key_end - 4) + "\n";
  for (const std::string& key :
       {std::string(""), base64("untrusted comment: x\nRWQ=\n"), base64(short_key)})
    EXPECT_FALSE(decode_public_key(key)) << key;
}

TEST_F(Minisign, ToleratesCarriageReturns) {
  auto text = *base64_decode(*prehashed_);
  std::string crlf;
  // Every \n becomes \r\n; the signature must still verify.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto r = check(*ours_, base64(crlf), *data_);
  EXPECT_TRUE(r) << r.error().render();
}

}  // namespace
}  // namespace kavro::updater
