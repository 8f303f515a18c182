// kavro-test-pki <folder> [rsa|p256|p384|ed25519]
// Writes a fresh test PKI into the folder (see tests/support/pki.hpp for the
// file names); the optional key kind chooses agent.crt/agent.key.
#include "tests/support/pki.hpp"

#include <cstdio>
#include <exception>
#include <string_view>

int main(int argc, char** argv) {
  using namespace kavro::test;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: kavro-test-pki <folder> [rsa|p256|p384|ed25519]\n");
    return 2;
  }
  KeyKind kind = KeyKind::rsa;
  if (argc == 3) {
    bool known = false;
    for (KeyKind k : all_key_kinds) {
      if (std::string_view(argv[2]) == key_kind_name(k)) {
        kind = k;
        known = true;
      }
    }
    if (!known) {
      std::fprintf(stderr, "kavro-test-pki: unknown key kind %s\n", argv[2]);
      return 2;
    }
  }
  try {
    std::string error;
    if (!write_test_pki(generate_test_pki(), argv[1], error, kind)) {
      std::fprintf(stderr, "kavro-test-pki: %s\n", error.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavro-test-pki: %s\n", e.what());
    return 1;
  }
  return 0;
}
