// kavro-test-pki: writes a fresh test PKI into a folder (options in
// `usage_text`, printed by --help; file names in tests/support/pki.hpp).
#include "tests/support/pki.hpp"
#include "tests/support/usage.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace {

using namespace kavro::test;

// Printed by --help and given to `usage` together with the program name.
constexpr std::string_view usage_text = R"(usage: kavro-test-pki FOLDER [KIND]
  FOLDER   where the PKI's files are written (made if missing)
  KIND     the key of agent.crt/agent.key: rsa (the default), p256, p384 or ed25519
  --help   print this text and end
)";

constexpr Usage usage{"kavro-test-pki", usage_text};

KeyKind key_kind(const std::string& name) {
  for (KeyKind k : all_key_kinds)
    if (name == key_kind_name(k)) return k;
  // Any name that is not one of the four kind names is passed to usage.refuse with a message
  // quoting it.
  usage.refuse("KIND is rsa, p256, p384 or ed25519, not \"" + name + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  const auto words = usage.words(argc, argv, {"FOLDER", "KIND"}, 1);
  // Without a second word the agent key is rsa, as in write_test_pki's default.
  const KeyKind kind = words.size() == 2 ? key_kind(words[1]) : KeyKind::rsa;
  try {
    std::string error;
    // Always new keys, from generate_test_pki rather than the cached test_pki; write failures come
    // back through `error`.
    if (!write_test_pki(generate_test_pki(), words[0], error, kind)) {
      std::fprintf(stderr, "kavro-test-pki: %s\n", error.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavro-test-pki: %s\n", e.what());
    return 1;
  }
  return 0;
}
